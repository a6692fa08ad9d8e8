// ctest-labels: mainroad channel speed
// The filter bank of the tone and DTMF detectors gives, for every filter,
// exactly the power of the Goertzel recursion as written (16-bit
// saturation at every step), whatever path it takes inside: signals that
// stay within 16 bits, loud ones that saturate, coefficients at the ends
// of their range, banks of 1 to 16 filters, both coefficient formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::LawScope;
using testing_support::Sine;
using testing_support::ToLine;

constexpr size_t kBlock = SampleBlock::kSize;

int16_t Saturate(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The recursion and the power, one filter, straight from their rules.
int16_t ReferencePower(const std::vector<int16_t>& x, int16_t coefficient, int shift) {
  const int64_t k = coefficient;
  int64_t s1 = 0, s2 = 0;
  for (int16_t sample : x) {
    const int64_t s = Saturate(((k * s1) >> shift) - s2 + sample);
    s2 = s1;
    s1 = s;
  }
  return Saturate(((s1 * s1) >> 15) + ((s2 * s2) >> 15) - ((k * ((s1 * s2) >> 15)) >> shift));
}

struct Signal {
  const char* name;
  std::vector<int16_t> samples;
};

std::vector<Signal> Signals() {
  std::vector<Signal> signals;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> full(-32768, 32767);
  std::uniform_int_distribution<int> faint(-300, 300);
  std::vector<int16_t> noise(kBlock), quiet(kBlock);
  for (size_t i = 0; i < kBlock; ++i) {
    noise[i] = static_cast<int16_t>(full(rng));
    quiet[i] = static_cast<int16_t>(faint(rng));
  }
  signals.push_back({"full-scale noise", noise});
  signals.push_back({"faint noise", quiet});
  // Resonating tones drive the states far past 16 bits; faint ones do not.
  for (double hz : {350.0, 697.0, 1209.0, 1633.0, 2100.0}) {
    signals.push_back({"loud tone", Sine(hz, 20000, kBlock)});
    signals.push_back({"faint tone", Sine(hz, 200, kBlock)});
  }
  std::vector<int16_t> extremes(kBlock);
  for (size_t i = 0; i < kBlock; ++i) extremes[i] = (i / 3) % 2 ? INT16_MIN : INT16_MAX;
  signals.push_back({"alternating extremes", extremes});
  return signals;
}

// Coefficient sets: the DTMF bank (Q15), tone detector cosines (Q14) and
// values at the ends of the 16-bit range.
struct CoefficientSet {
  const char* name;
  int shift;
  std::vector<int16_t> k;
};

std::vector<CoefficientSet> CoefficientSets() {
  std::vector<CoefficientSet> sets = {
      {"DTMF Q15", 14, {27980, 26956, 25701, 24216, 19073, 16325, 13085, 9315, 21281, -2571, 31164, 30742, -10565,
                        -16503, -22318, -27472}},
      {"extreme Q15", 14, {32767, -32768, 0, 1, -1, 32000, -32000, 16384, -16384, 12345, -23456, 30000, -30000,
                           2, 32766, -32767}},
      {"extreme Q14", 13, {16384, -16384, 0, 1, -1, 16383, -16383, 8192, -8192, 32767, -32768, 12000, -12000,
                           4000, 15000, -15000}},
  };
  CoefficientSet tones{"tone cosines Q14", 13, {}};
  for (uint32_t hz : {1100u, 2100u, 400u, 425u, 450u, 697u, 1209u, 1633u, 300u, 3000u, 3400u, 100u, 500u, 800u,
                      1500u, 2600u})
    tones.k.push_back(InterpolatedCos(PhaseStep(hz)));
  sets.push_back(tones);
  return sets;
}

TEST(GoertzelBank, EveryFilterMatchesTheRecursionAsWritten) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    for (const Signal& signal : Signals()) {
      // The block holds what the line bytes expand to.
      const std::vector<uint8_t> line = ToLine(signal.samples);
      SampleBlock block;
      ASSERT_EQ(block.AddBytes(line.data(), line.size()), kBlock);
      ASSERT_TRUE(block.Full());
      std::vector<int16_t> expanded(kBlock);
      for (size_t i = 0; i < kBlock; ++i) expanded[i] = ExpandLineByte(line[i]);

      for (const CoefficientSet& set : CoefficientSets()) {
        for (size_t n = 1; n <= set.k.size(); ++n) {
          int16_t powers[16];
          block.GoertzelBank(set.k.data(), n, set.shift, powers);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(powers[i], ReferencePower(expanded, set.k[i], set.shift))
                << signal.name << ", " << set.name << ", bank of " << n << ", filter " << i;
          }
        }
        for (size_t i = 0; i < set.k.size(); ++i) {
          EXPECT_EQ(block.Goertzel(set.k[i], set.shift), ReferencePower(expanded, set.k[i], set.shift))
              << signal.name << ", " << set.name << ", single filter " << i;
        }
      }
    }
  }
}

TEST(GoertzelBank, AZeroedQuietBlockRestsAtZeroAndTheNextBlockIsAnalysedAgain) {
  LawScope scope(ALawRecord);
  const int16_t k[2] = {27980, 19073};
  SampleBlock block;
  const std::vector<uint8_t> faint = ToLine(Sine(697, 30, kBlock));
  block.AddBytes(faint.data(), faint.size());
  block.Normalise();
  int16_t powers[2] = {-1, -1};
  block.GoertzelBank(k, 2, 14, powers);
  EXPECT_EQ(powers[0], 0);
  EXPECT_EQ(powers[1], 0);

  // A loud block after it: its own samples count, not the zeroed ones.
  block.Clear();
  const std::vector<int16_t> loud = Sine(697, 10000, kBlock);
  const std::vector<uint8_t> line = ToLine(loud);
  block.AddBytes(line.data(), line.size());
  std::vector<int16_t> expanded(kBlock);
  for (size_t i = 0; i < kBlock; ++i) expanded[i] = ExpandLineByte(line[i]);
  block.GoertzelBank(k, 2, 14, powers);
  EXPECT_EQ(powers[0], ReferencePower(expanded, k[0], 14));
  EXPECT_GT(powers[0], 0);
}

// The normalisation as its rules give it: the energy is the sum of
// (x x x) >> 6 over the expanded samples; below 328965 the block is zeroed,
// otherwise every sample is scaled by 21037056 / rms, with the rms from a
// 16-step integer square root.
std::vector<int16_t> ReferenceNormalised(const std::vector<int16_t>& x) {
  int64_t energy = 0;
  for (int16_t v : x) energy += (int64_t{v} * v) >> 6;
  if (energy < 328965) return std::vector<int16_t>(x.size(), 0);
  int64_t root = 16384;
  int64_t step = 8192;
  for (int i = 0; i < 16; ++i) {
    root += root * root > energy ? -step : step;
    step >>= 1;
  }
  const int64_t rms = Saturate((root * 25956) >> 15);
  const int64_t gain = rms > 0 ? Saturate(21037056 / rms) : INT16_MAX;
  std::vector<int16_t> scaled;
  for (int16_t v : x) scaled.push_back(static_cast<int16_t>((gain * v) >> 16));
  return scaled;
}

// The energy adds up across the pieces the bytes come in (pieces that do
// not fill whole groups of eight included), and the scaled block is the
// rule's to the last bit: the bank's powers after normalising match those
// of the reference samples.
TEST(SampleBlock, NormaliseScalesByTheEnergyOfWhateverPiecesFilledTheBlock) {
  const CoefficientSet dtmf = CoefficientSets()[0];
  const std::vector<std::vector<size_t>> cuts = {{102}, {1, 101}, {7, 9, 86}, {50, 13, 39}, {101, 1}};
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    for (const Signal& signal : Signals()) {
      const std::vector<uint8_t> line = ToLine(signal.samples);
      std::vector<int16_t> expanded(kBlock);
      for (size_t i = 0; i < kBlock; ++i) expanded[i] = ExpandLineByte(line[i]);
      const std::vector<int16_t> reference = ReferenceNormalised(expanded);
      for (const std::vector<size_t>& pieces : cuts) {
        SampleBlock block;
        size_t at = 0;
        for (size_t piece : pieces) {
          ASSERT_EQ(block.AddBytes(line.data() + at, piece), piece);
          at += piece;
        }
        ASSERT_TRUE(block.Full());
        block.Normalise();
        int16_t powers[16];
        block.GoertzelBank(dtmf.k.data(), dtmf.k.size(), dtmf.shift, powers);
        for (size_t i = 0; i < dtmf.k.size(); ++i) {
          ASSERT_EQ(powers[i], ReferencePower(reference, dtmf.k[i], dtmf.shift))
              << signal.name << ", pieces from " << pieces.front() << ", filter " << i;
        }
      }
    }
  }
}

// The walk of the rule takes each step from one comparison of root x root
// with the energy, so its result depends only on the integer square root:
// the energies at both ends of every root's range (and one between) cover
// every energy a block can have.
TEST(SampleBlock, RootIsTheSixteenStepWalksForEveryEnergy) {
  auto walk = [](int64_t energy) {
    int64_t root = 16384;
    int64_t step = 8192;
    for (int i = 0; i < 16; ++i) {
      root += root * root > energy ? -step : step;
      step >>= 1;
    }
    return root;
  };
  for (int64_t q = 0; q <= 46341; ++q) {
    for (int64_t energy : {q * q, q * q + q, (q + 1) * (q + 1) - 1}) {
      if (energy > INT32_MAX) continue;
      ASSERT_EQ(SampleBlock::RootOf(static_cast<int32_t>(energy)), walk(energy)) << "energy " << energy;
    }
  }
  ASSERT_EQ(SampleBlock::RootOf(INT32_MAX), walk(INT32_MAX));
}

TEST(SampleBlock, AddBytesTakesOnlyWhatCompletesTheBlock) {
  LawScope scope(MuLawRecord);
  const std::vector<uint8_t> line(150, 0x80);
  SampleBlock block;
  EXPECT_EQ(block.AddBytes(line.data(), 60), 60u);
  EXPECT_FALSE(block.Full());
  EXPECT_EQ(block.AddBytes(line.data(), 90), 42u);
  EXPECT_TRUE(block.Full());
  EXPECT_EQ(block.AddBytes(line.data(), 10), 0u);
  EXPECT_FALSE(block.Add(0x80));  // a full block takes nothing more
}

}  // namespace
}  // namespace morvane
