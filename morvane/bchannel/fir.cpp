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
  ring_[kI] = ring_[kQ] = nullptr;
  rows_ = 0;
  phases_ = 0;
  newest_ = 0;
}

void FirFilter::Init(const int16_t* coefficients, size_t count, uint16_t phases, uint16_t shift) {
  Free();
  shift_ = std::min<uint16_t>(shift, 63);
  if (!coefficients || count == 0 || phases == 0) return;
  const size_t rows = (count + phases - 1) / phases;
  if (rows > UINT16_MAX / 2) return;
  const size_t bytes = (rows * phases + 4 * rows) * sizeof(int16_t);
  buffer_ = static_cast<int16_t*>(newHelper(bytes, nullptr, "fir", __LINE__));
  if (!buffer_) return;
  rows_ = static_cast<uint16_t>(rows);
  phases_ = phases;
  for (size_t j = 0; j < phases_; ++j) {
    for (size_t r = 0; r < rows_; ++r) {
      const size_t k = r * phases_ + j;
      // -32768 becomes -32767 (no filter of ours has it), so that a product
      // stays below 2^30 in magnitude and two of them fit 32 bits.
      buffer_[j * rows_ + r] = k < count ? std::max<int16_t>(coefficients[k], -INT16_MAX) : 0;
    }
  }
  ring_[kI] = buffer_ + rows * phases;
  ring_[kQ] = ring_[kI] + 2 * rows;
  std::fill(ring_[kI], ring_[kI] + 4 * rows, int16_t{0});
}

void FirFilter::Push(int16_t i, int16_t q) {
  if (!buffer_) return;
  newest_ = static_cast<uint16_t>(newest_ == 0 ? rows_ - 1 : newest_ - 1);
  ring_[kI][newest_] = ring_[kI][newest_ + rows_] = i;
  ring_[kQ][newest_] = ring_[kQ][newest_ + rows_] = q;
}

int16_t FirFilter::Dot(uint16_t phase, Component which) const {
  if (phase >= phases_) return 0;
  const int16_t* c = buffer_ + size_t{phase} * rows_;
  const int16_t* x = ring_[which] + newest_;
  // Pairs of products are summed in 32 bits (see Init) and the pairs in
  // 64, which keeps the sum exact for any length.
  int64_t sum = 0;
  size_t r = 0;
  for (; r + 1 < rows_; r += 2) {
    sum += int32_t{c[r]} * x[r] + int32_t{c[r + 1]} * x[r + 1];
  }
  if (r < rows_) sum += int32_t{c[r]} * x[r];
  return Saturate16(sum >> shift_);
}

void FirFilter::DotIQ(uint16_t phase, int16_t* i, int16_t* q) const {
  if (phase >= phases_) {
    *i = *q = 0;
    return;
  }
  const int16_t* c = buffer_ + size_t{phase} * rows_;
  const int16_t* xi = ring_[kI] + newest_;
  const int16_t* xq = ring_[kQ] + newest_;
  int64_t sumI = 0;
  int64_t sumQ = 0;
  size_t r = 0;
  for (; r + 1 < rows_; r += 2) {
    sumI += int32_t{c[r]} * xi[r] + int32_t{c[r + 1]} * xi[r + 1];
    sumQ += int32_t{c[r]} * xq[r] + int32_t{c[r + 1]} * xq[r + 1];
  }
  if (r < rows_) {
    sumI += int32_t{c[r]} * xi[r];
    sumQ += int32_t{c[r]} * xq[r];
  }
  *i = Saturate16(sumI >> shift_);
  *q = Saturate16(sumQ >> shift_);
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
