#pragma once
// A program's log made unwritable from outside for a while, and the checks of
// what the log says afterwards. Two kinds: the file-size limit of the running
// process lowered and lifted again with prlimit(2) (the program must ignore
// SIGXFSZ), and a small tmpfs filled up and freed again (mounting needs
// privileges: available() is false where it is refused).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace quorvane::test {

enum class LogOutageKind { FileSizeLimit, FullDisk };

// For test names: "file_size_limit", "full_disk".
std::string log_outage_name(LogOutageKind kind);

class LogOutage {
public:
    explicit LogOutage(LogOutageKind kind);
    ~LogOutage(); // ends a full disk and unmounts its tmpfs
    LogOutage(const LogOutage &) = delete;
    LogOutage &operator=(const LogOutage &) = delete;

    bool available() const { return available_; }
    // The folder for the log: on the tmpfs, or a plain temporary folder.
    std::filesystem::path dir() const;
    // Leaves room for about `room` more bytes of `log`, written by `pid`.
    void begin(pid_t pid, const std::filesystem::path &log, uint64_t room = 2048);
    // The log can be written again.
    void end(pid_t pid);

private:
    LogOutageKind kind_;
    bool available_ = true;
    TempDir dir_;
    std::filesystem::path mount_;
};

// The program's stderr line that says its log lines are being lost.
inline constexpr const char *kLogLossNotice = "Logger: cannot write to ";

// What a log holds after an outage.
struct LogAfterOutage {
    std::vector<std::string> bad_lines; // not one "[LOGGER" line each: glued, or a torn one not ended
    bool ends_mid_line = false;
    std::vector<uint64_t> lost;         // the count of each summary line
};
LogAfterOutage read_log_after_outage(const std::filesystem::path &log);

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &part);

} // namespace quorvane::test
