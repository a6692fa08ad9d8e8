/*
 * Implements the CAPI 1.1 physical link: it turns an application's requests into operations on a
 * call and the call's reports into CAPI messages. The free functions at the top build the B
 * protocol record that the select requests edit. Requests arrive through the table that
 * InstallPlci11Handlers fills; CONNECT_REQ, a resume or an offered call creates a PLCI11, and
 * later messages go to that object. state_ ties both directions together: each handler checks it
 * first where order matters, and it is usually changed before the call is told, so that a report
 * arriving during that operation finds the new state. Release comes last, after DISCONNECT_IND has
 * been answered or when nobody can answer it.
 */
#include "morvane/capi/plci11.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic11.h"
#include "morvane/capi/capicheck.h"
#include "morvane/capi/ncci11.h"
#include "morvane/core/context.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/dispatch.h"

namespace morvane {

namespace {

// Laid out like the tail of a DLPD, so a DLPD shorter than the full set replaces the leading bytes
// and leaves the remaining defaults in place.
constexpr uint8_t kX75Default[] = {0x03, 0x01, 0x08, 0x07, 0x00};
constexpr uint8_t kB3Default[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0x02, 0};
// Differs from kB3Default in bytes 4 and 6, which are 1 here. A new PLCI starts with the other
// table; this one applies once the application selects B3 protocol 1, 2 or 3.
constexpr uint8_t kB3Selected[16] = {0, 0, 0, 0, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0x08, 0, 0x02, 0};

// The DLPD is {data length (2 bytes), link address A, link address B,
// modulo, window, XID struct}; its tail is what follows the data length.
constexpr size_t kDlpdTail = 2;
constexpr size_t kDlpdRate = 6;    // the seventh byte: the asynchronous rate code
constexpr size_t kDlpdStruct = 7;  // the struct after it
constexpr size_t kLinkFields = 4;  // link addresses, modulo, window

// The caller must already have checked length against the size of config. The test also keeps the
// unsigned subtraction from wrapping: 0 to 2 bytes copy nothing, 5 bytes copy 3.
void CopyTail(uint8_t* config, const uint8_t* dlpd, size_t length) {
  if (length > kDlpdTail) std::memcpy(config, dlpd + kDlpdTail, length - kDlpdTail);
}

struct RateRow {
  uint8_t code;
  uint16_t rate;
};
constexpr RateRow kRates[] = {{0x40, 38400}, {0xC4, 4800}, {0xC5, 9600}, {0xC7, 19200}};

// Stores the low byte first whatever the host's byte order: 9600 is 0x2580 and becomes 80 25.
void PutWord(uint8_t* at, uint16_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}

}  // namespace

// Writes the configurations over a freshly constructed record, so bytes beyond the copied defaults
// keep what BProtocol's constructor gave them.
void SetDefaultBProtocol11(BProtocol* protocol) {
  *protocol = BProtocol();
  protocol->b1Protocol = 0;
  protocol->b2Protocol = 0;
  std::memcpy(protocol->b2Config, kX75Default, sizeof kX75Default);
  protocol->b3Protocol = 1;
  std::memcpy(protocol->b3Config, kB3Default, sizeof kB3Default);
}

// Splits the DLPD around its rate byte: bytes 2 to 5 go to the start of the B2 configuration, byte
// 6 picks the rate, and the struct from byte 7 on closes up behind the link fields. A DLPD of 00
// 08 03 01 08 07 C5 gives a B2 configuration starting 03 01 08 07 and a B1 configuration of 80 25
// 08 00 00 00 00 00. The B2 configuration is not cleared here, so whatever the DLPD does not cover
// stays as the caller prepared it.
uint16_t SetAsyncB1(BProtocol* protocol, const uint8_t* dlpd, size_t length) {
  if (length > BProtocol::kB2ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  protocol->b1Protocol = 2;
  uint8_t code = 0xC7;
  if (length > kDlpdRate) {
    std::memcpy(protocol->b2Config, dlpd + kDlpdTail, kLinkFields);
    code = dlpd[kDlpdRate];
    // The struct keeps its length byte; only what the DLPD holds of it.
    if (length > kDlpdStruct) std::memcpy(protocol->b2Config + kLinkFields, dlpd + kDlpdStruct, length - kDlpdStruct);
  } else {
    // With six bytes or fewer there is no rate byte to cut out, so the tail is copied in one piece
    // and the preset code 0xC7 selects 19200.
    CopyTail(protocol->b2Config, dlpd, length);
  }
  std::memset(protocol->b1Config, 0, sizeof protocol->b1Config);
  const RateRow* row = std::find_if(std::begin(kRates), std::end(kRates), [code](const RateRow& r) { return r.code == code; });
  // By now the protocol and B2 configuration are changed and the B1 configuration is all zero; the
  // caller gets the Info value but no rollback.
  if (row == std::end(kRates)) return INFO11_ASYNC_RATE;
  PutWord(protocol->b1Config, row->rate);
  PutWord(protocol->b1Config + 2, 8);  // data bits
  PutWord(protocol->b1Config + 4, 0);  // no parity
  PutWord(protocol->b1Config + 6, 0);  // one stop bit
  return 0;
}

// Maps the CAPI 1.1 value to a B1 and B2 pair, lays down the defaults and then copies the DLPD
// over them. For example, value 10 gives B1 2 and B2 0 with the X.75 defaults, while value 3 gives
// B1 1 and B2 1 over zeros.
uint16_t SelectB2Protocol11(BProtocol* protocol, uint8_t b2, const uint8_t* dlpd, size_t length) {
  if (length > BProtocol::kB2ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  uint16_t b1Protocol, b2Protocol;
  bool x75Default = false, async = false;
  switch (b2) {
    case 1:
    case 5: b1Protocol = 0, b2Protocol = 0, x75Default = true; break;
    case 2: b1Protocol = 0, b2Protocol = 1; break;
    case 3: b1Protocol = 1, b2Protocol = 1; break;
    case 8: b1Protocol = 2, b2Protocol = 1, async = true; break;
    case 10: b1Protocol = 2, b2Protocol = 0, x75Default = true, async = true; break;
    default: return INFO11_B2_PROTOCOL;
  }
  // Clearing waits until the length and the protocol value have been accepted, because a refusal
  // must leave the earlier selection intact. It must also come before the defaults, or bytes of an
  // earlier, longer DLPD would show through.
  std::memset(protocol->b1Config, 0, sizeof protocol->b1Config);
  std::memset(protocol->b2Config, 0, sizeof protocol->b2Config);
  protocol->b1Protocol = b1Protocol;
  protocol->b2Protocol = b2Protocol;
  if (x75Default) std::memcpy(protocol->b2Config, kX75Default, sizeof kX75Default);
  if (async) return SetAsyncB1(protocol, dlpd, length);
  CopyTail(protocol->b2Config, dlpd, length);
  return 0;
}

// Unlike a DLPD, the NCPD has no leading field to skip and is copied from its first byte. An NCPD
// of two bytes replaces bytes 0 and 1 and keeps the window of 8 in byte 12 for protocols 1 to 3.
uint16_t SelectB3Protocol11(BProtocol* protocol, uint8_t b3, const uint8_t* ncpd, size_t length) {
  if (length > BProtocol::kB3ConfigSize) return INFO11_ILLEGAL_PARAMETER;
  uint16_t b3Protocol;
  const uint8_t* config = nullptr;
  switch (b3) {
    case 1:
    case 3: b3Protocol = 1, config = kB3Selected; break;
    case 2: b3Protocol = 2, config = kB3Selected; break;
    case 4: b3Protocol = 0; break;
    default: return INFO11_B3_PROTOCOL;
  }
  std::memset(protocol->b3Config, 0, 16);
  // Matters for protocol 4, which has no default table and otherwise starts from zeros; the tables
  // for the other protocols hold the same value here.
  protocol->b3Config[14] = 2;
  if (config) std::memcpy(protocol->b3Config, config, 16);
  protocol->b3Protocol = b3Protocol;
  if (length) std::memcpy(protocol->b3Config, ncpd, length);
  return 0;
}

// For example 21 83 followed by the digits 30 becomes A1 followed by 30. The result carries no
// length byte of its own.
XString CallerAddress11(const XString& callingNumber) {
  const size_t length = callingNumber.Length();
  if (length == 0) return XString();
  uint8_t address[255];  // a CAPI 1.1 address struct holds at most 255 bytes
  // One byte of the buffer is reserved for the type octet, so at most 254 digits are kept and a
  // longer number is cut. The length test also prevents the subtraction from wrapping for a
  // one-octet number.
  const size_t digits = length > 2 ? std::min<size_t>(length - 2, sizeof address - 1) : 0;
  address[0] = uint8_t(callingNumber.Data()[0] | 0x80);
  if (digits) std::memcpy(address + 1, callingNumber.Data() + 2, digits);
  return XString::FromBytes(address, digits + 1);
}

// ---------------------------------------------------------------------------
// PLCI11

namespace {

constexpr uint16_t kConnectActiveInd11 = 0x0203;
constexpr uint16_t kDisconnectConf11 = 0x0104;
constexpr uint16_t kDisconnectInd11 = 0x0204;
constexpr uint16_t kDataConf11 = 0x0108;
constexpr uint16_t kConnectInfoConf11 = 0x0109;
constexpr uint16_t kSelectB2ProtocolConf11 = 0x0140;
constexpr uint16_t kSelectB3ProtocolConf11 = 0x0180;
constexpr uint16_t kListenB3Conf11 = 0x0181;

constexpr uint16_t kInfoWrongState = 0x2001;
constexpr uint16_t kInfoConnectCoding = 0x2004;
constexpr uint16_t kInfoBChannel = 0x3101;
constexpr uint16_t kInfoDataNotSupported = 0x3203;
constexpr uint16_t kInfoNoB3 = 0x3204;
constexpr uint16_t kInfoB2NotNow = 0x3207;
constexpr uint16_t kInfoB3NotNow = 0x3209;
constexpr uint16_t kInfoNcpiCoding = 0x3109;

// A B channel byte with any of bits 2, 4 or 5 set is refused: 0x83 passes, 0x84 does not.
constexpr uint8_t kBChannelRefused = 0x34;
// Leaves bits 0 to 5 and bit 31 for the application: a mask of 0x3F is accepted, 0x40 is refused.
constexpr uint32_t kInfoBitsRefused = 0x7FFFFFC0;
// An application's one-byte cause is added to this base, so a byte of 0x90 goes to the call as
// 0x3490.
constexpr uint16_t kCauseBase = 0x3400;
constexpr uint16_t kCauseReleased = 0x0080;
constexpr uint16_t kCauseNormal1tr6 = 0x3480;
constexpr uint16_t kSelectorSupplementary = 3;
constexpr uint8_t kFunctionSuspend = 24;
constexpr uint8_t kFunctionResume = 25;

// Offsets count from the start of the message, whose parameters begin at byte 8. Here two bytes, a
// four-byte mask and three more bytes come first: 8 + 2 + 4 + 3 = 17.
constexpr size_t kConnectAddressOffset = 17;  // CONNECT_REQ: the destination address
constexpr size_t kPlciStructOffset = 10;      // the first struct behind a PLCI
constexpr size_t kSuspendIdentityOffset = 11;
constexpr size_t kResumeIdentityOffset = 14;
// A resumed call's channel is the one the network's answer named; the
// application asked for none, so the PLCI records "any B channel".
constexpr uint8_t kAnyBChannel = 0x83;

// One allocator for every CAPI 1.1 PLCI of the driver.
IdBitmap& PlciNumbers() {
  // Each access must hold the driver lock, as NumberInUse, the constructor and the destructor do;
  // the bitmap is shared by all PLCI11 objects.
  static IdBitmap numbers;
  return numbers;
}

// Null when the current context has no application or one of another class, so callers have to
// test it before they can even send a refusal.
Application* CurrentApplication() { return dynamic_cast<Application*>(PeekContextApplication()); }
CallRef* AsCall(MsgTarget* call) { return dynamic_cast<CallRef*>(call); }

// The work records of one exchange, freed with the scope.
struct WorkRecords : ExchangeRecords {
  WorkRecords() : ExchangeRecords(1) {}
};

// A struct at `offset` that lies inside the message, or null.
const uint8_t* StructAt(const CapiMessage& m, size_t offset) {
  // Both the length byte and the contents it announces must fit. In a message of 14 bytes a struct
  // at offset 11 may announce at most 2 bytes; with 3 the result is null. The pointer returned is
  // to the length byte, so the contents start one further on.
  if (offset >= m.Length()) return nullptr;
  return size_t(m.Data()[offset]) + 1 <= m.Length() - offset ? m.Data() + offset : nullptr;
}

// Adapts a member function to the plain function type of the handler table. A link that is null or
// not a PLCI11 makes the message vanish without a confirmation.
template <void (PLCI11::*Handler)(const CapiMessage&)>
void ToPlci11(PLCI* link, const CapiMessage& message) {
  if (auto* plci = dynamic_cast<PLCI11*>(link)) (plci->*Handler)(message);
}

}  // namespace

// CONNECT_REQ and the resume request take a controller, since no PLCI exists yet; the other
// requests are bound to an existing link through ToPlci11.
void InstallPlci11Handlers() {
  Capi11Handlers& h = Capi11RequestHandlers();
  h.connectReq = &PLCI11::ConnectReq;
  h.connectResp = &ToPlci11<&PLCI11::ConnectResp>;
  h.connectActiveResp = &ToPlci11<&PLCI11::ConnectActiveResp>;
  h.connectInfoReq = &ToPlci11<&PLCI11::ConnectInfoReq>;
  h.disconnectReq = &ToPlci11<&PLCI11::DisconnectReq>;
  h.disconnectResp = &ToPlci11<&PLCI11::DisconnectResp>;
  h.getParamsReq = &ToPlci11<&PLCI11::GetParamsReq>;
  h.infoReq = &ToPlci11<&PLCI11::InfoReq>;
  h.dataReq = &ToPlci11<&PLCI11::DataReq>;
  h.selectB2ProtocolReq = &ToPlci11<&PLCI11::SelectB2ProtocolReq>;
  h.selectB3ProtocolReq = &ToPlci11<&PLCI11::SelectB3ProtocolReq>;
  h.listenB3Req = &ToPlci11<&PLCI11::ListenB3Req>;
  h.connectB3Req = &ToPlci11<&PLCI11::ConnectB3Req>;
  h.plciManufacturerReq = &ToPlci11<&PLCI11::ManufacturerReq>;
  h.manufacturerCallReq = &PLCI11::ManufacturerCallReq;
  h.createIncoming = [](Controller* c, MsgTarget* call, uint32_t infoMask, ServiceRecord* s, NumberRecord* n,
                        CallParams* p) -> PLCI* { return PLCI11::CreateIncoming(c, call, infoMask, s, n, p); };
}

// Suspend and resume both create their descriptor with this selector and the PLCI as owner, which
// is what brings the outcome of either to ParkResult.
const MessageMapRow kPlci11Rows[] = {
    EventRow<&PLCI11::ParkResult>(EventKey(kSelectorSupplementary), 0),
};

const MessageMap PLCI11::kMessageMap{&MessageMapBase::kEmptyMap, kPlci11Rows};

// Zero stands for "no number allocated" and is answered without asking the bitmap.
bool PLCI11::NumberInUse(uint32_t number) {
  DriverLockGuard lock;
  return number != 0 && PlciNumbers().IsUsed(number);
}

// Takes a number, then registers the PLCI with its application and makes it the current one. When
// no number is free, Address() is 0 and neither registration happens; the creator must then detach
// the call with SetCall(nullptr) and drop the object.
PLCI11::PLCI11(Controller* controller, MsgTarget* call, uint32_t infoMask, int32_t state)
    : RefObject("PLCI11"), PLCI("PLCI11", controller, call) {
  Trace(TRACE_TEXT, "Constructing PLCI11 %p", this);
  {
    DriverLockGuard lock;
    SetAddress(PlciNumbers().Allocate());
  }
  infoMask_ = infoMask;
  state_ = state;
  SetDefaultBProtocol11(&GetBProtocol());
  if (Address() == 0) return;  // no number: the creator gives up
  if (Application* application = GetApplication()) application->AddConnection(this);
  SetContextPLCI(this);
}

PLCI11::~PLCI11() {
  Trace(TRACE_TEXT, "Destructing PLCI11 %p", this);
  RemoveFromMixers(this, GetChannel(0));
  // The timer was started with a bare pointer to this object, so it has to be stopped before the
  // memory goes.
  alertTimer_.Stop();
  DriverLockGuard lock;
  if (Address()) PlciNumbers().Free(Address());
}

CallRef* PLCI11::GetCallRef() const { return AsCall(Call()); }

void PLCI11::TakeRecords(const ServiceRecord& service, const NumberRecord& numbers) {
  service_ = service.service1tr6;
  bChannel_ = service.channelId.CharAt(0);
  eaz_ = numbers.leadingDigit;
}

// Checks the message completely before creating anything, so an early refusal has nothing to undo.
// The call is created next, then the PLCI that refers to it, and the request goes out once the
// PLCI holds its records. Every refusal is a CONNECT_CONF with PLCI 0 and an Info value.
void PLCI11::ConnectReq(Controller* controller, const CapiMessage& m) {
  Application* application = CurrentApplication();
  auto refuse = [&](uint16_t info) {
    if (application) application->QueueMessage<"ww">(m, kConnectConf11, 0, info);
  };
  if (!controller || !application) return refuse(INFO11_ILLEGAL_CONTROLLER);
  // Must come before the fixed offsets below are read, as it establishes that the message has all
  // these parameters.
  if (!CheckParams(m.Params(), m.End(), "bbdbbbs")) return refuse(kInfoConnectCoding);
  const uint8_t* d = m.Data();
  const uint8_t bChannel = d[9];
  const uint32_t infoMask = m.U32At(10);
  const uint8_t eaz = d[16];
  if (bChannel & kBChannelRefused) return refuse(kInfoBChannel);
  if (infoMask & kInfoBitsRefused) return refuse(INFO11_INFO_MASK);
  if (eaz < '0' || eaz > '9') return refuse(INFO11_EAZ_MASK);
  WorkRecords w;
  // Service in the low byte, additional information in the high byte: service 1 with additional
  // information 2 becomes 0x0201.
  w.service.service1tr6 = uint16_t(d[14] | d[15] << 8);
  // A DSS1 line describes the call by BC, LLC and HLC alone: without them
  // its SETUP would lack the bearer capability the network requires.
  w.service.From1tr6Service();
  w.service.channelId = XString::FromBytes(&bChannel, 1);
  w.numbers.leadingDigit = eaz;
  if (uint16_t info = w.numbers.SetCalledNumber(StructAt(m, kConnectAddressOffset), m.End())) return refuse(info);
  const TargetOrInfo made = controller->CreateCall(w.params.link);
  RefPtr<MsgTarget> call(made.target);
  if (!call) return refuse(made.info ? made.info : INFO11_ILLEGAL_CONTROLLER);
  RefPtr<PLCI11> plci(new (MORVANE_HERE) PLCI11(controller, call.get(), infoMask, kOutgoing));
  if (!plci || plci->Address() == 0) {
    // The constructor has already tied the PLCI to the call; the tie is cut so that the abandoned
    // PLCI does not go on referring to it.
    if (plci) plci->SetCall(nullptr);
    return refuse(INFO11_TOO_MANY_CONNECTIONS);
  }
  plci->TakeRecords(w.service, w.numbers);
  plci->address_ = w.numbers.numbers[NumberRecord::kCalledNumber];
  plci->outgoing = 1;
  // Queued before the call is started, so the application learns its PLCI number ahead of any
  // indication the call raises from inside ConnectReq.
  application->QueueMessage<"ww">(m, kConnectConf11, uint16_t(plci->Address()), 0);
  if (CallRef* callRef = AsCall(call.get())) callRef->ConnectReq(w.service, w.numbers, w.params);
}

// Builds the PLCI in the offered state, fills it from the records, queues CONNECT_IND and starts
// the alert timer. Null means that an argument was missing, or that no object or number could be
// had; the application has then been told nothing.
PLCI11* PLCI11::CreateIncoming(Controller* controller, MsgTarget* call, uint32_t infoMask, ServiceRecord* service,
                               NumberRecord* numbers, const CallParams* params) {
  if (!controller || !call || !service || !numbers) return nullptr;
  RefPtr<PLCI11> plci(new (MORVANE_HERE) PLCI11(controller, call, infoMask, kOffered));
  if (!plci) return nullptr;
  if (plci->Address() == 0) {
    plci->SetCall(nullptr);
    return nullptr;
  }
  plci->TakeRecords(*service, *numbers);
  if (service->channelId.IsEmpty() && params && !params->channelId.IsEmpty())
    plci->bChannel_ = params->channelId.CharAt(0);
  plci->address_ = CallerAddress11(numbers->numbers[NumberRecord::kCallingNumber]);
  if (Application* application = plci->GetApplication()) {
    // CAPI 1.1 numbers controllers from 0 in this message, while GetControllerNumber is one
    // higher: controller 1 is reported as 0.
    application->QueueMessage<"wbwbs">(nullptr, kConnectInd11, uint16_t(plci->Address()),
                                       uint8_t(GetControllerNumber(controller) - 1), plci->service_, plci->eaz_,
                                       plci->address_.Struct());
  }
  plci->alertTimer_.Start(kAlertDelayMs, plci.get(), &PLCI11::OnAlertTimer);
  return plci.get();
}

// Sends the alert if the application has not answered within the delay. The state is tested again
// because an answer may have moved the PLCI on before the timer's function got to run.
void PLCI11::OnAlertTimer(void* context) {
  auto* plci = static_cast<PLCI11*>(context);
  if (plci->state_ != kOffered) return;
  RefPtr<PLCI11> self(plci);
  ContextFrame frame;
  // A timer does not run inside a request for this PLCI, so it is made current by hand. Each path
  // after the push has to reach PopContext, here and in the report functions below.
  PushContextPLCI(&frame, plci);
  if (CallRef* call = plci->GetCallRef()) {
    ExchangeParams empty;
    call->AlertReq(empty.params);
  }
  PopContext(&frame);
}

// Creates a bare call reference on the controller's dispatcher and a PLCI in the outgoing state,
// confirms, and then asks for the resume. The outcome arrives later in ParkResult or
// DisconnectInd. No records are taken over, so the service stays 0 and the EAZ '0'.
void PLCI11::ManufacturerCallReq(Controller* controller, const CapiMessage& m) {
  Application* application = CurrentApplication();
  auto answer = [&](uint16_t plci, uint16_t info) {
    if (application) application->QueueMessage<"bww">(m, kManufacturerConf11, kFunctionResume, plci, info);
  };
  if (!controller || !application) return answer(0, INFO11_ILLEGAL_CONTROLLER);
  const uint32_t infoMask = m.U32At(10);
  const uint8_t* identity = StructAt(m, kResumeIdentityOffset);
  // The mask occupies bytes 10 to 13, so a message under 14 bytes cannot hold it and gets the same
  // Info value as a mask with refused bits.
  if (m.Length() < kResumeIdentityOffset || (infoMask & kInfoBitsRefused)) return answer(0, INFO11_INFO_MASK);
  if (!identity) return answer(0, INFO11_ILLEGAL_PARAMETER);
  LinkAddress link;
  link.Init();
  const TargetOrInfo found = controller->GetDispatcher(link);
  auto* dispatcher = dynamic_cast<::morvane::Dispatch*>(found.target);
  if (!dispatcher) return answer(0, found.info ? found.info : INFO11_ILLEGAL_CONTROLLER);
  RefPtr<CallRef> call(dispatcher->CreateCallRef());
  if (!call) return answer(0, INFO11_ILLEGAL_CONTROLLER);
  RefPtr<PLCI11> plci(new (MORVANE_HERE) PLCI11(controller, call.get(), infoMask, kOutgoing));
  if (!plci || plci->Address() == 0) {
    if (plci) plci->SetCall(nullptr);
    return answer(0, INFO11_TOO_MANY_CONNECTIONS);
  }
  plci->outgoing = 1;
  answer(uint16_t(plci->Address()), 0);
  FacDescriptor* descriptor = FacDescriptor::CreateOwned(kSelectorSupplementary, 0, 0, plci.get());
  // A line that cannot resume answers at once and will never report on the
  // call: the PLCI ends with that answer rather than waiting for good.
  const uint16_t refused = uint16_t(call->ResumeReq(descriptor, identity));
  // The state test leaves a PLCI alone that a report during ResumeReq has already moved on.
  if (refused != 0 && plci->state_ == kOutgoing) plci->DisconnectInd(0, CauseRecord{kCodingReason, refused});
}

// A suspend's outcome comes in the active state or after the call is gone,
// and changes nothing here. Only a resume leaves the PLCI in its outgoing
// state until the outcome: accepted, the call is up on the channel the
// network named, which the application hears as the connection of its call
// (a refusal ends the call, and DisconnectInd tells of it).
void PLCI11::ParkResult(FacDescriptor*, Controller*, uint32_t info, std::span<const uint8_t>) {
  if (info != 0 || state_ != kOutgoing) return;
  // A resumed PLCI starts with B channel 0, which HasBChannel reads as none, and the B3 requests
  // would be refused. 0x83 has its low bits set and lets them through.
  if (!HasBChannel() && GetChannel(0)) bChannel_ = kAnyBChannel;
  ConnectActiveInd(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Requests

void PLCI11::ConnectResp(const CapiMessage& m) {
  if (state_ != kOffered) return;
  alertTimer_.Stop();
  // The call may report back and drop references while it is being answered, so both it and the
  // PLCI are held until the function returns.
  RefPtr<PLCI11> self(this);
  RefPtr<MsgTarget> hold(Call());
  CallRef* call = GetCallRef();
  if (!CheckParams(m.Params(), m.End(), "wb")) {
    // An unreadable answer is treated as no interest in the call: it is ignored rather than
    // rejected with a cause.
    state_ = kClearing;
    if (call) call->IgnoreCall(INFO11_ILLEGAL_PARAMETER);
    return;
  }
  const uint8_t reject = m.Data()[10];
  if (reject != 0) {
    state_ = kClearing;
    if (call) call->RejectCall(CauseRecord{kCoding1tr6, uint16_t(kCauseBase + reject)});
    return;
  }
  state_ = kAccepted;
  WorkRecords w;
  if (call) call->AcceptCall(w.service, w.numbers, w.params);
}

// The application's answer, not the network's report, makes the PLCI active. An offered call that
// was not accepted first is left as it is.
void PLCI11::ConnectActiveResp(const CapiMessage&) {
  if (state_ != kConstructed && state_ != kOutgoing && state_ != kAccepted) return;
  state_ = kActive;
  if (listenB3Pending_ && !HasNcci()) {
    RefPtr<PLCI11> self(this);
    // Carries out a LISTEN_B3_REQ that came too early. Its confirmation has long been sent, so the
    // result is not reported.
    CreateB3Link(0, kInfoNoB3);
  }
}

void PLCI11::ConnectInfoReq(const CapiMessage& m) {
  Application* application = GetApplication();
  // The confirmation precedes the checks: a request in the wrong state or with bad coding is still
  // confirmed with 0 but sends nothing to the call.
  if (application) application->QueueMessage<"ww">(m, kConnectInfoConf11, uint16_t(Address()), 0);
  if (state_ != kOutgoing || !CheckParams(m.Params(), m.End(), "ws")) return;
  WorkRecords w;
  if (w.numbers.SetCalledNumber(StructAt(m, kPlciStructOffset), m.End())) return;
  RefPtr<PLCI11> self(this);
  if (CallRef* call = GetCallRef()) call->InfoReq(w.numbers, w.params);
}

// Clears in any state from outgoing to active. The state becomes kClearing rather than kDown,
// because DisconnectInd still has to run when the call reports its end. A second request is
// confirmed but does not reach the call again.
void PLCI11::DisconnectReq(const CapiMessage& m) {
  Application* application = GetApplication();
  if (application) application->QueueMessage<"ww">(m, kDisconnectConf11, uint16_t(Address()), 0);
  if (state_ < kOutgoing || state_ > kActive || !CheckParams(m.Params(), m.End(), "wb")) return;
  RefPtr<PLCI11> self(this);
  RefPtr<MsgTarget> hold(Call());
  alertTimer_.Stop();
  state_ = kClearing;
  WorkRecords w;
  if (CallRef* call = GetCallRef())
    call->DisconnectReq(CauseRecord{kCoding1tr6, uint16_t(kCauseBase + m.Data()[10])}, w.params);
}

void PLCI11::DisconnectResp(const CapiMessage&) {
  if (state_ == kDown) ReleaseStep();
}

// Runs from DisconnectResp, or at once when no application is left to answer. The extra references
// keep PLCI and call alive while they let go of each other, as either step may drop the last other
// one.
void PLCI11::ReleaseStep() {
  RefPtr<PLCI11> self(this);
  if (RefPtr<MsgTarget> held{Call()}) {
    if (CallRef* call = AsCall(held.get())) {
      ExchangeParams empty;
      call->ReleaseCall(empty.params);
      call->RemovePLCI(this);
    }
    SetCall(nullptr);
  }
  if (Application* application = GetApplication()) application->RemoveConnection(this);
}

void PLCI11::GetParamsReq(const CapiMessage& m) {
  Application* application = GetApplication();
  if (!application) return;
  // Covers offered, accepted and active. An outgoing call that is not yet active gets the empty
  // answer, with Info 0x3204 and zeros.
  if (state_ >= kOffered && state_ <= kActive) {
    application->QueueMessage<"wbbwbwbs">(m, kGetParamsConf11, uint16_t(Address()),
                                          uint8_t(GetControllerNumber(GetController()) - 1), bChannel_, 0,
                                          uint8_t(Nccis().Count()), service_, eaz_, address_.Struct());
  } else {
    application->QueueMessage<"wbbwbwbs">(m, kGetParamsConf11, uint16_t(Address()), 0, 0, kInfoNoB3, 0, 0, 0, nullptr);
  }
}

void PLCI11::InfoReq(const CapiMessage& m) {
  const uint32_t mask = m.U32At(10);
  uint16_t info = INFO11_INFO_MASK;
  if ((mask & kInfoBitsRefused) == 0) {
    // Replaces the whole mask; a refused one leaves the previous mask in force.
    infoMask_ = mask;
    info = 0;
  }
  if (Application* application = GetApplication())
    application->QueueMessage<"ww">(m, kInfoConf11, uint16_t(Address()), info);
}

void PLCI11::DataReq(const CapiMessage& m) {
  if (Application* application = GetApplication())
    application->QueueMessage<"ww">(m, kDataConf11, uint16_t(Address()), kInfoDataNotSupported);
}

void PLCI11::SelectB2ProtocolReq(const CapiMessage& m) {
  uint16_t info = 0;
  const uint8_t* dlpd = StructAt(m, 11);
  if (!CheckParams(m.Params(), m.End(), "wbs") || !dlpd) {
    info = INFO11_ILLEGAL_PARAMETER;
  } else if (!HasBChannel() || HasNcci()) {
    info = kInfoB2NotNow;
  } else {
    // The struct pointer is at the length byte, so the contents are passed from the next byte on,
    // with that byte as their length.
    info = SelectB2Protocol11(&GetBProtocol(), m.Data()[10], dlpd + 1, dlpd[0]);
  }
  if (Application* application = GetApplication())
    application->QueueMessage<"ww">(m, kSelectB2ProtocolConf11, uint16_t(Address()), info);
}

void PLCI11::SelectB3ProtocolReq(const CapiMessage& m) {
  uint16_t info = 0;
  const uint8_t* ncpd = StructAt(m, 11);
  if (!CheckParams(m.Params(), m.End(), "wbs") || !ncpd) {
    info = INFO11_ILLEGAL_PARAMETER;
  } else if (!HasBChannel() || HasNcci()) {
    info = kInfoB3NotNow;
  } else {
    info = SelectB3Protocol11(&GetBProtocol(), m.Data()[10], ncpd + 1, ncpd[0]);
  }
  if (Application* application = GetApplication())
    application->QueueMessage<"ww">(m, kSelectB3ProtocolConf11, uint16_t(Address()), info);
}

// Three outcomes: without a B channel the request is refused, in the active state without an NCCI
// the link is made now, and otherwise the wish is remembered and confirmed with 0.
void PLCI11::ListenB3Req(const CapiMessage& m) {
  uint16_t info = 0;
  if (!HasBChannel()) {
    info = kInfoNoB3;
  } else if (state_ == kActive && !HasNcci()) {
    RefPtr<PLCI11> self(this);
    info = CreateB3Link(0, kInfoNoB3);
  } else {
    listenB3Pending_ = 1;
  }
  if (Application* application = GetApplication())
    application->QueueMessage<"ww">(m, kListenB3Conf11, uint16_t(Address()), info);
}

// Reuses the B3 link if there is one and creates it otherwise, then gets a call reference from its
// dispatcher and builds an NCCI on it. This function queues a confirmation for refusals; on
// success the request is handed on to NCCI11::CreateOutgoing.
void PLCI11::ConnectB3Req(const CapiMessage& m) {
  RefPtr<PLCI11> self(this);
  Application* application = GetApplication();
  auto refuse = [&](uint16_t info) {
    if (application) application->QueueMessage<"www">(m, kConnectB3Conf11, uint16_t(Address()), 0, info);
  };
  if (state_ != kActive || !HasBChannel()) return refuse(kInfoNoB3);
  if (!CheckParams(m.Params(), m.End(), "ws")) return refuse(kInfoNcpiCoding);
  if (!application || application->NcciCount() >= application->MaxLogicalConnections()) return refuse(kInfoNoB3);
  if (!GetChannel(1)) return refuse(kInfoNoB3);
  if (!B3Link()) {
    if (uint16_t info = CreateB3Link(1, kInfoNoB3)) return refuse(info);
  }
  auto* dispatcher = dynamic_cast<BDispatchBase*>(B3Link());
  if (!dispatcher) return refuse(kInfoNoB3);
  const ObjectOrInfo made = dispatcher->CreateCallRef();
  // The result holds either an object or an Info value. Zero is neither, and is replaced by 0x3204
  // so that the application does not read it as success.
  if (IsInfoResult(made)) return refuse(made ? uint16_t(made) : kInfoNoB3);
  auto* bCallRef = ResultObject<BCallRef>(made);
  RefPtr<BCallRef> hold(bCallRef);
  if (!NCCI11::CreateOutgoing(this, GetChannel(1), bCallRef, m)) {
    // Without an NCCI the dispatcher must not keep the new reference as its current one. It is
    // compared first, so that another current reference is not cleared by mistake.
    if (auto* b = dynamic_cast<BDispatch*>(dispatcher); b && b->CurrentCallRef() == bCallRef) b->ClearCallRef();
    refuse(kInfoNoB3);
  }
}

void PLCI11::ManufacturerReq(const CapiMessage& m) {
  Application* application = GetApplication();
  if (!application) return;
  if (state_ != kActive) {
    application->QueueMessage<"bww">(m, kManufacturerConf11, kFunctionSuspend, uint16_t(Address()), kInfoWrongState);
    return;
  }
  const uint8_t* identity = StructAt(m, kSuspendIdentityOffset);
  if (!identity) {
    application->QueueMessage<"bww">(m, kManufacturerConf11, kFunctionSuspend, uint16_t(Address()),
                                     INFO11_ILLEGAL_PARAMETER);
    return;
  }
  // Confirms that the request was taken, not that the call is suspended. The later outcome finds
  // the PLCI in a state other than kOutgoing and is dropped by ParkResult.
  application->QueueMessage<"bww">(m, kManufacturerConf11, kFunctionSuspend, uint16_t(Address()), 0);
  RefPtr<PLCI11> self(this);
  if (CallRef* call = GetCallRef())
    call->SuspendReq(FacDescriptor::CreateOwned(kSelectorSupplementary, 0, 0, this), identity);
}

// ---------------------------------------------------------------------------
// Reports

void PLCI11::AppReleased() {
  // The application's reference may be the last one besides the call's, and it is given up a few
  // lines below.
  RefPtr<PLCI11> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  if (Application* application = GetApplication()) application->RemoveConnection(this);
  RefPtr<MsgTarget> hold(Call());
  CallRef* call = GetCallRef();
  alertTimer_.Stop();
  if (state_ == kDown) {
    // Nobody will answer the DISCONNECT_IND that is out: the call is let go
    // now, or it and this PLCI would hold each other for ever.
    ReleaseStep();
  } else if (state_ == kOffered) {
    state_ = kClearing;
    if (call) call->IgnoreCall(INFO11_ILLEGAL_PARAMETER);
  } else if (state_ >= kOutgoing && state_ <= kActive) {
    // The rest happens when the call reports its end: DisconnectInd then finds no usable
    // application and releases the call itself.
    state_ = kClearing;
    if (call) {
      ExchangeParams empty;
      call->DisconnectReq(CauseRecord{kCoding1tr6, kCauseReleased}, empty.params);
    }
  }
  PopContext(&frame);
}

// Ends the PLCI once, from any state before kDown. Logical connections go first, while the B3 link
// they run over still exists, and then the mixers and the link; after that the application is
// told.
void PLCI11::DisconnectInd(uint32_t, CauseRecord cause) {
  RefPtr<PLCI11> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  if (state_ <= kClearing) {
    state_ = kDown;
    alertTimer_.Stop();
    DisconnectNccis();
    RemoveFromMixers(this, GetChannel(0));
    SetB3Link(nullptr);
    CauseRecord converted = cause;
    To1tr6Cause(&converted);
    // The ordinary clearing cause is reported as 0, others as converted: 0x3480 becomes 0, 0x3490
    // stays.
    const uint16_t value = converted.value == kCauseNormal1tr6 ? 0 : converted.value;
    Application* application = GetApplication();
    if (application) application->QueueMessage<"ww">(nullptr, kDisconnectInd11, uint16_t(Address()), value);
    // Nobody will send the DISCONNECT_RESP that normally triggers the release, so it happens here.
    if (!application || application->ApplId() == 0) ReleaseStep();
  }
  PopContext(&frame);
}

void PLCI11::DisconnectNccis() {
  ForEachNcci([](ConnectionID* connection) {
    auto* ncci = dynamic_cast<NCCI*>(connection);
    if (!ncci) return;
    // The protocol is told too, so that it lets go of the connection; with
    // no NCPI, as the call is gone: a fax connection goes at once instead
    // of ending its document towards a line that no longer carries it.
    RefPtr<BCallRef> protocol(ncci->GetBCallRef());
    ncci->DisconnectB3Ind(0x3301, XString());
    if (protocol) protocol->DisconnectB3Req(nullptr);
  });
}

void PLCI11::InfoInd(InfoRecord* info) {
  if (!info) return;
  RefPtr<PLCI11> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  ConvertInfoTo1tr6(info);
  // Read after the conversion, which may set it. Through the 16-bit cast a bit number of -1
  // becomes 65535 and fails the range test, which also keeps the shift below 32. With a mask of
  // 0x05, records for bits 0 and 2 get through.
  const uint32_t bit = uint32_t(uint16_t(info->maskBit));
  Application* application = GetApplication();
  if (application && state_ >= kOutgoing && state_ <= kActive && bit < 32 && (infoMask_ >> bit) & 1)
    application->InfoInd(GetController(), Address(), info);
  PopContext(&frame);
}

// Tells the application but leaves the state alone; ConnectActiveResp makes the change. Both
// accept the same three states. The records are not used, which is why ParkResult can pass null
// for them.
void PLCI11::ConnectActiveInd(ServiceRecord*, NumberRecord*) {
  RefPtr<PLCI11> self(this);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  if (state_ == kConstructed || state_ == kOutgoing || state_ == kAccepted) {
    if (Application* application = GetApplication())
      application->QueueMessage<"wb">(nullptr, kConnectActiveInd11, uint16_t(Address()), 0);
  }
  PopContext(&frame);
}

void PLCI11::ConnectB3Ind(MsgTarget* target, const XString& ncpi) {
  auto* bCallRef = dynamic_cast<BCallRef*>(target);
  if (!bCallRef) return;
  RefPtr<PLCI11> self(this);
  RefPtr<BCallRef> hold(bCallRef);
  ContextFrame frame;
  PushContextPLCI(&frame, this);
  Application* application = GetApplication();
  // An application at its limit of logical connections gets no further offer; ConnectB3Req applies
  // the same limit to outgoing ones.
  const bool room = application && application->NcciCount() < application->MaxLogicalConnections();
  // Nothing is done otherwise: the B3 protocol's own timer ends the offer.
  if (state_ == kActive && room) NCCI11::CreateIncoming(this, GetChannel(1), bCallRef, ncpi);
  PopContext(&frame);
}

}  // namespace morvane
