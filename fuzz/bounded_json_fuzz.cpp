// The bounded JSON reader on arbitrary text. The first byte picks strict or
// lenient reading, the rest is the text. Properties: no crash (the reader
// never recurses over the input); an accepted document nests at most the
// bound and is what the library's own reader makes of the text; a text the
// reader refuses for its syntax is refused by the library too; an accepted
// document dumps and reads back to itself; a text with a NUL byte anywhere is
// refused (the library's reader takes NUL for the end of the input); the
// reader that refuses a member given twice accepts only what the plain one
// accepts, as the same document.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "utils/bounded_json.hpp"

namespace {

using nlohmann::json;

// Depth of an accepted document (at most the bound, so recursion is fine).
std::size_t depth_of(const json &j) {
    if (!j.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto &child : j) {
        const std::size_t d = depth_of(child);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

void check(bool condition) {
    if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool strict = (data[0] & 1) == 0;
    const bool from_stream = (data[0] & 2) != 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    json bounded;
    bool accepted = false;
    bool too_deep = false;
    try {
        if (from_stream) {
            std::istringstream in(text);
            bounded = quorvane::utils::parse_json_bounded(in, strict);
        } else {
            bounded = quorvane::utils::parse_json_bounded(text, strict);
        }
        accepted = true;
    } catch (const json::parse_error &e) {
        too_deep = std::string(e.what()).find("nesting deeper than") != std::string::npos;
        // The position-and-kind form never quotes the input.
        check(quorvane::utils::parse_error_without_text(e).find("last read") == std::string::npos);
    }

    const bool has_nul = text.find('\0') != std::string::npos;
    check(!(accepted && has_nul));
    if (!strict || from_stream) {
        // Lenient reads stop after the value: no reference to compare with.
        if (accepted) check(depth_of(bounded) <= quorvane::utils::kJsonMaxDepth);
        return 0;
    }
    // The library's reader never recurses while parsing; its result is only
    // compared when ours accepted (and so nests at most the bound).
    const json reference = json::parse(text, nullptr, /*allow_exceptions=*/false);
    try {
        const json unique = quorvane::utils::parse_json_unique_members(text);
        check(accepted && unique == bounded);
    } catch (const json::parse_error &) {
        check(!accepted);
    } catch (const quorvane::utils::DuplicateJsonMember &) {
    }
    if (accepted) {
        check(depth_of(bounded) <= quorvane::utils::kJsonMaxDepth);
        check(!reference.is_discarded() && reference == bounded);
        const std::string dumped = bounded.dump();
        check(quorvane::utils::parse_json_bounded(dumped) == bounded);
    } else if (!too_deep && !has_nul) {
        check(reference.is_discarded());
    }
    return 0;
}
