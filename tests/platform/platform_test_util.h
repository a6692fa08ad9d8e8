// Small helpers shared by the platform layer's tests.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug.h"

namespace platform::testing {

// Yields until `done()` holds. Used to let another thread reach a state (for
// example asleep in a wait); it never waits for time to pass.
template <class Predicate>
void SpinUntil(Predicate done) {
  while (!done()) std::this_thread::yield();
}

// Collects DbgPrint lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetDbgPrintSink([this](const char* line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetDbgPrintSink(nullptr); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t CountContaining(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Counts DbgBreakPoint calls while alive instead of letting them stop.
class BreakCapture {
 public:
  BreakCapture() {
    SetBreakHandler([this] { ++breaks_; });
  }
  ~BreakCapture() { SetBreakHandler(nullptr); }
  int Breaks() const { return breaks_; }

 private:
  std::atomic<int> breaks_{0};
};

}  // namespace platform::testing
