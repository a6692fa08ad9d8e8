#include "platform/ctlclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
constexpr uint32_t kMaxDeviceName = 16;
constexpr NTSTATUS kStatusNotFound = int32_t(0xC0000225);

// Reads exactly `size` bytes; false at the end of the stream or on error.
bool ReadExactly(int fd, uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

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
  if (path.size() >= sizeof(address.sun_path)) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return STATUS_OBJECT_NAME_INVALID;
    directory = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return ConnectStatus(errno);
    target = "/proc/self/fd/" + std::to_string(directory) + path.substr(slash);
  }
  NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
  if (target.size() < sizeof(address.sun_path)) {
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    status = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? STATUS_SUCCESS
                                                                                         : ConnectStatus(errno);
  }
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

void CompletionEvent::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return set_; });
}

NTSTATUS Overlapped::Wait() {
  event_.Wait();
  return status_;
}

// ---------------------------------------------------------------------------

ControlHandle::ControlHandle(int fd) : fd_(fd) {
  reader_ = std::thread([this] { Receive(); });
}

ControlHandle::~ControlHandle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  // The host sees the disconnect; the reader sees the end of the stream.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  close(fd_);
}

NTSTATUS ControlHandle::Open(std::string_view win32Name, std::unique_ptr<ControlHandle>* handle) {
  const std::string path = SocketPathFor(win32Name);
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  return OpenSocket(path, handle);
}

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

NTSTATUS ControlHandle::DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                        uint32_t outputLength, Overlapped* overlapped) {
  return Send(ctl::kDeviceControl, code, input, inputLength, output, outputLength, overlapped);
}

NTSTATUS ControlHandle::ReadFile(void* buffer, uint32_t length, Overlapped* overlapped) {
  return Send(ctl::kRead, 0, nullptr, 0, buffer, length, overlapped);
}

NTSTATUS ControlHandle::WriteFile(const void* buffer, uint32_t length, Overlapped* overlapped) {
  return Send(ctl::kWrite, 0, buffer, length, nullptr, 0, overlapped);
}

NTSTATUS ControlHandle::DeviceIoControl(uint32_t code, const void* input, uint32_t inputLength, void* output,
                                        uint32_t outputLength, uint32_t* transferred) {
  Overlapped overlapped;
  NTSTATUS status = DeviceIoControl(code, input, inputLength, output, outputLength, &overlapped);
  if (status == STATUS_PENDING) status = overlapped.Wait();
  if (transferred) *transferred = overlapped.Done() ? overlapped.Information() : 0;
  return status;
}

NTSTATUS ControlHandle::ReadFile(void* buffer, uint32_t length, uint32_t* transferred) {
  Overlapped overlapped;
  NTSTATUS status = ReadFile(buffer, length, &overlapped);
  if (status == STATUS_PENDING) status = overlapped.Wait();
  if (transferred) *transferred = overlapped.Done() ? overlapped.Information() : 0;
  return status;
}

NTSTATUS ControlHandle::WriteFile(const void* buffer, uint32_t length, uint32_t* transferred) {
  Overlapped overlapped;
  NTSTATUS status = WriteFile(buffer, length, &overlapped);
  if (status == STATUS_PENDING) status = overlapped.Wait();
  if (transferred) *transferred = overlapped.Done() ? overlapped.Information() : 0;
  return status;
}

NTSTATUS ControlHandle::CancelIo() {
  std::vector<uint8_t> frame;
  ctl::EncodeRequest(&frame, ctl::kCancel, 0, 0, nullptr, 0, 0);
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendBytes(frame.data(), frame.size()) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ControlHandle::CancelIoEx(Overlapped* overlapped) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(overlapped->id_);
    if (it == pending_.end() || it->second != overlapped) return kStatusNotFound;
    id = overlapped->id_;
  }
  std::vector<uint8_t> frame;
  ctl::EncodeRequest(&frame, ctl::kCancel, id, 0, nullptr, 0, 0);
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendBytes(frame.data(), frame.size()) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS ControlHandle::Send(uint16_t kind, uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength, Overlapped* overlapped) {
  if (inputLength > ctl::kMaxPayload || outputLength > ctl::kMaxPayload || (inputLength && !input) ||
      (outputLength && !output))
    return STATUS_INVALID_PARAMETER;
  overlapped->event_.Reset();
  overlapped->done_ = false;
  overlapped->status_ = STATUS_PENDING;
  overlapped->information_ = 0;
  overlapped->output_ = output;
  overlapped->outputLength_ = outputLength;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ != STATUS_SUCCESS) return broken_;
    // Registered before it is sent: the answer may come before the send
    // returns.
    do {
      id = nextId_++;
    } while (id == 0 || pending_.count(id));
    pending_.emplace(id, overlapped);
    overlapped->id_ = id;
  }
  std::vector<uint8_t> frame;
  ctl::EncodeRequest(&frame, ctl::FrameKind(kind), id, code, input, inputLength, outputLength);
  bool sent;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sent = SendBytes(frame.data(), frame.size());
  }
  if (!sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unless the reader has completed it already, it never went out.
    if (pending_.erase(id)) return STATUS_NO_SUCH_DEVICE;
  }
  return STATUS_PENDING;
}

bool ControlHandle::SendBytes(const uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

void ControlHandle::Complete(Overlapped* overlapped, NTSTATUS status, uint32_t information) {
  overlapped->status_ = status;
  overlapped->information_ = information;
  overlapped->done_ = true;
  overlapped->event_.Set();
}

void ControlHandle::CompleteAll(NTSTATUS status) {
  std::unordered_map<uint32_t, Overlapped*> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broken_ = status;
    left.swap(pending_);
  }
  for (const auto& [id, overlapped] : left) Complete(overlapped, status, 0);
}

void ControlHandle::Receive() {
  std::vector<uint8_t> buffer(2 * size_t(ctl::kMaxFrame));
  size_t used = 0;
  for (;;) {
    const ssize_t n = recv(fd_, buffer.data() + used, buffer.size() - used, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += size_t(n);
    size_t offset = 0;
    bool malformed = false;
    for (;;) {
      ctl::ReplyFrame frame;
      const char* reason = nullptr;
      const ctl::Decoded result = ctl::DecodeReply(buffer.data() + offset, used - offset, &frame, &reason);
      if (result == ctl::Decoded::kNeedMore) break;
      if (result == ctl::Decoded::kMalformed || frame.kind != ctl::kCompleted) {
        DbgPrint("control handle: %s from the host\n", reason ? reason : "a second open answer");
        malformed = true;
        break;
      }
      offset += frame.length;
      Overlapped* overlapped = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(frame.id);
        if (it != pending_.end()) {
          overlapped = it->second;
          pending_.erase(it);
        }
      }
      if (!overlapped) continue;  // cancelled here and answered anyway
      const uint32_t copied = std::min(frame.payloadLength, overlapped->outputLength_);
      if (copied) std::memcpy(overlapped->output_, frame.payload, copied);
      const uint64_t information = std::min<uint64_t>(frame.information, UINT32_MAX);
      Complete(overlapped, frame.status, uint32_t(information));
    }
    if (malformed) break;
    std::memmove(buffer.data(), buffer.data() + offset, used - offset);
    used -= offset;
  }
  bool closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing = closing_;
  }
  CompleteAll(closing ? STATUS_CANCELLED : STATUS_NO_SUCH_DEVICE);
}

// ---------------------------------------------------------------------------

std::string SocketPathFor(std::string_view win32Name) {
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
  const std::string name(value, strnlen(value, std::min<size_t>(length, sizeof(value))));
  if (!IsSafePathComponent(name)) return fallback;
  return std::string(kWin32Prefix) + name;
}

NTSTATUS OpenControlDevice(std::unique_ptr<ControlHandle>* handle, std::string* opened) {
  std::string name = ControlDeviceName();
  NTSTATUS status = ControlHandle::Open(name, handle);
  if (!NT_SUCCESS(status)) {
    name = std::string(kWin32Prefix) + "MORVANE";
    status = ControlHandle::Open(name, handle);
  }
  if (opened) *opened = NT_SUCCESS(status) ? name : std::string();
  return status;
}

}  // namespace platform
