// ctest-labels: sipua sip voip
// Calls of the SIP library with SIPp as the other side, driven by a test
// call layer through sip_Connection: SIPp as UAS checks what our INVITE
// carries and answers it (ringing and answer, busy, not found) and holds
// with us by re-INVITE; SIPp as UAC offers a call and cancels one. Every
// message of the runs, and our RTP and RTCP to SIPp, must decode in tshark
// without warnings. A redirect places the call again with a new Call-ID:
// SIPp takes it as a second call of the same scenario. SIPp as UAC that
// never acknowledges our 200 gets it retransmitted on our settable clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_session.h"
#include "tests/sip/sip_sipua_media_capture.h"
#include "tests/sip/sip_transaction_env.h"
#include "tests/sip/sipp_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::HaveSipp;
using sip_test::StartLine;
using sip_test::TransactionTest;

// The SDP SIPp answers and offers with.
const char kSippSdp[] = R"(v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
)";

// `extra` lands behind the rtpmap line and so belongs to the audio stream. It has to be made of
// whole lines with their newline, as "a=recvonly\n" is.
std::string Sdp(const std::string& extra = "") { return std::string(kSippSdp) + extra; }

// SIPp refuses variables that are set and never read: the checks' ones are
// named as read at the end.
std::string Scenario(const std::string& body) {
  std::string names;
  // The search string is 11 characters long, so a name starts at `at + 11` and runs to the next
  // quote. Names written by hand in a test body are found like those `Expect` makes.
  for (size_t at = body.find("assign_to=\""); at != std::string::npos; at = body.find("assign_to=\"", at + 1)) {
    const size_t from = at + 11;
    const std::string name = body.substr(from, body.find('"', from) - from);
    // The commas on both sides make this a comparison of whole names: with "m10" already listed,
    // ",m1," is not found in ",m10," and m1 still gets its place. A scenario with two expected
    // INVITEs assigns "from" twice but lists it once.
    if (("," + names + ",").find("," + name + ",") == std::string::npos) names += (names.empty() ? "" : ",") + name;
  }
  // The Reference element comes after the whole body, and is left out when nothing is assigned.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"call\">\n" + body +
         (names.empty() ? "" : "  <Reference variables=\"" + names + "\"/>\n") + "</scenario>\n";
}

// SIPp's answer to the last request.
std::string Respond(const std::string& status, const std::string& sdp = "", const std::string& extra = "") {
  // A Contact in `extra` replaces the default one, which is how the 302 names its target. Header
  // lines in `extra` need their own newline, as they are joined directly to what follows. Without
  // `sdp` the reply has no Content-Type either.
  return sip_test::SippReply(
      status,
      (extra.find("Contact:") == std::string::npos ? "Contact: <sip:sipp@[local_ip]:[local_port]>\n" : "") + extra +
          (sdp.empty() ? "" : "Content-Type: application/sdp\n"),
      sdp);
}

// Receives a request and checks its text against regular expressions; an
// INVITE's From is kept for the requests SIPp sends later in the dialog.
std::string Expect(const std::string& method, const std::vector<std::string>& patterns) {
  std::string out = "  <recv request=\"" + method + "\">\n    <action>\n";
  // The counter runs on through all scenarios of the program, so two checks can't share a
  // variable. The order in which one concatenation raises it doesn't matter: the names must
  // differ, not follow each other.
  static int n = 0;
  // With check_it="true" a message that doesn't match fails SIPp's call, and the test sees it as a
  // non-zero result of `sipp_.Wait()`.
  for (const std::string& p : patterns)
    out += "      <ereg regexp=\"" + p + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"m" + std::to_string(n++) +
           "\"/>\n";
  // Our Contact is cut down to the bare URI, from "sip:" up to the closing bracket, because
  // `InDialog` puts it into a request line. `InDialog` works only in a scenario where an INVITE
  // was received this way before.
  if (method == "INVITE")
    out += "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
           "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n";
  return out + "    </action>\n  </recv>\n";
}

// A request SIPp sends to us in the dialog of our INVITE (SIPp as UAS).
std::string InDialog(const std::string& method, int cseq, const std::string& sdp = "") {
  // The roles turn round here: the From of our INVITE becomes the To, tag included, and SIPp's
  // From must carry the tag its replies gave, or the request belongs to no dialog of ours. An ACK
  // gets no answer, so it has no retransmission timer; the other methods repeat from 500 ms on
  // until answered.
  return std::string(method == "ACK" ? "  <send>" : "  <send retrans=\"500\">") + "<![CDATA[\n" + method +
         " [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
         "[last_Call-ID:]\nCSeq: " +
         std::to_string(cseq) + " " + method + "\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
         (sdp.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + sdp + "]]></send>\n";
}

// The call layer of these tests: it turns each callback into a short text, so that a test compares
// the whole course of a call, order and repeats included, with one list. `onEvent` lets a test
// react from within the callback.
struct SippCall final : sip_CallUser {
  sip_Connection* connection = nullptr;
  std::vector<std::string> events;
  std::function<void(const std::string&)> onEvent;
  void Note(const std::string& e) {
    // The event is stored before the handler runs. A request the handler makes may raise the next
    // event at once, and that one then stands behind its cause.
    events.push_back(e);
    if (onEvent) onEvent(e);
  }
  void OnConnectInd(sip_Connection*, sip_Message*) override { Note("connect"); }
  void OnInfoInd(sip_Message*, uint32_t code) override { Note("info " + std::to_string(code)); }
  void OnDisconnectInd(sip_Message* m) override {
    // The message that ended the call decides the text: a BYE request gives "disconnect BYE", a
    // response gives its code as in "disconnect 486", and no message leaves the plain
    // "disconnect".
    std::string what = "disconnect";
    if (m && m->kind == kSipRequest) what += " " + sip_test::Str(sip_MethodText(&m->start.method));
    if (m && m->kind == kSipResponse) what += " " + std::to_string(m->start.statusCode);
    Note(what);
  }
};

using Events = std::vector<std::string>;

// Joins our user agent, a SIPp process and the recording call layer. `WeCall` and `SippCalls` run
// a scenario to its end, after which `call_.events` holds the result. Tests that must act while
// SIPp is still running start `sipp_` themselves and wait for it later.
class SipuaSippTest : public TransactionTest {
 protected:
  void ConfigureUserAgent() override {
    // The process id spreads test programs that run side by side: pid 12345 gives 50000 + 345 * 8
    // = 52760 as the first port and 52860 as the upper bound. The highest possible bound is 58092,
    // still a valid port.
    ua_.rtpPortLow = ua_.rtpPortNext = 50000 + uint32_t(getpid() % 1000) * 8;
    ua_.rtpPortHigh = ua_.rtpPortLow + 100;
    // The lambda captures nothing and finds the running test through `self_`, which `SetUp` sets
    // before a call can come in.
    ua_.incomingCall = [](sip_UserAgent*, sip_Connection* c, sip_Message*) {
      SippCall& call = self_->call_;
      call.connection = c;
      // This reference belongs to the test and is dropped in `TearDown`. It keeps
      // `call_.connection` usable after the call has ended.
      sip_ConnectionAddRef(c);
      sip_ConnectionSetUser(c, &call);
      // Noted last, because the handler may ring or accept right here, and needs the connection
      // stored and its user set by then.
      call.Note("incoming");
    };
  }
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
    TransactionTest::SetUp();
    ASSERT_TRUE(sipp_.ready());
    sip_ConnectionModuleInit();
    sip_SessionModuleInit();
    self_ = this;
  }
  void TearDown() override {
    // gtest runs `TearDown` after a skip in `SetUp` too. Nothing was set up then, so nothing may
    // be taken down.
    if (!HaveSipp()) return;
    // The connection goes before the modules it lives in, and these go in the reverse order of
    // their start. The pointer is null when no call came about or a test has already released it.
    if (call_.connection) sip_ConnectionRelease(call_.connection);
    sip_SessionModuleExit();
    sip_ConnectionModuleExit();
    self_ = nullptr;
    TransactionTest::TearDown();
  }
  void Dispatched(sip_Message* m) override { sip_SessionDispatch(m); }

  static sip_NameAddr* NameAddr(sip_Message* m, sip_HeaderRowIndex row, const std::string& uri) {
    sip_NameAddr* n = sip_NameAddrCreate(&m->pool, sip_HeaderRow(row));
    // The callers pass temporaries, so the text is copied into the message's pool, where it lasts
    // as long as the name and address parsed from it.
    const sip_String text = sip_PoolStrdup(&m->pool, uri.data(), uri.size());
    sip_UriParse(&n->address, &m->pool, text.data, text.length);
    return n;
  }
  // SIPp as UAS runs `body`; we call it.
  void WeCall(const std::string& body, int sippCalls = 1) {
    sippPort_ = FreePort();
    sipp_.Start(Scenario(body), "u1", sippPort_, "", sippCalls);
    // SIPp must be listening before the INVITE leaves. A failed assertion here returns from
    // `WeCall` alone; the test body goes on.
    ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
    call_.connection = sip_ConnectionCreateOutgoing(&ua_);
    sip_ConnectionSetUser(call_.connection, &call_);
    // The test's own reference, dropped in `TearDown` or by the test itself. Without it the
    // pointer could dangle once the call is over.
    sip_ConnectionAddRef(call_.connection);
    sip_Message* invite = sip_MessageCreate(&ua_);
    // Holds the message until the release below, so it stays valid while it is filled in and
    // through the connect request.
    sip_ObjectAddRef(&invite->object);
    invite->from = NameAddr(invite, kRowFrom, "sip:line@127.0.0.1");
    invite->to = NameAddr(invite, kRowTo, "sip:sipp@127.0.0.1:" + std::to_string(sippPort_));
    // The request URI is the To address with SIPp's port in it, which is what sends the INVITE to
    // this SIPp.
    sip_UriCopy(&invite->requestUri, &invite->pool, &invite->to->address);
    sip_ConnectionConnectReq(call_.connection, invite);
    sip_ObjectRelease(&invite->object);
    // Failed checks of the scenario show up here, as SIPp's exit status, together with its log.
    ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  }
  // SIPp as UAC runs `body` against us.
  void SippCalls(const std::string& body) {
    // SIPp speaks first in this direction, so there is no wait for it to listen: our port is open
    // already.
    sipp_.Start(Scenario(body), "u1", FreePort(), "127.0.0.1:" + std::to_string(port_));
    ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  }

  static inline SipuaSippTest* self_ = nullptr;
  sip_test::SippRun sipp_;
  uint16_t sippPort_ = 0;
  SippCall call_;
};

// ---- SIPp as UAS ----

TEST_F(SipuaSippTest, OurInviteIsRungAnsweredAndClearedBySipp) {
  // The space after 101 closes the payload list, so a further codec would fail the match. In the
  // longer patterns [[:space:]]+ spans the line ends, so ptime and maxptime must follow their
  // rtpmap directly and in this order.
  WeCall(Expect("INVITE", {"Max-Forwards: 70", "Supported: replaces",
                           "Allow: INVITE, ACK, CANCEL, BYE, REFER, NOTIFY, UPDATE",
                           "m=audio [0-9]+ RTP/AVP 0 3 4 8 18 98 99 100 102 101[[:space:]]",
                           "a=rtpmap:0 PCMU/8000[[:space:]]+a=ptime:20[[:space:]]+a=maxptime:40[[:space:]]",
                           "a=rtpmap:18 G729/8000[[:space:]]+a=ptime:20[[:space:]]+a=maxptime:40[[:space:]]",
                           "a=rtpmap:101 telephone-event/8000[[:space:]]+a=fmtp:101 0-15[[:space:]]+a=ptime:20"
                           "[[:space:]]+a=maxptime:40[[:space:]]",
                           "a=sendrecv"}) +
         Respond("180 Ringing") + Respond("200 OK", Sdp()) + Expect("ACK", {}) +
         "  <pause milliseconds=\"100\"/>\n" + InDialog("BYE", 1) + "  <recv response=\"200\"/>\n");
  EXPECT_EQ(call_.events, (Events{"info 2", "connect", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SipuaSippTest, BusyAndNotFoundEndTheCallWithTheirResponse) {
  for (const std::string status : {"486 Busy Here", "404 Not Found"}) {
    SCOPED_TRACE(status);
    WeCall(Expect("INVITE", {}) + Respond(status) + Expect("ACK", {}));
    EXPECT_EQ(call_.events, (Events{"disconnect " + status.substr(0, 3)}));
    // Each round makes a new connection, so this round's reference is given back before `call_` is
    // reset. The reset also leaves a null pointer, and `TearDown` doesn't release a second time.
    sip_ConnectionRelease(call_.connection);
    call_ = SippCall();
  }
  EXPECT_EQ(sip_SessionCount(), 0u);
}

TEST_F(SipuaSippTest, A302PlacesASecondInviteThatSippAnswersWhileTheCallLayerSeesOneCall) {
  // Both INVITEs run this scenario, as two SIPp calls: the one to the
  // redirect's target is answered, the first one redirected there.
  const std::string invite =
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\"^INVITE sip:moved@\" search_in=\"msg\" check_it=\"false\" assign_to=\"moved\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
      "    </action>\n  </recv>\n"
      "  <nop next=\"answer\" test=\"moved\"/>\n";
  // The first INVITE doesn't match "moved", falls through to the 302 and later jumps to "end". The
  // second one matches and jumps to "answer". The match uses check_it="false", since the first
  // call would otherwise fail on it. The redirect names SIPp's own address, so both calls reach
  // the same process, which ends after two.
  WeCall(invite + Respond("302 Moved Temporarily", "", "Contact: <sip:moved@[local_ip]:[local_port]>\n") +
         Expect("ACK", {}) + "  <pause milliseconds=\"1000\"/>\n  <nop next=\"end\"/>\n" +
         "  <label id=\"answer\"/>\n" + Respond("200 OK", Sdp()) + Expect("ACK", {}) +
         "  <pause milliseconds=\"100\"/>\n" + InDialog("BYE", 1) + "  <recv response=\"200\"/>\n" +
         "  <label id=\"end\"/>\n",
         2);
  std::vector<std::string> invites;
  for (const std::string& text : RunMessages(true))
    if (StartLine(text).rfind("INVITE ", 0) == 0) invites.push_back(text);
  // A retransmitted INVITE would be counted as well, so two means each was sent once.
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(StartLine(invites[1]), "INVITE sip:moved@127.0.0.1:" + std::to_string(sippPort_) + " SIP/2.0");
  EXPECT_NE(sip_test::HeaderOf(invites[0], "Call-ID"), sip_test::HeaderOf(invites[1], "Call-ID"));
  // The redirect leaves no event: the call layer sees neither the 302 nor a second call.
  EXPECT_EQ(call_.events, (Events{"connect", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SipuaSippTest, HoldAndARemoteHoldByReinvite) {
  // Once connected the call layer holds; once held, SIPp holds too.
  call_.onEvent = [&](const std::string& e) {
    if (e == "connect") sip_ConnectionHoldReq(call_.connection);
  };
  // Our hold offer must be sendonly with a zero connection address, and SIPp answers recvonly.
  // Then SIPp offers sendonly and our answer must be recvonly. SIPp numbers its own requests: the
  // re-INVITE has CSeq 2, its ACK repeats the 2, and the BYE takes 3.
  WeCall(Expect("INVITE", {}) + Respond("200 OK", Sdp()) + Expect("ACK", {}) +
         Expect("INVITE", {"c=IN IP4 0.0.0.0", "a=sendonly"}) + Respond("200 OK", Sdp("a=recvonly\n")) +
         Expect("ACK", {}) + "  <pause milliseconds=\"100\"/>\n" + InDialog("INVITE", 2, Sdp("a=sendonly\n")) +
         "  <recv response=\"100\" optional=\"true\"/>\n" + "  <recv response=\"200\">\n    <action>\n" +
         "      <ereg regexp=\"a=recvonly\" search_in=\"msg\" check_it=\"true\" assign_to=\"r\"/>\n" +
         "    </action>\n  </recv>\n" +
         InDialog("ACK", 2) +
         "  <pause milliseconds=\"100\"/>\n" + InDialog("BYE", 3) + "  <recv response=\"200\"/>\n");
  EXPECT_EQ(call_.events, (Events{"connect", "info 3", "info 0", "disconnect BYE"}));
  ExpectCleanSipDecode();
}

// ---- SIPp as UAC ----

const char kInvite[] = R"(  <send retrans="500"><![CDATA[
INVITE sip:line@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:line@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
a=rtpmap:0 PCMU/8000
]]></send>
)";

// `branch` "[branch-N]" names the branch of the message N places earlier
// (a CANCEL and the ACK of a non-2xx take their INVITE's).
std::string UacRequest(const std::string& method, int cseq, bool toTag, const std::string& branch = "[branch]") {
  // `toTag` copies the To of the last message received, with our tag, as requests inside the
  // dialog need it. A CANCEL must repeat the To of the INVITE, which had no tag yet.
  return "  <send><![CDATA[\n" + method +
         " sip:line@[remote_ip]:[remote_port] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=" +
         branch +
         "\nFrom: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n" +
         (toTag ? "[last_To:]" : "To: <sip:line@[remote_ip]:[remote_port]>") +
         "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
         "\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

TEST_F(SipuaSippTest, SippsInviteIsOfferedAndAnswered) {
  // Ringing and accepting in one callback must still put the 180 on the wire before the 200: the
  // scenario expects both, in that order.
  call_.onEvent = [&](const std::string& e) {
    if (e == "incoming") {
      sip_ConnectionAlertReq(call_.connection);
      sip_ConnectionAcceptReq(call_.connection);
    }
  };
  SippCalls(std::string(kInvite) + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n" +
            "  <recv response=\"200\">\n    <action>\n" +
            "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP 0[[:space:]]\" search_in=\"msg\" check_it=\"true\" assign_to=\"a\"/>\n" +
            "      <ereg regexp=\"a=sendrecv\" search_in=\"msg\" check_it=\"true\" assign_to=\"b\"/>\n" +
            "    </action>\n  </recv>\n" + UacRequest("ACK", 1, true) + "  <pause milliseconds=\"100\"/>\n" +
            UacRequest("BYE", 2, true) + "  <recv response=\"200\"/>\n");
  // "connect" belongs to the ACK, not to our 200: the call that is never acknowledged, further
  // down, doesn't get it.
  EXPECT_EQ(call_.events, (Events{"incoming", "connect", "disconnect BYE"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

TEST_F(SipuaSippTest, OurAudioToSippDecodesAsRtpAndRtcp) {
  // Set up before the call, so that the first packet is caught too. False keeps both directions,
  // as the other end is SIPp and no datagram is seen twice.
  sip_test::MediaCapture media(false);
  call_.onEvent = [&](const std::string& e) {
    if (e == "incoming") sip_ConnectionAcceptReq(call_.connection);
  };
  // SIPp waits (in its own time) while we send a tone and our clock passes
  // the first sender report.
  sipp_.Start(Scenario(std::string(kInvite) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                       "  <recv response=\"200\"/>\n" + UacRequest("ACK", 1, true) +
                       "  <pause milliseconds=\"1500\"/>\n" + UacRequest("BYE", 2, true) +
                       "  <recv response=\"200\"/>\n"),
              "u1", FreePort(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_TRUE(sip_test::RunUntil([&] { return call_.events == Events{"incoming", "connect"}; })) << sipp_.Log();
  // 160 samples are 20 ms at 8000 Hz, one packet's worth. The sine repeats every 8 samples, which
  // makes 1000 Hz; sample 2 is at the peak of 6000.
  std::vector<int16_t> tone(160);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(std::lround(6000 * std::sin(2 * 3.14159265 * i / 8.0)));
  for (int frame = 0; frame < 10; ++frame) sip_ConnectionSendAudio(call_.connection, tone.data(), tone.size());
  AdvanceClockAndRun(kRtcpFirstMs + 100);
  ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  EXPECT_EQ(call_.events, (Events{"incoming", "connect", "disconnect BYE"}));
  // Ten frames make exactly ten RTP packets. The count covers both directions, so it also shows
  // that SIPp sent none.
  EXPECT_EQ(media.Count(false), 10u);
  EXPECT_GE(media.Count(true), 1u);
  media.ExpectCleanDecode();
  ExpectCleanSipDecode();
}

TEST_F(SipuaSippTest, ASippCallerThatNeverAcknowledgesGetsThe200ElevenTimesAndTheCallEndsAt35500) {
  call_.onEvent = [&](const std::string& e) {
    if (e == "incoming") sip_ConnectionAcceptReq(call_.connection);
  };
  // SIPp takes the 200 and stays silent (its own time) while our clock
  // runs through the whole retransmission of the 2xx.
  sipp_.Start(Scenario(std::string(kInvite) + "  <recv response=\"100\" optional=\"true\"/>\n" +
                       "  <recv response=\"200\"/>\n  <pause milliseconds=\"4000\"/>\n"),
              "u1", FreePort(), "127.0.0.1:" + std::to_string(port_));
  // Every copy of the 200 counts, retransmissions included. SIPp sends no BYE in this scenario, so
  // no other request of its asks for a 200.
  const auto okCount = [&] {
    size_t n = 0;
    for (const std::string& text : RunMessages(true)) n += StartLine(text) == "SIP/2.0 200 OK" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(sip_test::RunUntil([&] { return okCount() == 1; })) << sipp_.Log();
  const uint32_t answeredAt = Elapsed();
  uint32_t endedAt = 0;
  // The loop runs past the expected end, to 40000 ms, so that a late retransmission or a second
  // disconnect would still be seen.
  while (Elapsed() - answeredAt < 40000) {
    AdvanceClockAndRun(100);
    // Zero means not ended yet. If the end never came, the range check below would fail on it.
    if (!endedAt && !call_.events.empty() && call_.events.back() == "disconnect") endedAt = Elapsed();
  }
  // The gaps double from 500 ms up to 4000 ms and then stay there. After the first 200 the copies
  // go out at 500, 1500, 3500, 7500 and then every 4000 up to 31500: ten more, eleven in all. The
  // next step, at 35500, ends the call. The clock moves in steps of 100 ms, hence the upper limit
  // of 35600.
  EXPECT_EQ(okCount(), 11u);
  EXPECT_GE(endedAt - answeredAt, 35500u);
  EXPECT_LE(endedAt - answeredAt, 35600u);
  EXPECT_EQ(call_.events, (Events{"incoming", "disconnect"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanSipDecode();
}

TEST_F(SipuaSippTest, SippCancelsAfterRinging) {
  call_.onEvent = [&](const std::string& e) {
    if (e == "incoming") sip_ConnectionAlertReq(call_.connection);
  };
  // The branch numbers count scenario steps, and the optional 100 counts even if it doesn't come.
  // INVITE is 0, 100 is 1, 180 is 2, so CANCEL at 3 goes back 3. The 200 to the CANCEL is 4, the
  // 487 to the INVITE is 5, and the ACK at 6 goes back 6. A step added in between shifts these
  // numbers.
  SippCalls(std::string(kInvite) + "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n" +
            UacRequest("CANCEL", 1, false, "[branch-3]") + "  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n" +
            UacRequest("ACK", 1, true, "[branch-6]"));
  EXPECT_EQ(call_.events, (Events{"incoming", "disconnect 487"}));
  EXPECT_EQ(sip_SessionCount(), 0u);
  ExpectCleanSipDecode();
}

}  // namespace
}  // namespace morvane
