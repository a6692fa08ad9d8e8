// ctest-labels: faxmodem channel
// The V.17 data path of the fax receiver, fed equalised symbols directly:
// the bits come 23 symbols late, none before the traceback is full and the
// equaliser does not adapt meanwhile; a symbol pushed past the boundary
// into another subset, which the nearest-point decision gets wrong, is
// mended by the trellis decoder. The signal sets keep their labels under
// quarter turns.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxsender.h"
#include "morvane/orlune/map.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

// A transmitter's data path as the line sees it: scrambling, differential
// coding of Y2Y1 and the trellis state's Y0, giving each symbol's point.
struct Encoder {
  const Point* set;
  unsigned bits;
  uint32_t scrambler = 0;
  uint16_t y = 3;
  uint16_t state = 0;

  Point Next(uint16_t data) {
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t c = (data ^ scrambler ^ (scrambler >> 5)) & mask;
    scrambler = (scrambler >> bits) | (c << (23 - bits));
    y = static_cast<uint16_t>((c + y) & 3);
    const uint16_t y0 = state & 1;
    state = kV17NextState[state][y];
    const Point p = set[(((c & ~3u) | y) << 1) | y0];
    return {static_cast<int16_t>(p.i >> 2), static_cast<int16_t>(p.q >> 2)};
  }
};

class V17DataPathTest : public testing_support::DriverHeapTest {
 protected:
  void TearDown() override {
    FaxReceiver::ForgetAll();
    OrderedMap::ReleasePool();
    DriverHeapTest::TearDown();
  }
};

TEST_F(V17DataPathTest, BitsLagTwentyThreeSymbolsAndTheTrellisMendsADecisionError) {
  struct Case {
    uint16_t mode;
    const Point* set;
    unsigned bits;
    size_t disturbed;  // the symbol pushed towards a neighbour, or none
  };
  const Case cases[] = {
      {5, kV17Points16, 3, SIZE_MAX}, {6, kV17Points32, 4, SIZE_MAX},
      {5, kV17Points16, 3, 100},      {6, kV17Points32, 4, 100},
      {7, kV17Points64, 5, SIZE_MAX}, {8, kV17Points128, 6, SIZE_MAX},
      {7, kV17Points64, 5, 100},      {8, kV17Points128, 6, 100},
  };
  for (const Case& c : cases) {
    int owner = 0;
    RefPtr<FaxReceiver> r(FaxReceiver::Create(c.mode, true, nullptr, nullptr, &owner));
    ASSERT_TRUE(r);
    r->state_ = 5;  // training done with this symbol
    r->descrambler_ = 0;
    Encoder encoder{c.set, c.bits};
    std::mt19937 rng(c.mode);
    std::vector<uint16_t> sent;
    for (size_t n = 0; n < 300; ++n) {
      sent.push_back(static_cast<uint16_t>(rng() & ((1u << c.bits) - 1)));
      const Point truth = encoder.Next(sent.back());
      Point y = truth;
      if (n == c.disturbed) {
        // Just past the middle towards the nearest point of another subset.
        const Point* set = c.set;
        const uint16_t points = static_cast<uint16_t>(1u << (c.bits + 1));
        int64_t best = INT64_MAX;
        Point other = y;
        for (uint16_t k = 0; k < points; ++k) {
          const Point p = {static_cast<int16_t>(set[k].i >> 2), static_cast<int16_t>(set[k].q >> 2)};
          const int64_t d = int64_t{p.i - y.i} * (p.i - y.i) + int64_t{p.q - y.q} * (p.q - y.q);
          if (d > 0 && d < best) {
            best = d;
            other = p;
          }
        }
        y = {static_cast<int16_t>(y.i + (other.i - y.i) * 11 / 20), static_cast<int16_t>(y.q + (other.q - y.q) * 11 / 20)};
      }
      r->y_ = y;
      const bool adapt = Demodulator::V17(*r, c.bits == 4);
      if (n == c.disturbed) {
        // The symbol by itself decides the wrong point.
        EXPECT_TRUE(r->decided_.i != truth.i || r->decided_.q != truth.q) << "mode " << c.mode;
      }
      if (n < 23) {
        EXPECT_FALSE(adapt) << "mode " << c.mode << " symbol " << n;
        EXPECT_EQ(r->state_, 6) << "mode " << c.mode << " symbol " << n;
        continue;
      }
      EXPECT_TRUE(adapt) << "mode " << c.mode << " symbol " << n;
      EXPECT_EQ(r->state_, 7);
      ASSERT_EQ(r->symbolBits_, sent[n - 23]) << "mode " << c.mode << " symbol " << n;
    }
    EXPECT_NE(r->Status() & FaxReceiver::kTrained, 0);
  }
}

// Each signal set holds distinct points, and turning any point by 90
// degrees clockwise lands on the point whose label has Y0 flipped, Y2Y1
// increased by one and the uncoded bits kept: what the receiver's
// differential decoding and trellis rely on to ignore the carrier's quarter
// turns. A mislabelled point breaks the rule for four labels.
TEST(V17SignalSets, QuarterTurnsKeepTheUncodedBits) {
  struct Set {
    const Point* points;
    uint16_t size;
  };
  for (const Set& set : {Set{kV17Points16, 16}, Set{kV17Points32, 32}, Set{kV17Points64, 64},
                         Set{kV17Points128, 128}}) {
    for (uint16_t n = 0; n < set.size; ++n) {
      const Point p = set.points[n];
      const Point turned = {p.q, static_cast<int16_t>(-p.i)};
      const uint16_t y = static_cast<uint16_t>(((n >> 1) + 1) & 3);
      const uint16_t expected = static_cast<uint16_t>((n & ~7u) | (y << 1) | ((n & 1) ^ 1));
      EXPECT_EQ(set.points[expected].i, turned.i) << set.size << " points, label " << n;
      EXPECT_EQ(set.points[expected].q, turned.q) << set.size << " points, label " << n;
      for (uint16_t m = 0; m < n; ++m) {
        EXPECT_FALSE(set.points[m].i == p.i && set.points[m].q == p.q) << set.size << ": " << m << " " << n;
      }
    }
  }
  // The first labels of the larger sets, 2048 per unit.
  EXPECT_EQ(kV17Points64[0].i, 7 * 2048);
  EXPECT_EQ(kV17Points64[1].q, -1 * 2048);
  EXPECT_EQ(kV17Points128[0].q, -3 * 2048);
  EXPECT_EQ(kV17Points128[1].i, 9 * 2048);
}

// The candidate grid of each set finds, for symbols anywhere in the
// grid (ties included: symbols on cell edges and midway between points),
// the same nearest point of every subset as a search of the whole subset,
// so decisions stay bit-exact.
TEST(V17SignalSets, CandidateGridFindsTheSubsetsNearestPoint) {
  struct Set {
    const Point* points;
    uint16_t size;
  };
  for (const Set& set : {Set{kV17Points16, 16}, Set{kV17Points32, 32}, Set{kV17Points64, 64},
                         Set{kV17Points128, 128}}) {
    const V17Candidates* grid = Demodulator::CandidatesFor(set.points);
    ASSERT_NE(grid, nullptr);
    auto nearest = [&](const uint8_t* labels, size_t count, int32_t yi, int32_t yq) {
      int64_t best = INT64_MAX;
      uint8_t label = 0;
      for (size_t k = 0; k < count; ++k) {
        const int64_t di = (set.points[labels[k]].i >> 2) - yi;
        const int64_t dq = (set.points[labels[k]].q >> 2) - yq;
        if (di * di + dq * dq < best) {
          best = di * di + dq * dq;
          label = labels[k];
        }
      }
      return label;
    };
    constexpr int32_t kHalf = V17Candidates::kCells / 2 << V17Candidates::kCellShift;
    for (int32_t yq = -kHalf; yq < kHalf; yq += 64) {
      for (int32_t yi = -kHalf; yi < kHalf; yi += 64) {
        const auto& cells = grid->cells[(yq >> V17Candidates::kCellShift) + V17Candidates::kCells / 2]
                                       [(yi >> V17Candidates::kCellShift) + V17Candidates::kCells / 2];
        for (uint8_t subset = 0; subset < 8; ++subset) {
          uint8_t all[16];
          size_t count = 0;
          for (uint16_t n = subset; n < set.size; n += 8) all[count++] = static_cast<uint8_t>(n);
          const V17Candidates::Cell& cell = cells[subset];
          if (cell.count == V17Candidates::kWholeSubset) continue;
          ASSERT_GT(cell.count, 0);
          ASSERT_EQ(nearest(cell.labels, cell.count, yi, yq), nearest(all, count, yi, yq))
              << set.size << " points, subset " << int(subset) << " at " << yi << "," << yq;
        }
      }
    }
  }
  EXPECT_EQ(Demodulator::CandidatesFor(kV29Points), nullptr);
}

}  // namespace
}  // namespace morvane
