// Texts a script hands to the broker-bound calls: only UTF-8 is taken, since
// the documents that carry them are JSON; anything else is refused with
// ValueError at the call and leaves the metric table and the document as
// they were.
#include <gtest/gtest.h>

#include <string>

#include "producer_api.hpp"

namespace quorvane::test {
namespace {

using producer::ProducerAPI;
namespace py = pybind11;

struct TextCase {
    const char *label;
    std::string text;
    bool valid;
};

const TextCase kTexts[] = {
    {"ascii", "temp_c", true},
    {"empty", "", true},
    {"two_byte", "\xc3\xa9", true},
    {"three_byte", "\xe2\x82\xac", true},
    {"four_byte", "\xf0\x9f\x98\x80", true},
    {"max_code_point", "\xf4\x8f\xbf\xbf", true},
    {"nul_inside", std::string("a\0b", 3), true},
    {"lone_continuation", "\x80", false},
    {"invalid_lead", "\xff", false},
    {"overlong_slash", "\xc0\xaf", false},
    {"overlong_three", "\xe0\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"past_max", "\xf4\x90\x80\x80", false},
    {"truncated", "ok\xe2\x82", false},
    {"bad_continuation", "\xc3\x28", false},
};

TEST(ProducerApiText, MetricKeysMustBeUtf8) {
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.label);
        ProducerAPI api;
        if (c.valid) {
            EXPECT_NO_THROW(api.report_metric(c.text, 1.0));
            EXPECT_NO_THROW(api.report_metrics({{c.text + "_pair", 2.0}}));
            EXPECT_EQ(api.snapshot_metrics_json()["custom"].size(), 2u);
        } else {
            EXPECT_THROW(api.report_metric(c.text, 1.0), py::value_error);
            EXPECT_THROW(api.report_metrics({{"fine", 2.0}, {c.text, 3.0}}), py::value_error);
            EXPECT_EQ(api.snapshot_metrics_json()["custom"], nlohmann::json::object());
        }
        EXPECT_NO_THROW((void)api.snapshot_metrics_json().dump());
    }
}

TEST(ProducerApiText, ChannelTextsMustBeUtf8) {
    ProducerAPI api; // no messenger: valid texts are taken and go nowhere
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.label);
        for (int arg = 0; arg < 3; ++arg) {
            std::string texts[3] = {"chan", "word", "data"};
            texts[arg] = c.text;
            if (c.valid) {
                EXPECT_NO_THROW(api.notify_channel(texts[0], texts[1], texts[2]));
                EXPECT_NO_THROW(api.broadcast_channel(texts[0], texts[1], texts[2]));
            } else {
                EXPECT_THROW(api.notify_channel(texts[0], texts[1], texts[2]), py::value_error);
                EXPECT_THROW(api.broadcast_channel(texts[0], texts[1], texts[2]), py::value_error);
            }
        }
    }
}

} // namespace
} // namespace quorvane::test
