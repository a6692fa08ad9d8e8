#include "morvane/bchannel/fir.h"

#include <algorithm>

#include "morvane/orlune/allocate.h"

namespace morvane {

namespace {

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

}  // namespace

FirFilter::~FirFilter() { Free(); }

void FirFilter::Free() {
  FreeMemory(buffer_);
  buffer_ = nullptr;
  rows_ = 0;
  phases_ = 0;
}

void FirFilter::Init(const int16_t* coefficients, size_t count, uint16_t phases, uint16_t shift) {
  Free();
  shift_ = std::min<uint16_t>(shift, 63);
  if (!coefficients || count == 0 || phases == 0) return;
  const size_t rows = (count + phases - 1) / phases;
  if (rows > UINT16_MAX) return;
  // One spare row below the filter, as the shift of the delay line needs.
  const size_t bytes = (rows + 1) * (phases + 2u) * sizeof(int16_t);
  buffer_ = static_cast<int16_t*>(newHelper(bytes, nullptr, "fir", __LINE__));
  if (!buffer_) return;
  rows_ = static_cast<uint16_t>(rows);
  phases_ = phases;
  for (size_t r = 0; r < rows_; ++r) {
    int16_t* row = Row(r);
    for (size_t j = 0; j < phases_; ++j) {
      const size_t k = r * phases_ + j;
      row[j] = k < count ? coefficients[k] : 0;
    }
  }
}

void FirFilter::Push(int16_t i, int16_t q) {
  if (!buffer_) return;
  for (size_t r = rows_ - 1; r > 0; --r) {
    int16_t* to = Row(r) + phases_;
    const int16_t* from = Row(r - 1) + phases_;
    to[kI] = from[kI];
    to[kQ] = from[kQ];
  }
  Row(0)[phases_ + kI] = i;
  Row(0)[phases_ + kQ] = q;
}

int16_t FirFilter::Dot(uint16_t phase, Component which) const {
  if (phase >= phases_) return 0;
  int64_t sum = 0;
  for (size_t r = 0; r < rows_; ++r) {
    const int16_t* row = Row(r);
    sum += int32_t{row[phase]} * row[phases_ + which];
  }
  return Saturate16(sum >> shift_);
}

void FirFilter::Rotate(int16_t c, int16_t s) {
  for (size_t r = 0; r < rows_; ++r) {
    int16_t* pair = Row(r) + phases_;
    const int32_t i = pair[kI];
    const int32_t q = pair[kQ];
    pair[kI] = Saturate16(((c * i) >> 14) - ((s * q) >> 14));
    pair[kQ] = Saturate16(((c * q) >> 14) + ((s * i) >> 14));
  }
}

}  // namespace morvane
