// Waits for another thread to make `condition` true. The bound only guards
// against a hang (false when it runs out); nothing is asserted about speed.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace morvane::testing_support {

inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace morvane::testing_support
