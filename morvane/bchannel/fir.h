// A polyphase interpolating FIR filter for complex (I, Q) samples, used by
// the fax modems: P phases share one delay line of R rows, row r holding the
// coefficients c[r x P + j] of every phase j beside the row's I and Q sample.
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

  // Rotates every stored pair by the angle whose Q14 cosine and sine are
  // c and s.
  void Rotate(int16_t c, int16_t s);

  uint16_t Rows() const { return rows_; }
  uint16_t Phases() const { return phases_; }

 private:
  enum Component { kI, kQ };

  int16_t Dot(uint16_t phase, Component which) const;
  int16_t* Row(size_t r) const { return buffer_ + r * (phases_ + 2u); }
  void Free();

  uint16_t rows_ = 0;
  uint16_t phases_ = 0;
  uint16_t shift_ = 0;
  int16_t* buffer_ = nullptr;
};

}  // namespace morvane
