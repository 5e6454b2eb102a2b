#pragma once
// What the inbox queue and the inbox client share: the checks and buffer
// set-up of their factories, the opening and closing of their socket, and
// the time-out conversion.
#include <chrono>
#include <exception>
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

// The "<tag> '<endpoint>': cannot allocate buffers" ERROR line.
void log_buffer_failure(const char *tag, const std::string &endpoint, size_t item_size);

// Runs a factory's `build` (the implementation and its buffers); null after
// the buffer failure line when it cannot allocate.
template <typename Build>
auto build_or_log(const char *tag, const std::string &endpoint, size_t item_size, Build &&build) -> decltype(build()) {
    try {
        return build();
    } catch (const std::exception &) {
        log_buffer_failure(tag, endpoint, item_size);
        return nullptr;
    }
}

// A context (non-blocking at its end) and a socket of `type` without linger;
// false after the ERROR line naming `tag`, `type_name` and `endpoint`, with
// whatever was opened left for close_socket.
bool open_socket(void *&ctx, void *&socket, int type, const char *tag, const char *type_name,
                 const std::string &endpoint);
// Closes the socket, then ends the context; both null after.
void close_socket(void *&ctx, void *&socket);

// A time-out as the int milliseconds of a socket option (negative: -1).
int socket_timeout_ms(std::chrono::milliseconds timeout);

// Whether the current message has parts left to read.
bool has_more(void *socket);
// Reads and drops the parts left of the current message.
void drain_message(void *socket);

} // namespace quorvane::hub::inbox_detail
