// ctest-labels: siptxn voip
// A line registers with SIPp as its registrar: SIPp challenges with 401
// (qop "auth", opaque) and checks our answer with verifyauth, its own MD5;
// only a valid answer gets the 200 with Expires: 20, after which the line
// is registered and its next REGISTER comes at 19 s with the same Call-ID
// and the next CSeq.
#include <gtest/gtest.h>

#include <string>

#include "morvane/sip/sip_register.h"
#include "tests/sip/sip_transaction_env.h"
#include "tests/sip/sipp_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::HaveSipp;
using sip_test::TransactionTest;

// SIPp's registrar: a challenge, then 200 for a valid answer, 403 else.
const std::string kRegistrar =
    R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar with Digest">
  <recv request="REGISTER"/>
)" + sip_test::SippReply("401 Unauthorized",
                         "WWW-Authenticate: Digest realm=\"sipp.test\", nonce=\"n[pid]x[call_number]\", qop=\"auth\", "
                         "opaque=\"sippOpaque\", algorithm=MD5\n") +
    R"(  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="authvalid" username="line" password="S3cret-pw"/>
    </action>
  </recv>
  <nop hide="true" test="authvalid" next="good"/>
)" + sip_test::SippReply("403 Forbidden", "", "", " next=\"done\"") +
    "  <label id=\"good\"/>\n" + sip_test::SippReply("200 OK", "[last_Contact:]\nExpires: 20\n") +
    "  <label id=\"done\"/>\n</scenario>\n";

class RegisterSippTest : public TransactionTest {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
    TransactionTest::SetUp();
  }
  void TearDown() override {
    if (HaveSipp()) TransactionTest::TearDown();
  }
  // SIPp listens before the line starts, which registers at once.
  void ConfigureUserAgent() override {
    ASSERT_TRUE(sipp_.ready());
    const uint16_t port = FreePort();
    sipp_.Start(kRegistrar, "u1", port, "");
    ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
    ua_.domain = sip_StringSet("127.0.0.1", 9);
    ua_.registrarPort = port;
    ua_.password = sip_StringSet("S3cret-pw", 9);
  }
  sip_test::SippRun sipp_;
};

TEST_F(RegisterSippTest, SippVerifiesOurDigestAnswerAndGrants20Seconds) {
  // A REGISTER lost before the grant is sent again as Timer E would on a
  // real network; once registered the clock stands, so the refresh below
  // is timed from the grant.
  const auto resendWhileUnregistered = [&] {
    if (ua_.registrationState != kSipRegistered) AdvanceClockAndRun(500);
  };
  ASSERT_EQ(sipp_.Wait(resendWhileUnregistered), 0) << sipp_.Log();
  EXPECT_EQ(ua_.registrationState, kSipRegistered) << sipp_.Log();
  // The refresh is due 19 s after the grant, not before.
  AdvanceClockAndRun(18500);
  EXPECT_TRUE(sip_TimerIsStarted(&ua_.registrationTimer));
  EXPECT_EQ(ua_.nextCSeq, 3u);
  AdvanceClockAndRun(1000);
  EXPECT_EQ(ua_.nextCSeq, 4u);  // the refresh went out
  const std::vector<std::string> sent = RunMessages(true);
  // The first REGISTER stands more than once when it had to be resent.
  ASSERT_GE(sent.size(), 3u);
  const std::string& answer = sent[sent.size() - 2];
  const std::string& refresh = sent.back();
  for (size_t i = 0; i + 2 < sent.size(); ++i) EXPECT_EQ(sip_test::HeaderOf(sent[i], "CSeq"), "1 REGISTER");
  EXPECT_EQ(sip_test::HeaderOf(refresh, "Call-ID"), sip_test::HeaderOf(sent[0], "Call-ID"));
  EXPECT_EQ(sip_test::HeaderOf(answer, "CSeq"), "2 REGISTER");
  EXPECT_EQ(sip_test::HeaderOf(refresh, "CSeq"), "3 REGISTER");
  EXPECT_FALSE(RunCarries("S3cret-pw"));
  ExpectCleanSipDecode();
}

}  // namespace
}  // namespace morvane
