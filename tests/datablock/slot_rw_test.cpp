// The slot state protocol on bare records and on a header, through the
// exported C functions and the internal operations the facades use.
// Cross-process cases run real children that die holding a slot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "hub/datablock/owner_liveness.hpp"
#include "hub/datablock/slot_rw_protocol.hpp"
#include "hub/slot_rw.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/platform.hpp"

namespace {

using quorvane::hub::SharedMemoryHeader;
using quorvane::hub::SlotRWState;
using quorvane::hub::SlotState;
namespace hub = quorvane::hub;
namespace test = quorvane::test;

// The records hold the state as a plain integer, and a scoped enum does not convert by itself, so
// comparisons against slot_state go through this cast.
constexpr uint8_t state_of(SlotState s) { return static_cast<uint8_t>(s); }

// A header and a few slot records in memory shared with forked children.
class SharedRecords {
public:
    // Also written to the header as its ring capacity, so the slot-count getter is expected to
    // return this number.
    static constexpr size_t kSlots = 4;
    SharedRecords() {
        // MAP_SHARED is what makes the cross-process cases work: what a forked child writes here
        // stays visible to the parent after the child is gone. A private mapping would give the
        // child its own copy, and the lock or reader count it left behind would never show up.
        mem_ = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem_ == MAP_FAILED) {
            throw std::bad_alloc();
        }
        // An all-zero record is a usable starting point: state FREE, no lock owner, no readers,
        // generation 0.
        std::memset(mem_, 0, kSize);
        header()->ring_buffer_capacity = kSlots;
        // Zero cannot stand for "nothing committed", because 0 is a commit id that tests here
        // really use, so the cleared header needs this explicit marker.
        header()->commit_index = hub::kNoCommit;
    }
    ~SharedRecords() { ::munmap(mem_, kSize); }
    SharedRecords(const SharedRecords &) = delete;
    SharedRecords &operator=(const SharedRecords &) = delete;

    SharedMemoryHeader *header() { return static_cast<SharedMemoryHeader *>(mem_); }
    // The records start right behind the header. The char cast makes sizeof count in bytes, and
    // the final + i then steps by whole records. There is no bounds check, so i must stay below
    // kSlots.
    SlotRWState *slot(size_t i) {
        return reinterpret_cast<SlotRWState *>(static_cast<char *>(mem_) + sizeof(SharedMemoryHeader)) + i;
    }

private:
    static constexpr size_t kSize = sizeof(SharedMemoryHeader) + kSlots * sizeof(SlotRWState);
    void *mem_ = nullptr;
};

// A child that publishes slot 0 and then dies (exit without release).
pid_t reap_child_holding(const std::function<int()> &body) {
    const pid_t pid = test::spawn_child(body);
    const auto result = test::wait_child(pid); // reaped: the pid is gone
    EXPECT_TRUE(result.exited);
    // The bodies that take a slot return 0 when their acquire succeeded and 1 otherwise. A failure
    // here therefore means the child never held the slot and the checks that follow have no basis.
    EXPECT_EQ(result.exit_code, 0);
    return pid;
}

// Leaves the slot COMMITTED at the next generation with no lock owner. It returns void because
// ASSERT_EQ needs that; a failed assertion leaves this helper but does not stop the calling test.
void publish(SlotRWState *rw) {
    ASSERT_EQ(slot_rw_acquire_write(rw, 0), SLOT_ACQUIRE_OK);
    slot_rw_commit(rw);
    // The C writer keeps the lock after commit; a facade publisher clears it.
    hub::shared_field(rw->write_lock).store(0);
}

TEST(SlotAcquireResultString, NamesEveryCode) {
    const struct {
        int code;
        const char *text;
    } cases[] = {{0, "OK"},    {1, "TIMEOUT"},       {2, "NOT_READY"}, {3, "LOCKED"},
                 {4, "ERROR"}, {5, "INVALID_STATE"}, {-1, "UNKNOWN"},  {6, "UNKNOWN"}};
    // The table covers the codes 0 to 5 plus -1 and 6, the values just outside that range, which
    // must give the fallback text.
    for (const auto &c : cases) {
        EXPECT_STREQ(slot_acquire_result_string(c.code), c.text) << c.code;
    }
}

TEST(SlotRwCApi, NullArgumentsAreRefusedQuietly) {
    SlotRWState rw{};
    uint64_t gen = 0;
    EXPECT_EQ(slot_rw_acquire_write(nullptr, 0), SLOT_ACQUIRE_ERROR);
    EXPECT_EQ(slot_rw_acquire_read(nullptr, &gen), SLOT_ACQUIRE_ERROR);
    // Here the record is real and the place for the generation is missing. Without a generation
    // the reader could not validate later, so the acquire is refused as an error.
    EXPECT_EQ(slot_rw_acquire_read(&rw, nullptr), SLOT_ACQUIRE_ERROR);
    EXPECT_FALSE(slot_rw_validate_read(nullptr, 0));
    // These three return nothing, so getting past them without a crash is the whole check.
    slot_rw_commit(nullptr);
    slot_rw_release_write(nullptr);
    slot_rw_release_read(nullptr);
    EXPECT_EQ(slot_rw_get_total_slots_written(nullptr), 0u);
    EXPECT_EQ(slot_rw_get_commit_index(nullptr), 0u);
    EXPECT_EQ(slot_rw_get_slot_count(nullptr), 0u);
}

TEST(SlotRwCApi, HeaderGetters) {
    SharedRecords rec;
    EXPECT_EQ(slot_rw_get_slot_count(rec.header()), SharedRecords::kSlots);
    EXPECT_EQ(slot_rw_get_commit_index(rec.header()), hub::kNoCommit);
    // A capacity of zero is reported as one slot, so a caller that divides by the count or loops
    // over it still gets a usable number.
    rec.header()->ring_buffer_capacity = 0;
    EXPECT_EQ(slot_rw_get_slot_count(rec.header()), 1u);

    // The header keeps the id of the latest commit and a running total. After ids 41 and 42 the
    // index reads 42 and the total 2, whatever the ids were.
    hub::commit_write(rec.slot(0), rec.header(), 41);
    hub::commit_write(rec.slot(1), rec.header(), 42);
    EXPECT_EQ(slot_rw_get_commit_index(rec.header()), 42u);
    EXPECT_EQ(slot_rw_get_total_slots_written(rec.header()), 2u);
}

TEST(SlotRwCApi, ClaimPublishReadValidateRelease) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    const uint64_t me = quorvane::platform::get_pid();

    ASSERT_EQ(slot_rw_acquire_write(rw, 0), SLOT_ACQUIRE_OK);
    EXPECT_EQ(rw->write_lock, me);
    EXPECT_EQ(rw->slot_state, state_of(SlotState::WRITING));
    // The start value is one the record never reaches in this test, so the 1 seen after the
    // successful acquire must have been stored by that call.
    uint64_t gen = 99;
    EXPECT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_NOT_READY); // WRITING
    // A refused reader must leave no registration behind, since a later writer would wait for a
    // reader that does not exist.
    EXPECT_EQ(rw->reader_count, 0u);

    slot_rw_commit(rw);
    EXPECT_EQ(rw->slot_state, state_of(SlotState::COMMITTED));
    // The commit moves the generation from 0 to 1. Readers carry this number away and compare it
    // again when they validate.
    EXPECT_EQ(rw->write_generation, 1u);
    EXPECT_EQ(rw->write_lock, me); // still held after a C commit

    ASSERT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_OK);
    EXPECT_EQ(gen, 1u);
    EXPECT_EQ(rw->reader_count, 1u);
    EXPECT_TRUE(slot_rw_validate_read(rw, gen));
    // Validation compares generations: the record is at 1, so 1 passes and 2 fails. Neither call
    // ends the registration, which is why the release follows.
    EXPECT_FALSE(slot_rw_validate_read(rw, gen + 1));
    slot_rw_release_read(rw);
    EXPECT_EQ(rw->reader_count, 0u);

    // Releasing the write side through the C call does more than drop the lock: the slot goes back
    // to FREE, so the committed content can no longer be acquired for reading.
    slot_rw_release_write(rw);
    EXPECT_EQ(rw->slot_state, state_of(SlotState::FREE));
    EXPECT_EQ(rw->write_lock, 0u);
    EXPECT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_NOT_READY); // FREE
    EXPECT_EQ(rw->reader_count, 0u);
    // No header, so nothing counted anywhere.
    EXPECT_EQ(rec.header()->total_slots_written, 0u);
}

TEST(SlotRwProtocol, LiveHolderAndZeroTimeoutCountsOneLockTimeout) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    // The parent process serves as a lock holder that is running but will never release. The
    // header's producer pid is still 0, so no heartbeat vouches for it.
    rw->write_lock = static_cast<uint64_t>(::getppid()); // alive, not the producer
    // The facade flag makes a writer wait on readers without giving up, but a lock held by a live
    // process still ends in a time-out. The total and the lock counter each go up by one, and the
    // reader counter stays at 0.
    EXPECT_EQ(hub::acquire_write(rw, rec.header(), 0, true), SLOT_ACQUIRE_TIMEOUT);
    EXPECT_EQ(rw->write_lock, static_cast<uint64_t>(::getppid()));
    EXPECT_EQ(rw->slot_state, state_of(SlotState::FREE));
    EXPECT_EQ(rec.header()->writer_timeout_count, 1u);
    EXPECT_EQ(rec.header()->writer_lock_timeout_count, 1u);
    EXPECT_EQ(rec.header()->writer_reader_timeout_count, 0u);
}

TEST(SlotRwProtocol, FreshProducerHeartbeatMeansAliveWithoutAsking) {
    SharedRecords rec;
    SharedMemoryHeader *h = rec.header();
    // The child has been reaped, so its pid names no running process and an alive answer for it
    // can come only from the heartbeat.
    const uint64_t gone = reap_child_holding([] { return 0; });
    EXPECT_FALSE(hub::is_writer_alive(-1, h, gone));
    EXPECT_FALSE(hub::is_writer_alive(-1, h, 0));
    h->producer_pid = gone;
    h->producer_heartbeat_ns = quorvane::platform::monotonic_time_ns();
    // The pid is gone, yet the answer is alive: a fresh heartbeat from the recorded producer
    // settles the question before the process itself is looked up.
    EXPECT_TRUE(hub::is_writer_alive(-1, h, gone));
    // Moves the heartbeat back to 1,000,000 ns (1 ms) beyond the freshness limit, so it no longer
    // counts and the dead pid decides.
    h->producer_heartbeat_ns -= hub::kWriterHeartbeatFreshNs + 1'000'000;
    EXPECT_FALSE(hub::is_writer_alive(-1, h, gone));
    EXPECT_FALSE(hub::is_writer_alive(-1, nullptr, gone));
}

// A writer that died holding the lock is taken over on the first attempt,
// through the C function (no header) and through the facade path (header).
TEST(SlotRwProtocol, DeadWriterLockIsTakenOverWithOneWarning) {
    for (const bool with_header : {false, true}) {
        SCOPED_TRACE(with_header);
        test::run_logged_scenario(
            [with_header](const test::ScenarioLog &log) {
                SharedRecords rec;
                SlotRWState *rw = rec.slot(1);
                // The child exits right after a successful acquire, leaving the slot in WRITING
                // with its own pid in write_lock.
                const pid_t dead = reap_child_holding([rw] {
                    return slot_rw_acquire_write(rw, 0) == SLOT_ACQUIRE_OK ? 0 : 1;
                });
                ASSERT_EQ(rw->write_lock, static_cast<uint64_t>(dead));
                // Makes sure the heartbeat shortcut cannot apply to the dead child.
                ASSERT_NE(rec.header()->producer_pid, static_cast<uint64_t>(dead));

                // With a time-out of 0 there is no second chance: the dead owner has to be noticed
                // before the time limit is checked.
                const int rc = with_header ? hub::acquire_write(rw, rec.header(), 0, true)
                                           : slot_rw_acquire_write(rw, 0);
                EXPECT_EQ(rc, SLOT_ACQUIRE_OK);
                EXPECT_EQ(rw->write_lock, quorvane::platform::get_pid());
                EXPECT_EQ(rw->slot_state, state_of(SlotState::WRITING));
                // The takeover shows up as contention in the header. The C call has no header to
                // count in, so the value stays 0 on that pass.
                EXPECT_EQ(rec.header()->write_lock_contention, with_header ? 1u : 0u);
                const std::string line =
                    "SlotRWState: Reclaimed zombie write lock from dead PID " + std::to_string(dead) + ".";
                EXPECT_EQ(log.count(line), 1u) << log.text();
                EXPECT_EQ(log.count("[WARN  ]"), 1u) << log.text();
            });
    }
}

// A reader that died inside a committed slot: the C writer gives up after
// its time-out and leaves the record readable as before.
TEST(SlotRwProtocol, DeadReaderCPathTimesOutAndRestoresSlot) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    publish(rw);
    // The child registers as a reader and exits without releasing. A registration is just a number
    // in the record, so nothing lowers it when the process ends.
    reap_child_holding([rw] {
        uint64_t gen = 0;
        return slot_rw_acquire_read(rw, &gen) == SLOT_ACQUIRE_OK ? 0 : 1;
    });
    ASSERT_EQ(rw->reader_count, 1u);

    // The write lock is free after publish, so the 20 ms are spent waiting for the reader count to
    // reach zero. Giving up has to undo the lock, the waiting flag and the state change.
    EXPECT_EQ(slot_rw_acquire_write(rw, 20), SLOT_ACQUIRE_TIMEOUT);
    EXPECT_EQ(rw->slot_state, state_of(SlotState::COMMITTED));
    EXPECT_EQ(rw->writer_waiting, 0u);
    EXPECT_EQ(rw->write_lock, 0u);
    // The generation must not move on a failed attempt, or readers that hold generation 1 would
    // fail validation although the content is unchanged.
    EXPECT_EQ(rw->write_generation, 1u);

    // Counted when a header is given; the record comes back the same.
    EXPECT_EQ(hub::acquire_write(rw, rec.header(), 10, false), SLOT_ACQUIRE_TIMEOUT);
    EXPECT_EQ(rec.header()->writer_timeout_count, 1u);
    EXPECT_EQ(rec.header()->writer_reader_timeout_count, 1u);
    uint64_t gen = 0;
    ASSERT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_OK);
    EXPECT_TRUE(slot_rw_validate_read(rw, gen));
    slot_rw_release_read(rw);
}

// The facade writer does not give up on readers: it keeps the slot DRAINING
// and counts one reader time-out per elapsed period until someone recovers
// the slot.
TEST(SlotRwProtocol, DeadReaderFacadeWriterKeepsWaitingAndCounting) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    publish(rw);
    reap_child_holding([rw] {
        uint64_t gen = 0;
        return slot_rw_acquire_read(rw, &gen) == SLOT_ACQUIRE_OK ? 0 : 1;
    });
    SharedMemoryHeader *h = rec.header();
    // The wait has no end of its own while the dead reader stays registered, so the writer runs in
    // a child that can be killed.
    const pid_t writer = test::spawn_child([rw, h] {
        hub::acquire_write(rw, h, 10, true);
        return 7; // reached only if the wait ended
    });
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
    // Three counts mean the writer outlasted at least three 10 ms periods. The fields are read
    // through load_shared because another process is changing them meanwhile.
    while (hub::load_shared(h->writer_reader_timeout_count) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(hub::load_shared(h->writer_reader_timeout_count), 3u);
    EXPECT_EQ(hub::load_shared(h->writer_timeout_count), hub::load_shared(h->writer_reader_timeout_count));
    EXPECT_GT(hub::load_shared(h->writer_blocked_total_ns), 0u);
    EXPECT_EQ(hub::load_shared(rw->slot_state), state_of(SlotState::DRAINING));
    EXPECT_EQ(hub::load_shared(rw->writer_waiting), 1u);
    EXPECT_EQ(hub::load_shared(rw->write_lock), static_cast<uint64_t>(writer));
    uint64_t gen = 0;
    EXPECT_EQ(slot_rw_acquire_read(rw, &gen), SLOT_ACQUIRE_NOT_READY); // new readers refused
    ::kill(writer, SIGKILL);
    const auto result = test::wait_child(writer);
    // Death by signal shows the writer was still waiting; had acquire_write returned, the child
    // would have exited with 7.
    EXPECT_TRUE(result.signaled);
}

TEST(SlotRwProtocol, FacadeWriterProceedsOnceTheReaderLeaves) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    publish(rw);
    uint64_t gen = 0;
    ASSERT_EQ(hub::acquire_read(rw, rec.header(), &gen), SLOT_ACQUIRE_OK);
    // The reader holds on until two 5 ms periods have been counted, so the writer has to survive
    // at least two time-outs before it can succeed. The release comes from a different thread than
    // the acquire, which works because the registration is a count without an owner.
    std::thread reader([&] {
        while (hub::load_shared(rec.header()->writer_reader_timeout_count) < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        hub::release_read(rw, rec.header());
    });
    EXPECT_EQ(hub::acquire_write(rw, rec.header(), 5, true), SLOT_ACQUIRE_OK);
    reader.join();
    EXPECT_EQ(rw->reader_count, 0u);
    EXPECT_EQ(rw->slot_state, state_of(SlotState::WRITING));
    EXPECT_EQ(rw->writer_waiting, 0u);
    EXPECT_GE(rec.header()->writer_reader_timeout_count, 2u);
}

TEST(SlotRwProtocol, RecommitDuringReadFailsValidationAndIsCounted) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(2);
    // Calls the commit step directly, with no claim before it. Ids 2 and 6 both belong to slot 2
    // in a ring of four, as 6 % 4 = 2, so the second commit is what a full lap would bring.
    hub::commit_write(rw, rec.header(), 2);
    uint64_t gen = 0;
    ASSERT_EQ(hub::acquire_read(rw, rec.header(), &gen), SLOT_ACQUIRE_OK);
    hub::commit_write(rw, rec.header(), 6); // what a misbehaving writer would do
    // The reader noted the generation of the first commit, and the second commit has moved it on,
    // so the numbers differ. The failure is counted in the header.
    EXPECT_FALSE(hub::validate_read_impl(rw, rec.header(), gen));
    EXPECT_EQ(rec.header()->reader_validation_failed, 1u);
    EXPECT_EQ(rw->reader_count, 1u); // still registered until release
    hub::release_read(rw, rec.header());
    EXPECT_EQ(rw->reader_count, 0u);
}

TEST(SlotRwProtocol, ReaderPeakCountKeepsTheHighestRegistration) {
    SharedRecords rec;
    SlotRWState *rw = rec.slot(0);
    hub::commit_write(rw, rec.header(), 0);
    uint64_t gen = 0;
    // The registrations overlap, so the count climbs 1, 2, 3 before the releases bring it back to
    // 0. The peak must stay at 3.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(hub::acquire_read(rw, rec.header(), &gen), SLOT_ACQUIRE_OK);
    }
    for (int i = 0; i < 3; ++i) {
        hub::release_read(rw, rec.header());
    }
    EXPECT_EQ(rec.header()->reader_peak_count, 3u);
    EXPECT_EQ(rw->reader_count, 0u);
}

} // namespace
