// ctest-labels: sipline voip host
// A SIP line in a started host, driven through its control device by
// tools/sipcall, with baresip as the phone at the far end on 127.0.0.1: per
// codec (G.711 A and mu, G.726-32, GSM) a CAPI call to baresip and one from
// it, with the digits (or, for GSM, a 1 kHz tone) each side sends found in
// what the other side heard; baresip's hold reaches the application as the
// notification "remote hold" (0x79) and its resume as the end of it.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/host_process.h"
#include "tests/voip/peers/audio.h"
#include "tests/voip/peers/baresip.h"
#include "tests/voip/peers/peer_test_env.h"

namespace morvane::peers {
namespace {

using testing_support::HostProcess;
using testing_support::ScratchDir;

struct CodecCase {
  const char* codec;   // baresip's name
  const char* row;     // the line's SIPCodecs row
  const char* digits;  // what each side sends; empty: a 1 kHz tone
  const char* peerFault = nullptr;  // why baresip cannot carry it, if it cannot
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

const CodecCase kCodecs[] = {
    {"PCMA", "3", "1590*#"},
    {"PCMU", "0", "2486"},
    // The line packs G726-32 codewords as RFC 3551 asks, the first in the
    // low bits of an octet (spandsp's G726_PACKING_RIGHT); baresip's g726
    // module packs them high bits first (AAL2, G726_PACKING_LEFT) under the
    // same name, so that neither side hears the other.
    {"G726-32", "7", "37*0",
     "baresip's g726 module packs G726-32 codewords AAL2-style (high bits first), not as RFC 3551 says"},
    {"GSM", "1", ""}};

// What baresip plays: silence until the call is up, then the digits or the
// tone, then silence long enough that its file outlasts the call.
Wav Source(const CodecCase& c) {
  Wav wav;
  wav.samples = Silence(800);
  Append(wav.samples, *c.digits ? Digits(c.digits) : Tone(1000, 2000));
  Append(wav.samples, Silence(10000));
  return wav;
}

class SipLineBaresipTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    MORVANE_SKIP_UNLESS(BaresipMissing(GetParam().codec));
    if (GetParam().peerFault) GTEST_SKIP() << GetParam().peerFault;
    BaresipOptions options;
    options.codec = GetParam().codec;
    options.source = Source(GetParam());
    ASSERT_TRUE(phone_.Start(options)) << phone_.Report();
    scratch_ = ScratchDir();
    linePort_ = FreeLoopbackPort();
    ASSERT_NE(linePort_, 0);
    host_ = std::make_unique<HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
      const std::string log = host_->Stderr();
      EXPECT_EQ(log.find("Memory leaks detected"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    KeepOnFailure(phone_.process());
  }

  // sipcall with the line configured against baresip; its output.
  std::string SipCall(const std::string& options) {
    const std::string output = scratch_ + "/sipcall.out";
    const std::string command = std::string(MORVANE_BINARY_DIR) + "/tools/sipcall --socket " + host_->Socket() +
                                " --configure --set 94=LO --set 95=" + std::to_string(linePort_) +
                                " --set 98=127.0.0.1 --set 101=" + std::to_string(phone_.sipPort()) +
                                " --set 102=line --codecs " + GetParam().row + " " + options + " >" + output + " 2>&1";
    status_ = std::system(command.c_str());
    return ReadFileText(output);
  }

  std::string Send() const {
    return *GetParam().digits ? std::string("--digits ,,,") + GetParam().digits : std::string("--tone 1000");
  }

  // Whether what was heard holds what the other side sent.
  ::testing::AssertionResult HeardWhatWasSent(const std::vector<int16_t>& heard) const {
    if (*GetParam().digits) {
      const std::string digits = DetectDigits(heard);
      if (digits == GetParam().digits) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "digits heard \"" << digits << "\" in " << heard.size() << " samples";
    }
    const int ms = ToneMs(heard, 1000);
    if (ms >= 1500) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ms << " ms of 1 kHz heard in " << heard.size() << " samples";
  }

  // What baresip heard in its last call, once the recording is closed.
  std::vector<int16_t> PhoneHeard() {
    std::optional<Wav> heard;
    PollUntil([&] { return (heard = phone_.Heard()) && !heard->samples.empty(); }, std::chrono::seconds(3));
    return heard ? heard->samples : std::vector<int16_t>{};
  }

  BaresipPeer phone_;
  std::string scratch_;
  uint16_t linePort_ = 0;
  std::unique_ptr<HostProcess> host_;
  int status_ = -1;
};

TEST_P(SipLineBaresipTest, ACapiCallToThePhoneCarriesAudioBothWays) {
  const std::string recording = scratch_ + "/heard.alaw";
  std::string said;
  std::thread application([&] { said = SipCall("--call phone " + Send() + " --record " + recording + " --hangup-after 4"); });
  const bool rang = phone_.WaitEvent("CALL_INCOMING", std::chrono::seconds(20)).has_value();
  if (rang) {
    EXPECT_TRUE(phone_.Accept()) << phone_.Report();
  }
  application.join();
  ASSERT_TRUE(rang) << said << phone_.Report();
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("CONNECT_ACTIVE_IND"), std::string::npos) << said;
  EXPECT_TRUE(phone_.WaitEvent("CALL_CLOSED").has_value()) << phone_.Report();
  EXPECT_TRUE(HeardWhatWasSent(PhoneHeard())) << "at the phone; " << said << phone_.Report();
  EXPECT_TRUE(HeardWhatWasSent(LineRecordingSamples(recording))) << "at the application; " << said;
}

TEST_P(SipLineBaresipTest, ACallFromThePhoneCarriesAudioBothWaysAndItsHoldReachesTheApplication) {
  const std::string recording = scratch_ + "/heard.alaw";
  std::string said;
  std::filesystem::remove(scratch_ + "/sipcall.out");
  std::thread application([&] { said = SipCall("--answer " + Send() + " --record " + recording + " --hangup-after 5"); });
  // The phone calls once sipcall listens on the line: a call before that
  // finds no application and is refused.
  const bool bound = PollUntil(
      [&] { return ReadFileText(scratch_ + "/sipcall.out").find("listening") != std::string::npos; },
      std::chrono::seconds(15));
  const bool established = bound && phone_.Dial("sip:line@127.0.0.1:" + std::to_string(linePort_)) &&
                           phone_.WaitEvent("CALL_ESTABLISHED", std::chrono::seconds(10)).has_value();
  if (established) {
    // Hold and resume after the audio, which both sides send in the first
    // three seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_TRUE(phone_.Hold()) << phone_.Report();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(phone_.Resume()) << phone_.Report();
  }
  application.join();
  ASSERT_TRUE(established) << said << phone_.Report();
  EXPECT_EQ(status_, 0) << said;
  EXPECT_NE(said.find("CONNECT_IND called <0x81>line"), std::string::npos) << said;
  EXPECT_NE(said.find("INFO_IND 0x0027 0x79"), std::string::npos) << "remote hold: " << said;
  EXPECT_TRUE(phone_.WaitEvent("CALL_CLOSED").has_value()) << phone_.Report();
  EXPECT_TRUE(HeardWhatWasSent(PhoneHeard())) << "at the phone; " << said << phone_.Report();
  EXPECT_TRUE(HeardWhatWasSent(LineRecordingSamples(recording))) << "at the application; " << said;
}

INSTANTIATE_TEST_SUITE_P(Codecs, SipLineBaresipTest, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                           std::string name = info.param.codec;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace morvane::peers
