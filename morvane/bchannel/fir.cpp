#include "morvane/bchannel/fir.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "morvane/orlune/allocate.h"

namespace morvane {

namespace {

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// Sum of c[r] x x[r] over n rows (a multiple of 8), exact. Pairs of
// products are summed in 32 bits (each product is below 2^30 in magnitude,
// see Init), the pairs in 64. With SSE2 eight rows go at a time: the
// multiply-add forms the same pairs, whose four 32-bit sums are
// sign-extended into two 64-bit lanes, so the result is the same as row by
// row.
int64_t DotRows(const int16_t* c, const int16_t* x, size_t n) {
  int64_t sum = 0;
  size_t r = 0;
#if defined(__SSE2__)
  __m128i lanes = _mm_setzero_si128();
  for (; r + 8 <= n; r += 8) {
    const __m128i pairs = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + r)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + r)));
    const __m128i sign = _mm_srai_epi32(pairs, 31);
    lanes = _mm_add_epi64(lanes, _mm_unpacklo_epi32(pairs, sign));
    lanes = _mm_add_epi64(lanes, _mm_unpackhi_epi32(pairs, sign));
  }
  int64_t parts[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(parts), lanes);
  sum = parts[0] + parts[1];
#endif
  for (; r + 1 < n; r += 2) sum += int32_t{c[r]} * x[r] + int32_t{c[r + 1]} * x[r + 1];
  if (r < n) sum += int32_t{c[r]} * x[r];
  return sum;
}

}  // namespace

FirFilter::~FirFilter() { Free(); }

void FirFilter::Free() {
  FreeMemory(buffer_);
  buffer_ = nullptr;
  ring_[kI] = ring_[kQ] = nullptr;
  lengths_ = nullptr;
  rows_ = 0;
  stride_ = 0;
  phases_ = 0;
  sums32_ = false;
  newest_ = 0;
}

void FirFilter::Init(const int16_t* coefficients, size_t count, uint16_t phases, uint16_t shift) {
  Free();
  shift_ = std::min<uint16_t>(shift, 63);
  if (!coefficients || count == 0 || phases == 0) return;
  const size_t rows = (count + phases - 1) / phases;
  if (rows > UINT16_MAX / 2) return;
  // Each phase's coefficients are padded with zeros to a whole number of
  // eight rows, and each ring is as much longer (its tail stays zero), so
  // that the dot products need no loop for the last rows.
  const size_t stride = (rows + 7) & ~size_t{7};
  const size_t ring = rows + stride;
  // After the rings, each phase's length: its rows up to its last nonzero
  // coefficient, rounded up to eight. A filter whose length is not a
  // multiple of the phases has one row more in its first phases than in
  // the others (a transmit filter of 16 symbols plus one tap has it in
  // phase 0 alone), and the zeros past a phase's end add nothing.
  const size_t bytes = (stride * phases + 2 * ring + phases) * sizeof(int16_t);
  buffer_ = static_cast<int16_t*>(newHelper(bytes, nullptr, "fir", __LINE__));
  if (!buffer_) return;
  rows_ = static_cast<uint16_t>(rows);
  stride_ = static_cast<uint16_t>(stride);
  phases_ = phases;
  // The largest sum any phase can reach, for the choice of 32-bit sums.
  int64_t largest = 0;
  for (size_t j = 0; j < phases_; ++j) {
    int64_t magnitude = 0;
    for (size_t r = 0; r < stride_; ++r) {
      const size_t k = r * phases_ + j;
      // -32768 becomes -32767 (no filter of ours has it), so that a product
      // stays below 2^30 in magnitude and two of them fit 32 bits.
      const int16_t value = r < rows_ && k < count ? std::max<int16_t>(coefficients[k], -INT16_MAX) : 0;
      buffer_[j * stride_ + r] = value;
      magnitude += value < 0 ? -value : value;
    }
    largest = std::max(largest, magnitude * 32768);
  }
  lengths_ = reinterpret_cast<uint16_t*>(buffer_ + stride * phases + 2 * ring);
  for (size_t j = 0; j < phases_; ++j) {
    size_t used = stride_;
    while (used > 0 && buffer_[j * stride_ + used - 1] == 0) --used;
    lengths_[j] = static_cast<uint16_t>((used + 7) & ~size_t{7});
  }
  sums32_ = largest <= INT32_MAX;
  ring_[kI] = buffer_ + stride * phases;
  ring_[kQ] = ring_[kI] + ring;
  std::fill(ring_[kI], ring_[kI] + 2 * ring, int16_t{0});
}

int16_t FirFilter::Dot(uint16_t phase, Component which) const {
  if (phase >= phases_) return 0;
  const int16_t* c = buffer_ + size_t{phase} * stride_;
  return Saturate16(DotRows(c, ring_[which] + newest_, lengths_[phase]) >> shift_);
}

// Filters whose sums may leave 32 bits, and phases outside the filter.
void FirFilter::DotIQWide(uint16_t phase, int16_t* i, int16_t* q) const {
  if (phase >= phases_) {
    *i = *q = 0;
    return;
  }
  const int16_t* c = buffer_ + size_t{phase} * stride_;
  *i = Saturate16(DotRows(c, ring_[kI] + newest_, lengths_[phase]) >> shift_);
  *q = Saturate16(DotRows(c, ring_[kQ] + newest_, lengths_[phase]) >> shift_);
}

void FirFilter::Rotate(int16_t c, int16_t s) {
  if (!buffer_) return;
  for (size_t r = 0; r < 2u * rows_; ++r) {
    const int32_t i = ring_[kI][r];
    const int32_t q = ring_[kQ][r];
    ring_[kI][r] = Saturate16(((c * i) >> 14) - ((s * q) >> 14));
    ring_[kQ][r] = Saturate16(((c * q) >> 14) + ((s * i) >> 14));
  }
}

}  // namespace morvane
