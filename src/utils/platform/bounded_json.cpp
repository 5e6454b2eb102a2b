#include "utils/bounded_json.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/format_tools.hpp"

namespace quorvane::utils {

namespace {

using json = nlohmann::json;

// Builds the document through the library's public SAX interface with a
// depth count in front: a container that would open beyond the bound stops
// the parse before it is built, so nothing recursive ever sees a deeper
// document. (The library's parser callback also sees the depth, but its
// document builder scans the enclosing container at every closed object:
// quadratic in a large array of objects.)
class BoundedDomBuilder {
public:
    BoundedDomBuilder(json &root, bool unique_members) : root_(root), unique_members_(unique_members) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t & /*text*/) { return put(json(v)); }
    bool string(json::string_t &v) { return put(json(std::move(v))); }
    bool binary(json::binary_t &v) { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
    bool key(json::string_t &k) {
        json &object = *open_.back();
        if (unique_members_) {
            if (object.contains(k)) {
                duplicate_ = path_to(k);
                return false;
            }
            last_key_ = k;
        }
        element_ = &object[std::move(k)];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The concrete error type, as the library's own builder throws it.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string & /*token*/, const Exception &e) {
        throw e;
    }

    bool too_deep() const { return too_deep_; }
    const std::optional<std::string> &duplicate() const { return duplicate_; }

private:
    // Where the next value goes: the root, the end of the open array, or the
    // member the last key named.
    json *put(json &&value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json &container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *element_ = std::move(value);
        return element_;
    }
    bool open(json::value_t type) {
        if (open_.size() >= kJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        if (unique_members_) {
            if (open_.empty()) {
                names_.emplace_back();
            } else if (open_.back()->is_array()) {
                names_.push_back("[" + std::to_string(open_.back()->size()) + "]");
            } else {
                names_.push_back(last_key_);
            }
        }
        open_.push_back(put(json(type)));
        return true;
    }
    bool close() {
        open_.pop_back();
        if (unique_members_) names_.pop_back();
        return true;
    }
    // The dotted path of member `key` of the innermost open object.
    std::string path_to(const std::string &key) const {
        std::string path;
        for (std::size_t i = 1; i < names_.size(); ++i) {
            if (!path.empty() && names_[i].front() != '[') path += '.';
            path += names_[i];
        }
        return path.empty() ? key : path + "." + key;
    }

    json &root_;
    std::vector<json *> open_; // the containers not yet closed, outermost first
    json *element_ = nullptr;  // the member named by the last key
    bool too_deep_ = false;
    // Only when members must be unique: how each open container was reached
    // (its key, or "[i]" in an array; empty for the root) and the last key.
    bool unique_members_;
    std::vector<std::string> names_;
    std::string last_key_;
    std::optional<std::string> duplicate_;
};

[[noreturn]] void throw_too_deep() {
    throw json::parse_error::create(
        101, 0, "syntax error - nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels", nullptr);
}

// `run(sax)` feeds the input to the builder and says whether it got through.
template <typename Run> json parse_with_bound(Run &&run, bool unique_members = false) {
    json result;
    BoundedDomBuilder sax(result, unique_members);
    bool read = false;
    try {
        read = run(sax);
    } catch (const json::out_of_range &e) {
        // A number beyond a double: a fault of the text like any other, so
        // the one error type every caller handles.
        throw json::parse_error::create(101, 0, std::string("syntax error - ") + e.what(), nullptr);
    }
    if (!read) {
        if (sax.too_deep()) throw_too_deep();
        if (sax.duplicate()) throw DuplicateJsonMember(*sax.duplicate());
        // Errors throw from the builder; a stop without one is not expected.
        throw json::parse_error::create(101, 0, "syntax error - parse stopped", nullptr);
    }
    return result;
}

// The library's reader takes a NUL byte for the end of the input, even given
// the text's length: a value followed by NUL and anything at all would pass as
// the value alone. No JSON text holds a raw NUL.
void refuse_nul_byte(std::string_view text) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        // Line and column as the library gives them for its own errors.
        const std::string_view before = text.substr(0, nul);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t line_start = before.rfind('\n');
        const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
        throw json::parse_error::create(101, nul + 1,
                                        "syntax error - NUL byte in the text at line " + std::to_string(line) +
                                            ", column " + std::to_string(column),
                                        nullptr);
    }
}

} // namespace

// A key is outside text: shown escaped and cut short.
DuplicateJsonMember::DuplicateJsonMember(std::string path)
    : std::runtime_error("member '" + format_tools::printable(path.substr(0, 200)) + (path.size() > 200 ? "..." : "") +
                         "' is given more than once"),
      path_(std::move(path)) {}

json parse_json_bounded(std::string_view text, bool strict) {
    refuse_nul_byte(text);
    return parse_with_bound([&](BoundedDomBuilder &sax) {
        return json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, strict,
                               /*ignore_comments=*/false);
    });
}

json parse_json_unique_members(std::string_view text) {
    refuse_nul_byte(text);
    return parse_with_bound(
        [&](BoundedDomBuilder &sax) {
            return json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
        },
        /*unique_members=*/true);
}

json parse_json_bounded(std::istream &in, bool strict) {
    // Read whole, so that a NUL byte anywhere is seen (above).
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_json_bounded(text, strict);
}

bool json_nesting_within_bound(const json &value) {
    // The containers entered on the way to the value looked at, each with its
    // next child; never more than kJsonMaxDepth.
    std::vector<std::pair<json::const_iterator, json::const_iterator>> open;
    const json *next = &value;
    while (next != nullptr) {
        // dump() writes a binary value as an object holding an array.
        const std::size_t levels = next->is_binary() ? 2 : next->is_structured() ? 1 : 0;
        if (open.size() + levels > kJsonMaxDepth) return false;
        if (next->is_structured()) open.emplace_back(next->cbegin(), next->cend());
        next = nullptr;
        while (next == nullptr && !open.empty()) {
            auto &[child, end] = open.back();
            if (child == end) {
                open.pop_back();
            } else {
                next = &*child;
                ++child;
            }
        }
    }
    return true;
}

std::string parse_error_without_text(const nlohmann::json::parse_error &e) {
    std::string text = e.what();
    const auto quoted = text.find("; last read: '");
    if (quoted != std::string::npos) text.erase(quoted);
    return text;
}

} // namespace quorvane::utils
