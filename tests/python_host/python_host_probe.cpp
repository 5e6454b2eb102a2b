// A program that starts a test role host in validation mode and reports how
// start-up ended. The home-order tests copy it into a throw-away installation
// prefix (<prefix>/bin), because the host finds its Python home relative to
// the running executable.
//   python_host_probe <role base dir>     (QVR_PROBE_VENV: venv name)
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "test_role_host.hpp"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: python_host_probe <role base dir>\n");
        return 2;
    }
    quorvane::test::TestRoleConfig cfg;
    cfg.base_dir = argv[1];
    if (const char *venv = std::getenv("QVR_PROBE_VENV"))
        cfg.python_venv = venv;
    try {
        quorvane::test::TestRoleHost host(cfg);
        host.core_.validate_only = true;
        host.startup_();
        std::printf("STARTUP_OK loaded=%d\n", host.core_.script_loaded ? 1 : 0);
        return host.core_.script_loaded ? 0 : 4;
    } catch (const std::exception &e) {
        std::printf("STARTUP_ERROR:\n%s", e.what());
        return 3;
    }
}
