#include "tarnel/capi_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morvane/system/ioctlnt.h"

namespace tarnel {

void Semaphore::Post() {
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  cv_.wait(lock, [this] { return count_ != 0; });
  --waiters_;
  --count_;
}

bool Semaphore::WaiterBlocked() const {
  std::lock_guard lock(mutex_);
  return waiters_ != 0 && count_ == 0;
}

bool CapiConnection::ReceiveThreadResting() {
  if (!semaphore_.WaiterBlocked()) return false;
  std::lock_guard lock(inboxMutex_);
  return inbox_.empty();
}

CapiConnection::CapiConnection(int fd, std::unique_ptr<CapiDevice> device, ConnectionWaker* waker)
    : fd_(fd), device_(std::move(device)), waker_(waker) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

CapiConnection::~CapiConnection() {
  ReleaseApplication();
  EndReceiveThread();
  if (fd_ >= 0) close(fd_);
}

void CapiConnection::OnInput() {
  while (!closed_) {
    ssize_t n = recv(fd_, decoder_.WritePointer(), decoder_.Missing(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the client closed, or the socket failed
      OnLost();
      return;
    }
    switch (decoder_.Advance(size_t(n))) {
      case NetFrameDecoder::Status::NeedMore:
        break;
      case NetFrameDecoder::Status::Frame:
        Dispatch(decoder_.Type(), decoder_.Body(), decoder_.Length());
        decoder_.Next();
        break;
      case NetFrameDecoder::Status::Oversized:
        // A payload that the body buffer cannot hold is never stored: the
        // stream cannot be trusted past it, so the connection ends.
        OnLost();
        return;
    }
  }
}

void CapiConnection::Dispatch(uint32_t type, uint8_t* payload, uint32_t length) {
  uint8_t out[68];
  switch (type) {
    case NET_REGISTER:
      Register(payload, length);
      return;
    case NET_RELEASE:
      ReleaseApplication();
      EndReceiveThread();
      SendReply(type, nullptr, 0);
      return;
    case NET_PUT_MESSAGE: {
      uint8_t info[4];
      device_->Ioctl(morvane::IOCTL_CAPI_PUT_MESSAGE, payload, length, info, sizeof info);
      return;
    }
    case NET_GET_MANUFACTURER:
      SendReply(type, out, device_->Ioctl(morvane::IOCTL_CAPI_GET_MANUFACTURER, payload, length, out, 68));
      return;
    case NET_GET_PROFILE:
      SendReply(type, out, device_->Ioctl(morvane::IOCTL_CAPI_GET_PROFILE, payload, length, out, 68));
      return;
    case NET_GET_VERSION:
      SendReply(type, out, device_->Ioctl(morvane::IOCTL_CAPI_GET_VERSION, nullptr, 0, out, 8));
      return;
    case NET_GET_SERIAL_NUMBER:
      SendReply(type, out, device_->Ioctl(morvane::IOCTL_CAPI_GET_SERIAL_NUMBER, payload, length, out, 8));
      return;
    case NET_INSTALLED: {
      uint8_t zero[4] = {};
      SendReply(type, zero, 4);
      return;
    }
    case NET_GET_CONFIGURATION:
      // The body buffer serves as the output: a block larger than it gives
      // a failed call and an empty reply.
      SendReply(type, payload,
                device_->Ioctl(morvane::IOCTL_CAPI_GET_CONFIGURATION, nullptr, 0, payload, kNetPayloadCapacity));
      return;
    case NET_SET_CONFIGURATION:
      device_->Ioctl(morvane::IOCTL_CAPI_SET_CONFIGURATION, payload, length, nullptr, 0);
      SendReply(type, nullptr, 0);
      return;
    case NET_GET_MODELS:
      SendReply(type, payload,
                device_->Ioctl(morvane::IOCTL_CAPI_GET_MODELS, nullptr, 0, payload, kNetPayloadCapacity));
      return;
    default:
      return;  // read whole and skipped
  }
}

void CapiConnection::Register(const uint8_t* payload, uint32_t length) {
  uint8_t out[8] = {};
  uint64_t receiveSize = 0;
  if (length >= 16) {
    // The receive thread fetches into one block: a DATA_B3_IND with the
    // largest data block must fit it, else its fetch would fail while the
    // client waits for it.
    receiveSize = uint64_t(LoadU32(payload + 12)) + 256;
    if (receiveSize > kNetPayloadCapacity) {
      StoreU32(out, kInfoRegisterResources);
      SendReply(NET_REGISTER, out, 8);
      return;
    }
  }
  device_->Ioctl(morvane::IOCTL_CAPI_REGISTER, payload, length, out, 8);
  SendReply(NET_REGISTER, out, 8);
  uint32_t info = LoadU32(out);
  uint32_t id = LoadU32(out + 4);
  if (info != 0 || id == 0 || length < 16 || appId_.load() != 0 || receiveThread_.joinable()) return;
  // Only the registration that gets the application sets the fetch size: a
  // refused second one leaves the running thread's alone.
  receiveSize_ = uint32_t(receiveSize);
  appId_.store(id);
  receiveThread_ = std::thread([this] { ReceiveLoop(); });
}

void CapiConnection::ReleaseApplication() {
  uint32_t id = appId_.exchange(0);
  if (id == 0) return;
  uint8_t in[4];
  uint8_t out[4];
  StoreU32(in, id);
  // Releasing completes the receive thread's pending wait for a signal.
  device_->Ioctl(morvane::IOCTL_CAPI_RELEASE, in, 4, out, 4);
}

void CapiConnection::EndReceiveThread() {
  if (!receiveThread_.joinable()) return;
  semaphore_.Post();  // wakes it to see the cleared id
  receiveThread_.join();
}

void CapiConnection::ReceiveLoop() {
  PacketBuffer block = PacketBuffer::Create(1);
  bool waitForRoom = true;
  bool failed = false;
  for (;;) {
    if (appId_.load() == 0) break;
    if (waitForRoom) {
      semaphore_.Wait();
      if (appId_.load() == 0) break;
    }
    waitForRoom = true;
    uint8_t in[4];
    StoreU32(in, appId_.load());
    uint32_t n = device_->Ioctl(morvane::IOCTL_CAPI_GET_MESSAGE, in, 4, block.Payload(), receiveSize_);
    if (n > 4) {
      block.Finish(NET_MESSAGE, n);
      {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(std::move(block));
      }
      block = PacketBuffer::Create(1);
      waker_->Wake();
      continue;
    }
    if (n == 4) {
      if (appId_.load() == 0) break;
      uint8_t out[4];
      if (device_->Ioctl(morvane::IOCTL_CAPI_WAIT_FOR_SIGNAL, in, 4, out, 4) >= 4) {
        waitForRoom = false;  // the room taken for this fetch is still ours
        continue;
      }
    }
    // A fetch or wait that failed while the application is still ours
    // would leave the client waiting for messages that never come.
    failed = appId_.load() != 0;
    break;
  }
  if (failed) {
    {
      std::lock_guard lock(inboxMutex_);
      fetchFailed_ = true;
    }
    waker_->Wake();
  }
}

void CapiConnection::OnDeviceMessages() {
  std::vector<PacketBuffer> messages;
  bool failed;
  {
    std::lock_guard lock(inboxMutex_);
    messages.swap(inbox_);
    failed = fetchFailed_;
  }
  for (PacketBuffer& m : messages) QueueForSend(std::move(m));
  if (failed) OnLost();
}

void CapiConnection::SendReply(uint32_t type, const void* payload, uint32_t length) {
  PacketBuffer block = PacketBuffer::Create(0);
  if (length > kNetPayloadCapacity) length = 0;
  if (length != 0) std::memcpy(block.Payload(), payload, length);
  block.Finish(type, length);
  QueueForSend(std::move(block));
}

void CapiConnection::QueueForSend(PacketBuffer block) {
  if (closed_) {
    if (block.Flag() == 1) semaphore_.Post();
    return;
  }
  bool idle = sendList_.empty();
  sendList_.push_back(std::move(block));
  if (idle) {
    writePos_ = 0;
    WriteQueued();
  }
}

void CapiConnection::OnOutput() { WriteQueued(); }

void CapiConnection::WriteQueued() {
  while (!closed_ && !sendList_.empty()) {
    PacketBuffer& head = sendList_.front();
    ssize_t n = send(fd_, head.Frame() + writePos_, head.Length() - writePos_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      // The client can no longer be reached: nothing it is owed can arrive.
      OnLost();
      return;
    }
    writePos_ += size_t(n);
    if (writePos_ < head.Length()) continue;
    if (head.Flag() == 1) semaphore_.Post();
    sendList_.pop_front();
    writePos_ = 0;
  }
}

void CapiConnection::OnLost() {
  if (closed_) return;
  closed_ = true;
  ReleaseApplication();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace tarnel
