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

// The parameters of received Digest credentials (an Authorization value),
// pointing into that value.
struct sip_DigestCredentials {
  sip_String userName;
  sip_String realm;
  sip_String nonce;
  sip_String uri;
  sip_String response;
  sip_String algorithm;
  sip_String qop;
  sip_String cnonce;
  sip_String nonceCount;
  sip_String opaque;
};
// Reads `Digest name=value, ...` (values as tokens or quoted strings).
// False for another scheme, a parameter named twice, a quoted value with an
// escape or a line break, a missing username, realm, nonce, uri or
// response, or anything that is not a parameter list.
bool sip_DigestParseCredentials(sip_String value, sip_DigestCredentials* out);

struct sip_Message;
struct sip_UserAgent;
// Gives `request` the credentials that answer the Digest challenge of
// `challenge` (a 401 or 407): the line's user and password, or for a 407
// the proxy's when the line has them; the Request-URI as written, whatever
// its length; qop "auth" with a fresh client nonce when offered; the opaque
// value echoed. False, with the request unchanged, when the challenge
// carries no Digest challenge or storage ran out.
bool sip_DigestResponse(const sip_UserAgent* userAgent, sip_Message* request, const sip_Message* challenge);

}  // namespace morvane
