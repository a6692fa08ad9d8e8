// LAPD costs: classifying received frames, and an I frame's round trip
// through an established data link (layer 3's packet out as an I frame, the
// peer's RR back, the confirmation to layer 3), all on the bench thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/event.h"
#include "morvane/signalling/lapd.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void EnsureRuntime() {
  static const bool ready = [] {
    testing_support::StartInlineRuntime({.testClock = false, .debugPrint = false, .heapChunk = 8u << 20});
    return true;
  }();
  (void)ready;
}

using testing_support::RunTasksUntilIdle;

// Layer 1 that is up at once and confirms every frame; the frames it was
// given are counted.
class Channel : public PhysicalLayer {
 public:
  Channel() : RefObject("BenchDChannel"), PhysicalLayer("BenchDChannel", nullptr, 0, 0) {}
  void EnableChannel(uint16_t, uint16_t buffers, uint16_t size, MsgTarget* user) override {
    BindUser(user, buffers, size);
  }
  void MessageProc(Message* message) override {
    if (message->code == MSG_CONNECT_REQ) IndicateConnect();
    if (message->code == MSG_DATA_REQ && message->packet) {
      ++frames;
      PostPacket(User(), this, MSG_DATA_CONF, message->packet);
    }
  }
  void Receive(const uint8_t* bytes, uint16_t length) {
    PostPacket(User(), this, MSG_DATA_IND, MakePacket(nullptr, bytes, length));
  }
  void Unbind() { UnbindUser(); }
  uint64_t frames = 0;
};

class Layer3 : public MsgTarget {
 public:
  Layer3() : RefObject("BenchLayer3"), MsgTarget(nullptr, 0, 0) {}
  // Adds 1 for a data confirmation and 0 for any other message, so the link's connect traffic does
  // not disturb the final comparison.
  void MessageProc(Message* message) override { confirmed += message->code == MSG_DATA_CONF; }
  uint64_t confirmed = 0;
};

void BM_ClassifyFrame(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> frames = {
      {0x02, 0x01, 0x00, 0x00, 0x08, 0x01, 0x01, 0x75}, {0x00, 0x01, 0x01, 0x02}, {0x02, 0x01, 0x7F},
      {0x00, 0x01, 0x73},  {0x02, 0xFF, 0x03, 0x08},  {0x00, 0x01, 0x87, 0, 0, 0, 0, 1}};
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps over the six frames, so the seventh pass classifies the first one again. The
    // flag passed is bit 1 of the first address byte: true for 0x02, false for 0x00.
    const auto& f = frames[i++ % frames.size()];
    benchmark::DoNotOptimize(lapd::ClassifyFrame(f.data(), f.size(), (f[0] & 2) != 0));
  }
}
BENCHMARK(BM_ClassifyFrame);

void BM_IFrameRoundTrip(benchmark::State& state) {
  EnsureRuntime();
  RefPtr<Channel> channel(new (MORVANE_HERE) Channel());
  RefPtr<DispatchLAPD> dispatcher(GetDispatchLAPD(channel.get(), 0));
  const ObjectOrInfo result = CreateLapdLink(channel.get(), 1, 0, 0, 0x01, 0, 0, 0);
  RefPtr<LayerObject> link(ResultObject<LayerObject>(result));
  RefPtr<Layer3> l3(new (MORVANE_HERE) Layer3());
  link->SetUser(l3.get());
  PostMessage(link.get(), l3.get(), MSG_CONNECT_REQ, 0);
  RunTasksUntilIdle();
  // A UA with the final bit set answers the link's request to establish. It is fed in only after
  // the drain above, because it has to follow that request.
  const uint8_t ua[] = {0x00, 0x01, 0x73};
  channel->Receive(ua, sizeof ua);
  RunTasksUntilIdle();

  static const uint8_t kMessage[] = {0x08, 0x01, 0x01, 0x75};
  uint8_t nr = 0;
  for (auto _ : state) {
    PostPacket(link.get(), l3.get(), MSG_DATA_REQ, MakePacket(nullptr, kMessage, sizeof kMessage));
    RunTasksUntilIdle();
    // Sequence numbers run modulo 128, so 127 is followed by 0. N(R) fills the upper seven bits of
    // the last RR byte: 1 is sent as 0x02, 127 as 0xFE.
    nr = uint8_t((nr + 1) & 0x7F);
    const uint8_t rr[] = {0x00, 0x01, 0x01, uint8_t(nr << 1)};
    channel->Receive(rr, sizeof rr);
    RunTasksUntilIdle();
  }
  if (l3->confirmed != uint64_t(state.iterations())) state.SkipWithError("an I frame was not acknowledged");
  state.SetItemsProcessed(int64_t(state.iterations()));

  // Both users are detached before the references go, and the last drain runs while channel and l3
  // still exist.
  link->SetUser(nullptr);
  channel->Unbind();
  RunTasksUntilIdle();
  link.Reset();
  dispatcher.Reset();
  RunTasksUntilIdle();
}
BENCHMARK(BM_IFrameRoundTrip);

}  // namespace
}  // namespace morvane
