// The command line against the built program: help, usage errors and the
// choice of mode when several are given.
#include <gtest/gtest.h>

#include <filesystem>

#include "producer_test_util.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// Help is honoured wherever it stands: after a directory this test never creates, and ahead of -v,
// which on its own is refused as unknown. The argv0 is an unusual path so that a usage text with a
// fixed program name would fail the comparison.
TEST(ProducerCommandLine, HelpPrintsUsageWithArgv0AsTypedAndExitsZero) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"mydir", "--help"}, {"--help", "-v"}}) {
        const ProgramResult r = run_producer({.args = args, .argv0 = "./typed/qp"});
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out, producer_usage("./typed/qp"));
        EXPECT_EQ(r.err, "");
    }
}

// err holds the complete expected stderr, trailing newlines included, because it is compared for
// equality. An empty args means the program is run with no arguments.
struct UsageErrorCase {
    std::vector<std::string> args;
    std::string err;
};

TEST(ProducerCommandLine, UsageErrorsPrintMessageAndUsageAndExitOne) {
    const std::string no_mode = "Error: specify a role directory, --init, or --config <path>\n\n";
    const std::string two_dirs = "Error: multiple positional arguments not supported\n\n";
    // An option that lacks its value is reported as an unknown argument, as with a final --config
    // or --name. An empty string does not count as a role directory, and --validate and --keygen
    // do not say where the configuration comes from, so both end in the no-mode message. A lone
    // dash is taken for an option, not a directory.
    const UsageErrorCase cases[] = {
        {{}, no_mode},
        {{"-v"}, "Unknown argument: -v\n"},
        {{"--config"}, "Unknown argument: --config\n"},
        {{"--validate", "--name"}, "Unknown argument: --name\n"},
        {{"--log-file"}, "Unknown argument: --log-file\n"},
        {{"-"}, "Unknown argument: -\n"},
        {{"a", "b"}, two_dirs},
        {{"--init", "mydir", "other"}, two_dirs},
        {{"--init", "-x"}, "Unknown argument: -x\n"},
        {{""}, no_mode},
        {{"--validate", "--keygen"}, no_mode},
    };
    // All cases share this directory, so the single emptiness check after the loop covers every
    // run.
    TempDir cwd;
    for (const UsageErrorCase &c : cases) {
        const ProgramResult r = run_producer({.args = c.args, .argv0 = "qp", .cwd = cwd.path().string()});
        // The first case has no args[0] to print.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, 1) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.out, producer_usage("qp")) << shown;
    }
    // A usage error happens before anything is made.
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// --name takes the next argument as its value even when it starts with a dash, so -x is not
// refused here as it is after --init.
TEST(ProducerCommandLine, NameMayLookLikeAnOptionAndInitUsesTheWorkingDirectory) {
    TempDir cwd;
    const ProgramResult r = run_producer({.args = {"--name", "-x", "--init"}, .cwd = cwd.path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(line_after(r.out, "  prod_name : "), "-x");
    EXPECT_TRUE(fs::is_regular_file(cwd / "producer.json"));
    EXPECT_TRUE(fs::is_regular_file(cwd / "script/python/__init__.py"));
}

// b.json is never written, so an error naming it shows that the second --config was used and the
// valid a.json was dropped.
TEST(ProducerCommandLine, LaterConfigReplacesEarlierOne) {
    TempDir dir;
    write_config(dir.path(), R"({"producer": {"uid": "PROD-A-00000001"}, "channel": "c"})", "a.json");
    const ProgramResult r = run_producer({.args = {"--config", "a.json", "--config", "b.json", "--validate"},
                                          .cwd = dir.path().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Config error: Producer config: cannot open 'b.json'\n");
}

// Either choice would exit with 1, so only stderr tells them apart: the absent missing.json would
// give a config error, while the role directory loads its configuration and fails later, having no
// script.
TEST(ProducerCommandLine, RoleDirectoryWinsOverConfig) {
    TempDir dir;
    fs::create_directory(dir / "role");
    write_config(dir / "role", R"({"producer": {"uid": "PROD-A-00000001"}, "channel": "c"})");
    const ProgramResult r =
        run_producer({.args = {"role", "--config", "missing.json", "--validate"}, .cwd = dir.path().string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("Config error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kScriptLoadFailed), std::string::npos) << r.err;
}

// The directory has no script, so a run that chose validation would report a script load failure.
TEST(ProducerCommandLine, KeygenWinsOverValidateAndInitWinsOverKeygen) {
    TempDir dir;
    write_config(dir.path(), R"({"producer": {"uid": "PROD-A-00000001", "auth": {"keyfile": "k.vault"}},
                               "channel": "c"})");
    const ProgramResult keygen = run_producer({.args = {"--keygen", "--validate", "--config", "producer.json",
                                                        "--log-file", "keygen.log"},
                                               .cwd = dir.path().string(),
                                               .env = {{"QUORVANE_ACTOR_PASSWORD", "pw"}}});
    EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
    EXPECT_EQ(line_after(keygen.out, "Producer vault written to: "), "k.vault");
    EXPECT_EQ(keygen.err.find(kScriptLoadFailed), std::string::npos);
    // --log-file is accepted in this mode, but no log is created.
    EXPECT_FALSE(fs::exists(dir / "keygen.log"));

    const ProgramResult init = run_producer({.args = {"--init", "r", "--keygen", "--name", "N", "--config",
                                                      "producer.json", "--log-file", "init.log"},
                                             .cwd = dir.path().string(),
                                             .env = {{"QUORVANE_ACTOR_PASSWORD", "pw"}}});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    EXPECT_EQ(line_after(init.out, "Producer directory initialised: "), "r");
    // The keygen run above used this same directory, so a vault file there would prove nothing;
    // the output has to show that no key was made.
    EXPECT_EQ(init.out.find("Producer vault written"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "init.log"));
}

} // namespace
} // namespace quorvane::test
