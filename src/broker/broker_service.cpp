// broker::BrokerService: key settlement, the request queues and the queries.
// The loop is in broker_loop.cpp, framing and dispatch in broker_dispatch.cpp.
#include "broker/broker_service.hpp"

#include <sodium.h>
#include <zmq.h>

#include <stdexcept>
#include <utility>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;

namespace {

// clear() on its own only sets the length to zero and leaves the characters in the buffer, so they
// are overwritten first, while size() still covers them. sodium_memzero is used because an
// optimiser may drop a plain memset of memory that is not read again.
void wipe(std::string &secret) {
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

} // namespace

BrokerServiceImpl::BrokerServiceImpl(BrokerService::Config config) : cfg(std::move(config)) {
    if (!cfg.use_curve) return; // no keys, whatever was configured
    if (!cfg.server_secret_key.empty() && !cfg.server_public_key.empty()) {
        // Taken as given; run() finds out whether libzmq accepts them.
        server_secret_z85 = cfg.server_secret_key;
        server_public_z85 = cfg.server_public_key;
        return;
    }
    // A key without its partner is ignored: a fresh pair replaces both.
    char public_key[41] = {};
    // A 32-byte CURVE key is 40 characters in Z85 (five for every four bytes), plus the
    // terminating NUL that libzmq writes: 41.
    char secret_key[41] = {};
    if (zmq_curve_keypair(public_key, secret_key) != 0) {
        // A constructor that throws gets no destructor call, so both secrets are wiped here. cfg
        // may hold one even on this path, when it was configured without its public key.
        sodium_memzero(secret_key, sizeof secret_key);
        wipe(cfg.server_secret_key);
        throw std::runtime_error("BrokerService: zmq_curve_keypair failed");
    }
    // The explicit length of 40 leaves the NUL out of the strings.
    server_public_z85.assign(public_key, 40);
    server_secret_z85.assign(secret_key, 40);
    // The string has its own copy; this one would otherwise stay on the stack.
    sodium_memzero(secret_key, sizeof secret_key);
}

// With configured keys the same secret sits in two strings, so each is wiped.
BrokerServiceImpl::~BrokerServiceImpl() {
    wipe(server_secret_z85);
    wipe(cfg.server_secret_key);
}

// Returns once the request is queued; the broker thread closes the channel in a later pass. The
// name is not checked against the registry here.
void BrokerServiceImpl::request_close_channel(const std::string &channel) {
    blog<LogLevel::TRACE>("Broker: request_close_channel('{}')", channel);
    std::lock_guard lock(close_queue_mutex);
    close_queue.push_back(channel);
}

void BrokerServiceImpl::request_broadcast_channel(const std::string &channel, const std::string &message,
                                                  const std::string &data) {
    // Taking only the queue's mutex, not query_mutex, means a caller does not wait for a running
    // pass to end.
    std::lock_guard lock(broadcast_queue_mutex);
    broadcast_queue.push_back(BroadcastRequest{channel, message, data});
}

void BrokerServiceImpl::send_hub_targeted_msg(const std::string &target_hub_uid, const std::string &channel,
                                              const std::string &payload) {
    std::lock_guard lock(targeted_queue_mutex);
    targeted_queue.push_back(HubTargetedRequest{target_hub_uid, channel, payload});
}

// The broker thread holds query_mutex for a whole pass, so this waits for the pass to end and sees
// no half-made change. The mutex is not recursive: a call from code running inside a pass would
// deadlock. The rows are copies and stay valid after the lock is released.
std::vector<ChannelSnapshotEntry> BrokerServiceImpl::query_channel_snapshot() {
    std::lock_guard lock(query_mutex);
    std::vector<ChannelSnapshotEntry> rows;
    rows.reserve(registry.size());
    for (const auto &[name, entry] : registry.all_channels()) {
        rows.push_back(ChannelSnapshotEntry{name, channel_status_text(entry.status),
                                            static_cast<int32_t>(entry.consumers.size()), entry.producer_pid,
                                            entry.schema_hash, entry.producer_actor_name, entry.producer_actor_uid});
    }
    return rows;
}

std::string BrokerServiceImpl::list_channels_json_str() {
    std::lock_guard lock(query_mutex);
    // A default-constructed json is null; starting from an array makes an empty registry give
    // "[]".
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[name, entry] : registry.all_channels()) {
        list.push_back({{"name", name},
                        {"schema_hash", entry.schema_hash},
                        {"consumer_count", static_cast<int64_t>(entry.consumers.size())},
                        {"producer_pid", entry.producer_pid},
                        {"status", channel_status_text(entry.status)}});
    }
    return list.dump();
}

// --- BrokerService: the public face forwards to its implementation ----------

BrokerService::BrokerService(Config cfg) : pImpl(std::make_unique<BrokerServiceImpl>(std::move(cfg))) {}
// Defined here because unique_ptr needs the complete BrokerServiceImpl to delete it. run() must
// have returned by then, since it works on that object.
BrokerService::~BrokerService() = default;

void BrokerService::run() { pImpl->run(); }
// Only sets the flag and does not wait: the loop ends when a pass next reads it.
void BrokerService::stop() { pImpl->stop_requested.store(true); }
// Empty without CURVE. The text is fixed at construction, so no lock is needed, but the reference
// lives only as long as the service.
const std::string &BrokerService::server_public_key() const { return pImpl->server_public_z85; }

void BrokerService::request_close_channel(const std::string &channel) { pImpl->request_close_channel(channel); }
void BrokerService::request_broadcast_channel(const std::string &channel, const std::string &message,
                                              const std::string &data) {
    pImpl->request_broadcast_channel(channel, message, data);
}
void BrokerService::send_hub_targeted_msg(const std::string &target_hub_uid, const std::string &channel,
                                          const std::string &payload) {
    pImpl->send_hub_targeted_msg(target_hub_uid, channel, payload);
}

// Can be const although it locks a mutex: constness does not extend through pImpl to the object it
// points to.
std::vector<ChannelSnapshotEntry> BrokerService::query_channel_snapshot() const {
    return pImpl->query_channel_snapshot();
}
std::string BrokerService::list_channels_json_str() const { return pImpl->list_channels_json_str(); }
std::string BrokerService::query_metrics_json_str(const std::string &channel) const {
    return pImpl->query_metrics_json_str(channel);
}
std::string BrokerService::query_shm_blocks_json_str(const std::string &channel) const {
    return pImpl->query_shm_blocks_json_str(channel);
}

} // namespace quorvane::broker
