// hub::Processor between two shared-memory queues in one process: the test
// feeds the input channel and reads the output channel while the processor's
// thread moves items between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub/processor.hpp"
#include "hub/shm_queue.hpp"
#include "support/queue_blocks.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test::processor {
namespace {

using namespace std::chrono_literals;
using hub::OverflowPolicy;
using hub::Processor;
using hub::ProcessorOptions;
using hub::QueueReader;
using hub::QueueWriter;
using hub::ShmQueue;
using queues::kItemSize;

// One data block with its writer and reader queues.
struct Channel {
    explicit Channel(const char *tag)
        : name(unique_shm_name(tag)), producer(queues::make_producer(name, queues::block_config())),
          consumer(queues::make_consumer(name)),
          writer(ShmQueue::from_producer_ref(*producer, kItemSize, 4096, tag)),
          reader(ShmQueue::from_consumer_ref(*consumer, kItemSize, 4096, tag)) {}
    std::string name;
    std::unique_ptr<hub::DataBlockProducer> producer;
    std::unique_ptr<hub::DataBlockConsumer> consumer;
    std::unique_ptr<QueueWriter> writer;
    std::unique_ptr<QueueReader> reader;
};

// The test writes `in.writer` and reads `out.reader`; the processor has the rest.
struct Pipeline {
    Channel in{"proc_in"};
    Channel out{"proc_out"};

    Processor make(ProcessorOptions options) { return *Processor::create(*in.reader, *out.writer, options); }

    void feed(uint64_t value) {
        auto *buf = static_cast<uint64_t *>(in.writer->write_acquire(scaled(2000ms)));
        ASSERT_NE(buf, nullptr);
        *buf = value;
        in.writer->write_commit();
    }
    // The next output value, or nothing.
    std::optional<uint64_t> take(std::chrono::milliseconds timeout = scaled(1000ms)) {
        const auto *buf = static_cast<const uint64_t *>(out.reader->read_acquire(timeout));
        if (buf == nullptr) return std::nullopt;
        const uint64_t v = *buf;
        out.reader->read_release();
        return v;
    }
};

ProcessorOptions options(OverflowPolicy policy = OverflowPolicy::Block, std::chrono::milliseconds timeout = 50ms,
                         bool zero_fill = false) {
    ProcessorOptions o;
    o.overflow_policy = policy;
    o.timeout_ms = timeout;
    o.zero_fill = zero_fill;
    return o;
}

// Scaled: a test that uses it to find the point where the output is full
// scales the block time-out alike, so the wait stays the shorter one.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + scaled(timeout);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void run_processor_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup().with_hub().echoing_log(LogEcho::OnFailure));
}

// What one handler does with every item, and what that leaves behind.
struct Outcome {
    const char *name;
    std::function<bool()> act;
    bool written;
    const char *line; // ERROR line per item, or null
};

TEST(Processor, HandlerOutcomes) {
    const std::vector<Outcome> outcomes = {
        {"true", [] { return true; }, true, nullptr},
        {"false", [] { return false; }, false, nullptr},
        {"std_exception", []() -> bool { throw std::runtime_error("bad item"); }, false,
         "[hub::Processor] Handler threw: bad item"},
        {"other_throw", []() -> bool { throw 42; }, false, "[hub::Processor] Handler threw unknown exception"},
    };
    for (const Outcome &c : outcomes) {
        SCOPED_TRACE(c.name);
        run_processor_scenario([&c](const ScenarioLog &log) {
            Pipeline p;
            Processor proc = p.make(options());
            std::atomic<int> flexzones_seen{0};
            proc.set_raw_handler([&](const void *in, const void *in_fz, void *out, void *out_fz) {
                if (in_fz != nullptr && out_fz != nullptr) ++flexzones_seen;
                *static_cast<uint64_t *>(out) = *static_cast<const uint64_t *>(in) + 1000;
                return c.act();
            });
            EXPECT_TRUE(proc.has_process_handler());
            ASSERT_TRUE(proc.start());
            for (uint64_t i = 1; i <= 3; ++i) p.feed(i);
            EXPECT_TRUE(wait_until([&] { return proc.out_slots_written() + proc.out_drop_count() == 3; }));
            proc.stop();
            EXPECT_FALSE(proc.is_running());
            EXPECT_EQ(proc.in_slots_received(), 3U);
            EXPECT_EQ(proc.out_slots_written(), c.written ? 3U : 0U);
            EXPECT_EQ(proc.out_drop_count(), c.written ? 0U : 3U);
            EXPECT_EQ(flexzones_seen, 3);
            if (c.written) {
                for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(p.take(), 1000 + i);
            }
            EXPECT_EQ(p.take(50ms), std::nullopt);
            if (c.line != nullptr) {
                EXPECT_EQ(log.count(c.line), 3U);
            }
            EXPECT_FALSE(log.has("Output full"));
        });
    }
}

// Drop with an output nobody reads: the output fills, then every further
// input is released at once and dropped with one WARN line each.
TEST(Processor, DropWithAFullOutput) {
    run_processor_scenario([](const ScenarioLog &log) {
        Pipeline p;
        Processor proc = p.make(options(OverflowPolicy::Drop, 2000ms));
        proc.set_raw_handler([](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        });
        ASSERT_TRUE(proc.start());
        constexpr uint64_t kItems = 10;
        for (uint64_t i = 0; i < kItems; ++i) p.feed(i); // only possible when inputs are released
        ASSERT_TRUE(wait_until([&] { return proc.in_slots_received() == kItems; }));
        ASSERT_TRUE(wait_until([&] { return proc.out_slots_written() + proc.out_drop_count() == kItems; }));
        const uint64_t written = proc.out_slots_written();
        EXPECT_GE(written, 1U);
        EXPECT_LE(written, p.out.writer->capacity());
        EXPECT_EQ(proc.out_drop_count(), kItems - written);
        // A drop is counted before its line is written.
        const std::string line = "[hub::Processor] Output full — dropped input slot";
        EXPECT_TRUE(wait_until([&] { return log.count(line) >= kItems - written; }));
        EXPECT_EQ(log.count(line), kItems - written);
        proc.stop();
        for (uint64_t i = 0; i < written; ++i) EXPECT_EQ(p.take(), i);
    });
}

// Block waits up to timeout_ms for room: room made during the wait takes the
// item; no room drops it only after the wait.
TEST(Processor, BlockWaitsForTheOutput) {
    run_processor_scenario([](const ScenarioLog &log) {
        Pipeline p;
        // Long enough that the test makes room while an item waits, however
        // late it runs.
        const auto timeout = scaled(3000ms);
        Processor proc = p.make(options(OverflowPolicy::Block, timeout));
        proc.set_raw_handler([](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        });
        ASSERT_TRUE(proc.start());
        // Fill the output (nobody reads it); the item after it, once read,
        // waits for room.
        const uint64_t full = p.out.writer->capacity();
        uint64_t next = 0;
        while (next < full) p.feed(next++);
        ASSERT_TRUE(wait_until([&] { return proc.out_slots_written() == full; })) << proc.out_slots_written();
        p.feed(next++);
        ASSERT_TRUE(wait_until([&] { return proc.in_slots_received() == next; })) << proc.in_slots_received();

        // Room made while the processor waits: the waiting item goes out.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(proc.out_drop_count(), 0U);
        EXPECT_EQ(p.take(), 0U);
        EXPECT_TRUE(wait_until([&] { return proc.out_slots_written() == full + 1; }));
        EXPECT_EQ(proc.out_drop_count(), 0U);

        // No room: the item is dropped, and not before the wait ran out.
        const auto t0 = std::chrono::steady_clock::now();
        p.feed(next++);
        ASSERT_TRUE(wait_until([&] { return proc.out_drop_count() == 1; }));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, timeout - 50ms);
        // A drop is counted before its line is written.
        const std::string line = "[hub::Processor] Output full — dropped input slot";
        EXPECT_TRUE(wait_until([&] { return log.count(line) >= 1; }));
        EXPECT_EQ(log.count(line), 1U);
        proc.stop();
    });
}

TEST(Processor, TimeoutHandlerWithAndWithoutAnOutputSlot) {
    run_processor_scenario([](const ScenarioLog &log) {
        Pipeline p;
        Processor proc = p.make(options(OverflowPolicy::Drop, 20ms));
        proc.set_raw_handler([](const void *, const void *, void *, void *) { return true; });
        std::atomic<int> with_slot{0};
        std::atomic<int> without_slot{0};
        std::atomic<int> mode{0}; // 0 commit, 1 discard, 2 throw
        proc.set_timeout_handler([&](void *out, void *out_fz) -> bool {
            if (out == nullptr) {
                ++without_slot;
                return true; // not counted: there is nothing to commit
            }
            EXPECT_NE(out_fz, nullptr);
            *static_cast<uint64_t *>(out) = 500 + static_cast<uint64_t>(with_slot++);
            if (mode == 2) throw std::runtime_error("tick failed");
            return mode == 0;
        });
        ASSERT_TRUE(proc.start());
        ASSERT_TRUE(wait_until([&] { return proc.out_slots_written() >= 1; }));
        EXPECT_EQ(p.take(), 500U);
        EXPECT_EQ(proc.in_slots_received(), 0U);

        // The output is full now (nobody reads): the handler gets null, nothing counts.
        ASSERT_TRUE(wait_until([&] { return without_slot > 3; }));
        const uint64_t written = proc.out_slots_written();
        const uint64_t dropped = proc.out_drop_count();
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(proc.out_slots_written(), written);
        EXPECT_EQ(proc.out_drop_count(), dropped);
        EXPECT_EQ(dropped, 0U);

        // With room again: false discards, a throw logs and discards.
        mode = 1;
        while (p.take(50ms)) {
        }
        ASSERT_TRUE(wait_until([&] { return proc.out_drop_count() >= 1; }));
        mode = 2;
        ASSERT_TRUE(wait_until([&] { return log.has("[hub::Processor] Timeout handler threw: tick failed"); }));
        proc.set_timeout_handler([](void *, void *) -> bool { throw 7; });
        ASSERT_TRUE(wait_until([&] { return log.has("[hub::Processor] Timeout handler threw unknown exception"); }));
        proc.stop();
        EXPECT_EQ(proc.out_slots_written(), written);
        EXPECT_EQ(p.take(50ms), std::nullopt);
    });
}

// zero_fill clears the whole output item before the handler sees it; without
// it the handler sees what the slot held before.
TEST(Processor, ZeroFill) {
    for (const bool zero_fill : {true, false}) {
        SCOPED_TRACE(zero_fill ? "zero_fill" : "no zero_fill");
        run_processor_scenario([zero_fill](const ScenarioLog &) {
            Pipeline p;
            // Leave every output slot full of 0xAB.
            for (size_t i = 0; i < p.out.writer->capacity(); ++i) {
                void *buf = p.out.writer->write_acquire(scaled(1000ms));
                ASSERT_NE(buf, nullptr);
                std::memset(buf, 0xAB, kItemSize);
                p.out.writer->write_commit();
                ASSERT_TRUE(p.take());
            }
            Processor proc = p.make(options(OverflowPolicy::Block, 50ms, zero_fill));
            std::atomic<int> clean{0};
            std::atomic<int> stale{0};
            proc.set_raw_handler([&](const void *, const void *, void *out, void *) {
                const auto *bytes = static_cast<const unsigned char *>(out);
                size_t zeros = 0;
                for (size_t i = 0; i < kItemSize; ++i) zeros += bytes[i] == 0 ? 1 : 0;
                if (zeros == kItemSize) ++clean;
                if (bytes[kItemSize - 1] == 0xAB) ++stale;
                return true;
            });
            ASSERT_TRUE(proc.start());
            for (uint64_t i = 0; i < 3; ++i) p.feed(i);
            ASSERT_TRUE(wait_until([&] { return proc.out_slots_written() == 3; }));
            proc.stop();
            EXPECT_EQ(clean, zero_fill ? 3 : 0);
            EXPECT_EQ(stale, zero_fill ? 0 : 3);
        });
    }
}

TEST(Processor, ThrowingPreHookIsSwallowed) {
    run_processor_scenario([](const ScenarioLog &log) {
        Pipeline p;
        Processor proc = p.make(options());
        std::atomic<int> hooks{0};
        proc.set_pre_hook([&] {
            ++hooks;
            throw std::runtime_error("hook failed");
        });
        proc.set_raw_handler([](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        });
        ASSERT_TRUE(proc.start());
        for (uint64_t i = 0; i < 3; ++i) p.feed(i);
        ASSERT_TRUE(wait_until([&] { return proc.out_slots_written() == 3; }));
        proc.stop();
        EXPECT_EQ(hooks, 3);
        EXPECT_EQ(proc.out_drop_count(), 0U);
        EXPECT_FALSE(log.has("hook failed"));
        EXPECT_FALSE(log.has("[hub::Processor]"));
    });
}

// A handler replaced while its call runs finishes on the old function; the
// next item meets the new one. Removing it stops the reading.
TEST(Processor, HandlerReplacedWhileRunning) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline p;
        Processor proc = p.make(options());
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        proc.set_raw_handler([&](const void *in, const void *, void *out, void *) {
            inside = true;
            while (!release) std::this_thread::sleep_for(1ms);
            *static_cast<uint64_t *>(out) = *static_cast<const uint64_t *>(in) + 100;
            return true;
        });
        ASSERT_TRUE(proc.start());
        p.feed(1);
        ASSERT_TRUE(wait_until([&] { return inside.load(); }));
        proc.set_raw_handler([](const void *in, const void *, void *out, void *) {
            *static_cast<uint64_t *>(out) = *static_cast<const uint64_t *>(in) + 200;
            return true;
        });
        release = true;
        p.feed(2);
        EXPECT_EQ(p.take(), 101U);
        EXPECT_EQ(p.take(), 202U);

        proc.set_raw_handler({});
        EXPECT_FALSE(proc.has_process_handler());
        // A read already waiting with the old copy may still take one item;
        // a pass begun after the change has none.
        const uint64_t at_change = proc.iteration_count();
        ASSERT_TRUE(wait_until([&] { return proc.iteration_count() > at_change; }));
        const uint64_t received = proc.in_slots_received();
        p.feed(3);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(proc.in_slots_received(), received);
        proc.stop();
    });
}

// Handlers, timeout handler and pre-hook swapped from another thread while
// items flow: every item received is either written or dropped, once.
TEST(Processor, HandlersSwappedFromAnotherThreadWhileItemsFlow) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline p;
        Processor proc = p.make(options(OverflowPolicy::Block, 20ms));
        const auto copy = [](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        };
        proc.set_raw_handler(copy);
        ASSERT_TRUE(proc.start());
        std::atomic<bool> done{false};
        std::atomic<uint64_t> timeout_outputs{0}; // discarded outputs of the timeout handler
        std::thread swapper([&] {
            for (int i = 0; !done; ++i) {
                if (i % 2 == 0)
                    proc.set_raw_handler(copy);
                else
                    proc.set_raw_handler([](const void *, const void *, void *, void *) { return false; });
                proc.set_pre_hook(i % 3 == 0 ? std::function<void()>() : [] {});
                proc.set_timeout_handler(i % 2 == 0 ? hub::TimeoutHandler() : [&timeout_outputs](void *out, void *) {
                    if (out != nullptr) ++timeout_outputs;
                    return false;
                });
                (void)proc.has_process_handler();
                std::this_thread::sleep_for(1ms);
            }
        });
        std::thread reader([&] {
            while (!done) (void)p.take(20ms);
        });
        constexpr uint64_t kItems = 200;
        for (uint64_t i = 0; i < kItems; ++i) p.feed(i);
        EXPECT_TRUE(wait_until([&] { return proc.in_slots_received() == kItems; }, 20000ms));
        done = true;
        swapper.join();
        reader.join();
        proc.stop();
        EXPECT_EQ(proc.in_slots_received(), kItems);
        EXPECT_EQ(proc.out_slots_written() + proc.out_drop_count(), kItems + timeout_outputs.load());
    });
}

// Without a process handler the loop idles in 10 ms steps and reads nothing.
TEST(Processor, NoHandlerReadsNothing) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline p;
        Processor proc = p.make(options());
        p.feed(77);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(proc.start());
        EXPECT_TRUE(wait_until([&] { return proc.iteration_count() >= 5; }));
        std::this_thread::sleep_for(300ms);
        proc.stop();
        // It sleeps between passes.
        const auto passes_at_most = (std::chrono::steady_clock::now() - t0) / 10ms + 1;
        EXPECT_LE(static_cast<long>(proc.iteration_count()), passes_at_most);
        EXPECT_EQ(proc.in_slots_received(), 0U);
        const auto *buf = static_cast<const uint64_t *>(p.in.reader->read_acquire(scaled(1000ms)));
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(*buf, 77U);
        p.in.reader->read_release();
    });
}

// set_critical_error from a handler: the loop ends after that item, the
// reason stays, the processor counts as running until stop, and a restart
// ends at once while the error stays set.
TEST(Processor, CriticalErrorFromAHandler) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline p;
        std::optional<Processor> proc = Processor::create(*p.in.reader, *p.out.writer, options());
        proc->set_raw_handler([&](const void *in, const void *, void *, void *) {
            if (*static_cast<const uint64_t *>(in) == 2) proc->set_critical_error("sensor 2 out of range");
            return true;
        });
        EXPECT_FALSE(proc->has_critical_error());
        EXPECT_EQ(proc->critical_error_reason(), "");
        ASSERT_TRUE(proc->start());
        for (uint64_t i = 1; i <= 4; ++i) p.feed(i);
        ASSERT_TRUE(wait_until([&] { return proc->has_critical_error(); }));
        EXPECT_TRUE(wait_until([&] { return proc->out_slots_written() == 2; }));
        std::this_thread::sleep_for(200ms); // no item after it
        EXPECT_EQ(proc->in_slots_received(), 2U);
        EXPECT_EQ(proc->out_slots_written(), 2U);
        EXPECT_EQ(proc->critical_error_reason(), "sensor 2 out of range");
        EXPECT_TRUE(proc->is_running());
        const uint64_t iterations = proc->iteration_count();
        proc->stop();
        EXPECT_FALSE(proc->is_running());

        ASSERT_TRUE(proc->start());
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(proc->iteration_count(), iterations);
        EXPECT_EQ(proc->in_slots_received(), 2U);
        proc->stop();
    });
}

TEST(Processor, StartTwiceAndRestart) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline p;
        Processor proc = p.make(options());
        proc.set_raw_handler([](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        });
        ASSERT_TRUE(proc.start());
        EXPECT_FALSE(proc.start());
        EXPECT_TRUE(proc.is_running());
        EXPECT_FALSE(proc.is_stopping());
        proc.stop();
        EXPECT_TRUE(proc.is_stopping());
        proc.stop(); // again: nothing
        ASSERT_TRUE(proc.start());
        EXPECT_FALSE(proc.is_stopping());
        p.feed(5);
        EXPECT_EQ(p.take(), 5U);
        proc.close();
        EXPECT_FALSE(proc.is_running());
    });
}

// Moves: the moved-from handle is empty; assignment stops the processor it
// replaces before taking the other's state.
TEST(Processor, MoveConstructionAndAssignment) {
    run_processor_scenario([](const ScenarioLog &) {
        Pipeline a;
        Pipeline b;
        const auto copy = [](const void *in, const void *, void *out, void *) {
            std::memcpy(out, in, sizeof(uint64_t));
            return true;
        };
        Processor pa = a.make(options());
        pa.set_raw_handler(copy);
        ASSERT_TRUE(pa.start());
        Processor pb = b.make(options());
        pb.set_raw_handler(copy);
        ASSERT_TRUE(pb.start());
        a.feed(1);
        EXPECT_EQ(a.take(), 1U);

        pa = std::move(pb); // a's processor stops and goes away
        EXPECT_TRUE(pa.is_running());
        a.feed(2);
        EXPECT_EQ(a.take(300ms), std::nullopt);
        b.feed(3);
        EXPECT_EQ(b.take(), 3U);

        // The empty handle refuses and reports nothing.
        EXPECT_FALSE(pb.start());
        EXPECT_FALSE(pb.is_running());
        EXPECT_FALSE(pb.has_process_handler());
        EXPECT_EQ(pb.iteration_count(), 0U);
        EXPECT_EQ(pb.critical_error_reason(), "");
        pb.set_critical_error("ignored");
        EXPECT_FALSE(pb.has_critical_error());
        pb.stop();

        Processor pc(std::move(pa));
        EXPECT_TRUE(pc.is_running());
        EXPECT_FALSE(pa.is_running());
        b.feed(4);
        EXPECT_EQ(b.take(), 4U);
    });
}

// A queue that is not running after its start fails the start: what was
// started is stopped again and the processor is not running.
TEST(Processor, StartRefusesAQueueThatIsNotRunning) {
    for (const bool input_dead : {true, false}) {
        SCOPED_TRACE(input_dead ? "input" : "output");
        run_processor_scenario([input_dead](const ScenarioLog &log) {
            Pipeline p;
            // Moving the queue out leaves the original without a data block.
            std::optional<ShmQueue> moved;
            if (input_dead)
                moved.emplace(std::move(dynamic_cast<ShmQueue &>(*p.in.reader)));
            else
                moved.emplace(std::move(dynamic_cast<ShmQueue &>(*p.out.writer)));
            Processor proc = p.make(options());
            proc.set_raw_handler([](const void *, const void *, void *, void *) { return true; });
            EXPECT_FALSE(proc.start());
            EXPECT_FALSE(proc.is_running());
            EXPECT_EQ(log.count(std::string("[hub::Processor] ") + (input_dead ? "input" : "output") +
                                " queue is not running"),
                      1U);
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(proc.iteration_count(), 0U);
        });
    }
}

} // namespace
} // namespace quorvane::test::processor
