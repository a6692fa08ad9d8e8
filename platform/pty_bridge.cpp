#include "platform/pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ntstatus.h"
#include "platform/wdm.h"

namespace platform {
namespace {

// The serial requests the bridge sends.
constexpr uint32_t kSetBaudRate = 0x1B0004;
constexpr uint32_t kSetLineControl = 0x1B000C;
constexpr uint32_t kSetTimeouts = 0x1B001C;
constexpr uint32_t kSetDtr = 0x1B0024;
constexpr uint32_t kClrDtr = 0x1B0028;
constexpr uint32_t kSetRts = 0x1B0030;
constexpr uint32_t kMaxUlong = 0xFFFFFFFF;
constexpr size_t kChunk = 4096;
// A request the port never answers (its device went) is given up.
constexpr auto kRequestBound = std::chrono::seconds(5);

uint32_t BaudOf(speed_t speed) {
  struct Pair {
    speed_t speed;
    uint32_t baud;
  };
  static constexpr Pair kSpeeds[] = {
      {B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},       {B200, 200},
      {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},   {B2400, 2400},     {B4800, 4800},
      {B9600, 9600},   {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
      {B460800, 460800}, {B921600, 921600},
  };
  for (const Pair& p : kSpeeds)
    if (p.speed == speed) return p.baud;
  return 0;
}

uint8_t WordLengthOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// One request in flight for the port; its completion wakes the port's
// thread.
struct Request {
  IRP* irp = nullptr;
  std::vector<uint8_t> output;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
  int wake = -1;

  ~Request() {
    // An IRP the device still holds must not be freed under it.
    if (irp != nullptr && done) IoFreeIrp(irp);
  }
  bool Done() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kRequestBound, [this] { return done; });
  }
  // Everything happens under the mutex: once `done` is seen, the waiter may
  // free the request, so nothing of it is touched after the unlock.
  static void Completed(IRP* irp, void* context) {
    auto* request = static_cast<Request*>(context);
    std::lock_guard<std::mutex> lock(request->mutex);
    request->status = irp->IoStatus.Status;
    request->information = irp->IoStatus.Information;
    request->done = true;
    if (request->wake >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(request->wake, &one, sizeof one);
    }
    request->changed.notify_all();
  }
  // A request given up on is left to its completion: it no longer wakes
  // the port, which may be gone by then.
  void Abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    wake = -1;
  }
};

class PtyPort {
 public:
  PtyPort(std::string name, std::string runDirectory)
      : name_(std::move(name)), link_(runDirectory + "/" + name_) {}
  ~PtyPort() {
    stop_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    if (file_ != nullptr) ClosePort();
    if (!link_.empty()) unlink(link_.c_str());
    for (int fd : {master_, inotify_, wake_})
      if (fd >= 0) close(fd);
  }

  bool Start(std::string* why) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return Fail(why, "no pseudo-terminal");
    char slave[128];
    if (ptsname_r(master_, slave, sizeof slave) != 0) return Fail(why, "no slave name");
    // Raw at 9600, as a serial line is at its opening.
    termios t{};
    if (tcgetattr(master_, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B9600);
      cfsetospeed(&t, B9600);
      tcsetattr(master_, TCSANOW, &t);
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0 || inotify_add_watch(inotify_, slave, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
      return Fail(why, "no watch on the slave");
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return Fail(why, "no event");
    unlink(link_.c_str());
    if (symlink(slave, link_.c_str()) != 0) return Fail(why, "no link " + link_);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

 private:
  bool Fail(std::string* why, const std::string& what) {
    *why = name_ + ": " + what + ": " + std::strerror(errno);
    return false;
  }
  void Wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }

  std::unique_ptr<Request> Send(uint8_t major, uint32_t code, const void* input, uint32_t inputLength,
                                uint32_t outputLength) {
    auto request = std::make_unique<Request>();
    request->output.assign(outputLength, 0);
    request->wake = wake_;
    request->irp = IoBuildHandleRequest(file_, major, code, input, inputLength, request->output.data(), outputLength);
    request->irp->CompletionRoutine = &Request::Completed;
    request->irp->CompletionContext = request.get();
    IoCallHandleDevice(file_, request->irp);
    return request;
  }
  NTSTATUS Call(uint8_t major, uint32_t code = 0, const void* input = nullptr, uint32_t inputLength = 0) {
    std::unique_ptr<Request> request = Send(major, code, input, inputLength, 0);
    if (!request->WaitDone()) {
      std::fprintf(stderr, "morvane: %s: a request is not answered\n", name_.c_str());
      request->Abandon();
      request.release();  // the device may still complete it
      return STATUS_UNSUCCESSFUL;
    }
    return request->status;
  }
  NTSTATUS Control(uint32_t code, const void* input = nullptr, uint32_t inputLength = 0) {
    return Call(IRP_MJ_DEVICE_CONTROL, code, input, inputLength);
  }

  // The first open of the slave: the port opens as a program opens a COM
  // port, with the terminal's settings.
  void OpenPort() {
    if (IoOpenDevice("\\DosDevices\\" + name_, &file_) != STATUS_SUCCESS) {
      file_ = nullptr;
      return;
    }
    if (Call(IRP_MJ_CREATE) != STATUS_SUCCESS) {
      IoCloseFileObject(file_);
      file_ = nullptr;
      return;
    }
    Control(kSetDtr);
    Control(kSetRts);
    dtr_ = true;
    const uint32_t timeouts[5] = {kMaxUlong, kMaxUlong, 1000, 0, 0};
    Control(kSetTimeouts, timeouts, sizeof timeouts);
    baud_ = 0;
    wordLength_ = 0;
    CheckTermios();
  }

  void ClosePort() {
    if (dtr_) Control(kClrDtr);
    dtr_ = false;
    Call(IRP_MJ_CLEANUP);
    for (std::unique_ptr<Request>* pending : {&read_, &write_}) {
      if (*pending && !(*pending)->WaitDone()) {
        (*pending)->Abandon();
        pending->release();
      }
      pending->reset();
    }
    Call(IRP_MJ_CLOSE);
    IoCloseFileObject(file_);
    file_ = nullptr;
    toProgram_.clear();
  }

  // The terminal's settings as the program last set them: speed 0 drops
  // DTR, another speed raises it again.
  void CheckTermios() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    const speed_t speed = cfgetospeed(&t);
    if (speed == B0) {
      if (dtr_) Control(kClrDtr);
      dtr_ = false;
      return;
    }
    if (!dtr_) {
      Control(kSetDtr);
      dtr_ = true;
    }
    const uint32_t baud = BaudOf(speed);
    if (baud != 0 && baud != baud_) {
      baud_ = baud;
      Control(kSetBaudRate, &baud, sizeof baud);
    }
    const uint8_t bits = WordLengthOf(t.c_cflag);
    if (bits != wordLength_) {
      wordLength_ = bits;
      const uint8_t lineControl[3] = {0, 0, bits};
      Control(kSetLineControl, lineControl, sizeof lineControl);
    }
  }

  // Whether a program opened the slave since the last look. Closes are
  // not counted: inotify merges equal events that follow each other (two
  // opens of a shell's "< COM1 > COM1" give one), so a count drifts and
  // would close the port under a program that still holds it. The master
  // tells the last close instead (LastSlaveClosed).
  bool TakeSlaveOpens() {
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    for (;;) {
      const ssize_t n = read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return opened;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) opened = true;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

  // After the last close of the slave the master shows a hang-up, until
  // the next open.
  bool LastSlaveClosed() const {
    pollfd p{master_, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

  void Run() {
    while (!stop_) {
      pollfd fds[3] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}, {master_, 0, 0}};
      nfds_t count = 2;
      // After the last close the master reports a hang-up until the next
      // open: it is only watched while the port is open.
      // A hung-up master wakes every poll: while a write is still with the
      // port it is left out, the write's completion wakes the loop.
      if (file_ != nullptr && !(write_ && LastSlaveClosed())) {
        fds[2].events = short((write_ ? 0 : POLLIN) | (toProgram_.empty() ? 0 : POLLOUT));
        count = 3;
      }
      poll(fds, count, 100);
      uint64_t value;
      while (read(wake_, &value, sizeof value) > 0) {
      }
      if (TakeSlaveOpens() && file_ == nullptr) OpenPort();
      if (file_ == nullptr) continue;
      // What the program wrote before its last close still goes to the port
      // first.
      if (!write_ && LastSlaveClosed() && !ForwardProgramBytes()) {
        ClosePort();
        continue;
      }
      CheckTermios();
      if (read_ && read_->Done()) {
        if (read_->status == STATUS_SUCCESS || read_->status == STATUS_TIMEOUT)
          toProgram_.append(reinterpret_cast<const char*>(read_->output.data()), size_t(read_->information));
        read_.reset();
      }
      if (write_ && write_->Done()) write_.reset();
      while (!toProgram_.empty()) {
        const ssize_t n = write(master_, toProgram_.data(), toProgram_.size());
        if (n <= 0) break;
        toProgram_.erase(0, size_t(n));
      }
      if (!read_ && toProgram_.size() < kChunk) read_ = Send(IRP_MJ_READ, 0, nullptr, 0, uint32_t(kChunk));
      if (!write_) ForwardProgramBytes();
    }
  }

  // One write to the port of what the program wrote; false when there was
  // nothing.
  bool ForwardProgramBytes() {
    uint8_t bytes[kChunk];
    const ssize_t n = read(master_, bytes, sizeof bytes);
    if (n <= 0) return false;
    write_ = Send(IRP_MJ_WRITE, 0, bytes, uint32_t(n), 0);
    return true;
  }

  std::string name_;
  std::string link_;
  int master_ = -1;
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  FILE_OBJECT* file_ = nullptr;
  bool dtr_ = false;
  uint32_t baud_ = 0;
  uint8_t wordLength_ = 0;
  std::unique_ptr<Request> read_;
  std::unique_ptr<Request> write_;
  std::string toProgram_;
};

}  // namespace

struct PtyBridge::Impl {
  std::string runDirectory;
  int token = -1;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, bool>> events;
  bool stopping = false;
  std::thread thread;
  std::map<std::string, std::unique_ptr<PtyPort>> ports;

  // Link changes are taken on the bridge's own thread: an observer may not
  // touch links, and a port's thread sends requests.
  void Run() {
    for (;;) {
      std::pair<std::string, bool> event;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || !events.empty(); });
        if (stopping) return;
        event = events.front();
        events.pop_front();
      }
      const auto& [name, created] = event;
      if (!created) {
        ports.erase(name);
        continue;
      }
      if (IoGetLinkDeviceType("\\DosDevices\\" + name) != FILE_DEVICE_SERIAL_PORT) continue;
      ports.erase(name);
      auto port = std::make_unique<PtyPort>(name, runDirectory);
      std::string why;
      if (!port->Start(&why)) {
        std::fprintf(stderr, "morvane: %s\n", why.c_str());
        continue;
      }
      ports[name] = std::move(port);
    }
  }
};

PtyBridge::PtyBridge() : impl_(std::make_unique<Impl>()) {}
PtyBridge::~PtyBridge() { Stop(); }

bool PtyBridge::Start(const std::string& runDirectory, std::string* /*message*/) {
  Impl* impl = impl_.get();
  impl->runDirectory = runDirectory;
  impl->thread = std::thread([impl] { impl->Run(); });
  impl->token = ObserveSymbolicLinks([impl](const std::string& name, bool created) {
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->events.emplace_back(name, created);
    }
    impl->changed.notify_all();
  });
  return true;
}

void PtyBridge::Stop() {
  Impl* impl = impl_.get();
  if (impl->token >= 0) StopObservingSymbolicLinks(impl->token);
  impl->token = -1;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->stopping = true;
  }
  impl->changed.notify_all();
  if (impl->thread.joinable()) impl->thread.join();
  impl->ports.clear();
}

}  // namespace platform
