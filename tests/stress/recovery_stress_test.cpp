// One writer process (one or two writer threads) and several readers in
// separate processes hammer one block with checksums on, under each consumer
// policy, while a supervisor (the test process) kills readers with SIGKILL at
// random moments, between slots or inside one, starts new ones, and clears
// what the dead leave behind with the recovery functions; a reader dead
// inside a slot is released by the writer itself. Under the
// sequential policies the writer waits on the readers' positions, so a dead
// reader that stalled it shows up as a run without progress.
//
// The readers copy each record while they hold its slot and check the copy
// once the release has accepted it: an accepted record that is not intact
// (its id and the pattern derived from it) is a torn read, and the reader
// exits with a code saying so. Everything else a reader does goes through a
// small shared table, which the supervisor reads with all readers stopped.
//
// A reader is killed inside a slot only while it is alone there: the writer
// may release a count only when no live process holds a read of the slot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/slot_rw.hpp"
#include "support/recovery_roles.hpp"
#include "support/test_timing.hpp"
#include "utils/platform.hpp"

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
using namespace quorvane::test::recovery;

constexpr int kReaders = 3;
constexpr uint32_t kCapacity = 4;
// Long enough for three kills inside a slot on a loaded machine: when a new
// reader has taken the dead one's entry, the writer releases the dead count
// only after the readers' 5 s liveness time-out.
constexpr auto kRunTime = std::chrono::seconds(12);
// The least a run must show: kills inside a slot and between slots, and
// records accepted by the readers.
constexpr int kMinKills = 3;
constexpr uint64_t kMinAccepted = 1000;

struct StressCase {
    const char *label;
    hub::ConsumerSyncPolicy sync;
    int writer_threads;
};

// Exit codes of a reader.
constexpr int kReaderOk = 0;
constexpr int kReaderNoAttach = 2;
constexpr int kReaderTornRead = 10;
constexpr int kReaderWrongSlot = 11;
constexpr int kReaderWentBack = 12;

// Where a reader is. IDLE: registered in no slot. IN: registered in `slot`.
// ACQUIRING and RELEASING: on the way, registration not known.
enum Phase : uint32_t { IDLE = 0, ACQUIRING = 1, IN = 2, RELEASING = 3 };

struct Seat {
    std::atomic<uint32_t> phase;
    std::atomic<uint32_t> slot;
    std::atomic<uint64_t> accepted;
    std::atomic<uint64_t> rejected;
};

struct Control {
    std::atomic<int> stop;
    std::atomic<uint32_t> sync; // the case's ConsumerSyncPolicy
    std::atomic<int> writer_threads;
    std::array<Seat, kReaders> seats;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// Shared with every forked process: anonymous, so nothing is left behind.
Control *map_control() {
    void *p = mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Control{};
}

int run_writer(const std::string &name, Control *control) {
    auto w = attach_writer(name);
    if (!w) {
        return 2;
    }
    std::atomic<uint64_t> written{0};
    const auto loop = [&](bool sweeper) {
        for (uint64_t round = 1; control->stop.load() == 0; ++round) {
            // The facade waits on a zombie reader until it is released.
            if (write_record(*w, 100)) {
                written.fetch_add(1);
            }
            if (sweeper && round % 4096 == 0) {
                w->check_consumer_health();
            }
        }
    };
    std::vector<std::thread> others;
    for (int t = 1; t < control->writer_threads.load(); ++t) {
        others.emplace_back(loop, false);
    }
    loop(true);
    for (auto &t : others) {
        t.join();
    }
    return written.load() > 0 ? 0 : 3;
}

int run_reader(const std::string &name, Control *control, int seat_index) {
    Seat &seat = control->seats[seat_index];
    std::unique_ptr<hub::DataBlockConsumer> c;
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(5));
    while (!c && std::chrono::steady_clock::now() < deadline) {
        c = attach_reader(name); // null while the heartbeat table is full
        if (!c) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!c) {
        return kReaderNoAttach;
    }
    std::mt19937 rng(static_cast<uint32_t>(quorvane::platform::get_pid()));
    std::vector<std::byte> copy;
    uint64_t newest = 0;
    while (control->stop.load() == 0) {
        seat.phase.store(ACQUIRING);
        auto h = c->acquire_consume_slot(20);
        if (!h) {
            seat.phase.store(IDLE);
            continue;
        }
        seat.slot.store(static_cast<uint32_t>(h->slot_index()));
        seat.phase.store(IN);
        const auto buf = h->buffer_span();
        copy.assign(buf.begin(), buf.end());
        // Hold the slot a moment, as a reader working in place would.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        const uint64_t slot_id = h->slot_id();
        const size_t slot_index = h->slot_index();
        seat.phase.store(RELEASING);
        const bool accepted = c->release_consume_slot(*h);
        h.reset();
        seat.phase.store(IDLE);
        if (!accepted) {
            seat.rejected.fetch_add(1);
            continue;
        }
        if (!record_intact(copy)) {
            return kReaderTornRead;
        }
        // Every record is handed out under its own id; Latest-only never
        // gives an older record after a newer one.
        const uint64_t id = record_id(copy);
        if (id % kCapacity != slot_index || id != slot_id) {
            return kReaderWrongSlot;
        }
        if (control->sync.load() == static_cast<uint32_t>(hub::ConsumerSyncPolicy::Latest_only) && id <= newest &&
            seat.accepted.load() > 0) {
            return kReaderWentBack;
        }
        newest = id;
        seat.accepted.fetch_add(1);
        // Work on the copy between slots.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
    }
    return kReaderOk;
}

class Supervisor {
public:
    Supervisor(const OwnedBlock &block, Control *control) : block_(block), control_(control) {}

    ~Supervisor() {
        // Whatever still runs after a failed check is ended and reaped.
        for (pid_t &pid : readers_) {
            if (pid > 0) {
                kill_and_reap(pid);
            }
        }
        if (writer_ > 0) {
            kill_and_reap(writer_);
        }
    }

    void start() {
        const std::string name = block_.name();
        Control *control = control_;
        writer_ = spawn_role([name, control] { return run_writer(name, control); });
        for (int k = 0; k < kReaders; ++k) {
            start_reader(k);
        }
    }

    void start_reader(int k) {
        control_->seats[k].phase.store(IDLE);
        const std::string name = block_.name();
        Control *control = control_;
        readers_[k] = spawn_role([name, control, k] { return run_reader(name, control, k); });
    }

    // Stops every reader and waits until each is stopped. False (after a
    // test failure) when one has ended on its own.
    bool freeze() {
        for (pid_t pid : readers_) {
            if (pid > 0) {
                kill(pid, SIGSTOP);
            }
        }
        for (pid_t &pid : readers_) {
            if (pid <= 0) {
                continue; // killed, not yet replaced
            }
            int status = 0;
            if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
                ADD_FAILURE() << "reader " << pid << " ended on its own: "
                              << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
                pid = -1;
                return false;
            }
        }
        return true;
    }

    void thaw() {
        for (pid_t pid : readers_) {
            if (pid > 0) {
                kill(pid, SIGCONT);
            }
        }
    }

    // Readers are frozen: seat k may die inside its slot when no other reader
    // is in that slot or on its way in or out of any slot.
    bool alone_in_slot(int k, uint32_t *slot) const {
        const Seat &target = control_->seats[k];
        if (target.phase.load() != IN) {
            return false;
        }
        *slot = target.slot.load();
        for (int j = 0; j < kReaders; ++j) {
            if (j == k) {
                continue;
            }
            const uint32_t phase = control_->seats[j].phase.load();
            if (phase == ACQUIRING || phase == RELEASING ||
                (phase == IN && control_->seats[j].slot.load() == *slot)) {
                return false;
            }
        }
        return hub::load_shared(block_.slot(*slot)->reader_count) == 1;
    }

    bool kill_reader(int k) {
        const pid_t pid = readers_[k];
        if (pid <= 0) {
            return false;
        }
        kill(pid, SIGKILL);
        const test::ChildResult r = test::wait_child(pid);
        readers_[k] = -1;
        EXPECT_TRUE(r.signaled && r.signal == SIGKILL) << "reader exit code " << r.exit_code;
        return r.signaled;
    }

    // After seat k died inside `slot`: the writer comes round to the slot,
    // finds that no live process holds a read of it, releases the dead
    // reader's count itself and goes on.
    void recover_zombie_reader(uint32_t slot) {
        const uint64_t at_kill = hub::load_shared(block_.header()->total_slots_written);
        EXPECT_TRUE(eventually([&] { return hub::load_shared(block_.header()->total_slots_written) > at_kill + 8; },
                               30000))
            << "writer did not go on past the dead reader's slot " << slot;
        ++writer_recoveries_;
    }

    // Kills readers for at least `length`, then on until the run has made the
    // progress the test checks (kills of both kinds, records accepted) or a
    // scaled bound passes: a loaded machine makes a run slower, not weaker.
    void run(std::chrono::steady_clock::duration length) {
        std::mt19937 rng(static_cast<uint32_t>(quorvane::platform::get_pid()));
        const auto start = std::chrono::steady_clock::now();
        const auto min_end = start + length;
        const auto max_end = min_end + test::scaled(std::chrono::seconds(48));
        const auto going = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= max_end) return false;
            return now < min_end || kills_inside_ < kMinKills || kills_between_ < kMinKills ||
                   accepted() <= kMinAccepted;
        };
        bool inside_next = true;
        while (going() && !::testing::Test::HasFailure()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 200));
            const int k = static_cast<int>(rng() % kReaders);
            // A few attempts to catch the reader where this round wants it.
            for (int attempt = 0; attempt < 200; ++attempt) {
                if (!freeze()) {
                    return;
                }
                uint32_t slot = 0;
                const bool inside = inside_next && alone_in_slot(k, &slot);
                const bool between = !inside_next && control_->seats[k].phase.load() == IDLE;
                if (!inside && !between) {
                    thaw();
                    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 500));
                    continue;
                }
                if (!kill_reader(k)) {
                    return;
                }
                thaw();
                // Reaped: now the liveness test sees it gone.
                EXPECT_EQ(datablock_cleanup_dead_consumers(block_.name().c_str()), RECOVERY_SUCCESS);
                if (inside) {
                    ++kills_inside_;
                    recover_zombie_reader(slot);
                } else {
                    ++kills_between_;
                }
                start_reader(k);
                inside_next = !inside_next;
                break;
            }
        }
    }

    // Ends the run: every reader and the writer must exit cleanly.
    void finish() {
        control_->stop.store(1);
        thaw(); // a failed check may have left them stopped
        for (pid_t &pid : readers_) {
            if (pid <= 0) {
                continue;
            }
            const test::ChildResult r = wait_bounded(pid);
            EXPECT_TRUE(r.exited) << "reader killed by signal " << r.signal;
            EXPECT_EQ(r.exit_code, kReaderOk)
                << "10: torn read accepted, 11: record under another id, 12: older record after a newer one";
        }
        const test::ChildResult w = wait_bounded(writer_);
        EXPECT_TRUE(w.exited) << "writer killed by signal " << w.signal;
        EXPECT_EQ(w.exit_code, 0);
    }

    // Waits up to 10 s for a process to end; one that hangs fails the test
    // and is killed. Clears `pid` either way.
    static test::ChildResult wait_bounded(pid_t &pid) {
        const pid_t waited = pid;
        pid = -1;
        const auto ended = [waited] {
            siginfo_t info{};
            // WNOWAIT: look only; wait_child reaps below.
            return waitid(P_PID, static_cast<id_t>(waited), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == waited;
        };
        if (!eventually(ended, 10000)) {
            ADD_FAILURE() << "process " << waited << " did not end";
            kill(waited, SIGKILL);
        }
        return test::wait_child(waited);
    }

    uint64_t accepted() const {
        uint64_t total = 0;
        for (const Seat &seat : control_->seats) total += seat.accepted.load();
        return total;
    }
    int kills_inside() const { return kills_inside_; }
    int kills_between() const { return kills_between_; }
    int writer_recoveries() const { return writer_recoveries_; }

private:
    const OwnedBlock &block_;
    Control *control_;
    pid_t writer_ = -1;
    std::array<pid_t, kReaders> readers_{};
    int kills_inside_ = 0;
    int kills_between_ = 0;
    int writer_recoveries_ = 0;
};

class RecoveryStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RecoveryStress, ReadersKilledAtRandomNeverBreakTheBlock) {
    const StressCase c = GetParam();
    Control *control = map_control();
    ASSERT_NE(control, nullptr);
    control->sync.store(static_cast<uint32_t>(c.sync));
    control->writer_threads.store(c.writer_threads);
    std::string name;
    int kills_inside = 0;
    int kills_between = 0;
    {
        hub::DataBlockConfig config = block_config(kCapacity, c.sync);
        config.logical_unit_size = 1024;
        OwnedBlock block(config);
        name = block.name();
        {
            Supervisor supervisor(block, control);
            supervisor.start();
            supervisor.run(kRunTime);
            supervisor.finish();
            kills_inside = supervisor.kills_inside();
            kills_between = supervisor.kills_between();
            EXPECT_GE(supervisor.kills_inside(), kMinKills);
            EXPECT_GE(supervisor.kills_between(), kMinKills);
            EXPECT_EQ(supervisor.writer_recoveries(), supervisor.kills_inside());
        }
        uint64_t accepted = 0;
        for (const Seat &seat : control->seats) {
            accepted += seat.accepted.load();
        }
        const hub::SharedMemoryHeader *h = block.header();
        std::printf("[stress %s] kills inside a slot %d, between slots %d; records written %llu, accepted %llu\n",
                    c.label, kills_inside, kills_between, static_cast<unsigned long long>(h->total_slots_written),
                    static_cast<unsigned long long>(accepted));
        EXPECT_GT(accepted, kMinAccepted);
        // Every reader (restarted ones included) takes a record at most once.
        EXPECT_GE(h->total_slots_written * static_cast<uint64_t>(kReaders + kills_inside + kills_between), accepted);
        EXPECT_EQ(h->checksum_failures, 0u);
        EXPECT_GE(h->recovery_actions_count, 1u);

        // Nothing is left held, and the records and checksums in the ring are sound.
        for (uint32_t i = 0; i < kCapacity; ++i) {
            EXPECT_EQ(block.slot(i)->reader_count, 0u) << i;
            EXPECT_EQ(block.slot(i)->write_lock, 0u) << i;
        }
        run_logged([&](const CheckLog &log) {
            EXPECT_EQ(datablock_validate_integrity(name.c_str(), false), RECOVERY_SUCCESS) << log.text();
            EXPECT_EQ(datablock_cleanup_dead_consumers(name.c_str()), RECOVERY_SUCCESS);
            EXPECT_TRUE(log.has("Removed 0 dead consumers"));
        });
        EXPECT_EQ(h->active_consumer_count, 0u);
    }
    munmap(control, sizeof(Control));
    // No segment is left behind.
    EXPECT_FALSE(hub::open_datablock_for_diagnostic(name));
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name));
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RecoveryStress,
    ::testing::Values(StressCase{"LatestOnly", hub::ConsumerSyncPolicy::Latest_only, 1},
                      StressCase{"Sequential", hub::ConsumerSyncPolicy::Sequential, 1},
                      StressCase{"SequentialSync", hub::ConsumerSyncPolicy::Sequential_sync, 1},
                      StressCase{"SequentialSyncTwoWriterThreads", hub::ConsumerSyncPolicy::Sequential_sync, 2},
                      StressCase{"LatestOnlyTwoWriterThreads", hub::ConsumerSyncPolicy::Latest_only, 2}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
