#pragma once
// Helpers of the vault tests.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvane::test {

// Expects `op` to throw std::runtime_error with exactly `text`.
inline void expect_runtime_error(const std::function<void()> &op, const std::string &text) {
    try {
        op();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Expects `op` to throw std::runtime_error whose text begins with `prefix`.
inline void expect_runtime_error_prefix(const std::function<void()> &op, const std::string &prefix) {
    try {
        op();
        ADD_FAILURE() << "no exception, expected: " << prefix;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
}

} // namespace quorvane::test
