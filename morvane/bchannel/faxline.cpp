#include "morvane/bchannel/faxline.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

void LineEncoder::Encode(const int16_t* samples, uint8_t* bytes, size_t n) const {
  size_t k = 0;
#if defined(__SSE2__)
  // Per sample the sign's offset plus the magnitude over four; -32768's
  // magnitude wraps to 0x8000, which the logical shift reads as 32768.
  const __m128i negativeOffset = _mm_set1_epi16(kGroups);
  for (; k + 8 <= n; k += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k));
    const __m128i sign = _mm_srai_epi16(x, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
    const __m128i group = _mm_add_epi16(_mm_and_si128(sign, negativeOffset), _mm_srli_epi16(magnitude, 2));
    uint16_t groups[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(groups), group);
    for (size_t j = 0; j < 8; ++j) bytes[k + j] = bytes_[groups[j]];
  }
#endif
  for (; k < n; ++k) bytes[k] = Encode(samples[k]);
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
