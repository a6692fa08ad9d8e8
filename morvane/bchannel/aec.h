// The line echo canceller of a voice B channel.
//
// Every transmitted block goes through CombFilter::Feed (the far end: what
// may come back as echo) and every received block through
// CombFilter::Process (the near end), which removes the echo sample by
// sample and writes the cleaned bytes back. On the way sit a DC-blocking
// input filter for each direction, a far-end ring of 4096 samples with an
// optional search for the echo's bulk delay, a 2100 Hz tone disabler that
// lets the answer tones of data and fax modems through untouched, and the
// adaptive core: a normalised LMS filter on pre-whitened far-end samples with
// convergence control, non-linear processing and comfort noise.
//
// Feed runs in the transmit path at device interrupt level, Process on
// WorkerThread; the caller holds DriverLock for both, which guards the ring
// and the fed count, their only shared state. Lines are G.711 bytes of
// CurrentLaw in line bit order; everything inside is 16-bit fixed point.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/allocate.h"

namespace morvane {

class EchoCanceller;

// The core: one N-tap NLMS filter. Process takes a far-end sample and the
// near-end sample that may hold its echo, and returns the near end with the
// estimated echo removed.
class NlmsCanceller : public HeapObject {
 public:
  // Bits of the mode word.
  static constexpr uint16_t kAdapting = 0x02;
  static constexpr uint16_t kFarActive = 0x04;
  static constexpr uint16_t kNearActive = 0x08;
  static constexpr uint16_t kNonLinear = 0x20;  // NLP and comfort noise once converged
  static constexpr uint16_t kConverged = 0x80;

  // Bit 0 of coreFlags enables non-linear processing and comfort noise.
  NlmsCanceller(uint16_t taps, uint16_t coreFlags);
  virtual ~NlmsCanceller();
  NlmsCanceller(const NlmsCanceller&) = delete;
  NlmsCanceller& operator=(const NlmsCanceller&) = delete;

  int16_t Process(int16_t far, int16_t near);

  uint16_t Taps() const { return taps_; }
  uint16_t Mode() const { return mode_; }
  int32_t Step() const { return mu_; }
  int32_t InitialStep() const { return mu0_; }
  // False when the tap arrays could not be allocated: Process then returns
  // the near sample unchanged.
  bool Usable() const { return history_ != nullptr; }

 private:
  int32_t EchoEstimate() const;
  void UpdateStatistics(int16_t far, int16_t near, int16_t residual);
  void UpdateConvergence();
  void Converge();
  void ResetConvergence();
  void GuardDivergence();
  void RecomputeStep();
  void Adapt(int16_t residual);
  int16_t Output(int16_t residual);
  int ComfortNoise();

  uint16_t taps_;
  int16_t* history_ = nullptr;   // scaled far-end samples, circular
  int16_t* whitened_ = nullptr;  // the same, pre-whitened
  int16_t* weights_ = nullptr;   // Q15 taps
  int64_t weightMass_ = 0;       // sum of |taps|
  uint16_t index_ = 0;           // newest sample; moves down
  int16_t previousFar_ = 0;

  uint16_t mode_;
  int32_t mu0_;
  int32_t mu_;
  int32_t savedMu_;
  int32_t normalisedStep_ = 0;  // Q29
  int32_t rho_ = 0;             // Q15 pre-whitening coefficient

  int32_t lag1_ = 0;
  int32_t lag0_ = 0;
  int32_t smoothedResidual_ = 0;  // Q14 magnitudes
  int32_t smoothedNear_ = 0;
  int32_t residualHold_ = 0;
  int32_t nearHold_ = 0;
  int32_t slowResidual_;
  int32_t slowNear_;
  int32_t farPeak_ = 0;
  int32_t nearPeak_ = 0;
  int32_t residualPeak_ = 0;
  int32_t smoothedResidualPeak_ = 0;
  int32_t smoothedNearPeak_ = 0;
  int32_t smoothedFarPeak_ = 0;

  uint32_t samples_ = 0;
  uint16_t recomputations_ = 0;
  uint16_t convergenceCount_ = 0;
  bool guardDivergence_ = false;
  bool nonLinearOutput_ = false;

  int32_t nlpGain_ = 32767;  // Q15
  uint16_t noiseState_ = 18193;
  uint8_t noiseMix_ = 0;
  uint32_t noiseRegister_ = 0;
};

// A linear-phase DC-blocking high-pass: the input delayed by 62 samples minus
// its four-fold 32-sample moving average. Its two static operations are the
// canceller's interface to the channel.
class CombFilter {
 public:
  int16_t Filter(int16_t x);

  // Far end: n transmitted line bytes, then zero samples up to total (the
  // length of the block the channel sent).
  static void Feed(EchoCanceller& canceller, const uint8_t* bytes, size_t n, size_t total);
  // Near end, in place. The block stays untouched while too few far-end
  // samples have been fed for it (start-up, or a stalled transmit path).
  static void Process(EchoCanceller& canceller, uint8_t* bytes, size_t n);

 private:
  int16_t lines_[5][32] = {};
  int32_t sums_[4] = {};
  uint8_t index_ = 0;
};

// Stops cancellation while a 2100 Hz answer tone is on the near end, so that
// modems can disable echo cancellation in the network as they expect.
class ToneDisabler {
 public:
  enum State : uint16_t { kIdle, kTone, kReversal, kDisabled, kPassThrough };
  // Events for the owner.
  static constexpr int kToneDisabled = 1;
  static constexpr int kReversalsDisabled = 2;
  static constexpr int kEnabledAgain = 3;

  ToneDisabler(uint16_t flags, bool active);
  // Looks at one near-end sample; returns an event or 0.
  int Step(int16_t near);
  bool Bypassing() const { return state_ == kDisabled || state_ == kPassThrough; }
  State GetState() const { return state_; }

 private:
  int ToneSample();
  int QuietSample();

  uint16_t flags_;
  int32_t level_ = 0;       // near-end level
  int32_t notchLevel_ = 0;  // level after the 2100 Hz notch
  uint32_t count_ = 0;
  uint16_t reversals_ = 0;
  State state_;
  int32_t x1_ = 0, x2_ = 0, u1_ = 0, u2_ = 0;
};

// Finds the echo's bulk delay by correlating the near end with 2048 lags of
// the far end while only the far end talks.
class BulkDelaySearch {
 public:
  static constexpr size_t kLags = 2048;

  explicit BulkDelaySearch(uint16_t taps) : halfTail_(taps / 2) {}
  // The far sample to pair with this near sample; advances the search.
  int16_t FarSample(const int16_t* ring, uint16_t readPosition, int16_t near);
  uint16_t SmoothedLag() const { return smoothedLag_; }

 private:
  void Correlate(const int16_t* ring, int16_t near);

  int16_t correlation_[kLags] = {};
  uint16_t block_ = 0;
  uint16_t lagPointer_ = 0;
  int32_t farEnvelope_ = 0;
  int32_t nearEnvelope_ = 0;
  uint16_t farActive_ = 0;
  uint16_t nearActive_ = 0;
  int32_t best_ = 0;
  uint16_t bestLag_ = 0;
  uint16_t smoothedLag_ = 0;
  bool overflow_ = false;  // in this pass over the array
  bool halve_ = false;     // the previous pass overflowed
  uint16_t halfTail_;
};

class EchoCanceller : public NlmsCanceller {
 public:
  static constexpr size_t kRingSize = 4096;
  // Mode flags.
  static constexpr uint16_t kNonLinearFlag = 0x01;
  static constexpr uint16_t kActiveFlag = 0x08;
  static constexpr uint16_t kToneDisable = 0x10;    // on a 2400-sample 2100 Hz tone
  static constexpr uint16_t kPhaseReversal = 0x20;  // on an 8000-sample tone or two reversals
  static constexpr uint16_t kDelaySearch = 0x40;

  EchoCanceller(uint16_t taps, uint32_t delay, uint16_t flags);

  // Called by the tone disabler with ToneDisabler's events.
  virtual void OnToneEvent(int event);

  uint32_t BulkDelay() const { return delay_; }
  uint16_t FedCount() const { return fed_; }
  ToneDisabler::State ToneState() const { return disabler_.GetState(); }

 private:
  friend class CombFilter;

  void PushFar(int16_t sample);
  int16_t NearSample(int16_t near);

  CombFilter farFilter_;
  CombFilter nearFilter_;
  int16_t ring_[kRingSize] = {};
  uint16_t writePosition_ = 0;
  uint16_t readPosition_ = 0;
  uint16_t fed_ = 0;
  uint32_t delay_;
  // How many far samples may wait unread, so that the samples still to be
  // paired with near samples are never overwritten.
  uint32_t fedLimit_;
  bool searching_;
  BulkDelaySearch search_;
  ToneDisabler disabler_;
  uint16_t flags_;
};

}  // namespace morvane
