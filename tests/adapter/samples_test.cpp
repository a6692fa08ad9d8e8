// ctest-labels: loopback
// The B-channel sample path: DTMF and cadence detection with their reports
// (spandsp's DTMF generator as the independent source), muting, pulse
// detection, the receive level control, transmit cadences, the DTMF ring's
// limits, and the switching matrix with its shared rings.
#include "morvane/adapter/samples.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morvane/adapter/loopback.h"
#include "tests/adapter/loopback_env.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/spandsp_digits.h"

namespace morvane {
namespace {

using morvane::testing::Bytes;
using testing_support::Attach;
using testing_support::LawScope;
using testing_support::LoopbackTest;
using testing_support::ReportLog;
using testing_support::Silence;
using testing_support::Sine;

constexpr uint16_t kOn = ToneReceiver::kToneOn;

// Digits with 200 ms of silence after them.
std::vector<int16_t> SpandspDigits(const char* digits, int onMs, int offMs) {
  return testing_support::SpandspDigits(digits, onMs, offMs, 1600);
}

Bytes Encode(const CompandingLaw* law, const std::vector<int16_t>& samples) {
  Bytes bytes;
  for (int16_t s : samples) bytes.push_back(ReverseBits(law->encode(s)));
  return bytes;
}

std::vector<int16_t> Decode(const CompandingLaw* law, const Bytes& bytes, size_t from = 0) {
  std::vector<int16_t> samples;
  for (size_t i = from; i < bytes.size(); ++i) samples.push_back(law->expand[bytes[i]]);
  return samples;
}

// Feeds line bytes to a channel the way a board does, in blocks of 160.
void Feed(BChannel* channel, Bytes bytes) {
  for (size_t at = 0; at < bytes.size(); at += 160)
    channel->WriteRx(bytes.data() + at, uint16_t(std::min<size_t>(160, bytes.size() - at)), 0);
}

// The energy of one frequency in the samples (Goertzel).
double ToneEnergy(const std::vector<int16_t>& s, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / 8000);
  double q1 = 0, q2 = 0;
  for (int16_t x : s) {
    const double q0 = k * q1 - q2 + x;
    q2 = q1;
    q1 = q0;
  }
  return q1 * q1 + q2 * q2 - k * q1 * q2;
}

double Rms(const std::vector<int16_t>& s) { return std::sqrt(testing_support::Power(s, 0, s.size())); }

// ---------------------------------------------------------------------------
// Reports to the listeners

struct LawCase {
  const char* name;
  uint32_t audioCode;
};

class SamplePathLaws : public LoopbackTest, public ::testing::WithParamInterface<LawCase> {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    using namespace morvane::testing;
    const uint32_t code = GetParam().audioCode;
    const Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                             AdapterRec(CodeOfRow(kModelRowLoopbackBri), kNoLocation, 0,
                                        {CapiLine({Dword(cfgkey::AudioCode, code)}, 2),
                                         CapiLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::AudioCode, code)}, 2)})});
    ASSERT_TRUE(ApplyConfiguration(block.data(), block.size()));
    adapter_ = dynamic_cast<LoopbackAdapter*>(static_cast<Adapter*>(AdapterMap.First()->value));
    ASSERT_NE(adapter_, nullptr);
    channel_ = adapter_->Line(1)->BChannelAt(0);
    law_ = adapter_->Line(1)->Law();
  }

  LoopbackAdapter* adapter_ = nullptr;
  BChannel* channel_ = nullptr;
  const CompandingLaw* law_ = nullptr;
};

TEST_P(SamplePathLaws, SpandspDigitsAreReportedWithTheirEndMarkers) {
  ReportLog log;
  PhysicalLayer::AddDtmfListener(channel_, &log, 1);
  Feed(channel_, Encode(law_, SpandspDigits("159#0*AD", 80, 80)));
  RunWorkerUntilIdle();
  EXPECT_EQ(log.Text(),
            "1<7E><80>5<7E><80>9<7E><80>#<7E><80>0<7E><80>*<7E><80>A<7E><80>D<7E><80>");

  // Without listeners nothing is reported, and the next listener starts
  // afresh.
  PhysicalLayer::RemoveDtmfListener(channel_, &log);
  log.codes.clear();
  Feed(channel_, Encode(law_, SpandspDigits("7", 80, 80)));
  RunWorkerUntilIdle();
  EXPECT_TRUE(log.codes.empty());
  PhysicalLayer::AddDtmfListener(channel_, &log, 1);
  Feed(channel_, Encode(law_, SpandspDigits("8", 80, 80)));
  RunWorkerUntilIdle();
  EXPECT_EQ(log.Text(), "8<7E><80>");
  PhysicalLayer::RemoveDtmfListener(channel_, &log);
}

TEST_P(SamplePathLaws, MutingSilencesADigitFromItsReportToItsEnd) {
  for (const bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "not muted");
    auto handler = Attach(channel_);
    ReportLog log;
    PhysicalLayer::AddDtmfListener(channel_, &log, 1);
    channel_->SetDtmfMute(mute ? 1 : 0);
    // 100 ms of silence, a digit of 200 ms, 200 ms of silence.
    std::vector<int16_t> signal = Silence(800);
    const std::vector<int16_t> digit = SpandspDigits("5", 200, 0);
    signal.insert(signal.end(), digit.begin() + 800, digit.begin() + 800 + 1600);
    testing_support::Append(&signal, Silence(1600));
    Feed(channel_, Encode(law_, signal));
    RunWorkerUntilIdle();
    EXPECT_EQ(log.Text(), "5<7E><80>");

    const std::vector<int16_t> heard = Decode(law_, handler->received);
    ASSERT_EQ(heard.size(), signal.size());
    // From 50 ms into the digit to its end.
    const std::vector<int16_t> middle(heard.begin() + 800 + 400, heard.begin() + 800 + 1600);
    if (mute) {
      EXPECT_LT(Rms(middle), 20.0);
    } else {
      EXPECT_GT(Rms(middle), 1000.0);
    }
    PhysicalLayer::RemoveDtmfListener(channel_, &log);
    channel_->SetDataHandler(nullptr);
  }
}

TEST_P(SamplePathLaws, LevelControlRaisesAQuietTalkerAndOffLeavesSamplesAlone) {
  auto handler = Attach(channel_);
  const std::vector<int16_t> tone = Sine(1000, 1000, 8000 * 10);
  const Bytes line = Encode(law_, tone);

  channel_->SetEchoCanceller(0);
  Feed(channel_, line);
  EXPECT_EQ(handler->received, line) << "level control off: the bytes pass untouched";

  handler->received.clear();
  channel_->SetEchoCanceller(1);
  Feed(channel_, line);
  const std::vector<int16_t> heard = Decode(law_, handler->received, line.size() - 800);
  int peak = 0;
  for (int16_t s : heard) peak = std::max(peak, std::abs(int(s)));
  EXPECT_NEAR(peak, 0.95 * 4096, 0.06 * 4096);
  channel_->SetEchoCanceller(0);
  channel_->SetDataHandler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Laws, SamplePathLaws, ::testing::Values(LawCase{"ALaw", 0}, LawCase{"MuLaw", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The tone receiver on its own

class ToneReceiverTest : public ::testing::Test {
 protected:
  LawScope law_{ALawRecord};
  ToneReceiver receiver_;
};

TEST_F(ToneReceiverTest, AToneStillRunningAfter95BlocksCompletesPatternZero) {
  const Bytes tone = Encode(&ALawRecord, Sine(425, 6000, 102 * 200));
  int toneFrom = -1;
  int reportedAt = -1;
  for (int block = 0; block < 200; ++block) {
    const uint16_t report = receiver_.Detect(&tone[block * 102], 102);
    if (toneFrom < 0 && receiver_.CadenceState() == 1) toneFrom = block;
    if (report != ToneReceiver::kNoReport) {
      EXPECT_EQ(report, 130) << "block " << block;
      if (reportedAt < 0) reportedAt = block;
    }
  }
  ASSERT_GE(toneFrom, 0);
  EXPECT_EQ(reportedAt - toneFrom, 95);
}

// The matchers fed with durations directly.
struct MatchStep {
  bool running;       // MatchCadenceRunning, else MatchCadenceEnd
  uint16_t duration;  // kOn for a tone
  uint16_t result;
};

struct MatchCase {
  const char* name;
  std::vector<MatchStep> steps;
};

constexpr uint16_t kNone = ToneReceiver::kNoReport;

const MatchCase kMatchCases[] = {
    {"busy completes on its last pause",
     {{false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 40, 0}, {false, 38, 0},
      {false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 41, 0}, {false, 39, 136}}},
    {"busy's last pause still running",
     {{false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 39, 0}, {false, 39, 0},
      {false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 39, 0}, {true, 35, 0}, {true, 36, 136}}},
    {"dial tone: 95 blocks are enough, 94 are not", {{true, kOn | 94, 0}, {true, kOn | 95, 130}}},
    {"special information", {{false, kOn | 18, 0}, {false, 20, 0}, {false, kOn | 17, 0}, {false, 21, 0},
                             {false, kOn | 19, 0}, {true, 36, 131}}},
    {"ring-back", {{false, kOn | 78, 0}, {true, 200, 0}, {true, 212, 134}}},
    {"a tone too short for every pattern", {{false, kOn | 30, kNone}}},
    {"a pause that is no step of any pattern", {{false, 10, kNone}}},
    // A step too long sends the pattern back; it must start again from its
    // first step.
    {"busy interrupted by a long pause",
     {{false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 39, 0}, {false, 60, kNone},
      {false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 39, 0}, {false, 39, 0}, {false, kOn | 39, 0},
      {false, 39, 0}, {false, kOn | 39, 0}, {false, 39, 136}}},
};

TEST_F(ToneReceiverTest, CadenceMatchersFollowThePatterns) {
  for (const MatchCase& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    receiver_.Reset(1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const MatchStep& s = c.steps[i];
      const uint16_t got = s.running ? receiver_.MatchCadenceRunning(s.duration) : receiver_.MatchCadenceEnd(s.duration);
      EXPECT_EQ(got, s.result) << "step " << i;
    }
  }
}

// Clicks on the line: a pair is a click and one of the other sign 450-900
// samples later; the count is reported once the line stays quiet.
struct PulseCase {
  const char* name;
  std::vector<std::pair<size_t, int16_t>> clicks;  // sample, value
  uint16_t report;                                 // 0: none
};

const PulseCase kPulseCases[] = {
    {"one pair", {{1000, 20000}, {1600, -20000}}, 224},
    {"two pairs", {{1000, 20000}, {1600, -20000}, {2200, 20000}, {2800, -20000}}, 225},
    {"the second click too soon", {{1000, 20000}, {1200, -20000}}, 0},
    {"the second click of the same sign", {{1000, -20000}, {1600, -20000}}, 0},
    {"a lone click", {{1000, 20000}}, 0},
    {"too weak", {{1000, 12000}, {1600, -12000}}, 0},
};

TEST_F(ToneReceiverTest, PulsePairsAreCountedOnceTheLineIsQuiet) {
  for (const PulseCase& c : kPulseCases) {
    SCOPED_TRACE(c.name);
    receiver_.Reset(1);
    std::vector<int16_t> signal = Silence(102 * 60);
    for (const auto& [at, value] : c.clicks) signal[at] = value;
    const Bytes line = Encode(&ALawRecord, signal);
    std::vector<uint16_t> pulses;
    for (size_t at = 0; at < line.size(); at += 102) {
      const uint16_t report = receiver_.Detect(&line[at], 102);
      if (report != ToneReceiver::kNoReport) pulses.push_back(report);
    }
    if (c.report) {
      EXPECT_EQ(pulses, std::vector<uint16_t>{c.report});
    } else {
      EXPECT_TRUE(pulses.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Receive level control

TEST(ReceiveLevelControlTest, ASteadyToneEndsAtTheTargetLevel) {
  for (const double amplitude : {1000.0, 2500.0, 8000.0, 30000.0}) {
    SCOPED_TRACE(amplitude);
    ReceiveLevelControl level;
    level.Reset();
    const std::vector<int16_t> tone = Sine(697, amplitude, 8000 * 12);
    int peak = 0;
    for (size_t i = 0; i < tone.size(); ++i) {
      const int16_t out = level.Apply(tone[i]);
      if (i >= tone.size() - 800) peak = std::max(peak, std::abs(int(out)));
    }
    // 0.95 of the target: the gain aims just below it.
    EXPECT_NEAR(peak, 0.95 * 4096, 0.05 * 4096);
    EXPECT_GT(level.Gain(), 0);
  }
}

TEST(ReceiveLevelControlTest, AQuietLineIsNotAmplified) {
  // Below the measuring threshold the gain does not rise; after two quiet
  // seconds it settles just below 1.0.
  ReceiveLevelControl level;
  level.Reset();
  for (int16_t s : Sine(1000, 300, 8000 * 4)) level.Apply(s);
  EXPECT_EQ(level.Gain(), 0xF333);
}

// ---------------------------------------------------------------------------
// Transmit: cadences and the DTMF ring

class TransmitTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    adapter_ = Build();
    ASSERT_NE(adapter_, nullptr);
    channel_ = adapter_->Line(0)->BChannelAt(0);  // in no slot: the clock leaves it alone
  }
  Bytes Read(uint16_t n) {
    Bytes out(n);
    LineBlock block{out.data(), n, 0};
    out.resize(channel_->ReadTx(&block));
    return out;
  }

  LoopbackAdapter* adapter_ = nullptr;
  BChannel* channel_ = nullptr;
};

TEST_F(TransmitTest, ACadenceStartsWithItsSecondStepAndThenRepeatsInOrder) {
  const uint8_t steps[] = {0x81, 0x01};  // 10 ms tone, 10 ms pause
  channel_->SetToneSignal(1000, 0, 8192, XString::FromBytes(steps, 2), 1);
  const Bytes out = Read(320);
  ASSERT_EQ(out.size(), 320u);
  const uint8_t silence = channel_->SilenceOctet();
  const auto silent = [&](size_t from) {
    return std::all_of(out.begin() + from, out.begin() + from + 80, [&](uint8_t b) { return b == silence; });
  };
  EXPECT_TRUE(silent(0)) << "the second byte first";
  EXPECT_FALSE(silent(80));
  EXPECT_TRUE(silent(160));
  EXPECT_FALSE(silent(240));
}

TEST_F(TransmitTest, HostileCadencesFillTheBlockWithoutSpinning) {
  const std::vector<Bytes> cadences = {
      {0x00}, {0x80}, {0x00, 0x80, 0x00}, Bytes(300, 0x80), Bytes(300, 0x00), {0x7F}, {0xFF, 0x00}};
  for (const Bytes& c : cadences) {
    channel_->SetToneSignal(425, 0, 8192, XString::FromBytes(c.data(), c.size()), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Read(160).size(), 160u);
  }
}

TEST_F(TransmitTest, ADtmfStringThatDoesNotFitTheRingIsRefusedWhole) {
  Records();
  const std::string fits(63, '5');  // 126 entries: the ring holds 127
  channel_->QueueDtmf(fits.c_str(), uint16_t(fits.size()), 40, 40);
  EXPECT_EQ(channel_->DtmfEntries(), 126);
  channel_->QueueDtmf("1", 1, 40, 40);
  EXPECT_EQ(channel_->DtmfEntries(), 126) << "one more digit does not fit: refused";

  // Played out, the ring takes a long string again, but not one longer
  // than the ring.
  while (channel_->DtmfEntries() != 0) Read(160);
  const std::string tooLong(64, '#');
  channel_->QueueDtmf(tooLong.c_str(), uint16_t(tooLong.size()), 40, 40);
  EXPECT_EQ(channel_->DtmfEntries(), 0);
  size_t refusals = 0;
  for (const auto& r : OfType(Records(), TRACE_TEXT)) {
    if (r.Text().find("DTMF digits refused") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 2u);
}

TEST_F(TransmitTest, DigitsPlayBeforeTheCadenceAndLeaveItsFrequenciesAlone) {
  const uint8_t steps[] = {0xFF};  // a steady tone
  channel_->SetToneSignal(425, 0, 8192, XString::FromBytes(steps, 1), 1);
  const Bytes before = Read(8000);
  channel_->QueueDtmf("1", 1, 50, 50);
  const Bytes digit = Read(800);
  EXPECT_EQ(channel_->DtmfEntries(), 0);
  const Bytes after = Read(8000);
  // The digit really was DTMF, and the cadence's tone came back unchanged.
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  const std::vector<int16_t> d = Decode(&ALawRecord, digit);
  dtmf_rx(rx, d.data(), int(d.size()));
  const std::vector<int16_t> quiet = Silence(400);
  dtmf_rx(rx, quiet.data(), int(quiet.size()));
  char heard[8] = {};
  dtmf_rx_get(rx, heard, 7);
  dtmf_rx_free(rx);
  EXPECT_STREQ(heard, "1");
  // Before and after the digit the cadence plays its own 425 Hz.
  for (const Bytes* tone : {&before, &after}) {
    const std::vector<int16_t> samples = Decode(&ALawRecord, *tone);
    EXPECT_GT(ToneEnergy(samples, 425), 100 * ToneEnergy(samples, 697));
    EXPECT_GT(ToneEnergy(samples, 425), 100 * ToneEnergy(samples, 1209));
  }
}

// ---------------------------------------------------------------------------
// Shared rings

TEST(SharedRingTest, AReaderThatFellBehindResyncsToTheStartDelay) {
  // Stalls of the reader, in writer blocks of 64: up to 9 blocks the backlog
  // stays within three quarters of the ring and is read in order; from 10
  // on (more than 767 samples) the reader starts over two blocks behind the
  // writer, whatever the stall, even one longer than the ring.
  for (const int stall : {0, 5, 9, 10, 13, 20, 2000}) {
    SCOPED_TRACE(stall);
    SharedRing ring{};
    ring.blockSize = 64;
    SwitchingPartner reader{ring.write, 1, 0, &ring};
    int16_t block[64];
    int16_t next = 0;
    const auto write = [&] {
      for (int16_t& s : block) s = next++;
      WriteSharedRing(&ring, block, 64);
    };
    int32_t sum[64];
    const auto read = [&] {
      std::fill(std::begin(sum), std::end(sum), 0);
      return ReadPartnerRing(&reader, sum, 64);
    };
    write();
    EXPECT_FALSE(read()) << "not started below two blocks";
    write();
    EXPECT_TRUE(read());
    EXPECT_EQ(sum[0], 0);
    for (int i = 0; i < stall; ++i) write();
    write();
    ASSERT_TRUE(read());
    const uint16_t backlog = uint16_t(ring.write - reader.read);
    if (stall < 10) {
      EXPECT_EQ(sum[0], 64) << "in order";
      EXPECT_EQ(backlog, 64 * (stall + 1));
    } else {
      EXPECT_EQ(backlog, 64) << "back to the normal delay";
      EXPECT_EQ(sum[0], int16_t(next - 128)) << "the samples two blocks behind the writer";
    }
    // And it stays there.
    for (int i = 0; i < 50; ++i) {
      write();
      ASSERT_TRUE(read());
    }
    EXPECT_EQ(uint16_t(ring.write - reader.read), stall < 10 ? 64 * (stall + 1) : 64);
  }
}

// ---------------------------------------------------------------------------
// Switching between channels

class SwitchingTest : public LoopbackTest {
 protected:
  void SetUp() override {
    LoopbackTest::SetUp();
    adapter_ = Build();
    ASSERT_NE(adapter_, nullptr);
    law_ = adapter_->Line(0)->Law();
  }
  double HeardRms(const testing_support::ScriptHandler& handler, size_t last) const {
    const Bytes& r = handler.received;
    return Rms(Decode(law_, Bytes(r.end() - std::min(last, r.size()), r.end())));
  }

  LoopbackAdapter* adapter_ = nullptr;
  const CompandingLaw* law_ = nullptr;
};

TEST_F(SwitchingTest, TwoConnectedChannelsHearEachOtherAndKeepTheirOwnPaths) {
  // Calls a (line 0, position 1) with a' (line 1, 1) and b (line 0, 2) with
  // b' (line 1, 2); a and b are joined. a' talks, b' is silent.
  LoopbackBChannel* a = Bind(adapter_, 0, 1, 0);
  LoopbackBChannel* b = Bind(adapter_, 0, 2, 1);
  LoopbackBChannel* a2 = Bind(adapter_, 1, 1, 0);
  LoopbackBChannel* b2 = Bind(adapter_, 1, 2, 1);
  auto talk = std::make_shared<std::vector<int16_t>>(Sine(1000, 8000, 8000 * 4));
  auto position = std::make_shared<size_t>(0);
  const CompandingLaw* law = law_;
  auto ha2 = Attach(a2, [talk, position, law](uint8_t* out, uint16_t room) {
    for (uint16_t i = 0; i < room; ++i) out[i] = ReverseBits(law->encode((*talk)[(*position)++ % talk->size()]));
    return room;
  });
  const uint8_t silence = a->SilenceOctet();
  const auto quiet = [silence](uint8_t* out, uint16_t room) {
    std::memset(out, silence, room);
    return room;
  };
  auto ha = Attach(a, quiet);
  auto hb = Attach(b, quiet);
  auto hb2 = Attach(b2, quiet);

  ConnectChannels(a, 0x0F, b, 0x0F);
  EXPECT_EQ(a->SwitchingMode(), 0x0F);
  EXPECT_EQ(b->SwitchingMode(), 0x0F);
  Run(1000);
  EXPECT_GT(HeardRms(*hb2, 1600), 4000.0) << "a' reaches b' through a's ring and b's line";
  EXPECT_GT(HeardRms(*ha, 1600), 4000.0) << "a's data handler still hears its own line";
  EXPECT_LT(HeardRms(*hb, 1600), 50.0) << "b's data handler hears only b' (0x10 is not set)";
  EXPECT_LT(HeardRms(*ha2, 1600), 50.0) << "b' is silent";

  DisconnectChannels(a, b);
  EXPECT_EQ(a->SwitchingMode(), switching::kNormal);
  EXPECT_EQ(b->SwitchingMode(), switching::kNormal);
  hb2->received.clear();
  Run(200);
  EXPECT_LT(HeardRms(*hb2, 800), 50.0) << "separated again";
}

TEST_F(SwitchingTest, DisconnectingAChannelUnlinksEveryoneWhoReadsIt) {
  LoopbackBChannel* a = Bind(adapter_, 0, 1, 0);
  LoopbackBChannel* b = Bind(adapter_, 0, 2, 1);
  // One way only: a mixes b, b knows nothing of a except as a reader.
  a->ConnectSwitching(switching::kPartnersToLine | switching::kOwnToLine, b);
  b->ConnectSwitching(switching::kNormal | switching::kReceiveToRing, nullptr);
  EXPECT_EQ(a->SwitchingMode(), 0x09);
  Run(100);
  b->DisconnectSwitching();
  EXPECT_EQ(a->SwitchingMode(), switching::kNormal) << "a's only partner went";
  EXPECT_EQ(b->SwitchingMode(), switching::kNormal);
  Run(100);
}

TEST_F(SwitchingTest, AChannelThatGoesLeavesNoReaderBehind) {
  // Two channels outside the adapter's slots; the second one is released
  // while the first still mixes it.
  RefPtr<SoftBChannel> a(new (MORVANE_HERE) SoftBChannel("BChannel", adapter_->Line(0), 64));
  RefPtr<SoftBChannel> b(new (MORVANE_HERE) SoftBChannel("BChannel", adapter_->Line(0), 64));
  ConnectChannels(a.get(), 0x0F, b.get(), 0x0F);
  Bytes block(64, 0x55);
  a->WriteRx(block.data(), 64, 0);
  b->WriteRx(block.data(), 64, 0);
  b.Reset();
  EXPECT_EQ(a->SwitchingMode(), switching::kNormal);
  a->WriteRx(block.data(), 64, 0);  // reads nothing of the gone channel
  LineBlock tx{block.data(), 64, 0};
  a->ReadTx(&tx);
}

}  // namespace
}  // namespace morvane
