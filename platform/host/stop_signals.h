// SIGTERM and SIGINT end the host. They are blocked in every thread and
// taken synchronously by the main thread, so no work ever runs in a signal
// handler.
#pragma once

namespace morvane::host {

class StopSignals {
 public:
  // Blocks both signals in the calling thread. Construct it before any other
  // thread starts: threads inherit the mask.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits until one of them arrives; returns its number.
  int Wait();
};

}  // namespace morvane::host
