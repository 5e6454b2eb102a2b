// The inbox thread fed by a real hub::InboxClient over TCP: values and the
// sender's text reach on_inbox, the answers 0 and 3, a script without
// on_inbox, a sender id that is not UTF-8, and what a kept view shows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "hub/inbox.hpp"
#include "loop_test_host.hpp"
#include "scripting/python/schema_spec.hpp"
#include "support/test_helpers.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::producer::ProducerConfig;
namespace test = quorvane::test;
namespace hub = quorvane::hub;
using test::ScenarioLog;
using test::TestLoopHost;

constexpr const char *kInboxSchema = R"({"fields":[{"name":"v","type":"int32"},{"name":"x","type":"float64"}]})";
constexpr size_t kInboxItem = 16;

struct InboxRun {
    std::string script;
    std::string sender = "PROD-SENDER-00000001";
    bool stop_on_script_error = false;
    const char *schema = kInboxSchema;
    size_t item_size = kInboxItem;
    // With the role running and a started client.
    std::function<void(TestLoopHost &, hub::InboxClient &)> during;
    std::function<void(TestLoopHost &, const ScenarioLog &)> after;
};

void run_inbox(const InboxRun &run) {
    test::run_host_scenario([&](const ScenarioLog &log) {
        test::TempDir dir;
        test::write_script(dir.path().string(), run.script);
        ProducerConfig cfg = test::loop_config(dir.path().string(), 50);
        cfg.inbox_schema_json = nlohmann::json::parse(run.schema);
        cfg.stop_on_script_error = run.stop_on_script_error;
        TestLoopHost host(std::move(cfg), true);
        host.startup_();
        ASSERT_TRUE(host.core_.role_started) << log.text();
        const auto spec = quorvane::scripting::parse_schema_json(nlohmann::json::parse(run.schema));
        auto client = hub::InboxClient::connect_to(
            host.inbox_endpoint(), run.sender, quorvane::scripting::schema_spec_to_zmq_fields(spec, run.item_size),
            "aligned");
        ASSERT_TRUE(client && client->start());
        run.during(host, *client);
        client->stop();
        host.shutdown_();
        run.after(host, log);
    });
}

// Sends {v, x}; returns the answer.
int send_item(hub::InboxClient &client, int32_t v, double x) {
    auto *buf = static_cast<uint8_t *>(client.acquire());
    if (!buf) return -2;
    std::memcpy(buf, &v, 4);
    std::memcpy(buf + 8, &x, 8);
    return client.send(quorvane::test::scaled(5000ms));
}

TEST(InboxThread, ValuesAndSenderReachTheScriptAndAKeptViewIsACopy) {
    InboxRun run;
    run.script = R"(
RESULT = []
KEPT = []
def on_produce(slot, fz, msgs, api):
    return True
def on_inbox(item, sender, api):
    KEPT.append(item)
    RESULT.append([item.v, item.x, sender, KEPT[0].v, type(api).__name__])
)";
    run.during = [](TestLoopHost &, hub::InboxClient &c) {
        EXPECT_EQ(send_item(c, 7, 2.5), 0);
        EXPECT_EQ(send_item(c, 8, 3.5), 0);
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        EXPECT_EQ(h.result().dump(), R"([[7,2.5,"PROD-SENDER-00000001",7,"ProducerAPI"],)"
                                     R"([8,3.5,"PROD-SENDER-00000001",7,"ProducerAPI"]])");
        EXPECT_EQ(h.api_ref().script_error_count(), 0u);
    };
    run_inbox(run);
}

TEST(InboxThread, WithoutOnInboxItemsAreAcceptedUnseen) {
    InboxRun run;
    run.script = "def on_produce(slot, fz, msgs, api):\n    return True\n";
    run.during = [](TestLoopHost &, hub::InboxClient &c) {
        EXPECT_EQ(send_item(c, 1, 1.0), 0);
        EXPECT_EQ(send_item(c, 2, 2.0), 0);
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &) { EXPECT_EQ(h.api_ref().script_error_count(), 0u); };
    run_inbox(run);
}

// A failing on_inbox is answered 3 and counted; with stop_on_script_error
// it stops the whole role (not just the loop).
TEST(InboxThread, ScriptErrorAnswersThreeAndStopsTheRoleWhenConfigured) {
    for (const bool stop : {false, true}) {
        InboxRun run;
        run.script = R"(
def on_produce(slot, fz, msgs, api):
    return True
def on_inbox(item, sender, api):
    raise KeyError("inbox boom")
)";
        run.stop_on_script_error = stop;
        run.during = [&](TestLoopHost &h, hub::InboxClient &c) {
            EXPECT_EQ(send_item(c, 1, 1.0), 3) << stop;
            EXPECT_EQ(h.api_ref().script_error_count(), 1u) << stop;
            if (stop) {
                EXPECT_TRUE(test::wait_until([&] { return h.core_.shutdown_requested.load(); })) << stop;
            } else {
                EXPECT_EQ(send_item(c, 2, 2.0), 3);
                EXPECT_FALSE(h.core_.shutdown_requested);
                EXPECT_TRUE(h.core_.running);
            }
        };
        run.after = [&](TestLoopHost &, const ScenarioLog &log) {
            EXPECT_TRUE(log.has("[prod] on_inbox raised: KeyError: 'inbox boom'")) << stop;
        };
        run_inbox(run);
    }
}

// A sender id that is not UTF-8 cannot become the sender text: answered 3
// and the script is not called. The id is the sender's choice, so it is no
// error of the script: not counted, and the role goes on.
TEST(InboxThread, NonUtf8SenderIsRefusedWithoutCallingTheScript) {
    InboxRun run;
    run.script = R"(
RESULT = []
def on_produce(slot, fz, msgs, api):
    return True
def on_inbox(item, sender, api):
    RESULT.append(sender)
)";
    run.sender = "PROD-\xff\xfe-1";
    run.during = [](TestLoopHost &h, hub::InboxClient &c) {
        EXPECT_EQ(send_item(c, 1, 1.0), 3);
        EXPECT_EQ(h.api_ref().script_error_count(), 0u);
        EXPECT_FALSE(h.core_.shutdown_requested);
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &log) {
        EXPECT_EQ(h.result().dump(), "[]");
        EXPECT_TRUE(log.has("[prod] inbox item refused: sender id 50524f442dfffe2d31 is not UTF-8"));
        EXPECT_FALSE(log.has("on_inbox raised"));
    };
    run_inbox(run);
}

// A numpy inbox view is the read-only buffer itself, valid during the call
// only: one kept past it raises instead of showing a later item.
TEST(InboxThread, NumpyViewIsReadOnlyAndReleasedAfterTheCall) {
    InboxRun run;
    run.schema = R"({"expose_as":"numpy_array","dtype":"int32","shape":[4]})";
    run.script = R"(
RESULT = []
KEPT = []
def on_produce(slot, fz, msgs, api):
    return True
def on_inbox(item, sender, api):
    RESULT.append([list(item.cast("i")), item.readonly])
    if KEPT:
        try:
            KEPT[0].tobytes()
            RESULT.append("readable")
        except ValueError:
            RESULT.append("released")
    KEPT.append(item)
)";
    run.during = [](TestLoopHost &, hub::InboxClient &c) {
        for (int32_t base : {10, 20}) {
            auto *buf = static_cast<int32_t *>(c.acquire());
            ASSERT_NE(buf, nullptr);
            for (int i = 0; i < 4; ++i) buf[i] = base + i;
            EXPECT_EQ(c.send(quorvane::test::scaled(5000ms)), 0);
        }
    };
    run.after = [](TestLoopHost &h, const ScenarioLog &) {
        EXPECT_EQ(h.result().dump(), R"([[[10,11,12,13],true],[[20,21,22,23],true],"released"])");
    };
    run_inbox(run);
}

} // namespace
