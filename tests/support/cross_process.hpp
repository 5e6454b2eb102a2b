#pragma once
// Small aids of tests with several processes: a pipe one process signals and
// another waits on, and whether a shared-memory segment is there.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorvane::test {

// Made before fork, so parent and children share both ends; wait() blocks
// until some process signals.
class Pipe {
public:
    Pipe() {
        if (pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void signal() const {
        const char c = 'x';
        (void)!write(fds_[1], &c, 1);
    }
    bool wait() const {
        char c = 0;
        return read(fds_[0], &c, 1) == 1;
    }

private:
    int fds_[2] = {-1, -1};
};

// `name` as given to shm_open ("/qvr_test_...").
inline bool shm_exists(const std::string &name) { return std::filesystem::exists("/dev/shm" + name); }

// Plants a shared-memory object the way another local user could: made by a
// forked child as `uid` (needs root unless it is our own), with exactly
// `mode`, `size` bytes long and starting with "planted". True when made.
inline bool plant_shm_object(const std::string &name, uid_t uid, unsigned mode, off_t size = 8192) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(10);
        umask(0);
        const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
        if (fd < 0) _exit(11);
        if (ftruncate(fd, size) != 0 || write(fd, "planted", 8) != 8) _exit(12);
        close(fd);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether a planted object is as plant_shm_object left it: same size, mode
// and first bytes.
inline bool planted_unchanged(const std::string &name, unsigned mode, off_t size = 8192) {
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    struct stat st {};
    char text[8] = {};
    const bool same = fstat(fd, &st) == 0 && st.st_size == size && (st.st_mode & 0777) == mode &&
                      read(fd, text, sizeof(text)) == 8 && std::string(text) == "planted";
    close(fd);
    return same;
}

} // namespace quorvane::test
