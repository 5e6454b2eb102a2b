#pragma once
// The parts of REG_REQ that only the library uses: the validation table's
// keys and the broker's reader. The writer, make_reg_req, is public
// (hub/broker_messages.hpp); all three share one key table in reg_req.cpp.
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/broker_protocol.hpp"

namespace quorvane::hub::protocol {

// The keys of REG_REQ for the validation catalogue, "msg_type" first.
std::vector<FieldSpec> reg_req_field_specs();

// What the broker reads: a missing key gives the record's default; a key of
// the wrong JSON type throws ProtocolError naming it. "metadata" is kept only
// when it is an object.
ChannelRegistration read_reg_req(const json &body);

} // namespace quorvane::hub::protocol
