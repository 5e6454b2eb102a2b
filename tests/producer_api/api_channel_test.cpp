// The script API over a real channel: a quorvane-hub process, a producer
// endpoint with a data block (spin locks, loop metrics, heartbeat document)
// and another role's inbox reached through the broker's role query.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api_test_util.hpp"
#include "hub/inbox.hpp"
#include "hub/messenger.hpp"
#include "hub/producer.hpp"
#include "messaging_live/live_hub.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using producer::ProducerAPI;
using json = nlohmann::json;

std::string unique_api_channel(const char *prefix) {
    static int counter = 0;
    return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

hub::ProducerOptions api_options(const std::string &channel, const std::string &uid) {
    hub::ProducerOptions o;
    o.channel_name = channel;
    o.schema_hash = std::string(32, '\xab');
    o.schema_version = 1;
    o.actor_uid = uid;
    o.actor_name = "api-test";
    return o;
}

hub::ProducerOptions shm_options(const std::string &channel) {
    hub::ProducerOptions o = api_options(channel, kApiUid);
    o.has_shm = true;
    o.shm_config.policy = hub::DataBlockPolicy::RingBuffer;
    o.shm_config.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
    o.shm_config.physical_page_size = hub::system_page_size();
    o.shm_config.ring_buffer_capacity = 4;
    return o;
}

TEST(ProducerApiChannel, DataBlockSpinLocksAndMetrics) {
    LiveHub hub(false);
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
        api.producer_ = &*producer;
        api.messenger_ = &messenger;
        run_py(api, R"PY(
import threading, time
assert api.spinlock_count() == 8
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
    def worker():
        w = api.spinlock(3)
        assert not w.try_lock_for(0)
        if how == 'lock':
            w.lock()
        elif how == 'with':
            w.__enter__()
        else:
            assert w.try_lock_for(60000)
        events.append(('got', w.is_locked_by_current_process()))
        w.unlock()
    t = threading.Thread(target=worker)
    t.start()
    time.sleep(0.2)           # runs Python while the worker waits
    events.append(('release', None))
    mine.unlock()
    t.join(60)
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
t.start(); t.join(60)
assert out == [False], out
s.unlock()

# Metrics with a data block.
assert list(api.metrics()) == ['last_cycle_work_us', 'script_errors', 'out_written', 'drops', 'context_elapsed_us',
    'iteration_count', 'last_iteration_us', 'max_iteration_us', 'last_slot_wait_us', 'loop_overrun_count',
    'last_slot_work_us', 'period_ms'], list(api.metrics())
assert all(type(v) is int for v in api.metrics().values())
api.report_metric('temperature', 21.5)
)PY");
        const json doc = api.snapshot_metrics_json();
        std::vector<std::string> keys;
        for (const auto &[key, value] : doc["base"].items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_number_unsigned()) << key;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"ctrl_queue_dropped", "drops", "iteration_count",
                                                  "last_cycle_work_us", "last_iteration_us", "last_slot_wait_us",
                                                  "last_slot_work_us", "loop_overrun_count", "max_iteration_us",
                                                  "out_written", "period_ms", "script_errors"}));
        EXPECT_EQ(doc["custom"].dump(), R"({"temperature":21.5})");
        api.producer_ = nullptr;
        producer->close();
    });
    const ChildResult r = wait_child_for(pid, 120s);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << "exited " << r.exited << " code " << r.exit_code << " signal "
                                              << r.signal;
    EXPECT_FALSE(shm_exists("/" + channel));
}

// The inbox owner: answers each item with its first int32 field and keeps
// what came.
struct InboxServer {
    std::unique_ptr<hub::InboxQueue> queue;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::pair<int32_t, double>> items;
    std::vector<std::string> senders;

    explicit InboxServer(std::unique_ptr<hub::InboxQueue> q) : queue(std::move(q)) {
        EXPECT_TRUE(queue->start());
        thread = std::thread([this] {
            while (!stop.load()) {
                const hub::InboxItem *item = queue->recv_one(20ms);
                if (!item) continue;
                int32_t code = 0;
                double value = 0;
                std::memcpy(&code, item->data, sizeof(code));
                std::memcpy(&value, static_cast<const char *>(item->data) + 8, sizeof(value));
                {
                    std::lock_guard lk(mu);
                    items.emplace_back(code, value);
                    senders.push_back(item->sender_id);
                }
                queue->send_ack(static_cast<uint8_t>(code));
            }
        });
    }
    ~InboxServer() {
        stop = true;
        thread.join();
        queue->stop();
    }
};

TEST(ProducerApiChannel, OpenInboxOfAnotherRole) {
    LiveHub hub(false);
    const std::string endpoint = hub.endpoint();
    const std::string hub_log = hub.log_path().string();
    constexpr const char *kTarget = "PROD-INBOX-0000BEEF";
    constexpr const char *kOddSize = "PROD-ODD-0000CAFE";
    run_python_scenario([&](const ScenarioLog &) {
        hub::Messenger messenger;
        ASSERT_TRUE(messenger.connect(endpoint, ""));
        ProducerAPI api;
        set_identity(api);
        api.messenger_ = &messenger;
        // Not registered yet: None, and nothing cached.
        run_py(api, "assert api.open_inbox('PROD-INBOX-0000BEEF') is None\n");

        hub::Messenger target_messenger;
        ASSERT_TRUE(target_messenger.connect(endpoint, ""));
        InboxServer server(hub::InboxQueue::bind_at("", {{"int32", 1, 0}, {"float64", 1, 0}}, "aligned", 100));
        hub::ProducerOptions o = api_options(unique_api_channel("api_inbox"), kTarget);
        o.inbox_endpoint = server.queue->actual_endpoint();
        o.inbox_schema_json = R"({"fields":[{"name":"code","type":"int32"},{"name":"value","type":"float64"}]})";
        o.inbox_packing = "aligned";
        auto target = hub::Producer::create(target_messenger, o);
        ASSERT_TRUE(target.has_value());

        // An inbox whose registered packing makes its items 5 bytes while
        // the record type (aligned) is 8.
        InboxServer odd(hub::InboxQueue::bind_at("", {{"int8", 1, 0}, {"int32", 1, 0}}, "packed", 100));
        hub::ProducerOptions p = api_options(unique_api_channel("api_odd"), kOddSize);
        p.inbox_endpoint = odd.queue->actual_endpoint();
        p.inbox_schema_json = R"({"fields":[{"name":"a","type":"int8"},{"name":"b","type":"int32"}]})";
        p.inbox_packing = "packed";
        auto odd_target = hub::Producer::create(target_messenger, p);
        ASSERT_TRUE(odd_target.has_value());

        run_py(api, R"PY(
h = api.open_inbox('PROD-INBOX-0000BEEF')
assert type(h) is qp.InboxHandle and h.is_ready()
v = h.acquire()
v.code = 7
v.value = 2.5
assert h.send() == 7
v = h.acquire()
assert v.code == 0 and v.value == 0.0       # zero-filled for each item
v.code = 0
v.value = -1.0
assert h.send(5000) == 0
v = h.acquire()
v.code = 5
h.discard()
assert v.code == 0
assert api.open_inbox('PROD-INBOX-0000BEEF') is h   # cached, no query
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
        // Both odd-size attempts asked the broker; the cached target only once.
        EXPECT_TRUE(wait_for_text(hub_log, "ROLE_INFO_REQ uid='PROD-ODD-0000CAFE' found", 10s, 2));
        EXPECT_EQ(count_of(read_file(hub_log), "ROLE_INFO_REQ uid='PROD-INBOX-0000BEEF' found"), 1u);
        EXPECT_EQ(count_of(read_file(hub_log), "ROLE_INFO_REQ uid='PROD-INBOX-0000BEEF' not found"), 1u);
        for (int i = 0; i < 500; ++i) { // the last item was sent without waiting
            {
                std::lock_guard lk(server.mu);
                if (server.items.size() >= 3) break;
            }
            std::this_thread::sleep_for(20ms);
        }
        {
            std::lock_guard lk(server.mu);
            EXPECT_EQ(server.items, (std::vector<std::pair<int32_t, double>>{{7, 2.5}, {0, -1.0}, {9, 0.0}}));
            EXPECT_EQ(server.senders, std::vector<std::string>(3, kApiUid));
        }
        {
            std::lock_guard lk(odd.mu);
            EXPECT_TRUE(odd.items.empty());
        }
        api.clear_inbox_cache();
        target->close();
        odd_target->close();
    });
}

} // namespace
} // namespace quorvane::test
