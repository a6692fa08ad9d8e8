// Internal1TR6: a 1TR6 call in the network role, towards the terminals of
// a line whose NTMode is set; Internal1TR6Helper: its leg towards one
// terminal of a basic-rate bus.
//
// Dispatch1TR6 creates a call for a terminal's SETUP; CreateCall1TR6 creates
// one for a call an application places to the terminals. Without a TEIValue
// that SETUP goes out on the broadcast link; every terminal that answers
// gets a leg on its own data link, which reports its terminal's answers to
// the call (keys 46, 47, 50, 51, 53, 54) and carries out the call's orders
// (48 disconnect, 50 information, 53 release). The first terminal to
// connect wins: the call takes over that leg's data link and the others are
// released with cause BE. For speech calls on an NTMode 1 line the call
// plays dial tone, ringback and busy on its B channel.
//
// The call holds a reference on itself until it ends, and the list of legs
// holds each leg counted and stands for one reference on the call per leg:
// a leg is never reached after it is gone, and a leg that ends without
// reporting (it was told to release) leaves the list as it ends.
#pragma once
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/int1tr6_machine.h"
#include "morvane/signalling/networkrole.h"

namespace morvane {

class Internal1TR6Helper;

class Internal1TR6 : public Manager1TR6 {
 public:
  using Machine = Internal1tr6Machine;
  using State = Machine::State;
  using Event = Machine::Event;

  static constexpr uint32_t kT77Ms = 240000;
  static constexpr uint32_t kT78Ms = 15000;
  static constexpr uint32_t kT79Ms = 3500;
  static constexpr uint32_t kT80Ms = 30000;
  static constexpr uint32_t kT81Ms = 4000;
  static constexpr uint32_t kT83Ms = 35000;
  static constexpr uint32_t kT84Ms = 6000;

  using Tone = NetworkTone;

  // The causes of the AutoReject option, by its value 0-7.
  static const uint16_t kAutoRejectCauses[8];

  Internal1TR6(Controller* controller, Dispatch* dispatcher, int32_t value);
  ~Internal1TR6() override;

  // ---- CallRef operations -------------------------------------------------------------
  void MessageProc(Message* message) override;
  const ActionMap* GetActionMap() const override;
  const HelperEventMap* GetEventMap() const override;
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  // Received messages (events 55-76): `value` is the length of the elements
  // at `data`; other events: `value` the parameter, `data` a CAPI struct.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data) override;

  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t AlertReq(CallParams& params) override;
  uint32_t AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t IgnoreCall(uint16_t reason) override;
  uint32_t RejectCall(CauseRecord cause) override;
  uint32_t DisconnectReq(CauseRecord cause, CallParams& params) override;
  uint32_t ReleaseCall(CallParams& params) override;
  uint32_t InfoReq(NumberRecord& numbers, CallParams& params) override;
  uint32_t SuspendAck(CallParams& params) override;
  uint32_t SuspendReject(CauseRecord cause, CallParams& params) override;
  uint32_t ResumeAck(CallParams& params) override;
  uint32_t ResumeReject(CauseRecord cause, CallParams& params) override;
  uint32_t NetworkAck1(CallParams& params) override;
  uint32_t NetworkReject1(CauseRecord cause, CallParams& params) override;
  uint32_t NetworkAck2(CallParams& params) override;
  uint32_t NetworkReject2(CauseRecord cause, CallParams& params) override;

  uint32_t RunEvent(uint16_t event, uint16_t parameter, const uint8_t* elements, uint16_t length);
  uint32_t RunEvent(uint16_t event, uint16_t parameter, const XString& elements = XString()) {
    return RunEvent(event, parameter, elements.IsEmpty() ? nullptr : elements.Data(),
                    static_cast<uint16_t>(elements.Length()));
  }

  // ---- the action map --------------------------------------------------------------------
  uint32_t ConnectAnsweringTerminal(uint16_t key, const void* data, uint16_t length);  // 15
  uint32_t TakeDigits(uint16_t key, const void* data, uint16_t length);                 // 19
  uint32_t ReportClearing(uint16_t key, const void* data, uint16_t length);             // 20
  uint32_t OnTerminalFacility(uint16_t key, const void* data, uint16_t length);         // 21
  uint32_t ReportReleased(uint16_t key, const void* data, uint16_t length);             // 31, 32
  uint32_t OnTerminalResume(uint16_t key, const void* data, uint16_t length);           // 33
  uint32_t OnTerminalSetup(uint16_t key, const void* data, uint16_t length);            // 39
  uint32_t OnTerminalSuspend(uint16_t key, const void* data, uint16_t length);          // 42

  // ---- the event map (the legs' reports) ------------------------------------------------
  uint32_t OnLegEvent(CallRef* leg, uint16_t key, const void* data, uint16_t length);
  uint32_t OnLegConnect(CallRef* leg, uint16_t key, const void* data, uint16_t length);
  uint32_t OnLegEnded(CallRef* leg, uint16_t key, const void* data, uint16_t length);
  // A leg that ends without reporting it leaves the list here.
  void ForgetLeg(CallRef* leg);

  // ---- the pieces of the messages ------------------------------------------------------------
  // The charge of a DisconnectReq or ReleaseCall: Charging info (types 0
  // and 1) or element 0x061B with amount and currency (types 2 and 3).
  static XString ChargeElement(const CallParams& params);
  // The Date/Time element of the local time, "dd.mm.yy-hh:mm".
  static XString DateTimeElement();
  // The channel the elements name (a Network specific facilities element
  // of a held call, a Channel id, or any); on failure `event` runs with
  // the cause and false is answered.
  bool TakeChannel(uint16_t event, const uint8_t* elements, uint16_t length);
  // The call gives its channel up for another call of the same terminal.
  void PutOnHold();

  // ---- state ------------------------------------------------------------------------------
  uint8_t CallState() const { return state_; }
  bool Broadcasting() const { return broadcast_ != 0; }
  Tone CurrentTone() const { return tone_; }
  int32_t LegCount() const { return legs_.Count(); }
  uint16_t StoredCause() const { return cause_; }
  bool OwnsReference() const { return ownReference_; }
  bool TimerRunning(uint16_t event) const;
  bool AnyTimerRunning() const;
  uint16_t SavedChannel() const { return savedChannel_; }

 protected:
  template <class, const auto&>
  friend struct Dss1CallTraits;
  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    return RunAction(N, in);
  }
  int RunAction(unsigned action, const Dss1EventInput& in);
  void RunStep(const Int1tr6Step& step, const Dss1EventInput& in);
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput& in) const;
  static dss1::TimerRows<Internal1TR6> Timers();
  unsigned LineType() const { return LineOption('<') != 0 ? 1 : 0; }

  uint16_t CauseOf(const uint8_t* elements, uint16_t length);
  void SendWithChannel(uint8_t type, const XString& elements);
  void SendList(uint8_t type, const Dss1EventInput& in, uint16_t first, uint16_t second);
  void SendCauseMessage(uint8_t type, const uint8_t* elements, uint16_t length);
  void SendConnect();
  void SendConnectAck(const Dss1EventInput& in);
  void SendSetup();
  void PlayTone(Tone tone);
  void TellLegs(uint16_t key, const uint8_t* elements, uint16_t length);
  void AddLeg(CallRef* leg);
  bool RemoveLeg(CallRef* leg);
  void SelectLeg();
  void End();
  XString AutoRejectCause() const;
  XString DisplayOf(const CallParams& params) const;
  void TellPlcis(uint16_t flag, uint16_t cause);
  bool TakeAnyChannel();
  void Offer(const uint8_t* elements, uint16_t length);

  uint8_t state_ = 0;
  uint8_t setupRepeated_ = 0;
  uint8_t releaseRepeated_ = 0;
  uint8_t broadcast_ = 0;
  uint8_t causeStored_ = 0;
  uint8_t tones_ = 0;
  uint8_t dialTone_ = 0;
  uint8_t channelReported_ = 0;
  uint16_t savedChannel_ = 0;
  uint16_t cause_ = tr6::kCauseNormal;
  CountedLegs legs_;
  XString storedSetup_;
  XString causeElement_;
  dss1::ProtocolTimer t77_, t78_, t79_, t80_, t81_, t83_, t84_;
  CallRef* currentLeg_ = nullptr;  // only while a leg's event runs
  bool ownReference_ = false;
  Tone tone_ = Tone::Off;
  ServiceRecord service_;
  NumberRecord numbers_;
  CallParams params_;
};

class Internal1TR6Helper : public Manager1TR6 {
 public:
  using Machine = Internal1tr6LegMachine;
  static constexpr uint32_t kT70Ms = 20000;
  static constexpr uint32_t kT71Ms = 30000;
  static constexpr uint32_t kT72Ms = 4000;

  Internal1TR6Helper(Controller* controller, Dispatch* dispatcher, Internal1TR6* mainCall, uint16_t value);
  ~Internal1TR6Helper() override;

  void MessageProc(Message* message) override;
  const HelperEventMap* GetEventMap() const override;
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data) override;
  // The main call's orders 48, 50 and 53.
  uint32_t OnOrder(CallRef* mainCall, uint16_t key, const void* data, uint16_t length);
  // The terminal won the call: the leg hands its data link over and ends.
  RefPtr<Dispatch> Detach();

  uint8_t CallState() const { return state_; }
  bool OwnsReference() const { return ownReference_; }
  bool TimerRunning(uint16_t event) const;
  Internal1TR6* MainCall() const { return mainCall_.get(); }

 protected:
  template <class, const auto&>
  friend struct Dss1CallTraits;
  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    return RunAction(N, in);
  }
  int RunAction(unsigned action, const Dss1EventInput& in);
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput& in) const;
  static dss1::TimerRows<Internal1TR6Helper> Timers();
  void TellMain(uint16_t key, const Dss1EventInput& in);
  void DropOwnReference();

  uint8_t state_ = 0;
  uint8_t releaseRepeated_ = 0;
  RefPtr<Internal1TR6> mainCall_;
  dss1::ProtocolTimer t70_, t71_, t72_;
  bool ownReference_ = false;
};

// The network role's creators for Dispatch1TR6; part of Install1tr6.
void Install1tr6Network();

}  // namespace morvane
