// CallRef: one call as the CAPI layer sees it. The PLCI sends every request
// of a call down as a virtual operation of its CallRef, and the call reports
// back through the PLCI's virtual operations. The protocol calls (DSS1 and
// 1TR6 in the user and the network role, the SIP call) derive from it; four
// small variants serve calls that need no signalling at all (a D channel, the
// extra voice channel, a fixed B channel, a virtual channel).
//
// Layer3Object is what calls and dispatchers share: a MsgTarget with an
// element map. Elements, actions and helper events are dispatched through
// per-class maps of {key, sub-key, member handler}; a map's own rows are
// searched before its parent's and the first row with the key wins.
//
// CallRefTable is the per-line table of call-reference values that the
// network-side calls use when they have no dispatcher of their own.
//
// Everything runs serialised (on WorkerThread, or in a request handler that
// holds the driver task); reference swaps take DriverLock.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "morvane/adapter/controller.h"
#include "morvane/capi/callparams.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/ie.h"

namespace morvane {

class BCallRef;
class CallRef;
class ContextPlci;
class FacDescriptor;
class Layer3Object;
class PLCI;
class PhysicalLayer;

// ---------------------------------------------------------------------------
// What the signalling calls on a PLCI: the calls, the B3 link and the
// channel-only calls reach a PLCI only through here. By default these are
// the operations of the CAPI layer's PLCI class; a test may put recording
// ones in their place. An operation that is missing does nothing (a
// reference is then not counted).
struct CallPlciLinks {
  void (*addRef)(PLCI* plci) = nullptr;
  void (*release)(PLCI* plci) = nullptr;
  // The PLCI behind the current PLCI of CurrentContext, and back.
  PLCI* (*fromContext)(ContextPlci* plci) = nullptr;
  ContextPlci* (*toContext)(PLCI* plci) = nullptr;
  // PLCI::DisconnectInd (flag 1: the call ended for this PLCI).
  void (*disconnectInd)(PLCI* plci, uint16_t flag, CauseRecord cause) = nullptr;
  void (*infoInd)(PLCI* plci, InfoRecord& info) = nullptr;
  // PLCI::MayWantInfo; missing: every record is wanted.
  bool (*wantsInfo)(PLCI* plci, int16_t coding, int16_t maskBit) = nullptr;
  // The ETSI mask bits 0-31 for which wantsInfo may answer true (a clear
  // bit: it answers false); missing: every bit.
  uint32_t (*infoBitsWanted)(PLCI* plci) = nullptr;
  void (*connectActiveInd)(PLCI* plci, ServiceRecord& service, NumberRecord& numbers) = nullptr;
  void (*connectB3Ind)(PLCI* plci, BCallRef* call, const XString& ncpi) = nullptr;
  // The event to the PLCI's message map (key: the descriptor's selector |
  // 0x4000, sub-key: its function).
  void (*dispatchEvent)(PLCI* plci, FacDescriptor* event, Controller* controller, uint32_t value,
                        std::span<const uint8_t> data) = nullptr;
};
CallPlciLinks& GetCallPlciLinks();

// The current PLCI of CurrentContext, or null.
PLCI* CurrentPLCI();

// Puts `plci` into a counted PLCI field: the new one is counted before the
// swap, which takes DriverLock, and the old one let go after it.
void ExchangeCountedPlci(PLCI** field, PLCI* plci);

// ---------------------------------------------------------------------------
// Layer-3 maps

// An element handler: (key, sub-key, the element's length octet or null for
// a single-octet element, the whole area, its length).
using IEHandler = void (*)(Layer3Object& self, uint16_t key, int16_t sub, const uint8_t* element,
                           const uint8_t* area, uint16_t areaLength);
// An action of a network-side state machine: (key, data, length) -> result.
using ActionHandler = uint32_t (*)(Layer3Object& self, uint16_t key, const void* data, uint16_t length);
// An event between a network-side call and its per-terminal calls:
// (the other call, key, data, length) -> result.
using HelperEventHandler = uint32_t (*)(Layer3Object& self, CallRef* other, uint16_t key, const void* data,
                                        uint16_t length);

template <typename Handler>
struct Layer3MapRow {
  int16_t key;
  int16_t sub;
  Handler handler;
  // An element row whose handler does nothing but report the element
  // to the PLCIs: the ETSI info mask bits of its records. 0: the handler
  // does more, and always runs.
  uint32_t reportBits = 0;
};

template <typename Handler>
struct Layer3Map {
  using Row = Layer3MapRow<Handler>;

  // Every received element is looked up, most of them in a map that has no
  // row for them: the index by the key's low octet answers those at once
  // and starts the search for the others at the first row that can match.
  // The maps of the protocol classes are defined constinit: the compiler
  // may otherwise build the index at start-up, behind other start-up code
  // that looks keys up.
  constexpr Layer3Map(const Layer3Map* parentMap, std::span<const Row> ownRows)
      : parent(parentMap), rows(ownRows) {
    for (size_t i = rows.size(); i-- > 0;) {
      firstByLowOctet[static_cast<uint8_t>(rows[i].key)] = static_cast<uint8_t>(std::min<size_t>(i, kLastStart) + 1);
    }
  }

  const Layer3Map* parent;
  std::span<const Row> rows;

  // The first row with the key, this map's rows before its parent's.
  const Row* Find(uint16_t key) const {
    for (const Layer3Map* map = this; map; map = map->parent) {
      if (const Row* row = map->FindOwn(key)) return row;
    }
    return nullptr;
  }

 private:
  // A row past the last position an octet can name is found by the search
  // from there.
  static constexpr size_t kLastStart = 0xFE;

  const Row* FindOwn(uint16_t key) const {
    const uint8_t start = firstByLowOctet[static_cast<uint8_t>(key)];
    if (start == 0) return nullptr;
    for (size_t i = start - 1u; i < rows.size(); ++i) {
      if (static_cast<uint16_t>(rows[i].key) == key) return &rows[i];
    }
    return nullptr;
  }

  // 1 + the position of the first own row whose key has this low octet,
  // 0 when none has.
  std::array<uint8_t, 256> firstByLowOctet{};
};

using IEMapRow = Layer3MapRow<IEHandler>;
using IEMap = Layer3Map<IEHandler>;
using ActionMapRow = Layer3MapRow<ActionHandler>;
using ActionMap = Layer3Map<ActionHandler>;
using HelperEventMapRow = Layer3MapRow<HelperEventHandler>;
using HelperEventMap = Layer3Map<HelperEventHandler>;

namespace layer3_detail {

template <class F>
struct MemberOf;
template <class C, class R, class... A>
struct MemberOf<R (C::*)(A...)> {
  using Class = C;
};

// The object as the class that declares the handler: a plain downcast, or
// the dynamic cast when that class reaches Layer3Object through a virtual
// base.
template <class C>
C* AsDeclaringClass(Layer3Object& self) {
  static_assert(std::is_base_of_v<Layer3Object, C>, "layer-3 map handlers belong to Layer3Object classes");
  if constexpr (requires(Layer3Object* base) { static_cast<C*>(base); })
    return static_cast<C*>(&self);
  else
    return dynamic_cast<C*>(&self);
}

template <auto Handler>
void CallIE(Layer3Object& self, uint16_t key, int16_t sub, const uint8_t* element, const uint8_t* area,
            uint16_t areaLength) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  if (C* object = AsDeclaringClass<C>(self)) (object->*Handler)(key, sub, element, area, areaLength);
}

template <auto Handler>
uint32_t CallAction(Layer3Object& self, uint16_t key, const void* data, uint16_t length) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  C* object = AsDeclaringClass<C>(self);
  return object ? (object->*Handler)(key, data, length) : 0;
}

template <auto Handler>
uint32_t CallHelperEvent(Layer3Object& self, CallRef* other, uint16_t key, const void* data, uint16_t length) {
  using C = typename MemberOf<decltype(Handler)>::Class;
  C* object = AsDeclaringClass<C>(self);
  return object ? (object->*Handler)(other, key, data, length) : 0;
}

constexpr int16_t RowKey(int32_t key) { return static_cast<int16_t>(static_cast<uint16_t>(key)); }

}  // namespace layer3_detail

// A row whose handler is `&Class::Member` (key, sub, element, area, length).
template <auto Handler>
constexpr IEMapRow IERow(int32_t key, int32_t sub = 0) {
  return IEMapRow{layer3_detail::RowKey(key), layer3_detail::RowKey(sub), &layer3_detail::CallIE<Handler>};
}
// An element row whose handler only reports the element, under the ETSI
// info mask bits `reportBits`: a walk skips it while no PLCI may want any
// of them.
template <auto Handler>
constexpr IEMapRow ReportRow(int32_t key, int32_t sub, uint32_t reportBits) {
  return IEMapRow{layer3_detail::RowKey(key), layer3_detail::RowKey(sub), &layer3_detail::CallIE<Handler>,
                  reportBits};
}
// A row whose handler is `&Class::Member` (key, data, length) -> u32.
template <auto Handler>
constexpr ActionMapRow ActionRow(int32_t key, int32_t sub = 0) {
  return ActionMapRow{layer3_detail::RowKey(key), layer3_detail::RowKey(sub), &layer3_detail::CallAction<Handler>};
}
// A row whose handler is `&Class::Member` (other call, key, data, length) -> u32.
template <auto Handler>
constexpr HelperEventMapRow HelperEventRow(int32_t key, int32_t sub = 0) {
  return HelperEventMapRow{layer3_detail::RowKey(key), layer3_detail::RowKey(sub),
                           &layer3_detail::CallHelperEvent<Handler>};
}

// ---------------------------------------------------------------------------

class Layer3Object : public MsgTarget {
 public:
  Layer3Object(const char* name, uint16_t traceType = 0, uint16_t traceLimit = 0)
      : MsgTarget(name, traceType, traceLimit) {}

  // The element map of the object's class; the base has no rows.
  virtual const IEMap* GetIEMap() const { return &kEmptyIEMap; }

  static const IEMap kEmptyIEMap;
};

// The Info for a supplementary service that a call does not support.
inline constexpr uint16_t kInfoSupplNotSupported = 0x300E;
// The cause the other PLCIs of an incoming call get when one takes it.
inline constexpr CauseRecord kCauseAnotherApplication{kCodingEtsi, 0x3304};
// Events every call hears from its dispatcher: the data link came up, or
// went (parameter: the reason).
inline constexpr uint16_t kEventLinkUp = 2;
inline constexpr uint16_t kEventLinkDown = 6;

class CallRef : public Layer3Object {
 public:
  CallRef(Controller* controller, const char* name);
  ~CallRef() override;

  // ---- virtual operations, in slot order after MsgTarget's and GetIEMap ----
  // MessageProc: OnEvent(code, parameter, no data).
  void MessageProc(Message* message) override;
  virtual const ActionMap* GetActionMap() const;
  virtual const HelperEventMap* GetEventMap() const;
  // A received message's elements; the base dispatches them for no PLCI.
  virtual void ReportMessage(uint16_t key, const uint8_t* area, uint16_t length);
  virtual void OnMessage(uint16_t key, const uint8_t* frame, uint16_t length);
  virtual uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t* data);

  // Requests return the CAPI Info in the low 16 bits (0 = done).
  virtual uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params);
  virtual uint32_t AlertReq(CallParams& params);
  virtual uint32_t AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params);
  virtual uint32_t IgnoreCall(uint16_t reason);
  virtual uint32_t RejectCall(CauseRecord cause);
  // The base tells the bound PLCI that the call is gone (flag 1, the cause).
  virtual uint32_t DisconnectReq(CauseRecord cause, CallParams& params);
  virtual uint32_t ReleaseCall(CallParams& params);
  virtual uint32_t InfoReq(NumberRecord& numbers, CallParams& params);
  virtual uint32_t FacilityReq(CallParams& params);
  virtual uint32_t SetupAckReq();
  virtual uint32_t ProceedingReq();
  virtual uint32_t SendRawMessage(const uint8_t* bytes, uint16_t length);

  // Supplementary services: the request is the FacDescriptor the PLCI made
  // for the FACILITY_REQ; the call owns the caller's reference from here on
  // (the base releases it and answers kInfoSupplNotSupported).
  virtual uint32_t SuspendReq(FacDescriptor* request, const uint8_t* callIdentity);
  virtual uint32_t ResumeReq(FacDescriptor* request, const uint8_t* callIdentity);
  virtual uint32_t HoldReq(FacDescriptor* request, CallParams& params);
  virtual uint32_t RetrieveReq(FacDescriptor* request, CallParams& params);
  virtual uint32_t EctReq(CallRef* other, FacDescriptor* request);
  virtual uint32_t ThreePartyBeginReq(FacDescriptor* request);
  virtual uint32_t ThreePartyEndReq(FacDescriptor* request);
  // number and subaddress: CAPI structs; presentation: the first word of
  // the request's parameter, lastWord the optional word after the structs.
  virtual uint32_t CallDeflectionReq(FacDescriptor* request, const uint8_t* number, const uint8_t* subaddress,
                                     uint16_t presentation, uint16_t lastWord);
  virtual uint32_t McidReq(FacDescriptor* request);
  virtual uint32_t CcbsCallReq(FacDescriptor* request, uint8_t ccbsReference, ServiceRecord& service,
                               BProtocol& protocol, CallParams& params);
  virtual uint32_t ConfBeginReq(FacDescriptor* request, uint8_t conferenceSize);
  virtual uint32_t ConfAddReq(FacDescriptor* request, uint8_t partyId);
  virtual uint32_t ConfSplitReq(FacDescriptor* request, uint8_t conferenceId, uint8_t partyId);
  virtual uint32_t ConfDropReq(FacDescriptor* request, uint8_t partyId);
  virtual uint32_t ConfIsolateReq(FacDescriptor* request, uint8_t partyId);
  virtual uint32_t ConfReattachReq(FacDescriptor* request, uint8_t partyId);

  // The network role's answers to a terminal's Suspend and Resume, and to
  // its Hold and Retrieve (Ack1/Reject1 hold, Ack2/Reject2 retrieve).
  virtual uint32_t SuspendAck(CallParams& params);
  virtual uint32_t SuspendReject(CauseRecord cause, CallParams& params);
  virtual uint32_t ResumeAck(CallParams& params);
  virtual uint32_t ResumeReject(CauseRecord cause, CallParams& params);
  virtual uint32_t NetworkAck1(CallParams& params);
  virtual uint32_t NetworkReject1(CauseRecord cause, CallParams& params);
  virtual uint32_t NetworkAck2(CallParams& params);
  virtual uint32_t NetworkReject2(CauseRecord cause, CallParams& params);

  // The call's channel; with `allocate` set a call may take one first.
  virtual PhysicalLayer* GetChannel(uint16_t allocate);

  // ---- element and message dispatch ------------------------------------------
  // Walks the area with its codeset shifts and calls the element map's
  // handler of every element that has a row; a truncated element ends it.
  // A report row runs only while some PLCI may want one of its bits.
  void DispatchIEs(const uint8_t* area, uint16_t length);
  // The same while `plci` is the one PLCI that InfoInd reaches.
  void DispatchIEsFor(const uint8_t* area, uint16_t length, PLCI* plci);
  // One element the caller found already (element: its length octet).
  void DispatchMessage(uint16_t key, const uint8_t* element, const uint8_t* area, uint16_t length);
  uint32_t DispatchAction(uint16_t key, const void* data, uint16_t length);
  uint32_t DispatchHelperEvent(CallRef* other, uint16_t key, const void* data, uint16_t length);

  // ---- PLCI binding ----------------------------------------------------------------
  void AddPLCI(PLCI* plci);
  // Only from the offer map.
  void WithdrawPLCI(PLCI* plci);
  // Unbinds it when bound, and takes it from the offer map.
  void RemovePLCI(PLCI* plci);
  // Binds the PLCI of CurrentContext; every other PLCI of the offer gets
  // DisconnectInd(1, cause). When another PLCI is bound already the current
  // one gets it instead. True when the current PLCI is bound.
  bool BindCurrentPLCI(CauseRecord cause);

  // ---- information ---------------------------------------------------------------------
  // To the PLCI elements are dispatched for, else the bound one, else every
  // offered one. elementStruct: length octet and contents, or null.
  void InfoInd(int16_t coding, int16_t maskBit, int32_t infoNumber, const uint8_t* elementStruct);
  void InfoInd(int16_t coding, int16_t maskBit, int32_t infoNumber, const XString& contents);
  // Whether InfoInd would reach a PLCI that passes such a record on; a
  // caller asks before it builds contents that would be thrown away.
  bool WantsInfo(int16_t coding, int16_t maskBit);
  // The ETSI mask bits 0-31 for which WantsInfo may answer true; a clear
  // bit is one it answers false for. One question for a whole message.
  uint32_t InfoBitsWanted();
  // InfoRecord {2, 14, 0x000B, {M, call-reference octets}} to the PLCI.
  void ReportCallReference(PLCI* plci);

  // The operation index for the line's QSIG coding (option 'P').
  uint16_t MapOperation(uint16_t operationIndex) const;
  // The number element, filtered to its dialable digits on lines with
  // FilterNumbers (option 'Z').
  XString MakeNumberIE(uint16_t key, const XString& number) const;
  // The number as MakeNumberIE puts it into its element.
  XString NumberToSend(const XString& number) const;

  // ---- fields the protocol classes fill and read --------------------------------
  Controller* GetController() const { return controller_.get(); }
  PLCI* BoundPlci() const { return boundPlci_; }
  PLCI* DispatchPlci() const { return dispatchPlci_; }
  const OrderedMap& OfferedPlcis() const { return offeredPlcis_; }
  uint16_t FlaggedCallRef() const { return flaggedCallRef_; }
  uint16_t CallRefKey() const { return callRefKey_; }
  // The message header: protocol discriminator, M, M octets of the value
  // as this side sends it (most significant first); M = 0 is the dummy
  // call reference.
  void SetHeader(uint8_t discriminator, uint8_t callRefLength, uint16_t flaggedValue);
  // The header as a CAPI struct (empty for the channel-only calls).
  const uint8_t* Header() const { return header_; }
  void SetCallRefKey(uint16_t key) { callRefKey_ = key; }

  PresentedNumber localParty;
  PresentedNumber remoteParty;
  uint8_t voiceCall = 0;  // speech or audio bearer; handed to the B channel

  static const ActionMap kEmptyActionMap;
  static const HelperEventMap kEmptyHelperEventMap;

 protected:
  // Tells the PLCI that the call ended for it (flag 1) with the cause.
  static void TellDisconnect(PLCI* plci, CauseRecord cause, uint16_t flag = 1);
  // TellDisconnect for every offered PLCI, each held while it hears it; one
  // that leaves the offer meanwhile is not told twice.
  void TellOfferedPlcis(CauseRecord cause, uint16_t flag = 1);
  static void TellConnectActive(PLCI* plci, ServiceRecord& service, NumberRecord& numbers);
  // The bound PLCI becomes the current PLCI of CurrentContext (a plain
  // binding, the offer map is not involved).
  void BindContextPLCI();
  // Drops the caller's reference of an unsupported request.
  static uint32_t Unsupported(FacDescriptor* request);

 private:
  void SetBoundPlci(PLCI* plci);
  // Read without the lock: the map's count changes only under it, so an
  // offer found empty takes no hold of the lock for a walk over nothing.
  bool MayHaveOffer() const { return !offeredPlcis_.IsEmpty(); }
  // A copy of the record to the PLCI (one of several receivers).
  void Deliver(PLCI* plci, const InfoRecord& info);
  // The record itself to the PLCI, which may convert it in place.
  void DeliverOwn(PLCI* plci, InfoRecord& info);
  // Whether DeliverOwn would hand the PLCI a record it passes on.
  static bool PlciWantsInfo(PLCI* plci, int16_t coding, int16_t maskBit);
  static uint32_t PlciInfoBits(PLCI* plci);
  // WantsInfo while no PLCI is dispatched for or bound, that is only until
  // the call is taken.
  __attribute__((noinline, cold)) bool OfferedPlciWantsInfo(int16_t coding, int16_t maskBit);
  __attribute__((noinline)) uint32_t OfferedPlciInfoBits();
  // The record of an InfoInd that some PLCI wants, built and delivered;
  // kept out of InfoInd so that a record nobody wants costs no frame.
  __attribute__((noinline)) void ReportInfo(int16_t coding, int16_t maskBit, int32_t infoNumber,
                                            const XString& contents);
  __attribute__((noinline)) void ReportElementInfo(int16_t coding, int16_t maskBit, int32_t infoNumber,
                                                   const uint8_t* elementStruct);
  // InfoInd with the contents already in the record.
  void InfoIndRecord(int16_t coding, int16_t maskBit, int32_t infoNumber, InfoRecord& info);

  RefPtr<Controller> controller_;
  uint16_t flaggedCallRef_ = 0;
  uint16_t callRefKey_ = 0;
  uint8_t header_[6] = {};  // CAPI struct: length, discriminator, M, value octets
  PLCI* boundPlci_ = nullptr;    // counted
  OrderedMap offeredPlcis_;      // PLCI -> PLCI, counted
  PLCI* dispatchPlci_ = nullptr;  // not counted; only while elements are dispatched
};

// ---------------------------------------------------------------------------
// An indication that the call itself raises (a terminal held its call, a
// notification of the network): the event of `event` with the parameters
// built from `format` goes to the call's bound PLCI or, while none is bound,
// to every PLCI it is offered to. The caller's reference to `event` is
// dropped in every case. The calls of both protocols, DSS1 and 1TR6, use it.
// FACILITY selector 3 notifications of a call that a terminal holds and
// retrieves on the network side.
inline constexpr uint16_t kSelectorSupplementaryServices = 3;
inline constexpr uint16_t kNotificationHold = 0x8000;
inline constexpr uint16_t kNotificationRetrieve = 0x8001;

void BroadcastEvent1TR6V(CallRef* call, FacDescriptor* event, uint32_t value, const char* format,
                         const CapiArg* args, size_t argCount);
template <typename... Args>
void BroadcastEvent1TR6(CallRef* call, FacDescriptor* event, uint32_t value, const char* format,
                        const Args&... args) {
  const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
  BroadcastEvent1TR6V(call, event, value, format, slots, sizeof...(Args));
}

// ---------------------------------------------------------------------------
// Channel-only calls: a call that is only a channel of the line, connected
// at once. ConnectReq binds the current PLCI, takes the channel and reports
// CONNECT_ACTIVE, or the failure cause when there is no channel.

class ChannelCallRef : public CallRef {
 public:
  uint32_t ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) override;
  PhysicalLayer* GetChannel(uint16_t allocate) override;

  PhysicalLayer* Channel() const { return channel_.get(); }
  CauseRecord FailureCause() const { return failure_; }

 protected:
  ChannelCallRef(Controller* controller, const char* name, CauseRecord failure);
  ~ChannelCallRef() override;

  // The channel for the request, or null.
  virtual PhysicalLayer* TakeChannel(CallParams& params) = 0;
  // Gives a channel taken by TakeChannel back to the line (before it is
  // replaced, and by the destructor of each variant).
  virtual void ReturnChannel(PhysicalLayer* channel);

 private:
  RefPtr<PhysicalLayer> channel_;
  CauseRecord failure_;
};

// The channel of a kind that the PLCI's B1 protocol names (a D channel, a
// board's special channel).
class DChanCallRef : public ChannelCallRef {
 public:
  explicit DChanCallRef(Controller* controller);
  // The kind Controller::GetChannel is asked for by B1 protocol.
  static uint16_t ChannelKindFor(uint16_t b1Protocol);

 protected:
  PhysicalLayer* TakeChannel(CallParams& params) override;
};

// The line's extra voice channel.
class VoiceCallRef : public ChannelCallRef {
 public:
  explicit VoiceCallRef(Controller* controller);
  ~VoiceCallRef() override;

 protected:
  PhysicalLayer* TakeChannel(CallParams& params) override;
  void ReturnChannel(PhysicalLayer* channel) override;
};

// The B channel that the request's channel identification names.
class FixChanCallRef : public ChannelCallRef {
 public:
  explicit FixChanCallRef(Controller* controller);
  ~FixChanCallRef() override;

 protected:
  PhysicalLayer* TakeChannel(CallParams& params) override;
  void ReturnChannel(PhysicalLayer* channel) override;
};

// A new VirtualChannel of the line.
class VirtualCallRef : public ChannelCallRef {
 public:
  explicit VirtualCallRef(Controller* controller);
  ~VirtualCallRef() override;
  // The channel's switching goes first, then the bound PLCI is told.
  uint32_t DisconnectReq(CauseRecord cause, CallParams& params) override;

 protected:
  PhysicalLayer* TakeChannel(CallParams& params) override;
  void ReturnChannel(PhysicalLayer* channel) override;
};

// Factories for the CONNECT_REQ of a PLCI: the new call, or null when
// memory runs out.
CallRef* CreateDChanCallRef(Controller* controller);
CallRef* CreateVoiceCallRef(Controller* controller);
CallRef* CreateFixChanCallRef(Controller* controller);
CallRef* CreateVirtualCallRef(Controller* controller);

// ---------------------------------------------------------------------------
// CallRefTable

// What the table needs of the line's LAPD dispatcher (layer 2 installs it):
// the dispatcher of a D channel (or a CAPI Info), and the registration of
// the table as a user that hears of the loss of layer 1.
struct CallRefTableLapd {
  ObjectOrInfo (*getDispatchLapd)(PhysicalLayer* dChannel, uint32_t networkFlag) = nullptr;
  void (*addUser)(MsgTarget* dispatcher, MsgTarget* user) = nullptr;
  void (*removeUser)(MsgTarget* dispatcher, MsgTarget* user) = nullptr;
};
CallRefTableLapd& GetCallRefTableLapd();

class CallRefTable : public MsgTarget {
 public:
  // The line's table, made with the name when the line has none yet. The
  // table lives while a value is allocated in it: a caller that allocates
  // nothing releases a new table by taking and dropping a reference.
  static CallRefTable* Get(Controller* controller, const char* name);
  // The call registered under exactly this value, or null (also for a line
  // without a table).
  static CallRef* Find(Controller* controller, uint16_t value);

  // Registers the call (counted) under the value; -1 takes the lowest free
  // value from the line's flag mask on. The table holds one reference on
  // itself per value. Answers the value, or -1 when every value is in use.
  int32_t AllocValue(int32_t value, CallRef* call);
  // Removes the value as the call sends it: the entry value ^ the flag bit
  // that the allocation set, and the table's reference for it.
  void FreeValue(uint16_t value);

  // MSG_DISCONNECT_IND (layer 1 or 2 gone) goes on to every call.
  void MessageProc(Message* message) override;

  Controller* GetController() const { return controller_.get(); }
  MsgTarget* Layer2() const { return layer2_.get(); }
  int32_t Count() const { return values_.Count(); }
  static int32_t TableCount();

 private:
  CallRefTable(Controller* controller, const char* name);
  ~CallRefTable() override;

  // The line's call-reference flag mask F (0x81 or 0x8001) and its flag bit.
  uint16_t FlagMask() const;
  uint16_t FlagBit() const { return static_cast<uint16_t>(FlagMask() & 0x8080); }

  RefPtr<Controller> controller_;
  RefPtr<MsgTarget> layer2_;
  OrderedMap values_;  // value -> CallRef, counted
};

}  // namespace morvane
