#pragma once
// A password or secret key held in memory that is wiped when it is dropped
// (shared by the programs: quorvane-producer and quorvane-hub).
// The buffer is always on the heap (never the string's small inline buffer),
// so a move hands over the only copy and growth wipes the buffer it leaves.
#include <sodium.h>

#include <cstddef>
#include <string>

namespace quorvane::cli {

class SecretString {
public:
    SecretString() { s_.reserve(kMinCapacity); }
    SecretString(const char *data, std::size_t len) : SecretString() { append(data, len); }
    ~SecretString() { wipe(); }

    SecretString(SecretString &&other) noexcept : s_(std::move(other.s_)) {}
    SecretString &operator=(SecretString &&other) noexcept {
        if (this != &other) {
            wipe();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    SecretString(const SecretString &) = delete;
    SecretString &operator=(const SecretString &) = delete;

    void push_back(char c) { append(&c, 1); }
    void append(const char *data, std::size_t len) {
        if (s_.size() + len > s_.capacity()) {
            std::string bigger;
            bigger.reserve(2 * (s_.size() + len));
            bigger.append(s_);
            wipe();
            s_ = std::move(bigger);
        }
        s_.append(data, len);
    }
    // Zeroes every byte the buffer ever held and leaves it empty.
    void wipe() noexcept {
        if (s_.capacity() > 0) sodium_memzero(s_.data(), s_.capacity());
        s_.clear();
    }

    const std::string &str() const noexcept { return s_; }
    bool empty() const noexcept { return s_.empty(); }
    std::size_t size() const noexcept { return s_.size(); }

    friend bool operator==(const SecretString &a, const SecretString &b) {
        return a.s_.size() == b.s_.size() && sodium_memcmp(a.s_.data(), b.s_.data(), a.s_.size()) == 0;
    }

private:
    static constexpr std::size_t kMinCapacity = 64;
    std::string s_;
};

} // namespace quorvane::cli
