// hub::InboxQueue and hub::InboxClient over real sockets: answers, late
// answers left unread, gaps per sender and the bounded sender table,
// refused messages with their counters and log lines, the factories' texts,
// the loopback warning and sends that nobody takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hub/inbox.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "support/raw_zmq.hpp"

namespace quorvane::test::inbox {
namespace {

using namespace std::chrono_literals;
using hub::InboxClient;
using hub::InboxQueue;
using hub::ZmqSchemaField;
using zmq::Bytes;
using zmq::RawSocket;
using zmq::TestItem;
using zmq::check_of;
using zmq::test_frame;
using zmq::test_schema;

// Port 0 lets the system pick a free port, so tests running side by side do not collide; callers
// read the real address back through actual_endpoint(). The inbox is already started when it is
// returned, so a client or a raw socket can connect at once.
std::unique_ptr<InboxQueue> started_inbox(const std::string &endpoint = "tcp://127.0.0.1:0") {
    auto inbox = InboxQueue::bind_at(endpoint, test_schema(), "aligned", 1000);
    EXPECT_NE(inbox, nullptr);
    EXPECT_TRUE(inbox->start());
    return inbox;
}

// The uid given here is the name the inbox later reports as sender_id. Starting needs a usable
// endpoint but no listening server: SendWithNobodyListeningGivesUpAfterItsTimeout starts a client
// on a path that nobody has bound.
std::unique_ptr<InboxClient> started_client(const std::string &endpoint, const std::string &uid) {
    auto client = InboxClient::connect_to(endpoint, uid, test_schema(), "aligned");
    EXPECT_NE(client, nullptr);
    EXPECT_TRUE(client->start());
    return client;
}

// Writes the item straight into the memory that acquire() hands out, from which the next send()
// builds its frame. The client must have been started, since acquire() gives null on one whose
// start failed. The check value is derived from the id, so a receiver can recompute it and notice
// a damaged item. A failed ASSERT leaves only this helper, not the calling test.
void fill(InboxClient &c, uint64_t id) {
    auto *item = static_cast<TestItem *>(c.acquire());
    ASSERT_NE(item, nullptr);
    *item = TestItem{id, check_of(id)};
}

// A raw DEALER that sends [empty][frame] messages under `uid`.
struct RawSender {
    RawSocket sock{ZMQ_DEALER};
    // The identity has to be set before connect(), because ZeroMQ applies it only to connections
    // made afterwards. Set later, the inbox would see a generated identity and the sender_id
    // checks would fail.
    RawSender(const std::string &endpoint, const std::string &uid) {
        sock.set_bytes(ZMQ_ROUTING_ID, uid);
        sock.connect(endpoint);
    }
    // The frame arrives ready made, so a test chooses the sequence number itself and can send
    // damaged bytes, which InboxClient does not allow. The empty part is the delimiter the inbox
    // expects ahead of the payload; if it cannot be queued, the payload is not sent either.
    bool send(const Bytes &frame) { return sock.send(Bytes{}, ZMQ_SNDMORE) && sock.send(frame); }
};

// Two full exchanges between a real client and a real inbox. The answer code given to send_ack()
// comes back as the return value of send(), so 0 and 3 must arrive in that order.
TEST(Inbox, AnswersReachTheClient) {
    run_logged_scenario([](const ScenarioLog &) {
        auto inbox = started_inbox();
        const std::string ep = inbox->actual_endpoint();
        // rfind with position 0 is a prefix test. Together with the next check it proves that the
        // wildcard port 0 was replaced by the port really bound.
        EXPECT_EQ(ep.rfind("tcp://127.0.0.1:", 0), 0U);
        EXPECT_NE(ep, "tcp://127.0.0.1:0");
        std::thread server([&] {
            for (uint8_t code : {0, 3}) {
                const hub::InboxItem *item = nullptr;
                // recv_one() gives null when its 100 ms pass without an item, so the call is
                // repeated until one arrives or 5 s are over. The assignment inside the condition
                // keeps the item for the checks below.
                eventually([&] { return (item = inbox->recv_one(100ms)) != nullptr; }, 5s, 0ms);
                // On failure this leaves only the thread's lambda. The client then gets no answer,
                // its send() runs into its time-out, and join() still returns.
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(item->sender_id, "role-A");
                const auto *v = static_cast<const TestItem *>(item->data);
                EXPECT_EQ(v->check, check_of(v->id));
                // The client numbers its items from 0, and the test fills in the ids 0 and 1 in
                // the same order, so both values must agree.
                EXPECT_EQ(item->seq, v->id);
                inbox->send_ack(code);
            }
        });
        auto client = started_client(ep, "role-A");
        fill(*client, 0);
        EXPECT_EQ(client->send(scaled(5s)), 0);
        fill(*client, 1);
        EXPECT_EQ(client->send(scaled(5s)), 3);
        // The server thread uses the inbox until its second answer is out; joining first makes the
        // counters below final.
        server.join();
        EXPECT_EQ(inbox->recv_frame_error_count(), 0U);
        EXPECT_EQ(inbox->recv_gap_count(), 0U);
        EXPECT_EQ(inbox->ack_send_error_count(), 0U);
    });
}

// A bare ROUTER stands in for the inbox, so the test can send an answer that send_ack(), which
// takes a code, would not produce. An answer part without any byte carries no code, and send()
// reports 255 for it.
TEST(Inbox, EmptyAnswerFrameReads255) {
    run_logged_scenario([](const ScenarioLog &) {
        RawSocket router(ZMQ_ROUTER);
        const std::string ep = router.bind("tcp://127.0.0.1:0");
        auto client = started_client(ep, "uid-255");
        std::thread server([&] {
            Bytes id, delim, frame;
            // A ROUTER puts the sender's identity in front of each message, so the parts come as
            // identity, empty delimiter, frame.
            ASSERT_TRUE(router.recv(id));
            ASSERT_TRUE(router.recv(delim));
            ASSERT_TRUE(router.recv(frame));
            EXPECT_EQ(std::string(id.begin(), id.end()), "uid-255");
            EXPECT_TRUE(delim.empty());
            // Item id 5 under sequence number 0, the first number of a new client, byte for byte
            // as the test helper builds it.
            EXPECT_EQ(frame, test_frame(5, 0));
            // The identity goes first because the ROUTER uses it up to choose the connection; the
            // client sees only the two empty parts that follow.
            router.send(id, ZMQ_SNDMORE);
            router.send(Bytes{}, ZMQ_SNDMORE);
            router.send(Bytes{});
        });
        fill(*client, 5);
        EXPECT_EQ(client->send(scaled(5s)), 255);
        server.join();
    });
}

// An answer belongs to the send it was given for. If a leftover one were taken by the next send(),
// that call and those after it would report the result of the item before.
TEST(Inbox, AnswerLeftUnreadIsNotTakenByTheNextSend) {
    run_logged_scenario([](const ScenarioLog &) {
        auto inbox = started_inbox();
        auto client = started_client(inbox->actual_endpoint(), "pairing");
        std::atomic<int> answered{0};
        std::thread server([&] {
            for (uint8_t code : {7, 9}) {
                const hub::InboxItem *item = nullptr;
                eventually([&] { return (item = inbox->recv_one(100ms)) != nullptr; }, 5s, 0ms);
                ASSERT_NE(item, nullptr);
                inbox->send_ack(code);
                answered.fetch_add(1);
            }
        });
        fill(*client, 1);
        EXPECT_EQ(client->send(0ms), 0); // no wait: the answer 7 stays unread
        // The flag shows that the server has handed over answer 7, not that it has reached the
        // client. Without this wait and the pause after it, the second send could run before the
        // old answer is there to be discarded, and the test would prove nothing.
        ASSERT_TRUE(eventually([&] { return answered.load() > 0; }, 5s));
        std::this_thread::sleep_for(scaled(300ms)); // the answer crosses the loopback meanwhile
        fill(*client, 2);
        EXPECT_EQ(client->send(scaled(5s)), 9); // its own answer, not the earlier 7
        server.join();
    });
}

// Each sender has its own expected number, so B starting at 0 does not disturb A. After A's 0 and
// 1 the inbox expects 2; receiving 4 means that 2 and 3 are missing, which adds 2 to the counter.
TEST(Inbox, GapsPerSender) {
    run_logged_scenario([](const ScenarioLog &) {
        auto inbox = started_inbox();
        const std::string ep = inbox->actual_endpoint();
        const auto take = [&](const std::string &uid, uint64_t seq) {
            // Items are taken one by one right after they are sent, so the order in which A and B
            // are seen is fixed although they use separate connections.
            const hub::InboxItem *item = inbox->recv_one(scaled(5s));
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->sender_id, uid);
            EXPECT_EQ(item->seq, seq);
        };
        RawSender a(ep, "A");
        RawSender b(ep, "B");
        for (uint64_t s : {0, 1}) {
            ASSERT_TRUE(a.send(test_frame(s, s)));
            take("A", s);
        }
        ASSERT_TRUE(b.send(test_frame(0, 0))); // a second sender from 0: no gap
        take("B", 0);
        EXPECT_EQ(inbox->recv_gap_count(), 0U);
        ASSERT_TRUE(a.send(test_frame(4, 4)));
        take("A", 4);
        EXPECT_EQ(inbox->recv_gap_count(), 2U);
        ASSERT_TRUE(a.send(test_frame(0, 0))); // a restart at 0: nothing
        take("A", 0);
        // Number 1 after the restart adds no gap, which shows that the 0 before it also reset what
        // is expected from A. The total stays at 2.
        ASSERT_TRUE(a.send(test_frame(1, 1)));
        take("A", 1);
        EXPECT_EQ(inbox->recv_gap_count(), 2U);
    });
}

// The table that remembers the last number of each sender is bounded. Eviction shows only through
// the gap counter: a forgotten sender may start at any number without a gap, while a remembered
// one is compared with its last number.
TEST(Inbox, SenderTableEvictsTheLeastRecentlySeen) {
    run_logged_scenario([](const ScenarioLog &) {
        auto inbox = started_inbox();
        const std::string ep = inbox->actual_endpoint();
        const auto take = [&](const std::string &uid) {
            const hub::InboxItem *item = inbox->recv_one(scaled(5s));
            ASSERT_NE(item, nullptr);
            ASSERT_EQ(item->sender_id, uid);
        };
        RawSender s0(ep, "s0");
        RawSender s1(ep, "s1");
        ASSERT_TRUE(s0.send(test_frame(0, 0)));
        take("s0");
        ASSERT_TRUE(s1.send(test_frame(0, 0)));
        take("s1");
        // Fill the table (1024 senders), one short-lived connection at a time.
        const auto one_shot = [&](size_t i) {
            // The socket closes when the lambda returns, so a thousand senders do not hold a
            // thousand descriptors. Taking the item before that ensures that the inbox has
            // recorded the sender.
            const std::string uid = "s" + std::to_string(i);
            RawSender s(ep, uid);
            ASSERT_TRUE(s.send(test_frame(0, 0)));
            take(uid);
        };
        // s0 and s1 are already in the table, so starting at 2 fills it exactly, with s1023 as the
        // last entry.
        for (size_t i = 2; i < hub::kInboxMaxTrackedSenders; ++i) one_shot(i);
        ASSERT_TRUE(s0.send(test_frame(1, 1))); // s0 seen again: now the most recent
        take("s0");
        one_shot(hub::kInboxMaxTrackedSenders); // the 1025th evicts s1, not s0
        ASSERT_TRUE(s1.send(test_frame(5, 5))); // s1 counts as new
        take("s1");
        EXPECT_EQ(inbox->recv_gap_count(), 0U);
        ASSERT_TRUE(s0.send(test_frame(5, 5))); // s0 still tracked: 2, 3, 4 missing
        take("s0");
        EXPECT_EQ(inbox->recv_gap_count(), 3U);
    });
}

// Six messages, each broken in its own way, must cost one null result and one count apiece and
// leave no part behind that the next read could mistake for a new message. The sequence numbers in
// the frames are chosen so that the gap count at the end shows which refused frames had their
// number taken.
TEST(Inbox, RefusedMessagesAreCountedAndDrained) {
    run_logged_scenario([](const ScenarioLog &log) {
        auto inbox = started_inbox();
        const std::string ep = inbox->actual_endpoint();
        RawSender a(ep, "refuser");
        Bytes wrong_magic = test_frame(1, 0);
        // Byte 5 is the last of the four magic bytes, after the array header, the uint32 marker
        // and three magic bytes. Flipping one bit leaves a well-formed frame with the wrong magic.
        wrong_magic[5] ^= 1;
        const TestItem one{1, 1};
        // Carries one field where the schema of the inbox has more. The field count is checked
        // after the header, so this frame's number 1 is still recorded.
        const Bytes short_fields = zmq::frame_of({{"uint64", 1, 0}}, &one, 1);
        Bytes negative_magic = test_frame(1, 2);
        // 0xD2 marks a signed 32-bit integer, and four 0xFF bytes make it -1. Converting that to
        // an unsigned magic throws in msgpack, whose type error reads std::bad_cast; the log check
        // below looks for this text.
        negative_magic[1] = 0xD2;
        std::memset(negative_magic.data() + 2, 0xFF, 4);
        ASSERT_TRUE(a.send(wrong_magic));
        ASSERT_TRUE(a.send(short_fields));
        ASSERT_TRUE(a.sock.send(test_frame(1, 3))); // no delimiter frame
        ASSERT_TRUE(a.send(negative_magic));
        // Parts appended after the payload: the whole message is refused.
        ASSERT_TRUE(a.sock.send(Bytes{}, ZMQ_SNDMORE) && a.sock.send(test_frame(1, 4), ZMQ_SNDMORE) &&
                    a.sock.send(test_frame(2, 5)));
        Bytes oversized = test_frame(1, 6);
        // The padding makes the message too long for the receive buffer of this schema; it is
        // refused for its size, although a valid frame stands at its start.
        oversized.resize(50, 0xC0);
        ASSERT_TRUE(a.send(oversized));
        for (int i = 0; i < 6; ++i) EXPECT_EQ(inbox->recv_one(2s), nullptr) << i;
        EXPECT_TRUE(eventually([&] { return inbox->recv_frame_error_count() == 6U; }, 5s));
        EXPECT_EQ(log.count("[hub::InboxQueue] unpack error from 'refuser': std::bad_cast"), 1U) << log.text();
        // The next good message is read from its start.
        ASSERT_TRUE(a.send(test_frame(9, 7)));
        const hub::InboxItem *item = inbox->recv_one(scaled(2s));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(static_cast<const TestItem *>(item->data)->id, 9U);
        EXPECT_EQ(inbox->recv_frame_error_count(), 6U);
        // Gaps: numbers of refused frames read after the header still count.
        EXPECT_EQ(inbox->recv_gap_count(), 5U); // from 2 (after the short frame numbered 1) to 7
    });
}

// The identity is chosen by the sender and ends up in the log, so it holds a newline, a backslash
// and a byte that is not ASCII. The backslash is escaped as well; otherwise an identity spelling
// out \x0a would look the same as a real newline.
TEST(Inbox, ForgedIdentityCannotBreakLogLines) {
    run_logged_scenario([](const ScenarioLog &log) {
        auto inbox = started_inbox();
        RawSender a(inbox->actual_endpoint(), "ev\nil\\\xff");
        Bytes negative_magic = test_frame(1, 0);
        negative_magic[1] = 0xD2;
        std::memset(negative_magic.data() + 2, 0xFF, 4);
        ASSERT_TRUE(a.send(negative_magic));
        EXPECT_EQ(inbox->recv_one(2s), nullptr);
        EXPECT_EQ(log.count("[hub::InboxQueue] unpack error from 'ev\\x0ail\\x5c\\xff': std::bad_cast"), 1U)
            << log.text();
    });
}

// Endpoints, packing and type texts come from the broker, which took them
// from another role: a newline in one is escaped, never a line of its own.
TEST(Inbox, ForgedTextsFromPeersCannotBreakTheClientsLogLines) {
    run_logged_scenario([](const ScenarioLog &log) {
        // Starts with a newline and continues like a log entry, so an unescaped copy would stand
        // in the log as a line of its own.
        const std::string forged = "\n2026-01-01 00:00:00.000000 [ERROR] FORGED";
        const std::vector<ZmqSchemaField> forged_type{{"uint8" + forged, 1, 0}};
        EXPECT_EQ(InboxClient::connect_to("tcp://127.0.0.1:1", "uid", test_schema(), "aligned" + forged), nullptr);
        EXPECT_EQ(InboxClient::connect_to("tcp://127.0.0.1:1", "uid", forged_type, "aligned"), nullptr);
        // Endpoint texts are not judged by connect_to(): the object is created, and the unknown
        // scheme fails only in start().
        auto client = InboxClient::connect_to("bogus://x" + forged, "uid", test_schema(), "aligned");
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->start());
        EXPECT_TRUE(log.wait_for("[hub::InboxClient] zmq_connect('bogus://x\\x0a2026", 2s)) << log.text();
        const std::string text = log.text();
        // One escaped copy each from the packing, the type name and the endpoint makes 3.
        EXPECT_EQ(count_of(text, "\\x0a2026-01-01 00:00:00.000000 [ERROR] FORGED"), 3U) << text;
        EXPECT_EQ(count_of(text, "\n2026-01-01 00:00:00.000000 [ERROR] FORGED"), 0U) << text;
    });
}

// One schema or packing that both factories must turn down, with the text they log for it. The
// label also becomes part of the test's name.
struct FactoryCase {
    const char *label;
    std::vector<ZmqSchemaField> schema;
    std::string packing;
    const char *text; // after "[hub::InboxQueue] 'E': "
};

// GoogleTest finds this function by its name and argument types and prints the label instead of
// the raw bytes of the struct.
void PrintTo(const FactoryCase &c, std::ostream *os) { *os << c.label; }

class InboxFactoryRefusal : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(InboxFactoryRefusal, BothFactoriesLogAndReturnNull) {
    const FactoryCase c = GetParam();
    run_logged_scenario([c](const ScenarioLog &log) {
        EXPECT_EQ(InboxQueue::bind_at("E", c.schema, c.packing, 10), nullptr);
        EXPECT_EQ(InboxClient::connect_to("E", "uid", c.schema, c.packing), nullptr);
        // Both factories log this refusal under the InboxQueue tag, hence one search for that tag
        // and a count of 2.
        EXPECT_EQ(log.count(std::string("[hub::InboxQueue] 'E': ") + c.text), 2U) << log.text();
    });
}

// The schema cases use a field that breaks one rule, except "type", where Int32 also has count 0:
// the text shows that the name is judged before the count. In "too large", 0x20000000 elements of
// 8 bytes make 4294967296, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Factories, InboxFactoryRefusal,
    ::testing::Values(
        FactoryCase{"empty", {}, "aligned", "schema must not be empty"},
        FactoryCase{"count", {{"int32", 0, 0}}, "aligned", "numeric field count must be >= 1"},
        FactoryCase{"length", {{"string", 1, 0}}, "aligned", "string/bytes field has length=0"},
        FactoryCase{"type", {{"uint8", 1, 0}, {"Int32", 0, 0}}, "aligned", "invalid type_str 'Int32'"},
        FactoryCase{"packing", {{"uint8", 1, 0}}, "Aligned",
                    "invalid packing 'Aligned' (must be \"aligned\" or \"packed\")"},
        FactoryCase{"too large", {{"float64", 0x20000000, 0}}, "packed", "field too large (4294967296 bytes)"}),
    [](const ::testing::TestParamInfo<FactoryCase> &info) {
        std::string n = info.param.label;
        for (char &ch : n) {
            // GoogleTest accepts only letters, digits and underscores in these names, so "too
            // large" becomes too_large. The cast is needed because isalnum() is undefined for a
            // negative char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// A client whose item buffer cannot be had says so under its own tag.
TEST(Inbox, ClientThatCannotAllocateLogsUnderItsOwnTag) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator aborts on an allocation it cannot serve";
#else
    run_logged_scenario([](const ScenarioLog &log) {
        // 16 fields of 4 GiB - 1: more than any machine here can back.
        const std::vector<ZmqSchemaField> huge(16, ZmqSchemaField{"uint8", 0xFFFFFFFF, 0});
        // Each field stays one byte below the size refused as too large, so the schema passes the
        // checks and the failure comes from the allocation itself: 16 times 4294967295 is the
        // 68719476720 in the log line.
        EXPECT_EQ(InboxClient::connect_to("E", "uid", huge, "packed"), nullptr);
        EXPECT_EQ(log.count("[hub::InboxClient] 'E': cannot allocate buffers (item size 68719476720 bytes)"), 1U)
            << log.text();
        EXPECT_FALSE(log.has("[hub::InboxQueue]"));
    });
#endif
}

TEST(Inbox, WarnsWhenNotLoopback) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string warn = "endpoint is not loopback; any process that reaches it can deliver items under "
                                 "any sender id";
        for (const std::string &ep : {std::string("tcp://127.0.0.1:0"), "ipc://" + (dir / "in.ipc").string(),
                                     std::string("inproc://inbox"), std::string("")}) {
            auto inbox = InboxQueue::bind_at(ep, test_schema(), "packed", 10);
            ASSERT_TRUE(inbox->start()) << ep;
            if (ep.empty()) {
                EXPECT_EQ(inbox->actual_endpoint().rfind("tcp://127.0.0.1:", 0), 0U);
            }
        }
        EXPECT_EQ(log.count(warn), 0U) << log.text();
        auto open = InboxQueue::bind_at("tcp://0.0.0.0:0", test_schema(), "packed", 10);
        ASSERT_TRUE(open->start());
        // A second start on a running inbox is refused and must not repeat the warning, which the
        // count of 1 below confirms.
        EXPECT_FALSE(open->start());
        EXPECT_EQ(log.count("[hub::InboxQueue] '" + open->actual_endpoint() + "': " + warn), 1U) << log.text();
        open->stop();
        EXPECT_FALSE(open->is_running());
        EXPECT_EQ(open->recv_one(10ms), nullptr);
    });
}

// A start that fails has to give back the descriptors it opened, for the queue as for the client,
// and leave an object whose calls fail quietly instead of crashing.
TEST(Inbox, FailedBindLeavesNothingOpen) {
    run_logged_scenario([](const ScenarioLog &log) {
        auto first = started_inbox();
        auto second = InboxQueue::bind_at(first->actual_endpoint(), test_schema(), "aligned", 10);
        // Counted after the first inbox is up and the second is built but not started, so a
        // difference later can come only from the failed starts.
        const size_t fds = zmq::open_fds();
        EXPECT_FALSE(second->start());
        EXPECT_FALSE(second->is_running());
        EXPECT_EQ(zmq::open_fds(), fds);
        EXPECT_TRUE(log.wait_for("[hub::InboxQueue] zmq_bind('" + first->actual_endpoint() +
                                     "') failed: Address already in use",
                                 2s));
        auto client = InboxClient::connect_to("bogus://x", "u", test_schema(), "aligned");
        EXPECT_FALSE(client->start());
        EXPECT_EQ(client->acquire(), nullptr);
        EXPECT_EQ(client->send(10ms), -1);
        EXPECT_TRUE(log.wait_for("[hub::InboxClient] zmq_connect('bogus://x') failed: Protocol not supported", 2s));
        EXPECT_EQ(zmq::open_fds(), fds);
    });
}

TEST(Inbox, SendWithNobodyListeningGivesUpAfterItsTimeout) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir dir;
        const std::string ep = "ipc://" + (dir / "nobody.ipc").string();
        auto client = started_client(ep, "lonely");
        fill(*client, 1);
        // The DEALER queues the message for a server that may come; the wait
        // for the answer ends after the time-out.
        EXPECT_EQ(client->send(0ms), 0);
        auto t0 = std::chrono::steady_clock::now();
        // No new item is filled in here. The endpoint is still unbound, so the call can end only
        // through its time-out and reports -1, while the 0 ms call before it returned 0 without
        // waiting.
        EXPECT_EQ(client->send(300ms), -1);
        const auto waited = std::chrono::steady_clock::now() - t0;
        // The lower bound leaves 50 ms for timer inaccuracy; the upper one is scaled so that slow
        // machines do not fail it.
        EXPECT_GE(waited, 250ms);
        EXPECT_LT(waited, scaled(3s));
        // A count of exactly 1 also shows that the send with 0 ms logged no time-out.
        EXPECT_EQ(log.count("[hub::InboxClient] ACK delimiter timeout from '" + ep + "'"), 1U) << log.text();

        // A server that takes the item but never answers: the answer wait is bounded too.
        RawSocket router(ZMQ_ROUTER);
        const std::string ep2 = router.bind("tcp://127.0.0.1:0");
        auto mute = started_client(ep2, "mute");
        fill(*mute, 2);
        t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(mute->send(300ms), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(3s));
        EXPECT_TRUE(log.has("[hub::InboxClient] ACK delimiter timeout from '" + ep2 + "'"));
        mute->stop();
        EXPECT_EQ(mute->send(10ms), -1);
    });
}

} // namespace
} // namespace quorvane::test::inbox
