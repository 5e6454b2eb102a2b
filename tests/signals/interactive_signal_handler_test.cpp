// Console behaviour of the interactive signal handler, seen from outside:
// each case runs a child program that installs the handler, sends it real
// signals and reads what it prints, on a pseudo-terminal or through pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "signal_child.hpp"
#include "utils/interactive_signal_handler.hpp"
#include "utils/logger.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kProgram = "qvr-signal-test";
constexpr const char *kStatusText = "  role: producer, 3 consumers attached";

enum class Status { None, Text, Empty, Throws };
enum class Console { Pipes, Pty };

struct ChildPlan {
    SignalHandlerConfig cfg{kProgram, 5, false, false};
    Status status = Status::Text;
    bool flag_preset = false;
    bool stay_alive = false;      // keep running after the outcome until ended from outside
    bool double_delivery = false; // two signals land before the watcher can look
    bool without_pipe = false;    // no descriptors left for the self-pipe: the watcher polls
};

void exhaust_descriptors(std::vector<int> &held) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &rl);
    for (;;) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
}

// The child program: installs the handler, says READY, then runs until the
// watcher thread has ended (an outcome) and reports the flag.
int handler_child(const ChildPlan &plan) {
    std::atomic<bool> flag{plan.flag_preset};
    InteractiveSignalHandler handler(plan.cfg, &flag);
    switch (plan.status) {
    case Status::None:
        break;
    case Status::Text:
        handler.set_status_callback([] { return std::string(kStatusText); });
        break;
    case Status::Empty:
        handler.set_status_callback([] { return std::string(); });
        break;
    case Status::Throws:
        handler.set_status_callback([]() -> std::string { throw std::runtime_error("no status"); });
        break;
    }

    const std::set<int> before = thread_ids(); // lists a folder: needs a descriptor
    std::vector<int> held;
    if (plan.without_pipe) {
        // One cycle first: the sanitizer runtime checks the watcher's thread
        // state once and then remembers it; the check needs a pipe of its own.
        handler.install();
        handler.uninstall();
        exhaust_descriptors(held);
    }
    handler.install();
    for (int fd : held) close(fd);
    const int watcher = new_thread(before, thread_ids());
    if (watcher < 0) return 11;

    if (plan.double_delivery) {
        // Each raise runs the handler before it returns. Without the pipe
        // the watcher only looks every 500 ms, so both land before it does.
        raise(SIGTERM);
        raise(SIGINT);
    }
    std::printf("READY\n");
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
    while (std::chrono::steady_clock::now() < deadline && (plan.stay_alive || thread_alive(watcher)))
        std::this_thread::sleep_for(10ms);
    std::printf("FLAG=%d\n", flag.load() ? 1 : 0);
    std::fflush(stdout);
    handler.uninstall();
    return 0;
}

ConsoleChild start(Console console, const ChildPlan &plan) {
    auto body = [plan] { return handler_child(plan); };
    return console == Console::Pty ? ConsoleChild::on_pty(body) : ConsoleChild::with_pipes(body);
}

std::string re_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Banner, status block and question, byte for byte.
std::string prompt_pattern(const std::string &status, int timeout_s) {
    return "\n\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\] " + re_escape(kProgram) + " interrupted\n\n" +
           (status.empty() ? "" : re_escape(status) + "\n\n") +
           re_escape(fmt::format("Shut down? (y/[n], {}s timeout) ", timeout_s));
}

const char *console_name(Console c) { return c == Console::Pty ? "pty" : "pipes"; }

// ---------------------------------------------------------------------------
// Without a terminal the first signal decides at once.

TEST(SignalHandlerNoTerminal, FirstSignalShutsDownAndProgramEndsNormally) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        ConsoleChild c = start(Console::Pipes, ChildPlan{});
        ASSERT_TRUE(c.expect("READY\n"));
        EXPECT_TRUE(c.signal_until(signo, fmt::format("{}: signal received, shutting down.\n", kProgram))) << c.output();
        const ChildResult r = c.finish();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Shut down?"), std::string::npos) << r.output;
    }
}

TEST(SignalHandlerNoTerminal, SecondSignalChangesNothingThirdEndsWithStatus1) {
    ChildPlan plan;
    plan.stay_alive = true;
    ConsoleChild c = start(Console::Pipes, plan);
    ASSERT_TRUE(c.expect("READY\n"));
    ASSERT_TRUE(c.signal_until(SIGINT, fmt::format("{}: signal received, shutting down.\n", kProgram))) << c.output();
    const size_t seen = c.output().size();

    c.signal(SIGINT);
    c.drain_for(300ms);
    EXPECT_EQ(c.output().size(), seen) << c.output();
    int status = 0;
    EXPECT_EQ(waitpid(c.pid(), &status, WNOHANG), 0) << "the second signal ended the child";

    // A delivery that never reached the handler does not count: send until
    // the child has ended.
    EXPECT_TRUE(c.signal_until_end(SIGTERM));
    const ChildResult r = c.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.find("FLAG="), std::string::npos) << r.output;
}

TEST(SignalHandlerNoTerminal, WithoutSelfPipeTheWatcherPollsTheCounter) {
    ChildPlan plan;
    plan.without_pipe = true;
    ConsoleChild c = start(Console::Pipes, plan);
    ASSERT_TRUE(c.expect("READY\n")) << c.output();
    EXPECT_TRUE(c.signal_until(SIGINT, fmt::format("{}: signal received, shutting down.\n", kProgram))) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
}

TEST(SignalHandlerNoTerminal, ForcedInteractivePromptsAndReadsStdin) {
    ChildPlan plan;
    plan.cfg.force_interactive = true;
    ConsoleChild c = start(Console::Pipes, plan);
    ASSERT_TRUE(c.expect("READY\n"));
    ASSERT_TRUE(c.signal_until_regex(SIGINT, prompt_pattern(kStatusText, 5))) << c.output();
    c.send("y\n");
    EXPECT_TRUE(c.expect("Shutdown confirmed.\n")) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
}

// ---------------------------------------------------------------------------
// Both consoles.

TEST(SignalHandlerAnyConsole, ThreeQuickSignalsEndWithStatus1) {
    for (Console console : {Console::Pipes, Console::Pty}) {
        SCOPED_TRACE(console_name(console));
        ChildPlan plan;
        plan.stay_alive = true;
        ConsoleChild c = start(console, plan);
        ASSERT_TRUE(c.expect("READY\n"));
        // A signal still pending absorbs a repeat of itself: the first SIGINT
        // is seen to arrive before the second is sent.
        ASSERT_TRUE(c.signal_until(SIGINT, console == Console::Pty ? "Shut down?" : "shutting down.")) << c.output();
        c.signal(SIGTERM);
        EXPECT_TRUE(c.signal_until_end(SIGINT));
        const ChildResult r = c.finish();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.output.find("FLAG="), std::string::npos) << r.output;
    }
}

TEST(SignalHandlerAnyConsole, TwoSignalsBeforeTheWatcherLooksConfirmAtOnce) {
    for (Console console : {Console::Pipes, Console::Pty}) {
        SCOPED_TRACE(console_name(console));
        ChildPlan plan;
        plan.double_delivery = true;
        plan.without_pipe = true;
        ConsoleChild c = start(console, plan);
        EXPECT_TRUE(c.expect("Shutdown confirmed (double interrupt).\n")) << c.output();
        const ChildResult r = c.finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Shut down?"), std::string::npos) << r.output;
    }
}

// ---------------------------------------------------------------------------
// On a terminal: outcomes that need no prompt.

struct NoPromptCase {
    const char *name;
    bool force_non_interactive;
    bool flag_preset;
    std::string expected;
};

class SignalHandlerTerminalNoPrompt : public ::testing::TestWithParam<NoPromptCase> {};

TEST_P(SignalHandlerTerminalNoPrompt, DecidesWithoutAsking) {
    const NoPromptCase &tc = GetParam();
    ChildPlan plan;
    plan.cfg.force_non_interactive = tc.force_non_interactive;
    plan.cfg.force_interactive = true; // force_non_interactive wins over it
    plan.flag_preset = tc.flag_preset;
    ConsoleChild c = start(Console::Pty, plan);
    ASSERT_TRUE(c.expect("READY\n"));
    EXPECT_TRUE(c.signal_until(SIGINT, tc.expected)) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("interrupted"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Shut down?"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalHandlerTerminalNoPrompt,
    ::testing::Values(
        NoPromptCase{"ForcedNonInteractive", true, false,
                     fmt::format("{}: signal received, shutting down.\n", kProgram)},
        NoPromptCase{"FlagAlreadySet", false, true, fmt::format("{}: shutdown already in progress.\n", kProgram)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// On a terminal: the prompt, driven step by step.

struct Step {
    enum Kind { Type, Prompt, Expect, SignalUntilPrompt, SignalUntilText } kind;
    std::string text;
    int signo = SIGINT;
};

Step type(std::string text) { return {Step::Type, std::move(text)}; }
Step prompt() { return {Step::Prompt, {}}; }
Step expect(std::string text) { return {Step::Expect, std::move(text)}; }
// After a resume: signals until the prompt shows again. A delivery that lands
// while the watcher is still resuming is forgotten, so it is sent again.
Step sig_until_prompt(int signo = SIGINT) { return {Step::SignalUntilPrompt, {}, signo}; }
// Signals until `text` appears (a delivery lost before the handler is sent again).
Step sig_until(std::string text, int signo = SIGINT) { return {Step::SignalUntilText, std::move(text), signo}; }

const std::string kConfirmed = "Shutdown confirmed.\n";
const std::string kDoubleInterrupt = "Shutdown confirmed (double interrupt).\n";
const std::string kResumed = "Resuming operation.\n";

struct PromptCase {
    const char *name;
    int timeout_s;
    Status status;
    std::vector<Step> steps;
};

std::string shown_status(Status s) {
    switch (s) {
    case Status::Text:
        return kStatusText;
    case Status::Throws:
        return "  (status callback threw an exception)";
    default:
        return {};
    }
}

class SignalHandlerTerminalPrompt : public ::testing::TestWithParam<PromptCase> {};

TEST_P(SignalHandlerTerminalPrompt, FollowsTheAnswers) {
    const PromptCase &tc = GetParam();
    ChildPlan plan;
    plan.cfg.prompt_timeout_s = tc.timeout_s;
    plan.status = tc.status;
    ConsoleChild c = start(Console::Pty, plan);
    ASSERT_TRUE(c.expect("READY\n"));
    for (size_t i = 0; i < tc.steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step &s = tc.steps[i];
        switch (s.kind) {
        case Step::Type:
            c.send(s.text);
            break;
        case Step::Prompt:
            ASSERT_TRUE(c.expect_regex(prompt_pattern(shown_status(tc.status), tc.timeout_s))) << c.output();
            break;
        case Step::Expect:
            ASSERT_TRUE(c.expect(s.text)) << c.output();
            break;
        case Step::SignalUntilPrompt:
            ASSERT_TRUE(c.signal_until_regex(s.signo, prompt_pattern(shown_status(tc.status), tc.timeout_s), 10s, 1s))
                << c.output();
            break;
        case Step::SignalUntilText:
            ASSERT_TRUE(c.signal_until(s.signo, s.text)) << c.output();
            break;
        }
    }
    const ChildResult r = c.finish();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("FLAG=1\n"), std::string::npos) << r.output;
    // Only a second signal at the prompt is told as a double interrupt.
    const bool second_signal = std::any_of(tc.steps.begin(), tc.steps.end(),
                                           [](const Step &s) { return s.text == kDoubleInterrupt; });
    if (!second_signal) {
        EXPECT_EQ(r.output.find("double interrupt"), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalHandlerTerminalPrompt,
    ::testing::Values(
        PromptCase{"AnswerY", 5, Status::Text, {sig_until_prompt(), type("y\n"), expect(kConfirmed)}},
        PromptCase{"AnswerCapitalYes", 5, Status::Text, {sig_until_prompt(SIGTERM), type("Yes\n"), expect(kConfirmed)}},
        // The terminal's own interrupt character, as a user's Ctrl-C.
        PromptCase{"CtrlCOnTheTerminal", 5, Status::Text, {type("\x03"), prompt(), type("y\n"), expect(kConfirmed)}},
        // Resuming resets the counter: the next signal asks again instead of counting as the second.
        PromptCase{"AnswerNThenPromptAgain",
                   5,
                   Status::Text,
                   {sig_until_prompt(), type("n\n"), expect(kResumed), sig_until_prompt(), type("y\n"),
                    expect(kConfirmed)}},
        PromptCase{"EmptyLineResumes",
                   5,
                   Status::Text,
                   {sig_until_prompt(), type("\n"), expect(kResumed), sig_until_prompt(), type("Y\n"),
                    expect(kConfirmed)}},
        PromptCase{"NoAnswerTimesOut",
                   1,
                   Status::Text,
                   {sig_until_prompt(), expect("No answer for 1s \u2014 resuming operation.\n"), sig_until_prompt(),
                    type("y\n"), expect(kConfirmed)}},
        PromptCase{"SecondSignalDuringPromptConfirms", 5, Status::Text, {sig_until_prompt(), sig_until(kDoubleInterrupt)}},
        // A second Ctrl-C typed at the prompt, as the user gives it.
        PromptCase{"SecondCtrlCOnTheTerminal", 5, Status::Text, {type("\x03"), prompt(), type("\x03"), expect(kDoubleInterrupt)}},
        PromptCase{"EmptyStatusTextShowsNoStatusBlock", 5, Status::Empty, {sig_until_prompt(), type("y\n"), expect(kConfirmed)}},
        PromptCase{"NoStatusCallback", 5, Status::None, {sig_until_prompt(), type("y\n"), expect(kConfirmed)}},
        PromptCase{"ThrowingStatusCallback", 5, Status::Throws, {sig_until_prompt(), type("y\n"), expect(kConfirmed)}}),
    [](const auto &info) { return std::string(info.param.name); });

// uninstall while the prompt waits: the wake byte confirms, uninstall returns
// once the watcher is joined.
TEST(SignalHandlerTerminal, UninstallDuringPromptConfirmsAndJoins) {
    ConsoleChild c = ConsoleChild::on_pty([] {
        std::atomic<bool> flag{false};
        std::atomic<bool> asked{false};
        InteractiveSignalHandler handler({kProgram, 30, false, false}, &flag);
        handler.set_status_callback([&asked] {
            asked = true;
            return std::string(kStatusText);
        });
        handler.install();
        std::printf("READY\n");
        std::fflush(stdout);
        const auto deadline = std::chrono::steady_clock::now() + scaled(10s);
        while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms); // into the poll
        handler.uninstall();
        std::printf("UNINSTALLED installed=%d FLAG=%d\n", handler.is_installed() ? 1 : 0, flag.load() ? 1 : 0);
        return 0;
    });
    ASSERT_TRUE(c.expect("READY\n"));
    ASSERT_TRUE(c.signal_until_regex(SIGINT, prompt_pattern(kStatusText, 30))) << c.output();
    EXPECT_TRUE(c.expect(kConfirmed + "UNINSTALLED installed=0 FLAG=1\n")) << c.output();
    const ChildResult r = c.finish();
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
} // namespace quorvane::test
