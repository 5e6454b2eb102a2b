// Admission of producers (REG_REQ) and consumers (CONSUMER_REG_REQ): the
// connection policy of the channel, the shared-memory name, the schema checks
// against the broker's schema library, and the takeover rule for channels of
// identified producers.
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "broker/broker_service_impl.hpp"
#include "broker_log.hpp"
#include "hub/detail/broker_notices.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/messaging/reg_req.hpp"
#include "utils/platform.hpp"

namespace quorvane::broker {

using internal::blog;
using internal::LogLevel;
using nlohmann::json;
namespace proto = hub::protocol;

namespace {

constexpr std::string_view kErrChannelInUse = "CHANNEL_IN_USE";

const char *policy_word(ConnectionPolicy policy) {
    switch (policy) {
    case ConnectionPolicy::Open: return "open";
    case ConnectionPolicy::Tracked: return "tracked";
    case ConnectionPolicy::Required: return "required";
    case ConnectionPolicy::Verified: return "verified";
    }
    return "open";
}

bool identity_demanded(ConnectionPolicy policy) {
    return policy == ConnectionPolicy::Required || policy == ConnectionPolicy::Verified;
}

// '*' matches any run of characters (none included); everything else matches
// itself. One backtrack point: the last '*' seen.
bool glob_matches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star_p = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_n = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star_p != std::string_view::npos) {
            p = star_p;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// No segment (an empty name), or one the broker can open itself.
bool valid_shm_name(std::string_view name) { return name.empty() || platform::shm_name_valid(name); }

} // namespace

// 64 hexadecimal digits (either case) spell 32 bytes; any other text gives zeros.
std::array<uint8_t, 32> hex_to_hash_array(const std::string &hex) {
    std::array<uint8_t, 32> out{};
    if (hex.size() != 64) return out;
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::array<uint8_t, 32>{};
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool channel_pattern_matches(const std::string &pattern, const std::string &name) {
    return glob_matches(pattern, name);
}

ConnectionPolicy BrokerServiceImpl::effective_policy(const std::string &channel) const {
    for (const ChannelPolicy &policy : cfg.channel_policies)
        if (glob_matches(policy.channel, channel)) return policy.connection_policy;
    return cfg.connection_policy;
}

std::optional<json> BrokerServiceImpl::check_connection_policy(const std::string &channel,
                                                               const std::string &actor_name,
                                                               const std::string &actor_uid,
                                                               const std::string &correlation_id,
                                                               bool is_consumer) const {
    const char *role = is_consumer ? "consumer" : "producer";
    const ConnectionPolicy policy = effective_policy(channel);
    if (identity_demanded(policy)) {
        if (actor_name.empty() || actor_uid.empty()) {
            blog<LogLevel::WARN>("Broker: policy={} rejected {} for '{}': missing actor_name/uid", policy_word(policy),
                                 role, channel);
            return make_error(correlation_id, proto::kErrIdentityRequired,
                              fmt::format("Connection policy '{}' requires actor_name and actor_uid",
                                          policy_word(policy)));
        }
        if (policy == ConnectionPolicy::Verified) {
            bool known = false;
            for (const KnownActor &actor : cfg.known_actors) {
                if (actor.name == actor_name && actor.uid == actor_uid &&
                    (actor.role.empty() || actor.role == "any" || actor.role == role)) {
                    known = true;
                    break;
                }
            }
            if (!known) {
                blog<LogLevel::WARN>("Broker: Verified policy rejected {} '{}' uid='{}' for '{}': not in known_actors",
                                     role, actor_name, actor_uid, channel);
                return make_error(correlation_id, proto::kErrNotInKnownActors,
                                  fmt::format("Actor '{}' (uid={}) is not in the hub's known_actors list", actor_name,
                                              actor_uid));
            }
        }
        blog<LogLevel::INFO>("Broker: {} identity recorded for '{}': name='{}' uid='{}'", role, channel, actor_name,
                             actor_uid);
        return std::nullopt;
    }
    if (policy == ConnectionPolicy::Tracked && (!actor_name.empty() || !actor_uid.empty()))
        blog<LogLevel::INFO>("Broker: {} identity recorded for '{}': name='{}' uid='{}'", role, channel, actor_name,
                             actor_uid);
    return std::nullopt;
}

schema::SchemaLibrary &BrokerServiceImpl::get_schema_library() {
    if (schema_library) return *schema_library;
    std::vector<std::string> dirs =
        cfg.schema_search_dirs.empty() ? schema::SchemaLibrary::default_search_dirs() : cfg.schema_search_dirs;
    const std::size_t dir_count = dirs.size();
    schema_library.emplace(std::move(dirs));
    // A directory that cannot be walked ends the load, not the request: the
    // library keeps what it loaded and is never loaded again.
    try {
        const uint64_t loaded = schema_library->load_all();
        blog<LogLevel::INFO>("Broker: SchemaLibrary loaded {} schema(s) from {} dir(s)", loaded, dir_count);
    } catch (const std::exception &e) {
        blog<LogLevel::ERROR>("Broker: SchemaLibrary load failed: {}", e.what());
    }
    return *schema_library;
}

namespace {

// The record the registry keeps of a registration, in the order of REG_REQ's
// key table (hub/messaging/reg_req.cpp); the channel name is the registry's key.
ChannelEntry entry_from(proto::ChannelRegistration reg, std::string producer_zmq_identity) {
    ChannelEntry entry;
    entry.shm_name = std::move(reg.shm_name);
    entry.producer_pid = reg.producer_pid;
    entry.schema_hash = std::move(reg.schema_hash_hex);
    entry.schema_version = reg.schema_version;
    entry.has_shared_memory = reg.has_shared_memory;
    entry.channel_pattern = hub::channel_pattern_from_str(reg.channel_pattern);
    entry.zmq_ctrl_endpoint = std::move(reg.zmq_ctrl_endpoint);
    entry.zmq_data_endpoint = std::move(reg.zmq_data_endpoint);
    entry.zmq_pubkey = std::move(reg.zmq_pubkey);
    entry.producer_actor_name = std::move(reg.actor_name);
    entry.producer_actor_uid = std::move(reg.actor_uid);
    entry.schema_id = std::move(reg.schema_id);
    entry.schema_blds = std::move(reg.schema_blds);
    entry.data_transport = std::move(reg.data_transport);
    entry.zmq_node_endpoint = std::move(reg.zmq_node_endpoint);
    entry.inbox_endpoint = std::move(reg.inbox_endpoint);
    entry.inbox_schema_json = std::move(reg.inbox_schema_json);
    entry.inbox_packing = std::move(reg.inbox_packing);
    entry.producer_hostname = std::move(reg.producer_hostname);
    entry.metadata = std::move(reg.metadata);
    entry.producer_zmq_identity = std::move(producer_zmq_identity);
    return entry;
}

// What a takeover of a channel ends: the old producer's metrics document when
// another process or connection takes it, and the old producer's connection
// when it must be told.
struct Replacement {
    bool new_producer = false;
    std::string zmq_producer_to_tell;
};

Replacement replacement_of(const ChannelEntry *held, const ChannelEntry &entry) {
    Replacement out;
    if (held == nullptr) return out;
    out.new_producer =
        held->producer_pid != entry.producer_pid || held->producer_zmq_identity != entry.producer_zmq_identity;
    // A shared-memory producer finds out by itself (its segment name is no
    // longer its own); one on the ZeroMQ transport has no such sign.
    if (held->producer_pid != entry.producer_pid && held->data_transport == "zmq" &&
        held->producer_zmq_identity != entry.producer_zmq_identity)
        out.zmq_producer_to_tell = held->producer_zmq_identity;
    return out;
}

// What the steps after the registry's answer need of the entry moved into it.
struct Attempt {
    uint64_t producer_pid;
    std::string schema_hash;
    std::chrono::steady_clock::time_point registered_at; // the entry's last_heartbeat
};

// The steps of one REG_REQ after its connection policy, in the order
// handle_reg_req takes them; each refusal is the reply.
struct RegReqSteps {
    BrokerServiceImpl &broker;
    zmq::socket_t &router;
    const std::string &channel;
    const std::string &correlation_id;

    json refuse(std::string_view code, std::string_view message) const {
        return BrokerServiceImpl::make_error(correlation_id, code, message);
    }

    // A segment name the broker would not open, or a stored document over
    // the bound.
    std::optional<json> refuse_malformed(const ChannelEntry &entry) const {
        if (!valid_shm_name(entry.shm_name)) {
            blog<LogLevel::WARN>("Broker: REG_REQ for '{}' refused: invalid shm_name", channel);
            return refuse(proto::kErrInvalidRequest, "Invalid 'shm_name' for channel '" + channel + "'");
        }
        // The documents a registration stores are held for the channel's life.
        static_assert(kMaxDocumentBytes == 16'384, "the refusal's log line spells the bound");
        for (const auto &[key, size] :
             {std::pair{"metadata", entry.metadata.is_null() ? 0 : entry.metadata.dump().size()},
              std::pair{"inbox_schema_json", entry.inbox_schema_json.size()}}) {
            if (size <= kMaxDocumentBytes) continue;
            blog<LogLevel::WARN>("Broker: REG_REQ for '{}' refused: '{}' over 16384 bytes", channel, key);
            return refuse(proto::kErrInvalidRequest,
                          fmt::format("'{}' of channel '{}' is over {} bytes", key, channel, kMaxDocumentBytes));
        }
        return std::nullopt;
    }

    // The registry's bounds, with the registration counted in its new size.
    std::optional<json> refuse_past_bounds(const ChannelEntry &entry) const {
        const ChannelRegistry::UsageAfter after = broker.registry.usage_after(
            channel, entry.producer_zmq_identity, ChannelRegistry::stored_bytes(entry));
        struct Bound {
            std::size_t used, limit;
            const char *text;
        };
        for (const Bound &bound :
             {Bound{after.connection.channels, kMaxChannelsPerConnection, "{} channels per connection"},
              Bound{after.total.channels, kMaxChannels, "{} channels in all"},
              Bound{after.connection.bytes, kMaxChannelBytesPerConnection, "{} bytes of registrations per connection"},
              Bound{after.total.bytes, kMaxChannelBytes, "{} bytes of registrations in all"}}) {
            if (bound.used <= bound.limit) continue;
            const std::string what = fmt::format(fmt::runtime(bound.text), bound.limit);
            blog<LogLevel::WARN>("Broker: REG_REQ refused: the registry holds at most {}", what);
            return refuse(proto::kErrInvalidRequest,
                          fmt::format("Channel '{}' not registered: the hub registers at most {}", channel, what));
        }
        return std::nullopt;
    }

    // A schema id the library knows must carry the registered hash; one it
    // does not know is kept as sent. Without an id, a hash the library knows
    // names the schema.
    std::optional<json> check_schema_id(ChannelEntry &entry) const {
        if (entry.schema_id.empty()) {
            if (entry.schema_hash.size() == 64) name_schema_by_hash(entry);
            return std::nullopt;
        }
        const auto known = broker.get_schema_library().get(entry.schema_id);
        if (!known) {
            blog<LogLevel::WARN>("Broker: schema_id '{}' not found in schema library for channel '{}' — stored as-is "
                                 "(library may be empty or schema files missing)",
                                 entry.schema_id, channel);
            return std::nullopt;
        }
        if (hex_to_hash_array(entry.schema_hash) != known->slot_info.hash) {
            blog<LogLevel::WARN>(
                "Broker: schema_id '{}' hash mismatch for channel '{}': producer hash does not match schema library",
                entry.schema_id, channel);
            return refuse(proto::kErrSchemaIdMismatch,
                          "Producer schema_id '" + entry.schema_id +
                              "' does not match the BLDS hash in the schema library for channel '" + channel + "'");
        }
        blog<LogLevel::INFO>("Broker: channel '{}' confirmed named schema '{}'", channel, entry.schema_id);
        return std::nullopt;
    }

    void name_schema_by_hash(ChannelEntry &entry) const {
        schema::SchemaLibrary &library = broker.get_schema_library();
        const auto id = library.identify(hex_to_hash_array(entry.schema_hash));
        if (!id) return;
        entry.schema_id = *id;
        if (entry.schema_blds.empty())
            if (const auto known = library.get(*id)) entry.schema_blds = known->slot_info.blds;
        blog<LogLevel::INFO>("Broker: channel '{}' auto-annotated with schema_id '{}' via hash lookup", channel, *id);
    }

    // Takeover under the same hash: a channel of an identified producer passes
    // to another process only for the same actor, or once the holder is dead.
    // Dead by the pid it registered with, the broker's only evidence of it:
    // kill(pid, 0) errs towards refusing (a zombie or a reused pid counts as
    // the live holder until its heartbeat time-out closes the channel); a
    // holder in another PID namespace whose pid names nothing here passes
    // as dead, and only to another process of the same schema hash.
    std::optional<json> refuse_live_holder(const ChannelEntry *held, const ChannelEntry &entry) const {
        if (held == nullptr || held->schema_hash != entry.schema_hash ||
            !identity_demanded(broker.effective_policy(channel)) || held->producer_actor_uid.empty() ||
            entry.producer_actor_uid == held->producer_actor_uid || !platform::is_process_alive(held->producer_pid))
            return std::nullopt;
        blog<LogLevel::WARN>("Broker: REG_REQ for '{}' refused: channel held by live producer pid={}", channel,
                             held->producer_pid);
        return refuse(kErrChannelInUse, "Channel '" + channel + "' is held by a live producer of another actor");
    }

    // The channel is registered: a takeover ends the old producer's document
    // (and tells a ZeroMQ-transport producer), the first heartbeat is due,
    // and a Closing channel taken over leaves Closing.
    void registered(const Replacement &replaced, const Attempt &attempt) const {
        if (replaced.new_producer) broker.erase_producer_metrics(channel);
        if (!replaced.zmq_producer_to_tell.empty()) {
            blog<LogLevel::INFO>("Broker: channel '{}' taken over by pid={}; FORCE_SHUTDOWN to the producer it replaced",
                                 channel, attempt.producer_pid);
            broker.send_to_identity(router, replaced.zmq_producer_to_tell, proto::kForceShutdown,
                                    proto::make_force_shutdown(channel));
        }
        if (broker.cfg.channel_timeout.count() > 0)
            broker.heartbeat_due.schedule(channel, attempt.registered_at + broker.cfg.channel_timeout);
        broker.closing_due.cancel(channel);
        blog<LogLevel::INFO>("Broker: registered channel '{}' (pending first heartbeat)", channel);
    }

    // The name is held under another schema hash: SCHEMA_MISMATCH, and the
    // holder hears of the attempt.
    json refuse_other_hash(const ChannelEntry *held, const Attempt &attempt) const {
        const std::string existing_hash = held != nullptr ? held->schema_hash : std::string();
        blog<LogLevel::ERROR>("Broker: Cat1 schema mismatch on '{}': existing={} attempted={} attempted_pid={}", channel,
                              existing_hash, attempt.schema_hash, attempt.producer_pid);
        if (held != nullptr && !held->producer_zmq_identity.empty()) {
            broker.send_to_identity(
                router, held->producer_zmq_identity, proto::kChannelErrorNotify,
                proto::make_channel_error_notify(channel, existing_hash, attempt.schema_hash, attempt.producer_pid));
        }
        return refuse(proto::kErrSchemaMismatch,
                      "Schema hash differs from existing registration for channel '" + channel + "'");
    }
};

} // namespace

json BrokerServiceImpl::handle_reg_req(const json &req, const zmq::message_t &identity, zmq::socket_t &router) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return missing_channel_error(correlation_id);
    ChannelEntry entry = entry_from(proto::read_reg_req(req), identity.to_string());
    if (auto refused = check_connection_policy(channel, entry.producer_actor_name, entry.producer_actor_uid,
                                               correlation_id, false))
        return *refused;
    const RegReqSteps steps{*this, router, channel, correlation_id};
    if (auto refused = steps.refuse_malformed(entry)) return *refused;
    if (auto refused = steps.check_schema_id(entry)) return *refused;
    if (auto refused = steps.refuse_past_bounds(entry)) return *refused;
    const ChannelEntry *held = registry.find_channel_mutable(channel);
    if (auto refused = steps.refuse_live_holder(held, entry)) return *refused;
    const Replacement replaced = replacement_of(held, entry);
    const Attempt attempt{entry.producer_pid, entry.schema_hash, entry.last_heartbeat};
    // False leaves the registry as it was: `held` is still the holder.
    if (!registry.register_channel(channel, std::move(entry))) return steps.refuse_other_hash(held, attempt);
    steps.registered(replaced, attempt);
    return proto::make_reg_ack(channel, correlation_id);
}

json BrokerServiceImpl::handle_consumer_reg_req(const json &req, const zmq::message_t &identity) {
    const auto [correlation_id, channel] = read_channel_request_head(req);
    if (channel.empty()) return missing_channel_error(correlation_id);

    const std::optional<ChannelEntry> entry = registry.find_channel(channel);
    if (!entry) {
        blog<LogLevel::WARN>("Broker: CONSUMER_REG_REQ channel '{}' not found", channel);
        return make_error(correlation_id, proto::kErrChannelNotFound, "Channel '" + channel + "' is not registered");
    }

    const std::string queue_type = proto::get_string(req, "consumer_queue_type");
    if (!queue_type.empty() && queue_type != entry->data_transport) {
        blog<LogLevel::WARN>(
            "Broker: CONSUMER_REG_REQ transport mismatch on '{}': consumer wants '{}' but channel uses '{}'", channel,
            queue_type, entry->data_transport);
        return make_error(correlation_id, proto::kErrTransportMismatch,
                          "Consumer queue_type '" + queue_type + "' does not match channel transport '" +
                              entry->data_transport + "'");
    }

    const std::string expected_id = proto::get_string(req, "expected_schema_id");
    if (!expected_id.empty() && expected_id != entry->schema_id) {
        const auto known = get_schema_library().get(expected_id);
        if (!known) {
            blog<LogLevel::WARN>(
                "Broker: expected_schema_id '{}' not found in schema library for CONSUMER_REG_REQ on channel '{}'",
                expected_id, channel);
            return make_error(correlation_id, proto::kErrSchemaIdUnknown,
                              "Expected schema_id '" + expected_id + "' not found in schema library");
        }
        if (hex_to_hash_array(entry->schema_hash) != known->slot_info.hash) {
            blog<LogLevel::WARN>("Broker: CONSUMER_REG_REQ schema_id mismatch on '{}': expected='{}' "
                                 "channel_schema_id='{}'",
                                 channel, expected_id, entry->schema_id);
            return make_error(correlation_id, proto::kErrSchemaIdMismatch,
                              "Consumer expected schema_id '" + expected_id + "' does not match channel '" + channel +
                                  "'");
        }
    }

    ConsumerEntry consumer;
    consumer.consumer_name = proto::get_string(req, "consumer_name");
    consumer.consumer_uid = proto::get_string(req, "consumer_uid");
    if (auto refused =
            check_connection_policy(channel, consumer.consumer_name, consumer.consumer_uid, correlation_id, true))
        return *refused;
    consumer.consumer_pid = proto::get_unsigned(req, "consumer_pid");
    consumer.consumer_hostname = proto::get_string(req, "consumer_hostname");
    consumer.zmq_identity = identity.to_string();
    consumer.registered_at = std::chrono::system_clock::now();
    registry.register_consumer(channel, std::move(consumer));
    blog<LogLevel::INFO>("Broker: consumer registered for channel '{}'", channel);
    return proto::make_consumer_reg_ack(channel, correlation_id);
}

} // namespace quorvane::broker
