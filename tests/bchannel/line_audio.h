// Helpers of the B-channel sample tests: line-order G.711 conversion through
// the law under test, test signals, power measurement, and a fixture with a
// fresh driver heap that must be empty again at the end.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"
#include "platform/debug.h"

namespace morvane::testing_support {

// Selects a companding law for the lifetime of the scope.
class LawScope {
 public:
  explicit LawScope(const CompandingLaw& law) : saved_(CurrentLaw) { CurrentLaw = &law; }
  ~LawScope() { CurrentLaw = saved_; }
  LawScope(const LawScope&) = delete;
  LawScope& operator=(const LawScope&) = delete;

 private:
  const CompandingLaw* saved_;
};

inline std::vector<uint8_t> ToLine(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) bytes[i] = EncodeLineByte(samples[i]);
  return bytes;
}

inline std::vector<int16_t> FromLine(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> samples(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) samples[i] = ExpandLineByte(bytes[i]);
  return samples;
}

inline std::vector<int16_t> Sine(double hz, double amplitude, size_t n, double phase = 0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(std::lround(amplitude * std::cos(2 * M_PI * hz * i / 8000 + phase)));
  return s;
}

inline std::vector<int16_t> Silence(size_t n) { return std::vector<int16_t>(n, 0); }

inline void Append(std::vector<int16_t>* to, const std::vector<int16_t>& more) { to->insert(to->end(), more.begin(), more.end()); }

// Mean square of samples [begin, end).
inline double Power(const std::vector<int16_t>& s, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += double(s[i]) * s[i];
  return end > begin ? sum / double(end - begin) : 0;
}

// Power at one frequency by a plain DFT bin, normalised to the amplitude of a
// sine of that frequency.
inline double ToneAmplitude(const std::vector<int16_t>& s, size_t begin, size_t end, double hz) {
  double re = 0, im = 0;
  for (size_t i = begin; i < end; ++i) {
    re += s[i] * std::cos(2 * M_PI * hz * i / 8000);
    im += s[i] * std::sin(2 * M_PI * hz * i / 8000);
  }
  return 2 * std::hypot(re, im) / double(end - begin);
}

// Noise with a speech-like spectrum and syllabic envelope: white noise
// through a two-pole resonator whose centre wanders between formant
// frequencies, gated on and off every few hundred milliseconds.
inline std::vector<int16_t> SpeechLikeNoise(size_t n, double level, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<int16_t> s(n);
  double y1 = 0, y2 = 0;
  double centre = 500;
  double envelope = 0;
  double target = 1;
  size_t nextChange = 0;
  std::uniform_real_distribution<double> uniform(0, 1);
  for (size_t i = 0; i < n; ++i) {
    if (i == nextChange) {
      centre = 300 + 2500 * uniform(rng);
      target = uniform(rng) < 0.7 ? 0.3 + 0.7 * uniform(rng) : 0;
      nextChange = i + 800 + static_cast<size_t>(2400 * uniform(rng));
    }
    envelope += (target - envelope) * 0.005;
    const double r = 0.95;
    const double a1 = 2 * r * std::cos(2 * M_PI * centre / 8000);
    const double y = white(rng) + a1 * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    s[i] = static_cast<int16_t>(std::clamp(y * level * envelope / 4, -32768.0, 32767.0));
  }
  return s;
}

// A fresh driver heap per test; at the end nothing may be left allocated.
// Debug output is collected instead of printed.
class DriverHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetDbgPrintSink([this](const char* line) { debugLines_.emplace_back(line); });
    SetDebugPrint(true);
    CreateLocalHeap(3);
  }

  void TearDown() override {
    EXPECT_EQ(LocalHeap.CurUse(), 0u) << "heap blocks leaked";
    FreeLocalHeap();
    SetDebugPrint(false);
    platform::SetDbgPrintSink({});
  }

  bool DebugLineContains(const std::string& text) const {
    for (const std::string& line : debugLines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> debugLines_;
};

}  // namespace morvane::testing_support
