// ctest-labels: sipline voip host
// Two SIP lines, each in a started host of its own and driven through its
// control device by tools/sipcall, behind kamailio as registrar and
// record-routing proxy: both lines register (401, then 200; line A asks
// coturn for its address first), line A calls line B's user, meets a 407,
// goes again with Proxy-Authorization, and line B's application takes the
// call. What A's application sends in DATA_B3 (DTMF digits, or a 1 kHz tone
// where the codec does not carry DTMF faithfully) is what B's application
// records, per codec. A's BYE follows the recorded route. The run's
// traffic is captured on the loopback interface with dumpcap and left at
// build/e2e/sip-call.pcapng; tshark decodes it with no warnings.
#include <gtest/gtest.h>
#include <spandsp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/host_process.h"
#include "tests/voip/peers/audio.h"
#include "tests/voip/peers/coturn.h"
#include "tests/voip/peers/kamailio.h"
#include "tests/voip/peers/loopback_capture.h"
#include "tests/voip/peers/peer_test_env.h"

namespace morvane::peers {
namespace {

using testing_support::HostProcess;
using testing_support::ScratchDir;

struct Line {
  std::string user;
  std::string password;
  uint16_t port = 0;
  uint16_t rtpLow = 0;
};

constexpr uint16_t kRtpSpan = 40;

class SipLineKamailioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_SKIP_UNLESS(KamailioMissing());
    MORVANE_SKIP_UNLESS(CoturnMissing());
    ASSERT_TRUE(kamailio_.Start()) << kamailio_.Report();
    ASSERT_TRUE(coturn_.Start()) << coturn_.Report();
    scratch_ = ScratchDir();
    // RTP ports of the lines in a range of their own (SIPRtpLow/High), so
    // that the capture can be limited to this run's ports; below the
    // ephemeral ports, and never past the top of the port space (a base
    // that wrapped there gave RTCP port 1745).
    const uint16_t rtpBase = uint16_t(20000 + (::getpid() % 150) * 2 * kRtpSpan);
    a_ = {"alice", "Alice-pw1", FreeLoopbackPort(), rtpBase};
    b_ = {"bob", "Bob-pw2", FreeLoopbackPort(), uint16_t(rtpBase + kRtpSpan)};
    ASSERT_NE(a_.port, 0);
    ASSERT_NE(b_.port, 0);
    hostA_ = StartHost("a");
    hostB_ = StartHost("b");
    ASSERT_TRUE(hostA_->WaitReady()) << hostA_->Stderr();
    ASSERT_TRUE(hostB_->WaitReady()) << hostB_->Stderr();
  }
  void TearDown() override {
    for (auto* host : {&hostA_, &hostB_}) {
      if (!*host) continue;
      EXPECT_EQ((*host)->Stop(), 0) << (*host)->Stderr();
      const std::string log = (*host)->Stderr();
      EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    KeepOnFailure(kamailio_.process());
    KeepOnFailure(coturn_.process());
  }

  std::unique_ptr<HostProcess> StartHost(const std::string& name) const {
    std::filesystem::create_directories(scratch_ + "/" + name);
    return std::make_unique<HostProcess>(scratch_ + "/" + name);
  }

  // The capture filter: the proxy, STUN, both lines and their RTP/RTCP
  // (not the name lookups of other programs that happen to use a port of
  // the range).
  std::string Filter() const {
    return "udp and not port 53 and (port " + std::to_string(kamailio_.port()) + " or port " + std::to_string(coturn_.port()) +
           " or port " + std::to_string(a_.port) + " or port " + std::to_string(b_.port) + " or portrange " +
           std::to_string(a_.rtpLow) + "-" + std::to_string(b_.rtpLow + kRtpSpan) + ")";
  }

  // sipcall on `host` with `line` configured against kamailio (and coturn
  // for line A); its output. `status` gets the exit status.
  std::string SipCall(HostProcess& host, const Line& line, const std::string& codecs, const std::string& options,
                      int* status) {
    const std::string proxy = std::to_string(kamailio_.port());
    std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/sipcall --socket " + host.Socket() +
                          " --configure --set 94=LO --set 95=" + std::to_string(line.port) +
                          " --set 96=" + std::to_string(line.rtpLow) +
                          " --set 97=" + std::to_string(line.rtpLow + kRtpSpan - 2) +
                          " --set 98=127.0.0.1 --set 100=127.0.0.1 --set 101=" + proxy + " --set 102=" + line.user +
                          " --set 103=" + line.password + " --set 104=127.0.0.1 --set 105=" + proxy +
                          " --set 106=" + line.user + " --set 107=" + line.password;
    if (&line == &a_) command += " --set 108=127.0.0.1 --set 109=" + std::to_string(coturn_.port());
    const std::string output = scratch_ + "/" + line.user + ".out";
    command += " --codecs " + codecs + " " + options + " >" + output + " 2>&1";
    *status = std::system(command.c_str());
    return ReadFileText(output);
  }

  KamailioPeer kamailio_{Users()};
  CoturnPeer coturn_;
  std::string scratch_;
  Line a_;
  Line b_;
  std::unique_ptr<HostProcess> hostA_;
  std::unique_ptr<HostProcess> hostB_;

 private:
  static KamailioOptions Users() {
    KamailioOptions options;
    options.users = {{"alice", "Alice-pw1"}, {"bob", "Bob-pw2"}};
    return options;
  }
};

// One call from A to B per codec row (the SIPCodecs row numbers: 0 PCMU,
// 1 GSM, 2 G.723.1, 3 PCMA, 4 G.729, 7 G.726-32).
struct CodecCase {
  const char* name;
  const char* row;
  const char* digits;  // sent as DTMF; empty: a 1 kHz tone instead
};
const CodecCase kCodecCases[] = {
    {"PCMA", "3", "1590*#"}, {"PCMU", "0", "2486"},  {"G726-32", "7", "37*0"},
    {"GSM", "1", ""},        {"G729", "4", ""},      {"G723", "2", ""},
};

TEST_F(SipLineKamailioTest, LinesRegisterAndCallEachOtherThroughTheChallengingProxyPerCodec) {
  LoopbackCapture capture;
  const std::string pcap = std::string(MORVANE_BINARY_DIR) + "/e2e/sip-call.pcapng";
  const bool capturing = CaptureMissing().empty() && capture.Start(pcap, Filter());
  if (!capturing) std::fprintf(stderr, "no capture: %s\n", (CaptureMissing() + capture.Report()).c_str());
  capture.Decode(test_support::TsharkPorts()
                     .Carry(kamailio_.port(), "sip")
                     .Carry(a_.port, "sip")
                     .Carry(b_.port, "sip")
                     .Carry(coturn_.port(), "stun")
                     .CarryMedia(a_.rtpLow, uint16_t(b_.rtpLow + kRtpSpan)));

  for (const CodecCase& c : kCodecCases) {
    SCOPED_TRACE(c.name);
    const std::string recording = scratch_ + "/heard-" + c.name + ".alaw";
    int statusB = -1;
    std::string saidB;
    std::filesystem::remove(scratch_ + "/bob.out");
    std::thread answering([&] {
      saidB = SipCall(*hostB_, b_, c.row, "--answer --record " + recording + " --hangup-after 10", &statusB);
    });
    // A calls once B's application listens on its line and the line is
    // bound at the registrar.
    const bool bound = PollUntil(
        [&] {
          return ReadFileText(scratch_ + "/bob.out").find("listening") != std::string::npos &&
                 kamailio_.Registered("bob");
        },
        std::chrono::seconds(15));
    int statusA = -1;
    // A short pause first: the receiving line may take the first packets
    // while its B3 connection is still coming up.
    const std::string send = *c.digits ? std::string("--digits ,,,") + c.digits : std::string("--tone 1000");
    const std::string saidA = bound ? SipCall(*hostA_, a_, c.row, "--call bob " + send + " --hangup-after 3", &statusA)
                                    : std::string("bob never registered");
    answering.join();
    EXPECT_TRUE(bound) << kamailio_.Kamcmd("ul.dump") << kamailio_.Report();
    EXPECT_EQ(statusA, 0) << saidA;
    EXPECT_EQ(statusB, 0) << saidB;
    EXPECT_NE(saidA.find("CONNECT_ACTIVE_IND"), std::string::npos) << saidA;
    EXPECT_NE(saidB.find("CONNECT_IND called <0x81>bob"), std::string::npos) << saidB;
    EXPECT_NE(saidB.find("DISCONNECT_IND 0x3490"), std::string::npos) << "A cleared the call: " << saidB;
    EXPECT_TRUE(kamailio_.Registered("alice")) << kamailio_.Kamcmd("ul.dump");
    const std::vector<int16_t> heard = LineRecordingSamples(recording);
    if (*c.digits) {
      EXPECT_EQ(DetectDigits(heard), c.digits) << saidA << saidB;
    } else {
      EXPECT_GE(ToneMs(heard, 1000), 1500) << "two seconds of 1 kHz sent; " << heard.size() << " samples heard";
    }
  }
  if (!capturing) return;
  capture.Stop();

  // Both lines registered: challenged with 401, then bound with 200.
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    const std::string answers = capture.Fields("sip.CSeq.method == \"REGISTER\" && sip.Status-Code && sip.to.user == \"" +
                                                   std::string(user) + "\"",
                                               "-e sip.Status-Code");
    const size_t first401 = answers.find("401");
    EXPECT_NE(first401, std::string::npos) << answers;
    EXPECT_NE(answers.find("200", first401), std::string::npos) << answers;
  }
  // Line A asked coturn for its address, and had it (the binding request
  // carries no magic cookie: tshark names it classic STUN).
  EXPECT_FALSE(capture.Fields("classicstun.type == 0x0101 && udp.srcport == " + std::to_string(coturn_.port()),
                              "-e frame.number")
                   .empty());
  // Each call: 407 to A's first INVITE, then the INVITE with credentials.
  const std::string challenged = capture.Fields("sip.Status-Code == 407", "-e sip.CSeq.method");
  EXPECT_NE(challenged.find("INVITE"), std::string::npos) << challenged;
  const std::string credentials =
      capture.Fields("sip.Method == \"INVITE\" && udp.dstport == " + std::to_string(kamailio_.port()),
                     "-e sip.Proxy-Authorization");
  EXPECT_NE(credentials.find("Digest username=\"alice\""), std::string::npos) << credentials;
  // A's BYE goes to the proxy with the recorded route (lr).
  const std::string byes = capture.Fields(
      "sip.Method == \"BYE\" && udp.srcport == " + std::to_string(a_.port), "-e sip.Route -e sip.r-uri");
  EXPECT_NE(byes.find("<sip:127.0.0.1:" + std::to_string(kamailio_.port()) + ";lr"), std::string::npos) << byes;
  // The media: RTP and RTCP both ways, found from the SDP.
  EXPECT_FALSE(capture.Fields("rtp", "-e rtp.p_type").empty());
  EXPECT_FALSE(capture.Fields("rtcp", "-e rtcp.pt").empty());
  EXPECT_FALSE(capture.Fields("sdp", "-e sdp.media").empty());
  // And tshark meets nothing it would warn about.
  const std::string warned =
      capture.Fields("_ws.expert.severity >= \"Warning\"", "-e frame.number -e _ws.expert.message");
  EXPECT_TRUE(warned.empty()) << warned;
}

}  // namespace
}  // namespace morvane::peers
