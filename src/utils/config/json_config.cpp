// JSON configuration store: a document behind a reader-writer lock, loaded
// and written under the file's cross-process FileLock.
//
// Locks, in the only order they are taken:
//   document lock (shared_mutex)  ->  FileLock of the config path
// commit and overwrite keep their guard until the write has ended: a write
// that gave up the guard first could land after a newer one and leave the
// file older than memory while the object reports itself clean. The state
// mutex guards only the config path and is never held while another lock is
// awaited. A thread's guards are recorded on its
// RecursionGuard stack, so a second guard, reload or overwrite of the same
// object on that thread answers EDEADLK instead of waiting for itself.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <shared_mutex>
#include <source_location>
#include <utility>

#include "utils/config/atomic_write_json.hpp"
#include "utils/debug_info.hpp"
#include "utils/file_lock.hpp"
#include "utils/json_config.hpp"
#include "utils/logger.hpp"
#include "utils/module_def.hpp"
#include "utils/recursion_guard.hpp"
#include "utils/bounded_json.hpp"
#include "utils/regular_file.hpp"

namespace quorvane::utils {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct JsonConfigImpl {
    fs::path config_path;            // guarded by state_mutex
    json document = json::object();  // guarded by document_lock
    std::shared_mutex document_lock;
    std::mutex state_mutex;
    // Set under the exclusive document lock, cleared by a load or write that
    // holds the document lock (so the file then holds what memory holds),
    // read by is_dirty under no lock.
    std::atomic<bool> dirty{false};
    // True from binding a path until a load of it succeeds, and again after
    // a load that failed: memory does not hold what the file holds, so no
    // write may replace the file (a failed read is not an empty file).
    // Written and read under the document lock.
    bool unread = false;
};

// One held guard. Members are destroyed in reverse: the recursion entry is
// removed before the document lock is released.
struct JsonConfig::GuardRecord {
    JsonConfig *owner = nullptr;
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> exclusive;
    std::optional<basics::RecursionGuard> recursion;
};

namespace {

std::atomic<bool> g_jsonconfig_initialized{false};

void set_config_error(std::error_code *ec, int e) {
    if (ec != nullptr) *ec = std::error_code(e, std::generic_category());
}

void set_config_ok(std::error_code *ec) {
    if (ec != nullptr) *ec = std::error_code(0, std::system_category());
}

// Only ENOENT means absent: a status that cannot be read (EACCES, ENOMEM,
// EIO) may hide a real file that making {} would replace.
bool config_file_exists(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// How long a lock of the file is waited for before the wait is logged.
constexpr std::chrono::seconds kLockWaitNotice{3};

// The file's lock, waited for as long as it takes; a wait beyond
// kLockWaitNotice is logged once, naming the lock file, so a process that
// holds it for long is found.
FileLock lock_config_file(const fs::path &path) {
    FileLock lock(path, false, std::chrono::duration_cast<std::chrono::milliseconds>(kLockWaitNotice));
    if (lock.valid() || lock.error_code() != std::errc::timed_out) return lock;
    Logger::instance().log_fmt<Logger::Level::WARN>(
        "JsonConfig: waiting for the lock file '{}' (held by another process or thread)",
        FileLock::get_expected_lock_fullname_for(path, false).string());
    return FileLock(path, false, true);
}

void do_jsonconfig_startup(const char * /*arg*/) { g_jsonconfig_initialized.store(true, std::memory_order_release); }
void do_jsonconfig_shutdown(const char * /*arg*/) { g_jsonconfig_initialized.store(false, std::memory_order_release); }

} // namespace

void JsonConfig::GuardRecordDeleter::operator()(GuardRecord *record) const noexcept { delete record; }

// ---- guards ---------------------------------------------------------------

JsonConfig::ReadLock::ReadLock() noexcept = default;
JsonConfig::ReadLock::~ReadLock() = default;
JsonConfig::ReadLock::ReadLock(ReadLock &&other) noexcept = default;
JsonConfig::ReadLock &JsonConfig::ReadLock::operator=(ReadLock &&other) noexcept = default;

const json &JsonConfig::ReadLock::json() const noexcept {
    static const nlohmann::json null_json;
    if (!rec_ || rec_->owner == nullptr || !rec_->owner->pImpl) return null_json;
    return rec_->owner->pImpl->document;
}

JsonConfig::WriteLock::WriteLock() noexcept = default;
JsonConfig::WriteLock::~WriteLock() = default;
JsonConfig::WriteLock::WriteLock(WriteLock &&other) noexcept = default;
JsonConfig::WriteLock &JsonConfig::WriteLock::operator=(WriteLock &&other) noexcept = default;

json &JsonConfig::WriteLock::json() noexcept {
    thread_local nlohmann::json dummy = nlohmann::json::object();
    if (!rec_ || rec_->owner == nullptr || !rec_->owner->pImpl) return dummy;
    rec_->owner->private_set_dirty_unsafe_(true);
    return rec_->owner->pImpl->document;
}

bool JsonConfig::WriteLock::commit(std::error_code *ec) {
    if (!rec_ || rec_->owner == nullptr || !rec_->owner->pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    // Written under the exclusive guard: no other change can come between
    // this document and its file.
    const bool ok = rec_->owner->private_commit_to_disk_unsafe(rec_->owner->pImpl->document, ec);
    rec_.reset();
    return ok;
}

// Shared by both guard kinds: refuse nesting on this thread, record the
// guard on the thread's recursion stack, then wait for the document lock.
template <typename Guard>
std::optional<Guard> JsonConfig::make_guard(std::error_code *ec, bool exclusive) const {
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return std::nullopt;
    }
    if (basics::RecursionGuard::is_recursing(pImpl.get())) {
        set_config_error(ec, EDEADLK);
        return std::nullopt;
    }
    try {
        Guard guard;
        guard.rec_.reset(new GuardRecord);
        guard.rec_->owner = const_cast<JsonConfig *>(this);
        guard.rec_->recursion.emplace(pImpl.get());
        if (exclusive) {
            guard.rec_->exclusive = std::unique_lock(pImpl->document_lock);
        } else {
            guard.rec_->shared = std::shared_lock(pImpl->document_lock);
        }
        set_config_ok(ec);
        return guard;
    } catch (...) {
        set_config_error(ec, EIO);
        return std::nullopt;
    }
}

std::optional<JsonConfig::ReadLock> JsonConfig::lock_for_read(std::error_code *ec) const {
    return make_guard<ReadLock>(ec, false);
}

std::optional<JsonConfig::WriteLock> JsonConfig::lock_for_write(std::error_code *ec) {
    return make_guard<WriteLock>(ec, true);
}

// ---- construction and moves -------------------------------------------------

JsonConfig::JsonConfig() : pImpl(std::make_unique<JsonConfigImpl>()) {
    if (!lifecycle_initialized()) {
        debug::panic(std::source_location::current(),
                     "JsonConfig created before its module was initialized via LifecycleManager. Aborting.");
    }
}

JsonConfig::JsonConfig(const fs::path &path, bool create, std::error_code *ec) : JsonConfig() {
    (void)init(path, create, ec);
}

JsonConfig::~JsonConfig() {
    std::lock_guard lk(tx_mutex_);
    tx_index_.clear();
    tx_list_.clear();
}

void JsonConfig::drop_transactions_of(JsonConfig &other, const char *message) noexcept {
    std::lock_guard lk(other.tx_mutex_);
    if (!other.tx_list_.empty()) Logger::instance().log_fmt<Logger::Level::ERROR>("{}", message);
    other.tx_index_.clear();
    other.tx_list_.clear();
}

JsonConfig::JsonConfig(JsonConfig &&other) noexcept : pImpl(std::move(other.pImpl)) {
    drop_transactions_of(other, "JsonConfig move-ctor with outstanding transactions. This is unsafe by contract.");
}

JsonConfig &JsonConfig::operator=(JsonConfig &&other) noexcept {
    if (this == &other) return *this;
    {
        std::lock_guard lk(tx_mutex_);
        tx_index_.clear();
        tx_list_.clear();
    }
    pImpl = std::move(other.pImpl);
    drop_transactions_of(other, "JsonConfig move-assign with outstanding transactions. This is unsafe by contract.");
    return *this;
}

// ---- binding, loading, writing ---------------------------------------------

bool JsonConfig::init(const fs::path &path, bool create, std::error_code *ec) {
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    // The binding below takes the document lock: a guard of this object
    // held by this thread would wait for itself.
    if (basics::RecursionGuard::is_recursing(pImpl.get())) {
        set_config_error(ec, EDEADLK);
        return false;
    }
    try {
        {
            std::lock_guard lk(pImpl->state_mutex);
            if (fs::symlink_status(path).type() == fs::file_type::symlink) {
                set_config_error(ec, EPERM);
                Logger::instance().log_fmt<Logger::Level::ERROR>(
                    "JsonConfig::init: target '{}' is a symbolic link, refusing to initialize.", path.string());
                return false;
            }
            pImpl->config_path = path;
        }
        {
            // No commit of another thread may write the old document over
            // the newly bound file before it is read.
            std::unique_lock doc(pImpl->document_lock);
            pImpl->unread = true;
        }
        // A missing file is made under its file lock and only when it is
        // still missing there: another process's first commit is never
        // replaced by {}.
        if (create && !config_file_exists(path)) {
            FileLock lock = lock_config_file(path);
            if (!lock.valid()) {
                if (ec != nullptr) *ec = lock.error_code();
                return false;
            }
            if (!config_file_exists(path)) {
                std::error_code wec;
                atomic_write_json_posix(path, json::object(), &wec);
                if (wec) {
                    if (ec != nullptr) *ec = wec;
                    return false;
                }
            }
        }
    } catch (const std::exception &e) {
        set_config_error(ec, EIO);
        Logger::instance().log_fmt<Logger::Level::ERROR>("JsonConfig::init: exception during init: {}", e.what());
        return false;
    } catch (...) {
        set_config_error(ec, EIO);
        return false;
    }
    return reload(ec);
}

bool JsonConfig::reload(std::error_code *ec) {
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    if (basics::RecursionGuard::is_recursing(pImpl.get())) {
        set_config_error(ec, EDEADLK);
        return false;
    }
    std::unique_lock doc(pImpl->document_lock, std::defer_lock);
    try {
        doc.lock();
    } catch (const std::system_error &) {
        set_config_error(ec, EIO);
        return false;
    }
    pImpl->unread = true; // until the load below succeeds
    FileLock lock = lock_config_file(config_path());
    if (!lock.valid()) {
        if (ec != nullptr) *ec = lock.error_code();
        return false;
    }
    return private_load_from_disk_unsafe(ec);
}

bool JsonConfig::overwrite(std::error_code *ec) {
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    // A shared guard is enough: no change can happen while it is held, and
    // concurrent overwrites write the same document in file-lock order.
    auto guard = lock_for_read(ec);
    if (!guard) return false;
    return private_commit_to_disk_unsafe(guard->json(), ec);
}

// Caller holds the document lock exclusively and the file lock.
bool JsonConfig::private_load_from_disk_unsafe(std::error_code *ec) {
    std::error_code read_ec;
    const fs::path path = config_path();
    const std::optional<std::string> text = platform::read_regular_file(path, &read_ec);
    if (!text && read_ec == std::errc::no_such_file_or_directory) {
        // Absent: an empty document, as before the first commit. Any other
        // failure (EMFILE, ENOMEM, EIO) says nothing of what the file holds.
        pImpl->document = json::object();
        pImpl->dirty.store(false, std::memory_order_relaxed);
        pImpl->unread = false;
        set_config_ok(ec);
        return true;
    }
    try {
        if (!text && read_ec == std::errc::invalid_argument)
            throw std::runtime_error("not a regular file: " + path.string());
        if (!text) throw std::runtime_error("cannot read '" + path.string() + "': " + read_ec.message());
        // One value from the start; text after it is not read.
        json parsed = parse_json_bounded(*text, /*strict=*/false);
        pImpl->document = std::move(parsed);
        pImpl->dirty.store(false, std::memory_order_relaxed);
        pImpl->unread = false;
        set_config_ok(ec);
        return true;
    } catch (const std::exception &e) {
        set_config_error(ec, EIO);
        Logger::instance().log_fmt<Logger::Level::ERROR>(
            "JsonConfig::private_load_from_disk_unsafe: JSON parse error or I/O failure: {}", e.what());
        return false;
    } catch (...) {
        set_config_error(ec, EIO);
        return false;
    }
}

// Takes the file lock; the caller holds a guard of this object (exclusive
// for commit, shared for overwrite), which keeps the document as written.
bool JsonConfig::private_commit_to_disk_unsafe(const json &document, std::error_code *ec) {
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    const fs::path path = config_path();
    if (pImpl->unread) {
        set_config_error(ec, EIO);
        Logger::instance().log_fmt<Logger::Level::ERROR>(
            "JsonConfig: '{}' was not read (its last load failed) — not writing over it; reload it first",
            path.string());
        return false;
    }
    FileLock lock = lock_config_file(path);
    if (!lock.valid()) {
        if (ec != nullptr) *ec = lock.error_code();
        return false;
    }
    std::error_code wec;
    atomic_write_json_posix(path, document, &wec);
    if (ec != nullptr) *ec = wec;
    if (wec) return false;
    pImpl->dirty.store(false, std::memory_order_relaxed);
    return true;
}

void JsonConfig::private_set_dirty_unsafe_(bool dirty) {
    if (pImpl) pImpl->dirty.store(dirty, std::memory_order_relaxed);
}

void JsonConfig::atomic_write_json(const fs::path &target, const json &document, std::error_code *ec) {
    set_config_ok(ec);
    atomic_write_json_posix(target, document, ec);
}

// ---- transactions -----------------------------------------------------------

JsonConfig::TransactionProxy JsonConfig::transaction(AccessFlags flags, std::error_code *ec) {
    return create_transaction_internal(flags, ec);
}

JsonConfig::TransactionProxy JsonConfig::create_transaction_internal(AccessFlags flags, std::error_code *ec) {
    std::lock_guard lk(tx_mutex_);
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return {};
    }
    try {
        const uint64_t id = next_tx_id_;
        tx_list_.push_back(std::make_unique<Transaction>(Transaction{id}));
        tx_index_[id] = std::prev(tx_list_.end());
        ++next_tx_id_;
        set_config_ok(ec);
        return TransactionProxy{this, id, flags, false};
    } catch (...) {
        if (!tx_list_.empty() && tx_list_.back()->id == next_tx_id_) tx_list_.pop_back();
        set_config_error(ec, ENOMEM);
        return {};
    }
}

bool JsonConfig::release_transaction(uint64_t id, std::error_code *ec) {
    std::lock_guard lk(tx_mutex_);
    if (!pImpl) {
        set_config_error(ec, ENOTCONN);
        return false;
    }
    if (find_transaction_locked(id) == nullptr) {
        set_config_error(ec, EINVAL);
        return false;
    }
    destroy_transaction_internal(id);
    set_config_ok(ec);
    return true;
}

// Caller holds tx_mutex_.
void JsonConfig::destroy_transaction_internal(uint64_t id) {
    const auto it = tx_index_.find(id);
    if (it == tx_index_.end()) return;
    tx_list_.erase(it->second);
    tx_index_.erase(it);
}

JsonConfig::Transaction *JsonConfig::find_transaction_locked(uint64_t id) {
    const auto it = tx_index_.find(id);
    return it == tx_index_.end() ? nullptr : it->second->get();
}

bool JsonConfig::TransactionProxy::release(std::error_code *ec) {
    if (!valid()) {
        set_config_error(ec, EINVAL);
        return false;
    }
    if (!owner->release_transaction(id, ec)) return false;
    released = true;
    return true;
}

// ---- state queries and module ----------------------------------------------

fs::path JsonConfig::config_path() const {
    if (!pImpl) return {};
    std::lock_guard lk(pImpl->state_mutex);
    return pImpl->config_path;
}

bool JsonConfig::is_initialized() const {
    if (!pImpl) return false;
    std::lock_guard lk(pImpl->state_mutex);
    return !pImpl->config_path.empty();
}

bool JsonConfig::has_path() const { return is_initialized(); }

bool JsonConfig::is_dirty() const { return is_initialized() && pImpl->dirty.load(std::memory_order_relaxed); }

ModuleDef JsonConfig::GetLifecycleModule() {
    ModuleDef def("quorvane::utils::JsonConfig");
    def.add_dependency("quorvane::utils::FileLock");
    def.add_dependency("quorvane::utils::Logger");
    def.set_startup(&do_jsonconfig_startup);
    def.set_shutdown(&do_jsonconfig_shutdown, std::chrono::milliseconds(1000));
    return def;
}

bool JsonConfig::lifecycle_initialized() { return g_jsonconfig_initialized.load(std::memory_order_acquire); }

} // namespace quorvane::utils
