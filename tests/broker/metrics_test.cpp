// The metrics store and the shared-memory block report against an in-process
// broker over raw DEALERs: exact METRICS_ACK and SHM_BLOCK_QUERY_ACK bodies,
// a data block written by a producer in another process, the public query
// texts, and the bounds of the consumer documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/data_block_producer.hpp"
#include "hub/hub_module.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::test::broker_metrics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `extra` is merged last, so a key present in both takes the value from `extra`. The pid is read
// at the call because a logged scenario runs in a forked child.
json reg(const std::string &channel, json extra = json::object()) {
    json body{{"channel_name", channel}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    body.update(extra);
    return body;
}

// A failed ASSERT leaves this helper only; the calling test runs on with the failure recorded.
void registered(Client &producer, const std::string &channel, json extra = json::object()) {
    const auto [type, body] = producer.ask("REG_REQ", reg(channel, std::move(extra)));
    ASSERT_EQ(type, "REG_ACK") << body;
}

// DEREG_REQ; the producer hears its own closing notice before the answer.
void deregistered(Client &producer, const std::string &channel) {
    // Sent without `ask`, because the first message back may be the closing notice and not the
    // answer.
    producer.send("DEREG_REQ", {{"channel_name", channel}, {"producer_pid", ::getpid()}});
    auto reply = producer.next();
    // At most one notice is skipped. Whatever follows it has to be the DEREG_ACK, so a second
    // notice would fail the check below.
    if (reply && reply->first == "CHANNEL_CLOSING_NOTIFY") reply = producer.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "DEREG_ACK") << reply->second;
}

// `timeout` covers the requests queued before this one on the connection.
json ask_json(Client &client, const std::string &type, const json &body, const std::string &reply_type,
              std::chrono::milliseconds timeout = 5s) {
    client.send(type, body);
    const auto reply = client.next(scaled(timeout));
    // ASSERT needs a function returning void, so a missing reply is recorded with EXPECT and the
    // function then returns a null document by hand.
    EXPECT_TRUE(reply) << type << " unanswered";
    if (!reply) return nullptr;
    EXPECT_EQ(reply->first, reply_type) << reply->second;
    return json::parse(reply->second);
}

// The expected entry of one channel in a block report. `uid` and `name` are empty because `reg`
// sends neither, and the pid is the registered one. The counters are null, as for a segment that
// cannot be found.
json block(const std::string &channel, const std::string &shm, json consumers = json::array()) {
    return {{"channel", channel},
            {"shm_name", shm},
            {"producer", {{"pid", static_cast<uint64_t>(::getpid())}, {"uid", ""}, {"name", ""}}},
            {"consumers", std::move(consumers)},
            {"shm_metrics", nullptr}};
}

TEST(BrokerMetrics, StoredDocumentsAndBlockReports) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        // With no grace, a requested close goes through to removal without a further wait; the
        // "lab.forced" steps at the end build on this.
        cfg.channel_shutdown_grace = 0s;
        LiveBroker broker(std::move(cfg));
        Client producer(broker.endpoint(), "P1");
        Client other(broker.endpoint(), "P2");
        Client consumer(broker.endpoint(), "C1");
        // No segment exists under this name: listed with null counters.
        const std::string shm = "qv_metrics_absent_" + std::to_string(::getpid());
        registered(producer, "lab.m", {{"has_shared_memory", true}, {"shm_name", shm}});
        // This channel has a segment name but no shared memory, and the next has shared memory but
        // no name. Each lacks one of the two conditions for the block list.
        registered(producer, "lab.noshm", {{"has_shared_memory", false}, {"shm_name", "qv_unused"}});
        registered(producer, "lab.noname", {{"has_shared_memory", true}});
        // This channel belongs to another connection, so its closing notices do not land among the
        // messages that P1 reads.
        registered(other, "lab.forced", {{"has_shared_memory", true}, {"shm_name", shm + "_f"}});
        const auto [ct, cb] = consumer.ask("CONSUMER_REG_REQ",
                                           {{"channel_name", "lab.m"},
                                            {"consumer_pid", 77},
                                            {"consumer_uid", "CU-1"},
                                            {"consumer_name", "reader"}});
        ASSERT_EQ(ct, "CONSUMER_REG_ACK") << cb;

        // The pid 4242 differs from the registered one on purpose. The heartbeat is still taken,
        // since the sender is known by its connection, and the two pids can be told apart in the
        // answer.
        producer.send("HEARTBEAT_REQ", {{"channel_name", "lab.m"},
                                        {"producer_pid", 4242},
                                        {"metrics", {{"base", {{"out_written", 5}}}, {"custom", json::object()}}}});
        const json m_block = block("lab.m", shm, json::array({{{"pid", 77}, {"uid", "CU-1"}, {"name", "reader"}}}));
        // The answer carries both pids: 4242 from the heartbeat inside the producer's document,
        // and the registered pid inside the block entry.
        const json expected{
            {"status", "success"},
            {"channel", "lab.m"},
            {"metrics", {{"producer", {{"base", {{"out_written", 5}}}, {"custom", json::object()}, {"pid", 4242}}}}},
            {"shm_blocks", {{"status", "success"}, {"blocks", json::array({m_block})}}}};
        // Heartbeats are not answered, but messages on one connection keep their order, so this
        // query is handled after the heartbeat above.
        EXPECT_EQ(ask_json(producer, "METRICS_REQ", {{"channel_name", "lab.m"}}, "METRICS_ACK"), expected);

        // A document with a "pid" of its own gets the heartbeat's in its place.
        producer.send("HEARTBEAT_REQ",
                      {{"channel_name", "lab.m"}, {"producer_pid", 4242}, {"metrics", {{"pid", 1}, {"x", true}}}});
        // The new document replaces the old one whole: "base" and "custom" from the first
        // heartbeat are gone, not merged.
        EXPECT_EQ(ask_json(producer, "METRICS_REQ", {{"channel_name", "lab.m"}}, "METRICS_ACK")["metrics"],
                  json({{"producer", {{"pid", 4242}, {"x", true}}}}));

        // Consumers of an unregistered channel are stored; the second document wins.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ghost"}, {"uid", "g1"}, {"metrics", {{"n", 1}}}});
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ghost"}, {"uid", "g1"}, {"metrics", {{"n", 2}}}});
        // This report and the next two leave nothing in the store: metrics that are no object, no
        // uid at all, and a uid that is a number. The comparison of "ghost" below therefore finds
        // "g1" alone.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ghost"}, {"uid", "g2"}, {"metrics", "not an object"}});
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ghost"}, {"metrics", {{"n", 3}}}});
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ghost"}, {"uid", 5}, {"metrics", {{"n", 4}}}});
        other.send("HEARTBEAT_REQ", {{"channel_name", "lab.forced"}, {"producer_pid", 9}, {"metrics", {{"f", 1}}}});
        // There is no order between different connections, so without this round trip the
        // consumer's query could overtake the heartbeat sent by `other`.
        ASSERT_TRUE(other.quiet_then_answers(10ms)); // the heartbeat is taken before the query
        const json all = ask_json(consumer, "METRICS_REQ", json::object(), "METRICS_ACK");
        EXPECT_EQ(all["status"], "success");
        EXPECT_EQ(all["channels"]["ghost"], json({{"consumers", {{"g1", {{"n", 2}}}}}}));
        // The three are "lab.m", "lab.forced" and "ghost". The channels "lab.noshm" and
        // "lab.noname" are registered but have sent no metrics, so they do not appear.
        EXPECT_EQ(all["channels"].size(), 3u) << all.dump();
        EXPECT_TRUE(log.has("Broker: METRICS_REPORT_REQ missing channel_name or uid"));
        EXPECT_TRUE(log.has("Broker: malformed JSON"));

        // The public texts are the wire answers (the METRICS_ACK without its block report).
        json without_blocks = all;
        without_blocks.erase("shm_blocks");
        EXPECT_EQ(broker.impl().query_metrics_json_str(""), without_blocks.dump());
        const json blocks = ask_json(consumer, "SHM_BLOCK_QUERY_REQ", json::object(), "SHM_BLOCK_QUERY_ACK");
        EXPECT_EQ(broker.impl().query_shm_blocks_json_str(""), blocks.dump());
        EXPECT_EQ(all["shm_blocks"], blocks);
        // Only the channels with shared memory and a segment name are listed.
        ASSERT_EQ(blocks["blocks"].size(), 2u) << blocks.dump();
        for (const json &b : blocks["blocks"]) EXPECT_TRUE(b["channel"] == "lab.m" || b["channel"] == "lab.forced");

        // "channel_name" is not SHM_BLOCK_QUERY_REQ's key: all channels.
        EXPECT_EQ(ask_json(consumer, "SHM_BLOCK_QUERY_REQ", {{"channel_name", "lab.m"}}, "SHM_BLOCK_QUERY_ACK"),
                  blocks);
        // With the right key the list shrinks to one entry, and that entry equals the one embedded
        // in the METRICS_ACK for the same channel.
        EXPECT_EQ(ask_json(consumer, "SHM_BLOCK_QUERY_REQ", {{"channel", "lab.m"}}, "SHM_BLOCK_QUERY_ACK"),
                  json({{"status", "success"}, {"blocks", json::array({m_block})}}));
        // A channel without documents is no error: the answer is a success with empty metrics and
        // an empty block list.
        EXPECT_EQ(ask_json(consumer, "METRICS_REQ", {{"channel_name", "none"}}, "METRICS_ACK"),
                  json({{"status", "success"},
                        {"channel", "none"},
                        {"metrics", json::object()},
                        {"shm_blocks", {{"status", "success"}, {"blocks", json::array()}}}}));

        // Deregistered or force-shut: the channel's documents go with it.
        deregistered(producer, "lab.m");
        // The call is a request that the broker carries out later, so the removal is polled for
        // before the store is read.
        broker.impl().request_close_channel("lab.forced");
        quorvane::test::eventually([&] { return broker.status_of("lab.forced") == "absent"; }, 5s, 50ms);
        ASSERT_EQ(broker.status_of("lab.forced"), "absent");
        const json after = json::parse(broker.impl().query_metrics_json_str(""));
        EXPECT_FALSE(after["channels"].contains("lab.m")) << after.dump();
        EXPECT_FALSE(after["channels"].contains("lab.forced")) << after.dump();
    });
}

// However a channel ends, its documents go: a heartbeat time-out followed by
// the forced shutdown, and a takeover by another producer (the old producer's
// document; the consumers' stay with the channel).
TEST(BrokerMetrics, DocumentsGoWithTheChannel) {
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    // Long enough that both channels are registered before the first one times out.
    cfg.channel_timeout = 1s * time_scale();
    // With no grace the removal follows the time-out directly, so the wait further down has to
    // cover little more than the time-out itself.
    cfg.channel_shutdown_grace = 0s;
    LiveBroker broker(std::move(cfg));
    Client first(broker.endpoint(), "P1");
    Client second(broker.endpoint(), "P2");
    Client consumer(broker.endpoint(), "C1");
    const json doc{{"base", {{"n", 1}}}};
    for (const char *channel : {"lab.silent", "lab.taken"}) {
        registered(first, channel);
        // The documents of both channels come from the same two connections, so the channels
        // differ only in how they end.
        first.send("HEARTBEAT_REQ", {{"channel_name", channel}, {"producer_pid", 7}, {"metrics", doc}});
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", channel}, {"uid", "cu"}, {"metrics", {{"c", 1}}}});
    }
    // The store is read in-process below, past the message queues. A round trip on each sending
    // connection makes sure that its reports have been handled by then.
    ASSERT_TRUE(first.quiet_then_answers(10ms));
    ASSERT_TRUE(consumer.quiet_then_answers(10ms));
    const json before = json::parse(broker.impl().query_metrics_json_str(""));
    // Makes sure that there was a document to lose; without it, the absence checked at the end
    // would prove nothing.
    ASSERT_TRUE(before["channels"]["lab.silent"].contains("producer")) << before.dump();

    // Taken over under the same hash from another connection and pid.
    json takeover = reg("lab.taken");
    // Any other pid will do. Together with the second connection it makes this a different
    // producer, not the first one registering again.
    takeover["producer_pid"] = static_cast<uint64_t>(::getpid()) + 1;
    const auto [type, body] = second.ask("REG_REQ", takeover);
    ASSERT_EQ(type, "REG_ACK") << body;
    // The "producer" key is gone altogether, not left empty, while the consumer's report from
    // before the takeover is still there.
    EXPECT_EQ(json::parse(broker.impl().query_metrics_json_str("lab.taken"))["metrics"],
              json({{"consumers", {{"cu", {{"c", 1}}}}}}));

    // Silent past its time-out: closing, force-shut, removed, forgotten.
    const auto give_up = std::chrono::steady_clock::now() + scaled(20s);
    while (broker.status_of("lab.silent") != "absent" && std::chrono::steady_clock::now() < give_up) {
        // The beats keep "lab.taken" from timing out alongside the silent channel. They must come
        // from `second`, which is its producer since the takeover; beats from `first` would not
        // count.
        second.send("HEARTBEAT_REQ", {{"channel_name", "lab.taken"}});
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(broker.status_of("lab.silent"), "absent");
    const json after = json::parse(broker.impl().query_metrics_json_str(""));
    EXPECT_FALSE(after["channels"].contains("lab.silent")) << after.dump();
}

// A block that a producer in another process writes: its counters, and null
// once the producer has gone and its segment with it.
TEST(BrokerMetrics, BlockOfAProducerInAnotherProcess) {
    const std::string shm = unique_shm_name("brokermetrics");
    constexpr uint64_t kCommits = 3;
    // `ready` carries one byte from the child, its verdict on the setup. `release` never carries a
    // byte: the parent closes its write end, and the child's read then returns at end of file. For
    // that the child has to close its own copy of the write end first, or its read would wait for
    // ever.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The child is started before the broker exists, so it does not inherit a process with broker
    // threads running in it.
    const pid_t writer = spawn_child([&]() -> int {
        ::close(ready[0]);
        ::close(release[1]);
        bool ok = false;
        {
            std::vector<utils::ModuleDef> modules;
            modules.push_back(utils::Logger::GetLifecycleModule());
            modules.push_back(crypto::GetLifecycleModule());
            modules.push_back(hub::GetLifecycleModule());
            // The modules live as long as this inner block. The producer is declared after the
            // guard and so is destroyed first, while the modules it was created under are still
            // up.
            utils::LifecycleGuard guard(std::move(modules));
            utils::Logger::instance().set_logfile("/dev/null");
            hub::DataBlockConfig c;
            c.shared_secret = 0x5eed;
            c.physical_page_size = 4096;
            c.logical_unit_size = 64;
            // Shows up again as "slot_count" in the report. Three commits into four slots also
            // mean that the ring does not wrap.
            c.ring_buffer_capacity = 4;
            c.policy = hub::DataBlockPolicy::RingBuffer;
            c.consumer_sync_policy = hub::ConsumerSyncPolicy::Latest_only;
            auto producer =
                hub::create_datablock_producer_impl(shm, hub::DataBlockPolicy::RingBuffer, c, nullptr, nullptr);
            ok = producer != nullptr;
            // `ok` starts out false when no producer was created, so the loop body never touches a
            // null pointer; the first failing slot ends the loop.
            for (uint64_t i = 0; ok && i < kCommits; ++i) {
                auto h = producer->acquire_write_slot(5000);
                ok = h && h->commit(64) && producer->release_write_slot(*h);
            }
            // A failure is reported as well, so the parent stops at its check of the byte and does
            // not wait for a child that has given up.
            const char byte = ok ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            // While the child blocks here its producer and the segment stay alive, which gives the
            // broker a live block to read.
            char wait;
            (void)!::read(release[0], &wait, 1); // until the parent closes its end
        }
        return ok ? 0 : 1;
    });
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // The parent has closed its own write end, so if the child dies before reporting, this read
    // returns 0 and the assertion fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
    {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        LiveBroker broker(std::move(cfg));
        Client producer(broker.endpoint(), "P1");
        // The parent registers the name of a segment that the child created: the broker finds the
        // block by the registered name, whoever wrote it.
        registered(producer, "lab.block", {{"has_shared_memory", true}, {"shm_name", shm}});
        const json live = ask_json(producer, "SHM_BLOCK_QUERY_REQ", {{"channel", "lab.block"}}, "SHM_BLOCK_QUERY_ACK");
        ASSERT_EQ(live["blocks"].size(), 1u);
        const json &m = live["blocks"][0]["shm_metrics"];
        ASSERT_TRUE(m.is_object()) << live.dump();
        EXPECT_EQ(m.size(), 25u);
        // One count for each committed slot, 3 in all, read from memory that another process
        // wrote.
        EXPECT_EQ(m["total_slots_written"], kCommits);
        EXPECT_EQ(m["slot_count"], 4u);
        for (const auto &[key, value] : m.items()) EXPECT_TRUE(value.is_number_unsigned()) << key;

        ::close(release[1]);
        // Closing the pipe end above lets the child leave its read. Waiting for its exit means its
        // producer has been torn down before the next query.
        EXPECT_EQ(wait_child(writer).exit_code, 0);
        // Removes the name in case it is still there, so that the next query cannot open the
        // segment. The result is not checked.
        platform::shm_unlink(shm.c_str());
        const json gone = ask_json(producer, "SHM_BLOCK_QUERY_REQ", {{"channel", "lab.block"}}, "SHM_BLOCK_QUERY_ACK");
        // The channel is still registered, so it stays in the list; only its counters turn to
        // null.
        ASSERT_EQ(gone["blocks"].size(), 1u);
        EXPECT_TRUE(gone["blocks"][0]["shm_metrics"].is_null()) << gone.dump();
        EXPECT_EQ(gone["blocks"][0]["producer"]["pid"], static_cast<uint64_t>(::getpid()));
    }
}

TEST(BrokerMetrics, ConsumerDocumentsAreBounded) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        LiveBroker broker(std::move(cfg));
        Client consumer(broker.endpoint(), "C1");
        // The 4,096 reports are spread over "ch0" to "ch6", which shows that the limit counts the
        // whole store and not one channel. As 4,096 is 7 × 585 + 1, "ch0" gets 586 documents and
        // the others 585 each.
        for (int i = 0; i < 4096; ++i)
            consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ch" + std::to_string(i % 7)},
                                                 {"uid", "u" + std::to_string(i)},
                                                 {"metrics", {{"i", i}}}});
        // A new uid would be document 4,097 and is refused.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ch0"}, {"uid", "one-more"}, {"metrics", {{"i", 0}}}});
        // The uid "u0" already has its document in "ch0" (0 % 7 = 0), so this report replaces it
        // and is taken although the store is full.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ch0"}, {"uid", "u0"}, {"metrics", {{"i", -1}}}});
        // {"s":"…"} of 16,385 bytes in compact text.
        const std::string big(16'385 - 8, 'x');
        // The frame {"s":""} is 8 bytes, so 16,377 letters make 16,385, one over the limit. The
        // store is full at this point too, yet the log line expected below names the size.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "big"}, {"uid", "b"}, {"metrics", {{"s", big}}}});
        // Some 4,100 reports are queued ahead (one per pass; slow under sanitizers).
        const json all = ask_json(consumer, "METRICS_REQ", json::object(), "METRICS_ACK", 120s);
        std::size_t stored = 0;
        for (const auto &[name, doc] : all["channels"].items()) stored += doc["consumers"].size();
        EXPECT_EQ(stored, 4096u);
        EXPECT_EQ(all["channels"]["ch0"]["consumers"]["u0"], json({{"i", -1}}));
        EXPECT_FALSE(all["channels"]["ch0"]["consumers"].contains("one-more"));
        // A refused report does not leave an empty channel entry behind.
        EXPECT_FALSE(all["channels"].contains("big"));
        EXPECT_TRUE(log.has("Broker: METRICS_REPORT_REQ for 'ch0' uid='one-more' not stored: store full (4096 "
                            "consumer documents)"));
        EXPECT_TRUE(log.has("Broker: METRICS_REPORT_REQ for 'big' uid='b' not stored: document over 16384 bytes"));
        // A replacement of exactly 16,384 bytes is taken in a full store.
        const std::string fits(16'384 - 8, 'y');
        // The uid "u1" sits in "ch1" (1 % 7 = 1), so the count does not change. With 16,376
        // letters and the 8 bytes around them the document is exactly at the limit.
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ch1"}, {"uid", "u1"}, {"metrics", {{"s", fits}}}});
        // A producer's DEREG_REQ frees its channel's documents.
        Client producer(broker.endpoint(), "P1");
        registered(producer, "ch0");
        // The helper returns after the DEREG_ACK, so the report below, sent on another connection,
        // cannot overtake the withdrawal that makes room for it.
        deregistered(producer, "ch0");
        consumer.send("METRICS_REPORT_REQ", {{"channel_name", "ch0"}, {"uid", "one-more"}, {"metrics", {{"i", 0}}}});
        const json later = ask_json(consumer, "METRICS_REQ", json::object(), "METRICS_ACK");
        EXPECT_EQ(later["channels"]["ch1"]["consumers"]["u1"]["s"], fits);
        // The 586 earlier documents of "ch0" are gone, and the uid refused before is now its
        // single entry.
        EXPECT_EQ(later["channels"]["ch0"], json({{"consumers", {{"one-more", {{"i", 0}}}}}}));
    });
}

} // namespace
} // namespace quorvane::test::broker_metrics
