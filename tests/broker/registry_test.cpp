// The channel registry's rules and edge cases, one table.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "broker/channel_registry.hpp"

namespace quorvane::broker {
namespace {

using namespace std::chrono_literals;

// Runs the channel registry through a table of named cases, each a lambda that receives its own
// empty registry, so cases share no registry state and their order does not matter. The small
// builders make channel and consumer entries with sensible defaults, and a case overrides only the
// values its rule depends on. Cases act through the registry's calls and then read the result
// back; where a state such as Closing or an old heartbeat is needed, they write it straight into
// the stored entry through find_channel_mutable. One test loops over the table and tags failures
// with the case name.
const std::string kHash(64, 'a');

// The endpoint is derived from the pid, so entries built with pids 10 and 11 also differ in
// endpoint and a takeover can be seen to replace it. Fields not set here keep ChannelEntry's own
// defaults, which the first case relies on when it checks status, transport and deadline.
ChannelEntry entry(uint64_t pid, std::string hash = kHash, std::string identity = "prod-1") {
    ChannelEntry e;
    e.producer_pid = pid;
    e.schema_hash = std::move(hash);
    e.producer_zmq_identity = std::move(identity);
    e.zmq_ctrl_endpoint = "tcp://127.0.0.1:" + std::to_string(pid);
    return e;
}

// The host acts as a label: cases that reuse an identity or a pid pass different hosts to tell
// which of the two consumers survived.
ConsumerEntry consumer(uint64_t pid, std::string identity, std::string host = "h") {
    ConsumerEntry c;
    c.consumer_pid = pid;
    c.zmq_identity = std::move(identity);
    c.consumer_hostname = std::move(host);
    return c;
}

// Keeps the registry's order, so comparing the result with a literal vector checks the position of
// consumers as well as their presence.
std::vector<uint64_t> consumer_pids(const ChannelRegistry &r, const std::string &name) {
    std::vector<uint64_t> pids;
    for (const ConsumerEntry &c : r.find_consumers(name)) pids.push_back(c.consumer_pid);
    return pids;
}

struct RegistryCase {
    const char *name;
    // Must return void, because the ASSERT macros leave the function with a plain return. A failed
    // ASSERT therefore ends only its own case, and the loop goes on to the next.
    std::function<void(ChannelRegistry &)> run;
};

const RegistryCase kCases[] = {
    {"new name is inserted and found as an equal copy",
     [](ChannelRegistry &r) {
         ChannelEntry e = entry(10);
         e.metadata = {{"k", 1}};
         EXPECT_TRUE(r.register_channel("c1", e));
         EXPECT_EQ(r.size(), 1u);
         const auto found = r.find_channel("c1");
         ASSERT_TRUE(found);
         EXPECT_EQ(found->producer_pid, 10u);
         EXPECT_EQ(found->metadata, e.metadata);
         EXPECT_EQ(found->status, ChannelStatus::PendingReady);
         EXPECT_EQ(found->data_transport, "shm");
         EXPECT_EQ(found->closing_deadline, std::chrono::steady_clock::time_point{});
     }},
    {"same hash from another pid takes over and keeps the consumers",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         // Moves the channel to Ready first, so that finding PendingReady after the takeover
         // proves the status was reset.
         ASSERT_TRUE(r.update_heartbeat("c1"));
         ASSERT_TRUE(r.register_consumer("c1", consumer(20, "cons-a")));
         ChannelEntry again = entry(11, kHash, "prod-2");
         // The consumer list carried by the new entry must be dropped: pid 99 never appears, while
         // pid 20, registered earlier, stays.
         again.consumers.push_back(consumer(99, "ignored"));
         EXPECT_TRUE(r.register_channel("c1", again));
         const auto found = r.find_channel("c1");
         EXPECT_EQ(found->producer_pid, 11u);
         EXPECT_EQ(found->producer_zmq_identity, "prod-2");
         EXPECT_EQ(found->zmq_ctrl_endpoint, "tcp://127.0.0.1:11");
         EXPECT_EQ(found->status, ChannelStatus::PendingReady);
         EXPECT_EQ(consumer_pids(r, "c1"), std::vector<uint64_t>{20});
     }},
    {"hash differing only in letter case is refused, entry unchanged",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         EXPECT_FALSE(r.register_channel("c1", entry(11, std::string(64, 'A'))));
         // 65 characters that begin with the stored hash, so a comparison of the first 64 alone
         // would wrongly accept it.
         EXPECT_FALSE(r.register_channel("c1", entry(11, kHash + "0")));
         EXPECT_EQ(r.find_channel("c1")->producer_pid, 10u);
         EXPECT_EQ(r.size(), 1u);
     }},
    {"re-registering a Closing channel returns it to PendingReady with a zero deadline",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         ChannelEntry *e = r.find_channel_mutable("c1");
         e->status = ChannelStatus::Closing;
         e->closing_deadline = std::chrono::steady_clock::now() + 5s;
         EXPECT_TRUE(r.register_channel("c1", entry(10)));
         EXPECT_EQ(r.find_channel("c1")->status, ChannelStatus::PendingReady);
         EXPECT_EQ(r.find_channel("c1")->closing_deadline, std::chrono::steady_clock::time_point{});
     }},
    {"heartbeat: unknown name false, PendingReady to Ready, Closing stays Closing but is refreshed",
     [](ChannelRegistry &r) {
         EXPECT_FALSE(r.update_heartbeat("nope"));
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         EXPECT_TRUE(r.update_heartbeat("c1"));
         EXPECT_EQ(r.find_channel("c1")->status, ChannelStatus::Ready);
         ChannelEntry *e = r.find_channel_mutable("c1");
         e->status = ChannelStatus::Closing;
         const auto deadline = std::chrono::steady_clock::now() + 5s;
         e->closing_deadline = deadline;
         const auto before = e->last_heartbeat;
         // The steady clock may not tick between two close calls; the pause makes sure the strict
         // greater-than check on the heartbeat can hold.
         std::this_thread::sleep_for(1ms);
         EXPECT_TRUE(r.update_heartbeat("c1"));
         // Reads through the pointer taken before the heartbeat, so the heartbeat has to update
         // the stored entry in place.
         EXPECT_EQ(e->status, ChannelStatus::Closing);
         EXPECT_GT(e->last_heartbeat, before);
         EXPECT_EQ(e->closing_deadline, deadline);
     }},
    {"consumer: same non-empty identity replaces and moves to the end; empty identities repeat",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         ASSERT_TRUE(r.register_consumer("c1", consumer(1, "id-a", "first")));
         ASSERT_TRUE(r.register_consumer("c1", consumer(2, "id-b")));
         // Shares id-a with pid 1, so the order goes from 1, 2 to 2, 3: the old holder is removed
         // and the new one is appended, not put in the old slot.
         ASSERT_TRUE(r.register_consumer("c1", consumer(3, "id-a", "second")));
         EXPECT_EQ(consumer_pids(r, "c1"), (std::vector<uint64_t>{2, 3}));
         EXPECT_EQ(r.find_consumers("c1").back().consumer_hostname, "second");
         ASSERT_TRUE(r.register_consumer("c1", consumer(4, "")));
         // An empty identity is not treated as a key, so even an identical consumer is added again
         // and pid 4 is listed twice.
         ASSERT_TRUE(r.register_consumer("c1", consumer(4, "")));
         EXPECT_EQ(consumer_pids(r, "c1"), (std::vector<uint64_t>{2, 3, 4, 4}));
     }},
    {"consumer on an unknown channel is refused; on PendingReady and Closing accepted",
     [](ChannelRegistry &r) {
         EXPECT_FALSE(r.register_consumer("nope", consumer(1, "id")));
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         EXPECT_TRUE(r.register_consumer("c1", consumer(1, "id-1")));
         r.find_channel_mutable("c1")->status = ChannelStatus::Closing;
         EXPECT_TRUE(r.register_consumer("c1", consumer(2, "id-2")));
         EXPECT_EQ(consumer_pids(r, "c1"), (std::vector<uint64_t>{1, 2}));
     }},
    {"deregister_consumer removes the first of a shared pid only; then false",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         ASSERT_TRUE(r.register_consumer("c1", consumer(7, "id-1", "one")));
         ASSERT_TRUE(r.register_consumer("c1", consumer(8, "id-2")));
         ASSERT_TRUE(r.register_consumer("c1", consumer(7, "id-3", "three")));
         // Pids 7, 8, 7 become 8, 7. The remaining 7 has host "three", which shows that the
         // earliest match was the one removed.
         EXPECT_TRUE(r.deregister_consumer("c1", 7));
         EXPECT_EQ(consumer_pids(r, "c1"), (std::vector<uint64_t>{8, 7}));
         EXPECT_EQ(r.find_consumers("c1").back().consumer_hostname, "three");
         EXPECT_TRUE(r.deregister_consumer("c1", 7));
         EXPECT_FALSE(r.deregister_consumer("c1", 7));
         EXPECT_FALSE(r.deregister_consumer("nope", 8));
     }},
    {"deregister_channel only with the producer's pid, whatever the status",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         ASSERT_TRUE(r.register_consumer("c1", consumer(1, "id")));
         EXPECT_FALSE(r.deregister_channel("c1", 11));
         EXPECT_TRUE(r.find_channel("c1"));
         r.find_channel_mutable("c1")->status = ChannelStatus::Closing;
         EXPECT_TRUE(r.deregister_channel("c1", 10));
         EXPECT_FALSE(r.find_channel("c1"));
         // The consumers go with their channel, and asking for them afterwards gives an empty
         // list.
         EXPECT_TRUE(r.find_consumers("c1").empty());
         EXPECT_FALSE(r.deregister_channel("c1", 10));
         EXPECT_EQ(r.find_channel_mutable("c1"), nullptr);
     }},
    {"time-outs: 0 selects every channel, Closing included; a silent channel once its age is reached",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("c1", entry(10)));
         ASSERT_TRUE(r.register_channel("c2", entry(11)));
         r.find_channel_mutable("c2")->status = ChannelStatus::Closing;
         // A channel registered a moment ago may have an age of exactly zero, so the age
         // comparison has to include equality for 0 to select everything.
         auto all = r.find_timed_out_channels(0ns);
         // Sorted because the registry's listing order is not part of what is checked.
         std::sort(all.begin(), all.end());
         EXPECT_EQ(all, (std::vector<std::string>{"c1", "c2"}));
         EXPECT_TRUE(r.find_timed_out_channels(1h).empty());
         // Ages the channel by moving its heartbeat back instead of sleeping. c1 is then at least
         // 2s old and passes the 1s limit, while c2, registered just before, stays under it.
         r.find_channel_mutable("c1")->last_heartbeat -= 2s;
         EXPECT_EQ(r.find_timed_out_channels(1s), std::vector<std::string>{"c1"});
     }},
    {"find_consumers of an unknown channel is empty; listing and status texts",
     [](ChannelRegistry &r) {
         EXPECT_TRUE(r.find_consumers("nope").empty());
         EXPECT_TRUE(r.list_channels().empty());
         ASSERT_TRUE(r.register_channel("b", entry(1)));
         ASSERT_TRUE(r.register_channel("a", entry(2)));
         auto names = r.list_channels();
         std::sort(names.begin(), names.end());
         EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
         EXPECT_STREQ(channel_status_text(ChannelStatus::PendingReady), "PendingReady");
         EXPECT_STREQ(channel_status_text(ChannelStatus::Ready), "Ready");
         EXPECT_STREQ(channel_status_text(ChannelStatus::Closing), "Closing");
         // A value outside the named statuses must still give a printable text.
         EXPECT_STREQ(channel_status_text(static_cast<ChannelStatus>(7)), "Unknown");
     }},
    {"names are exact bytes: case and embedded NUL make different channels",
     [](ChannelRegistry &r) {
         ASSERT_TRUE(r.register_channel("chan", entry(1)));
         ASSERT_TRUE(r.register_channel("Chan", entry(2, std::string(64, 'b'))));
         // The length 6 is needed: without it the string would stop at the NUL and equal "chan".
         // The differing hashes make such a mix-up visible, since a second registration under the
         // same name with another hash is refused.
         ASSERT_TRUE(r.register_channel(std::string("chan\0x", 6), entry(3, std::string(64, 'c'))));
         EXPECT_EQ(r.size(), 3u);
         EXPECT_EQ(r.find_channel("chan")->producer_pid, 1u);
     }},
    {"usage follows each channel's connection through takeovers, refusals and removals",
     [](ChannelRegistry &r) {
         using Usage = ChannelRegistry::Usage;
         const auto same = [](Usage a, Usage b) { return a.channels == b.channels && a.bytes == b.bytes; };
         ChannelEntry big = entry(10);
         big.metadata = {{"pad", std::string(1000, 'm')}};
         const std::size_t big_bytes = ChannelRegistry::stored_bytes(big);
         // Also fits the later entry with pid 11 and "prod-2", because its pid, endpoint and
         // identity are as long as those here.
         const std::size_t small_bytes = ChannelRegistry::stored_bytes(entry(10));
         EXPECT_GT(big_bytes, 1000u);
         ASSERT_TRUE(r.register_channel("c1", big));
         ASSERT_TRUE(r.register_channel("c2", entry(10)));
         EXPECT_TRUE(same(r.usage_of("prod-1"), {2, big_bytes + small_bytes}));
         // Registered again by its own connection: counted once, in its new size.
         const auto again = r.usage_after("c1", "prod-1", small_bytes);
         EXPECT_TRUE(same(again.connection, {2, 2 * small_bytes}));
         EXPECT_TRUE(same(again.total, {2, 2 * small_bytes}));
         // By another connection: it leaves the first one's usage.
         const auto other = r.usage_after("c1", "prod-2", small_bytes);
         EXPECT_TRUE(same(other.connection, {1, small_bytes}));
         EXPECT_TRUE(same(other.total, {2, 2 * small_bytes}));
         ASSERT_TRUE(r.register_channel("c1", entry(11, kHash, "prod-2")));
         EXPECT_TRUE(same(r.usage_of("prod-1"), {1, small_bytes}));
         EXPECT_TRUE(same(r.usage_of("prod-2"), {1, small_bytes}));
         // A refused registration (another hash) and a removal by the wrong pid change nothing.
         EXPECT_FALSE(r.register_channel("c1", entry(12, std::string(64, 'b'), "prod-3")));
         EXPECT_FALSE(r.deregister_channel("c2", 99));
         // A refused connection must not leave a count behind, so its usage stays zero.
         EXPECT_TRUE(same(r.usage_of("prod-3"), {}));
         EXPECT_TRUE(same(r.usage(), {2, 2 * small_bytes}));
         EXPECT_TRUE(r.deregister_channel("c2", 10));
         // Needs pid 11, since the takeover made that the producer of c1.
         EXPECT_TRUE(r.deregister_channel("c1", 11));
         // Reaches zero only if each takeover and removal subtracted the size that was really
         // stored; taking off small_bytes for the big c1 would leave a remainder.
         EXPECT_TRUE(same(r.usage(), {}));
         EXPECT_TRUE(same(r.usage_of("prod-1"), {}));
     }},
};

TEST(ChannelRegistry, RulesAndEdgeCases) {
    for (const RegistryCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that channels from one case cannot affect the sizes, listings
        // or usage checked by the next.
        ChannelRegistry registry;
        c.run(registry);
    }
}

} // namespace
} // namespace quorvane::broker
