/*
 * Turns the emulated modem's settings into a byte profile and back, and fills them from constant
 * tables. The factory path copies the register defaults, empties the strings and then lays preset
 * row 0 over them, while a preset applied alone changes just what its row covers. Encoding and
 * decoding share one layout: the preset number, the registers as little-endian 16-bit words, then
 * each string behind a length byte. Decoding fills a separate copy and hands it over once the
 * whole input has passed.
 */
#include "morvane/system/atsettings.h"

#include <cstring>

namespace morvane {
namespace {

constexpr uint16_t kDefaultRegisters[kModemRegisterCount] = {
    0,   0, 43,   13,   10,    8,                                    // S0-S5
    0,   50, 0,   0,    0,     0,                                    // S6-S11
    50,  0,  10,  0,    131,   48,                                   // S12-S17
    3,   1,  8,   2,    64,    2048,                                 // S18-S23
    0,   0,  0,   1,    1,     0,    0,  8, 2,                       // S24-S32
    128, 1,  9600, 0,   0,     0,    64000, 8, 0, 0, 4, 0, 127, 0, 2, 1023,  // S33-S48
    10,  0,  0,   0,    0,                                           // S49-S53
};

// V.110 low layer compatibility: user rate, asynchronous, 8 data bits,
// 1 stop bit, no parity.
constexpr uint8_t kLlc38400[] = {0x88, 0x90, 0x21, 0x4D, 0x00, 0xBB};
constexpr uint8_t kLlc19200[] = {0x88, 0x90, 0x21, 0x4B, 0x00, 0xBB};
constexpr uint8_t kLlc9600[] = {0x88, 0x90, 0x21, 0x48, 0x00, 0xBB};

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Low byte first, the mirror of PutU16: the bytes 0x00 0x08 give 0x0800, which is 2048.
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

//                                  S15 S21 S23  S24   S36..S44                          S47
const ModemPreset ModemPresetTable[kModemPresetCount] = {
    {0, 2, 2048, 0, {0, 0, 0, 64000, 8, 0, 0, 4, 0}, 2, nullptr, 0},
    {0, 2, 2048, 0, {2, 1, 0, 38400, 8, 0, 0, 4, 0}, 2, kLlc38400, sizeof kLlc38400},
    {0, 2, 2048, 0, {2, 1, 0, 19200, 8, 0, 0, 4, 0}, 2, kLlc19200, sizeof kLlc19200},
    {0, 7, 128, 2, {0, 0, 1, 64000, 8, 0, 0, 4, 0}, 2, nullptr, 0},
    {0, 2, 2048, 0, {0, 1, 0, 64000, 8, 0, 0, 4, 0}, 2, nullptr, 0},
    {0, 2, 512, 0, {1, 1, 0, 64000, 8, 0, 0, 50, 1}, 1, nullptr, 0},
    {0, 2, 2048, 0, {2, 1, 0, 9600, 8, 0, 0, 4, 0}, 2, kLlc9600, sizeof kLlc9600},
};

// n indexes the table directly, so the caller keeps it below kModemPresetCount. Registers outside
// the row, such as S0 or S17, keep their values.
void ApplyModemPreset(ModemSettings* settings, uint16_t n) {
  const ModemPreset& row = ModemPresetTable[n];
  settings->preset = n;
  settings->s[15] = row.s15;
  settings->s[21] = row.s21;
  settings->s[23] = row.s23;
  settings->s[24] = row.s24;
  // Entry i lands in S36 + i: the fourth value of row 0, 64000, becomes S39, the B1 rate.
  for (int i = 0; i < 9; ++i) settings->s[36 + i] = row.s36to44[i];
  settings->s[47] = row.s47;
  settings->strings[0] = XString();
  settings->strings[1] = XString::FromBytes(row.llc, row.llcLength);
  settings->strings[2] = XString();
}

void SetFactorySettings(ModemSettings* settings) {
  std::memcpy(settings->s, kDefaultRegisters, sizeof kDefaultRegisters);
  for (XString& text : settings->strings) text = XString();
  // Comes last, because the copy and the loop above would overwrite what the row sets.
  ApplyModemPreset(settings, 0);
}

bool ModemRegisterValueAllowed(uint16_t reg, uint16_t value) {
  if (reg == kRegWindow) return value >= 1 && value <= 7;
  if (reg == kRegBlockSize) return value >= 8 && value <= 2048;
  return reg < kModemRegisterCount;
}

size_t EncodeModemProfile(const ModemSettings& settings, uint8_t* output, size_t capacity) {
  size_t need = kModemProfileFixed;
  // The fixed part is 2 + 2 * 54 = 110 bytes; fourteen empty strings add a length byte each, which
  // gives 124.
  for (const XString& text : settings.strings) need += 1 + text.Length();
  // Tested before the first write, so a refusal leaves the output untouched.
  if (need > kModemProfileMax || need > capacity) return 0;
  PutU16(output, settings.preset);
  for (int i = 0; i < kModemRegisterCount; ++i) PutU16(output + 2 + 2 * i, settings.s[i]);
  uint8_t* p = output + kModemProfileFixed;
  for (const XString& text : settings.strings) {
    *p++ = static_cast<uint8_t>(text.Length());
    if (text.Length() != 0) std::memcpy(p, text.Data(), text.Length());
    p += text.Length();
  }
  return need;
}

bool DecodeModemProfile(const uint8_t* data, size_t length, ModemSettings* settings) {
  if (data == nullptr || length < kModemProfileFixed || length > kModemProfileMax) return false;
  ModemSettings read;
  read.preset = GetU16(data);
  for (int i = 0; i < kModemRegisterCount; ++i) {
    read.s[i] = GetU16(data + 2 + 2 * i);
    if (!ModemRegisterValueAllowed(static_cast<uint16_t>(i), read.s[i])) return false;
  }
  size_t pos = kModemProfileFixed;
  for (XString& text : read.strings) {
    if (pos >= length) return false;
    const size_t n = data[pos++];
    // pos is at most length here, so the subtraction cannot wrap.
    if (n > kModemStringMax || n > length - pos) return false;
    text = XString::FromBytes(data + pos, n);
    if (text.Length() != n) return false;  // out of memory: keep what is in force
    pos += n;
  }
  if (pos != length) return false;
  settings->preset = read.preset;
  std::memcpy(settings->s, read.s, sizeof read.s);
  for (int i = 0; i < kModemStringCount; ++i) settings->strings[i] = read.strings[i];
  return true;
}

}  // namespace morvane
