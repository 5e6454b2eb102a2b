#pragma once
// Plain C records through which other code (and other languages) read a data
// block's counters, channel identity and consumer heartbeat entries, and the
// exported unmangled functions that fill them from a mapped header or from a
// block given by its shared-memory name.
//
// None of them takes a lock: counters are read and reset with plain accesses
// while the producer and consumers may change them, so a copy is not a
// consistent snapshot and a reset racing an increment may lose either.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/data_block_header.hpp"
#include "utils/export.hpp"

struct DataBlockMetrics {
    uint64_t commit_index; // ~0 before the first commit
    uint32_t slot_count;   // ring capacity, 1 when stored as 0
    uint32_t reserved;     // always 0
    uint64_t writer_timeout_count;
    uint64_t writer_lock_timeout_count;
    uint64_t writer_reader_timeout_count;
    uint64_t writer_blocked_total_ns;
    uint64_t write_lock_contention;
    uint64_t write_generation_wraps;
    uint64_t reader_not_ready_count;
    uint64_t reader_race_detected;
    uint64_t reader_validation_failed;
    uint64_t reader_peak_count;
    uint64_t last_error_timestamp_ns;
    uint32_t last_error_code;
    uint32_t error_sequence;
    uint64_t slot_acquire_errors;
    uint64_t slot_commit_errors;
    uint64_t checksum_failures;
    uint64_t zmq_send_failures;
    uint64_t zmq_recv_failures;
    uint64_t zmq_timeout_count;
    uint64_t recovery_actions_count;
    uint64_t schema_mismatch_count;
    uint64_t heartbeat_sent_count;
    uint64_t heartbeat_failed_count;
    uint64_t last_heartbeat_ns;
    uint64_t total_slots_written;
    uint64_t total_slots_read;
    uint64_t total_bytes_written;
    uint64_t total_bytes_read;
    uint64_t uptime_seconds;
    uint64_t creation_timestamp_ns;
};

struct ChannelIdentity {
    char hub_uid[40]; // each NUL-terminated
    char hub_name[64];
    char producer_uid[40];
    char producer_name[64];
};

struct ConsumerHeartbeatInfo {
    char consumer_uid[40];  // NUL-terminated
    char consumer_name[32]; // NUL-terminated
    uint64_t consumer_pid;
    uint64_t last_heartbeat_ns; // monotonic
    uint32_t heartbeat_slot;    // entry index 0..7
    uint32_t padding;
};

static_assert(sizeof(DataBlockMetrics) == 248);
static_assert(offsetof(DataBlockMetrics, last_error_code) == 104);
static_assert(offsetof(DataBlockMetrics, schema_mismatch_count) == 168);
static_assert(offsetof(DataBlockMetrics, creation_timestamp_ns) == 240);
static_assert(sizeof(ChannelIdentity) == 208);
static_assert(sizeof(ConsumerHeartbeatInfo) == 96);
static_assert(offsetof(ConsumerHeartbeatInfo, consumer_pid) == 72);
static_assert(offsetof(ConsumerHeartbeatInfo, heartbeat_slot) == 88);

extern "C" {

// 0, or -1 when a pointer is null (the listing also for max_count <= 0).
QUORVANE_API int slot_rw_get_metrics(const quorvane::hub::SharedMemoryHeader *header, DataBlockMetrics *out);
// Zeroes the counters; commit/write/read indices, reader_timeout_count and
// creation_timestamp_ns keep their values.
QUORVANE_API int slot_rw_reset_metrics(quorvane::hub::SharedMemoryHeader *header);
// A field that fills its whole width loses its last character to the NUL.
QUORVANE_API int slot_rw_get_channel_identity(const quorvane::hub::SharedMemoryHeader *header, ChannelIdentity *out);
// Taken heartbeat entries in index order, at most max_count; liveness is not tested.
QUORVANE_API int slot_rw_list_consumers(const quorvane::hub::SharedMemoryHeader *header, ConsumerHeartbeatInfo *out,
                                        int max_count, int *out_count);

// The same by shared-memory name: the segment is opened for diagnosis (no
// secret check) and closed again. -1 for a bad argument or an unopenable block.
// datablock_get_metrics reads a copy of the header and never maps the segment.
QUORVANE_API int datablock_get_metrics(const char *shm_name, DataBlockMetrics *out);
QUORVANE_API int datablock_reset_metrics(const char *shm_name);
QUORVANE_API int datablock_get_channel_identity(const char *shm_name, ChannelIdentity *out);
QUORVANE_API int datablock_list_consumers(const char *shm_name, ConsumerHeartbeatInfo *out, int max_count,
                                          int *out_count);

} // extern "C"

namespace quorvane::hub {

// The counters of the block named `shm_name`, read from a copy of its header
// taken with pread: the segment is never mapped, so an owner that resizes it
// meanwhile makes the read fail instead of faulting the reader. False, with
// the reason in `why`, when the segment is missing, short, not yet published
// or its layout does not fit its size. Logs nothing.
QUORVANE_API bool read_datablock_metrics(const std::string &shm_name, DataBlockMetrics &out,
                                         std::string *why = nullptr);

} // namespace quorvane::hub
