// The demodulator steps of the fax receiver: following the sender's
// training from the alternation segment on, finding the conditioning
// segment, supplying the equaliser's reference points, deciding the data
// points and undoing the differential coding and the scrambling.
#include <cstdlib>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// The phase change of each 45-degree step back to the tribit that made it.
constexpr uint8_t kInvStep[8] = {4, 0, 2, 6, 7, 3, 1, 5};

Point Scaled(const Point& p) { return {static_cast<int16_t>(p.i >> 2), static_cast<int16_t>(p.q >> 2)}; }

int16_t AngleDifference(uint16_t a, uint16_t b) { return static_cast<int16_t>(a - b); }

int64_t Distance(const Point& a, const Point& b) {
  const int64_t di = int64_t{a.i} - b.i;
  const int64_t dq = int64_t{a.q} - b.q;
  return di * di + dq * dq;
}

// The nearest of the table's points first, first + stride, ... below
// count to the symbol, in decision units.
uint16_t Nearest(const Point* table, uint16_t count, uint16_t first, uint16_t stride, const Point& y) {
  uint16_t best = first;
  int64_t bestDistance = INT64_MAX;
  for (uint16_t k = first; k < count; k += stride) {
    const Point p = Scaled(table[k]);
    const int64_t di = int64_t{p.i} - y.i;
    const int64_t dq = int64_t{p.q} - y.q;
    const int64_t d = di * di + dq * dq;
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

// The V.27ter scrambler of the training reference: the register holds the
// line bits, newest in bit 0, with the guard against repeating patterns.
uint16_t ScrambleOnes(FaxReceiver& r, unsigned count) {
  uint16_t out = 0;
  for (unsigned k = 0; k < count; ++k) {
    const bool guarded = r.guard_ > 32;
    const uint32_t bit = (guarded ? 0u : 1u) ^ ((r.descrambler_ >> 5) & 1) ^ ((r.descrambler_ >> 6) & 1);
    r.descrambler_ = ((r.descrambler_ << 1) | bit) & 0xFFFF;
    const bool repeats = ((r.descrambler_ >> 8) & 1) == bit || ((r.descrambler_ >> 9) & 1) == bit ||
                         ((r.descrambler_ >> 12) & 1) == bit;
    r.guard_ = (repeats && !guarded) ? static_cast<uint16_t>(r.guard_ + 1) : 0;
    out = static_cast<uint16_t>(out | (bit << k));
  }
  return out;
}

// The V.27ter descrambler: the inverse of the scrambler above.
uint16_t DescrambleV27ter(FaxReceiver& r, uint16_t bits, unsigned count) {
  uint16_t out = 0;
  for (unsigned k = 0; k < count; ++k) {
    const uint32_t bit = (bits >> k) & 1;
    const bool guarded = r.guard_ > 32;
    r.descrambler_ = ((r.descrambler_ << 1) | bit) & 0xFFFF;
    const bool repeats = ((r.descrambler_ >> 8) & 1) == bit || ((r.descrambler_ >> 9) & 1) == bit ||
                         ((r.descrambler_ >> 12) & 1) == bit;
    r.guard_ = (repeats && !guarded) ? static_cast<uint16_t>(r.guard_ + 1) : 0;
    const uint32_t data = bit ^ (guarded ? 1u : 0u) ^ ((r.descrambler_ >> 6) & 1) ^ ((r.descrambler_ >> 7) & 1);
    out = static_cast<uint16_t>(out | (data << k));
  }
  return out;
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
      if (Distance(Scaled(kV27terPoints[flipped]), r.y_) < Distance(Scaled(kV27terPoints[r.reference_]), r.y_)) {
        r.reference_ = flipped;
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
      return true;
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

}  // namespace morvane
