// Loopback ports for tests that hand a port to another process (the host,
// SIPp, baresip, kamailio, tarneld) which binds it a moment later. Between
// the pick and that bind the port is unbound, so a test running beside this
// one could pick the same port and the wrong process would answer. Each pick
// is therefore recorded by an advisory lock on a file named after the port,
// in one folder that every test process on the machine shares; the lock is
// held until this process exits (the kernel drops it then, even on a
// crash), and no other test process picks a locked port. Ports come from
// below the kernel's ephemeral range, so a socket bound to port 0 anywhere
// on the machine is never handed one either. Free of GoogleTest so that the
// benchmarks use it too.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace morvane::test_support {

namespace port_detail {

inline constexpr const char* kLockFolder = "/tmp/morvane-test-ports";
inline constexpr uint16_t kLowest = 20000;

// The first port the kernel hands out for port 0; we stay below it.
inline uint16_t EphemeralStart() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(range >> low) || low <= kLowest + 1000u || low > 65535u) return 32768;
  return uint16_t(low);
}

// Whether a socket of `type` can bind 127.0.0.`host`:`port` right now.
inline bool Bindable(int type, uint8_t host, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000u | host);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Locks the file of `port` for this process; -1 when another process (or
// an earlier pick of this one) holds it.
inline int LockPort(uint16_t port) {
  const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The locks this process holds: kept open until it exits.
inline std::vector<int>& HeldLocks() {
  static std::vector<int> held;
  return held;
}

inline std::mutex& PickMutex() {
  static std::mutex m;
  return m;
}

}  // namespace port_detail

// `count` consecutive ports of 127.0.0.`host` from a base that is even when
// `evenBase` (an RTP port's RTCP partner is the next one up), each free for
// UDP and the base for TCP too, reserved for this process as above. 0 when
// none was found.
inline uint16_t ReserveLoopbackPorts(uint16_t count, bool evenBase, uint8_t host = 1) {
  using namespace port_detail;
  std::lock_guard<std::mutex> guard(PickMutex());
  ::mkdir(kLockFolder, 01777);
  ::chmod(kLockFolder, 01777);  // shared by test runs of every user
  static uint32_t seed = uint32_t(::getpid()) * 2654435761u ^ uint32_t(std::time(nullptr));
  const uint32_t span = uint32_t(EphemeralStart() - kLowest - count);
  for (int attempt = 0; attempt < 400; ++attempt) {
    seed = seed * 1664525u + 1013904223u;
    uint16_t base = uint16_t(kLowest + (seed >> 8) % span);
    if (evenBase) base &= uint16_t(~1u);
    std::vector<int> locks;
    bool free = true;
    for (uint16_t i = 0; i < count && free; ++i) {
      const int lock = LockPort(uint16_t(base + i));
      if (lock >= 0) locks.push_back(lock);
      free = lock >= 0 && Bindable(SOCK_DGRAM, host, uint16_t(base + i)) &&
             (i > 0 || Bindable(SOCK_STREAM, host, base));
    }
    if (free) {
      HeldLocks().insert(HeldLocks().end(), locks.begin(), locks.end());
      return base;
    }
    for (int lock : locks) ::close(lock);
  }
  return 0;
}

}  // namespace morvane::test_support
