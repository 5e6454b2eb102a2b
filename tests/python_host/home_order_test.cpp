/*
 * Checks which directory is taken as the Python home of an installation prefix, and how a host
 * started inside such a prefix behaves. The table test calls find_python_home directly, with a
 * child process per row because the environment is part of the input. The fixture tests go
 * further: they copy the probe program into a throw-away prefix, exec it there and judge its exit
 * code and printed lines. Both groups compare the failure text with the string built by
 * nine_lines.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "scripting/python/python_runtime.hpp"
#include "test_role_host.hpp"
#include "support/test_helpers.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;

// Builds the full error text for a prefix without a home, the blank line and the final newline
// included. Callers compare it for equality, so even a changed space fails them.
std::string nine_lines(const fs::path &prefix) {
    const std::string cfg = (prefix / "config" / "quorvane.json").string();
    const std::string opt = (prefix / "opt" / "python").string();
    return "PythonScriptHost: cannot locate a Python installation.\n"
           "  Checked:\n"
           "    1. $QUORVANE_PYTHON_HOME (not set or invalid)\n"
           "    2. " + cfg + " (missing or no python_home)\n"
           "    3. " + opt + " (not found)\n"
           "\n"
           "  For standalone builds:  place a Python runtime under " + opt + " (the build bundles none)\n"
           "  For system Python:      create " + cfg + " with:\n"
           "    {\"python_home\": \"/usr/local\"}\n";
}

// Plain pointers, because null and empty are different inputs: a null env is an unset variable and
// "" one set to nothing; a null config is no file and "" a file of zero bytes.
struct HomeCase {
    const char *label;
    const char *env;      // null: unset; "@x" means <prefix>/x as an absolute path
    const char *config;   // null: no quorvane.json
    bool opt_python;      // <prefix>/opt/python exists
    const char *expected; // relative to the prefix; null: nothing found
};

// The rows show the order environment, quorvane.json, opt/python. An unusable candidate is passed
// over without an error: "@afile" names a regular file, so the home from the config wins. Only the
// last row lacks opt/python, so it alone must end in the exception.
const HomeCase kHomeCases[] = {
    {"env names a directory", "@envhome", R"({"python_home":"cfghome"})", true, "envhome"},
    {"env names a file", "@afile", R"({"python_home":"cfghome"})", true, "cfghome"},
    {"env names a missing path", "@missing", nullptr, true, "opt/python"},
    {"env relative to the prefix", "envhome", nullptr, true, "envhome"},
    {"env empty", "", R"({"python_home":"cfghome"})", true, "cfghome"},
    {"config absolute", nullptr, "@", true, "cfghome"},
    {"config invalid json", nullptr, "{not json", true, "opt/python"},
    {"config array", nullptr, R"(["cfghome"])", true, "opt/python"},
    {"config number", nullptr, R"({"python_home":3})", true, "opt/python"},
    {"config empty home", nullptr, R"({"python_home":""})", true, "opt/python"},
    {"config empty file", nullptr, "", true, "opt/python"},
    {"config names a missing dir", nullptr, R"({"python_home":"nope"})", true, "opt/python"},
    {"nothing at all", "@missing", "[]", false, nullptr},
};

// Each case runs in its own process: the order reads the environment.
TEST(PythonHomeOrder, Table) {
    for (const HomeCase &c : kHomeCases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const fs::path prefix = tmp / "prefix";
        fs::create_directories(prefix / "envhome");
        fs::create_directories(prefix / "cfghome");
        write_file(prefix / "afile", "x");
        if (c.opt_python)
            fs::create_directories(prefix / "opt" / "python");
        if (c.config) {
            std::string text = c.config;
            // The absolute path is known only once the temporary directory exists, so "@" stands
            // for a whole file naming <prefix>/cfghome in full.
            if (text == "@")
                text = R"({"python_home":")" + (prefix / "cfghome").string() + R"("})";
            write_file(prefix / "config" / "quorvane.json", text);
        }
        const ChildResult r = run_in_child([&] {
            if (!c.env) {
                unsetenv("QUORVANE_PYTHON_HOME");
            } else {
                // "@missing" becomes <prefix>/missing, while "envhome" stays relative and must be
                // resolved against the prefix.
                std::string env = c.env;
                if (!env.empty() && env[0] == '@')
                    env = (prefix / env.substr(1)).string();
                setenv("QUORVANE_PYTHON_HOME", env.c_str(), 1);
            }
            try {
                const fs::path home = scripting::find_python_home(prefix);
                if (!c.expected) {
                    std::printf("unexpected home %s\n", home.c_str());
                    return 1;
                }
                // Path comparison goes by the text of the elements and follows no links.
                if (home != prefix / c.expected) {
                    std::printf("home %s, expected %s\n", home.c_str(), (prefix / c.expected).c_str());
                    return 1;
                }
                return 0;
            } catch (const std::runtime_error &e) {
                // A throw passes only in a row with no expected home, and only with the exact
                // text.
                if (c.expected || e.what() != nine_lines(prefix)) {
                    std::printf("error: %s\n", e.what());
                    return 1;
                }
                return 0;
            }
        });
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.output;
    }
}

// The probe program copied to <prefix>/bin, so that the host sees <prefix>
// as its installation prefix.
class InstalledProbe : public ::testing::Test {
protected:
    void SetUp() override {
        prefix_ = tmp_ / "prefix";
        fs::create_directories(prefix_ / "bin");
        probe_ = prefix_ / "bin" / "python_host_probe";
        fs::copy_file(QVR_PROBE_PATH, probe_);
        fs::permissions(probe_, fs::perms::owner_all);
        role_ = tmp_ / "role";
        write_file(role_ / "script" / "python" / "__init__.py",
                   "import sys\n"
                   "print('PREFIX=' + sys.prefix, flush=True)\n"
                   "print('PATHS=' + '|'.join(sys.path), flush=True)\n"
                   "def on_produce(api, slot, fz, msgs):\n    return True\n");
    }

    // Runs the probe with QUORVANE_PYTHON_HOME as given (null: unset).
    ChildResult run(const char *python_home, const char *venv = nullptr) {
        return run_in_child([&] {
            if (python_home)
                setenv("QUORVANE_PYTHON_HOME", python_home, 1);
            else
                unsetenv("QUORVANE_PYTHON_HOME");
            if (venv)
                setenv("QVR_PROBE_VENV", venv, 1);
            else
                unsetenv("QVR_PROBE_VENV");
            // On success exec does not return, and the exit code is the probe's own: 0 for a
            // loaded script, 3 for an exception out of start-up. The 127 below means that exec
            // failed; the probe does not use that code.
            execl(probe_.c_str(), probe_.c_str(), role_.c_str(), static_cast<char *>(nullptr));
            return 127;
        });
    }

    TempDir tmp_;
    fs::path prefix_;
    fs::path probe_;
    fs::path role_;
};

TEST_F(InstalledProbe, BundledOptPythonIsTheLastCandidate) {
    fs::create_directories(prefix_ / "opt");
    fs::create_directory_symlink("/usr", prefix_ / "opt" / "python");
    const ChildResult r = run(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // opt/python is a link to /usr, yet sys.prefix must show the link's own path: the home is
    // handed on unresolved.
    EXPECT_NE(r.output.find("PREFIX=" + (prefix_ / "opt" / "python").string()), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("STARTUP_OK loaded=1"), std::string::npos) << r.output;
}

TEST_F(InstalledProbe, InstallationFileNamesTheHome) {
    write_file(prefix_ / "config" / "quorvane.json", R"({"python_home": "/usr"})");
    const ChildResult r = run(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The newline is part of the check: without it, a prefix of /usr/local would match too.
    EXPECT_NE(r.output.find("PREFIX=/usr\n"), std::string::npos) << r.output;
}

TEST_F(InstalledProbe, NoHomeThrowsTheNineLinesOutOfStartup) {
    const ChildResult r = run(nullptr);
    EXPECT_EQ(r.exit_code, 3) << r.output;
    // Equality over the whole output also proves that nothing else was printed before the failure.
    EXPECT_EQ(r.output, "STARTUP_ERROR:\n" + nine_lines(prefix_));
}

TEST_F(InstalledProbe, VenvSitePackagesAreAdded) {
    const fs::path env_dir = prefix_ / "opt" / "python" / "venvs" / "lab";
    const ChildResult made = run_in_child([&] {
        execl("/usr/bin/python3.11", "/usr/bin/python3.11", "-m", "venv", "--without-pip", env_dir.c_str(),
              static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The home comes from the variable because opt/python now exists but holds only venvs. The
    // venv is still looked up under the prefix, not under /usr.
    const ChildResult r = run("/usr", "lab");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find((env_dir / "lib" / "python3.11" / "site-packages").string()), std::string::npos)
        << r.output;
}

TEST_F(InstalledProbe, VenvErrors) {
    const fs::path venvs = prefix_ / "opt" / "python" / "venvs";
    ChildResult r = run("/usr", "absent");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "STARTUP_ERROR:\nPythonScriptHost: virtual environment 'absent' not found at '" +
                            (venvs / "absent").string() +
                            "'. Create it with: quorvane-pyenv create-venv absent. Here, create it with: python3.11 "
                            "-m venv --without-pip " +
                            (venvs / "absent").string());

    fs::create_directories(venvs / "nolib");
    r = run("/usr", "nolib");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "STARTUP_ERROR:\nPythonScriptHost: venv 'nolib' exists but site-packages not found at '" +
                            (venvs / "nolib").string() +
                            "'. The venv may be corrupted \xe2\x80\x94 recreate with: quorvane-pyenv remove-venv "
                            "nolib && quorvane-pyenv create-venv nolib. Here, remove it and create it again with: "
                            "python3.11 -m venv --without-pip " +
                            (venvs / "nolib").string());

    fs::create_directories(venvs / "nosite" / "lib" / "python3.11");
    r = run("/usr", "nosite");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.output.find("site-packages not found at '" +
                            (venvs / "nosite" / "lib" / "python3.11" / "site-packages").string() + "'"),
              std::string::npos)
        << r.output;
}

} // namespace
} // namespace quorvane::test
