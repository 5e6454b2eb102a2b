/*
 * Checks the text that panics and stack traces print, the address lookup through addr2line behind
 * it, and the PATH search for tools. Calls that abort, or that should leave the test's own
 * environment alone, run in a child process, and the parent inspects the captured output and exit
 * state. parse_trace sorts that output into two lists of frame lines, which the tests compare by
 * index. The lookup tests put a small shell script named addr2line in a temporary folder and make
 * that folder the whole PATH, so the tool's replies are fixed.
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/debug_info.hpp"
#include "utils/platform/stack_trace_internal.hpp"

namespace qd = quorvane::debug;
using quorvane::test::ChildResult;
using quorvane::test::run_in_child;
using quorvane::test::TempDir;

namespace {

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // Empty lines in the middle are kept, but a final newline adds no extra empty entry.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// regex_match must cover the whole line, so a frame needs the two-space indent, sixteen lowercase
// hex digits and some text after them. Numbers have at least two digits, which admits both #07 and
// #199.
const std::regex kFrameLine(R"(  #(\d{2,})  0x[0-9a-f]{16}  .+)");
const std::regex kResolvedLine(R"(  #(\d{2,}) -> 0x[0-9a-f]{16} \[.*\])");

// The two sections of a trace: frame lines before and after the separator.
struct Trace {
    // Whole lines in printed order. Index i is frame i only if no earlier line failed its pattern,
    // which is why tests also check sizes or the printed numbers.
    std::vector<std::string> first, second;
    bool has_heading = false, has_separator = false;
};

Trace parse_trace(const std::string &output) {
    Trace t;
    bool in_second = false;
    for (const auto &line : split_lines(output)) {
        if (line == "Stack Trace (most recent call first):") t.has_heading = true;
        // One assignment sets both flags. From here on only the arrow form is collected; the
        // separator itself matches neither pattern.
        if (line == "--- External Symbol Resolution ---") t.has_separator = in_second = true;
        if (!in_second && std::regex_match(line, kFrameLine)) t.first.push_back(line);
        if (in_second && std::regex_match(line, kResolvedLine)) t.second.push_back(line);
    }
    return t;
}

// Sets PATH for one scope and restores the previous value.
class ScopedPath {
public:
    explicit ScopedPath(const std::string &value) {
        // The value is copied before setenv runs, because the pointer from getenv may not stay
        // valid once the variable changes.
        if (const char *old = std::getenv("PATH")) saved_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        // The environment belongs to the whole process, so a leftover PATH would reach later
        // tests.
        if (saved_) setenv("PATH", saved_->c_str(), 1);
        else unsetenv("PATH");
    }

private:
    // Empty optional means PATH was not set, which differs from PATH set to an empty string.
    std::optional<std::string> saved_;
};

void write_script(const std::filesystem::path &path, const std::string &body) {
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run. An existing script of that name is replaced.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

struct Widget {};

// Index of the printer's own frame: 0, except that under AddressSanitizer the
// sanitizer's backtrace interceptor stands below it.
size_t printer_frame(const std::vector<std::string> &frames) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kExpected = 1;
#else
    constexpr size_t kExpected = 0;
#endif
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].find("print_stack_trace") != std::string::npos) {
            // Non-fatal, so the caller still gets the real index when the position is wrong.
            // ASSERT macros cannot be used here anyway, since they need a function returning void.
            EXPECT_EQ(i, kExpected) << frames[i];
            return i;
        }
    }
    ADD_FAILURE() << "no print_stack_trace frame";
    return 0;
}

} // namespace

// Parsing is inherited, so "{}" is accepted for a Widget when the format string is checked at
// compile time; the failure comes only when the value is formatted. The exception is not a
// fmt::format_error, which leads panic to its other fallback message.
template <>
struct fmt::formatter<Widget> : fmt::formatter<std::string_view> {
    auto format(const Widget &, fmt::format_context &) const -> fmt::format_context::iterator {
        throw std::runtime_error("widget cannot be shown");
    }
};

// External linkage: -rdynamic exports it, so dladdr can name its frames.
[[gnu::noinline]] int recurse_then_trace(int depth);

[[gnu::noinline]] int recurse_then_trace(int depth) {
    if (depth == 0) {
        qd::print_stack_trace(true);
        return 0;
    }
    // Volatile keeps the value in this frame until the addition after the call, so each level of
    // recursion stays on the stack as a frame of its own.
    volatile int keep = depth;
    return recurse_then_trace(depth - 1) + keep; // not a tail call
}

TEST(SourceLocationText, FileLineFunction) {
    EXPECT_EQ(SRCLOC_TO_STR(std::source_location{}), ":0:");
    const auto loc = std::source_location::current();
    EXPECT_EQ(SRCLOC_TO_STR(loc),
              "stack_trace_test.cpp:" + std::to_string(loc.line()) + ":" + std::string(loc.function_name()));
}

TEST(Panic, PrintsLocatedMessageTraceAndAborts) {
    // Taken outside the child so that the parent can build the expected text from the same line
    // and function.
    const auto loc = std::source_location::current();
    const ChildResult r = run_in_child([loc]() -> int { qd::panic(loc, "value {} of {}", 7, "widgets"); });
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, SIGABRT);

    const auto lines = split_lines(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[PANIC] " + SRCLOC_TO_STR(loc) + " -- value 7 of widgets");
    // rfind with position 0 can match only at the start, so this is a prefix test. It spells out
    // the file name and line so that the check does not rest on SRCLOC_TO_STR alone.
    EXPECT_EQ(lines[0].rfind("[PANIC] stack_trace_test.cpp:" + std::to_string(loc.line()) + ":", 0), 0u);

    const Trace t = parse_trace(r.output);
    EXPECT_TRUE(t.has_heading);
    EXPECT_NE(r.output.find("\n--- External Symbol Resolution ---\n"), std::string::npos);
    // Fatal, because the checks below index the frames, including the one after the printer.
    ASSERT_GE(t.first.size(), 4u) << r.output;
    EXPECT_EQ(t.first.size(), t.second.size()) << r.output;
    // Innermost first: the printer, then the panic that called it.
    EXPECT_EQ(t.first[0].rfind("  #00  0x", 0), 0u);
    const size_t p = printer_frame(t.first);
    EXPECT_NE(t.first[p + 1].find("quorvane::debug::panic<"), std::string::npos) << r.output;
    EXPECT_EQ(t.second[0].rfind("  #00 -> 0x", 0), 0u);
    EXPECT_NE(t.second[p].find("print_stack_trace"), std::string::npos) << t.second[p];
    EXPECT_NE(t.second[p].find(" at "), std::string::npos) << t.second[p];
    EXPECT_NE(t.second[p].find("stack_trace.cpp:"), std::string::npos) << t.second[p];
    // The library is linked into this binary, or (sanitizer builds) loaded beside it.
    Dl_info printer{};
    // dladdr returns 0 on failure; otherwise dli_fname is the path of the binary or library
    // holding the function. The trace shows only its last component.
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(&qd::print_stack_trace), &printer), 0);
    const std::string module = std::filesystem::path(printer.dli_fname).filename().string();
    EXPECT_NE(t.second[p].find(" , (module: " + module + " base: 0x"), std::string::npos) << t.second[p];
}

TEST(Panic, UnformattableMessageStillTracesAndAborts) {
    const auto loc = std::source_location::current();
    // fmt::runtime skips the compile-time check, which would reject two placeholders with one
    // argument. The error therefore arises inside panic.
    const ChildResult bad_format =
        run_in_child([loc]() -> int { qd::panic(loc, fmt::runtime("need {} and {}"), 1); });
    EXPECT_TRUE(bad_format.signaled);
    EXPECT_EQ(bad_format.signal, SIGABRT);
    EXPECT_EQ(bad_format.output.rfind("[PANIC] " + SRCLOC_TO_STR(loc) +
                                          " -- FATAL FORMAT ERROR WHEN PANIC fmt_str['need {} and {}']\n"
                                          "[PANIC]  Exception: '",
                                      0),
              0u)
        << bad_format.output;
    EXPECT_TRUE(parse_trace(bad_format.output).has_separator);

    const ChildResult throwing = run_in_child([loc]() -> int { qd::panic(loc, "shown: {}", Widget{}); });
    EXPECT_TRUE(throwing.signaled);
    EXPECT_EQ(throwing.signal, SIGABRT);
    EXPECT_EQ(throwing.output.rfind(
                  "[PANIC] " + SRCLOC_TO_STR(loc) + " -- FATAL UNKNOWN EXCEPTION DURING PANIC: fmt_str['shown: {}']\n", 0),
              0u)
        << throwing.output;
    EXPECT_TRUE(parse_trace(throwing.output).has_heading);
}

TEST(StackTrace, FirstSectionOnlyWithoutExternalTools) {
    const ChildResult r = run_in_child([] {
        qd::print_stack_trace(false);
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0);
    const Trace t = parse_trace(r.output);
    EXPECT_TRUE(t.has_heading);
    EXPECT_FALSE(t.has_separator);
    ASSERT_FALSE(t.first.empty());
    // Called for its own checks; the index is not needed.
    printer_frame(t.first);
}

TEST(StackTrace, DeepStackIsCutAt200Frames) {
    // Depth 260 gives 261 recursive frames, well past the limit. The returned sum 260 + ... + 1 =
    // 33930 does not fit an 8-bit exit status, so only a normal exit is checked, not the code.
    const ChildResult r = run_in_child([] { return recurse_then_trace(260); });
    EXPECT_TRUE(r.exited);
    const Trace t = parse_trace(r.output);
    ASSERT_EQ(t.first.size(), 200u);
    ASSERT_EQ(t.second.size(), 200u);
    for (size_t i = 0; i < 200; ++i) {
        // Pads to two digits: 7 becomes "07", while 10 and 199 stay as they are.
        const std::string num = (i < 10 ? "0" : "") + std::to_string(i);
        EXPECT_EQ(t.first[i].rfind("  #" + num + "  0x", 0), 0u) << t.first[i];
        EXPECT_EQ(t.second[i].rfind("  #" + num + " -> 0x", 0), 0u) << t.second[i];
    }
    const size_t p = printer_frame(t.first);
    EXPECT_NE(t.first[p + 1].find("recurse_then_trace"), std::string::npos) << t.first[p + 1];
    // With the printer at index 0, the recursion would fill 1 to 261, so the last kept frame still
    // lies inside it.
    EXPECT_NE(t.first[199].find("recurse_then_trace"), std::string::npos) << t.first[199]; // outermost lost
}

// Second-section lines for a fake addr2line; PATH holds only its folder.
class ExternalTool : public ::testing::Test {
protected:
    // A null script means no tool is installed at all. The checks are non-fatal because the
    // function returns a value.
    std::vector<std::string> trace_with_tool(const std::string *script) {
        if (script != nullptr) write_script(dir / "addr2line", *script);
        const ChildResult r = run_in_child([this] {
            // Set in the child, so the test process keeps its PATH. Scripts can then use only
            // shell built-ins or absolute paths.
            setenv("PATH", dir.path().c_str(), 1);
            qd::print_stack_trace(true);
            return 0;
        });
        EXPECT_EQ(r.exit_code, 0);
        const Trace t = parse_trace(r.output);
        EXPECT_TRUE(t.has_separator);
        EXPECT_EQ(t.first.size(), t.second.size());
        return t.second;
    }
    TempDir dir;
};

TEST_F(ExternalTool, MissingToolLeavesFramesUnprocessed) {
    const auto lines = trace_with_tool(nullptr);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(lines.empty());
    const std::regex unprocessed(R"(  #\d{2,} -> 0x[0-9a-f]{16} \[\[not processed by external tools\] \+ 0x[0-9a-f]+.*\])");
    for (const auto &line : lines) EXPECT_TRUE(std::regex_match(line, unprocessed)) << line;
}

TEST_F(ExternalTool, QuestionMarksMeanUnresolvedEvenWithAFunctionName) {
    // The first four arguments are -f, -C, -e and the module, so after the shift only addresses
    // remain. Each gets two lines, and the unknown location must discard the function name too.
    const std::string script = "shift 4\nfor a in \"$@\"; do echo known_function; echo '??:0'; done\n";
    const auto lines = trace_with_tool(&script);
    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines) {
        EXPECT_NE(line.find("[[could not resolve]"), std::string::npos) << line;
        EXPECT_EQ(line.find("known_function"), std::string::npos) << line;
    }
}

TEST_F(ExternalTool, OneLinePerAddressIsSplitAtParentheses) {
    // Fewer than two lines per address: each line is that frame's text as is.
    const std::string script = "shift 4\nfor a in \"$@\"; do echo \"fn_$a  (src/file.cpp:12)\"; done\n";
    const auto lines = trace_with_tool(&script);
    ASSERT_FALSE(lines.empty());
    // For address 0x12 the tool prints "fn_0x12  (src/file.cpp:12)". The part before the
    // parenthesis becomes the name, its spaces go, the offset follows, and the part inside comes
    // after " at ".
    const std::regex split(R"(  #\d{2,} -> 0x[0-9a-f]{16} \[fn_0x[0-9a-f]+ \+ 0x[0-9a-f]+ at src/file\.cpp:12.*\])");
    for (const auto &line : lines) EXPECT_TRUE(std::regex_match(line, split)) << line;
}

TEST_F(ExternalTool, FunctionAndLocationLinesAreJoinedAtAt) {
    const std::string script = "shift 4\nfor a in \"$@\"; do echo \"ns::fn(int)\"; echo /src/x.cpp:42; done\n";
    const auto lines = trace_with_tool(&script);
    ASSERT_FALSE(lines.empty());
    // " at " wins over the parentheses of the signature.
    const std::regex joined(R"(  #\d{2,} -> 0x[0-9a-f]{16} \[ns::fn\(int\) \+ 0x[0-9a-f]+ at /src/x\.cpp:42.*\])");
    for (const auto &line : lines) EXPECT_TRUE(std::regex_match(line, joined)) << line;
}

// resolve_with_addr2line turns the tool's lines into exactly one text per address.
class ResolveWithAddr2line : public ::testing::Test {
protected:
    std::vector<std::string> resolve_with_output(const std::string &tool_output, std::vector<uint64_t> addrs,
                                                 const std::string &module = "/lib/x.so") {
        // The reply goes through a file, so carriage returns and blank lines arrive unchanged,
        // with no shell quoting in between.
        std::ofstream(dir / "out.txt") << tool_output;
        write_script(dir / "addr2line", "exec /bin/cat '" + (dir / "out.txt").string() + "'\n");
        // The lookup runs in this process, so PATH must stay replaced until the call below has
        // returned.
        ScopedPath path(dir.path().string());
        return qd::internal::resolve_with_addr2line(module, addrs);
    }
    TempDir dir;
};

TEST_F(ResolveWithAddr2line, LineCountDecidesTheShape) {
    struct Case {
        std::string output;
        size_t addresses;
        std::vector<std::string> expected;
    };
    // For n addresses, at least 2n lines are read as pairs and any surplus is dropped: five lines
    // for two addresses still give two pairs. With fewer, each address takes one line, so three
    // lines for two addresses lose the third, and one line for three addresses is padded with
    // empty texts.
    const Case cases[] = {
        {"f1\na.c:1\nf2\nb.c:2\n", 2, {"f1 at a.c:1", "f2 at b.c:2"}},
        {"f1\na.c:1\nf2\nb.c:2\nextra\n", 2, {"f1 at a.c:1", "f2 at b.c:2"}},
        {"f1\r\n\r\nf2\n", 2, {"f1", ""}}, // CR/LF stripped, an empty line still counts
        {"one\ntwo\nthree\n", 2, {"one", "two"}},
        {"only\n", 3, {"only", "", ""}},
        {"", 2, {"", ""}},
    };
    for (const auto &c : cases) {
        // The tool ignores its arguments, so the address value is irrelevant and only the count
        // matters.
        const auto got = resolve_with_output(c.output, std::vector<uint64_t>(c.addresses, 0x10));
        EXPECT_EQ(got, c.expected) << c.output;
    }
}

TEST_F(ResolveWithAddr2line, CommandQuotesModulePathAndListsAddresses) {
    // The fake tool echoes its arguments one per line: -f -C -e <module> <addresses...>.
    write_script(dir / "addr2line", "for a in \"$@\"; do echo \"[$a]\"; done\n");
    ScopedPath path(dir.path().string());
    // The single quote, double quotes, spaces and dollar sign would each split or alter the path
    // if a shell saw it unquoted.
    const std::string module = "/tmp/it's a \"dir\"/lib $x.so";
    const std::vector<uint64_t> addrs = {0x1a2b, 0x10};
    const auto got = qd::internal::resolve_with_addr2line(module, addrs);
    // Six lines for two addresses: pairs joined with " at ".
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "[-f] at [-C]");
    EXPECT_EQ(got[1], "[-e] at [" + module + "]");

    // Two lines for two addresses now give one text each, showing the order and the plain hex
    // form. The shift fits only if the module path arrived as a single argument.
    write_script(dir / "addr2line", "shift 4\nfor a in \"$@\"; do echo \"$a\"; done\n");
    EXPECT_EQ(qd::internal::resolve_with_addr2line(module, addrs), (std::vector<std::string>{"0x1a2b", "0x10"}));
}

TEST_F(ResolveWithAddr2line, MissingToolGivesEmptyList) {
    ScopedPath path(dir.path().string());
    // An empty list means the tool could not be run. A tool that runs but prints nothing gives one
    // empty text per address instead.
    EXPECT_TRUE(qd::internal::resolve_with_addr2line("/lib/x.so", std::vector<uint64_t>{1, 2}).empty());
}

TEST(FindInPath, WalksElementsLikeTheShell) {
    TempDir dir;
    write_script(dir / "qvr_tool", "exit 0\n");
    // A file created this way has no execute permission, so it tests that existence alone is not
    // enough.
    std::ofstream(dir / "qvr_plain") << "not executable";
    const std::string d = dir.path().string();
    struct Case {
        std::string path;
        const char *name;
        bool found;
    };
    // The child works inside `dir`, so "." finds the tool.
    const Case cases[] = {
        {d, "qvr_tool", true},
        {"/nonexistent:" + d, "qvr_tool", true},
        {"/nonexistent", "qvr_tool", false},
        {"", "qvr_tool", false},
        {":/nonexistent", "qvr_tool", true},     // leading colon: "." first
        {"/nonexistent:", "qvr_tool", false},    // trailing colon: "." not tried
        {"/nonexistent::/x", "qvr_tool", true},  // empty middle element
        {d, "qvr_plain", false},                 // exists, not executable
        {d, "qvr_missing", false},
    };
    for (const auto &c : cases) {
        const ChildResult r = run_in_child([&] {
            // Exit code 2 matches neither expected result, so a failed chdir cannot pass as found
            // or not found.
            if (::chdir(d.c_str()) != 0) return 2;
            setenv("PATH", c.path.c_str(), 1);
            return qd::internal::find_in_path(c.name) ? 1 : 0;
        });
        EXPECT_EQ(r.exit_code, c.found ? 1 : 0) << "PATH=" << c.path << " name=" << c.name;
    }
    // With PATH unset there is no fallback to default folders, so even sh is not found.
    const ChildResult unset = run_in_child([] {
        unsetenv("PATH");
        return qd::internal::find_in_path("sh") ? 1 : 0;
    });
    EXPECT_EQ(unset.exit_code, 0);
}
