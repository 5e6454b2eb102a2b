// The built-in module's Python surface and the API's answers before the role
// has an endpoint, a queue or a reachable broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "api_test_util.hpp"
#include "hub/messenger.hpp"
#include "inbox_handle.hpp"
#include "producer_fork_guard.hpp"
#include "producer_module_calls.hpp"

namespace quorvane::test {
namespace {

namespace py = pybind11;
using producer::ProducerAPI;

// The module binds exactly the calls its list names: tests that cover every
// call take their cases from the list.
TEST(ProducerModule, BindsExactlyTheListedCalls) {
    // The whole test runs in the scenario child, because the embedded interpreter is started and
    // finalised there and leaves the test runner's own process alone.
    run_python_scenario([](const ScenarioLog &) {
        ProducerAPI api;
        set_identity(api);
        // Names are gathered as 'Class.method', for example 'InboxHandle.send'. vars(cls) sees
        // what a class itself defines, so members inherited from object stay out; names with a
        // leading underscore are dropped except the two context manager methods, which count as
        // calls.
        const py::dict ns = run_py(api, R"PY(
bound = sorted('%s.%s' % (cls.__name__, n)
               for cls in (qp.InboxHandle, qp.ProducerAPI, qp.ProducerSpinLock) for n in vars(cls)
               if callable(getattr(cls, n)) and (not n.startswith('_') or n in ('__enter__', '__exit__')))
)PY");
        const auto bound = ns["bound"].cast<std::vector<std::string>>();
        std::vector<std::string> listed(std::begin(producer::kProducerModuleCalls),
                                        std::end(producer::kProducerModuleCalls));
        // Python's sorted() and std::sort put plain ASCII names in the same order, so the two
        // vectors can be compared element by element. A missing, extra or doubled entry on either
        // side makes them differ.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(bound, listed);
    });
}

// Pins what a script author can rely on: the three class names, the identity getters, argument
// names, defaults and docstrings. pybind11 writes the signature as the first line of each
// docstring, so renaming a parameter or changing a default in the binding fails here.
TEST(ProducerModule, SurfaceAndSignatures) {
    run_python_scenario([](const ScenarioLog &) {
        ProducerAPI api;
        set_identity(api);
        // Docstrings are split at the first blank line into signature and text. A ProducerAPI
        // method listed in docs must carry exactly that text, and one that is not listed must have
        // no text at all, so adding a description to a binding means adding it to docs as well.
        // The TypeError cases run before the two valid metric reports at the end, so that the
        // check after the snippet can also tell whether a refused call stored something.
        run_py(api, R"PY(
import inspect
assert qp.__doc__ is None
assert sorted(n for n in dir(qp) if not n.startswith('__')) == ['InboxHandle', 'ProducerAPI', 'ProducerSpinLock']
assert qp.__spec__.origin == 'built-in', qp.__spec__
for cls in (qp.ProducerAPI, qp.InboxHandle, qp.ProducerSpinLock):
    try:
        cls()
    except TypeError:
        pass
    else:
        raise AssertionError(cls.__name__ + ' could be constructed')

# Methods, not properties: reading one gives a bound method.
assert inspect.ismethod(api.uid) and api.uid.__self__ is api, type(api.uid)
assert api.uid() == 'PROD-API-0000ABCD'
assert (api.name(), api.channel(), api.log_level()) == ('api-test', 'api.chan', 'info')
assert (api.script_dir(), api.role_dir(), api.logs_dir(), api.run_dir()) == ('/r/script', '/r', '/r/logs', '/r/run')

def head(f):
    return f.__doc__.split('\n')[0]
P = 'self: quorvane_producer.ProducerAPI'
expected = [
    (api.log, "log(%s, level: str, msg: str) -> None" % P),
    (api.broadcast, "broadcast(%s, data: bytes) -> bool" % P),
    (api.send, "send(%s, identity: str, data: bytes) -> bool" % P),
    (api.notify_channel, "notify_channel(%s, target_channel: str, event: str, data: str = '') -> None" % P),
    (api.broadcast_channel, "broadcast_channel(%s, target_channel: str, message: str, data: str = '') -> None" % P),
    (api.shm_blocks, "shm_blocks(%s, channel: str = '') -> object" % P),
    (api.spinlock, "spinlock(%s, index: int) -> object" % P),
    (api.report_metric, "report_metric(%s, key: str, value: float) -> None" % P),
    (api.report_metrics, "report_metrics(%s, kv: Dict[str, float]) -> None" % P),
    (api.open_inbox, "open_inbox(%s, target_uid: str) -> object" % P),
    (api.wait_for_role, "wait_for_role(%s, uid: str, timeout_ms: int = 5000) -> bool" % P),
    (qp.InboxHandle.send, "send(self: quorvane_producer.InboxHandle, timeout_ms: int = 5000) -> int"),
    (qp.ProducerSpinLock.try_lock_for,
     "try_lock_for(self: quorvane_producer.ProducerSpinLock, timeout_ms: int) -> bool"),
]
for f, sig in expected:
    assert head(f) == sig, (head(f), sig)

docs = {
    'loop_overrun_count': "Cycles where start-to-start time exceeded target_period_ms. "
                          "0 when target_period_ms==0 (free-run) or not connected.",
    'out_capacity': "Ring/send buffer slot count for the output transport queue. 0 if not connected.",
    'out_policy': "Overflow policy description (e.g. 'shm_write', 'zmq_push_drop').",
    'last_cycle_work_us': "Microseconds of active work (acquire+script+commit) in the last iteration.",
    'metrics': "Combined metrics dict: DataBlock ContextMetrics + loop_overruns + script_errors.",
    'report_metric': "Report a custom metric (key-value pair) for broker aggregation.",
    'report_metrics': "Report multiple custom metrics at once.",
    'clear_custom_metrics': "Clear all custom metrics.",
    'stop_reason': "Why the role stopped: 'normal', 'peer_dead', 'hub_dead', or 'critical_error'.",
    'ctrl_queue_dropped': "Number of ctrl-send messages dropped due to queue overflow.",
}
for name in [n for n in dir(qp.ProducerAPI) if not n.startswith('_')]:
    doc = getattr(qp.ProducerAPI, name).__doc__
    assert doc.startswith(name + '(self: quorvane_producer.ProducerAPI'), doc
    parts = doc.strip().split('\n\n', 1)
    if name in docs:
        assert len(parts) == 2 and parts[1] == docs[name], (name, doc)
    else:
        assert len(parts) == 1, (name, doc)
assert api.loop_overrun_count.__doc__.split('\n\n')[1].startswith(
    'Cycles where start-to-start time exceeded target_period_ms.')
for cls in (qp.InboxHandle, qp.ProducerSpinLock):
    for name in [n for n in dir(cls) if not n.startswith('__') or n in ('__enter__', '__exit__')]:
        assert '\n\n' not in getattr(cls, name).__doc__.strip(), name

# Defaults: callable with the short forms (no endpoint or messenger here).
api.notify_channel('t', 'e')
api.broadcast_channel('t', 'm')
assert api.shm_blocks() is None
assert api.wait_for_role('PROD-NONE-00000000') is False

def type_error(f, *args, **kw):
    try:
        f(*args, **kw)
    except TypeError:
        return
    raise AssertionError('no TypeError from %s%r%r' % (f.__name__, args, kw))
type_error(api.broadcast, 'x')
type_error(api.send, '00', 'x')
type_error(api.spinlock, -1)
type_error(api.report_metrics, {1: 2.0})
type_error(api.report_metric, 'k', 'v')
type_error(api.uid, 1)
type_error(api.wait_for_role, 'u', 0, 1)
type_error(api.wait_for_role, uid='u', timeout=1)
api.report_metrics({'i': 1})
api.report_metric('f', 2)
)PY");
        // The refused reports, key 1 and key 'k', must have left no entry, so just the two valid
        // ones remain. Python ints become doubles on the way in, which is why 1 and 2 are dumped
        // as 1.0 and 2.0; the JSON object sorts its keys, which puts f before i although i was
        // reported first.
        const auto custom = api.snapshot_metrics_json()["custom"];
        EXPECT_EQ(custom.dump(), R"({"f":2.0,"i":1.0})");
    });
}

// With no endpoint or messenger wired, calls answer with False, None, zero or an empty value
// instead of raising, so a script can make them early. Taking a spinlock is the exception: it has
// no neutral value to return and raises ValueError.
TEST(ProducerModule, NeutralAnswersBeforeStart) {
    run_python_scenario([](const ScenarioLog &log) {
        ProducerAPI api;
        set_identity(api);
        // Four different values, so that a getter or metrics key reading the wrong counter shows
        // up as a wrong number.
        api.script_errors_ = 1;
        api.out_written_ = 2;
        api.out_drops_ = 3;
        api.last_cycle_work_us_ = 4;
        // Comparing dicts in Python ignores the order of keys, so the list() check pins the order
        // in which metrics() inserts them.
        run_py(api, R"PY(
assert api.consumers() == []
assert api.broadcast(b'x') is False
assert api.send('00', b'x') is False
assert api.out_capacity() == 0
assert api.out_policy() == ''
assert api.spinlock_count() == 0
assert api.loop_overrun_count() == 0
assert api.ctrl_queue_dropped() == 0
assert api.flexzone() is None
assert api.update_flexzone_checksum() is False
assert api.metrics() == {'last_cycle_work_us': 4, 'script_errors': 1, 'out_written': 2, 'drops': 3,
                         'hub_dropped_count': 0}
assert list(api.metrics()) == ['last_cycle_work_us', 'script_errors', 'out_written', 'drops', 'hub_dropped_count']
counters = (api.script_error_count(), api.out_slots_written(), api.out_drop_count(), api.last_cycle_work_us())
assert counters == (1, 2, 3, 4), counters
assert api.list_channels() == []
assert api.shm_blocks('x') is None
assert api.open_inbox('PROD-X-00000001') is None
assert api.wait_for_role('PROD-X-00000001', 100) is False
assert api.critical_error() is False and api.stop_reason() == 'normal'
try:
    api.spinlock(0)
except ValueError as e:
    assert str(e) == 'spinlock: SHM output channel not connected', str(e)
else:
    raise AssertionError('spinlock without a data block')
)PY");
        const auto doc = api.snapshot_metrics_json();
        // The heartbeat document has one base entry more than the five of the Python metrics()
        // dict, namely ctrl_queue_dropped.
        EXPECT_EQ(doc["base"].size(), 6u) << doc.dump();
        EXPECT_EQ(doc["custom"], nlohmann::json::object());

        // A messenger that never connected: broker queries fail at once and
        // say so in the log, except wait_for_role with no time to wait.
        hub::Messenger offline;
        // From here the API has a messenger, so the calls get past the check for a missing one and
        // reach the code that asks the broker.
        api.wired_.messenger = &offline;
        // A zero or negative timeout must return False without sending a query. The uid is the
        // same as in the later call with 300 ms, so the log has to be checked for it before that
        // call runs.
        run_py(api, R"PY(
assert api.wait_for_role('PROD-W-00000001', 0) is False
assert api.wait_for_role('PROD-W-00000001', -5) is False
)PY");
        EXPECT_FALSE(log.has("query_role_presence('PROD-W-00000001')")) << log.text();
        // Each query now fails for lack of a connection and is turned into the same neutral answer
        // as without a messenger. Asking for the same inbox twice shows that a failed open leaves
        // nothing behind for a second call to hand out. The two channel calls only have to return
        // without raising.
        run_py(api, R"PY(
assert api.wait_for_role('PROD-W-00000001', 300) is False
assert api.list_channels() == []
assert api.shm_blocks() is None
assert api.open_inbox('PROD-W-00000001') is None
assert api.open_inbox('PROD-W-00000001') is None
api.notify_channel('t', 'e', 'd')
api.broadcast_channel('t', 'm')
)PY");
        EXPECT_TRUE(log.wait_for("query_role_presence('PROD-W-00000001')", std::chrono::seconds(5))) << log.text();
        // The messenger is declared after the API and so destroyed before it; clearing the pointer
        // keeps the API from holding a dangling one during its own destruction.
        api.wired_.messenger = nullptr;
    });
}

// In a process the script forks, every call that acts for the role raises
// RuntimeError naming the call, before it does anything; the calls that only
// read the identity still answer. The parent is not refused.
TEST(ProducerModule, ForkedChildIsRefusedEveryRoleCall) {
    // Each pair holds the name the refusal must start with and the Python expression that makes
    // the call. A new call that acts for the role needs an entry here to be covered.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"update_flexzone_checksum", "api.update_flexzone_checksum()"},
        {"broadcast", "api.broadcast(b'x')"},
        {"send", "api.send('00', b'x')"},
        {"consumers", "api.consumers()"},
        {"spinlock", "api.spinlock(0)"},
        {"notify_channel", "api.notify_channel('t', 'e')"},
        {"broadcast_channel", "api.broadcast_channel('t', 'm')"},
        {"list_channels", "api.list_channels()"},
        {"shm_blocks", "api.shm_blocks()"},
        {"wait_for_role", "api.wait_for_role('PROD-X-00000000', 10)"},
        {"open_inbox", "api.open_inbox('PROD-X-00000000')"},
        {"InboxHandle.acquire", "handle.acquire()"},
        {"InboxHandle.send", "handle.send(10)"},
        {"InboxHandle.discard", "handle.discard()"},
        {"InboxHandle.close", "handle.close()"},
    };
    run_python_scenario([&](const ScenarioLog &) {
        // The guard is installed in the role process before the snippet forks, so the child starts
        // with it already in place.
        producer::install_fork_guard();
        ProducerAPI api;
        set_identity(api);
        py::dict scope;
        scope["api"] = wrap_api(api);
        // A default-constructed handle has no connection behind it, which is enough here: the
        // child must be refused before the handle's state matters. It is moved into Python, which
        // then owns it.
        scope["handle"] = py::cast(scripting::InboxHandle{}, py::return_value_policy::move);
        std::vector<std::string> sources;
        for (const auto &call : calls) sources.push_back(call.second);
        scope["calls"] = sources;
        // Child and parent evaluate the same expressions. A RuntimeError is recorded by its
        // message, another exception by its type name, and a call that returns as 'allowed'. The
        // child sends its lines through the pipe and leaves with os._exit, so it neither finalises
        // the interpreter nor runs the rest of the test. The parent closes its write end before
        // reading, as otherwise read would never see the end of the data, and it drains the pipe
        // before waiting for the child.
        py::exec(R"PY(
import os

def outcomes():
    out = []
    for source in calls:
        try:
            eval(source)
            out.append('allowed')
        except RuntimeError as e:
            out.append(str(e))
        except Exception as e:
            out.append(type(e).__name__)
    return out

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    lines = outcomes() + [api.uid() + ' ' + str(handle.is_ready())]
    os.write(w, '\n'.join(lines).encode())
    os._exit(0)
os.close(w)
data = b''
while chunk := os.read(r, 65536):
    data += chunk
os.close(r)
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
child = data.decode().split('\n')
parent = outcomes()
)PY",
                 scope);
        // A child killed by a signal gives a negative number here and one that failed gives a
        // positive one; in both cases the lines it sent can't be relied on.
        ASSERT_EQ(scope["status"].cast<int>(), 0);
        const auto child = scope["child"].cast<std::vector<std::string>>();
        const auto parent = scope["parent"].cast<std::vector<std::string>>();
        // One line for each call plus the closing line with the uid and is_ready(): 15 calls give
        // 16 lines. Checking the size first keeps the indexing in the loop within bounds.
        ASSERT_EQ(child.size(), calls.size() + 1);
        ASSERT_EQ(parent.size(), calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            // For the second entry the expected line is "broadcast: not available in a forked
            // child of the role process". The whole text is compared, so the prefix must name the
            // call that was made, with the class name in front for the handle's methods.
            EXPECT_EQ(child[i], calls[i].first + ": not available in a forked child of the role process")
                << calls[i].second;
            // The parent's calls may still fail for ordinary reasons, as spinlock(0) does with a
            // ValueError when no data block exists, so only the absence of the fork refusal is
            // checked.
            EXPECT_EQ(parent[i].find("forked child"), std::string::npos) << calls[i].second << ": " << parent[i];
        }
        // The uid and the handle's readiness only read local state and must still answer in the
        // child. The handle was never connected, hence False.
        EXPECT_EQ(child.back(), std::string(kApiUid) + " False");
    });
}

// Of the spellings tried, only 'error' and 'Error' produce a line; 'ERROR', 'err' and the empty
// level are dropped like the lower levels, without an exception.
TEST(ProducerModule, LogWritesErrorLinesOnly) {
    run_python_scenario([](const ScenarioLog &log) {
        ProducerAPI api;
        set_identity(api);
        run_py(api, R"PY(
api.log('error', 'first')
api.log('Error', 'second')
for level in ('warning', 'warn', 'Warn', 'info', 'debug', 'Debug', 'ERROR', 'err', ''):
    api.log(level, 'quiet-' + level)
api.log('error', 'last')
)PY");
        // This line is logged after the quiet ones. Waiting for it first gives the zero count
        // below its meaning: without the wait, a quiet line could be missing merely because it had
        // not been written yet.
        ASSERT_TRUE(log.wait_for("[prod/PROD-API-0000ABCD] last", std::chrono::seconds(5))) << log.text();
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "[prod/PROD-API-0000ABCD] first"), 1u) << text;
        EXPECT_EQ(count_of(text, "[prod/PROD-API-0000ABCD] second"), 1u) << text;
        EXPECT_EQ(count_of(text, "quiet-"), 0u) << text;
        // At ERROR level.
        const auto at = text.find("[prod/PROD-API-0000ABCD] first");
        // The search runs backwards from the message to the line break before it. With a break at
        // 10 and the message at 50, the substring covers 11 to 50, which is the prefix of that
        // line and so the part that holds the level. If the message is on the first line, rfind
        // gives npos, npos + 1 wraps to 0 and the substring starts at the beginning of the text.
        const auto line_start = text.rfind('\n', at);
        EXPECT_NE(text.substr(line_start + 1, at - line_start).find("ERROR"), std::string::npos) << text;
    });
}

} // namespace
} // namespace quorvane::test
