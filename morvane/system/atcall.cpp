/*
 * Turns a modem's S registers and strings into what a call needs: a protocol block, the own and
 * called numbers, the choice whether to take an incoming call, and the result for a disconnect
 * value. The functions keep no state between calls.
 */
#include "morvane/system/atcall.h"

#include <cstring>

namespace morvane {

void BuildModemBProtocol(const ModemSettings& settings, uint8_t (&out)[kModemBProtocolSize]) {
  const uint16_t* s = settings.s;
  size_t pos = 0;
  auto byte = [&](uint16_t v) { out[pos++] = static_cast<uint8_t>(v); };
  auto word = [&](uint16_t v) {
    byte(v);
    byte(static_cast<uint16_t>(v >> 8));
  };
  // The lengths do not count their own byte: 8 covers four words, 5 four bytes and a zero, 16
  // eight words. All writes together make 39 bytes, which kModemBProtocolSize must match.
  byte(kModemBProtocolSize - 1);
  word(s[36]);
  word(s[37]);
  word(s[38]);
  byte(8);  // B1 configuration: rate, bits per character, parity, stop bits
  for (int r = 39; r <= 42; ++r) word(s[r]);
  byte(5);  // B2 configuration: addresses A and B, modulo, window, no XID
  for (int r = 18; r <= 21; ++r) byte(s[r]);
  byte(0);
  byte(16);  // B3 configuration: LIC to HOC, modulo, window
  for (int r = 25; r <= 32; ++r) word(s[r]);
}

uint16_t ModemOwnMsnIndex(const ModemSettings& settings) {
  // The register holds a character: '3' gives 3, anything but a digit gives 0.
  const uint16_t c = settings.s[kRegOwnMsn];
  return c >= '0' && c <= '9' ? static_cast<uint16_t>(c - '0') : 0;
}

XString ModemOwnNumber(const ModemSettings& settings, const XString& msn) {
  const uint8_t head[2] = {static_cast<uint8_t>(settings.s[kRegNumbering] & 0x7F), 0x80};
  XString number = XString::FromBytes(head, sizeof head);
  number.Append(msn.Data(), msn.Length());
  return number;
}

XString ModemCalledNumber(const ModemSettings& settings, const XString& dialNumber) {
  const uint8_t head = static_cast<uint8_t>(settings.s[kRegNumbering]);
  XString number = XString::FromBytes(&head, 1);
  number.Append(dialNumber.Data(), dialNumber.Length());
  return number;
}

bool ModemAcceptsCall(const ModemSettings& settings, const uint8_t* calledNumber, size_t length) {
  const uint16_t mask = settings.s[kRegMsnMask];
  if (mask == kMsnAcceptAll) return true;
  const uint8_t* digits = length > 0 ? calledNumber + 1 : calledNumber;
  const size_t count = length > 0 ? length - 1 : 0;
  // The first equal number decides, even if its bit is clear: a match in strings[6] is i = 2 and
  // needs mask bit 0x0004.
  for (int i = 0; i < 10; ++i) {
    const XString& msn = settings.strings[4 + i];
    if (msn.Length() != count) continue;
    if (count != 0 && std::memcmp(msn.Data(), digits, count) != 0) continue;
    return (mask >> i & 1) != 0;
  }
  return false;
}

ModemResult ModemDisconnectResult(uint16_t value) {
  if (value >> 8 == 0x33) return ModemResult::kNoDialtone;
  if (value >> 8 != 0x34) return ModemResult::kNoCarrier;
  // Bit 7 is ignored: 0x3491 gives 0x11, which is 17 and so busy.
  switch (value & 0x7F) {
    case 17: case 21: case 26: case 34:
      return ModemResult::kBusy;
    case 18: case 19: case 88:
      return ModemResult::kNoAnswer;
    case 6: case 38: case 42: case 44: case 53: case 58: case 85:
    case 95: case 96: case 97: case 98: case 99: case 100: case 102: case 111:
      return ModemResult::kNoDialtone;
    default:
      return ModemResult::kNoCarrier;
  }
}

}  // namespace morvane
