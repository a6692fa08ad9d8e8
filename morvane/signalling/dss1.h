// DSS1 layer 3 below the call state machines.
//
// DispatchDSS1 is the dispatcher (dispatch.h) of one DSS1 data link: it
// reads every received frame, reassembles segmented messages, hands each
// message to the call that owns its call reference, answers messages for
// unassigned call references with the protocol's fixed replies, serves the
// global call reference (RESTART, the SPID registration of the US national
// variants) and the dummy call reference, and creates the calls of new
// incoming and outgoing calls.
//
// ManagerDSS1 is the CallRef of one DSS1 call, shared by the user role
// (ExternalDSS1, extdss1.h) and the network role: it owns the call's
// call-reference value and message header, its B channel and channel
// number, reports received elements and message types to the PLCIs, and
// builds and sends the call's messages. The two roles add only their state
// machines and requests.
//
// A line reaches this layer through FindOrCreateDispatchDSS1 and
// CreateCallDSS1, which InstallDss1 makes the line's creators.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/adapter/channel.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/dispatchregistry.h"
#include "morvane/signalling/dss1common.h"
#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/lapd.h"

namespace morvane {

class DispatchDSS1;
class ElementGather;
class FacDescriptor;
class ManagerDSS1;
struct ComponentIterator;
struct NameRecord;

// The received QSIG name a party record carries (ManagerDSS1::ExtractNames
// put it there); not decoded when the party has none.
NameRecord NameOfParty(const PartyRecord& party);

// ---------------------------------------------------------------------------
// Operation maps: rows {operation index, handler} that bind a received
// invoke to a member. A handler gets the iterator standing on the invoke
// (argument bounds, invoke id) and the element area of the message that
// carried it.
using OperationHandler = void (*)(Layer3Object& self, const ComponentIterator& invoke, const uint8_t* area,
                                  uint16_t areaLength);
using OperationMapRow = Layer3MapRow<OperationHandler>;
using OperationMap = Layer3Map<OperationHandler>;

namespace layer3_detail {
template <auto Handler>
void CallOperation(Layer3Object& self, const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  if (C* object = AsDeclaringClass<C>(self)) (object->*Handler)(invoke, area, areaLength);
}
}  // namespace layer3_detail

template <auto Handler>
constexpr OperationMapRow OperationRow(int32_t index) {
  return OperationMapRow{layer3_detail::RowKey(index), 0, &layer3_detail::CallOperation<Handler>};
}

// The handler an operation map binds to the invoke's operation, or null
// (also for an operation the codec does not know).
const OperationMapRow* FindOperation(const OperationMap* map, const ComponentIterator& invoke);

// The descriptor of a received invocation that an application is to
// answer. It names the dispatcher that received the invocation by address
// and serial number, without holding it: an answer that comes after that
// dispatcher has gone reaches nobody, also when another dispatcher has
// taken its address since, and an application that never answers keeps no
// dispatcher (nor its data link) alive.
class InvocationDescriptor : public FacDescriptor {
 public:
  InvocationDescriptor(uint16_t selector, uint16_t function, Dispatch* dispatcher, uint16_t operationIndex,
                       uint16_t invokeId);
  // The dispatcher while it still lives, else null.
  Dispatch* LivingDispatcher() const;
  // The dispatcher of `descriptor` when it is an InvocationDescriptor whose
  // dispatcher still lives, else null.
  static Dispatch* DispatcherOf(RefObject* descriptor);

 protected:
  ~InvocationDescriptor() override = default;

 private:
  uint32_t serial_;
};

// ---------------------------------------------------------------------------
// Installation and creation

// Makes FindOrCreateDispatchDSS1 and CreateCallDSS1 the line's creators.
// Part of the driver's start-up.
void InstallDss1();

// The dispatcher a link address names, created when needed, or a CAPI Info
// (0x3306 no data link for kind 1, 0x3307 no dispatcher with the link id,
// 0x3308 the exclusive data link exists already, the line's Info for kind 3),
// or 0 for an unknown kind.
ObjectOrInfo FindOrCreateDispatchDSS1(Controller* controller, const LinkAddress& address);
// The call object of an outgoing call, or a CAPI Info.
ObjectOrInfo CreateCallDSS1(Controller* controller, const LinkAddress& address, uint32_t network);

// The network role's calls are built elsewhere; until their creators are
// installed a line in the network role answers nothing itself.
using Dss1NetworkCalls = NetworkCallCreators<DispatchDSS1>;
Dss1NetworkCalls& GetDss1NetworkCalls();

// How a call hands the bound PLCI the whole received message. By default
// PLCI::L3MessageInd; tests with PLCIs of their own put theirs here.
using L3MessageSink = void (*)(PLCI* plci, const uint8_t* message, uint16_t length);
L3MessageSink& Dss1L3MessageSink();

// The QSIG message-waiting invoke (mwiActivate or mwiDeactivate in the
// coding of QSIGStandard): served user number, basic service, the
// controlling user's number as message centre ([1]) when there is one and,
// for activation, the number of messages ([3]) unless left out. The
// FacilityBuffer, or null when it does not fit.
const uint8_t* EncodeQsigMwi(const MwiArgs& args, bool activate, int qsigStandard);

// An invocation whose answer did not come within its supervision.
inline constexpr uint16_t kInfoSupplTimeout = 0x3303;

// ---------------------------------------------------------------------------

class DispatchDSS1 : public Dispatch, public StraightLinkUser {
 public:
  static constexpr uint32_t kLinkReadyWaitMs = 2000;  // after layer 2 came up on a line with LineType
  static constexpr uint32_t kSpidRepeatMs = 5000;
  static constexpr uint16_t kSpidSends = 3;
  static constexpr size_t kReassemblySize = 1024;
  static constexpr size_t kInvokeSlots = 128;

  // Fixed replies (CAPI-struct form: the length, then message type and
  // elements); the call-reference header goes in front when they are sent.
  static const uint8_t kReleaseCompleteWithCause[];  // 05 5A 08 02 80 cc
  static const uint8_t kReleaseCompletePlain[];      // 01 5A
  static const uint8_t kStatusNull[];                // 08 7D 08 02 80 E0 14 01 00
  static const uint8_t kDefaultSpid[];               // 10 3A 0E "01010101010101"

  DispatchDSS1(Controller* controller, LayerObject* link);
  ~DispatchDSS1() override;

  // ---- virtual operations ------------------------------------------------------
  // OnLinkEvent: the link's messages, with the wait, the SPID registration
  // or the RESTART a line needs before its calls may send.
  void MessageProc(Message* message) override;
  // A LAPD link's frame or confirmation, not posted: acted on as its message.
  void TakeStraight(uint16_t code, Packet* packet) override;
  const IEMap* GetIEMap() const override;
  void OnFrame(Packet* frame) override;
  // A new ExternalDSS1 with a value allocated here, or null.
  CallRef* CreateCallRef() override;
  // FACILITY with the dummy call reference carrying the elements.
  uint32_t InfoReq(const XString& elements) override;

  // The call-independent supplementary services of the CAPI layer: each
  // builds its invoke with the facility codec, registers it (the
  // descriptor's reference passes to the invocation table) and sends it in
  // FACILITY with the dummy call reference; 0 once sent. An invoke that
  // does not fit a Facility element sends nothing: INFO_ILLEGAL_PARAMETER.
  // Message waiting on a QSIG line travels in a call-independent
  // signalling connection instead (ExternalDSS1Dummy).
  uint32_t CfActivateReq(FacDescriptor* request, const DiversionArgs& args) override;
  uint32_t CfDeactivateReq(FacDescriptor* request, const DiversionArgs& args) override;
  uint32_t CfInterrogateParametersReq(FacDescriptor* request, const DiversionArgs& args) override;
  uint32_t CfInterrogateNumbersReq(FacDescriptor* request) override;
  uint32_t CcbsRequestReq(FacDescriptor* request, uint16_t callLinkageId) override;
  uint32_t CcbsDeactivateReq(FacDescriptor* request, uint16_t ccbsReference) override;
  uint32_t CcbsInterrogateReq(FacDescriptor* request, uint16_t ccbsReference, const XString& partyNumber) override;
  uint32_t MwiActivateReq(FacDescriptor* request, const MwiArgs& args) override;
  uint32_t MwiDeactivateReq(FacDescriptor* request, const MwiArgs& args) override;
  uint32_t CcnrRequestReq(FacDescriptor* request, uint16_t callLinkageId) override;
  uint32_t CcnrInterrogateReq(FacDescriptor* request, uint16_t ccnrReference, const XString& partyNumber) override;
  // The network role tells a terminal of a diversion it (de)activated.
  uint32_t CfActivationNotifyReq(FacDescriptor* request, const DiversionArgs& args) override;
  uint32_t CfDeactivationNotifyReq(FacDescriptor* request, const DiversionArgs& args) override;
  // Registers and sends a built invoke (see above).
  uint32_t SendInvoke(const uint8_t* facility, FacDescriptor* request);

  // A received frame (OnFrame's bytes).
  void ReceiveFrame(const uint8_t* frame, size_t length);
  // The link is usable for calls: after the wait, the SPID registration or
  // a global-call-reference answer.
  void LinkReady();

  // ---- the dispatcher's element map ------------------------------------------------
  // Gives every application the element (sub: the info-mask bit).
  void BroadcastElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                        uint16_t areaLength);
  // A Facility element of a call-independent message: broadcast as it is,
  // then each component: invokes to the indication builders, results,
  // errors and rejects to the invocation they answer.
  virtual void OnFacilityElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                                 uint16_t areaLength);

  // ---- invocations waiting for their answer ------------------------------------------
  // The supervision of one invocation.
  static constexpr uint32_t kInvokeSupervisionMs = 1000;
  // Enters `descriptor` (the caller's reference passes to the table; null
  // clears the entry) under the invoke id of the first component of
  // `facility`, a built Facility element as the codec hands it out (octet 0
  // the length of what follows, octet 1 0x1C, then the element's length and
  // contents). The invocation waits 1,000 ms for its answer. A descriptor
  // still waiting in that entry is completed with 0x3303 first: its answer
  // can no longer be told from the new one's. False (and the descriptor
  // released) when the first component is not an invoke of a known
  // operation with an id below 128.
  bool RegisterInvoke(const uint8_t* facility, FacDescriptor* descriptor);
  // A received return result (0), return error (0x3600 + error) or reject
  // (0x3700 + problem): the entry of its invoke id (below 128) is cleared and
  // its descriptor completed with the value and the component's octets.
  // False for other components and ids.
  bool CompleteInvoke(const ComponentIterator& component);
  // The invocation waiting under `invokeId` ends with `value` when it is
  // still `expected`: a call that learns its invocation's fate from the
  // call itself (a CCBS call's progress or clearing). False when the entry
  // holds another invocation or none.
  bool CompleteInvokeOf(uint16_t invokeId, const FacDescriptor* expected, uint32_t value);
  FacDescriptor* PendingInvoke(uint16_t invokeId) const;
  uint32_t PendingInvokeCount() const;
  bool InvokeTimerRunning() const { return invokeTimer_.Pending(); }

  // ---- received invocations (dss1indications.cpp) ------------------------------------------
  // An invoke for the indication builders (a call offers those it does not
  // take itself).
  void OnInvokeComponent(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  // The indication builders: each turns a received invoke into a FACILITY_IND
  // for every application.
  virtual const OperationMap* GetOperationMap() const;
  static const OperationMap kOperationMap;
  // Diversion notifications and requests (procedure, basic service, served
  // user, for activation the forwarded-to address).
  void OnDiversion(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnDiversionInformation(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnEraseCallLinkage(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnCcbsStatusRequest(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  // Remote user free and B free.
  void OnCcbsRemoteUserFree(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnCcbsErase(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnMwiIndicate(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  void OnInterrogateServedUserNumbers(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  // Stop alerting, the CCBS and CCNR requests and CCBS deactivation: one
  // INTEGER (reference or call linkage).
  void OnIntegerArgument(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);
  // CCBS and CCNR interrogation.
  void OnCcInterrogate(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);

  // ---- the network role's answers and invocations (dss1indications.cpp) --------------------
  uint32_t CcbsStatusResp(FacDescriptor* request, uint16_t freeOrBusy) override;
  uint32_t NetworkResultResp(FacDescriptor* request, uint16_t value) override;
  uint32_t CfInterrogateParametersResp(FacDescriptor* request, uint16_t value, const FacilityList& list) override;
  uint32_t CfInterrogateNumbersResp(FacDescriptor* request, uint16_t value, const FacilityList& list) override;
  uint32_t CcbsEraseCallLinkageIdReq(FacDescriptor* request, uint16_t callLinkageId) override;
  uint32_t CcbsStatusReq(FacDescriptor* request, const CcbsArgs& args) override;
  uint32_t CcbsRemoteUserFreeReq(FacDescriptor* request, const CcbsArgs& args) override;
  uint32_t CcbsBFreeReq(FacDescriptor* request, const CcbsArgs& args) override;
  uint32_t CcbsEraseReq(FacDescriptor* request, const CcbsArgs& args) override;
  uint32_t CcbsStopAlertingReq(FacDescriptor* request, uint16_t ccbsReference) override;
  uint32_t CcbsRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3) override;
  uint32_t CcbsInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                               const FacilityList& list) override;
  uint32_t CcnrRequestResp(FacDescriptor* request, uint16_t value1, uint16_t value2, uint16_t value3) override;
  uint32_t CcnrInterrogateResp(FacDescriptor* request, uint16_t value1, uint16_t value2,
                               const FacilityList& list) override;
  // A built Facility element (FacilityBuffer form) in a FACILITY with the
  // dummy call reference, `more` elements behind it; 0x2007 when the build
  // failed and nothing was sent.
  uint32_t SendFacility(const uint8_t* built, const XString& more = XString());

  // ---- state, for diagnostics and tests ----------------------------------------------
  uint16_t SpidAttempts() const { return spidAttempts_; }
  bool LinkTimerRunning() const { return linkTimer_.Pending(); }
  uint8_t SegmentsExpected() const { return segmentsExpected_; }
  static DispatchDSS1* ForController(const Controller* controller);
  static DispatchDSS1* ForLinkId(uint32_t linkId);

 private:
  void OnLinkEvent(Message* message);
  // A received invoke with the dummy or global call reference (the
  // indication builders take the operations they know).
  void OnInvokeTimer();
  static void InvokeTimerCallback(void* self);
  // Clears an entry and gives back its busy count: the descriptor, or null.
  FacDescriptor* TakeInvoke(uint16_t invokeId);
  void SpidStep();
  static void LinkTimerCallback(void* self);
  // Reassembly of SEGMENTED MESSAGE: true when the frame is complete, with
  // `frame` and `length` pointing at the buffer then.
  bool Reassemble(const dss1::FrameHeader& header, const uint8_t** frame, size_t* length);
  void ResetReassembly();
  void OnGlobalMessage(uint8_t messageType, const uint8_t* elements, uint16_t length);
  void OnRestart(const uint8_t* elements, uint16_t length);
  void OnUnassigned(const dss1::FrameHeader& header, const uint8_t* frame, uint16_t length);
  bool NetworkRole() const;
  // Header {M + 2, 08, M, the received call-reference octets}, with the
  // first octet's flag bit inverted or set as asked, then the body.
  void SendReply(const uint8_t* body, size_t bodyLength, bool front);
  void SendReplyStruct(const uint8_t* bodyStruct, bool front);
  void SendReleaseComplete(uint8_t causeOctet);

  uint16_t spidAttempts_ = 0;
  uint16_t segmentCallRef_ = 0xFFFF;
  uint8_t segmentsExpected_ = 0xFF;
  uint8_t segmentType_ = 0xFF;
  size_t segmentWrite_ = 0;
  CallbackTimer invokeTimer_;
  CallbackTimer linkTimer_;
  FacDescriptor* invokes_[kInvokeSlots] = {};  // counted; the supplementary services fill them
  uint8_t reassembly_[kReassemblySize] = {};
  uint8_t replyHeader_[5] = {};  // {M + 2, 08, M, value octets}
  DispatchRegistry::Seat seat_;
  // The LAPD link when it hands its frames over straight (Dispatch holds it).
  CallRefLAPD* straightLink_ = nullptr;
};

// An event of a received invocation for every registered application, in
// map order: the parameters built by `format` go to each one's message map
// (key selector | 0x4000, sub-key function), whose handler sends the
// FACILITY_IND. The caller's reference to `descriptor` (null when it could
// not be made) is dropped.
void BroadcastEventDSS1V(DispatchDSS1* dispatcher, FacDescriptor* descriptor, uint16_t selector, uint16_t function,
                         uint32_t value, const char* format, const CapiArg* args, size_t argCount);
template <typename... Args>
void BroadcastEventDSS1(DispatchDSS1* dispatcher, FacDescriptor* descriptor, uint16_t selector, uint16_t function,
                        uint32_t value, const char* format, const Args&... args) {
  const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
  BroadcastEventDSS1V(dispatcher, descriptor, selector, function, value, format, slots, sizeof...(Args));
}

// ---------------------------------------------------------------------------

class ManagerDSS1 : public CallRef {
 public:
  // The element templates of the fixed messages are shared by every call:
  // messages are always built on a copy.
  static const uint8_t kReleaseCompleteTemplate[];  // 05 5A 08 02 80 00

  // Registers the call with its dispatcher (value -1: a new value), or with
  // the line's call-reference table when it has no dispatcher.
  ManagerDSS1(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name);
  ~ManagerDSS1() override;

  // ---- CallRef operations ----------------------------------------------------------
  const IEMap* GetIEMap() const override;
  // The elements to the PLCIs, then the message type for those that are
  // reported (progress, clearing and user-information messages).
  void ReportMessage(uint16_t key, const uint8_t* area, uint16_t length) override;
  uint32_t SendRawMessage(const uint8_t* bytes, uint16_t length) override;
  PhysicalLayer* GetChannel(uint16_t allocate) override;

  // ---- the element map ------------------------------------------------------------
  void ReportElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area, uint16_t length);
  void ReportChannel(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area, uint16_t length);
  void ReportSendingComplete(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                             uint16_t length);
  void ReportProgress(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area, uint16_t length);
  // A Facility element within a call: its results, errors and rejects
  // complete the dispatcher's invocations, its invokes go to the call's
  // operations; the element reaches the PLCIs unless a component was
  // completed or rejected.
  virtual void OnFacilityElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                                 uint16_t length);
  // One invoke of such an element; false when it was rejected (the element
  // is then not reported).
  bool OnInvokeComponent(const ComponentIterator& invoke, const uint8_t* area, uint16_t length);
  // The call's operation map; the user role's calls extend it.
  virtual const OperationMap* GetOperationMap() const;
  static const OperationMap kOperationMap;
  // A QSIG name invoke: the name to the PLCIs as info 0x4002.
  void OnNameInvoke(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength);

  // ---- sending ---------------------------------------------------------------------
  // Header, message type and elements (encoded), through the dispatcher.
  void SendMessage(uint8_t messageType, const XString& elements);
  // The same with the elements in pieces (byte spans, empty ones add
  // nothing), written once into the frame: no string is made to join them.
  template <typename... Parts>
  void SendMessageParts(uint8_t messageType, const Parts&... elements) {
    SendPieces({HeaderSpan(), {&messageType, 1}, std::span<const uint8_t>(elements)...});
  }
  // A frame made of pieces, in order, as one packet; an empty one or one
  // longer than a string can hold is not sent.
  void SendPieces(std::initializer_list<std::span<const uint8_t>> pieces);
  // The call's header (discriminator, call-reference length and value).
  std::span<const uint8_t> HeaderSpan() const;
  // Header and a body that starts with the message type.
  void SendBody(const XString& body);
  // A whole message, header included.
  void SendFrameBytes(const XString& frame);
  // A message of the RELEASE COMPLETE form (struct octets: length, type, 08,
  // 02, location, cause) sent with 0x80 and the cause octet, then `more`.
  void SendWithCause(const uint8_t* templateStruct, uint8_t causeOctet, const XString& more);
  void SendWithCause(const uint8_t* templateStruct, uint8_t causeOctet, std::span<const uint8_t> more);
  // STATUS with the cause octet and the call state this side reports.
  void SendStatusMessage(uint8_t causeOctet, uint8_t callState);
  // STATUS with the cause octet and the call state the class reports.
  void SendStatus(uint8_t causeOctet) { SendStatusMessage(causeOctet, ReportedCallState()); }
  // The element area of a whole received message (behind the header and the
  // message type); false for a frame too short to have one.
  static bool ElementsOf(const uint8_t* frame, uint16_t length, const uint8_t** elements, uint16_t* count);

  // ---- received messages ----------------------------------------------------------------
  // The bound PLCI sees the whole received message (Dss1L3MessageSink).
  void PassToBoundPlci(const uint8_t* frame, uint16_t length);
  // The received message's event by the class's table, run with the
  // elements; a message the class does not know is answered with STATUS
  // cause 97.
  void RunMessageEvent(const dss1::MessageEventIndex& events, uint16_t key, const uint8_t* elements, uint16_t count);
  // The call state the class reports in STATUS (its own states mapped to
  // those of the protocol).
  virtual uint8_t ReportedCallState() const = 0;

  // ---- SETUP, as both roles read and build it ------------------------------------------
  // From a received SETUP: the bearer (BC, LLC, HLC) and the voice flag,
  // then keypad, user-user, sending complete and the facility run.
  void ReadSetup(const dss1::SetupElements& setup, ServiceRecord* service, CallParams* params);
  // The parties as the trace shows them: of an incoming call the calling
  // number as received and the called one as kept; of an outgoing one the
  // numbers of the request.
  void PresentIncomingParties(const dss1::SetupElements& setup, const NumberRecord& numbers);
  void PresentOutgoingParties(const NumberRecord& numbers);
  // The parts of an outgoing SETUP both roles send, in the message's order
  // around the elements a role adds: header, message type, sending
  // complete and bearer; the facilities (with the QSIG name and parties);
  // calling subaddress to user-user (`called` is the called number as
  // NumberToSend gives it). The opening and closing point into the records,
  // which stay alive until the SETUP is taken.
  void SetupOpening(ElementGather* setup, const ServiceRecord& service, const CallParams& params) const;
  XString SetupFacilities(const CallParams& params, const NumberRecord& numbers);
  void SetupClosing(ElementGather* setup, const ServiceRecord& service, const CallParams& params,
                    const NumberRecord& numbers, const XString& called) const;

  // ---- channel ----------------------------------------------------------------------
  // The Channel identification contents for the call's channel.
  XString BuildChannelId() const;
  // The whole Channel identification element for it, built in one piece.
  XString ChannelIdElement() const;
  // That element in place, for a message written in pieces (no bytes when
  // the contents are empty, as ChannelIdElement gives the empty string).
  struct ChannelIdBytes {
    uint8_t bytes[2 + kMaxChannelIdContents] = {};
    size_t size = 0;
    operator std::span<const uint8_t>() const { return {bytes, size}; }
  };
  ChannelIdBytes ChannelIdElementBytes() const;
  // Takes the channel a received (or given) Channel identification names.
  void SelectChannel(const uint8_t* contents, size_t length, bool mapped);
  // Takes the channel a request's parameters name (B channel operation:
  // channel identification), if any.
  void SelectGivenChannel(const CallParams& params);
  // Gives the B channel and the channel number back.
  void ReleaseChannel();
  void SetVoiceFlag(const ServiceRecord& service);
  void SetChannelTrace(uint32_t flags, uint32_t value, const XString& data);

  // ---- the PLCIs ------------------------------------------------------------------
  // The bound PLCI and every offered one hear that the call ended for them
  // (flag 1) or is being cleared (flag 0).
  void TellEveryPlci(uint16_t flag, CauseRecord cause);
  bool HasPlci() const { return BoundPlci() != nullptr || !OfferedPlcis().IsEmpty(); }

  // ---- supplementary-service parts (the facility codec fills them in) ------------------
  virtual XString BuildPartyFacility(uint16_t operationIndex, const PartyRecord& party);
  virtual XString BuildNameFacility(const XString& name);
  virtual void ExtractNames(const uint8_t* area, uint16_t length, NumberRecord* numbers);
  // ExtractNames for an area whose first Facility element a walk for other
  // elements found already (its length octet; null: none).
  void ExtractNamesAt(const uint8_t* facility, const uint8_t* area, uint16_t length, NumberRecord* numbers);

  // ---- state ---------------------------------------------------------------------------
  Dispatch* GetDispatcher() const { return dispatcher_.get(); }
  bool Registered() const { return registered_; }
  uint16_t Channel() const { return channel_; }
  BChannel* ChannelObject() const { return bChannel_.get(); }
  bool ChannelUnavailable() const { return channelUnavailable_ != 0; }
  // The channel identification of the channel last given to the call
  // (kept when the channel is released), built when first asked for.
  const XString& ChannelElement() const;
  uint8_t CallRefLength() const;

 protected:
  // The call moves to another dispatcher (of another data link of the
  // line) under the same value.
  bool MoveToDispatcher(Dispatch* dispatcher);
  // The call leaves its dispatcher (its value there is released) and hands
  // it to the caller; a call on the line's call-reference table keeps that.
  RefPtr<Dispatch> TakeDispatcher();
  void SetChannelObject(BChannel* channel) { bChannel_ = channel; }
  void SetChannelNumber(uint16_t channel);
  uint32_t LineOption(char option) const;

  // The call's value is given back (to its dispatcher and to the line's
  // call-reference table, which holds the call counted): a call that ends
  // before its last reference goes calls it so that the table lets go.
  void Unregister();

 private:
  size_t WriteChannelId(uint8_t (&contents)[kMaxChannelIdContents]) const;
  size_t WriteChannelIdOf(uint16_t channel, uint8_t (&contents)[kMaxChannelIdContents]) const;

  RefPtr<Dispatch> dispatcher_;
  RefPtr<CallRefTable> callRefTable_;
  RefPtr<BChannel> bChannel_;
  uint16_t channel_ = kNoChannelNumber;
  uint16_t channelUnavailable_ = 0;
  uint16_t elementChannel_ = kNoChannelNumber;
  mutable bool elementBuilt_ = true;  // no channel given yet: no element
  mutable XString channelElement_;
  bool registered_ = false;
};

}  // namespace morvane
