/*
 * Acquire takes a non-blocking exclusive flock on the lock file; on success it writes the pid and
 * keeps the descriptor in fd_. The lock lives as long as that descriptor, so the destructor's
 * close releases it. When refused, it reads the holder's pid for the message and closes its own
 * descriptor. The flock alone decides who holds the directory, not the file's existence or its
 * text.
 */
#include "platform/host/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvane::host {
namespace {

// The pid the holder wrote, or an empty text.
std::string ReadHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  if (n <= 0) return std::string();
  std::string pid;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
  return pid;
}

void WriteHolder(int fd) {
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size())) return;
  // The pid only makes the message of a refused second host clearer.
}

}  // namespace

StateLock::~StateLock() {
  if (fd_ >= 0) close(fd_);
}

StateLock::Result StateLock::Acquire(const std::string& stateDir, std::string* message) {
  if (fd_ >= 0) return Result::kLocked;
  const std::string path = stateDir + "/morvane.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *message = "cannot open " + path + ": " + std::strerror(errno);
    return Result::kFailed;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, because the calls below may overwrite errno before the message uses it.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      const std::string holder = ReadHolder(fd);
      *message = "another morvane already runs on the state directory " + stateDir +
                 (holder.empty() ? std::string() : " (pid " + holder + ")");
      close(fd);
      return Result::kBusy;
    }
    *message = "cannot lock " + path + ": " + std::strerror(error);
    close(fd);
    return Result::kFailed;
  }
  WriteHolder(fd);
  // Set only on success, so after kBusy or kFailed the object stays empty and Acquire can be tried
  // again.
  fd_ = fd;
  return Result::kLocked;
}

}  // namespace morvane::host
