#pragma once
// Runs the built quorvane-producer (or another program) as a child process:
// with pipes for stdin, stdout and stderr, or under a pseudo-terminal.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::test {

struct ProgramRun {
    std::vector<std::string> args;            // after argv[0]
    std::string argv0;                        // empty: the program path
    std::string cwd;                          // empty: the test's own
    std::map<std::string, std::string> env;   // set on top of the test's environment
    std::string stdin_text;                   // fed through a pipe, then closed
    // Killed (exit_code -1) once this has passed; zero: a scaled minute. A
    // row passes what is left of its budget, so that it reports a hang itself.
    std::chrono::milliseconds limit{0};
};

struct ProgramResult {
    int exit_code = -1; // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
};

// Exchanges with a program under a pseudo-terminal: wait until `expect`
// shows in the output after the previous match, then type `send`.
struct PtyStep {
    std::string expect;
    std::string send;
};

struct PtyResult {
    int exit_code = -1;
    std::string output; // everything the terminal showed (stdout and stderr)
    bool all_steps_seen = false;
};

// QUORVANE_ACTOR_PASSWORD and PYTHONPATH of the test's own environment are
// never passed on; set them through `env`. QUORVANE_WAIT_SCALE is the test's
// time scale (test_timing.hpp) unless `env` sets it.
ProgramResult run_program(const std::string &path, const ProgramRun &run);
PtyResult run_in_pty(const std::string &path, const ProgramRun &run, const std::vector<PtyStep> &steps);

inline ProgramResult run_producer(const ProgramRun &run) { return run_program(QUORVANE_PRODUCER_EXE, run); }
inline PtyResult run_producer_in_pty(const ProgramRun &run, const std::vector<PtyStep> &steps) {
    return run_in_pty(QUORVANE_PRODUCER_EXE, run, steps);
}

// The usage text for a given argv[0].
std::string producer_usage(const std::string &argv0);

// The line of `text` that starts with `prefix` (prefix removed), if any.
std::optional<std::string> line_after(const std::string &text, const std::string &prefix);

} // namespace quorvane::test
