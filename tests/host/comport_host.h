// The virtual COM ports through the real host, for the tests that drive
// them: running serial programs on the ports, ZMODEM across a call, and a
// fixture that starts the host with the ports of comport_terminal.h and
// calls from COM1 to COM2.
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

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tests/host/comport_terminal.h"
#include "tests/support/host_process.h"

namespace morvane::comporthost {

namespace fs = std::filesystem;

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
    ASSERT_NO_FATAL_FAILURE(Apply(Configuration()));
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
  void Apply(const Bytes& block) {
    std::unique_ptr<platform::ControlHandle> handle;
    ASSERT_EQ(platform::ControlHandle::OpenSocket(host_->Socket(), &handle), platform::STATUS_SUCCESS);
    uint32_t transferred = 0;
    ASSERT_EQ(handle->DeviceIoControl(IOCTL_CAPI_SET_CONFIGURATION, block.data(), uint32_t(block.size()), nullptr, 0,
                                      &transferred),
              platform::STATUS_SUCCESS);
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
