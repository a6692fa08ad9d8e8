/*
 * Basic helpers for strings that carry a length and no terminating zero, for decimal and IPv4
 * text, and for the short NTP time. Bounded writers end in sip_StringCopyOut and pool copies in
 * sip_PoolStrdup, so their rules for empty input and failure apply to the callers too.
 * sip_FormatDecimal and the two address formatters check no bounds: the caller provides the room.
 */
#include "morvane/sip/sip_util.h"

#include <cstring>

#include "platform/clock.h"

namespace morvane {

int sip_StringCompare(sip_String a, const char* data, size_t length) {
  const size_t common = a.length < length ? a.length : length;
  const int bytes = common ? sip_ByteCompare(a.data, data, common) : 0;
  if (bytes != 0) return bytes;
  // "sip" against "sips" agrees in the 3 common bytes, so the lengths decide and the result is -1.
  if (a.length == length) return 0;
  return a.length < length ? -1 : 1;
}

int sip_StringCompare(sip_String a, sip_String b) { return sip_StringCompare(a, b.data, b.length); }

char* sip_StringCopyOut(char* out, const char* end, const char* data, size_t length) {
  // Comparing with the room left avoids forming a pointer past the buffer. `out` must not lie
  // behind `end`, or the difference turns into a huge size.
  if (!out || length > size_t(end - out)) return nullptr;
  // An empty string may have a null pointer, which memcpy must not get even for 0 bytes.
  if (length) std::memcpy(out, data, length);
  return out + length;
}

sip_String sip_PoolStrdup(sip_Pool* pool, const char* data, size_t length) {
  if (length == 0) return sip_StringEmpty();
  auto* copy = static_cast<char*>(sip_PoolAlloc(pool, length));
  if (!copy) return sip_StringEmpty();
  std::memcpy(copy, data, length);
  return {copy, length};
}

bool sip_StringFromStruct(sip_Pool* pool, const uint8_t* capiStruct, size_t available, sip_String* out) {
  *out = sip_StringEmpty();
  if (!capiStruct || available == 0) return true;
  size_t length = capiStruct[0];
  size_t header = 1;
  if (length == 0xFF) {
    if (available < 3) return false;
    // Low byte first: FF 2C 01 means 0x012C = 300 bytes, which start at offset 3.
    length = size_t(capiStruct[1]) | size_t(capiStruct[2]) << 8;
    header = 3;
  }
  // The subtraction cannot wrap: `available` is at least 1 here, and at least 3 for the long form.
  if (length > available - header) return false;
  if (length == 0) return true;
  *out = sip_PoolStrdup(pool, reinterpret_cast<const char*>(capiStruct + header), length);
  // A refusing pool gives length 0, which differs from the non-zero length wanted.
  return out->length == length;
}

void sip_StringUpper(char* data, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (data[i] >= 'a' && data[i] <= 'z') data[i] = char(data[i] - 'a' + 'A');
}

void sip_StringClearBit5(char* data, size_t length) {
  // Unlike sip_StringUpper this changes bytes that are no letters too: '1' (0x31) becomes 0x11.
  for (size_t i = 0; i < length; ++i) data[i] = char(data[i] & ~0x20);
}

int sip_ByteCompare(const void* a, const void* b, size_t length) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < length; ++i)
    if (x[i] != y[i]) return int(x[i]) - int(y[i]);
  return 0;
}

int sip_FormatDecimal(char* out, uint32_t value) {
  char digits[10];
  int n = 0;
  // Digits come out lowest first and are reversed below. The body runs at least once, so 0 gives
  // "0".
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

char* sip_FormatDecimalBounded(char* out, const char* end, uint32_t value) {
  char digits[10];
  // Formatted aside first, so a number that does not fit leaves the output untouched.
  const int n = sip_FormatDecimal(digits, value);
  return sip_StringCopyOut(out, end, digits, size_t(n));
}

void sip_ParseDecimal(uint32_t* out, const char* text, size_t length) {
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) value = value * 10 + uint32_t(uint8_t(text[i]) - '0');
  *out = value;
}

void sip_AddressInit(sip_Address* address) {
  // The port keeps whatever value it had.
  address->length = 4;
  std::memset(address->address, 0, sizeof address->address);
}

bool sip_IpParse(sip_Address* address, const char* text, size_t length) {
  address->length = 4;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + uint32_t(text[i] - '0');
      // Checked after each digit, so the value cannot overflow however long the text is. On
      // failure the address may already hold the earlier parts.
      if (value > 255) return false;
      ++i;
      ++digits;
    }
    if (digits == 0) return false;
    address->address[part] = uint8_t(value);
  }
  return i == length || text[i] == 0;
}

int sip_IpFormat(const sip_Address* address, char* out) {
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    n += sip_FormatDecimal(out + n, address->address[i]);
    out[n++] = '.';
  }
  return n - 1;
}

int sip_IpPortFormat(char* out, const sip_Address* address) {
  int n = sip_IpFormat(address, out);
  // Overwrites the uncounted dot that sip_IpFormat leaves at this position.
  out[n++] = ':';
  return n + sip_FormatDecimal(out + n, address->port);
}

uint32_t sip_NtpShort() {
  // System time counts 100 ns units since 1601; NTP seconds count from 1900.
  constexpr uint64_t kSeconds1601To1900 = 9435484800ull;
  constexpr uint64_t kUnitsPerSecond = 10000000ull;
  const uint64_t units = platform::KeQuerySystemTime();
  const uint64_t seconds = units / kUnitsPerSecond - kSeconds1601To1900;
  // The remainder is below 10,000,000, so the shift fits 64 bits. Half a second, 5,000,000 units,
  // gives 0x80000000.
  const uint64_t fraction = ((units % kUnitsPerSecond) << 32) / kUnitsPerSecond;
  // The seconds part wraps after 65,536 seconds, so differences between two such times hold only
  // modulo 2^32.
  return uint32_t((seconds & 0xFFFF) << 16) | uint32_t(fraction >> 16);
}

}  // namespace morvane
