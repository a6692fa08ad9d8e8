/*
 * Runs the user side of an ISDN layer 3 call as a table-driven state machine. Received messages,
 * application requests and timer expiries become numeric events for one engine, whose table
 * answers with steps that RunStep carries out: send a message, start or stop a timer, report
 * upwards, end the call. The base class holds what is common to these calls and gives plain
 * defaults for its hooks; ExternalDSS1 adds the PLCIs, the numbers and the received facility
 * operations, while ExternalDSS1Dummy carries a single facility invocation in a SETUP. A call
 * holds a reference on itself from construction until Finish, so code that runs an event takes a
 * further one before it touches members again.
 */
#include "morvane/signalling/extdss1.h"

#include <algorithm>
#include <utility>

#include "morvane/adapter/controller.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"

namespace morvane {

using namespace dss1;

// The default lets the message through: true means that the call goes on to report it and run its
// event, false makes OnMessage stop there.
bool CallInterceptor::InterpretData(ExternalDSS1*, uint16_t, const uint8_t*, uint16_t) { return true; }
// Told once per call, since the call takes its interceptor pointer out before it makes this
// notification.
void CallInterceptor::OnCallCleared(ExternalDSS1*) {}

// ---------------------------------------------------------------------------
// The engine binding

using ExternalDss1Engine = Dss1Engine<ExternalDSS1Base, kExternalDss1Table>;

namespace {

using Event = ExternalDss1Machine::Event;

constexpr uint16_t EventCode(Event event) { return static_cast<uint16_t>(event); }

// A data link lost without a reason of its own: a layer 2 error.
constexpr uint16_t kLinkFailed = 0x3302;

// The received messages the user side knows, and their events.
constexpr MessageEventRow kMessageEvents[] = {
    {Key(kAlerting), 22},           {Key(kCallProceeding), 23},      {Key(kProgress), 30},
    {Key(kSetup), 33},              {Key(kConnect), 24},             {Key(kSetupAcknowledge), 34},
    {Key(kConnectAcknowledge), 25}, {Key(kUserInformation), 56},     {Key(kSuspendReject), 38},
    {Key(kResumeReject), 40},       {Key(kHoldAcknowledge), 41},     {Key(kSuspendAcknowledge), 37},
    {Key(kResumeAcknowledge), 39},  {Key(kHoldReject), 42},          {Key(kRetrieveAcknowledge), 43},
    {Key(kRetrieveReject), 44},     {Key(kDisconnect), 26},          {Key(kRelease), 31},
    {Key(kReleaseComplete), 32},    {Key(kFacility), 27},            {Key(kFacilityAcknowledge), 45},
    {Key(kNotify), 29},             {Key(kFacilityReject), 46},      {Key(kStatusEnquiry), 36},
    {Key(kInformation), 28},        {Key(kStatus), 35},
};
// Built at compile time from the rows above; OnMessage uses it to turn a message key into its
// event.
constexpr MessageEventIndex kMessageEventIndex(kMessageEvents);

// The rows above fill 22 to 46 without a gap, and USER INFORMATION stands apart at 56. OnEvent
// relies on this range to know how its data is laid out, so a new message event has to be covered
// here too.
bool IsMessageEvent(uint16_t event) { return (event >= 22 && event <= 46) || event == 56; }

// The first two Calling party number elements when the second follows the
// first at once.
void CallingNumbers(const uint8_t* area, size_t length, const uint8_t** first, const uint8_t** second) {
  *first = *second = nullptr;
  // Elements "Calling, Calling" give both pointers; "Calling, Called, Calling" give only the
  // first, and the second stays null. The pointers lead into the caller's area and live no longer
  // than it does.
  ElementWalker walker(area, length);
  ElementView element;
  bool previousWasCalling = false;
  while (walker.Next(&element)) {
    const bool calling = element.key == kIeCallingNumber;
    if (calling && *first == nullptr) {
      *first = element.Struct();
    } else if (calling && previousWasCalling && *second == nullptr) {
      *second = element.Struct();
    }
    // Set for every element, so that one of another kind in between breaks the pair.
    previousWasCalling = calling;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ExternalDSS1Base

const uint8_t ExternalDSS1Base::kStatusTemplate[] = {0x08, kStatus, 0x08, 0x02, 0x80, 0x00, 0x14, 0x01, 0x00};
// In these templates the first octet counts the ones behind it: 5 for the message type, the Cause
// identifier, its length of 2 and two octets of contents. The cause octet itself is handed to
// SendWithCause beside the template.
const uint8_t ExternalDSS1Base::kReleaseCompleteTemplate[] = {0x05, kReleaseComplete, 0x08, 0x02, 0x80, 0x00};
const uint8_t ExternalDSS1Base::kDisconnectTemplate[] = {0x05, kDisconnect, 0x08, 0x02, 0x80, 0x00};
const uint8_t ExternalDSS1Base::kReleaseTemplate[] = {0x05, kRelease, 0x08, 0x02, 0x80, 0x00};
// Picked by line option '@' in Offer, where the option value 1 selects the first entry.
const uint16_t ExternalDSS1Base::kAutoRejectCauses[7] = {0x3481, 0x3483, 0x3490, 0x3491, 0x3492, 0x3493, 0x349B};

ExternalDSS1Base::ExternalDSS1Base(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name)
    : ManagerDSS1(controller, dispatcher, value, name) {
  // Ties each timer to this object under its event code; the expiry then arrives in MessageProc
  // with that code.
  SetTimers(this, Timers());
  params_.Init();
  // The call's own reference, dropped when the call ends.
  AddRef();
  // Remembers that the reference is still to be dropped, so that DropOwnReference gives it back
  // once however often it is called.
  ownReference_ = true;
}

ExternalDSS1Base::~ExternalDSS1Base() {
  // Requests that still wait are released without Complete, so no confirmation goes out from a
  // dying call.
  if (FacDescriptor* request = std::exchange(pendingRequest_, nullptr)) request->Release();
  while (auto* request = static_cast<FacDescriptor*>(facilityQueue_.Pop())) request->Release();
  // The acknowledge timer has a raw pointer to this object and must not fire once the object is
  // gone.
  ackTimer_.Stop();
  StopTimers(*this, Timers());
}

// The one list of the protocol timers: event code, duration and member. Construction, expiry
// lookup, the running checks and the stop in Finish all work from it, so a timer without a row
// would be neither set up nor stopped. ackTimer_ has no row and is handled separately in each of
// those places.
TimerRows<ExternalDSS1Base> ExternalDSS1Base::Timers() {
  static constexpr TimerRow<ExternalDSS1Base> kTimers[] = {
      {EventCode(Event::T303), kT303Ms, &ExternalDSS1Base::t303_},
      {EventCode(Event::T305), kT305Ms, &ExternalDSS1Base::t305_},
      {EventCode(Event::T308), kT308Ms, &ExternalDSS1Base::t308_},
      {EventCode(Event::T313), kT313Ms, &ExternalDSS1Base::t313_},
      {EventCode(Event::T318), kT318Ms, &ExternalDSS1Base::t318_},
      {EventCode(Event::T319), kT319Ms, &ExternalDSS1Base::t319_},
      {EventCode(Event::TFac), kTFacMs, &ExternalDSS1Base::tFac_},
      {EventCode(Event::THold), kTHoldMs, &ExternalDSS1Base::tHold_},
      {EventCode(Event::TPresent), kTPresentMs, &ExternalDSS1Base::tPresent_},
  };
  return kTimers;
}

// An event that belongs to no timer gives false.
bool ExternalDSS1Base::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

bool ExternalDSS1Base::AnyTimerRunning() const {
  return dss1::AnyTimerRunning(*this, Timers()) || ackTimer_.Pending();
}

// Entry for timer expiries, where the message code is the timer's event code.
void ExternalDSS1Base::MessageProc(Message* message) {
  // The event may finish the call and drop its own reference; the object has to last until this
  // function returns.
  RefPtr<ExternalDSS1Base> hold(this);
  const uint16_t code = message->code;
  // An expiry that LiveExpiry does not accept ends here and never reaches the state table.
  if (!LiveExpiry(FindTimer(*this, Timers(), code))) return;
  OnEvent(code, static_cast<uint16_t>(message->parameter), nullptr);
}

// Takes two layouts of data. For a message event, data is a bare element area and value is its
// length; for other events, data is a CAPI struct with its own length in front and value is a
// plain parameter. Event 33 with value 20 thus reads 20 octets of elements, while an event such as
// Answer with value 1 and null data has the parameter 1 and no elements.
uint32_t ExternalDSS1Base::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  Dss1EventInput in;
  in.parameter = value;
  if (IsMessageEvent(event)) {
    in.elements = data;
    // Null data forces the length to 0 whatever value says, so no reader walks from a null
    // pointer.
    in.length = data ? value : 0;
  } else if (data) {
    const uint8_t* contents = nullptr;
    size_t length = 0;
    ParseCapiStruct(data, &contents, &length);
    in.elements = contents;
    // Clamped before the cast: a length of 0x10000 would otherwise turn into 0.
    in.length = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
  }
  RefPtr<ExternalDSS1Base> hold(this);
  return static_cast<uint32_t>(ExternalDss1Engine::Handle(*this, uint32_t{event}, in));
}

// Unlike OnEvent it takes bare elements without a length in front, together with a separate
// parameter. The event input only points into the string, so the string must outlive the call, as
// the callers' locals do.
uint32_t ExternalDSS1Base::RunEvent(uint16_t event, uint16_t parameter, const XString& elements) {
  Dss1EventInput in;
  in.parameter = parameter;
  // An empty string becomes a null pointer, the same form in which OnEvent passes "no elements".
  in.elements = elements.IsEmpty() ? nullptr : elements.Data();
  in.length = static_cast<uint16_t>(elements.Length());
  RefPtr<ExternalDSS1Base> hold(this);
  return static_cast<uint32_t>(ExternalDss1Engine::Handle(*this, uint32_t{event}, in));
}

// Gives the small number by which the state table chooses between variants of one event; a guard
// not listed counts as 0.
unsigned ExternalDSS1Base::GuardValue(Machine::Guard guard, const Dss1EventInput& in) const {
  using G = Machine::Guard;
  switch (guard) {
    case G::AnswerLineType:
      // Packs two facts into 0 to 5: the answer parameter, cut to at most 2, times two, plus 1
      // when line option '<' is set. Parameter 2 with the option gives 5, parameter 7 without it
      // gives 4.
      return 2u * std::min<unsigned>(in.parameter, 2) + (LineOption('<') != 0 ? 1 : 0);
    case G::SendingComplete:
      return sendingComplete_ != 0 ? 1 : 0;
    case G::ProgressCause:
      // The same test as in ExternalDSS1::Report. Both have to agree, or the PLCIs would be shown
      // a DISCONNECT while the state table handles a plain PROGRESS, or the other way round.
      return LineOption('W') != 0 && FindIE(in.elements, in.length, kIeCause) ? 1 : 0;
    // Two independent bits: 1 when the reported state equals ours, 2 when the reported state is 0.
    // So 0 is a mismatch, 1 a match, 2 a far side at state 0 while we are elsewhere, and 3 both
    // sides at 0.
    case G::StatusState: {
      const uint8_t reported = GetCallState(in.elements, in.length);
      return (reported == kExternalDss1ReportedState[state_] ? 1u : 0u) + (reported == 0 ? 2u : 0u);
    }
    case G::StatusNull:
      return GetCallState(in.elements, in.length) == 0 ? 1 : 0;
    case G::SetupRepeated:
      // Set by the step SetSetupRepeated, which lets the table tell a first pass from a later one;
      // releaseRepeated_ works the same way.
      return setupRepeated_ != 0 ? 1 : 0;
    case G::ReleaseRepeated:
      return releaseRepeated_ != 0 ? 1 : 0;
    default:
      return 0;
  }
}

// In line into each action (Act), where the step is a constant.
[[gnu::always_inline]] inline int ExternalDSS1Base::RunStep(Dss1Step step, const Dss1EventInput& in) {
  using enum Dss1Step;
  // m: the cause of the received message.
  const auto m = [&] { return CauseValueOf(in.elements, in.length, kCapiNormalClearing); };
  // The step gives 0 except for the two Return steps. The lambda m reads the cause only when a
  // step asks for it, and falls back to normal clearing when the message has none.
  switch (step) {
    case End: break;
    case HoldDoneM: CompleteHoldRetrieve(0, m()); break;
    case HoldDoneZero: CompleteHoldRetrieve(0, 0); break;
    case HoldDoneTimeout: CompleteHoldRetrieve(0, kReasonLayer3); break;
    case RetrieveDoneM: CompleteHoldRetrieve(1, m()); break;
    case RetrieveDoneZero: CompleteHoldRetrieve(1, 0); break;
    case RetrieveDoneTimeout: CompleteHoldRetrieve(1, kReasonLayer3); break;
    case PendingM: CompletePendingRequest(m()); break;
    case PendingZero: CompletePendingRequest(0); break;
    case PendingTimeout: CompletePendingRequest(kReasonLayer3); break;
    // A lost link may bring its own reason as the event parameter; 0 means it has none, and the
    // general layer 2 error stands in.
    case PendingLinkLost: CompletePendingRequest(in.parameter ? in.parameter : kLinkFailed); break;
    // The first argument separates a call that is gone (1) from one that is still clearing (0, see
    // UpClearing). The variants differ only in the source of the cause: the received elements, the
    // event parameter, zero or the timeout reason.
    case UpGone: ReportClearing(1, in.elements, in.length, kCapiNormalClearing); break;
    case UpGoneParameter: ReportClearing(1, nullptr, 0, in.parameter); break;
    case UpGoneZero: ReportClearing(1, nullptr, 0, 0); break;
    case UpGoneTimeout: ReportClearing(1, nullptr, 0, kReasonLayer3); break;
    case UpClearing: ReportClearing(0, in.elements, in.length, kCapiNormalClearing); break;
    case StopT303: t303_.Stop(); break;
    case StopT305: t305_.Stop(); break;
    case StopT308: t308_.Stop(); break;
    case StopT313: t313_.Stop(); break;
    case StopT318: t318_.Stop(); break;
    case StopT319: t319_.Stop(); break;
    case StopTHold: tHold_.Stop(); break;
    case StopTPresent: tPresent_.Stop(); break;
    case StartT303: t303_.Start(); break;
    case StartT305: t305_.Start(); break;
    case StartT308: t308_.Start(); break;
    case StartT313: t313_.Start(); break;
    case StartT318: t318_.Start(); break;
    case StartT319: t319_.Start(); break;
    case StartTHold: tHold_.Start(); break;
    case RestartTPresent: tPresent_.Restart(); break;
    // The `this->` is needed here and at the other steps named like a method: `using enum` brings
    // the enumerators into this scope, where they hide the members.
    case Finish: this->Finish(); break;
    case ReleaseBChannel: ReleaseChannel(); break;
    case SetSetupRepeated: setupRepeated_ = 1; break;
    case SetReleaseRepeated: releaseRepeated_ = 1; break;
    // Expects a whole outgoing frame, as ConnectReq and ExternalDSS1Dummy::Prepare store it. On an
    // incoming ExternalDSS1 call the same member holds the received SETUP elements instead.
    case SendStored: SendFrameBytes(storedMessage_); break;
    case SendRcPlain: SendElements(kReleaseComplete, nullptr, 0); break;
    // "Stored" steps take the call's stored cause; a number in a step name is the cause value that
    // goes out, as 21 for call rejected or 102 for recovery on timer expiry.
    case SendRcStored: SendCauseMessage(kReleaseCompleteTemplate, StoredCauseOctet(), nullptr, 0); break;
    case SendRc21Elements: SendCauseMessage(kReleaseCompleteTemplate, kCauseCallRejected, in.elements, in.length); break;
    case SendRc81: SendCauseMessage(kReleaseCompleteTemplate, kCauseInvalidCallRef, nullptr, 0); break;
    case SendRc101: SendCauseMessage(kReleaseCompleteTemplate, kCauseNotCompatible, nullptr, 0); break;
    case SendRelStored: SendCauseMessage(kReleaseTemplate, StoredCauseOctet(), nullptr, 0); break;
    case SendRel16: SendCauseMessage(kReleaseTemplate, kCauseNormal, nullptr, 0); break;
    case SendRel102: SendCauseMessage(kReleaseTemplate, kCauseTimerRecovery, nullptr, 0); break;
    case SendDiscStoredElements: SendCauseMessage(kDisconnectTemplate, StoredCauseOctet(), in.elements, in.length); break;
    case SendDisc21Elements: SendCauseMessage(kDisconnectTemplate, kCauseCallRejected, in.elements, in.length); break;
    case SendDisc16Elements: SendCauseMessage(kDisconnectTemplate, kCauseNormal, in.elements, in.length); break;
    case SendConnectElements: SendElements(kConnect, in.elements, in.length); break;
    case SendConnectAcknowledge: SendElements(kConnectAcknowledge, nullptr, 0); break;
    case SendAlertingElements: SendElements(kAlerting, in.elements, in.length); break;
    case SendProceedingElements: SendElements(kCallProceeding, in.elements, in.length); break;
    case SendSetupAckElements: SendElements(kSetupAcknowledge, in.elements, in.length); break;
    case SendProgressElements: SendElements(kProgress, in.elements, in.length); break;
    case SendInformationElements: SendElements(kInformation, in.elements, in.length); break;
    case SendSuspend: SendMessage(kSuspend, MakeIE(kIeCallIdentity, in.elements, in.length)); break;
    case SendHold: SendHoldRequest(); break;
    case SendRetrieve: SendRetrieveRequest(in.elements, in.length); break;
    case Reroute: this->Reroute(in.elements, in.length); break;
    case RerouteError: RefuseReroute(in.elements, in.length); break;
    case SendStatus98: SendStatus(kCauseWrongState); break;
    case SendStatus30: SendStatus(kCauseStatusEnquiry); break;
    case ConnectedElements: OnConnected(in.elements, in.length, 0); break;
    // Passes flag 1 and no elements, where the step above passes 0 and the elements of the
    // received message. ExternalDSS1::OnConnected uses the flag to decide whose name it keeps.
    case ConnectedAnswered: OnConnected(nullptr, 0, 1); break;
    case OnSetup: this->OnSetup(in.elements, in.length); break;
    case OnInformation: this->OnInformation(in.elements, in.length); break;
    case OnNotify: this->OnNotify(in.elements, in.length); break;
    case OnProgress: this->OnProgress(in.elements, in.length); break;
    // Requests such as AlertReq return the engine's result to their caller, so a step can refuse a
    // request through its value. In CAPI, 3 says that an alert was already sent.
    case ReturnAlertSent: return 3;
    case ReturnNotAllowed: return 0x3010;
    case FacilityQueueZero: CompleteQueuedFacility(0); break;
    case FacilityQueueM: CompleteQueuedFacility(m()); break;
    case FacilityQueueTimeout: CompleteQueuedFacility(kReasonLayer3); break;
  }
  return 0;
}

// ---- received messages ---------------------------------------------------------------------

// Every reader of frames holds the call while it takes a message: one
// that ends the call needs no hold here.
void ExternalDSS1Base::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  // The order matters: select the channel, let Intercept look, report upwards, then run the event.
  // The report comes before the event because the event may change the state or end the call.
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  if (!ElementsOf(frame, length, &elements, &count)) return;
  // An element found by FindIE starts with its length octet, so channel[0] is the length and
  // channel + 1 the contents.
  if (const uint8_t* channel = FindIE(elements, count, kIeChannelId)) SelectChannel(channel + 1, channel[0], true);
  // A refusal stops both the report and the event, and the state stays as it was; the channel has
  // been selected by then.
  if (!Intercept(key, frame, length, elements, count)) return;
  Report(key, elements, count);
  RunMessageEvent(kMessageEventIndex, key, elements, count);
}

// The base call has nobody to ask and lets each message pass.
bool ExternalDSS1Base::Intercept(uint16_t, const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return true; }

void ExternalDSS1Base::Report(uint16_t key, const uint8_t* elements, uint16_t count) {
  ReportMessage(key, elements, count);
}

// ---- sending --------------------------------------------------------------------------------

void ExternalDSS1Base::SendElements(uint8_t messageType, const uint8_t* elements, uint16_t length) {
  SendMessageParts(messageType, AreaSpan(elements, length));
}

void ExternalDSS1Base::SendCauseMessage(const uint8_t* templateStruct, uint8_t causeOctet, const uint8_t* elements,
                                        uint16_t length) {
  SendWithCause(templateStruct, causeOctet, AreaSpan(elements, length));
}

// A state beyond the table is reported as state 0 would be, so the index never leaves the array.
uint8_t ExternalDSS1Base::ReportedCallState() const {
  return kExternalDss1ReportedState[state_ < kExternalDss1ReportedState.size() ? state_ : 0];
}

void ExternalDSS1Base::StoreCause(CauseRecord cause) {
  // Converted first, so that the test below sees a value in ETSI coding. The record is a copy, and
  // the caller's one stays as it was.
  ToEtsiCause(&cause);
  // A request without a network cause (a plain CAPI reason) must not put a
  // cause value of 0 on the line: the cause stored before stays.
  if (IsNetworkCause(cause.value)) cause_ = {kCodingEtsi, cause.value};
}

// ---- the end of a call ------------------------------------------------------------------------

void ExternalDSS1Base::Finish() {
  // DropOwnReference below may give up the last other reference; this one keeps the object until
  // the function is left.
  RefPtr<ExternalDSS1Base> hold(this);
  ReleaseChannel();
  // Nothing runs in Released: no timer may keep the call or fire later.
  StopTimers(*this, Timers());
  ackTimer_.Stop();
  // Called with the timers already stopped but the reference still held, so an override finds a
  // live object and no expiry can follow.
  OnFinished();
  DropOwnReference();
}

void ExternalDSS1Base::OnFinished() {}

// Safe to call again: the flag is cleared before Release, because Release may destroy the object
// and no member may be touched after it.
void ExternalDSS1Base::DropOwnReference() {
  if (!ownReference_) return;
  ownReference_ = false;
  Release();
}

// ---- the parts the classes vary -----------------------------------------------------------------

void ExternalDSS1Base::OnConnected(const uint8_t*, uint16_t, uint16_t) {
  // Without an application behind it a connected call has no use, so it is disconnected at once.
  // The event is raised from inside the step that is being carried out.
  RunEvent(EventCode(Event::DisconnectReq), kCapiNormalClearing);
}

// Nobody is there to be told and to answer with a release, so the call raises that event itself;
// otherwise it would wait in its clearing state.
void ExternalDSS1Base::ReportClearing(uint16_t, const uint8_t*, uint16_t, uint16_t) {
  RunEvent(EventCode(Event::ReleaseCall), 0);
}

void ExternalDSS1Base::CompleteHoldRetrieve(uint16_t flag, uint32_t value) {
  // A QSIG line keeps the channel of a held call.
  if (flag != 0 && LineOption('B') != 9) ReleaseChannel();
  CompletePendingRequest(value);
}

// The pointer is taken out before Complete runs, so a second result for the same request finds
// nothing. With no request waiting this does nothing.
void ExternalDSS1Base::CompletePendingRequest(uint32_t value) {
  if (FacDescriptor* request = std::exchange(pendingRequest_, nullptr)) request->Complete(GetController(), value, {});
}

// TFac covers one request at a time. With two in the queue, a result completes the one popped, and
// the timer starts afresh for the other; with an empty queue it just stays stopped.
void ExternalDSS1Base::CompleteQueuedFacility(uint32_t value) {
  tFac_.Stop();
  if (auto* request = static_cast<FacDescriptor*>(facilityQueue_.Pop())) request->Complete(GetController(), value, {});
  if (!facilityQueue_.IsEmpty()) tFac_.Start();
}

// The timer gives back the raw pointer from StartAcknowledge; the event may end the call, hence
// the hold.
void ExternalDSS1Base::AcknowledgeCallback(void* self) {
  auto* call = static_cast<ExternalDSS1Base*>(self);
  RefPtr<ExternalDSS1Base> hold(call);
  call->OnEvent(call->ackEvent_, 0, nullptr);
}

// Raises an event from the timer instead of inside the current call chain. There is room for one
// event only: a second call before the expiry overwrites the first.
void ExternalDSS1Base::StartAcknowledge(uint16_t event) {
  ackEvent_ = event;
  ackTimer_.Start(kAcknowledgeMs, this, &ExternalDSS1Base::AcknowledgeCallback);
}

// Hooks for the steps of the same names, empty for a call that has no use for the contents.
// ExternalDSS1 fills OnInformation and OnSetup.
void ExternalDSS1Base::OnInformation(const uint8_t*, uint16_t) {}
void ExternalDSS1Base::OnProgress(const uint8_t*, uint16_t) {}
void ExternalDSS1Base::OnSetup(const uint8_t*, uint16_t) {}

// OnNotify, SendHoldRequest and SendRetrieveRequest: extdss1ss.cpp.

void ExternalDSS1Base::Reroute(const uint8_t*, uint16_t) {}
void ExternalDSS1Base::RefuseReroute(const uint8_t*, uint16_t) {}

// ---------------------------------------------------------------------------
// ExternalDSS1

ExternalDSS1::ExternalDSS1(Controller* controller, Dispatch* dispatcher, int32_t value)
    : RefObject("ExternalDSS1"), ExternalDSS1Base(controller, dispatcher, value, "ExternalDSS1") {
  // A freshly built service and number record is already the empty one of
  // kind 0; the member destructors free their strings.
  Trace(TRACE_TEXT, "Constructing ExternalDSS1 %p", this);
}

ExternalDSS1::~ExternalDSS1() { Trace(TRACE_TEXT, "Destructing ExternalDSS1 %p", this); }

// ---- helpers ------------------------------------------------------------------------------------

XString ExternalDSS1::ChannelIdOnce(bool always) {
  // The Channel identification belongs in the first answering message only; later callers get an
  // empty string. `always` repeats it, which AcceptCall asks for when line option 'B' is 15.
  if (channelIdSent_ && !always) return XString();
  channelIdSent_ = true;
  return ChannelIdElement();
}

void ExternalDSS1::ReportTeiOnce() {
  // Without a dispatcher the flag stays clear, so a later call can still make the report.
  if (teiReported_ || GetDispatcher() == nullptr) return;
  teiReported_ = true;
  GetDispatcher()->ReportTei(this);
}

// Moves the call to the data link the application chose and returns 0, or the Info value when no
// such link can be had. Callers do this before they run their event, so that the answer goes out
// on the chosen link.
uint32_t ExternalDSS1::LinkChoice(const CallParams& params) {
  if (params.link.kind != LinkAddress::kFirstDispatcher) {
    const ObjectOrInfo found = FindOrCreateDispatchDSS1(GetController(), params.link);
    if (IsInfoResult(found)) return static_cast<uint32_t>(found);
    // After a move the TEI reported earlier belongs to the old link, and the new one has to be
    // reported.
    if (MoveToDispatcher(ResultObject<DispatchDSS1>(found))) teiReported_ = false;
  }
  ReportTeiOnce();
  return 0;
}

// ---- received messages --------------------------------------------------------------------------

bool ExternalDSS1::Intercept(uint16_t key, const uint8_t* frame, uint16_t length, const uint8_t* elements,
                             uint16_t count) {
  // The bound PLCI gets the whole frame even if the interceptor then refuses the message.
  PassToBoundPlci(frame, length);
  // Copied now because the received frame is only borrowed: Offer passes this copy on, and
  // OnInformation extends it with later digits.
  if (key == Key(kSetup)) storedMessage_ = XString::FromBytes(elements, count);
  return interceptor_ == nullptr || interceptor_->InterpretData(this, key, elements, count);
}

void ExternalDSS1::Report(uint16_t key, const uint8_t* elements, uint16_t count) {
  if (key == Key(kProgress) && LineOption('W') != 0 && FindIE(elements, count, kIeCause)) {
    // With ProgressMode a PROGRESS that carries a Cause announces the
    // clearing: the PLCIs see it as a DISCONNECT.
    DispatchIEs(elements, count);
    // In a CAPI info number 0x8000 marks a message type, so DISCONNECT, 0x45, is announced as
    // 0x8045.
    InfoInd(kCodingEtsi, 9, 0x8000 | kDisconnect, XString());
    SettleCcbsCall(key, elements, count);
    return;
  }
  ReportMessage(key, elements, count);
  // After the message's components: an answer of the network's own to the
  // ccbsCall has reached the request through the dispatcher by now.
  SettleCcbsCall(key, elements, count);
}

// Gathers what the SETUP says into numbers_, service_ and params_ and only then offers the call,
// since Offer hands all three on.
void ExternalDSS1::OnSetup(const uint8_t* elements, uint16_t length) {
  const SetupElements setup(elements, length);
  // Kind 3 marks a record filled from a received SETUP; OnInformation tests for it before it
  // extends the local party.
  numbers_.Init(3);
  numbers_.numbers[NumberRecord::kCalledNumber] = Contents(setup, kIeCalledNumber);
  numbers_.numbers[NumberRecord::kCalledSubaddress] = Contents(setup, kIeCalledSubaddress);
  numbers_.numbers[NumberRecord::kCallingSubaddress] = Contents(setup, kIeCallingSubaddress);
  const uint8_t* calling = nullptr;
  const uint8_t* secondCalling = nullptr;
  CallingNumbers(elements, length, &calling, &secondCalling);
  numbers_.numbers[NumberRecord::kCallingNumber] = CapiNumber(calling);
  numbers_.numbers[NumberRecord::kSecondCallingNumber] = CapiNumber(secondCalling);
  numbers_.numbers[NumberRecord::kSignallingNumber] = CapiNumber(setup.Find(kIeRedirectingNumber));
  // The diverting-leg invocations and the QSIG names need the facility
  // codec; ExtractNames is where it comes in.
  ExtractNamesAt(setup.Find(kIeFacility), elements, length, &numbers_);
  remoteName_ = numbers_.parties[NumberRecord::kCallingParty];
  // Follows from the called number, so OnInformation computes it again when further digits arrive.
  msnIndex_ = LastDigitStub(numbers_.numbers[NumberRecord::kCalledNumber]);

  ReadSetup(setup, &service_, &params_);
  params_.channelId = Contents(setup, kIeChannelId);
  // Kept apart for the guard SendingComplete, by which the state table chooses its variant.
  sendingComplete_ = params_.sendingComplete;
  PresentIncomingParties(setup, numbers_);
  Offer();
}

// Runs once for the SETUP and again for each INFORMATION with digits, until a PLCI has the call.
// An incomplete offer asks for more digits with a SETUP ACKNOWLEDGE; a complete one that nobody
// took is answered at once by the line options.
void ExternalDSS1::Offer() {
  Dispatch* dispatcher = GetDispatcher();
  if (dispatcher == nullptr) return;
  const bool complete = dispatcher->OfferCall(this, storedMessage_.IsEmpty() ? nullptr : storedMessage_.Data(),
                                              static_cast<uint16_t>(storedMessage_.Length()), service_, numbers_,
                                              params_);
  if (!complete) {
    SetupAckReq();
    return;
  }
  if (!HasPlci()) {
    const uint32_t autoReject = LineOption('@');
    if (autoReject == 0) {
      // Answer takes three parameters: 0 from AcceptCall, 1 when nobody took the call, 2 when it
      // is refused with the stored cause.
      RunEvent(EventCode(Event::Answer), 1);
    } else {
      // Option 1 gives index 0, option 7 gives 6, and 12 is cut to 7 and gives 6 as well. Zero
      // went the other way above, so the subtraction cannot wrap.
      const size_t index = std::min<size_t>(autoReject, std::size(kAutoRejectCauses)) - 1;
      cause_ = {kCodingEtsi, kAutoRejectCauses[index]};
      RunEvent(EventCode(Event::Answer), 2);
    }
  } else if (LineOption('?') != 0) {
    // A PLCI has the call, but the line wants the SETUP acknowledged even so.
    SetupAckReq();
  }
}

// Overlap receiving: digits that come after the SETUP extend the called number, and the call is
// offered again with the longer one.
void ExternalDSS1::OnInformation(const uint8_t* elements, uint16_t length) {
  const uint8_t* called = FindIE(elements, length, kIeCalledNumber);
  if (called == nullptr) return;
  const XString digits = XString::FromStruct(called);
  if (numbers_.kind == 3) AppendDialDigits(&localParty, digits);
  // Once a PLCI has the call there is no further offer; the digits only extend the local party
  // above.
  if (HasPlci()) return;
  XString& number = numbers_.numbers[NumberRecord::kCalledNumber];
  AppendCalledDigits(&number, digits);
  msnIndex_ = LastDigitStub(number);
  // The stored SETUP gets the whole number, so the next offer looks like a single SETUP. After
  // "12" and then "3" it shows 123.
  storedMessage_ = ReplaceIE(storedMessage_.Data(), storedMessage_.Length(), kIeCalledNumber, number);
  Offer();
}

// Flag 0 comes with the elements of a received message, flag 1 with none. Either way the bound
// PLCI is told that the connection is active.
void ExternalDSS1::OnConnected(const uint8_t* elements, uint16_t length, uint16_t flag) {
  PLCI* bound = BoundPlci();
  // Nobody is bound who could use the connection, so the call is cleared normally.
  if (bound == nullptr) {
    RunEvent(EventCode(Event::DisconnectReq), kCapiNormalClearing);
    return;
  }
  SetChannelTrace(flag ? 7 : 5, 0, XString());
  // Fresh records are the empty ones of kind 0; their strings go with the scope.
  NumberRecord connected;
  ServiceRecord service;
  const FirstElements<kIeFacility, kIeConnectedNumber, kIeConnectedSubaddress, kIeLlc> found(elements, length);
  ExtractNamesAt(found.Find(kIeFacility), elements, length, &connected);
  // With flag 0 the connected party's name replaces the one known so far; with flag 1 there are no
  // elements, and the name from the SETUP has to stay.
  if (flag == 0) remoteName_ = connected.parties[NumberRecord::kConnectedParty];
  connected.numbers[NumberRecord::kConnectedNumber] = CapiNumber(found.Find(kIeConnectedNumber));
  connected.numbers[NumberRecord::kConnectedSubaddress] = Contents(found, kIeConnectedSubaddress);
  service.llc = Contents(found, kIeLlc);
  TellConnectActive(bound, service, connected);
}

void ExternalDSS1::OnFinished() {
  // A CCBS call that ends unanswered (no link, T303) fails as unanswered.
  EndCcbsWait(kReasonLayer3);
  // Finds null when ReportClearing has already told the interceptor, so it does not hear of the
  // end twice.
  if (CallInterceptor* interceptor = std::exchange(interceptor_, nullptr)) interceptor->OnCallCleared(this);
}

// With PLCIs present the call stays until they release it through ReleaseCall; without them it
// releases itself here.
void ExternalDSS1::ReportClearing(uint16_t flag, const uint8_t* elements, uint16_t length, uint16_t fallback) {
  if (CallInterceptor* interceptor = std::exchange(interceptor_, nullptr)) {
    RefPtr<ExternalDSS1> hold(this);
    interceptor->OnCallCleared(this);
  }
  // A transferred call's PLCIs were told at the transfer, and their
  // ReleaseCall no longer reaches it: it releases itself.
  if (!HasPlci() || transferred_) {
    RunEvent(EventCode(Event::ReleaseCall), 0);
    return;
  }
  // The cause comes from the received message when it has one, otherwise from fallback. Steps
  // without elements rely on that: a timeout passes null, and the PLCIs see the layer 3 reason.
  TellEveryPlci(flag, {kCodingEtsi, CauseValueOf(elements, length, fallback)});
}

// ---- requests -----------------------------------------------------------------------------------

uint32_t ExternalDSS1::ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  // The path without a channel ends the call from in here.
  RefPtr<ExternalDSS1> hold(this);
  Controller* line = GetController();
  if (line == nullptr) return 0;
  service_ = service;
  BindContextPLCI();
  numbers_ = numbers;
  params_ = params;
  // Works on the call's own copies and may change them. What follows therefore reads params_ and
  // numbers_, not the arguments.
  const uint16_t position = line->PrepareNumbers(&params_, &numbers_, params_.bChannelOperation);
  SetVoiceFlag(service_);

  const uint16_t operation = params_.bChannelOperation;
  // Only these two operations need a B channel object now; for others the SETUP is built without
  // one.
  if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    BChannel* channel = line->AllocateBChannel(position);
    if (channel == nullptr) {
      // Gives back the position that was taken for this call, as no channel object will use it.
      if (position != kNoChannelNumber) line->UnbindChannel(position, nullptr);
      // The PLCI hears of the failure as a disconnect, while the request itself returns 0.
      TellDisconnect(BoundPlci(), {kCodingEtsi, kCapiNoCircuit});
      // Nothing was sent: the call ends here instead of waiting for good.
      RunEvent(EventCode(Event::ReleaseCall), 0);
      return 0;
    }
    SetChannelObject(channel);
    if (position != kNoChannelNumber) SetChannelNumber(position);
  }

  ReportCallReference(BoundPlci());
  ReportTeiOnce();
  PresentOutgoingParties(numbers_);

  // An identification given by the application goes before one built from the selected channel.
  const XString channelId = params_.channelId.IsEmpty() ? BuildChannelId() : params_.channelId;
  // The SETUP carries it, so ChannelIdOnce must not add it to later messages.
  channelIdSent_ = true;
  const XString facilities = SetupFacilities(params_, numbers_);
  const XString calling = NumberToSend(numbers_.numbers[NumberRecord::kCallingNumber]);
  const XString called = NumberToSend(numbers_.numbers[NumberRecord::kCalledNumber]);
  // Q.931 wants the elements in ascending order of their identifiers, as Channel identification
  // 0x18, Keypad 0x2C and Calling number 0x6C show. Keep to this order when adding one.
  ElementGather setup;
  SetupOpening(&setup, service_, params_);
  setup.Element(kIeChannelId, channelId);
  // These are complete elements already, so they go in as bytes without a new identifier and
  // length.
  setup.Bytes(facilities);
  setup.Element(kIeKeypad, params_.keypad);
  setup.Element(kIeCallingNumber, calling);
  SetupClosing(&setup, service_, params_, numbers_, called);
  storedMessage_ = setup.Take();
  // The SETUP does not go out here: it stays in storedMessage_ until the state table runs the step
  // SendStored. It has to be stored before the link is asked for.
  if (GetDispatcher()) GetDispatcher()->RequestLink(this);
  return 0;
}

// One request for two messages: sendingComplete 0 asks for ALERTING, 1 for CALL PROCEEDING. Larger
// values are refused before anything about the call has changed.
uint32_t ExternalDSS1::AlertReq(CallParams& params) {
  if (params.sendingComplete >= 2) return INFO_ILLEGAL_PARAMETER;
  RefPtr<ExternalDSS1> hold(this);
  if (const uint32_t info = LinkChoice(params)) return info;
  // Comes before the elements are built, so that the Channel identification is made after the
  // application's choice.
  SelectGivenChannel(params);
  const XString elements = Join({ChannelIdOnce(), params.facilityDataArray, MakeIE(kIeProgress, params.element7),
                                 MakeIE(kIeUserUser, params.userUserData)});
  const Event event = params.sendingComplete == 0 ? Event::AlertReq : Event::ProceedingReq;
  return RunEvent(EventCode(event), 0, elements);
}

// The current PLCI takes the call. A B channel is secured first, then the link, and only then does
// the answer go out with the connected number and the application's elements.
uint32_t ExternalDSS1::AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  RefPtr<ExternalDSS1> hold(this);
  // In CAPI 0x3304 says that another application got the call. If the PLCI cannot be bound,
  // nothing is sent.
  if (!BindCurrentPLCI({kCodingEtsi, 0x3304})) return 0;
  Controller* line = GetController();
  if (ChannelObject() == nullptr) {
    BChannel* channel = line ? line->AllocateBChannel(Channel()) : nullptr;
    if (channel == nullptr) {
      // Without a channel the call cannot be taken: it is refused through Answer with parameter 2,
      // and a cause has to be stored for that message.
      cause_ = {kCodingEtsi, kCapiNormalClearing};
      return RunEvent(EventCode(Event::Answer), 2);
    }
    SetChannelObject(channel);
  }
  if (const uint32_t info = LinkChoice(params)) return info;
  SelectGivenChannel(params);
  // On a QSIG line the name and the connected party travel as Facility elements beside the
  // ordinary numbers.
  const bool qsig = LineOption('B') == 9;
  const XString elements = Join({
      ChannelIdOnce(LineOption('B') == 15),
      params.facilityDataArray,
      qsig ? MakeIE(kIeFacility, BuildNameFacility(params.name)) : XString(),
      qsig ? MakeIE(kIeFacility, BuildPartyFacility(MapOperation(49), numbers.parties[NumberRecord::kConnectedParty]))
           : XString(),
      MakeNumberIE(kIeConnectedNumber, numbers.numbers[NumberRecord::kConnectedNumber]),
      MakeIE(kIeConnectedSubaddress, numbers.numbers[NumberRecord::kConnectedSubaddress]),
      MakeIE(kIeLlc, service.llc),
      MakeIE(kIeUserUser, params.userUserData),
  });
  return RunEvent(EventCode(Event::Answer), 0, elements);
}

// One application steps back while others may still take the call, so the network hears nothing
// until the last PLCI is gone.
uint32_t ExternalDSS1::IgnoreCall(uint16_t reason) {
  RefPtr<ExternalDSS1> hold(this);
  if (PLCI* current = CurrentPLCI()) {
    // Withdrawn first, so that HasPlci below counts only the PLCIs that remain.
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, reason});
  }
  // answerMode_ keeps an earlier rejection: if one application rejects and the last one merely
  // ignores, the call is still refused with parameter 2 and the stored cause.
  if (!HasPlci()) return RunEvent(EventCode(Event::Answer), answerMode_);
  return 0;
}

uint32_t ExternalDSS1::RejectCall(CauseRecord cause) {
  RefPtr<ExternalDSS1> hold(this);
  // Remembered even when other PLCIs remain, for the IgnoreCall that may come last.
  answerMode_ = 2;
  StoreCause(cause);
  if (PLCI* current = CurrentPLCI()) {
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, 0});
  }
  if (!HasPlci()) return RunEvent(EventCode(Event::Answer), 2);
  return 0;
}

uint32_t ExternalDSS1::DisconnectReq(CauseRecord cause, CallParams& params) {
  RefPtr<ExternalDSS1> hold(this);
  // A transferred call only confirms the disconnect to its PLCI; no event runs and the stored
  // cause stays.
  if (transferred_) {
    TellDisconnect(BoundPlci(), {kCodingEtsi, kCapiNormalClearing}, 0);
    return 0;
  }
  StoreCause(cause);
  const XString elements = Join({params.facilityDataArray, MakeIE(kIeUserUser, params.userUserData)});
  // Passes the stored value, not the argument: a reason that is no network cause leaves the
  // earlier one in place. StoreCause must run first, since the steps send the stored cause.
  return RunEvent(EventCode(Event::DisconnectReq), cause_.value, elements);
}

uint32_t ExternalDSS1::ReleaseCall(CallParams&) {
  // A transferred call is not released from here; ReportClearing does it when the network clears.
  if (!transferred_) RunEvent(EventCode(Event::ReleaseCall), 0);
  return 0;
}

// Has two modes. sendingComplete 2, 3 or 4 runs the event for SETUP ACKNOWLEDGE, CALL PROCEEDING
// or PROGRESS; with other values each part that is present goes out as a message of its own,
// without an event.
uint32_t ExternalDSS1::InfoReq(NumberRecord& numbers, CallParams& params) {
  RefPtr<ExternalDSS1> hold(this);
  const XString& called = numbers.numbers[NumberRecord::kCalledNumber];
  // The digits extend the remote party in both modes.
  if (!called.IsEmpty()) AppendDialDigits(&remoteParty, called);
  const uint16_t sendingComplete = params.sendingComplete;
  if (sendingComplete >= 2 && sendingComplete <= 4) {
    const XString elements =
        Join({ChannelIdOnce(), MakeIE(kIeProgress, params.element7), MakeIE(kIeUserUser, params.userUserData)});
    const Event event = sendingComplete == 2   ? Event::SetupAckReq
                        : sendingComplete == 3 ? Event::ProceedingReq
                                               : Event::ProgressReq;
    return RunEvent(EventCode(event), 0, elements);
  }
  const XString& facility = params.facilityDataArray;
  // The first octet decides which message carries the array: a Facility element goes in a
  // FACILITY, a Progress indicator in a PROGRESS.
  if (facility.CharAt(0) == kIeFacility) SendMessage(kFacility, facility);
  if (facility.CharAt(0) == kIeProgress) SendMessage(kProgress, facility);
  if (!params.element7.IsEmpty()) SendMessage(kProgress, MakeIE(kIeProgress, params.element7));
  if (!params.userUserData.IsEmpty()) SendMessage(kUserInformation, MakeIE(kIeUserUser, params.userUserData));
  // Sending complete is a single-octet element without length or contents, so it is added as a
  // bare byte and not through MakeIE.
  const uint8_t complete = kIeSendingComplete;
  const XString information = Join({sendingComplete == 1 ? XString::FromBytes(&complete, 1) : XString(),
                                    MakeIE(kIeKeypad, params.keypad), MakeNumberIE(kIeCalledNumber, called)});
  // With neither digits, keypad nor sending complete there is nothing to say, and no empty
  // INFORMATION goes out.
  if (!information.IsEmpty()) SendMessage(kInformation, information);
  return 0;
}

uint32_t ExternalDSS1::FacilityReq(CallParams& params) {
  if (!params.facilityDataArray.IsEmpty()) SendMessage(kFacility, params.facilityDataArray);
  return 0;
}

// ---- received invocations -------------------------------------------------------------

namespace {

// The received QSIG and conference operations by table index (the QSIG
// ones also in their local-value form).
constexpr uint16_t kOpPartyDisconnected = 43;
constexpr uint16_t kOpTransferActive = 57;
constexpr uint16_t kOpTransferComplete = 58;
constexpr uint16_t kOpRerouteingQsig = 59;

// Ties each operation index to its handler. Several indexes share one handler, which looks at
// invoke.operationIndex where the arguments differ; an operation with a QSIG local form needs a
// second row with the offset added.
constexpr OperationMapRow kUserOperationRows[] = {
    OperationRow<&ExternalDSS1::OnChargeCurrency>(kOpAocDCurrency),
    OperationRow<&ExternalDSS1::OnChargeUnits>(kOpAocDChargingUnit),
    OperationRow<&ExternalDSS1::OnChargeCurrency>(kOpAocECurrency),
    OperationRow<&ExternalDSS1::OnChargeUnits>(kOpAocEChargingUnit),
    OperationRow<&ExternalDSS1::OnCallInfoRetain>(kOpCallInfoRetain),
    OperationRow<&ExternalDSS1::OnPartyDisconnected>(kOpPartyDisconnected),
    OperationRow<&ExternalDSS1::OnDivertingLeg>(kOpDivertingLeg2),
    OperationRow<&ExternalDSS1::OnDivertingLeg>(kOpDivertingLeg2 + kQsigLocalOffset),
    OperationRow<&ExternalDSS1::OnTransferComplete>(kOpTransferComplete),
    OperationRow<&ExternalDSS1::OnTransferComplete>(kOpTransferComplete + kQsigLocalOffset),
    OperationRow<&ExternalDSS1::OnTransferActive>(kOpTransferActive),
    OperationRow<&ExternalDSS1::OnTransferActive>(kOpTransferActive + kQsigLocalOffset),
    OperationRow<&ExternalDSS1::OnDivertingLeg>(kOpDiversionLegacy),
    OperationRow<&ExternalDSS1::OnRerouteing>(kOpRerouteingQsig),
    OperationRow<&ExternalDSS1::OnRerouteing>(kOpRerouteingQsig + kQsigLocalOffset),
};

// A received name for the PLCIs under `infoNumber`, when it has octets.
void ReportName(CallRef* call, int32_t infoNumber, const NameRecord& name) {
  // A name is passed on only if it was decoded, has octets and the application asked for this kind
  // of info.
  if (!name.decoded || name.name.string.IsEmpty() || !call->WantsInfo(kCodingEtsi, 13)) return;
  call->InfoInd(kCodingEtsi, 13, infoNumber, NameToStruct(name, 0));
}

}  // namespace

// Linked to the map of ManagerDSS1. Being constinit, it is ready before dynamic initialisation
// starts, whatever order the program's files are initialised in.
constinit const OperationMap ExternalDSS1::kOperationMap{&ManagerDSS1::kOperationMap, kUserOperationRows};

const OperationMap* ExternalDSS1::GetOperationMap() const { return &kOperationMap; }

void ExternalDSS1::OnCallInfoRetain(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  IntegerField linkage;
  // An absent argument or one that does not decode is dropped without a word to the application.
  if (invoke.ArgumentLength() == 0 || DecodeInteger(&linkage, invoke.argument, invoke.componentEnd) == nullptr) return;
  const uint16_t value = static_cast<uint16_t>(linkage.value);
  // The application learns the linkage both as the CCBS call linkage and
  // as the identification it may keep after the call.
  for (const uint16_t function : {uint16_t{0x8013}, uint16_t{0x8015}}) {
    // Each of the two functions gets a descriptor of its own, with the linkage as a 16-bit value.
    BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, function, 0, 0, 0), 0,
                       "w", value);
  }
}

void ExternalDSS1::OnPartyDisconnected(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // PartyId ::= INTEGER: one to four octets (an INTEGER without octets is
  // no number at all).
  BerElement integer;
  // Checked before decoding: a fifth octet would not fit the 32-bit value that is passed on.
  if (invoke.ArgumentLength() == 0 || !ReadBerElement(invoke.argument, invoke.componentEnd, &integer) ||
      integer.tag != kBerInteger || integer.length < 1 || integer.length > 4)
    return;
  IntegerField party;
  if (DecodeInteger(&party, invoke.argument, invoke.componentEnd) == nullptr) return;
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, 0x8016, 0, 0, 0), 0, "d",
                     static_cast<uint32_t>(party.value));
}

// Two argument formats, chosen by the operation index, end in the same Redirecting number
// indication; only the diverting-leg form brings names as well.
void ExternalDSS1::OnDivertingLeg(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  if (invoke.ArgumentLength() == 0) return;
  XString redirecting;
  if (invoke.operationIndex == kOpDiversionLegacy) {
    Index46Record record;
    if (DecodeIndex46Argument(&record, invoke.argument, invoke.componentEnd) == nullptr || !record.decoded) return;
    redirecting = Index46ToRedirectingNumber(record);
  } else {
    DivertingLeg2Record record;
    if (DecodeDivertingLeg2(&record, invoke.argument, invoke.componentEnd) == nullptr || !record.decoded) return;
    ReportName(this, 0x4006, record.redirectingName);
    ReportName(this, 0x4008, record.originalCalledName);
    redirecting = DivertingToRedirectingNumber(record);
  }
  InfoInd(kCodingEtsi, 10, kIeRedirectingNumber, redirecting);
}

void ExternalDSS1::OnTransferComplete(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  TransferCompleteRecord record;
  if (invoke.ArgumentLength() == 0 || DecodeTransferComplete(&record, invoke.argument, invoke.componentEnd) == nullptr ||
      !record.decoded)
    return;
  ReportName(this, 0x4006, record.name);
  // The party the call is connected to now, as a Connected number (none
  // when the network names no number).
  const XString connected = PartyNumberToCallingStruct(record.number.number);
  if (record.number.number.digits.decoded && !connected.IsEmpty())
    InfoInd(kCodingEtsi, 7, kIeConnectedNumber, connected);
}

namespace {

// The choices of a QSIG Name.
bool IsNameTag(uint8_t tag) {
  // These are the context-specific tags for choices 0, 1, 2, 3, 4 and 7. In BER 0xA1 and 0xA3 have
  // the constructed bit 0x20 set and hold further elements, while the 0x8_ ones hold their value
  // directly.
  return tag == 0x80 || tag == 0xA1 || tag == 0x82 || tag == 0xA3 || tag == 0x84 || tag == 0x87;
}

}  // namespace

void ExternalDSS1::OnTransferActive(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // CTActiveArg {connectedAddress, basicCallInfoElements OPTIONAL,
  // connectedName OPTIONAL, argumentExtension OPTIONAL}, read inside the
  // component; an argument that does not decode in full tells nothing.
  BerElement sequence, element;
  // The length of this sequence bounds each read below, so a wrong inner length cannot lead past
  // it.
  if (invoke.ArgumentLength() == 0 || !ReadBerElement(invoke.argument, invoke.componentEnd, &sequence) ||
      sequence.tag != kBerSequence)
    return;
  AddressRecord address;
  const uint8_t* at = DecodePresentedAddressScreened(&address, sequence.contents, sequence.end);
  NameRecord name;
  while (at != nullptr && at < sequence.end) {
    if (!ReadBerElement(at, sequence.end, &element)) return;
    // Elements that are not a name are skipped by their length, so optional parts may be present
    // or absent without a case for each.
    at = IsNameTag(element.tag) ? DecodeName(&name, at, sequence.end) : element.end;
  }
  // The address or the name did not decode; nothing has been reported yet, so the application sees
  // no half result.
  if (at == nullptr) return;
  ReportName(this, 0x4006, name);
  // The party who answered, as a Connected number (none when the network
  // names no number).
  const XString connected = PartyNumberToCallingStruct(address.number);
  if (address.number.digits.decoded && !connected.IsEmpty()) InfoInd(kCodingEtsi, 7, kIeConnectedNumber, connected);
}

void ExternalDSS1::OnChargeCurrency(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  if (invoke.ArgumentLength() == 0) return;
  CurrencyInfoRecord record;
  ChargingAssociationRecord association;
  // The operation index decides the argument format: the AOC-E decoder also fills a charging
  // association, which is not used further.
  const uint8_t* behind = invoke.operationIndex == kOpAocDCurrency
                              ? DecodeAocDCurrency(&record, invoke.argument, invoke.componentEnd)
                              : DecodeAocECurrency(&record, &association, invoke.argument, invoke.componentEnd);
  const AmountRecord& amount = record.currency.amount;
  if (behind == nullptr || !amount.amount.decoded) return;
  const uint32_t value = static_cast<uint32_t>(amount.amount.value);
  // A missing multiplier counts as 0, the smallest step.
  const uint32_t multiplier = amount.multiplier.present ? static_cast<uint32_t>(amount.multiplier.value) : 0;
  uint32_t charge = value;
  // The ETSI multiplier runs from 0 for a thousandth to 6 for a thousand, so the product is in
  // thousandths of the currency unit: value 12 with multiplier 2, tenths, gives 1200. The bound of
  // 6 also keeps a senseless multiplier from running the loop on.
  for (uint32_t i = 0; i < multiplier && i < 6; ++i) charge *= 10;
  SetChannelTrace(0, charge, XString());
  const XString currency = MakeCapiStruct(record.currency.currency.string);
  XString contents;
  // The application gets the amount as received with its multiplier beside it; only the trace
  // above uses the scaled charge.
  if (!contents.Format("ddws", value, value, static_cast<uint16_t>(multiplier), currency.Data())) return;
  InfoInd(kCodingEtsi, 6, 0x4001, contents);
}

void ExternalDSS1::OnChargeUnits(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  if (invoke.ArgumentLength() == 0) return;
  ChargingUnitsRecord record;
  ChargingAssociationRecord association;
  const uint8_t* behind = invoke.operationIndex == kOpAocDChargingUnit
                              ? DecodeAocDChargingUnit(&record, invoke.argument, invoke.componentEnd)
                              : DecodeAocEChargingUnit(&record, &association, invoke.argument, invoke.componentEnd);
  // Only the first entry of the list is used, and it must carry a number of units.
  if (behind == nullptr || record.count == 0 || !record.units[0].unitsPresent) return;
  const uint32_t units = static_cast<uint32_t>(record.units[0].units);
  SetChannelTrace(0, units, XString());
  XString contents;
  if (!contents.Format("d", units)) return;
  InfoInd(kCodingEtsi, 6, 0x4000, contents);
}

// Also called by Offer to ask for more digits, possibly several times; the Channel identification
// goes along only if it has not been sent before.
uint32_t ExternalDSS1::SetupAckReq() { return RunEvent(EventCode(Event::SetupAckReq), 0, ChannelIdOnce()); }

uint32_t ExternalDSS1::ProceedingReq() { return RunEvent(EventCode(Event::ProceedingReq), 0, ChannelIdOnce()); }

// Creates the channel object late, when a caller asks for it and a channel number is known. The
// result is null when there is none and none could be allocated.
PhysicalLayer* ExternalDSS1::GetChannel(uint16_t allocate) {
  Controller* line = GetController();
  if (allocate && ChannelObject() == nullptr && Channel() != kNoChannelNumber && line) {
    if (BChannel* channel = line->AllocateBChannel(Channel())) SetChannelObject(channel);
  }
  return ChannelObject();
}

// ---------------------------------------------------------------------------
// ExternalDSS1Dummy

namespace {

// The digits of a Party Number struct: behind the type octet, and behind
// the two octets of type/plan and presentation when the type is not 0.
XString PartyDigits(const XString& number) {
  if (number.IsEmpty()) return XString();
  const size_t skip = number.CharAt(0) == 0 ? 1 : 3;
  // Without this test the subtraction below would wrap for a string that ends within its header
  // octets.
  if (number.Length() <= skip) return XString();
  return XString::FromBytes(number.Data() + skip, number.Length() - skip);
}

}  // namespace

ExternalDSS1Dummy::ExternalDSS1Dummy(Controller* controller, Dispatch* dispatcher)
    : RefObject("ExternalDSS1Dummy"), ExternalDSS1Base(controller, dispatcher, -1, "ExternalDSS1Dummy") {
  Trace(TRACE_TEXT, "Constructing ExternalDSS1Dummy %p", this);
}

ExternalDSS1Dummy::~ExternalDSS1Dummy() { Trace(TRACE_TEXT, "Destructing ExternalDSS1Dummy %p", this); }

// Sends one facility invocation in a call of its own. A result of 0 means it is under way, and the
// answer reaches the request through the dispatcher's invoke register.
uint32_t ExternalDSS1Dummy::Start(Controller* controller, DispatchDSS1* dispatcher, const XString& servedNumber,
                                  const XString& controllingNumber, const uint8_t* facility, FacDescriptor* request) {
  auto* call = dispatcher ? new (MORVANE_HERE) ExternalDSS1Dummy(controller, dispatcher) : nullptr;
  if (call == nullptr || !call->Registered() || facility == nullptr) {
    // No call reference, no memory: the invocation cannot go out, and the
    // application must not wait for an answer that never comes.
    if (call) call->DropOwnReference();
    // The request is given up on failure too, so a caller must not use it after a non-zero result
    // unless it holds a reference of its own.
    if (request) request->Release();
    return kInfoSupplNotSupported;
  }
  // Asking for the link may run events that end the call, and the pointer is still in use here.
  RefPtr<ExternalDSS1Dummy> hold(call);
  call->Prepare(servedNumber, controllingNumber, facility);
  // Registered before the link is asked for, so that the request is in place by the time an answer
  // can arrive.
  dispatcher->RegisterInvoke(facility, request);
  dispatcher->RequestLink(call);
  return 0;
}

// Builds the whole SETUP frame in advance, with the header and message type in front, for the step
// SendStored. The controlling number goes out as the calling one, the served number as the called
// one.
void ExternalDSS1Dummy::Prepare(const XString& servedNumber, const XString& controllingNumber,
                                const uint8_t* facility) {
  static const uint8_t kOpening[] = {kSetup, kIeSendingComplete, kIeBearerCapability, 0x02, 0xA8, 0x80,
                                     kIeChannelId, 0x01, 0xAC};
  // Replaces the type octets that PartyDigits cut off, so both numbers go out with type and plan
  // unknown.
  const uint8_t unknown = 0x80;
  const XString calling = XString::Concat(XString::FromBytes(&unknown, 1), PartyDigits(controllingNumber));
  const XString called = XString::Concat(XString::FromBytes(&unknown, 1), PartyDigits(servedNumber));
  storedMessage_ = Join({
      XString::FromStruct(Header()),
      XString::FromBytes(kOpening, sizeof kOpening),
      FacilityBuffer::Element(facility),
      MakeNumberIE(kIeCallingNumber, calling),
      MakeNumberIE(kIeCalledNumber, called),
  });
}

void ExternalDSS1Dummy::OnConnected(const uint8_t*, uint16_t, uint16_t) {
  // This call exists only for its facility, so a connection is released at once instead of going
  // through the disconnect of the base class.
  RunEvent(EventCode(Event::ReleaseNow), 0);
}

}  // namespace morvane
