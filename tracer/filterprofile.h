// Filter profiles: named sets of message table codes kept in the settings
// under "Profiles/<name>" as 484 hexadecimal digits (count and 120 codes,
// each a little-endian u16), and the five profiles of a first start.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wx/confbase.h>
#include <wx/string.h>

namespace tracer {

class CaptureStore;

inline constexpr size_t kProfileCodes = 120;
inline constexpr size_t kProfileValueLength = 4 * (1 + kProfileCodes);  // 484

// The count and the code slots a stored value holds.
struct ProfileCodes {
  uint16_t count = 0;
  std::array<uint16_t, kProfileCodes> codes{};
};

// Decodes a stored value. Any length but 484 gives an empty set; a
// character that is no hexadecimal digit counts as 0; a count above 120
// (never written by the program) is limited to 120.
ProfileCodes DecodeProfileValue(std::string_view value);
// The stored form: upper-case digits, high digit first.
std::string EncodeProfileValue(const ProfileCodes& codes);

class FilterProfile {
 public:
  static constexpr uint32_t kNameChanged = 1;
  static constexpr uint32_t kDeleted = 2;

  // Loads the profile `name` from `config` (the global one when null).
  explicit FilterProfile(const wxString& name, wxConfigBase* config = nullptr);

  void Load();
  void Save();
  // Selects in the store's mask exactly the rows of the profile's codes.
  void Apply(CaptureStore& store) const;

  const wxString& StoredName() const { return storedName_; }
  const wxString& Name() const { return name_; }
  void Rename(const wxString& name);
  void MarkDeleted() { flags_ |= kDeleted; }
  uint32_t Flags() const { return flags_; }
  const ProfileCodes& Codes() const { return codes_; }
  // Takes at most 120 codes.
  void SetCodes(const std::vector<uint16_t>& codes);

 private:
  wxConfigBase* config_;
  wxString storedName_;
  uint32_t flags_ = 0;
  wxString name_;
  ProfileCodes codes_;
};

// The five profiles of a first start: their names (German message ids of
// the catalog) and codes in message table order.
struct DefaultProfile {
  const char* name;
  std::vector<uint16_t> codes;
};
std::vector<DefaultProfile> DefaultProfiles();
// The message id of the profile a first start selects.
inline constexpr char kFullProfileName[] = "Vollständige Daten";
// Writes the five profiles under their translated names and selects the
// full one in "Config/Profile"; `config` is at the program's path.
void WriteDefaultProfiles(wxConfigBase& config);

}  // namespace tracer
