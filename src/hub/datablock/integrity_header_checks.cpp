/*
 * Checks a mapped header's version and layout checksum, logs each mismatch and folds the outcome
 * into one recovery code.
 */
#include "hub/datablock/integrity_header_checks.hpp"

#include "hub/data_block_recovery.hpp"
#include "hub/header_layout_schema.hpp"
#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

// The header must not be null: the version loads dereference it before validate_layout_checksum()
// makes its own null check.
int check_integrity_header(const SharedMemoryHeader *h, const std::string &name) noexcept {
    Logger &log = Logger::instance();
    int result = RECOVERY_SUCCESS;
    const uint16_t major = load_shared(h->version_major, std::memory_order_relaxed);
    const uint16_t minor = load_shared(h->version_minor, std::memory_order_relaxed);
    if (major != kDataBlockVersionMajor || minor != kDataBlockVersionMinor) {
        log.log_fmt<Logger::Level::ERROR>("INTEGRITY_CHECK: Version mismatch! Expected {}.{}, found {}.{}.",
                                          kDataBlockVersionMajor, kDataBlockVersionMinor, major, minor);
        // No early return here, so a header that fails both checks gets both log entries in one
        // pass.
        result = RECOVERY_FAILED;
    }
    if (!validate_layout_checksum(h)) {
        log.log_fmt<Logger::Level::ERROR>(
            "INTEGRITY_CHECK: Layout checksum mismatch for '{}' (layout fields corrupt or tampered).", name);
        result = RECOVERY_FAILED;
    }
    return result;
}

} // namespace quorvane::hub
