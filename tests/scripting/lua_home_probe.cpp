// Started by the Lua host tests from a copy placed in <tmp>/bin: runs the
// script of argv[1] with the test host, logging at DEBUG into argv[2], and
// prints what the script recorded, one line each.
#include <cstdio>
#include <exception>
#include <vector>

#include "lua_test_host.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

int main(int argc, char **argv) {
    using namespace quorvane;
    if (argc != 3) return 2;
    std::vector<utils::ModuleDef> modules;
    modules.push_back(utils::Logger::GetLifecycleModule());
    utils::LifecycleGuard guard(std::move(modules));
    utils::Logger::instance().set_logfile(argv[2]);
    utils::Logger::instance().set_level(utils::Logger::Level::DEBUG);
    int rc = 0;
    {
        test::scripting::TestLuaHost host;
        try {
            host.start(argv[1]);
        } catch (const std::exception &e) {
            std::printf("start failed: %s\n", e.what());
            rc = 1;
        }
        for (const auto &r : host.records) std::printf("%s\n", r.c_str());
    }
    utils::Logger::instance().flush();
    return rc;
}
