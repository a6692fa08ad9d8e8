// ctest-labels: sipxfer sipua sip voip
// Transfer and replacement of calls of the SIP library against a raw UDP
// peer on loopback: the attended transfer this side asks for (REFER with
// the escaped Replaces, the NOTIFY that ends it), the REFER a peer sends
// (202, the new call with Replaces and Referred-By, the NOTIFYs, the call
// layer's call moved to the new call, also when a BYE comes meanwhile),
// the INVITE with Replaces by the state of the call it names, and the
// REFERs that are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_session.h"
#include "tests/sip/sip_session_env.h"

namespace morvane {
namespace {

using sip_test::Body;
using sip_test::Events;
using sip_test::HeaderOf;
using sip_test::Sdp;
using sip_test::SessionTest;
using sip_test::StartLine;

// Each test plays the peer: it opens calls toward the library, feeds it requests and reads back
// what it sends. The helpers build on one another: Connected sets up a call and returns the tag
// that tests store in tag_, InDialog puts that tag into later requests, and Refer is InDialog with
// the transfer headers. So tag_ must be set before InDialog or Refer is used.
class ReferTest : public SessionTest {
 protected:
  // A connected incoming call of the peer with its own Call-ID and From
  // tag; our tag.
  std::string Connected(const std::string& callId, const std::string& fromTag) {
    // The size before the INVITE shows that this INVITE added exactly one call, however many the
    // test already has.
    const size_t before = calls_.size();
    // A fresh number for each call keeps the transactions of several calls apart: the first call
    // uses i1 and a1, the second i2 and a2.
    const std::string branch = std::to_string(++branches_);
    PeerSends(Request("INVITE", "i" + branch, 1, "", Sdp("0 8"), "", callId, fromTag));
    EXPECT_EQ(calls_.size(), before + 1);
    // An ASSERT cannot be used here because the function returns a value, so the failure is
    // checked again by hand. Without this return, calls_.back() would name an older call or read
    // an empty vector.
    if (calls_.size() != before + 1) return "";
    sip_ConnectionAcceptReq(calls_.back()->connection);
    const std::string ok = Next();
    EXPECT_EQ(StartLine(ok), "SIP/2.0 200 OK");
    const std::string tag = ToTagOf(ok);
    // The ACK of a 200 is a transaction of its own, hence the separate branch, but it keeps the
    // INVITE's CSeq 1. It carries our tag, which the peer learned from the 200.
    PeerSends(Request("ACK", "a" + branch, 1, tag, "", "", callId, fromTag));
    return tag;
  }
  // A request of the peer in the dialog of call in-1 (From tag p1).
  std::string InDialog(const std::string& method, int cseq, const std::string& extra, const std::string& body = "",
                       const std::string& type = "") {
    // The branch is made of method and CSeq, such as REFER2. Two requests of one method in a test
    // therefore need different CSeq numbers, or the second would look like a repeat of the first.
    std::string text = Request(method, method + std::to_string(cseq), cseq, tag_, "", extra);
    if (body.empty()) return text;
    // Everything from Content-Length on is cut off and written anew with the type and the real
    // size. This relies on no needed header coming after Content-Length in what Request builds.
    text = text.substr(0, text.find("Content-Length: "));
    return text + "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }
  // An empty referTo leaves the header out altogether instead of sending it empty. The default
  // CSeq 2 follows the INVITE's 1; a second REFER in the same dialog has to pass a higher one.
  std::string Refer(const std::string& referTo, int cseq = 2, const std::string& extra = "") {
    return InDialog("REFER", cseq,
                    (referTo.empty() ? "" : "Refer-To: " + referTo + "\r\n") +
                        "Referred-By: <sip:transferor@127.0.0.1>\r\n" + extra);
  }
  // The target has the peer's own port, so the INVITE of the new call arrives at the same socket
  // as the messages of the first call. Tests tell the two apart by start line and Call-ID.
  std::string Target() const { return "sip:target@127.0.0.1:" + std::to_string(peerPort_); }
  std::string Notify(const std::string& frag, int cseq, const std::string& event = "refer") {
    return InDialog("NOTIFY", cseq, "Event: " + event + "\r\nSubscription-State: active\r\n", frag,
                    "message/sipfrag;version=2.0");
  }
  // The next messages the peer receives, by start line, until nothing
  // comes within the wait.
  std::vector<std::string> Drain(int waitMs = 150) {
    // The wait starts again after every message, so the messages stay in order of arrival and a
    // call takes at least one full wait, even when nothing comes.
    std::vector<std::string> got;
    for (std::string m = Next(waitMs); !m.empty(); m = Next(waitMs)) got.push_back(m);
    return got;
  }
  // Gives the first message whose start line begins with start, or null. The pointer leads into
  // the caller's vector, so that vector must live as long as the result is used; on a temporary,
  // only a comparison with null is sound.
  static const std::string* Find(const std::vector<std::string>& messages, const std::string& start) {
    for (const std::string& m : messages)
      if (StartLine(m).rfind(start, 0) == 0) return &m;
    return nullptr;
  }

  // Our tag in the dialog under test, sent as the To tag by InDialog. It comes from a 200 or, for
  // a call that still rings, from the 180.
  std::string tag_;
  int branches_ = 0;
};

// ---- The transfer this side asks for ----

TEST_F(ReferTest, TransferAsksTheFirstCallsPeerToReplaceTheSecondCallWithTheEscapedReplaces) {
  tag_ = Connected("in-1", "p1");
  const std::string tag2 = Connected("in-2@host", "p2");
  ASSERT_EQ(calls_.size(), 2u);
  ASSERT_TRUE(sip_ConnectionTransferReq(calls_[0]->connection, calls_[1]->connection));
  const std::string refer = Next();
  ASSERT_EQ(StartLine(refer).substr(0, 6), "REFER ");
  // The tags are seen from the side that will receive the replacing INVITE. That is the peer, so
  // its own p2 is the to-tag and ours is the from-tag. In the escaped value '@' becomes %40, ';'
  // becomes %3b and '=' becomes %3d.
  EXPECT_EQ(HeaderOf(refer, "Refer-To"), "<sip:peer@127.0.0.1:" + std::to_string(peerPort_) +
                                             "?Replaces=in-2%40host%3bto-tag%3dp2%3bfrom-tag%3d" + tag2 + ">");
  EXPECT_EQ(HeaderOf(refer, "Referred-By"), "<sip:line@127.0.0.1:" + std::to_string(port_) + ">");
  EXPECT_EQ(HeaderOf(refer, "Call-ID"), "in-1");
  Answer(refer, "202 Accepted", "p1");
  // The 202 only says that the REFER was taken. No BYE may follow it, since the outcome is known
  // only from a NOTIFY.
  EXPECT_EQ(Next(300), "");
  ExpectCleanSipDecode();
}

// One NOTIFY sent after an accepted REFER, and what it must do to the first call.
struct NotifyCase {
  const char* name;
  const char* event;
  const char* frag;
  const char* info;  // what the first call hears, "" for nothing
  bool bye;          // the first call is cleared
};

TEST_F(ReferTest, TheNotifyOfTheTransferDecidesItsOutcome) {
  // A 1xx leaves the transfer open, a 2xx reports info 7 and clears the first call, and a 486
  // reports info 8 and keeps it. A foreign event or a body without a status line changes nothing,
  // even where the body says 200.
  const NotifyCase cases[] = {
      {"trying", "refer", "SIP/2.0 100 Trying\r\n", "", false},
      {"done", "refer", "SIP/2.0 200 OK\r\n", "info 7", true},
      {"done, event with id", "refer;id=2", "SIP/2.0 200 OK\r\n", "info 7", true},
      {"done, the line without its CR LF", "refer", "SIP/2.0 202 Accepted", "info 7", true},
      {"busy", "refer", "SIP/2.0 486 Busy Here\r\n", "info 8", false},
      {"other event", "presence", "SIP/2.0 200 OK\r\n", "", false},
      {"no status line", "refer", "hello\r\n", "", false},
  };
  int round = 0;
  for (const NotifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string one = "a" + std::to_string(round), two = "b" + std::to_string(round);
    // Calls of earlier rounds stay in calls_, so the round's two calls are found from this index:
    // 0 and 1 in the first round, 2 and 3 in the second.
    const size_t first = calls_.size();
    tag_ = Connected(one, "p1");
    Connected(two, "p2");
    ASSERT_EQ(calls_.size(), first + 2);
    ASSERT_TRUE(sip_ConnectionTransferReq(calls_[first]->connection, calls_[first + 1]->connection));
    const std::string refer = Next();
    Answer(refer, "202 Accepted", "p1");
    // Built with Request because InDialog is tied to call in-1, while each round has a Call-ID of
    // its own, such as a1.
    std::string notify = Request("NOTIFY", "n" + one, 2, tag_, "",
                                 std::string("Event: ") + c.event + "\r\nSubscription-State: active\r\n", one, "p1");
    notify = notify.substr(0, notify.find("Content-Length: ")) + "Content-Type: message/sipfrag\r\nContent-Length: " +
             std::to_string(std::strlen(c.frag)) + "\r\n\r\n" + c.frag;
    PeerSends(notify);
    const std::vector<std::string> got = Drain();
    // The NOTIFY gets its 200 in every case, also when its content is ignored.
    ASSERT_NE(Find(got, "SIP/2.0 200 OK"), nullptr);
    EXPECT_EQ(Find(got, "BYE ") != nullptr, c.bye);
    const Events& events = calls_[first]->events;
    Events expected{"incoming", "connect"};
    if (*c.info) expected.push_back(c.info);
    EXPECT_EQ(events, expected);
    // The second call stays as it was: the peer replaces it, not we.
    EXPECT_EQ(calls_[first + 1]->events, (Events{"incoming", "connect"}));
    // An unanswered BYE would be sent again over UDP and could turn up among the messages of the
    // next round. The short drain takes whatever is still on its way.
    if (const std::string* bye = Find(got, "BYE ")) Answer(*bye, "200 OK", "p1");
    Drain(50);
  }
}

TEST_F(ReferTest, APeerThatRefusesTheReferFailsTheTransfer) {
  tag_ = Connected("in-1", "p1");
  Connected("in-2", "p2");
  ASSERT_EQ(calls_.size(), 2u);
  ASSERT_TRUE(sip_ConnectionTransferReq(calls_[0]->connection, calls_[1]->connection));
  // A refusal of the REFER itself is reported with the same info 8 as a failure told by NOTIFY,
  // and the call stays connected.
  Answer(Next(), "403 Forbidden", "p1");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 8"}));
}

TEST_F(ReferTest, ATransferWhoseReferToWouldNotFitIsRefusedAndSendsNothing) {
  tag_ = Connected("in-1", "p1");
  // Every ':' of the Call-ID is escaped to three bytes: the Refer-To grows
  // past 256 bytes while the Call-ID still keys its session.
  Connected(std::string(75, ':'), "p2");
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_FALSE(sip_ConnectionTransferReq(calls_[0]->connection, calls_[1]->connection));
  EXPECT_EQ(Next(300), "");
  // A call does not transfer to itself.
  EXPECT_FALSE(sip_ConnectionTransferReq(calls_[0]->connection, calls_[0]->connection));
}

// ---- The REFER a peer sends ----

TEST_F(ReferTest, AReferPlacesTheNewCallWithReplacesAndMovesTheCallOnceItIsAnswered) {
  tag_ = Connected("in-1", "p1");
  PeerSends(Refer("<" + Target() + "?Replaces=abc%40host%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>"));
  const std::vector<std::string> got = Drain();
  ASSERT_FALSE(got.empty());
  // The answer to the REFER must come before the INVITE and the NOTIFY that it sets off.
  EXPECT_EQ(StartLine(got[0]), "SIP/2.0 202 Accepted");
  const std::string* invite = Find(got, "INVITE ");
  ASSERT_NE(invite, nullptr);
  // The request URI is the Refer-To without its angle brackets and without the part after '?',
  // which becomes headers of the INVITE.
  EXPECT_EQ(StartLine(*invite), "INVITE " + Target() + " SIP/2.0");
  EXPECT_EQ(HeaderOf(*invite, "Replaces"), "abc@host;to-tag=t1;from-tag=f1");
  EXPECT_EQ(HeaderOf(*invite, "Referred-By"), "<sip:transferor@127.0.0.1>");
  EXPECT_EQ(HeaderOf(*invite, "To"), "<" + Target() + ">");
  EXPECT_NE(HeaderOf(*invite, "Call-ID"), "in-1");
  const std::string* trying = Find(got, "NOTIFY ");
  ASSERT_NE(trying, nullptr);
  EXPECT_EQ(HeaderOf(*trying, "Event"), "refer");
  EXPECT_EQ(Body(*trying), "SIP/2.0 100 Trying\r\n");
  Answer(*trying, "200 OK", "p1");

  // The answer to the new call sets off three messages: the ACK in the new dialog, and the closing
  // NOTIFY and the BYE in the old one.
  Answer(*invite, "200 OK", "t9", Sdp("0"));
  const std::vector<std::string> after = Drain();
  ASSERT_NE(Find(after, "ACK "), nullptr);
  // The search runs over the second drain only, so it cannot hit the 100 Trying NOTIFY again.
  const std::string* done = Find(after, "NOTIFY ");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(Body(*done), "SIP/2.0 200 OK\r\n");
  const std::string* bye = Find(after, "BYE ");
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(HeaderOf(*bye, "Call-ID"), "in-1");
  Answer(*done, "200 OK", "p1");
  Answer(*bye, "200 OK", "p1");
  // The call layer keeps its one call, now on the new call's session.
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  EXPECT_EQ(sip_SessionCount(), 1u);
  // The new call's end is the call layer's end.
  const std::string newCall = HeaderOf(*invite, "Call-ID");
  const std::string ourTag = HeaderOf(*invite, "From").substr(HeaderOf(*invite, "From").find(";tag=") + 5);
  // Written by hand because the roles are turned round: we placed this call, so the peer's From is
  // the target with its tag t9 and its To is the From of our INVITE, our tag included. CSeq 1 is
  // the peer's first request in this dialog.
  std::string byeNew = "BYE sip:line@127.0.0.1:" + std::to_string(port_) + " SIP/2.0\r\n" + Via("byenew") +
                       "From: <" + Target() + ">;tag=t9\r\nTo: " + HeaderOf(*invite, "From") +
                       "\r\nCall-ID: " + newCall + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
  (void)ourTag;
  PeerSends(byeNew);
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  // The event arrives at calls_[0], which began on in-1, and this shows that the connection now
  // hears the new session.
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(ReferTest, ByeDuringTheTransferKeepsTheCallLayersCallOnTheNewCall) {
  tag_ = Connected("in-1", "p1");
  PeerSends(Refer("<" + Target() + ">"));
  const std::vector<std::string> got = Drain();
  const std::string* invite = Find(got, "INVITE ");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(HeaderOf(*invite, "Replaces"), "");
  // CSeq 3 follows the REFER's 2. The new call has not been answered yet, so the transfer is still
  // running when the first call ends.
  PeerSends(InDialog("BYE", 3, ""));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  // The BYE is answered but no disconnect is reported, because the call layer's call is to live on
  // in the new one.
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  Answer(*invite, "200 OK", "t9", Sdp("0"));
  const std::vector<std::string> after = Drain();
  EXPECT_NE(Find(after, "ACK "), nullptr);
  // The peer has already ended the old call, so there is nothing left to clear there.
  EXPECT_EQ(Find(after, "BYE "), nullptr);
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  // The call goes on the new session: clearing it sends BYE there.
  sip_ConnectionHangupReq(calls_[0]->connection, 200);
  RunWorkerUntilIdle();
  const std::string bye = Next();
  ASSERT_EQ(StartLine(bye).substr(0, 4), "BYE ");
  EXPECT_EQ(HeaderOf(bye, "Call-ID"), HeaderOf(*invite, "Call-ID"));
}

TEST_F(ReferTest, AFailedNewCallIsToldByNotifyAndTheFirstCallStays) {
  tag_ = Connected("in-1", "p1");
  PeerSends(Refer("<" + Target() + ">"));
  const std::string* invite = nullptr;
  const std::vector<std::string> got = Drain();
  invite = Find(got, "INVITE ");
  ASSERT_NE(invite, nullptr);
  // The final status of the new call is handed on as the body of the NOTIFY, code and reason
  // alike.
  Answer(*invite, "486 Busy Here", "t9");
  const std::vector<std::string> after = Drain();
  const std::string* notify = Find(after, "NOTIFY ");
  ASSERT_NE(notify, nullptr);
  EXPECT_EQ(Body(*notify), "SIP/2.0 486 Busy Here\r\n");
  EXPECT_EQ(Find(after, "BYE "), nullptr);
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  // A second transfer may follow.
  PeerSends(Refer("<" + Target() + ">", 3));
  EXPECT_NE(Find(Drain(), "SIP/2.0 202"), nullptr);
}

// The line's credentials go only to its own domain or through its outbound
// proxy; a challenge from any other host ends the transfer.
TEST_F(ReferTest, AChallengeToTheNewCallIsAnsweredOnlyTowardTheLinesDomain) {
  struct Case {
    const char* name;
    const char* domain;
    bool answered;
  } cases[] = {{"foreign host", "example.org", false}, {"own domain", "127.0.0.1", true}};
  ua_.password = sip_StringSet("secret", 6);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ua_.domain = sip_StringSet(c.domain, std::strlen(c.domain));
    tag_ = Connected("c" + std::to_string(++round), "p1");
    // Request is used directly because the Call-ID changes with the round (c1, c2), whereas Refer
    // always speaks in call in-1.
    PeerSends(Request("REFER", "r" + std::to_string(round), 2, tag_, "", "Refer-To: <" + Target() + ">\r\n",
                      "c" + std::to_string(round), "p1"));
    const std::vector<std::string> got = Drain();
    const std::string* invite = Find(got, "INVITE ");
    ASSERT_NE(invite, nullptr);
    Answer(*invite, "407 Proxy Authentication Required", "t9", "",
           "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n1\"\r\n");
    const std::vector<std::string> after = Drain();
    const std::string* again = Find(after, "INVITE ");
    // An answered challenge shows as a second INVITE; without one the new call has failed and the
    // NOTIFY reports the 407.
    EXPECT_EQ(again != nullptr, c.answered);
    if (again) {
      EXPECT_NE(HeaderOf(*again, "Proxy-Authorization"), "");
    }
    const std::string* notify = Find(after, "NOTIFY ");
    if (!c.answered) {
      ASSERT_NE(notify, nullptr);
      EXPECT_EQ(Body(*notify).substr(0, 12), "SIP/2.0 407 ");
    }
  }
  ua_.domain = sip_StringEmpty();
  EXPECT_FALSE(RunCarries("secret"));
}

// A REFER that must be refused, with the status it gets.
struct HostileRefer {
  const char* name;
  const char* referTo;  // "" for none; "$T" stands for the target URI
  int status;
};

TEST_F(ReferTest, HostileRefersAreRefusedAndPlaceNoCall) {
  // The escapes matter once decoded: %0d%0a would end the Replaces line and start a header X-Evil
  // in our INVITE, and %00 is a NUL byte. Subject is checked too, although it would not be copied
  // into the INVITE. Other rows break the escape itself, as %zz and the cut %3 do, or give a
  // target that cannot be called.
  const HostileRefer cases[] = {
      {"no Refer-To", "", 400},
      {"CR LF in Replaces", "<$T?Replaces=abc%0d%0aX-Evil:%201%3Bto-tag%3Dt%3Bfrom-tag%3Df>", 400},
      {"NUL in Replaces", "<$T?Replaces=abc%00x%3Bto-tag%3Dt%3Bfrom-tag%3Df>", 400},
      {"CR LF in another header", "<$T?Subject=a%0d%0aX-Evil:%201>", 400},
      {"bad escape", "<$T?Replaces=abc%zz%3Bto-tag%3Dt%3Bfrom-tag%3Df>", 400},
      {"cut escape", "<$T?Replaces=abc%3>", 400},
      {"Replaces without tags", "<$T?Replaces=abc>", 400},
      {"two Replaces", "<$T?Replaces=a%3Bto-tag%3Dt%3Bfrom-tag%3Df&Replaces=b%3Bto-tag%3Dt%3Bfrom-tag%3Df>", 400},
      {"tel target", "<tel:+4930123456>", 400},
      {"unparsable", "<sip:", 400},
      {"no host", "<sip:>", 400},
  };
  tag_ = Connected("in-1", "p1");
  int cseq = 2;
  for (const HostileRefer& c : cases) {
    SCOPED_TRACE(c.name);
    std::string referTo = c.referTo;
    // The port is known only at run time, so the table holds a placeholder. Rows without "$T" are
    // sent as they stand.
    if (const size_t at = referTo.find("$T"); at != std::string::npos) referTo.replace(at, 2, Target());
    // The CSeq rises from 2 to 12 over the eleven rows, so each REFER is a new request and not a
    // repeat of the one before.
    PeerSends(Refer(referTo, cseq++));
    const std::vector<std::string> got = Drain(100);
    // Exactly one message means the refusal alone: an INVITE or a NOTIFY would make it two.
    ASSERT_EQ(got.size(), 1u) << (got.empty() ? "" : got.back());
    EXPECT_EQ(StartLine(got[0]).substr(0, 11), "SIP/2.0 " + std::to_string(c.status));
  }
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
  EXPECT_EQ(sip_SessionCount(), 1u);
  ExpectCleanSipDecode();
}

TEST_F(ReferTest, OfTheReferToHeadersOnlyReplacesReachesTheNewInvite) {
  tag_ = Connected("in-1", "p1");
  // Contact decodes to <sip:x@y>. If it were copied, the INVITE would carry two Contact headers or
  // a foreign one, which the last two checks rule out.
  PeerSends(Refer("<" + Target() +
                  "?Subject=hi&Call-Info=%3Chttp://x%3E&Replaces=abc%3Bto-tag%3Dt1%3Bfrom-tag%3Df1&Contact=%3Csip:x%40y%3E>"));
  const std::vector<std::string> got = Drain();
  const std::string* invite = Find(got, "INVITE ");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(HeaderOf(*invite, "Replaces"), "abc;to-tag=t1;from-tag=f1");
  EXPECT_EQ(HeaderOf(*invite, "Subject"), "");
  EXPECT_EQ(HeaderOf(*invite, "Call-Info"), "");
  EXPECT_EQ(sip_test::CountHeader(*invite, "Contact"), 1);
  EXPECT_EQ(HeaderOf(*invite, "Contact").find("sip:x@y"), std::string::npos);
}

TEST_F(ReferTest, ASecondReferWhileATransferRunsIsRefused) {
  tag_ = Connected("in-1", "p1");
  PeerSends(Refer("<" + Target() + ">"));
  EXPECT_NE(Find(Drain(), "SIP/2.0 202"), nullptr);
  // The INVITE of the first transfer has been left unanswered, so that transfer is still open
  // here. The single 400 also shows that no second INVITE goes out.
  PeerSends(Refer("<" + Target() + ">", 3));
  const std::vector<std::string> got = Drain(100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StartLine(got[0]), "SIP/2.0 400 Bad Request");
}

// ---- INVITE with Replaces ----

TEST_F(ReferTest, AnInviteWithReplacesTakesOverAConnectedCallAndClearsTheOldOne) {
  tag_ = Connected("in-1", "p1");
  // Here we receive the Replaces, so its to-tag is our own tag and its from-tag the peer's p1. The
  // INVITE itself opens a separate dialog with Call-ID new-1 and From tag q1.
  PeerSends(Request("INVITE", "rep1", 1, "", Sdp("0"), "Replaces: in-1;to-tag=" + tag_ + ";from-tag=p1\r\n", "new-1",
                    "q1"));
  const std::vector<std::string> got = Drain();
  // The 200 comes without an accept from the call layer, since the replaced call was already
  // connected.
  const std::string* ok = Find(got, "SIP/2.0 200 OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(HeaderOf(*ok, "Call-ID"), "new-1");
  EXPECT_NE(Body(*ok).find("a=sendrecv"), std::string::npos);
  const std::string* bye = Find(got, "BYE ");
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(HeaderOf(*bye, "Call-ID"), "in-1");
  Answer(*bye, "200 OK", "p1");
  // The replacing INVITE is not reported as a new incoming call; the existing one gets info 9
  // instead.
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 9"}));
  PeerSends(Request("ACK", "repack", 1, ToTagOf(*ok), "", "", "new-1", "q1"));
  // The call layer's call is the new one now.
  PeerSends(Request("BYE", "repbye", 2, ToTagOf(*ok), "", "", "new-1", "q1"));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 200 OK");
  // The ACK of the replacing call reports the remote side's resume.
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect", "info 9", "info 1", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(ReferTest, AnInviteWithReplacesOfAnOfferedCallIsAnsweredByTheCallLayer) {
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0"), "", "in-1", "p1"));
  ASSERT_EQ(calls_.size(), 1u);
  // The 180 is needed for its To tag: until we have sent one, the peer has no to-tag to name in
  // Replaces.
  sip_ConnectionAlertReq(calls_[0]->connection);
  const std::string ringing = Next();
  ASSERT_EQ(StartLine(ringing), "SIP/2.0 180 Ringing");
  PeerSends(Request("INVITE", "rep1", 1, "", Sdp("0"),
                    "Replaces: in-1;to-tag=" + ToTagOf(ringing) + ";from-tag=p1\r\n", "new-1", "q1"));
  // The old INVITE is refused, the new one waits for the call layer.
  const std::vector<std::string> got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StartLine(got[0]), "SIP/2.0 488 Not Acceptable Here");
  EXPECT_EQ(HeaderOf(got[0], "Call-ID"), "in-1");
  // The accept is given on the connection of the first call, yet the 200 goes out for new-1, so
  // the connection has moved to the new session.
  sip_ConnectionAcceptReq(calls_[0]->connection);
  const std::string ok = Next();
  ASSERT_EQ(StartLine(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(HeaderOf(ok, "Call-ID"), "new-1");
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ReferTest, AnInviteWithReplacesIsRefusedByTheStateOfTheCallItNames) {
  tag_ = Connected("in-1", "p1");
  // Names no call.
  PeerSends(Request("INVITE", "r1", 1, "", Sdp("0"), "Replaces: nothing;to-tag=x;from-tag=y\r\n", "n1", "q1"));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 481 Call/Transaction Does Not Exist");
  // The right Call-ID and to-tag with another from-tag: no call either.
  PeerSends(Request("INVITE", "r2", 1, "", Sdp("0"), "Replaces: in-1;to-tag=" + tag_ + ";from-tag=zz\r\n", "n2", "q2"));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 481 Call/Transaction Does Not Exist");
  // A call being cleared.
  sip_ConnectionHangupReq(calls_[0]->connection, 200);
  RunWorkerUntilIdle();
  // This BYE is left unanswered on purpose: the call is still being cleared when the next INVITE
  // names it with the right Call-ID and both right tags.
  ASSERT_EQ(StartLine(Next()).substr(0, 4), "BYE ");
  PeerSends(Request("INVITE", "r3", 1, "", Sdp("0"), "Replaces: in-1;to-tag=" + tag_ + ";from-tag=p1\r\n", "n3", "q3"));
  EXPECT_EQ(StartLine(Next()).substr(0, 12), "SIP/2.0 500 ");
  // None of the three refused INVITEs reached the call layer.
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(ReferTest, AnInviteFromASecondDialogOfACallGets482) {
  tag_ = Connected("in-1", "p1");
  // Call-ID and To tag are those of the connected call, but the From tag is "other" instead of p1,
  // so the INVITE belongs to the call and not to its dialog.
  PeerSends(Request("INVITE", "d2", 2, tag_, Sdp("0"), "", "in-1", "other"));
  EXPECT_EQ(StartLine(Next()), "SIP/2.0 482 Loop Detected");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming", "connect"}));
}

// Replaces takes over only a call of the same line: a session of another
// user agent with the very key and dialog is not found.
TEST_F(ReferTest, ReplacesFindsOnlyACallOfTheSameLine) {
  sip_UserAgent other{};
  sip_UserAgentInit(&other);
  std::memcpy(other.codecList, ua_.codecList, sizeof other.codecList);
  sip_Session* theirs = sip_SessionCreate(&other, nullptr);
  sip_Session* ours = sip_SessionCreate(&ua_, nullptr);
  sip_Session* mine = sip_SessionCreate(&ua_, nullptr);
  ASSERT_TRUE(theirs && ours && mine);
  const sip_String callId = sip_StringSet("shared", 6);
  // Gives a session what the search compares: the Call-ID, the key made of Call-ID and local tag,
  // and a dialog with the remote tag rt. The ASSERTs inside leave only the lambda, not the test.
  auto fill = [&](sip_Session* s, const char* local) {
    s->callId = sip_StringDup(&s->pool, callId);
    ASSERT_TRUE(sip_SessionEnterKey(&s->localKey, callId, 'L', sip_StringSet(local, std::strlen(local))));
    s->dialog = sip_DialogCreate("rt", 2);
    ASSERT_NE(s->dialog, nullptr);
  };
  fill(theirs, "lt");
  fill(ours, "ot");
  sip_Replaces replaces{};
  sip_ReplacesInit(&replaces);
  replaces.callId = callId;
  replaces.toTag = sip_StringSet("lt", 2);
  replaces.fromTag = sip_StringSet("rt", 2);
  // lt and rt fit theirs exactly, but that session belongs to the other user agent while mine asks
  // for ua_.
  EXPECT_EQ(sip_SessionFindReplaced(&replaces, mine), nullptr);
  replaces.toTag = sip_StringSet("ot", 2);
  sip_Session* found = sip_SessionFindReplaced(&replaces, mine);
  EXPECT_EQ(found, ours);
  if (found) {
    // The search returns the session locked and with a reference held for the caller. The lock is
    // released first, because it is reached through the session, which must still be there.
    sip_LockRelease(found->lock);
    sip_SessionRelease(found);
  }
  // Not the replacing call itself.
  EXPECT_EQ(sip_SessionFindReplaced(&replaces, ours), nullptr);
  for (sip_Session* s : {theirs, ours, mine}) {
    // Each session is destroyed with its own lock held.
    sip_LockAcquire(s->lock);
    sip_SessionDestroy(s);
    sip_LockRelease(s->lock);
  }
  // Comes after the loop because theirs was created on this user agent.
  sip_UserAgentDestroy(&other);
}

// Only a call that stands is transferred: a REFER while the call still
// rings places nothing.
TEST_F(ReferTest, AReferToACallNotYetAnsweredIsRefused) {
  PeerSends(Request("INVITE", "inv1", 1, "", Sdp("0"), "", "in-1", "p1"));
  ASSERT_EQ(calls_.size(), 1u);
  sip_ConnectionAlertReq(calls_[0]->connection);
  const std::string ringing = Next();
  ASSERT_EQ(StartLine(ringing), "SIP/2.0 180 Ringing");
  // The tag of the 180 lets the REFER name the dialog of the ringing call correctly, so the 403 is
  // due to the call's state and not to an unknown dialog.
  tag_ = ToTagOf(ringing);
  PeerSends(Refer("<" + Target() + ">"));
  const std::vector<std::string> got = Drain(100);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(StartLine(got[0]).substr(0, 12), "SIP/2.0 403 ");
  EXPECT_EQ(calls_[0]->events, (Events{"incoming"}));
}

}  // namespace
}  // namespace morvane
