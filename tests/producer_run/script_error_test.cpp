// A script that fails: every error counts, the log gets a handful of lines
// however fast the errors come, and "stop_on_script_error" ends the role at
// once as a failure.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

uint64_t script_errors(Hub &hub, const std::string &channel) {
    const nlohmann::json m = hub.metrics(channel);
    if (!m.is_object() || !m.contains("producer") || !m["producer"].contains("base")) return 0;
    return m["producer"]["base"].value("script_errors", uint64_t{0});
}

// The lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// A NameError every 1 ms cycle for a few seconds: thousands of errors, all
// counted, and a handful of lines: the first in full, then count lines
// that carry the last error's text and together account for every error.
TEST(ProducerRunScriptErrors, AnErrorEveryCycleWritesAHandfulOfLines) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("errflood");
    RoleDir role(hub, channel);
    role.config["target_period_ms"] = 1;
    role.config["heartbeat_interval_ms"] = 100;
    role.save();
    role.write_script(standard_script("    name_that_is_not_defined\n"));
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    ASSERT_TRUE(eventually([&] { return script_errors(hub, channel) >= 2000; }, 60s))
        << script_errors(hub, channel) << "\n" << producer.err();
    const uint64_t counted = script_errors(hub, channel);
    producer.signal(SIGTERM);
    ASSERT_EQ(producer.wait_exit(30s), 0) << producer.err().substr(0, 4000);

    const std::string err = producer.err();
    const auto full = lines_with(err, "[prod] on_produce error: NameError");
    const auto counts = lines_with(err, " more on_produce errors since the last such line; the last: NameError");
    EXPECT_EQ(full.size(), 1u) << err.substr(0, 4000);
    // One per 5 s at most while the errors go on, and one at the stop.
    EXPECT_GE(counts.size(), 1u) << err.substr(0, 4000);
    EXPECT_LE(full.size() + counts.size(), 8u) << err.substr(0, 4000);
    uint64_t written = full.size();
    for (const std::string &line : counts) {
        const std::size_t at = line.find("[prod] ");
        ASSERT_NE(at, std::string::npos) << line;
        written += std::stoull(line.substr(at + 7));
    }
    EXPECT_GE(written, counted) << err.substr(0, 4000);
}

struct ScriptErrorStopCase {
    const char *name;
    const char *produce_extra;
    const char *init_extra;
};

class ProducerRunStopOnScriptError : public ::testing::TestWithParam<ScriptErrorStopCase> {};

// The first error stops the role at once (long before the hub's channel
// time-out), on_stop sees "critical_error", the program exits 1 and leaves
// nothing registered or in /dev/shm.
TEST_P(ProducerRunStopOnScriptError, TheRoleStopsAtOnceAsAFailure) {
    Hub hub(HubSettings{.channel_timeout_s = 600});
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("errstop");
    RoleDir role(hub, channel);
    role.config["validation"]["stop_on_script_error"] = true;
    role.save();
    role.write_script(standard_script(GetParam().produce_extra, {}, GetParam().init_extra));
    ProducerRole producer(role);
    ASSERT_EQ(producer.wait_exit(30s), 1) << producer.err();
    EXPECT_TRUE(wait_script(role, "on_stop critical_error ", 1s)) << read_file(script_log(role)) << producer.err();
    EXPECT_NE(producer.err().find("RuntimeError: broken"), std::string::npos) << producer.err();
    EXPECT_TRUE(eventually([&] { return hub.channel_row(channel).is_null(); }))
        << hub.channel_row(channel).dump() << producer.err();
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ProducerRunStopOnScriptError,
                         ::testing::Values(ScriptErrorStopCase{"on_produce",
                                                    "    if state[\"n\"] == 5:\n"
                                                    "        raise RuntimeError(\"broken\")\n",
                                                    ""},
                                           ScriptErrorStopCase{"on_init", "", "    raise RuntimeError(\"broken\")\n"}),
                         [](const ::testing::TestParamInfo<ScriptErrorStopCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test::run
