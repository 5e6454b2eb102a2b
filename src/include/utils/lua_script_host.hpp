#pragma once
// utils::LuaScriptHost: runs one trusted Lua role script with LuaJIT on the
// thread that starts it. The script is <script dir>/lua/main.lua; its top
// level runs once, then the optional globals on_start(api), on_tick(api, tick)
// and on_stop(api) are called at start, at each tick() and at shut-down. A
// concrete host supplies the api object through push_api_.
//
// The script is trusted code: the Lua environment is not a security boundary.
// apply_sandbox_ only reduces the standard library (dofile, loadfile, io,
// os.execute, os.exit and package.loadlib are removed). Still reachable: ffi,
// load/loadstring, require (C modules through package.cpath too), os.remove,
// os.rename, os.getenv and debug.
//
// Threads: a Lua state is single-threaded. base_startup_, tick and
// base_shutdown_ all belong to the thread that started the host; tick checks
// the thread and refuses others.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "utils/export.hpp"
#include "utils/script_host.hpp"

struct lua_State;

namespace quorvane::utils {

// What the owner hands to on_tick; passed on unchanged as the table "tick".
struct LuaTickInfo {
    uint64_t tick_count = 0;
    uint64_t elapsed_ms = 0;
    uint64_t uptime_ms = 0;
    int32_t channels_ready = 0;
    int32_t channels_pending = 0;
    int32_t channels_closing = 0;
};

class QUORVANE_API LuaScriptHost : public ScriptHost {
public:
    // Closes a state still open without calling on_stop: a concrete host
    // calls base_shutdown_ in its own destructor so that on_stop runs.
    ~LuaScriptHost() override;

    // Runs on_tick(api, tick). False without a log before the start, after the
    // shut-down or when no owner is known yet; false after an ERROR line when
    // called from another thread than the owner; false after a WARN line when
    // on_tick raises. True when the script has no on_tick.
    bool tick(const LuaTickInfo &info);

protected:
    LuaScriptHost() = default;

    bool owns_dedicated_thread() const override { return false; }
    bool do_initialize(const std::filesystem::path &script_dir) override;
    void do_finalize() override;

    // Pushes exactly one value, the api object every callback receives.
    virtual void push_api_(lua_State *L) = 0;

private:
    void apply_sandbox_();
    void setup_package_path_();
    void push_tick_table_(const LuaTickInfo &info);
    bool call_lua_fn_(const char *name, int nargs);

    lua_State *lua_state_ = nullptr;
    // Written once by do_initialize; read by tick on any thread.
    std::atomic<std::thread::id> owner_thread_{};
};

} // namespace quorvane::utils
