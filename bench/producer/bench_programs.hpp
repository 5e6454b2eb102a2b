#pragma once
// The programs a producer bench run starts: a child process with its output
// in a file, pinned to a core when asked, stopped with SIGTERM and, after a
// bounded wait, SIGKILL.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::bench {

class ChildProgram {
public:
    // Starts `path` with `args`; stdout and stderr go to `log_path`, stdin is
    // /dev/null, PYTHONPATH is dropped. cpu < 0: not pinned.
    ChildProgram(const std::string &path, const std::vector<std::string> &args, const std::string &log_path,
                 int cpu = -1);
    // Kills a program still running.
    ~ChildProgram();
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;

    // True once the log holds `text`; false when the program ended first or
    // at the time-out.
    bool wait_for_text(const std::string &text, std::chrono::milliseconds timeout) const;
    // SIGTERM, then SIGKILL after `grace`: the exit code, or -1 when killed
    // by a signal.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    bool running() const;
    std::string log() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    mutable bool reaped_ = false;
    mutable int status_ = 0;
    std::string log_path_;
};

// Every text of `path`.
std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);

} // namespace quorvane::bench
