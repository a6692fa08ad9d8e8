// ctest-labels: soak voip host
// Many calls through a started host: SIPp as UAC calls a SIP line 1,000
// times, one call after the other, a CAPI application answers every one and
// SIPp clears it with BYE. Every call must succeed on both sides, and the
// host must unload with an empty leak report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/sip/sip_transaction_env.h"
#include "tests/sip/sipp_env.h"
#include "tests/support/host_process.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::HaveSipp;
using sip_test::SippRun;
using testing_support::HostProcess;
using testing_support::ScratchDir;

// Three parties run at once: the host process, a thread that blocks while sipcall serves its
// calls, and SIPp started from the test's own thread. The kernel's UDP socket table tells the test
// when the line is up, and SIPp starts after that wait. Both programs get the same call count, so
// neither is left expecting more calls than the other makes. The results are read in order:
// sipcall's status and output after the join, the host's leak report after the stop.
constexpr int kCalls = 1000;

// The 100 and 180 are optional, but without a 200 the call fails. ACK and BYE copy To from the
// last message received, because the tag the line put there identifies the dialog. INVITE and BYE
// are resent over UDP until answered; ACK gets no response, so it has no retrans.
const std::string kUac =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"calls\">\n"
    "  <send retrans=\"500\"><![CDATA[\nINVITE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
    "To: <sip:77@127.0.0.1:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
    "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
    "Content-Type: application/sdp\nContent-Length: [len]\n\n"
    "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 8\n"
    "a=rtpmap:8 PCMA/8000\n]]></send>\n"
    "  <recv response=\"100\" optional=\"true\"/>\n"
    "  <recv response=\"180\" optional=\"true\"/>\n"
    "  <recv response=\"200\" rtd=\"true\"/>\n"
    "  <send><![CDATA[\nACK sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
    "[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "  <pause milliseconds=\"40\"/>\n"
    "  <send retrans=\"500\"><![CDATA[\nBYE sip:77@127.0.0.1:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
    "[last_To:]\nCall-ID: [call_id]\nCSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
    "  <recv response=\"200\"/>\n"
    "</scenario>\n";

TEST(SipLineCallsSoak, AThousandCallsAnsweredAndClearedLeaveNothingBehind) {
  if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
  const std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  const uint16_t sippPort = FreePort();
  const uint16_t linePort = FreePort();
  const std::string output = scratch + "/sipcall.out";
  // Stays -1, and so fails the check below, unless the thread stores an exit status.
  int status = -1;
  std::thread application([&] {
    // Codec row 3 is PCMA, the one format the scenario offers (payload type 8).
    const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/sipcall --socket " + host.Socket() +
                                " --configure --set 94=LO --set 95=" + std::to_string(linePort) +
                                " --set 98=127.0.0.1 --set 102=line --codecs 3 --answer --hangup-after 60 --calls " +
                                std::to_string(kCalls) + " >" + output + " 2>&1";
    status = std::system(command.c_str());
  });
  // SIPp calls once the line's port is open.
  char hex[8];
  // The table prints ports as four uppercase hex digits: 5060 becomes ":13C4", which fits the
  // buffer with its terminator.
  std::snprintf(hex, sizeof hex, ":%04X", linePort);
  bool bound = false;
  for (int i = 0; i < 15000 && !bound; ++i) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) bound = bound || line.find(hex) != std::string::npos;
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(bound);
  SippRun sipp;
  ASSERT_TRUE(sipp.ready());
  // One call at a time (-l 1) is the real brake: the 40 ms pause alone outlasts the 20 ms spacing
  // of 50 calls a second, so 1,000 calls take at least 40 seconds of the 300 allowed.
  sipp.Start(kUac, "u1", sippPort, "127.0.0.1:" + std::to_string(linePort), kCalls,
             {"-l", "1", "-r", "50", "-timeout", "300s"});
  application.join();
  std::ifstream in(output);
  std::stringstream said;
  said << in.rdbuf();
  const std::string text = said.str();
  // Shows the last 3000 characters; the size test keeps the unsigned subtraction from wrapping on
  // shorter output.
  EXPECT_EQ(status, 0) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_NE(text.find("calls: " + std::to_string(kCalls)), std::string::npos) << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_EQ(host.Stop(), 0);
  // Read after the stop, since leaks are reported at unload.
  const std::string log = host.Stderr();
  EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

}  // namespace
}  // namespace morvane
