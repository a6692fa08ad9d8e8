// Shared by the fuzz targets of the user role: a call that can be put into
// any call state, as if it had come there.
#pragma once
#include <cstdint>
#include <vector>

#include "morvane/signalling/extdss1.h"
#include "tests/fuzz/dss1_fuzz_env.h"

namespace morvane::dss1fuzz {

class StateCall : public ExternalDSS1 {
 public:
  StateCall(Controller* line, Dispatch* dispatcher) : ExternalDSS1(line, dispatcher, -1) {}
  // The call in `state` with `plci` bound and the line's channel `channel`.
  void Enter(uint8_t state, FuzzPlci* plci, Controller* line, uint16_t channel = 1) {
    ContextFrame frame;
    PushContextPLCI(&frame, plci);
    BindContextPLCI();
    PopContext(&frame);
    SetChannelObject(line->AllocateBChannel(channel));
    SetChannelNumber(channel);
    state_ = state;
    if (state == uint8_t(ExternalDss1Machine::State::Released)) Finish();
  }
};

// The start of a message to `call` as the network sends it: protocol
// discriminator and call reference, the reference's flag turned.
inline std::vector<uint8_t> NetworkHeaderOf(const CallRef* call) {
  const uint8_t* header = call->Header();
  std::vector<uint8_t> frame(header + 1, header + 1 + header[0]);
  if (frame.size() > 2) frame[2] ^= 0x80;
  return frame;
}

}  // namespace morvane::dss1fuzz
