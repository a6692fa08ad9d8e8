// ctest-labels: tarnel
// The server's event loop in this process, in front of a fake control
// device per connection: many receive threads queue messages at once and
// wake the one loop, and every message reaches its client, in order, with
// none lost between a wake-up and the loop's look at the inboxes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "tarnel/remote_server.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMessageSize = 16;
constexpr uint32_t kMessages = 3000;
constexpr int kClients = 8;

// One application whose queue holds `count` messages numbered from 0; then
// the queue is empty and the wait for a signal pends until the release.
class CountingDevice final : public tarnel::CapiDevice {
 public:
  explicit CountingDevice(uint32_t count) : count_(count) {}
  uint32_t Ioctl(uint32_t code, const void*, uint32_t, void* output, uint32_t outputLength) override {
    uint8_t* out = static_cast<uint8_t*>(output);
    switch (code) {
      case morvane::IOCTL_CAPI_REGISTER:
        tarnel::StoreU32(out, 0);
        tarnel::StoreU32(out + 4, 1);
        return 8;
      case morvane::IOCTL_CAPI_GET_MESSAGE:
        if (next_ == count_) {
          tarnel::StoreU32(out, 0);
          return 4;  // nothing queued
        }
        if (outputLength < kMessageSize) return 0;
        std::memset(out, 0, kMessageSize);
        tarnel::StoreU32(out + 8, next_++);
        return kMessageSize;
      case morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL: {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
        return 0;
      }
      case morvane::IOCTL_CAPI_RELEASE: {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
        return 4;
      }
      default:
        return 0;
    }
  }

 private:
  const uint32_t count_;
  uint32_t next_ = 0;  // the receive thread's alone
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval hangBound{60, 0};  // only a loop that missed a wake-up gets near this
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hangBound, sizeof hangBound);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadExactly(int fd, uint8_t* p, size_t n) {
  while (n != 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Registers and reads NET_MESSAGE frames until `count` have come: "" or
// what went wrong.
std::string ReceiveAll(uint16_t port, uint32_t count) {
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  uint8_t reg[24] = {};
  tarnel::StoreU32(reg, tarnel::NET_REGISTER);
  tarnel::StoreU32(reg + 4, 16);
  tarnel::StoreU32(reg + 8, 1024 + 7 * 2048);
  tarnel::StoreU32(reg + 12, 2);
  tarnel::StoreU32(reg + 16, 7);
  tarnel::StoreU32(reg + 20, 2048);
  std::string result;
  if (send(fd, reg, sizeof reg, MSG_NOSIGNAL) != ssize_t(sizeof reg)) result = "cannot register";
  for (uint32_t expected = 0; result.empty() && expected < count;) {
    uint8_t header[8];
    if (!ReadExactly(fd, header, 8)) {
      result = "stopped after " + std::to_string(expected) + " messages";
      break;
    }
    Bytes payload(tarnel::LoadU32(header + 4));
    if (!ReadExactly(fd, payload.data(), payload.size())) {
      result = "a frame broke off";
      break;
    }
    if (tarnel::LoadU32(header) != tarnel::NET_MESSAGE) continue;
    uint32_t number = payload.size() == kMessageSize ? tarnel::LoadU32(&payload[8]) : ~0u;
    if (number != expected) result = "message " + std::to_string(number) + " for " + std::to_string(expected);
    ++expected;
  }
  close(fd);
  return result;
}

TEST(RemoteServer, EveryMessageOfManyReceiveThreadsReachesItsClient) {
  tarnel::RemoteServer server([] { return std::make_unique<CountingDevice>(kMessages); }, nullptr);
  ASSERT_TRUE(server.AddSocket("127.0.0.1", 0));
  const uint16_t port = server.ListenerPort(0);
  std::thread loop([&] { server.Run(); });
  std::vector<std::string> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back([&, i] { results[size_t(i)] = ReceiveAll(port, kMessages); });
  for (auto& c : clients) c.join();
  server.Stop();
  loop.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(results[size_t(i)], "") << "client " << i;
}

}  // namespace
