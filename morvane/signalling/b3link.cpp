/*
 * Connects a B channel's layer-3 end with the NCCIs above, keeps its link state for one current
 * call reference, and carries facility outcomes to their owners. Requests go down through
 * ConnectReq, DisconnectReq and SendData. Link indications come up queued through MessageProc or
 * at once through TakeStraight, and both end in HandleLinkEvent, so either route makes the same
 * state changes. A count of the link's undelivered posts decides whether an indication may skip
 * the queue. A bound PLCI keeps its dispatcher alive through a reference the dispatcher holds on
 * itself.
 */
#include "morvane/signalling/b3link.h"

#include <cstring>
#include <utility>

#include "morvane/adapter/castcache.h"
#include "morvane/capi/applic.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane {
namespace {

BDispatchBase* AsBDispatch(MsgTarget* target) { return CachedCast<BDispatchBase>(target); }

// The CAPI layer attaches its PLCIs through its link table.
struct CapiLinksInstaller {
  CapiLinksInstaller() {
    CapiSignallingLinks& links = SignallingLinks();
    links.attachPlci = [](MsgTarget* dispatcher, PLCI* plci) {
      if (BDispatchBase* d = AsBDispatch(dispatcher)) d->AttachPLCI(plci);
    };
    links.detachPlci = [](MsgTarget* dispatcher, PLCI* plci) {
      if (BDispatchBase* d = AsBDispatch(dispatcher)) d->DetachPLCI(plci);
    };
  }
} gCapiLinksInstaller;

// Octets a CAPI struct takes: its length octet(s) and contents.
size_t StructSize(const uint8_t* capiStruct) {
  if (capiStruct == nullptr) return 1;
  if (capiStruct[0] != 0xFF) return 1u + capiStruct[0];
  // 0xFF marks a long struct whose length follows in two octets, low one first: FF 2C 01 holds
  // 0x012C = 300 octets and takes 303.
  return 3u + (capiStruct[1] | capiStruct[2] << 8);
}

}  // namespace

BDispatchBase* ChannelB3Dispatcher(const PhysicalLayer* channel) {
  return channel != nullptr ? channel->B3Dispatcher() : nullptr;
}

// ---------------------------------------------------------------------------
// BDispatchBase

BDispatchBase::BDispatchBase(const char* name, LayerObject* link, PhysicalLayer* channel)
    : MsgTarget(name, 0, 0), channel_(channel) {
  SetObjectName(name);
  link_ = link;
  Trace(TRACE_TEXT, "%p: Constructing %s", this, name);
  if (link_) link_->SetUser(this);
  if (channel_) {
    DriverLockGuard lock;
    channel_->SetB3Dispatcher(this);
  }
}

BDispatchBase::~BDispatchBase() {
  Trace(TRACE_TEXT, "%p: Destructing %s", this, ObjectName());
  if (link_) link_->SetUser(nullptr);
  LeaveChannel();
  link_.Reset();
  SetPlci(nullptr);
}

ObjectOrInfo BDispatchBase::CreateCallRef() { return 0; }

void BDispatchBase::LeaveChannel() {
  // Test and clear share one hold of the lock, so a dispatcher that enters itself in between is
  // not wiped out.
  DriverLockGuard lock;
  // A newer dispatcher over the same channel keeps the field.
  if (channel_ && channel_->B3Dispatcher() == this) channel_->SetB3Dispatcher(nullptr);
}

void BDispatchBase::SetPlci(PLCI* plci) { ExchangeCountedPlci(&plci_, plci); }

// After A and then B are attached, B is bound and A's reference is gone. A later DetachPLCI(A)
// returns at its check and leaves B and the dispatcher's own reference alone.
void BDispatchBase::AttachPLCI(PLCI* plci) {
  if (plci == nullptr || plci == plci_) return;
  // One reference on itself while any PLCI is bound: a PLCI that replaces
  // another does not take a second one.
  if (plci_ == nullptr) AddRef();
  SetPlci(plci);
}

// plci_ is already null when SetPlci releases the PLCI, so a nested detach does nothing. Release
// comes last because no member may be touched after it.
void BDispatchBase::DetachPLCI(PLCI* plci) {
  if (plci == nullptr || plci != plci_) return;
  SetPlci(nullptr);
  LeaveChannel();
  Release();  // the reference AttachPLCI took; may be the last
}

// ---------------------------------------------------------------------------
// BDispatch

BDispatch::BDispatch(const char* name, LayerObject* link, PhysicalLayer* channel)
    : BDispatchBase(name, link, channel) {}

BDispatch::~BDispatch() { callRef_.Reset(); }

void BDispatch::CreateIncomingCallRef(Message*) {}

void BDispatch::SetCallRef(BCallRef* call) {
  DriverLockGuard lock;
  callRef_ = call;
}

void BDispatch::ClearCallRef() {
  // Declared outside the locked block, so the old call reference is released, and perhaps
  // destroyed, after the lock is given up.
  RefPtr<BCallRef> old;
  {
    DriverLockGuard lock;
    old = std::move(callRef_);
  }
}

void BDispatch::MessageProc(Message* message) {
  // Counted down before handling, since the message has left the queue. The zero test keeps a link
  // that posts without PostFromLink from wrapping the count.
  if (linkPostsOnTheirWay_ != 0 && message->sender == Link()) --linkPostsOnTheirWay_;
  HandleLinkEvent(message);
}

void BDispatch::PostFromLink(MsgTarget* link, uint16_t code, int32_t parameter, Packet* packet) {
  PostCounted(this, link, code, parameter, packet, &linkPostsOnTheirWay_);
}

bool BDispatch::TakeStraight(MsgTarget* link, uint16_t code, int32_t parameter) {
  // If the link has posted a MSG_DATA_IND that is still queued, the count is 1 and a
  // MSG_DISCONNECT_IND is refused here; posted instead, it arrives behind the data.
  if (handling_ || linkPostsOnTheirWay_ != 0 || link != Link()) return false;
  // The handling may drop the last outside reference (the PLCI's).
  KeepAlive self(this);
  // The message lives in this stack frame, so CreateIncomingCallRef must not keep the pointer it
  // gets.
  Message message{};
  message.target = this;
  message.sender = link;
  message.code = code;
  message.parameter = parameter;
  HandleLinkEvent(&message);
  return true;
}

// Callers set state_ first: a link taking requests by a call may answer before Request returns,
// and HandleLinkEvent must then see the new state.
void BDispatch::RequestOfLink(uint16_t code) {
  if (straightLink_) {
    straightLink_->Request(this, code);
  } else {
    PostMessage(Link(), this, code, 0);
  }
}

void BDispatch::TellCallRef(uint16_t code, int32_t parameter) {
  BCallRef* call = callRef_.get();
  // Once TakeLinkEvent answers true, `call` is not used again, as handling the event may have
  // dropped its last reference.
  if (call && !call->TakeLinkEvent(code, parameter)) call->Post(this, code, parameter);
}

void BDispatch::HandleLinkEvent(Message* message) {
  // The former value is put back at the end, so a nested call leaves the flag set for the outer
  // one.
  const bool outer = std::exchange(handling_, true);
  switch (message->code) {
    case MSG_CONNECT_IND:
      if (state_ == kIdle) {
        // The link came up on the peer's initiative.
        state_ = kUp;
        CreateIncomingCallRef(message);
      } else if (state_ == kEstablishing) {
        state_ = kUp;
        TellCallRef(MSG_CONNECT_CONF, 0);
      }
      break;
    case MSG_CONNECT_CONF:
      if (state_ == kEstablishing) {
        state_ = kUp;
        TellCallRef(MSG_CONNECT_CONF, 0);
      }
      break;
    // This event alone leads out of kReleasing. From kUp, DisconnectReq gives kReleasing, a
    // ConnectReq then kReestablish, this event kEstablishing with a new request, and the
    // confirmation kUp.
    case MSG_DISCONNECT_IND:
      if (state_ == kReestablish) {
        state_ = kEstablishing;
        TellCallRef(MSG_DISCONNECT_IND, message->parameter);
        RequestOfLink(MSG_CONNECT_REQ);
      } else if (state_ != kIdle) {
        state_ = kIdle;
        TellCallRef(MSG_DISCONNECT_IND, message->parameter);
      }
      break;
    case MSG_DATA_CONF:
    case MSG_DATA_IND:
      if (BCallRef* call = callRef_.get()) call->Post(this, message->code, 0, message->packet);
      break;
    default:
      break;
  }
  handling_ = outer;
}

void BDispatch::ConnectReq() {
  switch (state_) {
    case kIdle:
      state_ = kEstablishing;
      RequestOfLink(MSG_CONNECT_REQ);
      break;
    // Posted: the request that asked is answered first.
    case kUp:
      if (BCallRef* call = callRef_.get()) call->Post(this, MSG_CONNECT_CONF, 0);
      break;
    case kReleasing: state_ = kReestablish; break;
    default: break;
  }
}

void BDispatch::DisconnectReq() {
  switch (state_) {
    case kEstablishing:
    case kUp:
      state_ = kReleasing;
      RequestOfLink(MSG_DISCONNECT_REQ);
      break;
    // The disconnect request is already with the link, so only the wish to connect again is
    // withdrawn.
    case kReestablish: state_ = kReleasing; break;
    default: break;
  }
}

void BDispatch::SendData(Packet* packet) { PostPacket(Link(), this, MSG_DATA_REQ, packet); }

void BDispatch::OfferConnectB3(BCallRef* call, const XString& ncpi) {
  PLCI* plci = BoundPlci();
  const CallPlciLinks& links = GetCallPlciLinks();
  if (plci == nullptr) {
    if (call) call->Release();
    return;
  }
  // The frame makes the bound PLCI the current one while connectB3Ind runs. It lies on this stack,
  // so it must be popped before returning.
  ContextFrame frame;
  ContextPlci* context = links.toContext ? links.toContext(plci) : nullptr;
  if (context) {
    PushContextPLCI(&frame, context);
  } else {
    PushContext(&frame);
  }
  if (links.connectB3Ind) links.connectB3Ind(plci, call, ncpi);
  PopContext(&frame);
}

// ---------------------------------------------------------------------------
// BCallRef

BCallRef::BCallRef(const char* name, int32_t b3Protocol) : MsgTarget(name, 0, 0), b3Protocol_(b3Protocol) {
  SetObjectName(name);
}

BCallRef::~BCallRef() { ncci_.Reset(); }

void BCallRef::Post(MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet) {
  // A derived MessageProc must call TookPost for each message posted here, or PostsOnTheirWay
  // stays true.
  PostCounted(this, sender, code, parameter, packet, &postsOnTheirWay_);
}

bool BCallRef::TakeLinkEvent(uint16_t, int32_t) { return false; }

uint32_t BCallRef::ConnectB3Req(const uint8_t*) { return 0; }
uint32_t BCallRef::DisconnectB3Req(const uint8_t*) { return 0; }
uint32_t BCallRef::ConnectB3Accept(const uint8_t*) { return 0; }
uint32_t BCallRef::ConnectB3Reject(const uint8_t*) { return 0; }
uint32_t BCallRef::DataB3Req(Packet*) { return 0; }
uint32_t BCallRef::ResetB3Req(const uint8_t*) { return kInfoB3NotSupportedForRequest; }

uint32_t BCallRef::GetNcpi(uint16_t value, uint8_t* buffer, size_t size, const uint8_t* ncpi) {
  if (buffer == nullptr || size == 0) return value;
  const size_t needed = StructSize(ncpi);
  if (ncpi == nullptr || needed > size) {
    buffer[0] = 0;  // an empty struct rather than a write past the buffer
  } else {
    std::memcpy(buffer, ncpi, needed);
  }
  return value;
}

// ---------------------------------------------------------------------------
// FacDescriptor

FacDescriptor::FacDescriptor(uint16_t selector, uint16_t function, uintptr_t request, uint16_t valueA,
                             uint16_t valueB)
    : RefObject("FacDescriptor"),
      selector_(selector),
      function_(function),
      request_(request),
      valueB_(valueB),
      valueA_(valueA) {
  AddRef();  // the creator's
  Trace(TRACE_TEXT, "Constructing FacDescriptor %p/%W/%W/%p", this, unsigned(selector), unsigned(function),
        request);
}

FacDescriptor::~FacDescriptor() {
  Trace(TRACE_TEXT, "Destructing FacDescriptor %p", this);
  owner_.Reset();
}

FacDescriptor* FacDescriptor::CreateOwned(uint16_t selector, uint16_t function, uintptr_t request,
                                          MessageMapBase* owner) {
  auto* descriptor = new (MORVANE_HERE) FacDescriptor(selector, function, request, 0, 0);
  if (descriptor) descriptor->owner_ = owner;
  return descriptor;
}

FacDescriptor* FacDescriptor::Copy(FacDescriptor* other) {
  if (other == nullptr) return nullptr;
  auto* copy = new (MORVANE_HERE)
      FacDescriptor(other->selector_, other->function_, other->request_, other->valueA_, other->valueB_);
  // The owner is copied before `other` is released, which may destroy it. The deadline is not
  // copied: the copy never expires until StartSupervision is called on it.
  if (copy) copy->owner_ = other->owner_;
  other->Release();
  return copy;
}

void FacDescriptor::Complete(Controller* controller, uint32_t value, std::span<const uint8_t> data) {
  if (MessageMapBase* owner = owner_.get()) owner->DispatchEvent(this, selector_, function_, controller, value, data);
  // This may destroy the descriptor, so an owner that needs it after DispatchEvent must take its
  // own reference there.
  Release();
}

void FacDescriptor::StartSupervision(uint32_t now, uint32_t ms) {
  // `ms` must stay below 2^24, about 4 hours 39 minutes, or Expired reports the deadline as passed
  // at once. A sum that wraps to 0, such as 0xFFFFFF00 + 0x100, becomes 1.
  deadline_ = now + ms;
  if (deadline_ == 0) deadline_ = 1;  // 0 means "not registered"
}

bool FacDescriptor::Expired(uint32_t now, uint32_t* remaining) const {
  if (deadline_ == 0) {
    if (remaining) *remaining = 0;
    return false;
  }
  // Ticks wrap: a deadline less than 2^24 ms ahead is still to come; one
  // that has been reached or lies behind has expired.
  const uint32_t left = deadline_ - now;
  // With deadline 0x10 and now 0xFFFFFFF0, the unsigned difference is 0x20, so 32 ms remain. At
  // now 0x11 it is 0xFFFFFFFF, which counts as expired.
  const bool waiting = left != 0 && left < 0x1000000;
  if (remaining) *remaining = waiting ? left : 0;
  return !waiting;
}

}  // namespace morvane
