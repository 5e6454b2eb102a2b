#pragma once
// rename() of this test binary goes through a wrapper (linker --wrap) that
// fails with EBUSY while the counter is above zero, counting it down.
#include <atomic>

namespace quorvane::test {

std::atomic<int> &injected_rename_ebusy();

} // namespace quorvane::test
