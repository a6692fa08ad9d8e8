// ctest-labels: tarnel host
// Discovery and listeners of a running Tarnel: the probe datagram gets the
// 17-byte answer and every other datagram nothing; one listener per address
// parameter, each logged with its dotted address and port; an address that
// does not resolve is skipped, and with no listener left the program ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tarnel/discovery.h"
#include "tests/support/host_process.h"
#include "tests/tarnel/tarnel_process.h"

namespace {

using morvane::testing_support::HostProcess;
using morvane::testing_support::ScratchDir;
using tarnel_test::TarnelProcess;

TEST(DiscoveryProbe, MatchesOnlyTheTokenWithItsZeroByte) {
  struct Case {
    std::string datagram;
    bool probe;
  } cases[] = {
      {std::string("BrenthalixClient\0", 17), true},
      {std::string("BrenthalixClient\0trailing", 25), true},
      {"BrenthalixClient", false},  // no zero byte
      {std::string("BrenthalixServer\0", 17), false},
      {std::string("brenthalixclient\0", 17), false},
      {std::string("BrenthalixClien\0", 16), false},
      {"", false},
      {std::string(80, 'B'), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tarnel::IsDiscoveryProbe(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size()),
              c.probe)
        << c.datagram;
}

TEST(Discovery, ProbeGetsTheAnswerOtherDatagramsNothing) {
  std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  TarnelProcess tarnel(host.Root(), scratch);
  ASSERT_TRUE(tarnel.WaitListening()) << tarnel.Stderr();
  // The listener takes connections before the datagram socket is bound:
  // probe until the first answer shows that discovery is up.
  const std::string others[] = {"hello", std::string("BrenthalixServer\0", 17), "BrenthalixClient",
                                std::string(200, 'x')};
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval hangBound{60, 0};  // only a server that hangs gets near this
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &hangBound, sizeof hangBound);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(tarnel.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string probe("BrenthalixClient\0", 17);
  char buf[128];
  bool up = false;
  // A socket of its own, so that late answers to these probes stay there.
  int ready = socket(AF_INET, SOCK_DGRAM, 0);
  for (int attempt = 0; attempt < 600 && !up; ++attempt) {
    sendto(ready, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{ready, POLLIN, 0};
    up = poll(&p, 1, 100) == 1 && recv(ready, buf, sizeof buf, 0) == 17;
  }
  close(ready);
  ASSERT_TRUE(up) << tarnel.Stderr();
  // Datagrams are answered in order: the ones that get no answer go first,
  // and the probe behind them proves they were read.
  for (const std::string& d : others) sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  sendto(s, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ssize_t n = recv(s, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), std::string("BrenthalixServer\0", 17));
  // Nothing else is waiting: exactly one answer came for five datagrams.
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_DONTWAIT), -1);
  close(s);
  EXPECT_EQ(tarnel.Stop(), 0);
}

TEST(Listeners, OneListenerPerAddressParameter) {
  std::string scratch = ScratchDir();
  HostProcess host(scratch);
  ASSERT_TRUE(host.WaitReady()) << host.Stderr();
  TarnelProcess tarnel(host.Root(), scratch, {"127.0.0.1", "no-such-host.invalid", "127.0.0.2"});
  ASSERT_TRUE(tarnel.WaitListening()) << tarnel.Stderr();
  std::string port = std::to_string(tarnel.Port());
  EXPECT_EQ(tarnel.Stop(), 0);
  std::string log = tarnel.Stderr();
  EXPECT_NE(log.find("Listening to 127.0.0.1:" + port), std::string::npos) << log;
  EXPECT_NE(log.find("Listening to 127.0.0.2:" + port), std::string::npos) << log;
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("Listening to", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << log;
}

TEST(Listeners, NoAddressThatResolvesEndsTheProgram) {
  std::string scratch = ScratchDir();
  int rc = tarnel_test::Spawn({TARNEL_PATH, "-p", std::to_string(tarnel_test::FreePort()), "no-such-host.invalid"},
                              {"MORVANE_ROOT=" + scratch}, scratch + "/tarnel.err");
  EXPECT_NE(rc, 0);
  EXPECT_EQ(tarnel_test::ReadFile(scratch + "/tarnel.err").find("Listening to"), std::string::npos);
}

}  // namespace
