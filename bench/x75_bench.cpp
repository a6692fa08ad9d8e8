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

#include "morvane/adapter/channel.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using testing::Bytes;

#define Check(ok) MORVANE_CHECK(ok)

void EnsureRuntime() {
  static const bool ready = [] {
    testing_support::StartInlineRuntime({.heapChunk = 8u << 20});
    Check(testing::ApplyVirtualCapiAdapter());
    InstallCapi20Connections();
    SetTraceFlags(0);
    return true;
  }();
  (void)ready;
}

using testing_support::Put16;
using testing_support::Put32;
using testing_support::RunTasksUntilIdle;
using testing_support::U16;
using testing_support::U32;

constexpr uint16_t kConnectB3Conf = 0x8182;
constexpr uint16_t kConnectB3Ind = 0x8282;
constexpr uint16_t kConnectB3ActiveInd = 0x8283;
constexpr uint16_t kDataB3Ind = 0x8286;

struct Stack {
  uint16_t b1, b2, b3;
};
constexpr Stack kStacks[] = {{1, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2}};

Bytes Message(const Application* app, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(app->ApplId(), command, 1, params);
}

struct Side {
  Application20* app = nullptr;
  uint32_t plci = 0;
  uint32_t ncci = 0;
  bool active = false;
  BChannel* channel = nullptr;
  uint64_t confirmations = 0;
  uint64_t indications = 0;

  void Serve() {
    for (;;) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) return;
      const uint16_t command = U16(got.message + 4);
      const uint32_t address = U32(got.message + 8);
      if (command == kConnectConf) plci = address;
      if (command == kConnectB3Ind || command == kConnectB3Conf) ncci = address;
      if (command == kConnectB3ActiveInd) active = true;
      if (command == kConnectB3Ind) {
        Check(app->PutMessage(Message(app, kConnectB3Resp, testing_support::AcceptB3Params(address))) == 0);
      }
      if (command == kDataB3Conf) ++confirmations;
      if (command == kDataB3Ind) {
        ++indications;
        const Bytes p = testing_support::DataB3RespParams(address, U16(got.message + 18));
        Check(app->PutMessage(Message(app, kDataB3Resp, p)) == 0);
      }
    }
  }
};

Side Open(const Stack& stack, bool dce, uint32_t length) {
  Side s;
  const Register20Result r = Application20::Register20(nullptr, nullptr, 65536, 2, 7, length);
  Check(r.application != nullptr);
  s.app = r.application;
  const Bytes params = testing_support::VirtualConnectParams(stack.b1, dce, stack.b2, stack.b3);
  Check(s.app->PutMessage(Message(s.app, kConnectReq, params)) == 0);
  RunTasksUntilIdle();
  s.Serve();
  return s;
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
  auto* plciA = dynamic_cast<PLCI20*>(a.app->FindConnection(a.plci & 0xFFFF));
  auto* plciB = dynamic_cast<PLCI20*>(b.app->FindConnection(b.plci & 0xFFFF));
  Check(plciA && plciB);
  a.channel = dynamic_cast<BChannel*>(plciA->GetChannel(0));
  b.channel = dynamic_cast<BChannel*>(plciB->GetChannel(0));
  Check(a.channel && b.channel);
  Bytes connectB3;
  Put32(&connectB3, a.plci);
  connectB3.push_back(0);
  Check(a.app->PutMessage(Message(a.app, kConnectB3Req, connectB3)) == 0);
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
  Bytes request;
  Put32(&request, a.ncci);
  Put32(&request, 0);
  Put16(&request, uint16_t(length));
  Put16(&request, 0);  // handle
  Put16(&request, 0);  // flags
  const uint64_t pointer = reinterpret_cast<uintptr_t>(data.data());
  Put32(&request, uint32_t(pointer));
  Put32(&request, uint32_t(pointer >> 32));
  const Bytes message = Message(a.app, kDataB3Req, request);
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
