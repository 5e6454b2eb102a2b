// ModuleDef: limits, callback wrapping and the moved-from state. Pure data,
// no manager involved, so everything runs in-process.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "utils/module_def.hpp"
#include "utils/service/lifecycle_internal.hpp"

namespace quorvane::utils {
namespace {

using namespace std::chrono_literals;
using lifecycle_internal::ModuleDefAccess;

// Callbacks record what they were given; plain functions, as the API wants.
std::string g_calls;
// Kept apart from g_calls because a null argument and an empty one both leave the same text there,
// for example "a:;".
bool g_saw_null = false;

// Appends its letter, the argument and a semicolon, so a sequence of calls reads as one string
// such as "a:s;b:t;".
void record_a(const char *arg) {
    g_saw_null = arg == nullptr;
    g_calls += std::string("a:") + (arg ? arg : "") + ";";
}
// Differs from record_a only in its letter, which lets a test see which of two callbacks a
// definition has kept.
void record_b(const char *arg) {
    g_saw_null = arg == nullptr;
    g_calls += std::string("b:") + (arg ? arg : "") + ";";
}

class ModuleDefTest : public ::testing::Test {
protected:
    // The recorders write to globals that outlive a test, so each test has to start from a clean
    // state.
    void SetUp() override {
        g_calls.clear();
        g_saw_null = false;
    }
    // Dereferences the pointer without a check, so it is valid only for a definition that still
    // has its contents. Tests of the moved-from state compare ModuleDefAccess::impl with nullptr
    // instead.
    static ModuleDefImpl &impl(ModuleDef &def) { return *ModuleDefAccess::impl(def); }
};

// ---- name and dependency limits -------------------------------------------

struct LimitCase {
    const char *label;
    size_t length;
    bool throws;
    const char *what; // expected exception text
};

class ModuleNameLimit : public ::testing::TestWithParam<LimitCase> {};

// The exception type depends on the kind of error: invalid_argument for an empty name and
// length_error for one that is too long. Each handler checks the length as well, so the right text
// under the wrong type still fails.
TEST_P(ModuleNameLimit, ConstructorChecksLength) {
    const auto &c = GetParam();
    const std::string name(c.length, 'n');
    if (!c.throws) {
        ModuleDef def(name);
        EXPECT_EQ(ModuleDefAccess::impl(def)->name, name);
        return;
    }
    try {
        ModuleDef def(name);
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(c.length, 0u);
        EXPECT_STREQ(e.what(), c.what);
    } catch (const std::length_error &e) {
        EXPECT_GT(c.length, 0u);
        EXPECT_STREQ(e.what(), c.what);
    }
}

// The lengths sit on both sides of each boundary: 0 is refused and 1 accepted, 256 accepted and
// 257 refused.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ModuleNameLimit,
    ::testing::Values(LimitCase{"empty", 0, true, "Lifecycle: module name must not be empty."},
                      LimitCase{"one", 1, false, ""}, LimitCase{"max", 256, false, ""},
                      LimitCase{"over", 257, true, "Lifecycle: module name exceeds maximum of 256 characters."}),
    [](const auto &info) { return std::string(info.param.label); });

// The second argument is placed in the message, so one check can serve several callers and still
// say which value was wrong.
TEST(ValidateModuleName, NamesTheCheckedValue) {
    using lifecycle_internal::validate_module_name;
    EXPECT_NO_THROW(validate_module_name("quorvane::utils::Logger", "load_module name"));
    // Only the length is checked; spaces and other characters are allowed in a name.
    EXPECT_NO_THROW(validate_module_name("name with spaces", "load_module name"));
    try {
        validate_module_name("", "load_module name");
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Lifecycle: load_module name must not be empty.");
    }
    try {
        validate_module_name(std::string(257, 'x'), "unload_module name");
        FAIL();
    } catch (const std::length_error &e) {
        EXPECT_STREQ(e.what(), "Lifecycle: unload_module name exceeds maximum of 256 characters.");
    }
}

TEST_F(ModuleDefTest, DependencyLimitsAndRepeats) {
    ModuleDef def("M");
    def.add_dependency(std::string(256, 'd'));
    // An empty dependency name is dropped without an error, unlike an empty module name, and is
    // therefore absent from the expected list.
    def.add_dependency("");
    def.add_dependency("X");
    def.add_dependency("X");
    def.add_dependency("M"); // own name: accepted here, the manager judges it
    try {
        def.add_dependency(std::string(257, 'd'));
        FAIL();
    } catch (const std::length_error &e) {
        EXPECT_STREQ(e.what(), "Lifecycle: dependency name exceeds maximum length.");
    }
    // Five calls succeed and four entries remain. Repeats are kept in call order, and the refused
    // name of 257 characters leaves no trace.
    const std::vector<std::string> expected{std::string(256, 'd'), "X", "X", "M"};
    EXPECT_EQ(impl(def).dependencies, expected);
}

// ---- callback arguments ---------------------------------------------------

TEST_F(ModuleDefTest, ArgumentLimitIs1024Bytes) {
    ModuleDef def("M");
    const std::string max(1024, 'a');
    const std::string over(1025, 'a');
    EXPECT_NO_THROW(def.set_startup(record_a, max));
    EXPECT_NO_THROW(def.set_shutdown(record_a, 5ms, max));
    try {
        // The refused calls use record_b and 9 ms, both different from the accepted ones. A setter
        // that stored something before checking the length would show up below as "b:" or as the
        // wrong limit.
        def.set_startup(record_b, over);
        FAIL();
    } catch (const std::length_error &e) {
        EXPECT_STREQ(e.what(), "Lifecycle: startup argument length exceeds MAX_CALLBACK_PARAM_STRLEN.");
    }
    try {
        def.set_shutdown(record_b, 9ms, over);
        FAIL();
    } catch (const std::length_error &e) {
        EXPECT_STREQ(e.what(), "Lifecycle: shutdown argument length exceeds MAX_CALLBACK_PARAM_STRLEN.");
    }
    // A throwing setter changed nothing.
    EXPECT_EQ(impl(def).shutdown_timeout, 5ms);
    // Running the callbacks proves that the full 1024 bytes reach them uncut.
    impl(def).startup();
    impl(def).shutdown();
    EXPECT_EQ(g_calls, "a:" + max + ";a:" + max + ";");
}

TEST_F(ModuleDefTest, OverlongArgumentWithNullFunctionIsIgnored) {
    ModuleDef def("M");
    // The null function is tested before the length, so 5000 bytes, far above the limit of 1024,
    // cause no exception and no callback is stored.
    EXPECT_NO_THROW(def.set_startup(nullptr, std::string(5000, 'a')));
    EXPECT_NO_THROW(def.set_shutdown(nullptr, 5ms, std::string(5000, 'a')));
    EXPECT_FALSE(impl(def).startup);
    EXPECT_FALSE(impl(def).shutdown);
}

TEST_F(ModuleDefTest, ArgumentForms) {
    ModuleDef def("M");
    def.set_startup(record_a);
    impl(def).startup();
    EXPECT_TRUE(g_saw_null);

    // An empty argument and a missing one must stay distinguishable to the callback: the call
    // without an argument above delivered a null pointer.
    def.set_startup(record_a, "");
    impl(def).startup();
    EXPECT_FALSE(g_saw_null); // empty argument: empty string, not null

    def.set_shutdown(record_b, 7ms, "quorvane::hub::Producer::ch1");
    impl(def).shutdown();
    // The second call shows that the stored argument is not used up by the first.
    impl(def).shutdown();
    EXPECT_EQ(g_calls, "a:;a:;b:quorvane::hub::Producer::ch1;b:quorvane::hub::Producer::ch1;");
    EXPECT_EQ(impl(def).shutdown_timeout, 7ms);
}

TEST_F(ModuleDefTest, NullFunctionKeepsEarlierCallbackAndLimit) {
    ModuleDef def("M");
    def.set_startup(record_a, "s");
    def.set_shutdown(record_b, 100ms, "t");
    def.set_startup(nullptr);
    // A null function makes the whole call a no-op, including its limit: the 100 ms set with the
    // earlier callback must survive the 500 ms passed here.
    def.set_shutdown(nullptr, 500ms);
    EXPECT_EQ(impl(def).shutdown_timeout, 100ms);
    impl(def).startup();
    impl(def).shutdown();
    EXPECT_EQ(g_calls, "a:s;b:t;");

    // A later valid call replaces both callback and limit.
    def.set_shutdown(record_a, 200ms);
    EXPECT_EQ(impl(def).shutdown_timeout, 200ms);
}

TEST_F(ModuleDefTest, Defaults) {
    ModuleDef def("M");
    EXPECT_TRUE(impl(def).dependencies.empty());
    EXPECT_FALSE(impl(def).startup);
    EXPECT_FALSE(impl(def).shutdown);
    // Zero is only the initial value; set_shutdown with a valid function replaces it together with
    // the callback.
    EXPECT_EQ(impl(def).shutdown_timeout, 0ms);
    EXPECT_FALSE(impl(def).is_persistent);
    def.set_as_persistent(true);
    EXPECT_TRUE(impl(def).is_persistent);
}

// ---- move and take ----------------------------------------------------------

TEST_F(ModuleDefTest, MovedFromDefinitionIgnoresEverySetter) {
    ModuleDef a("A");
    a.add_dependency("D");
    ModuleDef b(std::move(a));
    EXPECT_EQ(ModuleDefAccess::impl(a), nullptr);
    // The overlong strings would make these setters throw on a live definition. Here the missing
    // contents must be noticed before any length is checked.
    EXPECT_NO_THROW(a.add_dependency(std::string(300, 'x')));
    EXPECT_NO_THROW(a.set_startup(record_a, std::string(2000, 'x')));
    EXPECT_NO_THROW(a.set_shutdown(record_a, 1ms, std::string(2000, 'x')));
    a.set_startup(record_a);
    a.set_shutdown(record_a, 1ms);
    a.set_as_persistent(true);
    // With nothing to take the result is an empty optional, which lets a caller skip the
    // definition without a separate test.
    EXPECT_FALSE(ModuleDefAccess::take(a).has_value());
    EXPECT_EQ(impl(b).name, "A");
    EXPECT_EQ(impl(b).dependencies, std::vector<std::string>{"D"});

    ModuleDef c("C");
    // Move assignment discards what c held, here the name "C", and leaves b in the same null state
    // as move construction leaves its source.
    c = std::move(b);
    EXPECT_EQ(impl(c).name, "A");
    EXPECT_EQ(ModuleDefAccess::impl(b), nullptr);
} // destroying the moved-from definitions is safe

TEST_F(ModuleDefTest, TakeMovesContentsAndEmptiesTheDefinition) {
    ModuleDef def("Mod");
    def.add_dependency("Dep");
    def.set_startup(record_a, "x");
    def.set_shutdown(record_b, 42ms);
    def.set_as_persistent(true);
    // Unlike a C++ move, take leaves the definition with a valid but cleared implementation
    // object, so impl(def) can still be used afterwards.
    auto rec = ModuleDefAccess::take(def);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->name, "Mod");
    EXPECT_EQ(rec->dependencies, std::vector<std::string>{"Dep"});
    EXPECT_EQ(rec->shutdown_timeout, 42ms);
    EXPECT_TRUE(rec->is_persistent);
    // The callback travels with its bound argument and still works from the record after the
    // definition has been emptied.
    rec->startup();
    EXPECT_EQ(g_calls, "a:x;");

    // A fatal check, because the lines below dereference this pointer.
    ASSERT_NE(ModuleDefAccess::impl(def), nullptr);
    EXPECT_TRUE(impl(def).name.empty());
    EXPECT_TRUE(impl(def).dependencies.empty());
    EXPECT_FALSE(impl(def).startup);
    EXPECT_FALSE(impl(def).shutdown);
}

} // namespace
} // namespace quorvane::utils
