// ctest-labels: sipua sip voip
// Two of our user agents call each other on 127.0.0.1 through their
// connections, each with a test call layer: the call is set up with G.711
// or G.729, a tone sent on one side arrives at the other with its frequency
// and level, the call clears with BYE, and a call whose RTP stops is
// cleared after 10 s on the settable clock. Every SIP message, and every
// RTP and RTCP datagram, of the runs must decode in tshark without
// warnings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "morvane/sip/sip_connection.h"
#include "morvane/sip/sip_dialog.h"
#include "morvane/sip/sip_session.h"
#include "tests/sip/sip_sipua_media_capture.h"
#include "tests/sip/sip_transaction_env.h"

namespace morvane {
namespace {

using sip_test::FreePort;
using sip_test::RunUntil;
using sip_test::TransactionTest;

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kFrame = 160;  // 20 ms at 8 kHz

struct CallLayer final : sip_CallUser {
  sip_Connection* connection = nullptr;
  std::vector<std::string> events;
  void OnConnectInd(sip_Connection*, sip_Message*) override { events.push_back("connect"); }
  void OnInfoInd(sip_Message*, uint32_t code) override { events.push_back("info " + std::to_string(code)); }
  void OnDisconnectInd(sip_Message* m) override {
    std::string what = "disconnect";
    if (m && m->kind == kSipRequest) what += " " + sip_test::Str(sip_MethodText(&m->start.method));
    if (m && m->kind == kSipResponse) what += " " + std::to_string(m->start.statusCode);
    events.push_back(what);
  }
};

std::vector<int16_t> Tone(double hz, double amplitude, size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * kPi * hz * double(i) / 8000.0)));
  return out;
}

double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(n));
}

// The strongest of the frequencies 300-3400 Hz in 50-Hz steps (Goertzel).
double StrongestFrequency(const int16_t* s, size_t n) {
  double best = 0;
  double bestPower = -1;
  for (double hz = 300; hz <= 3400; hz += 50) {
    const double k = 2 * std::cos(2 * kPi * hz / 8000.0);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      const double s0 = s[i] + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = hz;
    }
  }
  return best;
}

class TwoAgentsTest : public TransactionTest {
 protected:
  void ConfigureUserAgent() override {
    ua_.rtpPortLow = ua_.rtpPortNext = 46000 + uint32_t(getpid() % 1000) * 8;
    ua_.rtpPortHigh = ua_.rtpPortLow + 100;
  }
  void SetUp() override {
    TransactionTest::SetUp();
    sip_ConnectionModuleInit();
    sip_SessionModuleInit();
    self_ = this;
    portB_ = FreePort();
    ASSERT_NE(portB_, 0);
    sip_UserAgentInit(&b_);
    b_.userName = sip_StringSet("b", 1);
    ASSERT_TRUE(sip_UserAgentSetOwnAddress(&b_, sip_StringSet("127.0.0.2", 9), portB_, sip_StringSet("UDP", 3)));
    b_.rtpPortLow = b_.rtpPortNext = ua_.rtpPortHigh + 2;
    b_.rtpPortHigh = b_.rtpPortLow + 100;
    b_.dispatch = sip_SessionDispatchUserAgent;
    b_.incomingCall = [](sip_UserAgent*, sip_Connection* c, sip_Message*) {
      self_->callee_.connection = c;
      self_->callee_.events.push_back("incoming");
      sip_ConnectionAddRef(c);
      sip_ConnectionSetUser(c, &self_->callee_);
    };
    ASSERT_TRUE(sip_UserAgentStart(&b_));
  }
  void TearDown() override {
    if (caller_.connection) sip_ConnectionRelease(caller_.connection);
    if (callee_.connection) sip_ConnectionRelease(callee_.connection);
    sip_SessionModuleExit();
    sip_ConnectionModuleExit();
    sip_UserAgentStop(&b_);
    RunWorkerUntilIdle();
    sip_UserAgentDestroy(&b_);
    self_ = nullptr;
    TransactionTest::TearDown();
  }
  void Dispatched(sip_Message* m) override { sip_SessionDispatch(m); }

  // A calls B and B answers; true when both sides are connected.
  bool Call() {
    caller_.connection = sip_ConnectionCreateOutgoing(&ua_);
    sip_ConnectionSetUser(caller_.connection, &caller_);
    sip_ConnectionAddRef(caller_.connection);
    sip_Message* invite = sip_MessageCreate(&ua_);
    sip_ObjectAddRef(&invite->object);
    invite->from = NameAddr(invite, kRowFrom, "sip:line@127.0.0.1");
    invite->to = NameAddr(invite, kRowTo, "sip:b@127.0.0.2:" + std::to_string(portB_));
    sip_UriCopy(&invite->requestUri, &invite->pool, &invite->to->address);
    sip_ConnectionConnectReq(caller_.connection, invite);
    sip_ObjectRelease(&invite->object);
    if (!RunUntil([&] { return callee_.connection != nullptr; })) {
      ADD_FAILURE() << "no call offered at B";
      return false;
    }
    sip_ConnectionAlertReq(callee_.connection);
    if (!RunUntil([&] { return caller_.events == std::vector<std::string>{"info 2"}; })) {
      ADD_FAILURE() << "no ringing at A: " << testing::PrintToString(caller_.events);
      return false;
    }
    sip_ConnectionAcceptReq(callee_.connection);
    return RunUntil([&] {
      return caller_.events.size() == 2 && callee_.events == std::vector<std::string>{"incoming", "connect"};
    });
  }
  // A From or To of a URI text, in the message.
  static sip_NameAddr* NameAddr(sip_Message* m, sip_HeaderRowIndex row, const std::string& uri) {
    sip_NameAddr* n = sip_NameAddrCreate(&m->pool, sip_HeaderRow(row));
    const sip_String text = sip_PoolStrdup(&m->pool, uri.data(), uri.size());
    sip_UriParse(&n->address, &m->pool, text.data, text.length);
    return n;
  }
  sip_Session* SessionOf(const CallLayer& call) { return call.connection->session; }

  // A tone from A heard at B: what B plays, frame by frame.
  std::vector<int16_t> SendTone(const std::vector<int16_t>& tone) {
    std::vector<int16_t> heard(tone.size());
    sip_Session* a = SessionOf(caller_);
    sip_Session* b = SessionOf(callee_);
    for (size_t at = 0; at + kFrame <= tone.size(); at += kFrame) {
      sip_ConnectionSendAudio(caller_.connection, tone.data() + at, kFrame);
      EXPECT_TRUE(RunUntil([&] { return b->rtp.received + b->rtp.drops.sequence >= a->rtp.packetCount; }));
      sip_ConnectionReceiveAudio(callee_.connection, heard.data() + at, kFrame);
    }
    return heard;
  }

  static inline TwoAgentsTest* self_ = nullptr;
  sip_UserAgent b_{};
  uint16_t portB_ = 0;
  CallLayer caller_;
  CallLayer callee_;
};

struct CodecCase {
  const char* name;
  std::vector<uint8_t> callerList;
  uint16_t payloadType;
  double minLevel, maxLevel;  // heard RMS over sent RMS
};

TEST_F(TwoAgentsTest, ATonePassesBothCodecsWithItsFrequencyAndLevel) {
  const std::vector<CodecCase> cases = {
      {"G.711 A-law", {8, 101}, 8, 0.85, 1.15},
      {"G.711 mu-law", {0, 101}, 0, 0.85, 1.15},
      {"G.729", {18, 101}, 18, 0.5, 1.5},
  };
  sip_test::MediaCapture media(true);
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(std::begin(ua_.codecList), std::end(ua_.codecList), kSipCodecListEnd);
    std::copy(c.callerList.begin(), c.callerList.end(), ua_.codecList);
    ASSERT_TRUE(Call());
    sip_Session* a = SessionOf(caller_);
    sip_Session* b = SessionOf(callee_);
    ASSERT_NE(a->rtp.voiceRow, nullptr);
    ASSERT_NE(b->rtp.voiceRow, nullptr);
    EXPECT_EQ(a->rtp.voiceRow->payloadType, c.payloadType);
    EXPECT_EQ(b->rtp.voiceRow->payloadType, c.payloadType);
    EXPECT_EQ(b->rtp.remoteVoicePayloadType, int16_t(c.payloadType));
    EXPECT_EQ(a->rtp.eventPayloadType, 101);

    const std::vector<int16_t> tone = Tone(1000, 8000, kFrame * 75);
    const std::vector<int16_t> heard = SendTone(tone);
    // The last 800 ms: past the playout delay and the codec's start.
    const size_t from = kFrame * 35;
    const size_t n = kFrame * 40;
    EXPECT_EQ(StrongestFrequency(heard.data() + from, n), 1000.0);
    const double ratio = Rms(heard.data() + from, n) / Rms(tone.data() + from, n);
    EXPECT_GT(ratio, c.minLevel);
    EXPECT_LT(ratio, c.maxLevel);
    // Past the first sender report of both sides.
    const size_t reports = media.Count(true);
    AdvanceClockAndRun(kRtcpFirstMs + 100);
    EXPECT_TRUE(RunUntil([&] { return media.Count(true) >= reports + 2; })) << reports << " " << media.Count(true) << " rtp " << media.Count(false);

    sip_ConnectionHangupReq(caller_.connection, 16);
    ASSERT_TRUE(RunUntil([&] { return !callee_.events.empty() && callee_.events.back() == "disconnect BYE"; }));
    ASSERT_TRUE(RunUntil([&] { return !caller_.events.empty() && caller_.events.back() == "disconnect"; }));
    EXPECT_TRUE(RunUntil([] { return sip_SessionCount() == 0; }));
    sip_ConnectionRelease(caller_.connection);
    sip_ConnectionRelease(callee_.connection);
    caller_ = CallLayer();
    callee_ = CallLayer();
  }
  ExpectCleanSipDecode();
  EXPECT_GT(media.Count(false), 0u);
  media.ExpectCleanDecode();
}

TEST_F(TwoAgentsTest, TenSecondsWithoutRtpClearTheCallWithBye) {
  ASSERT_TRUE(Call());
  std::vector<int16_t> buffer(kFrame);
  // A's side keeps hearing (no RTP comes either); B's side is the one that
  // watches, once a second.
  for (int second = 1; second <= 9; ++second) {
    AdvanceClockAndRun(1000);
    sip_ConnectionReceiveAudio(callee_.connection, buffer.data(), kFrame);
  }
  EXPECT_EQ(callee_.events, (std::vector<std::string>{"incoming", "connect"}));
  AdvanceClockAndRun(1001);
  sip_ConnectionReceiveAudio(callee_.connection, buffer.data(), kFrame);
  EXPECT_EQ(callee_.events.back(), "disconnect");
  ASSERT_TRUE(RunUntil([&] { return caller_.events.back() == "disconnect BYE"; }));
  EXPECT_TRUE(RunUntil([] { return sip_SessionCount() == 0; }));
}

}  // namespace
}  // namespace morvane
