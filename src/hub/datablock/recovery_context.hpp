#pragma once
// The open step shared by every function that works on a block given by its
// shared-memory name (metrics, recovery, diagnostics, integrity).
#include <memory>
#include <optional>
#include <string>

#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_header.hpp"

namespace quorvane::hub {

// Leaving scope closes the mapping; the segment itself stays.
struct RecoveryContext {
    std::unique_ptr<DataBlockDiagnosticHandle> handle;
    SharedMemoryHeader *header = nullptr;
    std::string name;
    uint32_t slot_count = 0; // checked against the mapping: use it, never the header's capacity
};

// Empty, after an ERROR line saying why, for a null name, a block that cannot
// be opened for diagnosis (its header's layout included), or a handle without
// header.
std::optional<RecoveryContext> open_for_recovery(const char *shm_name);

} // namespace quorvane::hub
