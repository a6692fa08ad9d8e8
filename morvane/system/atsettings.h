// The settings of the emulated modem: S-registers, stored strings and the
// preset number, the presets the command B selects, the factory settings,
// and the profile layout the command &W stores in the registry.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/xstring.h"

namespace morvane {

inline constexpr int kModemRegisterCount = 54;
inline constexpr int kModemStringCount = 14;
inline constexpr int kModemPresetCount = 7;
// A stored string is listed by &V0 as hex pairs inside one 80-byte response.
inline constexpr size_t kModemStringMax = 36;
// Preset number, 54 registers, then the strings with a length byte each.
inline constexpr size_t kModemProfileFixed = 2 + 2 * kModemRegisterCount;
inline constexpr size_t kModemProfileMax = 512;

// Registers with a meaning of their own.
enum ModemRegister : uint16_t {
  kRegAutoAnswer = 0,
  kRegRingCount = 1,
  kRegEscape = 2,
  kRegCr = 3,
  kRegLf = 4,
  kRegBackspace = 5,
  kRegGuardTime = 12,
  kRegOptions = 14,
  kRegFraming = 15,
  kRegOwnMsn = 17,
  kRegWindow = 21,
  kRegBlockSize = 23,
  kRegNumbering = 33,
  kRegController = 34,
  kRegSpeed = 35,
  kRegB1Rate = 39,
  kRegCipMaskLow = 43,
  kRegInfoMaskHigh = 46,
  kRegCipValue = 47,
  kRegMsnMask = 48,
};

// Bits of S14.
inline constexpr uint16_t kOptionEcho = 0x02;
inline constexpr uint16_t kOptionQuiet = 0x04;
inline constexpr uint16_t kOptionVerbose = 0x08;
inline constexpr uint16_t kMsnAcceptAll = 1023;

struct ModemSettings {
  uint16_t preset = 0;
  uint16_t s[kModemRegisterCount] = {};
  XString strings[kModemStringCount];
};

struct ModemPreset {
  uint16_t s15, s21, s23, s24;
  uint16_t s36to44[9];
  uint16_t s47;
  const uint8_t* llc;  // &S1; &S0 and &S2 are emptied
  uint8_t llcLength;
};
extern const ModemPreset ModemPresetTable[kModemPresetCount];

// Preset 0 with every other register at its default and every string empty.
void SetFactorySettings(ModemSettings* settings);
// Copies row n (0-6) into the settings and makes n the preset number.
void ApplyModemPreset(ModemSettings* settings, uint16_t n);

// Values that would break the modem are refused: the B3 window (it is also
// the number of registered data blocks) and the block size bound what the
// application registers and the handler's heap must hold.
bool ModemRegisterValueAllowed(uint16_t reg, uint16_t value);

// The profile in its stored layout; 0 when it would pass kModemProfileMax or
// `capacity`.
size_t EncodeModemProfile(const ModemSettings& settings, uint8_t* output, size_t capacity);
// Takes a stored profile only when it is whole: the fixed part, every string
// within the value and at most kModemStringMax bytes, nothing left over, and
// register values the modem can run with. Otherwise `settings` is unchanged.
bool DecodeModemProfile(const uint8_t* data, size_t length, ModemSettings* settings);

}  // namespace morvane
