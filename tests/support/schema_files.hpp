#pragma once
// Helpers of the schema tests: capture what the logger prints while an action
// runs (in a forked child, which owns the process's one lifecycle guard), and
// write schema files.
#include <filesystem>
#include <functional>
#include <string>

namespace quorvane::test {

// Runs `action` in a child with the Logger module started and returns the
// child's console output once the logger has flushed.
std::string logged_output_of(const std::function<void()> &action);

void write_text(const std::filesystem::path &path, const std::string &text);

// A schema document with the given id and version and one slot field.
std::string schema_doc(const std::string &id, int version, const std::string &slot_type = "uint32");

} // namespace quorvane::test
