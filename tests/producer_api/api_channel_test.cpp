// The script API over a real channel: a quorvane-hub process, a producer
// endpoint with a data block (spin locks, loop metrics, heartbeat document)
// and another role's inbox reached through the broker's role query.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pybind11/stl.h>

#include "api_test_util.hpp"
#include "hub/inbox.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "hub/shm_queue.hpp"
#include "support/live_hub.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using producer::ProducerAPI;
using json = nlohmann::json;
namespace py = pybind11;

// The pid separates test processes that run at the same time and the counter separates calls
// within one. For example, pid 4711 and prefix "api_shm" give "api_shm_4711_1" on the first call.
// The data block's shared memory name is made from the channel, so a reused name could meet
// another block.
std::string unique_api_channel(const char *prefix) {
    static int counter = 0;
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The common base for the roles in this file. No data block is asked for here; shm_options adds
// that, and inbox_role_options adds the inbox.
hub::ProducerOptions api_options(const std::string &channel, const std::string &uid) {
    hub::ProducerOptions o;
    o.channel_name = channel;
    o.schema_hash = std::string(32, '\xab');
    o.schema_version = 1;
    o.actor_uid = uid;
    o.actor_name = "api-test";
    o.timeout_ms = scaled_ms(o.timeout_ms); // the registration reply
    return o;
}

// A role whose registration names an inbox (none when `endpoint` is empty).
hub::ProducerOptions inbox_role_options(const std::string &uid, const std::string &endpoint, const char *schema,
                                        const char *packing) {
    // Each role gets a channel of its own, so several can be registered side by side through one
    // messenger.
    hub::ProducerOptions o = api_options(unique_api_channel("api_inbox"), uid);
    o.inbox_endpoint = endpoint;
    o.inbox_schema_json = schema;
    o.inbox_packing = packing;
    return o;
}

// A Python line that binds `name` to what is left of the row's time for a
// wait of `bound` (scaled), in milliseconds: the snippets' waits end before
// the scenario child's parent stops waiting for it.
std::string py_wait_ms(const char *name, const RowBudget &budget, std::chrono::milliseconds bound) {
    // The newline at the end lets the caller put this line in front of a snippet. With 45000 ms
    // left for a 60 s bound, "wait_ms" gives "wait_ms = 45000".
    return std::string(name) + " = " + std::to_string(budget.left(bound).count()) + "\n";
}

// Registers under kApiUid, so the snippet can look for its own uid in the broker's channel list.
hub::ProducerOptions shm_options(const std::string &channel) {
    hub::ProducerOptions o = api_options(channel, kApiUid);
    o.has_shm = true;
    o.shm_config.policy = hub::DataBlockPolicy::RingBuffer;
    o.shm_config.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
    o.shm_config.physical_page_size = hub::system_page_size();
    // The snippet expects this number back from api.out_capacity().
    o.shm_config.ring_buffer_capacity = 4;
    return o;
}

// The hub is started by the parent, while the endpoint, the API and Python live in a child
// process. A failed assertion or a hang in a lock therefore shows up as the child's exit state or
// a timeout, and the parent can still clean up the shared memory.
TEST(ProducerApiChannel, DataBlockSpinLocksAndMetrics) {
    // Created first, so that the hub's start counts against the same time as the waits below.
    const RowBudget budget;
    LiveHub hub(false);
    // Chosen before the child is spawned, because the parent needs the name afterwards to check
    // that the block is gone.
    const std::string channel = unique_api_channel("api_shm");
    const std::string endpoint = hub.endpoint();
    const pid_t pid = spawn_python_scenario([&](const ScenarioLog &) {
        hub::Messenger messenger;
        ASSERT_TRUE(messenger.connect(endpoint, ""));
        auto producer = hub::Producer::create(messenger, shm_options(channel));
        ASSERT_TRUE(producer.has_value());
        ASSERT_NE(producer->shm(), nullptr);
        ProducerAPI api;
        set_identity(api);
        // The queue works on the producer's block by reference, so it has to stop before the
        // producer closes.
        std::unique_ptr<hub::QueueWriter> queue = hub::ShmQueue::from_producer_ref(*producer->shm(), 64, 0, channel);
        ASSERT_TRUE(queue->start());
        py::object flexzone = py::bytearray("fz", 2);
        api.channel_ = channel;
        // The API gets plain pointers to locals of this scenario. They must stay alive until the
        // matching fields are set back to null below.
        api.wired_.producer = &*producer;
        api.wired_.messenger = &messenger;
        api.wired_.queue = queue.get();
        api.wired_.flexzone = &flexzone;
        // With 8 spin locks the valid indexes are 0 to 7, so 8 is the first refused one. The
        // thread cases each use their own wrapper on lock 3, and the list of events shows that
        // "got" follows "release". The contender on lock 4 waits 50 ms and must give up, because
        // the holder releases it after the join. The last wrapper is stored in builtins, since the
        // snippet's own names are gone when the second snippet runs.
        run_py(api, py_wait_ms("wait_ms", budget, 60s) + R"PY(
import threading, time, builtins
assert api.spinlock_count() == 8
assert (api.out_capacity(), api.out_policy(), api.update_flexzone_checksum()) == (4, 'shm_write', True)
assert api.flexzone() == bytearray(b'fz') and api.flexzone() is api.flexzone()
for bad in (8, 99):
    try:
        api.spinlock(bad)
    except ValueError:
        pass
    else:
        raise AssertionError('spinlock(%d)' % bad)

# with: the bound name is the wrapper itself; recursive in one thread.
first = api.spinlock(0)
with first as held:
    assert held is first
    assert held.is_locked_by_current_process()
    with api.spinlock(0) as inner:
        assert inner.is_locked_by_current_process()
    assert held.is_locked_by_current_process()
assert not first.is_locked_by_current_process()
assert first.try_lock_for(0)
first.unlock()

# An exception inside the block still releases the lock and propagates.
class Boom(Exception):
    pass
try:
    with api.spinlock(1):
        raise Boom()
except Boom:
    pass
else:
    raise AssertionError('exception swallowed')
assert not api.spinlock(1).is_locked_by_current_process()

# Unlock by a thread that does not hold it.
try:
    api.spinlock(2).unlock()
except RuntimeError as e:
    assert 'Attempted to unlock by non-owner.' in str(e), str(e)
else:
    raise AssertionError('non-owner unlock')

# Another thread waits for a lock this thread holds: it must wait without
# the GIL, or this thread could never run on to release the lock.
for how in ('lock', 'with', 'try_lock_for'):
    mine = api.spinlock(3)
    mine.lock()
    events = []
    trying = threading.Event()
    def worker():
        w = api.spinlock(3)
        assert not w.try_lock_for(0)
        trying.set()
        if how == 'lock':
            w.lock()
        elif how == 'with':
            w.__enter__()
        else:
            assert w.try_lock_for(wait_ms)
        events.append(('got', w.is_locked_by_current_process()))
        w.unlock()
    t = threading.Thread(target=worker)
    t.start()
    assert trying.wait(wait_ms / 1000), how
    # Runs Python while the worker waits in the call (the order below holds
    # however far the worker got: it takes the lock only once it is released).
    time.sleep(0.2)
    events.append(('release', None))
    mine.unlock()
    t.join(wait_ms / 1000)
    assert not t.is_alive(), how
    assert events == [('release', None), ('got', True)], (how, events)
    assert api.spinlock(3).try_lock_for(0)
    api.spinlock(3).unlock()
s = api.spinlock(4)
assert s.try_lock_for(0)
def contender(out):
    out.append(api.spinlock(4).try_lock_for(50))
out = []
t = threading.Thread(target=contender, args=(out,))
t.start(); t.join(wait_ms / 1000)
assert out == [False], out
s.unlock()

# Metrics with a data block.
assert list(api.metrics()) == ['last_cycle_work_us', 'script_errors', 'out_written', 'drops', 'hub_dropped_count',
    'context_elapsed_us',
    'iteration_count', 'last_iteration_us', 'max_iteration_us', 'last_slot_wait_us', 'loop_overrun_count',
    'last_slot_work_us', 'period_ms'], list(api.metrics())
assert all(type(v) is int for v in api.metrics().values())
api.report_metric('temperature', 21.5)

# The broker's view, through the API's queries.
rows = [r for r in api.list_channels() if r['name'] == api.channel()]
assert len(rows) == 1, api.list_channels()
assert list(rows[0]) == ['name', 'status', 'schema_id', 'producer_uid', 'consumer_count'], rows
assert rows[0]['producer_uid'] == api.uid() and rows[0]['consumer_count'] == 0, rows
assert type(api.shm_blocks(api.channel())) is dict
assert api.wait_for_role(api.uid(), wait_ms) is True
builtins.kept = api.spinlock(5)   # outlives the endpoint below
)PY");
        // Taken while the queue and producer are still wired, so the counters that depend on them
        // are in the document.
        const json doc = api.snapshot_metrics_json();
        std::vector<std::string> keys;
        for (const auto &[key, value] : doc["base"].items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_number_unsigned()) << key;
        }
        // nlohmann::json keeps object keys sorted, hence the alphabetical list, where
        // api.metrics() above is compared in its own order. The two also differ by one key:
        // ctrl_queue_dropped is found here and context_elapsed_us there.
        EXPECT_EQ(keys, (std::vector<std::string>{"ctrl_queue_dropped", "drops", "hub_dropped_count", "iteration_count",
                                                  "last_cycle_work_us", "last_iteration_us", "last_slot_wait_us",
                                                  "last_slot_work_us", "loop_overrun_count", "max_iteration_us",
                                                  "out_written", "period_ms", "script_errors"}));
        // 21.5 is exact in binary floating point, so the dumped text can be compared as it stands.
        EXPECT_EQ(doc["custom"].dump(), R"({"temperature":21.5})");
        // As the host unwires the role at its stop.
        api.wired_.flexzone = nullptr;
        // The pointers are cleared before the queue stops and the producer closes, so a script
        // object that outlives them finds null instead of a closed block.
        api.wired_.queue = nullptr;
        api.wired_.producer = nullptr;
        queue->stop();
        // The kept wrapper must notice the unwired block on each of its five calls and raise
        // ValueError, not touch the memory. The getters do not raise: they fall back to None, 0
        // and False. Deleting the wrapper at the end drops it before the producer closes.
        run_py(api, R"PY(
import builtins
for op in (builtins.kept.lock, builtins.kept.unlock, builtins.kept.is_locked_by_current_process,
           lambda: builtins.kept.try_lock_for(0), builtins.kept.__enter__):
    try:
        op()
    except ValueError as e:
        assert str(e) == 'spinlock: SHM output channel not connected', str(e)
    else:
        raise AssertionError('a wrapper acted after its block was unwired')
del builtins.kept
assert api.flexzone() is None and api.out_capacity() == 0 and api.update_flexzone_checksum() is False
)PY");
        producer->close();
    });
    const ChildResult r = wait_child_for(pid, budget.left_for_child(300s));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "exited " << r.exited << " code " << r.exit_code << " signal "
                                              << r.signal;
    // The child closed its producer, so the name must no longer exist once it has ended.
    EXPECT_FALSE(shm_exists("/" + channel));
    if (shm_exists("/" + channel)) ::shm_unlink(("/" + channel).c_str()); // a killed child leaves it
}

// The inbox owner: answers each item with its first int32 field and keeps
// what came (the float64 at offset 8 too, in items that have one).
struct InboxServer {
    std::unique_ptr<hub::InboxQueue> queue;
    std::thread thread;
    // Set by the destructor and read by the thread, hence atomic.
    std::atomic<bool> stop{false};
    // Guards items and senders, which the thread fills while the test reads them.
    std::mutex mu;
    // The int32 and the float64 of each item, in order of arrival. The second is 0 for items too
    // short to have it. The sender at the same index belongs to the same item.
    std::vector<std::pair<int32_t, double>> items;
    std::vector<std::string> senders;

    // The thread captures this, so the object must stay where it was built.
    explicit InboxServer(std::unique_ptr<hub::InboxQueue> q) : queue(std::move(q)) {
        // The queue is started before the thread, which begins to receive at once.
        EXPECT_TRUE(queue->start());
        thread = std::thread([this] {
            while (!stop.load()) {
                // A null item means nothing came within 20 ms. The short wait bounds how long the
                // loop takes to see the stop flag.
                const hub::InboxItem *item = queue->recv_one(20ms);
                if (!item) continue;
                int32_t code = 0;
                double value = 0;
                // memcpy reads the field without relying on the alignment of the received bytes.
                std::memcpy(&code, item->data, sizeof(code));
                // An int32 and a float64 in aligned packing take 4 bytes, 4 of padding and 8,
                // which makes 16. An inbox with a lone int32 has 4-byte items and the odd one 5,
                // so neither has anything to read at offset 8.
                if (queue->item_size() >= 16) {
                    std::memcpy(&value, static_cast<const char *>(item->data) + 8, sizeof(value));
                }
                {
                    // The item is stored before it is answered, so a sender that has its answer
                    // can count on the item being in the list. The lock is released before the
                    // acknowledgement is sent.
                    std::lock_guard lk(mu);
                    items.emplace_back(code, value);
                    senders.push_back(item->sender_id);
                }
                // The answer is a single byte. The codes sent below lie between 0 and 9, so the
                // cast keeps them and they stay apart from 255, which send returns on failure.
                queue->send_ack(static_cast<uint8_t>(code));
            }
        });
    }
    ~InboxServer() {
        // The thread uses the queue until it is joined, so the order is flag, join and then stop.
        stop = true;
        thread.join();
        queue->stop();
    }
};

// Follows a handle through its life: lookup before the role exists, sending and its answers, an
// owner that goes silent, roles that cannot be reached, two threads on one handle, and use after
// close. The hub's log then shows which lookups asked the broker and which came from the cache,
// and the server's list shows what arrived.
TEST(ProducerApiChannel, OpenInboxOfAnotherRole) {
    const RowBudget budget;
    LiveHub hub(false);
    const std::string endpoint = hub.endpoint();
    const std::string hub_log = hub.log_path().string();
    // The Python snippets and the log checks spell these uids out, so a change here has to be made
    // there too.
    constexpr const char *kTarget = "PROD-INBOX-0000BEEF";
    constexpr const char *kOddSize = "PROD-ODD-0000CAFE";
    constexpr const char *kGone = "PROD-GONE-0000D00D";
    const pid_t pid = spawn_python_scenario([&](const ScenarioLog &) {
        hub::Messenger messenger;
        ASSERT_TRUE(messenger.connect(endpoint, ""));
        ProducerAPI api;
        set_identity(api);
        // The messenger is the one thing wired: opening another role's inbox needs neither a
        // producer nor a queue on this side.
        api.wired_.messenger = &messenger;
        // Not registered yet: None, and nothing cached.
        run_py(api, "assert api.open_inbox('PROD-INBOX-0000BEEF') is None\n");

        // The other roles register through a connection of their own, apart from the one the API
        // under test uses.
        hub::Messenger target_messenger;
        ASSERT_TRUE(target_messenger.connect(endpoint, ""));
        // The inbox is bound before its role registers, because the registration carries the
        // actual endpoint. The field list here and the JSON in the registration describe the same
        // items and have to agree.
        InboxServer server(hub::InboxQueue::bind_at("", {{"int32", 1, 0}, {"float64", 1, 0}}, "aligned", 100));
        auto target = hub::Producer::create(
            target_messenger,
            inbox_role_options(kTarget, server.queue->actual_endpoint(),
                               R"({"fields":[{"name":"code","type":"int32"},{"name":"value","type":"float64"}]})",
                               "aligned"));
        ASSERT_TRUE(target.has_value());

        // An inbox whose registered packing makes its items 5 bytes while
        // the record type (aligned) is 8.
        InboxServer odd(hub::InboxQueue::bind_at("", {{"int8", 1, 0}, {"int32", 1, 0}}, "packed", 100));
        auto odd_target = hub::Producer::create(
            target_messenger,
            inbox_role_options(kOddSize, odd.queue->actual_endpoint(),
                               R"({"fields":[{"name":"a","type":"int8"},{"name":"b","type":"int32"}]})", "packed"));
        ASSERT_TRUE(odd_target.has_value());

        // An inbox whose owner stops answering after the handle was opened.
        std::optional<InboxServer> gone_server;
        // Held in an optional so that the server can be ended on its own while the role stays
        // registered. emplace builds it in place, which its thread's pointer to it requires.
        gone_server.emplace(hub::InboxQueue::bind_at("", {{"int32", 1, 0}}, "aligned", 100));
        auto gone = hub::Producer::create(
            target_messenger, inbox_role_options(kGone, gone_server->queue->actual_endpoint(),
                                                 R"({"fields":[{"name":"code","type":"int32"}]})", "aligned"));
        ASSERT_TRUE(gone.has_value());
        // An answer that comes is waited for as long as the row's time allows.
        const auto answered_ms = [&] { return py_wait_ms("answered_ms", budget, 20s); };
        // The handle is kept in builtins so that the next snippet can use it after the server has
        // gone.
        run_py(api, answered_ms() + R"PY(
import builtins
builtins.gone = api.open_inbox('PROD-GONE-0000D00D')
v = builtins.gone.acquire()
v.code = 4
got = builtins.gone.send(answered_ms)
assert got == 4, got
)PY");
        // Joins the server's thread and stops its queue. From here on the open handle sends to an
        // inbox that does not answer.
        gone_server.reset();
        run_py(api, R"PY(
import builtins
v = builtins.gone.acquire()
v.code = 6
assert builtins.gone.send(300) == 255        # no answer in time
del builtins.gone
)PY");

        // Inboxes that cannot be reached: a schema that does not parse, a
        // schema without "fields", a role without an inbox.
        struct Unreachable {
            const char *uid;
            const char *schema;
            bool inbox;
        };
        // Keeps the producers, and with them their registrations, until they are closed at the
        // end.
        std::vector<std::optional<hub::Producer>> unreachable;
        const Unreachable cases[] = {
            {"PROD-BADTYPE-00000001", R"({"fields":[{"name":"a","type":"nope"}]})", true},
            {"PROD-NOFIELDS-00000002", R"({"items":[]})", true},
            {"PROD-NOINBOX-00000003", "", false},
        };
        for (const Unreachable &u : cases) {
            // The two roles with a bad schema get an endpoint that works, so the schema alone can
            // be the reason why open_inbox returns None.
            unreachable.push_back(hub::Producer::create(
                target_messenger,
                inbox_role_options(u.uid, u.inbox ? server.queue->actual_endpoint() : "", u.schema, "aligned")));
            ASSERT_TRUE(unreachable.back().has_value()) << u.uid;
        }
        // The fourth uid was not registered. An unknown role and an unusable inbox give the script
        // the same None.
        run_py(api, R"PY(
for uid in ('PROD-BADTYPE-00000001', 'PROD-NOFIELDS-00000002', 'PROD-NOINBOX-00000003', 'PROD-UNKNOWN-00000004'):
    assert api.open_inbox(uid) is None, uid
)PY");

        {
            // An API destroyed with a handle still cached (its host skipped
            // clear_inbox_cache) drops it cleanly while Python lives.
            ProducerAPI other;
            set_identity(other);
            other.wired_.messenger = &messenger;
            // This API has an empty cache, so the call asks the broker: it is the first of the two
            // "found" requests counted below.
            run_py(other, "assert api.open_inbox('PROD-INBOX-0000BEEF').is_ready()\n");
        }
        // Of the items prepared here 43 are sent: 7 and 0 at the start, 2 threads times 20, and
        // the closing 9. The discarded 5 does not go out. An answer of 0 is a real answer, told
        // from failure by the 255. The returned names are kept so that the C++ side can compare
        // the answers with what the server received.
        const py::dict left = run_py(api, answered_ms() + R"PY(
h = api.open_inbox('PROD-INBOX-0000BEEF')
assert type(h) is qp.InboxHandle and h.is_ready()
v = h.acquire()
v.code = 7
v.value = 2.5
got = h.send(answered_ms)
assert got == 7, got
v = h.acquire()
assert v.code == 0 and v.value == 0.0       # zero-filled for each item
v.code = 0
v.value = -1.0
got = h.send(answered_ms)
assert got == 0, got
v = h.acquire()
v.code = 5
h.discard()
assert v.code == 0
assert api.open_inbox('PROD-INBOX-0000BEEF') is h   # cached, no query

# Two script threads share the handle (and its one item buffer, so a send may
# carry what the other thread wrote, or the zeros of its acquire): the client
# serves one send at a time and each send gets the answer to the item it sent.
import threading, time
answers = []
def sender(code):
    for _ in range(20):
        v = h.acquire()
        v.code = code
        answers.append(h.send(answered_ms))
threads = [threading.Thread(target=sender, args=(c,)) for c in (1, 2)]
for t in threads: t.start()
joined_by = time.monotonic() + answered_ms / 1000
for t in threads: t.join(max(0, joined_by - time.monotonic()))
assert len(answers) == 40 and set(answers) <= {0, 1, 2}, answers

v = h.acquire()
v.code = 9
assert h.send(0) == 0                               # sent, not waited for
h.close()
assert not h.is_ready() and h.acquire() is None and h.send() == 255 and h.send(0) == 255
h.discard()
assert api.open_inbox('PROD-INBOX-0000BEEF') is h   # cached after close too
assert api.open_inbox('PROD-ODD-0000CAFE') is None
assert api.open_inbox('PROD-ODD-0000CAFE') is None
)PY");
        // Both odd-size attempts asked the broker; the cached target twice
        // (the API destroyed above had a cache of its own).
        EXPECT_TRUE(wait_for_text(hub_log, "ROLE_INFO_REQ uid='PROD-ODD-0000CAFE' found", budget.until(10s), 2));
        // One request from the API destroyed above and one from this API's first successful open.
        // The later calls, also the one after close, were served from the cache.
        EXPECT_EQ(count_of(read_file(hub_log), "ROLE_INFO_REQ uid='PROD-INBOX-0000BEEF' found"), 2u);
        // From the very first call, made before the role had registered.
        EXPECT_EQ(count_of(read_file(hub_log), "ROLE_INFO_REQ uid='PROD-INBOX-0000BEEF' not found"), 1u);
        eventually([&] { // the last item was sent without waiting
            std::lock_guard lk(server.mu);
            return server.items.size() >= 43;
        }, budget.until(10s), 20ms);
        {
            std::lock_guard lk(server.mu);
            // 2 items before the threads, 40 from them and 1 after.
            ASSERT_EQ(server.items.size(), 43u);
            EXPECT_EQ(server.items.front(), std::make_pair(7, 2.5));
            EXPECT_EQ(server.items[1], std::make_pair(0, -1.0));
            // The 9 was written after an acquire that zeroed the item, so its value field is 0.
            EXPECT_EQ(server.items.back(), std::make_pair(9, 0.0));
            // The owner sees the uid of the calling API as the sender of each item.
            EXPECT_EQ(server.senders, std::vector<std::string>(43, kApiUid));
            // The answers are the codes that came (in the order the threads
            // noted them, which may differ from the order of the sends).
            std::vector<int> sent;
            // Leaves out the first two items and the last, so that just the 40 from the two
            // threads remain. Both lists are then sorted and compared as collections.
            for (auto it = server.items.begin() + 2; it != server.items.end() - 1; ++it) sent.push_back(it->first);
            auto answers = left["answers"].cast<std::vector<int>>();
            std::sort(sent.begin(), sent.end());
            std::sort(answers.begin(), answers.end());
            EXPECT_EQ(sent, answers);
        }
        {
            std::lock_guard lk(odd.mu);
            // The size mismatch is found on opening, before anything could be sent.
            EXPECT_TRUE(odd.items.empty());
        }
        // The cached handles are dropped first, while the inboxes they lead to are still
        // registered.
        api.clear_inbox_cache();
        target->close();
        odd_target->close();
        gone->close();
        for (auto &u : unreachable) u->close();
    });
    // ASSERT and EXPECT failures happen in the child, so the parent learns of them through the
    // exit code. The signal is printed for a child that was killed or crashed.
    const ChildResult r = wait_child_for(pid, budget.left_for_child(300s));
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "exited " << r.exited << " code " << r.exit_code << " signal "
                                              << r.signal;
}

} // namespace
} // namespace quorvane::test
