// MD5 (RFC 1321) for Digest authentication and local address matching.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_Md5 {
  uint32_t state[4];
  uint32_t count[2];  // bits, low word first
  uint8_t buffer[64];
};

void sip_Md5Init(sip_Md5* context);
void sip_Md5Update(sip_Md5* context, const void* bytes, size_t length);
inline void sip_Md5Update(sip_Md5* context, sip_String s) { sip_Md5Update(context, s.data, s.length); }
void sip_Md5Final(sip_Md5* context, uint8_t digest[16]);
// Finishes and writes 32 lower-case hexadecimal characters and a zero.
void sip_Md5Hex(sip_Md5* context, char out[33]);
void sip_Md5Transform(uint32_t state[4], const uint8_t block[64]);

}  // namespace morvane
