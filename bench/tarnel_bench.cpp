// Tarnel's frame engine on TCP loopback: type-6 round trips per second for
// 1 and 16 clients, and the rate at which NET_MESSAGE frames of DATA_B3_IND
// size reach a client, each beside a plain TCP exchange of the same frames
// (the floor the sockets alone cost). The server runs its event loop on a
// thread of this process in front of a stand-in device that answers at
// once, so the numbers are the engine's, not the driver's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "tarnel/remote_server.h"

namespace {

constexpr uint32_t kDataIndication = 2048 + 22;  // message and data of one DATA_B3_IND

class InstantDevice final : public tarnel::CapiDevice {
 public:
  uint32_t Ioctl(uint32_t code, const void*, uint32_t, void* output, uint32_t outputLength) override {
    switch (code) {
      case morvane::IOCTL_CAPI_GET_VERSION:
        std::memset(output, 2, 8);
        return 8;
      case morvane::IOCTL_CAPI_REGISTER:
        tarnel::StoreU32(static_cast<uint8_t*>(output), 0);
        tarnel::StoreU32(static_cast<uint8_t*>(output) + 4, 1);
        return 8;
      case morvane::IOCTL_CAPI_GET_MESSAGE:
        if (released_.load() || outputLength < kDataIndication) return 0;
        std::memset(output, 0x33, kDataIndication);
        return kDataIndication;
      case morvane::IOCTL_CAPI_RELEASE:
        released_ = true;
        return 4;
      default:
        return 0;
    }
  }

 private:
  std::atomic<bool> released_{false};
};

struct Server {
  tarnel::RemoteServer server{[] { return std::make_unique<InstantDevice>(); }, nullptr};
  std::thread loop;
  uint16_t port = 0;
  Server() {
    if (!server.AddSocket("127.0.0.1", 0)) std::abort();
    port = server.ListenerPort(0);
    loop = std::thread([this] { server.Run(); });
  }
  ~Server() {
    server.Stop();
    loop.join();
  }
};

int Connect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n != 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

void VersionRoundTrips(int fd, int count) {
  uint8_t request[8] = {6, 0, 0, 0, 0, 0, 0, 0};
  uint8_t reply[16];
  for (int i = 0; i < count; ++i) {
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != 8 || !ReadAll(fd, reply, sizeof reply)) std::abort();
  }
}

void BM_TarnelVersionRoundTrips(benchmark::State& state) {
  Server server;
  const int clients = int(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(Connect(server.port));
  constexpr int kPerClient = 64;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int fd : fds) threads.emplace_back([fd] { VersionRoundTrips(fd, kPerClient); });
    for (auto& t : threads) t.join();
  }
  for (int fd : fds) close(fd);
  state.counters["round_trips"] =
      benchmark::Counter(double(state.iterations()) * clients * kPerClient, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarnelVersionRoundTrips)->Arg(1)->Arg(16)->UseRealTime();

// The floor: the same 8-byte request and 16-byte answer between two
// threads over TCP loopback.
void BM_PlainTcpRoundTrips(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  int client = Connect(ntohs(sa.sin_port));
  int server = accept(listener, nullptr, nullptr);
  std::thread echo([server] {
    uint8_t request[8];
    uint8_t reply[16] = {6, 0, 0, 0, 8};
    while (ReadAll(server, request, sizeof request)) send(server, reply, sizeof reply, MSG_NOSIGNAL);
  });
  constexpr int kCount = 64;
  for (auto _ : state) VersionRoundTrips(client, kCount);
  close(client);
  echo.join();
  close(server);
  close(listener);
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()) * kCount, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTcpRoundTrips)->UseRealTime();

// DATA_B3_IND-sized messages through the receive thread, the semaphore and
// the send list to one client that reads as fast as it can.
void BM_TarnelDataIndications(benchmark::State& state) {
  Server server;
  int fd = Connect(server.port);
  uint8_t reg[24] = {1, 0, 0, 0, 16, 0, 0, 0};
  tarnel::StoreU32(reg + 8, 1024 + 7 * 2048);
  tarnel::StoreU32(reg + 12, 2);
  tarnel::StoreU32(reg + 16, 7);
  tarnel::StoreU32(reg + 20, 2048);
  send(fd, reg, sizeof reg, MSG_NOSIGNAL);
  uint8_t reply[16];
  if (!ReadAll(fd, reply, sizeof reply)) std::abort();
  std::vector<uint8_t> frame(8 + kDataIndication);
  for (auto _ : state)
    if (!ReadAll(fd, frame.data(), frame.size())) std::abort();
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * 2048);
}
BENCHMARK(BM_TarnelDataIndications)->UseRealTime();

}  // namespace
