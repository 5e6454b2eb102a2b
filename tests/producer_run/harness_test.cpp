// The harness itself, before any role runs: the hub serves CURVE on ipc://,
// role directories come from --init, children never outlive their objects.
#include <gtest/gtest.h>
#include <signal.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// These tests exercise the helpers directly, from a hub serving alone to a role registered on it,
// a probe of a channel nobody registered, and plain system programs run as children. The 40
// characters expected of the public key are the Z85 text form of a 32-byte CURVE key, five
// characters for every four bytes.
TEST(RunHarness, HubServesAndRoleDirectoryPointsAtIt) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    EXPECT_EQ(hub.endpoint().rfind("ipc://", 0), 0u) << hub.endpoint();
    EXPECT_EQ(hub.pubkey().size(), 40u);
    EXPECT_TRUE(hub.channel_row("nothing").is_null());

    const std::string channel = unique_channel("harness");
    RoleDir role(hub, channel);
    const nlohmann::json saved = nlohmann::json::parse(read_file(role.path() / "producer.json"));
    EXPECT_EQ(saved["channel"], channel);
    EXPECT_EQ(saved["hub_dir"], hub.dir().string());
    EXPECT_NE(saved["shm"]["secret"].get<uint64_t>(), 0u);
    EXPECT_TRUE(fs::exists(role.path() / "script" / "python" / "__init__.py"));
    EXPECT_EQ(role.uid().rfind("PROD-RUNPROBE-", 0), 0u) << role.uid();
}

TEST(RunHarness, HubLogShowsTheRoleAndTheProbeFailsCleanlyOnAnUnknownChannel) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("harness_log");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    EXPECT_TRUE(wait_for_text(hub.log_path(), "Broker: registered channel '" + channel + "'")) << hub.log();

    ConsumerProbe stray(hub, {.channel = channel + "_none", .count = 1});
    EXPECT_FALSE(stray.wait_connected());
    EXPECT_NE(stray.wait_exit(), 0);
    stop_and_expect_clean(producer, hub, role);
}

TEST(RunHarness, AHungChildIsKilledAndReaped) {
    pid_t pid = -1;
    {
        // The inner scope ends the object while the test goes on, so the pid is copied out first.
        ChildProgram sleeper("/bin/sleep", {"600"});
        pid = sleeper.pid();
        // -2 means the time ran out with the child still running.
        EXPECT_EQ(sleeper.wait_exit(50ms), -2);
        EXPECT_TRUE(sleeper.running());
    }
    // Signal 0 only asks whether the pid exists. A killed but unreaped child still exists, so this
    // checks the reaping too.
    EXPECT_NE(::kill(pid, 0), 0) << "child outlived its object";
}

TEST(RunHarness, ChildOutputAndStdinAreReachable) {
    ChildProgram cat("/bin/cat", {});
    ASSERT_TRUE(cat.send_line("hello there"));
    EXPECT_TRUE(cat.wait_out("hello there\n", 5s));
    // cat exits only at end of input.
    cat.close_stdin();
    EXPECT_EQ(cat.wait_exit(5s), 0);
}

} // namespace
} // namespace quorvane::test::run
