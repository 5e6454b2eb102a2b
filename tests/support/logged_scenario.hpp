#pragma once
// A test scenario run in a forked child that starts the Logger (and, as asked,
// ZMQContext, CryptoUtils, DataExchangeHub, FileLock and JsonConfig) lifecycle modules under one
// LifecycleGuard, which works once per process. The Logger writes into a
// temporary file the scenario can read back; the child's gtest failures make
// it exit 1, which fails the calling test.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "utils/logger.hpp"

namespace quorvane::test {

// Occurrences of `needle` in `text`, overlapping ones included.
size_t count_of(const std::string &text, const std::string &needle);

// The scenario child's log file; every read flushes the Logger first, so a
// line logged just before is there.
class ScenarioLog {
public:
    explicit ScenarioLog(std::filesystem::path path) : path_(std::move(path)) {}
    std::string text() const;
    size_t count(const std::string &needle) const { return count_of(text(), needle); }
    bool has(const std::string &needle) const { return count(needle) > 0; }
    // Polls for `needle` until `timeout`, calling `poke` between looks (e.g.
    // to wake a worker that logs only when it has something to do).
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout,
                  const std::function<void()> &poke = {}) const;
    // The same until `end`, taken as it is (a row's budget has scaled it).
    bool wait_for(const std::string &needle, std::chrono::steady_clock::time_point end,
                  const std::function<void()> &poke = {}) const;
    // Lines of a request's retries (`retry_line`) together with the
    // messenger's discards of late answers: on a slow machine a try may
    // outlive its wait, its answer then discarded as late instead of retried.
    // Waits (scaled `bound`) for the logger thread until there are `n`;
    // returns how many there are.
    size_t retries_or_late(const std::string &retry_line, size_t n,
                           std::chrono::milliseconds bound = std::chrono::seconds(2)) const;

private:
    std::filesystem::path path_;
};

using Scenario = std::function<void(const ScenarioLog &)>;

// When the child copies its log file into its output (which the caller gets).
enum class LogEcho { Never, OnFailure, Always };

// What a scenario child starts besides the Logger, and what it shows.
// Chain the setters: ScenarioSetup().with_zmq_context().with_hub().
struct ScenarioSetup {
    bool zmq_context = false; // the ZMQContext module
    bool hub = false;         // CryptoUtils and DataExchangeHub, which the factories and the hub need
    bool file_config = false; // FileLock and JsonConfig, which file locks and JSON configurations need
    utils::Logger::Level level = utils::Logger::Level::DEBUG;
    LogEcho echo_log = LogEcho::Never;
    bool library_waits_scaled = false; // QUORVANE_WAIT_SCALE set to the test's scale in the child
    std::function<void()> after_guard; // runs in the child once the guard has stopped the modules

    ScenarioSetup &with_zmq_context() {
        zmq_context = true;
        return *this;
    }
    ScenarioSetup &with_hub() {
        hub = true;
        return *this;
    }
    ScenarioSetup &with_file_config() {
        file_config = true;
        return *this;
    }
    ScenarioSetup &at_level(utils::Logger::Level l) {
        level = l;
        return *this;
    }
    ScenarioSetup &echoing_log(LogEcho when) {
        echo_log = when;
        return *this;
    }
    // The library's fixed waits for a broker's answer (5 s) stretch with the
    // test's scale, for rows whose broker answers them; a row that waits one
    // out keeps the shipped length. Read once per process: the child sets it
    // before its first use (the parent test process makes no messenger).
    ScenarioSetup &with_library_waits_scaled() {
        library_waits_scaled = true;
        return *this;
    }
    ScenarioSetup &then_after_guard(std::function<void()> check) {
        after_guard = std::move(check);
        return *this;
    }
};

// The body of a scenario child: returns its exit code (1 on a gtest failure).
int scenario_main(const Scenario &scenario, const ScenarioSetup &setup = {});

// Runs `scenario` in a forked child and waits for it; expects it to exit 0.
// Returns the child's output (console lines logged before the file sink was
// set, then the log file when echoed).
std::string run_logged_scenario(const Scenario &scenario, const ScenarioSetup &setup = {});

// Forks a scenario child that runs beside others; wait for it with wait_child.
pid_t spawn_logged_scenario(const Scenario &scenario, const ScenarioSetup &setup = {});

} // namespace quorvane::test
