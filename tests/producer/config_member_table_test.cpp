// Every member of producer.json and of its inline schemas, with each kind of
// bad value that applies to it: each is refused with one line naming the
// member's path, what it must be and the value as written. The bulk of the
// table loads the file in-process; marked rows also run the program, with
// and without --validate, and must end with exit status 1 and the same line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "producer_config.hpp"
#include "producer_test_util.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using producer::ProducerConfig;

// The kinds of bad value, each with its JSON text and how the refusal shows it.
struct Bad {
    const char *label;
    const char *json_text;
    const char *shown;
};

constexpr Bad kText{"text", R"("abc")", R"("abc")"};
constexpr Bad kNumber{"number", "5", "5"};
constexpr Bad kList{"list", "[1]", "[1]"};
constexpr Bad kMinus5{"minus5", "-5", "-5"};
constexpr Bad k2pow63plus5{"2pow63plus5", "9223372036854775813", "9223372036854775813"};
constexpr Bad k2pow32plus1{"2pow32plus1", "4294967297", "4294967297"};
constexpr Bad kFraction{"fraction", "1.5", "1.5"};
// U+202E (right-to-left override), written raw into the file: shown escaped,
// so it cannot reorder the terminal line.
constexpr Bad kBidi{"bidi", "\"abc\xe2\x80\xae\"", R"("abc\u202e")"};

// NUL, escaped in the file as JSON allows.
constexpr Bad kNul{"nul", R"("ab\u0000cd")", R"("ab\u0000cd")"};
// One past the deepest queue the run allocates.
constexpr Bad kDepthPastBound{"past_bound", "65537", "65537"};
// One byte past the longest name the hub is sure to take: shown cut short.
const std::string kLongNameJson = "\"" + std::string(257, 'n') + "\"";
const std::string kLongNameShown = "\"" + std::string(79, 'n') + "...";
const Bad kLongName{"long", kLongNameJson.c_str(), kLongNameShown.c_str()};
// Not a CURVE key: too short, and 40 characters outside the Z85 alphabet.
constexpr Bad kShortKey{"short_key", R"("abc")", R"("abc")"};
constexpr Bad kNotZ85{"not_z85", R"("~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")",
                      R"("~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~")"};

// Endpoints as libzmq and a consumer in another process use them: not an
// endpoint at all, a port no peer can connect to, and over the length bound.
constexpr Bad kNotEndpoint{"not_endpoint", R"("not an endpoint")", R"("not an endpoint")"};
constexpr Bad kNoPort{"no_port", R"("tcp://127.0.0.1")", R"("tcp://127.0.0.1")"};
constexpr Bad kPortZero{"port_zero", R"("tcp://127.0.0.1:0")", R"("tcp://127.0.0.1:0")"};
constexpr Bad kPortPastBound{"port_past_bound", R"("tcp://127.0.0.1:65536")", R"("tcp://127.0.0.1:65536")"};
const std::string kLongIpcJson = "\"ipc:///tmp/" + std::string(110, 'p') + "\"";
const std::string kLongIpcShown = "\"ipc:///tmp/" + std::string(68, 'p') + "...";
const Bad kLongIpc{"long_ipc", kLongIpcJson.c_str(), kLongIpcShown.c_str()};
const std::string kLongEndpointJson = "\"tcp://" + std::string(300, 'h') + ":5570\"";
const std::string kLongEndpointShown = "\"tcp://" + std::string(73, 'h') + "...";
const Bad kLongEndpoint{"long", kLongEndpointJson.c_str(), kLongEndpointShown.c_str()};
// numpy dtype sizes that numpy wraps past its C int (records of 0 and 8
// bytes, negative sizes), and a dtype text past its bound.
constexpr Bad kDtype2pow32{"v2pow32", R"("V4294967296")", R"("V4294967296")"};
constexpr Bad kDtype2pow32plus8{"v2pow32plus8", R"("V4294967304")", R"("V4294967304")"};
constexpr Bad kDtypeNegative{"v2pow31", R"("V2147483648")", R"("V2147483648")"};
constexpr Bad kDtypeUnicodeWraps{"u2pow30", R"("(2,)U1073741824")", R"("(2,)U1073741824")"};
const std::string kLongDtypeJson = "\"" + std::string(1025, 'f') + "\"";
const std::string kLongDtypeShown = "\"" + std::string(79, 'f') + "...";
const Bad kLongDtype{"long", kLongDtypeJson.c_str(), kLongDtypeShown.c_str()};
const std::vector<Bad> kForDtype = {kDtype2pow32, kDtype2pow32plus8, kDtypeNegative, kDtypeUnicodeWraps,
                                    kLongDtype,   kBidi,             kNul};

// Endpoint forms the run cannot use: hosts libzmq does not bind (a name, an
// IPv6 address without IPv6 switched on, one it cannot resolve), an output
// address peers cannot connect to as written (any host or port, an
// interface name, a relative ipc:// path), and hosts no connect reaches.
constexpr Bad kLocalhost{"localhost", R"("tcp://localhost:5599")", R"("tcp://localhost:5599")"};
constexpr Bad kIpv6Loopback{"ipv6", R"("tcp://[::1]:5599")", R"("tcp://[::1]:5599")"};
constexpr Bad kUnresolvable{"unresolvable", R"("tcp://no-such-host.invalid:5599")",
                            R"("tcp://no-such-host.invalid:5599")"};
constexpr Bad kSemicolon{"semicolon", R"("tcp://a;b:5599")", R"("tcp://a;b:5599")"};
constexpr Bad kAnyPort{"any_port", R"("tcp://127.0.0.1:*")", R"("tcp://127.0.0.1:*")"};
constexpr Bad kAnyHost{"any_host", R"("tcp://*:5599")", R"("tcp://*:5599")"};
constexpr Bad kInterface{"interface", R"("tcp://lo:5599")", R"("tcp://lo:5599")"};
constexpr Bad kRelativeIpc{"relative_ipc", R"("ipc://relative/path.sock")", R"("ipc://relative/path.sock")"};
constexpr Bad kIpcWildcard{"ipc_wildcard", R"("ipc://*")", R"("ipc://*")"};
constexpr Bad kNonAsciiHost{"non_ascii_host", "\"tcp://h\xc3\xa9:5570\"", R"("tcp://h\u00e9:5570")"};

struct Member {
    const char *path; // dotted, with [i] for array elements
    std::vector<Bad> bad;
    bool through_program = false; // also run the program with each value
};

const std::vector<Bad> kForString = {kNumber, kList, kFraction};
const std::vector<Bad> kForBool = {kText, kNumber, kList, kBidi};
const std::vector<Bad> kForObject = {kText, kNumber, kList, kBidi};
const std::vector<Bad> kForSigned = {kText, kList, kMinus5, k2pow63plus5, k2pow32plus1, kFraction, kBidi};
const std::vector<Bad> kForU32 = {kText, kList, kMinus5, k2pow63plus5, k2pow32plus1, kFraction, kBidi};
const std::vector<Bad> kForU64 = {kText, kList, kMinus5, kFraction, kBidi};

const Member kMembers[] = {
    {"producer", kForObject},
    {"producer.uid", kForString},
    {"producer.name", kForString},
    {"producer.log_level", {kText, kNumber, kList, kBidi}, true},
    {"producer.auth", kForObject},
    {"producer.auth.keyfile", kForString},
    {"hub_dir", {kNumber, kList}, true},
    {"broker", kForString},
    {"broker_pubkey", kForString},
    {"channel", {kNumber, kList, {"slash", R"("lab/x")", R"("lab/x")"}, {"dotdot", R"("..")", R"("..")"}}, true},
    {"target_period_ms", kForSigned},
    {"slot_acquire_timeout_ms", {kText, kList, {"minus2", "-2", "-2"}, k2pow63plus5, k2pow32plus1, kFraction}},
    {"heartbeat_interval_ms", kForSigned},
    {"loop_timing", kForString},
    {"transport", kForString},
    {"zmq_out_endpoint", kForString},
    {"zmq_out_bind", kForBool},
    {"zmq_buffer_depth", kForU64},
    {"zmq_overflow_policy", kForString},
    {"zmq_packing", kForString},
    {"shm", kForObject},
    {"shm.enabled", kForBool},
    {"shm.secret", kForU64},
    {"shm.slot_count", kForU32, true},
    {"shm.reader_sync_policy", kForString},
    {"slot_schema", {kNumber, kList, {"true", "true", "true"}}},
    {"slot_schema.expose_as", kForString},
    {"slot_schema.packing", kForString},
    {"slot_schema.fields", {kText, kNumber, kBidi}},
    {"slot_schema.fields[0]", {kText, kNumber, kList}},
    {"slot_schema.fields[0].name", kForString},
    {"slot_schema.fields[0].type", kForString},
    {"slot_schema.fields[0].count", kForU32, true},
    {"slot_schema.fields[0].length", kForU32},
    {"flexzone_schema", {kNumber, kList}},
    {"flexzone_schema.fields[0].count", kForU32},
    {"flexzone_schema.shape", {kText, kNumber}},
    {"flexzone_schema.shape[0]", {kText, kList, kMinus5, k2pow63plus5, kFraction, kBidi}},
    {"flexzone_schema.dtype", kForString},
    {"inbox_endpoint", kForString},
    {"inbox_buffer_depth", kForU64},
    {"inbox_overflow_policy", kForString},
    {"inbox_schema", {kNumber, kList}},
    {"inbox_schema.fields[0].length", kForU32},
    {"startup", kForObject},
    {"startup.wait_for_roles", {kText, kNumber, kBidi}},
    {"startup.wait_for_roles[0]", {kText, kNumber, kList}},
    {"startup.wait_for_roles[0].uid", kForString},
    {"startup.wait_for_roles[0].timeout_ms", {kText, kList, kMinus5, k2pow63plus5, k2pow32plus1, kFraction}},
    {"ctrl_queue_max_depth", kForU64},
    {"peer_dead_timeout_ms", kForSigned},
    {"script", kForObject},
    {"script.type", kForString},
    {"script.path", kForString},
    {"python_venv", kForString},
    {"validation", kForObject},
    {"validation.update_checksum", kForBool},
    {"validation.stop_on_script_error", kForBool},
    // Bounds the run can honour, refused alike by --validate and the run: a
    // queue it can allocate, names the hub takes in a registration, a broker
    // key it can connect with.
    {"zmq_buffer_depth", {k2pow63plus5, kDepthPastBound}, true},
    {"inbox_buffer_depth", {k2pow63plus5, kDepthPastBound}, true},
    {"producer.uid", {kLongName, kBidi, kNul}, true},
    {"producer.name", {kLongName, kBidi, kNul}, true},
    {"broker_pubkey", {kShortKey, kNotZ85}, true},
    // Names shown in lines: no control or bidirectional-override character.
    {"channel", {kLongName, kBidi, kNul}, true},
    {"slot_schema.fields[0].name", {kLongName, kBidi, kNul}, true},
    {"script.type", {kBidi, kNul}},
    {"python_venv", {kBidi, kNul}},
    {"hub_dir", {kNul}, true},
    // Endpoints, the uids waited for and numpy dtypes: refused by --validate
    // as the run and a consumer would refuse them.
    {"broker", {kNotEndpoint, kNoPort, kPortZero, kPortPastBound, kLongIpc, kLongEndpoint, kBidi, kNul}, true},
    {"zmq_out_endpoint", {kNotEndpoint, kNoPort, kPortPastBound, kLongIpc, kLongEndpoint, kBidi, kNul}, true},
    {"inbox_endpoint", {kNotEndpoint, kNoPort, kPortPastBound, kLongIpc, kLongEndpoint, kBidi, kNul}, true},
    {"zmq_out_endpoint",
     {kLocalhost, kIpv6Loopback, kUnresolvable, kSemicolon, kPortZero, kAnyPort, kAnyHost, kInterface, kRelativeIpc},
     true},
    {"inbox_endpoint", {kLocalhost, kIpv6Loopback, kUnresolvable, kSemicolon, kRelativeIpc, kIpcWildcard}, true},
    {"broker", {kAnyHost, kSemicolon, kNonAsciiHost}, true},
    {"startup.wait_for_roles[0].uid", {kLongName, kBidi, kNul}, true},
    {"slot_schema.dtype", kForDtype, true},
    {"flexzone_schema.dtype", kForDtype},
    {"inbox_schema.dtype", kForDtype},
    {"script.path", {kNul}},
    {"producer.auth.keyfile", {kNul}},
};

// A file every member above can be placed in: each object on a path exists,
// with one valid entry where the path names an element.
json base_document() {
    return json::parse(R"({
        "producer": {"uid": "PROD-T-00000001", "auth": {}},
        "channel": "lab.table",
        "shm": {},
        "slot_schema": {"fields": [{"name": "v", "type": "float64"}]},
        "flexzone_schema": {"expose_as": "numpy_array", "dtype": "float32", "shape": [4],
                            "fields": [{"name": "g", "type": "float64"}]},
        "inbox_schema": {"fields": [{"name": "s", "type": "bytes", "length": 8}]},
        "startup": {"wait_for_roles": [{"uid": "CONS-A"}]},
        "script": {},
        "validation": {}
    })");
}

// "a.b[0].c" as a JSON pointer.
json::json_pointer pointer_of(const std::string &path) {
    std::string ptr;
    for (const char c : path) {
        if (c == '.' || c == '[') ptr += '/';
        else if (c != ']') ptr += c;
    }
    return json::json_pointer("/" + ptr);
}

// The flexible zone's "fields" belong to the ctypes form: its member rows
// switch it back to that form.
std::string document_with(const std::string &path, const std::string &value_text) {
    json doc = base_document();
    if (path.rfind("flexzone_schema.fields", 0) == 0) doc["flexzone_schema"].erase("expose_as");
    // A dtype is read in the numpy form only.
    if (path == "slot_schema.dtype" || path == "inbox_schema.dtype")
        doc[pointer_of(path.substr(0, path.find('.')))] = {{"expose_as", "numpy_array"}, {"shape", {4}}};
    // A placeholder, replaced in the text: the raw bytes of a value (U+202E)
    // reach the file exactly as written.
    doc[pointer_of(path)] = "@@VALUE@@";
    std::string text = doc.dump(2);
    text.replace(text.find("\"@@VALUE@@\""), 11, value_text);
    return text;
}

std::string expected_start(const std::string &path) { return "Producer config: '" + path + "' must be "; }

bool all_printable_ascii(const std::string &text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) return false;
    }
    return true;
}

struct Row {
    std::string name;
    std::string path;
    Bad bad;
    bool through_program;
};

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    for (const Member &m : kMembers) {
        for (const Bad &b : m.bad) {
            std::string name = std::string(m.path) + "_" + b.label;
            for (char &c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            rows.push_back({name, m.path, b, m.through_program});
        }
    }
    return rows;
}

class ConfigMemberTable : public ::testing::TestWithParam<Row> {};

TEST_P(ConfigMemberTable, RefusedByPathWithValidateAndRunAlike) {
    const Row &row = GetParam();
    TempDir dir;
    const std::string path = write_config(dir.path(), document_with(row.path, row.bad.json_text));
    std::string message;
    try {
        (void)ProducerConfig::from_json_file(path);
        FAIL() << row.path << " = " << row.bad.json_text << " was accepted";
    } catch (const std::runtime_error &e) {
        message = e.what();
    }
    EXPECT_EQ(message.rfind(expected_start(row.path), 0), 0u) << message;
    const std::string tail = std::string(", got ") + row.bad.shown;
    EXPECT_TRUE(message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << message;
    EXPECT_TRUE(all_printable_ascii(message)) << message;
    if (!row.through_program) return;

    for (const bool validate : {true, false}) {
        std::vector<std::string> args = {"--config", path};
        if (validate) args.push_back("--validate");
        const ProgramResult r = run_producer({.args = args});
        EXPECT_EQ(r.exit_code, 1) << (validate ? "--validate" : "run");
        EXPECT_EQ(r.err, "Config error: " + message + "\n") << (validate ? "--validate" : "run");
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ConfigMemberTable, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A member given twice, in any object, is refused by its path: the last copy
// silently winning would hide a wrongly typed first one.

struct DuplicateCase {
    const char *name;
    std::string text;
    const char *path;
};

const DuplicateCase kDuplicates[] = {
    {"slot_count_wrong_type_first",
     R"({"producer": {"uid": "PROD-T-00000001"}, "channel": "lab.dup", "shm": {"slot_count": "abc", "slot_count": 8}})",
     "shm.slot_count"},
    {"two_slot_schemas",
     R"({"producer": {"uid": "PROD-T-00000001"}, "channel": "lab.dup",
         "slot_schema": {"fields": [{"name": "a", "type": "int8"}]},
         "slot_schema": {"fields": [{"name": "b", "type": "int8"}]}})",
     "slot_schema"},
    {"top_level_channel", R"({"producer": {"uid": "PROD-T-00000001"}, "channel": "a", "channel": "b"})", "channel"},
    {"inside_a_field",
     R"({"producer": {"uid": "PROD-T-00000001"}, "channel": "lab.dup",
         "slot_schema": {"fields": [{"name": "a", "type": "int8"}, {"name": "b", "type": "int8", "type": "int16"}]}})",
     "slot_schema.fields[1].type"},
    {"uid_twice", R"({"producer": {"uid": "PROD-T-00000001", "uid": "PROD-T-00000002"}, "channel": "c"})",
     "producer.uid"},
};

class ConfigDuplicateMember : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(ConfigDuplicateMember, RefusedByItsPathWithValidateAndRunAlike) {
    const DuplicateCase &c = GetParam();
    TempDir dir;
    const std::string path = write_config(dir.path(), c.text);
    const std::string expected =
        std::string("Producer config: member '") + c.path + "' is given more than once";
    try {
        (void)ProducerConfig::from_json_file(path);
        FAIL() << "accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), expected);
    }
    for (const bool validate : {true, false}) {
        std::vector<std::string> args = {"--config", path};
        if (validate) args.push_back("--validate");
        const ProgramResult r = run_producer({.args = args});
        EXPECT_EQ(r.exit_code, 1) << (validate ? "--validate" : "run");
        EXPECT_EQ(r.err, "Config error: " + expected + "\n") << (validate ? "--validate" : "run");
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ConfigDuplicateMember, ::testing::ValuesIn(kDuplicates),
                         [](const auto &info) { return std::string(info.param.name); });

// The same key in two different objects is no duplicate.
TEST(ConfigDuplicateMember, TheSameKeyInTwoObjectsIsAccepted) {
    TempDir dir;
    const std::string path = write_config(dir.path(), R"({"producer": {"uid": "PROD-T-00000001", "name": "n"},
        "channel": "lab.dup", "slot_schema": {"fields": [{"name": "a", "type": "int8"}, {"name": "b", "type": "int8"}]},
        "flexzone_schema": {"fields": [{"name": "a", "type": "int8"}]}})");
    EXPECT_NO_THROW((void)ProducerConfig::from_json_file(path));
}

// ---------------------------------------------------------------------------
// Values that pass the reader's type check but are refused later (a path, a
// name looked up, a word checked against a list), or that are text names, with
// the three values a careless or hostile file holds: 1 MiB of text, U+202E
// (right-to-left override) written raw, and NUL. Each run ends with status 1,
// names the member's path, shows at most a short escaped copy of the value
// (stderr under 8 KiB) and never lets U+202E or NUL reach the terminal.

constexpr std::size_t kHugeBytes = std::size_t{1} << 20;

// The text is made when its row runs: held in every row's parameter, the
// 1 MiB value was copied at each start of the test program, seconds of
// every row's time under ThreadSanitizer.
struct HostileValue {
    const char *label;
    std::string (*json_text)();
};

const HostileValue kHostileValues[] = {
    {"huge", [] { return "\"" + std::string(kHugeBytes, 'a') + "\""; }},
    {"bidi", [] { return std::string("\"ab\xe2\x80\xae" "cd\""); }},
    {"nul", [] { return std::string(R"("ab\u0000cd")"); }},
};

struct OutsideMember {
    const char *path;
    const char *named;          // how the refusal names it
    bool bidi_is_valid = false; // a path that may exist: only shown escaped
    bool numpy_schema = false;  // the member's schema is put in the numpy form first
};

const OutsideMember kOutsideMembers[] = {
    {"python_venv", "'python_venv'"},
    {"inbox_schema", "'inbox_schema'"},
    {"hub_dir", "'hub_dir'"},
    {"slot_schema", "'slot_schema'"},
    {"flexzone_schema", "'flexzone_schema'"},
    {"script.type", "'script.type'"},
    {"script.path", "'script.path'"},
    // A key file that is not there is a notice ("auth.keyfile '...': not
    // found"), not a refusal: the role runs with an ephemeral identity.
    {"producer.auth.keyfile", "auth.keyfile", true},
    {"shm.reader_sync_policy", "'shm.reader_sync_policy'"},
    {"slot_schema.expose_as", "'slot_schema'"},
    {"slot_schema.fields[0].type", "'slot_schema'"},
    {"slot_schema.fields[0].name", "'slot_schema.fields[0].name'"},
    {"transport", "'transport'"},
    {"zmq_packing", "'zmq_packing'"},
    {"zmq_overflow_policy", "'zmq_overflow_policy'"},
    {"inbox_overflow_policy", "'inbox_overflow_policy'"},
    {"loop_timing", "'loop_timing'"},
    // Text members that name the role and its channel.
    {"producer.uid", "'producer.uid'"},
    {"producer.name", "'producer.name'"},
    {"channel", "'channel'"},
    // Endpoints and the roles waited for: until they were read as plain
    // text, a 1 MiB one passed --validate and sent megabytes to stderr.
    {"broker", "'broker'"},
    {"zmq_out_endpoint", "'zmq_out_endpoint'"},
    {"inbox_endpoint", "'inbox_endpoint'"},
    {"startup.wait_for_roles[0].uid", "'startup.wait_for_roles[0].uid'"},
    // numpy read the whole text into its TypeError's line.
    {"slot_schema.dtype", "'slot_schema.dtype'", false, true},
    {"flexzone_schema.dtype", "'flexzone_schema.dtype'", false, true},
    {"inbox_schema.dtype", "'inbox_schema.dtype'", false, true},
};

struct OutsideRow {
    std::string name;
    OutsideMember member;
    HostileValue value;
};

std::vector<OutsideRow> outside_rows() {
    std::vector<OutsideRow> rows;
    for (const OutsideMember &m : kOutsideMembers) {
        for (const HostileValue &v : kHostileValues) {
            std::string name = std::string(m.path) + "_" + v.label;
            for (char &c : name)
                if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
            rows.push_back({name, m, v});
        }
    }
    return rows;
}

class ConfigHostileValue : public ::testing::TestWithParam<OutsideRow> {};

TEST_P(ConfigHostileValue, RefusedByPathWithAShortEscapedValue) {
    const OutsideRow &row = GetParam();
    TempDir dir;
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    json doc = base_document();
    doc.erase("flexzone_schema");
    doc.erase("startup");
    doc["script"]["path"] = dir.path().string();
    // The flexible zone is looked up by its name when it is one.
    if (std::string(row.member.path) == "flexzone_schema") doc["flexzone_schema"] = nullptr;
    if (row.member.numpy_schema) {
        const std::string path = row.member.path;
        doc[path.substr(0, path.find('.'))] = {{"expose_as", "numpy_array"}, {"shape", {4}}};
    }
    doc[pointer_of(row.member.path)] = "@@VALUE@@";
    std::string text = doc.dump(2);
    text.replace(text.find("\"@@VALUE@@\""), 11, row.value.json_text());
    write_config(dir.path(), text);

    // As a role directory: its hub_dir is looked up at load.
    for (const bool validate : {true, false}) {
        SCOPED_TRACE(validate ? "--validate" : "run");
        std::vector<std::string> args = {dir.path().string()};
        if (validate) args.push_back("--validate");
        const ProgramResult r = run_producer(
            {.args = args, .env = {{"QUORVANE_PYTHON_HOME", "/usr"}, {"QUORVANE_ACTOR_PASSWORD", ""}}});
        const std::string all = r.out + r.err;
        if (!(row.member.bidi_is_valid && std::string(row.value.label) == "bidi")) {
            EXPECT_EQ(r.exit_code, 1) << all.substr(0, 2000);
        }
        EXPECT_LT(r.err.size(), 8u * 1024u) << r.err.substr(0, 2000);
        EXPECT_EQ(all.find("\xe2\x80\xae"), std::string::npos) << all.substr(0, 2000);
        EXPECT_EQ(all.find('\0'), std::string::npos) << all.substr(0, 2000);
        EXPECT_NE(r.err.find(row.member.named), std::string::npos) << r.err.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, ConfigHostileValue, ::testing::ValuesIn(outside_rows()),
                         [](const auto &info) { return info.param.name; });

// The records' sizes are known only once the interpreter built their types:
// a slot larger than a slot can be is refused by its member and size, by
// --validate and the run alike, before the role connects anywhere.
TEST(ConfigRecordSize, ASlotTooLargeIsRefusedByItsMemberAndSize) {
    TempDir dir;
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    json doc = base_document();
    doc.erase("flexzone_schema");
    doc.erase("inbox_schema");
    doc.erase("startup");
    doc["script"]["path"] = dir.path().string();
    doc["slot_schema"] = json::parse(R"({"expose_as": "numpy_array", "dtype": "uint8", "shape": [17179869184]})");
    const std::string path = write_config(dir.path(), doc.dump());
    for (const bool validate : {true, false}) {
        std::vector<std::string> args = {"--config", path};
        if (validate) args.push_back("--validate");
        const ProgramResult r = run_producer({.args = args});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("[prod] Producer config: 'slot_schema' must describe a record of at most 4294967232 "
                             "bytes, got one of 17179869184 bytes"),
                  std::string::npos)
            << r.err;
    }
}

// Binding an ipc:// endpoint removes what its path names: a path naming a
// file (the role's own producer.json, a data file) is refused by its member,
// by --validate and the run alike, and the file is left as it was. A socket
// left by an earlier run may be taken over.
TEST(ConfigIpcEndpoint, APathNamingAFileIsRefusedAndTheFileKept) {
    for (const char *member : {"zmq_out_endpoint", "inbox_endpoint"}) {
        for (const char *file : {"producer.json", "data.bin"}) {
            SCOPED_TRACE(std::string(member) + " over " + file);
            TempDir dir;
            write_file(dir / "data.bin", std::string("\x01\x02\x03", 3));
            json doc = base_document();
            doc.erase("startup");
            if (std::string(member) == "zmq_out_endpoint") doc["transport"] = "zmq";
            doc[member] = "ipc://" + (dir / file).string();
            const std::string path = write_config(dir.path(), doc.dump(2));
            const std::string data_before = read_file(dir / "data.bin");
            const std::string config_before = read_file(path);
            std::string message;
            try {
                (void)ProducerConfig::from_json_file(path);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &e) {
                message = e.what();
            }
            EXPECT_EQ(message.rfind(expected_start(member) + "an ipc:// endpoint whose path is free or a socket", 0),
                      0u)
                << message;
            for (const bool validate : {true, false}) {
                std::vector<std::string> args = {"--config", path};
                if (validate) args.push_back("--validate");
                const ProgramResult r = run_producer({.args = args});
                EXPECT_EQ(r.exit_code, 1) << (validate ? "--validate" : "run");
                EXPECT_EQ(r.err, "Config error: " + message + "\n") << (validate ? "--validate" : "run");
            }
            EXPECT_EQ(read_file(dir / "data.bin"), data_before);
            EXPECT_EQ(read_file(path), config_before);
        }
    }
}

TEST(ConfigIpcEndpoint, AStaleSocketOrAFreePathIsAccepted) {
    TempDir dir;
    const fs::path stale = dir / "stale.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd); // the file stays, as after a crash
    for (const fs::path &target : {stale, dir / "free.sock"}) {
        json doc = base_document();
        doc.erase("startup");
        doc["zmq_out_endpoint"] = "ipc://" + target.string();
        doc["inbox_endpoint"] = "ipc://" + target.string() + ".in";
        const std::string path = write_config(dir.path(), doc.dump(2));
        EXPECT_NO_THROW((void)ProducerConfig::from_json_file(path)) << target;
    }
    // Connected to, not bound: the path is the peer's, never replaced.
    json doc = base_document();
    doc.erase("startup");
    doc["zmq_out_bind"] = false;
    doc["zmq_out_endpoint"] = "ipc://" + (dir / "producer.json").string();
    EXPECT_NO_THROW((void)ProducerConfig::from_json_file(write_config(dir.path(), doc.dump(2))));
}

// numpy adds field sizes in a C int: fields that each pass the size check
// can add up past it, leaving fields at negative offsets or past a record
// that wrapped small. Such a layout is refused by its member, by --validate
// and the run alike, before any segment exists to be written through it.
struct WrappedDtypeCase {
    const char *name;
    const char *member;
    const char *dtype;
};

class ConfigWrappedDtype : public ::testing::TestWithParam<WrappedDtypeCase> {};

TEST_P(ConfigWrappedDtype, RefusedByItsMemberBeforeTheRoleStarts) {
    const WrappedDtypeCase &c = GetParam();
    TempDir dir;
    write_file(dir / "script" / "python" / "__init__.py", "def on_produce(slot, fz, msgs, api):\n    return False\n");
    json doc = base_document();
    doc.erase("flexzone_schema");
    doc.erase("inbox_schema");
    doc.erase("startup");
    doc["script"]["path"] = dir.path().string();
    doc[c.member] = {{"expose_as", "numpy_array"}, {"dtype", c.dtype}};
    const std::string path = write_config(dir.path(), doc.dump());
    const std::string expected = std::string("[prod] Producer config: '") + c.member + "': Schema: 'dtype' '" +
                                 c.dtype + "' places field ";
    for (const bool validate : {true, false}) {
        std::vector<std::string> args = {"--config", path};
        if (validate) args.push_back("--validate");
        const ProgramResult r = run_producer({.args = args});
        EXPECT_EQ(r.exit_code, 1) << (validate ? "--validate: " : "run: ") << r.err;
        EXPECT_NE(r.err.find(expected), std::string::npos) << (validate ? "--validate: " : "run: ") << r.err;
        EXPECT_NE(r.err.find("outside its record"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ConfigWrappedDtype,
    ::testing::Values(
        // A record of 14 bytes whose third field sits at offset -2.
        WrappedDtypeCase{"slot_negative_offset", "slot_schema", "V2147483647,V2147483647,i8,f8"},
        WrappedDtypeCase{"flexzone_negative_offset", "flexzone_schema", "V2147483647,V2147483647,i8,f8"},
        // A record of 8 bytes whose second field ends 4 GiB past it.
        WrappedDtypeCase{"slot_field_past_record", "slot_schema", "V2147483647,V2147475457,i8,V8184,f8"},
        WrappedDtypeCase{"flexzone_field_past_record", "flexzone_schema", "V2147483647,V2147475457,i8,V8184,f8"}),
    [](const ::testing::TestParamInfo<WrappedDtypeCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test
