// ctest-labels: mainroad host
// The host when handles or descriptors run out: beyond its handle bound, or
// with no descriptor left for a new connection, a newcomer is refused at
// once with a status, the refusals are logged once and not once each, the
// host stays idle instead of spinning on a listener it cannot serve, the
// handles it has keep being served, and newcomers succeed again once others
// close.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctlclient.h"
#include "platform/ctlsock.h"
#include "tests/host/capi_application.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"

namespace {

using morvane::testing_support::CapiApplication;
using morvane::testing_support::HostProcess;
using morvane::testing_support::WaitUntil;
using platform::ControlHandle;
using platform::NTSTATUS;

// Only a host that never answers gets near this.
constexpr auto kAnswerBound = std::chrono::seconds(20);
constexpr NTSTATUS kNoAnswer = int32_t(0xDEADDEAD);

// A connection to the control socket made by hand, so that a host that
// never answers the open fails the test instead of hanging it.
struct RawClient {
  int fd = -1;
  NTSTATUS status = kNoAnswer;  // of the "opened" frame
  std::vector<uint8_t> received;

  // The socket is reached through a descriptor of its directory: the test's
  // paths are longer than a socket address holds.
  explicit RawClient(const std::string& path) {
    const size_t slash = path.rfind('/');
    const int directory = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string target = "/proc/self/fd/" + std::to_string(directory) + path.substr(slash);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target.c_str(), sizeof(address.sun_path) - 1);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (directory < 0 || fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    if (directory >= 0) close(directory);
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Takes what has arrived; true once the open is answered (or the
  // connection is gone).
  bool Poll() {
    if (fd < 0) return true;
    uint8_t buffer[256];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.insert(received.end(), buffer, buffer + n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closedByHost = true;
      break;
    }
    platform::ctl::ReplyFrame frame;
    const char* reason = nullptr;
    if (status == kNoAnswer &&
        platform::ctl::DecodeReply(received.data(), received.size(), &frame, &reason) ==
            platform::ctl::Decoded::kFrame &&
        frame.kind == platform::ctl::kOpened)
      status = frame.status;
    return status != kNoAnswer || closedByHost;
  }

  bool closedByHost = false;
};

// Waits, with one bound for all of them, until every client's open is
// answered; false when some are still waiting.
bool AwaitAnswers(const std::vector<std::unique_ptr<RawClient>>& clients) {
  const auto giveUp = std::chrono::steady_clock::now() + kAnswerBound;
  for (;;) {
    bool all = true;
    for (const auto& client : clients) all = client->Poll() && all;
    if (all) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One newcomer: its open's status (kNoAnswer when the host never answers).
NTSTATUS TryOpen(const std::string& path) {
  std::vector<std::unique_ptr<RawClient>> one;
  one.push_back(std::make_unique<RawClient>(path));
  AwaitAnswers(one);
  return one.front()->status;
}

// Newcomers until one is let in, as a client that retries would (the host
// frees a closed handle's place a moment after the close).
bool OpensOnceOthersClose(const std::string& path) {
  return WaitUntil([&] { return TryOpen(path) == platform::STATUS_SUCCESS; });
}

// The CPU time the process has used (every thread), in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command, which may hold spaces, start after ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class HandlesTest : public testing::Test {
 protected:
  void SetUp() override { scratch_ = morvane::testing_support::ScratchDir(); }
  // Every test ends with a clean stop whose leak report is empty.
  void Finish(HostProcess& host) {
    ASSERT_TRUE(host.Alive()) << Tail(host.Stderr());
    EXPECT_EQ(host.Stop(), 0) << Tail(host.Stderr());
    EXPECT_EQ(host.Stderr().find("Memory leaks detected"), std::string::npos) << Tail(host.Stderr());
  }
  static std::string Tail(const std::string& log) { return log.substr(log.size() > 8000 ? log.size() - 8000 : 0); }

  std::string scratch_;
};

// A host down to 64 descriptors and a hundred clients at its door (as with
// `prlimit --nofile=64:64`): those it has no descriptor for are refused at
// once, the host does not spin on the listener, and it keeps its word to
// the clients it has.
TEST_F(HandlesTest, OutOfDescriptorsNewcomersAreRefusedAndTheHostStaysIdle) {
  HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  CapiApplication app(host.Socket());
  ASSERT_EQ(app.status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(app.Register());

  const rlimit low{64, 64};
  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  const size_t linesBefore = Lines(host.Stderr());
  const double cpuBefore = CpuSeconds(host.Pid());
  const auto wallBefore = std::chrono::steady_clock::now();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(host.Socket()));
    ASSERT_GE(clients.back()->fd, 0) << i;
  }
  ASSERT_TRUE(AwaitAnswers(clients)) << "opens left unanswered\n" << Tail(host.Stderr());
  size_t opened = 0, refused = 0;
  for (const auto& client : clients) {
    if (client->status == platform::STATUS_SUCCESS) {
      ++opened;
    } else {
      EXPECT_EQ(client->status, platform::STATUS_INSUFFICIENT_RESOURCES);
      ++refused;
    }
  }
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u) << "the descriptor limit was never reached";

  // More newcomers keep knocking while the registered application is
  // served; the host answers each and is otherwise idle.
  std::atomic<bool> hammer{true};
  std::atomic<int> knocks{0};
  std::thread knocker([&] {
    while (hammer) {
      EXPECT_EQ(TryOpen(host.Socket()), platform::STATUS_INSUFFICIENT_RESOURCES);
      ++knocks;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(app.ListenAndAnswer(), 0x8105) << "LISTEN_CONF";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(app.ListenAndAnswer(), 0x8105) << "LISTEN_CONF";
  hammer = false;
  knocker.join();
  EXPECT_GT(knocks.load(), 0);

  const double cpu = CpuSeconds(host.Pid()) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  EXPECT_LT(cpu, wall / 2) << "the host used " << cpu << " s of CPU in " << wall << " s";

  // Room comes back as clients leave.
  for (size_t i = 0, closed = 0; i < clients.size() && closed < 5; ++i) {
    if (clients[i]->status != platform::STATUS_SUCCESS) continue;
    clients[i].reset();
    ++closed;
  }
  EXPECT_TRUE(OpensOnceOthersClose(host.Socket()));
  EXPECT_EQ(app.ListenAndAnswer(), 0x8105) << "LISTEN_CONF";

  // A few lines for the whole run, not one for each refusal.
  const std::string log = host.Stderr();
  EXPECT_LT(Lines(log) - linesBefore, 40u) << Tail(log);
  EXPECT_NE(log.find("out of descriptors"), std::string::npos) << Tail(log);

  clients.clear();
  app.handle.reset();
  Finish(host);
}

// With every descriptor taken (the limit lowered below what the host has
// open), accept itself fails: the host gives up its spare descriptor for a
// moment to take each newcomer and refuse it, rather than leave it waiting.
TEST_F(HandlesTest, WithNoDescriptorLeftNewcomersAreStillAnsweredWithARefusal) {
  HostProcess host(scratch_);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  CapiApplication app(host.Socket());
  ASSERT_EQ(app.status, platform::STATUS_SUCCESS);
  ASSERT_TRUE(app.Register());
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(std::make_unique<RawClient>(host.Socket()));
  ASSERT_TRUE(AwaitAnswers(clients));
  for (const auto& client : clients) ASSERT_EQ(client->status, platform::STATUS_SUCCESS);

  rlimit before{};
  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
  const rlimit none{20, before.rlim_max};
  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, &none, nullptr), 0) << std::strerror(errno);
  const double cpuBefore = CpuSeconds(host.Pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(TryOpen(host.Socket()), platform::STATUS_INSUFFICIENT_RESOURCES) << i;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu = CpuSeconds(host.Pid()) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  EXPECT_LT(cpu, wall / 2) << "the host used " << cpu << " s of CPU in " << wall << " s";

  ASSERT_EQ(prlimit(host.Pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
  clients.resize(20);
  EXPECT_TRUE(OpensOnceOthersClose(host.Socket()));
  EXPECT_EQ(app.ListenAndAnswer(), 0x8105) << "LISTEN_CONF";
  const std::string log = host.Stderr();
  EXPECT_EQ(Occurrences(log, "Too many open files"), 1u) << Tail(log);

  clients.clear();
  app.handle.reset();
  Finish(host);
}

// --max-handles: beyond the bound a newcomer is refused at once and told
// why; it gets in again once a handle closes.
TEST_F(HandlesTest, BeyondTheHandleBoundANewcomerIsRefusedUntilAHandleCloses) {
  HostProcess host(scratch_, {"--root", scratch_ + "/state", "--max-handles", "3"});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  std::vector<std::unique_ptr<CapiApplication>> apps;
  for (int i = 0; i < 3; ++i) {
    apps.push_back(std::make_unique<CapiApplication>(host.Socket()));
    ASSERT_EQ(apps.back()->status, platform::STATUS_SUCCESS) << i;
  }
  // The client library reports the refusal as the open's status.
  std::unique_ptr<ControlHandle> fourth;
  EXPECT_EQ(ControlHandle::OpenSocket(host.Socket(), &fourth), platform::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(fourth);
  for (int i = 0; i < 5; ++i) {
    RawClient refused(host.Socket());
    ASSERT_TRUE(WaitUntil([&] { return refused.Poll() && refused.closedByHost; }));
    EXPECT_EQ(refused.status, platform::STATUS_INSUFFICIENT_RESOURCES);
  }
  // Those inside are served as before.
  ASSERT_TRUE(apps.front()->Register());
  EXPECT_EQ(apps.front()->ListenAndAnswer(), 0x8105) << "LISTEN_CONF";

  apps.back().reset();
  EXPECT_TRUE(OpensOnceOthersClose(host.Socket()));
  const std::string log = host.Stderr();
  EXPECT_EQ(Occurrences(log, "handle limit (3)"), 1u) << Tail(log);

  apps.clear();
  Finish(host);
}

TEST_F(HandlesTest, HandleBoundOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* inStderr;
  };
  const Case cases[] = {
      {{"--max-handles"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles", "0"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles", "-5"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles", "12x"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles", "1000001"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles", "99999999999999999999999"}, 2, "--max-handles needs a number from 1 to 1000000"},
      {{"--max-handles=7", "--help"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    HostProcess host(scratch_, c.args);
    EXPECT_EQ(host.Wait(), c.exitCode);
    EXPECT_NE(host.Stderr().find(c.inStderr), std::string::npos) << host.Stderr();
  }
  HostProcess help(scratch_, {"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Stdout().find("--max-handles N"), std::string::npos) << help.Stdout();
}

}  // namespace
