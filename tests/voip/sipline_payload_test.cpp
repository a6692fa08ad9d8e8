// ctest-labels: sipline voip
// The payload-type numbers of a SIP line's audio when the far end numbers
// its dynamic codecs otherwise than we do (baresip gives G.726-32 another
// number than ours): the answer repeats the offer's numbers, we send with
// the number the receiver put in its SDP, and what arrives under the
// remote's number is decoded with the codec that number names there.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "morvane/sip/sip_codec.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_rtp.h"
#include "morvane/sip/sip_sdp.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"
#include "tests/sip/socket_env.h"

namespace morvane {
namespace {

using sip_test::LoopbackAddress;
using sip_test::RawSocket;
using sip_test::RunUntil;
using sip_test::SocketTest;

std::string Text(sip_String s) { return s.length ? std::string(s.data, s.length) : std::string(); }

std::string Sdp(uint16_t port, const std::vector<std::string>& media) {
  std::string out = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                    std::to_string(port) + " RTP/AVP";
  std::string attributes;
  for (const std::string& m : media) {
    if (m.find(' ') == std::string::npos) {
      out += " " + m;
    } else {
      attributes += "a=" + m + "\r\n";
    }
  }
  return out + "\r\n" + attributes;
}

// Everything after "RTP/AVP" on the m-line, and the rtpmap and fmtp lines.
std::vector<std::string> PayloadLines(const std::string& body) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < body.size()) {
    const size_t end = body.find("\r\n", at);
    const std::string line = body.substr(at, end - at);
    if (line.rfind("m=audio ", 0) == 0) {
      lines.push_back(line.substr(line.find(" RTP/AVP") + 1));
    } else if (line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0) {
      lines.push_back(line);
    }
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

class SipPayloadTypeTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    sip_UserAgentInit(&ua_);
    ua_.localAddress = LoopbackAddress(0);
    ua_.rtpPortLow = ua_.rtpPortNext = 34000 + uint32_t(getpid() % 3000) * 4;
    ua_.rtpPortHigh = ua_.rtpPortLow + 100;
    ASSERT_TRUE(sip_UserAgentSetOwnAddress(&ua_, sip_StringSet("127.0.0.1", 9), 5060, sip_StringSet("UDP", 3)));
    sip_SessionInitMedia(&s_, &ua_);
    peer_ = RawSocket(SOCK_DGRAM, &peerPort_);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    sip_SessionCloseMedia(&s_);
    sip_UserAgentDestroy(&ua_);
    if (peer_ >= 0) ::close(peer_);
    SocketTest::TearDown();
  }

  bool Process(const std::string& body) { return sip_SessionProcessSDP(&s_, sip_StringSet(body.data(), body.size())); }

  // The body the session writes into a new request (offer) or response
  // (answer).
  std::string Build(uint32_t kind) {
    sip_Message* m = sip_MessageCreate(&ua_);
    EXPECT_NE(m, nullptr);
    if (!m) return "";
    m->kind = kind;
    EXPECT_TRUE(sip_SessionBuildSDP(&s_, m, kSipSendRecv));
    std::string body = Text(m->body);
    sip_ObjectRelease(&m->object);
    return body;
  }

  // The payload type of the first RTP packet the peer gets for 20 ms of
  // audio, or -1.
  int SentPayloadType() {
    int16_t silence[160] = {};
    rtp_SendAudio(&s_.rtp, silence, 160);
    uint8_t packet[1500];
    ssize_t n = -1;
    RunUntil([&] {
      pollfd p{peer_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      n = ::recv(peer_, packet, sizeof packet, 0);
      return true;
    });
    return n >= 12 ? packet[1] & 0x7F : -1;
  }

  // Frames under the remote's number `pt`, enough for playout to start;
  // the codec our decoder then runs (its row's payload type).
  int DecodedAs(uint8_t pt, size_t frameBytes) {
    for (uint16_t i = 0; i < 8; ++i) {
      std::vector<uint8_t> p = {0x80, pt, 0, uint8_t(i), 0, 0, uint8_t((i * 160) >> 8), uint8_t(i * 160),
                                1, 2, 3, 4};
      p.resize(12 + frameBytes, 0x55);
      rtp_TakePacket(&s_.rtp, &s_.rtp.remoteRtp, p.data(), p.size());
    }
    int16_t out[160 * 8];
    rtp_ReceiveAudio(&s_.rtp, out, 160 * 8);
    return s_.rtp.decoder.payloadType;
  }

  sip_UserAgent ua_;
  sip_Session s_;
  int peer_ = -1;
  uint16_t peerPort_ = 0;
};

TEST_F(SipPayloadTypeTest, AnAnswerRepeatsTheOffersNumbersAndBothDirectionsUseThem) {
  const struct Case {
    const char* name;
    std::vector<std::string> offer;
    std::vector<std::string> answer;  // m-line formats, rtpmap and fmtp lines
    int sent;                         // the payload type our RTP carries
    size_t frameBytes;                // of the chosen codec, for a received frame
    int decoder;                      // our row that decodes the remote's frames
  } cases[] = {
      {"dynamic numbers of the offerer's own",
       {"96", "97", "rtpmap:96 G726-32/8000", "rtpmap:97 telephone-event/8000", "fmtp:97 0-15"},
       {"RTP/AVP 96 97", "a=rtpmap:96 G726-32/8000", "a=rtpmap:97 telephone-event/8000", "a=fmtp:97 0-15"},
       96,
       80,
       100},
      // Numbers that name other codecs here: G.726-16 is our 98 and the
      // offer's 100, G.726-32 our 100 and the offer's 98.
      {"numbers swapped against ours",
       {"98", "100", "rtpmap:98 G726-32/8000", "rtpmap:100 G726-16/8000"},
       {"RTP/AVP 100 98", "a=rtpmap:100 G726-16/8000", "a=rtpmap:98 G726-32/8000"},
       100,
       40,
       98},
      {"static numbers stay",
       {"8", "0", "101", "rtpmap:101 telephone-event/8000"},
       {"RTP/AVP 0 8 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000",
        "a=fmtp:101 0-15"},
       0,
       160,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sip_SessionCloseMedia(&s_);
    sip_SessionInitMedia(&s_, &ua_);
    ASSERT_TRUE(Process(Sdp(peerPort_, c.offer)));
    EXPECT_EQ(PayloadLines(Build(kSipResponse)), c.answer);
    EXPECT_EQ(SentPayloadType(), c.sent);
    EXPECT_EQ(DecodedAs(uint8_t(c.sent), c.frameBytes), c.decoder);
  }
}

TEST_F(SipPayloadTypeTest, WhenWeOfferAndTheAnswerRenumbersWeSendWithTheAnswersNumber) {
  const std::vector<std::string> offer = PayloadLines(Build(kSipRequest));
  ASSERT_FALSE(offer.empty());
  EXPECT_EQ(offer[0], "RTP/AVP 0 3 4 8 18 98 99 100 102 101") << "an offer names our own numbers";
  ASSERT_TRUE(Process(Sdp(peerPort_, {"96", "rtpmap:96 G726-32/8000"})));
  EXPECT_EQ(SentPayloadType(), 96);
  // The next offer of the call (a re-INVITE) names our numbers again.
  EXPECT_EQ(PayloadLines(Build(kSipRequest))[0], offer[0]);
}

}  // namespace
}  // namespace morvane
