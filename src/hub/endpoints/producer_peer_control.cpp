// hub::Producer peer control: what the endpoint does with the control
// messages consumers send on its ROUTER (HELLO, BYE, any other type), the
// consumer registry they maintain, the drain of the control-send queue, the
// embedded pump and the peer-dead check.
#include <algorithm>

#include "hub/producer.hpp"
#include "producer_impl.hpp"
#include "utils/format_tools.hpp"
#include "utils/logger.hpp"
#include "utils/logging/escaped_log.hpp"

namespace quorvane::hub {

using utils::Logger;
using Level = Logger::Level;

bool ProducerImpl::recv_and_dispatch_ctrl_() {
    zmq::socket_t *sock = handle.internal_ctrl_socket_ptr();
    if (!sock) return false;
    std::vector<zmq::message_t> parts;
    if (!endpoint::recv_multipart_nowait(*sock, parts)) return false;

    // identity, "C", type, payload; anything else (Bidir data frames
    // included) is read and dropped without touching the liveness timer.
    if (parts.size() < 4 || parts[1].size() == 0 || *static_cast<const char *>(parts[1].data()) != 'C') {
        return true;
    }
    const std::string identity(endpoint::frame_view(parts[0]));
    const std::string_view type = endpoint::frame_view(parts[2]);
    const std::string_view payload = endpoint::frame_view(parts[3]);
    if (type == peer::kHello) {
        dispatch_hello_(identity, payload);
    } else if (type == peer::kBye) {
        dispatch_bye_(identity);
    } else {
        auto cb = copy_cb(consumer_message_cb);
        endpoint::call_guarded(kProducerLogTag, cb, identity,
                               std::span<const std::byte>(static_cast<const std::byte *>(parts[3].data()),
                                                          parts[3].size()));
    }
    liveness.seen();
    return true;
}

void ProducerImpl::dispatch_hello_(const std::string &identity, std::string_view payload) {
    const uint64_t pid = payload.empty() ? 0 : peer::read_hello_consumer_pid(payload);
    std::string held_by;
    {
        std::lock_guard lk(consumers_mu);
        if (std::find(consumers.begin(), consumers.end(), identity) == consumers.end()) {
            consumers.push_back(identity);
            if (pid != 0) {
                // A pid already mapped to a listed consumer stays with it: a
                // forged or recycled pid must not let a newcomer take over
                // another consumer's death notice.
                auto it = consumer_pids.find(pid);
                if (it != consumer_pids.end() && it->second != identity &&
                    std::find(consumers.begin(), consumers.end(), it->second) != consumers.end()) {
                    held_by = it->second;
                } else {
                    consumer_pids[pid] = identity;
                }
            }
        }
    }
    if (!held_by.empty()) {
        utils::log_escaped<Level::WARN>(
            "[hub::Producer] HELLO from {} claims consumer_pid {} held by listed consumer {}; mapping kept",
            format_tools::bytes_to_hex(identity), pid, format_tools::bytes_to_hex(held_by));
    }
    auto cb = copy_cb(consumer_joined_cb);
    endpoint::call_guarded(kProducerLogTag, cb, identity);
}

void ProducerImpl::dispatch_bye_(const std::string &identity) {
    {
        std::lock_guard lk(consumers_mu);
        consumers.erase(std::remove(consumers.begin(), consumers.end(), identity), consumers.end());
        std::erase_if(consumer_pids, [&](const auto &kv) { return kv.second == identity; });
    }
    auto cb = copy_cb(consumer_left_cb);
    endpoint::call_guarded(kProducerLogTag, cb, identity);
}

// On the messenger's worker.
void ProducerImpl::on_consumer_died_(uint64_t pid, const std::string &reason) {
    if (closed) return;
    {
        std::lock_guard lk(consumers_mu);
        auto it = consumer_pids.find(pid);
        if (it != consumer_pids.end()) {
            consumers.erase(std::remove(consumers.begin(), consumers.end(), it->second), consumers.end());
            consumer_pids.erase(it);
        }
    }
    auto cb = copy_cb(consumer_died_cb);
    endpoint::call_guarded(kProducerLogTag, cb, pid, reason);
}

void ProducerImpl::drain_ctrl_send_queue_() { endpoint::drain_pending(*ctrl_send_queue, send_mu, handle); }

// Nothing reads the data socket (XPUB or PUSH), and libzmq processes a
// socket's commands only when the socket is used: the teardown of a gone
// consumer's pipe would wait, holding the pipe and its buffers, for the next
// broadcast -- for ever on a channel whose records go through shared memory.
// Each pass lets the socket process its commands and drops the subscription
// messages the XPUB keeps for a reader. Skipped while a send holds send_mu:
// that send processes the commands itself.
void ProducerImpl::service_data_socket_() {
    zmq::socket_t *sock = handle.internal_data_socket_ptr(); // fixed for the handle's life; Bidir has none
    if (!sock) return;
    std::unique_lock lk(send_mu, std::try_to_lock);
    if (!lk.owns_lock()) return;
    std::vector<zmq::message_t> parts;
    for (int n = 0; n < endpoint::kPumpRecvCap; ++n) {
        int events = 0;
        size_t size = sizeof(events);
        if (zmq_getsockopt(sock->handle(), ZMQ_EVENTS, &events, &size) != 0 || (events & ZMQ_POLLIN) == 0) return;
        if (!endpoint::recv_multipart_nowait(*sock, parts)) return;
    }
}

void ProducerImpl::check_peer_dead_() { endpoint::check_peer_dead(liveness, copy_cb(peer_dead_cb), kProducerLogTag); }

void ProducerImpl::pump_() {
    drain_ctrl_send_queue_();
    service_data_socket_();
    // A callback may stop or close the endpoint: the pump ends there.
    endpoint::pump_capped([this] { return running && recv_and_dispatch_ctrl_(); }, "Producer",
                          "handle_peer_events_nowait");
    check_peer_dead_();
}

} // namespace quorvane::hub
