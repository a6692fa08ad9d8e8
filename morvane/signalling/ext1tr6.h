// External1TR6: a 1TR6 call in the user role, towards the network.
//
// Dispatch1TR6 makes one for an outgoing call (CreateCallRef) and for every
// received SETUP that carries a Channel id; the PLCI drives it through the
// CallRef requests. Its state machine (ext1tr6_machine.h) runs on the shared
// engine; its ten timers T0-T9 post their events to the call on the
// driver's clock.
#pragma once
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/ext1tr6_machine.h"

namespace morvane {

class FacDescriptor;

class External1TR6 : public Manager1TR6 {
 public:
  using Machine = External1tr6Machine;
  using State = Machine::State;
  using Event = Machine::Event;

  static constexpr uint32_t kT0Ms = 4000;
  static constexpr uint32_t kT1Ms = 60000;
  static constexpr uint32_t kT2Ms = 30000;
  static constexpr uint32_t kT3Ms = 4000;
  static constexpr uint32_t kT4Ms = 90000;
  static constexpr uint32_t kT5Ms = 4000;
  static constexpr uint32_t kT6Ms = 4000;
  static constexpr uint32_t kT7Ms = 4000;
  static constexpr uint32_t kT8Ms = 4000;
  static constexpr uint32_t kT9Ms = 4000;

  // Message templates: the length, then message type and elements; the
  // cause octet goes into a copy when one is sent.
  static const uint8_t kDiscTemplate[];       // 04 45 08 01 cc
  static const uint8_t kRelTemplate[];        // 04 4D 08 01 cc
  static const uint8_t kFacTemplate[];        // 0A 60 20 00 96 24 04 00 08 01 00
  static const uint8_t kFacRetrieve[];        // 07 60 20 04 00 10 01 00
  // The AutoReject option's answers: 1 ignores, a cause rejects.
  static const uint16_t kAutoRejectAnswers[8];

  External1TR6(Controller* controller, Dispatch* dispatcher, int32_t value);
  ~External1TR6() override;

  // ---- CallRef operations -----------------------------------------------------------
  void MessageProc(Message* message) override;
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  // For received messages (events 20-39) `value` is the length of the
  // elements at `data`; for the others it is the parameter and `data`, when
  // given, a CAPI struct of elements.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data) override;

  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t AlertReq(CallParams& params) override;
  uint32_t AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t IgnoreCall(uint16_t reason) override;
  uint32_t RejectCall(CauseRecord cause) override;
  uint32_t DisconnectReq(CauseRecord cause, CallParams& params) override;
  uint32_t ReleaseCall(CallParams& params) override;
  uint32_t InfoReq(NumberRecord& numbers, CallParams& params) override;
  uint32_t HoldReq(FacDescriptor* request, CallParams& params) override;
  uint32_t RetrieveReq(FacDescriptor* request, CallParams& params) override;
  // SUSP with the Call identity contents.
  uint32_t ParkReq(const XString& callIdentity);
  // A parked call taken up again: RES with the Call identity contents once
  // the link is up (T6 supervises the answer).
  uint32_t UnparkReq(const XString& callIdentity);

  uint32_t RunEvent(uint16_t event, uint16_t parameter, const XString& elements = XString());
  // The call lets go of itself; a creator that cannot use a new call gives
  // it up this way.
  void DropOwnReference();

  // ---- state ---------------------------------------------------------------------------
  uint8_t CallState() const { return state_; }
  const XString& StoredMessage() const { return storedMessage_; }
  bool OwnsReference() const { return ownReference_; }
  bool HasPendingRequest() const { return pendingRequest_ != nullptr; }
  // Whether the timer that posts `event` (40-49) runs.
  bool TimerRunning(uint16_t event) const;
  bool AnyTimerRunning() const;

 protected:
  template <class, const auto&>
  friend struct Dss1CallTraits;

  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    return RunAction(N, in);
  }
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput& in) const;
  int RunAction(unsigned action, const Dss1EventInput& in);
  int RunStep(Tr6Step step, const Dss1EventInput& in);
  static dss1::TimerRows<External1TR6> Timers();

  uint32_t LinkChoice(const CallParams& params);
  XString ChannelElements(const CallParams& params);
  void SendWithChannel(uint8_t messageType);
  void Clear(uint16_t flag, uint16_t cause);
  void Complete(uint32_t value);
  void Finish();
  void OnSetup(const uint8_t* elements, uint16_t length);
  void OnInformation(const uint8_t* elements, uint16_t length);
  void OnFacility(const uint8_t* elements, uint16_t length);
  void Offer();

  // The fields a state-table walk sets directly.
  uint8_t state_ = 0;
  uint16_t releaseRepeated_ = 0;
  uint16_t answer_ = 1;
  uint16_t channelReported_ = 0;
  dss1::ProtocolTimer t0_, t1_, t2_, t3_, t4_, t5_, t6_, t7_, t8_, t9_;
  XString storedMessage_;
  FacDescriptor* pendingRequest_ = nullptr;  // counted
  ServiceRecord service_;
  NumberRecord numbers_;
  CallParams params_;
  bool ownReference_ = false;
};

}  // namespace morvane
