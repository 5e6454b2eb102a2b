#pragma once
// One JSON document in memory bound to one file on disk. Threads read and
// change the document through scoped guards over a reader-writer lock; every
// load from disk and every write to disk holds the file's FileLock, so
// processes sharing the file take turns, and every write replaces the file
// atomically (readers see the old or the new file, never a part).
//
// Errors: every operation reports through an optional std::error_code* (Linux
// errno values, generic category; success is {0, system category}) and, where
// it has one, a bool result. Nothing is thrown. Making an object before the
// "quorvane::utils::JsonConfig" module has started ends the process.
//
// Lock order: document lock, then file lock. commit and overwrite keep their
// guard until the write has ended, so the file never ends older than memory
// and is_dirty() is false only while the file holds what memory holds. A
// thread holding a guard of an object gets EDEADLK from another guard,
// reload or overwrite of that object.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "utils/export.hpp"

namespace quorvane::utils {

class ModuleDef;
struct JsonConfigImpl;

class QUORVANE_API JsonConfig {
public:
    // Stored with a transaction and handed back unchanged; this class gives
    // them no meaning.
    enum class AccessFlags : uint32_t { Default = 0, ReadOnly = 1, ReadWrite = 2 };

    struct Transaction {
        uint64_t id;
    };

    // Names one open transaction. owner null and id 0 when opening failed.
    struct QUORVANE_API TransactionProxy {
        JsonConfig *owner = nullptr;
        uint64_t id = 0;
        AccessFlags flags = AccessFlags::Default;
        bool released = false; // set once release() closed the transaction

        bool valid() const noexcept { return owner != nullptr && id != 0 && !released; }
        // Closes the transaction on its owner; false when already closed.
        bool release(std::error_code *ec = nullptr);
    };

    struct GuardRecord;
    struct GuardRecordDeleter {
        void operator()(GuardRecord *record) const noexcept;
    };

    // Shared guard of the document. Move-only; empty when default-made.
    class QUORVANE_API ReadLock {
    public:
        ReadLock() noexcept;
        ~ReadLock();
        ReadLock(ReadLock &&other) noexcept;
        ReadLock &operator=(ReadLock &&other) noexcept;
        // The document; a null value when the guard is empty.
        const nlohmann::json &json() const noexcept;

    private:
        friend class JsonConfig;
        std::unique_ptr<GuardRecord, GuardRecordDeleter> rec_;
    };

    // Exclusive guard of the document. Move-only; empty when default-made.
    class QUORVANE_API WriteLock {
    public:
        WriteLock() noexcept;
        ~WriteLock();
        WriteLock(WriteLock &&other) noexcept;
        WriteLock &operator=(WriteLock &&other) noexcept;
        // Marks the document dirty and returns it. On an empty guard: the
        // calling thread's scratch document, never written anywhere.
        nlohmann::json &json() noexcept;
        // Writes the document under the file lock, then releases the guard.
        // The guard is empty afterwards, whether the write succeeded or not.
        // A document nested deeper than a load reads is not written (EINVAL).
        bool commit(std::error_code *ec = nullptr);

    private:
        friend class JsonConfig;
        std::unique_ptr<GuardRecord, GuardRecordDeleter> rec_;
    };

    JsonConfig();
    JsonConfig(const std::filesystem::path &path, bool create, std::error_code *ec = nullptr);
    ~JsonConfig();
    JsonConfig(JsonConfig &&other) noexcept;
    JsonConfig &operator=(JsonConfig &&other) noexcept;
    JsonConfig(const JsonConfig &) = delete;
    JsonConfig &operator=(const JsonConfig &) = delete;

    // Binds to path (a symbolic link is refused) and loads it. With create, a
    // missing file is made as {} under its file lock; a file another process
    // made meanwhile is loaded, never overwritten.
    bool init(const std::filesystem::path &path, bool create, std::error_code *ec = nullptr);
    // Reads the file again; a missing file (ENOENT) loads as {}. Any other
    // failure to open, read or parse it is EIO and keeps the document.
    bool reload(std::error_code *ec = nullptr);
    // Writes the current document, dirty or not. After a failed init or
    // reload, this and commit answer EIO and leave the file alone until a
    // reload succeeds: a file that could not be read is never written over.
    bool overwrite(std::error_code *ec = nullptr);

    std::optional<ReadLock> lock_for_read(std::error_code *ec = nullptr) const;
    std::optional<WriteLock> lock_for_write(std::error_code *ec = nullptr);

    TransactionProxy transaction(AccessFlags flags, std::error_code *ec = nullptr);
    bool release_transaction(uint64_t id, std::error_code *ec = nullptr);

    std::filesystem::path config_path() const;
    bool is_initialized() const;
    bool has_path() const;
    bool is_dirty() const;

    // Replaces target with the document's text (indent 4, no final newline)
    // through a temporary in the same folder. Takes no lock: callers that need
    // exclusion hold the file's FileLock. A document nested deeper than a load
    // reads is refused (EINVAL) and the target left alone.
    static void atomic_write_json(const std::filesystem::path &target, const nlohmann::json &document,
                                  std::error_code *ec = nullptr);

    // "quorvane::utils::JsonConfig", after FileLock and Logger.
    static ModuleDef GetLifecycleModule();
    static bool lifecycle_initialized();

private:
    template <typename Guard>
    std::optional<Guard> make_guard(std::error_code *ec, bool exclusive) const;
    bool private_load_from_disk_unsafe(std::error_code *ec);
    bool private_commit_to_disk_unsafe(const nlohmann::json &document, std::error_code *ec);
    void private_set_dirty_unsafe_(bool dirty);
    TransactionProxy create_transaction_internal(AccessFlags flags, std::error_code *ec);
    void destroy_transaction_internal(uint64_t id);
    Transaction *find_transaction_locked(uint64_t id);
    void drop_transactions_of(JsonConfig &other, const char *message) noexcept;

    std::unique_ptr<JsonConfigImpl> pImpl;
    mutable std::mutex tx_mutex_;
    std::list<std::unique_ptr<Transaction>> tx_list_;
    std::unordered_map<uint64_t, std::list<std::unique_ptr<Transaction>>::iterator> tx_index_;
    uint64_t next_tx_id_ = 1;
};

} // namespace quorvane::utils
