// ctest-labels: tarnel host
// Tarnel as its service runs it: a user of its own in the control socket's
// group, not administrative at the control device. A remote client's
// configuration write is refused (the host keeps its block) and its
// configuration read comes with the SIP password values emptied.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/configblock.h"
#include "morvane/system/ioctlnt.h"
#include "platform/capi20app.h"
#include "platform/ctlclient.h"
#include "tarnel/netframe.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::Put16;
using morvane::testing_support::Put32;
using Bytes = std::vector<uint8_t>;

constexpr uid_t kServiceUser = 65533;
// The child's primary group, different from the host's, so the host's group reaches it only
// through the supplementary list set before the exec.
constexpr gid_t kOwnGroup = 65534;
const std::string kSecret = "registrar-secret";

void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }
// A record is a 16-bit tag, a 16-bit length and the payload, and the length counts its own 4-byte
// header: a Dword record, with 4 bytes of payload, says 8. Nested records are therefore built from
// the inside out.
Bytes Record(uint16_t tag, const Bytes& payload) {
  Bytes r;
  Put16(&r, tag);
  Put16(&r, uint32_t(payload.size() + 4));
  Append(&r, payload);
  return r;
}
Bytes Dword(uint16_t key, uint32_t value) {
  Bytes p;
  Put32(&p, value);
  return Record(key, p);
}

// The loopback adapter, its first line carrying a SIP registrar password.
Bytes ConfigurationWithSecret(uint32_t capiService) {
  const morvane::ModelTableRow& row = morvane::ModelTable[morvane::kModelRowLoopbackBri];
  Bytes adapter;
  Put16(&adapter, row.modelCode);
  Put16(&adapter, 0);
  Put32(&adapter, morvane::kNoLocation);
  Put32(&adapter, 0);
  Bytes line = Dword(morvane::cfgkey::NTMode, 0);
  Bytes secret(kSecret.begin(), kSecret.end());
  // The terminating zero belongs to the stored value: 16 characters become 17 bytes and a record
  // length of 21. With the 8-byte NTMode record the line payload is 29 bytes, and the line record
  // 33.
  secret.push_back(0);
  Append(&line, Record(morvane::cfgkey::SIPRegistrarPswd, secret));
  Append(&adapter, Record(morvane::CFG_LINE, line));
  Bytes block = Dword(morvane::CFG_CAPI_SERVICE, capiService);
  Append(&block, Record(morvane::CFG_ADAPTER, adapter));
  return block;
}

// The configuration block as the administrator (this process) reads it.
bool ReadConfiguration(const HostProcess& host, Bytes* block) {
  std::unique_ptr<platform::ControlHandle> handle;
  if (platform::ControlHandle::OpenSocket(host.Socket(), &handle) != platform::STATUS_SUCCESS) return false;
  block->resize(60000);
  uint32_t got = 0;
  if (handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_CONFIGURATION, nullptr, 0, block->data(),
                              uint32_t(block->size()), &got) != platform::STATUS_SUCCESS)
    return false;
  // Cut to what the host returned, so that comparing two blocks later compares their lengths and
  // contents and not the unused rest of the buffer.
  block->resize(got);
  return true;
}

bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // A server that never answers makes recv fail after 60 seconds, which Ask turns into false
  // instead of a hanging test.
  timeval hangBound{60, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &hangBound, sizeof hangBound);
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

// One request frame and its reply's payload (false when none came).
bool Ask(int s, uint32_t type, const Bytes& payload, Bytes* reply) {
  Bytes f(8);
  tarnel::StoreU32(f.data(), type);
  tarnel::StoreU32(f.data() + 4, uint32_t(payload.size()));
  Append(&f, payload);
  if (send(s, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return false;
  uint8_t h[8];
  // TCP may deliver the header in pieces, so both loops read until the announced size is there. A
  // reply without payload skips the second loop and still returns true, which keeps an empty
  // answer apart from none.
  for (size_t got = 0; got < 8;) {
    ssize_t n = recv(s, h + got, 8 - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  // A frame of another type fails the exchange with its payload still unread, so the connection
  // cannot be used for a further request after this.
  if (tarnel::LoadU32(h) != type) return false;
  reply->resize(tarnel::LoadU32(h + 4));
  for (size_t got = 0; got < reply->size();) {
    ssize_t n = recv(s, reply->data() + got, reply->size() - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

TEST(UnprivilegedTarnel, NoConfigurationWriteAndNoPasswordsForRemoteClients) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: Tarnel runs as uid " << kServiceUser << " with the host's group";
  const std::string scratch = morvane::testing_support::PublicScratchDir();
  const std::string state = scratch + "/state";
  HostProcess host(scratch, {"--root", state});
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  platform::Capi20App admin;
  ASSERT_EQ(admin.OpenSocket(host.Socket()), platform::STATUS_SUCCESS);
  ASSERT_EQ(admin.SetConfiguration(ConfigurationWithSecret(1)), platform::STATUS_SUCCESS);
  Bytes held;
  // The baseline for both checks below: the password is shown to be in the block, so its absence
  // from the remote reply means something, and these bytes must come back unchanged at the end.
  ASSERT_TRUE(ReadConfiguration(host, &held));
  ASSERT_TRUE(Contains(held, kSecret)) << "the administrator reads the password";

  const uint16_t port = tarnel_test::FreePort();
  const std::string log = scratch + "/tarnel.err";
  const gid_t hostGroup = getegid();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened while still root; the descriptor stays usable after the user changes, whatever that
    // user may create in the directory.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    const gid_t groups[] = {hostGroup};
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up for
    // good. A failure leaves through _exit, so the forked copy runs none of the test program's
    // exit handlers.
    if (setgroups(1, groups) != 0 || setgid(kOwnGroup) != 0 || setuid(kServiceUser) != 0) _exit(99);
    std::string root = "MORVANE_ROOT=" + state;
    std::string portText = std::to_string(port);
    char* const argv[] = {const_cast<char*>(TARNEL_PATH), const_cast<char*>("-p"), portText.data(),
                          const_cast<char*>("127.0.0.1"), nullptr};
    char* const envp[] = {root.data(), const_cast<char*>("LANG=C"), const_cast<char*>("HOME=/"), nullptr};
    execve(TARNEL_PATH, argv, envp);
    _exit(98);
  }
  ASSERT_TRUE(morvane::testing_support::WaitUntil([&] {
    // A child that has already ended also stops the wait, rather than using up its time; the
    // Connect below then fails and prints the log.
    return tarnel_test::CanConnect(port) || waitpid(pid, nullptr, WNOHANG) == pid;
  }));
  int s = Connect(port);
  ASSERT_GE(s, 0) << tarnel_test::ReadFile(log);

  Bytes reply;
  ASSERT_TRUE(Ask(s, tarnel::NET_GET_CONFIGURATION, {}, &reply));
  EXPECT_GT(reply.size(), 0u) << "the block itself reaches the client";
  EXPECT_FALSE(Contains(reply, kSecret)) << "the password reached a remote client";

  // This block differs from the stored one in its CAPI service value, 0 instead of 1, so a write
  // that got through would show in the comparison.
  ASSERT_TRUE(Ask(s, tarnel::NET_SET_CONFIGURATION, ConfigurationWithSecret(0), &reply));
  // The reply has no payload to tell the outcome by, so the host itself is asked for its block
  // afterwards.
  EXPECT_TRUE(reply.empty());
  Bytes after;
  ASSERT_TRUE(ReadConfiguration(host, &after));
  EXPECT_EQ(after, held) << "a remote client changed the configuration";
  close(s);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tarnel_test::ReadFile(log);
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
}

}  // namespace
