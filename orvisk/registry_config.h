// The toolkit's configuration interface over the registry: every entry
// lives below Software\<vendor>\<application>, groups are keys, entries are
// values. Orvisk keeps its settings in HKEY_LOCAL_MACHINE; the trace viewer
// keeps the user's own in HKEY_CURRENT_USER and reads the machine's key
// below them as a layer it never writes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <wx/confbase.h>

#include "platform/registry.h"

namespace orvisk {

// Resolves `path` against `current` (both may use "/" or "\" between
// parts): "." and ".." are resolved and never climb above the root, a
// leading separator starts at the root, empty parts vanish. The result is
// "\part\part", or empty for the root.
std::string ResolveConfigPath(std::string_view current, std::string_view path);

class RegistryConfig : public wxConfigBase {
 public:
  // wxCONFIG_USE_GLOBAL_FILE alone (the default): HKEY_LOCAL_MACHINE only.
  // wxCONFIG_USE_LOCAL_FILE: writes and deletes go to HKEY_CURRENT_USER;
  // with wxCONFIG_USE_GLOBAL_FILE too, what the user's hive lacks is read
  // from HKEY_LOCAL_MACHINE, which is never changed.
  RegistryConfig(const wxString& appName, const wxString& vendorName, long style = wxCONFIG_USE_GLOBAL_FILE);

  // An empty path changes nothing.
  void SetPath(const wxString& path) override;
  const wxString& GetPath() const override { return path_; }
  // The registry path of the current key, below the hive.
  std::string KeyPath() const;
  // The hive that takes the writes.
  platform::Hive WriteHive() const { return writeHive_; }

  bool GetFirstGroup(wxString& name, long& index) const override;
  bool GetNextGroup(wxString& name, long& index) const override;
  bool GetFirstEntry(wxString& name, long& index) const override;
  bool GetNextEntry(wxString& name, long& index) const override;
  size_t GetNumberOfEntries(bool recursive = false) const override;
  size_t GetNumberOfGroups(bool recursive = false) const override;
  bool HasGroup(const wxString& name) const override;
  bool HasEntry(const wxString& name) const override;
  bool Flush(bool = false) override { return true; }
  bool RenameEntry(const wxString& oldName, const wxString& newName) override;
  bool RenameGroup(const wxString& oldName, const wxString& newName) override;
  bool DeleteEntry(const wxString& key, bool deleteGroupIfEmpty = true) override;
  bool DeleteGroup(const wxString& key) override;
  bool DeleteAll() override;

 protected:
  bool DoReadString(const wxString& key, wxString* value) const override;
  bool DoReadLong(const wxString& key, long* value) const override;
  bool DoReadBinary(const wxString& key, wxMemoryBuffer* value) const override;
  bool DoWriteString(const wxString& key, const wxString& value) override;
  bool DoWriteLong(const wxString& key, long value) override;
  bool DoWriteBinary(const wxString& key, const wxMemoryBuffer& value) override;

 private:
  // The hives a read looks in, the writable one first.
  std::vector<platform::Hive> ReadHives() const;
  // Opens the current key in `hive` (false when it does not exist).
  bool OpenKey(platform::Hive hive, platform::RegistryKey* key) const;
  bool CreateKey(platform::RegistryKey* key);
  // The names of the current key's subkeys (or values) over every layer, in
  // the registry's order, each once.
  std::vector<std::string> Names(bool groups) const;
  size_t CountIn(platform::Hive hive, bool groups) const;
  bool ReadRaw(const wxString& key, platform::RegType* type, std::string* data) const;
  bool WriteRaw(const wxString& key, platform::RegType type, const void* data, size_t size);

  platform::Hive writeHive_;
  bool machineLayer_;  // reads fall back to HKEY_LOCAL_MACHINE
  std::string root_;  // below HKEY_LOCAL_MACHINE: Software\<vendor>\<application>
  wxString path_;     // "\Ferrow" style; empty at the root
};

}  // namespace orvisk
