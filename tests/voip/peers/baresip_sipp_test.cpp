// ctest-labels: sipline sippeers voip
// baresip as a far-end phone, met by SIPp: per codec (G.711 A and mu,
// G.726-32, GSM) baresip calls a SIPp that echoes its RTP, and what
// baresip heard holds the digits it played (spandsp's receiver finds them)
// or, for GSM, its 1 kHz tone; its hold reaches SIPp as a sendonly or
// inactive re-INVITE and its resume as sendrecv; it takes a call it is
// told to accept; it registers at kamailio with its password. Its control
// connection's framing is read with a table of broken and partial input.
#include <gtest/gtest.h>

#include "tests/voip/peers/audio.h"
#include "tests/voip/peers/baresip.h"
#include "tests/voip/peers/kamailio.h"
#include "tests/voip/peers/peer_test_env.h"
#include "tests/voip/peers/sipp.h"

namespace morvane::peers {
namespace {

const char kDigits[] = "1234567890*#";

// What baresip plays: digits, or a 1 kHz tone for codecs that do not carry
// them well.
Wav Source(bool digits, int extraMs = 0) {
  Wav wav;
  wav.samples = Silence(300);
  Append(wav.samples, digits ? Digits(kDigits) : Tone(1000, 2000));
  Append(wav.samples, Silence(600 + extraMs));
  return wav;
}

class BaresipTest : public ::testing::Test {
 protected:
  void TearDown() override {
    KeepOnFailure(phone_.process());
    KeepOnFailure(sipp_.process());
  }
  // Starts baresip with `codec`, after SIPp runs `scenario` as its callee.
  void StartBoth(const std::string& codec, const Wav& source, const std::string& scenario) {
    SippOptions callee = Uas(scenario, "line");
    callee.rtpEcho = true;
    ASSERT_TRUE(sipp_.Start(callee));
    ASSERT_TRUE(sipp_.Listening()) << sipp_.Report();
    BaresipOptions options;
    options.codec = codec;
    options.source = source;
    ASSERT_TRUE(phone_.Start(options)) << phone_.Report();
  }
  // What baresip heard once its recording holds `samples` (it is closed
  // after the call).
  Wav HeardAtLeast(size_t samples) {
    std::optional<Wav> heard;
    PollUntil([&] { return (heard = phone_.Heard()) && heard->samples.size() >= samples; }, std::chrono::seconds(3));
    return heard.value_or(Wav{});
  }
  SippPeer sipp_;
  BaresipPeer phone_;
};

struct CodecCase {
  const char* codec;
  bool digits;          // digits through it, else a 1 kHz tone
  const char* rtpmap;   // as the offer names it
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

class BaresipCodecTest : public BaresipTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(BaresipCodecTest, HearsWhatItPlayedThroughSippsEcho) {
  const CodecCase& c = GetParam();
  MORVANE_SKIP_UNLESS(SippMissing());
  MORVANE_SKIP_UNLESS(BaresipMissing(c.codec));
  const Wav source = Source(c.digits);
  StartBoth(c.codec, source, "uas_ring_answer");
  ASSERT_TRUE(phone_.Dial("sip:line@" + sipp_.HostPort())) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_ESTABLISHED")) << phone_.Report() << sipp_.Report();
  // The call ends with the file.
  ASSERT_TRUE(phone_.WaitEvent("CALL_CLOSED")) << phone_.Report();
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Report();

  const std::vector<std::string> offers = sipp_.Received("INVITE");
  ASSERT_EQ(offers.size(), 1u) << sipp_.Report();
  EXPECT_NE(offers[0].find(c.rtpmap), std::string::npos) << offers[0];
  // Echo and jitter buffer cost a little at the start and the end.
  const Wav heard = HeardAtLeast(source.samples.size() / 2);
  ASSERT_GT(heard.samples.size(), source.samples.size() / 2) << phone_.Report();
  if (c.digits) {
    EXPECT_EQ(DetectDigits(heard.samples), kDigits) << phone_.Report();
  } else {
    EXPECT_GE(ToneMs(heard.samples, 1000), 1500) << phone_.Report();
    EXPECT_LE(ToneMs(heard.samples, 1000), 2100) << phone_.Report();
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, BaresipCodecTest,
                         ::testing::Values(CodecCase{"PCMA", true, "a=rtpmap:8 PCMA/8000"},
                                           CodecCase{"PCMU", true, "a=rtpmap:0 PCMU/8000"},
                                           CodecCase{"G726-32", true, " G726-32/8000"},
                                           CodecCase{"GSM", false, "a=rtpmap:3 GSM/8000"}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                           std::string name = info.param.codec;
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(BaresipTest, HoldGivesSippASendonlyReinviteAndResumeASendrecvOne) {
  MORVANE_SKIP_UNLESS(SippMissing());
  MORVANE_SKIP_UNLESS(BaresipMissing("PCMA"));
  // Long enough a source that the call outlives hold and resume.
  StartBoth("PCMA", Source(false, 8000), "uas_answer_hold");
  ASSERT_TRUE(phone_.Dial("sip:line@" + sipp_.HostPort())) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_ESTABLISHED")) << phone_.Report() << sipp_.Report();
  ASSERT_TRUE(phone_.Hold()) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_REMOTE_SDP")) << phone_.Report() << sipp_.Report();
  ASSERT_TRUE(phone_.Resume()) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_REMOTE_SDP")) << phone_.Report() << sipp_.Report();
  ASSERT_TRUE(phone_.Hangup()) << phone_.Report();
  // SIPp itself fails the call unless the first re-INVITE held and the
  // second retrieved.
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Report();
  const std::vector<std::string> invites = sipp_.Received("INVITE");
  ASSERT_EQ(invites.size(), 3u) << sipp_.Report();
  EXPECT_TRUE(invites[1].find("a=sendonly") != std::string::npos || invites[1].find("a=inactive") != std::string::npos)
      << invites[1];
  EXPECT_NE(invites[2].find("a=sendrecv"), std::string::npos) << invites[2];
}

TEST_F(BaresipTest, AcceptsACallItIsToldToAndHearsTheCallersBye) {
  MORVANE_SKIP_UNLESS(SippMissing());
  MORVANE_SKIP_UNLESS(BaresipMissing("PCMA"));
  BaresipOptions options;
  options.source = Source(false, 8000);
  ASSERT_TRUE(phone_.Start(options)) << phone_.Report();
  SippOptions caller = Uac("uac_call_bye", "127.0.0.1:" + std::to_string(phone_.sipPort()), "phone");
  caller.callMs = 300;
  ASSERT_TRUE(sipp_.Start(caller));
  ASSERT_TRUE(phone_.WaitEvent("CALL_INCOMING")) << phone_.Report() << sipp_.Report();
  ASSERT_TRUE(phone_.Accept()) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_ESTABLISHED")) << phone_.Report();
  ASSERT_TRUE(phone_.WaitEvent("CALL_CLOSED")) << phone_.Report();
  EXPECT_EQ(sipp_.Wait(), 0) << sipp_.Report();
  const std::vector<std::string> answers = sipp_.Received("SIP/2.0 200");
  ASSERT_FALSE(answers.empty()) << sipp_.Report();
  EXPECT_NE(answers[0].find("a=rtpmap:8 PCMA/8000"), std::string::npos) << answers[0];
}

TEST_F(BaresipTest, RegistersAtKamailioWithItsPassword) {
  MORVANE_SKIP_UNLESS(BaresipMissing("PCMA"));
  MORVANE_SKIP_UNLESS(KamailioMissing());
  KamailioOptions users;
  users.users = {{"phone", "Phone-pw3"}};
  KamailioPeer kamailio(users);
  ASSERT_TRUE(kamailio.Start()) << kamailio.Report();
  BaresipOptions options;
  options.source = Source(false);
  options.registrar = kamailio.HostPort();
  options.password = "Phone-pw3";
  ASSERT_TRUE(phone_.Start(options)) << phone_.Report();
  // It registers as it starts, before the control connection is up.
  EXPECT_TRUE(PollUntil([&] { return kamailio.Registered("phone"); }))
      << phone_.Report() << kamailio.Kamcmd("ul.dump") << kamailio.Report();
  EXPECT_NE(phone_.process().Log().find("200 OK"), std::string::npos) << phone_.Report();
  KeepOnFailure(kamailio.process());
}

struct NetstringCase {
  const char* what;
  std::string input;
  bool ok;
  std::vector<std::string> taken;
  std::string left;
};

TEST(BaresipControlTest, NetstringsAreTakenWholeAndBrokenInputIsDropped) {
  const std::vector<NetstringCase> cases = {
      {"one", "5:hello,", true, {"hello"}, ""},
      {"two and a partial third", "3:abc,0:,4:de", true, {"abc", ""}, "4:de"},
      {"length still coming", "12", true, {}, "12"},
      {"comma still coming", "2:ab", true, {}, "2:ab"},
      {"nine-digit length still coming", "999999999:x", true, {}, "999999999:x"},
      {"ten-digit length", "1000000000:x", false, {}, ""},
      {"no length", ":abc,", false, {}, ""},
      {"not a digit", "x:abc,", false, {}, ""},
      {"payload not closed by a comma", "3:abcd", false, {}, ""},
      {"good then broken", "1:a,1:bc", false, {"a"}, ""},
      {"payload with a NUL and commas", std::string("3:\0,,,", 6), true, {std::string("\0,,", 3)}, ""},
  };
  for (const NetstringCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string input = c.input;
    std::vector<std::string> taken;
    EXPECT_EQ(TakeNetstrings(input, taken), c.ok);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(input, c.left);
  }
  // Byte by byte, the same as all at once.
  std::string input;
  std::vector<std::string> taken;
  for (char ch : std::string("3:abc,11:hello world,0:,")) {
    input.push_back(ch);
    ASSERT_TRUE(TakeNetstrings(input, taken));
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"abc", "hello world", ""}));
  EXPECT_EQ(input, "");
}

}  // namespace
}  // namespace morvane::peers
