// Recovery, diagnosis and integrity functions on real segments: consumers,
// readers and writers that die in real processes, the refusals that protect
// live holders, forced releases and resets, and checksum repair.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_header.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/header_layout_schema.hpp"
#include "hub/slot_rw.hpp"
#include "support/recovery_roles.hpp"
#include "utils/platform.hpp"

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
namespace platform = quorvane::platform;
using namespace quorvane::test::recovery;

// The slot states as the byte a SlotRWState and a SlotDiagnostic hold.
constexpr uint8_t state_byte(hub::SlotState state) { return static_cast<uint8_t>(state); }
constexpr uint8_t kFree = state_byte(hub::SlotState::FREE);
constexpr uint8_t kWriting = state_byte(hub::SlotState::WRITING);
constexpr uint8_t kCommitted = state_byte(hub::SlotState::COMMITTED);
// The recovery log prints a slot state as its number, so a DRAINING slot shows there as state=3,
// the text the tests below look for.
constexpr uint8_t kDraining = state_byte(hub::SlotState::DRAINING);

// The recovery functions write the block name between single quotes in their log lines; expected
// lines are put together with the same quotes.
std::string quoted(const std::string &name) { return "'" + name + "'"; }

// ------------------------------------------------------------ open failures

TEST(RecoveryOpen, EveryFunctionFailsWithItsOpenCode) {
    // A segment whose magic number was never published.
    const std::string unpublished = test::unique_shm_name("recovery_nomagic");
    // The segment exists and can be mapped, but no block header is built in it. Opening therefore
    // gets further than for a missing name and must still fail, at the magic number.
    platform::ShmHandle raw = platform::shm_create(unpublished.c_str(), 16384, 0);
    ASSERT_NE(raw.addr, nullptr);

    // Both kinds of failure go through the same body: a name with no segment behind it, and a
    // segment that is not a block. Callers get the same codes and the same log line for either.
    for (const std::string &name : {test::unique_shm_name("recovery_missing"), unpublished}) {
        run_logged([&](const CheckLog &log) {
            const char *n = name.c_str();
            SlotDiagnostic d{};
            std::array<SlotDiagnostic, 4> all{};
            // The count starts at 7 so that the 0 expected after the failed call shows that the
            // function wrote it, instead of leaving the caller a stale number.
            size_t count = 7;
            EXPECT_EQ(datablock_cleanup_dead_consumers(n), RECOVERY_FAILED);
            EXPECT_EQ(datablock_diagnose_slot(n, 0, &d), -2);
            EXPECT_EQ(datablock_diagnose_all_slots(n, all.data(), all.size(), &count), -2);
            EXPECT_EQ(count, 0u);
            // Force overrides the checks for live holders only. It does not help when the block
            // itself cannot be opened.
            EXPECT_EQ(datablock_force_reset_slot(n, 0, true), RECOVERY_FAILED);
            EXPECT_EQ(datablock_force_reset_all_slots(n, true), RECOVERY_FAILED);
            EXPECT_EQ(datablock_release_zombie_readers(n, 0, true), RECOVERY_FAILED);
            EXPECT_EQ(datablock_release_zombie_writer(n, 0), RECOVERY_FAILED);
            EXPECT_EQ(datablock_validate_integrity(n, true), RECOVERY_FAILED);
            // Eight calls above, one line each. The exact count shows that all of them fail at the
            // open, the integrity check included, which is why its "Starting" line must be absent.
            EXPECT_EQ(log.count("recovery: Failed to open " + quoted(name) + " for diagnosis."), 8u) << log.text();
            EXPECT_FALSE(log.has("INTEGRITY_CHECK: Starting"));
        });
    }
    platform::shm_close(&raw);
    // A named shared memory segment outlives the process that made it until the name is unlinked,
    // so closing the handle alone would leave it on the machine.
    platform::shm_unlink(unpublished.c_str());
}

// A null output pointer and a null name are refused differently: the first gives -1 and its own
// log line, the second ends like a block that cannot be opened, with -2 or RECOVERY_FAILED.
TEST(RecoveryOpen, NullArgumentsAreRefused) {
    OwnedBlock block;
    run_logged([&](const CheckLog &log) {
        size_t count = 0;
        SlotDiagnostic d{};
        EXPECT_EQ(datablock_diagnose_slot(block.name().c_str(), 0, nullptr), -1);
        EXPECT_TRUE(log.has("datablock_diagnose_slot: Invalid arguments (null pointer)."));
        // The array and the count are passed as null in turn, each with the other valid, so each
        // needs its own check. Both log the same line, hence the count of 2.
        EXPECT_EQ(datablock_diagnose_all_slots(block.name().c_str(), nullptr, 4, &count), -1);
        EXPECT_EQ(datablock_diagnose_all_slots(block.name().c_str(), &d, 1, nullptr), -1);
        EXPECT_EQ(log.count("datablock_diagnose_all_slots: Invalid arguments (null pointer)."), 2u);
        EXPECT_EQ(datablock_cleanup_dead_consumers(nullptr), RECOVERY_FAILED);
        EXPECT_EQ(datablock_diagnose_slot(nullptr, 0, &d), -2);
        EXPECT_EQ(datablock_validate_integrity(nullptr, false), RECOVERY_FAILED);
    });
}

TEST(RecoveryLiveness, ProcessTest) {
    EXPECT_TRUE(datablock_is_process_alive(platform::get_pid()));
    EXPECT_FALSE(datablock_is_process_alive(dead_pid()));
    // Pid 0 stands for "no owner" in the lock words and heartbeat entries. It needs a test of its
    // own, since kill() takes 0 to mean the caller's whole process group and would report success.
    EXPECT_FALSE(datablock_is_process_alive(0));
    // INT_MAX + 1 is 2147483648, which a 32-bit signed pid cannot hold. Narrowed it would turn
    // negative, and kill() reads negative numbers as process groups, so the range has to be
    // checked before any cast.
    EXPECT_FALSE(datablock_is_process_alive(static_cast<uint64_t>(INT_MAX) + 1));
}

// A recorded owner killed but not reaped is dead at once, not once its
// parent reaps it.
TEST(RecoveryLiveness, UnreapedOwnerIsDead) {
    // The child sleeps in pause() until it is killed, so the first liveness check cannot race with
    // its exit.
    const pid_t child = quorvane::test::spawn_child([] {
        pause();
        return 0;
    });
    // This must stop the test before the kill below: a pid of -1 given to kill() signals every
    // process the caller may signal.
    ASSERT_GT(child, 0);
    EXPECT_TRUE(datablock_is_process_alive(static_cast<uint64_t>(child)));
    ::kill(child, SIGKILL);
    platform::ProcessStat stat;
    // kill() returns before the child has gone, so the test polls until the process state reads
    // 'Z'. Checking at once could still see it running.
    ASSERT_TRUE(eventually(
        [&] { return platform::read_process_stat(static_cast<uint64_t>(child), stat) && stat.state == 'Z'; }));
    // A zombie keeps its pid and kill(pid, 0) still succeeds on it, so the liveness test has to
    // look at the process state too.
    EXPECT_FALSE(datablock_is_process_alive(static_cast<uint64_t>(child)));
    // Reaping comes last. Earlier it would remove the pid altogether, and the check above would no
    // longer meet a zombie.
    quorvane::test::wait_child(child);
}

// ------------------------------------------------------------ dead consumers

// A consumer process that read one record, then waits to be killed between slots.
pid_t spawn_idle_consumer(const std::string &name, const char *uid, const char *reader_name, const Pipe &ready) {
    // The exit codes tell the failures apart: 2 when the reader could not attach, 3 when it could
    // not read, verify or release the record.
    return spawn_role([=, &ready]() -> int {
        auto c = attach_reader(name, uid, reader_name);
        if (!c) {
            return 2;
        }
        auto h = c->acquire_consume_slot(test::scaled_ms(2000));
        // The record is released before the process reports ready. When it is killed it has no
        // slot registered, and what it leaves behind is its heartbeat entry and its share of the
        // consumer count.
        if (!h || !record_intact(h->buffer_span()) || !c->release_consume_slot(*h)) {
            return 3;
        }
        h.reset();
        ready.send();
        pause();
        return 0;
    });
}

// The two routes to the same cleanup: the recovery function called from outside on the block's
// name, and the check that an attached writer runs itself.
enum class Sweep { CleanupFunction, ProducerHealthCheck };

class DeadConsumers : public ::testing::TestWithParam<Sweep> {};

// Two consumers are killed while idle, one of the two sweeps runs, and the heartbeat table and the
// count are checked. Eight new readers then attach to show that the table is usable again.
TEST_P(DeadConsumers, KilledBetweenSlotsAreCleared) {
    OwnedBlock block;
    // One record is enough for both consumers. The writer lives only inside this lambda, so none
    // is attached while the consumers die.
    run_logged([&](const CheckLog &) {
        auto w = attach_writer(block.name());
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_record(*w));
    });
    // Both children signal on the same pipe, so two receives mean that both are ready, in
    // whichever order they got there.
    Pipe ready;
    const pid_t a = spawn_idle_consumer(block.name(), "UID-A", "reader a", ready);
    const pid_t b = spawn_idle_consumer(block.name(), "UID-B", "reader b", ready);
    ASSERT_TRUE(ready.receive(10000));
    ASSERT_TRUE(ready.receive(10000));
    // Checked before the kills: a killed process runs no destructors, so both stay counted until
    // something sweeps them.
    EXPECT_EQ(block.header()->active_consumer_count, 2u);
    kill_and_reap(a);
    kill_and_reap(b);
    // Only the growth of the counter is checked later, so whatever the block counted up to here
    // does not matter.
    const uint64_t actions_before = block.header()->recovery_actions_count;

    run_logged([&](const CheckLog &log) {
        if (GetParam() == Sweep::CleanupFunction) {
            EXPECT_EQ(datablock_cleanup_dead_consumers(block.name().c_str()), RECOVERY_SUCCESS);
            EXPECT_TRUE(log.has("RECOVERY: Starting cleanup of dead consumers in " + quoted(block.name()) + "."));
            EXPECT_TRUE(log.has("RECOVERY: Cleaned up dead consumer with PID " + std::to_string(a) + "."));
            EXPECT_TRUE(log.has("RECOVERY: Cleaned up dead consumer with PID " + std::to_string(b) + "."));
            EXPECT_TRUE(log.has("RECOVERY: Finished cleanup. Removed 2 dead consumers from " + quoted(block.name()) +
                                "."));
        } else {
            auto w = attach_writer(block.name());
            ASSERT_TRUE(w);
            // The health check is called directly here, with no write that could need it. It has
            // to find both dead pids in a single pass.
            w->check_consumer_health();
            EXPECT_EQ(log.count("Detected dead consumer PID "), 2u) << log.text();
        }
    });

    const hub::SharedMemoryHeader *h = block.header();
    EXPECT_EQ(h->active_consumer_count, 0u);
    // The uids are collected from every entry that has one, whatever its pid, since the pid is
    // already 0 by now.
    std::vector<std::string> uids;
    for (const auto &entry : h->consumer_heartbeats) {
        EXPECT_EQ(entry.consumer_pid, 0u);
        if (entry.consumer_uid[0] != '\0') {
            uids.emplace_back(entry.consumer_uid);
        }
    }
    if (GetParam() == Sweep::CleanupFunction) {
        // The entries' uid and name stay; only the pid frees them.
        std::sort(uids.begin(), uids.end()); // the two took their entries in either order
        EXPECT_EQ(uids, (std::vector<std::string>{"UID-A", "UID-B"}));
        // Each cleared consumer counts as one recovery action, so two deaths add 2, not 1 for the
        // whole sweep.
        EXPECT_EQ(h->recovery_actions_count, actions_before + 2);
        EXPECT_NE(h->last_error_timestamp_ns, 0u);
    }

    // The freed entries can be taken again.
    run_logged([&](const CheckLog &) {
        // The vector keeps all eight readers attached together. Dropping each one at the end of
        // its turn would let them share one entry and prove nothing about the others.
        std::vector<std::unique_ptr<hub::DataBlockConsumer>> readers;
        for (int i = 0; i < 8; ++i) {
            readers.push_back(attach_reader(block.name()));
            ASSERT_TRUE(readers.back());
        }
        // Exactly 8 also shows that the sweep brought the count back to 0: a dead consumer still
        // counted would make it 9 or 10.
        EXPECT_EQ(block.header()->active_consumer_count, 8u);
    });
}

INSTANTIATE_TEST_SUITE_P(Sweeps, DeadConsumers,
                         ::testing::Values(Sweep::CleanupFunction, Sweep::ProducerHealthCheck),
                         [](const auto &info) {
                             // The lambda turns the parameter into the test's name suffix.
                             // Googletest accepts only letters, digits and underscores there, and
                             // each name must be unique within the suite.
                             return info.param == Sweep::CleanupFunction ? std::string("CleanupFunction")
                                                                         : std::string("ProducerHealthCheck");
                         });

// The table and the count are set by hand to disagree: one dead pid in entry 3, but a count of 0.
// Taking one away from an unsigned 0 would wrap to a huge number of consumers.
TEST(DeadConsumersCount, NeverGoesBelowZero) {
    OwnedBlock block;
    const uint64_t gone = dead_pid();
    block.header()->consumer_heartbeats[3].consumer_pid = gone;
    block.header()->active_consumer_count = 0; // out of step with the table
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_cleanup_dead_consumers(block.name().c_str()), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("RECOVERY: active_consumer_count already 0 while clearing dead consumer PID " +
                            std::to_string(gone) + " — count/heartbeat table out of sync."));
        // The entry is still cleared and counted as removed, although there was nothing to take
        // from the consumer count.
        EXPECT_TRUE(log.has("Removed 1 dead consumers"));
        // A live consumer is never cleared.
        block.header()->consumer_heartbeats[5].consumer_pid = platform::get_pid();
        // The count is set to agree with the one live entry, so the second sweep has no reason to
        // touch either of them.
        block.header()->active_consumer_count = 1;
        EXPECT_EQ(datablock_cleanup_dead_consumers(block.name().c_str()), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("Removed 0 dead consumers"));
    });
    EXPECT_EQ(block.header()->active_consumer_count, 1u);
    EXPECT_EQ(block.header()->consumer_heartbeats[3].consumer_pid, 0u);
    // One action in all, for the dead entry. The sweep that removed nothing adds none.
    EXPECT_EQ(block.header()->recovery_actions_count, 1u);
}

// ------------------------------------------------------------ zombie readers

// A reader hung inside slot 0 (alive, so the writer never reclaims its
// count) holds the writer of the next lap in the drain until a forced
// release; without force the release refuses, the writer being alive.
TEST(HungReader, BlocksTheWriterUntilAForcedRelease) {
    // With two slots, record n goes to slot n % 2: record 0 to slot 0, record 1 to slot 1 and
    // record 2 back to slot 0, where the reader hangs.
    OwnedBlock block(block_config(2));
    // One record is written before the reader arrives and eleven after it. Reaching 12 at the end
    // shows that the writer lost nothing by being held up.
    constexpr uint64_t kRecords = 12;
    Pipe first_written;
    // The two pipes fix the order: the writer publishes record 0, the reader takes it, and only
    // then may the writer go on. Without `go` it could lap the ring before the reader had hold of
    // slot 0.
    Pipe go;
    const pid_t writer = spawn_role([&]() -> int {
        auto w = attach_writer(block.name());
        if (!w || !write_record(*w)) {
            return 2;
        }
        first_written.send();
        // The wait is bounded so that the writer process ends by itself if the test fails before
        // it sends `go`.
        if (!go.receive(20000)) {
            return 3;
        }
        for (uint64_t i = 1; i < kRecords; ++i) {
            // The long timeout has to cover the whole time the parent spends on diagnosis and
            // refusals. With a short one the write would give up and the child would exit with 4.
            if (!write_record(*w, test::scaled_ms(20000))) {
                return 4;
            }
        }
        return 0;
    });
    ASSERT_TRUE(first_written.receive(10000));

    Pipe inside;
    const pid_t reader = spawn_role([&]() -> int {
        auto c = attach_reader(block.name());
        auto h = c ? c->acquire_consume_slot(test::scaled_ms(2000)) : nullptr;
        // Only record 0 exists when the reader attaches, so any other slot means the setup went
        // wrong and the rest of the test would check the wrong slot.
        if (!h || h->slot_index() != 0) {
            return 2;
        }
        inside.send();
        pause(); // hangs holding slot 0
        return 0;
    });
    test::ChildGuard reader_guard(reader);
    ASSERT_TRUE(inside.receive(10000));
    go.send();

    // Record 2 goes to slot 0: the writer takes the lock and waits on the drain.
    hub::SlotRWState *rw = block.slot(0);
    // Both fields are read together: DRAINING says that the writer has claimed the slot,
    // writer_waiting that it is waiting for readers to leave. Another process changes them, so
    // they go through load_shared.
    ASSERT_TRUE(eventually([&] {
        return hub::load_shared(rw->slot_state) == kDraining && hub::load_shared(rw->writer_waiting) == 1;
    }));
    // While it waits, the writer already owns the lock, and its pid there is what the refusals
    // below look at.
    EXPECT_EQ(hub::load_shared(rw->write_lock), static_cast<uint64_t>(writer));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Records 0 and 1 are written and record 2 is not. The total is still 2 after the pause, so
    // the writer is really blocked and not just slow.
    EXPECT_EQ(hub::load_shared(block.header()->total_slots_written), 2u);

    run_logged([&](const CheckLog &log) {
        const char *n = block.name().c_str();
        SlotDiagnostic d{};
        ASSERT_EQ(datablock_diagnose_slot(n, 0, &d), 0);
        EXPECT_EQ(d.slot_index, 0u);
        EXPECT_EQ(d.slot_state, kDraining);
        EXPECT_EQ(d.reader_count, 1u);
        EXPECT_EQ(d.write_lock_pid, static_cast<uint64_t>(writer));
        EXPECT_EQ(d.writer_waiting, 1);
        // The slot makes no progress, yet it is not reported as stuck, because the process named
        // in its write lock is alive.
        EXPECT_EQ(d.is_stuck, 0);
        // Slot 0 has been committed once, by record 0. Claiming it for record 2 has not moved the
        // generation.
        EXPECT_EQ(d.write_generation, 1u);

        // The three calls that follow must all refuse for the same reason, the live writer, and
        // each names its pid in its own log line.
        EXPECT_EQ(datablock_release_zombie_readers(n, 0, false), RECOVERY_UNSAFE);
        EXPECT_TRUE(log.has("datablock_release_zombie_readers: Slot 0 has active readers and producer (PID " +
                            std::to_string(writer) + ") is alive. Cannot release without force flag."));
        EXPECT_EQ(datablock_force_reset_slot(n, 0, false), RECOVERY_UNSAFE);
        EXPECT_TRUE(log.has("datablock_force_reset_slot: Slot 0 write lock held by ALIVE process " +
                            std::to_string(writer) + ". Cannot reset without force flag."));
        EXPECT_EQ(datablock_release_zombie_writer(n, 0), RECOVERY_UNSAFE);
        EXPECT_TRUE(log.has("datablock_release_zombie_writer: Slot 0 write lock held by ALIVE process " +
                            std::to_string(writer) + ". Cannot release."));
        // A refusal leaves the slot alone: the reader is still counted and no recovery action is
        // recorded.
        EXPECT_EQ(hub::load_shared(rw->reader_count), 1u);
        EXPECT_EQ(block.header()->recovery_actions_count, 0u);

        // The forced release goes through the class this time, which must give the same result and
        // log the same lines as the C function.
        EXPECT_EQ(hub::SlotRecovery(block.name(), 0).release_zombie_readers(true), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("RECOVERY: Releasing zombie readers for slot 0 in " + quoted(block.name()) +
                            ". State before: {readers=1, state=3}. Force: true."));
        EXPECT_TRUE(log.has("RECOVERY: Zombie readers for slot 0 in " + quoted(block.name()) + " released."));
        EXPECT_EQ(block.header()->recovery_actions_count, 1u);
    });

    // The writer is waited for while the reader is still hanging. Killing the reader first would
    // leave open whether its death or the forced release had let the writer go on.
    const test::ChildResult w = test::wait_child(writer);
    reader_guard.kill_and_reap();
    EXPECT_TRUE(w.exited);
    EXPECT_EQ(w.exit_code, 0);
    EXPECT_EQ(hub::load_shared(block.header()->total_slots_written), kRecords);
    // The reader never released its record, so this 0 comes from the forced release.
    EXPECT_EQ(hub::load_shared(rw->reader_count), 0u);
    EXPECT_EQ(hub::load_shared(rw->write_lock), 0u);
}

// Dropping readers of a DRAINING slot: it becomes COMMITTED again unless a
// live writer waits on the drain, which keeps new readers out until it has
// the slot. Without readers there is nothing to release.
struct DrainingCase {
    const char *label;
    int holder; // 0 none, 1 dead process, 2 live process
    uint8_t state_after;
};

class ZombieReadersOfADrainingSlot : public ::testing::TestWithParam<DrainingCase> {};

TEST_P(ZombieReadersOfADrainingSlot, LeaveTheSlotAsTheHolderNeeds) {
    OwnedBlock block;
    const DrainingCase &c = GetParam();
    // The test's own pid serves as the live process. A pid of 0 in the lock means that nobody
    // holds it.
    const uint64_t holder = c.holder == 0 ? 0 : c.holder == 1 ? dead_pid() : platform::get_pid();
    // The slot is written by hand, with no real reader or writer involved, so each case starts
    // from exactly this state: DRAINING, two readers, generation 7.
    hub::SlotRWState *rw = block.slot(1);
    rw->write_lock = holder;
    rw->slot_state = kDraining;
    rw->writer_waiting = holder != 0 ? 1 : 0;
    rw->reader_count = 2;
    rw->write_generation = 7;
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_release_zombie_readers(block.name().c_str(), 1, true), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("State before: {readers=2, state=3}. Force: true."));
    });
    EXPECT_EQ(rw->slot_state, c.state_after);
    EXPECT_EQ(rw->reader_count, 0u);
    // The lock stays as it was even when its owner is dead. Dropping readers does not free the
    // writer's lock; that takes datablock_release_zombie_writer.
    EXPECT_EQ(rw->write_lock, holder);
    // Readers that were in fact alive fail their validation.
    EXPECT_EQ(rw->write_generation, 8u);

    run_logged([&](const CheckLog &log) {
        // Force does not turn an empty release into a success: with no reader counted the answer
        // is RECOVERY_NOT_STUCK.
        EXPECT_EQ(datablock_release_zombie_readers(block.name().c_str(), 1, true), RECOVERY_NOT_STUCK);
        EXPECT_TRUE(log.has("datablock_release_zombie_readers: Slot 1 has no active readers."));
        // The valid indexes for four slots are 0 to 3, so 4 is the first one out of range.
        EXPECT_EQ(datablock_release_zombie_readers(block.name().c_str(), 4, true), RECOVERY_INVALID_SLOT);
        EXPECT_TRUE(log.has("datablock_release_zombie_readers: Invalid slot_index 4 for capacity 4."));
    });
    // Only the first call changed anything. The calls that found no readers or a bad index are not
    // counted.
    EXPECT_EQ(block.header()->recovery_actions_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Holders, ZombieReadersOfADrainingSlot,
                         ::testing::Values(DrainingCase{"NoWriter", 0, kCommitted},
                                           DrainingCase{"DeadWriter", 1, kCommitted},
                                           DrainingCase{"LiveWriter", 2, kDraining}),
                         [](const auto &info) { return std::string(info.param.label); });

// A reader that is alive after all, still inside the slot when readers are
// dropped by force, must not accept what the writer writes beneath it: its
// validation fails even while the writer has not committed yet.
TEST(ZombieReader, LiveReaderHeldAcrossAForcedReleaseIsNotAccepted) {
    // Writer and reader are attached in one process here, so the test decides exactly when each of
    // them acts and no timing is involved.
    OwnedBlock block;
    run_logged([&](const CheckLog &log) {
        auto w = attach_writer(block.name());
        auto c = attach_reader(block.name());
        ASSERT_TRUE(w && c);
        ASSERT_TRUE(write_record(*w));
        auto held = c->acquire_consume_slot(test::scaled_ms(1000));
        ASSERT_TRUE(held);
        ASSERT_EQ(held->slot_index(), 0u);
        // From here on the reader still has its handle, but the slot no longer counts it, so
        // nothing keeps the writer out.
        EXPECT_EQ(datablock_release_zombie_readers(block.name().c_str(), 0, true), RECOVERY_SUCCESS);

        // The writer laps the ring and takes slot 0 with no reader counted.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(write_record(*w));
        }
        // Ids 1 to 3 have filled slots 1 to 3, so this acquire is for id 4 and lands on slot 0
        // again (4 % 4). With the reader still counted it would have had to wait.
        auto rewrite = w->acquire_write_slot(test::scaled_ms(1000));
        ASSERT_TRUE(rewrite);
        ASSERT_EQ(rewrite->slot_index(), 0u);
        // The bytes change without a commit. The generation can therefore differ from what the
        // reader saw only because the forced release moved it.
        std::memset(rewrite->buffer_span().data(), 0xAB, 64);
        EXPECT_FALSE(held->validate_read());
        EXPECT_FALSE(c->release_consume_slot(*held));
        EXPECT_TRUE(log.has("slot validation failed"));
        // The late release must not wrap the count the recovery cleared.
        SlotDiagnostic d{};
        // The slot is at 0 readers and must stay there. One subtraction too many would wrap the
        // unsigned count and look like billions of readers to the next writer.
        ASSERT_EQ(datablock_diagnose_slot(block.name().c_str(), 0, &d), 0);
        EXPECT_EQ(d.reader_count, 0u);
        rewrite.reset(); // abandoned
    });
}

// ------------------------------------------------------------ zombie writers

// A process that takes slot `index`'s write lock through the C functions,
// optionally publishes, signals and then exits or waits, still holding it.
pid_t spawn_lock_holder(const std::string &name, uint32_t index, bool publish, bool stay, const Pipe &ready) {
    // The child works on the bare slot state through the diagnostic handle and the C function,
    // with no writer object whose destructor could let go of the lock on the way out.
    return test::spawn_child([=, &ready]() -> int {
        auto diag = hub::open_datablock_for_diagnostic(name);
        hub::SlotRWState *rw = diag ? diag->slot_rw_state(index) : nullptr;
        if (rw == nullptr || slot_rw_acquire_write(rw, test::scaled_ms(1000)) != SLOT_ACQUIRE_OK) {
            return 2;
        }
        if (publish) {
            // Committing publishes the record but keeps the lock, which is what the case of a
            // writer that died after publishing depends on.
            slot_rw_commit(rw);
        }
        ready.send();
        // With `stay` the child holds the lock alive until it is killed. Without it the child
        // simply exits, and the lock goes on naming a process that is gone.
        if (stay) {
            pause();
        }
        return 0;
    });
}

// A writer that died while WRITING leaves half a record, so its slot ends FREE. One that died
// after the commit leaves a whole record, and the slot stays COMMITTED.
struct ZombieWriterCase {
    const char *label;
    bool publish;
    uint8_t held_state;
    uint8_t state_after;
};

class ZombieWriter : public ::testing::TestWithParam<ZombieWriterCase> {};

TEST_P(ZombieWriter, IsReleasedOnlyOnceItsProcessIsGone) {
    OwnedBlock block;
    const ZombieWriterCase &c = GetParam();
    Pipe ready;
    const pid_t holder = spawn_lock_holder(block.name(), 1, c.publish, true, ready);
    ASSERT_TRUE(ready.receive(10000));
    const std::string pid = std::to_string(holder);

    run_logged([&](const CheckLog &log) {
        // The same release is tried before and after the kill. Only the death of the holder
        // changes its answer from UNSAFE to SUCCESS.
        EXPECT_EQ(datablock_release_zombie_writer(block.name().c_str(), 1), RECOVERY_UNSAFE);
        EXPECT_TRUE(log.has("datablock_release_zombie_writer: Slot 1 write lock held by ALIVE process " + pid +
                            ". Cannot release."));
        hub::SlotDiagnostics diag(block.name(), 1);
        ASSERT_TRUE(diag.is_valid());
        EXPECT_FALSE(diag.is_stuck());
        EXPECT_EQ(diag.get_write_lock_pid(), static_cast<uint64_t>(holder));
    });
    kill_and_reap(holder);

    run_logged([&](const CheckLog &log) {
        hub::SlotDiagnostics diag(block.name(), 1);
        ASSERT_TRUE(diag.is_valid());
        EXPECT_TRUE(diag.is_stuck());
        // A stuck slot still reports a duration of 0, so the duration cannot be used to tell
        // whether a slot is stuck; is_stuck() is the test for that.
        EXPECT_EQ(diag.get_stuck_duration_ms(), 0u);
        EXPECT_EQ(diag.get_slot_state(), c.held_state);

        hub::SlotRecovery recovery(block.name(), 1);
        EXPECT_EQ(recovery.release_zombie_writer(), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("RECOVERY: Releasing zombie writer for slot 1 in " + quoted(block.name()) + ". PID " +
                            pid + "."));
        EXPECT_TRUE(log.has("RECOVERY: Zombie writer for slot 1 in " + quoted(block.name()) + " released."));
        // `diag` was filled before the release, so it has to read the slot again before the checks
        // that follow.
        ASSERT_TRUE(diag.refresh());
        EXPECT_FALSE(diag.is_stuck());
        EXPECT_EQ(diag.get_write_lock_pid(), 0u);
        EXPECT_EQ(diag.get_slot_state(), c.state_after);

        // A second release finds no lock and says so, so calling it twice does no harm to a slot
        // that has already been freed.
        EXPECT_EQ(recovery.release_zombie_writer(), RECOVERY_NOT_STUCK);
        EXPECT_TRUE(log.has("datablock_release_zombie_writer: Slot 1 has no writer lock."));
        EXPECT_EQ(datablock_release_zombie_writer(block.name().c_str(), 9), RECOVERY_INVALID_SLOT);
        EXPECT_TRUE(log.has("datablock_release_zombie_writer: Invalid slot_index 9 for capacity 4."));
    });
    // The refusal, the repeat and the bad index are not counted; the one real release is.
    EXPECT_EQ(block.header()->recovery_actions_count, 1u);
    EXPECT_EQ(block.slot(1)->writer_waiting, 0);
}

INSTANTIATE_TEST_SUITE_P(States, ZombieWriter,
                         ::testing::Values(ZombieWriterCase{"DiedWriting", false, kWriting, kFree},
                                           ZombieWriterCase{"DiedAfterPublishing", true, kCommitted, kCommitted}),
                         [](const auto &info) { return std::string(info.param.label); });

// The block's own producer counts as alive for 5 s after its last heartbeat,
// whatever the process test says.
TEST(ZombieWriter, ProducerWithAFreshHeartbeatCountsAsAlive) {
    OwnedBlock block;
    const uint64_t gone = dead_pid();
    // The dead pid is entered both as the block's producer and as the owner of slot 2's lock. The
    // heartbeat rule is for the producer, so the two have to match for it to apply.
    block.header()->producer_pid = gone;
    block.header()->producer_heartbeat_ns = platform::monotonic_time_ns();
    block.slot(2)->write_lock = gone;
    block.slot(2)->slot_state = kWriting;
    run_logged([&](const CheckLog &) {
        // The process is gone, but its stamp is only moments old, so the release is refused as for
        // a live writer.
        EXPECT_EQ(datablock_release_zombie_writer(block.name().c_str(), 2), RECOVERY_UNSAFE);
        // The same stamp, 6 s old.
        block.header()->producer_heartbeat_ns = platform::monotonic_time_ns() - 6'000'000'000ULL;
        // Six seconds is past the 5 s limit. The heartbeat no longer speaks for the producer, the
        // process test finds it dead, and the half-written slot is freed.
        EXPECT_EQ(datablock_release_zombie_writer(block.name().c_str(), 2), RECOVERY_SUCCESS);
    });
    EXPECT_EQ(block.slot(2)->write_lock, 0u);
    EXPECT_EQ(block.slot(2)->slot_state, kFree);
}

// ------------------------------------------------------------ forced resets

struct ResetCase {
    const char *label;
    int holder; // 0 none, 1 dead process, 2 live process
    uint32_t readers;
    bool force;
    int expected;
    // A piece of the log line the case must produce: the reason for a refusal, or what was done on
    // success.
    const char *text;
};

class ForceReset : public ::testing::TestWithParam<ResetCase> {};

// The slot is set up by hand from the case, then one reset runs. A success must clear every field,
// a refusal must leave lock, readers and counter as they were.
TEST_P(ForceReset, RefusesLiveHoldersWithoutForce) {
    OwnedBlock block;
    const ResetCase &c = GetParam();
    const uint64_t holder = c.holder == 0 ? 0 : c.holder == 1 ? dead_pid() : platform::get_pid();
    hub::SlotRWState *rw = block.slot(2);
    rw->write_lock = holder;
    rw->reader_count = c.readers;
    // A case with a holder looks like a writer waiting on the drain, one without like a published
    // record. Neither is FREE, so ending at FREE shows that the reset did it.
    rw->slot_state = holder != 0 ? kDraining : kCommitted;
    rw->writer_waiting = holder != 0 ? 1 : 0;
    rw->write_generation = 3;
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_force_reset_slot(block.name().c_str(), 2, c.force), c.expected);
        EXPECT_TRUE(log.has(c.text)) << log.text();
        if (c.expected == RECOVERY_SUCCESS) {
            // The log line is taken before anything is cleared, so it must carry the old values.
            // For LiveWriterForced that is the test's pid, readers=1 and state=3.
            EXPECT_TRUE(log.has("RECOVERY: Resetting slot 2 in " + quoted(block.name()) + ". State before: {lock=" +
                                std::to_string(holder) + ", readers=" + std::to_string(c.readers) + ", state=" +
                                std::to_string(holder != 0 ? kDraining : kCommitted) + "}."));
            EXPECT_TRUE(log.has("RECOVERY: Slot 2 in " + quoted(block.name()) + " reset to FREE."));
        }
    });
    if (c.expected == RECOVERY_SUCCESS) {
        EXPECT_EQ(rw->write_lock, 0u);
        EXPECT_EQ(rw->reader_count, 0u);
        EXPECT_EQ(rw->slot_state, kFree);
        EXPECT_EQ(rw->writer_waiting, 0);
        // The generation moves only when registered readers were dropped.
        EXPECT_EQ(rw->write_generation, c.readers != 0 ? 4u : 3u);
        EXPECT_EQ(block.header()->recovery_actions_count, 1u);
    } else {
        // A refused reset must not have cleared part of the slot before it noticed the holder.
        EXPECT_EQ(rw->write_lock, holder);
        EXPECT_EQ(rw->reader_count, c.readers);
        EXPECT_EQ(block.header()->recovery_actions_count, 0u);
    }
}

// Writer and readers are checked separately. In DeadWriterWithReaders the dead lock owner is no
// obstacle, but the one counted reader still makes the unforced reset refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForceReset,
    ::testing::Values(
        ResetCase{"DeadWriter", 1, 0, false, RECOVERY_SUCCESS, "reset to FREE."},
        ResetCase{"LiveWriter", 2, 0, false, RECOVERY_UNSAFE,
                  ". Cannot reset without force flag."},
        ResetCase{"LiveWriterForced", 2, 1, true, RECOVERY_SUCCESS,
                  "datablock_force_reset_slot: FORCE resetting slot 2 even though write lock is held by ALIVE process"},
        ResetCase{"Readers", 0, 2, false, RECOVERY_UNSAFE,
                  "datablock_force_reset_slot: Slot 2 has 2 active readers. Cannot reset without force flag."},
        ResetCase{"ReadersForced", 0, 2, true, RECOVERY_SUCCESS, "reset to FREE."},
        ResetCase{"DeadWriterWithReaders", 1, 1, false, RECOVERY_UNSAFE, "has 1 active readers."}),
    [](const auto &info) { return std::string(info.param.label); });

// Slots 1 and 3 refuse and slots 0 and 2 do not. Slot 2 comes after the first refusal, so finding
// it FREE shows that the loop did not stop at slot 1.
TEST(ForceResetAll, TriesEverySlotAndKeepsTheFirstRefusal) {
    OwnedBlock block;
    for (uint32_t i = 0; i < 4; ++i) {
        block.slot(i)->slot_state = kCommitted;
        block.slot(i)->write_generation = i + 1;
    }
    block.slot(1)->write_lock = platform::get_pid(); // alive: refused without force
    block.slot(1)->slot_state = kWriting;
    block.slot(3)->reader_count = 1; // refused as well, with another line
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_force_reset_all_slots(block.name().c_str(), false), RECOVERY_UNSAFE);
        EXPECT_TRUE(log.has("RECOVERY: Attempting to force reset ALL 4 slots in " + quoted(block.name()) +
                            ". Force flag: FALSE."));
        // The refusal appears in the log as its number: RECOVERY_UNSAFE is printed as 2,
        // RECOVERY_SUCCESS as 0.
        EXPECT_TRUE(log.has("datablock_force_reset_all_slots: Failed to reset slot 1 in " + quoted(block.name()) +
                            ". Result: 2."));
        EXPECT_TRUE(log.has("datablock_force_reset_all_slots: Failed to reset slot 3 in " + quoted(block.name()) +
                            ". Result: 2."));
        EXPECT_TRUE(log.has("RECOVERY: Completed force reset of all slots in " + quoted(block.name()) +
                            ". Overall result: 2."));
    });
    EXPECT_EQ(block.slot(0)->slot_state, kFree);
    EXPECT_EQ(block.slot(1)->slot_state, kWriting);
    EXPECT_EQ(block.slot(2)->slot_state, kFree);
    EXPECT_EQ(block.slot(3)->slot_state, kCommitted);
    // Two actions, for slots 0 and 2. The refused slots add none.
    EXPECT_EQ(block.header()->recovery_actions_count, 2u);

    // Forced, the same call also takes the slots with a live lock owner and a counted reader, and
    // the overall result becomes success.
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_force_reset_all_slots(block.name().c_str(), true), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("Force flag: TRUE."));
        EXPECT_TRUE(log.has("Overall result: 0."));
        // Force does not widen the range of valid indexes.
        EXPECT_EQ(datablock_force_reset_slot(block.name().c_str(), 4, true), RECOVERY_INVALID_SLOT);
        EXPECT_TRUE(log.has("datablock_force_reset_slot: Invalid slot_index 4 for capacity 4."));
    });
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(block.slot(i)->slot_state, kFree);
        EXPECT_EQ(block.slot(i)->write_lock, 0u);
        EXPECT_EQ(block.slot(i)->reader_count, 0u);
    }
    // 2 from the first pass and 4 from the forced one, which counts slots 0 and 2 again although
    // they were already FREE. The bad index adds nothing.
    EXPECT_EQ(block.header()->recovery_actions_count, 6u);
}

// After a reset a writer process finds every slot usable again.
TEST(ForceResetAll, TheWriterCarriesOnAfterwards) {
    OwnedBlock block;
    Pipe ready;
    // The child takes slot 0's lock, does not publish and exits at once, leaving the slot WRITING
    // under the pid of a dead process.
    const pid_t holder = spawn_lock_holder(block.name(), 0, false, false, ready);
    ASSERT_TRUE(ready.receive(10000));
    // Waiting for the child makes sure that it is gone before the reset, so slot 0 is really
    // abandoned.
    test::wait_child(holder);
    // Three readers that do not exist: without the reset the writer would wait on slot 2 for
    // someone to leave.
    block.slot(2)->reader_count = 3;
    block.slot(2)->slot_state = kCommitted;
    run_logged([&](const CheckLog &) {
        EXPECT_EQ(datablock_force_reset_all_slots(block.name().c_str(), true), RECOVERY_SUCCESS);
        auto w = attach_writer(block.name());
        ASSERT_TRUE(w);
        // Eight records are two laps of four slots, so every slot is taken and then taken again,
        // the two damaged ones included.
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(write_record(*w, 0)) << i; // no waiting: nothing holds a slot
        }
    });
    EXPECT_EQ(block.header()->total_slots_written, 8u);
    EXPECT_EQ(block.header()->write_lock_contention, 0u); // no takeover was needed
}

// ------------------------------------------------------------ diagnosis

TEST(Diagnose, OneSlotCopiesItsStateRecord) {
    OwnedBlock block;
    run_logged([&](const CheckLog &log) {
        auto w = attach_writer(block.name());
        ASSERT_TRUE(w);
        for (int i = 0; i < 17; ++i) { // slot 0 takes ids 0, 4, 8, 12 and 16
            ASSERT_TRUE(write_record(*w));
        }
        SlotDiagnostic d{};
        // All bytes are set first, so a field the function forgot to fill would show up as a huge
        // number and not pass for a valid 0.
        std::memset(&d, 0xFF, sizeof d);
        ASSERT_EQ(datablock_diagnose_slot(block.name().c_str(), 0, &d), 0);
        // Slot 0 was written by five records, and both its id and its generation count those
        // writes: 5, not the record id 16.
        EXPECT_EQ(d.slot_id, 5u);
        EXPECT_EQ(d.write_generation, 5u);
        EXPECT_EQ(d.slot_index, 0u);
        EXPECT_EQ(d.slot_state, kCommitted);
        EXPECT_EQ(d.write_lock_pid, 0u);
        EXPECT_EQ(d.reader_count, 0u);
        EXPECT_EQ(d.writer_waiting, 0);
        EXPECT_EQ(d.is_stuck, 0);
        EXPECT_EQ(d.stuck_duration_ms, 0u);

        EXPECT_EQ(datablock_diagnose_slot(block.name().c_str(), 4, &d), -3);
        EXPECT_TRUE(log.has("datablock_diagnose_slot: Invalid slot_index 4 for capacity 4."));

        hub::SlotDiagnostics three(block.name(), 3);
        EXPECT_TRUE(three.is_valid());
        // Slot 3 took ids 3, 7, 11 and 15, one fewer than slot 0, so its id is 4.
        EXPECT_EQ(three.get_slot_id(), 4u);
        EXPECT_EQ(three.get_slot_index(), 3u);
        EXPECT_EQ(three.get_reader_count(), 0u);
    });
}

// A header that claims no slots is read as having one: index 0 can be diagnosed, index 1 is out of
// range and the message names capacity 1.
TEST(Diagnose, AStoredCapacityOfZeroReadsAsOne) {
    OwnedBlock block;
    block.header()->ring_buffer_capacity = 0;
    run_logged([&](const CheckLog &log) {
        SlotDiagnostic d{};
        EXPECT_EQ(datablock_diagnose_slot(block.name().c_str(), 0, &d), 0);
        EXPECT_EQ(datablock_diagnose_slot(block.name().c_str(), 1, &d), -3);
        EXPECT_TRUE(log.has("Invalid slot_index 1 for capacity 1."));
    });
}

TEST(Diagnose, AllSlotsStopsAtTheArrayCapacity) {
    OwnedBlock block;
    block.slot(1)->reader_count = 2;
    block.slot(1)->slot_state = kCommitted;
    run_logged([&](const CheckLog &log) {
        std::array<SlotDiagnostic, 4> all{};
        size_t count = 99;
        // The array has four elements but the call is told of two. It must stop there, log that it
        // did, and still return 0 with the number it filled.
        EXPECT_EQ(datablock_diagnose_all_slots(block.name().c_str(), all.data(), 2, &count), 0);
        EXPECT_EQ(count, 2u);
        EXPECT_TRUE(log.has("datablock_diagnose_all_slots: Array capacity 2 exceeded. Stopping at 2 slots."));
        EXPECT_EQ(all[1].slot_index, 1u);
        EXPECT_EQ(all[1].reader_count, 2u);
        // Had the function gone past the given capacity, this element would hold index 2.
        EXPECT_EQ(all[2].slot_index, 0u); // untouched

        EXPECT_EQ(datablock_diagnose_all_slots(block.name().c_str(), all.data(), all.size(), &count), 0);
        EXPECT_EQ(count, 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(all[i].slot_index, i);
        }
    });
}

// The constructor does not throw for a block it cannot open. The object keeps the index it was
// given, reads as zero elsewhere, and is_valid() is the way to tell.
TEST(Diagnose, ClassOfAMissingBlockStaysInvalid) {
    const std::string name = test::unique_shm_name("recovery_gone");
    run_logged([&](const CheckLog &log) {
        hub::SlotDiagnostics diag(name, 2);
        EXPECT_FALSE(diag.is_valid());
        EXPECT_EQ(diag.get_slot_index(), 2u);
        EXPECT_EQ(diag.get_slot_id(), 0u);
        EXPECT_EQ(diag.get_write_lock_pid(), 0u);
        EXPECT_FALSE(diag.is_stuck());
        // Two lines come from one construction: the first has the error code, here -2 for a failed
        // open, and the second says that the object starts out invalid.
        EXPECT_TRUE(log.has("SlotDiagnostics: Failed to diagnose slot 2 in " + quoted(name) + ". Error code: -2"));
        EXPECT_TRUE(log.has("SlotDiagnostics: Initial refresh failed for slot 2 in " + quoted(name) +
                            " (is_valid_=false; see previous log for error code)."));
        // Trying again reports failure by its return value, as the block is still missing.
        EXPECT_FALSE(diag.refresh());
    });
}

// ------------------------------------------------------------ integrity

// A block with checksums written by a writer, records in slots 0..n-1.
void write_records(const std::string &name, int n) {
    // The writer is gone when the lambda ends, so the tests can change bytes in the block
    // afterwards with nobody writing to it.
    run_logged([&](const CheckLog &) {
        auto w = attach_writer(name);
        ASSERT_TRUE(w);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(write_record(*w));
        }
    });
}

TEST(Integrity, AHealthyBlockPasses) {
    OwnedBlock block(block_config(4, hub::ConsumerSyncPolicy::Latest_only, 4096));
    // Six records in four slots: ids 4 and 5 overwrite slots 0 and 1, so the check meets both
    // slots written once and slots whose checksum had to be renewed.
    write_records(block.name(), 6);
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(hub::IntegrityValidator(block.name()).validate(false), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Starting integrity validation for " + quoted(block.name()) +
                            ". Repair mode: OFF."));
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Finished for " + quoted(block.name()) + ". Overall result: 0."));
        EXPECT_FALSE(log.has("is invalid"));
    });
    EXPECT_EQ(block.header()->active_consumer_count, 0u); // the check's consumer left
}

TEST(Integrity, ACorruptSlotIsFoundAndRepairedInPlace) {
    OwnedBlock block(block_config(4, hub::ConsumerSyncPolicy::Latest_only, 4096));
    write_records(block.name(), 2); // slots 0 and 1; 2 and 3 never written, not examined
    std::byte *slot1 = block.block().slot_buffer(1);
    // XOR with a value other than 0 changes the byte whatever it held, so the stored checksum
    // cannot still match.
    slot1[100] ^= std::byte{0x5A};
    // The copy is taken after the damage. Repair computes a new checksum for the bytes as they
    // are; it does not bring the old record back.
    std::vector<std::byte> content(slot1, slot1 + block.block().stride());

    run_logged([&](const CheckLog &log) {
        // Without repair the slot is only reported, and one bad slot is enough to fail the whole
        // check.
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_FAILED);
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Slot 1 checksum is invalid for " + quoted(block.name()) + "."));
        EXPECT_FALSE(log.has("Slot 0 checksum is invalid"));
        EXPECT_FALSE(log.has("Slot 2 checksum"));
        EXPECT_TRUE(log.has("Overall result: 1."));
    });
    run_logged([&](const CheckLog &log) {
        // With repair on, a slot whose checksum could be renewed no longer counts as a failure, so
        // the overall result is 0.
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), true), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("Repair mode: ON."));
        EXPECT_TRUE(log.has("REPAIR: Attempting to recalculate checksum for slot 1 in " + quoted(block.name()) +
                            "."));
        EXPECT_TRUE(log.has("REPAIR: Successfully recalculated checksum for slot 1 in " + quoted(block.name()) +
                            "."));
        EXPECT_TRUE(log.has("Overall result: 0."));
        // A check without repair follows, to show that the new checksum was stored in the segment
        // and not just accepted during the repair run.
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_SUCCESS);
    });
    // The live segment kept its name and content.
    EXPECT_EQ(std::memcmp(slot1, content.data(), content.size()), 0);
    auto reopened = hub::open_datablock_for_diagnostic(block.name());
    EXPECT_TRUE(reopened);
}

TEST(Integrity, ACorruptFlexibleZoneIsFoundAndRepaired) {
    OwnedBlock block(block_config(4, hub::ConsumerSyncPolicy::Latest_only, 4096));
    write_records(block.name(), 1);
    // One flipped bit in the flexible zone. The slots are untouched, so the failure can come only
    // from the zone's own checksum.
    block.block().flexible_zone()[17] ^= std::byte{1};
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_FAILED);
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Flexible zone checksum is invalid for " + quoted(block.name()) + "."));
        // Repair works here as it does for a slot: the checksum is made to fit the changed bytes,
        // and the flipped bit stays.
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), true), RECOVERY_SUCCESS);
        EXPECT_TRUE(log.has("REPAIR: Attempting to recalculate flexible zone checksum for " + quoted(block.name()) +
                            "."));
        EXPECT_TRUE(log.has("REPAIR: Successfully recalculated flexible zone checksum for " + quoted(block.name()) +
                            "."));
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_SUCCESS);
    });
}

TEST(Integrity, ATamperedLayoutFails) {
    OwnedBlock block;
    write_records(block.name(), 1);
    // The capacity is one of the fields under the layout checksum. Changing 4 to 3 leaves a
    // plausible number, so the checksum is what gives it away.
    block.header()->ring_buffer_capacity = 3;
    run_logged([&](const CheckLog &log) {
        // Repair is on and the check still fails: slot and zone checksums can be recalculated, a
        // layout that does not match is not repaired.
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), true), RECOVERY_FAILED);
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Layout checksum mismatch for " + quoted(block.name()) +
                            " (layout fields corrupt or tampered)."));
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Could not create a consumer to verify checksums for " +
                            quoted(block.name()) + "."));
        // Without a consumer the slots cannot be verified, so the function returns early and the
        // closing line is never logged.
        EXPECT_FALSE(log.has("INTEGRITY_CHECK: Finished"));
    });
    block.header()->ring_buffer_capacity = 4;
}

TEST(Integrity, AForeignVersionFails) {
    OwnedBlock block;
    // The header now says 1.7 where the code expects 1.0. A different minor number alone is enough
    // to fail the check.
    block.header()->version_minor = 7;
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_FAILED);
        EXPECT_TRUE(log.has("INTEGRITY_CHECK: Version mismatch! Expected 1.0, found 1.7."));
    });
    block.header()->version_minor = 0;
}

TEST(Integrity, NeedsTheHubModule) {
    OwnedBlock block;
    // The `false` passed after the body makes run_logged run it without the hub module, which the
    // integrity check needs and the plain slot functions do not.
    run_logged(
        [&](const CheckLog &log) {
            EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_FAILED);
            // The error raised inside is caught and turned into RECOVERY_FAILED with this line, so
            // a caller of the C function does not see an exception.
            EXPECT_TRUE(log.has("datablock_validate_integrity: Runtime error for " + quoted(block.name()) + ": "));
            EXPECT_FALSE(log.has("INTEGRITY_CHECK: Finished"));
            // The other functions work without it.
            SlotDiagnostic d{};
            EXPECT_EQ(datablock_diagnose_slot(block.name().c_str(), 0, &d), 0);
        },
        false);
}

// Creation always sets a checksum type; a segment that says it has none (its
// layout checksum agreeing) has no checksums to verify.
TEST(Integrity, ABlockWithoutChecksumTypeSkipsTheChecksums) {
    OwnedBlock block;
    write_records(block.name(), 2);
    // The damaged byte would fail the check of slot 0 if checksums were looked at, so the success
    // below shows that they were skipped.
    block.block().slot_buffer(0)[50] ^= std::byte{1};
    block.header()->checksum_type = hub::kChecksumTypeNone;
    // This must come after the change of type: the type is part of what the layout checksum
    // covers, and with the old checksum the check would fail on the layout before it got to the
    // slots.
    hub::store_layout_checksum(block.header());
    run_logged([&](const CheckLog &log) {
        EXPECT_EQ(datablock_validate_integrity(block.name().c_str(), false), RECOVERY_SUCCESS) << log.text();
        EXPECT_FALSE(log.has("checksum is invalid"));
        EXPECT_FALSE(log.has("Could not create a consumer"));
        EXPECT_TRUE(log.has("Overall result: 0."));
    });
}

} // namespace
