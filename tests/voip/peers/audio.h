// Test audio for the SIP line's far ends: tones and DTMF digits to play
// (spandsp generates the digits, as an independent peer would), and what
// was heard checked with detectors that are not ours: spandsp's DTMF
// receiver, and a Goertzel filter per block for a tone and its cadence.
// All at 8,000 samples a second, 16-bit linear.
#pragma once
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/bchannel/spandsp_digits.h"
#include "tests/voip/peers/peer_process.h"
#include "tests/voip/peers/wav.h"

namespace morvane::peers {

constexpr uint32_t kRate = 8000;

// Line bytes of a recording (A-law, bit-reversed as the B channel carries
// them) as linear samples.
inline std::vector<int16_t> LineRecordingSamples(const std::string& path) {
  const std::string bytes = ReadFileText(path);
  std::vector<int16_t> samples(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t b = uint8_t(bytes[i]);
    b = uint8_t((b * 0x0202020202ULL & 0x010884422010ULL) % 1023);  // bit reversal
    samples[i] = alaw_to_linear(b);
  }
  return samples;
}

inline std::vector<int16_t> Silence(int ms) { return std::vector<int16_t>(size_t(ms) * kRate / 1000, 0); }

// A sine of `hz` for `ms` at `amplitude` (of 32767).
inline std::vector<int16_t> Tone(double hz, int ms, double amplitude = 8000) {
  std::vector<int16_t> samples(size_t(ms) * kRate / 1000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / kRate)));
  }
  return samples;
}

// `digits` as spandsp sends them, `onMs` each with `offMs` between.
inline std::vector<int16_t> Digits(const std::string& digits, int onMs = 100, int offMs = 100) {
  return testing_support::SpandspDigits(digits.c_str(), onMs, offMs);
}

inline void Append(std::vector<int16_t>& to, const std::vector<int16_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// The digits spandsp's receiver finds, in order.
inline std::string DetectDigits(const std::vector<int16_t>& samples) {
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  std::string digits;
  char buffer[128];
  for (size_t at = 0; at < samples.size(); at += 160) {
    const int n = int(std::min<size_t>(160, samples.size() - at));
    dtmf_rx(rx, samples.data() + at, n);
    const size_t got = dtmf_rx_get(rx, buffer, sizeof buffer - 1);
    digits.append(buffer, got);
  }
  dtmf_rx_free(rx);
  return digits;
}

// The share (0..1) of a block's power that lies at `hz` (Goertzel).
inline double ToneShare(const int16_t* samples, size_t n, double hz) {
  if (n == 0) return 0;
  const double k = 2 * std::cos(2 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0, total = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = samples[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += double(samples[i]) * samples[i];
  }
  if (total <= 0) return 0;
  const double atHz = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * atHz / (double(n) * total);
}

// One stretch of a cadence: the tone on or off for `ms`.
struct ToneSpan {
  bool on;
  int ms;
  bool operator==(const ToneSpan&) const = default;
};

// The cadence of `hz` in `samples`, in 20 ms blocks: a block counts as on
// when it is louder than -40 dBm0 or so and most of its power is at `hz`.
inline std::vector<ToneSpan> Cadence(const std::vector<int16_t>& samples, double hz) {
  std::vector<ToneSpan> spans;
  constexpr size_t kBlock = kRate / 50;
  for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    double power = 0;
    for (size_t i = 0; i < kBlock; ++i) power += double(samples[at + i]) * samples[at + i];
    const bool loud = power / kBlock > 100.0 * 100.0 / 2;
    const bool on = loud && ToneShare(samples.data() + at, kBlock, hz) > 0.6;
    if (spans.empty() || spans.back().on != on) spans.push_back({on, 0});
    spans.back().ms += 20;
  }
  return spans;
}

// How many ms in all `hz` is on in `samples`.
inline int ToneMs(const std::vector<int16_t>& samples, double hz) {
  int ms = 0;
  for (const ToneSpan& span : Cadence(samples, hz)) ms += span.on ? span.ms : 0;
  return ms;
}

}  // namespace morvane::peers
