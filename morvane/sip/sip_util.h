// Byte strings, decimal text, the dotted IPv4 text of a transport address,
// the short NTP time of RTCP. Strings point into received text or a pool and
// own nothing; text writers take an end pointer and return none when their
// text does not fit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_pool.h"

namespace morvane {

struct sip_String {
  const char* data;
  size_t length;
};

inline sip_String sip_StringEmpty() { return {nullptr, 0}; }
// From a first and a last character (length last - first + 1).
inline sip_String sip_StringRange(const char* first, const char* last) {
  return {first, size_t(last - first + 1)};
}
inline sip_String sip_StringSet(const char* data, size_t length) { return {data, length}; }

// Key order: unsigned bytes of the common length decide, then the shorter
// string is smaller. Negative, 0 or positive.
int sip_StringCompare(sip_String a, sip_String b);
int sip_StringCompare(sip_String a, const char* data, size_t length);
// Copies when the bytes fit before `end`; returns the position after them,
// or none (nothing written) when they do not.
char* sip_StringCopyOut(char* out, const char* end, const char* data, size_t length);
inline char* sip_StringCopyOut(char* out, const char* end, sip_String s) {
  return sip_StringCopyOut(out, end, s.data, s.length);
}
// Into a pool; {none, 0} when the length is 0 or the pool refuses.
sip_String sip_PoolStrdup(sip_Pool* pool, const char* data, size_t length);
inline sip_String sip_StringDup(sip_Pool* pool, sip_String s) { return sip_PoolStrdup(pool, s.data, s.length); }
// The bytes of a CAPI struct (a length octet, or 0xFF and a 16-bit length)
// copied into a pool; an absent or empty struct gives {none, 0}. False when
// the struct claims more bytes than the `available` that follow its start,
// or the pool refuses: the request that carried it is refused.
bool sip_StringFromStruct(sip_Pool* pool, const uint8_t* capiStruct, size_t available, sip_String* out);
void sip_StringUpper(char* data, size_t length);
void sip_StringClearBit5(char* data, size_t length);
int sip_ByteCompare(const void* a, const void* b, size_t length);

// Decimal text. The output of sip_FormatDecimal needs room for 10 digits.
int sip_FormatDecimal(char* out, uint32_t value);
char* sip_FormatDecimalBounded(char* out, const char* end, uint32_t value);
// Each byte counts as its value minus '0', unchecked (callers pass digits
// the grammar has matched); the value wraps modulo 2^32.
void sip_ParseDecimal(uint32_t* out, const char* text, size_t length);

// A transport address: the port, the address length (4 for IPv4) and room
// for 16 address bytes in network order. As a key the first 4 + length
// bytes count.
struct sip_Address {
  uint16_t port;
  uint16_t length;
  uint8_t address[16];
};
static_assert(sizeof(sip_Address) == 20);

void sip_AddressInit(sip_Address* address);
// Exactly four decimal numbers of 0-255 separated by single dots (leading
// zeros allowed); the text ends at `length` or at a zero byte.
bool sip_IpParse(sip_Address* address, const char* text, size_t length);
inline bool sip_IpParse(sip_Address* address, sip_String text) { return sip_IpParse(address, text.data, text.length); }
// "a.b.c.d" (a dot is written after the last byte but not counted); the
// output needs room for 16 characters.
int sip_IpFormat(const sip_Address* address, char* out);
// "a.b.c.d:port"; room for 22 characters.
int sip_IpPortFormat(char* out, const sip_Address* address);

// The middle 32 bits of the current NTP time: the low 16 bits of the
// seconds since 1900 and the high 16 bits of the fraction.
uint32_t sip_NtpShort();

}  // namespace morvane
