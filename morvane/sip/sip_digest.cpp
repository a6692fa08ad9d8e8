#include "morvane/sip/sip_digest.h"

#include <cstdio>
#include <cstring>

#include "morvane/sip/sip_md5.h"

namespace morvane {
namespace {

void Colon(sip_Md5* md5) { sip_Md5Update(md5, ":", 1); }

}  // namespace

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
  sip_Md5Update(&md5, ha1, 32);
  Colon(&md5);
  sip_Md5Update(&md5, in->nonce);
  Colon(&md5);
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

}  // namespace morvane
