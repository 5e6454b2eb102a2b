// Schema files: the search path, ids and versions, what load_all walks and
// what it skips, and load_from_string's imposed ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schema/schema_library.hpp"
#include "support/schema_files.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::schema {
namespace {

namespace fs = std::filesystem;
using test::schema_doc;
using test::TempDir;
using test::write_text;

// Saves HOME and QUORVANE_SCHEMA_PATH and puts them back afterwards.
class SchemaEnv : public ::testing::Test {
protected:
    // Reads both variables before the test body changes them. The order of the names fixes the
    // indices that TearDown uses: 0 for HOME, 1 for QUORVANE_SCHEMA_PATH. An unset variable is
    // saved as nullopt, which keeps it apart from one set to an empty string.
    void SetUp() override {
        for (const char *name : {"HOME", "QUORVANE_SCHEMA_PATH"}) {
            const char *v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    // GoogleTest also runs this after a failed ASSERT in the body. The environment belongs to the
    // whole process, so values left behind would reach later tests.
    void TearDown() override {
        restore("HOME", saved_[0]);
        restore("QUORVANE_SCHEMA_PATH", saved_[1]);
    }
    static void restore(const char *name, const std::optional<std::string> &v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    // A null value removes the variable, while "" sets it to an empty string; the search path
    // cases need both.
    static void set(const char *name, const char *value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }

    // GoogleTest makes a new fixture object for each test, so tests do not share this directory
    // object.
    TempDir tmp_;

private:
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(SchemaEnv, DefaultSearchDirsInOrder) {
    struct Case {
        const char *path_env;
        const char *home;
        std::vector<std::string> dirs;
    };
    // The path is split at colons and empty pieces are dropped: ":/a::/b:" yields just /a and /b.
    // Pieces are not trimmed, so " /x " keeps its spaces. The home directory comes after the path
    // entries and is left out when HOME is unset or empty. The system directory comes last in each
    // case.
    const Case cases[] = {
        {":/a::/b:", "/home/u", {"/a", "/b", "/home/u/.quorvane/schemas", "/usr/share/quorvane/schemas"}},
        {":/a::/b:", nullptr, {"/a", "/b", "/usr/share/quorvane/schemas"}},
        {":/a::/b:", "", {"/a", "/b", "/usr/share/quorvane/schemas"}},
        {" /x ", "/h", {" /x ", "/h/.quorvane/schemas", "/usr/share/quorvane/schemas"}},
        {"", "/h", {"/h/.quorvane/schemas", "/usr/share/quorvane/schemas"}},
        {nullptr, nullptr, {"/usr/share/quorvane/schemas"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("env=") + (c.path_env ? c.path_env : "(unset)") +
                     " home=" + (c.home ? c.home : "(unset)"));
        set("QUORVANE_SCHEMA_PATH", c.path_env);
        set("HOME", c.home);
        EXPECT_EQ(SchemaLibrary::default_search_dirs(), c.dirs);
    }
}

TEST_F(SchemaEnv, LoadAllWalksEnvDirsThenHomeAndEarlierWins) {
    const fs::path env_a = tmp_ / "env_a";
    const fs::path env_b = tmp_ / "env_b";
    const fs::path home = tmp_ / "home";
    const fs::path home_dir = home / ".quorvane" / "schemas";
    // "shared@1" exists in all three; each copy has another slot type.
    write_text(env_a / "shared.json", schema_doc("shared", 1, "uint8"));
    // The copies differ in slot type only so that the layout text can later tell which one was
    // loaded.
    write_text(env_b / "shared.json", schema_doc("shared", 1, "uint16"));
    write_text(home_dir / "shared.json", schema_doc("shared", 1, "uint32"));
    write_text(env_b / "only_b.json", schema_doc("only_b", 2));
    write_text(home_dir / "nested" / "deep" / "only_home.json", schema_doc("only_home", 5));

    // A directory that does not exist sits between the two real ones, so env_b is reached only if
    // the walk continues past it.
    const std::string path_env = env_a.string() + ":" + (tmp_ / "missing").string() + ":" + env_b.string();
    set("QUORVANE_SCHEMA_PATH", path_env.c_str());
    set("HOME", home.c_str());

    // With no directories given, the library takes them from the environment. Both variables are
    // therefore set before it is made.
    SchemaLibrary lib({});
    // The count is of schemas added, not files read: five files hold three different ids, and the
    // two later copies of shared@1 are not counted.
    EXPECT_EQ(lib.load_all(), 3u);
    auto ids = lib.list();
    // Sorted so that the comparison does not depend on the order in which list() returns the ids.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"only_b@2", "only_home@5", "shared@1"}));
    EXPECT_EQ(lib.get("shared@1")->slot_info.blds, "v:u8"); // env_a's copy
    EXPECT_EQ(lib.get("only_home@5")->version, 5u);
    EXPECT_EQ(lib.load_all(), 0u); // nothing new the second time
}

TEST_F(SchemaEnv, IdsVersionsAndBlockNames) {
    write_text(tmp_ / "env3.json",
               R"({"id": "env", "version": 3, "description": "environment",
                   "slot": {"fields": [{"name": "t", "type": "float64", "unit": "degC", "description": "temp"}]},
                   "flexzone": {"fields": [{"name": "cal", "type": "float32", "count": 8}]}})");
    write_text(tmp_ / "env1.json", R"({"id": "env", "slot": {"fields": [{"name": "t", "type": "float64"}]}})");

    SchemaLibrary lib({tmp_.path().string()});
    EXPECT_EQ(lib.load_all(), 2u);

    const auto e3 = lib.get("env@3");
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->version, 3u);
    EXPECT_EQ(e3->description, "environment");
    ASSERT_EQ(e3->slot_fields.size(), 1u);
    EXPECT_EQ(e3->slot_fields[0].unit, "degC");
    EXPECT_EQ(e3->slot_fields[0].description, "temp");
    EXPECT_EQ(e3->slot_info.name, "env@3.slot");
    EXPECT_EQ(e3->flexzone_info.name, "env@3.flexzone");
    EXPECT_EQ(e3->flexzone_info.blds, "cal:f32[8]");
    // Eight float32 values of 4 bytes each make 32.
    EXPECT_EQ(e3->flexzone_info.struct_size, 32u);

    const auto e1 = lib.get("env@1");
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->version, 1u);
    EXPECT_EQ(e1->slot_info.name, "env@1.slot");
    EXPECT_EQ(e1->description, "");
    // No flexible zone: named, but empty.
    EXPECT_EQ(e1->flexzone_info.name, "env@1.flexzone");
    EXPECT_EQ(e1->flexzone_info.struct_size, 0u);
    EXPECT_EQ(e1->flexzone_info.blds, "");
    EXPECT_EQ(e1->flexzone_info.hash, SchemaHash{});
}

TEST_F(SchemaEnv, OnlyRegularDotJsonFilesAreLoaded) {
    const fs::path dir = tmp_ / "d";
    // The extension check is case-sensitive, so a.JSON is skipped, and a.json.bak has the
    // extension .bak. For std::filesystem the name .json is a stem without an extension, so that
    // file is skipped too.
    write_text(dir / "a.JSON", schema_doc("upper", 1));
    write_text(dir / "a.json.bak", schema_doc("bak", 1));
    write_text(dir / ".json", schema_doc("dotonly", 1));
    write_text(tmp_ / "outside" / "target.txt", schema_doc("linked", 1));
    // This is the one entry that loads. The link's own name decides, although its target ends in
    // .txt, and the link resolves to a regular file.
    fs::create_symlink(tmp_ / "outside" / "target.txt", dir / "b.json");
    write_text(tmp_ / "outside" / "sub" / "in_linked_dir.json", schema_doc("via_dir_link", 1));
    // The walk does not enter a linked directory, so in_linked_dir.json is not found even though
    // its name would qualify.
    fs::create_directory_symlink(tmp_ / "outside" / "sub", dir / "linked_sub");
    fs::create_directory(dir / "folder.json"); // a directory named like a schema file
    // A dangling link has a fitting name but no regular file behind it, so it is passed over
    // without stopping the walk.
    fs::create_symlink(tmp_ / "nowhere.json", dir / "broken.json");

    SchemaLibrary lib({dir.string()});
    EXPECT_EQ(lib.load_all(), 1u);
    EXPECT_EQ(lib.list(), std::vector<std::string>{"linked@1"});
}

TEST_F(SchemaEnv, SearchDirMayBeASymlinkAndMissingOrFileDirsAreSkipped) {
    write_text(tmp_ / "real" / "s.json", schema_doc("s", 1));
    // A search directory may itself be a link, unlike a linked directory met during the walk,
    // which is not entered.
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    write_text(tmp_ / "plain_file", "x");
    // The usable directory comes last, so it is reached only if the missing one and the plain file
    // are both skipped without ending the load.
    SchemaLibrary lib({(tmp_ / "nope").string(), (tmp_ / "plain_file").string(), (tmp_ / "link").string()});
    EXPECT_EQ(lib.load_all(), 1u);
    EXPECT_TRUE(lib.get("s@1"));
}

TEST_F(SchemaEnv, BadFilesCostOneWarnLineEachAndLoadingGoesOn) {
    const fs::path dir = tmp_ / "bad";
    write_text(dir / "float.json", R"({"id": "f", "slot": {"fields": [{"name": "x", "type": "float"}]}})");
    write_text(dir / "noslot.json", R"({"id": "noslot", "version": 4})");
    write_text(dir / "good.json", schema_doc("good", 1));
    const std::string out = test::logged_output_of([&] {
        SchemaLibrary lib({dir.string()});
        // Only good.json may count. A wrong result aborts here instead of being recorded as a
        // failed expectation.
        if (lib.load_all() != 1) std::abort();
    });
    // The line joins the full path of the file with the text of the exception, so the
    // compute_layout_info message must stay the same for this to match.
    EXPECT_NE(out.find("[SchemaLibrary] Failed to parse schema file '" + (dir / "float.json").string() +
                       "': Unknown schema field type: 'float'"),
              std::string::npos)
        << out;
    // The message names the schema with its version, 4 from the document, because id and version
    // are read before the slot is looked for.
    EXPECT_NE(out.find("[SchemaLibrary] Failed to parse schema file '" + (dir / "noslot.json").string() +
                       "': Schema 'noslot@4': missing required \"slot\" block"),
              std::string::npos)
        << out;
}

TEST_F(SchemaEnv, LoadFromFileRefusals) {
    struct Case {
        const char *file;
        const char *content; // null: the file does not exist
        const char *reason;  // end of the WARN line
    };
    // Unlike load_from_string, load_from_file does not throw for these: it logs a line and returns
    // an empty result. Parsing is strict, so comments and trailing text are errors. Numbers must
    // fit 32 unsigned bits: 4294967296 is 2^32, one past the largest value, and -1 and 1.5 are
    // refused as well. A bad type in the flexzone fails the whole file, even with an acceptable
    // slot.
    const Case cases[] = {
        {"missing.json", nullptr, nullptr},
        {"syntax.json", R"({"id": "x", "slot": )", "parse error"},
        {"comment.json", "// c\n{\"id\": \"x\", \"slot\": {}}", "parse error"},
        {"trailing.json", R"({"id": "x", "slot": {}} {})", "parse error"},
        {"noid.json", R"({"slot": {}})", "key 'id' not found"},
        {"idnum.json", R"({"id": 5, "slot": {}})", "type must be string"},
        {"array.json", R"([1, 2])", "cannot use at() with array"},
        {"negver.json", R"({"id": "x", "version": -1, "slot": {}})",
         "Schema: \"version\" must be an unsigned 32-bit integer"},
        {"bigver.json", R"({"id": "x", "version": 4294967296, "slot": {}})",
         "Schema: \"version\" must be an unsigned 32-bit integer"},
        {"fracver.json", R"({"id": "x", "version": 1.5, "slot": {}})",
         "Schema: \"version\" must be an unsigned 32-bit integer"},
        {"negcount.json", R"({"id": "x", "slot": {"fields": [{"name": "a", "type": "int8", "count": -2}]}})",
         "Schema: \"count\" must be an unsigned 32-bit integer"},
        {"noname.json", R"({"id": "x", "slot": {"fields": [{"type": "int8"}]}})", "key 'name' not found"},
        {"notype.json", R"({"id": "x", "slot": {"fields": [{"name": "a"}]}})", "key 'type' not found"},
        {"unitnum.json", R"({"id": "x", "slot": {"fields": [{"name": "a", "type": "int8", "unit": 3}]}})",
         "type must be string"},
        {"fieldsstr.json", R"({"id": "x", "slot": {"fields": "abc"}})", "cannot use at() with string"},
        {"badname.json", R"({"id": "x", "slot": {"fields": [{"name": "a;b", "type": "int8"}]}})",
         "Invalid schema field name: 'a;b'"},
        {"badflex.json", R"({"id": "x", "slot": {}, "flexzone": {"fields": [{"name": "a", "type": "half"}]}})",
         "Unknown schema field type: 'half'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path p = tmp_ / c.file;
        if (c.content) write_text(p, c.content);
        const std::string out = test::logged_output_of([&] {
            if (SchemaLibrary::load_from_file(p.string())) std::abort();
        });
        // A file that cannot be opened gets its own message, which ends in the path and has no
        // reason to look for.
        const std::string expected = c.content
                                         ? "[SchemaLibrary] Failed to parse schema file '" + p.string() + "': "
                                         : "[SchemaLibrary] Cannot open schema file: " + p.string();
        const auto at = out.find(expected);
        // ASSERT is needed because substr would throw if the position were npos.
        ASSERT_NE(at, std::string::npos) << out;
        if (c.reason) {
            // Cuts out the single log line, so a reason found elsewhere in the output does not
            // count. If no newline follows, the length becomes very large and substr stops at the
            // end of the text.
            const std::string line = out.substr(at, out.find('\n', at) - at);
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        }
    }
}

TEST_F(SchemaEnv, BlocksAndCountsAsRead) {
    struct Case {
        const char *slot_json;
        const char *blds;
        uint64_t size;
    };
    // The slot key must be present, but its value may be empty, null-filled or not an object at
    // all: 42 gives an empty layout, not an error. Count 0 is treated as 1, so a, b and c take 4 +
    // 4 + 8 = 16 bytes. In the object form, a is visited before z despite the written order: a
    // fills bytes 0-7, z byte 8, and padding brings the size to 16.
    const Case cases[] = {
        {R"({})", "", 0},
        {R"({"fields": []})", "", 0},
        {R"({"fields": null})", "", 0},
        {R"(42)", "", 0},
        {R"({"fields": [{"name": "a", "type": "int32", "count": 0}, {"name": "b", "type": "int32", "count": 1},
                        {"name": "c", "type": "int32", "count": 2}]})",
         "a:i32;b:i32;c:i32[2]", 16},
        // an object of fields is visited in key order
        {R"({"fields": {"z": {"name": "z", "type": "uint8"}, "a": {"name": "a", "type": "uint64"}}})", "a:u64;z:u8",
         16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot_json);
        // The extra "ignored" key shows that unknown keys do not make a document fail.
        const std::string doc = std::string(R"({"id": "b", "ignored": true, "slot": )") + c.slot_json + "}";
        const SchemaEntry e = SchemaLibrary::load_from_string(doc, "");
        EXPECT_EQ(e.slot_info.blds, c.blds);
        EXPECT_EQ(e.slot_info.struct_size, c.size);
        // A count of 0 is also corrected in the stored fields, not just in the layout text, so
        // code that multiplies by count can rely on at least 1.
        for (const SchemaFieldDef &f : e.slot_fields) EXPECT_GE(f.count, 1u);
    }
}

TEST(LoadFromString, ImposedIdDecidesIdAndVersion) {
    const std::string doc = R"({"id": "ignored", "version": 99, "slot": {"fields": [{"name": "v", "type": "int8"}]}})";
    struct Case {
        const char *id;
        uint32_t version;
    };
    // The version is read after the last '@', so "a@b@7" gives 7. Leading blanks and a plus sign
    // are accepted, and reading stops at the first non-digit: "12x" gives 12. Without an '@' or
    // any digits the version is 1, as it is for the 23-digit number. "-1" gives 4294967295, its
    // value modulo 2^32; by the same rule 4294967297, which is 2^32 + 1, gives 1.
    const Case cases[] = {
        {"foo@12x", 12},          {"foo", 1},           {"a@b@7", 7},          {"x@", 1},
        {"x@abc", 1},             {"x@  42", 42},       {"x@+5", 5},           {"x@4294967297", 1},
        {"x@99999999999999999999999", 1},               {"x@-1", 4294967295u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const SchemaEntry e = SchemaLibrary::load_from_string(doc, c.id);
        // The imposed id is kept exactly as given, even when its version part is not a number. The
        // document's own id and version 99 play no part.
        EXPECT_EQ(e.schema_id, c.id);
        EXPECT_EQ(e.version, c.version);
        EXPECT_EQ(e.slot_info.name, std::string(c.id) + ".slot");
    }
    // Without an imposed id the document decides.
    const SchemaEntry own = SchemaLibrary::load_from_string(doc, "");
    // An empty imposed id counts as none, so the id is put together from the document's "id" and
    // "version".
    EXPECT_EQ(own.schema_id, "ignored@99");
    EXPECT_EQ(own.version, 99u);
}

TEST(LoadFromString, ExceptionsPropagate) {
    try {
        SchemaLibrary::load_from_string(R"({"id": "x"})", "");
        // FAIL returns from the test, so a missing exception here also keeps the later checks from
        // running.
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Schema 'x@1': missing required \"slot\" block");
    }
    try {
        SchemaLibrary::load_from_string(R"([1])", "imp@2"); // imposed id: a non-object has no slot
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Schema 'imp@2': missing required \"slot\" block");
    }
    try {
        SchemaLibrary::load_from_string(R"({"id": "x", "slot": {"fields": [{"name": "a", "type": "f32"}]}})", "");
        FAIL();
    } catch (const std::invalid_argument &e) {
        // std::invalid_argument derives from std::logic_error, not std::runtime_error, so this
        // case needs a handler of a different type from the two above.
        EXPECT_STREQ(e.what(), "Unknown schema field type: 'f32'");
    }
    // The JSON library's own exceptions come through unwrapped: parse_error for broken text,
    // out_of_range for a missing "id" and type_error for an "id" that is not a string. They derive
    // from std::exception directly, so a caller that catches only runtime_error or
    // invalid_argument would miss them.
    EXPECT_THROW(SchemaLibrary::load_from_string("{", ""), nlohmann::json::parse_error);
    EXPECT_THROW(SchemaLibrary::load_from_string(R"({"slot": {}})", ""), nlohmann::json::out_of_range);
    EXPECT_THROW(SchemaLibrary::load_from_string(R"({"id": [], "slot": {}})", ""), nlohmann::json::type_error);
}

} // namespace
} // namespace quorvane::schema
