#include "morvane/bchannel/faxline.h"

namespace morvane {

// Every sample is encoded once, so the table holds whatever the law's own
// encoder gives; a law whose characters do not follow groups of four
// magnitudes is marked inexact and never used by table.
LineEncoder::LineEncoder(const CompandingLaw& law) {
  bool seen[2 * kGroups] = {};
  for (int32_t s = INT16_MIN; s <= INT16_MAX; ++s) {
    const int16_t sample = static_cast<int16_t>(s);
    const int32_t index = Group(sample);
    const uint8_t byte = ReverseBits(law.encode(sample));
    if (seen[index] && bytes_[index] != byte) exact_ = false;
    seen[index] = true;
    bytes_[index] = byte;
  }
}

const LineEncoder* LineEncoder::For(const CompandingLaw* law) {
  if (law == &ALawRecord) {
    static const LineEncoder alaw(ALawRecord);
    return alaw.Exact() ? &alaw : nullptr;
  }
  if (law == &MuLawRecord) {
    static const LineEncoder mulaw(MuLawRecord);
    return mulaw.Exact() ? &mulaw : nullptr;
  }
  return nullptr;
}

}  // namespace morvane
