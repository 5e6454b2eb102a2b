/*
 * Attaches an existing shared-memory segment by name and hands out raw pointers to its header and
 * slot records for inspection. open_datablock_for_diagnostic does all the checking once, in order:
 * mapping, size, magic number, layout. The accessors rely on that and test only for a moved-from
 * handle and, for slots, the index. Pointers they return lead into the mapping the handle owns, so
 * they must not outlive it.
 */
#include "hub/data_block_diagnostic.hpp"

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "hub/data_block_layout.hpp"
#include "hub/datablock/owner_liveness.hpp"
#include "utils/platform.hpp"

namespace quorvane::hub {

struct DataBlockDiagnosticHandleImpl {
    SharedMemoryHeader *header = nullptr;
    SlotRWState *slot_rw_states = nullptr; // header + 4096
    uint32_t slot_count = 0;
    platform::ShmHandle shm{};
    std::string name;
    std::atomic<int> reopened_fd{-1};

    DataBlockDiagnosticHandleImpl() = default;
    // Each object owns one mapping, which its destructor closes; a copy would close it a second
    // time.
    DataBlockDiagnosticHandleImpl(const DataBlockDiagnosticHandleImpl &) = delete;
    DataBlockDiagnosticHandleImpl &operator=(const DataBlockDiagnosticHandleImpl &) = delete;
    ~DataBlockDiagnosticHandleImpl() {
        platform::shm_close(&shm);
        close_reopened_descriptor(reopened_fd, shm);
    }
};

DataBlockDiagnosticHandle::DataBlockDiagnosticHandle(std::unique_ptr<DataBlockDiagnosticHandleImpl> impl)
    : pImpl(std::move(impl)) {}

DataBlockDiagnosticHandle::~DataBlockDiagnosticHandle() = default;

DataBlockDiagnosticHandle::DataBlockDiagnosticHandle(DataBlockDiagnosticHandle &&other) noexcept = default;

// unique_ptr's move assignment destroys the old view (closing its mapping) first.
DataBlockDiagnosticHandle &DataBlockDiagnosticHandle::operator=(DataBlockDiagnosticHandle &&other) noexcept = default;

SharedMemoryHeader *DataBlockDiagnosticHandle::header() const { return pImpl ? pImpl->header : nullptr; }

// Valid indexes run from 0 to slot_count - 1: with 4 slots, index 3 gives a record and index 4
// gives null, as does a moved-from handle.
SlotRWState *DataBlockDiagnosticHandle::slot_rw_state(uint32_t index) const {
    if (!pImpl || pImpl->slot_rw_states == nullptr || index >= pImpl->slot_count) return nullptr;
    return pImpl->slot_rw_states + index;
}

std::unique_ptr<DataBlockDiagnosticHandle> open_datablock_for_diagnostic(const std::string &name,
                                                                         std::string *error) {
    try {
        // Fills the caller's optional error text and yields a null pointer, so each check can fail
        // in one statement; the early return also destroys `impl`, which unmaps the segment.
        auto why = [error](std::string text) {
            if (error != nullptr) *error = std::move(text);
            return nullptr;
        };
        auto impl = std::make_unique<DataBlockDiagnosticHandleImpl>();
        impl->name = name;
        impl->shm = platform::shm_attach(name.c_str());
        if (impl->shm.addr == nullptr) {
            return why(fmt::format("DataBlock '{}': cannot be mapped (errno {})", name, errno));
        }
        auto *header = static_cast<SharedMemoryHeader *>(impl->shm.addr);
        // Must precede the first read through `header`: a shorter mapping would put the magic
        // number or later fields outside it.
        if (impl->shm.size < kHeaderSize) {
            return why(fmt::format("DataBlock '{}': mapping of {} bytes cannot hold the {}-byte header", name,
                                   impl->shm.size, kHeaderSize));
        }
        // One look, no wait: a segment still being created is not diagnosable yet.
        if (load_shared(header->magic_number, std::memory_order_acquire) != kDataBlockMagic) {
            return why(fmt::format("DataBlock '{}': no published header (magic number missing)", name));
        }
        DataBlockLayout layout;
        if (std::string fault = header_layout_fault(*header, impl->shm.size, name, &layout); !fault.empty()) {
            return why(std::move(fault));
        }
        impl->header = header;
        impl->slot_rw_states =
            reinterpret_cast<SlotRWState *>(static_cast<std::byte *>(impl->shm.addr) + kHeaderSize);
        // The bound is kept in private memory, from the layout just checked, so a later change to
        // the shared header cannot widen what slot_rw_state accepts.
        impl->slot_count = layout.ring_capacity;
        return std::make_unique<DataBlockDiagnosticHandle>(std::move(impl));
    } catch (...) {
        return nullptr; // allocation failure: reported like any other
    }
}

uint32_t DataBlockDiagnosticHandle::slot_count() const { return pImpl ? pImpl->slot_count : 0; }

int DataBlockDiagnosticHandle::descriptor() const {
    return pImpl ? segment_judge_descriptor(pImpl->name, pImpl->shm, pImpl->reopened_fd) : -1;
}

} // namespace quorvane::hub
