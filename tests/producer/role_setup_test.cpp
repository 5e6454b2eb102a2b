// --init and --keygen against the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "producer_test_util.hpp"
#include "producer_uid.hpp"
#include "utils/actor_vault.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// Builds the whole text of producer.json, so a comparison pins key order, indentation and the
// final newline along with the values. The name and uid are pasted in without JSON escaping, so
// pass only names that JSON writes unchanged. The secret goes in without quotes because the file
// holds it as a number.
std::string expected_producer_json(const std::string &uid, const std::string &name, const std::string &secret) {
    return R"({
  "channel": "lab.my.channel",
  "flexzone_schema": null,
  "hub_dir": "<replace with hub directory path, e.g. /var/quorvane/my_hub>",
  "producer": {
    "auth": {
      "keyfile": ""
    },
    "log_level": "info",
    "name": ")" + name + R"(",
    "uid": ")" + uid + R"("
  },
  "script": {
    "path": ".",
    "type": "python"
  },
  "shm": {
    "enabled": true,
    "secret": )" + secret + R"(,
    "slot_count": 8
  },
  "slot_schema": {
    "fields": [
      {
        "name": "value",
        "type": "float32"
      }
    ]
  },
  "target_period_ms": 100,
  "validation": {
    "stop_on_script_error": false,
    "update_checksum": true
  }
}
)";
}

// The secret --init drew, as written in the file.
std::string secret_in(const fs::path &config) {
    // The secret differs from run to run, so tests read it back and feed it to
    // expected_producer_json. That comparison then checks everything around the secret, not its
    // value. A file that is not valid JSON makes parse throw, which fails the test.
    return nlohmann::json::parse(read_file(config))["shm"]["secret"].dump();
}

// The name appears only in the first line of the docstring; the rest of the script is fixed text,
// so any edit to the program's template must be repeated here.
std::string expected_script(const std::string &name) {
    return "\"\"\"Producer: " + name + R"(

Script callbacks for the quorvane-producer host.
Edit this file to implement your data-production logic.

Directory layout:
  script/python/         <- this Python package
    __init__.py          <- entry point (this file)

Import siblings with relative imports:
  from . import helpers  <- loads ./helpers.py
"""
import quorvane_producer as prod


def on_init(api: prod.ProducerAPI) -> None:
    """Called once before the production loop starts."""
    api.log('info', f"on_init: uid={api.uid()}")


def on_produce(out_slot, flexzone, messages, api: prod.ProducerAPI) -> bool:
    """
    Called on each production interval.

    out_slot: ctypes/numpy writable view of the output SHM slot, or None
              when no slot was free this cycle (readers are behind).
    flexzone: persistent ctypes struct for the output flexzone, or None.
    messages: list of (sender: str, data: bytes) from ZMQ consumers, and
              dicts for events, e.g. {'event': 'consumer_joined', ...}.
    api:      ProducerAPI — log, broadcast, stop, etc.

    Return True or None to commit the slot and publish it.
    Return False to discard without publishing.
    """
    for msg in messages:
        if isinstance(msg, dict):
            api.log('debug', f"event: {msg}")
            continue
        sender, data = msg
        api.log('debug', f"msg from {sender}: {data!r}")

    if out_slot is None:
        return False  # nothing to fill this cycle

    # TODO: replace with real data production
    out_slot.value = 0.0
    return True


def on_stop(api: prod.ProducerAPI) -> None:
    """Called once after the production loop exits."""
    api.log('info', f"on_stop: uid={api.uid()}")
)";
}

// Pastes `base` in as it stands, both as a path and inside the two commands, so it fits only
// directory names that need no shell quoting, such as "r". `script_note` follows the script path
// directly and must bring its own leading space.
std::string expected_summary(const std::string &base, const std::string &uid, const std::string &name,
                             const std::string &script_note = "") {
    const std::string cfg = base + "/producer.json";
    // HOME is read from the test's own environment, so the result matches only if the program sees
    // the same value. An unset, empty or relative HOME gives the placeholder text instead of a
    // path.
    const char *home_env = std::getenv("HOME");
    const std::string home = home_env != nullptr && home_env[0] == '/' ? home_env : "<your home folder>";
    return "\nProducer directory initialised: " + base + "\n" + "  prod_uid  : " + uid + "\n" +
           "  prod_name : " + name + "\n" + "  producer.json : " + cfg + "\n" + "  script    : " + base +
           "/script/python/__init__.py" + script_note + "\n\n" + "Next steps:\n" +
           "  1. Edit producer.json — set 'hub_dir' to your hub directory path\n" +
           "  2. Edit producer.json — set 'channel'\n" +
           "  3. (Optional) Set 'producer.auth.keyfile' to a path outside this directory, e.g.\n" + "       " +
           home + "/.quorvane/vault/" + uid + ".vault\n" +
           "     (the script can read this directory: a key file inside it draws a security\n" +
           "     warning at every start), then generate keypair:\n" +
           "       quorvane-producer --config " + cfg + " --keygen\n" +
           "  4. Edit script/python/__init__.py — implement on_produce\n" + "  5. Run: quorvane-producer " + base +
           "\n" + "\nThe channel's shared-memory secret is 'shm.secret' in " + cfg + " (readable by you only).\n" +
           "A consumer attaches to the channel's shared memory only with this secret.\n";
}

// Runs the program inside the temporary directory, so a relative argument such as "r" lands there
// and the summary prints that same short path.
ProgramResult init(const TempDir &dir, const std::vector<std::string> &args) {
    return run_producer({.args = args, .cwd = dir.path().string()});
}

// ---- init ------------------------------------------------------------------

TEST(ProducerInit, WritesTheLayoutTemplatesAndSummary) {
    TempDir dir;
    const ProgramResult r = init(dir, {"--init", "r", "--name", "TempSensor"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::optional<std::string> uid = line_after(r.out, "  prod_uid  : ");
    ASSERT_TRUE(uid.has_value());
    // "TempSensor" in upper case and cut to eight characters gives the TEMPSENS in the middle of
    // the uid.
    EXPECT_TRUE(std::regex_match(*uid, std::regex("^PROD-TEMPSENS-[0-9A-F]{8}$"))) << *uid;
    EXPECT_EQ(r.out, expected_summary("r", *uid, "TempSensor"));
    for (const char *sub : {"logs", "run", "vault", "script/python"}) EXPECT_TRUE(fs::is_directory(dir / "r" / sub)) << sub;
    // The mask drops the file type bits and leaves the permission bits: the vault directory must
    // be closed to group and others.
    EXPECT_EQ(file_mode(dir / "r" / "vault") & 0777, 0700u);
    // The file holds the shared-memory secret: its owner's alone.
    EXPECT_EQ(file_mode(dir / "r" / "producer.json") & 0777, 0600u);
    const nlohmann::json written = nlohmann::json::parse(read_file(dir / "r" / "producer.json"));
    const nlohmann::json &secret = written["shm"]["secret"];
    // The type is checked before the value is read. The bounds then ask for 1 to 2^63 - 1, so the
    // secret also fits a signed 64-bit integer.
    ASSERT_TRUE(secret.is_number_unsigned()) << secret;
    EXPECT_NE(secret.get<uint64_t>(), 0u);
    EXPECT_LT(secret.get<uint64_t>(), uint64_t{1} << 63);
    // The uid comes from the summary and the secret from the file, so this also proves that the
    // uid shown to the user is the one written.
    EXPECT_EQ(read_file(dir / "r" / "producer.json"), expected_producer_json(*uid, "TempSensor", secret.dump()));
    EXPECT_EQ(read_file(dir / "r/script/python/__init__.py"), expected_script("TempSensor"));

    // The written template loads as a configuration (its uid is kept) and its
    // script validates (the script path "." is taken from the working folder).
    const ProgramResult v = run_producer(
        {.args = {"--config", (dir / "r/producer.json").string(), "--validate"}, .cwd = (dir / "r").string()});
    EXPECT_EQ(v.err.find("[prod]"), std::string::npos) << v.err;
    EXPECT_EQ(v.exit_code, 0) << v.err;
    // The newlines on both sides make this match a complete line and not part of a longer one.
    EXPECT_NE(v.out.find("\nProducer: " + *uid + "\n"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\nValidation passed.\n"), std::string::npos) << v.out;
}

TEST(ProducerInit, UidsDifferBetweenInits) {
    TempDir dir;
    // Both inits use the same name and so get the same tag; the uids can differ only in their last
    // eight hex digits. If both runs failed, the two missing lines would compare equal and the
    // test would fail too.
    const ProgramResult a = init(dir, {"--init", "a", "--name", "X"});
    const ProgramResult b = init(dir, {"--init", "b", "--name", "X"});
    EXPECT_NE(line_after(a.out, "  prod_uid  : "), line_after(b.out, "  prod_uid  : "));
    const auto secret_of = [&dir](const char *role) {
        return nlohmann::json::parse(read_file(dir / role / "producer.json"))["shm"]["secret"];
    };
    EXPECT_NE(secret_of("a"), secret_of("b"));
}

TEST(ProducerUid, TagsFromNames) {
    // Each run of other characters becomes one dash: "a--b__c" gives A-B-C. Dashes at the ends go,
    // also after the cut to eight: "abcdefg hij" is cut to "ABCDEFG-" and ends as ABCDEFG. In "é
    // nits 2" the non-ASCII bytes and the space form one leading dash, which is dropped. A name
    // with nothing left becomes NODE.
    const std::pair<std::string, std::string> cases[] = {
        {"TempSensor", "TEMPSENS"}, {"my sensor #2", "MY-SENSO"}, {"---", "NODE"},       {"", "NODE"},
        {"é nits 2", "NITS-2"},     {"abcdefghij", "ABCDEFGH"},  {"abcdefg hij", "ABCDEFG"}, {"a--b__c", "A-B-C"},
        {"  x  ", "X"},             {"\xff\xfe", "NODE"},        {"7", "7"},
    };
    for (const auto &[name, tag] : cases) {
        EXPECT_EQ(uid::detail::producer_uid_tag(name), tag) << name;
        const std::string u = uid::generate_producer_uid(name);
        EXPECT_TRUE(std::regex_match(u, std::regex(kUidPattern))) << u;
        // The compared length is 5 for "PROD-", then the tag, then 1 for the dash after it. With
        // tag "7" that is the seven characters "PROD-7-", so a longer tag cannot pass as a match.
        EXPECT_EQ(u.substr(0, 5 + tag.size() + 1), "PROD-" + tag + "-") << u;
    }
    // Through the program as well.
    TempDir dir;
    const ProgramResult r = init(dir, {"--init", "r", "--name", "é nits 2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Here the prefix is 5 + 6 + 1 = 12 characters. value_or turns a missing line into a failed
    // comparison instead of an exception.
    EXPECT_EQ(line_after(r.out, "  prod_uid  : ").value_or("").substr(0, 12), "PROD-NITS-2-");
}

TEST(ProducerInit, ExistingProducerJsonOfAnyKindIsRefusedAndNothingChanges) {
    TempDir dir;
    ASSERT_EQ(init(dir, {"--init", "r", "--name", "First"}).exit_code, 0);
    const std::string config_before = read_file(dir / "r/producer.json");
    const std::string script_before = read_file(dir / "r/script/python/__init__.py");

    // Besides the regular file in "r", the name is taken by a directory in "d" and by a dangling
    // link in "l". The link matters because an existence check that follows links would report
    // nothing there.
    fs::create_directories(dir / "d/producer.json");
    fs::create_directories(dir / "l");
    fs::create_symlink(dir / "nowhere", dir / "l/producer.json");
    for (const char *base : {"r", "d", "l"}) {
        const ProgramResult r = init(dir, {"--init", base, "--name", "Second"});
        EXPECT_EQ(r.exit_code, 1) << base;
        EXPECT_EQ(r.err, std::string("Error: producer.json already exists at '") + base +
                             "/producer.json'. Remove it first or choose a different directory.\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(dir / "r/producer.json"), config_before);
    EXPECT_EQ(read_file(dir / "r/script/python/__init__.py"), script_before);
    EXPECT_TRUE(fs::is_symlink(dir / "l/producer.json"));
    // Writing through the link would have created its target, so the target's absence shows that
    // the link was not followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ProducerInit, TwoInitsAtOnceLeaveOneWholeConfiguration) {
    // Which process wins depends on timing, so the race is run several times, each in a new
    // directory with no earlier configuration.
    for (int round = 0; round < 5; ++round) {
        TempDir dir;
        ProgramResult a, b;
        // The thread stores its result in `b` by reference, so `b` may be read only after the join
        // below.
        std::thread other([&] { b = init(dir, {"--init", "r", "--name", "Beta"}); });
        a = init(dir, {"--init", "r", "--name", "Alpha"});
        other.join();
        // One success (0) and one refusal (1) add up to 1. Two successes would give 0 and two
        // refusals 2.
        ASSERT_EQ(a.exit_code + b.exit_code, 1) << a.err << b.err;
        const ProgramResult &winner = a.exit_code == 0 ? a : b;
        const ProgramResult &loser = a.exit_code == 0 ? b : a;
        EXPECT_NE(loser.err.find("Error: producer.json already exists at 'r/producer.json'"), std::string::npos)
            << loser.err;
        // Name and uid are taken from the winner's own summary. A file mixing the two runs, or
        // written over by the loser, would not equal the text built from them.
        const std::string name = *line_after(winner.out, "  prod_name : ");
        EXPECT_EQ(read_file(dir / "r/producer.json"),
                  expected_producer_json(*line_after(winner.out, "  prod_uid  : "), name,
                                         secret_in(dir / "r/producer.json")));
    }
}

TEST(ProducerInit, AnExistingScriptIsKept) {
    TempDir dir;
    fs::create_directories(dir / "r/script/python");
    write_file(dir / "r/script/python/__init__.py", "# mine\n");
    ProgramResult r = init(dir, {"--init", "r", "--name", "N"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "r/script/python/__init__.py"), "# mine\n");
    // The summary must say that the script was left alone, since its list of next steps still
    // tells the user to edit it.
    EXPECT_EQ(r.out, expected_summary("r", line_after(r.out, "  prod_uid  : ").value_or(""), "N",
                                      " (existing file kept)"));

    // A dangling link is kept too, and not followed.
    fs::create_directories(dir / "s/script/python");
    // The link's target does not exist, so following the link would make the script look absent,
    // and writing it would create target.py.
    fs::create_symlink(dir / "target.py", dir / "s/script/python/__init__.py");
    r = init(dir, {"--init", "s", "--name", "N"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("/__init__.py (existing file kept)\n\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "target.py"));
}

TEST(ProducerInit, NameIsRequiredWithoutATerminal) {
    TempDir dir;
    // A missing --name and an empty one must be refused alike when there is no terminal.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--init", "r"}, {"--init", "r", "--name", ""}}) {
        // The text on stdin shows that a name is not silently taken from a pipe.
        const ProgramResult r = run_producer({.args = args, .cwd = dir.path().string(), .stdin_text = "Piped\n"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Error: --name is required in non-interactive mode\n");
        EXPECT_FALSE(fs::exists(dir / "r/producer.json"));
    }
}

TEST(ProducerInit, PromptsForTheNameOnATerminal) {
    TempDir dir;
    // Pressing Enter alone gives an empty name. At the prompt that is accepted, unlike an empty
    // --name without a terminal: the name is stored as "" and the uid gets the tag NODE.
    PtyResult r = run_producer_in_pty({.args = {"--init", "r"}, .cwd = dir.path().string()},
                                      {{"Producer name (human-readable, e.g. 'TempSensor'): ", "\n"}});
    ASSERT_TRUE(r.all_steps_seen) << r.output;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::optional<std::string> uid = line_after(r.output, "  prod_uid  : ");
    ASSERT_TRUE(uid.has_value()) << r.output;
    EXPECT_EQ(uid->substr(0, 10), "PROD-NODE-");
    EXPECT_EQ(read_file(dir / "r/producer.json"), expected_producer_json(*uid, "", secret_in(dir / "r/producer.json")));

    // The step waits for only the end of the prompt. The newline that ends the entry must not
    // become part of the name.
    r = run_producer_in_pty({.args = {"--init", "t"}, .cwd = dir.path().string()},
                            {{"e.g. 'TempSensor'): ", "Pump 3\n"}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(line_after(r.output, "  prod_name : "), "Pump 3");
}

TEST(ProducerInit, NameThatIsNotUtf8FailsBeforeWriting) {
    TempDir dir;
    // The escape \xfe stops at 'n' because 'n' is not a hex digit. A letter from a to f in that
    // place would be read as part of the escape and change the bytes.
    const ProgramResult r = init(dir, {"--init", "r", "--name", "bad\xff\xfename"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Config error: Producer config: 'producer.name' must be a string of at most 256 bytes without "
                     "control or bidirectional-override characters, got \"bad\\ufffd\\ufffdname\"\n");
    EXPECT_FALSE(fs::exists(dir / "r/producer.json"));
    EXPECT_FALSE(fs::exists(dir / "r/script/python/__init__.py"));
}

// A name the reader would refuse in producer.json (a control or
// bidirectional-override character, over 256 bytes) is refused with the
// reader's own line, and nothing is made.
TEST(ProducerInit, NameTheReaderWouldRefuseIsRefusedAsTheReaderDoes) {
    // In order: an escape character that starts a terminal colour sequence, the right-to-left
    // override U+202E, a newline, and a name one byte over the limit of 256.
    const std::string names[] = {"Sen\x1b[31msor", "Sen\xe2\x80\xaesor", "Sen\nsor", std::string(257, 'n')};
    for (const std::string &name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        TempDir dir;
        // dump() escapes the control characters, so the file is valid JSON and the refusal comes
        // from the check on the name, not from the parser. The file sits beside "r", not in it, so
        // it does not get in the way of the init below.
        const std::string config = write_config(
            dir.path(), nlohmann::json{{"producer", {{"uid", "PROD-T-00000001"}, {"name", name}}}, {"channel", "c"}}
                            .dump());
        const ProgramResult validated = run_producer({.args = {"--config", config, "--validate"}});
        ASSERT_EQ(validated.exit_code, 1);
        ASSERT_EQ(validated.err.rfind("Config error: Producer config: 'producer.name' must be ", 0), 0u)
            << validated.err;
        const ProgramResult r = init(dir, {"--init", "r", "--name", name});
        EXPECT_EQ(r.exit_code, 1);
        // The expected text is what --validate printed for the same name, so the two paths cannot
        // drift apart in wording without failing here.
        EXPECT_EQ(r.err, validated.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(dir / "r"));
    }
    // The bound itself is taken.
    TempDir dir;
    EXPECT_EQ(init(dir, {"--init", "r", "--name", std::string(256, 'n')}).exit_code, 0);
}

TEST(ProducerInit, DirectoryThatCannotBeMade) {
    TempDir dir;
    // A regular file stands where a parent directory is needed, so creation fails whatever the
    // user's permissions are, even for root.
    write_file(dir / "file", "x");
    const ProgramResult r = init(dir, {"--init", "file/r", "--name", "N"});
    EXPECT_EQ(r.exit_code, 1);
    // rfind with position 0 tests for a prefix. The name of the subdirectory and the reason that
    // follow are left open.
    EXPECT_EQ(r.err.rfind("Error: RoleDirectory: cannot create directory 'file/r/", 0), 0u) << r.err;
}

// ---- keygen ----------------------------------------------------------------

constexpr const char *kUid = "PROD-KEY-0000ABCD";

// Gives each test its own directory with a configuration that has a fixed uid and a relative key
// file. The uid must stay the same between keygen and opening, because a vault opens only with the
// uid it was made for.
class ProducerKeygen : public ::testing::Test {
protected:
    void SetUp() override {
        config = write_config(dir.path(), std::string(R"({"producer": {"uid": ")") + kUid +
                                              R"(", "auth": {"keyfile": "keys/p.vault"}}, "channel": "c"})");
    }
    // An empty `cfg` selects the configuration from SetUp. The password goes in through `env`;
    // leaving the variable out and setting it to "" are different cases with different results.
    ProgramResult keygen(std::map<std::string, std::string> env, const std::string &cfg = "") {
        return run_producer({.args = {"--config", cfg.empty() ? config : cfg, "--keygen"},
                             .cwd = dir.path().string(),
                             .env = std::move(env)});
    }
    // A missing line gives an empty string, which the tests then catch by its length or by
    // comparing it with the key from the vault.
    std::string public_key_of(const ProgramResult &r) { return line_after(r.out, "  public_key   : ").value_or(""); }

    // `dir` must stay declared before `vault`: members are initialised in order of declaration,
    // and the path of `vault` is built from it.
    TempDir dir;
    std::string config;
    fs::path vault = dir / "keys/p.vault";
};

TEST_F(ProducerKeygen, WritesAVaultThatOpensWithUidAndPassword) {
    const ProgramResult r = keygen({{"QUORVANE_ACTOR_PASSWORD", "s3cret"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string key = public_key_of(r);
    ASSERT_EQ(key.size(), 40u) << r.out;
    EXPECT_EQ(r.out, "Producer vault written to: " + vault.string() + "\n  producer_uid : " + std::string(kUid) +
                         "\n  public_key   : " + key + "\n");
    EXPECT_EQ(file_mode(vault) & 0777, 0600u);
    // The vault is opened through the library, not the program, so the file itself is checked
    // against the public key that was printed.
    const utils::ActorVault opened = utils::ActorVault::open(vault, kUid, "s3cret");
    EXPECT_EQ(opened.public_key(), key);
    // The password is right and only the uid differs, so this failure shows that the uid takes
    // part in opening the vault.
    EXPECT_THROW((void)utils::ActorVault::open(vault, "PROD-OTHER-00000001", "s3cret"), std::runtime_error);

    // A second keygen replaces the key pair.
    const ProgramResult again = keygen({{"QUORVANE_ACTOR_PASSWORD", "s3cret"}});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(public_key_of(again), key);
    // Opening the same path with the same password must now give the second key, so the file was
    // replaced and not just a new key printed.
    EXPECT_EQ(utils::ActorVault::open(vault, kUid, "s3cret").public_key(), public_key_of(again));
}

TEST_F(ProducerKeygen, EmptyPasswordWarnsAndStillWrites) {
    // A variable that is set but empty counts as a deliberate choice of no password: the run goes
    // on with a warning. Without the variable, and with no terminal to ask on, keygen is refused.
    const ProgramResult r = keygen({{"QUORVANE_ACTOR_PASSWORD", ""}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: the vault password is empty; the secret key in '" + vault.string() +
                         "' is protected only by the file's permissions.\n");
    EXPECT_EQ(utils::ActorVault::open(vault, kUid, "").public_key(), public_key_of(r));
}

TEST_F(ProducerKeygen, RefusalsWriteNothing) {
    const std::string no_keyfile = write_config(dir.path(), R"({"producer": {"uid": "PROD-A-00000001"}, "channel": "c"})", "a.json");
    ProgramResult r = keygen({{"QUORVANE_ACTOR_PASSWORD", "pw"}}, no_keyfile);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: --keygen requires 'producer.auth.keyfile' in config\n");

    // No uid in the file: the generated one would be lost, so no vault for it.
    const std::string no_uid = write_config(dir.path(), R"({"producer": {"auth": {"keyfile": "keys/p.vault"}}, "channel": "c"})", "b.json");
    r = keygen({}, no_uid);
    EXPECT_EQ(r.exit_code, 1);
    const std::string refusal = "Error: --keygen requires 'producer.uid' in config (a vault opens only with the uid "
                                "it was made for)\n";
    // Guards the subtraction in the next check: with a shorter text the unsigned result would wrap
    // round and substr would throw.
    ASSERT_GE(r.err.size(), refusal.size());
    // Only the end of stderr is compared, which leaves room for other lines before the refusal.
    EXPECT_EQ(r.err.substr(r.err.size() - refusal.size()), refusal) << r.err;
    // No password was supplied either, so its absence from the output shows that the uid is
    // checked before a password is asked for.
    EXPECT_EQ(r.err.find("password"), std::string::npos) << r.err;

    // No variable and stdin not a terminal.
    r = keygen({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "producer: vault password required; set QUORVANE_ACTOR_PASSWORD for non-interactive use\n");
    // Even the directory for the key file must not be made by a refused run.
    EXPECT_FALSE(fs::exists(dir / "keys"));
}

// The summary's commands pasted into a shell started elsewhere: a role folder
// whose name holds a space and shell characters is one word, and --keygen
// writes the vault where a run of the role looks for it (a relative key file
// belongs to the folder holding producer.json, not the working folder).
TEST(ProducerKeygenFromSummary, PastedCommandWritesTheVaultTheRunOpens) {
    TempDir dir;
    // Unquoted, this name would split at the space, have $HOME expanded and end the command at the
    // semicolon.
    const fs::path role = dir / "my role $HOME;x";
    const ProgramResult made = run_producer({.args = {"--init", role.string(), "--name", "Lab"}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::optional<std::string> keygen_line = line_after(made.out, "       quorvane-producer ");
    const std::optional<std::string> run_line = line_after(made.out, "  5. Run: quorvane-producer ");
    ASSERT_TRUE(keygen_line && run_line) << made.out;
    EXPECT_EQ(*run_line, "'" + role.string() + "'");

    nlohmann::json cfg = nlohmann::json::parse(read_file(role / "producer.json"));
    // Relative to the role folder this leads out of it, to "vaults" next to it, as the summary
    // advises for key files.
    cfg["producer"]["auth"]["keyfile"] = "../vaults/p.vault";
    cfg.erase("hub_dir"); // the template's placeholder; validate needs no hub
    write_file(role / "producer.json", cfg.dump(2));
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const std::map<std::string, std::string> env = {{"QUORVANE_ACTOR_PASSWORD", "pw"}};
    // The shell parses the pasted text just as a user's shell would. The built program's path is
    // passed as $0 and stands in for the command name, and exec makes the program's exit code the
    // one returned.
    const ProgramResult keygen = run_program(
        "/bin/sh", {.args = {"-c", "exec \"$0\" " + *keygen_line, QUORVANE_PRODUCER_EXE}, .cwd = elsewhere.string(), .env = env});
    ASSERT_EQ(keygen.exit_code, 0) << *keygen_line << "\n" << keygen.err;
    EXPECT_TRUE(fs::exists(dir / "vaults/p.vault")) << keygen.out;
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // The role run from the working folder of the keygen opens that vault.
    const ProgramResult run = run_program(
        "/bin/sh", {.args = {"-c", "exec \"$0\" " + *run_line + " --validate", QUORVANE_PRODUCER_EXE},
                    .cwd = elsewhere.string(), .env = env});
    // The message with the full path is the proof that this run found the same vault. The exit
    // code is not checked.
    EXPECT_NE(run.err.find("Loaded producer vault from '" + (dir / "vaults/p.vault").string() + "'"), std::string::npos)
        << run.err;
}

TEST(ProducerInit, SummaryKeepsPlainPathsAndQuotesOthers) {
    // `dir` is the argument to --init; `run` and `config` are the words expected in the two
    // printed commands.
    struct QuoteCase {
        std::string dir, run, config;
    };
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened: it's here becomes 'it'\''s here', which the shell reads back as
    // one word. The quotes enclose the whole path, including /producer.json.
    for (const QuoteCase &c : {QuoteCase{"plain-dir_1.x", "plain-dir_1.x", "plain-dir_1.x/producer.json"},
                               QuoteCase{"it's here", "'it'\\''s here'", "'it'\\''s here/producer.json'"},
                               QuoteCase{"a*b", "'a*b'", "'a*b/producer.json'"}}) {
        TempDir dir;
        const ProgramResult r = run_producer({.args = {"--init", c.dir, "--name", "Q"}, .cwd = dir.path().string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(line_after(r.out, "  5. Run: quorvane-producer "), c.run) << r.out;
        EXPECT_EQ(line_after(r.out, "       quorvane-producer --config "), c.config + " --keygen") << r.out;
        // This line is for reading, not for pasting, so the path appears in it without quotes.
        EXPECT_EQ(line_after(r.out, "Producer directory initialised: "), c.dir) << r.out;
    }
}

TEST_F(ProducerKeygen, TerminalEntriesMustMatch) {
    PtyResult r = run_producer_in_pty({.args = {"--config", config, "--keygen"}, .cwd = dir.path().string()},
                                      {{"Producer vault password (empty = no encryption): ", "one\n"},
                                       {"Confirm password: ", "two\n"}});
    ASSERT_TRUE(r.all_steps_seen) << r.output;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("producer: passwords do not match"), std::string::npos) << r.output;
    // The terminal's output would contain the typed password if echo were on. This works only with
    // passwords that do not occur in the program's own prompts and messages, so choose new ones
    // with that in mind.
    EXPECT_EQ(r.output.find("one"), std::string::npos) << "echo must be off";
    EXPECT_FALSE(fs::exists(vault));

    r = run_producer_in_pty({.args = {"--config", config, "--keygen"}, .cwd = dir.path().string()},
                            {{"(empty = no encryption): ", "same\n"}, {"Confirm password: ", "same\n"}});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("same"), std::string::npos) << "echo must be off";
    const std::string key = line_after(r.output, "  public_key   : ").value_or("");
    // Opening with the typed word shows that the newline of the entry did not become part of the
    // password.
    EXPECT_EQ(utils::ActorVault::open(vault, kUid, "same").public_key(), key);
}

} // namespace
} // namespace quorvane::test
