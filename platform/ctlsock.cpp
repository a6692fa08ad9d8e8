#include "platform/ctlsock.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/debug.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/wdm.h"

namespace platform {

// ---------------------------------------------------------------------------
// Frames

namespace ctl {
namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32; }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The checks every frame gets from its first four bytes on.
Decoded CheckLength(const uint8_t* data, size_t size, uint32_t* length, const char** reason) {
  if (size < 4) return Decoded::kNeedMore;
  *length = Get32(data);
  if (*length < kHeaderSize) {
    *reason = "frame shorter than its header";
    return Decoded::kMalformed;
  }
  if (*length > kMaxFrame) {
    *reason = "frame longer than the limit";
    return Decoded::kMalformed;
  }
  return size < kHeaderSize ? Decoded::kNeedMore : Decoded::kFrame;
}

const char* CheckRequestHeader(uint16_t kind, uint16_t flags, uint32_t id, uint32_t code, uint32_t inputLength,
                               uint32_t outputLength, uint32_t length) {
  if (flags != 0) return "reserved flags set";
  if (uint64_t(inputLength) + kHeaderSize != length) return "input length disagrees with the frame length";
  if (outputLength > kMaxPayload) return "output length over the limit";
  switch (kind) {
    case kRead:
      if (inputLength || code) return "read with input or a code";
      break;
    case kWrite:
      if (outputLength || code) return "write with output or a code";
      break;
    case kDeviceControl:
      break;
    case kCancel:
      if (inputLength || outputLength || code) return "cancel with buffers or a code";
      return nullptr;
    default:
      return "unknown frame kind";
  }
  return id == 0 ? "request id 0" : nullptr;
}

}  // namespace

Decoded DecodeRequest(const uint8_t* data, size_t size, RequestFrame* frame, const char** reason) {
  uint32_t length = 0;
  const Decoded early = CheckLength(data, size, &length, reason);
  if (early != Decoded::kFrame) return early;
  const uint16_t kind = Get16(data + 4);
  const uint32_t id = Get32(data + 8);
  const uint32_t code = Get32(data + 12);
  const uint32_t inputLength = Get32(data + 16);
  const uint32_t outputLength = Get32(data + 20);
  if (const char* bad = CheckRequestHeader(kind, Get16(data + 6), id, code, inputLength, outputLength, length)) {
    *reason = bad;
    return Decoded::kMalformed;
  }
  if (size < length) return Decoded::kNeedMore;
  frame->length = length;
  frame->kind = kind;
  frame->id = id;
  frame->code = code;
  frame->inputLength = inputLength;
  frame->outputLength = outputLength;
  frame->payload = data + kHeaderSize;
  return Decoded::kFrame;
}

Decoded DecodeReply(const uint8_t* data, size_t size, ReplyFrame* frame, const char** reason) {
  uint32_t length = 0;
  const Decoded early = CheckLength(data, size, &length, reason);
  if (early != Decoded::kFrame) return early;
  const uint16_t kind = Get16(data + 4);
  const uint32_t id = Get32(data + 8);
  if (Get16(data + 6) != 0) {
    *reason = "reserved flags set";
    return Decoded::kMalformed;
  }
  if (kind == kOpened) {
    if (id != 0 || length != kHeaderSize) {
      *reason = "opened frame with an id or a payload";
      return Decoded::kMalformed;
    }
  } else if (kind == kCompleted) {
    if (id == 0) {
      *reason = "completion without an id";
      return Decoded::kMalformed;
    }
  } else {
    *reason = "unknown frame kind";
    return Decoded::kMalformed;
  }
  if (size < length) return Decoded::kNeedMore;
  frame->length = length;
  frame->kind = kind;
  frame->id = id;
  frame->status = NTSTATUS(Get32(data + 12));
  frame->information = Get64(data + 16);
  frame->payload = data + kHeaderSize;
  frame->payloadLength = length - kHeaderSize;
  return Decoded::kFrame;
}

namespace {

// Appends a frame of `kind` and `id` whose `bodyLength` bytes follow the
// header; the header words from byte 12 on are the caller's to fill in the
// frame it returns.
uint8_t* AppendFrame(std::vector<uint8_t>* out, FrameKind kind, uint32_t id, const void* body, uint32_t bodyLength) {
  const size_t at = out->size();
  out->resize(at + kHeaderSize + bodyLength);
  uint8_t* p = out->data() + at;
  Put32(p, kHeaderSize + bodyLength);
  Put16(p + 4, kind);
  Put16(p + 6, 0);
  Put32(p + 8, id);
  if (bodyLength) std::memcpy(p + kHeaderSize, body, bodyLength);
  return p;
}

}  // namespace

void EncodeRequestHeader(uint8_t* p, FrameKind kind, uint32_t id, uint32_t code, uint32_t inputLength,
                         uint32_t outputLength) {
  Put32(p, kHeaderSize + inputLength);
  Put16(p + 4, kind);
  Put16(p + 6, 0);
  Put32(p + 8, id);
  Put32(p + 12, code);
  Put32(p + 16, inputLength);
  Put32(p + 20, outputLength);
}

void EncodeReplyHeader(uint8_t* p, FrameKind kind, uint32_t id, NTSTATUS status, uint64_t information,
                       uint32_t payloadLength) {
  Put32(p, kHeaderSize + payloadLength);
  Put16(p + 4, kind);
  Put16(p + 6, 0);
  Put32(p + 8, id);
  Put32(p + 12, uint32_t(status));
  Put64(p + 16, information);
}

void EncodeRequest(std::vector<uint8_t>* out, FrameKind kind, uint32_t id, uint32_t code, const void* input,
                   uint32_t inputLength, uint32_t outputLength) {
  uint8_t* p = AppendFrame(out, kind, id, input, inputLength);
  Put32(p + 12, code);
  Put32(p + 16, inputLength);
  Put32(p + 20, outputLength);
}

void EncodeReply(std::vector<uint8_t>* out, FrameKind kind, uint32_t id, NTSTATUS status, uint64_t information,
                 const void* payload, uint32_t payloadLength) {
  uint8_t* p = AppendFrame(out, kind, id, payload, payloadLength);
  Put32(p + 12, uint32_t(status));
  Put64(p + 16, information);
}

}  // namespace ctl

// ---------------------------------------------------------------------------
// The server

namespace {

using namespace ctl;

// A client may keep this many requests pending on one handle; more are
// refused, so that one client cannot make the host hold unbounded buffers.
constexpr size_t kMaxPendingPerHandle = 256;
// Replies a client does not read stop the host reading its requests.
constexpr size_t kOutputHighWater = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kCloseWait = std::chrono::seconds(10);
// The descriptors below the limit that handles never take: the driver and
// the runtime need some of their own (a file, a socket, a pipe) to go on
// working while the handles crowd in. A handle whose descriptor would be
// among them is refused.
constexpr rlim_t kDescriptorHeadroom = 16;
// Connections taken from one listener in one go, so that a crowd at one
// socket does not hold up the handles already open.
constexpr int kAcceptBatch = 64;
// A listener that cannot accept for a reason other than a full descriptor
// table waits for a handle to close, or this long, before it is tried again.
constexpr auto kAcceptRetry = std::chrono::seconds(1);

// A new descriptor is the lowest one free: when it is this near the limit,
// fewer than the headroom are left.
bool InHeadroom(int fd) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return rlim_t(fd) + kDescriptorHeadroom >= limit.rlim_cur;
}

uint8_t MajorOf(uint16_t kind) {
  switch (kind) {
    case kRead: return IRP_MJ_READ;
    case kWrite: return IRP_MJ_WRITE;
    default: return IRP_MJ_DEVICE_CONTROL;
  }
}

struct Watch {
  enum Type { kWake, kListener, kConnection } type;
};

// Adds `fd` to the poll set `epoll` (or changes what it waits for, by `op`);
// its events come back naming `watch`. epoll_ctl's result.
int WatchFd(int epoll, int op, int fd, Watch* watch, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watch;
  return epoll_ctl(epoll, op, fd, &event);
}

struct Listener : Watch {
  std::string name;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

struct Operation;

// The bytes received and not yet taken up. Its storage only grows: the
// room for a read is not cleared each time, and taking up frames moves only
// what is left of a frame to the front.
class InputBuffer {
 public:
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return used_; }
  // Room for `n` more bytes at the end; Grow says how many came.
  uint8_t* Room(size_t n) {
    if (bytes_.size() < used_ + n) bytes_.resize(used_ + n);
    return bytes_.data() + used_;
  }
  void Grow(size_t n) { used_ += n; }
  void Consume(size_t n) {
    if (n < used_) std::memmove(bytes_.data(), bytes_.data() + n, used_ - n);
    used_ -= n;
  }
  void Clear() { used_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

struct Connection : Watch, std::enable_shared_from_this<Connection> {
  std::shared_ptr<ControlSocketServer::Core> core;
  std::string name;
  FILE_OBJECT* file = nullptr;

  // The I/O thread's alone.
  InputBuffer input;
  uint32_t events = 0;

  bool attended = false;  // in the server's attention list (under its mutex)

  std::mutex mutex;  // guards what follows
  int fd = -1;
  std::vector<uint8_t> output;
  size_t outputSent = 0;
  bool sendFailed = false;
  // Few at a time (at most kMaxPendingPerHandle): a list costs no
  // allocation per request.
  std::vector<std::pair<uint32_t, Operation*>> pending;
  // While the I/O thread takes up a batch of requests: replies only collect,
  // and go out together at its end.
  bool batching = false;
  bool createDone = false;
  NTSTATUS createStatus = STATUS_PENDING;
  bool disconnected = false;
  bool cleanupSent = false;
  bool cleanupDone = false;
  bool closeSent = false;
  bool finished = false;

  bool OpenLocked() const { return createDone && NT_SUCCESS(createStatus) && !disconnected; }
  bool Open() {
    std::lock_guard<std::mutex> lock(mutex);
    return OpenLocked();
  }
  size_t Backlog() const { return output.size() - outputSent; }
  bool PendingLocked(uint32_t id) const {
    for (const auto& [pendingId, operation] : pending)
      if (pendingId == id) return true;
    return false;
  }
  void ForgetPendingLocked(uint32_t id) {
    for (size_t i = 0; i < pending.size(); ++i) {
      if (pending[i].first != id) continue;
      pending[i] = pending.back();
      pending.pop_back();
      return;
    }
  }
};

// One IRP the host issued for a handle.
struct Operation {
  std::shared_ptr<Connection> connection;
  IRP* irp = nullptr;
  uint32_t id = 0;
  uint8_t major = 0;
  std::vector<uint8_t> output;
  // The dispatch call and the completion: the IRP goes with the later one.
  std::atomic<int> references{2};
};

void Release(Operation* operation) {
  if (--operation->references == 0) {
    IoFreeIrp(operation->irp);
    delete operation;
  }
}

void Log(const std::string& name, const char* what) { DbgPrint("control socket %s: %s\n", name.c_str(), what); }

// Under the connection's mutex: sends what is queued without blocking. True
// when bytes are left over (the I/O thread then waits for room).
bool FlushLocked(Connection* connection) {
  while (connection->fd >= 0 && connection->outputSent < connection->output.size()) {
    const ssize_t n = send(connection->fd, connection->output.data() + connection->outputSent,
                           connection->output.size() - connection->outputSent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      connection->outputSent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) connection->sendFailed = true;
      break;
    }
  }
  if (connection->outputSent == connection->output.size()) {
    connection->output.clear();
    connection->outputSent = 0;
  }
  return connection->Backlog() > 0 || connection->sendFailed;
}

// Under the connection's mutex: the pending requests with id `id` (0: all),
// each held once more so that it stays while it is cancelled.
std::vector<Operation*> HoldPendingLocked(Connection* connection, uint32_t id) {
  std::vector<Operation*> held;
  for (const auto& [pendingId, operation] : connection->pending) {
    if (id != 0 && pendingId != id) continue;
    ++operation->references;
    held.push_back(operation);
  }
  return held;
}

// Outside the connection's mutex: a cancel routine completes the request at
// once, and the completion takes that mutex.
void CancelHeld(const std::vector<Operation*>& held) {
  for (Operation* operation : held) {
    IoCancelIrp(operation->irp);
    Release(operation);
  }
}

// Under the connection's mutex: appends a reply to what goes out, and sends
// at once unless a batch is being taken up. True when bytes are left over.
bool QueueReplyLocked(Connection* connection, FrameKind kind, uint32_t id, NTSTATUS status, uint64_t information,
                      const void* payload, uint32_t payloadLength) {
  if (connection->disconnected) return false;
  std::vector<uint8_t>& output = connection->output;
  const size_t at = output.size();
  output.resize(at + kHeaderSize + payloadLength);
  EncodeReplyHeader(output.data() + at, kind, id, status, information, payloadLength);
  if (payloadLength) std::memcpy(output.data() + at + kHeaderSize, payload, payloadLength);
  if (connection->batching) return false;
  return FlushLocked(connection);
}

}  // namespace

struct ControlSocketServer::Core : std::enable_shared_from_this<Core> {
  enum class CommandKind { kAdd, kRemove, kStopAll, kExit };
  struct Command {
    CommandKind kind;
    std::string name;
  };

  ~Core() {
    if (epoll >= 0) close(epoll);
    if (wake >= 0) close(wake);
    if (runDirectoryFd >= 0) close(runDirectoryFd);
    if (spareFd >= 0) close(spareFd);
  }

  void Post(Command command) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    commands.push_back(std::move(command));
    Wake();
  }

  void Attend(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped || connection->attended) return;
    connection->attended = true;
    attention.push_back(connection);
    Wake();
  }

  // A handle left behind by Stop finishes on its own; nothing keeps it.
  void Retire(const std::shared_ptr<Connection>& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    retired.push_back(connection);
    Wake();
  }

  // Under `mutex`.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake, &one, sizeof(one));
  }

  void Run();
  void HandleEvent(const epoll_event& event);
  bool RunCommandsAndAttention();

  void AddListener(const std::string& name);
  void RemoveListener(const std::string& name);
  void Accept(Listener* listener);
  void OpenHandle(const std::string& name, int fd);
  size_t Handles() const {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
  }
  // Out of descriptors: gives up the spare one for a moment to take the
  // next connection and refuse it. True when one was taken (errno is
  // accept's otherwise).
  bool AcceptOnSpare(Listener* listener);
  void TakeSpare();
  void RefuseNewcomer(const Listener& listener, int fd, const std::string& why);
  void EndRefusals(const Listener& listener);
  // A listener that cannot accept would wake the loop again at once:
  // every listener rests until a handle closes or a while has passed.
  void PauseListening(const Listener& listener, int error);
  void ResumeListeningIfDue();

  void OnReadable(Connection* connection, uint32_t events);
  void OnWritable(Connection* connection);
  // Sends what is queued, then takes up the requests that wait; a connection
  // whose sending failed (or, with `closeRefused`, whose open was refused)
  // is closed instead.
  void FlushAndReadOn(Connection* connection, bool closeRefused);
  void ProcessInput(Connection* connection);
  void TakeUpRequests(Connection* connection);
  void HandleFrame(Connection* connection, const RequestFrame& frame);
  void CancelRequests(Connection* connection, uint32_t id);
  void Refuse(Connection* connection, uint32_t id, NTSTATUS status);
  void Disconnect(Connection* connection, const char* why);
  void Attention(Connection* connection);
  void UpdateInterest(Connection* connection);

  std::string runDirectory;
  int runDirectoryFd = -1;
  int epoll = -1;
  int wake = -1;
  size_t maxHandles = kDefaultMaxHandles;

  // The I/O thread's alone.
  int spareFd = -1;
  bool refusing = false;  // since the first refusal, until a connection is let in
  uint64_t refusals = 0;
  bool listening = true;
  bool handleClosed = false;  // since the listeners were paused
  std::chrono::steady_clock::time_point pausedAt;

  Watch wakeWatch{Watch::kWake};
  std::thread thread;
  uint32_t nextTemporary = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Command> commands;
  std::vector<std::shared_ptr<Connection>> attention;
  std::vector<std::shared_ptr<Connection>> retired;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  bool stopped = false;
};

namespace {

using Core = ControlSocketServer::Core;

void Advance(const std::shared_ptr<Connection>& connection);

void OnOperationDone(IRP* irp, void* context);

// An IRP of `major` for the connection's handle, with room for
// `outputLength` bytes of reply; its completion comes to OnOperationDone.
Operation* NewOperation(std::shared_ptr<Connection> connection, uint8_t major, uint32_t id, uint32_t code,
                        const void* input, uint32_t inputLength, uint32_t outputLength) {
  auto* operation = new Operation;
  operation->connection = std::move(connection);
  operation->id = id;
  operation->major = major;
  operation->output.resize(outputLength);
  operation->irp = IoBuildHandleRequest(operation->connection->file, major, code, input, inputLength,
                                        operation->output.data(), outputLength);
  operation->irp->CompletionRoutine = OnOperationDone;
  operation->irp->CompletionContext = operation;
  return operation;
}

// Hands the operation to the device; the dispatch call's reference goes
// after it.
void Dispatch(Operation* operation) {
  IoCallHandleDevice(operation->connection->file, operation->irp);
  Release(operation);
}

void Issue(const std::shared_ptr<Connection>& connection, uint8_t major) {
  Dispatch(NewOperation(connection, major, 0, 0, nullptr, 0, 0));
}

void Finish(const std::shared_ptr<Connection>& connection) {
  IoCloseFileObject(connection->file);
  connection->file = nullptr;
  connection->core->Retire(connection);
}

// The close-down road after a disconnect: cleanup once the create is done,
// close once cleanup and every request are done. Runs wherever the last of
// these completes.
void Advance(const std::shared_ptr<Connection>& connection) {
  enum { kNothing, kCleanup, kClose, kFinish } next = kNothing;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (!connection->createDone || !connection->disconnected || connection->finished) return;
    if (!NT_SUCCESS(connection->createStatus)) {
      // A handle that never opened gets neither cleanup nor close.
      connection->finished = true;
      next = kFinish;
    } else if (!connection->cleanupSent) {
      connection->cleanupSent = true;
      next = kCleanup;
    } else if (connection->cleanupDone && connection->pending.empty() && !connection->closeSent) {
      connection->closeSent = true;
      next = kClose;
    }
  }
  if (next == kCleanup) Issue(connection, IRP_MJ_CLEANUP);
  if (next == kClose) Issue(connection, IRP_MJ_CLOSE);
  if (next == kFinish) Finish(connection);
}

void CreateDone(const std::shared_ptr<Connection>& connection, NTSTATUS status) {
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->createDone = true;
    connection->createStatus = status;
    QueueReplyLocked(connection.get(), kOpened, 0, status, 0, nullptr, 0);
  }
  // The I/O thread takes up the requests that came meanwhile, or closes a
  // handle whose open failed.
  connection->core->Attend(connection);
  Advance(connection);
}

void RequestDone(const std::shared_ptr<Connection>& connection, Operation* operation, IRP* irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  const uint64_t information = irp->IoStatus.Information;
  uint32_t payload = 0;
  if (operation->major != IRP_MJ_WRITE && !NT_ERROR(status))
    payload = uint32_t(std::min<uint64_t>(information, operation->output.size()));
  bool attend;
  bool closingIdle;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->ForgetPendingLocked(operation->id);
    attend = QueueReplyLocked(connection.get(), kCompleted, operation->id, status, information,
                              operation->output.data(), payload);
    closingIdle = connection->disconnected && connection->pending.empty();
  }
  if (attend) connection->core->Attend(connection);
  if (closingIdle) Advance(connection);
}

void OnOperationDone(IRP* irp, void* context) {
  auto* operation = static_cast<Operation*>(context);
  const std::shared_ptr<Connection> connection = operation->connection;
  switch (operation->major) {
    case IRP_MJ_CREATE:
      CreateDone(connection, irp->IoStatus.Status);
      break;
    case IRP_MJ_CLEANUP: {
      {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->cleanupDone = true;
      }
      Advance(connection);
      break;
    }
    case IRP_MJ_CLOSE:
      Finish(connection);
      break;
    default:
      RequestDone(connection, operation, irp);
      break;
  }
  Release(operation);
}

}  // namespace

// ---------------------------------------------------------------------------
// The I/O thread

void Core::Run() {
  SetCurrentThreadName("morvane-ctl");
  // This thread holds nothing of the driver's while it sends requests: a
  // queued request whose work item is idle runs here, and its reply goes
  // out with the others of the same batch.
  IoRunQueuedRequestsHere(true);
  epoll_event events[64];
  for (;;) {
    const int timeout = listening ? -1 : int(std::chrono::milliseconds(kAcceptRetry).count());
    const int n = epoll_wait(epoll, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      DbgPrint("control socket: epoll_wait failed: %s\n", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) HandleEvent(events[i]);
    if (!RunCommandsAndAttention()) return;
    ResumeListeningIfDue();
  }
}

void Core::HandleEvent(const epoll_event& event) {
  auto* watch = static_cast<Watch*>(event.data.ptr);
  switch (watch->type) {
    case Watch::kWake: {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake, &count, sizeof(count));
      break;
    }
    case Watch::kListener:
      Accept(static_cast<Listener*>(watch));
      break;
    case Watch::kConnection: {
      auto* connection = static_cast<Connection*>(watch);
      if (event.events & EPOLLOUT) OnWritable(connection);
      if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(connection, event.events);
      break;
    }
  }
}

// After a batch of events, so that nothing a batch may still point at goes
// away in the middle of it. False once told to exit.
bool Core::RunCommandsAndAttention() {
  std::deque<Command> todo;
  std::vector<std::shared_ptr<Connection>> attend;
  {
    std::lock_guard<std::mutex> lock(mutex);
    todo.swap(commands);
    attend.swap(attention);
    for (const auto& connection : attend) connection->attended = false;
  }
  bool exit = false;
  for (const Command& command : todo) {
    switch (command.kind) {
      case CommandKind::kAdd:
        AddListener(command.name);
        break;
      case CommandKind::kRemove:
        RemoveListener(command.name);
        break;
      case CommandKind::kStopAll: {
        std::vector<std::string> names;
        for (const auto& [name, listener] : listeners) names.push_back(name);
        for (const std::string& name : names) RemoveListener(name);
        std::vector<std::shared_ptr<Connection>> all;
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& [key, connection] : connections) all.push_back(connection);
        }
        for (const auto& connection : all) Disconnect(connection.get(), nullptr);
        break;
      }
      case CommandKind::kExit:
        exit = true;
        break;
    }
  }
  for (const auto& connection : attend) Attention(connection.get());
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& connection : retired) connections.erase(connection.get());
    if (!retired.empty()) {
      handleClosed = true;
      changed.notify_all();
    }
    retired.clear();
  }
  return !exit;
}

void Core::AddListener(const std::string& name) {
  if (listeners.count(name)) return;
  if (!IsSafePathComponent(name)) {
    Log(name, "not a safe file name; not served");
    return;
  }
  // Serial ports are reached through their pseudo-terminals.
  if (IoGetLinkDeviceType("\\DosDevices\\" + name) == FILE_DEVICE_SERIAL_PORT) return;
  auto listener = std::make_unique<Listener>();
  listener->type = Watch::kListener;
  listener->name = name;
  // Bound under a temporary name and renamed into place, so that the socket
  // never exists with a wider mode and a stale one is replaced at once. The
  // run directory is named through its descriptor: a socket address holds
  // little more than 100 bytes, a state directory's path may not.
  const std::string temporary = ".ctl-" + std::to_string(getpid()) + "-" + std::to_string(nextTemporary++);
  const std::string bound = "/proc/self/fd/" + std::to_string(runDirectoryFd) + "/" + temporary;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (bound.size() >= sizeof(address.sun_path)) {
    Log(name, "socket address too long; not served");
    return;
  }
  std::memcpy(address.sun_path, bound.c_str(), bound.size() + 1);
  listener->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct stat st {};
  if (listener->fd < 0 || bind(listener->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      fchmodat(runDirectoryFd, temporary.c_str(), 0660, 0) != 0 || listen(listener->fd, SOMAXCONN) != 0 ||
      renameat(runDirectoryFd, temporary.c_str(), runDirectoryFd, name.c_str()) != 0 ||
      fstatat(runDirectoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    DbgPrint("control socket %s: cannot serve it in %s: %s\n", name.c_str(), runDirectory.c_str(),
             std::strerror(errno));
    unlinkat(runDirectoryFd, temporary.c_str(), 0);
    if (listener->fd >= 0) close(listener->fd);
    return;
  }
  listener->device = st.st_dev;
  listener->inode = st.st_ino;
  WatchFd(epoll, EPOLL_CTL_ADD, listener->fd, listener.get(), listening ? uint32_t(EPOLLIN) : 0u);
  std::lock_guard<std::mutex> lock(mutex);
  listeners.emplace(name, std::move(listener));
}

void Core::RemoveListener(const std::string& name) {
  // Only this thread changes the listeners; it reads them without the lock.
  auto it = listeners.find(name);
  if (it == listeners.end()) return;
  const Listener& listener = *it->second;
  epoll_ctl(epoll, EPOLL_CTL_DEL, listener.fd, nullptr);
  close(listener.fd);
  // Only the socket this server made: the name may belong to another by now.
  struct stat st {};
  if (fstatat(runDirectoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == listener.device &&
      st.st_ino == listener.inode)
    unlinkat(runDirectoryFd, name.c_str(), 0);
  // The name leaves Served() only now, so that whoever saw it go finds its
  // socket gone too (as a name comes only once its socket is in place).
  std::lock_guard<std::mutex> lock(mutex);
  listeners.erase(it);
}

void Core::Accept(Listener* listener) {
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (Handles() >= maxHandles) {
        RefuseNewcomer(*listener, fd, "the handle limit (" + std::to_string(maxHandles) + ") is reached");
        continue;
      }
      if (InHeadroom(fd)) {
        RefuseNewcomer(*listener, fd,
                       "out of descriptors (the last " + std::to_string(kDescriptorHeadroom) + " are kept)");
        continue;
      }
      EndRefusals(*listener);
      OpenHandle(listener->name, fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if ((errno == EMFILE || errno == ENFILE) && AcceptOnSpare(listener)) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    PauseListening(*listener, errno);
    return;
  }
}

bool Core::AcceptOnSpare(Listener* listener) {
  if (spareFd < 0) return false;
  const std::string why = std::string("out of descriptors (") + std::strerror(errno) + ")";
  close(spareFd);
  spareFd = -1;
  const int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int error = errno;
  if (fd >= 0) RefuseNewcomer(*listener, fd, why);
  TakeSpare();
  errno = error;
  return fd >= 0;
}

void Core::TakeSpare() {
  if (spareFd < 0) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Core::RefuseNewcomer(const Listener& listener, int fd, const std::string& why) {
  if (!refusing) {
    DbgPrint("control socket %s: %s; new connections are refused until a handle closes\n", listener.name.c_str(),
             why.c_str());
    refusing = true;
  }
  ++refusals;
  std::vector<uint8_t> frame;
  EncodeReply(&frame, kOpened, 0, STATUS_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
  [[maybe_unused]] ssize_t n = send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

void Core::EndRefusals(const Listener& listener) {
  if (!refusing) return;
  DbgPrint("control socket %s: new connections are let in again (%llu refused meanwhile)\n", listener.name.c_str(),
           static_cast<unsigned long long>(refusals));
  refusing = false;
  refusals = 0;
}

void Core::PauseListening(const Listener& listener, int error) {
  if (!listening) return;
  DbgPrint("control socket %s: cannot accept: %s; listening again once a handle closes\n", listener.name.c_str(),
           std::strerror(error));
  for (const auto& [name, each] : listeners) WatchFd(epoll, EPOLL_CTL_MOD, each->fd, each.get(), 0);
  listening = false;
  handleClosed = false;
  pausedAt = std::chrono::steady_clock::now();
}

void Core::ResumeListeningIfDue() {
  if (listening || (!handleClosed && std::chrono::steady_clock::now() - pausedAt < kAcceptRetry)) return;
  TakeSpare();
  for (const auto& [name, each] : listeners) WatchFd(epoll, EPOLL_CTL_MOD, each->fd, each.get(), EPOLLIN);
  listening = true;
}

void Core::OpenHandle(const std::string& name, int fd) {
  FILE_OBJECT* file = nullptr;
  const NTSTATUS status = IoOpenDevice("\\DosDevices\\" + name, &file);
  if (!NT_SUCCESS(status)) {
    std::vector<uint8_t> frame;
    EncodeReply(&frame, kOpened, 0, status, 0, nullptr, 0);
    [[maybe_unused]] ssize_t n = send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    return;
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
    file->Credentials.Known = true;
    file->Credentials.ProcessId = peer.pid;
    file->Credentials.UserId = peer.uid;
    file->Credentials.GroupId = peer.gid;
  }
  auto connection = std::make_shared<Connection>();
  connection->type = Watch::kConnection;
  connection->core = shared_from_this();
  connection->name = name;
  connection->file = file;
  connection->fd = fd;
  connection->events = EPOLLIN;
  {
    std::lock_guard<std::mutex> lock(mutex);
    connections.emplace(connection.get(), connection);
  }
  WatchFd(epoll, EPOLL_CTL_ADD, fd, connection.get(), EPOLLIN);
  Issue(connection, IRP_MJ_CREATE);
}

void Core::OnReadable(Connection* connection, uint32_t events) {
  if (connection->disconnected) return;
  // Before the open is answered requests only collect, up to one frame.
  if (!connection->Open() && connection->input.Size() >= kMaxFrame) {
    if (events & (EPOLLHUP | EPOLLERR)) Disconnect(connection, nullptr);
    return;
  }
  const ssize_t n = recv(connection->fd, connection->input.Room(kReadChunk), kReadChunk, MSG_DONTWAIT);
  if (n > 0) connection->input.Grow(size_t(n));
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    Disconnect(connection, nullptr);
    return;
  }
  if (connection->Open()) ProcessInput(connection);
  UpdateInterest(connection);
}

void Core::OnWritable(Connection* connection) { FlushAndReadOn(connection, false); }

void Core::FlushAndReadOn(Connection* connection, bool closeRefused) {
  bool failed;
  bool refused;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    FlushLocked(connection);
    failed = connection->sendFailed;
    refused = closeRefused && connection->createDone && !NT_SUCCESS(connection->createStatus);
  }
  if (failed || refused) {
    Disconnect(connection, nullptr);
    return;
  }
  // Requests held back while the replies piled up, or while the open was
  // under way.
  if (connection->Open()) ProcessInput(connection);
  UpdateInterest(connection);
}

void Core::ProcessInput(Connection* connection) {
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->batching = true;
  }
  TakeUpRequests(connection);
  bool failed;
  {
    // The replies of the batch (those completed at once) leave in one send.
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->batching = false;
    FlushLocked(connection);
    failed = connection->sendFailed;
  }
  if (failed) Disconnect(connection, nullptr);
}

void Core::TakeUpRequests(Connection* connection) {
  size_t offset = 0;
  while (!connection->disconnected) {
    {
      std::lock_guard<std::mutex> lock(connection->mutex);
      // A batch that piles up sends early; only replies the client does not
      // read hold the requests back.
      if (connection->Backlog() >= kOutputHighWater) FlushLocked(connection);
      if (connection->Backlog() >= kOutputHighWater || connection->sendFailed) break;
    }
    RequestFrame frame;
    const char* reason = nullptr;
    const Decoded result =
        DecodeRequest(connection->input.Data() + offset, connection->input.Size() - offset, &frame, &reason);
    if (result == Decoded::kNeedMore) break;
    if (result == Decoded::kMalformed) {
      Disconnect(connection, reason);
      return;
    }
    HandleFrame(connection, frame);
    offset += frame.length;
  }
  if (!connection->disconnected)
    connection->input.Consume(offset);
}

void Core::Refuse(Connection* connection, uint32_t id, NTSTATUS status) {
  std::lock_guard<std::mutex> lock(connection->mutex);
  QueueReplyLocked(connection, kCompleted, id, status, 0, nullptr, 0);
}

void Core::HandleFrame(Connection* connection, const RequestFrame& frame) {
  if (frame.kind == kCancel) {
    CancelRequests(connection, frame.id);
    return;
  }
  bool duplicate;
  bool full;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    duplicate = connection->PendingLocked(frame.id);
    full = connection->pending.size() >= kMaxPendingPerHandle;
  }
  if (duplicate) {
    // Two requests with one id could not be told apart in the replies.
    Disconnect(connection, "request id already pending");
    return;
  }
  if (full) {
    Refuse(connection, frame.id, STATUS_INSUFFICIENT_RESOURCES);
    return;
  }
  if (IoDeviceDeletePending(connection->file)) {
    Refuse(connection, frame.id, STATUS_DELETE_PENDING);
    return;
  }
  Operation* operation = NewOperation(connection->shared_from_this(), MajorOf(frame.kind), frame.id, frame.code,
                                      frame.payload, frame.inputLength, frame.outputLength);
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->pending.emplace_back(frame.id, operation);
  }
  Dispatch(operation);
}

void Core::CancelRequests(Connection* connection, uint32_t id) {
  std::vector<Operation*> cancel;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    cancel = HoldPendingLocked(connection, id);
  }
  CancelHeld(cancel);
}

void Core::Disconnect(Connection* connection, const char* why) {
  if (why) Log(connection->name, (std::string(why) + "; the connection is closed").c_str());
  std::vector<Operation*> cancel;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->disconnected) return;
    connection->disconnected = true;
    epoll_ctl(epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
    close(connection->fd);
    connection->fd = -1;
    connection->output.clear();
    connection->outputSent = 0;
    cancel = HoldPendingLocked(connection, 0);
  }
  connection->input.Clear();
  CancelHeld(cancel);
  Advance(connection->shared_from_this());
}

void Core::Attention(Connection* connection) {
  if (!connection->disconnected) FlushAndReadOn(connection, true);
}

void Core::UpdateInterest(Connection* connection) {
  uint32_t wanted = 0;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->disconnected) return;
    const bool backlog = connection->Backlog() > 0;
    const bool heldBack = connection->Backlog() >= kOutputHighWater ||
                          (!connection->OpenLocked() && connection->input.Size() >= kMaxFrame);
    if (!heldBack) wanted |= EPOLLIN;
    if (backlog) wanted |= EPOLLOUT;
    if (wanted == connection->events) return;
    WatchFd(epoll, EPOLL_CTL_MOD, connection->fd, connection, wanted);
    connection->events = wanted;
  }
}

// ---------------------------------------------------------------------------

ControlSocketServer::ControlSocketServer(size_t maxHandles) : maxHandles_(maxHandles) {}

ControlSocketServer::~ControlSocketServer() { Stop(); }

bool ControlSocketServer::Start(const std::string& runDirectory, std::string* error) {
  if (core_) {
    *error = "already started";
    return false;
  }
  auto core = std::make_shared<Core>();
  core->runDirectory = runDirectory;
  core->maxHandles = maxHandles_;
  core->TakeSpare();
  core->runDirectoryFd = open(runDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (core->runDirectoryFd < 0) {
    *error = "no run directory " + runDirectory + ": " + std::strerror(errno);
    return false;
  }
  core->epoll = epoll_create1(EPOLL_CLOEXEC);
  core->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->epoll < 0 || core->wake < 0 ||
      WatchFd(core->epoll, EPOLL_CTL_ADD, core->wake, &core->wakeWatch, EPOLLIN) != 0) {
    *error = std::string("cannot set up the I/O thread's poll: ") + std::strerror(errno);
    return false;
  }
  core->thread = std::thread([raw = core.get()] { raw->Run(); });
  core_ = core;
  observer_ = ObserveSymbolicLinks([core](const std::string& name, bool created) {
    core->Post({created ? Core::CommandKind::kAdd : Core::CommandKind::kRemove, name});
  });
  return true;
}

void ControlSocketServer::Stop() {
  if (!core_) return;
  StopObservingSymbolicLinks(observer_);
  core_->Post({Core::CommandKind::kStopAll, {}});
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (!core_->changed.wait_for(lock, kCloseWait, [&] { return core_->connections.empty(); }))
      DbgPrint("control socket: %zu handle(s) still closing; left behind\n", core_->connections.size());
  }
  core_->Post({Core::CommandKind::kExit, {}});
  core_->thread.join();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->stopped = true;
    // Handles left behind must not keep the server alive through it.
    core_->connections.clear();
    core_->attention.clear();
    core_->retired.clear();
  }
  core_.reset();
}

size_t ControlSocketServer::Connections() const {
  if (!core_) return 0;
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->connections.size();
}

std::vector<std::string> ControlSocketServer::Served() const {
  std::vector<std::string> names;
  if (!core_) return names;
  std::lock_guard<std::mutex> lock(core_->mutex);
  for (const auto& [name, listener] : core_->listeners) names.push_back(name);
  return names;
}

}  // namespace platform
