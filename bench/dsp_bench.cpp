// The echo canceller and the DTMF detector per channel-second of samples
// (8000), ours beside spandsp's in the same run. Ours work on line bytes as
// the channel hands them over (expansion and encoding included); spandsp's
// on the linear samples. Debian's build of spandsp's echo canceller prints
// two debug lines per sample; stdout goes to /dev/null while it runs, but the
// formatting stays in its time.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/peer_ratio.h"
#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/tones.h"
#include "tests/support/quiet_stdout.h"

namespace {

using namespace morvane;
using testing_support::QuietStdout;

constexpr size_t kSecond = 8000;
constexpr size_t kBlock = 160;

struct EchoScene {
  std::vector<int16_t> far, near;          // linear
  std::vector<uint8_t> farLine, nearLine;  // line bytes
};

// One second of noise and its echo (20 samples late, about 10 dB down).
const EchoScene& Scene() {
  static const EchoScene scene = [] {
    EchoScene s;
    std::mt19937 rng(5);
    std::normal_distribution<double> white(0, 3000);
    s.far.resize(kSecond);
    for (int16_t& x : s.far) x = static_cast<int16_t>(std::clamp(white(rng), -32768.0, 32767.0));
    s.near.assign(kSecond, 0);
    for (size_t t = 20; t < kSecond; ++t) s.near[t] = static_cast<int16_t>(s.far[t - 20] * 0.3);
    for (int16_t x : s.far) s.farLine.push_back(EncodeLineByte(x));
    for (int16_t x : s.near) s.nearLine.push_back(EncodeLineByte(x));
    return s;
  }();
  return scene;
}

void BM_EchoCancellerOurs(benchmark::State& state) {
  const EchoScene& scene = Scene();
  std::unique_ptr<EchoCanceller> canceller(
      new (MORVANE_HERE) EchoCanceller(static_cast<uint16_t>(state.range(0)), 0, EchoCanceller::kActiveFlag));
  std::vector<uint8_t> near(kBlock);
  for (auto _ : state) {
    for (size_t t = 0; t < kSecond; t += kBlock) {
      CombFilter::Feed(*canceller, &scene.farLine[t], kBlock, kBlock);
      std::copy_n(&scene.nearLine[t], kBlock, near.data());
      CombFilter::Process(*canceller, near.data(), kBlock);
      benchmark::DoNotOptimize(near.data());
    }
  }
  state.SetLabel("per channel-second");
}
BENCHMARK(BM_EchoCancellerOurs)->Arg(128)->Arg(256)->Arg(512);

void BM_EchoCancellerSpandsp(benchmark::State& state) {
  const EchoScene& scene = Scene();
  echo_can_state_t* peer = echo_can_init(static_cast<int>(state.range(0)), ECHO_CAN_USE_ADAPTION);
  {
    QuietStdout quiet;
    for (auto _ : state) {
      for (size_t t = 0; t < kSecond; ++t) benchmark::DoNotOptimize(echo_can_update(peer, scene.far[t], scene.near[t]));
    }
  }
  echo_can_free(peer);
  state.SetLabel("per channel-second, with its debug printing");
}
BENCHMARK(BM_EchoCancellerSpandsp)->Arg(128)->Arg(256)->Arg(512);

// One second of DTMF digits (70 ms on, 55 ms off) from spandsp's generator
// (a third of its blocks fall silent between the digits).
const std::vector<int16_t>& DigitSecond() {
  static const std::vector<int16_t> samples = [] {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_timing(tx, 70, 55);
    dtmf_tx_put(tx, "0123456789", -1);
    std::vector<int16_t> s(kSecond, 0);
    dtmf_tx(tx, s.data(), static_cast<int>(s.size()));
    dtmf_tx_free(tx);
    return s;
  }();
  return samples;
}

void BM_DtmfDetectorOurs(benchmark::State& state) {
  std::vector<uint8_t> line;
  for (int16_t x : DigitSecond()) line.push_back(EncodeLineByte(x));
  DtmfDetector detector;
  for (auto _ : state) {
    // As the channel does: blocks of 160 in pieces of at most 102.
    for (size_t t = 0; t < kSecond; t += kBlock) {
      benchmark::DoNotOptimize(detector.Process(&line[t], 102));
      benchmark::DoNotOptimize(detector.Process(&line[t + 102], kBlock - 102));
    }
  }
  state.SetLabel("per channel-second");
}
BENCHMARK(BM_DtmfDetectorOurs);

void CountDigits(void* user, const char*, int len) { *static_cast<int*>(user) += len; }

void BM_DtmfDetectorSpandsp(benchmark::State& state) {
  const std::vector<int16_t>& samples = DigitSecond();
  int digits = 0;
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, CountDigits, &digits);
  for (auto _ : state) {
    for (size_t t = 0; t < kSecond; t += kBlock) dtmf_rx(rx, &samples[t], static_cast<int>(kBlock));
  }
  dtmf_rx_free(rx);
  benchmark::DoNotOptimize(digits);
  state.SetLabel("per channel-second");
}
BENCHMARK(BM_DtmfDetectorSpandsp);

// One second of speech-like noise at a talking level: no block is quiet
// enough to be skipped, so every block runs the whole filter bank.
const std::vector<int16_t>& TalkSecond() {
  static const std::vector<int16_t> samples = [] {
    std::mt19937 rng(9);
    std::normal_distribution<double> white(0, 4000);
    std::vector<int16_t> s(kSecond);
    double low = 0;
    for (int16_t& x : s) {
      low = 0.8 * low + 0.2 * white(rng);  // weight towards the low band, as speech
      x = static_cast<int16_t>(std::clamp(low * 2.5, -32768.0, 32767.0));
    }
    return s;
  }();
  return samples;
}

// Ours and spandsp's dtmf_rx on the same second, alternately in every
// iteration; range(0) 0 is the digit second, 1 the talk second.
void BM_DtmfBesideSpandsp(benchmark::State& state) {
  const std::vector<int16_t>& samples = state.range(0) == 0 ? DigitSecond() : TalkSecond();
  std::vector<uint8_t> line;
  for (int16_t x : samples) line.push_back(EncodeLineByte(x));
  DtmfDetector detector;
  int digits = 0;
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, CountDigits, &digits);
  morvane::bench::RunBesidePeer(
      state,
      [&] {
        for (size_t t = 0; t < kSecond; t += kBlock) {
          benchmark::DoNotOptimize(detector.Process(&line[t], 102));
          benchmark::DoNotOptimize(detector.Process(&line[t + 102], kBlock - 102));
        }
      },
      [&] {
        for (size_t t = 0; t < kSecond; t += kBlock) dtmf_rx(rx, &samples[t], static_cast<int>(kBlock));
      });
  dtmf_rx_free(rx);
  benchmark::DoNotOptimize(digits);
  state.SetLabel(state.range(0) == 0 ? "digits, per channel-second" : "talk, per channel-second");
}
BENCHMARK(BM_DtmfBesideSpandsp)->Arg(0)->Arg(1);

}  // namespace
