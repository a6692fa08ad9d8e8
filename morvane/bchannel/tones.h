// Sample-level tone machinery of a voice B channel: the two G.711 laws, the
// cosine table, sine-tone generators, the Goertzel tone detector, the DTMF
// detector, and the small tone streams that a fax connection attaches (CNG,
// CED, silence, CED detection).
//
// Everything runs at 8000 samples per second, one byte per sample. A byte on
// the B channel is a G.711 character in line bit order (bit 7 of the
// character travels as bit 0 of the byte): generators write line-order bytes
// and detectors read them. The law in use is whatever CurrentLaw points to;
// the channel sets it for its line before it runs any routine of this file.
//
// Fixed point only: 16-bit samples, 32-bit intermediates (64-bit where a
// product of two 32-bit values is needed), saturation wherever a sum or
// product could overflow. Nothing here allocates, locks or waits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/faxstream.h"
#include "morvane/core/capifmt.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

// ---------------------------------------------------------------------------
// G.711

// G.711 A-law of the sample's top 13 bits, with the polarity bit set for
// negative samples (0 -> 0x55, -1 -> 0xD5). Not bit-reversed.
uint8_t LinearToALaw(int16_t sample);
// G.711 mu-law (0 -> 0xFF); magnitudes above 32635 encode like 32635.
uint8_t LinearToULaw(int16_t sample);

// One companding law: how line bytes become linear samples and back.
struct CompandingLaw {
  // 256 linear samples indexed by the line-order byte as it arrives.
  const int16_t* expand;
  // The G.711 character of a linear sample, in character bit order.
  uint8_t (*encode)(int16_t sample);
};

// A-law expansion follows the encoder above: a character with bit 7 set is
// negative (0x55 is +8, 0xD5 is -8), the reverse of G.711's own table.
extern const CompandingLaw ALawRecord;
// mu-law is G.711 as written (0x80 is +32124, 0x00 is -32124).
extern const CompandingLaw MuLawRecord;

// The law of the line being processed; A-law until a channel sets its own.
// Each thread has its own: the fax data pump sets it on the worker without
// DriverLock while a board's interrupt sets the law of another line, and the
// sample routines that follow must see the law their caller chose.
extern thread_local const CompandingLaw* CurrentLaw;

inline int16_t ExpandLineByte(uint8_t byte) { return CurrentLaw->expand[byte]; }
inline uint8_t EncodeLineByte(int16_t sample) { return ReverseBits(CurrentLaw->encode(sample)); }

// ---------------------------------------------------------------------------
// Phases and cosines

// Entry i = 16384 x cos(2 pi i / 256) + 0.5, truncated toward zero.
extern const int16_t CosTable[257];

// A phase is 16 bits per turn; f Hz at 8000 samples/s is the step
// f x 65536 / 8000.
constexpr uint16_t PhaseStep(uint32_t hz) { return static_cast<uint16_t>(hz * 65536u / 8000u); }

// Q14 cosine of a phase, linearly interpolated between table entries.
// Inline: the fax modems take two a sample.
inline int16_t InterpolatedCos(uint16_t phase) {
  const int index = phase >> 8;
  const int32_t base = CosTable[index];
  return static_cast<int16_t>(base + (((CosTable[index + 1] - base) * (phase & 255)) >> 8));
}

// ---------------------------------------------------------------------------
// Generators

class ToneGenerator {
 public:
  // amplitude is Q14 (16384 = full scale); a negative one inverts the tone.
  // A step of 0 is silence.
  ToneGenerator(uint16_t step = 0, int16_t amplitude = 0) { Set(step, amplitude); }
  // New step and amplitude; the phase restarts at 0.
  void Set(uint16_t step, int16_t amplitude);
  // Writes n line-order bytes.
  void Generate(uint8_t* buffer, size_t n);
  // The next linear sample, advancing the phase.
  int16_t NextSample();

  uint16_t Step() const { return step_; }
  uint16_t Phase() const { return phase_; }

 private:
  int16_t amplitude_ = 0;
  uint16_t phase_ = 0;
  uint16_t step_ = 0;
};

// Two summed tones of one amplitude; each output sample is half their sum.
class DualToneGenerator {
 public:
  DualToneGenerator(uint16_t step1 = 0, uint16_t step2 = 0, int16_t amplitude = 0) { Set(step1, step2, amplitude); }
  void Set(uint16_t step1, uint16_t step2, int16_t amplitude);
  void Generate(uint8_t* buffer, size_t n);

 private:
  ToneGenerator first_;
  ToneGenerator second_;
};

// ---------------------------------------------------------------------------
// Detectors

// The detectors analyse blocks of 102 samples (12.75 ms). A block is
// collected from expanded line bytes with its energy, then normalised to an
// RMS of about 321 so that the thresholds do not depend on the level.
class SampleBlock {
 public:
  static constexpr size_t kSize = 102;

  void Clear();
  // Adds one line byte; true when the block is full and ready for analysis.
  bool Add(uint8_t byte);
  // Adds line bytes up to a full block; returns how many it took.
  size_t AddBytes(const uint8_t* bytes, size_t n);
  bool Full() const { return count_ == kSize; }
  // Scales the full block (or zeroes it when it is too quiet to analyse).
  void Normalise();
  // The root Normalise takes of a block's energy: the 16-step successive
  // approximation's result.
  static int32_t RootOf(int32_t energy);
  // Goertzel power at a coefficient (a cosine with `shift` + 1 fraction
  // bits: Q14 with shift 13, Q15 with shift 14), saturated to 16 bits.
  int16_t Goertzel(int16_t coefficient, int shift) const;
  // The same for up to 16 coefficients at once, in one pass over the
  // block; each power is exactly the one Goertzel gives for it alone.
  void GoertzelBank(const int16_t* coefficients, size_t n, int shift, int16_t* powers) const;

 private:
  uint16_t count_ = 0;
  // Set by Normalise when it zeroed the block: every filter then rests at 0.
  bool zeroed_ = false;
  int32_t energy_ = 0;
  int16_t samples_[kSize] = {};
};

// A multi-frequency tone detector: reports the index of a frequency that
// dominated 24 consecutive blocks, and keeps reporting it until a quiet block.
class ToneDetector {
 public:
  static constexpr size_t kMaxFrequencies = 16;
  // Rejection flags of the last analysed block.
  static constexpr uint16_t kTooWeak = 0x01;
  static constexpr uint16_t kNoSinglePeak = 0x08;
  static constexpr uint16_t kHarmonicTooStrong = 0x20;
  static constexpr uint16_t kKeptFlags = 0x80;

  ToneDetector() { SetFrequency(0); }
  void SetFrequency(uint16_t step) { SetFrequencies(1, &step); }
  // Up to 16 phase steps; more are ignored, none counts as one step of 0.
  void SetFrequencies(size_t n, const uint16_t* steps);
  // The result index after the bytes (into the frequency list), or -1.
  int16_t Process(const uint8_t* bytes, size_t n);

  int16_t Result() const { return result_; }
  uint16_t Flags() const { return flags_; }

 private:
  void Analyse();
  void Decide(int16_t peak, size_t index, int16_t second);

  uint16_t frequencies_ = 1;
  uint16_t flags_ = 0;
  uint16_t state_ = 1;  // bit 0 armed; bits 8-10 count blocks without confirmation
  int16_t candidate_ = -1;
  int16_t result_ = -1;
  uint16_t confirm_ = 0;
  SampleBlock block_;
  int16_t coefficients_[kMaxFrequencies] = {};
  int16_t harmonics_[kMaxFrequencies] = {};
};

// Results of DtmfDetector::Process besides the digit codes 0-15.
inline constexpr int16_t kDtmfNoBlock = -1;     // no block completed
inline constexpr int16_t kDtmfNoChange = -2;    // blocks completed, nothing reported
inline constexpr int16_t kDtmfSilence = 16;
inline constexpr int16_t kDtmfUnknown = 17;     // energy that is no DTMF pair
inline constexpr int16_t kDtmfTone1100 = 18;
inline constexpr int16_t kDtmfTone2100 = 19;
inline constexpr int16_t kDtmfTone400 = 20;     // 400 to 450 Hz

// The digit of each code 0-15: "0123456789ABCD*#".
extern const char kDtmfDigits[17];

class DtmfDetector {
 public:
  DtmfDetector();
  // Clears the detection state and interpolates the five thresholds between
  // the sets of level 1 (and below) and level 100 (and above).
  void SetSensitivity(uint16_t level);
  // Feeds received line bytes. The result is kDtmfNoBlock when no block was
  // completed, kDtmfNoChange when the completed blocks reported nothing, else
  // the last state reported during the call: a digit code 0-15, 16 silence,
  // 17 unrecognised, 18-20 a single tone. Callers pass at most 102 bytes so
  // that no two reports fall into one call.
  int16_t Process(const uint8_t* bytes, size_t n);

  int16_t Threshold(size_t i) const { return thresholds_[i]; }

 private:
  void ResetState();
  int16_t Classify() const;
  int16_t Confirm(int16_t cls);

  SampleBlock block_;
  int16_t lastClass_ = -1;
  uint16_t confirm_ = 0;
  int16_t state_ = -1;
  uint16_t release_ = 0;
  int16_t thresholds_[5] = {};
};

// ---------------------------------------------------------------------------
// Tone streams of a fax connection

// These derive from ModemStream (faxstream.h) like every signal object of
// the fax path; none of them has a byte stream attached.

// The calling tone: 1.5 s of silence, then 1100 Hz for 0.5 s and 3 s of
// silence, repeated.
class CngGenerator : public ModemStream {
 public:
  CngGenerator(StreamOwnerCallback callback, void* owner);
  size_t ReadData(uint8_t* buffer, size_t n) override;

 private:
  ToneGenerator tone_;
  uint16_t cadenceState_ = 1;  // 0 tone, 1 pause
  uint32_t samplesLeft_ = 12000;
};

// The answer tone: 2 s of silence, then 2100 Hz until released.
class CedGenerator : public ModemStream {
 public:
  CedGenerator(StreamOwnerCallback callback, void* owner);
  size_t ReadData(uint8_t* buffer, size_t n) override;

 private:
  uint16_t cadenceState_ = 0;  // 0 initial silence, 1 tone
  uint32_t samplesLeft_ = 16000;
  ToneGenerator tone_;
};

class SilenceGenerator : public ModemStream {
 public:
  SilenceGenerator(StreamOwnerCallback callback, void* owner);
  size_t ReadData(uint8_t* buffer, size_t n) override;
};

// Watches the received signal for 1100 Hz or 2100 Hz: reports
// kStreamToneDetected once a tone was reported by its detector and stayed so
// for 8000 more samples, then kStreamToneLost when it goes away.
class CedDetector : public ModemStream {
 public:
  enum State : uint16_t { kWaiting = 0, kDetected = 1, kFinished = 2 };

  CedDetector(StreamOwnerCallback callback, void* owner);
  void WriteData(const uint8_t* bytes, size_t n) override;

  State GetState() const { return state_; }

 private:
  ToneDetector detector_;
  uint32_t consumed_ = 0;
  State state_ = kWaiting;
  uint32_t detectedSamples_ = 0;
};

}  // namespace morvane
