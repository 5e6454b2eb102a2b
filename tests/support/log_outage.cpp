/*
 * Makes a running program's log fail from outside and then parses what was written. One kind of
 * outage lowers the process's file-size limit, the other fills a small tmpfs with a filler file;
 * ending it raises the limit or removes the filler. For a full disk the log must lie in the folder
 * given by dir(), or filling the tmpfs does not touch it.
 */
#include "support/log_outage.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTmpfsBytes = 256 * 1024;
constexpr char kSummaryHead[] = "Summary: At this point in time, the Logger lost ";
constexpr char kSummaryTail[] = " because the log could not be written.";

// Reads both limits first and changes only the soft one, because an unprivileged process could not
// raise a lowered hard limit again. RLIM_INFINITY here means as far as the hard limit allows.
void set_soft_file_size_limit(pid_t pid, rlim_t bytes) {
    rlimit now{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &now), 0) << "prlimit " << pid;
    now.rlim_cur = bytes == RLIM_INFINITY ? now.rlim_max : bytes;
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &now, nullptr), 0) << "prlimit " << pid;
}

// A file of `bytes` zero bytes, written (tmpfs has no holes to hide them in).
void write_filler(const fs::path &path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(64 * 1024, '\0');
    while (bytes > 0) {
        const ssize_t n = ::write(fd, block.data(), std::min<uint64_t>(bytes, block.size()));
        if (n <= 0) break;
        bytes -= static_cast<uint64_t>(n);
    }
    ::close(fd);
}

} // namespace

std::string log_outage_name(LogOutageKind kind) {
    return kind == LogOutageKind::FileSizeLimit ? "file_size_limit" : "full_disk";
}

LogOutage::LogOutage(LogOutageKind kind) : kind_(kind) {
    if (kind_ != LogOutageKind::FullDisk) return;
    const fs::path at = dir_ / "tmpfs";
    fs::create_directory(at);
    const std::string options = "size=" + std::to_string(kTmpfsBytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        available_ = false;
        return;
    }
    // Set only once the mount has succeeded: an empty path makes dir() fall back to the plain
    // folder and the destructor skip the unmount.
    mount_ = at;
}

LogOutage::~LogOutage() {
    if (mount_.empty()) return;
    std::error_code ec;
    // The filler is already gone after end(); the error_code form keeps a failed removal from
    // throwing out of the destructor.
    fs::remove(mount_ / "filler", ec);
    // Lazily: a child still holding its log open must not keep the mount.
    (void)::umount2(mount_.c_str(), MNT_DETACH);
}

fs::path LogOutage::dir() const { return mount_.empty() ? dir_.path() : mount_; }

void LogOutage::begin(pid_t pid, const fs::path &log, uint64_t room) {
    if (kind_ == LogOutageKind::FileSizeLimit) {
        // The log must exist already, as its size is the base: 10000 bytes with a room of 2048
        // give a limit of 12048. The limit holds for every regular file the process writes, not
        // just the log.
        set_soft_file_size_limit(pid, fs::file_size(log) + room);
        return;
    }
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mount_.c_str(), &st), 0);
    const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free_bytes, room);
    // With 204800 bytes free and a room of 2048 the filler is 202752 bytes, written as three
    // blocks of 65536 and one of 6144.
    write_filler(mount_ / "filler", free_bytes - room);
}

void LogOutage::end(pid_t pid) {
    if (kind_ == LogOutageKind::FileSizeLimit) {
        set_soft_file_size_limit(pid, RLIM_INFINITY);
        return;
    }
    fs::remove(mount_ / "filler");
}

LogAfterOutage read_log_after_outage(const fs::path &log) {
    LogAfterOutage out;
    const std::string text = read_file(log);
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            out.ends_mid_line = true;
            break;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // A torn line stays, ended; cut inside "[LOGGER" it is a piece of it.
        const bool whole_head = line.rfind("[LOGGER", 0) == 0 && occurrences(line, "[LOGGER") == 1;
        // Accepts a proper beginning of the head, such as "[LOG", and also an empty line.
        const bool cut_head = line.size() < 7 && std::string_view("[LOGGER").substr(0, line.size()) == line;
        if (!whole_head && !cut_head) out.bad_lines.push_back(line);
        const size_t head = line.find(kSummaryHead);
        // The length test comes first so that the subtraction below cannot wrap around. The number
        // is read from right after the head, and stoull stops at the first character that is not a
        // digit.
        if (head != std::string::npos && line.size() > std::strlen(kSummaryTail) &&
            line.compare(line.size() - std::strlen(kSummaryTail), std::string::npos, kSummaryTail) == 0)
            out.lost.push_back(std::stoull(line.substr(head + std::strlen(kSummaryHead))));
    }
    return out;
}

// Counts without overlap, so "aa" occurs twice in "aaaa". `part` must not be empty, or the search
// would never move forward.
std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

} // namespace quorvane::test
