#include "support/test_helpers.hpp"

#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvane::test {

namespace {
ChildResult decode_status(int status) {
    ChildResult r;
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.signal = WTERMSIG(status);
    }
    return r;
}

int run_body(const std::function<int()> &body) {
    int rc = 1;
    try {
        rc = body();
    } catch (...) {
        rc = 99;
    }
    std::fflush(nullptr);
    return rc;
}
} // namespace

ChildResult run_in_child(const std::function<int()> &body, bool capture_output) {
    int fds[2] = {-1, -1};
    if (capture_output && pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (capture_output) {
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[1]);
        }
        _exit(run_body(body));
    }
    std::string out;
    if (capture_output) {
        close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    ChildResult r = wait_child(pid);
    r.output = std::move(out);
    return r;
}

pid_t spawn_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(run_body(body));
    return pid;
}

ChildResult wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    return decode_status(status);
}

ChildResult wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return decode_status(status);
        if (done < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            return wait_child(pid);
        }
        usleep(5000);
    }
}

std::string unique_shm_name(const std::string &prefix) {
    static std::atomic<unsigned> counter{0};
    return "/qvr_test_" + prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path &parent) {
    std::string tmpl = (parent / "qvr_test_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned file_mode(const std::filesystem::path &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

int temporaries_in(const std::filesystem::path &dir) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".tmp.") != std::string::npos) ++n;
    }
    return n;
}

} // namespace quorvane::test
