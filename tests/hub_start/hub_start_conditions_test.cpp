// What quorvane-hub checks before it serves: its hub.json (a file that exists
// but cannot be used stops the start).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/hub_process.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// The defaults listen on every interface: the tests keep the hub on loopback.
const std::map<std::string, std::string> kLoopback{{"QUORVANE_BROKER_ENDPOINT", "tcp://127.0.0.1:0"}};

struct HubJsonCase {
    const char *name;
    std::function<void(const fs::path &)> make; // writes (or not) dir/hub.json
    const char *refusal;                        // in the one stderr line; nullptr: the hub starts
};

TEST(HubStart, HubJsonThatCannotBeUsedStopsTheStart) {
    const HubJsonCase cases[] = {
        {"trailing comma",
         [](const fs::path &d) { write_file(d / "hub.json", "{\"hub\": {\"uid\": \"HUB-A-00000001\",}}"); },
         "is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 34"},
        {"comma on a later line",
         [](const fs::path &d) { write_file(d / "hub.json", "{\n  \"hub\": {\n    \"name\": \"x\",\n  }\n}\n"); },
         "parse error at line 4, column 3"},
        {"unreadable (a link to itself)", [](const fs::path &d) { fs::create_symlink(d / "hub.json", d / "hub.json"); },
         "cannot open hub.json at"},
        {"link to a missing file", [](const fs::path &d) { fs::create_symlink(d / "gone.json", d / "hub.json"); },
         "is a link to a missing file"},
        {"a FIFO", [](const fs::path &d) { ASSERT_EQ(::mkfifo((d / "hub.json").c_str(), 0600), 0); },
         "is not a regular file"},
        {"not an object", [](const fs::path &d) { write_file(d / "hub.json", "[1, 2]"); }, "does not hold a JSON object"},
        {"missing file", [](const fs::path &) {}, nullptr},
        {"empty object", [](const fs::path &d) { write_file(d / "hub.json", "{}"); }, nullptr},
    };
    for (const HubJsonCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.make(dir.path());
        HubProcess hub({dir.path().string(), "--plain"}, kLoopback);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(hub.wait_ready()) << hub.err();
            RawDealer dealer(hub.endpoint());
            EXPECT_TRUE(probe_answers(dealer, "x"));
            hub.signal(SIGTERM);
            EXPECT_EQ(hub.wait_exit(), 0);
            continue;
        }
        EXPECT_EQ(hub.wait_exit(), 1);
        const std::string err = hub.err();
        EXPECT_EQ(count_of(err, "\n"), 1u) << err;
        EXPECT_EQ(err.rfind("quorvane-hub: ", 0), 0u) << err;
        EXPECT_NE(err.find((dir / "hub.json").string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
        EXPECT_EQ(hub.out(), "");
    }
}

} // namespace
} // namespace quorvane::test
