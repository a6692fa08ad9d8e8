#include "morvane/capi/plci20.h"

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/bchanalloc.h"
#include "morvane/adapter/castcache.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/bchannel/b2trans.h"
#include "morvane/bchannel/b3fax.h"
#include "morvane/bchannel/b3trans.h"
#include "morvane/bchannel/iso8208.h"
#include "morvane/bchannel/t70.h"
#include "morvane/bchannel/x75.h"
#include "morvane/capi/applic20.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/ncci20.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"

namespace morvane {

namespace {

// Command words that applic20.h does not name.
constexpr uint16_t kAlertConf = 0x8101;
constexpr uint16_t kConnectActiveInd = 0x8203;
constexpr uint16_t kDisconnectConf = 0x8104;
constexpr uint16_t kDisconnectInd = 0x8204;
constexpr uint16_t kSelectBProtocolConf = 0x8141;
constexpr uint16_t kConnectB3Conf = 0x8182;

constexpr uint16_t kInfoNoNcci = 0x2004;            // logical-connection limit, or no B3 link
constexpr uint16_t kInfoIllegalNcpiCoding = 0x3008; // CONNECT_B3_REQ coding

constexpr uint16_t kSelectorSupplementary = 3;
constexpr uint16_t kSelectorNetworkSide = 0x83;
constexpr uint16_t kFunctionResume = 5;
constexpr uint16_t kFunction3ptyEnd = 8;
constexpr uint16_t kReasonCallCleared = 0x3800;  // line interconnect: the call is gone

constexpr size_t kRejectOffset = 12;
constexpr size_t kFacilityParamOffset = 14;

// The current application as the CAPI 2.0 one.
Application* CurrentApplication() { return CachedCast<Application>(PeekContextApplication()); }

CallRef* AsCall(MsgTarget* call) { return CachedCast<CallRef>(call); }

// The work records of one exchange, freed with the scope.
struct WorkRecords : ExchangeRecords {
  WorkRecords() : ExchangeRecords(2) {}
};

// A channel-only call, or the Info when none could be made.
TargetOrInfo Made(CallRef* call) { return call ? TargetOrInfo(call) : TargetOrInfo::Info(INFO_OS_RESOURCE_ERROR); }

// The call object of a CONNECT_REQ by the B channel operation of its
// Additional Info.
TargetOrInfo MakeOutgoingCall(Controller* controller, const BProtocol& protocol, WorkRecords& w) {
  CallParams& params = w.params;
  // The line's own Info (an unknown link, an exclusive link that exists)
  // is the answer; only a line that names none is out of resources.
  auto signalled = [&]() -> TargetOrInfo {
    const TargetOrInfo made = controller->CreateCall(params.link);
    return made.target || made.info ? made : TargetOrInfo::Info(INFO_OS_RESOURCE_ERROR);
  };
  switch (params.bChannelOperation) {
    case CallParams::kBChannel:
    case CallParams::kChannelIdentification:
      w.service.channelId = params.channelId;
      return signalled();
    case CallParams::kNoChannel:
      return signalled();
    case CallParams::kDChannel: {
      const uint16_t b2 = protocol.b2Protocol;
      if (b2 == 3 || b2 == 12 || (b2 == 1 && controller->GetOption('[') != 0)) {
        return Made(CreateDChanCallRef(controller));
      }
      static const uint8_t kAnyChannel = 0x8C;
      w.service.channelId = XString::FromBytes(&kAnyChannel, 1);
      return signalled();
    }
    case CallParams::kChannelAllocation: {
      if (params.maskEmpty) return Made(CreateVirtualCallRef(controller));
      const uint16_t channel = params.allocatedChannel;
      if (channel == 0) return Made(CreateDChanCallRef(controller));
      if (channel > 30) return TargetOrInfo::Info(INFO_ILLEGAL_PARAMETER);
      const uint16_t position = controller->NthChannel(channel);
      if (position == kNoChannel) return TargetOrInfo::Info(INFO_ILLEGAL_PARAMETER);
      const uint8_t id[3] = {0xA1, 0x83, uint8_t(0x80 | position)};
      params.channelId = XString::FromBytes(id, sizeof id);
      w.service.channelId = params.channelId;
      return Made(CreateFixChanCallRef(controller));
    }
    case CallParams::kVoiceChannelOnly:
      return Made(CreateVoiceCallRef(controller));
    case CallParams::kFixedChannelWithId:
      w.service.channelId = params.channelId;
      return Made(CreateFixChanCallRef(controller));
    default:
      return TargetOrInfo::Info(INFO_ILLEGAL_PARAMETER);
  }
}

// Parses the CONNECT_REQ into the work records; 0 or the Info that ends it.
uint16_t ParseConnectReq(Controller* controller, const CapiMessage& m, const ConnectReqStructs& found, WorkRecords& w,
                         BProtocol& protocol) {
  const uint16_t bearer = controller->GetBearerVariant();
  // `protocol` is read only once ParseBProtocol, which writes every field of
  // it, has accepted the struct: it needs no defaults of its own before.
  // Called and calling number and subaddress, B protocol, BC, LLC, HLC and
  // Additional Info must be there; the second calling number may follow.
  constexpr size_t kRequired = ConnectReqStructs::kCount - 1;
  if (found.present < kRequired) return INFO_ILLEGAL_PARAMETER;
  const uint8_t* const* structs = found.at;
  if (uint16_t info = w.service.SetCIP(bearer, m.U16At(12))) return info;
  const uint8_t* end = m.End();
  NumberRecord& n = w.numbers;
  if (uint16_t info = n.SetCalledNumber(structs[0], end)) return info;
  if (uint16_t info = n.SetCallingNumber(structs[1], end)) return info;
  if (uint16_t info = n.SetCalledSubaddress(structs[2], end)) return info;
  if (uint16_t info = n.SetCallingSubaddress(structs[3], end)) return info;
  if (uint16_t info = ParseBProtocol(&protocol, structs[4], end, true)) return info;
  if (uint16_t info = w.service.SetBC(structs[5], end)) return info;
  if (uint16_t info = w.service.SetLLC(structs[6], end)) return info;
  if (uint16_t info = w.service.SetHLC(structs[7], end)) return info;
  w.params.bChannelOperation =
      (protocol.b2Protocol == 3 || protocol.b2Protocol == 12) ? CallParams::kDChannel : CallParams::kBChannel;
  // A coding error in Additional Info does not stop the call: it goes on
  // with what was parsed.
  ParseAdditionalInfo(&w.params, structs[8], end);
  if (found.present > kRequired) {
    const uint8_t* second = structs[kRequired];
    w.numbers.numbers[NumberRecord::kSecondCallingNumber] = XString::FromStruct(second, size_t(end - second));
  }
  return 0;
}

// The number of a party as the application is shown it, in `joined` when
// the application joins a host part to it. A party without a host is shown
// as it stands (see Application::AppendPartyName), so that common case
// passes the record's own string instead of a copy of it.
const XString& PartyAsShown(Application* application, Controller* controller, const XString& number,
                            const PartyRecord& party, XString* joined) {
  if (!application || party.host.IsEmpty()) return number;
  *joined = application->AppendPartyName(controller, number, party);
  return *joined;
}

PLCI20* AsPlci20(PLCI* plci) { return plci ? plci->AsPlci20() : nullptr; }

// Makes the PLCI current in `frame` unless it is current already, as it is
// when a request on it or on one of its NCCIs reports back at once: the
// frame would then save and restore nothing, since below these reports
// nothing sets the context outside a frame of its own (only the lookups of
// a request and the constructors of PLCIs and NCCIs set it bare). The frame
// closes with its scope.
void EnterPlci(ContextFrame* frame, PLCI20* plci) {
  if (PeekContextPLCI() != plci) PushContextPLCI(frame, plci);
}

// The reason DISCONNECT_IND gives is the first one the line reported, in
// ETSI coding.
void KeepFirstReason(uint16_t* reason, CauseRecord cause) {
  if (*reason != 0) return;
  ToEtsiCause(&cause);
  *reason = cause.value;
}

// What a request earns before its contents count: INFO_WRONG_STATE in the
// wrong state, INFO_ILLEGAL_PARAMETER when its parameters are not of
// `kFormat`, else 0, and then `structs` holds where its structs start.
template <CapiFormatText kFormat>
uint16_t CheckRequest(bool wrongState, const CapiMessage& m, std::span<const uint8_t*> structs) {
  if (wrongState) return INFO_WRONG_STATE;
  return CheckParams<kFormat>(m.Params(), m.End(), structs) ? 0 : INFO_ILLEGAL_PARAMETER;
}

// The handler of one request: a PLCI of another kind is not ours.
template <void (PLCI20::*Handler)(const CapiMessage&)>
void ToPlci20(PLCI* link, const CapiMessage& message) {
  if (PLCI20* plci = AsPlci20(link)) (plci->*Handler)(message);
}

struct Plci20Installer {
  Plci20Installer() { InstallPlci20Handlers(); }
} gPlci20Installer;

}  // namespace

// ---------------------------------------------------------------------------
// The message map: what layer 3 completes or notifies under selector 3

// The requests and results of the supplementary services are handled in
// plci20ss.cpp; notification 0x800E waits there for the application's
// response.
const MessageMapRow PLCI20::kRows[] = {
    // FACILITY_REQ selector 3 on the PLCI.
    FacilityRow<&PLCI20::SsHoldReq>(FacilityKey(kSelectorSupplementary), 2),
    FacilityRow<&PLCI20::SsRetrieveReq>(FacilityKey(kSelectorSupplementary), 3),
    FacilityRow<&PLCI20::SsSuspendReq>(FacilityKey(kSelectorSupplementary), 4),
    FacilityRow<&PLCI20::SsEctReq>(FacilityKey(kSelectorSupplementary), 6),
    FacilityRow<&PLCI20::SsThreePartyBeginReq>(FacilityKey(kSelectorSupplementary), 7),
    FacilityRow<&PLCI20::SsThreePartyEndReq>(FacilityKey(kSelectorSupplementary), 8),
    FacilityRow<&PLCI20::SsCallDeflectionReq>(FacilityKey(kSelectorSupplementary), 0x0D),
    FacilityRow<&PLCI20::SsMcidReq>(FacilityKey(kSelectorSupplementary), 0x0E),
    FacilityRow<&PLCI20::SsConfBeginReq>(FacilityKey(kSelectorSupplementary), 0x17),
    FacilityRow<&PLCI20::SsConfAddReq>(FacilityKey(kSelectorSupplementary), 0x18),
    FacilityRow<&PLCI20::SsConfSplitReq>(FacilityKey(kSelectorSupplementary), 0x19),
    FacilityRow<&PLCI20::SsConfPartyReq>(FacilityKey(kSelectorSupplementary), 0x1A),
    FacilityRow<&PLCI20::SsConfPartyReq>(FacilityKey(kSelectorSupplementary), 0x1B),
    FacilityRow<&PLCI20::SsConfPartyReq>(FacilityKey(kSelectorSupplementary), 0x1C),
    // Their results.
    EventRow<&PLCI20::SsHoldResult>(EventKey(kSelectorSupplementary), 2),
    EventRow<&PLCI20::SsRetrieveResult>(EventKey(kSelectorSupplementary), 3),
    EventRow<&PLCI20::SsSuspendResult>(EventKey(kSelectorSupplementary), 4),
    EventRow<&PLCI20::SsResumeResult>(EventKey(kSelectorSupplementary), 5),
    EventRow<&PLCI20::SsResumeResult>(EventKey(kSelectorSupplementary), 0x11),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 6),
    EventRow<&PLCI20::SsThreePartyBeginResult>(EventKey(kSelectorSupplementary), 7),
    EventRow<&PLCI20::SsThreePartyEndResult>(EventKey(kSelectorSupplementary), 8),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 9),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0A),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0B),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0C),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0D),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0E),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x0F),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x10),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x12),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x13),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x14),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x15),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x16),
    EventRow<&PLCI20::SsConfBeginResult>(EventKey(kSelectorSupplementary), 0x17),
    EventRow<&PLCI20::SsConfAddResult>(EventKey(kSelectorSupplementary), 0x18),
    EventRow<&PLCI20::SsConfBeginResult>(EventKey(kSelectorSupplementary), 0x19),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x1A),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x1B),
    EventRow<&PLCI20::SsPlainResult>(EventKey(kSelectorSupplementary), 0x1C),
    EventRow<&PLCI20::SsPendingNotificationInd>(EventKey(kSelectorSupplementary), 0x800E),
    // A network-role line's terminals, and the application's answers.
    EventRow<&PLCI20::SsTerminalSuspendInd>(EventKey(kSelectorNetworkSide), 4),
    EventRow<&PLCI20::SsTerminalDeflectionInd>(EventKey(kSelectorNetworkSide), 0x0D),
    FacilityRow<&PLCI20::SsTerminalResp>(FacilityResponseKey(kSelectorNetworkSide), 4),
    FacilityRow<&PLCI20::SsTerminalResp>(FacilityResponseKey(kSelectorNetworkSide), 5),
    FacilityRow<&PLCI20::SsTerminalDeflectionResp>(FacilityResponseKey(kSelectorNetworkSide), 0x0D),
    // Notifications.
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8000),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8001),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8002),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8003),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8004),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8005),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8006),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8007),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8008),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8009),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x800A),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x800B),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x800C),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x800D),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x800F),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8010),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8011),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8012),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8013),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8014),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8015),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8016),
    EventRow<&PLCI20::NotificationInd>(EventKey(kSelectorSupplementary), 0x8017),
};
const MessageMap PLCI20::kMessageMap{&MessageMapBase::kEmptyMap, kRows};

void PLCI20::NotificationInd(FacDescriptor* event, Controller* controller, uint32_t, std::span<const uint8_t> data) {
  if (event == nullptr) return;
  Application* application = GetApplication();
  if (application == nullptr) return;
  const uint16_t function = event->Function();
  const uint32_t wanted = application->NotificationMask(controller ? controller : GetController());
  if ((NotificationClass(function) & wanted) == 0) return;
  SendMessage<"dw(w(m))">(kKeepState, nullptr, kFacilityInd, Address(), kSelectorSupplementary, function, data.size(),
                          data.data());
}

void InstallPlci20Handlers() {
  Capi20Handlers& h = Capi20RequestHandlers();
  h.connectReq = &PLCI20::ConnectReq;
  h.alertReq = &ToPlci20<&PLCI20::AlertReq>;
  h.connectResp = &ToPlci20<&PLCI20::ConnectResp>;
  h.infoReq = &ToPlci20<&PLCI20::InfoReq>;
  h.disconnectReq = &ToPlci20<&PLCI20::DisconnectReq>;
  h.disconnectResp = &ToPlci20<&PLCI20::DisconnectResp>;
  h.selectBProtocolReq = &ToPlci20<&PLCI20::SelectBProtocolReq>;
  h.connectB3Req = &ToPlci20<&PLCI20::ConnectB3Req>;
  InstallManufacturerHandlers();
  h.createIncoming = [](Controller* c, MsgTarget* call, ServiceRecord* s, NumberRecord* n,
                        CallParams* p) -> PLCI* { return PLCI20::CreateIncoming(c, call, s, n, p); };
  h.createResumed = [](Controller* c, MsgTarget* call, const uint8_t* identity) -> PLCI* {
    return PLCI20::CreateResumed(c, call, identity);
  };
}

void InstallCapi20Connections() {
  InstallPlci20Handlers();
  InstallNcci20Handlers();
  InstallB2Trans();
  InstallTransparentB3();
  InstallX75();
  InstallT70();
  InstallIso8208();
  InstallFaxB3();
}

// ---------------------------------------------------------------------------
// Construction

PLCI20::PLCI20(Controller* controller, PlciAddress* address, MsgTarget* call, const BProtocol* protocol,
               int32_t state, uint32_t outgoingFlag)
    : RefObject("PLCI20"),
      PLCI("PLCI20", controller, call, protocol ? *protocol : BProtocol{}) {
  if (!protocol) GetBProtocol().SetDefault();
  Trace(TRACE_TEXT, "Constructing PLCI20 %p", this);
  state_ = state;
  outgoing = outgoingFlag;
  Application* application = GetApplication();
  {
    // One hold of the lock for the CAPI address, the PLCI address and the
    // application's map: the controller number's look-up is a re-entry.
    DriverLockGuard lock;
    SetAddress(GetControllerNumber(address->GetController()) | address->Number());
    address_ = address;
    address->Bind(this, call);
    if (application) application->AddConnection(this);
  }
  if (application) application->CountEvent(outgoing ? 2 : 1);
}

PLCI20::~PLCI20() {
  Trace(TRACE_TEXT, "Destructing PLCI20 %p", this);
  ForgetThreeParty();
  // The address leaves with the PLCI taken out of its set; it goes (and
  // with it perhaps the call) when this body ends.
  RefPtr<PlciAddress> address;
  {
    DriverLockGuard lock;
    address = std::move(address_);
    if (address) address->Unbind(this);
  }
  RemoveFromMixers(this, GetChannel(0));
  if (Application* application = GetApplication()) application->CountEvent(outgoing ? 8 : 7);
  cadenceTimer_.Stop();
}

void PLCI20::ConnectReq(Controller* controller, const CapiMessage& m, const ConnectReqStructs& structs) {
  Application* application = CurrentApplication();
  auto refuse = [&](uint16_t info) {
    if (application) application->QueueMessage<"dw">(m, kConnectConf, m.Address(), info);
  };
  if (!controller) return refuse(INFO_ILLEGAL_IDENTIFIER);
  WorkRecords w;
  BProtocol protocol;
  if (uint16_t info = ParseConnectReq(controller, m, structs, w, protocol)) return refuse(info);
  RefPtr<PlciAddress> address(new (MORVANE_HERE) PlciAddress(controller, nullptr));
  if (!address) return refuse(INFO_OS_RESOURCE_ERROR);
  if (address->Number() == 0) return refuse(INFO_OUT_OF_PLCI);
  const TargetOrInfo made = MakeOutgoingCall(controller, protocol, w);
  // Held until the PLCI holds it: a call nobody takes goes again here.
  RefPtr<MsgTarget> call(made.target);
  if (!call) return refuse(made.info ? made.info : INFO_OS_RESOURCE_ERROR);
  RefPtr<PLCI20> plci(new (MORVANE_HERE) PLCI20(controller, address.get(), call.get(), &protocol, kConstructed, 1));
  if (!plci) return refuse(INFO_OS_RESOURCE_ERROR);
  // CONNECT_CONF goes first: a call that connects or fails at once reports
  // after it.
  plci->SendMessage<"dw">(kOutgoing, m, kConnectConf, plci->Address(), 0);
  if (CallRef* callRef = AsCall(call.get())) callRef->ConnectReq(w.service, w.numbers, w.params);
}

PLCI20* PLCI20::CreateIncoming(Controller* controller, MsgTarget* call, ServiceRecord* service,
                               NumberRecord* numbers, CallParams* params) {
  if (!controller || !call) return nullptr;
  RefPtr<PlciAddress> address = PlciAddress::GetOrCreate(controller, call);
  if (!address || address->Number() == 0) return nullptr;
  auto* plci = new (MORVANE_HERE) PLCI20(controller, address.get(), call, nullptr, kOffered, 0);
  if (!plci) return nullptr;
  RefPtr<PLCI20> hold(plci);
  plci->SendConnectInd(service, numbers, params);
  return plci;
}

void PLCI20::SendConnectInd(ServiceRecord* service, NumberRecord* numbers, CallParams* params) {
  Application* application = GetApplication();
  Controller* controller = GetController();
  XString calledJoined;
  XString callingJoined;
  const XString& called = PartyAsShown(application, controller, numbers->numbers[NumberRecord::kCalledNumber],
                                       numbers->parties[NumberRecord::kCalledParty], &calledJoined);
  const XString& calling = PartyAsShown(application, controller, numbers->numbers[NumberRecord::kCallingNumber],
                                        numbers->parties[NumberRecord::kCallingParty], &callingJoined);
  SendMessage<"dwsssssss(bwsssbw)s">(kOffered, nullptr, kConnectInd, Address(), service->cip, called.Struct(),
                                     calling.Struct(), numbers->numbers[NumberRecord::kCalledSubaddress].Struct(),
                                     numbers->numbers[NumberRecord::kCallingSubaddress].Struct(), service->bc.Struct(),
                                     service->llc.Struct(), service->hlc.Struct(), 2, params->bChannelOperation,
                                     params->keypad.Struct(), params->userUserData.Struct(),
                                     params->facilityDataArray.Struct(), 2, params->sendingComplete,
                                     numbers->numbers[NumberRecord::kSecondCallingNumber].Struct());
}

PLCI20* PLCI20::CreateResumed(Controller* controller, MsgTarget* call, const uint8_t* callIdentity) {
  if (!controller || !call) return nullptr;
  RefPtr<PlciAddress> address = PlciAddress::GetOrCreate(controller, call);
  if (!address || address->Number() == 0) return nullptr;
  auto* plci = new (MORVANE_HERE) PLCI20(controller, address.get(), call, nullptr, kOffered, 0);
  if (!plci) return nullptr;
  RefPtr<PLCI20> hold(plci);
  plci->SendMessage<"dw(ws)">(kOffered, nullptr, kFacilityInd, plci->Address(), kSelectorNetworkSide, kFunctionResume,
                              callIdentity);
  return plci;
}

PLCI20* PLCI20::CreateFacilityCall(Controller* controller, MsgTarget* call, uint16_t callInfo,
                                   const CapiMessage& request) {
  Application* application = CurrentApplication();
  if (!controller || !application) return nullptr;
  // The function word and the supplementary-service parameter struct.
  const uint8_t* contents = nullptr;
  size_t length = 0;
  const bool wellFormed = kFacilityParamOffset < request.Length() &&
                          ParseCapiStruct(request.Data() + kFacilityParamOffset,
                                          request.Length() - kFacilityParamOffset, &contents, &length) &&
                          CheckParams<"ws">(contents, contents + length);
  const uint16_t function = wellFormed ? uint16_t(contents[0] | contents[1] << 8) : 0;
  const uint8_t* parameter = wellFormed ? contents + 2 : nullptr;
  RefPtr<PlciAddress> address(call ? PlciAddress::GetOrCreate(controller, call)
                                   : RefPtr<PlciAddress>(new (MORVANE_HERE) PlciAddress(controller, nullptr)));
  if (!address) return nullptr;
  RefPtr<PLCI20> plci(new (MORVANE_HERE) PLCI20(controller, address.get(), call, nullptr, kConstructed, 1));
  if (!plci) return nullptr;
  CallRef* callRef = AsCall(call);
  if (!callRef || address->Number() == 0 || !wellFormed) {
    const uint16_t info = !wellFormed ? INFO_ILLEGAL_PARAMETER
                          : callRef  ? INFO_OUT_OF_PLCI
                                     : (callInfo ? callInfo : INFO_OS_RESOURCE_ERROR);
    // The PLCI goes at once: the confirmation names the controller the
    // request was addressed to, never a PLCI the application cannot find.
    plci->SendMessage<"dww(w(w))">(kFinal, request, kFacilityConf, request.Address(), 0, kSelectorSupplementary,
                                   function, info);
    plci->ReleaseStep(nullptr);
    return nullptr;
  }
  plci->requestFunction = function;
  FacDescriptor* descriptor = FacDescriptor::CreateOwned(kSelectorSupplementary, function, 0, plci.get());
  uint32_t answer = 0;
  if (function == kFunctionResume) {
    plci->SendMessage<"dww(w(w))">(kResumeRequested, request, kFacilityConf, plci->Address(), 0, kSelectorSupplementary,
                                   function, 0);
    // The parameter is {call identity, B channel extension}: the call gets
    // the identity struct alone, so that nothing of the extension reaches
    // the RESUME message.
    const uint8_t* fields = nullptr;
    size_t fieldsLength = 0;
    const uint8_t* identity = nullptr;
    size_t identityLength = 0;
    const bool hasIdentity =
        ParseCapiStruct(parameter, size_t(contents + length - parameter), &fields, &fieldsLength) &&
        ParseCapiStruct(fields, fieldsLength, &identity, &identityLength);
    answer = callRef->ResumeReq(descriptor, hasIdentity ? fields : nullptr);
  } else {
    plci->SendMessage<"dww(w(w))">(kOutgoing, request, kFacilityConf, plci->Address(), 0, kSelectorSupplementary,
                                   function, 0);
    const uint8_t* size = nullptr;
    size_t sizeLength = 0;
    ParseCapiStruct(parameter, size_t(contents + length - parameter), &size, &sizeLength);
    answer = callRef->ConfBeginReq(descriptor, sizeLength >= 1 ? size[0] : 0);
  }
  // A call that does not take the request never reports on it: the PLCI
  // ends with the call's answer as the reason instead of waiting for ever.
  if ((answer & 0xFFFF) != 0) plci->DisconnectInd(1, CauseRecord{kCodingEtsi, uint16_t(answer & 0xFFFF)});
  return plci.get();
}

PLCI20* PLCI20::CreateConfSplit(Controller* controller, MsgTarget* call, FacDescriptor* request,
                                uint8_t conferenceId, uint8_t partyId) {
  CallRef* callRef = AsCall(call);
  RefPtr<PlciAddress> address = controller && call ? PlciAddress::GetOrCreate(controller, call) : nullptr;
  if (!callRef || !address || address->Number() == 0) {
    if (request) request->Release();
    return nullptr;
  }
  RefPtr<PLCI20> plci(new (MORVANE_HERE) PLCI20(controller, address.get(), call, nullptr, kOutgoing, 1));
  if (!plci) {
    if (request) request->Release();
    return nullptr;
  }
  // Without a descriptor of the caller's the result comes back to the new
  // PLCI itself.
  if (!request) request = FacDescriptor::CreateOwned(kSelectorSupplementary, 0x19, 0, plci.get());
  callRef->ConfSplitReq(request, conferenceId, partyId);
  return plci.get();
}

PLCI20* PLCI20::CreateCcbsCall(Controller* controller, PlciAddress* address, MsgTarget* call,
                               const BProtocol& protocol) {
  if (!controller || !address || !call || address->Number() == 0) return nullptr;
  return new (MORVANE_HERE) PLCI20(controller, address, call, &protocol, kConstructed, 1);
}

// ---------------------------------------------------------------------------
// Messages

void PLCI20::SendMessageV(uint16_t newState, MessageNumber number, uint16_t command, const CapiPlan& plan,
                          const CapiArg* args) {
  const int32_t old = state_;
  if (newState != kKeepState) state_ = newState;
  // After DISCONNECT_IND the application hears nothing more of the call,
  // but a request it crossed with that indication is still owed its
  // confirmation: an application that waits for it would wait for ever.
  const bool confirmation = (command >> 8) == 0x81;
  if (old >= kFinal && !confirmation) return;
  if (Application* application = GetApplication()) application->QueueMessagePlan(number, command, plan, args);
}

CallRef* PLCI20::GetCallRef() const { return AsCall(Call()); }

uint16_t PLCI20::Dte() { return GetBProtocol().bChannelOperation == 1 ? 1 : 0; }

bool PLCI20::EarlyB3() const {
  Application* application = GetApplication();
  return application && application->EarlyB3Enabled(GetController()) != 0;
}

// ---------------------------------------------------------------------------
// Requests

void PLCI20::AlertReq(const CapiMessage& m) {
  ExchangeParams w;
  const uint8_t* additional;
  uint16_t info = CheckRequest<"ds">(state_ != kOffered, m, {&additional, 1});
  if (!info && (info = ParseAdditionalInfo(&w.params, additional, m.End())) == 0) {
    RefPtr<PLCI20> self(this);
    CallRef* call = GetCallRef();
    info = call ? uint16_t(call->AlertReq(w.params)) : 0;
  }
  SendMessage<"dw">(kKeepState, m, kAlertConf, Address(), info);
}

void PLCI20::ConnectResp(const CapiMessage& m) {
  if (state_ != kOffered) return;
  RefPtr<PLCI20> self(this);
  RefPtr<MsgTarget> hold(Call());
  CallRef* call = GetCallRef();
  auto ignore = [&](uint16_t reason) {
    state_ = kClearing;
    if (call) call->IgnoreCall(reason);
  };
  auto reject = [&](uint16_t cause) {
    state_ = kClearing;
    if (call) call->RejectCall(CauseRecord{kCodingEtsi, cause});
  };
  // B protocol, connected number and subaddress, LLC, Additional Info.
  const uint8_t* structs[5];
  if (!CheckParams<"dwsssss">(m.Params(), m.End(), structs)) return ignore(INFO_ILLEGAL_PARAMETER);
  const uint16_t rejectValue = m.U16At(kRejectOffset);
  if ((rejectValue & 0xFF00) == 0x3400) return reject(rejectValue);
  if (rejectValue >= 2) return reject(rejectValue < 9 ? kRejectCauses[rejectValue] : kRejectCauses[2]);
  if (rejectValue == 1) return ignore(0);
  WorkRecords w;
  BProtocol protocol = GetBProtocol();
  const uint8_t* end = m.End();
  uint16_t info = ParseBProtocol(&protocol, structs[0], end, false);
  if (!info) info = w.numbers.SetConnectedNumber(structs[1], end);
  if (!info) info = w.numbers.SetConnectedSubaddress(structs[2], end);
  if (!info) info = w.service.SetLLC(structs[3], end);
  if (!info) info = ParseAdditionalInfo(&w.params, structs[4], end);
  if (info) return ignore(info);
  GetBProtocol() = protocol;
  state_ = kAccepted;
  if (call) call->AcceptCall(w.service, w.numbers, w.params);
}

void PLCI20::InfoReq(const CapiMessage& m) {
  WorkRecords w;
  const uint8_t* structs[2];  // called party number, Additional Info
  uint16_t info = CheckRequest<"dss">(state_ < kOutgoing || state_ > kHeld, m, structs);
  if (!info && (info = w.numbers.SetCalledNumber(structs[0], m.End())) == 0 &&
      (info = ParseAdditionalInfo(&w.params, structs[1], m.End())) == 0) {
    RefPtr<PLCI20> self(this);
    CallRef* call = GetCallRef();
    info = call ? uint16_t(call->InfoReq(w.numbers, w.params)) : 0;
  }
  SendMessage<"dw">(kKeepState, m, kInfoConf, Address(), info);
}

void PLCI20::DisconnectReq(const CapiMessage& m) {
  ExchangeParams w;
  const uint8_t* additional;
  uint16_t info = CheckRequest<"ds">(state_ < kOutgoing || state_ > kHeld, m, {&additional, 1});
  if (!info) info = ParseAdditionalInfo(&w.params, additional, m.End());
  if (info) {
    SendMessage<"dw">(kKeepState, m, kDisconnectConf, Address(), info);
    return;
  }
  RefPtr<PLCI20> self(this);
  RefPtr<MsgTarget> hold(Call());
  SendMessage<"dw">(kClearing, m, kDisconnectConf, Address(), 0);
  if (CallRef* call = GetCallRef()) call->DisconnectReq(CauseRecord{kCodingEtsi, kNormalClearing}, w.params);
}

void PLCI20::DisconnectResp(const CapiMessage& m) {
  if (state_ != kFinal) return;
  ExchangeParams w;
  const uint8_t* additional;
  if (CheckParams<"ds">(m.Params(), m.End(), {&additional, 1})) ParseAdditionalInfo(&w.params, additional, m.End());
  ReleaseStep(&w.params);
}

void PLCI20::ReleaseStep(CallParams* params) {
  RefPtr<PLCI20> self(this);
  if (RefPtr<MsgTarget> held{Call()}) {
    if (CallRef* call = AsCall(held.get())) {
      if (params) {
        call->ReleaseCall(*params);
      } else {
        ExchangeParams empty;
        call->ReleaseCall(empty.params);
      }
      call->RemovePLCI(this);
    }
    SetCall(nullptr);
  }
  if (Application* application = GetApplication()) application->RemoveConnection(this);
}

void PLCI20::SelectBProtocolReq(const CapiMessage& m) {
  const uint8_t* bProtocol;
  uint16_t info = CheckRequest<"ds">(state_ >= kClearing || (state_ < kConnected && !EarlyB3()), m, {&bProtocol, 1});
  if (!info && HasNcci()) info = INFO_WRONG_STATE;
  if (!info) {
    BProtocol protocol = GetBProtocol();
    info = ParseBProtocol(&protocol, bProtocol, m.End(), outgoing != 0);
    if (!info) {
      GetBProtocol() = protocol;
      RefPtr<PLCI20> self(this);
      info = CreateB3Link(Dte(), INFO_WRONG_STATE);
    }
  }
  SendMessage<"dw">(kKeepState, m, kSelectBProtocolConf, Address(), info);
}

void PLCI20::ConnectB3Req(const CapiMessage& m) {
  RefPtr<PLCI20> self(this);
  Application* application = GetApplication();
  auto refuse = [&](uint16_t info, bool traced) {
    if (traced) Trace(TRACE_TEXT, "oops, %s line %d", "plci20", unsigned(__LINE__));
    SendMessage<"dw">(kKeepState, m, kConnectB3Conf, Address(), info);
  };
  if (state_ > kConnected || (state_ < kConnected && !EarlyB3())) return refuse(INFO_WRONG_STATE, false);
  if (!CheckParams<"ds">(m.Params(), m.End())) return refuse(kInfoIllegalNcpiCoding, false);
  if (!application || application->NcciCount() >= application->MaxLogicalConnections())
    return refuse(kInfoNoNcci, true);
  if (!B3Link()) {
    if (uint16_t info = CreateB3Link(Dte(), kInfoNoNcci)) return refuse(info, true);
  }
  auto* dispatcher = CachedCast<BDispatchBase>(B3Link());
  if (!dispatcher) return refuse(kInfoNoNcci, true);
  const ObjectOrInfo made = dispatcher->CreateCallRef();
  // A protocol without call references answers 0: that is no success.
  if (IsInfoResult(made)) return refuse(made ? uint16_t(made) : kInfoNoNcci, true);
  auto* bCallRef = ResultObject<BCallRef>(made);
  RefPtr<BCallRef> hold(bCallRef);
  if (!NCCI20::CreateOutgoing(this, GetChannel(1), bCallRef, m)) {
    // No NCCI number or no memory: the call reference goes again, so that
    // the next request finds the dispatcher free.
    if (auto* b = dynamic_cast<BDispatch*>(dispatcher); b && b->CurrentCallRef() == bCallRef) b->ClearCallRef();
    refuse(kInfoNoNcci, true);
  }
}

// ---------------------------------------------------------------------------
// Reports

void PLCI20::AppReleased() {
  RefPtr<PLCI20> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  RefPtr<MsgTarget> hold(Call());
  CallRef* call = GetCallRef();
  if (state_ == kOffered) {
    state_ = kClearing;
    if (call) call->IgnoreCall(INFO_ILLEGAL_PARAMETER);
  } else if (state_ == kOutgoing || (state_ >= 3 && state_ <= kHeld)) {
    state_ = kClearing;
    if (call) {
      ExchangeParams empty;
      call->DisconnectReq(CauseRecord{kCodingEtsi, kNormalClearing}, empty.params);
    }
  } else if ((state_ == kCallDown || state_ == kFinal) && !HasNcci()) {
    state_ = kFinal;
    ReleaseStep(nullptr);
  }
  PopContext(&frame);
}

void PLCI20::OnNcciRemoved() {
  RefPtr<PLCI20> self(this);
  ContextFrame frame;
  EnterPlci(&frame, this);
  FinishWhenNoNcci();
}

void PLCI20::FinishWhenNoNcci() {
  if (state_ == kCallDown && !HasNcci()) SendMessage<"dw">(kFinal, nullptr, kDisconnectInd, Address(), reason_);
  if (state_ == kFinal && !HasNcci()) {
    // Nobody will answer DISCONNECT_IND for a released application.
    Application* application = GetApplication();
    if (!application || application->ApplId() == 0) ReleaseStep(nullptr);
  }
}

void PLCI20::InfoNumberInd(uint16_t maskBit, uint32_t infoNumber) {
  InfoRecord record;
  record.coding = kCodingEtsi;
  record.maskBit = int16_t(maskBit);
  record.infoNumber = int32_t(infoNumber);
  InfoInd(&record);
}

// The layer 3 reports a dozen and more elements per call; most applications
// ask for none of them, so interest is checked before the PLCI is held and
// made current.
void PLCI20::InfoInd(InfoRecord* info) {
  if (!info) return;
  Application* application = GetApplication();
  if (!MayWantInfo(info->coding, info->maskBit)) return;
  ConvertInfoToEtsi(info);
  RefPtr<PLCI20> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  application->InfoInd(GetController(), Address(), info);
  PopContext(&frame);
}

Application* PLCI20::InfoReceiver() const {
  return state_ < kOutgoing || state_ > kClearing ? nullptr : GetApplication();
}

bool PLCI20::MayWantInfo(int16_t coding, int16_t maskBit) {
  Application* application = InfoReceiver();
  if (!application) return false;
  const int16_t bit = InfoMaskBitAsEtsi(coding, maskBit);
  return application->MayWantInfoBit(bit) && application->WantsInfo(GetController(), bit);
}

uint32_t PLCI20::InfoBitsMayWant() const {
  const Application* application = InfoReceiver();
  return application ? application->InfoBitsMayWant() : 0;
}

void PLCI20::ConnectActiveInd(ServiceRecord* service, NumberRecord* numbers) {
  RefPtr<PLCI20> self(this);
  ContextFrame frame;
  EnterPlci(&frame, this);
  if (state_ == kOutgoing || state_ == kAccepted) {
    state_ = kConnected;
    service->From1tr6Service();
    Application* application = GetApplication();
    XString joined;
    const XString& connected =
        PartyAsShown(application, GetController(), numbers->numbers[NumberRecord::kConnectedNumber],
                     numbers->parties[NumberRecord::kConnectedParty], &joined);
    SendMessage<"dsss">(kConnected, nullptr, kConnectActiveInd, Address(), connected.Struct(),
                        numbers->numbers[NumberRecord::kConnectedSubaddress].Struct(), service->llc.Struct());
    if (application) application->CountEvent(outgoing ? 5 : 3);
    if (!HasNcci()) CreateB3LinkInOwnContext(Dte(), 0);
  }
}

void PLCI20::ConnectB3Ind(MsgTarget* target, const XString& ncpi) {
  auto* bCallRef = CachedCast<BCallRef>(target);
  if (!bCallRef) return;
  RefPtr<PLCI20> self(this);
  RefPtr<BCallRef> hold(bCallRef);
  // The B3 link reports in a frame of its own with this PLCI current: the
  // NCCI made here then becomes current in that frame, which closes with
  // the report, and one more frame would only repeat it.
  ContextFrame frame;
  EnterPlci(&frame, this);
  Application* application = GetApplication();
  const bool room = application && application->NcciCount() < application->MaxLogicalConnections();
  if (state_ > kConnected || !room || !NCCI20::CreateIncoming(this, GetChannel(1), bCallRef, ncpi))
    bCallRef->ConnectB3Reject(nullptr);
}

void PLCI20::DisconnectInd(uint32_t flag, CauseRecord cause) {
  // A call that is down already (the line reports its release once more)
  // only keeps its first reason: nothing else happens, so no frame opens.
  if (state_ == kCallDown || state_ == kFinal) return KeepFirstReason(&reason_, cause);
  RefPtr<PLCI20> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  Application* application = GetApplication();
  const int32_t state = state_;
  bool keep = false;
  switch (state) {
    case kOutgoing:
      if (application) application->CountEvent(6);
      keep = flag == 0 && EarlyB3();
      break;
    case kAccepted:
      if (application) application->CountEvent(4);
      break;
    case kResumeRequested:
      SendMessage<"dw(w(w))">(kResumeFailed, nullptr, kFacilityInd, Address(), kSelectorSupplementary, requestFunction,
                              uint16_t(cause.value == kNormalClearing ? 0 : cause.value));
      break;
    case kConnected:
      keep = flag == 0 && EarlyB3();
      break;
    default:
      break;
  }
  KeepFirstReason(&reason_, cause);
  if (!keep) {
    state_ = kCallDown;
    ReleaseNccis();
    // A cleared call leaves every line interconnection it was part of.
    if (Application20* application20 = application ? application->AsApplication20() : nullptr)
      application20->RemoveInterconnections(address_.get(), kReasonCallCleared);
    EndThreeParty();
    RemoveFromMixers(this, GetChannel(0));
    SetB3Link(nullptr);
    // Already held and current here.
    FinishWhenNoNcci();
  }
  PopContext(&frame);
}

void PLCI20::ReleaseNccis() {
  ForEachNcci([](ConnectionID* ncci) { ncci->AppReleased(); });
}

void PLCI20::EndThreeParty() {
  if (PLCI20* partner = threePartyPartner) {
    partner->threePartyBackLink = nullptr;
    threePartyPartner = nullptr;
    SendMessage<"dw(w(w))">(kKeepState, nullptr, kFacilityInd, Address(), kSelectorSupplementary, kFunction3ptyEnd, 0);
  }
  if (PLCI20* active = threePartyBackLink) {
    active->threePartyPartner = nullptr;
    threePartyBackLink = nullptr;
    active->SendMessage<"dw(w(w))">(kKeepState, nullptr, kFacilityInd, active->Address(), kSelectorSupplementary,
                                    kFunction3ptyEnd, 0);
  }
}

}  // namespace morvane
