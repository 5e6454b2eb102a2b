// Hostile clients against a quorvane-hub process, one row each: a segment
// resized under the block report, oversized documents. After every row the
// hub is alive and answers a probe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "support/hub_process.hpp"
#include "hub/data_block_header.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kReplyBound = 30s;

// When a reply asked now is given up: the scaled bound, ending before the row's time-out.
std::chrono::steady_clock::time_point reply_end() {
    return std::min(std::chrono::steady_clock::now() + scaled(kReplyBound), row_wait_end());
}

class Hub {
public:
    Hub() {
        // No channel times out while a starved hub parses the large bodies.
        write_hub_json(dir_.path(), "tcp://127.0.0.1:0", "HUB-TEST-0000ABCD", kQuietChannelTimeoutS);
        hub_ = std::make_unique<HubProcess>(
            std::vector<std::string>{dir_.path().string(), "--plain", "--log-file", log_path().string()});
    }
    ~Hub() {
        hub_->signal(SIGTERM);
        EXPECT_EQ(hub_->wait_exit(), 0) << hub_->err();
    }
    bool ready() { return hub_->wait_ready(); }
    const std::string &endpoint() const { return hub_->endpoint(); }
    std::filesystem::path log_path() const { return dir_.path() / "hub.log"; }

private:
    TempDir dir_;
    std::unique_ptr<HubProcess> hub_;
};

// One request and the type and body of its answer (type "none" when unanswered).
std::pair<std::string, json> ask(RawDealer &dealer, const std::string &type, const json &body) {
    dealer.send({"C", type, body.dump()});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reply_end() - std::chrono::steady_clock::now());
    const auto reply = dealer.recv(std::max(left, std::chrono::milliseconds(0)));
    if (!reply || reply->size() != 3) return {"none", nullptr};
    return {(*reply)[1], json::parse((*reply)[2])};
}

json reg(const std::string &channel, json extra = json::object()) {
    json body{{"channel_name", channel}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    body.update(extra);
    return body;
}

// A segment whose owner shrinks it to nothing and grows it again, with the
// magic word in place, for as long as the object lives.
class ResizingSegment {
public:
    ResizingSegment() : name_(unique_shm_name("brokermem_resize")) {
        fd_ = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        EXPECT_GE(fd_, 0);
        thread_ = std::thread([this] {
            const uint32_t magic = hub::kDataBlockMagic;
            while (!stop_.load()) {
                if (::ftruncate(fd_, 3 * 4096) != 0) break;
                (void)!::pwrite(fd_, &magic, sizeof magic, offsetof(hub::SharedMemoryHeader, magic_number));
                if (::ftruncate(fd_, 0) != 0) break;
            }
        });
    }
    ~ResizingSegment() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
        ::shm_unlink(name_.c_str());
    }
    const std::string &name() const { return name_; }

private:
    std::string name_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Channels whose segment is resized, under a stream of block reports.
void resized_under(RawDealer &client, const std::string &query, const json &body) {
    ResizingSegment segment;
    for (int i = 0; i < 20; ++i) {
        const auto [type, reply] = ask(
            client, "REG_REQ",
            reg("resize." + std::to_string(i), {{"has_shared_memory", true}, {"shm_name", segment.name()}}));
        ASSERT_EQ(type, "REG_ACK") << reply;
    }
    for (int i = 0; i < 300; ++i) {
        const auto [type, reply] = ask(client, query, body);
        ASSERT_NE(type, "none") << "no answer to query " << i;
    }
}

std::string padding(std::size_t n) { return std::string(n, 'x'); }

struct Row {
    const char *name;
    std::function<void(RawDealer &, Hub &)> act;
};

const Row kRows[] = {
    {"segment resized under SHM_BLOCK_QUERY_REQ",
     [](RawDealer &c, Hub &) { resized_under(c, "SHM_BLOCK_QUERY_REQ", json::object()); }},
    {"segment resized under METRICS_REQ",
     [](RawDealer &c, Hub &) { resized_under(c, "METRICS_REQ", json::object()); }},
    {"oversized heartbeat metrics are dropped, one line per channel",
     [](RawDealer &c, Hub &hub) {
         ASSERT_EQ(ask(c, "REG_REQ", reg("big.beat")).first, "REG_ACK");
         const json fits{{"s", padding(16'384 - 8)}}; // {"s":"…"} of exactly 16,384 bytes
         c.send({"C", "HEARTBEAT_REQ", json{{"channel_name", "big.beat"}, {"metrics", fits}}.dump()});
         // Over the bound in small bodies, and in a body large enough to be
         // parsed off the broker thread.
         for (const std::size_t size : {20'000, 20'000, 200'000})
             c.send({"C", "HEARTBEAT_REQ",
                     json{{"channel_name", "big.beat"}, {"metrics", {{"s", padding(size)}}}}.dump()});
         auto [type, reply] = ask(c, "METRICS_REQ", {{"channel_name", "big.beat"}});
         ASSERT_EQ(type, "METRICS_ACK") << reply;
         EXPECT_EQ(reply["metrics"]["producer"]["s"], fits["s"]); // the last document that fit
         const std::string line = "Broker: HEARTBEAT_REQ metrics for 'big.beat' not stored: document over 16384 bytes";
         EXPECT_TRUE(wait_for_text(hub.log_path(), line));
         EXPECT_EQ(count_of(read_file(hub.log_path()), line), 1u);
         // Metrics that fit, in a large body, are stored.
         c.send({"C", "HEARTBEAT_REQ",
                 json{{"channel_name", "big.beat"}, {"pad", padding(200'000)}, {"metrics", {{"s", "small"}}}}.dump()});
         std::tie(type, reply) = ask(c, "METRICS_REQ", {{"channel_name", "big.beat"}});
         ASSERT_EQ(type, "METRICS_ACK") << reply;
         EXPECT_EQ(reply["metrics"]["producer"]["s"], "small");
     }},
    {"oversized metadata is refused",
     [](RawDealer &c, Hub &) {
         const auto [type, reply] =
             ask(c, "REG_REQ", reg("big.meta", {{"correlation_id", "m"}, {"metadata", {{"s", padding(1'000'000)}}}}));
         ASSERT_EQ(type, "ERROR") << reply;
         EXPECT_EQ(reply["error_code"], "INVALID_REQUEST");
         EXPECT_EQ(reply["message"], "'metadata' of channel 'big.meta' is over 16384 bytes");
         EXPECT_EQ(reply["correlation_id"], "m");
         const json list = ask(c, "CHANNEL_LIST_REQ", json::object()).second;
         for (const json &row : list["channels"]) EXPECT_NE(row["name"], "big.meta");
         // 16,384 bytes of metadata still register.
         EXPECT_EQ(ask(c, "REG_REQ", reg("fit.meta", {{"metadata", {{"s", padding(16'384 - 8)}}}})).first, "REG_ACK");
     }},
    {"oversized inbox schema is refused",
     [](RawDealer &c, Hub &) {
         const auto [type, reply] = ask(c, "REG_REQ", reg("big.inbox", {{"inbox_schema_json", padding(16'385)}}));
         ASSERT_EQ(type, "ERROR") << reply;
         EXPECT_EQ(reply["message"], "'inbox_schema_json' of channel 'big.inbox' is over 16384 bytes");
     }},
    {"oversized consumer metrics are dropped",
     [](RawDealer &c, Hub &hub) {
         c.send({"C", "METRICS_REPORT_REQ",
                 json{{"channel_name", "big.cons"}, {"uid", "u"}, {"metrics", {{"s", padding(1'000'000)}}}}.dump()});
         const auto [type, reply] = ask(c, "METRICS_REQ", {{"channel_name", "big.cons"}});
         ASSERT_EQ(type, "METRICS_ACK") << reply;
         EXPECT_EQ(reply["metrics"], json::object());
         EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: METRICS_REPORT_REQ for 'big.cons' uid='u' not stored: "
                                                   "document over 16384 bytes"));
     }},
};

TEST(HubHostile, HubSurvivesEachRowAndAnswersAProbe) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        Hub hub;
        ASSERT_TRUE(hub.ready());
        RawDealer client(hub.endpoint());
        ASSERT_TRUE(connection_answers(client.socket(), reply_end()));
        row.act(client, hub);
        RawDealer prober(hub.endpoint());
        EXPECT_TRUE(connection_answers(prober.socket(), reply_end()));
    }
}

} // namespace
} // namespace quorvane::test
