// REG_REQ's keys, once: the writer and the reader of ChannelRegistration, the
// validation table and the two ways a role fills a registration
// (create_channel's options, register_producer's ProducerInfo) all walk the
// table below.
#include "hub/messaging/reg_req.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

#include "utils/format_tools.hpp"

namespace quorvane::hub::protocol {

namespace {

using F = FieldKind;
using R = ChannelRegistration;
using O = ChannelRegistrationOptions;
using P = ProducerInfo;

// When a role writes the key.
enum class Written {
    Always,
    IfSet,    // a text that is not empty
    IfNotShm, // "data_transport": only a transport other than the default
    Never,    // read by the broker, never sent by a role
};
using enum Written;

using Member = std::variant<std::string R::*, uint64_t R::*, uint32_t R::*, bool R::*, json R::*>;

// Raw hash bytes of a source record, which the wire carries as hex text.
template <class Src> struct HexOf {
    std::string Src::*raw;
};

// Where a source record holds a key's value: nowhere (the messenger adds it:
// the channel name, the segment name, its pid, sockets and key), a member of
// the wire record's type, a pattern (sent as its word) or raw hash bytes.
template <class Src>
using Source = std::variant<std::monostate, std::string Src::*, uint64_t Src::*, uint32_t Src::*, bool Src::*,
                            ChannelPattern Src::*, HexOf<Src>>;

struct RegReqKey {
    std::string_view key;
    FieldKind kind;
    Written written;
    Member member;
    Source<O> from_options; // create_channel
    Source<P> from_info;    // register_producer
};

// One row per key, in the order the catalogue checks them.
constexpr RegReqKey kRegReqKeys[] = {
    {"channel_name", F::String, Always, &R::channel_name, {}, {}},
    {"shm_name", F::String, Always, &R::shm_name, {}, &P::shm_name},
    {"producer_pid", F::Unsigned, Always, &R::producer_pid, {}, &P::producer_pid},
    {"schema_hash", F::String, Always, &R::schema_hash_hex, HexOf<O>{&O::schema_hash}, HexOf<P>{&P::schema_hash}},
    {"schema_version", F::Unsigned32, Always, &R::schema_version, &O::schema_version, &P::schema_version},
    {"has_shared_memory", F::Boolean, Always, &R::has_shared_memory, &O::has_shared_memory, &P::has_shared_memory},
    {"channel_pattern", F::String, Always, &R::channel_pattern, &O::pattern, &P::channel_pattern},
    {"zmq_ctrl_endpoint", F::String, Always, &R::zmq_ctrl_endpoint, {}, &P::zmq_ctrl_endpoint},
    {"zmq_data_endpoint", F::String, Always, &R::zmq_data_endpoint, {}, &P::zmq_data_endpoint},
    {"zmq_pubkey", F::String, Always, &R::zmq_pubkey, {}, &P::zmq_pubkey},
    {"actor_name", F::String, IfSet, &R::actor_name, &O::actor_name, {}},
    {"actor_uid", F::String, IfSet, &R::actor_uid, &O::actor_uid, {}},
    {"schema_id", F::String, IfSet, &R::schema_id, &O::schema_id, {}},
    {"schema_blds", F::String, IfSet, &R::schema_blds, &O::schema_blds, {}},
    {"data_transport", F::String, IfNotShm, &R::data_transport, &O::data_transport, {}},
    {"zmq_node_endpoint", F::String, IfSet, &R::zmq_node_endpoint, &O::zmq_node_endpoint, {}},
    {"inbox_endpoint", F::String, IfSet, &R::inbox_endpoint, &O::inbox_endpoint, {}},
    {"inbox_schema_json", F::String, IfSet, &R::inbox_schema_json, &O::inbox_schema_json, {}},
    {"inbox_packing", F::String, IfSet, &R::inbox_packing, &O::inbox_packing, {}},
    {"producer_hostname", F::String, Never, &R::producer_hostname, {}, {}},
    {"metadata", F::Any, Never, &R::metadata, {}, {}},
};

bool should_write(const RegReqKey &k, const R &reg) {
    switch (k.written) {
    case Always: return true;
    case Never: return false;
    case IfSet: return !(reg.*std::get<std::string R::*>(k.member)).empty();
    case IfNotShm: {
        const std::string &v = reg.*std::get<std::string R::*>(k.member);
        return !v.empty() && v != "shm";
    }
    }
    return false;
}

// A source value as the wire record holds it.
template <class Src, class T> T wire_value(const Src &src, T Src::*member) { return src.*member; }
template <class Src> std::string wire_value(const Src &src, ChannelPattern Src::*member) {
    return channel_pattern_to_str(src.*member);
}
template <class Src> std::string wire_value(const Src &src, HexOf<Src> hex) {
    return format_tools::bytes_to_hex(src.*hex.raw);
}

template <class Src, class S> using WireType = decltype(wire_value(std::declval<const Src &>(), std::declval<S>()));

// Every source names a value of its wire member's type (checked below, so a
// row that does not fit fails to build instead of being skipped).
template <class Src> constexpr bool source_fits(const Source<Src> &from, const Member &to) {
    return std::visit(
        [&](auto source) {
            return std::visit(
                [&](auto member) {
                    using S = decltype(source);
                    using T = std::remove_reference_t<decltype(std::declval<R &>().*member)>;
                    if constexpr (std::is_same_v<S, std::monostate>) return true;
                    else return std::is_same_v<WireType<Src, S>, T>;
                },
                to);
        },
        from);
}

constexpr bool sources_fit() {
    for (const RegReqKey &k : kRegReqKeys)
        if (!source_fits(k.from_options, k.member) || !source_fits(k.from_info, k.member)) return false;
    return true;
}
static_assert(sources_fit(), "a REG_REQ source names a value of another type than its key's member");

// The table's values of `src`. An empty text leaves the record's default:
// options with no data transport register "shm".
template <class Src> R registration_of(const Src &src, Source<Src> RegReqKey::*column) {
    R reg;
    for (const RegReqKey &k : kRegReqKeys) {
        std::visit(
            [&](auto source, auto member) {
                using S = decltype(source);
                using T = std::remove_reference_t<decltype(reg.*member)>;
                if constexpr (!std::is_same_v<S, std::monostate>) {
                    if constexpr (std::is_same_v<WireType<Src, S>, T>) {
                        T value = wire_value(src, source);
                        if constexpr (std::is_same_v<T, std::string>)
                            if (value.empty()) return;
                        reg.*member = std::move(value);
                    }
                }
            },
            k.*column, k.member);
    }
    return reg;
}

} // namespace

std::vector<FieldSpec> reg_req_field_specs() {
    std::vector<FieldSpec> specs{{"msg_type", F::String, false}};
    for (const RegReqKey &k : kRegReqKeys) specs.push_back({k.key, k.kind, k.written == Always});
    return specs;
}

ChannelRegistration registration_from(const ChannelRegistrationOptions &options) {
    return registration_of(options, &RegReqKey::from_options);
}

ChannelRegistration registration_from(const ProducerInfo &info) {
    return registration_of(info, &RegReqKey::from_info);
}

json make_reg_req(const ChannelRegistration &reg) {
    json body = json::object();
    for (const RegReqKey &k : kRegReqKeys) {
        if (!should_write(k, reg)) continue;
        std::visit([&](auto member) { body[std::string(k.key)] = reg.*member; }, k.member);
    }
    return body;
}

ChannelRegistration read_reg_req(const json &body) {
    ChannelRegistration reg;
    const ChannelRegistration defaults;
    for (const RegReqKey &k : kRegReqKeys) {
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(reg.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    reg.*member = get_string(body, k.key, defaults.*member);
                } else if constexpr (std::is_same_v<T, uint64_t>) {
                    reg.*member = get_unsigned(body, k.key, defaults.*member);
                } else if constexpr (std::is_same_v<T, uint32_t>) {
                    reg.*member = get_unsigned32(body, k.key, defaults.*member);
                } else if constexpr (std::is_same_v<T, bool>) {
                    reg.*member = get_bool(body, k.key, defaults.*member);
                } else {
                    const auto it = body.find(k.key);
                    if (it != body.end() && it->is_object()) reg.*member = *it;
                }
            },
            k.member);
    }
    return reg;
}

} // namespace quorvane::hub::protocol
