/*
 * Drives the link through its states on demand and offers incoming calls to the applications.
 * SendFrame and RequestLink post a connect request and wait in kEstablishing; the link's answer
 * arrives in MessageProc, and LinkReady then tells the calls and flushes the queued frames. Each
 * posted frame raises busy_ until its confirmation lowers it, and at zero the idle timer starts,
 * whose expiry may release the link. The disconnect indication ends the cycle in OnLinkDown, which
 * gives up the self reference taken when the link left kIdle. Successful AddCallRef and
 * AddListener calls each need their matching removal, since each adds a reference.
 */
#include "morvane/signalling/dispatch.h"

#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"

namespace morvane {
namespace {

// Every living dispatcher, by address (not counted).
OrderedMap gLivingDispatchers;

uint64_t KeyOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

// Consumes the request's reference even though nothing is done with it, so the caller must not
// release it again after this answer. A null request gets the same answer.
uint32_t Unsupported(FacDescriptor* request) {
  if (request) request->Release();
  return kInfoSupplNotSupported;
}

// The Info record of the SETUP itself, which every PLCI that takes an
// incoming call receives after the SETUP's elements.
void ReportSetup(PLCI* plci) {
  if (!plci || !GetCallPlciLinks().infoInd) return;
  InfoRecord info;
  info.coding = kCodingEtsi;
  info.maskBit = 4;
  info.infoNumber = 0x8005;
  GetCallPlciLinks().infoInd(plci, info);
}

// The application layer reaches the line's dispatcher through its link table.
struct CapiLinksInstaller {
  // Runs during static initialisation, so the table is filled before any line exists. The
  // dynamic_cast makes a target that is null or no Dispatch a no-op for the listener functions.
  CapiLinksInstaller() {
    CapiSignallingLinks& links = SignallingLinks();
    links.addListener = [](MsgTarget* dispatch, Application* application) {
      if (auto* d = dynamic_cast<Dispatch*>(dispatch)) d->AddListener(application);
    };
    links.removeListener = [](MsgTarget* dispatch, Application* application) {
      if (auto* d = dynamic_cast<Dispatch*>(dispatch)) d->RemoveListener(application);
    };
    // A target that is no dispatcher gets the same answer as a protocol without InfoReq. The
    // result is cut to 16 bits, so an override's answer has to fit in them.
    links.dispatchInfoReq = [](MsgTarget* dispatch, const XString& facilityData) -> uint16_t {
      auto* d = dynamic_cast<Dispatch*>(dispatch);
      return d ? static_cast<uint16_t>(d->InfoReq(facilityData)) : kInfoSupplNotSupported;
    };
  }
} gCapiLinksInstaller;

}  // namespace

bool Dispatch::IsLiving(const void* object) { return object && gLivingDispatchers.Find(KeyOf(object)) != nullptr; }

// The address alone is not enough, as the heap may reuse it: if the dispatcher with serial 4 is
// gone and one with serial 5 now sits at its address, asking for serial 4 gives null. The pointer
// returned carries no reference of its own.
Dispatch* Dispatch::FindLiving(const void* object, uint32_t serial) {
  DriverLockGuard lock;
  auto* living = object ? static_cast<Dispatch*>(gLivingDispatchers.Find(KeyOf(object))) : nullptr;
  return living && living->serial_ == serial ? living : nullptr;
}

int32_t Dispatch::LivingCount() { return gLivingDispatchers.Count(); }

namespace {

// Unload, after the worker has ended: a dispatcher still living was never
// released (the heap's leak report lists its block); the registry forgets it
// so that it holds nothing of the heap that goes next.
void ForgetLivingDispatchers() {
  DriverLockGuard lock;
  for (OrderedMap::Node* it = gLivingDispatchers.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
    Trace(TRACE_TEXT, "%s %p still living at unload", static_cast<Dispatch*>(it->value)->ObjectName(), it->value);
  // The entries are bare pointers, so clearing releases no dispatcher.
  gLivingDispatchers.Clear();
}

}  // namespace

void Dispatch::InstallRegistry() { RegisterExitFunc(ForgetLivingDispatchers); }

Dispatch::Dispatch(Controller* controller, LayerObject* link, const char* name)
    : Layer3Object(name), controller_(controller), link_(link) {
  static uint32_t lastSerial = 0;
  // Incremented before use, so the first dispatcher gets 1 and the initial 0 of the field names
  // none.
  serial_ = ++lastSerial;
  gLivingDispatchers.Insert(KeyOf(this), this);
  if (!link_ && controller_) {
    // The result is either an info code or the new link; on an info code link_ stays null and the
    // dispatcher has no link to bind to.
    const ObjectOrInfo result = controller_->CreateDataLink(0xFF);
    if (!IsInfoResult(result)) link_ = ResultObject<LayerObject>(result);
  }
  if (link_) link_->SetUser(this);
  bound_ = true;
  // With '>' at 2, for example, the link is requested when 'D' is 0, or when 'D' is set and '<' is
  // nonzero; with '>' at 1 it is not. linkState_ stays kIdle here, which is why LinkReady also
  // accepts an indication in that state and takes the self reference then.
  if (controller_ && controller_->GetOption('>') > 1 &&
      (controller_->GetOption('D') == 0 || controller_->GetOption('<') != 0)) {
    // No sender: nothing may count this object before its creator does.
    PostMessage(link_.get(), nullptr, MSG_CONNECT_REQ, 0);
  }
}

// Leaves the registry and the link first, so that neither leads to an object already being torn
// down. The timer must stop too, because its callback holds a bare pointer to this object.
Dispatch::~Dispatch() {
  LeaveLink();
  DropQueuedFrames();
  idleTimer_.Stop();
  calls_.Clear();
  listeners_.Clear();
}

uint16_t Dispatch::FlagMask() const { return controller_ ? controller_->CallRefWord() : 0x81; }

// Any nonzero 'D' selects the 10000 ms period; otherwise, or without a controller, it is 500 ms.
uint32_t Dispatch::IdleMs() const {
  return controller_ && controller_->GetOption('D') ? kIdleNetworkMs : kIdleUserMs;
}

CallRef* Dispatch::FindCall(uint16_t key) const { return static_cast<CallRef*>(calls_.Find(key)); }

// ---- the link ------------------------------------------------------------------------

void Dispatch::TakeSelfReference() {
  if (holdsSelf_) return;
  holdsSelf_ = true;
  AddRef();
}

void Dispatch::DropSelfReference() {
  if (!holdsSelf_) return;
  // Cleared before Release, which may destroy the object; no member may be touched after it.
  // Callers that go on afterwards need a hold of their own.
  holdsSelf_ = false;
  Release();
}

// An idle dispatcher with nothing to serve on a line that switches its
// hardware off when unused lets go of its link.
bool Dispatch::MayForgetLink() const {
  return busy_ == 0 && calls_.IsEmpty() && listeners_.IsEmpty() && controller_ && controller_->GetOption('E') == 2;
}

// Works once per dispatcher: bound_ is set in the constructor alone, so a later call from the
// destructor does nothing. link_ itself is kept.
void Dispatch::LeaveLink() {
  if (!bound_) return;
  bound_ = false;
  gLivingDispatchers.Remove(KeyOf(this));
  // Another dispatcher may have become the link's user meanwhile, and its binding must not be
  // cleared.
  if (link_ && link_->User() == this) link_->SetUser(nullptr);
}

void Dispatch::DropQueuedFrames() {
  while (auto* frame = static_cast<Packet*>(pending_.Pop())) frame->Release();
}

void Dispatch::PostFrame(Packet* frame) {
  // Counted before posting and balanced by ReleaseBusy on MSG_DATA_CONF, so the link is not judged
  // idle while a frame is under way.
  AddBusy();
  PostPacket(link_.get(), this, MSG_DATA_REQ, frame);
}

void Dispatch::SendFrame(Packet* frame, bool front) {
  if (frame == nullptr) return;
  // Keeps the frame alive through the whole call and lets go of a fresh packet that the queue
  // could not take.
  RefPtr<Packet> hold(frame);
  switch (linkState_) {
    case kIdle:
      TakeSelfReference();
      [[fallthrough]];
    // A link still being released is requested again at once. No self reference is taken here,
    // since the one from the earlier establishment is still held.
    case kReleasing:
      PostMessage(link_.get(), this, MSG_CONNECT_REQ, 0);
      linkState_ = kEstablishing;
      [[fallthrough]];
    case kEstablishing:
      // The queue stores a bare pointer, so its reference is added only when the push succeeded;
      // FlushQueue or DropQueuedFrames releases it.
      if (front ? pending_.PushFront(frame) : pending_.PushBack(frame)) frame->AddRef();
      break;
    case kUp:
      PostFrame(frame);  // stops the idle timer (AddBusy)
      break;
  }
}

void Dispatch::RequestLink(CallRef* call) {
  switch (linkState_) {
    case kIdle:
      TakeSelfReference();
      [[fallthrough]];
    case kReleasing:
      PostMessage(link_.get(), this, MSG_CONNECT_REQ, 0);
      linkState_ = kEstablishing;
      break;
    case kUp:
      PostMessage(call, this, MSG_CONNECT_IND, 0);
      break;
    // While establishing there is nothing to do: FlushQueue sends kEventLinkUp to every registered
    // call once the link is up.
    default:
      break;
  }
}

void Dispatch::ReportTei(CallRef* call) {
  if (link_ && call) link_->ReportState(call);
}

void Dispatch::LinkReady() {
  if (linkState_ == kIdle) {
    TakeSelfReference();
  } else if (linkState_ != kEstablishing) {
    return;
  }
  // Must precede FlushQueue, whose loop runs only in kUp. A frame that a call sends from its
  // link-up event is therefore posted directly, ahead of those still queued.
  linkState_ = kUp;
  FlushQueue();
}

void Dispatch::FlushQueue() {
  ForEachCall([](CallRef* call) { call->OnEvent(kEventLinkUp, 0, nullptr); });
  // A call may have lost the link again meanwhile; what still waits then
  // waits for the next establishment.
  while (linkState_ == kUp) {
    auto* frame = static_cast<Packet*>(pending_.Pop());
    if (frame == nullptr) break;
    PostFrame(frame);
    // Gives back the queue's reference, which has to last until PostFrame has handed the frame on.
    frame->Release();
  }
}

void Dispatch::OnLinkDown(int32_t reason) {
  if (linkState_ != kIdle) {
    linkState_ = kIdle;
    ForEachCall([reason](CallRef* call) { call->OnEvent(kEventLinkDown, static_cast<uint16_t>(reason), nullptr); });
    // Asked after the calls have heard the event, because they may leave the map while handling it
    // and so make the dispatcher free to go.
    if (MayForgetLink()) LeaveLink();
    DropQueuedFrames();
    DropSelfReference();
    return;
  }
  // Already idle: the calls are not told again and no self reference is dropped, just leftover
  // frames.
  DropQueuedFrames();
}

void Dispatch::MessageProc(Message* message) {
  // Handling a disconnect can drop the last reference; the hold delays destruction until the
  // switch is done.
  RefPtr<Dispatch> hold(this);
  switch (message->code) {
    case MSG_CONNECT_IND:
      // An indication in kReleasing is ignored, so a link that comes up late does not cancel the
      // release already asked for.
      if (linkState_ == kIdle || linkState_ == kEstablishing) LinkReady();
      break;
    case MSG_DISCONNECT_REQ:
      if (linkState_ == kEstablishing || linkState_ == kUp) {
        // The self reference stays until the link confirms with MSG_DISCONNECT_IND; frames sent
        // before that start a new establishment.
        PostMessage(link_.get(), this, MSG_DISCONNECT_REQ, 0);
        linkState_ = kReleasing;
      }
      break;
    case MSG_DISCONNECT_IND:
      OnLinkDown(message->parameter);
      break;
    case MSG_DATA_CONF:
      ReleaseBusy();
      break;
    case MSG_DATA_IND:
      if (message->packet) OnFrame(message->packet);
      break;
    default:
      break;
  }
}

void Dispatch::OnFrame(Packet*) {}

// ---- the idle timer ----------------------------------------------------------------

void Dispatch::IdleTimerCallback(void* self) { static_cast<Dispatch*>(self)->OnIdleTimer(); }

void Dispatch::RestartIdleTimer() { idleTimer_.Start(IdleMs(), this, &Dispatch::IdleTimerCallback); }

void Dispatch::AddBusy() {
  idleTimer_.Stop();
  ++busy_;
}

void Dispatch::ReleaseBusy() {
  // A confirmation without a counted frame leaves the count at 0 instead of wrapping the unsigned
  // value to 65535.
  if (busy_ > 0) --busy_;
  if (busy_ == 0) RestartIdleTimer();
}

void Dispatch::OnIdleTimer() {
  RefPtr<Dispatch> hold(this);
  const bool layer2Kept = controller_ && controller_->GetOption('>') != 0;
  const bool highZ = controller_ && controller_->GetOption('E') == 2;
  // Registered calls or unconfirmed frames always prevent the release. With '>' nonzero the link
  // normally stays up, but 'E' at 2 and no listeners release it all the same: '>' = 1, 'E' = 2
  // with one listener keeps it, and once that listener is gone the next expiry lets it go.
  if ((linkState_ == kEstablishing || linkState_ == kUp) && busy_ == 0 &&
      ((calls_.IsEmpty() && !layer2Kept) || (calls_.IsEmpty() && listeners_.IsEmpty() && highZ))) {
    linkState_ = kReleasing;
    PostMessage(link_.get(), this, MSG_DISCONNECT_REQ, 0);
  } else if (linkState_ == kIdle && MayForgetLink()) {
    LeaveLink();
  }
}

// ---- calls and listeners --------------------------------------------------------------

namespace {

// A call in the map holds the dispatcher; a value the map had no room for
// (or that is taken) registers nothing.
int32_t CountRegistration(Dispatch& dispatcher, bool inserted, int32_t value) {
  if (!inserted) return -1;
  dispatcher.AddRef();
  return value;
}

}  // namespace

int32_t Dispatch::AddCallRef(int32_t value, CallRef* call) {
  if (call == nullptr) return -1;
  if (value < 0) {
    const uint32_t first = FlagMask();
    // Mask 0x81 has flag bit 0x80, giving candidates 0x81 to 0xFF, 127 in all; mask 0x8001 gives
    // 0x8001 to 0xFFFF. The value with only the flag bit set is never handed out.
    const uint32_t limit = static_cast<uint32_t>(FlagBit()) * 2;
    uint32_t candidate = first;
    // Continues after the last value given, so a freed value is not reused at once. After 0xFF the
    // next is 0x100, which fails the limit test and starts again at 0x81. ConformanceTest makes
    // every search begin at the lowest value.
    if (!ConformanceTest && static_cast<uint32_t>(nextCallRef_) >= first &&
        static_cast<uint32_t>(nextCallRef_) < limit) {
      candidate = static_cast<uint32_t>(nextCallRef_);
    }
    // Every value of the range is tried once; a full range gives none. The
    // try is the insertion itself: one descent of the map for a free value.
    for (uint32_t tries = limit - first; tries > 0; --tries) {
      const OrderedMap::Presence presence = calls_.InsertIfAbsent(candidate, call);
      // Not inserted and nothing there means the map had no room, so trying further values is
      // pointless; CountRegistration turns this into -1.
      if (presence.inserted || presence.existing == nullptr) {
        nextCallRef_ = static_cast<int32_t>(candidate + 1);
        return CountRegistration(*this, presence.inserted, static_cast<int32_t>(candidate));
      }
      candidate = candidate + 1 >= limit ? first : candidate + 1;
    }
    Trace(TRACE_TEXT, "%s %p: no free call reference", ObjectName(), this);
    return -1;
  }
  return CountRegistration(*this, calls_.InsertIfAbsent(static_cast<uint16_t>(value), call).inserted, value);
}

void Dispatch::RemoveCallRef(uint16_t value, CallRef* call) {
  RefPtr<Dispatch> hold(this);
  // Each side sends the opposite flag: with flag bit 0x80, a value of 0x01 removes the entry
  // registered as 0x81.
  const uint64_t key = static_cast<uint16_t>(value ^ FlagBit());
  // Without a call, whichever call holds the value is removed.
  if (call ? calls_.RemoveIf(key, call) : calls_.Remove(key)) Release();
  // Restarted even with frames outstanding; OnIdleTimer then finds busy_ nonzero and does nothing,
  // and the last confirmation starts the timer anew.
  RestartIdleTimer();
}

void Dispatch::AddListener(Application* application) {
  // A second registration of the same application adds no reference, matching the single Release
  // in RemoveListener.
  if (application == nullptr || !listeners_.InsertIfAbsent(KeyOf(application), application).inserted) return;
  AddRef();
}

void Dispatch::RemoveListener(Application* application) {
  RefPtr<Dispatch> hold(this);
  if (application && listeners_.Remove(KeyOf(application))) Release();
  RestartIdleTimer();
}

bool Dispatch::OfferCall(CallRef* call, const uint8_t* elements, uint16_t length, ServiceRecord& service,
                         NumberRecord& numbers, CallParams& params) {
  // True means that no further digits are awaited, so the caller is not left waiting for an offer
  // that cannot be made.
  if (!controller_ || !call) return true;
  uint16_t match = controller_->MapInbound(numbers);
  // Once sending is complete no more digits can follow, so the 12 that would make this function
  // answer false becomes 13.
  if (match == 12 && params.sendingComplete != 0) match = 13;

  // The applications, held for the offer: none goes away meanwhile, and each
  // is signalled once for the whole offer.
  Queue offered;
  for (OrderedMap::Node* it = listeners_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    auto* application = static_cast<Application*>(it->value);
    // An application that the queue has no room for is left out of this offer, and neither its
    // reference nor its busy count is raised.
    if (!offered.PushBack(application)) continue;
    application->AddRef();
    application->EnterBusy();
  }
  const uint32_t count = offered.Count();
  for (uint32_t i = 0; i < count; ++i) {
    // Each goes from the front to the back, node and all, for the release
    // below: after the round the queue is as it was.
    auto* application = static_cast<Application*>(offered.MoveFrontTo(&offered));
    if (controller_->CAPIAnnahme(match, application, numbers)) {
      // A null PLCI means this application gets no further reports. Otherwise the call reference
      // goes first, then the SETUP's elements, and the record of the SETUP itself last.
      if (PLCI* plci = application->ConnectInd(controller_.get(), call, &service, &numbers, &params)) {
        call->ReportCallReference(plci);
        call->DispatchIEsFor(elements, length, plci);
        ReportSetup(plci);
      }
    }
  }
  while (auto* application = static_cast<Application*>(offered.Pop())) {
    // Ends the EnterBusy above while the reference is still held; the order matters, as the
    // Release after it may free the application.
    application->ReleaseWithNotify();
    application->Release();
  }
  return match != 12;
}

// ---- requests the protocols implement ----------------------------------------------------

CallRef* Dispatch::CreateCallRef() { return nullptr; }
uint32_t Dispatch::InfoReq(const XString&) { return kInfoSupplNotSupported; }
uint32_t Dispatch::CfActivateReq(FacDescriptor* r, const DiversionArgs&) { return Unsupported(r); }
uint32_t Dispatch::CfDeactivateReq(FacDescriptor* r, const DiversionArgs&) { return Unsupported(r); }
uint32_t Dispatch::CfInterrogateParametersReq(FacDescriptor* r, const DiversionArgs&) { return Unsupported(r); }
uint32_t Dispatch::CfInterrogateNumbersReq(FacDescriptor* r) { return Unsupported(r); }
uint32_t Dispatch::CcbsRequestReq(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcbsDeactivateReq(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcbsInterrogateReq(FacDescriptor* r, uint16_t, const XString&) { return Unsupported(r); }
uint32_t Dispatch::CcbsStatusResp(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::MwiActivateReq(FacDescriptor* r, const MwiArgs&) { return Unsupported(r); }
uint32_t Dispatch::MwiDeactivateReq(FacDescriptor* r, const MwiArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcnrRequestReq(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcnrInterrogateReq(FacDescriptor* r, uint16_t, const XString&) { return Unsupported(r); }
uint32_t Dispatch::NetworkResultResp(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CfInterrogateParametersResp(FacDescriptor* r, uint16_t, const FacilityList&) {
  return Unsupported(r);
}
uint32_t Dispatch::CfInterrogateNumbersResp(FacDescriptor* r, uint16_t, const FacilityList&) { return Unsupported(r); }
uint32_t Dispatch::CfActivationNotifyReq(FacDescriptor* r, const DiversionArgs&) { return Unsupported(r); }
uint32_t Dispatch::CfDeactivationNotifyReq(FacDescriptor* r, const DiversionArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcbsEraseCallLinkageIdReq(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcbsStatusReq(FacDescriptor* r, const CcbsArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcbsRemoteUserFreeReq(FacDescriptor* r, const CcbsArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcbsBFreeReq(FacDescriptor* r, const CcbsArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcbsEraseReq(FacDescriptor* r, const CcbsArgs&) { return Unsupported(r); }
uint32_t Dispatch::CcbsStopAlertingReq(FacDescriptor* r, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcbsRequestResp(FacDescriptor* r, uint16_t, uint16_t, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcbsInterrogateResp(FacDescriptor* r, uint16_t, uint16_t, const FacilityList&) {
  return Unsupported(r);
}
uint32_t Dispatch::CcnrRequestResp(FacDescriptor* r, uint16_t, uint16_t, uint16_t) { return Unsupported(r); }
uint32_t Dispatch::CcnrInterrogateResp(FacDescriptor* r, uint16_t, uint16_t, const FacilityList&) {
  return Unsupported(r);
}

}  // namespace morvane
