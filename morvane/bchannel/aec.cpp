#include "morvane/bchannel/aec.h"

#include <algorithm>
#include <cstdlib>

#include "morvane/bchannel/tones.h"

namespace morvane {

namespace {

constexpr int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}
constexpr int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Q15 constants of the core.
constexpr int32_t kScaleDown = 26212;           // 0.4, keeps headroom for the estimate
constexpr int64_t kSmoothOld = 531502202;       // 0.99 in Q29
constexpr int64_t kSmoothNew = 5368709;         // 0.01 in Q29
constexpr int32_t kHoldThreshold = 82141;       // about 5 in Q14
constexpr int32_t kPeakDecay = 65402;           // 0.998 in Q16
constexpr int32_t kSlowOld = 32145;             // 0.981
constexpr int32_t kSlowNew = 623;               // 0.019
constexpr int32_t kPeakSmoothOld = 32604;       // 0.995
constexpr int32_t kPeakSmoothNew = 164;         // 0.005
constexpr int32_t kSlowStart = 1638530;         // 100 in Q14
constexpr int32_t kConvergedRatio = 21626;      // 0.33 in Q16
constexpr int32_t kDivergedRatio = 52426;       // 0.8 in Q16
constexpr int32_t kNlpRatio = 11468;            // 0.175 in Q16
constexpr int32_t kFarQuiet = 142;
constexpr int32_t kNearQuiet = 71;

int32_t InitialStepFor(uint16_t taps) {
  if (taps <= 256) return 26213;
  if (taps <= 512) return 13106;
  return 6553;
}

// The largest magnitude of a scaled far-end sample: 32768 x 0.4.
constexpr int64_t kMaxScaled = 13106;

// Sum of 2 w[k] x[k] onto acc, saturating at every step.
int32_t SaturatingDot(const int16_t* w, const int16_t* x, size_t n, int32_t acc) {
  for (size_t k = 0; k < n; ++k) acc = Saturate32(int64_t{acc} + 2 * w[k] * x[k]);
  return acc;
}

// The same without saturation, for when no partial sum can leave the 32-bit
// range in any order; fixed runs of eight let the compiler use vector
// multiply-adds.
int32_t PlainDot(const int16_t* __restrict w, const int16_t* __restrict x, size_t n) {
  int32_t acc = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    int32_t run = 0;
    for (size_t j = 0; j < 8; ++j) run += w[k + j] * x[k + j];
    acc += run;
  }
  for (; k < n; ++k) acc += w[k] * x[k];
  return 2 * acc;
}

// w[k] += round(factor x[k] / 32768), saturating; returns the sum of |w[k]|.
// The 16 x 16-bit products and fixed runs of eight let the compiler use
// vector multiplies.
int32_t AdaptTaps(int16_t* __restrict w, const int16_t* __restrict x, size_t n, int16_t factor) {
  const auto step = [factor](int16_t weight, int16_t sample) {
    const int32_t delta = (int32_t{factor} * sample + 16384) >> 15;
    return static_cast<int16_t>(std::clamp<int32_t>(weight + delta, INT16_MIN, INT16_MAX));
  };
  int32_t mass = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (size_t j = 0; j < 8; ++j) {
      w[k + j] = step(w[k + j], x[k + j]);
      mass += std::abs(int32_t{w[k + j]});
    }
  }
  for (; k < n; ++k) {
    w[k] = step(w[k], x[k]);
    mass += std::abs(int32_t{w[k]});
  }
  return mass;
}

int32_t Decay(int32_t peak) { return static_cast<int32_t>((int64_t{peak} * kPeakDecay) >> 16); }

int32_t PeakOf(int16_t sample) { return std::min(4 * std::abs(int32_t{sample}), 32767); }

}  // namespace

// ---------------------------------------------------------------------------
// NlmsCanceller

NlmsCanceller::NlmsCanceller(uint16_t taps, uint16_t coreFlags)
    : taps_(taps),
      mode_(kAdapting | ((coreFlags & 1) ? kNonLinear : 0)),
      mu0_(InitialStepFor(taps)),
      mu_(mu0_),
      savedMu_(mu0_),
      slowResidual_(kSlowStart),
      slowNear_(kSlowStart) {
  if (taps_ == 0) return;
  auto* arrays = static_cast<int16_t*>(AllocHeap(3 * sizeof(int16_t) * taps_, "aec", __LINE__));
  if (!arrays) return;  // Usable() stays false: the near end passes unchanged
  history_ = arrays;
  whitened_ = arrays + taps_;
  weights_ = arrays + 2 * taps_;
}

NlmsCanceller::~NlmsCanceller() { FreeMemory(history_); }

int16_t NlmsCanceller::Process(int16_t far, int16_t near) {
  if (!Usable()) return near;
  const int16_t f = static_cast<int16_t>((far * kScaleDown + 0x8000) >> 16);
  const int16_t y = static_cast<int16_t>((near * kScaleDown + 0x8000) >> 16);

  index_ = index_ == 0 ? taps_ - 1 : index_ - 1;
  history_[index_] = f;
  whitened_[index_] = Saturate16(f - ((rho_ * previousFar_ + 0x4000) >> 15));

  const int32_t e = Saturate32(int64_t{y} * 65536 - EchoEstimate());
  const int16_t e16 = Saturate16((int64_t{e} + 0x8000) >> 16);

  UpdateStatistics(f, y, e16);
  previousFar_ = f;
  const bool blockEnd = (++samples_ & 15) == 0;
  if (blockEnd) UpdateConvergence();
  if (guardDivergence_) GuardDivergence();
  if (blockEnd) RecomputeStep();
  if (mode_ & kAdapting) Adapt(e16);

  // While the estimate adds more than it takes away (an echo beyond the
  // tail, or a path the taps have not found yet), the near end passes as it
  // came: the canceller never returns more than it was given.
  const int32_t r = Output(smoothedResidual_ > smoothedNear_ ? y : e16);
  return Saturate16(2 * r + r / 2);  // undoes the scaling by 0.4
}

// The history is circular with the newest sample at index_: the taps meet
// history_[index_..N-1] and then history_[0..index_-1].
int32_t NlmsCanceller::EchoEstimate() const {
  const size_t head = taps_ - index_;
  // Every partial sum is bounded by 2 x max|x| x sum|w|: when that fits,
  // saturation cannot occur and the plain sum is the same.
  if (2 * kMaxScaled * weightMass_ <= INT32_MAX) {
    return PlainDot(weights_, history_ + index_, head) + PlainDot(weights_ + head, history_, index_);
  }
  const int32_t acc = SaturatingDot(weights_, history_ + index_, head, 0);
  return SaturatingDot(weights_ + head, history_, index_, acc);
}

void NlmsCanceller::UpdateStatistics(int16_t far, int16_t near, int16_t residual) {
  lag1_ = lag1_ - (lag1_ >> 8) + ((previousFar_ * far) >> 9);
  lag0_ = lag0_ - (lag0_ >> 8) + ((far * far) >> 9);

  const int64_t absResidual = int64_t{std::abs(int32_t{residual})} << 14;
  const int64_t absNear = int64_t{std::abs(int32_t{near})} << 14;
  smoothedResidual_ = static_cast<int32_t>((kSmoothOld * smoothedResidual_ + kSmoothNew * absResidual) >> 29);
  smoothedNear_ = static_cast<int32_t>((kSmoothOld * smoothedNear_ + kSmoothNew * absNear) >> 29);
  if (smoothedResidual_ > kHoldThreshold && smoothedNear_ > kHoldThreshold) {
    residualHold_ = std::max(smoothedResidual_, Decay(residualHold_));
    nearHold_ = std::max(smoothedNear_, Decay(nearHold_));
  }
  farPeak_ = std::max(PeakOf(far), Decay(farPeak_));
  nearPeak_ = std::max(PeakOf(near), Decay(nearPeak_));
  residualPeak_ = std::max(PeakOf(residual), Decay(residualPeak_));
}

void NlmsCanceller::UpdateConvergence() {
  if (residualHold_ > kHoldThreshold && nearHold_ > kHoldThreshold && 8 * int64_t{residualHold_} < nearHold_) {
    slowResidual_ = static_cast<int32_t>((int64_t{slowResidual_} * kSlowOld + int64_t{residualHold_} * kSlowNew) >> 15);
    slowNear_ = static_cast<int32_t>((int64_t{slowNear_} * kSlowOld + int64_t{nearHold_} * kSlowNew) >> 15);
  }
  smoothedResidualPeak_ = (smoothedResidualPeak_ * kSlowOld + residualPeak_ * kSlowNew) >> 15;
  smoothedNearPeak_ = (smoothedNearPeak_ * kPeakSmoothOld + nearPeak_ * kPeakSmoothNew) >> 15;
  smoothedFarPeak_ = (smoothedFarPeak_ * kPeakSmoothOld + farPeak_ * kPeakSmoothNew) >> 15;

  if (smoothedFarPeak_ < kFarQuiet || smoothedNearPeak_ < kNearQuiet) {
    mode_ &= ~(kFarActive | kNearActive);
    return;
  }
  mode_ |= kFarActive | kNearActive;
  if (!(mode_ & kConverged)) {
    if (smoothedResidualPeak_ > ((kConvergedRatio * smoothedNearPeak_) >> 16)) {
      convergenceCount_ = 0;
    } else if (++convergenceCount_ > 31) {
      Converge();
    }
  } else if (((smoothedResidualPeak_ * kDivergedRatio) >> 16) >= smoothedNearPeak_) {
    ResetConvergence();
  }
}

void NlmsCanceller::Converge() {
  mu_ >>= 1;
  savedMu_ = mu_;
  mode_ |= kConverged;
  guardDivergence_ = true;
  nonLinearOutput_ = (mode_ & kNonLinear) != 0;
}

void NlmsCanceller::ResetConvergence() {
  mu_ = mu0_;
  guardDivergence_ = false;
  convergenceCount_ = 0;
  farPeak_ = nearPeak_ = residualPeak_ = 0;
  smoothedFarPeak_ = smoothedNearPeak_ = smoothedResidualPeak_ = 0;
  slowResidual_ = slowNear_ = kSlowStart;
  mode_ &= ~kConverged;
  nonLinearOutput_ = false;
}

// A burst in the residual after convergence (double talk, or a change of
// the echo path) would pull the taps away: cut the step until the next
// recomputation.
void NlmsCanceller::GuardDivergence() {
  if (smoothedResidualPeak_ < residualPeak_ / 2 && recomputations_ != 0) {
    normalisedStep_ /= 8;
    recomputations_ = 0;
  }
}

void NlmsCanceller::RecomputeStep() {
  int64_t rho = int64_t{lag1_} * (int64_t{1} << 29) / (int64_t{lag0_} + 536870);
  if (rho > (int64_t{1} << 29) || rho < -(int64_t{1} << 29)) rho = 0;
  rho_ = static_cast<int32_t>(std::clamp<int64_t>(rho >> 14, -32767, 32767));
  const int64_t whiteness = 32768 - ((int64_t{rho_} * rho_) >> 15);
  const int64_t power = ((int64_t{lag0_} * whiteness) >> 15) + 1073;
  normalisedStep_ = Saturate32((int64_t{mu_ >> 6} << 29) / power);
  ++recomputations_;
}

void NlmsCanceller::Adapt(int16_t residual) {
  int64_t m = Saturate32(((int64_t{residual} * normalisedStep_) >> 15) * 4096);
  if (m > 0x0FFFFFFF || m < -0x0FFFFFFF) {
    normalisedStep_ /= 4;
    m >>= 15;
  } else {
    m >>= 14;
  }
  const int16_t factor = Saturate16(m);
  const size_t head = taps_ - index_;
  weightMass_ = AdaptTaps(weights_, whitened_ + index_, head, factor) + AdaptTaps(weights_ + head, whitened_, index_, factor);
}

int16_t NlmsCanceller::Output(int16_t residual) {
  const int noise = ComfortNoise();
  if (!nonLinearOutput_) return residual;
  if (residualPeak_ < ((kNlpRatio * nearPeak_) >> 16)) {
    nlpGain_ -= nlpGain_ >> 8;
  } else {
    // The +1 lets the gain recover from the floor where gain >> 8 is 0.
    nlpGain_ = std::min(nlpGain_ + (nlpGain_ >> 8) + 1, 32767);
  }
  return Saturate16(noise + ((int64_t{nlpGain_} * (residual - noise)) >> 15));
}

// Two steps of a multiplicative congruential generator per sample, each
// folded into four bits; the comfort noise is a 5-bit value of the two.
int NlmsCanceller::ComfortNoise() {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    noiseState_ = static_cast<uint16_t>((171u * noiseState_) % 30269u);
    const unsigned s = noiseState_;
    noiseMix_ = static_cast<uint8_t>(((((s >> 4) ^ s) >> 4) ^ noiseMix_ ^ s) & 15);
    noiseRegister_ = (noiseRegister_ << 4) | noiseMix_;
    value = (value << 1) ^ noiseMix_;
  }
  return value & 31;
}

// ---------------------------------------------------------------------------
// CombFilter

int16_t CombFilter::Filter(int16_t x) {
  int32_t v = x;
  for (int k = 0; k < 4; ++k) {
    sums_[k] += v - lines_[k][index_];
    lines_[k][index_] = static_cast<int16_t>(v);
    v = sums_[k] >> 5;
  }
  const uint8_t old = index_;
  index_ = (index_ - 1) & 31;
  lines_[4][old] = lines_[0][index_];  // the input 31 samples old
  return Saturate16(lines_[4][index_] - v);
}

void CombFilter::Feed(EchoCanceller& canceller, const uint8_t* bytes, size_t n, size_t total) {
  for (size_t i = 0; i < n; ++i) canceller.PushFar(canceller.farFilter_.Filter(ExpandLineByte(bytes[i])));
  for (size_t i = n; i < total; ++i) canceller.PushFar(canceller.farFilter_.Filter(0));
}

void CombFilter::Process(EchoCanceller& canceller, uint8_t* bytes, size_t n) {
  if (canceller.fed_ < canceller.delay_ + n) return;
  canceller.fed_ = static_cast<uint16_t>(canceller.fed_ - n);
  for (size_t i = 0; i < n; ++i) {
    const int16_t near = canceller.nearFilter_.Filter(ExpandLineByte(bytes[i]));
    bytes[i] = EncodeLineByte(canceller.NearSample(near));
  }
}

// ---------------------------------------------------------------------------
// ToneDisabler

namespace {

// Longest gap in the tone that still counts as a phase reversal.
constexpr uint32_t kReversalGap = 384;

}  // namespace

ToneDisabler::ToneDisabler(uint16_t flags, bool active) : flags_(flags), state_(active ? kIdle : kPassThrough) {}

int ToneDisabler::Step(int16_t near) {
  if (state_ == kPassThrough) return 0;
  const int32_t x = near;
  level_ += (std::abs(x) - level_) >> 5;
  // Notch at 2100 Hz: zeros on the unit circle, poles at radius 0.9916.
  const int64_t u = (32495 * int64_t{x + x2_} + 5099 * int64_t{x1_ - u1_} - 32222 * int64_t{u2_}) >> 15;
  x2_ = x1_;
  x1_ = x;
  u2_ = u1_;
  u1_ = Saturate32(u);
  const int64_t absU = u1_ < 0 ? -int64_t{u1_} : int64_t{u1_};
  notchLevel_ = Saturate32(notchLevel_ + ((absU - notchLevel_) >> 4));

  // The energy sits at 2100 Hz when the notch removes most of it.
  const bool tone = 4 * int64_t{notchLevel_} < level_ && level_ > 857;
  switch (state_) {
    case kIdle:
      if (tone) {
        state_ = kTone;
        count_ = 0;
        reversals_ = 0;
      }
      return 0;
    case kTone:
      return tone ? ToneSample() : QuietSample();
    case kReversal:
      // The notch needs about 260 samples to settle after a reversal, so
      // the gap may last up to kReversalGap samples, and it counts toward
      // the next 450 ms segment, which is timed from reversal to reversal.
      if (tone) {
        if (++reversals_ >= 2) {
          state_ = kDisabled;
          count_ = 0;
          return kReversalsDisabled;
        }
        state_ = kTone;
      } else if (++count_ >= kReversalGap) {
        state_ = kIdle;
      }
      return 0;
    case kDisabled:
      if (level_ >= 13) {
        count_ = 0;
      } else if (++count_ >= 2000) {
        state_ = kIdle;
        count_ = 0;
        return kEnabledAgain;
      }
      return 0;
    case kPassThrough:
      break;
  }
  return 0;
}

int ToneDisabler::ToneSample() {
  ++count_;
  if (flags_ & EchoCanceller::kToneDisable) {
    const uint32_t needed = (flags_ & EchoCanceller::kPhaseReversal) ? 8000 : 2400;
    if (count_ >= needed) {
      state_ = kDisabled;
      count_ = 0;
      return kToneDisabled;
    }
  }
  return 0;
}

// A gap in the tone after about 450 ms is the phase reversal of an answer
// tone with reversals; any other gap ends the tone.
int ToneDisabler::QuietSample() {
  const bool reversal = (flags_ & EchoCanceller::kPhaseReversal) && count_ >= 3400 && count_ <= 3800;
  state_ = reversal ? kReversal : kIdle;
  count_ = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// BulkDelaySearch

int16_t BulkDelaySearch::FarSample(const int16_t* ring, uint16_t readPosition, int16_t near) {
  const int32_t b = std::abs(int32_t{ring[readPosition]});
  const int32_t c = std::abs(int32_t{near});
  farEnvelope_ = b > farEnvelope_ ? b : (b + 15 * farEnvelope_) / 16;
  nearEnvelope_ = c > nearEnvelope_ ? c : (c + 15 * nearEnvelope_) / 16;
  if (farEnvelope_ >= 128 && farEnvelope_ > 4 * nearEnvelope_) {
    farActive_ = 600;
  } else if (farActive_) {
    --farActive_;
  }
  if (nearEnvelope_ >= 128 && nearEnvelope_ > 4 * farEnvelope_) {
    nearActive_ = 600;
  } else if (nearActive_) {
    --nearActive_;
  }

  if (halve_) {
    for (size_t i = 0; i < 64; ++i) correlation_[block_ + i] = static_cast<int16_t>(correlation_[block_ + i] / 2);
  }
  if (farActive_ && !nearActive_) Correlate(ring, near);

  smoothedLag_ = static_cast<uint16_t>((15 * smoothedLag_ + bestLag_) / 16);
  // Places the echo's peak in the middle of the filter.
  const uint16_t offset = static_cast<uint16_t>(std::max(smoothedLag_, halfTail_) - halfTail_);
  const int16_t far = ring[(readPosition + offset) & (EchoCanceller::kRingSize - 1)];

  block_ = static_cast<uint16_t>(block_ + 64);
  if (block_ >= kLags) {
    block_ = 0;
    halve_ = overflow_;
    overflow_ = false;
    if (halve_) best_ /= 2;
  }
  lagPointer_ = (lagPointer_ + 63) & (EchoCanceller::kRingSize - 1);
  return far;
}

void BulkDelaySearch::Correlate(const int16_t* ring, int16_t near) {
  for (size_t i = 0; i < 64; ++i) {
    const int32_t product = (near * ring[(lagPointer_ + i) & (EchoCanceller::kRingSize - 1)]) >> 17;
    const int32_t value = correlation_[block_ + i] + product;
    if (value < -16384 || value > 16383) overflow_ = true;
    correlation_[block_ + i] = Saturate16(value);
    if (value > best_) {
      best_ = value;
      bestLag_ = static_cast<uint16_t>(block_ + i);
    }
  }
}

// ---------------------------------------------------------------------------
// EchoCanceller

EchoCanceller::EchoCanceller(uint16_t taps, uint32_t delay, uint16_t flags)
    : NlmsCanceller(taps, flags & 7),
      delay_((flags & kDelaySearch) || delay < 63 ? 0 : delay - 62),
      searching_((flags & kDelaySearch) != 0),
      search_(taps),
      disabler_(flags, (flags & kActiveFlag) != 0),
      flags_(flags) {
  // The oldest far sample still needed lies `delay_` behind the read
  // position (up to a whole search range with the search), so only the
  // rest of the ring may hold samples not yet paired.
  const uint32_t history = searching_ ? BulkDelaySearch::kLags : delay_;
  fedLimit_ = history < kRingSize ? kRingSize - history : 0;
}

void EchoCanceller::OnToneEvent(int) {}

// Writes one filtered far sample. When the near side has fallen so far
// behind that the ring would overwrite samples it has yet to use, the oldest
// waiting sample is dropped instead.
void EchoCanceller::PushFar(int16_t sample) {
  ring_[writePosition_] = sample;
  writePosition_ = (writePosition_ - 1) & (kRingSize - 1);
  if (fed_ < fedLimit_) {
    ++fed_;
  } else {
    readPosition_ = (readPosition_ - 1) & (kRingSize - 1);
  }
}

int16_t EchoCanceller::NearSample(int16_t near) {
  const int16_t far = searching_ ? search_.FarSample(ring_, readPosition_, near)
                                 : ring_[(readPosition_ + delay_) & (kRingSize - 1)];
  readPosition_ = (readPosition_ - 1) & (kRingSize - 1);

  if (flags_ & (kToneDisable | kPhaseReversal)) {
    if (const int event = disabler_.Step(near)) OnToneEvent(event);
  }
  if (disabler_.Bypassing()) return near;
  return Process(far, near);
}

}  // namespace morvane
