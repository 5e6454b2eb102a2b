/*
 * Puts one process-wide schema library behind a mutex and ties its loading to the program's
 * lifecycle. Startup calls reload(), so set_search_dirs has an effect only if it runs before that
 * or before a later reload. Lookups and registrations take the lock and forward to the library.
 * query_from_broker asks through a function the caller supplies and registers an answer that has
 * an id.
 */
#include "schema/schema_store.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "utils/crypto_utils.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"

namespace quorvane::schema {

using utils::Logger;
using Level = Logger::Level;

namespace {

std::atomic<bool> g_registry_initialized{false};

void do_registry_startup(const char *) {
    const uint64_t count = SchemaStore::instance().reload();
    // Set after reload() returns, so a true flag means the first load is complete.
    g_registry_initialized.store(true);
    Logger::instance().log_fmt<Level::INFO>("[SchemaStore] Initialized — {} schema(s) loaded", count);
}

void do_registry_shutdown(const char *) {
    g_registry_initialized.store(false);
    Logger::instance().log_fmt<Level::INFO>("[SchemaStore] Shutdown");
}

} // namespace

SchemaStore &SchemaStore::instance() {
    static SchemaStore store;
    return store;
}

// Starts with an empty library, so lookups before startup find nothing instead of meeting a null
// pointer.
SchemaStore::SchemaStore() : library_(std::make_unique<SchemaLibrary>(std::vector<std::string>{})) {}
SchemaStore::~SchemaStore() = default;

void SchemaStore::set_search_dirs(std::vector<std::string> dirs) {
    std::lock_guard lock(mutex_);
    search_dirs_ = std::move(dirs);
}

uint64_t SchemaStore::reload() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> dirs = search_dirs_.empty() ? SchemaLibrary::default_search_dirs() : search_dirs_;
    // The old library is dropped whole: entries added through register_schema or query_from_broker
    // do not survive a reload.
    library_ = std::make_unique<SchemaLibrary>(std::move(dirs));
    return library_->load_all();
}

std::optional<SchemaEntry> SchemaStore::get(const std::string &schema_id) const {
    std::lock_guard lock(mutex_);
    return library_->get(schema_id);
}

std::optional<std::string> SchemaStore::identify(const SchemaHash &slot_hash) const {
    std::lock_guard lock(mutex_);
    return library_->identify(slot_hash);
}

std::vector<std::string> SchemaStore::list() const {
    std::lock_guard lock(mutex_);
    return library_->list();
}

void SchemaStore::register_schema(const SchemaEntry &entry) {
    std::lock_guard lock(mutex_);
    library_->register_schema(entry);
}

std::optional<SchemaEntry> SchemaStore::query_from_broker(const std::string &channel, const BrokerSchemaQuery &ask,
                                                          int timeout_ms) {
    // Asked before taking the lock, so waiting for a reply does not block other threads' lookups.
    // An empty function counts as no answer.
    const std::optional<BrokerSchemaAnswer> answer = ask ? ask(channel, timeout_ms) : std::nullopt;
    if (!answer || answer->blds.empty()) return std::nullopt;

    SchemaEntry entry;
    entry.schema_id = answer->schema_id;
    entry.version = 1;
    entry.slot_info.blds = answer->blds;
    // The hash is always our own: a reply's hash text is not trusted to match.
    entry.slot_info.hash = crypto::compute_blake2b_array(entry.slot_info.blds.data(), entry.slot_info.blds.size());
    // No layout is computed from the answer, so 0 means the size is unknown.
    entry.slot_info.struct_size = 0;

    // An answer without an id is returned but not stored. If the id is already registered, the
    // library keeps its entry and the caller still gets this one.
    if (!entry.schema_id.empty()) {
        std::lock_guard lock(mutex_);
        library_->register_schema(entry);
    }
    return entry;
}

utils::ModuleDef SchemaStore::GetLifecycleModule() {
    utils::ModuleDef def("quorvane::schema::SchemaStore");
    // Startup and shutdown both write log lines, so the logger has to be up around them.
    def.add_dependency("quorvane::utils::Logger");
    def.set_startup(&do_registry_startup);
    def.set_shutdown(&do_registry_shutdown, std::chrono::milliseconds(1000));
    return def;
}

bool SchemaStore::lifecycle_initialized() { return g_registry_initialized.load(); }

} // namespace quorvane::schema
