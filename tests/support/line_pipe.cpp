/*
 * Passes newline-ended text through one pipe shared across forks. The sender loops until the whole
 * line is written; the receiver gathers bytes in its process's own buffer and hands out one line
 * per call. Bytes read by one process are gone from the pipe for the others.
 */
#include "support/line_pipe.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quorvane::test {

LinePipe::LinePipe() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
}

LinePipe::~LinePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void LinePipe::send(const std::string &line) const {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text; the next round goes on from there.
        const ssize_t n = ::write(fds_[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string LinePipe::recv(std::chrono::milliseconds timeout) const {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout.count() < 0;
    const auto end = forever ? clock::time_point::max() : clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the clock is checked: after one read of "a\nb\nc", two
        // calls return "a" and "b" even with a zero time-out, while "c" waits for its newline.
        if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        int wait_ms = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) return {};
            wait_ms = static_cast<int>(left);
        }
        pollfd p{fds_[0], POLLIN, 0};
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return {};
        char buf[256];
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
}

} // namespace quorvane::test
