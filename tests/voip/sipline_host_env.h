// A SIP line in a started host, configured and driven by tools/sipcall
// through the control device, with SIPp on 127.0.0.1 as the far end: the
// fixture, SIPp's SDP and the scenario pieces the host tests share.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/sip/sip_transaction_env.h"
#include "tests/sip/sipp_env.h"
#include "tests/support/host_process.h"

namespace morvane::sip_test {

using testing_support::HostProcess;
using testing_support::ScratchDir;

inline const char kSdp[] =
    "v=0\n"
    "o=sipp 1 1 IN IP4 [local_ip]\n"
    "s=-\n"
    "c=IN IP4 [local_ip]\n"
    "t=0 0\n"
    "m=audio [media_port] RTP/AVP 8 0\n"
    "a=rtpmap:8 PCMA/8000\n"
    "a=rtpmap:0 PCMU/8000\n";

inline std::string Scenario(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"line\">\n" + body + "</scenario>\n";
}

inline std::string Answer(const std::string& status, bool sdp = false) {
  return "  <send><![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n" +
         (sdp ? "Content-Type: application/sdp\n" : "") + "Content-Length: [len]\n\n" + (sdp ? kSdp : "") +
         "]]></send>\n";
}

// SIPp's BYE in the dialog of the line's INVITE.
inline const char kBye[] =
    "  <send retrans=\"500\"><![CDATA[\nBYE [$contact] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
    "[last_Call-ID:]\nCSeq: 2 BYE\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
    "Content-Length: 0\n\n]]></send>\n"
    "  <recv response=\"200\"/>\n";

inline const char kReceiveInvite[] =
    "  <recv request=\"INVITE\">\n    <action>\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
    "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\"/>\n"
    "    </action>\n  </recv>\n";

// Whether a UDP socket is bound to the port on this machine (the line's
// user agent, once sipcall has configured it), waiting a bounded time.
inline bool WaitUdpBound(uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (int i = 0; i < 15000; ++i) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream cells(line);
      std::string slot, local;
      cells >> slot >> local;
      if (local.size() > 5 && local.substr(local.size() - 5) == hex) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SipLineHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
    scratch_ = ScratchDir();
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    ASSERT_TRUE(sipp_.ready());
    sippPort_ = FreePort();
    linePort_ = FreePort();
    ASSERT_NE(sippPort_, 0);
    ASSERT_NE(linePort_, 0);
  }
  void TearDown() override {
    // What SIPp sent and received tells which side ended a failed call.
    if (HasFailure()) std::cerr << "SIPp's side of the failed test:\n" << sipp_.Log() << "\n";
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
      // The calls, the lines and the SIP library are gone when the host
      // unloads.
      const std::string log = host_->Stderr();
      EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
  }

  // Runs sipcall with the line configured against SIPp; its output.
  std::string SipCall(const std::string& options) {
    const std::string output = scratch_ + "/sipcall.out";
    const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/sipcall --socket " + host_->Socket() +
                                " --configure --set 94=LO --set 95=" + std::to_string(linePort_) +
                                " --set 98=127.0.0.1 --set 101=" + std::to_string(sippPort_) +
                                " --set 102=line --codecs 0,3 " + options + " >" + output + " 2>&1";
    status_ = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream said;
    said << in.rdbuf();
    return said.str();
  }

  std::string scratch_;
  std::unique_ptr<HostProcess> host_;
  SippRun sipp_;
  uint16_t sippPort_ = 0;
  uint16_t linePort_ = 0;
  int status_ = -1;
  std::string said_;
};

}  // namespace morvane::sip_test
