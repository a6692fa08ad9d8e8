// ctest-labels: sipxfer sipline voip host
// Transfer, replacement and deflection of SIP calls through a started host
// and its control device, with SIPp on 127.0.0.1 and tools/sipcall as the
// CAPI application: the application's explicit call transfer of two calls
// becomes a REFER with the escaped Replaces, whose NOTIFY decides the
// FACILITY outcome; a REFER from SIPp places the new call to a second SIPp
// and the application keeps its one call (also when a BYE comes during the
// transfer); an INVITE with Replaces takes a connected call over; a
// deflected call reaches SIPp as 302 with the target as Contact. Each run's
// SIP traffic is captured on the loopback interface and tshark decodes
// every packet with no warning.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/voip/peers/loopback_capture.h"
#include "tests/voip/sipline_host_env.h"

namespace morvane {
namespace {

using peers::CaptureMissing;
using peers::LoopbackCapture;
using sip_test::Answer;
using sip_test::FreePort;
using sip_test::kReceiveInvite;
using sip_test::kSdp;
using sip_test::Scenario;
using sip_test::SipLineHostTest;
using sip_test::SippRun;
using sip_test::WaitUdpBound;

// A response to SIPp's last received request that already names both tags.
std::string Reply(const std::string& status, const std::string& attributes = "") {
  // The `[last_...]` keywords copy the headers of the message SIPp received last, so this has to
  // come directly after the request it answers. The To is echoed without adding a tag, which suits
  // requests inside a dialog but not a first INVITE. `attributes` is pasted straight behind
  // `<send`, so it needs a leading space, as in ` next="2"`, which makes SIPp jump to label 2
  // after sending.
  return "  <send" + attributes + "><![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n";
}

// SIPp as UAC: the start of a call to the line's user 77, up to the ACK;
// the To of the 200 (with the line's tag) is kept as [$to].
std::string CallTheLine() {
  // `[len]` is the length SIPp computes for the body, so the blank line before the SDP has to
  // stay. The second ereg puts its whole match in `totag` and the group, the bare tag, in
  // `linetag`. SIPp rejects a scenario with a variable that is assigned but not used, so each
  // scenario built on this lists `totag` in a Reference element, and `linetag` too where no
  // Replaces uses it. The ACK of a 2xx is a transaction of its own and so takes a fresh branch.
  return "  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
         std::string(kSdp) +
         "]]></send>\n"
         "  <recv response=\"100\" optional=\"true\"/>\n"
         "  <recv response=\"180\" optional=\"true\"/>\n"
         "  <recv response=\"200\">\n    <action>\n"
         "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
         "      <ereg regexp=\"tag=([^;&gt;]*)\" search_in=\"hdr\" header=\"To:\" assign_to=\"totag,linetag\"/>\n"
         "    </action>\n  </recv>\n"
         "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: [$to]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// A request of SIPp (UAC) in the dialog of CallTheLine.
std::string InDialog(const std::string& method, int cseq, const std::string& extra = "") {
  // From tag, Call-ID and the kept To must equal those of CallTheLine, or the request falls
  // outside the dialog. `cseq` has to rise above the INVITE's 1 with each request: the REFER takes
  // 2 and a BYE after it 3. `extra` stands right before Content-Length, so each header in it must
  // end with a newline. Waiting for the response is left to the scenario.
  return "  <send retrans=\"500\"><![CDATA[\n" + method + " sip:77@127.0.0.1:[remote_port] SIP/2.0\n" +
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: [$to]\nCall-ID: [call_id]\nCSeq: " +
         std::to_string(cseq) + " " + method +
         "\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
         "Content-Length: 0\n\n]]></send>\n";
}

// An INVITE of SIPp in a dialog of its own (From tag `tag`, `to` as To)
// within SIPp's one call, with `extra` headers.
std::string NewInvite(const std::string& tag, const std::string& to, const std::string& extra, int cseq = 1) {
  // The Call-ID stays that of the first call because SIPp assigns incoming messages to its calls
  // by Call-ID; the different From tag alone makes this another dialog. `to` decides what the line
  // sees: a plain URI starts a new call, while `[$to]` carries the line's own tag of the existing
  // call. `extra` headers must end with a newline.
  return "  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:other@[local_ip]:[local_port]>;tag=" +
         tag + "\nTo: " + to + "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
         " INVITE\nContact: <sip:other@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" + std::string(kSdp) + "]]></send>\n";
}

// The ACK of a final response other than 2xx to NewInvite.
std::string AckRefusal(const std::string& tag, int cseq = 1) {
  // `[last_Via:]` takes the branch from the refusal just received, since the ACK of a non-2xx
  // response belongs to the INVITE's transaction. It must therefore directly follow the recv of
  // that response. `[last_To:]` brings the tag the line added, and `tag` and `cseq` have to repeat
  // the values given to NewInvite, for example "r482" and 5.
  return "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n[last_Via:]\n"
         "From: <sip:other@[local_ip]:[local_port]>;tag=" +
         tag + "\n[last_To:]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
         " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// Adds to the line's fixture a port for a second SIPp and a capture that runs from SetUp until
// ExpectCleanCapture stops it. A test calls that last, after the application and every SIPp have
// ended, because packets sent later would not be checked.
class SipTransferHostTest : public SipLineHostTest {
 protected:
  void SetUp() override {
    SipLineHostTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the rest
    // would still run in a skipped test.
    if (IsSkipped()) return;
    secondPort_ = FreePort();
    ASSERT_NE(secondPort_, 0);
    // The capture is optional: if the tools are missing or it does not start, `capturing_` stays
    // false and the test goes on with its other checks. The filter names all three ports, so that
    // the leg between the line and a second SIPp is recorded as well. The test's name in the path
    // gives each test a file of its own.
    capturing_ = CaptureMissing().empty() &&
                 capture_.Start(std::string(MORVANE_BINARY_DIR) + "/e2e/sipxfer-" +
                                    ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcapng",
                                "udp port " + std::to_string(linePort_) + " or udp port " +
                                    std::to_string(sippPort_) + " or udp port " + std::to_string(secondPort_));
  }

  // tshark reads every packet of the run as SIP, none malformed, and warns
  // of nothing; no packet passes the filter `absent` when one is given.
  void ExpectCleanCapture(const std::string& absent = "") {
    // Without a capture the reason goes to stderr and the function returns without a failure, so a
    // pass on such a machine says nothing about the packets.
    if (!capturing_) {
      std::fprintf(stderr, "no capture: %s\n", (CaptureMissing() + capture_.Report()).c_str());
      return;
    }
    // The capture has to end before it is decoded, so that the file holds the whole run.
    capture_.Stop();
    capturing_ = false;
    test_support::TsharkPorts ports;
    // The ports are picked at run time, so tshark is told to decode each of them as SIP instead of
    // going by well-known port numbers.
    for (uint16_t port : {linePort_, sippPort_, secondPort_}) ports.Carry(port, "sip");
    capture_.Decode(ports);
    // The checks below pass when a filter finds nothing, which an empty capture would satisfy too;
    // this one demands at least one SIP packet first.
    EXPECT_FALSE(capture_.Fields("sip", "-e frame.number").empty());
    const std::string notSip = capture_.Fields("!sip", "-e frame.number");
    EXPECT_TRUE(notSip.empty()) << notSip;
    const std::string warned = capture_.Fields("_ws.malformed || _ws.expert.severity >= \"Warning\"",
                                               "-e frame.number -e _ws.expert.message");
    EXPECT_TRUE(warned.empty()) << warned;
    if (!absent.empty()) {
      const std::string found = capture_.Fields(absent, "-e frame.number -e sip.Request-Line");
      EXPECT_TRUE(found.empty()) << found;
    }
  }

  // Counts plain substrings, not words or lines. "DISCONNECT_IND" contains "CONNECT_IND", so a
  // count of the latter would include the former; the tests search for "\nCONNECT_IND " with its
  // newline and space to keep them apart.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  uint16_t secondPort_ = 0;
  LoopbackCapture capture_;
  // True only while a started capture has not yet been stopped; ExpectCleanCapture clears it.
  bool capturing_ = false;
};

// ---- The application's explicit call transfer ----

// SIPp as UAS of both calls; the first gets the REFER, answers 202 and
// tells the outcome `status` by NOTIFY; every call ends with a BYE of the
// line.
std::string TransferredCalls(const std::string& status) {
  // Both calls run this one scenario and part at the optional REFER. The call that gets it jumps
  // to label 1 for the 202, the NOTIFY and its BYE; the other skips the REFER, answers its BYE and
  // jumps to label 2 at the end. The Refer-To pattern wants the Replaces escaped, with %40 for
  // "@", and lower-case %3b and %3d for ";" and "=". With `check_it` a mismatch fails SIPp's call.
  // `status` becomes the NOTIFY's body, such as "SIP/2.0 486 Busy Here", and `terminated` ends the
  // subscription with this single NOTIFY.
  return Scenario(std::string(kReceiveInvite) + Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n" +
                  "  <recv request=\"REFER\" optional=\"true\" next=\"1\">\n    <action>\n"
                  "      <ereg regexp=\"&lt;sip:[^?&gt;]+\\?Replaces=[^&gt;]*%40[^&gt;]*%3bto-tag%3d[^&gt;]*%3bfrom-tag%3d"
                  "[^&gt;]+&gt;\" search_in=\"hdr\" header=\"Refer-To:\" check_it=\"true\" assign_to=\"referto\"/>\n"
                  "      <ereg regexp=\"&lt;sip:[^&gt;]+&gt;\" search_in=\"hdr\" header=\"Referred-By:\" check_it=\"true\" "
                  "assign_to=\"by\"/>\n"
                  "    </action>\n  </recv>\n"
                  "  <recv request=\"BYE\"/>\n" +
                  Reply("200 OK", " next=\"2\"") +
                  "  <label id=\"1\"/>\n" + Reply("202 Accepted") +
                  "  <send retrans=\"500\"><![CDATA[\nNOTIFY [$contact] SIP/2.0\n"
                  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                  "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
                  "[last_Call-ID:]\nCSeq: 1 NOTIFY\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
                  "Event: refer\nSubscription-State: terminated;reason=noresource\n"
                  "Content-Type: message/sipfrag;version=2.0\nContent-Length: [len]\n\nSIP/2.0 " +
                  status +
                  "\n]]></send>\n"
                  "  <recv response=\"200\"/>\n"
                  "  <recv request=\"BYE\"/>\n" +
                  Reply("200 OK") + "  <label id=\"2\"/>\n  <Reference variables=\"referto,by\"/>\n");
}

TEST_F(SipTransferHostTest, TransferOfTwoCallsIsAReferWithReplacesAndANotifyWith200EndsItWithBye) {
  // The final 2 lets SIPp take both calls, the first one and the one to the transfer target,
  // before it exits.
  sipp_.Start(TransferredCalls("200 OK"), "u1", sippPort_, "", 2);
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string said = SipCall("--call 1234 --transfer-to 5678");
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("FACILITY_CONF 0x0000 0x0000"), std::string::npos) << said;
  EXPECT_NE(said.find("transfer done"), std::string::npos) << said;
  // One indication for each of the two calls: after the transfer neither is left with the
  // application.
  EXPECT_EQ(Count(said, "DISCONNECT_IND"), 2) << said;
  // The patterns for Refer-To and Referred-By are judged inside SIPp, so a wrong REFER shows up
  // here as a nonzero exit status.
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

TEST_F(SipTransferHostTest, ANotifyWith486ReportsTheFailedTransferToTheApplication) {
  // The REFER itself is still accepted with 202; the failure is only in the body of the NOTIFY.
  // The scenario then waits for a BYE on this call as well, so the failed transfer must not leave
  // it open.
  sipp_.Start(TransferredCalls("486 Busy Here"), "u1", sippPort_, "", 2);
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string said = SipCall("--call 1234 --transfer-to 5678");
  EXPECT_EQ(status_, 0) << said;
  // The outcome came in a NOTIFY, a request: no response status to take
  // a cause from.
  EXPECT_NE(said.find("transfer failed 0x349F"), std::string::npos) << said;
  EXPECT_EQ(said.find("transfer done"), std::string::npos) << said;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

TEST_F(SipTransferHostTest, ATransferWhoseReferToWouldNotFitIsRefusedToTheApplicationAndSendsNoRefer) {
  // SIPp's Contact, the second call's remote target, is too long for the
  // Refer-To of a transfer.
  const std::string user(240, 'u');
  // The 200 is written out because it needs the long Contact, 240 times "u" as the user, and it
  // adds the To tag itself since the INVITE has none. Both calls get this Contact. The scenario
  // has no step for a REFER, so one would be an unexpected message and fail SIPp's run. `from` and
  // `contact` are not used here and are named in the Reference element so that SIPp accepts the
  // scenario.
  sipp_.Start(Scenario(std::string(kReceiveInvite) +
                       "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
                       "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
                       "Contact: <sip:" + user + "@[local_ip]:[local_port]>\n"
                       "Content-Type: application/sdp\nContent-Length: [len]\n\n" + std::string(kSdp) +
                       "]]></send>\n  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + Reply("200 OK") +
                       "  <Reference variables=\"from,contact\"/>\n"),
              "u1", sippPort_, "", 2);
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string said = SipCall("--call 1234 --transfer-to 5678");
  EXPECT_EQ(status_, 0) << said;
  // The second number carries the refusal; in the successful transfer it is 0x0000.
  EXPECT_NE(said.find("FACILITY_CONF 0x0000 0x300E"), std::string::npos) << said;
  EXPECT_EQ(Count(said, "DISCONNECT_IND"), 2) << said;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  // Confirms on the wire, where a capture ran, that no REFER left the line.
  ExpectCleanCapture("sip.Method == \"REFER\"");
}

// ---- A REFER from the peer ----

// SIPp 2: the transfer target; it checks the Replaces and Referred-By of
// the line's INVITE, answers after `answerAfterMs` and clears the call.
std::string TransferTarget(int answerAfterMs) {
  // The Replaces expected here is the unescaped form of what ReferToTarget puts in its Refer-To:
  // "old-call%40elsewhere%3Bto-tag%3Dx1" must arrive as "old-call@elsewhere;to-tag=x1". The two
  // strings have to be changed together. `answerAfterMs` is the time between the 180 and the 200,
  // in which the transfer is still pending; 1000 ms after the ACK this side ends the call.
  return Scenario(
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\"old-call@elsewhere;to-tag=x1;from-tag=y2\" search_in=\"hdr\" header=\"Replaces:\" "
      "check_it=\"true\" assign_to=\"replaces\"/>\n"
      "      <ereg regexp=\"sip:transferor@\" search_in=\"hdr\" header=\"Referred-By:\" check_it=\"true\" "
      "assign_to=\"by\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
      "    </action>\n  </recv>\n" +
      Answer("180 Ringing") + "  <pause milliseconds=\"" + std::to_string(answerAfterMs) + "\"/>\n" +
      Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"1000\"/>\n" + sip_test::kBye +
      "  <Reference variables=\"replaces,by\"/>\n");
}

std::string ReferToTarget(uint16_t targetPort) {
  // Uses CSeq 2 of the dialog, so a following request needs 3. It covers the 202 and the first
  // NOTIFY, whose body must report 100; a NOTIFY with the final outcome is left to the scenario
  // that uses it. That scenario must also name `trying` in its Reference element.
  return InDialog("REFER", 2,
                  "Refer-To: <sip:target@127.0.0.1:" + std::to_string(targetPort) +
                      "?Replaces=old-call%40elsewhere%3Bto-tag%3Dx1%3Bfrom-tag%3Dy2>\n"
                      "Referred-By: <sip:transferor@[local_ip]:[local_port]>\n") +
         "  <recv response=\"202\"/>\n"
         "  <recv request=\"NOTIFY\">\n    <action>\n"
         "      <ereg regexp=\"SIP/2.0 100\" search_in=\"body\" check_it=\"true\" assign_to=\"trying\"/>\n"
         "    </action>\n  </recv>\n" +
         Reply("200 OK");
}

TEST_F(SipTransferHostTest, AReferPlacesTheNewCallAndTheApplicationKeepsItsOneCall) {
  SippRun target;
  // The target listens before the REFER is sent, so the line's INVITE finds it ready.
  target.Start(TransferTarget(300), "u1", secondPort_, "");
  ASSERT_TRUE(target.WaitListening()) << target.Log();
  // SipCall blocks until the application exits, while SIPp has to place its call in the meantime,
  // hence the thread. It writes `said_` and `status_`, which are read only after the join.
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 60"); });
  // EXPECT and not ASSERT, because leaving the test here would destroy a thread that can still be
  // joined, and that terminates the process.
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // After the NOTIFY with 100 SIPp waits for one with 200, which follows the target's answer, and
  // then for the line's BYE on the original call. The application's 60 seconds are just an upper
  // bound: the target hangs up about 1.3 seconds after it starts to ring.
  sipp_.Start(Scenario(CallTheLine() + "  <pause milliseconds=\"300\"/>\n" + ReferToTarget(secondPort_) +
                       "  <recv request=\"NOTIFY\">\n    <action>\n"
                       "      <ereg regexp=\"SIP/2.0 200\" search_in=\"body\" check_it=\"true\" assign_to=\"done\"/>\n"
                       "    </action>\n  </recv>\n" +
                       Reply("200 OK") + "  <recv request=\"BYE\"/>\n" + Reply("200 OK") +
                       "  <Reference variables=\"totag,linetag,trying,done\"/>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // One connection and one disconnection over both legs: the change of peer is not shown to the
  // application as a new call.
  EXPECT_EQ(Count(said_, "CONNECT_ACTIVE_IND"), 1) << said_;
  EXPECT_EQ(Count(said_, "DISCONNECT_IND"), 1) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  EXPECT_EQ(target.Wait(), 0) << target.Log();
  ExpectCleanCapture();
}

TEST_F(SipTransferHostTest, AByeDuringTheTransferLeavesTheApplicationItsCallOnTheNewCall) {
  SippRun target;
  // The target rings for 1500 ms here instead of 300, so that the BYE, sent right after the first
  // NOTIFY is answered, arrives while the new call is still unanswered.
  target.Start(TransferTarget(1500), "u1", secondPort_, "");
  ASSERT_TRUE(target.WaitListening()) << target.Log();
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 60"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // The BYE has CSeq 3 because the REFER used 2. No NOTIFY with the outcome is awaited, as SIPp's
  // part ends with the 200 to its BYE.
  sipp_.Start(Scenario(CallTheLine() + "  <pause milliseconds=\"300\"/>\n" + ReferToTarget(secondPort_) +
                       InDialog("BYE", 3) + "  <recv response=\"200\"/>\n" +
                       "  <Reference variables=\"totag,linetag,trying\"/>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // The call went on with the target and ended with its BYE.
  EXPECT_EQ(Count(said_, "CONNECT_ACTIVE_IND"), 1) << said_;
  // The BYE of the first peer must not be reported; the one indication belongs to the end of the
  // call with the target.
  EXPECT_EQ(Count(said_, "DISCONNECT_IND"), 1) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  EXPECT_EQ(target.Wait(), 0) << target.Log();
  ExpectCleanCapture();
}

// ---- INVITE with Replaces ----

TEST_F(SipTransferHostTest, AnInviteWithReplacesTakesOverTheConnectedCallAndTheOldOneIsClearedWithBye) {
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 60"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // The Replaces names the old dialog as the line sees it: to-tag is the line's own tag, from
  // `[$linetag]`, and from-tag is SIPp's. The 200 to the new INVITE brings another To, kept as
  // `newto`, which the ACK and the final BYE need. That BYE is written out because InDialog would
  // address the old dialog; its CSeq is 2, counted from the new INVITE's 1.
  sipp_.Start(
      Scenario(CallTheLine() + "  <pause milliseconds=\"300\"/>\n" +
               NewInvite("new[call_number]", "<sip:77@127.0.0.1:[remote_port]>",
                         "Replaces: [call_id];to-tag=[$linetag];from-tag=[pid]SIPpTag00[call_number]\n") +
               "  <recv response=\"100\" optional=\"true\"/>\n"
               "  <recv response=\"200\">\n    <action>\n"
               "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"newto\"/>\n"
               "    </action>\n  </recv>\n"
               "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:other@[local_ip]:[local_port]>;tag=new[call_number]\nTo: [$newto]\nCall-ID: [call_id]\n"
               "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
               "  <recv request=\"BYE\"/>\n" +
               Reply("200 OK") + "  <pause milliseconds=\"500\"/>\n" +
               "  <send retrans=\"500\"><![CDATA[\nBYE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: <sip:other@[local_ip]:[local_port]>;tag=new[call_number]\nTo: [$newto]\nCall-ID: [call_id]\n"
               "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
               "  <recv response=\"200\"/>\n  <Reference variables=\"totag\"/>\n"),
      "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // The replacing INVITE must not be offered to the application as a second incoming call.
  EXPECT_EQ(Count(said_, "\nCONNECT_IND "), 1) << said_;
  EXPECT_EQ(Count(said_, "CONNECT_ACTIVE_IND"), 1) << said_;
  // The line's BYE on the old dialog causes no indication; the single one comes from SIPp's BYE on
  // the new dialog.
  EXPECT_EQ(Count(said_, "DISCONNECT_IND"), 1) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

TEST_F(SipTransferHostTest, InvitesThatCannotReplaceAreRefusedAndTheCallStays) {
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 60"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // Each refused INVITE has a From tag of its own and gets its ACK before the next step. The 482
  // case sends `[$to]` with CSeq 5, and the BYE can still use CSeq 2 because it belongs to the
  // first dialog, which counts from its own INVITE. The 200 to that BYE shows that the call
  // outlived both refusals.
  sipp_.Start(Scenario(CallTheLine() + "  <pause milliseconds=\"300\"/>\n" +
                       // Replaces naming no call: 481.
                       NewInvite("r481", "<sip:77@127.0.0.1:[remote_port]>",
                                 "Replaces: nothing[call_id];to-tag=a;from-tag=b\n") +
                       "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"481\"/>\n" +
                       AckRefusal("r481") +
                       // A second dialog of the call: 482.
                       NewInvite("r482", "[$to]", "", 5) +
                       "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"482\"/>\n" +
                       AckRefusal("r482", 5) + InDialog("BYE", 2) + "  <recv response=\"200\"/>\n" +
                       "  <Reference variables=\"totag,linetag\"/>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  EXPECT_EQ(Count(said_, "\nCONNECT_IND "), 1) << said_;
  EXPECT_EQ(Count(said_, "DISCONNECT_IND 0x3490"), 1) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

TEST_F(SipTransferHostTest, AnInviteWithReplacesOfACallBeingClearedGets500) {
  // Hanging up after half a second makes the line send its BYE first. SIPp stores the BYE's Via,
  // From, To and CSeq, since by the time it answers, the `[last_...]` keywords would refer to the
  // 500 of the INVITE. Until that late answer the old call remains in clearing, which is the state
  // under test.
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 0.5"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // The line's BYE is answered only after the replacing INVITE.
  sipp_.Start(Scenario(CallTheLine() +
                       "  <recv request=\"BYE\">\n    <action>\n"
                       "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" assign_to=\"byevia\"/>\n"
                       "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"byefrom\"/>\n"
                       "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"byecseq\"/>\n"
                       "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"byeto\"/>\n"
                       "    </action>\n  </recv>\n" +
                       NewInvite("r500", "<sip:77@127.0.0.1:[remote_port]>",
                                 "Replaces: [call_id];to-tag=[$linetag];from-tag=[pid]SIPpTag00[call_number]\n") +
                       "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"500\"/>\n" +
                       AckRefusal("r500") +
                       "  <send><![CDATA[\nSIP/2.0 200 OK\nVia: [$byevia]\nFrom: [$byefrom]\nTo: [$byeto]\n"
                       "Call-ID: [call_id]\nCSeq: [$byecseq]\nContent-Length: 0\n\n]]></send>\n"
                       "  <Reference variables=\"totag\"/>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // The refused INVITE does not reach the application either; it sees the first call alone.
  EXPECT_EQ(Count(said_, "\nCONNECT_IND "), 1) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

// ---- Call deflection ----

TEST_F(SipTransferHostTest, ADeflectedCallReachesTheCallerAs302WithTheTargetAsContact) {
  std::thread application([&] { said_ = SipCall("--answer --deflect sip:deflected@127.0.0.1:5999"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // CallTheLine cannot be used here because it waits for a 200. The ACK repeats the Via of the
  // 302, as a non-2xx answer requires. SIPp does not follow the redirection: the scenario ends
  // with the ACK, and the Contact is only compared with the target given to `--deflect`.
  sipp_.Start(Scenario("  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
                       "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                       "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                       "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
                       "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
                       "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
                       std::string(kSdp) +
                       "]]></send>\n"
                       "  <recv response=\"100\" optional=\"true\"/>\n"
                       "  <recv response=\"302\">\n    <action>\n"
                       "      <ereg regexp=\"&lt;sip:deflected@127.0.0.1:5999&gt;\" search_in=\"hdr\" "
                       "header=\"Contact:\" check_it=\"true\" assign_to=\"target\"/>\n"
                       "    </action>\n  </recv>\n"
                       "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n[last_Via:]\n"
                       "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                       "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                       "  <Reference variables=\"target\"/>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  EXPECT_NE(said_.find("deflect"), std::string::npos) << said_;
  EXPECT_NE(said_.find("DISCONNECT_IND"), std::string::npos) << said_;
  // The call is redirected before it is answered, so the application must see it end without ever
  // having been connected.
  EXPECT_EQ(said_.find("CONNECT_ACTIVE_IND"), std::string::npos) << said_;
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ExpectCleanCapture();
}

}  // namespace
}  // namespace morvane
