// Records from a producer script to a consumer on another process: over the
// shared-memory ring (Sequential, checksums, flexzone, secret) and over a
// ZeroMQ PUSH queue; then a consumer's control message makes the script stop
// the role, and the broker, the consumer and /dev/shm see it gone.
#include <gtest/gtest.h>

#include "support/program_runner.hpp"
#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr uint64_t kRecords = 40;

// The probe's counters of a finished read: all N arrived in order, intact.
void expect_clean_read(const std::map<std::string, std::string> &f, bool shm) {
    ASSERT_FALSE(f.empty());
    EXPECT_GE(std::stoull(f.at("n")), kRecords);
    EXPECT_EQ(std::stoull(f.at("last")) - std::stoull(f.at("first")) + 1, std::stoull(f.at("n")));
    for (const char *key : {"gaps", "disorder", "bad_payload", "t_back"}) EXPECT_EQ(f.at(key), "0") << key;
    if (shm) {
        EXPECT_EQ(f.at("bad_checksum"), "0");
        EXPECT_EQ(f.at("bad_flexzone"), "0");
    } else {
        for (const char *key : {"q_gaps", "q_overflow", "q_frame_errors"}) EXPECT_EQ(f.at(key), "0") << key;
    }
}

TEST(ProducerRunDataPath, ShmSequentialRecordsThenAControlMessageStopsTheRole) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("seq");
    RoleDir role(hub, channel);
    ASSERT_EQ(role.config["shm"].value("reader_sync_policy", "sequential"), "sequential");
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = kRecords});
    const auto connected = consumer.wait_connected();
    ASSERT_TRUE(connected) << consumer.out() << consumer.err();
    const auto info = parse_fields(*connected);
    EXPECT_EQ(info.at("transport"), "shm");
    EXPECT_EQ(info.at("shm"), "1");
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();
    expect_clean_read(consumer.fields_of("done"), true);

    // The broker stores the hash the consumer computed on its own.
    const nlohmann::json disc = hub.discover(channel);
    ASSERT_TRUE(disc.is_object());
    EXPECT_EQ(disc["data_transport"], "shm");
    EXPECT_EQ(disc["schema_hash"], info.at("hash"));
    EXPECT_TRUE(disc["has_shared_memory"].get<bool>());
    EXPECT_FALSE(shm_entries_of(channel).empty());

    consumer.send_ctrl("msg", "stop");
    ASSERT_TRUE(wait_script(role, "stopping")) << read_file(script_log(role));
    EXPECT_EQ(producer.wait_exit(20s), 0) << producer.err();
    ASSERT_TRUE(wait_script(role, "on_stop normal "));
    const std::string log = read_file(script_log(role));
    EXPECT_NE(log.find(" 73746f70 "), std::string::npos) << log; // the bytes "stop", hex
    // api.stop() wakes the program's main thread, which stops the role: the
    // threads are joined and on_stop runs within about 150 ms (2x margin).
    const uint64_t stop_called = std::stoull(*line_after(log, "stopping "));
    const uint64_t on_stop_ran = std::stoull(line_after(log, "on_stop normal ")->c_str());
    EXPECT_LT(on_stop_ran - stop_called, 300'000'000ull) << (on_stop_ran - stop_called) / 1000 << " us";

    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: deregistered channel '" + channel + "'"));
    EXPECT_TRUE(hub.channel_row(channel).is_null());
    EXPECT_TRUE(shm_entries_of(channel).empty());
    EXPECT_TRUE(consumer.wait_out("channel_closing\n")) << consumer.out();
    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: CHANNEL_CLOSING_NOTIFY for '" + channel +
                                                  "' → consumer pid=" + std::to_string(consumer.pid())))
        << hub.log();
    consumer.close_stdin();
    EXPECT_EQ(consumer.wait_exit(), 0) << consumer.err();
}

TEST(ProducerRunDataPath, ZmqTransportDeliversEveryRecordToAZmqConsumer) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("zmq");
    RoleDir role(hub, channel);
    role.use_zmq_transport();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    const nlohmann::json disc = hub.discover(channel);
    ASSERT_TRUE(disc.is_object());
    EXPECT_EQ(disc["data_transport"], "zmq");
    EXPECT_EQ(disc["zmq_node_endpoint"], role.config["zmq_out_endpoint"]);
    EXPECT_EQ(disc["channel_pattern"], "PubSub");
    EXPECT_FALSE(disc["has_shared_memory"].get<bool>());
    EXPECT_TRUE(shm_entries_of(channel).empty());

    // The records held for the consumer arrive at once when it connects; its
    // own reader ring drops the oldest when full before the reading thread
    // runs (a loaded machine), so it gets room for all of them.
    ConsumerProbe consumer(hub, {.channel = channel, .queue = "zmq", .count = kRecords, .zmq_depth = 4096});
    const auto connected = consumer.wait_connected();
    ASSERT_TRUE(connected) << consumer.out() << consumer.err();
    const auto info = parse_fields(*connected);
    EXPECT_EQ(info.at("transport"), "zmq");
    EXPECT_EQ(info.at("endpoint"), role.config["zmq_out_endpoint"]);
    EXPECT_EQ(disc["schema_hash"], info.at("hash")); // items carry its first 8 bytes as their tag
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();
    expect_clean_read(consumer.fields_of("done"), false);
    // "block": records made before the consumer came wait for it, none is lost.
    EXPECT_EQ(consumer.fields_of("done").at("first"), "0");

    stop_and_expect_clean(producer, hub, role);
    consumer.close_stdin();
    EXPECT_EQ(consumer.wait_exit(), 0) << consumer.err();
}

// The consumer's own hash is what makes the checks above mean something: a
// producer whose layout differs by one byte of one field is refused.
TEST(ProducerRunDataPath, AConsumerExpectingAnotherLayoutIsRefused) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("layout");
    RoleDir role(hub, channel);
    role.config["slot_schema"]["fields"][3]["length"] = 15;
    role.save();
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = 1});
    EXPECT_FALSE(consumer.wait_connected());
    EXPECT_NE(consumer.out().find("connect_failed consumer"), std::string::npos) << consumer.out();
    EXPECT_EQ(consumer.wait_exit(), 3);
    EXPECT_EQ(hub.channel_row(channel).value("consumer_count", -1), 0);
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
