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
    if (value == 0 && LinkIdOf(data, &linkId)) {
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
  if (built == nullptr || dispatcher == nullptr) {
    if (request) request->Release();
    return built == nullptr ? INFO_ILLEGAL_PARAMETER : kInfoSupplNotSupported;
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
  if (other == nullptr || other->LineOption('B') != protocol || protocol == kDChanProtQsig) {
    // The QSIG transfer of the two calls is not offered here.
    if (request) request->Release();
    return kInfoSupplNotSupported;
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
  if (LineOption('B') == kDChanProtQsig) {
    // Deflection by callRerouteing on QSIG lines is not offered here.
    if (request) request->Release();
    return kInfoSupplNotSupported;
  }
  const XString to = number ? XString::FromStruct(number) : XString();
  const XString sub = subaddress ? XString::FromStruct(subaddress) : XString();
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

uint32_t ExternalDSS1::ConfBeginReq(FacDescriptor* request, uint8_t conferenceSize) {
  if (state_ == uint8_t(State::Null)) {
    // A conference that begins with a call of its own (SETUP carrying the
    // invoke) is not offered here: the new PLCI hears so and clears.
    if (request) request->Release();
    return kInfoSupplNotSupported;
  }
  return SendCallInvoke(EncodeConferenceBegin(conferenceSize), request);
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

}  // namespace morvane
