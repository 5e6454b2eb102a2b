// The third signal ends a role that is stuck in its script at once (status
// 1): the segment's name goes with it, the registration is left to the hub's
// time-out.
#include <gtest/gtest.h>
#include <signal.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

struct StuckCase {
    const char *label;
    const char *produce_extra;
    const char *extra;
    const char *stuck_line; // reported once the script is stuck
    const char *init_extra = "";
};
void PrintTo(const StuckCase &c, std::ostream *os) { *os << c.label; }

class ProducerForcedExit : public ::testing::TestWithParam<StuckCase> {};

TEST_P(ProducerForcedExit, ThirdSignalRemovesTheSegmentName) {
    const StuckCase &c = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("forced");
    RoleDir role(hub, channel);
    role.write_script(standard_script(c.produce_extra, c.extra, c.init_extra));
    ProducerRole producer(role);
    if (std::string(c.label) == "on_init") {
        // The block is made before on_init runs; the role never gets up.
        ASSERT_TRUE(wait_script(role, c.stuck_line, 30s)) << read_file(script_log(role)) << producer.err();
    } else {
        ASSERT_TRUE(wait_role_up(hub, role, producer));
    }
    ASSERT_FALSE(shm_entries_of(channel).empty());
    if (std::string(c.label) == "cycle") {
        ASSERT_TRUE(wait_script(role, c.stuck_line)) << read_file(script_log(role));
    }
    producer.signal(SIGTERM);
    ASSERT_TRUE(wait_script(role, c.stuck_line)) << read_file(script_log(role)) << producer.err();
    ASSERT_TRUE(producer.wait_err("signal received")) << producer.err();

    // Signals that arrive together may be delivered as one: more are sent
    // until the program ends.
    int status = -2;
    for (int sent = 0; status == -2 && sent < 50; ++sent) {
        producer.signal(SIGTERM);
        status = producer.wait_exit(std::chrono::milliseconds(scaled_ms(200)));
    }
    EXPECT_EQ(status, 1) << "signal " << producer.term_signal() << "\n" << producer.err();
    EXPECT_TRUE(shm_entries_of(channel).empty()) << shm_entries_of(channel).front() << "\n" << producer.err();
    for (const std::string &left : shm_entries_of(channel)) ::unlink(("/dev/shm/" + left).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Stuck, ProducerForcedExit,
    ::testing::Values(StuckCase{"on_stop", "", R"PY(
def on_stop(api):
    report("stuck in on_stop")
    while True:
        time.sleep(0.01)
)PY", "stuck in on_stop\n"},
                      StuckCase{"cycle", R"PY(    if state["n"] >= 3:
        report("stuck in cycle")
        while True:
            time.sleep(0.01)
)PY", "", "stuck in cycle\n"},
                      StuckCase{"on_init", "", "", "stuck in on_init\n", R"PY(    report("stuck in on_init")
    while True:
        time.sleep(0.01)
)PY"}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
