// QUORVANE_WAIT_SCALE as the environment gives it: a valid factor is used
// silently; an invalid one acts as 1 after one warning line. Each case reads
// the variable in a child of its own (the factor is read once per process).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/test_helpers.hpp"
#include "utils/wait_scale.hpp"

namespace {

struct ScaleCase {
    const char *label;
    const char *value; // null: unset
    int scale;
    bool warns;
};
void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.label; }

class WaitScaleFromEnvironment : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(WaitScaleFromEnvironment, ValidIsUsedInvalidIsOneWithAWarning) {
    const ScaleCase &c = GetParam();
    const auto result = quorvane::test::run_in_child([&c] {
        if (c.value) ::setenv("QUORVANE_WAIT_SCALE", c.value, 1);
        else ::unsetenv("QUORVANE_WAIT_SCALE");
        const int first = quorvane::platform::wait_scale();
        const int again = quorvane::platform::wait_scale();
        const bool scaled = quorvane::platform::scaled_wait_ms(5000) == 5000 * c.scale;
        return first == c.scale && again == c.scale && scaled ? 0 : 1;
    });
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (!c.warns) {
        EXPECT_EQ(result.output, "");
        return;
    }
    const std::string line = std::string("QUORVANE_WAIT_SCALE '") + c.value +
                             "' is not a whole number from 1 to 1000; the waits are not scaled\n";
    EXPECT_EQ(result.output, line);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WaitScaleFromEnvironment,
    ::testing::Values(ScaleCase{"unset", nullptr, 1, false}, ScaleCase{"empty", "", 1, false},
                      ScaleCase{"one", "1", 1, false}, ScaleCase{"three", "3", 3, false},
                      ScaleCase{"max", "1000", 1000, false}, ScaleCase{"zero", "0", 1, true},
                      ScaleCase{"text", "abc", 1, true}, ScaleCase{"over", "1001", 1, true},
                      ScaleCase{"negative", "-2", 1, true}, ScaleCase{"trailing", "2x", 1, true},
                      ScaleCase{"fraction", "1.5", 1, true}),
    [](const auto &info) { return std::string(info.param.label); });

} // namespace
