// A reader that dies holding a record costs the writer no more than the
// watch's first looks at the slot, however it died: after giving its
// heartbeat entry up, left a zombie by its parent, beside a live reader that
// holds another record, or with its pid now naming another live process. The
// live reader's hold stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_header.hpp"
#include "hub/datablock/read_positions.hpp"
#include "support/recovery_roles.hpp"
#include "utils/platform.hpp"

namespace {

namespace hub = quorvane::hub;
namespace test = quorvane::test;
namespace platform = quorvane::platform;
using namespace quorvane::test::recovery;

enum class Death { GaveUpEntry, Zombie, BesideLiveHolder, PidTaken };

struct DeadHolderCase {
    const char *label;
    Death death;
};

// The heartbeat entry that `pid` holds in the block, or -1.
int entry_of(const hub::SharedMemoryHeader *h, uint64_t pid) {
    for (uint32_t k = 0; k < hub::kMaxConsumerHeartbeats; ++k) {
        if (hub::load_shared(h->consumer_heartbeats[k].consumer_pid) == pid) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// A reader process that takes the newest record and holds it: it reports the
// record's slot through `inside` (as a digit) and waits to be killed. With
// `give_up_entry` it gives its heartbeat entry up while it holds the record.
pid_t spawn_holder(const std::string &name, bool give_up_entry, const Pipe &inside) {
    return spawn_role([=, &inside]() -> int {
        auto c = attach_reader(name);
        auto held = c ? c->acquire_consume_slot(test::scaled_ms(2000)) : nullptr;
        if (!held) {
            return 2;
        }
        if (give_up_entry) {
            auto diag = hub::open_datablock_for_diagnostic(name);
            const int k = diag ? entry_of(diag->header(), platform::get_pid()) : -1;
            if (k < 0) {
                return 3;
            }
            c->unregister_heartbeat(k);
        }
        inside.send(static_cast<char>('0' + held->slot_index()));
        pause();
        return 0;
    });
}

class DeadHolder : public ::testing::TestWithParam<DeadHolderCase> {};

TEST_P(DeadHolder, ReleasedAtTheWritersFirstLooks) {
    const Death death = GetParam().death;
    OwnedBlock block(block_config(4)); // Latest_only: nothing but the drain holds the writer
    const auto write_ids = [&](int n) {
        run_logged([&](const CheckLog &) {
            auto w = attach_writer(block.name());
            ASSERT_TRUE(w);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(write_record(*w));
            }
        });
    };

    write_ids(1); // id 0 in slot 0
    Pipe dead_inside;
    const pid_t dead = spawn_holder(block.name(), death == Death::GaveUpEntry, dead_inside);
    test::ChildGuard dead_guard(dead);
    char slot = 0;
    ASSERT_TRUE(dead_inside.receive(10000, &slot));
    ASSERT_EQ(slot, '0');
    write_ids(3); // ids 1-3 in slots 1-3
    Pipe live_inside;
    pid_t live = -1;
    if (death == Death::BesideLiveHolder) {
        live = spawn_holder(block.name(), false, live_inside);
        ASSERT_TRUE(live_inside.receive(10000, &slot));
        ASSERT_EQ(slot, '3');
    }
    test::ChildGuard live_guard(live);
    const int dead_entry = entry_of(block.header(), static_cast<uint64_t>(dead));
    ASSERT_GE(dead_entry, 0) << "a reader holding a record keeps its entry";

    platform::ProcessStat stat;
    switch (death) {
    case Death::Zombie:
        ::kill(dead, SIGKILL); // not reaped until the end
        ASSERT_TRUE(test::eventually(
            [&] { return platform::read_process_stat(static_cast<uint64_t>(dead), stat) && stat.state == 'Z'; }));
        break;
    case Death::PidTaken:
        // The reader dies and its entry comes to name a live process, with
        // that process's own start time: as if an unrelated process had
        // taken its pid.
        dead_guard.kill_and_reap();
        hub::shared_field(block.header()->consumer_heartbeats[dead_entry].consumer_start_time)
            .store(platform::process_start_time());
        hub::shared_field(block.header()->consumer_heartbeats[dead_entry].consumer_pid).store(platform::get_pid());
        // The same number in the lock word: the pid taken is the one the owner recorded.
        hub::shared_field(block.header()->consumer_heartbeats[dead_entry].owner_lock)
            .store(static_cast<uint32_t>(platform::get_pid()));
        break;
    default:
        dead_guard.kill_and_reap();
        break;
    }

    // Ids 4-6 go to slots 0-2: slot 0 waits on the dead reader only.
    run_logged([&](const CheckLog &) {
        auto w = attach_writer(block.name());
        ASSERT_TRUE(w);
        const auto give_up_at = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(5));
        w->set_wait_stop([give_up_at] { return std::chrono::steady_clock::now() >= give_up_at; });
        std::chrono::steady_clock::duration slowest{};
        for (int i = 0; i < 3; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(write_record(*w)) << "write " << i << " stalled";
            slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        }
        EXPECT_LT(slowest, test::scaled(std::chrono::milliseconds(400)))
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    });

    const hub::SharedMemoryHeader *h = block.header();
    EXPECT_EQ(hub::load_shared(h->total_slots_written), 7u);
    EXPECT_EQ(hub::load_shared(block.slot(0)->reader_count), 0u);
    const uint64_t named = death == Death::PidTaken ? platform::get_pid() : static_cast<uint64_t>(dead);
    EXPECT_NE(hub::load_shared(h->consumer_heartbeats[dead_entry].consumer_pid), named)
        << "the dead reader's entry was freed";
    EXPECT_EQ(hub::load_shared(block.slot(3)->reader_count), death == Death::BesideLiveHolder ? 1u : 0u);
    if (death == Death::BesideLiveHolder) {
        EXPECT_EQ(hub::slot_holder_pid(h, 3), static_cast<uint64_t>(live));
    }
    EXPECT_EQ(hub::slot_holder_pid(h, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Deaths, DeadHolder,
                         ::testing::Values(DeadHolderCase{"GaveUpEntry", Death::GaveUpEntry},
                                           DeadHolderCase{"Zombie", Death::Zombie},
                                           DeadHolderCase{"BesideLiveHolder", Death::BesideLiveHolder},
                                           DeadHolderCase{"PidTaken", Death::PidTaken}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
