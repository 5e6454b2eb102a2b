#pragma once
// rename() in this test binary goes through a replacement that
// fails with EBUSY while the counter is above zero, counting it down.
#include <atomic>

namespace quorvane::test {

std::atomic<int> &injected_rename_ebusy();

} // namespace quorvane::test
