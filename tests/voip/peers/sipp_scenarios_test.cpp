// ctest-labels: sipline sippeers voip
// Every scenario file the SIP line tests use, run SIPp to SIPp so that it
// is known to work before a test meets our driver with it: each pair ends
// as the scenarios say (both sides 0, or the caller failing on a refusal)
// and the caller saw the responses that make the row.
#include <gtest/gtest.h>

#include "tests/voip/peers/peer_test_env.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::peers {
namespace {

struct Pair {
  const char* caller;
  const char* callee;
  int callerExit;
  std::vector<std::string> callerReceived;  // start lines, in order of arrival
};

class SippScenarioTest : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override { MORVANE_SKIP_UNLESS(SippMissing()); }
  void TearDown() override {
    KeepOnFailure(caller_.process());
    KeepOnFailure(callee_.process());
  }
  SippPeer caller_;
  SippPeer callee_;
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.caller << " -> " << pair.callee; }

// What `sipp` received, in order, retransmissions once: a response's start
// line with the method of its CSeq, a request's method.
std::vector<std::string> ReceivedStartLines(const SippPeer& sipp) {
  std::vector<std::string> lines;
  for (const std::string& message : sipp.Received("")) {
    const bool response = message.rfind("SIP/2.0 ", 0) == 0;
    std::string line = message.substr(0, message.find(response ? '\n' : ' '));
    const size_t cseq = message.find("\nCSeq:");
    if (response && cseq != std::string::npos) {
      const size_t end = message.find('\n', cseq + 1);
      const std::string value = message.substr(cseq + 1, end == std::string::npos ? end : end - cseq - 1);
      line += " (" + value.substr(value.rfind(' ') + 1) + ")";
    }
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

TEST_P(SippScenarioTest, RunsAgainstItsCounterpart) {
  const Pair& pair = GetParam();
  SippOptions callee = Uas(pair.callee, "line");
  callee.callMs = 300;  // the callee that clears does so after 300 ms
  callee.rtpEcho = true;
  ASSERT_TRUE(callee_.Start(callee));
  ASSERT_TRUE(callee_.Listening()) << callee_.Report();
  SippOptions caller = Uac(pair.caller, callee_.HostPort(), "line");
  caller.callMs = 100;
  ASSERT_TRUE(caller_.Start(caller));
  EXPECT_EQ(caller_.Wait(), pair.callerExit) << caller_.Report();
  EXPECT_EQ(callee_.Wait(), 0) << callee_.Report();
  EXPECT_EQ(ReceivedStartLines(caller_), pair.callerReceived) << caller_.Report();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SippScenarioTest,
    ::testing::Values(
        Pair{"uac_call_bye", "uas_ring_answer", 0, {"SIP/2.0 180 Ringing (INVITE)", "SIP/2.0 200 OK (INVITE)", "SIP/2.0 200 OK (BYE)"}},
        Pair{"uac_call_wait_bye", "uas_ring_answer_bye", 0, {"SIP/2.0 180 Ringing (INVITE)", "SIP/2.0 200 OK (INVITE)", "BYE"}},
        Pair{"uac_call_bye", "uas_busy", 1,
             {"SIP/2.0 100 Trying (INVITE)", "SIP/2.0 486 Busy Here (INVITE)"}},
        Pair{"uac_call_bye", "uas_not_found", 1,
             {"SIP/2.0 100 Trying (INVITE)", "SIP/2.0 404 Not Found (INVITE)"}},
        Pair{"uac_cancel_after_180", "uas_ring_wait_cancel", 0,
             {"SIP/2.0 180 Ringing (INVITE)", "SIP/2.0 200 OK (CANCEL)", "SIP/2.0 487 Request Terminated (INVITE)"}}),
    [](const ::testing::TestParamInfo<Pair>& info) {
      return std::string(info.param.caller) + "_" + info.param.callee;
    });

}  // namespace
}  // namespace morvane::peers
