// Shared by the X.75, T.70 and ISO 8208 tests that drive the link frame by
// frame: a channel that records every frame it is asked to send (the whole
// chain, address octet first) and a user of the link that records what it
// is told and can hold the information fields it gets.
#pragma once
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/core/packet.h"

namespace morvane::x75test {

using Frame = std::vector<uint8_t>;
using Frames = std::vector<Frame>;

inline Frame Flatten(const Packet* packet) {
  Frame bytes;
  for (const Packet* p = packet; p; p = p->Next()) bytes.insert(bytes.end(), p->Data(), p->Data() + p->Length());
  return bytes;
}

// A channel that binds its user as a real one does and records what it is
// asked for.
class FrameChannel : public PhysicalLayer {
 public:
  explicit FrameChannel(Controller* line) : RefObject("FrameChannel"), PhysicalLayer("FrameChannel", line, 0, 0) {}
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_REQ) {
      frames.push_back(Flatten(message->packet));
    } else {
      codes.push_back(message->code);
    }
  }
  void EnableChannel(uint16_t, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override {
    BindUser(user, buffers, bufferSize);
  }
  Frames TakeFrames() { return std::exchange(frames, {}); }
  std::vector<uint16_t> TakeCodes() { return std::exchange(codes, {}); }

  Frames frames;
  std::vector<uint16_t> codes;
};

struct Event {
  uint16_t code;
  int32_t parameter;
  bool operator==(const Event&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.code << ", 0x" << std::hex << e.parameter << std::dec << "}";
}

// The user above the link: indications and confirmations in order (data
// indications apart, as bytes), confirmed and discarded blocks counted.
class LinkUser : public LayerObject {
 public:
  LinkUser() : RefObject("LinkUser"), LayerObject("LinkUser", 0, 0) {}
  ~LinkUser() override { ReleaseFields(held.size()); }
  void MessageProc(Message* message) override {
    if (message->code == MSG_DATA_IND) {
      received.push_back(Flatten(message->packet));
      if (holdFields && message->packet) {
        message->packet->AddRef();
        held.push_back(message->packet);
      }
      return;
    }
    if (message->code == MSG_DATA_CONF && message->packet) {
      if (message->packet->Flags() & kPacketDiscarded) {
        ++discarded;
      } else {
        ++confirmed;
      }
    }
    codes.push_back({message->code, message->parameter});
  }
  void ReleaseFields(size_t n) {
    for (size_t i = 0; i < n && !held.empty(); ++i) {
      held.front()->Release();
      held.erase(held.begin());
    }
  }
  std::vector<Event> TakeCodes() { return std::exchange(codes, {}); }

  std::vector<Event> codes;
  std::vector<Frame> received;
  bool holdFields = false;
  std::vector<Packet*> held;
  uint32_t confirmed = 0;
  uint32_t discarded = 0;
};

}  // namespace morvane::x75test
