/*
 * Moves a filter profile between its three forms: a hex string in the configuration, a list of
 * filter codes in memory, and the bits of the capture store's mask. A profile reads its entry when
 * constructed, and changes stay in memory until Save writes them back. Apply replaces the store's
 * mask by the rows the codes stand for. The built-in profiles are picked from the message table by
 * name and subcommand, then saved through the same class.
 */
#include "tracer/filterprofile.h"

#include <algorithm>

#include <wx/intl.h>

#include "pemtra/locale.h"
#include "tracer/capitables.h"
#include "tracer/capturestore.h"

namespace tracer {

namespace {

// Gives 0 for anything that isn't a hex digit, so a damaged value of the right length still
// decodes and can't fail halfway.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Low octet first, each octet with its high digit first: "02F0" is 0x02 | 0xF0 << 8 = 0xF002.
// Reads four characters without a check, so the caller has to make sure they exist.
uint16_t WordAt(std::string_view value, size_t word) {
  uint16_t v = 0;
  for (size_t octet = 0; octet < 2; ++octet) {
    size_t at = word * 4 + octet * 2;
    unsigned byte = unsigned(HexDigit(value[at]) << 4 | HexDigit(value[at + 1]));
    v = uint16_t(v | byte << (8 * octet));
  }
  return v;
}

wxString EntryOf(const wxString& name) { return "Profiles/" + name; }

// Which rows a default profile takes: categories by code, messages by
// CAPI version, base name and the subcommands REQ, CONF, IND, RESP.
enum : unsigned { kReq = 1, kConf = 2, kInd = 4, kResp = 8, kAll = 15 };
// `version` decides which of the other fields count: `category` when it is 0, `base` and
// `subcommands` otherwise.
struct Selector {
  int version;  // 0 category, 11 CAPI 1.1, 20 CAPI 2.0
  const char* base;
  unsigned subcommands;
  uint16_t category;
};
constexpr Selector Cat(uint16_t code) { return {0, "", 0, code}; }
constexpr Selector V11(const char* base, unsigned sub) { return {11, base, sub, 0}; }
constexpr Selector V20(const char* base, unsigned sub) { return {20, base, sub, 0}; }

// Codes above 0xEFFF are categories, those below 0x8000 belong to CAPI 1.1 and the range between
// to CAPI 2.0. The category test has to come first, or 0xF002 would pass as 2.0.
int VersionOf(uint16_t code) { return code > 0xEFFF ? 0 : code < 0x8000 ? 11 : 20; }

bool Matches(const Selector& s, uint16_t code, std::string_view name) {
  int version = VersionOf(code);
  if (version != s.version) return false;
  if (version == 0) return code == s.category;
  // The order must follow the bits kReq, kConf, kInd, kResp, as position i is tested against bit
  // i. Whole names are compared, so the base CONNECT with kReq takes CONNECT_REQ but not
  // CONNECT_B3_REQ.
  static constexpr const char* kSuffix[] = {"_REQ", "_CONF", "_IND", "_RESP"};
  for (unsigned i = 0; i < 4; ++i)
    if ((s.subcommands & (1u << i)) && name == std::string(s.base) + kSuffix[i]) return true;
  return false;
}

// Goes through the table rows, not the selectors, so a row that several selectors match is added
// once and the result is in table order. Only the first line of a row's text is its name.
std::vector<uint16_t> CodesOf(std::initializer_list<Selector> selectors) {
  std::vector<uint16_t> codes;
  for (size_t row = 0; row < kMessageTableRows; ++row) {
    uint16_t code = MessageTable[row].key;
    std::string_view text = MessageTable[row].text;
    std::string_view name = text.substr(0, text.find('\n'));
    if (std::any_of(selectors.begin(), selectors.end(), [&](const Selector& s) { return Matches(s, code, name); }))
      codes.push_back(code);
  }
  return codes;
}

std::vector<uint16_t> CodesWhere(bool (*take)(uint16_t)) {
  std::vector<uint16_t> codes;
  for (size_t row = 0; row < kMessageTableRows; ++row)
    if (take(MessageTable[row].key)) codes.push_back(MessageTable[row].key);
  return codes;
}

}  // namespace

// The first word is the count and the codes follow. Any other length, such as the empty string of
// a missing entry, gives a default-built profile. The count is limited to kProfileCodes so that
// loops over it stay inside the array.
ProfileCodes DecodeProfileValue(std::string_view value) {
  ProfileCodes out;
  if (value.size() != kProfileValueLength) return out;
  out.count = std::min<uint16_t>(WordAt(value, 0), kProfileCodes);
  for (size_t i = 0; i < kProfileCodes; ++i) out.codes[i] = WordAt(value, i + 1);
  return out;
}

// Writes the whole code array, not just the first `count` codes, because DecodeProfileValue
// accepts the full length only.
std::string EncodeProfileValue(const ProfileCodes& codes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(kProfileValueLength);
  // The reverse of WordAt: 0xF002 is written as "02F0".
  auto put = [&text](uint16_t word) {
    for (unsigned octet = 0; octet < 2; ++octet) {
      unsigned byte = (word >> (8 * octet)) & 0xFF;
      text.push_back(kDigits[byte >> 4]);
      text.push_back(kDigits[byte & 15]);
    }
  };
  put(codes.count);
  for (uint16_t code : codes.codes) put(code);
  return text;
}

// Both names start out equal. storedName_ remembers where the existing entry is, while name_
// follows Rename.
FilterProfile::FilterProfile(const wxString& name, wxConfigBase* config)
    : config_(config ? config : wxConfigBase::Get()), storedName_(name), name_(name) {
  Load();
}

void FilterProfile::Load() {
  wxString value = config_ ? config_->Read(EntryOf(name_), wxString()) : wxString();
  // Only ASCII digits mean anything; other characters count as 0 alike.
  std::string bytes;
  // One byte for each character keeps the length and the digit positions right even when the value
  // holds non-ASCII characters.
  for (wxUniChar c : value) bytes.push_back(c.IsAscii() ? char(c.GetValue()) : '?');
  codes_ = DecodeProfileValue(bytes);
}

// The old entry is deleted before the new one is written. After renaming A to B and back to A the
// flag is still set and both names are A, so the other order would delete what was just saved.
void FilterProfile::Save() {
  if (!config_) return;
  if (flags_ & (kDeleted | kNameChanged)) config_->DeleteEntry(EntryOf(storedName_), true);
  if (flags_ & kDeleted) return;
  config_->Write(EntryOf(name_), wxString::FromAscii(EncodeProfileValue(codes_).c_str()));
}

// The mask is cleared first, so bits of an earlier profile don't stay on. A code that no table row
// carries sets no bit.
void FilterProfile::Apply(CaptureStore& store) const {
  store.ClearMask();
  for (size_t i = 0; i < codes_.count; ++i) {
    uint16_t code;
    std::string text;
    for (size_t index = 0; CaptureStore::FilterItemText(index, &code, &text); ++index) {
      if (code == codes_.codes[i]) {
        store.SetMaskBit(index);
        // Stops at the first row with this code, because CaptureStore::RecordIndex also reports a
        // code's first row; a bit on a later duplicate would select nothing.
        break;
      }
    }
  }
}

// Changes memory only; Save moves the entry. The same name sets no flag, so no entry is deleted
// for it.
void FilterProfile::Rename(const wxString& name) {
  if (name == name_) return;
  flags_ |= kNameChanged;
  name_ = name;
}

// Starting from an empty value clears the slots behind the new codes, which are saved too. Codes
// beyond kProfileCodes are dropped.
void FilterProfile::SetCodes(const std::vector<uint16_t>& codes) {
  codes_ = ProfileCodes{};
  codes_.count = uint16_t(std::min(codes.size(), kProfileCodes));
  std::copy_n(codes.begin(), codes_.count, codes_.codes.begin());
}

// Works the code lists out from the message table on each call, so they follow changes to it. A
// selector whose name isn't in the table adds nothing and gives no error.
std::vector<DefaultProfile> DefaultProfiles() {
  return {
      {"Verbindungsaufbau",
       CodesOf({Cat(0xF002), Cat(0xF003), Cat(0xF005), Cat(0xF006), V11("CONNECT", kAll),
                V11("CONNECT_INFO", kReq | kConf), V11("CONNECT_ACTIVE", kInd | kResp), V11("DISCONNECT", kAll),
                V11("LISTEN", kReq | kConf), V11("GET_PARAMS", kReq | kConf), V11("INFO", kAll),
                V11("SELECT_B2_PROT", kReq | kConf), V11("SELECT_B3_PROT", kReq | kConf),
                V11("LISTEN_B3", kReq | kConf), V11("CONNECT_B3", kAll), V11("CONNECT_B3_ACT", kInd | kResp),
                V11("DISCONNECT_B3", kAll), V11("GET_B3_PARAMS", kReq | kConf), V20("ALERT", kReq | kConf),
                V20("CONNECT", kAll), V20("CONNECT_ACT", kInd | kResp), V20("CONNECT_B3_ACT", kInd | kResp),
                V20("CONNECT_B3", kAll), V20("CONNECT_B3_T90_ACT", kInd | kResp), V20("DISCONNECT_B3", kAll),
                V20("DISCONNECT", kAll), V20("INFO", kAll), V20("LISTEN", kReq | kConf),
                V20("SELECT_B_PROT", kReq | kConf)})},
      {kFullProfileName, CodesWhere([](uint16_t) { return true; })},
      {"CAPI Informationen", CodesWhere([](uint16_t code) { return code == 0xF002 || code <= 0xEFFF; })},
      {"PLCI Nachrichten",
       CodesOf({Cat(0xF002), V11("CONNECT", kAll), V11("CONNECT_INFO", kReq | kConf),
                V11("CONNECT_ACTIVE", kInd | kResp), V11("DISCONNECT", kAll), V11("LISTEN", kReq | kConf),
                V11("GET_PARAMS", kReq | kConf), V11("INFO", kAll), V11("DATA", kAll),
                V11("SELECT_B2_PROT", kReq | kConf), V11("SELECT_B3_PROT", kReq | kConf),
                V11("LISTEN_B3", kReq | kConf), V11("CONNECT_B3", kAll), V20("ALERT", kReq | kConf),
                V20("CONNECT", kAll), V20("CONNECT_ACT", kInd | kResp), V20("CONNECT_B3", kReq | kConf),
                V20("DISCONNECT", kAll), V20("FACILITY", kAll), V20("INFO", kAll), V20("LISTEN", kReq | kConf),
                V20("SELECT_B_PROT", kReq | kConf)})},
      {"NCCI Nachrichten",
       CodesOf({Cat(0xF002), V11("LISTEN_B3", kReq | kConf), V11("CONNECT_B3", kAll),
                V11("CONNECT_B3_ACT", kInd | kResp), V11("DISCONNECT_B3", kAll), V11("GET_B3_PARAMS", kReq | kConf),
                V11("DATA_B3", kAll), V11("RESET_B3", kAll), V20("CONNECT_B3_ACT", kInd | kResp),
                V20("CONNECT_B3", kAll), V20("CONNECT_B3_T90_ACT", kInd | kResp), V20("DATA_B3", kAll),
                V20("DISCONNECT_B3", kAll), V20("RESET_B3", kAll)})},
  };
}

// An existing profile with the same translated name is overwritten, since SetCodes replaces what
// the constructor loaded.
void WriteDefaultProfiles(wxConfigBase& config) {
  for (const DefaultProfile& d : DefaultProfiles()) {
    FilterProfile profile(pemtra::Tr(d.name), &config);
    profile.SetCodes(d.codes);
    profile.Save();
  }
  // Has to be translated in the same way as the entry names above, or the setting would name a
  // profile that was not written.
  config.Write("Config/Profile", pemtra::Tr(kFullProfileName));
}

}  // namespace tracer
