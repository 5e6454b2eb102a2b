// The hub at its descriptor limit: it says so at start when max_connections
// does not fit under the limit, and once per burst while connections wait
// unaccepted; the connections it holds are served meanwhile, it does not spin
// on the accepts that fail, and it serves new clients once others leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "support/hub_process.hpp"
#include "support/log_outage.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::hub_descriptor_limit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr rlim_t kLimit = 64;

// quorvane-hub over plain TCP under a soft and hard descriptor limit.
struct LimitedHub {
    TempDir dir;
    std::unique_ptr<HubProcess> hub;
    std::filesystem::path log() const { return dir / "hub.log"; }
    // `transport` "tcp" or "ipc".
    LimitedHub(rlim_t limit, std::optional<int> max_connections, const std::string &transport = "tcp") {
        keep_child_asan_quarantine_small();
        json broker{{"channel_timeout_s", kQuietChannelTimeoutS}};
        if (max_connections) broker["max_connections"] = *max_connections;
        const std::string endpoint =
            transport == "ipc" ? "ipc://" + (dir / "broker.sock").string() : std::string("tcp://127.0.0.1:0");
        const json doc{{"hub", {{"broker_endpoint", endpoint}, {"uid", "HUB-TEST-0000ABCD"}}},
                       {"broker", broker}};
        write_file(dir / "hub.json", doc.dump(2));
        hub = std::make_unique<HubProcess>(
            std::vector<std::string>{dir.path().string(), "--plain", "--log-file", log().string()},
            std::map<std::string, std::string>{}, HubChildOptions{limit, false});
        EXPECT_TRUE(hub->wait_ready()) << hub->err();
    }
};

constexpr const char *kDoesNotFit = "does not fit under the descriptor limit";
constexpr const char *kAtLimit = "at the descriptor limit (limit 64)";

struct StartCase {
    const char *name;
    rlim_t limit;
    std::optional<int> max_connections;
    bool warns;
};

class HubDescriptorLimitAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(HubDescriptorLimitAtStart, WarnsWhenMaxConnectionsDoesNotFit) {
    const StartCase &c = GetParam();
    LimitedHub hub(c.limit, c.max_connections);
    // The limit's INFO line is written just before the warning, and the
    // broker's first lines after it: once those are there, so is the warning.
    ASSERT_TRUE(wait_for_text(hub.log(), "descriptor limit " + std::to_string(c.limit))) << read_file(hub.log());
    ASSERT_TRUE(wait_for_text(hub.log(), "Broker")) << read_file(hub.log());
    const std::string log = read_file(hub.log());
    EXPECT_EQ(occurrences(log, kDoesNotFit), c.warns ? 1U : 0U) << log;
    if (c.warns) {
        const std::string max = c.max_connections ? std::to_string(*c.max_connections) : std::string("1024");
        EXPECT_NE(log.find("max_connections " + max + " does not fit under the descriptor limit " +
                           std::to_string(c.limit)),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HubDescriptorLimitAtStart,
                         ::testing::Values(StartCase{"DefaultMaxConnections", kLimit, std::nullopt, true},
                                           StartCase{"MaxConnectionsJustOverWhatFits", 256, 193, true},
                                           StartCase{"MaxConnectionsThatFits", 256, 192, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Processor time the process has used, from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    // Fields 3.. follow the name; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stoull(field);
    return std::chrono::milliseconds(ticks * 1000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

// Many DEALERs on one context, each connected and never reconnecting.
struct Crowd {
    zmq::context_t context{1};
    std::vector<zmq::socket_t> sockets;
    Crowd(const std::string &endpoint, int count) {
        context.set(zmq::ctxopt::max_sockets, count + 16);
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(context, zmq::socket_type::dealer);
            sockets.back().set(zmq::sockopt::linger, 0);
            sockets.back().connect(endpoint);
        }
    }
};

// Over TCP and over ipc://, whose listener must not abort on a failed accept either.
class HubDescriptorLimit : public ::testing::TestWithParam<std::string> {};

TEST_P(HubDescriptorLimit, SaysOncePerBurstServesWhatItHoldsAndDoesNotSpin) {
    LimitedHub hub(kLimit, std::nullopt, GetParam());
    std::vector<std::unique_ptr<RawDealer>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawDealer>(hub.hub->endpoint()));
        ASSERT_TRUE(probe_answers(*held.back(), "held-" + std::to_string(i))) << i;
    }

    auto crowd = std::make_unique<Crowd>(hub.hub->endpoint(), 120);
    ASSERT_TRUE(wait_for_text(hub.log(), kAtLimit, 20000ms)) << read_file(hub.log()) << hub.hub->err();

    // Those it holds are served while the crowd waits.
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(probe_answers(*held[i], "held-again-" + std::to_string(i))) << i;

    // Waiting connections make accepts fail over and over: the hub must rest
    // between tries, not spin on them.
    const auto cpu_before = cpu_time(hub.hub->pid());
    const auto wall_before = std::chrono::steady_clock::now();
    const auto watch_end = wall_before + scaled(3s);
    int round = 0;
    while (std::chrono::steady_clock::now() < watch_end) {
        ASSERT_TRUE(probe_answers(*held[0], "watch-" + std::to_string(round++)));
        std::this_thread::sleep_for(200ms); // a client's pace: its answers cost little
    }
    const auto cpu = cpu_time(hub.hub->pid()) - cpu_before;
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
    EXPECT_LT(cpu.count() * 2, wall.count()) << "hub used " << cpu.count() << " ms of processor time in "
                                             << wall.count() << " ms at the descriptor limit";
    // One line for the whole burst, the crowd still waiting.
    EXPECT_EQ(occurrences(read_file(hub.log()), kAtLimit), 1U) << read_file(hub.log());

    // Once the crowd leaves, a new client is served.
    crowd.reset();
    RawDealer fresh(hub.hub->endpoint());
    EXPECT_TRUE(probe_answers(fresh, "after-crowd")) << read_file(hub.log());
}

INSTANTIATE_TEST_SUITE_P(Transports, HubDescriptorLimit, ::testing::Values("tcp", "ipc"),
                         [](const auto &info) { return info.param; });

} // namespace
} // namespace quorvane::test::hub_descriptor_limit
