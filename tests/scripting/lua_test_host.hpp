#pragma once
// A concrete Lua host of the tests: its api is a table with the field "name"
// ("test-api"), record(text), which appends to `records`, and log(text), which
// logs "[lua] <text>" at INFO so the order against the host's own lines shows.
#include <lua.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "utils/logger.hpp"
#include "utils/lua_script_host.hpp"

namespace quorvane::test::scripting {

class TestLuaHost final : public utils::LuaScriptHost {
public:
    ~TestLuaHost() override { base_shutdown_(); }

    void start(const std::filesystem::path &dir) { base_startup_(dir); }
    void shutdown() { base_shutdown_(); }

    std::vector<std::string> records;
    int api_pushes = 0;

protected:
    void push_api_(lua_State *L) override {
        ++api_pushes;
        lua_createtable(L, 0, 3);
        lua_pushstring(L, "test-api");
        lua_setfield(L, -2, "name");
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &record, 1);
        lua_setfield(L, -2, "record");
        lua_pushcfunction(L, &log);
        lua_setfield(L, -2, "log");
    }

private:
    static int record(lua_State *L) {
        auto *self = static_cast<TestLuaHost *>(lua_touserdata(L, lua_upvalueindex(1)));
        self->records.emplace_back(luaL_checkstring(L, 1));
        return 0;
    }
    static int log(lua_State *L) {
        utils::Logger::instance().log_fmt<utils::Logger::Level::INFO>("[lua] {}", luaL_checkstring(L, 1));
        return 0;
    }
};

} // namespace quorvane::test::scripting
