// ctest-labels: sipline sippeers voip
// kamailio as registrar and stateful proxy with digest authentication, met
// by SIPp: a REGISTER is challenged with 401 and bound only with the right
// password; a call from one SIPp to a SIPp registered behind the proxy is
// challenged with 407, goes again with Proxy-Authorization and is
// answered, and the caller's BYE follows the recorded route (lr).
#include <gtest/gtest.h>

#include "tests/voip/peers/kamailio.h"
#include "tests/voip/peers/peer_test_env.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::peers {
namespace {

class KamailioSippTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_SKIP_UNLESS(SippMissing());
    MORVANE_SKIP_UNLESS(KamailioMissing());
    ASSERT_TRUE(kamailio_.Start()) << kamailio_.Report();
  }
  void TearDown() override {
    KeepOnFailure(kamailio_.process());
    for (SippPeer* sipp : {&registrar_, &callee_, &caller_}) KeepOnFailure(sipp->process());
  }
  // Registers `user` with `password` and its Contact on `contactPort`;
  // SIPp's exit status.
  int Register(const std::string& user, const std::string& password, uint16_t contactPort) {
    EXPECT_TRUE(registrar_.Start(RegisterOptions(user, password, contactPort)));
    return registrar_.Wait();
  }
  SippOptions RegisterOptions(const std::string& user, const std::string& password, uint16_t contactPort) {
    SippOptions options = WithAuth(Uac("register_auth", kamailio_.HostPort(), user), user, password);
    options.keys = {{"contact_port", std::to_string(contactPort)}};
    options.timeoutSeconds = 5;
    return options;
  }
  static KamailioOptions Users() {
    KamailioOptions options;
    options.users = {{"alice", "Alice-pw1"}, {"bob", "Bob-pw2"}};
    return options;
  }
  KamailioPeer kamailio_{Users()};
  SippPeer registrar_;
  SippPeer callee_;
  SippPeer caller_;
};

TEST_F(KamailioSippTest, RegisterIsChallengedAndBoundOnlyWithTheRightPassword) {
  struct Case {
    const char* password;
    int exit;
    bool bound;
  };
  // SIPp fails the call when the answer to its credentials is a second 401.
  for (const Case& c : {Case{"Bob-wrong", 1, false}, Case{"Bob-pw2", 0, true}}) {
    SCOPED_TRACE(c.password);
    SippPeer sipp;
    ASSERT_TRUE(sipp.Start(RegisterOptions("bob", c.password, 5999)));
    EXPECT_EQ(sipp.Wait(), c.exit) << sipp.Report();
    const std::vector<std::string> first = sipp.Received("SIP/2.0 401");
    ASSERT_FALSE(first.empty()) << sipp.Report();
    EXPECT_NE(first[0].find("WWW-Authenticate: Digest realm=\"127.0.0.1\""), std::string::npos) << first[0];
    EXPECT_NE(first[0].find("qop=\"auth\""), std::string::npos) << first[0];
    const std::vector<std::string> answered = sipp.Sent("REGISTER");
    ASSERT_EQ(answered.size(), 2u) << sipp.Report();
    EXPECT_NE(answered[1].find("Authorization: Digest username=\"bob\""), std::string::npos) << answered[1];
    EXPECT_EQ(sipp.Received("SIP/2.0 200").size(), c.bound ? 1u : 0u) << sipp.Report();
    EXPECT_EQ(kamailio_.Registered("bob"), c.bound) << kamailio_.Kamcmd("ul.dump");
    if (::testing::Test::HasFailure()) sipp.process().KeepDirectory();
  }
}

TEST_F(KamailioSippTest, CallIsChallengedAnsweredAndItsByeFollowsTheRecordedRoute) {
  ASSERT_TRUE(callee_.Start(Uas("uas_ring_answer", "bob")));
  ASSERT_TRUE(callee_.Listening()) << callee_.Report();
  ASSERT_EQ(Register("bob", "Bob-pw2", callee_.port()), 0) << registrar_.Report() << kamailio_.Report();

  SippOptions call = WithAuth(Uac("uac_call_bye", kamailio_.HostPort(), "bob"), "alice", "Alice-pw1");
  call.callMs = 200;
  ASSERT_TRUE(caller_.Start(call));
  EXPECT_EQ(caller_.Wait(), 0) << caller_.Report() << kamailio_.Report();
  EXPECT_EQ(callee_.Wait(), 0) << callee_.Report();

  const std::vector<std::string> challenges = caller_.Received("SIP/2.0 407");
  ASSERT_EQ(challenges.size(), 1u) << caller_.Report();
  EXPECT_NE(challenges[0].find("Proxy-Authenticate: Digest realm=\"127.0.0.1\""), std::string::npos) << challenges[0];
  const std::vector<std::string> invites = caller_.Sent("INVITE");
  ASSERT_EQ(invites.size(), 2u) << caller_.Report();
  EXPECT_NE(invites[1].find("Proxy-Authorization: Digest username=\"alice\""), std::string::npos) << invites[1];

  // The callee got the call once, through the proxy, which recorded its
  // route; the credentials stayed at the proxy.
  const std::vector<std::string> reached = callee_.Received("INVITE");
  ASSERT_EQ(reached.size(), 1u) << callee_.Report();
  const std::string recordRoute = "Record-Route: <sip:" + kamailio_.HostPort() + ";lr";
  EXPECT_NE(reached[0].find(recordRoute), std::string::npos) << reached[0];
  EXPECT_EQ(reached[0].find("Proxy-Authorization"), std::string::npos) << reached[0];

  const std::vector<std::string> byes = caller_.Sent("BYE");
  ASSERT_EQ(byes.size(), 1u) << caller_.Report();
  EXPECT_NE(byes[0].find("Route: <sip:" + kamailio_.HostPort() + ";lr"), std::string::npos) << byes[0];
  // Loose routing: the BYE is addressed to the callee's Contact itself.
  EXPECT_EQ(byes[0].rfind("BYE sip:127.0.0.1:" + std::to_string(callee_.port()), 0), 0u) << byes[0];
  EXPECT_EQ(callee_.Received("BYE").size(), 1u) << callee_.Report();
}

TEST_F(KamailioSippTest, CallToAnUnregisteredUserIsRefusedWith404AfterTheChallenge) {
  SippOptions call = WithAuth(Uac("uac_call_bye", kamailio_.HostPort(), "nobody"), "alice", "Alice-pw1");
  call.timeoutSeconds = 5;
  ASSERT_TRUE(caller_.Start(call));
  EXPECT_EQ(caller_.Wait(), 1) << caller_.Report();
  EXPECT_EQ(caller_.Received("SIP/2.0 407").size(), 1u) << caller_.Report();
  const std::vector<std::string> refused = caller_.Received("SIP/2.0 404");
  ASSERT_FALSE(refused.empty()) << caller_.Report();
  EXPECT_NE(refused[0].find("CSeq: 2 INVITE"), std::string::npos) << refused[0];
}

}  // namespace
}  // namespace morvane::peers
