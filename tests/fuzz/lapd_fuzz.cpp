// ctest-labels: lapd
// LAPD frame reception on hostile input. Byte 0 sets up the channel (user or
// network side, preset or automatic TEI, release mode, window); the rest is
// a script of steps: a received frame of any length and contents, a layer-3
// request, time passing, layer 1 going away or coming back. Whatever
// happens, the link's state and sequence variables stay in range, nothing
// is read past a frame, and everything is gone after the channel is closed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/lapd.h"
#include "platform/clock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/link_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;
using linkfuzz::Advance;
using linkfuzz::RunWorker;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Keeps every layer-3 packet it is given back for a while, as a dispatcher
// keeps frames it has not looked at yet.
class Layer3 : public MsgTarget {
 public:
  Layer3() : RefObject("FuzzLayer3"), MsgTarget(nullptr, 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_IND && message->packet) {
      // The information field of an I or UI frame: never beyond the frame.
      Check(message->packet->Length() <= lapd::kMaxFrame - 3);
      if (kept.size() < 4) kept.emplace_back(message->packet);
    }
  }
  std::vector<RefPtr<Packet>> kept;
  RefPtr<LayerObject> link;
};

// A basic-rate line without hardware that may run the network side, with
// automatic TEIs and Layer2State 0. Layer 3 of each TEI is a recorder.
constexpr ModelTableRow kRow{nullptr, 0x2222, 0, MODEL_BUS_VIRTUAL, 0, 0x1003, 0x81, 1, 2};

const AdapterContext& ContextFor(bool network) {
  using namespace morvane::testing;
  static const Bytes blocks[2] = {
      AdapterRec(kRow.modelCode, kNoLocation, 0, {PlainLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::TEIValue, 0)})}),
      AdapterRec(kRow.modelCode, kNoLocation, 0, {PlainLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::TEIValue, 0)})}),
  };
  static AdapterContext contexts[2];
  const Bytes& block = blocks[network ? 1 : 0];
  contexts[network ? 1 : 0] =
      MakeAdapterContext(AdapterRecord::From(const_cast<uint8_t*>(block.data()), block.size()), &kRow);
  return contexts[network ? 1 : 0];
}

class FuzzLine : public Controller {
 public:
  explicit FuzzLine(bool network) : RefObject("FuzzLine"), Controller(ContextFor(network), "FuzzLine", 0, 2) {}
  TargetOrInfo GetDispatcher(const LinkAddress& address) override {
    if (address.kind != LinkAddress::kByTei || layer3.size() >= 16) return {};
    const ObjectOrInfo result = CreateLapdLink(channel, 1, 0, 0, address.teiOctet, 0, 1, 1);
    if (IsInfoResult(result)) return {};
    RefPtr<Layer3> l3(new (MORVANE_HERE) Layer3());
    l3->link = ResultObject<LayerObject>(result);
    l3->link->SetUser(l3.get());
    layer3.push_back(l3);
    return l3.get();
  }
  PhysicalLayer* channel = nullptr;
  std::vector<RefPtr<Layer3>> layer3;
};

// Layer 1 that comes up and goes down when asked, and confirms every frame.
class Channel : public PhysicalLayer {
 public:
  explicit Channel(Controller* line) : RefObject("FuzzDChannel"), PhysicalLayer("FuzzDChannel", line, TRACE_D_TX, 0) {}
  void EnableChannel(uint16_t, uint16_t buffers, uint16_t size, MsgTarget* user) override {
    BindUser(user, buffers, size);
  }
  void MessageProc(Message* message) override {
    switch (message->code) {
      case MSG_CONNECT_REQ:
        IndicateConnect();
        break;
      case MSG_DISCONNECT_REQ:
        IndicateDisconnect();
        break;
      case MSG_DATA_REQ:
        if (message->packet) {
          Check(message->packet->ChainBytes() <= lapd::kMaxFrame);
          PostPacket(User(), this, MSG_DATA_CONF, message->packet);
        }
        break;
      default:
        PhysicalLayer::MessageProc(message);
        break;
    }
  }
  void Receive(const uint8_t* bytes, uint16_t length) {
    PostPacket(User(), this, MSG_DATA_IND, MakePacket(nullptr, bytes, length));
  }
  void LoseLine() { IndicateDisconnect(); }
  void Unbind() { UnbindUser(); }
};

void CheckLink(const CallRefLAPD* link) {
  Check(link->State() < LapdMachine::kStateCount);
  Check(link->Vs() < 128 && link->Va() < 128 && link->Vr() < 128);
  Check(((link->Vs() - link->Va()) & 0x7F) <= link->Window() || link->UnackedPackets() == 0);
  Check(link->UnackedPackets() <= 127);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t baseline = MsgTarget::LiveTargets();
  const uint8_t setup = data[0];
  const bool network = setup & 1;
  const uint8_t tei = (setup & 2) ? 0x01 : 0x00;  // TEI 0 preset, or automatic
  {
    RefPtr<FuzzLine> line(new (MORVANE_HERE) FuzzLine(network));
    RefPtr<Channel> channel(new (MORVANE_HERE) Channel(line.get()));
    line->channel = channel.get();
    RefPtr<DispatchLAPD> dispatcher = GetDispatchLAPD(channel.get(), network);
    Check(dispatcher && dispatcher->NetworkSide() == network);
    const uint16_t window = 1 + (setup >> 4 & 7);
    const ObjectOrInfo result = CreateLapdLink(channel.get(), window, 0, 0, tei, 0, network, (setup >> 2) & 3);
    Check(!IsInfoResult(result));
    RefPtr<CallRefLAPD> link(static_cast<CallRefLAPD*>(ResultObject<LayerObject>(result)));
    RefPtr<Layer3> l3(new (MORVANE_HERE) Layer3());
    link->SetUser(l3.get());
    RunWorker();

    size_t at = 1;
    while (at + 2 <= size) {
      const uint8_t op = data[at];
      const uint8_t length = data[at + 1];
      at += 2;
      const size_t n = length <= size - at ? length : size - at;
      switch (op % 6) {
        case 0:
        case 1:  // a frame from the line
          channel->Receive(data + at, uint16_t(n));
          at += n;
          break;
        case 2: {  // layer 3 asks
          static const uint8_t kMessage[] = {0x08, 0x01, 0x01, 0x75};
          const uint16_t code = uint16_t((length & 3) * 4);  // connect, disconnect, data, data
          if (code >= MSG_DATA_REQ) {
            PostPacket(link.get(), l3.get(), MSG_DATA_REQ, MakePacket(nullptr, kMessage, sizeof kMessage));
          } else {
            PostMessage(link.get(), l3.get(), code, 0);
          }
          break;
        }
        case 3:  // time passes
          Advance(uint32_t(length) * 100);
          break;
        case 4:
          channel->LoseLine();
          break;
        default:
          l3->kept.clear();
          break;
      }
      RunWorker();
      CheckLink(link.get());
      Check(dispatcher->FramesInFlight() <= 1000);
    }

    link->SetUser(nullptr);
    for (auto& other : line->layer3) other->link->SetUser(nullptr);
    line->layer3.clear();
    channel->Unbind();
    RunWorker();
    link.Reset();
    l3.Reset();
    dispatcher.Reset();
    RunWorker();
    Advance(20000);  // stale timer expiries find nothing
    Check(FindDispatchLAPD(channel.get()) == nullptr);
  }
  RunWorker();
  Check(MsgTarget::LiveTargets() == baseline);
  return 0;
}
