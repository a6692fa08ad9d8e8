// ctest-labels: x75
// The X.75 link procedure on hostile input, in every state it can reach.
// The first octet chooses the window (1-7); the rest is a script of
// steps: a frame from the
// line of any length and contents, a request of the user (connect,
// disconnect, a block), the channel coming up or going, time passing
// (T1), the user letting go of the fields it holds. Whatever happens, the
// state and the sequence variables stay in range, no more than k frames
// are outstanding, nothing is read past a frame, and everything is gone
// once the link is.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/x75.h"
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

// A B channel that binds its user and confirms nothing (the link asks for
// no confirmations).
class Channel : public PhysicalLayer {
 public:
  Channel() : RefObject("FuzzBChannel"), PhysicalLayer("FuzzBChannel", nullptr, 0, 0) {}
  void EnableChannel(uint16_t, uint16_t buffers, uint16_t size, MsgTarget* user) override {
    BindUser(user, buffers, size);
  }
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_REQ && message->packet) {
      // Our frames: address and control, and a block of at most 64 octets.
      Check(message->packet->ChainBytes() >= 2 && message->packet->ChainBytes() <= 66);
      ++sent;
    }
  }
  void Receive(const uint8_t* bytes, uint16_t length) {
    RefPtr<Packet> packet(MakePacket(nullptr, bytes, length));
    if (!packet) return;
    packet->SetInfo(kReceiveGood);
    PostPacket(User(), this, MSG_DATA_IND, packet.get());
  }
  void Unbind() { UnbindUser(); }
  uint32_t sent = 0;
};

// The user: holds up to 16 fields, counts confirmations.
class User : public LayerObject {
 public:
  User() : RefObject("FuzzX75User"), LayerObject("FuzzX75User", 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_IND && message->packet) {
      // An information field: what the frame held behind its two octets.
      Check(message->packet->Length() <= 255);
      if (kept.size() < 16) kept.emplace_back(message->packet);
    }
  }
  std::vector<RefPtr<Packet>> kept;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.debugPrint = false});
  InstallX75();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Addresses 3 and 1, modulo 8, and a window from 1 to 7.
  const uint8_t config[4] = {0x03, 0x01, 0x08, uint8_t(1 + data[0] % 7)};
  ++data;
  --size;
  const int32_t baseline = MsgTarget::LiveTargets();
  {
    RefPtr<Channel> channel(new (MORVANE_HERE) Channel());
    const ObjectOrInfo result = B2X75::Create(channel.get(), 64, config);
    Check(!IsInfoResult(result));
    RefPtr<B2X75> link(ResultObject<B2X75>(result));
    Check(link->Window() == config[3]);
    RefPtr<User> user(new (MORVANE_HERE) User());
    link->SetUser(user.get());
    static const uint8_t kBlock[64] = {};
    size_t at = 0;
    while (at + 2 <= size) {
      const uint8_t op = data[at];
      const uint8_t length = data[at + 1];
      at += 2;
      const size_t n = length <= size - at ? length : size - at;
      switch (op % 8) {
        case 0:
        case 1:
        case 2:  // a frame from the line
          channel->Receive(data + at, uint16_t(n));
          at += n;
          break;
        case 3: {  // the user asks
          const uint16_t code = uint16_t((length % 3) * 4);  // connect, disconnect, data
          if (code == MSG_DATA_REQ) {
            PostPacket(link.get(), user.get(), MSG_DATA_REQ, MakePacket(nullptr, kBlock, length % 65));
          } else {
            PostMessage(link.get(), user.get(), code, 0);
          }
          break;
        }
        case 4:  // the channel comes up or goes
          PostMessage(link.get(), channel.get(), (length & 1) ? MSG_DISCONNECT_IND : MSG_CONNECT_IND, 0);
          break;
        case 5:
          Advance(uint32_t(length) * 100);
          break;
        default:
          user->kept.clear();
          break;
      }
      RunWorker();
      Check(link->State() < 16);
      Check(link->SendState() < 8 && link->ReceiveState() < 8 && link->AckState() < 8);
      Check(link->Outstanding() <= link->Window());
      Check(link->RetryCount() <= B2X75::kN2 + 1);
    }
    link->SetUser(nullptr);
    user->kept.clear();
    RunWorker();
    link.Reset();
    channel->Unbind();
    user.Reset();
    RunWorker();
    Advance(40000);  // stale expiries find nothing
    channel.Reset();
  }
  RunWorker();
  Check(MsgTarget::LiveTargets() == baseline);
  return 0;
}
