#pragma once
// The header stage of the integrity check, apart from the checksum stage so
// that it runs (and is fuzzed) without the consumer and writer facades.
#include <string>

#include "hub/data_block_header.hpp"

namespace quorvane::hub {

// Format version and layout checksum of a header whose layout already
// passed the check against its mapping; each failure logged with its
// INTEGRITY_CHECK text. RECOVERY_SUCCESS or RECOVERY_FAILED.
int check_integrity_header(const SharedMemoryHeader *h, const std::string &name) noexcept;

} // namespace quorvane::hub
