// schema::SchemaStore, the process-wide store: each scenario runs in a forked
// child, so every test meets a fresh store and starts the module itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "hub/broker_messages.hpp"
#include "hub/detail/broker_replies.hpp"
#include "hub/messenger.hpp"
#include "schema/schema_store.hpp"
#include "support/schema_files.hpp"
#include "support/logged_scenario.hpp"
#include "support/scripted_broker.hpp"
#include "support/test_helpers.hpp"
#include "support/test_timing.hpp"
#include "utils/crypto_utils.hpp"
#include "utils/lifecycle.hpp"
#include "utils/module_def.hpp"

#if defined(__SANITIZE_THREAD__)
// libzmq is not instrumented: ThreadSanitizer cannot see its I/O thread take
// over a message buffer another thread filled, and reports a race inside
// libzmq (the scripted broker's replies). Only libzmq's frames are matched.
extern "C" const char *__tsan_default_suppressions() { return "race:libzmq.so.5\n"; }
#endif

namespace quorvane::test::schema_store {
namespace {

using namespace std::chrono_literals;
using schema::SchemaStore;
using Frames = ScriptedBroker::Frames;
namespace proto = hub::protocol;

// The wait for a broker reply that comes.
const int kReplyMs = static_cast<int>(scaled(std::chrono::milliseconds(2000)).count());

void run_store_scenario(const Scenario &scenario) {
    run_logged_scenario(scenario, ScenarioSetup().with_zmq_context().echoing_log(LogEcho::OnFailure));
}

// The default directories read from a folder of the test only.
void use_schema_path(const TempDir &home, const std::string &path) {
    setenv("HOME", home.path().c_str(), 1);
    setenv("QUORVANE_SCHEMA_PATH", path.c_str(), 1);
}

void write_schema(const std::filesystem::path &dir, const std::string &id, int version,
                  const std::string &type = "uint32") {
    write_text(dir / (id + ".json"), schema_doc(id, version, type));
}

TEST(SchemaStore, ModuleLoadsAndLogsTheCount) {
    run_store_scenario([](const ScenarioLog &log) {
        TempDir home;
        TempDir dir;
        write_schema(dir.path(), "lab.a", 1);
        write_schema(dir.path(), "lab.b", 2);
        use_schema_path(home, dir.path().string());

        EXPECT_FALSE(SchemaStore::lifecycle_initialized());
        EXPECT_TRUE(SchemaStore::instance().list().empty()); // nothing loads before the module

        auto &manager = utils::LifecycleManager::instance();
        ASSERT_TRUE(manager.register_dynamic_module(SchemaStore::GetLifecycleModule()));
        ASSERT_TRUE(manager.load_module("quorvane::schema::SchemaStore"));
        EXPECT_TRUE(SchemaStore::lifecycle_initialized());
        EXPECT_EQ(log.count("[SchemaStore] Initialized — 2 schema(s) loaded"), 1U);
        EXPECT_EQ(SchemaStore::instance().list().size(), 2U);

        ASSERT_TRUE(manager.unload_module("quorvane::schema::SchemaStore"));
        manager.wait_for_unload("quorvane::schema::SchemaStore", scaled(5000ms));
        EXPECT_TRUE(log.wait_for("[SchemaStore] Shutdown", 5s));
        EXPECT_FALSE(SchemaStore::lifecycle_initialized());
        EXPECT_EQ(SchemaStore::instance().list().size(), 2U); // the schemas stay
    });
}

TEST(SchemaStore, SearchDirsTakeEffectAtReload) {
    run_store_scenario([](const ScenarioLog &) {
        TempDir home;
        TempDir a, b, c, d;
        write_schema(a.path(), "from.a", 1);
        write_schema(b.path(), "from.b", 1);
        write_schema(c.path(), "from.c", 1);
        write_schema(d.path(), "from.d", 1);
        use_schema_path(home, c.path().string());
        SchemaStore &store = SchemaStore::instance();

        store.set_search_dirs({a.path().string()});
        EXPECT_EQ(store.reload(), 1U);
        EXPECT_TRUE(store.get("from.a@1"));

        store.set_search_dirs({b.path().string()});
        EXPECT_TRUE(store.get("from.a@1")); // the old library answers until reload
        EXPECT_FALSE(store.get("from.b@1"));
        EXPECT_EQ(store.reload(), 1U);
        EXPECT_FALSE(store.get("from.a@1"));
        EXPECT_TRUE(store.get("from.b@1"));

        // An empty list goes back to the defaults, read again at each reload.
        store.set_search_dirs({});
        EXPECT_EQ(store.reload(), 1U);
        EXPECT_EQ(store.list(), std::vector<std::string>{"from.c@1"});
        setenv("QUORVANE_SCHEMA_PATH", d.path().c_str(), 1);
        EXPECT_EQ(store.reload(), 1U);
        EXPECT_EQ(store.list(), std::vector<std::string>{"from.d@1"});
    });
}

TEST(SchemaStore, RegisteredEntriesGoAtReload) {
    run_store_scenario([](const ScenarioLog &) {
        TempDir home;
        TempDir empty;
        use_schema_path(home, empty.path().string());
        SchemaStore &store = SchemaStore::instance();
        const auto entry = schema::SchemaLibrary::load_from_string(schema_doc("by.hand", 3), "");
        store.register_schema(entry);
        ASSERT_TRUE(store.get("by.hand@3"));
        EXPECT_EQ(store.identify(entry.slot_info.hash), std::optional<std::string>("by.hand@3"));
        EXPECT_EQ(store.reload(), 0U);
        EXPECT_FALSE(store.get("by.hand@3"));
        EXPECT_FALSE(store.identify(entry.slot_info.hash));
    });
}

// Lookups, registrations and reloads from several threads at once meet one
// library at a time.
TEST(SchemaStore, ConcurrentCallers) {
    run_store_scenario([](const ScenarioLog &) {
        TempDir home;
        TempDir dir;
        for (int i = 0; i < 4; ++i) write_schema(dir.path(), "conc." + std::to_string(i), 1);
        use_schema_path(home, dir.path().string());
        SchemaStore &store = SchemaStore::instance();
        const auto extra = schema::SchemaLibrary::load_from_string(schema_doc("conc.extra", 1, "int64"), "");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&store, &extra, t] {
                for (int i = 0; i < 40; ++i) {
                    if (t == 0) {
                        EXPECT_EQ(store.reload(), 4U);
                    } else if (t == 1) {
                        store.register_schema(extra);
                    }
                    const auto list = store.list();
                    // Never a library half loaded: before the first reload it
                    // holds at most the registered entry, after it all four.
                    EXPECT_TRUE(list.size() <= 1 || list.size() >= 4) << list.size();
                    (void)store.get("conc.2@1");
                }
            });
        }
        for (auto &th : threads) th.join();
        EXPECT_EQ(store.reload(), 4U);
        EXPECT_TRUE(store.get("conc.3@1"));
    });
}

// The store asks through whatever callable it is given; it never needs the
// messenger itself.
TEST(SchemaStore, QueryThroughACallable) {
    run_store_scenario([](const ScenarioLog &) {
        SchemaStore &store = SchemaStore::instance();
        std::vector<std::pair<std::string, int>> asked;
        const SchemaStore::BrokerSchemaQuery ask =
            [&asked](const std::string &channel, int timeout_ms) -> std::optional<SchemaStore::BrokerSchemaAnswer> {
            asked.emplace_back(channel, timeout_ms);
            if (channel == "lab.silent") return std::nullopt;
            return SchemaStore::BrokerSchemaAnswer{"lab.fn@1", "f32:v"};
        };
        const auto entry = store.query_from_broker("lab.ch", ask, 750);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->schema_id, "lab.fn@1");
        EXPECT_EQ(entry->slot_info.hash, crypto::compute_blake2b_array("f32:v", 5));
        EXPECT_TRUE(store.get("lab.fn@1"));
        EXPECT_FALSE(store.query_from_broker("lab.silent", ask, 10));
        EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"lab.ch", 750}, {"lab.silent", 10}}));
        EXPECT_FALSE(store.query_from_broker("lab.ch", SchemaStore::BrokerSchemaQuery{}, 10));
    });
}

// One SCHEMA_ACK answer and what the store makes of it.
struct BrokerCase {
    const char *name;
    std::string schema_id;
    std::string blds;
    bool stored; // get(schema_id) finds the answer's entry afterwards
};

TEST(SchemaStore, QueryFromBroker) {
    run_store_scenario([](const ScenarioLog &log) {
        TempDir home;
        TempDir dir;
        write_schema(dir.path(), "lab.known", 1, "float64");
        use_schema_path(home, dir.path().string());
        SchemaStore &store = SchemaStore::instance();
        ASSERT_EQ(store.reload(), 1U);
        const auto known = store.get("lab.known@1");
        ASSERT_TRUE(known);

        ScriptedBroker broker;
        hub::Messenger m;
        ASSERT_TRUE(m.connect(broker.endpoint()));
        const std::string forged_hash(64, 'e'); // what the reply claims; never used
        const std::vector<BrokerCase> cases = {
            {"new_id", "lab.new@1", "f64:x", true},
            {"empty_id", "", "u32:count", false},
            {"known_id_other_hash", "lab.known@1", "u8:other", false},
            {"id_with_other_version", "lab.ver@7", "i16:y", true},
        };
        for (const BrokerCase &c : cases) {
            SCOPED_TRACE(c.name);
            broker.reply_to("SCHEMA_REQ", "SCHEMA_ACK", proto::make_schema_ack("lab.ch", c.schema_id, c.blds, forged_hash));
            const size_t warns = log.count("already registered");
            const auto entry = store.query_from_broker("lab.ch", m, kReplyMs);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->schema_id, c.schema_id);
            EXPECT_EQ(entry->version, 1U);
            EXPECT_EQ(entry->slot_info.blds, c.blds);
            EXPECT_EQ(entry->slot_info.hash, crypto::compute_blake2b_array(c.blds.data(), c.blds.size()));
            EXPECT_EQ(entry->slot_info.struct_size, 0U);
            EXPECT_EQ(entry->slot_info.name, "");
            EXPECT_EQ(entry->slot_info.version.to_string(), "1.0.0");
            EXPECT_TRUE(entry->slot_fields.empty());
            EXPECT_TRUE(entry->flexzone_fields.empty());
            EXPECT_EQ(entry->flexzone_info.blds, "");
            const auto found = store.get(c.schema_id);
            if (c.stored) {
                ASSERT_TRUE(found);
                EXPECT_EQ(found->slot_info.hash, entry->slot_info.hash);
                EXPECT_EQ(store.identify(entry->slot_info.hash), std::optional<std::string>(c.schema_id));
            } else {
                EXPECT_FALSE(store.identify(entry->slot_info.hash));
            }
            EXPECT_EQ(log.count("already registered"), warns + (c.schema_id == "lab.known@1" ? 1U : 0U));
        }
        // The stored schema is kept, not the broker's.
        EXPECT_EQ(store.get("lab.known@1")->slot_info.hash, known->slot_info.hash);
        EXPECT_EQ(store.list().size(), 3U);

        // An empty BLDS text gives nothing and stores nothing.
        broker.reply_to("SCHEMA_REQ", "SCHEMA_ACK", proto::make_schema_ack("lab.ch", "lab.empty@1", "", forged_hash));
        EXPECT_FALSE(store.query_from_broker("lab.ch", m, kReplyMs));
        EXPECT_FALSE(store.get("lab.empty@1"));

        // A silent broker: empty once the time limit has passed.
        broker.on("SCHEMA_REQ", {});
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(store.query_from_broker("lab.ch", m, 300));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
        EXPECT_EQ(store.list().size(), 3U);
    });
}

} // namespace
} // namespace quorvane::test::schema_store
