// Integrity check of a data block by name: format version, layout checksum,
// and the checksums of the flexible zone and of the slots written so far,
// optionally recomputed in place. The checksums are verified through a
// consumer attached for the duration of the check (its heartbeat entry,
// freed at the end, moves the read positions like any consumer's), repairs
// through a writer attachment that never removes the segment; a slot's
// checksum is rewritten only under that slot's write lock.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "hub/data_block_attach.hpp"
#include "hub/data_block_config.hpp"
#include "hub/data_block_consumer.hpp"
#include "hub/data_block_producer.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/data_block.hpp"
#include "hub/datablock/data_block_facade_common.hpp"
#include "hub/datablock/integrity_header_checks.hpp"
#include "hub/datablock/recovery_context.hpp"
#include "hub/header_layout_schema.hpp"
#include "hub/slot_rw.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace {

namespace hub = quorvane::hub;
using quorvane::utils::Logger;

// The configuration the segment was made with, as far as the header keeps it.
hub::DataBlockConfig config_from_header(const hub::SharedMemoryHeader *h, const std::string &name) {
    // Filled from the segment itself, since the caller of the check gives only a name; the
    // verifying consumer and the repair attachments are all opened with this one configuration as
    // the expected one.
    hub::DataBlockConfig c;
    c.name = name;
    c.shared_secret = hub::header_shared_secret(h);
    const uint32_t page = h->physical_page_size;
    // Only these three page sizes pass; any other stored value is logged and replaced by 4K so
    // that the check can go on.
    if (page == static_cast<uint32_t>(hub::DataBlockPageSize::Size4K) ||
        page == static_cast<uint32_t>(hub::DataBlockPageSize::Size4M) ||
        page == static_cast<uint32_t>(hub::DataBlockPageSize::Size16M)) {
        c.physical_page_size = page;
    } else {
        Logger::instance().log_fmt<Logger::Level::WARN>(
            "datablock_integrity_check: Unexpected physical_page_size {} for '{}'; defaulting to 4K for recovery.",
            page, name);
        c.physical_page_size = static_cast<uint32_t>(hub::DataBlockPageSize::Size4K);
    }
    // A stored 0 takes the header's page size instead: 0 beside a 4K page gives 4K units, while
    // any nonzero value is kept as it stands.
    c.logical_unit_size = h->logical_unit_size != 0 ? h->logical_unit_size : h->physical_page_size;
    c.ring_buffer_capacity = h->ring_buffer_capacity;
    c.policy = static_cast<hub::DataBlockPolicy>(h->policy);
    c.consumer_sync_policy = static_cast<hub::ConsumerSyncPolicy>(h->consumer_sync_policy);
    c.checksum_type = static_cast<hub::ChecksumType>(h->checksum_type);
    c.checksum_policy = static_cast<hub::ChecksumPolicy>(h->checksum_policy);
    c.flexible_zone_size = h->flexible_zone_size;
    return c;
}

// Busy is kept apart from Failed because validate_integrity treats them differently: Failed turns
// the overall result into RECOVERY_FAILED, while Busy is only logged and leaves the result as it
// was.
enum class SlotRepair { Done, Busy, Failed };

// Recomputes slot `index`'s checksum holding the slot's write lock, so no
// writer changes the buffer under the digest; a slot whose lock is held
// (being written) is left to its writer. Attaches as a writer for the call.
SlotRepair repair_slot_checksum(const hub::DataBlockConfig &config, uint32_t index) {
    // Declared first so that it is destroyed last: the lock word and slot state used below belong
    // to this attachment.
    hub::DataBlock block(config.name, hub::DataBlockOpenMode::WriteAttach);
    if (!hub::check_datablock_attach(block, config.shared_secret, &config, nullptr, nullptr,
                                     hub::AttachRole::Writer)) {
        return SlotRepair::Failed;
    }
    hub::SlotRWState *rw = block.slot_rw_state(index);
    if (rw == nullptr) {
        return SlotRepair::Failed;
    }
    auto lock = hub::shared_field(rw->write_lock);
    // Zero is the value the exchange expects, meaning nobody holds the lock. If the word is 4711,
    // the exchange fails, the word stays 4711 and the slot is reported Busy. On success, acquire
    // ordering pairs with the release store of the last holder, so the state read next is no older
    // than that release.
    uint64_t free_lock = 0;
    const uint64_t pid = quorvane::platform::get_pid();
    if (!lock.compare_exchange_strong(free_lock, pid, std::memory_order_acquire, std::memory_order_relaxed)) {
        return SlotRepair::Busy;
    }
    // Lock 0 means FREE or COMMITTED; anything else is a writer's state.
    const uint8_t state = hub::load_shared(rw->slot_state);
    // Starts as Busy so that a slot which is neither FREE nor COMMITTED passes through with its
    // checksum untouched, even though its lock was free to take.
    SlotRepair outcome = SlotRepair::Busy;
    if (state == static_cast<uint8_t>(hub::SlotState::FREE) ||
        state == static_cast<uint8_t>(hub::SlotState::COMMITTED)) {
        outcome = hub::facade::write_slot_checksum(block, index) ? SlotRepair::Done : SlotRepair::Failed;
    }
    // Reached whichever way the state test went, and only after the checksum is written: the
    // release store makes the new checksum visible to whoever takes the lock next.
    lock.store(0, std::memory_order_release);
    return outcome;
}

// A writer attachment for one repair, released when the call returns.
template <typename Fn>
bool repair_with_writer(const hub::DataBlockConfig &config, Fn fn) {
    std::unique_ptr<hub::DataBlockProducer> writer =
        hub::attach_datablock_as_writer_impl(config.name, config.shared_secret, &config, nullptr, nullptr);
    // fn does not run when the attach gave no writer; a failed attach and a failed repair both
    // come back as false.
    return writer && fn(*writer);
}

// Runs the header stage, then the flexible zone, then the slots, carrying one result along. After
// the header stage the result can only change to RECOVERY_FAILED, so a later good checksum cannot
// hide an earlier failure, and a successful repair leaves it as it was.
int validate_integrity(const char *shm_name, bool repair) {
    auto ctx = hub::open_for_recovery(shm_name);
    if (!ctx) {
        return RECOVERY_FAILED;
    }
    Logger &log = Logger::instance();
    const std::string &name = ctx->name;
    const hub::SharedMemoryHeader *h = ctx->header;
    int result = RECOVERY_SUCCESS;
    log.log_fmt<Logger::Level::INFO>("INTEGRITY_CHECK: Starting integrity validation for '{}'. Repair mode: {}.",
                                     name, repair ? "ON" : "OFF");

    result = hub::check_integrity_header(h, name);

    // Built even after a failed header stage, so that the checksums are still examined and logged
    // in the same run.
    const hub::DataBlockConfig config = config_from_header(h, name);
    // For a block without checksums no consumer is attached, and the header stage alone decides
    // the result.
    if (h->checksum_type != hub::kChecksumTypeNone) {
        std::unique_ptr<hub::DataBlockConsumer> consumer = hub::find_datablock_consumer_impl(
            name, config.shared_secret, &config, nullptr, nullptr, nullptr, nullptr);
        if (!consumer) {
            log.log_fmt<Logger::Level::ERROR>(
                "INTEGRITY_CHECK: Could not create a consumer to verify checksums for '{}'.", name);
            return RECOVERY_FAILED;
        }

        if (config.flexible_zone_size != 0 && !consumer->verify_checksum_flexible_zone()) {
            log.log_fmt<Logger::Level::WARN>("INTEGRITY_CHECK: Flexible zone checksum is invalid for '{}'.", name);
            if (!repair) {
                result = RECOVERY_FAILED;
            } else {
                log.log_fmt<Logger::Level::WARN>("REPAIR: Attempting to recalculate flexible zone checksum for '{}'.",
                                                 name);
                if (repair_with_writer(config,
                                       [](hub::DataBlockProducer &w) { return w.update_checksum_flexible_zone(); })) {
                    log.log_fmt<Logger::Level::WARN>(
                        "REPAIR: Successfully recalculated flexible zone checksum for '{}'.", name);
                } else {
                    log.log_fmt<Logger::Level::ERROR>("REPAIR: Failed to recalculate flexible zone checksum for '{}'.",
                                                      name);
                    result = RECOVERY_FAILED;
                }
            }
        }

        const uint64_t written = slot_rw_get_total_slots_written(h);
        const uint32_t slots = ctx->slot_count;
        // A count of 0 has to skip the loop here: the formula below would still examine at least
        // one slot, though none was written.
        if (written != 0 && slots != 0) {
            // Before the ring is full only slots 0..commit_index hold records.
            const uint64_t examined =
                written < slots ? slot_rw_get_commit_index(h) % slots + 1 : static_cast<uint64_t>(slots);
            // With 8 slots, 3 written and commit_index 2, examined is 2 % 8 + 1 = 3, so slots 0, 1
            // and 2 are checked; with 20 written it is all 8. The modulo keeps the bound at or
            // below the slot count whatever the index holds. A bad slot does not end the loop, so
            // one run reports each of them.
            for (uint64_t i = 0; i < examined; ++i) {
                if (consumer->verify_checksum_slot(i)) {
                    continue;
                }
                log.log_fmt<Logger::Level::WARN>("INTEGRITY_CHECK: Slot {} checksum is invalid for '{}'.", i, name);
                if (!repair) {
                    result = RECOVERY_FAILED;
                    continue;
                }
                log.log_fmt<Logger::Level::WARN>("REPAIR: Attempting to recalculate checksum for slot {} in '{}'.", i,
                                                 name);
                const SlotRepair outcome = repair_slot_checksum(config, static_cast<uint32_t>(i));
                if (outcome == SlotRepair::Busy) {
                    log.log_fmt<Logger::Level::WARN>(
                        "REPAIR: Slot {} in '{}' is being written; its writer sets the checksum.", i, name);
                } else if (outcome == SlotRepair::Done) {
                    log.log_fmt<Logger::Level::WARN>("REPAIR: Successfully recalculated checksum for slot {} in '{}'.",
                                                     i, name);
                } else {
                    log.log_fmt<Logger::Level::ERROR>("REPAIR: Failed to recalculate checksum for slot {} in '{}'.", i,
                                                      name);
                    result = RECOVERY_FAILED;
                }
            }
        }
        consumer.reset(); // frees its heartbeat entry
    }

    log.log_fmt<Logger::Level::INFO>("INTEGRITY_CHECK: Finished for '{}'. Overall result: {}.", name, result);
    return result;
}

} // namespace

// Entry point with C linkage: no exception from the check may reach a C caller, so whatever it
// throws is logged and becomes RECOVERY_FAILED.
extern "C" int datablock_validate_integrity(const char *shm_name, bool repair) {
    // Used for the log text alone; the check itself gets the pointer as the caller passed it, null
    // included.
    const char *shown = shm_name != nullptr ? shm_name : "(null)";
    try {
        return validate_integrity(shm_name, repair);
    } catch (const std::runtime_error &e) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("datablock_validate_integrity: Runtime error for '{}': {}",
                                                         shown, e.what());
    } catch (const std::exception &e) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("datablock_validate_integrity: Unexpected error for '{}': {}",
                                                         shown, e.what());
    } catch (...) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("datablock_validate_integrity: Unexpected error for '{}': {}",
                                                         shown, "unknown exception");
    }
    return RECOVERY_FAILED;
}
