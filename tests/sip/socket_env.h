// The socket layer started on the SIP test runtime (settable clock, the
// worker run by the test), and raw loopback peers. Traffic is handled by the
// transport's own I/O thread; tests wait for what it has raised with a bound
// of real time that only keeps a broken run from hanging.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "morvane/sip/tdi_socket.h"
#include "platform/tdi.h"
#include "tests/sip/sip_env.h"

namespace morvane::sip_test {

template <typename Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Runs the worker until `pred` holds, as the transport raises events.
template <typename Pred>
bool RunUntil(Pred pred) {
  return WaitUntil([&] {
    RunWorkerUntilIdle();
    return pred();
  });
}

inline sip_Address LoopbackAddress(uint16_t port = 0, uint8_t last = 1) {
  sip_Address a{};
  a.port = port;
  a.length = 4;
  a.address[0] = 127;
  a.address[3] = last;
  return a;
}

inline sockaddr_in ToSockaddr(const sip_Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr.s_addr, a.address, 4);
  return s;
}

// A raw socket bound to 127.0.0.1 (port chosen by the system).
inline int RawSocket(int type, uint16_t* port = nullptr) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in s = ToSockaddr(LoopbackAddress());
  ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
  socklen_t len = sizeof(s);
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  if (port) *port = ntohs(s.sin_port);
  return fd;
}

inline void RawSendTo(int fd, const sip_Address& to, const void* data, size_t length) {
  sockaddr_in s = ToSockaddr(to);
  ASSERT_EQ(::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&s), sizeof(s)), ssize_t(length));
}

inline int RawConnect(const sip_Address& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in s = ToSockaddr(to);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SocketTest : public SipTest {
 protected:
  void SetUp() override {
    SipTest::SetUp();
    ASSERT_TRUE(TdiStartup());
  }
  void TearDown() override {
    RunWorkerUntilIdle();
    TdiTeardown();
  }
};

}  // namespace morvane::sip_test
