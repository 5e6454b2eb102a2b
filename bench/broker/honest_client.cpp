/*
 * A background thread plays both roles of one channel against a hub, sending a steady load on two
 * DEALER sockets and counting what comes back beside what is owed. The constructor starts that
 * thread and waits on one promise until both registration attempts have ended; finish() raises a
 * flag, which makes the loop withdraw the producer and wait for outstanding messages, then
 * collects the tally through a second promise. Sockets and tally stay on the loop's thread.
 */
#include "honest_client.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace quorvane::bench {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char *kChannel = "bench.honest";
constexpr auto kAskInterval = 200ms;
constexpr auto kListInterval = 2s;
constexpr auto kBroadcastInterval = 500ms;
constexpr auto kOwedWait = 30s;

void send3(zmq::socket_t &s, std::string_view type, const json &body) {
    const std::string text = body.dump();
    s.send(zmq::buffer(std::string_view("C")), zmq::send_flags::sndmore);
    s.send(zmq::buffer(type), zmq::send_flags::sndmore);
    s.send(zmq::buffer(text), zmq::send_flags::none);
}

// {type, body} of a message waiting on `s`, if any.
bool take(zmq::socket_t &s, std::string &type, json &body) {
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(s, std::back_inserter(frames), zmq::recv_flags::dontwait)) return false;
    // Frame 0 is skipped; a message too short to hold a type gets "?", which the main loop counts
    // as a reply.
    type = frames.size() >= 2 ? frames[1].to_string() : "?";
    // With exceptions turned off, a malformed body becomes a discarded value instead of throwing
    // on the loop's thread, where nothing would catch it.
    body = frames.size() >= 3 ? json::parse(frames[2].to_string_view(), nullptr, false) : json();
    return true;
}

} // namespace

std::string HonestClient::Tally::text() const {
    using std::to_string;
    if (!registered) return "honest: NOT REGISTERED";
    return "honest: replies " + to_string(replies) + "/" + to_string(replies_owed) +
           (busy != 0 ? " (" + to_string(busy) + " hub busy)" : std::string()) +
           (errors != 0 ? " (" + to_string(errors) + " errors)" : std::string()) + ", broadcasts " +
           to_string(broadcasts) + "/" + to_string(broadcasts_owed) + ", closing " + to_string(closing) + "/" +
           to_string(closing_owed);
}

struct HonestClient::Run {
    std::atomic<bool> finishing{false};
    std::promise<void> registered;
    std::promise<Tally> done;
    std::thread thread;

    void loop(const std::string &endpoint) {
        zmq::context_t ctx(1);
        zmq::socket_t producer(ctx, zmq::socket_type::dealer), consumer(ctx, zmq::socket_type::dealer);
        for (zmq::socket_t *s : {&producer, &consumer}) {
            // With no linger, closing drops unsent messages, so the context's teardown can't hang
            // on a hub that has gone.
            s->set(zmq::sockopt::linger, 0);
            s->connect(endpoint);
        }
        Tally tally;
        const uint64_t pid = static_cast<uint64_t>(::getpid());
        std::string type;
        json body;
        // Registration, each answer awaited (a minute at most).
        const auto await = [&](zmq::socket_t &s, const char *ack) {
            const auto limit = Clock::now() + 60s;
            while (Clock::now() < limit) {
                zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLIN, 0};
                zmq::poll(&item, 1, 100ms);
                // Messages ahead of the acknowledgement are dropped uncounted; those behind it
                // stay queued for the main loop.
                while (take(s, type, body))
                    if (type == ack) return true;
            }
            return false;
        };
        send3(producer, "REG_REQ", {{"channel_name", kChannel}, {"producer_pid", pid}, {"correlation_id", "reg"}});
        const bool producer_in = await(producer, "REG_ACK");
        send3(producer, "HEARTBEAT_REQ", {{"channel_name", kChannel}, {"producer_pid", pid}});
        send3(consumer, "CONSUMER_REG_REQ", {{"channel_name", kChannel}, {"consumer_pid", pid}});
        const bool consumer_in = await(consumer, "CONSUMER_REG_ACK");
        // Set whether or not the acknowledgements came, so the constructor wakes either way; the
        // outcome travels in tally.registered.
        registered.set_value();

        auto next_ask = Clock::now(), next_list = Clock::now(), next_broadcast = Clock::now();
        // Empty while the load runs; once set, no further requests go out and the loop just
        // collects until this time.
        std::optional<Clock::time_point> owed_until;
        long asked = 0, broadcast = 0;
        for (;;) {
            const auto now = Clock::now();
            if (!owed_until && finishing.load()) {
                send3(producer, "DEREG_REQ", {{"channel_name", kChannel}, {"producer_pid", pid}});
                tally.closing_owed = 1;
                owed_until = now + kOwedWait;
            }
            if (!owed_until) {
                if (now >= next_ask) {
                    send3(consumer, "DISC_REQ", {{"channel_name", kChannel}, {"correlation_id", "d" + std::to_string(asked++)}});
                    ++tally.replies_owed;
                    // Advancing from the due time, not from now, keeps the average rate: if a turn
                    // comes 450 ms after the first ask, it sends the one due at 200 ms and the
                    // next turn sends the one due at 400 ms.
                    next_ask += kAskInterval;
                }
                if (now >= next_list) {
                    send3(consumer, "CHANNEL_LIST_REQ", {{"correlation_id", "list"}});
                    ++tally.replies_owed;
                    next_list += kListInterval;
                }
                if (now >= next_broadcast) {
                    send3(producer, "HEARTBEAT_REQ", {{"channel_name", kChannel}, {"producer_pid", pid}});
                    send3(producer, "CHANNEL_BROADCAST_REQ", {{"target_channel", kChannel},
                                                              {"sender_uid", "BENCH-HONEST"},
                                                              {"message", "b" + std::to_string(broadcast++)}});
                    ++tally.broadcasts_owed;
                    next_broadcast += kBroadcastInterval;
                }
            }
            zmq::pollitem_t items[] = {{consumer.handle(), 0, ZMQ_POLLIN, 0}, {producer.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, 10ms);
            while (take(consumer, type, body)) {
                if (type == "CHANNEL_BROADCAST_NOTIFY") {
                    ++tally.broadcasts;
                } else if (type == "CHANNEL_CLOSING_NOTIFY") {
                    ++tally.closing;
                } else {
                    ++tally.replies;
                    if (type == "ERROR") {
                        // value() throws on anything but an object, hence the check first; rfind
                        // with position 0 is a prefix test.
                        const bool busy = body.is_object() && body.value("message", std::string()).rfind("Hub busy", 0) == 0;
                        ++(busy ? tally.busy : tally.errors);
                    }
                }
            }
            // Answers to the producer aren't counted but must be read: left queued, they would
            // make every later poll return at once.
            while (take(producer, type, body)) {
            }
            // Surplus messages also satisfy this wait, while whole() demands equal counts and so
            // still shows them.
            const bool all = tally.replies >= tally.replies_owed && tally.broadcasts >= tally.broadcasts_owed &&
                             tally.closing >= tally.closing_owed;
            if (owed_until && (all || Clock::now() >= *owed_until)) break;
        }
        tally.registered = producer_in && consumer_in;
        done.set_value(tally);
    }
};

HonestClient::HonestClient(const std::string &endpoint) : run_(std::make_unique<Run>()) {
    std::future<void> registered = run_->registered.get_future();
    run_->thread = std::thread([this, endpoint] { run_->loop(endpoint); });
    registered.wait();
}

// Without a finish() call this still withdraws the producer and can wait the full kOwedWait; after
// one, the thread is already joined and the flag changes nothing.
HonestClient::~HonestClient() {
    run_->finishing.store(true);
    if (run_->thread.joinable()) run_->thread.join();
}

// Callable once, as a promise gives out its future a single time and a second call throws. The
// loop sets the tally before its sockets and context close, so the join waits for that teardown.
HonestClient::Tally HonestClient::finish() {
    std::future<Tally> done = run_->done.get_future();
    run_->finishing.store(true);
    Tally tally = done.get();
    run_->thread.join();
    return tally;
}

} // namespace quorvane::bench
