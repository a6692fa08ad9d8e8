// What a B channel does with its samples between the board and its data
// handler.
//
// Transmit (BChannel::ReadTx, at interrupt level under DriverLock): queued
// DTMF digits first, then switched audio, then the data handler's output
// (or silence), and a tone cadence when one is set; every block also feeds
// the echo canceller's far end.
//
// Receive (BChannel::WriteRx, on the worker): the echo canceller, DTMF and
// call-progress tone detection with reports to the listeners, the receive
// level control, and then either the data handler (normal operation) or the
// switching matrix, which mixes the line, the channel's own data handler and
// the channels it is joined with (conference, transfer).
//
// Samples on the line are G.711 bytes of the line's law in line bit order;
// inside they are 16-bit linear values. Everything here is fixed point.
//
// The pieces that need no channel (tone receiver, level control, the rings)
// stand alone so that they can be tested and reasoned about on their own;
// SamplePath joins them to the channel's state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/tones.h"

namespace morvane {

class BChannel;
class PhysicalLayer;

// ---------------------------------------------------------------------------
// Switching modes: a 9-bit matrix of three sources (the line's receive R,
// the joined partners P, the channel's own data-handler output T) and three
// destinations (the line's transmit, the data handler's input, the shared
// ring the partners read).
namespace switching {
inline constexpr uint16_t kPartnersToLine = 0x01;
inline constexpr uint16_t kReceiveToRing = 0x02;
inline constexpr uint16_t kReceiveToHandler = 0x04;
inline constexpr uint16_t kOwnToLine = 0x08;
inline constexpr uint16_t kPartnersToHandler = 0x10;
inline constexpr uint16_t kOwnToRing = 0x20;
inline constexpr uint16_t kReceiveToLine = 0x40;
inline constexpr uint16_t kOwnToHandler = 0x80;
inline constexpr uint16_t kPartnersToRing = 0x100;

// By source.
inline constexpr uint16_t kFromReceive = kReceiveToRing | kReceiveToHandler | kReceiveToLine;
inline constexpr uint16_t kFromOwn = kOwnToLine | kOwnToRing | kOwnToHandler;
inline constexpr uint16_t kFromPartners = kPartnersToLine | kPartnersToHandler | kPartnersToRing;
// By destination.
inline constexpr uint16_t kToLine = kPartnersToLine | kOwnToLine | kReceiveToLine;
inline constexpr uint16_t kToHandler = kReceiveToHandler | kPartnersToHandler | kOwnToHandler;
inline constexpr uint16_t kToRing = kReceiveToRing | kOwnToRing | kPartnersToRing;

// Normal operation: own data to the line, the line to the data handler. It
// takes the direct path, without the matrix.
inline constexpr uint16_t kNormal = kOwnToLine | kReceiveToHandler;

// The largest block the matrix mixes at once (longer blocks go in pieces).
inline constexpr uint16_t kMaxMixBlock = 512;
}  // namespace switching

// The ring in which a channel publishes its mixed samples for the channels
// joined with it. It exists while at least one partner reads it. The write
// position runs freely (the ring index is its low 10 bits), so that a reader
// can tell how far behind it is even after a long stall.
struct SharedRing {
  static constexpr uint16_t kSamples = 1024;
  static constexpr uint16_t kMask = kSamples - 1;

  uint16_t write;
  uint16_t blockSize;  // the writer's block size: how much arrives at once
  int16_t samples[kSamples];

  // How much a reader keeps buffered when it starts (and after a resync):
  // two of the writer's blocks, so that the writer's and the reader's block
  // timing may jitter against each other.
  uint16_t StartDelay() const;
};
static_assert(sizeof(SharedRing) == 2052);

// A reader's view of one partner's ring (the value of the partners map).
struct SwitchingPartner {
  uint16_t read;     // free-running, like SharedRing::write
  uint16_t mode;     // the switching mode given for this partner
  uint16_t started;  // reading began (the start delay was reached once)
  SharedRing* ring;  // the partner's; alive while this entry exists
};

// Reads `n` samples of a partner's ring into `sum` (added), keeping the
// reader within the ring: a reader more than 767 samples behind resyncs to
// the start delay, so that a slow spell never leaves a lasting extra delay.
// Returns whether samples were added.
bool ReadPartnerRing(SwitchingPartner* partner, int32_t* sum, uint16_t n);
// Writes `n` linear samples at the ring's write position.
void WriteSharedRing(SharedRing* ring, const int16_t* samples, uint16_t n);

// The mix buffers of a switched channel: one allocation of header and
// 14 bytes per sample of the block: R (i16), T (i16), P (i32), scratch (i32)
// and the transmit ring of two blocks (bytes) that WriteRx fills for ReadTx.
class MixBuffers {
 public:
  // Null when the block is 0, beyond kMaxMixBlock, or memory is short.
  static MixBuffers* Create(uint16_t block);
  static void Destroy(MixBuffers* buffers);

  uint16_t Block() const { return block_; }
  int16_t* Receive() { return reinterpret_cast<int16_t*>(data_); }
  int16_t* Own() { return Receive() + block_; }
  int32_t* Partners() { return reinterpret_cast<int32_t*>(Own() + block_); }
  int32_t* Scratch() { return Partners() + block_; }
  // The scratch area as bytes (4 per sample: room for a block of line bytes).
  uint8_t* ScratchBytes() { return reinterpret_cast<uint8_t*>(Scratch()); }

  // The transmit ring: WriteRx puts the mixed line samples in, ReadTx takes
  // them out. What does not fit is dropped, newest first, so that the
  // reader never sees a torn stretch.
  uint16_t TxQueued() const { return static_cast<uint16_t>(txWrite_ - txRead_); }
  uint16_t TxCapacity() const { return static_cast<uint16_t>(txMask_ + 1); }
  uint16_t PutTx(const uint8_t* bytes, uint16_t n);
  uint16_t TakeTx(uint8_t* out, uint16_t n);
  uint32_t TxDropped() const { return txDropped_; }

 private:
  explicit MixBuffers(uint16_t block);
  uint8_t* TxRing() { return reinterpret_cast<uint8_t*>(Scratch() + block_); }

  uint16_t block_;
  uint16_t txRead_ = 0;   // free-running
  uint16_t txWrite_ = 0;  // free-running
  uint16_t txMask_;
  uint32_t txDropped_ = 0;
  alignas(8) uint8_t data_[8];  // really block x 14 bytes
};

// ---------------------------------------------------------------------------
// Receive level control: a slow automatic gain toward a target peak level,
// with a DC-blocking filter in front. The gain is Q16 (0x10000 = 1.0).
class ReceiveLevelControl {
 public:
  static constexpr int32_t kUnity = 0x10000;
  static constexpr uint16_t kDefaultTarget = 4096;
  // Measured over 800 samples (100 ms).
  static constexpr uint16_t kPeriod = 800;

  // Gain 1.0, peak 1, the counters and the DC estimate 0.
  void Reset(uint16_t target = kDefaultTarget);
  // One linear sample in, the controlled sample out.
  int16_t Apply(int16_t x);

  int32_t Gain() const { return gain_; }
  uint16_t Target() const { return target_; }

 private:
  // The gain that brings the peak to 0.95 of the target, in the gain's unit.
  int32_t Candidate() const;

  int64_t dc_ = 0;
  int32_t gain_ = kUnity;
  uint16_t peak_ = 1;
  uint16_t target_ = kDefaultTarget;
  uint16_t count_ = 0;
  uint16_t quiet_ = 0;
};

// ---------------------------------------------------------------------------
// The receive-side detector: DTMF digits (through DtmfDetector), the
// cadences of call-progress tones, and short line pulses. It turns the
// detector's state changes into reports for the CAPI side.

// Reported codes besides the digit characters.
inline constexpr uint8_t kToneReportEnd = 0x7E;      // a digit has ended
inline constexpr uint8_t kToneReportNoTone = 0x80;   // neither digit nor known cadence
inline constexpr uint8_t kToneReportPulseBase = 223;  // + number of pulse pairs

class ToneReceiver {
 public:
  // Detect's answer when there is nothing to report.
  static constexpr uint16_t kNoReport = 0xFFFF;
  // The largest piece Detect takes (one detector block).
  static constexpr uint16_t kChunk = SampleBlock::kSize;
  static constexpr size_t kPatterns = 5;
  // Bit 15 of a cadence duration or step: tone on.
  static constexpr uint16_t kToneOn = 0x8000;

  ToneReceiver() { Reset(1); }
  // The detector's sensitivity and a clean detection state.
  void Reset(uint16_t sensitivity);

  // Runs up to kChunk line bytes through the detectors (CurrentLaw must be
  // the line's). Returns kNoReport or a report: the low byte is the code
  // (a digit character, kToneReportNoTone, a cadence code or a pulse
  // count), the high byte kToneReportEnd when the report ends a digit.
  uint16_t Detect(const uint8_t* bytes, uint16_t n);

  // The two cadence matchers, on a duration in detector blocks (bit 15: a
  // tone). End: a tone or a pause of this length has ended. Running: it
  // still goes on. Both give a cadence code when a pattern is complete,
  // 0 when one is in progress, 0xFFFF when none fits.
  uint16_t MatchCadenceEnd(uint16_t duration);
  uint16_t MatchCadenceRunning(uint16_t duration);

  // A digit was reported and has not ended yet.
  bool InDigit() const;
  uint16_t CadenceState() const { return cadenceState_; }
  uint16_t PatternPosition(size_t pattern) const { return positions_[pattern]; }

  // The character reported for a detector result: digits 0-15 as
  // "0123456789ABCD*#", the fax tones 1100 Hz and 2100 Hz as 'X' and 'Y',
  // and 0 for results that have no character.
  static uint8_t CharacterOf(int16_t code);

 private:
  enum CadenceState : uint16_t { kSilence = 0, kTone = 1, kDigit = 2 };

  // The code of the pulse pairs that ended with this sample, or 0.
  uint16_t DetectPulse(int16_t sample);
  bool IsPeak() const;
  void ClearPositions();
  uint16_t Step(size_t pattern) const;
  // What the cadence state machine makes of one detector result.
  uint16_t Classify(int16_t code);
  uint16_t Report(uint16_t d);

  DtmfDetector dtmf_;

  // Pulse detection.
  int16_t delay_[16] = {};
  uint8_t delayIndex_ = 0;  // where the next sample goes
  uint16_t pulseState_ = 0;
  uint16_t pulseTimer_ = 0;
  int8_t pulseSign_ = 0;
  uint16_t pulseCount_ = 0;
  bool peakBefore_ = false;

  // Cadences.
  uint16_t cadenceState_ = kSilence;
  int16_t lastCode_ = kDtmfSilence;
  uint16_t unknownCountdown_ = 0;
  uint16_t duration_ = 0;
  uint16_t positions_[kPatterns] = {};
  uint16_t lastReported_ = kNoReport;
};

// ---------------------------------------------------------------------------
// The per-channel state of the sample path that BChannel keeps.
struct BChannelSamples {
  ToneReceiver receiver;
  // DTMF digits have their own generator, so that a digit never changes the
  // frequencies of a tone cadence that plays after it.
  DualToneGenerator dtmfTone;
  // The receiver was set up for the listeners present now; cleared while
  // there are none, so that the next listener starts it afresh.
  bool receiverArmed = false;
};

// The sample processing of a channel. Its operations run with the channel's
// fields and are its friend; all of them run under DriverLock while they
// touch the channel, its partners and their rings: Transmit and Receive
// under the hold their callers (BChannel::ReadTx, WriteRx) take for the
// whole block, the others under their own.
class SamplePath {
 public:
  // BChannel::ReadTx: fills up to n bytes and returns how many it produced.
  static uint16_t Transmit(BChannel& channel, uint8_t* out, uint16_t n);
  // BChannel::WriteRx: processes n received bytes (the block may be
  // changed in place).
  static void Receive(BChannel& channel, uint8_t* data, uint16_t n, uint16_t status);

  // Removes every switching connection of the channel in both directions,
  // including the channels that read its ring without being read by it,
  // and frees its ring and mix buffers: normal operation afterwards.
  static void Unlink(PhysicalLayer& channel);
  // The mix block of a channel: its block size, or 0 when it carries no
  // samples.
  static uint16_t MixBlockOf(PhysicalLayer& channel);

 private:
  friend class PhysicalLayer;

  static uint16_t PlayDtmf(BChannel& channel, uint8_t* out, uint16_t n);
  static uint16_t PlayCadence(BChannel& channel, uint8_t* out, uint16_t n);
  static void DetectTones(BChannel& channel, uint8_t* data, uint16_t n);
  static void ReportCode(BChannel& channel, uint8_t code);
  static void ControlLevel(BChannel& channel, uint8_t* data, uint16_t n);
  static void Mix(BChannel& channel, uint8_t* data, uint16_t n, uint16_t status);
  static void MixPiece(BChannel& channel, MixBuffers& mix, uint8_t* data, uint16_t n, uint16_t status);
  static uint16_t CombinedMode(const PhysicalLayer& channel);
  static void RemovePartner(PhysicalLayer& channel, PhysicalLayer* partner);
};

// Joins two channels: a hears b as b's mode asks and the other way round
// (the two low bits of each mode are what the other side publishes and are
// swapped into the partner's entry). Without b, a's mode is set alone.
void ConnectChannels(PhysicalLayer* a, uint16_t modeA, PhysicalLayer* b, uint16_t modeB);
// Separates them in both directions. Without b, a's mode returns to normal
// operation when it has no partners left.
void DisconnectChannels(PhysicalLayer* a, PhysicalLayer* b);

}  // namespace morvane
