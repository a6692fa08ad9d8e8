// ctest-labels: siptxn voip
// Everything the transaction layer puts on the wire in a run against a raw
// peer (INVITE and its ACK of a 486, a routed BYE, 100 Trying, a final 486
// and a 200 of the server side, with the peer's own messages between them)
// goes into a pcap, and tshark must decode every frame as SIP with no
// malformed packet and no expert entry of warning or above; so must a
// registration with its challenge and Digest answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sip/sip_transaction_env.h"
#include "tests/support/udp_pcap.h"

namespace morvane {
namespace {

using sip_test::ResponseTo;
using sip_test::TransactionTest;
using test_support::Datagram;
using test_support::UdpDatagram;

constexpr uint16_t kOurPort = 5060;
constexpr uint16_t kPeerPort = 5070;

class TransactionTsharkTest : public TransactionTest {
 protected:
  // What we sent, as the peer received it.
  std::string Ours() {
    std::string text = PeerReceives();
    EXPECT_FALSE(text.empty());
    wire_.push_back(Datagram(kOurPort, kPeerPort, text));
    return text;
  }
  void Theirs(const std::string& text) {
    wire_.push_back(Datagram(kPeerPort, kOurPort, text));
    PeerSends(text);
  }
  std::string Incoming(const std::string& method, const std::string& branch) {
    return method + " sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort_) +
           branch + "\r\nFrom: \"Peer\" <sip:p@example.org>;tag=pf\r\nTo: <sip:line@example.org>\r\n" +
           "Call-ID: in-" + method + "\r\nCSeq: 5 " + method + "\r\nContent-Length: 0\r\n\r\n";
  }
  // What the peer saw, checked the same way as a run's capture.
  void ExpectCleanDecode() { ExpectCleanSipDecode(wire_); }
  std::vector<UdpDatagram> wire_;
};

TEST_F(TransactionTsharkTest, EverythingSentDecodesAsSipWithoutWarnings) {
  onRequest_ = [](sip_Message* request) {
    const int code = request->start.method.index == kMethodInvite ? 486 : 200;
    sip_TransactionSendResponse(sip_MessageCreateResponse(request, code));
  };
  // Client side: an INVITE refused after ringing, a routed BYE answered.
  ASSERT_TRUE(sip_TransactionCreateClient(Request("INVITE"), OnResponse, this));
  const std::string invite = Ours();
  Theirs(ResponseTo(invite, "180 Ringing", "pt"));
  Theirs(ResponseTo(invite, "486 Busy Here", "pt"));
  Ours();  // ACK
  const std::string route = "Route: <sip:127.0.0.1:" + std::to_string(peerPort_) + ";lr>, <sip:p2.example.org;lr>\r\n";
  ASSERT_TRUE(sip_TransactionCreateClient(Request("BYE", route, "sip:b@example.org"), OnResponse, this));
  Theirs(ResponseTo(Ours(), "200 OK"));
  // Server side: an INVITE refused, an OPTIONS answered, an RFC 2543 INVITE.
  Theirs(Incoming("INVITE", ";branch=z9hG4bKts1"));
  Ours();  // 100
  Ours();  // 486
  Theirs(Incoming("ACK", ";branch=z9hG4bKts1"));
  Theirs(Incoming("OPTIONS", ";branch=z9hG4bKts2;rport"));
  Ours();  // 200
  ASSERT_EQ(responses_.size(), 3u);

  ExpectCleanDecode();
}


class RegisterTsharkTest : public TransactionTsharkTest {
 protected:
  void ConfigureUserAgent() override {
    ua_.domain = sip_StringSet("127.0.0.1", 9);
    ua_.registrarPort = peerPort_;
    ua_.password = sip_StringSet("pw", 2);
  }
};

TEST_F(RegisterTsharkTest, RegisterWithItsDigestAnswerDecodesWithoutWarnings) {
  const std::string first = Ours();
  std::string challenge = ResponseTo(first, "401 Unauthorized", "r1");
  challenge.insert(challenge.find("Content-Length:"),
                   "WWW-Authenticate: Digest realm=\"morvane.test\", nonce=\"abc\", qop=\"auth\", opaque=\"o\"\r\n");
  Theirs(challenge);
  const std::string answered = Ours();
  ASSERT_NE(answered.find("Authorization: Digest "), std::string::npos) << answered;
  Theirs(ResponseTo(answered, "200 OK", "r1"));
  ExpectCleanDecode();
}

}  // namespace
}  // namespace morvane
