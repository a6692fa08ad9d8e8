// ctest-labels: device mainroad
// The control socket end to end: a device of the driver served by the host's
// socket server in this process, used through the client library from client
// processes, this program started again (open and close, device control, a
// read completed later, cancellation on close, 200 handles, a client killed
// with SIGKILL), hostile frames on raw connections, sockets that come and go
// with their links, and the client's rules for finding the device.
#include "platform/ctlsock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/system/ntdevice.h"
#include "platform/ctlclient.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using namespace platform;

constexpr uint32_t kEcho = CTL_CODE(0x8001, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kQueuedEcho = CTL_CODE(0x8001, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kWait = CTL_CODE(0x8001, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kUnknown = CTL_CODE(0x8001, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Only a broken server or client gets near this; the tests never wait for
// time to pass.
constexpr auto kBound = std::chrono::seconds(60);

// Looks again every millisecond; `closely` looks again at once, for a
// state that may last only a moment.
template <class Predicate>
bool WaitFor(Predicate done, bool closely = false) {
  const auto giveUp = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    if (closely)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The test device: echoes device control, keeps reads and waits pending
// until the test completes or the client cancels them.

class EchoDevice : public DriverDevice, public HeapObject {
 public:
  explicit EchoDevice(DEVICE_OBJECT* deviceObject) : DriverDevice(deviceObject) {}
  const IrpDispatchTable* GetDispatchTable() const override { return &kTable; }

  // Completes the oldest pending read with `data` on WorkerThread.
  bool CompleteRead(const std::string& data) {
    IRP* irp = reads.Pop();
    if (!irp) return false;
    IrpContext context(irp);
    if (void* out = context.GetOutputBuffer(uint32_t(data.size()), STATUS_INSUFFICIENT_RESOURCES))
      std::memcpy(out, data.data(), data.size());
    QueueIrpCompletion(irp);
    return true;
  }

  std::atomic<int> opens{0};
  std::atomic<int> cleanups{0};
  std::atomic<int> closes{0};
  std::atomic<int> pendingAtCleanup{0};
  std::atomic<bool> refuseOpens{false};
  std::mutex mutex;
  std::vector<PeerCredentials> peers;
  std::string written;
  IrpList reads;
  IrpList waits;

  static const IrpDispatchRow kRows[];
  static const IrpDispatchTable kTable;

 private:
  void OnCreate(IrpContext& context) {
    if (refuseOpens) {
      context.SetStatus(STATUS_ACCESS_DENIED);
      return;
    }
    ++opens;
    std::lock_guard<std::mutex> lock(mutex);
    peers.push_back(context.Stack()->FileObject->Credentials);
  }
  void OnCleanup(IrpContext&) {
    // The host cancels a handle's requests before its cleanup.
    pendingAtCleanup += !reads.IsEmpty() + !waits.IsEmpty();
    ++cleanups;
  }
  void OnClose(IrpContext&) { ++closes; }
  void OnEcho(IrpContext& context) {
    const uint32_t n = std::min(context.GetInputLength(), context.GetOutputLength());
    const void* in = context.GetInputBuffer(n, STATUS_INVALID_PARAMETER);
    if (!in) return;
    std::string copy(static_cast<const char*>(in), n);
    if (void* out = context.GetOutputBuffer(n, STATUS_INSUFFICIENT_RESOURCES)) std::memcpy(out, copy.data(), n);
  }
  void OnRead(IrpContext& context) { reads.Push(context); }
  void OnWait(IrpContext& context) { waits.Push(context); }
  void OnWrite(IrpContext& context) {
    const uint32_t n = context.GetInputLength();
    const void* in = context.GetInputBuffer(n, STATUS_INVALID_PARAMETER);
    if (!in) return;
    std::lock_guard<std::mutex> lock(mutex);
    written.append(static_cast<const char*>(in), n);
    context.Irp()->IoStatus.Information = n;
  }
};

const IrpDispatchRow EchoDevice::kRows[] = {
    Row<&EchoDevice::OnCreate>(IRP_MJ_CREATE, kAnyCode, kImmediate),
    Row<&EchoDevice::OnCleanup>(IRP_MJ_CLEANUP, kAnyCode, kQueued),
    Row<&EchoDevice::OnClose>(IRP_MJ_CLOSE, kAnyCode, kQueued),
    Row<&EchoDevice::OnEcho>(IRP_MJ_DEVICE_CONTROL, kEcho, kImmediate),
    Row<&EchoDevice::OnEcho>(IRP_MJ_DEVICE_CONTROL, kQueuedEcho, kQueued),
    Row<&EchoDevice::OnWait>(IRP_MJ_DEVICE_CONTROL, kWait, kQueued),
    Row<&EchoDevice::OnRead>(IRP_MJ_READ, kAnyCode, kQueued),
    Row<&EchoDevice::OnWrite>(IRP_MJ_WRITE, kAnyCode, kQueued),
    EndOfTable(),
};
const IrpDispatchTable EchoDevice::kTable = {&DriverDevice::kDispatchTable, EchoDevice::kRows};

// ---------------------------------------------------------------------------
// Client processes and the pipes to talk to them.
//
// A client is this program started afresh, not a fork of it: a child forked
// from this process (where the server's threads run) inherits every lock
// another thread held at that moment, the allocator's among them, with
// nobody left to release it, and can hang on its first allocation.

// Where a client finds its pipes: it writes to the parent on one, reads
// from the parent on the other.
constexpr int kToParentFd = 3;
constexpr int kFromParentFd = 4;
// Above both, so that putting one pipe end in place cannot overwrite the
// other before it is placed.
constexpr int kAboveClientFds = 10;
constexpr const char* kClientFlag = "--control-socket-client";

bool SendByte(int fd, char c) { return write(fd, &c, 1) == 1; }

// The next byte, or 0 when none comes.
char ReceiveByte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(std::chrono::milliseconds(kBound).count())) != 1) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

// What a client does; its result becomes the exit code (0: all went as
// expected, else the number of the check that failed).
using ClientBody = int (*)(const std::string& name);

int OpenControlAndClose(const std::string& name) {
  std::unique_ptr<ControlHandle> handle;
  if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  char out[16] = {};
  uint32_t n = 0;
  if (handle->DeviceIoControl(kEcho, "hello", 5, out, sizeof(out), &n) != STATUS_SUCCESS) return 2;
  if (n != 5 || std::string(out, 5) != "hello") return 3;
  // The method bits do not matter; a queued row answers the same.
  if (handle->DeviceIoControl(kQueuedEcho | METHOD_NEITHER, "queued", 6, out, 3, &n) != STATUS_SUCCESS) return 4;
  if (n != 3 || std::string(out, 3) != "que") return 5;
  if (handle->DeviceIoControl(kUnknown, "x", 1, out, 1, &n) != STATUS_INVALID_PARAMETER) return 6;
  if (handle->WriteFile("abc", 3, &n) != STATUS_SUCCESS || n != 3) return 7;
  if (handle->DeviceIoControl(kEcho, nullptr, 0, nullptr, 0, &n) != STATUS_SUCCESS || n != 0) return 8;
  return 0;
}

int ReadLaterAndCancel(const std::string& name) {
  std::unique_ptr<ControlHandle> handle;
  if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  char data[32] = {};
  Overlapped read;
  if (handle->ReadFile(data, sizeof(data), &read) != STATUS_PENDING) return 2;
  // Requests behind the pending one are answered first.
  char out[4] = {};
  uint32_t n = 0;
  if (handle->DeviceIoControl(kQueuedEcho, "ping", 4, out, 4, &n) != STATUS_SUCCESS || n != 4) return 3;
  if (read.Done()) return 4;
  if (!SendByte(kToParentFd, 'r')) return 13;
  if (read.Wait() != STATUS_SUCCESS || read.Information() != 7 || std::string(data, 7) != "message") return 5;

  // CancelIo ends what is pending, on the host.
  Overlapped wait, second;
  if (handle->DeviceIoControl(kWait, "w", 1, out, 4, &wait) != STATUS_PENDING) return 6;
  if (handle->ReadFile(data, sizeof(data), &second) != STATUS_PENDING) return 7;
  if (handle->CancelIo() != STATUS_SUCCESS) return 8;
  if (wait.Wait() != STATUS_CANCELLED || second.Wait() != STATUS_CANCELLED) return 9;
  // One request cancelled alone.
  Overlapped third;
  if (handle->ReadFile(data, sizeof(data), &third) != STATUS_PENDING) return 10;
  if (handle->DeviceIoControl(kEcho, "x", 1, out, 1, &n) != STATUS_SUCCESS) return 11;  // third is queued by now
  if (handle->CancelIoEx(&third) != STATUS_SUCCESS || third.Wait() != STATUS_CANCELLED) return 12;
  return 0;
}

int CloseWithRequestsPending(const std::string& name) {
  std::unique_ptr<ControlHandle> handle;
  if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  char data[3][8];
  char out[4];
  Overlapped reads[3], wait;
  for (int i = 0; i < 3; ++i)
    if (handle->ReadFile(data[i], 8, &reads[i]) != STATUS_PENDING) return 2;
  if (handle->DeviceIoControl(kWait, "w", 1, out, 4, &wait) != STATUS_PENDING) return 3;
  if (!SendByte(kToParentFd, 'p')) return 7;
  if (ReceiveByte(kFromParentFd) != 'c') return 4;
  handle.reset();
  for (Overlapped& read : reads)
    if (!read.Done() || read.Status() != STATUS_CANCELLED) return 5;
  if (!wait.Done() || wait.Status() != STATUS_CANCELLED) return 6;
  return 0;
}

constexpr int kManyHandles = 200;

int HoldManyHandles(const std::string& name) {
  std::vector<std::unique_ptr<ControlHandle>> handles(kManyHandles);
  for (auto& handle : handles)
    if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  for (int i = 0; i < kManyHandles; ++i) {
    const uint32_t value = uint32_t(i);
    uint32_t echoed = 0, n = 0;
    if (handles[size_t(i)]->DeviceIoControl(kEcho, &value, 4, &echoed, 4, &n) != STATUS_SUCCESS || echoed != value)
      return 2;
  }
  if (!SendByte(kToParentFd, 'o')) return 4;
  if (ReceiveByte(kFromParentFd) != 'c') return 3;
  return 0;
}

int ReadAndWaitToBeKilled(const std::string& name) {
  std::unique_ptr<ControlHandle> handle;
  if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  char data[8];
  Overlapped read;
  if (handle->ReadFile(data, 8, &read) != STATUS_PENDING) return 2;
  if (!SendByte(kToParentFd, 'p')) return 3;
  for (;;) pause();
}

int CallFromSeveralThreads(const std::string& name) {
  std::unique_ptr<ControlHandle> handle;
  if (ControlHandle::Open(name, &handle) != STATUS_SUCCESS) return 1;
  char data[32] = {};
  Overlapped read;
  if (handle->ReadFile(data, sizeof(data), &read) != STATUS_PENDING) return 2;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string in = std::to_string(t) + ":" + std::to_string(i);
        char out[16] = {};
        uint32_t n = 0;
        const uint32_t code = (i + t) % 2 ? kEcho : kQueuedEcho;
        if (handle->DeviceIoControl(code, in.data(), uint32_t(in.size()), out, sizeof(out), &n) != STATUS_SUCCESS ||
            std::string(out, n) != in)
          ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  if (wrong.load() != 0) return 3;
  if (read.Done()) return 4;
  if (!SendByte(kToParentFd, 'r')) return 6;
  if (read.Wait() != STATUS_SUCCESS || std::string(data, read.Information()) != "late") return 5;
  return 0;
}

struct ClientScenario {
  const char* name;
  ClientBody body;
};

constexpr ClientScenario kClientScenarios[] = {
    {"open-control-close", OpenControlAndClose},
    {"read-later-and-cancel", ReadLaterAndCancel},
    {"close-with-requests-pending", CloseWithRequestsPending},
    {"hold-many-handles", HoldManyHandles},
    {"read-and-wait-to-be-killed", ReadAndWaitToBeKilled},
    {"call-from-several-threads", CallFromSeveralThreads},
};

// In the client process: <scenario> <state directory> <device name>.
// Returns the scenario's result; 100 and up for a call it cannot follow.
int RunClient(int argc, char** argv) {
  if (argc != 3) return 100;
  for (const ClientScenario& scenario : kClientScenarios) {
    if (std::string_view(argv[0]) != scenario.name) continue;
    SetStateDirectory(argv[1]);
    return scenario.body(argv[2]);
  }
  return 101;
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int ReadEnd() const { return fds_[0]; }
  int WriteEnd() const { return fds_[1]; }
  void Send(char c) { EXPECT_TRUE(SendByte(fds_[1], c)); }
  char Receive() { return ReceiveByte(fds_[0]); }

 private:
  int fds_[2];
};

// A client process running one of the scenarios against the device `name`
// of this process's state directory. Killed if the test ends without
// joining it, so that a failed test leaves no process behind.
class ClientProcess {
 public:
  ClientProcess(const std::string& scenario, const std::string& name) {
    const int up = fcntl(toParent_.WriteEnd(), F_DUPFD_CLOEXEC, kAboveClientFds);
    const int down = fcntl(toChild_.ReadEnd(), F_DUPFD_CLOEXEC, kAboveClientFds);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, up, kToParentFd);
    posix_spawn_file_actions_adddup2(&actions, down, kFromParentFd);
    std::string self = "/proc/self/exe", flag = kClientFlag, named = scenario, state = StateDirectory(),
                device = name;
    char* argv[] = {self.data(), flag.data(), named.data(), state.data(), device.data(), nullptr};
    running_ = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, environ) == 0;
    EXPECT_TRUE(running_) << scenario;
    posix_spawn_file_actions_destroy(&actions);
    close(up);
    close(down);
  }
  ~ClientProcess() {
    if (running_) Kill();
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Send(char c) { toChild_.Send(c); }
  char Receive() { return toParent_.Receive(); }

  // The exit code, 128 + the signal for a killed process, -1 when it did
  // not end (it is killed then).
  int Join() {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      Kill();
      return -1;
    }
    running_ = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running_ = false;
  }

  Pipe toParent_, toChild_;
  pid_t pid_ = -1;
  bool running_ = false;
};

// ---------------------------------------------------------------------------

std::string ScratchDir() {
  const char* base = std::getenv("MORVANE_TEST_TMP");
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string(base ? base : testing::TempDir().c_str()) + "/" + info->test_suite_name() + "." +
                    info->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class ControlSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    stateDir_ = ScratchDir();
    SetStateDirectory(stateDir_);
    ASSERT_EQ(EnsureDirectory(RunDirectory(), 0750), 0);
    for (auto& dispatch : driver_.MajorFunction) dispatch = DispatchIrp;
    name_ = "CtlTest" + std::to_string(++serial_);
    device_ = NewDevice(name_);
    std::string error;
    ASSERT_TRUE(server_.Start(RunDirectory(), &error)) << error;
    ASSERT_TRUE(WaitFor([&] { return server_.Served().size() == 1; }));
  }

  void TearDown() override {
    server_.Stop();
    FlushWorkItems();
    for (const std::string& link : links_) IoDeleteSymbolicLink(link);
    for (EchoDevice* device : devices_) delete device;
    SetStateDirectory("");
  }

  EchoDevice* NewDevice(const std::string& name, uint32_t type = FILE_DEVICE_UNKNOWN) {
    DEVICE_OBJECT* deviceObject = nullptr;
    EXPECT_EQ(IoCreateDevice(&driver_, 0, "\\Device\\" + name, type, 0, false, &deviceObject), STATUS_SUCCESS);
    auto* device = new (MORVANE_HERE) EchoDevice(deviceObject);
    devices_.push_back(device);
    EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\" + name, "\\Device\\" + name), STATUS_SUCCESS);
    links_.push_back("\\DosDevices\\" + name);
    return device;
  }

  std::string Win32Name() const { return "\\\\.\\" + name_; }
  std::string SocketPath() const { return RunDirectory() + "/" + name_; }

  // Every handle the device saw opened went through cleanup and close.
  bool AllClosed(int handles) {
    return WaitFor([&] {
      return device_->closes.load() == handles && device_->cleanups.load() == handles && server_.Connections() == 0;
    });
  }

  static inline int serial_ = 0;
  ScopedDriverRuntime runtime_;
  DRIVER_OBJECT driver_;
  std::string stateDir_;
  std::string name_;
  EchoDevice* device_ = nullptr;
  std::vector<EchoDevice*> devices_;
  std::vector<std::string> links_;
  ControlSocketServer server_;
};

// ---------------------------------------------------------------------------
// Through the socket from another process

TEST_F(ControlSocketTest, AHandleOpensAnswersDeviceControlAndClosesCleanly) {
  struct stat st {};
  ASSERT_EQ(stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  ClientProcess child("open-control-close", Win32Name());
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(AllClosed(1));
  EXPECT_EQ(device_->opens.load(), 1);
  EXPECT_EQ(device_->written, "abc");
  ASSERT_EQ(device_->peers.size(), 1u);
  EXPECT_TRUE(device_->peers[0].Known);
  EXPECT_EQ(device_->peers[0].ProcessId, child.Pid());
  EXPECT_EQ(device_->peers[0].UserId, getuid());
}

TEST_F(ControlSocketTest, APendingReadIsAnsweredLaterWhileOtherRequestsComplete) {
  ClientProcess child("read-later-and-cancel", Win32Name());
  ASSERT_EQ(child.Receive(), 'r');
  ASSERT_TRUE(WaitFor([&] { return !device_->reads.IsEmpty(); }));
  EXPECT_TRUE(device_->CompleteRead("message"));
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(AllClosed(1));
  EXPECT_TRUE(device_->reads.IsEmpty());
  EXPECT_TRUE(device_->waits.IsEmpty());
}

TEST_F(ControlSocketTest, ClosingAHandleCancelsItsPendingRequestsBeforeCleanup) {
  ClientProcess child("close-with-requests-pending", Win32Name());
  ASSERT_EQ(child.Receive(), 'p');
  ASSERT_TRUE(WaitFor([&] { return !device_->reads.IsEmpty() && !device_->waits.IsEmpty(); }));
  child.Send('c');
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(AllClosed(1));
  EXPECT_EQ(device_->pendingAtCleanup.load(), 0);
  EXPECT_TRUE(device_->reads.IsEmpty());
}

TEST_F(ControlSocketTest, TwoHundredHandlesAreOpenAtOnce) {
  ClientProcess child("hold-many-handles", Win32Name());
  ASSERT_EQ(child.Receive(), 'o');
  EXPECT_EQ(server_.Connections(), size_t(kManyHandles));
  EXPECT_EQ(device_->opens.load(), kManyHandles);
  child.Send('c');
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(AllClosed(kManyHandles));
}

TEST_F(ControlSocketTest, AClientKilledWithPendingRequestsIsCleanedUp) {
  ClientProcess child("read-and-wait-to-be-killed", Win32Name());
  ASSERT_EQ(child.Receive(), 'p');
  ASSERT_TRUE(WaitFor([&] { return !device_->reads.IsEmpty(); }));
  kill(child.Pid(), SIGKILL);
  EXPECT_EQ(child.Join(), 128 + SIGKILL);
  EXPECT_TRUE(AllClosed(1));
  EXPECT_TRUE(device_->reads.IsEmpty());
  EXPECT_EQ(device_->pendingAtCleanup.load(), 0);
}

// ---------------------------------------------------------------------------
// Raw connections

class RawConnection {
 public:
  // Connected through the run directory's descriptor: a scratch directory's
  // path may be longer than a socket address holds.
  explicit RawConnection(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const size_t slash = path.rfind('/');
    const int directory = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string target = "/proc/self/fd/" + std::to_string(directory) + path.substr(slash);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target.c_str(), sizeof(address.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(directory);
  }
  ~RawConnection() { close(fd_); }

  bool Connected() const { return connected_; }
  void SendBytes(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // The next reply frame; false at the end of the stream.
  bool Next(ctl::ReplyFrame* frame, std::vector<uint8_t>* storage) {
    storage->resize(ctl::kHeaderSize);
    if (!ReadExactly(storage->data(), ctl::kHeaderSize)) return false;
    const uint32_t length = uint32_t((*storage)[0]) | uint32_t((*storage)[1]) << 8 | uint32_t((*storage)[2]) << 16 |
                            uint32_t((*storage)[3]) << 24;
    if (length < ctl::kHeaderSize || length > ctl::kMaxFrame) return false;
    storage->resize(length);
    if (!ReadExactly(storage->data() + ctl::kHeaderSize, length - ctl::kHeaderSize)) return false;
    const char* reason = nullptr;
    return ctl::DecodeReply(storage->data(), storage->size(), frame, &reason) == ctl::Decoded::kFrame;
  }
  // True when the host closed the connection (after any replies).
  bool ClosedByHost() {
    ctl::ReplyFrame frame;
    std::vector<uint8_t> storage;
    while (Next(&frame, &storage)) {
    }
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool ReadExactly(uint8_t* data, size_t size) {
    while (size) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(std::chrono::milliseconds(kBound).count())) != 1) return false;
      const ssize_t n = recv(fd_, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

std::vector<uint8_t> Header(uint32_t length, uint16_t kind, uint16_t flags, uint32_t id, uint32_t code,
                            uint32_t inputLength, uint32_t outputLength) {
  std::vector<uint8_t> bytes(ctl::kHeaderSize);
  auto put = [&](size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
  };
  put(0, length, 4);
  put(4, kind, 2);
  put(6, flags, 2);
  put(8, id, 4);
  put(12, code, 4);
  put(16, inputLength, 4);
  put(20, outputLength, 4);
  return bytes;
}

// Requests that come in one stream are taken up in batches whose replies
// leave together; replies the client has not read yet hold the requests
// back without losing any, and every request gets its own answer.
TEST_F(ControlSocketTest, ManyRequestsSentAtOnceAreEachAnsweredOnceWithTheirOwnOutput) {
  RawConnection raw(SocketPath());
  ASSERT_TRUE(raw.Connected());
  ctl::ReplyFrame frame;
  std::vector<uint8_t> storage;
  ASSERT_TRUE(raw.Next(&frame, &storage));
  ASSERT_EQ(frame.kind, ctl::kOpened);
  // More reply bytes than the host keeps for one client before it stops
  // reading, half of them through the queued row.
  constexpr uint32_t kRequests = 160;
  constexpr uint32_t kSize = 16 * 1024;
  std::vector<uint8_t> stream;
  for (uint32_t id = 1; id <= kRequests; ++id) {
    std::vector<uint8_t> request = Header(ctl::kHeaderSize + kSize, ctl::kDeviceControl, 0, id,
                                          id % 2 ? kEcho : kQueuedEcho, kSize, kSize);
    request.resize(ctl::kHeaderSize + kSize, uint8_t(id));
    stream.insert(stream.end(), request.begin(), request.end());
  }
  std::thread sender([&] { raw.SendBytes(stream); });
  std::vector<int> answers(kRequests + 1, 0);
  for (uint32_t n = 0; n < kRequests; ++n) {
    ASSERT_TRUE(raw.Next(&frame, &storage)) << "after " << n << " replies";
    ASSERT_EQ(frame.kind, ctl::kCompleted);
    ASSERT_TRUE(frame.id >= 1 && frame.id <= kRequests);
    ++answers[frame.id];
    EXPECT_EQ(frame.status, STATUS_SUCCESS);
    ASSERT_EQ(frame.payloadLength, kSize);
    EXPECT_EQ(frame.payload[0], uint8_t(frame.id));
    EXPECT_EQ(frame.payload[kSize - 1], uint8_t(frame.id));
  }
  sender.join();
  for (uint32_t id = 1; id <= kRequests; ++id) EXPECT_EQ(answers[id], 1) << "request " << id;
}

// Synchronous callers read the replies themselves and hand the reading on to
// one another and to the reader thread: callers on several threads at once,
// beside an overlapped read that stays pending, each get their own answer.
TEST_F(ControlSocketTest, SynchronousCallersOnSeveralThreadsShareAHandleBesideAPendingRead) {
  ClientProcess child("call-from-several-threads", Win32Name());
  ASSERT_EQ(child.Receive(), 'r');
  ASSERT_TRUE(WaitFor([&] { return !device_->reads.IsEmpty(); }));
  EXPECT_TRUE(device_->CompleteRead("late"));
  EXPECT_EQ(child.Join(), 0);
  EXPECT_TRUE(AllClosed(1));
}

TEST_F(ControlSocketTest, HostileFramesCloseOnlyTheirOwnConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> disagreeing = Header(24 + 10, ctl::kDeviceControl, 0, 1, kEcho, 5, 5);
  disagreeing.resize(24 + 10);
  std::vector<uint8_t> readWithInput = Header(24 + 2, ctl::kRead, 0, 1, 0, 2, 8);
  readWithInput.resize(26);
  std::vector<uint8_t> duplicate = Header(24, ctl::kRead, 0, 7, 0, 0, 8);
  const std::vector<uint8_t> again = duplicate;
  duplicate.insert(duplicate.end(), again.begin(), again.end());
  const Case cases[] = {
      {"zero length", Header(0, ctl::kRead, 0, 1, 0, 0, 8)},
      {"short length", Header(10, ctl::kRead, 0, 1, 0, 0, 8)},
      {"huge length", Header(0x7FFFFFFF, ctl::kDeviceControl, 0, 1, kEcho, 0x7FFFFFFF - 24, 8)},
      {"length past the limit", Header(ctl::kMaxFrame + 1, ctl::kWrite, 0, 1, 0, ctl::kMaxFrame + 1 - 24, 0)},
      {"input wrapping to the length", Header(24, ctl::kDeviceControl, 0, 1, kEcho, 0xFFFFFFE8, 8)},
      {"input wrapping below the length", Header(40, ctl::kDeviceControl, 0, 1, kEcho, 0xFFFFFFF0, 8)},
      {"huge output", Header(24, ctl::kRead, 0, 1, 0, 0, 0xFFFFFFFF)},
      {"output past the limit", Header(24, ctl::kDeviceControl, 0, 1, kEcho, 0, ctl::kMaxPayload + 1)},
      {"unknown kind", Header(24, 9, 0, 1, 0, 0, 0)},
      {"reply kind from a client", Header(24, ctl::kCompleted, 0, 1, 0, 0, 0)},
      {"flags", Header(24, ctl::kRead, 1, 1, 0, 0, 8)},
      {"id 0", Header(24, ctl::kRead, 0, 0, 0, 0, 8)},
      {"length disagrees with input length", disagreeing},
      {"read with input", readWithInput},
      {"write with output", Header(24, ctl::kWrite, 0, 1, 0, 0, 4)},
      {"cancel with a code", Header(24, ctl::kCancel, 0, 1, kEcho, 0, 0)},
      {"duplicate pending id", duplicate},
  };
  int handles = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection hostile(SocketPath());
    ASSERT_TRUE(hostile.Connected());
    ctl::ReplyFrame frame;
    std::vector<uint8_t> storage;
    ASSERT_TRUE(hostile.Next(&frame, &storage));
    EXPECT_EQ(frame.kind, ctl::kOpened);
    EXPECT_EQ(frame.status, STATUS_SUCCESS);
    hostile.SendBytes(c.bytes);
    EXPECT_TRUE(hostile.ClosedByHost());
    ++handles;
    EXPECT_TRUE(AllClosed(handles));

    // Others go on being served.
    std::unique_ptr<ControlHandle> good;
    ASSERT_EQ(ControlHandle::Open(Win32Name(), &good), STATUS_SUCCESS);
    uint32_t value = 0x12345678, echoed = 0, n = 0;
    EXPECT_EQ(good->DeviceIoControl(kEcho, &value, 4, &echoed, 4, &n), STATUS_SUCCESS);
    EXPECT_EQ(echoed, value);
    good.reset();
    ++handles;
    EXPECT_TRUE(AllClosed(handles));
  }
}

TEST_F(ControlSocketTest, FramesMayArriveInPiecesAndIncompleteOnesDieWithTheirConnection) {
  RawConnection client(SocketPath());
  ctl::ReplyFrame frame;
  std::vector<uint8_t> storage;
  ASSERT_TRUE(client.Next(&frame, &storage));
  std::vector<uint8_t> request;
  ctl::EncodeRequest(&request, ctl::kDeviceControl, 42, kEcho, "pieces", 6, 6);
  ctl::EncodeRequest(&request, ctl::kDeviceControl, 43, kEcho, "ok", 2, 2);
  for (uint8_t byte : request) client.SendBytes({byte});
  ASSERT_TRUE(client.Next(&frame, &storage));
  EXPECT_EQ(frame.id, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.payloadLength), "pieces");
  ASSERT_TRUE(client.Next(&frame, &storage));
  EXPECT_EQ(frame.id, 43u);
  // Half a frame, then the client is gone.
  std::vector<uint8_t> half;
  ctl::EncodeRequest(&half, ctl::kWrite, 44, 0, "unfinished", 10, 0);
  half.resize(30);
  client.SendBytes(half);
}

// Whole frames and the head of the next in one write: the whole ones are
// answered, and the head waits at the front of the input for its tail,
// however large it is.
TEST_F(ControlSocketTest, TheHeadOfAFrameBehindWholeOnesWaitsForItsTail) {
  RawConnection client(SocketPath());
  ctl::ReplyFrame frame;
  std::vector<uint8_t> storage;
  ASSERT_TRUE(client.Next(&frame, &storage));
  std::vector<uint8_t> large(40000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 7 + i / 251);
  std::vector<uint8_t> stream;
  ctl::EncodeRequest(&stream, ctl::kDeviceControl, 1, kEcho, "first", 5, 5);
  ctl::EncodeRequest(&stream, ctl::kDeviceControl, 2, kEcho, "second", 6, 6);
  ctl::EncodeRequest(&stream, ctl::kDeviceControl, 3, kEcho, large.data(), uint32_t(large.size()),
                     uint32_t(large.size()));
  const size_t cut = stream.size() - 9000;
  client.SendBytes(std::vector<uint8_t>(stream.begin(), stream.begin() + ptrdiff_t(cut)));
  ASSERT_TRUE(client.Next(&frame, &storage));
  EXPECT_EQ(frame.id, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.payloadLength), "first");
  ASSERT_TRUE(client.Next(&frame, &storage));
  EXPECT_EQ(frame.id, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.payloadLength), "second");
  client.SendBytes(std::vector<uint8_t>(stream.begin() + ptrdiff_t(cut), stream.end()));
  ASSERT_TRUE(client.Next(&frame, &storage));
  EXPECT_EQ(frame.id, 3u);
  EXPECT_EQ(std::vector<uint8_t>(frame.payload, frame.payload + frame.payloadLength), large);
}

TEST_F(ControlSocketTest, ADeviceThatRefusesTheOpenGetsNoCleanupOrClose) {
  device_->refuseOpens = true;
  std::unique_ptr<ControlHandle> handle;
  EXPECT_EQ(ControlHandle::Open(Win32Name(), &handle), STATUS_ACCESS_DENIED);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(WaitFor([&] { return server_.Connections() == 0; }));
  EXPECT_EQ(device_->cleanups.load(), 0);
  EXPECT_EQ(device_->closes.load(), 0);
}

TEST_F(ControlSocketTest, LinksComeAndGoWithTheirSockets) {
  NewDevice("COM9", FILE_DEVICE_SERIAL_PORT);
  EXPECT_EQ(IoCreateSymbolicLink("\\DosDevices\\..", "\\Device\\" + name_), STATUS_SUCCESS);
  links_.push_back("\\DosDevices\\..");
  EchoDevice* late = NewDevice("LateLink");
  ASSERT_TRUE(WaitFor([&] { return server_.Served().size() == 2; }));
  EXPECT_EQ(server_.Served(), (std::vector<std::string>{name_, "LateLink"}));
  EXPECT_FALSE(std::filesystem::exists(RunDirectory() + "/COM9"));
  std::unique_ptr<ControlHandle> handle;
  EXPECT_EQ(ControlHandle::Open("\\\\.\\LateLink", &handle), STATUS_SUCCESS);
  handle.reset();
  EXPECT_TRUE(WaitFor([&] { return late->closes.load() == 1; }));

  ASSERT_EQ(IoDeleteSymbolicLink("\\DosDevices\\LateLink"), STATUS_SUCCESS);
  links_.pop_back();
  ASSERT_TRUE(WaitFor([&] { return server_.Served().size() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(RunDirectory() + "/LateLink"));
  EXPECT_EQ(ControlHandle::Open("\\\\.\\LateLink", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Whoever waits for a name to be listed or to go may look at the run
// directory right after: a name is listed only once its socket is in place
// and stops being listed only once the socket is gone. Watched closely and
// over many rounds, as a socket out of step would be so only for a moment.
TEST_F(ControlSocketTest, ANameIsListedOnlyWhileItsSocketIsInPlace) {
  const std::string link = "\\DosDevices\\Cycling";
  const std::string path = RunDirectory() + "/Cycling";
  const auto listed = [&] {
    const std::vector<std::string> names = server_.Served();
    return std::find(names.begin(), names.end(), "Cycling") != names.end();
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(IoCreateSymbolicLink(link, "\\Device\\" + name_), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor(listed, true));
    EXPECT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(IoDeleteSymbolicLink(link), STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return !listed(); }, true));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(ControlSocketTest, StoppingTheServerClosesOpenHandles) {
  std::unique_ptr<ControlHandle> handle;
  ASSERT_EQ(ControlHandle::Open(Win32Name(), &handle), STATUS_SUCCESS);
  char data[8];
  Overlapped read;
  ASSERT_EQ(handle->ReadFile(data, 8, &read), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([&] { return !device_->reads.IsEmpty(); }));
  server_.Stop();
  EXPECT_EQ(device_->cleanups.load(), 1);
  EXPECT_EQ(device_->closes.load(), 1);
  EXPECT_EQ(read.Wait(), STATUS_NO_SUCH_DEVICE);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  uint32_t n = 0;
  EXPECT_EQ(handle->DeviceIoControl(kEcho, "x", 1, data, 1, &n), STATUS_NO_SUCH_DEVICE);
}

// ---------------------------------------------------------------------------
// Finding the device

TEST_F(ControlSocketTest, Win32NamesMapToSocketsInTheRunDirectory) {
  const std::string run = RunDirectory();
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"\\\\.\\CAPI201", run + "/CAPI201"},
      {"\\\\.\\MORVANE", run + "/MORVANE"},
      {"CAPI201", ""},
      {"\\\\.\\", ""},
      {"\\\\.\\..", ""},
      {"\\\\.\\a/b", ""},
      {"\\\\?\\CAPI201", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketPathFor(c.name), c.path) << c.name;
  std::unique_ptr<ControlHandle> handle;
  EXPECT_EQ(ControlHandle::Open("CAPI201", &handle), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(ControlHandle::Open("\\\\.\\Nobody", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ControlSocketTest, TheProgramsFindTheDeviceByItsClassKeyThenByTheFallbackName) {
  ASSERT_EQ(RegistryInit(stateDir_, stateDir_ + "/user"), STATUS_SUCCESS);
  EXPECT_EQ(ControlDeviceName(), "\\\\.\\CAPI201");  // no key
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::LocalMachine, "System\\CurrentControlSet\\Control\\Class\\VELMORA", &key),
            STATUS_SUCCESS);
  struct Case {
    const char* value;
    const char* name;
  };
  const Case cases[] = {
      {"CAPI202", "\\\\.\\CAPI202"},
      {"ABCDEFGHIJKLMNO", "\\\\.\\ABCDEFGHIJKLMNO"},  // 15 bytes and the zero
      {"ABCDEFGHIJKLMNOP", "\\\\.\\CAPI201"},         // 17 bytes: too long
      {"..", "\\\\.\\CAPI201"},
      {"a/b", "\\\\.\\CAPI201"},
      {"", "\\\\.\\CAPI201"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(key.SetString("DeviceName", c.value), STATUS_SUCCESS);
    EXPECT_EQ(ControlDeviceName(), c.name) << c.value;
  }

  // Nothing serves CAPI201: the programs fall back to MORVANE.
  NewDevice("MORVANE");
  ASSERT_TRUE(WaitFor([&] { return server_.Served().size() == 2; }));
  std::unique_ptr<ControlHandle> handle;
  std::string opened;
  EXPECT_EQ(OpenControlDevice(&handle, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, "\\\\.\\MORVANE");
  handle.reset();

  ASSERT_EQ(key.SetString("DeviceName", name_), STATUS_SUCCESS);
  EXPECT_EQ(OpenControlDevice(&handle, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, Win32Name());
  handle.reset();
  key.Close();
  RegistryShutdown();
}

}  // namespace
}  // namespace morvane

// A client process runs its scenario instead of the tests.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == morvane::kClientFlag) return morvane::RunClient(argc - 2, argv + 2);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
