#pragma once
// Shared helpers of the lifecycle tests. The manager is a process singleton
// that is initialized once, so every test that drives it runs in a forked
// child and reports through its output and exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_timing.hpp"
#include "utils/lifecycle.hpp"
#include "utils/module_def.hpp"

namespace quorvane::utils::test {

// Callbacks write one line each and flush, so the order survives an abort.
inline void say(const char *what, const char *name) {
    std::fprintf(stdout, "%s:%s\n", what, name ? name : "(null)");
    std::fflush(stdout);
}
inline void on_start(const char *name) { say("start", name); }
inline void on_stop(const char *name) { say("stop", name); }

// A module that starts and stops by saying so, named after itself. Its
// shut-down limit is far above the time a print takes, so a loaded machine
// does not turn a stop into an overrun.
inline ModuleDef make_module(const std::string &name, const std::vector<std::string> &deps = {},
                             std::chrono::milliseconds limit = quorvane::test::scaled(std::chrono::seconds{10})) {
    ModuleDef def(name);
    for (const auto &d : deps) def.add_dependency(d);
    def.set_startup(on_start, name);
    def.set_shutdown(on_stop, limit, name);
    return def;
}

} // namespace quorvane::utils::test
