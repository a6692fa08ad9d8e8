// ctest-labels: tarnel
// One client connection on a socket pair in front of a fake control device:
// the bound of four messages between the driver and a client that stops
// reading, a fetch that fails while the application is registered, a
// write the client can no longer take, a registration whose data blocks
// could not travel, and blocks that return to the pool.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "tarnel/capi_connection.h"
#include "tests/support/wait_until.h"

namespace {

using morvane::testing_support::WaitUntil;
using tarnel::CapiConnection;
using Bytes = std::vector<uint8_t>;

enum class Fetch { Messages, Fails };

// The driver in shape: one application; messages of `messageSize` bytes
// without end, or a fetch that fails; the wait for a signal pends until
// the release.
class FakeDevice final : public tarnel::CapiDevice {
 public:
  struct Counters {
    std::atomic<uint32_t> registers{0};
    std::atomic<uint32_t> releases{0};
    std::atomic<uint32_t> releasedId{0};
    std::atomic<uint32_t> fetched{0};
  };
  FakeDevice(Counters* counters, Fetch fetch, uint32_t messageSize = 1000)
      : c_(counters), fetch_(fetch), messageSize_(messageSize) {}
  // Holds every fetch until OpenGate (for a fetch after a chosen point).
  void CloseGate() { gateOpen_ = false; }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    cv_.notify_all();
  }

  uint32_t Ioctl(uint32_t code, const void* input, uint32_t, void* output, uint32_t outputLength) override {
    uint8_t* out = static_cast<uint8_t*>(output);
    switch (code) {
      case morvane::IOCTL_CAPI_REGISTER:
        // The driver's answer to a second registration on one handle.
        tarnel::StoreU32(out, c_->registers == 0 ? 0 : 0x1001);
        tarnel::StoreU32(out + 4, c_->registers == 0 ? 7 : 0);
        ++c_->registers;
        return 8;
      case morvane::IOCTL_CAPI_RELEASE: {
        std::lock_guard lock(mutex_);
        c_->releasedId = tarnel::LoadU32(static_cast<const uint8_t*>(input));
        ++c_->releases;
        released_ = true;
        cv_.notify_all();
        return 4;
      }
      case morvane::IOCTL_CAPI_GET_MESSAGE: {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return gateOpen_ || released_; });
      }
        if (fetch_ == Fetch::Fails || outputLength < messageSize_) return 0;
        std::memset(out, 0x5A, messageSize_);
        ++c_->fetched;
        return messageSize_;
      case morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL: {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return released_; });
        return 0;
      }
      case morvane::IOCTL_CAPI_GET_VERSION:
        std::memset(out, 0, 8);
        return 8;
      default:
        return 0;
    }
  }

 private:
  Counters* c_;
  Fetch fetch_;
  uint32_t messageSize_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  bool gateOpen_ = true;
};

class Waker final : public tarnel::ConnectionWaker {
 public:
  void Wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

Bytes Frame(uint32_t type, const Bytes& payload) {
  Bytes f(8);
  tarnel::StoreU32(f.data(), type);
  tarnel::StoreU32(f.data() + 4, uint32_t(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes RegisterPayload(uint32_t b3Length) {
  Bytes p(16);
  tarnel::StoreU32(p.data(), 1024);
  tarnel::StoreU32(p.data() + 4, 2);
  tarnel::StoreU32(p.data() + 8, 7);
  tarnel::StoreU32(p.data() + 12, b3Length);
  return p;
}

struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~Pair() { close(client); }
  void Send(const Bytes& b) { ASSERT_EQ(send(client, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // Every byte the server has written so far.
  Bytes Drain() {
    Bytes all;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0) all.insert(all.end(), buf, buf + n);
    return all;
  }
};

// Complete frames of `type` at the start of `stream`.
size_t CountFrames(const Bytes& stream, uint32_t type) {
  size_t count = 0;
  for (size_t at = 0; at + 8 <= stream.size();) {
    uint32_t t = tarnel::LoadU32(&stream[at]);
    uint32_t l = tarnel::LoadU32(&stream[at + 4]);
    if (at + 8 + l > stream.size()) break;
    if (t == type) ++count;
    at += 8 + l;
  }
  return count;
}

TEST(CapiConnection, ClientThatStopsReadingHoldsAtMostFourMessages) {
  FakeDevice::Counters counters;
  Waker waker;
  Pair pair;
  int small = 4096;
  setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  CapiConnection connection(pair.server, std::make_unique<FakeDevice>(&counters, Fetch::Messages), &waker);
  pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(2048)));
  connection.OnInput();
  ASSERT_EQ(connection.ApplicationId(), 7u);
  // The main loop's work, until the socket is full and the receive thread
  // waits for room.
  ASSERT_TRUE(WaitUntil([&] {
    connection.OnDeviceMessages();
    connection.OnOutput();
    return connection.ReceiveThreadResting() && connection.WantsOutput();
  }));
  Bytes written = pair.Drain();
  // Messages fetched and not completely written: exactly the bound.
  EXPECT_EQ(counters.fetched.load(), CountFrames(written, tarnel::NET_MESSAGE) + tarnel::kMessagesInFlight);
  // Reading again lets the flow go on.
  uint32_t before = counters.fetched.load();
  ASSERT_TRUE(WaitUntil([&] {
    connection.OnOutput();
    connection.OnDeviceMessages();
    pair.Drain();
    return counters.fetched.load() > before + 8;
  }));
}

TEST(CapiConnection, FailingFetchReleasesTheApplicationAndCloses) {
  FakeDevice::Counters counters;
  Waker waker;
  Pair pair;
  CapiConnection connection(pair.server, std::make_unique<FakeDevice>(&counters, Fetch::Fails), &waker);
  pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(2048)));
  connection.OnInput();
  ASSERT_TRUE(WaitUntil([&] { return waker.wakes.load() != 0; }));
  connection.OnDeviceMessages();
  EXPECT_TRUE(connection.Closed());
  EXPECT_EQ(counters.releases.load(), 1u);
  EXPECT_EQ(counters.releasedId.load(), 7u);
}

TEST(CapiConnection, WriteErrorClosesTheConnection) {
  FakeDevice::Counters counters;
  Waker waker;
  Pair pair;
  CapiConnection connection(pair.server, std::make_unique<FakeDevice>(&counters, Fetch::Messages), &waker);
  pair.Send(Frame(tarnel::NET_GET_VERSION, {}));
  // The client takes nothing more, but its requests still arrive.
  shutdown(pair.client, SHUT_RD);
  connection.OnInput();
  EXPECT_TRUE(connection.Closed());
}

TEST(CapiConnection, RegistrationWhoseBlocksCannotTravelIsRefused) {
  struct Case {
    uint32_t b3Length;
    uint32_t info;
    uint32_t deviceCalls;
  } cases[] = {
      {2048, 0, 1}, {8192 - 256, 0, 1}, {8192 - 256 + 1, 0x1003, 0}, {0xFFFFFFFF, 0x1003, 0}, {0xFFFFFF00, 0x1003, 0},
  };
  for (const Case& c : cases) {
    FakeDevice::Counters counters;
    Waker waker;
    Pair pair;
    CapiConnection connection(pair.server, std::make_unique<FakeDevice>(&counters, Fetch::Fails, 8), &waker);
    pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(c.b3Length)));
    connection.OnInput();
    Bytes reply = pair.Drain();
    ASSERT_GE(reply.size(), 16u) << c.b3Length;
    EXPECT_EQ(tarnel::LoadU32(&reply[8]), c.info) << c.b3Length;
    EXPECT_EQ(counters.registers.load(), c.deviceCalls) << c.b3Length;
    connection.OnLost();
  }
}

TEST(CapiConnection, SecondRegistrationLeavesTheFirstApplicationsFetchSize) {
  FakeDevice::Counters counters;
  Waker waker;
  Pair pair;
  auto device = std::make_unique<FakeDevice>(&counters, Fetch::Messages, 1000);
  FakeDevice* fake = device.get();
  fake->CloseGate();
  CapiConnection connection(pair.server, std::move(device), &waker);
  pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(2048)));
  // Refused by the driver (0x1001): its small B3 length must not shrink the
  // first application's fetches below its messages.
  pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(8)));
  connection.OnInput();
  Bytes replies = pair.Drain();
  ASSERT_EQ(replies.size(), 32u);
  EXPECT_EQ(tarnel::LoadU32(&replies[24]), 0x1001u);
  EXPECT_EQ(connection.ApplicationId(), 7u);
  fake->OpenGate();
  ASSERT_TRUE(WaitUntil([&] {
    connection.OnDeviceMessages();
    pair.Drain();
    return counters.fetched.load() >= 3 || connection.Closed();
  }));
  EXPECT_FALSE(connection.Closed());
}

TEST(CapiConnection, ReleaseEndsTheReceiveThreadAndBlocksReturnToThePool) {
  FakeDevice::Counters counters;
  Waker waker;
  Pair pair;
  CapiConnection connection(pair.server, std::make_unique<FakeDevice>(&counters, Fetch::Messages, 12), &waker);
  pair.Send(Frame(tarnel::NET_REGISTER, RegisterPayload(2048)));
  connection.OnInput();
  pair.Send(Frame(tarnel::NET_RELEASE, {}));
  connection.OnInput();
  EXPECT_EQ(connection.ApplicationId(), 0u);
  EXPECT_EQ(counters.releasedId.load(), 7u);
  connection.OnDeviceMessages();
  pair.Drain();
  // Many replies later the pool has not grown: every block came back.
  for (int i = 0; i < 50; ++i) {
    pair.Send(Frame(tarnel::NET_GET_VERSION, {}));
    connection.OnInput();
    pair.Drain();
  }
  size_t allocated = tarnel::PacketPool::Allocated();
  for (int i = 0; i < 200; ++i) {
    pair.Send(Frame(tarnel::NET_GET_VERSION, {}));
    connection.OnInput();
    pair.Drain();
  }
  EXPECT_EQ(tarnel::PacketPool::Allocated(), allocated);
}

}  // namespace
