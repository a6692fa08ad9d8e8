// The fax page modems' receiver core: mixing down, gain control, the
// resampler, energy and alternation detection, the adaptive T/2 equaliser
// with its step-size control, Gardner timing and carrier recovery, the
// quality measure, carrier detection and byte assembly. What differs by
// modulation (following the training, decisions, differential decoding,
// descrambling) is one demodulator step per symbol (faxdemod.cpp).
//
// Every FaxReceiver made for an owner replaces the owner's entry in
// SavedReceiverMap, which holds a counted reference on it, so that the
// owner's next receiver can start from its trained equaliser; the owner
// drops its entry with ForgetOwner when it tears down.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxsender.h"
#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/fir.h"

namespace morvane {

// For the V.17 signal sets: per cell of a grid over the
// plane (one unit of the set, 512 in decision units) and per subset, the
// few points that can be the subset's nearest to a symbol in the cell.
struct V17Candidates {
  static constexpr int kCellShift = 9;
  static constexpr int kCells = 28;  // -14 to 14 units on each axis
  static constexpr uint8_t kMaxCandidates = 6;
  static constexpr uint8_t kWholeSubset = 0xFF;  // too many: search them all
  struct Cell {
    uint8_t count;
    uint8_t labels[kMaxCandidates];
  };
  V17Candidates(const Point* set, uint16_t size);
  Cell cells[kCells][kCells][8];
  Point scaled[128];  // the set's points in decision units

};

struct ComplexI {
  int32_t i;
  int32_t q;
};

// The equaliser's tap update: per tap, w += step x e x x >> 13 for the
// complex error e and input x (w.i by eQ x x.q + eI x x.i, w.q by
// eQ x x.i - eI x x.q), each component saturated to 32 bits.
void UpdateEqualiserTaps(ComplexI* taps, const Point* line, size_t n, int32_t eI, int32_t eQ, int32_t step);

// The equaliser's output: the sums over the taps of (w.i x x.i - w.q x x.q)
// >> 29 and (w.i x x.q + w.q x x.i) >> 29, each term shifted on its own,
// saturated to 16 bits. EqualiserSum takes the SSE4.1 form where the
// processor has it; EqualiserSumScalar is the plain one, which the other
// must equal.
Point EqualiserSum(const ComplexI* taps, const Point* line, size_t n);
Point EqualiserSumScalar(const ComplexI* taps, const Point* line, size_t n);

class FaxReceiver : public ModemStream {
 public:
  static constexpr uint16_t kFirstMode = 1;
  static constexpr uint16_t kLastMode = 8;
  static constexpr size_t kTaps = 15;
  static constexpr size_t kOnTimeTap = kTaps / 2 - 1;  // where an untrained equaliser has its unit tap

  // Status bits.
  static constexpr uint16_t kEnergy = 0x01;
  static constexpr uint16_t kAlternation = 0x02;
  static constexpr uint16_t kPnDetected = 0x04;
  static constexpr uint16_t kTrained = 0x08;
  static constexpr uint16_t kCarrierReported = 0x10;

  // Null for a mode the table has no row for (or a row with a zero step):
  // running on would read a missing row or never move.
  static FaxReceiver* Create(uint16_t mode, bool noShortTraining, DataStream* stream, StreamOwnerCallback callback,
                             void* owner);
  // Drops the owner's entry of SavedReceiverMap.
  static void ForgetOwner(void* owner);
  // Drops every entry (driver unload).
  static void ForgetAll();
  // The receiver SavedReceiverMap holds for the owner (no reference taken).
  static FaxReceiver* SavedFor(void* owner);

  void WriteData(const uint8_t* bytes, size_t n) override;

  uint16_t State() const { return state_; }
  uint16_t Status() const { return status_; }
  uint32_t TrainingLength() const { return trainingLength_; }
  FaxReceiver* Previous() const { return previous_; }
  // The value events 2 and 6 carry: 1024 when the worst smoothed error
  // equalled the mode's scale; lower is better.
  int32_t QualityValue() const;

  struct Mode;

 private:
  friend struct Demodulator;
  friend struct V17Decoder;

  FaxReceiver(const Mode& mode, StreamOwnerCallback callback, void* owner, DataStream* stream);
  ~FaxReceiver() override;

  void Reset();
  void Input(int32_t x);
  void Output();
  void Symbol();
  void AcquireTiming();
  void MoveSamplingPhase(int32_t step);
  void Equalise();
  void Adapt();
  void CarrierAndData();
  void Rotate(uint16_t angle);
  void Report(uint16_t event);
  void StartFrom(FaxReceiver* previous);
  // The taps and steps the owner's next receiver starts from, once this
  // one's long training is complete.
  void SaveForNext() {
    std::copy(std::begin(taps_), std::end(taps_), backup_);
    savedCarrierStep_ = carrierStep_;
    savedOutputStep_ = outputStep_;
    handsOver_ = true;
  }

  const Mode& mode_;
  FaxReceiver* previous_ = nullptr;  // counted

  // Front end.
  int32_t gain_ = 1024;
  int32_t averageInput_ = 0;
  int32_t slowInput_ = 0;    // the input magnitude over some 128 samples
  int32_t frozenInput_ = 0;  // the average the gain was last set from
  uint32_t carrierPhase_ = 4096;
  uint32_t carrierStep_;
  FirFilter filter_;
  int32_t resamplerPhase_ = 0x4000;
  int32_t outputStep_;
  uint32_t outputCount_ = 0;

  // Detectors.
  int32_t average_ = 0;
  int32_t bandIn_[2][5] = {};
  int32_t bandOut_[2][5] = {};
  int32_t bandAverage_ = 0;
  uint16_t energyHistory_ = 0;
  uint16_t alternationHistory_ = 0;
  bool secondHalf_ = false;
  Point pending_[2] = {};
  Point lastOnTime_ = {0, 0};  // the previous symbol's on-time sample, for AcquireTiming

 public:
  // Equaliser and demodulator state, shared with the demodulator steps.
  ComplexI taps_[kTaps] = {};
  ComplexI backup_[kTaps] = {};
  Point line_[kTaps] = {};
  Point y_ = {0, 0};        // equalised symbol
  Point decided_ = {0, 0};  // reference or decided point
  uint16_t state_ = 0;
  uint16_t status_ = 0;
  uint32_t trainingCounter_ = 0;
  uint32_t trainingLength_;
  uint16_t angles_[16] = {};
  uint16_t savedAngle_ = 0;
  uint16_t reference_ = 0;
  uint16_t previousPoint_ = 0;
  uint32_t pnRegister_ = 0;
  uint32_t descrambler_ = 0;
  uint16_t guard_ = 0;
  uint16_t symbolBits_ = 0;
  uint16_t onesRun_ = 0;
  uint64_t turns_ = 0;  // V.27ter conditioning: 180-degree turns seen, newest in bit 0

  // The V.17 trellis decoder: path metrics, and for each state the points of
  // its survivor path over the last 24 symbols, by store position: the path
  // is carried along with the state rather than traced back through 23
  // predecessors every symbol. Two banks: each symbol writes the paths it
  // selects from one bank into the other, which becomes the current one.
  uint16_t metrics_[8] = {};
  uint8_t paths_[2][8][24] = {};
  uint8_t bank_ = 0;  // the bank of the current paths
  uint16_t tracebackPosition_ = 0;
  uint16_t differentialState_ = 3;
  // From the mode row: the V.17 signal set, and the symbol's bits.
  const Point* signalSet_ = nullptr;
  uint16_t setSize_ = 0;
  uint16_t bitsPerSymbol_ = 0;
  uint16_t mask_ = 0;
  const V17Candidates* candidates_ = nullptr;  // null: search whole subsets

 private:
  // Adaptation.
  uint64_t e0Reciprocal_ = 0;  // for the division by the row's E0
  uint32_t progress_ = 0;
  int32_t smoothedError_ = 0;
  int32_t ring_[64] = {};
  uint16_t ringPosition_ = 0;
  int32_t worst_ = 0;  // M

  // Data.
  uint32_t bitAccumulator_ = 0;
  uint16_t bitCount_ = 0;

  uint32_t savedCarrierStep_ = 0;
  int32_t savedOutputStep_ = 0;
  bool handsOver_ = false;  // a complete training left taps for the next receiver
};

// The demodulator steps, one per modulation; each runs once per symbol from
// receiver state 2 on and answers whether the equaliser adapts.
struct Demodulator {
  static bool V27ter(FaxReceiver& r, bool fast);
  static bool V29(FaxReceiver& r, bool fast);
  static bool V17(FaxReceiver& r, bool);
  static uint16_t Angle(int32_t i, int32_t q);
  // The candidate grid of a signal set, or null for a table that is none.
  static const V17Candidates* CandidatesFor(const Point* set);
};

}  // namespace morvane
