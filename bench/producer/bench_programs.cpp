/*
 * Starts a child program with its output sent to a log file, then watches and ends it through that
 * file and its process id. The constructor forks and execs; afterwards running() polls the child
 * and stores its exit status once collected. Both wait_for_text() and stop() build on that poll,
 * so the status is reaped once and reused.
 */
#include "bench_programs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace quorvane::bench {

// A file that cannot be opened yields an empty string, not an error.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
}

ChildProgram::ChildProgram(const std::string &path, const std::vector<std::string> &args, const std::string &log_path,
                           int cpu)
    : log_path_(log_path) {
    // Everything exec needs is built before fork.
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers refer into argv_store, so it must not change or go away before execve.
    for (auto &s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    // The prefix includes "=", so a variable such as PYTHONPATH_X=1 is still passed on.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) env_store.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu >= 0) CPU_SET(cpu, &set);

    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) throw std::runtime_error("cannot open '" + log_path + "'");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Set before execve, which keeps the affinity, so the program starts out pinned.
        if (cpu >= 0) ::sched_setaffinity(0, sizeof set, &set);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
}

ChildProgram::~ChildProgram() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        stop(std::chrono::seconds(5));
    }
}

bool ChildProgram::running() const {
    if (reaped_) return false;
    const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    // Once reaped, the pid may be reused, so later calls must neither wait on it nor signal it.
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

bool ChildProgram::wait_for_text(const std::string &text, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        // Reads the log again, since the text may have arrived between the first search and the
        // exit or time-out.
        if (!running() || std::chrono::steady_clock::now() >= end) return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ChildProgram::stop(std::chrono::milliseconds grace) {
    if (running()) ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + grace;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    // Exit code 3 gives 3, a failed execve gives 127, and death by SIGKILL gives -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string ChildProgram::log() const { return read_text(log_path_); }

} // namespace quorvane::bench
