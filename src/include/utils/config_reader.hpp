#pragma once
// The typed reader of configuration members. The JSON library converts by a
// cast (4294967297 read as uint32_t is 1, -1 is 4294967295, 1.5 is 1) and its
// type errors name no member; every member of a configuration file is read
// here instead, so each one is checked for its type and range and a refusal
// names it:
//
//   "<context>: '<member path>' must be <what>, got <value>"
//
// for example "Producer config: 'shm.slot_count' must be an integer from 1 to
// 4294967295, got -5". The path is dotted from the document's root, with
// array positions in brackets ("slot_schema.fields[2].count"). The value is
// shown as JSON in printable ASCII (other characters as \uXXXX escapes), so
// a value cannot reorder or break the line it is shown in.
//
// A missing member gives the caller's default; a member present with another
// type is refused, never skipped. Refusals throw std::runtime_error.
// Stateless apart from the view it holds; any thread may use its own reader.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {

// PATH_MAX less its terminating NUL: the longest path the system opens.
inline constexpr std::size_t kMaxPathBytes = 4095;

// Valid UTF-8 holding no control character (C0 with NUL, DEL, C1) and no
// bidirectional control (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
QUORVANE_API bool is_plain_text(std::string_view text);

class QUORVANE_API ConfigReader {
public:
    // Reads the members of `value`, which must be a JSON object (refused
    // otherwise as `path`). `value` must outlive the reader and every reader
    // made from it. An empty `path` is the document's root.
    ConfigReader(const nlohmann::json &value, std::string context, std::string path = {});
    ~ConfigReader();
    ConfigReader(ConfigReader &&other) noexcept;
    ConfigReader &operator=(ConfigReader &&other) noexcept;
    ConfigReader(const ConfigReader &) = delete;
    ConfigReader &operator=(const ConfigReader &) = delete;

    const std::string &context() const;
    // The dotted path of this object's member `key`.
    std::string member_path(std::string_view key) const;
    // The member as written, or null when it is absent.
    const nlohmann::json *find(std::string_view key) const;

    std::string string(std::string_view key, std::string fallback) const;
    // A string of at most `max_bytes` bytes that is_plain_text: a name shown
    // in lines (an identity, a channel, a field) can neither cut nor reorder
    // them.
    std::string plain_text(std::string_view key, std::string fallback, std::size_t max_bytes) const;
    // A file system path: no NUL byte (it would cut the path and the lines it
    // is shown in) and at most kMaxPathBytes bytes.
    std::string path(std::string_view key, std::string fallback) const;
    // A string that must be one of `words`.
    std::string word(std::string_view key, std::string fallback, std::initializer_list<std::string_view> words) const;
    bool boolean(std::string_view key, bool fallback) const;
    // A JSON integer (never a boolean or a number with a fraction) within
    // [min, max].
    int64_t integer(std::string_view key, int64_t fallback, int64_t min, int64_t max) const;
    uint64_t unsigned_integer(std::string_view key, uint64_t fallback, uint64_t min, uint64_t max) const;
    // A member object; nullopt when absent.
    std::optional<ConfigReader> object(std::string_view key) const;
    // A member array whose elements must all be objects; empty when absent.
    std::vector<ConfigReader> objects(std::string_view key) const;
    // A member array whose elements must all be integers within [min, max];
    // nullopt when absent.
    std::optional<std::vector<int64_t>> integers(std::string_view key, int64_t min, int64_t max) const;

    // Refuses the member `key` as it is written: "... must be <what>, got ...".
    [[noreturn]] void refuse(std::string_view key, std::string_view what) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The refusal's text for `value` at `path`; "got nothing" when `value` is null.
QUORVANE_API std::string config_refusal_text(std::string_view context, std::string_view path, std::string_view what,
                                             const nlohmann::json *value);

// `text` in printable ASCII (format_tools::printable), at most about 80
// characters: a word of the user's shown inside quotes in a refusal.
QUORVANE_API std::string config_word_text(std::string_view text);

// `value` as JSON text in printable ASCII, at most about 80 characters.
QUORVANE_API std::string config_value_text(const nlohmann::json &value);

} // namespace quorvane::utils
