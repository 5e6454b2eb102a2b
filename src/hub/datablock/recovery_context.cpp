#include "hub/datablock/recovery_context.hpp"

#include "utils/logger.hpp"

namespace quorvane::hub {

using utils::Logger;

std::optional<RecoveryContext> open_for_recovery(const char *shm_name) {
    if (shm_name == nullptr) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Invalid arguments (null shm_name).");
        return std::nullopt;
    }
    RecoveryContext ctx;
    ctx.name = shm_name;
    ctx.handle = open_datablock_for_diagnostic(ctx.name);
    if (!ctx.handle) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Failed to open '{}' for diagnosis.", ctx.name);
        return std::nullopt;
    }
    ctx.header = ctx.handle->header();
    if (ctx.header == nullptr) {
        Logger::instance().log_fmt<Logger::Level::ERROR>("recovery: Failed to get header for '{}'.", ctx.name);
        return std::nullopt;
    }
    return ctx;
}

} // namespace quorvane::hub
