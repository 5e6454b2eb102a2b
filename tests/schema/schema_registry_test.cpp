// Registration rules of the library: first registration wins, lookups by id
// and by slot hash, and the WARN lines of conflicts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "schema/schema_library.hpp"
#include "support/schema_files.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::schema {
namespace {

// Checks what a SchemaLibrary keeps when schemas are registered in memory or loaded from a folder.
// entry() turns a one-field JSON text into a schema without registering it, so a test can also use
// it just to obtain the slot hash of a type. The tests register entries, then ask by id through
// get() and by slot hash through identify(). Conflicts are judged from captured log text, with a
// library local to the captured lambda.
SchemaEntry entry(const std::string &id, const std::string &slot_type) {
    return SchemaLibrary::load_from_string(
        R"({"slot": {"fields": [{"name": "v", "type": ")" + slot_type + R"("}]}})", id);
}

class Registry : public ::testing::Test {
protected:
    // Must stay declared before lib_: members are built in declaration order, and lib_'s
    // initialiser reads this path.
    test::TempDir tmp_;
    SchemaLibrary lib_{{tmp_.path().string()}}; // an empty folder: nothing to load
};

TEST_F(Registry, LookupsByIdAndByHash) {
    const SchemaEntry a = entry("a@1", "uint8");
    lib_.register_schema(a);
    const auto got = lib_.get("a@1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->slot_info.blds, "v:u8");
    EXPECT_EQ(got->slot_info.hash, a.slot_info.hash);
    EXPECT_FALSE(lib_.get("A@1")); // case-sensitive
    EXPECT_FALSE(lib_.get("a"));
    EXPECT_EQ(lib_.identify(a.slot_info.hash), "a@1");
    SchemaHash other = a.slot_info.hash;
    // One flipped bit at index 31 makes a near miss, which a lookup comparing only the first bytes
    // would accept.
    other[31] ^= 1;
    EXPECT_FALSE(lib_.identify(other));
    EXPECT_EQ(lib_.list(), std::vector<std::string>{"a@1"});
}

TEST_F(Registry, SameIdKeepsFirstAndWarnsOnlyOnADifferentHash) {
    const std::string out = test::logged_output_of([] {
        SchemaLibrary lib({"/nonexistent"});
        lib.register_schema(entry("dup@1", "uint8"));
        lib.register_schema(entry("dup@1", "uint8")); // same hash: silent
        lib.register_schema(entry("dup@1", "int64")); // different hash: WARN, no change
        // Inside the captured lambda a failed check aborts the process instead of recording a test
        // failure.
        if (lib.get("dup@1")->slot_info.blds != "v:u8") std::abort();
        if (lib.identify(entry("x", "int64").slot_info.hash)) std::abort(); // never indexed
    });
    const std::string warn =
        "[SchemaLibrary] ID 'dup@1' already registered with different hash — keeping first registration";
    const auto first = out.find(warn);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(warn, first + 1), std::string::npos) << "one line only:\n" << out;
    // The search starts at the newline ending the expected line, so a later WARN with other
    // wording fails too.
    EXPECT_EQ(out.find("WARN", out.find('\n', first)), std::string::npos) << out;
}

TEST_F(Registry, SameSlotHashUnderTwoIdsKeepsTheFirstInTheIndex) {
    const std::string out = test::logged_output_of([] {
        SchemaLibrary lib({"/nonexistent"});
        lib.register_schema(entry("first@1", "uint32"));
        lib.register_schema(entry("second@1", "uint32"));
        if (!lib.get("first@1") || !lib.get("second@1")) std::abort();
        // The id "x" is never registered; only the hash of its uint32 slot matters here.
        if (lib.identify(entry("x", "uint32").slot_info.hash) != "first@1") std::abort();
    });
    EXPECT_NE(out.find("[SchemaLibrary] Hash collision: schemas 'first@1' and 'second@1' have the same slot hash — "
                       "keeping first"),
              std::string::npos)
        << out;
}

TEST_F(Registry, EmptySlotIsReachableByIdOnly) {
    const SchemaEntry empty = SchemaLibrary::load_from_string(R"({"slot": {"fields": []}})", "empty@1");
    EXPECT_EQ(empty.slot_info.hash, SchemaHash{});
    lib_.register_schema(empty);
    // A slot that is a string, not a block, must load without throwing and behave like an empty
    // one.
    lib_.register_schema(SchemaLibrary::load_from_string(R"({"slot": "not a block"})", "empty2@1"));
    EXPECT_TRUE(lib_.get("empty@1"));
    EXPECT_TRUE(lib_.get("empty2@1"));
    // Both entries are registered, yet the all-zero hash must not lead to either of them.
    EXPECT_FALSE(lib_.identify(SchemaHash{}));
}

TEST_F(Registry, LoadAllCountsOnlyNewIdsAndKeepsRegisteredOnes) {
    lib_.register_schema(entry("pre@1", "uint8"));
    test::write_text(tmp_ / "pre.json", test::schema_doc("pre", 1, "int64"));
    test::write_text(tmp_ / "new.json", test::schema_doc("new", 1, "int64"));
    // Two files are read but pre@1 is already taken, so only new@1 counts.
    EXPECT_EQ(lib_.load_all(), 1u);
    EXPECT_EQ(lib_.get("pre@1")->slot_info.blds, "v:u8");
    // Both files describe the same int64 slot. The answer new@1 shows that the rejected pre.json
    // left nothing in the hash index.
    EXPECT_EQ(lib_.identify(entry("x", "int64").slot_info.hash), "new@1");
}

TEST(SchemaLibraryConstruction, EmptyListMeansDefaultDirs) {
    // Built from defaults; whatever they hold, construction loads nothing.
    SchemaLibrary lib({});
    EXPECT_TRUE(lib.list().empty());
}

} // namespace
} // namespace quorvane::schema
