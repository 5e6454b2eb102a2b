// A role's inbox facing senders that are not well-behaved roles: a routing id
// that is not UTF-8 (ZeroMQ's own ids for a socket that sets none often are
// not), garbage and oversized frames, extra parts, a sender gone before its
// answer. None of it may stop the role (even with stop_on_script_error),
// count as a script error, or keep a good item that follows from on_inbox.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include "hub/inbox.hpp"
#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

constexpr const char *kValueInboxSchema = R"({"fields": [{"name": "value", "type": "float64"}]})";

struct InboxRole {
    RoleDir dir;
    std::string endpoint;
    InboxRole(const Hub &hub, const std::string &prefix) : dir(hub, unique_channel(prefix), "InboxHostile") {
        dir.config["inbox_schema"] = nlohmann::json::parse(kValueInboxSchema);
        endpoint = "ipc://" + (dir.path() / "inbox.sock").string();
        dir.config["inbox_endpoint"] = endpoint;
        // Any error of the script would end the role: the test sees it.
        dir.config["validation"]["stop_on_script_error"] = true;
        dir.save();
        dir.write_script(standard_script({}, R"PY(

def on_inbox(item, sender, api):
    report("inbox %r %r" % (item.value, sender))
)PY"));
    }
};

std::unique_ptr<hub::InboxClient> client_for(const std::string &endpoint, const std::string &sender) {
    auto client = hub::InboxClient::connect_to(endpoint, sender, {{"float64"}}, "aligned");
    if (client && !client->start()) client.reset();
    return client;
}

int send_value(hub::InboxClient &client, double value) {
    auto *item = static_cast<double *>(client.acquire());
    if (!item) return -1;
    *item = value;
    return client.send(scaled(10s));
}

int64_t script_errors(Hub &hub, const std::string &channel) {
    const nlohmann::json m = hub.metrics(channel);
    if (!m.is_object()) return -1;
    return m["producer"]["base"]["script_errors"].get<int64_t>();
}

TEST(ProducerRunInboxHostile, SenderIdThatIsNotUtf8IsRefusedAndStopsNothing) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    InboxRole role(hub, "inbox_utf8");
    ProducerRole producer(role.dir);
    ASSERT_TRUE(wait_role_up(hub, role.dir, producer));

    auto bad = client_for(role.endpoint, std::string("\xff\xfe" "bad", 5));
    ASSERT_TRUE(bad);
    EXPECT_EQ(send_value(*bad, 1.5), 3) << producer.err();
    EXPECT_TRUE(producer.wait_err("[prod] inbox item refused: sender id fffe626164 is not UTF-8")) << producer.err();

    auto good = client_for(role.endpoint, "PROD-GOOD-00000001");
    ASSERT_TRUE(good);
    EXPECT_EQ(send_value(*good, 2.5), 0);
    EXPECT_TRUE(wait_script(role.dir, "inbox 2.5 'PROD-GOOD-00000001'")) << read_file(script_log(role.dir));
    EXPECT_EQ(read_file(script_log(role.dir)).find("inbox 1.5"), std::string::npos);
    EXPECT_TRUE(producer.running()) << producer.err();
    EXPECT_TRUE(eventually([&] { return script_errors(hub, role.dir.config["channel"]) == 0; }))
        << hub.metrics(role.dir.config["channel"]).dump();
    stop_and_expect_clean(producer, hub, role.dir);
}

TEST(ProducerRunInboxHostile, MalformedFramesAreRefusedAndAGoodItemStillArrives) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    InboxRole role(hub, "inbox_garbage");
    ProducerRole producer(role.dir);
    ASSERT_TRUE(wait_role_up(hub, role.dir, producer));

    {
        RawDealer raw(role.endpoint, {}, "RAW-SENDER");
        const std::string big(1 << 20, '\x91');
        const std::vector<Frames> hostile = {
            {"", ""},                              // empty item
            {"", "\xc1\xc1\xc1 not msgpack"},      // garbage
            {"", big},                             // far larger than an item
            {"", "\x93\x01\x02\x03", "extra part"}, // parts appended
            {"no delimiter"},                      // one part only
            {"x", "y", "z", "w"},                  // many parts
        };
        for (const Frames &f : hostile) raw.send(f);
        // Nothing of the above is an item: no answer comes back.
        EXPECT_FALSE(raw.recv(300ms).has_value());
    }
    {
        // A sender that never waits for its answer and is gone before the
        // next item.
        auto gone = client_for(role.endpoint, "PROD-GONE-00000001");
        ASSERT_TRUE(gone);
        *static_cast<double *>(gone->acquire()) = 3.5;
        gone->send(0ms);
        EXPECT_TRUE(wait_script(role.dir, "inbox 3.5 ")) << read_file(script_log(role.dir)) << producer.err();
    }

    auto good = client_for(role.endpoint, "PROD-GOOD-00000002");
    ASSERT_TRUE(good);
    EXPECT_EQ(send_value(*good, 4.5), 0) << producer.err();
    EXPECT_TRUE(wait_script(role.dir, "inbox 4.5 'PROD-GOOD-00000002'")) << read_file(script_log(role.dir));
    EXPECT_TRUE(producer.running()) << producer.err();
    EXPECT_EQ(script_errors(hub, role.dir.config["channel"]), 0);
    stop_and_expect_clean(producer, hub, role.dir);
}

} // namespace
} // namespace quorvane::test::run
