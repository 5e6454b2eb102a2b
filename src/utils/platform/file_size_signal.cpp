/*
 * With SIGXFSZ ignored, writing past the file-size limit fails with EFBIG.
 */
#include "utils/file_size_signal.hpp"

#include <csignal>

namespace quorvane::platform {

void ignore_file_size_signal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace quorvane::platform
