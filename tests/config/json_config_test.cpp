/*
 * Exercises JsonConfig through its public calls and checks each outcome on several sides: the
 * returned bool, the error code, the document in memory, the file on disk and, for some failures,
 * the log text. Apart from the abort check, the test bodies run inside qt::in_config_child, which
 * hands them the log to search; those that need files share a temporary folder made outside the
 * child. The usual path is to bind a file, change the document through a write guard, then commit
 * or overwrite, and compare file, memory and dirty flag. A thread must give up its guard before it
 * calls reload or overwrite on the same object, which is why many guards here live in a short
 * block or a single expression.
 */
#include <sys/stat.h>
// JsonConfig in one process: error values and their log lines, binding and
// loading, guards, the dirty flag, transactions and moves.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config_test_util.hpp"
#include "support/test_helpers.hpp"
#include "utils/bounded_json.hpp"
#include "utils/file_lock.hpp"
#include "utils/json_config.hpp"

namespace fs = std::filesystem;
namespace qt = quorvane::test;
using nlohmann::json;
using quorvane::utils::JsonConfig;

// The abort would end the test process, so the constructor runs in a child and the parent inspects
// the signal and the output. The check only means something while the module is uninitialized in
// this process, which the first expectation pins down.
TEST(JsonConfigModule, ConstructorBeforeModuleAborts) {
    EXPECT_FALSE(JsonConfig::lifecycle_initialized());
    const auto r = qt::run_in_child([] {
        JsonConfig cfg;
        return 0;
    });
    EXPECT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.output.find("JsonConfig created before its module was initialized via LifecycleManager. Aborting."),
              std::string::npos)
        << r.output;
}

// Each row pairs one failing call with the errno it must report and, where there is one, the start
// of its log line. An empty log text means that no line is looked for.
TEST(JsonConfigErrors, ErrnoTableWithLogTexts) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        qt::write_file(tmp / "bad.json", "not json");
        qt::write_file(tmp / "real.json", "{}");
        fs::create_symlink(tmp / "real.json", tmp / "link.json");
        // A loaded deep document would later be copied and dumped recursively.
        qt::write_file(tmp / "deep.json", R"({"k":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
        // Opening a FIFO for reading normally blocks until a writer appears. The load has to turn
        // it down as not a regular file, or this case would hang instead of failing.
        ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
        struct Case {
            const char *what;
            std::function<bool(std::error_code *)> op;
            int expected;
            std::string log_text;
        } cases[] = {
            {"moved-from reload",
             [](std::error_code *ec) {
                 JsonConfig a;
                 JsonConfig b(std::move(a));
                 return a.reload(ec);
             },
             ENOTCONN, ""},
            {"nested guard",
             [&](std::error_code *ec) {
                 JsonConfig c(tmp / "c.json", true);
                 // The read guard is still held when the same thread asks for the write guard.
                 // Waiting would never end, so the request must come back empty with EDEADLK.
                 auto r = c.lock_for_read();
                 return c.lock_for_write(ec).has_value();
             },
             EDEADLK, ""},
            {"symbolic link",
             [&](std::error_code *ec) {
                 JsonConfig c;
                 return c.init(tmp / "link.json", false, ec);
             },
             EPERM,
             "JsonConfig::init: target '" + (tmp / "link.json").string() +
                 "' is a symbolic link, refusing to initialize."},
            {"parse error",
             [&](std::error_code *ec) {
                 JsonConfig c;
                 return c.init(tmp / "bad.json", false, ec);
             },
             EIO, "JsonConfig::private_load_from_disk_unsafe: JSON parse error or I/O failure: "},
            {"nesting past the bound",
             [&](std::error_code *ec) {
                 JsonConfig c;
                 return c.init(tmp / "deep.json", false, ec);
             },
             EIO, "JsonConfig::private_load_from_disk_unsafe: JSON parse error or I/O failure: "},
            {"fifo",
             [&](std::error_code *ec) {
                 JsonConfig c;
                 return c.init(tmp / "fifo.json", false, ec);
             },
             EIO, "JsonConfig::private_load_from_disk_unsafe: JSON parse error or I/O failure: not a regular file"},
            {"commit unbound",
             [](std::error_code *ec) {
                 JsonConfig c;
                 // The guard itself is valid here; what is lacking is a file to write to. That
                 // gives EINVAL, whereas a guard without an object gives ENOTCONN.
                 auto w = c.lock_for_write();
                 return w->commit(ec);
             },
             EINVAL, ""},
            {"unknown transaction",
             [](std::error_code *ec) {
                 JsonConfig c;
                 return c.release_transaction(99, ec);
             },
             EINVAL, ""},
        };
        // Every operation runs twice, first with an error code and then with a null pointer. The
        // lambdas build their own JsonConfig on each call, so the second run does not inherit
        // state from the first.
        for (auto &c : cases) {
            SCOPED_TRACE(c.what);
            std::error_code ec;
            EXPECT_FALSE(c.op(&ec));
            EXPECT_EQ(ec, qt::errno_error(c.expected));
            EXPECT_FALSE(c.op(nullptr)); // a null error pointer is fine
            if (!c.log_text.empty()) {
                EXPECT_TRUE(log.wait_for(c.log_text, std::chrono::milliseconds(2000)));
            }
        }
    });
}

// After a move the source must refuse every operation with ENOTCONN, init included, so it cannot
// be bound again that way. The plain queries have no error to report and answer with an empty path
// or false.
TEST(JsonConfigErrors, MovedFromObjectAnswersNotConnectedEverywhere) {
    qt::in_config_child([](const qt::ScenarioLog &) {
        JsonConfig a;
        JsonConfig b(std::move(a));
        std::error_code ec;
        EXPECT_FALSE(a.init("/tmp/whatever.json", false, &ec));
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        EXPECT_FALSE(a.overwrite(&ec));
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        EXPECT_FALSE(a.lock_for_read(&ec));
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        EXPECT_FALSE(a.lock_for_write(&ec));
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        // A refused transaction still returns a proxy, recognizable by its null owner and id 0.
        // Issued ids start at 1, so 0 cannot be mistaken for a real one.
        const auto proxy = a.transaction(JsonConfig::AccessFlags::ReadOnly, &ec);
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        EXPECT_EQ(proxy.owner, nullptr);
        EXPECT_EQ(proxy.id, 0u);
        EXPECT_TRUE(a.config_path().empty());
        EXPECT_FALSE(a.is_initialized());
        EXPECT_FALSE(a.is_dirty());
    });
}

// With creation requested, the constructor leaves a file of exactly two bytes, readable and
// writable by its owner alone. Memory and file already agree at that point, so the object starts
// clean.
TEST(JsonConfigInit, CreateWritesEmptyObjectOwnerOnly) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        std::error_code ec;
        JsonConfig cfg(tmp / "new.json", true, &ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(qt::read_file(tmp / "new.json"), "{}");
        EXPECT_EQ(qt::file_mode(tmp / "new.json"), 0600u);
        EXPECT_TRUE(cfg.is_initialized());
        EXPECT_TRUE(cfg.has_path());
        EXPECT_FALSE(cfg.is_dirty());
        EXPECT_EQ(cfg.lock_for_read()->json(), json::object());

        // A regular file stands where the target's parent folder would have to be. The exact error
        // value is left open; only a nonzero code and the absence of the target are required.
        qt::write_file(tmp / "plain", "");
        JsonConfig blocked; // the file's folder cannot exist: its lock fails
        EXPECT_FALSE(blocked.init(tmp / "plain" / "x.json", true, &ec));
        EXPECT_NE(ec.value(), 0);
        EXPECT_FALSE(fs::exists(tmp / "plain" / "x.json"));
    });
}

// Without creation a missing file is no error: the object binds to the path and holds an empty
// object. Init still leaves traces, since the parent folders and the lock file beside the target
// come into being while the target itself does not.
TEST(JsonConfigInit, MissingFileWithoutCreateLoadsEmptyAndWritesNothing) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "deep" / "er" / "none.json";
        JsonConfig cfg;
        std::error_code ec;
        EXPECT_TRUE(cfg.init(target, false, &ec));
        EXPECT_EQ(cfg.config_path(), target);
        EXPECT_EQ(cfg.lock_for_read()->json(), json::object());
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::exists(tmp / "deep" / "er" / "none.json.lock"));
    });
}

// The link points at the very file the object is bound to, so the refusal concerns the link and
// not its destination. A failed init must leave the former path in place.
TEST(JsonConfigInit, SymbolicLinkKeepsEarlierBinding) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        qt::write_file(tmp / "first.json", "{\"a\":1}");
        fs::create_symlink(tmp / "first.json", tmp / "l.json");
        JsonConfig cfg(tmp / "first.json", false);
        std::error_code ec;
        EXPECT_FALSE(cfg.init(tmp / "l.json", false, &ec));
        EXPECT_EQ(cfg.config_path(), tmp / "first.json");
    });
}

// Parsing stops after the first complete value, so {"a": 1} loads despite the unfinished text
// behind it. An empty file holds no value at all and fails the load; the document read earlier
// then stays in memory.
TEST(JsonConfigLoad, TrailingTextIgnoredEmptyFileFailsKeepingDocument) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        qt::write_file(tmp / "t.json", "{\"a\": 1} and then some [");
        JsonConfig cfg(tmp / "t.json", false);
        EXPECT_EQ(cfg.lock_for_read()->json(), json({{"a", 1}}));
        qt::write_file(tmp / "t.json", "");
        std::error_code ec;
        EXPECT_FALSE(cfg.reload(&ec));
        EXPECT_EQ(ec, qt::errno_error(EIO));
        EXPECT_EQ(cfg.lock_for_read()->json(), json({{"a", 1}}));
        JsonConfig on_folder;
        EXPECT_FALSE(on_folder.init(tmp.path(), false, &ec));
        EXPECT_EQ(ec, qt::errno_error(EIO));
        // Byte 0xE9 opens a three-byte sequence in UTF-8, but a quotation mark follows where a
        // continuation byte is due. The text is therefore invalid and the load fails with EIO.
        qt::write_file(tmp / "latin1.json", "{\"a\": \"caf\xe9\"}");
        EXPECT_FALSE(cfg.init(tmp / "latin1.json", false, &ec));
        EXPECT_EQ(ec, qt::errno_error(EIO));
    });
}

// Nesting is judged per object and per thread: while one read guard is held, the same thread gets
// EDEADLK for any further guard, reload or overwrite on that object. A guard on another object and
// a reader in another thread are both admitted.
TEST(JsonConfigGuards, NestingAndReadersInTwoThreads) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        JsonConfig cfg(tmp / "g.json", true);
        JsonConfig other(tmp / "o.json", true);
        std::error_code ec;
        {
            auto r = cfg.lock_for_read(&ec);
            ASSERT_TRUE(r);
            EXPECT_FALSE(cfg.lock_for_read(&ec));
            EXPECT_EQ(ec, qt::errno_error(EDEADLK));
            EXPECT_FALSE(cfg.lock_for_write(&ec));
            EXPECT_EQ(ec, qt::errno_error(EDEADLK));
            EXPECT_FALSE(cfg.reload(&ec)); // would wait for its own guard
            EXPECT_EQ(ec, qt::errno_error(EDEADLK));
            EXPECT_FALSE(cfg.overwrite(&ec));
            EXPECT_EQ(ec, qt::errno_error(EDEADLK));
            auto w_other = other.lock_for_write(&ec); // other objects nest freely
            EXPECT_TRUE(w_other);

            std::atomic<bool> second_reader{false};
            std::thread t([&] {
                auto r2 = cfg.lock_for_read();
                second_reader = r2.has_value();
            });
            // The first read guard is still alive during this join. If readers excluded each
            // other, the second thread would wait for a guard that is released only after the
            // join, and the test would hang.
            t.join();
            EXPECT_TRUE(second_reader.load());
        }
        EXPECT_TRUE(cfg.reload(&ec)); // released: allowed again
        EXPECT_TRUE(cfg.lock_for_write(&ec));
    });
}

// Default-constructed guards belong to no object. Reading through one yields null, and writing
// goes to a scratch document that can be read back from the guard but not committed.
TEST(JsonConfigGuards, EmptyGuardsGiveScratchAndNull) {
    qt::in_config_child([](const qt::ScenarioLog &) {
        JsonConfig::ReadLock r;
        EXPECT_TRUE(r.json().is_null());
        JsonConfig::WriteLock w;
        w.json()["scratch"] = 1;
        EXPECT_EQ(w.json(), json({{"scratch", 1}}));
        std::error_code ec;
        EXPECT_FALSE(w.commit(&ec));
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
    });
}

// Follows the dirty flag through the three calls that clear it: commit, reload and overwrite. The
// first and last bring the file up to memory, while reload brings memory back to the file.
TEST(JsonConfigCommit, CommitEmptiesGuardAndTracksDirtyFlag) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "d.json";
        JsonConfig cfg(target, true);
        EXPECT_FALSE(cfg.is_dirty());
        auto w = cfg.lock_for_write();
        w->json()["k"] = {1, "two"};
        // The flag is already set while the write guard is held and before anything is committed,
        // so it reports unsaved changes and not merely guards that were dropped.
        EXPECT_TRUE(cfg.is_dirty());
        std::error_code ec;
        EXPECT_TRUE(w->commit(&ec));
        EXPECT_FALSE(ec);
        EXPECT_FALSE(cfg.is_dirty());
        EXPECT_FALSE(w->commit(&ec)); // the guard is empty now
        EXPECT_EQ(ec, qt::errno_error(ENOTCONN));
        EXPECT_EQ(qt::read_file(target), json({{"k", {1, "two"}}}).dump(4));

        // The temporary guard is released at the end of this statement without a commit. The
        // change stays in memory and marks the object dirty, until the reload discards it.
        cfg.lock_for_write()->json()["lost"] = true;
        EXPECT_TRUE(cfg.is_dirty());
        EXPECT_TRUE(cfg.reload(&ec));
        EXPECT_FALSE(cfg.is_dirty());
        EXPECT_FALSE(cfg.lock_for_read()->json().contains("lost"));

        // Here the uncommitted change is kept: overwrite saves the whole document as it stands in
        // memory, including edits whose guard never committed.
        cfg.lock_for_write()->json()["kept"] = true;
        EXPECT_TRUE(cfg.overwrite(&ec));
        EXPECT_FALSE(cfg.is_dirty());
        EXPECT_TRUE(json::parse(qt::read_file(target)).contains("kept"));
    });
}

// Byte 0xFF cannot occur in UTF-8, so the JSON library refuses to serialize the string. The commit
// reports EIO, the file keeps its earlier content, and the flag stays set because memory still
// holds an unsaved change.
TEST(JsonConfigCommit, FailedWriteKeepsDirtyFlag) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        JsonConfig cfg(tmp / "f.json", true);
        auto w = cfg.lock_for_write();
        w->json()["bad"] = "\xff";
        std::error_code ec;
        EXPECT_FALSE(w->commit(&ec));
        EXPECT_EQ(ec, qt::errno_error(EIO));
        EXPECT_TRUE(cfg.is_dirty());
        EXPECT_EQ(qt::read_file(tmp / "f.json"), "{}");
    });
}

// A document nested deeper than a load reads is never written: the file
// would refuse every later load and, through it, every commit. Depths count
// the root object; 100,000 levels must be refused without dumping them.
TEST(JsonConfigCommit, DocumentTooDeepToLoadIsRefused) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        const auto target = tmp / "deep.json";
        JsonConfig cfg(target, true);
        struct Case {
            size_t depth; // of the whole document
            bool written;
        } cases[] = {{quorvane::utils::kJsonMaxDepth, true},
                     {quorvane::utils::kJsonMaxDepth + 1, false},
                     {70, false},
                     {100'000, false}};
        // Counts the refused writes for comparison with the log. Three of the four depths are too
        // deep and each is tried by commit and by overwrite, which makes six.
        size_t refused = 0;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.depth);
            const std::string before = qt::read_file(target);
            for (const bool by_overwrite : {false, true}) {
                {
                    // The inner block ends the guard's life before the checks below. A guard still
                    // held by this thread would make the reload fail with EDEADLK.
                    auto w = cfg.lock_for_write();
                    json *at = &w->json()["deep"];
                    // The root object is level 1 and each pass adds one array. A depth of 64 thus
                    // takes 63 passes, and a depth of 2 gives {"deep": ["leaf"]}.
                    for (size_t i = 1; i < c.depth; ++i) { // the root is the first level
                        *at = json::array();
                        // Each array receives a single element, so it never grows again and the
                        // pointer to that element remains valid for the next pass.
                        at = &at->emplace_back();
                    }
                    *at = "leaf";
                    std::error_code ec;
                    bool ok = false;
                    if (by_overwrite) {
                        // Overwrite takes the object's lock itself, so the guard has to go first.
                        // The edits made through it remain in the shared document.
                        w.reset();
                        ok = cfg.overwrite(&ec);
                    } else {
                        ok = w->commit(&ec);
                    }
                    EXPECT_EQ(ok, c.written) << (by_overwrite ? "overwrite" : "commit");
                    // Excessive depth is reported as EINVAL, unlike the EIO of a document that
                    // fails while it is being serialized.
                    EXPECT_EQ(ec, c.written ? std::error_code() : qt::errno_error(EINVAL));
                }
                if (!c.written) {
                    ++refused;
                    // Comparing inside EXPECT_TRUE keeps the file contents out of the failure
                    // message.
                    EXPECT_TRUE(qt::read_file(target) == before) << "the file changed";
                    EXPECT_TRUE(cfg.is_dirty());
                }
                // Neither a completed nor a refused write may leave a temporary file in the
                // folder.
                EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
                std::error_code ec;
                EXPECT_TRUE(cfg.reload(&ec)) << ec.message(); // the file is still readable
                // After a refused write the reload throws the deep value away, so the key is gone.
                // After an accepted one the key comes back from the file, which proves that the
                // deepest permitted document can be read again.
                EXPECT_EQ(cfg.lock_for_read()->json().contains("deep"), c.written);
                // Removing the key and saving restores a shallow file, so the next round begins
                // from the same state whether or not this write was accepted.
                cfg.lock_for_write()->json().erase("deep");
                EXPECT_TRUE(cfg.overwrite(&ec)) << ec.message(); // and writable
            }
        }
        EXPECT_TRUE(log.wait_for("nests deeper than 64 levels", std::chrono::milliseconds(2000)));
        EXPECT_EQ(log.count("atomic_write_json: document for '" + target.string() + "' nests deeper than 64 levels"),
                  refused);
        // The number of error lines equals the number of refusals, so the reloads and the accepted
        // writes must not have logged any error of their own.
        EXPECT_EQ(log.count("ERROR"), refused) << log.text();
    });
}

// Transactions need no bound file. Ids come from a counter: after 1, 2 and 3 are issued and the
// first two released, the next is 4 and not a freed number.
TEST(JsonConfigTransactions, IdsCountUpAndAreNeverReused) {
    qt::in_config_child([](const qt::ScenarioLog &) {
        JsonConfig cfg;
        std::error_code ec;
        auto t1 = cfg.transaction(JsonConfig::AccessFlags::ReadOnly, &ec);
        auto t2 = cfg.transaction(JsonConfig::AccessFlags::ReadWrite, &ec);
        auto t3 = cfg.transaction(JsonConfig::AccessFlags::Default, &ec);
        EXPECT_EQ(t1.id, 1u);
        EXPECT_EQ(t2.id, 2u);
        EXPECT_EQ(t3.id, 3u);
        EXPECT_EQ(t2.flags, JsonConfig::AccessFlags::ReadWrite);
        EXPECT_EQ(t1.owner, &cfg);
        // Releases the second transaction by its id, without going through its proxy. Repeating
        // the call finds nothing under that id and reports EINVAL.
        EXPECT_TRUE(cfg.release_transaction(2, &ec));
        EXPECT_FALSE(cfg.release_transaction(2, &ec));
        EXPECT_EQ(ec, qt::errno_error(EINVAL));
        // Releasing through the proxy also invalidates it, so a second release on the same proxy
        // fails.
        EXPECT_TRUE(t1.release(&ec));
        EXPECT_FALSE(t1.valid());
        EXPECT_FALSE(t1.release(&ec));
        EXPECT_EQ(cfg.transaction(JsonConfig::AccessFlags::Default).id, 4u);
    });
}

TEST(JsonConfigMoves, OpenTransactionsAreDroppedWithOneErrorLine) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &log) {
        JsonConfig a(tmp / "a.json", true);
        // The returned proxy is dropped at once, yet the transaction stays open in the object. The
        // move below therefore finds two of them outstanding.
        a.transaction(JsonConfig::AccessFlags::Default);
        a.transaction(JsonConfig::AccessFlags::Default);
        JsonConfig b(std::move(a));
        EXPECT_EQ(b.config_path(), tmp / "a.json");
        // The new object did not take over the two open transactions or their numbering, so its
        // own first id is 1.
        EXPECT_EQ(b.transaction(JsonConfig::AccessFlags::Default).id, 1u);
        EXPECT_TRUE(log.wait_for("JsonConfig move-ctor with outstanding transactions. This is unsafe by contract.",
                                 std::chrono::milliseconds(2000)));

        JsonConfig c(tmp / "c.json", true);
        c.transaction(JsonConfig::AccessFlags::Default);
        // Both sides have an open transaction at this point, and the assignment must still log a
        // single line, as the counts at the end confirm.
        c = std::move(b); // b has one open transaction
        EXPECT_EQ(c.config_path(), tmp / "a.json");
        EXPECT_EQ(c.transaction(JsonConfig::AccessFlags::Default).id, 2u); // the target keeps its counter
        EXPECT_TRUE(log.wait_for("JsonConfig move-assign with outstanding transactions. This is unsafe by contract.",
                                 std::chrono::milliseconds(2000)));
        EXPECT_EQ(log.count("move-ctor with outstanding"), 1u);
        EXPECT_EQ(log.count("move-assign with outstanding"), 1u);
    });
}

// Three writers with 15 commits each must end at a count of 45, while one thread reads and another
// overwrites the file. A lower total would mean that an increment was lost.
TEST(JsonConfigThreads, WritersAndReadersShareOneObject) {
    qt::TempDir tmp;
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "shared.json";
        JsonConfig cfg(target, true);
        constexpr int kWriters = 3;
        constexpr int kCommits = 15;
        std::atomic<bool> torn{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCommits; ++i) {
                    auto w = cfg.lock_for_write();
                    auto &doc = w->json();
                    // Reading the old count and storing the new one happen under one write guard.
                    // With separate guards two writers could both read 7 and both store 8.
                    doc["count"] = doc.value("count", 0) + 1;
                    doc["last"] = t;
                    if (!w->commit()) torn = true;
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto r = cfg.lock_for_read();
                // The flag gathers every kind of failure in the threads, failed writes as well as
                // missing guards or a document that is not an object. It is judged once, after the
                // joins.
                if (!r || !r->json().is_object()) torn = true;
                (void)cfg.is_dirty();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // An overwrite may land between two commits and save whatever memory holds then.
                // It cannot undo an increment, because it writes the document without changing it.
                if (!cfg.overwrite()) torn = true;
            }
        });
        for (auto &th : threads) th.join();
        EXPECT_FALSE(torn.load());
        EXPECT_EQ(cfg.lock_for_read()->json()["count"], kWriters * kCommits);
        EXPECT_FALSE(cfg.is_dirty());
        EXPECT_TRUE(cfg.reload());
        // Each write holds its guard until it ends: the last one carries every change.
        EXPECT_EQ(cfg.lock_for_read()->json()["count"], kWriters * kCommits);
        EXPECT_EQ(qt::temporaries_in(tmp.path()), 0);
    });
}

// Two commits racing: whichever reaches the file last must carry both
// changes, and the object is clean only when the file matches memory.
TEST(JsonConfigThreads, RacingCommitsNeverLeaveTheFileOlderThanMemory) {
    qt::TempDir tmp("/dev/shm"); // 600 commits, each with two fsyncs
    qt::in_config_child([&](const qt::ScenarioLog &) {
        const auto target = tmp / "race.json";
        JsonConfig cfg(target, true);
        constexpr int kRounds = 300;
        int behind = 0;
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            std::atomic<int> failed{0};
            const auto writer = [&](const char *key) {
                ready.fetch_add(1);
                // Each thread spins here until both have arrived, so that they ask for the write
                // guard at nearly the same moment. Without this the first might finish before the
                // second starts.
                while (ready.load() < 2) {
                }
                auto w = cfg.lock_for_write();
                w->json()[key] = round;
                if (!w->commit()) failed.fetch_add(1);
            };
            std::thread a(writer, "a");
            std::thread b(writer, "b");
            a.join();
            b.join();
            ASSERT_EQ(failed.load(), 0);
            const json memory = cfg.lock_for_read()->json();
            // Both keys must carry the current round number in memory. This separates a change
            // lost in memory from the case counted below, where only the file lags.
            ASSERT_EQ(memory, json({{"a", round}, {"b", round}}));
            const json on_disk = json::parse(qt::read_file(target));
            // In round 5, for example, a file with a at 5 and b at 4 would be behind a memory that
            // has 5 for both.
            if (on_disk != memory) ++behind;
            // The dirty flag is compared with the actual state of the file, so it has to be
            // truthful even in a round where the file lags.
            EXPECT_EQ(cfg.is_dirty(), on_disk != memory) << "round " << round;
        }
        EXPECT_EQ(behind, 0);
    });
}
