/*
 * Reads typed members out of one JSON object and refuses a wrong value with a message that names
 * the context, the member's path and the value found. A getter looks its key up with find(),
 * returns the fallback when the key is absent, and otherwise checks the value before converting
 * it; a refusal ends in Impl::refuse_at, which throws std::runtime_error. An explicit null counts
 * as present, so it is refused and not replaced by the fallback. Readers made by object() and
 * objects() share the context and extend the path. A reader only points into the document, which
 * must outlive it.
 */
#include "utils/config_reader.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/format_tools.hpp"

namespace quorvane::utils {

namespace {

// Longest piece of a refused value that a message shows, in bytes and without the "..." that marks
// a cut.
constexpr std::size_t kShownValueChars = 80;

std::string shown_path(std::string_view path) {
    return path.empty() ? std::string("the document") : fmt::format("'{}'", path);
}

std::string element_path(std::string_view path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

std::string integer_range(int64_t min, int64_t max) { return fmt::format("an integer from {} to {}", min, max); }
std::string unsigned_range(uint64_t min, uint64_t max) { return fmt::format("an integer from {} to {}", min, max); }

// Only JSON integers count: a boolean or a number with a fraction (even 2.0)
// is refused rather than converted.
std::optional<int64_t> as_int64(const nlohmann::json &v) {
    // Tested first because is_number_integer() is true for unsigned values as well, and reading
    // 9223372036854775808 as int64_t would wrap to a negative number.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// The code point starting at text[i] and its length in bytes; nullopt for a
// byte sequence that is not UTF-8 (overlong forms and surrogates included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes; a smaller result is an overlong form. The
    // bytes C0 AF decode to 0x2F, which is below 0x80, and are refused.
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, len};
}

// Covers the control characters, newline and tab included, and the Unicode marks, embeddings,
// overrides and isolates that can make text display in another order than it is stored.
bool is_control_or_bidi(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Steps by whole code points, so a continuation byte is never taken for a character. Text that is
// not UTF-8 fails; empty text passes.
bool is_plain_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = decode_utf8(text, i);
        if (!decoded || is_control_or_bidi(decoded->first)) return false;
        i += decoded->second;
    }
    return true;
}

std::string config_word_text(std::string_view text) {
    // Escaped piecewise, so a long value costs no more than what is shown.
    std::string shown = format_tools::printable(text.substr(0, kShownValueChars));
    // Both sizes count: escaping can lengthen a short input past the limit, and a long input was
    // already cut by substr.
    if (shown.size() > kShownValueChars || text.size() > kShownValueChars) {
        shown.resize(std::min(shown.size(), kShownValueChars));
        // Never a cut escape: "\x" and its two digits stay whole or go.
        const std::size_t slash = shown.rfind('\\');
        // With 80 characters shown, a backslash at index 78 has room for two of its four
        // characters and is dropped; one at index 76 just fits.
        if (slash != std::string::npos && slash + 4 > shown.size()) shown.resize(slash);
        shown += "...";
    }
    return shown;
}

std::string config_value_text(const nlohmann::json &value) {
    // ensure_ascii: every byte outside printable ASCII, a bidirectional
    // control included, becomes a \uXXXX escape; bytes that are not UTF-8
    // show as U+FFFD.
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // The dump is pure ASCII, so cutting by bytes cannot split a multi-byte character.
    if (text.size() > kShownValueChars) {
        text.resize(kShownValueChars);
        text += "...";
    }
    return text;
}

// A null `value` stands for an absent member and reads "got nothing"; an empty path reads "the
// document". A full text looks like: ctx: 'a.b' must be true or false, got 3.
std::string config_refusal_text(std::string_view context, std::string_view path, std::string_view what,
                                const nlohmann::json *value) {
    return fmt::format("{}: {} must be {}, got {}", context, shown_path(path), what,
                       value != nullptr ? config_value_text(*value) : std::string("nothing"));
}

struct ConfigReader::Impl {
    const nlohmann::json *value;
    std::string context;
    std::string path;

    // Takes the place as an argument and not from `path`, so that a member or an array element can
    // be named.
    [[noreturn]] void refuse_at(const std::string &at, std::string_view what, const nlohmann::json *v) const {
        throw std::runtime_error(config_refusal_text(context, at, what, v));
    }
};

// Throws unless the value is an object, which is what lets find() look keys up without a type
// check. The context and path have been moved into impl_ by then, so the check reads them there.
ConfigReader::ConfigReader(const nlohmann::json &value, std::string context, std::string path)
    : impl_(std::make_unique<Impl>(Impl{&value, std::move(context), std::move(path)})) {
    if (!value.is_object()) impl_->refuse_at(impl_->path, "an object", &value);
}

// Defaulted here, where Impl is complete, as unique_ptr needs for deletion. A moved-from reader
// has no impl_ and may only be assigned to or destroyed.
ConfigReader::~ConfigReader() = default;
ConfigReader::ConfigReader(ConfigReader &&other) noexcept = default;
ConfigReader &ConfigReader::operator=(ConfigReader &&other) noexcept = default;

const std::string &ConfigReader::context() const { return impl_->context; }

std::string ConfigReader::member_path(std::string_view key) const {
    return impl_->path.empty() ? std::string(key) : fmt::format("{}.{}", impl_->path, key);
}

// The pointer leads into the caller's document and is valid only while that is neither changed nor
// destroyed.
const nlohmann::json *ConfigReader::find(std::string_view key) const {
    const auto it = impl_->value->find(key);
    return it == impl_->value->end() ? nullptr : &*it;
}

// Does not return, as refuse_at throws; the getters rely on this and go on as if the check had
// passed.
void ConfigReader::refuse(std::string_view key, std::string_view what) const {
    impl_->refuse_at(member_path(key), what, find(key));
}

std::string ConfigReader::string(std::string_view key, std::string fallback) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) refuse(key, "a string");
    return v->get<std::string>();
}

std::string ConfigReader::plain_text(std::string_view key, std::string fallback, std::size_t max_bytes) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) refuse(key, "a string");
    // The cheap size test comes first, so an overlong text is not decoded. The limit counts bytes,
    // not characters.
    if (v->get_ref<const std::string &>().size() > max_bytes || !is_plain_text(v->get_ref<const std::string &>()))
        refuse(key, fmt::format("a string of at most {} bytes without control or bidirectional-override characters",
                                max_bytes));
    return v->get<std::string>();
}

std::string ConfigReader::path(std::string_view key, std::string fallback) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) refuse(key, "a string");
    // A NUL would end the path early wherever it is handed on as a C string. Other control
    // characters are accepted here, unlike in plain_text().
    if (v->get_ref<const std::string &>().size() > kMaxPathBytes ||
        v->get_ref<const std::string &>().find('\0') != std::string::npos)
        refuse(key, fmt::format("a path of at most {} bytes without NUL", kMaxPathBytes));
    return v->get<std::string>();
}

// The match is exact, case included. A value of another type and an unlisted word get the same
// refusal, which lists the accepted words.
std::string ConfigReader::word(std::string_view key, std::string fallback,
                               std::initializer_list<std::string_view> words) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (v->is_string()) {
        const std::string &text = v->get_ref<const std::string &>();
        for (std::string_view w : words) {
            if (text == w) return text;
        }
    }
    std::string what = "one of";
    // The size is 6 only while the text is still "one of", so just the first word goes without a
    // comma: one of 'a', 'b'.
    for (std::string_view w : words) what += fmt::format("{} '{}'", what.size() == 6 ? "" : ",", w);
    refuse(key, what);
}

bool ConfigReader::boolean(std::string_view key, bool fallback) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) refuse(key, "true or false");
    return v->get<bool>();
}

// Both bounds are inclusive. The fallback is returned as given, without a range check.
int64_t ConfigReader::integer(std::string_view key, int64_t fallback, int64_t min, int64_t max) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    const std::optional<int64_t> n = as_int64(*v);
    if (!n || *n < min || *n > max) refuse(key, integer_range(min, max));
    return *n;
}

uint64_t ConfigReader::unsigned_integer(std::string_view key, uint64_t fallback, uint64_t min, uint64_t max) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    std::optional<uint64_t> n;
    // Values above the int64_t maximum arrive here as unsigned. The signed branch serves documents
    // built in code, where a plain 5 is stored as a signed integer.
    if (v->is_number_unsigned()) {
        n = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(v->get<int64_t>());
    }
    if (!n || *n < min || *n > max) refuse(key, unsigned_range(min, max));
    return *n;
}

// Only an absent key gives nullopt; a value that is not an object makes the new reader's
// constructor throw under the member's path.
std::optional<ConfigReader> ConfigReader::object(std::string_view key) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return std::nullopt;
    return ConfigReader(*v, impl_->context, member_path(key));
}

std::vector<ConfigReader> ConfigReader::objects(std::string_view key) const {
    std::vector<ConfigReader> out;
    const nlohmann::json *v = find(key);
    if (v == nullptr) return out;
    if (!v->is_array()) refuse(key, "an array of objects");
    const std::string path = member_path(key);
    out.reserve(v->size());
    // An element that is not an object is refused by its constructor under its own index, such as
    // 'list[1]'.
    for (std::size_t i = 0; i < v->size(); ++i) out.emplace_back((*v)[i], impl_->context, element_path(path, i));
    return out;
}

// Absent gives nullopt and an empty array an empty vector, so a caller can tell "not set" from
// "set to none".
std::optional<std::vector<int64_t>> ConfigReader::integers(std::string_view key, int64_t min, int64_t max) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) refuse(key, "an array of integers");
    const std::string path = member_path(key);
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const std::optional<int64_t> n = as_int64((*v)[i]);
        // Refuses at the element and not the key, so the message shows the one bad number and its
        // index.
        if (!n || *n < min || *n > max) impl_->refuse_at(element_path(path, i), integer_range(min, max), &(*v)[i]);
        out.push_back(*n);
    }
    return out;
}

} // namespace quorvane::utils
