// JsonConfig between real processes: init under another process's lock,
// writers taking turns, and writers killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "config_test_util.hpp"
#include "support/cross_process.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/file_lock.hpp"
#include "utils/json_config.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
using nlohmann::json;
using quorvane::utils::FileLock;
using quorvane::utils::JsonConfig;
using namespace std::chrono_literals;

// Lets separate processes work on one JSON file and checks that a reader finds a whole document at
// each look. The first case orders two children with pipes, the second lets two writers commit at
// their own pace, and the third kills a writer that commits without end. The children report
// through their exit codes or, when killed, through the signal, and the parent then parses the
// file itself.
TEST(JsonConfigProcesses, InitWaitsForTheLockAndLoadsWhatAppeared) {
    qt::TempDir tmp;
    const auto target = tmp / "late.json";
    // Made before the children are started, so that each child inherits the ends it needs.
    qt::Pipe held, initing, go;
    const pid_t a = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            FileLock lock(target, false, true);
            // Sent with the lock already taken; B is started after this signal and therefore meets
            // a locked file.
            held.signal();
            go.wait();
            JsonConfig::atomic_write_json(target, json{{"a", 1}});
        },
        qt::ScenarioSetup().with_file_config());
    ASSERT_TRUE(held.wait());
    const pid_t b = qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            // Sent just before the constructor, as B cannot signal while it is blocked inside it.
            // The parent's pause of 200 ms gives B time to reach the lock.
            initing.signal();
            std::error_code ec;
            JsonConfig cfg(target, true, &ec);
            EXPECT_FALSE(ec) << ec.message();
            // B must find A's document, not an empty one: it has to look at the file after it gets
            // the lock, not before.
            EXPECT_EQ(cfg.lock_for_read()->json(), json({{"a", 1}}));
        },
        qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure));
    ASSERT_TRUE(initing.wait());
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(target)); // B has not written {} meanwhile
    go.signal();
    const auto rb = qt::wait_child(b);
    const auto ra = qt::wait_child(a);
    EXPECT_TRUE(rb.exited && rb.exit_code == 0);
    EXPECT_TRUE(ra.exited && ra.exit_code == 0);
    EXPECT_EQ(json::parse(qt::read_file(target)), json({{"a", 1}}));
}

TEST(JsonConfigProcesses, TwoWritersTakingTurnsAlwaysLeaveOneWholeDocument) {
    qt::TempDir tmp;
    const auto target = tmp / "turns.json";
    constexpr int kCommits = 40;
    std::vector<pid_t> writers;
    for (int id = 0; id < 2; ++id) {
        writers.push_back(qt::spawn_logged_scenario(
            [&, id](const qt::ScenarioLog &) {
                JsonConfig cfg(target, true);
                for (int i = 0; i < kCommits; ++i) {
                    ASSERT_TRUE(cfg.reload());
                    auto w = cfg.lock_for_write();
                    // The turn sets all three keys, so it makes no difference which writer's
                    // document the reload brought in.
                    w->json()["writer"] = id;
                    w->json()["n"] = i;
                    w->json()["pad"] = std::string(20000, static_cast<char>('a' + id));
                    ASSERT_TRUE(w->commit());
                    const json seen = json::parse(qt::read_file(target)); // throws on a torn file
                    ASSERT_TRUE(seen.contains("writer"));
                    // The padding is 20000 characters long from either writer, so the check holds
                    // whichever of them wrote the document that was read.
                    ASSERT_EQ(seen["pad"].get<std::string>().size(), 20000u);
                }
            },
            qt::ScenarioSetup().with_file_config().echoing_log(qt::LogEcho::OnFailure)));
    }
    for (const pid_t w : writers) {
        const auto r = qt::wait_child(w);
        EXPECT_TRUE(r.exited && r.exit_code == 0) << r.exit_code;
    }
    const json last = json::parse(qt::read_file(target));
    // Whichever writer commits last is in its final turn, so n is 39.
    EXPECT_EQ(last["n"], kCommits - 1);
    EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
}

namespace {

// The rows hold 256 times 4000, or 1,024,000 characters, which makes a write long enough to be
// interrupted. The two fills differ, so a mixture of both documents would equal neither.
json big_document(const char *which, char fill) {
    json doc = {{"which", which}, {"rows", json::array()}};
    for (int i = 0; i < 256; ++i) doc["rows"].push_back(std::string(4000, fill));
    return doc; // about 1 MiB of text
}

pid_t spawn_committer(const fs::path &target, const json &a, const json &b) {
    return qt::spawn_logged_scenario(
        [&](const qt::ScenarioLog &) {
            JsonConfig cfg(target, false);
            for (unsigned i = 0;; ++i) {
                auto w = cfg.lock_for_write();
                // The file starts out as a, so the first commit writes b and each later one
                // changes the content again. The loop has no end; the parent kills the child.
                w->json() = (i % 2 == 0) ? b : a;
                w->commit();
            }
        },
        qt::ScenarioSetup().with_file_config());
}

// Rounds that were killed earlier may have left temporaries, so a name counts only if it is not in
// the known set.
bool new_temporary_appeared(const fs::path &dir, const std::set<std::string> &known) {
    for (const auto &e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.find("crash.json.tmp.") != std::string::npos && !known.count(name)) return true;
    }
    return false;
}

} // namespace

TEST(JsonConfigProcesses, WriterKilledAtRandomMomentsLeavesAWholeDocument) {
    qt::TempDir tmp;
    const auto target = tmp / "crash.json";
    const json a = big_document("A", 'a');
    const json b = big_document("B", 'b');
    std::ofstream(target, std::ios::binary) << a.dump(4);
    // Unlike the 0600 of a new file, so a replacement that lost the mode would show.
    fs::permissions(target, fs::perms(0640));

    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> delay_ms(20, 400);
    constexpr int kRounds = 21;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = spawn_committer(target, a, b);
        if (round == kRounds - 1) {
            std::set<std::string> known;
            for (const auto &e : fs::directory_iterator(tmp.path())) known.insert(e.path().filename().string());
            // Stopped while its temporary is in place: on a busy machine the
            // write could otherwise finish between the look and the kill.
            const auto end = std::chrono::steady_clock::now() + qt::scaled(20s);
            bool held = false;
            while (!held && std::chrono::steady_clock::now() < end) {
                if (!new_temporary_appeared(tmp.path(), known)) continue;
                kill(child, SIGSTOP);
                int status = 0;
                // The temporary may have been renamed between the look and the stop, so it is
                // looked for again once waitpid reports the child as stopped. If it is gone, the
                // child goes on and the search is repeated.
                held = waitpid(child, &status, WUNTRACED) == child && WIFSTOPPED(status) &&
                       new_temporary_appeared(tmp.path(), known);
                if (!held) kill(child, SIGCONT);
            }
            EXPECT_TRUE(held);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        }
        // SIGKILL also ends a stopped process, so the last round needs no SIGCONT first.
        kill(child, SIGKILL);
        const auto r = qt::wait_child(child);
        EXPECT_TRUE(r.signaled);
        json now;
        ASSERT_NO_THROW(now = json::parse(qt::read_file(target)));
        // Either document is right, depending on whether the last rename took place before the
        // kill; what matters is that it is complete.
        EXPECT_TRUE(now == a || now == b);
        EXPECT_EQ(qt::file_mode(target), 0640u);
    }
    // The last writer died with its temporary in place; later writes leave
    // such leftovers alone.
    const int left = qt::temporaries_in(tmp.path());
    EXPECT_GE(left, 1);
    JsonConfig::atomic_write_json(target, a);
    // The same count as before shows that the write neither removed the leftovers nor added one of
    // its own.
    EXPECT_EQ(qt::temporaries_in(tmp.path()), left);
}
