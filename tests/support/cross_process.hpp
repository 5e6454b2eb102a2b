#pragma once
// Small aids of tests with several processes: a pipe one process signals and
// another waits on, and whether a shared-memory segment is there.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvane::test {

// Made before fork, so parent and children share both ends; wait() blocks
// until some process signals.
class Pipe {
public:
    Pipe() {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void signal() const {
        const char c = 'x';
        (void)!write(fds_[1], &c, 1);
    }
    bool wait() const {
        char c = 0;
        return read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

// `name` as given to shm_open ("/qvr_test_...").
inline bool shm_exists(const std::string &name) { return std::filesystem::exists("/dev/shm" + name); }

} // namespace quorvane::test
