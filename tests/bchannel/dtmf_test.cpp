// ctest-labels: loopback channel
// The DTMF detector against spandsp's DTMF generator, our dual-tone
// generator against spandsp's DTMF receiver, the block timing of reports,
// sensitivity, single tones, and talk-off on speech-like noise.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <string>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/spandsp_digits.h"

namespace morvane {
namespace {

using testing_support::Append;
using testing_support::FromLine;
using testing_support::LawScope;
using testing_support::Sine;
using testing_support::SpandspDigits;
using testing_support::Silence;
using testing_support::SpeechLikeNoise;
using testing_support::ToLine;

constexpr size_t kBlock = SampleBlock::kSize;
constexpr char kAllDigits[] = "0123456789ABCD*#";

// The level the channel plays its DTMF digits with.
constexpr int16_t kChannelDtmfLevel = static_cast<int16_t>(0xC8F3);

// Every result of Process that is not -1 or -2, fed as the channel does:
// blocks of 160 bytes in pieces of at most 102.
std::vector<int16_t> Reports(DtmfDetector* detector, const std::vector<uint8_t>& line) {
  std::vector<int16_t> reports;
  for (size_t block = 0; block < line.size(); block += 160) {
    const size_t blockEnd = std::min(line.size(), block + 160);
    for (size_t piece = block; piece < blockEnd; piece += kBlock) {
      const int16_t r = detector->Process(&line[piece], std::min(kBlock, blockEnd - piece));
      if (r >= 0) reports.push_back(r);
    }
  }
  return reports;
}

// Reports as text: digits as themselves, 16 as '.', 17 as '?', tones as
// 'T'; repeats of a report collapse (the end of a digit may report 16 twice).
std::string AsText(const std::vector<int16_t>& reports) {
  std::string text;
  for (int16_t r : reports) {
    char c = r < 16 ? kDtmfDigits[r] : r == kDtmfSilence ? '.' : r == kDtmfUnknown ? '?' : 'T';
    if (text.empty() || text.back() != c) text += c;
  }
  return text;
}

struct LawCase {
  const char* name;
  const CompandingLaw* law;
  // The peer's encoder in line bit order: spandsp's own G.711 (our A-law
  // polarity is inverted, which a tone detector cannot tell).
  uint8_t (*encode)(int16_t);
};

const LawCase kLaws[] = {
    {"A-law", &ALawRecord, [](int16_t x) { return ReverseBits(linear_to_alaw(x)); }},
    {"mu-law", &MuLawRecord, [](int16_t x) { return ReverseBits(linear_to_ulaw(x)); }},
};

std::vector<uint8_t> PeerLine(const LawCase& law, const std::vector<int16_t>& samples) {
  std::vector<uint8_t> line(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) line[i] = law.encode(samples[i]);
  return line;
}

TEST(DtmfDetector, ReadsSpandspDigitsWithEndMarkers) {
  for (const LawCase& law : kLaws) {
    LawScope scope(*law.law);
    for (int level : {-6, -20, -30}) {
      const std::vector<int16_t> samples = SpandspDigits(kAllDigits, 80, 80, 800, level);

      DtmfDetector detector;
      detector.SetSensitivity(50);
      EXPECT_EQ(AsText(Reports(&detector, PeerLine(law, samples))), ".0.1.2.3.4.5.6.7.8.9.A.B.C.D.*.#.")
          << law.name << " at " << level << " dBm0";
    }
  }
}

TEST(DtmfDetector, ShortDigitsAndGapsAtTheDetectorsLimit) {
  LawScope scope(ALawRecord);
  // Four blocks of tone always hold three whole blocks; 60 ms gaps end each.
  const std::vector<int16_t> samples = SpandspDigits("159#", 52, 60);
  DtmfDetector detector;
  EXPECT_EQ(AsText(Reports(&detector, PeerLine(kLaws[0], samples))), ".1.5.9.#.");
}

// Collects digits from spandsp's receiver.
void CollectDigits(void* user, const char* digits, int len) { static_cast<std::string*>(user)->append(digits, len); }

TEST(DualToneGenerator, DtmfPairsAreReadBySpandsp) {
  static constexpr uint16_t kRows[4] = {697, 770, 852, 941};
  static constexpr uint16_t kColumns[4] = {1209, 1336, 1477, 1633};
  // Row and column of each code, as the channel's digit ring plays them.
  static constexpr uint8_t kPair[16] = {13, 0, 1, 2, 4, 5, 6, 8, 9, 10, 3, 7, 11, 15, 12, 14};
  for (const LawCase& law : kLaws) {
    LawScope scope(*law.law);
    DualToneGenerator generator;
    std::vector<uint8_t> line;
    for (int code = 0; code < 16; ++code) {
      generator.Set(PhaseStep(kRows[kPair[code] / 4]), PhaseStep(kColumns[kPair[code] % 4]), kChannelDtmfLevel);
      std::vector<uint8_t> tone(800);  // 100 ms
      generator.Generate(tone.data(), tone.size());
      line.insert(line.end(), tone.begin(), tone.end());
      generator.Set(0, 0, 0);
      generator.Generate(tone.data(), tone.size());
      line.insert(line.end(), tone.begin(), tone.end());
    }
    std::string received;
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, CollectDigits, &received);
    std::vector<int16_t> samples(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      const uint8_t code = ReverseBits(line[i]);
      samples[i] = law.law == &ALawRecord ? alaw_to_linear(code) : ulaw_to_linear(code);
    }
    dtmf_rx(rx, samples.data(), static_cast<int>(samples.size()));
    dtmf_rx_free(rx);
    EXPECT_EQ(received, kAllDigits) << law.name;
  }
}

// ---------------------------------------------------------------------------
// Block timing

// Result of every completed block (the call that completed it).
std::vector<int16_t> PerBlock(DtmfDetector* detector, const std::vector<int16_t>& signal) {
  const std::vector<uint8_t> line = ToLine(signal);
  std::vector<int16_t> results;
  for (size_t i = 0; i + kBlock <= line.size(); i += kBlock) results.push_back(detector->Process(&line[i], kBlock));
  return results;
}

TEST(DtmfDetector, DigitAtTheThirdToneBlockAndSilenceAtTheSecondQuietOne) {
  DtmfDetector detector;
  DualToneGenerator generator(PhaseStep(697), PhaseStep(1209), kChannelDtmfLevel);
  std::vector<uint8_t> line(3 * kBlock, EncodeLineByte(0));
  std::vector<uint8_t> tone(5 * kBlock);
  generator.Generate(tone.data(), tone.size());
  line.insert(line.end(), tone.begin(), tone.end());
  line.insert(line.end(), 4 * kBlock, EncodeLineByte(0));

  std::vector<int16_t> results;
  for (size_t i = 0; i < line.size(); i += kBlock) results.push_back(detector.Process(&line[i], kBlock));
  const std::vector<int16_t> expected = {
      kDtmfNoChange, kDtmfNoChange, kDtmfSilence,                 // silence confirmed
      kDtmfNoChange, kDtmfNoChange, 1, kDtmfNoChange, kDtmfNoChange,  // digit 1
      kDtmfNoChange, kDtmfSilence, kDtmfSilence, kDtmfNoChange,   // end, confirmed again
  };
  EXPECT_EQ(results, expected);
}

TEST(DtmfDetector, PartialBlocksReportNothing) {
  DtmfDetector detector;
  const std::vector<uint8_t> quiet(kBlock, EncodeLineByte(0));
  EXPECT_EQ(detector.Process(quiet.data(), 50), kDtmfNoBlock);
  EXPECT_EQ(detector.Process(quiet.data(), 51), kDtmfNoBlock);
  EXPECT_EQ(detector.Process(quiet.data(), 1), kDtmfNoChange);
  EXPECT_EQ(detector.Process(quiet.data(), 0), kDtmfNoBlock);
  EXPECT_EQ(detector.Process(nullptr, 0), kDtmfNoBlock);
}

TEST(DtmfDetector, LowEnergyBlocksCountAsSilence) {
  // An audible 697+1209 Hz pair, but below the energy floor of a block.
  DtmfDetector detector;
  std::vector<int16_t> faint = Sine(697, 60, 10 * kBlock);
  const std::vector<int16_t> other = Sine(1209, 60, 10 * kBlock);
  for (size_t i = 0; i < faint.size(); ++i) faint[i] = static_cast<int16_t>(faint[i] + other[i]);
  const std::vector<int16_t> results = PerBlock(&detector, faint);
  EXPECT_EQ(results[2], kDtmfSilence);
  for (int16_t r : results) EXPECT_TRUE(r == kDtmfSilence || r == kDtmfNoChange) << r;
}

TEST(DtmfDetector, SensitivityInterpolatesTheThresholds) {
  struct Case {
    uint16_t level;
    int16_t t[5];
  };
  const Case cases[] = {
      {0, {13000, 8153, 16268, 12922, 20480}},
      {1, {13000, 8153, 16268, 12922, 20480}},
      {2, {12970, 8153, 16235, 12955, 20480}},
      {50, {11516, 8153, 14612, 14578, 20480}},
      {99, {10031, 8153, 12956, 16234, 20480}},
      {100, {10000, 8153, 12922, 16268, 20480}},
      {65535, {10000, 8153, 12922, 16268, 20480}},
  };
  for (const Case& c : cases) {
    DtmfDetector detector;
    detector.SetSensitivity(c.level);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(detector.Threshold(i), c.t[i]) << c.level << " T" << i;
  }
  EXPECT_EQ(DtmfDetector().Threshold(0), 13000);  // built with the level-1 set
}

TEST(DtmfDetector, SetSensitivityClearsTheDetectionState) {
  DtmfDetector detector;
  PerBlock(&detector, Sine(425, 8000, 10 * kBlock));
  detector.SetSensitivity(1);
  // Fresh state: silence needs its three blocks again.
  const std::vector<int16_t> results = PerBlock(&detector, Silence(3 * kBlock));
  EXPECT_EQ(results, (std::vector<int16_t>{kDtmfNoChange, kDtmfNoChange, kDtmfSilence}));
}

// ---------------------------------------------------------------------------
// Single tones and talk-off

TEST(DtmfDetector, SingleTonesAreReportedAsTonesNotDigits) {
  struct Case {
    uint32_t hz;
    int16_t state;
    int blocks;  // the block (1-based) that reports it; 0: only no digit
  };
  const Case cases[] = {
      {1100, kDtmfTone1100, 24}, {2100, kDtmfTone2100, 24}, {400, kDtmfTone400, 3},
      {425, kDtmfTone400, 3},    {450, kDtmfTone400, 3},    {697, kDtmfUnknown, 24},
      {1633, kDtmfUnknown, 24},  {1000, 0, 0},              {3000, 0, 0},
  };
  for (const Case& c : cases) {
    DtmfDetector detector;
    const std::vector<int16_t> results = PerBlock(&detector, Sine(c.hz, 12000, 40 * kBlock));
    int first = -1;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_FALSE(results[i] >= 0 && results[i] < 16) << c.hz << " Hz reported digit " << results[i];
      if (first < 0 && results[i] >= 0) first = static_cast<int>(i) + 1;
    }
    if (c.blocks == 0) continue;
    EXPECT_EQ(first, c.blocks) << c.hz;
    ASSERT_GE(first, 1) << c.hz;
    EXPECT_EQ(results[first - 1], c.state) << c.hz;
  }
}

TEST(DtmfDetector, NoDigitsOnSpeechLikeNoise) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    for (uint32_t seed : {1u, 2u, 3u}) {
      for (uint16_t sensitivity : {1, 100}) {
        DtmfDetector detector;
        detector.SetSensitivity(sensitivity);
        const std::vector<int16_t> noise = SpeechLikeNoise(20 * 8000, 12000, seed);
        for (int16_t r : Reports(&detector, ToLine(noise))) {
          EXPECT_GE(r, 16) << "digit " << r << " from noise, seed " << seed << ", sensitivity " << sensitivity;
        }
      }
    }
  }
}

TEST(DtmfDetector, DigitsSurviveSpeechLikeNoiseAround) {
  LawScope scope(MuLawRecord);
  std::vector<int16_t> signal = SpeechLikeNoise(2 * 8000, 8000, 7);
  Append(&signal, SpandspDigits("42", 100, 100));
  Append(&signal, SpeechLikeNoise(2 * 8000, 8000, 8));
  DtmfDetector detector;
  std::string digits;
  for (int16_t r : Reports(&detector, PeerLine(kLaws[1], signal))) {
    if (r < 16) digits += kDtmfDigits[r];
  }
  EXPECT_EQ(digits, "42");
}

}  // namespace
}  // namespace morvane
