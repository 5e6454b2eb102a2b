// A buggy script against the running role: texts that are not UTF-8 handed
// to the broker-bound calls, values JSON cannot carry, a thread of the
// script's own that keeps using what it kept after the role stopped.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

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

} // namespace
} // namespace quorvane::test::run

namespace quorvane::test::run {
namespace {

// Daemon threads of the script keep calling the API after the role
// stopped: the calls find nothing wired and give neutral answers; the program
// ends cleanly.
//
// `calls` is the thread's loop body (its `api` and `kept` at hand). With
// `views` it also writes through the last slot view and the flexzone view it
// kept. Those views are over the data block, whose mapping stays in place
// after the stop: the writes land in memory nobody reads.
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
        except Exception:
            pass
        if n % 64 == 0:
            time.sleep(0)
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
    const char *label;
    const char *calls;
    bool with_inbox;
};
void PrintTo(const ThreadCallCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunThreadAfterStop : public ::testing::TestWithParam<ThreadCallCase> {};

TEST_P(ProducerRunThreadAfterStop, ApiUsedByAThreadAfterStop) {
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
    [](const auto &info) { return std::string(info.param.label); });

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
