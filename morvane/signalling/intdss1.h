// InternalDSS1: a DSS1 call in the network role, towards the terminals of
// a line whose NTMode is set: the network side of Q.931/ETS 300 102 with the
// Q.932 hold, retrieve, suspend and resume procedures.
//
// DispatchDSS1 creates one for a SETUP, RESUME or REGISTER of a terminal;
// Controller::CreateCall creates one for a call an application places to
// the terminals. On a basic-rate line that SETUP goes out on the broadcast
// link; every terminal that answers gets an InternalDSS1Helper (intdss1x.h),
// the call's leg on that terminal's data link, which reports the terminal's
// answers here as events 46-54. The first terminal to connect wins: the call
// takes over that leg's data link and the other legs are released with
// cause 26. For speech calls the call plays dial tone, ringback and busy on
// its B channel.
//
// The call holds a reference on itself until it ends (state Released), and
// one more for every leg in its list of legs; the list also holds each leg
// (counted), so a leg is never reached after it is gone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/intdss1_machine.h"
#include "morvane/signalling/networkrole.h"

namespace morvane {

class InternalDSS1Helper;

class InternalDSS1 : public ManagerDSS1 {
 public:
  using Machine = InternalDss1Machine;
  using State = Machine::State;
  using Event = Machine::Event;

  static constexpr uint32_t kT301Ms = 240000;
  static constexpr uint32_t kT302Ms = 15000;
  static constexpr uint32_t kT303Ms = 3500;
  static constexpr uint32_t kT304Ms = 20000;
  static constexpr uint32_t kT305Ms = 30000;
  static constexpr uint32_t kT308Ms = 4000;
  static constexpr uint32_t kT310Ms = 35000;
  static constexpr uint32_t kT312Ms = 6000;

  // The tones of the network side (frequencies in Hz, the cadence of the
  // line's ToneSequence).
  static constexpr int16_t kToneLevel = kNetworkToneLevel;
  using Tone = NetworkTone;

  // The cause octets of the AutoReject option, by its value 0-7.
  static const uint8_t kAutoRejectCauses[8];

  InternalDSS1(Controller* controller, Dispatch* dispatcher, int32_t value);
  ~InternalDSS1() override;

  // ---- CallRef operations -------------------------------------------------------------
  // Timer expiries (stale ones dropped) and the link's events.
  void MessageProc(Message* message) override;
  const ActionMap* GetActionMap() const override;
  const HelperEventMap* GetEventMap() const override;
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  // Received messages (events 55-75): `value` is the length of the elements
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
  uint32_t FacilityReq(CallParams& params) override;
  uint32_t SuspendAck(CallParams& params) override;
  uint32_t SuspendReject(CauseRecord cause, CallParams& params) override;
  uint32_t ResumeAck(CallParams& params) override;
  uint32_t ResumeReject(CauseRecord cause, CallParams& params) override;
  uint32_t NetworkAck1(CallParams& params) override;
  uint32_t NetworkReject1(CauseRecord cause, CallParams& params) override;
  uint32_t NetworkAck2(CallParams& params) override;
  uint32_t NetworkReject2(CauseRecord cause, CallParams& params) override;

  // An event with its parameter and elements (an element area).
  uint32_t RunEvent(uint16_t event, uint16_t parameter, const uint8_t* elements, uint16_t length);
  uint32_t RunEvent(uint16_t event, uint16_t parameter, const XString& elements = XString()) {
    return RunEvent(event, parameter, elements.IsEmpty() ? nullptr : elements.Data(),
                    static_cast<uint16_t>(elements.Length()));
  }

  // ---- the action map (keys the state machine hands up) ---------------------------------
  uint32_t ConnectAnsweringTerminal(uint16_t key, const void* data, uint16_t length);  // 15
  uint32_t TakeDigits(uint16_t key, const void* data, uint16_t length);                 // 19
  uint32_t ReportClearing(uint16_t key, const void* data, uint16_t length);             // 20, 31, 32
  uint32_t HoldFromTerminal(uint16_t key, const void* data, uint16_t length);           // 22
  uint32_t ResumeFromTerminal(uint16_t key, const void* data, uint16_t length);         // 33
  uint32_t RetrieveFromTerminal(uint16_t key, const void* data, uint16_t length);       // 36
  uint32_t SetupFromTerminal(uint16_t key, const void* data, uint16_t length);          // 39
  uint32_t SuspendFromTerminal(uint16_t key, const void* data, uint16_t length);        // 42
  // A FACILITY selector 3 notification without parameters to the PLCIs.
  void Notify(uint16_t function);

  // ---- the event map (the legs' reports) ---------------------------------------------------
  uint32_t OnLegEvent(CallRef* leg, uint16_t key, const void* data, uint16_t length);
  uint32_t OnLegConnect(CallRef* leg, uint16_t key, const void* data, uint16_t length);
  uint32_t OnLegEnded(CallRef* leg, uint16_t key, const void* data, uint16_t length);

  // A leg that ends without reporting it (its second T308 expiry) leaves
  // the list here.
  void ForgetLeg(CallRef* leg);

  // ---- state, for diagnostics and tests ----------------------------------------------------
  uint8_t CallState() const { return state_; }
  bool Broadcasting() const { return broadcast_ != 0; }
  bool PlaysTones() const { return tones_ != 0; }
  Tone CurrentTone() const { return tone_; }
  int32_t LegCount() const { return legs_.Count(); }
  uint16_t StoredCause() const { return cause_; }
  const XString& StoredSetup() const { return storedSetup_; }
  bool OwnsReference() const { return ownReference_; }
  bool TimerRunning(uint16_t event) const;
  bool AnyTimerRunning() const;
  const NumberRecord& Numbers() const { return numbers_; }

  // The terminal's invocations the call hands to the application (its
  // operation map): CallDeflection as selector 0x83 function 0x0D.
  const OperationMap* GetOperationMap() const override;
  static const OperationMap kOperationMap;
  void OnCallDeflection(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // The application's answer to the terminal's CallDeflection `invokeId`:
  // FACILITY with the return result (error value 0) or a return error, on
  // the call's link, or on each answering terminal's while they answer.
  void AnswerDeflection(uint16_t invokeId, uint32_t errorValue);

 private:
  template <class, const auto&>
  friend struct Dss1CallTraits;
  // Action N of the table: its steps run in line (RunConstantSteps).
  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    const auto isEnd = [](const IntStep& step) __attribute__((always_inline)) { return step.op == IntOp::None; };
    const auto run = [&](const IntStep& step) __attribute__((always_inline)) { return RunStep(step, in); };
    return RunConstantSteps<kInternalDss1Steps, N>(isEnd, run);
  }
  int RunStep(const IntStep& step, const Dss1EventInput& in);
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput& in) const;
  static dss1::TimerRows<InternalDSS1> Timers();
  dss1::ProtocolTimer* TimerOf(uint16_t event) { return dss1::FindTimer(*this, Timers(), event); }
  unsigned LineType() const { return LineOption('<') != 0 ? 1 : 0; }

  // ---- sending ----
  uint16_t CauseOf(const uint8_t* elements, uint16_t length);
  void SendListWithCause(uint8_t type, std::initializer_list<uint8_t> list, const Dss1EventInput& in);
  void SendList(uint8_t type, std::initializer_list<uint8_t> list, const Dss1EventInput& in);
  void SendWithChannel(uint8_t type, const uint8_t* elements, uint16_t length);
  void SendDisconnect(uint8_t causeOctet);
  void SendRelease(uint8_t causeOctet);
  void SendConnect(const Dss1EventInput& in);
  void SendConnectAcknowledge(const Dss1EventInput& in);
  void SendSetup();
  uint8_t ReportedCallState() const override;
  XString ChannelIdIfBound();
  ChannelIdBytes ChannelIdOnceBytes();
  void Connected(uint16_t flag);
  void PlayTone(Tone tone);

  // ---- channels, legs and the end ----
  // The channel a Channel identification of the elements names; on failure
  // `event` runs with the cause and false is answered.
  bool TakeChannel(uint16_t event, const uint8_t* elements, uint16_t length);
  bool TakeAnyChannel();
  void TakeGivenChannel(const CallParams& params);
  void TellLegs(uint16_t key, const uint8_t* elements, uint16_t length);
  void AddLeg(CallRef* leg);
  bool RemoveLeg(CallRef* leg);
  void SelectLeg();
  // A leg that reports to a call that has ended is released; true then.
  bool RefuseLateLeg(CallRef* leg);
  void Finish();
  void AutoRejectCause(XString* element) const;
  // The elements of a network-side answer that refuses with the cause, and
  // of one that grants with the call's channel.
  static XString CauseAndDisplay(CauseRecord cause, const CallParams& params);
  XString ChannelAndDisplay(const CallParams& params) const;
  void Offer();

  uint8_t state_ = 0;
  uint8_t setupRepeated_ = 0;
  uint8_t releaseRepeated_ = 0;
  uint8_t broadcast_ = 0;
  uint8_t causeStored_ = 0;
  uint8_t tones_ = 0;
  uint16_t cause_ = dss1::kCapiNormalClearing;
  CountedLegs legs_;  // each leg counted, and for each one reference on this call
  XString storedSetup_;
  XString causeElement_;
  dss1::ProtocolTimer t301_, t302_, t303_, t304_, t305_, t308_, t310_, t312_;
  CallRef* currentLeg_ = nullptr;  // only while a leg's event runs
  bool ownReference_ = false;
  bool channelIdSent_ = false;
  Tone tone_ = Tone::Off;
  ServiceRecord service_;
  NumberRecord numbers_;
  CallParams params_;
  uint8_t msnIndex_ = 0;
};

// The received messages of the network role and their events (shared by
// the call and its legs).
const dss1::MessageEventIndex& NetworkMessageEvents();

// The network role's creators for DispatchDSS1 (GetDss1NetworkCalls); part
// of the driver's start-up.
void InstallDss1Network();

}  // namespace morvane
