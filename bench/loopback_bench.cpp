// The B-channel sample path as the loopback adapter drives it: one 64-sample
// block received and one sent per channel and tick. The "channels" counter
// says how many B channels (8000 samples a second each) one core keeps up
// with: normal operation, with the DTMF and cadence detector and the level
// control on, and two channels joined by the switching matrix.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/samples.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

constexpr uint16_t kBlock = 64;

class Channel : public BChannel {
 public:
  Channel() : RefObject("BenchChannel"), BChannel("BenchChannel", nullptr, kBlock, nullptr, true) { SetSampleIndex(1); }
};

class Listener : public ConnectionEvents {
 public:
  void DtmfInd(uint16_t) override {}
  void EchoCancellerInd(uint16_t) override {}
};

void InitRuntime() {
  static bool done = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    return true;
  }();
  (void)done;
}

// Speech-like line bytes: a few tones of changing level.
std::vector<uint8_t> Talk(size_t n) {
  std::vector<uint8_t> line(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 8000;
    const double x = 3000 * std::sin(2 * M_PI * 310 * t) * (1 + std::sin(2 * M_PI * 3 * t)) +
                     1500 * std::sin(2 * M_PI * 1170 * t);
    line[i] = EncodeLineByte(static_cast<int16_t>(x));
  }
  return line;
}

void Exchange(benchmark::State& state, const std::vector<Channel*>& channels) {
  const std::vector<uint8_t> talk = Talk(8000);
  std::vector<uint8_t> rx(kBlock), tx(kBlock);
  size_t at = 0;
  for (auto _ : state) {
    for (Channel* c : channels) {
      std::copy(talk.begin() + at, talk.begin() + at + kBlock, rx.begin());
      c->WriteRx(rx.data(), kBlock, 0);
      LineBlock block{tx.data(), kBlock, 0};
      benchmark::DoNotOptimize(c->ReadTx(&block));
    }
    at = (at + kBlock) % (talk.size() - kBlock);
    testing_support::RunTasksUntilIdle();
  }
  state.counters["channels"] = benchmark::Counter(double(state.iterations()) * channels.size() * kBlock / 8000,
                                                  benchmark::Counter::kIsRate);
}

void BM_NormalPath(benchmark::State& state) {
  InitRuntime();
  RefPtr<Channel> c(new (MORVANE_HERE) Channel());
  Exchange(state, {c.get()});
}
BENCHMARK(BM_NormalPath);

void BM_DetectorAndLevelControl(benchmark::State& state) {
  InitRuntime();
  RefPtr<Channel> c(new (MORVANE_HERE) Channel());
  Listener listener;
  PhysicalLayer::AddDtmfListener(c.get(), &listener, 1);
  c->SetEchoCanceller(1);
  Exchange(state, {c.get()});
  PhysicalLayer::RemoveDtmfListener(c.get(), &listener);
}
BENCHMARK(BM_DetectorAndLevelControl);

void BM_TwoJoinedChannels(benchmark::State& state) {
  InitRuntime();
  RefPtr<Channel> a(new (MORVANE_HERE) Channel());
  RefPtr<Channel> b(new (MORVANE_HERE) Channel());
  ConnectChannels(a.get(), 0x0F, b.get(), 0x0F);
  Exchange(state, {a.get(), b.get()});
  DisconnectChannels(a.get(), b.get());
}
BENCHMARK(BM_TwoJoinedChannels);

}  // namespace
}  // namespace morvane
