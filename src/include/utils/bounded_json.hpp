#pragma once
// The one reader of JSON texts that come from outside the process: broker and
// messenger bodies, configuration, schema and vault files. The JSON library
// copies, compares, dumps and destroys documents recursively, so a text of a
// few hundred KB of nested brackets would overflow a thread's stack later;
// the nesting is bounded while the text is read, before anything recurses.
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {

// Deepest nesting of arrays and objects accepted; no message or file of the
// system nests beyond a handful of levels.
inline constexpr std::size_t kJsonMaxDepth = 64;

// Parses one JSON value. `strict`: only white space may follow it; otherwise
// the text after the value is not examined. Throws nlohmann::json::parse_error
// on a syntax error and on nesting deeper than kJsonMaxDepth. Comments are
// not accepted.
QUORVANE_API nlohmann::json parse_json_bounded(std::string_view text, bool strict = true);
QUORVANE_API nlohmann::json parse_json_bounded(std::istream &in, bool strict = true);

// The kind and position of a parse error without the input text the library
// quotes after "last read:" (a vault's plaintext, a peer's bytes).
QUORVANE_API std::string parse_error_without_text(const nlohmann::json::parse_error &e);

} // namespace quorvane::utils
