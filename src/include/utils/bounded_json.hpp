#pragma once
// The one reader of JSON texts that come from outside the process: broker and
// messenger bodies, configuration, schema and vault files. The JSON library
// copies, compares, dumps and destroys documents recursively, so a text of a
// few hundred KB of nested brackets would overflow a thread's stack later;
// the nesting is bounded while the text is read, before anything recurses.
#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {

// Deepest nesting of arrays and objects accepted; no message or file of the
// system nests beyond a handful of levels.
inline constexpr std::size_t kJsonMaxDepth = 64;

// Parses one JSON value. `strict`: only white space may follow it; otherwise
// the text after the value is not parsed. A NUL byte anywhere in the text
// refuses it, after the value included. Throws nlohmann::json::parse_error on
// a syntax error and on nesting deeper than kJsonMaxDepth. Comments are not
// accepted. The stream form reads the stream to its end first.
QUORVANE_API nlohmann::json parse_json_bounded(std::string_view text, bool strict = true);
QUORVANE_API nlohmann::json parse_json_bounded(std::istream &in, bool strict = true);

// A member given twice in one object, named by its dotted path from the root
// with array positions in brackets ("shm.slot_count", "a.fields[0].name").
class QUORVANE_API DuplicateJsonMember : public std::runtime_error {
public:
    explicit DuplicateJsonMember(std::string path);
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

// parse_json_bounded (strict) for files a person writes: a member given twice
// in one object throws DuplicateJsonMember instead of the last copy silently
// replacing the first.
QUORVANE_API nlohmann::json parse_json_unique_members(std::string_view text);

// Whether the text of `value` (as dump() writes it) nests no deeper than
// kJsonMaxDepth, so that parse_json_bounded reads it back. Looks no deeper
// than the bound and uses no recursion: fast and safe on a value of any depth.
QUORVANE_API bool json_nesting_within_bound(const nlohmann::json &value);

// The kind and position of a parse error without the input text the library
// quotes after "last read:" (a vault's plaintext, a peer's bytes).
QUORVANE_API std::string parse_error_without_text(const nlohmann::json::parse_error &e);

} // namespace quorvane::utils
