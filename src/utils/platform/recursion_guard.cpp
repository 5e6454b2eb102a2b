/*
 * Gives each thread its own RecursionStack, handed out by modifiable reference.
 */
#include "utils/recursion_guard.hpp"

namespace quorvane::basics {

namespace {
thread_local RecursionStack g_recursion_stack{};
} // namespace

RecursionStack &get_recursion_stack() { return g_recursion_stack; }

} // namespace quorvane::basics
