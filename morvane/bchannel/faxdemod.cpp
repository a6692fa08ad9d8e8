// The demodulator steps of the fax receiver: following the sender's
// training from the alternation segment on, finding the conditioning
// segment, supplying the equaliser's reference points, deciding the data
// points and undoing the differential coding and the scrambling.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// The phase change of each 45-degree step back to the tribit that made it.
constexpr uint8_t kInvStep[8] = {4, 0, 2, 6, 7, 3, 1, 5};

Point Scaled(const Point& p) { return {static_cast<int16_t>(p.i >> 2), static_cast<int16_t>(p.q >> 2)}; }

constexpr uint8_t kBridge[16] = {2, 3, 0, 1, 0, 2, 1, 3, 3, 1, 2, 0, 1, 0, 3, 2};

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

int16_t AngleDifference(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b); }

int64_t Distance(const Point& a, const Point& b) {
  const int64_t di = int64_t{a.i} - b.i;
  const int64_t dq = int64_t{a.q} - b.q;
  return di * di + dq * dq;
}

// The nearest of the table's points first, first + stride, ... below
// count to the symbol, in decision units; the first of equals. The points
// lie within 2560 of the origin, so each square is below 2^31 and their sum
// below 2^32. Selects rather than branches: which point wins changes from
// symbol to symbol.
uint16_t Nearest(const Point* table, uint16_t count, uint16_t first, uint16_t stride, const Point& y) {
  uint16_t best = first;
  uint32_t bestDistance = UINT32_MAX;
  for (uint16_t k = first; k < count; k += stride) {
    const Point p = Scaled(table[k]);
    const int32_t di = p.i - y.i;
    const int32_t dq = p.q - y.q;
    const uint32_t d = static_cast<uint32_t>(di * di) + static_cast<uint32_t>(dq * dq);
    const bool closer = d < bestDistance;
    bestDistance = closer ? d : bestDistance;
    best = closer ? k : best;
  }
  return best;
}

// The V.27ter scrambler of the training reference: the register holds the
// line bits, newest in bit 0, with the guard against repeating patterns.
uint16_t ScrambleOnes(uint32_t& reg, uint16_t& guard, unsigned count) {
  uint16_t out = 0;
  for (unsigned k = 0; k < count; ++k) {
    const bool guarded = guard > 32;
    const uint32_t bit = (guarded ? 0u : 1u) ^ ((reg >> 5) & 1) ^ ((reg >> 6) & 1);
    reg = ((reg << 1) | bit) & 0xFFFF;
    const bool repeats = ((reg >> 8) & 1) == bit || ((reg >> 9) & 1) == bit || ((reg >> 12) & 1) == bit;
    guard = (repeats && !guarded) ? static_cast<uint16_t>(guard + 1) : 0;
    out = static_cast<uint16_t>(out | (bit << k));
  }
  return out;
}

uint16_t ScrambleOnes(FaxReceiver& r, unsigned count) { return ScrambleOnes(r.descrambler_, r.guard_, count); }

// The conditioning segment's first symbols also turn by 180 degrees or not
// at all, like the reversals before them, so the receiver finds its start
// only at the first symbol that does not turn, and it may have needed more
// reversals than the sender gave to get there. After kObserved symbols the
// turns seen are matched against the segment's known sequence: the number
// of symbols missed, which the count and the reference scrambler (whose
// register and guard become the descrambler's) then skip.
constexpr uint16_t kObserved = 48;
constexpr uint16_t kMaxMissed = 24;

uint16_t MissedConditioningSymbols(uint64_t observed) {
  uint32_t reg = 60;
  uint16_t guard = 0;
  uint64_t expected = 0;  // newest in bit 0, as observed
  for (uint16_t k = 0; k < kObserved + kMaxMissed; ++k) {
    expected = (expected << 1) | (ScrambleOnes(reg, guard, 3) & 1);
  }
  const uint64_t mask = (uint64_t{1} << kObserved) - 1;
  uint16_t best = 0;
  int bestErrors = 4;  // a few decision errors while the equaliser settles
  for (uint16_t missed = 0; missed <= kMaxMissed; ++missed) {
    const uint64_t window = (expected >> (kMaxMissed - missed)) & mask;
    const int errors = __builtin_popcountll((window ^ observed) & mask);
    if (errors < bestErrors) {
      bestErrors = errors;
      best = missed;
    }
  }
  return best;
}

// The V.27ter descrambler: the inverse of the scrambler above. Without
// branches, on local copies of the register and the guard count: the
// guard's tests are coin tosses to the branch predictor.
uint16_t DescrambleV27ter(FaxReceiver& r, uint16_t bits, unsigned count) {
  uint32_t reg = r.descrambler_;
  uint32_t guard = r.guard_;
  uint32_t out = 0;
  for (unsigned k = 0; k < count; ++k) {
    const uint32_t bit = (bits >> k) & 1;
    const uint32_t guarded = guard > 32 ? 1u : 0u;
    reg = ((reg << 1) | bit) & 0xFFFF;
    const uint32_t same = ~(reg ^ (0u - bit));  // the register's bits equal to this one
    const uint32_t repeats = ((same >> 8) | (same >> 9) | (same >> 12)) & 1;
    guard = (repeats & (guarded ^ 1)) * (guard + 1);
    const uint32_t data = bit ^ guarded ^ ((reg >> 6) & 1) ^ ((reg >> 7) & 1);
    out |= data << k;
  }
  r.descrambler_ = reg;
  r.guard_ = static_cast<uint16_t>(guard);
  return static_cast<uint16_t>(out);
}

}  // namespace

uint16_t Demodulator::Angle(int32_t i, int32_t q) {
  if (i == 0 && q == 0) return 0;
  const int64_t t = std::abs(q);
  int64_t a;
  if (i < 0) {
    a = 0x6000 - ((t + i) << 13) / (t - i);
  } else {
    a = ((t - i) << 13) / (t + i) + 0x2000;
  }
  if (q < 0) a = -a;
  return static_cast<uint16_t>(a);
}

bool Demodulator::V27ter(FaxReceiver& r, bool fast) {
  if (r.state_ == 2) {
    // Reversals: 180 degrees every symbol, until the conditioning starts.
    const uint16_t g = Angle(r.y_.i, r.y_.q);
    ++r.trainingCounter_;
    if (r.trainingCounter_ < 25 || std::abs(AngleDifference(g, r.savedAngle_)) >= 0x4000) {
      r.reference_ = (r.trainingCounter_ & 1) ? 5 : 1;
      r.savedAngle_ = g;
      r.decided_ = Scaled(kV27terPoints[r.reference_]);
      return true;
    }
    DebugPrint("%D: PN detected", 0);
    r.Rotate(static_cast<uint16_t>(g + 0x6000));
    r.status_ |= FaxReceiver::kPnDetected;
    r.reference_ = 5;
    r.descrambler_ = 60;
    r.guard_ = 0;
    r.state_ = 3;
    r.trainingCounter_ = 0;
  }
  if (r.state_ == 3) {
    // Conditioning: scrambled ones, the sender's phase 0 or 180 degrees
    // from the last. Which one the symbol shows is decided here rather than
    // predicted by the scrambler: a sender whose conditioning starts a few
    // symbols off the reversals' end (spandsp's) would otherwise train the
    // equaliser on the wrong half of its references.
    if (++r.trainingCounter_ <= 1074) {
      ScrambleOnes(r, 3);
      const uint16_t flipped = r.reference_ ^ 4;
      const bool turned =
          Distance(Scaled(kV27terPoints[flipped]), r.y_) < Distance(Scaled(kV27terPoints[r.reference_]), r.y_);
      if (turned) r.reference_ = flipped;
      r.turns_ = (r.turns_ << 1) | (turned ? 1 : 0);
      if (r.trainingCounter_ == kObserved) {
        const uint16_t missed = MissedConditioningSymbols(r.turns_);
        for (uint16_t k = 0; k < missed; ++k) ScrambleOnes(r, 3);
        r.trainingCounter_ += missed;
      }
      r.decided_ = Scaled(kV27terPoints[r.reference_]);
      return true;
    }
    r.status_ |= FaxReceiver::kTrained;
    r.state_ = 4;
    r.onesRun_ = 0;
    r.trainingCounter_ = fast ? 6 : 4;
    r.previousPoint_ = r.reference_;
  }
  // Data.
  // At 2400 bit/s the phase moves in steps of 90 degrees from wherever the
  // training left it.
  const uint16_t p = Nearest(kV27terPoints, 8, fast ? 0 : r.previousPoint_ & 1, fast ? 1 : 2, r.y_);
  const uint16_t step = kInvStep[(p - r.previousPoint_) & 7];
  r.previousPoint_ = p;
  r.symbolBits_ = DescrambleV27ter(r, fast ? step : step & 3, fast ? 3 : 2);
  r.decided_ = Scaled(kV27terPoints[p]);
  return true;
}

bool Demodulator::V29(FaxReceiver& r, bool fast) {
  // At 7200 bit/s the sender alternates points 8 and 14 and conditions on
  // 0 and 6, at 9600 bit/s 8 and 15, 0 and 7.
  const uint16_t p1 = fast ? 15 : 14;
  const uint16_t p2 = fast ? 7 : 6;
  if (r.state_ == 2) {
    const uint16_t g = Angle(r.y_.i, r.y_.q);
    const uint16_t twoBack = r.angles_[(r.trainingCounter_ + 14) & 15];
    const uint16_t oneBack = r.angles_[(r.trainingCounter_ + 15) & 15];
    r.angles_[r.trainingCounter_ & 15] = g;
    ++r.trainingCounter_;
    if (r.trainingCounter_ <= 16) return false;
    if (r.trainingCounter_ < 64 || std::abs(AngleDifference(g, twoBack)) < 0x4000) {
      r.reference_ = AngleDifference(g, oneBack) < 0 ? 8 : p1;
      if (r.trainingCounter_ == 48) {
        // Once the timing has settled on the alternation, the symbol is
        // turned onto its reference, so that the equaliser trains from near
        // the right phase whatever the carrier's phase was (an equaliser
        // turned by 180 degrees would first have to shrink through zero).
        const Point target = Scaled(kV29Points[r.reference_]);
        const uint16_t turn = static_cast<uint16_t>(g - Angle(target.i, target.q));
        r.Rotate(turn);
        for (uint16_t& a : r.angles_) a = static_cast<uint16_t>(a - turn);
      }
      r.decided_ = Scaled(kV29Points[r.reference_]);
      // Before the turn the references lie anywhere from the symbols:
      // trained on them, the equaliser shrinks and the carrier loop runs
      // off, so only the timing follows the alternation until then.
      return r.trainingCounter_ >= 48;
    }
    DebugPrint("%D: PN detected (ang=%W)", 0, g);
    r.Rotate(g);
    r.status_ |= FaxReceiver::kPnDetected;
    r.pnRegister_ = 42;
    r.state_ = 3;
    r.trainingCounter_ = 0;
  }
  if (r.state_ == 3) {
    if (++r.trainingCounter_ <= 384) {
      r.reference_ = (r.pnRegister_ & 1) ? p2 : 0;
      const uint32_t pn = r.pnRegister_;
      r.pnRegister_ = (pn >> 1) + (((pn ^ (pn >> 1)) & 1) << 6);
      r.decided_ = Scaled(kV29Points[r.reference_]);
      return true;
    }
    r.status_ |= FaxReceiver::kTrained;
    r.descrambler_ = 0;
    r.state_ = 4;
    r.onesRun_ = 0;
    r.trainingCounter_ = 48;
    r.previousPoint_ = r.reference_;
  }
  // Data: 16 points at 9600, the 8 even ones at 7200.
  const uint16_t p = Nearest(kV29Points, 16, 0, fast ? 1 : 2, r.y_);
  const uint32_t phaseStep = kInvStep[((p >> 1) - (r.previousPoint_ >> 1)) & 7];
  r.previousPoint_ = p;
  const uint32_t k = fast ? 4 : 3;
  const uint32_t u = fast ? ((phaseStep << 1) | (p & 1)) : phaseStep;
  r.symbolBits_ = static_cast<uint16_t>((u ^ r.descrambler_ ^ (r.descrambler_ >> 5)) & ((1u << k) - 1));
  r.descrambler_ = (u << (23 - k)) | (r.descrambler_ >> k);
  r.decided_ = Scaled(kV29Points[p]);
  return true;
}

namespace {

// For each state the four transitions into it in the order of from x 4
// + Y, so that the first of equal metrics wins as in a walk over all 32
// transitions: the state they come from and the position of their point
// among the eight (4 x Y0 + Y, Y0 being the lowest bit of that state).
struct Incoming {
  uint8_t from[8][4];
  uint8_t position[8][4];
};
constexpr Incoming MakeIncoming() {
  Incoming incoming{};
  uint8_t count[8] = {};
  for (uint8_t k = 0; k < 32; ++k) {
    const uint8_t to = kV17NextState[k >> 2][k & 3];
    incoming.from[to][count[to]] = static_cast<uint8_t>(k >> 2);
    incoming.position[to][count[to]] = static_cast<uint8_t>(k & 7);
    ++count[to];
  }
  return incoming;
}
constexpr Incoming kIncoming = MakeIncoming();

// The position of the first of the smallest values, without branches: which
// one it is changes from symbol to symbol.
template <typename T, size_t N>
size_t FirstSmallest(const T (&values)[N]) {
  T best = values[0];
  size_t at = 0;
  for (size_t k = 1; k < N; ++k) {
    const bool smaller = values[k] < best;
    best = smaller ? values[k] : best;
    at = smaller ? k : at;
  }
  return at;
}

}  // namespace

// The V.17 data path: per symbol the nearest point of each of the eight
// subsets, the add-compare-select of the eight-state trellis and the
// traceback that decides the point 23 symbols back.
struct V17Decoder {
  static constexpr uint16_t kDepth = 23;

  // The nearest point of the subset to the symbol: its label and the
  // squared distance (clamped to 32 bits), the lowest label of equals.
  static uint8_t NearestOf(const Point* set, const uint8_t* labels, uint16_t count, uint8_t label, int32_t yi,
                           int32_t yq) {
    uint32_t best = UINT32_MAX;
    for (uint16_t k = 0; k < count; ++k) {
      // Differences below 2^16 in magnitude: each square below 2^32, their
      // sum kept in 64 bits.
      const int64_t di = (set[labels[k]].i >> 2) - yi;
      const int64_t dq = (set[labels[k]].q >> 2) - yq;
      const uint32_t d = static_cast<uint32_t>(std::min<int64_t>(di * di + dq * dq, UINT32_MAX));
      if (d < best) {
        best = d;
        label = labels[k];
      }
    }
    return label;
  }

  // Position 4 x Y0 + Y holds the label of subset 2Y + Y0's nearest point;
  // the distances go into distance[].
  static void NearestPerSubset(const FaxReceiver& r, uint8_t labels[8], uint16_t distance[8]) {
    const int32_t yi = r.y_.i;
    const int32_t yq = r.y_.q;
    const V17Candidates* candidates = r.candidates_;
    const int32_t cx = (yi >> V17Candidates::kCellShift) + V17Candidates::kCells / 2;
    const int32_t cy = (yq >> V17Candidates::kCellShift) + V17Candidates::kCells / 2;
    const bool inGrid = candidates != nullptr && cx >= 0 && cx < V17Candidates::kCells && cy >= 0 &&
                        cy < V17Candidates::kCells;
    const V17Candidates::Cell* cells = inGrid ? candidates->cells[cy][cx] : nullptr;
    for (uint16_t position = 0; position < 8; ++position) {
      const uint16_t subset = static_cast<uint16_t>(2 * (position & 3) + (position >> 2));
      const V17Candidates::Cell* cell = cells != nullptr ? &cells[subset] : nullptr;
      int32_t di;
      int32_t dq;
      if (cell != nullptr && cell->count != V17Candidates::kWholeSubset) {
        // In the grid a symbol is within 14 units of the origin and a
        // point within 9: every square and their sum fit 32 bits.
        // Most cells have one or two candidates (the lists are padded with
        // the first): the first two are weighed without a test of the
        // count, which would be a coin toss to the branch predictor.
        const Point* scaled = candidates->scaled;
        uint8_t label = cell->labels[0];
        di = scaled[label].i - yi;
        dq = scaled[label].q - yq;
        int32_t best = di * di + dq * dq;
        {
          const uint8_t n = cell->labels[1];
          const int32_t ni = scaled[n].i - yi;
          const int32_t nq = scaled[n].q - yq;
          const int32_t d = ni * ni + nq * nq;
          const bool closer = d < best;
          best = closer ? d : best;
          label = closer ? n : label;
          di = closer ? ni : di;
          dq = closer ? nq : dq;
        }
        for (uint16_t k = 2; k < cell->count; ++k) {
          const uint8_t n = cell->labels[k];
          const int32_t ni = scaled[n].i - yi;
          const int32_t nq = scaled[n].q - yq;
          const int32_t d = ni * ni + nq * nq;
          // Selects, not branches: which candidate wins is a coin toss
          // to the branch predictor.
          const bool closer = d < best;
          best = closer ? d : best;
          label = closer ? n : label;
          di = closer ? ni : di;
          dq = closer ? nq : dq;
        }
        labels[position] = label;
      } else {
        uint8_t all[16] = {};
        uint16_t count = 0;
        for (uint16_t n = subset; n < r.setSize_ && count < 16; n += 8) all[count++] = static_cast<uint8_t>(n);
        labels[position] = NearestOf(r.signalSet_, all, count, static_cast<uint8_t>(subset), yi, yq);
        const Point p = Scaled(r.signalSet_[labels[position]]);
        di = Saturate16(int64_t{p.i} - yi);
        dq = Saturate16(int64_t{p.q} - yq);
      }
      const int64_t sum = std::min<int64_t>((int64_t{di} * di) >> 9, 32767) + std::min<int64_t>((int64_t{dq} * dq) >> 9, 32767);
      distance[position] = static_cast<uint16_t>(sum);
    }
  }

  // One state's survivor: the smallest of its four incoming metrics (the
  // first of equals). Unrolled over constant indices, without branches.
  template <size_t To>
  static uint32_t Select(const FaxReceiver& r, const uint16_t distance[8], size_t* chosen) {
    uint32_t best = uint32_t{r.metrics_[kIncoming.from[To][0]]} + distance[kIncoming.position[To][0]];
    size_t k = 0;
    const auto consider = [&](size_t candidate, uint32_t metric) {
      k = metric < best ? candidate : k;
      best = metric < best ? metric : best;
    };
    consider(1, uint32_t{r.metrics_[kIncoming.from[To][1]]} + distance[kIncoming.position[To][1]]);
    consider(2, uint32_t{r.metrics_[kIncoming.from[To][2]]} + distance[kIncoming.position[To][2]]);
    consider(3, uint32_t{r.metrics_[kIncoming.from[To][3]]} + distance[kIncoming.position[To][3]]);
    *chosen = k;
    return best;
  }

  template <size_t... To>
  static void SelectAll(FaxReceiver& r, const uint8_t labels[8], const uint16_t distance[8], uint32_t next[8],
                        std::index_sequence<To...>) {
    const auto& paths = r.paths_[r.bank_];
    auto& selected = r.paths_[r.bank_ ^ 1];
    const auto one = [&](size_t to, uint32_t best, size_t chosen) {
      next[to] = best;
      std::memcpy(selected[to], paths[kIncoming.from[to][chosen]], sizeof selected[to]);
      selected[to][r.tracebackPosition_] = labels[kIncoming.position[to][chosen]];
    };
    size_t chosen[8];
    ((next[To] = Select<To>(r, distance, &chosen[To])), ...);
    (one(To, next[To], chosen[To]), ...);
  }

  static void AddCompareSelect(FaxReceiver& r, const uint8_t labels[8], const uint16_t distance[8]) {
    uint32_t next[8];
    SelectAll(r, labels, distance, next, std::make_index_sequence<8>());
    r.bank_ ^= 1;
    const uint32_t smallest = next[FirstSmallest(next)];
    for (size_t s = 0; s < 8; ++s) r.metrics_[s] = static_cast<uint16_t>(std::min<uint32_t>(next[s] - smallest, 0xFFFF));
  }

  // The point on the best path kDepth symbols back.
  static uint8_t Traceback(const FaxReceiver& r) {
    const size_t state = FirstSmallest(r.metrics_);
    return r.paths_[r.bank_][state][(r.tracebackPosition_ + 24 - kDepth) % 24];
  }

  // Undoes the differential coding of Y2Y1 and the scrambling.
  static uint16_t Bits(FaxReceiver& r, uint8_t label) {
    const uint32_t y = (label >> 1) & 3;
    const uint32_t f = (y - r.differentialState_) & 3;
    r.differentialState_ = static_cast<uint16_t>(y);
    const uint32_t u = f | ((label >> 1) & ~3u);
    const uint32_t k = r.bitsPerSymbol_;
    const uint16_t bits = static_cast<uint16_t>((u ^ r.descrambler_ ^ (r.descrambler_ >> 5)) & r.mask_);
    r.descrambler_ = ((u << (23 - k)) | (r.descrambler_ >> k)) & 0x7FFFFF;
    return bits;
  }
};

V17Candidates::V17Candidates(const Point* set, uint16_t size) {
  for (uint16_t n = 0; n < 128; ++n) scaled[n] = n < size ? Scaled(set[n]) : Point{0, 0};
  // A point is a candidate in a cell when its nearest approach to the cell
  // is no farther than some point of the subset is at its farthest: no
  // other point can be the nearest anywhere in the cell.
  auto axis = [](int64_t p, int64_t low, int64_t high, bool far) {
    if (far) return std::max(std::abs(p - low), std::abs(p - high));
    return p < low ? low - p : (p > high ? p - high : int64_t{0});
  };
  for (int cy = 0; cy < kCells; ++cy) {
    for (int cx = 0; cx < kCells; ++cx) {
      const int64_t x0 = int64_t{cx - kCells / 2} << kCellShift;
      const int64_t y0 = int64_t{cy - kCells / 2} << kCellShift;
      const int64_t x1 = x0 + (1 << kCellShift);
      const int64_t y1 = y0 + (1 << kCellShift);
      for (uint16_t subset = 0; subset < 8; ++subset) {
        int64_t bound = INT64_MAX;
        for (uint16_t n = subset; n < size; n += 8) {
          const int64_t fi = axis(set[n].i >> 2, x0, x1, true);
          const int64_t fq = axis(set[n].q >> 2, y0, y1, true);
          bound = std::min(bound, fi * fi + fq * fq);
        }
        Cell& cell = cells[cy][cx][subset];
        cell.count = 0;
        for (uint16_t n = subset; n < size; n += 8) {
          const int64_t ni = axis(set[n].i >> 2, x0, x1, false);
          const int64_t nq = axis(set[n].q >> 2, y0, y1, false);
          if (ni * ni + nq * nq > bound) continue;
          if (cell.count == kMaxCandidates) {
            cell.count = kWholeSubset;
            break;
          }
          cell.labels[cell.count++] = static_cast<uint8_t>(n);
        }
        // Past the count, copies of the first candidate: a search may weigh
        // a fixed number of them, and a copy never wins over the first.
        if (cell.count != kWholeSubset) {
          for (uint8_t k = cell.count; k < kMaxCandidates; ++k) cell.labels[k] = cell.labels[0];
        }
      }
    }
  }
}

const V17Candidates* Demodulator::CandidatesFor(const Point* set) {
  if (set == kV17Points16) {
    static const V17Candidates candidates(kV17Points16, 16);
    return &candidates;
  }
  if (set == kV17Points32) {
    static const V17Candidates candidates(kV17Points32, 32);
    return &candidates;
  }
  if (set == kV17Points64) {
    static const V17Candidates candidates(kV17Points64, 64);
    return &candidates;
  }
  if (set == kV17Points128) {
    static const V17Candidates candidates(kV17Points128, 128);
    return &candidates;
  }
  return nullptr;
}

bool Demodulator::V17(FaxReceiver& r, bool) {
  if (r.state_ == 2) {
    // ABAB: training points 3 and 1, 90 degrees apart. Once the timing has
    // settled the symbol is turned onto its point, then the alternation is
    // followed until the scrambled segment starts.
    const uint16_t g = Angle(r.y_.i, r.y_.q);
    const uint16_t twoBack = r.angles_[(r.trainingCounter_ + 14) & 15];
    ++r.trainingCounter_;
    uint16_t stored = g;
    if (r.trainingCounter_ == 79) r.savedAngle_ = g;
    if (r.trainingCounter_ == 80) {
      uint16_t target;
      if (AngleDifference(g, r.savedAngle_) < 0) {
        r.reference_ = 1;
        target = 0x9000;
      } else {
        r.reference_ = 3;
        target = 0xD000;
      }
      r.Rotate(static_cast<uint16_t>(g - target));
      stored = target;
    }
    r.angles_[(r.trainingCounter_ + 15) & 15] = stored;
    if (r.trainingCounter_ < 80) return false;
    if (r.trainingCounter_ < 128 || std::abs(AngleDifference(g, twoBack)) <= 0x4000) {
      r.reference_ ^= 2;
      r.decided_ = Scaled(kV17TrainingPoints[r.reference_]);
      return true;
    }
    DebugPrint("%D: PN detected", 0);
    r.status_ |= FaxReceiver::kPnDetected;
    r.descrambler_ = 0x55D9BA;
    r.state_ = 3;
    r.trainingCounter_ = r.previous_ ? 38 : 2976;
  }
  if (r.state_ == 3) {
    // CDBA: the scrambled ones, two bits a symbol, pick the training point.
    const uint32_t reg = r.descrambler_;
    const uint32_t d = (~(reg >> 5) ^ reg) & 3;
    r.descrambler_ = (d << 21) | (reg >> 2);
    r.reference_ = static_cast<uint16_t>(d);
    r.decided_ = Scaled(kV17TrainingPoints[d]);
    if (--r.trainingCounter_ > 0) return true;
    r.trainingCounter_ = 64;
    r.reference_ = 3;
    if (r.previous_) {
      // A short training has no bridge. Its refreshed taps go on to the
      // owner's next receiver as a long training's do: the sender trains
      // short again for the next page, which a receiver that handed
      // nothing over would wait for a long training through, and lose.
      r.SaveForNext();
      r.state_ = 5;
    } else {
      r.state_ = 4;
    }
    return false;
  }
  if (r.state_ == 4) {
    // The bridge: followed, not trained on.
    const uint32_t n = r.trainingCounter_;
    const uint32_t input = (0x8880u >> (2 * ((0u - n) & 7))) & 3;
    const uint32_t reg = r.descrambler_;
    const uint32_t d = (input ^ reg ^ (reg >> 5)) & 3;
    r.descrambler_ = (d << 21) | (reg >> 2);
    r.reference_ = kBridge[d + 4 * r.reference_];
    r.decided_ = Scaled(kV17TrainingPoints[r.reference_]);
    if (--r.trainingCounter_ > 0) return false;
    r.SaveForNext();
    r.state_ = 5;
    return false;
  }
  if (r.state_ == 5) {
    r.status_ |= FaxReceiver::kTrained;
    r.trainingCounter_ = 48;
    r.onesRun_ = 0;
    r.state_ = 6;
    r.differentialState_ = 3;
    r.tracebackPosition_ = 0;
    std::fill(&r.paths_[0][0][0], &r.paths_[0][0][0] + sizeof r.paths_, uint8_t{0});
    r.bank_ = 0;
    std::fill(std::begin(r.metrics_), std::end(r.metrics_), 0);
    DebugPrint("%D: Training done, quality = %D", 0, r.smoothedError_);
  }
  // Data.
  uint8_t labels[8];
  uint16_t distance[8];
  V17Decoder::NearestPerSubset(r, labels, distance);
  const size_t nearest = FirstSmallest(distance);
  r.decided_ = Scaled(r.signalSet_[labels[nearest]]);
  r.tracebackPosition_ = static_cast<uint16_t>((r.tracebackPosition_ + 1) % 24);
  if (r.tracebackPosition_ == 0) r.state_ = 7;
  V17Decoder::AddCompareSelect(r, labels, distance);
  if (r.state_ == 6) {
    r.symbolBits_ = 0;  // no decision yet: nothing counts as ones
    return false;
  }
  r.symbolBits_ = V17Decoder::Bits(r, V17Decoder::Traceback(r));
  return true;
}

}  // namespace morvane
