// DATA_B3 throughput through NCCI20 in-process: two CAPI 2.0 applications,
// each with a call on a virtual channel of a line and an active transparent
// B3 connection, the two channels wired back to back. One item is one block:
// DATA_B3_REQ on one side, through B3, B2, the data handler and the wire,
// DATA_B3_IND and DATA_B3_RESP on the other, DATA_B3_CONF back. range(0) is
// the block length, range(1) the B1 protocol (1 transparent, 0 HDLC).
#include <benchmark/benchmark.h>

#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/plci20.h"
#include "morvane/orlune/trace.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/capi_bytes.h"
#include "tests/support/capi_calls.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

using testing::Bytes;

// A broken set-up is a broken benchmark: it stops with the failing line.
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

Bytes Message(const Application* app, uint16_t command, const Bytes& params) {
  return testing_support::CapiMsg(app->ApplId(), command, 1, params);
}

constexpr uint16_t kConnectB3Conf = 0x8182;
constexpr uint16_t kConnectB3Ind = 0x8282;
constexpr uint16_t kDataB3Ind = 0x8286;

// One application with its connected call and B3 connection.
struct Side {
  Application20* app = nullptr;
  uint32_t plci = 0;
  uint32_t ncci = 0;
  BChannel* channel = nullptr;
  uint32_t confirmations = 0;
  uint32_t indications = 0;

  // Answers what is queued: DATA_B3_IND with DATA_B3_RESP, and notes the
  // addresses of the connection.
  void Serve() {
    for (;;) {
      const MessageOrInfo got = app->GetMessage();
      if (!got.message) return;
      const uint16_t command = U16(got.message + 4);
      const uint32_t address = U32(got.message + 8);
      if (command == kConnectConf) plci = address;
      if (command == kConnectB3Ind || command == kConnectB3Conf) ncci = address;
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

Side Open(uint16_t b1, bool dce, uint32_t length) {
  Side s;
  const Register20Result r = Application20::Register20(nullptr, nullptr, 65536, 2, 7, length);
  Check(r.application != nullptr);
  s.app = r.application;
  Check(s.app->PutMessage(Message(s.app, kConnectReq, testing_support::VirtualConnectParams(b1, dce))) == 0);
  RunTasksUntilIdle();
  s.Serve();
  return s;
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
  Bytes connectB3;
  Put32(&connectB3, a.plci);
  connectB3.push_back(0);
  Check(a.app->PutMessage(Message(a.app, kConnectB3Req, connectB3)) == 0);
  RunTasksUntilIdle();
  a.Serve();
  b.Serve();
  RunTasksUntilIdle();
  auto* plciA = dynamic_cast<PLCI20*>(a.app->FindConnection(a.plci & 0xFFFF));
  auto* plciB = dynamic_cast<PLCI20*>(b.app->FindConnection(b.plci & 0xFFFF));
  Check(plciA && plciB && a.ncci > 0xFFFF && b.ncci > 0xFFFF);
  a.channel = dynamic_cast<BChannel*>(plciA->GetChannel(0));
  b.channel = dynamic_cast<BChannel*>(plciB->GetChannel(0));
  Check(a.channel && b.channel);

  std::vector<uint8_t> data(length, 0x5A);
  Bytes request;
  Put32(&request, a.ncci);
  Put32(&request, 0);
  Put16(&request, length);
  Put16(&request, 0);  // handle
  Put16(&request, 0);  // flags
  const uint64_t pointer = reinterpret_cast<uintptr_t>(data.data());
  Put32(&request, uint32_t(pointer));
  Put32(&request, uint32_t(pointer >> 32));
  const Bytes message = Message(a.app, kDataB3Req, request);
  for (auto _ : state) {
    Check(a.app->PutMessage(message) == 0);
    RunTasksUntilIdle();
    Move(a.channel, b.channel);
    a.Serve();
    b.Serve();
  }
  Check(b.indications == state.iterations() && a.confirmations == state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(length));
  a.app->CapiRelease();
  b.app->CapiRelease();
  RunTasksUntilIdle();
  a.app->Release();
  b.app->Release();
}
BENCHMARK(BM_DataB3Block)->Args({128, 1})->Args({2048, 1})->Args({128, 0})->Args({2048, 0});

}  // namespace
}  // namespace morvane
