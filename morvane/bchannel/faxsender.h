// The fax page modems' transmitter: V.27ter (2400, 4800 bit/s), V.29 (7200,
// 9600 bit/s) and V.17 (7200 to 14400 bit/s). One FaxSender sends one
// transmission: 600 samples of silence, the mode's training, the bytes of
// its data stream (earliest bit in bit 7), a trailer of scrambled ones, then
// event 5 and silence. Everything a mode needs is one row of a constant
// table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/fir.h"

namespace morvane {

struct Point {
  int16_t i;
  int16_t q;
};

// Constellations shared by the transmitter and the receiver (table units:
// 2048 per unit for V.29 and V.17).
extern const Point kV27terPoints[8];
extern const Point kV29Points[16];
extern const Point kV17TrainingPoints[4];
// The V.17 signal sets at 7200, 9600, 12000 and 14400 bit/s: point n is the
// one labelled with the binary number n, Y0 its lowest bit, then Y1, Y2 and
// the uncoded bits Q3, Q4, ... Turning a point by 90 degrees clockwise
// flips Y0, adds 1 to Y2Y1 and keeps the uncoded bits, which the
// differential coding of Y2Y1 and the trellis code absorb.
extern const Point kV17Points16[16];
extern const Point kV17Points32[32];
extern const Point kV17Points64[64];
extern const Point kV17Points128[128];
// The V.17 trellis encoder: the next state of each state for Y = Y2Y1.
// A constant expression, so that the receiver's trellis is laid out at
// build time.
inline constexpr uint8_t kV17NextState[8][4] = {{0, 2, 3, 1}, {4, 7, 5, 6}, {1, 3, 2, 0}, {7, 4, 6, 5},
                                                {2, 0, 1, 3}, {6, 5, 7, 4}, {3, 1, 0, 2}, {5, 6, 4, 7}};
// Phase advance (in 45-degree steps) of each tribit, bit 0 first in time.
extern const uint8_t kPhaseStep[8];

// The carrier's modulation of the filter's outputs, per sample:
// x = sat16(sat16(i x cosine >> 14) - sat16(q x sine >> 14)), then
// out = sat16(amplitude x x >> 9).
void MixCarrier(const int16_t* i, const int16_t* q, const int16_t* cosine, const int16_t* sine, int16_t amplitude,
                int16_t* out, size_t count);

class FaxSender : public ModemStream {
 public:
  static constexpr uint16_t kFirstMode = 1;
  static constexpr uint16_t kLastMode = 8;

  // Null for a mode this sender cannot make: the table has no row for it,
  // and running on would read past the table.
  static FaxSender* Create(uint16_t mode, bool longTraining, DataStream* stream, StreamOwnerCallback callback,
                           void* owner);

  size_t ReadData(uint8_t* buffer, size_t n) override;

  struct Mode;

 private:
  enum State : uint16_t { kSilence = 2, kNewSymbol = 3, kModulate = 4, kComplete = 5 };
  enum SubState : uint16_t { kSegment0, kSegment1, kSegment2, kOnes, kNextByte, kData, kTrailer };

  FaxSender(const Mode& mode, bool longTraining, DataStream* stream, StreamOwnerCallback callback, void* owner);

  static constexpr size_t kStretch = 64;
  struct Stretch {
    int16_t i[kStretch];
    int16_t q[kStretch];
    int16_t cosine[kStretch];
    int16_t sine[kStretch];
    int16_t sample[kStretch];
  };
  void NextProducts(Stretch& out, size_t k);
  void NextSymbol();
  Point NextPoint();
  Point TrainingPoint();
  Point MapData(uint16_t bits);
  uint16_t ScrambleV27ter(uint16_t bits, unsigned count);
  uint16_t ScrambleV29(uint16_t bits, unsigned count);
  Point V17TrainingPoint();
  Point MapV17(uint16_t bits);

  const Mode& mode_;
  SubState subState_ = kSegment0;
  int16_t bitPosition_ = 8;
  uint16_t bitBuffer_ = 0xFFFF;
  uint16_t point_;  // current point or phase state
  uint32_t counter_;
  uint16_t v27Register_ = 42;
  uint16_t v27Guard_ = 0;
  State state_ = kSilence;
  int32_t amplitude_;
  uint32_t position_ = 600;  // the initial silence, then the interpolation position
  uint32_t v29Register_ = 0;
  uint32_t carrierPhase_ = 0;
  uint16_t trellisState_ = 0;
  bool longTraining_;
  Point current_ = {0, 0};
  FirFilter filter_;
};

}  // namespace morvane
