/*
 * Handles both sides of Digest authentication: it reads a received credentials value into its
 * fields, and it works out the credentials a request needs to answer a challenge. Parsing is one
 * strict pass over the text that stops at the first malformed or repeated parameter. Answering
 * copies the challenge's values and the account name into the request's pool, hashes those same
 * copies together with the password and the method, and attaches the result to the request as the
 * last step. A failure on the way therefore leaves the request's credentials pointer as it was.
 */
#include "morvane/sip/sip_digest.h"

#include <cstdio>
#include <cstring>

#include "morvane/sip/sip_md5.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_random.h"
#include "morvane/sip/sip_ua.h"

namespace morvane {
namespace {

void Colon(sip_Md5* md5) { sip_Md5Update(md5, ":", 1); }

// A copy shorter than its source counts as failure, while an empty source passes, so an absent
// opaque does not stop an answer.
bool Copy(sip_Pool* pool, sip_String* target, sip_String source) {
  *target = sip_StringDup(pool, source);
  return target->length == source.length;
}

// The method's own text wins over its table entry. Index 0 and indexes above kSipMethodCount give
// an empty string instead of reading outside the table.
sip_String MethodText(const sip_Method& method) {
  if (method.name.length) return method.name;
  if (method.index >= 1 && method.index <= kSipMethodCount) return MethodTable[method.index];
  return sip_StringEmpty();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 3261 25.1 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be excluded first.
  return c != 0 && std::strchr("-.!%*_+`'~", c) != nullptr;
}

// `text` must be given in lower case, because only the bytes of `name` are folded: 'R' (0x52)
// becomes 'r' (0x72), so "Realm" matches "realm".
bool NameIs(sip_String name, const char* text) {
  const size_t n = std::strlen(text);
  if (name.length != n) return false;
  for (size_t i = 0; i < n; ++i)
    if ((name.data[i] | 0x20) != text[i]) return false;
  return true;
}

// The field a parameter fills and its row number; none for a parameter
// that is not read (an extension, which is skipped).
sip_String* Slot(sip_DigestCredentials* c, sip_String name, size_t* index) {
  struct Row {
    const char* name;
    sip_String sip_DigestCredentials::*field;
  };
  // The row number doubles as the index into the parser's `seen` array, whose size of 10 must grow
  // with this table.
  static const Row kRows[] = {
      {"username", &sip_DigestCredentials::userName}, {"realm", &sip_DigestCredentials::realm},
      {"nonce", &sip_DigestCredentials::nonce},       {"uri", &sip_DigestCredentials::uri},
      {"response", &sip_DigestCredentials::response}, {"algorithm", &sip_DigestCredentials::algorithm},
      {"qop", &sip_DigestCredentials::qop},           {"cnonce", &sip_DigestCredentials::cnonce},
      {"nc", &sip_DigestCredentials::nonceCount},     {"opaque", &sip_DigestCredentials::opaque},
  };
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    if (!NameIs(name, kRows[i].name)) continue;
    *index = i;
    return &(c->*kRows[i].field);
  }
  return nullptr;
}

}  // namespace

// On false `out` may hold the fields read before the error, so callers must use it only after
// true.
bool sip_DigestParseCredentials(sip_String value, sip_DigestCredentials* out) {
  *out = sip_DigestCredentials{};
  const char* p = value.data;
  const char* end = p + value.length;
  if (!p) return false;
  while (p < end && IsSpace(*p)) ++p;
  const char* scheme = p;
  while (p < end && IsTokenChar(*p)) ++p;
  if (!NameIs(sip_StringSet(scheme, size_t(p - scheme)), "digest") || p == end || !IsSpace(*p)) return false;
  bool seen[10] = {};
  for (;;) {
    while (p < end && IsSpace(*p)) ++p;
    // Reached after the scheme's space or after a comma, so a trailing comma is accepted.
    if (p == end) break;
    const char* name = p;
    while (p < end && IsTokenChar(*p)) ++p;
    const sip_String key = sip_StringSet(name, size_t(p - name));
    while (p < end && IsSpace(*p)) ++p;
    if (!key.length || p == end || *p != '=') return false;
    ++p;
    while (p < end && IsSpace(*p)) ++p;
    sip_String v;
    if (p < end && *p == '"') {
      const char* start = ++p;
      while (p < end && *p != '"') {
        // With backslashes refused, a quoted value never needs unescaping and can be taken
        // straight from the text.
        if (*p == '\\' || *p == '\r' || *p == '\n' || *p == 0) return false;
        ++p;
      }
      if (p == end) return false;
      v = sip_StringSet(start, size_t(p - start));
      ++p;
    } else {
      const char* start = p;
      while (p < end && IsTokenChar(*p)) ++p;
      v = sip_StringSet(start, size_t(p - start));
      // An unquoted value needs at least one character, whereas a quoted one may be empty here.
      if (!v.length) return false;
    }
    size_t index = 0;
    if (sip_String* slot = Slot(out, key, &index)) {
      bool& twice = seen[index];
      // A second "realm" fails the whole value rather than replacing the first; unknown parameters
      // may repeat.
      if (twice) return false;
      twice = true;
      *slot = v;
    }
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) break;
    if (*p != ',') return false;
    ++p;
  }
  // An empty quoted value in one of these five fails here. The other five fields are optional and
  // left for the caller to check.
  return out->userName.length && out->realm.length && out->nonce.length && out->uri.length && out->response.length;
}

// Eight digits hold every 32-bit count, and the ninth byte is the zero: 1 gives "00000001".
void sip_DigestNonceCount(uint32_t count, char out[9]) { std::snprintf(out, 9, "%08x", count); }

void sip_DigestResponse(const sip_DigestInput* in, char out[33]) {
  char ha1[33];
  char ha2[33];
  sip_Md5 md5;
  sip_Md5Init(&md5);
  sip_Md5Update(&md5, in->user);
  Colon(&md5);
  sip_Md5Update(&md5, in->realm);
  Colon(&md5);
  sip_Md5Update(&md5, in->password);
  sip_Md5Hex(&md5, ha1);
  std::memset(&md5, 0, sizeof(md5));  // the state held password bytes

  sip_Md5Init(&md5);
  sip_Md5Update(&md5, in->method);
  Colon(&md5);
  sip_Md5Update(&md5, in->uri);
  sip_Md5Hex(&md5, ha2);

  sip_Md5Init(&md5);
  // Length 32 leaves out the terminating zero of the 33-byte hex text.
  sip_Md5Update(&md5, ha1, 32);
  Colon(&md5);
  sip_Md5Update(&md5, in->nonce);
  Colon(&md5);
  // With a qop the last hash covers HA1:nonce:nc:cnonce:qop:HA2; without one it is the shorter
  // HA1:nonce:HA2.
  if (in->qop.length > 0) {
    char nc[9];
    sip_DigestNonceCount(in->nonceCount, nc);
    sip_Md5Update(&md5, nc, 8);
    Colon(&md5);
    sip_Md5Update(&md5, in->cnonce);
    Colon(&md5);
    sip_Md5Update(&md5, in->qop);
    Colon(&md5);
  }
  sip_Md5Update(&md5, ha2, 32);
  sip_Md5Hex(&md5, out);
  std::memset(ha1, 0, sizeof(ha1));
}

bool sip_DigestResponse(const sip_UserAgent* ua, sip_Message* request, const sip_Message* challenge) {
  const sip_Credentials* offer = challenge->credentials;
  if (!offer) return false;
  char uri[kSipSendBufferSize];
  const char* uriEnd = sip_UriFormat(&request->requestUri, uri, uri + sizeof(uri));
  if (!uriEnd) return false;
  // The challenge's header row picks the header of the answer, while the status code picks the
  // account. A 407 is answered with the ordinary account when no proxy user name is set.
  const bool fromProxy = offer->row == sip_HeaderRow(kRowProxyAuthenticate);
  const bool proxyAccount = challenge->start.statusCode == 407 && ua->proxyUserName.length;
  sip_Pool* pool = &request->pool;
  sip_Credentials* c =
      sip_CredentialsCreate(pool, sip_HeaderRow(fromProxy ? kRowProxyAuthorization : kRowAuthorization));
  if (!c) return false;
  bool ok = Copy(pool, &c->realm, offer->realm) && Copy(pool, &c->nonce, offer->nonce) &&
            Copy(pool, &c->userName, proxyAccount ? ua->proxyUserName : ua->userName) &&
            Copy(pool, &c->uri, sip_StringSet(uri, size_t(uriEnd - uri))) && Copy(pool, &c->opaque, offer->opaque);
  sip_DigestInput in{};
  in.user = c->userName;
  in.realm = c->realm;
  in.password = proxyAccount ? ua->proxyPassword : ua->password;
  in.method = MethodText(request->start.method);
  // The hash takes the very text the header will carry, so the two cannot differ.
  in.uri = c->uri;
  in.nonce = c->nonce;
  if (ok && offer->qopAuth) {
    char cnonce[kSipRandomIdRoom];
    const size_t n = sip_RandomId(cnonce);
    ok = n != 0 && Copy(pool, &c->cnonce, sip_StringSet(cnonce, n));
    c->qop = sip_StringSet("auth", 4);
    c->nonceCount = 1;  // each answer is to a fresh challenge
    in.qop = c->qop;
    in.cnonce = c->cnonce;
    in.nonceCount = c->nonceCount;
  }
  // Checked once for all copies above; `in` may hold incomplete values until here.
  if (!ok) return false;
  char response[33];
  sip_DigestResponse(&in, response);
  if (!Copy(pool, &c->response, sip_StringSet(response, 32))) return false;
  request->credentials = c;
  return true;
}

}  // namespace morvane
