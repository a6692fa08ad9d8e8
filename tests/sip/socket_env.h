// The socket layer started on the SIP test runtime (settable clock, the
// worker run by the test), and raw loopback peers. Traffic is handled by the
// transport's own I/O thread; tests wait for what it has raised with a bound
// of real time that only keeps a broken run from hanging.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

inline bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// Enters a new network namespace (as a user namespace's root where the
// process may not make one directly). Empty when it worked, else why not.
inline std::string EnterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) == 0) return "";
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  WriteFile("/proc/self/setgroups", "deny");
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    return "cannot map the user namespace";
  }
  return "";
}

inline bool RunIp(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

// A network namespace of the test's own with its loopback up; empty when
// it worked, else why not (the test then says so and skips).
inline std::string EnterTestNamespace() {
  std::string why = EnterNetworkNamespace();
  if (why.empty() && !RunIp("link set lo up")) why = "the ip command could not bring lo up";
  return why;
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
