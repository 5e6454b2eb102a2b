// A structured numpy record ("u8,(4,)f4": fields f0 and f1, packed) written
// by the role's script and read by quorvane-demo-consumer from the role's own
// producer.json, over shared memory and over ZeroMQ: the consumer prints each
// record by its fields with the values the script wrote, and exits 0.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

// f0 is 2^53 + 1, which a double cannot hold: it must be read as an integer.
constexpr const char *kScript = R"PY(import os

_LOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run", "script.log")


def on_init(api):
    with open(_LOG, "a") as f:
        f.write("init\n")


def on_produce(out_slot, flexzone, messages, api):
    if out_slot is None:
        return False
    out_slot[0] = (9007199254740993, (0.5, -1.25, 2.75, 1024.0))
    return True
)PY";
// The four floats are exact in float32, so no rounding digits can appear, and 1024.0 is expected
// without its fraction. The leading colon lets the match start after whatever the consumer prints
// in front of a record.
constexpr const char *kPrinted = ": f0=9007199254740993 f1=[0.5, -1.25, 2.75, 1024]";
constexpr int kRecords = 3;

// The search resumes one character past each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty needle would give text.size() + 1.
int occurrences(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class ProducerRunNumpyRecord : public ::testing::TestWithParam<const char *> {};

TEST_P(ProducerRunNumpyRecord, DemoConsumerPrintsItsFields) {
    const std::string transport = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("nprec");
    RoleDir role(hub, channel);
    // A u8 is 8 bytes and (4,)f4 is 16, so a packed record takes 24 bytes with f1 at offset 8. The
    // script fills element 0 of the slot's array.
    role.config["slot_schema"] = {{"expose_as", "numpy_array"}, {"dtype", "u8,(4,)f4"}};
    role.config["flexzone_schema"] = nullptr;
    role.save();
    if (transport == "zmq") role.use_zmq_transport();
    role.write_script(kScript);
    ProducerRole producer(role);
    // The reader starts only once the role is up; the "init" line that each script logs in on_init
    // is the mark for that.
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    const std::string count = std::to_string(kRecords);
    // The same number goes to --count and --print, so each record that is read is also printed.
    // The consumer's own limit, 20 s before scaling, is shorter than the 60 s wait below, which
    // leaves it time to report a failure itself.
    ChildProgram reader(QUORVANE_DEMO_CONSUMER_EXE,
                        {"--producer-config", (role.path() / "producer.json").string(), "--count", count, "--print",
                         count, "--timeout-ms", std::to_string(scaled_ms(20000))});
    EXPECT_EQ(reader.wait_exit(60s), 0) << reader.out() << reader.err();
    const std::string out = reader.out();
    EXPECT_EQ(occurrences(out, kPrinted), kRecords) << out << reader.err();
    // The closing line shows that the reader ended because it had its three records, not for
    // another reason.
    EXPECT_NE(out.find("count reached; " + count + " records"), std::string::npos) << out;
    stop_and_expect_clean(producer, hub, role);
}

// The README's numpy example (64 float32 channels, a calibration table in
// the flexzone) as it stands there: the consumer shows the flexzone over
// shared memory only; over ZeroMQ the script's api.flexzone() is None.
constexpr const char *kReadmeScript = R"PY(import numpy as np

def on_init(api):
    fz = api.flexzone()                     # None without shared memory ("transport": "zmq")
    if fz is not None:
        for i in range(64):
            fz.gain[i] = 1.0
        fz.units = b"volt"

def on_produce(out_slot, flexzone, messages, api):
    if out_slot is None:
        return False                        # no free slot this cycle
    out_slot[:] = np.random.standard_normal(64)   # out_slot is a numpy array over the slot
    return True

# The harness's start mark, after the README's own on_init.
import os
_readme_on_init = on_init

def on_init(api):
    _readme_on_init(api)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run", "script.log"), "a") as f:
        f.write("init\n")
)PY";

TEST_P(ProducerRunNumpyRecord, TheReadmeExampleShowsItsFlexzoneOverSharedMemoryOnly) {
    const std::string transport = GetParam();
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("nprdm");
    RoleDir role(hub, channel);
    role.config["slot_schema"] = nlohmann::json::parse(R"({"expose_as": "numpy_array", "dtype": "float32", "shape": [64]})");
    // 64 float64 gains take 512 bytes and the units string 16 more.
    role.config["flexzone_schema"] = nlohmann::json::parse(R"({"fields": [{"name": "gain", "type": "float64", "count": 64},
                               {"name": "units", "type": "string", "length": 16}]})");
    role.config["target_period_ms"] = 1;
    role.save();
    if (transport == "zmq") role.use_zmq_transport();
    role.write_script(kReadmeScript);
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));

    const std::string count = std::to_string(kRecords);
    ChildProgram reader(QUORVANE_DEMO_CONSUMER_EXE,
                        {"--producer-config", (role.path() / "producer.json").string(), "--count", count, "--print",
                         count, "--timeout-ms", std::to_string(scaled_ms(20000))});
    EXPECT_EQ(reader.wait_exit(60s), 0) << reader.out() << reader.err();
    const std::string out = reader.out();
    // The samples are random, so only the frame of each printed line can be checked: its start
    // here, and its element count at the line's end next.
    EXPECT_EQ(occurrences(out, ": array=["), kRecords) << out << reader.err();
    // The newline in the needle matters: the flexzone line also holds "(64)]", but a space and the
    // units follow it there, so it is not counted as a record.
    EXPECT_EQ(occurrences(out, "(64)]\n"), kRecords) << out;
    if (transport == "shm") {
        // The gains set to 1.0 in on_init print as 1, the first four followed by the total, and
        // units shows "volt" without the rest of its 16 bytes.
        EXPECT_NE(out.find("flexzone: gain=[1, 1, 1, 1, ... (64)] units=\"volt\"\n"), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("flexzone"), std::string::npos) << out;
    }
    stop_and_expect_clean(producer, hub, role);
}

// Both tests run once for each transport, and the parameter doubles as the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Transports, ProducerRunNumpyRecord, ::testing::Values("shm", "zmq"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
} // namespace quorvane::test::run
