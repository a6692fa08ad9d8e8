// Tarnel's frame engine on TCP loopback: type-6 round trips per second for
// 1 and 16 clients, and the rate at which NET_MESSAGE frames of DATA_B3_IND
// size reach a client, each beside a plain TCP exchange of the same frames
// (the floor the sockets alone cost). The server runs its event loop on a
// thread of this process in front of a stand-in device that answers at
// once, so the numbers are the engine's, not the driver's.
//
// Then the whole road: a started host with the loopback adapter and the
// tarnel program in front of it, a call between two applications carrying
// DATA_B3 both ways, once with both applications remote through Tarnel and
// once with both on the control socket directly, in one run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "morvane/system/ioctlnt.h"
#include "tarnel/remote_server.h"
#include "tests/support/host_process.h"
#include "tests/support/wait_until.h"
#include "tests/tarnel/loopback_call.h"
#include "tests/tarnel/tarnel_process.h"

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

// One server for the round-trip benchmarks of the whole run, so that each
// benchmark thread is a client with its own connection and no thread is
// started while the clock runs.
Server& SharedServer() {
  static Server server;
  return server;
}

// Each benchmark thread is one client doing type-6 round trips on its own
// connection for the whole run.
void BM_TarnelVersionRoundTrips(benchmark::State& state) {
  const int fd = Connect(SharedServer().port);
  for (auto _ : state) VersionRoundTrips(fd, 1);
  close(fd);
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarnelVersionRoundTrips)->Threads(1)->Threads(16)->UseRealTime();

// The same round trips with a thread started for every batch of 64 and
// joined after it, as this benchmark first measured them: a started thread
// makes the next round trips several times slower (its first wake-ups),
// which is the harness's cost, not the server's. Kept beside the one above
// so that one run shows both.
void BM_TarnelVersionRoundTripsThreadPerBatch(benchmark::State& state) {
  const int clients = int(state.range(0));
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(Connect(SharedServer().port));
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
BENCHMARK(BM_TarnelVersionRoundTripsThreadPerBatch)->Arg(1)->Arg(16)->UseRealTime();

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
  for (auto _ : state) VersionRoundTrips(client, 1);
  close(client);
  echo.join();
  close(server);
  close(listener);
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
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

using tarnel_test::Bytes;
using tarnel_test::CapiParty;

// A host of its own in a fresh directory, with the loopback adapter's two
// lines up; the directory goes with it.
class LoopbackHost {
 public:
  LoopbackHost() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnel-bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    scratch_ = pattern;
    host_ = std::make_unique<morvane::testing_support::HostProcess>(scratch_);
  }
  ~LoopbackHost() {
    host_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }
  bool Start() {
    if (!host_ || !host_->WaitReady()) return false;
    platform::Capi20App admin;
    if (admin.OpenSocket(host_->Socket()) != platform::STATUS_SUCCESS ||
        admin.SetConfiguration(tarnel_test::LoopbackConfiguration()) != platform::STATUS_SUCCESS)
      return false;
    Bytes controllers;
    return morvane::testing_support::WaitUntil([&] {
      return admin.ListControllers(&controllers) == platform::STATUS_SUCCESS && controllers.size() == 24;
    });
  }
  const std::string& Scratch() const { return scratch_; }
  const std::string& Root() const { return host_->Root(); }
  std::string Socket() const { return host_->Socket(); }

 private:
  std::string scratch_;
  std::unique_ptr<morvane::testing_support::HostProcess> host_;
};

// Both applications of one road with their call up.
struct Call {
  std::unique_ptr<CapiParty> caller;
  std::unique_ptr<CapiParty> callee;
  uint32_t callerNcci = 0;
  uint32_t calleeNcci = 0;

  std::string Connect() {
    if (!caller->Register() || !callee->Register()) return "REGISTER";
    if (!tarnel_test::Listen(callee.get())) return "LISTEN";
    std::string answered;
    std::thread answer([&] { answered = tarnel_test::CalleeAnswers(callee.get(), &calleeNcci); });
    std::string called = tarnel_test::CallerConnects(caller.get(), &callerNcci);
    answer.join();
    return called.empty() ? answered : called;
  }
  // `toCallee` one way and `toCaller` the other at once, checked byte for
  // byte.
  std::string Exchange(const Bytes& toCallee, const Bytes& toCaller) {
    Bytes atCallee;
    Bytes atCaller;
    std::string calleeResult;
    std::thread calleeThread(
        [&] { calleeResult = tarnel_test::Exchange(callee.get(), calleeNcci, toCaller, &atCallee); });
    std::string callerResult = tarnel_test::Exchange(caller.get(), callerNcci, toCallee, &atCaller);
    calleeThread.join();
    if (!callerResult.empty()) return callerResult;
    if (!calleeResult.empty()) return calleeResult;
    return atCallee == toCallee && atCaller == toCaller ? std::string() : "the data arrived changed";
  }
};

// DATA_B3 throughput of one call through the tarnel program (the timed
// road) and of the same call with both applications on the control socket
// (run for as many iterations afterwards). One iteration carries 16 KB each
// way in 2048-byte blocks with a window of 7. The loopback adapter's B
// channel runs at line rate (8000 bytes a second each way), so both roads
// meet that bound unless one of them cannot keep the window full.
void BM_DataB3ThroughTarnelBesideControlSocket(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kBytesEachWay = 16 * 1024;
  const Bytes toCallee = tarnel_test::RandomBytes(kBytesEachWay, 1);
  const Bytes toCaller = tarnel_test::RandomBytes(kBytesEachWay, 2);
  LoopbackHost host;
  if (!host.Start()) {
    state.SkipWithError("the host with the loopback adapter did not start");
    return;
  }
  tarnel_test::TarnelProcess tarnel(host.Root(), host.Scratch());
  if (!tarnel.WaitListening()) {
    state.SkipWithError("tarnel did not listen");
    return;
  }

  Call remote{std::make_unique<tarnel_test::RemoteParty>(tarnel.Port()),
              std::make_unique<tarnel_test::RemoteParty>(tarnel.Port())};
  std::string failed = remote.Connect();
  if (!failed.empty()) {
    state.SkipWithError(("through tarnel: " + failed).c_str());
    return;
  }
  const Clock::time_point remoteStart = Clock::now();
  for (auto _ : state) {
    failed = remote.Exchange(toCallee, toCaller);
    if (!failed.empty()) {
      state.SkipWithError(("through tarnel: " + failed).c_str());
      return;
    }
  }
  const double remoteSeconds = std::chrono::duration<double>(Clock::now() - remoteStart).count();
  // Closing the sockets releases both applications, which clears the call
  // and frees the channels for the direct road.
  remote = Call{};
  if (!morvane::testing_support::WaitUntil([&] { return tarnel_test::ApplicationCount(host.Socket()) == 0; })) {
    state.SkipWithError("the remote applications stayed");
    return;
  }

  Call direct{std::make_unique<tarnel_test::DirectParty>(host.Socket()),
              std::make_unique<tarnel_test::DirectParty>(host.Socket())};
  failed = direct.Connect();
  if (!failed.empty()) {
    state.SkipWithError(("on the control socket: " + failed).c_str());
    return;
  }
  const Clock::time_point directStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    failed = direct.Exchange(toCallee, toCaller);
    if (!failed.empty()) {
      state.SkipWithError(("on the control socket: " + failed).c_str());
      return;
    }
  }
  const double directSeconds = std::chrono::duration<double>(Clock::now() - directStart).count();

  const double bytes = double(state.iterations()) * 2 * kBytesEachWay;
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["tarnel_bytes_per_second"] = benchmark::Counter(bytes / remoteSeconds);
  state.counters["direct_bytes_per_second"] = benchmark::Counter(bytes / directSeconds);
  state.counters["tarnel_time_to_direct"] = benchmark::Counter(directSeconds > 0 ? remoteSeconds / directSeconds : 0);
}
// A started host and the tarnel program in front of it, shared by the
// round-trip benchmarks on the real driver.
struct HostAndTarnel {
  LoopbackHost host;
  std::unique_ptr<tarnel_test::TarnelProcess> tarnel;
  bool ready = false;
  HostAndTarnel() {
    if (!host.Start()) return;
    tarnel = std::make_unique<tarnel_test::TarnelProcess>(host.Root(), host.Scratch());
    ready = tarnel->WaitListening();
  }
};
HostAndTarnel& SharedHost() {
  static HostAndTarnel shared;
  return shared;
}

// Type-6 round trips through the tarnel program to the driver: each one is
// also a version request on tarnel's control socket.
void BM_TarnelVersionRoundTripsToHost(benchmark::State& state) {
  HostAndTarnel& shared = SharedHost();
  if (!shared.ready) {
    state.SkipWithError("no host with tarnel");
    return;
  }
  const int fd = Connect(shared.tarnel->Port());
  for (auto _ : state) VersionRoundTrips(fd, 1);
  close(fd);
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TarnelVersionRoundTripsToHost)->Threads(1)->Threads(16)->UseRealTime();

// The same version requests on the control socket directly, one handle per
// thread: what each of tarnel's device calls costs by itself.
void BM_ControlSocketVersionRequests(benchmark::State& state) {
  HostAndTarnel& shared = SharedHost();
  std::unique_ptr<platform::ControlHandle> handle;
  if (!shared.ready ||
      platform::ControlHandle::OpenSocket(shared.host.Socket(), &handle) != platform::STATUS_SUCCESS) {
    state.SkipWithError("no control socket");
    return;
  }
  uint8_t version[8];
  for (auto _ : state) {
    uint32_t got = 0;
    if (handle->DeviceIoControl(morvane::IOCTL_CAPI_GET_VERSION, nullptr, 0, version, sizeof version, &got) !=
        platform::STATUS_SUCCESS) {
      state.SkipWithError("the version request failed");
      return;
    }
  }
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ControlSocketVersionRequests)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK(BM_DataB3ThroughTarnelBesideControlSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
