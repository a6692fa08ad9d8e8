// A serial program's side of the virtual COM ports of the host, without
// the test framework (benchmarks use it too): the configuration with a
// loopback adapter (line 0 user side, line 1 network side) and the ports
// COM1 and COM2, and a terminal on a port's slave.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/models.h"
#include "tests/adapter/adapter_env.h"

namespace morvane::comporthost {

using Clock = std::chrono::steady_clock;
using morvane::testing::Bytes;

inline Bytes PortRecord(uint32_t port, const std::string& name) {
  using namespace morvane::testing;
  Bytes text{static_cast<uint8_t>(name.size())};
  text.insert(text.end(), name.begin(), name.end());
  return Container(CFG_COMPORT, {Record(cfgkey::Name, text), Dword(cfgkey::Port, port)});
}

// The loopback adapter, line 0 on the user side and line 1 on the network
// side, and the ports COM<n> ("Modem<n>") of `ports`.
inline Bytes Configuration(std::initializer_list<uint32_t> ports = {1, 2}) {
  using namespace morvane::testing;
  const auto line = [](uint32_t ntMode) {
    return PlainLine({Dword(cfgkey::NTMode, ntMode), Container(CFG_CAPI_SERVICE, {Dword(cfgkey::Channels, 2)})});
  };
  Bytes block = Cat({Dword(CFG_CAPI_SERVICE, 1),
                     AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, 0, 0, {line(0), line(1)})});
  for (uint32_t port : ports) block = Cat({block, PortRecord(port, "Modem" + std::to_string(port))});
  return block;
}

// Deterministic bytes of every value, for transfers compared whole.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::string out(size, 0);
  for (char& c : out) c = char((seed = seed * 1103515245 + 12345) >> 16);
  return out;
}

// A serial program's end of a port: the slave opened raw at 9600.
class Terminal {
 public:
  explicit Terminal(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~Terminal() { Close(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Type(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = write(fd_, text.data() + at, text.size() - at);
      if (n > 0) at += size_t(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Writes what it can within `ms` without waiting for room; the bytes
  // written.
  size_t TypeSome(const std::string& text, int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    size_t at = 0;
    while (at < text.size() && Clock::now() < until) {
      const ssize_t n = write(fd_, text.data() + at, text.size() - at);
      if (n > 0) at += size_t(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return at;
  }
  // Reads until `what` has come (true) or `seconds` have passed; what came
  // is kept in `Seen`.
  bool Await(const std::string& what, int seconds = 10) {
    const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(what) == std::string::npos) {
      if (Clock::now() > giveUp) return false;
      ReadFor(20);
    }
    return true;
  }
  void ReadFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) seen_.append(buffer, size_t(n));
  }
  void Quiet(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) ReadFor(10);
  }
  // Speed 0: the hang-up of minicom and pppd.
  void SetSpeed(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  const std::string& Seen() const { return seen_; }
  void Clear() { seen_.clear(); }

 private:
  int fd_ = -1;
  std::string seen_;
};

// Both terminals send their bytes at once, each from a thread of its own,
// while this thread reads both (until each has what the other sent, or
// `seconds` have passed): a reader that waited for the writers would stall
// them once the ptys' buffers are full.
inline void ExchangeBothWays(Terminal& first, const std::string& fromFirst, Terminal& second,
                             const std::string& fromSecond, int seconds) {
  std::thread firstWriter([&] { first.TypeSome(fromFirst, seconds * 1000); });
  std::thread secondWriter([&] { second.TypeSome(fromSecond, seconds * 1000); });
  const auto giveUp = Clock::now() + std::chrono::seconds(seconds);
  while ((first.Seen().size() < fromSecond.size() || second.Seen().size() < fromFirst.size()) &&
         Clock::now() < giveUp) {
    first.ReadFor(5);
    second.ReadFor(5);
  }
  firstWriter.join();
  secondWriter.join();
}

}  // namespace morvane::comporthost
