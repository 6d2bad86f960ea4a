/*
 * Keeps a tree of named keys and typed values in two SQLite tables: each reg_keys row links a key
 * path to its parent path, and each reg_values row hangs off a key path. Path and name comparisons
 * ignore case through COLLATE NOCASE, while CanonicalPath returns the spelling that was stored
 * first. The recursive lock_ serializes statements on the one shared connection. CreateKey and
 * DeleteKey join a transaction the caller already holds, or else open their own. Each query goes
 * through a Statement, so it is finalized even when step throws.
 */
#include "config/store/RegistryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/ccException.h"
#include "base/ProgramFolder.h"
#include "base/UniqueFd.h"

namespace korvex {
namespace {

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw ccException(std::string("settings store: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the bound string may be a temporary
        // that is gone before step(), as with std::string("HKEY_LOCAL_MACHINE") in the
        // constructor.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t number) {
        sqlite3_bind_int64(stmt_, index, number);
        return *this;
    }
    Statement& bindBlob(int index, const std::vector<uint8_t>& bytes) {
        // a zero-length blob must still be a blob, not NULL
        static const uint8_t empty = 0;
        // SQLite binds a null data pointer as NULL, which the NOT NULL data column would refuse.
        // The static byte gives a valid pointer, and the length stays zero.
        sqlite3_bind_blob(stmt_, index, bytes.empty() ? &empty : bytes.data(),
                          static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Any other result, including SQLITE_BUSY once the busy timeout has passed, becomes a
        // ccException carrying the connection's last error message.
        throw ccException(std::string("settings store: ") + sqlite3_errmsg(db_));
    }
    std::string text(int column) const {
        const auto* p = sqlite3_column_text(stmt_, column);
        // A NULL column, such as a top-level key's parent, gives an empty string.
        return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, column)) : std::string();
    }
    int64_t number(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::vector<uint8_t> blob(int column) const {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        // SQLite returns a null pointer both for NULL and for a zero-length blob, and both cases
        // give an empty vector.
        return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, column)) : std::vector<uint8_t>();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Because of NOCASE, "SOFTWARE\Korvex" and "software\korvex" are one key, and value names are
// matched the same way within a key. The parent is NULL only for top-level keys; the index on
// parent serves SubKeys and DeleteKey.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  path TEXT PRIMARY KEY COLLATE NOCASE,"
    "  parent TEXT COLLATE NOCASE,"
    "  name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  path TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(path, name));";

// "A\B\C" gives "A\B". A path without a backslash gives "", which is how DeleteKey recognises a
// top-level key.
std::string parentOf(const std::string& path) {
    const size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Creates the file with owner-only access before SQLite opens it: the store
// holds passwords and must never be readable by others, not even briefly.
void createPrivateFile(const std::string& path) {
    // The 0600 mode only takes effect when the file is created, and the umask can only narrow it
    // further. fchmod sets an existing file to 0600 as well. Without O_TRUNC, an existing database
    // is left intact.
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    if (!fd) throw ccException(errnoText("open", path));
    ::fchmod(fd.get(), 0600);
}

}  // namespace

RegistryStore::RegistryStore(const std::string& path) : path_(path) {
    // The file must exist before sqlite3_open_v2; otherwise SQLite would create it with its own
    // default mode.
    createPrivateFile(path);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // db_ stays null only when SQLite could not allocate a handle. Otherwise the handle
        // carries the error message and must still be closed.
        const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw ccException("settings store " + path + ": " + reason);
    }
    // Writers in two processes wait for each other instead of failing.
    sqlite3_busy_timeout(db_, 30000);
    // WAL lets readers in other processes continue while one process writes.
    exec("PRAGMA journal_mode=WAL;");
    exec("PRAGMA synchronous=NORMAL;");
    exec(kSchema);
    // The single root HKEY_LOCAL_MACHINE is inserted with a NULL parent, using ?1 as both its path
    // and its name. OR IGNORE makes this a no-op when the store is reopened.
    Statement(db_, "INSERT OR IGNORE INTO reg_keys(path, parent, name) VALUES(?1, NULL, ?1)")
        .bind(1, std::string("HKEY_LOCAL_MACHINE"))
        .step();
}

RegistryStore::~RegistryStore() { sqlite3_close(db_); }

void RegistryStore::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::string RegistryStore::DefaultPath() {
    // Only a set, non-empty KORVEX_REGISTRY takes effect. An empty one falls back to the program
    // folder.
    if (const char* explicitPath = std::getenv("KORVEX_REGISTRY"); explicitPath && *explicitPath)
        return explicitPath;
    return (std::filesystem::path(ProgramFolder()) / "registry.db").string();
}

RegistryStore& RegistryStore::Default() {
    // The store is opened on the first call and closed at program exit. If the constructor throws,
    // the next call tries again, as the language requires for a function-local static.
    static RegistryStore store(DefaultPath());
    return store;
}

void RegistryStore::exec(const char* sql) {
    char* error = nullptr;
    // sqlite3_exec runs every statement in sql, which is how kSchema's several CREATE statements
    // run in one call. The error text it allocates is freed before the throw.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string reason = error ? error : "unknown error";
        sqlite3_free(error);
        throw ccException("settings store " + path_ + ": " + reason);
    }
}

// SQLite turns autocommit off exactly while a transaction is open on the connection, whether
// begin(), CreateKey or DeleteKey opened it.
bool RegistryStore::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
// IMMEDIATE takes the write lock at once, so two processes that both read and
// then write inside a transaction cannot deadlock and lose one write.
void RegistryStore::begin() { std::lock_guard l(lock_); exec("BEGIN IMMEDIATE;"); }
void RegistryStore::commit() { std::lock_guard l(lock_); exec("COMMIT;"); }
void RegistryStore::rollback() {
    std::lock_guard l(lock_);
    // The check means no second ROLLBACK is issued when SQLite has already ended the transaction
    // itself after an error.
    if (inTransaction()) exec("ROLLBACK;");
}

bool RegistryStore::KeyExists(const std::string& path) { return CanonicalPath(path).has_value(); }

std::optional<std::string> RegistryStore::CanonicalPath(const std::string& path) {
    std::lock_guard l(lock_);
    // The match uses the column's NOCASE collation, but the stored text is returned: asking for
    // "hkey_local_machine\software" gives "HKEY_LOCAL_MACHINE\SOFTWARE" if it was created that
    // way.
    Statement q(db_, "SELECT path FROM reg_keys WHERE path = ?1");
    q.bind(1, path);
    if (!q.step()) return std::nullopt;
    return q.text(0);
}

bool RegistryStore::CreateKey(const std::string& path) {
    if (path.empty()) return false;
    std::lock_guard l(lock_);
    // Walk down from the root so that parents exist before their children and
    // keep the spelling they were first created with.
    const bool ownTransaction = !inTransaction();
    // SQLite does not nest BEGIN. Inside Transaction() the inserts join the caller's transaction,
    // and otherwise this call runs as its own.
    if (ownTransaction) exec("BEGIN IMMEDIATE;");
    try {
        std::string sofar;
        size_t start = 0;
        // For "HKEY_LOCAL_MACHINE\SOFTWARE\Korvex", the loop inserts the root (ignored, since it
        // exists), then the SOFTWARE path with the root as parent, then the Korvex path with the
        // SOFTWARE path as parent. A leading, trailing or doubled backslash yields an empty part,
        // which throws.
        while (start <= path.size()) {
            const size_t cut = path.find('\\', start);
            const std::string part = path.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
            if (part.empty()) throw ccException("settings store: empty key name in " + path);
            const std::string parent = sofar;
            sofar = sofar.empty() ? part : sofar + "\\" + part;
            Statement insert(db_, "INSERT OR IGNORE INTO reg_keys(path, parent, name) VALUES(?1, ?2, ?3)");
            insert.bind(1, sofar).bind(3, part);
            // When ?2 is left unbound, the parent column stays NULL.
            if (!parent.empty()) insert.bind(2, parent);  // a top-level key has no parent
            insert.step();
            // Switching to the stored spelling makes the next part's parent and path use it:
            // creating "hkey_local_machine\x" stores "HKEY_LOCAL_MACHINE\x" with parent
            // "HKEY_LOCAL_MACHINE".
            if (auto canonical = CanonicalPath(sofar)) sofar = *canonical;
            if (cut == std::string::npos) break;
            start = cut + 1;
        }
        if (ownTransaction) exec("COMMIT;");
    } catch (...) {
        // Inside a caller's transaction the exception simply propagates, and the caller's
        // Transaction rolls back everything.
        if (ownTransaction) rollback();
        throw;
    }
    return true;
}

bool RegistryStore::DeleteKey(const std::string& path) {
    std::lock_guard l(lock_);
    const auto canonical = CanonicalPath(path);
    // A top-level key, the root included, is never deleted, and an unknown path gives false.
    if (!canonical || parentOf(*canonical).empty()) return false;  // the root stays
    const bool ownTransaction = !inTransaction();
    if (ownTransaction) exec("BEGIN IMMEDIATE;");
    try {
        // An explicit stack walks the subtree. Each key's children are listed before its own row
        // is deleted, then its values and the row go. Child paths are built from the stored names,
        // so they match the stored spelling.
        std::vector<std::string> pending{*canonical};
        while (!pending.empty()) {
            const std::string current = pending.back();
            pending.pop_back();
            for (const auto& child : SubKeys(current)) pending.push_back(current + "\\" + child);
            Statement(db_, "DELETE FROM reg_values WHERE path = ?1").bind(1, current).step();
            Statement(db_, "DELETE FROM reg_keys WHERE path = ?1").bind(1, current).step();
        }
        if (ownTransaction) exec("COMMIT;");
    } catch (...) {
        if (ownTransaction) rollback();
        throw;
    }
    return true;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& path) {
    std::lock_guard l(lock_);
    // Children are found by parent equality under NOCASE and are sorted ignoring case.
    Statement q(db_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE");
    q.bind(1, path);
    std::vector<std::string> names;
    while (q.step()) names.push_back(q.text(0));
    return names;
}

std::optional<StoredValue> RegistryStore::GetValue(const std::string& path, const std::string& name) {
    std::lock_guard l(lock_);
    Statement q(db_, "SELECT name, type, data FROM reg_values WHERE path = ?1 AND name = ?2");
    q.bind(1, path).bind(2, name);
    if (!q.step()) return std::nullopt;
    return StoredValue{q.text(0), static_cast<uint32_t>(q.number(1)), q.blob(2)};
}

bool RegistryStore::SetValue(const std::string& path, const std::string& name, uint32_t type,
                             const std::vector<uint8_t>& data) {
    std::lock_guard l(lock_);
    const auto canonical = CanonicalPath(path);
    // A value can only go into an existing key; no key is created here. It is stored under the
    // key's canonical path.
    if (!canonical) return false;
    // Keep the spelling of an existing value's name, as the registry does.
    Statement q(db_,
                "INSERT INTO reg_values(path, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                "ON CONFLICT(path, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    // The type is bound as int64, so the full uint32 range stays non-negative in the table.
    q.bind(1, *canonical).bind(2, name).bind(3, static_cast<int64_t>(type)).bindBlob(4, data);
    q.step();
    return true;
}

bool RegistryStore::DeleteValue(const std::string& path, const std::string& name) {
    std::lock_guard l(lock_);
    Statement q(db_, "DELETE FROM reg_values WHERE path = ?1 AND name = ?2");
    q.bind(1, path).bind(2, name);
    q.step();
    // sqlite3_changes counts the rows of the last statement on this connection, and lock_ keeps
    // other threads from running one in between. The result is false when no such value existed.
    return sqlite3_changes(db_) > 0;
}

std::vector<StoredValue> RegistryStore::Values(const std::string& path) {
    std::lock_guard l(lock_);
    Statement q(db_, "SELECT name, type, data FROM reg_values WHERE path = ?1 ORDER BY name COLLATE NOCASE");
    q.bind(1, path);
    std::vector<StoredValue> values;
    while (q.step()) values.push_back({q.text(0), static_cast<uint32_t>(q.number(1)), q.blob(2)});
    return values;
}

}  // namespace korvex
