// PLCI20: the supplementary services of a call. FACILITY_REQ selector 3 on
// a PLCI (hold, retrieve, suspend, transfer, three-party, deflection, MCID,
// conference), the results that layer 3 completes for them, the
// notifications kept pending for a response, and a network-role line's
// terminal invocations (selector 0x83) with the application's answers.
//
// Every request answers FACILITY_CONF {address, Info, 3, (function, (SS
// Info))}: Info 0x2007 only when the facility parameter is not "ws"; every
// later refusal is an SS Info (0x2007 bad parameter, 0x3010 not allowed now
// or partner not found, 0x300E no call object) or the call's own answer. A
// request the call accepted is completed later by its result, through a
// descriptor that holds the PLCI until then.
#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/plci20.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/xstring.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/dispatch.h"
#include "morvane/signalling/facargs.h"

namespace morvane {

namespace {

constexpr uint16_t kSelectorSupplementary = 3;
constexpr uint16_t kSelectorNetworkSide = 0x83;
constexpr uint16_t kSsNotAllowed = 0x3010;
constexpr uint16_t kFunctionTerminalSuspend = 4;
constexpr uint16_t kFunctionTerminalResume = 5;
constexpr size_t kFacilityParamOffset = 14;

// A FACILITY_REQ or FACILITY_RESP of selector 3 or 0x83 as its handlers read
// it; every pointer lies inside the message.
struct SsMessage {
  bool wellFormed = false;  // the facility parameter holds "ws"
  uint16_t function = 0;
  const uint8_t* contents = nullptr;  // of the facility parameter
  const uint8_t* contentsEnd = nullptr;
  const uint8_t* parameter = nullptr;  // the supplementary-service struct
  const uint8_t* body = nullptr;       // its contents
  const uint8_t* bodyEnd = nullptr;

  explicit SsMessage(const CapiMessage& m) {
    if (m.Length() <= kFacilityParamOffset) return;
    size_t length = 0;
    if (!ParseCapiStruct(m.Data() + kFacilityParamOffset, m.Length() - kFacilityParamOffset, &contents, &length))
      return;
    contentsEnd = contents + length;
    if (!CheckParams(contents, contentsEnd, "ws")) return;
    wellFormed = true;
    function = CapiReadU16(contents);
    parameter = contents + 2;
    size_t bodyLength = 0;
    ParseCapiStruct(parameter, size_t(contentsEnd - parameter), &body, &bodyLength);
    bodyEnd = body + bodyLength;
  }

  // The supplementary-service parameter begins with a dword.
  bool HasDword() const { return body && CheckParams(body, bodyEnd, "d"); }
  uint32_t Dword() const { return CapiReadU32(body); }
};

// The descriptor of a request: selector, function and value as the message
// carries them (0 where it is too short), owned by `owner`.
FacDescriptor* RequestDescriptor(const CapiMessage& m, MessageMapBase* owner) {
  const uint16_t selector = m.Length() > 13 ? m.U16At(12) : 0;
  const uint16_t function = m.Length() > 16 ? m.U16At(15) : 0;
  const uint32_t value = m.Length() > 21 ? m.U32At(18) : 0;
  return FacDescriptor::CreateOwned(selector, function, value, owner);
}

// The integers of a CONF result as layer 3 delivers it: from `data[3] +
// skip` up to the position the octet just before names, never outside the
// result. Missing integers count as 0.
void ReadConfIntegers(std::span<const uint8_t> data, size_t skip, int32_t* first, int32_t* second) {
  *first = 0;
  *second = 0;
  if (data.size() < 4) return;
  const size_t start = size_t(data[3]) + skip;
  if (start == 0 || start > data.size()) return;
  const size_t stop = start + data[start - 1];
  const uint8_t* at = data.data() + start;
  const uint8_t* end = data.data() + (stop < data.size() ? stop : data.size());
  IntegerField value;
  const uint8_t* next = at < end ? DecodeInteger(&value, at, end) : nullptr;
  if (!next || !value.decoded) return;
  *first = value.value;
  if (next >= end) return;
  IntegerField more;
  if (DecodeInteger(&more, next, end) && more.decoded) *second = more.value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

namespace {

// What every request handler shares: the application that answers, the
// message, its parsed facility parameter and the PLCI as current context.
class SsRequestScope {
 public:
  SsRequestScope(PLCI20* plci, MessageMapBase* sender, std::span<const uint8_t> bytes)
      : plci_(plci), message_{bytes}, ss_(message_) {
    application_ = dynamic_cast<Application20*>(sender);
    if (!application_) application_ = dynamic_cast<Application20*>(plci->GetApplication());
    PushContextPLCI(&frame_, plci);
  }
  ~SsRequestScope() { PopContext(&frame_); }
  SsRequestScope(const SsRequestScope&) = delete;
  SsRequestScope& operator=(const SsRequestScope&) = delete;

  const CapiMessage& Message() const { return message_; }
  const SsMessage& Ss() const { return ss_; }
  Application20* App() const { return application_; }

  // Info 0x2007 when the facility parameter is not "ws"; true when it is.
  bool WellFormed() {
    if (ss_.wellFormed) return true;
    if (application_) application_->SendConf(message_, INFO_ILLEGAL_PARAMETER, "w", 0);
    return false;
  }
  void Answer(uint32_t ssInfo) {
    if (application_) application_->SendConf(message_, 0, "w", uint16_t(ssInfo));
  }
  FacDescriptor* NewDescriptor(MessageMapBase* owner) { return RequestDescriptor(message_, owner); }

  // The PLCI20 of this application that the dword names alone (a
  // PlciAddress still offered to several applications, or one that belongs
  // to another application, is not found).
  PLCI20* Partner() const {
    if (!ss_.HasDword()) return nullptr;
    const uint32_t address = ss_.Dword();
    if ((address & 0xFF) != (plci_->Address() & 0xFF)) return nullptr;
    PlciAddress* found = PlciAddress::Find(plci_->GetController(), address & 0xFF00);
    if (!found) return nullptr;
    auto* partner = dynamic_cast<PLCI20*>(found->SinglePLCI());
    if (!partner || partner->GetApplication() != plci_->GetApplication()) return nullptr;
    return partner;
  }

 private:
  PLCI20* plci_;
  CapiMessage message_;
  SsMessage ss_;
  Application20* application_ = nullptr;
  ContextFrame frame_;
};

// Hold and Retrieve: Additional Info when the facility parameter holds a
// third struct (the struct behind the facility parameter in the message);
// the state the PLCI must be in.
template <bool kHold>
void HoldOrRetrieve(PLCI20* plci, MessageMapBase* sender, std::span<const uint8_t> bytes) {
  SsRequestScope scope(plci, sender, bytes);
  if (!scope.WellFormed()) return;
  const SsMessage& ss = scope.Ss();
  CallParams params;
  params.Init();
  struct Freed {
    CallParams& p;
    ~Freed() { p.Free(); }
  } freed{params};
  if (CheckParams(ss.contents, ss.contentsEnd, "wss")) {
    const CapiMessage& m = scope.Message();
    const uint8_t* additional = NthStruct(m.Data() + kFacilityParamOffset, 1, m.End());
    if (!additional || ParseAdditionalInfo(&params, additional, m.End()) != 0)
      return scope.Answer(INFO_ILLEGAL_PARAMETER);
  }
  if (plci->State() != (kHold ? PLCI20::kConnected : PLCI20::kHeld)) return scope.Answer(kSsNotAllowed);
  CallRef* call = plci->GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  FacDescriptor* descriptor = scope.NewDescriptor(plci);
  scope.Answer(kHold ? call->HoldReq(descriptor, params) : call->RetrieveReq(descriptor, params));
}

}  // namespace

void PLCI20::SsHoldReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  HoldOrRetrieve<true>(this, sender, message);
}

void PLCI20::SsRetrieveReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  HoldOrRetrieve<false>(this, sender, message);
}

void PLCI20::SsSuspendReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (state_ != kConnected) return scope.Answer(kSsNotAllowed);
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->SuspendReq(scope.NewDescriptor(this), scope.Ss().parameter));
}

void PLCI20::SsEctReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  PLCI20* other = scope.Partner();
  CallRef* otherCall = other ? other->GetCallRef() : nullptr;
  if (!otherCall) return scope.Answer(kSsNotAllowed);
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->EctReq(otherCall, scope.NewDescriptor(this)));
}

void PLCI20::SsThreePartyBeginReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (threePartyPartner || threePartyBackLink) return scope.Answer(kSsNotAllowed);
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  PLCI20* held = scope.Partner();
  if (state_ != kConnected || !held || held == this || held->State() != kHeld || held->threePartyPartner ||
      held->threePartyBackLink)
    return scope.Answer(kSsNotAllowed);
  CallRef* heldCall = held->GetCallRef();
  if (!heldCall) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  // Both ends know of the pair from now on, so that neither outlives the
  // other's pointer; a failed Begin unlinks them again.
  threePartyPartner = held;
  held->threePartyBackLink = this;
  const uint32_t info = heldCall->ThreePartyBeginReq(scope.NewDescriptor(this));
  if (info != 0) ForgetThreeParty();
  scope.Answer(info);
}

void PLCI20::SsThreePartyEndReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (!threePartyPartner) return scope.Answer(kSsNotAllowed);
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  PLCI20* held = scope.Partner();
  if (state_ != kConnected || !held || held != threePartyPartner || held->State() != kHeld)
    return scope.Answer(kSsNotAllowed);
  CallRef* heldCall = held->GetCallRef();
  if (!heldCall) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(heldCall->ThreePartyEndReq(scope.NewDescriptor(this)));
}

void PLCI20::SsCallDeflectionReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (state_ != kOffered) return scope.Answer(kSsNotAllowed);
  const SsMessage& ss = scope.Ss();
  const bool withLastWord = ss.body && CheckParams(ss.body, ss.bodyEnd, "wssw");
  if (!withLastWord && !(ss.body && CheckParams(ss.body, ss.bodyEnd, "wss")))
    return scope.Answer(INFO_ILLEGAL_PARAMETER);
  const uint8_t* number = NthStruct(ss.body + 2, 0, ss.bodyEnd);
  const uint8_t* subaddress = NthStruct(ss.body + 2, 1, ss.bodyEnd);
  const uint8_t* last = withLastWord ? SkipParams(ss.body, ss.bodyEnd, "wss") : nullptr;
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->CallDeflectionReq(scope.NewDescriptor(this), number, subaddress, CapiReadU16(ss.body),
                                       last ? CapiReadU16(last) : 0));
}

void PLCI20::SsMcidReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->McidReq(scope.NewDescriptor(this)));
}

void PLCI20::SsConfBeginReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (conferencePartyId != -1) return scope.Answer(kSsNotAllowed);
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->ConfBeginReq(scope.NewDescriptor(this), uint8_t(scope.Ss().Dword())));
}

void PLCI20::SsConfAddReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  PLCI20* other = scope.Partner();
  if (!other) return scope.Answer(kSsNotAllowed);
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  scope.Answer(call->ConfAddReq(scope.NewDescriptor(this), uint8_t(other->conferencePartyId)));
}

void PLCI20::SsConfPartyReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow& row) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  if (!scope.Ss().HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  CallRef* call = GetCallRef();
  if (!call) return scope.Answer(INFO_SERVICE_NOT_SUPPORTED);
  const uint8_t party = uint8_t(scope.Ss().Dword());
  FacDescriptor* descriptor = scope.NewDescriptor(this);
  switch (uint16_t(row.subKey)) {
    case 0x1A: return scope.Answer(call->ConfDropReq(descriptor, party));
    case 0x1B: return scope.Answer(call->ConfIsolateReq(descriptor, party));
    default: return scope.Answer(call->ConfReattachReq(descriptor, party));
  }
}

void PLCI20::SsConfSplitReq(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  SsRequestScope scope(this, sender, message);
  if (!scope.WellFormed()) return;
  const SsMessage& ss = scope.Ss();
  if (!ss.HasDword()) return scope.Answer(INFO_ILLEGAL_PARAMETER);
  Application20* application = scope.App();
  Controller* controller = application ? application->LookupController(scope.Message().Address() & 0xFF) : nullptr;
  if (!controller) {
    if (application) application->SendConf(scope.Message(), INFO_ILLEGAL_IDENTIFIER, "w", 0);
    return;
  }
  auto made = [&]() -> bool {
    LinkAddress link;
    static const uint8_t kEmptyStruct = 0;
    const uint8_t* extra = ss.body + 4 < ss.bodyEnd ? ss.body + 4 : &kEmptyStruct;
    const uint8_t* extraEnd = extra == &kEmptyStruct ? extra + 1 : ss.bodyEnd;
    if (ParseBChannelExtra(&link, extra, extraEnd) != 0) return false;
    const TargetOrInfo found = controller->GetDispatcher(link);
    auto* dispatcher = dynamic_cast<morvane::Dispatch*>(found.target);
    if (!dispatcher) return false;
    RefPtr<morvane::Dispatch> holdDispatcher(dispatcher);
    RefPtr<CallRef> call(dispatcher->CreateCallRef());
    if (!call) return false;
    return CreateConfSplit(controller, call.get(), nullptr, uint8_t(conferencePartyId), uint8_t(ss.Dword())) !=
           nullptr;
  };
  scope.Answer(made() ? 0 : INFO_SERVICE_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Controller-level requests that make a call of their own

namespace {

constexpr uint16_t kFunctionCcbsCall = 0x12;

// The supplementary-service parameter of a controller-level FACILITY_REQ
// whose "ws" and function format Application20 has checked: its contents.
bool ControllerServiceParameter(const CapiMessage& m, const uint8_t** at, const uint8_t** end) {
  const uint8_t* facility = nullptr;
  size_t facilityLength = 0;
  const uint8_t* contents = nullptr;
  size_t length = 0;
  if (m.Length() <= kFacilityParamOffset ||
      !ParseCapiStruct(m.Data() + kFacilityParamOffset, m.Length() - kFacilityParamOffset, &facility,
                       &facilityLength) ||
      facilityLength < 2 || !ParseCapiStruct(facility + 2, facilityLength - 2, &contents, &length))
    return false;
  *at = contents;
  *end = contents + length;
  return true;
}

// FACILITY_CONF of a controller-level request that made no PLCI: Info 0
// and the reason as SS Info.
void RefuseControllerRequest(const CapiMessage& m, uint16_t ssInfo) {
  if (auto* application = dynamic_cast<Application20*>(PeekContextApplication()))
    application->SendConf(m, 0, "w", ssInfo);
}

// The link address of the B channel extension struct at `extra` (none
// there: the line's default link); its Info when it does not parse.
uint16_t ReadLinkAddress(const uint8_t* extra, const uint8_t* end, LinkAddress* link) {
  if (extra == nullptr || extra >= end) return 0;
  return ParseBChannelExtra(link, extra, end);
}

// A new call object from the line's dispatcher for `link`, or null when
// the line has no dispatcher there or the dispatcher makes no call.
RefPtr<CallRef> NewCallOf(Controller* controller, const LinkAddress& link) {
  const TargetOrInfo found = controller->GetDispatcher(link);
  auto* dispatcher = dynamic_cast<morvane::Dispatch*>(found.target);
  if (!dispatcher) return RefPtr<CallRef>();
  RefPtr<morvane::Dispatch> hold(dispatcher);
  return RefPtr<CallRef>(dispatcher->CreateCallRef());
}

// Resume and CONF Begin: the fixed fields `format`, then the B channel
// extension; the new PLCI answers the request itself.
void FacilityCallReq(Controller* controller, const CapiMessage& m, const char* format) {
  const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  if (!ControllerServiceParameter(m, &at, &end)) return RefuseControllerRequest(m, INFO_ILLEGAL_PARAMETER);
  LinkAddress link;
  if (const uint16_t info = ReadLinkAddress(SkipParams(at, end, format), end, &link))
    return RefuseControllerRequest(m, info);
  const RefPtr<CallRef> call = NewCallOf(controller, link);
  PLCI20::CreateFacilityCall(controller, call.get(), INFO_SERVICE_NOT_SUPPORTED, m);
}

// The checked fields of a CCBS Call request.
struct CcbsCallFields {
  uint16_t reference = 0;
  ServiceRecord service;
  BProtocol protocol;
  CallParams params;

  CcbsCallFields() {
    service.Init(2);
    protocol.SetDefault();
    params.Init();
  }
  ~CcbsCallFields() {
    service.Free();
    params.Free();
  }
  CcbsCallFields(const CcbsCallFields&) = delete;
  CcbsCallFields& operator=(const CcbsCallFields&) = delete;

  // {CCBS reference, CIP, word, B protocol, BC, LLC, HLC, Additional Info}:
  // the first check that fails gives its Info.
  uint16_t Read(Controller* controller, const uint8_t* at, const uint8_t* end) {
    reference = CapiReadU16(at);
    if (uint16_t info = service.SetCIP(controller->GetBearerVariant(), CapiReadU16(at + 2))) return info;
    if (uint16_t info = ParseBProtocol(&protocol, SkipParams(at, end, "www"), end, true)) return info;
    if (uint16_t info = service.SetBC(SkipParams(at, end, "wwws"), end)) return info;
    if (uint16_t info = service.SetLLC(SkipParams(at, end, "wwwss"), end)) return info;
    if (uint16_t info = service.SetHLC(SkipParams(at, end, "wwwsss"), end)) return info;
    params.bChannelOperation = (protocol.b2Protocol == 3 || protocol.b2Protocol == 12) ? CallParams::kDChannel
                                                                                      : CallParams::kBChannel;
    return ParseAdditionalInfo(&params, SkipParams(at, end, "wwwssss"), end);
  }
};

}  // namespace

void PLCI20::ResumeReq(Controller* controller, const CapiMessage& m) { FacilityCallReq(controller, m, "s"); }

void PLCI20::ConfBeginReq(Controller* controller, const CapiMessage& m) { FacilityCallReq(controller, m, "d"); }

void PLCI20::CcbsCallReq(Controller* controller, const CapiMessage& m) {
  const uint8_t* at = nullptr;
  const uint8_t* end = nullptr;
  if (!controller) return RefuseControllerRequest(m, INFO_ILLEGAL_IDENTIFIER);
  if (!ControllerServiceParameter(m, &at, &end) || !CheckParams(at, end, "wwwsssss"))
    return RefuseControllerRequest(m, INFO_ILLEGAL_PARAMETER);
  CcbsCallFields fields;
  if (const uint16_t info = fields.Read(controller, at, end)) return RefuseControllerRequest(m, info);
  RefPtr<PlciAddress> address(new (MORVANE_HERE) PlciAddress(controller, nullptr));
  if (!address) return RefuseControllerRequest(m, INFO_OS_RESOURCE_ERROR);
  if (address->Number() == 0) return RefuseControllerRequest(m, INFO_OUT_OF_PLCI);
  // A line without a dispatcher for the link, or one that makes no call,
  // cannot call back: the application must not wait for a call.
  const RefPtr<CallRef> call = NewCallOf(controller, fields.params.link);
  if (!call) return RefuseControllerRequest(m, INFO_SERVICE_NOT_SUPPORTED);
  RefPtr<PLCI20> plci(CreateCcbsCall(controller, address.get(), call.get(), fields.protocol));
  if (!plci) return RefuseControllerRequest(m, INFO_OS_RESOURCE_ERROR);
  plci->requestFunction = kFunctionCcbsCall;
  // FACILITY_CONF goes first: a call that fails at once reports after it.
  plci->SendMessage<"dww(w(w))">(kOutgoing, m, kFacilityConf, plci->Address(), 0, kSelectorSupplementary,
                                 kFunctionCcbsCall, 0);
  FacDescriptor* descriptor =
      FacDescriptor::CreateOwned(kSelectorSupplementary, kFunctionCcbsCall, 0, plci.get());
  const uint32_t answer = call->CcbsCallReq(descriptor, uint8_t(fields.reference), fields.service,
                                            fields.protocol, fields.params);
  // A call that does not take the request never clears by itself: the
  // PLCI ends with its answer as the reason.
  if ((answer & 0xFFFF) != 0) plci->DisconnectInd(1, CauseRecord{kCodingEtsi, uint16_t(answer & 0xFFFF)});
}

// ---------------------------------------------------------------------------
// Results

void PLCI20::SsResultInd(uint16_t selector, uint16_t function, uint16_t info, uint16_t newState) {
  SendMessage<"dw(w(w))">(newState, nullptr, kFacilityInd, Address(), selector, function, info);
}

void PLCI20::SsHoldResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event) return;
  RefPtr<PLCI20> self(this);
  // A result that crosses the clearing of the call changes nothing.
  if (info == 0 && state_ == kConnected) {
    ReleaseNccis();
    SetB3Link(nullptr);
    return SsResultInd(kSelectorSupplementary, event->Function(), 0, kHeld);
  }
  SsResultInd(kSelectorSupplementary, event->Function(), uint16_t(info));
}

void PLCI20::SsRetrieveResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event) return;
  RefPtr<PLCI20> self(this);
  if (info == 0 && state_ == kHeld) {
    SsResultInd(kSelectorSupplementary, event->Function(), 0, kConnected);
    CreateB3Link(1, 0);
    return;
  }
  SsResultInd(kSelectorSupplementary, event->Function(), uint16_t(info));
}

void PLCI20::SsSuspendResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event) return;
  const bool applies = info == 0 && state_ == kConnected;
  SsResultInd(kSelectorSupplementary, event->Function(), uint16_t(info), applies ? uint16_t(kClearing) : kKeepState);
}

void PLCI20::SsResumeResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event || state_ != kResumeRequested) return;
  if (info == 0) return SsResultInd(kSelectorSupplementary, event->Function(), 0, kConnected);
  DisconnectInd(1, CauseRecord{kCodingEtsi, uint16_t(info)});
}

void PLCI20::SsThreePartyBeginResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event) return;
  if (info == 0) {
    if (threePartyPartner) threePartyPartner->threePartyBackLink = this;
  } else {
    ForgetThreeParty();
  }
  SsResultInd(kSelectorSupplementary, event->Function(), uint16_t(info));
}

void PLCI20::SsThreePartyEndResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (!event) return;
  if (info == 0) ForgetThreeParty();
  SsResultInd(kSelectorSupplementary, event->Function(), uint16_t(info));
}

void PLCI20::SsPlainResult(FacDescriptor* event, Controller*, uint32_t info, Outcome) {
  if (event) SsResultInd(event->Selector() ? event->Selector() : kSelectorSupplementary, event->Function(),
                         uint16_t(info));
}

void PLCI20::SsConfBeginResult(FacDescriptor* event, Controller*, uint32_t info, Outcome data) {
  if (!event) return;
  int32_t party = 0, size = 0;
  if (info == 0) {
    ReadConfIntegers(data, 6, &party, &size);
    conferencePartyId = int16_t(uint8_t(party));
  }
  SendMessage<"dw(w(wd))">(kKeepState, nullptr, kFacilityInd, Address(), kSelectorSupplementary, event->Function(),
                           uint16_t(info), uint32_t(uint16_t(size)));
}

void PLCI20::SsConfAddResult(FacDescriptor* event, Controller*, uint32_t info, Outcome data) {
  if (!event) return;
  int32_t party = 0, unused = 0;
  if (info == 0) ReadConfIntegers(data, 4, &party, &unused);
  SendMessage<"dw(w(wd))">(kKeepState, nullptr, kFacilityInd, Address(), kSelectorSupplementary, event->Function(),
                           uint16_t(info), uint32_t(uint16_t(party)));
}

// FACILITY_IND "dw(w(m))" whose descriptor stays with the application under
// the indication's number until the application's FACILITY_RESP.
void PLCI20::KeepPending(Application20* application, uint16_t selector, uint16_t function, FacDescriptor* event,
                         Outcome data) {
  const uint16_t number = application->QueueMessage<"dw(w(m))">(nullptr, kFacilityInd, Address(), selector, function,
                                                                data.size(), data.data());
  application->AddPendingFacility(number, event);
}

void PLCI20::SsPendingNotificationInd(FacDescriptor* event, Controller* controller, uint32_t, Outcome data) {
  if (!event) return;
  auto* application = dynamic_cast<Application20*>(GetApplication());
  if (!application) return;
  const uint16_t function = event->Function();
  if ((NotificationClass(function) & application->NotificationMask(controller ? controller : GetController())) == 0)
    return;
  if (state_ >= kFinal) return;
  KeepPending(application, kSelectorSupplementary, function, event, data);
}

void PLCI20::SsTerminalSuspendInd(FacDescriptor* event, Controller*, uint32_t, Outcome data) {
  if (!event) return;
  // Layer 3 hands the call identity over as a struct; anything that is not
  // exactly one struct goes on as an empty one.
  const uint8_t* contents = nullptr;
  size_t length = 0;
  const bool whole = ParseCapiStruct(data.data(), data.size(), &contents, &length) &&
                     contents + length == data.data() + data.size();
  SendMessage<"dw(w(m))">(kKeepState, nullptr, kFacilityInd, Address(), kSelectorNetworkSide, kFunctionTerminalSuspend,
                          whole ? length : 0, contents);
}

void PLCI20::SsTerminalDeflectionInd(FacDescriptor* event, Controller*, uint32_t, Outcome data) {
  if (!event) return;
  auto* application = dynamic_cast<Application20*>(GetApplication());
  if (!application || state_ >= kFinal) return;
  KeepPending(application, kSelectorNetworkSide, event->Function(), event, data);
}

// ---------------------------------------------------------------------------
// The application answers a terminal's Suspend or Resume

void PLCI20::SsTerminalResp(MessageMapBase*, FacilityBytes message, const MessageMapRow&) {
  const CapiMessage m{message};
  const SsMessage ss(m);
  if (!ss.wellFormed || !ss.body || !CheckParams(ss.body, ss.bodyEnd, "ws")) return;
  CallRef* call = GetCallRef();
  if (!call) return;
  RefPtr<PLCI20> self(this);
  const uint16_t reject = CapiReadU16(ss.body);
  CallParams params;
  params.Init();
  ParseAdditionalInfo(&params, ss.body + 2, ss.bodyEnd);  // an error is ignored
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  if (ss.function == kFunctionTerminalSuspend) {
    if (reject == 0)
      call->SuspendAck(params);
    else
      call->SuspendReject(CauseRecord{kCodingEtsi, reject}, params);
  } else if (ss.function == kFunctionTerminalResume && state_ == kOffered) {
    if (reject == 0) {
      state_ = kAccepted;
      call->ResumeAck(params);
    } else {
      state_ = kClearing;
      call->ResumeReject(CauseRecord{kCodingEtsi, reject}, params);
    }
  }
  PopContext(&frame);
  params.Free();
}

// The application answers a terminal's call deflection: {answer word}, 0
// to let the terminal deflect, otherwise the refusal (its low octet the
// error the terminal hears). The descriptor kept for the indication this
// answers carries the answer to the call; a response that answers no such
// indication does nothing.
void PLCI20::SsTerminalDeflectionResp(MessageMapBase* sender, FacilityBytes message, const MessageMapRow&) {
  const CapiMessage m{message};
  const SsMessage ss(m);
  if (!ss.wellFormed || !ss.body || !CheckParams(ss.body, ss.bodyEnd, "w")) return;
  auto* application = dynamic_cast<Application20*>(sender);
  if (!application) application = dynamic_cast<Application20*>(GetApplication());
  if (!application) return;
  RefPtr<RefObject> pending(application->FindPendingFacility(m.Number()));
  auto* descriptor = dynamic_cast<FacDescriptor*>(pending.get());
  if (!descriptor || descriptor->Selector() != kSelectorNetworkSide || descriptor->Function() != ss.function) return;
  RefPtr<PLCI20> self(this);
  descriptor->AddRef();  // the completion's own
  descriptor->Complete(GetController(), CapiReadU16(ss.body), {});
}

// ---------------------------------------------------------------------------
// The three-party pair

void PLCI20::ForgetThreeParty() {
  if (PLCI20* partner = threePartyPartner) {
    if (partner->threePartyBackLink == this) partner->threePartyBackLink = nullptr;
    threePartyPartner = nullptr;
  }
  if (PLCI20* active = threePartyBackLink) {
    if (active->threePartyPartner == this) active->threePartyPartner = nullptr;
    threePartyBackLink = nullptr;
  }
}

}  // namespace morvane
