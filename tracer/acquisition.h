// The acquisition of one tracing period: a thread pulls the driver's trace
// ring empty into fixed blocks and queues them; the GUI thread moves queued
// blocks into the capture store when it becomes idle. The main window owns
// one of these.
//
// The mutex guards only the running flag, the two block lists and the
// thread pointer; it is never held across a ring read or a store append, so
// the GUI thread never waits for the device.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include <wx/thread.h>

namespace pemtra {
class CallbackThread;
}

namespace tracer {

class CaptureStore;
class TraceSource;

class TraceAcquisition {
 public:
  static constexpr uint32_t kBlockSize = 32768;
  static constexpr unsigned kThreadPriority = 100;
  static constexpr unsigned long kIdleWaitMs = 100;

  // `wake` asks the GUI thread's event loop for an idle event (the toolkit's
  // wake-up call); `refresh` runs after each block reached the store.
  TraceAcquisition(TraceSource& source, CaptureStore& store, std::function<void()> wake = {},
                   std::function<void()> refresh = {});
  // Stops a running period.
  ~TraceAcquisition();
  TraceAcquisition(const TraceAcquisition&) = delete;
  TraceAcquisition& operator=(const TraceAcquisition&) = delete;

  // Starts a period: the thread, then tracing on.
  void StartTracing();
  // Tracing off, then the thread reads the ring empty and ends; every block
  // is in the store and freed when this returns.
  void StopTracing();
  // GUI thread: every queued block into the store, in reading order.
  void DrainBlocks();
  bool Running();

  // How long the thread sleeps after an empty read (tests lengthen it to
  // show that a stop wakes it).
  void SetIdleWait(unsigned long milliseconds) { idleWaitMs_ = milliseconds; }

 private:
  struct TraceBlock {
    uint32_t length;
    uint8_t data[kBlockSize];
  };

  static uint32_t ThreadEntry(uintptr_t user, uint32_t value);
  void AcquisitionLoop();
  void FreeBlocks();

  TraceSource& source_;
  CaptureStore& store_;
  std::function<void()> wake_;
  std::function<void()> refresh_;
  unsigned long idleWaitMs_ = kIdleWaitMs;

  wxMutex mutex_;
  wxCondition condition_{mutex_};
  uint32_t running_ = 0;
  std::deque<TraceBlock*> queue_;
  std::deque<TraceBlock*> free_;
  pemtra::CallbackThread* thread_ = nullptr;
};

}  // namespace tracer
