// Odd but parseable layouts in producer.json: the role either runs and stops
// cleanly or refuses to start with exit code 1; it never dies by a signal and
// never leaves its data block behind.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

struct SchemaCase {
    const char *label;
    const char *slot_schema; // JSON
    const char *flexzone_schema; // JSON; "null" for none
    int slot_count;
};
// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct's
// raw bytes, mostly pointers.
void PrintTo(const SchemaCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunOddSchema : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(ProducerRunOddSchema, RunsOrRefusesCleanly) {
    const SchemaCase param = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("odd");
    RoleDir role(hub, channel);
    role.config["slot_schema"] = nlohmann::json::parse(param.slot_schema);
    // The text "null" parses to a JSON null, which declares no flexzone.
    role.config["flexzone_schema"] = nlohmann::json::parse(param.flexzone_schema);
    role.config["shm"]["slot_count"] = param.slot_count;
    role.save();
    // This script has no on_init and so logs no start mark; the test polls the hub and the process
    // instead, which also lets a refusal count as an outcome.
    role.write_script(R"PY(
def on_produce(out_slot, flexzone, messages, api):
    return out_slot is not None
)PY");
    ProducerRole producer(role);
    int rc = -2; // still running
    // Settled means either exited or listed as Ready. The capture by reference keeps the last exit
    // code for the steps below, and is_object() comes first because value() throws on a row that
    // is null.
    const bool settled = eventually([&] {
        rc = producer.wait_exit(0ms);
        const nlohmann::json row = hub.channel_row(channel);
        return rc != -2 || (row.is_object() && row.value("status", "") == "Ready");
    }, 20s);
    ASSERT_TRUE(settled) << producer.err();
    // Still -2 here means the role came up. The short sleep gives it time to run cycles with the
    // odd layout before the stop, whose exit code then replaces -2.
    if (rc == -2) {
        std::this_thread::sleep_for(200ms);
        producer.signal(SIGTERM);
        rc = producer.wait_exit(30s);
    }
    EXPECT_EQ(producer.term_signal(), 0) << producer.err();
    EXPECT_TRUE(rc == 0 || rc == 1) << rc << "\n" << producer.err();
    // Checked after both outcomes: a refused start must leave no segment either.
    EXPECT_TRUE(shm_entries_of(channel).empty());
}

constexpr const char *kOne = R"({"fields": [{"name": "v", "type": "uint8"}]})";

// The sizes sit at the edges: no fields, a zero-length string and a shape of [0] give no payload
// at all, while large_slot has 1048576 * 8 bytes, or 8 MiB, in each of only two slots.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ProducerRunOddSchema,
    ::testing::Values(
        SchemaCase{"no_fields", R"({"fields": []})", "null", 8},
        SchemaCase{"empty_string", R"({"fields": [{"name": "s", "type": "string", "length": 0}]})", "null", 8},
        SchemaCase{"one_byte", kOne, "null", 8},
        SchemaCase{"one_slot", kOne, "null", 1},
        SchemaCase{"large_slot", R"({"fields": [{"name": "a", "type": "float64", "count": 1048576}]})", "null", 2},
        SchemaCase{"flexzone_no_fields", kOne, R"({"fields": []})", 8},
        SchemaCase{"numpy_empty_shape",
                   R"({"expose_as": "numpy_array", "dtype": "float64", "shape": [0]})", "null", 8}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
