// hub::Producer and hub::Consumer, each in a process of its own with its own
// messenger, meeting through a quorvane-hub process (plain and CURVE). Broker
// state is read through CHANNEL_LIST and the hub's log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/consumer_fixture.hpp"
#include "support/live_hub.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {
namespace {

using hub::ChannelPattern;
using hub::Consumer;
using hub::Producer;

// The roles' waits for the hub's replies and for a free slot, as long as a
// loaded machine may take (the library's defaults are fixed).
hub::ProducerOptions live_producer_options(const std::string &channel) {
    auto o = producer_options(channel);
    o.timeout_ms = scaled_ms(5000);
    return o;
}
hub::ConsumerOptions live_consumer_options(const std::string &channel) {
    auto o = consumer_options(channel);
    o.timeout_ms = scaled_ms(5000);
    return o;
}

// A role process whose messenger connects to the endpoint and server key the
// test hands it ("<endpoint> <key>", key empty for a plain hub). Forked at
// construction: construct roles before the hub and any ZeroMQ context.
class LiveRole {
public:
    explicit LiveRole(std::function<void(const RoleLink &)> body) {
        pid_ = spawn_child([this, body = std::move(body)]() -> int {
            return scenario_main(
                [&](const ScenarioLog &log) {
                    const std::string line = to_child_.recv();
                    const auto space = line.find(' ');
                    ASSERT_NE(space, std::string::npos);
                    hub::Messenger messenger;
                    ASSERT_TRUE(messenger.connect(line.substr(0, space), line.substr(space + 1)));
                    RoleLink link{messenger, log, to_child_, from_child_, budget_};
                    body(link);
                },
                ScenarioSetup()
                    .with_zmq_context()
                    .with_hub()
                    .at_level(utils::Logger::Level::TRACE)
                    .echoing_log(LogEcho::OnFailure));
        });
    }
    void start(const LiveHub &hub) const { to_child_.send(hub.endpoint() + " " + hub.key()); }
    void tell(const std::string &line) const { to_child_.send(line); }
    // The test's waits on the role end within the row's time (a role is made
    // at the row's start), and as soon as the role has ended: a role that
    // failed says nothing more.
    std::string wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto end = budget_.until(timeout);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (left <= std::chrono::milliseconds(0)) return from_child_.recv(std::chrono::milliseconds(0));
            std::string line = from_child_.recv(std::min(left, std::chrono::milliseconds(200)));
            if (!line.empty()) return line;
            if (ended()) return from_child_.recv(std::chrono::milliseconds(0)); // a last line it wrote
        }
    }
    pid_t pid() const { return pid_; }
    void kill_now() const { ::kill(pid_, SIGKILL); }
    bool finished_ok() const {
        const ChildResult r = wait_child_for(pid_, budget_.left(30s)); // a hung role fails the test, not CI
        return r.exited && r.exit_code == 0;
    }

private:
    // Looked at without reaping: finished_ok() reaps it.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }
    RowBudget budget_;
    LinePipe to_child_;
    LinePipe from_child_;
    pid_t pid_ = -1;
};

struct LiveCase {
    bool curve;
    ChannelPattern pattern;
    const char *label;
};
void PrintTo(const LiveCase &c, std::ostream *os) { *os << c.label; }

class EndpointsLive : public ::testing::TestWithParam<LiveCase> {
protected:
    const RowBudget budget; // the test's own waits
};

// Discovery waits for Ready, the consumer's HELLO reaches the producer, data
// flows by the channel's pattern, close deregisters the consumer at the
// broker and says BYE to the producer.
TEST_P(EndpointsLive, ConnectCarryDataAndClose) {
    const LiveCase param = GetParam();
    const auto name = unique_channel("el");
    LiveRole producer([&](const RoleLink &link) {
        auto o = live_producer_options(name);
        o.pattern = param.pattern;
        auto p = Producer::create(link.messenger, o);
        ASSERT_TRUE(p.has_value());
        p->on_consumer_joined([&](const std::string &) { link.tell("joined " + std::to_string(p->connected_consumers().size())); });
        p->on_consumer_left([&](const std::string &) { link.tell("left " + std::to_string(p->connected_consumers().size())); });
        ASSERT_TRUE(p->start());
        link.tell("created");
        // Sends until told to stop: a PubSub subscription takes a moment to land.
        for (;;) {
            const std::string cmd = link.wait(20ms);
            if (cmd == "quit") break;
            p->send("record", 6);
        }
        p->close();
        link.tell("closed");
        link.wait(); // as for the consumer: the deregistration must go out first
    });
    LiveRole consumer([&](const RoleLink &link) {
        auto c = Consumer::connect(link.messenger, live_consumer_options(name));
        ASSERT_TRUE(c.has_value());
        std::mutex mu;
        std::string first;
        c->on_zmq_data([&](std::span<const std::byte> b) {
            std::lock_guard lk(mu);
            if (first.empty()) first.assign(reinterpret_cast<const char *>(b.data()), b.size());
        });
        ASSERT_TRUE(c->start());
        link.tell("connected");
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lk(mu);
            return !first.empty();
        }));
        {
            std::lock_guard lk(mu);
            link.tell("data " + first);
        }
        ASSERT_EQ(link.wait(), "close");
        c->close();
        link.tell("closed");
        link.wait(); // the messenger drops what is still queued at its end
    });
    LiveHub hub(param.curve);
    Observer obs(hub);
    producer.start(hub);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(hub);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined 1");
    EXPECT_EQ(obs.status(name), "Ready");
    EXPECT_EQ(obs.consumers(name), 1);
    EXPECT_EQ(consumer.wait(), "data record");
    consumer.tell("close");
    EXPECT_EQ(consumer.wait(), "closed");
    EXPECT_EQ(producer.wait(), "left 0");
    EXPECT_TRUE(
        wait_for_text(hub.log_path(), "Broker: consumer deregistered from channel '" + name + "'", budget.until(10s)));
    EXPECT_EQ(obs.consumers(name), 0);
    consumer.tell("exit");
    EXPECT_TRUE(consumer.finished_ok());
    producer.tell("quit");
    EXPECT_EQ(producer.wait(), "closed");
    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: deregistered channel '" + name + "'", budget.until(10s)));
    EXPECT_EQ(obs.status(name), "absent");
    producer.tell("exit");
    EXPECT_TRUE(producer.finished_ok());
}

// Records written to the shared-memory ring arrive in order under
// Sequential; the producer's close reaches the consumer as a closing notice.
TEST_P(EndpointsLive, SharedMemoryInOrderThenProducerCloseNotifiesTheConsumer) {
    const LiveCase param = GetParam();
    const auto name = unique_channel("el");
    constexpr uint64_t kSecret = 0x11FE;
    constexpr uint64_t kRecords = 300;
    LiveRole producer([&](const RoleLink &link) {
        auto o = live_producer_options(name);
        o.pattern = param.pattern;
        o.has_shm = true;
        o.shm_config = small_block(kSecret);
        auto p = Producer::create(link.messenger, o);
        ASSERT_TRUE(p.has_value());
        p->on_consumer_joined([&](const std::string &) { link.tell("joined"); });
        ASSERT_TRUE(p->start());
        link.tell("created");
        ASSERT_EQ(link.wait(), "write");
        for (uint64_t id = 1; id <= kRecords; ++id) {
            auto slot = p->shm()->acquire_write_slot(scaled_ms(5000));
            ASSERT_TRUE(slot);
            std::memcpy(slot->buffer_span().data(), &id, sizeof(id));
            slot->commit(sizeof(id));
            p->shm()->release_write_slot(*slot);
        }
        ASSERT_EQ(link.wait(), "close");
        p->close();
        link.tell("closed");
        link.wait();
    });
    LiveRole consumer([&](const RoleLink &link) {
        auto o = live_consumer_options(name);
        o.shared_secret = kSecret;
        auto c = Consumer::connect(link.messenger, o);
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->has_shm());
        std::mutex mu;
        std::vector<uint64_t> ids;
        std::atomic<int> closing{0};
        c->on_channel_closing([&] { ++closing; });
        auto handler = std::make_shared<Consumer::ReadHandler>([&](hub::ConsumerMessagingFacade &f) {
            auto *block = f.shm_fn(f.ctx);
            auto slot = block->acquire_consume_slot(50);
            if (!slot) return;
            uint64_t id = 0;
            slot->read(&id, sizeof(id));
            block->release_consume_slot(*slot);
            std::lock_guard lk(mu);
            ids.push_back(id);
        });
        ASSERT_TRUE(c->start());
        c->_store_read_handler(handler);
        link.tell("reading");
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(mu);
            return ids.size() >= kRecords;
        }));
        {
            std::lock_guard lk(mu);
            bool in_order = ids.size() == kRecords;
            for (uint64_t i = 0; in_order && i < kRecords; ++i) in_order = ids[i] == i + 1;
            link.tell(in_order ? "in order" : "out of order, " + std::to_string(ids.size()) + " records");
        }
        EXPECT_TRUE(eventually([&] { return closing.load() == 1; }));
        link.tell("closing " + std::to_string(closing.load()));
        // The segment check may tell us before the broker does: our own
        // withdrawal must not overtake the producer's.
        ASSERT_EQ(link.wait(), "close");
        c->close();
    });
    LiveHub hub(param.curve);
    Observer obs(hub);
    producer.start(hub);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(hub);
    ASSERT_EQ(consumer.wait(), "reading");
    EXPECT_EQ(producer.wait(), "joined");
    producer.tell("write");
    EXPECT_EQ(consumer.wait(), "in order");
    producer.tell("close");
    EXPECT_EQ(producer.wait(), "closed");
    EXPECT_EQ(consumer.wait(), "closing 1");
    EXPECT_TRUE(eventually([&] { return obs.status(name) == "absent"; }, budget.until(10s)));
    consumer.tell("close");
    EXPECT_TRUE(consumer.finished_ok());
    producer.tell("exit");
    EXPECT_TRUE(producer.finished_ok());
    EXPECT_TRUE(wait_for_text(hub.log_path(),
                              "Broker: CHANNEL_CLOSING_NOTIFY for '" + name + "' → consumer pid=" +
                                  std::to_string(consumer.pid()),
                              budget.until(10s)));
    EXPECT_EQ(obs.status(name), "absent");
}

// A consumer killed without a word: the broker's liveness check unlists it
// and tells the producer, whose endpoint reports the death once.
TEST_P(EndpointsLive, AKilledConsumerIsUnlistedAndTheProducerHearsOfIt) {
    const LiveCase param = GetParam();
    const auto name = unique_channel("el");
    LiveRole producer([&](const RoleLink &link) {
        auto o = live_producer_options(name);
        o.pattern = param.pattern;
        auto p = Producer::create(link.messenger, o);
        ASSERT_TRUE(p.has_value());
        p->on_consumer_joined([&](const std::string &) { link.tell("joined"); });
        p->on_consumer_died([&](uint64_t pid, const std::string &) {
            link.tell("died " + std::to_string(pid) + " " + std::to_string(p->connected_consumers().size()));
        });
        ASSERT_TRUE(p->start());
        link.tell("created");
        ASSERT_EQ(link.wait(), "close");
        p->close();
        link.tell("closed");
        link.wait();
    });
    LiveRole consumer([&](const RoleLink &link) {
        auto c = Consumer::connect(link.messenger, live_consumer_options(name));
        ASSERT_TRUE(c.has_value());
        ASSERT_TRUE(c->start());
        link.tell("connected");
        link.wait(60s);
    });
    LiveHub hub(param.curve);
    Observer obs(hub);
    producer.start(hub);
    ASSERT_EQ(producer.wait(), "created");
    consumer.start(hub);
    ASSERT_EQ(consumer.wait(), "connected");
    EXPECT_EQ(producer.wait(), "joined");
    EXPECT_EQ(obs.consumers(name), 1);
    consumer.kill_now();
    EXPECT_FALSE(consumer.finished_ok()); // reaped: a zombie still counts as alive
    const std::string pid = std::to_string(consumer.pid());
    EXPECT_EQ(producer.wait(), "died " + pid + " 0");
    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: Cat2 dead consumer pid=" + pid, budget.until(10s)));
    EXPECT_EQ(obs.consumers(name), 0);
    EXPECT_EQ(obs.status(name), "Ready");
    producer.tell("close");
    EXPECT_EQ(producer.wait(), "closed");
    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: deregistered channel '" + name + "'", budget.until(10s)));
    producer.tell("exit");
    EXPECT_TRUE(producer.finished_ok());
}

INSTANTIATE_TEST_SUITE_P(Hub, EndpointsLive,
                         ::testing::Values(LiveCase{false, ChannelPattern::PubSub, "PlainPubSub"},
                                           LiveCase{true, ChannelPattern::Pipeline, "CurvePipeline"}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test
