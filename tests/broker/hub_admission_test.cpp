// Admission and liveness against a quorvane-hub process, plain and CURVE:
// policies and timers from hub.json, a schema directory from the command
// line, clients with a wrong server key or none, and forged withdrawals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <nlohmann/json.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "schema/schema_library.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// hub.json: "lab.*" Required, the given channel time-out, the other timers
// of 1 s (longer under the sanitizers). A row that does not wait for a
// channel to time out keeps the default: a starved hub must never close a
// channel between two of its steps.
void write_policy_hub_json(const std::filesystem::path &dir, int channel_timeout_s = kQuietChannelTimeoutS) {
    const int timer_s = time_scale();
    const json doc{{"hub",
                    {{"broker_endpoint", "tcp://127.0.0.1:0"},
                     {"uid", "HUB-TEST-0000ABCD"},
                     {"connection_policy", "open"},
                     {"channel_policies", json::array({{{"channel", "lab.*"}, {"connection_policy", "required"}}})}}},
                   {"broker",
                    {{"channel_timeout_s", channel_timeout_s},
                     {"consumer_liveness_check_s", timer_s},
                     {"channel_shutdown_grace_s", timer_s}}}};
    write_file(dir / "hub.json", doc.dump(2));
}

class HubAdmission : public ::testing::TestWithParam<bool> {
protected:
    // Each row starts the hub first, with its channel time-out.
    void start_hub(int channel_timeout_s = kQuietChannelTimeoutS) {
        write_policy_hub_json(dir_.path(), channel_timeout_s);
        std::filesystem::create_directories(dir_.path() / "schemas");
        write_file(dir_.path() / "schemas" / "env.json",
                   R"({"id":"env","version":1,"slot":{"fields":[{"name":"t","type":"float64"}]}})");
        std::vector<std::string> args{dir_.path().string(), "--log-file", log_path().string(), "--log-level", "debug",
                                      "--schema-dir", (dir_.path() / "schemas").string()};
        if (!GetParam()) args.push_back("--plain");
        hub_ = std::make_unique<HubProcess>(args);
        ASSERT_TRUE(hub_->wait_ready()) << hub_->err();
    }
    void TearDown() override {
        if (!hub_) return;
        hub_->signal(SIGTERM);
        EXPECT_EQ(hub_->wait_exit(), 0) << hub_->err();
    }
    std::filesystem::path log_path() const { return dir_.path() / "hub.log"; }
    std::unique_ptr<Client> client(const std::string &id) {
        return std::make_unique<Client>(hub_->endpoint(), id, hub_->pubkey());
    }
    json channel_list(Client &c) { return json::parse(c.ask("CHANNEL_LIST_REQ", json::object()).second)["channels"]; }

    TempDir dir_;
    std::unique_ptr<HubProcess> hub_;
};

TEST_P(HubAdmission, PolicySchemaAndQueriesFromTheHubFiles) {
    ASSERT_NO_FATAL_FAILURE(start_hub());
    auto prod = client("prod");
    auto cons = client("cons");
    schema::SchemaLibrary lib({(dir_.path() / "schemas").string()});
    lib.load_all();
    const std::string hash = schema::SchemaLibrary::hash_to_hex(lib.get("env@1")->slot_info.hash);
    EXPECT_EQ(prod->ask("REG_REQ", json{{"channel_name", "lab.t"}, {"producer_pid", ::getpid()}}).second,
              R"({"error_code":"IDENTITY_REQUIRED","message":"Connection policy 'required' requires actor_name and actor_uid","status":"error"})");
    const json reg{{"channel_name", "lab.t"}, {"producer_pid", ::getpid()}, {"actor_name", "a"},
                   {"actor_uid", "UA"},       {"schema_hash", hash},        {"correlation_id", "r"}};
    EXPECT_EQ(prod->ask("REG_REQ", reg).second,
              R"({"channel_id":"lab.t","correlation_id":"r","message":"Producer registered successfully","status":"success"})");
    EXPECT_EQ(json::parse(cons->ask("SCHEMA_REQ", json{{"channel_name", "lab.t"}}).second)["schema_id"], "env@1");
    EXPECT_EQ(cons->ask("DISC_REQ", json{{"channel_name", "lab.t"}}).first, "ERROR"); // not ready
    prod->beat("lab.t");
    EXPECT_EQ(cons->ask("DISC_REQ", json{{"channel_name", "lab.t"}}).first, "DISC_ACK");
    EXPECT_EQ(cons->ask("CONSUMER_REG_REQ", json{{"channel_name", "lab.t"},
                                                 {"consumer_pid", ::getpid()},
                                                 {"consumer_name", "c"},
                                                 {"consumer_uid", "UC"},
                                                 {"expected_schema_id", "env@1"}})
                  .first,
              "CONSUMER_REG_ACK");
    EXPECT_EQ(cons->ask("ROLE_PRESENCE_REQ", json{{"uid", "UC"}}).second,
              R"({"channel":"lab.t","present":true,"role":"consumer"})");
    EXPECT_TRUE(wait_for_text(log_path(), "Broker: SchemaLibrary loaded 1 schema(s) from 1 dir(s)"));
    EXPECT_TRUE(wait_for_text(log_path(), "Broker: channel 'lab.t' auto-annotated with schema_id 'env@1' via hash lookup"));
}

// Forged withdrawals and beats from another connection with the right pids:
// a PendingReady channel stays not ready (the beat's sender is told
// FORCE_SHUTDOWN) and, silent, still times out; then FORCE_SHUTDOWN and the
// channel is gone.
TEST_P(HubAdmission, ForgedRequestsChangeNothingAndSilentChannelsClose) {
    // Long enough for the forger's requests below, on a starved hub, to be
    // answered while the channel is still pending.
    const int timeout_s = 4 * time_scale();
    ASSERT_NO_FATAL_FAILURE(start_hub(timeout_s));
    auto prod = client("prod");
    auto cons = client("cons");
    auto forger = client("forger");
    EXPECT_EQ(prod->ask("REG_REQ", json{{"channel_name", "c"}, {"producer_pid", 4242}}).first, "REG_ACK");
    EXPECT_EQ(cons->ask("CONSUMER_REG_REQ", json{{"channel_name", "c"}, {"consumer_pid", ::getpid()}}).first,
              "CONSUMER_REG_ACK");
    forger->send("HEARTBEAT_REQ", json{{"channel_name", "c"}, {"producer_pid", 4242}});
    const auto told = forger->next();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->first, "FORCE_SHUTDOWN"); // the sender only: the channel's members hear nothing
    EXPECT_EQ(forger->ask("DEREG_REQ", json{{"channel_name", "c"}, {"producer_pid", 4242}}).second,
              R"({"error_code":"NOT_REGISTERED","message":"Channel 'c' not registered or pid mismatch","status":"error"})");
    EXPECT_EQ(forger->ask("CONSUMER_DEREG_REQ", json{{"channel_name", "c"}, {"consumer_pid", ::getpid()}}).first,
              "ERROR");
    EXPECT_EQ(forger->ask("DISC_REQ", json{{"channel_name", "c"}}).second,
              R"({"error_code":"CHANNEL_NOT_READY","message":"Producer has not sent first heartbeat yet for channel 'c'","status":"error"})");
    const json list = channel_list(*forger);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["consumer_count"], 1);
    for (Client *c : {cons.get(), prod.get()}) {
        const auto closing = c->next(std::chrono::seconds(timeout_s) + scaled(10s));
        ASSERT_TRUE(closing);
        EXPECT_EQ(closing->first, "CHANNEL_CLOSING_NOTIFY");
        EXPECT_EQ(closing->second, R"({"channel_name":"c","reason":"heartbeat_timeout"})");
    }
    for (Client *c : {cons.get(), prod.get()}) {
        const auto force = c->next(scaled(10s));
        ASSERT_TRUE(force);
        EXPECT_EQ(force->first, "FORCE_SHUTDOWN");
        EXPECT_EQ(force->second, R"({"channel_name":"c","reason":"grace_period_expired"})");
    }
    EXPECT_TRUE(channel_list(*forger).empty());
    EXPECT_TRUE(wait_for_text(log_path(),
                              "Broker: HEARTBEAT_REQ for 'c' from a connection other than its producer's — FORCE_SHUTDOWN to it"));
}

// Under "lab.*" Required a channel of an identified producer: another actor
// is refused while the producer lives, the same uid from a new process is
// accepted with the consumers kept, another actor once that process is dead.
TEST_P(HubAdmission, TakeoverOfIdentifiedChannels) {
    ASSERT_NO_FATAL_FAILURE(start_hub());
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    ChildGuard holder_guard(holder);
    auto p1 = client("p1");
    auto p2 = client("p2");
    auto cons = client("cons");
    const json a{{"channel_name", "lab.d"}, {"actor_name", "a"}, {"actor_uid", "UA"}, {"schema_hash", "h"}};
    const json b{{"channel_name", "lab.d"}, {"actor_name", "b"}, {"actor_uid", "UB"}, {"schema_hash", "h"}};
    auto with_pid = [](json body, pid_t pid) {
        body["producer_pid"] = pid;
        return body;
    };
    EXPECT_EQ(p1->ask("REG_REQ", with_pid(a, holder)).first, "REG_ACK");
    EXPECT_EQ(cons->ask("CONSUMER_REG_REQ", json{{"channel_name", "lab.d"},
                                                 {"consumer_pid", ::getpid()},
                                                 {"consumer_name", "c"},
                                                 {"consumer_uid", "UC"}})
                  .first,
              "CONSUMER_REG_ACK");
    EXPECT_EQ(p2->ask("REG_REQ", with_pid(b, ::getpid())).second,
              R"({"error_code":"CHANNEL_IN_USE","message":"Channel 'lab.d' is held by a live producer of another actor","status":"error"})");
    const pid_t second = ::fork();
    if (second == 0) {
        ::pause();
        ::_exit(0);
    }
    ChildGuard second_guard(second);
    EXPECT_EQ(p2->ask("REG_REQ", with_pid(a, second)).first, "REG_ACK"); // same uid, new process
    EXPECT_EQ(p1->ask("REG_REQ", with_pid(b, ::getpid())).first, "ERROR");
    second_guard.kill_and_reap();
    EXPECT_EQ(p1->ask("REG_REQ", with_pid(b, ::getpid())).first, "REG_ACK"); // the holder is dead
    const json list = json::parse(cons->ask("CHANNEL_LIST_REQ", json::object()).second)["channels"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["producer_uid"], "UB");
    EXPECT_EQ(list[0]["consumer_count"], 1);
    holder_guard.kill_and_reap();
    EXPECT_TRUE(wait_for_text(log_path(), "Broker: REG_REQ for 'lab.d' refused: channel held by live producer pid=" +
                                              std::to_string(holder)));
}

// A client with the wrong server key, or none against a CURVE hub, is never
// answered and registers nothing; correct clients are still served.
TEST(HubAdmissionCurve, WrongOrMissingServerKeyGetsNoAnswer) {
    TempDir dir;
    write_policy_hub_json(dir.path());
    std::filesystem::create_directories(dir.path() / "schemas");
    HubProcess hub({dir.path().string(), "--schema-dir", (dir.path() / "schemas").string()});
    ASSERT_TRUE(hub.wait_ready()) << hub.err();
    char pub[41] = {}, sec[41] = {};
    ASSERT_EQ(zmq_curve_keypair(pub, sec), 0);
    Client wrong(hub.endpoint(), "wrong", std::string(pub, 40));
    Client plain(hub.endpoint(), "plain");
    Client good(hub.endpoint(), "good", hub.pubkey());
    for (Client *c : {&wrong, &plain}) {
        c->send("REG_REQ", json{{"channel_name", "x"}, {"producer_pid", 1}});
        EXPECT_FALSE(c->next(1500ms));
    }
    EXPECT_EQ(good.ask("CHANNEL_LIST_REQ", json::object()).second, R"({"channels":[],"status":"success"})");
    EXPECT_EQ(good.ask("REG_REQ", json{{"channel_name", "y"}}).first, "REG_ACK");
    hub.signal(SIGTERM);
    EXPECT_EQ(hub.wait_exit(), 0) << hub.err();
}

INSTANTIATE_TEST_SUITE_P(PlainAndCurve, HubAdmission, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Curve" : "Plain"; });

} // namespace
} // namespace quorvane::test
