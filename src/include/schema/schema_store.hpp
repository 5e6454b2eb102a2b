#pragma once
// schema::SchemaStore: the process-wide schema library of a hub program. One
// SchemaLibrary behind one mutex; the lifecycle module
// "quorvane::schema::SchemaStore" loads it at start-up, and the program may
// reload it from other directories, look schemas up, add entries by hand and
// fetch a channel's schema from the broker.
//
// Threads: any thread may call any operation; each takes the one mutex, so
// they run one at a time (reload holds it across the whole directory walk).
// query_from_broker waits for the broker without the mutex.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schema/schema_library.hpp"
#include "utils/export.hpp"

namespace quorvane::hub {
class Messenger;
}
namespace quorvane::utils {
class ModuleDef;
}

namespace quorvane::schema {

class QUORVANE_API SchemaStore {
public:
    // Made on the first call with an empty library; lives until process exit.
    static SchemaStore &instance();

    SchemaStore(const SchemaStore &) = delete;
    SchemaStore &operator=(const SchemaStore &) = delete;

    // Takes effect at the next reload; empty means the default directories.
    void set_search_dirs(std::vector<std::string> dirs);
    // Replaces the library with a new one over the directories (reading the
    // environment again for the defaults) and loads it; entries registered by
    // hand or from the broker are gone. Returns how many schemas it loaded; a
    // file-system error propagates, leaving the partly filled library in place.
    uint64_t reload();

    std::optional<SchemaEntry> get(const std::string &schema_id) const;
    std::optional<std::string> identify(const SchemaHash &slot_hash) const;
    std::vector<std::string> list() const;
    // First registration of an id wins (the library's WARN lines otherwise).
    void register_schema(const SchemaEntry &entry);

    // The broker's answer for a channel's schema: its id and BLDS text.
    struct BrokerSchemaAnswer {
        std::string schema_id;
        std::string blds;
    };
    // Asks the broker for a channel's schema within timeout_ms; empty when
    // the broker gives no answer. The store stays below the messaging layer:
    // whoever holds the broker link supplies this.
    using BrokerSchemaQuery =
        std::function<std::optional<BrokerSchemaAnswer>(const std::string &channel, int timeout_ms)>;

    // Asks the broker for the channel's schema. The entry's slot hash is the
    // BLAKE2b-256 of the BLDS text received, whatever hash the reply carries;
    // it is registered when its id is not empty. Empty when the broker gives
    // no usable answer or an empty BLDS text.
    std::optional<SchemaEntry> query_from_broker(const std::string &channel, const BrokerSchemaQuery &ask,
                                                 int timeout_ms);
    // The same through the messenger's query_channel_schema (defined on the
    // messaging side, which owns the messenger).
    std::optional<SchemaEntry> query_from_broker(const std::string &channel, hub::Messenger &messenger,
                                                 int timeout_ms);

    static utils::ModuleDef GetLifecycleModule();
    // True between the module's start-up and its shut-down.
    static bool lifecycle_initialized();

private:
    SchemaStore();
    ~SchemaStore();

    mutable std::mutex mutex_;
    std::unique_ptr<SchemaLibrary> library_;
    std::vector<std::string> search_dirs_;
};

} // namespace quorvane::schema
