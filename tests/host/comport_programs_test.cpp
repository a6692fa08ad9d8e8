// ctest-labels: comport host
// Real serial programs on the virtual COM ports of the host: a pyserial
// script dials, talks both ways, escapes and hangs up; sz and rz move a
// file across a call with ZMODEM, byte for byte; a minicom script dials,
// exchanges text and hangs up; chat dials as pppd has it do, with ABORT
// BUSY and NO CARRIER. A program that is not installed makes its test say
// so and skip.
#include <pty.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "tests/host/comport_host.h"

namespace morvane::comporthost {
namespace {

const std::string kScripts = std::string(MORVANE_SOURCE_DIR) + "/tests/host/comport";

bool HavePyserial() { return std::system("/usr/bin/python3 -c 'import serial' >/dev/null 2>&1") == 0; }

TEST_F(ComPortHostTest, PyserialDialsTalksEscapesAndHangsUp) {
  if (!HavePyserial()) GTEST_SKIP() << "python3-serial is not installed (scripts/setup installs it)";
  const ProgramRun run =
      RunShell("/usr/bin/python3 " + Quoted(kScripts + "/pyserial_call.py") + " " + Quoted(Port(1)) + " " +
               Quoted(Port(2)));
  EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(ComPortHostTest, ZmodemMovesAFileAcrossACallWhole) {
  if (!HaveProgram("sz") || !HaveProgram("rz")) GTEST_SKIP() << "lrzsz is not installed (scripts/setup installs it)";
  Terminal com1(Port(1));
  Terminal com2(Port(2));
  ASSERT_TRUE(com1.IsOpen() && com2.IsOpen());
  ASSERT_NO_FATAL_FAILURE(Call(com1, com2));
  SendFileWithZmodem(scratch_, Port(1), Port(2), 24 * 1024);
  // The call outlives the programs: the terminals still hold the ports.
  com2.Clear();
  com1.Quiet(1200);
  com1.Type("+++");
  ASSERT_TRUE(com1.Await("OK", 5)) << com1.Seen();
  com1.Type("ATH\r");
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

// minicom on a terminal of its own (a pty the test holds), running a
// script; the script leaves a file saying how it ended.
class Minicom {
 public:
  Minicom(const std::string& port, const std::string& script, const std::string& home) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "vt100", 1);
      setenv("HOME", home.c_str(), 1);
      execlp("minicom", "minicom", "-o", "-b", "9600", "-D", port.c_str(), "-S", script.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Minicom() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto giveUp = Clock::now() + std::chrono::seconds(10);
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > giveUp) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        Drain(10);
      }
    }
    if (master_ >= 0) close(master_);
  }
  bool Started() const { return pid_ > 0; }
  // Reads minicom's screen, so it never blocks on a full terminal.
  void Drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) screen_.append(buffer, size_t(n));
  }
  const std::string& Screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

TEST_F(ComPortHostTest, AMinicomScriptDialsExchangesTextAndHangsUp) {
  if (!HaveProgram("minicom")) GTEST_SKIP() << "minicom is not installed (scripts/setup installs it)";
  const fs::path dir = fs::path(scratch_) / "minicom";
  fs::create_directories(dir);
  const fs::path ended = dir / "ended";
  std::ofstream(dir / "dial.script") << "timeout 60\n"
                                        "send \"ATE0S34=1\"\n"
                                        "expect {\n  \"OK\"\n  timeout 10 goto failed\n}\n"
                                        "send \"ATD1234\"\n"
                                        "expect {\n  \"CONNECT\"\n  timeout 20 goto failed\n}\n"
                                        "sleep 1\n"
                                        "send \"hello from minicom\\c\"\n"
                                        "expect {\n  \"hello from COM2\"\n  timeout 10 goto failed\n}\n"
                                        "sleep 2\n"
                                        "send \"+++\\c\"\n"
                                        "expect {\n  \"OK\"\n  timeout 10 goto failed\n}\n"
                                        "send \"ATH\"\n"
                                        "expect {\n  \"OK\"\n  timeout 10 goto failed\n}\n"
                                        "! echo hung-up > "
                                     << ended.string()
                                     << "\nexit 0\n"
                                        "failed:\n"
                                        "! echo failed > "
                                     << ended.string() << "\nexit 1\n";
  Terminal com2(Port(2));
  ASSERT_TRUE(com2.IsOpen());
  com2.Type("ATE0S34=2S0=2\r");
  ASSERT_TRUE(com2.Await("OK")) << com2.Seen();
  com2.Clear();
  Minicom minicom(Port(1), (dir / "dial.script").string(), dir.string());
  ASSERT_TRUE(minicom.Started());
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  bool answered = false;
  const auto how = [&] {
    std::string line;
    std::getline(std::ifstream(ended), line);
    return line;
  };
  while (how().empty() && Clock::now() < giveUp) {
    minicom.Drain(10);
    com2.ReadFor(10);
    if (!answered && com2.Seen().find("hello from minicom") != std::string::npos) {
      com2.Type("hello from COM2");
      answered = true;
    }
  }
  minicom.Drain(50);
  EXPECT_EQ(how(), "hung-up") << minicom.Screen();
  EXPECT_NE(com2.Seen().find("CONNECT"), std::string::npos) << com2.Seen();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

// chat as pppd runs it: on the port's slave as its standard input and
// output, dialling with ABORT strings; its exit code says how it ended
// (0 connected, 4 the first ABORT string, 5 the second).
ProgramRun Chat(const std::string& port, const std::string& setup) {
  return RunShell("chat -V -t 20 ABORT BUSY ABORT 'NO CARRIER' '' " + Quoted(setup) + " OK ATD1234 CONNECT < " +
                  Quoted(port) + " > " + Quoted(port));
}

TEST_F(ComPortHostTest, ChatDialsAndConnects) {
  if (!HaveProgram("chat")) GTEST_SKIP() << "chat (package ppp) is not installed (scripts/setup installs it)";
  Terminal com2(Port(2));
  ASSERT_TRUE(com2.IsOpen());
  com2.Type("ATE0S34=2S0=1\r");
  ASSERT_TRUE(com2.Await("OK")) << com2.Seen();
  // Held open, so chat's close is not the port's last and the call stays.
  Terminal com1(Port(1));
  ASSERT_TRUE(com1.IsOpen());
  const ProgramRun run = Chat(Port(1), "ATE0S34=1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  ASSERT_TRUE(com2.Await("CONNECT", 10)) << com2.Seen();
  com2.Clear();
  com1.Close();
  ASSERT_TRUE(com2.Await("NO CARRIER")) << com2.Seen();
}

// The called modem hangs up while it rings: the call is rejected, the
// caller's modem says NO CARRIER and chat stops at that ABORT string.
TEST_F(ComPortHostTest, ChatStopsAtNoCarrierWhenTheCalledModemRejects) {
  if (!HaveProgram("chat")) GTEST_SKIP() << "chat (package ppp) is not installed (scripts/setup installs it)";
  Terminal com2(Port(2));
  ASSERT_TRUE(com2.IsOpen());
  com2.Type("ATE0S34=2S0=0\r");
  ASSERT_TRUE(com2.Await("OK")) << com2.Seen();
  ProgramRun run;
  std::thread dialling([&] { run = Chat(Port(1), "ATE0S34=1"); });
  const bool rang = com2.Await("RING", 15);
  com2.Type("ATH\r");
  dialling.join();
  ASSERT_TRUE(rang) << com2.Seen();
  EXPECT_EQ(run.exitCode, 5) << "NO CARRIER, the second ABORT string: " << run.output;
}

}  // namespace
}  // namespace morvane::comporthost
