#pragma once
// The settings store: one SQLite database holding a tree of keys with typed
// values. Several processes may read and write it at once (WAL, busy wait);
// every statement binds its parameters. The file is private to its owner
// (mode 0600): it holds passwords.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace korvex {

struct StoredValue {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

class RegistryStore {
public:
    // Opens (creating if needed) the database at path. Throws ccException.
    explicit RegistryStore(const std::string& path);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // The store of this process: $KORVEX_REGISTRY, else "registry.db" in the
    // program folder. Opened on first use.
    static RegistryStore& Default();
    // Path Default() uses.
    static std::string DefaultPath();

    // Key paths are full paths from the root, parts separated by "\".
    bool KeyExists(const std::string& path);
    // The stored spelling of an existing key's path (names keep their first case).
    std::optional<std::string> CanonicalPath(const std::string& path);
    bool CreateKey(const std::string& path);   // and every missing parent
    bool DeleteKey(const std::string& path);   // with all subkeys and values
    std::vector<std::string> SubKeys(const std::string& path);  // names, sorted

    std::optional<StoredValue> GetValue(const std::string& path, const std::string& name);
    bool SetValue(const std::string& path, const std::string& name, uint32_t type,
                  const std::vector<uint8_t>& data);
    bool DeleteValue(const std::string& path, const std::string& name);
    std::vector<StoredValue> Values(const std::string& path);  // in name order

    // Runs a group of changes as one transaction: all or nothing. The store may
    // be used from within fn; an exception rolls everything back and is rethrown.
    template <class Fn> void Transaction(Fn&& fn) {
        std::lock_guard lock(transactionLock_);
        begin();
        try {
            fn();
        } catch (...) {
            rollback();
            throw;
        }
        commit();
    }

    const std::string& FilePath() const { return path_; }
    // How long a statement waits for another process's write lock before it
    // fails (30 s by default); tests shorten it so a held lock fails fast.
    void SetBusyTimeout(int milliseconds);

private:
    void exec(const char* sql);
    void begin();
    void commit();
    void rollback();
    bool inTransaction() const;

    std::string path_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex lock_;             // one statement at a time on the connection
    std::recursive_mutex transactionLock_;  // one transaction at a time per process
};

}  // namespace korvex
