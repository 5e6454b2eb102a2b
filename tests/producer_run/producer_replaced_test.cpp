// A producer replaced under a live channel: killed and started again at once,
// or taken over by a second process on its role directory. The new one makes
// its segment anew under the same name and the broker keeps the channel
// Ready, so the consumer of the old segment must find out by itself and hear
// that the channel closed; connecting again then reads the new producer.
#include <gtest/gtest.h>

#include <csignal>

#include "producer_run/role_harness.hpp"

namespace quorvane::test::run {
namespace {

enum class Replacement { KilledAndRestarted, TakenOver };

class ProducerRunReplaced : public ::testing::TestWithParam<Replacement> {};

TEST_P(ProducerRunReplaced, ItsSharedMemoryConsumerIsToldTheChannelClosed) {
    Hub hub;
    ASSERT_TRUE(hub.ready());
    const std::string channel = unique_channel("replaced");
    RoleDir role(hub, channel);
    role.write_script(standard_script());
    auto first = std::make_unique<ProducerRole>(role);
    ASSERT_TRUE(wait_role_up(hub, role, *first));

    ConsumerProbe consumer(hub, {.channel = channel, .secret = role.secret(), .count = 20});
    ASSERT_TRUE(consumer.wait_connected()) << consumer.out() << consumer.err();
    ASSERT_TRUE(consumer.wait_out("done ")) << consumer.out() << consumer.err();

    std::unique_ptr<ProducerRole> second;
    if (GetParam() == Replacement::KilledAndRestarted) {
        first->signal(SIGKILL);
        ASSERT_EQ(first->wait_exit(10s), -1);
        second = std::make_unique<ProducerRole>(role); // long before the broker's channel time-out
    } else {
        second = std::make_unique<ProducerRole>(role);
        ASSERT_TRUE(first->wait_err("was taken over", 30s)) << first->err() << second->err();
        EXPECT_EQ(first->wait_exit(30s), 0) << first->err();
    }
    // The check runs once a second; the bound leaves room for a loaded machine.
    EXPECT_TRUE(consumer.wait_out("channel_closing", 30s)) << consumer.out() << consumer.err() << second->err();
    EXPECT_TRUE(consumer.running()) << consumer.err();

    // The application connects again and reads the new producer's records.
    ASSERT_TRUE(eventually([&] {
        const nlohmann::json row = hub.channel_row(channel);
        return row.is_object() && row.value("status", "") == "Ready";
    }, 30s)) << hub.channel_row(channel).dump() << second->err();
    ConsumerProbe again(hub, {.channel = channel, .secret = role.secret(), .count = 20});
    ASSERT_TRUE(again.wait_connected()) << again.out() << again.err() << second->err();
    ASSERT_TRUE(again.wait_out("done ", 30s)) << again.out() << again.err();
    const auto done = again.fields_of("done");
    for (const char *key : {"gaps", "bad_payload", "bad_checksum"}) EXPECT_EQ(done.at(key), "0") << key << again.out();
    EXPECT_EQ(again.err().find("no longer names"), std::string::npos) << again.err();
    stop_and_expect_clean(*second, hub, role);
}

INSTANTIATE_TEST_SUITE_P(Replacements, ProducerRunReplaced,
                         ::testing::Values(Replacement::KilledAndRestarted, Replacement::TakenOver),
                         [](const ::testing::TestParamInfo<Replacement> &info) {
                             return info.param == Replacement::KilledAndRestarted ? "KilledAndRestarted"
                                                                                   : "TakenOver";
                         });

} // namespace
} // namespace quorvane::test::run
