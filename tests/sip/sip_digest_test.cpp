// ctest-labels: siptxn voip
// The Digest response: RFC 2617's own example with qop=auth, the same
// challenge without qop (RFC 2069 form), and a Request-URI far longer than
// 63 characters with a nonce count above 9; the expected values were
// computed with an independent MD5 (Python's hashlib).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "morvane/sip/sip_digest.h"

namespace morvane {
namespace {

sip_String S(const char* text) { return sip_StringSet(text, std::strlen(text)); }

struct DigestCase {
  const char* what;
  const char* user;
  const char* realm;
  const char* password;
  const char* method;
  std::string uri;
  const char* nonce;
  const char* qop;
  const char* cnonce;
  uint32_t nonceCount;
  const char* expected;
};

TEST(DigestResponse, KnownAnswers) {
  const std::string longUri = "sip:" + std::string(80, 'x') + "@registrar.example.test;transport=udp";
  const DigestCase cases[] = {
      {"RFC 2617 example", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth", "0a4f113b", 1, "6629fae49393a05397450978507c4ef1"},
      {"no qop", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", 0, "670fd8c2df070c60b045671b8b24ff02"},
      {"long Request-URI, nonce count 42", "alice", "example.test", "s3cret", "REGISTER", longUri, "abc123", "auth",
       "f00d", 42, "fc944a40ae37ff28595937a67166f273"},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.what);
    sip_DigestInput in{S(c.user), S(c.realm), S(c.password), S(c.method), sip_StringSet(c.uri.data(), c.uri.size()),
                       S(c.nonce), S(c.qop), S(c.cnonce), c.nonceCount};
    char out[33];
    sip_DigestResponse(&in, out);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(DigestResponse, NonceCountIsEightHexDigits) {
  char nc[9];
  sip_DigestNonceCount(0x2a, nc);
  EXPECT_STREQ(nc, "0000002a");
  sip_DigestNonceCount(0xFFFFFFFFu, nc);
  EXPECT_STREQ(nc, "ffffffff");
}

}  // namespace
}  // namespace morvane
