// Channel creation, producer registration, discovery and consumer attachment
// against a scripted broker, each scenario in a forked child.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_timing.hpp"
#include "hub/broker_messages.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/messenger.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/notifications.hpp"
#include "hub/zmq_context.hpp"
#include "messaging_scenario.hpp"
#include "support/scripted_broker.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::hub::ChannelHandle;
using quorvane::hub::ChannelPattern;
using quorvane::hub::ChannelRegistrationOptions;
using quorvane::hub::Messenger;
using quorvane::test::ScenarioLog;
using quorvane::test::ScriptedBroker;
using quorvane::test::scaled_ms;
using Frames = ScriptedBroker::Frames;
using json = nlohmann::json;
namespace proto = quorvane::hub::protocol;

// Read in the scenario's child, whose pid differs from the test process's.
uint64_t own_pid() { return static_cast<uint64_t>(::getpid()); }

std::string raw_hash(char fill) { return std::string(32, fill); }

// The hex text of a 32-byte hash whose bytes all read `byte_hex`.
std::string hex_of(const std::string &byte_hex) {
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += byte_hex;
    }
    return s;
}

std::string socket_endpoint(zmq::socket_t *socket) {
    char buf[256] = {};
    size_t size = sizeof(buf);
    EXPECT_EQ(zmq_getsockopt(socket->handle(), ZMQ_LAST_ENDPOINT, buf, &size), 0);
    return std::string(buf);
}

std::string socket_public_key(zmq::socket_t *socket) {
    char buf[41] = {};
    size_t size = sizeof(buf);
    EXPECT_EQ(zmq_getsockopt(socket->handle(), ZMQ_CURVE_PUBLICKEY, buf, &size), 0);
    return std::string(buf, 40);
}

// A broker that acknowledges registrations and hands the last registered
// channel out on discovery (after `not_ready` CHANNEL_NOT_READY answers).
struct RegistryBroker {
    std::mutex mu;
    json registration;
    std::atomic<int> not_ready{0};
    // Last, so it goes first: its thread may still be in a handler that
    // writes the members above (a reply that came after its request timed out).
    ScriptedBroker broker;

    explicit RegistryBroker(bool curve = false) : broker(curve) {
        broker.on("REG_REQ", [this](const ScriptedBroker::Received &r) {
            std::lock_guard lock(mu);
            registration = r.body();
            const std::string name = r.body()["channel_name"];
            return std::vector<Frames>{ScriptedBroker::control("REG_ACK", proto::make_reg_ack(name))};
        });
        broker.on("DISC_REQ", [this](const ScriptedBroker::Received &r) {
            const std::string name = r.body()["channel_name"];
            if (not_ready.load() > 0) {
                --not_ready;
                return std::vector<Frames>{ScriptedBroker::control(
                    "ERROR", proto::make_error_reply("CHANNEL_NOT_READY", "Producer has not sent first heartbeat yet "
                                                                          "for channel '" + name + "'"))};
            }
            std::lock_guard lock(mu);
            if (registration.is_null() || registration["channel_name"] != name) {
                return std::vector<Frames>{ScriptedBroker::control(
                    "ERROR", proto::make_error_reply("CHANNEL_NOT_FOUND", "Channel '" + name + "' is not registered"))};
            }
            proto::DiscoveryReply reply;
            reply.shm_name = registration["shm_name"];
            reply.schema_hash = registration["schema_hash"];
            reply.schema_version = registration["schema_version"];
            reply.has_shared_memory = registration["has_shared_memory"];
            const std::string pattern = registration["channel_pattern"];
            reply.channel_pattern = quorvane::hub::channel_pattern_from_str(pattern);
            reply.zmq_ctrl_endpoint = registration["zmq_ctrl_endpoint"];
            reply.zmq_data_endpoint = registration["zmq_data_endpoint"];
            reply.zmq_pubkey = registration["zmq_pubkey"];
            reply.consumer_count = 2;
            reply.data_transport = registration.value("data_transport", "shm");
            reply.zmq_node_endpoint = registration.value("zmq_node_endpoint", "");
            return std::vector<Frames>{ScriptedBroker::control("DISC_ACK", proto::make_disc_ack(reply))};
        });
        broker.reply_to("CONSUMER_REG_REQ", "CONSUMER_REG_ACK", proto::make_consumer_reg_ack("x"));
        broker.reply_to("CONSUMER_DEREG_REQ", "CONSUMER_DEREG_ACK", proto::make_consumer_dereg_ack());
        broker.reply_to("DEREG_REQ", "DEREG_ACK", proto::make_dereg_ack());
    }
};

// The heartbeats the broker received for `channel`.
std::vector<ScriptedBroker::Received> beats_of(const ScriptedBroker &broker, const std::string &channel) {
    std::vector<ScriptedBroker::Received> out;
    for (auto &r : broker.received_of("HEARTBEAT_REQ")) {
        if (r.body().value("channel_name", "") == channel) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

// A registration the scripted broker answers: the wait for its reply (5 s by
// default) stretched with the test's scale, so that a broker thread starved
// of a core is not taken for a silent broker.
ChannelRegistrationOptions answered() {
    ChannelRegistrationOptions opt;
    opt.timeout_ms = scaled_ms(5000);
    return opt;
}

// Polls `done` until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    return quorvane::test::eventually(done, timeout, std::chrono::milliseconds(20));
}

// Index of the first message of `type` in the broker's record.
size_t index_of(const std::vector<ScriptedBroker::Received> &all, const std::string &type) {
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type() == type) {
            return i;
        }
    }
    return all.size();
}

class ChannelTransport : public ::testing::TestWithParam<bool> {};

// REG_REQ carries exactly the registration, the bound endpoints and the
// sockets' public key; the immediate heartbeat follows the reply, then the
// periodic ones; suppression and immediate heartbeats with metrics; and the
// unregistration stops the heartbeats.
TEST_P(ChannelTransport, CreateChannelRegistersAndHeartbeatsUntilUnregistered) {
    const bool curve = GetParam();
    quorvane::test::run_messaging_scenario([curve](const ScenarioLog &log) {
        RegistryBroker rb(curve);
        Messenger m;
        ASSERT_TRUE(m.connect(rb.broker.endpoint(), rb.broker.public_key()));

        ChannelRegistrationOptions opt = answered();
        opt.pattern = ChannelPattern::PubSub;
        opt.has_shared_memory = true;
        opt.schema_hash = raw_hash('\xab');
        opt.schema_version = 3;
        opt.actor_name = "sensor";
        opt.actor_uid = "PROD-1";
        opt.schema_id = "lab.temp.v1";
        opt.schema_blds = "f64:value";
        opt.data_transport = "zmq";
        opt.zmq_node_endpoint = "tcp://127.0.0.1:6000";
        opt.inbox_endpoint = "tcp://127.0.0.1:6001";
        opt.inbox_schema_json = R"({"fields":[]})";
        opt.inbox_packing = "aligned";
        auto handle = m.create_channel("lab.temp", opt);
        ASSERT_TRUE(handle.has_value());
        EXPECT_TRUE(handle->is_valid());
        EXPECT_EQ(handle->channel_name(), "lab.temp");
        EXPECT_EQ(handle->shm_name(), "lab.temp");
        EXPECT_TRUE(handle->has_shm());
        EXPECT_TRUE(log.has("Messenger: create_channel('lab.temp') succeeded; heartbeat registered."));

        const auto regs = rb.broker.received_of("REG_REQ");
        ASSERT_EQ(regs.size(), 1u);
        const json body = regs[0].request_body();
        const std::string ctrl = socket_endpoint(handle->internal_ctrl_socket_ptr());
        const std::string data = socket_endpoint(handle->internal_data_socket_ptr());
        EXPECT_EQ(ctrl.rfind("tcp://127.0.0.1:", 0), 0u) << ctrl;
        EXPECT_NE(ctrl, data);
        const std::string key = socket_public_key(handle->internal_ctrl_socket_ptr());
        EXPECT_EQ(key, socket_public_key(handle->internal_data_socket_ptr())); // one pair per channel
        const json expected = {
            {"channel_name", "lab.temp"},
            {"shm_name", "lab.temp"},
            {"schema_hash", hex_of("ab")},
            {"schema_version", 3},
            {"producer_pid", own_pid()},
            {"has_shared_memory", true},
            {"channel_pattern", "PubSub"},
            {"zmq_ctrl_endpoint", ctrl},
            {"zmq_data_endpoint", data},
            {"zmq_pubkey", key},
            {"actor_name", "sensor"},
            {"actor_uid", "PROD-1"},
            {"schema_id", "lab.temp.v1"},
            {"schema_blds", "f64:value"},
            {"data_transport", "zmq"},
            {"zmq_node_endpoint", "tcp://127.0.0.1:6000"},
            {"inbox_endpoint", "tcp://127.0.0.1:6001"},
            {"inbox_schema_json", R"({"fields":[]})"},
            {"inbox_packing", "aligned"},
        };
        for (const auto &[k, v] : expected.items()) {
            EXPECT_EQ(body.value(k, json()), v) << k;
        }
        EXPECT_EQ(body.size(), expected.size()) << body.dump();
        EXPECT_EQ(key.size(), 40u);

        // The immediate heartbeat follows the reply; periodic ones follow it.
        ASSERT_TRUE(rb.broker.wait_for("HEARTBEAT_REQ", 1, 5s));
        const auto all = rb.broker.received();
        EXPECT_LT(index_of(all, "REG_REQ"), index_of(all, "HEARTBEAT_REQ"));
        const std::string plain_beat =
            R"({"channel_name":"lab.temp","producer_pid":)" + std::to_string(own_pid()) + "}";
        EXPECT_EQ(rb.broker.received_of("HEARTBEAT_REQ")[0].body_text(), plain_beat);
        ASSERT_TRUE(rb.broker.wait_for("HEARTBEAT_REQ", 3, 6s)); // two periodic ticks

        // A second channel whose periodic beats show that ticks went by.
        ASSERT_TRUE(m.create_channel("witness.ch", answered()).has_value());
        const auto two_ticks_pass = [&] {
            const size_t w = beats_of(rb.broker, "witness.ch").size();
            return eventually([&] { return beats_of(rb.broker, "witness.ch").size() >= w + 2; }, 8s);
        };

        // Suppressed: no periodic beat, but immediate ones with metrics.
        m.suppress_periodic_heartbeat("lab.temp", true);
        EXPECT_TRUE(log.wait_for("Messenger: periodic heartbeat for 'lab.temp' suppressed.", 3s));
        const size_t before = beats_of(rb.broker, "lab.temp").size();
        m.enqueue_heartbeat("lab.temp", json{{"base", {{"slots", 5}}}});
        m.enqueue_heartbeat("lab.temp", json::object()); // empty: no "metrics" key
        ASSERT_TRUE(eventually([&] { return beats_of(rb.broker, "lab.temp").size() >= before + 2; }, 3s));
        ASSERT_TRUE(two_ticks_pass());
        auto beats = beats_of(rb.broker, "lab.temp");
        ASSERT_EQ(beats.size(), before + 2);
        EXPECT_EQ(beats[before].body()["metrics"], (json{{"base", {{"slots", 5}}}}));
        EXPECT_EQ(beats[before + 1].body_text(), plain_beat);
        m.suppress_periodic_heartbeat("lab.temp", false);
        EXPECT_TRUE(eventually([&] { return beats_of(rb.broker, "lab.temp").size() >= before + 3; }, 5s));

        // Unregistration: DEREG_REQ with the own pid, then silence.
        m.unregister_channel("lab.temp");
        ASSERT_TRUE(rb.broker.wait_for("DEREG_REQ", 1, 5s));
        EXPECT_EQ(rb.broker.received_of("DEREG_REQ")[0].request_body_text(),
                  R"({"channel_name":"lab.temp","producer_pid":)" + std::to_string(own_pid()) + "}");
        EXPECT_TRUE(log.wait_for("Messenger: unregister_channel('lab.temp') sent.", 3s));
        const size_t after = beats_of(rb.broker, "lab.temp").size();
        ASSERT_TRUE(two_ticks_pass());
        EXPECT_EQ(beats_of(rb.broker, "lab.temp").size(), after);
        EXPECT_TRUE(handle->is_valid()); // the handle is not touched
    });
}

INSTANTIATE_TEST_SUITE_P(Transport, ChannelTransport, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Curve" : "PlainTcp"; });

// Failed registrations: each logs its line, answers empty and releases the
// ports (the endpoint can be bound again at once).
TEST(CreateChannel, FailuresReleaseThePorts) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        struct Case {
            std::vector<Frames> replies; // none: the broker stays silent
            int timeout_ms;
            std::string line;
        };
        const Case cases[] = {
            {{ScriptedBroker::control("ERROR", proto::make_error_reply("SCHEMA_MISMATCH", "hash differs"))}, scaled_ms(5000),
             "Messenger: create_channel('c0') REG_ACK failed: hash differs"},
            {{}, 300, "Messenger: create_channel('c1') timed out waiting for REG_ACK."},
            {{Frames{"C", "REG_ACK"}}, scaled_ms(5000), "Messenger: create_channel('c2') invalid REG_ACK format."},
            {{ScriptedBroker::control("REG_ACK", json::object())}, scaled_ms(5000),
             "Messenger: create_channel('c3') REG_ACK failed: unknown"},
            // A body without the request's correlation id is no reply to it.
            {{Frames{"C", "REG_ACK", "not json"}}, 300,
             "Messenger: create_channel('c4') — dropped 'REG_ACK' message that arrived while waiting for the reply."},
            {{ScriptedBroker::control("REG_ACK", json{{"status", 1}})}, scaled_ms(5000),
             "Messenger: JSON error in create_channel('c5'): "},
            // A reply carrying another request's correlation id is not this one's.
            {{ScriptedBroker::control("REG_ACK", proto::make_reg_ack("c6", "forged-1"))}, 300,
             "Messenger: create_channel('c6') — dropped 'REG_ACK' message that arrived while waiting for the reply."},
        };
        ScriptedBroker broker;
        Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto &c = cases[i];
            SCOPED_TRACE(c.line);
            broker.on("REG_REQ", [&c](const ScriptedBroker::Received &) { return c.replies; });
            ChannelRegistrationOptions opt;
            opt.pattern = i % 2 ? ChannelPattern::Pipeline : ChannelPattern::PubSub;
            opt.timeout_ms = c.timeout_ms;
            const std::string name = "c" + std::to_string(i);
            EXPECT_FALSE(m.create_channel(name, opt).has_value());
            EXPECT_TRUE(log.has(c.line));
            const auto body = broker.received_of("REG_REQ").back().body();
            for (const char *key : {"zmq_ctrl_endpoint", "zmq_data_endpoint"}) {
                // libzmq closes a listener on its I/O thread after the socket is
                // closed, so the port may take a moment to come free.
                zmq::context_t ctx;
                zmq::socket_t probe(ctx, zmq::socket_type::router);
                probe.set(zmq::sockopt::linger, 0);
                const bool bound = quorvane::test::eventually(
                    [&] {
                        try {
                            probe.bind(body[key].get<std::string>());
                            return true;
                        } catch (const zmq::error_t &) {
                            return false;
                        }
                    },
                    std::chrono::seconds(10), std::chrono::milliseconds(20));
                EXPECT_TRUE(bound) << key;
            }
        }
        EXPECT_FALSE(log.has("heartbeat registered"));
        EXPECT_TRUE(broker.received_of("HEARTBEAT_REQ").empty());
    });
}

// A notification before the reply is dispatched and the reply still taken;
// a stale reply of another type is dropped with a WARN line.
TEST(CreateChannel, NotificationBeforeReplyIsDispatched) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        ScriptedBroker broker;
        broker.on("REG_REQ", [](const ScriptedBroker::Received &) {
            return std::vector<Frames>{
                ScriptedBroker::control("FORCE_SHUTDOWN", proto::make_force_shutdown("old.ch")),
                ScriptedBroker::control("DISC_ACK", json{{"status", "success"}}),
                ScriptedBroker::control("REG_ACK", proto::make_reg_ack("bidir.ch")),
            };
        });
        Messenger m;
        std::atomic<int> forced{0};
        m.on_force_shutdown("old.ch", [&] { ++forced; });
        ASSERT_TRUE(m.connect(broker.endpoint()));
        ChannelRegistrationOptions opt = answered();
        opt.pattern = ChannelPattern::Bidir;
        auto handle = m.create_channel("bidir.ch", opt);
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(forced.load(), 1);
        EXPECT_TRUE(log.has("Messenger: FORCE_SHUTDOWN for 'old.ch' — broker grace period expired"));
        EXPECT_TRUE(log.has("Messenger: create_channel('bidir.ch') — dropped 'DISC_ACK' message"));
        EXPECT_EQ(handle->internal_data_socket_ptr(), nullptr);
        EXPECT_EQ(handle->shm_name(), "");
        const auto body = broker.received_of("REG_REQ")[0].body();
        EXPECT_EQ(body["zmq_data_endpoint"], "");
        EXPECT_EQ(body["shm_name"], "");
        EXPECT_EQ(body["channel_pattern"], "Bidir");
        EXPECT_FALSE(body.contains("data_transport"));
        EXPECT_FALSE(body.contains("actor_name"));
    });
}

TEST(CreateChannel, RefusedWithoutConnectionOrContext) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        Messenger m;
        EXPECT_FALSE(m.create_channel("c", {}).has_value());
        EXPECT_TRUE(log.has("Messenger: create_channel('c') — not connected."));
        EXPECT_FALSE(m.connect_channel("c").has_value());
        EXPECT_TRUE(log.has("Messenger: connect_channel('c') — not connected."));
        m.register_producer("c", {});
        m.unregister_channel("c");
        m.register_consumer("c", {});
        m.deregister_consumer("c");
        EXPECT_FALSE(m.discover_producer("c", 100).has_value());
        for (const char *op : {"register_producer", "unregister_channel", "register_consumer", "deregister_consumer",
                               "discover_producer"}) {
            EXPECT_TRUE(log.has(std::string("Messenger: ") + op + "('c') — worker not started.")) << op;
        }

        ScriptedBroker broker;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        quorvane::hub::zmq_context_shutdown(); // ends the worker
        EXPECT_FALSE(m.create_channel("c", {}).has_value());
        EXPECT_FALSE(m.connect_channel("c").has_value());
        // The worker ended with the context and dropped the link.
        EXPECT_EQ(log.count("Messenger: create_channel('c') — not connected."), 2u);
        quorvane::hub::zmq_context_startup();
    });
}

// register_producer sends its own body and keeps the channel alive with the
// given pid; disconnect forgets every channel.
TEST(RegisterProducer, HeartbeatsWithGivenPidUntilDisconnect) {
    quorvane::test::run_answered_messaging_scenario([](const ScenarioLog &log) {
        RegistryBroker rb;
        Messenger m;
        ASSERT_TRUE(m.connect(rb.broker.endpoint()));
        quorvane::hub::ProducerInfo info;
        info.shm_name = "shm.x";
        info.producer_pid = 777;
        info.schema_hash = raw_hash('\x01');
        info.schema_version = 2;
        info.has_shared_memory = true;
        info.channel_pattern = ChannelPattern::Pipeline;
        info.zmq_ctrl_endpoint = "tcp://127.0.0.1:1";
        info.zmq_data_endpoint = "tcp://127.0.0.1:2";
        info.zmq_pubkey = std::string(40, 'k');
        m.register_producer("ext.ch", info);
        ASSERT_TRUE(rb.broker.wait_for("HEARTBEAT_REQ", 2, 6s)); // immediate + periodic
        const std::string hex = hex_of("01");
        const json expected = {{"msg_type", "REG_REQ"},
                               {"channel_name", "ext.ch"},
                               {"shm_name", "shm.x"},
                               {"producer_pid", 777},
                               {"schema_hash", hex},
                               {"schema_version", 2},
                               {"has_shared_memory", true},
                               {"channel_pattern", "Pipeline"},
                               {"zmq_ctrl_endpoint", "tcp://127.0.0.1:1"},
                               {"zmq_data_endpoint", "tcp://127.0.0.1:2"},
                               {"zmq_pubkey", std::string(40, 'k')}};
        EXPECT_EQ(rb.broker.received_of("REG_REQ")[0].request_body(), expected);
        for (const auto &beat : rb.broker.received_of("HEARTBEAT_REQ")) {
            EXPECT_EQ(beat.body_text(), R"({"channel_name":"ext.ch","producer_pid":777})");
        }

        // A refusal is logged; nothing more is registered.
        rb.broker.reply_to("REG_REQ", "ERROR", proto::make_error_reply("IDENTITY_REQUIRED", "needs identity"));
        m.register_producer("bad.ch", info);
        EXPECT_TRUE(log.wait_for("Messenger: register_producer('bad.ch') failed: needs identity", 5s));

        // After disconnect and a new connect, no heartbeat goes out.
        m.disconnect();
        ASSERT_TRUE(m.connect(rb.broker.endpoint()));
        const size_t beats = rb.broker.received_of("HEARTBEAT_REQ").size();
        // A channel created now is heartbeated again, and only that one: its
        // immediate beat and a periodic one, with nothing of "ext.ch" between.
        rb.broker.reply_to("REG_REQ", "REG_ACK", proto::make_reg_ack("again.ch"));
        ASSERT_TRUE(m.create_channel("again.ch", answered()).has_value());
        ASSERT_TRUE(rb.broker.wait_for("HEARTBEAT_REQ", beats + 2, 5s));
        for (size_t i = beats; i < beats + 2; ++i) {
            EXPECT_EQ(rb.broker.received_of("HEARTBEAT_REQ")[i].body()["channel_name"], "again.ch");
        }
        m.unregister_channel("ext.ch");
        m.disconnect();
        m.unregister_channel("ext.ch");
        EXPECT_TRUE(log.wait_for("Messenger: unregister_channel('ext.ch') skipped — not connected.", 3s));
        m.register_producer("ext.ch", info);
        EXPECT_TRUE(log.wait_for("Messenger: register_producer('ext.ch') skipped — not connected.", 3s));
    });
}

// Discovery alone and inside connect_channel: retried while not ready, then
// the consumer registration; a producer handle and the consumer handle then
// talk over CURVE.
TEST_P(ChannelTransport, ConnectChannelDiscoversRegistersAndTalksToProducer) {
    const bool curve = GetParam();
    quorvane::test::run_messaging_scenario([curve](const ScenarioLog &log) {
        RegistryBroker rb(curve);
        Messenger producer_side;
        Messenger consumer_side;
        ASSERT_TRUE(producer_side.connect(rb.broker.endpoint(), rb.broker.public_key()));
        ASSERT_TRUE(consumer_side.connect(rb.broker.endpoint(), rb.broker.public_key()));
        ChannelRegistrationOptions opt = answered();
        opt.pattern = ChannelPattern::PubSub;
        opt.has_shared_memory = true;
        opt.schema_hash = raw_hash('\x22');
        opt.schema_version = 9;
        auto producer = producer_side.create_channel("pc.ch", opt);
        ASSERT_TRUE(producer.has_value());

        rb.not_ready = 2;
        const auto info = consumer_side.discover_producer("pc.ch", scaled_ms(5000));
        ASSERT_TRUE(info.has_value());
        const auto logged = [&](const std::string &line, size_t n) {
            return log.retries_or_late(line, n) >= n && log.count(line) <= n;
        };
        EXPECT_TRUE(logged("Messenger: discover_producer('pc.ch') CHANNEL_NOT_READY — retrying.", 2));
        EXPECT_EQ(info->shm_name, "pc.ch");
        EXPECT_EQ(info->schema_hash, raw_hash('\x22'));
        EXPECT_EQ(info->schema_version, 9u);
        EXPECT_EQ(info->consumer_count, 2u);
        EXPECT_EQ(info->data_transport, "shm");
        EXPECT_EQ(info->zmq_pubkey.size(), 40u);

        rb.not_ready = 1;
        auto consumer = consumer_side.connect_channel("pc.ch", scaled_ms(5000), raw_hash('\x22'), "CONS-1", "viewer",
                                                      "lab.temp.v1", "shm");
        ASSERT_TRUE(consumer.has_value());
        EXPECT_TRUE(logged("CHANNEL_NOT_READY — retrying.", 3));
        const auto regs = rb.broker.received_of("CONSUMER_REG_REQ");
        ASSERT_EQ(regs.size(), 1u);
        EXPECT_EQ(regs[0].request_body(), (json{{"channel_name", "pc.ch"},
                                        {"consumer_pid", own_pid()},
                                        {"consumer_hostname", ""},
                                        {"consumer_uid", "CONS-1"},
                                        {"consumer_name", "viewer"},
                                        {"expected_schema_id", "lab.temp.v1"},
                                        {"consumer_queue_type", "shm"}}));
        EXPECT_EQ(consumer->pattern(), ChannelPattern::PubSub);
        EXPECT_EQ(consumer->shm_name(), "pc.ch");
        EXPECT_TRUE(consumer->has_shm());
        EXPECT_FALSE(log.has("consumer registration failed"));

        // HELLO over the CURVE control sockets, data over the CURVE data sockets.
        const std::string hello = quorvane::hub::peer::make_hello_payload(own_pid());
        ASSERT_TRUE(consumer->send_typed_ctrl("HELLO", hello.data(), hello.size()));
        std::vector<std::byte> buf;
        std::string type;
        std::string identity;
        ASSERT_TRUE(producer->recv_ctrl(buf, scaled_ms(5000), &type, &identity));
        EXPECT_EQ(type, "HELLO");
        const bool got = quorvane::test::eventually(
            [&] {
                EXPECT_TRUE(producer->send("rec", 3));
                return consumer->recv(buf, 100);
            },
            10s, 1ms);
        EXPECT_TRUE(got);

        // register_consumer sends the three keys only; deregister_consumer its two.
        quorvane::hub::ConsumerInfo full = *info;
        consumer_side.register_consumer("pc.ch", full);
        consumer_side.deregister_consumer("pc.ch");
        ASSERT_TRUE(rb.broker.wait_for("CONSUMER_DEREG_REQ", 1, 5s));
        EXPECT_EQ(rb.broker.received_of("CONSUMER_REG_REQ")[1].request_body(),
                  (json{{"channel_name", "pc.ch"}, {"consumer_pid", own_pid()}, {"consumer_hostname", ""}}));
        EXPECT_EQ(rb.broker.received_of("CONSUMER_DEREG_REQ")[0].request_body(),
                  (json{{"channel_name", "pc.ch"}, {"consumer_pid", own_pid()}}));
    });
}

// Discovery and attachment failures, each with its line.
TEST(ConnectChannel, FailuresAndBestEffortRegistration) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        RegistryBroker rb;
        Messenger m;
        ASSERT_TRUE(m.connect(rb.broker.endpoint()));
        ChannelRegistrationOptions opt = answered();
        opt.pattern = ChannelPattern::Pipeline;
        opt.schema_hash = raw_hash('\x33');
        auto producer = m.create_channel("f.ch", opt);
        ASSERT_TRUE(producer.has_value());

        EXPECT_FALSE(m.discover_producer("nope", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: discover_producer('nope') failed: Channel 'nope' is not registered"));
        const size_t discs = rb.broker.received_of("DISC_REQ").size();
        EXPECT_FALSE(m.discover_producer("f.ch", 0).has_value());
        EXPECT_TRUE(log.has("Messenger: discover_producer('f.ch') timed out (0ms)."));
        EXPECT_EQ(rb.broker.received_of("DISC_REQ").size(), discs); // nothing sent

        EXPECT_FALSE(m.connect_channel("f.ch", scaled_ms(2000), std::string(16, '\x33')).has_value());
        EXPECT_TRUE(log.has("Messenger: connect_channel('f.ch') schema mismatch."));

        // A refusal ends the attachment.
        rb.broker.reply_to("CONSUMER_REG_REQ", "ERROR",
                           proto::make_error_reply("TRANSPORT_MISMATCH", "queue type differs"));
        EXPECT_FALSE(m.connect_channel("f.ch", scaled_ms(2000), raw_hash('\x33')).has_value());
        EXPECT_TRUE(log.has("Messenger: connect_channel('f.ch') CONSUMER_REG failed: queue type differs"));

        // An unanswered or unreadable registration still connects, with a warning.
        const std::string warning =
            "Messenger: connect_channel('f.ch') — consumer registration failed; the broker does not know this "
            "consumer.";
        rb.broker.on("CONSUMER_REG_REQ", [](const ScriptedBroker::Received &) {
            return std::vector<Frames>{Frames{"C", "CONSUMER_REG_ACK", "{broken"}};
        });
        auto handle = m.connect_channel("f.ch", scaled_ms(2000));
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(log.count(warning), 1u);
        EXPECT_EQ(handle->pattern(), ChannelPattern::Pipeline);
        EXPECT_NE(handle->internal_data_socket_ptr(), nullptr);
        rb.broker.on("CONSUMER_REG_REQ", {});
        handle = m.connect_channel("f.ch", scaled_ms(2000));
        ASSERT_TRUE(handle.has_value());
        EXPECT_EQ(log.count(warning), 2u);

        // A DISC_ACK without a required key.
        rb.broker.reply_to("DISC_REQ", "DISC_ACK",
                           json{{"status", "success"}, {"shm_name", ""}, {"schema_hash", ""}});
        EXPECT_FALSE(m.discover_producer("f.ch", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: discover_producer('f.ch') missing fields."));
        rb.broker.reply_to("DISC_REQ", "DISC_ACK",
                           json{{"status", "success"},
                                {"shm_name", ""},
                                {"schema_hash", ""},
                                {"schema_version", 1},
                                {"has_shared_memory", "yes"}});
        EXPECT_FALSE(m.discover_producer("f.ch", scaled_ms(2000)).has_value());
        EXPECT_TRUE(log.has("Messenger: JSON error in discover_producer('f.ch'): "));

        // Consumer registration and deregistration refusals.
        rb.broker.reply_to("CONSUMER_REG_REQ", "ERROR", proto::make_error_reply("CHANNEL_NOT_FOUND", "gone"));
        rb.broker.reply_to("CONSUMER_DEREG_REQ", "ERROR", proto::make_error_reply("NOT_REGISTERED", "not yours"));
        m.register_consumer("f.ch", {});
        m.deregister_consumer("f.ch");
        EXPECT_TRUE(log.wait_for("Messenger: deregister_consumer('f.ch') failed: not yours", 5s));
        EXPECT_TRUE(log.has("Messenger: register_consumer('f.ch') failed: gone"));
    });
}

// Broker gone while heartbeats are due and while a request waits: the worker
// answers, and disconnect and destruction return promptly.
TEST(BrokerGone, WorkerStaysResponsive) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        auto rb = std::make_unique<RegistryBroker>();
        auto m = std::make_unique<Messenger>();
        ASSERT_TRUE(m->connect(rb->broker.endpoint()));
        ChannelRegistrationOptions opt = answered();
        auto handle = m->create_channel("gone.ch", opt);
        ASSERT_TRUE(handle.has_value());
        ASSERT_TRUE(rb->broker.wait_for("HEARTBEAT_REQ", 1, 5s));

        // The broker dies while a query waits for its reply.
        const auto t0 = std::chrono::steady_clock::now();
        auto waiting = std::async(std::launch::async, [&] { return m->query_role_presence("uid", 1500); });
        ASSERT_TRUE(rb->broker.wait_for("ROLE_PRESENCE_REQ", 1, 5s));
        rb.reset();
        EXPECT_FALSE(waiting.get());

        EXPECT_FALSE(m->query_role_presence("uid", 1000));
        EXPECT_FALSE(m->discover_producer("gone.ch", 700).has_value());
        EXPECT_FALSE(m->connect_channel("gone.ch", 300).has_value());
        // The time-outs above add up to 3.7 s.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, quorvane::test::scaled(8s));
        // A periodic heartbeat falls due with nobody there (it goes into the pipe).
        const std::string periodic = "Messenger: heartbeat sent for 'gone.ch'";
        const size_t sent = log.count(periodic);
        EXPECT_TRUE(eventually([&] { return log.count(periodic) > sent; }, 5s));
        m->enqueue_heartbeat("gone.ch");
        const auto t2 = std::chrono::steady_clock::now();
        EXPECT_FALSE(m->query_role_presence("uid", 200));
        EXPECT_LT(std::chrono::steady_clock::now() - t2, quorvane::test::scaled(1s));
        EXPECT_TRUE(log.has("Messenger: query_role_presence('uid') timed out."));
        // The time shown is what was left of the 700 ms when the request went
        // out, less on a busy machine.
        EXPECT_TRUE(log.has("Messenger: discover_producer('gone.ch') timed out ("));

        const auto t1 = std::chrono::steady_clock::now();
        m->unregister_channel("gone.ch"); // waits up to 5 s for a reply on the worker
        m->disconnect(); // ends the unregistration's wait
        m.reset();
        // Below the 5 s reply wait it proves is not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - t1, std::min<std::chrono::milliseconds>(quorvane::test::scaled(1s), 4s));
    });
}

} // namespace

namespace {

// What happens between a registration and its withdrawal.
enum class Between { Nothing, LinkLost, Reconnected, ForceShutdown };

struct WithdrawalCase {
    const char *name;
    bool consumer; // deregister_consumer, else unregister_channel
    Between between;
    const char *line; // the withdrawal's INFO line when it is not sent; empty: it is sent
};

constexpr const char *kLinkGone = "not sent — the broker link it was registered on is gone.";
constexpr const char *kDropped = "not sent — the broker has already dropped the registration.";

const WithdrawalCase kWithdrawalCases[] = {
    {"consumer_link_intact", true, Between::Nothing, ""},
    {"consumer_broker_lost", true, Between::LinkLost, kLinkGone},
    {"consumer_new_connection", true, Between::Reconnected, kLinkGone},
    {"consumer_force_shutdown", true, Between::ForceShutdown, kDropped},
    {"producer_link_intact", false, Between::Nothing, ""},
    {"producer_broker_lost", false, Between::LinkLost, kLinkGone},
    {"producer_new_connection", false, Between::Reconnected, kLinkGone},
    {"producer_force_shutdown", false, Between::ForceShutdown, kDropped},
};

} // namespace

// The broker knows a client by its connection: a registration made on a link
// since lost, or one the broker said it dropped, is not withdrawn (the broker
// could only refuse it, and a lost broker never answers). Such a withdrawal
// is one INFO line instead of a refusal or a time-out that reads as a failure.
TEST(Withdrawal, SentOnlyWhileTheBrokerHoldsTheRegistration) {
    quorvane::test::run_answered_messaging_scenario([](const ScenarioLog &log) {
        for (const WithdrawalCase &c : kWithdrawalCases) {
            SCOPED_TRACE(c.name);
            auto first = std::make_unique<RegistryBroker>();
            RegistryBroker second;
            // A list of one: an answered barrier is told from one given up.
            for (ScriptedBroker *b : {&first->broker, &second.broker})
                b->reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK",
                            proto::make_channel_list_ack(json::array({json{{"name", "barrier"}}})));
            Messenger m;
            std::atomic<int> dead{0};
            m.on_hub_dead([&] { ++dead; });
            // Commands run in order: once a query is answered, all before it
            // are done. One not yet started when its time-out passes is given
            // up, so the bound is generous; an answer ends the wait.
            const auto barrier = [&] { return !m.list_channels(scaled_ms(10'000)).empty(); };
            const std::string channel = std::string("w.") + c.name;
            ASSERT_TRUE(m.connect(first->broker.endpoint()));
            if (c.consumer) {
                m.register_consumer(channel, {});
            } else {
                quorvane::hub::ProducerInfo info;
                info.producer_pid = 4242;
                info.schema_hash = raw_hash('\x02');
                m.register_producer(channel, info);
            }
            ASSERT_TRUE(barrier());

            ScriptedBroker *now = &first->broker;
            switch (c.between) {
            case Between::Nothing:
                break;
            case Between::LinkLost:
                first.reset(); // the broker goes away
                now = nullptr;
                ASSERT_TRUE(eventually([&] {
                    m.suppress_periodic_heartbeat("none", false); // wakes the worker
                    return dead.load() == 1;
                }, 10s));
                break;
            case Between::Reconnected:
                m.disconnect();
                ASSERT_TRUE(m.connect(second.broker.endpoint()));
                now = &second.broker;
                break;
            case Between::ForceShutdown:
                first->broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown(channel));
                ASSERT_TRUE(log.wait_for("Messenger: FORCE_SHUTDOWN for '" + channel + "'", 5s));
                break;
            }

            const std::string op = c.consumer ? "deregister_consumer" : "unregister_channel";
            if (c.consumer) {
                m.deregister_consumer(channel);
            } else {
                m.unregister_channel(channel);
            }
            const std::string type = c.consumer ? "CONSUMER_DEREG_REQ" : "DEREG_REQ";
            const bool sent = std::string(c.line).empty();
            const std::string head = "Messenger: " + op + "('" + channel + "') ";
            // With no broker left there is nothing to answer a barrier: the
            // withdrawal's own line is the event.
            if (now != nullptr) {
                ASSERT_TRUE(barrier());
                EXPECT_EQ(now->received_of(type).size(), sent ? 1u : 0u);
            }
            if (!sent) {
                EXPECT_TRUE(log.wait_for(head + c.line, 10s)) << head + c.line;
            }
            EXPECT_EQ(log.count(head + "not sent"), sent ? 0u : 1u);
            for (const char *failure : {"') timed out", "') failed: ", "') broker response: "})
                EXPECT_FALSE(log.has(op + "('" + channel + failure)) << failure;
            m.disconnect();
        }
    });
}

// Only its reply proves a withdrawal was read: a broker that is behind with
// the connection drops what it has not read once the connection ends. The
// replies are awaited on request (await_withdrawals, within its bound) and by
// the stop (within its budget), the withdrawal the stop interrupted among
// them.
TEST(Withdrawal, RepliesAwaitedBeforeTheConnectionEnds) {
    quorvane::test::run_answered_messaging_scenario([](const ScenarioLog &log) {
        // A withdrawal needs no registration of its own here (a late answer
        // to a registration would add one): connected, and the link proven
        // by an answered query.
        const auto linked = [](RegistryBroker &rb, Messenger &m) {
            rb.broker.reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK",
                               proto::make_channel_list_ack(json::array({json{{"name", "barrier"}}})));
            return m.connect(rb.broker.endpoint()) && !m.list_channels(scaled_ms(10'000)).empty();
        };
        // Linked, then a withdrawal the broker does not read yet.
        const auto withdrawn_unread = [&linked](RegistryBroker &rb, Messenger &m, const std::string &channel) {
            if (!linked(rb, m)) return false;
            rb.broker.pause_reading(true);
            m.unregister_channel(channel);
            return true;
        };
        const auto kPrompt = std::min<std::chrono::milliseconds>(quorvane::test::scaled(2s), 4s);
        {
            SCOPED_TRACE("awaited until the broker reads again");
            RegistryBroker rb;
            Messenger m;
            ASSERT_TRUE(withdrawn_unread(rb, m, "a.ch"));
            auto answered = std::async(std::launch::async, [&m] { return m.await_withdrawals(scaled_ms(20'000)); });
            // Nothing can answer while the broker reads nothing.
            EXPECT_EQ(answered.wait_for(quorvane::test::scaled(300ms)), std::future_status::timeout);
            rb.broker.pause_reading(false);
            ASSERT_EQ(answered.wait_for(quorvane::test::scaled(10s)), std::future_status::ready);
            EXPECT_TRUE(answered.get());
            EXPECT_EQ(rb.broker.received_of("DEREG_REQ").size(), 1u);
            EXPECT_TRUE(m.await_withdrawals(0)); // nothing left to await
        }
        {
            SCOPED_TRACE("a broker that stays behind holds the caller only the bound");
            RegistryBroker rb;
            Messenger m;
            ASSERT_TRUE(withdrawn_unread(rb, m, "b.ch"));
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(m.await_withdrawals(300));
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 300ms + kPrompt);
            EXPECT_TRUE(log.wait_for("Messenger: await_withdrawals() — a withdrawal is still unanswered", 5s));
        }
        {
            SCOPED_TRACE("the stop awaits the withdrawal it interrupts");
            RegistryBroker rb;
            std::atomic<bool> destroying{false};
            // Answered only once the stop is under way, well inside its budget.
            rb.broker.on("DEREG_REQ", [&destroying](const ScriptedBroker::Received &) {
                quorvane::test::eventually([&] { return destroying.load(); }, 10s, 1ms);
                std::this_thread::sleep_for(50ms);
                return std::vector<Frames>{ScriptedBroker::control("DEREG_ACK", proto::make_dereg_ack())};
            });
            const std::string unanswered = "a withdrawal is still unanswered as the messenger stops";
            const size_t unanswered_before = log.count(unanswered); // the row above left one
            auto m = std::make_unique<Messenger>();
            ASSERT_TRUE(linked(rb, *m));
            m->unregister_channel("c.ch");
            ASSERT_TRUE(rb.broker.wait_for("DEREG_REQ", 1, 5s)); // its reply is now awaited
            destroying.store(true);
            const auto t0 = std::chrono::steady_clock::now();
            m.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - t0, quorvane::test::scaled(500ms));
            EXPECT_FALSE(log.has("unregister_channel('c.ch') abandoned"));
            EXPECT_EQ(log.count(unanswered), unanswered_before);
        }
        {
            SCOPED_TRACE("nothing to await without a connection");
            Messenger idle;
            EXPECT_TRUE(idle.await_withdrawals(60'000));
        }
    });
}

// A FORCE_SHUTDOWN of a channel this messenger registered that comes while no
// callback is set (its producer still being built) runs the first callback
// set for the channel, at once and once; a new registration of the channel
// forgets it, and one for a channel never registered here is not kept.
TEST(ForceShutdown, OneThatCameBeforeItsCallbackRunsTheCallbackWhenSet) {
    quorvane::test::run_messaging_scenario([](const ScenarioLog &log) {
        RegistryBroker rb;
        // A list of one: an answered barrier is told from one given up.
        rb.broker.reply_to("CHANNEL_LIST_REQ", "CHANNEL_LIST_ACK",
                           proto::make_channel_list_ack(json::array({json{{"name", "barrier"}}})));
        Messenger m;
        ASSERT_TRUE(m.connect(rb.broker.endpoint()));
        // Commands run in order: once a query is answered, the notices that
        // came before its reply are handled.
        const auto barrier = [&] { ASSERT_FALSE(m.list_channels(scaled_ms(10'000)).empty()); };
        ChannelRegistrationOptions opt = answered();
        opt.pattern = ChannelPattern::Bidir;
        auto handle = m.create_channel("fs.ch", opt);
        ASSERT_TRUE(handle.has_value());

        rb.broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown("fs.ch"));
        rb.broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown("other.ch"));
        ASSERT_TRUE(log.wait_for("Messenger: FORCE_SHUTDOWN for 'other.ch'", 5s));
        barrier();
        std::atomic<int> forced{0};
        std::atomic<int> other{0};
        m.on_force_shutdown("other.ch", [&] { ++other; });
        EXPECT_EQ(other.load(), 0);
        m.on_force_shutdown("fs.ch", [&] { ++forced; });
        EXPECT_EQ(forced.load(), 1);
        m.on_force_shutdown("fs.ch", [&] { ++forced; });
        EXPECT_EQ(forced.load(), 1);

        // Missed again, then the channel is registered anew.
        m.on_force_shutdown("fs.ch", {});
        rb.broker.push("FORCE_SHUTDOWN", proto::make_force_shutdown("fs.ch"));
        ASSERT_TRUE(eventually([&] { return log.count("Messenger: FORCE_SHUTDOWN for 'fs.ch'") == 2; }, 5s));
        barrier();
        handle.reset();
        auto again = m.create_channel("fs.ch", opt);
        ASSERT_TRUE(again.has_value());
        m.on_force_shutdown("fs.ch", [&] { ++forced; });
        EXPECT_EQ(forced.load(), 1);
        m.disconnect();
    });
}
