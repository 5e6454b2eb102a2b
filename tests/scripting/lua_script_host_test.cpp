// utils::LuaScriptHost through the test host: start-up failures, the reduced
// standard library, on_start/on_tick/on_stop, the owner thread of tick, and
// the LuaJIT home found from the program's path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lua_test_host.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::scripting {
namespace {

namespace fs = std::filesystem;
using utils::LuaTickInfo;

// Runs small Lua scripts through TestLuaHost and judges them by what they record, what tick()
// returns and what reaches the log. A test writes lua/main.lua into a temporary folder, then
// passes that folder to host.start(), so the script has to exist first. run_lua_scenario wraps the
// tests that use a host directly and supplies the log they search; its counts add up over a whole
// scenario, so several tests take a count before the step they measure. The last test instead runs
// a copied probe program and reads its output and log file.
void write_file(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a host opens the file.
    std::ofstream(path) << text;
}

void write_script(const fs::path &dir, const std::string &text) { write_file(dir / "lua" / "main.lua", text); }

// Has to name the same file as write_script, because expected log lines are built from this path.
std::string main_lua(const fs::path &dir) { return (dir / "lua" / "main.lua").string(); }

// The probe prints the logger's own console line before the script's.
std::string last_line(std::string text) {
    // Without this the last newline would be the one rfind meets, and the result would be empty.
    // For "log line\nfound\n" the text becomes "log line\nfound" and the result is "found".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t nl = text.rfind('\n');
    // A text of one line has no newline left and is returned whole.
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

void run_lua_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup().echoing_log(LogEcho::OnFailure));
}

// Scripts that cannot start: each logs its ERROR line and the start throws.
struct BadStart {
    // Also becomes the suffix of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char *name;
    const char *script; // null: no lua/main.lua at all
    const char *line;   // expected after "LuaScriptHost: "; %s is the script path
};

// GoogleTest finds this by argument-dependent lookup and prints the case name rather than the
// bytes of the struct.
void PrintTo(const BadStart &c, std::ostream *os) { *os << c.name; }

class LuaBadStart : public ::testing::TestWithParam<BadStart> {};

TEST_P(LuaBadStart, LogsAndFailsTheStart) {
    const BadStart c = GetParam();
    run_lua_scenario([&c](const ScenarioLog &log) {
        TempDir dir;
        // The "missing" case leaves the folder empty, so the host finds no script to open.
        if (c.script != nullptr) write_script(dir.path(), c.script);
        std::string line = std::string("LuaScriptHost: ") + c.line;
        // Fills in each placeholder, since a line may hold two: "failed to load '%s': %s:2: "
        // names the file once in the host's words and once in Lua's own message.
        for (size_t at = line.find("%s"); at != std::string::npos; at = line.find("%s", at))
            line.replace(at, 2, main_lua(dir.path()));
        {
            TestLuaHost host;
            try {
                host.start(dir.path());
                ADD_FAILURE() << "start succeeded";
            } catch (const std::runtime_error &e) {
                // The exception text is the same for all the cases; only the log line tells the
                // causes apart.
                EXPECT_STREQ(e.what(), "ScriptHost: do_initialize() failed");
            }
            // A failed start must not leave the thread's state pointing at a host that is about to
            // be destroyed.
            EXPECT_EQ(utils::g_script_thread_state.host, nullptr);
            EXPECT_FALSE(host.tick({})); // no interpreter: false
            // The start fails before any callback, so the api table must not have been pushed.
            EXPECT_EQ(host.api_pushes, 0);
        }
        EXPECT_EQ(log.count(line), 1U) << log.text();
        // Checked after the inner block, so the host's destructor has run too: a host that never
        // started must not report that it finalized.
        EXPECT_FALSE(log.has("LuaScriptHost: finalized"));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, LuaBadStart,
    ::testing::Values(BadStart{"missing", nullptr, "script not found: %s"},
                      BadStart{"syntax", "function on_tick(\n", "failed to load '%s': %s:2: "},
                      BadStart{"top_level_error", "local x = 1\nerror('top level boom')\n",
                               "error executing '%s': %s:2: top level boom"},
                      BadStart{"non_string_error", "error({})\n", "error executing '%s': (unknown error)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LuaScriptHost, OnStartErrorOnlyWarns) {
    run_lua_scenario([](const ScenarioLog &log) {
        TempDir dir;
        write_script(dir.path(), "function on_start(api) error('start boom') end\n"
                                 "function on_tick(api, t) api.record('tick') end\n");
        TestLuaHost host;
        // The error raised in on_start must not come out as an exception here, unlike an error at
        // the top level of a script.
        host.start(dir.path());
        EXPECT_TRUE(log.has("LuaScriptHost: loaded '" + main_lua(dir.path()) + "'"));
        EXPECT_TRUE(log.has("LuaScriptHost: error in 'on_start': "));
        EXPECT_TRUE(log.has("start boom"));
        // The interpreter stays usable after the failed callback, so on_tick still runs.
        EXPECT_TRUE(host.tick({}));
        EXPECT_EQ(host.records, std::vector<std::string>{"tick"});
    });
}

TEST(LuaScriptHost, SecondStartIsRefusedAndTheFirstKeepsRunning) {
    run_lua_scenario([](const ScenarioLog &log) {
        TempDir dir;
        write_script(dir.path(), "n = 0\nfunction on_tick(api, t) n = n + 1; api.record('tick ' .. n) end\n");
        TestLuaHost host;
        host.start(dir.path());
        EXPECT_TRUE(host.tick({}));
        EXPECT_THROW(host.start(dir.path()), std::runtime_error);
        EXPECT_EQ(log.count("LuaScriptHost: already started"), 1U);
        EXPECT_TRUE(host.tick({}));
        // The counter n lives in the interpreter. "tick 2" shows that the refused start kept the
        // first one; a fresh interpreter would have recorded "tick 1" again.
        EXPECT_EQ(host.records, (std::vector<std::string>{"tick 1", "tick 2"}));
    });
}

// Each name the reduced library removes fails where the script calls it.
TEST(LuaScriptHost, RemovedNamesAreNil) {
    run_lua_scenario([](const ScenarioLog &log) {
        const std::vector<std::string> calls = {"dofile('x.lua')", "loadfile('x.lua')", "io.write('x')",
                                                "os.execute('true')", "os.exit(3)", "package.loadlib('x', 'y')"};
        for (const auto &call : calls) {
            SCOPED_TRACE(call);
            TempDir dir;
            write_script(dir.path(), "function on_tick(api, t) " + call + " ; api.record('after') end\n");
            // A new host for each call, so one failing script cannot influence the next.
            TestLuaHost host;
            host.start(dir.path());
            // The log is shared by the whole loop, so the check below compares with the count
            // before this tick.
            const size_t before = log.count("(a nil value)");
            EXPECT_FALSE(host.tick({}));
            EXPECT_EQ(log.count("(a nil value)"), before + 1) << log.text();
            // The record call stands after the removed name in the script; an empty list shows
            // that the error ended on_tick there.
            EXPECT_TRUE(host.records.empty());
        }
        EXPECT_EQ(log.count("LuaScriptHost: error in 'on_tick': "), calls.size());
    });
}

TEST(LuaScriptHost, StandardLibrariesAndRequireOfALuaModuleWork) {
    run_lua_scenario([](const ScenarioLog &) {
        TempDir dir;
        write_file(dir / "mods" / "helper.lua", "return { twice = function(x) return 2 * x end }\n");
        // The search path is extended at the top level, ahead of the require that depends on it;
        // Lua puts "helper" in place of the question mark.
        write_script(dir.path(), "package.path = '" + (dir / "mods" / "?.lua").string() +
                                     ";' .. package.path\n"
                                     "local helper = require('helper')\n"
                                     "function on_start(api)\n"
                                     "  api.record(type(os.time()))\n"
                                     "  api.record(string.upper('abc') .. table.concat({1, 2}, ',') .. "
                                     "math.floor(2.5) .. helper.twice(21))\n"
                                     "  api.record(type(os.getenv) .. type(os.remove) .. type(load) .. type(debug))\n"
                                     "end\n");
        TestLuaHost host;
        host.start(dir.path());
        // The second record joins "ABC", "1,2", math.floor(2.5) = 2 and twice(21) = 42 into
        // "ABC1,2242". The third joins four type names without separators: three functions and the
        // debug table.
        EXPECT_EQ(host.records,
                  (std::vector<std::string>{"number", "ABC1,2242", "functionfunctionfunctiontable"}));
    });
}

TEST(LuaScriptHost, OnTickGetsTheApiAndTheSixIntegers) {
    run_lua_scenario([](const ScenarioLog &) {
        TempDir dir;
        write_script(dir.path(),
                     "function on_tick(api, t)\n"
                     "  local keys = {'tick_count', 'elapsed_ms', 'uptime_ms', 'channels_ready',\n"
                     "                'channels_pending', 'channels_closing'}\n"
                     "  local parts = {api.name}\n"
                     "  for _, k in ipairs(keys) do\n"
                     "    assert(t[k] == math.floor(t[k]), k .. ' is not an integer')\n"
                     "    parts[#parts + 1] = string.format('%d', t[k])\n"
                     "  end\n"
                     "  api.record(table.concat(parts, ' '))\n"
                     "end\n");
        TestLuaHost host;
        host.start(dir.path());
        // Taken after the start, so that only pushes made by the tick are measured.
        const int pushes = host.api_pushes;
        LuaTickInfo info;
        info.tick_count = 7;
        info.elapsed_ms = 1500;
        info.uptime_ms = 123456789;
        info.channels_ready = 3;
        // A negative count and, below, the largest signed 32-bit value must reach the script
        // unchanged, with no wrap or rounding.
        info.channels_pending = -1;
        info.channels_closing = 2147483647;
        EXPECT_TRUE(host.tick(info));
        EXPECT_EQ(host.records, std::vector<std::string>{"test-api 7 1500 123456789 3 -1 2147483647"});
        EXPECT_EQ(host.api_pushes, pushes + 1);
    });
}

TEST(LuaScriptHost, OnTickErrorWarnsAndTheNextTickCallsAgain) {
    run_lua_scenario([](const ScenarioLog &log) {
        TempDir dir;
        write_script(dir.path(), "n = 0\n"
                                 "function on_tick(api, t) n = n + 1; api.record('call ' .. n); "
                                 "error('tick boom ' .. n) end\n");
        TestLuaHost host;
        host.start(dir.path());
        // The script records before it raises, so the call leaves its record although tick returns
        // false.
        EXPECT_FALSE(host.tick({}));
        EXPECT_FALSE(host.tick({}));
        // n goes on from 1 to 2: an error neither resets the interpreter nor stops later calls.
        EXPECT_EQ(host.records, (std::vector<std::string>{"call 1", "call 2"}));
        EXPECT_EQ(log.count("LuaScriptHost: error in 'on_tick': "), 2U);
        EXPECT_TRUE(log.has("tick boom 2"));
    });
}

TEST(LuaScriptHost, NoOnTickGivesTrueWithoutTheApi) {
    run_lua_scenario([](const ScenarioLog &) {
        TempDir dir;
        write_script(dir.path(), "x = 1\n");
        TestLuaHost host;
        host.start(dir.path());
        const int pushes = host.api_pushes;
        // A script without on_tick is valid, so true here means that nothing failed, not that
        // something ran.
        EXPECT_TRUE(host.tick({}));
        EXPECT_EQ(host.api_pushes, pushes);
    });
}

// Before the start and after the shut-down tick is false and silent; from a
// second thread it is false with the ERROR line, and the script does not run.
TEST(LuaScriptHost, TickOnlyOnTheOwnerThread) {
    run_lua_scenario([](const ScenarioLog &log) {
        TempDir dir;
        write_script(dir.path(), "function on_tick(api, t) api.record('tick') end\n");
        const std::string wrong = "LuaScriptHost::tick() called from wrong thread — must be called from the "
                                  "thread that called base_startup_()";
        TestLuaHost host;
        // Starts as true so that the false seen below can only come from the thread's call.
        bool other_result = true;
        // Joined at once, so the thread's write to other_result is complete before it is read.
        std::thread([&] { other_result = host.tick({}); }).join(); // no owner yet
        EXPECT_FALSE(other_result);
        EXPECT_FALSE(host.tick({}));
        const size_t lines_before = log.count("\n");

        host.start(dir.path());
        std::thread([&] { other_result = host.tick({}); }).join();
        EXPECT_FALSE(other_result);
        // Still one line in total, so the call from another thread before the start logged nothing
        // of this kind.
        EXPECT_EQ(log.count(wrong), 1U);
        EXPECT_TRUE(host.records.empty());
        // The refused call must not have changed the owner: the starting thread can still tick.
        EXPECT_TRUE(host.tick({}));
        EXPECT_EQ(host.records.size(), 1U);

        host.shutdown();
        // Counted after the shutdown, which may log lines of its own; the tick that follows must
        // add none.
        const size_t lines_after_stop = log.count("\n");
        EXPECT_FALSE(host.tick({}));
        EXPECT_EQ(log.count("\n"), lines_after_stop);
        EXPECT_EQ(host.records.size(), 1U);
        // Shows that the newline count does move when something is logged, without which the
        // equality above would prove little.
        EXPECT_GT(lines_after_stop, lines_before);
        EXPECT_EQ(log.count("LuaScriptHost::tick()"), 1U);
    });
}

TEST(LuaScriptHost, ShutdownRunsOnStopThenFinalizes) {
    run_lua_scenario([](const ScenarioLog &log) {
        TempDir dir;
        write_script(dir.path(), "function on_stop(api) api.log('on_stop ran for ' .. api.name) end\n");
        {
            TestLuaHost host;
            host.start(dir.path());
            // The thread's state names the host while it runs and is cleared by the shutdown.
            EXPECT_EQ(utils::g_script_thread_state.host, &host);
            host.shutdown();
            EXPECT_EQ(utils::g_script_thread_state.host, nullptr);
            host.shutdown(); // nothing more
        }
        // One copy of the log, so that the two positions found in it can be compared.
        const std::string text = log.text();
        const size_t stop = text.find("[lua] on_stop ran for test-api");
        const size_t fin = text.find("LuaScriptHost: finalized");
        ASSERT_NE(stop, std::string::npos) << text;
        ASSERT_NE(fin, std::string::npos) << text;
        // on_stop uses the api, so it has to run while the interpreter still exists, before the
        // host finalizes.
        EXPECT_LT(stop, fin);
        EXPECT_EQ(log.count("LuaScriptHost: finalized"), 1U);

        // An on_stop error is a WARN; the host still finalises. The test
        // host's destructor shuts down for an owner that forgot to.
        TempDir dir2;
        write_script(dir2.path(), "function on_stop(api) error('stop boom') end\n");
        {
            TestLuaHost host;
            host.start(dir2.path());
        }
        EXPECT_TRUE(log.has("LuaScriptHost: error in 'on_stop': "));
        // The count includes the first host's line: one from above and one from this host's
        // destructor.
        EXPECT_EQ(log.count("LuaScriptHost: finalized"), 2U);
    });
}

// The LuaJIT home is <program dir>/../opt/luajit: a copy of the probe program
// run from <tmp>/bin finds <tmp>/opt/luajit/jit/<module>.lua through require.
TEST(LuaScriptHost, LuajitHomeBesideTheProgram) {
    for (const bool with_home : {true, false}) {
        SCOPED_TRACE(with_home ? "with opt/luajit" : "without opt/luajit");
        TempDir tmp;
        const fs::path probe = tmp / "bin" / "lua_home_probe";
        fs::create_directories(probe.parent_path());
        // The probe has to be a copy, because the home is derived from where the running program
        // lies; started in place it would not look inside this temporary folder.
        fs::copy_file(LUA_HOME_PROBE, probe);
        if (with_home) write_file(tmp / "opt" / "luajit" / "jit" / "qvr_home_mod.lua", "return { v = 'found' }\n");
        const fs::path script_dir = tmp / "role";
        // pcall turns a failed require into a value, so without the home the script still starts
        // and records "missing", and the probe exits with 0 in both rounds.
        write_script(script_dir, "local ok, m = pcall(require, 'qvr_home_mod')\n"
                                 "function on_start(api) api.record(ok and m.v or 'missing') end\n");
        const fs::path log_path = tmp / "probe.log";
        const ChildResult r = run_in_child([&]() -> int {
            // execl returns only when it fails; the child then ends with 127, which the exit code
            // check reports. The cast gives the variadic call a null of pointer type to end its
            // arguments.
            execl(probe.c_str(), probe.c_str(), script_dir.c_str(), log_path.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        const std::string log = read_file(log_path);
        // The logged entry is expected in resolved form, so symbolic links in the temporary
        // folder's path must be resolved here as well.
        const std::string entry = (fs::weakly_canonical(tmp.path()) / "opt" / "luajit" / "jit" / "?.lua").string();
        if (with_home) {
            EXPECT_EQ(last_line(r.output), "found");
            EXPECT_NE(log.find("LuaScriptHost: package.path includes '" + entry + "'"), std::string::npos) << log;
            // Each round also checks that the other round's message is absent, so the two outcomes
            // exclude each other.
            EXPECT_EQ(log.find("opt/luajit not found"), std::string::npos) << log;
        } else {
            EXPECT_EQ(last_line(r.output), "missing");
            EXPECT_NE(log.find("LuaScriptHost: opt/luajit not found; LuaJIT support scripts unavailable"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("package.path includes"), std::string::npos) << log;
        }
    }
}

} // namespace
} // namespace quorvane::test::scripting
