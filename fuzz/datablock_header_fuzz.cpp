// Mutates a data block header (seeds: headers of real blocks) in a mapped
// segment and runs every check that reads sizes from a header: the layout
// check, the diagnostic open, slot diagnosis, the recovery functions and the
// integrity validation's header stage. None may crash, read or write outside the mapping,
// or wait: the attach time-out is 0, so a header without its magic number is
// refused at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/data_block_diagnostic.hpp"
#include "hub/data_block_layout.hpp"
#include "hub/data_block_recovery.hpp"
#include "hub/datablock/integrity_header_checks.hpp"
#include "hub/datablock/recovery_context.hpp"

namespace {

namespace hub = quorvane::hub;

// Large enough for the seeds' blocks (header, a few slots and a flexible zone).
constexpr size_t kMappingSize = 64 * 1024;

struct Segment {
    std::string name = "/qvr_fuzz_header_" + std::to_string(::getpid());
    void *addr = nullptr;

    Segment() {
        ::shm_unlink(name.c_str());
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0 || ::ftruncate(fd, kMappingSize) != 0) std::abort();
        addr = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (addr == MAP_FAILED) std::abort();
        std::atexit([] { ::shm_unlink(("/qvr_fuzz_header_" + std::to_string(::getpid())).c_str()); });
    }
};

Segment &segment() {
    static Segment s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ::setenv("QUORVANE_DATABLOCK_ATTACH_TIMEOUT_MS", "0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Segment &seg = segment();
    std::memset(seg.addr, 0, kMappingSize);
    std::memcpy(seg.addr, data, size < kMappingSize ? size : kMappingSize);
    const auto &header = *static_cast<const hub::SharedMemoryHeader *>(seg.addr);

    hub::DataBlockLayout layout;
    const std::string fault = hub::header_layout_fault(header, kMappingSize, seg.name, &layout);
    if (fault.empty() && layout.total_size > kMappingSize) std::abort(); // accepted a layout that does not fit

    std::string why;
    if (auto handle = hub::open_datablock_for_diagnostic(seg.name, &why)) {
        // Every slot record the handle offers lies inside the mapping.
        for (uint32_t i = 0; i < handle->slot_count(); ++i) {
            const hub::SlotRWState *rw = handle->slot_rw_state(i);
            if (rw == nullptr) std::abort();
            volatile uint64_t touch = rw->write_generation;
            (void)touch;
        }
    }
    SlotDiagnostic diagnostics[4] = {};
    size_t count = 0;
    datablock_diagnose_all_slots(seg.name.c_str(), diagnostics, 4, &count);
    datablock_diagnose_slot(seg.name.c_str(), UINT32_MAX, diagnostics);
    datablock_release_zombie_readers(seg.name.c_str(), 0, true);
    datablock_release_zombie_writer(seg.name.c_str(), 1);
    datablock_force_reset_slot(seg.name.c_str(), 2, true);
    datablock_cleanup_dead_consumers(seg.name.c_str());
    // The integrity check's header stage; its checksum stage attaches the
    // consumer and writer facades, which the gtests cover.
    if (auto ctx = hub::open_for_recovery(seg.name.c_str())) {
        hub::check_integrity_header(ctx->header, ctx->name);
    }
    return 0;
}
