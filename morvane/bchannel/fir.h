// A polyphase interpolating FIR filter for complex (I, Q) samples, used by
// the fax modems: P phases share one delay line of R rows; phase j's
// coefficients are c[r x P + j] for rows r = 0 (the newest sample) to R - 1.
// Each phase keeps its R coefficients side by side, and the delay line is
// a ring written twice (at p and p + R), so that a push moves nothing and a
// dot product runs over two contiguous arrays; where no sum can leave 32
// bits the dot products stay in 32 bits.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane {

class FirFilter {
 public:
  FirFilter() = default;
  ~FirFilter();
  FirFilter(const FirFilter&) = delete;
  FirFilter& operator=(const FirFilter&) = delete;

  // Builds the buffer for `count` coefficients in `phases` phases (freeing a
  // previous one) and clears the samples; the dot products are shifted right
  // by `shift`. Without coefficients, phases or memory the filter is empty
  // and every dot product is 0.
  void Init(const int16_t* coefficients, size_t count, uint16_t phases, uint16_t shift);

  // Row 0 takes the new pair; every row's pair moves one row down and the
  // last row's pair is dropped.
  // Inline: the receivers push one pair a line sample.
  void Push(int16_t i, int16_t q) {
    if (!buffer_) return;
    newest_ = static_cast<uint16_t>(newest_ == 0 ? rows_ - 1 : newest_ - 1);
    ring_[kI][newest_] = ring_[kI][newest_ + rows_] = i;
    ring_[kQ][newest_] = ring_[kQ][newest_ + rows_] = q;
  }

  // Sum over the rows of c[row][phase] x sample, shifted right, saturated.
  // A phase outside the filter gives 0.
  int16_t DotI(uint16_t phase) const { return Dot(phase, kI); }
  int16_t DotQ(uint16_t phase) const { return Dot(phase, kQ); }
  // Both at once, in one pass over the phase's coefficients. Inline for
  // the filters whose sums stay in 32 bits (all the fax modems' own): the
  // modems take one a sample.
  void DotIQ(uint16_t phase, int16_t* i, int16_t* q) const {
    if (sums32_ && phase < phases_) {
      int32_t sumI;
      int32_t sumQ;
      DotRows32(buffer_ + size_t{phase} * stride_, ring_[kI] + newest_, ring_[kQ] + newest_, lengths_[phase], &sumI,
                &sumQ);
      const int s = shift_ < 31 ? shift_ : 31;
      *i = Clamp16(sumI >> s);
      *q = Clamp16(sumQ >> s);
      return;
    }
    DotIQWide(phase, i, q);
  }

  // Rotates every stored pair by the angle whose Q14 cosine and sine are
  // c and s.
  void Rotate(int16_t c, int16_t s);

  uint16_t Rows() const { return rows_; }
  uint16_t Phases() const { return phases_; }

 private:
  enum Component { kI, kQ };

  int16_t Dot(uint16_t phase, Component which) const;
  void DotIQWide(uint16_t phase, int16_t* i, int16_t* q) const;
  static int16_t Clamp16(int32_t v) { return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : (v > INT16_MAX ? INT16_MAX : v)); }

  // Sums of c[r] x xi[r] and c[r] x xq[r] over n rows (a multiple of 8),
  // for a filter whose every partial sum stays within 32 bits (Init checks
  // the bound): no widening to 64 bits.
  static void DotRows32(const int16_t* c, const int16_t* xi, const int16_t* xq, size_t n, int32_t* i, int32_t* q) {
    size_t r = 0;
    int32_t sumI = 0;
    int32_t sumQ = 0;
#if defined(__SSE2__)
    __m128i lanesI = _mm_setzero_si128();
    __m128i lanesQ = _mm_setzero_si128();
    for (; r + 8 <= n; r += 8) {
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + r));
      lanesI = _mm_add_epi32(lanesI, _mm_madd_epi16(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xi + r))));
      lanesQ = _mm_add_epi32(lanesQ, _mm_madd_epi16(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xq + r))));
    }
    // Both horizontal sums in one pass: I's lanes pairwise beside Q's.
    const __m128i low = _mm_unpacklo_epi32(lanesI, lanesQ);   // I0 Q0 I1 Q1
    const __m128i high = _mm_unpackhi_epi32(lanesI, lanesQ);  // I2 Q2 I3 Q3
    const __m128i pairs = _mm_add_epi32(low, high);
    const __m128i both = _mm_add_epi32(pairs, _mm_unpackhi_epi64(pairs, pairs));
    sumI = _mm_cvtsi128_si32(both);
    sumQ = _mm_cvtsi128_si32(_mm_srli_si128(both, 4));
#endif
    for (; r < n; ++r) {
      sumI += int32_t{c[r]} * xi[r];
      sumQ += int32_t{c[r]} * xq[r];
    }
    *i = sumI;
    *q = sumQ;
  }
  void Free();

  uint16_t rows_ = 0;
  uint16_t stride_ = 0;  // rows padded to a multiple of 8, each phase's zeros past rows_
  uint16_t phases_ = 0;
  bool sums32_ = false;  // no phase's sum can leave 32 bits
  uint16_t shift_ = 0;
  uint16_t newest_ = 0;  // ring position of row 0
  int16_t* buffer_ = nullptr;  // coefficients by phase, then the I and Q rings
  int16_t* ring_[2] = {nullptr, nullptr};
  uint16_t* lengths_ = nullptr;  // per phase, the rows its dot products run over
};

}  // namespace morvane
