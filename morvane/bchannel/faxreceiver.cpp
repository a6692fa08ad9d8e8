#include "morvane/bchannel/faxreceiver.h"

#include <algorithm>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <smmintrin.h>
#endif

#include "morvane/bchannel/faxfilters.h"
#include "morvane/bchannel/tones.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr int32_t kPhaseSpan = 120 * 65536;  // one input sample of resampler phase
constexpr int32_t kEnergyThreshold = 1280;
// The automatic gain brings the average input magnitude to 2621440 / 1024
// = 2560 times the reset gain's scale. It follows inputs down to an average
// of 16 (about -55 dBm0; below that a line is idle) and may grow past 16
// bits for them: a gain stopped at 32767, or not set for averages of 128 or
// less, left every signal below about -36 dBm0 under the energy threshold.
// It keeps following the input until the alternation is found: line noise
// above that floor is energy too, and a gain frozen on the noise before the
// signal came left a signal 30 dB louder clipped in every sample.
constexpr int32_t kGainTarget = 2621440;
constexpr int32_t kQuietestInput = 16;
// Noise can pass for the alternation. A line whose level rises this many
// times above the one the gain was frozen at, before the training is done,
// has only now brought the signal: the receiver starts again on it.
constexpr int32_t kLevelRise = 4;
// Trainings of at least this many symbols let the symbol clock's step
// follow the timing error during their conditioning.
constexpr uint32_t kClockFollowsInTraining = 1000;

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }
int32_t Saturate32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Exact division by multiplication, for the step size's divisions every
// symbol: with R = ceil(2^k / d), floor(N x R / 2^k) = floor(N / d) for
// every N >= 0 with N x d < 2^k (the rounding of R adds less than d / 2^k
// per unit of N, which stays below the 1 / d that separates N / d from the
// next integer).
constexpr uint64_t Reciprocal(uint64_t d, unsigned k) { return ((uint64_t{1} << k) + d - 1) / d; }

// Numerators below 2^24 and divisors below 2^15 (the error against E0).
constexpr unsigned kErrorShift = 39;
// The weighted step over the rule strengths: numerators below 2^24 (at
// most 7168 x 3 x 512), divisors (their sum) 1 to 1536.
constexpr unsigned kStepShift = 35;
constexpr int32_t kLargestStrengthSum = 3 * 512;
struct StepReciprocals {
  uint64_t r[kLargestStrengthSum + 1] = {};
  constexpr StepReciprocals() {
    for (uint64_t d = 1; d <= kLargestStrengthSum; ++d) r[d] = Reciprocal(d, kStepShift);
  }
};
constexpr StepReciprocals kStepReciprocals;

// SavedReceiverMap (the runtime's, driver.h): owner -> the most recent
// receiver made for it, holding a reference; only touched under DriverLock.
// The runtime only forgets the map's nodes at unload; the receivers they
// hold are released here first (exit functions run newest first, and this
// one is registered with the first entry of each load), so that none is
// left at the heap's leak report.
bool g_unloadRegistered = false;

void ForgetSavedReceiversAtUnload() {
  FaxReceiver::ForgetAll();
  g_unloadRegistered = false;
}

// Gardner's timing error over one symbol: the older on-time sample, the
// middle one and the newer on-time sample.
int64_t GardnerError(const Point& older, const Point& middle, const Point& newer) {
  return (int64_t{older.i} - newer.i) * middle.i + (int64_t{older.q} - newer.q) * middle.q;
}

int64_t Power(const Point& p) { return int64_t{p.i} * p.i + int64_t{p.q} * p.q; }

// The timing error on the training's opening alternation (a tone at half
// the symbol rate), where Gardner's error is A^2 sin 2e for a sampling
// phase e from the lock point: it fades out towards the opposite point,
// the loop's unstable one, and a sampling phase that starts near it crawls
// away too slowly for the few symbols of V.27ter's reversals. With the
// power difference of the on-time and the middle samples (A^2 cos 2e,
// positive around the lock), the error keeps growing past 90 degrees of 2e
// up to 2 A^2 at the unstable point; around the lock it is Gardner's own.
int32_t AlternationTimingError(const Point& older, const Point& middle, const Point& newer) {
  const int64_t gardner = GardnerError(older, middle, newer);
  const int64_t outer = (Power(older) + Power(newer)) / 2;
  const int64_t inner = Power(middle);
  if (outer >= inner) return Saturate32(gardner);
  const int64_t push = 2 * (outer + inner) - (gardner < 0 ? -gardner : gardner);
  return Saturate32(gardner < 0 ? -push : push);
}

// The sampling phase's step on 180-degree reversals, as a fraction of the
// output step W and independent of the level: the timing error over the
// symbol's power, A^2 sin 2e / A^2 around the lock and up to 2 at the
// unstable point, times W / 8. The loop then corrects some 40% of a small
// phase error per symbol and moves a quarter of an output step per symbol
// from the unstable point, so that it settles within a dozen reversals.
// At the data's gain (the error shifted right by 5 at the line's usual
// level) it crept a tenth of that, and V.27ter's 50 reversals, of which
// the energy and alternation detection take some 32, left it up to half
// a symbol off when the conditioning began: the equaliser trained on
// samples between the symbols and followed the timing through the whole
// training, and a page then came with a few bits wrong. Between two
// symbols that are not a reversal only Gardner's own error counts, which
// is near zero there. It runs until the alternation is confirmed; after
// that the conditioning may already have begun, and the slower step of
// the other trainings takes over.
int32_t ReversalPhaseStep(const Point& older, const Point& middle, const Point& newer, int32_t outputStep) {
  const bool reversal = int64_t{older.i} * newer.i + int64_t{older.q} * newer.q < 0;
  const int64_t error = reversal ? AlternationTimingError(older, middle, newer) : GardnerError(older, middle, newer);
  const int64_t power = (Power(older) + Power(newer)) / 2 + Power(middle);
  if (power == 0) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(error * (outputStep >> 3) / power, INT32_MIN, INT32_MAX));
}

}  // namespace

struct FaxReceiver::Mode {
  int32_t outputStep;
  uint32_t carrierStep;
  int32_t e0;
  uint32_t training;
  int32_t qualityScale;
  uint16_t mask;
  uint16_t bits;
  bool (*demodulator)(FaxReceiver&, bool);
  bool fast;  // the higher rate of the modulation
  const int16_t* filter;
  uint16_t taps;
  const Point* signalSet;  // V.17 only
  uint16_t points;
  bool reversals;  // the training opens with 180-degree reversals (V.27ter)
};

namespace {

const FaxReceiver::Mode kModes[] = {
    {400 * 65536, 0x399A0000, 800, 384, 8192, 3, 2, &Demodulator::V27ter, false, kRxFilter3201, 3201, nullptr, 0, true},
    {300 * 65536, 0x399A0000, 800, 384, 8192, 7, 3, &Demodulator::V27ter, true, kRxFilter2401, 2401, nullptr, 0, true},
    {200 * 65536, 0x36660000, 800, 384, 12288, 7, 3, &Demodulator::V29, false, kRxFilter1601, 1601, nullptr, 0, false},
    {200 * 65536, 0x36660000, 800, 384, 12288, 15, 4, &Demodulator::V29, true, kRxFilter1601, 1601, nullptr, 0, false},
    {200 * 65536, 0x399A0000, 800, 2976, 16384, 7, 3, &Demodulator::V17, false, kRxFilter1601, 1601, kV17Points16, 16, false},
    {200 * 65536, 0x399A0000, 800, 2976, 16384, 15, 4, &Demodulator::V17, true, kRxFilter1601, 1601, kV17Points32, 32, false},
    {200 * 65536, 0x399A0000, 800, 2976, 16384, 31, 5, &Demodulator::V17, true, kRxFilter1601, 1601, kV17Points64, 64, false},
    {200 * 65536, 0x399A0000, 800, 2976, 16384, 63, 6, &Demodulator::V17, true, kRxFilter1601, 1601, kV17Points128, 128, false},
};
static_assert(sizeof kModes / sizeof kModes[0] == FaxReceiver::kLastMode);

}  // namespace

FaxReceiver* FaxReceiver::Create(uint16_t mode, bool noShortTraining, DataStream* stream,
                                 StreamOwnerCallback callback, void* owner) {
  if (mode < kFirstMode || mode > kLastMode) {
    DebugPrint("Oops, FaxReceiver with mode %d", mode);
    return nullptr;
  }
  const Mode& row = kModes[mode - 1];
  if (row.carrierStep == 0 || row.outputStep == 0) {
    DebugPrint("Oops, FaxReceiver started with carrier %W, phase %W", row.carrierStep, row.outputStep);
    return nullptr;
  }
  FaxReceiver* receiver = new (MORVANE_HERE) FaxReceiver(row, callback, owner, stream);
  if (!receiver) return nullptr;
  if (!g_unloadRegistered) g_unloadRegistered = RegisterExitFunc(&ForgetSavedReceiversAtUnload) == 0;
  const bool shortTraining = row.signalSet != nullptr && !noShortTraining;

  // This receiver becomes the owner's entry; the one it replaces loses the
  // map's reference and its own previous receiver. A V.17 receiver may
  // start from the replaced one's trained equaliser and steps.
  FaxReceiver* replaced;
  FaxReceiver* replacedPrevious = nullptr;
  {
    DriverLockGuard lock;
    replaced = static_cast<FaxReceiver*>(SavedReceiverMap.Find(reinterpret_cast<uintptr_t>(owner)));
    if (shortTraining && replaced) receiver->StartFrom(replaced);
    receiver->AddRef();
    if (!SavedReceiverMap.Insert(reinterpret_cast<uintptr_t>(owner), receiver)) {
      // No node: the receiver works, only without a successor's hand-over.
      receiver->Release();
      replaced = nullptr;
    } else if (replaced) {
      replacedPrevious = std::exchange(replaced->previous_, nullptr);
    }
  }
  if (replacedPrevious) replacedPrevious->Release();
  if (replaced) replaced->Release();
  return receiver;
}

void FaxReceiver::ForgetOwner(void* owner) {
  FaxReceiver* entry;
  FaxReceiver* previous = nullptr;
  {
    DriverLockGuard lock;
    entry = static_cast<FaxReceiver*>(SavedReceiverMap.Remove(reinterpret_cast<uintptr_t>(owner)));
    if (entry) previous = std::exchange(entry->previous_, nullptr);
  }
  if (previous) previous->Release();
  if (entry) entry->Release();
}

void FaxReceiver::ForgetAll() {
  for (;;) {
    void* owner;
    {
      DriverLockGuard lock;
      OrderedMap::Node* first = SavedReceiverMap.First();
      if (OrderedMap::IsEnd(first)) return;
      owner = reinterpret_cast<void*>(static_cast<uintptr_t>(first->key));
    }
    ForgetOwner(owner);
  }
}

FaxReceiver* FaxReceiver::SavedFor(void* owner) {
  return static_cast<FaxReceiver*>(SavedReceiverMap.Find(reinterpret_cast<uintptr_t>(owner)));
}

FaxReceiver::FaxReceiver(const Mode& mode, StreamOwnerCallback callback, void* owner, DataStream* stream)
    : ModemStream(callback, owner, stream, "FaxReceiver"),
      mode_(mode),
      carrierStep_(mode.carrierStep),
      outputStep_(mode.outputStep),
      trainingLength_(mode.training) {
  filter_.Init(mode.filter, mode.taps, 120, 14);
  // Exact for divisors below 2^15 (see kErrorShift); a row with another E0
  // divides.
  e0Reciprocal_ = mode.e0 > 0 && mode.e0 <= INT16_MAX ? Reciprocal(uint64_t(mode.e0), kErrorShift) : 0;
  signalSet_ = mode.signalSet;
  setSize_ = mode.points;
  if (signalSet_ != nullptr) candidates_ = Demodulator::CandidatesFor(signalSet_);
  bitsPerSymbol_ = mode.bits;
  mask_ = mode.mask;
  savedCarrierStep_ = carrierStep_;
  savedOutputStep_ = outputStep_;
  Reset();
}

// Called under DriverLock: the hand-over from the owner's previous
// receiver, which must have completed a long training: one that never did
// holds no trained taps (all zero if it never heard the alternation), from
// which this receiver would never lock, so it then trains in full. Steps
// of zero would leave it standing still; it then keeps the row's.
void FaxReceiver::StartFrom(FaxReceiver* previous) {
  if (!previous->handsOver_) return;
  if (previous->savedCarrierStep_ == 0 || previous->savedOutputStep_ == 0) return;
  previous->AddRef();
  previous_ = previous;
  carrierStep_ = previous->savedCarrierStep_;
  outputStep_ = previous->savedOutputStep_;
  trainingLength_ = 38;
  std::copy(std::begin(previous->backup_), std::end(previous->backup_), backup_);
  savedCarrierStep_ = carrierStep_;
  savedOutputStep_ = outputStep_;
}

FaxReceiver::~FaxReceiver() {
  FaxReceiver* previous;
  {
    DriverLockGuard lock;
    previous = std::exchange(previous_, nullptr);
  }
  if (previous) previous->Release();
}

void FaxReceiver::Reset() {
  state_ = 0;
  status_ = 0;
  symbolBits_ = 0;
  bitAccumulator_ = 0;
  bitCount_ = 0;
  worst_ = 0;
  smoothedError_ = 0;
  std::fill(std::begin(ring_), std::end(ring_), 0);
  ringPosition_ = 0;
  secondHalf_ = false;
  resamplerPhase_ = 0x4000;
  carrierPhase_ = 4096;
  gain_ = 1024;
  averageInput_ = 0;
  for (auto& row : bandIn_) std::fill(std::begin(row), std::end(row), 0);
  for (auto& row : bandOut_) std::fill(std::begin(row), std::end(row), 0);
  guard_ = 0;
}

int32_t FaxReceiver::QualityValue() const {
  return Saturate32(int64_t{worst_} * 1024 / mode_.qualityScale);
}

void FaxReceiver::Report(uint16_t event) { Notify(event, static_cast<uint32_t>(QualityValue())); }

// Inlined into the block loop: it runs once a line sample.
[[gnu::always_inline]] inline void FaxReceiver::Input(int32_t x) {
  averageInput_ += (std::abs(x) - averageInput_) >> 4;
  slowInput_ += (std::abs(x) - slowInput_) >> 7;
  const int64_t h = int64_t{x} * gain_;
  // The cosine and the negated sine: a quarter turn apart in the table,
  // with one interpolation fraction.
  const uint16_t theta = static_cast<uint16_t>(carrierPhase_ >> 16);
  const int index = theta >> 8;
  const int fraction = theta & 255;
  const int quarter = (index + 64) & 255;
  const int32_t c = CosTable[index] + (((CosTable[index + 1] - CosTable[index]) * fraction) >> 8);
  const int32_t s = CosTable[quarter] + (((CosTable[quarter + 1] - CosTable[quarter]) * fraction) >> 8);
  const int16_t i = Saturate16((c * h) >> 24);
  const int16_t q = Saturate16((s * h) >> 24);
  filter_.Push(i, q);
  carrierPhase_ += carrierStep_;
  resamplerPhase_ -= kPhaseSpan;
}

void FaxReceiver::WriteData(const uint8_t* bytes, size_t n) {
  RefPtr<FaxReceiver> self(this);  // the owner may drop us from a callback
  // The law stays the same for the whole block (it is set under the lock
  // the caller holds).
  const int16_t* expand = CurrentLaw->expand;
  for (size_t k = 0; k < n; ++k) {
    while (resamplerPhase_ < kPhaseSpan) Output();
    Input(expand[bytes[k]]);
  }
}

void FaxReceiver::Output() {
  const uint16_t phase = static_cast<uint16_t>(std::max(resamplerPhase_, 0) >> 16);
  int16_t dotI;
  int16_t dotQ;
  filter_.DotIQ(phase, &dotI, &dotQ);
  const int32_t i = dotI;
  const int32_t q = dotQ;
  ++outputCount_;
  resamplerPhase_ += outputStep_;

  if (state_ <= 1 && averageInput_ > kQuietestInput) {
    gain_ = kGainTarget / averageInput_;
    frozenInput_ = averageInput_;
  }
  average_ += ((std::abs(i) + std::abs(q)) - average_) >> 4;
  if (state_ <= 1) {
    // A resonator at half the symbol rate, where the alternation of the
    // training's first segment has its energy.
    const int32_t in[2] = {i, q};
    int32_t magnitude = 0;
    for (int c = 0; c < 2; ++c) {
      int32_t* x = bandIn_[c];
      int32_t* y = bandOut_[c];
      std::copy_backward(x, x + 4, x + 5);
      std::copy_backward(y, y + 4, y + 5);
      x[0] = in[c];
      y[0] = Saturate16(((int64_t{x[0]} - 2 * int64_t{x[2]} + x[4]) * 11 - 31555 * int64_t{y[2]} - 15215 * int64_t{y[4]}) >> 14);
      magnitude += std::abs(y[0]);
    }
    bandAverage_ += (magnitude - bandAverage_) >> 3;
  }
  pending_[secondHalf_ ? 1 : 0] = {static_cast<int16_t>(i), static_cast<int16_t>(q)};
  secondHalf_ = !secondHalf_;
  if (!secondHalf_) Symbol();
}

void FaxReceiver::Symbol() {
  // Once found, the energy of a training that opens with reversals is held
  // to half the threshold: reversals sampled on time put every other
  // sample on the zero crossing between two symbols, and the average falls
  // to half the symbols' level, which at the gain's target lies just below
  // the threshold. Once the timing settled on them within their first
  // symbols, such a signal was taken for lost in the middle of its training.
  const int32_t threshold = state_ != 0 && mode_.reversals ? kEnergyThreshold / 2 : kEnergyThreshold;
  energyHistory_ = static_cast<uint16_t>((energyHistory_ << 1) | (average_ >= threshold ? 1 : 0));
  alternationHistory_ = static_cast<uint16_t>((alternationHistory_ >> 1) | (3 * bandAverage_ >= average_ ? 0x8000 : 0));

  if (state_ == 0 && energyHistory_ == 0xFFFF) {
    status_ |= kEnergy;
    state_ = 1;
    DebugPrint("%D: Energy detected (%D/%d/%d)", outputCount_, average_, gain_, averageInput_);
  }
  if (state_ != 0 && energyHistory_ == 0) {
    DebugPrint("%D: Energy lost (qual=%D, freq=%D, timing=%D/%D)", outputCount_, worst_, carrierStep_, outputStep_,
               resamplerPhase_);
    if (status_ & kCarrierReported) {
      Flush();
      Report(kStreamLost);
    }
    Reset();
    return;
  }
  if (state_ >= 2 && !(status_ & kTrained) &&
      slowInput_ > kLevelRise * std::max(frozenInput_, kQuietestInput)) {
    DebugPrint("%D: Level rose in training (%D/%D)", outputCount_, slowInput_, frozenInput_);
    // The loops followed noise: back to the steps the training began with.
    carrierStep_ = savedCarrierStep_;
    outputStep_ = savedOutputStep_;
    Reset();
    return;
  }
  if (state_ == 1) AcquireTiming();
  if (state_ == 1 && alternationHistory_ == 0xFFFF) {
    status_ |= kAlternation;
    state_ = 2;
    trainingCounter_ = 0;
    std::fill(std::begin(line_), std::end(line_), Point{0, 0});
    std::fill(std::begin(ring_), std::end(ring_), 0);
    progress_ = 0;
    worst_ = 0;
    smoothedError_ = 0;
    if (previous_) {
      std::copy(std::begin(backup_), std::end(backup_), taps_);
    } else {
      // The unit tap sits on the on-time sample next to the middle of the
      // line (the timing loop puts the even ones on time). On the middle
      // tap itself, a sample between two symbols, it heard the reversals
      // near zero, and what the equaliser learnt from the few of them
      // before V.27ter's conditioning began left that conditioning tens of
      // degrees off its references.
      std::fill(std::begin(taps_), std::end(taps_), ComplexI{0, 0});
      taps_[kOnTimeTap] = {0x20000000, 0};
    }
    std::copy(std::begin(taps_), std::end(taps_), backup_);
    savedCarrierStep_ = carrierStep_;
    savedOutputStep_ = outputStep_;
    DebugPrint("%D: P2 detected (%D/%D)", outputCount_, average_, bandAverage_);
  }
  if (state_ < 2) return;

  const int32_t error = state_ == 2 ? AlternationTimingError(line_[2], line_[1], line_[0])
                                    : Saturate32(GardnerError(line_[2], line_[1], line_[0]));
  // The alternation has the strongest timing error of the whole signal;
  // the timing must have settled on it before the conditioning trains the
  // equaliser. At the data's gain it moved through the whole alternation
  // from an unlucky start, the symbols drifting by tens of degrees, and
  // V.29 at 9600 bit/s then trained onto wrong points.
  MoveSamplingPhase(error >> (state_ == 2 ? 5 : 7));
  // The symbol clock's step stays as it was while the phase is pulled in
  // on the alternation, and through a short training (V.27ter's and
  // V.29's, V.17's after a long one) until it is done; only V.17's long
  // conditioning is long enough to follow the clock during the training.
  // Pulling the phase in from an unlucky start wound the step up by
  // hundreds of ppm (a short training kept it from the previous page,
  // which wound it further), and the timing then slid through the whole
  // training: the equaliser chased it, V.29 and V.27ter turned bits of
  // the page wrong at some sampling phases, and V.17 pages after short
  // trainings went bad.
  if ((status_ & kTrained) || (state_ >= 3 && trainingLength_ >= kClockFollowsInTraining)) {
    outputStep_ = std::clamp(outputStep_ + (error >> 14), mode_.outputStep / 2, mode_.outputStep * 2);
  }

  Equalise();
  const bool adapt = mode_.demodulator(*this, mode_.fast);
  if (adapt) Adapt();
  CarrierAndData();
}

// The alternation or the reversals that open every training carry the
// strongest timing error of the whole signal, and V.27ter's reversals left
// after their detection are few: the sampling phase follows them from the
// energy on, before the alternation is confirmed, so that it has settled
// when the equaliser starts to train. The output step waits for the
// training.
void FaxReceiver::AcquireTiming() {
  MoveSamplingPhase(mode_.reversals ? ReversalPhaseStep(lastOnTime_, pending_[0], pending_[1], outputStep_)
                                    : AlternationTimingError(lastOnTime_, pending_[0], pending_[1]) >> 5);
  lastOnTime_ = pending_[1];
}

// A quarter of an output step at most per symbol: a step of more than two
// outputs back would make the symbol that made it come again, and a line
// that gave the largest error every time would hold the receiver in one
// input byte for good. Signals move it by far less.
void FaxReceiver::MoveSamplingPhase(int32_t step) {
  const int32_t limit = outputStep_ / 4;
  resamplerPhase_ += std::clamp(step, -limit, limit);
}

void FaxReceiver::Equalise() {
  std::copy_backward(line_, line_ + kTaps - 2, line_ + kTaps);
  line_[1] = pending_[0];
  line_[0] = pending_[1];
  y_ = EqualiserSum(taps_, line_, kTaps);
}

Point EqualiserSumScalar(const ComplexI* taps, const Point* line, size_t n) {
  int64_t sumI = 0;
  int64_t sumQ = 0;
  for (size_t k = 0; k < n; ++k) {
    const ComplexI& w = taps[k];
    const Point& x = line[k];
    sumI += (int64_t{w.i} * x.i - int64_t{w.q} * x.q) >> 29;
    sumQ += (int64_t{w.i} * x.q + int64_t{w.q} * x.i) >> 29;
  }
  return {Saturate16(sumI), Saturate16(sumQ)};
}

namespace {

// Two taps at a time with SSE4.1's signed 32 x 32 -> 64-bit multiply. A
// tap's two products differ by less than 2^47, so each term shifted right
// by 29 lies within 2^18: the low 32 bits of the logical shift (SSE has no
// arithmetic one for 64-bit lanes) are already the term, and fifteen terms
// sum in 32 bits. The result equals the scalar form's bit for bit.
__attribute__((target("sse4.1"))) Point EqualiserSumSse41(const ComplexI* taps, const Point* line, size_t n) {
  static_assert(sizeof(Point) == 4 && sizeof(ComplexI) == 8);
  __m128i sums = _mm_setzero_si128();  // I terms in lanes 0 and 2, Q terms in 1 and 3
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps + k));  // wi0 wq0 wi1 wq1
    const __m128i x = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + k)));
    const __m128i wq = _mm_srli_epi64(w, 32);                          // wq0 . wq1 .
    const __m128i xq = _mm_srli_epi64(x, 32);                          // xq0 . xq1 .
    const __m128i inPhase = _mm_sub_epi64(_mm_mul_epi32(w, x), _mm_mul_epi32(wq, xq));   // wi xi - wq xq
    const __m128i quadrature = _mm_add_epi64(_mm_mul_epi32(w, xq), _mm_mul_epi32(wq, x));  // wi xq + wq xi
    // The I term to the low half of each 64-bit lane, the Q term to the high.
    const __m128i terms = _mm_blend_epi16(_mm_srli_epi64(inPhase, 29), _mm_slli_epi64(_mm_srli_epi64(quadrature, 29), 32),
                                          0xCC);
    sums = _mm_add_epi32(sums, terms);
  }
  sums = _mm_add_epi32(sums, _mm_unpackhi_epi64(sums, sums));
  int64_t sumI = _mm_cvtsi128_si32(sums);
  int64_t sumQ = _mm_cvtsi128_si32(_mm_srli_si128(sums, 4));
  for (; k < n; ++k) {
    const ComplexI& w = taps[k];
    const Point& x = line[k];
    sumI += (int64_t{w.i} * x.i - int64_t{w.q} * x.q) >> 29;
    sumQ += (int64_t{w.i} * x.q + int64_t{w.q} * x.i) >> 29;
  }
  return {Saturate16(sumI), Saturate16(sumQ)};
}

}  // namespace

// Up to 2^13 taps the 32-bit lane sums cannot overflow (each term is
// below 2^18 in magnitude).
Point EqualiserSum(const ComplexI* taps, const Point* line, size_t n) {
  static const bool haveSse41 = __builtin_cpu_supports("sse4.1");
  if (haveSse41 && n <= 8192) return EqualiserSumSse41(taps, line, n);
  return EqualiserSumScalar(taps, line, n);
}

namespace {

// A 32-bit sum saturated: it overflowed where it has the sign of neither
// addend.
int32_t SaturatingAdd(int32_t w, int32_t delta) {
  const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(delta));
  return ((w ^ sum) & (delta ^ sum)) < 0 ? (w >> 31) ^ INT32_MAX : sum;
}

// The tap update as written: 64-bit products, saturated sums.
void UpdateTapsWide(ComplexI* taps, const Point* line, size_t n, int32_t eI, int32_t eQ, int32_t step) {
  for (size_t k = 0; k < n; ++k) {
    ComplexI& w = taps[k];
    const Point& x = line[k];
    w.i = Saturate32(int64_t{w.i} + ((int64_t{step} * (int64_t{eQ} * x.q + int64_t{eI} * x.i)) >> 13));
    w.q = Saturate32(int64_t{w.q} + ((int64_t{step} * (int64_t{eQ} * x.i - int64_t{eI} * x.q)) >> 13));
  }
}

// step x (a + b) >> 13 for products a and b of a 16-bit input and an error
// other than -32768 (so |a|, |b| < 2^30): with a = ah x 2^15 + al (al the
// low 15 bits), it is exactly step x 4 x (ah + bh) + (step x (al + bl) >> 13),
// and for a step of 0 to 7168 both terms stay below 2^31.
int32_t StepTimes(int32_t a, int32_t b, int32_t step) {
  return step * 4 * ((a >> 15) + (b >> 15)) + ((step * ((a & 0x7FFF) + (b & 0x7FFF))) >> 13);
}

}  // namespace

// The tap update w += step x e x input >> 13 per component, saturated to
// 32 bits, in 32-bit arithmetic where the ranges allow it (a step of 0 to
// 7168, the rule weights' range, and errors above -32768): then the
// halves of each product come from the 16-bit multiplies and the sums from
// multiply-adds, four taps at a time, with the same results as the 64-bit
// arithmetic.
void UpdateEqualiserTaps(ComplexI* taps, const Point* line, size_t n, int32_t eI, int32_t eQ, int32_t step) {
  if (step < 0 || step > 7168 || eI == INT16_MIN || eQ == INT16_MIN || eI < INT16_MIN || eI > INT16_MAX ||
      eQ < INT16_MIN || eQ > INT16_MAX) {
    UpdateTapsWide(taps, line, n, eI, eQ, step);
    return;
  }
  size_t k = 0;
#if defined(__SSE2__)
  // Per tap the inputs (x.i, x.q) as 16-bit pairs: times (eI, eQ) they
  // give the products of w.i, times (eQ, -eI) those of w.q.
  const __m128i inPhase = _mm_set1_epi32(static_cast<int32_t>((uint32_t(uint16_t(eQ)) << 16) | uint16_t(eI)));
  const __m128i quadrature = _mm_set1_epi32(static_cast<int32_t>((uint32_t(uint16_t(-eI)) << 16) | uint16_t(eQ)));
  const __m128i steps = _mm_set1_epi16(static_cast<int16_t>(step));
  const __m128i low15 = _mm_set1_epi16(0x7FFF);
  const __m128i largest = _mm_set1_epi32(INT32_MAX);
  // The shifted halves of each product: a >> 15 (from the high 16 bits
  // and the low ones' top bit) and a & 0x7FFF, both within 16 bits; their
  // pair sums times the step.
  const auto delta = [&](__m128i x, __m128i e) {
    const __m128i low = _mm_mullo_epi16(x, e);
    const __m128i high = _mm_mulhi_epi16(x, e);
    const __m128i top = _mm_or_si128(_mm_slli_epi16(high, 1), _mm_srli_epi16(low, 15));
    const __m128i bottom = _mm_and_si128(low, low15);
    return _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(top, steps), 2),
                         _mm_srai_epi32(_mm_madd_epi16(bottom, steps), 13));
  };
  const auto saturatingAdd = [&](__m128i w, __m128i d) {
    const __m128i sum = _mm_add_epi32(w, d);
    const __m128i overflow =
        _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(w, sum), _mm_xor_si128(d, sum)), 31);
    const __m128i saturated = _mm_xor_si128(_mm_srai_epi32(w, 31), largest);
    return _mm_or_si128(_mm_andnot_si128(overflow, sum), _mm_and_si128(overflow, saturated));
  };
  static_assert(sizeof(Point) == 4 && sizeof(ComplexI) == 8);
  for (; k + 4 <= n; k += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + k));
    const __m128i dI = delta(x, inPhase);     // w.i of taps k to k + 3
    const __m128i dQ = delta(x, quadrature);  // w.q of the same
    __m128i* w = reinterpret_cast<__m128i*>(taps + k);
    _mm_storeu_si128(w, saturatingAdd(_mm_loadu_si128(w), _mm_unpacklo_epi32(dI, dQ)));
    _mm_storeu_si128(w + 1, saturatingAdd(_mm_loadu_si128(w + 1), _mm_unpackhi_epi32(dI, dQ)));
  }
#endif
  for (; k < n; ++k) {
    ComplexI& w = taps[k];
    const Point& x = line[k];
    w.i = SaturatingAdd(w.i, StepTimes(eQ * x.q, eI * x.i, step));
    w.q = SaturatingAdd(w.q, StepTimes(eQ * x.i, -eI * x.q, step));
  }
}

void FaxReceiver::Adapt() {
  const int32_t eQ = Saturate16(int32_t{decided_.q} - y_.q);
  const int32_t eI = Saturate16(int32_t{decided_.i} - y_.i);
  const int32_t f = Saturate16((eI * eI >> 12) + (eQ * eQ >> 12));

  // Fuzzy step size: how big the error is against E0, and how far the
  // training has come.
  int32_t zero = 0, small = 0, medium = 0, large = 0;
  const int32_t e0 = mode_.e0;
  // f is at most 32767 (f x 512 below 2^24) and E0 positive where it
  // divides.
  int32_t n = 1536;
  if (f < 3 * e0) {
    n = e0Reciprocal_ != 0 ? Saturate16(static_cast<int64_t>((uint64_t(f) * 512 * e0Reciprocal_) >> kErrorShift))
                           : Saturate16(f * 512 / e0);
  }
  if (n < 64) {
    zero = 512 - 8 * n;
    small = 8 * n;
  } else if (n < 1024) {
    medium = (8 * n - 512) / 15;
    small = 512 - medium;
  } else if (n < 1536) {
    medium = 1536 - n;
    large = n - 1024;
  } else {
    large = 512;
  }
  int32_t trained = 512;
  if (progress_ < trainingLength_) {
    ++progress_;
    trained = Saturate16(int64_t{progress_} * 512 / trainingLength_);
  }
  const int32_t untrained = 512 - trained;
  const int32_t r1 = std::min(trained, medium);
  const int32_t r2 = std::min(untrained, std::max(small, medium));
  const int32_t r3 = std::max({large, zero, std::min(small, trained)});
  const int32_t sum = r1 + r2 + r3;
  // The strengths are 0 to 512 each.
  const int32_t weighted = 6144 * r1 + 7168 * r2 + 4096 * r3;
  int32_t step = 0;
  if (sum > 0 && sum <= kLargestStrengthSum) {
    step = Saturate16(static_cast<int64_t>((uint64_t(weighted) * kStepReciprocals.r[sum]) >> kStepShift));
  } else if (sum != 0) {
    step = Saturate16(weighted / sum);
  }

  // Quality: the worst smoothed error of the last 64 symbols.
  smoothedError_ += ((f << 8) - smoothedError_) >> 4;
  const int32_t oldest = ring_[ringPosition_];
  ring_[ringPosition_] = smoothedError_;
  ringPosition_ = static_cast<uint16_t>((ringPosition_ + 1) & 63);
  if (status_ & kTrained) {
    worst_ = std::max(worst_, oldest);
    if (oldest < mode_.qualityScale && worst_ >= mode_.qualityScale) {
      DebugPrint("%D: EqMax = %D/%D", outputCount_, worst_, step);
      worst_ = 0;
    }
  }

  UpdateEqualiserTaps(taps_, line_, kTaps, eI, eQ, step);

  // Carrier: the angle between the decided point and the symbol.
  const int64_t norm = int64_t{decided_.i} * decided_.i + int64_t{decided_.q} * decided_.q;
  if (norm != 0) {
    const int64_t cross = int64_t{decided_.i} * y_.q - int64_t{decided_.q} * y_.i;
    const int64_t phi = std::clamp<int64_t>((cross << 9) / norm, INT32_MIN / 128, INT32_MAX / 128);
    const bool trainedNow = (status_ & kTrained) != 0;
    // phi is 512 per radian. In training the loop pulls in a carrier
    // offset of several hertz within the conditioning: per symbol it
    // corrects about 4% of the phase error, and the frequency by about
    // half the square of that (a damping near 0.7). The gains once left
    // the phase to the equaliser alone and pulled the frequency some ten
    // times slower, so that V.29's short training ended before a 7 Hz
    // offset was followed. Trained, the loop only tracks slow drift.
    carrierStep_ += static_cast<uint32_t>((trainedNow ? 8 : 256) * phi);
    carrierPhase_ += static_cast<uint32_t>((trainedNow ? 16 : 49152) * phi);
  }
}

void FaxReceiver::CarrierAndData() {
  if ((status_ & (kTrained | kCarrierReported)) == kTrained) {
    onesRun_ = symbolBits_ == mode_.mask ? static_cast<uint16_t>(onesRun_ + 1) : 0;
    const bool counted = trainingCounter_ > 0 && --trainingCounter_ == 0;
    if (counted || onesRun_ >= 32) {
      DebugPrint("%D: Carrier detected (qual=%D, freq=%D, timing=%D/%D, cnt=%W/%W)", outputCount_, worst_,
                 carrierStep_, outputStep_, resamplerPhase_, trainingCounter_, onesRun_);
      status_ |= kCarrierReported;
      Report(kStreamDetected);
    }
    return;
  }
  if (!(status_ & kCarrierReported)) return;
  bitAccumulator_ |= uint32_t{symbolBits_} << bitCount_;
  bitCount_ = static_cast<uint16_t>(bitCount_ + mode_.bits);
  while (bitCount_ > 7) {
    PutByte(ReverseBits(static_cast<uint8_t>(bitAccumulator_)));
    bitAccumulator_ >>= 8;
    bitCount_ = static_cast<uint16_t>(bitCount_ - 8);
  }
}

// Turns the symbol, the equaliser's inputs and the filter's samples by
// -angle, and the carrier with them, so that the turn persists. The taps
// stay: turning both inputs and taps would turn the output twice.
void FaxReceiver::Rotate(uint16_t angle) {
  const int32_t c = InterpolatedCos(angle);
  const int32_t s = InterpolatedCos(static_cast<uint16_t>(angle + 16384));  // -sin
  auto turn = [&](Point& z) {
    const int32_t re = z.i;
    const int32_t im = z.q;
    z.i = Saturate16((re * c - im * s) >> 14);
    z.q = Saturate16((im * c + re * s) >> 14);
  };
  for (Point& z : line_) turn(z);
  turn(y_);
  for (Point& z : pending_) turn(z);
  // The filter turns by the same matrix.
  filter_.Rotate(static_cast<int16_t>(c), static_cast<int16_t>(s));
  carrierPhase_ += uint32_t{angle} << 16;
}

}  // namespace morvane
