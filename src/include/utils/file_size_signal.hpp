#pragma once
// SIGXFSZ, raised by a write past the file-size limit (`ulimit -f`), ends a
// process by default. A program that handles a full disk ignores it instead:
// the write then fails with EFBIG and takes the same path as ENOSPC.
#include "utils/export.hpp"

namespace quorvane::platform {

// Sets SIGXFSZ to SIG_IGN for the whole process (and the programs it starts).
QUORVANE_API void ignore_file_size_signal();

} // namespace quorvane::platform
