// Faults a hostile or merely unusual role met: long pacing periods, stops
// that come while the role waits, signals from a terminal or a pipe, a
// script that forks, unsafe layouts and names, odd return values.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "support/program_runner.hpp"
#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

bool report_has(const RoleDir &role, const std::string &needle) {
    return read_file(script_log(role)).find(needle) != std::string::npos;
}

// The number after `key ` in the last report line that holds it; -1 if none.
long long last_number_after(const RoleDir &role, const std::string &key) {
    std::istringstream lines(read_file(script_log(role)));
    long long value = -1;
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(key + " ");
        if (at != std::string::npos) value = std::atoll(line.c_str() + at + key.size() + 1);
    }
    return value;
}

// A once-every-30-seconds logger against a hub that times a silent channel
// out after 10 s: the loop spends nearly all its time in its pacing sleep,
// which is no reason to stop heartbeating. Two minutes later the channel is
// still listed and the role still running.
TEST(ProducerRunFaults, SlowLoopKeepsItsChannelForTwoMinutes) {
    Hub hub; // default channel timeout: 10 s
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("slow");
    RoleDir role(hub, channel);
    role.config["target_period_ms"] = 30000;
    role.save();
    role.write_script(standard_script("    report(\"cycle\")\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        const nlohmann::json row = hub.channel_row(channel);
        ASSERT_TRUE(row.is_object() && row.value("status", "") == "Ready")
            << row.dump() << "\n" << producer.err() << "\nhub log:\n" << hub.log();
        ASSERT_TRUE(producer.running()) << producer.err();
        std::this_thread::sleep_for(1s);
    }
    // Cycles at 0, 30, 60 and 90 s at least.
    const std::string report = read_file(script_log(role));
    size_t cycles = 0;
    for (size_t at = report.find("cycle\n"); at != std::string::npos; at = report.find("cycle\n", at + 1)) ++cycles;
    EXPECT_GE(cycles, 4u) << report;
    EXPECT_EQ(hub.log().find("FORCE_SHUTDOWN"), std::string::npos) << hub.log();
    stop_and_expect_clean(producer, hub, role);
}

// A stop request that comes while the role waits (its pacing sleep, a
// script's wait for another role, a closed terminal) ends the wait at once.
struct StopCase {
    const char *label;
    int period_ms;
    const char *produce_extra; // reports "waiting" when the wait starts
    int sig;
    const char *report_after; // what the script reports after the stop, or ""
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunStopWhileWaiting : public ::testing::TestWithParam<StopCase> {};

TEST_P(ProducerRunStopWhileWaiting, EndsPromptlyAndCleanly) {
    const StopCase &c = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("stopwait");
    RoleDir role(hub, channel);
    role.config["target_period_ms"] = c.period_ms;
    role.save();
    role.write_script(standard_script(c.produce_extra));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "waiting\n", 30s)) << producer.err();
    // Far below the 60 s period and the hour-long wait, far above a loaded
    // machine's stop.
    const auto sent = std::chrono::steady_clock::now();
    producer.signal(c.sig);
    EXPECT_EQ(producer.wait_exit(20s), 0) << "signal " << producer.term_signal() << "\n" << producer.err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, scaled(20s));
    if (*c.report_after) {
        EXPECT_TRUE(report_has(role, c.report_after)) << read_file(script_log(role));
    }
    EXPECT_TRUE(report_has(role, "on_stop normal")) << read_file(script_log(role));
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }, 5s)) << hub.channel_row(channel);
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ProducerRunStopWhileWaiting,
    ::testing::Values(
        StopCase{"sigterm_in_a_60s_pacing_sleep", 60000, "    report(\"waiting\")\n", SIGTERM, ""},
        StopCase{"sighup_like_sigterm", 60000, "    report(\"waiting\")\n", SIGHUP, ""},
        StopCase{"sigterm_in_wait_for_role", 10,
                 "    if state[\"n\"] == 3:\n"
                 "        report(\"waiting\")\n"
                 "        report(\"wait_ended %s\" % api.wait_for_role(\"PROD-NOBODY-00000000\", 3600000))\n",
                 SIGTERM, "wait_ended False\n"}),
    [](const auto &info) { return std::string(info.param.label); });

// `quorvane-producer r 2>&1 | tee log`, then Ctrl-C: tee goes first, and the
// producer's next line meets a pipe without a reader. The role still stops
// in order: nothing left in /dev/shm, the channel deregistered.
TEST(ProducerRunFaults, OutputPipeWithoutReaderDoesNotKillTheRole) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("pipe");
    RoleDir role(hub, channel);
    role.write_script(standard_script({}, {}, "    report(\"pid %d\" % os.getpid())\n"));
    // The reader takes one line and leaves; the shell waits for both.
    ChildProgram shell("/bin/sh", {"-c", "\"$0\" \"$1\" 2>&1 | head -n 1 >/dev/null", QUORVANE_PRODUCER_EXE,
                                   role.path().string()},
                       {{"QUORVANE_PYTHON_HOME", "/usr"}});
    ASSERT_TRUE(wait_role_up(hub, role, shell));
    const long long pid = last_number_after(role, "pid");
    ASSERT_GT(pid, 0);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } guard{static_cast<pid_t>(pid)};
    ::kill(static_cast<pid_t>(pid), SIGINT);
    // The reader gets the first line at the latest with the signal's notice;
    // every later line goes nowhere.
    EXPECT_EQ(shell.wait_exit(30s), 0) << shell.err();
    EXPECT_TRUE(report_has(role, "on_stop normal")) << read_file(script_log(role));
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }, 5s)) << hub.channel_row(channel);
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

// A script forks: the child refuses every call that would act for the role,
// and when it returns into the production loop it ends at once without
// committing; the parent's records go on.
TEST(ProducerRunFaults, ForkedChildNeverActsForTheRole) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("fork");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.save();
    role.write_script(standard_script(R"PY(    if state["n"] == 5 and "child" not in forked:
        pid = os.fork()
        if pid == 0:
            for name, call in (("broadcast", lambda: api.broadcast(b"x")),
                               ("send", lambda: api.send("00", b"x")),
                               ("consumers", api.consumers),
                               ("notify_channel", lambda: api.notify_channel(api.channel(), "e")),
                               ("list_channels", api.list_channels),
                               ("wait_for_role", lambda: api.wait_for_role("PROD-X-00000000", 10)),
                               ("open_inbox", lambda: api.open_inbox("PROD-X-00000000")),
                               ("update_flexzone_checksum", api.update_flexzone_checksum)):
                try:
                    call()
                    report("child %s allowed" % name)
                except RuntimeError:
                    report("child %s refused" % name)
            out_slot.seq = 999999
            return True
        forked["child"] = pid
    if "child" in forked and "status" not in forked:
        done, status = os.waitpid(forked["child"], os.WNOHANG)
        if done:
            forked["status"] = os.waitstatus_to_exitcode(status)
            report("child_exit %d at %d" % (forked["status"], state["n"]))
)PY",
                                      "\nforked = {}\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "child_exit ", 20s)) << read_file(script_log(role)) << producer.err();
    EXPECT_TRUE(report_has(role, "child_exit 1 ")) << read_file(script_log(role));
    const std::string report = read_file(script_log(role));
    for (const char *name : {"broadcast", "send", "consumers", "notify_channel", "list_channels", "wait_for_role",
                             "open_inbox", "update_flexzone_checksum"}) {
        EXPECT_NE(report.find(std::string("child ") + name + " refused\n"), std::string::npos) << name << "\n"
                                                                                               << report;
    }
    EXPECT_EQ(report.find(" allowed\n"), std::string::npos) << report;
    EXPECT_NE(producer.err().find("a process forked by the script returned into the production loop"),
              std::string::npos)
        << producer.err();
    // The parent goes on producing.
    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = 20});
    ASSERT_TRUE(consumer.wait_connected().has_value()) << consumer.err();
    EXPECT_TRUE(consumer.wait_out("done ", 30s)) << consumer.out() << consumer.err();
    stop_and_expect_clean(producer, hub, role);
}

// A script forks at its import, in on_init, on_inbox and on_stop: each child
// ends where it returns into the program, with the line that names the
// place and status 1; the parent goes on and stops cleanly.
TEST(ProducerRunFaults, ForkedChildrenEndWhereTheyReturn) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("forks");
    RoleDir role(hub, channel);
    role.config["inbox_schema"] = nlohmann::json::parse(R"({"fields": [{"name": "value", "type": "int32"}]})");
    role.save();
    const std::string produce = R"PY(    reap_children()
    if "sent" not in state:
        state["sent"] = True
        h = api.open_inbox(api.uid())
        item = h.acquire()
        item.value = 7
        report("ack %d" % h.send()PY" + std::to_string(scaled_ms(5000)) +
                                R"PY())
)PY";
    const std::string rest = R"PY(
children = {}


def fork_here(where):
    """True in the child, which then returns into the program."""
    pid = os.fork()
    if pid == 0:
        return True
    children[where] = pid
    return False


def reap_children():
    for where, pid in list(children.items()):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            del children[where]
            report("child %s %d" % (where, os.waitstatus_to_exitcode(status)))


def on_inbox(item, sender, api):
    if not fork_here("inbox"):
        report("inbox %d" % item.value)


def on_stop(api):
    if fork_here("stop"):
        return
    _, status = os.waitpid(children.pop("stop"), 0)
    report("child stop %d" % os.waitstatus_to_exitcode(status))


fork_here("import")
)PY";
    role.write_script(standard_script(produce, rest, "    if fork_here(\"init\"):\n        return\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    for (const char *line : {"ack 0", "inbox 7", "child import 1", "child init 1", "child inbox 1"})
        EXPECT_TRUE(wait_script(role, std::string(line) + "\n", 20s)) << line << "\n"
                                                                      << read_file(script_log(role)) << producer.err();
    stop_and_expect_clean(producer, hub, role);
    EXPECT_TRUE(report_has(role, "child stop 1\n")) << read_file(script_log(role));
    for (const char *place : {"the script's import", "the role's start", "the inbox thread", "the role's stop"}) {
        EXPECT_NE(producer.err().find(std::string("a process forked by the script returned into ") + place +
                                      "; it exits without touching the role's channel\n"),
                  std::string::npos)
            << place << "\n"
            << producer.err();
    }
}

// What a role is refused at start, with the text that says why.
struct RefusalCase {
    const char *label;
    const char *config_patch; // merged into producer.json
    bool zmq;
    const char *text; // expected on stderr
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunRefusedAtStart : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ProducerRunRefusedAtStart, ExitsWithTheReason) {
    const RefusalCase &c = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("refuse");
    RoleDir role(hub, channel);
    if (c.zmq) role.use_zmq_transport();
    role.config.merge_patch(nlohmann::json::parse(c.config_patch));
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    EXPECT_EQ(producer.wait_exit(30s), 1) << producer.err();
    EXPECT_NE(producer.err().find(c.text), std::string::npos) << producer.err();
    EXPECT_TRUE(hub.channel_row(channel).is_null());
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProducerRunRefusedAtStart,
    ::testing::Values(
        RefusalCase{"numpy_object_dtype", R"({"slot_schema": {"expose_as": "numpy_array", "dtype": "O", "shape": [4]}})",
                    false, "Schema: 'dtype' 'O' holds Python objects"},
        RefusalCase{"numpy_structured_object_field",
                    R"({"slot_schema": {"expose_as": "numpy_array", "dtype": "f8,O", "shape": [2]}})", false,
                    "Schema: 'dtype' 'f8,O' holds Python objects"},
        RefusalCase{"numpy_shape_overflowing",
                    R"({"slot_schema": {"expose_as": "numpy_array", "dtype": "float64",
                                        "shape": [4611686018427387904, 4]}})",
                    false, "Schema: 'shape' of dtype 'float64' is too large"},
        RefusalCase{"channel_with_newline", R"({"channel": "lab.a\nforged line"})", false,
                    "Config error: Producer config: 'channel' must be a string of at most 256 bytes without control "
                    "or bidirectional-override characters, got \"lab.a\\nforged line\""},
        RefusalCase{"channel_with_escape", R"({"channel": "lab.\u001b[31m"})", false,
                    "Config error: Producer config: 'channel' must be a string of at most 256 bytes without control "
                    "or bidirectional-override characters, got \"lab.\\u001b[31m\""},
        // Refused by the reader, as by --validate.
        RefusalCase{"zmq_endpoint_bogus", R"({"zmq_out_endpoint": "bogus://x"})", true,
                    "Config error: Producer config: 'zmq_out_endpoint' must be a tcp://<host>:<port> endpoint (an "
                    "IPv4 address other than 0.0.0.0, a port from 1 to 65535) or an ipc://<absolute path> endpoint, "
                    "got \"bogus://x\""}),
    [](const auto &info) { return std::string(info.param.label); });

// --init over a role directory whose script path is taken by a directory:
// there is no script to keep, and the role could not run.
TEST(ProducerRunFaults, InitRefusesADirectoryWhereTheScriptGoes) {
    TempDir dir;
    const fs::path script = dir.path() / "r" / "script" / "python" / "__init__.py";
    fs::create_directories(script);
    const ProgramResult r = run_producer({.args = {"--init", (dir.path() / "r").string(), "--name", "N"}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: cannot write '" + script.string() + "'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("existing file kept"), std::string::npos) << r.out;
}

// on_produce returning numpy's boolean commits (True) or discards (False)
// like Python's bool, without a script error.
TEST(ProducerRunFaults, NumpyBooleansDecideLikeBooleans) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("npbool");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.save();
    role.write_script(standard_script(R"PY(    if out_slot is not None:
        state["n"] += 1
        if state["n"] == 40:
            report("written %d drops %d errors %d" % (api.out_slots_written(), api.out_drop_count(),
                                                      api.script_error_count()))
        return numpy.bool_(state["n"] % 2 == 0)
)PY",
                                      "\nimport numpy\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "written ", 30s)) << producer.err();
    // 39 cycles ended before the report: 19 returned True, 20 False.
    EXPECT_TRUE(report_has(role, "written 19 drops 20 errors 0\n")) << read_file(script_log(role)) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

// "loop_overrun_count" counts cycles that start late by more than the
// pacing slack (2.5 ms at 10 ms): for a healthy 10 ms loop no more than the
// script itself sees start late, nearly every cycle of one whose work takes
// 15 ms.
//
// The script judges each start as the loop does: against the loop's deadline,
// which moves one period on after a cycle that ended in time and restarts
// from the end of one that ended past it (fixed_rate). It sees its own start
// only after the loop's (the slot, the GIL), so it finds a start at least as
// late as the loop does; and as the loop never starts a cycle before its
// deadline, a start earlier than the deadline it assumed brings that
// deadline back. A gap between two starts would not do: a loaded machine
// that wakes every cycle 3 ms late makes each cycle late by the schedule
// with 10 ms gaps.
struct OverrunCase {
    const char *label;
    const char *work; // Python statement run in each cycle
    bool overrunning;
};
void PrintTo(const OverrunCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunOverruns : public ::testing::TestWithParam<OverrunCase> {};

TEST_P(ProducerRunOverruns, CountOnlyLateCycles) {
    const OverrunCase &c = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("overrun");
    RoleDir role(hub, channel);
    role.config["shm"]["reader_sync_policy"] = "latest_only";
    role.config["loop_timing"] = "fixed_rate";
    role.save();
    const int period_ms = role.config["target_period_ms"];
    const std::string period_s = std::to_string(period_ms / 1000.0);
    const std::string slack_s = std::to_string(std::min(5.0, period_ms / 4.0) / 1000.0);
    role.write_script(standard_script(R"PY(    started = time.monotonic()
    due = state.get("due")
    if due is None:
        due = started
    else:
        if started - due > )PY" + slack_s + R"PY(:
            state["late"] = state.get("late", 0) + 1
        if state["ended"] >= due:
            due = state["ended"]
        else:
            due = min(due, started)
    state["due"] = due + )PY" + period_s + R"PY(
    if state["n"] == 200:
        m = api.metrics()
        report("late %d overruns %d cycles %d metric %d" % (state.get("late", 0), api.loop_overrun_count(),
                                                             state["n"], m["loop_overrun_count"]))
    )PY" + c.work + R"PY(
    state["ended"] = time.monotonic()
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "overruns ", 60s)) << producer.err();
    const long long overruns = last_number_after(role, "overruns");
    EXPECT_EQ(last_number_after(role, "metric"), overruns);
    // The old count gave about half the cycles of a healthy loop on an idle
    // machine; a loaded machine (or a sanitizer) makes cycles start late,
    // which the script sees as well: the count is judged against that.
    const long long late = last_number_after(role, "late");
    EXPECT_LE(overruns, late + 20) << read_file(script_log(role));
    if (c.overrunning) {
        EXPECT_GT(overruns, 150) << read_file(script_log(role));
    }
    stop_and_expect_clean(producer, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Loops, ProducerRunOverruns,
                         ::testing::Values(OverrunCase{"healthy", "pass", false},
                                           OverrunCase{"work_longer_than_period", "time.sleep(0.015)", true}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
