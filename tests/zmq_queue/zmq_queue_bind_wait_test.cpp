// hub::ZmqQueue::start(BindWait): a bind refused because another socket holds
// the address is tried again until the holder lets go, the wait's limit
// passes or the caller abandons it; an abandoned start binds nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "hub/zmq_queue.hpp"
#include "support/logged_scenario.hpp"
#include "support/raw_zmq.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::zmq {
namespace {

using namespace std::chrono_literals;
using hub::OverflowPolicy;
using hub::ZmqQueue;

// What happens to the address while the queue waits for it.
enum class Then { HolderLetsGo, CallerAbandons, LimitPasses };

struct BindWaitCase {
    const char *name;
    Then then;
    bool started;
    bool bind_error_logged;
};

void PrintTo(const BindWaitCase &c, std::ostream *os) { *os << c.name; }

class ZmqQueueBindWait : public ::testing::TestWithParam<BindWaitCase> {};

TEST_P(ZmqQueueBindWait, TriesAgainUntilTheWaitEnds) {
    const BindWaitCase c = GetParam();
    run_logged_scenario([&](const ScenarioLog &log) {
        auto holder = std::make_unique<RawSocket>(ZMQ_PULL);
        const std::string taken = holder->bind("tcp://127.0.0.1:0");
        auto w = ZmqQueue::push_to(taken, test_schema(), "aligned", true, std::nullopt, 0, 4, OverflowPolicy::Drop,
                                   10);
        ASSERT_NE(w, nullptr);
        auto &queue = dynamic_cast<ZmqQueue &>(*w);
        const size_t fds = open_fds();
        const size_t threads = thread_count();

        std::atomic<int> waits{0};
        std::atomic<bool> abandon{false};
        ZmqQueue::BindWait wait;
        wait.limit = c.then == Then::LimitPasses ? 300ms : scaled(60s);
        wait.abandon = [&] { return abandon.load(); };
        wait.on_wait = [&] { waits.fetch_add(1); };
        auto started = std::async(std::launch::async, [&] { return queue.start(wait); });

        ASSERT_TRUE(eventually([&] { return waits.load() > 0; })) << log.text();
        if (c.then == Then::HolderLetsGo) holder.reset();
        if (c.then == Then::CallerAbandons) abandon = true;
        ASSERT_EQ(started.wait_for(scaled(20s)), std::future_status::ready);
        EXPECT_EQ(started.get(), c.started) << log.text();
        EXPECT_EQ(waits.load(), 1); // told once, however long it waits
        EXPECT_EQ(queue.is_running(), c.started);
        EXPECT_EQ(log.has("zmq_bind failed for '" + taken + "': Address already in use"), c.bind_error_logged)
            << log.text();
        if (c.started) {
            EXPECT_EQ(queue.actual_endpoint(), taken);
            queue.stop();
        }
        if (c.then != Then::HolderLetsGo) { // else the holder's own are gone too
            EXPECT_EQ(open_fds(), fds);
            EXPECT_EQ(thread_count(), threads);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, ZmqQueueBindWait,
                         ::testing::Values(BindWaitCase{"holder_lets_go", Then::HolderLetsGo, true, false},
                                           BindWaitCase{"caller_abandons", Then::CallerAbandons, false, false},
                                           BindWaitCase{"limit_passes", Then::LimitPasses, false, true}),
                         [](const ::testing::TestParamInfo<BindWaitCase> &info) { return info.param.name; });

// Abandoned before the first try: the address stays free for whoever
// replaced the caller.
TEST(ZmqQueueBindWaitAbandoned, BeforeTheFirstTryBindsNothing) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string ep = "ipc://" + (dir / "replaced.ipc").string();
        auto w = ZmqQueue::push_to(ep, test_schema(), "aligned", true, std::nullopt, 0, 4, OverflowPolicy::Drop, 10);
        ASSERT_NE(w, nullptr);
        ZmqQueue::BindWait wait;
        wait.abandon = [] { return true; };
        EXPECT_FALSE(dynamic_cast<ZmqQueue &>(*w).start(wait));
        EXPECT_FALSE(w->is_running());
        EXPECT_FALSE(std::filesystem::exists(dir / "replaced.ipc"));
        EXPECT_FALSE(log.has("[hub::ZmqQueue]")) << log.text();
        // A plain start afterwards binds as before.
        EXPECT_TRUE(w->start());
        EXPECT_TRUE(std::filesystem::exists(dir / "replaced.ipc"));
        w->stop();
    });
}

} // namespace
} // namespace quorvane::test::zmq
