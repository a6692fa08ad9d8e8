// One client of Tarnel: its socket, its own control-device handle, at most
// one registered CAPI application and the receive thread that fetches that
// application's messages. Frames are read incrementally without waiting,
// each request becomes the device call its type names, and replies and
// messages leave in the order they were queued on the main thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnel/capi_device.h"
#include "tarnel/netframe.h"
#include "tarnel/packet_pool.h"

namespace tarnel {

// A counting semaphore without an upper bound.
class Semaphore {
 public:
  explicit Semaphore(unsigned count) : count_(count) {}
  void Post();
  void Wait();
  // A thread blocked in Wait with nothing to take (for tests that need the
  // thread at rest).
  bool WaiterBlocked() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  unsigned count_;
  unsigned waiters_ = 0;
};

// The main thread's side of the connections: a receive thread calls Wake
// after it has queued a message for its connection.
class ConnectionWaker {
 public:
  virtual ~ConnectionWaker() = default;
  virtual void Wake() = 0;
};

// Info the server answers a registration with when its maximum B3 data
// block could not travel in one frame.
inline constexpr uint32_t kInfoRegisterResources = 0x1003;
// Messages fetched from the driver and not yet completely written.
inline constexpr unsigned kMessagesInFlight = 4;

class CapiConnection {
 public:
  // `fd`: the accepted socket (the connection owns it and sets it
  // non-blocking).
  CapiConnection(int fd, std::unique_ptr<CapiDevice> device, ConnectionWaker* waker);
  ~CapiConnection();
  CapiConnection(const CapiConnection&) = delete;
  CapiConnection& operator=(const CapiConnection&) = delete;

  int Fd() const { return fd_; }
  bool Closed() const { return closed_; }
  // The socket has frames still to write.
  bool WantsOutput() const { return !sendList_.empty(); }
  uint32_t ApplicationId() const { return appId_.load(); }

  // Socket events, on the main thread.
  void OnInput();
  void OnOutput();
  // Releases the application, ends the receive thread's work and closes the
  // socket; once closed the server deletes the connection.
  void OnLost();
  // Moves the messages the receive thread fetched to the send list; closes
  // the connection when the thread met a failing fetch.
  void OnDeviceMessages();

  // For tests: the receive thread waits for room, and nothing it fetched
  // waits for the main thread.
  bool ReceiveThreadResting();

 private:
  void Dispatch(uint32_t type, uint8_t* payload, uint32_t length);
  void Register(const uint8_t* payload, uint32_t length);
  void ReleaseApplication();
  void EndReceiveThread();
  void SendReply(uint32_t type, const void* payload, uint32_t length);
  void QueueForSend(PacketBuffer block);
  void WriteQueued();
  void ReceiveLoop();

  int fd_;
  std::unique_ptr<CapiDevice> device_;
  ConnectionWaker* waker_;
  bool closed_ = false;
  NetFrameDecoder decoder_;
  // Written by the main thread, read by the receive thread before each step.
  std::atomic<uint32_t> appId_{0};
  uint32_t receiveSize_ = 0;
  std::thread receiveThread_;
  Semaphore semaphore_{kMessagesInFlight};
  std::deque<PacketBuffer> sendList_;
  size_t writePos_ = 0;  // within the head of sendList_

  // From the receive thread to the main thread.
  std::mutex inboxMutex_;
  std::vector<PacketBuffer> inbox_;
  bool fetchFailed_ = false;
};

}  // namespace tarnel
