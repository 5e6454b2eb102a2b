/*
 * Starts a program with a prepared argument list and environment, gathers its output until the
 * stream ends or a deadline passes, and reports the exit code. Both runners go through the same
 * stages: ExecImage is filled before the fork, the child goes straight to exec_child, the parent
 * polls with the time that remains, and wait_exit reaps the child. run_program keeps stdout and
 * stderr apart through pipes, while run_in_pty sees one merged terminal stream and types replies
 * as the expected texts appear. The last two functions give the expected usage text and pick a
 * line out of captured output.
 */
#include "support/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/test_timing.hpp"

extern char **environ;

namespace quorvane::test {

namespace {

// Only catches a hang: a program under the sanitizers runs many times slower.
std::chrono::milliseconds run_limit(const ProgramRun &run) {
    return run.limit.count() > 0 ? run.limit : scaled(std::chrono::seconds(60));
}

// argv and envp are built before fork: a forked child of a threaded test
// binary may only make async-signal-safe calls.
struct ExecImage {
    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    // These point into the strings of the two stores, so the stores must stay unchanged, and the
    // object uncopied, until execve has run.
    std::vector<char *> argv;
    std::vector<char *> envp;

    ExecImage(const std::string &path, const ProgramRun &run) {
        argv_store.push_back(run.argv0.empty() ? path : run.argv0);
        argv_store.insert(argv_store.end(), run.args.begin(), run.args.end());
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // Inherited entries that `run.env` overrides are dropped rather than followed by a
            // second entry: with duplicates, getenv usually finds the first, which would be the
            // inherited value.
            if (name == "QUORVANE_ACTOR_PASSWORD" || name == "QUORVANE_WAIT_SCALE" || name == "PYTHONPATH" ||
                run.env.count(name) != 0)
                continue;
            env_store.push_back(entry);
        }
        for (const auto &[k, v] : run.env) env_store.push_back(k + "=" + v);
        // The program's own fixed waits (a broker reply) stretch like the
        // test's bounds.
        if (run.env.count("QUORVANE_WAIT_SCALE") == 0)
            env_store.push_back("QUORVANE_WAIT_SCALE=" + std::to_string(time_scale()));
        // Pointers are taken only once both stores are complete, since a later push_back could
        // reallocate and move the strings. The null at the end of each array is what execve stops
        // at.
        for (auto &s : argv_store) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto &s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// Exit code 126 means the working directory could not be entered and 127 that execve failed, as in
// a shell. _exit skips the atexit handlers and stdio buffers inherited from the test, which would
// otherwise run or be flushed twice.
[[noreturn]] void exec_child(const std::string &path, const ProgramRun &run, ExecImage &image) {
    if (!run.cwd.empty() && ::chdir(run.cwd.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), image.argv.data(), image.envp.data());
    ::_exit(127);
}

int wait_exit(pid_t pid, bool timed_out) {
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timed-out run gives -1 even if the program managed to exit by itself just before the
    // signal.
    if (timed_out || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Clamped at 0 because poll takes a negative timeout as no limit. Fractions are cut off, so 0.7 ms
// left gives 0, which callers treat as expired.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

ProgramResult run_program(const std::string &path, const ProgramRun &run) {
    ExecImage image(path, run);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program, while the copies made by dup2
    // stay open. If the program inherited the write end of its own stdin, it would never see end
    // of file there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        exec_child(path, run, image);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Small inputs only: a pipe holds 64 KiB, so this write never blocks.
    if (!run.stdin_text.empty()) {
        [[maybe_unused]] const ssize_t n = ::write(in[1], run.stdin_text.data(), run.stdin_text.size());
    }
    ::close(in[1]);

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + run_limit(run);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    bool timed_out = false;
    // Runs until both streams reach end of file, which can happen only because the parent closed
    // its own copies of the write ends above.
    while (open_fds > 0) {
        const int left = remaining_ms(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        if (::poll(fds, 2, left) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included: data still in the pipe comes out
            // first, and only then does read return 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream keeps its slot and
                // `sinks` stays matched by index.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // After a time-out or a failed poll, streams may still be open here.
    for (const pollfd &p : fds)
        if (p.fd >= 0) ::close(p.fd);
    result.exit_code = wait_exit(pid, timed_out);
    return result;
}

PtyResult run_in_pty(const std::string &path, const ProgramRun &run, const std::vector<PtyStep> &steps) {
    ExecImage image(path, run);
    int master = -1;
    // The child gets the terminal as stdin, stdout and stderr; the parent holds just the master
    // side, used for both reading and typing.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_child(path, run, image);

    PtyResult result;
    std::size_t step = 0;
    std::size_t search_from = 0;
    const auto deadline = std::chrono::steady_clock::now() + run_limit(run);
    bool timed_out = false;
    for (;;) {
        // A loop, because one read can bring the texts of several steps at once.
        while (step < steps.size()) {
            const std::size_t at = result.output.find(steps[step].expect, search_from);
            if (at == std::string::npos) break;
            // Searching on from the end of the match lets two steps expect the same prompt: in
            // "Password: \r\nPassword: " the first matches at 0, the search resumes at 9 and the
            // second matches at 12. Typed text that the terminal echoes lands in the output as
            // well and can satisfy a later step.
            search_from = at + steps[step].expect.size();
            const std::string &send = steps[step].send;
            [[maybe_unused]] const ssize_t n = ::write(master, send.data(), send.size());
            ++step;
        }
        const int left = remaining_ms(deadline);
        if (left == 0) {
            timed_out = true;
            break;
        }
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue; // the deadline check above ends the run; a read would block
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break; // EIO: the child closed its side of the terminal
        }
    }
    ::close(master);
    // Also true for an empty list of steps.
    result.all_steps_seen = step == steps.size();
    result.exit_code = wait_exit(pid, timed_out);
    return result;
}

// The name goes into three lines as given, and the blanks before each # are fixed, so those
// columns shift with its length.
std::string producer_usage(const std::string &p) {
    return "Usage:\n"
           "  " + p + " --init [<producer_dir>]            # Create role directory\n"
           "  " + p + " <producer_dir>                     # Run from directory\n"
           "  " + p + " --config <path.json> [--validate | --keygen | --run]\n"
           "\n"
           "Options:\n"
           "  --init [dir]    Create role directory with config template; exit 0\n"
           "  --name <name>   Role name for --init (skips interactive prompt)\n"
           "  <role_dir>      Role directory containing <role>.json\n"
           "  --config <path> Path to role JSON config file\n"
           "  --validate      Validate config + script; exit 0 on success\n"
           "  --keygen        Generate NaCl keypair at auth.keyfile path; exit 0\n"
           "  --log-file <p>  Redirect log output to file instead of stderr\n"
           "  --run           Explicit run mode (default when no other mode given)\n"
           "  --help          Show this message\n";
}

// The first matching line wins, and a last line without a newline counts too. A line equal to the
// prefix gives an empty string, not nullopt.
std::optional<std::string> line_after(const std::string &text, const std::string &prefix) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind(prefix, 0) == 0) {
            std::string rest = line.substr(prefix.size());
            // A terminal turns "\n" into "\r\n", so "key: xy\r\n" with prefix "key: " must lose
            // the '\r' to give "xy".
            if (!rest.empty() && rest.back() == '\r') rest.pop_back();
            return rest;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

} // namespace quorvane::test
