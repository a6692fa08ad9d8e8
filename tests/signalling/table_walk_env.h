// Shared by the walks over every cell of a call's state table: a call of
// the protocol that can be put into any state with a PLCI and a channel,
// the event of a cell handed to it, the trace that names the cell, and the
// check that a step left nothing behind on the line.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/signalling/dss1_env.h"

namespace morvane::testing {

template <typename Call>
class WalkCallOf : public Call {
 public:
  WalkCallOf(Controller* line, Dispatch* dispatcher) : Call(line, dispatcher, -1) {}
  void TakeChannel(Controller* line) {
    this->SetChannelObject(line->AllocateBChannel(1));
    this->SetChannelNumber(1);
  }
  void Bind() { this->BindContextPLCI(); }
  // A call in Released has always finished.
  void End() { this->Finish(); }
};

// A cell's event: a received message (`message`) gets the elements as
// they came, any other event its parameter and the elements as a string.
template <typename Call>
void FireCellEvent(Call* call, unsigned event, bool message, uint16_t parameter, const Frame& elements) {
  if (message) {
    call->OnEvent(uint16_t(event), uint16_t(elements.size()), elements.empty() ? nullptr : elements.data());
  } else {
    call->RunEvent(uint16_t(event), parameter, X(elements));
  }
}

// "state S, event E, parameter P" by the machine's names.
template <typename Machine>
::testing::Message CellTrace(unsigned state, unsigned event, uint16_t parameter) {
  return ::testing::Message() << "state " << Machine::kStateNames[state] << ", event "
                              << (Machine::kEventNames[event] ? Machine::kEventNames[event] : "?") << ", parameter "
                              << parameter;
}

// After a step whose call and PLCI were let go: no channel, channel
// number, call reference or message target of it is left.
inline void ExpectStepLeftNothing(Dss1Line* line, Dispatch* dispatcher, int32_t targetsBefore) {
  RunWorkerUntilIdle();
  EXPECT_EQ(line->ChannelsTaken(), 0);
  EXPECT_EQ(line->BusyMask32() & line->UsableMask32(), 0u);
  EXPECT_EQ(dispatcher->CallCount(), 0);
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsBefore);
}

}  // namespace morvane::testing
