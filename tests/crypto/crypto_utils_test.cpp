// Crypto functions: BLAKE2b known answers, verification, random bytes, lazy
// libsodium start-up and the "CryptoUtils" module's log lines.
//
// Every test that calls a crypto function runs in a forked child: the first
// call starts libsodium and touches the logger, and both must start fresh in
// each test (a logger made in this process would have its threads missing in
// later children).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/format_tools.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::crypto {
namespace {

using namespace std::chrono_literals;
using quorvane::test::read_file;
using quorvane::test::run_in_child;
using quorvane::test::TempDir;

#define CHILD_CHECK(cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::printf("CHECK failed at line %d: %s\n", __LINE__, #cond);                                             \
            return 1;                                                                                                  \
        }                                                                                                              \
    } while (0)

std::string hex(const uint8_t *p, size_t n) {
    return format_tools::bytes_to_hex(std::string_view(reinterpret_cast<const char *>(p), n));
}

// Test module that points the logger at a file at DEBUG level; the path comes
// in as the callback argument.
void log_to_file(const char *path) {
    auto &log = utils::Logger::instance();
    log.set_level(utils::Logger::Level::DEBUG);
    log.set_logfile(path);
}

// Runs `body` in a child whose Logger module is running and writing DEBUG
// lines to a file; when `with_crypto` the "CryptoUtils" module starts after
// the logger. Returns the exit code; `log` receives the file's lines.
int run_with_logger(const std::function<int()> &body, bool with_crypto, std::string &log, std::string &output) {
    TempDir dir;
    const std::string path = (dir / "crypto.log").string();
    auto r = run_in_child([&] {
        std::vector<utils::ModuleDef> defs;
        defs.push_back(utils::Logger::GetLifecycleModule());
        utils::ModuleDef setup("TestLogToFile");
        setup.add_dependency("quorvane::utils::Logger");
        setup.set_startup(log_to_file, path);
        defs.push_back(std::move(setup));
        if (with_crypto) {
            // Without this dependency it would start before the logger and
            // its lines would be dropped.
            utils::ModuleDef crypto = GetLifecycleModule();
            crypto.add_dependency("TestLogToFile");
            defs.push_back(std::move(crypto));
        }
        int rc = 0;
        {
            utils::LifecycleGuard guard(std::move(defs));
            rc = body();
        }
        return rc;
    });
    log = read_file(path);
    output = r.output;
    return r.exited ? r.exit_code : 100 + r.signal;
}

// The log line holding `text`, or "" when there is none.
std::string line_with(const std::string &log, const std::string &text) {
    const auto pos = log.find(text);
    if (pos == std::string::npos) return {};
    const auto begin = log.rfind('\n', pos);
    const auto end = log.find('\n', pos);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

size_t count_of(const std::string &log, const std::string &text) {
    size_t n = 0;
    for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
}

// ---- digests ------------------------------------------------------------------

struct KnownAnswer {
    const char *message;
    const char *digest;
};

TEST(Blake2b, KnownAnswers) {
    const KnownAnswer cases[] = {
        {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    };
    auto r = run_in_child([&] {
        for (const auto &c : cases) {
            const size_t len = std::strlen(c.message);
            uint8_t out[kBlake2bSize] = {};
            // Length 0 with a valid pointer is the digest of the empty message.
            CHILD_CHECK(compute_blake2b(out, c.message, len));
            if (hex(out, sizeof out) != c.digest) {
                std::printf("pointer form of '%s': %s\n", c.message, hex(out, sizeof out).c_str());
                return 1;
            }
            const auto arr = compute_blake2b_array(c.message, len);
            CHILD_CHECK(hex(arr.data(), arr.size()) == c.digest);
            CHILD_CHECK(verify_blake2b(out, c.message, len));
            CHILD_CHECK(verify_blake2b(arr, c.message, len));
        }
        return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(Blake2b, VerifyRejectsAnyChangedByteWithoutLogging) {
    std::string log, output;
    const int rc = run_with_logger(
        [] {
            std::vector<uint8_t> data(4096);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
            const auto good = compute_blake2b_array(data.data(), data.size());
            CHILD_CHECK(verify_blake2b(good, data.data(), data.size()));
            for (size_t i = 0; i < kBlake2bSize; ++i) {
                auto bad = good;
                bad[i] ^= 0x01;
                const bool ptr_form = verify_blake2b(bad.data(), data.data(), data.size());
                const bool arr_form = verify_blake2b(bad, data.data(), data.size());
                CHILD_CHECK(!ptr_form && !arr_form);
            }
            // A changed message byte fails too.
            data[100] ^= 0x80;
            CHILD_CHECK(!verify_blake2b(good, data.data(), data.size()));
            return 0;
        },
        false, log, output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(log.find("verify_blake2b"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR "), std::string::npos) << log;
}

TEST(Blake2b, NullPointersAreRefusedAndLogged) {
    std::string log, output;
    const int rc = run_with_logger(
        [] {
            const char data[] = "x";
            uint8_t out[kBlake2bSize];
            std::memset(out, 0xAA, sizeof out);
            CHILD_CHECK(!compute_blake2b(out, nullptr, 0)); // refused even for length 0
            CHILD_CHECK(!compute_blake2b(nullptr, data, 1));
            CHILD_CHECK(!verify_blake2b(static_cast<const uint8_t *>(nullptr), data, 1));
            CHILD_CHECK(!verify_blake2b(out, nullptr, 0));
            const auto zero = compute_blake2b_array(nullptr, 0);
            CHILD_CHECK(std::all_of(zero.begin(), zero.end(), [](uint8_t b) { return b == 0; }));
            generate_random_bytes(nullptr, 0);
            return 0;
        },
        false, log, output);
    EXPECT_EQ(rc, 0) << output;
    const std::string compute_line = "[CryptoUtils] compute_blake2b: null pointer argument";
    EXPECT_EQ(count_of(log, compute_line), 3u) << log; // two direct, one through the array form
    EXPECT_NE(line_with(log, compute_line).find("[ERROR "), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "[CryptoUtils] verify_blake2b: null pointer argument"), 2u) << log;
    EXPECT_EQ(count_of(log, "[CryptoUtils] generate_random_bytes: null output pointer"), 1u) << log;
}

// ---- random bytes -------------------------------------------------------------

TEST(RandomBytes, FillsAndDiffers) {
    std::string log, output;
    const int rc = run_with_logger(
        [] {
            std::array<uint8_t, 64> a{}, b{};
            generate_random_bytes(a.data(), a.size());
            generate_random_bytes(b.data(), b.size());
            CHILD_CHECK(a != b);
            CHILD_CHECK(std::any_of(a.begin(), a.end(), [](uint8_t x) { return x != 0; }));

            // A count of 0 writes nothing.
            std::array<uint8_t, 8> sentinel;
            sentinel.fill(0x5C);
            generate_random_bytes(sentinel.data(), 0);
            CHILD_CHECK(std::all_of(sentinel.begin(), sentinel.end(), [](uint8_t x) { return x == 0x5C; }));

            CHILD_CHECK(generate_random_u64() != generate_random_u64());
            const auto s1 = generate_shared_secret();
            const auto s2 = generate_shared_secret();
            CHILD_CHECK(s1.size() == 64 && s1 != s2);
            return 0;
        },
        false, log, output);
    EXPECT_EQ(rc, 0) << output;
    // Only the one start-up line: a count of 0 logs nothing.
    EXPECT_EQ(log.find("generate_random_bytes"), std::string::npos) << log;
}

// ---- module and lazy start-up ---------------------------------------------------

TEST(CryptoModule, Definition) {
    auto def = GetLifecycleModule();
    const auto *impl = utils::lifecycle_internal::ModuleDefAccess::impl(def);
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->name, "CryptoUtils");
    EXPECT_TRUE(impl->dependencies.empty());
    EXPECT_TRUE(impl->startup);
    EXPECT_TRUE(impl->shutdown);
    EXPECT_EQ(impl->shutdown_timeout, 1000ms);
    EXPECT_FALSE(impl->is_persistent);
}

TEST(CryptoModule, StartupInitialisesLibsodiumAndLogs) {
    std::string log, output;
    const int rc = run_with_logger([] { return compute_blake2b_array("abc", 3)[0] == 0xbd ? 0 : 1; }, true, log,
                                   output);
    ASSERT_EQ(rc, 0) << output;
    const char *expected[][2] = {
        {"[DEBUG ]", "[CryptoUtils] Module starting up..."},
        {"[INFO  ]", "[CryptoUtils] libsodium initialized successfully"},
        {"[INFO  ]", "[CryptoUtils] Module initialized successfully"},
        {"[DEBUG ]", "[CryptoUtils] Module shutting down..."},
        {"[INFO  ]", "[CryptoUtils] Module shutdown complete"},
    };
    size_t last = 0;
    for (const auto &e : expected) {
        const auto pos = log.find(e[1]);
        ASSERT_NE(pos, std::string::npos) << e[1] << "\n" << log;
        EXPECT_GE(pos, last) << "out of order: " << e[1];
        last = pos;
        EXPECT_NE(line_with(log, e[1]).find(e[0]), std::string::npos) << line_with(log, e[1]);
        EXPECT_EQ(count_of(log, e[1]), 1u) << log;
    }
}

TEST(CryptoModule, FunctionsWorkBeforeTheModuleAndAcrossRestarts) {
    std::string log, output;
    const int rc = run_with_logger(
        [] {
            auto &mgr = utils::LifecycleManager::instance();
            // First use starts libsodium lazily, before the module exists.
            CHILD_CHECK(generate_random_u64() != 0 || generate_random_u64() != 0);
            utils::Logger::instance().flush();
            for (int round = 0; round < 2; ++round) {
                utils::ModuleDef def = GetLifecycleModule();
                def.add_dependency("TestLogToFile");
                CHILD_CHECK(mgr.register_dynamic_module(std::move(def)));
                CHILD_CHECK(mgr.load_module("CryptoUtils"));
                CHILD_CHECK(mgr.unload_module("CryptoUtils"));
                CHILD_CHECK(mgr.wait_for_unload("CryptoUtils") == utils::DynModuleState::Unknown);
                // Still working after the module stopped.
                CHILD_CHECK(compute_blake2b_array("abc", 3)[0] == 0xbd);
            }
            return 0;
        },
        false, log, output);
    ASSERT_EQ(rc, 0) << output;
    // libsodium was started once, by the first call, before the module ran.
    EXPECT_EQ(count_of(log, "[CryptoUtils] libsodium initialized successfully"), 1u) << log;
    EXPECT_LT(log.find("libsodium initialized successfully"), log.find("[CryptoUtils] Module starting up..."))
        << log;
    EXPECT_EQ(count_of(log, "[CryptoUtils] Module starting up..."), 2u) << log;
    EXPECT_EQ(count_of(log, "[CryptoUtils] Module initialized successfully"), 2u) << log;
    EXPECT_EQ(count_of(log, "[CryptoUtils] Module shutdown complete"), 2u) << log;
    EXPECT_EQ(log.find("[ERROR "), std::string::npos) << log;
}

} // namespace
} // namespace quorvane::crypto
