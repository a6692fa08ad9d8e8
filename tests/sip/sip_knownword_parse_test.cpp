// ctest-labels: sipparse sipcore voip
// Received messages whose method, URI parameter or Via parameter only
// begins with a known word ("INVITEX", "ttl=1234", "received=example.net")
// used to fail as a whole; they parse, the extension method is kept by its
// text, and a known parameter whose value is not of its form leaves its
// field unset instead of taking a cut-off value. A URI's ttl or maddr that
// is not of its type stays in the URI's parameter list as it came.
#include <gtest/gtest.h>

#include <string>

#include "morvane/sip/sip_message.h"
#include "tests/sip/sip_message_env.h"

namespace morvane {
namespace {

using sip_test::MessageTest;
using sip_test::Str;

struct Row {
  const char* what;
  std::string requestLine;
  std::string via;  // the parameters after the sent-by
  std::string cseqMethod;
  const char* method;  // decoded request method
  int methodIndex;
  uint32_t uriTtl;
  const char* uriMaddr;
  const char* viaBranch;
  const char* viaReceived;
  int32_t viaTtl;
  const char* viaMaddr;
};

std::string Message(const Row& row) {
  return row.requestLine + "\r\nVia: SIP/2.0/UDP 192.0.2.1" + row.via +
         "\r\nFrom: <sip:a@example.com>;tag=f1\r\nTo: <sip:b@example.com>\r\nCall-ID: k1@example.com\r\n"
         "CSeq: 1 " + row.cseqMethod + "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(MessageTest, WordsThatOnlyBeginLikeKnownOnes) {
  const Row rows[] = {
      {"known words as before", "INVITE sip:b@example.com;ttl=15;maddr=239.1.1.1 SIP/2.0",
       ";ttl=16;maddr=224.0.1.75;received=192.0.2.9;branch=z9hG4bK1", "INVITE", "INVITE", kMethodInvite, 15,
       "239.1.1.1", "z9hG4bK1", "192.0.2.9", 16, "224.0.1.75"},
      {"extension method", "INVITEX sip:b@example.com SIP/2.0", ";branch=z9hG4bK2", "INVITEX", "INVITEX",
       kSipMethodOther, 0, "", "z9hG4bK2", "", -1, ""},
      {"URI parameters", "BYE sip:b@example.com;user=phonex;ttl=1234;maddr=239.1.1.1x;method=BYEX SIP/2.0",
       ";branch=z9hG4bK3", "BYE", "BYE", kMethodBye, 0, "", "z9hG4bK3", "", -1, ""},
      {"Via received name", "ACK sip:b@example.com SIP/2.0", ";received=example.net;branch=z9hG4bK4", "ACK", "ACK",
       kMethodAck, 0, "", "z9hG4bK4", "", -1, ""},
      {"Via ttl and maddr", "OPTIONS sip:b@example.com SIP/2.0", ";ttl=1234;maddr=mc_x;branch=z9hG4bK5",
       "OPTIONS", "OPTIONS", kMethodOptions, 0, "", "z9hG4bK5", "", -1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sip_Message* m = Parsed(Message(row));  // a refused message fails there
    if (!m) continue;
    EXPECT_EQ(Str(m->start.method.name), row.method);
    EXPECT_EQ(m->start.method.index, row.methodIndex);
    EXPECT_EQ(Str(m->cseq.method.name), row.cseqMethod);
    EXPECT_EQ(Str(m->requestUri.host), "example.com");
    EXPECT_EQ(m->requestUri.ttl, row.uriTtl);
    EXPECT_EQ(Str(m->requestUri.maddr), row.uriMaddr);
    EXPECT_NE(m->via.next, &m->via);
    if (m->via.next == &m->via) continue;
    const auto* via = reinterpret_cast<const sip_Via*>(m->via.next);
    EXPECT_EQ(Str(via->host), "192.0.2.1");
    EXPECT_EQ(Str(via->branch), row.viaBranch);
    EXPECT_EQ(Str(via->received), row.viaReceived);
    EXPECT_EQ(via->ttl, row.viaTtl);
    EXPECT_EQ(Str(via->maddr), row.viaMaddr);
  }
}


std::string Params(const sip_Uri& uri) {
  std::string out;
  for (const sip_Ring* p = uri.params.next; p != &uri.params; p = p->next) {
    const auto* param = reinterpret_cast<const sip_UriParam*>(p);
    out += ";" + Str(param->name);
    if (param->value.length) out += "=" + Str(param->value);
  }
  return out;
}

std::string Formatted(const sip_Uri& uri) {
  char out[512];
  char* end = sip_UriFormat(&uri, out, out + sizeof out);
  return end ? std::string(out, size_t(end - out)) : "<none>";
}

// A ttl or maddr value that is no number or host routes nothing, but the
// parameter is the sender's: it stays in the list and is written back.
TEST_F(MessageTest, UntypedTtlAndMaddrStayInTheUriParameters) {
  struct UriRow {
    const char* uri;
    uint32_t ttl;
    const char* maddr;
    const char* params;     // the URI's other parameters, in order
    const char* formatted;  // as sip_UriFormat writes it; none: not checked here
  };
  const UriRow rows[] = {
      {"sip:b@example.com;ttl=1234;maddr=239.1.1.1x;foo=1", 0, "", ";ttl=1234;maddr=239.1.1.1x;foo=1",
       "sip:b@example.com;ttl=1234;maddr=239.1.1.1x;foo=1"},
      {"sip:b@example.com;TTL=12a;MADDR=mc_x", 0, "", ";TTL=12a;MADDR=mc_x", "sip:b@example.com;TTL=12a;MADDR=mc_x"},
      {"sip:b@example.com;maddr=[::1]z", 0, "", ";maddr=[::1]z", "sip:b@example.com;maddr=[::1]z"},
      // Typed values are decoded and not repeated in the list.
      {"sip:b@example.com;ttl=15;maddr=239.1.1.1;foo", 15, "239.1.1.1", ";foo", nullptr},
      {"sip:b@example.com;maddr=mc.example.com.", 0, "mc.example.com.", "", nullptr},
  };
  for (const UriRow& row : rows) {
    SCOPED_TRACE(row.uri);
    sip_Message* m = Parsed(std::string("OPTIONS ") + row.uri +
                            " SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK7\r\nFrom: <sip:a@example.com>;tag=f1"
                            "\r\nTo: <sip:b@example.com>\r\nCall-ID: k2@example.com\r\nCSeq: 1 OPTIONS\r\n"
                            "Content-Length: 0\r\n\r\n");
    if (!m) continue;
    EXPECT_EQ(m->requestUri.ttl, row.ttl);
    EXPECT_EQ(Str(m->requestUri.maddr), row.maddr);
    EXPECT_EQ(Params(m->requestUri), row.params);
    if (row.formatted) {
      EXPECT_EQ(Formatted(m->requestUri), row.formatted);
    }
  }
}

// A Via's protocol name and transport, and a challenge's algorithm, qop and
// stale values, that only begin like a known word are that other word: the
// header keeps its meaning instead of failing (a message without its Via is
// refused, a challenge read as an unknown header cannot be answered).
TEST_F(MessageTest, ViaAndDigestWordsThatOnlyBeginLikeKnownOnes) {
  struct ViaRow {
    const char* via;
    const char* transport;
  };
  const ViaRow vias[] = {
      {"SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK8", "UDP"},
      {"SIP/2.0/UDPX 192.0.2.1;branch=z9hG4bK8", "UDPX"},
      {"SIP/2.0/TLSv2 192.0.2.1;branch=z9hG4bK8", "TLSv2"},
      {"SIPX/2.0/UDP 192.0.2.1;branch=z9hG4bK8", "UDP"},
      {"SIP-2/2.0/SCTPX 192.0.2.1;branch=z9hG4bK8", "SCTPX"},
  };
  for (const ViaRow& row : vias) {
    SCOPED_TRACE(row.via);
    sip_Message* m = Parsed(std::string("OPTIONS sip:b@example.com SIP/2.0\r\nVia: ") + row.via +
                            "\r\nFrom: <sip:a@example.com>;tag=f1\r\nTo: <sip:b@example.com>\r\n"
                            "Call-ID: k3@example.com\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    if (!m) continue;
    ASSERT_NE(m->via.next, &m->via);
    const auto* via = reinterpret_cast<const sip_Via*>(m->via.next);
    EXPECT_EQ(Str(via->transport), row.transport);
    EXPECT_EQ(Str(via->host), "192.0.2.1");
    EXPECT_EQ(Str(via->branch), "z9hG4bK8");
  }

  struct ChallengeRow {
    const char* options;  // after the realm and nonce
    uint8_t qopAuth;
  };
  const ChallengeRow challenges[] = {
      {", algorithm=MD5, qop=\"auth\"", 1},
      {", algorithm=MD5x, qop=\"auth\"", 1},
      {", algorithm=MD5-sessx", 0},
      {", qop=\"auth-intx,auth\"", 1},
      {", qop=\"authx\"", 0},
      {", stale=truex, qop=\"auth\"", 1},
      {", stale=FALSE", 0},
  };
  for (const ChallengeRow& row : challenges) {
    SCOPED_TRACE(row.options);
    sip_Message* m = Parsed(std::string("SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK9\r\n"
                                        "From: <sip:a@example.com>;tag=f1\r\nTo: <sip:b@example.com>;tag=t1\r\n"
                                        "Call-ID: k4@example.com\r\nCSeq: 1 REGISTER\r\n"
                                        "WWW-Authenticate: Digest realm=\"r.example.com\", nonce=\"n1\"") +
                            row.options + "\r\nContent-Length: 0\r\n\r\n");
    if (!m) continue;
    ASSERT_NE(m->credentials, nullptr);
    EXPECT_EQ(Str(m->credentials->realm), "r.example.com");
    EXPECT_EQ(Str(m->credentials->nonce), "n1");
    EXPECT_EQ(m->credentials->qopAuth, row.qopAuth);
  }
}

}  // namespace
}  // namespace morvane
