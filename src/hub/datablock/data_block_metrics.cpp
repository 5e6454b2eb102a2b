#include "hub/data_block_metrics.hpp"

#include <cstring>

#include "hub/datablock/recovery_context.hpp"

using quorvane::hub::SharedMemoryHeader;

namespace {

// Plain copy of a fixed-width text field, then a NUL in its last byte.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    std::memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

// Opens the block by name, applies `fn` to its header, closes it again.
template <typename Fn>
int with_header(const char *shm_name, Fn &&fn) {
    try {
        auto ctx = quorvane::hub::open_for_recovery(shm_name);
        if (!ctx) return -1;
        return fn(ctx->header);
    } catch (...) {
        return -1; // nothing may leave an exported function
    }
}

} // namespace

extern "C" {

int slot_rw_get_metrics(const SharedMemoryHeader *h, DataBlockMetrics *out) {
    if (h == nullptr || out == nullptr) return -1;
    out->commit_index = h->commit_index;
    out->slot_count = h->ring_buffer_capacity == 0 ? 1 : h->ring_buffer_capacity;
    out->reserved = 0;
    out->writer_timeout_count = h->writer_timeout_count;
    out->writer_lock_timeout_count = h->writer_lock_timeout_count;
    out->writer_reader_timeout_count = h->writer_reader_timeout_count;
    out->writer_blocked_total_ns = h->writer_blocked_total_ns;
    out->write_lock_contention = h->write_lock_contention;
    out->write_generation_wraps = h->write_generation_wraps;
    out->reader_not_ready_count = h->reader_not_ready_count;
    out->reader_race_detected = h->reader_race_detected;
    out->reader_validation_failed = h->reader_validation_failed;
    out->reader_peak_count = h->reader_peak_count;
    out->last_error_timestamp_ns = h->last_error_timestamp_ns;
    out->last_error_code = h->last_error_code;
    out->error_sequence = h->error_sequence;
    out->slot_acquire_errors = h->slot_acquire_errors;
    out->slot_commit_errors = h->slot_commit_errors;
    out->checksum_failures = h->checksum_failures;
    out->zmq_send_failures = h->zmq_send_failures;
    out->zmq_recv_failures = h->zmq_recv_failures;
    out->zmq_timeout_count = h->zmq_timeout_count;
    out->recovery_actions_count = h->recovery_actions_count;
    out->schema_mismatch_count = h->schema_mismatch_count;
    out->heartbeat_sent_count = h->heartbeat_sent_count;
    out->heartbeat_failed_count = h->heartbeat_failed_count;
    out->last_heartbeat_ns = h->last_heartbeat_ns;
    out->total_slots_written = h->total_slots_written;
    out->total_slots_read = h->total_slots_read;
    out->total_bytes_written = h->total_bytes_written;
    out->total_bytes_read = h->total_bytes_read;
    out->uptime_seconds = h->uptime_seconds;
    out->creation_timestamp_ns = h->creation_timestamp_ns;
    return 0;
}

int slot_rw_reset_metrics(SharedMemoryHeader *h) {
    if (h == nullptr) return -1;
    h->writer_timeout_count = 0;
    h->writer_lock_timeout_count = 0;
    h->writer_reader_timeout_count = 0;
    h->writer_blocked_total_ns = 0;
    h->write_lock_contention = 0;
    h->write_generation_wraps = 0;
    h->reader_not_ready_count = 0;
    h->reader_race_detected = 0;
    h->reader_validation_failed = 0;
    h->reader_peak_count = 0;
    h->last_error_timestamp_ns = 0;
    h->last_error_code = 0;
    h->error_sequence = 0;
    h->slot_acquire_errors = 0;
    h->slot_commit_errors = 0;
    h->checksum_failures = 0;
    h->zmq_send_failures = 0;
    h->zmq_recv_failures = 0;
    h->zmq_timeout_count = 0;
    h->recovery_actions_count = 0;
    h->schema_mismatch_count = 0;
    h->heartbeat_sent_count = 0;
    h->heartbeat_failed_count = 0;
    h->last_heartbeat_ns = 0;
    h->total_slots_written = 0;
    h->total_slots_read = 0;
    h->total_bytes_written = 0;
    h->total_bytes_read = 0;
    h->uptime_seconds = 0;
    return 0;
}

int slot_rw_get_channel_identity(const SharedMemoryHeader *h, ChannelIdentity *out) {
    if (h == nullptr || out == nullptr) return -1;
    copy_field(out->hub_uid, h->hub_uid);
    copy_field(out->hub_name, h->hub_name);
    copy_field(out->producer_uid, h->producer_uid);
    copy_field(out->producer_name, h->producer_name);
    return 0;
}

int slot_rw_list_consumers(const SharedMemoryHeader *h, ConsumerHeartbeatInfo *out, int max_count, int *out_count) {
    if (h == nullptr || out == nullptr || out_count == nullptr || max_count <= 0) return -1;
    *out_count = 0;
    for (uint32_t i = 0; i < quorvane::hub::kMaxConsumerHeartbeats; ++i) {
        const auto &entry = h->consumer_heartbeats[i];
        const uint64_t pid = quorvane::hub::load_shared(entry.consumer_pid);
        if (pid == 0) continue;
        if (*out_count >= max_count) break;
        ConsumerHeartbeatInfo &info = out[*out_count];
        std::memset(&info, 0, sizeof(info));
        copy_field(info.consumer_uid, entry.consumer_uid);
        copy_field(info.consumer_name, entry.consumer_name);
        info.consumer_pid = pid;
        info.last_heartbeat_ns = quorvane::hub::load_shared(entry.last_heartbeat_ns, std::memory_order_relaxed);
        info.heartbeat_slot = i;
        ++*out_count;
    }
    return 0;
}

int datablock_get_metrics(const char *shm_name, DataBlockMetrics *out) {
    if (shm_name == nullptr || out == nullptr) return -1;
    return with_header(shm_name, [out](SharedMemoryHeader *h) { return slot_rw_get_metrics(h, out); });
}

int datablock_reset_metrics(const char *shm_name) {
    if (shm_name == nullptr) return -1;
    return with_header(shm_name, [](SharedMemoryHeader *h) { return slot_rw_reset_metrics(h); });
}

int datablock_get_channel_identity(const char *shm_name, ChannelIdentity *out) {
    if (shm_name == nullptr || out == nullptr) return -1;
    return with_header(shm_name, [out](SharedMemoryHeader *h) { return slot_rw_get_channel_identity(h, out); });
}

int datablock_list_consumers(const char *shm_name, ConsumerHeartbeatInfo *out, int max_count, int *out_count) {
    if (shm_name == nullptr || out == nullptr || out_count == nullptr || max_count <= 0) return -1;
    return with_header(shm_name,
                       [&](SharedMemoryHeader *h) { return slot_rw_list_consumers(h, out, max_count, out_count); });
}

} // extern "C"
