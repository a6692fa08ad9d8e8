// InternalDSS1Helper: the leg of a network-role call (InternalDSS1) towards
// one terminal of a basic-rate bus. Several terminals may answer a SETUP
// sent on the broadcast link, each on its own data link under the SETUP's
// call reference; DispatchDSS1 creates a leg for the first message of each.
// The leg runs a small network-side machine for its terminal, reports the
// terminal's answers to the main call as events 46-54 and carries out the
// main call's orders (disconnect 48, information 50, release 53).
//
// A leg holds a reference on itself from its construction until it ends,
// and one on its main call.
#pragma once
#include <cstdint>

#include "morvane/orlune/refobj.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/intdss1_machine.h"

namespace morvane {

class InternalDSS1;

class InternalDSS1Helper : public ManagerDSS1 {
 public:
  using Machine = InternalDss1HelperMachine;
  static constexpr uint32_t kT304Ms = 20000;
  static constexpr uint32_t kT305Ms = 30000;
  static constexpr uint32_t kT308Ms = 4000;

  InternalDSS1Helper(Controller* controller, Dispatch* dispatcher, InternalDSS1* mainCall, uint16_t value);
  ~InternalDSS1Helper() override;

  // ---- CallRef operations -------------------------------------------------------------
  void MessageProc(Message* message) override;
  const HelperEventMap* GetEventMap() const override;
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  // Received messages (55-73) and the main call's orders: `value` is the
  // length of the elements at `data`.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data) override;

  // The main call's orders through its event map.
  uint32_t OnOrder(CallRef* mainCall, uint16_t key, const void* data, uint16_t length);

  // The terminal won the call: the leg leaves its data link and ends; the
  // link's dispatcher is handed to the main call.
  RefPtr<Dispatch> Detach();

  // ---- state, for diagnostics and tests ----------------------------------------------------
  uint8_t LegState() const { return state_; }
  bool OwnsReference() const { return ownReference_; }
  InternalDSS1* MainCall() const { return mainCall_.get(); }
  bool TimerRunning(uint16_t event) const;

 private:
  template <class, const auto&>
  friend struct Dss1CallTraits;
  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    return RunAction(N, in);
  }
  // The leg's one guard: whether RELEASE went out a second time.
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput&) const {
    return guard == Machine::Guard::ReleaseRepeated && releaseRepeated_ ? 1 : 0;
  }
  int RunAction(unsigned action, const Dss1EventInput& in);
  void RunStep(const LegStep& step, const Dss1EventInput& in);
  static dss1::TimerRows<InternalDSS1Helper> Timers();
  uint8_t ReportedCallState() const override;
  void TellMain(uint16_t key, const Dss1EventInput& in);
  void DropOwnReference();

  uint8_t state_ = 0;
  uint8_t releaseRepeated_ = 0;
  RefPtr<InternalDSS1> mainCall_;
  dss1::ProtocolTimer t304_, t305_, t308_;
  bool ownReference_ = false;
};

}  // namespace morvane
