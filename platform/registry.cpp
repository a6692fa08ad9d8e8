/*
 * Gives access to keys and values in two hives, each kept in a registry.db below its own
 * directory. One process-wide object holds the hives' stores: RegistryInit must succeed first,
 * which opens the machine hive, while the user hive is opened when first asked for. Opening a key
 * fetches the hive's store, splits the path into names and finds or creates the row; the key then
 * keeps store, row id and path. Value and enumeration calls check their arguments and go straight
 * to that store, without the shared object or its lock.
 */
#include "platform/registry.h"

#include <mutex>
#include <vector>

#include "platform/paths.h"
#include "platform/registry_names.h"
#include "platform/registry_store.h"

namespace platform {
namespace {

using registry::HiveStore;
using registry::KeyId;
using registry::Name;

// The open hives. A key holds its own reference to its hive's store, so
// switching or shutting down never leaves a key with a dangling connection.
class Hives {
 public:
  // Can be called again: both stores are dropped first, and keys already open stay with the store
  // they hold. Only the machine hive decides the result; a bad user directory shows up at the
  // first use of the user hive.
  NTSTATUS Init(const std::string& stateDir, const std::string& userDir) {
    std::lock_guard<std::mutex> hold(mutex_);
    machine_.reset();
    user_.reset();
    userDir_ = userDir.empty() ? UserConfigDirectory() : userDir;
    NTSTATUS status = OpenAt(stateDir, &machine_);
    initialised_ = NT_SUCCESS(status);
    return status;
  }

  void Shutdown() {
    std::lock_guard<std::mutex> hold(mutex_);
    machine_.reset();
    user_.reset();
    initialised_ = false;
  }

  // Hands out a shared reference to the store. Before a successful Init, and after Shutdown, it
  // fails for both hives.
  NTSTATUS Get(Hive hive, std::shared_ptr<HiveStore>* store) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!initialised_) return STATUS_UNSUCCESSFUL;
    if (hive == Hive::LocalMachine) {
      *store = machine_;
      return STATUS_SUCCESS;
    }
    // Opened under the mutex, so that two threads asking at the same time do not both open it.
    // While user_ stays null, each call tries again.
    if (!user_) {
      NTSTATUS status = OpenAt(userDir_, &user_);
      if (!NT_SUCCESS(status)) return status;
    }
    *store = user_;
    return STATUS_SUCCESS;
  }

 private:
  // Makes sure the directory exists, with access for its owner only, before the store is opened in
  // it.
  static NTSTATUS OpenAt(const std::string& dir, std::shared_ptr<HiveStore>* store) {
    if (dir.empty()) return STATUS_INVALID_PARAMETER;
    if (EnsureDirectory(dir, 0700) != 0) return STATUS_ACCESS_DENIED;
    return HiveStore::Open(dir + "/registry.db", store);
  }

  std::mutex mutex_;
  bool initialised_ = false;
  std::string userDir_;
  std::shared_ptr<HiveStore> machine_;
  std::shared_ptr<HiveStore> user_;
};

Hives& TheHives() {
  static Hives* hives = new Hives;  // never destroyed: keys may outlive static destruction
  return *hives;
}

// Folds only the letters a to z of the text, so the prefix must be given in upper case. The rest
// is set only on a match.
bool StartsWithFolded(std::string_view text, std::string_view prefix, std::string_view* rest) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  std::string_view after = text.substr(prefix.size());
  // The prefix must end at a separator or at the end of the text: "hkey_local_machine\Software"
  // leaves "Software", while "HKEY_LOCAL_MACHINES" does not match.
  if (!after.empty() && after[0] != '\\') return false;
  *rest = after.empty() ? after : after.substr(1);
  return true;
}

}  // namespace

NTSTATUS RegistryInit(const std::string& stateDir, const std::string& userDir) {
  return TheHives().Init(stateDir, userDir);
}

void RegistryShutdown() { TheHives().Shutdown(); }

// A bare root name succeeds with an empty path. When no root matches, hive and path keep their old
// values.
bool SplitFullKeyName(std::string_view fullName, Hive* hive, std::string_view* path) {
  struct Root {
    std::string_view prefix;
    Hive hive;
  };
  static constexpr Root kRoots[] = {
      {"\\REGISTRY\\MACHINE", Hive::LocalMachine},
      {"HKEY_LOCAL_MACHINE", Hive::LocalMachine},
      {"HKEY_CURRENT_USER", Hive::CurrentUser},
  };
  for (const Root& root : kRoots) {
    if (StartsWithFolded(fullName, root.prefix, path)) {
      *hive = root.hive;
      return true;
    }
  }
  return false;
}

namespace {

// What an open key holds: its hive, its row and its path as spelled in the hive.
struct OpenedKey {
  // Shared ownership keeps the store alive for this key after a shutdown or a new Init.
  std::shared_ptr<HiveStore> store;
  KeyId id = registry::kRootKey;
  std::string path;
};

}  // namespace

// Derives from OpenedKey so that an open key can be passed to OpenBelow as the starting point.
struct RegistryKey::Impl : OpenedKey {
  explicit Impl(OpenedKey&& key) : OpenedKey(std::move(key)) {}
};

// Defaulted here, after Impl is defined, because destroying impl_ needs the complete type.
RegistryKey::RegistryKey() = default;
RegistryKey::~RegistryKey() = default;
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;

namespace {

// Opens or creates `path` below the key `from`.
NTSTATUS OpenBelow(const OpenedKey& from, std::string_view path, bool create, bool* created, OpenedKey* out) {
  std::vector<Name> components;
  NTSTATUS status = registry::SplitKeyPath(path, &components);
  if (!NT_SUCCESS(status)) return status;
  std::string spelling;
  // The store reports the row id and the spelling of the names; `created` is handed on only when
  // creating.
  status = create ? from.store->CreateKey(from.id, components, &out->id, &spelling, created)
                  : from.store->FindKey(from.id, components, &out->id, &spelling);
  if (!NT_SUCCESS(status)) return status;
  out->store = from.store;
  out->path = from.path;
  // The separator goes in only between two non-empty parts: "A" and "B\C" give "A\B\C", and a key
  // opened from the root gets no leading backslash.
  if (!out->path.empty() && !spelling.empty()) out->path.push_back('\\');
  out->path += spelling;
  return STATUS_SUCCESS;
}

NTSTATUS OpenInHive(Hive hive, std::string_view path, bool create, bool* created, OpenedKey* out) {
  // A fresh OpenedKey already stands for the root, with the root's id and an empty path, so only
  // the store has to be filled in.
  OpenedKey root;
  NTSTATUS status = TheHives().Get(hive, &root.store);
  if (!NT_SUCCESS(status)) return status;
  return OpenBelow(root, path, create, created, out);
}

}  // namespace

NTSTATUS RegistryKey::Open(Hive hive, std::string_view path, RegistryKey* key) {
  if (!key) return STATUS_INVALID_PARAMETER;
  // Closed before the attempt, so a failed open leaves the key closed and not on its former row.
  key->Close();
  OpenedKey opened;
  NTSTATUS status = OpenInHive(hive, path, false, nullptr, &opened);
  if (NT_SUCCESS(status)) key->impl_ = std::make_unique<Impl>(std::move(opened));
  return status;
}

NTSTATUS RegistryKey::Create(Hive hive, std::string_view path, RegistryKey* key, bool* created) {
  if (!key) return STATUS_INVALID_PARAMETER;
  key->Close();
  OpenedKey opened;
  NTSTATUS status = OpenInHive(hive, path, true, created, &opened);
  if (NT_SUCCESS(status)) key->impl_ = std::make_unique<Impl>(std::move(opened));
  return status;
}

NTSTATUS RegistryKey::OpenSubKey(std::string_view name, RegistryKey* key, bool create) const {
  if (!key) return STATUS_INVALID_PARAMETER;
  if (!impl_) {
    key->Close();
    return STATUS_INVALID_PARAMETER;
  }
  // Built apart and moved in at the end: `key` may be this key.
  OpenedKey opened;
  NTSTATUS status = OpenBelow(*impl_, name, create, nullptr, &opened);
  // On failure `key` ends up closed; if it is this key, this key is closed too.
  key->impl_ = NT_SUCCESS(status) ? std::make_unique<Impl>(std::move(opened)) : nullptr;
  return status;
}

bool RegistryKey::IsOpen() const { return impl_ != nullptr; }

void RegistryKey::Close() { impl_.reset(); }

// The reference points into the open key's state and must not be used after the key is closed or
// opened anew. A closed key returns a shared empty string.
const std::string& RegistryKey::Path() const {
  static const std::string kNone;
  return impl_ ? impl_->path : kNone;
}

NTSTATUS RegistryKey::QueryValue(std::string_view name, RegType* type, void* buffer, uint32_t size,
                                 uint32_t* needed) const {
  // A null buffer is accepted only together with size 0.
  if (!impl_ || (!buffer && size != 0)) return STATUS_INVALID_PARAMETER;
  Name checked;
  NTSTATUS status = registry::CheckValueName(name, &checked);
  if (!NT_SUCCESS(status)) return status;
  return impl_->store->ReadValue(impl_->id, checked, type, buffer, size, needed);
}

NTSTATUS RegistryKey::SetValue(std::string_view name, RegType type, const void* data, uint32_t size) {
  // Null data with size 0 is allowed and writes an empty value; a size of exactly kMaxValueData
  // still passes.
  if (!impl_ || (!data && size != 0) || size > registry::kMaxValueData) return STATUS_INVALID_PARAMETER;
  // Holds every Dword written through here to four bytes, the size QueryDword reads.
  if (type == RegType::Dword && size != sizeof(uint32_t)) return STATUS_INVALID_PARAMETER;
  Name checked;
  NTSTATUS status = registry::CheckValueName(name, &checked);
  if (!NT_SUCCESS(status)) return status;
  return impl_->store->WriteValue(impl_->id, checked, type, data, size);
}

NTSTATUS RegistryKey::DeleteValue(std::string_view name) {
  if (!impl_) return STATUS_INVALID_PARAMETER;
  Name checked;
  NTSTATUS status = registry::CheckValueName(name, &checked);
  if (!NT_SUCCESS(status)) return status;
  return impl_->store->DeleteValue(impl_->id, checked);
}

// The index is not checked here; its range is left to the store.
NTSTATUS RegistryKey::EnumerateSubKey(uint32_t index, std::string* name) const {
  if (!impl_ || !name) return STATUS_INVALID_PARAMETER;
  return impl_->store->SubKeyAt(impl_->id, index, name);
}

NTSTATUS RegistryKey::EnumerateValue(uint32_t index, std::string* name, RegType* type,
                                     uint32_t* dataLength) const {
  if (!impl_) return STATUS_INVALID_PARAMETER;
  return impl_->store->ValueAt(impl_->id, index, name, type, dataLength);
}

NTSTATUS RegistryKey::DeleteKey() {
  if (!impl_) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = impl_->store->DeleteKey(impl_->id);
  // Closes only this object, and only on success; after a failure the key stays open and can still
  // be used.
  if (NT_SUCCESS(status)) Close();
  return status;
}

// Reads into a local first, so the caller's value changes only when both the read and the type
// check succeed. A value of another type that fits the four bytes is refused by its type.
NTSTATUS RegistryKey::QueryDword(std::string_view name, uint32_t* value) const {
  if (!value) return STATUS_INVALID_PARAMETER;
  RegType type = RegType::None;
  uint32_t data = 0;
  NTSTATUS status = QueryValue(name, &type, &data, sizeof data, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (type != RegType::Dword) return STATUS_INVALID_PARAMETER;
  *value = data;
  return STATUS_SUCCESS;
}

NTSTATUS RegistryKey::SetDword(std::string_view name, uint32_t value) {
  return SetValue(name, RegType::Dword, &value, sizeof value);
}

NTSTATUS RegistryKey::SetString(std::string_view name, std::string_view text) {
  // Leaves room for the terminating zero added below, which counts as stored data: "abc" is
  // written as 4 bytes and an empty text as 1.
  if (text.size() >= registry::kMaxValueData) return STATUS_INVALID_PARAMETER;
  std::string stored(text);
  stored.push_back('\0');
  return SetValue(name, RegType::String, stored.data(), static_cast<uint32_t>(stored.size()));
}

}  // namespace platform
