// ctest-labels: tarnel host
// Tarnel in front of a driver host, both as processes, reached by an
// independent Python client (tests/tarnel/remote_client.py): registration
// and the driver's 0x1001 for a second one, LISTEN_REQ bringing a type-13
// LISTEN_CONF, the answers of types 6 and 8, silence for type 12, frames
// byte by byte and several in one send, the hostile lengths, and a client
// that vanishes with its application registered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "platform/ctlclient.h"
#include "tarnel/netframe.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;
using tarnel_test::TarnelProcess;

// The number of CAPI applications the host holds, asked on a handle of
// the test's own (-1 when the host cannot be asked).
int ApplicationCount(const HostProcess& host) {
  std::unique_ptr<platform::ControlHandle> handle;
  if (platform::ControlHandle::OpenSocket(host.Socket(), &handle) != platform::STATUS_SUCCESS) return -1;
  std::vector<uint8_t> out(60000);
  uint32_t got = 0;
  if (handle->DeviceIoControl(morvane::IOCTL_CAPI_LIST_APPLICATIONS, nullptr, 0, out.data(), uint32_t(out.size()),
                              &got) != platform::STATUS_SUCCESS ||
      got < 4)
    return -1;
  // Records of one fixed size, then a zero word; no application: the word.
  return got == 4 ? 0 : int(got);
}

// A remote client in the test itself, for what needs it alive meanwhile.
int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool ReadExactly(int s, uint8_t* p, size_t n) {
  while (n != 0) {
    ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// Registers on `s`; the reply's {info, id}.
std::pair<uint32_t, uint32_t> Register(int s) {
  uint8_t f[24];
  tarnel::StoreU32(f, tarnel::NET_REGISTER);
  tarnel::StoreU32(f + 4, 16);
  const uint32_t params[4] = {1024 + 7 * 2048, 2, 7, 2048};
  for (int i = 0; i < 4; ++i) tarnel::StoreU32(f + 8 + 4 * i, params[i]);
  if (send(s, f, sizeof f, MSG_NOSIGNAL) != ssize_t(sizeof f)) return {~0u, 0};
  uint8_t r[16];
  if (!ReadExactly(s, r, sizeof r) || tarnel::LoadU32(r) != tarnel::NET_REGISTER) return {~0u, 0};
  return {tarnel::LoadU32(r + 8), tarnel::LoadU32(r + 12)};
}

class RemoteCapi : public testing::TestWithParam<const char*> {};

TEST_P(RemoteCapi, PythonClientCase) {
  if (tarnel_test::Spawn({"python3", "-c", "import socket"}, {}, "/dev/null") != 0)
    GTEST_SKIP() << "python3 is not installed: the remote client cannot run";
  std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  TarnelProcess tarnel(host.Root(), scratch);
  ASSERT_TRUE(tarnel.WaitListening()) << tarnel.Stderr();
  std::string out = scratch + "/client.out";
  int rc = tarnel_test::Spawn({"python3", MORVANE_SOURCE_DIR "/tests/tarnel/remote_client.py",
                               std::to_string(tarnel.Port()), GetParam()},
                              {}, out);
  EXPECT_EQ(rc, 0) << tarnel_test::ReadFile(out) << tarnel.Stderr();
  // The client has gone: every application it registered was released.
  EXPECT_TRUE(morvane::testing_support::WaitUntil([&] { return ApplicationCount(host) == 0; }))
      << ApplicationCount(host);
  // A stop signal ends the server cleanly, whatever its clients left.
  EXPECT_EQ(tarnel.Stop(SIGTERM), 0) << tarnel.Stderr();
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteCapi, testing::Values("register", "simple", "pieces", "hostile", "loss"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(RemoteCapiStop, StopSignalReleasesEveryClientsApplication) {
  std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  TarnelProcess tarnel(host.Root(), scratch);
  ASSERT_TRUE(tarnel.WaitListening()) << tarnel.Stderr();
  int a = Connect(tarnel.Port());
  int b = Connect(tarnel.Port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(Register(a).first, 0u);
  EXPECT_EQ(Register(b).first, 0u);
  EXPECT_GT(ApplicationCount(host), 0);
  // The clients stay connected: only the stop releases their applications.
  EXPECT_EQ(tarnel.Stop(SIGTERM), 0) << tarnel.Stderr();
  EXPECT_EQ(ApplicationCount(host), 0);
  uint8_t byte;
  EXPECT_EQ(recv(a, &byte, 1, 0), 0) << "the server closed the client's connection";
  close(a);
  close(b);
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
