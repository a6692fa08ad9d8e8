/*
 * Maps the toolkit's configuration calls onto registry keys: root_ plus the current path_ names
 * the key that OpenKey and CreateKey work on. The typed reads and writes go through ReadRaw and
 * WriteRaw, which move path_ to the entry's group for the length of the call. Reads and listings
 * walk ReadHives, the writable hive first, while changes go only to writeHive_. No registry
 * content is cached, so each call sees the current state.
 */
#include "orvisk/registry_config.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include <wx/log.h>

namespace orvisk {

using platform::Hive;
using platform::RegistryKey;
using platform::RegType;
using platform::STATUS_SUCCESS;

std::string ResolveConfigPath(std::string_view current, std::string_view path) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view text) {
    size_t at = 0;
    // The `<=` allows a last round on the empty part after a trailing separator, which is dropped;
    // `at` then lies past the end.
    while (at <= text.size()) {
      size_t end = text.find_first_of("/\\", at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view part = text.substr(at, end - at);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      at = end + 1;
    }
  };
  // "../A//B" against "\Ferrow" first adds Ferrow, which ".." removes, and ends as "\A\B". "/A"
  // skips `current` and gives "\A".
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) add(current);
  add(path);
  std::string out;
  for (const std::string& p : parts) out += "\\" + p;
  return out;
}

namespace {

std::string Utf8(const wxString& s) { return std::string(s.utf8_str()); }

// Deletes `key` with every subkey below it.
bool DeleteTree(Hive hive, const std::string& path) {
  RegistryKey key;
  // A key that cannot be opened counts as gone, so deleting a missing tree succeeds.
  if (RegistryKey::Open(hive, path, &key) != STATUS_SUCCESS) return true;
  std::string sub;
  std::vector<std::string> subs;
  // The names are gathered before the first deletion, since deleting during the enumeration would
  // shift the indexes.
  for (uint32_t i = 0; key.EnumerateSubKey(i, &sub) == STATUS_SUCCESS; ++i) subs.push_back(sub);
  for (const std::string& s : subs)
    if (!DeleteTree(hive, path + "\\" + s)) return false;
  return key.DeleteKey() == STATUS_SUCCESS;
}

// Copies the values and subkeys of `from` into `to` (created).
bool CopyTree(Hive hive, const std::string& from, const std::string& to) {
  RegistryKey source;
  RegistryKey target;
  if (RegistryKey::Open(hive, from, &source) != STATUS_SUCCESS) return false;
  if (RegistryKey::Create(hive, to, &target) != STATUS_SUCCESS) return false;
  std::string name;
  RegType type;
  uint32_t length = 0;
  for (uint32_t i = 0; source.EnumerateValue(i, &name, &type, &length) == STATUS_SUCCESS; ++i) {
    // The enumeration reports the size for the buffer, and `got` is the length that is passed on.
    // A failure returns at once and leaves a partial target, which RenameGroup removes.
    std::string data(length, '\0');
    uint32_t got = 0;
    if (source.QueryValue(name, &type, data.data(), length, &got) != STATUS_SUCCESS) return false;
    if (target.SetValue(name, type, data.data(), got) != STATUS_SUCCESS) return false;
  }
  std::string sub;
  for (uint32_t i = 0; source.EnumerateSubKey(i, &sub) == STATUS_SUCCESS; ++i)
    if (!CopyTree(hive, from + "\\" + sub, to + "\\" + sub)) return false;
  return true;
}

}  // namespace

// machineLayer_ is computed from writeHive_, so writeHive_ must stay declared before it. Vendor
// "Velmora ISDN" and application "velmora" give the root "Software\Velmora ISDN\velmora".
RegistryConfig::RegistryConfig(const wxString& appName, const wxString& vendorName, long style)
    : wxConfigBase(wxString(), wxString(), wxString(), wxString(), style),
      writeHive_((style & wxCONFIG_USE_LOCAL_FILE) ? Hive::CurrentUser : Hive::LocalMachine),
      machineLayer_(writeHive_ == Hive::CurrentUser && (style & wxCONFIG_USE_GLOBAL_FILE)),
      root_("Software\\" + Utf8(vendorName) + "\\" + Utf8(appName)) {}

std::vector<Hive> RegistryConfig::ReadHives() const {
  if (machineLayer_) return {writeHive_, Hive::LocalMachine};
  return {writeHive_};
}

void RegistryConfig::SetPath(const wxString& path) {
  if (path.empty()) return;
  // The resolved form starts with a separator and never ends in one, so KeyPath can append it to
  // root_ directly.
  path_ = wxString::FromUTF8(ResolveConfigPath(Utf8(path_), Utf8(path)));
}

std::string RegistryConfig::KeyPath() const { return root_ + Utf8(path_); }

bool RegistryConfig::OpenKey(Hive hive, RegistryKey* key) const {
  return RegistryKey::Open(hive, KeyPath(), key) == STATUS_SUCCESS;
}

bool RegistryConfig::CreateKey(RegistryKey* key) {
  return RegistryKey::Create(writeHive_, KeyPath(), key) == STATUS_SUCCESS;
}

std::vector<std::string> RegistryConfig::Names(bool groups) const {
  std::vector<std::string> names;
  for (Hive hive : ReadHives()) {
    RegistryKey key;
    if (!OpenKey(hive, &key)) continue;
    std::string name;
    RegType type;
    uint32_t length;
    for (uint32_t i = 0;; ++i) {
      platform::NTSTATUS s =
          groups ? key.EnumerateSubKey(i, &name) : key.EnumerateValue(i, &name, &type, &length);
      if (s != STATUS_SUCCESS) break;
      names.push_back(name);
    }
  }
  // Names are case-insensitive: a name in both layers is one name.
  auto less = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; };
  auto same = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; };
  // unique drops only neighbours, hence the sort. Being stable, it keeps the writable hive's
  // spelling in front, and that is the one that survives.
  std::stable_sort(names.begin(), names.end(), less);
  names.erase(std::unique(names.begin(), names.end(), same), names.end());
  return names;
}

// Looks at one hive without merging, so DeleteEntry can tell whether the writable key itself is
// empty. The count so far doubles as the next index.
size_t RegistryConfig::CountIn(Hive hive, bool groups) const {
  RegistryKey key;
  if (!OpenKey(hive, &key)) return 0;
  size_t n = 0;
  std::string name;
  RegType type;
  uint32_t length;
  while ((groups ? key.EnumerateSubKey(uint32_t(n), &name) : key.EnumerateValue(uint32_t(n), &name, &type, &length)) ==
         STATUS_SUCCESS)
    ++n;
  return n;
}

bool RegistryConfig::GetFirstGroup(wxString& name, long& index) const {
  index = 0;
  return GetNextGroup(name, index);
}

bool RegistryConfig::GetNextGroup(wxString& name, long& index) const {
  // `index` is a position in a list built anew on each call, so adding or deleting groups during a
  // walk can shift the names under it. At the end `name` is left untouched.
  std::vector<std::string> names = Names(true);
  if (index < 0 || size_t(index) >= names.size()) return false;
  name = wxString::FromUTF8(names[size_t(index++)]);
  return true;
}

bool RegistryConfig::GetFirstEntry(wxString& name, long& index) const {
  index = 0;
  return GetNextEntry(name, index);
}

bool RegistryConfig::GetNextEntry(wxString& name, long& index) const {
  std::vector<std::string> names = Names(false);
  if (index < 0 || size_t(index) >= names.size()) return false;
  name = wxString::FromUTF8(names[size_t(index++)]);
  return true;
}

size_t RegistryConfig::GetNumberOfEntries(bool) const { return Names(false).size(); }

size_t RegistryConfig::GetNumberOfGroups(bool) const { return Names(true).size(); }

bool RegistryConfig::HasGroup(const wxString& name) const {
  for (Hive hive : ReadHives()) {
    RegistryKey key;
    RegistryKey sub;
    if (OpenKey(hive, &key) && key.OpenSubKey(Utf8(name), &sub) == STATUS_SUCCESS) return true;
  }
  return false;
}

// A value of any type counts, even one that the typed reads would refuse.
bool RegistryConfig::HasEntry(const wxString& name) const {
  RegType type;
  std::string data;
  return ReadRaw(name, &type, &data);
}

bool RegistryConfig::ReadRaw(const wxString& key, RegType* type, std::string* data) const {
  // Moves path_ to the group part of `key` and restores it on leaving the scope;
  // "/Ferrow/IsRemote" makes OpenKey use "\Ferrow" and leaves "IsRemote" as the name.
  wxConfigPathChanger at(this, key);
  std::string name = Utf8(at.Name());
  for (Hive hive : ReadHives()) {
    RegistryKey k;
    if (!OpenKey(hive, &k)) continue;
    uint32_t needed = 0;
    // The call without a buffer only asks for the size. Both statuses accepted below mean that the
    // value exists; any other sends the search to the next hive.
    platform::NTSTATUS s = k.QueryValue(name, type, nullptr, 0, &needed);
    if (s != STATUS_SUCCESS && s != platform::STATUS_BUFFER_TOO_SMALL) continue;
    data->assign(needed, '\0');
    uint32_t got = 0;
    if (k.QueryValue(name, type, data->data(), needed, &got) != STATUS_SUCCESS) continue;
    // The value may have shrunk between the two queries. If it no longer fits, the query above
    // fails and the next hive is tried.
    data->resize(got);
    return true;
  }
  return false;
}

bool RegistryConfig::WriteRaw(const wxString& key, RegType type, const void* data, size_t size) {
  // SetValue gets a 32-bit length, and the cast below would cut a larger size.
  if (size > UINT32_MAX) return false;
  wxConfigPathChanger at(this, key);
  RegistryKey k;
  return CreateKey(&k) && k.SetValue(Utf8(at.Name()), type, data, uint32_t(size)) == STATUS_SUCCESS;
}

bool RegistryConfig::DoReadString(const wxString& key, wxString* value) const {
  RegType type;
  std::string data;
  // The type is checked after ReadRaw has settled on a hive, so a user value of another type hides
  // the machine's value instead of falling back to it.
  if (!ReadRaw(key, &type, &data) || (type != RegType::String && type != RegType::MultiString)) return false;
  *value = wxString::FromUTF8(data.c_str());  // up to the first zero
  return true;
}

bool RegistryConfig::DoReadLong(const wxString& key, long* value) const {
  RegType type;
  std::string data;
  if (!ReadRaw(key, &type, &data) || type != RegType::Dword || data.size() != 4) return false;
  // Copied bytewise because the string's buffer promises no alignment for an integer. The value is
  // read as signed: 0xFFFFFFFF becomes -1.
  uint32_t v;
  std::memcpy(&v, data.data(), 4);
  *value = long(int32_t(v));
  return true;
}

bool RegistryConfig::DoReadBinary(const wxString& key, wxMemoryBuffer* value) const {
  RegType type;
  std::string data;
  if (!ReadRaw(key, &type, &data) || type != RegType::Binary) return false;
  value->SetDataLen(0);
  value->AppendData(data.data(), data.size());
  return true;
}

bool RegistryConfig::DoWriteString(const wxString& key, const wxString& value) {
  std::string text = Utf8(value);
  // The terminating zero is stored as part of the value.
  text.push_back('\0');
  return WriteRaw(key, RegType::String, text.data(), text.size());
}

bool RegistryConfig::DoWriteLong(const wxString& key, long value) {
  // Accepts the signed and the unsigned 32-bit range; -1 and 4294967295 both store 0xFFFFFFFF.
  if (value < INT32_MIN || value > UINT32_MAX) return false;
  uint32_t v = uint32_t(value);
  return WriteRaw(key, RegType::Dword, &v, 4);
}

bool RegistryConfig::DoWriteBinary(const wxString& key, const wxMemoryBuffer& value) {
  return WriteRaw(key, RegType::Binary, value.GetData(), value.GetDataLen());
}

bool RegistryConfig::RenameEntry(const wxString& oldName, const wxString& newName) {
  RegType type;
  std::string data;
  if (HasEntry(newName) || !ReadRaw(oldName, &type, &data)) return false;
  // Written under the new name before the old one is deleted, so a failed write loses nothing.
  if (!WriteRaw(newName, type, data.data(), data.size())) return false;
  RegistryKey k;
  return OpenKey(writeHive_, &k) && k.DeleteValue(Utf8(oldName)) == STATUS_SUCCESS;
}

bool RegistryConfig::RenameGroup(const wxString& oldName, const wxString& newName) {
  if (HasGroup(newName) || !HasGroup(oldName)) return false;
  std::string from = KeyPath() + "\\" + Utf8(oldName);
  std::string to = KeyPath() + "\\" + Utf8(newName);
  if (!CopyTree(writeHive_, from, to)) {
    // Removes a half-made copy. HasGroup found no group of the new name above, so no older data
    // goes with it.
    DeleteTree(writeHive_, to);
    return false;
  }
  return DeleteTree(writeHive_, from);
}

bool RegistryConfig::DeleteEntry(const wxString& key, bool deleteGroupIfEmpty) {
  wxConfigPathChanger at(this, key);
  RegistryKey k;
  if (!OpenKey(writeHive_, &k)) return true;
  platform::NTSTATUS s = k.DeleteValue(Utf8(at.Name()));
  // A value that is already missing counts as deleted.
  if (s != STATUS_SUCCESS && s != platform::STATUS_OBJECT_NAME_NOT_FOUND) return false;
  // Only the writable key is emptied and removed; the machine's layer stays.
  if (deleteGroupIfEmpty && !path_.empty() && CountIn(writeHive_, false) == 0 && CountIn(writeHive_, true) == 0) {
    // Saved before SetPath("..") changes what KeyPath returns. The path steps to the parent so
    // that it does not stay on the deleted key, and k is closed before that key goes. The
    // application's root key is never removed here, since path_ is empty there.
    std::string emptied = KeyPath();
    k.Close();
    SetPath("..");
    return DeleteTree(writeHive_, emptied);
  }
  return true;
}

bool RegistryConfig::DeleteGroup(const wxString& key) {
  wxConfigPathChanger at(this, key);
  RegistryKey k;
  if (!OpenKey(writeHive_, &k)) return true;
  return DeleteTree(writeHive_, KeyPath() + "\\" + Utf8(at.Name()));
}

bool RegistryConfig::DeleteAll() { return DeleteTree(writeHive_, KeyPath()); }

}  // namespace orvisk
