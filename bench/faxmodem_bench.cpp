// The fax modems beside spandsp's, in the same run: per mode, one second of
// signal made or heard, ours and spandsp's alternately in every iteration
// (bench/peer_ratio.h). The counter "x_realtime" of ours says how many
// channels' worth of real time one core keeps up with; "x_peer" how many
// times spandsp's time ours is (above 1: we are faster). Ours work on line
// bytes as the channel hands them over (expansion and encoding included);
// spandsp's on linear samples.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/peer_ratio.h"
#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxsender.h"
#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/tones.h"
#include "morvane/bchannel/v21.h"
#include "morvane/core/capifmt.h"
#include "tests/bchannel/fax_line.h"
#include "tests/bchannel/fax_sweep.h"

namespace {

using namespace morvane;

constexpr int kRates[] = {2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
constexpr size_t kSecond = 8000;

uint32_t RandomSource(void* owner, uint8_t* buffer, uint32_t* length) {
  auto* rng = static_cast<std::mt19937*>(owner);
  for (uint32_t i = 0; i < *length; ++i) buffer[i] = static_cast<uint8_t>((*rng)());
  return 1;
}

int RandomBit(void* user) { return static_cast<int>((*static_cast<std::mt19937*>(user))() & 1); }
void DropBit(void*, int) {}
void DropBlock(void*, const uint8_t*, uint32_t) {}

void RecordRealTime(benchmark::State& state) {
  const double oursUs = state.counters["ours_us"];
  state.counters["x_realtime"] = oursUs > 0 ? 1e6 / oursUs : 0;
}

// Ours: one second of a sender that never runs dry. spandsp: the same.
void BM_FaxSenderBesideSpandsp(benchmark::State& state) {
  const uint16_t mode = static_cast<uint16_t>(state.range(0));
  const int rate = kRates[mode - 1];
  std::mt19937 rng(1);
  RefPtr<ByteSourceStream> source(new (MORVANE_HERE) ByteSourceStream(&RandomSource, &rng));
  RefPtr<FaxSender> sender(FaxSender::Create(mode, true, source.get(), nullptr, nullptr));
  std::vector<uint8_t> line(kSecond);
  std::vector<int16_t> samples(kSecond);
  std::mt19937 peerRng(2);
  v27ter_tx_state_t* v27 = mode <= 2 ? v27ter_tx_init(nullptr, rate, false, &RandomBit, &peerRng) : nullptr;
  v29_tx_state_t* v29 = mode > 2 && mode <= 4 ? v29_tx_init(nullptr, rate, false, &RandomBit, &peerRng) : nullptr;
  v17_tx_state_t* v17 = mode > 4 ? v17_tx_init(nullptr, rate, false, &RandomBit, &peerRng) : nullptr;
  bench::RunBesidePeer(
      state, [&] { benchmark::DoNotOptimize(sender->ReadData(line.data(), line.size())); },
      [&] {
        if (v27) benchmark::DoNotOptimize(v27ter_tx(v27, samples.data(), int(samples.size())));
        if (v29) benchmark::DoNotOptimize(v29_tx(v29, samples.data(), int(samples.size())));
        if (v17) benchmark::DoNotOptimize(v17_tx(v17, samples.data(), int(samples.size())));
      });
  RecordRealTime(state);
  if (v27) v27ter_tx_free(v27);
  if (v29) v29_tx_free(v29);
  if (v17) v17_tx_free(v17);
}
BENCHMARK(BM_FaxSenderBesideSpandsp)->DenseRange(1, 8);

// Both receivers hear the same ten seconds of spandsp's transmitter (its
// training and random data) a second at a time; each receiver is made anew
// when the ten seconds start over.
void BM_FaxReceiverBesideSpandsp(benchmark::State& state) {
  const uint16_t mode = static_cast<uint16_t>(state.range(0));
  const int rate = kRates[mode - 1];
  std::mt19937 rng(3);
  std::vector<int16_t> samples(10 * kSecond);
  if (mode <= 2) {
    v27ter_tx_state_t* tx = v27ter_tx_init(nullptr, rate, false, &RandomBit, &rng);
    v27ter_tx(tx, samples.data(), int(samples.size()));
    v27ter_tx_free(tx);
  } else if (mode <= 4) {
    v29_tx_state_t* tx = v29_tx_init(nullptr, rate, false, &RandomBit, &rng);
    v29_tx(tx, samples.data(), int(samples.size()));
    v29_tx_free(tx);
  } else {
    v17_tx_state_t* tx = v17_tx_init(nullptr, rate, false, &RandomBit, &rng);
    v17_tx(tx, samples.data(), int(samples.size()));
    v17_tx_free(tx);
  }
  CurrentLaw = &ALawRecord;
  std::vector<uint8_t> line(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) line[i] = EncodeLineByte(samples[i]);

  int owner = 0;
  RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(&DropBlock, nullptr));
  RefPtr<FaxReceiver> ours;
  v27ter_rx_state_t* v27 = nullptr;
  v29_rx_state_t* v29 = nullptr;
  v17_rx_state_t* v17 = nullptr;
  size_t second = 0;
  auto restart = [&] {
    ours = FaxReceiver::Create(mode, true, sink.get(), nullptr, &owner);
    if (v27) v27ter_rx_free(v27);
    if (v29) v29_rx_free(v29);
    if (v17) v17_rx_free(v17);
    v27 = mode <= 2 ? v27ter_rx_init(nullptr, rate, &DropBit, nullptr) : nullptr;
    v29 = mode > 2 && mode <= 4 ? v29_rx_init(nullptr, rate, &DropBit, nullptr) : nullptr;
    v17 = mode > 4 ? v17_rx_init(nullptr, rate, &DropBit, nullptr) : nullptr;
  };
  restart();
  bench::RunBesidePeer(
      state,
      [&] {
        if (second == 10) {
          restart();
          second = 0;
        }
        ours->WriteData(&line[second * kSecond], kSecond);
      },
      [&] {
        const int16_t* s = &samples[second * kSecond];
        if (v27) v27ter_rx(v27, s, int(kSecond));
        if (v29) v29_rx(v29, s, int(kSecond));
        if (v17) v17_rx(v17, s, int(kSecond));
        ++second;
      });
  RecordRealTime(state);
  ours.Reset();
  FaxReceiver::ForgetOwner(&owner);
  if (v27) v27ter_rx_free(v27);
  if (v29) v29_rx_free(v29);
  if (v17) v17_rx_free(v17);
}
BENCHMARK(BM_FaxReceiverBesideSpandsp)->DenseRange(1, 8);

// V.21: our receiver beside spandsp's FSK receiver on a second of flags.
void BM_V21ReceiverBesideSpandsp(benchmark::State& state) {
  std::vector<int16_t> samples(kSecond);
  fsk_tx_state_t* tx = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], [](void*) { return 1; }, nullptr);
  fsk_tx(tx, samples.data(), int(samples.size()));
  fsk_tx_free(tx);
  CurrentLaw = &ALawRecord;
  std::vector<uint8_t> line(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) line[i] = EncodeLineByte(samples[i]);
  RefPtr<V21Channel> ours(new (MORVANE_HERE) V21Channel(nullptr, nullptr, nullptr));
  fsk_rx_state_t* peer = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC, &DropBit, nullptr);
  bench::RunBesidePeer(
      state, [&] { ours->WriteData(line.data(), line.size()); },
      [&] { fsk_rx(peer, samples.data(), int(samples.size())); });
  RecordRealTime(state);
  fsk_rx_free(peer);
}
BENCHMARK(BM_V21ReceiverBesideSpandsp);

// The equaliser's output sum, the form the processor gets (arg 1) beside
// the scalar one (arg 0), over 15 taps of random values.
void BM_EqualiserSum(benchmark::State& state) {
  std::mt19937 rng(4);
  ComplexI taps[FaxReceiver::kTaps];
  Point line[FaxReceiver::kTaps];
  for (size_t k = 0; k < FaxReceiver::kTaps; ++k) {
    taps[k] = {static_cast<int32_t>(rng()) >> 2, static_cast<int32_t>(rng()) >> 2};
    line[k] = {static_cast<int16_t>(rng()), static_cast<int16_t>(rng())};
  }
  const bool vector = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(taps);
    benchmark::DoNotOptimize(line);
    const Point y = vector ? EqualiserSum(taps, line, FaxReceiver::kTaps)
                           : EqualiserSumScalar(taps, line, FaxReceiver::kTaps);
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_EqualiserSum)->Arg(0)->Arg(1);

// ---------------------------------------------------------------------------
// Bit error rate sweep (tests/bchannel/fax_sweep.h): spandsp's transmitter
// at -43 to 0 dBm0 with white noise 8 to 30 dB below the signal, a carrier
// and a sample-clock offset, into our receiver and spandsp's on the same
// line bytes. The table goes to standard error; the counters say at how
// many points ours is worse than spandsp's at 2 dB less noise (the aim is
// none; the soak test fax_ber_sweep_test holds it there). It runs once per
// mode; select it with --benchmark_filter=BerSweep (one mode: BerSweep/4/).
void BM_BerSweep(benchmark::State& state) {
  const uint16_t mode = static_cast<uint16_t>(state.range(0));
  int points = 0;
  int worse = 0;
  for (auto _ : state) {
    testing_support::RunSweep(mode, [&](const testing_support::SweepLine& line) {
      std::fputs(testing_support::SweepLineText(mode, line).c_str(), stderr);
      points += int(line.ours.size()) - 1;
      worse += int(testing_support::SweepWorsePoints(line).size());
    });
  }
  state.counters["points"] = points;
  state.counters["ours_worse"] = worse;
}
BENCHMARK(BM_BerSweep)->DenseRange(1, 8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
