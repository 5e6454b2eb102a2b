#include "utils/debug_info.hpp"

namespace quorvane::debug {

void print_stack_trace(bool) {}

} // namespace quorvane::debug
