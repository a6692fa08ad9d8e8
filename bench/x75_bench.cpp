// DATA_B3 blocks through X.75 and through X.75 with ISO 8208, beside the
// transparent B2 and B3 protocols in the same run: two CAPI 2.0 applications
// in-process, each with a call on a virtual channel, the two channels wired
// back to back. One item is one block: DATA_B3_REQ on one side, down the
// protocols, across the wire, DATA_B3_IND and DATA_B3_RESP on the other,
// and DATA_B3_CONF back (after the far end's acknowledgement where the
// protocol has one). range(0) is the block length, range(1) the stack:
// 0 transparent, 1 X.75 with transparent B3, 2 X.75 with T.70, 3 X.75 with
// ISO 8208.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/capi20_pair_env.h"
#include "platform/clock.h"

namespace morvane {
namespace {

using namespace bench_capi20;

struct Stack {
  uint16_t b1, b2, b3;
};
constexpr Stack kStacks[] = {{1, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2}};

Side Open(const Stack& stack, bool dce, uint32_t length) {
  return bench_capi20::Open(testing_support::VirtualConnectParams(stack.b1, dce, stack.b2, stack.b3), length);
}

// Until neither channel has anything left to send.
void Wire(BChannel* a, BChannel* b) {
  for (bool moved = true; moved;) {
    moved = false;
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      uint8_t block[256];
      LineBlock line{block, sizeof block, 0};
      const uint16_t n = from->ReadTx(&line);
      if (n != 0) to->QueueRx(block, n, 0);
      moved = moved || n != 0;
    }
    RunTasksUntilIdle();
  }
}

void BM_DataB3Block(benchmark::State& state) {
  EnsureRuntime();
  const uint32_t length = uint32_t(state.range(0));
  const Stack& stack = kStacks[state.range(1)];
  Side a = Open(stack, false, length);
  Side b = Open(stack, true, length);
  b.Serve();
  a.channel = a.CallChannel();
  b.channel = b.CallChannel();
  Check(a.channel && b.channel);
  ConnectB3(a);
  // The link and packet level come up on the clock (the restart waits 2 s).
  for (int tick = 0; tick < 500 && !(a.active && b.active); ++tick) {
    Wire(a.channel, b.channel);
    a.Serve();
    b.Serve();
    platform::TestClock::AdvanceMs(20);
    RunTimers();
    RunTasksUntilIdle();
  }
  Check(a.active && b.active && a.ncci > 0xFFFF && b.ncci > 0xFFFF);

  std::vector<uint8_t> data(length, 0x5A);
  const Bytes message = DataRequest(a, data.data(), uint16_t(length));
  uint64_t sent = 0;
  for (auto _ : state) {
    Check(a.app->PutMessage(message) == 0);
    ++sent;
    while (a.confirmations < sent || b.indications < sent) {
      Wire(a.channel, b.channel);
      a.Serve();
      b.Serve();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(length));
  a.app->CapiRelease();
  b.app->CapiRelease();
  RunTasksUntilIdle();
  a.app->Release();
  b.app->Release();
  RunTasksUntilIdle();
}
BENCHMARK(BM_DataB3Block)
    ->ArgNames({"length", "stack"})
    ->Args({128, 0})->Args({128, 1})->Args({128, 2})->Args({128, 3})
    ->Args({2048, 0})->Args({2048, 1})->Args({2048, 2})->Args({2048, 3});

}  // namespace
}  // namespace morvane
