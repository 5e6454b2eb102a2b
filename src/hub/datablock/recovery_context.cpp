/*
 * Turns a shared-memory name into a RecoveryContext through a chain of checks, each of which logs
 * an ERROR and returns an empty optional on failure, so a caller that gets a value has an open
 * handle and a non-null header.
 */
#include "hub/datablock/recovery_context.hpp"

#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

std::optional<RecoveryContext> open_for_recovery(const char *shm_name) {
    // Tested first because building a std::string from a null pointer is undefined.
    if (shm_name == nullptr) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Invalid arguments (null shm_name).");
        return std::nullopt;
    }
    RecoveryContext ctx;
    ctx.name = shm_name;
    std::string why;
    ctx.handle = open_datablock_for_diagnostic(ctx.name, &why);
    if (!ctx.handle) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Failed to open '{}' for diagnosis. {}", ctx.name,
                                                         why);
        return std::nullopt;
    }
    ctx.header = ctx.handle->header();
    if (ctx.header == nullptr) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Failed to get header for '{}'.", ctx.name);
        return std::nullopt;
    }
    ctx.slot_count = ctx.handle->slot_count();
    return ctx;
}

} // namespace quorvane::hub
