// HDLC framing throughput: our table-driven encoder and decoder against
// spandsp's HDLC transmitter and receiver on the same frames, in the same
// run. The "channels" counter says how many 64 kbit/s B channels (8000
// octets a second each) one core keeps up with.
#include <benchmark/benchmark.h>

extern "C" {
#include <spandsp.h>
}

#include <deque>
#include <random>
#include <vector>

#include "bench/peer_ratio.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/core/capifmt.h"

namespace morvane {
namespace {

constexpr double kOctetsPerChannel = 8000;

std::vector<std::vector<uint8_t>> Frames(size_t length, size_t count) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> frames(count, std::vector<uint8_t>(length));
  for (auto& frame : frames)
    for (auto& b : frame) b = uint8_t(rng());
  return frames;
}

class RepeatSource : public HdlcFrameSource {
 public:
  explicit RepeatSource(const std::vector<std::vector<uint8_t>>& frames) : frames_(frames) {}
  bool BeginFrame() override {
    current_ = &frames_[next_++ % frames_.size()];
    position_ = 0;
    return true;
  }
  bool NextOctet(uint8_t* octet) override {
    if (position_ >= current_->size()) return false;
    *octet = (*current_)[position_++];
    return true;
  }
  // The rest of the frame at once, as a channel hands out a packet.
  size_t NextOctets(const uint8_t** octets) override {
    const size_t n = current_->size() - position_;
    *octets = current_->data() + position_;
    position_ = current_->size();
    return n;
  }
  size_t Begun() const { return next_; }

 private:
  const std::vector<std::vector<uint8_t>>& frames_;
  const std::vector<uint8_t>* current_ = nullptr;
  size_t next_ = 0;
  size_t position_ = 0;
};

// A line stream of frames, as our encoder makes it (with one flag between
// frames, as spandsp sends them).
std::vector<uint8_t> Line(const std::vector<std::vector<uint8_t>>& frames, size_t octets) {
  HdlcEncoder encoder(0x7E, 1);
  RepeatSource source(frames);
  std::vector<uint8_t> line(octets);
  for (size_t at = 0; at < octets; at += 160) encoder.Encode(line.data() + at, uint16_t(std::min<size_t>(160, octets - at)), source);
  return line;
}

void Report(benchmark::State& state, size_t octetsPerIteration) {
  state.SetBytesProcessed(int64_t(state.iterations() * octetsPerIteration));
  state.counters["channels"] =
      benchmark::Counter(double(octetsPerIteration) / kOctetsPerChannel, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OurEncode(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  HdlcEncoder encoder(0x7E, 1);
  RepeatSource source(frames);
  uint8_t block[160];
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder.Encode(block, sizeof block, source));
    benchmark::ClobberMemory();
  }
  state.counters["frames"] = double(source.Begun());
  Report(state, sizeof block);
}
BENCHMARK(BM_OurEncode)->Arg(16)->Arg(260);

struct SpandspFeeder {
  const std::vector<std::vector<uint8_t>>* frames;
  size_t next = 0;
  hdlc_tx_state_t* tx = nullptr;
  // spandsp asks for the next frame when the current one has gone.
  static void Underflow(void* user) {
    auto* self = static_cast<SpandspFeeder*>(user);
    const auto& frame = (*self->frames)[self->next++ % self->frames->size()];
    hdlc_tx_frame(self->tx, frame.data(), frame.size());
  }
};

void BM_SpandspEncode(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  SpandspFeeder feeder{&frames};
  feeder.tx = hdlc_tx_init(nullptr, 0, 1, 0, SpandspFeeder::Underflow, &feeder);
  SpandspFeeder::Underflow(&feeder);
  uint8_t block[160];
  size_t frameCount = 0;
  for (auto _ : state) {
    for (uint8_t& b : block) {
      // Line order, as our encoder produces it.
      b = ReverseBits(uint8_t(hdlc_tx_get_byte(feeder.tx)));
    }
    benchmark::ClobberMemory();
  }
  frameCount = feeder.next;
  hdlc_tx_free(feeder.tx);
  state.counters["frames"] = double(frameCount);
  Report(state, sizeof block);
}
BENCHMARK(BM_SpandspEncode)->Arg(16)->Arg(260);

void BM_OurDecode(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  const std::vector<uint8_t> line = Line(frames, 64000);
  std::vector<uint8_t> buffer(300);
  size_t delivered = 0;
  HdlcDecoder decoder(
      buffer.data(), 300, [](void* c, const uint8_t*, uint16_t, uint16_t) { ++*static_cast<size_t*>(c); }, &delivered);
  for (auto _ : state) decoder.Decode(line.data(), line.size());
  benchmark::DoNotOptimize(delivered);
  Report(state, line.size());
}
BENCHMARK(BM_OurDecode)->Arg(16)->Arg(260);

void BM_SpandspDecode(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  std::vector<uint8_t> line = Line(frames, 64000);
  for (uint8_t& b : line) b = ReverseBits(b);  // spandsp takes the first bit in bit 7
  size_t delivered = 0;
  hdlc_rx_state_t* rx = hdlc_rx_init(
      nullptr, 0, 0, 1, [](void* c, const uint8_t*, int len, int) {
        if (len > 0) ++*static_cast<size_t*>(c);
      },
      &delivered);
  for (auto _ : state) hdlc_rx_put(rx, line.data(), int(line.size()));
  benchmark::DoNotOptimize(delivered);
  hdlc_rx_free(rx);
  Report(state, line.size());
}
BENCHMARK(BM_SpandspDecode)->Arg(16)->Arg(260);

// ---------------------------------------------------------------------------
// Beside the peer in one run: the same channel-second (8000 octets) through
// ours and spandsp's alternately in every iteration. range(0) is the frame
// length.

constexpr size_t kChannelSecond = 8000;

void BM_EncodeBesideSpandsp(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  HdlcEncoder encoder(0x7E, 1);
  RepeatSource source(frames);
  SpandspFeeder feeder{&frames};
  feeder.tx = hdlc_tx_init(nullptr, 0, 1, 0, SpandspFeeder::Underflow, &feeder);
  SpandspFeeder::Underflow(&feeder);
  std::vector<uint8_t> line(kChannelSecond);
  bench::RunBesidePeer(
      state,
      [&] {
        for (size_t at = 0; at < kChannelSecond; at += 160) encoder.Encode(line.data() + at, 160, source);
        benchmark::ClobberMemory();
      },
      [&] {
        hdlc_tx_get(feeder.tx, line.data(), int(kChannelSecond));
        for (uint8_t& b : line) b = ReverseBits(b);  // line order, as ours
        benchmark::ClobberMemory();
      });
  hdlc_tx_free(feeder.tx);
  state.SetLabel("per channel-second");
}
BENCHMARK(BM_EncodeBesideSpandsp)->Arg(16)->Arg(160)->Arg(260);

// range(1): 0 a line full of frames, 1 an idle line (flags only).
void BM_DecodeBesideSpandsp(benchmark::State& state) {
  const auto frames = Frames(size_t(state.range(0)), 16);
  const bool idle = state.range(1) != 0;
  const std::vector<uint8_t> line = idle ? std::vector<uint8_t>(kChannelSecond, 0x7E) : Line(frames, kChannelSecond);
  std::vector<uint8_t> reversed(line);
  for (uint8_t& b : reversed) b = ReverseBits(b);  // spandsp takes the first bit in bit 7
  std::vector<uint8_t> buffer(300);
  size_t ours = 0;
  HdlcDecoder decoder(
      buffer.data(), 300, [](void* c, const uint8_t*, uint16_t, uint16_t) { ++*static_cast<size_t*>(c); }, &ours);
  size_t peers = 0;
  hdlc_rx_state_t* rx = hdlc_rx_init(
      nullptr, 0, 0, 1, [](void* c, const uint8_t*, int len, int) {
        if (len > 0) ++*static_cast<size_t*>(c);
      },
      &peers);
  bench::RunBesidePeer(
      state, [&] { decoder.Decode(line.data(), line.size()); },
      [&] { hdlc_rx_put(rx, reversed.data(), int(reversed.size())); });
  hdlc_rx_free(rx);
  state.counters["frames_ours"] = benchmark::Counter(double(ours), benchmark::Counter::kAvgIterations);
  state.counters["frames_peer"] = benchmark::Counter(double(peers), benchmark::Counter::kAvgIterations);
  state.SetLabel(idle ? "idle flags, per channel-second" : "frames, per channel-second");
}
BENCHMARK(BM_DecodeBesideSpandsp)->Args({16, 0})->Args({160, 0})->Args({260, 0})->Args({160, 1});

}  // namespace
}  // namespace morvane
