/*
 * Reports and clears the counters in a block's shared header, and lists its channel identity and
 * attached consumers. The exported slot_rw_ functions work on a header the caller already has,
 * while the datablock_ functions take a segment name; both return 0 on success and -1 on failure.
 * Metrics by name are read through read_datablock_metrics, which judges a private copy of the
 * header and never maps the segment. The other calls by name open the block through with_header,
 * run their slot_rw_ counterpart on the header and let the block go again.
 */
#include "hub/data_block_metrics.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "hub/data_block_layout.hpp"
#include "hub/datablock/recovery_context.hpp"
#include "utils/logger.hpp"

using quorvane::hub::SharedMemoryHeader;

namespace {

// Plain copy of a fixed-width text field, then a NUL in its last byte.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
    // A source that fills its whole width loses its last character to the NUL: with N = 4, the
    // bytes "abcd" arrive as "abc".
    std::memcpy(dst, src, N);
    dst[N - 1] = '\0';
}

// Opens the block by name, applies `fn` to its header, closes it again.
template <typename Fn>
int with_header(const char *shm_name, Fn &&fn) {
    try {
        auto ctx = quorvane::hub::open_for_recovery(shm_name);
        // A block that cannot be opened gives the same -1 as a failing `fn`, so the caller cannot
        // tell the two apart.
        if (!ctx) return -1;
        // The context lives until `fn` has returned and is released afterwards, so `fn` must not
        // keep the header pointer.
        return fn(ctx->header);
    } catch (...) {
        return -1; // nothing may leave an exported function
    }
}

} // namespace

namespace {

// Other processes update these counters while we read or clear them: every
// access is atomic at the field's width (relaxed: counters order nothing).
template <typename T> T rd(const T &field) noexcept {
    return quorvane::hub::load_shared(field, std::memory_order_relaxed);
}

// An update by another process that lands before the store is lost, and one that lands after it
// counts from zero.
template <typename T> void zero(T &field) noexcept {
    quorvane::hub::shared_field(field).store(0, std::memory_order_relaxed);
}

} // namespace

extern "C" {

// Each field is loaded on its own, so while other processes work the values may come from slightly
// different moments. Sums across fields need not match exactly.
int slot_rw_get_metrics(const SharedMemoryHeader *h, DataBlockMetrics *out) {
    if (h == nullptr || out == nullptr) return -1;
    out->commit_index = rd(h->commit_index);
    // A stored capacity of 0 is reported as one slot, the way compute_layout_from_header counts
    // it.
    out->slot_count = rd(h->ring_buffer_capacity) == 0 ? 1 : rd(h->ring_buffer_capacity);
    out->reserved = 0;
    out->writer_timeout_count = rd(h->writer_timeout_count);
    out->writer_lock_timeout_count = rd(h->writer_lock_timeout_count);
    out->writer_reader_timeout_count = rd(h->writer_reader_timeout_count);
    out->writer_blocked_total_ns = rd(h->writer_blocked_total_ns);
    out->write_lock_contention = rd(h->write_lock_contention);
    out->write_generation_wraps = rd(h->write_generation_wraps);
    out->reader_not_ready_count = rd(h->reader_not_ready_count);
    out->reader_race_detected = rd(h->reader_race_detected);
    out->reader_validation_failed = rd(h->reader_validation_failed);
    out->reader_peak_count = rd(h->reader_peak_count);
    out->last_error_timestamp_ns = rd(h->last_error_timestamp_ns);
    out->last_error_code = rd(h->last_error_code);
    out->error_sequence = rd(h->error_sequence);
    out->slot_acquire_errors = rd(h->slot_acquire_errors);
    out->slot_commit_errors = rd(h->slot_commit_errors);
    out->checksum_failures = rd(h->checksum_failures);
    out->zmq_send_failures = rd(h->zmq_send_failures);
    out->zmq_recv_failures = rd(h->zmq_recv_failures);
    out->zmq_timeout_count = rd(h->zmq_timeout_count);
    out->recovery_actions_count = rd(h->recovery_actions_count);
    out->schema_mismatch_count = rd(h->schema_mismatch_count);
    out->heartbeat_sent_count = rd(h->heartbeat_sent_count);
    out->heartbeat_failed_count = rd(h->heartbeat_failed_count);
    out->last_heartbeat_ns = rd(h->last_heartbeat_ns);
    out->total_slots_written = rd(h->total_slots_written);
    out->total_slots_read = rd(h->total_slots_read);
    out->total_bytes_written = rd(h->total_bytes_written);
    out->total_bytes_read = rd(h->total_bytes_read);
    out->uptime_seconds = rd(h->uptime_seconds);
    out->creation_timestamp_ns = rd(h->creation_timestamp_ns);
    return 0;
}

// Clears the counters one at a time, so a concurrent reader may see some of them already zero and
// others not yet. The commit index, the capacity and the creation time, which slot_rw_get_metrics
// also reports, are left alone: the first two describe the ring itself, and the third is a fact
// about the block.
int slot_rw_reset_metrics(SharedMemoryHeader *h) {
    if (h == nullptr) return -1;
    zero(h->writer_timeout_count);
    zero(h->writer_lock_timeout_count);
    zero(h->writer_reader_timeout_count);
    zero(h->writer_blocked_total_ns);
    zero(h->write_lock_contention);
    zero(h->write_generation_wraps);
    zero(h->reader_not_ready_count);
    zero(h->reader_race_detected);
    zero(h->reader_validation_failed);
    zero(h->reader_peak_count);
    zero(h->last_error_timestamp_ns);
    zero(h->last_error_code);
    zero(h->error_sequence);
    zero(h->slot_acquire_errors);
    zero(h->slot_commit_errors);
    zero(h->checksum_failures);
    zero(h->zmq_send_failures);
    zero(h->zmq_recv_failures);
    zero(h->zmq_timeout_count);
    zero(h->recovery_actions_count);
    zero(h->schema_mismatch_count);
    zero(h->heartbeat_sent_count);
    zero(h->heartbeat_failed_count);
    zero(h->last_heartbeat_ns);
    zero(h->total_slots_written);
    zero(h->total_slots_read);
    zero(h->total_bytes_written);
    zero(h->total_bytes_read);
    zero(h->uptime_seconds);
    return 0;
}

// The four texts are copied byte by byte without synchronisation, but each is terminated even when
// its source is not.
int slot_rw_get_channel_identity(const SharedMemoryHeader *h, ChannelIdentity *out) {
    if (h == nullptr || out == nullptr) return -1;
    copy_field(out->hub_uid, h->hub_uid);
    copy_field(out->hub_name, h->hub_name);
    copy_field(out->producer_uid, h->producer_uid);
    copy_field(out->producer_name, h->producer_name);
    return 0;
}

// Walks the whole heartbeat table and packs the occupied entries to the front of `out`. With
// entries 0 and 3 in use, out[0] and out[1] are filled, their heartbeat_slot values are 0 and 3,
// and *out_count is 2.
int slot_rw_list_consumers(const SharedMemoryHeader *h, ConsumerHeartbeatInfo *out, int max_count, int *out_count) {
    if (h == nullptr || out == nullptr || out_count == nullptr || max_count <= 0) return -1;
    *out_count = 0;
    for (uint32_t i = 0; i < quorvane::hub::kMaxConsumerHeartbeats; ++i) {
        const auto &entry = h->consumer_heartbeats[i];
        const uint64_t pid = quorvane::hub::load_shared(entry.consumer_pid);
        // A pid of 0 marks a free entry.
        if (pid == 0) continue;
        // Tested only at an occupied entry, so the walk ends when there is one more consumer than
        // room. The call still returns 0, so a count equal to max_count may mean that the list was
        // cut.
        if (*out_count >= max_count) break;
        ConsumerHeartbeatInfo &info = out[*out_count];
        // Cleared first so that no bytes of the caller's earlier contents remain in the result.
        std::memset(&info, 0, sizeof(info));
        copy_field(info.consumer_uid, entry.consumer_uid);
        copy_field(info.consumer_name, entry.consumer_name);
        // The value tested above is stored, not a second load, so a listed pid is not 0 even if
        // the entry is freed meanwhile.
        info.consumer_pid = pid;
        info.last_heartbeat_ns = quorvane::hub::load_shared(entry.last_heartbeat_ns, std::memory_order_relaxed);
        info.heartbeat_slot = i;
        ++*out_count;
    }
    return 0;
}

int datablock_get_metrics(const char *shm_name, DataBlockMetrics *out) {
    if (shm_name == nullptr || out == nullptr) return -1;
    try {
        std::string why;
        // `out` is written only when every check has passed, so after a -1 it still holds what the
        // caller had in it.
        if (quorvane::hub::read_datablock_metrics(shm_name, *out, &why)) return 0;
        quorvane::utils::Logger::instance().log_fmt<quorvane::utils::Logger::Level::ERROR>(
            "recovery: Failed to open '{}' for diagnosis. {}", shm_name, why);
    } catch (...) {
        // nothing may leave an exported function
    }
    return -1;
}

int datablock_reset_metrics(const char *shm_name) {
    if (shm_name == nullptr) return -1;
    // Needs the block itself and not a copy, since the zeros have to reach the shared header.
    return with_header(shm_name, [](SharedMemoryHeader *h) { return slot_rw_reset_metrics(h); });
}

int datablock_get_channel_identity(const char *shm_name, ChannelIdentity *out) {
    if (shm_name == nullptr || out == nullptr) return -1;
    return with_header(shm_name, [out](SharedMemoryHeader *h) { return slot_rw_get_channel_identity(h, out); });
}

int datablock_list_consumers(const char *shm_name, ConsumerHeartbeatInfo *out, int max_count, int *out_count) {
    // Repeats the checks of slot_rw_list_consumers so that a bad call opens nothing. If the open
    // fails, *out_count is not written; read it only after a return of 0.
    if (shm_name == nullptr || out == nullptr || out_count == nullptr || max_count <= 0) return -1;
    return with_header(shm_name,
                       [&](SharedMemoryHeader *h) { return slot_rw_list_consumers(h, out, max_count, out_count); });
}

} // extern "C"

namespace quorvane::hub {

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        // A failed open leaves a negative number here, which must not be closed.
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

// Reads the header with pread instead of mapping it: a segment that shrinks meanwhile then gives a
// short read, where touching a mapping past its end would raise SIGBUS. On failure it returns
// false and puts the reason in `why` when that is not null.
bool read_datablock_metrics(const std::string &shm_name, DataBlockMetrics &out, std::string *why) {
    auto fail = [why](std::string text) {
        if (why != nullptr) *why = std::move(text);
        return false;
    };
    // Non-blocking: a name that is a FIFO must not hold the caller in open().
    const Descriptor d{::shm_open(shm_name.c_str(), O_RDONLY | O_NONBLOCK, 0)};
    if (d.fd < 0) return fail(fmt::format("DataBlock '{}': cannot be opened (errno {})", shm_name, errno));
    struct stat st {};
    if (::fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("DataBlock '{}': not a shared-memory segment", shm_name));
    // The size seen here bounds the layout check; the segment may change
    // size afterwards, which only makes the read below come up short.
    const auto size = static_cast<uint64_t>(st.st_size);
    auto header = std::make_unique<SharedMemoryHeader>();
    auto *bytes = reinterpret_cast<char *>(header.get());
    std::size_t got = 0;
    while (got < kHeaderSize) {
        // One pread may deliver only part of the header, so each round continues at the byte
        // reached so far. An interrupted call is repeated, and a return of 0 means that the
        // segment ends before the header does.
        const ssize_t n = ::pread(d.fd, bytes + got, kHeaderSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(fmt::format("DataBlock '{}': header unreadable ({} of {} bytes)", shm_name, got,
                                            kHeaderSize));
        got += static_cast<std::size_t>(n);
    }
    // Checked before the sizes, because without the magic number the other fields have no defined
    // meaning yet.
    if (load_shared(header->magic_number) != kDataBlockMagic)
        return fail(fmt::format("DataBlock '{}': no published header (magic number missing)", shm_name));
    // The copy is private, so the sizes judged here cannot change before the counters are taken
    // from it.
    if (std::string fault = header_layout_fault(*header, size, shm_name); !fault.empty()) return fail(std::move(fault));
    // The result can be ignored: the only failure is a null argument, and both pointers are set.
    slot_rw_get_metrics(header.get(), &out);
    return true;
}

} // namespace quorvane::hub
