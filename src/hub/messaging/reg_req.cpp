// REG_REQ's keys, once: the writer and the reader of ChannelRegistration and
// the validation table all walk the table below.
#include "hub/messaging/reg_req.hpp"

#include <string_view>
#include <type_traits>
#include <variant>

namespace quorvane::hub::protocol {

namespace {

using F = FieldKind;
using R = ChannelRegistration;

// When a role writes the key.
enum class Written {
    Always,
    IfSet,    // a text that is not empty
    IfNotShm, // "data_transport": only a transport other than the default
    Never,    // read by the broker, never sent by a role
};

using Member = std::variant<std::string R::*, uint64_t R::*, uint32_t R::*, bool R::*, json R::*>;

struct RegReqKey {
    std::string_view key;
    FieldKind kind;
    Written written;
    Member member;
};

// One row per key, in the order the catalogue checks them.
const RegReqKey kRegReqKeys[] = {
    {"channel_name", F::String, Written::Always, &R::channel_name},
    {"shm_name", F::String, Written::Always, &R::shm_name},
    {"producer_pid", F::Unsigned, Written::Always, &R::producer_pid},
    {"schema_hash", F::String, Written::Always, &R::schema_hash_hex},
    {"schema_version", F::Unsigned32, Written::Always, &R::schema_version},
    {"has_shared_memory", F::Boolean, Written::Always, &R::has_shared_memory},
    {"channel_pattern", F::String, Written::Always, &R::channel_pattern},
    {"zmq_ctrl_endpoint", F::String, Written::Always, &R::zmq_ctrl_endpoint},
    {"zmq_data_endpoint", F::String, Written::Always, &R::zmq_data_endpoint},
    {"zmq_pubkey", F::String, Written::Always, &R::zmq_pubkey},
    {"actor_name", F::String, Written::IfSet, &R::actor_name},
    {"actor_uid", F::String, Written::IfSet, &R::actor_uid},
    {"schema_id", F::String, Written::IfSet, &R::schema_id},
    {"schema_blds", F::String, Written::IfSet, &R::schema_blds},
    {"data_transport", F::String, Written::IfNotShm, &R::data_transport},
    {"zmq_node_endpoint", F::String, Written::IfSet, &R::zmq_node_endpoint},
    {"inbox_endpoint", F::String, Written::IfSet, &R::inbox_endpoint},
    {"inbox_schema_json", F::String, Written::IfSet, &R::inbox_schema_json},
    {"inbox_packing", F::String, Written::IfSet, &R::inbox_packing},
    {"producer_hostname", F::String, Written::Never, &R::producer_hostname},
    {"metadata", F::Any, Written::Never, &R::metadata},
};

bool should_write(const RegReqKey &k, const R &reg) {
    switch (k.written) {
    case Written::Always: return true;
    case Written::Never: return false;
    case Written::IfSet: return !(reg.*std::get<std::string R::*>(k.member)).empty();
    case Written::IfNotShm: {
        const std::string &v = reg.*std::get<std::string R::*>(k.member);
        return !v.empty() && v != "shm";
    }
    }
    return false;
}

} // namespace

std::vector<FieldSpec> reg_req_field_specs() {
    std::vector<FieldSpec> specs{{"msg_type", F::String, false}};
    for (const RegReqKey &k : kRegReqKeys) specs.push_back({k.key, k.kind, k.written == Written::Always});
    return specs;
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
