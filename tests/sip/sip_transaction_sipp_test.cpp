// ctest-labels: siptxn voip
// SIPp as an independent peer of the transports and transactions, over UDP
// and over TCP (one connection, -t t1): as UAC it sends OPTIONS, which the
// test user answers with 200, and an INVITE, answered with 486, which SIPp
// acknowledges (the ACK must end our server transaction); as UAS it answers
// our OPTIONS with 200 and our INVITE with 486 and must receive our ACK.
// Over TCP SIPp also writes two requests in one segment, both answered.
// SIPp parses everything we send, so its success also says our messages
// are SIP to it; tshark must also decode every message of each run.

#include <gtest/gtest.h>

#include <string>

#include "tests/sip/sip_transaction_env.h"
#include "tests/sip/sipp_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::HaveSipp;
using sip_test::TransactionTest;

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

// Two requests written in one send: over TCP one segment carries both.
// SIPp ends what it sends with a single line break, so the second request
// has a body ("hello" and that line break) to end its head.
const char kTwoInOneScenario[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="two requests in one segment">
  <send><![CDATA[
OPTIONS sip:line@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[pid]-[call_number]-one
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:line@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

OPTIONS sip:line@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[pid]-[call_number]-two
From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
To: <sip:line@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 2 OPTIONS
Max-Forwards: 70
Content-Type: text/plain
Content-Length: 7

hello
]]></send>
  <recv response="200"/>
  <recv response="200"/>
</scenario>
)";

const std::string kUasScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answers options, refuses the invite">
  <recv request="OPTIONS"/>
)" + sip_test::SippReply("200 OK") + "  <recv request=\"INVITE\"/>\n" +
                                  sip_test::SippReply("486 Busy Here") +
                                  "  <recv request=\"ACK\"/>\n</scenario>\n";

class SippTest : public TransactionTest {
 protected:
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "SIPp is not installed (scripts/setup installs sip-tester)";
    TransactionTest::SetUp();
    ASSERT_TRUE(sipp_.ready());
    onRequest_ = [](sip_Message* request) {
      const int code = request->start.method.index == kMethodInvite ? 486 : 200;
      EXPECT_TRUE(sip_TransactionSendResponse(sip_MessageCreateResponse(request, code)));
    };
  }
  void TearDown() override {
    if (HaveSipp()) TransactionTest::TearDown();
  }

  void SippCallsUs(const std::string& transport) {
    sipp_.Start(kUacScenario, transport, FreePort(), "127.0.0.1:" + std::to_string(port_));
    ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
    ASSERT_EQ(dispatched_.size(), 2u);  // the OPTIONS and the INVITE; the ACK stays in its transaction
    EXPECT_EQ(dispatched_[0]->start.method.index, kMethodOptions);
    EXPECT_EQ(dispatched_[1]->start.method.index, kMethodInvite);
    // The ACK confirmed the INVITE's transaction: it ends 5 s later, while
    // the OPTIONS' waits out its 32 s.
    AdvanceClockAndRun(6000);
    EXPECT_EQ(sip_TransactionCount(), 1u);
    ExpectCleanSipDecode();
  }

  void WeCallSipp(const std::string& transport) {
    const uint16_t sippPort = FreePort();
    sipp_.Start(kUasScenario, transport, sippPort, "");
    ASSERT_TRUE(sipp_.WaitListening()) << sipp_.Log();
    const std::string uri = "sip:sipp@127.0.0.1:" + std::to_string(sippPort) +
                            (transport == "t1" ? ";transport=tcp" : "");
    ASSERT_TRUE(sip_TransactionCreateClient(Request("OPTIONS", "", uri, "sipp-call"), OnResponse, this));
    ASSERT_TRUE(sip_test::RunUntil([&] { return responses_.size() == 1; })) << sipp_.Log();
    EXPECT_EQ(responses_[0]->start.statusCode, 200);
    ASSERT_TRUE(sip_TransactionCreateClient(Request("INVITE", "", uri, "sipp-call"), OnResponse, this));
    EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Log();  // it ends once our ACK came
    ASSERT_EQ(responses_.size(), 2u);
    EXPECT_EQ(responses_[1]->start.statusCode, 486);
    ExpectCleanSipDecode();
  }

  sip_test::SippRun sipp_;
};

TEST_F(SippTest, SippAsUacOverUdp) { SippCallsUs("u1"); }
TEST_F(SippTest, SippAsUacOverTcp) { SippCallsUs("t1"); }
TEST_F(SippTest, SippAsUasOverUdp) { WeCallSipp("u1"); }
TEST_F(SippTest, SippSendsTwoRequestsInOneTcpSegment) {
  sipp_.Start(kTwoInOneScenario, "t1", FreePort(), "127.0.0.1:" + std::to_string(port_));
  ASSERT_EQ(sipp_.Wait(), 0) << sipp_.Log();
  ASSERT_EQ(dispatched_.size(), 2u);
  EXPECT_EQ(dispatched_[0]->cseq.number, 1u);
  EXPECT_EQ(dispatched_[1]->cseq.number, 2u);
  EXPECT_EQ(sip_test::Str(dispatched_[1]->body), "hello\r\n");
  ExpectCleanSipDecode();
}
TEST_F(SippTest, SippAsUasOverTcp) { WeCallSipp("t1"); }

}  // namespace
}  // namespace morvane
