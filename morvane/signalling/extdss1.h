// ExternalDSS1: a DSS1 call in the user role, towards the network, after
// Q.931/ETS 300 102 with the Q.932 hold, retrieve, suspend and resume
// procedures, overlap sending and receiving, the STATUS procedures and the
// national variants of the line's DChanProt (9 QSIG, 15 National ISDN,
// 17 VN4, the others plain ETSI).
//
// ExternalDSS1Base holds the state machine (extdss1_machine.h), the timers
// and the message building; ExternalDSS1 adds the requests of a real call
// and the offer of an incoming one. DispatchDSS1 creates an ExternalDSS1 for
// an outgoing call and for every SETUP it receives, passes it the messages of
// its call reference and the data link's events; the PLCI drives it through
// the CallRef requests.
//
// A call holds a reference on itself from its construction until it ends
// (state Released); the dispatcher's map, the PLCIs and the processing of a
// message or request hold it besides.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/extdss1_machine.h"

namespace morvane {

struct ComponentIterator;

class ExternalDSS1;
class FacDescriptor;

// Sees every received message of a call before the call does (the QSIG
// explicit call transfer installs one on both calls).
class CallInterceptor {
 public:
  virtual ~CallInterceptor() = default;
  // False: the call does not go on with the message.
  virtual bool InterpretData(ExternalDSS1* call, uint16_t key, const uint8_t* elements, uint16_t length);
  // The call is being cleared or has ended without a message the
  // interceptor saw (its own clearing, the data link lost).
  virtual void OnCallCleared(ExternalDSS1* call);
};

class ExternalDSS1Base : public ManagerDSS1 {
 public:
  using Machine = ExternalDss1Machine;
  using State = Machine::State;
  using Event = Machine::Event;

  static constexpr uint32_t kT303Ms = 5000;
  // How long a CCBS call's invocation may wait for the call's answer: the
  // SETUP and its repetition, each with T303, after the data link is ready.
  static constexpr uint32_t kCcbsCallAnswerMs = 2 * kT303Ms + DispatchDSS1::kLinkReadyWaitMs + 1000;
  static constexpr uint32_t kT305Ms = 30000;
  static constexpr uint32_t kT308Ms = 4000;
  static constexpr uint32_t kT313Ms = 4000;
  static constexpr uint32_t kT318Ms = 4000;
  static constexpr uint32_t kT319Ms = 4000;
  static constexpr uint32_t kTHoldMs = 4000;
  static constexpr uint32_t kTPresentMs = 6000;
  static constexpr uint32_t kTFacMs = 2000;
  static constexpr uint32_t kAcknowledgeMs = 10;

  // Message templates (CAPI-struct form: the length, then message type and
  // elements); every message is built on a copy.
  static const uint8_t kStatusTemplate[];            // 08 7D 08 02 80 cc 14 01 ss
  static const uint8_t kReleaseCompleteTemplate[];   // 05 5A 08 02 80 cc
  static const uint8_t kDisconnectTemplate[];        // 05 45 08 02 80 cc
  static const uint8_t kReleaseTemplate[];           // 05 4D 08 02 80 cc
  // The causes of the AutoReject option: n gives the n-th (from 1).
  static const uint16_t kAutoRejectCauses[7];

  ExternalDSS1Base(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name);
  ~ExternalDSS1Base() override;

  // ---- CallRef operations -------------------------------------------------------------
  // Posted messages and timer expiries become events (stale expiries of a
  // timer stopped meanwhile are dropped).
  void MessageProc(Message* message) override;
  // A received message of the call: its Channel identification, the
  // report to the PLCIs, then its event (STATUS cause 97 for a message the
  // call does not know).
  void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) override;
  // The state machine. For received messages (events 22-46, 56) `value` is
  // the length of the elements at `data`; for the other events `value` is
  // the parameter and `data`, when given, a CAPI struct of elements.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data) override;

  // An event with its parameter and elements.
  uint32_t RunEvent(uint16_t event, uint16_t parameter, const XString& elements = XString());

  // ---- what the classes vary --------------------------------------------------------------
  // flag 0 after CONNECT of an outgoing call, 1 after CONNECT ACKNOWLEDGE of
  // an answered one. The base releases at once.
  virtual void OnConnected(const uint8_t* elements, uint16_t length, uint16_t flag);
  // The PLCIs are told of the clearing (flag 1: the call is gone, 0: it is
  // being cleared); the cause is that of the elements, else `fallback`.
  virtual void ReportClearing(uint16_t flag, const uint8_t* elements, uint16_t length, uint16_t fallback);
  virtual void CompleteHoldRetrieve(uint16_t flag, uint32_t value);
  virtual void CompletePendingRequest(uint32_t value);
  virtual void OnInformation(const uint8_t* elements, uint16_t length);
  virtual void OnNotify(const uint8_t* elements, uint16_t length);
  virtual void OnProgress(const uint8_t* elements, uint16_t length);
  virtual void OnSetup(const uint8_t* elements, uint16_t length);
  // The supplementary services of the user role fill these in: the hold
  // and retrieve messages of the line's variant, the rerouting of a QSIG
  // call and the error answer to a rerouting it cannot take.
  virtual void SendHoldRequest();
  virtual void SendRetrieveRequest(const uint8_t* elements, uint16_t length);
  virtual void Reroute(const uint8_t* data, uint16_t length);
  virtual void RefuseReroute(const uint8_t* data, uint16_t length);
  // A received message before the state machine sees it: false ends its
  // processing. The base goes on.
  virtual bool Intercept(uint16_t key, const uint8_t* frame, uint16_t length, const uint8_t* elements,
                         uint16_t count);
  // The message's elements and type to the PLCIs.
  virtual void Report(uint16_t key, const uint8_t* elements, uint16_t count);
  // The call has ended (Finish), however it came there.
  virtual void OnFinished();

  // The call lets go of itself (the end of Finish); a creator that cannot
  // use a new call gives it up this way.
  void DropOwnReference();

  // ---- state ---------------------------------------------------------------------------
  uint8_t CallState() const { return state_; }
  CauseRecord StoredCause() const { return cause_; }
  const XString& StoredMessage() const { return storedMessage_; }
  const CallParams& Params() const { return params_; }
  bool OwnsReference() const { return ownReference_; }
  // Whether the timer that posts `event` (47-55) runs.
  bool TimerRunning(uint16_t event) const;
  bool AnyTimerRunning() const;

 protected:
  template <class, const auto&>
  friend struct Dss1CallTraits;

  // Up to the end: the channel goes, every timer stops and the call drops
  // its own reference.
  void Finish();
  // type, Cause {0x80, octet}, then the elements.
  void SendCauseMessage(const uint8_t* templateStruct, uint8_t causeOctet, const uint8_t* elements,
                        uint16_t length);
  uint8_t ReportedCallState() const override;
  void SendElements(uint8_t messageType, const uint8_t* elements, uint16_t length);
  // The cause octet of the stored cause.
  uint8_t StoredCauseOctet() const { return dss1::CauseOctet(cause_.value); }
  // A cause of a request becomes the stored one (ETSI coding); what is no
  // network cause keeps the one stored before.
  void StoreCause(CauseRecord cause);
  void CompleteQueuedFacility(uint32_t value);
  void StartAcknowledge(uint16_t event);

  // The small fields together, ahead of the timers: no padding between them.
  uint8_t state_ = 0;
  uint16_t setupRepeated_ = 0;
  uint16_t releaseRepeated_ = 0;
  uint16_t ackEvent_ = 0;  // what ackTimer_ answers when it runs
  dss1::ProtocolTimer t303_;
  dss1::ProtocolTimer t305_;
  dss1::ProtocolTimer t308_;
  dss1::ProtocolTimer t313_;
  dss1::ProtocolTimer t318_;
  dss1::ProtocolTimer t319_;
  dss1::ProtocolTimer tHold_;
  dss1::ProtocolTimer tPresent_;
  dss1::ProtocolTimer tFac_;
  CallbackTimer ackTimer_;
  Queue facilityQueue_;                     // FacDescriptor, counted, oldest first
  XString storedMessage_;
  FacDescriptor* pendingRequest_ = nullptr;  // counted
  CallParams params_;
  uint16_t sendingComplete_ = 0;
  CauseRecord cause_{kCodingEtsi, dss1::kCapiNormalClearing};

 private:
  // Action N of the table: its steps run in line (RunConstantSteps).
  template <unsigned N>
  int Act(const Dss1EventInput& in) {
    const auto isEnd = [](Dss1Step step) __attribute__((always_inline)) { return step == Dss1Step::End; };
    const auto run = [&](Dss1Step step) __attribute__((always_inline)) { return RunStep(step, in); };
    return RunConstantSteps<kExternalDss1Steps, N>(isEnd, run);
  }
  unsigned GuardValue(Machine::Guard guard, const Dss1EventInput& in) const;
  // A step's result: 0, or the request's result (ReturnAlertSent, ReturnNotAllowed).
  int RunStep(Dss1Step step, const Dss1EventInput& in);
  static dss1::TimerRows<ExternalDSS1Base> Timers();
  static void AcknowledgeCallback(void* self);

  bool ownReference_ = false;
};

class ExternalDSS1 : public ExternalDSS1Base {
 public:
  ExternalDSS1(Controller* controller, Dispatch* dispatcher, int32_t value);
  ~ExternalDSS1() override;

  // ---- CallRef operations -------------------------------------------------------------
  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t AlertReq(CallParams& params) override;
  uint32_t AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  uint32_t IgnoreCall(uint16_t reason) override;
  uint32_t RejectCall(CauseRecord cause) override;
  uint32_t DisconnectReq(CauseRecord cause, CallParams& params) override;
  uint32_t ReleaseCall(CallParams& params) override;
  uint32_t InfoReq(NumberRecord& numbers, CallParams& params) override;
  uint32_t FacilityReq(CallParams& params) override;
  uint32_t SetupAckReq() override;
  uint32_t ProceedingReq() override;
  PhysicalLayer* GetChannel(uint16_t allocate) override;

  // ---- supplementary services of the call (extdss1ss.cpp) ---------------------------
  // Each takes over the request's descriptor: it completes it, registers it
  // with the dispatcher's invocation table, keeps it as the pending request
  // or releases it (then the answer is not 0).
  uint32_t SuspendReq(FacDescriptor* request, const uint8_t* callIdentity) override;
  uint32_t ResumeReq(FacDescriptor* request, const uint8_t* callIdentity) override;
  uint32_t HoldReq(FacDescriptor* request, CallParams& params) override;
  uint32_t RetrieveReq(FacDescriptor* request, CallParams& params) override;
  uint32_t ThreePartyBeginReq(FacDescriptor* request) override;
  uint32_t ThreePartyEndReq(FacDescriptor* request) override;
  uint32_t McidReq(FacDescriptor* request) override;
  uint32_t ConfAddReq(FacDescriptor* request, uint8_t partyId) override;
  uint32_t ConfDropReq(FacDescriptor* request, uint8_t partyId) override;
  uint32_t ConfIsolateReq(FacDescriptor* request, uint8_t partyId) override;
  uint32_t ConfBeginReq(FacDescriptor* request, uint8_t conferenceSize) override;
  uint32_t ConfReattachReq(FacDescriptor* request, uint8_t partyId) override;
  // A new call's SETUP carries the invocation (BeginCONF, SplitCONF,
  // ccbsCall): the call must still be new (state Null).
  uint32_t ConfSplitReq(FacDescriptor* request, uint8_t conferenceId, uint8_t partyId) override;
  uint32_t CcbsCallReq(FacDescriptor* request, uint8_t ccbsReference, ServiceRecord& service, BProtocol& protocol,
                       CallParams& params) override;
  uint32_t EctReq(CallRef* other, FacDescriptor* request) override;
  uint32_t CallDeflectionReq(FacDescriptor* request, const uint8_t* number, const uint8_t* subaddress,
                             uint16_t presentation, uint16_t last) override;
  // The transfer without link identification, asked on this call (the
  // other call of the transfer): "*28#" on VN4, else EctExecute.
  uint32_t ImplicitTransfer(FacDescriptor* request);
  // The transfer with the link identification `linkId` of the other call.
  uint32_t ExplicitTransfer(FacDescriptor* request, uint32_t linkId);

  // ---- ExternalDSS1Base ---------------------------------------------------------------
  void OnConnected(const uint8_t* elements, uint16_t length, uint16_t flag) override;
  void ReportClearing(uint16_t flag, const uint8_t* elements, uint16_t length, uint16_t fallback) override;
  void OnInformation(const uint8_t* elements, uint16_t length) override;
  void OnSetup(const uint8_t* elements, uint16_t length) override;
  // The full form of a received message: the bound PLCI sees the whole
  // message, a SETUP's elements are kept, the interceptor sees it first, and
  // PROGRESS with a Cause may clear the call.
  bool Intercept(uint16_t key, const uint8_t* frame, uint16_t length, const uint8_t* elements,
                 uint16_t count) override;
  void Report(uint16_t key, const uint8_t* elements, uint16_t count) override;
  // A transfer between this call and another one ends with it.
  void OnFinished() override;
  // The call's operation map: the network's charging and CCBS call
  // linkage invocations, before the rows of ManagerDSS1.
  const OperationMap* GetOperationMap() const override;
  static const OperationMap kOperationMap;

  // ---- for the supplementary services ------------------------------------------------------
  // A QSIG invocation of table index `index` (mapped to the line's coding)
  // built with the argument `writer` writes (none when null) and sent in
  // FACILITY with the elements `more` behind it; its invoke id, or -1 when
  // nothing could be built.
  using ArgumentWriter = uint8_t* (*)(uint8_t* out, const uint8_t* end, const void* context);
  int32_t SendQsigInvoke(uint16_t index, uint8_t interpretation, ArgumentWriter writer, const void* context,
                         const XString& more = XString());
  // The same invocation built (FacilityBuffer form, null when it does not
  // fit), its invoke id in `invokeId` when given.
  const uint8_t* BuildQsigInvoke(uint16_t index, uint8_t interpretation, ArgumentWriter writer, const void* context,
                                 int32_t* invokeId = nullptr) const;
  // The call was handed on by a transfer: the PLCIs hear info 0x8045 and
  // the bound PLCI the end of its part (flag 0, normal clearing).
  void ReportTransferred();
  // The line's ECTType option.
  uint32_t TransferType() const { return LineOption('Q'); }
  // A message of `type` with `elements` on the call.
  void SendOnCall(uint8_t type, const XString& elements) { SendMessage(type, elements); }
  void SetInterceptor(CallInterceptor* interceptor) { interceptor_ = interceptor; }
  CallInterceptor* Interceptor() const { return interceptor_; }
  bool Transferred() const { return transferred_; }
  // The other call of an ended join: it clears with normal clearing (its
  // PLCI was told of the transfer at the join).
  void ClearAfterJoin();
  // Not begun (Null) or over (Released): nothing can be sent on the call.
  bool Ended() const { return state_ == uint8_t(State::Null) || state_ == uint8_t(State::Released); }
  void SetTransferred(bool transferred) { transferred_ = transferred; }

  // ---- state ---------------------------------------------------------------------------
  uint16_t AnswerMode() const { return answerMode_; }
  bool TeiReported() const { return teiReported_; }
  const ServiceRecord& Service() const { return service_; }
  const NumberRecord& Numbers() const { return numbers_; }
  // The QSIG name of the party at the other end: the calling name of an
  // offered call, the connected name of a call we placed (none until its
  // CONNECT named one).
  const PartyRecord& RemoteName() const { return remoteName_; }

 private:
  // The call moves to the data link its parameters name, and the link
  // reports its TEI to the call once. A CAPI Info when that fails.
  uint32_t LinkChoice(const CallParams& params);
  void ReportTeiOnce();
  // Hold, retrieve and suspend: one at a time, as the pending request.
  uint32_t StartPendingRequest(FacDescriptor* request, Event event, const XString& elements);
  // A built invocation (FacilityBuffer form) registered with `request` and
  // sent in FACILITY on the call; 0x2007 when nothing could be built.
  uint32_t SendCallInvoke(const uint8_t* built, FacDescriptor* request);
  // The new outgoing call whose SETUP carries the built invocation,
  // registered with `request`; the CCBS call's SETUP also carries the
  // parameters' facility data, keypad and user-user data. No B channel:
  // the PLCI hears 0x34A2 and the call ends.
  uint32_t PlaceServiceCall(FacDescriptor* request, const uint8_t* built, ServiceRecord& service, CallParams& params,
                            bool ccbs);
  uint32_t ConferenceCall(FacDescriptor* request, const uint8_t* built);
  // The CCBS call's ccbsCall is answered by the call itself: the network
  // that takes the SETUP on (SETUP ACKNOWLEDGE, CALL PROCEEDING, ALERTING,
  // CONNECT) has accepted it, a clearing before that refuses it with its
  // cause. A return result, error or reject that comes first completes the
  // request through the dispatcher as any answer does.
  void WatchCcbsCall(const uint8_t* built, FacDescriptor* request);
  void SettleCcbsCall(uint16_t key, const uint8_t* elements, uint16_t count);
  void EndCcbsWait(uint32_t value);

 public:
  // The received invocations the call handles itself (its operation map).
  void OnCallInfoRetain(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  void OnChargeCurrency(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  void OnChargeUnits(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // A party left the conference: notification 0x8016 with its identification.
  void OnPartyDisconnected(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // The call was diverted on its way (divertingLegInformation2 or the
  // proprietary diverting-leg operation): the names and the Redirecting
  // number as info.
  void OnDivertingLeg(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // The call was transferred: the new party's name and number as info.
  void OnTransferComplete(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // The party the call was transferred to while alerting has answered:
  // its name and number as info, as for a completed transfer.
  void OnTransferActive(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // A QSIG PBX reroutes the call (event 21: rerouted in overlap sending,
  // proceeding or delivered, else refused with error 1008).
  void OnRerouteing(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  void Reroute(const uint8_t* data, uint16_t length) override;
  void RefuseReroute(const uint8_t* data, uint16_t length) override;

 private:
  // The offer of an incoming call, after SETUP and after each INFORMATION
  // that added digits.
  void Offer();
  // The Channel identification element the first time (every time with
  // `always`), else nothing.
  XString ChannelIdOnce(bool always = false);

  // The small fields together: without the padding between them a call
  // stays under 2 KiB, and the heap finds a block of that size range at
  // once, where one of 2 KiB and more is searched for behind every other.
  uint16_t answerMode_ = 1;  // 1 ignore, 2 after a RejectCall
  uint16_t ccbsInvokeId_ = 0xFFFF;
  bool teiReported_ = false;
  bool transferred_ = false;
  bool channelIdSent_ = false;
  uint8_t msnIndex_ = 0;
  XString spare_;
  CallInterceptor* interceptor_ = nullptr;
  const ComponentIterator* rerouteing_ = nullptr;  // while a callRerouteing is handled
  // The CCBS call's request while its invocation waits for the call's
  // answer (a reference of the call's own); its invoke id is above.
  RefPtr<FacDescriptor> ccbsRequest_;
  ServiceRecord service_;
  NumberRecord numbers_;
  PartyRecord remoteName_;
};

// The call that carries one call-independent QSIG invocation (message
// waiting): SETUP with the Facility element on a D-channel connection of
// its own, and as soon as the peer connects, RELEASE. The answer to the
// invocation reaches its descriptor through the dispatcher's invocation
// table, wherever in the exchange it comes; silence ends it with 0x3303.
class ExternalDSS1Dummy : public ExternalDSS1Base {
 public:
  // Creates the call for (the served user's number, the controlling
  // user's number: Party Number structs), registers `request` (its
  // reference passes on) with the invoke of `facility` (a built Facility
  // element, FacilityBuffer form) and asks for the data link; the SETUP
  // goes when it is up. 0, or kInfoSupplNotSupported when no call can be
  // made (nothing is sent, the request is released).
  static uint32_t Start(Controller* controller, DispatchDSS1* dispatcher, const XString& servedNumber,
                        const XString& controllingNumber, const uint8_t* facility, FacDescriptor* request);

  ExternalDSS1Dummy(Controller* controller, Dispatch* dispatcher);
  ~ExternalDSS1Dummy() override;

  // CONNECT is acknowledged; the connection has done its work.
  void OnConnected(const uint8_t* elements, uint16_t length, uint16_t flag) override;

 private:
  void Prepare(const XString& servedNumber, const XString& controllingNumber, const uint8_t* facility);
};

}  // namespace morvane
