#pragma once
// Pieces of the data block mutex tests: where the mutex lives (an anonymous
// shared mapping that forked children inherit, or the mutex's own named
// segment), and a child that takes the mutex and then dies, waits or lets go.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "hub/data_block_mutex.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::mutex {

enum class Placement { CallerMemory, OwnSegment };

inline const char *placement_name(Placement p) { return p == Placement::CallerMemory ? "CallerMemory" : "OwnSegment"; }

// Offset of the mutex inside the caller's mapping; not 0 so the offset counts.
constexpr size_t kMutexOffset = 128;
constexpr size_t kAreaSize = 4096;

// The creator of one mutex plus what the test needs around it. The caller
// memory is MAP_SHARED, so children forked later share it; its bytes after
// the mutex are free for a shared test counter.
class MutexSite {
public:
    explicit MutexSite(Placement placement) : placement_(placement), name_(unique_shm_name("dbm")) {
        area_ = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (area_ == MAP_FAILED) throw std::runtime_error("mmap failed");
        creator_ = std::make_unique<hub::DataBlockMutex>(name_, base(), kMutexOffset, true);
    }
    ~MutexSite() {
        creator_.reset();
        munmap(area_, kAreaSize);
    }
    MutexSite(const MutexSite &) = delete;
    MutexSite &operator=(const MutexSite &) = delete;

    hub::DataBlockMutex &creator() { return *creator_; }
    // A second party on the same mutex: same caller memory, or the segment by name.
    std::unique_ptr<hub::DataBlockMutex> attach() const {
        return std::make_unique<hub::DataBlockMutex>(name_, base(), kMutexOffset, false);
    }
    const std::string &name() const { return name_; }
    // Shared scratch memory, past the mutex, visible to forked children.
    uint64_t *counter() const { return reinterpret_cast<uint64_t *>(static_cast<char *>(area_) + 2048); }

private:
    void *base() const { return placement_ == Placement::CallerMemory ? area_ : nullptr; }

    Placement placement_;
    std::string name_;
    void *area_ = nullptr;
    std::unique_ptr<hub::DataBlockMutex> creator_;
};

// How a holder child ends after it took the mutex.
enum class HolderEnd {
    Exit,          // returns from main while holding
    Killed,        // waits until SIGKILL arrives
    UnlockOnRequest // unlocks when `go` is signalled, then exits
};

// Forks a child that locks `m` (an object built before the fork, so the
// child logs nothing), signals `ready` and ends as `end` says.
inline pid_t spawn_holder(hub::DataBlockMutex &m, HolderEnd end, const Pipe &ready, const Pipe &go) {
    return spawn_child([&m, end, &ready, &go]() -> int {
        m.lock();
        ready.signal();
        switch (end) {
        case HolderEnd::Exit:
            return 0;
        case HolderEnd::Killed:
            for (;;) pause();
        case HolderEnd::UnlockOnRequest:
            go.wait();
            m.unlock();
            return 0;
        }
        return 0;
    });
}

} // namespace quorvane::test::mutex
