// The watcher's own output may have nowhere to go: stderr closed, on a full
// disk, or a pipe whose reader is gone. The shutdown must still happen, and
// the self-pipe must never be closed under a handler that is still writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "signal_child.hpp"
#include "signal_child_checks.hpp"
#include "utils/interactive_signal_handler.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kProgram = "qvr-signal-test";

enum class Stderr { Closed, DevFull, PipeWithoutReader };

struct OutputCase {
    const char *name;
    Stderr stderr_kind;
    int signo;
    bool force_interactive; // the prompt is tried and cannot be shown
};

// Points stderr where the case wants it; stdout stays with the test.
bool break_stderr(Stderr kind) {
    switch (kind) {
    case Stderr::Closed:
        return ::close(STDERR_FILENO) == 0;
    case Stderr::DevFull: {
        const int fd = ::open("/dev/full", O_WRONLY);
        return fd >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO && ::close(fd) == 0;
    }
    case Stderr::PipeWithoutReader: {
        ::signal(SIGPIPE, SIG_IGN);
        int p[2];
        if (::pipe(p) != 0) return false;
        ::close(p[0]);
        return ::dup2(p[1], STDERR_FILENO) == STDERR_FILENO && ::close(p[1]) == 0;
    }
    }
    return false;
}

class SignalHandlerBrokenStderr : public ::testing::TestWithParam<OutputCase> {};

TEST_P(SignalHandlerBrokenStderr, ShutdownFlagIsSetAndTheProgramEndsNormally) {
    const OutputCase tc = GetParam();
    ConsoleChild c = ConsoleChild::with_pipes([tc] {
        CHILD_CHECK(break_stderr(tc.stderr_kind));
        std::atomic<bool> flag{false};
        InteractiveSignalHandler handler({kProgram, 5, tc.force_interactive, false}, &flag);
        handler.set_status_callback([] { return std::string("  status"); });
        handler.install();
        std::printf("READY\n");
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        handler.uninstall();
        std::printf("FLAG=%d\n", flag.load() ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(c.expect("READY\n")) << c.output();
    // The child prints its flag as soon as it is set.
    EXPECT_TRUE(c.signal_until(tc.signo, "FLAG=1\n")) << c.output();
    const ChildResult r = c.finish();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
}

std::vector<OutputCase> output_cases() {
    std::vector<OutputCase> cases;
    const std::pair<Stderr, const char *> kinds[] = {
        {Stderr::Closed, "Closed"}, {Stderr::DevFull, "DevFull"}, {Stderr::PipeWithoutReader, "PipeWithoutReader"}};
    static std::vector<std::string> names; // the cases keep pointers into it
    names.reserve(12);
    for (const auto &[kind, kind_name] : kinds) {
        for (int signo : {SIGINT, SIGTERM}) {
            for (bool prompt : {false, true}) {
                names.push_back(fmt::format("{}_{}_{}", kind_name, signo == SIGINT ? "SIGINT" : "SIGTERM",
                                            prompt ? "Prompt" : "NoTerminal"));
                cases.push_back({names.back().c_str(), kind, signo, prompt});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalHandlerBrokenStderr, ::testing::ValuesIn(output_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

void counting_handler(int) {}

// Signals land on another thread while uninstall closes the pipe; the
// descriptors the pipe had are reused at once by a fresh pipe of the
// program's own, which must never receive a byte from the handler.
TEST(SignalHandlerSelfPipe, UninstallNeverLetsAHandlerWriteIntoAReusedDescriptor) {
    const ChildResult r = run_in_child([] {
        ::signal(SIGINT, counting_handler);
        for (int round = 0; round < 200; ++round) {
            InteractiveSignalHandler handler({kProgram, 5, false, true}, nullptr);
            handler.install();
            std::atomic<bool> go{false};
            std::thread sender([&go] {
                while (!go.load()) {
                }
                ::raise(SIGINT); // runs the handler on this thread
            });
            go.store(true);
            handler.uninstall();
            int mine[2];
            CHILD_CHECK(::pipe2(mine, O_NONBLOCK) == 0);
            sender.join();
            char byte = 0;
            const ssize_t n = ::read(mine[0], &byte, 1);
            ::close(mine[0]);
            ::close(mine[1]);
            CHILD_CHECK(n == -1 && errno == EAGAIN);
        }
        return 0;
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

} // namespace
} // namespace quorvane::test
