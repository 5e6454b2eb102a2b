/*
 * Captures what the logger prints while an action runs in a forked child, and builds and writes
 * small schema files.
 */
#include "support/schema_files.hpp"

#include <fstream>
#include <vector>

#include "support/test_helpers.hpp"
#include "utils/lifecycle.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::test {

std::string logged_output_of(const std::function<void()> &action) {
    const ChildResult r = run_in_child([&action] {
        std::vector<utils::ModuleDef> modules;
        modules.push_back(utils::Logger::GetLifecycleModule());
        utils::LifecycleGuard guard(std::move(modules));
        action();
        // Flushed while the guard still keeps the logger up, so the action's messages are in the
        // captured output before the child exits.
        utils::Logger::instance().flush();
        return 0;
    });
    return r.output;
}

void write_text(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string schema_doc(const std::string &id, int version, const std::string &slot_type) {
    // Both strings are pasted in unescaped, so they must hold no quotes or backslashes.
    return R"({"id": ")" + id + R"(", "version": )" + std::to_string(version) +
           R"(, "slot": {"fields": [{"name": "v", "type": ")" + slot_type + R"("}]}})";
}

} // namespace quorvane::test
