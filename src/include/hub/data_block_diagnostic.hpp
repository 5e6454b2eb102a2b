#pragma once
// A read-write view of any data block segment for the recovery and
// diagnostic functions: no lifecycle, version, secret or layout checksum
// check, only a published magic number and sizes whose layout fits the
// mapping.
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
    // Slot count checked against the mapping at open (0 for an empty handle);
    // later changes of the header's capacity do not move it.
    uint32_t slot_count() const;
    // The segment's descriptor (close-on-exec), -1 without a view.
    int descriptor() const;

private:
    std::unique_ptr<DataBlockDiagnosticHandleImpl> pImpl;
};

// Maps the segment `name`; null when it cannot be mapped, its magic number is
// not (yet) there, or the layout its header gives does not fit the mapping
// (overflow-checked; an unaligned flexible zone counts as not fitting). With
// `error` the reason is stored there, naming the segment and the sizes.
// Never throws.
QUORVANE_API std::unique_ptr<DataBlockDiagnosticHandle> open_datablock_for_diagnostic(const std::string &name,
                                                                                       std::string *error = nullptr);

} // namespace quorvane::hub
