// quorvane::HubConfig through its lifecycle module, one forked child per
// case: hub.json texts, environments and configuration paths, the INFO dump,
// type errors failing the module start, and the admin token never shown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/file_lock.hpp"
#include "utils/hub_config.hpp"
#include "utils/json_config.hpp"
#include "utils/lifecycle.hpp"
#include "utils/module_def.hpp"
#include "utils/platform.hpp"

namespace quorvane::test::hub_config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using broker::ConnectionPolicy;

// Runs HubConfig through its lifecycle module against a table of cases, then through two tests for
// failing starts and for the admin token. Each table row holds a hub.json text, a way to name the
// configuration path, environment variables and a check; run_case() puts these in place, loads the
// module and hands the resulting instance and the captured log to the check. Path, environment and
// token must all be set before the load, because the values are read at that moment. The settings
// are process-wide, so the cases depend on running in separate processes.
constexpr const char *kModule = "quorvane::HubConfig";

// Registers a fresh module definition and starts it, so it can be called again after
// unload_module(). The assertions return only from this helper: after a failed load the caller
// still goes on to its own checks.
void load_module() {
    auto &manager = utils::LifecycleManager::instance();
    ASSERT_TRUE(manager.register_dynamic_module(HubConfig::GetLifecycleModule()));
    ASSERT_TRUE(manager.load_module(kModule));
}

// Unloads the module and then waits, up to a scaled five seconds, so that the shut-down has done
// its work before the caller reads the token or registers the module again.
void unload_module() {
    auto &manager = utils::LifecycleManager::instance();
    ASSERT_TRUE(manager.unload_module(kModule));
    manager.wait_for_unload(kModule, scaled(5000ms));
}

// Removes the variables the cases depend on, so that values from the developer's shell or the
// build machine cannot override a default or a value from hub.json. A new variable used by a case
// belongs in this list too.
void clear_environment() {
    for (const char *name : {"QUORVANE_CONFIG_FILE", "QUORVANE_HUB_NAME", "QUORVANE_BROKER_ENDPOINT",
                             "QUORVANE_ADMIN_ENDPOINT"})
        unsetenv(name);
}

// Creates missing parent folders and replaces earlier content, which lets one test rewrite
// hub.json between loads. The file is closed before returning, so the buffered bytes are on disk
// when the module reads them.
void write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f); // every byte, a NUL included
    std::fclose(f);
}

// The messages of the log's "HubConfig: <field> = <value>" lines, in order.
std::vector<std::string> dump_lines(const std::string &log) {
    // Walks the text line by line and cuts off whatever the logger puts before the message, so
    // that time stamps and levels do not enter the comparison.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then becomes size + 1 and
        // the loop ends.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(pos, end - pos);
        // The search for the equals sign starts at the message, so one in the logger's prefix does
        // not count. Messages without it, such as the one about loading a file, are left out.
        const size_t at = line.find("HubConfig: ");
        if (at != std::string::npos && line.find(" = ", at) != std::string::npos) out.push_back(line.substr(at));
        pos = end + 1;
    }
    return out;
}

// Where a case's files are: <tmp>/hub/hub.json, so root is <tmp>.
struct Where {
    // Resolved through symbolic links, since the checks compare whole paths and a linked temporary
    // folder would otherwise differ from a resolved one.
    fs::path tmp;  // canonical
    fs::path hub;  // tmp/hub
    fs::path file; // hub/hub.json
};

// How a case tells HubConfig where its file is: set_config_path() with the full path, the
// QUORVANE_CONFIG_FILE variable, nothing at all, or the name hub.json alone with the working
// folder changed to the hub folder.
enum class PathBy { SetPath, EnvVariable, None, BareName };

struct HubCase {
    // Also becomes part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // A std::string rather than a C string, so that a text can hold a NUL byte. With no text the
    // path may still be set, which gives the case of a named but missing file.
    std::optional<std::string> file; // hub.json text; none: no file
    PathBy by = PathBy::SetPath;
    // Set after the environment is cleared and before the load. An empty value means the variable
    // is set but empty, which differs from leaving it out.
    std::vector<std::pair<const char *, const char *>> env = {};
    // Runs after the load, in the same process and while the temporary folder still exists.
    std::function<void(const HubConfig &, const Where &, const ScenarioLog &)> check;
};

// Prepares one case in a fixed order: environment, files, configuration path, load, check. The
// path and the variables have to precede load_module(), since later changes would not show in the
// loaded values.
void run_case(const HubCase &c) {
    run_logged_scenario(
        [&c](const ScenarioLog &log) {
            clear_environment();
            // Lives until the lambda returns, so the files outlast both the load and the check.
            TempDir tmp;
            const fs::path base = fs::canonical(tmp.path());
            const Where w{base, base / "hub", base / "hub" / "hub.json"};
            // Made even for a case without a file, so that only hub.json is missing and the folder
            // can still be entered by the BareName case.
            fs::create_directories(w.hub);
            if (c.file) write(w.file, *c.file);
            // The last argument makes setenv replace an existing value.
            for (const auto &[k, v] : c.env) setenv(k, v, 1);
            switch (c.by) {
            case PathBy::SetPath:
                HubConfig::set_config_path(w.file);
                break;
            case PathBy::EnvVariable:
                setenv("QUORVANE_CONFIG_FILE", w.file.c_str(), 1);
                break;
            case PathBy::None:
                break;
            case PathBy::BareName:
                // Changes the working folder of the whole process, which is why this must not run
                // in the process shared by the other tests.
                ASSERT_EQ(chdir(w.hub.c_str()), 0);
                // A bare name has no parent path, so the hub folder comes out empty while the file
                // is still found through the working folder.
                HubConfig::set_config_path("hub.json");
                break;
            }
            // Everything the module reads is in place by now. The log level is TRACE, so checks
            // that a message is absent cover the detailed levels as well as INFO.
            load_module();
            c.check(HubConfig::get_instance(), w, log);
        },
        ScenarioSetup().with_file_config().at_level(utils::Logger::Level::TRACE).echoing_log(LogEcho::OnFailure));
}

// The pattern has to cover the whole text, so a generated uid with extra characters before or
// after it fails.
bool matches(const std::string &text, const char *pattern) { return std::regex_match(text, std::regex(pattern)); }

// Builds the table of cases. The rows about names follow one rule for the middle part of a
// generated uid: letters go to upper case, a run of other characters becomes one dash, and at most
// eight characters are kept. The name local.hub.default therefore gives LOCAL-HU.
std::vector<HubCase> cases() {
    return {
        {"no_path", std::nullopt, PathBy::None, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             // With no configuration path the root is the parent of the executable's folder: for
             // /a/bin/test it is /a. The expectation is computed the same way, so the test works
             // from any build folder.
             const fs::path exe = platform::get_executable_name(true);
             const fs::path root = fs::weakly_canonical(exe.parent_path() / "..");
             EXPECT_EQ(h.root_dir(), root);
             EXPECT_EQ(h.hub_dir(), root);
             EXPECT_EQ(h.config_dir(), root);
             EXPECT_EQ(h.scripts_python_dir(), root / "share" / "scripts" / "python");
             EXPECT_EQ(h.scripts_lua_dir(), root / "share" / "scripts" / "lua");
             EXPECT_EQ(h.data_dir(), root / "data");
             EXPECT_EQ(h.python_requirements(), root / "share" / "scripts" / "python" / "requirements.txt");
             EXPECT_EQ(h.hub_pubkey_path(), root / "hub.pubkey");
             // Only the shape is checked here: the name part followed by eight upper-case
             // hexadecimal digits. The dump below takes the actual value from the instance.
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-LOCAL-HU-[0-9A-F]{8}")) << h.hub_uid();
             EXPECT_EQ(h.hub_name(), "local.hub.default");
             EXPECT_EQ(h.hub_description(), "Quorvane instance");
             EXPECT_EQ(h.broker_endpoint(), "tcp://0.0.0.0:5570");
             EXPECT_EQ(h.admin_endpoint(), "tcp://127.0.0.1:5600");
             EXPECT_EQ(h.admin_token(), "");
             EXPECT_EQ(h.channel_timeout(), 10s);
             EXPECT_EQ(h.consumer_liveness_check(), 5s);
             EXPECT_EQ(h.channel_shutdown_grace(), 5s);
             EXPECT_EQ(h.max_connections(), 1024u);
             EXPECT_EQ(h.tick_interval_ms(), 1000);
             EXPECT_EQ(h.health_log_interval_ms(), 60000);
             EXPECT_EQ(h.connection_policy(), ConnectionPolicy::Open);
             EXPECT_TRUE(h.known_actors().empty());
             EXPECT_TRUE(h.channel_policies().empty());
             EXPECT_TRUE(h.peers().empty());
             EXPECT_TRUE(h.script_type().empty());
             EXPECT_TRUE(h.hub_script_dir().empty());
             // No file was loaded, so the JSON configuration must not claim to have one.
             EXPECT_FALSE(h.json_config().has_path());
             EXPECT_EQ(log.count("HubConfig: no hub.json specified — using built-in defaults"), 1U);
             // The INFO dump, byte for byte.
             const std::vector<std::string> expected = {
                 "HubConfig: hub_name          = local.hub.default",
                 "HubConfig: hub_uid           = " + h.hub_uid(),
                 "HubConfig: broker_endpoint   = tcp://0.0.0.0:5570",
                 "HubConfig: admin_endpoint    = tcp://127.0.0.1:5600",
                 "HubConfig: root_dir          = " + root.string(),
                 "HubConfig: config_dir        = " + root.string(),
                 "HubConfig: scripts_python    = " + (root / "share" / "scripts" / "python").string(),
                 "HubConfig: data_dir          = " + (root / "data").string(),
             };
             // Compares the whole list, so a missing, extra or reordered line fails, as does a
             // change in the padding of the field names.
             EXPECT_EQ(dump_lines(log.text()), expected);
         }},
        {"env_file_missing", std::nullopt, PathBy::EnvVariable, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &log) {
             EXPECT_EQ(log.count("HubConfig: '" + w.file.string() + "' not readable — using built-in defaults"), 1U);
             // The folders follow the path that was named even though the file is missing: its
             // folder becomes the configuration folder, and the parent of that becomes the root.
             EXPECT_EQ(h.config_dir(), w.hub);
             EXPECT_EQ(h.root_dir(), w.tmp);
             EXPECT_EQ(h.scripts_python_dir(), w.tmp / "share" / "scripts" / "python");
             EXPECT_EQ(h.data_dir(), w.tmp / "data");
             EXPECT_EQ(h.python_requirements(), w.tmp / "share" / "scripts" / "python" / "requirements.txt");
             EXPECT_EQ(h.hub_pubkey_path(), w.hub / "hub.pubkey");
         }},
        {"bare_file_name", R"({"hub": {"name": "bare"}, "paths": {"data_dir": "elsewhere"},
                               "script": {"type": "lua", "path": "s"}, "python": {"requirements": "r.txt"}})",
         PathBy::BareName, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &) {
             // The name shows that the file was read. The checks below show that its relative
             // paths are not used when the hub folder is empty: data_dir, the script settings and
             // the requirements file keep their defaults.
             EXPECT_EQ(h.hub_name(), "bare");
             EXPECT_TRUE(h.hub_dir().empty());
             EXPECT_TRUE(h.hub_pubkey_path().empty());
             EXPECT_EQ(h.root_dir(), w.tmp); // the parent of the working folder
             EXPECT_EQ(h.data_dir(), w.tmp / "data");
             EXPECT_TRUE(h.script_type().empty());
             EXPECT_TRUE(h.hub_script_dir().empty());
             EXPECT_EQ(h.python_requirements(), w.tmp / "share" / "scripts" / "python" / "requirements.txt");
         }},
        {"empty_object", "{}", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &log) {
             // An empty object is reported just like a file that cannot be read, and the loading
             // message must not appear beside it.
             EXPECT_EQ(log.count("HubConfig: '" + w.file.string() + "' not readable — using built-in defaults"), 1U);
             EXPECT_FALSE(log.has("HubConfig: loading"));
             EXPECT_EQ(h.hub_name(), "local.hub.default");
             EXPECT_EQ(h.data_dir(), w.tmp / "data");
         }},
        {"malformed", R"({"hub": {"name": )", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &log) {
             // The text stops inside an unfinished object. This does not fail the start: the
             // module logs the path and goes on with the defaults.
             EXPECT_EQ(log.count("HubConfig: '" + w.file.string() + "' not readable — using built-in defaults"), 1U);
             EXPECT_EQ(h.hub_name(), "local.hub.default");
         }},
        // A NUL byte is no part of any JSON text, after the value included.
        {"value_then_nul", std::string("{\"hub\": {\"name\": \"first\"}}\0{{{{", 31), PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &log) {
             // The length 31 is 26 bytes of valid JSON, the NUL and four braces. It is passed
             // explicitly because a string built from the literal alone would stop at the NUL and
             // hide the case.
             EXPECT_EQ(log.count("HubConfig: '" + w.file.string() + "' not readable — using built-in defaults"), 1U);
             EXPECT_EQ(h.hub_name(), "local.hub.default");
             EXPECT_FALSE(h.json_config().has_path());
         }},
        {"value_then_text", R"({"hub": {"name": "first"}} and then some text)", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &log) {
             // Unlike a NUL, ordinary text after the first complete value is tolerated: the value
             // counts and the file is reported as loaded.
             EXPECT_EQ(h.hub_name(), "first");
             EXPECT_EQ(log.count("HubConfig: loading '" + w.file.string() + "'"), 1U);
             EXPECT_TRUE(h.json_config().has_path());
             EXPECT_EQ(h.json_config().config_path(), w.file);
         }},
        {"name_part_spaces", R"({"hub": {"name": "My Hub #1"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // The space and the pair of space and hash sign each become one dash, giving
             // MY-HUB-1, which is exactly eight characters.
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-MY-HUB-1-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"name_part_dashes", R"({"hub": {"name": "---"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // A name with no usable character leaves nothing for the middle part, so NODE stands
             // in for it.
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-NODE-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"name_part_long", R"({"hub": {"name": "abcdefghij"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // Ten letters are cut to the first eight.
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-ABCDEFGH-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"name_part_dots", R"({"hub": {"name": "a..b"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-A-B-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"name_part_non_ascii", "{\"hub\": {\"name\": \"H\xC3\xB6he\"}}", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // The two UTF-8 bytes of the non-ASCII letter form one run and so yield a single
             // dash.
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-H-HE-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"uid_short", R"({"hub": {"uid": "HUB-X"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             // A uid from the file is kept as written; an unwelcome form leads to a warning and
             // not to a generated replacement.
             EXPECT_EQ(h.hub_uid(), "HUB-X");
             EXPECT_EQ(log.count("HubConfig: hub.uid 'HUB-X' does not start with 'HUB-'; recommend using "
                                 "generate_hub_uid() format."),
                       1U);
         }},
        {"uid_other_prefix", R"({"hub": {"uid": "NODE-12345678"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             EXPECT_EQ(h.hub_uid(), "NODE-12345678");
             EXPECT_EQ(log.count("does not start with 'HUB-'"), 1U);
         }},
        {"uid_good", R"({"hub": {"uid": "HUB-1234"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             EXPECT_EQ(h.hub_uid(), "HUB-1234");
             EXPECT_FALSE(log.has("does not start with"));
         }},
        {"policy_capital_open", R"({"hub": {"connection_policy": "Open"}})", PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             // The policy words are case-sensitive. This check alone would pass for an accepted
             // word too, as both give Open; the warning shows that the fallback was taken.
             EXPECT_EQ(h.connection_policy(), ConnectionPolicy::Open);
             EXPECT_EQ(log.count("HubConfig: unknown connection_policy 'Open' — defaulting to 'open'. Valid values: "
                                 "open, tracked, required, verified."),
                       1U);
         }},
        {"policy_empty_and_channels",
         R"({"hub": {"connection_policy": "",
                     "channel_policies": [{"channel": "lab.*", "connection_policy": "required"},
                                          {"channel": "raw", "connection_policy": "bogus"},
                                          {"connection_policy": "tracked"},
                                          {"channel": "plain"},
                                          {"channel": "quiet", "connection_policy": ""}]}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             EXPECT_EQ(h.connection_policy(), ConnectionPolicy::Open);
             // An empty policy counts as not given, so it falls back to Open without a warning,
             // unlike an unknown word.
             EXPECT_FALSE(log.has("unknown connection_policy"));
             const auto p = h.channel_policies();
             // Five entries yield four: the one without a channel is dropped and the others keep
             // their order. The size is asserted first because the lines below index into the
             // list.
             ASSERT_EQ(p.size(), 4U);
             EXPECT_EQ(p[0].channel, "lab.*");
             EXPECT_EQ(p[0].connection_policy, ConnectionPolicy::Required);
             EXPECT_EQ(p[1].channel, "raw");
             EXPECT_EQ(p[1].connection_policy, ConnectionPolicy::Open);
             EXPECT_EQ(p[2].channel, "plain");
             EXPECT_EQ(p[3].connection_policy, ConnectionPolicy::Open);
             EXPECT_EQ(log.count("HubConfig: unknown channel_policy 'bogus' for glob 'raw' — defaulting to 'open'."),
                       1U);
             // The full message above names the glob raw; this shorter search shows that neither
             // the missing nor the empty policy drew a warning as well.
             EXPECT_EQ(log.count("unknown channel_policy"), 1U);
         }},
        {"policy_words", R"({"hub": {"connection_policy": "verified",
                                     "channel_policies": [{"channel": "a", "connection_policy": "tracked"},
                                                          {"channel": "b", "connection_policy": "open"}]}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             EXPECT_EQ(h.connection_policy(), ConnectionPolicy::Verified);
             ASSERT_EQ(h.channel_policies().size(), 2U);
             EXPECT_EQ(h.channel_policies()[0].connection_policy, ConnectionPolicy::Tracked);
             EXPECT_FALSE(log.has("unknown"));
         }},
        {"known_actors", R"({"hub": {"known_actors": [{"name": "lonely"}, {"name": "b", "uid": "U-B"},
                                                      {"uid": "U-X"},
                                                      {"name": "c", "uid": "U-C", "role": "producer"}]}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             const auto a = h.known_actors();
             // Both name and uid are required, so the first and third entries are dropped. A
             // missing role becomes any.
             ASSERT_EQ(a.size(), 2U);
             EXPECT_EQ(a[0].name, "b");
             EXPECT_EQ(a[0].uid, "U-B");
             EXPECT_EQ(a[0].role, "any");
             EXPECT_EQ(a[1].role, "producer");
         }},
        {"script_and_python",
         R"({"script": {"type": "lua", "path": "scripts", "tick_interval_ms": 250.0, "health_log_interval_ms": 30000},
             "python": {"requirements": "req.txt", "script": "py", "tick_interval_ms": 500,
                        "health_log_interval_ms": 45000}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &) {
             EXPECT_EQ(h.script_type(), "lua");
             // The script folder is the configured path, taken relative to the hub folder, with
             // the script type appended.
             EXPECT_EQ(h.hub_script_dir(), w.hub / "scripts" / "lua");
             EXPECT_EQ(h.tick_interval_ms(), 500);           // 250.0 ignored, so python's applies
             EXPECT_EQ(h.health_log_interval_ms(), 30000);   // changed by script: python's ignored
             EXPECT_EQ(h.python_requirements(), w.hub / "req.txt");
         }},
        {"script_without_type", R"({"script": {"path": "scripts", "tick_interval_ms": 250},
                                    "python": {"script": "py/main", "tick_interval_ms": 500}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &) {
             // Without a type the script section's path is not used, and the folder comes from
             // python.script with nothing appended. The section's tick interval of 250 still
             // counts and wins over python's 500.
             EXPECT_TRUE(h.script_type().empty());
             EXPECT_EQ(h.hub_script_dir(), w.hub / "py" / "main");
             EXPECT_EQ(h.tick_interval_ms(), 250);
         }},
        {"broker_durations", R"({"broker": {"channel_timeout_s": 2.9, "consumer_liveness_check_s": true,
                                            "channel_shutdown_grace_s": 7, "max_connections": 3}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // Fractions are cut off and not rounded, so 2.9 becomes 2 seconds. A boolean is
             // accepted as a number, so true becomes 1 second.
             EXPECT_EQ(h.channel_timeout(), 2s);
             EXPECT_EQ(h.consumer_liveness_check(), 1s);
             EXPECT_EQ(h.channel_shutdown_grace(), 7s);
             EXPECT_EQ(h.max_connections(), 3u);
         }},
        {"paths", R"({"paths": {"scripts_python": "py", "scripts_lua": "/opt/../srv/lua", "data_dir": ""}})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &w, const ScenarioLog &) {
             // A relative path is taken from the hub folder and not from the root.
             EXPECT_EQ(h.scripts_python_dir(), w.hub / "py");
             // An absolute path stays absolute and is normalised, so the step through /opt
             // disappears.
             EXPECT_EQ(h.scripts_lua_dir(), fs::path("/srv/lua"));
             // An empty string counts as not given and leaves the default under the root.
             EXPECT_EQ(h.data_dir(), w.tmp / "data");
             // No requirements file is configured, so its default follows the changed Python
             // folder.
             EXPECT_EQ(h.python_requirements(), w.hub / "py" / "requirements.txt");
         }},
        {"env_overrides",
         R"({"hub": {"name": "file.name", "broker_endpoint": "tcp://file:1", "admin_endpoint": "tcp://file:2"}})",
         PathBy::SetPath,
         {{"QUORVANE_HUB_NAME", ""}, {"QUORVANE_BROKER_ENDPOINT", "tcp://10.0.0.1:7000"},
          {"QUORVANE_ADMIN_ENDPOINT", ""}},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             // A variable that is set but empty still overrides the file. The uid is built from
             // the overridden name, so the empty name gives NODE and not a part made from
             // file.name.
             EXPECT_EQ(h.hub_name(), "");
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-NODE-[0-9A-F]{8}")) << h.hub_uid();
             EXPECT_EQ(h.broker_endpoint(), "tcp://10.0.0.1:7000");
             EXPECT_EQ(h.admin_endpoint(), "");
         }},
        {"env_broker_empty_admin_set", std::nullopt, PathBy::None,
         {{"QUORVANE_BROKER_ENDPOINT", ""}, {"QUORVANE_ADMIN_ENDPOINT", "tcp://127.0.0.1:6001"}},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             EXPECT_EQ(h.hub_name(), "local.hub.default");
             // The same rule applies to the built-in defaults when there is no file: the empty
             // variable replaces the default endpoint.
             EXPECT_EQ(h.broker_endpoint(), "");
             EXPECT_EQ(h.admin_endpoint(), "tcp://127.0.0.1:6001");
         }},
        // Nesting far deeper than any configuration: read and dropped without
        // recursing on the stack.
        {"deeply_nested", R"({"hub": {"name": "deep"}, "x": )" + std::string(200000, '[') +
                              std::string(200000, ']') + "}",
         PathBy::SetPath, {},
         // Nesting past the reader's bound is refused before anything recurses:
         // the built-in defaults apply.
         [](const HubConfig &h, const Where &, const ScenarioLog &) { EXPECT_EQ(h.hub_name(), "local.hub.default"); }},
        {"env_name_set", std::nullopt, PathBy::None, {{"QUORVANE_HUB_NAME", "Env Hub"}},
         [](const HubConfig &h, const Where &, const ScenarioLog &) {
             EXPECT_EQ(h.hub_name(), "Env Hub");
             EXPECT_TRUE(matches(h.hub_uid(), "HUB-ENV-HUB-[0-9A-F]{8}")) << h.hub_uid();
         }},
        {"peers", R"({"peers": [{"hub_uid": "HUB-P1", "broker_endpoint": "tcp://p1:5570", "pubkey_z85": "KEY",
                                 "channels": ["a", 1, "b"]},
                                {"hub_uid": "HUB-P2"},
                                {"broker_endpoint": "tcp://p3:5570", "channels": "not-a-list"}]})",
         PathBy::SetPath, {},
         [](const HubConfig &h, const Where &, const ScenarioLog &log) {
             const auto &p = h.peers();
             // An entry needs a broker endpoint but not a hub_uid: the second is skipped with a
             // warning and the third is kept.
             ASSERT_EQ(p.size(), 2U);
             EXPECT_EQ(p[0].hub_uid, "HUB-P1");
             EXPECT_EQ(p[0].broker_endpoint, "tcp://p1:5570");
             EXPECT_EQ(p[0].pubkey_z85, "KEY");
             // The number among the channels is dropped and the strings around it stay. A channels
             // value that is not a list gives an empty list in the check below.
             EXPECT_EQ(p[0].channels, (std::vector<std::string>{"a", "b"}));
             EXPECT_EQ(p[1].broker_endpoint, "tcp://p3:5570");
             EXPECT_TRUE(p[1].channels.empty());
             EXPECT_EQ(log.count("HubConfig: peers[] entry missing 'broker_endpoint' — skipped"), 1U);
         }},
    };
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// HubCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const HubCase &c, std::ostream *os) { *os << c.name; }

class HubConfigCases : public ::testing::TestWithParam<HubCase> {};

TEST_P(HubConfigCases, Load) { run_case(GetParam()); }

// Names each test after its case instead of its index, so adding a row does not rename the tests
// after it.
INSTANTIATE_TEST_SUITE_P(Table, HubConfigCases, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A value of the wrong type fails the module start with the JSON library's
// type error, a number beyond int with a range error (a static module: the lifecycle manager ends the process).
TEST(HubConfigModule, WrongTypeFailsTheStart) {
    // Each pair holds a document and a part of the message its failure must print. The integer
    // 5000000000 is past 2147483647, the largest 32-bit int, and 1e30 is far beyond it.
    const std::vector<std::pair<std::string, std::string>> docs = {
        {R"({"hub": {"name": 5}})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"hub": {"known_actors": [7]}})", "[json.exception.type_error.306] cannot use value() with number"},
        {R"({"broker": {"channel_timeout_s": "ten"}})",
         "[json.exception.type_error.302] type must be number, but is string"},
        // Numbers beyond int would wrap or be undefined when converted.
        {R"({"broker": {"channel_timeout_s": 1e30}})", "HubConfig: 'channel_timeout_s' is out of range"},
        {R"({"script": {"tick_interval_ms": 5000000000}})", "HubConfig: 'tick_interval_ms' is out of range"},
        // A hub that serves no connection, or a count that wraps.
        {R"({"broker": {"max_connections": 0}})", "HubConfig: 'max_connections' must be at least 1"},
        {R"({"broker": {"max_connections": -5}})", "HubConfig: 'max_connections' must be at least 1"},
        {R"({"broker": {"max_connections": "many"}})",
         "[json.exception.type_error.302] type must be number, but is string"},
    };
    // Each document gets its own child, because a failed start ends the process and would take the
    // remaining documents with it.
    for (const auto &[doc, what] : docs) {
        SCOPED_TRACE(doc);
        TempDir tmp;
        write(tmp / "hub.json", doc);
        const ChildResult r = run_in_child([&] {
            clear_environment();
            HubConfig::set_config_path(tmp / "hub.json");
            std::vector<utils::ModuleDef> modules;
            // HubConfig is started together with the logger, file lock and JSON modules here, in
            // place of the dynamic registration that load_module() uses.
            modules.push_back(utils::Logger::GetLifecycleModule());
            modules.push_back(utils::FileLock::GetLifecycleModule());
            modules.push_back(utils::JsonConfig::GetLifecycleModule());
            modules.push_back(HubConfig::GetLifecycleModule());
            utils::LifecycleGuard guard(std::move(modules));
            // Reached only if the start succeeds; the child then exits normally and the check for
            // a signal fails.
            return 0;
        });
        EXPECT_TRUE(r.signaled) << r.output;
        // The process must end for the expected reason: the output has to hold both the exact
        // cause and the name of the module that failed.
        EXPECT_NE(r.output.find(what), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Module 'quorvane::HubConfig' was point of failure"), std::string::npos) << r.output;
    }
}

// set_admin_token before the start is what admin_token() shows; a later one
// waits for the next load; the shut-down empties the process-wide token; a
// token in hub.json is reported and ignored; no token reaches the log.
TEST(HubConfigModule, AdminTokenNeverShown) {
    run_logged_scenario(
        [](const ScenarioLog &log) {
            clear_environment();
            TempDir tmp;
            const fs::path file = tmp / "hub.json";
            write(file, R"({"hub": {"name": "tok"}, "admin": {"token": "file-secret-7c1d"}})");
            // The path is set once and stays in force for the later loads, so rewriting the file
            // is enough to change what they read.
            HubConfig::set_config_path(file);
            HubConfig::set_admin_token("vault-secret-a91f");
            load_module();
            // The reference is used across unloads and reloads below, so the checks compare what
            // one and the same instance holds over time.
            HubConfig &h = HubConfig::get_instance();
            EXPECT_EQ(h.admin_token(), "vault-secret-a91f");
            EXPECT_EQ(log.count("HubConfig: 'admin.token' found in hub.json — this is a SECURITY VIOLATION. "
                                "hub.json is world-readable (0644). Remove 'admin.token' from hub.json. The admin "
                                "token is stored exclusively in the encrypted vault (hub.vault, 0600) and injected "
                                "at runtime via HubConfig::set_admin_token(). The value is IGNORED."),
                      1U);

            HubConfig::set_admin_token("vault-secret-b22e");
            EXPECT_EQ(h.admin_token(), "vault-secret-a91f"); // only the next load reads it
            unload_module();
            EXPECT_EQ(h.admin_token(), "vault-secret-a91f"); // the copy stays until the next load

            // The shut-down emptied the process-wide token: the next load has none.
            load_module();
            // The token set during the first load is gone too: the shut-down clears it even though
            // no load had picked it up. The token in the file does not fill the gap.
            EXPECT_EQ(h.admin_token(), "");
            unload_module();

            // A file that fails to parse shows only its path.
            write(file, R"({"admin": {"token": "file-secret-99aa" )");
            // Set again because the previous shut-down left none. The token does not depend on the
            // file, so it must arrive even when the file cannot be parsed.
            HubConfig::set_admin_token("vault-secret-c3d4");
            load_module();
            EXPECT_EQ(h.admin_token(), "vault-secret-c3d4");
            EXPECT_TRUE(log.has("HubConfig: '" + file.string() + "' not readable — using built-in defaults"));
            unload_module();

            const std::string text = log.text();
            // The endings are searched for on their own as well, so a log line that shows only the
            // tail of a token also fails.
            for (const char *secret : {"vault-secret", "file-secret", "7c1d", "a91f", "b22e", "c3d4", "99aa"})
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
            // Guards the search above against passing on an empty log: each of the three loads
            // must have written its dump.
            EXPECT_GE(log.count("HubConfig: hub_name          = "), 3U);
        },
        ScenarioSetup().with_file_config().at_level(utils::Logger::Level::TRACE).echoing_log(LogEcho::OnFailure));
}

} // namespace
} // namespace quorvane::test::hub_config
