/*
 * Runs the network side of a DSS1 call, between the terminals on a line and the applications that
 * offer, take or refuse it. Frames, timer expiries, the answering terminals' legs and application
 * requests all become numbered events that RunEvent gives to the table-driven engine; GuardValue
 * supplies its conditions and RunStep carries out its steps. Steps that report upwards can lead to
 * the action methods, which often raise the next event themselves. Until SelectLeg picks a
 * terminal, several legs may share the call; then it moves to the winner's link. Finish gives up
 * the call's own reference, so methods that go on after an event hold the call first.
 */
#include "morvane/signalling/intdss1.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/intdss1x.h"

namespace morvane {

using namespace dss1;

// ---------------------------------------------------------------------------
// The engine binding

using InternalDss1Engine = Dss1Engine<InternalDSS1, kInternalDss1Table>;

namespace {

using Event = InternalDss1Machine::Event;
constexpr uint16_t Code(Event event) { return static_cast<uint16_t>(event); }

// The numbers fill the range 55 to 75 without a gap, and IsMessageEvent tests just that range. A
// message added with a number outside it would have its data read as a CAPI struct by OnEvent.
constexpr MessageEventRow kMessageEvents[] = {
    {Key(kAlerting), 55},       {Key(kCallProceeding), 56},    {Key(kProgress), 64},
    {Key(kSetup), 70},          {Key(kSetupAcknowledge), 71},  {Key(kConnect), 57},
    {Key(kConnectAcknowledge), 58}, {Key(kUserInformation), 75}, {Key(kHold), 61},
    {Key(kSuspend), 74},        {Key(kResume), 68},            {Key(kRetrieve), 69},
    {Key(kDisconnect), 59},     {Key(kRelease), 66},           {Key(kReleaseComplete), 67},
    {Key(kFacility), 60},       {Key(kRegister), 65},          {Key(kNotify), 63},
    {Key(kStatusEnquiry), 73},  {Key(kInformation), 62},       {Key(kStatus), 72},
};
constexpr MessageEventIndex kMessageEventIndex(kMessageEvents);

// Tells the two data formats of OnEvent apart: events in this range bring a bare run of
// information elements, the others a CAPI struct with its own length.
bool IsMessageEvent(uint16_t event) { return event >= 55 && event <= 75; }

// A complete progress element, ready to append: identifier, length 2, two octets of contents. The
// last octet is 0x80 plus description 8, by which Q.931 announces in-band information.
constexpr uint8_t kInBandProgress[] = {0x1E, 0x02, 0x81, 0x88};
// A complete channel identification element. The low two bits of 0x83 are 3, which TakeChannel
// reads as any channel; bit 0x20 is clear, so it has the basic-rate form.
constexpr uint8_t kAnyChannel[] = {0x18, 0x01, 0x83};
// The cause octets carry the extension bit 0x80 on top of the cause number: 18 is 0x12, so the
// octet is 0x92.
constexpr uint8_t kCauseNoUserResponding = 0x92;  // 18
constexpr uint8_t kCauseNonSelected = 0x9A;       // 26
constexpr uint8_t kCauseNoChannel = 0xA2;         // 34
constexpr uint8_t kCauseChannelUnacceptable = 0x86;  // 6
constexpr uint8_t kCauseFacilityNotImplemented = 0xC5;  // 69
// A terminal's suspend as the application hears of it.
constexpr uint16_t kSelectorNetworkSideServices = 0x83;
constexpr uint16_t kFunctionTerminalSuspend = 4;
constexpr uint16_t kFunctionTerminalDeflection = 0x0D;
// The one result other than 0 that RunStep returns; it refuses a FACILITY while no single terminal
// has the call.
constexpr uint16_t kInfoNotAllowedNow = 0x3010;

// Copies the four octets into a string that owns them, for callers that join elements or hand them
// on. Where the octets go straight into a message, CauseElementBytes avoids the copy.
XString CauseElement(uint8_t octet) {
  const std::array<uint8_t, 4> element = CauseElementBytes(octet);
  return XString::FromBytes(element.data(), element.size());
}

XString Bytes(const uint8_t* bytes, size_t length) { return XString::FromBytes(bytes, length); }

// The whole first element with the key (identifier, length, contents).
XString WholeElement(const uint8_t* area, size_t length, uint16_t key) {
  const std::span<const uint8_t> element = WholeElementIn(area, length, key);
  return Bytes(element.data(), element.size());
}

// The elements of the area whose identifiers are listed, in the area's order.
XString Listed(const uint8_t* area, size_t length, std::initializer_list<uint8_t> list) {
  XString out;
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    // The list holds bare identifiers. Without this test an element of another codeset with the
    // same identifier would be taken for the listed one.
    if (KeyCodeset(element.key) != 0) continue;
    if (std::find(list.begin(), list.end(), KeyIdentifier(element.key)) != list.end())
      out.Append(element.at, element.Size());
  }
  return out;
}

// The call linkage identification an application gives with ALERT or
// DISCONNECT goes to the terminal as a callInfoRetain invocation, so that
// it can ask for completion of the call later on.
XString CallInfoRetainElement(const CallParams& params) {
  // 0xFFFF means that the application gave no identification. The empty string then adds nothing
  // when the caller joins its elements.
  if (params.element10Word == 0xFFFF) return XString();
  return FacilityBuffer::Element(EncodeCallInfoRetain(params.element10Word));
}

// The charge the application reports, as the advice-of-charge invocation
// of its type (during the call or at its end, in units or in a currency);
// nothing for any other type, or when the invocation does not fit.
XString ChargeElement(const CallParams& params) {
  // Types 0 and 2 report during the call, 1 and 3 at its end; 0 and 1 count units, 2 and 3 carry a
  // multiplier, an amount and a currency.
  switch (params.chargeType) {
    case 0: return FacilityBuffer::Element(EncodeAocDUnits(params.chargeAmount));
    case 1: return FacilityBuffer::Element(EncodeAocEUnits(params.chargeAmount));
    case 2:
      return FacilityBuffer::Element(EncodeAocDCurrency(params.chargeMultiplier, params.chargeAmount, params.currency));
    case 3:
      return FacilityBuffer::Element(EncodeAocECurrency(params.chargeMultiplier, params.chargeAmount, params.currency));
    default: return XString();
  }
}

}  // namespace

const MessageEventIndex& NetworkMessageEvents() { return kMessageEventIndex; }

// Indexed by line option '@' through AutoRejectCause. The octets include the extension bit: index
// 4 gives 0x91, which is 0x80 plus cause 17. The array must keep eight entries, as the index is
// clamped to 7.
const uint8_t InternalDSS1::kAutoRejectCauses[8] = {0xA6, 0x81, 0x83, 0x90, 0x91, 0x92, 0x93, 0x9B};

// ---------------------------------------------------------------------------
// Maps

namespace {

// Ties the action numbers that the engine reports upwards to the methods that carry them out.
// Three different clearing actions share ReportClearing, since the application hears the same
// thing in each case.
constexpr ActionMapRow kActionRows[] = {
    ActionRow<&InternalDSS1::ConnectAnsweringTerminal>(15),
    ActionRow<&InternalDSS1::TakeDigits>(19),
    ActionRow<&InternalDSS1::ReportClearing>(20),
    ActionRow<&InternalDSS1::ReportClearing>(31),
    ActionRow<&InternalDSS1::ReportClearing>(32),
    ActionRow<&InternalDSS1::HoldFromTerminal>(22),
    ActionRow<&InternalDSS1::ResumeFromTerminal>(33),
    ActionRow<&InternalDSS1::RetrieveFromTerminal>(36),
    ActionRow<&InternalDSS1::SetupFromTerminal>(39),
    ActionRow<&InternalDSS1::SuspendFromTerminal>(42),
};
constinit const ActionMap kActionMap{&CallRef::kEmptyActionMap, kActionRows};

// The events a leg raises towards its call. CONNECT has its own handler because it may need a B
// channel first, and 53 because the leg must leave the set; the rest just run in the engine.
constexpr HelperEventMapRow kEventRows[] = {
    HelperEventRow<&InternalDSS1::OnLegEvent>(46),   HelperEventRow<&InternalDSS1::OnLegConnect>(47),
    HelperEventRow<&InternalDSS1::OnLegEvent>(49),   HelperEventRow<&InternalDSS1::OnLegEvent>(50),
    HelperEventRow<&InternalDSS1::OnLegEvent>(51),   HelperEventRow<&InternalDSS1::OnLegEvent>(52),
    HelperEventRow<&InternalDSS1::OnLegEnded>(53),   HelperEventRow<&InternalDSS1::OnLegEvent>(54),
};
constinit const HelperEventMap kEventMap{&CallRef::kEmptyHelperEventMap, kEventRows};

}  // namespace

const ActionMap* InternalDSS1::GetActionMap() const { return &kActionMap; }
const HelperEventMap* InternalDSS1::GetEventMap() const { return &kEventMap; }

// ---------------------------------------------------------------------------
// Life

InternalDSS1::InternalDSS1(Controller* controller, Dispatch* dispatcher, int32_t value)
    : RefObject("InternalDSS1"), ManagerDSS1(controller, dispatcher, value, "InternalDSS1") {
  Trace(TRACE_TEXT, "Constructing InternalDSS1 %p", this);
  SetTimers(this, Timers());
  // Service and numbers start as the empty records of kind 0; only the
  // parameters' currency differs from a fresh record.
  params_.Init();
  // The call's own reference keeps it alive while nobody else holds it. ownReference_ records that
  // it is still owed, and Finish gives it back once.
  AddRef();
  ownReference_ = true;
}

InternalDSS1::~InternalDSS1() {
  Trace(TRACE_TEXT, "Destructing InternalDSS1 %p", this);
  StopTimers(*this, Timers());
}

// One table serves setting up, stopping and finding the timers. Each row ties an expiry event to
// its duration and its member, so a new timer needs a row here or StopTimers would leave it
// running at the end of the call.
TimerRows<InternalDSS1> InternalDSS1::Timers() {
  static constexpr TimerRow<InternalDSS1> kTimers[] = {
      {Code(Event::T301), kT301Ms, &InternalDSS1::t301_}, {Code(Event::T302), kT302Ms, &InternalDSS1::t302_},
      {Code(Event::T303), kT303Ms, &InternalDSS1::t303_}, {Code(Event::T304), kT304Ms, &InternalDSS1::t304_},
      {Code(Event::T305), kT305Ms, &InternalDSS1::t305_}, {Code(Event::T308), kT308Ms, &InternalDSS1::t308_},
      {Code(Event::T310), kT310Ms, &InternalDSS1::t310_}, {Code(Event::T312), kT312Ms, &InternalDSS1::t312_},
  };
  return kTimers;
}

// False both for a timer that is stopped and for an event that belongs to no timer.
bool InternalDSS1::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

bool InternalDSS1::AnyTimerRunning() const { return dss1::AnyTimerRunning(*this, Timers()); }

// Ends the call and may be entered more than once. The tone goes off before the channel is
// released, because PlayTone does nothing once there is no channel object.
void InternalDSS1::Finish() {
  PlayTone(Tone::Off);
  ReleaseChannel();
  StopTimers(*this, Timers());
  // A second Finish stops here. The flag is cleared before Unregister and Release, so a nested
  // call cannot give the same reference back twice.
  if (!ownReference_) return;
  ownReference_ = false;
  // The call-reference table holds the call counted: the value goes now,
  // or the call would never be freed.
  RefPtr<InternalDSS1> hold(this);
  Unregister();
  Release();
}

// ---------------------------------------------------------------------------
// Events

void InternalDSS1::MessageProc(Message* message) {
  // The event may run Finish, which drops the call's own reference; the hold keeps the object
  // valid until this method returns.
  RefPtr<InternalDSS1> hold(this);
  const uint16_t code = message->code;
  // An expiry already queued may arrive after its timer has been stopped or restarted. LiveExpiry
  // decides whether it still counts, and one it turns down never reaches the engine.
  if (!LiveExpiry(TimerOf(code))) return;
  OnEvent(code, static_cast<uint16_t>(message->parameter), nullptr);
}

// Every reader of frames holds the call while it takes a message: one
// that ends the call needs no hold here.
void InternalDSS1::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  // A frame whose elements cannot be located is dropped before the application or the engine sees
  // it.
  if (!ElementsOf(frame, length, &elements, &count)) return;
  PassToBoundPlci(frame, length);
  if (key == Key(kSetup)) {
    // Must be stored before the event runs: SetupFromTerminal and Offer read the SETUP from
    // storedSetup_ and not from the data of their action.
    storedSetup_ = Bytes(elements, count);
  } else {
    ReportMessage(key, elements, count);
  }
  RunMessageEvent(kMessageEventIndex, key, elements, count);
}

// Entry for callers that have only an event number, a value and a pointer. For a message event the
// value is the length of the element area, and the engine's parameter is 0. For other events the
// value is the parameter, and the data is a CAPI struct whose contents and length ParseCapiStruct
// finds.
uint32_t InternalDSS1::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  if (IsMessageEvent(event)) return RunEvent(event, 0, data, data ? value : 0);
  const uint8_t* contents = nullptr;
  size_t length = 0;
  if (data) ParseCapiStruct(data, &contents, &length);
  return RunEvent(event, value, contents, static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
}

// The way into the engine for the events raised here. A null pointer or a zero length clears both
// fields, so guards and steps see either a real area or null with 0, never a mixture.
uint32_t InternalDSS1::RunEvent(uint16_t event, uint16_t parameter, const uint8_t* elements, uint16_t length) {
  Dss1EventInput in;
  in.parameter = parameter;
  in.elements = length ? elements : nullptr;
  in.length = elements ? length : 0;
  // The hold covers the whole transition, in which a step may end the call; the steps after it
  // still use the members.
  RefPtr<InternalDSS1> hold(this);
  return static_cast<uint32_t>(InternalDss1Engine::Handle(*this, uint32_t{event}, in));
}

// Packs the conditions of a guard into one number, each with its own weight, to match against the
// table. In SetupOutcome, line type 1 with a stored cause and no repeated SETUP gives 1 + 2 + 0 =
// 3. The weights must agree with the table, and LineType has to stay below 2 there, or it would
// run into the next condition.
unsigned InternalDSS1::GuardValue(Machine::Guard guard, const Dss1EventInput& in) const {
  using G = Machine::Guard;
  const unsigned broadcast = broadcast_ ? 1 : 0;
  const unsigned legs = legs_.IsEmpty() ? 0 : 1;
  switch (guard) {
    case G::LineType: return LineType();
    case G::BroadcastLineType: return broadcast + 2 * LineType();
    case G::Progress: return FindIE(in.elements, in.length, kIeProgress) ? 1 : 0;
    case G::BroadcastLegs: return broadcast + 2 * legs;
    case G::SendingComplete: return FindIE(in.elements, in.length, kIeSendingComplete) ? 1 : 0;
    case G::Broadcast: return broadcast;
    // Call state 0 is the null state of Q.931: the other side no longer knows the call.
    case G::StatusNull: return GetCallState(in.elements, in.length) == 0 ? 1 : 0;
    case G::SetupOutcome: return LineType() + 2u * (causeStored_ ? 1 : 0) + 4u * (setupRepeated_ ? 1 : 0);
    case G::ReleaseRepeated: return releaseRepeated_ ? 1 : 0;
    case G::Legs: return legs;
    default: return 0;
  }
}

// In line into each action (Act), where the step is a constant.
[[gnu::always_inline]] inline int InternalDSS1::RunStep(const IntStep& step, const Dss1EventInput& in) {
  using enum IntOp;
  // The input is const, so steps leave results for later ones in members: StoreCauseElement for
  // UpCauseElement, SetCause for SendReleaseCause, SelectLeg through the call's dispatcher. Their
  // order within a transition therefore matters.
  switch (step.op) {
    case None: break;
    case Stop: if (auto* timer = TimerOf(step.arg)) timer->Stop(); break;
    case Restart: if (auto* timer = TimerOf(step.arg)) timer->Restart(); break;
    case Up: DispatchAction(step.arg, in.elements, in.length); break;
    // Reports the cause element kept earlier by StoreCauseElement rather than what the present
    // event brings; null with length 0 if none was kept.
    case UpCauseElement:
      DispatchAction(step.arg, causeElement_.IsEmpty() ? nullptr : causeElement_.Data(),
                     static_cast<uint16_t>(causeElement_.Length()));
      break;
    // Builds cause 18 on the spot and ignores the elements of the event, so it also works for an
    // event without any, such as a timer expiry.
    case UpCause18: {
      const std::array<uint8_t, 4> cause = CauseElementBytes(kCauseNoUserResponding);
      DispatchAction(step.arg, cause.data(), static_cast<uint16_t>(cause.size()));
      break;
    }
    case Legs: TellLegs(step.arg, in.elements, in.length); break;
    case End: Finish(); break;
    // The tone must go first: once ReleaseChannel has run, PlayTone finds no channel to silence.
    case ReleaseB: PlayTone(Tone::Off); ReleaseChannel(); break;
    case Busy: PlayTone(Tone::Busy); break;
    case Ringback: PlayTone(Tone::Ringback); break;
    case DialTone: PlayTone(Tone::Dial); break;
    case ToneOff: PlayTone(Tone::Off); break;
    case SetCause: cause_ = static_cast<uint16_t>(kNetworkCause | step.arg); break;
    // The explicit this is needed here and below: the enumerators brought in by using enum hide
    // the member functions of the same name.
    case SendDisconnect: this->SendDisconnect(step.arg); break;
    // The cause is not in the list because SendListWithCause puts it in front itself; listing it
    // too would send it twice.
    case SendDisconnectList: SendListWithCause(kDisconnect, {0x1C, 0x1E, 0x28, 0x7E}, in); break;
    case SendReleaseList: SendListWithCause(kRelease, {0x1C, 0x28, 0x7E}, in); break;
    // Answers with the cause the event names. If it names none, the last cause kept in cause_ is
    // used, since CauseOf takes that as its fallback.
    case SendReleaseCause:
      cause_ = CauseOf(in.elements, in.length);
      SendRelease(CauseOctet(cause_));
      break;
    case SendRelease16: SendRelease(kCauseNormal); break;
    case SendRcPlain: SendMessage(kReleaseComplete, XString()); break;
    case SendRcElements: SendMessageParts(kReleaseComplete, AreaSpan(in.elements, in.length)); break;
    case SendRc101: SendMessageParts(kReleaseComplete, CauseElementBytes(kCauseNotCompatible)); break;
    // The list lets a channel identification through, but SendList passes it to SendWithChannel,
    // which replaces it with the call's own channel if one is bound.
    case SendSetupAckList: SendList(kSetupAcknowledge, {0x18, 0x1E, 0x27, 0x28}, in); break;
    case SendProceedingList: SendList(kCallProceeding, {0x18, 0x1E, 0x27, 0x28}, in); break;
    case SendAlertingList: SendList(kAlerting, {0x1C, 0x1E, 0x27, 0x28, 0x7E}, in); break;
    case SendProgressList: SendListWithCause(kProgress, {0x1E, 0x28, 0x7E}, in); break;
    case SendConnect: this->SendConnect(in); break;
    case SendConnectAck: SendConnectAcknowledge(in); break;
    case Connected: this->Connected(step.arg); break;
    // Sends the elements exactly as given. The step below differs in replacing a leading channel
    // identification.
    case SendElements: SendMessageParts(step.arg, AreaSpan(in.elements, in.length)); break;
    case SendWithChannel: this->SendWithChannel(step.arg, in.elements, in.length); break;
    case SendRetrieveAck: SendMessageParts(kRetrieveAcknowledge, ChannelIdElementBytes()); break;
    case SendStatus: this->SendStatus(step.arg); break;
    case SendSetup: this->SendSetup(); break;
    case SetSetupRepeated: setupRepeated_ = step.arg; break;
    case SetCauseStored: causeStored_ = step.arg; break;
    case SetBroadcast: broadcast_ = step.arg; break;
    case SetReleaseRepeated: releaseRepeated_ = step.arg; break;
    // Keeps the whole element for a later UpCauseElement, and sets the flag that the SetupOutcome
    // guard weighs with 2.
    case StoreCauseElement:
      causeElement_ = WholeElement(in.elements, in.length, kIeCause);
      causeStored_ = 1;
      break;
    case SelectLeg: this->SelectLeg(); break;
    case TellPlcisParameter: TellEveryPlci(1, {kCodingEtsi, in.parameter}); break;
    case FacilityToLegs:
      // The terminals are still answering and no leg carries a FACILITY to
      // its terminal: once a terminal has won the call it goes on that
      // terminal's link; before, the request is refused rather than lost.
      if (legs_.IsEmpty() && GetDispatcher() != nullptr) {
        SendMessageParts(kFacility, AreaSpan(in.elements, in.length));
        break;
      }
      // Legs are still answering, or there is no link yet. FacilityReq hands this result back to
      // the application.
      return kInfoNotAllowedNow;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sending

uint16_t InternalDSS1::CauseOf(const uint8_t* elements, uint16_t length) {
  // Also updates cause_, which is its own fallback: a message without a cause leaves the earlier
  // value in place, and that value is what gets reported.
  cause_ = CauseValueOf(elements, length, cause_);
  return cause_;
}

void InternalDSS1::SendListWithCause(uint8_t type, std::initializer_list<uint8_t> list, const Dss1EventInput& in) {
  // Declared outside the condition because the span below may point into it, and must stay valid
  // until the message has been sent.
  const std::array<uint8_t, 4> normal = CauseElementBytes(kCauseNormal);
  std::span<const uint8_t> cause = WholeElementIn(in.elements, in.length, kIeCause);
  if (cause.empty()) cause = normal;
  SendMessageParts(type, cause, StringSpan(Listed(in.elements, in.length, list)));
}

// For messages that may name a channel. Listed keeps the order of the request, so the channel
// identification has to come first there for SendWithChannel to replace it.
void InternalDSS1::SendList(uint8_t type, std::initializer_list<uint8_t> list, const Dss1EventInput& in) {
  const XString elements = Listed(in.elements, in.length, list);
  SendWithChannel(type, elements.Data(), static_cast<uint16_t>(elements.Length()));
}

void InternalDSS1::SendWithChannel(uint8_t type, const uint8_t* elements, uint16_t length) {
  const bool bound = Channel() != kNoChannelNumber;
  // Only a leading channel identification that lies wholly inside the area is replaced. For 18 01
  // 83 followed by other elements, elements[1] is 1, so the element takes 3 octets and the rest is
  // sent from offset 3.
  if (bound && length >= 2 && elements[0] == kIeChannelId && 2u + elements[1] <= length) {
    // The terminal learns the channel the network chose, not what the
    // request asked for.
    const ChannelIdBytes own = ChannelIdElementBytes();
    // The flag is shared with ChannelIdOnceBytes: once the channel is named here, a later CONNECT
    // leaves it out. The first pointer passed on skips the identifier and starts at the length
    // octet.
    if (!channelIdSent_) {
      channelIdSent_ = true;
      DispatchMessage(kIeChannelId, own.bytes + 1, own.bytes, static_cast<uint16_t>(own.size));
    }
    SendMessageParts(type, own, AreaSpan(elements + 2 + elements[1], length - 2u - elements[1]));
    return;
  }
  // No channel is bound, or the area does not start with a complete channel identification: it
  // goes out unchanged.
  SendMessageParts(type, AreaSpan(elements, length));
}

void InternalDSS1::SendDisconnect(uint8_t causeOctet) {
  // An empty span when the network plays no tones: the terminal is told of in-band information
  // only if it can hear some.
  const std::span<const uint8_t> progress(kInBandProgress, tones_ ? sizeof kInBandProgress : 0);
  SendMessageParts(kDisconnect, CauseElementBytes(causeOctet), progress);
}

void InternalDSS1::SendRelease(uint8_t causeOctet) { SendMessageParts(kRelease, CauseElementBytes(causeOctet)); }

// Gives the channel element once per call and nothing afterwards. Without a bound channel the flag
// stays clear, so a channel bound later can still be named.
InternalDSS1::ChannelIdBytes InternalDSS1::ChannelIdOnceBytes() {
  if (channelIdSent_ || Channel() == kNoChannelNumber) return {};
  channelIdSent_ = true;
  return ChannelIdElementBytes();
}

// Leaves channelIdSent_ alone, unlike ChannelIdOnceBytes, so the CONNECT can still name the
// channel after this.
XString InternalDSS1::ChannelIdIfBound() {
  if (Channel() == kNoChannelNumber) return XString();
  const ChannelIdBytes element = ChannelIdElementBytes();
  return Bytes(element.bytes, element.size);
}

// Picks the progress, connected number, low layer compatibility and user-user elements from the
// request and adds the channel and the local time; other elements of the request are not copied.
// The parts go out in ascending order of identifier, as Q.931 expects.
void InternalDSS1::SendConnect(const Dss1EventInput& in) {
  LocalTimeFields now{};
  GetLocalTimeFields(&now);
  // Five octets, from the year to the minute. The year keeps its last two digits: 2031 is sent as
  // 31.
  const uint8_t dateTime[] = {static_cast<uint8_t>(now.year % 100), static_cast<uint8_t>(now.month),
                              static_cast<uint8_t>(now.day), static_cast<uint8_t>(now.hour),
                              static_cast<uint8_t>(now.minute)};
  const uint8_t dateTimeElement[] = {static_cast<uint8_t>(kIeDateTime), sizeof dateTime, dateTime[0], dateTime[1],
                                     dateTime[2], dateTime[3], dateTime[4]};
  SendMessageParts(kConnect, ChannelIdOnceBytes(), WholeElementIn(in.elements, in.length, kIeProgress),
                   dateTimeElement, WholeElementIn(in.elements, in.length, kIeConnectedNumber),
                   WholeElementIn(in.elements, in.length, kIeLlc), WholeElementIn(in.elements, in.length, kIeUserUser));
}

void InternalDSS1::SendConnectAcknowledge(const Dss1EventInput& in) {
  SendMessageParts(kConnectAcknowledge, ChannelIdOnceBytes(), WholeElementIn(in.elements, in.length, kIeDisplay));
}

void InternalDSS1::SendSetup() {
  // Nothing has been built or received yet, so there is nothing to send. Otherwise the stored
  // octets are sent as they are, and a repeated SETUP equals the first.
  if (storedSetup_.IsEmpty()) return;
  if (GetDispatcher() != nullptr) {
    SendFrameBytes(storedSetup_);
    return;
  }
  // No terminal's link yet: the SETUP goes to every terminal of the bus.
  if (Controller* line = GetController()) {
    if (DataPacket* packet = MakePacket(nullptr, storedSetup_)) {
      // Keeps the packet alive across the send and drops this reference at the end of the block.
      RefPtr<Packet> hold(packet);
      line->SendDChannelFrame(packet);
    }
  }
}

uint8_t InternalDSS1::ReportedCallState() const {
  // The internal states are finer or numbered otherwise than what a STATUS may report, so the
  // table translates. The remainder keeps the index inside it whatever state_ holds.
  return kInternalDss1ReportedState[state_ % kInternalDss1ReportedState.size()];
}

void InternalDSS1::Connected(uint16_t flag) {
  SetChannelTrace(flag ? 7 : 5, 0, XString());
  // A call without a bound PLCI has no application to tell; only the channel trace is set.
  if (PLCI* bound = BoundPlci()) {
    // Built empty (what Init(0) would leave) and freed by their scope.
    ServiceRecord service;
    NumberRecord numbers;
    TellConnectActive(bound, service, numbers);
  }
}

// Does nothing on a call without network tones or without a channel object, and leaves tone_
// unchanged then. For that reason Tone::Off has to come before ReleaseChannel.
void InternalDSS1::PlayTone(Tone tone) {
  BChannel* channel = ChannelObject();
  if (!tones_ || channel == nullptr) return;
  // Asking again for the tone that is already playing must not start it afresh.
  if (tone == tone_) return;
  tone_ = tone;
  PlayNetworkTone(channel, tone, LineOption('L'), 1);
}

// ---------------------------------------------------------------------------
// Channels

bool InternalDSS1::TakeChannel(uint16_t event, const uint8_t* elements, uint16_t length) {
  // Binds the channel that the elements ask for. A refused request is answered here by running the
  // given event with a cause, so the caller just returns on false. Without a controller it returns
  // false and runs no event.
  Controller* line = GetController();
  if (line == nullptr) return false;
  const uint8_t* element = FindIE(elements, length, kIeChannelId);
  // Shaped like what FindIE returns, a length octet followed by the contents. Both values select
  // any channel; 0xA3 adds bit 0x20 for the primary-rate form. An element of length 0 is treated
  // like a missing one, so contents[0] is there to read.
  const uint8_t fallback[] = {0x01, static_cast<uint8_t>(LineOption('N') == 0 ? 0x83 : 0xA3)};
  if (element == nullptr || element[0] == 0) element = fallback;
  const uint8_t* contents = element + 1;
  const size_t size = element[0];
  const bool primaryRate = (contents[0] & 0x20) != 0;
  const uint8_t selection = contents[0] & 3;
  // Selection 0 means no channel: the request succeeds, nothing is allocated and the call keeps
  // what it has.
  if (selection == 0) return true;
  // Selection 2 means the second B channel on a basic rate but has no such meaning on a primary
  // rate, so it is refused with cause 6.
  if (selection == 2 && primaryRate) {
    RunEvent(event, 0, CauseElement(kCauseChannelUnacceptable));
    return false;
  }
  uint16_t wanted = kNoChannelNumber;
  if (selection != 3) {
    // On a basic rate the selection is the channel number itself: 0x8A has bit 0x20 clear and low
    // bits 2, so it asks for channel 2. On a primary rate, as with 0xA9, the number is read from
    // the octets that follow.
    const uint16_t number = primaryRate ? ChannelIdNumber(contents, size) : selection;
    wanted = line->NumberToChannel(number, true);
  }
  // Bit 8 marks the wanted channel as exclusive: 0x8A has it set, 0x82 does not. With selection 3
  // no particular channel is wanted.
  const uint16_t granted = line->AllocateChannel(wanted, (contents[0] & 8) != 0);
  BChannel* channel = granted != kNoChannelNumber ? line->AllocateBChannel(granted) : nullptr;
  if (channel == nullptr) {
    // The number was granted but has no B channel object behind it. It is given back, or it would
    // stay occupied without a call.
    if (granted != kNoChannelNumber) line->UnbindChannel(granted, nullptr);
    RunEvent(event, 0, CauseElement(kCauseNoChannel));
    return false;
  }
  // The old channel goes only now that the new one is certain, so a refusal above does not cost
  // the call the channel it had.
  ReleaseChannel();
  SetChannelObject(channel);
  SetChannelNumber(granted);
  return true;
}

// Makes sure that the call has a B channel object, whatever its number. Unlike TakeChannel it runs
// no event on failure; each caller decides whom to release. A call that already has one succeeds
// at once, so calling it twice takes no second channel.
bool InternalDSS1::TakeAnyChannel() {
  Controller* line = GetController();
  if (line == nullptr) return false;
  if (ChannelObject() != nullptr) return true;
  // The call may have a number reserved without an object yet; that number is used before a new
  // one is allocated.
  uint16_t position = Channel();
  if (position == kNoChannelNumber) position = line->AllocateChannel(kNoChannelNumber, false);
  BChannel* channel = position != kNoChannelNumber ? line->AllocateBChannel(position) : nullptr;
  if (channel == nullptr) {
    // Gives back just a number allocated here. One that the call had before still belongs to the
    // call.
    if (position != kNoChannelNumber && position != Channel()) line->UnbindChannel(position, nullptr);
    return false;
  }
  SetChannelObject(channel);
  SetChannelNumber(position);
  return true;
}

void InternalDSS1::TakeGivenChannel(const CallParams& params) {
  // A request that comes after the end must not leave a channel behind.
  if (state_ == uint8_t(Machine::State::Released)) return;
  SelectGivenChannel(params);
}

// ---------------------------------------------------------------------------
// Legs

void InternalDSS1::AddLeg(CallRef* leg) { legs_.Add(this, leg); }

bool InternalDSS1::RemoveLeg(CallRef* leg) { return legs_.Remove(this, leg); }

void InternalDSS1::ForgetLeg(CallRef* leg) { RemoveLeg(leg); }

void InternalDSS1::TellLegs(uint16_t key, const uint8_t* elements, uint16_t length) {
  legs_.Tell(this, key, elements, length);
}

// Hands the call to the terminal whose leg raised the present event. currentLeg_ is set by the
// OnLeg methods while their event runs, so outside such an event there is no leg to choose.
void InternalDSS1::SelectLeg() {
  RefPtr<CallRef> winner(currentLeg_);
  auto* leg = dynamic_cast<InternalDSS1Helper*>(winner.get());
  if (leg == nullptr) return;
  // The winner leaves the set first, or it would be told with the losers that it was not selected
  // (cause 26).
  RemoveLeg(leg);
  const XString nonSelected = CauseElement(kCauseNonSelected);
  TellLegs(53, nonSelected.Data(), static_cast<uint16_t>(nonSelected.Length()));
  // The leg gives up its link, and the call continues on it directly. From here on the set of legs
  // no longer stands between the call and its terminal.
  RefPtr<Dispatch> dispatcher = leg->Detach();
  if (!dispatcher) return;
  MoveToDispatcher(dispatcher.get());
  dispatcher->ReportTei(this);
}

// Returns true if the leg has been dealt with, and the caller must then neither add it nor run its
// event. Event 53 is also what losing terminals get from SelectLeg.
bool InternalDSS1::RefuseLateLeg(CallRef* leg) {
  if (state_ != uint8_t(Machine::State::Released)) return false;
  // The call is gone: a terminal that answers it now is released at once
  // rather than left waiting on a call that will never tell it anything.
  const XString cause = CauseElement(kCauseNormal);
  leg->DispatchHelperEvent(this, 53, cause.Data(), static_cast<uint16_t>(cause.Length()));
  return true;
}

// The first event of a terminal makes its leg known to the call, so legs need no separate
// registration before they answer.
uint32_t InternalDSS1::OnLegEvent(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<InternalDSS1> hold(this);
  if (RefuseLateLeg(leg)) return 0;
  AddLeg(leg);
  // The leg is current just for this event. The previous value is put back because events can
  // nest, and SelectLeg would otherwise pick the wrong terminal afterwards.
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, 0, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

uint32_t InternalDSS1::OnLegConnect(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<InternalDSS1> hold(this);
  if (RefuseLateLeg(leg)) return 0;
  AddLeg(leg);
  // Only a CONNECT that can win the call needs the channel.
  const uint8_t s = state_;
  // In other states the CONNECT still reaches the engine, but no channel is taken for it: a
  // terminal that answers too late must not occupy one.
  const bool mayWin = s == uint8_t(Machine::State::CallPresent) || s == uint8_t(Machine::State::CallReceived) ||
                      s == uint8_t(Machine::State::IncomingProceeding) ||
                      s == uint8_t(Machine::State::OverlapReceiving);
  if (mayWin && !TakeAnyChannel()) {
    // No B channel for this terminal: it is released, the others may still
    // answer.
    const XString cause = CauseElement(kCauseNoChannel);
    leg->DispatchHelperEvent(this, 53, cause.Data(), static_cast<uint16_t>(cause.Length()));
    return 0;
  }
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, 0, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

uint32_t InternalDSS1::OnLegEnded(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<InternalDSS1> hold(this);
  // Removed before the event runs, so that the Legs guards see whether other terminals are left.
  // There is no test for a released call here, since a leg that ends needs no further answer.
  RemoveLeg(leg);
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, 0, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

// ---------------------------------------------------------------------------
// The action map

uint32_t InternalDSS1::ConnectAnsweringTerminal(uint16_t, const void*, uint16_t) {
  // A channel taken earlier, by ConnectReq or OnLegConnect, counts as success. If none can be had,
  // both sides must hear it: the terminal through ClearSelf with cause 34, the application through
  // TellDisconnect.
  if (TakeAnyChannel()) return RunEvent(Code(Event::ConnectTerminal), 0);
  RunEvent(Code(Event::ClearSelf), 0, CauseElement(kCauseNoChannel));
  TellDisconnect(BoundPlci(), {kCodingEtsi, kCapiNoCircuit});
  return 0;
}

// Adds overlap digits from the terminal to the called number, which is the local party as the
// application sees it. InfoReq appends to remoteParty instead, for digits going the other way.
uint32_t InternalDSS1::TakeDigits(uint16_t, const void* data, uint16_t length) {
  const XString digits = Contents(static_cast<const uint8_t*>(data), length, kIeCalledNumber);
  if (digits.IsEmpty()) return 0;
  AppendDialDigits(&localParty, digits);
  AppendCalledDigits(&numbers_.numbers[NumberRecord::kCalledNumber], digits);
  return 0;
}

// Gives the channel back before the applications are told, so it is free by the time they react.
// The cause is read first, and a message without one reports the last cause known.
uint32_t InternalDSS1::ReportClearing(uint16_t, const void* data, uint16_t length) {
  RefPtr<InternalDSS1> hold(this);
  const uint16_t cause = CauseOf(static_cast<const uint8_t*>(data), length);
  PlayTone(Tone::Off);
  ReleaseChannel();
  TellEveryPlci(1, {kCodingEtsi, cause});
  return 0;
}

uint32_t InternalDSS1::HoldFromTerminal(uint16_t, const void*, uint16_t) {
  // With this option set to 1 the network answers by itself. The held call gives its B channel
  // back, and RetrieveFromTerminal has to take one again, possibly another.
  if (LineOption('D') == 1) {
    RefPtr<InternalDSS1> hold(this);
    PlayTone(Tone::Off);
    ReleaseChannel();
    Notify(kNotificationHold);
    return RunEvent(Code(Event::HoldAckReq), 0);
  }
  // The applications would decide through the network-side supplementary
  // services; until those are here the terminal hears that the network
  // does not offer it.
  return RunEvent(Code(Event::HoldRejectReq), 0, CauseElement(kCauseFacilityNotImplemented));
}

uint32_t InternalDSS1::RetrieveFromTerminal(uint16_t, const void*, uint16_t) {
  const XString any = Bytes(kAnyChannel, sizeof kAnyChannel);
  // On failure TakeChannel has already run the reject event with its cause, so nothing more is
  // sent here.
  if (!TakeChannel(Code(Event::RetrieveRejectReq), any.Data(), static_cast<uint16_t>(any.Length()))) return 0;
  if (LineOption('D') == 1) {
    RefPtr<InternalDSS1> hold(this);
    const uint32_t result = RunEvent(Code(Event::RetrieveAckReq), 0);
    Notify(kNotificationRetrieve);
    return result;
  }
  return RunEvent(Code(Event::RetrieveRejectReq), 0, CauseElement(kCauseFacilityNotImplemented));
}

void InternalDSS1::Notify(uint16_t function) {
  // The network itself answered the terminal; the applications only hear
  // of it (no parameters).
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, function, 0, 0, 0), 0,
                     "");
}

uint32_t InternalDSS1::SuspendFromTerminal(uint16_t, const void* data, uint16_t length) {
  // With NTMode 1 the network itself parks no calls; otherwise the
  // application that has the call decides (FACILITY selector 0x83, answered
  // by SuspendAck or SuspendReject). A call no application has is refused.
  if (LineOption('D') == 1) return RunEvent(Code(Event::SuspendRejectReq), 0, CauseElement(kCauseMessageUnknown));
  if (BoundPlci() == nullptr)
    return RunEvent(Code(Event::SuspendRejectReq), 0, CauseElement(kCauseFacilityNotImplemented));
  RefPtr<InternalDSS1> hold(this);
  // Read before the broadcast, as the identity is what the application needs to know the call by
  // when it is resumed.
  const XString identity = Contents(static_cast<const uint8_t*>(data), length, kIeCallIdentity);
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorNetworkSideServices, kFunctionTerminalSuspend, 0, 0, 0),
                     0, "s", identity.Struct());
  return 0;
}

uint32_t InternalDSS1::ResumeFromTerminal(uint16_t, const void* data, uint16_t length) {
  // With NTMode 1 the network itself parks no calls; otherwise the
  // applications on the line are asked whether one of them holds it, and
  // the one that does answers through ResumeAck or ResumeReject.
  if (LineOption('D') == 1) return RunEvent(Code(Event::ResumeRejectReq), 0, CauseElement(kCauseMessageUnknown));
  RefPtr<InternalDSS1> hold(this);
  const auto* elements = static_cast<const uint8_t*>(data);
  // The channel is taken before the applications are asked, because the question names it. Without
  // a free one the terminal has already been rejected and no application hears of the RESUME.
  if (!TakeChannel(Code(Event::ResumeRejectReq), elements, length)) return 0;
  AskApplicationsToResume(this, Contents(elements, length, kIeCallIdentity), ChannelElement(), kCodingEtsi);
  // Nobody took the parked call: RESUME REJECT with the automatic-reject
  // cause ends it (the resume state has no clearing of its own).
  if (!HasPlci()) {
    XString cause;
    AutoRejectCause(&cause);
    RunEvent(Code(Event::ResumeRejectReq), 0, cause);
  }
  return 0;
}

void InternalDSS1::AutoRejectCause(XString* element) const {
  // Values above 7 use the last entry: option 5 gives 0x92 (cause 18), option 9 is clamped to 7
  // and gives 0x9B (cause 27).
  const uint32_t index = std::min<uint32_t>(LineOption('@'), 7);
  *element = CauseElement(kAutoRejectCauses[index]);
}

// Turns the stored SETUP into the records an application gets, then offers the call. The channel
// comes first: if it cannot be had, TakeChannel clears the call with ClearSelf and nothing is
// offered.
uint32_t InternalDSS1::SetupFromTerminal(uint16_t, const void*, uint16_t) {
  RefPtr<InternalDSS1> hold(this);
  const uint8_t* elements = storedSetup_.IsEmpty() ? nullptr : storedSetup_.Data();
  const auto length = static_cast<uint16_t>(storedSetup_.Length());
  if (!TakeChannel(Code(Event::ClearSelf), elements, length)) return 0;

  const SetupElements setup(elements, length);
  numbers_.Init(3);
  numbers_.numbers[NumberRecord::kCalledNumber] = Contents(setup, kIeCalledNumber);
  numbers_.numbers[NumberRecord::kCalledSubaddress] = Contents(setup, kIeCalledSubaddress);
  numbers_.numbers[NumberRecord::kCallingNumber] = CapiNumber(setup.Find(kIeCallingNumber));
  numbers_.numbers[NumberRecord::kCallingSubaddress] = Contents(setup, kIeCallingSubaddress);
  msnIndex_ = LastDigitStub(numbers_.numbers[NumberRecord::kCalledNumber]);
  ExtractNamesAt(setup.Find(kIeFacility), elements, length, &numbers_);

  ReadSetup(setup, &service_, &params_);
  // Built from the channel actually granted, which may differ from the one the SETUP asked for, so
  // it must follow TakeChannel.
  params_.channelId = BuildChannelId();
  // For a call from a terminal, tones need option 'D' at exactly 1 and a voice call. ConnectReq
  // accepts any value but 0.
  tones_ = LineOption('D') == 1 && voiceCall ? 1 : 0;
  PresentIncomingParties(setup, numbers_);
  Offer();
  return 0;
}

void InternalDSS1::Offer() {
  // Applications listen on the line's first dispatcher; on a basic-rate bus
  // a terminal's SETUP arrives on the dispatcher of that terminal's own data
  // link, which has no listeners of its own.
  Dispatch* dispatcher = DispatchDSS1::ForController(GetController());
  if (dispatcher == nullptr) dispatcher = GetDispatcher();
  if (dispatcher != nullptr) {
    const uint8_t* elements = storedSetup_.IsEmpty() ? nullptr : storedSetup_.Data();
    dispatcher->OfferCall(this, elements, static_cast<uint16_t>(storedSetup_.Length()), service_, numbers_, params_);
  }
  // No application took the offer, so the call is cleared with the cause configured for automatic
  // rejection.
  if (!HasPlci()) {
    XString cause;
    AutoRejectCause(&cause);
    RunEvent(Code(Event::ClearSelf), 0, cause);
    return;
  }
  if (LineOption('D') != 1) return;  // the application answers
  // Stands in first place as a marker for the channel: if the answer goes through SendList,
  // SendWithChannel puts the bound channel there.
  XString elements = Bytes(kAnyChannel, sizeof kAnyChannel);
  // The number is complete, so the terminal hears CALL PROCEEDING. Otherwise SETUP ACKNOWLEDGE
  // lets it send further digits.
  if (params_.sendingComplete) {
    RunEvent(Code(Event::ProceedingReq), 0, elements);
    return;
  }
  // A voice call without any digits yet is also told that in-band information is available.
  if (voiceCall && numbers_.numbers[NumberRecord::kCalledNumber].IsEmpty())
    elements.Append(kInBandProgress, sizeof kInBandProgress);
  RunEvent(Code(Event::SetupAckReq), 0, elements);
}

// ---------------------------------------------------------------------------
// Requests

uint32_t InternalDSS1::ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  // Starts a call from an application to the terminals: copies the request, reserves a channel if
  // it names one, builds the SETUP and then runs SendSetup. The copies matter because
  // PrepareNumbers works on the call's records through pointers, while the call outlives the
  // request.
  RefPtr<InternalDSS1> hold(this);
  Controller* line = GetController();
  if (line == nullptr) return 0;
  BindContextPLCI();
  service_ = service;
  numbers_ = numbers;
  params_ = params;
  const uint16_t operation = params_.bChannelOperation;
  uint16_t position = line->PrepareNumbers(&params_, &numbers_, operation);
  // For the other operations no channel is reserved now; TakeAnyChannel finds one when a terminal
  // answers.
  if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    if (position == kNoChannelNumber) position = line->AllocateChannel(kNoChannelNumber, false);
    BChannel* channel = position != kNoChannelNumber ? line->AllocateBChannel(position) : nullptr;
    if (channel == nullptr) {
      // The number is free again before the call ends; Finish would not return it, as it has not
      // yet been set on the call.
      if (position != kNoChannelNumber) line->UnbindChannel(position, nullptr);
      TellDisconnect(BoundPlci(), {kCodingEtsi, kCapiNoCircuit});
      // Nothing was sent: the call ends here.
      RunEvent(Code(Event::ReleaseCall), 0);
      return 0;
    }
    SetChannelObject(channel);
    SetChannelNumber(position);
  }
  SetVoiceFlag(service_);
  tones_ = LineOption('D') != 0 && voiceCall ? 1 : 0;
  ReportCallReference(BoundPlci());
  PresentOutgoingParties(numbers_);

  const bool qsig = LineOption('B') == 9;
  // The SETUP below names the channel if there is one, so the CONNECT must not repeat it. Without
  // one the flag stays clear, and the first message able to name the channel does so.
  channelIdSent_ = Channel() != kNoChannelNumber;
  // The first two octets of the stored name are not part of the text: a name of 7 octets sends 5,
  // and one of 2 or fewer sends none.
  const XString name = params_.name.Length() > 2 ? Bytes(params_.name.Data() + 2, params_.name.Length() - 2) : XString();
  const XString channelId = Channel() != kNoChannelNumber ? ChannelIdElement() : XString();
  const XString facilities = SetupFacilities(params_, numbers_);
  const XString calling = NumberToSend(numbers_.numbers[NumberRecord::kCallingNumber]);
  const XString secondCalling = NumberToSend(numbers_.numbers[NumberRecord::kSecondCallingNumber]);
  const XString called = NumberToSend(numbers_.numbers[NumberRecord::kCalledNumber]);
  // Elements are gathered in ascending order of identifier, as Q.931 asks; the two display
  // elements and the two calling numbers stand next to each other. A new element has to be added
  // at its place in this order.
  ElementGather setup;
  SetupOpening(&setup, service_, params_);
  setup.Bytes(channelId);
  setup.Bytes(facilities);
  setup.Element(kIeProgress, params_.element7);
  if (!qsig) setup.Element(kIeDisplay, name);
  setup.Element(kIeDisplay, params_.element8);
  setup.Element(kIeKeypad, params_.keypad);
  setup.Element(kIeCallingNumber, calling);
  setup.Element(kIeCallingNumber, secondCalling);
  SetupClosing(&setup, service_, params_, numbers_, called);
  // SendSetup sends whatever is stored here, so this must come before the event.
  storedSetup_ = setup.Take();
  RunEvent(Code(Event::SendSetup), 0);
  return 0;
}

// Serves two messages: sendingComplete 0 asks for ALERTING, any other value for CALL PROCEEDING.
// While the network plays tones, its own progress element replaces the application's.
uint32_t InternalDSS1::AlertReq(CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  TakeGivenChannel(params);
  const XString progress = tones_ ? Bytes(kInBandProgress, sizeof kInBandProgress) : MakeIE(kIeProgress, params.element7);
  const XString elements = Join({params.facilityDataArray, CallInfoRetainElement(params), progress,
                                 MakeIE(kIeDisplay, params.element8), MakeIE(kIeUserUser, params.userUserData)});
  RunEvent(Code(params.sendingComplete == 0 ? Event::AlertReq : Event::ProceedingReq), 0, elements);
  return 0;
}

uint32_t InternalDSS1::AcceptCall(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  // If the call cannot be bound to the calling application, nothing is sent and no channel is
  // touched.
  if (!BindCurrentPLCI({kCodingEtsi, 0x3304})) return 0;
  TakeGivenChannel(params);
  // The request's copy of the channel does not count as naming it: the
  // CONNECT picks its own elements and names the channel once per call.
  const XString channel = params.bChannelOperation == CallParams::kChannelIdentification || LineOption('B') == 15
                              ? ChannelIdIfBound()
                              : XString();
  const XString elements = Join({
      channel,
      params.facilityDataArray,
      MakeNumberIE(kIeConnectedNumber, numbers.numbers[NumberRecord::kConnectedNumber]),
      MakeIE(kIeConnectedSubaddress, numbers.numbers[NumberRecord::kConnectedSubaddress]),
      MakeIE(kIeLlc, service.llc),
      MakeIE(kIeUserUser, params.userUserData),
  });
  RunEvent(Code(Event::ConnectReq), 0, elements);
  return 0;
}

// One application declines while others may still take the call. It is withdrawn first, so that
// HasPlci speaks for the others; the terminal is cleared only when none is left.
uint32_t InternalDSS1::IgnoreCall(uint16_t reason) {
  RefPtr<InternalDSS1> hold(this);
  PLCI* current = CurrentPLCI();
  if (current) WithdrawPLCI(current);
  if (!HasPlci()) {
    XString cause;
    AutoRejectCause(&cause);
    RunEvent(Code(Event::DisconnectReq), 0, cause);
  }
  if (current) TellDisconnect(current, {kCodingReason, reason});
  return 0;
}

uint32_t InternalDSS1::RejectCall(CauseRecord cause) {
  RefPtr<InternalDSS1> hold(this);
  BindCurrentPLCI({kCodingEtsi, 0x3304});
  ToEtsiCause(&cause);
  // A reason that is not a network cause, even after the conversion, cannot be sent to a terminal;
  // the normal cause is sent instead. The record is passed by value, so the caller's copy stays as
  // it was.
  const uint8_t octet = IsNetworkCause(cause.value) ? CauseOctet(cause.value) : kCauseNormal;
  XString elements = CauseElement(octet);
  if (tones_) elements.Append(kInBandProgress, sizeof kInBandProgress);
  RunEvent(Code(Event::DisconnectReq), 0, elements);
  return 0;
}

uint32_t InternalDSS1::DisconnectReq(CauseRecord cause, CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  ToEtsiCause(&cause);
  const uint8_t octet = IsNetworkCause(cause.value) ? CauseOctet(cause.value) : kCauseNormal;
  const XString progress = tones_ ? Bytes(kInBandProgress, sizeof kInBandProgress) : MakeIE(kIeProgress, params.element7);
  // The charge and the call linkage follow the application's own facility data. As separate
  // Facility elements they pass the DISCONNECT list, which lets identifier 0x1C through.
  const XString elements =
      Join({CauseElement(octet), params.facilityDataArray, ChargeElement(params), CallInfoRetainElement(params),
            progress, MakeIE(kIeDisplay, params.element8), MakeIE(kIeUserUser, params.userUserData)});
  RunEvent(Code(Event::DisconnectReq), 0, elements);
  return 0;
}

uint32_t InternalDSS1::ReleaseCall(CallParams& params) {
  // Only the charge goes along. No hold is needed, as RunEvent has its own and nothing here uses
  // the call after it.
  RunEvent(Code(Event::ReleaseCall), 0, ChargeElement(params));
  return 0;
}

uint32_t InternalDSS1::InfoReq(NumberRecord& numbers, CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  const uint16_t sendingComplete = params.sendingComplete;
  // Values 2 to 4 choose a message: 2 SETUP ACKNOWLEDGE, 3 CALL PROCEEDING, 4 PROGRESS. Value 1
  // falls through and adds the sending complete element to INFORMATION below.
  if (sendingComplete >= 2 && sendingComplete <= 4) {
    const XString elements = Join({ChannelIdElement(), MakeIE(kIeProgress, params.element7),
                                   MakeIE(kIeDisplay, params.element8), MakeIE(kIeUserUser, params.userUserData)});
    const Event event = sendingComplete == 2   ? Event::SetupAckReq
                        : sendingComplete == 3 ? Event::ProceedingReq
                                               : Event::ProgressReq;
    RunEvent(Code(event), 0, elements);
    return 0;
  }
  const XString& facility = params.facilityDataArray;
  // The first octet tells what the application put there. Data starting with a progress element
  // goes out as PROGRESS, data starting with a Facility element joins the charge.
  if (facility.CharAt(0) == kIeProgress) RunEvent(Code(Event::ProgressReq), 0, facility);
  XString charge = ChargeElement(params);
  // The application's own Facility element goes first, in the same FACILITY.
  if (facility.CharAt(0) == kIeFacility) charge = Join({facility, charge});
  if (!charge.IsEmpty()) RunEvent(Code(Event::FacilityReq), 0, charge);
  // From here one request can send several messages, each as its own event. The hold above is
  // needed because any of these events could end the call.
  if (!params.element7.IsEmpty()) RunEvent(Code(Event::ProgressReq), 0, MakeIE(kIeProgress, params.element7));
  if (!params.userUserData.IsEmpty())
    RunEvent(Code(Event::UserInformationReq), 0, MakeIE(kIeUserUser, params.userUserData));
  const XString& called = numbers.numbers[NumberRecord::kCalledNumber];
  if (!called.IsEmpty()) AppendDialDigits(&remoteParty, called);
  // Sending complete is a single-octet element: it has no length and no contents, so it is added
  // as it is and not through MakeIE.
  const uint8_t complete = kIeSendingComplete;
  const XString information =
      Join({sendingComplete == 1 ? XString::FromBytes(&complete, 1) : XString(), MakeIE(kIeDisplay, params.element8),
            MakeIE(kIeKeypad, params.keypad), MakeNumberIE(kIeCalledNumber, called)});
  if (!information.IsEmpty()) RunEvent(Code(Event::InformationReq), 0, information);
  return 0;
}

uint32_t InternalDSS1::FacilityReq(CallParams& params) {
  if (params.facilityDataArray.IsEmpty()) return 0;
  // Returns the engine's result, so the application learns when the FACILITY was refused; InfoReq
  // drops that result.
  return RunEvent(Code(Event::FacilityReq), 0, params.facilityDataArray);
}

// The application's answer to the question that SuspendFromTerminal broadcast; SuspendReject is
// the other one.
uint32_t InternalDSS1::SuspendAck(CallParams& params) {
  RunEvent(Code(Event::SuspendAckReq), 0, MakeIE(kIeDisplay, params.element8));
  return 0;
}

uint32_t InternalDSS1::SuspendReject(CauseRecord cause, CallParams& params) {
  RunEvent(Code(Event::SuspendRejectReq), 0, CauseAndDisplay(cause, params));
  return 0;
}

uint32_t InternalDSS1::ResumeAck(CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  if (!BindCurrentPLCI({kCodingEtsi, 0x3304})) return 0;
  // The channel must be bound before the next line, which names it to the terminal.
  TakeGivenChannel(params);
  RunEvent(Code(Event::ResumeAckReq), 0, ChannelAndDisplay(params));
  // The terminal has its call back: for the application the call is active
  // again, as after the CONNECT ACKNOWLEDGE of a call it answered, so that
  // its B3 connections can follow.
  if (state_ == uint8_t(InternalDss1Machine::State::Active)) Connected(0);
  return 0;
}

// Works as IgnoreCall does: an application that does not hold the parked call just drops out, and
// the terminal is rejected when the last one has. The application is told after the event has run.
uint32_t InternalDSS1::ResumeReject(CauseRecord cause, CallParams& params) {
  RefPtr<InternalDSS1> hold(this);
  PLCI* current = CurrentPLCI();
  if (current) WithdrawPLCI(current);
  if (!HasPlci()) RunEvent(Code(Event::ResumeRejectReq), 0, CauseAndDisplay(cause, params));
  if (current) TellDisconnect(current, {kCodingReason, kCapiNormalClearing});
  return 0;
}

// Answers a terminal's hold; NetworkAck2 and NetworkReject2 answer a retrieve in the same way.
uint32_t InternalDSS1::NetworkAck1(CallParams& params) {
  RunEvent(Code(Event::HoldAckReq), 0, MakeIE(kIeDisplay, params.element8));
  return 0;
}

uint32_t InternalDSS1::NetworkReject1(CauseRecord cause, CallParams& params) {
  RunEvent(Code(Event::HoldRejectReq), 0, CauseAndDisplay(cause, params));
  return 0;
}

uint32_t InternalDSS1::NetworkAck2(CallParams& params) {
  // Before the acknowledge is built, as ChannelAndDisplay names the channel the call has at that
  // moment.
  TakeGivenChannel(params);
  RunEvent(Code(Event::RetrieveAckReq), 0, ChannelAndDisplay(params));
  return 0;
}

uint32_t InternalDSS1::NetworkReject2(CauseRecord cause, CallParams& params) {
  RunEvent(Code(Event::RetrieveRejectReq), 0, CauseAndDisplay(cause, params));
  return 0;
}

XString InternalDSS1::CauseAndDisplay(CauseRecord cause, const CallParams& params) {
  ToEtsiCause(&cause);
  return Join({CauseElement(CauseOctet(cause.value)), MakeIE(kIeDisplay, params.element8)});
}

XString InternalDSS1::ChannelAndDisplay(const CallParams& params) const {
  return Join({ChannelIdElement(), MakeIE(kIeDisplay, params.element8)});
}

// ---------------------------------------------------------------------------
// Creation

void InstallDss1Network() {
  // Fills in the creation functions, so that the caller can make network-side calls and legs while
  // knowing them just as CallRef. Both return null when no object can be used.
  Dss1NetworkCalls& calls = GetDss1NetworkCalls();
  calls.createCall = [](Controller* controller, DispatchDSS1* dispatcher, int32_t value) -> CallRef* {
    auto* call = new (MORVANE_HERE) InternalDSS1(controller, dispatcher, value);
    if (call == nullptr) return nullptr;
    if (!call->Registered()) {
      // Every value is in use: the call ends at once (its own reference
      // is the last).
      call->RunEvent(Code(InternalDss1Machine::Event::ReleaseCall), 0);
      return nullptr;
    }
    return call;
  };
  calls.createLeg = [](Controller* controller, DispatchDSS1* dispatcher, CallRef* call, uint16_t value) -> CallRef* {
    auto* main = dynamic_cast<InternalDSS1*>(call);
    // A leg can belong only to a call of this class; for any other kind none is created.
    if (main == nullptr) return nullptr;
    auto* leg = new (MORVANE_HERE) InternalDSS1Helper(controller, dispatcher, main, value);
    if (leg == nullptr) return nullptr;
    if (!leg->Registered()) {
      // Without a registered value the leg cannot be reached by messages. Detach undoes its ties
      // so that it can go away.
      leg->Detach();
      return nullptr;
    }
    return leg;
  };
}

// ---- the terminal's invocations ---------------------------------------------------------

namespace {

// A terminal's call deflection while the application that has the call
// decides: kept pending with that application, completed by its answer
// (FACILITY_RESP selector 0x83 function 0x0D). The terminal then gets the
// return result (answer 0) or a return error whose value is the answer's
// low octet, once, however many applications answer.
class TerminalDeflection : public FacDescriptor {
 public:
  // Holds the call by reference, so the call outlives the wait for an answer even if the terminal
  // has gone by then.
  TerminalDeflection(InternalDSS1* call, uint16_t invokeId)
      : FacDescriptor(kSelectorNetworkSideServices, kFunctionTerminalDeflection, invokeId, 0, 0), call_(call),
        invokeId_(invokeId) {}

  void Complete(Controller*, uint32_t value, std::span<const uint8_t>) override {
    RefPtr<TerminalDeflection> self(this);
    Release();  // the completion's reference
    RefPtr<InternalDSS1> call(call_.get());
    // The reference is moved to a local before the answer goes out. The member is empty from then
    // on, so the terminal is answered once and the pending object no longer keeps the call alive.
    call_.Reset();
    if (call) call->AnswerDeflection(invokeId_, value & 0xFF);
  }

 private:
  RefPtr<InternalDSS1> call_;  // until the answer
  uint16_t invokeId_;
};

constexpr OperationMapRow kNetworkOperationRows[] = {
    OperationRow<&InternalDSS1::OnCallDeflection>(kOpCallDeflection),
};

}  // namespace

// Adds call deflection to the operations of ManagerDSS1, whose map stays in effect for the others.
constinit const OperationMap InternalDSS1::kOperationMap{&ManagerDSS1::kOperationMap, kNetworkOperationRows};

const OperationMap* InternalDSS1::GetOperationMap() const { return &kOperationMap; }

void InternalDSS1::OnCallDeflection(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // CallDeflectionArg ::= SEQUENCE {deflectionAddress Address,
  //   presentationAllowedDivertedToUser BOOLEAN OPTIONAL}; read inside the
  // component only. What does not decode is not passed on.
  if (invoke.ArgumentLength() == 0) return;
  BerElement sequence;
  // The sequence must lie within the component. Anything else is dropped without an answer, as no
  // further step could read an address from it.
  if (!ReadBerElement(invoke.argument, invoke.componentEnd, &sequence) || sequence.tag != kBerSequence) return;
  AddressRecord address;
  // Returns the position after the address, where the optional flag is looked for, or null if the
  // address cannot be read.
  const uint8_t* at = DecodeAddress(&address, sequence.contents, sequence.end);
  if (at == nullptr || !address.decoded) return;
  uint16_t presentation = 0;
  BerElement flag;
  // The flag counts only as a BOOLEAN (tag 1) with at least one octet of contents. If it is absent
  // or malformed, presentation stays 0.
  if (at < sequence.end && ReadBerElement(at, sequence.end, &flag) && flag.tag == 0x01 && flag.contents < flag.end)
    presentation = flag.contents[0] != 0 ? 1 : 0;
  const XString number = PartyNumberToIE(address.number);
  const XString subaddress = address.subaddress.decoded ? SubaddressToIE(address.subaddress) : XString();
  RefPtr<InternalDSS1> hold(this);
  // The three values follow the format "wss": a word, then two structs. An absent subaddress is
  // sent as an empty struct and not left out, so the positions stay fixed.
  BroadcastEvent1TR6(this, new (MORVANE_HERE) TerminalDeflection(this, uint16_t(invoke.invokeId)), 0, "wss",
                     presentation, number.Struct(), subaddress.Struct());
}

void InternalDSS1::AnswerDeflection(uint16_t invokeId, uint32_t errorValue) {
  RefPtr<InternalDSS1> hold(this);
  const XString element =
      FacilityBuffer::Element(EncodeResultOrErrorFor(kOpCallDeflection, invokeId, errorValue));
  // Nothing could be encoded for this answer, so no FACILITY is sent.
  if (element.IsEmpty()) return;
  if (legs_.IsEmpty()) {
    // The terminal won the call: its link is the call's.
    if (GetDispatcher() != nullptr) SendMessage(kFacility, element);
    return;
  }
  // The terminals still answer: the answer goes on each answering
  // terminal's link; only the one that deflected knows the invoke.
  const auto facility = static_cast<uint16_t>(InternalDss1HelperMachine::Event::Facility);
  // Works on a snapshot, because handling the event may remove a leg from the set while the loop
  // runs. The length travels in the value argument, as for other message events.
  for (RefPtr<CallRef>& leg : legs_.Snapshot())
    leg->OnEvent(facility, static_cast<uint16_t>(element.Length()), element.Data());
}

}  // namespace morvane
