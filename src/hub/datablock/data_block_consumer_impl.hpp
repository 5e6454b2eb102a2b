#pragma once
// State behind hub::DataBlockConsumer and hub::SlotConsumeHandle.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hub/data_block.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/datablock/data_block_facade_common.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

inline constexpr uint64_t kNoSlotConsumed = UINT64_MAX;

class DataBlockConsumerImpl {
public:
    DataBlockConsumerImpl() = default;
    // Frees the heartbeat entry this consumer still holds, then unmaps.
    ~DataBlockConsumerImpl();
    DataBlockConsumerImpl(const DataBlockConsumerImpl &) = delete;
    DataBlockConsumerImpl &operator=(const DataBlockConsumerImpl &) = delete;

    // Gives entry `index` up when it holds this process's pid: no read
    // starts under it from now on, and it is freed at once, or, while reads
    // of it are still out, by the release of the last one (a read always
    // belongs to an entry whose process can be judged). Under `mutex`.
    void release_heartbeat_entry(int index) noexcept;
    // Frees entry `k` if it was given up and no read of it is out any more.
    // Called by every release of a read (on any thread, without `mutex`;
    // it takes `mutex` only for an entry given up).
    // Inline: every release asks, and an entry is seldom given up.
    void finish_leaving_entry(int k) noexcept {
        if (leaving_entries.load(std::memory_order_seq_cst) != 0) {
            finish_leaving_given_up_entry(k);
        }
    }
    void finish_leaving_given_up_entry(int k) noexcept;
    // Keeps the block's descriptor out of fork() children until the
    // destructor, and opens the description entry locks are taken on.
    void watch_descriptor() noexcept;

    // Who writes what. "Set up": written by the factory before the object is
    // handed out, read-only afterwards, so any thread reads it without a lock.
    // A consume handle may be released on any thread, without `mutex`
    // (unless its entry was given up: see finish_leaving_entry).
    std::recursive_mutex mutex; // serialises acquisitions, heartbeat entry changes and the maintenance calls
    std::string name;                    // set up
    // The process that attached: a fork() child shares the segment's open
    // file description (and the entry lock that judges this consumer's
    // life), so it may not read through this consumer. Set up.
    uint64_t attached_pid = platform::get_pid();
    uint32_t attached_fork_generation = fork_generation(); // set up: differs in a fork() child
    std::unique_ptr<DataBlock> block;    // set up; freed only by the destructor
    int watched_slot = -1;               // set up: the fork watch of the block's descriptor and mapping
    EntryLockDescriptor entry_locks;     // set up
    uint32_t checksum_policy = static_cast<uint32_t>(ChecksumPolicy::Enforced); // set up
    // The header's consumer_sync_policy, fixed at creation. Kept here: its
    // header line also holds write_index, which the writer changes at every
    // record. Set up.
    uint32_t sync_policy = 0;
    // Latest_only: do not hand this one out again. Raised (never lowered) by
    // the release of a handle, on any thread and without `mutex`; read by
    // acquisitions under `mutex`. Relaxed is enough: it only filters ids that
    // commit_index (acquire/release in the header) already published.
    std::atomic<uint64_t> last_consumed_slot_id{kNoSlotConsumed};
    uint64_t flexible_zone_offset = 0; // set up
    uint64_t flexible_zone_size = 0;   // set up
    // Written under `mutex` (register_heartbeat, release_heartbeat_entry's
    // callers, the destructor); read under `mutex` by acquisitions.
    int heartbeat_index = -1;
    // Bit k: entry k was given up while reads of it were out. Set under
    // `mutex`; cleared under `mutex` when the entry is freed; read by
    // releases on any thread.
    std::atomic<uint32_t> leaving_entries{0};
    char consumer_uid[40] = {};  // set up
    char consumer_name[32] = {}; // set up
    std::once_flag name_once;
    std::string display_name; // built once under name_once; empty until then
    // Metrics fields are stored with relaxed atomic stores: by acquisitions
    // (under `mutex`) and by handle releases (any thread); policy and period
    // change under `mutex`. Readers take snapshot_loop_metrics.
    facade::LoopState loop;
};

// Owned by one handle and used by the thread that holds it; `owner` points
// at the consumer's shared state (see the notes there).
struct SlotConsumeHandleImpl {
    // One per record on the read path: recycled per thread instead of a
    // malloc/free pair each time.
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;

    DataBlockConsumerImpl *owner = nullptr;
    DataBlock *block = nullptr;
    SharedMemoryHeader *header = nullptr;
    size_t slot_index = 0;
    uint64_t slot_id = 0;
    const std::byte *buffer = nullptr;
    size_t size = 0;
    bool released = false;
    bool mark_last_consumed = false;
    SlotRWState *rw = nullptr;
    uint64_t generation = 0;
    int position_index = -1; // heartbeat entry whose Sequential_sync position release advances
    ReadHold hold;           // the entry, slot record and slot of this read
    uint32_t sync_policy = 0;
    uint64_t acquired_ns = 0;
};


} // namespace quorvane::hub
