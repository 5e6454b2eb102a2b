// Sink setters and the start-up log file module: switching between console,
// file, rotating file and syslog, failure texts and error codes, the panic
// before the Logger module starts, and the module's argument forms.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "logger_test_support.hpp"

namespace quorvane::utils::logtest {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// The tail that the panic messages share; the test below puts "Logger method", the quoted name and
// a space in front of it.
const char kPanicText[] =
    "was called before the Logger module was initialized via LifecycleManager. Aborting.";

// Before start-up, should_log and the log calls answer false, where the configuration calls tested
// below abort. The early line is dropped, not kept for later.
TEST(LoggerBeforeStart, LineLoggedBeforeStartNeverAppears) {
    TempDir dir;
    const auto file = dir / "early.log";
    const auto r = in_child([&] {
        EXPECT_FALSE(L().should_log(Level::ERROR));
        EXPECT_FALSE(L().log_fmt<Level::ERROR>("early line"));
        EXPECT_FALSE(Logger::lifecycle_initialized());
        auto guard = start_logger();
        EXPECT_TRUE(Logger::lifecycle_initialized());
        EXPECT_TRUE(L().set_logfile(file.string()));
        L().log_fmt<Level::INFO>("after start");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    const std::string text = read_file(file);
    EXPECT_TRUE(contains(text, "] after start\n")) << text;
    EXPECT_FALSE(contains(text, "early line"));
    // The Logger starts on the console, so a line held back until start-up would turn up in the
    // child's output rather than in the file.
    EXPECT_FALSE(contains(r.output, "early line"));
}

struct PanicCase {
    const char *method;
    std::function<void()> call;
};

class LoggerPanicBeforeStart : public ::testing::TestWithParam<PanicCase> {};

TEST_P(LoggerPanicBeforeStart, ConfigurationCallAborts) {
    const auto &c = GetParam();
    // The abort has to happen in a child process, or it would end the whole test program.
    // Returning 0 means that no panic came, and the signal check below then fails.
    const auto r = test::run_in_child([&] {
        c.call();
        return 0;
    });
    ASSERT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_TRUE(contains(r.output, "[PANIC] ")) << r.output;
    EXPECT_TRUE(contains(r.output, fmt::format("Logger method '{}' {}", c.method, kPanicText))) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    EveryMember, LoggerPanicBeforeStart,
    ::testing::Values(PanicCase{"Logger::level", [] { (void)L().level(); }},
                      PanicCase{"Logger::set_level", [] { L().set_level(Level::DEBUG); }},
                      PanicCase{"Logger::flush", [] { L().flush(); }},
                      PanicCase{"Logger::set_max_queue_size", [] { L().set_max_queue_size(3); }},
                      PanicCase{"Logger::set_write_error_callback", [] { L().set_write_error_callback({}); }},
                      PanicCase{"Logger::set_console", [] { L().set_console(); }},
                      PanicCase{"Logger::set_logfile", [] { L().set_logfile("/tmp/x.log"); }},
                      PanicCase{"Logger::set_rotating_logfile",
                                [] {
                                    std::error_code ec;
                                    L().set_rotating_logfile("/tmp/x.log", 10, 1, ec);
                                }},
                      PanicCase{"Logger::set_syslog", [] { L().set_syslog("x", 0, LOG_USER); }}));

// console -> file -> rotating file -> syslog -> console -> console, with the
// SYSTEM lines on both sides of every switch.
TEST(LoggerSinkSwitch, EverySinkKindWithSystemLinesOnBothSides) {
    TempDir dir;
    const auto file = dir / "plain.log";
    const auto rotating = dir / "rot.log";
    const std::string file_desc = "File: " + file.string();
    const std::string rot_desc = "RotatingFile: path='" + rotating.string() + "', max_size=1048576, max_files=2";
    const auto r = in_child([&] {
        auto guard = start_logger();
        EXPECT_TRUE(L().set_logfile(file.string()));
        L().log_fmt<Level::INFO>("into file");
        std::error_code ec;
        EXPECT_TRUE(L().set_rotating_logfile(rotating, 1 << 20, 2, ec));
        EXPECT_FALSE(ec);
        L().log_fmt<Level::INFO>("into rotating");
        // Static, so the pointer stays valid as long as the child runs: openlog() is known to keep
        // the pointer rather than copy the text.
        static const char ident[] = "qvr-switch";
        // LOG_PERROR makes syslog() print its lines to stderr as well, which lets the test read
        // them in the child's output instead of the system log.
        EXPECT_TRUE(L().set_syslog(ident, LOG_PERROR, LOG_USER));
        L().log_fmt<Level::WARN>("into syslog");
        EXPECT_TRUE(L().set_console());
        EXPECT_TRUE(L().set_console());
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    const std::string out = r.output, f = read_file(file), rot = read_file(rotating);
    EXPECT_TRUE(contains(out, "[LOGGER] [SYSTEM] [")) << out;
    // In a switch the old sink gets "Switching log sink to" and the new one "Log sink switched
    // from". The checks below therefore follow the chain: console output, plain file, rotating
    // file, then the output again for syslog and console.
    EXPECT_TRUE(contains(out, "] Switching log sink to: " + file_desc + "\n")) << out;
    EXPECT_TRUE(contains(f, "] Log sink switched from: Console\n")) << f;
    EXPECT_TRUE(contains(f, "] into file\n"));
    EXPECT_TRUE(contains(f, "] Switching log sink to: " + rot_desc + "\n")) << f;
    EXPECT_TRUE(contains(rot, "] Log sink switched from: " + file_desc + "\n")) << rot;
    EXPECT_TRUE(contains(rot, "] into rotating\n"));
    EXPECT_TRUE(contains(rot, "] Switching log sink to: Syslog\n")) << rot;
    EXPECT_TRUE(contains(out, "qvr-switch: [LOGGER] [SYSTEM] [")) << out;
    EXPECT_TRUE(contains(out, "] Log sink switched from: " + rot_desc + "\n")) << out;
    EXPECT_TRUE(contains(out, "qvr-switch: [LOGGER] [WARN  ] [")) << out;
    EXPECT_TRUE(contains(out, "] Switching log sink to: Console\n")) << out;
    EXPECT_TRUE(contains(out, "] Log sink switched from: Syslog\n")) << out;
    EXPECT_TRUE(contains(out, "] Log sink switched from: Console\n")) << out; // console to console
    // Comes from the guard's shut-down at the end of the child's scope and lands on the last sink,
    // the console.
    EXPECT_TRUE(contains(out, "] Logger is shutting down.\n")) << out;
}

TEST(LoggerSinkSwitch, NullSyslogIdentityBecomesEmpty) {
    const auto r = in_child([] {
        auto guard = start_logger();
        // A null identity handed on to openlog() would make glibc print the program's name
        // instead.
        EXPECT_TRUE(L().set_syslog(nullptr, LOG_PERROR, LOG_USER));
        L().log_fmt<Level::INFO>("anonymous");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    // With LOG_PERROR a line is printed as "identity: text", so an empty identity leaves a bare ":
    // " at the start. The line may open the output or follow another, hence the two forms.
    EXPECT_TRUE(contains(r.output, "\n: [LOGGER] [INFO  ] [") || r.output.starts_with(": [LOGGER]")) << r.output;
}

// set_logfile does not create the missing folder, so the open fails. The setter answers false, the
// reason goes to the error callback and the good file stays in use.
TEST(LoggerSinkSetters, FileFailureIsReportedAndSinkKept) {
    TempDir dir;
    const auto good = dir / "good.log";
    const auto bad = dir / "missing" / "bad.log";
    const auto r = in_child([&] {
        auto guard = start_logger();
        ASSERT_TRUE(L().set_logfile(good.string(), false));
        ErrorSink errors;
        L().set_write_error_callback(errors.callback());
        EXPECT_FALSE(L().set_logfile(bad.string()));
        ASSERT_TRUE(errors.wait_for(1));
        EXPECT_EQ(errors.texts[0], "Failed to create FileSink: Failed to open log file '" + bad.string() +
                                       "': open failed for log file: No such file or directory");
        L().log_fmt<Level::INFO>("still here");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    const std::string text = read_file(good);
    EXPECT_TRUE(contains(text, "] still here\n"));
    EXPECT_FALSE(contains(text, "Failed to create")); // errors never go into the log
    EXPECT_FALSE(contains(r.output, "Failed to create"));
}

TEST(LoggerSinkSetters, RotatingCreatesDirectoriesAndNormalisesPath) {
    TempDir dir;
    const auto r = in_child([&] {
        auto guard = start_logger();
        std::error_code ec;
        EXPECT_TRUE(L().set_rotating_logfile(dir / "x" / "y" / "deep.log", 100, 1, ec));
        EXPECT_FALSE(ec);
        EXPECT_TRUE(fs::exists(dir / "x" / "y" / "deep.log"));
        // A relative path is resolved against the working directory, so the child moves into the
        // test's folder. The parent's own working directory is not affected.
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        // The test makes no folder "a". The description checked at the end shows the path made
        // absolute and reduced to b.log in the test's folder.
        EXPECT_TRUE(L().set_rotating_logfile("a/../b.log", 100, 1, false, ec));
        L().flush();
        // no probe file is left behind
        for (const auto &e : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with("quorvane_write_check_")) << e.path();
    });
    EXPECT_CHILD_PASSED(r);
    // The switching line goes to the sink being left, so b.log's description is found in deep.log.
    const std::string deep = read_file(dir / "x" / "y" / "deep.log");
    EXPECT_TRUE(contains(deep, "] Switching log sink to: RotatingFile: path='" + (dir / "b.log").string() +
                                   "', max_size=100, max_files=1\n"))
        << deep;
}

// The setter tries out the folder before it switches. Here that attempt fails with EACCES, and the
// errno comes back in ec unchanged; the recorder stays in use and gets no line.
TEST(LoggerSinkSetters, RotatingInUnwritableDirectoryGivesProbeErrno) {
    TempDir dir;
    const auto locked = dir / "locked";
    fs::create_directories(locked);
    // The folder is reachable but not writable for the ordinary user.
    fs::permissions(dir.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const auto r = in_child([&] {
        auto guard = start_logger();
        auto rec = install_recorder();
        // root ignores permission bits: become an ordinary user for the probe
        if (::geteuid() == 0) {
            // Changes the user for the child process alone; the parent keeps its rights and can
            // restore the folder at the end.
            ASSERT_EQ(::setuid(65534), 0);
        }
        std::error_code ec;
        EXPECT_FALSE(L().set_rotating_logfile(locked / "r.log", 100, 1, ec));
        EXPECT_EQ(ec, std::error_code(EACCES, std::generic_category()));
        L().flush();
        // The streamed front() runs only if the check fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(rec->snapshot().empty()) << rec->snapshot().front(); // nothing logged
    });
    EXPECT_CHILD_PASSED(r);
    EXPECT_TRUE(fs::is_empty(locked));
    fs::permissions(locked, fs::perms::owner_all);
}

// A directory stands where the log file should be. Its parent is writable, so the failure comes
// from opening the file and not from the probe: ec gets the general EINVAL, and "Is a directory"
// is found in the callback's text.
TEST(LoggerSinkSetters, RotatingSinkThatCannotOpenGivesEinvalAndReport) {
    TempDir dir;
    const auto taken = dir / "is_a_dir";
    fs::create_directories(taken);
    const auto r = in_child([&] {
        auto guard = start_logger();
        auto rec = install_recorder("Kept");
        ErrorSink errors;
        L().set_write_error_callback(errors.callback());
        std::error_code ec;
        EXPECT_FALSE(L().set_rotating_logfile(taken, 100, 1, ec));
        EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
        ASSERT_TRUE(errors.wait_for(1));
        EXPECT_EQ(errors.texts[0], "Failed to set rotating log file: Failed to open rotating log file '" +
                                       taken.string() + "': open failed for log file: Is a directory");
        L().log_fmt<Level::INFO>("kept sink");
        L().flush();
        const auto lines = rec->snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(ends_with(lines[0], "] kept sink"));
    });
    EXPECT_CHILD_PASSED(r);
}

TEST(LoggerSinkSetters, SettersAfterShutdownRefuseWithoutPanic) {
    const auto r = in_child([] {
        auto guard = start_logger();
        do_logger_shutdown(nullptr);
        std::error_code ec;
        EXPECT_FALSE(L().set_rotating_logfile("/tmp/never.log", 10, 1, ec));
        EXPECT_EQ(ec, std::error_code(EOPNOTSUPP, std::generic_category()));
        // Pins the number itself: EOPNOTSUPP is 95 on Linux.
        EXPECT_EQ(ec.value(), 95);
        EXPECT_FALSE(L().set_console());
        EXPECT_FALSE(L().set_logfile("/tmp/never.log"));
        EXPECT_FALSE(L().set_syslog("x", 0, LOG_USER));
        EXPECT_FALSE(fs::exists("/tmp/never.log"));
    });
    EXPECT_CHILD_PASSED(r);
}

// ------------------------------------------------------- StartupLogFileSink

TEST(StartupLogFileSink, ModuleShapeAndArgumentForms) {
    TempDir dir;
    const auto plain = dir / "start.log";
    const auto rot = dir / "rot.log";
    const auto r = in_child([&] {
        std::vector<ModuleDef> extra;
        // The module is handed to the lifecycle along with the Logger and switches the sink during
        // start-up, so the first line logged after start_logger() already goes to the file.
        extra.push_back(Logger::GetStartupLogFileSinkModule(plain.string(), std::nullopt));
        auto guard = start_logger(std::move(extra));
        L().log_fmt<Level::INFO>("first line in file");
        L().flush();
    });
    EXPECT_CHILD_PASSED(r);
    const std::string text = read_file(plain);
    EXPECT_TRUE(contains(text, "] Log sink switched from: Console\n")) << text;
    EXPECT_TRUE(contains(text, "] first line in file\n"));

    const auto r2 = in_child([&] {
        std::vector<ModuleDef> extra;
        extra.push_back(Logger::GetStartupLogFileSinkModule(rot.string(), Logger::RotatingLogConfig{100, 3}));
        auto guard = start_logger(std::move(extra));
        L().flush();
    });
    EXPECT_CHILD_PASSED(r2);
    // Looks at the console side of the switch, since a file limited to 100 bytes may already have
    // been rotated by a later line.
    EXPECT_TRUE(contains(r2.output, "] Switching log sink to: RotatingFile: path='" + rot.string() +
                                        "', max_size=100, max_files=3\n"))
        << r2.output;

    // The limit of 1024 applies to the whole argument. For a rotating file that is path, size and
    // file count joined by "|": 1020 characters plus 6 for "|100|3" make 1026, which is refused
    // although the path alone would fit.
    EXPECT_THROW(Logger::GetStartupLogFileSinkModule(std::string(1025, 'p'), std::nullopt), std::length_error);
    EXPECT_NO_THROW(Logger::GetStartupLogFileSinkModule(std::string(1024, 'p'), std::nullopt));
    EXPECT_THROW(Logger::GetStartupLogFileSinkModule(std::string(1020, 'p'), Logger::RotatingLogConfig{100, 3}),
                 std::length_error);
}

struct StartupCase {
    const char *name;
    bool rotating;
    std::string arg;          // "@" stands for the test's folder
    std::string expect_out;   // text expected in the child's output ("" for none)
    std::string expect_desc;  // text expected in the "Switching log sink to" line ("" for no switch)
};

class StartupCallback : public ::testing::TestWithParam<StartupCase> {};

// Puts the folder in place of each "@": with /tmp/t as the folder, "@/p.log" becomes
// "/tmp/t/p.log". The search starts again from the front after a replacement, so the folder's own
// path must not contain "@".
std::string fill(std::string s, const fs::path &dir) {
    for (size_t pos; (pos = s.find('@')) != std::string::npos;)
        s.replace(pos, 1, dir.string());
    return s;
}

TEST_P(StartupCallback, ArgumentForm) {
    const StartupCase &c = GetParam();
    TempDir dir;
    // A regular file for the case that uses it as a folder. The temporary stream is closed at the
    // end of this statement, so the file is complete before the child starts.
    std::ofstream(dir / "plainfile") << "x";
    const std::string arg = fill(c.arg, dir.path());
    const auto r = in_child([&] {
        auto guard = start_logger();
        if (c.rotating)
            startup_rotating_logfile(arg.c_str());
        else
            startup_plain_logfile(arg.c_str());
        L().flush();
    });
    // The child passes in the failing cases too: a form that cannot be used leads to a warning,
    // and the Logger stays on the console.
    EXPECT_CHILD_PASSED(r);
    const std::string want = fill(c.expect_out, dir.path());
    if (!want.empty()) {
        EXPECT_TRUE(contains(r.output, want)) << r.output;
    }
    // An empty description is a check of its own, not a skipped one: no switch may have been
    // announced.
    if (c.expect_desc.empty()) {
        EXPECT_FALSE(contains(r.output, "Switching log sink to:")) << r.output;
    } else {
        EXPECT_TRUE(contains(r.output, "Switching log sink to: " + fill(c.expect_desc, dir.path()) + "\n"))
            << r.output;
    }
}

// A rotating argument needs two "|": "@/a.log|100|3" gives the path, a size of 100 and 3 files,
// and text after a third "|" is ignored. With one separator or none it is malformed and the sink
// is not switched. An empty argument leaves the console in place.
INSTANTIATE_TEST_SUITE_P(
    Forms, StartupCallback,
    ::testing::Values(
        StartupCase{"PlainEmpty", false, "", "", ""},
        StartupCase{"PlainOk", false, "@/p.log", "", "File: @/p.log"},
        StartupCase{"PlainUnopenable", false, "@/none/p.log",
                    "WARNING: failed to open log file '@/none/p.log', falling back to console\n", ""},
        StartupCase{"RotatingEmpty", true, "", "", ""},
        StartupCase{"RotatingOk", true, "@/a.log|100|3", "", "RotatingFile: path='@/a.log', max_size=100, max_files=3"},
        StartupCase{"RotatingTrailingJunk", true, "@/a.log|100|3|junk", "",
                    "RotatingFile: path='@/a.log', max_size=100, max_files=3"},
        StartupCase{"RotatingOneSeparator", true, "@/a.log|100",
                    "WARNING: StartupLogFileSink: malformed rotating logfile arg '@/a.log|100'\n", ""},
        StartupCase{"RotatingSeparatorLast", true, "@/a.log|",
                    "WARNING: StartupLogFileSink: malformed rotating logfile arg '@/a.log|'\n", ""},
        StartupCase{"RotatingNoSeparator", true, "@/a.log",
                    "WARNING: StartupLogFileSink: malformed rotating logfile arg '@/a.log'\n", ""},
        StartupCase{"RotatingNotADirectory", true, "@/plainfile/a.log|100|3",
                    "WARNING: failed to open rotating log file '@/plainfile/a.log': Not a directory, falling back "
                    "to console\n",
                    ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Two separators are present, so the argument counts as well formed and "x" reaches std::stoull.
// That exception leaves the callback, unlike a malformed argument, which gives a warning.
TEST(StartupLogFileSink, RotatingNumberThatIsNotANumberThrowsStoull) {
    const auto r = in_child([] {
        auto guard = start_logger();
        try {
            startup_rotating_logfile("/tmp/a.log|x|3");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "stoull");
        }
    });
    EXPECT_CHILD_PASSED(r);
}

// A path containing "|" is cut at its first "|": the module's start-up then
// fails on the size, and the lifecycle manager aborts with its report.
TEST(StartupLogFileSink, PipeInRotatingPathFailsModuleStartUp) {
    TempDir dir;
    const std::string path = (dir / "we|ird.log").string();
    const auto r = test::run_in_child([&] {
        std::vector<ModuleDef> extra;
        // The path is accepted here and the failure comes at start-up. The joined argument ends in
        // "we|ird.log|100|3", so the path is read up to "we" and the size as "ird.log", which
        // std::stoull cannot convert.
        extra.push_back(Logger::GetStartupLogFileSinkModule(path, Logger::RotatingLogConfig{100, 3}));
        auto guard = start_logger(std::move(extra));
        return 0;
    });
    ASSERT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_TRUE(contains(r.output, "[QVR_LifeCycle] FATAL: ")) << r.output;
    EXPECT_TRUE(contains(r.output, "stoull")) << r.output;
}

} // namespace
} // namespace quorvane::utils::logtest
