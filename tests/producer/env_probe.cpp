// Child of the password-variable test: takes QUORVANE_ACTOR_PASSWORD as the
// program does, then reports what getenv and /proc/self/environ still show.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "actor_password_env.hpp"

int main() {
    const auto taken = quorvane::producer::take_actor_password_env();
    std::printf("taken: %s\n", taken ? taken->str().c_str() : "(none)");
    std::printf("getenv: %s\n", std::getenv("QUORVANE_ACTOR_PASSWORD") == nullptr ? "null" : "set");
    std::ifstream in("/proc/self/environ", std::ios::binary);
    const std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool leaked = taken && !taken->empty() && environ_text.find(taken->str()) != std::string::npos;
    std::printf("environ: %s\n", leaked ? "leaked" : "clean");
    return 0;
}
