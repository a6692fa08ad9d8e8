/*
 * Moves voice samples between a channel's line, its data handler and other switched channels, and
 * listens for tones on the way. Received octets pass through echo cancellation, tone detection and
 * level control, in that order, then go to the handler or the mixer. The mixer queues line output
 * for the transmit path to drain later, and publishes samples in a ring that partner channels read
 * at their own positions. ConnectSwitching builds these links and RemovePartner takes them apart.
 * Both paths share this state, so Receive relies on a lock held by its caller.
 */
#include "morvane/adapter/samples.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/aec.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

int16_t Saturate16(int32_t x) { return static_cast<int16_t>(std::clamp<int32_t>(x, INT16_MIN, INT16_MAX)); }

// The key is the plain address, and Unlink casts it back to a channel pointer, so it must stay
// reversible.
uint64_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared rings

uint16_t SharedRing::StartDelay() const {
  // Two blocks of the writer, so that a reader has a spare block in hand when the two channels run
  // slightly out of step. The lower bound keeps the delay nonzero for a block size of 0.
  return static_cast<uint16_t>(std::clamp<uint32_t>(2u * blockSize, 1, switching::kMaxMixBlock));
}

// Adds n samples to sum instead of storing them, so several partners can be read into one buffer.
// On false, sum is untouched and the partner simply counts as silence for this block.
bool ReadPartnerRing(SwitchingPartner* partner, int32_t* sum, uint16_t n) {
  SharedRing* ring = partner->ring;
  if (!ring || n == 0 || n > switching::kMaxMixBlock) return false;
  // Three quarters of the ring: beyond that the writer is about to overrun
  // what we have not read. Start again where a starting reader would be.
  constexpr uint16_t kMaxBacklog = 767;
  // Both positions run freely through 16 bits and are masked only on access, so the difference
  // survives the wrap: write 5 and read 65530 give a backlog of 11.
  uint16_t backlog = static_cast<uint16_t>(ring->write - partner->read);
  if (backlog > kMaxBacklog) {
    // The new backlog is at least n, so the checks below pass and this call already delivers
    // samples. With a start delay of 160 and n of 80, reading resumes 160 behind the writer and 80
    // remain.
    backlog = std::max(ring->StartDelay(), n);
    partner->read = static_cast<uint16_t>(ring->write - backlog);
    partner->started = 1;
  }
  if (backlog < n) return false;
  // The start delay is demanded once. After that a short backlog skips a block but does not make
  // the reader wait for the full delay again.
  if (!partner->started && backlog < ring->StartDelay()) return false;
  partner->started = 1;
  for (uint16_t i = 0; i < n; ++i) sum[i] += ring->samples[(partner->read + i) & SharedRing::kMask];
  partner->read = static_cast<uint16_t>(partner->read + n);
  return true;
}

// The writer never looks at its readers and overwrites old samples. A reader that falls behind
// finds out from its own backlog in ReadPartnerRing.
void WriteSharedRing(SharedRing* ring, const int16_t* samples, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) ring->samples[(ring->write + i) & SharedRing::kMask] = samples[i];
  ring->write = static_cast<uint16_t>(ring->write + n);
}

// ---------------------------------------------------------------------------
// Mix buffers

MixBuffers::MixBuffers(uint16_t block) : block_(block), txMask_(static_cast<uint16_t>(2 * block - 1)) {}

// One allocation holds the object and 14 bytes of buffer space per sample of the rounded block. A
// request for 80 becomes 128, which gives 1792 bytes of buffers and a transmit mask of 255.
// Returns null for a block out of range or when memory is short.
MixBuffers* MixBuffers::Create(uint16_t block) {
  if (block == 0 || block > switching::kMaxMixBlock) return nullptr;
  // The transmit ring is indexed by mask: a power of two.
  block = static_cast<uint16_t>(std::bit_ceil(block));
  void* memory = AllocHeap(offsetof(MixBuffers, data_) + size_t{14} * block, __FILE__, __LINE__);
  if (!memory) return nullptr;
  return new (memory) MixBuffers(block);
}

// Counterpart of Create: the object was built in place on heap memory, so it needs an explicit
// destructor call before the memory is freed. Plain delete would not match. Null is accepted.
void MixBuffers::Destroy(MixBuffers* buffers) {
  if (!buffers) return;
  buffers->~MixBuffers();
  FreeMemory(buffers);
}

// Queues what fits and counts the rest in txDropped_. On overflow the newest octets are lost, and
// those already queued keep their order.
uint16_t MixBuffers::PutTx(const uint8_t* bytes, uint16_t n) {
  const uint16_t room = static_cast<uint16_t>(TxCapacity() - TxQueued());
  const uint16_t take = std::min(n, room);
  txDropped_ += n - take;
  uint8_t* ring = TxRing();
  for (uint16_t i = 0; i < take; ++i) ring[(txWrite_ + i) & txMask_] = bytes[i];
  txWrite_ = static_cast<uint16_t>(txWrite_ + take);
  return take;
}

// May return fewer than n. The rest of out is then left unwritten, and the caller has to go by the
// returned count.
uint16_t MixBuffers::TakeTx(uint8_t* out, uint16_t n) {
  const uint16_t take = std::min(n, TxQueued());
  const uint8_t* ring = TxRing();
  for (uint16_t i = 0; i < take; ++i) out[i] = ring[(txRead_ + i) & txMask_];
  txRead_ = static_cast<uint16_t>(txRead_ + take);
  return take;
}

// ---------------------------------------------------------------------------
// Receive level control

void ReceiveLevelControl::Reset(uint16_t target) {
  dc_ = 0;
  gain_ = kUnity;
  // The peak starts at 1, the smallest divisor that Candidate uses.
  peak_ = 1;
  target_ = target;
  count_ = 0;
  quiet_ = 0;
}

// For a target of 8000 and a peak of 16000 the ratio is 32768 (0.5) and the result 31129. The peak
// then comes out at 7599, about 95% of the target.
int32_t ReceiveLevelControl::Candidate() const {
  // target / peak in the gain's Q16 unit, times 0.95 (0xF333): the gain
  // that would bring the measured peak just below the target.
  const int64_t ratio = (int64_t{target_} << 16) / std::max<uint16_t>(peak_, 1);
  return static_cast<int32_t>((ratio * 0xF333) >> 16);
}

// Processes one sample: removes the DC offset, tracks the peak of the running period, adjusts the
// gain and applies it. State carries over from sample to sample, so samples must arrive in line
// order.
int16_t ReceiveLevelControl::Apply(int16_t sample) {
  ++count_;
  // DC estimate in Q15 with a time constant of 2^14 samples (2 s).
  dc_ += ((int64_t{sample} << 15) - dc_) >> 14;
  // Removing an offset can push a sample near full scale out of 16 bits, hence the clamp. The
  // magnitude is unsigned because -32768 turns into 32768, which int16_t cannot hold.
  const int32_t x = std::clamp<int32_t>(sample - static_cast<int32_t>(dc_ >> 15), INT16_MIN, INT16_MAX);
  const uint16_t magnitude = static_cast<uint16_t>(x < 0 ? -x : x);
  peak_ = std::max(peak_, magnitude);

  // The lowered gain already applies to this very sample. Since peak_ is at least this magnitude,
  // Candidate brings it under the target. The period count and peak are left running.
  if (((int64_t{magnitude} * gain_) >> 16) > target_) {
    // Too loud with the gain in force: down at once.
    quiet_ = 0;
    gain_ = Candidate();
  } else if (count_ >= kPeriod) {
    // Periods with a peak of 800 or less count as quiet. After 20 of them a gain above 0xF77C
    // shrinks by 5% per period: unity 65536 drops to 62259, which is below that limit, and stays
    // there.
    if (peak_ > 800) {
      // A signal: move toward the gain it wants, faster after a quiet spell.
      gain_ += (Candidate() - gain_) / (quiet_ > 40 ? 4 : 20);
      quiet_ = 0;
    } else if (++quiet_ >= 20 && gain_ > 0xF77C) {
      // Two seconds without signal: let a raised gain fall back toward 1.0
      // so that line noise is not amplified.
      gain_ = static_cast<int32_t>((int64_t{gain_} * 0xF333) >> 16);
    }
    // A new period measures its own peak, otherwise one loud moment would hold the gain down for
    // good.
    count_ = 0;
    peak_ = 1;
  }
  // The product is taken in 64 bits because a raised gain times a full-scale sample can exceed 32.
  return static_cast<int16_t>(std::clamp<int64_t>((int64_t{x} * gain_) >> 16, INT16_MIN, INT16_MAX));
}

// ---------------------------------------------------------------------------
// Tone receiver

namespace {

// One cadence: the number of steps in use, the code reported for it, and the step lengths. The
// tone flag sits in the top bit of a step, so lengths stay below 0x8000. Repeated tone and pause
// pairs are written out in full.
struct CadencePattern {
  uint8_t steps;
  uint8_t code;
  uint16_t step[8];  // blocks of 102 samples; ToneReceiver::kToneOn: tone
};

constexpr uint16_t On(uint16_t blocks) { return static_cast<uint16_t>(ToneReceiver::kToneOn | blocks); }

// Dial tone; special information; ring-back; busy; congestion.
constexpr CadencePattern kCadencePatterns[ToneReceiver::kPatterns] = {
    {1, 130, {On(105)}},
    {6, 131, {On(18), 20, On(18), 20, On(18), 39}},
    {2, 134, {On(78), 235}},
    {8, 136, {On(39), 39, On(39), 39, On(39), 39, On(39), 39}},
    {6, 137, {On(12), 39, On(12), 39, On(12), 39}},
};

// Detector results are reported as d = code + 32 (digits, fax tones).
constexpr uint16_t kDigitOffset = 32;

// The range 32 to 95 is checked first, so cadence codes and values far above it never reach
// CharacterOf.
bool IsCharacterCode(uint16_t d) {
  return d >= kDigitOffset && d < kDigitOffset + 64 &&
         ToneReceiver::CharacterOf(static_cast<int16_t>(d - kDigitOffset)) != 0;
}

// A duration at most 0.9 of the step, at least 1.1 of it.
bool TooShort(uint16_t duration, uint16_t step) { return uint32_t{duration} * 10 <= uint32_t{step} * 9; }
// Both tests scale by ten to stay in integers. For a step of 39 blocks, 35 is too short (350 <=
// 351) and 43 too long (430 >= 429), so 36 to 42 fit.
bool TooLong(uint16_t duration, uint16_t step) { return uint32_t{duration} * 10 >= uint32_t{step} * 11; }

}  // namespace

// Zero means that the code has no character. IsCharacterCode and Report both rely on that.
uint8_t ToneReceiver::CharacterOf(int16_t code) {
  if (code >= 0 && code < 16) return static_cast<uint8_t>(kDtmfDigits[code]);
  if (code == kDtmfTone1100) return 'X';
  if (code == kDtmfTone2100) return 'Y';
  return 0;
}

void ToneReceiver::Reset(uint16_t sensitivity) {
  dtmf_.SetSensitivity(sensitivity);
  std::fill(std::begin(delay_), std::end(delay_), int16_t{0});
  delayIndex_ = 0;
  pulseState_ = 0;
  pulseTimer_ = 0;
  pulseSign_ = 0;
  pulseCount_ = 0;
  peakBefore_ = false;
  cadenceState_ = kSilence;
  // The receiver starts as if silence had just been seen, so a first "no change" from the detector
  // is read as silence.
  lastCode_ = kDtmfSilence;
  unknownCountdown_ = 0;
  duration_ = 0;
  ClearPositions();
  // With "no tone" as the last report, a line without tones produces no initial report.
  lastReported_ = kNoReport;
}

void ToneReceiver::ClearPositions() { std::fill(std::begin(positions_), std::end(positions_), uint16_t{0}); }

// Valid while the position is below the pattern's step count. The matching code keeps to this by
// returning to 0 at the last step instead of moving past it.
uint16_t ToneReceiver::Step(size_t pattern) const { return kCadencePatterns[pattern].step[positions_[pattern]]; }

// True from the report of a character until something else is reported. DetectTones uses it to
// keep muting between reports.
bool ToneReceiver::InDigit() const { return IsCharacterCode(lastReported_); }

// Examines the sample eight before the newest, so neighbours on both sides are already in the
// delay line. back(k) is the sample k before the newest.
bool ToneReceiver::IsPeak() const {
  const auto back = [this](unsigned k) { return int32_t{delay_[(delayIndex_ - 1 - k) & 15]}; };
  const int32_t p = back(8);
  const int32_t magnitude = p < 0 ? -p : p;
  // A peak is at least as large as its neighbours and the sample two before
  // it (so the falling edge after a click is none).
  if (magnitude < std::abs(back(7)) || magnitude < std::abs(back(9)) || magnitude < std::abs(back(10))) return false;
  // The rise from two samples before, taken in the direction of the peak:
  // a click rises steeply out of near silence, while a loud tone swinging
  // through zero comes from far on the other side.
  const int32_t rise = p < 0 ? back(10) - p : p - back(10);
  // The rise must reach 18560, since 18560 / 32 is 580.
  if (rise / 32 < 580) return false;
  // A click from 500 to 20000 has rise 19500 and sum 20500, ratio 243, and passes. A tone going
  // from -12000 to 20000 has rise 32000 and sum 8000, ratio 1024, and is rejected. A sum of zero
  // means equal and opposite samples, which also counts as a tone.
  const int32_t sum = std::abs(p + back(10));
  const int32_t ratio = sum == 0 ? 1000 : rise * 256 / sum;
  return ratio < 512;
}

// Counts dial pulses from the clicks they leave. State 0 is idle, 1 follows a click of the first
// sign, 2 follows one of the opposite sign, and 3 ignores clicks until the line calms down. The
// count is returned when the timer runs out in state 2; otherwise the result is 0.
uint16_t ToneReceiver::DetectPulse(int16_t sample) {
  delay_[delayIndex_] = sample;
  delayIndex_ = static_cast<uint8_t>((delayIndex_ + 1) & 15);
  const bool peak = IsPeak();
  uint16_t result = 0;
  // Only the first sample of a run of peaks counts, so a flat-topped click is not taken for two.
  if (peak && !peakBefore_) {
    const int8_t sign = delay_[(delayIndex_ - 9) & 15] < 0 ? -1 : 1;
    switch (pulseState_) {
      case 0:
        pulseTimer_ = 900;
        pulseSign_ = sign;
        pulseCount_ = 0;
        pulseState_ = 1;
        break;
      case 1:
        // The timer counts down from 900, so a value under 450 means that more than 450 samples
        // have passed. An opposite click after that completes one pulse; an earlier one, or one of
        // the same sign, spoils the series.
        if (pulseTimer_ < 450 && sign != pulseSign_) {
          ++pulseCount_;
          pulseTimer_ = 900;
          pulseState_ = 2;
        } else {
          pulseTimer_ = 250;
          pulseState_ = 3;
        }
        break;
      case 2:
        // The next pulse must begin with the original sign, and more than 200 samples after the
        // previous click.
        if (pulseTimer_ < 700 && sign == pulseSign_) {
          pulseTimer_ = 900;
          pulseState_ = 1;
        } else {
          pulseTimer_ = 250;
          pulseState_ = 3;
        }
        break;
      default:
        // Each further click restarts the wait, so state 3 ends only after 250 samples without a
        // new one.
        pulseTimer_ = 250;
        break;
    }
  } else if (pulseTimer_ != 0 && --pulseTimer_ == 0) {
    // The report is one byte: the count stops where it would leave it.
    if (pulseState_ == 2) result = static_cast<uint16_t>(kToneReportPulseBase + std::min<uint16_t>(pulseCount_, 31));
    pulseState_ = 0;
    pulseCount_ = 0;
  }
  peakBefore_ = peak;
  return result;
}

// Called when a tone or pause has ended, with its final length. Patterns whose current step fits
// move on, and others fall back to their start. The result is a code if a pattern completed, 0 if
// one only advanced, and kNoReport if none fits. A tone of 78 blocks moves pattern 134 to its
// pause and yields 0.
uint16_t ToneReceiver::MatchCadenceEnd(uint16_t duration) {
  const uint16_t kind = duration & kToneOn;
  const uint16_t length = duration & 0x7FFF;
  int32_t result = -1;
  for (size_t k = 0; k < kPatterns; ++k) {
    // At most twice: a pattern that had advanced and does not fit is
    // checked once more from its start.
    for (int pass = 0; pass < 2; ++pass) {
      const uint16_t step = Step(k);
      if ((step & kToneOn) != kind) {
        positions_[k] = 0;
        break;
      }
      const uint16_t want = step & 0x7FFF;
      const bool last = positions_[k] + 1 == kCadencePatterns[k].steps;
      if (TooShort(length, want) || (!last && TooLong(length, want))) {
        if (positions_[k] == 0) break;
        positions_[k] = 0;
        continue;
      }
      if (last) {
        positions_[k] = 0;
        // The first completed pattern in table order wins. An earlier 0 is replaced, an earlier
        // code is not.
        if (result <= 0) result = kCadencePatterns[k].code;
      } else {
        ++positions_[k];
        result = std::max(result, 0);
      }
      break;
    }
  }
  return result < 0 ? kNoReport : static_cast<uint16_t>(result);
}

// Checks a tone or pause that is still going on, so positions are never advanced here, only reset.
// A last step is accepted at 0.9 of its length without waiting for its end: the 105-block tone is
// reported from 95 blocks on (950 >= 945).
uint16_t ToneReceiver::MatchCadenceRunning(uint16_t duration) {
  const uint16_t kind = duration & kToneOn;
  const uint16_t length = duration & 0x7FFF;
  int32_t result = -1;
  for (size_t k = 0; k < kPatterns; ++k) {
    const uint16_t step = Step(k);
    if ((step & kToneOn) != kind) {
      positions_[k] = 0;
      continue;
    }
    const uint16_t want = step & 0x7FFF;
    const bool last = positions_[k] + 1 == kCadencePatterns[k].steps;
    if (last && uint32_t{length} * 10 >= uint32_t{want} * 9) {
      if (result <= 0) result = kCadencePatterns[k].code;
    } else if (!last && TooLong(length, want)) {
      positions_[k] = 0;
    } else {
      result = std::max(result, 0);
    }
  }
  return result < 0 ? kNoReport : static_cast<uint16_t>(result);
}

// Turns one detector block into 0 (undecided), kNoReport (no tone), a cadence code, or the
// detector code plus 32. It must run once per completed block, because duration_ counts its calls.
uint16_t ToneReceiver::Classify(int16_t code) {
  // Unrecognised energy that lasts (speech, music) ends any cadence.
  if (code == kDtmfUnknown) {
    // The first unknown block loads the countdown and four more in a row use it up, so the fifth
    // ends the cadence. An interruption starts the count anew.
    if (lastCode_ != kDtmfUnknown) {
      unknownCountdown_ = 4;
    } else if (unknownCountdown_ != 0 && --unknownCountdown_ == 0) {
      cadenceState_ = kDigit;
    }
  }
  uint16_t d = 0;
  // A digit breaks any cadence in progress, so all patterns return to their first step.
  const auto digit = [this, code] {
    ClearPositions();
    cadenceState_ = kDigit;
    return static_cast<uint16_t>(code + kDigitOffset);
  };
  switch (cadenceState_) {
    case kSilence:
      if (code == kDtmfSilence || code == kDtmfUnknown) {
        // A short unknown stretch is counted as part of the pause, so a brief disturbance does not
        // spoil a cadence.
        d = MatchCadenceRunning(duration_);
      } else if (code == kDtmfTone400) {
        d = MatchCadenceEnd(duration_);
        cadenceState_ = kTone;
        duration_ = 0;
      } else {
        d = digit();
      }
      break;
    case kTone:
      if (code == kDtmfSilence) {
        d = MatchCadenceEnd(duration_ | kToneOn);
        cadenceState_ = kSilence;
        duration_ = 0;
      } else if (code == kDtmfUnknown || code == kDtmfTone400) {
        d = MatchCadenceRunning(duration_ | kToneOn);
      } else {
        // Leaving a tone for a digit first gives "no tone". The digit itself follows with the next
        // block, if it is still there.
        ClearPositions();
        cadenceState_ = kDigit;
        d = kNoReport;
      }
      break;
    default:  // kDigit
      if (code == kDtmfTone400 || code == kDtmfSilence) {
        // The next tone or pause is timed from its own start.
        cadenceState_ = code == kDtmfTone400 ? kTone : kSilence;
        duration_ = 0;
        d = kNoReport;
      } else if (code == kDtmfUnknown) {
        d = kNoReport;
      } else {
        d = static_cast<uint16_t>(code + kDigitOffset);
      }
      break;
  }
  // Counting after the state change makes the first block of a tone or pause count as 1. The cap
  // keeps the length from running into the tone flag.
  if (duration_ < 0x7FFF) ++duration_;
  lastCode_ = code;
  return d;
}

// Passes on changes only. When a character gives way to something that is not one, the high byte
// marks its end; a direct step from one character to another carries no mark. Cadence codes lie
// above the character range and go out as they are.
uint16_t ToneReceiver::Report(uint16_t d) {
  if (d == 0 || d == lastReported_) return kNoReport;
  const bool ends = IsCharacterCode(lastReported_) && !IsCharacterCode(d);
  lastReported_ = d;
  uint8_t low;
  if (d == kNoReport) {
    low = kToneReportNoTone;
  } else if (d >= kDigitOffset && d < kDigitOffset + 64) {
    low = CharacterOf(static_cast<int16_t>(d - kDigitOffset));
  } else {
    low = static_cast<uint8_t>(d);
  }
  if (low == 0) return kNoReport;  // a detector result without a character
  return static_cast<uint16_t>((ends ? kToneReportEnd << 8 : 0) | low);
}

// Takes at most kChunk octets and ignores the rest, so callers must cut their data. Pulse
// detection runs per sample, tone detection per block.
uint16_t ToneReceiver::Detect(const uint8_t* bytes, uint16_t n) {
  n = std::min(n, kChunk);
  uint16_t pulse = 0;
  for (uint16_t i = 0; i < n; ++i) {
    if (uint16_t r = DetectPulse(ExpandLineByte(bytes[i]))) pulse = r;
  }
  int16_t code = dtmf_.Process(bytes, n);
  // Without a completed block the cadence logic must not run, or its durations would count calls
  // instead of blocks.
  if (code == kDtmfNoBlock) return pulse ? pulse : kNoReport;
  if (code == kDtmfNoChange) code = lastCode_;
  const uint16_t report = Report(Classify(code));
  // A tone report takes precedence over a pulse result from the same chunk.
  return report == kNoReport && pulse ? pulse : report;
}

// ---------------------------------------------------------------------------
// The channel's sample path

uint16_t SamplePath::MixBlockOf(PhysicalLayer& channel) {
  // Channels that are not a BChannel yield 0, which ConnectSwitching takes as not switchable.
  auto* b = dynamic_cast<BChannel*>(&channel);
  return b ? std::min<uint16_t>(b->BlockSize(), switching::kMaxMixBlock) : 0;
}

// A bit set for one partner applies to the whole channel. Which partners are actually mixed is
// decided per entry in MixPiece.
uint16_t SamplePath::CombinedMode(const PhysicalLayer& channel) {
  uint16_t mode = 0;
  for (OrderedMap::Node* it = channel.partners_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
    mode = static_cast<uint16_t>(mode | static_cast<SwitchingPartner*>(it->value)->mode);
  return mode;
}

// --- transmit ------------------------------------------------------------------

namespace {

constexpr uint16_t kRowHz[4] = {697, 770, 852, 941};
constexpr uint16_t kColumnHz[4] = {1209, 1336, 1477, 1633};
constexpr int16_t kDtmfLevel = static_cast<int16_t>(0xC8F3);

}  // namespace

// Plays queued digits back to back. Progress is kept in the channel, so an entry of 800 samples
// spans five calls of 160. State 0 means that the next entry is still to be loaded. If the queue
// runs empty the result is shorter than n.
uint16_t SamplePath::PlayDtmf(BChannel& ch, uint8_t* out, uint16_t n) {
  uint16_t produced = 0;
  const uint8_t silence = ch.SilenceOctet();
  while (produced < n && ch.DtmfEntries() != 0) {
    const PhysicalLayer::DtmfEntry& entry = ch.dtmfRing_[ch.dtmfRead_];
    if (ch.dtmfState_ == 0) {
      ch.dtmfRemaining_ = entry.samples;
      if (entry.digit < 16) {
        // Entries number the keypad row by row: 6 gives row 1 and column 2, so 770 and 1477 Hz.
        // Values from 16 up are pauses.
        ch.samples_.dtmfTone.Set(PhaseStep(kRowHz[entry.digit / 4]), PhaseStep(kColumnHz[entry.digit % 4]),
                                 kDtmfLevel);
        ch.dtmfState_ = 1;
      } else {
        ch.dtmfState_ = 2;
      }
    }
    const uint16_t take = static_cast<uint16_t>(std::min<uint32_t>(ch.dtmfRemaining_, n - produced));
    if (ch.dtmfState_ == 1) {
      ch.samples_.dtmfTone.Generate(out + produced, take);
    } else {
      std::memset(out + produced, silence, take);
    }
    produced = static_cast<uint16_t>(produced + take);
    ch.dtmfRemaining_ -= take;
    if (ch.dtmfRemaining_ == 0) {
      ch.dtmfRead_ = static_cast<uint16_t>((ch.dtmfRead_ + 1) % PhysicalLayer::kDtmfRingSize);
      ch.dtmfState_ = 0;
    }
  }
  return produced;
}

// Repeats the configured cadence. The top bit of a step selects tone or silence and the low seven
// bits its length in units of 80 samples, so 0x99 is a tone of 25 * 80 = 2000 samples. Position
// and remainder persist between calls.
uint16_t SamplePath::PlayCadence(BChannel& ch, uint8_t* out, uint16_t n) {
  const uint8_t* steps = ch.cadence_.Data();
  const uint16_t length = static_cast<uint16_t>(ch.cadence_.Length());
  const uint8_t silence = ch.SilenceOctet();
  uint16_t produced = 0;
  // A cadence of zero-length steps only would never fill the block.
  uint32_t emptySteps = 0;
  while (produced < n) {
    if (ch.cadenceRemaining_ == 0) {
      // The position moves before each step; one past the last byte is an
      // empty step, after which the cadence starts over.
      ch.cadencePosition_ = static_cast<uint16_t>(ch.cadencePosition_ + 1);
      if (ch.cadencePosition_ > length) ch.cadencePosition_ = 0;
      if (ch.cadencePosition_ < length) {
        const uint8_t step = steps[ch.cadencePosition_];
        ch.cadenceRemaining_ = uint32_t{step & 0x7Fu} * 80;
        ch.cadenceState_ = (step & 0x80) ? 1 : 0;
      }
      if (ch.cadenceRemaining_ == 0) {
        // One round has length + 1 positions, including the empty one. More empty steps in a row
        // than that prove that nothing in the cadence has a length.
        if (++emptySteps > uint32_t{length} + 1) {
          std::memset(out + produced, silence, n - produced);
          return n;
        }
        continue;
      }
      emptySteps = 0;
    }
    const uint16_t take = static_cast<uint16_t>(std::min<uint32_t>(ch.cadenceRemaining_, n - produced));
    if (ch.cadenceState_ == 1) {
      ch.toneGenerator_.Generate(out + produced, take);
    } else {
      std::memset(out + produced, silence, take);
    }
    produced = static_cast<uint16_t>(produced + take);
    ch.cadenceRemaining_ -= take;
  }
  return produced;
}

uint16_t SamplePath::Transmit(BChannel& ch, uint8_t* out, uint16_t n) {
  if (!out || n == 0) return 0;
  uint16_t produced;
  // The order is the priority: queued digits override mixed audio, which overrides normal data and
  // cadences. One call uses a single source, so digits that end early give a short result.
  if (ch.DtmfEntries() != 0) {
    produced = PlayDtmf(ch, out, n);
  } else if (ch.switchingMode_ != switching::kNormal && ch.mixBuffers_) {
    produced = ch.mixBuffers_->TakeTx(out, n);
  } else if (ch.cadence_.IsEmpty() || (ch.connected_ && !ch.playWhileConnected_)) {
    produced = ch.ProduceTx(out, n);
  } else {
    produced = PlayCadence(ch, out, n);
  }
  // The canceller needs the octets as they leave here, whatever their source, to recognise their
  // echo in Receive.
  if (ch.aec_) CombFilter::Feed(*ch.aec_, out, produced, n);
  return produced;
}

// --- receive -----------------------------------------------------------------------

void SamplePath::ReportCode(BChannel& ch, uint8_t code) {
  // Listeners are called later from an event, since this runs under the lock of the receive path.
  // If the event cannot be allocated, the code is dropped.
  auto* event = new (MORVANE_HERE) DeferredEvent(code);
  if (!event) return;
  PhysicalLayer* channel = &ch;
  channel->AddRef();  // dropped by the callback
  PostEvent(
      [](void* context, DeferredEvent* e) {
        auto* c = static_cast<PhysicalLayer*>(context);
        // The listeners of the moment: one that left meanwhile hears nothing.
        for (OrderedMap::Node* it = c->dtmfListeners_.First(); !OrderedMap::IsEnd(it);) {
          // The successor is fetched before the call, because a listener may remove itself, and
          // its node, during DtmfInd.
          OrderedMap::Node* next = OrderedMap::Next(it);
          static_cast<ConnectionEvents*>(it->value)->DtmfInd(e->value);
          it = next;
        }
        c->Release();
      },
      channel, event);
}

void SamplePath::DetectTones(BChannel& ch, uint8_t* data, uint16_t n) {
  BChannelSamples& s = ch.samples_;
  if (ch.dtmfListeners_.IsEmpty()) {
    // Disarming makes the next listener start with a freshly reset receiver instead of stale
    // cadence state.
    s.receiverArmed = false;
    return;
  }
  if (!s.receiverArmed) {
    s.receiver.Reset(ch.detectorSensitivity_);
    s.receiverArmed = true;
  }
  for (uint16_t offset = 0; offset < n; offset = static_cast<uint16_t>(offset + ToneReceiver::kChunk)) {
    const uint16_t piece = std::min<uint16_t>(ToneReceiver::kChunk, static_cast<uint16_t>(n - offset));
    // Detection must see the original octets, so muting comes after it.
    const uint16_t report = s.receiver.Detect(data + offset, piece);
    if (report != ToneReceiver::kNoReport) {
      const uint8_t high = static_cast<uint8_t>(report >> 8);
      // The end mark of a digit goes out as a code of its own, ahead of whatever replaced the
      // digit.
      if (high != 0 && high != 0xFF) ReportCode(ch, high);
      ReportCode(ch, static_cast<uint8_t>(report));
    }
    // Muting covers the whole digit from its report to its end, not just
    // the piece in which it was reported.
    if (ch.dtmfMute_ && (report != ToneReceiver::kNoReport || s.receiver.InDigit()))
      std::memset(data + offset, ch.SilenceOctet(), piece);
  }
}

void SamplePath::ControlLevel(BChannel& ch, uint8_t* data, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) data[i] = EncodeLineByte(ch.level_.Apply(ExpandLineByte(data[i])));
}

// Gathers up to three sources into separate buffers, then builds up to three outputs from them. n
// must not exceed mix.Block(), which sizes the buffers; Mix sees to that.
void SamplePath::MixPiece(BChannel& ch, MixBuffers& mix, uint8_t* data, uint16_t n, uint16_t status) {
  using namespace switching;
  const uint16_t mode = ch.switchingMode_;
  int16_t* r = mix.Receive();
  int16_t* t = mix.Own();
  int32_t* p = mix.Partners();
  if (mode & kFromReceive) {
    // The received samples are copied out because data is overwritten below with the handler's
    // mix.
    for (uint16_t i = 0; i < n; ++i) r[i] = ExpandLineByte(data[i]);
  }
  if (mode & kFromOwn) {
    uint8_t* bytes = mix.ScratchBytes();
    const uint16_t got = ch.WriteDataHeld(bytes, n, nullptr);
    // If the channel supplies fewer octets than wanted, the rest is mixed as silence.
    for (uint16_t i = 0; i < n; ++i) t[i] = i < got ? ExpandLineByte(bytes[i]) : 0;
  }
  if (mode & kFromPartners) {
    // ReadPartnerRing adds to the buffer, so it has to be cleared for every piece.
    std::fill(p, p + n, 0);
    for (OrderedMap::Node* it = ch.partners_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
      auto* partner = static_cast<SwitchingPartner*>(it->value);
      if (partner->mode & kPartnersToLine) ReadPartnerRing(partner, p, n);
    }
  }
  // The partners' sum is limited on its own before the other sources join. A sum of 50000 counts
  // as 32767, and with -10000 received the result is 22767.
  const auto combine = [&](uint16_t fromReceive, uint16_t fromPartners, uint16_t fromOwn, uint16_t i) {
    int32_t sum = 0;
    if (mode & fromReceive) sum += r[i];
    if (mode & fromPartners) sum += Saturate16(p[i]);
    if (mode & fromOwn) sum += t[i];
    return Saturate16(sum);
  };
  if (mode & kToLine) {
    uint8_t* bytes = mix.ScratchBytes();
    for (uint16_t i = 0; i < n; ++i) bytes[i] = EncodeLineByte(combine(kReceiveToLine, kPartnersToLine, kOwnToLine, i));
    // PutTx copies the octets, so the scratch area is free again for the ring samples below.
    mix.PutTx(bytes, n);
  }
  if ((mode & kToHandler) && ch.handler_) {
    for (uint16_t i = 0; i < n; ++i)
      data[i] = EncodeLineByte(combine(kReceiveToHandler, kPartnersToHandler, kOwnToHandler, i));
    ch.ConsumeRx(data, n, status);
  }
  if ((mode & kToRing) && ch.sharedRing_) {
    auto* samples = reinterpret_cast<int16_t*>(mix.Scratch());
    for (uint16_t i = 0; i < n; ++i) samples[i] = combine(kReceiveToRing, kPartnersToRing, kOwnToRing, i);
    WriteSharedRing(ch.sharedRing_, samples, n);
  }
}

// Cuts the data to the buffer size: 300 octets with a block of 128 go as 128, 128 and 44. The
// caller must have checked that the mix buffers exist.
void SamplePath::Mix(BChannel& ch, uint8_t* data, uint16_t n, uint16_t status) {
  MixBuffers& mix = *ch.mixBuffers_;
  for (uint16_t offset = 0; offset < n;) {
    const uint16_t piece = std::min<uint16_t>(mix.Block(), static_cast<uint16_t>(n - offset));
    MixPiece(ch, mix, data + offset, piece, status);
    offset = static_cast<uint16_t>(offset + piece);
  }
}

void SamplePath::Receive(BChannel& ch, uint8_t* data, uint16_t n, uint16_t status) {
  if (!data || n == 0) return;
  // Under the lock throughout (the caller's): the canceller, the
  // listeners, the partners and their rings may change from other paths,
  // and the law must stay the line's while the samples are converted.
  ch.SelectLaw();
  // Echo is removed first, so that tones sent on this channel are less likely to be detected as
  // received ones.
  if (ch.aec_) CombFilter::Process(*ch.aec_, data, n);
  DetectTones(ch, data, n);
  // Runs after detection, so gain changes do not disturb the tone receiver.
  if (ch.levelControl_) ControlLevel(ch, data, n);
  // If the mix buffers could not be allocated, a switched channel still delivers its data the
  // normal way.
  if (ch.switchingMode_ == switching::kNormal || !ch.mixBuffers_) {
    ch.ConsumeRx(data, n, status);
    return;
  }
  Mix(ch, data, n, status);
}

// --- switching connections ----------------------------------------------------------

void SamplePath::RemovePartner(PhysicalLayer& ch, PhysicalLayer* partner) {
  // With a null partner only the mode is worked out again, which also clears a mode that was set
  // without partners.
  if (partner) {
    if (auto* entry = static_cast<SwitchingPartner*>(ch.partners_.Remove(KeyOf(partner)))) FreeMemory(entry);
    partner->readers_.Remove(KeyOf(&ch));
    // The ring belongs to the channel being read but lives only as long as it has readers, because
    // each reader's entry points straight into it.
    if (partner->readers_.IsEmpty() && partner->sharedRing_) {
      FreeMemory(partner->sharedRing_);
      partner->sharedRing_ = nullptr;
    }
  }
  if (ch.partners_.IsEmpty()) {
    ch.switchingMode_ = switching::kNormal;
    MixBuffers::Destroy(ch.mixBuffers_);
    ch.mixBuffers_ = nullptr;
  } else {
    // Bits that only the removed partner asked for must disappear.
    ch.switchingMode_ = CombinedMode(ch);
  }
}

// Cuts the channel's links in both directions, so no other channel keeps a pointer to it or its
// ring. DisconnectSwitchingPartner takes the lock again, so the lock must allow nesting.
void SamplePath::Unlink(PhysicalLayer& ch) {
  DriverLockGuard lock;
  // Most channels reset or disconnected were never switched.
  if (ch.Unswitched()) return;
  while (!ch.partners_.IsEmpty()) {
    auto* partner = reinterpret_cast<PhysicalLayer*>(static_cast<uintptr_t>(ch.partners_.First()->key));
    // This removes the entry from partners_, which is what moves the loop forward.
    ch.DisconnectSwitchingPartner(partner);
    if (partner->partners_.Find(KeyOf(&ch))) partner->DisconnectSwitchingPartner(&ch);
  }
  // Channels that read this one's ring without being read by it.
  while (!ch.readers_.IsEmpty()) {
    auto* reader = static_cast<PhysicalLayer*>(ch.readers_.First()->value);
    reader->DisconnectSwitchingPartner(&ch);
    ch.readers_.Remove(KeyOf(reader));
  }
  FreeMemory(ch.sharedRing_);
  ch.sharedRing_ = nullptr;
  // A mode set without a partner leaves no entry for the loops above, so it is cleared here.
  ch.switchingMode_ = switching::kNormal;
  MixBuffers::Destroy(ch.mixBuffers_);
  ch.mixBuffers_ = nullptr;
}

// Makes this channel a reader of the partner's ring, or with a null partner just sets its own
// mode. Connecting the same partner again changes only the mode and keeps the read position. The
// link is one-way; ConnectChannels calls this for each side.
void PhysicalLayer::ConnectSwitching(uint16_t mode, PhysicalLayer* partner) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "PhysicalLayer::ConnectSwitching(%p,%p,%D)", this, partner, unsigned(mode));
  const uint16_t block = SamplePath::MixBlockOf(*this);
  // Only channels that carry samples can be switched, and not to themselves.
  if (block == 0 || partner == this) return;
  if (partner) {
    auto* entry = static_cast<SwitchingPartner*>(partners_.Find(KeyOf(partner)));
    if (!entry) {
      const uint16_t partnerBlock = SamplePath::MixBlockOf(*partner);
      if (partnerBlock == 0) return;
      // The first reader creates the ring, and later ones share it.
      if (!partner->sharedRing_) {
        auto* ring = static_cast<SharedRing*>(AllocHeap(sizeof(SharedRing), __FILE__, __LINE__));
        if (!ring) {
          Trace(TRACE_TEXT, "PhysicalLayer::ConnectSwitching: no ring for %p", partner);
          return;
        }
        std::memset(ring, 0, sizeof *ring);
        ring->blockSize = partnerBlock;
        partner->sharedRing_ = ring;
      }
      entry = static_cast<SwitchingPartner*>(AllocHeap(sizeof(SwitchingPartner), __FILE__, __LINE__));
      // Reading starts at the current write position with started at 0, so no old samples are
      // heard and the start delay applies.
      if (entry) *entry = SwitchingPartner{partner->sharedRing_->write, mode, 0, partner->sharedRing_};
      if (!entry || !partners_.Insert(KeyOf(partner), entry) || !partner->readers_.Insert(KeyOf(this), this)) {
        Trace(TRACE_TEXT, "PhysicalLayer::ConnectSwitching: no memory for %p", partner);
        // Undoes whatever steps succeeded. The ring goes too, but only if no other reader uses it.
        if (entry && partners_.Find(KeyOf(partner)) == entry) partners_.Remove(KeyOf(partner));
        FreeMemory(entry);
        if (partner->readers_.IsEmpty()) {
          FreeMemory(partner->sharedRing_);
          partner->sharedRing_ = nullptr;
        }
        return;
      }
    }
    entry->mode = mode;
    switchingMode_ = SamplePath::CombinedMode(*this);
  } else {
    switchingMode_ = mode;
  }
  Wake();
  // On failure the mode stays set. Receive and Transmit test the buffers as well and then take the
  // normal path.
  if (switchingMode_ != switching::kNormal && !mixBuffers_) {
    mixBuffers_ = MixBuffers::Create(block);
    if (!mixBuffers_) Trace(TRACE_TEXT, "PhysicalLayer::ConnectSwitching: no mix buffers for %p", this);
  }
}

// Removes only this channel's reading of the partner. The opposite direction, if any, stays in
// place.
void PhysicalLayer::DisconnectSwitchingPartner(PhysicalLayer* partner) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "PhysicalLayer::DisconnectSwitching(%p,%p)", this, partner);
  SamplePath::RemovePartner(*this, partner);
}

// The table exchanges the two low bits: 1 becomes 2, 2 becomes 1, and 0 and 3 stay. So a takes its
// low bits from modeB and the rest from modeA, whose own low bits are ignored. With b null, only
// a's mode is set.
void ConnectChannels(PhysicalLayer* a, uint16_t modeA, PhysicalLayer* b, uint16_t modeB) {
  if (!a) return;
  // What b publishes (its ring bit) is what a mixes, and the other way round.
  static constexpr uint16_t kSwap[4] = {0, 2, 1, 3};
  a->ConnectSwitching(static_cast<uint16_t>((modeA & ~3u) | kSwap[modeB & 3]), b);
  if (b) b->ConnectSwitching(modeB, a);
}

void DisconnectChannels(PhysicalLayer* a, PhysicalLayer* b) {
  if (a) a->DisconnectSwitchingPartner(b);
  if (b) b->DisconnectSwitchingPartner(a);
}

}  // namespace morvane
