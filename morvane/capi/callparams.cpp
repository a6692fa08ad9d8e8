#include "morvane/capi/callparams.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "morvane/capi/capicheck.h"
#include "morvane/signalling/ie.h"

namespace morvane {
namespace {

// ---------------------------------------------------------------------------
// Byte helpers

uint16_t Word(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t DoubleWord(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The contents of a struct that must lie inside [capiStruct, end). A null
// struct is absent: true with no contents.
bool ReadStruct(const uint8_t* capiStruct, const uint8_t* end, const uint8_t** contents, size_t* length) {
  if (!capiStruct) {
    *contents = nullptr;
    *length = 0;
    return true;
  }
  if (!end || end < capiStruct) return false;
  return ParseCapiStruct(capiStruct, static_cast<size_t>(end - capiStruct), contents, length);
}

// Element contents of a constant table: at most 7 octets.
struct Octets {
  uint8_t length;
  uint8_t bytes[7];
};

void AssignOctets(XString* target, const Octets& octets) { target->AssignBytes(octets.bytes, octets.length); }

// Every call record starts with this currency: one static buffer shared by
// all records, nothing allocated per call.
constinit XStringConstant g_defaultCurrency("EUR");

XString DefaultCurrency() { return XString::Constant(g_defaultCurrency); }

// The table entry is not longer than the string and equals its leading octets.
// Entries are a few octets and an incoming call compares up to a score of
// them (DeriveCIP), so the octets are compared here rather than by a call.
bool IsPrefixOf(const Octets& entry, const XString& element) {
  if (entry.length > element.Length()) return false;
  const uint8_t* data = element.Data();
  for (size_t i = 0; i < entry.length; ++i)
    if (entry.bytes[i] != data[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Service tables

constexpr uint8_t kNoHlc = 0xFF;      // the CIP leaves HLC alone
constexpr uint8_t kInvalidCip = 0xFF;

struct CipEntry {
  uint8_t bc;   // index into the bearer table, or kInvalidCip
  uint8_t hlc;  // index into kHlcTable, or kNoHlc
};

constexpr uint16_t kHighestCip = 28;

constexpr CipEntry kCipTable[kHighestCip + 1] = {
    {0, 0},                                                              // 0
    {1, kNoHlc}, {2, kNoHlc}, {3, kNoHlc}, {4, kNoHlc}, {5, kNoHlc},     // 1-5
    {6, kNoHlc}, {7, kNoHlc}, {8, kNoHlc}, {9, kNoHlc},                  // 6-9
    {kInvalidCip, kNoHlc}, {kInvalidCip, kNoHlc}, {kInvalidCip, kNoHlc}, // 10-12
    {kInvalidCip, kNoHlc}, {kInvalidCip, kNoHlc}, {kInvalidCip, kNoHlc}, // 13-15
    {1, 1}, {4, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7},             // 16-22
    {2, 8}, {2, 9}, {2, 10}, {9, 1}, {9, 11}, {2, 12},                  // 23-28
};

// Bearer capability contents; the national variant codes speech in mu-law
// (A2) where the ETSI variant codes A-law (A3).
constexpr Octets kBcTableEtsi[] = {
    {0, {}},
    {3, {0x80, 0x90, 0xA3}},
    {2, {0x88, 0x90}},
    {2, {0x89, 0x90}},
    {3, {0x90, 0x90, 0xA3}},
    {2, {0x91, 0x90}},
    {2, {0x98, 0x90}},
    {4, {0x88, 0xC0, 0xC6, 0xE6}},
    {4, {0x88, 0x90, 0x21, 0x8F}},
    {3, {0x91, 0x90, 0xA5}},
};

constexpr Octets kBcTableNational[] = {
    {0, {}},
    {3, {0x80, 0x90, 0xA2}},
    {2, {0x88, 0x90}},
    {2, {0x89, 0x90}},
    {3, {0x90, 0x90, 0xA2}},
    {2, {0x91, 0x90}},
    {2, {0x98, 0x90}},
    {4, {0x88, 0xC0, 0xC6, 0xE6}},
    {4, {0x88, 0x90, 0x21, 0x8F}},
    {3, {0x91, 0x90, 0xA5}},
};

constexpr Octets kHlcTable[] = {
    {0, {}},
    {2, {0x91, 0x81}},
    {2, {0x91, 0x84}},
    {2, {0x91, 0xA1}},
    {2, {0x91, 0xA4}},
    {2, {0x91, 0xA8}},
    {2, {0x91, 0xB1}},
    {2, {0x91, 0xB2}},
    {2, {0x91, 0xB5}},
    {2, {0x91, 0xB8}},
    {2, {0x91, 0xC1}},
    {3, {0x91, 0xE0, 0x01}},
    {3, {0x91, 0xE0, 0x02}},
};

// Low layer compatibility of the 1TR6 data services.
constexpr Octets kLlcTable[] = {
    {0, {}},
    {4, {0x88, 0x90, 0x21, 0x83}},
    {4, {0x88, 0x90, 0x21, 0x85}},
    {4, {0x88, 0x90, 0x21, 0x88}},
    {4, {0x88, 0x90, 0x21, 0x90}},
    {4, {0x88, 0x90, 0xD1, 0xE7}},
    {4, {0x88, 0x90, 0xD1, 0xEA}},
    {6, {0x88, 0x90, 0x21, 0x83, 0xC6, 0xE6}},
    {6, {0x88, 0x90, 0x21, 0x85, 0xC6, 0xE6}},
    {6, {0x88, 0x90, 0x21, 0x88, 0xC6, 0xE6}},
    {6, {0x88, 0x90, 0x21, 0x8E, 0xC6, 0xE6}},
    {6, {0x88, 0x90, 0x21, 0x90, 0xC6, 0xE6}},
    {6, {0x88, 0x90, 0x21, 0x8B, 0xC6, 0xE6}},
    {4, {0x88, 0x90, 0x21, 0x00}},
    {5, {0x88, 0x90, 0x28, 0x80, 0x80}},
    {6, {0x88, 0x90, 0x21, 0x40, 0x00, 0xB8}},
    {6, {0x88, 0x90, 0x21, 0x40, 0x00, 0xF8}},
    {6, {0x88, 0x90, 0x21, 0x40, 0x00, 0xB0}},
    {6, {0x88, 0x90, 0x21, 0x40, 0x00, 0xF0}},
};

// User rates of the 1TR6 additional octet's low nibble.
constexpr uint8_t kRateOctetTable[16] = {0x02, 0x18, 0x17, 0x03, 0x05, 0x08, 0x09, 0x0B,
                                         0x0E, 0x0F, 0x28, 0x28, 0x28, 0x28, 0x28, 0x28};

const Octets& BearerEntry(uint16_t bearerVariant, uint8_t index) {
  return bearerVariant == kBearerVariantNational ? kBcTableNational[index] : kBcTableEtsi[index];
}

bool IsValidCip(uint16_t cip) { return cip <= kHighestCip && kCipTable[cip].bc != kInvalidCip; }

// A 1TR6 service as the records keep it: service indicator in the low
// octet, additional octet in the high octet.
constexpr uint16_t Service1tr6(uint8_t indicator, uint8_t additional) {
  return static_cast<uint16_t>(indicator | additional << 8);
}

struct ServiceRow {
  uint8_t indicator;
  uint8_t additional;
  uint8_t bc;   // index into the ETSI bearer table
  uint8_t hlc;  // index into kHlcTable
  uint8_t llc;  // index into kLlcTable
};

constexpr ServiceRow kServiceTable1tr6[] = {
    {1, 0x01, 1, 1, 0}, {1, 0x02, 4, 0, 0},  {1, 0x03, 9, 1, 0},  {2, 0x01, 4, 2, 0},  {2, 0x02, 4, 2, 0},
    {2, 0x03, 4, 0, 0}, {2, 0x04, 4, 0, 0},  {3, 0x04, 2, 0, 1},  {3, 0x05, 2, 0, 2},  {3, 0x06, 2, 0, 3},
    {3, 0x0C, 2, 0, 4}, {4, 0x00, 2, 3, 5},  {5, 0x00, 2, 0, 6},  {8, 0x01, 2, 0, 7},  {8, 0x02, 2, 0, 8},
    {8, 0x03, 2, 0, 9}, {8, 0x04, 2, 0, 10}, {8, 0x05, 2, 0, 11}, {8, 0x06, 2, 0, 12}, {9, 0x00, 2, 6, 5},
    {10, 0x00, 2, 4, 5}, {15, 0x00, 2, 7, 5}, {16, 0x01, 0, 0, 0}, {16, 0x03, 0, 0, 0}, {7, 0x00, 2, 0, 0},
};

// The service match table: 11 key octets read from BC, HLC and LLC, 0xFF in
// a row matching anything. Rows are compared in this order; the first that
// matches gives the service.
constexpr size_t kMatchKeys = 11;
constexpr uint8_t kAny = 0xFF;

struct MatchRow {
  uint8_t key[kMatchKeys];
  uint16_t service;
};

constexpr size_t kMatchRows = 102;

class MatchTableBuilder {
 public:
  constexpr void Add(std::initializer_list<uint8_t> keys, uint8_t indicator, uint8_t additional) {
    MatchRow row{};
    size_t i = 0;
    for (uint8_t key : keys) row.key[i++] = key;
    for (; i < kMatchKeys; ++i) row.key[i] = kAny;
    row.service = Service1tr6(indicator, additional);
    rows_[count_++] = row;
  }
  constexpr size_t Count() const { return count_; }
  constexpr std::array<MatchRow, kMatchRows> Rows() const { return rows_; }

 private:
  std::array<MatchRow, kMatchRows> rows_{};
  size_t count_ = 0;
};

constexpr MatchTableBuilder BuildMatchTable() {
  MatchTableBuilder t;
  t.Add({0x00, 0x03}, 1, 0x01);
  t.Add({0x08, 0x01, 0x03}, 3, 0x04);
  t.Add({0x08, 0x01, 0x05}, 3, 0x05);
  t.Add({0x08, 0x01, 0x08}, 3, 0x06);
  t.Add({0x08, 0x01, 0x10}, 3, 0x0C);
  t.Add({0x08, 0x01, 0x0F}, 7, 0x00);
  t.Add({0x08, 0x05, kAny, 0x60}, 16, 0x03);
  t.Add({0x08, kAny, kAny, 0x21}, 4, 0x00);
  t.Add({0x08, kAny, kAny, 0x24}, 10, 0x00);
  t.Add({0x08, kAny, kAny, 0x31}, 9, 0x00);
  t.Add({0x08, kAny, kAny, 0x32}, 15, 0x00);
  // LLC octet 5a = 0x40 with a user rate: additional octets A0-A2, A6-A9.
  constexpr uint8_t kAsyncRates[][2] = {{0x42, 0xA0}, {0x58, 0xA1}, {0x57, 0xA2}, {0x49, 0xA6},
                                        {0x4B, 0xA7}, {0x4E, 0xA8}, {0x4F, 0xA9}};
  for (const auto& rate : kAsyncRates) t.Add({0x08, kAny, kAny, kAny, 0x08, 0x01, rate[0]}, 7, rate[1]);
  // Rate adaption with octet 5c: the rate selects i, octet 5c the base.
  constexpr uint8_t kOctet5c[][2] = {{0x3B, 0xC0}, {0x3A, 0xC8}, {0x33, 0xE0}, {0x32, 0xE8},
                                     {0x7B, 0xD0}, {0x7A, 0xD8}, {0x73, 0xF0}, {0x72, 0xF8}};
  for (uint8_t i = 0; i < 8; ++i) {
    for (const auto& pair : kOctet5c) {
      t.Add({0x08, kAny, kAny, kAny, 0x08, 0x01, kRateOctetTable[i], 0x00, pair[0]}, 7,
            static_cast<uint8_t>(pair[1] + i));
    }
  }
  for (uint8_t i = 0; i < 10; ++i) t.Add({0x08, kAny, kAny, kAny, 0x08, 0x08, kRateOctetTable[i]}, 7, 0xB0 + i);
  t.Add({0x08, kAny, kAny, kAny, 0x08, kAny, kAny, kAny, kAny, 0x0D, 0x0A}, 5, 0x00);
  t.Add({0x08, kAny, kAny, kAny, kAny, 0x01, 0x03}, 3, 0x04);
  t.Add({0x08, kAny, kAny, kAny, kAny, 0x01, 0x05}, 3, 0x05);
  t.Add({0x08, kAny, kAny, kAny, kAny, 0x01, 0x08}, 3, 0x06);
  t.Add({0x08, kAny, kAny, kAny, kAny, 0x01, 0x10}, 3, 0x0C);
  t.Add({0x08}, 7, 0x00);
  t.Add({0x10, 0x03, kAny, 0x04}, 2, 0x02);
  t.Add({0x10, 0x03}, 2, 0x01);
  t.Add({0x11, 0x05, kAny, 0x01}, 1, 0x03);
  t.Add({0x11, 0x05, kAny, 0x60}, 16, 0x01);
  return t;
}

static_assert(BuildMatchTable().Count() == kMatchRows, "the match table has 102 rows");
constexpr std::array<MatchRow, kMatchRows> kServiceMatchTable1tr6 = BuildMatchTable().Rows();

// The octet at `position` of octet group `group` of element contents
// (group 0 is Q.931 octet 3; a group ends with an octet whose bit 8 is set);
// false when the contents or the group end before it.
bool GroupOctet(const XString& element, int group, int position, uint8_t* octet) {
  const uint8_t* data = element.Data();
  const size_t length = element.Length();
  size_t at = 0;
  for (int g = 0; g < group; ++g) {
    while (at < length && !(data[at] & 0x80)) ++at;
    if (at >= length) return false;
    ++at;
  }
  for (int i = 0; i < position; ++i) {
    if (at >= length || (data[at] & 0x80)) return false;
    ++at;
  }
  if (at >= length) return false;
  *octet = data[at];
  return true;
}

// One key octet of the match table, masked; an absent octet is kAny.
uint8_t KeyOctet(const XString& element, int group, int position, uint8_t mask) {
  uint8_t octet;
  return GroupOctet(element, group, position, &octet) ? octet & mask : kAny;
}

// ---------------------------------------------------------------------------
// Causes

constexpr std::array<uint8_t, 128> BuildCauseMap1tr6ToEtsi() {
  std::array<uint8_t, 128> map{};
  for (auto& entry : map) entry = 0x9F;
  constexpr uint8_t kPairs[][2] = {{0x00, 0x90}, {0x01, 0xD1}, {0x03, 0xB9}, {0x07, 0xD3}, {0x08, 0xD4},
                                   {0x0A, 0x86}, {0x10, 0x9D}, {0x11, 0xB2}, {0x20, 0xB5}, {0x22, 0xB7},
                                   {0x35, 0x81}, {0x38, 0x96}, {0x39, 0x9B}, {0x3A, 0x92}, {0x3B, 0x91},
                                   {0x3E, 0x95}, {0x59, 0xA6}, {0x70, 0xAF}};
  for (const auto& pair : kPairs) map[pair[0]] = pair[1];
  return map;
}

constexpr std::array<uint8_t, 128> BuildCauseMapEtsiTo1tr6() {
  std::array<uint8_t, 128> map{};
  for (auto& entry : map) entry = 0x80;
  constexpr uint8_t kPairs[][2] = {
      {0x01, 0xB5}, {0x02, 0xB5}, {0x03, 0xB5}, {0x06, 0x8A}, {0x11, 0xBB}, {0x12, 0xBA}, {0x13, 0xBA},
      {0x15, 0xBE}, {0x16, 0xB8}, {0x1A, 0xBE}, {0x1B, 0xB9}, {0x1C, 0xB5}, {0x1D, 0x90}, {0x22, 0xBB},
      {0x26, 0xD9}, {0x29, 0xB9}, {0x2A, 0xD9}, {0x2C, 0x8A}, {0x2F, 0xF1}, {0x32, 0x91}, {0x35, 0xA0},
      {0x37, 0xA2}, {0x39, 0x83}, {0x3A, 0xD9}, {0x3F, 0xB5}, {0x41, 0x83}, {0x45, 0x90}, {0x46, 0x83},
      {0x4F, 0x83}, {0x51, 0x81}, {0x53, 0x87}, {0x54, 0x88}, {0x55, 0xF0}, {0x56, 0x87}, {0x57, 0xA2},
      {0x58, 0xBA}, {0x5B, 0xB5}, {0x5F, 0xF0}, {0x60, 0xF0}, {0x61, 0xF0}, {0x62, 0xF0}, {0x63, 0xF0},
      {0x64, 0xF0}, {0x66, 0xF0}, {0x6F, 0xF0}, {0x7F, 0xB5}};
  for (const auto& pair : kPairs) map[pair[0]] = pair[1];
  return map;
}

constexpr std::array<uint8_t, 128> kCauseMap1tr6ToEtsi = BuildCauseMap1tr6ToEtsi();
constexpr std::array<uint8_t, 128> kCauseMapEtsiTo1tr6 = BuildCauseMapEtsiTo1tr6();

constexpr uint16_t kNetworkCause = 0x3400;

bool IsNetworkCause(uint16_t value) { return (value & 0xFF00) == kNetworkCause; }

// ---------------------------------------------------------------------------
// Numbers

// Where the digits of number contents start: behind the first octet with
// bit 8 set (the end of the type octets), else at the last octet.
size_t DigitsStart(const uint8_t* contents, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (contents[i] & 0x80) return i + 1;
  }
  return length - 1;
}

bool StartsWith(const uint8_t* bytes, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(bytes, prefix, n) == 0;
}

// A SIP URI is never split at its 0x40: "sip:" or "sips:" with at least one
// octet behind.
bool IsSipUri(const uint8_t* digits, size_t length) {
  return (StartsWith(digits, length, "sip:") && length > 4) || (StartsWith(digits, length, "sips:") && length > 5);
}

constexpr uint8_t kHostSeparator = 0x40;

// ---------------------------------------------------------------------------
// B protocol

constexpr uint8_t kX75Default[] = {0x03, 0x01, 0x08, 0x07, 0x00};

void PutWords(uint8_t* config, std::initializer_list<uint16_t> words) {
  for (uint16_t word : words) {
    *config++ = static_cast<uint8_t>(word);
    *config++ = static_cast<uint8_t>(word >> 8);
  }
}

template <size_t N>
void PutOctets(uint8_t (&config)[N], std::initializer_list<uint8_t> octets) {
  std::memset(config, 0, N);
  size_t i = 0;
  for (uint8_t octet : octets) config[i++] = octet;
}

// Lays the given configuration over the default.
template <size_t N>
void CopyConfig(uint8_t (&config)[N], const uint8_t* given, size_t length) {
  if (length) std::memcpy(config, given, length < N ? length : N);
}

template <size_t N>
uint16_t ConfigWord(const uint8_t (&config)[N], size_t index) {
  static_assert(N >= 16);
  return Word(config + 2 * index);
}

bool OneOf(uint16_t value, std::initializer_list<uint16_t> allowed) {
  for (uint16_t a : allowed) {
    if (value == a) return true;
  }
  return false;
}

uint16_t ParseB1(BProtocol* p, uint16_t protocol, const uint8_t* given, size_t length) {
  p->b1Protocol = protocol;
  std::memset(p->b1Config, 0, sizeof p->b1Config);
  switch (protocol) {
    case 0:
    case 1:
      CopyConfig(p->b1Config, given, length);
      return 0;
    case 2: {  // asynchronous V.110: rate, bits per character, parity, stop bits, fifth word
      PutWords(p->b1Config, {0, 8, 0, 0, 0});
      CopyConfig(p->b1Config, given, length);
      const bool ok = OneOf(ConfigWord(p->b1Config, 0),
                            {0, 600, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 19200, 38400}) &&
                      ConfigWord(p->b1Config, 1) >= 5 && ConfigWord(p->b1Config, 1) <= 8 &&
                      ConfigWord(p->b1Config, 2) <= 2 && ConfigWord(p->b1Config, 3) <= 1 &&
                      ConfigWord(p->b1Config, 4) <= 1;
      return ok ? 0 : INFO_B1_PARAMETER_NOT_SUPPORTED;
    }
    case 4: {  // T.30 modem: rate, transmit level, two reserved words
      PutWords(p->b1Config, {0, 0, 0, 0});
      CopyConfig(p->b1Config, given, length);
      const bool ok = OneOf(ConfigWord(p->b1Config, 0), {0, 2400, 4800, 7200, 9600, 14400}) &&
                      ConfigWord(p->b1Config, 2) == 0 && ConfigWord(p->b1Config, 3) == 0;
      return ok ? 0 : INFO_B1_PARAMETER_NOT_SUPPORTED;
    }
    case 128:
      PutOctets(p->b1Config, {0x01, 0x10});
      CopyConfig(p->b1Config, given, length);
      return 0;
    case 129:
      PutOctets(p->b1Config, {0x12});  // and 18 zero octets
      CopyConfig(p->b1Config, given, length);
      return 0;
    default:
      return INFO_B1_PROTOCOL_NOT_SUPPORTED;
  }
}

uint16_t ParseB2(BProtocol* p, uint16_t protocol, const uint8_t* given, size_t length) {
  p->b2Protocol = protocol;
  std::memset(p->b2Config, 0, sizeof p->b2Config);
  uint8_t requiredModulo = 0;
  switch (protocol) {
    case 0:  // X.75: address A, address B, modulo, window, XID
      PutOctets(p->b2Config, {0x03, 0x01, 0x08, 0x07, 0x00});
      CopyConfig(p->b2Config, given, length);
      return p->b2Config[2] == 8 && p->b2Config[4] == 0 ? 0 : INFO_B2_PARAMETER_NOT_SUPPORTED;
    case 1:
    case 6:
      CopyConfig(p->b2Config, given, length);
      return 0;
    case 3:
      PutOctets(p->b2Config, {0x00, 0x01, 0x80, 0x03, 0x00});
      requiredModulo = 128;
      break;
    case 4:  // T.30 needs the fax modem below it
      CopyConfig(p->b2Config, given, length);
      return p->b1Protocol == 4 ? 0 : INFO_B2_PARAMETER_NOT_SUPPORTED;
    case 12:
      PutOctets(p->b2Config, {0x01, 0x00, 0x80, 0x01, 0x00});
      requiredModulo = 128;
      break;
    default:
      return INFO_B2_PROTOCOL_NOT_SUPPORTED;
  }
  CopyConfig(p->b2Config, given, length);
  return p->b2Config[2] == requiredModulo ? 0 : INFO_B2_PARAMETER_NOT_SUPPORTED;
}

uint16_t ParseB3(BProtocol* p, uint16_t protocol, const uint8_t* given, size_t length) {
  p->b3Protocol = protocol;
  std::memset(p->b3Config, 0, sizeof p->b3Config);
  const bool faxBelow = p->b1Protocol == 4 && p->b2Protocol == 4;
  switch (protocol) {
    case 0:
      CopyConfig(p->b3Config, given, length);
      return 0;
    case 1:
    case 2: {  // LIC, HIC, LTC, HTC, LOC, HOC, modulo, window
      PutWords(p->b3Config, {0, 0, 1, 1, 0, 0, 8, 2});
      CopyConfig(p->b3Config, given, length);
      return ConfigWord(p->b3Config, 6) == 8 ? 0 : INFO_B3_PARAMETER_NOT_SUPPORTED;
    }
    case 4: {  // fax: resolution, format, station id, head line
      CopyConfig(p->b3Config, given, length);
      const bool ok = faxBelow && ConfigWord(p->b3Config, 0) <= 1 && ConfigWord(p->b3Config, 1) == 0;
      return ok ? 0 : INFO_B3_PARAMETER_NOT_SUPPORTED;
    }
    case 5: {  // extended fax: options, format, station id, head line
      PutWords(p->b3Config, {3, 0});
      CopyConfig(p->b3Config, given, length);
      const bool ok = faxBelow && (ConfigWord(p->b3Config, 0) & 0x3FC) == 0 && ConfigWord(p->b3Config, 1) == 0;
      return ok ? 0 : INFO_B3_PARAMETER_NOT_SUPPORTED;
    }
    default:
      return INFO_B3_PROTOCOL_NOT_SUPPORTED;
  }
}

// The global configuration: empty keeps the default operation, a word 1 or 2
// is taken, a word 0 keeps the default too.
uint16_t ParseGlobalConfiguration(BProtocol* p, const uint8_t* contents, size_t length) {
  if (length == 0) return 0;
  if (length != 2 || Word(contents) > 2) return INFO_ILLEGAL_PARAMETER;
  if (Word(contents) != 0) p->bChannelOperation = Word(contents);
  return 0;
}

// ---------------------------------------------------------------------------
// Additional Info

constexpr size_t kChannelMaskSize = 31;

// Channel allocation: an optional operation word 0 or 1, then up to 31 mask
// octets laid over the default mask (channel 1 only).
uint16_t ParseChannelAllocation(CallParams* params, const uint8_t* contents, size_t length) {
  if (length > 3 && Word(contents + 2) > 1) return INFO_ILLEGAL_PARAMETER;
  uint8_t mask[kChannelMaskSize] = {};
  mask[1] = 0xFF;
  if (length > 4) {
    const size_t given = length - 4;
    std::memcpy(mask, contents + 4, given < kChannelMaskSize ? given : kChannelMaskSize);
  }
  uint16_t channel = CallParams::kNoChannelSelected;
  bool allZero = true;
  for (size_t i = 0; i < kChannelMaskSize; ++i) {
    if (mask[i] != 0) allZero = false;
    if (mask[i] == 0xFF && channel == CallParams::kNoChannelSelected) {
      channel = static_cast<uint16_t>(i);
    } else if (mask[i] != 0 && channel != CallParams::kNoChannelSelected) {
      channel = CallParams::kSeveralChannels;
    }
  }
  params->allocatedChannel = channel;
  params->maskEmpty = allZero ? 1 : 0;
  return 0;
}

// Element 0, B channel information.
uint16_t ParseBChannelInfo(CallParams* params, const uint8_t* contents, size_t length) {
  if (length == 0) return 0;
  if (length < 2) return INFO_ILLEGAL_PARAMETER;
  params->bChannelOperation = Word(contents);
  switch (params->bChannelOperation) {
    case CallParams::kBChannel:
    case CallParams::kDChannel:
    case CallParams::kNoChannel:
    case CallParams::kVoiceChannelOnly:
      return 0;
    case CallParams::kChannelIdentification:
    case CallParams::kFixedChannelWithId: {
      const uint8_t* end = contents + length;
      const uint8_t* idStruct = contents + 2;
      const uint8_t* id;
      size_t idLength;
      if (!CheckParams<"ws">(contents, end) || !ReadStruct(idStruct, end, &id, &idLength)) {
        return INFO_ILLEGAL_PARAMETER;
      }
      params->channelId.AssignBytes(id, idLength);
      return 0;
    }
    case CallParams::kChannelAllocation:
      return ParseChannelAllocation(params, contents, length);
    default:
      return INFO_ILLEGAL_PARAMETER;
  }
}

// Element 9, charge: type, amount, multiplier and currency, each with its
// default when the element is too short to hold it.
uint16_t ParseCharge(CallParams* params, const uint8_t* contents, size_t length) {
  params->chargeType = length >= 2 ? Word(contents) : 0xFFFF;
  params->chargeAmount = length >= 6 ? DoubleWord(contents + 2) : 0;
  params->chargeMultiplier = length >= 8 ? Word(contents + 6) : 1;
  if (length < 10) {
    params->currency = DefaultCurrency();
    return 0;
  }
  const uint8_t* currency;
  size_t currencyLength;
  if (!ReadStruct(contents + 8, contents + length, &currency, &currencyLength)) return INFO_ILLEGAL_PARAMETER;
  params->currency.AssignBytes(currency, currencyLength);
  return 0;
}

constexpr size_t kLastAdditionalElement = 10;

uint16_t ParseAdditionalElement(CallParams* params, size_t index, const uint8_t* elementStruct, const uint8_t* end,
                                const uint8_t* contents, size_t length) {
  switch (index) {
    case 0: return ParseBChannelInfo(params, contents, length);
    case 1: params->keypad.AssignBytes(contents, length); return 0;
    case 2: params->userUserData.AssignBytes(contents, length); return 0;
    case 3: params->facilityDataArray.AssignBytes(contents, length); return 0;
    case 4:
      if (length == 0) return 0;
      if (length != 2) return INFO_ILLEGAL_PARAMETER;
      params->sendingComplete = Word(contents);
      return 0;
    case 5: params->name.AssignBytes(contents, length); return 0;
    case 6: return ParseBChannelExtra(&params->link, elementStruct, end);
    case 7: params->element7.AssignBytes(contents, length); return 0;
    case 8: params->element8.AssignBytes(contents, length); return 0;
    case 9: return ParseCharge(params, contents, length);
    case 10: params->element10Word = length >= 2 ? Word(contents) : 0xFFFF; return 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Information records. The numbers are the info-mask bits of the record's
// coding: CAPI 1.1 bits before ConvertInfoToEtsi, CAPI 2.0 bits before
// ConvertInfoTo1tr6.

constexpr int16_t kNeverDelivered = 32;

// CAPI 1.1 info-mask bits.
constexpr int16_t k11Charging = 0;
constexpr int16_t k11Date = 1;
constexpr int16_t k11Cause = 4;
constexpr int16_t k11State = 5;
constexpr int16_t k11CalledNumber = 7;

// CAPI 2.0 info-mask bits.
constexpr int16_t k20Cause = 0;
constexpr int16_t k20DateTime = 1;
constexpr int16_t k20CallProgression = 4;
constexpr int16_t k20Facility = 5;
constexpr int16_t k20Charging = 6;
constexpr int16_t k20CalledNumber = 7;
constexpr int16_t k20ChannelId = 8;
constexpr int16_t k20EarlyB3 = 9;

constexpr int32_t kInfoChargeUnits = 0x4000;
constexpr int32_t kInfoDateTime = 0x29;
constexpr int32_t kInfo1tr6Date = 0x603;
constexpr int32_t kInfo1tr6Charging = 0x602;
constexpr int32_t kInfo1tr6Status = 0x607;
constexpr int32_t kInfoAlerting = 0x8001;

uint8_t Digit(uint8_t character) { return static_cast<uint8_t>(character - '0'); }

// Two IA5 digits at `at` of a 1TR6 date; a missing character counts as '0'.
uint8_t TwoDigits(const XString& text, size_t at) {
  const auto character = [&](size_t i) { return i < text.Length() ? text.Data()[i] : uint8_t{'0'}; };
  return static_cast<uint8_t>(Digit(character(at)) * 10 + Digit(character(at + 1)));
}

// The two decimal digits of a value below 100 (higher values keep their
// last two digits, so the text stays IA5 digits).
void PutTwoDigits(uint8_t* out, uint8_t value) {
  out[0] = static_cast<uint8_t>('0' + (value / 10) % 10);
  out[1] = static_cast<uint8_t>('0' + value % 10);
}

// 1TR6 charging information: a first octet, then the units in IA5 digits;
// ETSI wants the number as four octets, least significant first.
void ChargingToEtsi(InfoRecord* info) {
  uint32_t units = 0;
  for (size_t i = 1; i < info->contents.Length(); ++i) units = units * 10 + Digit(info->contents.Data()[i]);
  const uint8_t octets[4] = {static_cast<uint8_t>(units), static_cast<uint8_t>(units >> 8),
                             static_cast<uint8_t>(units >> 16), static_cast<uint8_t>(units >> 24)};
  info->contents.AssignBytes(octets, sizeof octets);
  info->infoNumber = kInfoChargeUnits;
}

// "dd.mm.yy-hh:mm" to the date/time element's year, month, day, hour, minute.
void DateToEtsi(InfoRecord* info) {
  const XString& text = info->contents;
  const uint8_t octets[5] = {TwoDigits(text, 6), TwoDigits(text, 3), TwoDigits(text, 0), TwoDigits(text, 9),
                             TwoDigits(text, 12)};
  info->contents.AssignBytes(octets, sizeof octets);
  info->infoNumber = kInfoDateTime;
}

void CauseToEtsi(InfoRecord* info) {
  const XString& cause = info->contents;
  const uint8_t location = cause.Length() >= 2 ? cause.Data()[1] & 0x8F : 0x8A;
  const uint8_t value = cause.IsEmpty() ? 0x90 : kCauseMap1tr6ToEtsi[cause.Data()[0] & 0x7F];
  const uint8_t octets[2] = {location, value};
  info->contents.AssignBytes(octets, sizeof octets);
}

void CauseTo1tr6(InfoRecord* info) {
  const uint8_t octet = kCauseMapEtsiTo1tr6[info->contents.CharAt(1) & 0x7F];
  info->contents.AssignBytes(&octet, 1);
  info->maskBit = k11Cause;
}

// The date/time element's year, month, day, hour, minute to "dd.mm.yy-hh:mm".
void DateTimeTo1tr6(InfoRecord* info) {
  const XString& element = info->contents;
  uint8_t text[14] = {0, 0, '.', 0, 0, '.', 0, 0, '-', 0, 0, ':', 0, 0};
  PutTwoDigits(text + 0, element.CharAt(2));
  PutTwoDigits(text + 3, element.CharAt(1));
  PutTwoDigits(text + 6, element.CharAt(0));
  PutTwoDigits(text + 9, element.CharAt(3));
  PutTwoDigits(text + 12, element.CharAt(4));
  info->contents.AssignBytes(text, sizeof text);
  info->infoNumber = kInfo1tr6Date;
}

// ETSI charge units (the first octet) as 1TR6 charging information.
void ChargingTo1tr6(InfoRecord* info) {
  const uint8_t units = info->contents.CharAt(0);
  const uint8_t octets[5] = {0x01, '0', static_cast<uint8_t>('0' + units / 100),
                             static_cast<uint8_t>('0' + units / 10 % 10), static_cast<uint8_t>('0' + units % 10)};
  info->contents.AssignBytes(octets, sizeof octets);
  info->infoNumber = kInfo1tr6Charging;
  info->maskBit = k11Charging;
}

// A called party number as 1TR6 shows it: one type octet, then the dial string.
void CalledNumberTo1tr6(InfoRecord* info) {
  uint8_t type = info->contents.CharAt(0);
  if ((type & 0x70) > 0x20) type &= 0x8F;
  type |= 0x80;
  XString number = XString::FromBytes(&type, 1);
  const XString dial = NumberToDialString(info->contents);
  number.Append(dial.Data(), dial.Length());
  info->contents = number;
}

// The highest CIP whose table entry asks for no HLC octets.
constexpr uint16_t HighestCipWithoutHlc() {
  for (uint16_t cip = kHighestCip; cip >= 1; --cip) {
    const CipEntry& entry = kCipTable[cip];
    if (entry.bc != kInvalidCip && (entry.hlc == kNoHlc || kHlcTable[entry.hlc].length == 0)) return cip;
  }
  return 0;
}
constexpr uint16_t kHighestCipWithoutHlc = HighestCipWithoutHlc();

// The service indicator of a record that no 1TR6 line filled.
constexpr uint8_t kNoServiceIndicator = 0;

constexpr bool RowNamesIndicator(uint8_t indicator) {
  for (const ServiceRow& row : kServiceTable1tr6)
    if (row.indicator == indicator) return true;
  return false;
}
static_assert(!RowNamesIndicator(kNoServiceIndicator), "From1tr6Service skips the table for indicator 0");

}  // namespace

// ---------------------------------------------------------------------------
// ServiceRecord

void ServiceRecord::Init(uint16_t initialFlags) {
  flags = initialFlags;
  cip = 0;
  bc.Clear();
  llc.Clear();
  hlc.Clear();
  service1tr6 = 0;
  channelId.Clear();
}

void ServiceRecord::Free() { Init(0); }

uint16_t ServiceRecord::SetCIP(uint16_t bearerVariant, uint16_t value) {
  if (!IsValidCip(value)) return INFO_CIP_NOT_SUPPORTED;
  cip = value;
  ApplyCIP(bearerVariant);
  return 0;
}

void ServiceRecord::ApplyCIP(uint16_t bearerVariant) {
  if (!IsValidCip(cip)) return;  // only SetCIP stores a CIP; a foreign one maps to nothing
  const CipEntry& entry = kCipTable[cip];
  AssignOctets(&bc, BearerEntry(bearerVariant, entry.bc));
  if (entry.hlc != kNoHlc) AssignOctets(&hlc, kHlcTable[entry.hlc]);
  llc = XString();
}

void ServiceRecord::DeriveCIP(uint16_t bearerVariant) {
  // Every CIP above kHighestCipWithoutHlc needs an HLC, so a call without
  // one (most of them) need not be compared with those.
  const uint16_t highest = hlc.IsEmpty() ? kHighestCipWithoutHlc : kHighestCip;
  for (uint16_t candidate = highest; candidate >= 1; --candidate) {
    if (!IsValidCip(candidate)) continue;
    const CipEntry& entry = kCipTable[candidate];
    if (entry.hlc != kNoHlc && !IsPrefixOf(kHlcTable[entry.hlc], hlc)) continue;
    if (!IsPrefixOf(BearerEntry(bearerVariant, entry.bc), bc)) continue;
    cip = candidate;
    return;
  }
  cip = 0;
}

namespace {

constexpr size_t kMaxElementContents = 7;

uint16_t SetElement(XString* element, const uint8_t* capiStruct, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  if (length == 0) return 0;
  if (length > kMaxElementContents) return INFO_ILLEGAL_PARAMETER;
  element->AssignBytes(contents, length);
  return 0;
}

}  // namespace

uint16_t ServiceRecord::SetBC(const uint8_t* capiStruct, const uint8_t* end) { return SetElement(&bc, capiStruct, end); }
uint16_t ServiceRecord::SetLLC(const uint8_t* capiStruct, const uint8_t* end) {
  return SetElement(&llc, capiStruct, end);
}
uint16_t ServiceRecord::SetHLC(const uint8_t* capiStruct, const uint8_t* end) {
  return SetElement(&hlc, capiStruct, end);
}

int ServiceRecord::From1tr6Service() {
  if (flags & kServiceHasElements) return 1;
  const uint8_t indicator = static_cast<uint8_t>(service1tr6);
  const uint8_t additional = static_cast<uint8_t>(service1tr6 >> 8);
  // A call that no 1TR6 line described (every DSS1 call) has indicator 0,
  // which no row and no data service names: nothing to look up.
  if (indicator == kNoServiceIndicator) {
    flags |= kServiceHasElements;
    return 1;
  }
  bool found = false;
  for (const ServiceRow& row : kServiceTable1tr6) {
    if (row.indicator != indicator || row.additional != additional) continue;
    AssignOctets(&bc, kBcTableEtsi[row.bc]);
    AssignOctets(&hlc, kHlcTable[row.hlc]);
    AssignOctets(&llc, kLlcTable[row.llc]);
    found = true;
    break;
  }
  // Data services of indicator 7 beyond the table: the additional octet
  // picks the LLC template and, in its low nibble, the user rate.
  if (!found && indicator == 7) {
    AssignOctets(&bc, kBcTableEtsi[2]);
    if (additional >= 0xA0) {
      AssignOctets(&llc, kLlcTable[(additional >> 4) + 3]);
      *llc.GetWritable(3) |= kRateOctetTable[additional & 0x0F];
    }
  }
  flags |= kServiceHasElements;
  return 1;
}

int ServiceRecord::To1tr6Service() {
  if (flags & kServiceHas1tr6) return 1;
  const uint8_t key[kMatchKeys] = {
      KeyOctet(bc, 0, 0, 0x1F),  KeyOctet(bc, 2, 0, 0x1F),  KeyOctet(bc, 2, 1, 0x5F),  KeyOctet(hlc, 1, 0, 0x7F),
      KeyOctet(llc, 0, 0, 0x1F), KeyOctet(llc, 2, 0, 0x1F), KeyOctet(llc, 2, 1, 0x5F), KeyOctet(llc, 2, 2, 0xFF),
      KeyOctet(llc, 2, 3, 0x7F), KeyOctet(llc, 3, 0, 0x1F), KeyOctet(llc, 4, 0, 0x1F),
  };
  flags |= kServiceHas1tr6;
  for (const MatchRow& row : kServiceMatchTable1tr6) {
    bool match = true;
    for (size_t i = 0; i < kMatchKeys && match; ++i) match = row.key[i] == kAny || row.key[i] == key[i];
    if (match) {
      service1tr6 = row.service;
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Numbers

void PartyRecord::Init() {
  uriFlag = 0;
  numberType = 4;
  hostFlag = 0;
  host.Clear();
  filled = 0;
  lastWord = 0;
}

void NumberRecord::Init(uint16_t initialKind) {
  kind = initialKind;
  for (XString& number : numbers) number.Clear();
  for (PartyRecord& party : parties) party.Init();
  leadingDigit = '0';
}

void NumberRecord::Free() { Init(0); }

namespace {

// Builds the new strings before it drops the old ones, so the contents may
// lie inside the number's or the host's own buffer.
void ApplyPartyNumber(XString* number, PartyRecord* party, const uint8_t* contents, size_t length) {
  XString newNumber;
  XString newHost;
  size_t split = length;
  if (contents && length) {
    const size_t digits = DigitsStart(contents, length);
    if (!IsSipUri(contents + digits, length - digits)) {
      const uint8_t* at = MemFind(contents + digits, kHostSeparator, length - digits);
      if (at) split = static_cast<size_t>(at - contents);
    }
    newNumber.AssignBytes(contents, split);
    if (split + 1 < length) newHost.AssignBytes(contents + split + 1, length - split - 1);
  }
  const bool hasHost = contents && split + 1 < length;
  // The new strings are handed over, not shared: a copy would count a
  // reference only for the temporary to drop it again.
  *number = std::move(newNumber);
  party->Init();
  party->filled = 1;
  party->host = std::move(newHost);
  if (hasHost) {
    party->uriFlag = 1;
    party->numberType = 0;
    party->hostFlag = 1;
  }
}

}  // namespace

void SetPartyNumber(XString* number, PartyRecord* party, const XString& contents) {
  ApplyPartyNumber(number, party, contents.Data(), contents.Length());
}

uint16_t SetPartyNumber(XString* number, PartyRecord* party, const uint8_t* capiStruct, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  ApplyPartyNumber(number, party, contents, length);
  return 0;
}

uint16_t NumberRecord::SetCalledNumber(const uint8_t* capiStruct, const uint8_t* end) {
  return SetPartyNumber(&numbers[kCalledNumber], &parties[kCalledParty], capiStruct, end);
}

uint16_t NumberRecord::SetCallingNumber(const uint8_t* capiStruct, const uint8_t* end) {
  return SetPartyNumber(&numbers[kCallingNumber], &parties[kCallingParty], capiStruct, end);
}

uint16_t NumberRecord::SetConnectedNumber(const uint8_t* capiStruct, const uint8_t* end) {
  return SetPartyNumber(&numbers[kConnectedNumber], &parties[kConnectedParty], capiStruct, end);
}

uint16_t NumberRecord::SetSubaddress(Index index, const uint8_t* capiStruct, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  // An empty struct, or no memory for the contents, leaves the string empty.
  if (!numbers[index].AssignBytes(contents, length)) numbers[index].Clear();
  return 0;
}

uint16_t NumberRecord::SetCalledSubaddress(const uint8_t* capiStruct, const uint8_t* end) {
  return SetSubaddress(kCalledSubaddress, capiStruct, end);
}

uint16_t NumberRecord::SetCallingSubaddress(const uint8_t* capiStruct, const uint8_t* end) {
  return SetSubaddress(kCallingSubaddress, capiStruct, end);
}

uint16_t NumberRecord::SetConnectedSubaddress(const uint8_t* capiStruct, const uint8_t* end) {
  return SetSubaddress(kConnectedSubaddress, capiStruct, end);
}

// ---------------------------------------------------------------------------
// CallParams and BProtocol

void CallParams::Init() {
  ClearFields();
  currency = DefaultCurrency();
}

void CallParams::ClearFields() {
  bChannelOperation = 0;
  sendingComplete = 0;
  chargeType = 0xFFFF;
  element10Word = 0xFFFF;
  allocatedChannel = 0;
  maskEmpty = 0;
  channelId.Clear();
  keypad.Clear();
  userUserData.Clear();
  facilityDataArray.Clear();
  element7.Clear();
  element8.Clear();
  name.Clear();
  link.Init();
}

void CallParams::Free() {
  ClearFields();
  currency.Clear();
}

ExchangeRecords::ExchangeRecords(uint16_t kind) {
  service.flags = kind;
  numbers.kind = kind;
  params.currency = DefaultCurrency();
}

ExchangeParams::ExchangeParams() { params.currency = DefaultCurrency(); }

void BProtocol::SetDefault() {
  *this = BProtocol();
  std::memcpy(b2Config, kX75Default, sizeof kX75Default);
}

namespace {

// The global configuration behind the B3 configuration at `b3Struct`, when
// it lies whole inside the B protocol struct; one that runs past its end is
// not there at all.
const uint8_t* GlobalConfigurationStruct(const uint8_t* b3Struct, const uint8_t* contentsEnd) {
  const uint8_t* structs[2];
  return CheckParams<"ss">(b3Struct, contentsEnd, structs) ? structs[1] : nullptr;
}

}  // namespace

uint16_t ParseBProtocol(BProtocol* protocol, const uint8_t* capiStruct, const uint8_t* end, bool outgoing) {
  protocol->b1Protocol = protocol->b2Protocol = protocol->b3Protocol = 0;
  protocol->bChannelOperation = outgoing ? 1 : 2;
  std::memset(protocol->b1Config, 0, sizeof protocol->b1Config);
  std::memset(protocol->b2Config, 0, sizeof protocol->b2Config);
  std::memcpy(protocol->b2Config, kX75Default, sizeof kX75Default);
  std::memset(protocol->b3Config, 0, sizeof protocol->b3Config);

  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  if (length == 0) return 0;
  const uint8_t* contentsEnd = contents + length;

  // One walk checks the protocols and finds the three layer structs, which
  // every connection request carries.
  const uint8_t* structs[3];
  if (!CheckParams<"wwwsss">(contents, contentsEnd, structs)) return INFO_ILLEGAL_PARAMETER;
  if (const uint8_t* globalStruct = GlobalConfigurationStruct(structs[2], contentsEnd)) {
    const uint8_t* global;
    size_t globalLength;
    ReadStruct(globalStruct, contentsEnd, &global, &globalLength);
    if (const uint16_t info = ParseGlobalConfiguration(protocol, global, globalLength)) return info;
  }

  using LayerParser = uint16_t (*)(BProtocol*, uint16_t, const uint8_t*, size_t);
  constexpr LayerParser kLayers[] = {ParseB1, ParseB2, ParseB3};
  for (uint16_t layer = 0; layer < 3; ++layer) {
    const uint16_t number = Word(contents + 2 * layer) & 0x7FFF;
    const uint8_t* config;
    size_t configLength;
    ReadStruct(structs[layer], contentsEnd, &config, &configLength);
    if (const uint16_t info = kLayers[layer](protocol, number, config, configLength)) return info;
  }
  return 0;
}

uint16_t ParseAdditionalInfo(CallParams* params, const uint8_t* capiStruct, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  const uint8_t* contentsEnd = contents + length;
  size_t index = 0;
  for (const uint8_t* at = contents; length && at < contentsEnd; ++index) {
    const uint8_t* element;
    size_t elementLength;
    if (!ReadStruct(at, contentsEnd, &element, &elementLength)) return INFO_ILLEGAL_PARAMETER;
    if (index <= kLastAdditionalElement) {
      const uint16_t info = ParseAdditionalElement(params, index, at, contentsEnd, element, elementLength);
      if (info) return info;
    }
    at = element + elementLength;
  }
  return 0;
}

uint16_t ParseBChannelExtra(LinkAddress* link, const uint8_t* capiStruct, const uint8_t* end) {
  const uint8_t* contents;
  size_t length;
  if (!ReadStruct(capiStruct, end, &contents, &length)) return INFO_ILLEGAL_PARAMETER;
  if (length == 0) {
    link->kind = LinkAddress::kFirstDispatcher;
    return 0;
  }
  const uint8_t* contentsEnd = contents + length;
  if (!CheckParams<"ds">(contents, contentsEnd) || DoubleWord(contents) > LinkAddress::kByTei) {
    return INFO_ILLEGAL_PARAMETER;
  }
  link->kind = static_cast<uint8_t>(DoubleWord(contents));
  const uint8_t* inner;
  size_t innerLength;
  ReadStruct(contents + 4, contentsEnd, &inner, &innerLength);
  const uint8_t* innerEnd = inner + innerLength;

  if (link->kind == LinkAddress::kByLinkId) {
    if (!CheckParams<"d">(inner, innerEnd)) return INFO_ILLEGAL_PARAMETER;
    link->linkId = DoubleWord(inner);
  } else if (link->kind == LinkAddress::kByTei) {
    if (!CheckParams<"bd">(inner, innerEnd)) return INFO_ILLEGAL_PARAMETER;
    const uint8_t tei = inner[0];
    const uint32_t exclusive = DoubleWord(inner + 1);
    if ((tei & 0xC0) != 0 || exclusive > 1) return INFO_ILLEGAL_PARAMETER;
    link->teiOctet = static_cast<uint8_t>(tei * 2 + 1);
    link->exclusive = exclusive;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Causes and information records

int ToEtsiCause(CauseRecord* cause) {
  if (cause->coding == kCodingEtsi || !IsNetworkCause(cause->value)) return 1;
  cause->value = static_cast<uint16_t>(kNetworkCause + kCauseMap1tr6ToEtsi[cause->value & 0x7F]);
  cause->coding = kCodingEtsi;
  return 1;
}

int To1tr6Cause(CauseRecord* cause) {
  if (cause->coding == kCoding1tr6 || !IsNetworkCause(cause->value)) return 1;
  cause->value = static_cast<uint16_t>(kNetworkCause + kCauseMapEtsiTo1tr6[cause->value & 0x7F]);
  cause->coding = kCoding1tr6;
  return 1;
}

int CopyCause(CauseRecord* target, const CauseRecord& source) {
  *target = source;
  return 1;
}

int16_t InfoMaskBit11AsEtsi(int16_t maskBit) {
  switch (maskBit) {
    case k11Charging: return k20Charging;
    case k11Cause: return k20Cause;
    case k11State: return kNeverDelivered;
    default: return maskBit;
  }
}

int ConvertInfoToEtsi(InfoRecord* info) {
  if (info->coding == kCodingEtsi) return 1;
  switch (info->maskBit) {
    case k11Charging: ChargingToEtsi(info); break;
    case k11Date: DateToEtsi(info); break;
    case k11Cause: CauseToEtsi(info); break;
    case k11CalledNumber:
      if (!info->contents.IsEmpty()) *info->contents.GetWritable(0) &= 0x8F;
      break;
    default: break;
  }
  info->maskBit = InfoMaskBitAsEtsi(info->coding, info->maskBit);
  info->coding = kCodingEtsi;
  return 1;
}

int ConvertInfoTo1tr6(InfoRecord* info) {
  if (info->coding == kCoding1tr6) return 1;
  switch (info->maskBit) {
    case k20Cause: CauseTo1tr6(info); break;
    case k20DateTime: DateTimeTo1tr6(info); break;
    case k20CallProgression:
      if (info->infoNumber == kInfoAlerting) {
        const uint8_t alerting = 0x02;
        info->infoNumber = kInfo1tr6Status;
        info->contents.AssignBytes(&alerting, 1);
        info->maskBit = k11State;
      } else {
        info->maskBit = kNeverDelivered;
      }
      break;
    case k20Facility:
    case k20ChannelId:
    case k20EarlyB3: info->maskBit = kNeverDelivered; break;
    case k20Charging: ChargingTo1tr6(info); break;
    case k20CalledNumber: CalledNumberTo1tr6(info); break;
    default: break;
  }
  info->coding = kCoding1tr6;
  return 1;
}

}  // namespace morvane
