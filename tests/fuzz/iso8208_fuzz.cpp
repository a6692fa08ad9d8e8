// ctest-labels: x75
// The ISO 8208 packet layer on hostile input. First the readers alone on
// the whole input: the classification of a packet for the dispatcher and
// for a call, its channel number and the facility walk stay in range and
// inside the packet. Then a packet level over a link of its own, driven by
// a script: packets from the link of any length and contents, the link
// coming up or going, time passing (the start-up, restart, T21, T22 and T23
// timers), calls placed, cleared, reset and given data. The calls' state
// and sequence variables stay in range, no call holds more than W packets
// unacknowledged, and everything is gone once the link is.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/iso8208.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "platform/clock.h"
#include "tests/fuzz/link_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;
using linkfuzz::Advance;
using linkfuzz::RunWorker;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Channel : public PhysicalLayer {
 public:
  Channel() : RefObject("FuzzIsoChannel"), PhysicalLayer("FuzzIsoChannel", nullptr, 0, 0) {}
  void MessageProc(Message*) override {}
};

// The link: confirms every packet, checks what goes out.
class Link : public LayerObject {
 public:
  Link() : RefObject("FuzzIsoLink"), LayerObject("FuzzIsoLink", 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code != MSG_DATA_REQ || !message->packet) return;
    const Packet* p = message->packet;
    Check(p->Length() >= 3);
    Check(p->ChainBytes() <= 3 + 0xFFFF);
    PostPacket(User(), this, MSG_DATA_CONF, message->packet);
  }
};

void CheckReaders(const uint8_t* data, size_t size) {
  const uint16_t channel = iso8208::ChannelOf(data, size);
  Check(channel <= iso8208::kMaxChannel);
  const int d = iso8208::DispatcherInput(data, size);
  Check(d == -1 || d == 27 || d == 28 || d == 35 || d == 36);
  Check((d == -1) == (size < 3));
  const int c = iso8208::CallInput(data, size);
  Check(c == -1 || (c >= 13 && c <= 30));
  const iso8208::Facilities f = iso8208::ReadFacilities(data, size);
  Check(f.window <= 7);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckReaders(data, size);
  if (size < 1) return 0;
  const int32_t baseline = MsgTarget::LiveTargets();
  {
    RefPtr<Channel> channel(new (MORVANE_HERE) Channel());
    RefPtr<Link> link(new (MORVANE_HERE) Link());
    iso8208::Config config;
    config.words = {0, 0, 1, uint16_t(1 + (data[0] & 7)), 0, 0, 8, uint16_t(1 + (data[0] >> 4 & 3))};
    RefPtr<BDispatchISO> dispatcher(BDispatchISO::CreateOver(link.get(), channel.get(), config));
    Check(dispatcher != nullptr);
    std::vector<RefPtr<BCallRefISO>> calls;
    static const uint8_t kBlock[32] = {};
    size_t at = 1;
    while (at + 2 <= size) {
      const uint8_t op = data[at];
      const uint8_t length = data[at + 1];
      at += 2;
      const size_t n = length <= size - at ? length : size - at;
      switch (op % 8) {
        case 0:
        case 1:
        case 2:  // a packet from the link
          PostPacket(dispatcher.get(), link.get(), MSG_DATA_IND, MakePacket(nullptr, data + at, n));
          at += n;
          break;
        case 3:  // the link comes up or goes
          PostMessage(dispatcher.get(), link.get(), (length & 1) ? MSG_DISCONNECT_IND : MSG_CONNECT_CONF, 0);
          break;
        case 4:
          Advance(uint32_t(length) * 1000);
          break;
        case 5: {  // a new outgoing call
          if (calls.size() >= 8) break;
          const ObjectOrInfo result = dispatcher->CreateCallRef();
          if (IsInfoResult(result)) break;
          calls.emplace_back(ResultObject<BCallRefISO>(result));
          calls.back()->ConnectB3Req(nullptr);
          break;
        }
        default: {  // a request on a call
          if (calls.empty()) break;
          BCallRefISO* call = calls[length % calls.size()].get();
          switch (op >> 4 & 3) {
            case 0: call->DisconnectB3Req(nullptr); break;
            case 1: call->ResetB3Req(nullptr); break;
            default: {
              RefPtr<Packet> block(MakePacket(nullptr, kBlock, length % 33));
              if (block) {
                block->SetTag(2, uint16_t(op & 7));
                call->DataB3Req(block.get());
              }
              break;
            }
          }
          break;
        }
      }
      RunWorker();
      Check(dispatcher->State() <= BDispatchISO::kReleasing);
      for (const auto& call : calls) {
        Check(call->State() <= BCallRefISO::kClearSent);
        Check(call->SendState() < 8 && call->ReceiveState() < 8 && call->AckState() < 8);
        Check(call->Outstanding() <= call->Window());
      }
    }
    // The link goes: every call ends and lets go of the packet level.
    PostMessage(dispatcher.get(), link.get(), MSG_DISCONNECT_IND, 0x3302);
    RunWorker();
    for (const auto& call : calls)
      if (call->State() == BCallRefISO::kIdle) call->DisconnectB3Req(nullptr);
    RunWorker();
    Advance(400000);
    calls.clear();
    dispatcher.Reset();
    link.Reset();
    RunWorker();
    channel.Reset();
  }
  RunWorker();
  Check(MsgTarget::LiveTargets() == baseline);
  return 0;
}
