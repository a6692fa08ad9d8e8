// ctest-labels: loopback channel
// Cosine table, tone generators, the Goertzel tone detector and the fax tone
// streams, with the timings counted in samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::Append;
using testing_support::DriverHeapTest;
using testing_support::FromLine;
using testing_support::LawScope;
using testing_support::Power;
using testing_support::Sine;
using testing_support::Silence;
using testing_support::ToLine;
using testing_support::ToneAmplitude;

TEST(CosTable, EntriesAreTheRoundedCosine) {
  for (int i = 0; i <= 256; ++i) {
    EXPECT_EQ(CosTable[i], static_cast<int16_t>(std::trunc(16384 * std::cos(2 * M_PI * i / 256) + 0.5))) << i;
  }
  EXPECT_EQ(CosTable[0], 16384);
  EXPECT_EQ(CosTable[128], -16383);
  EXPECT_EQ(CosTable[256], 16384);
}

TEST(CosTable, InterpolationFollowsTheCosineBetweenEntries) {
  for (uint32_t phase = 0; phase < 65536; phase += 97) {
    const double exact = 16384 * std::cos(2 * M_PI * phase / 65536);
    EXPECT_NEAR(InterpolatedCos(static_cast<uint16_t>(phase)), exact, 4) << phase;
  }
  EXPECT_EQ(PhaseStep(1100), 9011);
  EXPECT_EQ(PhaseStep(2100), 17203);
}

TEST(ToneGenerator, StepZeroWritesTheEncodedZero) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    for (int16_t amplitude : {int16_t{0}, int16_t{16384}, int16_t{-32768}}) {
      ToneGenerator tone(0, amplitude);
      std::vector<uint8_t> out(37, 0x11);
      tone.Generate(out.data(), out.size());
      for (uint8_t b : out) EXPECT_EQ(b, EncodeLineByte(0));
    }
  }
}

TEST(ToneGenerator, WritesTheToneAtItsFrequencyAndAmplitude) {
  LawScope scope(MuLawRecord);
  struct Case {
    uint32_t hz;
    int16_t amplitude;
  };
  for (const Case c : {Case{1100, 8192}, Case{2100, 16384}, Case{425, -4096}}) {
    ToneGenerator tone(PhaseStep(c.hz), c.amplitude);
    std::vector<uint8_t> line(8000);
    tone.Generate(line.data(), line.size());
    const std::vector<int16_t> s = FromLine(line);
    // Full scale is 16384 in Q14: the linear amplitude equals the Q14 value.
    EXPECT_NEAR(ToneAmplitude(s, 0, s.size(), c.hz), std::abs(c.amplitude), std::abs(c.amplitude) * 0.03) << c.hz;
    EXPECT_NEAR(ToneAmplitude(s, 0, s.size(), c.hz + 50), 0, std::abs(c.amplitude) * 0.03) << c.hz;
    // The phase starts at 0: the first sample is the amplitude itself.
    EXPECT_NEAR(s[0], c.amplitude, std::abs(c.amplitude) * 0.04);
  }
}

TEST(ToneGenerator, SetRestartsThePhase) {
  ToneGenerator tone(PhaseStep(1000), 8000);
  std::vector<uint8_t> a(10), b(10);
  tone.Generate(a.data(), a.size());
  EXPECT_NE(tone.Phase(), 0);
  tone.Set(PhaseStep(1000), 8000);
  tone.Generate(b.data(), b.size());
  EXPECT_EQ(a, b);
}

TEST(DualToneGenerator, OutputsHalfTheSumOfBothTones) {
  LawScope scope(MuLawRecord);
  DualToneGenerator dual(PhaseStep(697), PhaseStep(1209), 16000);
  std::vector<uint8_t> line(8000);
  dual.Generate(line.data(), line.size());
  const std::vector<int16_t> s = FromLine(line);
  EXPECT_NEAR(ToneAmplitude(s, 0, s.size(), 697), 8000, 250);
  EXPECT_NEAR(ToneAmplitude(s, 0, s.size(), 1209), 8000, 250);

  // A silent second tone contributes nothing and the first is still halved.
  dual.Set(PhaseStep(1000), 0, 16000);
  dual.Generate(line.data(), line.size());
  const std::vector<int16_t> single = FromLine(line);
  EXPECT_NEAR(ToneAmplitude(single, 0, single.size(), 1000), 8000, 250);
}

// ---------------------------------------------------------------------------
// ToneDetector

// Feeds a signal block by block; returns the result after every block.
std::vector<int16_t> RunDetector(ToneDetector* detector, const std::vector<int16_t>& signal) {
  const std::vector<uint8_t> line = ToLine(signal);
  std::vector<int16_t> results;
  for (size_t i = 0; i + SampleBlock::kSize <= line.size(); i += SampleBlock::kSize) {
    results.push_back(detector->Process(&line[i], SampleBlock::kSize));
  }
  return results;
}

// The block at which the result first became `index`, or -1.
int FirstBlockWith(const std::vector<int16_t>& results, int16_t index) {
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] == index) return static_cast<int>(i);
  }
  return -1;
}

TEST(ToneDetector, ReportsEachFrequencyAfter24Blocks) {
  const uint16_t steps[] = {PhaseStep(1100), PhaseStep(2100)};
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    for (int16_t index : {int16_t{0}, int16_t{1}}) {
      ToneDetector detector;
      detector.SetFrequencies(2, steps);
      const uint32_t hz = index == 0 ? 1100 : 2100;
      const std::vector<int16_t> results = RunDetector(&detector, Sine(hz, 8000, 40 * SampleBlock::kSize));
      // The proposing block and 23 confirmations.
      EXPECT_EQ(FirstBlockWith(results, index), 23) << hz;
      EXPECT_EQ(results.back(), index);
    }
  }
}

std::vector<int16_t> Mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  std::vector<int16_t> sum(a.size());
  for (size_t i = 0; i < a.size(); ++i) sum[i] = static_cast<int16_t>(a[i] + b[i]);
  return sum;
}

constexpr size_t kBlock = SampleBlock::kSize;

TEST(ToneDetector, ResultStaysUntilAQuietBlockAndQuietRearms) {
  ToneDetector detector;
  detector.SetFrequency(PhaseStep(2100));
  std::vector<int16_t> signal = Sine(2100, 8000, 30 * kBlock);
  // Other energy beside the tone keeps the result; a block that is quiet at
  // the detector's frequency (a 700 Hz tone alone) clears it and re-arms.
  Append(&signal, Mix(Sine(2100, 8000, 5 * kBlock), Sine(700, 8000, 5 * kBlock)));
  Append(&signal, Sine(700, 8000, kBlock));
  Append(&signal, Sine(2100, 8000, 30 * kBlock));
  const std::vector<int16_t> results = RunDetector(&detector, signal);
  for (size_t i = 23; i < 35; ++i) EXPECT_EQ(results[i], 0) << i;
  EXPECT_EQ(results[35], -1);
  EXPECT_EQ(FirstBlockWith(results, 0), 23);
  for (size_t i = 36; i < 36 + 23; ++i) EXPECT_EQ(results[i], -1) << i;
  EXPECT_EQ(results[36 + 23], 0);
}

TEST(ToneDetector, RejectionFlagsOfTheLastBlock) {
  const uint16_t steps[] = {PhaseStep(1100), PhaseStep(2100)};
  struct Case {
    const char* name;
    std::vector<int16_t> block;
    uint16_t flags;
  };
  const Case cases[] = {
      {"silence", Silence(kBlock), ToneDetector::kTooWeak},
      {"off frequency", Sine(600, 8000, kBlock), ToneDetector::kTooWeak},
      {"equal tones", Mix(Sine(1100, 6000, kBlock), Sine(2100, 6000, kBlock)), ToneDetector::kTooWeak},
      // Strong enough to be a peak, but the other frequency has more than a
      // fifth of its power.
      {"second tone", Mix(Sine(1100, 6000, kBlock), Sine(2100, 2880, kBlock)), ToneDetector::kNoSinglePeak},
      {"clean tone", Sine(1100, 8000, kBlock), 0},
      {"clean tone with a weak second", Mix(Sine(1100, 6000, kBlock), Sine(2100, 1800, kBlock)), 0},
  };
  for (const Case& c : cases) {
    ToneDetector detector;
    detector.SetFrequencies(2, steps);
    RunDetector(&detector, c.block);
    EXPECT_EQ(detector.Flags(), c.flags) << c.name;
  }
}

TEST(ToneDetector, UnconfirmedCandidateDisarmsUntilQuiet) {
  ToneDetector detector;
  detector.SetFrequency(PhaseStep(1100));
  std::vector<int16_t> signal = Sine(1100, 8000, 5 * kBlock);
  // Three blocks that are too weak to confirm but not quiet: the candidate
  // goes after two, and the detector stays disarmed through the third.
  Append(&signal, Mix(Sine(1100, 6000, 3 * kBlock), Sine(700, 6000, 3 * kBlock)));
  Append(&signal, Sine(1100, 8000, 30 * kBlock));
  EXPECT_EQ(FirstBlockWith(RunDetector(&detector, signal), 0), -1);
  std::vector<int16_t> again = Silence(kBlock);
  Append(&again, Sine(1100, 8000, 30 * kBlock));
  EXPECT_EQ(FirstBlockWith(RunDetector(&detector, again), 0), 24);
}

TEST(ToneDetector, TooManyFrequenciesAreCut) {
  std::vector<uint16_t> steps(40, PhaseStep(1000));
  steps[15] = PhaseStep(1100);
  ToneDetector detector;
  detector.SetFrequencies(steps.size(), steps.data());
  // Frequencies 0-14 are equal, so 1100 Hz alone can be the single peak.
  const std::vector<int16_t> results = RunDetector(&detector, Sine(1100, 8000, 30 * SampleBlock::kSize));
  EXPECT_EQ(results.back(), 15);
}

// ---------------------------------------------------------------------------
// Fax tone streams

struct Event {
  uint16_t event;
  uint32_t value;
};

class FaxToneTest : public DriverHeapTest {
 protected:
  static void Record(void* owner, uint16_t event, uint32_t value) {
    static_cast<FaxToneTest*>(owner)->events_.push_back({event, value});
  }
  std::vector<Event> events_;
};

// Samples at which the stream switches between tone and silence.
std::vector<size_t> ToneEdges(const std::vector<int16_t>& s) {
  std::vector<size_t> edges;
  bool on = false;
  for (size_t i = 0; i < s.size(); i += 40) {
    const size_t end = std::min(s.size(), i + 40);
    const bool loud = Power(s, i, end) > 1e6;
    if (loud != on) {
      // Refine inside the window to the first sample of the new state.
      size_t edge = i;
      if (loud) {
        while (s[edge] == 0) ++edge;
      }
      edges.push_back(edge);
      on = loud;
    }
  }
  return edges;
}

TEST_F(FaxToneTest, CngCadenceIsHalfASecondOnThreeOff) {
  LawScope scope(MuLawRecord);  // silence is exactly 0 in mu-law
  RefPtr<ModemStream> cng(new (MORVANE_HERE) CngGenerator(Record, this));
  std::vector<uint8_t> line(8 * 8000);
  // Odd read sizes that straddle the cadence steps.
  for (size_t done = 0; done < line.size();) {
    const size_t n = std::min<size_t>(line.size() - done, 4321);
    EXPECT_EQ(cng->ReadData(&line[done], n), n);
    done += n;
  }
  const std::vector<int16_t> s = FromLine(line);
  const std::vector<size_t> edges = ToneEdges(s);
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0], 12000u);
  EXPECT_NEAR(double(edges[1]), 16000, 40);
  EXPECT_EQ(edges[2], 40000u);
  EXPECT_NEAR(double(edges[3]), 44000, 40);
  EXPECT_NEAR(ToneAmplitude(s, 12000, 16000, 1100), 6476, 200);
  EXPECT_TRUE(events_.empty());
}

TEST_F(FaxToneTest, CngOneCallAcrossSeveralSteps) {
  LawScope scope(MuLawRecord);
  RefPtr<ModemStream> a(new (MORVANE_HERE) CngGenerator(Record, this));
  RefPtr<ModemStream> b(new (MORVANE_HERE) CngGenerator(Record, this));
  std::vector<uint8_t> whole(50000), pieces(50000);
  a->ReadData(whole.data(), whole.size());
  for (size_t done = 0; done < pieces.size(); done += 1000) b->ReadData(&pieces[done], 1000);
  EXPECT_EQ(whole, pieces);
}

TEST_F(FaxToneTest, CedIsTwoSecondsOfSilenceThen2100Hz) {
  LawScope scope(MuLawRecord);
  RefPtr<ModemStream> ced(new (MORVANE_HERE) CedGenerator(Record, this));
  std::vector<uint8_t> line(40000);
  for (size_t done = 0; done < line.size(); done += 333) {
    ced->ReadData(&line[done], std::min<size_t>(333, line.size() - done));
  }
  const std::vector<int16_t> s = FromLine(line);
  const std::vector<size_t> edges = ToneEdges(s);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], 16000u);
  EXPECT_NEAR(ToneAmplitude(s, 16000, 40000, 2100), 6476, 200);
}

TEST_F(FaxToneTest, SilenceAndTheBaseStream) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    RefPtr<ModemStream> silence(new (MORVANE_HERE) SilenceGenerator(Record, this));
    std::vector<uint8_t> line(77, 0x12);
    EXPECT_EQ(silence->ReadData(line.data(), line.size()), line.size());
    for (uint8_t b : line) EXPECT_EQ(b, EncodeLineByte(0));
    silence->WriteData(line.data(), line.size());  // ignored
  }
  // A receive-only stream reads as 0xAA.
  RefPtr<ModemStream> detector(new (MORVANE_HERE) CedDetector(Record, this));
  std::vector<uint8_t> out(5);
  EXPECT_EQ(detector->ReadData(out.data(), out.size()), 5u);
  EXPECT_EQ(out, std::vector<uint8_t>(5, 0xAA));
}

// Feeds a signal in chunks; returns the sample count after which each event
// arrived.
std::vector<size_t> FeedDetector(CedDetector* detector, const std::vector<int16_t>& signal, size_t chunk,
                                 const std::vector<Event>& events) {
  const std::vector<uint8_t> line = ToLine(signal);
  std::vector<size_t> at;
  size_t seen = events.size();
  for (size_t done = 0; done < line.size(); done += chunk) {
    detector->WriteData(&line[done], std::min(chunk, line.size() - done));
    for (; seen < events.size(); ++seen) at.push_back(std::min(done + chunk, line.size()));
  }
  return at;
}

TEST_F(FaxToneTest, CedDetectorReportsEitherToneAfterItsTimeAndThenItsLoss) {
  for (uint32_t hz : {1100u, 2100u}) {
    events_.clear();
    debugLines_.clear();
    RefPtr<CedDetector> detector(new (MORVANE_HERE) CedDetector(Record, this));
    std::vector<int16_t> signal = Sine(hz, 6000, 3 * 8000);
    Append(&signal, Silence(8000));
    const std::vector<size_t> at = FeedDetector(detector.get(), signal, 102, events_);
    ASSERT_EQ(events_.size(), 2u) << hz;
    EXPECT_EQ(events_[0].event, kStreamToneDetected);
    EXPECT_EQ(events_[0].value, 0u);
    EXPECT_EQ(events_[1].event, kStreamToneLost);
    // The detector reports the tone with its 24th block, whose samples
    // already count; 79 blocks of 102 samples reach 8000.
    EXPECT_EQ(at[0], (23 + 79) * 102u) << hz;
    EXPECT_GT(at[1], 3 * 8000u);
    EXPECT_LT(at[1], 3 * 8000u + 3 * 102);
    EXPECT_EQ(detector->GetState(), CedDetector::kFinished);
    EXPECT_TRUE(DebugLineContains("CED detected"));
    EXPECT_TRUE(DebugLineContains("CED lost"));
  }
}

TEST_F(FaxToneTest, CedDetectorRestartsItsCountOnAQuietBlock) {
  RefPtr<CedDetector> detector(new (MORVANE_HERE) CedDetector(Record, this));
  std::vector<int16_t> signal = Sine(2100, 6000, 8000);  // reported, but not for 8000 samples
  Append(&signal, Silence(204));
  Append(&signal, Sine(2100, 6000, 2 * 8000));
  const std::vector<size_t> at = FeedDetector(detector.get(), signal, 102, events_);
  ASSERT_EQ(events_.size(), 1u);
  // The count started again with the second tone, at least 8000 samples
  // after it began and no later than its detection time allows.
  EXPECT_GT(at[0], 8204u + 8000);
  EXPECT_LE(at[0], 8204u + (26 + 79) * 102);
  // Finished detectors report nothing more.
  FeedDetector(detector.get(), Silence(8000), 102, events_);
  FeedDetector(detector.get(), Sine(2100, 6000, 20000), 102, events_);
  EXPECT_EQ(events_.size(), 2u);
}

}  // namespace
}  // namespace morvane
