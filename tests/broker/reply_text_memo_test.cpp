// The reply texts: whatever the order of calls, each text is the bytes the
// JSON library's dump() gives, and a repeated large body shares one text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker/reply_text_memo.hpp"

namespace quorvane::broker::internal {
namespace {

using nlohmann::json;

json large_reply(const std::string &id, int count = 1) {
    json body = {{"status", "success"},
                 {"channel_pattern", "PubSub"},
                 {"consumer_count", count},
                 // Quotes, escapes, non-ASCII and a nested id key: none may move the splice.
                 {"metadata",
                  {{"s", std::string(6000, 'x') + "\"\\\n\u00e9"},
                   {"correlation_id", "inner"},
                   {"a", {{"correlation_id", 7}}}}},
                 {"zmq_pubkey", ""}};
    if (!id.empty()) body["correlation_id"] = id;
    return body;
}

TEST(ReplyTextMemo, EveryTextIsTheDumpOfItsBody) {
    json nothing_before = {{"z", std::string(5000, 'z')}, {"correlation_id", "c"}};
    json nothing_after = {{"a", std::string(5000, 'a')}, {"correlation_id", "c"}};
    json only_id_around = {{"a", std::string(5000, 'a')}};
    const std::vector<json> bodies = {
        large_reply("q"), large_reply("q"), large_reply("r"), large_reply(""), large_reply("q\"\\\u00e9"),
        large_reply("q", 2), large_reply("q", 2), json{{"status", "success"}, {"correlation_id", "q"}},
        large_reply("q", 2), nothing_before, nothing_after, only_id_around,
        json{{"a", std::string(5000, 'a')}, {"correlation_id", "x"}},
        json{{"a", std::string(5000, 'a')}, {"correlation_id", 5}}, json::array({std::string(5000, 'v')}),
        large_reply("last")};
    ReplyTextMemo memo;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const SharedText text = memo.text_of(bodies[i]);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, bodies[i].dump()) << "body " << i;
    }
    // Without members on one side of the id, the id comes or goes.
    json no_before = nothing_before;
    no_before.erase("correlation_id");
    json no_after = nothing_after;
    no_after.erase("correlation_id");
    for (const json &body : {nothing_before, no_before, nothing_before, nothing_after, no_after, nothing_after})
        EXPECT_EQ(*memo.text_of(body), body.dump());
}

TEST(ReplyTextMemo, TheSameLargeBodyGetsTheSameText) {
    ReplyTextMemo memo;
    const SharedText first = memo.text_of(large_reply("q"));
    EXPECT_EQ(memo.text_of(large_reply("q")), first);
    EXPECT_NE(memo.text_of(large_reply("r")), first);
    // Small bodies are not remembered, so each gets its own.
    const json small = {{"status", "success"}, {"correlation_id", "q"}};
    EXPECT_NE(memo.text_of(small), memo.text_of(small));
}

} // namespace
} // namespace quorvane::broker::internal
