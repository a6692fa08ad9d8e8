#include "morvane/capi/plci.h"

#include <new>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

uint64_t MapKey(const void* object) { return reinterpret_cast<uintptr_t>(object); }

}  // namespace

// ---------------------------------------------------------------------------
// PLCI

PLCI::PLCI(const char* name, Controller* controller, MsgTarget* call) : ConnectionID(name) {
  bProtocol_.SetDefault();
  Bind(controller, call);
}

PLCI::PLCI(const char* name, Controller* controller, MsgTarget* call, const BProtocol& protocol)
    : ConnectionID(name) {
  bProtocol_.Copy(protocol);
  Bind(controller, call);
}

// The bindings, and making the PLCI current, are done in one hold of the
// lock: the call's set of PLCIs and the adapter's map take it again only as
// a re-entry, and the values the context drops go after the lock.
void PLCI::Bind(Controller* controller, MsgTarget* call) {
  service_.Init(0);
  ContextReleases releases;
  DriverLockGuard lock;
  call_ = call;
  controller_ = controller;
  SetContextLinks(controller, GetApplication(), &bProtocol_);
  if (controller) {
    adapter_ = controller->GetAdapter();
    if (adapter_) adapter_->RegisterObject(this);
  }
  if (call && SignallingLinks().addPlci) SignallingLinks().addPlci(call, this);
  if (PeekContextApplicationLocked()) SetContextPLCILocked(this, &releases);
}

PLCI::~PLCI() {
  if (b3Link_ && SignallingLinks().detachPlci) SignallingLinks().detachPlci(b3Link_, this);
  b3Link_ = nullptr;
  if (call_ && SignallingLinks().removePlci) SignallingLinks().removePlci(call_.get(), this);
  service_.Free();
  // The NCCIs' references go after the map is empty, so that an NCCI
  // destroyed on the way finds a consistent map.
  while (ConnectionID* ncci = TakeFirstNcci()) ncci->Release();
  DriverLockGuard lock;
  if (adapter_) adapter_->UnregisterObject(this);
  SetContextLinks(nullptr, nullptr, nullptr);
  controller_.Reset();
  call_.Reset();
}

ConnectionID* PLCI::TakeFirstNcci() {
  DriverLockGuard lock;
  OrderedMap::Node* node = nccis_.First();
  if (OrderedMap::IsEnd(node)) return nullptr;
  return static_cast<ConnectionID*>(nccis_.Remove(node->key));
}

PhysicalLayer* PLCI::GetChannel(int alloc) {
  if (!call_ || !SignallingLinks().callChannel) return nullptr;
  return SignallingLinks().callChannel(call_.get(), alloc);
}

void PLCI::OnNcciRemoved() {}
void PLCI::InfoNumberInd(uint16_t, uint32_t) {}
void PLCI::DisconnectInd(uint32_t, CauseRecord) {}
void PLCI::InfoInd(InfoRecord*) {}
bool PLCI::MayWantInfo(int16_t, int16_t) { return true; }
void PLCI::ConnectActiveInd(ServiceRecord*, NumberRecord*) {}
void PLCI::ConnectB3Ind(MsgTarget*, const XString&) {}
void PLCI::L3MessageInd(const uint8_t*, uint16_t) {}

void PLCI::SetCall(MsgTarget* call) {
  RefPtr<MsgTarget> old;
  {
    DriverLockGuard lock;
    if (call_.get() == call) return;
    old = call_;
    call_ = call;
  }
  if (old && SignallingLinks().removePlci) SignallingLinks().removePlci(old.get(), this);
}

void PLCI::SetB3Link(MsgTarget* dispatcher) {
  if (dispatcher == b3Link_) return;
  RefPtr<PLCI> self(this);
  MsgTarget* old = b3Link_;
  b3Link_ = nullptr;
  if (old && SignallingLinks().detachPlci) SignallingLinks().detachPlci(old, this);
  b3Link_ = dispatcher;
  if (dispatcher && SignallingLinks().attachPlci) SignallingLinks().attachPlci(dispatcher, this);
}

uint16_t PLCI::CreateB3Link(uint16_t dte, uint16_t infoIfNoChannel) {
  // The channel builds the stack for the current PLCI's B protocol.
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  const uint16_t info = CreateB3LinkInOwnContext(dte, infoIfNoChannel);
  PopContext(&frame);
  return info;
}

uint16_t PLCI::CreateB3LinkInOwnContext(uint16_t dte, uint16_t infoIfNoChannel) {
  RefPtr<PLCI> self(this);
  SetB3Link(nullptr);
  PhysicalLayer* channel = GetChannel(1);
  if (!channel) {
    Trace(TRACE_TEXT, "oops, %s line %d", "plci", unsigned(__LINE__));
    return infoIfNoChannel;
  }
  Application* application = GetApplication();
  const uint16_t blocks = application ? uint16_t(application->MaxB3Blocks()) : 0;
  const uint16_t length = application ? uint16_t(application->MaxB3DataLength()) : 0;
  const ObjectOrInfo result = channel->CreateLayer3(dte, blocks, length);
  if (IsInfoResult(result)) {
    Trace(TRACE_TEXT, "oops, %s line %d", "plci", unsigned(__LINE__));
    return uint16_t(result);
  }
  SetB3Link(ResultObject<MsgTarget>(result));
  return 0;
}

void PLCI::AddNcci(ConnectionID* ncci) {
  DriverLockGuard lock;
  if (nccis_.InsertIfAbsentLocked(ncci->Address(), ncci).inserted) ncci->AddRef();
}

void PLCI::RemoveNcci(ConnectionID* ncci) {
  auto* removed = static_cast<ConnectionID*>(nccis_.RemoveIf(ncci->Address(), ncci));
  RefPtr<PLCI> self(this);
  if (removed) removed->Release();
  OnNcciRemoved();
}

ConnectionID* PLCI::FindNcci(uint32_t address) const {
  DriverLockGuard lock;
  return static_cast<ConnectionID*>(nccis_.FindLocked(address));
}

RefPtr<ConnectionID> PLCI::NcciAfter(bool first, uint64_t* last) {
  DriverLockGuard lock;
  for (OrderedMap::Node* it = nccis_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    if (first || it->key > *last) {
      *last = it->key;
      return RefPtr<ConnectionID>(static_cast<ConnectionID*>(it->value));
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// PlciAddress

namespace {

OrderedMap g_byCall;      // call -> PlciAddress

// The numbers of a line are its own; addresses without a line share one
// set of their own.
PlciNumberSet& NumbersOf(Controller* controller) {
  static PlciNumberSet lineless;
  return controller ? controller->PlciNumbers() : lineless;
}

// The slot of an address's number (bits 8-15 of a PLCI address).
PlciAddress*& SlotOf(Controller* controller, uint32_t shiftedNumber) {
  return NumbersOf(controller).byId[(shiftedNumber >> 8) & 0xFF];
}

// Under DriverLock. 0 when all 255 are in use.
uint32_t AllocateNumber(Controller* controller) { return NumbersOf(controller).ids.Allocate(); }

// Under DriverLock.
void FreeNumber(Controller* controller, uint32_t number) {
  IdBitmap& ids = NumbersOf(controller).ids;
  if (number && ids.IsUsed(number >> ids.Shift())) ids.Free(number);
}

}  // namespace

PlciAddress::PlciAddress(Controller* controller, MsgTarget* call) : RefObject("PlciAddress") {
  DriverLockGuard lock;
  controller_ = controller;
  number_ = AllocateNumber(controller);
  if (call) {
    call_ = call;
    EnterMaps();
  }
}

PlciAddress::~PlciAddress() {
  {
    DriverLockGuard lock;
    LeaveMaps();
    FreeNumber(controller_.get(), number_);
    plcis_.Clear();
  }
  call_.Reset();
  controller_.Reset();
}

// Under DriverLock. An address without a number is never found by address.
// The first address of a call keeps it. The number is this address's alone
// from its allocation to its release, so its slot is free.
void PlciAddress::EnterMaps() {
  g_byCall.InsertIfAbsentLocked(MapKey(call_.get()), this);
  if (number_) SlotOf(controller_.get(), number_) = this;
}

// Under DriverLock.
void PlciAddress::LeaveMaps() {
  if (call_) g_byCall.RemoveIf(MapKey(call_.get()), this);
  if (!number_) return;
  PlciAddress*& slot = SlotOf(controller_.get(), number_);
  if (slot == this) slot = nullptr;
}

// The look-up and the creation in one hold of the lock.
RefPtr<PlciAddress> PlciAddress::GetOrCreate(Controller* controller, MsgTarget* call) {
  DriverLockGuard lock;
  if (auto* found = call ? static_cast<PlciAddress*>(g_byCall.FindLocked(MapKey(call))) : nullptr)
    return RefPtr<PlciAddress>(found);
  return RefPtr<PlciAddress>(new (MORVANE_HERE) PlciAddress(controller, call));
}

PlciAddress* PlciAddress::FindByCall(MsgTarget* call) {
  if (!call) return nullptr;
  DriverLockGuard lock;
  return static_cast<PlciAddress*>(g_byCall.FindLocked(MapKey(call)));
}

PlciAddress* PlciAddress::Find(Controller* controller, uint32_t plciAddress) {
  if ((plciAddress & 0xFF00) == 0) return nullptr;
  DriverLockGuard lock;
  return SlotOf(controller, plciAddress);
}

void PlciAddress::Bind(PLCI* plci, MsgTarget* call) {
  DriverLockGuard lock;
  if (!call_ && call) {
    call_ = call;
    EnterMaps();
  }
  if (plci) plcis_.Insert(MapKey(plci), plci);
}

void PlciAddress::Unbind(PLCI* plci) {
  DriverLockGuard lock;
  plcis_.Remove(MapKey(plci));
}

PLCI* PlciAddress::SinglePLCI() const {
  DriverLockGuard lock;
  if (plcis_.Count() != 1) return nullptr;
  return static_cast<PLCI*>(plcis_.First()->value);
}

}  // namespace morvane
