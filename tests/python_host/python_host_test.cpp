/*
 * Runs a role host against small Python scripts and checks its life from loading to stop: module
 * naming, search path, signals, schema layouts, script errors and shutdown. A test writes a role
 * directory with make_role, then in a child process builds a TestRoleHost, calls startup_ and
 * reads the flags in core_ and the host's counters. With validate_only set, the script is loaded
 * but the role does not start. What Python prints is checked on the text that in_child returns;
 * log lines are checked inside the child through ScenarioLog.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "test_role_host.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The least a script needs to load: on_produce is required, while on_init and on_stop may be
// absent. Tests put their own code before or after it.
constexpr const char *kMinimalScript = "def on_produce(api, slot, fz, msgs):\n    return True\n";

// A role directory with script/python/__init__.py (and optional siblings).
fs::path make_role(const TempDir &tmp, const std::string &init_text,
                   const std::vector<std::pair<std::string, std::string>> &siblings = {}) {
    // The script is a package, so siblings written beside __init__.py can be reached with a
    // relative import. The directory name matches the path that the missing-script case builds by
    // hand.
    const fs::path base = tmp / "role";
    write_file(base / "script" / "python" / "__init__.py", init_text);
    for (const auto &[name, text] : siblings)
        write_file(base / "script" / "python" / name, text);
    return base;
}

TestRoleConfig config_at(const fs::path &base) {
    TestRoleConfig cfg;
    cfg.base_dir = base.string();
    return cfg;
}

// Runs `body` in its own process (the interpreter starts once per process)
// with the Logger module up; returns the captured output plus the log.
std::string in_child(const std::function<void(const ScenarioLog &)> &body) {
    return run_logged_scenario(body, ScenarioSetup().echoing_log(LogEcho::Always));
}

TEST(PythonHost, ModuleNameAndRelativeImport) {
    TempDir tmp;
    const fs::path base = make_role(tmp,
                                    "import sys\n"
                                    "from . import helper\n"
                                    "print('NAME=' + __name__ + ' REGISTERED=' + str(__name__ in sys.modules)"
                                    " + ' HELPER=' + helper.VALUE, flush=True)\n" +
                                        std::string(kMinimalScript),
                                    {{"helper.py", "VALUE = 'sibling'\n"}});
    struct Case {
        const char *uid;
        const char *module;
    };
    // The middle of the module name is the uid's text after its last dash. A uid without a dash
    // gives 00000000, and one that ends in a dash gives an empty part, hence the two underscores
    // in a row in _qvr__producer.
    for (const Case &c : {Case{"PROD-SENSOR-1A2B3C4D", "_qvr_1A2B3C4D_producer"},
                          Case{"PRODSENSOR", "_qvr_00000000_producer"}, Case{"PROD-SENSOR-", "_qvr__producer"}}) {
        const std::string out = in_child([&](const ScenarioLog &) {
            TestRoleConfig cfg;
            cfg.uid = c.uid;
            cfg.base_dir = base.string();
            TestRoleHost host(cfg);
            host.core_.validate_only = true;
            host.startup_();
            EXPECT_TRUE(host.core_.script_loaded);
            host.shutdown_();
        });
        EXPECT_NE(out.find(std::string("NAME=") + c.module + " REGISTERED=True HELPER=sibling"), std::string::npos)
            << out;
    }
}

TEST(PythonHost, SysPathHoldsNeitherEmptyNorWorkingDirectory) {
    TempDir tmp;
    const fs::path cwd = tmp / "cwd";
    // Decoys: if the working directory or an empty entry came first in sys.path, the script's own
    // import of json or numpy would run these files and raise.
    write_file(cwd / "json.py", "raise RuntimeError('SHADOWED json imported')\n");
    write_file(cwd / "numpy" / "__init__.py", "raise RuntimeError('SHADOWED numpy imported')\n");
    const fs::path base = make_role(tmp,
                                    "import sys, os, json, numpy\n"
                                    "print('EMPTY=' + str('' in sys.path) + ' CWD=' + str(os.getcwd() in sys.path)"
                                    " + ' DOT=' + str('.' in sys.path), flush=True)\n"
                                    "print('JSON=' + json.__file__, flush=True)\n" +
                                        std::string(kMinimalScript));
    const std::string out = in_child([&](const ScenarioLog &) {
        // Changed inside the child, so the working directory of the test program stays as it was.
        // It has to happen before startup_, when the interpreter builds its search path.
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        TestRoleHost host(config_at(base));
        host.core_.validate_only = true;
        host.startup_();
        EXPECT_TRUE(host.core_.script_loaded);
    });
    EXPECT_NE(out.find("EMPTY=False CWD=False DOT=False"), std::string::npos) << out;
    EXPECT_NE(out.find("JSON=/usr/lib/python3.11/json/__init__.py"), std::string::npos) << out;
    EXPECT_EQ(out.find("SHADOWED"), std::string::npos) << out;
}

TEST(PythonHost, UnbufferedOutputIsForced) {
    TempDir tmp;
    const fs::path base = make_role(
        tmp, "import os\nprint('UNBUFFERED=' + os.environ.get('PYTHONUNBUFFERED', '-'))\n" + std::string(kMinimalScript));
    const std::string out = in_child([&](const ScenarioLog &) {
        // Starts from the opposite value, so a host that only filled in a missing variable would
        // fail here. The script's print has no flush either.
        setenv("PYTHONUNBUFFERED", "0", 1);
        TestRoleHost host(config_at(base));
        host.core_.validate_only = true;
        host.startup_();
        EXPECT_STREQ(std::getenv("PYTHONUNBUFFERED"), "1");
    });
    EXPECT_NE(out.find("UNBUFFERED=1"), std::string::npos) << out;
}

// The type that a signal handler may write; volatile makes the waiting loop read it again on each
// pass.
volatile std::sig_atomic_t g_sigint_seen = 0;

TEST(PythonHost, SigintStaysWithTheProgramsHandler) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    in_child([&](const ScenarioLog &) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { g_sigint_seen = 1; };
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGINT, &sa, nullptr), 0);
        TestRoleHost host(config_at(base));
        host.startup_();
        ASSERT_TRUE(host.core_.role_started);
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        // Python installs its own SIGINT handler when it is initialised in the default way. An
        // unchanged handler address shows that the host keeps it from doing so.
        EXPECT_EQ(now.sa_handler, sa.sa_handler);
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        const auto deadline = Clock::now() + scaled(std::chrono::seconds(10));
        // A signal sent to the process may be delivered on another of its threads, so the flag
        // need not be set when kill returns.
        while (!g_sigint_seen && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(g_sigint_seen, 1);
        host.shutdown_();
        EXPECT_EQ(host.stop_role_calls.load(), 1);
    });
}

struct LoadFailureCase {
    const char *label;
    const char *script; // null: no script file at all
    const char *expected;
};

TEST(PythonHost, LoadFailuresReportTheirErrorLines) {
    const LoadFailureCase cases[] = {
        {"missing script", nullptr, "Script not found for 'producer': expected '"},
        {"import error", "import no_such_module_qvr\n", "No module named 'no_such_module_qvr'"},
        {"exec error", "raise ValueError('boom at import')\n", "boom at import"},
        {"missing callback", "def on_init(api):\n    pass\n",
         "[prod] Script has no 'on_produce' function \xe2\x80\x94 producer not started"},
    };
    for (const LoadFailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const fs::path base = c.script ? make_role(tmp, c.script) : tmp / "role";
        in_child([&](const ScenarioLog &log) {
            TestRoleConfig cfg;
            cfg.base_dir = base.string();
            TestRoleHost host(cfg);
            // A script that cannot be loaded does not make startup_ throw; the failure shows only
            // in the flags and the log. That differs from a missing Python home, which does throw.
            host.startup_();
            EXPECT_FALSE(host.core_.script_loaded);
            EXPECT_FALSE(host.core_.role_started);
            host.shutdown_();
            EXPECT_FALSE(host.holds_python_objects());
            // A role that never started must not be stopped, even though shutdown_ was called.
            EXPECT_EQ(host.stop_role_calls.load(), 0);
            EXPECT_TRUE(log.wait_for(c.expected, std::chrono::seconds(10))) << log.text();
            // The label text selects this branch. A script that loads but lacks its callback gets
            // its own log line instead of the "Failed to load script" one, so renaming that row
            // means changing this comparison too.
            if (std::string(c.label) != "missing callback") {
                EXPECT_TRUE(log.has("[ERROR ]"));
                EXPECT_TRUE(log.has("[prod] Failed to load script from '" + base.string() + "': ")) << log.text();
            }
            if (!c.script) {
                EXPECT_TRUE(log.has((base / "script" / "python" / "__init__.py").string()));
            }
        });
    }
}

TEST(PythonHost, ValidationPrintsTheLayoutsOrFailsOnABrokenSchema) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    const std::string out = in_child([&](const ScenarioLog &) {
        TestRoleConfig cfg;
        cfg.base_dir = base.string();
        // The float64 needs an offset that is a multiple of 8, so after the one-byte flag at
        // offset 0 come 7 bytes of padding, ts lands at 8 and the total is 16.
        cfg.slot_schema = json::parse(R"({"fields":[{"name":"flag","type":"uint8"},{"name":"ts","type":"float64"}]})");
        cfg.flexzone_schema = json::parse(R"({"expose_as":"numpy_array","dtype":"float64","shape":[3,5]})");
        TestRoleHost host(cfg);
        host.core_.validate_only = true;
        host.startup_();
        EXPECT_TRUE(host.core_.script_loaded);
        EXPECT_FALSE(host.core_.role_started);
        // The array takes 3 * 5 * 8 = 120 bytes, which rounds up to one page of 4096.
        EXPECT_EQ(host.flexzone_size(), 4096u);
        host.shutdown_();
        EXPECT_FALSE(host.holds_python_objects());
    });
    EXPECT_NE(out.find("\n  Output slot: SlotFrame (ctypes.LittleEndianStructure)\n"
                       "    flag  offset=0  size=1\n"
                       "    [7 bytes padding]\n"
                       "    ts  offset=8  size=8\n"
                       "  Total: 16 bytes  (ctypes.sizeof = 16)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n  Flexzone: FlexFrame (numpy.ndarray)\n  dtype: float64  itemsize=8  shape=(3, 5)\n"),
              std::string::npos)
        << out;

    in_child([&](const ScenarioLog &log) {
        TestRoleConfig cfg;
        cfg.base_dir = base.string();
        // A string field without a length has no fixed size, so the schema is refused. The script
        // itself is valid, yet script_loaded stays false.
        cfg.slot_schema = json::parse(R"({"fields":[{"name":"s","type":"string"}]})");
        TestRoleHost host(cfg);
        host.core_.validate_only = true;
        host.startup_();
        EXPECT_FALSE(host.core_.script_loaded);
        host.shutdown_();
        EXPECT_FALSE(host.holds_python_objects());
        EXPECT_TRUE(log.wait_for("[prod] Schema parse error: Schema: field 's' of type 'string' requires 'length' > 0",
                                 std::chrono::seconds(10)))
            << log.text();
    });

    // A negative numpy dimension would make the record size wrap around.
    in_child([&](const ScenarioLog &log) {
        TestRoleConfig cfg = config_at(base);
        cfg.flexzone_schema = json::parse(R"({"expose_as":"numpy_array","dtype":"float64","shape":[-1, 4]})");
        TestRoleHost host(cfg);
        host.core_.validate_only = true;
        host.startup_();
        EXPECT_FALSE(host.core_.script_loaded);
        EXPECT_TRUE(log.wait_for("[prod] Schema parse error: Schema: 'shape[0]' must be an integer from 0 to 9223372036854775807, got -1",
                                 std::chrono::seconds(10)))
            << log.text();
    });
}

TEST(PythonHost, FlexzoneSizesRoundUpToPages) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    // The first two rows sit on either side of a page boundary: 4096 bytes fill one page exactly
    // and 4097 need a second. The others, 100 and 120 bytes, take a whole page each.
    const std::pair<const char *, size_t> cases[] = {
        {R"({"fields":[{"name":"b","type":"bytes","length":4096}]})", 4096},
        {R"({"fields":[{"name":"b","type":"bytes","length":4097}]})", 8192},
        {R"({"fields":[{"name":"v","type":"uint8","count":100}]})", 4096},
        {R"({"expose_as":"numpy_array","dtype":"float64","shape":[3,5]})", 4096},
    };
    for (const auto &[schema, size] : cases) {
        in_child([&](const ScenarioLog &) {
            TestRoleConfig cfg;
            cfg.base_dir = base.string();
            cfg.flexzone_schema = json::parse(schema);
            TestRoleHost host(cfg);
            host.core_.validate_only = true;
            ::testing::internal::CaptureStdout();
            // Validation prints the layout, which is captured and dropped here because only the
            // size matters in this test.
            host.startup_();
            ::testing::internal::GetCapturedStdout();
            EXPECT_TRUE(host.core_.script_loaded);
            EXPECT_TRUE(host.core_.has_fz);
            EXPECT_EQ(host.flexzone_size(), size) << schema;
        });
    }
}

TEST(PythonHost, StopRequestedByTheRoleEndsTheWaitPromptly) {
    TempDir tmp;
    const fs::path base = make_role(tmp, std::string(kMinimalScript) + "def on_stop(api):\n    print('ON_STOP ' + api.uid, flush=True)\n");
    const std::string out = in_child([&](const ScenarioLog &) {
        // Declared before the host, so it is destroyed after it: the host keeps a pointer to this
        // flag and writes through it.
        std::atomic<bool> program_shutdown{false};
        TestRoleHost host(config_at(base));
        host.core_.shutdown_flag = &program_shutdown;
        host.startup_();
        ASSERT_TRUE(host.core_.role_started);
        const auto t0 = Clock::now();
        // Plays the part of a role that asks for its own end. The host must notice this and pass
        // the request on to the program's flag.
        host.core_.shutdown_requested = true;
        while (!program_shutdown && Clock::now() - t0 < scaled(std::chrono::seconds(10)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken before the checks and the shutdown, so that only the reaction time is measured.
        // The loop's own limit is far longer, which lets a slow reaction fail on the time and a
        // missing one on the flag.
        const auto seen = Clock::now() - t0;
        EXPECT_TRUE(program_shutdown.load());
        // One 50 ms poll step, with a wide margin for loaded machines.
        EXPECT_LT(seen, scaled(std::chrono::milliseconds(1000)));
        host.shutdown_();
        EXPECT_FALSE(host.holds_python_objects());
        EXPECT_FALSE(host.core_.role_started);
        // The role had already asked to stop before shutdown_ was called; together the two must
        // lead to one stop, not two.
        EXPECT_EQ(host.stop_role_calls.load(), 1);
    });
    EXPECT_NE(out.find("ON_STOP PROD-TEST-1A2B3C4D"), std::string::npos) << out;
}

TEST(PythonHost, ShutdownFromTheControllingThreadStopsTheRole) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    in_child([&](const ScenarioLog &) {
        std::atomic<bool> program_shutdown{false};
        TestRoleHost host(config_at(base));
        host.core_.shutdown_flag = &program_shutdown;
        host.startup_();
        ASSERT_TRUE(host.core_.role_started);
        host.shutdown_();
        EXPECT_FALSE(program_shutdown.load()); // only a role's own request sets it
        EXPECT_EQ(host.stop_role_calls.load(), 1);
        EXPECT_FALSE(host.core_.role_started);
    });
}

TEST(PythonHost, OnInitErrorIsCountedAndTheChecksumStillUpdated) {
    TempDir tmp;
    const fs::path base = make_role(tmp, std::string(kMinimalScript) + "def on_init(api):\n    raise KeyError('init-broke')\n");
    in_child([&](const ScenarioLog &log) {
        TestRoleHost host(config_at(base));
        host.startup_();
        EXPECT_TRUE(host.core_.role_started);
        // An exception in on_init is counted but does not prevent the start. The flexzone checksum
        // is updated afterwards all the same, once.
        EXPECT_EQ(host.script_errors.load(), 1);
        EXPECT_EQ(host.fz_checksum_updates.load(), 1);
        // The quotes around init-broke come from Python: the text of a KeyError is the repr of its
        // key. The RuntimeError in the on_stop test has none.
        EXPECT_TRUE(log.wait_for("[prod] on_init error: KeyError: 'init-broke'", std::chrono::seconds(10)))
            << log.text();
        host.shutdown_();
        EXPECT_FALSE(host.holds_python_objects());
    });
}

TEST(PythonHost, FailedStartCleansUpAndReports) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    in_child([&](const ScenarioLog &log) {
        TestRoleConfig cfg;
        cfg.base_dir = base.string();
        // Makes the role's start fail after the script has loaded, so script_loaded is true while
        // role_started stays false.
        cfg.start_ok = false;
        TestRoleHost host(cfg);
        host.startup_();
        EXPECT_TRUE(host.core_.script_loaded);
        EXPECT_FALSE(host.core_.role_started);
        // Checked before shutdown_, which shows that the failed start cleans up by itself.
        EXPECT_EQ(host.cleanup_calls.load(), 1);
        host.shutdown_();
        EXPECT_FALSE(host.holds_python_objects());
        EXPECT_TRUE(log.wait_for("[prod] Failed to start producer", std::chrono::seconds(10))) << log.text();
    });
}

TEST(PythonHost, StopBeforeStartLoadsNothing) {
    TempDir tmp;
    // The print stands at the top of the script, so merely importing it would leave a trace. The
    // flags alone could not tell a script that was skipped from one that failed to load.
    const fs::path base = make_role(tmp, "print('IMPORTED', flush=True)\n" + std::string(kMinimalScript));
    const std::string out = in_child([&](const ScenarioLog &) {
        TestRoleHost host(config_at(base));
        host.signal_shutdown();
        host.startup_();
        EXPECT_FALSE(host.core_.script_loaded);
        EXPECT_FALSE(host.core_.role_started);
    });
    EXPECT_EQ(out.find("IMPORTED"), std::string::npos) << out;
}

} // namespace
} // namespace quorvane::test

namespace quorvane::test {
namespace {

TEST(PythonHost, OnStopErrorIsCountedAndTheStopGoesOn) {
    TempDir tmp;
    const fs::path base = make_role(tmp, std::string(kMinimalScript) + "def on_stop(api):\n    raise RuntimeError('stop-broke')\n");
    in_child([&](const ScenarioLog &log) {
        TestRoleHost host(config_at(base));
        host.startup_();
        ASSERT_TRUE(host.core_.role_started);
        host.shutdown_();
        // Read after shutdown_, because on_stop runs as part of the stop. Its exception adds one
        // to the count, but the role is still stopped and the Python objects are released.
        EXPECT_EQ(host.script_errors.load(), 1);
        EXPECT_EQ(host.stop_role_calls.load(), 1);
        EXPECT_FALSE(host.holds_python_objects());
        EXPECT_TRUE(log.wait_for("[prod] on_stop error: RuntimeError: stop-broke", std::chrono::seconds(10)))
            << log.text();
    });
}

TEST(PythonHost, ASecondInterpreterInOneProcessIsRefused) {
    TempDir tmp;
    const fs::path base = make_role(tmp, kMinimalScript);
    in_child([&](const ScenarioLog &) {
        TestRoleConfig cfg;
        cfg.base_dir = base.string();
        TestRoleHost first(cfg);
        first.startup_();
        ASSERT_TRUE(first.core_.role_started);
        // Shares the process with the first host on purpose, unlike the other tests, which use one
        // host per child.
        TestRoleHost second(cfg);
        try {
            second.startup_();
            ADD_FAILURE() << "a second interpreter started";
        } catch (const std::runtime_error &e) {
            // The text is pybind11's own, thrown out of startup_ on the calling thread, so a
            // library that words it differently would fail this line.
            EXPECT_STREQ(e.what(), "The interpreter is already running");
        }
        // The refused start must leave the first host intact: it can still be shut down in the
        // normal way, with one stop.
        first.shutdown_();
        EXPECT_EQ(first.stop_role_calls.load(), 1);
    });
}

} // namespace
} // namespace quorvane::test
