// One hive of the registry in one SQLite database: the tables of keys and
// values, the prepared statements over them, and one transaction per write.
// Safe to share between threads (one connection behind a mutex) and between
// processes (WAL, busy timeout).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ntstatus.h"
#include "platform/registry.h"
#include "platform/registry_names.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::registry {

using KeyId = int64_t;
constexpr KeyId kRootKey = 0;  // the hive itself; it has no row of its own

class HiveStore {
 public:
  static NTSTATUS Open(const std::string& file, std::shared_ptr<HiveStore>* store);
  ~HiveStore();
  HiveStore(const HiveStore&) = delete;
  HiveStore& operator=(const HiveStore&) = delete;

  // Follows `path` from `from`; `spelling` receives the path as the keys'
  // names were written when created. An empty path finds `from` itself.
  NTSTATUS FindKey(KeyId from, const std::vector<Name>& path, KeyId* id, std::string* spelling);
  // As FindKey, creating what is missing; `created` tells whether the last
  // component was new.
  NTSTATUS CreateKey(KeyId from, const std::vector<Name>& path, KeyId* id, std::string* spelling,
                     bool* created);
  // STATUS_ACCESS_DENIED for the root or a key that has subkeys.
  NTSTATUS DeleteKey(KeyId key);
  NTSTATUS SubKeyAt(KeyId key, uint32_t index, std::string* name);

  NTSTATUS ReadValue(KeyId key, const Name& name, RegType* type, void* buffer, uint32_t size,
                     uint32_t* needed);
  NTSTATUS WriteValue(KeyId key, const Name& name, RegType type, const void* data, uint32_t size);
  NTSTATUS DeleteValue(KeyId key, const Name& name);
  NTSTATUS ValueAt(KeyId key, uint32_t index, std::string* name, RegType* type, uint32_t* length);

 private:
  enum Query {
    kBegin,
    kBeginRead,
    kCommit,
    kRollback,
    kFindChild,
    kKeyExists,
    kInsertKey,
    kHasChild,
    kDeleteKeyValues,
    kDeleteKeyRow,
    kSubKeyAt,
    kReadValue,
    kWriteValue,
    kDeleteValue,
    kValueAt,
    kQueryCount
  };
  class Statement;
  class Transaction;

  HiveStore(sqlite3* db, std::string file);
  NTSTATUS Prepare();
  NTSTATUS PrepareSchema();
  NTSTATUS Fail(int rc, const char* what);
  NTSTATUS KeyExists(KeyId key);
  NTSTATUS FindChild(KeyId parent, const Name& name, KeyId* id, std::string* spelling);
  NTSTATUS Walk(KeyId from, const std::vector<Name>& path, bool create, KeyId* id,
                std::string* spelling, bool* created);

  std::mutex mutex_;
  sqlite3* db_;
  std::string file_;
  std::array<sqlite3_stmt*, kQueryCount> queries_{};
};

}  // namespace platform::registry
