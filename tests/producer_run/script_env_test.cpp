// The vault password handed through QUORVANE_ACTOR_PASSWORD never reaches the
// running script's environment, with and without a key vault to open.
#include <gtest/gtest.h>

#include "producer_run/role_harness.hpp"
#include "utils/actor_vault.hpp"

namespace quorvane::test::run {
namespace {

// The script in the test body spells out the start of this text to search for it, so change both
// together or the search by value finds nothing.
constexpr const char *kPassword = "pw-not-for-scripts-7341";

struct EnvCase {
    const char *label;
    bool vault;
};
// gtest finds this by argument-dependent lookup and prints the label instead of the struct's raw
// bytes.
void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.label; }

class ProducerRunScriptEnv : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProducerRunScriptEnv, PasswordVariableIsGoneFromOsEnviron) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    RoleDir role(hub, unique_channel("env"));
    TempDir keys;
    if (GetParam().vault) {
        const fs::path vault = keys / "producer.vault";
        role.config["producer"]["auth"]["keyfile"] = vault.string();
        role.save();
        // Made with the role's own uid and the same password the producer gets in its environment,
        // before the producer starts.
        utils::ActorVault::create(vault, role.uid(), kPassword);
    }
    // Matches by name or by value, so a copy of the password under another variable counts too.
    // Only names are reported; no match prints "leaked []".
    role.write_script(standard_script({}, {}, R"PY(    leaked = [k for k, v in os.environ.items() if k == "QUORVANE_ACTOR_PASSWORD" or "pw-not-for-scripts" in v]
    report("leaked %s" % leaked)
)PY"));
    ProducerRole producer(role, {{"QUORVANE_ACTOR_PASSWORD", kPassword}});
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    EXPECT_TRUE(wait_script(role, "leaked []\n")) << read_file(script_log(role));
    if (GetParam().vault) {
        // Shows that the vault case really took the path that opens the vault.
        EXPECT_NE(producer.err().find("Loaded producer vault"), std::string::npos) << producer.err();
    }
    EXPECT_EQ(producer.err().find(kPassword), std::string::npos);
    EXPECT_EQ(producer.out().find(kPassword), std::string::npos);
    stop_and_expect_clean(producer, hub, role);
}

// Labels become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Keys, ProducerRunScriptEnv,
                         ::testing::Values(EnvCase{"no_vault", false}, EnvCase{"vault", true}),
                         [](const auto &info) { return std::string(info.param.label); });

} // namespace
} // namespace quorvane::test::run
