// One host per state directory: an exclusive flock on <state>/morvane.lock,
// held for the life of the process (the kernel drops it when the process
// ends, however it ends).
#pragma once
#include <string>

namespace morvane::host {

class StateLock {
 public:
  enum class Result { kLocked, kBusy, kFailed };

  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // kBusy when another process holds the lock; `message` then says so,
  // naming the directory (and the holder's pid when it wrote one). kFailed
  // with the reason when the lock file cannot be opened.
  Result Acquire(const std::string& stateDir, std::string* message);

 private:
  int fd_ = -1;
};

}  // namespace morvane::host
