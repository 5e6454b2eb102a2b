// scripting::ZmqPollLoop over real ZeroMQ sockets: handler order, the null
// socket, progress-gated tasks, the interval rule, signals, poll failures
// and the two stop flags.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scripting/python/zmq_poll_loop.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_timing.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::scripting::RoleHostCore;
using quorvane::scripting::ZmqPollEntry;
using quorvane::scripting::ZmqPollLoop;
using quorvane::scripting::ZmqPollTask;
using Clock = std::chrono::steady_clock;

// A context with PUSH -> PULL pairs over inproc; the PULL ends are polled.
class Sockets {
public:
    Sockets() : ctx_(zmq_ctx_new()) {}
    ~Sockets() {
        for (void *s : all_) zmq_close(s);
        zmq_ctx_term(ctx_);
    }
    Sockets(const Sockets &) = delete;
    Sockets &operator=(const Sockets &) = delete;

    // The PULL end of a new pair; `push_out` gets its PUSH end.
    void *pair(void **push_out) {
        const std::string ep = "inproc://poll-" + std::to_string(all_.size());
        void *pull = zmq_socket(ctx_, ZMQ_PULL);
        void *push = zmq_socket(ctx_, ZMQ_PUSH);
        EXPECT_EQ(zmq_bind(pull, ep.c_str()), 0);
        EXPECT_EQ(zmq_connect(push, ep.c_str()), 0);
        all_.push_back(pull);
        all_.push_back(push);
        *push_out = push;
        return pull;
    }
    void *ctx() const { return ctx_; }

private:
    void *ctx_;
    std::vector<void *> all_;
};

void send_text(void *push, const std::string &text) {
    ASSERT_EQ(zmq_send(push, text.data(), text.size(), 0), static_cast<int>(text.size()));
}

std::string recv_text(void *pull) {
    char buf[64];
    const int n = zmq_recv(pull, buf, sizeof(buf), ZMQ_DONTWAIT);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Runs the loop on a thread of its own; finished() says whether it returned.
class Running {
public:
    explicit Running(ZmqPollLoop &loop)
        : loop_(loop), done_(std::async(std::launch::async, [&loop] { loop.run(); })) {}
    // A row that failed half-way still ends its loop.
    ~Running() {
        loop_.core->running = false;
        done_.wait();
    }
    // `limit` is scaled.
    bool finished_within(std::chrono::milliseconds limit) {
        return done_.wait_for(quorvane::test::scaled(limit)) == std::future_status::ready;
    }

private:
    ZmqPollLoop &loop_;
    std::future<void> done_;
};

ZmqPollLoop loop_over(RoleHostCore &core) {
    ZmqPollLoop loop;
    core.running = true;
    loop.core = &core;
    loop.name = "prod:TEST";
    return loop;
}

// One PUSH -> PULL pair and a loop over a running core.
class ZmqPollLoopTest : public ::testing::Test {
protected:
    Sockets s;
    void *push = nullptr;
    void *pull = s.pair(&push);
    RoleHostCore core;
    ZmqPollLoop loop = loop_over(core);
};

TEST(ZmqPollLoop, ReadableHandlersRunInEntryOrderAndNullSocketsAreNotPolled) {
    Sockets s;
    void *pa, *pb, *pc;
    void *a = s.pair(&pa), *b = s.pair(&pb), *c = s.pair(&pc);
    RoleHostCore core;
    ZmqPollLoop loop = loop_over(core);
    std::vector<std::string> order; // the loop thread's only
    std::atomic<int> null_calls{0};
    auto reader = [&](void *sock, const char *name) {
        return [&, sock, name] {
            order.push_back(name + (":" + recv_text(sock)));
            if (order.size() == 3) core.running = false;
        };
    };
    // Entry order differs from the order the sockets became readable in.
    loop.entries.push_back({c, reader(c, "c")});
    loop.entries.push_back({nullptr, [&] { ++null_calls; }});
    loop.entries.push_back({a, reader(a, "a")});
    loop.entries.push_back({b, reader(b, "b")});
    send_text(pa, "1");
    send_text(pb, "2");
    send_text(pc, "3");
    // All three readable before the first poll.
    std::this_thread::sleep_for(50ms);
    Running r(loop);
    ASSERT_TRUE(r.finished_within(10s));
    EXPECT_EQ(order, (std::vector<std::string>{"c:3", "a:1", "b:2"}));
    EXPECT_EQ(null_calls, 0);
}

TEST(ZmqPollLoop, WithoutPollableSocketReturnsAtOnce) {
    for (const bool null_entry : {false, true}) {
        RoleHostCore core;
        ZmqPollLoop loop = loop_over(core);
        std::atomic<int> calls{0};
        if (null_entry) loop.entries.push_back({nullptr, [&] { ++calls; }});
        loop.progress = [&] { return static_cast<uint64_t>(++calls); };
        loop.tasks.push_back({[&] { ++calls; }, 0});
        Running r(loop);
        EXPECT_TRUE(r.finished_within(5s)) << null_entry;
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(core.running);
    }
}

TEST(ZmqPollLoop, StopsOnRunningClearedOrShutdownRequested) {
    struct Case {
        const char *name;
        void (*stop)(RoleHostCore &);
    };
    const Case cases[] = {
        {"running cleared", [](RoleHostCore &c) { c.running = false; }},
        {"shutdown requested", [](RoleHostCore &c) { c.shutdown_requested = true; }},
    };
    for (const Case &cs : cases) {
        Sockets s;
        void *push;
        void *pull = s.pair(&push);
        RoleHostCore core;
        ZmqPollLoop loop = loop_over(core);
        std::atomic<int> passes{0};
        loop.entries.push_back({pull, [] {}});
        loop.progress = [&] { return static_cast<uint64_t>(++passes); };
        Running r(loop);
        ASSERT_TRUE(r.finished_within(0ms) == false) << cs.name;
        // A few passes of 5 ms each, then the flag.
        ASSERT_TRUE(quorvane::test::eventually([&] { return passes >= 5; }, 10s, 1ms));
        EXPECT_FALSE(r.finished_within(0ms)) << cs.name;
        cs.stop(core);
        EXPECT_TRUE(r.finished_within(5s)) << cs.name;
    }
    // Already stopped: no pass at all.
    Sockets s;
    void *push;
    void *pull = s.pair(&push);
    RoleHostCore core;
    ZmqPollLoop loop = loop_over(core);
    core.shutdown_requested = true;
    std::atomic<int> probes{0};
    loop.entries.push_back({pull, [] {}});
    loop.progress = [&] { return static_cast<uint64_t>(++probes); };
    Running r(loop);
    EXPECT_TRUE(r.finished_within(5s));
    EXPECT_EQ(probes, 0);
}

// A task runs only in passes whose probe value differs from the one it saw
// the pass before: never while the value stays put (including its first 0).
TEST_F(ZmqPollLoopTest, TasksRunOnlyWhenTheProbeMoved) {
    std::atomic<uint64_t> progress{0};
    std::atomic<uint64_t> passes{0};
    std::atomic<int> first{0}, second{0};
    loop.entries.push_back({pull, [] {}});
    loop.progress = [&] {
        ++passes;
        return progress.load();
    };
    loop.tasks.push_back({[&] { ++first; }, 0});
    loop.tasks.push_back({[&] { ++second; }, 0});
    Running r(loop);
    auto wait_passes = [&](uint64_t n) {
        const uint64_t until = passes + n;
        ASSERT_TRUE(quorvane::test::eventually([&] { return passes >= until; }, 10s, 1ms));
    };
    wait_passes(10);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    progress = 1;
    wait_passes(10);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    progress = 7; // a jump counts once as well
    wait_passes(10);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    core.running = false;
    ASSERT_TRUE(r.finished_within(5s));
    EXPECT_EQ(loop.tasks[0].last_progress, 7u);
}

// The first call is not delayed by the interval; later calls keep at least
// the interval apart while the probe moves in every pass.
TEST_F(ZmqPollLoopTest, TaskRunsAtMostOncePerInterval) {
    // The loop reads its clock after the probe and before the task, so each
    // call's own reading lies between the two stamps taken here.
    struct Call {
        uint64_t pass;               // the probe's value: passes so far
        Clock::time_point probed;    // before the loop's reading
        Clock::time_point in_task;   // after it
    };
    std::atomic<uint64_t> probe{0};
    Clock::time_point probed{}; // loop thread only
    std::mutex mu;
    std::vector<Call> calls;
    constexpr auto kInterval = 400ms;
    loop.entries.push_back({pull, [] {}});
    loop.progress = [&] {
        probed = Clock::now();
        return ++probe;
    };
    loop.tasks.push_back({[&] {
                              const auto now = Clock::now();
                              std::lock_guard lk(mu);
                              calls.push_back({probe.load(), probed, now});
                          },
                          kInterval.count()});
    const auto start = Clock::now();
    Running r(loop);
    EXPECT_TRUE(quorvane::test::eventually([&] {
        std::lock_guard lk(mu);
        return calls.size() >= 4;
    }));
    core.running = false;
    ASSERT_TRUE(r.finished_within(5s));
    const auto end = Clock::now();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().pass, 1u);
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].in_task - calls[i - 1].probed, kInterval) << i;
    EXPECT_LE(static_cast<long>(calls.size()), (end - start) / kInterval + 1);
}

// A probe change seen while the interval has not passed is used up: without
// a later change the task does not run once the interval is over.
TEST_F(ZmqPollLoopTest, ChangeSeenWithinTheIntervalIsUsedUp) {
    std::atomic<uint64_t> probe{0}, passes{0};
    std::atomic<int> calls{0};
    constexpr auto kInterval = 1000ms;
    loop.entries.push_back({pull, [] {}});
    loop.progress = [&] {
        ++passes;
        return probe.load();
    };
    // The first call moves the probe itself, so the loop's next pass sees the
    // change well within the interval however late this thread runs.
    loop.tasks.push_back({[&] {
                              if (++calls == 1) probe = 2;
                          },
                          kInterval.count()});
    Running r(loop);
    probe = 1;
    ASSERT_TRUE(quorvane::test::eventually([&] { return calls >= 1; }, 10s, 1ms));
    const uint64_t seen_after = passes + 3;
    ASSERT_TRUE(quorvane::test::eventually([&] { return passes >= seen_after; }, 10s, 1ms));
    std::this_thread::sleep_for(kInterval + 500ms);
    EXPECT_EQ(calls, 1);
    probe = 3;
    ASSERT_TRUE(quorvane::test::eventually([&] { return calls >= 2; }, 10s, 1ms));
    core.running = false;
    ASSERT_TRUE(r.finished_within(5s));
    EXPECT_EQ(calls, 2);
}

// The per-pass hook runs in passes with nothing readable too, and after the
// handlers of a pass that has something.
TEST_F(ZmqPollLoopTest, AfterPassRunsInEveryPassAfterTheHandlers) {
    std::mutex mu;
    std::vector<char> trace;
    auto note = [&](char c) {
        std::lock_guard lk(mu);
        trace.push_back(c);
    };
    auto count = [&](char c) {
        std::lock_guard lk(mu);
        return std::count(trace.begin(), trace.end(), c);
    };
    loop.entries.push_back({pull, [&] {
                                recv_text(pull);
                                note('h');
                            }});
    loop.after_pass = [&] { note('p'); };
    Running r(loop);
    ASSERT_TRUE(quorvane::test::eventually([&] { return count('p') >= 5; }, 10s, 1ms));
    EXPECT_EQ(count('h'), 0);
    send_text(push, "x");
    ASSERT_TRUE(quorvane::test::eventually([&] { return count('h') >= 1; }, 10s, 1ms));
    const auto after_handler = [&] {
        std::lock_guard lk(mu);
        const auto h = std::find(trace.begin(), trace.end(), 'h');
        return h + 1 < trace.end() ? *(h + 1) : '\0';
    };
    ASSERT_TRUE(quorvane::test::eventually([&] { return after_handler() != '\0'; }, 10s, 1ms));
    EXPECT_EQ(after_handler(), 'p');
    core.running = false;
    ASSERT_TRUE(r.finished_within(5s));
}

// Without a probe no task runs, however often the sockets are served.
TEST_F(ZmqPollLoopTest, EmptyProbeRunsNoTask) {
    std::atomic<int> handled{0}, task{0};
    loop.entries.push_back({pull, [&] {
                                recv_text(pull);
                                ++handled;
                            }});
    loop.tasks.push_back({[&] { ++task; }, 0});
    Running r(loop);
    for (int i = 0; i < 5; ++i) send_text(push, "x");
    ASSERT_TRUE(quorvane::test::eventually([&] { return handled >= 5; }, 10s, 1ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(task, 0);
    core.running = false;
    ASSERT_TRUE(r.finished_within(5s));
}

void on_sigusr1(int) {}

// Signals interrupt zmq_poll (no SA_RESTART): the loop polls again at once
// and keeps serving its sockets.
TEST(ZmqPollLoop, InterruptedPollGoesOn) {
    struct sigaction sa {}, old {};
    sa.sa_handler = on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    {
        Sockets s;
        void *push;
        void *pull = s.pair(&push);
        RoleHostCore core;
        ZmqPollLoop loop = loop_over(core);
        std::atomic<int> handled{0};
        std::atomic<pthread_t> loop_thread{};
        std::atomic<bool> known{false};
        std::atomic<uint64_t> progress{0};
        std::atomic<int> task{0};
        loop.poll_interval_ms = 200; // long polls: the signals land inside them
        loop.entries.push_back({pull, [&] {
                                    recv_text(pull);
                                    ++handled;
                                }});
        loop.progress = [&] {
            if (!known) {
                loop_thread = pthread_self();
                known = true;
            }
            return progress.load();
        };
        loop.tasks.push_back({[&] { ++task; }, 0});
        Running r(loop);
        // The first pass's probe names the thread.
        ASSERT_TRUE(quorvane::test::eventually([&] { return known.load(); }, 10s, 1ms));
        for (int i = 0; i < 50; ++i) {
            pthread_kill(loop_thread, SIGUSR1);
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_FALSE(r.finished_within(0ms));
        send_text(push, "after");
        ASSERT_TRUE(quorvane::test::eventually([&] { return handled >= 1; }, 10s, 1ms));
        progress = 1;
        ASSERT_TRUE(quorvane::test::eventually([&] { return task >= 1; }, 10s, 1ms));
        core.running = false;
        EXPECT_TRUE(r.finished_within(5s));
    }
    sigaction(SIGUSR1, &old, nullptr);
}

// A poll that fails for another reason (the context was shut down) ends the
// loop with a line below ERROR, though running is still set; a handler or a
// task that throws is logged and the loop goes on.
TEST(ZmqPollLoop, PollFailureEndsTheLoopThrowingCallbacksDoNot) {
    quorvane::test::run_logged_scenario([](const quorvane::test::ScenarioLog &log) {
        Sockets s;
        void *push;
        void *pull = s.pair(&push);
        RoleHostCore core;
        ZmqPollLoop loop = loop_over(core);
        std::atomic<int> handled{0}, task{0};
        std::atomic<uint64_t> progress{0};
        loop.entries.push_back({pull, [&] {
                                    recv_text(pull);
                                    ++handled;
                                    throw std::runtime_error("handler boom");
                                }});
        loop.progress = [&] { return progress.load(); };
        loop.tasks.push_back({[&] {
                                  ++task;
                                  throw std::runtime_error("task boom");
                              },
                              0});
        Running r(loop);
        send_text(push, "1");
        send_text(push, "2");
        ASSERT_TRUE(quorvane::test::eventually([&] { return handled >= 2; }, 10s, 1ms));
        progress = 1;
        ASSERT_TRUE(quorvane::test::eventually([&] { return task >= 1; }, 10s, 1ms));
        progress = 2;
        ASSERT_TRUE(quorvane::test::eventually([&] { return task >= 2; }, 10s, 1ms));
        EXPECT_FALSE(r.finished_within(20ms));
        EXPECT_TRUE(log.wait_for("handler boom", 5s));
        EXPECT_TRUE(log.wait_for("task boom", 5s));
        zmq_ctx_shutdown(s.ctx());
        EXPECT_TRUE(r.finished_within(5s));
        EXPECT_TRUE(core.running);
        EXPECT_TRUE(log.wait_for("[prod:TEST] zmq_poll failed", 5s));
        EXPECT_TRUE(log.has("[WARN"));
        EXPECT_FALSE(log.has("[ERROR"));
    });
}

} // namespace
