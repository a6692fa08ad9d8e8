#include "platform/sim_linepacer.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace platform::sim {

namespace {

// One frame every 125 µs, in the clock's 100 ns units.
constexpr uint64_t kFrame100ns = 1250;
// A clock that jumps by more than this many frames drops the rest.
constexpr uint64_t kMostFramesBehind = 8000 * 60;
// At most this long the line waits for its host in one step; a host that
// never answers only slows the line down.
constexpr int kWaitSteps = 10000;
constexpr auto kWaitStep = std::chrono::microseconds(100);

}  // namespace

LinePacer::LinePacer(uint64_t framesPerStep, uint64_t mostFramesPerPass)
    : framesPerStep_(framesPerStep), mostFramesPerPass_(mostFramesPerPass) {}

LinePacer::~LinePacer() { Stop(); }

void LinePacer::Start(Line* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  line_ = line;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void LinePacer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.Set();
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

bool LinePacer::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool LinePacer::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void LinePacer::Loop() {
  uint64_t origin = KeQueryInterruptTime();
  for (;;) {
    wake_.Wait(1);
    if (Stopping()) return;
    uint64_t due = (KeQueryInterruptTime() - origin) / kFrame100ns;
    if (due > kMostFramesBehind) {
      origin += (due - kMostFramesBehind) * kFrame100ns;
      due = kMostFramesBehind;
    }
    due = std::min(due, mostFramesPerPass_);
    bool waited = false;
    while (due > 0) {
      for (int step = 0; step < kWaitSteps && line_->Behind(); ++step) {
        std::this_thread::sleep_for(kWaitStep);
        waited = true;
        if (Stopping()) return;
      }
      if (Stopping()) return;
      const uint64_t frames = std::min(due, framesPerStep_);
      line_->RunPacedFrames(frames);
      origin += frames * kFrame100ns;
      due -= frames;
    }
    // Time spent waiting is lost to the line, not made up in a burst.
    if (waited) origin = std::max(origin, KeQueryInterruptTime() - framesPerStep_ * kFrame100ns);
  }
}

}  // namespace platform::sim
