/*
 * Exercises the reading of the producer's JSON config by two routes. In-process tests call
 * ProducerConfig::from_json_file or from_directory and inspect the returned record or the text of
 * the thrown std::runtime_error; the others start the program through run_producer and inspect its
 * exit code and stderr. ConfigCase rows feed both a plain loop and a parameterized suite. Tests
 * build their files in a TempDir of their own, and write_config writes producer.json unless given
 * another name, so a later call for the same directory replaces the earlier config. The
 * role-directory tests share a fixture that lays out a hub directory before each of them.
 */
#include <sys/stat.h>
// producer.json: every variant either loads or stops the program with its
// exact "Config error: ..." line; the checks run in a fixed order. The
// role-directory completions are checked on the loaded record itself.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <vector>

#include "producer_config.hpp"
#include "producer_test_util.hpp"
#include "utils/actor_vault.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using producer::ProducerConfig;

// One row of a table: a config text and the outcome expected of it. The in-process loop takes
// `error` as the beginning of the exception text, while the program suite looks for it anywhere
// after "Config error: ", so rows cannot be moved between the tables without checking which match
// they rely on.
struct ConfigCase {
    // Points at a string literal, which lives as long as the program, so rows stay valid after the
    // vector that held them is copied or destroyed.
    const char *what;
    std::string json;
    std::string error; // empty: the file loads
};

// `uid` keeps the generated-uid notice out of the cases that do not test it.
std::string with_producer(const std::string &members, const std::string &producer = R"("uid": "PROD-T-00000001")") {
    // Builds a root object that already satisfies the producer and channel checks, so a row fails
    // only on the members it adds. `members` is pasted in as raw JSON text after a comma, and the
    // comma is dropped when it is empty: `"shm": 7` gives {"producer": {"uid": "PROD-T-00000001"},
    // "channel": "c", "shm": 7}.
    return R"({"producer": {)" + producer + R"(}, "channel": "c")" + (members.empty() ? "" : ", " + members) + "}";
}

// Endpoints in the forms libzmq and the consumers take: any port or host
// where the program binds, a port a peer can reach where it connects, an
// ipc:// path of up to 107 bytes; and numpy's largest size. Read in-process:
// each accepted file run through the program would start an interpreter.
TEST(ProducerConfigFile, EndpointsAndDtypesInTheFormsTheRunTakesAreAccepted) {
    const std::string P = "Producer config: ";
    const ConfigCase cases[] = {
        {"bound endpoint on a fixed address", with_producer(R"("zmq_out_endpoint": "tcp://127.0.0.1:5599")"), ""},
        {"inbox on any port and host", with_producer(R"("inbox_endpoint": "tcp://*:*")"), ""},
        {"inbox on an interface", with_producer(R"("inbox_endpoint": "tcp://lo:0")"), ""},
        {"connected endpoint", with_producer(R"("zmq_out_endpoint": "tcp://localhost:5599", "zmq_out_bind": false)"),
         ""},
        {"connected endpoint on port 0", with_producer(R"("zmq_out_endpoint": "tcp://h:0", "zmq_out_bind": false)"),
         P + "'zmq_out_endpoint' must be a tcp://<host>:<port> endpoint (a host name or an IP address, a port from 1 "
             "to 65535) or an ipc://<path> endpoint, got \"tcp://h:0\""},
        {"ipv6 broker", with_producer(R"("broker": "tcp://[::1]:65535")"), ""},
        {"ipc broker of 107 bytes", with_producer(R"("broker": "ipc:///)" + std::string(106, 'p') + "\""), ""},
        {"ipc broker of 108 bytes", with_producer(R"("broker": "ipc:///)" + std::string(107, 'p') + "\""),
         P + "'broker' must be an ipc:// endpoint with a path of 1 to 107 bytes, got \"ipc:///pppp"},
        {"inbox on any port", with_producer(R"("inbox_endpoint": "tcp://127.0.0.1:0")"), ""},
        {"inbox over ipc", with_producer(R"("inbox_endpoint": "ipc:///tmp/inbox.sock")"), ""},
        {"empty inbox endpoint keeps the default", with_producer(R"("inbox_endpoint": "")"), ""},
        {"numpy dtype at numpy's largest size",
         with_producer(R"("slot_schema": {"expose_as": "numpy_array", "dtype": "V2147483647"})"), ""},
        {"numpy unicode dtype at its largest size",
         with_producer(R"("slot_schema": {"expose_as": "numpy_array", "dtype": "U536870911"})"), ""},
    };
    TempDir dir;
    // The rows share one directory and so one file, each overwriting the last. That works because
    // a row is written, loaded and judged before the next one starts.
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_config(dir.path(), c.json);
        std::string error;
        // Only std::runtime_error is turned into text. Another exception type would leave the loop
        // and fail the test, so the type the loader throws is checked here along with its message.
        try {
            (void)ProducerConfig::from_json_file(path);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // rfind with start position 0 can match only at the beginning, which makes this a
            // prefix test. The row for the 108-byte path depends on it: its expected text ends
            // after a few letters of the long value.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
}

// Each variant runs the program once: a row of its own, so a loaded machine
// that starts programs slowly never runs the table past a row's time.
std::vector<ConfigCase> program_variants() {
    // Rows with a single bad member pin one message each; rows with several pin the order of the
    // checks. "packing before endpoint" has a bad packing and no endpoint, and must report the
    // packing. "first failing check wins" has a bad transport, depth and slot count, and must
    // report the transport. Reordering checks in the loader therefore breaks rows here even when
    // each message is unchanged.
    const std::string P = "Producer config: ";
    // Some values are picked for what a careless conversion would do with them. 4294967301 is 2^32
    // + 5, which cut to 32 bits becomes 5, a valid timeout, so the range must be checked on the
    // full number. The nesting row closes all of its 100000 brackets, so it is refused for its
    // depth and not for its syntax. A slot count of 0 passes with shm disabled, whereas
    // zmq_packing is checked even when the transport is shm.
    return {
        {"minimal", with_producer(""), ""},
        {"root array", "[1]", P + "missing 'producer' object"},
        {"no producer", R"({"channel": "c"})", P + "missing 'producer' object"},
        {"producer not object", R"({"producer": "x", "channel": "c"})", P + "'producer' must be an object, got \"x\""},
        {"no channel", R"({"producer": {"uid": "PROD-T-00000001"}})", P + "missing 'channel'"},
        {"empty channel", R"({"producer": {"uid": "PROD-T-00000001"}, "channel": ""})", P + "missing 'channel'"},
        {"negative period", with_producer(R"("target_period_ms": -1)"), P + "'target_period_ms' must be an integer from 0 to 2147483647, got -1"},
        {"acquire timeout -2", with_producer(R"("slot_acquire_timeout_ms": -2)"),
         P + "'slot_acquire_timeout_ms' must be an integer from -1 to 2147483647, got -2"},
        {"period 0 alone", with_producer(R"("target_period_ms": 0)"), ""},
        {"period 0 fixed_rate", with_producer(R"("target_period_ms": 0, "loop_timing": "fixed_rate")"),
         P + "'loop_timing: fixed_rate' requires 'target_period_ms' > 0"},
        {"period 0 compensation",
         with_producer(R"("target_period_ms": 0, "loop_timing": "fixed_rate_with_compensation")"),
         P + "'loop_timing: fixed_rate_with_compensation' requires 'target_period_ms' > 0"},
        {"max_rate default period", with_producer(R"("loop_timing": "max_rate")"),
         P + "'loop_timing: max_rate' requires 'target_period_ms' to be 0 or absent"},
        {"max_rate period 0", with_producer(R"("loop_timing": "max_rate", "target_period_ms": 0)"), ""},
        {"bad loop_timing", with_producer(R"("loop_timing": "turbo")"),
         P + "invalid 'loop_timing': 'turbo' (expected 'max_rate', 'fixed_rate', or "
             "'fixed_rate_with_compensation')"},
        {"bad transport", with_producer(R"("transport": "udp")"),
         P + "invalid 'transport': 'udp' (expected 'shm' or 'zmq')"},
        // U+202E would reorder the terminal line it is shown in.
        {"transport with a bidi control", with_producer("\"transport\": \"udp\xe2\x80\xae\""),
         P + "invalid 'transport': 'udp\\xe2\\x80\\xae' (expected 'shm' or 'zmq')"},
        {"zmq without endpoint", with_producer(R"("transport": "zmq")"),
         P + "'transport' is 'zmq' but 'zmq_out_endpoint' is missing or empty"},
        {"zmq with endpoint", with_producer(R"("transport": "zmq", "zmq_out_endpoint": "tcp://127.0.0.1:5599")"), ""},
        {"packing checked for shm", with_producer(R"("transport": "shm", "zmq_packing": "tight")"),
         P + "invalid 'zmq_packing': 'tight' (expected 'aligned' or 'packed')"},
        {"packing before endpoint", with_producer(R"("transport": "zmq", "zmq_packing": "tight")"),
         P + "invalid 'zmq_packing': 'tight' (expected 'aligned' or 'packed')"},
        {"zmq depth 0", with_producer(R"("zmq_buffer_depth": 0)"),
         P + "'zmq_buffer_depth' must be an integer from 1 to 65536, got 0"},
        {"zmq overflow", with_producer(R"("zmq_overflow_policy": "wait")"),
         P + "invalid 'zmq_overflow_policy': 'wait' (expected 'drop' or 'block')"},
        {"shm off with 0 slots", with_producer(R"("shm": {"enabled": false, "slot_count": 0})"), ""},
        {"shm 0 slots", with_producer(R"("shm": {"slot_count": 0})"), P + "'shm.slot_count' must be an integer from 1 to 4294967295, got 0"},
        {"shm not object", with_producer(R"("shm": 7)"), P + "'shm' must be an object, got 7"},
        {"sequential_sync refused", with_producer(R"("shm": {"reader_sync_policy": "sequential_sync"})"),
         P + "invalid 'shm.reader_sync_policy' = 'sequential_sync' (expected 'latest_only' or 'sequential')"},
        {"latest_only", with_producer(R"("shm": {"reader_sync_policy": "latest_only"})"), ""},
        {"inbox depth 0", with_producer(R"("inbox_buffer_depth": 0)"),
         P + "'inbox_buffer_depth' must be an integer from 1 to 65536, got 0"},
        {"inbox overflow", with_producer(R"("inbox_overflow_policy": "keep")"),
         P + "invalid 'inbox_overflow_policy': 'keep' (expected 'drop' or 'block')"},
        {"inbox schema []", with_producer(R"("inbox_schema": [])"), ""},
        {"inbox schema string", with_producer(R"("inbox_schema": "lab.cmd@1")"), ""},
        {"inbox schema object", with_producer(R"("inbox_schema": {"fields": [{"name": "v", "type": "int8"}]})"), ""},
        {"inbox schema without fields", with_producer(R"("inbox_schema": {"fields": []})"),
         P + "'inbox_schema': 'fields' array must not be empty"},
        {"inbox schema {}", with_producer(R"("inbox_schema": {})"), ""},
        {"inbox schema null", with_producer(R"("inbox_schema": null)"), ""},
        {"inbox schema number", with_producer(R"("inbox_schema": 5)"),
         P + "'inbox_schema' must be a JSON object (inline schema) or string (named schema reference)"},
        {"inbox schema [1]", with_producer(R"("inbox_schema": [1])"),
         P + "'inbox_schema' must be a JSON object (inline schema) or string (named schema reference)"},
        {"wait without uid", with_producer(R"("startup": {"wait_for_roles": [{"timeout_ms": 5}]})"),
         P + "'startup.wait_for_roles[0].uid' must be a non-empty string, got nothing"},
        {"wait uid number", with_producer(R"("startup": {"wait_for_roles": [{"uid": 5}]})"),
         P + "'startup.wait_for_roles[0].uid' must be a string, got 5"},
        {"wait empty uid", with_producer(R"("startup": {"wait_for_roles": [{"uid": ""}]})"),
         P + "'startup.wait_for_roles[0].uid' must be a non-empty string, got \"\""},
        {"wait timeout 0", with_producer(R"("startup": {"wait_for_roles": [{"uid": "CONS-A", "timeout_ms": 0}]})"),
         P + "'startup.wait_for_roles[0].timeout_ms' must be an integer from 1 to 3600000, got 0"},
        {"wait timeout 3600001",
         with_producer(R"("startup": {"wait_for_roles": [{"uid": "CONS-A", "timeout_ms": 3600001}]})"),
         P + "'startup.wait_for_roles[0].timeout_ms' must be an integer from 1 to 3600000, got 3600001"},
        {"wait timeout 2^32+5",
         with_producer(R"("startup": {"wait_for_roles": [{"uid": "CONS-A", "timeout_ms": 4294967301}]})"),
         P + "'startup.wait_for_roles[0].timeout_ms' must be an integer from 1 to 3600000, got 4294967301"},
        {"wait timeout 3600000",
         with_producer(R"("startup": {"wait_for_roles": [{"uid": "CONS-A", "timeout_ms": 3600000}]})"), ""},
        {"wait list not array", with_producer(R"("startup": {"wait_for_roles": 3})"),
         P + "'startup.wait_for_roles' must be an array of objects, got 3"},
        {"hub_dir number refused", with_producer(R"("hub_dir": 5)"), P + "'hub_dir' must be a string, got 5"},
        {"broker number refused", with_producer(R"("broker": 5)"),
         P + "'broker' must be a string, got 5"},
        {"period as string", with_producer(R"("target_period_ms": "100")"),
         P + "'target_period_ms' must be an integer from 0 to 2147483647, got \"100\""},
        {"parse error", "{", "JSON parse error in '"},
        {"comment", "{ // no\n}", "[json.exception.parse_error.101]"},
        {"nesting past the bound", with_producer(R"("extra": )" + std::string(100'000, '[') + std::string(100'000, ']')),
         "JSON parse error in '"},
        {"trailing comma", R"({"producer": {}, "channel": "c",})", "[json.exception.parse_error.101]"},
        {"first failing check wins", with_producer(R"("transport": "udp", "zmq_buffer_depth": 0,
                                                       "shm": {"slot_count": 0})"),
         P + "invalid 'transport': 'udp' (expected 'shm' or 'zmq')"},
    };
}

class ProducerConfigVariants : public ::testing::TestWithParam<ConfigCase> {};

// Runs the program on one row and tells loading from refusal by the text on stderr. The directory
// holds nothing but the config, so a file that loads takes the program on to the script, where it
// stops with kScriptLoadFailed.
TEST_P(ProducerConfigVariants, LoadOrFailWithTheirMessage) {
    const ConfigCase &c = GetParam();
    TempDir dir;
    const std::string path = write_config(dir.path(), c.json);
    const ProgramResult r = run_producer({.args = {"--config", path, "--validate"}});
    // Holds for accepted and refused rows alike, as both runs end in a failure; the exit code
    // alone says nothing about whether the config loaded.
    EXPECT_EQ(r.exit_code, 1) << c.what;
    if (c.error.empty()) {
        EXPECT_EQ(r.err.find("Config error"), std::string::npos) << c.what << ": " << r.err;
        // Proves that the run got past the config. Without it, a program that died earlier for
        // some other reason would pass as having loaded the file.
        EXPECT_NE(r.err.find(kScriptLoadFailed), std::string::npos) << c.what << ": " << r.err;
    } else {
        // The search for the row's text starts here, so notices printed before the error line
        // cannot satisfy it.
        const std::size_t at = r.err.find("Config error: ");
        // Has to be an ASSERT: it ends the test when the line is absent, which also guarantees
        // that stderr is not empty when back() is called below.
        ASSERT_NE(at, std::string::npos) << c.what << ": " << r.err;
        // The JSON library's texts are compared by substring.
        EXPECT_NE(r.err.find(c.error, at), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        // A refused config must stop the program before it tries the script.
        EXPECT_EQ(r.err.find(kScriptLoadFailed), std::string::npos) << c.what;
    }
}

// Makes a separate test of each row, named by the function below, so one row can be run or fail
// alone.
INSTANTIATE_TEST_SUITE_P(Program, ProducerConfigVariants, ::testing::ValuesIn(program_variants()),
                         [](const ::testing::TestParamInfo<ConfigCase> &info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores. The index supplies the uniqueness: "inbox schema []"
                             // and "inbox schema {}" would otherwise both turn into
                             // "inbox_schema___". The eighth row, "acquire timeout -2", becomes
                             // "7_acquire_timeout__2". The cast to unsigned char is needed because
                             // isalnum is undefined for negative values other than EOF. Inserting
                             // a row shifts the names of all the rows after it.
                             std::string name = std::to_string(info.index) + "_";
                             for (const char ch : std::string(info.param.what))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
                             return name;
                         });

TEST(ProducerConfigFile, UidNoticesComeBeforeLaterChecks) {
    TempDir dir;
    // Has neither a uid nor a channel, so a single run yields both the notice and a later failure,
    // and their order can be seen.
    const std::string missing = write_config(dir.path(), R"({"producer": {"name": "Temp"}})", "a.json");
    ProgramResult r = run_producer({.args = {"--config", missing}});
    EXPECT_EQ(r.exit_code, 1);
    const std::string uid_line = "[prod] No 'producer.uid' in config — generated: PROD-TEMP-";
    // Compares only up to the part made from the name, "Temp" giving TEMP, because the rest of the
    // uid is generated and cannot be known here.
    ASSERT_EQ(r.err.find(uid_line), 0u) << r.err;
    // The hint and the error are searched for as one string, which also proves that nothing is
    // printed between them.
    EXPECT_NE(r.err.find("\n  Add this to producer.json to make the UID stable.\n"
                         "Config error: Producer config: missing 'channel'\n"),
              std::string::npos)
        << r.err;

    const std::string short_uid = write_config(dir.path(), R"({"producer": {"uid": "PROD-ABC"}, "channel": "c"})");
    r = run_producer({.args = {"--config", short_uid, "--validate"}});
    EXPECT_EQ(r.err.find("[prod] Warning: 'producer.uid' = 'PROD-ABC' does not start with 'PROD-'.\n"), 0u) << r.err;
    const std::string other = write_config(dir.path(), R"({"producer": {"uid": "SENSOR-0001"}, "channel": "c"})");
    r = run_producer({.args = {"--config", other, "--validate"}});
    EXPECT_EQ(r.err.find("[prod] Warning: 'producer.uid' = 'SENSOR-0001' does not start with 'PROD-'.\n"), 0u);
}

TEST(ProducerConfigFile, DefaultsOfAMinimalFile) {
    TempDir dir;
    // An empty producer object and a channel are enough to load, so the values below come from the
    // loader's defaults, apart from the generated uid.
    const ProducerConfig cfg = ProducerConfig::from_json_file(write_config(dir.path(), R"({"producer": {}, "channel": "c"})"));
    EXPECT_TRUE(cfg.uid_generated);
    EXPECT_TRUE(std::regex_match(cfg.uid, std::regex(kUidPattern))) << cfg.uid;
    // With no name to build on, the middle part is NODE; the ten characters compared are exactly
    // this fixed prefix.
    EXPECT_EQ(cfg.uid.substr(0, 10), "PROD-NODE-");
    EXPECT_EQ(cfg.log_level, "info");
    EXPECT_EQ(cfg.broker, "tcp://127.0.0.1:5570");
    EXPECT_EQ(cfg.target_period_ms, 100);
    // The default timing follows the period: 100 ms gives Fixed_rate here, while the file with a
    // period of 0 further down gets Max_rate without naming a timing.
    EXPECT_EQ(cfg.loop_timing, LoopTimingPolicy::Fixed_rate);
    EXPECT_EQ(cfg.slot_acquire_timeout_ms, -1);
    EXPECT_EQ(cfg.transport, producer::Transport::Shm);
    EXPECT_EQ(cfg.zmq_buffer_depth, 64u);
    EXPECT_TRUE(cfg.shm_enabled);
    EXPECT_EQ(cfg.shm_slot_count, 8u);
    EXPECT_EQ(cfg.shm_reader_sync_policy, ConsumerSyncPolicy::Sequential);
    EXPECT_TRUE(cfg.inbox_schema_json.is_null());
    EXPECT_EQ(cfg.script_type, "python");
    // Stays relative because a file loaded by path has no role directory to resolve it against;
    // role_dir is empty for the same reason.
    EXPECT_EQ(cfg.script_path, ".");
    EXPECT_FALSE(cfg.script_type_explicit);
    EXPECT_TRUE(cfg.role_dir.empty());
    EXPECT_TRUE(cfg.update_checksum);
    EXPECT_FALSE(cfg.stop_on_script_error);
    EXPECT_EQ(cfg.ctrl_queue_max_depth, 256u);
    EXPECT_EQ(cfg.peer_dead_timeout_ms, 30000);

    // Overwrites the first file, which is harmless as `cfg` is already loaded. It sets a few
    // members whose effect depends on their being present, to compare with the defaults above.
    const ProducerConfig zero = ProducerConfig::from_json_file(
        write_config(dir.path(), R"({"producer": {"uid": "PROD-Z-00000001"}, "channel": "c", "target_period_ms": 0,
                                    "startup": {"wait_for_roles": [{"uid": "CONS-A"}]},
                                    "script": {"type": "python", "path": "/opt/s"}})"));
    EXPECT_FALSE(zero.uid_generated);
    EXPECT_EQ(zero.loop_timing, LoopTimingPolicy::Max_rate);
    ASSERT_EQ(zero.wait_for_roles.size(), 1u);
    // A wait entry that names only a uid gets a timeout of 10000 ms, inside the 1 to 3600000 range
    // enforced on explicit values.
    EXPECT_EQ(zero.wait_for_roles[0].timeout_ms, 10000);
    // Records that the key was present, not that its value differs: "python" is also the default,
    // for which the flag was false above.
    EXPECT_TRUE(zero.script_type_explicit);
    EXPECT_EQ(zero.script_path, "/opt/s");
}

// Lays out a role directory with a working hub inside it, afresh for each test. It leaves out
// producer.json, which a test must write before loading the role, and tests may alter or remove
// the hub files since no other test sees them.
class RoleDirectoryMode : public ::testing::Test {
protected:
    void SetUp() override {
        // Creates the role directory as well, as the parent of hub; the write_config calls on it
        // rely on that.
        fs::create_directories(role / "hub");
        write_file(role / "hub" / "hub.json", R"({"hub": {"broker_endpoint": "tcp://127.0.0.1:7001"}})");
        // The second line is there to show that only the first one becomes the key, without its
        // newline.
        write_file(role / "hub" / "hub.pubkey", "HUBKEY1234567890123456789012345678901234\nsecond line\n");
    }
    TempDir dir;
    // Must be declared after `dir`: members are initialized in declaration order, and this
    // initializer reads `dir`.
    fs::path role = dir / "role";
};

TEST_F(RoleDirectoryMode, RelativeHubDirReplacesBrokerAndKeyAndScriptPathBecomesAbsolute) {
    // The broker and key given here are deliberately wrong, so the assertions can tell the hub's
    // values from the file's own. Both must lose to hub.json and hub.pubkey.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001"}, "channel": "c", "hub_dir": "hub",
                          "broker": "tcp://10.0.0.1:1", "broker_pubkey": "stale", "script": {"path": "src"}})");
    // Passes a path ending in "role/./" so that the role_dir assertion also shows the dot and the
    // trailing slash being removed.
    const ProducerConfig cfg = ProducerConfig::from_directory((dir / "role" / "." / "").string());
    // The expected paths need the same canonical form as the loaded ones, since the temporary
    // directory may itself be reached through a symbolic link.
    const fs::path base = fs::weakly_canonical(role);
    EXPECT_EQ(cfg.role_dir, base.string());
    EXPECT_EQ(cfg.hub_dir, (base / "hub").string());
    EXPECT_EQ(cfg.broker, "tcp://127.0.0.1:7001");
    EXPECT_EQ(cfg.broker_pubkey, "HUBKEY1234567890123456789012345678901234");
    EXPECT_EQ(cfg.script_path, (base / "src").string());
}

// A producer.json that is a directory is named as one, in both modes.
TEST(ProducerConfigFile, ADirectoryIsNamedAsOne) {
    TempDir dir;
    // Creates producer.json as a directory, and the role directory above it on the way.
    fs::create_directories(dir / "role" / "producer.json");
    const std::string path = (dir / "role" / "producer.json").string();
    ProgramResult r = run_producer({.args = {"--config", path}});
    EXPECT_EQ(r.exit_code, 1);
    // Compares the whole of stderr, so an extra line before or after the message fails the test.
    // With --config the path is shown as it was given.
    EXPECT_EQ(r.err, "Config error: Producer config: '" + path + "' is a directory, not a file\n");
    r = run_producer({.args = {(dir / "role").string()}});
    EXPECT_EQ(r.exit_code, 1);
    // Started by role directory, the program names the canonical path instead, so the expected
    // text has to be built from weakly_canonical.
    EXPECT_EQ(r.err, "Config error: Producer config: '" + (fs::weakly_canonical(dir / "role") / "producer.json").string() +
                         "' is a directory, not a file\n");
}

TEST_F(RoleDirectoryMode, MissingHubFilesAndLoadingByPath) {
    // Names a hub directory that does not exist; the fixture's intact one is left unused for now.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001"}, "channel": "c", "hub_dir": "nohub"})");
    try {
        (void)ProducerConfig::from_directory(role.string());
        // Reached only when nothing was thrown. Without it, a load that succeeded would skip the
        // catch block and pass unnoticed.
        ADD_FAILURE() << "a missing hub.json must fail";
    } catch (const std::runtime_error &e) {
        // The loader puts its own prefix and the member name in front of the RoleDirectory text,
        // so the message tells both which setting is at fault and which file could not be opened.
        EXPECT_EQ(std::string(e.what()),
                  "Producer config: 'hub_dir': RoleDirectory: cannot open hub.json at '" +
                      (fs::weakly_canonical(role) / "nohub/hub.json").string() + "'");
    }
    // Through the program, the same text behind "Config error: ".
    ProgramResult r = run_producer({.args = {role.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Config error: Producer config: 'hub_dir': RoleDirectory: cannot open hub.json at '"),
              std::string::npos)
        << r.err;

    // A hub.json without the endpoint: the file and the missing key are named.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001"}, "channel": "c", "hub_dir": "hub"})");
    // Valid JSON with a "hub" object but no endpoint, which separates this failure from a file
    // that cannot be opened or parsed.
    write_file(role / "hub" / "hub.json", R"({"hub": {"name": "lab"}})");
    r = run_producer({.args = {role.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Config error: Producer config: 'hub_dir': RoleDirectory: hub.json at '" +
                         (fs::weakly_canonical(role) / "hub/hub.json").string() +
                         "' has no \"broker_endpoint\" text in its \"hub\" object"),
              std::string::npos)
        << r.err;
    // Puts the endpoint back, because the load from the directory below would otherwise fail
    // before its key could be looked at.
    write_file(role / "hub" / "hub.json", R"({"hub": {"broker_endpoint": "tcp://127.0.0.1:7001"}})");

    // A missing hub.pubkey only leaves the broker key empty.
    fs::remove(role / "hub" / "hub.pubkey");
    // Gives a key of its own to show that it does not survive: with hub_dir set, a missing
    // hub.pubkey yields an empty key and not the one written here.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001"}, "channel": "c", "hub_dir": "hub",
                          "broker_pubkey": "stale"})");
    EXPECT_EQ(ProducerConfig::from_directory(role.string()).broker_pubkey, "");

    // Loaded by path, nothing is completed.
    const ProducerConfig by_path = ProducerConfig::from_json_file((role / "producer.json").string());
    // The same producer.json as just loaded from its directory, with the opposite results: hub_dir
    // stays relative, the broker is the built-in default and not the hub's port 7001, and the
    // file's own key is kept.
    EXPECT_EQ(by_path.hub_dir, "hub");
    EXPECT_EQ(by_path.broker, "tcp://127.0.0.1:5570");
    EXPECT_EQ(by_path.broker_pubkey, "stale");
    EXPECT_EQ(by_path.script_path, ".");
    EXPECT_TRUE(by_path.role_dir.empty());
}

// A FIFO at producer.json or hub.json is refused with the open error, never
// waited on (the program would hang for a writer).
TEST_F(RoleDirectoryMode, FifosAreRefusedWithTheOpenError) {
    const fs::path fifo_config = dir / "fifo.json";
    // Nothing ever opens the other end, so a plain blocking open for reading would never return.
    // The ASSERT stops the test if the FIFO could not be made, as the run would then prove
    // nothing.
    ASSERT_EQ(::mkfifo(fifo_config.c_str(), 0600), 0);
    const ProgramResult direct = run_producer({.args = {"--config", fifo_config.string(), "--validate"}});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_NE(direct.err.find("Config error: Producer config: cannot open '" + fifo_config.string() + "'"),
              std::string::npos)
        << direct.err;

    write_config(role, R"({"producer": {"uid": "PROD-R-00000001"}, "channel": "c", "hub_dir": "hub"})");
    // mkfifo fails when the name already exists, so the fixture's regular file has to go first.
    fs::remove(role / "hub" / "hub.json");
    ASSERT_EQ(::mkfifo((role / "hub" / "hub.json").c_str(), 0600), 0);
    const ProgramResult via_role = run_producer({.args = {role.string(), "--validate"}});
    EXPECT_EQ(via_role.exit_code, 1);
    EXPECT_NE(via_role.err.find("Config error: Producer config: 'hub_dir': RoleDirectory: cannot open hub.json at '"),
              std::string::npos)
        << via_role.err;
}

TEST_F(RoleDirectoryMode, RelativeKeyFileIsTheRolesWhereverTheRoleStartsFrom) {
    // The vault file is never created: the warning depends on where the keyfile path points, not
    // on a file being there.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001", "auth": {"keyfile": "vault/p.vault"}},
                          "channel": "c"})");
    // A second starting point that is not the role directory. Run from the role itself, a keyfile
    // resolved against the working directory would look right by accident; run from here, it would
    // name a path under "elsewhere".
    fs::create_directory(dir / "elsewhere");
    // Inside the role directory: warned about, from any working directory.
    for (const fs::path &cwd : {role, dir / "elsewhere"}) {
        const ProgramResult r = run_producer(
            {.args = {role.string()}, .cwd = cwd.string(), .env = {{"QUORVANE_ACTOR_PASSWORD", ""}}});
        EXPECT_NE(r.err.find("*** QUORVANE SECURITY WARNING ***"), std::string::npos) << r.err;
        // The message must hold the absolute path under the role, and the same one for both
        // starting points.
        EXPECT_NE(r.err.find("auth.keyfile '" + (fs::weakly_canonical(role) / "vault/p.vault").string() + "'"),
                  std::string::npos)
            << r.err;
    }

    // Beside the role directory, started from elsewhere: that vault is loaded,
    // not an ephemeral identity.
    write_config(role, R"({"producer": {"uid": "PROD-R-00000001", "auth": {"keyfile": "../keys/p.vault"}},
                          "channel": "c"})");
    // "../keys" taken from the role directory leads here, next to the role and not inside it,
    // which is why no warning is expected this time.
    fs::create_directory(dir / "keys");
    const fs::path vault = fs::weakly_canonical(dir / "keys") / "p.vault";
    // The uid and password must be the ones the run uses, the uid from producer.json and the
    // password from its environment. The public key is kept to recognize this vault in the output.
    const std::string public_key = utils::ActorVault::create(vault, "PROD-R-00000001", "pw").public_key();
    const ProgramResult r = run_producer({.args = {role.string()}, .cwd = (dir / "elsewhere").string(),
                                          .env = {{"QUORVANE_ACTOR_PASSWORD", "pw"}}});
    EXPECT_EQ(r.err.find("SECURITY WARNING"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ephemeral"), std::string::npos) << r.err;
    // The first eight characters of the key tie the message to the vault created above, and the
    // path shows that "../keys" was resolved to its canonical form.
    EXPECT_NE(r.err.find("[prod] Loaded producer vault from '" + vault.string() + "' (pubkey: " +
                         public_key.substr(0, 8) + "...)\n"),
              std::string::npos)
        << r.err;
}

} // namespace
} // namespace quorvane::test
