// The virtual COM ports through the real host, for the tests that drive
// them: a configuration with a loopback adapter (line 0 user side, line 1
// network side) and the ports COM1 and COM2, a terminal on a port's slave,
// a fixture that starts the host with it, and a call from COM1 to COM2.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/models.h"
#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/host_process.h"

namespace morvane::comporthost {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using morvane::testing::Bytes;

inline Bytes PortRecord(uint32_t port, const std::string& name) {
  using namespace morvane::testing;
  Bytes text{static_cast<uint8_t>(name.size())};
  text.insert(text.end(), name.begin(), name.end());
  return Container(CFG_COMPORT, {Record(cfgkey::Name, text), Dword(cfgkey::Port, port)});
}

// The loopback adapter, line 0 on the user side and line 1 on the network
// side, and the ports COM1 and COM2.
inline Bytes Configuration() {
  using namespace morvane::testing;
  const auto line = [](uint32_t ntMode) {
    return PlainLine({Dword(cfgkey::NTMode, ntMode), Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 2)})});
  };
  return Cat({Dword(CFG_CAPI_SERVICE, 1),
              AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0, {line(0), line(1)}),
              PortRecord(1, "Modem1"), PortRecord(2, "Modem2")});
}

// Deterministic bytes of every value, for transfers compared whole.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::string out(size, 0);
  for (char& c : out) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return out;
}

// A serial program's end of a port: the slave opened raw at 9600.
class Terminal {
 public:
  explicit Terminal(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Terminal() { Close(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Type(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = write(fd_, text.data() + at, text.size() - at);
      if (n > 0) at += size_t(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Writes what it can within `ms` without waiting for room; the bytes
  // written.
  size_t TypeSome(const std::string& text, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    size_t at = 0;
    while (at < text.size() && Clock::now() < until) {
      const ssize_t n = write(fd_, text.data() + at, text.size() - at);
      if (n > 0) at += size_t(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return at;
  }
  // Reads until `what` has come (true) or `seconds` have passed; what came
  // is kept in `Seen`.
  bool Await(const std::string& what, int seconds = 10) {
    const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(what) == std::string::npos) {
      if (Clock::now() > giveUp) return false;
      ReadFor(20);
    }
    return true;
  }
  void ReadFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) seen_.append(buffer, size_t(n));
  }
  void Quiet(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) ReadFor(10);
  }
  // Speed 0: the hang-up of minicom and pppd.
  void SetSpeed(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  const std::string& Seen() const { return seen_; }
  void Clear() { seen_.clear(); }

 private:
  int fd_ = -1;
  std::string seen_;
};

// Both terminals send their bytes at once and read until each has what the
// other sent (or `seconds` have passed).
inline void ExchangeBothWays(Terminal& first, const std::string& fromFirst, Terminal& second,
                             const std::string& fromSecond, int seconds) {
  std::thread writer([&] { second.Type(fromSecond); });
  first.Type(fromFirst);
  writer.join();
  const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
  while ((first.Seen().size() < fromSecond.size() || second.Seen().size() < fromFirst.size()) &&
         Clock::now() < giveUp) {
    first.ReadFor(5);
    second.ReadFor(5);
  }
}

// A program the test runs: its exit code (-1 when it could not run or was
// ended by a signal) and what it wrote on stdout and stderr.
struct ProgramRun {
  int exitCode = -1;
  std::string output;
};
inline ProgramRun RunShell(const std::string& command) {
  ProgramRun run;
  // The command's own redirections (a port as stdin and stdout) stay its
  // own; only its diagnostics come here.
  FILE* p = popen(("{ " + command + " ; } 2>&1").c_str(), "r");
  if (!p) return run;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, p)) > 0) run.output.append(block, n);
  const int status = pclose(p);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// ZMODEM across a call that `sender` and `receiver` hold: `sz` on the first
// port's slave sends a file of `size` random bytes, `rz` on the second's
// receives it into a folder of its own; both must succeed and the received
// file must equal the sent one.
inline void SendFileWithZmodem(const std::string& scratch, const std::string& from, const std::string& to,
                               size_t size) {
  const fs::path sent = fs::path(scratch) / "zmodem-out" / "payload.bin";
  const fs::path into = fs::path(scratch) / "zmodem-in";
  fs::create_directories(sent.parent_path());
  fs::create_directories(into);
  const std::string payload = RandomBytes(size, unsigned(size));
  {
    FILE* f = std::fopen(sent.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
  }
  // rz goes by the pid it leaves, so the test can end it (below).
  const fs::path pidFile = into.parent_path() / "rz.pid";
  ProgramRun received;
  std::atomic<bool> receiverEnded{false};
  std::thread receiving([&] {
    received = RunShell("cd " + Quoted(into) + " && echo $$ > " + Quoted(pidFile) + " && exec rz -b -y -q < " +
                        Quoted(to) + " > " + Quoted(to));
    receiverEnded = true;
  });
  const ProgramRun sending = RunShell("sz -b -q " + Quoted(sent) + " < " + Quoted(from) + " > " + Quoted(from));
  // sz ends with "OO" and then flushes its terminal; on a pty that flush
  // can take the two bytes back before the host has read them, and rz
  // then waits 30 seconds for them. The file is whole by then: rz gets
  // three seconds and is ended after that.
  const auto giveUp = Clock::now() + std::chrono::seconds(3);
  while (!receiverEnded && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool endedItself = receiverEnded;
  if (!endedItself) {
    pid_t rz = 0;
    std::ifstream(pidFile) >> rz;
    if (rz > 0) kill(rz, SIGTERM);
  }
  receiving.join();
  EXPECT_EQ(sending.exitCode, 0) << sending.output;
  if (endedItself) {
    EXPECT_EQ(received.exitCode, 0) << received.output;
  }
  std::string got;
  if (FILE* f = std::fopen((into / "payload.bin").c_str(), "rb")) {
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) got.append(block, n);
    std::fclose(f);
  }
  EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
}

class ComPortHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing_support::PublicScratchDir();
    host_ = std::make_unique<testing_support::HostProcess>(scratch_);
    ASSERT_TRUE(host_->WaitReady()) << host_->Stderr();
    std::unique_ptr<platform::ControlHandle> handle;
    ASSERT_EQ(platform::ControlHandle::OpenSocket(host_->Socket(), &handle), platform::STATUS_SUCCESS);
    const Bytes block = Configuration();
    uint32_t transferred = 0;
    ASSERT_EQ(handle->DeviceIoControl(IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()), nullptr, 0,
                                      &transferred),
              platform::STATUS_SUCCESS);
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (!(fs::exists(Port(1)) && fs::exists(Port(2))) && Clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(Port(1)) && fs::exists(Port(2))) << host_->Stderr();
  }
  void TearDown() override {
    // Every test ends with a clean stop whose leak report is empty.
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
      EXPECT_EQ(host_->Stderr().find("Memory leaks detected"), std::string::npos) << host_->Stderr();
    }
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  std::string Port(int n) const { return host_->Root() + "/run/COM" + std::to_string(n); }

  // Sets up both modems (`settings`, e.g. "B4S15=1", goes first on each
  // command line, so a preset comes before the registers set after it),
  // then COM1 dials COM2, which answers at its second ring. Both listen on
  // their own line, echo off.
  void Call(Terminal& caller, Terminal& callee, const std::string& settings = "") {
    callee.Type("AT" + settings + "E0S34=2S0=2\r");
    ASSERT_TRUE(callee.Await("OK")) << callee.Seen();
    caller.Type("AT" + settings + "E0S34=1\r");
    ASSERT_TRUE(caller.Await("OK")) << caller.Seen();
    caller.Clear();
    callee.Clear();
    caller.Type("ATD1234\r");
    ASSERT_TRUE(callee.Await("CONNECT", 15)) << callee.Seen();
    ASSERT_TRUE(caller.Await("CONNECT", 5)) << caller.Seen();
    // No data within half a second after CONNECT; the rest of the result
    // lines come meanwhile.
    callee.Quiet(600);
    caller.Quiet(10);
    callerSaid_ = caller.Seen();
    calleeSaid_ = callee.Seen();
    EXPECT_EQ(calleeSaid_.substr(0, 25), "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT");
    caller.Clear();
    callee.Clear();
  }

  std::string scratch_;
  std::unique_ptr<testing_support::HostProcess> host_;
  // What each modem said from dialling to CONNECT.
  std::string callerSaid_, calleeSaid_;
};

}  // namespace morvane::comporthost
