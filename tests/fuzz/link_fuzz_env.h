// Shared by the fuzz targets of the link procedures run over a channel of
// their own: the driver's ready tasks run inline (a script may keep making
// work, so each run stops after a bound all the same), and time moves only
// when the script says, with the timers it made due run at once.
#pragma once
#include <cstdint>

#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "platform/clock.h"

namespace morvane::linkfuzz {

inline void RunWorker() {
  for (int i = 0; i < 10000 && RunReadyTasks(); ++i) {
  }
}

inline void Advance(uint32_t ms) {
  platform::TestClock::AdvanceMs(ms);
  RunTimers();
  RunWorker();
}

}  // namespace morvane::linkfuzz
