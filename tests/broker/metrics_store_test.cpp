// The metrics store's two views of one set of channels: by name in order,
// and by hash; an erased channel leaves neither, a re-added one is found anew.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/metrics_store.hpp"

namespace quorvane::broker {
namespace {

std::vector<std::string> names_in_order(const MetricsStore &store) {
    std::vector<std::string> names;
    for (const auto &[name, entry] : store.ordered()) names.push_back(name);
    return names;
}

TEST(MetricsStore, BothViewsFollowAddsAndErases) {
    MetricsStore store;
    for (const char *name : {"b", "a", "c"}) store[name].producer.pid = static_cast<uint64_t>(name[0]);
    EXPECT_EQ(names_in_order(store), (std::vector<std::string>{"a", "b", "c"}));

    store.erase("b");
    store.erase("no-such-channel");
    EXPECT_EQ(store.find("b"), nullptr);
    EXPECT_EQ(names_in_order(store), (std::vector<std::string>{"a", "c"}));

    // Re-added under a key whose earlier node is gone: found as the new entry.
    store[std::string("b")].producer.metrics = "{}";
    ASSERT_NE(store.find("b"), nullptr);
    EXPECT_EQ(store.find("b")->producer.pid, 0u);
    EXPECT_EQ(store.find("b")->producer.metrics, "{}");
    EXPECT_EQ(&store["a"], store.find("a"));
    EXPECT_EQ(store.find("a")->producer.pid, uint64_t{'a'});
    EXPECT_EQ(names_in_order(store), (std::vector<std::string>{"a", "b", "c"}));
}

std::string channel(int i) {
    std::string name = "ch.";
    name += std::to_string(i);
    return name;
}

TEST(MetricsStore, ThousandsOfChannelsChurned) {
    MetricsStore store;
    constexpr int kChannels = 5000;
    for (int i = 0; i < kChannels; ++i) store[channel(i)].producer.pid = static_cast<uint64_t>(i);
    for (int i = 0; i < kChannels; i += 2) store.erase(channel(i));
    for (int i = 0; i < kChannels; i += 4) store[channel(i)].producer.pid = static_cast<uint64_t>(i) + 1;
    std::size_t found = 0;
    for (int i = 0; i < kChannels; ++i) {
        const ChannelMetrics *entry = store.find(channel(i));
        const bool expected = i % 2 == 1 || i % 4 == 0;
        ASSERT_EQ(entry != nullptr, expected) << i;
        if (entry == nullptr) continue;
        ++found;
        EXPECT_EQ(entry->producer.pid, static_cast<uint64_t>(i) + (i % 4 == 0 ? 1 : 0)) << i;
    }
    EXPECT_EQ(store.ordered().size(), found);
}

} // namespace
} // namespace quorvane::broker
