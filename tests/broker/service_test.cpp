// broker::BrokerService in process: keys, readiness, stop, queries, queued
// close requests, and a loop that survives signals.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "broker/broker_service.hpp"
#include "broker/broker_service_impl.hpp"
#include "support/hub_process.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::broker {
namespace {

using namespace std::chrono_literals;
using test::RawDealer;

// Runs broker services inside the test process on loopback TCP and checks them through their
// queries, their log text and raw dealer sockets. A running case builds a config, hooks on_ready
// with attach, moves the config into a service, starts a LoopThread on it and waits on Ready for
// the endpoint before any client connects. The hook has to be set before the config is moved, and
// Ready has to outlive the loop, which writes into it from its own thread. One case drives
// BrokerServiceImpl directly, so that it can put a channel into the registry under query_mutex and
// look at the entry afterwards.
struct KeyPair {
    std::string pub, sec;
};

KeyPair make_pair() {
    // zmq_curve_keypair writes 40 characters of Z85 text and a closing NUL into each buffer, hence
    // 41 bytes; the strings returned below leave the NUL out.
    char pub[41] = {}, sec[41] = {};
    EXPECT_EQ(zmq_curve_keypair(pub, sec), 0);
    return {std::string(pub, 40), std::string(sec, 40)};
}

BrokerService::Config local_config(bool curve) {
    BrokerService::Config cfg;
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // real port is known only from on_ready.
    cfg.broker_endpoint = "tcp://127.0.0.1:0";
    cfg.use_curve = curve;
    return cfg;
}

// Runs a service's loop on a thread; stops and joins on destruction.
template <typename Service>
class LoopThread {
public:
    explicit LoopThread(Service &service) : service_(service) {
        // Started in the body and not in the initializer list: error_ is declared after thread_,
        // so a thread started there could store an exception before error_ was initialised.
        thread_ = std::thread([this] {
            try {
                service_.run();
            } catch (...) {
                // An exception leaving a thread's function would end the whole test process
                // through std::terminate; it is kept for error() instead.
                error_ = std::current_exception();
            }
        });
    }
    ~LoopThread() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call returns at once. The stop is requested before the join, which would
    // otherwise wait for a loop that nobody had asked to end.
    void stop() {
        if (!thread_.joinable()) return;
        stop_service();
        thread_.join();
    }
    std::thread &thread() { return thread_; }
    // To be read after stop(). The loop thread writes error_ without a lock, and the join is what
    // makes that write visible here.
    std::exception_ptr error() const { return error_; }

private:
    void stop_service() {
        // The two service types end differently: BrokerService by a call, BrokerServiceImpl by its
        // flag. if constexpr drops the branch that would not compile for the type in use.
        if constexpr (std::is_same_v<Service, BrokerService>) {
            service_.stop();
        } else {
            service_.stop_requested.store(true);
        }
    }
    Service &service_;
    std::thread thread_;
    std::exception_ptr error_;
};

// on_ready's endpoint and key, handed to the test thread.
struct Ready {
    std::promise<std::pair<std::string, std::string>> promise;
    // Good for one call per object, as get_future throws on a second one.
    std::pair<std::string, std::string> wait() {
        auto f = promise.get_future();
        EXPECT_EQ(f.wait_for(test::scaled(20s)), std::future_status::ready);
        return f.get();
    }
};

// The callback keeps a reference, so the callers declare their Ready before the service and the
// LoopThread; it is then destroyed after both.
void attach(BrokerService::Config &cfg, Ready &ready) {
    cfg.on_ready = [&ready](const std::string &endpoint, const std::string &key) {
        ready.promise.set_value({endpoint, key});
    };
}

// Nothing is run here: the keys are settled by the constructor. A configured pair is kept if both
// halves are given and use_curve is on, half a pair is replaced by a fresh one, and without curve
// the public key reads as empty even if one was configured.
TEST(BrokerService, KeySettlement) {
    const KeyPair configured = make_pair();
    struct Case {
        const char *name;
        bool curve;
        bool with_public;
        bool with_secret;
        const char *expect; // "configured", "generated" or "empty"
    };
    const Case cases[] = {
        {"both keys", true, true, true, "configured"},
        {"public key only", true, true, false, "generated"},
        {"secret key only", true, false, true, "generated"},
        {"no keys", true, false, false, "generated"},
        {"use_curve false with both keys", false, true, true, "empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BrokerService::Config cfg = local_config(c.curve);
        if (c.with_public) cfg.server_public_key = configured.pub;
        if (c.with_secret) cfg.server_secret_key = configured.sec;
        BrokerService service(std::move(cfg));
        const std::string expect = c.expect;
        if (expect == "configured") {
            EXPECT_EQ(service.server_public_key(), configured.pub);
        } else if (expect == "generated") {
            EXPECT_EQ(service.server_public_key().size(), 40u);
            // In the row with the public key alone, the configured key would pass the length check
            // too, so the key must also differ from it.
            EXPECT_NE(service.server_public_key(), configured.pub);
        } else {
            EXPECT_EQ(service.server_public_key(), "");
        }
    }
}

TEST(BrokerService, WildcardPortBoundEndpointGoesToOnReady) {
    for (const bool curve : {false, true}) {
        SCOPED_TRACE(curve ? "curve" : "plain");
        BrokerService::Config cfg = local_config(curve);
        Ready ready;
        attach(cfg, ready);
        BrokerService service(std::move(cfg));
        // Declared after the service, so its destructor stops and joins the loop before the
        // service it runs is destroyed.
        LoopThread loop(service);
        const auto [endpoint, key] = ready.wait();
        // rfind with position 0 looks at the start alone, which makes this a prefix test.
        ASSERT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;
        EXPECT_NE(endpoint, "tcp://127.0.0.1:0");
        EXPECT_EQ(key, service.server_public_key());
        // The client uses just what on_ready reported, so an answered probe shows that this
        // endpoint and key really work, in plain mode and with curve.
        RawDealer dealer(endpoint, key);
        EXPECT_TRUE(test::probe_answers(dealer, "p1"));
    }
}

TEST(BrokerService, StopBeforeRunSetsUpAndLeaves) {
    test::run_logged_scenario([](const test::ScenarioLog &log) {
        BrokerService service(local_config(true));
        service.stop();
        // Runs on the test's own thread: if the earlier stop() were forgotten when run() begins,
        // this call would not return. The log lines checked below show that the setup still takes
        // place.
        service.run();
        const std::string text = log.text();
        const auto listening = text.find("Broker: listening on tcp://127.0.0.1:");
        const auto key = text.find("Broker: server_public_key = " + service.server_public_key());
        const auto stopped = text.find("Broker: stopped.");
        ASSERT_NE(listening, std::string::npos);
        ASSERT_NE(key, std::string::npos);
        ASSERT_NE(stopped, std::string::npos);
        EXPECT_LT(listening, key);
        EXPECT_LT(key, stopped);
    });
}

TEST(BrokerService, StopDuringRunReturnsWithinOnePass) {
    BrokerService::Config cfg = local_config(false);
    Ready ready;
    attach(cfg, ready);
    BrokerService service(std::move(cfg));
    LoopThread loop(service);
    ready.wait();
    std::this_thread::sleep_for(250ms); // the loop is idle in its poll
    const auto t0 = std::chrono::steady_clock::now();
    // This includes the join, so the time measured runs from the request until run() has returned.
    loop.stop();
    // One pass is at most a 100 ms poll; the bound leaves a wide margin.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, test::scaled(2s));
    // A loop that had already died of an exception would pass the time check as well; this tells
    // the two apart.
    EXPECT_FALSE(loop.error());
}

// Both queries can be asked of a service that has not been run, and with no channel registered
// they give an empty array and an empty snapshot.
TEST(BrokerService, EmptyQueries) {
    BrokerService service(local_config(false));
    EXPECT_EQ(service.list_channels_json_str(), "[]");
    EXPECT_TRUE(service.query_channel_snapshot().empty());
}

TEST(BrokerService, WrongKeyLengthMakesRunThrow) {
    const KeyPair pair = make_pair();
    BrokerService::Config cfg = local_config(true);
    // One character short of the 40 a key needs. Both halves are set, so the constructor takes
    // them as a configured pair and does not generate a new one; the wrong length comes out in
    // run().
    cfg.server_public_key = pair.pub.substr(0, 39);
    cfg.server_secret_key = pair.sec.substr(0, 39);
    BrokerService service(std::move(cfg)); // not checked here
    EXPECT_EQ(service.server_public_key().size(), 39u);
    EXPECT_THROW(service.run(), zmq::error_t);
}

TEST(BrokerService, CloseRequestForUnknownChannelLogsOnlyItsTraceLine) {
    test::run_logged_scenario(
        [](const test::ScenarioLog &log) {
            BrokerService service(local_config(false));
            // This service is stopped before it runs, while the second one below makes real passes
            // with its request already queued. The trace line is expected once from each.
            service.request_close_channel("ghost");
            service.stop();
            service.run(); // the queue is taken up only by a pass
            BrokerService::Config cfg = local_config(false);
            Ready ready;
            attach(cfg, ready);
            BrokerService running(std::move(cfg));
            running.request_close_channel("ghost2");
            LoopThread loop(running);
            ready.wait();
            EXPECT_TRUE(log.wait_for("Broker: request_close_channel('ghost2')", 5s));
            std::this_thread::sleep_for(300ms); // a few passes more
            loop.stop();
            const std::string text = log.text();
            // The quote and bracket after the name keep this from matching the line for ghost2 as
            // well.
            EXPECT_EQ(test::count_of(text, "Broker: request_close_channel('ghost')"), 1u);
            EXPECT_EQ(test::count_of(text, "Broker: request_close_channel('ghost2')"), 1u);
            // The word is also the beginning of ghost2, so the two trace lines together give 2; a
            // third hit would be some other line about these channels.
            EXPECT_EQ(test::count_of(text, "ghost"), 2u) << text; // no other line names them
            EXPECT_EQ(test::count_of(text, "CHANNEL_CLOSING_NOTIFY"), 0u);
            EXPECT_EQ(test::count_of(text, "script-requested"), 0u);
        },
        test::ScenarioSetup().at_level(utils::Logger::Level::TRACE));
}

// A registered channel closed on request: one notice per member with an
// identity (consumers in list order, then the producer), even when asked
// twice; then Closing with its grace deadline.
TEST(BrokerService, CloseRequestNotifiesMembersOnce) {
    test::run_logged_scenario([](const test::ScenarioLog &log) {
        BrokerService::Config cfg = local_config(false);
        // Past the row's steps on a loaded machine: the channel stays Closing.
        const auto grace = test::scaled_s(30s);
        cfg.channel_shutdown_grace = grace;
        // The consumers' pids are made up: on a loaded machine the dead
        // consumer check would drop them, and tell the producer, under the row.
        cfg.consumer_liveness_check = 0s;
        Ready ready;
        attach(cfg, ready);
        BrokerServiceImpl impl(std::move(cfg));
        LoopThread loop(impl);
        const std::string endpoint = ready.wait().first;
        // The third argument is the identity each client connects with; it must equal the
        // identities in the entry below, because the ROUTER addresses its messages by them.
        RawDealer cons1(endpoint, "", "cons-1"), cons2(endpoint, "", "cons-2"), prod(endpoint, "", "prod");
        // Answered probes: each connection is known to the ROUTER.
        for (RawDealer *d : {&cons1, &cons2, &prod}) ASSERT_TRUE(test::probe_answers(*d, "hello"));
        {
            // The loop thread works on the same registry, so the entry is added under the mutex,
            // and the scope gives the mutex up before the loop has to act on the channel.
            std::lock_guard lock(impl.query_mutex);
            ChannelEntry entry;
            entry.producer_pid = 4242;
            entry.producer_zmq_identity = "prod";
            entry.consumers.push_back(ConsumerEntry{11, "h", "cons-1", "", "", {}});
            entry.consumers.push_back(ConsumerEntry{12, "h", "", "", "", {}}); // no identity: skipped
            entry.consumers.push_back(ConsumerEntry{13, "h", "cons-2", "", "", {}});
            ASSERT_TRUE(impl.registry.register_channel("c1", std::move(entry)));
        }
        // Taken before the first request, so the deadline, set later as some moment plus the
        // grace, cannot be earlier than this time plus the grace.
        const auto before = std::chrono::steady_clock::now();
        impl.request_close_channel("c1");
        impl.request_close_channel("c1");
        const std::string body = R"({"channel_name":"c1","reason":"script_requested"})";
        for (RawDealer *d : {&cons1, &cons2, &prod}) {
            const auto msg = d->recv();
            ASSERT_TRUE(msg);
            EXPECT_EQ(*msg, (test::Frames{"C", "CHANNEL_CLOSING_NOTIFY", body}));
        }
        // A notice arriving now would be the answer to the second request. The three waits in turn
        // last about 900 ms, which gives the loop several passes to take that request up before
        // the entry is examined.
        for (RawDealer *d : {&cons1, &cons2, &prod}) EXPECT_FALSE(d->recv(300ms));
        {
            std::lock_guard lock(impl.query_mutex);
            // The entry is read through a pointer while the loop is still running, so the mutex
            // stays held until the last check on it.
            const ChannelEntry *e = impl.registry.find_channel_mutable("c1");
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->status, ChannelStatus::Closing);
            EXPECT_GE(e->closing_deadline, before + grace);
        }
        const auto rows = impl.query_channel_snapshot();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "Closing");
        // The consumer without an identity gets no notice but still counts as a member: 3, not 2.
        EXPECT_EQ(rows[0].consumer_count, 3);
        EXPECT_EQ(impl.list_channels_json_str(),
                  R"([{"consumer_count":3,"name":"c1","producer_pid":4242,"schema_hash":"","status":"Closing"}])");
        loop.stop();
        const std::string text = log.text();
        EXPECT_EQ(test::count_of(text, "Broker: script-requested close for channel 'c1'"), 1u);
        const auto c1 = text.find("Broker: CHANNEL_CLOSING_NOTIFY for 'c1' → consumer pid=11");
        const auto c3 = text.find("Broker: CHANNEL_CLOSING_NOTIFY for 'c1' → consumer pid=13");
        const auto p = text.find("Broker: CHANNEL_CLOSING_NOTIFY for 'c1' → producer pid=4242");
        ASSERT_NE(c1, std::string::npos);
        ASSERT_NE(c3, std::string::npos);
        ASSERT_NE(p, std::string::npos);
        EXPECT_LT(c1, c3);
        EXPECT_LT(c3, p);
        EXPECT_EQ(test::count_of(text, "consumer pid=12"), 0u);
    });
}

std::atomic<int> g_signals{0};
// Does no more than add to an atomic, as a signal handler may interrupt the thread anywhere and
// must not lock, allocate or log.
void count_signal(int) { g_signals.fetch_add(1); }

// A poll interrupted by a signal is a poll that found nothing.
TEST(BrokerService, SignalsToTheBrokerThreadDoNotEndTheLoop) {
    struct sigaction action {};
    action.sa_handler = &count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the poll sees EINTR
    struct sigaction previous {};
    // The handler is in place before any signal is sent, since the default action of SIGUSR1 ends
    // the process. The old action is saved and put back at the end for the tests that follow.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    BrokerService::Config cfg = local_config(false);
    Ready ready;
    attach(cfg, ready);
    BrokerService service(std::move(cfg));
    LoopThread loop(service);
    const std::string endpoint = ready.wait().first;
    std::atomic<bool> keep_signalling{true};
    // Aimed at the loop's thread: a signal sent to the process as a whole could be delivered to
    // another thread and leave the poll alone.
    const pthread_t target = loop.thread().native_handle();
    std::thread signaller([&] {
        while (keep_signalling.load()) {
            ::pthread_kill(target, SIGUSR1);
            // A signal about every 2 ms against a poll of up to 100 ms means that an idle poll is
            // interrupted again and again.
            std::this_thread::sleep_for(2ms);
        }
    });
    RawDealer dealer(endpoint);
    int answered = 0;
    // Ends at the first probe without an answer, so the count below tells how far the loop got.
    for (int i = 0; i < 40 && test::probe_answers(dealer, "sig-" + std::to_string(i)); ++i) {
        ++answered;
        std::this_thread::sleep_for(10ms);
    }
    keep_signalling.store(false);
    // Joined before loop.stop(), because pthread_kill must not be given a thread that has already
    // been joined.
    signaller.join();
    EXPECT_EQ(answered, 40);
    loop.stop();
    EXPECT_FALSE(loop.error());
    // Forty answered probes with 10 ms pauses take at least 400 ms, room for far more than 10
    // signals. The low bound allows for a slow machine and for pending signals that merge into
    // one.
    EXPECT_GT(g_signals.load(), 10);
    ::sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
} // namespace quorvane::broker
