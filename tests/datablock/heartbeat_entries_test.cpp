// The 8 consumer heartbeat entries: a reader reads only while it holds one,
// the entries of readers that died go to new readers (taken back by the
// attaching reader itself or by the producer's sweep), and a ninth reader
// beside 8 live ones is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "facade_test_support.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/datablock/read_positions.hpp"
#include "support/cross_process.hpp"

namespace {

namespace hub = quorvane::hub;
namespace platform = quorvane::platform;
namespace test = quorvane::test;
using namespace quorvane::test::facades;
using test::ScenarioLog;

// The test process's own mapping of the segment, without the library's
// logging (the test process runs no lifecycle).
class RawHeader {
public:
    explicit RawHeader(const std::string &name) : shm_(platform::shm_attach(name.c_str())) {}
    ~RawHeader() { platform::shm_close(&shm_); }
    RawHeader(const RawHeader &) = delete;
    RawHeader &operator=(const RawHeader &) = delete;
    bool ok() const { return shm_.addr != nullptr; }
    const SharedMemoryHeader *operator->() const { return static_cast<const SharedMemoryHeader *>(shm_.addr); }

    // Whether every entry belongs to one of `pids`, each to another.
    bool entries_held_by(const std::vector<pid_t> &pids) const {
        std::set<uint64_t> seen;
        for (const auto &entry : (*this)->consumer_heartbeats) {
            const uint64_t pid = hub::load_shared(entry.consumer_pid);
            if (std::find(pids.begin(), pids.end(), static_cast<pid_t>(pid)) == pids.end()) {
                return false;
            }
            seen.insert(pid);
        }
        return seen.size() == hub::kMaxConsumerHeartbeats;
    }

private:
    platform::ShmHandle shm_;
};

// Eight readers in their own processes, attached at about the same time;
// each stays until `leave` is signalled (or it is killed).
std::vector<pid_t> start_readers(const std::string &name, const test::Pipe &leave) {
    std::vector<pid_t> pids;
    for (uint32_t i = 0; i < hub::kMaxConsumerHeartbeats; ++i) {
        pids.push_back(spawn_hub_process([&] { return attach_when_ready(name) != nullptr && leave.wait(); }));
    }
    return pids;
}

// A ninth reader in its own process; true when it was refused.
bool ninth_is_refused(const std::string &name) {
    const pid_t pid = spawn_hub_process([&] { return attach(name) == nullptr; });
    return test::wait_child(pid).exit_code == 0;
}

// Readers killed without a word leave their entries taken by dead pids; the
// next readers, attaching all at once, each free one and take one, and a
// ninth beside 8 live readers is refused.
TEST(HeartbeatEntries, DeadReadersEntriesGoToNewReadersAndANinthBesideEightLiveIsRefused) {
    const std::string name = test::unique_shm_name("entries");
    test::Pipe published, finish, first_leave, second_leave;
    const pid_t writer = spawn_hub_process([&] {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only));
        published.signal();
        return finish.wait(); // keeps the segment
    });
    test::ChildGuard writer_guard(writer);
    ASSERT_TRUE(published.wait());
    RawHeader view(name);
    ASSERT_TRUE(view.ok());

    const std::vector<pid_t> first = start_readers(name, first_leave);
    EXPECT_TRUE(test::eventually([&] { return view.entries_held_by(first); }, std::chrono::seconds(20)));
    EXPECT_TRUE(ninth_is_refused(name));
    for (const pid_t pid : first) {
        ::kill(pid, SIGKILL);
        test::wait_child(pid);
    }

    const std::vector<pid_t> second = start_readers(name, second_leave);
    // A reader takes its entry before it is counted: both are waited for.
    EXPECT_TRUE(test::eventually(
        [&] {
            return view.entries_held_by(second) &&
                   hub::load_shared(view->active_consumer_count) == hub::kMaxConsumerHeartbeats;
        },
        std::chrono::seconds(20)))
        << "active_consumer_count " << hub::load_shared(view->active_consumer_count);
    EXPECT_TRUE(ninth_is_refused(name));
    for (size_t i = 0; i < second.size(); ++i) {
        second_leave.signal();
    }
    for (const pid_t pid : second) {
        EXPECT_EQ(test::wait_child(pid).exit_code, 0) << "a second-round reader was not attached";
    }
    EXPECT_EQ(hub::load_shared(view->active_consumer_count), 0u);
    EXPECT_FALSE(ninth_is_refused(name));

    finish.signal();
    EXPECT_EQ(test::wait_child_for(writer, test::scaled(std::chrono::seconds(20))).exit_code, 0);
    platform::shm_unlink(name.c_str());
}

class ReadWithoutEntry : public ::testing::TestWithParam<ConsumerSyncPolicy> {};

// A consumer that gave its entry up reads nothing under any policy: a read
// counted under no entry would look held by a live process once its reader
// died.
TEST_P(ReadWithoutEntry, IsRefusedAndCounted) {
    const ConsumerSyncPolicy sync = GetParam();
    with_block([sync](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, config_for(sync, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_one(*p, 0));
        HeaderView view(name);
        c->unregister_heartbeat(0);
        EXPECT_EQ(c->acquire_consume_slot(0), nullptr);
        EXPECT_EQ(c->acquire_consume_slot(uint64_t{0}, 0), nullptr);
        EXPECT_EQ(view->slot_acquire_errors, 2u);
        EXPECT_EQ(view->unlisted_reads_held, 0u);
        // With an entry again it reads.
        hub::HeartbeatManager entry(*c);
        ASSERT_TRUE(entry.is_registered());
        auto h = c->acquire_consume_slot(uint64_t{0}, 0);
        ASSERT_TRUE(h);
        EXPECT_TRUE(c->release_consume_slot(*h));
    });
}

INSTANTIATE_TEST_SUITE_P(Policies, ReadWithoutEntry,
                         ::testing::Values(ConsumerSyncPolicy::Latest_only, ConsumerSyncPolicy::Sequential,
                                           ConsumerSyncPolicy::Sequential_sync),
                         [](const auto &info) {
                             switch (info.param) {
                             case ConsumerSyncPolicy::Latest_only: return std::string("LatestOnly");
                             case ConsumerSyncPolicy::Sequential: return std::string("Sequential");
                             default: return std::string("SequentialSync");
                             }
                         });

// An entry given up while a record is held stays taken, so the holder can
// still be judged, until the record's release, which frees it; no new read
// starts under it meanwhile.
TEST(HeartbeatEntries, GivenUpWhileHoldingStaysTakenUntilTheRelease) {
    with_block([](const std::string &name, const ScenarioLog &) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 4));
        auto c = attach(name);
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_one(*p, 0));
        HeaderView view(name);
        auto held = c->acquire_consume_slot(0);
        ASSERT_TRUE(held);
        int k = -1;
        for (uint32_t j = 0; j < hub::kMaxConsumerHeartbeats; ++j) {
            if (view->consumer_heartbeats[j].consumer_pid == platform::get_pid()) k = static_cast<int>(j);
        }
        ASSERT_GE(k, 0);
        EXPECT_EQ(hub::slot_holder_pid(view.block.header(), 0), platform::get_pid());
        c->unregister_heartbeat(k);
        EXPECT_EQ(view->consumer_heartbeats[k].consumer_pid, platform::get_pid());
        EXPECT_EQ(view->active_consumer_count, 1u);
        EXPECT_EQ(c->acquire_consume_slot(0), nullptr);
        EXPECT_TRUE(c->release_consume_slot(*held));
        EXPECT_EQ(view->consumer_heartbeats[k].consumer_pid, 0u);
        EXPECT_EQ(view->active_consumer_count, 0u);
        EXPECT_EQ(view->consumer_reads_held[k], 0u);
        EXPECT_EQ(view.block.slot_rw_state(0)->reader_count, 0u);
        EXPECT_EQ(hub::slot_holder_pid(view.block.header(), 0), 0u);
    });
}

// The producer's sweep runs beside a writer that waits on a live reader's
// slot: it takes no lock that writer holds.
TEST(HeartbeatEntries, ProducerSweepRunsWhileAWriterWaitsOnItsReaders) {
    with_block([](const std::string &name, const ScenarioLog &log) {
        auto p = make_producer(name, config_for(ConsumerSyncPolicy::Latest_only, 2));
        auto c = attach(name);
        ASSERT_TRUE(c);
        ASSERT_TRUE(write_one(*p, 0));
        ASSERT_TRUE(write_one(*p, 0));
        auto held = c->acquire_consume_slot(0); // id 1 in slot 1
        ASSERT_TRUE(held);
        ASSERT_EQ(held->slot_index(), 1u);
        std::thread writer([&] {
            write_one(*p, 0); // slot 0
            write_one(*p, 0); // slot 1: waits for the live reader
        });
        const bool waiting = test::eventually([&] {
            SlotDiagnostic d{};
            return datablock_diagnose_slot(name.c_str(), 1, &d) == 0 && d.writer_waiting == 1;
        });
        EXPECT_TRUE(waiting);

        const pid_t gone = test::spawn_child([] { return 0; });
        test::wait_child(gone);
        HeaderView view(name);
        view->consumer_heartbeats[5].consumer_pid = static_cast<uint64_t>(gone);
        auto sweep = std::async(std::launch::async, [&] { p->check_consumer_health(); });
        EXPECT_EQ(sweep.wait_for(test::scaled(std::chrono::seconds(5))), std::future_status::ready);
        held.reset(); // lets the writer (and a sweep stuck behind it) go on
        writer.join();
        sweep.wait();
        EXPECT_EQ(view->consumer_heartbeats[5].consumer_pid, 0u);
        EXPECT_TRUE(log.has("Detected dead consumer PID " + std::to_string(gone) + ". Clearing heartbeat slot 5."));
    });
}

} // namespace
