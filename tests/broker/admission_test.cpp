// Admission against an in-process broker over raw DEALERs: REG_REQ and
// CONSUMER_REG_REQ under connection policies, shared-memory names, schema
// annotation from a schema directory, the schema clash, and takeovers of
// channels held by identified producers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/live_broker.hpp"
#include "schema/schema_library.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using broker::ChannelPolicy;
using broker::ConnectionPolicy;
using broker::KnownActor;
using nlohmann::json;

// One request and the exact reply it must get.
struct Step {
    // Index into the client list handed to run_steps, so it must be smaller than the number of
    // clients the test has connected. It picks the connection, and with it the routing identity,
    // that sends the request.
    int client;
    const char *type;
    json body;
    const char *reply_type;
    // Compared with the reply as text, not as parsed JSON. This works because nlohmann::json keeps
    // object keys sorted, so dump() gives the same text whatever order the helpers below list the
    // keys in.
    std::string reply_body; // compact text
};

// Sends the steps strictly in order and waits for each reply before the next request. Tables
// depend on this: a channel registered in one row is used by later rows, so moving a row can
// change the replies that follow. The checks are EXPECT, so a failed step does not stop the run,
// and later failures may just be its consequences.
void run_steps(std::vector<Client> &clients, const std::vector<Step> &steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        // Every step goes through the same two EXPECT lines, so without this trace a failure would
        // not show which row it came from.
        SCOPED_TRACE("step " + std::to_string(i) + ": " + s.type + " " + s.body.dump());
        const auto [type, body] = clients[static_cast<std::size_t>(s.client)].ask(s.type, s.body);
        EXPECT_EQ(type, s.reply_type);
        EXPECT_EQ(body, s.reply_body);
    }
}

// Builds the expected ERROR body. With an empty cid the correlation_id key is left out altogether,
// so such a row also checks that the broker adds no empty or null correlation_id to its answer.
std::string error_body(const std::string &code, const std::string &message, const std::string &cid = "") {
    json body{{"status", "error"}, {"error_code", code}, {"message", message}};
    if (!cid.empty()) body["correlation_id"] = cid;
    return body.dump();
}

// The producer acknowledgement names the channel under "channel_id", while the consumer one uses
// "channel_name". As replies are compared exactly, the two helpers cannot be merged without
// changing what is tested.
std::string reg_ack(const std::string &channel, const std::string &cid = "") {
    json body{{"status", "success"}, {"channel_id", channel}, {"message", "Producer registered successfully"}};
    if (!cid.empty()) body["correlation_id"] = cid;
    return body.dump();
}

std::string consumer_ack(const std::string &channel, const std::string &cid = "") {
    json body{{"status", "success"}, {"channel_name", channel}, {"message", "Consumer registered successfully"}};
    if (!cid.empty()) body["correlation_id"] = cid;
    return body.dump();
}

// Builds a REG_REQ body with this process as the producer. Callers pass extra as nested braces
// such as {{"shm_name", "a/b"}}, which nlohmann::json reads as an object because each inner list
// is a pair that starts with a string.
json reg(const std::string &channel, json extra = json::object()) {
    json body{{"channel_name", channel}, {"producer_pid", static_cast<uint64_t>(::getpid())}};
    // update() overwrites keys that are already there, which is how a test replaces the default
    // pid: extra {"producer_pid": 10} leaves 10 in the body, not the pid of this process.
    body.update(extra);
    return body;
}

// Consumer counterpart of reg(): the pid goes under "consumer_pid", and identity is given by the
// callers as consumer_name and consumer_uid rather than actor_name and actor_uid.
json consumer(const std::string &channel, json extra = json::object()) {
    json body{{"channel_name", channel}, {"consumer_pid", static_cast<uint64_t>(::getpid())}};
    body.update(extra);
    return body;
}

// A pid that is certainly not running: a reaped child's.
uint64_t dead_pid() {
    const pid_t pid = ::fork();
    // _exit ends the child at once, without running exit handlers or flushing the stdio buffers
    // copied from the parent, which could otherwise print test output twice. Waiting for the child
    // below matters too: until it is reaped it stays a zombie and its pid still exists.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<uint64_t>(pid);
}

// The pattern must cover the whole name, case matters, and a star stands for any run of
// characters, including none. So "lab*" matches "lab", but "sensor.*" does not match "sensor"
// because the dot is literal. "a*a" matches "aaa" with the star taking the middle letter, and
// fails on "ab" for want of a final "a".
TEST(BrokerAdmission, ChannelPatternGlob) {
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*", "", true},          {"*", "anything", true},     {"sensor.*", "sensor.", true},
        {"sensor.*", "sensor.x.y", true}, {"sensor.*", "sensor", false}, {"*.raw", "a.b.raw", true},
        {"*.raw", "a.raw.x", false}, {"lab*", "lab", true},   {"lab", "lab", true},
        {"lab", "Lab", false},    {"a*b*c", "aXbYbZc", true},   {"a*b*c", "aXbYbZ", false},
        {"", "", true},           {"", "x", false},            {"**", "x", true},
        {"a*a", "aaa", true},     {"a*a", "ab", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(broker::channel_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// 64 hex digits give 32 bytes, with upper and lower case digits treated alike: "aa" and "AA" both
// become 0xaa. Unusable input raises no error but returns an array of zeros.
TEST(BrokerAdmission, HexToHashArray) {
    const std::string lower(64, 'a');
    std::array<uint8_t, 32> aa{};
    aa.fill(0xaa);
    EXPECT_EQ(broker::hex_to_hash_array(lower), aa);
    EXPECT_EQ(broker::hex_to_hash_array(std::string(64, 'A')), aa);
    // In turn: empty, one digit short, one digit too long, and the right length with a character
    // that is not a hex digit.
    for (const std::string &bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')})
        EXPECT_EQ(broker::hex_to_hash_array(bad), (std::array<uint8_t, 32>{})) << bad;
}

// Policies: "lab.*" Required, "a*" Verified before "ab*" Open, "t.*" Tracked,
// hub-wide Open.
broker::BrokerService::Config policy_config() {
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    cfg.consumer_liveness_check = std::chrono::seconds(0);
    // The order of this list is part of the test, since the first matching pattern decides. "abc"
    // matches both "a*" and "ab*" and must be treated as Verified; with the two swapped it would
    // be Open and the refusals expected for it would not come. Channels such as "lab", "s0" or
    // "open.x" match no pattern and fall to the hub-wide policy.
    cfg.channel_policies = {ChannelPolicy{"lab.*", ConnectionPolicy::Required},
                            ChannelPolicy{"a*", ConnectionPolicy::Verified},
                            ChannelPolicy{"ab*", ConnectionPolicy::Open},
                            ChannelPolicy{"t.*", ConnectionPolicy::Tracked}};
    // The third field limits the role: "cam" may register as a producer but is refused as a
    // consumer, and "viewer" the other way round. "any" and the empty string both let an actor in
    // as a consumer in the policy table.
    cfg.known_actors = {KnownActor{"cam", "U1", "producer"}, KnownActor{"scope", "U2", "any"},
                        KnownActor{"mon", "U3", ""}, KnownActor{"viewer", "U4", "consumer"}};
    return cfg;
}

// Walks producers and consumers through the four policies on one broker, then checks the log for
// the same decisions. Channels accounted for early, such as "lab.temp" and "abc", are the ones
// consumers register on later, so the producer rows must stay ahead of them.
TEST(BrokerAdmission, ConnectionPolicyTable) {
    run_logged_scenario([](const ScenarioLog &log) {
        TempDir schemas; // empty: the user's default directories are never read
        broker::BrokerService::Config cfg = policy_config();
        cfg.schema_search_dirs = {schemas.path().string()};
        LiveBroker hub(std::move(cfg));
        std::vector<Client> c;
        c.emplace_back(hub.endpoint(), "prod");
        c.emplace_back(hub.endpoint(), "cons");
        // Consumers present consumer_name and consumer_uid, yet their refusal carries this same
        // text with actor_name and actor_uid, as the row for "lab.temp" with queue type "shm"
        // shows.
        const std::string required = "Connection policy 'required' requires actor_name and actor_uid";
        const std::string verified = "Connection policy 'verified' requires actor_name and actor_uid";
        // The consumer rows on "lab.temp" each clear one more check. The channel was registered
        // without a transport and so counts as "shm": asking for "zmq" fails on transport,
        // "ghost@1" fails on the schema, and "shm" passes both and reaches the policy, which
        // refuses it for lack of identity. None of the three sends an identity, so a policy check
        // made earlier would change the first two answers.
        const std::vector<Step> steps{
            // Missing names are refused before any policy check.
            {0, "REG_REQ", json{{"correlation_id", "r0"}}, "ERROR",
             error_body("INVALID_REQUEST", "Missing or empty 'channel_name'", "r0")},
            {0, "REG_REQ", reg("", {{"correlation_id", "r1"}}), "ERROR",
             error_body("INVALID_REQUEST", "Missing or empty 'channel_name'", "r1")},
            {1, "CONSUMER_REG_REQ", json::object(), "ERROR",
             error_body("INVALID_REQUEST", "Missing or empty 'channel_name'")},
            // Required: both identity keys, non-empty.
            {0, "REG_REQ", reg("lab.temp", {{"actor_name", "a"}}), "ERROR", error_body("IDENTITY_REQUIRED", required)},
            {0, "REG_REQ", reg("lab.temp", {{"actor_name", "a"}, {"actor_uid", ""}}), "ERROR",
             error_body("IDENTITY_REQUIRED", required)},
            {0, "REG_REQ", reg("lab.temp", {{"actor_name", "a"}, {"actor_uid", "UA"}, {"correlation_id", "k"}}),
             "REG_ACK", reg_ack("lab.temp", "k")},
            {0, "REG_REQ", reg("lab"), "REG_ACK", reg_ack("lab")}, // no dot: hub-wide Open
            // Verified: first matching pattern wins ("a*" before "ab*").
            {0, "REG_REQ", reg("abc"), "ERROR", error_body("IDENTITY_REQUIRED", verified)},
            {0, "REG_REQ", reg("abc", {{"actor_name", "Cam"}, {"actor_uid", "U1"}}), "ERROR",
             error_body("NOT_IN_KNOWN_ACTORS", "Actor 'Cam' (uid=U1) is not in the hub's known_actors list")},
            {0, "REG_REQ", reg("abc", {{"actor_name", "cam"}, {"actor_uid", "u1"}}), "ERROR",
             error_body("NOT_IN_KNOWN_ACTORS", "Actor 'cam' (uid=u1) is not in the hub's known_actors list")},
            {0, "REG_REQ", reg("abc", {{"actor_name", "viewer"}, {"actor_uid", "U4"}}), "ERROR",
             error_body("NOT_IN_KNOWN_ACTORS", "Actor 'viewer' (uid=U4) is not in the hub's known_actors list")},
            {0, "REG_REQ", reg("abc", {{"actor_name", "cam"}, {"actor_uid", "U1"}}), "REG_ACK", reg_ack("abc")},
            {1, "CONSUMER_REG_REQ", consumer("abc", {{"consumer_name", "cam"}, {"consumer_uid", "U1"}}), "ERROR",
             error_body("NOT_IN_KNOWN_ACTORS", "Actor 'cam' (uid=U1) is not in the hub's known_actors list")},
            {1, "CONSUMER_REG_REQ", consumer("abc", {{"consumer_name", "scope"}, {"consumer_uid", "U2"}}),
             "CONSUMER_REG_ACK", consumer_ack("abc")},
            {1, "CONSUMER_REG_REQ", consumer("abc", {{"consumer_name", "mon"}, {"consumer_uid", "U3"}}),
             "CONSUMER_REG_ACK", consumer_ack("abc")},
            {1, "CONSUMER_REG_REQ", consumer("abc", {{"consumer_name", "viewer"}, {"consumer_uid", "U4"}}),
             "CONSUMER_REG_ACK", consumer_ack("abc")},
            // Tracked: nothing demanded; a presented name is logged.
            {0, "REG_REQ", reg("t.x", {{"actor_name", "only-name"}}), "REG_ACK", reg_ack("t.x")},
            {0, "REG_REQ", reg("t.y"), "REG_ACK", reg_ack("t.y")},
            // Consumer check order: channel, transport, expected schema, policy last.
            {1, "CONSUMER_REG_REQ", consumer("lab.ghost", {{"correlation_id", "q"}}), "ERROR",
             error_body("CHANNEL_NOT_FOUND", "Channel 'lab.ghost' is not registered", "q")},
            {1, "CONSUMER_REG_REQ", consumer("lab.temp", {{"consumer_queue_type", "zmq"}}), "ERROR",
             error_body("TRANSPORT_MISMATCH", "Consumer queue_type 'zmq' does not match channel transport 'shm'")},
            {1, "CONSUMER_REG_REQ", consumer("lab.temp", {{"expected_schema_id", "ghost@1"}}), "ERROR",
             error_body("SCHEMA_ID_UNKNOWN", "Expected schema_id 'ghost@1' not found in schema library")},
            {1, "CONSUMER_REG_REQ", consumer("lab.temp", {{"consumer_queue_type", "shm"}}), "ERROR",
             error_body("IDENTITY_REQUIRED", "Connection policy 'required' requires actor_name and actor_uid")},
            {1, "CONSUMER_REG_REQ",
             consumer("lab.temp", {{"consumer_name", "c"}, {"consumer_uid", "UC"}, {"correlation_id", "z"}}),
             "CONSUMER_REG_ACK", consumer_ack("lab.temp", "z")},
        };
        run_steps(c, steps);
        const std::string text = log.text();
        // Two refusals on "lab.temp" count here: one request had no actor_uid, the other an empty
        // one. An empty value is logged as missing, just like an absent key.
        EXPECT_EQ(count_of(text, "Broker: policy=required rejected producer for 'lab.temp': missing actor_name/uid"), 2u);
        // Four producer requests for "abc" are refused, but just the first lacks an identity. The
        // other three present one that is not accepted and are answered with NOT_IN_KNOWN_ACTORS
        // instead.
        EXPECT_EQ(count_of(text, "Broker: policy=verified rejected producer for 'abc': missing actor_name/uid"), 1u);
        EXPECT_TRUE(log.has("Broker: Verified policy rejected consumer 'cam' uid='U1' for 'abc': not in known_actors"));
        EXPECT_TRUE(log.has("Broker: producer identity recorded for 'abc': name='cam' uid='U1'"));
        EXPECT_TRUE(log.has("Broker: consumer identity recorded for 'abc': name='scope' uid='U2'"));
        EXPECT_TRUE(log.has("Broker: producer identity recorded for 't.x': name='only-name' uid=''"));
        // "t.y" registered without any identity, so there is nothing to record, whereas "t.x"
        // above is recorded on a name alone with an empty uid.
        EXPECT_FALSE(log.has("identity recorded for 't.y'"));
        // The closing quote is needed: without it the search would also find the line for
        // "lab.temp", which did record an identity.
        EXPECT_FALSE(log.has("identity recorded for 'lab'"));
        EXPECT_TRUE(log.has("Broker: CONSUMER_REG_REQ channel 'lab.ghost' not found"));
        EXPECT_TRUE(log.has("Broker: CONSUMER_REG_REQ transport mismatch on 'lab.temp': consumer wants 'zmq' but "
                            "channel uses 'shm'"));
        EXPECT_TRUE(log.has("Broker: registered channel 'abc' (pending first heartbeat)"));
        EXPECT_TRUE(log.has("Broker: consumer registered for channel 'abc'"));
        // No heartbeat was sent for "abc", so the registration and the consumers that joined leave
        // it pending.
        EXPECT_EQ(hub.status_of("abc"), "PendingReady");
    });
}

// Every key of REG_REQ lands in the entry; the identity frame becomes the
// producer's routing identity; a wrong JSON type records nothing and is not
// answered.
TEST(BrokerAdmission, RegistrationKeysAndMalformedBodies) {
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    TempDir schemas;
    cfg.schema_search_dirs = {schemas.path().string()};
    LiveBroker hub(std::move(cfg));
    Client prod(hub.endpoint(), "prod-id");
    // Each field gets its own recognisable value, so a key stored in the wrong member of the entry
    // shows up below. "channel_pattern" is sent as text and must come out as an enumerator.
    const json full{{"channel_name", "k"},          {"schema_hash", std::string(64, 'b')},
                    {"producer_pid", 77},            {"actor_name", "an"},
                    {"actor_uid", "au"},             {"shm_name", "/seg"},
                    {"schema_version", 3},           {"producer_hostname", "host"},
                    {"has_shared_memory", true},     {"channel_pattern", "Pipeline"},
                    {"zmq_ctrl_endpoint", "tcp://c"}, {"zmq_data_endpoint", "tcp://d"},
                    {"zmq_pubkey", "PK"},            {"data_transport", "zmq"},
                    {"zmq_node_endpoint", "tcp://n"}, {"inbox_endpoint", "tcp://i"},
                    {"inbox_schema_json", "[1]"},    {"inbox_packing", "packed"},
                    {"metadata", {{"m", 1}}},        {"schema_blds", "x:f64"}};
    EXPECT_EQ(prod.ask("REG_REQ", full).first, "REG_ACK");
    {
        // The registry is read directly while the broker is running in this process, so the lock
        // guards against a change during the read. The enclosing block releases it before the next
        // request is sent; keep requests out of the block, as the broker may need the same mutex
        // to answer.
        std::lock_guard lock(hub.impl().query_mutex);
        const auto e = hub.impl().registry.find_channel("k");
        // ASSERT rather than EXPECT, because the lines below dereference e and must not run if the
        // channel was not found.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->shm_name, "/seg");
        EXPECT_EQ(e->schema_version, 3u);
        EXPECT_EQ(e->producer_pid, 77u);
        EXPECT_EQ(e->producer_hostname, "host");
        EXPECT_EQ(e->producer_actor_name, "an");
        EXPECT_EQ(e->producer_actor_uid, "au");
        // The extra parentheses are for the preprocessor: the comma inside the braces would
        // otherwise split the macro argument in two.
        EXPECT_EQ(e->metadata, (json{{"m", 1}}));
        EXPECT_TRUE(e->has_shared_memory);
        EXPECT_EQ(e->channel_pattern, hub::ChannelPattern::Pipeline);
        EXPECT_EQ(e->zmq_ctrl_endpoint, "tcp://c");
        EXPECT_EQ(e->zmq_data_endpoint, "tcp://d");
        EXPECT_EQ(e->zmq_pubkey, "PK");
        EXPECT_EQ(e->data_transport, "zmq");
        EXPECT_EQ(e->zmq_node_endpoint, "tcp://n");
        EXPECT_EQ(e->inbox_endpoint, "tcp://i");
        EXPECT_EQ(e->inbox_schema_json, "[1]");
        EXPECT_EQ(e->inbox_packing, "packed");
        EXPECT_EQ(e->schema_blds, "x:f64");
        // This value appears nowhere in the request body. It is the identity given to the client
        // when it connected, which the broker takes from the routing frame.
        EXPECT_EQ(e->producer_zmq_identity, "prod-id");
        EXPECT_EQ(e->status, broker::ChannelStatus::PendingReady);
    }
    // Defaults, and metadata that is not an object is ignored.
    EXPECT_EQ(prod.ask("REG_REQ", json{{"channel_name", "d"}, {"metadata", 5}, {"channel_pattern", "pubsub"}}).first,
              "REG_ACK");
    {
        std::lock_guard lock(hub.impl().query_mutex);
        const auto e = hub.impl().registry.find_channel("d");
        ASSERT_TRUE(e);
        // The request carried the number 5 as metadata. It does not make the request fail, unlike
        // the wrong types tried below, and leaves the field null.
        EXPECT_TRUE(e->metadata.is_null());
        EXPECT_EQ(e->data_transport, "shm");
        EXPECT_EQ(e->channel_pattern, hub::ChannelPattern::PubSub);
    }
    // Sent as raw text so that each body reaches the broker exactly as written. Besides plain type
    // errors, the list covers a null where a string belongs, a negative number for an unsigned
    // pid, and a body that is an array instead of an object.
    const std::vector<std::string> malformed{
        R"({"channel_name":"m","producer_pid":"12"})", R"({"channel_name":"m","shm_name":5})",
        R"({"channel_name":"m","has_shared_memory":"yes"})", R"({"channel_name":"m","channel_pattern":null})",
        R"({"channel_name":"m","producer_pid":-1})", R"(["channel_name","m"])", R"({"channel_name":7})"};
    for (const std::string &text : malformed) {
        SCOPED_TRACE(text);
        prod.send_text("REG_REQ", text);
        EXPECT_TRUE(prod.quiet_then_answers(200ms));
    }
    // Channel "k" is registered above on purpose. On an unknown channel a consumer request could
    // be answered with CHANNEL_NOT_FOUND, and the silence expected here would then say nothing
    // about the wrong types.
    for (const std::string text : {R"({"channel_name":"k","consumer_pid":"1"})",
                                   R"({"channel_name":"k","consumer_queue_type":5})",
                                   R"({"channel_name":"k","consumer_uid":null})", R"([1])", R"({"channel_name":7})"}) {
        SCOPED_TRACE(text);
        prod.send_text("CONSUMER_REG_REQ", text);
        EXPECT_TRUE(prod.quiet_then_answers(200ms));
    }
    // Five of the bodies above name "m" in a well-formed object with one bad field. None may leave
    // an entry behind, not even a partly filled one.
    EXPECT_EQ(hub.status_of("m"), "absent");
}

// An optional leading slash may be followed by 1 to 253 characters. Any further slash, the names
// "." and "..", and an embedded NUL are refused. The empty string is accepted too, although a lone
// "/" is not.
TEST(BrokerAdmission, ShmNameMustBeAPlainSegmentName) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg = policy_config();
        LiveBroker hub(std::move(cfg));
        std::vector<Client> c;
        c.emplace_back(hub.endpoint(), "prod");
        struct Case {
            // A std::string and not a char pointer, so that the last case keeps its NUL: built
            // with an explicit length of 3, it holds 'a', NUL and 'b' instead of ending after the
            // 'a'.
            std::string shm;
            bool ok;
        } cases[] = {{"", true},
                     {"seg", true},
                     {"/seg", true},
                     {std::string(253, 's'), true},
                     {"/" + std::string(253, 's'), true},
                     {std::string(254, 's'), false},
                     {"/", false},
                     {"//seg", false},
                     {"a/b", false},
                     {"/../etc", false},
                     {".", false},
                     {"/..", false},
                     {std::string("a\0b", 3), false}};
        std::vector<Step> steps;
        int n = 0;
        for (const Case &k : cases) {
            // Each case registers a fresh channel, so no result depends on an earlier one. The
            // number is the position of the case in the array, which the checks on "s4" and "s5"
            // at the end rely on; insert new cases after those or adjust the names.
            const std::string name = "s" + std::to_string(n++);
            steps.push_back({0, "REG_REQ", reg(name, {{"shm_name", k.shm}}), k.ok ? "REG_ACK" : "ERROR",
                             k.ok ? reg_ack(name)
                                  : error_body("INVALID_REQUEST", "Invalid 'shm_name' for channel '" + name + "'")});
        }
        // The policy check comes first.
        steps.push_back({0, "REG_REQ", reg("lab.x", {{"shm_name", "a/b"}}), "ERROR",
                         error_body("IDENTITY_REQUIRED", "Connection policy 'required' requires actor_name and "
                                                         "actor_uid")});
        run_steps(c, steps);
        EXPECT_TRUE(log.has("Broker: REG_REQ for 's5' refused: invalid shm_name"));
        // "s5" is the name of 254 characters without a slash, one over the limit. "s4" is also 254
        // characters long, but its first is the slash, which does not count, so it is accepted.
        EXPECT_EQ(hub.status_of("s5"), "absent");
        EXPECT_EQ(hub.status_of("s4"), "PendingReady");
    });
}

// A schema directory with "env@1" (slot t:f64) and "other@2" (slot v:u8).
struct SchemaDir {
    // Owns the files the broker loads its schemas from, so an object of this type has to outlive
    // the broker that is pointed at it.
    TempDir dir;
    // Expected values are computed with the schema library itself instead of being written out, so
    // the tests compare the broker with the library and do not depend on a particular hash.
    std::string env_hash, other_hash, env_blds;
    SchemaDir() {
        write_file(dir.path() / "env.json", R"({"id":"env","version":1,"slot":{"fields":[{"name":"t","type":"float64"}]}})");
        write_file(dir.path() / "other.json", R"({"id":"other","version":2,"slot":{"fields":[{"name":"v","type":"uint8"}]}})");
        schema::SchemaLibrary lib({dir.path().string()});
        // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used
        // in a constructor. The lookups below take an id made of name and version, such as
        // "env@1", and rely on both files having loaded.
        EXPECT_EQ(lib.load_all(), 2u);
        env_hash = schema::SchemaLibrary::hash_to_hex(lib.get("env@1")->slot_info.hash);
        env_blds = lib.get("env@1")->slot_info.blds;
        other_hash = schema::SchemaLibrary::hash_to_hex(lib.get("other@2")->slot_info.hash);
    }
};

std::string upper(std::string s) {
    // The cast to unsigned char is required: toupper has undefined behaviour for negative values
    // other than EOF, which a plain char can hold.
    for (char &ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string schema_ack(const std::string &channel, const std::string &id, const std::string &blds,
                       const std::string &hash) {
    return json{{"status", "success"}, {"channel_name", channel}, {"schema_id", id}, {"blds", blds},
                {"schema_hash", hash}}
        .dump();
}

// Covers both ways a channel gets its schema id. If the producer names one, it is checked against
// the library; if it sends just a hash, the library is searched for a schema with that hash.
// SCHEMA_REQ after each accepted registration shows what was stored.
TEST(BrokerAdmission, SchemaAnnotationTable) {
    run_logged_scenario([](const ScenarioLog &log) {
        // Declared before the broker so that it is destroyed after it, and the directory stays in
        // place for the broker's whole life.
        SchemaDir sd;
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        cfg.schema_search_dirs = {sd.dir.path().string()};
        LiveBroker hub(std::move(cfg));
        std::vector<Client> c;
        c.emplace_back(hub.endpoint(), "prod");
        c.emplace_back(hub.endpoint(), "cons");
        const std::string h = sd.env_hash;
        // "s3" carries the unknown id "nope@1" with the hash of "env@1", and the consumer rows use
        // that. Expecting "nope@1" passes because it equals the stored id, even though the library
        // lacks it. Expecting "env@1" passes on the hash. Expecting "other@2" fails on both. The
        // hash is stored as it was sent: "s5" reports upper case although the lookup found
        // "env@1", and "s7" keeps its 63 characters without an id.
        const std::vector<Step> steps{
            // Id confirmed: kept, blds as the producer sent it (none).
            {0, "REG_REQ", reg("s1", {{"schema_id", "env@1"}, {"schema_hash", h}}), "REG_ACK", reg_ack("s1")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s1"}}, "SCHEMA_ACK", schema_ack("s1", "env@1", "", h)},
            // Id with another hash, or with none.
            {0, "REG_REQ", reg("s2", {{"schema_id", "env@1"}, {"schema_hash", sd.other_hash}, {"correlation_id", "x"}}),
             "ERROR",
             error_body("SCHEMA_ID_MISMATCH",
                        "Producer schema_id 'env@1' does not match the BLDS hash in the schema library for channel "
                        "'s2'",
                        "x")},
            {0, "REG_REQ", reg("s2", {{"schema_id", "env@1"}}), "ERROR",
             error_body("SCHEMA_ID_MISMATCH", "Producer schema_id 'env@1' does not match the BLDS hash in the schema "
                                              "library for channel 's2'")},
            // Unknown id stored unchecked.
            {0, "REG_REQ", reg("s3", {{"schema_id", "nope@1"}, {"schema_hash", h}}), "REG_ACK", reg_ack("s3")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s3"}}, "SCHEMA_ACK", schema_ack("s3", "nope@1", "", h)},
            // Lookup by hash, lower and upper case; blds filled when absent, kept when sent.
            {0, "REG_REQ", reg("s4", {{"schema_hash", h}}), "REG_ACK", reg_ack("s4")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s4"}}, "SCHEMA_ACK", schema_ack("s4", "env@1", sd.env_blds, h)},
            {0, "REG_REQ", reg("s5", {{"schema_hash", upper(h)}}), "REG_ACK", reg_ack("s5")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s5"}}, "SCHEMA_ACK",
             schema_ack("s5", "env@1", sd.env_blds, upper(h))},
            {0, "REG_REQ", reg("s6", {{"schema_hash", h}, {"schema_blds", "mine"}}), "REG_ACK", reg_ack("s6")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s6"}}, "SCHEMA_ACK", schema_ack("s6", "env@1", "mine", h)},
            // 63 and 65 characters are not looked up.
            {0, "REG_REQ", reg("s7", {{"schema_hash", h.substr(1)}}), "REG_ACK", reg_ack("s7")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s7"}}, "SCHEMA_ACK", schema_ack("s7", "", "", h.substr(1))},
            {0, "REG_REQ", reg("s8", {{"schema_hash", h + "0"}}), "REG_ACK", reg_ack("s8")},
            {0, "SCHEMA_REQ", json{{"channel_name", "s8"}}, "SCHEMA_ACK", schema_ack("s8", "", "", h + "0")},
            // Consumers naming a schema.
            {1, "CONSUMER_REG_REQ", consumer("s3", {{"expected_schema_id", "nope@1"}}), "CONSUMER_REG_ACK",
             consumer_ack("s3")},
            {1, "CONSUMER_REG_REQ", consumer("s3", {{"expected_schema_id", "env@1"}}), "CONSUMER_REG_ACK",
             consumer_ack("s3")}, // the hash agrees, whatever id the channel carries
            {1, "CONSUMER_REG_REQ", consumer("s3", {{"expected_schema_id", "other@2"}}), "ERROR",
             error_body("SCHEMA_ID_MISMATCH", "Consumer expected schema_id 'other@2' does not match channel 's3'")},
            {1, "CONSUMER_REG_REQ", consumer("s7", {{"expected_schema_id", "ghost@9"}}), "ERROR",
             error_body("SCHEMA_ID_UNKNOWN", "Expected schema_id 'ghost@9' not found in schema library")},
        };
        run_steps(c, steps);
        // Exactly one line although many requests use the library: it is loaded once and then
        // reused.
        EXPECT_EQ(log.count("Broker: SchemaLibrary loaded 2 schema(s) from 1 dir(s)"), 1u);
        EXPECT_TRUE(log.has("Broker: channel 's1' confirmed named schema 'env@1'"));
        EXPECT_TRUE(log.has("Broker: schema_id 'env@1' hash mismatch for channel 's2': producer hash does not match "
                            "schema library"));
        EXPECT_TRUE(log.has("Broker: schema_id 'nope@1' not found in schema library for channel 's3' — stored as-is "
                            "(library may be empty or schema files missing)"));
        // Here the producer sent no id, so the broker found it through the hash. "s1" above sent
        // both, and its id was confirmed rather than filled in.
        EXPECT_TRUE(log.has("Broker: channel 's4' auto-annotated with schema_id 'env@1' via hash lookup"));
        EXPECT_TRUE(log.has("Broker: expected_schema_id 'ghost@9' not found in schema library for CONSUMER_REG_REQ "
                            "on channel 's7'"));
        // The log gives the id stored on the channel, "nope@1", although the decision also took
        // the hash into account.
        EXPECT_TRUE(log.has("Broker: CONSUMER_REG_REQ schema_id mismatch on 's3': expected='other@2' "
                            "channel_schema_id='nope@1'"));
    });
}

// An unreadable directory below a schema directory ends the load, not the
// request. Root reads anything, so the broker runs in a child that has
// switched to an unprivileged uid.
TEST(BrokerAdmission, SchemaLibraryLoadFailureIsLoggedAndTheRequestGoesOn) {
    TempDir base;
    const auto top = base.path() / "schemas";
    std::filesystem::create_directories(top / "a_locked" / "inner");
    write_file(top / "env.json", R"({"id":"env","version":1,"slot":{"fields":[{"name":"t","type":"float64"}]}})");
    // The child may run under a uid that does not own these directories, so the base and the
    // schema directory are opened to everyone. That leaves the locked subdirectory as the one
    // obstacle it meets.
    std::filesystem::permissions(base.path(), std::filesystem::perms::all);
    std::filesystem::permissions(top, std::filesystem::perms::all);
    // Removes access for the owner as well, so the directory is also unreadable when the tests run
    // as an ordinary user and no uid switch takes place.
    std::filesystem::permissions(top / "a_locked", std::filesystem::perms::none);
    const std::string log_path = (base.path() / "child.log").string();
    const ChildResult child = run_in_child([&]() -> int {
        // The group must be changed first: once the uid is dropped, the process no longer has the
        // right to change its gid. Exit code 3 reports a failed switch.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
        return scenario_main([&](const ScenarioLog &log) {
            broker::BrokerService::Config cfg;
            cfg.use_curve = false;
            cfg.schema_search_dirs = {top.string()};
            LiveBroker hub(std::move(cfg));
            Client prod(hub.endpoint(), "p");
            // An id and, in the next request, a hash both call for the library. With none loaded,
            // the id is taken unchecked and the hash finds nothing, and both registrations are
            // acknowledged as usual.
            EXPECT_EQ(prod.ask("REG_REQ", reg("c", {{"schema_id", "ghost@1"}})).second, reg_ack("c"));
            EXPECT_EQ(prod.ask("REG_REQ", reg("d", {{"schema_hash", std::string(64, 'e')}})).second, reg_ack("d"));
            // One failure line for two requests that need the library: a failed load is not tried
            // again by the second one.
            EXPECT_EQ(log.count("Broker: SchemaLibrary load failed: "), 1u) << log.text();
            EXPECT_FALSE(log.has("Broker: SchemaLibrary loaded"));
        });
    });
    // Access is given back before the temporary directory is removed at the end of the test; an
    // ordinary user could not clear out a directory it may not enter.
    std::filesystem::permissions(top / "a_locked", std::filesystem::perms::all);
    // Failed expectations inside the child are recorded in that process and not in this one, so
    // the exit code is what carries them over, with the child's output attached as explanation.
    EXPECT_EQ(child.exit_code, 0) << child.output;
}

// One channel goes through a refused registration with another hash and then an accepted one with
// the same hash. The holder is told about the first, and the consumer registered at the start must
// survive both.
TEST(BrokerAdmission, SchemaClashNotifiesTheHolderAndSameHashTakesOver) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        TempDir schemas;
        cfg.schema_search_dirs = {schemas.path().string()};
        LiveBroker hub(std::move(cfg));
        Client holder(hub.endpoint(), "holder"), other(hub.endpoint(), "other"), cons(hub.endpoint(), "cons");
        const std::string h1(64, '1'), h2(64, '2');
        EXPECT_EQ(holder.ask("REG_REQ", reg("c1", {{"schema_hash", h1}, {"producer_pid", 10}})).second, reg_ack("c1"));
        EXPECT_EQ(cons.ask("CONSUMER_REG_REQ", consumer("c1")).second, consumer_ack("c1"));
        // The heartbeat takes "c1" from PendingReady to Ready. This gives the later checks their
        // meaning: the refused attempt must leave it Ready, and the takeover must set it back.
        holder.beat("c1");
        EXPECT_EQ(other.ask("REG_REQ", reg("c1", {{"schema_hash", h2}, {"producer_pid", 20}, {"correlation_id", "w"}}))
                      .second,
                  error_body("SCHEMA_MISMATCH", "Schema hash differs from existing registration for channel 'c1'",
                             "w"));
        // The holder has no request open at this point; the broker sends this message on its own
        // account while the caller on the other connection gets the ERROR reply.
        const auto notice = holder.next();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->first, "CHANNEL_ERROR_NOTIFY");
        EXPECT_EQ(notice->second, json({{"channel_name", "c1"},
                                        {"event", "schema_mismatch_attempt"},
                                        {"existing_schema_hash", h1},
                                        {"attempted_schema_hash", h2},
                                        {"attempted_pid", 20}})
                                      .dump());
        EXPECT_EQ(hub.status_of("c1"), "Ready");
        EXPECT_TRUE(log.has("Broker: Cat1 schema mismatch on 'c1': existing=" + h1 + " attempted=" + h2 +
                            " attempted_pid=20"));
        // Same hash, another process: taken over, consumers kept, pending again.
        EXPECT_EQ(other.ask("REG_REQ", reg("c1", {{"schema_hash", h1}, {"producer_pid", 30}})).second, reg_ack("c1"));
        const auto rows = hub.impl().query_channel_snapshot();
        ASSERT_EQ(rows.size(), 1u);
        // The new producer has not sent a heartbeat yet, and the one from the previous holder does
        // not count for it.
        EXPECT_EQ(rows[0].status, "PendingReady");
        EXPECT_EQ(rows[0].producer_pid, 30u);
        EXPECT_EQ(rows[0].consumer_count, 1);
        // Two registrations on one connection leave one entry; another connection adds one.
        EXPECT_EQ(cons.ask("CONSUMER_REG_REQ", consumer("c1")).second, consumer_ack("c1"));
        Client cons2(hub.endpoint(), "cons2");
        EXPECT_EQ(cons2.ask("CONSUMER_REG_REQ", consumer("c1")).second, consumer_ack("c1"));
        // Three more or less equal requests came in, two from "cons" and one from "cons2".
        // Counting requests instead of connections would give 3 here.
        EXPECT_EQ(hub.impl().query_channel_snapshot()[0].consumer_count, 2);
    });
}

// Under Required and Verified a channel of an identified producer passes to
// another process only for the same actor uid, or once the holder is dead.
TEST(BrokerAdmission, TakeoverOfIdentifiedChannels) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg = policy_config();
        // Needed for the Verified case: without this entry "other" would be turned away as an
        // unknown actor, and the rule about the live holder would not be reached.
        cfg.known_actors.push_back(KnownActor{"other", "UB", "any"});
        LiveBroker hub(std::move(cfg));
        std::vector<Client> c;
        c.emplace_back(hub.endpoint(), "p1");
        c.emplace_back(hub.endpoint(), "p2");
        c.emplace_back(hub.endpoint(), "cons");
        const uint64_t me = static_cast<uint64_t>(::getpid());
        // Together with the pid of this process, which is alive for as long as the test runs, this
        // gives the broker one live and one dead holder to look up.
        const uint64_t gone = dead_pid();
        // Both actors send the same schema hash, so no request here can fail as a schema clash and
        // the outcome depends on uid and pid alone.
        const json a{{"actor_name", "a"}, {"actor_uid", "UA"}, {"schema_hash", "h"}};
        const json b{{"actor_name", "b"}, {"actor_uid", "UB"}, {"schema_hash", "h"}};
        // Takes base by value, so a and b stay unchanged and can be reused with a different pid in
        // each row.
        auto with = [](json base, json extra) {
            base.update(extra);
            return base;
        };
        const std::string in_use =
            error_body("CHANNEL_IN_USE", "Channel 'lab.d' is held by a live producer of another actor", "t");
        // "lab.d" is first held by UA under this process's live pid, so UB is refused; the pid
        // that counts is the holder's, not the 99 of the newcomer. UA then registers again with
        // the dead pid, which makes UB's next attempt succeed. On "abc" the second request sends
        // no pid of its own, so reg() fills in the same one the holder has, and it is still
        // refused: a matching pid does not replace a matching uid.
        const std::vector<Step> steps{
            {0, "REG_REQ", reg("lab.d", with(a, {{"producer_pid", me}})), "REG_ACK", reg_ack("lab.d")},
            {2, "CONSUMER_REG_REQ", consumer("lab.d", {{"consumer_name", "c"}, {"consumer_uid", "UC"}}),
             "CONSUMER_REG_ACK", consumer_ack("lab.d")},
            {1, "REG_REQ", reg("lab.d", with(b, {{"producer_pid", 99}, {"correlation_id", "t"}})), "ERROR", in_use},
            // The same actor from a new process: accepted, consumers kept.
            {1, "REG_REQ", reg("lab.d", with(a, {{"producer_pid", gone}})), "REG_ACK", reg_ack("lab.d")},
            // The holder's process is gone: another actor may take over.
            {0, "REG_REQ", reg("lab.d", with(b, {{"producer_pid", me}})), "REG_ACK", reg_ack("lab.d")},
            // Verified channels follow the same rule.
            {0, "REG_REQ", reg("abc", with({{"actor_name", "cam"}, {"actor_uid", "U1"}}, {{"producer_pid", me}})),
             "REG_ACK", reg_ack("abc")},
            {1, "REG_REQ", reg("abc", {{"actor_name", "other"}, {"actor_uid", "UB"}, {"correlation_id", "t"}}),
             "ERROR", error_body("CHANNEL_IN_USE", "Channel 'abc' is held by a live producer of another actor", "t")},
            // Open channels keep the takeover by hash.
            {0, "REG_REQ", reg("open.x", with(a, {{"producer_pid", me}})), "REG_ACK", reg_ack("open.x")},
            {1, "REG_REQ", reg("open.x", with(b, {{"producer_pid", 5}})), "REG_ACK", reg_ack("open.x")},
        };
        run_steps(c, steps);
        // The logged pid is the holder's, this process, and not the 99 sent by the refused
        // producer.
        EXPECT_TRUE(log.has("Broker: REG_REQ for 'lab.d' refused: channel held by live producer pid=" +
                            std::to_string(me)));
        for (const auto &row : hub.impl().query_channel_snapshot()) {
            // "abc" and "open.x" are in the snapshot too; matching by name avoids relying on the
            // order of the rows.
            if (row.name != "lab.d") continue;
            EXPECT_EQ(row.producer_actor_uid, "UB");
            // The consumer joined under the first holder and has been carried through two
            // takeovers, one by the same actor and one by a different actor.
            EXPECT_EQ(row.consumer_count, 1);
        }
    });
}

} // namespace
} // namespace quorvane::test
