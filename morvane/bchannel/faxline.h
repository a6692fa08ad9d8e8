// Line bytes of the fax modems' samples by table lookup: the senders make
// one line byte a sample, and the law's encoder (a call through the law
// record, a segment search, the bit reversal) cost them as much as the
// modulation itself.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/tones.h"

namespace morvane {

class LineEncoder {
 public:
  // The encoder of the law, or null for a law it has no table of (the
  // caller then encodes sample by sample with EncodeLineByte).
  static const LineEncoder* For(const CompandingLaw* law);

  // The same line byte as EncodeLineByte under the law.
  uint8_t Encode(int16_t sample) const { return bytes_[Group(sample)]; }
  // The same for a block of samples, their groups found eight at a time.
  void Encode(const int16_t* samples, uint8_t* bytes, size_t n) const;

  explicit LineEncoder(const CompandingLaw& law);
  bool Exact() const { return exact_; }

 private:
  // Both G.711 laws give one character to every four magnitudes from a
  // multiple of four on, per sign; magnitudes run to 32768.
  static constexpr int32_t kGroups = 32768 / 4 + 1;
  static int32_t Group(int16_t sample) {
    const int32_t sign = sample >> 15;  // 0 or -1
    const int32_t magnitude = (sample ^ sign) - sign;
    return (sign & kGroups) + (magnitude >> 2);
  }
  uint8_t bytes_[2 * kGroups] = {};
  bool exact_ = true;  // every sample of each group had the group's byte
};

}  // namespace morvane
