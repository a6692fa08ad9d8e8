// ctest-labels: sipxfer sipline voip
// A SIP line as the driver builds it, in process on the settable clock, as
// the registrar of its own domain: a phone (the raw peer) registers after
// the 401 challenge, a CAPI call to its user reaches it at its contact, and
// a call to a contact whose time ran out ends at once with normal clearing
// and sends nothing.
#include <gtest/gtest.h>

#include <string>

#include "morvane/sip/sip_digest.h"
#include "tests/voip/sipline_env.h"

namespace morvane {
namespace {

using sip_test::HeaderOf;
using testing_support::TraceEntry;
using sip_test::StartLine;
using sip_test::ChallengeParam;

constexpr char kDomain[] = "pbx.test";
constexpr char kPassword[] = "Se3ret-pw";

using testing::SipLineTest;
using testing::Str;

class RegistrarLineTest : public SipLineTest {
 protected:
  SipBaseController* BuildRegistrarLine() {
    return Build({Str(sipkey::LocalAddr, "LO"), Str(sipkey::LocalPort, std::to_string(linePort_)),
                  Str(sipkey::DefaultDomain, kDomain), Str(sipkey::RegistrarUser, "line"),
                  Str(sipkey::RegistrarPswd, kPassword), Str(sipkey::OwnRegistrar, kDomain),
                  Str(sipkey::Codecs, std::string("\x80\x83", 2))},
                 false);
  }
  std::string PeerAnswer(const std::string& text) {
    PeerSend(text);
    for (int i = 0; i < 4; ++i) {
      const std::string got = PeerReceive();
      if (got.empty() || StartLine(got) != "SIP/2.0 100 Trying") return got;
    }
    return "";
  }
  // The peer binds alice at its own address for `seconds`.
  bool RegisterPeer(uint32_t seconds) {
    const std::string at = "127.0.0.1:" + std::to_string(peerPort_);
    auto text = [&](int cseq, const std::string& extra) {
      return "REGISTER sip:" + std::string(kDomain) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + at + ";branch=z9hG4bKl" +
             std::to_string(cseq) + "\r\nFrom: <sip:alice@pbx.test>;tag=a1\r\nTo: <sip:alice@pbx.test>\r\n"
             "Call-ID: line-reg\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:alice@" + at +
             ">\r\nExpires: " + std::to_string(seconds) + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    };
    const std::string challenge = PeerAnswer(text(1, ""));
    const std::string nonce = ChallengeParam(HeaderOf(challenge, "WWW-Authenticate"), "nonce");
    sip_DigestInput in{};
    in.user = sip_StringSet("line", 4);
    in.realm = sip_StringSet(kDomain, sizeof kDomain - 1);
    in.password = sip_StringSet(kPassword, sizeof kPassword - 1);
    in.method = sip_StringSet("REGISTER", 8);
    in.uri = sip_StringSet("sip:pbx.test", 12);
    in.nonce = sip_StringSet(nonce.data(), nonce.size());
    char response[33];
    sip_DigestResponse(&in, response);
    const std::string ok = PeerAnswer(text(2, "Authorization: Digest username=\"line\", realm=\"pbx.test\", nonce=\"" +
                                                  nonce + "\", uri=\"sip:pbx.test\", response=\"" + response + "\"\r\n"));
    return StartLine(ok) == "SIP/2.0 200 OK";
  }
};

TEST_F(RegistrarLineTest, ACapiCallToARegisteredUserReachesItsContact) {
  SetTraceFlags(1);
  Records();
  SipBaseController* line = BuildRegistrarLine();
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(RegisterPeer(60));
  testing::TestCall t = Connect(line, "alice", true);
  ASSERT_NE(t.call, nullptr);
  std::string invite;
  for (int i = 0; i < 4 && invite.rfind("INVITE ", 0) != 0; ++i) invite = PeerReceive();
  EXPECT_EQ(StartLine(invite), "INVITE sip:alice@127.0.0.1:" + std::to_string(peerPort_) + " SIP/2.0") << invite;
  EXPECT_TRUE(t.plci->log.disconnects.empty());
  // The password the phone proved it knows is in no trace record.
  for (const TraceEntry& r : Records()) {
    const std::string bytes(r.payload.begin(), r.payload.end());
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << r.Text();
  }
  for (const std::string& text : DebugLines()) EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST_F(RegistrarLineTest, ACapiCallToAContactWhoseTimeRanOutEndsAtOnceWithNormalClearing) {
  SipBaseController* line = BuildRegistrarLine();
  ASSERT_NE(line, nullptr);
  ASSERT_TRUE(RegisterPeer(20));
  AdvanceClockAndRun(21000);
  while (PeerHasData()) PeerReceive();
  testing::TestCall t = Connect(line, "alice", true);
  ASSERT_NE(t.call, nullptr);
  ASSERT_EQ(t.plci->log.disconnects.size(), 1u);
  EXPECT_EQ(t.plci->log.disconnects[0].cause.value, 0x3490);
  EXPECT_FALSE(PeerHasData()) << "nothing is sent";
}

}  // namespace
}  // namespace morvane
