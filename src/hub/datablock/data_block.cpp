#include "hub/data_block.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "hub/datablock/owner_liveness.hpp"
#include "hub/header_layout_schema.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/logger.hpp"
#include "utils/three_phase_backoff.hpp"

namespace quorvane::hub {

using utils::Logger;

namespace {

constexpr int kDefaultAttachTimeoutMs = 5000;
constexpr uint32_t kVersionWord = uint32_t{kDataBlockVersionMajor} | (uint32_t{kDataBlockVersionMinor} << 16);

int parse_attach_timeout(const char *text) {
    if (text == nullptr) return kDefaultAttachTimeoutMs;
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return kDefaultAttachTimeoutMs;
    }
    return static_cast<int>(value);
}

// The attach wait: one time-out (QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS; 0 no
// wait, negative no limit) shared by both things a new segment can lack, its
// length and its published header.
class AttachWait {
public:
    // False once the time-out passed; else waits one backoff step.
    bool step(uint64_t attempt) const {
        if (timeout_ms_ == 0) return false;
        if (timeout_ms_ > 0 && platform::elapsed_time_ns(start_) >= static_cast<uint64_t>(timeout_ms_) * 1000000ULL) {
            return false;
        }
        backoff_(attempt);
        return true;
    }

private:
    const int timeout_ms_ = internal::get_attach_timeout_ms();
    const uint64_t start_ = platform::monotonic_time_ns();
    const utils::ThreePhaseBackoff backoff_{};
};

// Waits for the creator's release store of the magic. Everything read from the
// header after a true result is complete.
bool wait_for_magic(const SharedMemoryHeader *header, const AttachWait &wait) {
    for (uint64_t attempt = 0;; ++attempt) {
        if (load_shared(header->magic_number, std::memory_order_acquire) == kDataBlockMagic) return true;
        if (!wait.step(attempt)) return false;
    }
}

// Space /dev/shm can still give; no figure when it cannot be asked.
std::optional<uint64_t> shm_free_bytes() {
    struct statvfs fs {};
    if (::statvfs("/dev/shm", &fs) != 0) return std::nullopt;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The refusal of a segment /dev/shm has no room for, naming the free space
// when it was asked and is short of the size.
[[noreturn]] void refuse_for_space(const std::string &name, uint64_t total, std::optional<uint64_t> free_bytes) {
    const std::string free_text =
        free_bytes && *free_bytes < total ? fmt::format("{} bytes", *free_bytes) : std::string("space");
    const std::string text = fmt::format("DataBlock '{}': a segment of {} bytes is larger than the {} free on /dev/shm",
                                         name, total, free_text);
    Logger::instance().log_fmt<Logger::Level::ERROR>("{}", text);
    throw std::runtime_error(text);
}

// Refuses a segment above the documented limit or above what /dev/shm has
// left, before anything is created. The look reserves nothing: another
// process can take the space before the segment is made, which the
// segment's own reservation (shm_create) then refuses.
void check_segment_size(const std::string &name, uint64_t total) {
    if (total > kMaxDataBlockSize) {
        const std::string text = fmt::format("DataBlock '{}': a segment of {} bytes is above the limit of {} bytes",
                                             name, total, kMaxDataBlockSize);
        Logger::instance().log_fmt<Logger::Level::ERROR>("{}", text);
        throw std::invalid_argument(text);
    }
    const std::optional<uint64_t> free_bytes = shm_free_bytes();
    if (free_bytes && total > *free_bytes) refuse_for_space(name, total, free_bytes);
}

void copy_secret(SharedMemoryHeader *h, uint64_t secret) {
    crypto::generate_random_bytes(h->shared_secret, sizeof(h->shared_secret));
    if (secret == 0) return;
    for (size_t i = 0; i < 8; ++i) h->shared_secret[i] = static_cast<uint8_t>(secret >> (8 * i));
}

} // namespace

namespace internal {

int get_attach_timeout_ms() {
    static const int cached = parse_attach_timeout(std::getenv("QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS"));
    return cached;
}

} // namespace internal

DataBlock::DataBlock(const std::string &name, const DataBlockConfig &config)
    : name_(name), open_mode_(DataBlockOpenMode::Create) {
    auto refuse = [&name](const char *log_text, const char *what) {
        Logger::instance().log_fmt<Logger::Level::ERROR>(fmt::runtime(log_text), name);
        throw std::invalid_argument(what);
    };
    if (config.policy == DataBlockPolicy::Unset) {
        refuse("DataBlock '{}': config.policy must be set explicitly (Single, DoubleBuffer, or RingBuffer).",
               "DataBlockConfig::policy must be set explicitly");
    }
    if (config.consumer_sync_policy == ConsumerSyncPolicy::Unset) {
        refuse("DataBlock '{}': config.consumer_sync_policy must be set explicitly (Latest_only, Sequential, or "
               "Sequential_sync).",
               "DataBlockConfig::consumer_sync_policy must be set explicitly");
    }
    if (config.physical_page_size == 0) {
        refuse("DataBlock '{}': config.physical_page_size must be set explicitly (Size4K, Size4M, or Size16M).",
               "DataBlockConfig::physical_page_size must be set explicitly");
    }
    if (config.ring_buffer_capacity == 0) {
        refuse("DataBlock '{}': config.ring_buffer_capacity must be set explicitly (>= 1).",
               "DataBlockConfig::ring_buffer_capacity must be set (1 or more)");
    }
    if (config.checksum_type == ChecksumType::Unset) {
        refuse("DataBlock '{}': config.checksum_type must be set (e.g. BLAKE2b). Checksum is mandatory.",
               "DataBlockConfig::checksum_type must be set");
    }
    check_layout_limits(config); // stride and flexible zone must fit the header's 32-bit words

    layout_ = compute_layout_from_config(config);
    check_segment_size(name_, layout_.total_size);
    shm_ = platform::shm_create(name_.c_str(), layout_.total_size, platform::kShmUnlinkFirst);
    if (shm_.addr == nullptr) {
        const int err = errno;
        if (err == ENOSPC) refuse_for_space(name_, layout_.total_size, shm_free_bytes());
        throw std::runtime_error(fmt::format("shm_create failed for '{}'. Error: {} ({})", name_, err,
                                             platform::shm_create_error_text(name_.c_str(), err)));
    }
    set_addresses_();

    try {
        // The object is new (any old one was unlinked and the open was
        // exclusive), so the kernel handed it out zeroed: the slot states,
        // checksums and header fields not set below start at 0 as they
        // are. Zeroing them again would touch every page of a large block.
        SharedMemoryHeader *h = header_;

        h->version_major = kDataBlockVersionMajor;
        h->version_minor = kDataBlockVersionMinor;
        h->total_block_size = layout_.total_size;
        copy_secret(h, config.shared_secret);
        h->policy = static_cast<uint32_t>(config.policy);
        h->consumer_sync_policy = static_cast<uint32_t>(config.consumer_sync_policy);
        h->physical_page_size = config.physical_page_size;
        h->logical_unit_size = static_cast<uint32_t>(layout_.stride);
        h->ring_buffer_capacity = config.ring_buffer_capacity;
        h->flexible_zone_size = static_cast<uint32_t>(layout_.flexible_zone_size);
        h->checksum_type = static_cast<uint8_t>(static_cast<uint32_t>(config.checksum_type) & 0xFF);
        h->checksum_policy = static_cast<uint32_t>(config.checksum_policy);
        h->write_index = 0;
        h->commit_index = kNoCommit;
        h->read_index = 0;
        h->active_consumer_count = 0;
        h->creation_timestamp_ns = platform::monotonic_time_ns();

        const schema::SchemaInfo header_schema = get_shared_memory_header_schema_info();
        std::memcpy(h->header_layout_hash, header_schema.hash.data(), sizeof(h->header_layout_hash));
        store_layout_checksum(h);
        h->producer_pid = platform::get_pid();
        h->producer_heartbeat_ns = platform::monotonic_time_ns();
        take_writer_lock(descriptor(), h);
    } catch (...) {
        platform::shm_close(&shm_);
        platform::shm_unlink(name_.c_str());
        throw;
    }

    Logger::instance().log_fmt<Logger::Level::INFO>("DataBlock '{}' created with total size {} bytes.", name_,
                                                    layout_.total_size);
}

DataBlock::DataBlock(std::string name) : name_(std::move(name)), open_mode_(DataBlockOpenMode::ReadAttach) {
    attach_("consumer", true);
}

DataBlock::DataBlock(std::string name, DataBlockOpenMode mode) : name_(std::move(name)), open_mode_(mode) {
    attach_(mode == DataBlockOpenMode::WriteAttach ? "write-attach" : "read-attach", false);
}

// The consumer constructor and the mode constructor differ only in their texts.
void DataBlock::attach_(const char *role_text, bool consumer) {
    // The creator opens the segment empty and sizes it next: an attach in
    // between waits for the length as it waits for the header.
    const AttachWait wait;
    shm_ = platform::shm_attach_sized(name_.c_str(), [&wait](uint64_t attempt) { return wait.step(attempt); });
    if (shm_.addr == nullptr) {
        throw std::runtime_error(fmt::format(fmt::runtime(consumer ? "shm_attach failed for consumer '{}'. Error: {}"
                                                                   : "shm_attach failed for attaching '{}'. Error: {}"),
                                             name_, errno));
    }
    // The text may quote the mapping's size: build the exception, then unmap.
    auto fail = [this](auto &&make_exception) {
        auto error = make_exception();
        platform::shm_close(&shm_);
        throw error;
    };
    header_ = static_cast<SharedMemoryHeader *>(shm_.addr);
    if (!wait_for_magic(header_, wait)) {
        fail([&] {
            return std::runtime_error(fmt::format(
                fmt::runtime(consumer ? "DataBlock '{}' initialization timeout - producer may have crashed or not "
                                        "fully initialized."
                                      : "DataBlock '{}' initialization timeout - creator may have crashed."),
                name_));
        });
    }
    uint32_t version_word = 0;
    std::memcpy(&version_word, &header_->version_major, sizeof(version_word));
    if (version_word != kVersionWord) {
        const unsigned major = header_->version_major;
        const unsigned minor = header_->version_minor;
        fail([&] {
            return std::runtime_error(fmt::format(
                fmt::runtime(consumer ? "DataBlock '{}' version mismatch. Producer: {}.{}, Consumer: {}.{}"
                                      : "DataBlock '{}' version mismatch. Creator: {}.{}, Attacher: {}.{}"),
                name_, major, minor, kDataBlockVersionMajor, kDataBlockVersionMinor));
        });
    }
    if (header_->total_block_size != shm_.size) {
        const uint64_t stored = header_->total_block_size;
        fail([&] {
            return std::runtime_error(
                fmt::format("DataBlock '{}' size mismatch. Expected {}, got {}", name_, stored, shm_.size));
        });
    }
    try {
        // The sizes come from shared memory: the layout they give must fit the mapping.
        if (const std::string fault = header_layout_fault(*header_, shm_.size, name_, &layout_); !fault.empty()) {
            if (header_->flexible_zone_size % kPageAlignment != 0) {
                (void)compute_layout_from_header(*header_); // an unaligned zone keeps its own logic_error
            }
            throw std::runtime_error(fault);
        }
    } catch (...) {
        platform::shm_close(&shm_);
        throw;
    }
    set_addresses_();
    if (open_mode_ == DataBlockOpenMode::WriteAttach) {
        take_writer_lock(descriptor(), header_);
    }

    if (consumer) {
        Logger::instance().log_fmt<Logger::Level::INFO>("DataBlock '{}' opened by consumer. Total size {} bytes.",
                                                        name_, shm_.size);
    } else {
        Logger::instance().log_fmt<Logger::Level::INFO>("DataBlock '{}' attached ({}) with total size {} bytes.",
                                                        name_, role_text, shm_.size);
    }
}

void DataBlock::set_addresses_() {
    auto *base = static_cast<std::byte *>(shm_.addr);
    header_ = reinterpret_cast<SharedMemoryHeader *>(base);
    slot_rw_states_ = reinterpret_cast<SlotRWState *>(base + layout_.slot_rw_state_offset);
    flexible_zone_ = base + layout_.flexible_zone_offset;
    ring_ = base + layout_.ring_offset;
}

DataBlock::~DataBlock() {
    // A second creator of the same name (a second process of the role)
    // replaced this segment: its name belongs to that one's live block now.
    const bool remove = open_mode_ == DataBlockOpenMode::Create && name_is_own();
    if (keep_mapping_) shm_.addr = nullptr; // shm_close then only closes the descriptor
    platform::shm_close(&shm_);
    close_reopened_descriptor(reopened_fd_, shm_);
    if (remove) {
        platform::shm_unlink(name_.c_str());
        Logger::instance().log_fmt<Logger::Level::INFO>("DataBlock '{}' shared memory removed.", name_);
    } else if (open_mode_ == DataBlockOpenMode::Create) {
        Logger::instance().log_fmt<Logger::Level::WARN>(
            "DataBlock '{}': the name now belongs to another segment; left in place.", name_);
    }
}

int DataBlock::own_descriptor() const noexcept {
    return platform::shm_descriptor_is_own(shm_) ? static_cast<int>(shm_.fd) : -1;
}

int DataBlock::judge_descriptor() const noexcept { return segment_judge_descriptor(name_, shm_, reopened_fd_); }

bool DataBlock::name_is_own() const noexcept { return platform::shm_name_is_own(name_.c_str(), shm_); }

SlotRWState *DataBlock::slot_rw_state(uint32_t index) const noexcept {
    if (slot_rw_states_ == nullptr || index >= layout_.ring_capacity) return nullptr;
    return slot_rw_states_ + index;
}

SlotChecksumEntry *DataBlock::slot_checksum_entry(uint32_t index) const noexcept {
    if (shm_.addr == nullptr || !has_slot_checksums() || index >= layout_.ring_capacity) return nullptr;
    auto *table = static_cast<std::byte *>(shm_.addr) + layout_.slot_checksum_offset;
    return reinterpret_cast<SlotChecksumEntry *>(table + sizeof(SlotChecksumEntry) * index);
}

std::byte *DataBlock::slot_buffer(uint32_t index) const noexcept {
    if (ring_ == nullptr || index >= layout_.ring_capacity) return nullptr;
    return ring_ + layout_.stride * index;
}

} // namespace quorvane::hub
