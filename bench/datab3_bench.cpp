// DATA_B3 throughput through NCCI20 in-process: two CAPI 2.0 applications,
// each with a call on a virtual channel of a line and an active transparent
// B3 connection, the two channels wired back to back. One item is one block:
// DATA_B3_REQ on one side, through B3, B2, the data handler and the wire,
// DATA_B3_IND and DATA_B3_RESP on the other, DATA_B3_CONF back. range(0) is
// the block length, range(1) the B1 protocol (1 transparent, 0 HDLC).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/capi20_pair_env.h"
#include "bench/peer_ratio.h"

namespace morvane {
namespace {

using namespace bench_capi20;

Side Open(uint16_t b1, bool dce, uint32_t length) {
  return bench_capi20::Open(testing_support::VirtualConnectParams(b1, dce), length);
}

// Until the sender's data handler has nothing left; the last call that
// finds nothing finishes the last block, whose confirmation runs here too.
void Move(BChannel* from, BChannel* to) {
  for (;;) {
    uint8_t block[256];
    LineBlock line{block, sizeof block, 0};
    const uint16_t n = from->ReadTx(&line);
    if (n != 0) to->QueueRx(block, n, 0);
    RunTasksUntilIdle();
    if (n == 0) return;
  }
}

void BM_DataB3Block(benchmark::State& state) {
  EnsureRuntime();
  const uint32_t length = uint32_t(state.range(0));
  const uint16_t b1 = uint16_t(state.range(1));
  Side a = Open(b1, false, length);
  Side b = Open(b1, true, length);
  b.Serve();
  ConnectB3(a);
  RunTasksUntilIdle();
  a.Serve();
  b.Serve();
  RunTasksUntilIdle();
  Check(a.ncci > 0xFFFF && b.ncci > 0xFFFF);
  a.channel = a.CallChannel();
  b.channel = b.CallChannel();
  Check(a.channel && b.channel);

  std::vector<uint8_t> data(length, 0x5A);
  const Bytes message = DataRequest(a, data.data(), uint16_t(length));
  for (auto _ : state) {
    Check(a.app->PutMessage(message) == 0);
    RunTasksUntilIdle();
    Move(a.channel, b.channel);
    a.Serve();
    b.Serve();
  }
  Check(b.indications == uint64_t(state.iterations()) && a.confirmations == uint64_t(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(length));
  a.app->CapiRelease();
  b.app->CapiRelease();
  RunTasksUntilIdle();
  a.app->Release();
  b.app->Release();
}
BENCHMARK(BM_DataB3Block)->Args({128, 1})->Args({160, 1})->Args({2048, 1})->Args({128, 0})->Args({160, 0})->Args({2048, 0});

// ---------------------------------------------------------------------------
// Many channels on the line clock: range(0) channels (in connected pairs,
// each an application of its own with its B3 connection), range(1) bytes a
// block and a line tick, range(2) the B1 protocol (1 transparent, 0 HDLC).
// One iteration is one tick of range(1) samples (20 ms at 160): every
// application puts one DATA_B3_REQ (HDLC: while fewer than two of its
// blocks wait for confirmation, as its frames need a little more than a
// tick of line each), every channel sends a tick of line octets to its
// partner and receives one from it (a short transmit block completed with
// the last octet sent, as the loopback line does, so HDLC idles on flags),
// and every indication is answered. "core_pct" is the CPU time of a tick as
// a percentage of the tick's real duration: the share of one core that the
// channels need; "blocks_s" the blocks each channel receives a second.

struct Pair {
  Side a;
  Side b;
};

Pair OpenPair(uint16_t b1, uint32_t length) {
  Pair p{Open(b1, false, length), Open(b1, true, length)};
  p.b.Serve();
  ConnectB3(p.a);
  RunTasksUntilIdle();
  p.a.Serve();
  p.b.Serve();
  RunTasksUntilIdle();
  for (Side* s : {&p.a, &p.b}) {
    Check(s->ncci > 0xFFFF);
    s->channel = s->CallChannel();
    Check(s->channel);
  }
  return p;
}

// One tick of line from one channel to the other.
void Tick(BChannel* from, BChannel* to, uint8_t* fill, uint16_t samples) {
  uint8_t block[512];
  LineBlock line{block, samples, 0};
  const uint16_t produced = from->ReadTx(&line);
  if (produced != 0) *fill = block[produced - 1];
  std::memset(block + produced, *fill, samples - produced);
  to->QueueRx(block, samples, 0);
}

void BM_DataB3Channels(benchmark::State& state) {
  EnsureRuntime();
  const size_t channels = size_t(state.range(0));
  const uint16_t length = uint16_t(state.range(1));
  const uint16_t b1 = uint16_t(state.range(2));
  std::vector<Pair> pairs;
  for (size_t i = 0; i < channels / 2; ++i) pairs.push_back(OpenPair(b1, length));
  std::vector<uint8_t> data(length, 0x5A);
  std::vector<Bytes> requests;
  std::vector<Side*> sides;
  for (Pair& p : pairs) {
    for (Side* s : {&p.a, &p.b}) {
      sides.push_back(s);
      requests.push_back(DataRequest(*s, data.data(), uint16_t(data.size())));
    }
  }
  std::vector<uint8_t> fills(sides.size(), sides.empty() ? 0 : sides[0]->channel->SilenceOctet());
  std::vector<uint32_t> sent(sides.size(), 0);
  const uint32_t window = b1 == 1 ? 1 : 2;
  uint64_t received = 0;
  const double cpuStart = bench::ThreadSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < sides.size(); ++i) {
      if (sent[i] - sides[i]->confirmations >= window) continue;
      Check(sides[i]->app->PutMessage(requests[i]) == 0);
      ++sent[i];
    }
    RunTasksUntilIdle();
    for (size_t i = 0; i < pairs.size(); ++i) {
      Tick(pairs[i].a.channel, pairs[i].b.channel, &fills[2 * i], length);
      Tick(pairs[i].b.channel, pairs[i].a.channel, &fills[2 * i + 1], length);
    }
    RunTasksUntilIdle();
    for (Side* s : sides) s->Serve();
  }
  const double cpuSeconds = bench::ThreadSeconds() - cpuStart;
  for (Side* s : sides) received += s->indications;
  const double tickSeconds = double(length) / 8000;
  state.counters["core_pct"] = cpuSeconds / double(state.iterations()) / tickSeconds * 100;
  state.counters["blocks_s"] = double(received) / double(state.iterations()) / double(sides.size()) / tickSeconds;
  state.SetLabel(b1 == 1 ? "transparent, both ways" : "HDLC, both ways");
  for (Side* s : sides) s->app->CapiRelease();
  RunTasksUntilIdle();
  for (Side* s : sides) s->app->Release();
}
BENCHMARK(BM_DataB3Channels)->Args({240, 160, 1})->Args({240, 160, 0});

}  // namespace
}  // namespace morvane
