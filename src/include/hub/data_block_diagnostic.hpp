#pragma once
// A read-write view of any data block segment for the recovery and
// diagnostic functions: no lifecycle, version, size, secret or layout check,
// only a published magic number and a page-aligned flexible zone.
#include <cstdint>
#include <memory>
#include <string>

#include "hub/data_block_header.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {

struct DataBlockDiagnosticHandleImpl;

class QUORVANE_API DataBlockDiagnosticHandle {
public:
    explicit DataBlockDiagnosticHandle(std::unique_ptr<DataBlockDiagnosticHandleImpl> impl);
    ~DataBlockDiagnosticHandle();
    DataBlockDiagnosticHandle(DataBlockDiagnosticHandle &&other) noexcept;
    DataBlockDiagnosticHandle &operator=(DataBlockDiagnosticHandle &&other) noexcept;
    DataBlockDiagnosticHandle(const DataBlockDiagnosticHandle &) = delete;
    DataBlockDiagnosticHandle &operator=(const DataBlockDiagnosticHandle &) = delete;

    // Null for an empty handle.
    SharedMemoryHeader *header() const;
    // Slot state record `index`; null for an empty handle or `index` not below
    // the slot count (a stored capacity of 0 counts as 1).
    SlotRWState *slot_rw_state(uint32_t index) const;

private:
    std::unique_ptr<DataBlockDiagnosticHandleImpl> pImpl;
};

// Maps the segment `name`; null when it cannot be mapped, its magic number is
// not (yet) there, or its flexible zone size is not a multiple of 4096.
// Never throws.
QUORVANE_API std::unique_ptr<DataBlockDiagnosticHandle> open_datablock_for_diagnostic(const std::string &name);

} // namespace quorvane::hub
