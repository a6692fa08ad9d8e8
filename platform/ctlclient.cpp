/*
 * Sends device requests as frames over a Unix stream socket and matches the answers to them by id,
 * in both an overlapped and a synchronous form. Each request is registered in a pending list under
 * one mutex, then written under a separate send mutex. Answers are read by whoever holds the
 * receiver role, either a synchronous caller reading for itself or the reader thread, which reads
 * while overlapped requests wait. Taking an entry off the pending list gives the right to complete
 * it, so a request completes once. When the stream ends, a lasting failure status is stored, the
 * remaining requests complete with an error and later ones are refused.
 */
#include "platform/ctlclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/ctlsock.h"
#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/wdm.h"

namespace platform {
namespace {

constexpr std::string_view kWin32Prefix = "\\\\.\\";
constexpr const char* kClassKey = "System\\CurrentControlSet\\Control\\Class\\VELMORA";
// Size of the buffer ControlDeviceName reads the registry value into.
constexpr uint32_t kMaxDeviceName = 16;
// As a signed value this is negative, which is what makes NT_SUCCESS see a failure. CancelIoEx
// returns it when the request is no longer pending.
constexpr NTSTATUS kStatusNotFound = int32_t(0xC0000225);

// Reads exactly `size` bytes; false at the end of the stream or on error.
bool ReadExactly(int fd, uint8_t* data, size_t size) {
  while (size) {
    // A stream socket may hand over fewer bytes than asked for, so the loop goes on from where the
    // last read stopped.
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Takes errno as a value. ECONNREFUSED is what a socket file gives when nobody listens on it any
// more, so it counts as a missing name, just like ENOENT.
NTSTATUS ConnectStatus(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// A socket address holds little more than 100 bytes; a longer path is
// reached through a descriptor of its directory.
NTSTATUS ConnectTo(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int directory = -1;
  std::string target = path;
  // The path needs room for its terminator too: on Linux sun_path has 108 bytes, so 107 characters
  // still fit and 108 take the detour.
  if (path.size() >= sizeof(address.sun_path)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return STATUS_OBJECT_NAME_INVALID;
    directory = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return ConnectStatus(errno);
    // The slash stays with the last component: with descriptor 7, a long directory followed by
    // /name becomes /proc/self/fd/7/name. Only a very long last component can still fail the size
    // check below.
    target = "/proc/self/fd/" + std::to_string(directory) + path.substr(slash);
  }
  NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
  if (target.size() < sizeof(address.sun_path)) {
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    status = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? STATUS_SUCCESS
                                                                                         : ConnectStatus(errno);
  }
  // The /proc path resolves through this descriptor, so it has to stay open until connect has
  // returned. The status is already worked out, so close cannot disturb the errno it came from.
  if (directory >= 0) close(directory);
  return status;
}

}  // namespace

void CompletionEvent::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  // Under the lock: a waiter cannot return and destroy the event before
  // this is done with it.
  cv_.notify_all();
}

void CompletionEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool CompletionEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

// Returns at once if the event is already set, and leaves it set, so later waits also pass until
// Reset.
void CompletionEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

// Meant for the overlapped forms after STATUS_PENDING: Complete sets the event only for those. It
// stores the status before setting the event, so the value read here is the final one.
NTSTATUS Overlapped::Wait() {
  event_.Wait();
  return status_;
}

// ---------------------------------------------------------------------------

ControlHandle::ControlHandle(int fd) : fd_(fd), input_(2 * size_t(ctl::kMaxFrame)) {
  // Started in the body, when the members it uses are constructed. The thread sleeps until an
  // overlapped request or the closing needs it.
  reader_ = std::thread([this] { Receive(); });
}

// The order matters: closing_ is set before the shutdown, so that the receiver which sees the end
// of the stream reports a cancellation and not a lost device. The descriptor is closed last, when
// neither the reader thread nor a receiving caller can still be using it.
ControlHandle::~ControlHandle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  readerWake_.notify_all();
  // The host sees the disconnect; whoever receives sees the end of the
  // stream and completes what is left.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  {
    // A synchronous caller on another thread may still hold the receiver
    // role; the descriptor stays until it has let go.
    std::unique_lock<std::mutex> lock(mutex_);
    while (receiving_) WaitAsCaller(lock);
  }
  // Catches what no receiver completed, for example when the reader thread left with nothing
  // pending. If the stream had already failed, broken_ keeps its earlier status.
  CompleteAll(STATUS_CANCELLED);
  close(fd_);
}

NTSTATUS ControlHandle::Open(std::string_view win32Name, std::unique_ptr<ControlHandle>* handle) {
  const std::string path = SocketPathFor(win32Name);
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  return OpenSocket(path, handle);
}

// The opening answer is read before the ControlHandle exists, so no reader thread competes for it.
// Until then each failure closes the descriptor here; afterwards the handle owns it.
NTSTATUS ControlHandle::OpenSocket(const std::string& path, std::unique_ptr<ControlHandle>* handle) {
  handle->reset();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS connected = ConnectTo(fd, path);
  if (connected != STATUS_SUCCESS) {
    close(fd);
    return connected;
  }
  // The device's answer to the open comes first.
  uint8_t header[ctl::kHeaderSize];
  ctl::ReplyFrame frame;
  const char* reason = nullptr;
  // Only a header's worth is read, so an answer that does not decode as a whole frame from those
  // bytes is refused like a wrong kind.
  if (!ReadExactly(fd, header, sizeof(header)) ||
      ctl::DecodeReply(header, sizeof(header), &frame, &reason) != ctl::Decoded::kFrame || frame.kind != ctl::kOpened) {
    close(fd);
    return STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(frame.status)) {
    close(fd);
    return frame.status;
  }
  handle->reset(new ControlHandle(fd));
  return frame.status;
}

// The overlapped and the output buffer must live until completion, because the receiver writes to
// both. The input has been handed to the socket by the time this returns. Wait on the overlapped
// only after STATUS_PENDING; another status means it will not be completed.
NTSTATUS ControlHandle::DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                        uint32_t outputLength, Overlapped* overlapped) {
  return Send(ctl::kDeviceControl, code, input, inputLength, output, outputLength, overlapped, false);
}

NTSTATUS ControlHandle::ReadFile(void* buffer, uint32_t length, Overlapped* overlapped) {
  return Send(ctl::kRead, 0, nullptr, 0, buffer, length, overlapped, false);
}

NTSTATUS ControlHandle::WriteFile(const void* buffer, uint32_t length, Overlapped* overlapped) {
  return Send(ctl::kWrite, 0, buffer, length, nullptr, 0, overlapped, false);
}

NTSTATUS ControlHandle::DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                        uint32_t outputLength, uint32_t* transferred) {
  return Call(ctl::kDeviceControl, code, input, inputLength, output, outputLength, transferred);
}

NTSTATUS ControlHandle::ReadFile(void* buffer, uint32_t length, uint32_t* transferred) {
  return Call(ctl::kRead, 0, nullptr, 0, buffer, length, transferred);
}

NTSTATUS ControlHandle::WriteFile(const void* buffer, uint32_t length, uint32_t* transferred) {
  return Call(ctl::kWrite, 0, buffer, length, nullptr, 0, transferred);
}

// Sends id 0, which Send never gives to a request, so the frame names no single one. Success means
// only that the frame went out: the requests stay pending until their answers arrive.
NTSTATUS ControlHandle::CancelIo() {
  uint8_t header[ctl::kHeaderSize];
  ctl::EncodeRequestHeader(header, ctl::kCancel, 0, 0, 0, 0);
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendFrame(header, nullptr, 0) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ControlHandle::CancelIoEx(Overlapped* overlapped) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is compared first, so the overlapped is read only if it is still pending. An id
    // of 0 afterwards means no match.
    for (const Pending& each : pending_)
      if (each.overlapped == overlapped && each.id == overlapped->id_) id = each.id;
    if (id == 0) return kStatusNotFound;
  }
  uint8_t header[ctl::kHeaderSize];
  ctl::EncodeRequestHeader(header, ctl::kCancel, id, 0, 0, 0);
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendFrame(header, nullptr, 0) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ControlHandle::Send(uint16_t kind, uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, Overlapped* overlapped, bool selfReceiving) {
  if (inputLength > ctl::kMaxPayload || outputLength > ctl::kMaxPayload || (inputLength && !input) ||
      (outputLength && !output))
    return STATUS_INVALID_PARAMETER;
  // The fields are reset before the request is registered, since from then on a receiver on
  // another thread may complete it.
  overlapped->event_.Reset();
  overlapped->done_ = false;
  overlapped->status_ = STATUS_PENDING;
  overlapped->information_ = 0;
  overlapped->output_ = output;
  overlapped->outputLength_ = outputLength;
  overlapped->selfReceiving_ = selfReceiving;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing has been registered yet, so the event stays unset and the caller gets the failure
    // from the return value alone.
    if (broken_ != STATUS_SUCCESS) return broken_;
    // Registered before it is sent: the answer may come before the send
    // returns.
    for (;;) {
      // The counter wraps from 0xFFFFFFFF to 0, which is skipped because it stands for no request.
      // After a wrap, an id may still belong to a slow request, so pending ones are skipped too.
      id = nextId_++;
      if (id == 0) continue;
      bool taken = false;
      for (const Pending& each : pending_) taken |= each.id == id;
      if (!taken) break;
    }
    pending_.push_back({id, overlapped});
    overlapped->id_ = id;
    // Counted under the same lock as the entry, so that a pending list longer than selfReceivers_
    // proves an overlapped request is waiting.
    if (selfReceiving) ++selfReceivers_;
  }
  // A request of the overlapped forms wants the reader thread.
  if (!selfReceiving) readerWake_.notify_one();
  uint8_t header[ctl::kHeaderSize];
  ctl::EncodeRequestHeader(header, ctl::FrameKind(kind), id, code, inputLength, outputLength);
  bool sent;
  {
    // Keeps the header and payload of one frame together when several threads send. It is not
    // mutex_, so a send blocked on a full socket does not stop a receiver from completing
    // requests.
    std::lock_guard<std::mutex> lock(sendMutex_);
    sent = SendFrame(header, input, inputLength);
  }
  if (!sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unless a receiver has completed it already, it never went out.
    if (TakePendingLocked(id)) {
      if (selfReceiving) --selfReceivers_;
      return STATUS_NO_SUCH_DEVICE;
    }
  }
  return STATUS_PENDING;
}

// The overlapped lives on this stack, so the function may not leave before done_ is set. One
// waiting caller at a time takes the receiver role, and its read may complete other callers'
// requests before its own, hence the loop.
NTSTATUS ControlHandle::Call(uint16_t kind, uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, uint32_t* transferred) {
  Overlapped overlapped;
  NTSTATUS status = Send(kind, code, input, inputLength, output, outputLength, &overlapped, true);
  if (status == STATUS_PENDING) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!overlapped.done_) {
      if (receiving_) {
        // Whoever receives completes this one too, or lets go of the role.
        WaitAsCaller(lock);
        continue;
      }
      receiving_ = true;
      // ReceiveOnce takes mutex_ itself and may block in recv, so the lock must be dropped.
      // receiving_ keeps others out meanwhile.
      lock.unlock();
      ReceiveOnce();
      lock.lock();
      ReleaseRoleLocked();
    }
    --selfReceivers_;
    status = overlapped.status_;
    // Requests of the overlapped forms left behind are the reader thread's.
    if (!receiving_ && pending_.size() > selfReceivers_) readerWake_.notify_one();
  }
  if (transferred) *transferred = overlapped.Done() ? overlapped.Information() : 0;
  return status;
}

// The caller holds sendMutex_. A false result may come after part of the frame has gone out.
bool ControlHandle::SendFrame(const uint8_t* header, const void* payload, size_t payloadLength) {
  iovec parts[2] = {{const_cast<uint8_t*>(header), ctl::kHeaderSize},
                    {const_cast<void*>(payload), payloadLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payloadLength ? 2 : 1;
  size_t left = ctl::kHeaderSize + payloadLength;
  while (left) {
    // Without MSG_NOSIGNAL, a host that has gone away would raise SIGPIPE and by default end the
    // process.
    const ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left -= size_t(n);
    // A partial send: on from where it stopped.
    size_t done = size_t(n);
    // If the header and 30 bytes of a 100-byte payload went out, the header is dropped from the
    // list, done falls to 30, and the payload goes on at byte 30 with 70 left.
    while (message.msg_iovlen && done >= message.msg_iov->iov_len) {
      done -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen) {
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + done;
      message.msg_iov->iov_len -= done;
    }
  }
  return true;
}

// The caller holds mutex_. The last entry fills the gap, so the list keeps no order. A null result
// means someone else has taken the request and completes it.
Overlapped* ControlHandle::TakePendingLocked(uint32_t id) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id != id) continue;
    Overlapped* overlapped = pending_[i].overlapped;
    pending_[i] = pending_.back();
    pending_.pop_back();
    return overlapped;
  }
  return nullptr;
}

// Call it without mutex_ and only for a request already taken off the pending list. Status and
// count are stored before done_, which tells the waiter they are final.
void ControlHandle::Complete(Overlapped* overlapped, NTSTATUS status, uint32_t information) {
  overlapped->status_ = status;
  overlapped->information_ = information;
  if (overlapped->selfReceiving_) {
    // Its caller looks under the mutex, and may be gone the moment it is
    // released: nothing of the overlapped is touched after that.
    std::lock_guard<std::mutex> lock(mutex_);
    overlapped->done_ = true;
    if (callersWaiting_) callersWake_.notify_all();
    return;
  }
  overlapped->done_ = true;
  overlapped->event_.Set();
}

void ControlHandle::CompleteAll(NTSTATUS status) {
  std::vector<Pending> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first failure stays, and Send returns it from now on. It is set together with the swap,
    // so no request can slip in between and be left without a receiver.
    if (broken_ == STATUS_SUCCESS) broken_ = status;
    left.swap(pending_);
  }
  // Done outside the lock because Complete takes mutex_ for synchronous requests.
  for (const Pending& each : left) Complete(each.overlapped, status, 0);
  readerWake_.notify_all();
}

// Does one recv and completes every whole frame it brought, which may be several or none. The
// caller must hold the receiver role, since input_ and used_ have no lock of their own. False
// means the stream is finished and the pending requests have been completed.
bool ControlHandle::ReceiveOnce() {
  ssize_t n;
  do {
    n = recv(fd_, input_.data() + used_, input_.size() - used_, 0);
  } while (n < 0 && errno == EINTR);
  bool alive = n > 0;
  if (alive) {
    used_ += size_t(n);
    size_t offset = 0;
    for (;;) {
      ctl::ReplyFrame frame;
      const char* reason = nullptr;
      const ctl::Decoded result = ctl::DecodeReply(input_.data() + offset, used_ - offset, &frame, &reason);
      if (result == ctl::Decoded::kNeedMore) break;
      if (result == ctl::Decoded::kMalformed || frame.kind != ctl::kCompleted) {
        DbgPrint("control handle: %s from the host\n", reason ? reason : "a second open answer");
        alive = false;
        break;
      }
      offset += frame.length;
      Overlapped* overlapped;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        overlapped = TakePendingLocked(frame.id);
      }
      if (!overlapped) continue;  // cancelled here and answered anyway
      // An answer longer than the caller's buffer is cut: 64 payload bytes for a 16-byte buffer
      // copy 16. The copy comes before Complete, after which the buffer may be gone.
      const uint32_t copied = std::min(frame.payloadLength, overlapped->outputLength_);
      if (copied) std::memcpy(overlapped->output_, frame.payload, copied);
      // Limits a wide count instead of wrapping it: 0x100000001 becomes 0xFFFFFFFF, not 1. It is
      // the host's figure and is not reduced when the copy was cut.
      const uint64_t information = std::min<uint64_t>(frame.information, UINT32_MAX);
      Complete(overlapped, frame.status, uint32_t(information));
    }
    if (alive) {
      // Moves an incomplete frame to the front: of 300 bytes holding two frames of 120, the last
      // 60 move down and the next recv appends after them.
      std::memmove(input_.data(), input_.data() + offset, used_ - offset);
      used_ -= offset;
    }
  }
  if (alive) return true;
  bool closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing = closing_;
  }
  CompleteAll(closing ? STATUS_CANCELLED : STATUS_NO_SUCH_DEVICE);
  return false;
}

// The caller holds mutex_. All waiting callers wake, as any of them may have been completed or may
// have to take the role; the reader thread wakes only for overlapped requests or closing.
void ControlHandle::ReleaseRoleLocked() {
  receiving_ = false;
  if (callersWaiting_) callersWake_.notify_all();
  if (pending_.size() > selfReceivers_ || closing_) readerWake_.notify_one();
}

// May return without the awaited change, so callers recheck their condition in a loop. The count
// lets the other side skip the notification when nobody waits.
void ControlHandle::WaitAsCaller(std::unique_lock<std::mutex>& lock) {
  ++callersWaiting_;
  callersWake_.wait(lock);
  --callersWaiting_;
}

void ControlHandle::Receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Only while requests of the overlapped forms wait: a synchronous
    // caller receives for itself. Closing, the end of the stream completes
    // what is still pending.
    readerWake_.wait(lock, [this] {
      if (broken_ != STATUS_SUCCESS) return true;
      if (receiving_) return false;
      return closing_ || pending_.size() > selfReceivers_;
    });
    // When closing with requests still pending, the thread goes on to read until the stream ends,
    // so that they get completed.
    if (broken_ != STATUS_SUCCESS || (closing_ && pending_.empty())) return;
    receiving_ = true;
    lock.unlock();
    const bool alive = ReceiveOnce();
    lock.lock();
    ReleaseRoleLocked();
    if (!alive) return;
  }
}

// ---------------------------------------------------------------------------

std::string SocketPathFor(std::string_view win32Name) {
  // The name must carry the prefix and be a single acceptable path component; an empty result
  // means it was refused. With the prefix, CAPI201 becomes the socket CAPI201 in the run
  // directory.
  if (win32Name.substr(0, kWin32Prefix.size()) != kWin32Prefix) return {};
  const std::string_view name = win32Name.substr(kWin32Prefix.size());
  if (!IsSafePathComponent(name)) return {};
  return RunDirectory() + "/" + std::string(name);
}

std::string ControlDeviceName() {
  const std::string fallback = std::string(kWin32Prefix) + "CAPI201";
  RegistryKey key;
  if (RegistryKey::Open(Hive::LocalMachine, kClassKey, &key) != STATUS_SUCCESS) return fallback;
  char value[kMaxDeviceName] = {};
  RegType type = RegType::None;
  uint32_t length = 0;
  if (key.QueryValue("DeviceName", &type, value, sizeof(value), &length) != STATUS_SUCCESS ||
      type != RegType::String)
    return fallback;
  // The stored string may lack a terminator or count one in its length, so the name ends at the
  // first null or at the shorter of length and buffer.
  const std::string name(value, strnlen(value, std::min<size_t>(length, sizeof(value))));
  if (!IsSafePathComponent(name)) return fallback;
  return std::string(kWin32Prefix) + name;
}

NTSTATUS OpenControlDevice(std::unique_ptr<ControlHandle>* handle, std::string* opened) {
  std::string name = ControlDeviceName();
  NTSTATUS status = ControlHandle::Open(name, handle);
  // Any failure of the configured name leads to the second one, and the caller gets the status of
  // the last attempt.
  if (!NT_SUCCESS(status)) {
    name = std::string(kWin32Prefix) + "MORVANE";
    status = ControlHandle::Open(name, handle);
  }
  if (opened) *opened = NT_SUCCESS(status) ? name : std::string();
  return status;
}

}  // namespace platform
