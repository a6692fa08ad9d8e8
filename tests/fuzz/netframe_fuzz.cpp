// ctest-labels: tarnel
// The remote CAPI frame decoder and the request dispatch behind it, on a
// fake control device: the input is the byte stream a client sends. It is
// fed through a socket pair in the pieces its first byte chooses; the
// replies are read back and must be well-formed frames.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "tarnel/capi_connection.h"
#include "tarnel/netframe.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Answers like the driver in shape: register once, a few messages, then an
// empty queue; the wait for a signal stays pending until the release.
class FakeDevice final : public tarnel::CapiDevice {
 public:
  uint32_t Ioctl(uint32_t code, const void*, uint32_t inputLength, void* output, uint32_t outputLength) override {
    uint8_t* out = static_cast<uint8_t*>(output);
    switch (code) {
      case morvane::IOCTL_CAPI_REGISTER:
        if (inputLength < 16 || outputLength < 8) return 0;
        tarnel::StoreU32(out, registered_ ? 0x1001 : 0);
        tarnel::StoreU32(out + 4, registered_ ? 0 : 1);
        registered_ = true;
        return 8;
      case morvane::IOCTL_CAPI_GET_MESSAGE:
        if (outputLength < 4) return 0;
        if (messages_ > 0 && outputLength >= 12) {
          --messages_;
          std::memset(out, 0x42, 12);
          return 12;
        }
        tarnel::StoreU32(out, 0x1104);
        return 4;
      case morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL: {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
        return 0;
      }
      case morvane::IOCTL_CAPI_RELEASE: {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
        return outputLength >= 4 ? 4 : 0;
      }
      case morvane::IOCTL_CAPI_GET_VERSION:
        if (outputLength < 8) return 0;
        std::memset(out, 2, 8);
        return 8;
      case morvane::IOCTL_CAPI_GET_CONFIGURATION:
      case morvane::IOCTL_CAPI_GET_MODELS:
        std::memset(out, 1, 134 < outputLength ? 134 : outputLength);
        return 134 < outputLength ? 134 : outputLength;
      default:
        return outputLength >= 4 ? 4 : 0;
    }
  }

 private:
  bool registered_ = false;
  std::atomic<int> messages_{3};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

class NoWake final : public tarnel::ConnectionWaker {
 public:
  void Wake() override {}
};

void DrainReplies(int fd, tarnel::NetFrameDecoder* replies) {
  uint8_t buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
    Check(replies->Feed(buf, size_t(n), [](uint32_t type, const uint8_t*, uint32_t) {
      Check((type >= 1 && type <= 11) || type == 13);
    }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0] % 17) + 1;
  ++data;
  --size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  NoWake waker;
  auto replies = std::make_unique<tarnel::NetFrameDecoder>();
  {
    tarnel::CapiConnection connection(fds[0], std::make_unique<FakeDevice>(), &waker);
    for (size_t at = 0; at < size && !connection.Closed(); at += piece) {
      size_t n = std::min(piece, size - at);
      if (send(fds[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
      connection.OnInput();
      connection.OnDeviceMessages();
      DrainReplies(fds[1], replies.get());
      if (!connection.Closed()) connection.OnOutput();
    }
    if (!connection.Closed()) connection.OnLost();
  }
  DrainReplies(fds[1], replies.get());
  close(fds[1]);
  return 0;
}
