// Control messages built and read in their three-frame form: the exact
// compact text of every body, strict reading of key types, and the records.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/broker_protocol.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/messaging/reg_req.hpp"
#include "hub/notifications.hpp"
#include "hub/registration_records.hpp"
#include "utils/format_tools.hpp"

namespace {

using namespace quorvane::hub;
using namespace quorvane::hub::protocol;

// Raw form of the schema hash, 32 bytes of 0xab. hash_hex() gives the same hash as the 64
// characters that travel in a body, so a test can hold the encoded form against the decoded one.
const std::string kHashBytes(32, '\xab');

// Spells the 64 digits by hand instead of calling bytes_to_hex. The registration rows build their
// hash with bytes_to_hex(kHashBytes) and compare it with this text, so a fault in the conversion
// cannot hide on both sides of the comparison.
std::string hash_hex() {
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += "ab";
    }
    return out;
}

// One row of the message table: a body made by a builder and the exact text it must become on the
// wire. The rows feed MessageTable, and the REG_REQ ones are used again by the RegReq test.
struct MessageCase {
    // Also becomes the suffix of the gtest name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char *name;
    // A view that owns nothing: the text behind it has to outlive the row.
    std::string_view type;
    json body;
    // Compared byte for byte, so it has no spaces and lists its keys in sorted order, as
    // nlohmann::json writes an object.
    std::string expected;
};

// Builds the records first and the table after them. A new message needs a row here; encoding,
// decoding and check_body are then exercised for it without another test.
std::vector<MessageCase> message_cases() {
    // The base registration. Fields it does not set, such as actor_name or inbox_endpoint, must be
    // missing from the body and not appear as empty strings, which the reg_req_create row pins
    // down.
    ChannelRegistration reg;
    reg.channel_name = "lab.temp";
    reg.shm_name = "lab.temp";
    reg.channel_pattern = channel_pattern_to_str(ChannelPattern::Pipeline);
    reg.has_shared_memory = true;
    reg.schema_hash_hex = quorvane::format_tools::bytes_to_hex(kHashBytes);
    reg.schema_version = 3;
    reg.producer_pid = 4242;
    reg.zmq_ctrl_endpoint = "tcp://127.0.0.1:5001";
    reg.zmq_data_endpoint = "tcp://127.0.0.1:5002";
    reg.zmq_pubkey = "PK";

    // Copies the base and fills the remaining optional fields, so the difference between the first
    // two expected texts is just the keys added here.
    ChannelRegistration full = reg;
    full.actor_name = "sensor";
    full.actor_uid = "PROD-1";
    full.schema_id = "lab.temp.v1";
    full.schema_blds = "f64";
    full.data_transport = "zmq";
    full.zmq_node_endpoint = "tcp://127.0.0.1:5003";
    full.inbox_endpoint = "tcp://127.0.0.1:5004";
    full.inbox_schema_json = "[]";
    full.inbox_packing = "packed";

    // Shows two different rules for leaving keys out: a data_transport of "shm" is not written at
    // all, while an empty zmq_data_endpoint is still written as "".
    ChannelRegistration shm_transport = reg;
    shm_transport.data_transport = "shm";
    shm_transport.channel_pattern = channel_pattern_to_str(ChannelPattern::Bidir);
    shm_transport.zmq_data_endpoint = "";

    // Input for the other make_reg_req overload, which takes the channel name apart from the
    // record. Its body differs from the registration one: it carries a msg_type key, and it writes
    // the unset zmq_data_endpoint and zmq_pubkey as "".
    ProducerInfo pinfo;
    pinfo.shm_name = "";
    pinfo.producer_pid = 7;
    pinfo.schema_hash = "";
    pinfo.schema_version = 0;
    pinfo.has_shared_memory = false;
    pinfo.channel_pattern = ChannelPattern::PubSub;
    pinfo.zmq_ctrl_endpoint = "tcp://h:1";

    // data_transport is not set here, yet the expected DISC_ACK holds "data_transport":"shm". The
    // reply spells the default out, where REG_REQ leaves it out.
    DiscoveryReply disc;
    disc.shm_name = "lab.temp";
    disc.schema_hash = hash_hex();
    disc.schema_version = 3;
    disc.consumer_count = 2;
    disc.has_shared_memory = true;
    disc.channel_pattern = ChannelPattern::Bidir;
    disc.zmq_ctrl_endpoint = "tcp://127.0.0.1:5001";
    disc.zmq_pubkey = "PK";

    // Short name for splicing the hash into the raw strings below. Adjacent literals are joined
    // before the + applies, so each spliced row becomes one std::string.
    const std::string H = hash_hex();
    // Key order in the expected text is alphabetical whatever order the builder used: metrics
    // given as z then a come out as {"a":2,"z":1}. Paired rows show when an optional key is
    // dropped: a heartbeat with an empty metrics object has no metrics key, while one with the
    // string "x" keeps it. A relay's empty payload, by contrast, is written as "".
    return {
        {"reg_req_create", kRegReq, make_reg_req(reg),
         R"({"channel_name":"lab.temp","channel_pattern":"Pipeline","has_shared_memory":true,"producer_pid":4242,)"
         R"("schema_hash":")" + H + R"(","schema_version":3,"shm_name":"lab.temp",)"
         R"("zmq_ctrl_endpoint":"tcp://127.0.0.1:5001","zmq_data_endpoint":"tcp://127.0.0.1:5002","zmq_pubkey":"PK"})"},
        {"reg_req_create_all_keys", kRegReq, make_reg_req(full),
         R"({"actor_name":"sensor","actor_uid":"PROD-1","channel_name":"lab.temp","channel_pattern":"Pipeline",)"
         R"("data_transport":"zmq","has_shared_memory":true,"inbox_endpoint":"tcp://127.0.0.1:5004",)"
         R"("inbox_packing":"packed","inbox_schema_json":"[]","producer_pid":4242,"schema_blds":"f64",)"
         R"("schema_hash":")" + H + R"(","schema_id":"lab.temp.v1","schema_version":3,"shm_name":"lab.temp",)"
         R"("zmq_ctrl_endpoint":"tcp://127.0.0.1:5001","zmq_data_endpoint":"tcp://127.0.0.1:5002",)"
         R"("zmq_node_endpoint":"tcp://127.0.0.1:5003","zmq_pubkey":"PK"})"},
        {"reg_req_shm_transport_bidir", kRegReq, make_reg_req(shm_transport),
         R"({"channel_name":"lab.temp","channel_pattern":"Bidir","has_shared_memory":true,"producer_pid":4242,)"
         R"("schema_hash":")" + H + R"(","schema_version":3,"shm_name":"lab.temp",)"
         R"("zmq_ctrl_endpoint":"tcp://127.0.0.1:5001","zmq_data_endpoint":"","zmq_pubkey":"PK"})"},
        {"reg_req_register_producer", kRegReq, make_reg_req("ch", pinfo),
         R"({"channel_name":"ch","channel_pattern":"PubSub","has_shared_memory":false,"msg_type":"REG_REQ",)"
         R"("producer_pid":7,"schema_hash":"","schema_version":0,"shm_name":"","zmq_ctrl_endpoint":"tcp://h:1",)"
         R"("zmq_data_endpoint":"","zmq_pubkey":""})"},
        {"reg_ack", kRegAck, make_reg_ack("ch"),
         R"({"channel_id":"ch","message":"Producer registered successfully","status":"success"})"},
        {"reg_ack_correlated", kRegAck, make_reg_ack("ch", "c-1"),
         R"({"channel_id":"ch","correlation_id":"c-1","message":"Producer registered successfully","status":"success"})"},
        {"dereg_req", kDeregReq, make_dereg_req("ch", 9), R"({"channel_name":"ch","producer_pid":9})"},
        {"dereg_ack", kDeregAck, make_dereg_ack(), R"({"message":"Producer deregistered successfully","status":"success"})"},
        {"consumer_reg_req", kConsumerRegReq, make_consumer_reg_req("ch", 11),
         R"({"channel_name":"ch","consumer_hostname":"","consumer_pid":11})"},
        {"consumer_reg_req_all_keys", kConsumerRegReq, make_consumer_reg_req("ch", 11, "CONS-1", "viewer", "id.v1", "zmq"),
         R"({"channel_name":"ch","consumer_hostname":"","consumer_name":"viewer","consumer_pid":11,)"
         R"("consumer_queue_type":"zmq","consumer_uid":"CONS-1","expected_schema_id":"id.v1"})"},
        {"consumer_reg_ack", kConsumerRegAck, make_consumer_reg_ack("ch"),
         R"({"channel_name":"ch","message":"Consumer registered successfully","status":"success"})"},
        {"consumer_dereg_req", kConsumerDeregReq, make_consumer_dereg_req("ch", 11), R"({"channel_name":"ch","consumer_pid":11})"},
        {"consumer_dereg_ack", kConsumerDeregAck, make_consumer_dereg_ack(),
         R"({"message":"Consumer deregistered successfully","status":"success"})"},
        {"disc_req", kDiscReq, make_disc_req("ch"), R"({"channel_name":"ch","msg_type":"DISC_REQ"})"},
        {"disc_ack", kDiscAck, make_disc_ack(disc),
         R"({"channel_pattern":"Bidir","consumer_count":2,"data_transport":"shm","has_shared_memory":true,)"
         R"("metadata":null,"schema_hash":")" + H + R"(","schema_version":3,"shm_name":"lab.temp","status":"success",)"
         R"("zmq_ctrl_endpoint":"tcp://127.0.0.1:5001","zmq_data_endpoint":"","zmq_node_endpoint":"","zmq_pubkey":"PK"})"},
        {"schema_req", kSchemaReq, make_schema_req("ch"), R"({"channel_name":"ch"})"},
        {"schema_ack", kSchemaAck, make_schema_ack("ch", "id.v1", "f64", "00"),
         R"({"blds":"f64","channel_name":"ch","schema_hash":"00","schema_id":"id.v1","status":"success"})"},
        {"channel_list_req", kChannelListReq, make_channel_list_req(), "{}"},
        {"channel_list_ack_empty", kChannelListAck, make_channel_list_ack(json::array()),
         R"({"channels":[],"status":"success"})"},
        {"channel_list_ack", kChannelListAck,
         make_channel_list_ack(json::array({json{{"name", "ch"}, {"producer_uid", "P"}, {"schema_id", ""},
                                                 {"consumer_count", 1}, {"status", "Ready"}}})),
         R"({"channels":[{"consumer_count":1,"name":"ch","producer_uid":"P","schema_id":"","status":"Ready"}],"status":"success"})"},
        {"role_presence_req", kRolePresenceReq, make_role_presence_req("U"), R"({"uid":"U"})"},
        {"role_presence_ack_found", kRolePresenceAck, make_role_presence_found("ch", "producer"),
         R"({"channel":"ch","present":true,"role":"producer"})"},
        {"role_presence_ack_missing_uid", kRolePresenceAck, make_role_presence_absent("missing uid"),
         R"({"error":"missing uid","present":false})"},
        {"role_info_req", kRoleInfoReq, make_role_info_req("U"), R"({"uid":"U"})"},
        {"role_info_ack_found", kRoleInfoAck, make_role_info_found("ch", "tcp://h:9", "aligned", json::array()),
         R"({"channel":"ch","found":true,"inbox_endpoint":"tcp://h:9","inbox_packing":"aligned","inbox_schema":[]})"},
        {"role_info_ack_not_found", kRoleInfoAck, make_role_info_not_found(), R"({"found":false})"},
        {"shm_block_query_req", kShmBlockQueryReq, make_shm_block_query_req(""), R"({"channel":""})"},
        {"shm_block_query_ack", kShmBlockQueryAck, make_shm_block_query_ack(json::array()),
         R"({"blocks":[],"status":"success"})"},
        {"metrics_req", kMetricsReq, make_metrics_req("ch"), R"({"channel_name":"ch"})"},
        {"metrics_ack_channel", kMetricsAck, make_metrics_ack_channel("ch", json::object()),
         R"({"channel":"ch","metrics":{},"status":"success"})"},
        {"metrics_ack_all", kMetricsAck, make_metrics_ack_all(json{{"ch", {{"producer", {{"pid", 5}}}}}}),
         R"({"channels":{"ch":{"producer":{"pid":5}}},"status":"success"})"},
        {"heartbeat_req", kHeartbeatReq, make_heartbeat_req("ch", 5), R"({"channel_name":"ch","producer_pid":5})"},
        {"heartbeat_req_empty_metrics", kHeartbeatReq, make_heartbeat_req("ch", 5, json::object()),
         R"({"channel_name":"ch","producer_pid":5})"},
        {"heartbeat_req_metrics", kHeartbeatReq, make_heartbeat_req("ch", 5, json{{"z", 1}, {"a", 2}}),
         R"({"channel_name":"ch","metrics":{"a":2,"z":1},"producer_pid":5})"},
        {"heartbeat_req_string_metrics", kHeartbeatReq, make_heartbeat_req("ch", 5, "x"),
         R"({"channel_name":"ch","metrics":"x","producer_pid":5})"},
        {"metrics_report_req", kMetricsReportReq, make_metrics_report_req("ch", "U", json{{"n", 1}}),
         R"({"channel_name":"ch","metrics":{"n":1},"uid":"U"})"},
        {"checksum_error_report", kChecksumErrorReport, make_checksum_error_report("ch", -1, "bad", 77),
         R"({"channel_name":"ch","error":"bad","reporter_pid":77,"slot_index":-1})"},
        {"channel_notify_req", kChannelNotifyReq, make_channel_notify_req("ch", "U", "ev"),
         R"({"event":"ev","sender_uid":"U","target_channel":"ch"})"},
        {"channel_notify_req_data", kChannelNotifyReq, make_channel_notify_req("ch", "U", "ev", "d"),
         R"({"data":"d","event":"ev","sender_uid":"U","target_channel":"ch"})"},
        {"channel_broadcast_req", kChannelBroadcastReq, make_channel_broadcast_req("ch", "U", "hi", "d"),
         R"({"data":"d","message":"hi","sender_uid":"U","target_channel":"ch"})"},
        {"error_reply", kError, make_error_reply(kErrUnknownMsgType, "Unknown message type: FOO", "c-9"),
         R"({"correlation_id":"c-9","error_code":"UNKNOWN_MSG_TYPE","message":"Unknown message type: FOO","status":"error"})"},
        {"error_reply_plain", kError, make_error_reply(kErrInvalidRequest, "Missing or empty 'channel_name'"),
         R"({"error_code":"INVALID_REQUEST","message":"Missing or empty 'channel_name'","status":"error"})"},
        // Notifications.
        {"closing_notify", kChannelClosingNotify, make_channel_closing_notify("ch", kReasonHeartbeatTimeout),
         R"({"channel_name":"ch","reason":"heartbeat_timeout"})"},
        {"force_shutdown", kForceShutdown, make_force_shutdown("ch"),
         R"({"channel_name":"ch","reason":"grace_period_expired"})"},
        {"consumer_died", kConsumerDiedNotify, make_consumer_died_notify("ch", 31, "host"),
         R"({"channel_name":"ch","consumer_hostname":"host","consumer_pid":31,"reason":"process_dead"})"},
        {"channel_error_notify", kChannelErrorNotify, make_channel_error_notify("ch", "aa", "bb", 8),
         R"({"attempted_pid":8,"attempted_schema_hash":"bb","channel_name":"ch","event":"schema_mismatch_attempt",)"
         R"("existing_schema_hash":"aa"})"},
        {"event_notify_form_a", kChannelEventNotify, make_channel_event_notify("ch", "ev", "U"),
         R"({"channel_name":"ch","event":"ev","originator_uid":"","sender_uid":"U"})"},
        {"event_notify_form_a_data", kChannelEventNotify, make_channel_event_notify("ch", "ev", "U", "d"),
         R"({"channel_name":"ch","data":"d","event":"ev","originator_uid":"","sender_uid":"U"})"},
        {"event_notify_form_b", kChannelEventNotify, make_relayed_channel_event_notify("ch", "ev", "U", "HUB-2", "p"),
         R"({"channel_name":"ch","data":"p","event":"ev","originator_uid":"HUB-2","sender_uid":"U"})"},
        {"event_notify_form_c", kChannelEventNotify,
         make_checksum_event_notify(make_checksum_error_report("ch", 4, "bad", 77)),
         R"({"broker_action":"notify_only","channel_name":"ch","error":"bad","reporter_pid":77,"slot_index":4})"},
        {"broadcast_notify", kChannelBroadcastNotify, make_channel_broadcast_notify("ch", "admin_shell", "hi"),
         R"({"channel_name":"ch","event":"broadcast","message":"hi","sender_uid":"admin_shell"})"},
        {"broadcast_notify_data", kChannelBroadcastNotify, make_channel_broadcast_notify("ch", "U", "hi", "d"),
         R"({"channel_name":"ch","data":"d","event":"broadcast","message":"hi","sender_uid":"U"})"},
        // Federation.
        {"hub_peer_hello", kHubPeerHello, make_hub_peer_hello("HUB-1"),
         R"({"hub_uid":"HUB-1","protocol_version":1,"subscribed_channels":[]})"},
        {"hub_peer_hello_ack", kHubPeerHelloAck, make_hub_peer_hello_ack({"a", "b"}, "HUB-2"),
         R"({"accepted_channels":["a","b"],"hub_uid":"HUB-2","status":"ok"})"},
        {"hub_peer_hello_reject", kHubPeerHelloAck, make_hub_peer_hello_reject(),
         R"({"reason":"hub_uid not in configured peers","status":"rejected"})"},
        {"hub_peer_bye", kHubPeerBye, make_hub_peer_bye("HUB-1"), R"({"hub_uid":"HUB-1"})"},
        {"hub_relay_msg", kHubRelayMsg, make_hub_relay_msg("ch", "HUB-2", make_relay_msg_id("HUB-2", 17), "ev", "U", ""),
         R"({"channel_name":"ch","event":"ev","msg_id":"HUB-2:17","originator_uid":"HUB-2","payload":"","relay":true,"sender_uid":"U"})"},
        {"hub_targeted_msg", kHubTargetedMsg, make_hub_targeted_msg("HUB-1", "ch", "HUB-2", "p"),
         R"({"channel_name":"ch","payload":"p","sender_uid":"HUB-2","target_hub_uid":"HUB-1"})"},
    };
}

// Empty fixture; it exists to carry the MessageCase parameter.
class MessageTable : public ::testing::TestWithParam<MessageCase> {};

// Takes each row out and back: the body is encoded, the three frames are compared as text, then
// the same frames are decoded and must give an equal body. Comparing text as well as JSON matters,
// since two bodies can be equal as JSON and still differ in spacing.
TEST_P(MessageTable, BuiltAsThreeCompactFramesAndReadBack) {
    const MessageCase &c = GetParam();
    const auto frames = encode_control(c.type, c.body);
    // Must stop the test on failure, because the lines below dereference the optional.
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ((*frames)[0], "C");
    EXPECT_EQ((*frames)[1], c.type);
    EXPECT_EQ((*frames)[2], c.expected);

    // The frames just produced are fed straight back, so encoder and decoder have to agree on the
    // frame order: "C", then the type, then the body.
    const ControlMessage msg = decode_control({(*frames)[0], (*frames)[1], (*frames)[2]});
    EXPECT_EQ(msg.type, c.type);
    EXPECT_EQ(msg.body, c.body);
    // Ties the table to the message specs: each body the builders make must also satisfy the
    // required keys and types that check_body enforces.
    EXPECT_NO_THROW(check_body(msg.type, msg.body));
}

// The lambda names each test after its row, so a failure reads as a message name and not as an
// index.
INSTANTIATE_TEST_SUITE_P(Protocol, MessageTable, ::testing::ValuesIn(message_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// What a role writes into REG_REQ is what the broker reads back; keys a role
// leaves out read as their defaults, and a key of the wrong type is named.
TEST(RegReq, TheBrokerReadsWhatARoleWrote) {
    // Starts as null and is filled from the row with all keys, which the later parts then alter
    // one key at a time.
    json full;
    for (const MessageCase &c : message_cases()) {
        // Leaves the four REG_REQ rows, three from a ChannelRegistration and one from a
        // ProducerInfo.
        if (c.type != kRegReq) continue;
        SCOPED_TRACE(c.name);
        json sent = c.body;
        // Just the ProducerInfo row has msg_type, and the ChannelRegistration overload never
        // writes it back, so it is removed before comparing. On the other rows the erase finds no
        // key and does nothing.
        sent.erase("msg_type");
        // A full round trip: body to record to body. A key that read_reg_req overlooked would be
        // missing or changed in the rebuilt body.
        EXPECT_EQ(make_reg_req(read_reg_req(c.body)), sent);
        if (std::string_view(c.name) == "reg_req_create_all_keys") full = c.body;
    }
    // Catches a renamed row: without the match above, full would still be null and the checks
    // below would test nothing useful.
    ASSERT_TRUE(full.is_object());
    EXPECT_EQ(read_reg_req(full).data_transport, "zmq");

    // producer_hostname and metadata are understood when reading but not produced when writing, so
    // rebuilding the body from extras gives full again without them.
    json with_extras = full;
    with_extras["producer_hostname"] = "bench-3";
    with_extras["metadata"] = json{{"rack", 4}};
    const ChannelRegistration extras = read_reg_req(with_extras);
    EXPECT_EQ(extras.producer_hostname, "bench-3");
    // The extra parentheses are needed: the preprocessor would otherwise split the macro argument
    // at the comma inside the braces.
    EXPECT_EQ(extras.metadata, (json{{"rack", 4}}));
    EXPECT_EQ(make_reg_req(extras), full); // never sent by a role
    // metadata is the lenient key: a value that is not an object reads as null, where the keys in
    // the loop below throw for a wrong type.
    with_extras["metadata"] = "not an object";
    EXPECT_TRUE(read_reg_req(with_extras).metadata.is_null());

    // With just the channel name given, the text fields fall back to "PubSub" and "shm", the pid
    // to 0 and the shared memory flag to false.
    const ChannelRegistration bare = read_reg_req(json{{"channel_name", "c"}});
    EXPECT_EQ(bare.channel_pattern, "PubSub");
    EXPECT_EQ(bare.data_transport, "shm");
    EXPECT_EQ(bare.producer_pid, 0u);
    EXPECT_FALSE(bare.has_shared_memory);

    // A sample across the declared types: text, numbers and a flag. An array is wrong for each of
    // them, so one bad value serves the whole loop.
    for (const char *key : {"shm_name", "producer_pid", "schema_version", "has_shared_memory", "inbox_packing"}) {
        SCOPED_TRACE(key);
        json bad = full;
        bad[key] = json::array();
        // Written as try and catch instead of EXPECT_THROW because the message matters too: it
        // must hold the key in single quotes, for example 'producer_pid', so that a log line tells
        // which key was wrong.
        try {
            (void)read_reg_req(bad);
            // Reached just when read_reg_req accepted the array.
            ADD_FAILURE() << "read a wrong type";
        } catch (const ProtocolError &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + key + "'"), std::string::npos) << e.what();
        }
    }
}

// Three frames are the minimum and a fourth is ignored. Too few frames, a body that does not parse
// and a body that parses to something other than an object all end in the same ProtocolError, so a
// caller has one exception type to catch.
TEST(ProtocolFraming, DecodeIgnoresExtraFramesAndRefusesShortOrBadMessages) {
    const auto msg = decode_control({"C", "FORCE_SHUTDOWN", R"({"channel_name":"x"})", "extra"});
    EXPECT_EQ(msg.type, "FORCE_SHUTDOWN");
    EXPECT_EQ(msg.body.at("channel_name"), "x");

    EXPECT_THROW(decode_control({"C", "FORCE_SHUTDOWN"}), ProtocolError);
    // A parse failure must surface as ProtocolError and not as nlohmann's own exception.
    EXPECT_THROW(decode_control({"C", "X", "not json"}), ProtocolError);
    // Valid JSON, but a body has to be an object.
    EXPECT_THROW(decode_control({"C", "X", "[1,2]"}), ProtocolError);
}

// Encoding reports failure through the empty optional and the error text, not by throwing, so a
// caller has to check the result before using the frames.
TEST(ProtocolFraming, BodyWithInvalidUtf8CannotBeEncoded) {
    std::string error;
    // The bytes 0xff and 0xfe never occur in valid UTF-8. The length 5 counts the three letters
    // and those two bytes.
    const auto frames = encode_control(kDiscReq, make_disc_req(std::string("bad\xff\xfe", 5)), &error);
    EXPECT_FALSE(frames.has_value());
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
}

TEST(ProtocolFraming, NonAsciiTextIsWrittenAsUtf8) {
    const auto frames = encode_control(kSchemaReq, make_schema_req("temp\xc2\xb0"));
    ASSERT_TRUE(frames);
    EXPECT_EQ((*frames)[2], "{\"channel_name\":\"temp\xc2\xb0\"}");
}

// Strict reading: nlohmann would give -1 as 18446744073709551615. A
// non-negative fraction is read as an unsigned count with the fraction cut.
struct StrictCase {
    // Body text with the single key "k". Each flag below says whether the getter of that type must
    // accept the value; false means it must throw ProtocolError.
    const char *text;
    bool unsigned_ok;
    bool unsigned32_ok;
    bool integer_ok;
    bool bool_ok;
    bool string_ok;
};

// Runs each value through all five getters, which makes the edges between the types visible. The
// checks cover acceptance alone, not the value returned.
TEST(ProtocolStrictReading, EachKeyMustHoldItsDeclaredType) {
    // The large numbers sit on the limits. 4294967295 is the last value that fits 32 bits, so
    // adding one fails just the 32-bit getter. 18446744073709551615 fits an unsigned 64-bit number
    // but is too large for a signed one. The fraction 1.5 passes as unsigned but not as integer,
    // and true is never taken for a number.
    const StrictCase cases[] = {
        {R"({"k":5})", true, true, true, false, false},
        {R"({"k":-1})", false, false, true, false, false},
        {R"({"k":1.5})", true, true, false, false, false},
        {R"({"k":-2.5})", false, false, false, false, false},
        {R"({"k":4294967295})", true, true, true, false, false},
        {R"({"k":4294967296})", true, false, true, false, false},
        {R"({"k":18446744073709551615})", true, false, false, false, false},
        {R"({"k":true})", false, false, false, true, false},
        {R"({"k":"5"})", false, false, false, false, true},
        {R"({"k":null})", false, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Parsed from text, so each number has the JSON type a received message would give it: 5
        // unsigned, -1 signed, 1.5 floating point.
        const json body = parse_body(c.text);
        // Turns "throws or not" into a bool to compare with the flag. It catches ProtocolError
        // alone, so an nlohmann exception leaking from a getter still fails the test.
        auto ok = [&](auto fn) {
            try {
                fn();
                return true;
            } catch (const ProtocolError &) {
                return false;
            }
        };
        EXPECT_EQ(ok([&] { (void)get_unsigned(body, "k"); }), c.unsigned_ok);
        EXPECT_EQ(ok([&] { (void)get_unsigned32(body, "k"); }), c.unsigned32_ok);
        EXPECT_EQ(ok([&] { (void)get_integer(body, "k"); }), c.integer_ok);
        EXPECT_EQ(ok([&] { (void)get_bool(body, "k"); }), c.bool_ok);
        EXPECT_EQ(ok([&] { (void)get_string(body, "k"); }), c.string_ok);
    }
    // A missing key gives the caller's default, while the null row above is refused by each
    // getter: a key that is present has to hold a proper value.
    const json empty = json::object();
    EXPECT_EQ(get_unsigned(empty, "k", 9), 9u);
    EXPECT_EQ(get_string(empty, "k", "d"), "d");
    EXPECT_TRUE(get_bool(empty, "k", true));
}

// Each case breaks one rule of check_body: a negative pid, a missing required key, a number beyond
// 32 bits, a negative count, a wrongly typed optional key and a type without a spec.
TEST(ProtocolStrictReading, CheckBodyRejectsWrongTypesAndMissingKeys) {
    EXPECT_THROW(check_body(kHeartbeatReq, parse_body(R"({"channel_name":"c","producer_pid":-1})")), ProtocolError);
    EXPECT_THROW(check_body(kHeartbeatReq, parse_body(R"({"channel_name":"c"})")), ProtocolError);
    // Starts from a reply built with defaults and then spoils one key, so the rejection can come
    // from that key alone. 4294967296 is one more than 32 bits can hold.
    json big_version = make_disc_ack({});
    big_version["schema_version"] = 4294967296ULL;
    EXPECT_THROW(check_body(kDiscAck, big_version), ProtocolError);
    json fractional_count = make_disc_ack({});
    fractional_count["consumer_count"] = -1.5; // a fraction is cut, a negative count refused
    EXPECT_THROW(check_body(kDiscAck, fractional_count), ProtocolError);
    // correlation_id may be absent, as in the plain REG_ACK row, but once present it has to be
    // text.
    json numeric_correlation = make_reg_ack("c");
    numeric_correlation["correlation_id"] = 5;
    EXPECT_THROW(check_body(kRegAck, numeric_correlation), ProtocolError);
    EXPECT_THROW(check_body("NOT_A_TYPE", json::object()), ProtocolError);
    // The lookup answers an unknown type with a null pointer, while check_body throws for it; code
    // calling the lookup directly has to test for null.
    EXPECT_EQ(find_message_spec("NOT_A_TYPE"), nullptr);
}

// A refused registration or discovery is answered with the type ERROR. A role presence answer
// keeps its own ack type even with an "error" key in the body, so the asking side must look at
// "present" to learn the result.
TEST(ProtocolReplies, ReplyTypeFollowsStatusForRegistrationButNotForQueries) {
    EXPECT_EQ(reply_type_for(kRegReq, make_reg_ack("c")), "REG_ACK");
    EXPECT_EQ(reply_type_for(kRegReq, make_error_reply(kErrSchemaMismatch, "x")), "ERROR");
    EXPECT_EQ(reply_type_for(kDiscReq, make_error_reply(kErrChannelNotReady, "x")), "ERROR");
    EXPECT_EQ(reply_type_for(kRolePresenceReq, make_role_presence_absent("missing uid")), "ROLE_PRESENCE_ACK");
    // The empty string stands for no reply: a heartbeat is not acknowledged.
    EXPECT_EQ(reply_type_for(kHeartbeatReq, json::object()), "");
    EXPECT_EQ(ack_type_of(kConsumerDeregReq), "CONSUMER_DEREG_ACK");
}

// --- registration records ---------------------------------------------------

TEST(RegistrationRecords, ChannelPatternWireText) {
    // Matching is exact, including case and trailing spaces. Everything else falls back to PubSub
    // without an error, so a misspelt pattern such as "pipeline" silently becomes PubSub.
    const struct {
        const char *text;
        ChannelPattern pattern;
    } cases[] = {
        {"PubSub", ChannelPattern::PubSub}, {"Pipeline", ChannelPattern::Pipeline}, {"Bidir", ChannelPattern::Bidir},
        {"", ChannelPattern::PubSub},       {"pipeline", ChannelPattern::PubSub},   {"Bidir ", ChannelPattern::PubSub},
        {"BIDIR", ChannelPattern::PubSub},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(channel_pattern_from_str(c.text), c.pattern) << '"' << c.text << '"';
    }
    EXPECT_EQ(channel_pattern_to_str(ChannelPattern::PubSub), "PubSub");
    EXPECT_EQ(channel_pattern_to_str(ChannelPattern::Pipeline), "Pipeline");
    EXPECT_EQ(channel_pattern_to_str(ChannelPattern::Bidir), "Bidir");
    // A value outside the enumerators gets the same PubSub fallback in the writing direction.
    EXPECT_EQ(channel_pattern_to_str(static_cast<ChannelPattern>(7)), "PubSub");
}

// Decoding takes exactly 64 hex digits in either case and gives 32 bytes; any other input in the
// list gives an empty string and no exception.
TEST(RegistrationRecords, SchemaHashDecoding) {
    std::string bytes;
    for (int i = 0; i < 32; ++i) {
        // Gives 1, 9, 17 and so on up to 31 * 8 + 1 = 249, which still fits a byte. The bytes all
        // differ, so swapped or repeated ones would show, and from 0xa1 on the text has letters
        // for the upper-case half to change.
        bytes.push_back(static_cast<char>(i * 8 + 1));
    }
    const std::string lower = quorvane::format_tools::bytes_to_hex(bytes);
    std::string upper = lower;
    for (char &ch : upper) {
        // toupper needs a value in the unsigned char range; a negative char passed directly would
        // be undefined behaviour.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(internal::hex_decode_schema_hash(lower), bytes);
    EXPECT_EQ(internal::hex_decode_schema_hash(upper), bytes);

    std::string one_bad = lower;
    // Keeps the length at 64, so just the check of the digit itself can refuse it.
    one_bad[17] = 'g';
    // Two entries have the wrong length, 62 and 66 characters. The ones with 'g', the "0x" prefix
    // and the leading space are still 64 long and must fail on their characters. The last one is
    // empty.
    for (const std::string &bad : {one_bad, lower.substr(0, 62), lower + "00", "0x" + lower.substr(2),
                                   " " + lower.substr(1), std::string()}) {
        EXPECT_EQ(internal::hex_decode_schema_hash(bad), "") << bad;
    }
}

// Follows discovery from the broker's record through DISC_ACK to what a consumer receives. The
// hash changes form on the way: 64 hex digits in the reply, 32 raw bytes in ConsumerInfo.
TEST(RegistrationRecords, ConsumerInfoDefaultsAndDiscAck) {
    const ConsumerInfo def;
    EXPECT_EQ(def.data_transport, "shm");
    EXPECT_EQ(def.channel_pattern, ChannelPattern::PubSub);
    EXPECT_EQ(def.consumer_count, 0u);

    DiscoveryReply reply;
    reply.shm_name = "ch";
    reply.schema_hash = hash_hex();
    reply.schema_version = 2;
    reply.consumer_count = 3;
    reply.channel_pattern = ChannelPattern::Pipeline;
    reply.data_transport = "zmq";
    reply.zmq_node_endpoint = "tcp://h:1";
    const ConsumerInfo info = read_consumer_info(make_disc_ack(reply));
    EXPECT_EQ(info.shm_name, "ch");
    // Compared with the raw bytes, which shows that the reader decodes the hex text.
    EXPECT_EQ(info.schema_hash, kHashBytes);
    EXPECT_EQ(info.schema_version, 2u);
    EXPECT_EQ(info.consumer_count, 3u);
    EXPECT_EQ(info.channel_pattern, ChannelPattern::Pipeline);
    EXPECT_EQ(info.data_transport, "zmq");
    EXPECT_EQ(info.zmq_node_endpoint, "tcp://h:1");

    // Only the three identity keys are required; an empty hash stays empty.
    const ConsumerInfo minimal =
        read_consumer_info(parse_body(R"({"shm_name":"","schema_hash":"","schema_version":0})"));
    // "" is the way to say that there is no schema hash, so it must not be treated as a hash that
    // failed to decode.
    EXPECT_EQ(minimal.schema_hash, "");
    EXPECT_EQ(minimal.data_transport, "shm");

    // The first three bodies each lack one required key. The next two hold a version that is
    // negative or one past 32 bits. The last two show that an optional key may be missing but not
    // mistyped: 1 is no bool and "2" is no count.
    for (const char *bad : {R"({"schema_hash":"","schema_version":0})", R"({"shm_name":"","schema_version":0})",
                            R"({"shm_name":"","schema_hash":""})",
                            R"({"shm_name":"","schema_hash":"","schema_version":-1})",
                            R"({"shm_name":"","schema_hash":"","schema_version":4294967296})",
                            R"({"shm_name":"","schema_hash":"","schema_version":0,"has_shared_memory":1})",
                            R"({"shm_name":"","schema_hash":"","schema_version":0,"consumer_count":"2"})"}) {
        EXPECT_THROW(read_consumer_info(parse_body(bad)), ProtocolError) << bad;
    }
}

// Both readers pass on what the broker sent without interpreting it. "ABC" is not a valid hash,
// yet it is accepted here, unlike the decoding done by read_consumer_info.
TEST(RegistrationRecords, SchemaInfoAndRoleInfoFromReplies) {
    const ChannelSchemaInfo schema = read_channel_schema_info(make_schema_ack("ch", "id", "blds", "ABC"));
    EXPECT_EQ(schema.schema_id, "id");
    EXPECT_EQ(schema.blds, "blds");
    EXPECT_EQ(schema.schema_hash, "ABC"); // kept as received

    const RoleInfoResult arr = read_role_info(make_role_info_found("ch", "tcp://h:2", "packed", json::array({1})));
    EXPECT_EQ(arr.inbox_endpoint, "tcp://h:2");
    EXPECT_EQ(arr.inbox_packing, "packed");
    EXPECT_EQ(arr.inbox_schema, json::array({1}));
    // The registered schema is passed through as the broker sends it: an
    // object with its "fields" is what roles register.
    for (const json &schema : {json{{"fields", json::array({json{{"name", "x"}, {"type", "f64"}}})}}, json("s")}) {
        EXPECT_EQ(read_role_info(make_role_info_found("ch", "e", "p", schema)).inbox_schema, schema);
    }
    // Without the key the schema reads as null, which a caller can tell apart from an empty array.
    EXPECT_TRUE(read_role_info(json{{"found", true}}).inbox_schema.is_null());
}

// The DISC_ACK required keys are one rule, shared by the messenger and the reader.
TEST(RegistrationRecords, DiscAckRequiredKeys) {
    // schema_version is left at its default; the builder writes the key anyway, which is why the
    // reply counts as complete.
    DiscoveryReply reply;
    reply.shm_name = "s";
    reply.schema_hash = std::string(64, 'a');
    const json complete = make_disc_ack(reply);
    EXPECT_TRUE(disc_ack_complete(complete));
    for (const char *key : {"shm_name", "schema_hash", "schema_version"}) {
        SCOPED_TRACE(key);
        json missing = complete;
        // disc_ack_complete answers false where read_consumer_info throws. Both are checked on the
        // same body so that the two cannot drift apart on which keys are required.
        missing.erase(key);
        EXPECT_FALSE(disc_ack_complete(missing));
        EXPECT_THROW(read_consumer_info(missing), ProtocolError);
        json wrong = complete;
        // Presence is not enough: a required key with the wrong type also makes the reply
        // incomplete.
        wrong[key] = json::array();
        EXPECT_FALSE(disc_ack_complete(wrong));
    }
    json negative = complete;
    // The right JSON kind but out of range, so the check covers the value as well as the type.
    negative["schema_version"] = -1;
    EXPECT_FALSE(disc_ack_complete(negative));
}

// Notices are read leniently about missing keys and strictly about wrong ones: an absent key gives
// "" or 0, a key of the wrong type throws.
TEST(NotificationReading, DefaultsAndMalformedKeys) {
    EXPECT_EQ(read_channel_notice(json::object()).channel_name, "");
    const ConsumerDiedNotice died = read_consumer_died(json{{"channel_name", "ch"}});
    EXPECT_EQ(died.consumer_pid, 0u);
    EXPECT_EQ(died.reason, "");
    // Without an "event" key the message type itself serves as the event name, so a handler always
    // has a name to act on; a key that is present wins, as the next line shows.
    EXPECT_EQ(read_channel_event(json{{"channel_name", "ch"}}, kChannelEventNotify).event, "CHANNEL_EVENT_NOTIFY");
    EXPECT_EQ(read_channel_event(json{{"event", "e"}}, kChannelEventNotify).event, "e");

    EXPECT_THROW(read_channel_notice(json{{"channel_name", 3}}), ProtocolError);
    EXPECT_THROW(read_consumer_died(json{{"consumer_pid", -4}}), ProtocolError);
    EXPECT_THROW(read_consumer_died(json{{"reason", false}}), ProtocolError);
    EXPECT_THROW(read_channel_event(json{{"event", 1}}, kChannelErrorNotify), ProtocolError);
    // A body that is not an object is refused and not read as one with all its keys missing.
    EXPECT_THROW(read_channel_event(json::array(), kChannelErrorNotify), ProtocolError);
}

} // namespace
