// Small appenders shared by the decoders: they write straight into the
// record's text, without a printf per octet, since the trace list formats
// every record it draws again each time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tracer {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// "%02X"
inline void AppendHex2(std::string& out, uint8_t value) {
  const char digits[2] = {kHexDigits[value >> 4], kHexDigits[value & 15]};
  out.append(digits, 2);
}

// "%04X"
inline void AppendHex4(std::string& out, uint16_t value) {
  AppendHex2(out, uint8_t(value >> 8));
  AppendHex2(out, uint8_t(value));
}

// "%08X"
inline void AppendHex8(std::string& out, uint32_t value) {
  AppendHex4(out, uint16_t(value >> 16));
  AppendHex4(out, uint16_t(value));
}

// "%02X " for each octet.
inline void AppendHexSpaced(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    AppendHex2(out, data[i]);
    out += ' ';
  }
}

// "%02X" for each octet, without separators.
inline void AppendHexRun(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) AppendHex2(out, data[i]);
}

// "%d" for an unsigned value, right-aligned in `width` places.
void AppendDecimal(std::string& out, uint32_t value, int width = 0);

// Octets of a number or a display text as characters. Control octets
// (below 0x20) are shown as a full stop: a line feed or a zero inside an
// element must not break the record's lines or end its text early.
void AppendChars(std::string& out, const uint8_t* data, size_t n);

// A line feed and `blanks` blanks: the continuation lines of a record.
inline void AppendBreak(std::string& out, size_t blanks) {
  out += '\n';
  out.append(blanks, ' ');
}

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// "%02d": a leading zero below 10.
inline void AppendDecimal2(std::string& out, uint8_t value) {
  if (value < 10) out += '0';
  AppendDecimal(out, value);
}

// "%02X " for each octet, with a line feed and 14 blanks before the octet
// of index i whenever i mod 32 = 31: a first line of 31 octets after the
// label, then lines of 32.
inline void AppendWrappedOctets(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i % 32 == 31) AppendBreak(out, 14);
    AppendHex2(out, data[i]);
    out += ' ';
  }
}

}  // namespace tracer
