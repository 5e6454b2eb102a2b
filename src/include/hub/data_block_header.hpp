#pragma once
// The records of a data block segment as they lie in shared memory: the
// 4096-byte header with its sub-records, the per-slot state record and the
// slot checksum entry. All processes mapping a segment run on one x86-64
// Linux machine, so fields are little-endian at the offsets asserted below;
// a build with another layout is refused through the header layout hash.
//
// Fields are plain integers so the header stays trivially copyable and can be
// zero-filled; a field that several processes change is reached through
// shared_field()/load_shared(), an atomic_ref of the field's own width.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvane::hub {

inline constexpr uint32_t kDataBlockMagic = 0x51565242;
inline constexpr uint16_t kDataBlockVersionMajor = 1;
inline constexpr uint16_t kDataBlockVersionMinor = 0;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kPageAlignment = 4096; // every region starts on this, whatever the page size
inline constexpr uint32_t kMaxConsumerHeartbeats = 8;
inline constexpr uint32_t kMaxSpinLocks = 8;
inline constexpr uint32_t kMaxFlexibleZones = 8;
inline constexpr uint64_t kSlotHoldPending = uint64_t{1} << 63;
inline constexpr uint32_t kSlotHoldRecords = 8; // per heartbeat entry: reads whose slot the entry names
inline constexpr uint64_t kNoCommit = UINT64_MAX; // commit_index before the first commit
inline constexpr uint8_t kChecksumTypeNone = 255; // stored checksum_type: no slot checksum table

// One consumer's liveness entry; consumer_pid 0 = free. Written by the
// consumer that took it (register, heartbeats, release) and freed by whoever
// finds its process dead (a writer, another consumer, the recovery calls),
// each through a compare-exchange on consumer_pid.
struct ConsumerHeartbeat {
    uint64_t consumer_pid;
    uint64_t last_heartbeat_ns; // monotonic; the owning consumer
    char consumer_uid[40];      // NUL-terminated, at most 39 bytes; the owning consumer, when it takes the entry
    char consumer_name[32];     // NUL-terminated, at most 31 bytes; likewise
    // Start time of consumer_pid's process (clock ticks after boot, as
    // /proc/<pid>/stat gives it in the reader's own PID namespace), 0 = not
    // known: names the reader in logs beside its pid (its life is judged by
    // owner_lock). Stored by the consumer right after it took the entry;
    // cleared before the entry is freed.
    uint64_t consumer_start_time;
    // The pid (as consumer_pid gives it) of the owner that holds an
    // open-file-description lock on this entry's first byte, which the
    // kernel drops when the owner's process ends or execs: then the lock,
    // not the pid, tells whether the owner lives. Only a word equal to
    // consumer_pid counts, so a word left behind by a free that kept it
    // never speaks for the next owner. 0: an owner that keeps the bare
    // protocol, judged by its pid. Set after the pid is taken, cleared
    // before it is given up.
    // The kernel drops a dead owner's lock when the last reference to its
    // open file description goes, which can come after the owner was
    // reaped (another process pinning its memory for a moment) or never
    // (a child made without fork handlers keeps a copy): a held lock whose
    // owner shares the judge's PID namespace and whose pid and start time
    // name no live process is a dead owner's, and a newcomer waits up to
    // kEntryLockLingerMs (500 ms) for a free entry's lock before it takes
    // the entry without one (judged by its pid).
    uint32_t owner_lock;
    uint32_t padding_100;
    // The owner's PID namespace (the inode of its /proc/self/ns/pid), 0 =
    // not known; set and cleared with owner_lock. A judge in the same
    // namespace may judge consumer_pid and consumer_start_time itself.
    uint64_t owner_pid_namespace;
    uint8_t padding[16];
};

// State of one cross-process recursive spin lock; owner_pid 0 = free.
// Written by whichever process holds or takes over the lock (the producer
// and any consumer), through compare-exchange on owner_pid.
struct SharedSpinLockState {
    uint64_t owner_pid;
    uint64_t owner_tid;
    uint64_t generation; // bumped at every final release and every takeover
    uint32_t recursion_count;
    // The pid of the owner (as owner_pid names it) while that owner holds
    // an open-file-description lock on this record's first byte, which the
    // kernel drops when the owner's process ends or execs: then the lock,
    // not the pid, tells whether the owner lives. 0 (or another pid: a
    // word left by an owner that is gone): the owner is judged by its pid.
    // Set after the lock is taken, cleared before it is given back.
    uint32_t owner_lock;
};

// Entry 0 covers the whole flexible zone; 1..7 stay zero. Written by the
// writer of the zone (the producer), inside flexible_zone_seq's odd window.
struct FlexibleZoneChecksumEntry {
    uint8_t hash[32];
    uint8_t valid; // 1 = hash is the digest of the current content
    uint8_t padding[31];
};

// One per ring slot in the slot checksum table, packed back to back; written
// by the producer while it holds the slot's write lock.
struct SlotChecksumEntry {
    uint8_t hash[32]; // BLAKE2b-256 of the slot's whole buffer (stride bytes)
    uint8_t valid;    // 1 = present
};

// Coordination record of one ring slot; the slot protocol gives the fields
// their meaning. All zero = FREE, never written. Writers: write_lock,
// slot_state, writer_waiting and write_generation the producer (write_lock by
// compare-exchange); reader_count the readers; all of them the recovery calls
// (data_block_recovery.cpp) when a holder is dead.
struct alignas(64) SlotRWState {
    uint64_t write_lock; // pid of the writer holding the slot, 0 = not held
    uint32_t reader_count;
    uint8_t slot_state;
    uint8_t writer_waiting;
    uint8_t padding0[2];
    uint64_t write_generation;
    uint8_t padding1[40];
};

// The comments name who changes a field after creation: "producer" is the
// process holding the write side, "consumers" any attached reader, "metrics
// reset" any process calling reset_metrics (it zeroes the counters from
// writer_timeout_count to uptime_seconds, except reader_timeout_count).
// Fields without a writer keep their creation value,
// set by the producer before it publishes magic_number. Counters are added to
// with relaxed fetch_add and may be written by several processes at once.
struct alignas(64) SharedMemoryHeader {
    uint32_t magic_number; // stored last with release; attachers load it with acquire first
    uint16_t version_major;
    uint16_t version_minor;
    uint64_t total_block_size;
    uint8_t shared_secret[64]; // bytes 0..7: the configured secret, little-endian
    uint8_t flexzone_schema_hash[32];
    uint8_t datablock_schema_hash[32];
    uint32_t schema_version; // major << 22 | minor << 12 | patch
    uint32_t policy;
    uint32_t consumer_sync_policy;
    uint32_t physical_page_size;
    uint32_t logical_unit_size; // the stride
    uint32_t ring_buffer_capacity;
    uint32_t flexible_zone_size;
    uint8_t checksum_type;
    uint8_t padding_173[3];
    uint32_t checksum_policy;
    uint8_t padding_180[4];

    uint64_t write_index;  // producer
    uint64_t commit_index; // producer; kNoCommit until the first commit
    uint64_t read_index;   // consumers of the sequential policies (compare-exchange)
    uint32_t active_consumer_count; // consumers at entry register and release; whoever frees a dead one's entry
    uint8_t padding_212[4];

    // "None": nothing counts it yet; only the metrics reset writes it.
    uint64_t writer_timeout_count;        // producer
    uint64_t writer_lock_timeout_count;   // producer
    uint64_t writer_reader_timeout_count; // producer
    uint64_t writer_blocked_total_ns;     // producer
    uint64_t write_lock_contention;       // producer
    uint64_t write_generation_wraps;      // none
    uint64_t reader_not_ready_count;      // none
    uint64_t reader_race_detected;        // consumers
    uint64_t reader_validation_failed;    // consumers
    uint64_t reader_peak_count;           // consumers (compare-exchange to the maximum)
    uint64_t reader_timeout_count;        // consumers; not zeroed by the metrics reset
    uint64_t last_error_timestamp_ns;     // the recovery calls
    uint32_t last_error_code;             // none
    uint32_t error_sequence;              // none
    uint64_t slot_acquire_errors;         // consumers
    uint64_t slot_commit_errors;          // none
    uint64_t checksum_failures;           // consumers
    uint64_t zmq_send_failures;           // none
    uint64_t zmq_recv_failures;           // none
    uint64_t zmq_timeout_count;           // none
    uint64_t recovery_actions_count;      // the recovery calls
    uint64_t schema_mismatch_count;       // attaching consumers
    uint64_t reserved_errors[2];
    uint64_t heartbeat_sent_count;        // none
    uint64_t heartbeat_failed_count;      // none
    uint64_t last_heartbeat_ns;           // none
    uint64_t reserved_hb;
    uint64_t total_slots_written;         // producer, at each commit
    uint64_t total_slots_read;            // none
    uint64_t total_bytes_written;         // none
    uint64_t total_bytes_read;            // none
    uint64_t uptime_seconds;              // none
    uint64_t creation_timestamp_ns;       // set at creation; not zeroed by the metrics reset
    uint64_t reserved_perf[2];

    ConsumerHeartbeat consumer_heartbeats[kMaxConsumerHeartbeats];

    // Set at creation by the producer, never changed.
    char hub_uid[40]; // channel identity, NUL-terminated
    char hub_name[64];
    char producer_uid[40];
    char producer_name[64];

    SharedSpinLockState spinlock_states[kMaxSpinLocks];
    FlexibleZoneChecksumEntry flexible_zone_checksums[kMaxFlexibleZones];

    // The header layout text covers this area as one opaque member, so words
    // added here later do not change the header layout hash.
    union {
        uint8_t reserved_header[1600];
        struct {
            uint8_t header_layout_hash[32]; // BLAKE2b-256 of the header layout text
            uint8_t layout_checksum[32];    // BLAKE2b-256 of the 24-byte layout record
            // Sequential_sync: next slot id per entry; written by the entry's
            // consumer only (at its join, its releases, a hole or an
            // overtaken position it steps over).
            uint64_t consumer_positions[kMaxConsumerHeartbeats];
            uint64_t producer_pid;          // producer, at creation and at each commit
            uint64_t producer_heartbeat_ns; // producer, at commits and heartbeats
            // Flexible zone and its checksum entry 0 as one pair: odd while
            // the writer changes either, even once both agree. Readers judge
            // only an even value that did not change during their copy.
            // Producer only.
            uint64_t flexible_zone_seq;
            // Reads per heartbeat entry that no word of consumer_slot_holds
            // names: those of a reader that found no word free (counted
            // before it joins a slot's reader_count, uncounted after it
            // left it), and, once an entry's owner is found dead, one for
            // each word it left pending (whether its count went on the slot
            // is not known). Restarts at 0 when the entry is taken.
            uint64_t consumer_reads_held[kMaxConsumerHeartbeats];
            // No longer counted (a read always belongs to an entry); stays 0.
            uint64_t unlisted_reads_held;
            // The slots each entry's reads hold, one word per read: slot
            // index + 1, 0 = unused, with kSlotHoldPending set from just
            // before the read joins its slot's reader_count until it is
            // in. Only the owning process sets or clears its words while
            // it lives (acquisitions are serialised per consumer); a word
            // without the pending bit stands for one count on that slot,
            // which whoever clears the word of a dead owner takes off.
            // A writer's lock of its own: each writer (the producer, a
            // writer attached later) holds for its life an
            // open-file-description lock on one byte past the segment's
            // end that its pid selects (no byte is written), and the last
            // one set up names itself here (its pid as it stores it in a
            // write lock; 0: none) with its PID namespace (the inode of
            // /proc/self/ns/pid, 0 unknown). Set by each writer once its
            // lock is taken.
            uint32_t producer_lock_pid;
            uint8_t padding_2724[4];
            uint64_t producer_pid_ns;
            uint8_t padding_2736[16];
            uint64_t consumer_slot_holds[kMaxConsumerHeartbeats][kSlotHoldRecords];
        };
    };
};

// Atomic access to a shared field at its own width. The mapping is page
// aligned and every field naturally aligned, which atomic_ref requires.
template <typename T>
inline std::atomic_ref<T> shared_field(T &field) noexcept {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    return std::atomic_ref<T>(field);
}

template <typename T>
inline T load_shared(const T &field, std::memory_order order = std::memory_order_acquire) noexcept {
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    // atomic_ref<const T> does not exist in C++20; a load never writes.
    return std::atomic_ref<T>(const_cast<T &>(field)).load(order);
}

static_assert(std::atomic_ref<uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

#define QVR_ASSERT_FIELD(type, field, offset, size)                                                    \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " offset");                    \
    static_assert(sizeof(type::field) == (size), #type "::" #field " size")

QVR_ASSERT_FIELD(ConsumerHeartbeat, consumer_pid, 0, 8);
QVR_ASSERT_FIELD(ConsumerHeartbeat, last_heartbeat_ns, 8, 8);
QVR_ASSERT_FIELD(ConsumerHeartbeat, consumer_uid, 16, 40);
QVR_ASSERT_FIELD(ConsumerHeartbeat, consumer_name, 56, 32);
QVR_ASSERT_FIELD(ConsumerHeartbeat, consumer_start_time, 88, 8);
QVR_ASSERT_FIELD(ConsumerHeartbeat, owner_lock, 96, 4);
QVR_ASSERT_FIELD(ConsumerHeartbeat, padding_100, 100, 4);
QVR_ASSERT_FIELD(ConsumerHeartbeat, owner_pid_namespace, 104, 8);
QVR_ASSERT_FIELD(ConsumerHeartbeat, padding, 112, 16);
static_assert(sizeof(ConsumerHeartbeat) == 128);

QVR_ASSERT_FIELD(SharedSpinLockState, owner_pid, 0, 8);
QVR_ASSERT_FIELD(SharedSpinLockState, owner_tid, 8, 8);
QVR_ASSERT_FIELD(SharedSpinLockState, generation, 16, 8);
QVR_ASSERT_FIELD(SharedSpinLockState, recursion_count, 24, 4);
QVR_ASSERT_FIELD(SharedSpinLockState, owner_lock, 28, 4);
static_assert(sizeof(SharedSpinLockState) == 32);

QVR_ASSERT_FIELD(FlexibleZoneChecksumEntry, hash, 0, 32);
QVR_ASSERT_FIELD(FlexibleZoneChecksumEntry, valid, 32, 1);
static_assert(sizeof(FlexibleZoneChecksumEntry) == 64);

QVR_ASSERT_FIELD(SlotChecksumEntry, hash, 0, 32);
QVR_ASSERT_FIELD(SlotChecksumEntry, valid, 32, 1);
static_assert(sizeof(SlotChecksumEntry) == 33 && alignof(SlotChecksumEntry) == 1);

QVR_ASSERT_FIELD(SlotRWState, write_lock, 0, 8);
QVR_ASSERT_FIELD(SlotRWState, reader_count, 8, 4);
QVR_ASSERT_FIELD(SlotRWState, slot_state, 12, 1);
QVR_ASSERT_FIELD(SlotRWState, writer_waiting, 13, 1);
QVR_ASSERT_FIELD(SlotRWState, write_generation, 16, 8);
static_assert(sizeof(SlotRWState) == 64);

QVR_ASSERT_FIELD(SharedMemoryHeader, magic_number, 0, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, version_major, 4, 2);
QVR_ASSERT_FIELD(SharedMemoryHeader, version_minor, 6, 2);
QVR_ASSERT_FIELD(SharedMemoryHeader, total_block_size, 8, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, shared_secret, 16, 64);
QVR_ASSERT_FIELD(SharedMemoryHeader, flexzone_schema_hash, 80, 32);
QVR_ASSERT_FIELD(SharedMemoryHeader, datablock_schema_hash, 112, 32);
QVR_ASSERT_FIELD(SharedMemoryHeader, schema_version, 144, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, policy, 148, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, consumer_sync_policy, 152, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, physical_page_size, 156, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, logical_unit_size, 160, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, ring_buffer_capacity, 164, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, flexible_zone_size, 168, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, checksum_type, 172, 1);
QVR_ASSERT_FIELD(SharedMemoryHeader, checksum_policy, 176, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, write_index, 184, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, commit_index, 192, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, read_index, 200, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, active_consumer_count, 208, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, writer_timeout_count, 216, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, writer_lock_timeout_count, 224, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, writer_reader_timeout_count, 232, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, writer_blocked_total_ns, 240, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, write_lock_contention, 248, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, write_generation_wraps, 256, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reader_not_ready_count, 264, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reader_race_detected, 272, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reader_validation_failed, 280, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reader_peak_count, 288, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reader_timeout_count, 296, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, last_error_timestamp_ns, 304, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, last_error_code, 312, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, error_sequence, 316, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, slot_acquire_errors, 320, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, slot_commit_errors, 328, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, checksum_failures, 336, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, zmq_send_failures, 344, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, zmq_recv_failures, 352, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, zmq_timeout_count, 360, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, recovery_actions_count, 368, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, schema_mismatch_count, 376, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reserved_errors, 384, 16);
QVR_ASSERT_FIELD(SharedMemoryHeader, heartbeat_sent_count, 400, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, heartbeat_failed_count, 408, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, last_heartbeat_ns, 416, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reserved_hb, 424, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, total_slots_written, 432, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, total_slots_read, 440, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, total_bytes_written, 448, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, total_bytes_read, 456, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, uptime_seconds, 464, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, creation_timestamp_ns, 472, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, reserved_perf, 480, 16);
QVR_ASSERT_FIELD(SharedMemoryHeader, consumer_heartbeats, 496, 1024);
QVR_ASSERT_FIELD(SharedMemoryHeader, hub_uid, 1520, 40);
QVR_ASSERT_FIELD(SharedMemoryHeader, hub_name, 1560, 64);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_uid, 1624, 40);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_name, 1664, 64);
QVR_ASSERT_FIELD(SharedMemoryHeader, spinlock_states, 1728, 256);
QVR_ASSERT_FIELD(SharedMemoryHeader, flexible_zone_checksums, 1984, 512);
QVR_ASSERT_FIELD(SharedMemoryHeader, reserved_header, 2496, 1600);
QVR_ASSERT_FIELD(SharedMemoryHeader, header_layout_hash, 2496, 32);
QVR_ASSERT_FIELD(SharedMemoryHeader, layout_checksum, 2528, 32);
QVR_ASSERT_FIELD(SharedMemoryHeader, consumer_positions, 2560, 64);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_pid, 2624, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_heartbeat_ns, 2632, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, flexible_zone_seq, 2640, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, consumer_reads_held, 2648, 64);
QVR_ASSERT_FIELD(SharedMemoryHeader, unlisted_reads_held, 2712, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_lock_pid, 2720, 4);
QVR_ASSERT_FIELD(SharedMemoryHeader, producer_pid_ns, 2728, 8);
QVR_ASSERT_FIELD(SharedMemoryHeader, consumer_slot_holds, 2752, 512);
static_assert(sizeof(SharedMemoryHeader) == kHeaderSize);

#undef QVR_ASSERT_FIELD

} // namespace quorvane::hub
