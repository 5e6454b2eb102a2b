// The parts of the script API that need no interpreter: identity decoding,
// stop requests and reasons, the role's folders, the heartbeat document and
// its custom-metric table under concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "producer_api.hpp"

namespace quorvane::test {
namespace {

using producer::ProducerAPI;
using json = nlohmann::json;

// Text made of an even number of hexadecimal digits becomes bytes, two digits for each; other text
// is passed through unchanged. A script can therefore hand over an identity in either form, but a
// raw identity that happens to look like "00ff" is decoded.
TEST(ProducerApiNative, IdentityDecoding) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // The expected bytes are built with an explicit length, since a plain literal would end at its
    // first zero byte.
    const Case cases[] = {
        {"0A0b", std::string("\x0a\x0b", 2)},     // either case, mixed
        {"00ff", std::string("\x00\xff", 2)},     // a zero byte survives
        {"", ""},                                 // empty stays empty
        {"abc", "abc"},                           // odd length: raw text
        {"zz", "zz"},                             // not hexadecimal: raw text
        {"0g", "0g"},                             // one bad digit is enough
        {"a-", "a-"},
        {"F0E1D2C3B4A59687", std::string("\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87", 8)},
    };
    for (const Case &c : cases) EXPECT_EQ(producer::decode_consumer_identity(c.text), c.bytes) << c.text;
}

TEST(ProducerApiNative, StopReasonTexts) {
    // Codes outside 0 to 3 fall back to "normal", tried on both sides of the range with 4 and -1.
    const std::pair<int32_t, const char *> cases[] = {
        {0, "normal"}, {1, "peer_dead"}, {2, "hub_dead"}, {3, "critical_error"}, {4, "normal"}, {-1, "normal"}};
    ProducerAPI api;
    EXPECT_EQ(api.stop_reason(), "normal"); // no pointer wired
    std::atomic<int32_t> code{0};
    api.wired_.stop_reason = &code;
    for (const auto &[value, text] : cases) {
        EXPECT_STREQ(producer::stop_reason_text(value), text);
        // The code changes while the pointer stays wired, so the API must read it anew on each
        // call and not remember the first answer.
        code = value;
        EXPECT_EQ(api.stop_reason(), text);
    }
}

TEST(ProducerApiNative, StopAndCriticalError) {
    ProducerAPI api;
    api.stop(); // nothing wired: no effect, no crash
    // The critical state is visible even with no flags wired, so it can't depend on the host's
    // pointers alone.
    api.set_critical_error();
    EXPECT_TRUE(api.critical_error());

    ProducerAPI wired;
    std::atomic<bool> program{false}, host{false};
    std::atomic<int32_t> reason{0};
    wired.wired_.shutdown_flag = &program;
    wired.wired_.host_shutdown = &host;
    wired.wired_.stop_reason = &reason;
    // An ordinary stop raises both the program's and the host's flag but leaves the reason at 0,
    // which reads as "normal".
    wired.stop();
    EXPECT_TRUE(program.load());
    EXPECT_TRUE(host.load());
    EXPECT_EQ(wired.stop_reason(), "normal");
    EXPECT_FALSE(wired.critical_error());

    // Both flags are lowered again so that set_critical_error() has to raise them itself; without
    // this the checks would pass on what stop() left behind.
    program = false;
    host = false;
    wired.set_critical_error();
    EXPECT_TRUE(program.load());
    EXPECT_TRUE(host.load());
    EXPECT_EQ(reason.load(), 3);
    EXPECT_EQ(wired.stop_reason(), "critical_error");
    EXPECT_TRUE(wired.critical_error());
}

// An empty role directory gives empty folders rather than "/logs" and "/run" at the root of the
// file system.
TEST(ProducerApiNative, FoldersFollowTheRoleDirectory) {
    ProducerAPI api;
    EXPECT_EQ(api.logs_dir(), "");
    EXPECT_EQ(api.run_dir(), "");
    api.role_dir_ = "/r";
    EXPECT_EQ(api.logs_dir(), "/r/logs");
    EXPECT_EQ(api.run_dir(), "/r/run");
    api.role_dir_ = "/r/"; // plain concatenation
    EXPECT_EQ(api.logs_dir(), "/r//logs");
}

TEST(ProducerApiNative, HeartbeatDocumentBeforeStart) {
    ProducerAPI api;
    api.script_errors_ = 1;
    api.out_written_ = 2;
    api.out_drops_ = 3;
    api.last_cycle_work_us_ = 4;
    // The whole text is compared, so an added, renamed or retyped entry fails here. Keys come out
    // in alphabetical order, and the two counts with no source wired are 0 instead of being left
    // out.
    EXPECT_EQ(api.snapshot_metrics_json().dump(),
              R"({"base":{"ctrl_queue_dropped":0,"drops":3,"hub_dropped_count":0,"last_cycle_work_us":4,"out_written":2,)"
              R"("script_errors":1},)"
              R"("custom":{}})");
}

TEST(ProducerApiNative, CustomMetricRules) {
    ProducerAPI api;
    api.report_metric("x", 1);
    // Reporting a key again replaces its value: x goes from 1 to 2.5 and is not summed to 3.5.
    api.report_metrics({{"x", 2.5}, {"y", 3}});
    json doc = api.snapshot_metrics_json();
    EXPECT_EQ(doc["custom"].dump(), R"({"x":2.5,"y":3.0})");
    // Copied before the clear, to show that clearing empties the custom table and leaves the base
    // counters as they were.
    const json base = doc["base"];
    api.clear_custom_metrics();
    doc = api.snapshot_metrics_json();
    EXPECT_EQ(doc["custom"], json::object());
    EXPECT_EQ(doc["base"], base);
}

// Writers on several threads and the heartbeat snapshot on another: the
// token lock keeps the table whole (ThreadSanitizer checks the hand-over).
TEST(ProducerApiNative, CustomMetricsUnderConcurrentWriters) {
    ProducerAPI api;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    // The reader takes snapshots for as long as the writers run, and each value it meets must be a
    // complete floating-point number. A failed ASSERT here leaves only the lambda, not the test.
    std::thread reader([&] {
        while (!done.load()) {
            const json doc = api.snapshot_metrics_json();
            for (const auto &[key, value] : doc["custom"].items()) ASSERT_TRUE(value.is_number_float()) << key;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            const std::string key = "k" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                api.report_metric(key, i);
                // The _pair key belongs to one thread, while "shared" is written by all four. Its
                // last value depends on which thread finishes last, so the checks at the end count
                // the key but don't compare its value.
                api.report_metrics({{key + "_pair", static_cast<double>(i)}, {"shared", static_cast<double>(t)}});
            }
        });
    }
    // The writers are joined before done is set, so the reader overlaps the whole run of writing
    // and ends only afterwards.
    for (std::thread &w : writers) w.join();
    done = true;
    reader.join();
    const json custom = api.snapshot_metrics_json()["custom"];
    // Two keys for each of the four threads plus "shared" make 9.
    ASSERT_EQ(custom.size(), static_cast<size_t>(2 * kThreads + 1)) << custom.dump();
    for (int t = 0; t < kThreads; ++t) {
        // Each of these keys has a single writer counting up to 2000, so its last report must be
        // the value that remains.
        EXPECT_EQ(custom["k" + std::to_string(t)], static_cast<double>(kRounds));
        EXPECT_EQ(custom["k" + std::to_string(t) + "_pair"], static_cast<double>(kRounds));
    }
}

} // namespace
} // namespace quorvane::test
