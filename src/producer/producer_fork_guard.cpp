/*
 * Detects that the current process is a fork of the role: a handler registered with pthread_atfork
 * sets a flag in the child, and the checks read it to exit or throw. install_fork_guard must run
 * before the fork, or the child goes unnoticed.
 */
#include "producer_fork_guard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quorvane::producer {

namespace {

std::atomic<bool> g_forked_child{false};
std::once_flag g_installed;

extern "C" void note_forked_child() { g_forked_child.store(true); }

} // namespace

void install_fork_guard() {
    // Registered once, as pthread_atfork would add another handler on each call.
    std::call_once(g_installed, [] { ::pthread_atfork(nullptr, nullptr, note_forked_child); });
}

bool in_forked_child() noexcept { return g_forked_child.load(std::memory_order_relaxed); }

void leave_if_forked_child(const char *where) noexcept {
    if (!in_forked_child()) return;
    // write(2) only: the logger's worker thread does not exist in the child.
    const char head[] = "[prod] a process forked by the script returned into ";
    const char tail[] = "; it exits without touching the role's channel\n";
    // The length leaves out the terminating NUL; a failed write is ignored because the process
    // exits anyway.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, head, sizeof head - 1);
    n = ::write(STDERR_FILENO, where, std::strlen(where));
    n = ::write(STDERR_FILENO, tail, sizeof tail - 1);
    ::_exit(1);
}

void require_role_process(const char *call) {
    if (in_forked_child())
        throw std::runtime_error(std::string(call) + ": not available in a forked child of the role process");
}

} // namespace quorvane::producer
