#pragma once
// Wiping secrets held in strings and JSON documents once they are no longer
// needed, on every exit path.
#include <sodium.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::utils::detail {

inline void wipe_string(std::string &s) noexcept {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The first `length` characters of a secret buffer as a string; the buffer
// (all `size` bytes) is wiped whether or not the copy succeeds.
inline std::string take_secret(char *buffer, std::size_t length, std::size_t size) {
    struct Wipe {
        char *p;
        std::size_t n;
        ~Wipe() { sodium_memzero(p, n); }
    } wipe{buffer, size};
    return std::string(buffer, length);
}

// Every string value of the document, at any depth.
inline void wipe_json_strings(nlohmann::json &doc) noexcept {
    if (doc.is_string()) {
        wipe_string(doc.get_ref<std::string &>());
    } else if (doc.is_structured()) {
        for (auto &item : doc) wipe_json_strings(item);
    }
}

// Wipes the string when the scope ends, normally or by exception.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string &s) noexcept : s_(s) {}
    ~WipeOnExit() { wipe_string(s_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    std::string &s_;
};

class WipeJsonOnExit {
public:
    explicit WipeJsonOnExit(nlohmann::json &doc) noexcept : doc_(doc) {}
    ~WipeJsonOnExit() { wipe_json_strings(doc_); }
    WipeJsonOnExit(const WipeJsonOnExit &) = delete;
    WipeJsonOnExit &operator=(const WipeJsonOnExit &) = delete;

private:
    nlohmann::json &doc_;
};

} // namespace quorvane::utils::detail
