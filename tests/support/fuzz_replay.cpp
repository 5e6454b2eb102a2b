/*
 * Feeds each regular file of a corpus folder to a fuzz entry point, in name order, with the file
 * name in the trace of any failure.
 */
#include "support/fuzz_replay.hpp"

#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace quorvane::test {

void replay_fuzz_corpus(const std::string &name, FuzzEntry entry) {
    const std::filesystem::path dir = std::filesystem::path(QUORVANE_SOURCE_DIR) / "fuzz" / "corpus" / name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir.string();
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified; sorting makes runs repeat the same sequence.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "empty corpus " << dir.string();
    for (const auto &f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string bytes = read_file(f);
        // A private copy: the sanitizers then see reads past the input's end.
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        // An empty file is passed too, with size 0 and a pointer that may be null.
        entry(copy.data(), copy.size());
    }
}

} // namespace quorvane::test
