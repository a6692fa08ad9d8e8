// Shared by the benchmarks of the control-socket road: the driver runtime
// and the socket server of a benchmark process, and a plain Unix-socket echo
// of frames of the same sizes, the floor a socket round trip between two
// threads costs, to set the road's rate against.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/trace.h"
#include "platform/ctlsock.h"
#include "platform/paths.h"

namespace morvane::bench {

// The driver runtime with its state in a fresh directory made from
// `pattern` (ending in XXXXXX), and every major function of `driver` sent
// to the device dispatcher.
inline void StartDriverRuntime(std::string pattern, platform::DRIVER_OBJECT* driver) {
  if (!mkdtemp(pattern.data())) std::abort();
  platform::SetStateDirectory(pattern.c_str());
  platform::EnsureDirectory(platform::RunDirectory(), 0750);
  CreateLocalHeap(0);
  TraceRing::Init();
  StartWorker();
  InitDeferredFreeTask();
  InitDriverTask();
  InitEventQueue();
  InitEventCall();
  for (auto& dispatch : driver->MajorFunction) dispatch = DispatchIrp;
}

// Starts the control-socket server and waits until it serves.
inline void StartServer(platform::ControlSocketServer* server) {
  std::string error;
  if (!server->Start(platform::RunDirectory(), &error)) std::abort();
  while (server->Served().empty()) std::this_thread::yield();
}

inline void CountRoundTrips(benchmark::State& state) {
  state.counters["round_trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

inline bool ReadAll(int fd, uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

inline bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A socket pair whose far end a thread serves: it reads a frame of each of
// `frames` sizes in turn and writes it back.
class SocketEcho {
 public:
  explicit SocketEcho(std::vector<size_t> frames) {
    if (frames.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    echo_ = std::thread([fd = fds_[1], frames = std::move(frames)] {
      std::vector<uint8_t> buffer(*std::max_element(frames.begin(), frames.end()));
      for (size_t i = 0;; ++i) {
        const size_t frame = frames[i % frames.size()];
        if (!ReadAll(fd, buffer.data(), frame) || !WriteAll(fd, buffer.data(), frame)) return;
      }
    });
  }
  ~SocketEcho() {
    if (!echo_.joinable()) return;
    shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  SocketEcho(const SocketEcho&) = delete;
  SocketEcho& operator=(const SocketEcho&) = delete;

  bool Ready() const { return echo_.joinable(); }
  // Sends `size` bytes of `request` and reads the echo into `reply` (which
  // may be the same buffer).
  bool RoundTrip(const uint8_t* request, uint8_t* reply, size_t size) {
    return WriteAll(fds_[0], request, size) && ReadAll(fds_[0], reply, size);
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread echo_;
};

// Runs the road's `step` (one iteration: the exchanges of one request and
// reply, or of several) under the benchmark's clock, then the plain echo of
// the same `frames` (one round trip each, in turn) for as many iterations,
// and reports beside the road's own figures the echo's rate
// ("echo_round_trips") and how many times the echo's time an iteration of
// the road takes ("ratio_to_echo"): the peer and the ratio of one run.
template <class Step>
void RunBesideEcho(benchmark::State& state, const std::vector<size_t>& frames, Step step) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point roadStart = Clock::now();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("the round trip failed");
      return;
    }
  }
  const double road = std::chrono::duration<double>(Clock::now() - roadStart).count();
  SocketEcho echo(frames);
  if (!echo.Ready()) {
    state.SkipWithError("no socket pair");
    return;
  }
  std::vector<uint8_t> buffer(*std::max_element(frames.begin(), frames.end()), 0x42);
  const Clock::time_point echoStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
    for (size_t frame : frames)
      if (!echo.RoundTrip(buffer.data(), buffer.data(), frame)) {
        state.SkipWithError("the echo failed");
        return;
      }
  const double plain = std::chrono::duration<double>(Clock::now() - echoStart).count();
  CountRoundTrips(state);
  state.counters["echo_round_trips"] = benchmark::Counter(double(state.iterations()) / plain);
  state.counters["ratio_to_echo"] = benchmark::Counter(plain > 0 ? road / plain : 0);
}

}  // namespace morvane::bench
