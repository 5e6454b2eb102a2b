// A buggy script against the running role: texts that are not UTF-8 handed
// to the broker-bound calls, values JSON cannot carry, a thread of the
// script's own that keeps using what it kept after the role stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "producer/producer_module_calls.hpp"
#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// Bytes that are not UTF-8 where a text goes to the broker: the call refuses
// them at once, and the heartbeats (which carry the custom metrics) keep the
// channel alive.
TEST(ProducerRunHostileScript, NonUtf8TextsAreRefusedAndHeartbeatsGoOn) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("utf");
    RoleDir role(hub, channel);
    role.config["heartbeat_interval_ms"] = 50;
    role.save();
    role.write_script(standard_script(
        {},
        R"PY(
def _try(label, fn):
    try:
        fn()
        report("%s accepted" % label)
    except ValueError as e:
        report("%s refused %s" % (label, type(e).__name__))
)PY",
        R"PY(    _try("metric", lambda: api.report_metric(b"k\xff", 1.0))
    _try("metrics", lambda: api.report_metrics({b"\xc3\x28": 2.0}))
    _try("notify_event", lambda: api.notify_channel(api.channel(), b"ev\xfe", "x"))
    _try("notify_data", lambda: api.notify_channel(api.channel(), "ev", b"\xff"))
    _try("bcast_msg", lambda: api.broadcast_channel(api.channel(), b"\xff", ""))
    _try("bcast_chan", lambda: api.broadcast_channel(b"\xff", "m", ""))
    api.report_metric("ok", 3.0)
    api.report_metric("not_a_number", float("nan"))
    api.report_metric("infinite", float("inf"))
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    for (const char *label : {"metric", "metrics", "notify_event", "notify_data", "bcast_msg", "bcast_chan"}) {
        EXPECT_TRUE(wait_script(role, std::string(label) + " refused ValueError\n", 5s))
            << label << "\n" << read_file(script_log(role));
    }
    ASSERT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        return m.is_object() && m.contains("producer") && m["producer"].contains("custom") &&
               m["producer"]["custom"].contains("ok");
    })) << hub.metrics(channel).dump() << "\n" << producer.err();
    const nlohmann::json custom = hub.metrics(channel)["producer"]["custom"];
    EXPECT_EQ(custom["ok"], 3.0);
    // JSON has no NaN or infinity: they arrive as null rather than spoil the document.
    EXPECT_TRUE(custom["not_a_number"].is_null()) << custom.dump();
    EXPECT_TRUE(custom["infinite"].is_null()) << custom.dump();
    EXPECT_EQ(producer.err().find("Unserialisable"), std::string::npos) << producer.err();
    EXPECT_EQ(producer.err().find("heartbeat failed"), std::string::npos) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

// The script's own text in its error lines is shown escaped (an escape
// sequence, a right-to-left override and NUL never reach the terminal raw)
// and cut; a megabyte name handed to a hub query is refused with a short,
// escaped echo instead of being repeated whole in a log line.
TEST(ProducerRunHostileScript, ScriptTextsInLogLinesAreEscapedAndCut) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("esc");
    RoleDir role(hub, channel);
    role.write_script(standard_script(
        {},
        R"PY(
_done = False
def _try(label, fn):
    try:
        fn()
        report("%s accepted" % label)
    except ValueError as e:
        report("%s refused %d" % (label, len(str(e))))
)PY",
        R"PY(    global _done
    if not _done:
        _done = True
        api.log("error", "mark<\x1b[31m\u202e\x00>end")
        api.log("error", "big" + "x" * (1 << 20))
        big = "\u202e" + "y" * (1 << 20)
        _try("shm_blocks", lambda: api.shm_blocks(big))
        _try("open_inbox", lambda: api.open_inbox(big))
        _try("wait_for_role", lambda: api.wait_for_role(big, 10))
        report("calls done")
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "calls done\n", 20s)) << read_file(script_log(role)) << producer.err();
    const std::string report = read_file(script_log(role));
    for (const char *call : {"shm_blocks", "open_inbox", "wait_for_role"})
        EXPECT_NE(report.find(std::string(call) + " refused "), std::string::npos) << call << "\n" << report;
    ASSERT_TRUE(eventually([&] { return producer.err().find(" more bytes)") != std::string::npos; }))
        << producer.err().substr(0, 2000);
    stop_and_expect_clean(producer, hub, role);
    const std::string err = producer.err();
    EXPECT_NE(err.find("mark<\\x1b[31m\\xe2\\x80\\xae\\x00>end"), std::string::npos) << err.substr(0, 2000);
    std::size_t longest = 0;
    for (std::size_t start = 0; start < err.size();) {
        const std::size_t end = std::min(err.find('\n', start), err.size());
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    EXPECT_LT(longest, 8192u);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\0'), std::string::npos);
    EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos);
}

} // namespace
} // namespace quorvane::test::run

namespace quorvane::test::run {
namespace {

// Daemon threads of the script keep calling the API after the role
// stopped: the calls find nothing wired and give neutral answers; the program
// ends cleanly, also when a thread is inside a call (one that lets go of the
// GIL, or runs Python code) as the interpreter finalises.
//
// `calls` is the thread's loop body (its `api`, `kept` and loop count `n` at
// hand; kept["stopped"] is set once on_stop ran). A TypeError out of it (the
// case's arguments do not fit the call) fails the case. With `views` it also
// writes through the last slot view and the flexzone view it kept. Those
// views are over the data block, whose mapping stays in place after the
// stop: the writes land in memory nobody reads.
void run_thread_after_stop(const std::string &calls, bool views, bool with_inbox = false) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("kept");
    RoleDir role(hub, channel);
    if (with_inbox) {
        role.config["inbox_schema"] = nlohmann::json::parse(R"({"fields": [{"name": "value", "type": "float64"}]})");
        role.save();
    }
    role.write_script(standard_script(
        "    kept[\"slot\"] = out_slot\n",
        std::string(R"PY(
import threading
kept = {}
VIEWS = )PY") + (views ? "True" : "False") + R"PY(

def _abuse(api):
    n = 0
    while True:
        n += 1
        if n == 1:
            report("thread calling")
        try:
            if VIEWS:
                s = kept.get("slot")
                if s is not None:
                    s.seq = n
                kept_fz.run_id = n
)PY" + calls + R"PY(
        except TypeError as e:
            if not kept.get("bad_call"):
                kept["bad_call"] = True
                report("bad call: %s" % e)
        except Exception:
            pass
        if n % 64 == 0:
            time.sleep(0)

_on_stop = on_stop
def on_stop(api):
    kept["stopped"] = True
    _on_stop(api)
)PY",
        R"PY(    global kept_fz
    kept_fz = api.flexzone()
    if api.spinlock_count() > 0:
        kept["lock"] = api.spinlock(0)
        kept["lock"].lock()
    for _ in range(4):
        threading.Thread(target=_abuse, args=(api,), daemon=True).start()
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "thread calling\n", 20s, 4)) << read_file(script_log(role)) << producer.err();
    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(30s), 0) << "signal " << producer.term_signal() << "\n" << producer.err();
    EXPECT_EQ(producer.err().find("terminate called"), std::string::npos) << producer.err();
    const std::string report = read_file(script_log(role));
    EXPECT_EQ(report.find("bad call"), std::string::npos) << report;
}

constexpr const char *kGilKeepingCalls = R"PY(            fz = api.flexzone()
            if fz is not None:
                fz.run_id = n
            api.broadcast(b"x")
            api.report_metric("n", float(n))
            api.metrics()
            api.spinlock_count()
)PY";

// Calls that keep the GIL, and calls that let it go while they wait (a
// thread inside one when the interpreter finalises must not take it back).
struct ThreadCallCase {
    std::string label;
    std::string calls; // empty: the case has no call text yet
    bool with_inbox;
};
void PrintTo(const ThreadCallCase &c, std::ostream *os) { *os << c.label; }

// The loop body that calls each bound call of the module, by its
// "<class>.<method>" name (the module's list, producer_module_calls.hpp).
// Calls sent to the broker without an answer are paced; a lock taken is let go.
const std::map<std::string, std::string> &bound_call_texts() {
    static const std::map<std::string, std::string> texts = [] {
        std::map<std::string, std::string> t;
        for (const char *plain :
             {"uid", "name", "channel", "log_level", "script_dir", "role_dir", "logs_dir", "run_dir", "critical_error",
              "flexzone", "consumers", "update_flexzone_checksum", "list_channels", "script_error_count",
              "out_slots_written", "out_drop_count", "loop_overrun_count", "out_capacity", "out_policy",
              "last_cycle_work_us", "metrics", "spinlock_count", "clear_custom_metrics", "stop_reason",
              "ctrl_queue_dropped"}) {
            t["ProducerAPI." + std::string(plain)] = "            api." + std::string(plain) + "()\n";
        }
        const auto api = [&t](const char *call, std::string text) { t[call] = std::move(text); };
        api("ProducerAPI.log", "            api.log(\"info\", \"n=%d\" % n)\n");
        // Stopping is what the threads outlive: called once the stop is under way.
        api("ProducerAPI.stop", "            if kept.get(\"stopped\"):\n                api.stop()\n");
        api("ProducerAPI.set_critical_error",
            "            if kept.get(\"stopped\"):\n                api.set_critical_error()\n");
        api("ProducerAPI.broadcast", "            api.broadcast(b\"x\")\n");
        api("ProducerAPI.send", "            api.send(\"00\", b\"x\")\n");
        api("ProducerAPI.notify_channel",
            "            api.notify_channel(api.channel(), \"ev\", \"d\")\n            time.sleep(0.001)\n");
        api("ProducerAPI.broadcast_channel",
            "            api.broadcast_channel(api.channel(), \"m\", \"d\")\n            time.sleep(0.001)\n");
        api("ProducerAPI.shm_blocks", "            api.shm_blocks(\"\")\n");
        api("ProducerAPI.spinlock", "            api.spinlock(0)\n");
        api("ProducerAPI.report_metric", "            api.report_metric(\"n\", float(n))\n");
        api("ProducerAPI.report_metrics", "            api.report_metrics({\"n\": float(n)})\n");
        api("ProducerAPI.open_inbox", "            api.open_inbox(\"PROD-NEVER-00000000\")\n");
        api("ProducerAPI.wait_for_role", "            api.wait_for_role(\"PROD-NEVER-00000000\", 1000)\n");
        const std::string inbox = R"PY(            h = kept.get("inbox")
            if h is None:
                kept["inbox"] = h = api.open_inbox(api.uid())
)PY";
        api("InboxHandle.acquire", inbox + "            h.acquire()\n");
        api("InboxHandle.send", inbox + "            h.acquire()\n            h.send(1)\n");
        api("InboxHandle.discard", inbox + "            h.discard()\n");
        api("InboxHandle.is_ready", inbox + "            h.is_ready()\n");
        api("InboxHandle.close", inbox + "            h.close()\n            kept[\"inbox\"] = None\n");
        // The lock on_init took: the first thread that gets it lets it go.
        api("ProducerSpinLock.lock", "            kept[\"lock\"].lock()\n            kept[\"lock\"].unlock()\n");
        api("ProducerSpinLock.unlock", "            kept[\"lock\"].unlock()\n");
        api("ProducerSpinLock.try_lock_for",
            "            if kept[\"lock\"].try_lock_for(1):\n                kept[\"lock\"].unlock()\n");
        api("ProducerSpinLock.is_locked_by_current_process",
            "            kept[\"lock\"].is_locked_by_current_process()\n");
        api("ProducerSpinLock.__enter__", "            with kept[\"lock\"]:\n                pass\n");
        api("ProducerSpinLock.__exit__", "            kept[\"lock\"].__exit__(None, None, None)\n");
        return t;
    }();
    return texts;
}

// One case per call the module binds; a call without a text here fails its case.
std::vector<ThreadCallCase> every_bound_call() {
    std::vector<ThreadCallCase> cases;
    for (std::string_view call : producer::kProducerModuleCalls) {
        std::string label(call);
        for (char &c : label)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        const auto text = bound_call_texts().find(std::string(call));
        cases.push_back({label, text == bound_call_texts().end() ? std::string() : text->second,
                         call.rfind("InboxHandle.", 0) == 0});
    }
    return cases;
}

class ProducerRunThreadAfterStop : public ::testing::TestWithParam<ThreadCallCase> {};

TEST_P(ProducerRunThreadAfterStop, ApiUsedByAThreadAfterStop) {
    ASSERT_FALSE(GetParam().calls.empty()) << GetParam().label << ": a call of the module with no call text here";
    run_thread_after_stop(GetParam().calls, false, GetParam().with_inbox);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ProducerRunThreadAfterStop,
    ::testing::Values(
        ThreadCallCase{"keeping_the_gil", kGilKeepingCalls, false},
        ThreadCallCase{"wait_for_role", "            api.wait_for_role(\"PROD-NEVER-00000000\", 1000)\n", false},
        ThreadCallCase{"open_inbox", "            api.open_inbox(\"PROD-NEVER-00000000\")\n", false},
        ThreadCallCase{"inbox_send", R"PY(            h = kept.get("inbox")
            if h is None:
                kept["inbox"] = api.open_inbox(api.uid())
            else:
                item = h.acquire()
                if item is not None:
                    item.value = float(n)
                h.send(1)
)PY", true},
        ThreadCallCase{"spinlock_try_lock_for", "            kept[\"lock\"].try_lock_for(1)\n", false},
        ThreadCallCase{"spinlock_lock", "            kept[\"lock\"].lock()\n", false}),
    [](const auto &info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(EveryBoundCall, ProducerRunThreadAfterStop, ::testing::ValuesIn(every_bound_call()),
                         [](const auto &info) { return info.param.label; });

TEST(ProducerRunHostileScript, KeptViewsWrittenByAThreadAfterStop) {
    run_thread_after_stop(kGilKeepingCalls, true);
}

} // namespace
} // namespace quorvane::test::run

namespace quorvane::test::run {
namespace {

// Threads the script started without daemon=True, still running at stop: one
// that ends soon after on_stop is waited for (its last words reach the
// report), one that never ends no longer keeps the stopped role's process
// alive for good: it is named in the log and not waited for.
struct ThreadCase {
    const char *label;
    bool ends;
};
void PrintTo(const ThreadCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunScriptThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ProducerRunScriptThreads, NonDaemonThreadAtStop) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("nd");
    RoleDir role(hub, channel);
    role.write_script(standard_script(
        {},
        std::string(R"PY(
import threading
stopping = threading.Event()
ENDS = )PY") + (GetParam().ends ? "True" : "False") + R"PY(

def _worker(api):
    while not (ENDS and stopping.is_set()):
        time.sleep(0.01)
        api.report_metric("alive", 1.0)
    time.sleep(0.3)
    report("worker done")

def on_stop(api):
    stopping.set()
    report("on_stop")
)PY",
        R"PY(    threading.Thread(target=_worker, args=(api,), name="stubborn").start()
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    producer.signal(SIGTERM);
    EXPECT_EQ(producer.wait_exit(30s), 0) << "signal " << producer.term_signal() << "\n" << producer.err();
    const std::string report = read_file(script_log(role));
    EXPECT_NE(report.find("on_stop\n"), std::string::npos) << report;
    if (GetParam().ends) {
        EXPECT_NE(report.find("worker done\n"), std::string::npos) << report;
        EXPECT_EQ(producer.err().find("not waited for"), std::string::npos) << producer.err();
    } else {
        EXPECT_NE(producer.err().find("1 script thread(s) still running 5 s after stop, not waited for: stubborn"),
                  std::string::npos)
            << producer.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ProducerRunScriptThreads,
                         ::testing::Values(ThreadCase{"ends_after_stop", true}, ThreadCase{"never_ends", false}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run

namespace quorvane::test::run {
namespace {

// SystemExit, KeyboardInterrupt and a generator out of on_produce, SystemExit
// out of on_stop: each is one script error; the role runs on and stops cleanly.
TEST(ProducerRunHostileScript, BaseExceptionsAndOddReturnsAreScriptErrors) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("base");
    RoleDir role(hub, channel);
    role.config["heartbeat_interval_ms"] = 50;
    role.save();
    role.write_script(standard_script(R"PY(    c = state["c"] = state.get("c", 0) + 1
    if c == 3:
        raise SystemExit(2)
    if c == 5:
        raise KeyboardInterrupt()
    if c == 7:
        return (x for x in ())
    if c == 9:
        report("past the odd cycles")
)PY",
                                      R"PY(
import sys

def on_stop(api):
    report("on_stop")
    sys.exit(5)
)PY"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(wait_script(role, "past the odd cycles\n")) << read_file(script_log(role)) << producer.err();
    EXPECT_TRUE(eventually([&] {
        const nlohmann::json m = hub.metrics(channel);
        return m.is_object() && m.contains("producer") && m["producer"]["base"]["script_errors"] == 3u;
    })) << hub.metrics(channel).dump();
    stop_and_expect_clean(producer, hub, role);
    EXPECT_TRUE(wait_script(role, "on_stop\n", 1s));
}

} // namespace
} // namespace quorvane::test::run
