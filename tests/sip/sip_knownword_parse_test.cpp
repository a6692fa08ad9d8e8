// ctest-labels: sipparse sipcore voip
// Received messages whose method, URI parameter or Via parameter only
// begins with a known word ("INVITEX", "ttl=1234", "received=example.net")
// used to fail as a whole; they parse, the extension method is kept by its
// text, and a known parameter whose value is not of its form leaves its
// field unset instead of taking a cut-off value.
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

}  // namespace
}  // namespace morvane
