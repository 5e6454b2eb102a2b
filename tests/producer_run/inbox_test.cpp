// One producer's inbox fed by another producer's script through open_inbox:
// the values and the claimed sender reach on_inbox, and the sender gets the
// acknowledgement codes (0 handled, 3 raised; 0 unseen without on_inbox).
#include <gtest/gtest.h>

#include <sstream>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// Two roles run on one hub, and the sender's on_produce opens the receiver's inbox by uid, fills
// two items and reports the code each send returns. The receiver's schema mixes a float, an
// integer and a fixed-length string, so the fields must survive the crossing together. The
// receiver must be up before the sender starts, and the test then compares both script logs with
// the case's expected codes.
constexpr const char *kInboxSchema =
    R"({"fields": [{"name": "value", "type": "float64"}, {"name": "count", "type": "uint32"},)"
    R"( {"name": "tag", "type": "string", "length": 8}]})";

struct InboxCase {
    const char *label;
    bool has_on_inbox;
    std::vector<std::string> acks; // "ack <value> <code>" per value sent: 2.5, then -1.0
};
// GoogleTest finds this by argument-dependent lookup and names a failing case by its label.
void PrintTo(const InboxCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunInbox : public ::testing::TestWithParam<InboxCase> {};

TEST_P(ProducerRunInbox, AnotherProducerSendsThroughOpenInbox) {
    const InboxCase param = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());

    RoleDir receiver_dir(hub, unique_channel("inbox_rx"), "InboxRx");
    receiver_dir.config["inbox_schema"] = nlohmann::json::parse(kInboxSchema);
    receiver_dir.save();
    // The item is reported before the raise, so a failing item still shows in the log.
    const std::string on_inbox = R"PY(

def on_inbox(item, sender, api):
    report("inbox %r %d %s %s" % (item.value, item.count, item.tag.decode(), sender))
    if item.value < 0:
        raise ValueError("negative value")
)PY";
    receiver_dir.write_script(standard_script({}, param.has_on_inbox ? on_inbox : std::string()));

    RoleDir sender_dir(hub, unique_channel("inbox_tx"), "InboxTx");
    // The flag is set only after both sends, so a cycle in which open_inbox gives None leaves it
    // to the next one to try again.
    sender_dir.write_script(standard_script("    if not state.get(\"sent\"):\n"
                                            "        h = api.open_inbox(" +
                                            nlohmann::json(receiver_dir.uid()).dump() + R"PY()
        if h is not None:
            report("opened %s" % h.is_ready())
            for v in (2.5, -1.0):
                item = h.acquire()
                item.value = v
                item.count = 7
                item.tag = b"tg"
                report("ack %r %d" % (v, h.send()PY" + std::to_string(scaled_ms(5000)) + R"PY()))
            state["sent"] = True
)PY"));

    ProducerRole receiver(receiver_dir);
    ASSERT_TRUE(wait_role_up(hub, receiver_dir, receiver));
    ProducerRole sender(sender_dir);
    ASSERT_TRUE(wait_role_up(hub, sender_dir, sender));

    // The acknowledgement of -1.0 is reported last, so once it is there the one for 2.5 is too.
    ASSERT_TRUE(wait_script(sender_dir, "ack -1.0 ", 30s)) << read_file(script_log(sender_dir)) << sender.err();
    const std::string sent = read_file(script_log(sender_dir));
    EXPECT_NE(sent.find("opened True"), std::string::npos) << sent;
    // The line end is part of the match, so the code is compared whole.
    for (const std::string &ack : param.acks) EXPECT_NE(sent.find(ack + "\n"), std::string::npos) << ack << "\n" << sent;

    const std::string got = read_file(script_log(receiver_dir));
    if (param.has_on_inbox) {
        EXPECT_NE(got.find("inbox 2.5 7 tg " + sender_dir.uid() + "\n"), std::string::npos) << got;
        EXPECT_NE(got.find("inbox -1.0 7 tg " + sender_dir.uid() + "\n"), std::string::npos) << got;
        // The count reaches the hub through the role's metrics some time after the error, hence
        // the polling. Only -1.0 raises, so it is exactly 1.
        EXPECT_TRUE(eventually([&] {
            const nlohmann::json m = hub.metrics(receiver_dir.config["channel"]);
            return m.is_object() && m["producer"]["base"]["script_errors"] == 1u;
        })) << hub.metrics(receiver_dir.config["channel"]).dump();
    } else {
        EXPECT_EQ(got.find("inbox "), std::string::npos) << got;
    }
    EXPECT_TRUE(receiver.running()) << "an on_inbox error must not stop the role by default";

    stop_and_expect_clean(sender, hub, sender_dir);
    stop_and_expect_clean(receiver, hub, receiver_dir);
}

// With a handler, 2.5 passes and gives 0, while -1.0 raises and gives 3. Without one nothing can
// raise, so both give 0.
INSTANTIATE_TEST_SUITE_P(
    Receivers, ProducerRunInbox,
    ::testing::Values(InboxCase{"with_on_inbox", true, {"ack 2.5 0", "ack -1.0 3"}},
                      InboxCase{"without_on_inbox", false, {"ack 2.5 0", "ack -1.0 0"}}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
