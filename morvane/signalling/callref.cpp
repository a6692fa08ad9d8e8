/*
 * Links calls on a line with the PLCIs of the CAPI layer: received elements are looked up in a
 * call's map and become info records, and the end of a call becomes a disconnect indication. A
 * call may be offered to several PLCIs; BindCurrentPLCI binds one and tells the others that the
 * call is over for them. Reports go to the PLCI named for the current dispatch, else to the bound
 * one, else to those offered. PLCIs are reached through a table of function pointers, and PLCI
 * references are released outside the driver lock, because a release can call back into the call.
 * Channel-only calls build on the same base, and a table for each controller hands out call
 * reference values.
 */
#include "morvane/signalling/callref.h"

#include "morvane/adapter/castcache.h"
#include "morvane/adapter/channel.h"
#include "morvane/capi/applic.h"
#include "morvane/capi/plci.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

// constinit rules out dynamic initialisation, so these maps can be used from static constructors
// in any order. A lookup in an empty map finds no row, which DispatchAction and
// DispatchHelperEvent turn into 0.
constinit const IEMap Layer3Object::kEmptyIEMap{nullptr, {}};
constinit const ActionMap CallRef::kEmptyActionMap{nullptr, {}};
constinit const HelperEventMap CallRef::kEmptyHelperEventMap{nullptr, {}};

// ---------------------------------------------------------------------------
// The PLCI side

namespace {

// The answer when a PLCI cannot tell what it wants: asking for too much costs time, asking for too
// little would lose records.
constexpr uint32_t kEveryInfoBit = ~uint32_t{0};

// The PLCI classes of the CAPI layer, as the signalling reaches them.
constexpr CallPlciLinks PlciClassLinks() {
  CallPlciLinks links;
  links.addRef = [](PLCI* plci) { plci->AddRef(); };
  links.release = [](PLCI* plci) { plci->Release(); };
  links.fromContext = [](ContextPlci* plci) { return CachedCast<PLCI>(plci); };
  links.toContext = [](PLCI* plci) -> ContextPlci* { return plci; };
  links.disconnectInd = [](PLCI* plci, uint16_t flag, CauseRecord cause) { plci->DisconnectInd(flag, cause); };
  links.infoInd = [](PLCI* plci, InfoRecord& info) { plci->InfoInd(&info); };
  links.wantsInfo = [](PLCI* plci, int16_t coding, int16_t maskBit) { return plci->MayWantInfo(coding, maskBit); };
  // Only the CAPI 2.0 PLCI can tell; the others may want every record.
  links.infoBitsWanted = [](PLCI* plci) {
    const PLCI20* plci20 = plci->AsPlci20();
    return plci20 ? plci20->InfoBitsMayWant() : kEveryInfoBit;
  };
  links.connectActiveInd = [](PLCI* plci, ServiceRecord& service, NumberRecord& numbers) {
    plci->ConnectActiveInd(&service, &numbers);
  };
  links.connectB3Ind = [](PLCI* plci, BCallRef* call, const XString& ncpi) { plci->ConnectB3Ind(call, ncpi); };
  links.dispatchEvent = [](PLCI* plci, FacDescriptor* event, Controller* controller, uint32_t value,
                           std::span<const uint8_t> data) {
    plci->DispatchEvent(event, event->Selector(), event->Function(), controller, value, data);
  };
  return links;
}

// Filled at compile time: every call into a PLCI asks for the links, and a
// function-local static would test its guard on each of them.
constinit CallPlciLinks g_callPlciLinks = PlciClassLinks();

}  // namespace

// The table can be changed through this reference, so the code here tests an entry for null before
// calling it.
CallPlciLinks& GetCallPlciLinks() { return g_callPlciLinks; }

namespace {

void AddRefPlci(PLCI* plci) {
  if (plci && GetCallPlciLinks().addRef) GetCallPlciLinks().addRef(plci);
}

void ReleasePlci(PLCI* plci) {
  if (plci && GetCallPlciLinks().release) GetCallPlciLinks().release(plci);
}

}  // namespace

void ExchangeCountedPlci(PLCI** field, PLCI* plci) {
  // The new reference is taken before the old one is dropped. Storing the same PLCI again with a
  // count of 1 goes to 2 and back to 1; the other order would destroy it. The release waits until
  // the lock is given up and the field holds its new value, so code it calls back finds the
  // exchange finished.
  AddRefPlci(plci);
  PLCI* old;
  {
    DriverLockGuard lock;
    old = *field;
    *field = plci;
  }
  ReleasePlci(old);
}

namespace {

// Holds a PLCI for the length of a call into it.
class PlciHold {
 public:
  // Null is allowed, as both helpers ignore it. Copying is deleted because a second holder would
  // release the same reference again.
  explicit PlciHold(PLCI* plci) : plci_(plci) { AddRefPlci(plci_); }
  ~PlciHold() { ReleasePlci(plci_); }
  PlciHold(const PlciHold&) = delete;
  PlciHold& operator=(const PlciHold&) = delete;

 private:
  PLCI* plci_;
};

// Calls `fn` for every PLCI of the map in key order. The map may change
// under the calls (a PLCI told of the end of the call may leave it): each
// step looks again for the first key above the last one handled.
template <typename Fn>
void ForEachPlci(const OrderedMap& map, Fn fn) {
  // With keys 0x10, 0x20 and 0x30, if 0x20 leaves while 0x10 is handled, the next search finds
  // 0x30. `last` only grows, so the walk ends and no key is handled twice; a PLCI added below
  // `last` meanwhile is not visited. `started` lets the first search accept any key, even 0.
  uint64_t last = 0;
  bool started = false;
  for (;;) {
    PLCI* next = nullptr;
    {
      DriverLockGuard lock;
      for (OrderedMap::Node* it = map.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
        if (!started || it->key > last) {
          next = static_cast<PLCI*>(it->value);
          last = it->key;
          break;
        }
      }
    }
    if (next == nullptr) return;
    started = true;
    // `fn` runs without the lock and may take the PLCI out of the map, which drops the map's
    // reference; this one keeps it alive until the call returns.
    PlciHold hold(next);
    fn(next);
  }
}

// The address is the key, so it identifies an object only while that object exists: an entry has
// to leave its map before the memory is used again.
uint64_t KeyOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// The QSIG operations (47-64 in the object-identifier coding) take their
// local-value indices (65-82) on lines whose QSIGStandard is ISO (1) or
// ECMAV2 (4).
constexpr uint16_t kFirstQsigOperation = 47;
// Both the number of operations and the distance between the two ranges: 47 + 18 = 65 and 64 + 18
// = 82.
constexpr uint16_t kQsigOperations = 18;

// The channel kind of Controller::GetChannel for a B1 protocol.
struct KindRow {
  uint16_t b1Protocol;
  uint16_t kind;
};
constexpr KindRow kDChannelKinds[] = {{0, 2}, {1, 1}, {2, 3}, {3, 4}, {128, 5}};

constexpr CauseRecord kCauseNoDChannel{kCodingEtsi, 0x34A2};
constexpr CauseRecord kCauseNoBChannel{kCodingEtsi, 0x3309};

CallRef* AsCall(MsgTarget* call) { return CachedCast<CallRef>(call); }

// The CAPI layer reaches the calls through its link table.
struct CapiLinksInstaller {
  // A target that is not a CallRef makes the add and remove entries do nothing and callChannel
  // answer null.
  CapiLinksInstaller() {
    CapiSignallingLinks& links = SignallingLinks();
    links.addPlci = [](MsgTarget* call, PLCI* plci) {
      if (CallRef* c = AsCall(call)) c->AddPLCI(plci);
    };
    links.removePlci = [](MsgTarget* call, PLCI* plci) {
      if (CallRef* c = AsCall(call)) c->RemovePLCI(plci);
    };
    links.callChannel = [](MsgTarget* call, int alloc) -> PhysicalLayer* {
      CallRef* c = AsCall(call);
      return c ? c->GetChannel(static_cast<uint16_t>(alloc)) : nullptr;
    };
  }
} gCapiLinksInstaller;

}  // namespace

// Null when no PLCI context is on top of the stack. The result carries no reference of its own, so
// a caller that calls out with it takes a PlciHold first, as BindCurrentPLCI does.
PLCI* CurrentPLCI() {
  ContextPlci* current = PeekContextPLCI();
  if (current == nullptr || GetCallPlciLinks().fromContext == nullptr) return nullptr;
  return GetCallPlciLinks().fromContext(current);
}

// The hold is needed because the PLCI may answer by calling RemovePLCI, which drops the call's
// reference on it. The binding is not changed here; the PLCI leaves the call itself.
void CallRef::TellDisconnect(PLCI* plci, CauseRecord cause, uint16_t flag) {
  if (plci && GetCallPlciLinks().disconnectInd) {
    PlciHold hold(plci);
    GetCallPlciLinks().disconnectInd(plci, flag, cause);
  }
}

void CallRef::TellConnectActive(PLCI* plci, ServiceRecord& service, NumberRecord& numbers) {
  if (plci && GetCallPlciLinks().connectActiveInd) {
    PlciHold hold(plci);
    GetCallPlciLinks().connectActiveInd(plci, service, numbers);
  }
}

void CallRef::Deliver(PLCI* plci, const InfoRecord& info) {
  // Every PLCI gets its own record: a receiver converts it to its coding.
  InfoRecord copy = info;
  DeliverOwn(plci, copy);
}

// Takes no reference on the PLCI: the caller keeps it alive. The receiver may convert the record
// in place, so it must not be delivered a second time.
void CallRef::DeliverOwn(PLCI* plci, InfoRecord& info) {
  if (plci == nullptr || GetCallPlciLinks().infoInd == nullptr) return;
  GetCallPlciLinks().infoInd(plci, info);
}

void BroadcastEvent1TR6V(CallRef* call, FacDescriptor* event, uint32_t value, const char* format,
                         const CapiArg* args, size_t argCount) {
  // One reference on the event is handed over by the caller, and every exit after this check
  // releases it, also when no PLCI hears the event.
  if (event == nullptr) return;
  const auto dispatchEvent = GetCallPlciLinks().dispatchEvent;
  if (call == nullptr || dispatchEvent == nullptr) {
    event->Release();
    return;
  }
  XString parameters;
  if (!parameters.FormatV(format ? format : "", args, argCount)) {
    // Without memory for the parameters the PLCIs would get a shortened
    // event; they get none, as for any indication that cannot be built.
    Trace(TRACE_TEXT, "BroadcastEvent1TR6: no memory for the parameters of %p", event);
    event->Release();
    return;
  }
  // The span points into `parameters` and is valid only until this function returns; a PLCI that
  // needs the octets longer has to copy them.
  const std::span<const uint8_t> data(parameters.Data(), parameters.Length());
  const auto deliver = [&](PLCI* plci) { dispatchEvent(plci, event, call->GetController(), value, data); };
  if (PLCI* bound = call->BoundPlci()) {
    PlciHold hold(bound);
    deliver(bound);
  } else {
    ForEachPlci(call->OfferedPlcis(), deliver);
  }
  event->Release();
}

// ---------------------------------------------------------------------------
// CallRef

CallRef::CallRef(Controller* controller, const char* name) : Layer3Object(name) {
  SetObjectName(name);
  controller_ = controller;
}

CallRef::~CallRef() {
  // Each PLCI is released outside the lock: one that goes with it calls
  // back into RemovePLCI, which then finds nothing left of it.
  for (;;) {
    PLCI* plci;
    {
      DriverLockGuard lock;
      if (offeredPlcis_.IsEmpty()) break;
      // Removing the entry passes the map's reference to this loop, which drops it below.
      plci = static_cast<PLCI*>(offeredPlcis_.Remove(offeredPlcis_.First()->key));
    }
    ReleasePlci(plci);
  }
  SetBoundPlci(nullptr);
}

void CallRef::MessageProc(Message* message) {
  // Only the low 16 bits of the parameter are passed on: 0x000134A2 arrives as 0x34A2. A posted
  // message has no element, hence the null.
  OnEvent(message->code, static_cast<uint16_t>(message->parameter), nullptr);
}

const ActionMap* CallRef::GetActionMap() const { return &kEmptyActionMap; }
const HelperEventMap* CallRef::GetEventMap() const { return &kEmptyHelperEventMap; }

void CallRef::ReportMessage(uint16_t, const uint8_t* area, uint16_t length) { DispatchIEs(area, length); }
void CallRef::OnMessage(uint16_t, const uint8_t*, uint16_t) {}
uint32_t CallRef::OnEvent(uint16_t, uint16_t, const uint8_t*) { return 0; }

// The base answers 0 to these requests without telling the PLCI anything, so a call type that
// needs an indication to follow must override them, as ChannelCallRef does with ConnectReq.
uint32_t CallRef::ConnectReq(ServiceRecord&, NumberRecord&, CallParams&) { return 0; }
uint32_t CallRef::AlertReq(CallParams&) { return 0; }
uint32_t CallRef::AcceptCall(ServiceRecord&, NumberRecord&, CallParams&) { return 0; }
uint32_t CallRef::IgnoreCall(uint16_t) { return 0; }
uint32_t CallRef::RejectCall(CauseRecord) { return 0; }

uint32_t CallRef::DisconnectReq(CauseRecord cause, CallParams&) {
  // The base has no line whose answer it could wait for, so the bound PLCI hears of the end within
  // the request, with the cause it gave.
  TellDisconnect(boundPlci_, cause);
  return 0;
}

uint32_t CallRef::ReleaseCall(CallParams&) { return 0; }
uint32_t CallRef::InfoReq(NumberRecord&, CallParams&) { return 0; }
uint32_t CallRef::FacilityReq(CallParams&) { return 0; }
uint32_t CallRef::SetupAckReq() { return 0; }
uint32_t CallRef::ProceedingReq() { return 0; }
uint32_t CallRef::SendRawMessage(const uint8_t*, uint16_t) { return 0; }

// The caller hands its reference on the descriptor over with the request, so refusing must drop
// it. Complete is not called: the refusal is the returned Info alone, and the owner gets no event.
uint32_t CallRef::Unsupported(FacDescriptor* request) {
  if (request) request->Release();
  return kInfoSupplNotSupported;
}

uint32_t CallRef::SuspendReq(FacDescriptor* request, const uint8_t*) { return Unsupported(request); }
uint32_t CallRef::ResumeReq(FacDescriptor* request, const uint8_t*) { return Unsupported(request); }
uint32_t CallRef::HoldReq(FacDescriptor* request, CallParams&) { return Unsupported(request); }
uint32_t CallRef::RetrieveReq(FacDescriptor* request, CallParams&) { return Unsupported(request); }
uint32_t CallRef::EctReq(CallRef*, FacDescriptor* request) { return Unsupported(request); }
uint32_t CallRef::ThreePartyBeginReq(FacDescriptor* request) { return Unsupported(request); }
uint32_t CallRef::ThreePartyEndReq(FacDescriptor* request) { return Unsupported(request); }
uint32_t CallRef::CallDeflectionReq(FacDescriptor* request, const uint8_t*, const uint8_t*, uint16_t, uint16_t) {
  return Unsupported(request);
}
uint32_t CallRef::McidReq(FacDescriptor* request) { return Unsupported(request); }
uint32_t CallRef::CcbsCallReq(FacDescriptor* request, uint8_t, ServiceRecord&, BProtocol&, CallParams&) {
  return Unsupported(request);
}
uint32_t CallRef::ConfBeginReq(FacDescriptor* request, uint8_t) { return Unsupported(request); }
uint32_t CallRef::ConfAddReq(FacDescriptor* request, uint8_t) { return Unsupported(request); }
uint32_t CallRef::ConfSplitReq(FacDescriptor* request, uint8_t, uint8_t) { return Unsupported(request); }
uint32_t CallRef::ConfDropReq(FacDescriptor* request, uint8_t) { return Unsupported(request); }
uint32_t CallRef::ConfIsolateReq(FacDescriptor* request, uint8_t) { return Unsupported(request); }
uint32_t CallRef::ConfReattachReq(FacDescriptor* request, uint8_t) { return Unsupported(request); }

// These answers carry no descriptor, so there is nothing to release and the Info is returned
// directly.
uint32_t CallRef::SuspendAck(CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::SuspendReject(CauseRecord, CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::ResumeAck(CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::ResumeReject(CauseRecord, CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::NetworkAck1(CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::NetworkReject1(CauseRecord, CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::NetworkAck2(CallParams&) { return kInfoSupplNotSupported; }
uint32_t CallRef::NetworkReject2(CauseRecord, CallParams&) { return kInfoSupplNotSupported; }

PhysicalLayer* CallRef::GetChannel(uint16_t) { return nullptr; }

// ---- element and message dispatch ----------------------------------------------

void CallRef::DispatchIEs(const uint8_t* area, uint16_t length) {
  const IEMap* map = GetIEMap();
  // The PLCIs are asked once for the bits they may want, at the first
  // report row; again after a handler that does more than report, which
  // may have changed who hears the records.
  uint32_t wanted = 0;
  bool asked = false;
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    const IEMapRow* row = map->Find(element.key);
    if (row == nullptr) continue;
    if (row->reportBits != 0) {
      // For rows in the order report, report, other handler, report, the PLCIs are asked at the
      // first and the fourth element. The second uses the stored bits, and the third clears
      // `asked`.
      if (!asked) wanted = InfoBitsWanted();
      asked = true;
      if ((wanted & row->reportBits) == 0) continue;
    } else {
      asked = false;
    }
    row->handler(*this, element.key, row->sub, element.Struct(), area, length);
  }
}

void CallRef::DispatchIEsFor(const uint8_t* area, uint16_t length, PLCI* plci) {
  // Saved and put back so that dispatches can nest. While it is set, WantsInfo, InfoBitsWanted and
  // InfoIndRecord all use this PLCI, which the caller must keep alive. With null they fall back to
  // the bound or the offered PLCIs.
  PLCI* const outer = dispatchPlci_;
  dispatchPlci_ = plci;
  DispatchIEs(area, length);
  dispatchPlci_ = outer;
}

void CallRef::DispatchMessage(uint16_t key, const uint8_t* element, const uint8_t* area, uint16_t length) {
  // Unlike DispatchIEs, this does not look at reportBits: the handler runs whether or not a PLCI
  // wants the record.
  if (const IEMapRow* row = GetIEMap()->Find(key)) row->handler(*this, key, row->sub, element, area, length);
}

uint32_t CallRef::DispatchAction(uint16_t key, const void* data, uint16_t length) {
  const ActionMapRow* row = GetActionMap()->Find(key);
  // A missing row and a handler that answers 0 look the same to the caller.
  return row ? row->handler(*this, key, data, length) : 0;
}

uint32_t CallRef::DispatchHelperEvent(CallRef* other, uint16_t key, const void* data, uint16_t length) {
  const HelperEventMapRow* row = GetEventMap()->Find(key);
  return row ? row->handler(*this, other, key, data, length) : 0;
}

// ---- PLCI binding ----------------------------------------------------------------

void CallRef::SetBoundPlci(PLCI* plci) { ExchangeCountedPlci(&boundPlci_, plci); }

void CallRef::AddPLCI(PLCI* plci) {
  if (plci == nullptr) return;
  DriverLockGuard lock;
  // Offering a PLCI twice takes only one reference, which matches the single one WithdrawPLCI
  // drops. It is taken under the same lock as the insertion, so nobody can remove and release the
  // entry before it is counted.
  if (offeredPlcis_.InsertIfAbsentLocked(KeyOf(plci), plci).inserted) AddRefPlci(plci);
}

void CallRef::WithdrawPLCI(PLCI* plci) {
  // A bound call's offer is empty: its PLCIs leave it without taking the
  // lock.
  if (plci == nullptr || !MayHaveOffer()) return;
  PLCI* removed;
  {
    DriverLockGuard lock;
    // Null when the PLCI was not offered; ReleasePlci then does nothing.
    removed = static_cast<PLCI*>(offeredPlcis_.Remove(KeyOf(plci)));
  }
  ReleasePlci(removed);
}

void CallRef::RemovePLCI(PLCI* plci) {
  if (plci == nullptr) return;
  // Giving up the binding may drop the last other reference, and WithdrawPLCI still needs the PLCI
  // afterwards.
  PlciHold hold(plci);
  if (boundPlci_ == plci) SetBoundPlci(nullptr);
  WithdrawPLCI(plci);
}

bool CallRef::BindCurrentPLCI(CauseRecord cause) {
  PLCI* const current = CurrentPLCI();
  if (current == nullptr) return false;
  // The PLCIs told below may let go of the call, so it holds itself until the result has been
  // read.
  RefPtr<CallRef> self(this);
  PlciHold hold(current);
  // The current PLCI leaves the offer first, or TellOfferedPlcis would disconnect the very one
  // that is being bound. With A, B and C offered and B current, B is bound, A and C receive the
  // cause, and the answer is true. If C tries later, it is told the cause and gets false.
  WithdrawPLCI(current);
  if (boundPlci_ && boundPlci_ != current) {
    TellDisconnect(current, cause);
  } else {
    SetBoundPlci(current);
    TellOfferedPlcis(cause);
  }
  // Read back from the field rather than assumed, since the calls out to PLCIs may have changed
  // the binding.
  return boundPlci_ == current;
}

void CallRef::TellOfferedPlcis(CauseRecord cause, uint16_t flag) {
  if (!MayHaveOffer()) return;
  // The PLCIs are only told here. Each leaves the map through RemovePLCI, which the walk allows
  // for.
  ForEachPlci(offeredPlcis_, [&](PLCI* plci) { TellDisconnect(plci, cause, flag); });
}

// Without a current PLCI this stores null and so releases any earlier binding.
void CallRef::BindContextPLCI() { SetBoundPlci(CurrentPLCI()); }

// ---- information -----------------------------------------------------------------

// The link is asked under the driver lock for the offered PLCIs
// (WantsInfo), so it only reads.
bool CallRef::PlciWantsInfo(PLCI* plci, int16_t coding, int16_t maskBit) {
  const CallPlciLinks& links = GetCallPlciLinks();
  // Without infoInd no record could be delivered, so nothing is wanted. A missing wantsInfo is the
  // opposite case: the PLCI cannot be asked and counts as interested.
  if (plci == nullptr || links.infoInd == nullptr) return false;
  return links.wantsInfo == nullptr || links.wantsInfo(plci, coding, maskBit);
}

// The same receivers InfoIndRecord picks: the one PLCI elements are
// dispatched for, else the bound one, is asked directly; the walk over the
// offered PLCIs is a function of its own, so that this question, asked for
// nearly every received element, stays a short leaf.
bool CallRef::WantsInfo(int16_t coding, int16_t maskBit) {
  if (PLCI* one = dispatchPlci_ ? dispatchPlci_ : boundPlci_) return PlciWantsInfo(one, coding, maskBit);
  return OfferedPlciWantsInfo(coding, maskBit);
}

// Has to stay in step with PlciWantsInfo. If a bit were missing here that the other would accept,
// DispatchIEs would skip the element before its handler could ask.
uint32_t CallRef::PlciInfoBits(PLCI* plci) {
  const CallPlciLinks& links = GetCallPlciLinks();
  if (plci == nullptr || links.infoInd == nullptr) return 0;
  if (links.wantsInfo == nullptr || links.infoBitsWanted == nullptr) return kEveryInfoBit;
  return links.infoBitsWanted(plci);
}

uint32_t CallRef::InfoBitsWanted() {
  if (PLCI* one = dispatchPlci_ ? dispatchPlci_ : boundPlci_) return PlciInfoBits(one);
  return OfferedPlciInfoBits();
}

uint32_t CallRef::OfferedPlciInfoBits() {
  if (!MayHaveOffer()) return 0;
  uint32_t bits = 0;
  DriverLockGuard lock;
  for (OrderedMap::Node* it = offeredPlcis_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    // The masks are joined: 0x05 from one PLCI and 0x02 from another give 0x07, so a row passes as
    // soon as one of them may want it.
    bits |= PlciInfoBits(static_cast<PLCI*>(it->value));
  }
  return bits;
}

bool CallRef::OfferedPlciWantsInfo(int16_t coding, int16_t maskBit) {
  if (!MayHaveOffer()) return false;
  // The offered PLCIs answer within one hold of the lock, which keeps them
  // in the map, instead of a hold and a PLCI reference for every step of
  // the walk.
  DriverLockGuard lock;
  for (OrderedMap::Node* it = offeredPlcis_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    if (PlciWantsInfo(static_cast<PLCI*>(it->value), coding, maskBit)) return true;
  }
  return false;
}

void CallRef::InfoInd(int16_t coding, int16_t maskBit, int32_t infoNumber, const XString& contents) {
  if (WantsInfo(coding, maskBit)) ReportInfo(coding, maskBit, infoNumber, contents);
}

void CallRef::InfoInd(int16_t coding, int16_t maskBit, int32_t infoNumber, const uint8_t* elementStruct) {
  // Asked before the contents are copied into a string, so an element nobody wants costs no
  // allocation.
  if (WantsInfo(coding, maskBit)) ReportElementInfo(coding, maskBit, infoNumber, elementStruct);
}

void CallRef::ReportInfo(int16_t coding, int16_t maskBit, int32_t infoNumber, const XString& contents) {
  InfoRecord info;
  info.contents = contents;
  InfoIndRecord(coding, maskBit, infoNumber, info);
}

void CallRef::ReportElementInfo(int16_t coding, int16_t maskBit, int32_t infoNumber, const uint8_t* elementStruct) {
  // An element's length is one octet: 0xFF is 255 octets, never the mark of
  // a long CAPI struct.
  InfoRecord info;
  // The first octet is the length and is left out: 03 81 90 A3 gives the three octets 81 90 A3. A
  // null element leaves the contents empty.
  if (elementStruct) info.contents = XString::FromBytes(elementStruct + 1, elementStruct[0]);
  InfoIndRecord(coding, maskBit, infoNumber, info);
}

void CallRef::InfoIndRecord(int16_t coding, int16_t maskBit, int32_t infoNumber, InfoRecord& info) {
  info.coding = coding;
  info.maskBit = maskBit;
  info.infoNumber = infoNumber;
  // One receiver takes the record itself; several get a copy each.
  if (dispatchPlci_) {
    // No hold is taken here; the caller of DispatchIEsFor keeps this PLCI alive for the whole
    // dispatch.
    DeliverOwn(dispatchPlci_, info);
  } else if (boundPlci_) {
    PlciHold hold(boundPlci_);
    DeliverOwn(boundPlci_, info);
  } else {
    // One interested PLCI is enough for the record to be built, and then every offered PLCI gets
    // its copy without being asked again.
    ForEachPlci(offeredPlcis_, [&](PLCI* plci) { Deliver(plci, info); });
  }
}

void CallRef::ReportCallReference(PLCI* plci) {
  if (!PlciWantsInfo(plci, kCodingEtsi, 14)) return;
  InfoRecord info;
  info.coding = kCodingEtsi;
  info.maskBit = 14;
  info.infoNumber = 0x000B;
  // The contents begin with the length octet at header_[2], followed by the value. For a two-octet
  // value 0x8005 that gives 02 80 05. If the header counts fewer than 2 octets, one octet alone is
  // reported.
  const uint8_t callRefLength = header_[0] >= 2 ? header_[2] : 0;
  info.contents = XString::FromBytes(header_ + 2, 1u + callRefLength);
  PlciHold hold(plci);
  DeliverOwn(plci, info);
}

void CallRef::SetHeader(uint8_t discriminator, uint8_t callRefLength, uint16_t flaggedValue) {
  // The limit keeps the writes within header_[4]. The first octet counts those after it: length 1
  // with 0x0085 gives 03, the discriminator, 01, 85. Only the low octet is stored for length 1,
  // while flaggedCallRef_ keeps all 16 bits.
  if (callRefLength > 2) callRefLength = 2;
  header_[0] = static_cast<uint8_t>(2 + callRefLength);
  header_[1] = discriminator;
  header_[2] = callRefLength;
  if (callRefLength == 1) header_[3] = static_cast<uint8_t>(flaggedValue);
  if (callRefLength == 2) {
    header_[3] = static_cast<uint8_t>(flaggedValue >> 8);
    header_[4] = static_cast<uint8_t>(flaggedValue);
  }
  flaggedCallRef_ = flaggedValue;
}

uint16_t CallRef::MapOperation(uint16_t operationIndex) const {
  // With standard 1 or 4, index 50 becomes 68, while 46 and 65 lie outside the range and stay as
  // they are. Without a controller the standard is 0 and no index changes.
  const uint32_t standard = controller_ ? controller_->GetOption('P') : 0;
  const bool localValues = standard == 1 || standard == 4;
  if (localValues && operationIndex >= kFirstQsigOperation && operationIndex < kFirstQsigOperation + kQsigOperations)
    return static_cast<uint16_t>(operationIndex + kQsigOperations);
  return operationIndex;
}

XString CallRef::NumberToSend(const XString& number) const {
  // MakeNumberIE also goes through here, so option 'Z' decides for numbers put into elements too.
  // Without a controller the number is sent unchanged.
  const bool filter = controller_ && controller_->GetOption('Z') != 0;
  return filter ? FilterNumber(number) : number;
}

XString CallRef::MakeNumberIE(uint16_t key, const XString& number) const { return MakeIE(key, NumberToSend(number)); }

// ---------------------------------------------------------------------------
// Channel-only calls

ChannelCallRef::ChannelCallRef(Controller* controller, const char* name, CauseRecord failure)
    : CallRef(controller, name), failure_(failure) {}

ChannelCallRef::~ChannelCallRef() = default;

// Does nothing by default, which suits DChanCallRef: its channel only loses the reference held in
// channel_.
void ChannelCallRef::ReturnChannel(PhysicalLayer*) {}

uint32_t ChannelCallRef::ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  // Binding comes first, as both outcomes below are reported to the bound PLCI before the request
  // returns. The result is 0 even without a channel; the failure shows only as a disconnect with
  // failure_.
  BindContextPLCI();
  // A channel taken by an earlier request goes back before the new one is
  // taken, so that a repeated request holds one channel, not two.
  if (PhysicalLayer* old = channel_.get()) {
    // Given back while channel_ still holds its reference, because the Reset that follows may
    // destroy the channel.
    ReturnChannel(old);
    channel_.Reset();
  }
  channel_ = TakeChannel(params);
  if (channel_) {
    TellConnectActive(BoundPlci(), service, numbers);
  } else {
    TellDisconnect(BoundPlci(), failure_);
  }
  return 0;
}

PhysicalLayer* ChannelCallRef::GetChannel(uint16_t) { return channel_.get(); }

// A protocol that is not in the table gives 0: 2 maps to kind 3, 7 to 0.
uint16_t DChanCallRef::ChannelKindFor(uint16_t b1Protocol) {
  for (const KindRow& row : kDChannelKinds) {
    if (row.b1Protocol == b1Protocol) return row.kind;
  }
  return 0;
}

DChanCallRef::DChanCallRef(Controller* controller) : ChannelCallRef(controller, "DChanCallRef", kCauseNoDChannel) {}

PhysicalLayer* DChanCallRef::TakeChannel(CallParams&) {
  const BProtocol* protocol = PeekContextBProtocol();
  // Without a B protocol in the context this is 0, which selects the first row and so kind 2.
  const uint16_t b1 = protocol ? protocol->b1Protocol : 0;
  return GetController() ? GetController()->GetChannel(ChannelKindFor(b1)) : nullptr;
}

VoiceCallRef::VoiceCallRef(Controller* controller) : ChannelCallRef(controller, "VoiceCallRef", kCauseNoBChannel) {}

// The channel has to be returned here and not in ~ChannelCallRef: by then the derived part is
// gone, and a virtual call would reach the empty base ReturnChannel. FixChanCallRef and
// VirtualCallRef do the same for this reason.
VoiceCallRef::~VoiceCallRef() {
  if (Channel()) ReturnChannel(Channel());
}

PhysicalLayer* VoiceCallRef::TakeChannel(CallParams&) {
  return GetController() ? GetController()->AllocateExtraChannel() : nullptr;
}

void VoiceCallRef::ReturnChannel(PhysicalLayer* channel) {
  // Switching is undone before the controller gets the channel back and can give it to another
  // call.
  channel->DisconnectSwitching();
  if (GetController()) GetController()->FreeExtraChannel(static_cast<BChannel*>(channel));
}

FixChanCallRef::FixChanCallRef(Controller* controller)
    : ChannelCallRef(controller, "FixChanCallRef", kCauseNoBChannel) {}

FixChanCallRef::~FixChanCallRef() {
  if (Channel()) ReturnChannel(Channel());
}

PhysicalLayer* FixChanCallRef::TakeChannel(CallParams& params) {
  if (GetController() == nullptr) return nullptr;
  // The request names the channel here, while VoiceCallRef takes the one the controller picks. A
  // null result makes ConnectReq report the failure.
  const uint16_t number = ChannelIdNumber(params.channelId.Data(), params.channelId.Length());
  return GetController()->AllocateBChannel(number);
}

void FixChanCallRef::ReturnChannel(PhysicalLayer* channel) {
  channel->DisconnectSwitching();
  if (GetController()) GetController()->FreeBChannel(static_cast<BChannel*>(channel));
}

VirtualCallRef::VirtualCallRef(Controller* controller)
    : ChannelCallRef(controller, "VirtualCallRef", kCauseNoBChannel) {}

VirtualCallRef::~VirtualCallRef() {
  if (Channel()) ReturnChannel(Channel());
}

PhysicalLayer* VirtualCallRef::TakeChannel(CallParams&) {
  if (GetController() == nullptr) return nullptr;
  // Each request builds a new channel that belongs to no pool, so ReturnChannel has nothing to
  // free and the object goes with its last reference. If memory runs out, null leads to the
  // failure report.
  return new (MORVANE_HERE) VirtualChannel(GetController());
}

void VirtualCallRef::ReturnChannel(PhysicalLayer* channel) { channel->DisconnectSwitching(); }

uint32_t VirtualCallRef::DisconnectReq(CauseRecord cause, CallParams&) {
  // Switching ends with the request instead of when the call is destroyed. channel_ stays set, so
  // the destructor disconnects once more and DisconnectSwitching has to accept a second call.
  if (Channel()) Channel()->DisconnectSwitching();
  TellDisconnect(BoundPlci(), cause);
  return 0;
}

CallRef* CreateDChanCallRef(Controller* controller) { return new (MORVANE_HERE) DChanCallRef(controller); }
CallRef* CreateVoiceCallRef(Controller* controller) { return new (MORVANE_HERE) VoiceCallRef(controller); }
CallRef* CreateFixChanCallRef(Controller* controller) { return new (MORVANE_HERE) FixChanCallRef(controller); }
CallRef* CreateVirtualCallRef(Controller* controller) { return new (MORVANE_HERE) VirtualCallRef(controller); }

// ---------------------------------------------------------------------------
// CallRefTable

namespace {

OrderedMap gCallRefTables;  // controller -> CallRefTable, not counted

}  // namespace

CallRefTableLapd& GetCallRefTableLapd() {
  // Built on first use, so code running in another static constructor can fill the table
  // regardless of initialisation order.
  static CallRefTableLapd lapd;
  return lapd;
}

CallRefTable* CallRefTable::Get(Controller* controller, const char* name) {
  if (controller == nullptr) return nullptr;
  // `name` matters only when a table is built. The constructor registers the new table itself, so
  // the next Get for the same controller finds it. No reference is added for the caller.
  if (auto* table = static_cast<CallRefTable*>(gCallRefTables.Find(KeyOf(controller)))) return table;
  return new (MORVANE_HERE) CallRefTable(controller, name);
}

CallRef* CallRefTable::Find(Controller* controller, uint16_t value) {
  auto* table = static_cast<CallRefTable*>(gCallRefTables.Find(KeyOf(controller)));
  // The value must be in the form AllocValue registered, with the flag bit as it was then. The
  // call is returned without a reference.
  return table ? static_cast<CallRef*>(table->values_.Find(value)) : nullptr;
}

int32_t CallRefTable::TableCount() { return gCallRefTables.Count(); }

CallRefTable::CallRefTable(Controller* controller, const char* name) : MsgTarget(name, 0, 0) {
  SetObjectName(name);
  controller_ = controller;
  gCallRefTables.Insert(KeyOf(controller), this);
  Trace(TRACE_TEXT, "Constructing %s (%p)", name, this);
  const CallRefTableLapd& lapd = GetCallRefTableLapd();
  PhysicalLayer* dChannel = controller->GetChannel(Controller::kKindDChannel);
  if (dChannel && lapd.getDispatchLapd) {
    const ObjectOrInfo result = lapd.getDispatchLapd(dChannel, 1);
    // The result is either an object or an Info code, so it is tested before use. Without a D
    // channel, the link or an object, layer2_ stays null and the table still hands out values.
    if (!IsInfoResult(result)) {
      layer2_ = ResultObject<MsgTarget>(result);
      if (lapd.addUser) lapd.addUser(layer2_.get(), this);
    }
  }
}

CallRefTable::~CallRefTable() {
  Trace(TRACE_TEXT, "Destructing %s (%p)", ObjectName(), this);
  // Only the table's own entry is removed; one that another table has since made for the
  // controller stays.
  if (gCallRefTables.Find(KeyOf(controller_.get())) == this) gCallRefTables.Remove(KeyOf(controller_.get()));
  if (layer2_ && GetCallRefTableLapd().removeUser) GetCallRefTableLapd().removeUser(layer2_.get(), this);
  while (!values_.IsEmpty()) {
    // Each call leaves the map before it is released. If its destruction calls FreeValue, the
    // value is no longer found and the table's count is left alone.
    auto* call = static_cast<CallRef*>(values_.Remove(values_.First()->key));
    call->Release();
  }
}

uint16_t CallRefTable::FlagMask() const { return controller_ ? controller_->CallRefWord() : 0x81; }

int32_t CallRefTable::AllocValue(int32_t value, CallRef* call) {
  if (call == nullptr) return -1;
  // A negative value asks for the first free one, any other is registered as given. With a first
  // value of 0x81 and a flag bit of 0x80, the search covers 0x81 to 0xFF, which is 127 values.
  if (value < 0) {
    const uint32_t first = FlagMask();
    const uint32_t limit = static_cast<uint32_t>(FlagBit()) * 2;
    value = -1;
    for (uint32_t candidate = first; candidate < limit; ++candidate) {
      if (values_.Find(candidate) == nullptr) {
        value = static_cast<int32_t>(candidate);
        break;
      }
    }
    // Every value is in use: none is given twice.
    if (value < 0) return -1;
  }
  const uint64_t key = static_cast<uint16_t>(value);
  {
    // The call's reference is taken before anyone else can find it.
    DriverLockGuard lock;
    // The search above ran outside this lock, so the insertion has the last word: if the value was
    // taken meanwhile, the caller gets -1 and no reference is taken.
    if (!values_.InsertIfAbsentLocked(key, call).inserted) return -1;  // a value is never registered twice
    call->AddRef();
  }
  // Each registered value keeps the table alive until FreeValue drops this reference.
  AddRef();
  return value;
}

void CallRefTable::FreeValue(uint16_t value) {
  // The call sends its value with the flag bit cleared; the allocation
  // registered it with the bit set.
  auto* call = static_cast<CallRef*>(values_.Remove(static_cast<uint16_t>(value ^ FlagBit())));
  if (call == nullptr) return;
  call->Release();
  // May destroy the table, so nothing may follow it.
  Release();
}

void CallRefTable::MessageProc(Message* message) {
  if (message->code != MSG_DISCONNECT_IND) return;
  DriverLockGuard lock;
  for (OrderedMap::Node* it = values_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    // Posted rather than called: a call that handled the event at once could free its value and
    // change the map during this walk. CallRef::MessageProc later passes it to OnEvent.
    PostMessage(static_cast<CallRef*>(it->value), this, MSG_DISCONNECT_IND, message->parameter);
  }
}

}  // namespace morvane
