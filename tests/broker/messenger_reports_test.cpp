// The report side of the broker client (notify, broadcast, metrics report,
// checksum report, query_shm_blocks) against the real broker, checked at the
// receiving messengers' callbacks and in the broker's store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/messenger.hpp"
#include "support/live_broker.hpp"
#include "support/live_hub.hpp" // kLibraryWaitsScaled: the messengers' reply waits stretch with the scale
#include "support/logged_scenario.hpp"

namespace quorvane::test::messenger_reports {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What one messenger's channel callback saw, as "event body".
class Inbox {
public:
    // The lambda holds a plain pointer to this Inbox, so the Inbox must stay in place for as long
    // as a messenger may still call it.
    hub::Messenger::ChannelErrorCallback callback() {
        return [this](std::string event, json body) {
            std::lock_guard lock(mutex_);
            // Body keys are dumped in sorted order, so the stored text can be compared with an
            // expected `json` whatever order that was written in.
            seen_.push_back(event + " " + body.dump());
            cv_.notify_all();
        };
    }
    // The next notice within `timeout`, or "<none>".
    std::string next(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // The predicate compares the read position with the count, so a notice that came before
        // the call is returned at once and a spurious wake-up does not end the wait.
        if (!cv_.wait_for(lock, scaled(timeout), [this] { return taken_ < seen_.size(); })) return "<none>";
        // Entries stay in the vector and only the index moves: each notice is handed out once, in
        // order of arrival.
        return seen_[taken_++];
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
    // Index of the first notice not yet handed out, at most `seen_.size()`; guarded by `mutex_`
    // like the vector.
    std::size_t taken_ = 0;
};

TEST(MessengerReports, AgainstTheRealBroker) {
    run_logged_scenario(
        [](const ScenarioLog &log) {
            const RowBudget budget;
            broker::BrokerService::Config cfg;
            cfg.use_curve = false;
            // The checksum report checked further down names this policy as "notify_only".
            cfg.checksum_error_policy = broker::ChecksumErrorPolicy::NotifyOnly;
            // The producer's beats come from a messenger thread that a loaded
            // machine starves; the row does not test the time-out.
            cfg.channel_timeout = scaled_s(cfg.channel_timeout);
            LiveBroker broker(std::move(cfg));
            const std::string shm = "qv_msgr_" + std::to_string(::getpid());

            hub::Messenger producer, consumer, sender;
            for (hub::Messenger *m : {&producer, &consumer, &sender}) ASSERT_TRUE(m->connect(broker.endpoint()));
            Inbox at_producer, at_consumer;
            // Both callbacks are set before either registration, so a notice sent right after one
            // already finds its receiver.
            producer.on_channel_error("lab.r", at_producer.callback());
            consumer.on_channel_error("lab.r", at_consumer.callback());
            hub::ProducerInfo info;
            info.shm_name = shm;
            info.producer_pid = static_cast<uint64_t>(::getpid());
            info.has_shared_memory = true;
            producer.register_producer("lab.r", info);
            // Past the messenger's own wait for the answer (5 s, scaled):
            // a starved process may take most of it to connect.
            eventually([&] { return broker.status_of("lab.r") == "Ready"; }, budget.until(10s), 20ms);
            // The poll's own result is dropped, so the state is read again here. Ready takes a
            // heartbeat on top of the registration, so both have reached the broker.
            ASSERT_EQ(broker.status_of("lab.r"), "Ready");
            hub::ConsumerInfo cinfo;
            consumer.register_consumer("lab.r", cinfo);
            // The registration's outcome is awaited in the broker's log. Without this wait the
            // broadcast below, sent by another messenger, could be handled before the consumer
            // belongs to the channel.
            ASSERT_TRUE(log.wait_for("Broker: consumer registered for channel 'lab.r'", budget.until(10s)));

            sender.enqueue_channel_notify("lab.r", "UID-S", "ping", "d");
            const json notice{{"channel_name", "lab.r"},
                              {"data", "d"},
                              {"event", "ping"},
                              {"originator_uid", ""},
                              {"sender_uid", "UID-S"}};
            EXPECT_EQ(at_producer.next(), "ping " + notice.dump());
            sender.enqueue_channel_broadcast("lab.r", "UID-S", "m", "");
            const std::string bcast = "broadcast " + json{{"channel_name", "lab.r"},
                                                          {"event", "broadcast"},
                                                          {"message", "m"},
                                                          {"sender_uid", "UID-S"}}
                                                         .dump();
            // This also shows that the ping went to the producer alone: had the consumer received
            // it, it would be the first entry here.
            EXPECT_EQ(at_consumer.next(), bcast);
            EXPECT_EQ(at_producer.next(), bcast);

            consumer.report_checksum_error("lab.r", 3, "digest differs");
            const std::string report_producer = at_producer.next();
            const std::string report_consumer = at_consumer.next();
            // The reporting consumer hears of its own report, in the same text as the producer.
            EXPECT_EQ(report_producer, report_consumer);
            EXPECT_NE(report_producer.find(R"("broker_action":"notify_only")"), std::string::npos) << report_producer;
            EXPECT_NE(report_producer.find(R"("slot_index":3)"), std::string::npos) << report_producer;
            EXPECT_TRUE(log.has("Broker: Cat2 checksum error on 'lab.r' slot=3"));

            consumer.enqueue_metrics_report("lab.r", "CU-1", json{{"read", 9}});
            std::string stored;
            // The report brings no answer to wait for, so the store is polled. `stored` keeps the
            // last text read, which the exact comparison below then uses, also after a time-out.
            eventually([&] {
                stored = broker.impl().query_metrics_json_str("lab.r");
                return stored.find("CU-1") != std::string::npos;
            }, budget.until(10s), 20ms);
            EXPECT_EQ(stored, R"({"channel":"lab.r","metrics":{"consumers":{"CU-1":{"read":9}}},"status":"success"})");
            const std::string blocks = sender.query_shm_blocks("lab.r");
            // The answer over the wire and the broker's in-process text must agree byte for byte.
            EXPECT_EQ(blocks, broker.impl().query_shm_blocks_json_str("lab.r"));
            EXPECT_NE(blocks.find(R"("shm_metrics":null)"), std::string::npos) << blocks;
            for (hub::Messenger *m : {&producer, &consumer, &sender}) m->disconnect();
        },
        ScenarioSetup().with_zmq_context().echoing_log(LogEcho::OnFailure));
}

} // namespace
} // namespace quorvane::test::messenger_reports
