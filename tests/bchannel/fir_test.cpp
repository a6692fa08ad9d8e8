// ctest-labels: loopback
// The polyphase FIR filter of the fax modems: impulse and step responses per
// phase, saturation, rotation, and hostile set-ups.
#include "morvane/bchannel/fir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using FirFilterTest = testing_support::DriverHeapTest;

// Ten coefficients in three phases: rows {1,2,3} {4,5,6} {7,8,9} {10,0,0}.
const std::vector<int16_t> kCoefficients = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, -10000};

TEST_F(FirFilterTest, ImpulseAndStepResponses) {
  struct Case {
    const char* name;
    int16_t input;  // pushed once (impulse) or every step (step)
    bool step;
    uint16_t shift;
    // DotI(phase) after each of five pushes, row by row.
    std::vector<std::vector<int16_t>> expected;
  };
  const Case cases[] = {
      {"impulse", 16384, false, 14,
       {{1000, 2000, 3000}, {4000, 5000, 6000}, {7000, 8000, 9000}, {-10000, 0, 0}, {0, 0, 0}}},
      {"step", 16384, true, 14,
       {{1000, 2000, 3000}, {5000, 7000, 9000}, {12000, 15000, 18000}, {2000, 15000, 18000}, {2000, 15000, 18000}}},
      {"negative step, shift 15", -32768, true, 15,
       {{-1000, -2000, -3000}, {-5000, -7000, -9000}, {-12000, -15000, -18000}, {-2000, -15000, -18000},
        {-2000, -15000, -18000}}},
      // 12000 x 32767 >> 13 leaves 16 bits: saturated.
      {"saturating step", 32767, true, 13,
       {{3999, 7999, 11999}, {19999, 27999, 32767}, {32767, 32767, 32767}, {7999, 32767, 32767},
        {7999, 32767, 32767}}},
  };
  for (const Case& c : cases) {
    FirFilter filter;
    filter.Init(kCoefficients.data(), kCoefficients.size(), 3, c.shift);
    ASSERT_EQ(filter.Rows(), 4) << c.name;
    for (size_t push = 0; push < c.expected.size(); ++push) {
      filter.Push(push == 0 || c.step ? c.input : 0, 0);
      for (uint16_t phase = 0; phase < 3; ++phase) {
        EXPECT_EQ(filter.DotI(phase), c.expected[push][phase]) << c.name << " push " << push << " phase " << phase;
        EXPECT_EQ(filter.DotQ(phase), 0) << c.name;
      }
    }
  }
}

TEST_F(FirFilterTest, QuietFilterAndOnePushedPair) {
  FirFilter filter;
  filter.Init(kCoefficients.data(), kCoefficients.size(), 3, 12);
  for (uint16_t phase = 0; phase < 3; ++phase) EXPECT_EQ(filter.DotI(phase), 0);
  filter.Push(-7, 1234);
  for (uint16_t phase = 0; phase < 3; ++phase) {
    EXPECT_EQ(filter.DotI(phase), (kCoefficients[phase] * -7) >> 12);
    EXPECT_EQ(filter.DotQ(phase), (kCoefficients[phase] * 1234) >> 12);
  }
}

TEST_F(FirFilterTest, RotateTurnsEveryPair) {
  const int16_t unit[] = {16384};
  FirFilter filter;
  filter.Init(unit, 1, 1, 14);
  filter.Push(1000, 2000);
  filter.Rotate(0, 16384);  // a quarter turn: (I, Q) -> (-Q, I)
  EXPECT_EQ(filter.DotI(0), -2000);
  EXPECT_EQ(filter.DotQ(0), 1000);
  filter.Rotate(-16384, 0);  // half a turn
  EXPECT_EQ(filter.DotI(0), 2000);
  EXPECT_EQ(filter.DotQ(0), -1000);
  filter.Push(32767, -32768);
  filter.Rotate(16384, 16384);  // saturates
  EXPECT_EQ(filter.DotI(0), 32767);
  EXPECT_EQ(filter.DotQ(0), -1);
}

TEST_F(FirFilterTest, HostileSetUpsGiveAnEmptyFilter) {
  FirFilter filter;
  filter.Init(kCoefficients.data(), kCoefficients.size(), 0, 14);  // no phases
  EXPECT_EQ(filter.Rows(), 0);
  filter.Push(100, 100);
  filter.Rotate(0, 16384);
  EXPECT_EQ(filter.DotI(0), 0);
  filter.Init(nullptr, 5, 2, 14);
  EXPECT_EQ(filter.Rows(), 0);
  filter.Init(kCoefficients.data(), 0, 2, 14);
  EXPECT_EQ(filter.Rows(), 0);
  // A phase beyond the filter, and a shift beyond 64 bits.
  filter.Init(kCoefficients.data(), kCoefficients.size(), 3, 200);
  filter.Push(32767, 32767);
  EXPECT_EQ(filter.DotI(3), 0);
  EXPECT_EQ(filter.DotQ(65535), 0);
  EXPECT_EQ(filter.DotI(0), 0);
  // More phases than coefficients: one row, zeros beyond the list.
  filter.Init(kCoefficients.data(), 2, 5, 0);
  EXPECT_EQ(filter.Rows(), 1);
  filter.Push(3, 0);
  EXPECT_EQ(filter.DotI(1), 6000);
  EXPECT_EQ(filter.DotI(4), 0);
}

// The dot products equal a plain 64-bit sum for any number of rows (the
// filter may take several rows at a time and then the rest one by one),
// with full-scale samples and coefficients as well as random ones.
TEST_F(FirFilterTest, DotProductsAreExactForAnyRowCount) {
  std::mt19937 rng(17);
  for (size_t rows = 1; rows <= 40; ++rows) {
    for (int round = 0; round < 3; ++round) {
      const uint16_t phases = static_cast<uint16_t>(1 + rng() % 4);
      std::vector<int16_t> c(rows * phases);
      for (int16_t& v : c) v = round == 0 ? INT16_MAX : static_cast<int16_t>(rng());
      FirFilter filter;
      filter.Init(c.data(), c.size(), phases, round == 0 ? 20 : 14);
      std::vector<int16_t> xi, xq;  // newest first
      for (size_t k = 0; k < rows + 3; ++k) {
        const int16_t i = round == 0 ? INT16_MIN : static_cast<int16_t>(rng());
        const int16_t q = round == 0 ? INT16_MAX : static_cast<int16_t>(rng());
        filter.Push(i, q);
        xi.insert(xi.begin(), i);
        xq.insert(xq.begin(), q);
      }
      for (uint16_t phase = 0; phase < phases; ++phase) {
        int64_t sumI = 0, sumQ = 0;
        for (size_t r = 0; r < rows; ++r) {
          const int64_t coefficient = std::max<int16_t>(c[r * phases + phase], -INT16_MAX);
          sumI += coefficient * xi[r];
          sumQ += coefficient * xq[r];
        }
        const int shift = round == 0 ? 20 : 14;
        const auto saturate = [](int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); };
        int16_t i, q;
        filter.DotIQ(phase, &i, &q);
        ASSERT_EQ(i, saturate(sumI >> shift)) << rows << " rows, phase " << phase;
        ASSERT_EQ(q, saturate(sumQ >> shift)) << rows << " rows, phase " << phase;
        ASSERT_EQ(filter.DotI(phase), i);
        ASSERT_EQ(filter.DotQ(phase), q);
      }
    }
  }
}

TEST_F(FirFilterTest, InitAgainFreesTheOldBuffer) {
  FirFilter filter;
  filter.Init(kCoefficients.data(), kCoefficients.size(), 3, 14);
  const uint32_t used = LocalHeap.CurUse();
  for (int i = 0; i < 100; ++i) filter.Init(kCoefficients.data(), kCoefficients.size(), 3, 14);
  EXPECT_EQ(LocalHeap.CurUse(), used);
  // Init clears the samples too.
  filter.Push(16384, 16384);
  filter.Init(kCoefficients.data(), kCoefficients.size(), 3, 14);
  EXPECT_EQ(filter.DotI(0), 0);
}

}  // namespace
}  // namespace morvane
