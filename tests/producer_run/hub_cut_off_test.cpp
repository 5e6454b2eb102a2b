// A role the hub cuts off (stopped while broadcasts to its channel pile up
// past what the hub holds for one client) hears of it when it runs again:
// one WARN line with the hub's text and the count, and the count in its
// heartbeat metrics as "hub_dropped_count".
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "producer_run/role_harness.hpp"
#include "support/hub_process.hpp"
#include "support/logged_scenario.hpp"

namespace quorvane::test::run {
namespace {

uint64_t hub_dropped_of(Hub &hub, const std::string &channel) {
    const nlohmann::json m = hub.metrics(channel);
    if (!m.is_object() || !m.contains("producer") || !m["producer"].contains("base")) return 0;
    return m["producer"]["base"].value("hub_dropped_count", uint64_t{0});
}

TEST(ProducerRunCutOff, CutOffByTheHubIsLoggedAndCounted) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an instrumented hub takes in 16 MB of broadcasts too slowly for the row's time; the "
                    "messenger's side runs here in MessengerTransport.CutOffNoticesAreLoggedAndCounted";
#endif
    // The stopped role's channel stays open while an instrumented hub works
    // through the broadcasts.
    HubSettings settings;
    settings.channel_timeout_s = 120;
    Hub hub(settings);
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("cutoff");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    ProducerRole producer(role);
    ASSERT_TRUE(wait_role_up(hub, role, producer));
    EXPECT_EQ(hub_dropped_of(hub, channel), 0u);

    // 16 MB of broadcasts: past the 8 MiB of deliveries the hub owes one client.
    RawDealer sender(hub.endpoint(), hub.pubkey());
    const nlohmann::json body{
        {"target_channel", channel}, {"sender_uid", "PROD-SENDER-00000001"}, {"message", std::string(200'000, 'b')}};
    producer.signal(SIGSTOP);
    for (int i = 0; i < 80; ++i) sender.send({"C", "CHANNEL_BROADCAST_REQ", body.dump()});
    const bool cut = wait_for_text(hub.log_path(), "— cut off", 30s);
    producer.signal(SIGCONT);
    ASSERT_TRUE(cut) << hub.log();

    // One line per cut (the hub may cut it again once served it).
    EXPECT_TRUE(eventually(
        [&] {
            const std::size_t told = count_of(producer.err(), "the hub cut this client off");
            return told > 0 && told == count_of(hub.log(), "— cut off");
        },
        30s))
        << producer.err() << hub.log();
    // The hub's count in its text, the line's count and the running total agree.
    const std::regex line(R"re(the hub cut this client off: "This client [^"0-9]*([0-9]+)[^"]*" \(([0-9]+) dropped, ([0-9]+) in all\))re");
    uint64_t total = 0;
    const std::string err = producer.err();
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), (*it)[2].str()) << it->str();
        total += std::stoull((*it)[2].str());
        EXPECT_EQ(std::stoull((*it)[3].str()), total) << it->str();
    }
    EXPECT_GT(total, 0u) << err;
    EXPECT_TRUE(eventually([&] { return hub_dropped_of(hub, channel) == total; }, 30s))
        << total << " " << hub.metrics(channel).dump();
    EXPECT_TRUE(producer.running()) << producer.err();
    stop_and_expect_clean(producer, hub, role);
}

} // namespace
} // namespace quorvane::test::run
