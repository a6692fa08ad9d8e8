// DATA_B3 throughput through NCCI20 in-process: two CAPI 2.0 applications,
// each with a call on a virtual channel of a line and an active transparent
// B3 connection, the two channels wired back to back. One item is one block:
// DATA_B3_REQ on one side, through B3, B2, the data handler and the wire,
// DATA_B3_IND and DATA_B3_RESP on the other, DATA_B3_CONF back. range(0) is
// the block length, range(1) the B1 protocol (1 transparent, 0 HDLC).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/peer_ratio.h"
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
  Bytes connectB3;
  Put32(&connectB3, p.a.plci);
  connectB3.push_back(0);
  Check(p.a.app->PutMessage(Message(p.a.app, kConnectB3Req, connectB3)) == 0);
  RunTasksUntilIdle();
  p.a.Serve();
  p.b.Serve();
  RunTasksUntilIdle();
  for (Side* s : {&p.a, &p.b}) {
    auto* plci = dynamic_cast<PLCI20*>(s->app->FindConnection(s->plci & 0xFFFF));
    Check(plci && s->ncci > 0xFFFF);
    s->channel = dynamic_cast<BChannel*>(plci->GetChannel(0));
    Check(s->channel);
  }
  return p;
}

Bytes DataRequest(const Side& s, const std::vector<uint8_t>& data) {
  Bytes request;
  Put32(&request, s.ncci);
  Put32(&request, 0);
  Put16(&request, uint16_t(data.size()));
  Put16(&request, 0);  // handle
  Put16(&request, 0);  // flags
  const uint64_t pointer = reinterpret_cast<uintptr_t>(data.data());
  Put32(&request, uint32_t(pointer));
  Put32(&request, uint32_t(pointer >> 32));
  return Message(s.app, kDataB3Req, request);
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
      requests.push_back(DataRequest(*s, data));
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
