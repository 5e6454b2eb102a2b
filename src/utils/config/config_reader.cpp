#include "utils/config_reader.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvane::utils {

namespace {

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
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

} // namespace

std::string config_value_text(const nlohmann::json &value) {
    // ensure_ascii: every byte outside printable ASCII, a bidirectional
    // control included, becomes a \uXXXX escape; bytes that are not UTF-8
    // show as U+FFFD.
    std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    if (text.size() > kShownValueChars) {
        text.resize(kShownValueChars);
        text += "...";
    }
    return text;
}

std::string config_refusal_text(std::string_view context, std::string_view path, std::string_view what,
                                const nlohmann::json *value) {
    return fmt::format("{}: {} must be {}, got {}", context, shown_path(path), what,
                       value != nullptr ? config_value_text(*value) : std::string("nothing"));
}

struct ConfigReader::Impl {
    const nlohmann::json *value;
    std::string context;
    std::string path;

    [[noreturn]] void refuse_at(const std::string &at, std::string_view what, const nlohmann::json *v) const {
        throw std::runtime_error(config_refusal_text(context, at, what, v));
    }
};

ConfigReader::ConfigReader(const nlohmann::json &value, std::string context, std::string path)
    : impl_(std::make_unique<Impl>(Impl{&value, std::move(context), std::move(path)})) {
    if (!value.is_object()) impl_->refuse_at(impl_->path, "an object", &value);
}

ConfigReader::~ConfigReader() = default;
ConfigReader::ConfigReader(ConfigReader &&other) noexcept = default;
ConfigReader &ConfigReader::operator=(ConfigReader &&other) noexcept = default;

const std::string &ConfigReader::context() const { return impl_->context; }

std::string ConfigReader::member_path(std::string_view key) const {
    return impl_->path.empty() ? std::string(key) : fmt::format("{}.{}", impl_->path, key);
}

const nlohmann::json *ConfigReader::find(std::string_view key) const {
    const auto it = impl_->value->find(key);
    return it == impl_->value->end() ? nullptr : &*it;
}

void ConfigReader::refuse(std::string_view key, std::string_view what) const {
    impl_->refuse_at(member_path(key), what, find(key));
}

std::string ConfigReader::string(std::string_view key, std::string fallback) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) refuse(key, "a string");
    return v->get<std::string>();
}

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
    for (std::string_view w : words) what += fmt::format("{} '{}'", what.size() == 6 ? "" : ",", w);
    refuse(key, what);
}

bool ConfigReader::boolean(std::string_view key, bool fallback) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) refuse(key, "true or false");
    return v->get<bool>();
}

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
    if (v->is_number_unsigned()) {
        n = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(v->get<int64_t>());
    }
    if (!n || *n < min || *n > max) refuse(key, unsigned_range(min, max));
    return *n;
}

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
    for (std::size_t i = 0; i < v->size(); ++i) out.emplace_back((*v)[i], impl_->context, element_path(path, i));
    return out;
}

std::optional<std::vector<int64_t>> ConfigReader::integers(std::string_view key, int64_t min, int64_t max) const {
    const nlohmann::json *v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) refuse(key, "an array of integers");
    const std::string path = member_path(key);
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const std::optional<int64_t> n = as_int64((*v)[i]);
        if (!n || *n < min || *n > max) impl_->refuse_at(element_path(path, i), integer_range(min, max), &(*v)[i]);
        out.push_back(*n);
    }
    return out;
}

} // namespace quorvane::utils
