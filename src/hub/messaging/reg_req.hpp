#pragma once
// The parts of REG_REQ that only the library uses: the validation table's
// keys, the registration a role's input fills and the broker's reader. The
// writer, make_reg_req, is public (hub/broker_messages.hpp); all of them
// share one key table in reg_req.cpp.
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/broker_protocol.hpp"
#include "hub/registration_records.hpp"

namespace quorvane::hub::protocol {

// The keys of REG_REQ for the validation catalogue, "msg_type" first.
std::vector<FieldSpec> reg_req_field_specs();

// The values the key table takes from create_channel's options or from
// register_producer's ProducerInfo. Keys the source does not hold keep their
// defaults for the caller to fill: the channel name, and for the options the
// segment name, pid, endpoints and public key.
ChannelRegistration registration_from(const ChannelRegistrationOptions &options);
ChannelRegistration registration_from(const ProducerInfo &info);

// What the broker reads: a missing key gives the record's default; a key of
// the wrong JSON type throws ProtocolError naming it. "metadata" is kept only
// when it is an object.
ChannelRegistration read_reg_req(const json &body);

} // namespace quorvane::hub::protocol
