// ctest-labels: sipxfer sipline voip host
// A SIP line in a started host as the registrar of its own domain, with
// SIPp on 127.0.0.1 as the phones and tools/sipcall as the CAPI
// application: SIPp registers a contact after the line's 401 challenge,
// then a CAPI call to that user of the domain reaches SIPp at the contact;
// the wildcard with Expires 0 empties the record, and a call to a user
// without a contact ends at once with normal clearing and sends nothing.
// REGISTERs outside the domain or with other credentials are refused, the
// bounds answer 503, and a flood of users stays within them. The run's SIP
// traffic is captured on the loopback interface; tshark decodes it with
// no warnings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/host_process.h"
#include "tests/voip/peers/loopback_capture.h"
#include "tests/voip/peers/peer_test_env.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::peers {
namespace {

using testing_support::HostProcess;
using testing_support::ScratchDir;

constexpr char kDomain[] = "pbx.test";
constexpr char kPassword[] = "Line-pw7";

// SIPp's wait for a final answer of `status`.
std::string Expect(int status) { return "  <recv response=\"" + std::to_string(status) + "\"/>\n"; }

// A REGISTER scenario of SIPp: To and From `user` of `domain` (by default
// the one of the key "domain"), the Contact of the key "contact" and
// Expires of the key "expires". With `challenged` it expects 401 and
// answers it with -au/-ap; then it waits as `ending` says.
std::string RegisterScenario(bool challenged, const std::string& ending, const std::string& user = "[service]",
                             const std::string& domain = "[domain]") {
  const auto request = [&](int cseq, bool credentials) {
    return "  <send retrans=\"500\"><![CDATA[\n"
           "REGISTER sip:" + domain + " SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:" + user + "@" + domain + ">;tag=[pid]reg[call_number]\n"
           "To: <sip:" + user + "@" + domain + ">\n"
           "Call-ID: [call_id]\n"
           "CSeq: " + std::to_string(cseq) + " REGISTER\n"
           "Contact: [contact]\n" +
           (credentials ? "[authentication]\n" : "") +
           "Max-Forwards: 70\n"
           "Expires: [expires]\n"
           "Content-Length: 0\n\n]]></send>\n";
  };
  std::string body = request(1, false);
  if (challenged) body += "  <recv response=\"401\" auth=\"true\"/>\n" + request(2, true);
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"register\">\n" + body + ending +
         "</scenario>\n";
}

class SipRegistrarHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MORVANE_SKIP_UNLESS(SippMissing());
    scratch_ = ScratchDir();
    linePort_ = FreeLoopbackPort();
    ASSERT_NE(linePort_, 0);
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
  }
  void TearDown() override {
    if (!host_) return;
    EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    const std::string log = host_->Stderr();
    EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "the password is in no log";
  }

  // sipcall with `options`; with `configure` it first sets up the line as
  // the registrar of the domain, whose users are its called numbers.
  std::string SipCall(const std::string& options, bool configure = false) {
    const std::string output = scratch_ + "/sipcall.out";
    std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/sipcall --socket " + host_->Socket();
    if (configure)
      command += " --configure --set 94=LO --set 95=" + std::to_string(linePort_) + " --set 98=" + kDomain +
                 " --set 102=line --set 103=" + kPassword + " --set 111=" + kDomain + " --codecs 0,3";
    command += " " + options + " >" + output + " 2>&1";
    status_ = std::system(command.c_str());
    return ReadFileText(output);
  }

  // SIPp registering `user` with `contact` for `expires` seconds, as a
  // scenario written into the scratch directory; its exit status.
  int Register(SippPeer& sipp, const std::string& scenario, const std::string& user, const std::string& contact,
               const std::string& expires, const std::string& password = kPassword, int calls = 1) {
    const std::string file = scratch_ + "/register-" + std::to_string(++scenarios_) + ".xml";
    std::ofstream(file) << scenario;
    SippOptions options;
    options.scenario = file;
    options.target = "127.0.0.1:" + std::to_string(linePort_);
    options.service = user;
    options.calls = calls;
    options.rate = calls > 1 ? 200 : 0;
    options.authUser = "line";
    options.authPassword = password;
    options.keys = {{"domain", kDomain}, {"contact", contact}, {"expires", expires}};
    if (!sipp.Start(options)) return -2;
    return sipp.Wait();
  }

  std::string scratch_;
  uint16_t linePort_ = 0;
  std::unique_ptr<HostProcess> host_;
  int status_ = -1;
  int scenarios_ = 0;
};

TEST_F(SipRegistrarHostTest, ARegisteredContactTakesTheCallsOfItsUserUntilTheWildcardEmptiesItsRecord) {
  LoopbackCapture capture;
  const std::string pcap = scratch_ + "/registrar.pcapng";
  const bool capturing = CaptureMissing().empty() && capture.Start(pcap, "udp and port " + std::to_string(linePort_));
  if (!capturing) std::fprintf(stderr, "no capture: %s\n", (CaptureMissing() + capture.Report()).c_str());

  // Nobody is bound yet: the call ends at once with normal clearing.
  std::string said = SipCall("--call alice --hangup-after 5", true);
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("DISCONNECT_IND 0x3490"), std::string::npos) << said;
  EXPECT_EQ(said.find("CONNECT_ACTIVE_IND"), std::string::npos) << said;

  SippPeer phone;
  ASSERT_TRUE(phone.Start(Uas("uas_ring_answer"))) << phone.process().Report();
  ASSERT_TRUE(phone.Listening()) << phone.process().Report();
  SippPeer registering;
  ASSERT_EQ(Register(registering, RegisterScenario(true, Expect(200)), "alice",
                     "<sip:alice@127.0.0.1:" + std::to_string(phone.port()) + ">", "60"),
            0)
      << registering.Messages();
  const auto bound = registering.Received("SIP/2.0 200");
  ASSERT_EQ(bound.size(), 1u) << registering.Messages();
  EXPECT_NE(bound[0].find("<sip:alice@127.0.0.1:" + std::to_string(phone.port()) + ">;expires=60"), std::string::npos)
      << bound[0];

  said = SipCall("--call alice --hangup-after 1");
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("CONNECT_ACTIVE_IND"), std::string::npos) << said;
  EXPECT_EQ(phone.Wait(), 0) << phone.Messages();
  const auto invites = phone.Received("INVITE ");
  ASSERT_EQ(invites.size(), 1u) << phone.Messages();
  EXPECT_EQ(invites[0].rfind("INVITE sip:alice@127.0.0.1:" + std::to_string(phone.port()) + " SIP/2.0", 0), 0u)
      << invites[0];

  SippPeer clearing;
  ASSERT_EQ(Register(clearing, RegisterScenario(true, Expect(200)), "alice", "*", "0"), 0) << clearing.Messages();
  const auto cleared = clearing.Received("SIP/2.0 200");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].find("Contact:"), std::string::npos) << cleared[0];
  said = SipCall("--call alice --hangup-after 5");
  EXPECT_NE(said.find("DISCONNECT_IND 0x3490"), std::string::npos) << said;
  EXPECT_EQ(said.find("CONNECT_ACTIVE_IND"), std::string::npos) << said;

  if (!capturing) return;
  capture.Stop();
  // The line's port carries SIP whichever port its peers took.
  capture.Decode(test_support::TsharkPorts().Carry(linePort_, "sip"));
  // Both REGISTERs were challenged, then bound; the line sent its one
  // INVITE to the contact.
  const std::string answers =
      capture.Fields("sip.CSeq.method == \"REGISTER\" && sip.Status-Code", "-e sip.Status-Code");
  EXPECT_EQ(answers, "401\n200\n401\n200\n") << answers;
  const std::string sentInvites = capture.Fields("sip.Method == \"INVITE\"", "-e sip.r-uri");
  EXPECT_EQ(sentInvites, "sip:alice@127.0.0.1:" + std::to_string(phone.port()) + "\n") << sentInvites;
  EXPECT_FALSE(capture.Fields("sip", "-e frame.number").empty());
  const std::string notSip = capture.Fields("udp && !sip", "-e frame.number");
  EXPECT_TRUE(notSip.empty()) << "frames tshark does not read as SIP: " << notSip;
  const std::string warned = capture.Fields("_ws.expert.severity >= \"Warning\" || _ws.malformed",
                                            "-e frame.number -e _ws.expert.message");
  EXPECT_TRUE(warned.empty()) << warned;
}

TEST_F(SipRegistrarHostTest, RegistersOutsideTheDomainWithOtherCredentialsOrBeyondTheBoundsAreRefused) {
  SipCall("--call nobody --hangup-after 5", true);
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += std::string(i ? ", " : "") + "<sip:bob@127.0.0.1:" + std::to_string(6000 + i) + ">";
  const struct {
    const char* name;
    std::string scenario;
    std::string contact;
    std::string password;
  } cases[] = {
      {"outside the domain", RegisterScenario(false, Expect(403), "[service]", "other.test"), "<sip:bob@127.0.0.1:6000>",
       kPassword},
      {"another password", RegisterScenario(true, Expect(403)), "<sip:bob@127.0.0.1:6000>", "guessed"},
      {"more contacts than a user may bind", RegisterScenario(true, Expect(503)), nine, kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SippPeer sipp;
    EXPECT_EQ(Register(sipp, c.scenario, "bob", c.contact, "60", c.password), 0) << sipp.Messages();
    EXPECT_TRUE(sipp.Received("SIP/2.0 200").empty()) << sipp.Messages();
  }
}

TEST_F(SipRegistrarHostTest, AFloodOfUsersBindsNoMoreThanTheLineHoldsAndTheRestHear503) {
  SipCall("--call nobody --hangup-after 5", true);
  // Each call of the run registers a user of its own, answering the
  // challenge; the line takes 64 users.
  constexpr int kUsers = 80;
  constexpr int kBound = 64;
  const std::string scenario = RegisterScenario(
      true, "  <recv response=\"200\" optional=\"true\" next=\"done\"/>\n" + Expect(503) + "  <label id=\"done\"/>\n",
      "u[call_number]");
  SippPeer sipp;
  EXPECT_EQ(Register(sipp, scenario, "flood", "<sip:u@127.0.0.1:6500>", "60", kPassword, kUsers), 0)
      << sipp.Messages();
  EXPECT_EQ(sipp.Received("SIP/2.0 200").size(), size_t(kBound));
  EXPECT_EQ(sipp.Received("SIP/2.0 503").size(), size_t(kUsers - kBound));
}

}  // namespace
}  // namespace morvane::peers
