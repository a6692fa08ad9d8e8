// ctest-labels: siptxn voip
// Transactions on the settable clock against a raw UDP peer: the INVITE and
// BYE retransmission schedules and their local 408, silence after a 180,
// the ACK of a 486 (RFC 3261 17.1.1.3) for it and every retransmission of
// it, the server's 100 for a repeated INVITE, its final response repeated
// until the ACK, keys of RFC 2543 peers, CANCEL in its own transaction and
// keys too long to be kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::CountHeader;
using sip_test::HeaderOf;
using sip_test::ResponseTo;
using sip_test::StartLine;
using sip_test::Str;
using sip_test::TransactionTest;

// ---- Keys ----

class TransactionKeyTest : public TransactionTest {
 protected:
  std::string Key(const std::string& text, char side) {
    sip_Message* m = Parsed(text);
    if (!m) return "<unparsed>";
    char key[kSipTransactionKeyMax + 1];
    const size_t n = sip_TransactionKey(m, side, key);
    return n ? std::string(key, n) : "<refused>";
  }
  static std::string Msg(const std::string& startLine, const std::string& via, const std::string& cseq) {
    return startLine + "\r\nVia: SIP/2.0/UDP " + via + "\r\nFrom: <sip:a@x>;tag=ft\r\nTo: <sip:b@y>\r\n" +
           "Call-ID: cid@host\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
  }
};

TEST_F(TransactionKeyTest, KeysOfRequestsAndResponses) {
  struct Case {
    std::string text;
    char side;
    std::string key;
  };
  const std::string z = "10.0.0.1:5070;branch=z9hG4bKabc";
  const Case cases[] = {
      {Msg("INVITE sip:b@y SIP/2.0", z, "1 INVITE"), 'S', "S&z9hG4bKabc"},
      // The ACK of a non-2xx final response meets its INVITE's transaction.
      {Msg("ACK sip:b@y SIP/2.0", z, "1 ACK"), 'S', "S&z9hG4bKabc"},
      {Msg("CANCEL sip:b@y SIP/2.0", z, "1 CANCEL"), 'S', "S&CANCEL&z9hG4bKabc"},
      {Msg("BYE sip:b@y SIP/2.0", z, "2 BYE"), 'S', "S&BYE&z9hG4bKabc"},
      {Msg("SIP/2.0 486 Busy Here", z, "1 INVITE"), 'C', "C&z9hG4bKabc"},
      {Msg("SIP/2.0 200 OK", z, "1 CANCEL"), 'C', "C&CANCEL&z9hG4bKabc"},
      {Msg("FOO sip:b@y SIP/2.0", z, "1 FOO"), 'S', "S&FOO&z9hG4bKabc"},
      // RFC 2543 peers: CSeq number, From tag, Call-ID and sent-by.
      {Msg("INVITE sip:b@y SIP/2.0", "10.0.0.1:5070;branch=abc", "7 INVITE"), 'S', "S&7&ft&cid@host&10.0.0.1:5070"},
      {Msg("INVITE sip:b@y SIP/2.0", "host.example", "7 INVITE"), 'S', "S&7&ft&cid@host&host.example:0"},
      {Msg("ACK sip:b@y SIP/2.0", "host.example", "7 ACK"), 'S', "S&7&ft&cid@host&host.example:0"},
      {Msg("CANCEL sip:b@y SIP/2.0", "host.example", "7 CANCEL"), 'S', "S&CANCEL&7&ft&cid@host&host.example:0"},
      // The cookie alone is no branch of RFC 3261.
      {Msg("INVITE sip:b@y SIP/2.0", "h;branch=z9hG4bK", "7 INVITE"), 'S', "S&7&ft&cid@host&h:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Key(c.text, c.side), c.key) << c.text;
}

TEST_F(TransactionKeyTest, KeyOver143CharactersIsRefusedNotCut) {
  // "S&" and a branch: 143 characters fit, 144 do not.
  const std::string fits = "z9hG4bK" + std::string(143 - 2 - 7, 'a');
  EXPECT_EQ(Key(Msg("INVITE sip:b@y SIP/2.0", "h;branch=" + fits, "1 INVITE"), 'S'), "S&" + fits);
  EXPECT_EQ(Key(Msg("INVITE sip:b@y SIP/2.0", "h;branch=" + fits + "a", "1 INVITE"), 'S'), "<refused>");
  const std::string longCallId = std::string(140, 'c');
  std::string legacy = Msg("INVITE sip:b@y SIP/2.0", "h", "1 INVITE");
  legacy.replace(legacy.find("cid@host"), 8, longCallId);
  EXPECT_EQ(Key(legacy, 'S'), "<refused>");
}

TEST_F(TransactionTest, RequestWhoseKeyIsTooLongIsRefusedAndMatchesNoShorterKey) {
  const std::string branch = "z9hG4bK" + std::string(143 - 2 - 7, 'q');
  auto invite = [&](const std::string& b) {
    return "INVITE sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort_) +
           ";branch=" + b + "\r\nFrom: <sip:p@x>;tag=1\r\nTo: <sip:line@y>\r\nCall-ID: long\r\nCSeq: 1 INVITE\r\n" +
           "Content-Length: 0\r\n\r\n";
  };
  PeerSends(invite(branch));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 100 Trying");
  ASSERT_EQ(dispatched_.size(), 1u);
  // One more character: cut to 143 it would be the first INVITE's key and
  // get its 100 again.
  PeerSends(invite(branch + "q"));
  EXPECT_EQ(PeerNothing(), "");
  EXPECT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(sip_TransactionCount(), 1u);
}

// ---- Client transactions ----

TEST_F(TransactionTest, InviteWithoutAnswerIsSentAt0_1_3_7_15_31AndTimesOutAt32) {
  sip_Message* invite = Request("INVITE");
  ASSERT_TRUE(sip_TransactionCreateClient(invite, OnResponse, this));
  EXPECT_EQ(SendSeconds(40000), (std::vector<uint32_t>{0, 1, 3, 7, 15, 31}));
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->start.statusCode, 408);
  EXPECT_EQ(Seconds(responseTimes_[0]), 32u);
  EXPECT_EQ(sip_TransactionCount(), 0u);
  // Every send is the same request with the headers the layer sets.
  const std::string& first = sent_.front();
  EXPECT_EQ(StartLine(first), "INVITE sip:b@127.0.0.1:" + std::to_string(peerPort_) + " SIP/2.0");
  EXPECT_EQ(HeaderOf(first, "Max-Forwards"), "70");
  EXPECT_EQ(HeaderOf(first, "Supported"), "replaces");
  EXPECT_EQ(HeaderOf(first, "User-Agent"), "Velmora ISDN Morvane CAPI 2.0 3.7.24-g7090e17");
  EXPECT_EQ(HeaderOf(first, "Allow"), kSipAllowText);
  const std::string via = HeaderOf(first, "Via");
  EXPECT_EQ(via.rfind("SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) + ";branch=z9hG4bK", 0), 0u) << via;
  EXPECT_NE(via.find(";rport"), std::string::npos);
  for (const std::string& again : sent_) EXPECT_EQ(again, first);
}

TEST_F(TransactionTest, ByeWithoutAnswerIsSentAt0_1_3_7_11_15AndEvery4SecondsAndTimesOutAt32) {
  sip_Message* bye = Request("BYE");
  ASSERT_TRUE(sip_TransactionCreateClient(bye, OnResponse, this));
  EXPECT_EQ(SendSeconds(40000), (std::vector<uint32_t>{0, 1, 3, 7, 11, 15, 19, 23, 27, 31}));
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->start.statusCode, 408);
  EXPECT_EQ(Seconds(responseTimes_[0]), 32u);
  EXPECT_EQ(HeaderOf(sent_.front(), "Supported"), "");
  EXPECT_EQ(HeaderOf(sent_.front(), "Max-Forwards"), "70");
}

TEST_F(TransactionTest, NothingIsRetransmittedAfterA180) {
  sip_Message* invite = Request("INVITE");
  ASSERT_TRUE(sip_TransactionCreateClient(invite, OnResponse, this));
  const std::string sent = PeerReceives();
  ASSERT_FALSE(sent.empty());
  AdvanceClockAndRun(500);
  PeerSends(ResponseTo(sent, "180 Ringing", "t1"));
  EXPECT_TRUE(SendSeconds(60000).empty());
  ASSERT_EQ(responses_.size(), 1u);  // the 180, and no local 408
  EXPECT_EQ(responses_[0]->start.statusCode, 180);
  EXPECT_EQ(sip_TransactionCount(), 1u);  // waiting for the final response
}

// RFC 3261 12.2.1.1 and 16.12: a loose router finds itself in the first
// Route and removes it, so the whole set travels and the Request-URI stays
// the target; a strict first hop gets its own URI as the Request-URI and
// the target as the last Route. Either way the request goes to that hop.
TEST_F(TransactionTest, RouteSetReachesTheFirstHopWholeOrStrictlyRewritten) {
  struct Case {
    const char* name;
    const char* firstParams;
    const char* requestUriOfFirstHop;  // "" for the target
    std::vector<std::string> routes;   // "FIRST" for the first hop's own URI
  };
  const std::string first = "sip:127.0.0.1:" + std::to_string(peerPort_);
  const Case cases[] = {
      {"loose", ";lr", "", {"<" + first + ";lr=on>", "<sip:p2.example.org;lr=on>"}},
      {"strict", "", "FIRST", {"<sip:p2.example.org;lr=on>", "<sip:b@callee.example>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = "Route: <" + first + c.firstParams + ">, <sip:p2.example.org;lr>\r\n";
    sip_Message* bye = Request("BYE", route, "sip:b@callee.example");
    ASSERT_TRUE(sip_TransactionCreateClient(bye, OnResponse, this));
    const std::string sent = PeerReceives();
    ASSERT_FALSE(sent.empty());
    const std::string uri = std::string(c.requestUriOfFirstHop).empty() ? "sip:b@callee.example" : first;
    EXPECT_EQ(StartLine(sent), "BYE " + uri + " SIP/2.0");
    std::vector<std::string> routes;
    for (size_t at = sent.find("\r\nRoute: "); at != std::string::npos; at = sent.find("\r\nRoute: ", at + 1))
      routes.push_back(sent.substr(at + 9, sent.find("\r\n", at + 2) - at - 9));
    EXPECT_EQ(routes, c.routes) << sent;
    PeerSends(ResponseTo(sent, "200 OK", "t"));
  }
  EXPECT_EQ(responses_.size(), 2u);
}

TEST_F(TransactionTest, Final486IsAcknowledgedAsRfc3261SaysAndItsRetransmissionsDoNotReachTheUser) {
  // The INVITE goes to its Route, not to its Request-URI's host.
  const std::string route = "Route: <sip:127.0.0.1:" + std::to_string(peerPort_) + ";lr>, <sip:proxy2.example;lr>\r\n";
  sip_Message* invite = Request("INVITE", route, "sip:b@callee.example");
  ASSERT_TRUE(sip_TransactionCreateClient(invite, OnResponse, this));
  const std::string sent = PeerReceives();
  ASSERT_EQ(StartLine(sent), "INVITE sip:b@callee.example SIP/2.0");
  const std::string busy = ResponseTo(sent, "486 Busy Here", "callee-tag");
  PeerSends(busy);
  const std::string ack = PeerReceives();
  EXPECT_EQ(StartLine(ack), "ACK sip:b@callee.example SIP/2.0");
  EXPECT_EQ(CountHeader(ack, "Via"), 1);
  EXPECT_EQ(HeaderOf(ack, "Via"), HeaderOf(sent, "Via"));
  EXPECT_EQ(HeaderOf(ack, "Route"), HeaderOf(sent, "Route"));
  EXPECT_EQ(HeaderOf(ack, "To"), "<sip:b@example.org>;tag=callee-tag");
  EXPECT_EQ(HeaderOf(ack, "From"), HeaderOf(sent, "From"));
  EXPECT_EQ(HeaderOf(ack, "Call-ID"), HeaderOf(sent, "Call-ID"));
  EXPECT_EQ(HeaderOf(ack, "CSeq"), "1 ACK");
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(responses_[0]->start.statusCode, 486);
  // The peer missed our ACK: each of its retransmissions gets one again.
  for (int again = 0; again < 2; ++again) {
    AdvanceClockAndRun(1000);
    PeerSends(busy);
    EXPECT_EQ(PeerReceives(), ack);
  }
  EXPECT_EQ(responses_.size(), 1u);
  EXPECT_TRUE(SendSeconds(40000).empty());
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

TEST_F(TransactionTest, OkToInviteEndsTheTransactionAndLaterCopiesGoToTheDispatcher) {
  sip_Message* invite = Request("INVITE");
  ASSERT_TRUE(sip_TransactionCreateClient(invite, OnResponse, this));
  const std::string sent = PeerReceives();
  const std::string ok = ResponseTo(sent, "200 OK", "t2");
  PeerSends(ok);
  ASSERT_EQ(responses_.size(), 1u);
  EXPECT_EQ(PeerNothing(), "");  // the dialog acknowledges a 2xx, not this layer
  EXPECT_EQ(sip_TransactionCount(), 0u);
  PeerSends(ok);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(dispatched_[0]->start.statusCode, 200);
  EXPECT_EQ(responses_.size(), 1u);
}

TEST_F(TransactionTest, StrayResponsesAreDropped) {
  const std::string stray = "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKnone\r\n"
                            "From: <sip:a@x>;tag=1\r\nTo: <sip:b@y>;tag=2\r\nCall-ID: s\r\nCSeq: 1 INVITE\r\n"
                            "Content-Length: 0\r\n\r\n";
  PeerSends(stray);
  EXPECT_TRUE(dispatched_.empty());
  EXPECT_EQ(PeerNothing(), "");
}

// ---- Server transactions ----

std::string IncomingInvite(uint16_t peerPort, const std::string& branch, const std::string& method = "INVITE",
                           int cseq = 1) {
  return method + " sip:line@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
         (branch.empty() ? "" : ";branch=" + branch) + "\r\nFrom: <sip:p@x>;tag=pf\r\nTo: <sip:line@y>\r\n" +
         "Call-ID: in-1\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(TransactionTest, RepeatedInviteGetsItsTrying100AgainAndReachesTheUserOnce) {
  const std::string invite = IncomingInvite(peerPort_, "z9hG4bKrep");
  PeerSends(invite);
  const std::string trying = PeerReceives();
  EXPECT_EQ(StartLine(trying), "SIP/2.0 100 Trying");
  EXPECT_EQ(HeaderOf(trying, "User-Agent"), "Velmora ISDN Morvane CAPI 2.0 3.7.24-g7090e17");
  EXPECT_EQ(HeaderOf(trying, "Allow"), kSipAllowText);
  PeerSends(invite);
  EXPECT_EQ(PeerReceives(), trying);
  EXPECT_EQ(dispatched_.size(), 1u);
}

TEST_F(TransactionTest, UnacknowledgedBusyIsRepeatedAndEndsSilentlyAt32Seconds) {
  onRequest_ = [](sip_Message* request) {
    sip_Message* busy = sip_MessageCreateResponse(request, 486);
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(sip_TransactionSendResponse(busy));
  };
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKbusy"));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 100 Trying");
  // The 486 at 0, then at 1, 3, 7 and every 4 s until the 32 s limit.
  EXPECT_EQ(SendSeconds(40000), (std::vector<uint32_t>{0, 1, 3, 7, 11, 15, 19, 23, 27, 31}));
  EXPECT_EQ(StartLine(sent_.front()), "SIP/2.0 486 Busy Here");
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

TEST_F(TransactionTest, AckStopsTheRepeatsAndTheTransactionEndsFiveSecondsLater) {
  onRequest_ = [](sip_Message* request) {
    if (request->start.method.index == kMethodInvite)
      sip_TransactionSendResponse(sip_MessageCreateResponse(request, 486));
  };
  const std::string invite = IncomingInvite(peerPort_, "z9hG4bKack");
  PeerSends(invite);
  PeerReceives();  // 100
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 486 Busy Here");
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKack", "ACK"));
  EXPECT_EQ(dispatched_.size(), 1u);  // the ACK of a non-2xx stays in the transaction
  AdvanceClockAndRun(4000);
  EXPECT_EQ(sip_TransactionCount(), 1u);
  EXPECT_TRUE(SendSeconds(6000).empty());
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

TEST_F(TransactionTest, CancelHasItsOwnServerTransaction) {
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKcan"));
  PeerReceives();  // 100
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKcan", "CANCEL"));
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(dispatched_[1]->start.method.index, kMethodCancel);
  EXPECT_EQ(sip_TransactionCount(), 2u);
  // The CANCEL's 200 and the INVITE's 487 each through their own.
  EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(dispatched_[1], 200)));
  const std::string ok = PeerReceives();
  EXPECT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderOf(ok, "CSeq"), "1 CANCEL");
  EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(dispatched_[0], 487)));
  const std::string terminated = PeerReceives();
  EXPECT_EQ(StartLine(terminated), "SIP/2.0 487 Request Terminated");
  EXPECT_EQ(HeaderOf(terminated, "CSeq"), "1 INVITE");
}

TEST_F(TransactionTest, PeerWithoutBranchCookieIsMatchedByCSeqFromTagCallIdAndSentBy) {
  PeerSends(IncomingInvite(peerPort_, "old"));
  const std::string trying = PeerReceives();
  EXPECT_EQ(StartLine(trying), "SIP/2.0 100 Trying");
  PeerSends(IncomingInvite(peerPort_, "old"));
  EXPECT_EQ(PeerReceives(), trying);
  EXPECT_EQ(dispatched_.size(), 1u);
  // Another CSeq is another request.
  PeerSends(IncomingInvite(peerPort_, "old", "INVITE", 2));
  EXPECT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(sip_TransactionCount(), 2u);
}

TEST_F(TransactionTest, RequestNobodyAnswersEndsItsTransactionAfter32Seconds) {
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKmute", "OPTIONS"));
  ASSERT_EQ(dispatched_.size(), 1u);
  AdvanceClockAndRun(31000);
  EXPECT_EQ(sip_TransactionCount(), 1u);
  AdvanceClockAndRun(2000);
  EXPECT_EQ(sip_TransactionCount(), 0u);
  EXPECT_EQ(PeerNothing(), "");
}

// Our 100 stops the caller's Timer B, so an INVITE its user never answers
// would hold the caller and the transaction for ever: after 64*T1 the layer
// answers 500 itself, repeats it until the ACK and then ends.
TEST_F(TransactionTest, InviteNobodyAnswersGets500After32SecondsAndEnds) {
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKmuteinv"));
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 100 Trying");
  EXPECT_EQ(SendSeconds(35500), (std::vector<uint32_t>{32, 33, 35}));
  ASSERT_GE(sent_.size(), 2u);
  EXPECT_EQ(StartLine(sent_.front()).substr(0, 12), "SIP/2.0 500 ");
  EXPECT_EQ(HeaderOf(sent_.front(), "CSeq"), "1 INVITE");
  EXPECT_EQ(sent_[1], sent_.front());
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKmuteinv", "ACK"));
  EXPECT_TRUE(SendSeconds(41000).empty());
  EXPECT_EQ(sip_TransactionCount(), 0u);
  EXPECT_EQ(dispatched_.size(), 1u);
}

TEST_F(TransactionTest, InviteWithoutAnyoneToTakeItIsRefusedAtOnce) {
  ua_.dispatch = nullptr;
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKnouser"));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 100 Trying");
  EXPECT_EQ(StartLine(PeerReceives()).substr(0, 12), "SIP/2.0 500 ");
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKnouser", "ACK"));
  EXPECT_TRUE(SendSeconds(6000).empty());
  EXPECT_EQ(sip_TransactionCount(), 0u);
}

// A user that rings is alive: the call may ring past 32 s and its own
// final response is the one that goes out.
TEST_F(TransactionTest, RingingInviteIsNotCutAt32Seconds) {
  onRequest_ = [](sip_Message* request) {
    EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(request, 180)));
  };
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKring"));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 100 Trying");
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 180 Ringing");
  EXPECT_TRUE(SendSeconds(60000, 1000).empty());
  EXPECT_EQ(sip_TransactionCount(), 1u);
  ASSERT_EQ(dispatched_.size(), 1u);
  EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(dispatched_[0], 480)));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 480 Temporarily Unavailable");
}

TEST_F(TransactionTest, ResponseForAGoneTransactionIsNotSent) {
  onRequest_ = [](sip_Message* request) {
    EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(request, 200)));
  };
  PeerSends(IncomingInvite(peerPort_, "z9hG4bKok", "OPTIONS"));
  EXPECT_EQ(StartLine(PeerReceives()), "SIP/2.0 200 OK");
  AdvanceClockAndRun(33000);
  EXPECT_EQ(sip_TransactionCount(), 0u);
  EXPECT_FALSE(sip_TransactionSendResponse(sip_MessageCreateResponse(dispatched_[0], 500)));
  EXPECT_EQ(PeerNothing(), "");
}

}  // namespace
}  // namespace morvane
