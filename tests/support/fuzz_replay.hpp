#pragma once
// Replays a fuzz target's committed corpus (fuzz/corpus/<name>/) through its
// entry point inside a normal test binary, so the plain and sanitizer runs
// check every input the fuzzer ever kept.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace quorvane::test {

using FuzzEntry = int (*)(const uint8_t *data, size_t size);

// Runs every file of the corpus through `entry`; fails the test when the
// corpus folder is missing or empty.
void replay_fuzz_corpus(const std::string &name, FuzzEntry entry);

} // namespace quorvane::test
