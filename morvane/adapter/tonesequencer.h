// The tone sequencer of a line whose board has a tone generator: it plays
// queued DTMF digits (each a tone and a pause) or a repeating cadence of one
// frequency, by telling the board which two frequencies to sound and timing
// the steps with a CallbackTimer on the driver task.
#pragma once
#include <cstdint>

#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class ToneSequencer {
 public:
  // Sets the board's generator; (0, 0) is silence.
  using Output = void (*)(void* context, uint16_t frequency1, uint16_t frequency2);

  static constexpr uint16_t kRingSize = 64;

  enum State : uint16_t {
    kTone = 0,     // next: sound the entry at the read index
    kPause = 1,    // next: the entry's pause
    kCadence = 2,  // playing the cadence
  };

  struct Entry {
    uint16_t frequency1;
    uint16_t frequency2;
    uint16_t onMs;
    uint16_t offMs;
  };

  ToneSequencer(Output output, void* context);
  ToneSequencer(const ToneSequencer&) = delete;
  ToneSequencer& operator=(const ToneSequencer&) = delete;

  // Appends a tone for every character of "123A456B789C*0#D" in `digits`
  // (others are skipped) and starts playing unless digits are playing
  // already: a digit that is sounding or pausing is never cut short, so two
  // equal digits in a row stay two. A full ring drops the rest. Returns the
  // number of digits queued.
  uint16_t QueueDigits(uint16_t onMs, uint16_t offMs, const XString& digits);

  // Repeats the cadence: its bytes are step lengths in 10 ms, the steps at
  // even positions sound the frequency, the others are silent. Steps of 0
  // take no time; a cadence that takes no time at all (empty, or only zero
  // steps) sounds the frequency steadily instead of running the timer
  // without pause. Queued digits replace the cadence.
  void PlayCadence(uint16_t frequency, const XString& cadence);

  // Silence; the ring is emptied.
  void Stop();

  State GetState() const { return state_; }
  uint16_t Queued() const { return static_cast<uint16_t>((write_ + kRingSize - read_) % kRingSize); }
  bool TimerPending() const { return timer_.Pending(); }

 private:
  static void OnTimer(void* self);
  // One step of the sequencer (under DriverLock).
  void Run();
  void RunTone();
  void RunPause();
  void RunCadence();
  bool Busy() const { return (state_ == kTone || state_ == kPause) && timer_.Pending(); }

  Output output_;
  void* context_;
  State state_ = kTone;
  uint16_t read_ = 0;
  uint16_t write_ = 0;
  Entry ring_[kRingSize] = {};
  uint16_t cadenceFrequency_ = 0;
  uint16_t cadencePosition_ = 0;
  XString cadence_;
  CallbackTimer timer_;
};

}  // namespace morvane
