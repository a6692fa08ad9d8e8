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
  void Push(int16_t i, int16_t q);

  // Sum over the rows of c[row][phase] x sample, shifted right, saturated.
  // A phase outside the filter gives 0.
  int16_t DotI(uint16_t phase) const { return Dot(phase, kI); }
  int16_t DotQ(uint16_t phase) const { return Dot(phase, kQ); }
  // Both at once, in one pass over the phase's coefficients.
  void DotIQ(uint16_t phase, int16_t* i, int16_t* q) const;

  // Rotates every stored pair by the angle whose Q14 cosine and sine are
  // c and s.
  void Rotate(int16_t c, int16_t s);

  uint16_t Rows() const { return rows_; }
  uint16_t Phases() const { return phases_; }

 private:
  enum Component { kI, kQ };

  int16_t Dot(uint16_t phase, Component which) const;
  void Free();

  uint16_t rows_ = 0;
  uint16_t stride_ = 0;  // rows padded to a multiple of 8, each phase's zeros past rows_
  uint16_t phases_ = 0;
  bool sums32_ = false;  // no phase's sum can leave 32 bits
  uint16_t shift_ = 0;
  uint16_t newest_ = 0;  // ring position of row 0
  int16_t* buffer_ = nullptr;  // coefficients by phase, then the I and Q rings
  int16_t* ring_[2] = {nullptr, nullptr};
};

}  // namespace morvane
