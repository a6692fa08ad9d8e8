#include "platform/registry_store.h"

#include <sqlite3.h>

#include <cstring>
#include <string_view>

#include "platform/debug.h"

namespace platform::registry {
namespace {

// Long enough to ride out another process's write of a large value, short
// enough that a stuck peer is reported rather than hanging the caller.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kSchemaVersion = 1;

// Names are stored as blobs: they are the caller's 8-bit text and need not
// be valid UTF-8. Ordering compares the folded blobs bytewise, which for
// UTF-8 is code point order.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused: a stale handle finds nothing
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  name_folded BLOB NOT NULL,"
    "  UNIQUE(parent, name_folded));"
    "CREATE TABLE IF NOT EXISTS key_values("
    "  key INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  name_folded BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, name_folded));"
    "PRAGMA user_version = 1;"
    "COMMIT;";

constexpr const char* kQueries[] = {
    "BEGIN IMMEDIATE",
    "BEGIN",
    "COMMIT",
    "ROLLBACK",
    "SELECT id, name FROM keys WHERE parent = ?1 AND name_folded = ?2",
    "SELECT 1 FROM keys WHERE id = ?1",
    "INSERT INTO keys(parent, name, name_folded) VALUES(?1, ?2, ?3)",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM key_values WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name_folded LIMIT 1 OFFSET ?2",
    "SELECT type, data FROM key_values WHERE key = ?1 AND name_folded = ?2",
    // An existing value keeps the spelling of its name, as a rewrite in
    // another case should not rename it.
    "INSERT INTO key_values(key, name, name_folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, name_folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM key_values WHERE key = ?1 AND name_folded = ?2",
    "SELECT name, type, length(data) FROM key_values WHERE key = ?1 "
    "ORDER BY name_folded LIMIT 1 OFFSET ?2",
};

NTSTATUS StatusOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return STATUS_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return STATUS_DEVICE_BUSY;
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
      return STATUS_INSUFFICIENT_RESOURCES;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

std::string_view BlobColumn(sqlite3_stmt* s, int column) {
  const void* bytes = sqlite3_column_blob(s, column);
  int length = sqlite3_column_bytes(s, column);
  if (!bytes || length <= 0) return {};
  return {static_cast<const char*>(bytes), static_cast<size_t>(length)};
}

}  // namespace

// One use of a prepared statement: binds, steps, and resets it on the way
// out so that the next user finds it clean and no read lock stays held.
class HiveStore::Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, int64_t value) {
    sqlite3_bind_int64(s_, index, value);
    return *this;
  }
  // A zero-length blob must not be bound from a null pointer: that binds NULL.
  Statement& Bind(int index, std::string_view bytes) {
    static const char kEmpty = 0;
    sqlite3_bind_blob(s_, index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_STATIC);
    return *this;
  }
  int Step() { return sqlite3_step(s_); }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// A writing transaction begins IMMEDIATE: it takes the write lock up front,
// so it never has to upgrade a read lock (which fails at once in WAL mode
// when another process wrote meanwhile). A reading one takes only a snapshot
// and never waits for writers. Anything not committed is rolled back.
class HiveStore::Transaction {
 public:
  enum Kind { kWrite, kRead };
  explicit Transaction(HiveStore* store, Kind kind = kWrite) : store_(store) {
    int rc = Statement(store_->queries_[kind == kWrite ? kBegin : kBeginRead]).Step();
    status_ = rc == SQLITE_DONE ? STATUS_SUCCESS : store_->Fail(rc, "begin");
    open_ = NT_SUCCESS(status_);
  }
  ~Transaction() {
    if (open_) Statement(store_->queries_[kRollback]).Step();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  NTSTATUS status() const { return status_; }
  NTSTATUS Commit() {
    int rc = Statement(store_->queries_[kCommit]).Step();
    if (rc != SQLITE_DONE) return store_->Fail(rc, "commit");  // the destructor rolls back
    open_ = false;
    return STATUS_SUCCESS;
  }

 private:
  HiveStore* store_;
  NTSTATUS status_;
  bool open_;
};

HiveStore::HiveStore(sqlite3* db, std::string file) : db_(db), file_(std::move(file)) {}

HiveStore::~HiveStore() {
  for (sqlite3_stmt* s : queries_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

NTSTATUS HiveStore::Open(const std::string& file, std::shared_ptr<HiveStore>* store) {
  sqlite3* db = nullptr;
  // Each store guards its connection with its own mutex, so SQLite's
  // per-connection mutex is not needed.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::shared_ptr<HiveStore> opened(new HiveStore(db, file));
  if (rc != SQLITE_OK) return opened->Fail(rc, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  NTSTATUS status = opened->PrepareSchema();
  if (NT_SUCCESS(status)) status = opened->Prepare();
  if (NT_SUCCESS(status)) *store = std::move(opened);
  return status;
}

NTSTATUS HiveStore::Fail(int rc, const char* what) {
  DbgPrint("registry: %s: %s failed: %s", file_.c_str(), what,
           db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  NTSTATUS status = StatusOf(rc);
  return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS HiveStore::PrepareSchema() {
  // WAL: a writer killed at any moment leaves the last committed state, and
  // readers in other processes never wait for a writer. NORMAL syncs at
  // checkpoints only: a crash of the process loses nothing committed, a
  // power loss at most the newest writes, never consistency.
  int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(rc, "set journal mode");

  sqlite3_stmt* s = nullptr;
  rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
  if (rc != SQLITE_OK) return Fail(rc, "read schema version");
  int version = -1;
  {
    Statement read(s);
    rc = read.Step();
    if (rc == SQLITE_ROW) version = sqlite3_column_int(s, 0);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW) return Fail(rc, "read schema version");
  if (version > kSchemaVersion) {
    DbgPrint("registry: %s: written by a newer version (schema %d)", file_.c_str(), version);
    return STATUS_UNSUCCESSFUL;
  }
  if (version == kSchemaVersion) return STATUS_SUCCESS;
  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    NTSTATUS status = Fail(rc, "create tables");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::Prepare() {
  static_assert(std::size(kQueries) == kQueryCount);
  for (int i = 0; i < kQueryCount; ++i) {
    int rc = sqlite3_prepare_v3(db_, kQueries[i], -1, SQLITE_PREPARE_PERSISTENT, &queries_[i], nullptr);
    if (rc != SQLITE_OK) return Fail(rc, "prepare");
  }
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::KeyExists(KeyId key) {
  if (key == kRootKey) return STATUS_SUCCESS;
  Statement q(queries_[kKeyExists]);
  int rc = q.Bind(1, key).Step();
  if (rc == SQLITE_ROW) return STATUS_SUCCESS;
  if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
  return Fail(rc, "look up key");
}

NTSTATUS HiveStore::FindChild(KeyId parent, const Name& name, KeyId* id, std::string* spelling) {
  Statement q(queries_[kFindChild]);
  int rc = q.Bind(1, parent).Bind(2, name.folded).Step();
  if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc, "look up key");
  *id = sqlite3_column_int64(q.get(), 0);
  spelling->append(BlobColumn(q.get(), 1));
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::Walk(KeyId from, const std::vector<Name>& path, bool create, KeyId* id,
                         std::string* spelling, bool* created) {
  NTSTATUS status = KeyExists(from);
  if (!NT_SUCCESS(status)) return status;
  KeyId at = from;
  bool made = false;
  for (const Name& name : path) {
    if (!spelling->empty()) spelling->push_back('\\');
    status = FindChild(at, name, &at, spelling);
    made = status == STATUS_OBJECT_NAME_NOT_FOUND;
    if (made && create) {
      Statement insert(queries_[kInsertKey]);
      int rc = insert.Bind(1, at).Bind(2, name.text).Bind(3, name.folded).Step();
      if (rc != SQLITE_DONE) return Fail(rc, "create key");
      at = sqlite3_last_insert_rowid(db_);
      spelling->append(name.text);
    } else if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  *id = at;
  if (created) *created = made;
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::FindKey(KeyId from, const std::vector<Name>& path, KeyId* id, std::string* spelling) {
  std::lock_guard<std::mutex> hold(mutex_);
  // One read transaction, so that the walk sees a single state of the tree.
  Transaction tx(this, Transaction::kRead);
  if (!NT_SUCCESS(tx.status())) return tx.status();
  return Walk(from, path, false, id, spelling, nullptr);
}

NTSTATUS HiveStore::CreateKey(KeyId from, const std::vector<Name>& path, KeyId* id, std::string* spelling,
                              bool* created) {
  std::lock_guard<std::mutex> hold(mutex_);
  Transaction tx(this);
  if (!NT_SUCCESS(tx.status())) return tx.status();
  NTSTATUS status = Walk(from, path, true, id, spelling, created);
  return NT_SUCCESS(status) ? tx.Commit() : status;
}

NTSTATUS HiveStore::DeleteKey(KeyId key) {
  if (key == kRootKey) return STATUS_ACCESS_DENIED;
  std::lock_guard<std::mutex> hold(mutex_);
  Transaction tx(this);
  if (!NT_SUCCESS(tx.status())) return tx.status();
  NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  {
    Statement q(queries_[kHasChild]);
    int rc = q.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return STATUS_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return Fail(rc, "look up subkeys");
  }
  int rc = Statement(queries_[kDeleteKeyValues]).Bind(1, key).Step();
  if (rc == SQLITE_DONE) rc = Statement(queries_[kDeleteKeyRow]).Bind(1, key).Step();
  if (rc != SQLITE_DONE) return Fail(rc, "delete key");
  return tx.Commit();
}

NTSTATUS HiveStore::SubKeyAt(KeyId key, uint32_t index, std::string* name) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement q(queries_[kSubKeyAt]);
  int rc = q.Bind(1, key).Bind(2, int64_t{index}).Step();
  if (rc == SQLITE_DONE) return STATUS_NO_MORE_ENTRIES;
  if (rc != SQLITE_ROW) return Fail(rc, "enumerate keys");
  name->assign(BlobColumn(q.get(), 0));
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::ReadValue(KeyId key, const Name& name, RegType* type, void* buffer, uint32_t size,
                              uint32_t* needed) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement q(queries_[kReadValue]);
  // Type and data come from one row read in one statement, so the length
  // checked is the length of the data copied.
  int rc = q.Bind(1, key).Bind(2, name.folded).Step();
  if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (rc != SQLITE_ROW) return Fail(rc, "read value");
  std::string_view data = BlobColumn(q.get(), 1);
  if (type) *type = static_cast<RegType>(sqlite3_column_int64(q.get(), 0));
  if (needed) *needed = static_cast<uint32_t>(data.size());
  if (data.size() > size) return STATUS_BUFFER_TOO_SMALL;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return STATUS_SUCCESS;
}

NTSTATUS HiveStore::WriteValue(KeyId key, const Name& name, RegType type, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  Transaction tx(this);
  if (!NT_SUCCESS(tx.status())) return tx.status();
  NTSTATUS status = KeyExists(key);
  if (!NT_SUCCESS(status)) return status;
  int rc = Statement(queries_[kWriteValue])
               .Bind(1, key)
               .Bind(2, name.text)
               .Bind(3, name.folded)
               .Bind(4, int64_t{static_cast<uint32_t>(type)})
               .Bind(5, std::string_view(static_cast<const char*>(data), size))
               .Step();
  if (rc != SQLITE_DONE) return Fail(rc, "write value");
  return tx.Commit();
}

NTSTATUS HiveStore::DeleteValue(KeyId key, const Name& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  Transaction tx(this);
  if (!NT_SUCCESS(tx.status())) return tx.status();
  int rc = Statement(queries_[kDeleteValue]).Bind(1, key).Bind(2, name.folded).Step();
  if (rc != SQLITE_DONE) return Fail(rc, "delete value");
  if (sqlite3_changes(db_) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return tx.Commit();
}

NTSTATUS HiveStore::ValueAt(KeyId key, uint32_t index, std::string* name, RegType* type, uint32_t* length) {
  std::lock_guard<std::mutex> hold(mutex_);
  Statement q(queries_[kValueAt]);
  int rc = q.Bind(1, key).Bind(2, int64_t{index}).Step();
  if (rc == SQLITE_DONE) return STATUS_NO_MORE_ENTRIES;
  if (rc != SQLITE_ROW) return Fail(rc, "enumerate values");
  if (name) name->assign(BlobColumn(q.get(), 0));
  if (type) *type = static_cast<RegType>(sqlite3_column_int64(q.get(), 1));
  if (length) *length = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 2));
  return STATUS_SUCCESS;
}

}  // namespace platform::registry
