// The answer to a Digest challenge (RFC 2617, MD5): the response value from
// the credentials, the challenge and the request, with "qop=auth" (client
// nonce and nonce count) when the challenge offers it. The password only
// enters the hash: it is never traced, logged or kept.
#pragma once
#include <cstdint>

#include "morvane/sip/sip_util.h"

namespace morvane {

struct sip_DigestInput {
  sip_String user;
  sip_String realm;
  sip_String password;
  sip_String method;
  sip_String uri;  // the Request-URI as written, of any length
  sip_String nonce;
  // With qop "auth": the client nonce and the nonce count as 8 hex digits;
  // an empty qop gives the RFC 2069 form.
  sip_String qop;
  sip_String cnonce;
  uint32_t nonceCount;
};

// Writes the 32 lower-case hex digits of the response and a closing zero.
void sip_DigestResponse(const sip_DigestInput* input, char out[33]);

// The nonce count as the 8 lower-case hex digits the header carries.
void sip_DigestNonceCount(uint32_t count, char out[9]);

}  // namespace morvane
