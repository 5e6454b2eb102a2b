// Validate and run mode up to the script host: lifecycle modules, the vault
// password and the role's key pair; and the password variable leaving the
// process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "producer_test_util.hpp"
#include "support/test_timing.hpp"
#include "utils/actor_vault.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// The uid goes into both the config that SetUp writes and the vault that make_vault creates, so
// the two agree. Two tests below spell the same uid out in configs of their own; change them
// together.
constexpr const char *kRunUid = "PROD-RUN-00000042";

// SetUp writes a config that names a key file but creates neither the vault nor a script. A test
// that wants the vault calls make_vault; one that wants a missing key file leaves it out. Without
// a script package a start ends with exit code 1 and kScriptLoadFailed on stderr, which the tests
// use as the sign that the start got as far as the script host. A refusal on the way also exits
// with 1, so the text has to tell the two apart.
class ProducerStart : public ::testing::Test {
protected:
    void SetUp() override {
        config = write_config(dir.path(), std::string(R"({"producer": {"uid": ")") + kRunUid +
                                              R"(", "auth": {"keyfile": "p.vault"}}, "channel": "c"})");
    }
    // Creates the vault under the name the config uses and keeps its public key. Call it before
    // loaded_line() or any check that uses public_key, which is empty until then.
    void make_vault(const std::string &password) {
        public_key = utils::ActorVault::create(dir / "p.vault", kRunUid, password).public_key();
    }
    // The working directory is the test's own directory, so a relative name such as "role.log" on
    // the command line ends up at dir / "role.log", where the tests read it back.
    ProgramRun in_dir(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        return {.args = std::move(args), .cwd = dir.path().string(), .env = std::move(env)};
    }
    // The whole line as printed, with just the first 8 characters of the key, and the newline
    // included so that nothing can follow the dots.
    std::string loaded_line() const {
        return "[prod] Loaded producer vault from '" + (dir / "p.vault").string() + "' (pubkey: " + public_key.substr(0, 8) + "...)\n";
    }

    TempDir dir;
    std::string config;
    std::string public_key;
};

// The missing script makes this run fail after the modules are up, so one short run leaves both
// their start and their stop in the log file.
TEST_F(ProducerStart, ModulesStartInDependencyOrderAndTheLogFileGetsTheirLines) {
    const ProgramResult r = run_producer(in_dir({"--config", config, "--validate", "--log-file", "role.log"},
                                                {{"QUORVANE_ACTOR_PASSWORD", ""}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(kScriptLoadFailed), std::string::npos) << r.err;
    const std::string log = read_file(dir / "role.log");
    // find gives the offset of a line's first appearance, so comparing two offsets compares the
    // order in which the lines were written.
    const std::size_t sink = log.find("Log sink switched from: Console");
    const std::size_t zmq_up = log.find("ZMQContext: ZeroMQ context created.");
    const std::size_t hub_up = log.find("Data Exchange Hub: Module initialized and ready.");
    const std::size_t hub_down = log.find("Data Exchange Hub: Module shut down.");
    const std::size_t logger_down = log.find("Logger is shutting down.");
    // These must stop the test on a miss: npos is the largest size_t and would make the order
    // checks below pass or fail for no good reason.
    ASSERT_NE(sink, std::string::npos) << log;
    ASSERT_NE(zmq_up, std::string::npos) << log;
    ASSERT_NE(hub_up, std::string::npos) << log;
    ASSERT_NE(hub_down, std::string::npos) << log;
    // The file sink is in place before both start; the hub stops before the
    // sink and the logger it depends on.
    EXPECT_LT(sink, zmq_up);
    EXPECT_LT(sink, hub_up);
    // The stop has to come after the later of the two starts, hence the max.
    EXPECT_GT(hub_down, std::max(zmq_up, hub_up));
    // The logger's own last line is optional here; its place is checked when it reached the file.
    if (logger_down != std::string::npos) {
        EXPECT_GT(logger_down, hub_down);
    }
    // With the sink switched to the file before the modules start, their lines must not show up on
    // stderr as well.
    EXPECT_EQ(r.err.find("ZMQContext:"), std::string::npos) << r.err;
}

// A log file that is one of the role's own files would have log lines
// appended to it (and the role no longer start); a FIFO without a reader held
// the start in open(), where one signal did nothing. Each is refused before
// the logger opens anything, with validate and run alike.
TEST_F(ProducerStart, LogFileThatIsTheRolesOwnFileOrAFifoIsRefusedAndNothingIsWritten) {
    // A vault with the matching password and a loadable script leave the log file as the one thing
    // to refuse, so exit code 1 below cannot come from another missing piece.
    make_vault("pw");
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    write_file(dir / "script" / "python" / "helpers.py", "X = 1\n");
    // A hard link gives the config's inode a second name. Comparing path text would miss it, so
    // alias.json must be refused with the same reason as producer.json.
    ASSERT_EQ(::link(config.c_str(), (dir / "alias.json").c_str()), 0);
    // Nobody opens this FIFO for reading, so a plain open for writing would block.
    ASSERT_EQ(::mkfifo((dir / "log.fifo").c_str(), 0600), 0);
    struct Case {
        const char *log_file;
        const char *why;
    };
    const Case cases[] = {
        {"producer.json", "is the role's producer.json"},
        {"alias.json", "is the role's producer.json"},
        {"p.vault", "is the role's key vault"},
        {"script/python/__init__.py", "lies in the role's script package"},
        {"script/python/helpers.py", "lies in the role's script package"},
        {"log.fifo", "is a FIFO or socket, not a file"},
    };
    for (const Case &c : cases) {
        for (const bool validate : {true, false}) {
            SCOPED_TRACE(std::string(c.log_file) + (validate ? " --validate" : " run"));
            const fs::path target = dir / c.log_file;
            // Reading the FIFO would block the test itself, as nothing writes to it; its content
            // is left out both here and in the comparison after the run.
            const std::string before = fs::is_fifo(target) ? std::string() : read_file(target);
            std::vector<std::string> args = {"--config", config, "--log-file", c.log_file};
            if (validate) args.push_back("--validate");
            const ProgramResult r = run_producer(in_dir(args, {{"QUORVANE_ACTOR_PASSWORD", "pw"}}));
            EXPECT_EQ(r.exit_code, 1);
            // The whole of stderr is compared, so a vault line, a password message or a module
            // line ahead of the refusal fails the test too.
            EXPECT_EQ(r.err, std::string("Error: --log-file '") + c.log_file + "' " + c.why + "; nothing was written\n");
            if (!fs::is_fifo(target)) {
                EXPECT_EQ(read_file(target), before);
            }
        }
    }
}

// Links made outside the package to a package file, and the hub's own files,
// are known by device and inode: appending to them would end the next start
// of the role or of the hub.
TEST_F(ProducerStart, LogFileLinkedToAScriptOrHubFileIsRefusedByInode) {
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    // kept.py lies outside script/python but shares its inode with __init__.py. That is why the
    // reason expected below is "is a file of" the package, where the test above expects "lies in"
    // for paths inside it.
    ASSERT_EQ(::link((dir / "script" / "python" / "__init__.py").c_str(), (dir / "kept.py").c_str()), 0);
    write_file(dir / "hub" / "hub.json", "{}\n");
    write_file(dir / "hub" / "hub.pubkey", "key\n");
    // This config has no auth entry, so the runs need no password. It names the hub directory and
    // the script path, which tell the role whose files to compare the log file with.
    const std::string with_hub = write_config(
        dir.path(), R"({"producer": {"uid": "PROD-RUN-00000042"}, "channel": "c", "hub_dir": ")" + (dir / "hub").string() +
                        R"(", "script": {"path": ")" + dir.path().string() + R"("}})",
        "with_hub.json");
    struct Case {
        std::string log_file;
        const char *why;
    };
    const Case cases[] = {
        {"kept.py", "is a file of the role's script package"},
        {(dir / "hub" / "hub.json").string(), "is the hub's hub.json"},
        {(dir / "hub" / "hub.pubkey").string(), "is the hub's hub.pubkey"},
    };
    for (const Case &c : cases) {
        for (const bool validate : {true, false}) {
            SCOPED_TRACE(c.log_file + (validate ? " --validate" : " run"));
            // Cases hold either a name relative to the run's working directory or a full path; the
            // test must read the same file the program would open.
            const fs::path target = fs::path(c.log_file).is_absolute() ? fs::path(c.log_file) : dir / c.log_file;
            const std::string before = read_file(target);
            std::vector<std::string> args = {"--config", with_hub, "--log-file", c.log_file};
            if (validate) args.push_back("--validate");
            const ProgramResult r = run_producer(in_dir(args));
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "Error: --log-file '" + c.log_file + "' " + c.why + "; nothing was written\n");
            EXPECT_EQ(read_file(target), before);
        }
    }
}

// The path is judged before the logger opens it, and a symbolic link can be
// pointed at producer.json in between: the logger judges the file it opened,
// so producer.json never grows however the flips fall.
TEST_F(ProducerStart, LogFileLinkFlippedToProducerJsonNeverAppendsToIt) {
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    // Replaces the config from SetUp with one that has no key file, so the many runs below need
    // neither vault nor password.
    const std::string plain = write_config(dir.path(), R"({"producer": {"uid": "PROD-RUN-00000042"}, "channel": "c"})");
    write_file(dir / "other.log", "");
    const fs::path link = dir / "flip.log";
    const fs::path spare = dir / "flip.next";
    fs::create_symlink(dir / "other.log", link);
    const std::string before = read_file(plain);

    std::atomic<bool> stop{false};
    // Builds the new link under a spare name and renames it over flip.log. The rename replaces the
    // old link in one step, so a run finds one target or the other and no gap in which it could
    // create a plain file.
    std::thread flipper([&] {
        bool to_config = true;
        while (!stop.load()) {
            // The error_code forms keep a failed step from throwing, which would end the whole
            // test program from inside this thread.
            std::error_code ec;
            // create_symlink fails when the name exists, so a spare left by a failed rename has to
            // go first.
            fs::remove(spare, ec);
            fs::create_symlink(to_config ? fs::path(plain) : dir / "other.log", spare, ec);
            fs::rename(spare, link, ec);
            to_config = !to_config;
        }
    });
    int runs = 0;
    int refused_before_open = 0;
    const auto until = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(4));
    // Ends early once producer.json has changed, since a single append already decides the test.
    while (std::chrono::steady_clock::now() < until && read_file(plain) == before) {
        const ProgramResult r = run_producer(in_dir({"--config", plain, "--validate", "--log-file", "flip.log"}));
        ++runs;
        // rfind with position 0 matches at the start of the text alone, so this counts runs whose
        // output opens with the refusal.
        if (r.err.rfind("Error: --log-file", 0) == 0) ++refused_before_open;
    }
    stop = true;
    // The flipper is joined before the final comparison; destroying a thread that is still
    // joinable would terminate the program.
    flipper.join();
    EXPECT_EQ(read_file(plain), before) << "after " << runs << " runs, " << refused_before_open
                                        << " refused before the open";
    std::printf("%d runs, %d refused before the logger opened the file\n", runs, refused_before_open);
}

TEST_F(ProducerStart, RightPasswordLoadsTheVault) {
    make_vault("pw");
    // Both modes have to open the vault, and before they try the script.
    for (const char *mode : {"--validate", "--run"}) {
        const ProgramResult r = run_producer(in_dir({"--config", config, mode}, {{"QUORVANE_ACTOR_PASSWORD", "pw"}}));
        EXPECT_EQ(r.exit_code, 1) << mode;
        const std::size_t loaded = r.err.find(loaded_line());
        ASSERT_NE(loaded, std::string::npos) << r.err;
        EXPECT_LT(loaded, r.err.find(kScriptLoadFailed));
        // The 8-character prefix is printed; the complete key must not appear.
        EXPECT_EQ(r.err.find(public_key), std::string::npos) << "whole key printed";
    }
}

TEST_F(ProducerStart, WrongPasswordOrUidStopsBeforeTheHost) {
    make_vault("pw");
    ProgramResult r = run_producer(in_dir({"--config", config}, {{"QUORVANE_ACTOR_PASSWORD", "wrong"}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("vault: decryption failed — wrong password or corrupted file: " + (dir / "p.vault").string() + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kScriptLoadFailed), std::string::npos);

    // Nine bytes replace the vault. No particular message is expected, just that the start ends
    // before the key is reported as loaded and before the script host.
    write_file(dir / "p.vault", "too short");
    r = run_producer(in_dir({"--config", config}, {{"QUORVANE_ACTOR_PASSWORD", "pw"}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find(kScriptLoadFailed), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[prod] Loaded"), std::string::npos) << r.err;
}

TEST_F(ProducerStart, MissingKeyFileRunsWithAnEphemeralIdentity) {
    const std::string warning =
        "[prod] WARN: auth.keyfile '" + (dir / "p.vault").string() + "' not found — using an ephemeral CURVE identity\n";
    // The vault was not created. Exit code 1 comes from the missing script: the run gives the
    // warning and still goes on to the host.
    const ProgramResult r = run_producer(in_dir({"--config", config}, {{"QUORVANE_ACTOR_PASSWORD", "pw"}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kScriptLoadFailed), std::string::npos);

    // A typo in the key file's name: --validate passes, says so once, and
    // asks no password for a vault that is not there.
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    const ProgramResult v = run_producer(in_dir({"--config", config, "--validate"}));
    EXPECT_EQ(v.exit_code, 0) << v.err;
    const std::size_t first = v.err.find(warning);
    EXPECT_NE(first, std::string::npos) << v.err;
    // Searching again from one past the first hit finds any second copy, so npos here means the
    // warning came once.
    EXPECT_EQ(v.err.find(warning, first + 1), std::string::npos) << v.err;
    EXPECT_EQ(v.err.find("password"), std::string::npos) << v.err;
}

TEST_F(ProducerStart, NoPasswordSourceWithoutATerminal) {
    make_vault("pw");
    // With neither the variable nor a terminal to ask on, the start must end with a message that
    // names the variable instead of waiting for input.
    const ProgramResult r = run_producer(in_dir({"--config", config}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("producer: vault password required; set QUORVANE_ACTOR_PASSWORD for non-interactive use\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(kScriptLoadFailed), std::string::npos);

    // Without a key file no password is needed at all.
    const std::string plain = write_config(dir.path(), R"({"producer": {"uid": "PROD-A-00000001"}, "channel": "c"})", "plain.json");
    const ProgramResult p = run_producer(in_dir({"--config", plain}));
    EXPECT_EQ(p.err.find("password"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(kScriptLoadFailed), std::string::npos);
}

TEST_F(ProducerStart, SetButEmptyVariableIsUsedWithoutPrompt) {
    // The vault is locked with the empty password, so loading it shows that the empty value was
    // used as the password and not taken for a missing one. The run has a terminal, so a prompt
    // would have been possible.
    make_vault("");
    const PtyResult r = run_producer_in_pty(in_dir({"--config", config}, {{"QUORVANE_ACTOR_PASSWORD", ""}}), {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.find("Producer vault password"), std::string::npos) << r.output;
    // Looks for a part of the loaded line without its newline, because a terminal can turn "\n"
    // into "\r\n".
    EXPECT_NE(r.output.find("(pubkey: " + public_key.substr(0, 8) + "...)"), std::string::npos) << r.output;
}

TEST_F(ProducerStart, TerminalPromptWithoutTheVariable) {
    make_vault("typed");
    // The step waits for the prompt text and then sends the reply, so the password is not typed
    // before the program asks.
    const PtyResult r = run_producer_in_pty(in_dir({"--config", config}), {{"Producer vault password: ", "typed\n"}});
    // Stops here if the prompt did not come, as the checks below would then say nothing about
    // typed input.
    ASSERT_TRUE(r.all_steps_seen) << r.output;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output.find("typed"), std::string::npos) << "echo must be off: " << r.output;
    EXPECT_NE(r.output.find("(pubkey: " + public_key.substr(0, 8) + "...)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kScriptLoadFailed), std::string::npos);
}

// The probe prints the value it took, then what getenv and the environ array still hold. Both
// views are checked, and the value must survive its removal from them.
TEST(ProducerPasswordVariable, IsTakenOutOfTheProcess) {
    const ProgramResult r = run_program(PRODUCER_ENV_PROBE, {.env = {{"QUORVANE_ACTOR_PASSWORD", "pr0be-value"}}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "taken: pr0be-value\ngetenv: null\nenviron: clean\n");

    // Set but empty gives "taken: " while unset gives "taken: (none)". The two must stay distinct,
    // since the first is used as a password and the second leads to a prompt or an error.
    const ProgramResult empty = run_program(PRODUCER_ENV_PROBE, {.env = {{"QUORVANE_ACTOR_PASSWORD", ""}}});
    EXPECT_EQ(empty.out, "taken: \ngetenv: null\nenviron: clean\n");
    const ProgramResult unset = run_program(PRODUCER_ENV_PROBE, {});
    EXPECT_EQ(unset.out, "taken: (none)\ngetenv: null\nenviron: clean\n");
}

} // namespace
} // namespace quorvane::test
