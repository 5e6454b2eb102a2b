// Class forms of the recovery functions: hub::SlotDiagnostics,
// hub::SlotRecovery and hub::IntegrityValidator keep the segment name (and
// slot index) and call the exported functions with them.
#include <utility>

#include "hub/data_block_recovery.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

// The initializers fill the name and slot index before the body runs, so refresh() can use both. A
// failed first diagnosis does not throw: the object exists with is_valid_ false, and a later
// refresh() may still succeed.
SlotDiagnostics::SlotDiagnostics(std::string shm_name, uint32_t slot_index)
    : shm_name_(std::move(shm_name)), slot_index_(slot_index) {
    if (!refresh()) {
        Logger::instance().log_fmt<Logger::Level::DEBUG>(
            "SlotDiagnostics: Initial refresh failed for slot {} in '{}' (is_valid_=false; see previous log for "
            "error code).",
            slot_index_, shm_name_);
    }
}

// Overwrites diag_ with a new snapshot. The getters read only that copy, so their values stay as
// old as the last call here.
bool SlotDiagnostics::refresh() {
    const int rc = datablock_diagnose_slot(shm_name_.c_str(), slot_index_, &diag_);
    if (rc != 0) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("SlotDiagnostics: Failed to diagnose slot {} in '{}'. Error "
                                                         "code: {}",
                                                         slot_index_, shm_name_, rc);
        // Clearing the flag hides whatever diag_ holds after a failure, including values from an
        // earlier successful refresh.
        is_valid_ = false;
        return false;
    }
    is_valid_ = true;
    return true;
}

// Zero stands for "no valid snapshot" as well as a real zero, so callers that must tell them apart
// need the result of refresh().
uint64_t SlotDiagnostics::get_slot_id() const { return is_valid_ ? diag_.slot_id : 0; }
uint8_t SlotDiagnostics::get_slot_state() const { return is_valid_ ? diag_.slot_state : 0; }
uint64_t SlotDiagnostics::get_write_lock_pid() const { return is_valid_ ? diag_.write_lock_pid : 0; }
uint32_t SlotDiagnostics::get_reader_count() const { return is_valid_ ? diag_.reader_count : 0; }
bool SlotDiagnostics::is_stuck() const { return is_valid_ && diag_.is_stuck != 0; }
uint64_t SlotDiagnostics::get_stuck_duration_ms() const { return is_valid_ ? diag_.stuck_duration_ms : 0; }

SlotRecovery::SlotRecovery(std::string shm_name, uint32_t slot_index)
    : shm_name_(std::move(shm_name)), slot_index_(slot_index) {}

// Nothing is cached or logged here; the exported function's return code goes to the caller
// unchanged.
int SlotRecovery::force_reset(bool force) {
    return datablock_force_reset_slot(shm_name_.c_str(), slot_index_, force);
}

int SlotRecovery::release_zombie_readers(bool force) {
    return datablock_release_zombie_readers(shm_name_.c_str(), slot_index_, force);
}

// Unlike the two calls above, this one has no force option to pass on.
int SlotRecovery::release_zombie_writer() {
    return datablock_release_zombie_writer(shm_name_.c_str(), slot_index_);
}

IntegrityValidator::IntegrityValidator(std::string shm_name) : shm_name_(std::move(shm_name)) {}

int IntegrityValidator::validate(bool repair) {
    return datablock_validate_integrity(shm_name_.c_str(), repair);
}

} // namespace quorvane::hub
