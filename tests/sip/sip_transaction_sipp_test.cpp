// ctest-labels: siptxn voip
// SIPp as an independent peer of the transports and transactions, over UDP
// and over TCP (one connection, -t t1): as UAC it sends OPTIONS, which the
// test user answers with 200, and an INVITE, answered with 486, which SIPp
// acknowledges (the ACK must end our server transaction); as UAS it answers
// our OPTIONS with 200 and our INVITE with 486 and must receive our ACK.
// SIPp parses everything we send, so its success also says our messages
// are SIP to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::TransactionTest;

bool HaveSipp() { return std::system("command -v sipp >/dev/null 2>&1") == 0; }

const char kUacScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options, then a busy invite">
  <send retrans="500"><![CDATA[
OPTIONS sip:line@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:line@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
  <send retrans="500"><![CDATA[
INVITE sip:line@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:line@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 2 INVITE
Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="100" optional="true"/>
  <recv response="486"/>
  <send><![CDATA[
ACK sip:line@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 ACK
Max-Forwards: 70
Content-Length: 0

]]></send>
</scenario>
)";

const char kUasScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answers options, refuses the invite">
  <recv request="OPTIONS"/>
  <send><![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="INVITE"/>
  <send><![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK"/>
</scenario>
)";

class SippTest : public TransactionTest {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
    TransactionTest::SetUp();
    char dir[] = "/tmp/morvane-sipp-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    onRequest_ = [](sip_Message* request) {
      const int code = request->start.method.index == kMethodInvite ? 486 : 200;
      EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(request, code)));
    };
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    if (HaveSipp()) TransactionTest::TearDown();
  }

  // Starts SIPp on `sippPort` with a scenario; `target` "" for a UAS.
  void StartSipp(const char* scenario, const std::string& transport, uint16_t sippPort, const std::string& target) {
    const std::string file = dir_ + "/scenario.xml";
    std::ofstream(file) << scenario;
    std::vector<std::string> args = {"sipp", "-sf", file, "-t", transport, "-i", "127.0.0.1", "-p",
                                     std::to_string(sippPort), "-m", "1", "-timeout", "20s", "-timeout_error",
                                     "-nostdin", "-trace_err", "-error_file", dir_ + "/errors.log"};
    if (!target.empty()) args.push_back(target);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) _exit(126);
      int log = ::open((dir_ + "/sipp.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("sipp", argv.data());
      _exit(127);
    }
  }

  // Whether the port has a socket of SIPp's kind on it yet.
  static bool Listening(const std::string& transport, uint16_t port) {
    const bool udp = transport == "u1";
    std::ifstream table(udp ? "/proc/net/udp" : "/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof(hex), ":%04X", port);
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream cells(line);
      std::string slot, local, remote, state;
      cells >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.substr(local.size() - 5) == hex && (udp || state == "0A")) return true;
    }
    return false;
  }

  // Runs our worker while SIPp works; its exit status.
  int WaitForSipp() {
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      RunWorkerUntilIdle();
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        RunWorkerUntilIdle();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }
  std::string Log() {
    std::ifstream in(dir_ + "/sipp.log");
    std::ifstream errors(dir_ + "/errors.log");
    std::stringstream s;
    s << in.rdbuf() << "\n--- errors ---\n" << errors.rdbuf();
    return s.str();
  }

  void SippCallsUs(const std::string& transport) {
    const uint16_t sippPort = FreePort();
    StartSipp(kUacScenario, transport, sippPort, "127.0.0.1:" + std::to_string(port_));
    ASSERT_EQ(WaitForSipp(), 0) << Log();
    ASSERT_EQ(dispatched_.size(), 2u);  // the OPTIONS and the INVITE; the ACK stays in its transaction
    EXPECT_EQ(dispatched_[0]->start.method.index, kMethodOptions);
    EXPECT_EQ(dispatched_[1]->start.method.index, kMethodInvite);
    // The ACK confirmed the INVITE's transaction: it ends 5 s later, while
    // the OPTIONS' waits out its 32 s.
    AdvanceClockAndRun(6000);
    EXPECT_EQ(sip_TransactionCount(), 1u);
  }

  void WeCallSipp(const std::string& transport) {
    const uint16_t sippPort = FreePort();
    StartSipp(kUasScenario, transport, sippPort, "");
    for (int i = 0; i < 5000 && !Listening(transport, sippPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Listening(transport, sippPort)) << Log();
    const std::string uri = "sip:sipp@127.0.0.1:" + std::to_string(sippPort) +
                            (transport == "t1" ? ";transport=tcp" : "");
    ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", uri, "sipp-call"), OnResponse, this));
    ASSERT_TRUE(sip_test::RunUntil([&] { return responses_.size() == 1; })) << Log();
    EXPECT_EQ(responses_[0]->start.statusCode, 200);
    ASSERT_TRUE(sip_TransactionCreateClient(Request("INVITE", "", uri, "sipp-call"), OnResponse, this));
    EXPECT_EQ(WaitForSipp(), 0) << Log();  // it ends once our ACK came
    ASSERT_EQ(responses_.size(), 2u);
    EXPECT_EQ(responses_[1]->start.statusCode, 486);
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(SippTest, SippAsUacOverUdp) { SippCallsUs("u1"); }
TEST_F(SippTest, SippAsUacOverTcp) { SippCallsUs("t1"); }
TEST_F(SippTest, SippAsUasOverUdp) { WeCallSipp("u1"); }
TEST_F(SippTest, SippAsUasOverTcp) { WeCallSipp("t1"); }

}  // namespace
}  // namespace morvane
