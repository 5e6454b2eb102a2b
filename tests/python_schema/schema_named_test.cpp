/*
 * Checks how a schema named as id@version is looked up in a library folder and turned into a
 * SchemaSpec, and which error text a failed lookup gives. Before each test the fixture writes four
 * small schema files into a temporary hub folder. Tests then pass that folder as an extra search
 * directory or name it in the environment, and compare whole messages through error_of().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "scripting/python/schema_spec.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::scripting {
namespace {

using json = nlohmann::json;
using quorvane::test::write_file;

// Where a producer configuration names its schemas.
constexpr SchemaMember kSlot{"Producer config", "slot_schema"};
constexpr SchemaMember kFlexzone{"Producer config", "flexzone_schema"};

// The schema library reads QUORVANE_SCHEMA_PATH and HOME: both point into a
// fresh folder for each test, so the user's own schemas never take part.
class NamedSchema : public ::testing::Test {
protected:
    void SetUp() override {
        // setenv copies its text, so the temporary path may end with the statement.
        setenv("HOME", (tmp_.path() / "home").c_str(), 1);
        unsetenv("QUORVANE_SCHEMA_PATH");
        hub_dir_ = tmp_.path() / "hub";
        write_file(hub_dir_ / "schemas" / "sensor.json", R"({
            "id": "sensor", "version": 2,
            "slot": {"fields": [{"name": "ts", "type": "float64"},
                                {"name": "tag", "type": "char", "count": 12},
                                {"name": "vals", "type": "int16", "count": 4}]},
            "flexzone": {"fields": [{"name": "gain", "type": "float32"}]}})");
        write_file(hub_dir_ / "schemas" / "noflex.json",
                   R"({"id": "noflex", "version": 1, "slot": {"fields": [{"name": "v", "type": "uint8"}]}})");
        // The slot object is present but has no fields, which has to count as having no slot.
        write_file(hub_dir_ / "schemas" / "onlyflex.json",
                   R"({"id": "onlyflex", "version": 1, "slot": {}, "flexzone": {"fields": [{"name": "g", "type": "uint8"}]}})");
        write_file(hub_dir_ / "schemas" / "barname.json",
                   R"({"id": "barname", "version": 1, "slot": {"fields": [{"name": "a|b", "type": "uint8"}]}})");
    }
    // The environment belongs to the whole process, so a path set by one test would otherwise
    // reach tests outside this fixture.
    void TearDown() override { unsetenv("QUORVANE_SCHEMA_PATH"); }

    std::vector<std::string> extra() const { return {(hub_dir_ / "schemas").string()}; }

    test::TempDir tmp_;
    std::filesystem::path hub_dir_;
};

// Catches runtime_error alone; another exception type escapes and fails the test. The fixed text
// for success cannot match an expected message.
std::string error_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(NamedSchema, SlotFromHubSchemasWithCharBecomingString) {
    // A JSON string takes the lookup path of resolve_schema(). The library's char field with count
    // 12 comes out as one string of length 12, not as 12 strings.
    const SchemaSpec s = resolve_schema(json("sensor@2"), false, kSlot, extra());
    EXPECT_TRUE(s.has_schema);
    EXPECT_EQ(s.expose_as, SchemaSpec::ExposeAs::Ctypes);
    EXPECT_EQ(s.packing, "aligned");
    ASSERT_EQ(s.fields.size(), 3u);
    EXPECT_EQ(s.fields[0].type_str, "float64");
    EXPECT_EQ(s.fields[0].count, 1u);
    EXPECT_EQ(s.fields[0].length, 0u);
    EXPECT_EQ(s.fields[1].name, "tag");
    EXPECT_EQ(s.fields[1].type_str, "string");
    EXPECT_EQ(s.fields[1].count, 1u);
    EXPECT_EQ(s.fields[1].length, 12u);
    EXPECT_EQ(s.fields[2].type_str, "int16");
    EXPECT_EQ(s.fields[2].count, 4u);
    std::string text;
    append_schema_canonical(text, "", s);
    // Each field reads name:type:count:length, so the converted tag gives tag:string:1:12.
    EXPECT_EQ(text, "ts:float64:1:0|tag:string:1:12|vals:int16:4:0");
}

TEST_F(NamedSchema, FlexzoneSelection) {
    // The same entry has three slot fields, so a single field shows that the flag chose the
    // flexzone.
    const SchemaSpec s = resolve_named_schema("sensor@2", true, kFlexzone, extra());
    ASSERT_EQ(s.fields.size(), 1u);
    EXPECT_EQ(s.fields[0].name, "gain");
}

TEST_F(NamedSchema, FoundThroughTheSchemaPathVariable) {
    // The list starts with a folder that does not exist, which must not end the search. No extra
    // directory is passed, so the variable alone leads to the file.
    setenv("QUORVANE_SCHEMA_PATH", ("/nonexistent:" + (hub_dir_ / "schemas").string()).c_str(), 1);
    const SchemaSpec s = resolve_named_schema("noflex@1", false, kSlot, {});
    ASSERT_EQ(s.fields.size(), 1u);
    EXPECT_EQ(s.fields[0].name, "v");
}

TEST_F(NamedSchema, NotFoundTexts) {
    EXPECT_EQ(error_of([&] { resolve_named_schema("sensor@3", false, kSlot, extra()); }),
              "Producer config: 'slot_schema': Named schema 'sensor@3' not found in schema library");
    // The id alone is not the entry id.
    EXPECT_EQ(error_of([&] { resolve_named_schema("sensor", false, kSlot, extra()); }),
              "Producer config: 'slot_schema': Named schema 'sensor' not found in schema library");
    // Here the entry is found but lacks the requested part, which gives a different message from a
    // failed lookup.
    EXPECT_EQ(error_of([&] { resolve_named_schema("noflex@1", true, kFlexzone, extra()); }),
              "Producer config: 'flexzone_schema': Named schema 'noflex@1' has no flexzone fields");
    EXPECT_EQ(error_of([&] { resolve_named_schema("onlyflex@1", false, kSlot, extra()); }),
              "Producer config: 'slot_schema': Named schema 'onlyflex@1' has no slot fields");
}

TEST_F(NamedSchema, SeparatorInALibraryFieldNameIsRefused) {
    // Both characters separate parts of the canonical text, so library names are held to the same
    // rule as inline ones. This message carries no config prefix.
    EXPECT_EQ(error_of([&] { resolve_named_schema("barname@1", false, kSlot, extra()); }),
              "Schema: field name 'a|b' must not contain ':' or '|'");
}

} // namespace
} // namespace quorvane::scripting
