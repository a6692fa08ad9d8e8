/*
 * Runs the network side of 1TR6 calls. Internal1TR6 is one call towards the terminals, and
 * Internal1TR6Helper is one leg: a single terminal's part in a call not yet given to any terminal.
 * Frames, timer expiries and application requests become event numbers for a table-driven engine,
 * which works through GuardValue and through RunAction's lists of steps. Legs report to the main
 * call by helper events and take orders the same way, until SelectLeg moves the winner's
 * dispatcher to the main call. Both kinds of object hold a reference on themselves until they end,
 * so handlers keep a RefPtr while they run.
 */
#include "morvane/signalling/int1tr6.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/core/packet.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

using namespace tr6;

using Internal1tr6Engine = Dss1Engine<Internal1TR6, kInternal1tr6Table>;
using Leg1tr6Engine = Dss1Engine<Internal1TR6Helper, kInternal1tr6LegTable>;

namespace {

using Event = Internal1tr6Machine::Event;
constexpr uint16_t Code(Event event) { return static_cast<uint16_t>(event); }

constexpr uint16_t kIeServiceIndicatorKey = kIeServiceIndicator;
constexpr uint16_t kIeChargeAmount = 0x061B;

// Message keys on the left, engine event numbers on the right. The numbers must stay within 55 to
// 76, because IsMessageEvent tests that range to tell how an event's data is laid out.
constexpr dss1::MessageEventRow kMessageEvents[] = {
    {Key(kAlert), 55},     {Key(kCallSent), 56}, {Key(kSetup), 73}, {Key(kConn), 58},     {Key(kSetupAck), 74},
    {Key(kConnAck), 59},   {Key(kSusp), 75},     {Key(kRes), 72},   {Key(kDet), 60},      {Key(kDisc), 61},
    {Key(kRel), 69},       {Key(kRelAck), 70},   {Key(kFac), 62},   {Key(kFacReject), 66}, {Key(kFacAck), 63},
    {Key(kInfo), 68},
};

// The legs' engine numbers its events apart from the main call's: CONN is 57 here but 58 above,
// and 63 is REL ACK here but FAC ACK above. A number from one table must not be fed to the other
// engine.
constexpr dss1::MessageEventRow kLegMessageEvents[] = {
    {Key(kAlert), 55}, {Key(kCallSent), 56}, {Key(kConn), 57},  {Key(kConnAck), 58},  {Key(kDisc), 59},
    {Key(kInfo), 61},  {Key(kRel), 62},      {Key(kRelAck), 63}, {Key(kSetup), 66},    {Key(kSetupAck), 67},
};

// Events in this range carry bare information elements with their length in the event's value.
// Other events reach OnEvent with a CAPI structure that holds its own length.
bool IsMessageEvent(uint16_t event) { return event >= 55 && event <= 76; }

XString Bytes(std::initializer_list<uint8_t> bytes) { return XString::FromBytes(bytes.begin(), bytes.size()); }

// Cause(x): 08 00 for the normal cause, else 08 01 (x & 0xFF).
XString CauseElement(uint16_t cause) {
  // The high octet plays no part: 0x34BB gives 08 01 BB, and 0x3480 gives the empty 08 00.
  const uint8_t octet = static_cast<uint8_t>(cause & 0xFF);
  return octet == 0x80 ? Bytes({0x08, 0x00}) : Bytes({0x08, 0x01, octet});
}

// Built on each use: a string kept for good would outlive the driver heap.
XString FacAckElements() { return Bytes({0x9E, 0x05, 0x03, 0x10, 0x01, 0x00}); }

// The network's refusal of a terminal's SUSP or RES.
constexpr uint8_t kCauseRefused = 0xF0;
// A terminal's SUSP as the application hears of it.
constexpr uint16_t kSelectorNetworkSide = 0x83;
constexpr uint16_t kFunctionTerminalSuspend = 4;

// The amount with a decimal point: amount x 10^(multiplier - 3).
std::string AmountText(uint32_t amount, uint16_t multiplier) {
  // Works on the decimal text, so no floating-point rounding can creep in. Amount 250 with
  // multiplier 1 has two decimals and gives "2.50".
  std::string digits = std::to_string(amount);
  // From 3 upwards the amount is whole: 5 with multiplier 5 gives "500.", with the point kept at
  // the end. At most nine zeros are added, which bounds the text at 20 characters and lets its
  // length fit the single octet ChargeElement writes.
  if (multiplier >= 3) return digits + std::string(std::min<uint16_t>(multiplier - 3, 9), '0') + ".";
  const size_t fraction = 3u - multiplier;
  // Zeros go in front until one digit stands before the point: 5 with multiplier 0 becomes "0005"
  // and then "0.005". Without them the insert position below would fall before the start of the
  // string.
  if (digits.size() < fraction + 1) digits.insert(0, fraction + 1 - digits.size(), '0');
  digits.insert(digits.size() - fraction, ".");
  return digits;
}

}  // namespace

// Indexed by the line option '@', so the order of the entries is part of the configuration.
// CauseElement puts just the low octet on the line.
const uint16_t Internal1TR6::kAutoRejectCauses[8] = {0x34D9, 0x34B5, 0x34B5, 0x3480, 0x34BB, 0x34BA, 0x34BA, 0x34B9};

// ---------------------------------------------------------------------------
// Maps

namespace {

// The numbers are the arguments of the Up steps in the step table, which RunStep hands to
// DispatchAction. ReportReleased serves two of them, 31 and 32.
constexpr ActionMapRow kActionRows[] = {
    ActionRow<&Internal1TR6::ConnectAnsweringTerminal>(15), ActionRow<&Internal1TR6::TakeDigits>(19),
    ActionRow<&Internal1TR6::ReportClearing>(20),           ActionRow<&Internal1TR6::OnTerminalFacility>(21),
    ActionRow<&Internal1TR6::ReportReleased>(31),           ActionRow<&Internal1TR6::ReportReleased>(32),
    ActionRow<&Internal1TR6::OnTerminalResume>(33),         ActionRow<&Internal1TR6::OnTerminalSetup>(39),
    ActionRow<&Internal1TR6::OnTerminalSuspend>(42),
};
constinit const ActionMap kActionMap{&CallRef::kEmptyActionMap, kActionRows};

// What a leg may report through TellMain. Two events need work before the engine sees them: 47
// must first find a B channel, and 53 must first take the leg off the list. The rest go through
// OnLegEvent.
constexpr HelperEventMapRow kEventRows[] = {
    HelperEventRow<&Internal1TR6::OnLegEvent>(46), HelperEventRow<&Internal1TR6::OnLegConnect>(47),
    HelperEventRow<&Internal1TR6::OnLegEvent>(49), HelperEventRow<&Internal1TR6::OnLegEvent>(50),
    HelperEventRow<&Internal1TR6::OnLegEvent>(51), HelperEventRow<&Internal1TR6::OnLegEvent>(52),
    HelperEventRow<&Internal1TR6::OnLegEnded>(53), HelperEventRow<&Internal1TR6::OnLegEvent>(54),
};
constinit const HelperEventMap kEventMap{&CallRef::kEmptyHelperEventMap, kEventRows};

// The orders the main call may give its legs. OnOrder passes the number on unchanged, so each one
// is an event of the leg's own engine as well; 53 is the order used in this code to make a leg
// release.
constexpr HelperEventMapRow kLegEventRows[] = {
    HelperEventRow<&Internal1TR6Helper::OnOrder>(48),
    HelperEventRow<&Internal1TR6Helper::OnOrder>(50),
    HelperEventRow<&Internal1TR6Helper::OnOrder>(53),
};
constinit const HelperEventMap kLegEventMap{&CallRef::kEmptyHelperEventMap, kLegEventRows};

}  // namespace

const ActionMap* Internal1TR6::GetActionMap() const { return &kActionMap; }
const HelperEventMap* Internal1TR6::GetEventMap() const { return &kEventMap; }

// ---------------------------------------------------------------------------
// Life

Internal1TR6::Internal1TR6(Controller* controller, Dispatch* dispatcher, int32_t value)
    : RefObject("Internal1TR6"), Manager1TR6(controller, dispatcher, value, "Internal1TR6") {
  Trace(TRACE_TEXT, "Constructing Internal1TR6 %p", this);
  SetTimers(this, Timers());
  // Service and numbers start as the empty records of kind 0; only the
  // parameters' currency differs from a fresh record.
  params_.Init();
  // The call keeps itself alive with this reference, as the creator receives a bare pointer. End
  // gives it back, and ownReference_ makes sure that happens once.
  AddRef();
  ownReference_ = true;
}

Internal1TR6::~Internal1TR6() {
  Trace(TRACE_TEXT, "Destructing Internal1TR6 %p", this);
  StopTimers(*this, Timers());
}

// Ties each timer's event number to its duration and its member. The number does double duty: it
// finds the timer when an expiry arrives, and it is the engine event that the expiry raises.
dss1::TimerRows<Internal1TR6> Internal1TR6::Timers() {
  static constexpr dss1::TimerRow<Internal1TR6> kTimers[] = {
      {Code(Event::T77), kT77Ms, &Internal1TR6::t77_}, {Code(Event::T78), kT78Ms, &Internal1TR6::t78_},
      {Code(Event::T79), kT79Ms, &Internal1TR6::t79_}, {Code(Event::T80), kT80Ms, &Internal1TR6::t80_},
      {Code(Event::T81), kT81Ms, &Internal1TR6::t81_}, {Code(Event::T83), kT83Ms, &Internal1TR6::t83_},
      {Code(Event::T84), kT84Ms, &Internal1TR6::t84_},
  };
  return kTimers;
}

bool Internal1TR6::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

bool Internal1TR6::AnyTimerRunning() const { return dss1::AnyTimerRunning(*this, Timers()); }

void Internal1TR6::End() {
  // PlayTone needs the channel object to silence anything, so this comes before the channel is
  // released.
  PlayTone(Tone::Off);
  Release1tr6Channel();
  StopTimers(*this, Timers());
  if (!ownReference_) return;
  // Cleared before the legs are told, so that an End reached again from one of them returns above
  // and does not release the reference twice.
  ownReference_ = false;
  // The Release at the bottom may drop the last counted reference; this one keeps the object valid
  // until the method returns.
  RefPtr<Internal1TR6> hold(this);
  // A terminal still answering would wait on a call that is gone: its leg
  // releases it (REL, T72) and leaves the list.
  const XString cause = CauseElement(cause_);
  TellLegs(53, cause.Data(), static_cast<uint16_t>(cause.Length()));
  // Legs that ended on the order above have already left through ForgetLeg. The loop walks a copy
  // because RemoveLeg changes the list itself.
  for (RefPtr<CallRef>& leg : legs_.Snapshot()) RemoveLeg(leg.get());
  // The call-reference table holds the call counted: the value goes now.
  Unregister();
  Release();
}

// ---------------------------------------------------------------------------
// Events

void Internal1TR6::MessageProc(Message* message) {
  RefPtr<Internal1TR6> hold(this);
  const uint16_t code = message->code;
  // An expiry that no longer belongs to a live timer stops here and does not reach the engine.
  if (!dss1::LiveExpiry(FindTimer(*this, Timers(), code))) return;
  OnEvent(code, static_cast<uint16_t>(message->parameter), nullptr);
}

void Internal1TR6::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  if (!ElementsOf(frame, length, &elements, &count)) return;
  // The applications get the message before the engine does, since the event may end the call and
  // take their link to it away. A message whose key has no row is still reported; it just changes
  // no state.
  PassToBoundPlci(frame, length);
  ReportMessage(key, elements, count);
  const uint16_t event = dss1::LookupMessageEvent(kMessageEvents, key);
  if (event != dss1::kNoEvent) RunEvent(event, count, elements, count);
}

uint32_t Internal1TR6::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  // For a message event the value is both the parameter and the length of the data, and it counts
  // as no length when data is null.
  if (IsMessageEvent(event)) return RunEvent(event, value, data, data ? value : 0);
  const uint8_t* contents = nullptr;
  size_t length = 0;
  if (data) ParseCapiStruct(data, &contents, &length);
  return RunEvent(event, value, contents, static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF)));
}

uint32_t Internal1TR6::RunEvent(uint16_t event, uint16_t parameter, const uint8_t* elements, uint16_t length) {
  Dss1EventInput in;
  // Pointer and length are made to agree: with either one missing, the engine sees null and 0.
  // Steps and guards can then test one of the two and trust the other.
  in.parameter = parameter;
  in.elements = length ? elements : nullptr;
  in.length = elements ? length : 0;
  RefPtr<Internal1TR6> hold(this);
  return static_cast<uint32_t>(Internal1tr6Engine::Handle(*this, uint32_t{event}, in));
}

unsigned Internal1TR6::GuardValue(Machine::Guard guard, const Dss1EventInput& in) const {
  using G = Machine::Guard;
  // Reduced to 0 or 1, however many legs there are, because BroadcastLegs adds it in as a single
  // bit.
  const unsigned legs = legs_.Count() > 0 ? 1 : 0;
  switch (guard) {
    case G::LineType: return LineType();
    case G::HasChannel: return ChannelObject() != nullptr ? 1 : 0;
    // Combined guards pack several values into one number for the table to branch on. With
    // broadcast_ 1 and line type 1 this gives 3; the order of the parts must match the table's
    // rows.
    case G::BroadcastLine: return broadcast_ + 2 * LineType();
    case G::DialTone: return dialTone_;
    case G::BroadcastLegs: return broadcast_ + 2 * legs;
    case G::SendingComplete: return FindIE(in.elements, in.length, kIeSendingComplete) ? 1 : 0;
    case G::Broadcast: return broadcast_;
    // Line type 1 with setupRepeated_ 1 and causeStored_ 0 gives 1 + 2 * (2 + 0) = 5; with
    // causeStored_ 1 as well it gives 7.
    case G::SetupRepeat: return LineType() + 2 * (2 * setupRepeated_ + causeStored_);
    case G::ReleaseRepeated: return releaseRepeated_;
    case G::Legs: return legs;
    default: return 0;
  }
}

int Internal1TR6::RunAction(unsigned action, const Dss1EventInput& in) {
  // The action number indexes the list of step rows. A number past the end does nothing.
  if (action >= kInternal1tr6Steps.size()) return 0;
  // A step may be End, and the loop still reads the following steps until None, so the object has
  // to outlive its own ending.
  RefPtr<Internal1TR6> hold(this);
  for (const Int1tr6Step& step : kInternal1tr6Steps[action]) {
    if (step.op == Int1tr6Op::None) break;
    RunStep(step, in);
  }
  return 0;
}

void Internal1TR6::RunStep(const Int1tr6Step& step, const Dss1EventInput& in) {
  using enum Int1tr6Op;
  switch (step.op) {
    case None: break;
    // Stops T78 to T81 and leaves T77, T83 and T84 running. The function of the same name called
    // in End is given the whole table instead.
    case StopTimers:
      t78_.Stop();
      t79_.Stop();
      t80_.Stop();
      t81_.Stop();
      break;
    case Stop:
      if (dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), step.arg)) timer->Stop();
      break;
    case Restart:
      if (dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), step.arg)) timer->Restart();
      break;
    case Up: DispatchAction(step.arg, in.elements, in.length); break;
    // Null data has a meaning of its own for ReportClearing and ReportReleased: they then report
    // the cause already stored in cause_.
    case UpNoData: DispatchAction(step.arg, nullptr, 0); break;
    case UpCauseElement: DispatchAction(step.arg, causeElement_.Data(), static_cast<uint16_t>(causeElement_.Length())); break;
    case UpNoTerminal: {
      const XString cause = CauseElement(0x34BA);
      DispatchAction(step.arg, cause.Data(), static_cast<uint16_t>(cause.Length()));
      break;
    }
    // The element is present but has length 0, so CauseOf reads nothing from it and the stored
    // cause is reported unchanged.
    case UpEmptyCause: {
      const XString cause = Bytes({0x08, 0x00});
      DispatchAction(step.arg, cause.Data(), static_cast<uint16_t>(cause.Length()));
      break;
    }
    case Legs: TellLegs(step.arg, in.elements, in.length); break;
    // Nothing to do here, because SelectLeg itself tells the losing legs to release, with 08 01
    // BE.
    case LegsNonSelected: break;
    case SetCause: cause_ = static_cast<uint16_t>(kNetworkCause | step.arg); break;
    // Sends the given cause without recording it; cause_ changes through SetCause or CauseOf.
    case DiscWithCause:
      SendMessage(kDisc, dss1::Join({CauseElement(kNetworkCause | step.arg), DateTimeElement()}));
      break;
    case CauseMessage: SendCauseMessage(step.arg, in.elements, in.length); break;
    // CauseOf also stores the cause it finds, so a later report without data repeats the one sent
    // here.
    case RelOfData: SendMessage(kRel, CauseElement(CauseOf(in.elements, in.length))); break;
    // Null elements make SendCauseMessage fall back to 08 00, so the REL still carries a cause
    // element and the time.
    case RelWithoutData: SendCauseMessage(kRel, nullptr, 0); break;
    case Send: SendMessage(step.arg, XString::FromBytes(in.elements, in.length)); break;
    case SendList: this->SendList(step.arg, in, kIeChannelId, kIeDisplay); break;
    // The list names no channel element, so SendWithChannel leaves channelReported_ as it is and a
    // later message can still name the channel.
    case SendAlertList: this->SendList(kAlert, in, kIeDisplay, kIeStatusOfOtherParty); break;
    case SendConnect: this->SendConnect(); break;
    case SendConnectAck: this->SendConnectAck(in); break;
    case SendSetup: this->SendSetup(); break;
    case SendFacAck: SendMessage(kFacAck, FacAckElements()); break;
    case SendFacReject:
      SendMessage(kFacReject, dss1::Join({XString::FromBytes(in.elements, in.length), FacAckElements()}));
      break;
    case SendResAck: SendWithChannel(kResAck, XString::FromBytes(in.elements, in.length)); break;
    case SendRelAck: SendMessage(kRelAck, XString()); break;
    case ReleaseChannel: Release1tr6Channel(); break;
    case Tone: PlayTone(static_cast<Internal1TR6::Tone>(step.arg)); break;
    case Connected: ReportConnected(step.arg ? 7 : 5); break;
    case SetupRepeated: setupRepeated_ = step.arg; break;
    case ReleaseRepeated: releaseRepeated_ = step.arg; break;
    case CauseStored: causeStored_ = step.arg; break;
    case Broadcast: broadcast_ = step.arg; break;
    // Copied because the event's data does not last beyond this event; UpCauseElement reports the
    // copy later.
    case StoreCauseElement: causeElement_ = GetIE(in.elements, in.length, kIeCause); break;
    case DisconnectPlcis: TellPlcis(1, in.parameter); break;
    case SelectLeg: this->SelectLeg(); break;
    case End: this->End(); break;
  }
}

// ---------------------------------------------------------------------------
// Sending

uint16_t Internal1TR6::CauseOf(const uint8_t* elements, uint16_t length) {
  // FindIE points at the element's length octet, with the contents after it. For 08 01 BB,
  // cause[0] is 1 and cause[1] is BB, which replaces cause_. A missing or empty element leaves the
  // earlier cause in place, and that one is returned.
  const uint8_t* cause = FindIE(elements, length, kIeCause);
  if (cause != nullptr && cause[0] > 0) cause_ = static_cast<uint16_t>(kNetworkCause | cause[1]);
  return cause_;
}

void Internal1TR6::SendWithChannel(uint8_t type, const XString& elements) {
  XString body = elements;
  // The channel is named to the terminal once. The caller's channel element serves as a marker of
  // where it goes: on the first such message its contents are replaced by the channel really held.
  // Without a marker, without a channel, or after the first time, the elements go out as given.
  if (channelReported_ == 0 && ChannelObject() != nullptr &&
      FindIE(body.Data(), body.Length(), kIeChannelId) != nullptr) {
    channelReported_ = 1;
    body = ReplaceIE(body.Data(), body.Length(), kIeChannelId, ChannelElement());
    const XString element = MakeIE(kIeChannelId, ChannelElement());
    DispatchIEsFor(element.Data(), static_cast<uint16_t>(element.Length()), nullptr);
  }
  SendMessage(type, body);
}

void Internal1TR6::SendList(uint8_t type, const Dss1EventInput& in, uint16_t first, uint16_t second) {
  // Only the two named elements are taken over, in the order of the arguments and not in the order
  // they had in the event.
  SendWithChannel(type, dss1::Join({GetIE(in.elements, in.length, first), GetIE(in.elements, in.length, second)}));
}

void Internal1TR6::SendCauseMessage(uint8_t type, const uint8_t* elements, uint16_t length) {
  // Elements may be null, as RelWithoutData passes them. The message has a cause element in any
  // case, and charging elements are added where the event brought them.
  XString cause = GetIE(elements, length, kIeCause);
  if (cause.IsEmpty()) cause = Bytes({0x08, 0x00});
  SendMessage(type, dss1::Join({cause, GetIE(elements, length, kIeChargingInfo), DateTimeElement(),
                                GetIE(elements, length, kIeChargeAmount)}));
}

XString Internal1TR6::DateTimeElement() {
  LocalTimeFields now{};
  GetLocalTimeFields(&now);
  char text[16];
  // The form is DD.MM.YY-hh:mm, which is exactly the 14 characters passed on below. The remainders
  // by 100 hold each field to two digits; a longer field would shift the text and be cut off at
  // the end.
  std::snprintf(text, sizeof text, "%02u.%02u.%02u-%02u:%02u", unsigned(now.day % 100), unsigned(now.month % 100),
                unsigned(now.year % 100), unsigned(now.hour % 100), unsigned(now.minute % 100));
  return MakeIE(kIeDateTime, reinterpret_cast<const uint8_t*>(text), 14);
}

XString Internal1TR6::ChargeElement(const CallParams& params) {
  // Types 0 and 1 send a plain count: amount 12 gives the contents 01 31 32. Types 2 and 3 send
  // money as two tagged parts, 81 with length and amount text, then 82 with length and currency.
  // Any other type yields an empty string, which adds nothing to a message.
  switch (params.chargeType) {
    case 0:
    case 1: {
      const std::string digits = std::to_string(params.chargeAmount);
      XString contents = Bytes({0x01});
      contents.Append(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
      return MakeIE(kIeChargingInfo, contents);
    }
    case 2:
    case 3: {
      const std::string amount = AmountText(params.chargeAmount, params.chargeMultiplier);
      // Capped so that the contents stay short and the length fits the single octet after the 82
      // tag.
      const size_t currency = std::min<size_t>(params.currency.Length(), 32);
      XString contents = Bytes({0x81, static_cast<uint8_t>(amount.size())});
      contents.Append(reinterpret_cast<const uint8_t*>(amount.data()), amount.size());
      const uint8_t tag[] = {0x82, static_cast<uint8_t>(currency)};
      contents.Append(tag, sizeof tag);
      contents.Append(params.currency.Data(), currency);
      return MakeIE(kIeChargeAmount, contents);
    }
    default:
      return XString();
  }
}

void Internal1TR6::SendConnect() {
  XString channel;
  // Skipped when an earlier message, the SETUP included, has already named the channel.
  if (channelReported_ == 0) {
    channelReported_ = 1;
    channel = MakeIE(kIeChannelId, ChannelElement());
  }
  SendMessage(kConn, dss1::Join({channel, DateTimeElement()}));
}

void Internal1TR6::SendConnectAck(const Dss1EventInput& in) {
  XString channel;
  // TakeAnyChannel clears the flag when it picks a channel on a terminal's answer, so this message
  // is then the one that names it.
  if (channelReported_ == 0) {
    channelReported_ = 1;
    channel = MakeIE(kIeChannelId, ChannelElement());
  }
  SendMessage(kConnAck, dss1::Join({channel, GetIE(in.elements, in.length, kIeDisplay), DateTimeElement()}));
}

void Internal1TR6::SendSetup() {
  if (storedSetup_.IsEmpty()) return;
  if (GetDispatcher() != nullptr) {
    // The stored bytes already hold header and message type, so they go out raw; SendMessage would
    // need the elements alone.
    SendFrameBytes(storedSetup_);
    return;
  }
  // No terminal's link yet: the SETUP goes to every terminal of the bus.
  if (Controller* line = GetController()) {
    if (DataPacket* packet = MakePacket(nullptr, storedSetup_)) {
      RefPtr<Packet> hold(packet);
      line->SendDChannelFrame(packet);
    }
  }
}

void Internal1TR6::PlayTone(Tone tone) {
  // Cleared ahead of the tests below, so the DialTone guard sees the dial tone as finished even on
  // a call that plays no tones or has no channel.
  if (tone == Tone::Off) dialTone_ = 0;
  BChannel* channel = ChannelObject();
  // A tone that is already playing is not started again, and tone_ changes only when the channel
  // is really told.
  if (!tones_ || channel == nullptr || tone == tone_) return;
  tone_ = tone;
  PlayNetworkTone(channel, tone, LineOption('L'), 0);
}

void Internal1TR6::TellPlcis(uint16_t flag, uint16_t cause) { TellEveryPlci(flag, {kCoding1tr6, cause}); }

XString Internal1TR6::AutoRejectCause() const {
  // Option value 3 picks 0x3480 and gives 08 00; 9 is held to 7, picks 0x34B9 and gives 08 01 B9.
  return CauseElement(kAutoRejectCauses[std::min<uint32_t>(LineOption('@'), 7)]);
}

XString Internal1TR6::DisplayOf(const CallParams& params) const { return MakeIE(kIeDisplay, params.element8); }

// ---------------------------------------------------------------------------
// Channels

bool Internal1TR6::TakeChannel(uint16_t event, const uint8_t* elements, uint16_t length) {
  // Finds, allocates and attaches the B channel a terminal asks for. On refusal the reject event
  // chosen by the caller has already run with a cause, so callers simply return on false. The one
  // silent failure is a call without a controller.
  Controller* line = GetController();
  if (line == nullptr) return false;
  const auto fail = [&](uint8_t causeOctet) {
    RunEvent(event, 3, Bytes({0x08, 0x01, causeOctet}));
    return false;
  };
  uint16_t wanted = kNoChannelNumber;
  bool exclusive = false;
  const uint8_t* facilities = FindIE(elements, length, kIeNetworkFacilities);
  if (facilities != nullptr && facilities[0] >= 3 && (facilities[2] == 0x0F || facilities[2] == 0x10)) {
    // A held call's channel, named by the terminal or kept from the hold.
    const uint16_t number = facilities[0] > 4 ? facilities[facilities[0]] : savedChannel_;
    if (number == 0) return fail(0xBB);
    // The result is checked against 32 before it is used as a shift count, since shifting a 32-bit
    // mask that far is undefined.
    wanted = line->NumberToChannel(number, true);
    // A channel the line lacks: its channel plan, not the B-channel objects
    // made so far, says which exist.
    if (wanted >= 32 || (line->UsableMask32() & (1u << wanted)) == 0) return fail(0xBB);
    // The call now on that channel is put on hold first. That releases the channel, so the
    // exclusive allocation below can succeed.
    if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) {
      if (Manager1TR6* holder = dispatcher->CallOnChannel(wanted)) {
        if (auto* other = dynamic_cast<Internal1TR6*>(holder); other && other != this) other->PutOnHold();
      }
    }
    exclusive = true;
  } else {
    const uint8_t* element = FindIE(elements, length, kIeChannelId);
    // Stands in for a missing or empty element. Its low bits are 3, which leaves the choice to the
    // line, and bit 0x08 is clear, so the request is not exclusive.
    const uint8_t fallback[] = {0x01, static_cast<uint8_t>(LineOption('N') == 0 ? 0x83 : 0xA3)};
    if (element == nullptr || element[0] == 0) element = fallback;
    const uint8_t* contents = element + 1;
    const uint8_t c0 = contents[0];
    const bool interface = (c0 & 0x20) != 0;
    // The contents 89 mean channel 1, exclusive: low bits 1, bit 0x20 clear, bit 0x08 set. The
    // contents A9 83 85 have bit 0x20 set, so the number comes from the third octet, 85 & 7F = 5.
    // Low bits 0 ask for no channel, which counts as success with nothing attached.
    switch (c0 & 3) {
      case 0: return true;
      case 1:
        // The number is read from the third octet, so a shorter element has to be refused before
        // that read.
        if (interface && element[0] < 3) return fail(0xBB);
        wanted = line->NumberToChannel(interface ? (contents[2] & 0x7F) : 1, true);
        break;
      case 2:
        if (interface) return fail(0x8A);
        wanted = line->NumberToChannel(2, true);
        break;
      default: break;
    }
    exclusive = (c0 & 8) != 0;
  }
  const uint16_t granted = line->AllocateChannel(wanted, exclusive);
  if (granted == kNoChannelNumber) return fail(0xBB);
  BChannel* channel = line->AllocateBChannel(granted);
  if (channel == nullptr) {
    // The number was allocated just above, so it is given back; otherwise it would stay taken with
    // no call using it.
    line->UnbindChannel(granted, nullptr);
    return fail(0xBB);
  }
  // The former channel is let go only once the new one is certain. A refusal higher up therefore
  // leaves the call with the channel it had.
  Release1tr6Channel();
  SetChannelObject(channel);
  SetChannelNumber(granted);
  // Enters the call under its channel, which is how a later request for the same channel can find
  // it and put it on hold.
  if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) dispatcher->EnterChannel(granted, this);
  return true;
}

bool Internal1TR6::TakeAnyChannel() {
  Controller* line = GetController();
  if (line == nullptr) return false;
  if (ChannelObject() != nullptr) return true;
  // A channel number the call already has is used again; a new one is allocated only when there is
  // none.
  uint16_t position = Channel();
  if (position == kNoChannelNumber) position = line->AllocateChannel(kNoChannelNumber, false);
  BChannel* channel = position != kNoChannelNumber ? line->AllocateBChannel(position) : nullptr;
  if (channel == nullptr) {
    // Gives back a number allocated here, but not one the call had before, which still belongs to
    // it.
    if (position != kNoChannelNumber && position != Channel()) line->UnbindChannel(position, nullptr);
    return false;
  }
  SetChannelObject(channel);
  SetChannelNumber(position);
  // The terminal has not heard of this channel yet, whatever an earlier SETUP said, so the next
  // message that can name it will do so.
  channelReported_ = 0;
  return true;
}

void Internal1TR6::PutOnHold() {
  RefPtr<Internal1TR6> hold(this);
  // Saved before the release gives the channel up; TakeChannel falls back on this number when a
  // retrieve names none.
  savedChannel_ = Channel();
  Release1tr6Channel();
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, kNotificationHold, 0, 0, 0),
                     0, "");
}

// ---------------------------------------------------------------------------
// Legs

void Internal1TR6::AddLeg(CallRef* leg) { legs_.Add(this, leg); }

bool Internal1TR6::RemoveLeg(CallRef* leg) { return legs_.Remove(this, leg); }

void Internal1TR6::ForgetLeg(CallRef* leg) { RemoveLeg(leg); }

void Internal1TR6::TellLegs(uint16_t key, const uint8_t* elements, uint16_t length) {
  legs_.Tell(this, key, elements, length);
}

void Internal1TR6::SelectLeg() {
  // currentLeg_ is set only while a leg's event is being handled, so this step works inside such
  // an event and does nothing elsewhere. The reference keeps the leg valid after Detach has
  // dropped the leg's own.
  RefPtr<CallRef> winner(currentLeg_);
  auto* leg = dynamic_cast<Internal1TR6Helper*>(winner.get());
  if (leg == nullptr) return;
  // The winner leaves the list before the others are told to release, or it would get the order
  // too.
  RemoveLeg(leg);
  const XString nonSelected = Bytes({0x08, 0x01, 0xBE});
  TellLegs(53, nonSelected.Data(), static_cast<uint16_t>(nonSelected.Length()));
  // From here the terminal's link belongs to the main call. The leg ends silently, without a REL,
  // because for the terminal the call goes on.
  RefPtr<Dispatch> dispatcher = leg->Detach();
  if (!dispatcher) return;
  MoveToDispatcher(dispatcher.get());
  // Entered after the move, so the channel is recorded with the dispatcher the call now uses.
  if (Dispatch1TR6* tr6 = Dispatcher1TR6()) tr6->EnterChannel(Channel(), this);
  dispatcher->ReportTei(this);
}

uint32_t Internal1TR6::OnLegEvent(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  AddLeg(leg);
  // Remembers which terminal is speaking, for SelectLeg. The earlier value is put back afterwards
  // because one leg's event can lead to another's before it returns.
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, length, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

uint32_t Internal1TR6::OnLegConnect(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  AddLeg(leg);
  // The channel is needed before the engine handles the answer. When none can be had, only this
  // leg is told to release; the main call's state does not change and the other legs keep their
  // chance.
  if (!TakeAnyChannel()) {
    const XString cause = Bytes({0x08, 0x01, 0xBB});
    leg->DispatchHelperEvent(this, 53, cause.Data(), static_cast<uint16_t>(cause.Length()));
    return 0;
  }
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, length, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

uint32_t Internal1TR6::OnLegEnded(CallRef* leg, uint16_t key, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  // Removed before the event runs, so the Legs guard counts the remaining terminals: when the last
  // leg ends, the engine sees 0.
  RemoveLeg(leg);
  CallRef* previous = std::exchange(currentLeg_, leg);
  const uint32_t result = RunEvent(key, length, static_cast<const uint8_t*>(data), length);
  currentLeg_ = previous;
  return result;
}

// ---------------------------------------------------------------------------
// The action map

uint32_t Internal1TR6::ConnectAnsweringTerminal(uint16_t, const void*, uint16_t) {
  return RunEvent(Code(Event::ConnectTerminal), 0);
}

uint32_t Internal1TR6::TakeDigits(uint16_t, const void* data, uint16_t length) {
  const XString digits = dss1::Contents(static_cast<const uint8_t*>(data), length, kIeDestinationAddress);
  // Digits the terminal dials extend the called number, which is the remote party on a call the
  // terminal started.
  if (!digits.IsEmpty()) AppendDialDigits(&remoteParty, digits);
  return 0;
}

uint32_t Internal1TR6::ReportClearing(uint16_t, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  // Null data means that the event brought no cause, and the stored one is reported. Data without
  // a usable cause element comes to the same through CauseOf.
  const uint16_t cause = data ? CauseOf(static_cast<const uint8_t*>(data), length) : cause_;
  Release1tr6Channel();
  TellPlcis(0, cause);
  return 0;
}

uint32_t Internal1TR6::ReportReleased(uint16_t, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  const uint16_t cause = data ? CauseOf(static_cast<const uint8_t*>(data), length) : cause_;
  TellPlcis(1, cause);
  return 0;
}

uint32_t Internal1TR6::OnTerminalFacility(uint16_t, const void* data, uint16_t length) {
  const auto* elements = static_cast<const uint8_t*>(data);
  const uint8_t* facilities = FindIE(elements, length, kIeNetworkFacilities);
  // Length 4 means the facility names no channel, so the TakeChannel call below uses the one saved
  // at the hold.
  if (facilities == nullptr || facilities[0] != 4 || facilities[2] != 0x10) return 0;
  RefPtr<Internal1TR6> hold(this);
  // On failure TakeChannel has already run the reject event. On success the terminal's
  // acknowledgement goes first and the applications are told after it.
  if (!TakeChannel(Code(Event::RetrieveRejectReq), elements, length)) return 0;
  RunEvent(Code(Event::RetrieveAckReq), 0);
  BroadcastEvent1TR6(this,
                     new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, kNotificationRetrieve, 0, 0, 0),
                     0, "");
  return 0;
}

uint32_t Internal1TR6::OnTerminalResume(uint16_t, const void* data, uint16_t length) {
  // With NTMode 1 the network itself parks no calls; otherwise the
  // applications on the line are asked whether one of them holds it.
  if (LineOption('D') == 1) return RunEvent(Code(Event::ResumeRejectReq), 0, Bytes({0x08, 0x01, kCauseRefused}));
  RefPtr<Internal1TR6> hold(this);
  const auto* elements = static_cast<const uint8_t*>(data);
  if (!TakeChannel(Code(Event::ResumeRejectReq), elements, length)) return 0;
  const XString identity = dss1::Contents(elements, length, kIeCallIdentity);
  AskApplicationsToResume(this, identity, ChannelElement(), kCoding1tr6);
  // No application took the parked call: the terminal gets RES REJ with the
  // automatic-reject cause and the call ends (a clearing of its own would
  // find no way out of the resume state).
  if (!HasPlci()) RunEvent(Code(Event::ResumeRejectReq), 0, AutoRejectCause());
  return 0;
}

uint32_t Internal1TR6::OnTerminalSuspend(uint16_t, const void* data, uint16_t length) {
  // With NTMode 1, or when no application has the call, the network refuses;
  // otherwise the application decides (FACILITY selector 0x83 function 4,
  // answered by SuspendAck or SuspendReject).
  if (LineOption('D') == 1 || !HasPlci())
    return RunEvent(Code(Event::SuspendRejectReq), 0, Bytes({0x08, 0x01, kCauseRefused}));
  RefPtr<Internal1TR6> hold(this);
  const XString identity = dss1::Contents(static_cast<const uint8_t*>(data), length, kIeCallIdentity);
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorNetworkSide, kFunctionTerminalSuspend, 0, 0, 0),
                     0, "s", identity.Struct());
  return 0;
}

uint32_t Internal1TR6::OnTerminalSetup(uint16_t, const void* data, uint16_t length) {
  RefPtr<Internal1TR6> hold(this);
  const auto* elements = static_cast<const uint8_t*>(data);
  // Comes first because the service record offered below includes the element of the channel just
  // taken. A refusal ends the call before any application hears of it.
  if (!TakeChannel(Code(Event::ClearSelf), elements, length)) return 0;

  numbers_.Init(3);
  numbers_.leadingDigit = FindEaz(elements, length, kIeOriginationAddress);
  XString& called = numbers_.numbers[NumberRecord::kCalledNumber];
  XString& calling = numbers_.numbers[NumberRecord::kCallingNumber];
  called = dss1::Contents(elements, length, kIeDestinationAddress);
  calling = dss1::Contents(elements, length, kIeOriginationAddress);
  // The contents A1 31 32 become 21 80 31 32: the top bit is cleared in the first octet, as
  // another now follows it, and the added octet carries that bit instead.
  if (!calling.IsEmpty() && (calling.CharAt(0) & 0x80) != 0) {
    // The address has no octet 3a: the number gets one.
    const uint8_t type[] = {static_cast<uint8_t>(calling.CharAt(0) & 0x7F), 0x80};
    XString number = XString::FromBytes(type, sizeof type);
    number.Append(calling.Data() + 1, calling.Length() - 1);
    calling = number;
  }
  service_.Init(1);
  const XString indicator = dss1::Contents(elements, length, kIeServiceIndicatorKey);
  // The first octet becomes the low half: 01 02 is stored as 0x0201. ConnectReq writes the two
  // halves back in the same order.
  service_.service1tr6 = indicator.Length() >= 2
                             ? static_cast<uint16_t>(uint8_t(indicator.CharAt(0)) | uint8_t(indicator.CharAt(1)) << 8)
                             : 0;
  service_.channelId = ChannelElement();
  params_.sendingComplete = FindIE(elements, length, kIeSendingComplete) ? 1 : 0;
  // Must come before the next line, which reads voiceCall.
  Set1tr6VoiceFlag(service_);
  tones_ = LineOption('D') == 1 && voiceCall ? 1 : 0;
  // An address without digits still needs a dial tone. Digits are characters below 0x80, so a last
  // octet of 0x80 or more is the type octet: 81 alone gives 1, while 81 31 32 gives 0.
  dialTone_ = called.IsEmpty() || uint8_t(called.CharAt(called.Length() - 1)) >= 0x80 ? 1 : 0;
  SetPresentedNumberPlain(&localParty, calling);
  SetPresentedNumberPlain(&remoteParty, called);
  Offer(elements, length);
  return 0;
}

void Internal1TR6::Offer(const uint8_t* elements, uint16_t length) {
  // Applications listen on the line's first dispatcher; a terminal's SETUP
  // may arrive on the dispatcher of its own data link.
  Dispatch* dispatcher = Dispatch1TR6::ForController(GetController());
  if (dispatcher == nullptr) dispatcher = GetDispatcher();
  // The terminal's channel request is taken out, as TakeChannel has settled it; the result travels
  // in service_.channelId.
  const XString offered = ReplaceIE(elements, length, kIeChannelId, XString());
  if (dispatcher != nullptr) {
    dispatcher->OfferCall(this, offered.IsEmpty() ? nullptr : offered.Data(), static_cast<uint16_t>(offered.Length()),
                          service_, numbers_, params_);
  }
  // Checked after the offer, so it tells whether any application took an interest. With none, the
  // call is cleared using the configured cause.
  if (!HasPlci()) {
    RunEvent(Code(Event::ClearSelf), 0, AutoRejectCause());
    return;
  }
  if (LineOption('D') != 1) return;  // the application answers
  // Marks the place for the channel: when the event's step sends through SendWithChannel, these
  // contents are replaced by the channel the call holds. A complete number is answered with CALL
  // SENT, an incomplete one with SETUP ACK.
  const XString channel = Bytes({0x18, 0x01, 0x83});
  RunEvent(params_.sendingComplete == 1 ? Code(Event::CallSentReq) : Code(Event::SetupAckReq), 0, channel);
}

// ---------------------------------------------------------------------------
// Requests

uint32_t Internal1TR6::ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  Controller* line = GetController();
  if (line == nullptr) return 0;
  service_ = service;
  BindContextPLCI();
  service_.To1tr6Service();
  numbers_ = numbers;
  params_ = params;
  const uint16_t operation = params_.bChannelOperation;
  // With any other operation no channel is reserved now; TakeAnyChannel finds one when a terminal
  // answers.
  if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    const XString& given = service_.channelId;
    uint16_t position = kNoChannelNumber;
    if (!given.IsEmpty()) {
      // Unlike in TakeChannel there is no length octet in front. The contents A9 83 85 give 85 &
      // 7F = 5, and the single octet 8A gives 8A & 3 = 2; both have bit 0x08 set and are
      // exclusive.
      const uint16_t number = given.Length() == 3 ? (given.CharAt(2) & 0x7F) : (given.CharAt(0) & 3);
      position = line->AllocateChannel(line->NumberToChannel(number, true), (given.CharAt(0) & 8) != 0);
      if (position == kNoChannelNumber) {
        // The application is told before End, which takes the call apart.
        TellDisconnect(BoundPlci(), {kCoding1tr6, 0x34A2});
        End();
        return 0;
      }
    } else {
      // No failure is reported when nothing is free: the call goes on without a channel, and the
      // SETUP says so in channelId further down.
      position = line->AllocateChannel(kNoChannelNumber, false);
    }
    if (position != kNoChannelNumber) {
      BChannel* channel = line->AllocateBChannel(position);
      if (channel == nullptr) {
        line->UnbindChannel(position, nullptr);
        TellDisconnect(BoundPlci(), {kCoding1tr6, 0x34A2});
        End();
        return 0;
      }
      SetChannelObject(channel);
      SetChannelNumber(position);
      if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) dispatcher->EnterChannel(position, this);
    }
  }
  Set1tr6VoiceFlag(service_);
  tones_ = LineOption('D') == 1 && voiceCall ? 1 : 0;
  ReportCallReference(BoundPlci());
  // localParty is the terminal's number in both directions: the called number here, the calling
  // number in OnTerminalSetup. InfoReq and TakeDigits follow the same rule when digits are added.
  SetPresentedNumberPlain(&localParty, numbers_.numbers[NumberRecord::kCalledNumber]);
  SetPresentedNumberPlain(&remoteParty, numbers_.numbers[NumberRecord::kCallingNumber]);

  XString channelId;
  if (Channel() != kNoChannelNumber) {
    channelId = ChannelElement();
  } else if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    channelId = Bytes({static_cast<uint8_t>(LineOption('N') == 0 ? 0x80 : 0xA0)});  // no channel free
  }
  XString origination;
  const XString& calling = numbers_.numbers[NumberRecord::kCallingNumber];
  const XString dial = NumberToDialString(calling);
  if (!dial.IsEmpty()) {
    uint8_t type = static_cast<uint8_t>(calling.CharAt(0) | 0x80);
    // Values of the type field above 0x20 are cleared to 0: 41 becomes C1 with the top bit and is
    // sent as 81, while 21 is sent as A1.
    if ((type & 0x70) > 0x20) type &= 0x8F;
    origination = XString::FromBytes(&type, 1);
    origination.Append(dial.Data(), dial.Length());
  }
  const uint8_t setup = kSetup;
  const uint8_t indicator[] = {0x96, 0x01, 0x02, static_cast<uint8_t>(service_.service1tr6),
                               static_cast<uint8_t>(service_.service1tr6 >> 8)};
  const XString additional = MakeIE(0x27, params_.element8);
  // The whole frame is kept, header and type included, so that a repeated SETUP sends identical
  // bytes.
  storedSetup_ = dss1::Join({
      XString::FromStruct(Header()),
      XString::FromBytes(&setup, 1),
      params_.sendingComplete == 1 ? Bytes({0xA1}) : XString(),
      MakeIE(kIeChannelId, channelId),
      MakeIE(kIeOriginationAddress, origination),
      MakeNumberIE(kIeDestinationAddress, numbers_.numbers[NumberRecord::kCalledNumber]),
      XString::FromBytes(indicator, sizeof indicator),
      additional,
  });
  // Even the "no channel free" contents count as reported here. If a channel is found later,
  // TakeAnyChannel clears the flag and the channel is named then.
  channelReported_ = channelId.IsEmpty() ? 0 : 1;
  RunEvent(Code(Event::SendSetup), 0);
  return 0;
}

uint32_t Internal1TR6::AlertReq(CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  return RunEvent(Code(Event::AlertReq), 0, dss1::Join({DisplayOf(params), Bytes({0x96, 0x07, 0x01, 0x02})}));
}

uint32_t Internal1TR6::AcceptCall(ServiceRecord&, NumberRecord&, CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  if (!BindCurrentPLCI({kCoding1tr6, 0x3304})) return 0;
  // Done before the event, so that the message the event sends can name the newly chosen channel.
  if (params.bChannelOperation == CallParams::kChannelIdentification) Select1tr6Channel(params.channelId.Data(), params.channelId.Length());
  return RunEvent(Code(Event::ConnectReq), 0);
}

uint32_t Internal1TR6::IgnoreCall(uint16_t reason) {
  RefPtr<Internal1TR6> hold(this);
  PLCI* current = CurrentPLCI();
  // Withdrawn first, so that HasPlci tells whether another application is still interested. The
  // call is disconnected only when this was the last one; the application that gave up is told in
  // either case.
  if (current) WithdrawPLCI(current);
  if (!HasPlci()) RunEvent(Code(Event::DisconnectReq), 0, AutoRejectCause());
  if (current) TellDisconnect(current, {kCodingReason, reason});
  return 0;
}

uint32_t Internal1TR6::RejectCall(CauseRecord cause) {
  RefPtr<Internal1TR6> hold(this);
  if (!BindCurrentPLCI({kCoding1tr6, 0x3304})) return 0;
  To1tr6Cause(&cause);
  // Writes the octet directly instead of through CauseElement, so a cause ending in 80 goes out as
  // 08 01 80 and not as the empty 08 00.
  return RunEvent(Code(Event::DisconnectReq), 0, Bytes({0x08, 0x01, static_cast<uint8_t>(cause.value & 0xFF)}));
}

uint32_t Internal1TR6::DisconnectReq(CauseRecord cause, CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  To1tr6Cause(&cause);
  // A cause that is still not in the network's range after the conversion is replaced by the
  // normal cause, so the terminal does not get an octet taken from another coding.
  const uint16_t value = (cause.value & 0xFF00) == kNetworkCause ? cause.value : kCauseNormal;
  return RunEvent(Code(Event::DisconnectReq), 0,
                  dss1::Join({CauseElement(value), params.facilityDataArray, DisplayOf(params), ChargeElement(params)}));
}

uint32_t Internal1TR6::ReleaseCall(CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  return RunEvent(Code(Event::ReleaseReq), 0, ChargeElement(params));
}

uint32_t Internal1TR6::InfoReq(NumberRecord& numbers, CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  const uint16_t complete = params.sendingComplete;
  // Here sendingComplete also selects a message: 2, 3 and 4 run events 40, 27 and 28. That is the
  // whole request then; digits, keypad and charges are not looked at.
  if (complete >= 2 && complete <= 4) {
    const uint16_t event = complete == 2 ? 40 : (complete == 3 ? 27 : 28);
    return RunEvent(event, 0,
                    dss1::Join({MakeIE(kIeChannelId, ChannelElement()), MakeIE(0x1E, params.element7),
                                DisplayOf(params), MakeIE(kIeUserUser, params.userUserData)}));
  }
  // One request can lead to three events, in this order: facility, user information, then the
  // rest. Each runs only when it has something to send.
  if (!params.facilityDataArray.IsEmpty()) RunEvent(21, 0, params.facilityDataArray);
  if (!params.userUserData.IsEmpty()) RunEvent(Code(Event::UserInfoReq), 0, MakeIE(kIeUserUser, params.userUserData));
  const XString& called = numbers.numbers[NumberRecord::kCalledNumber];
  AppendDialDigits(&localParty, called);
  const XString elements = dss1::Join({complete == 1 ? Bytes({0xA1}) : XString(), MakeIE(0x2C, params.keypad),
                                       MakeIE(kIeDestinationAddress, called), ChargeElement(params)});
  if (!elements.IsEmpty()) RunEvent(Code(Event::InfoReq), 0, elements);
  return 0;
}

uint32_t Internal1TR6::SuspendAck(CallParams& params) { return RunEvent(Code(Event::SuspendAckReq), 0, DisplayOf(params)); }

uint32_t Internal1TR6::SuspendReject(CauseRecord cause, CallParams& params) {
  To1tr6Cause(&cause);
  return RunEvent(Code(Event::SuspendRejectReq), 0, dss1::Join({CauseElement(cause.value), DisplayOf(params)}));
}

uint32_t Internal1TR6::ResumeAck(CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  if (!BindCurrentPLCI({kCoding1tr6, 0x3304})) return 0;
  // The application may name the channel the resumed call goes on.
  if (params.bChannelOperation == CallParams::kChannelIdentification) {
    Select1tr6Channel(params.channelId.Data(), params.channelId.Length());
  }
  return RunEvent(Code(Event::ResumeAckReq), 0,
                  dss1::Join({MakeIE(kIeChannelId, ChannelElement()), DisplayOf(params)}));
}

uint32_t Internal1TR6::ResumeReject(CauseRecord cause, CallParams& params) {
  RefPtr<Internal1TR6> hold(this);
  // Same order as in IgnoreCall: the refusal reaches the terminal only when no other application
  // is left to take the resume.
  PLCI* current = CurrentPLCI();
  if (current) WithdrawPLCI(current);
  To1tr6Cause(&cause);
  if (!HasPlci()) {
    RunEvent(Code(Event::ResumeRejectReq), 0, dss1::Join({CauseElement(cause.value), DisplayOf(params)}));
  }
  if (current) TellDisconnect(current, {kCoding1tr6, kCauseNormal});
  return 0;
}

uint32_t Internal1TR6::NetworkAck1(CallParams& params) { return RunEvent(Code(Event::HoldAckReq), 0, DisplayOf(params)); }

uint32_t Internal1TR6::NetworkReject1(CauseRecord cause, CallParams& params) {
  To1tr6Cause(&cause);
  return RunEvent(Code(Event::HoldRejectReq), 0, dss1::Join({CauseElement(cause.value), DisplayOf(params)}));
}

uint32_t Internal1TR6::NetworkAck2(CallParams& params) {
  if (params.bChannelOperation == CallParams::kChannelIdentification) {
    // The choice has to come first, because ChannelElement below describes the channel the call
    // holds at that moment.
    Select1tr6Channel(params.channelId.Data(), params.channelId.Length());
  }
  return RunEvent(Code(Event::RetrieveAckReq), 0,
                  dss1::Join({MakeIE(kIeChannelId, ChannelElement()), DisplayOf(params)}));
}

uint32_t Internal1TR6::NetworkReject2(CauseRecord cause, CallParams& params) {
  To1tr6Cause(&cause);
  return RunEvent(Code(Event::RetrieveRejectReq), 0, dss1::Join({CauseElement(cause.value), DisplayOf(params)}));
}

// ---------------------------------------------------------------------------
// Internal1TR6Helper

Internal1TR6Helper::Internal1TR6Helper(Controller* controller, Dispatch* dispatcher, Internal1TR6* mainCall,
                                       uint16_t value)
    : RefObject("Internal1TR6"), Manager1TR6(controller, dispatcher, value, "Internal1TR6"), mainCall_(mainCall) {
  Trace(TRACE_TEXT, "Constructing Internal1TR6Helper %p", this);
  SetTimers(this, Timers());
  // As with the main call, the leg lives on its own reference until DropOwnReference gives it
  // back.
  AddRef();
  ownReference_ = true;
}

Internal1TR6Helper::~Internal1TR6Helper() {
  Trace(TRACE_TEXT, "Destructing Internal1TR6Helper %p", this);
  StopTimers(*this, Timers());
}

const HelperEventMap* Internal1TR6Helper::GetEventMap() const { return &kLegEventMap; }

dss1::TimerRows<Internal1TR6Helper> Internal1TR6Helper::Timers() {
  // The numbers are events of the leg's engine and lie above those in kLegMessageEvents, so an
  // expiry cannot be mistaken for a message.
  static constexpr dss1::TimerRow<Internal1TR6Helper> kTimers[] = {
      {70, kT70Ms, &Internal1TR6Helper::t70_},
      {71, kT71Ms, &Internal1TR6Helper::t71_},
      {72, kT72Ms, &Internal1TR6Helper::t72_},
  };
  return kTimers;
}

bool Internal1TR6Helper::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

void Internal1TR6Helper::MessageProc(Message* message) {
  RefPtr<Internal1TR6Helper> hold(this);
  const uint16_t code = message->code;
  if (!dss1::LiveExpiry(FindTimer(*this, Timers(), code))) return;
  Dss1EventInput in;
  in.parameter = static_cast<uint16_t>(message->parameter);
  Leg1tr6Engine::Handle(*this, uint32_t{code}, in);
}

void Internal1TR6Helper::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  RefPtr<Internal1TR6Helper> hold(this);
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  if (!ElementsOf(frame, length, &elements, &count)) return;
  PassToBoundPlci(frame, length);
  // The main call's PLCIs see what this terminal says.
  if (RefPtr<Internal1TR6> main = mainCall_) main->ReportMessage(key, elements, count);
  const uint16_t event = dss1::LookupMessageEvent(kLegMessageEvents, key);
  if (event != dss1::kNoEvent) OnEvent(event, count, count ? elements : nullptr);
  // State 0 after a message is a leg that ended or never began (its
  // terminal's first message was none it answers): it must not stay.
  if (state_ == 0 && ownReference_) {
    if (RefPtr<Internal1TR6> main = mainCall_) main->ForgetLeg(this);
    DropOwnReference();
  }
}

uint32_t Internal1TR6Helper::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  Dss1EventInput in;
  // The value is both the parameter and the length of the data. CAPI structures are not accepted
  // here, in contrast to the main call's OnEvent.
  in.parameter = value;
  in.elements = data;
  in.length = data ? value : 0;
  RefPtr<Internal1TR6Helper> hold(this);
  return static_cast<uint32_t>(Leg1tr6Engine::Handle(*this, uint32_t{event}, in));
}

uint32_t Internal1TR6Helper::OnOrder(CallRef*, uint16_t key, const void* data, uint16_t length) {
  return OnEvent(key, length, static_cast<const uint8_t*>(data));
}

unsigned Internal1TR6Helper::GuardValue(Machine::Guard guard, const Dss1EventInput&) const {
  return guard == Machine::Guard::ReleaseRepeated ? releaseRepeated_ : 0;
}

RefPtr<Dispatch> Internal1TR6Helper::Detach() {
  RefPtr<Internal1TR6Helper> hold(this);
  // Taken out before the own reference goes, so the link passes to the main call whole. With the
  // timers stopped as well, nothing more is sent to the terminal on the leg's behalf.
  RefPtr<Dispatch> dispatcher = TakeDispatcher();
  StopTimers(*this, Timers());
  DropOwnReference();
  return dispatcher;
}

void Internal1TR6Helper::TellMain(uint16_t key, const Dss1EventInput& in) {
  // The main call handles the report before this returns. It may detach or release this very leg
  // meanwhile, so callers must hold a reference and expect changed state.
  if (RefPtr<Internal1TR6> main = mainCall_) main->DispatchHelperEvent(this, key, in.elements, in.length);
}

int Internal1TR6Helper::RunAction(unsigned action, const Dss1EventInput& in) {
  if (action >= kInternal1tr6LegSteps.size()) return 0;
  RefPtr<Internal1TR6Helper> hold(this);
  for (const Leg1tr6Step& step : kInternal1tr6LegSteps[action]) {
    using enum Leg1tr6Op;
    switch (step.op) {
      case None: return 0;
      case StopT70: t70_.Stop(); break;
      case StopT71: t71_.Stop(); break;
      case StopT72: t72_.Stop(); break;
      case StartT70: t70_.Start(); break;
      case StartT71: t71_.Start(); break;
      case StartT72: t72_.Start(); break;
      // If this report makes the leg the winner, Detach has already dropped its own reference, and
      // a later End step finds nothing left to release.
      case Main: TellMain(step.arg, in); break;
      case SendRel: SendMessage(kRel, XString()); break;
      case SendRelData: SendMessage(kRel, XString::FromBytes(in.elements, in.length)); break;
      case SendRelAck: SendMessage(kRelAck, XString()); break;
      case SendDisc: SendMessage(kDisc, XString::FromBytes(in.elements, in.length)); break;
      case SendInfo: SendMessage(kInfo, XString::FromBytes(in.elements, in.length)); break;
      case ReleaseRepeated: releaseRepeated_ = step.arg; break;
      case End:
        // A leg the main call told to release ends without reporting back:
        // it leaves the main call's list now, not after it is gone.
        if (RefPtr<Internal1TR6> main = mainCall_) main->ForgetLeg(this);
        DropOwnReference();
        break;
    }
  }
  return 0;
}

void Internal1TR6Helper::DropOwnReference() {
  // Reached from Detach, from the End step and from OnMessage, sometimes twice for one leg; the
  // flag lets just the first go on. Release comes last, and callers hold a reference because it
  // may free the leg.
  if (!ownReference_) return;
  ownReference_ = false;
  StopTimers(*this, Timers());
  Unregister();
  Release();
}

// ---------------------------------------------------------------------------

void Install1tr6Network() {
  Tr6NetworkCalls& calls = GetTr6NetworkCalls();
  calls.createCall = [](Controller* controller, Dispatch1TR6* dispatcher, int32_t value) -> CallRef* {
    auto* call = new (MORVANE_HERE) Internal1TR6(controller, dispatcher, value);
    // The pointer returned carries no reference for the caller; the object lives on the one it
    // took for itself in its constructor.
    if (call == nullptr) return nullptr;
    if (!call->Registered()) {
      call->OnEvent(Code(Event::RelAck), 0, nullptr);  // ends it: nothing was said on the line
      return nullptr;
    }
    return call;
  };
  calls.createLeg = [](Controller* controller, Dispatch1TR6* dispatcher, CallRef* call, uint16_t value) -> CallRef* {
    auto* main = dynamic_cast<Internal1TR6*>(call);
    if (main == nullptr) return nullptr;
    // The leg is not on the main call's list yet. It gets there with its first report, through
    // OnLegEvent or OnLegConnect; a leg still in state 0 after a message is dropped by its own
    // OnMessage.
    auto* leg = new (MORVANE_HERE) Internal1TR6Helper(controller, dispatcher, main, value);
    return leg;
  };
}

}  // namespace morvane
