// ctest-labels: ci voip
// The ports tests hand to the processes they start: a port reserved by one
// test process is never handed to another one running beside it (the clash
// that once let another test's baresip answer the host's registrar), nor
// twice to the same one, and the ports lie below the kernel's ephemeral
// range so no socket bound to port 0 is handed them.
#include "tests/support/port_reservation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace morvane::test_support {
namespace {

TEST(PortReservation, NoPortIsHandedOutTwiceInOneProcess) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 40; ++i) {
    const uint16_t base = ReserveLoopbackPorts(4, true);
    ASSERT_NE(base, 0);
    EXPECT_EQ(base % 2, 0);
    EXPECT_LT(base + 4, port_detail::EphemeralStart());
    for (uint16_t p = base; p < base + 4; ++p) EXPECT_TRUE(seen.insert(p).second) << p;
  }
}

// A child process stands for another test: it may neither lock the parent's
// ports nor be handed one of them, and its own picks end with it.
TEST(PortReservation, AnotherProcessIsNeverHandedAReservedPort) {
  std::set<uint16_t> mine;
  for (int i = 0; i < 20; ++i) mine.insert(ReserveLoopbackPorts(1, false));
  ASSERT_FALSE(mine.count(0));

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    bool clash = false;
    for (uint16_t p : mine) clash |= port_detail::LockPort(p) >= 0;
    for (int i = 0; i < 200; ++i) clash |= mine.count(ReserveLoopbackPorts(1, false)) > 0;
    const char verdict = clash ? 'x' : 'k';
    ::_exit(::write(pipeFds[1], &verdict, 1) == 1 ? 0 : 1);
  }
  ::close(pipeFds[1]);
  char verdict = 0;
  EXPECT_EQ(::read(pipeFds[0], &verdict, 1), 1);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 'k');
}

TEST(PortReservation, APortAnotherSocketHoldsIsPassedOver) {
  const uint16_t base = ReserveLoopbackPorts(1, true);
  ASSERT_NE(base, 0);
  // Its UDP partner is bound by someone who never asked for a reservation.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(base + 1));
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // fails only if another socket holds it already
  ASSERT_FALSE(port_detail::Bindable(SOCK_DGRAM, 1, uint16_t(base + 1)));
  for (int i = 0; i < 200; ++i) {
    const uint16_t block = ReserveLoopbackPorts(2, true);
    EXPECT_FALSE(block <= base + 1 && base + 1 < block + 2) << block;
  }
  ::close(fd);
}

}  // namespace
}  // namespace morvane::test_support
