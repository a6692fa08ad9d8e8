// LinePacer: the thread that runs a simulated line (an S0 bus, an E1 line)
// in real time by the platform clock, 8,000 frames a second.
//
// A line is a chip-level simulation beside a driver that runs as ordinary
// threads of a shared machine, so the pacer keeps three promises:
//  - a line that fell behind (the host process stalled) catches up over
//    several passes a millisecond apart, at most `mostFramesPerPass`
//    frames each, never in one burst: in a burst the chips' timers would
//    fire as fast as the driver serves them and the blocks they hand over
//    would overrun the driver's receive rings;
//  - while the line says it is behind (a driver slow to serve its timer,
//    a host that has not taken its last block) it waits, a bounded time
//    per step, and the time waited is lost to the line, not made up;
//  - a clock that jumps by more than a minute (the settable clock, by
//    hours) drops the rest.
#pragma once
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/event.h"

namespace platform::sim {

class LinePacer {
 public:
  class Line {
   public:
    // Runs `frames` frames now; takes the line's own lock.
    virtual void RunPacedFrames(uint64_t frames) = 0;
    // True while the line must wait for its host; asked without the
    // line's lock (the host answering may be reading the line's chips).
    virtual bool Behind() = 0;

   protected:
    ~Line() = default;
  };

  // Frames run in steps of `framesPerStep` between two looks at Behind().
  LinePacer(uint64_t framesPerStep, uint64_t mostFramesPerPass);
  ~LinePacer();
  LinePacer(const LinePacer&) = delete;
  LinePacer& operator=(const LinePacer&) = delete;

  // Runs `line` from now on; nothing when already running.
  void Start(Line* line);
  // Stops the thread and waits for it; nothing when not running.
  void Stop();
  bool Running() const;

 private:
  void Loop();
  bool Stopping();

  const uint64_t framesPerStep_;
  const uint64_t mostFramesPerPass_;
  mutable std::mutex mutex_;
  Line* line_ = nullptr;
  bool running_ = false;
  bool stopping_ = false;
  KEvent wake_{EventType::Synchronization, false};
  std::thread thread_;
};

}  // namespace platform::sim
