#include "utils/bounded_json.hpp"

namespace quorvane::utils {

namespace {

using json = nlohmann::json;

// The library's document builder with a depth count in front: a container
// that would open beyond the bound stops the parse before it is built.
class BoundedDomSax : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    explicit BoundedDomSax(json &result) : Base(result, /*allow_exceptions=*/true) {}

    bool start_object(std::size_t elements) { return open() && Base::start_object(elements); }
    bool start_array(std::size_t elements) { return open() && Base::start_array(elements); }
    bool end_object() {
        --depth_;
        return Base::end_object();
    }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }

    bool too_deep() const { return too_deep_; }

  private:
    bool open() {
        if (depth_ >= kJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

[[noreturn]] void throw_too_deep() {
    throw json::parse_error::create(
        101, 0, "syntax error - nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels", nullptr);
}

// `run(sax)` feeds the input to the builder and says whether it got through.
template <typename Run> json parse_with_bound(Run &&run) {
    json result;
    BoundedDomSax sax(result);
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
        // Errors throw from the builder; a stop without one is not expected.
        throw json::parse_error::create(101, 0, "syntax error - parse stopped", nullptr);
    }
    return result;
}

} // namespace

json parse_json_bounded(std::string_view text, bool strict) {
    return parse_with_bound([&](BoundedDomSax &sax) {
        return json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, strict,
                               /*ignore_comments=*/false);
    });
}

json parse_json_bounded(std::istream &in, bool strict) {
    return parse_with_bound([&](BoundedDomSax &sax) {
        return json::sax_parse(in, &sax, json::input_format_t::json, strict, /*ignore_comments=*/false);
    });
}

std::string parse_error_without_text(const nlohmann::json::parse_error &e) {
    std::string text = e.what();
    const auto quoted = text.find("; last read: '");
    if (quoted != std::string::npos) text.erase(quoted);
    return text;
}

} // namespace quorvane::utils
