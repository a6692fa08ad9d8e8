// ctest-labels: loopback channel
// The echo canceller as a channel drives it: transmit blocks through
// CombFilter::Feed, received blocks through CombFilter::Process. Its echo
// return loss enhancement is measured beside spandsp's canceller on the same
// simulated echo; the DC-blocking filter, the bulk delay, the tone disabler
// and the far-end ring's limits are checked on their own.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"
#include "tests/support/quiet_stdout.h"

namespace morvane {
namespace {

using testing_support::Append;
using testing_support::DriverHeapTest;
using testing_support::FromLine;
using testing_support::LawScope;
using testing_support::Power;
using testing_support::QuietStdout;
using testing_support::Sine;
using testing_support::Silence;
using testing_support::ToLine;

constexpr size_t kChannelBlock = 160;

// Continuous noise with a speech-like spectrum (a resonance near 800 Hz and
// a gentle roll-off), at the given RMS.
std::vector<int16_t> ColouredNoise(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> y(n);
  double y1 = 0, y2 = 0;
  const double r = 0.9, a1 = 2 * r * std::cos(2 * M_PI * 800 / 8000);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    y[i] = white(rng) + a1 * y1 - r * r * y2;
    y2 = y1;
    y1 = y[i];
    sum += y[i] * y[i];
  }
  const double scale = rms / std::sqrt(sum / n);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(std::clamp(y[i] * scale, -32768.0, 32767.0));
  return s;
}

// The line's echo of what was sent: a hybrid with a bulk delay and a short
// dispersive response (about 10 dB of echo return loss), plus line noise.
std::vector<int16_t> Echo(const std::vector<int16_t>& sent, double noiseRms, uint32_t seed) {
  static const std::pair<size_t, double> kPath[] = {{20, 0.30}, {21, -0.12}, {22, 0.07}, {24, -0.04}, {27, 0.02}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noiseRms);
  std::vector<int16_t> echo(sent.size());
  for (size_t t = 0; t < sent.size(); ++t) {
    double v = noise(rng);
    for (const auto& [delay, gain] : kPath) {
      if (t >= delay) v += gain * sent[t - delay];
    }
    echo[t] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return echo;
}

// Runs the canceller over line bytes as the channel would: each transmit
// block is fed before the received block of the same period is processed.
std::vector<uint8_t> RunChannel(EchoCanceller* canceller, const std::vector<uint8_t>& farLine,
                                std::vector<uint8_t> nearLine, size_t block = kChannelBlock) {
  for (size_t t = 0; t < nearLine.size(); t += block) {
    const size_t n = std::min(block, nearLine.size() - t);
    CombFilter::Feed(*canceller, &farLine[t], n, n);
    CombFilter::Process(*canceller, &nearLine[t], n);
  }
  return nearLine;
}

// The peer canceller's output for the same received and sent samples.
std::vector<int16_t> SpandspCancel(const std::vector<int16_t>& sent, const std::vector<int16_t>& received, int taps) {
  QuietStdout quiet;
  echo_can_state_t* peer = echo_can_init(taps, ECHO_CAN_USE_ADAPTION);
  std::vector<int16_t> out(received.size());
  for (size_t i = 0; i < received.size(); ++i) out[i] = echo_can_update(peer, sent[i], received[i]);
  echo_can_free(peer);
  return out;
}

double Db(double ratio) { return 10 * std::log10(ratio); }

using EchoCancellerTest = DriverHeapTest;

TEST_F(EchoCancellerTest, ReducesEchoAtLeastAsMuchAsSpandsp) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    constexpr size_t kSeconds = 12;
    const std::vector<uint8_t> farLine = ToLine(ColouredNoise(kSeconds * 8000, 4000, 11));
    const std::vector<int16_t> farSent = FromLine(farLine);
    const std::vector<uint8_t> nearLine = ToLine(Echo(farSent, 2, 12));
    const std::vector<int16_t> nearReceived = FromLine(nearLine);
    const size_t from = (kSeconds - 4) * 8000;  // measured over the last 4 s
    const size_t to = kSeconds * 8000;

    // Ours: 16 ms tail, no non-linear processing (plain cancellation).
    std::unique_ptr<EchoCanceller> ours(new (MORVANE_HERE) EchoCanceller(128, 0, EchoCanceller::kActiveFlag));
    ASSERT_TRUE(ours->Usable());
    const std::vector<int16_t> ourOut = FromLine(RunChannel(ours.get(), farLine, nearLine));
    // Our output passed the DC-blocking filter: compare with the near end
    // through the same filter.
    CombFilter reference;
    std::vector<int16_t> nearFiltered(nearReceived.size());
    for (size_t i = 0; i < nearReceived.size(); ++i) nearFiltered[i] = reference.Filter(nearReceived[i]);
    const double ourErle = Db(Power(nearFiltered, from, to) / Power(ourOut, from, to));

    // spandsp: the same tail, adaptation only.
    const std::vector<int16_t> peerOut = SpandspCancel(farSent, nearReceived, 128);
    const double peerErle = Db(Power(nearReceived, from, to) / Power(peerOut, from, to));

    EXPECT_GE(ourErle, peerErle) << (law == &ALawRecord ? "A-law" : "mu-law");
    EXPECT_GT(ourErle, 20) << "spandsp reached " << peerErle << " dB";
    std::printf("ERLE after convergence: ours %.1f dB, spandsp %.1f dB\n", ourErle, peerErle);
  }
}


// After convergence with non-linear processing the far end falls silent for
// a while; a near-end talker who starts then must be heard, not replaced by
// comfort noise.
TEST_F(EchoCancellerTest, NearTalkerIsHeardAfterTheFarEndFellSilent) {
  LawScope scope(MuLawRecord);
  constexpr size_t kSecond = 8000;
  std::vector<int16_t> far = ColouredNoise(6 * kSecond, 3000, 21);
  Append(&far, Silence(6 * kSecond));
  const std::vector<uint8_t> farLine = ToLine(far);
  std::vector<int16_t> nearSignal = Echo(FromLine(farLine), 0, 22);
  const std::vector<int16_t> talk = Sine(600, 6000, 2 * kSecond);
  for (size_t t = 0; t < talk.size(); ++t) nearSignal[10 * kSecond + t] += talk[t];

  std::unique_ptr<EchoCanceller> canceller(
      new (MORVANE_HERE) EchoCanceller(128, 0, EchoCanceller::kActiveFlag | EchoCanceller::kNonLinearFlag));
  const std::vector<int16_t> out = FromLine(RunChannel(canceller.get(), farLine, ToLine(nearSignal)));
  ASSERT_TRUE(canceller->Mode() & NlmsCanceller::kConverged);
  // Echo only: suppressed to comfort noise.
  EXPECT_LT(Db(Power(out, 5 * kSecond, 6 * kSecond)), 40);
  // The talker, a quarter of a second after starting, at full level.
  const size_t from = 10 * kSecond + 2000 + 62;
  EXPECT_NEAR(Db(Power(out, from, from + kSecond)), Db(Power(talk, 2000, 2000 + kSecond)), 1);
}

TEST(CombFilter, ConstantInputGivesZeroFromThe125thSample) {
  for (int16_t level : {int16_t{1000}, int16_t{-1000}, int16_t{32767}, int16_t{-32768}, int16_t{8}}) {
    CombFilter filter;
    std::vector<int16_t> out(400);
    for (int16_t& y : out) y = filter.Filter(level);
    for (size_t i = 124; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << level << " at " << i;
    if (std::abs(level) >= 1000) {
      EXPECT_NE(out[100], 0) << level;  // still settling
    }
  }
}

TEST(CombFilter, PassesSpeechBandDelayedBy62Samples) {
  // The 32-sample averages have their zeros at multiples of 250 Hz, so a
  // 1000 Hz tone comes out exactly, only delayed.
  const std::vector<int16_t> in = Sine(1000, 12000, 1000);
  CombFilter filter;
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = filter.Filter(in[i]);
  for (size_t i = 200; i < in.size(); ++i) ASSERT_EQ(out[i], in[i - 62]) << i;
}

TEST_F(EchoCancellerTest, BulkDelayAndInitialStep) {
  struct DelayCase {
    uint32_t delay;
    uint16_t flags;
    uint32_t bulk;
  };
  for (const DelayCase c : {DelayCase{0, 0x08, 0}, DelayCase{62, 0x08, 0}, DelayCase{63, 0x08, 1},
                            DelayCase{1000, 0x08, 938}, DelayCase{1000, 0x48, 0}}) {
    std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(64, c.delay, c.flags));
    EXPECT_EQ(canceller->BulkDelay(), c.bulk) << c.delay;
  }
  struct StepCase {
    uint16_t taps;
    int32_t mu;
  };
  for (const StepCase c : {StepCase{48, 26213}, StepCase{256, 26213}, StepCase{257, 13106}, StepCase{512, 13106},
                           StepCase{513, 6553}}) {
    std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(c.taps, 0, 0x08));
    EXPECT_EQ(canceller->InitialStep(), c.mu) << c.taps;
    EXPECT_EQ(canceller->Step(), c.mu) << c.taps;
  }
}

TEST_F(EchoCancellerTest, NearBlocksWithoutEnoughFarSamplesPassUnchanged) {
  std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(64, 300, 0x08));
  const std::vector<uint8_t> near = ToLine(Sine(500, 9000, 161));
  std::vector<uint8_t> block = near;
  CombFilter::Process(*canceller, block.data(), block.size());  // nothing fed yet
  EXPECT_EQ(block, near);
  // 238 + 161 far samples are needed for this block.
  const std::vector<uint8_t> far = ToLine(Silence(398));
  CombFilter::Feed(*canceller, far.data(), far.size(), far.size());
  CombFilter::Process(*canceller, block.data(), block.size());
  EXPECT_EQ(block, near);
  CombFilter::Feed(*canceller, far.data(), 1, 1);
  CombFilter::Process(*canceller, block.data(), block.size());
  EXPECT_NE(block, near);
  EXPECT_EQ(canceller->FedCount(), 399 - 161);
}

TEST_F(EchoCancellerTest, FeedPadsTheBlockWithZeroSamples) {
  std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(64, 0, 0x08));
  const std::vector<uint8_t> far = ToLine(Sine(500, 9000, 37));
  CombFilter::Feed(*canceller, far.data(), far.size(), 160);
  EXPECT_EQ(canceller->FedCount(), 160);
  // A total below the data length counts the data only: nothing is read
  // past the 37 bytes (the sanitizer build checks that).
  CombFilter::Feed(*canceller, far.data(), far.size(), 5);
  EXPECT_EQ(canceller->FedCount(), 197);
  CombFilter::Feed(*canceller, nullptr, 0, 3);
  EXPECT_EQ(canceller->FedCount(), 200);
}

// A receive path that stalls while the transmit path goes on must not let
// the far-end ring run over the samples that the near end still has to use,
// nor the count of them wrap.
TEST_F(EchoCancellerTest, StalledReceivePathNeverOverrunsTheFarRing) {
  struct Case {
    uint32_t delay;
    uint16_t flags;
    uint16_t limit;
  };
  for (const Case c : {Case{0, 0x08, 4096}, Case{1000, 0x08, 4096 - 938}, Case{0, 0x48, 2048}}) {
    std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(128, c.delay, c.flags));
    const std::vector<uint8_t> far = ToLine(Sine(700, 5000, 160));
    for (int i = 0; i < 450; ++i) CombFilter::Feed(*canceller, far.data(), far.size(), far.size());  // 9 s
    EXPECT_EQ(canceller->FedCount(), c.limit) << c.delay;
    // The backlog of received blocks drains it again.
    std::vector<uint8_t> near = ToLine(Silence(160));
    for (int i = 0; i < 10; ++i) CombFilter::Process(*canceller, near.data(), near.size());
    EXPECT_EQ(canceller->FedCount(), c.limit - 1600) << c.delay;
  }
}

// An echo far beyond the tail: only the bulk-delay search finds it. Odd
// block lengths must leave every buffer alone (the sanitizer build checks).
TEST_F(EchoCancellerTest, DelaySearchFindsAnEchoBeyondTheTail) {
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> farLine = ToLine(ColouredNoise(10 * 8000, 3000, 31));
  const std::vector<int16_t> sent = FromLine(farLine);
  std::vector<int16_t> echo(sent.size());
  for (size_t t = 300; t < echo.size(); ++t) echo[t] = static_cast<int16_t>(sent[t - 300] * 0.15);
  const std::vector<uint8_t> nearLine = ToLine(echo);
  const std::vector<int16_t> near = FromLine(nearLine);
  const size_t from = 6 * 8000, to = 9 * 8000;
  for (uint16_t flags : {uint16_t{0x48}, uint16_t{0x08}}) {
    std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(128, 0, flags));
    const std::vector<int16_t> out = FromLine(RunChannel(canceller.get(), farLine, nearLine, 101));
    const double erle = Db(Power(near, from, to) / Power(out, from, to));
    if (flags & EchoCanceller::kDelaySearch) {
      EXPECT_GT(erle, 25);
    } else {
      EXPECT_LT(erle, 3);  // 300 samples are out of reach of 128 taps
    }
  }
}

TEST_F(EchoCancellerTest, WithoutTheActiveFlagTheNearEndPassesFiltered) {
  std::unique_ptr<EchoCanceller> canceller(new (MORVANE_HERE) EchoCanceller(64, 0, 0x00));
  EXPECT_EQ(canceller->ToneState(), ToneDisabler::kPassThrough);
  const std::vector<uint8_t> far = ToLine(ColouredNoise(4000, 4000, 41));
  const std::vector<uint8_t> near = ToLine(Echo(FromLine(far), 0, 42));
  const std::vector<uint8_t> out = RunChannel(canceller.get(), far, near);
  CombFilter reference;
  for (size_t i = 0; i < near.size(); ++i) {
    ASSERT_EQ(out[i], EncodeLineByte(reference.Filter(ExpandLineByte(near[i])))) << i;
  }
}

TEST(NlmsCanceller, WithoutTapMemoryTheNearSamplePasses) {
  NlmsCanceller none(0, 0);
  EXPECT_FALSE(none.Usable());
  EXPECT_EQ(none.Process(1000, -1234), -1234);
}

// ---------------------------------------------------------------------------
// Tone disabler

// A 2100 Hz answer tone, optionally with a phase reversal every 450 ms.
std::vector<int16_t> AnswerTone(size_t segments, bool reversals, double amplitude = 10000) {
  std::vector<int16_t> s;
  for (size_t i = 0; i < segments; ++i) Append(&s, Sine(2100, amplitude, 3600, reversals && (i & 1) ? M_PI : 0));
  return s;
}

struct ToneRun {
  std::vector<std::pair<int, size_t>> events;  // event and the sample it came at
  std::vector<uint8_t> out;
};

// The near end carries the signal, the far end is silent; one sample per
// call so that events are timed exactly.
ToneRun RunTone(uint16_t flags, const std::vector<int16_t>& near) {
  class Recording : public EchoCanceller {
   public:
    using EchoCanceller::EchoCanceller;
    void OnToneEvent(int event) override { run->events.emplace_back(event, now); }
    ToneRun* run = nullptr;
    size_t now = 0;
  };
  ToneRun run;
  std::unique_ptr<Recording> canceller(new (MORVANE_HERE) Recording(128, 0, flags));
  canceller->run = &run;
  run.out = ToLine(near);
  const uint8_t silence = EncodeLineByte(0);
  for (size_t i = 0; i < run.out.size(); ++i) {
    canceller->now = i;
    CombFilter::Feed(*canceller, &silence, 1, 1);
    CombFilter::Process(*canceller, &run.out[i], 1);
  }
  return run;
}

TEST_F(EchoCancellerTest, ToneDisablerEvents) {
  LawScope scope(MuLawRecord);
  struct Case {
    const char* name;
    uint16_t flags;
    bool reversals;
    int event;      // 0: none
    size_t earliest;  // samples after the tone began
    size_t latest;
  };
  const Case cases[] = {
      // The tone is seen about 240 samples after it starts (the input filter
      // delays it by 62, the notch settles), then counted.
      {"2400-sample tone", 0x18, false, ToneDisabler::kToneDisabled, 2400, 2700},
      {"8000-sample tone", 0x38, false, ToneDisabler::kToneDisabled, 8000, 8300},
      {"reversals", 0x28, true, ToneDisabler::kReversalsDisabled, 7200, 7800},
      {"reversals, both flags", 0x38, true, ToneDisabler::kReversalsDisabled, 7200, 7800},
      {"reversals, short tone", 0x18, true, ToneDisabler::kToneDisabled, 2400, 2700},
      {"steady tone, reversals expected", 0x28, false, 0, 0, 0},
      {"no disabler", 0x08, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> near = AnswerTone(5, c.reversals);
    Append(&near, Silence(4000));
    const ToneRun run = RunTone(c.flags, near);
    if (c.event == 0) {
      EXPECT_TRUE(run.events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(run.events.size(), 2u) << c.name;
    EXPECT_EQ(run.events[0].first, c.event) << c.name;
    EXPECT_GE(run.events[0].second, c.earliest) << c.name;
    EXPECT_LE(run.events[0].second, c.latest) << c.name;
    // Re-enabled after 2000 samples below the quiet level once the tone
    // stopped (the level needs about 200 samples to fall there).
    EXPECT_EQ(run.events[1].first, ToneDisabler::kEnabledAgain) << c.name;
    EXPECT_GE(run.events[1].second, 18000u + 2000) << c.name;
    EXPECT_LE(run.events[1].second, 18000u + 2400) << c.name;
  }
}

TEST_F(EchoCancellerTest, DisabledCancellerPassesTheNearEndThroughItsFilter) {
  LawScope scope(MuLawRecord);
  const std::vector<int16_t> near = AnswerTone(2, false);
  const ToneRun run = RunTone(0x18, near);
  ASSERT_EQ(run.events.size(), 1u);
  CombFilter reference;
  for (size_t i = 0; i < near.size(); ++i) {
    const uint8_t expected = EncodeLineByte(reference.Filter(ExpandLineByte(EncodeLineByte(near[i]))));
    if (i > run.events[0].second) {
      ASSERT_EQ(run.out[i], expected) << i;
    }
  }
}

}  // namespace
}  // namespace morvane
