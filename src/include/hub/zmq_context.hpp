#pragma once
// The process-wide ZeroMQ context in which every messenger makes its sockets,
// and its lifecycle module "ZMQContext". Item queues, inboxes and the broker
// service make contexts of their own.
//
// Every messenger must be destroyed before the context is shut down:
// terminating a context waits until every socket made in it is closed.
#include <zmq.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {
class ModuleDef;
}

namespace quorvane::hub {

// The context, or null before start-up and after shut-down.
QUORVANE_API zmq::context_t *get_zmq_context();
// Creates the context unless it exists (IO threads 1, max sockets 1023,
// blocky 0); throws zmq::error_t when ZeroMQ cannot make one.
QUORVANE_API void zmq_context_startup();
// Shuts down, terminates and frees the context if it exists. Called from the
// module callbacks only, never concurrently with zmq_context_startup.
QUORVANE_API void zmq_context_shutdown();
// "ZMQContext": depends on the Logger module, persistent, 2000 ms shut-down.
QUORVANE_API utils::ModuleDef GetZMQContextModule();

} // namespace quorvane::hub
