#include "hub/zmq_context.hpp"

#include <atomic>

#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::hub {

namespace {

using utils::Logger;

// Written only by the module callbacks, which the lifecycle manager never
// runs concurrently; read from any thread. Atomic because a reader may race
// with shut-down: it then sees either the live context or null, and callers
// that waited (connect_channel, create_channel) read it again afterwards.
std::atomic<zmq::context_t *> g_context{nullptr};

void do_zmq_context_startup(const char *) { zmq_context_startup(); }
void do_zmq_context_shutdown(const char *) { zmq_context_shutdown(); }

} // namespace

zmq::context_t *get_zmq_context() { return g_context.load(); }

void zmq_context_startup() {
    if (g_context.load() != nullptr) {
        return;
    }
    auto *ctx = new zmq::context_t(); // throws zmq::error_t when zmq_ctx_new fails
    zmq_ctx_set(ctx->handle(), ZMQ_IO_THREADS, 1);
    zmq_ctx_set(ctx->handle(), ZMQ_MAX_SOCKETS, 1023);
    zmq_ctx_set(ctx->handle(), ZMQ_BLOCKY, 0);
    g_context.store(ctx);
    Logger::instance().log_fmt<Logger::Level::INFO>("ZMQContext: ZeroMQ context created.");
}

void zmq_context_shutdown() {
    zmq::context_t *ctx = g_context.exchange(nullptr);
    if (ctx == nullptr) {
        return;
    }
    // Wake blocking calls in other threads with ETERM before waiting for
    // their sockets to close.
    zmq_ctx_shutdown(ctx->handle());
    // close() repeats zmq_ctx_term while it fails with EINTR and returns only
    // when every socket of the context is closed.
    ctx->close();
    delete ctx;
    Logger::instance().log_fmt<Logger::Level::INFO>("ZMQContext: ZeroMQ context destroyed.");
}

utils::ModuleDef GetZMQContextModule() {
    utils::ModuleDef def("ZMQContext");
    def.add_dependency("quorvane::utils::Logger");
    def.set_startup(&do_zmq_context_startup);
    def.set_shutdown(&do_zmq_context_shutdown, std::chrono::milliseconds(2000));
    def.set_as_persistent(true);
    return def;
}

} // namespace quorvane::hub
