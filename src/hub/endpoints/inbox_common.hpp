#pragma once
// What the inbox queue and the inbox client share: the checks of their
// factories and the time-out conversion.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hub/endpoints/item_frame.hpp"
#include "hub/item_schema.hpp"

namespace quorvane::hub::inbox_detail {

// Schema check, packing check and layout, with the factories' ERROR lines;
// nullopt on the first problem.
std::optional<wire_detail::FieldLayout> prepare_layout(const std::string &endpoint,
                                                       const std::vector<ZmqSchemaField> &schema,
                                                       const std::string &packing);

// A time-out as the int milliseconds of a socket option (negative: -1).
int socket_timeout_ms(std::chrono::milliseconds timeout);

// Whether the current message has parts left to read.
bool has_more(void *socket);
// Reads and drops the parts left of the current message.
void drain_message(void *socket);

} // namespace quorvane::hub::inbox_detail
