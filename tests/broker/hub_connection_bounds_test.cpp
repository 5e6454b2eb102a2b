// What one client can make the hub hold besides its replies: connections past
// "broker"."max_connections" (told why, then closed; those within it served),
// and the registry (channels and their stored bytes, per connection and in
// all: a REG_REQ past a bound is refused, what is registered stays). And a
// heartbeat that overtakes its connection's large re-registration is dropped,
// never answered FORCE_SHUTDOWN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "support/hub_process.hpp"
#include "support/live_broker.hpp"
#include "support/logged_scenario.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test::hub_connection_bounds {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// quorvane-hub over plain TCP with the broker settings given.
struct BoundedHub {
    TempDir dir;
    std::unique_ptr<HubProcess> hub;
    std::filesystem::path log() const { return dir / "hub.log"; }
    explicit BoundedHub(json broker) {
        keep_child_asan_quarantine_small();
        broker["channel_timeout_s"] = kQuietChannelTimeoutS;
        const json doc{{"hub", {{"broker_endpoint", "tcp://127.0.0.1:0"}, {"uid", "HUB-TEST-0000ABCD"}}},
                       {"broker", broker}};
        write_file(dir / "hub.json", doc.dump(2));
        hub = std::make_unique<HubProcess>(
            std::vector<std::string>{dir.path().string(), "--plain", "--log-file", log().string()});
        EXPECT_TRUE(hub->wait_ready()) << hub->err();
    }
};

// A DEALER that does not reconnect, with a monitor that tells when the hub
// closed its connection.
class WatchedDealer {
public:
    explicit WatchedDealer(const std::string &endpoint)
        : socket_(context_, zmq::socket_type::dealer), monitor_(context_, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::reconnect_ivl, -1);
        const std::string address = "inproc://watched-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        if (zmq_socket_monitor(socket_.handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
        monitor_.connect(address);
        socket_.connect(endpoint);
    }
    // Never waits: once the hub closed the connection a DEALER that does not
    // reconnect has nowhere to queue, and a blocking send would wait for ever.
    // False when nothing was queued.
    bool send(const std::string &type, const json &body) {
        if (!socket_.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            return false;
        socket_.send(zmq::buffer(type), zmq::send_flags::sndmore);
        socket_.send(zmq::buffer(body.dump()), zmq::send_flags::none);
        return true;
    }
    // {type, body} of the next message, or nullopt after `timeout`.
    std::optional<std::pair<std::string, json>> next(std::chrono::milliseconds timeout = scaled(5000ms)) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(socket_, std::back_inserter(frames));
        if (frames.size() != 3) return std::make_pair(std::string("?"), json());
        return std::make_pair(frames[1].to_string(), json::parse(frames[2].to_string_view()));
    }
    // Whether the hub closed the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout) {
        zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
        return zmq::poll(&item, 1, timeout) > 0;
    }
    // An unknown request type is answered by an ERROR with its correlation id.
    bool answered(const std::string &correlation_id) {
        if (!send("PROBE_REQ", {{"correlation_id", correlation_id}})) return false;
        const auto reply = next();
        return reply && reply->first == "ERROR" && reply->second.value("correlation_id", "") == correlation_id &&
               reply->second.value("error_code", "") == "UNKNOWN_MSG_TYPE";
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
};

constexpr const char *kLimitText = "Connection refused: the hub serves at most 4 connections (max_connections)";

// Four connections are served; each one past them, in a burst, has its
// request answered by the ERROR naming the limit and is then closed, and one
// that says nothing is closed too (once counted, past the handshake
// interval); the four are served all along, the burst makes one line, and
// once one of the four leaves a new connection is served.
TEST(HubConnectionLimit, PastTheMaximumToldWhyAndClosed) {
    BoundedHub h(json{{"max_connections", 4}});
    ASSERT_TRUE(h.hub);
    std::vector<std::unique_ptr<WatchedDealer>> served;
    for (int i = 0; i < 4; ++i) {
        served.push_back(std::make_unique<WatchedDealer>(h.hub->endpoint()));
        ASSERT_TRUE(served.back()->answered("in-" + std::to_string(i)));
    }

    // Each asks as soon as it is connected (the hub closes one that says
    // nothing for 2 s), all in one burst.
    std::vector<std::unique_ptr<WatchedDealer>> refused;
    for (int i = 0; i < 3; ++i) {
        refused.push_back(std::make_unique<WatchedDealer>(h.hub->endpoint()));
        ASSERT_TRUE(refused[i]->send("PROBE_REQ", {{"correlation_id", "over-" + std::to_string(i)}}));
    }
    // Read from all three at once: the hub closes a told connection some
    // seconds after its refusal left, and ZeroMQ drops what was not read by then.
    std::vector<std::optional<std::pair<std::string, json>>> replies(3);
    for (const auto end = std::chrono::steady_clock::now() + scaled(5000ms);
         std::chrono::steady_clock::now() < end &&
         std::any_of(replies.begin(), replies.end(), [](const auto &r) { return !r; });) {
        for (int i = 0; i < 3; ++i)
            if (!replies[i]) replies[i] = refused[i]->next(10ms);
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto &reply = replies[i];
        ASSERT_TRUE(reply) << read_file(h.log());
        EXPECT_EQ(reply->first, "ERROR");
        EXPECT_EQ(reply->second.value("error_code", ""), "INVALID_REQUEST");
        EXPECT_EQ(reply->second.value("correlation_id", ""), "over-" + std::to_string(i));
        EXPECT_EQ(reply->second.value("message", ""), kLimitText) << reply->second.dump();
        // Nothing more of it is handled: a second request gets no answer
        // (nor is it queued, if the hub closed the connection already).
        (void)refused[i]->send("PROBE_REQ", {{"correlation_id", "again"}});
    }
    // The burst makes one line (one that says nothing is counted, and
    // refused, only after the handshake interval: a later burst).
    EXPECT_TRUE(wait_for_text(h.log(), "connections served, max_connections 4 — refusing new connections"));
    EXPECT_EQ(count_of(read_file(h.log()), "refusing new connections"), 1u) << read_file(h.log());
    WatchedDealer silent(h.hub->endpoint());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(refused[i]->closed_within(scaled(10s))) << i;
        EXPECT_FALSE(refused[i]->next(100ms)) << i;
    }
    EXPECT_TRUE(silent.closed_within(scaled(15s)));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(served[i]->answered("still-" + std::to_string(i))) << i;

    served.pop_back();
    bool in = false;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (!in && std::chrono::steady_clock::now() < deadline) {
        WatchedDealer next(h.hub->endpoint());
        ASSERT_TRUE(next.send("PROBE_REQ", {{"correlation_id", "after"}}));
        const auto reply = next.next();
        ASSERT_TRUE(reply);
        in = reply->second.value("error_code", "") == "UNKNOWN_MSG_TYPE";
        if (!in) {
            EXPECT_EQ(reply->second.value("message", ""), kLimitText);
        }
    }
    EXPECT_TRUE(in) << "no connection served after one of the four left";
}

// A refused connection's first message is never parsed aside nor trusted:
// whatever its body's size and its correlation id's type, it is answered by
// the refusal (with the correlation id only when that is text in a small
// body) and the hub serves on.
TEST(HubConnectionLimit, RefusedBodyNeverEndsTheHub) {
    BoundedHub h(json{{"max_connections", 1}});
    ASSERT_TRUE(h.hub);
    WatchedDealer served(h.hub->endpoint());
    ASSERT_TRUE(served.answered("in"));
    struct Case {
        const char *name;
        json correlation_id;
        std::size_t pad; // bytes added to the body
        const char *told;
    };
    const std::string large_pad(70 * 1024, 'x');
    const Case cases[] = {
        {"large, number", 5, large_pad.size(), ""},
        {"large, object", json{{"a", 1}}, large_pad.size(), ""},
        {"large, text", "big", large_pad.size(), ""},
        {"small, number", 5, 16, ""},
        {"small, text", "small", 16, "small"},
    };
    const std::string limit_text =
        "Connection refused: the hub serves at most 1 connections (max_connections)";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WatchedDealer refused(h.hub->endpoint());
        ASSERT_TRUE(refused.send("PROBE_REQ", {{"correlation_id", c.correlation_id}, {"pad", std::string(c.pad, 'x')}}));
        const auto reply = refused.next();
        ASSERT_TRUE(reply) << read_file(h.log());
        EXPECT_EQ(reply->first, "ERROR");
        EXPECT_EQ(reply->second.value("message", ""), limit_text) << reply->second.dump();
        EXPECT_EQ(reply->second.value("correlation_id", ""), c.told) << reply->second.dump();
        EXPECT_TRUE(served.answered(std::string("after ") + c.name)) << read_file(h.log());
    }
    EXPECT_EQ(count_of(read_file(h.log()), "stopped on error"), 0u) << read_file(h.log());
}

// The socket descriptors a process holds.
std::size_t sockets_of(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec).string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// A plain TCP connection to a tcp:// endpoint of 127.0.0.1 that never sends.
class SilentSocket {
public:
    explicit SilentSocket(const std::string &endpoint) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket &) = delete;
    SilentSocket &operator=(const SilentSocket &) = delete;
    bool connected() const { return connected_; }
    // Whether the other side closed by `deadline` (what it sent is read and dropped).
    bool closed_by(std::chrono::steady_clock::time_point deadline) {
        char buf[256];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// Sockets that open and never greet hold no place: clients that do are
// served beside them, and each of them is closed once the handshake
// interval (5 s) passes.
TEST(HubConnectionLimit, SocketsThatNeverGreetHoldNoPlaceAndAreClosed) {
    BoundedHub h(json{{"max_connections", 2}});
    ASSERT_TRUE(h.hub);
    const std::size_t before = sockets_of(h.hub->pid());
    const auto opened = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<SilentSocket>> silent;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<SilentSocket>(h.hub->endpoint()));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    // Accepted by the hub before the clients come.
    ASSERT_TRUE(eventually([&] { return sockets_of(h.hub->pid()) >= before + silent.size(); }, 10s))
        << sockets_of(h.hub->pid()) << " sockets, " << before << " before";
    std::vector<std::unique_ptr<WatchedDealer>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<WatchedDealer>(h.hub->endpoint()));
        EXPECT_TRUE(clients.back()->answered("in-" + std::to_string(i))) << i << read_file(h.log());
    }
    const auto deadline = opened + scaled(9s);
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->closed_by(deadline))
            << i << " still open after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened).count()
            << " ms";
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(clients[i]->answered("still-" + std::to_string(i))) << i;
}

// One client, one connection at a time (each closed once the next is made),
// four routing ids taken over in turn, each connection leaving 30 DISC_REQ
// answers unread: every ended connection gives back its socket and its place
// within 5 s, so a fresh client is served, not refused. (A taken-over
// connection whose input had stopped on its full pipe was never closed.)
TEST(HubConnectionLimit, ChurnWithTakeoversGivesBackPlaces) {
    const RowBudget budget; // its waits, after the churn, end before ctest's time-out
    BoundedHub h(json{{"max_connections", 8}});
    ASSERT_TRUE(h.hub);
    const std::size_t before = sockets_of(h.hub->pid());
    constexpr int kConnections = 2'000;
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> previous;
    for (int i = 0; i < kConnections; ++i) {
        auto next = std::make_unique<zmq::socket_t>(context, zmq::socket_type::dealer);
        next->set(zmq::sockopt::linger, 0);
        next->set(zmq::sockopt::routing_id, "churn-" + std::to_string(i % 4));
        next->connect(h.hub->endpoint());
        for (int k = 0; k < 30; ++k) {
            const std::string body = json{{"channel_name", "none"}, {"correlation_id", std::to_string(k)}}.dump();
            next->send(zmq::str_buffer("C"), zmq::send_flags::sndmore);
            next->send(zmq::str_buffer("DISC_REQ"), zmq::send_flags::sndmore);
            next->send(zmq::buffer(body), zmq::send_flags::none);
        }
        previous = std::move(next); // the one before is closed now
    }
    previous.reset();
    const auto ended = std::chrono::steady_clock::now();
    // Room for connections still closing as the count is read.
    constexpr std::size_t kSlack = 8;
    EXPECT_TRUE(eventually([&] { return sockets_of(h.hub->pid()) <= before + kSlack; }, budget.until(5s), 50ms))
        << sockets_of(h.hub->pid()) << " hub sockets " << scaled(5s).count() << " ms after " << kConnections
        << " connections ended, " << before << " before";
    // A fresh client served within 5 s; each try is a new connection (a
    // refused one is closed by the hub).
    const auto served_within = [&](std::chrono::milliseconds bound) {
        const auto end = budget.until(bound);
        int refusals = 0;
        while (std::chrono::steady_clock::now() < end) {
            WatchedDealer fresh(h.hub->endpoint());
            if (!fresh.send("PROBE_REQ", {{"correlation_id", "fresh"}})) return false;
            const auto reply = fresh.next();
            if (!reply) return false;
            if (reply->second.value("error_code", "") == "UNKNOWN_MSG_TYPE") return true;
            ++refusals;
            EXPECT_NE(reply->second.value("message", "").find("max_connections"), std::string::npos)
                << reply->second.dump();
        }
        ADD_FAILURE() << refusals << " refusals in " << scaled(bound).count() << " ms";
        return false;
    };
    EXPECT_TRUE(served_within(5s)) << read_file(h.log());
    // And once the ended connections that sent nothing the hub read would
    // have been counted (past the handshake interval): the rule's input.
    std::this_thread::sleep_until(std::min(ended + scaled(7s), budget.until(7s)));
    EXPECT_TRUE(served_within(5s)) << read_file(h.log());
    std::cerr << "[ figures ] after " << kConnections << " connections: hub sockets " << sockets_of(h.hub->pid())
              << " (" << before << " before)\n";
}

// A REG_REQ whose reply is read before the next is sent, in windows.
struct Registrar {
    Client client;
    std::string prefix;
    json metadata;
    int sent = 0;

    // Names of one length, so that every registration stores as much.
    std::string name(int i) const {
        std::string digits = std::to_string(i);
        return prefix + std::string(5 - digits.size(), '0') + digits;
    }
    json request(int i) const {
        json req{{"channel_name", name(i)}, {"producer_pid", ::getpid()},
                 {"correlation_id", std::to_string(i)}};
        if (!metadata.is_null()) req["metadata"] = metadata;
        return req;
    }
    // Registers up to `count` channels, `window` in flight; returns how many
    // were acknowledged and the first refusal's body (empty when none).
    std::pair<int, std::string> register_up_to(const RowBudget &budget, int count, int window = 256) {
        int acked = 0;
        std::string refusal;
        while (sent < count && refusal.empty()) {
            const int batch = std::min(window, count - sent);
            for (int i = 0; i < batch; ++i) client.send("REG_REQ", request(sent + i));
            sent += batch;
            for (int i = 0; i < batch; ++i) {
                const auto reply = client.next(budget.left(60000ms));
                if (!reply) {
                    ADD_FAILURE() << "REG_REQ unanswered";
                    return {acked, refusal};
                }
                if (reply->first == "REG_ACK") ++acked;
                else if (refusal.empty()) refusal = reply->second;
            }
        }
        return {acked, refusal};
    }
};

std::string error_message(const std::string &body) {
    const json j = json::parse(body);
    EXPECT_EQ(j.value("error_code", ""), "INVALID_REQUEST") << body;
    return j.value("message", "");
}

bool found(Client &asker, const std::string &channel) {
    const auto [type, body] = asker.ask("DISC_REQ", {{"channel_name", channel}, {"correlation_id", "d"}});
    return type == "DISC_ACK" || (type == "ERROR" && body.find("CHANNEL_NOT_FOUND") == std::string::npos);
}

// Each bound pushed past with one connection, then the total with four more:
// the refusal names the bound, what is registered stays and is still found,
// a re-registration at the bound is counted in its new size, and a channel
// withdrawn makes room.
struct RegistryBoundCase {
    const char *name;
    std::size_t metadata_bytes;
    const char *per_connection; // the refusal's text
    const char *in_all;
};

class HubRegistryBounds : public ::testing::TestWithParam<RegistryBoundCase> {};

TEST_P(HubRegistryBounds, RefusedPastTheBoundRegisteredStays) {
    const RegistryBoundCase &c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Megabytes of metadata parsed and stored, one registration at a time,
    // take ThreadSanitizer past the test's time limit; the other builds run it.
    if (c.metadata_bytes != 0) GTEST_SKIP() << "megabytes of registrations too slow under ThreadSanitizer";
#endif
    const RowBudget budget;
    broker::BrokerService::Config cfg;
    cfg.use_curve = false;
    cfg.channel_timeout = 0s;
    LiveBroker hub(std::move(cfg));
    const json metadata = c.metadata_bytes == 0 ? json() : json{{"pad", std::string(c.metadata_bytes, 'm')}};
    std::vector<std::unique_ptr<Registrar>> registrars;
    auto registrar = [&](int i) -> Registrar & {
        registrars.push_back(std::make_unique<Registrar>(
            Registrar{Client(hub.endpoint(), "REG-" + std::to_string(i)), "lab.b" + std::to_string(i) + ".", metadata}));
        return *registrars.back();
    };

    Registrar &first = registrar(0);
    const auto [acked, refusal] = first.register_up_to(budget, 20'000);
    ASSERT_GT(acked, 0);
    ASSERT_FALSE(refusal.empty()) << "never refused";
    EXPECT_EQ(error_message(refusal),
              "Channel '" + first.name(acked) + "' not registered: the hub registers at most " + c.per_connection);
    // Its own channel again, in its size: taken; a new one: refused.
    EXPECT_EQ(first.client.ask("REG_REQ", first.request(0)).first, "REG_ACK");
    EXPECT_EQ(first.client.ask("REG_REQ", first.request(acked + 1)).first, "ERROR");
    Client other(hub.endpoint(), "OTHER");
    EXPECT_TRUE(found(other, first.name(0)));
    EXPECT_TRUE(found(other, first.name(acked - 1)));

    // Withdrawn: room for one more.
    first.client.send("DEREG_REQ", {{"channel_name", first.name(0)}, {"producer_pid", ::getpid()}});
    const auto closing = first.client.next(); // its own channel's closing notice comes first
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->first, "CHANNEL_CLOSING_NOTIFY");
    const auto withdrawn = first.client.next();
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->first, "DEREG_ACK");
    EXPECT_EQ(first.client.ask("REG_REQ", first.request(acked + 1)).first, "REG_ACK");

    // Three more connections as much again fill the total (within what one
    // registration stores each): a fifth is refused within its first few.
    for (int i = 1; i <= 3; ++i) {
        const auto [more, refused] = registrar(i).register_up_to(budget, acked);
        EXPECT_EQ(more, acked) << refused;
    }
    Registrar &fifth = registrar(5);
    const auto [few, total_refusal] = fifth.register_up_to(budget, 20'000);
    EXPECT_LE(few, 4);
    ASSERT_FALSE(total_refusal.empty());
    EXPECT_EQ(error_message(total_refusal),
              "Channel '" + fifth.name(few) + "' not registered: the hub registers at most " + c.in_all);
    EXPECT_TRUE(found(other, registrars[1]->name(0)));
    EXPECT_TRUE(other.quiet_then_answers(50ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HubRegistryBounds,
    ::testing::Values(RegistryBoundCase{"channels", 0, "4096 channels per connection", "16384 channels in all"},
                      RegistryBoundCase{"bytes", 16'000, "8388608 bytes of registrations per connection",
                                        "33554432 bytes of registrations in all"}),
    [](const auto &info) { return std::string(info.param.name); });

// One connection pipelines 20,000 registrations of 16 KB metadata, 500 at a
// time and never a heartbeat: refused past the bound, another client answered
// meanwhile and after, the hub's peak memory within 128 MB of its start.
TEST(HubRegistryBounds, TwentyThousandLargeRegistrationsCostABoundedAmount) {
    const RowBudget budget;
    BoundedHub h(json::object());
    ASSERT_TRUE(h.hub);
    RawDealer prober(h.hub->endpoint());
    ASSERT_TRUE(probe_answers(prober, "before"));
    const std::size_t idle_kb = proc_status_kb(h.hub->pid(), "VmRSS");
    ASSERT_GT(idle_kb, 0u);

    Registrar flood{Client(h.hub->endpoint(), "FLOOD"), "lab.flood.", json{{"pad", std::string(16'000, 'm')}}};
    const auto [acked, refusal] = flood.register_up_to(budget, 10'000, 500);
    EXPECT_TRUE(probe_answers(prober, "during"));
    const auto [more, later_refusal] = flood.register_up_to(budget, 20'000, 500);
    EXPECT_GT(acked, 0);
    EXPECT_EQ(more, 0);
    EXPECT_NE(error_message(refusal).find("bytes of registrations per connection"), std::string::npos) << refusal;
    EXPECT_FALSE(later_refusal.empty());
    EXPECT_TRUE(probe_answers(prober, "after"));
    const std::size_t peak_kb = proc_status_kb(h.hub->pid(), "VmHWM");
    std::cerr << "[ figures ] " << acked << " registered, " << 20'000 - acked << " refused, hub peak +"
              << (peak_kb - std::min(peak_kb, idle_kb)) / 1024 << " MB\n";
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory grows with every byte the hub touches:
    // the ceiling is held in the other builds.
    EXPECT_LT(peak_kb, idle_kb + 128 * 1024) << "idle " << idle_kb << " kB, peak " << peak_kb << " kB";
#endif
}

// A second connection of the same producer re-registers its channel with a
// large REG_REQ (metadata padded with whitespace) and beats right after: the
// beat, read before the registration is parsed, is dropped; the connection
// gets REG_ACK and never FORCE_SHUTDOWN. The connection it replaced is still
// answered FORCE_SHUTDOWN when it beats.
TEST(HubHeartbeatBehindRegistration, DroppedNeverForceShutdown) {
    run_logged_scenario([](const ScenarioLog &log) {
        broker::BrokerService::Config cfg;
        cfg.use_curve = false;
        cfg.channel_timeout = 0s;
        LiveBroker hub(std::move(cfg));
        const std::string hash(64, 'a');
        const json reg{{"channel_name", "lab.c5"}, {"producer_pid", ::getpid()}, {"schema_hash", hash},
                       {"metadata", {{"k", "v"}}}};
        int round = 0;
        for (const std::size_t body_bytes : {70'000u, 300'000u}) {
            for (int run = 0; run < 3; ++run, ++round) {
                SCOPED_TRACE(std::to_string(body_bytes) + " bytes, run " + std::to_string(run));
                Client first(hub.endpoint(), "FIRST-" + std::to_string(round));
                ASSERT_EQ(first.ask("REG_REQ", reg).first, "REG_ACK");
                Client second(hub.endpoint(), "SECOND-" + std::to_string(round));
                std::string text = reg.dump();
                text.insert(text.find("\"v\"}") + 3, std::string(body_bytes - text.size(), ' '));
                ASSERT_EQ(text.size(), body_bytes);
                second.send_text("REG_REQ", text);
                second.send("HEARTBEAT_REQ", {{"channel_name", "lab.c5"}, {"producer_pid", ::getpid()}});
                const auto ack = second.next(scaled(10000ms));
                ASSERT_TRUE(ack);
                EXPECT_EQ(ack->first, "REG_ACK") << ack->second;
                EXPECT_TRUE(second.quiet_then_answers(200ms));
                second.beat("lab.c5"); // the owner's beat now counts
                EXPECT_TRUE(second.quiet_then_answers(50ms));

                first.send("HEARTBEAT_REQ", {{"channel_name", "lab.c5"}, {"producer_pid", ::getpid()}});
                const auto told = first.next();
                ASSERT_TRUE(told);
                EXPECT_EQ(told->first, "FORCE_SHUTDOWN");
            }
        }
        EXPECT_EQ(log.count("from a connection other than its producer's"), static_cast<std::size_t>(round))
            << log.text();
    });
}

} // namespace
} // namespace quorvane::test::hub_connection_bounds
