// ctest-labels: faxmodem channel
// The fax modems' polyphase filter keeps its dot products in 32 bits only
// where no phase's sum can leave them: at the bound and one past it, with
// the samples that drive every product to its extreme, both dot products
// equal the exact sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "morvane/bchannel/fir.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using FaxFirTest = testing_support::DriverHeapTest;

int16_t Saturated(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

TEST_F(FaxFirTest, SumsAtAndPastTheThirtyTwoBitBoundAreExact) {
  struct Case {
    const char* name;
    size_t rows;
    int32_t magnitude;  // the sum of |c| over the one phase
  };
  // 65535 x 32768 is the largest sum that fits 32 bits; 65536 x 32768 is 2^31.
  const Case cases[] = {
      {"at the bound, 9 rows", 9, 65535},   {"past the bound, 9 rows", 9, 65536},
      {"at the bound, 17 rows", 17, 65535}, {"past the bound, 17 rows", 17, 65536},
      {"far past, 27 rows", 27, 27 * 32767},
  };
  for (const Case& c : cases) {
    // Coefficients of alternating sign whose magnitudes add up to the case's.
    std::vector<int16_t> coefficients(c.rows);
    int32_t left = c.magnitude;
    for (size_t r = 0; r < c.rows; ++r) {
      const int32_t share = std::min<int32_t>(32767, left / int32_t(c.rows - r) + (left % int32_t(c.rows - r) != 0));
      coefficients[r] = static_cast<int16_t>(r % 2 ? -share : share);
      left -= share;
    }
    ASSERT_EQ(left, 0) << c.name;
    FirFilter filter;
    filter.Init(coefficients.data(), coefficients.size(), 1, 17);
    ASSERT_EQ(filter.Rows(), c.rows);
    // Row r (newest first) holds a sample of the coefficient's sign for I
    // and of the opposite sign for Q, full scale: the largest sums of both
    // signs.
    int64_t sumI = 0;
    int64_t sumQ = 0;
    for (size_t k = 0; k < c.rows; ++k) {
      const size_t row = c.rows - 1 - k;  // pushed oldest first
      const bool positive = coefficients[row] > 0;
      const int16_t i = positive ? INT16_MAX : INT16_MIN;
      const int16_t q = positive ? INT16_MIN : INT16_MAX;
      filter.Push(i, q);
      sumI += int64_t{coefficients[row]} * i;
      sumQ += int64_t{coefficients[row]} * q;
    }
    int16_t i;
    int16_t q;
    filter.DotIQ(0, &i, &q);
    EXPECT_EQ(i, Saturated(sumI >> 17)) << c.name;
    EXPECT_EQ(q, Saturated(sumQ >> 17)) << c.name;
    EXPECT_EQ(filter.DotI(0), i) << c.name;
    EXPECT_EQ(filter.DotQ(0), q) << c.name;
  }
}

}  // namespace
}  // namespace morvane
