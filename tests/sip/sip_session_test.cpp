// ctest-labels: sipua sip voip
// Calls of the SIP library against a raw UDP peer on loopback, driven by a
// test call layer through sip_Connection, on the settable clock: incoming
// calls (ringing, answering, the 2xx retransmission, CANCEL, BYE,
// re-INVITE), outgoing calls (the INVITE's content, the ACK of a 2xx,
// failures, redirects, credentials, hold and retrieve) and the dispatch of
// requests that belong to no call or arrive out of order.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/sip/sip_session_env.h"

namespace morvane {
namespace {

using sip_test::Body;
using sip_test::CountHeader;
using sip_test::Events;
using sip_test::HeaderOf;
using sip_test::Sdp;
using sip_test::SessionTest;
using sip_test::StartLine;
using sip_test::TestCall;
using sip_test::TransactionTest;


// ---- Incoming calls ----

TEST_F(SessionTest, IncomingCallRingsAnswersAndEndsWithTheRemoteBye) {
  const std::string invite = Request("INVITE", "inv1", 1, "", Sdp("18 0 101", "a=rtpmap:101 telephone-event/8000\r\n"));
  PeerSends(invite);
  PeerSends(invite);  // retransmitted: one offer only
  // One INVITE sent twice yields one call. This is an ASSERT because the lines below index
  // calls_[0], which an empty list would not survive.
  ASSERT_EQ(calls_.size(), 1u);
  sip_ConnectionAlertReq(calls_[0]->connection);
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 180 Ringing");
  sip_ConnectionAcceptReq(calls_[0]->connection);
  const std::string ok = Next();
  ASSERT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  const std::string tag = ToTagOf(ok);
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(HeaderOf(ok, "Content-Type"), "application/sdp");
  // The offer listed 18 before 0, but the answer reads 0 18 101: the formats both sides share go
  // out in the library's order, not the peer's.
  EXPECT_NE(Body(ok).find(" RTP/AVP 0 18 101\r\n"), std::string::npos) << ok;
  EXPECT_NE(Body(ok).find("\r\na=sendrecv\r\n"), std::string::npos);
  EXPECT_NE(HeaderOf(ok, "Contact").find("sip:line@127.0.0.1"), std::string::npos);

  // The ACK repeats the INVITE's CSeq number 1 and carries the To tag taken from the 200, which
  // ties it to the dialog. The BYE after it is a new request and so takes 2.
  PeerSends(Request("ACK", "ack1", 1, tag));
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  PeerSends(Request("BYE", "bye1", 2, tag));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

// Three bodies that offer nothing to talk with: none at all, an SDP whose single format is 9, and
// text that is no SDP. Each is refused before the call layer hears of it, so calls_ stays empty.
TEST_F(SessionTest, AnOfferWithoutUsableAudioIsRefusedWith415) {
  for (const std::string& body : {std::string(), Sdp("9"), std::string("not sdp\r\n")}) {
    // The body's length goes into both the branch and the Call-ID, 0 for the empty body and 9 for
    // the last one. A body added here needs a length of its own, or its INVITE would pass for a
    // retransmission of an earlier one.
    SCOPED_TRACE(body);
    PeerSends(Request("INVITE", "inv" + std::to_string(body.size()), 1, "", body, "",
                      "c-" + std::to_string(body.size())));
    const std::string answer = Next();
    EXPECT_EQ(StartLine(answer), "SIP/2.0 415 Unsupported Media Type");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(sip_SessionCount(), 0u);
}

// The gaps between the sendings follow the timers of RFC 3261: 500 ms, doubled up to 4 s. That
// puts the 2xx on the wire at 0, 500, 1500, 3500, 7500 and then every 4000 ms up to 31500, eleven
// sendings; when the next one would be due, at 35500, the call is given up.
TEST_F(SessionTest, An2xxNeverAcknowledgedGoesOutElevenTimesAndTheCallEndsAt35500) {
  AnsweredCall();
  const uint32_t answeredAt = Elapsed();
  // Starts at 1 because AnsweredCall has already read the first 200 off the socket.
  uint32_t count = 1;
  uint32_t endedAt = 0;
  while (Elapsed() - answeredAt < 40000) {
    // The steps of 100 ms are the precision of the measurement: an end at 35500 may be noticed up
    // to one step late, hence the upper bound of 35600 below.
    AdvanceClockAndRun(100);
    for (std::string t = PeerNothing(); !t.empty(); t = PeerNothing())
      if (StartLine(t) == "SIP/2.0 200 OK") ++count;
    // Zero stands for "not ended yet", so the time of the first sighting is kept and later rounds
    // leave it alone.
    if (!endedAt && !calls_[0]->events.empty() && calls_[0]->events.back() == "disconnect") endedAt = Elapsed();
  }
  EXPECT_EQ(count, 11u);
  EXPECT_GE(endedAt - answeredAt, 35500u);
  EXPECT_LE(endedAt - answeredAt, 35600u);
  EXPECT_EQ(sip_SessionCount(), 0u);
}

TEST_F(SessionTest, ARetransmittedInviteGetsThePending2xxAgain) {
  const std::string tag = AnsweredCall();
  // The branch and CSeq number of the INVITE already answered, so this counts as the same request.
  // The 2xx must come back with the same To tag; another tag would mean a second dialog.
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0 8")));
  const std::string again = Next();
  EXPECT_EQ(StartLine(again), "SIP/2.0 200 OK");
  EXPECT_EQ(ToTagOf(again), tag);
  EXPECT_EQ(calls_.size(), 1u);
  PeerSends(Request("ACK", "ack1", 1, tag));
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
}

TEST_F(SessionTest, CancelAfterRingingGets200AndThe487) {
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0")));
  sip_ConnectionAlertReq(calls_[0]->connection);
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 180 Ringing");
  // A CANCEL names its target by the INVITE's own branch, inv1, and CSeq number, 1. Two answers
  // follow: a 200 for the CANCEL itself and a 487 for the INVITE it ends.
  PeerSends(Request("CANCEL", "inv1", 1, ""));
  std::vector<std::string> got = {StartLine(Next()), StartLine(Next())};
  // The two answers belong to different transactions and may arrive in either order, so they are
  // sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "disconnect 487"}));
  // A late CANCEL finds no call.
  PeerSends(Request("CANCEL", "inv1x", 1, ""));
  // The branch inv1x belongs to no INVITE, so there is no transaction to cancel.
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 481 Call/Transaction Does Not Exist");
}

// A proxy that knows the line by several contacts forks the caller's
// INVITE to each: the same Call-ID, From tag and CSeq, no To tag, another
// branch and Request-URI. Whenever a fork comes, it is refused as a merged
// request in its own transaction; it neither offers a second call nor
// touches the first, and neither does a CANCEL of it.
TEST_F(SessionTest, AForkOfTheCallsInviteIsRefusedWith482AndTheCallGoesOn) {
  // The order matters: advanceTo compares stages with < and steps through them by adding 1.
  enum Stage { kOffered, kRinging, kAnswered, kConnected };
  const std::string offer = Sdp("0 8");
  // Takes the part of the branch that the test chose itself, behind the 15 characters of
  // ";branch=z9hG4bK" and up to the next semicolon: ";branch=z9hG4bKfork2;x" gives "fork2". If no
  // semicolon follows, the rest of the Via is taken; without a branch the result is empty.
  const auto branchOf = [](const std::string& response) {
    const std::string via = HeaderOf(response, "Via");
    const size_t at = via.find(";branch=z9hG4bK");
    return at == std::string::npos ? "" : via.substr(at + 15, via.find(';', at + 1) - at - 15);
  };
  for (const Stage forkedAt : {kOffered, kRinging, kAnswered, kConnected}) {
    SCOPED_TRACE(forkedAt);
    // Every round its own call and transactions: the ended ones linger.
    const std::string round = std::to_string(forkedAt);
    const std::string callId = "forked-" + round;
    // ACK and CANCEL have to carry the INVITE's CSeq number, so everything except the BYE uses 1.
    // The round number is added to each branch, so that no request meets a transaction of an
    // earlier round.
    const auto request = [&](const std::string& method, const std::string& branch, const std::string& toTag,
                             const std::string& body = "") {
      return Request(method, branch + round, method == "BYE" ? 2 : 1, toTag, body, "", callId);
    };
    // Makes a fork from a normal request by adding a parameter to the Request-URI, just before the
    // first " SIP/2.0". Call-ID, From tag and CSeq stay equal to the original's, which is what
    // marks the request as merged.
    const auto forked = [&](const std::string& method, const std::string& branch, const std::string& toTag = "",
                            const std::string& body = "") {
      std::string text = request(method, branch, toTag, body);
      return text.insert(text.find(" SIP/2.0\r\n"), ";rinstance=" + branch);
    };
    calls_.clear();
    PeerSends(request("INVITE", "inv", "", offer));
    ASSERT_EQ(calls_.size(), 1u);
    sip_Connection* c = calls_[0]->connection;
    std::string tag;
    Stage reached = kOffered;
    // Moves the call forward from the stage it has reached, so it can be called twice in a round.
    // With forkedAt at kRinging, the first call sends the 180; the second, after the fork, accepts
    // and acknowledges. For a stage already reached it does nothing.
    const auto advanceTo = [&](Stage stage) {
      for (; reached < stage; reached = Stage(reached + 1)) {
        if (reached == kOffered) {
          sip_ConnectionAlertReq(c);
          EXPECT_EQ(StartLine(Next()), "SIP/2.0 180 Ringing");
        } else if (reached == kRinging) {
          sip_ConnectionAcceptReq(c);
          const std::string ok = Next();
          EXPECT_EQ(StartLine(ok), "SIP/2.0 200 OK");
          // The 200 must travel under the branch of the original INVITE, also in the rounds where
          // a fork came in before the call was answered.
          EXPECT_EQ(branchOf(ok), "inv" + round);
          tag = ToTagOf(ok);
        } else {
          PeerSends(request("ACK", "ack", tag));
        }
      }
    };
    advanceTo(forkedAt);

    PeerSends(forked("INVITE", "fork", "", offer));
    const std::string refusal = Next();
    EXPECT_EQ(StartLine(refusal), "SIP/2.0 482 Loop Detected");
    // The refusal goes back in the fork's own transaction. Under the original's branch the caller
    // would take it as the end of the real call.
    EXPECT_EQ(branchOf(refusal), "fork" + round);
    PeerSends(forked("CANCEL", "fork"));
    const std::string cancelled = Next();
    // The CANCEL finds the fork's transaction and gets its 200, but that INVITE already has its
    // final answer, 482. No 487 follows, which the PeerNothing check below confirms.
    EXPECT_EQ(StartLine(cancelled), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderOf(cancelled, "CSeq"), "1 CANCEL");
    // The ACK of a failure belongs to the INVITE's transaction: it reuses the fork's branch and
    // takes the To tag from the 482.
    PeerSends(forked("ACK", "fork", ToTagOf(refusal)));
    // A CANCEL of a transaction this line never had finds nothing to end.
    PeerSends(forked("CANCEL", "elsewhere"));
    EXPECT_EQ(StartLine(Next()), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(PeerNothing(), "");
    EXPECT_EQ(calls_.size(), 1u);

    advanceTo(kConnected);
    // The same two events in every round, whatever stage the fork arrived at: it left no trace in
    // the call layer.
    EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
    PeerSends(request("BYE", "bye", tag));
    EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
    EXPECT_EQ(calls_[0]->events.back(), "disconnect BYE");
    EXPECT_EQ(sip_SessionCount(), 0u);
    sip_ConnectionRelease(c);
    // The connection was released on the line above, so the test call must not keep a pointer to
    // it.
    calls_[0]->connection = nullptr;
  }
}

TEST_F(SessionTest, RequestsOfNoCallAreAnsweredByTheirKind) {
  struct Case {
    std::string text;
    std::string status;
  };
  // Used as a Call-ID of 100 characters. A key cut to fit could match another call, so the library
  // has to answer 400 instead; the same goes for the To tag of 95 and the From tag of 300
  // characters below.
  const std::string longId(100, 'x');
  const std::vector<Case> cases = {
      {Request("OPTIONS", "o1", 1, ""), "405 Method Not Allowed"},
      {Request("MESSAGE", "m1", 1, ""), "405 Method Not Allowed"},
      {Request("BYE", "b1", 2, "nosuch"), "481 Call/Transaction Does Not Exist"},
      {Request("CANCEL", "c1", 1, ""), "481 Call/Transaction Does Not Exist"},
      {Request("REGISTER", "r1", 1, ""), "403 Forbidden"},
      // Keys that do not fit are refused, never cut.
      {Request("INVITE", "i1", 1, "", Sdp("0"), "", longId), "400 Bad Request"},
      {Request("BYE", "b2", 2, std::string(95, 't')), "400 Bad Request"},
      {Request("INVITE", "i2", 1, "", Sdp("0"), "", "short", std::string(300, 'f')), "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StartLine(c.text));
    PeerSends(c.text);
    EXPECT_EQ(StartLine(Next()), "SIP/2.0 " + c.status);
  }
  // None of the requests, the two INVITEs with a usable offer included, may leave a call or a
  // session behind.
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(sip_SessionCount(), 0u);
}

TEST_F(SessionTest, ARequestWhosePartyCannotBeWrittenBackIsRefusedWith400) {
  struct Case {
    std::string header;  // replaces the From (or To) line of the request
    std::string method;
  };
  const std::vector<Case> cases = {
      {"From: <sip:peer@>;tag=p1", "INVITE"},        // no host
      {"From: sip:peer@;tag=p1", "INVITE"},          // no host, no brackets
      {"From: <tel:+4930123>;tag=p1", "INVITE"},     // another scheme
      {"f: <mailto:a@example.org>;tag=p1", "INVITE"},  // compact name
      {"To: <tel:+4930123>", "INVITE"},
      {"From: <sip:peer@>;tag=p1", "OPTIONS"},
      {"From: <tel:+4930123>;tag=p1", "BYE"},
      // The name in another case, space before the colon, a folded value.
      {"FROM : <tel:+4930123>;tag=p1", "INVITE"},
      {"From:\r\n <tel:+4930123>;tag=p1", "INVITE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.header);
    // The id serves as branch and Call-ID at once, so that each case is a transaction and a call
    // of its own.
    const std::string id = "bad-" + std::to_string(++n);
    std::string text = Request(c.method, id, 1, c.method == "BYE" ? "t1" : "", c.method == "INVITE" ? Sdp("0") : "",
                               "", id);
    const bool to = c.header.rfind("To:", 0) == 0;
    const std::string line = to ? "To: <sip:line@127.0.0.1>" : "From: <sip:peer@127.0.0.1>;tag=p1";
    // Relies on Request writing exactly this line. If its wording changes, find returns npos and
    // replace throws std::out_of_range, so a case cannot go out with its header unchanged.
    text.replace(text.find(line), line.size(), c.header);
    PeerSends(text);
    const std::string answer = PeerReceives();
    ASSERT_EQ(StartLine(answer), "SIP/2.0 400 Bad Request") << answer;
    // The party comes back as it was sent.
    const std::string value = c.header.substr(c.header.find_first_not_of(" \r\n", c.header.find(':') + 1));
    EXPECT_NE(answer.find(value + "\r\n"), std::string::npos) << answer;
    // Lookup by name is tried just for headers written as "Name: value". The folded one and the
    // one with a space before its colon rest on the plain text search above.
    if (c.header.find(": ") != std::string::npos && c.header.find(" :") == std::string::npos) {
      EXPECT_EQ(HeaderOf(answer, to ? "To" : "From"), value) << answer;
    }
    EXPECT_EQ(HeaderOf(answer, "Call-ID"), id);
    EXPECT_EQ(PeerNothing(), "");
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SessionTest, WithoutADomainTheLineIsNamedByItsContactAddress) {
  PlaceCall();
  const std::string invite = PeerReceives();
  ASSERT_EQ(StartLine(invite).substr(0, 7), "INVITE ");
  const std::string from = HeaderOf(invite, "From");
  // The tag differs from call to call, so the comparison stops before it. With no domain set, the
  // host part is the line's own address and port.
  EXPECT_EQ(from.substr(0, from.find(";tag=")), "<sip:line@127.0.0.1:" + std::to_string(port_) + ">");
  // With a domain, the domain and the registrar's port.
  ua_.domain = sip_StringSet("example.org", 11);
  ua_.registrarPort = 5080;
  sip_Message* m = sip_MessageCreate(&ua_);
  ASSERT_NE(m, nullptr);
  Hold(m);
  const sip_NameAddr* n = sip_UserAgentNameAddr(m, &ua_, sip_HeaderRow(kRowFrom));
  ASSERT_NE(n, nullptr);
  char text[256];
  const char* end = sip_UriFormat(&n->address, text, text + sizeof text);
  ASSERT_NE(end, nullptr);
  // sip_UriFormat returns the end of what it wrote, or null on failure. The length comes from that
  // pointer; the test does not count on a terminating zero.
  EXPECT_EQ(std::string(text, size_t(end - text)), "sip:line@example.org:5080");
  ua_.domain = sip_StringEmpty();
  ExpectCleanSipDecode();
}

TEST_F(SessionTest, ClearingAnOfferedCallRefusesItWithAFinalFailure) {
  struct Case {
    int32_t status;
    std::string sent;
  };
  // A status from the call layer is sent as it is when it is a SIP failure, like 486 or 603. A
  // success such as 200, or a number outside the SIP range such as 16 and 700, becomes 480,
  // because an offered INVITE has to be turned down with a real failure.
  const std::vector<Case> cases = {{486, "486 Busy Here"}, {603, "603 Decline"}, {200, "480 Temporarily Unavailable"},
                                   {16, "480 Temporarily Unavailable"}, {700, "480 Temporarily Unavailable"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = std::to_string(++n);
    PeerSends(Request("INVITE", "inv" + id, 1, "", Sdp("0"), "", "clear-" + id));
    ASSERT_EQ(calls_.size(), size_t(n));
    sip_ConnectionHangupReq(calls_.back()->connection, c.status);
    EXPECT_EQ(StartLine(Next()), "SIP/2.0 " + c.sent);
    // A call cleared from this side reports a bare "disconnect". A status or "BYE" after the word
    // marks an end that came from the peer.
    EXPECT_EQ(calls_.back()->events, (Events{"incoming", "disconnect"}));
  }
  EXPECT_EQ(sip_SessionCount(), 0u);
}

TEST_F(SessionTest, AnUnknownMethodInsideADialogGets488) {
  const std::string tag = ConnectedCall();
  // The CSeq numbers rise from request to request, because one that is not newer than the last
  // would be refused with 500 before its method counts. INFO gets 488 here, whereas unknown
  // methods outside a call get 405.
  PeerSends(Request("INFO", "info1", 2, tag));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 488 Not Acceptable Here");
  PeerSends(Request("UPDATE", "upd1", 3, tag));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
}

TEST_F(SessionTest, ARequestNotNewerThanTheLastOneIsRefusedWith500AndChangesNothing) {
  const std::string tag = ConnectedCall();
  // A re-INVITE (CSeq 5) is taken...
  PeerSends(Request("INVITE", "re1", 5, tag, Sdp("0", "a=sendonly\r\n")));
  const std::string ok = Next();
  ASSERT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  // The answer mirrors the offer's direction: the peer will only send, so this side only receives.
  // The call layer is told of it as "info 0".
  EXPECT_NE(Body(ok).find("a=recvonly"), std::string::npos);
  PeerSends(Request("ACK", "reack1", 5, tag));
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 0"}));
  // ... its replay (a new transaction, the same CSeq) and an older BYE are
  // not.
  PeerSends(Request("INVITE", "re2", 5, tag, Sdp("0")));
  // The branch re2 is new, so this is no retransmission that would get the earlier 200 again. Its
  // CSeq 5 equals the last one taken, and not newer is enough for a refusal.
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 500 Internal Server Error");
  PeerSends(Request("BYE", "bye-old", 4, tag));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 500 Internal Server Error");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 0"}));
  // The old BYE with CSeq 4 must not have ended the call: the session is still there for the newer
  // one.
  EXPECT_EQ(sip_SessionCount(), 1u);
  // A newer BYE ends the call.
  PeerSends(Request("BYE", "bye-new", 6, tag));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  EXPECT_EQ(calls_[0]->events.back(), "disconnect BYE");
}

TEST_F(SessionTest, ARemoteResumeIsAnsweredSendrecvAndReportedAfterItsAck) {
  const std::string tag = ConnectedCall();
  PeerSends(Request("INVITE", "re1", 2, tag, Sdp("0", "a=sendrecv\r\n")));
  const std::string ok = Next();
  EXPECT_NE(Body(ok).find("a=sendrecv"), std::string::npos);
  EXPECT_NE(Body(ok).find("c=IN IP4 127.0.0.1"), std::string::npos);
  PeerSends(Request("ACK", "reack1", 2, tag));
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 1"}));
}

// ---- Outgoing calls ----

TEST_F(SessionTest, OutgoingInviteCarriesTheOfferAndA2xxIsAcknowledgedInItsDialog) {
  TestCall* call = PlaceCall();
  const std::string invite = PeerReceives();
  ASSERT_EQ(StartLine(invite).substr(0, 7), "INVITE ");
  EXPECT_EQ(HeaderOf(invite, "Max-Forwards"), "70");
  EXPECT_EQ(HeaderOf(invite, "Supported"), "replaces");
  EXPECT_EQ(HeaderOf(invite, "Allow"), "INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, UPDATE");
  EXPECT_EQ(HeaderOf(invite, "Content-Type"), "application/sdp");
  const std::string offer = Body(invite);
  EXPECT_NE(offer.find("m=audio "), std::string::npos);
  // The formats are compared with their order, since SDP lists them by preference. The telephone
  // events, 101, come last.
  EXPECT_NE(offer.find(" RTP/AVP 0 3 4 8 18 98 99 100 102 101\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=fmtp:101 0-15\r\n"), std::string::npos);
  EXPECT_NE(offer.find("a=sendrecv\r\n"), std::string::npos);
  EXPECT_NE(HeaderOf(invite, "From").find(";tag="), std::string::npos);

  Answer(invite, "180 Ringing");
  EXPECT_EQ(call->events, (Events{"info 2"}));
  Answer(invite, "200 OK", "u1", Sdp("8"),
         RecordRoutes());
  const std::string ack = PeerReceives();
  ASSERT_EQ(StartLine(ack), PeerUri().empty() ? "" : "ACK " + PeerUri() + " SIP/2.0");
  // RFC 3261 13.2.2.4: the INVITE's CSeq number, a branch of its own, the
  // route set of the dialog (the 2xx's Record-Route reversed).
  const std::string inviteNumber = HeaderOf(invite, "CSeq").substr(0, HeaderOf(invite, "CSeq").find(' '));
  EXPECT_EQ(HeaderOf(ack, "CSeq"), inviteNumber + " ACK");
  // The ACK of a 2xx is a transaction of its own, unlike that of a failure, so its Via must not
  // repeat the INVITE's branch.
  EXPECT_NE(HeaderOf(ack, "Via"), HeaderOf(invite, "Via"));
  EXPECT_NE(HeaderOf(ack, "Via").find("branch=z9hG4bK"), std::string::npos);
  EXPECT_EQ(CountHeader(ack, "Route"), 2);
  EXPECT_LT(ack.find(";r=2"), ack.find(";r=1"));
  EXPECT_NE(HeaderOf(ack, "To").find("tag=u1"), std::string::npos);
  EXPECT_EQ(call->events, (Events{"info 2", "connect"}));

  // The 2xx again: the same ACK again.
  Answer(invite, "200 OK", "u1", Sdp("8"),
         RecordRoutes());
  // The peer repeats its 2xx when the ACK was lost. The whole text is compared, branch included:
  // the stored ACK goes out again rather than a new one, and the call layer gets no second
  // "connect".
  EXPECT_EQ(PeerReceives(), ack);

  // Seen from the peer, the caller's From tag is the To tag and u1 is its own. CSeq 1 is
  // acceptable although the INVITE had a number too, because each side of a dialog counts its own
  // requests.
  PeerSends(Request("BYE", "bye1", 1, HeaderOf(invite, "From").substr(HeaderOf(invite, "From").find("tag=") + 4),
                    "", "", HeaderOf(invite, "Call-ID"), "u1"));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  EXPECT_EQ(call->events, (Events{"info 2", "connect", "disconnect BYE"}));
  ExpectCleanSipDecode();
}

// A STUN answer to a binding request: the request's id, MAPPED-ADDRESS.
std::string StunAnswer(const std::string& request, uint16_t port, const uint8_t address[4]) {
  // Built from a list of bytes because a string literal would end at the first zero.
  std::string a = {0x01, 0x01, 0x00, 0x0C};
  // Copies the 16 bytes that follow type and length in the request. The client recognises the
  // answer to its question by them.
  a += request.substr(4, 16);
  a += std::string{0x00, 0x01, 0x00, 0x08, 0x00, 0x01, char(port >> 8), char(port & 0xFF)};
  a += std::string(reinterpret_cast<const char*>(address), 4);
  return a;
}

// Answers the binding requests of the RTP and RTCP sockets on a raw STUN
// server with 192.0.2.77 and each socket's port plus 30000; those ports, in
// the order asked.
std::vector<std::string> AnswerStun(int stun) {
  const uint8_t publicAddress[4] = {192, 0, 2, 77};
  std::vector<std::string> asked;
  // One round for each of the two sockets, with its answer delivered before the next request is
  // read.
  for (int i = 0; i < 2; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    char buffer[256];
    pollfd p{stun, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 2000), 1);
    const ssize_t n = ::recvfrom(stun, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    EXPECT_EQ(n, 28);
    // Without a complete request there is no id to answer with. The short list returned here then
    // fails the size check in ExpectPublicOffer.
    if (n != 28) return asked;
    // The shift makes the public port differ from the local one, so an offer that names the local
    // port is noticed. The sum wraps at 65536: local port 40000 becomes 70000 - 65536 = 4464.
    const uint16_t mappedPort = uint16_t(ntohs(from.sin_port) + 30000);
    const std::string answer = StunAnswer(std::string(buffer, size_t(n)), mappedPort, publicAddress);
    // Read before sending: if it were read afterwards, the answer might already be counted and the
    // wait would look for a dispatch that does not come.
    const uint64_t before = platform::tdi::DispatchCount();
    ::sendto(stun, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    EXPECT_TRUE(platform::tdi::WaitForDispatches(before + 1));
    RunWorkerUntilIdle();
    asked.push_back(std::to_string(mappedPort));
  }
  return asked;
}

void ExpectPublicOffer(const std::string& sdp, const std::vector<std::string>& asked) {
  // Guards asked[0] and asked[1]. A failed ASSERT leaves just this helper; the calling test goes
  // on.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(sdp.find("c=IN IP4 192.0.2.77\r\n"), std::string::npos) << sdp;
  // The RTP socket asks first.
  EXPECT_NE(sdp.find("m=audio " + asked[0] + " RTP/AVP"), std::string::npos) << sdp;
  // The RTCP port has to be named, because behind an address translator it need not be the RTP
  // port plus one.
  EXPECT_NE(sdp.find("a=rtcp:" + asked[1] + "\r\n"), std::string::npos) << sdp;
}

TEST_F(SessionTest, WithAStunServerTheOfferNamesThePublicAddressesOfBothSockets) {
  uint16_t stunPort = 0;
  const int stun = sip_test::RawSocket(SOCK_DGRAM, &stunPort);
  ua_.stunServer = sip_StringSet("127.0.0.1", 9);
  ua_.stunPort = stunPort;
  TestCall* call = PlaceCall();
  // The INVITE carries the addresses in its SDP, so it has to wait until both are known.
  EXPECT_EQ(PeerNothing(), "");  // nothing before both sockets have their answer
  const std::vector<std::string> asked = AnswerStun(stun);
  ::close(stun);
  const std::string invite = PeerReceives();
  ASSERT_EQ(StartLine(invite).substr(0, 6), "INVITE");
  ExpectPublicOffer(Body(invite), asked);
  EXPECT_TRUE(call->events.empty());
}

TEST_F(SessionTest, WithAStunServerAnIncomingCallIsOfferedOnceItsSocketsKnowTheirPublicAddress) {
  uint16_t stunPort = 0;
  const int stun = sip_test::RawSocket(SOCK_DGRAM, &stunPort);
  ua_.stunServer = sip_StringSet("127.0.0.1", 9);
  ua_.stunPort = stunPort;
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0")));
  // The call layer is not told yet: it could accept at once, and the answer would then lack the
  // public addresses.
  EXPECT_TRUE(calls_.empty());
  const std::vector<std::string> asked = AnswerStun(stun);
  ::close(stun);
  ASSERT_EQ(calls_.size(), 1u);
  sip_ConnectionAcceptReq(calls_[0]->connection);
  const std::string ok = Next();
  ASSERT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  ExpectPublicOffer(Body(ok), asked);
}

TEST_F(SessionTest, ACancelAtTheStunGateGets200And487AndTheCallIsNeverOffered) {
  uint16_t stunPort = 0;
  const int stun = sip_test::RawSocket(SOCK_DGRAM, &stunPort);
  ua_.stunServer = sip_StringSet("127.0.0.1", 9);
  ua_.stunPort = stunPort;
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0")));
  ASSERT_TRUE(calls_.empty());
  // The call layer does not know this call yet, so the library must end it by itself, with the
  // same two answers as for a ringing call.
  PeerSends(Request("CANCEL", "inv1", 1, ""));
  std::vector<std::string> got = {StartLine(Next()), StartLine(Next())};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  // Past the STUN answer time: the gate has ended with the call.
  AdvanceClockAndRun(3000);
  ::close(stun);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SessionTest, ClearingDuringTheStunGateSendsNothing) {
  uint16_t stunPort = 0;
  const int stun = sip_test::RawSocket(SOCK_DGRAM, &stunPort);
  ua_.stunServer = sip_StringSet("127.0.0.1", 9);
  ua_.stunPort = stunPort;
  TestCall* call = PlaceCall();
  // No INVITE has left yet, so there is nothing to cancel. The call layer still gets its
  // "disconnect", and a STUN timeout running out later must not bring the call back.
  sip_ConnectionHangupReq(call->connection, 16);
  RunWorkerUntilIdle();
  AdvanceClockAndRun(3000);  // past the STUN answer time
  EXPECT_EQ(PeerNothing(), "");
  EXPECT_EQ(call->events, (Events{"disconnect"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ::close(stun);
}

TEST_F(SessionTest, FinalFailuresEndTheCallWithTheirResponse) {
  for (const std::string status : {"486 Busy Here", "404 Not Found", "603 Decline"}) {
    SCOPED_TRACE(status);
    TestCall* call = PlaceCall();
    const std::string invite = PeerReceives();
    Answer(invite, status);
    // Each failure is acknowledged, to the same URI the INVITE went to, before the next round
    // places its call.
    EXPECT_EQ(StartLine(PeerReceives()), "ACK " + PeerUri() + " SIP/2.0");
    EXPECT_EQ(call->events, (Events{"disconnect " + status.substr(0, 3)}));
  }
  EXPECT_EQ(sip_SessionCount(), 0u);
}

TEST_F(SessionTest, ARedirectPlacesTheCallAgainWhileTheCallLayerSeesOneCall) {
  TestCall* call = PlaceCall();
  const std::string first = PeerReceives();
  uint16_t otherPort = 0;
  // A second socket stands for the redirect target, so the test can tell where each message goes:
  // the ACK of the 302 to the first peer, the new INVITE to this one.
  const int other = sip_test::RawSocket(SOCK_DGRAM, &otherPort);
  const std::string elsewhere = "sip:127.0.0.1:" + std::to_string(otherPort);
  Answer(first, "302 Moved Temporarily", "u1", "", "Contact: <" + elsewhere + ">\r\n");
  EXPECT_EQ(StartLine(PeerReceives()).substr(0, 3), "ACK");
  const std::string second = sip_test::Receive(other, 2000);
  ::close(other);
  // The Contact had no user part: the old To's one is kept.
  EXPECT_EQ(StartLine(second), "INVITE sip:peer@127.0.0.1:" + std::to_string(otherPort) + " SIP/2.0");
  // The second attempt is a new call on the wire, with a Call-ID of its own. It takes the place of
  // the first, so one session remains and the call layer has seen no event.
  EXPECT_NE(HeaderOf(second, "Call-ID"), HeaderOf(first, "Call-ID"));
  EXPECT_TRUE(call->events.empty());
  EXPECT_EQ(sip_SessionCount(), 1u);
}

TEST_F(SessionTest, RedirectsStopAtATargetTriedBeforeAndAfterFive) {
  // Back to the first target: a loop.
  TestCall* call = PlaceCall();
  std::string invite = PeerReceives();
  Answer(invite, "302 Moved Temporarily", "u1", "", "Contact: <" + PeerUri() + ">\r\n");
  PeerReceives();  // ACK
  // The target equals the one just tried, so it is not called again and the 302 itself becomes the
  // reason for the end.
  EXPECT_EQ(call->events, (Events{"disconnect 302"}));
  EXPECT_EQ(PeerNothing(), "");

  // Always somewhere new: five redirects are followed, the sixth ends it.
  call = PlaceCall();
  int invites = 1;
  for (int i = 1; i <= 6; ++i) {
    // The first round reads the original INVITE, rounds 2 to 6 those that follow redirects 1 to 5.
    // The user parts hop1 to hop6 make every target new although they share one address and port,
    // so it is the limit and not the loop check that stops the sixth.
    invite = PeerReceives();
    ASSERT_EQ(StartLine(invite).substr(0, 6), "INVITE");
    const std::string next = "sip:hop" + std::to_string(i) + "@127.0.0.1:" + std::to_string(peerPort_);
    Answer(invite, "302 Moved Temporarily", "u1", "", "Contact: <" + next + ">\r\n");
    PeerReceives();  // ACK
    if (i < 6) ++invites;
  }
  EXPECT_EQ(invites, 6);
  EXPECT_EQ(call->events, (Events{"disconnect 302"}));
  EXPECT_EQ(PeerNothing(), "");
}

TEST_F(SessionTest, ARequestIsAnsweredWithCredentialsOnce) {
  ua_.userName = sip_StringSet("line", 4);
  ua_.password = sip_StringSet("secret", 6);
  TestCall* call = PlaceCall();
  const std::string invite = PeerReceives();
  const std::string challenge = "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n";
  Answer(invite, "401 Unauthorized", "u1", "", challenge);
  PeerReceives();  // ACK
  const std::string again = PeerReceives();
  ASSERT_EQ(StartLine(again).substr(0, 6), "INVITE");
  EXPECT_NE(HeaderOf(again, "Authorization"), "");
  // The repeated INVITE is a new request in the same attempt, so its CSeq has to move on.
  EXPECT_NE(HeaderOf(again, "CSeq"), HeaderOf(invite, "CSeq"));
  EXPECT_TRUE(call->events.empty());
  // Refused again, with a fresh nonce: the call ends, nothing more is sent.
  Answer(again, "401 Unauthorized", "u1", "",
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\"\r\n");
  PeerReceives();  // ACK
  EXPECT_EQ(PeerNothing(), "");
  // The new nonce n2 would allow another try, but credentials are sent once per request. Otherwise
  // a wrong password would keep both sides going round without end.
  EXPECT_EQ(call->events, (Events{"disconnect 401"}));
  EXPECT_FALSE(RunCarries("secret"));
}

TEST_F(SessionTest, HoldAndRetrieveByReinvite) {
  TestCall* call = PlaceCall();
  const std::string invite = PeerReceives();
  Answer(invite, "200 OK", "u1", Sdp("0"));
  PeerReceives();  // ACK
  ASSERT_EQ(call->events, (Events{"connect"}));

  sip_ConnectionHoldReq(call->connection);
  RunWorkerUntilIdle();
  const std::string hold = PeerReceives();
  ASSERT_EQ(StartLine(hold).substr(0, 6), "INVITE");
  // Hold is signalled in two ways at once: by the null address, which older peers understand, and
  // by a=sendonly.
  EXPECT_NE(Body(hold).find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
  EXPECT_NE(Body(hold).find("a=sendonly\r\n"), std::string::npos);
  EXPECT_NE(HeaderOf(hold, "To").find("tag=u1"), std::string::npos);
  Answer(hold, "200 OK", "u1", Sdp("0", "a=recvonly\r\n"));
  EXPECT_EQ(StartLine(PeerReceives()).substr(0, 3), "ACK");
  // The call layer learns that the hold succeeded, "info 3", after the peer has agreed to it. A
  // hold that is refused locally gives "info 4".
  EXPECT_EQ(call->events, (Events{"connect", "info 3"}));

  // Hold while held: failed at once, nothing sent.
  sip_ConnectionHoldReq(call->connection);
  RunWorkerUntilIdle();
  EXPECT_EQ(PeerNothing(), "");
  EXPECT_EQ(call->events, (Events{"connect", "info 3", "info 4"}));

  sip_ConnectionRetrieveReq(call->connection);
  RunWorkerUntilIdle();
  const std::string retrieve = PeerReceives();
  EXPECT_NE(Body(retrieve).find("a=sendrecv\r\n"), std::string::npos);
  // The real address has to return along with sendrecv, or the peer would have nowhere to send its
  // audio.
  EXPECT_EQ(Body(retrieve).find("0.0.0.0"), std::string::npos);
  Answer(retrieve, "200 OK", "u1", Sdp("0"));
  EXPECT_EQ(StartLine(PeerReceives()).substr(0, 3), "ACK");
  EXPECT_EQ(call->events, (Events{"connect", "info 3", "info 4", "info 5"}));

  sip_ConnectionHangupReq(call->connection, 16);
  RunWorkerUntilIdle();
  const std::string bye = PeerReceives();
  ASSERT_EQ(StartLine(bye).substr(0, 3), "BYE");
  Answer(bye, "200 OK", "u1");
  EXPECT_EQ(call->events.back(), "disconnect");
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SessionTest, HangupWhileCallingWaitsForTheAnswer) {
  struct Case {
    std::string answer;
    std::vector<std::string> sent;  // what we send after it
  };
  // RFC 3261 forbids a CANCEL before the first provisional response, so the hangup is kept until
  // the peer answers. A 180 allows the CANCEL; a 200 means the call exists, so it is acknowledged
  // and ended by a BYE; a 486 has ended it already and needs just its ACK.
  const std::vector<Case> cases = {
      {"180 Ringing", {"CANCEL"}},
      {"200 OK", {"ACK", "BYE"}},
      {"486 Busy Here", {"ACK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestCall* call = PlaceCall();
    const std::string invite = PeerReceives();
    sip_ConnectionHangupReq(call->connection, 16);
    RunWorkerUntilIdle();
    EXPECT_EQ(PeerNothing(), "");
    Answer(invite, c.answer, "u1", c.answer[0] == '2' ? Sdp("0") : "");
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const std::string text = PeerReceives();
      sent.push_back(text.substr(0, text.find(' ')));
      // CANCEL and BYE are requests that expect an answer; an ACK is not answered.
      if (sent.back() == "CANCEL" || sent.back() == "BYE") Answer(text, "200 OK", "u1");
    }
    EXPECT_EQ(sent, c.sent);
    // The CANCEL's 200 does not end the INVITE. Its own final answer, the 487, does, and the
    // session count at the end depends on it.
    if (c.answer[0] == '1') Answer(invite, "487 Request Terminated", "u1");
    RunWorkerUntilIdle();
    // Reads away what is left, such as the ACK of the 487. The next round would otherwise take it
    // for its INVITE.
    while (!PeerNothing().empty()) {
    }
  }
  EXPECT_EQ(sip_SessionCount(), 0u);
}

}  // namespace
}  // namespace morvane
