/*
 * Runs a single 1TR6 call as a table-driven state machine on the user side. Received messages,
 * timer expiries and the application's requests are turned into event numbers, which OnEvent and
 * RunEvent hand to the engine; GuardValue answers the table's conditions and RunAction carries out
 * the steps it names. Outgoing calls build their first frame in advance and ask the dispatcher for
 * the link, while incoming ones collect the SETUP and are offered to the applications, again if
 * more digits follow. The object holds a reference to itself until Finish, so entry points that
 * may run an event take a temporary hold first.
 */
#include "morvane/signalling/ext1tr6.h"

#include <algorithm>
#include <utility>

#include "morvane/adapter/controller.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

using namespace tr6;

using External1tr6Engine = Dss1Engine<External1TR6, kExternal1tr6Table>;

namespace {

using Event = External1tr6Machine::Event;

constexpr uint16_t EventCode(Event event) { return static_cast<uint16_t>(event); }

// The received messages the user side knows, and their events.
constexpr dss1::MessageEventRow kMessageEvents[] = {
    {Key(kAlert), 20},     {Key(kCallSent), 21},   {Key(kConn), 22},        {Key(kConnAck), 23},
    {Key(kConCon), 24},    {Key(kDet), 25},        {Key(kDisc), 26},        {Key(kFac), 27},
    {Key(kFacAck), 28},    {Key(kFacReject), 29},  {Key(kInfo), 30},        {Key(kRel), 31},
    {Key(kRelAck), 32},    {Key(kSetup), 33},      {Key(kSetupAck), 34},    {Key(kStatus), 35},
    {Key(kSuspAck), 36},   {Key(kSuspReject), 37}, {Key(kResAck), 38},      {Key(kResReject), 39},
};

// The range must match the event column of kMessageEvents. OnEvent takes the data of these events
// as bare elements; an event number outside 20 to 39 would have its data parsed as a CAPI struct
// instead.
bool IsMessageEvent(uint16_t event) { return event >= 20 && event <= 39; }

// 0x3400 | the first contents octet of the Cause, or 0x3480 without one.
uint16_t CauseOf(const uint8_t* elements, size_t length) {
  const uint8_t* cause = FindIE(elements, length, kIeCause);
  // FindIE points at the length octet. An element of length 0 counts as missing, because cause[1]
  // would then already lie outside its contents.
  if (cause == nullptr || cause[0] == 0) return kCauseNormal;
  return static_cast<uint16_t>(kNetworkCause | cause[1]);
}

XString Element(uint16_t key, const XString& contents) { return MakeIE(key, contents); }

// The facility events of a STATUS cause (the octet without its extension bit).
uint16_t FacilityEventOf(uint8_t causeOctet) {
  // The mask makes both forms of the octet equal: 0xF2 and 0x72 both give 0x8000. A result of 0
  // tells OnFacility that there is nothing to report.
  switch (causeOctet & 0x7F) {
    case 0x72: return 0x8000;
    case 0x73: return 0x8001;
    default: return 0;
  }
}

}  // namespace

// The first octet of each template counts the octets after it: 0x04 here, 0x0A and 0x07 in the two
// FAC templates. It has to change with the contents.
const uint8_t External1TR6::kDiscTemplate[] = {0x04, kDisc, 0x08, 0x01, 0x00};
const uint8_t External1TR6::kRelTemplate[] = {0x04, kRel, 0x08, 0x01, 0x00};
const uint8_t External1TR6::kFacTemplate[] = {0x0A, kFac, 0x20, 0x00, 0x96, 0x24, 0x04, 0x00, 0x08, 0x01, 0x00};
const uint8_t External1TR6::kFacRetrieve[] = {0x07, kFac, 0x20, 0x04, 0x00, 0x10, 0x01, 0x00};
// Indexed by line option '@', with larger options clamped to the last entry by Offer. The value
// becomes the parameter of the Answer event: 0x0001 reads as ignore, while the others are 2 or
// more and read as a reject with that cause.
const uint16_t External1TR6::kAutoRejectAnswers[8] = {0x0001, 0x34B5, 0x34B5, 0x3480,
                                                      0x34BB, 0x34BA, 0x34BA, 0x34B9};

External1TR6::External1TR6(Controller* controller, Dispatch* dispatcher, int32_t value)
    : RefObject("External1TR6"), Manager1TR6(controller, dispatcher, value, "External1TR6") {
  SetTimers(this, Timers());
  // Service and numbers start as the empty records of kind 0; only the
  // parameters' currency differs from a fresh record.
  params_.Init();
  Trace(TRACE_TEXT, "Constructing External1TR6 %p", this);
  // The call keeps itself alive through this reference while no one else may hold it.
  // ownReference_ records that it is still owed, and DropOwnReference gives it back once.
  AddRef();
  ownReference_ = true;
}

External1TR6::~External1TR6() {
  Trace(TRACE_TEXT, "Destructing External1TR6 %p", this);
  // A request still pending here is released without being completed, so its answer is never
  // reported through this call.
  if (FacDescriptor* request = std::exchange(pendingRequest_, nullptr)) request->Release();
  StopTimers(*this, Timers());
}

// Each row ties an expiry event to its duration and its timer member. The constructor sets the
// timers up from this table, MessageProc looks expiries up in it, and Finish and the destructor
// stop what it lists, so a timer left out would escape all of them.
dss1::TimerRows<External1TR6> External1TR6::Timers() {
  static constexpr dss1::TimerRow<External1TR6> kTimers[] = {
      {EventCode(Event::T0), kT0Ms, &External1TR6::t0_}, {EventCode(Event::T1), kT1Ms, &External1TR6::t1_},
      {EventCode(Event::T2), kT2Ms, &External1TR6::t2_}, {EventCode(Event::T3), kT3Ms, &External1TR6::t3_},
      {EventCode(Event::T4), kT4Ms, &External1TR6::t4_}, {EventCode(Event::T5), kT5Ms, &External1TR6::t5_},
      {EventCode(Event::T6), kT6Ms, &External1TR6::t6_}, {EventCode(Event::T7), kT7Ms, &External1TR6::t7_},
      {EventCode(Event::T8), kT8Ms, &External1TR6::t8_}, {EventCode(Event::T9), kT9Ms, &External1TR6::t9_},
  };
  return kTimers;
}

bool External1TR6::TimerRunning(uint16_t event) const {
  const dss1::ProtocolTimer* timer = FindTimer(*this, Timers(), event);
  return timer && timer->Running();
}

bool External1TR6::AnyTimerRunning() const { return dss1::AnyTimerRunning(*this, Timers()); }

// ---- events ---------------------------------------------------------------------------------

void External1TR6::MessageProc(Message* message) {
  RefPtr<External1TR6> hold(this);
  const uint16_t code = message->code;
  // The check comes before the state table sees the code, so a message it refuses changes nothing
  // in the call.
  if (!dss1::LiveExpiry(FindTimer(*this, Timers(), code))) return;
  OnEvent(code, static_cast<uint16_t>(message->parameter), nullptr);
}

// The meaning of value depends on the event. For a received message it is the length of the
// elements at data, so 12 octets arrive as length 12; for other events it is a plain parameter,
// and data, if given, is a CAPI struct whose contents are unpacked.
uint32_t External1TR6::OnEvent(uint16_t event, uint16_t value, const uint8_t* data) {
  Dss1EventInput in;
  in.parameter = value;
  if (IsMessageEvent(event)) {
    in.elements = data;
    // Without data the length is forced to 0, so that no step reads through a null pointer on the
    // strength of value.
    in.length = data ? value : 0;
  } else if (data) {
    const uint8_t* contents = nullptr;
    size_t length = 0;
    ParseCapiStruct(data, &contents, &length);
    in.elements = contents;
    // Clamped before narrowing: a plain cast would turn a length of 0x10001 into 1.
    in.length = static_cast<uint16_t>(std::min<size_t>(length, 0xFFFF));
  }
  RefPtr<External1TR6> hold(this);
  return static_cast<uint32_t>(External1tr6Engine::Handle(*this, uint32_t{event}, in));
}

// The way in for the call's own requests. Unlike OnEvent it takes bare elements, with the
// parameter apart from the length. The input only points into the caller's string, which therefore
// has to live until the engine returns; a result other than 0 goes back to the application as a
// refusal.
uint32_t External1TR6::RunEvent(uint16_t event, uint16_t parameter, const XString& elements) {
  Dss1EventInput in;
  in.parameter = parameter;
  in.elements = elements.IsEmpty() ? nullptr : elements.Data();
  in.length = static_cast<uint16_t>(elements.Length());
  RefPtr<External1TR6> hold(this);
  return static_cast<uint32_t>(External1tr6Engine::Handle(*this, uint32_t{event}, in));
}

unsigned External1TR6::GuardValue(Machine::Guard guard, const Dss1EventInput& in) const {
  using G = Machine::Guard;
  // Folds the Answer parameter into three cases: 0 accepts, 1 ignores, and 2 or more is a cause to
  // reject with, so 0x34B5 becomes 2.
  const unsigned answer = std::min<unsigned>(in.parameter, 2);
  switch (guard) {
    // Packs two conditions into one number from 0 to 5: the answer in the upper part, the line
    // type in the lowest bit. A reject on a line with a nonzero '<' option gives 2 * 2 + 1 = 5.
    case G::AnswerLineType: return 2 * answer + (LineOption('<') != 0 ? 1 : 0);
    case G::Answer: return answer;
    case G::SendingComplete: return params_.sendingComplete == 1 ? 1 : 0;
    case G::ReleaseRepeated: return releaseRepeated_ != 0 ? 1 : 0;
    default: return 0;
  }
}

// Runs the steps of one table action in order up to End. A step that returns a code does not stop
// those after it; the last nonzero code becomes the result, and later zeros do not clear it.
int External1TR6::RunAction(unsigned action, const Dss1EventInput& in) {
  if (action >= kExternal1tr6Steps.size()) return 0;
  int result = 0;
  for (const Tr6Step step : kExternal1tr6Steps[action]) {
    if (step == Tr6Step::End) break;
    if (const int value = RunStep(step, in)) result = value;
  }
  return result;
}

int External1TR6::RunStep(Tr6Step step, const Dss1EventInput& in) {
  using enum Tr6Step;
  // A lambda, so that the elements are searched for a Cause only by the steps that need one.
  const auto cause = [&] { return CauseOf(in.elements, in.length); };
  // The low octet of the parameter is the cause octet for DISC: DisconnectReq's 0x3490 is sent as
  // 0x90.
  const auto p = static_cast<uint8_t>(in.parameter & 0xFF);
  switch (step) {
    case End: break;
    case StopT0: t0_.Stop(); break;
    case StopT1: t1_.Stop(); break;
    case StopT2: t2_.Stop(); break;
    case StopT3: t3_.Stop(); break;
    case StopT4: t4_.Stop(); break;
    case StopT5: t5_.Stop(); break;
    case StopT6: t6_.Stop(); break;
    case StopT7: t7_.Stop(); break;
    case StopT8: t8_.Stop(); break;
    case StopT9: t9_.Stop(); break;
    case StartT0: t0_.Start(); break;
    case StartT1: t1_.Start(); break;
    case StartT2: t2_.Start(); break;
    case StartT3: t3_.Start(); break;
    case StartT4: t4_.Start(); break;
    case StartT5: t5_.Start(); break;
    case StartT6: t6_.Start(); break;
    case StartT7: t7_.Start(); break;
    case StartT8: t8_.Start(); break;
    case RestartT9: t9_.Restart(); break;
    case CompleteCause: Complete(cause()); break;
    case CompleteZero: Complete(0); break;
    case CompleteTimeout: Complete(kReasonLayer3); break;
    case ClearingCause: Clear(0, cause()); break;
    case ClearedCause: Clear(1, cause()); break;
    case ClearedTimeout: Clear(1, kReasonLayer3); break;
    case ClearedParameter: Clear(1, in.parameter); break;
    case ClearedZero: Clear(1, 0); break;
    case Disc: SendTemplate(kDiscTemplate, p); break;
    case Disc80: SendTemplate(kDiscTemplate, 0x80); break;
    case Rel80: SendTemplate(kRelTemplate, 0x80); break;
    case RelE6: SendTemplate(kRelTemplate, 0xE6); break;
    case RelBE: SendTemplate(kRelTemplate, 0xBE); break;
    case ReleaseFirst: releaseRepeated_ = 0; break;
    case ReleaseRepeated: releaseRepeated_ = 1; break;
    case SendConnAck: SendWithChannel(kConnAck); break;
    case SendConn: SendWithChannel(kConn); break;
    case SendAlert: SendWithChannel(kAlert); break;
    case SendSetupAck: SendWithChannel(kSetupAck); break;
    case SendCallSent: SendWithChannel(kCallSent); break;
    case ConnectedOutgoing: ReportConnected(5); break;
    case ConnectedAnswered: ReportConnected(7); break;
    case SendRelAck: SendMessage(kRelAck, XString()); break;
    // The using enum above brings Finish into scope as an enumerator, which hides the method of
    // that name. The explicit this-> is needed here and for OnSetup, OnInformation and OnFacility
    // below.
    case Finish: this->Finish(); break;
    // Valid only for calls started by ConnectReq or UnparkReq, where storedMessage_ is a whole
    // frame with its header. On an incoming call the same field holds the bare elements of the
    // SETUP.
    case SendStored: SendFrameBytes(storedMessage_); break;
    // The elements here are the bare call identity that ParkReq passed in; the step wraps them in
    // their element.
    case SendSusp: SendMessage(kSusp, MakeIE(kIeCallIdentity, in.elements, in.length)); break;
    case SendFacHold: SendMessage(kFac, XString()); break;
    case SendFacRetrieve: SendBody(CopyTemplate(kFacRetrieve)); break;
    case SendFacTemplate: SendBody(CopyTemplate(kFacTemplate)); break;
    case SendInfo:
      if (in.length > 0) SendMessage(kInfo, XString::FromBytes(in.elements, in.length));
      break;
    case ReleaseBChannel: Release1tr6Channel(); break;
    case OnSetup: this->OnSetup(in.elements, in.length); break;
    case OnInformation: this->OnInformation(in.elements, in.length); break;
    case OnFacility: this->OnFacility(in.elements, in.length); break;
    // This step and the next are the only ones with a nonzero result. It travels through RunAction
    // and the engine back to the request that raised the event.
    case ReturnAlertRefused: return 3;
    case ReturnNotAllowed: return 0x3010;
  }
  return 0;
}

// ---- steps ---------------------------------------------------------------------------------

void External1TR6::SendWithChannel(uint8_t messageType) {
  XString elements;
  // On primary rate the first of these messages names the channel.
  if (LineOption('<') == 1 && channelReported_ == 0) {
    elements = MakeIE(kIeChannelId, ChannelElement());
    // Set before sending, so that later messages of this call leave the channel out.
    channelReported_ = 1;
  }
  SendMessage(messageType, elements);
}

// The flag is 0 while the call is clearing and 1 once it is cleared. Only the switching is undone
// here; the channel itself stays with the call until the ReleaseBChannel step or Finish.
void External1TR6::Clear(uint16_t flag, uint16_t cause) {
  if (BChannel* channel = ChannelObject()) {
    SetChannelTrace(4, 0, XString());
    channel->DisconnectSwitching();
  }
  TellEveryPlci(flag, {kCoding1tr6, cause});
}

void External1TR6::Complete(uint32_t value) {
  // The field is emptied before the request completes, because completion can run application code
  // that comes back into this call. A second Complete then finds nothing and does nothing.
  if (FacDescriptor* request = std::exchange(pendingRequest_, nullptr)) request->Complete(GetController(), value, {});
}

// The reference is dropped last, since that can destroy the object when no caller holds it.
// Nothing may touch a member after it.
void External1TR6::Finish() {
  Release1tr6Channel();
  // Nothing runs in Released: no timer may keep the call or fire later.
  StopTimers(*this, Timers());
  DropOwnReference();
}

void External1TR6::DropOwnReference() {
  // Makes a repeated Finish harmless: the flag is cleared before Release, so the reference cannot
  // be given back twice.
  if (!ownReference_) return;
  ownReference_ = false;
  Release();
}

// ---- received messages ------------------------------------------------------------------------

void External1TR6::OnMessage(uint16_t key, const uint8_t* frame, uint16_t length) {
  RefPtr<External1TR6> hold(this);
  const uint8_t* elements = nullptr;
  uint16_t count = 0;
  // A frame whose elements cannot be located is dropped here, before the PLCI or the state table
  // sees it.
  if (!ElementsOf(frame, length, &elements, &count)) return;
  PassToBoundPlci(frame, length);
  // The channel is selected before the event runs, so that the steps already find it. FindIE gives
  // the length octet, with the contents one octet further on.
  if (const uint8_t* channel = FindIE(elements, count, kIeChannelId)) Select1tr6Channel(channel + 1, channel[0]);
  ReportMessage(key, elements, count);
  // Kept for Offer, which passes these elements to the dispatcher, and for OnInformation, which
  // updates the called number in them.
  if (key == Key(kSetup)) storedMessage_ = XString::FromBytes(elements, count);
  const uint16_t event = dss1::LookupMessageEvent(kMessageEvents, key);
  // A message without a row in kMessageEvents has by now been passed on and reported, but it does
  // not move the state machine.
  if (event != dss1::kNoEvent) OnEvent(event, count, count ? elements : nullptr);
}

// Fills the numbers, service and parameters from the SETUP and offers the call last, because Offer
// reads all three.
void External1TR6::OnSetup(const uint8_t* elements, uint16_t length) {
  numbers_.Init(3);
  numbers_.leadingDigit = FindEaz(elements, length, kIeDestinationAddress);
  XString& called = numbers_.numbers[NumberRecord::kCalledNumber];
  called = dss1::Contents(elements, length, kIeDestinationAddress);
  const XString origination = dss1::Contents(elements, length, kIeOriginationAddress);
  // An empty address leaves the calling number as Init set it, and keeps the length minus 1 below
  // from wrapping.
  if (!origination.IsEmpty()) {
    // The 1TR6 address has no octet 3a: the calling number gets one.
    const uint8_t type[] = {static_cast<uint8_t>(origination.CharAt(0) & 0x0F), 0x80};
    // The type octet keeps only its low four bits and 0x80 follows it, then the digits: contents
    // 21 33 30 become 01 80 33 30.
    XString calling = XString::FromBytes(type, sizeof type);
    calling.Append(origination.Data() + 1, origination.Length() - 1);
    numbers_.numbers[NumberRecord::kCallingNumber] = calling;
  }
  service_.Init(1);
  const XString indicator = dss1::Contents(elements, length, kIeServiceIndicator);
  // Low octet first, in the order ConnectReq writes it: contents 01 02 give 0x0201. Fewer than two
  // octets give 0.
  service_.service1tr6 = indicator.Length() >= 2
                             ? static_cast<uint16_t>(uint8_t(indicator.CharAt(0)) | uint8_t(indicator.CharAt(1)) << 8)
                             : 0;
  service_.channelId = dss1::Contents(elements, length, kIeChannelId);
  params_.sendingComplete = FindIE(elements, length, kIeSendingComplete) != nullptr ? 1 : 0;
  SetPresentedNumberPlain(&localParty, called);
  SetPresentedNumberPlain(&remoteParty, numbers_.numbers[NumberRecord::kCallingNumber]);
  Set1tr6VoiceFlag(service_);
  Offer();
}

// An incomplete number sends the call on with Proceed to wait for digits. A complete one that no
// application took is answered from kAutoRejectAnswers; one that was taken proceeds at once only
// if option '?' is set, and otherwise waits for the application.
void External1TR6::Offer() {
  Dispatch* dispatcher = GetDispatcher();
  if (dispatcher == nullptr) return;
  const bool complete = dispatcher->OfferCall(this, storedMessage_.IsEmpty() ? nullptr : storedMessage_.Data(),
                                              static_cast<uint16_t>(storedMessage_.Length()), service_, numbers_,
                                              params_);
  if (!complete) {
    RunEvent(EventCode(Event::Proceed), 0);
  } else if (!HasPlci()) {
    // The clamp keeps the index inside the table: option 3 gives 0x3480, and option 12 uses entry
    // 7, 0x34B9.
    const uint32_t option = std::min<uint32_t>(LineOption('@'), std::size(kAutoRejectAnswers) - 1);
    RunEvent(EventCode(Event::Answer), kAutoRejectAnswers[option]);
  } else if (LineOption('?') != 0) {
    RunEvent(EventCode(Event::Proceed), 0);
  }
}

void External1TR6::OnInformation(const uint8_t* elements, uint16_t length) {
  const XString digits = dss1::Contents(elements, length, kIeDestinationAddress);
  if (digits.IsEmpty()) return;
  AppendDialDigits(&remoteParty, digits);
  // Once a PLCI has the call, further digits no longer change the stored number or cause another
  // offer.
  if (HasPlci()) return;
  XString& called = numbers_.numbers[NumberRecord::kCalledNumber];
  if (called.IsEmpty()) {
    called = digits;
  } else if (digits.Length() > 1) {
    // The first octet of the new digits is their type, not a digit, and is skipped: 81 31 32
    // followed by 81 33 gives 81 31 32 33. A lone type octet adds nothing.
    called.Append(digits.Data() + 1, digits.Length() - 1);
  }
  numbers_.leadingDigit = '0';
  // The stored SETUP must carry the extended number too, since the next offer hands it to the
  // dispatcher along with numbers_.
  storedMessage_ = ReplaceIE(storedMessage_.Data(), storedMessage_.Length(), kIeDestinationAddress, called);
  Offer();
}

// Only the two causes known to FacilityEventOf are broadcast; a facility message without a cause
// or with another one ends here silently.
void External1TR6::OnFacility(const uint8_t* elements, uint16_t length) {
  const uint8_t* cause = FindIE(elements, length, kIeCause);
  if (cause == nullptr || cause[0] == 0) return;
  const uint16_t function = FacilityEventOf(cause[1]);
  if (function == 0) return;
  BroadcastEvent1TR6(this, new (MORVANE_HERE) FacDescriptor(kSelectorSupplementaryServices, function, 0, 0, 0), 0,
                     "");
}

// ---- requests ----------------------------------------------------------------------------------

uint32_t External1TR6::LinkChoice(const CallParams& params) {
  // kFirstDispatcher means the call stays where it is. For another address the call moves to the
  // dispatcher found or created; on failure the info code is returned, and callers stop before
  // raising their event.
  if (params.link.kind != LinkAddress::kFirstDispatcher) {
    const ObjectOrInfo found = FindOrCreateDispatch1TR6(GetController(), params.link);
    if (IsInfoResult(found)) return static_cast<uint32_t>(found);
    MoveToDispatcher(ResultObject<Dispatch1TR6>(found));
  }
  return 0;
}

XString External1TR6::ChannelElements(const CallParams& params) {
  XString elements;
  if (params.bChannelOperation == CallParams::kChannelIdentification) {
    // The given channel has to be selected first, because the element on the next line describes
    // the call's current channel.
    SelectGivenChannel(params);
    elements = MakeIE(kIeChannelId, ChannelElement());
  }
  return dss1::Join({elements, MakeIE(kIeUserUser, params.userUserData)});
}

uint32_t External1TR6::ConnectReq(ServiceRecord& service, NumberRecord& numbers, CallParams& params) {
  RefPtr<External1TR6> hold(this);
  Controller* line = GetController();
  if (line == nullptr) return 0;
  service_ = service;
  BindContextPLCI();
  service_.To1tr6Service();
  numbers_ = numbers;
  params_ = params;
  // Works on the call's own copies, so what it changes in the numbers and parameters does not
  // reach the caller's records. The result is a channel number or kNoChannelNumber.
  const uint16_t position = line->PrepareNumbers(&params_, &numbers_, params_.bChannelOperation);

  XString& calling = numbers_.numbers[NumberRecord::kCallingNumber];
  const XString dial = NumberToDialString(calling);
  if (dial.IsEmpty()) {
    calling = XString();
  } else {
    uint8_t type = static_cast<uint8_t>(calling.CharAt(0) | 0x80);
    // A type of number above 2 is reset to 0 and the other bits stay: 0x41 becomes 0xC1 with the
    // top bit set, then 0x81, while 0x21 stays 0xA1.
    if ((type & 0x70) > 0x20) type &= 0x8F;
    XString rewritten = XString::FromBytes(&type, 1);
    rewritten.Append(dial.Data(), dial.Length());
    calling = rewritten;
  }
  Set1tr6VoiceFlag(service_);

  const uint16_t operation = params_.bChannelOperation;
  // Other operations take no B channel, and their SETUP goes out without one being reserved.
  if (operation == CallParams::kBChannel || operation == CallParams::kChannelIdentification) {
    BChannel* channel = line->AllocateBChannel(position);
    if (channel == nullptr) {
      // A numbered position is given back, since the call that would have used it ends here. The
      // application learns of the failure from the disconnect, not from the return value, which
      // stays 0.
      if (position != kNoChannelNumber) line->UnbindChannel(position, nullptr);
      TellDisconnect(BoundPlci(), {kCoding1tr6, 0x348A});
      // Nothing was sent: the call ends here instead of waiting for good.
      RunEvent(EventCode(Event::ReleaseReq), 0);
      return 0;
    }
    SetChannelObject(channel);
    if (position != kNoChannelNumber) {
      SetChannelNumber(position);
      if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) dispatcher->EnterChannel(position, this);
    }
  }
  ReportCallReference(BoundPlci());

  const uint8_t setup = kSetup;
  const uint8_t indicator[] = {0x9E, 0x01, 0x02, static_cast<uint8_t>(service_.service1tr6),
                               static_cast<uint8_t>(service_.service1tr6 >> 8)};
  // A SETUP names a channel always; an empty element leaves the choice to
  // the network.
  const uint8_t anyChannel[] = {static_cast<uint8_t>(kIeChannelId), 0x00};
  // The whole frame is built before RequestLink, because the SendStored step sends exactly these
  // octets and takes nothing from the records any more.
  storedMessage_ = dss1::Join({
      XString::FromStruct(Header()),
      XString::FromBytes(&setup, 1),
      service_.channelId.IsEmpty() ? XString::FromBytes(anyChannel, sizeof anyChannel)
                                   : Element(kIeChannelId, service_.channelId),
      MakeNumberIE(kIeOriginationAddress, calling),
      MakeNumberIE(kIeDestinationAddress, numbers_.numbers[NumberRecord::kCalledNumber]),
      XString::FromBytes(indicator, sizeof indicator),
  });
  SetPresentedNumberPlain(&localParty, calling);
  SetPresentedNumberPlain(&remoteParty, numbers_.numbers[NumberRecord::kCalledNumber]);
  if (GetDispatcher()) GetDispatcher()->RequestLink(this);
  return 0;
}

uint32_t External1TR6::AlertReq(CallParams& params) {
  RefPtr<External1TR6> hold(this);
  if (const uint32_t info = LinkChoice(params)) return info;
  return RunEvent(EventCode(Event::AlertReq), 0, ChannelElements(params));
}

uint32_t External1TR6::AcceptCall(ServiceRecord&, NumberRecord&, CallParams& params) {
  RefPtr<External1TR6> hold(this);
  // When no current PLCI can be bound, no event is raised, so the state of the call stays as it
  // was.
  if (!BindCurrentPLCI({kCoding1tr6, 0x3304})) return 0;
  // A channel already selected from a received message is kept; another is allocated only if there
  // is none.
  if (ChannelObject() == nullptr) {
    Controller* line = GetController();
    BChannel* channel = line ? line->AllocateBChannel(Channel()) : nullptr;
    // Without a channel the accept turns into a reject: kCauseNormal is above 1, so the guard
    // reads it as a refusal.
    if (channel == nullptr) return RunEvent(EventCode(Event::Answer), kCauseNormal);
    SetChannelObject(channel);
  }
  if (const uint32_t info = LinkChoice(params)) return info;
  return RunEvent(EventCode(Event::Answer), 0, ChannelElements(params));
}

uint32_t External1TR6::IgnoreCall(uint16_t reason) {
  RefPtr<External1TR6> hold(this);
  if (PLCI* current = CurrentPLCI()) {
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, reason});
  }
  // The network is answered only when the last PLCI has gone. The answer is the cause a former
  // RejectCall left in answer_, so if one application rejects with 0x3495 and the last one
  // ignores, 0x3495 is used.
  if (!HasPlci()) return RunEvent(EventCode(Event::Answer), answer_);
  return 0;
}

uint32_t External1TR6::RejectCall(CauseRecord cause) {
  RefPtr<External1TR6> hold(this);
  To1tr6Cause(&cause);
  // A reject must reject: a value that would read as accept or ignore
  // becomes the normal cause.
  answer_ = cause.value >= 2 ? cause.value : kCauseNormal;
  if (PLCI* current = CurrentPLCI()) {
    WithdrawPLCI(current);
    TellDisconnect(current, {kCodingReason, 0});
  }
  if (!HasPlci()) return RunEvent(EventCode(Event::Answer), answer_);
  return 0;
}

uint32_t External1TR6::DisconnectReq(CauseRecord cause, CallParams&) {
  RefPtr<External1TR6> hold(this);
  To1tr6Cause(&cause);
  // A plain CAPI reason has no cause octet to send: the normal one goes.
  const uint16_t value = (cause.value & 0xFF00) == kNetworkCause ? cause.value : kCauseNormal;
  return RunEvent(EventCode(Event::DisconnectReq), value);
}

uint32_t External1TR6::ReleaseCall(CallParams&) {
  RefPtr<External1TR6> hold(this);
  if (BChannel* channel = ChannelObject()) channel->DisconnectSwitching();
  // The result is dropped on purpose of the interface: a release reports success whatever state
  // the call is in.
  RunEvent(EventCode(Event::ReleaseReq), 0);
  return 0;
}

uint32_t External1TR6::InfoReq(NumberRecord& numbers, CallParams&) {
  RefPtr<External1TR6> hold(this);
  const XString& called = numbers.numbers[NumberRecord::kCalledNumber];
  AppendDialDigits(&remoteParty, called);
  return RunEvent(EventCode(Event::InfoReq), 0, MakeNumberIE(kIeDestinationAddress, called));
}

// The request belongs to this method from the start. On a nonzero return it has been released; on
// 0 it stays in pendingRequest_ until Complete or the destructor takes it. Only one hold or
// retrieve can be pending at a time.
uint32_t External1TR6::HoldReq(FacDescriptor* request, CallParams&) {
  RefPtr<External1TR6> hold(this);
  if (pendingRequest_ != nullptr) {
    if (request) request->Release();
    return 0x3010;
  }
  const uint32_t result = RunEvent(EventCode(Event::HoldReq), 0);
  if (result != 0) {
    if (request) request->Release();
    return result;
  }
  // Stored only after the event was accepted, so a refused hold leaves nothing pending that would
  // block the next one.
  pendingRequest_ = request;
  return 0;
}

uint32_t External1TR6::RetrieveReq(FacDescriptor* request, CallParams&) {
  RefPtr<External1TR6> hold(this);
  if (pendingRequest_ != nullptr) {
    if (request) request->Release();
    return 0x3010;
  }
  Controller* line = GetController();
  // A held call gave its channel back; one it still holds is used again
  // rather than a second taken beside it.
  if (ChannelObject() == nullptr) {
    BChannel* channel = line ? line->AllocateBChannel(kNoChannelNumber) : nullptr;
    if (channel == nullptr) {
      // The failure is reported through the request, which is thereby used up; the method itself
      // returns 0, and the caller must not treat the request as refused.
      if (request) request->Complete(line, 0x34A2, {});
      return 0;
    }
    SetChannelObject(channel);
  }
  const uint32_t result = RunEvent(EventCode(Event::RetrieveReq), 0);
  if (result != 0) {
    Release1tr6Channel();
    if (request) request->Release();
    return result;
  }
  pendingRequest_ = request;
  return 0;
}

uint32_t External1TR6::UnparkReq(const XString& callIdentity) {
  RefPtr<External1TR6> hold(this);
  // The state is set directly, because no event starts an unpark. It must be in place before
  // RequestLink lets the table act on the call.
  state_ = uint8_t(State::ResSent);
  BindContextPLCI();
  Controller* line = GetController();
  BChannel* channel = line ? line->AllocateBChannel(kNoChannelNumber) : nullptr;
  if (channel == nullptr) {
    TellDisconnect(BoundPlci(), {kCoding1tr6, 0x34A2});
    return 0;
  }
  SetChannelObject(channel);
  const uint8_t res = kRes;
  // The same layout as the service indicator in ConnectReq, here with the fixed service value
  // 0x0101.
  const uint8_t telephony[] = {0x9E, 0x01, 0x02, 0x01, 0x01};
  storedMessage_ = dss1::Join({XString::FromStruct(Header()), XString::FromBytes(&res, 1),
                               MakeIE(kIeCallIdentity, callIdentity), XString::FromBytes(telephony, sizeof telephony)});
  if (GetDispatcher()) GetDispatcher()->RequestLink(this);
  return 0;
}

uint32_t External1TR6::ParkReq(const XString& callIdentity) {
  RefPtr<External1TR6> hold(this);
  // The identity is passed without an element header, which the SendSusp step adds; a finished
  // element here would be wrapped twice.
  return RunEvent(EventCode(Event::ParkReq), 0, callIdentity);
}

}  // namespace morvane
