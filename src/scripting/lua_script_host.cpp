/*
 * Runs one Lua script in its own interpreter: do_initialize creates the state, trims the standard
 * library, extends package.path, executes lua/main.lua and calls on_start; tick calls on_tick;
 * do_finalize calls on_stop and closes the state. The callbacks are optional globals that get the
 * value from push_api_ as first argument. Arguments are pushed first, and call_lua_fn_ then
 * consumes them whatever the outcome. The state belongs to the thread that initialised it, and
 * tick refuses any other.
 */
#include "utils/lua_script_host.hpp"

#include <lua.hpp>

#include <exception>
#include <string>
#include <system_error>

#include "utils/logger.hpp"
#include "utils/platform.hpp"

namespace quorvane::utils {

using Level = Logger::Level;

namespace {

// The error value on top of the stack as text, or `fallback` when it is
// neither a string nor a number.
const char *error_text(lua_State *L, const char *fallback) {
    // The pointer is into the Lua value, so callers must use the text before they pop it or close
    // the state. error({}) raises a table and gets the fallback.
    const char *text = lua_isstring(L, -1) ? lua_tostring(L, -1) : nullptr;
    return text != nullptr ? text : fallback;
}

} // namespace

// Closes a state that do_finalize did not; on_stop is not called on this path.
LuaScriptHost::~LuaScriptHost() {
    if (lua_state_ != nullptr) {
        lua_close(lua_state_);
        lua_state_ = nullptr;
    }
}

bool LuaScriptHost::do_initialize(const std::filesystem::path &script_dir) {
    if (lua_state_ != nullptr) { // a second start would drop the running interpreter
        Logger::instance().log_fmt<Level::ERROR>("LuaScriptHost: already started");
        return false;
    }
    owner_thread_.store(std::this_thread::get_id());

    const std::filesystem::path script = script_dir / "lua" / "main.lua";
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        Logger::instance().log_fmt<Level::ERROR>("LuaScriptHost: script not found: {}", script.string());
        return false;
    }

    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        Logger::instance().log_fmt<Level::ERROR>("LuaScriptHost: luaL_newstate() failed (out of memory)");
        return false;
    }
    // Stored before the next steps because they read lua_state_ instead of taking L.
    lua_state_ = L;
    luaL_openlibs(L);
    // Has to come before the script runs: its top-level code could otherwise keep a reference to a
    // function that is removed later.
    apply_sandbox_();
    setup_package_path_();

    // Logs before lua_close, since the error text lives in the state, and resets the pointer so
    // the destructor does not close it twice.
    const auto fail = [&](const char *what) {
        Logger::instance().log_fmt<Level::ERROR>("LuaScriptHost: {} '{}': {}", what, script.string(),
                                                 error_text(L, "(unknown error)"));
        lua_close(L);
        lua_state_ = nullptr;
        return false;
    };
    if (luaL_loadfile(L, script.c_str()) != 0) return fail("failed to load");
    if (lua_pcall(L, 0, 0, 0) != 0) return fail("error executing");

    Logger::instance().log_fmt<Level::INFO>("LuaScriptHost: loaded '{}'", script.string());
    // The callbacks exist only once the script's top level has run, so on_start comes after the
    // pcall above.
    push_api_(L);
    (void)call_lua_fn_("on_start", 1); // an error in on_start is only logged
    return true;
}

void LuaScriptHost::apply_sandbox_() {
    // A reduced standard library, not a boundary: see the header for what the
    // script can still reach.
    static const char *const disabled[] = {"dofile", "loadfile", "io", nullptr};
    lua_State *L = lua_state_;
    for (const char *const *name = disabled; *name != nullptr; ++name) {
        lua_pushnil(L);
        lua_setfield(L, LUA_GLOBALSINDEX, *name);
    }
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    // This runs outside lua_pcall, where indexing a value that is not a table would raise an error
    // with no handler.
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushnil(L);
        lua_setfield(L, -2, "execute");
        lua_pushnil(L);
        lua_setfield(L, -2, "exit");
    }
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushnil(L);
        lua_setfield(L, -2, "loadlib");
    }
    // Empties the whole stack, which holds nothing of a caller's this early.
    lua_settop(L, 0);
}

void LuaScriptHost::setup_package_path_() {
    std::filesystem::path home;
    try {
        const std::filesystem::path exe = platform::get_executable_name(true);
        // An executable in /x/bin gives /x/opt/luajit. weakly_canonical accepts a path that does
        // not exist, so existence is tested separately below.
        home = std::filesystem::weakly_canonical(exe.parent_path() / ".." / "opt" / "luajit");
    } catch (const std::exception &e) {
        Logger::instance().log_fmt<Level::WARN>("LuaScriptHost: could not derive luajit home: {}", e.what());
        home.clear();
    }
    std::error_code ec;
    if (home.empty() || !std::filesystem::exists(home, ec)) {
        Logger::instance().log_fmt<Level::WARN>(
            "LuaScriptHost: opt/luajit not found; LuaJIT support scripts unavailable");
        return;
    }
    const std::string entry = (home / "jit" / "?.lua").string();

    lua_State *L = lua_state_;
    const int top = lua_gettop(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_getfield(L, -1, "path");
        // A string or a number keeps its text and gets the entry appended;
        // anything else is replaced by the entry alone.
        std::string value = entry;
        // Copied into a std::string before the pop, after which Lua may free the text. Appending
        // lets the entries already in the path win.
        if (lua_isstring(L, -1)) value = std::string(lua_tostring(L, -1)) + ";" + entry;
        lua_pop(L, 1);
        lua_pushstring(L, value.c_str());
        lua_setfield(L, -2, "path");
    }
    lua_settop(L, top);
    Logger::instance().log_fmt<Level::DEBUG>("LuaScriptHost: package.path includes '{}'", entry);
}

// Expects nargs arguments on top of the stack and removes them on every path. A missing callback
// counts as success; false means the script raised an error.
bool LuaScriptHost::call_lua_fn_(const char *name, int nargs) {
    lua_State *L = lua_state_;
    lua_getfield(L, LUA_GLOBALSINDEX, name);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        lua_pop(L, nargs + 1);
        return true;
    }
    // lua_pcall wants the function below its arguments: with two, [api, info, fn] becomes [fn,
    // api, info].
    lua_insert(L, -(nargs + 1));
    if (lua_pcall(L, nargs, 0, 0) != 0) {
        Logger::instance().log_fmt<Level::WARN>("LuaScriptHost: error in '{}': {}", name, error_text(L, "(unknown)"));
        // The failed call has already replaced function and arguments with one error value.
        lua_pop(L, 1);
        return false;
    }
    return true;
}

void LuaScriptHost::push_tick_table_(const LuaTickInfo &info) {
    lua_State *L = lua_state_;
    // A new table each time, left on top of the stack as the second argument, so what a script
    // does to it does not show in the next tick.
    lua_createtable(L, 0, 0);
    const auto set = [L](const char *key, lua_Integer value) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, key);
    };
    set("tick_count", static_cast<lua_Integer>(info.tick_count));
    set("elapsed_ms", static_cast<lua_Integer>(info.elapsed_ms));
    set("uptime_ms", static_cast<lua_Integer>(info.uptime_ms));
    set("channels_ready", info.channels_ready);
    set("channels_pending", info.channels_pending);
    set("channels_closing", info.channels_closing);
}

bool LuaScriptHost::tick(const LuaTickInfo &info) {
    // The thread first: ready_ and the state belong to the owner, so nothing
    // else is read before the caller is known to be it.
    const std::thread::id owner = owner_thread_.load();
    // A default id means do_initialize has not recorded an owner yet.
    if (owner == std::thread::id()) return false;
    if (owner != std::this_thread::get_id()) {
        Logger::instance().log_fmt<Level::ERROR>("LuaScriptHost::tick() called from wrong thread — must be called "
                                                 "from the thread that called base_startup_()");
        return false;
    }
    if (!ready_ || lua_state_ == nullptr) return false;

    lua_State *L = lua_state_;
    // Looked up on each tick, so a script may define or replace on_tick while running. Without
    // one, the arguments are not built and the tick succeeds.
    lua_getfield(L, LUA_GLOBALSINDEX, "on_tick");
    const bool has_fn = lua_type(L, -1) == LUA_TFUNCTION;
    lua_pop(L, 1);
    if (!has_fn) return true;
    push_api_(L);
    push_tick_table_(info);
    return call_lua_fn_("on_tick", 2);
}

// Does nothing after a failed start or an earlier finalize. Exceptions from on_stop are caught so
// that the state is still closed.
void LuaScriptHost::do_finalize() {
    if (lua_state_ == nullptr) return;
    try {
        push_api_(lua_state_);
        (void)call_lua_fn_("on_stop", 1);
    } catch (const std::exception &e) {
        Logger::instance().log_fmt<Level::WARN>("LuaScriptHost: exception in on_stop: {}", e.what());
    } catch (...) {
        Logger::instance().log_fmt<Level::WARN>("LuaScriptHost: unknown exception in on_stop");
    }
    lua_close(lua_state_);
    lua_state_ = nullptr;
    g_script_thread_state = {};
    Logger::instance().log_fmt<Level::INFO>("LuaScriptHost: finalized");
}

} // namespace quorvane::utils
