// ctest-labels: comport host
// The virtual COM ports through the real host: a configuration with a
// loopback adapter and two ports gives `<run dir>/COM1` and `COM2`, which
// open as terminals; AT commands answer, COM2 rings and answers a call from
// COM1, text crosses both ways, "+++" between pauses and ATO go to command
// mode and back, ATH hangs up with NO CARRIER at the peer, and a port closed
// during a call clears it.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace morvane::testing;
using Host = testing_support::HostProcess;
using Clock = std::chrono::steady_clock;

Bytes PortRecord(uint32_t port, const std::string& name) {
  Bytes text{static_cast<uint8_t>(name.size())};
  text.insert(text.end(), name.begin(), name.end());
  return Container(CFG_COMPORT, {Record(cfgkey::Name, text), Dword(cfgkey::Port, port)});
}

// The loopback adapter, line 0 on the user side and line 1 on the network
// side, and the ports COM1 and COM2.
Bytes Configuration() {
  const auto line = [](uint32_t ntMode) {
    return PlainLine({Dword(cfgkey::NTMode, ntMode), Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 2)})});
  };
  return Cat({Dword(CFG_CAPI_SERVICE, 1),
              AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0, {line(0), line(1)}),
              PortRecord(1, "Modem1"), PortRecord(2, "Modem2")});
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
  bool IsOpen() const { return fd_ >= 0; }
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

class ComPortHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testing_support::PublicScratchDir();
    host_ = std::make_unique<Host>(scratch_);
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
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->Stderr();
    }
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  std::string Port(int n) const { return host_->Root() + "/run/COM" + std::to_string(n); }

  // COM2 answers at its second ring; COM1 dials it. Both listen on their
  // own line, echo off.
  void Call(Terminal& caller, Terminal& callee) {
    callee.Type("ATE0S34=2S0=2\r");
    ASSERT_TRUE(callee.Await("OK")) << callee.Seen();
    caller.Type("ATE0S34=1\r");
    ASSERT_TRUE(caller.Await("OK")) << caller.Seen();
    caller.Clear();
    callee.Clear();
    caller.Type("ATD1234\r");
    ASSERT_TRUE(callee.Await("CONNECT", 15)) << callee.Seen();
    ASSERT_TRUE(caller.Await("CONNECT", 5)) << caller.Seen();
    EXPECT_EQ(callee.Seen(), "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
    EXPECT_EQ(caller.Seen(), "\r\nCONNECT 9600\r\n");
    caller.Clear();
    callee.Clear();
  }

  std::string scratch_;
  std::unique_ptr<Host> host_;
};

TEST_F(ComPortHostTest, AtCommandsAnswerThroughThePty) {
  Terminal com1(Port(1));
  ASSERT_TRUE(com1.IsOpen());
  com1.Type("ATI0\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
  EXPECT_EQ(com1.Seen().substr(0, 5), "ATI0\r") << "echoed";
  com1.Clear();
  com1.Type("ATS99=1\r");
  ASSERT_TRUE(com1.Await("ERROR")) << com1.Seen();
}

TEST_F(ComPortHostTest, ACallCarriesTextBothWaysEscapesAndHangsUp) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.Quiet(600);  // data wait for half a second after CONNECT
  com1.Type("hello from COM1");
  com2.Type("hello from COM2");
  ASSERT_TRUE(com2.Await("hello from COM1")) << com2.Seen();
  ASSERT_TRUE(com1.Await("hello from COM2")) << com1.Seen();
  com1.Clear();
  com2.Clear();

  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  EXPECT_EQ(com1.Seen(), "\r\nOK\r\n");
  ASSERT_TRUE(com2.Await("+++", 2)) << "the escape characters are data too";
  com1.Clear();
  com1.Type("ATO\r");
  ASSERT_TRUE(com1.Await("CONNECT")) << com1.Seen();
  com1.Clear();
  // Back online the escape is armed again by data and a pause.
  com1.Type("x");
  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Clear();
  com1.Type("ATH\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

TEST_F(ComPortHostTest, SpeedZeroHangsUpAndAnotherSpeedRaisesDtrAgain) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.SetSpeed(B0);
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  ASSERT_TRUE(com1.Await("NO CARRIER")) << com1.Seen();
  com1.SetSpeed(B19200);
  com1.Clear();
  com1.Quiet(300);
  com1.Type("AT\r");
  ASSERT_TRUE(com1.Await("OK")) << com1.Seen();
}

// Random bytes both ways at once through the ptys: what arrives is what was
// sent (transparent, preset 0).
TEST_F(ComPortHostTest, RandomBytesCrossBothWaysWhole) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.Quiet(600);
  std::string a(20000, 0), b(20000, 0);
  unsigned seed = 12345;
  for (std::string* s : {&a, &b})
    for (char& c : *s) c = char((seed = seed * 1103515245 + 12345) >> 16);
  std::thread writer([&] { com2.Type(b); });
  com1.Type(a);
  writer.join();
  const auto giveUp = Clock::now() + std::chrono::seconds(20);
  while ((com1.Seen().size() < b.size() || com2.Seen().size() < a.size()) && Clock::now() < giveUp) {
    com1.ReadFor(5);
    com2.ReadFor(5);
  }
  EXPECT_TRUE(com2.Seen() == a) << com2.Seen().size() << " of " << a.size();
  EXPECT_TRUE(com1.Seen() == b) << com1.Seen().size() << " of " << b.size();
}

TEST_F(ComPortHostTest, ClosingAPortDuringACallClearsIt) {
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  com1.Close();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
  // The port opens again, idle, with the factory settings.
  Terminal again(Port(1));
  ASSERT_TRUE(again.IsOpen());
  again.Type("AT\r");
  ASSERT_TRUE(again.Await("OK")) << again.Seen();
  EXPECT_EQ(again.Seen(), "AT\r\r\nOK\r\n");
}

}  // namespace
}  // namespace morvane
