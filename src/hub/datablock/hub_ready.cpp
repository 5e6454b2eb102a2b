#include "hub/datablock/hub_ready.hpp"

#include <atomic>

namespace quorvane::hub::detail {

namespace {
// Written only by the hub module's callbacks; read from any thread.
std::atomic<bool> g_hub_ready{false};
} // namespace

void set_hub_ready(bool ready) noexcept { g_hub_ready.store(ready); }

bool hub_ready() noexcept { return g_hub_ready.load(); }

} // namespace quorvane::hub::detail
