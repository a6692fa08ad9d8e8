// ExternalDSS1: the supplementary services a user-role call asks of the
// network. Hold, retrieve and suspend run one at a time as the call's
// pending request through the state machine; a QSIG line has no HOLD
// message and tells the peer by NOTIFY (the call then acts as if the
// acknowledgement had come 10 ms later); a VN4 line dials its network's
// facility codes. Three-party, MCID and the conference requests are ROSE
// invocations registered with the dispatcher, which completes them with
// the network's answer. Received NOTIFY messages become the
// supplementary-service notifications of the PLCIs.
#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/adapter/samples.h"
#include "morvane/orlune/timer.h"
#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/ie.h"
#include "morvane/orlune/trace.h"
#include "morvane/capi/capiinfo.h"

namespace morvane {

using namespace dss1;

namespace {

using Event = ExternalDSS1Base::Event;
constexpr uint16_t EventCode(Event event) { return static_cast<uint16_t>(event); }

constexpr uint32_t kDChanProtQsig = 9;
constexpr uint32_t kDChanProtVn4 = 17;
constexpr uint32_t kSsNotAllowed = 0x3010;
constexpr uint16_t kCauseNoCircuit = 0x34A2;

constexpr uint16_t kOpMcid = 11;
constexpr uint16_t kOpImplicitTransfer = 14;
constexpr uint16_t kOpTransferLinkId = 27;
constexpr uint16_t kOpThreePartyBegin = 12;
constexpr uint16_t kOpThreePartyEnd = 13;

// The network-specific facilities element with a VN4 code (no network
// identification).
constexpr uint8_t kVn4Hold[] = {0x20, 0x05, 0x00, '*', '2', '5', '#'};
constexpr uint8_t kVn4Retrieve[] = {0x20, 0x05, 0x00, '*', '2', '6', '#'};
constexpr uint8_t kVn4Transfer[] = {0x20, 0x05, 0x00, '*', '2', '8', '#'};
// Notification indicator: remote hold, remote retrieval.
constexpr uint8_t kRemoteHold[] = {0x27, 0x01, 0xF9};
constexpr uint8_t kRemoteRetrieval[] = {0x27, 0x01, 0xFA};
// Channel identification: any channel.
constexpr uint8_t kAnyChannel[] = {0x83};
constexpr uint8_t kSetupType[] = {kSetup};

// A notification description (without its extension bit) and the
// supplementary-service function it is reported as.
struct NotificationRow {
  uint8_t description;
  uint16_t function;
};
constexpr NotificationRow kNotificationRows[] = {
    {0x00, 0x8002}, {0x01, 0x8003}, {0x0B, 0x8004}, {0x42, 0x800B}, {0x43, 0x800C}, {0x68, 0x8005},
    {0x69, 0x8009}, {0x6A, 0x800A}, {0x79, 0x8000}, {0x7A, 0x8001}, {0x7B, 0x8004},
};
constexpr uint16_t kNotificationConference = 0x8017;

void Notify(CallRef* call, uint16_t function, const char* format, const XString& element) {
  BroadcastEvent1TR6(call, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, function, 0, 0, 0), 0,
                     format, element.Struct());
}

// The call transfer while the link identification is fetched on the first
// call: its answer decides how the transfer goes on the other call (with
// the link identification, as implicit transfer when the line falls back,
// or the request completes with the refusal).
class EctLinkRequest : public FacDescriptor {
 public:
  EctLinkRequest(FacDescriptor* request, ExternalDSS1* other, bool fallback)
      : FacDescriptor(request->Selector(), request->Function(), request->Request(), request->ValueA(),
                      request->ValueB()),
        request_(request),
        other_(other),
        fallback_(fallback) {
    Trace(TRACE_TEXT, "Constructing EctLinkRequest %p", this);
  }

  void Complete(Controller* controller, uint32_t value, std::span<const uint8_t> data) override {
    RefPtr<EctLinkRequest> self(this);
    Release();  // the completion's reference
    if (done_ || !request_) return;
    done_ = true;
    FacDescriptor* request = std::exchange(request_, nullptr);
    uint32_t linkId = 0;
    if (other_->Ended()) {
      // The other call is gone meanwhile: nothing is left to transfer.
      request->Complete(controller, kSsNotAllowed, {});
    } else if (value == 0 && LinkIdOf(data, &linkId)) {
      const uint32_t info = other_->ExplicitTransfer(request, linkId);
      if (info != 0) Trace(TRACE_TEXT, "EctLinkRequest: explicit transfer refused %W", info);
    } else if (value != 0 && fallback_) {
      other_->ImplicitTransfer(request);
    } else {
      request->Complete(controller, value ? value : kInfoSupplNotSupported, data);
    }
  }

 protected:
  ~EctLinkRequest() override {
    Trace(TRACE_TEXT, "Destructing EctLinkRequest %p", this);
    if (request_) request_->Release();
  }

 private:
  // The INTEGER of a return result {invoke id, SEQUENCE {operation,
  // INTEGER}}, read inside the component.
  static bool LinkIdOf(std::span<const uint8_t> component, uint32_t* linkId) {
    const uint8_t* at = component.data();
    const uint8_t* end = at + component.size();
    BerElement outer, id, sequence, operation, integer;
    if (!ReadBerElement(at, end, &outer) || outer.tag != kTagReturnResult) return false;
    if (!ReadBerElement(outer.contents, outer.end, &id) || id.tag != kBerInteger) return false;
    if (!ReadBerElement(id.end, outer.end, &sequence) || sequence.tag != kBerSequence) return false;
    if (!ReadBerElement(sequence.contents, sequence.end, &operation)) return false;
    if (!ReadBerElement(operation.end, sequence.end, &integer) || integer.tag != kBerInteger) return false;
    *linkId = BerUnsigned(integer);
    return true;
  }

  FacDescriptor* request_;  // counted
  RefPtr<ExternalDSS1> other_;
  bool fallback_;
  bool done_ = false;
};

// CallDeflection {deflectionAddress, presentationAllowedDivertedToUser}.
const uint8_t* EncodeCallDeflection(const XString& number, const XString& subaddress, bool presentation) {
  FacilityEncoder encoder;
  if (BeginInvoke(&encoder, kOpCallDeflection, 0) == nullptr) return FinishEncoder(&encoder);
  encoder.Open(kBerSequence);
  encoder.position = EncodeAddressFromStructs(encoder.position, encoder.End(), number, subaddress);
  encoder.position = EncodeByte(encoder.position, encoder.End(), 0x01, presentation ? 0xFF : 0x00);
  encoder.Pop();
  return FinishEncoder(&encoder);
}

// The QSIG operations of the transfer, by table index.
constexpr uint16_t kOpTransferIdentify = 54;
constexpr uint16_t kOpTransferAbandon = 55;
constexpr uint16_t kOpTransferInitiate = 56;
constexpr uint16_t kOpTransferActive = 57;
constexpr uint16_t kOpTransferCompleteQsig = 58;
constexpr uint16_t kOpTransferJoin = 64;
constexpr uint32_t kIdentifyMs = 10000;
constexpr uint32_t kInitiateMs = 50000;
constexpr uint32_t kJoinMs = 1000;
constexpr uint16_t kCauseTransferred = 0x3490;
constexpr uint16_t kInfoTransferred = 0x8045;

// QSIG's DummyArg: the NULL an operation without data still carries.
uint8_t* WriteNull(uint8_t* out, const uint8_t* end, const void*) { return EncodeEmpty(out, end, kBerNull); }

// Raw bytes (an argument received in a result, passed on as it came).
struct RawArgument {
  const uint8_t* bytes;
  size_t length;
};
uint8_t* WriteRaw(uint8_t* out, const uint8_t* end, const void* context) {
  const auto* raw = static_cast<const RawArgument*>(context);
  return CopyBytes(out, end, raw->bytes, raw->length);
}

// CTActiveArg {connectedAddress, connectedName}: the Connected number of
// the CONNECT as a Party Number struct {1, octet 3, octet 3a, digits} (without
// one the number is not available due to interworking) and the connected
// name the CONNECT carried, when it carried one.
struct TransferActive {
  XString number;
  NameRecord name;
};
uint8_t* WriteTransferActive(uint8_t* out, const uint8_t* end, const void* context) {
  const auto* active = static_cast<const TransferActive*>(context);
  uint8_t* start = out;
  if (active->number.IsEmpty()) {
    if (end - out < 2) return nullptr;
    *out++ = kBerSequence;
    *out++ = 0;
    out = EncodeEmpty(out, end, 0x82);
  } else {
    out = EncodePresentedNumberScreenedFromStruct(out, end, active->number, kBerSequence);
  }
  // The name goes inside the sequence, behind the address.
  if (out != nullptr && active->name.decoded) out = EncodeName(active->name, out, end);
  if (out == nullptr || out - start - 2 > int(kMaxBerLength)) return nullptr;
  start[1] = uint8_t(out - start - 2);
  return out;
}

// The Party Number struct of a Connected number element's contents.
XString PartyStructOfConnected(const XString& contents) {
  if (contents.IsEmpty()) return XString();
  const uint8_t octet3 = contents.CharAt(0);
  const bool has3a = (octet3 & 0x80) == 0 && contents.Length() >= 2;
  const uint8_t head[] = {1, uint8_t(octet3 | 0x80), has3a ? uint8_t(contents.CharAt(1) | 0x80) : uint8_t(0x80)};
  XString number = XString::FromBytes(head, sizeof head);
  const size_t skip = has3a ? 2 : 1;
  if (contents.Length() > skip) number.Append(contents.Data() + skip, contents.Length() - skip);
  return number;
}

// CTCompleteArg {endDesignation, redirectionNumber, redirectionName (the
// other party's name, when known), callStatus answered}.
struct TransferComplete {
  uint8_t endDesignation;
  PresentedNumberRecord number;
  NameRecord name;
};
uint8_t* WriteTransferComplete(uint8_t* out, const uint8_t* end, const void* context) {
  const auto* complete = static_cast<const TransferComplete*>(context);
  if (out == nullptr || end - out < 2) return nullptr;
  uint8_t* start = out;
  *out++ = kBerSequence;
  *out++ = 0;
  out = EncodeByte(out, end, kBerEnumerated, complete->endDesignation);
  out = EncodePresentedNumberScreened(complete->number, out, end);
  if (out != nullptr && complete->name.decoded) out = EncodeName(complete->name, out, end);
  out = EncodeByte(out, end, kBerEnumerated, 0);
  if (out == nullptr || out - start - 2 > int(kMaxBerLength)) return nullptr;
  start[1] = uint8_t(out - start - 2);
  return out;
}

// A CAPI number struct {octet 3, octet 3a, digits} as a Party Number
// struct {1, octet 3, octet 3a, digits}; empty without digits.
XString PartyStructOfCapiNumber(const XString& capi) {
  if (capi.Length() < 3) return XString();
  const uint8_t head[] = {1, uint8_t(capi.CharAt(0) | 0x80), uint8_t(capi.CharAt(1) | 0x80)};
  XString number = XString::FromBytes(head, sizeof head);
  number.Append(capi.Data() + 2, capi.Length() - 2);
  return number;
}

// callRerouteing {reason cfu, called address, counter 1, the call's BC,
// HLC and LLC, last rerouteing number [1], subscription option [2] 2,
// calling number [4], calling name [5] when the call came with one}: a
// QSIG PBX's call deflection.
constexpr uint16_t kOpCallRerouteingQsig = 59;
struct Rerouteing {
  const XString& number;
  const XString& subaddress;
  const ServiceRecord& service;
  XString lastNumber;     // Party Number structs
  XString callingNumber;
  NameRecord callingName;
};
uint8_t* WriteRerouteing(uint8_t* out, const uint8_t* end, const void* context) {
  const auto* r = static_cast<const Rerouteing*>(context);
  if (out == nullptr || end - out < 2) return nullptr;
  uint8_t* start = out;
  *out++ = kBerSequence;
  *out++ = 0;
  out = EncodeByte(out, end, kBerEnumerated, 1);
  out = EncodeAddressFromStructs(out, end, r->number, r->subaddress);
  out = EncodeInteger(out, end, 1);
  out = EncodeQ931InfoElement(out, end, r->service.bc, r->service.hlc, r->service.llc);
  out = EncodePresentedNumberUnscreenedFromStruct(out, end, r->lastNumber, 0xA1);
  out = EncodeByte(out, end, 0x82, 2);
  out = EncodePresentedNumberScreenedFromStruct(out, end, r->callingNumber, 0xA4);
  if (out != nullptr) out = EncodeNameTagged(r->callingName, out, end, 0xA5);
  if (out == nullptr || out - start - 2 > int(kMaxBerLength)) return nullptr;
  start[1] = uint8_t(out - start - 2);
  return out;
}

// The explicit call transfer of a QSIG line: by rerouting (identify on
// the secondary call, initiate on the primary, the peer's answers read
// here before the calls see them), or by joining the two calls' B channels
// here. It holds itself and both calls while it runs and sees every
// message either call receives.
class CallTransferQSIG : public RefObject, public CallInterceptor {
 public:
  CallTransferQSIG(FacDescriptor* request, ExternalDSS1* call, ExternalDSS1* other)
      : RefObject("CallTransferQSIG"), request_(request) {
    Trace(TRACE_TEXT, "Constructing CallTransferQSIG %p", this);
    AddRef();  // its own, until the transfer ends
    const bool delivered = call->CallState() == uint8_t(ExternalDSS1Base::State::CallDelivered);
    cr1_ = RefPtr<ExternalDSS1>(delivered ? other : call);
    cr2_ = RefPtr<ExternalDSS1>(delivered ? call : other);
    cr1_->SetInterceptor(this);
    cr2_->SetInterceptor(this);
    if (cr1_->TransferType() > 1) {
      Join();
      return;
    }
    invoke_ = cr2_->SendQsigInvoke(kOpTransferIdentify, 2, WriteNull, nullptr);
    timer_.Start(kIdentifyMs, this, &CallTransferQSIG::TimerCallback);
    state_ = 2;
  }

  bool InterpretData(ExternalDSS1* call, uint16_t key, const uint8_t* elements, uint16_t length) override {
    RefPtr<CallTransferQSIG> hold(this);
    ExternalDSS1* partner = call == cr1_.get() ? cr2_.get() : cr1_.get();
    Trace(TRACE_TEXT, "CallTransferQSIG::InterpretData(cr=%p, cmd=%W), m_cr1=%p, m_cr2=%p", call, key, cr1_.get(),
          cr2_.get());
    if (FindIE(elements, length, kIeFacility) && !Answer(elements, length)) return false;
    if (key == Key(kConnect) && call == cr2_.get() && state_ == 1) {
      ConnectedOnSecondary(elements, length);
      return true;
    }
    if (key == Key(kDisconnect) || key == Key(kRelease)) {
      End(call, CauseValueOf(elements, length, kReasonLayer3));
      return true;
    }
    if ((key == Key(kFacility) || key == Key(kNotify)) && partner != nullptr) {
      // What one side says goes on to the other, unchanged.
      partner->SendOnCall(uint8_t(key & 0xFF), XString::FromBytes(elements, length));
      return false;
    }
    return true;
  }

  void OnCallCleared(ExternalDSS1* call) override {
    RefPtr<CallTransferQSIG> hold(this);
    End(call, kReasonLayer3);
  }

 protected:
  ~CallTransferQSIG() override {
    Trace(TRACE_TEXT, "Destructing CallTransferQSIG %p", this);
    timer_.Stop();
    if (request_) request_->Release();
  }

 private:
  // A component answering the last invocation: the transfer goes on by it
  // and the message goes no further (false).
  bool Answer(const uint8_t* elements, uint16_t length) {
    ComponentIterator it;
    ComponentIterator::InitOnMessage(&it, elements, length);
    if (!it.Next()) return true;
    const uint8_t tag = it.componentTag >= kTagInvoke && it.componentTag <= kTagReject ? it.componentTag : 0xFF;
    Trace(TRACE_TEXT, "  Fac: m_invoke=%W, FacInvoke=%W, code=%B, state=%d", unsigned(invoke_),
          unsigned(uint16_t(it.invokeId)), unsigned(tag), int(state_));
    if (invoke_ < 0 || tag == kTagInvoke || it.invokeId != invoke_) return true;
    if (tag == kTagReturnResult && state_ == 2) {
      // The rerouting number and call identity the secondary's PINX gave.
      BerElement sequence, operation;
      RawArgument argument{nullptr, 0};
      if (ReadBerElement(it.argument, it.componentEnd, &sequence) && sequence.tag == kBerSequence &&
          ReadBerElement(sequence.contents, sequence.end, &operation)) {
        argument = {operation.end, size_t(sequence.end - operation.end)};
      }
      invoke_ = cr1_->SendQsigInvoke(kOpTransferInitiate, 2, argument.length ? WriteRaw : nullptr, &argument);
      timer_.Start(kInitiateMs, this, &CallTransferQSIG::TimerCallback);
      state_ = 3;
    } else if (tag == kTagReturnError || tag == kTagReject) {
      if (state_ == 3 && cr2_) cr2_->SendQsigInvoke(kOpTransferAbandon, 0, WriteNull, nullptr);
      if (state_ == 2 || state_ == 3) {
        timer_.Stop();
        Join();
      }
    }
    return false;
  }

  // The secondary call answered while the join waited for it.
  void ConnectedOnSecondary(const uint8_t* elements, uint16_t length) {
    TransferActive connected{PartyStructOfConnected(Contents(elements, length, kIeConnectedNumber)), {}};
    NumberRecord names;
    cr2_->ExtractNames(elements, length, &names);
    connected.name = NameOfParty(names.parties[NumberRecord::kConnectedParty]);
    cr1_->SendQsigInvoke(kOpTransferActive, 2, WriteTransferActive, &connected);
    state_ = 0;
    // The join timer that ran out while the call was alerting left the
    // join to this CONNECT.
    if (!timer_.Pending()) Connect();
  }

  // Transfer by join: the peers are told, the calls joined after 1 s.
  void Join() {
    if (cr1_->TransferType() == 1) {
      Complete(kReasonLayer3);
      Drop();
      return;
    }
    state_ = cr2_->CallState() == uint8_t(ExternalDSS1Base::State::CallDelivered) ? 1 : 0;
    timer_.Start(kJoinMs, this, &CallTransferQSIG::TimerCallback);
    if (cr1_->remoteParty.number.decoded && cr2_->remoteParty.number.decoded) {
      TellComplete(cr1_.get(), 0, cr2_.get());
      TellComplete(cr2_.get(), 1, cr1_.get());
    }
    cr1_->SendQsigInvoke(kOpTransferJoin, 0, WriteNull, nullptr);
    if (state_ == 1) cr1_->ReportTransferred();
  }

  static void TellComplete(ExternalDSS1* call, uint8_t endDesignation, ExternalDSS1* other) {
    TransferComplete complete{endDesignation, {}, NameOfParty(other->RemoteName())};
    complete.number.decoded = 1;
    complete.number.number = other->remoteParty.number;
    const bool held = call->CallState() == uint8_t(ExternalDSS1Base::State::CallHeld);
    call->SendQsigInvoke(kOpTransferCompleteQsig, 0, WriteTransferComplete, &complete,
                         held ? XString::FromBytes(kRemoteRetrieval, sizeof kRemoteRetrieval) : XString());
  }

  // The B channels are joined and both calls handed on.
  void Connect() {
    Complete(0);
    for (ExternalDSS1* call : {cr1_.get(), cr2_.get()}) {
      if (call->CallState() == uint8_t(ExternalDSS1Base::State::CallHeld))
        call->SendOnCall(kNotify, XString::FromBytes(kRemoteRetrieval, sizeof kRemoteRetrieval));
      if (!call->Transferred()) call->ReportTransferred();
    }
    ConnectChannels(cr1_->ChannelObject(), 3, cr2_->ChannelObject(), 3);
  }

  void OnTimer() {
    RefPtr<CallTransferQSIG> hold(this);
    switch (state_) {
      case 0:
        if (cr1_ && cr2_) Connect();
        break;
      case 2:
      case 3:
        if (cr2_) cr2_->SendQsigInvoke(kOpTransferAbandon, 0, WriteNull, nullptr);
        Join();
        break;
      default:
        break;
    }
  }
  static void TimerCallback(void* self) { static_cast<CallTransferQSIG*>(self)->OnTimer(); }

  // A call clears: the transfer is over. While the identify is unanswered
  // nothing was transferred: it failed with the clearing's cause. A joined
  // partner, whose PLCI let go of it at the join, is cleared with it: no
  // one else would ever end it.
  void End(ExternalDSS1* cleared, uint16_t cause) {
    timer_.Stop();
    if (!cr1_ || !cr2_) return;
    Complete(state_ == 2 ? (IsNetworkCause(cause) ? cause : uint16_t(kReasonLayer3)) : 0);
    DisconnectChannels(cr1_->ChannelObject(), cr2_->ChannelObject());
    RefPtr<ExternalDSS1> partner(cleared == cr1_.get() ? cr2_ : cr1_);
    Drop();
    if (partner && partner.get() != cleared && partner->Transferred()) partner->ClearAfterJoin();
  }

  void Complete(uint32_t value) {
    if (FacDescriptor* request = std::exchange(request_, nullptr))
      request->Complete(cr1_ ? cr1_->GetController() : nullptr, value, {});
  }

  // Both calls let go; the object ends with its own reference.
  void Drop() {
    timer_.Stop();
    state_ = 0;
    RefPtr<ExternalDSS1> first = std::move(cr1_);
    RefPtr<ExternalDSS1> second = std::move(cr2_);
    if (first && first->Interceptor() == this) first->SetInterceptor(nullptr);
    if (second && second->Interceptor() == this) second->SetInterceptor(nullptr);
    if (held_) {
      held_ = false;
      Release();
    }
  }

  FacDescriptor* request_;  // counted, completed once
  RefPtr<ExternalDSS1> cr1_;
  RefPtr<ExternalDSS1> cr2_;
  CallbackTimer timer_;
  int32_t invoke_ = -1;
  uint16_t state_ = 0;
  bool held_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------
// The variants of the line

void ExternalDSS1Base::SendHoldRequest() {
  switch (LineOption('B')) {
    case kDChanProtQsig:
      SendElements(kNotify, kRemoteHold, sizeof kRemoteHold);
      StartAcknowledge(EventCode(Event::HoldAcknowledge));
      break;
    case kDChanProtVn4:
      SendElements(kFacility, kVn4Hold, sizeof kVn4Hold);
      break;
    default:
      SendElements(kHold, nullptr, 0);
      break;
  }
}

void ExternalDSS1Base::SendRetrieveRequest(const uint8_t* elements, uint16_t length) {
  switch (LineOption('B')) {
    case kDChanProtQsig:
      SendElements(kNotify, kRemoteRetrieval, sizeof kRemoteRetrieval);
      StartAcknowledge(EventCode(Event::RetrieveAcknowledge));
      break;
    case kDChanProtVn4:
      SendElements(kFacility, kVn4Retrieve, sizeof kVn4Retrieve);
      break;
    default:
      SendElements(kRetrieve, elements, length);
      break;
  }
}

void ExternalDSS1Base::OnNotify(const uint8_t* elements, uint16_t length) {
  const uint8_t* indicator = FindIE(elements, length, kIeNotification);
  if (indicator == nullptr || indicator[0] == 0) return;
  const uint8_t description = indicator[1] & 0x7F;
  const XString redirection = (description == 0x69 || description == 0x6A)
                                  ? GetIE(elements, length, kIeRedirectionNumber)
                                  : XString();
  for (const NotificationRow& row : kNotificationRows) {
    if (row.description == description) Notify(this, row.function, "s", redirection);
  }
  if (description >= 0x42 && description <= 0x4A) {
    BroadcastEvent1TR6(this,
                       new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, kNotificationConference, 0, 0,
                                                        0),
                       0, "w", uint16_t(description + 0x80));
  }
}

// ---------------------------------------------------------------------------
// Hold, retrieve, suspend, resume

uint32_t ExternalDSS1::StartPendingRequest(FacDescriptor* request, Event event, const XString& elements) {
  if (pendingRequest_ != nullptr) {
    if (request) request->Release();
    return kSsNotAllowed;
  }
  const uint32_t result = RunEvent(EventCode(event), 0, elements);
  if (result != 0) {
    if (request) request->Release();
    return result;
  }
  pendingRequest_ = request;
  return 0;
}

uint32_t ExternalDSS1::SuspendReq(FacDescriptor* request, const uint8_t* callIdentity) {
  RefPtr<ExternalDSS1> hold(this);
  return StartPendingRequest(request, Event::SuspendReq,
                             callIdentity ? XString::FromStruct(callIdentity) : XString());
}

uint32_t ExternalDSS1::HoldReq(FacDescriptor* request, CallParams&) {
  RefPtr<ExternalDSS1> hold(this);
  return StartPendingRequest(request, Event::HoldReq, XString());
}

uint32_t ExternalDSS1::RetrieveReq(FacDescriptor* request, CallParams& params) {
  RefPtr<ExternalDSS1> hold(this);
  if (pendingRequest_ != nullptr) {
    if (request) request->Release();
    return kSsNotAllowed;
  }
  const XString channelId = params.bChannelOperation == CallParams::kChannelIdentification && !params.channelId.IsEmpty()
                                ? params.channelId
                                : XString::FromBytes(kAnyChannel, sizeof kAnyChannel);
  const XString elements = MakeIE(kIeChannelId, channelId);
  Controller* line = GetController();
  // A QSIG line kept the channel of the held call; elsewhere the call
  // needs one again (one it still has is used rather than a second).
  bool allocated = false;
  if (LineOption('B') != kDChanProtQsig && ChannelObject() == nullptr) {
    BChannel* channel = line ? line->AllocateBChannel(kNoChannelNumber) : nullptr;
    if (channel == nullptr) {
      if (request) request->Complete(line, kCauseNoCircuit, {});
      return 0;
    }
    SetChannelObject(channel);
    allocated = true;
  }
  const uint32_t result = RunEvent(EventCode(Event::RetrieveReq), 0, elements);
  if (result != 0) {
    if (allocated) ReleaseChannel();
    if (request) request->Release();
    return result;
  }
  pendingRequest_ = request;
  return 0;
}

uint32_t ExternalDSS1::ResumeReq(FacDescriptor* request, const uint8_t* callIdentity) {
  RefPtr<ExternalDSS1> hold(this);
  BindContextPLCI();
  Controller* line = GetController();
  BChannel* channel = line ? line->AllocateBChannel(kNoChannelNumber) : nullptr;
  if (channel == nullptr) {
    if (request) request->Release();
    TellDisconnect(BoundPlci(), {kCodingEtsi, kCauseNoCircuit});
    // Nothing was sent: the new call ends here.
    RunEvent(EventCode(Event::ReleaseCall), 0);
    return 0;
  }
  SetChannelObject(channel);
  state_ = uint8_t(State::ResumeRequest);
  const XString identity = callIdentity ? XString::FromStruct(callIdentity) : XString();
  const uint8_t resume = kResume;
  storedMessage_ = Join({XString::FromStruct(Header()), XString::FromBytes(&resume, 1),
                         MakeIE(kIeCallIdentity, identity)});
  if (pendingRequest_) pendingRequest_->Release();
  pendingRequest_ = request;
  if (GetDispatcher()) GetDispatcher()->RequestLink(this);
  return 0;
}

// ---------------------------------------------------------------------------
// Invocations

uint32_t ExternalDSS1::SendCallInvoke(const uint8_t* built, FacDescriptor* request) {
  auto* dispatcher = dynamic_cast<DispatchDSS1*>(GetDispatcher());
  if (built == nullptr || dispatcher == nullptr || Ended()) {
    if (request) request->Release();
    // A call that has not begun or has ended has no call reference to
    // send on (a FACILITY would only bring the data link back for nothing).
    return built == nullptr ? INFO_ILLEGAL_PARAMETER : dispatcher == nullptr ? kInfoSupplNotSupported : kSsNotAllowed;
  }
  RefPtr<ExternalDSS1> hold(this);
  // Copied before anything else builds into the shared buffer.
  const XString element = FacilityBuffer::Element(built);
  uint8_t copy[FacilityBuffer::kSize];
  std::memcpy(copy, built, size_t(built[0]) + 1);
  dispatcher->RegisterInvoke(copy, request);
  SendElements(kFacility, element.Data(), uint16_t(element.Length()));
  return 0;
}

uint32_t ExternalDSS1::EctReq(CallRef* otherCall, FacDescriptor* request) {
  RefPtr<ExternalDSS1> hold(this);
  auto* other = dynamic_cast<ExternalDSS1*>(otherCall);
  const uint32_t protocol = LineOption('B');
  if (other == nullptr || other->LineOption('B') != protocol) {
    if (request) request->Release();
    return kInfoSupplNotSupported;
  }
  if (protocol == kDChanProtQsig) {
    if (other == this || request == nullptr) {
      if (request) request->Release();
      return kInfoSupplNotSupported;
    }
    // Only calls under way can be joined or rerouted, one transfer at a
    // time.
    if (Ended() || other->Ended() || Interceptor() != nullptr || other->Interceptor() != nullptr) {
      request->Release();
      return kSsNotAllowed;
    }
    // The transfer holds itself (its first reference) until it ends.
    if (new (MORVANE_HERE) CallTransferQSIG(request, this, other) == nullptr) {
      request->Release();
      return INFO_OS_RESOURCE_ERROR;
    }
    return 0;
  }
  const uint32_t ectType = LineOption('Q');
  if (protocol == kDChanProtVn4 || other == this || ectType == 1) return other->ImplicitTransfer(request);
  if (request == nullptr) return kInfoSupplNotSupported;
  auto* linkRequest = new (MORVANE_HERE) EctLinkRequest(request, other, ectType == 0);
  if (linkRequest == nullptr) {
    request->Release();
    return INFO_OS_RESOURCE_ERROR;
  }
  return SendCallInvoke(EncodeInvokeNoArgument(kOpTransferLinkId), linkRequest);
}

uint32_t ExternalDSS1::ImplicitTransfer(FacDescriptor* request) {
  RefPtr<ExternalDSS1> hold(this);
  if (Ended()) {
    if (request) request->Release();
    return kSsNotAllowed;
  }
  if (LineOption('B') != kDChanProtVn4) return SendCallInvoke(EncodeInvokeNoArgument(kOpImplicitTransfer), request);
  if (request) {
    if (facilityQueue_.IsEmpty()) tFac_.Start();
    if (!facilityQueue_.PushBack(request)) {
      request->Release();
      return INFO_OS_RESOURCE_ERROR;
    }
  }
  SendElements(kFacility, kVn4Transfer, sizeof kVn4Transfer);
  return 0;
}

uint32_t ExternalDSS1::ExplicitTransfer(FacDescriptor* request, uint32_t linkId) {
  return SendCallInvoke(EncodeTransferInvoke(uint16_t(linkId)), request);
}

uint32_t ExternalDSS1::CallDeflectionReq(FacDescriptor* request, const uint8_t* number, const uint8_t* subaddress,
                                         uint16_t presentation, uint16_t) {
  RefPtr<ExternalDSS1> hold(this);
  const XString to = number ? XString::FromStruct(number) : XString();
  const XString sub = subaddress ? XString::FromStruct(subaddress) : XString();
  if (LineOption('B') == kDChanProtQsig) {
    // A QSIG PBX deflects by rerouting the call to the new address.
    const Rerouteing rerouteing{to,
                                sub,
                                service_,
                                PartyStructOfCapiNumber(CapiNumber(FindIE(storedMessage_.Data(),
                                                                          storedMessage_.Length(), kIeCalledNumber))),
                                PartyStructOfCapiNumber(numbers_.numbers[NumberRecord::kCallingNumber]),
                                NameOfParty(numbers_.parties[NumberRecord::kCallingParty])};
    return SendCallInvoke(BuildQsigInvoke(kOpCallRerouteingQsig, 2, WriteRerouteing, &rerouteing), request);
  }
  return SendCallInvoke(EncodeCallDeflection(to, sub, presentation != 0), request);
}

uint32_t ExternalDSS1::ThreePartyBeginReq(FacDescriptor* request) {
  return SendCallInvoke(EncodeInvokeNoArgument(kOpThreePartyBegin), request);
}

uint32_t ExternalDSS1::ThreePartyEndReq(FacDescriptor* request) {
  return SendCallInvoke(EncodeInvokeNoArgument(kOpThreePartyEnd), request);
}

uint32_t ExternalDSS1::McidReq(FacDescriptor* request) {
  return SendCallInvoke(EncodeInvokeNoArgument(kOpMcid), request);
}

// ---------------------------------------------------------------------------
// Calls that a service request places (CONF Begin, CONF Split, CCBS call)

uint32_t ExternalDSS1::PlaceServiceCall(FacDescriptor* request, const uint8_t* built, ServiceRecord& service,
                                        CallParams& params, bool ccbs) {
  RefPtr<ExternalDSS1> hold(this);
  Controller* line = GetController();
  auto* dispatcher = dynamic_cast<DispatchDSS1*>(GetDispatcher());
  if (line == nullptr || dispatcher == nullptr || built == nullptr || state_ != uint8_t(State::Null)) {
    if (request) request->Release();
    return built == nullptr ? INFO_ILLEGAL_PARAMETER : kInfoSupplNotSupported;
  }
  // Copied before anything else builds into the shared buffer.
  const XString facility = FacilityBuffer::Element(built);
  uint8_t copy[FacilityBuffer::kSize];
  std::memcpy(copy, built, size_t(built[0]) + 1);
  service_ = service;
  BindContextPLCI();
  numbers_.Init(2);
  params_ = params;
  const uint16_t position = line->PrepareNumbers(&params_, &numbers_, params_.bChannelOperation);
  SetVoiceFlag(service_);
  const uint16_t operation = params_.bChannelOperation;
  if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    BChannel* channel = line->AllocateBChannel(position);
    if (channel == nullptr) {
      if (position != kNoChannelNumber) line->UnbindChannel(position, nullptr);
      if (request) request->Release();
      TellDisconnect(BoundPlci(), {kCodingEtsi, kCauseNoCircuit});
      // Nothing was sent: the call ends here.
      RunEvent(EventCode(Event::ReleaseCall), 0);
      return 0;
    }
    SetChannelObject(channel);
    if (position != kNoChannelNumber) SetChannelNumber(position);
  }
  ReportCallReference(BoundPlci());
  ReportTeiOnce();
  const XString channelId = params_.channelId.IsEmpty() ? BuildChannelId() : params_.channelId;
  const uint8_t complete = kIeSendingComplete;
  // The invoke's answer reaches the request through the dispatcher, from
  // whichever message of the call it comes in.
  if (request && ccbs) WatchCcbsCall(copy, request);
  if (request && !dispatcher->RegisterInvoke(copy, request)) ccbsRequest_.Reset();
  // The CCBS call's own timers supervise its invocation: the network's
  // answer to the SETUP may take as long as the call lets it.
  if (ccbsRequest_) ccbsRequest_->StartSupervision(GetTickMs(), kCcbsCallAnswerMs);
  XString setup = Join({XString::FromStruct(Header()), XString::FromBytes(kSetupType, 1),
                        ccbs && params_.sendingComplete == 1 ? XString::FromBytes(&complete, 1) : XString(),
                        MakeIE(kIeBearerCapability, service_.bc), MakeIE(kIeChannelId, channelId), facility});
  if (ccbs) setup = Join({setup, params_.facilityDataArray, MakeIE(kIeKeypad, params_.keypad)});
  setup = Join({setup, MakeIE(kIeLlc, service_.llc), MakeIE(kIeHlc, service_.hlc),
                ccbs ? MakeIE(kIeUserUser, params_.userUserData) : XString()});
  storedMessage_ = setup;
  channelIdSent_ = true;
  dispatcher->RequestLink(this);
  return 0;
}

uint32_t ExternalDSS1::ConferenceCall(FacDescriptor* request, const uint8_t* built) {
  // A conference's own call: speech (CIP 1) with the bearer it implies,
  // no numbers.
  ServiceRecord service;
  service.Init(2);
  CallParams params;
  params.Init();
  uint32_t result = kInfoSupplNotSupported;
  if (service.SetCIP(GetController() ? GetController()->GetBearerVariant() : 0, 1) == 0) {
    result = PlaceServiceCall(request, built, service, params, false);
  } else if (request) {
    request->Release();
  }
  params.Free();
  service.Free();
  return result;
}

uint32_t ExternalDSS1::ConfBeginReq(FacDescriptor* request, uint8_t conferenceSize) {
  if (state_ == uint8_t(State::Null)) return ConferenceCall(request, EncodeConferenceBegin(conferenceSize));
  return SendCallInvoke(EncodeConferenceBegin(conferenceSize), request);
}

uint32_t ExternalDSS1::ConfSplitReq(FacDescriptor* request, uint8_t conferenceId, uint8_t partyId) {
  return ConferenceCall(request, EncodeConferenceSplit(conferenceId, partyId));
}

uint32_t ExternalDSS1::CcbsCallReq(FacDescriptor* request, uint8_t ccbsReference, ServiceRecord& service,
                                   BProtocol&, CallParams& params) {
  return PlaceServiceCall(request, EncodeCcbsCall(ccbsReference), service, params, true);
}

void ExternalDSS1::WatchCcbsCall(const uint8_t* built, FacDescriptor* request) {
  // `built` is in FacilityBuffer form: the element starts at octet 2.
  if (built == nullptr || built[0] < 2) return;
  ccbsInvokeId_ = GetInvokeId(built + 2);
  ccbsRequest_ = request;
}

void ExternalDSS1::SettleCcbsCall(uint16_t key, const uint8_t* elements, uint16_t count) {
  if (!ccbsRequest_) return;
  switch (key) {
    case Key(kSetupAcknowledge):
    case Key(kCallProceeding):
    case Key(kAlerting):
    case Key(kConnect):
      EndCcbsWait(0);
      break;
    case Key(kDisconnect):
    case Key(kRelease):
    case Key(kReleaseComplete):
      EndCcbsWait(CauseValueOf(elements, count, kReasonLayer3));
      break;
    default:
      break;
  }
}

void ExternalDSS1::EndCcbsWait(uint32_t value) {
  const RefPtr<FacDescriptor> request = std::move(ccbsRequest_);
  if (!request) return;
  // Answered already (the network's result, error or reject, or the
  // supervision): the entry holds another invocation or none.
  if (auto* dispatcher = dynamic_cast<DispatchDSS1*>(GetDispatcher()))
    dispatcher->CompleteInvokeOf(ccbsInvokeId_, request.get(), value);
}

uint32_t ExternalDSS1::ConfAddReq(FacDescriptor* request, uint8_t partyId) {
  return SendCallInvoke(EncodeConferenceAdd(partyId), request);
}

uint32_t ExternalDSS1::ConfDropReq(FacDescriptor* request, uint8_t partyId) {
  return SendCallInvoke(EncodeConferenceDrop(partyId), request);
}

uint32_t ExternalDSS1::ConfIsolateReq(FacDescriptor* request, uint8_t partyId) {
  return SendCallInvoke(EncodeConferenceIsolate(partyId), request);
}

uint32_t ExternalDSS1::ConfReattachReq(FacDescriptor* request, uint8_t partyId) {
  return SendCallInvoke(EncodeConferenceReattach(partyId), request);
}

// ---------------------------------------------------------------------------
// A QSIG PBX reroutes our outgoing call (callRerouteing)

namespace {

// CallRerouteingArg, read inside the component.
struct RerouteingArgs {
  uint32_t reason = 0;
  bool firstReasonPresent = false;
  uint32_t firstReason = 0;
  AddressRecord called;
  IntegerField counter;
  Pss1InfoRecord pss1;
  PresentedNumberRecord lastNumber;
  PresentedNumberRecord callingNumber;
  PartySubaddressRecord callingSubaddress;
  PresentedNumberRecord firstCalled;
  NameRecord callingName, redirectingName, firstCalledName;
};

bool DecodeRerouteing(RerouteingArgs* r, const uint8_t* at, const uint8_t* end) {
  BerElement sequence, element;
  if (!ReadBerElement(at, end, &sequence) || sequence.tag != kBerSequence) return false;
  const uint8_t* p = sequence.contents;
  const uint8_t* e = sequence.end;
  if (!ReadBerElement(p, e, &element) || element.tag != kBerEnumerated) return false;
  r->reason = BerUnsigned(element);
  p = element.end;
  if (ReadBerElement(p, e, &element) && element.tag == 0x80) {
    r->firstReasonPresent = true;
    r->firstReason = BerUnsigned(element);
    p = element.end;
  }
  p = DecodeAddress(&r->called, p, e);
  if (p == nullptr || !r->called.decoded) return false;
  p = DecodeInteger(&r->counter, p, e);
  if (p == nullptr) return false;
  p = DecodePss1InformationElement(&r->pss1, p, e);
  if (p == nullptr) return false;
  bool lastNumber = false;
  bool callingNumber = false;
  while (p < e) {
    if (!ReadBerElement(p, e, &element)) return false;
    switch (element.tag) {
      case 0xA1:
        lastNumber = DecodePresentedNumberUnscreened(&r->lastNumber, element.contents, element.end) != nullptr;
        if (!lastNumber) return false;
        break;
      case 0xA3:
        if (DecodePartySubaddress(&r->callingSubaddress, element.contents, element.end) == nullptr) return false;
        break;
      case 0xA4:
        callingNumber = DecodePresentedNumberScreened(&r->callingNumber, element.contents, element.end) != nullptr;
        if (!callingNumber) return false;
        break;
      case 0xA5:
        if (DecodeName(&r->callingName, element.contents, element.end) == nullptr) return false;
        break;
      case 0xA6:
        if (DecodePresentedNumberUnscreened(&r->firstCalled, element.contents, element.end) == nullptr) return false;
        break;
      case 0xA7:
        if (DecodeName(&r->redirectingName, element.contents, element.end) == nullptr) return false;
        break;
      case 0xA8:
        if (DecodeName(&r->firstCalledName, element.contents, element.end) == nullptr) return false;
        break;
      default:  // the subscription option and extensions
        break;
    }
    p = element.end;
  }
  return lastNumber && callingNumber;
}

// divertingLegInformation2 {counter, reason, [0] first reason, [1] the
// diverting number, [2] first called, [3] redirecting name, [4] name of
// the first called party}.
uint8_t* WriteDivertingLeg2(uint8_t* out, const uint8_t* end, const void* context) {
  const auto* r = static_cast<const RerouteingArgs*>(context);
  if (out == nullptr || end - out < 2) return nullptr;
  uint8_t* start = out;
  *out++ = kBerSequence;
  *out++ = 0;
  out = EncodeInteger(out, end, uint32_t(r->counter.value));
  out = EncodeByte(out, end, kBerEnumerated, uint8_t(r->reason));
  if (r->firstReasonPresent) out = EncodeByte(out, end, 0x80, uint8_t(r->firstReason));
  out = EncodePresentedNumberUnscreenedTagged(r->lastNumber, out, end, 0xA1);
  out = EncodePresentedNumberUnscreenedTagged(r->firstCalled, out, end, 0xA2);
  if (r->redirectingName.decoded) out = EncodeNameTagged(r->redirectingName, out, end, 0xA3);
  if (r->firstCalledName.decoded) out = EncodeNameTagged(r->firstCalledName, out, end, 0xA4);
  if (out == nullptr || out - start - 2 > int(kMaxBerLength)) return nullptr;
  start[1] = uint8_t(out - start - 2);
  return out;
}

constexpr uint16_t kOpDivertingLeg2Qsig = 60;
constexpr uint32_t kRerouteingRefused = 1008;

// QSIG's error "unspecified" (1008) carries an Extension {extensionId,
// extensionArgument} naming whoever says more; without it the error does
// not decode. This driver has nothing more to say and no object identifier
// arc of its own: it names 2.999, the arc kept for examples (small enough
// for every decoder, unlike a UUID-derived 2.25 one), with a NULL argument.
// The identifier names who defines the extension's contents, which is this
// driver and not a line or a site, and no peer acts on it (libpri skips
// the parameter, others must ignore an extension they do not know): it
// stays a constant here rather than outside input every refusal would
// have to check.
constexpr uint8_t kOwnExtensionId[] = {0x88, 0x37};

// The return error 1008 to a received invocation, with that Extension.
const uint8_t* EncodeUnspecifiedError(const ComponentIterator& invoke) {
  if (invoke.operationIndex < 0 || invoke.invokeId < 0) return nullptr;
  FacilityEncoder encoder;
  BeginComponent(&encoder, uint16_t(invoke.operationIndex), kTagReturnError, uint16_t(invoke.invokeId), 0);
  encoder.position = EncodeInteger(encoder.position, encoder.End(), kRerouteingRefused);
  encoder.Open(kBerSequence);
  encoder.position =
      EncodeBytes(encoder.position, encoder.End(), kBerObjectIdentifier, kOwnExtensionId, sizeof kOwnExtensionId);
  encoder.position = EncodeEmpty(encoder.position, encoder.End(), kBerNull);
  return FinishEncoder(&encoder);
}

}  // namespace

void ExternalDSS1::OnRerouteing(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  RefPtr<ExternalDSS1> hold(this);
  const ComponentIterator* before = std::exchange(rerouteing_, &invoke);
  RunEvent(EventCode(Event::RerouteInvoke), 0);
  rerouteing_ = before;
}

void ExternalDSS1::RefuseReroute(const uint8_t*, uint16_t) {
  if (rerouteing_ == nullptr) return;
  const XString answer = FacilityBuffer::Element(EncodeUnspecifiedError(*rerouteing_));
  if (!answer.IsEmpty()) SendMessage(kFacility, answer);
}

void ExternalDSS1::Reroute(const uint8_t*, uint16_t) {
  if (rerouteing_ == nullptr) return;
  RefPtr<ExternalDSS1> hold(this);
  RerouteingArgs args;
  Dispatch* dispatcher = GetDispatcher();
  Controller* line = GetController();
  if (rerouteing_->ArgumentLength() == 0 || dispatcher == nullptr || line == nullptr ||
      !DecodeRerouteing(&args, rerouteing_->argument, rerouteing_->componentEnd)) {
    RefuseReroute(nullptr, 0);
    return;
  }
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, 0x8004, 0, 0, 0), 0, "");
  // The old call reference ends with the result for the PBX.
  const XString result = FacilityBuffer::Element(EncodeResultOrError(*rerouteing_, 0));
  SendCauseMessage(kReleaseCompleteTemplate, kCauseNormal, result.Data(), uint16_t(result.Length()));
  const XString oldSetup = storedMessage_;
  const uint8_t headerLength = Header()[0];
  const uint8_t* oldElements = oldSetup.Length() > size_t(headerLength) + 1 ? oldSetup.Data() + headerLength + 1 : nullptr;
  const uint16_t oldLength = oldElements ? uint16_t(oldSetup.Length() - headerLength - 1) : 0;
  // A call reference of its own for the new SETUP.
  const uint8_t callRefLength = Header()[2];
  dispatcher->RemoveCallRef(FlaggedCallRef(), this);
  const int32_t key = dispatcher->AddCallRef(-1, this);
  if (key < 0) {
    ReportClearing(1, nullptr, 0, kCauseNoCircuit);
    RunEvent(EventCode(Event::ReleaseCall), 0);
    return;
  }
  SetCallRefKey(uint16_t(key));
  SetHeader(kProtocolDss1, callRefLength, uint16_t((line->CallRefWord() & 0x8080) ^ uint16_t(key)));
  SetChannelNumber(kNoChannelNumber);
  const XString leg2 = FacilityBuffer::Element(BuildQsigInvoke(kOpDivertingLeg2Qsig, 0, WriteDivertingLeg2, &args));
  const uint8_t* firstFacility = FindIE(oldElements, oldLength, kIeFacility);
  const uint8_t complete = kIeSendingComplete;
  storedMessage_ = Join({XString::FromStruct(Header()), XString::FromBytes(kSetupType, 1),
                         XString::FromBytes(&complete, 1), MakeIE(kIeBearerCapability, args.pss1.bearerCapability),
                         MakeIE(kIeChannelId, Contents(oldElements, oldLength, kIeChannelId)),
                         firstFacility ? MakeIE(kIeFacility, XString::FromStruct(firstFacility)) : XString(), leg2,
                         MakeIE(kIeProgress, args.pss1.progressIndicator),
                         MakeIE(kIeCallingNumber, PartyNumberToCallingStruct(args.callingNumber.number)),
                         MakeIE(kIeCallingSubaddress, args.callingSubaddress.decoded
                                                          ? SubaddressToIE(args.callingSubaddress)
                                                          : XString()),
                         MakeIE(kIeCalledNumber, PartyNumberToCalledStruct(args.called.number)),
                         MakeIE(kIeCalledSubaddress,
                                args.called.subaddress.decoded ? SubaddressToIE(args.called.subaddress) : XString()),
                         MakeIE(kIeLlc, args.pss1.lowLayerCompatibility), MakeIE(kIeHlc, args.pss1.highLayerCompatibility),
                         MakeIE(kIeUserUser, Contents(oldElements, oldLength, kIeUserUser))});
  SendFrameBytes(storedMessage_);
}

// ---------------------------------------------------------------------------
// What the QSIG transfer asks of its calls

const uint8_t* ExternalDSS1::BuildQsigInvoke(uint16_t index, uint8_t interpretation, ArgumentWriter writer,
                                             const void* context, int32_t* invokeId) const {
  FacilityEncoder encoder;
  if (BeginInvoke(&encoder, MapOperation(index), interpretation) == nullptr) return FinishEncoder(&encoder);
  if (invokeId) *invokeId = encoder.invokeId;
  if (writer) encoder.position = writer(encoder.position, encoder.End(), context);
  return FinishEncoder(&encoder);
}

int32_t ExternalDSS1::SendQsigInvoke(uint16_t index, uint8_t interpretation, ArgumentWriter writer, const void* context,
                                     const XString& more) {
  RefPtr<ExternalDSS1> hold(this);
  int32_t invokeId = -1;
  const XString element = FacilityBuffer::Element(BuildQsigInvoke(index, interpretation, writer, context, &invokeId));
  if (element.IsEmpty()) return -1;
  SendMessage(kFacility, Join({element, more}));
  return invokeId;
}

void ExternalDSS1::ClearAfterJoin() {
  RefPtr<ExternalDSS1> hold(this);
  StoreCause({kCodingEtsi, kCauseTransferred});
  RunEvent(EventCode(Event::DisconnectReq), cause_.value);
}

void ExternalDSS1::ReportTransferred() {
  RefPtr<ExternalDSS1> hold(this);
  transferred_ = true;
  InfoInd(kCodingEtsi, 9, kInfoTransferred, XString());
  TellDisconnect(BoundPlci(), {kCodingEtsi, kCauseTransferred}, 0);
}

}  // namespace morvane
