#pragma once
// A pipe that carries text lines between a test and the processes it forks.
#include <chrono>
#include <string>

namespace quorvane::test {

// Both ends are open in every process after a fork; each process reads only
// the lines meant for it. A line is returned whole or not at all: a partial
// line that a time-out cuts stays buffered for the next call.
class LinePipe {
public:
    LinePipe();
    ~LinePipe();
    LinePipe(const LinePipe &) = delete;
    LinePipe &operator=(const LinePipe &) = delete;

    void send(const std::string &line) const;
    // The next whole line; empty on end of file or when `timeout` runs out
    // (a negative time-out waits for ever).
    std::string recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const;

private:
    int fds_[2] = {-1, -1};
    mutable std::string pending_; // bytes read past the last returned line
};

} // namespace quorvane::test
