// Shared by the tests that let libcapi20, an independent codec, read the
// messages we build: a message decoded into its _cmsg fields, and the bytes
// of a struct such a field points at.
#pragma once
#include <capiutils.h>

#include <cstddef>
#include <cstring>

#include "tests/capi/capi_env.h"

namespace morvane::capitest {

// The decoded structs point into the message: it stays in the buffer that
// the last Decode filled.
inline _cmsg Decode(const Fetched& message) {
  static Bytes buffer;
  buffer = message.bytes;
  buffer.resize(buffer.size() + 64);
  _cmsg cmsg;
  std::memset(&cmsg, 0, sizeof cmsg);
  capi_message2cmsg(&cmsg, buffer.data());
  return cmsg;
}

// The contents of a CAPI struct, short or long.
inline Bytes StructBytes(const unsigned char* s) {
  if (!s) return {};
  if (s[0] != 0xFF) return Bytes(s + 1, s + 1 + s[0]);
  const size_t n = s[1] | s[2] << 8;
  return Bytes(s + 3, s + 3 + n);
}

}  // namespace morvane::capitest
