// The registry: keys by backslash-separated path with case-insensitive names,
// typed values, enumeration by index and partial reads, over SQLite (WAL).
// HKEY_LOCAL_MACHINE lives in the state directory, HKEY_CURRENT_USER in the
// user's configuration directory. Every write is one transaction, so a crash
// never leaves a torn value.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ntstatus.h"

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

// Value types with their registry numbers. String and multi-string data are
// 8-bit (UTF-8) bytes exactly as written: a string conventionally ends in one
// zero byte, a multi-string in two.
enum class RegType : uint32_t { None = 0, String = 1, Binary = 3, Dword = 4, MultiString = 7 };

// Opens the hives: HKEY_LOCAL_MACHINE at <stateDir>/registry.db; the user's
// hive at $XDG_CONFIG_HOME/morvane/registry.db (or ~/.config/...), or at
// `userDir`/registry.db when given. May be called again to switch (tests).
// The user's hive is opened at its first use, so a service without a home
// directory still has HKEY_LOCAL_MACHINE. Keys opened before a switch keep
// working on the database they were opened in.
NTSTATUS RegistryInit(const std::string& stateDir, const std::string& userDir = "");
void RegistryShutdown();

// Splits a full key name into its hive and the path below it:
// "\REGISTRY\MACHINE\Software\CAPI20" or "HKEY_LOCAL_MACHINE\Software\CAPI20"
// give LocalMachine and "Software\CAPI20"; "HKEY_CURRENT_USER\..." gives
// CurrentUser. Case-insensitive; false for any other name.
bool SplitFullKeyName(std::string_view fullName, Hive* hive, std::string_view* path);

class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;

  // Key paths are backslash-separated and case-insensitive; an empty path is
  // the hive itself. STATUS_OBJECT_NAME_INVALID for an empty component or a
  // NUL, STATUS_INVALID_PARAMETER for a name over 255 characters. Value names
  // may hold backslashes; the empty name is the key's default value. Data is
  // at most 1 MiB. A handle whose key was deleted through another handle
  // reads nothing and its writes fail with STATUS_OBJECT_NAME_NOT_FOUND.
  // On failure an output key is left closed.
  //
  // STATUS_OBJECT_NAME_NOT_FOUND when the key does not exist.
  static NTSTATUS Open(Hive hive, std::string_view path, RegistryKey* key);
  // Creates the key and every missing parent. `created` tells whether it was new.
  static NTSTATUS Create(Hive hive, std::string_view path, RegistryKey* key, bool* created = nullptr);
  // A subkey of an open key.
  NTSTATUS OpenSubKey(std::string_view name, RegistryKey* key, bool create = false) const;

  bool IsOpen() const;
  void Close();
  const std::string& Path() const;

  // Reads a value. When `size` is smaller than the data, nothing is copied,
  // `needed` (if given) receives the data length and the result is
  // STATUS_BUFFER_TOO_SMALL. STATUS_OBJECT_NAME_NOT_FOUND when missing.
  NTSTATUS QueryValue(std::string_view name, RegType* type, void* buffer, uint32_t size,
                      uint32_t* needed) const;
  NTSTATUS SetValue(std::string_view name, RegType type, const void* data, uint32_t size);
  NTSTATUS DeleteValue(std::string_view name);
  // STATUS_NO_MORE_ENTRIES past the last one. Order: by name, case-insensitive.
  NTSTATUS EnumerateSubKey(uint32_t index, std::string* name) const;
  NTSTATUS EnumerateValue(uint32_t index, std::string* name, RegType* type, uint32_t* dataLength) const;
  // Deletes this key with its values (it must have no subkeys, else
  // STATUS_ACCESS_DENIED and the key stays open) and closes it.
  NTSTATUS DeleteKey();

  // Convenience forms. QueryDword wants a REG_DWORD value (else
  // STATUS_INVALID_PARAMETER); SetValue also refuses a REG_DWORD that is not
  // 4 bytes long.
  NTSTATUS QueryDword(std::string_view name, uint32_t* value) const;
  NTSTATUS SetDword(std::string_view name, uint32_t value);
  NTSTATUS SetString(std::string_view name, std::string_view text);  // stored with its zero

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
