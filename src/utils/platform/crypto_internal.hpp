#pragma once
// libsodium's start-up, shared by the checksum functions and the
// "CryptoUtils" lifecycle module one layer up.
namespace quorvane::crypto::detail {

// True when libsodium is usable; starts it on the first call. sodium_init
// returns 0 when this call started it, 1 when it was already started, -1 on
// failure.
bool ensure_sodium();
// The ERROR line of a failed start.
void log_init_failure();

} // namespace quorvane::crypto::detail
