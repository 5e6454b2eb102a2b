#pragma once
// Whether the "quorvane::hub::DataExchangeHub" module is up. The module (in
// the messaging layer, above this one) raises and lowers the flag; the data
// block factories only read it, so they need nothing from messaging.
namespace quorvane::hub::detail {

// From the end of a successful hub start-up to the start of its shut-down.
void set_hub_ready(bool ready) noexcept;
bool hub_ready() noexcept;

} // namespace quorvane::hub::detail
