// An inbox answer that comes after the sender stopped waiting for it: the
// next send reports its own item's answer, not the late one.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// Runs two roles on one hub, the sender's script driving the receiver's inbox. The first item is
// sent with a wait of 100 ms while its handler sleeps for a second, so its answer arrives when
// nobody waits for it. The script then holds the second send back until that answer had time to
// arrive, and the codes both sends report are read from the script logs.
TEST(ProducerRunInboxLateAnswer, NextSendGetsItsOwnAnswer) {
    Hub hub;
    ASSERT_TRUE(hub.ready());

    RoleDir receiver_dir(hub, unique_channel("late_rx"), "LateRx");
    receiver_dir.config["inbox_schema"] = nlohmann::json::parse(R"({"fields": [{"name": "value", "type": "float64"}]})");
    receiver_dir.save();
    // The first item takes long and fails (answer 3), the second is handled (answer 0).
    receiver_dir.write_script(standard_script({}, R"PY(

def on_inbox(item, sender, api):
    if item.value == 1.0:
        time.sleep(1.0)
        report("handled 1.0")
        raise ValueError("slow and failing")
    report("handled %r" % item.value)
)PY"));

    RoleDir sender_dir(hub, unique_channel("late_tx"), "LateTx");
    // Dumped as JSON, the path becomes a quoted and escaped string that is pasted into the script
    // as a Python literal.
    const std::string receiver_log = nlohmann::json(script_log(receiver_dir).string()).dump();
    // The flag is set before anything is sent, so later cycles do not send again.
    sender_dir.write_script(standard_script("    if not state.get(\"sent\"):\n"
                                            "        state[\"sent\"] = True\n"
                                            "        h = api.open_inbox(" +
                                            nlohmann::json(receiver_dir.uid()).dump() + R"PY()
        item = h.acquire()
        item.value = 1.0
        report("first %d" % h.send(100))
        # Until the receiver is done with the first item, and its answer had time to arrive.
        while True:
            try:
                with open()PY" + receiver_log + R"PY() as f:
                    if "handled 1.0" in f.read():
                        break
            except OSError:
                pass
            time.sleep(0.01)
        time.sleep()PY" + std::to_string(scaled_ms(500)) + R"PY( / 1000)
        item = h.acquire()
        item.value = 2.0
        report("second %d" % h.send()PY" + std::to_string(scaled_ms(5000)) + R"PY())
)PY"));

    ProducerRole receiver(receiver_dir);
    ASSERT_TRUE(wait_role_up(hub, receiver_dir, receiver));
    ProducerRole sender(sender_dir);
    ASSERT_TRUE(wait_role_up(hub, sender_dir, sender));

    ASSERT_TRUE(wait_script(sender_dir, "second ", 30s)) << read_file(script_log(sender_dir)) << sender.err();
    const std::string sent = read_file(script_log(sender_dir));
    // 255 is the code of a send whose wait ran out.
    EXPECT_NE(sent.find("first 255\n"), std::string::npos) << sent;
    // Had the second send taken the late answer, it would report 3 here.
    EXPECT_NE(sent.find("second 0\n"), std::string::npos) << sent;
    EXPECT_NE(read_file(script_log(receiver_dir)).find("handled 2.0\n"), std::string::npos);

    stop_and_expect_clean(sender, hub, sender_dir);
    stop_and_expect_clean(receiver, hub, receiver_dir);
}

} // namespace
} // namespace quorvane::test::run
