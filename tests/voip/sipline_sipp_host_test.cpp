// ctest-labels: sipline voip host
// SIP lines through a started host and its control device, with SIPp on
// 127.0.0.1 as the far end and tools/sipcall as the CAPI application: SIPp
// as UAS rings and answers the application's call and clears it with BYE,
// or refuses it with 486 or 404, and the application hears the CAPI causes
// of each; SIPp as UAC calls the line and the application sees the called
// and calling numbers the line builds from the INVITE.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "tests/voip/peers/audio.h"
#include "tests/voip/sipline_host_env.h"

namespace morvane {
namespace {

using sip_test::Answer;
using sip_test::FreePort;
using sip_test::kBye;
using sip_test::kReceiveInvite;
using sip_test::kSdp;
using sip_test::Scenario;
using sip_test::SipLineHostTest;
using sip_test::SippRun;
using sip_test::WaitUdpBound;

// SIPp rings for 300 ms, answers, and clears one second after the ACK. The application's own
// hangup limit of 30 s lies far beyond that, so the call is ended by the peer's BYE and not by the
// application.
TEST_F(SipLineHostTest, RingingAnswerAndByeReachTheApplication) {
  sipp_.Start(Scenario(std::string(kReceiveInvite) + Answer("180 Ringing") + "  <pause milliseconds=\"300\"/>\n" +
                       Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"1000\"/>\n" +
                       kBye),
              "u1", sippPort_, "");
  // The call may start only once SIPp listens, since an INVITE sent earlier could find nobody on
  // the port.
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string said = SipCall("--call 1234 --hangup-after 30");
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("INFO_IND 0x8001"), std::string::npos) << said;
  EXPECT_NE(said.find("CONNECT_ACTIVE_IND"), std::string::npos) << said;
  // The low byte of the CAPI reason is the Q.850 cause with bit 7 set: 0x90 without that bit is
  // 0x10, or 16, normal call clearing.
  EXPECT_NE(said.find("DISCONNECT_IND 0x3490"), std::string::npos) << said;
}

// Each refusal must keep its own cause instead of collapsing into a general one: 486 gives 0x3491,
// which is 0x11 or 17, user busy, and 404 gives 0x3481, cause 1, unallocated number.
TEST_F(SipLineHostTest, RefusalsReachTheApplicationAsTheirCauses) {
  const struct {
    const char* status;
    const char* cause;
  } cases[] = {{"486 Busy Here", "DISCONNECT_IND 0x3491"}, {"404 Not Found", "DISCONNECT_IND 0x3481"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Declared inside the loop so that it is destroyed before the next round starts another SIPp
    // on the same port.
    SippRun sipp;
    sipp.Start(Scenario("  <recv request=\"INVITE\"/>\n" + Answer(c.status) + "  <recv request=\"ACK\"/>\n"), "u1",
               sippPort_, "");
    ASSERT_TRUE(sipp.WaitListening()) << sipp.Log();
    const std::string said = SipCall("--call 1234 --hangup-after 30");
    EXPECT_EQ(status_, 0) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
  }
}

// SIPp answers the re-INVITEs of hold and retrieve with the direction the
// offer asks for.
std::string ReInvite(const char* offered, const char* answered) {
  // The direction goes in as one more line at the end of the body. SIPp works out [len] when it
  // sends, so the longer body needs no other change.
  std::string answer = kSdp;
  answer += std::string("a=") + answered + "\n";
  // With check_it set, an offer without the expected direction fails the SIPp call, so the
  // scenario itself checks what the line sends. The match is stored in a variable named after the
  // offered direction, and the scenario must refer to that name again.
  return "  <recv request=\"INVITE\">\n    <action>\n      <ereg regexp=\"a=" + std::string(offered) +
         "\" search_in=\"body\" check_it=\"true\" assign_to=\"" + offered +
         "\"/>\n    </action>\n  </recv>\n"
         "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
         answer + "]]></send>\n  <recv request=\"ACK\"/>\n";
}

// Hold offers sendonly and is answered recvonly; retrieve offers sendrecv and gets the same back.
// Here the application clears the call at 2.5 s, so SIPp waits for the BYE and answers it instead
// of sending its own.
TEST_F(SipLineHostTest, HoldAndRetrieveSendTheirReInvitesAndAreConfirmed) {
  // SIPp rejects a scenario in which a variable is assigned and never used. The Reference element
  // at the end counts as that use, so a further ReInvite with another direction needs its name
  // added to the list.
  sipp_.Start(Scenario(std::string(kReceiveInvite) + Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n" +
                       ReInvite("sendonly", "recvonly") + ReInvite("sendrecv", "sendrecv") +
                       "  <recv request=\"BYE\"/>\n"
                       "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                       "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
                       "  <Reference variables=\"sendonly,sendrecv,from,contact\"/>\n"),
              "u1", sippPort_, "");
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string said = SipCall("--call 1234 --hold-after 0.5 --retrieve-after 1.5 --hangup-after 2.5");
  EXPECT_EQ(status_, 0) << said << sipp_.Log();
  // The confirmations: selector 3, function 2 (hold) and 3 (retrieve), each
  // with the supplementary service's Info 0.
  EXPECT_NE(said.find("FACILITY_IND selector 3 0x02 0x00 0x02 0x00 0x00"), std::string::npos) << said;
  // The bytes are the function as a word with the low byte first (0x03 0x00), the length 0x02 of
  // the structure that follows, and its Info word 0x00 0x00.
  EXPECT_NE(said.find("FACILITY_IND selector 3 0x03 0x00 0x02 0x00 0x00"), std::string::npos) << said;
  EXPECT_NE(said.find("DISCONNECT_IND 0x3490"), std::string::npos) << said;
}

// Handed to spandsp as the digit callback, with the result string as its user pointer. It appends,
// so digits delivered in several pieces stay in order, and it takes the length from the argument
// and not from a terminator.
void CollectDigits(void* user, const char* digits, int length) {
  static_cast<std::string*>(user)->append(digits, size_t(length));
}

// The digits spandsp finds in a recording of line bytes (A-law, bit-reversed
// as the B channel carries them).
std::string DigitsHeard(const std::string& path) {
  std::vector<int16_t> samples = peers::LineRecordingSamples(path);
  std::string digits;
  // The null state makes spandsp allocate one, which dtmf_rx_free has to release. The callback
  // runs inside dtmf_rx, so the string is complete before the receiver goes.
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, CollectDigits, &digits);
  dtmf_rx(rx, samples.data(), int(samples.size()));
  dtmf_rx_free(rx);
  return digits;
}

TEST_F(SipLineHostTest, RingingReachesTheApplicationAsAlertingAndTheRingingToneInDataB3) {
  // The 5 s before the answer are 40000 samples at 8 kHz, room for the three leading pauses
  // (24000), the tone (8000) and the start of the pauses after it. A shorter ringing phase would
  // cut off the part measured below.
  sipp_.Start(Scenario(std::string(kReceiveInvite) + Answer("180 Ringing") + "  <pause milliseconds=\"5000\"/>\n" +
                       Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n  <pause milliseconds=\"300\"/>\n" +
                       kBye),
              "u1", sippPort_, "");
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string recording = scratch_ + "/ringing.alaw";
  const std::string said = SipCall("--call 1234 --early-b3 --record " + recording + " --hangup-after 30");
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("INFO_IND 0x8001"), std::string::npos) << said;
  const std::vector<int16_t> heard = peers::LineRecordingSamples(recording);
  // The cadence 0xE4 0x64 0x64 0x64 as the transmit path steps it: three
  // pauses of 1 s, then 1 s of 426 Hz.
  size_t first = 0;
  while (first < heard.size() && std::abs(heard[first]) < 64) ++first;
  // A-law has no code for zero, so silence expands to small values, and the tone is taken to start
  // at the first sample of magnitude 64 or more. This assertion also keeps the crossing loop
  // inside the recording.
  ASSERT_LT(first + 8000, heard.size()) << "no tone heard in " << heard.size() << " samples";
  // Three pauses of 8000 samples give 24000. The tolerance of 1600 samples, 200 ms, allows for a
  // recording that does not start exactly with the cadence.
  EXPECT_NEAR(double(first), 24000.0, 1600.0);
  int crossings = 0;
  for (size_t i = first + 1; i < first + 8000; ++i) crossings += (heard[i] >= 0) != (heard[i - 1] >= 0);
  EXPECT_NEAR(crossings, 852, 30) << "426 Hz crosses zero 852 times a second";
  // The window opens 400 samples, 50 ms, after the nominal end of the tone, so a slightly late
  // edge does not count as loud. It is capped at the recording's size because the answer may end
  // the ringing phase first.
  size_t loud = 0;
  for (size_t i = first + 8400; i < std::min(heard.size(), first + 16000); ++i) loud += std::abs(heard[i]) >= 64;
  EXPECT_EQ(loud, 0u) << "the pause after the tone";
}

// The digits have to survive both directions: the application's request becomes audio in RTP, SIPp
// sends the packets back, and the recording of the received channel is decoded again. The -mp and
// -mi options set the port and address where SIPp takes the media.
TEST_F(SipLineHostTest, DigitsTheApplicationSendsComeBackFromAnEchoingPeer) {
  const uint16_t mediaPort = FreePort();
  sipp_.Start(Scenario(std::string(kReceiveInvite) + Answer("200 OK", true) + "  <recv request=\"ACK\"/>\n" +
                       "  <recv request=\"BYE\"/>\n"
                       "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                       "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
                       "  <Reference variables=\"from,contact\"/>\n"),
              "u1", sippPort_, "", 1, {"-rtp_echo", "-mp", std::to_string(mediaPort), "-mi", "127.0.0.1"});
  ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
  const std::string recording = scratch_ + "/heard.alaw";
  const std::string said = SipCall("--call 1234 --digits 1590*# --record " + recording + " --hangup-after 3");
  EXPECT_EQ(status_, 0) << said;
  EXPECT_EQ(DigitsHeard(recording), "1590*#") << said;
}

// SIPp as UAC: an INVITE to the line's user 77 (with `extra` headers),
// answered by the application and cleared by it.
std::string IncomingCall(const std::string& extra) {
  // `extra` stands directly before Content-Type, so it must be empty or hold whole header lines
  // that each end in a newline. The 100 and 180 are optional, but the scenario cannot go on
  // without the 200. The ACK copies To from that response because the line's tag is first found
  // there.
  return Scenario("  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
                  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                  "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                  "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
                  "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
                  extra + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + std::string(kSdp) +
                  "]]></send>\n"
                  "  <recv response=\"100\" optional=\"true\"/>\n"
                  "  <recv response=\"180\" optional=\"true\"/>\n"
                  "  <recv response=\"200\"/>\n"
                  "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
                  "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                  "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                  "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                  "  <recv request=\"BYE\"/>\n"
                  "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                  "[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n");
}

TEST_F(SipLineHostTest, AnIncomingCallCarriesTheCalledAndCallingUser) {
  // SipCall returns only when the call is over, so it runs beside the test while SIPp places the
  // call. `said_` and `status_` may be read only after the join. The wait that follows uses
  // EXPECT, because leaving the test with the thread still joinable would terminate the process.
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 1"); });
  // SIPp calls once sipcall has configured the line.
  EXPECT_TRUE(WaitUdpBound(linePort_));
  sipp_.Start(IncomingCall(""), "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // In front of the digits stand the number's Q.931 octets: 0x81 for the called number is unknown
  // type in the ISDN plan, and the calling number's second octet 0x81 allows presentation. The
  // calling user is letters, which must pass unchanged.
  EXPECT_NE(said_.find("CONNECT_IND called <0x81>77 calling <0x00><0x81>sipp"), std::string::npos) << said_;
  EXPECT_NE(said_.find("INFO_IND 0x8005"), std::string::npos) << said_;
  EXPECT_EQ(said_.find("INFO_IND 0x0074"), std::string::npos) << "redirected without History-Info: " << said_;
  EXPECT_NE(said_.find("CONNECT_ACTIVE_IND"), std::string::npos) << said_;
}

TEST_F(SipLineHostTest, HistoryInfoGivesTheRedirectingNumberWithItsReason) {
  std::thread application([&] { said_ = SipCall("--answer --hangup-after 1"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  // The reason sits escaped inside the URI: SIP%3Bcause%3D302 reads SIP;cause=302. The value ends
  // in a newline because IncomingCall inserts it as a whole header line.
  sipp_.Start(IncomingCall("History-Info: <sip:77@127.0.0.1?Reason=SIP%3Bcause%3D302%3Btext%3D%22Moved%22>;index=1\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  // {0x01, 0x00, reason 0x8F (302)} and the To user "77".
  EXPECT_NE(said_.find("INFO_IND 0x0074 0x01 0x00 0x8F 0x37 0x37"), std::string::npos) << said_;
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST_F(SipLineHostTest, ACancelAfterRingingReachesTheApplicationAsTheEndOfTheCall) {
  // The 20 s answer delay keeps the call ringing, so the CANCEL arrives before there is anything
  // to clear with a BYE.
  std::thread application([&] { said_ = SipCall("--answer --answer-after 20 --hangup-after 1"); });
  EXPECT_TRUE(WaitUdpBound(linePort_));
  const std::string via = "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n";
  const std::string from = "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n";
  // A CANCEL must match its INVITE, so it repeats the INVITE's Via with the same branch, the same
  // From and a To without a tag. The 180 is mandatory here because the CANCEL follows it. The line
  // then owes two answers, 200 for the CANCEL and 487 for the INVITE, and the ACK of the 487 again
  // uses the INVITE's branch.
  sipp_.Start(Scenario("  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n" + via +
                       from +
                       "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
                       "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
                       "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
                       std::string(kSdp) +
                       "]]></send>\n"
                       "  <recv response=\"100\" optional=\"true\"/>\n"
                       "  <recv response=\"180\"/>\n"
                       "  <send><![CDATA[\nCANCEL sip:77@127.0.0.1:[remote_port] SIP/2.0\n[last_Via:]\n" +
                       from +
                       "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n"
                       "Content-Length: 0\n\n]]></send>\n"
                       "  <recv response=\"200\"/>\n"
                       "  <recv response=\"487\"/>\n"
                       "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n[last_Via:]\n" +
                       from +
                       "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"),
              "u1", sippPort_, "127.0.0.1:" + std::to_string(linePort_));
  application.join();
  EXPECT_EQ(status_, 0) << said_;
  EXPECT_NE(said_.find("CONNECT_IND"), std::string::npos) << said_;
  // The cause is left open, since only the end of the call matters here. The next check makes sure
  // that the call never became active.
  EXPECT_NE(said_.find("DISCONNECT_IND 0x"), std::string::npos) << said_;
  EXPECT_EQ(said_.find("CONNECT_ACTIVE_IND"), std::string::npos) << said_;
}

}  // namespace
}  // namespace morvane
