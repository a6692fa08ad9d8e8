/*
 * Carries one SIP call between the CAPI applications and a sip_Connection: an application's
 * requests become calls on the connection, and the connection's up-calls become indications to the
 * PLCIs. An outgoing call starts in ConnectReq, which sends the INVITE at once or keeps it until
 * InfoReq or the dial timer completes the number. An incoming one starts in OnIncomingCall and is
 * offered to the applications. The end of the connection arrives in OnDisconnectInd, which tells
 * the PLCIs and lets go of channel and connection. While connection_ is set the call holds a
 * reference to itself, so methods that may end it take another one first.
 */
#include "morvane/voip/sipcallref.h"

#include <cstring>

#include "morvane/capi/applic.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/ie.h"
#include "morvane/sip/sip_abnf.h"
#include "morvane/sip/sip_message.h"
#include "morvane/sip/sip_session.h"
#include "morvane/sip/sip_ua.h"
#include "morvane/voip/sipadapter.h"
#include "morvane/voip/sipbchannel.h"
#include "morvane/voip/sipcodes.h"

namespace morvane {

namespace {

// In the three cause values the low seven bits are the cause proper and bit 7 is set: 0x3490 &
// 0x7F is 16. HangUpWithCause and RejectCall cut a cause down in this way before mapping it to a
// SIP status.
constexpr uint16_t kCauseNormal = 0x3490;
constexpr uint16_t kCauseNoChannel = 0x34A2;
constexpr uint16_t kCauseNoResources = 0x34AF;
constexpr uint16_t kInfoLineNotRunning = 0x3301;
constexpr uint16_t kInfoRequestPending = 0x3010;

XString Bytes(std::initializer_list<uint8_t> bytes) { return XString::FromBytes(bytes.begin(), bytes.size()); }

const char* Text(const XString& s) { return reinterpret_cast<const char*>(s.Data()); }

// The copy lives in the given pool, so an address built from it is good for as long as the pool's
// owner, usually the INVITE.
sip_String Dup(sip_Pool* pool, const XString& text) { return sip_PoolStrdup(pool, Text(text), text.Length()); }

// The matcher a request parses addresses with, freed however the request
// ends.
class ScopedMatcher {
 public:
  // If the matcher cannot be set up, ready_ stays false: Parse then finds no address, and the
  // destructor has nothing to free.
  ScopedMatcher() { ready_ = AbnfMatcherInit(&matcher_, &SipGrammar, nullptr, kAbnfNodeCount); }
  ~ScopedMatcher() {
    if (ready_) AbnfMatcherFree(&matcher_);
  }
  ScopedMatcher(const ScopedMatcher&) = delete;
  ScopedMatcher& operator=(const ScopedMatcher&) = delete;

  // A complete SIP address the application gave instead of a number: the
  // whole text must match `rule` and name a sip or sips URI with a host.
  sip_NameAddr* Parse(sip_Pool* pool, const XString& text, uint32_t rule, sip_HeaderRowIndex row) {
    if (!ready_ || text.IsEmpty() || rule == 0) return nullptr;
    const sip_String copy = Dup(pool, text);
    // A copy of another length is not the text that was given, so it is not parsed.
    if (copy.length != text.Length()) return nullptr;
    ParseNode* tree = nullptr;
    const int64_t matched = AbnfParseLength(&matcher_, copy.data, copy.length, rule, &tree);
    // A match of only the front part does not count: 15 characters matched out of 20 are refused.
    // Running out of nodes also refuses the text, since the tree may then lack parts that the
    // decoder needs.
    if (matched != int64_t(copy.length) || !tree || matcher_.outOfNodes) return nullptr;
    sip_NameAddr* n = sip_NameAddrCreate(pool, sip_HeaderRow(row));
    if (!n || !sip_NameAddrDecode(n, pool, tree)) return nullptr;
    if (n->address.scheme.length == 0 || n->address.host.length == 0) return nullptr;
    return n;
  }

 private:
  AbnfMatcher matcher_{};
  bool ready_ = false;
};

void TraceAddress(const char* format, const sip_NameAddr* address) {
  char text[256];
  // The limit leaves the last of the 256 bytes for the terminating zero. A URI that cannot be
  // formatted is traced as an empty text.
  char* end = sip_UriFormat(&address->address, text, text + sizeof text - 1);
  if (!end) end = text;
  *end = 0;
  Trace(TRACE_TEXT, format, text);
}

// The user part of a URI as number digits after the given octets.
XString NumberOf(std::initializer_list<uint8_t> octets, const sip_Uri* uri) {
  // With octets 0x00, 0x81 and the user "100" the result is 00 81 31 30 30. A null URI or one
  // without a user part gives the octets alone.
  XString number = Bytes(octets);
  if (uri && uri->user.length) number.Append(uri->user.data, uri->user.length);
  return number;
}

}  // namespace

sipCallRef::sipCallRef(SipBaseController* controller)
    : RefObject("sipCallRef"), CallRef(controller, "sipCallRef"), controller_(controller) {
  Trace(TRACE_TEXT, "%p: sipCallRef::sipCallRef", this);
  if (controller) controller->AddCall(this);
}

sipCallRef::~sipCallRef() {
  Trace(TRACE_TEXT, "%p: sipCallRef::~sipCallRef", this);
  // The timer was given a plain pointer to this call, so it has to be stopped before anything is
  // torn down.
  dialTimer_.Stop();
  if (connection_) {
    sip_ConnectionSetUser(connection_, nullptr);
    sip_ConnectionRelease(connection_);
    connection_ = nullptr;
  }
  if (pending_) pending_->Release();
  pending_ = nullptr;
  // DropChannel takes the channel out of the controller's map, so it has to run while controller_
  // is still set.
  DropChannel();
  if (preparedInvite_) sip_ObjectRelease(&preparedInvite_->object);
  preparedInvite_ = nullptr;
  if (controller_) controller_->RemoveCallRef(this);
  controller_.Reset();
}

// ---- connection and channel -------------------------------------------------------

void sipCallRef::TakeConnection(sip_Connection* connection) {
  // Call and connection refer to each other from here on: the call counts the connection, and the
  // connection names the call as the target of its up-calls. DropConnection breaks this circle,
  // and without it neither reference would be given back.
  sip_ConnectionAddRef(connection);
  sip_ConnectionSetUser(connection, this);
  {
    DriverLockGuard lock;
    connection_ = connection;
  }
  AddRef();  // the call's own reference while the connection names it
}

// The pointer is taken out under the lock, so a second call finds null and the call's own
// reference is released just once. That Release() may destroy the object, which is why callers
// hold a RefPtr across this method.
void sipCallRef::DropConnection() {
  sip_Connection* connection;
  {
    DriverLockGuard lock;
    connection = connection_;
    connection_ = nullptr;
  }
  if (!connection) return;
  // The user is cleared only if it is still this call, so that another user set meanwhile keeps
  // its up-calls.
  if (sip_ConnectionGetUser(connection) == this) sip_ConnectionSetUser(connection, nullptr);
  sip_ConnectionRelease(connection);
  Release();
}

// Afterwards channel_ is null, so later progress tones are ignored and GetChannel returns null.
// The adapter still lists the channel until it sees the closed mark.
void sipCallRef::DropChannel() {
  if (!channel_) return;
  if (controller_) controller_->RemoveSipChannel(channel_.get());
  channel_->MarkClosed();
  channel_.Reset();
}

void sipCallRef::SetProgressTone(uint8_t state) {
  if (channel_) channel_->SetProgressTone(state);
}

void sipCallRef::TellAllDisconnect(CauseRecord cause, uint16_t flag) {
  TellDisconnect(BoundPlci(), cause, flag);
  TellOfferedPlcis(cause, flag);
}

void sipCallRef::HangUpWithCause(CauseRecord cause) {
  // The conversion comes first because the line below reads the low seven bits as an ETSI cause:
  // 0x3490 yields 16 for CauseToSipStatus. Callers make sure that connection_ is set.
  ToEtsiCause(&cause);
  cause_ = cause;
  sip_ConnectionHangupReq(connection_, CauseToSipStatus(cause_.value & 0x7F));
}

// ---- outgoing calls ------------------------------------------------------------------

uint32_t sipCallRef::ConnectReq(ServiceRecord&, NumberRecord& numbers, CallParams& params) {
  RefPtr<sipCallRef> hold(this);
  ScopedMatcher matcher;
  Trace(TRACE_TEXT, "%p: sipCallRef::ConnectReq", this);
  BindContextPLCI();
  // Refusals are told to the PLCI as a disconnect, while the return value stays 0. Those before
  // TakeConnection have nothing to undo.
  if (params.bChannelOperation != 0) {
    TellDisconnect(BoundPlci(), {kCodingEtsi, kCauseNoChannel});
    return 0;
  }
  if (!controller_ || controller_->ControllerState() != 2) {
    TellDisconnect(BoundPlci(), {kCodingEtsi, kInfoLineNotRunning});
    return 0;
  }
  InfoInd(kCodingEtsi, 8, 0x0018, Bytes({0x89}));
  InfoInd(kCodingEtsi, 4, 0x001E, Bytes({0x80, 0x88}));
  InfoInd(kCodingEtsi, 4, 0x800D, XString());

  sip_UserAgent* ua = controller_->UserAgent();
  sip_Connection* connection = sip_ConnectionCreateOutgoing(ua);
  sip_Message* invite = nullptr;
  if (connection) {
    TakeConnection(connection);
    channel_ = new (MORVANE_HERE) sipBChannel(controller_.get(), connection);
    invite = sip_MessageCreate(ua);
  }
  // This reference keeps the INVITE while the request works on it. It is given back at the end of
  // the method or in refuse; an INVITE kept for more digits gets a further one.
  if (invite) sip_ObjectAddRef(&invite->object);
  const auto refuse = [&] {
    // Refused before anything went out: the application hears why, the
    // connection ends without telling this call again.
    DropChannel();
    DropConnection();
    if (connection) sip_ConnectionHangupReq(connection, 500);
    if (invite) sip_ObjectRelease(&invite->object);
    TellDisconnect(BoundPlci(), {kCodingEtsi, kCauseNoResources});
    return 0u;
  };
  // Connection, channel and INVITE are checked together, as refuse copes with any of them being
  // absent.
  if (!connection || !channel_ || !channel_->Registered() || !invite) return refuse();

  sip_Pool* pool = &invite->pool;
  const SipRules& rules = sip_Rules();
  const XString calling = NumberDigits(numbers.numbers[NumberRecord::kCallingNumber]);
  // The application may give a complete SIP address in place of the number. If the text is not
  // one, the controller builds the address from the digits.
  sip_NameAddr* from = matcher.Parse(pool, calling, rules.hFrom, kRowFrom);
  if (!from) from = controller_->BuildAddress(pool, calling, true);
  if (!from) return refuse();
  // BuildAddress is not told the header row, so it is set here for both ways of getting the
  // address.
  from->row = sip_HeaderRow(kRowFrom);
  const XString& callingName = numbers.parties[NumberRecord::kCallingParty].host;
  if (!callingName.IsEmpty()) from->displayName = Dup(pool, callingName);
  invite->from = from;
  TraceAddress("From: %s", from);

  // Kept in the call because the INVITE may go out later, from InfoReq or the dial timer, when
  // this number record is no longer at hand.
  calledName_ = numbers.parties[NumberRecord::kCalledParty].host;
  const XString called = NumberDigits(numbers.numbers[NumberRecord::kCalledNumber]);
  // A complete SIP address cannot be extended by further digits, so it is sent whatever the line
  // options say.
  if (sip_NameAddr* to = matcher.Parse(pool, called, rules.hTo, kRowTo)) {
    SendInvite(invite, to);
  } else {
    const LineOptions& options = controller_->Options();
    const size_t length = called.Length();
    // Any one of these conditions sends the number as it stands. With NTMode 0, HighZ set and
    // sendingComplete 0, "123#" goes out as "123", while "123" or a lone "#" waits for InfoReq or
    // the timer.
    if (options.NTMode != 0 || options.HighZ == 0 || params.sendingComplete != 0) {
      SendInvite(invite, controller_->BuildAddress(pool, called, false));
    } else if (length > 1 && called.CharAt(length - 1) == '#') {
      SendInvite(invite, controller_->BuildAddress(pool, called.Left(int(length - 1)), false));
    } else {
      // Overlap sending: the INVITE waits for more digits.
      preparedInvite_ = invite;
      // preparedInvite_ needs a reference of its own, since the one held by this method is
      // released below.
      sip_ObjectAddRef(&invite->object);
      collected_ = called;
      dialTimer_.Start(kDialTimeoutMs, this, OnDialTimeout);
      // The dial tone is played only until the first digit; with digits present the line is
      // silent.
      SetProgressTone(called.IsEmpty() ? kToneDial : kToneDialling);
    }
  }
  sip_ObjectRelease(&invite->object);
  return 0;
}

void sipCallRef::SendInvite(sip_Message* invite, sip_NameAddr* to) {
  if (!to || !connection_) {
    // No address could be made: the call ends as the line would end it.
    sip_ConnectionHangupReq(connection_, 500);
    return;
  }
  to->row = sip_HeaderRow(kRowTo);
  // The display name is copied into the INVITE's own pool, so it lasts as long as the message
  // does.
  if (!calledName_.IsEmpty()) to->displayName = Dup(&invite->pool, calledName_);
  invite->to = to;
  TraceAddress("To: %s", to);
  // Dialling has no cadence, so this ends a dial tone that is still playing.
  SetProgressTone(kToneDialling);
  // The request URI starts out equal to the To address, as for any new request outside a dialog
  // without a preset route.
  sip_UriCopy(&invite->requestUri, &invite->pool, &to->address);
  sip_ConnectionConnectReq(connection_, invite);
}

// Sends the kept INVITE at most once: preparedInvite_ is emptied before sending, so digits or a
// timeout that come later find nothing to send. The reference it held is released after SendInvite
// has returned.
void sipCallRef::CompleteInvite(const XString& digits) {
  RefPtr<sipCallRef> hold(this);
  dialTimer_.Stop();
  sip_Message* invite = preparedInvite_;
  preparedInvite_ = nullptr;
  if (!invite) return;
  SendInvite(invite, controller_ ? controller_->BuildAddress(&invite->pool, digits, false) : nullptr);
  sip_ObjectRelease(&invite->object);
  SetProgressTone(kToneDialling);
}

uint32_t sipCallRef::InfoReq(NumberRecord& numbers, CallParams& params) {
  // Digits that come when no INVITE is waiting, because it has gone out or never had to wait, are
  // ignored.
  if (!preparedInvite_) return 0;
  // Digits add up over several requests: "12" followed by "3#" makes "123#", and "123" is sent.
  collected_ = XString::Concat(collected_, NumberDigits(numbers.numbers[NumberRecord::kCalledNumber]));
  const size_t length = collected_.Length();
  if (params.sendingComplete != 0) {
    CompleteInvite(collected_);
  } else if (length > 1 && collected_.CharAt(length - 1) == '#') {
    CompleteInvite(collected_.Left(int(length - 1)));
  } else {
    // Each further batch of digits starts the wait anew, so the timeout runs from the last digits
    // and not from the first.
    dialTimer_.Start(kDialTimeoutMs, this, OnDialTimeout);
    SetProgressTone(kToneDialling);
  }
  return 0;
}

// When no more digits come in time, the number is taken as complete and sent as collected.
void sipCallRef::OnDialTimeout(void* self) {
  auto* call = static_cast<sipCallRef*>(self);
  if (call->preparedInvite_) call->CompleteInvite(call->collected_);
}

// ---- incoming calls ------------------------------------------------------------------

void sipCallRef::OnIncomingCall(sip_UserAgent* userAgent, sip_Connection* connection, sip_Message* invite) {
  auto* controller = userAgent ? static_cast<SipBaseController*>(userAgent->owner) : nullptr;
  RefPtr<sipCallRef> call(controller ? new (MORVANE_HERE) sipCallRef(controller) : nullptr);
  if (!call) {
    // Without a call object nobody could answer: the caller hears so.
    sip_ConnectionHangupReq(connection, kStatusNoResources);
    return;
  }
  call->incoming_ = true;
  // The connection has to be in place before the offer, because AcceptCall, IgnoreCall and
  // RejectCall work on connection_. The reference taken here also keeps the call alive once the
  // local RefPtr goes.
  call->TakeConnection(connection);
  call->BuildConnectInd(invite);
}

void sipCallRef::BuildConnectInd(sip_Message* invite) {
  NumberRecord numbers;
  numbers.Init(2);
  // The called number comes from the request URI, which is where the INVITE was finally routed,
  // and the calling number from the From header.
  numbers.numbers[NumberRecord::kCalledNumber] = NumberOf({0x81}, &invite->requestUri);
  numbers.numbers[NumberRecord::kCallingNumber] = NumberOf({0x00, 0x81}, invite->from ? &invite->from->address : nullptr);
  bool redirected = false;
  // A History-Info header marks the call as redirected. The request URI may be rewritten on the
  // way while To keeps its address, so To supplies the redirecting number. Without a readable
  // cause the reason octet is 0x80.
  if (const sip_Header* history = sip_MessageFindHeader(invite, sip_StringSet("History-Info", 12))) {
    uint32_t cause = 0;
    const bool found = HistoryInfoCause(history->value.data, history->value.length, &cause);
    redirecting_ = NumberOf({0x01, 0x00, found ? RedirectReasonOfCause(cause) : uint8_t(0x80)},
                            invite->to ? &invite->to->address : nullptr);
    redirected = true;
  }
  ServiceRecord service;
  service.Init(2);
  service.SetCIP(controller_->GetBearerVariant(), 1);
  CallParams params;
  params.Init();
  // The INVITE brings the whole number, so no application should wait for further digits.
  params.sendingComplete = 1;
  SetPresentedNumber(&localParty, numbers.numbers[NumberRecord::kCalledNumber],
                     numbers.parties[NumberRecord::kCalledParty]);
  SetPresentedNumber(&remoteParty, numbers.numbers[NumberRecord::kCallingNumber],
                     numbers.parties[NumberRecord::kCallingParty]);
  OfferCall(service, numbers, params, redirected);
  if (!BoundPlci() && OfferedPlcis().IsEmpty() && connection_) {
    // No application took the call.
    sip_ConnectionHangupReq(connection_, kStatusNotTaken);
  }
  service.Free();
  numbers.Free();
  params.Free();
}

void sipCallRef::OfferCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params, bool redirected) {
  Controller* line = controller_.get();
  uint16_t match = line->MapInbound(numbers);
  if (match == 12) match = 13;
  // The applications, held for the offer: none goes away meanwhile.
  constexpr size_t kMost = 256;
  // The applications are collected under the lock and called after it is released, as ConnectInd
  // runs application code. At most 256 are collected; any beyond that do not get the offer.
  Application* held[kMost];
  size_t count = 0;
  {
    DriverLockGuard lock;
    OrderedMap& applications = line->Applications();
    for (OrderedMap::Node* it = applications.First(); !OrderedMap::IsEnd(it) && count < kMost;
         it = OrderedMap::Next(it)) {
      // Entries of the map that are not an Application are passed over.
      auto* application = dynamic_cast<Application*>(static_cast<ApplicationEvents*>(it->value));
      if (!application) continue;
      application->AddRef();
      application->EnterBusy();
      held[count++] = application;
    }
  }
  const auto infoInd = GetCallPlciLinks().infoInd;
  const auto deliver = [&](PLCI* plci, int16_t bit, int32_t number, const XString& contents) {
    if (!infoInd) return;
    InfoRecord info;
    info.coding = kCodingEtsi;
    info.maskBit = bit;
    info.infoNumber = number;
    info.contents = contents;
    infoInd(plci, info);
  };
  for (size_t i = 0; i < count; ++i) {
    Application* application = held[i];
    // An application that does not accept this kind of call, or gives no PLCI for it, is skipped
    // and gets none of the information elements below.
    if (!line->CAPIAnnahme(match, application, numbers)) continue;
    PLCI* plci = application->ConnectInd(line, this, &service, &numbers, &params);
    if (!plci) continue;
    // These elements refer to the PLCI, so they can only follow the ConnectInd that created it.
    deliver(plci, 7, 0x006C, numbers.numbers[NumberRecord::kCallingNumber]);
    deliver(plci, 7, 0x0070, numbers.numbers[NumberRecord::kCalledNumber]);
    if (redirected) deliver(plci, 10, 0x0074, redirecting_);
    deliver(plci, 12, 0x00A1, XString());
    deliver(plci, 4, 0x8005, XString());
  }
  // Both holds end for every collected application, including those the offer loop skipped. The
  // pointers must not be used after this.
  for (size_t i = 0; i < count; ++i) {
    held[i]->ReleaseWithNotify();
    held[i]->Release();
  }
}

uint32_t sipCallRef::AlertReq(CallParams&) {
  Trace(TRACE_TEXT, "%p: sipCallRef::AlertReq", this);
  sip_ConnectionAlertReq(connection_);
  return 0;
}

// Only the application whose PLCI can be bound goes on to answer the call. An incoming call gets
// its channel here, not when it is offered, and the channel has to be registered before the
// connection is accepted, so that the voice has somewhere to go.
uint32_t sipCallRef::AcceptCall(ServiceRecord&, NumberRecord&, CallParams&) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::AcceptCall", this);
  if (!BindCurrentPLCI(kCauseAnotherApplication)) return 0;
  if (!connection_) return 0;
  if (!channel_) channel_ = new (MORVANE_HERE) sipBChannel(controller_.get(), connection_);
  if (!channel_ || !channel_->Registered()) {
    // No channel for the voice: the caller is refused, the application
    // hears the end of the call.
    DropChannel();
    sip_ConnectionHangupReq(connection_, kStatusNoResources);
    return 0;
  }
  sip_ConnectionAcceptReq(connection_);
  return 0;
}

// One application declining does not end the call. With two PLCIs offered, the first to ignore it
// is only withdrawn; when the second does so as well, none is left and the caller gets 404.
uint32_t sipCallRef::IgnoreCall(uint16_t reason) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::IgnoreCall", this);
  if (PLCI* current = CurrentPLCI()) {
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, reason});
  }
  if (!BoundPlci() && OfferedPlcis().IsEmpty() && connection_) sip_ConnectionHangupReq(connection_, 404);
  return 0;
}

uint32_t sipCallRef::RejectCall(CauseRecord cause) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::RejectCall", this);
  ToEtsiCause(&cause);
  // Each rejection overwrites the cause, so the status sent to the caller follows the last
  // application that rejected.
  cause_ = cause;
  if (PLCI* current = CurrentPLCI()) {
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, 0});
  }
  if (!BoundPlci() && OfferedPlcis().IsEmpty() && connection_)
    sip_ConnectionHangupReq(connection_, CauseToSipStatus(cause_.value & 0x7F));
  return 0;
}

// With a connection the application hears the end later, through OnDisconnectInd. Without one no
// up-call would come, so the PLCIs are told here.
uint32_t sipCallRef::DisconnectReq(CauseRecord cause, CallParams&) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::DisconnectReq", this);
  if (connection_) {
    HangUpWithCause(cause);
  } else {
    TellAllDisconnect({kCodingEtsi, kCauseNormal}, 1);
  }
  return 0;
}

void sipCallRef::AbortReq(CauseRecord cause) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::AbortReq", this);
  sip_Connection* connection = connection_;
  if (!connection) {
    TellAllDisconnect({kCodingEtsi, kCauseNormal}, 1);
    return;
  }
  // The hangup may run OnDisconnectInd before it returns and so drop the call's reference; this
  // one keeps the connection valid for the test that follows.
  sip_ConnectionAddRef(connection);
  HangUpWithCause(cause);
  // If the connection still names this call, the end has not been reported yet, and an abort does
  // not wait for it. If it has been reported, the user is already cleared and the PLCIs are not
  // told twice.
  if (sip_ConnectionGetUser(connection) == this) OnDisconnectInd(nullptr);
  sip_ConnectionRelease(connection);
}

PhysicalLayer* sipCallRef::GetChannel(uint16_t allocate) {
  // The allocate argument is only traced: a channel is never made here, and null is returned as
  // long as the call has none.
  Trace(TRACE_TEXT, "%p: sipCallRef::GetChannel(chan=%p, alloc=%d)", this, channel_.get(), allocate ? 1u : 0u);
  return channel_.get();
}

// ---- supplementary services --------------------------------------------------------

uint32_t sipCallRef::StartPending(FacDescriptor* request, void (*send)(sip_Connection*)) {
  // Takes over the caller's reference to the request: a refusal releases it, otherwise it stays in
  // pending_ until CompletePending. Only one service request can be open at a time.
  if (pending_ || !connection_) {
    if (request) request->Release();
    return pending_ ? kInfoRequestPending : kInfoSupplNotSupported;
  }
  // Set before sending, so that an outcome reported during the send finds its request.
  pending_ = request;
  send(connection_);
  return 0;
}

uint32_t sipCallRef::HoldReq(FacDescriptor* request, CallParams&) {
  RefPtr<sipCallRef> hold(this);
  return StartPending(request, sip_ConnectionHoldReq);
}

uint32_t sipCallRef::RetrieveReq(FacDescriptor* request, CallParams&) {
  RefPtr<sipCallRef> hold(this);
  return StartPending(request, sip_ConnectionRetrieveReq);
}

uint32_t sipCallRef::EctReq(CallRef* other, FacDescriptor* request) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::EctReq(%p)", this, other);
  auto* peer = dynamic_cast<sipCallRef*>(other);
  uint32_t info = 0;
  // Both calls have to belong to the same controller, and each needs a connection of its own.
  if (!peer || peer->controller_ != controller_) {
    info = kInfoSupplNotSupported;  // a transfer between lines
  } else if (pending_) {
    info = kInfoRequestPending;
  } else if (peer == this || !connection_ || !peer->connection_) {
    info = kInfoSupplNotSupported;
  } else {
    // The outcome comes with the NOTIFY (information code 7 or 8); a
    // transfer that cannot be asked for (no dialog, a Refer-To too long to
    // send whole) is refused here.
    pending_ = request;
    if (sip_ConnectionTransferReq(connection_, peer->connection_)) return 0;
    // The request is no longer pending, so the common exit below releases it like any other
    // refused one.
    pending_ = nullptr;
    info = kInfoSupplNotSupported;
  }
  if (request) request->Release();
  return info;
}

uint32_t sipCallRef::CallDeflectionReq(FacDescriptor* request, const uint8_t* number, const uint8_t*, uint16_t,
                                       uint16_t) {
  RefPtr<sipCallRef> hold(this);
  ScopedMatcher matcher;
  // The target address lives in this local pool, which is freed only after the deflection request
  // has returned.
  sip_Pool pool;
  sip_PoolInit(&pool);
  const XString digits = NumberDigits(number ? XString::FromStruct(number) : XString());
  sip_NameAddr* target = matcher.Parse(&pool, digits, sip_Rules().contactParam, kRowContact);
  if (!target && controller_) target = controller_->BuildAddress(&pool, digits, true);
  if (target) {
    target->row = sip_HeaderRow(kRowContact);
    TraceAddress("Deflect To: %s", target);
    sip_ConnectionDeflectReq(connection_, target);
  }
  sip_PoolFree(&pool);
  if (request) request->Complete(controller_.get(), 0, {});
  return 0;
}

void sipCallRef::CompletePending(uint16_t value) {
  FacDescriptor* pending = pending_;
  // Emptied before Complete() so that a new request made from within it is not refused as pending.
  pending_ = nullptr;
  if (pending) pending->Complete(controller_.get(), value, {});
}

void sipCallRef::NotifyPlci(uint16_t function) {
  auto* event = new (MORVANE_HERE)
      FacDescriptor(kSelectorSupplementaryServices, function, reinterpret_cast<uintptr_t>(this), 0xFFFF, 0xFFFF);
  BroadcastEvent1TR6(this, event, 0, "");
}

// ---- up-calls ------------------------------------------------------------------------

void sipCallRef::OnConnectInd(sip_Connection*, sip_Message* message) {
  RefPtr<sipCallRef> hold(this);
  // From its next step on the channel carries the session's audio instead of tones.
  SetProgressTone(kToneMedia);
  // A response here means that the far end answered an INVITE of ours.
  InfoInd(kCodingEtsi, 9, message && message->kind == kSipResponse ? 0x8007 : 0x800F, XString());
  if (PLCI* plci = BoundPlci()) {
    ServiceRecord service;
    service.Init(0);
    NumberRecord numbers;
    numbers.Init(0);
    TellConnectActive(plci, service, numbers);
    service.Free();
    numbers.Free();
  }
}

void sipCallRef::OnInfoInd(sip_Message* message, uint32_t code) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::OnInfoInd(%d)", this, code);
  const bool response = message && message->kind == kSipResponse;
  switch (code) {
    case kInfoRemoteHold:
      InfoInd(kCodingEtsi, 4, 0x0027, Bytes({0x79}));
      NotifyPlci(kNotificationHold);
      break;
    case kInfoRemoteResume:
      InfoInd(kCodingEtsi, 4, 0x0027, Bytes({0x7A}));
      NotifyPlci(kNotificationRetrieve);
      break;
    case kInfoProgress:
      // A body in a provisional message announces early media, so the far end's audio replaces the
      // local tones. For a 180 with a body the ringing below has no effect, as its state 3 is
      // lower than media, 4.
      if (message && message->body.length) SetProgressTone(kToneMedia);
      if (response && message->start.statusCode == 180) {
        InfoInd(kCodingEtsi, 4, 0x001E, Bytes({0x80, 0x88}));
        InfoInd(kCodingEtsi, 4, 0x8001, XString());
        SetProgressTone(kToneRinging);
      }
      break;
    case kInfoHoldDone:
    case kInfoRetrieveDone:
    case kInfoTransferDone:
      CompletePending(0);
      break;
    case kInfoHoldFailed:
    case kInfoRetrieveFailed:
    case kInfoTransferFailed:
      // A failure without a SIP response has no status to translate, so a fixed value is reported.
      CompletePending(response ? SipStatusToCause(message->start.statusCode) : 0x349F);
      break;
    default:
      break;
  }
}

void sipCallRef::OnDisconnectInd(sip_Message* message) {
  RefPtr<sipCallRef> hold(this);
  Trace(TRACE_TEXT, "%p: sipCallRef::OnDisconnectInd(%p)", this, message);
  // The normal cause stands unless a SIP response ended the call; AbortReq, for one, passes no
  // message.
  CauseRecord cause{kCodingEtsi, kCauseNormal};
  if (message && message->kind == kSipResponse) cause.value = SipStatusToCause(message->start.statusCode);
  if (channel_) {
    // Has to come before DropChannel, which empties channel_.
    SetProgressTone(kToneBusy);
    DropChannel();
  }
  // Timer and kept INVITE go together, so no late digits or timeout can start a call that has
  // ended.
  dialTimer_.Stop();
  if (preparedInvite_) sip_ObjectRelease(&preparedInvite_->object);
  preparedInvite_ = nullptr;
  // The low byte of the cause is sent with bit 7 set: 0x3490 becomes 0x90.
  InfoInd(kCodingEtsi, 0, 0x0008, Bytes({0x80, uint8_t(cause.value | 0x80)}));
  InfoInd(kCodingEtsi, 4, 0x001E, Bytes({0x80, 0x88}));
  InfoInd(kCodingEtsi, 9, 0x8045, XString());
  TellAllDisconnect(cause, 0);
  // Comes last because it gives up the call's own reference; from here to the return only hold is
  // sure to keep the object alive.
  DropConnection();
}

}  // namespace morvane
