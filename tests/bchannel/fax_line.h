// The fax modem tests' view of the line with spandsp as the peer: bit
// streams between our MSB-first bytes and spandsp's one-bit callbacks, and
// samples between our line bytes and spandsp's int16 audio as a real G.711
// peer sees them (its own law routines, the bits of every line byte
// reversed; our A-law expansion is the inverse polarity of G.711's, so an
// A-law peer hears our signal inverted), with spandsp's noise, a carrier
// offset, a sample-clock offset and a level.
#pragma once
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "morvane/bchannel/tones.h"
#include "morvane/core/capifmt.h"

namespace morvane::testing_support {

// ---------------------------------------------------------------------------
// Bits

// Bytes whose earliest bit is bit 7, as our streams exchange them.
inline std::vector<int> BitsOf(const std::vector<uint8_t>& bytes) {
  std::vector<int> bits;
  bits.reserve(bytes.size() * 8);
  for (uint8_t b : bytes) {
    for (int k = 7; k >= 0; --k) bits.push_back((b >> k) & 1);
  }
  return bits;
}

inline std::vector<uint8_t> BytesOf(const std::vector<int>& bits) {
  std::vector<uint8_t> bytes(bits.size() / 8);
  for (size_t i = 0; i < bytes.size() * 8; ++i) bytes[i / 8] = static_cast<uint8_t>((bytes[i / 8] << 1) | (bits[i] & 1));
  return bytes;
}

// ---------------------------------------------------------------------------
// Samples

// Which law the line carries; both directions use spandsp's own G.711.
enum class Law { kALaw, kMuLaw };

inline const CompandingLaw& RecordOf(Law law) { return law == Law::kALaw ? ALawRecord : MuLawRecord; }

inline std::vector<uint8_t> PeerToLine(const std::vector<int16_t>& samples, Law law) {
  std::vector<uint8_t> line(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const uint8_t c = law == Law::kALaw ? linear_to_alaw(samples[i]) : linear_to_ulaw(samples[i]);
    line[i] = ReverseBits(c);
  }
  return line;
}

inline std::vector<int16_t> LineToPeer(const std::vector<uint8_t>& line, Law law) {
  std::vector<int16_t> samples(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const uint8_t c = ReverseBits(line[i]);
    samples[i] = law == Law::kALaw ? alaw_to_linear(c) : ulaw_to_linear(c);
  }
  return samples;
}

// What a line does to a signal between the two modems. Applied in the
// order: clock offset (band-limited interpolation), carrier offset (a single
// sideband shift by the analytic signal of a short Hilbert filter), level
// change, noise.
struct LineImpairment {
  double gainDb = 0;        // added to the signal's level
  double noiseDbm0 = -99;   // white noise level; -99 for none
  double carrierHz = 0;     // frequency shift of the whole signal
  double clockPpm = 0;      // the receiver's clock runs this much faster
  int seed = 1234;
};

inline std::vector<int16_t> Impair(const std::vector<int16_t>& in, const LineImpairment& line) {
  std::vector<double> x(in.begin(), in.end());
  if (line.clockPpm != 0) {
    // Band-limited resampling: a windowed sinc of 2 x 16 taps, so that
    // the signal keeps its spectrum while its clock moves.
    constexpr int kSide = 16;
    const double ratio = 1.0 + line.clockPpm * 1e-6;
    std::vector<double> y;
    y.reserve(x.size());
    for (double t = 0; t + kSide < double(x.size()); t += ratio) {
      const long i = static_cast<long>(t);
      const double f = t - double(i);
      double v = 0;
      for (int k = -kSide + 1; k <= kSide; ++k) {
        const long m = i + k;
        if (m < 0) continue;
        const double d = double(k) - f;
        const double sinc = std::fabs(d) < 1e-12 ? 1 : std::sin(M_PI * d) / (M_PI * d);
        const double window = 0.5 + 0.5 * std::cos(M_PI * d / kSide);
        v += x[size_t(m)] * sinc * window;
      }
      y.push_back(v);
    }
    x.swap(y);
  }
  if (line.carrierHz != 0) {
    // Hilbert transform by a windowed 63-tap filter.
    constexpr int kHalf = 31;
    std::vector<double> h(2 * kHalf + 1, 0);
    for (int k = -kHalf; k <= kHalf; ++k) {
      if (k % 2 == 0) continue;
      const double w = 0.54 + 0.46 * std::cos(M_PI * k / kHalf);
      h[k + kHalf] = 2.0 / (M_PI * k) * w;
    }
    std::vector<double> y(x.size(), 0);
    for (size_t n = 0; n < x.size(); ++n) {
      double q = 0;
      for (int k = -kHalf; k <= kHalf; ++k) {
        const long m = long(n) - k;
        if (m >= 0 && m < long(x.size())) q += h[k + kHalf] * x[size_t(m)];
      }
      const double i = x[n];
      const double a = 2 * M_PI * line.carrierHz * double(n) / 8000;
      y[n] = i * std::cos(a) - q * std::sin(a);
    }
    x.swap(y);
  }
  const double gain = std::pow(10.0, line.gainDb / 20);
  awgn_state_t* noise = line.noiseDbm0 > -90 ? awgn_init_dbm0(nullptr, line.seed, float(line.noiseDbm0)) : nullptr;
  std::vector<int16_t> out(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double v = x[n] * gain + (noise ? awgn(noise) : 0);
    out[n] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  if (noise) awgn_free(noise);
  return out;
}

}  // namespace morvane::testing_support
