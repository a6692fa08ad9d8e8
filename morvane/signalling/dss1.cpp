/*
 * Runs DSS1 signalling between a line's data links and its calls. DispatchDSS1 sits on one link:
 * it joins segmented frames, hands a frame to the call its reference names, and deals itself with
 * global messages and references nobody holds. ManagerDSS1 is the base of a call: it registers a
 * call reference, turns received elements into CAPI infos, chooses the channel and builds what the
 * call sends. Facility answers go to the dispatcher, whose invoke slots match them by id, with a
 * timer ending those left unanswered. InstallDss1 connects all this to the line signalling.
 */
#include "morvane/signalling/dss1.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/controller.h"
#include "morvane/capi/applic.h"
#include "morvane/capi/plci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/dispatchregistry.h"
#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "morvane/signalling/intdss1.h"

namespace morvane {

using namespace dss1;

namespace {

// The line's first DispatchDSS1 and each by its data link; a dispatcher
// that cannot be built answers "no data link".
DispatchRegistryOf<DispatchDSS1>& Registry() {
  // The dispatchers' seats and the lookups below share this one object, which is built at the
  // first call.
  static DispatchRegistryOf<DispatchDSS1> registry(0x3306);
  return registry;
}

// The call-reference length of a line's messages: the flag mask tells it.
uint8_t LineCallRefLength(const Controller* controller) {
  // A flag mask of 0x81 means one octet; anything else gives two.
  return controller && controller->CallRefWord() == 0x81 ? 1 : 2;
}

// The element dispatch of a dispatcher: the walk CallRef::DispatchIEs does,
// over the dispatcher's own map.
void DispatchElements(Layer3Object& self, const uint8_t* area, uint16_t length) {
  const IEMap* map = self.GetIEMap();
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    // An element without a row is skipped. The whole area goes along with the element because the
    // Facility handler bounds its decoding by it.
    if (const IEMapRow* row = map->Find(element.key)) row->handler(self, element.key, row->sub, element.Struct(), area, length);
  }
}

// Does nothing without a dispatcher or without bytes, so a call that has given up its dispatcher
// may still try to send.
void SendOn(Dispatch* dispatcher, const XString& frame) {
  if (dispatcher == nullptr || frame.IsEmpty()) return;
  if (DataPacket* packet = MakePacket(nullptr, frame)) dispatcher->SendFrame(packet, false);
}

// A frame made of pieces (the call's header, the message type, the
// elements) goes out as one packet whose bytes are written once, without a
// string for each step of the joining. A frame longer than a packet or
// string can hold, or an empty one, is not sent.
void SendPiecesOn(Dispatch* dispatcher, std::initializer_list<std::span<const uint8_t>> pieces) {
  size_t total = 0;
  for (std::span<const uint8_t> piece : pieces) total += piece.size();
  // The sum is checked before the packet is made, so the pieces copied below fill exactly the room
  // asked for.
  if (dispatcher == nullptr || total == 0 || total > XString::kMaxLength) return;
  DataPacket* packet = MakePacket(nullptr, nullptr, total);
  if (packet == nullptr) return;
  uint8_t* out = packet->Data();
  for (std::span<const uint8_t> piece : pieces) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
  dispatcher->SendFrame(packet, false);
}

// The contents of a CAPI struct as a span.
std::span<const uint8_t> StructSpan(const uint8_t* capiStruct) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  return {contents, length};
}


// The AutoReject causes do not reach past the table: a larger option takes
// the last.
template <typename T, size_t N>
constexpr size_t CountOf(const T (&)[N]) {
  return N;
}

}  // namespace

// The creators are null until they are installed, so the users test them before a call; without
// them a network-role call simply is not made.
Dss1NetworkCalls& GetDss1NetworkCalls() {
  static Dss1NetworkCalls calls;
  return calls;
}

// The sink is returned by reference: assigning to it changes where PassToBoundPlci delivers a
// message. The default hands it to the PLCI and ignores a null one.
L3MessageSink& Dss1L3MessageSink() {
  static L3MessageSink sink = [](PLCI* plci, const uint8_t* message, uint16_t length) {
    if (plci) plci->L3MessageInd(message, length);
  };
  return sink;
}

// ---------------------------------------------------------------------------
// Creation

ObjectOrInfo FindOrCreateDispatchDSS1(Controller* controller, const LinkAddress& address) {
  return Registry().FindOrCreate(controller, address);
}

ObjectOrInfo CreateCallDSS1(Controller* controller, const LinkAddress& address, uint32_t network) {
  // createCall is read at each call, not once at installation, so a creator installed later still
  // takes effect.
  return Registry().CreateCall(controller, address, network, GetDss1NetworkCalls().createCall);
}

void InstallDss1() {
  LineSignalling& line = GetLineSignalling();
  // The Infos (unknown link, exclusive link taken, no data link) are the
  // application's answer: they go up with the result.
  line.findOrCreateDispatchDSS1 = [](Controller* controller, const LinkAddress& address) {
    return TargetOrInfo::From<DispatchDSS1>(FindOrCreateDispatchDSS1(controller, address));
  };
  line.createCallDSS1 = [](Controller* controller, const LinkAddress& address, uint32_t network) {
    return TargetOrInfo::From<CallRef>(CreateCallDSS1(controller, address, network));
  };
  InstallDss1Network();
}

// ---------------------------------------------------------------------------
// DispatchDSS1

const uint8_t DispatchDSS1::kReleaseCompleteWithCause[] = {0x05, kReleaseComplete, 0x08, 0x02, 0x80, 0x00};
const uint8_t DispatchDSS1::kReleaseCompletePlain[] = {0x01, kReleaseComplete};
// STATUS with a cause and a Call state element of 0; OnRestart answers with it when the RESTART
// lacks an element it needs.
const uint8_t DispatchDSS1::kStatusNull[] = {0x08, kStatus, 0x08, 0x02, 0x80, kCauseMandatoryMissing, 0x14, 0x01, 0x00};
const uint8_t DispatchDSS1::kDefaultSpid[] = {0x10, 0x3A, 0x0E, '0', '1', '0', '1', '0', '1', '0',
                                              '1',  '0',  '1',  '0', '1', '0', '1'};

namespace {

// The number in a row is the info-mask bit its handler receives as maskBit, and keys may share
// one, as calling and called number share 7. Facility has a handler of its own because its
// components may also answer an invoke waiting here.
constexpr IEMapRow kDispatchElementRows[] = {
    IERow<&DispatchDSS1::BroadcastElement>(kIeDateTime, 1),
    IERow<&DispatchDSS1::BroadcastElement>(kIeDisplay, 2),
    IERow<&DispatchDSS1::BroadcastElement>(kIeUserUser, 3),
    IERow<&DispatchDSS1::BroadcastElement>(kIeProgress, 4),
    IERow<&DispatchDSS1::BroadcastElement>(kIeNotification, 4),
    IERow<&DispatchDSS1::BroadcastElement>(kIeCalledNumber, 7),
    IERow<&DispatchDSS1::BroadcastElement>(kIeCallingNumber, 7),
    IERow<&DispatchDSS1::BroadcastElement>(kIeChannelId, 8),
    IERow<&DispatchDSS1::BroadcastElement>(kIeRedirectingNumber, 10),
    IERow<&DispatchDSS1::BroadcastElement>(kIeRedirectionNumber, 10),
    IERow<&DispatchDSS1::BroadcastElement>(kIeSendingComplete, 12),
    IERow<&DispatchDSS1::OnFacilityElement>(kIeFacility, 5),
};
// constinit has the map ready before any constructor runs, so it does not depend on the order of
// static initialisation.
constinit const IEMap kDispatchElementMap{&Layer3Object::kEmptyIEMap, kDispatchElementRows};

}  // namespace

DispatchDSS1* DispatchDSS1::ForController(const Controller* controller) {
  return Registry().ForController(controller);
}

DispatchDSS1* DispatchDSS1::ForLinkId(uint32_t linkId) { return Registry().ForLinkId(linkId); }

DispatchDSS1::DispatchDSS1(Controller* controller, LayerObject* link)
    : RefObject("DSS1 Dispatch"), Dispatch(controller, link, "DSS1 Dispatch"), seat_(Registry(), this) {
  Trace(TRACE_TEXT, "Constructing %s (%p)", ObjectName(), this);
  // A LAPD link has just taken this dispatcher as its user and posted it
  // nothing yet: from here on it hands frames over straight when it can.
  if (auto* lapd = dynamic_cast<CallRefLAPD*>(Link()); lapd && lapd->User() == this) {
    lapd->DeliverStraightTo(this, this);
    if (lapd->DeliversStraight()) straightLink_ = lapd;
  }
}

DispatchDSS1::~DispatchDSS1() {
  Trace(TRACE_TEXT, "Destructing %s (%p)", ObjectName(), this);
  seat_.Leave();
  // Both timers hold a plain pointer to this object, so they stop before its contents go.
  invokeTimer_.Stop();
  linkTimer_.Stop();
  // Invokes still waiting are released without being completed: nobody is told of an outcome while
  // the dispatcher is being destroyed.
  for (FacDescriptor*& invoke : invokes_) {
    if (invoke) invoke->Release();
    invoke = nullptr;
  }
}

const IEMap* DispatchDSS1::GetIEMap() const { return &kDispatchElementMap; }

// A dispatcher without a line counts as the user side.
bool DispatchDSS1::NetworkRole() const { return GetController() && GetController()->GetOption('D') != 0; }

// ---- the link ------------------------------------------------------------------------

// The link's message is counted off once acted on: until then what the
// link receives comes by message, behind it.
void DispatchDSS1::MessageProc(Message* message) {
  OnLinkEvent(message);
  if (straightLink_ && message->sender == static_cast<MsgTarget*>(straightLink_)) straightLink_->TookPost(this);
}

// What Dispatch::MessageProc does with the two messages (OnLinkEvent passes
// them on untouched). A frame's reader holds the dispatcher while it acts;
// a confirmation drops nothing.
void DispatchDSS1::TakeStraight(uint16_t code, Packet* packet) {
  if (code == MSG_DATA_IND) {
    OnFrame(packet);
  } else if (code == MSG_DATA_CONF) {
    ReleaseBusy();
  }
}

// No hold of its own: the drain delivering the message holds the
// dispatcher, the timer and SPID steps here cannot drop it, and
// Dispatch::MessageProc takes the hold the frames need.
void DispatchDSS1::OnLinkEvent(Message* message) {
  Controller* line = GetController();
  if (message->code == MSG_CONNECT_IND && line) {
    const uint32_t protocol = line->GetOption('B');
    if (line->GetOption('<') != 0) {
      // A primary-rate line's network restarts its channels first; a user
      // side gives it two seconds before the calls send.
      if (!NetworkRole()) {
        // The connect indication stops here and the base class does not see it. LinkReady reports
        // the link later, from this timer or from a restart message, whichever comes first.
        linkTimer_.Start(kLinkReadyWaitMs, this, &DispatchDSS1::LinkTimerCallback);
        return;
      }
    } else if (!NetworkRole() && protocol >= 13 && protocol <= 16 && line->GetOption('V') != 0) {
      // The count starts over with each new link. Here too the base class hears nothing until
      // LinkReady, which comes with the network's answer or after the last repeat.
      spidAttempts_ = 0;
      SpidStep();
      return;
    }
  } else if (message->code == MSG_DISCONNECT_IND) {
    // The wait or the registration belonged to the link that is gone: its
    // end must not take the link as ready.
    linkTimer_.Stop();
  }
  Dispatch::MessageProc(message);
}

void DispatchDSS1::LinkTimerCallback(void* self) {
  auto* dispatcher = static_cast<DispatchDSS1*>(self);
  // The timer has only a plain pointer; the hold keeps the dispatcher until the step is done.
  RefPtr<DispatchDSS1> hold(dispatcher);
  // One timer serves two waits, told apart by the count: 0 is the two-second wait of a
  // primary-rate line, which ends in LinkReady, and 1 to kSpidSends is a registration still
  // without an answer.
  if (dispatcher->spidAttempts_ > 0 && dispatcher->spidAttempts_ < kSpidSends + 1) {
    dispatcher->SpidStep();
  } else {
    dispatcher->LinkReady();
  }
}

void DispatchDSS1::SpidStep() {
  // Counted before the test: calls 1 to kSpidSends each send once, and the call after them stops
  // waiting for an answer and takes the link as ready.
  ++spidAttempts_;
  if (spidAttempts_ > kSpidSends) {
    LinkReady();
    return;
  }
  Controller* line = GetController();
  const uint8_t m = LineCallRefLength(line);
  // Laid out for two reference octets, both zero as the global reference. With m = 1 the message
  // type moves to index 3 and 4 octets are used; with m = 2 it stays at index 4 and all 5 are.
  uint8_t header[5] = {kProtocolDss1, m, 0, 0, kInformation};
  header[2 + m] = kInformation;
  XString frame = XString::FromBytes(header, 3u + m);
  // The value 1 selects the built-in SPID; any other value takes the one stored in the line's
  // options.
  if (line->GetOption('V') == 1) {
    frame.AppendStruct(kDefaultSpid);
  } else {
    const XString element = MakeIE(kIeSpid, line->GetOptionString(85));
    frame.Append(element.Data(), element.Length());
  }
  if (DataPacket* packet = MakePacket(nullptr, frame)) PostFrame(packet);
  linkTimer_.Start(kSpidRepeatMs, this, &DispatchDSS1::LinkTimerCallback);
}

void DispatchDSS1::LinkReady() {
  // Whichever wait is running ends first, so its timer cannot report the link as ready a second
  // time.
  linkTimer_.Stop();
  spidAttempts_ = 0;
  Dispatch::LinkReady();
}

// ---- received frames ----------------------------------------------------------------

void DispatchDSS1::OnFrame(Packet* frame) {
  if (frame && frame->Data()) ReceiveFrame(frame->Data(), frame->Length());
}

void DispatchDSS1::ResetReassembly() {
  // No continuation can match 0xFF: the remaining count has seven bits, so remaining + 1 is at
  // most 128.
  segmentsExpected_ = 0xFF;
  segmentType_ = 0xFF;
}

// Takes one segment. True comes only with the last one, and frame and length then describe the
// joined message in reassembly_, which stays valid until the next first segment overwrites it;
// false means that more is to come or that the segment was dropped. Example: segment octets 0x82,
// 0x01 and 0x00 are a first segment with two to follow, then one, then none, and the third call
// returns true.
bool DispatchDSS1::Reassemble(const FrameHeader& header, const uint8_t** frame, size_t* length) {
  const uint8_t* elements = *frame + header.elements;
  const size_t count = *length - header.elements;
  // The Segmented message element must be the first one, lie wholly inside the frame and hold the
  // two octets read below. The count is tested first so that its own two leading octets exist.
  if (count < 2 || elements[0] != kIeSegmentedMessage || elements[1] < 2 || 2u + elements[1] > count) return false;
  const uint8_t segment = elements[2];
  const uint8_t type = elements[3];
  const bool first = (segment & 0x80) != 0;
  const uint8_t remaining = segment & 0x7F;
  const uint8_t* rest = elements + 2 + elements[1];
  const size_t restLength = count - 2 - elements[1];
  const size_t headerLength = 3u + header.callRefLength;  // discriminator, M, value octets, type
  if (first) {
    segmentType_ = type;
    segmentCallRef_ = header.value;
    // The discriminator and the reference are copied as received, and the type of the whole
    // message takes the place of the segment type, so the joined frame reads like one that was
    // never split.
    std::memcpy(reassembly_, *frame, headerLength - 1);
    reassembly_[headerLength - 1] = type;
    segmentWrite_ = headerLength;
  } else if (uint32_t(remaining) + 1 != segmentsExpected_ || type != segmentType_ ||
             header.value != segmentCallRef_ || (*frame)[1] != reassembly_[1]) {
    // A gap, a repeated segment or a change of type or reference ends the collection; later
    // segments then fail as well until a new first one arrives.
    ResetReassembly();
    return false;
  }
  // The rest must fit behind what is already collected; a message that outgrows the buffer is
  // dropped as a whole.
  if (restLength > kReassemblySize - segmentWrite_) {
    ResetReassembly();
    return false;
  }
  std::memcpy(reassembly_ + segmentWrite_, rest, restLength);
  segmentWrite_ += restLength;
  // After the last segment this is 0, which no further continuation matches, since remaining + 1
  // is at least 1.
  segmentsExpected_ = remaining;
  if (remaining != 0) return false;
  *frame = reassembly_;
  *length = segmentWrite_;
  return true;
}

namespace {

// The header of SendReply, {M + 2, 08, M, the received call-reference
// octets}: only a global message or one for no call is answered by the
// dispatcher, so a frame for a call leaves it alone.
void FillReplyHeader(uint8_t (&replyHeader)[5], const FrameHeader& header) {
  // Example: with m = 2 and value 0x1234 the result is 04 08 02 12 34. With m = 1 and value 0x05
  // it is 03 08 01 05, and the fifth octet lies behind the counted length and is not sent.
  const uint8_t m = header.callRefLength;
  replyHeader[0] = static_cast<uint8_t>(2 + m);
  replyHeader[1] = kProtocolDss1;
  replyHeader[2] = m;
  replyHeader[3] = static_cast<uint8_t>(m == 2 ? header.value >> 8 : header.value);
  replyHeader[4] = static_cast<uint8_t>(header.value);
}

}  // namespace

void DispatchDSS1::ReceiveFrame(const uint8_t* frame, size_t length) {
  FrameHeader header;
  // Lengths go on as 16-bit numbers, so a longer frame is refused before the casts below could
  // shorten it.
  if (length > 0xFFFF || !ParseFrameHeader(frame, length, &header)) return;
  // Handling a frame may end the last call and with it the last other reference to this
  // dispatcher.
  RefPtr<DispatchDSS1> hold(this);
  if (header.messageType == kSegmentedMessage) {
    if (!Reassemble(header, &frame, &length)) return;
    // Only the type needs to change: the joined message has the same reference, and thus the same
    // header length, as its last segment.
    header.messageType = segmentType_;
  }
  const uint8_t* elements = frame + header.elements;
  // From here on the handlers get the length that TruncateElements returned, not the received one;
  // total is that length with the header added again.
  const auto elementLength = static_cast<uint16_t>(TruncateElements(elements, length - header.elements));
  const auto total = static_cast<uint16_t>(header.elements + elementLength);

  // Zero apart from the flag is the global reference: the message concerns the interface and not
  // one call.
  if (header.Bare() == 0) {
    FillReplyHeader(replyHeader_, header);
    OnGlobalMessage(header.messageType, elements, elementLength);
    return;
  }
  if (RefPtr<CallRef> call = FindCall(header.value)) {
    call->OnMessage(header.Key(), frame, total);
    return;
  }
  // Tried only after the dispatcher's own calls, since a terminal answering an offered call has no
  // leg here yet. True means that the line has such a call, even if no leg could be made, and then
  // no reply is sent.
  if (GetDss1NetworkCalls().ToNewLeg(this, header.value, header.Key(), frame, total)) return;
  FillReplyHeader(replyHeader_, header);
  OnUnassigned(header, frame, total);
}

void DispatchDSS1::OnGlobalMessage(uint8_t messageType, const uint8_t* elements, uint16_t length) {
  DispatchElements(*this, elements, length);
  switch (messageType) {
    case kRestart:
      OnRestart(elements, length);
      // Comes after the reply, so that the restart is answered before the calls take the link as
      // ready.
      LinkReady();
      break;
    case kRestartAcknowledge:
      LinkReady();
      break;
    case kInformation:
      // An Endpoint identifier is the network's answer to the SPID sent by SpidStep, so it ends
      // the registration.
      if (FindIE(elements, length, kIeEndpointId)) LinkReady();
      break;
    default:
      break;
  }
}

void DispatchDSS1::OnRestart(const uint8_t* elements, uint16_t length) {
  // The answer goes back with the flag of the answering side.
  if (replyHeader_[2] > 0) replyHeader_[3] |= 0x80;
  const uint8_t* indicator = FindIE(elements, length, kIeRestartIndicator);
  if (indicator == nullptr || indicator[0] == 0) {
    SendReplyStruct(kStatusNull, true);
    return;
  }
  // The first octet is the length of the contents, so this index reads their last octet; with a
  // length of 1 that is indicator[1].
  const uint8_t classOctet = indicator[indicator[0]];
  XString body = XString::FromBytes(&kRestartAcknowledge, 1);
  // Class 0 restarts the channels that are named, so a Channel identification is required and goes
  // back as received. Other classes mean whole interfaces and need none.
  if ((classOctet & 7) == 0) {
    const uint8_t* channel = FindIE(elements, length, kIeChannelId);
    if (channel == nullptr) {
      SendReplyStruct(kStatusNull, true);
      return;
    }
    const XString element = MakeIE(kIeChannelId, channel + 1, channel[0]);
    body.Append(element.Data(), element.Length());
  }
  // Class 0 is written back as 0x80 whatever its other bits were; another class octet, such as
  // 0x87 for all interfaces, goes back unchanged.
  const uint8_t restart[] = {static_cast<uint8_t>(kIeRestartIndicator), 0x01,
                             static_cast<uint8_t>((classOctet & 7) == 0 ? 0x80 : classOctet)};
  body.Append(restart, sizeof restart);
  SendReply(body.Data(), body.Length(), true);
}

void DispatchDSS1::OnUnassigned(const FrameHeader& header, const uint8_t* frame, uint16_t length) {
  // Replies go with the flag of the other side of the call reference.
  if (replyHeader_[2] > 0) replyHeader_[3] ^= 0x80;
  const uint8_t* elements = frame + header.elements;
  const auto elementLength = static_cast<uint16_t>(length - header.elements);
  const bool flag = header.Flag();
  const Dss1NetworkCalls& network = GetDss1NetworkCalls();
  auto newNetworkCall = [&]() {
    // The reference keeps the new call alive through its first message. When no creator is
    // installed, or it makes no call, the message is dropped without a reply.
    RefPtr<CallRef> call = network.createCall ? network.createCall(GetController(), this, header.value) : nullptr;
    if (call) call->OnMessage(header.Key(), frame, length);
  };
  switch (header.messageType) {
    case kSetup:
      // A set flag says that this side chose the reference, which cannot be so for a call the peer
      // is just opening.
      if (flag) return;
      // Both roles need the Bearer capability. Only the user role also insists on a Channel
      // identification, since there the network assigns the channel.
      if (!CheckComprehension(elements, elementLength) || !FindIE(elements, elementLength, kIeBearerCapability)) {
        SendReleaseComplete(kCauseMandatoryMissing);
      } else if (NetworkRole()) {
        newNetworkCall();
      } else if (!FindIE(elements, elementLength, kIeChannelId)) {
        SendReleaseComplete(kCauseMandatoryMissing);
      } else {
        auto* call = new (MORVANE_HERE) ExternalDSS1(GetController(), this, header.value);
        if (call == nullptr) return;
        RefPtr<CallRef> hold(call);
        // A call that found no place for its value never sees the message: it gives up the
        // reference it holds on itself, and the hold lets go of it at the end of the block.
        if (call->Registered()) {
          call->OnMessage(header.Key(), frame, length);
        } else {
          call->DropOwnReference();
        }
      }
      return;
    case kResume:
    case kRegister:
      // Any value the terminal chose (the flag clear) opens a new call; on
      // two-octet call references that includes 0x0080-0x7FFF.
      if (!flag && NetworkRole()) {
        newNetworkCall();
      } else {
        SendReleaseComplete(kCauseInvalidCallRef);
      }
      return;
    case kStatus:
      // State 0 means that the peer has no call either, so both sides agree and nothing is sent.
      // Any other state is cleared with a RELEASE COMPLETE.
      if (GetCallState(elements, elementLength) != 0) SendReleaseComplete(kCauseNotCompatible);
      return;
    case kRelease:
      if (!flag) {
        SendReplyStruct(kReleaseCompletePlain, false);
      } else {
        SendReleaseComplete(kCauseInvalidCallRef);
      }
      return;
    // Not answered: replying to a RELEASE COMPLETE with another could keep two sides answering
    // each other.
    case kReleaseComplete:
      return;
    default:
      SendReleaseComplete(kCauseInvalidCallRef);
      return;
  }
}

// Depends on replyHeader_, which ReceiveFrame has filled from the frame being answered and whose
// flag OnRestart or OnUnassigned has already set for the answering side.
void DispatchDSS1::SendReply(const uint8_t* body, size_t bodyLength, bool front) {
  XString frame = XString::FromStruct(replyHeader_);
  if (!frame.Append(body, bodyLength)) return;
  if (DataPacket* packet = MakePacket(nullptr, frame)) SendFrame(packet, front);
}

void DispatchDSS1::SendReplyStruct(const uint8_t* bodyStruct, bool front) {
  const XString body = CopyTemplate(bodyStruct);
  SendReply(body.Data(), body.Length(), front);
}

void DispatchDSS1::SendReleaseComplete(uint8_t causeOctet) {
  // The template is shared, so the cause goes into a copy. Counted from the message type, the
  // cause is at offset 4.
  XString body = CopyTemplate(kReleaseCompleteWithCause);
  *body.GetWritable(4) = causeOctet;
  SendReply(body.Data(), body.Length(), false);
}

// ---- calls and call-independent messages ------------------------------------------------

CallRef* DispatchDSS1::CreateCallRef() {
  // The value -1 leaves the choice of a reference to the table. A call that got none is given up,
  // and the caller sees null.
  auto* call = new (MORVANE_HERE) ExternalDSS1(GetController(), this, -1);
  if (call == nullptr) return nullptr;
  if (!call->Registered()) {
    call->DropOwnReference();
    return nullptr;
  }
  return call;
}

uint32_t DispatchDSS1::InfoReq(const XString& elements) {
  // A reference length of 0 is the dummy call reference, which lets a FACILITY travel outside any
  // call.
  static const uint8_t kHeader[] = {kProtocolDss1, 0x00, kFacility};
  XString frame = XString::FromBytes(kHeader, sizeof kHeader);
  if (!frame.Append(elements.Data(), elements.Length())) return 0x1008;  // out of resources
  if (DataPacket* packet = MakePacket(nullptr, frame)) SendFrame(packet, false);
  return 0;
}

namespace {

// Every registered application in map order, each made current while `run`
// runs. Applications may go while it runs: each step looks for the first
// key above the last one handled.
template <typename Run>
void ForEachApplication(Run run) {
  // Each step changes the current application; the frame pushed here lets PopContext bring back
  // the caller's context at the end.
  ContextFrame frame;
  PushContext(&frame);
  uint64_t last = 0;
  // Lets the first step accept a key of 0, which a comparison with last alone would pass over.
  bool started = false;
  for (;;) {
    RefPtr<Application> application;
    {
      // The lock covers the search only. The reference taken under it keeps the application alive
      // while run works without the lock.
      DriverLockGuard lock;
      // The search begins at the front each time, because a node remembered from the last step may
      // be gone by now. With keys 3, 7 and 9 and 7 just handled, it passes 3 and 7 and takes 9,
      // also when 7 has left meanwhile.
      for (OrderedMap::Node* it = ApplicationMap.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
        if (started && it->key <= last) continue;
        last = it->key;
        application = dynamic_cast<Application*>(static_cast<ApplicationEvents*>(it->value));
        break;
      }
    }
    if (!application) break;
    started = true;
    SetContextApplication(application.get());
    run(application.get());
  }
  PopContext(&frame);
}

}  // namespace

void DispatchDSS1::BroadcastElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t*, uint16_t) {
  Controller* line = GetController();
  if (line == nullptr) return;
  // The frame belongs to no call, so the element is offered to the registered applications and not
  // to one PLCI.
  ForEachApplication([&](Application* application) {
    InfoRecord info;
    info.coding = kCodingEtsi;
    info.maskBit = maskBit;
    info.infoNumber = key;
    // The element's one length octet (0xFF is 255 octets, not a long struct).
    info.contents = element ? XString::FromBytes(element + 1, element[0]) : XString();
    application->InfoInd(line, line->CapiNumber(), &info);
  });
}

namespace {

// The octets of an element's contents that lie inside the message area.
size_t ReadableFrom(const uint8_t* element, const uint8_t* area, uint16_t length) {
  // An element outside the area counts as 0 octets, which the callers take as nothing to decode.
  // Example: in an area of 20 octets, an element at offset 5 leaves 15.
  if (element == nullptr || area == nullptr || element < area || element >= area + length) return 0;
  return static_cast<size_t>(area + length - element);
}

}  // namespace

void DispatchDSS1::OnFacilityElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                                     uint16_t areaLength) {
  // The applications and the handlers called below may let go of this dispatcher.
  RefPtr<DispatchDSS1> hold(this);
  BroadcastElement(key, maskBit, element, area, areaLength);
  // The decoder is bounded by the end of the message and not by the element's own length octet
  // alone.
  const size_t available = ReadableFrom(element, area, areaLength);
  if (available == 0) return;
  ComponentIterator iterator;
  ComponentIterator::Init(&iterator, element, available);
  while (iterator.Next()) {
    // An invoke goes to the operation handlers, and one without an operation index gets no more
    // than the broadcast above. Every other component is offered to the invokes waiting for an
    // answer.
    if (iterator.componentTag == kTagInvoke) {
      if (iterator.operationIndex >= 0) OnInvokeComponent(iterator, area, areaLength);
    } else {
      CompleteInvoke(iterator);
    }
  }
}

void BroadcastEventDSS1V(DispatchDSS1* dispatcher, FacDescriptor* descriptor, uint16_t selector, uint16_t function,
                         uint32_t value, const char* format, const CapiArg* args, size_t argCount) {
  XString parameters;
  Controller* line = dispatcher ? dispatcher->GetController() : nullptr;
  // The parameters are formatted once and every application gets a view of the same string, which
  // outlives the loop.
  if (line != nullptr && parameters.FormatV(format ? format : "", args, argCount)) {
    const std::span<const uint8_t> data(parameters.Data(), parameters.Length());
    ForEachApplication([&](Application* application) {
      application->DispatchEvent(descriptor, selector, function, line, value, data);
    });
  } else if (line != nullptr) {
    // Without memory for the parameters the applications would get a
    // shortened indication; they get none.
    Trace(TRACE_TEXT, "BroadcastEventDSS1: no memory for the parameters of %p", descriptor);
  }
  // This function uses up the caller's reference on each path, also without a line or without
  // memory; the caller must not touch the descriptor afterwards unless it holds another.
  if (descriptor) descriptor->Release();
}

// ---- received invocations ------------------------------------------------------------

const OperationMapRow* FindOperation(const OperationMap* map, const ComponentIterator& invoke) {
  // The sign is tested before the cast, which would turn an index of -1 into 65535.
  if (map == nullptr || invoke.componentTag != kTagInvoke || invoke.operationIndex < 0) return nullptr;
  return map->Find(static_cast<uint16_t>(invoke.operationIndex));
}

// The dispatcher is remembered as a number together with its serial, and no reference to it is
// taken, so an unanswered invocation does not keep the dispatcher alive.
InvocationDescriptor::InvocationDescriptor(uint16_t selector, uint16_t function, Dispatch* dispatcher,
                                           uint16_t operationIndex, uint16_t invokeId)
    : FacDescriptor(selector, function, reinterpret_cast<uintptr_t>(dispatcher), operationIndex, invokeId),
      serial_(dispatcher ? dispatcher->Serial() : 0) {}

Dispatch* InvocationDescriptor::LivingDispatcher() const {
  // The address alone would not do, since a new dispatcher may be built where an old one was; the
  // serial tells the two apart.
  return Dispatch::FindLiving(reinterpret_cast<const void*>(Request()), serial_);
}

Dispatch* InvocationDescriptor::DispatcherOf(RefObject* descriptor) {
  // The cast gives null for a descriptor of another kind and for a null one, so the caller may
  // pass either.
  auto* invocation = dynamic_cast<InvocationDescriptor*>(descriptor);
  return invocation ? invocation->LivingDispatcher() : nullptr;
}

void DispatchDSS1::OnInvokeComponent(const ComponentIterator& invoke, const uint8_t* area, uint16_t areaLength) {
  if (const OperationMapRow* row = FindOperation(GetOperationMap(), invoke)) row->handler(*this, invoke, area, areaLength);
}

// ---- invocations waiting for their answer -----------------------------------------------

bool DispatchDSS1::RegisterInvoke(const uint8_t* facility, FacDescriptor* descriptor) {
  // Stands for no id found. It lies above the slots, so an element that cannot be read and an id
  // that is too large take the same way out.
  uint16_t id = 0xFFFF;
  // The first octet counts the identifier, the length octet and the contents. Example: a first
  // octet of 9 allows an element length of up to 7.
  if (facility != nullptr && facility[0] >= 2 && facility[1] == kFacilityIdentifier &&
      facility[2] <= facility[0] - 2) {
    const uint8_t* element = facility + 2;
    const uint8_t* component = FindComponent(element);
    if (component != nullptr && component[0] == kTagInvoke && GetOperationIndex(element) != kNoOperation)
      id = GetInvokeId(element);
  }
  if (id >= kInvokeSlots) {
    if (descriptor) descriptor->Release();
    return false;
  }
  // The entry's old invocation is over: an answer to the id now belongs to
  // the new one, so the old one ends as if unanswered.
  if (FacDescriptor* old = TakeInvoke(id)) old->Complete(GetController(), kInfoSupplTimeout, {});
  if (descriptor == nullptr) return true;
  descriptor->StartSupervision(GetTickMs(), kInvokeSupervisionMs);
  invokes_[id] = descriptor;
  // Each filled slot counts as one use of the dispatcher, and TakeInvoke gives that use back, so a
  // slot must not be emptied without it.
  AddBusy();
  // A timer that is already running ends no later than this invoke needs; OnInvokeTimer then
  // starts it again for whatever is still waiting.
  invokeTimer_.StartIfIdle(kInvokeSupervisionMs, this, &DispatchDSS1::InvokeTimerCallback);
  return true;
}

// Hands the descriptor to the caller, who must complete or release it. The slot is emptied before
// that, so code run by the completion can register the same id again.
FacDescriptor* DispatchDSS1::TakeInvoke(uint16_t invokeId) {
  if (invokeId >= kInvokeSlots) return nullptr;
  FacDescriptor* descriptor = invokes_[invokeId];
  invokes_[invokeId] = nullptr;
  if (descriptor) ReleaseBusy();
  return descriptor;
}

// True means that the component was an answer with an id in range, even if nothing waited under
// it; ManagerDSS1 then does not report the element.
bool DispatchDSS1::CompleteInvoke(const ComponentIterator& component) {
  const uint8_t tag = component.componentTag;
  if (tag != kTagReturnResult && tag != kTagReturnError && tag != kTagReject) return false;
  if (component.invokeId < 0 || component.invokeId >= int16_t(kInvokeSlots)) return false;
  RefPtr<DispatchDSS1> hold(this);
  if (FacDescriptor* descriptor = TakeInvoke(uint16_t(component.invokeId))) {
    // An end that does not lie behind the start counts as empty contents, where a plain
    // subtraction would give a huge length.
    const size_t length =
        component.componentEnd > component.component ? size_t(component.componentEnd - component.component) : 0;
    descriptor->Complete(GetController(), component.code, std::span<const uint8_t>(component.component, length));
  }
  return true;
}

bool DispatchDSS1::CompleteInvokeOf(uint16_t invokeId, const FacDescriptor* expected, uint32_t value) {
  // The id may have been used again since the caller registered. The slot is touched only while it
  // holds the expected descriptor, and that pointer is compared here without being read.
  if (expected == nullptr || invokeId >= kInvokeSlots || invokes_[invokeId] != expected) return false;
  RefPtr<DispatchDSS1> hold(this);
  if (FacDescriptor* descriptor = TakeInvoke(invokeId)) descriptor->Complete(GetController(), value, {});
  return true;
}

FacDescriptor* DispatchDSS1::PendingInvoke(uint16_t invokeId) const {
  // The pointer is borrowed: the slot keeps its reference, and the descriptor may go with the next
  // completion.
  return invokeId < kInvokeSlots ? invokes_[invokeId] : nullptr;
}

uint32_t DispatchDSS1::PendingInvokeCount() const {
  uint32_t count = 0;
  for (const FacDescriptor* descriptor : invokes_) count += descriptor != nullptr;
  return count;
}

void DispatchDSS1::InvokeTimerCallback(void* self) { static_cast<DispatchDSS1*>(self)->OnInvokeTimer(); }

void DispatchDSS1::OnInvokeTimer() {
  RefPtr<DispatchDSS1> hold(this);
  const uint32_t now = GetTickMs();
  // Holds the shortest time left, with 0 for nothing waiting. With invokes due in 700 and 300 ms
  // the timer starts again with 300.
  uint32_t nearest = 0;
  for (uint16_t id = 0; id < kInvokeSlots; ++id) {
    FacDescriptor* descriptor = invokes_[id];
    if (descriptor == nullptr) continue;
    uint32_t remaining = 0;
    if (!descriptor->Expired(now, &remaining)) {
      if (nearest == 0 || remaining < nearest) nearest = remaining;
      continue;
    }
    // Emptied before the completion, which may register a new invoke under this same id. The loop
    // reads each slot as it gets there, so one placed in a higher slot is still counted in this
    // pass.
    TakeInvoke(id);
    descriptor->Complete(GetController(), kInfoSupplTimeout, {});
  }
  // Restarted, not only started when idle: an invocation registered by a
  // completion above may have started it with a full second meanwhile.
  if (nearest != 0) invokeTimer_.Start(nearest, this, &DispatchDSS1::InvokeTimerCallback);
}

// ---------------------------------------------------------------------------
// ManagerDSS1

const uint8_t ManagerDSS1::kReleaseCompleteTemplate[] = {0x05, kReleaseComplete, 0x08, 0x02, 0x80, 0x00};

namespace {

// A report row under its own mask bit.
template <auto Handler>
constexpr IEMapRow ReportUnder(uint16_t key, int16_t maskBit) {
  // The last value is a mask of the bits the handler reports under: bit 7 gives 0x80. Progress
  // reports under two bits and so spells out its own mask, 0x210.
  return ReportRow<Handler>(key, maskBit, 1u << maskBit);
}

// Facility has a plain row without such a mask, because handling its components does work beyond
// the report.
constexpr IEMapRow kCallElementRows[] = {
    ReportUnder<&ManagerDSS1::ReportElement>(kIeCause, 0),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeDateTime, 1),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeDisplay, 2),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeUserUser, 3),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeCallingNumber, 7),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeCalledNumber, 7),
    ReportUnder<&ManagerDSS1::ReportChannel>(kIeChannelId, 8),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeRedirectingNumber, 10),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeRedirectionNumber, 10),
    ReportUnder<&ManagerDSS1::ReportSendingComplete>(kIeSendingComplete, 12),
    // Reported as a progress and, for the clearing it may announce, under 9.
    ReportRow<&ManagerDSS1::ReportProgress>(kIeProgress, 4, 1u << 4 | 1u << 9),
    ReportUnder<&ManagerDSS1::ReportElement>(kIeNotification, 4),
    IERow<&ManagerDSS1::OnFacilityElement>(kIeFacility, 5),
};
constinit const IEMap kCallElementMap{&Layer3Object::kEmptyIEMap, kCallElementRows};

// The info-mask bit under which a received message type is reported, or -1.
int16_t MessageMaskBit(uint8_t messageType) {
  switch (messageType) {
    case kAlerting:
    case kCallProceeding:
    case kProgress:
    case kConnect:
    case kSetupAcknowledge:
    case kConnectAcknowledge:
      return 4;
    case kUserInformation:
      return 3;
    case kDisconnect:
    case kRelease:
    case kReleaseComplete:
      return 9;
    // Such a type is not reported itself, though ReportMessage still goes through its elements.
    default:
      return -1;
  }
}

}  // namespace

ManagerDSS1::ManagerDSS1(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name)
    : CallRef(controller, name), dispatcher_(dispatcher) {
  int32_t key = -1;
  if (dispatcher_) {
    // With a dispatcher the reference comes from that dispatcher's table, otherwise from the one
    // shared by the whole line. Either way a value of -1 asks for a free one and a negative key
    // means failure.
    key = dispatcher_->AddCallRef(value, this);
  } else if (controller) {
    callRefTable_ = CallRefTable::Get(controller, "ManagerDSS1");
    if (callRefTable_) key = callRefTable_->AllocValue(value, this);
  }
  registered_ = key >= 0;
  // A call that could not be registered still gets a key for its header: the value asked for, or 0
  // when it was to be chosen. Registered() tells the creator to drop it.
  const auto registeredKey = static_cast<uint16_t>(registered_ ? key : (value < 0 ? 0 : value));
  SetCallRefKey(registeredKey);
  // The header carries the key with the flag turned over, as sent frames need the opposite flag to
  // received ones. With a flag mask of 0x81, the AND leaves 0x80 and key 0x05 is sent as 0x85.
  const uint16_t flagBit = static_cast<uint16_t>((controller ? controller->CallRefWord() : 0x81) & 0x8080);
  SetHeader(kProtocolDss1, LineCallRefLength(controller), static_cast<uint16_t>(flagBit ^ registeredKey));
}

ManagerDSS1::~ManagerDSS1() {
  ReleaseChannel();
  Unregister();
}

// A call may stand in both places, when one from the line's table has moved to a dispatcher, so
// both entries are given up. The flag makes a second call do nothing.
void ManagerDSS1::Unregister() {
  if (!registered_) return;
  registered_ = false;
  if (callRefTable_) callRefTable_->FreeValue(FlaggedCallRef());
  if (dispatcher_) dispatcher_->RemoveCallRef(FlaggedCallRef(), this);
}

bool ManagerDSS1::MoveToDispatcher(Dispatch* dispatcher) {
  if (dispatcher == nullptr || dispatcher == dispatcher_.get()) return false;
  // The old entry goes while dispatcher_ still names the one that holds it.
  if (registered_ && dispatcher_) dispatcher_->RemoveCallRef(FlaggedCallRef(), this);
  dispatcher_ = dispatcher;
  // The call keeps its key on the new dispatcher. The return value tells only that the dispatcher
  // changed; whether it took the key is in registered_.
  registered_ = dispatcher_->AddCallRef(CallRefKey(), this) >= 0;
  return true;
}

// The caller receives the call's own reference and decides how long the dispatcher lives. From
// then on the call has no link and its sends do nothing.
RefPtr<Dispatch> ManagerDSS1::TakeDispatcher() {
  RefPtr<Dispatch> dispatcher = std::move(dispatcher_);
  if (dispatcher && registered_) {
    dispatcher->RemoveCallRef(FlaggedCallRef(), this);
    // The call still counts as registered when its value is also held in the line's table, so that
    // Unregister frees it there.
    registered_ = static_cast<bool>(callRefTable_);
  }
  return dispatcher;
}

void ManagerDSS1::TellEveryPlci(uint16_t flag, CauseRecord cause) {
  if (PLCI* bound = BoundPlci()) TellDisconnect(bound, cause, flag);
  TellOfferedPlcis(cause, flag);
}

uint8_t ManagerDSS1::CallRefLength() const { return LineCallRefLength(GetController()); }

uint32_t ManagerDSS1::LineOption(char option) const { return GetController() ? GetController()->GetOption(option) : 0; }

const IEMap* ManagerDSS1::GetIEMap() const { return &kCallElementMap; }

namespace {

// A record without contents goes by the element form of InfoInd, which
// makes no empty string for a record that no PLCI wants.
constexpr const uint8_t* kNoContents = nullptr;

}  // namespace

void ManagerDSS1::ReportMessage(uint16_t key, const uint8_t* area, uint16_t length) {
  DispatchIEsFor(area, length, nullptr);
  const auto type = static_cast<uint8_t>(key);
  const int16_t bit = MessageMaskBit(type);
  // Bit 15 marks the number as a message type and not an element: ALERTING, type 0x01, is reported
  // as 0x8001. It comes after the elements of the same message.
  if (bit >= 0) InfoInd(kCodingEtsi, bit, 0x8000 | type, kNoContents);
}

void ManagerDSS1::ReportElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t*, uint16_t) {
  InfoInd(kCodingEtsi, maskBit, key, element);
}

void ManagerDSS1::ReportChannel(uint16_t key, int16_t maskBit, const uint8_t*, const uint8_t*, uint16_t) {
  // The call's own channel, not what the peer wrote.
  if (WantsInfo(kCodingEtsi, maskBit)) InfoInd(kCodingEtsi, maskBit, key, BuildChannelId());
}

void ManagerDSS1::ReportSendingComplete(uint16_t key, int16_t maskBit, const uint8_t*, const uint8_t*, uint16_t) {
  InfoInd(kCodingEtsi, maskBit, key, kNoContents);
}

void ManagerDSS1::ReportProgress(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t*, uint16_t) {
  InfoInd(kCodingEtsi, maskBit, key, element);
  InfoInd(kCodingEtsi, 9, key, element);
}

namespace {

// Each name operation stands here twice, plain and with the offset added, so that both codings
// reach the same handler.
constexpr OperationMapRow kCallOperationRows[] = {
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpCallingName),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpCalledName),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpConnectedName),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpBusyName),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpCallingName + kQsigLocalOffset),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpCalledName + kQsigLocalOffset),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpConnectedName + kQsigLocalOffset),
    OperationRow<&ManagerDSS1::OnNameInvoke>(kOpBusyName + kQsigLocalOffset),
};

// Invoke problem "unrecognised operation": tag [1], value 1.
constexpr uint8_t kInvokeProblemTag = 0x81;
constexpr uint8_t kUnrecognisedOperation = 1;

}  // namespace

constinit const OperationMap ManagerDSS1::kOperationMap{nullptr, kCallOperationRows};

const OperationMap* ManagerDSS1::GetOperationMap() const { return &kOperationMap; }

void ManagerDSS1::OnNameInvoke(const ComponentIterator& invoke, const uint8_t*, uint16_t) {
  // The name is decoded only when somebody wants info bit 13.
  if (invoke.ArgumentLength() == 0 || !WantsInfo(kCodingEtsi, 13)) return;
  NameRecord name;
  const uint8_t* behind = DecodeName(&name, invoke.argument, invoke.componentEnd);
  // DecodeName returns the position behind what it read. Null or no progress means that the
  // argument is not a name, and nothing is reported.
  if (behind == nullptr || behind == invoke.argument) return;
  // The octet before the argument is the last of the operation value, which
  // names the party (calling, called, connected, busy).
  InfoInd(kCodingEtsi, 13, 0x4002, NameToStruct(name, invoke.argument[-1]));
}

void ManagerDSS1::OnFacilityElement(uint16_t key, int16_t maskBit, const uint8_t* element, const uint8_t* area,
                                    uint16_t length) {
  // An operation handler or a completed invoke may let go of this call.
  RefPtr<ManagerDSS1> hold(this);
  // One component is enough to keep the whole element from the applications: an answer to an
  // invoke id of the dispatcher, or an invoke that OnInvokeComponent turned down. The remaining
  // components are still worked through.
  bool report = true;
  if (const size_t available = ReadableFrom(element, area, length)) {
    ComponentIterator iterator;
    ComponentIterator::Init(&iterator, element, available);
    while (iterator.Next()) {
      if (iterator.componentTag == kTagInvoke) {
        if (!OnInvokeComponent(iterator, area, length)) report = false;
        continue;
      }
      auto* dispatcher = dynamic_cast<DispatchDSS1*>(dispatcher_.get());
      // Without a DSS1 dispatcher there is nothing the answer could complete, and the element is
      // reported.
      if (dispatcher && dispatcher->CompleteInvoke(iterator)) report = false;
    }
  }
  if (report) InfoInd(kCodingEtsi, maskBit, key, element);
}

// Looks for the operation in the call's own map first, then turns it down if the line is set to do
// so, and only then offers it to the dispatcher. False asks the caller not to report the element.
bool ManagerDSS1::OnInvokeComponent(const ComponentIterator& invoke, const uint8_t* area, uint16_t length) {
  if (const OperationMapRow* row = FindOperation(GetOperationMap(), invoke)) {
    row->handler(*this, invoke, area, length);
    return true;
  }
  if (LineOption('X') != 0 && invoke.interpretation != 0) {
    // Nobody here knows the operation and the peer asked for a reject.
    if (DispatchPlci() == nullptr) {
      const XString reject = FacilityBuffer::Element(EncodeReject(invoke, kUnrecognisedOperation, kInvokeProblemTag));
      if (!reject.IsEmpty()) SendMessage(kFacility, reject);
    }
    // False whether or not a reject went out.
    return false;
  }
  auto* dispatcher = dynamic_cast<DispatchDSS1*>(GetDispatcher());
  if (dispatcher != nullptr && invoke.operationIndex >= 0) {
    // The handler may make the call give up its dispatcher while that dispatcher is still working.
    RefPtr<DispatchDSS1> holdDispatcher(dispatcher);
    dispatcher->OnInvokeComponent(invoke, area, length);
  }
  return true;
}

// ---- sending ----------------------------------------------------------------------------

void ManagerDSS1::SendPieces(std::initializer_list<std::span<const uint8_t>> pieces) {
  SendPiecesOn(dispatcher_.get(), pieces);
}

std::span<const uint8_t> ManagerDSS1::HeaderSpan() const { return StructSpan(Header()); }

void ManagerDSS1::SendBody(const XString& body) { SendPieces({HeaderSpan(), StringSpan(body)}); }

void ManagerDSS1::SendFrameBytes(const XString& frame) { SendOn(dispatcher_.get(), frame); }

void ManagerDSS1::SendMessage(uint8_t messageType, const XString& elements) {
  SendMessageParts(messageType, StringSpan(elements));
}

void ManagerDSS1::SendWithCause(const uint8_t* templateStruct, uint8_t causeOctet, const XString& more) {
  SendWithCause(templateStruct, causeOctet, StringSpan(more));
}

void ManagerDSS1::SendWithCause(const uint8_t* templateStruct, uint8_t causeOctet, std::span<const uint8_t> more) {
  // The template is every call's: the cause goes into a copy of its first
  // five octets (message type and Cause element), the rest goes as it is.
  const std::span<const uint8_t> shape = StructSpan(templateStruct);
  uint8_t head[5] = {};
  const size_t headLength = std::min(shape.size(), sizeof head);
  if (headLength != 0) std::memcpy(head, shape.data(), headLength);
  // A shape with fewer than five octets has no place for a cause and is sent as it is. Example:
  // kReleaseCompleteTemplate with cause octet 0x90 goes out as the message type followed by 08 02
  // 80 90.
  if (headLength == sizeof head) {
    head[3] = 0x80;
    head[4] = causeOctet;
  }
  SendPieces({HeaderSpan(), {head, headLength}, shape.subspan(headLength), more});
}

// The cause octet is sent as given, so the caller must have set its top bit already.
void ManagerDSS1::SendStatusMessage(uint8_t causeOctet, uint8_t callState) {
  const uint8_t body[] = {kStatus, static_cast<uint8_t>(kIeCause), 0x02, 0x80, causeOctet,
                          static_cast<uint8_t>(kIeCallState), 0x01, callState};
  SendBody(XString::FromBytes(body, sizeof body));
}

// Finds the elements behind a header whose reference length is in the low four bits of the second
// octet; with one reference octet they begin at offset 4. On false the two outputs are left
// untouched.
bool ManagerDSS1::ElementsOf(const uint8_t* frame, uint16_t length, const uint8_t** elements, uint16_t* count) {
  if (frame == nullptr || length < 3) return false;
  const size_t header = 3u + (frame[1] & 0x0F);
  if (length < header) return false;
  *elements = frame + header;
  *count = static_cast<uint16_t>(length - header);
  return true;
}

void ManagerDSS1::PassToBoundPlci(const uint8_t* frame, uint16_t length) {
  if (PLCI* bound = BoundPlci()) {
    if (L3MessageSink sink = Dss1L3MessageSink()) sink(bound, frame, length);
  }
}

void ManagerDSS1::RunMessageEvent(const MessageEventIndex& events, uint16_t key, const uint8_t* elements,
                                  uint16_t count) {
  const uint16_t event = events.Find(key);
  // A message the table has no event for is answered with a STATUS and does not reach OnEvent.
  if (event == kNoEvent) {
    SendStatus(kCauseMessageUnknown);
    return;
  }
  OnEvent(event, count, count ? elements : nullptr);
}

// The bytes begin with the message type: the call's own header is put in front of them.
uint32_t ManagerDSS1::SendRawMessage(const uint8_t* bytes, uint16_t length) {
  if (bytes) SendPieces({HeaderSpan(), {bytes, length}});
  return 0;
}

// ---- SETUP ----------------------------------------------------------------------------------

void ManagerDSS1::ReadSetup(const SetupElements& setup, ServiceRecord* service, CallParams* params) {
  service->Init(2);
  service->bc = Contents(setup, kIeBearerCapability);
  service->llc = Contents(setup, kIeLlc);
  service->hlc = Contents(setup, kIeHlc);
  // Must follow the filling of bc, from which the flag is read.
  SetVoiceFlag(*service);
  params->keypad = Contents(setup, kIeKeypad);
  params->userUserData = Contents(setup, kIeUserUser);
  // The element has no contents, so its presence alone is the information.
  params->sendingComplete = setup.Find(kIeSendingComplete) != nullptr ? 1 : 0;
  params->facilityDataArray = FacilityRun(setup.Area(), setup.Length());
}

void ManagerDSS1::PresentIncomingParties(const SetupElements& setup, const NumberRecord& numbers) {
  // Read where it lies: the calling number is not kept as a string of its own.
  const std::span<const uint8_t> calling = StructSpan(setup.Find(kIeCallingNumber));
  SetPresentedNumber(&remoteParty, calling.data(), calling.size(), numbers.parties[NumberRecord::kCallingParty]);
  SetPresentedNumber(&localParty, numbers.numbers[NumberRecord::kCalledNumber],
                     numbers.parties[NumberRecord::kCalledParty]);
}

// The mirror of PresentIncomingParties: here the calling number belongs to the local party and the
// called number to the remote one.
void ManagerDSS1::PresentOutgoingParties(const NumberRecord& numbers) {
  SetPresentedNumber(&localParty, numbers.numbers[NumberRecord::kCallingNumber],
                     numbers.parties[NumberRecord::kCallingParty]);
  SetPresentedNumber(&remoteParty, numbers.numbers[NumberRecord::kCalledNumber],
                     numbers.parties[NumberRecord::kCalledParty]);
}

void ManagerDSS1::SetupOpening(ElementGather* setup, const ServiceRecord& service, const CallParams& params) const {
  static constexpr uint8_t kSetupType = kSetup;
  static constexpr uint8_t kSendingCompleteOctet = kIeSendingComplete;
  const std::span<const uint8_t> header = HeaderSpan();
  setup->Bytes(header.data(), header.size());
  setup->Bytes(&kSetupType, 1);
  // A single octet without length or contents, so it is written as a byte and not through Element.
  // Q.931 puts it ahead of the Bearer capability.
  if (params.sendingComplete == 1) setup->Bytes(&kSendingCompleteOctet, 1);
  setup->Element(kIeBearerCapability, service.bc);
}

XString ManagerDSS1::SetupFacilities(const CallParams& params, const NumberRecord& numbers) {
  // Other lines send the application's facilities unchanged. Here the names follow them; the
  // builders give an empty string for a name that is missing.
  if (LineOption('B') != 9) return params.facilityDataArray;
  return Join({
      params.facilityDataArray,
      MakeIE(kIeFacility, BuildNameFacility(params.name)),
      MakeIE(kIeFacility, BuildPartyFacility(MapOperation(47), numbers.parties[NumberRecord::kCallingParty])),
      MakeIE(kIeFacility, BuildPartyFacility(MapOperation(48), numbers.parties[NumberRecord::kCalledParty])),
  });
}

void ManagerDSS1::SetupClosing(ElementGather* setup, const ServiceRecord& service, const CallParams& params,
                               const NumberRecord& numbers, const XString& called) const {
  // Q.931 wants the elements in ascending order of identifier, here from 0x6D up to 0x7E; an
  // element added later has to keep to that.
  setup->Element(kIeCallingSubaddress, numbers.numbers[NumberRecord::kCallingSubaddress]);
  setup->Element(kIeCalledNumber, called);
  setup->Element(kIeCalledSubaddress, numbers.numbers[NumberRecord::kCalledSubaddress]);
  setup->Element(kIeLlc, service.llc);
  setup->Element(kIeHlc, service.hlc);
  setup->Element(kIeUserUser, params.userUserData);
}

// ---- channel ----------------------------------------------------------------------------

size_t ManagerDSS1::WriteChannelId(uint8_t (&contents)[kMaxChannelIdContents]) const {
  return WriteChannelIdOf(channel_, contents);
}

size_t ManagerDSS1::WriteChannelIdOf(uint16_t channel, uint8_t (&contents)[kMaxChannelIdContents]) const {
  Controller* line = GetController();
  const bool primaryRate = line && line->GetOption('N') != 0;
  // kNoChannelNumber is no real channel, so it is passed on as it is and not translated by the
  // line.
  const uint16_t number = line && channel != kNoChannelNumber ? line->ChannelToNumber(channel) : channel;
  return WriteChannelIdContents(channel, primaryRate, number, contents);
}

XString ManagerDSS1::BuildChannelId() const {
  uint8_t contents[kMaxChannelIdContents];
  return XString::FromBytes(contents, WriteChannelId(contents));
}

// Without the contents as a string of their own: one allocation less.
XString ManagerDSS1::ChannelIdElement() const {
  const ChannelIdBytes element = ChannelIdElementBytes();
  return XString::FromBytes(element.bytes, element.size);
}

ManagerDSS1::ChannelIdBytes ManagerDSS1::ChannelIdElementBytes() const {
  uint8_t contents[kMaxChannelIdContents];
  const size_t length = WriteChannelId(contents);
  ChannelIdBytes element;
  // With no contents, no identifier and length octets are written either.
  if (length == 0) return element;
  element.bytes[0] = static_cast<uint8_t>(kIeChannelId);
  element.bytes[1] = static_cast<uint8_t>(length);
  std::memcpy(element.bytes + 2, contents, length);
  element.size = 2 + length;
  return element;
}

void ManagerDSS1::SetChannelNumber(uint16_t channel) {
  channel_ = channel;
  // Most calls never ask for the element: it is built on demand.
  elementChannel_ = channel;
  elementBuilt_ = false;
}

const XString& ManagerDSS1::ChannelElement() const {
  // A flag and not a test for an empty string, since the built contents may be empty themselves
  // and would then be built again each time.
  if (!elementBuilt_) {
    uint8_t contents[kMaxChannelIdContents];
    channelElement_ = XString::FromBytes(contents, WriteChannelIdOf(elementChannel_, contents));
    elementBuilt_ = true;
  }
  return channelElement_;
}

// Moves the call to the channel that a Channel identification asks for, if it can be had. The
// contents come without their length octet.
void ManagerDSS1::SelectChannel(const uint8_t* contents, size_t length, bool mapped) {
  Controller* line = GetController();
  if (line == nullptr || contents == nullptr || length == 0) return;
  // The low two bits choose: 0 is no channel and changes nothing, 3 is any channel, and the others
  // name one. Bit 0x08 makes the choice exclusive. Example: 0x89 asks for the first B-channel and
  // no other, while 0x83 takes any.
  const uint8_t selection = contents[0] & 3;
  if (selection == 0) return;
  uint16_t wanted = kNoChannelNumber;
  if (selection == 3) {
    // Any channel will do, so the one the call already has satisfies the request.
    if (channel_ != kNoChannelNumber) return;
  } else {
    wanted = line->NumberToChannel(ChannelIdNumber(contents, length), mapped);
    // The call has this channel already; allocating it again would ask for one that the call
    // itself occupies.
    if (wanted == channel_) return;
  }
  const uint16_t granted = line->AllocateChannel(wanted, (contents[0] & 8) != 0);
  // A refusal only sets the mark; the call keeps the channel it had.
  if (granted == kNoChannelNumber) {
    channelUnavailable_ = 1;
    return;
  }
  // A number the call held without a channel object would otherwise stay
  // busy for good once the call moves to another one.
  const uint16_t old = channel_;
  SetChannelNumber(granted);
  channelUnavailable_ = 0;
  if (bChannel_) {
    bChannel_->SetSlot(granted);
  } else if (old != kNoChannelNumber && old != granted) {
    line->UnbindChannel(old, nullptr);
  }
}

void ManagerDSS1::SelectGivenChannel(const CallParams& params) {
  // The identification counts only when the application chose that way of giving a channel.
  if (params.bChannelOperation == CallParams::kChannelIdentification && !params.channelId.IsEmpty()) {
    SelectChannel(params.channelId.Data(), params.channelId.Length(), false);
  }
}

void ManagerDSS1::ReleaseChannel() {
  Controller* line = GetController();
  // The local reference keeps the channel alive to the end of the block, while bChannel_ is
  // emptied first, so that whatever runs during the disconnect finds the call without a channel.
  if (RefPtr<BChannel> channel = bChannel_) {
    bChannel_.Reset();
    SetTraceAddresses(channel.get(), 4, XString(), XString(), 0, XString());
    channel->DisconnectSwitching();
    if (line) line->FreeBChannel(channel.get());
  }
  // Needed also when there was no channel object, as the number alone can be held. Resetting it
  // afterwards makes a second call do nothing.
  if (line && channel_ != kNoChannelNumber) line->UnbindChannel(channel_, nullptr);
  channel_ = kNoChannelNumber;
}

PhysicalLayer* ManagerDSS1::GetChannel(uint16_t) { return bChannel_.get(); }

void ManagerDSS1::SetVoiceFlag(const ServiceRecord& service) {
  // The mask makes speech (0x80) and 3.1 kHz audio (0x90) both 0, so both are voice, while
  // unrestricted data (0x88) gives 8 and is not. An absent capability is tested for separately, as
  // it must not pass for speech.
  const uint8_t capability = service.bc.CharAt(0) & 0x0F;
  voiceCall = !service.bc.IsEmpty() && capability <= 1 ? 1 : 0;
}

void ManagerDSS1::SetChannelTrace(uint32_t flags, uint32_t value, const XString& data) {
  if (!bChannel_) return;
  SetTraceAddresses(bChannel_.get(), flags, PartyNumberToDialString(localParty.number),
                    PartyNumberToDialString(remoteParty.number), value, data);
}

// ---- QSIG names ---------------------------------------------------------------------------

// A party record carries a received QSIG name in the fields that otherwise
// hold the host part of a SIP number, field for field: whether it was
// decoded, its kind, whether the name is there, the name, whether a
// character set is there, the character set.
NameRecord NameOfParty(const PartyRecord& party) {
  NameRecord name;
  name.decoded = static_cast<int32_t>(party.uriFlag);
  name.kind = static_cast<int32_t>(party.numberType);
  name.name.decoded = static_cast<int32_t>(party.hostFlag);
  name.name.string = party.host;
  name.characterSet.decoded = static_cast<int32_t>(party.filled);
  name.characterSet.value = static_cast<int32_t>(party.lastWord);
  return name;
}

namespace {

// The reverse of NameOfParty: both must pair the same fields, or a name stored here is read back
// wrongly.
void SetPartyName(PartyRecord* party, const NameRecord& name) {
  party->uriFlag = static_cast<uint32_t>(name.decoded);
  party->numberType = static_cast<uint32_t>(name.kind);
  party->hostFlag = static_cast<uint32_t>(name.name.decoded);
  party->host = name.name.string;
  party->filled = static_cast<uint32_t>(name.characterSet.decoded);
  party->lastWord = static_cast<uint32_t>(name.characterSet.value);
}

// The contents of a built Facility element (profile octet on), for MakeIE;
// empty when the build failed or made nothing.
XString FacilityContents(const uint8_t* built) {
  // The buffer is its total length, the identifier, the element length and the contents. A total
  // of 8 allows an element length of up to 6. The contents alone are returned because MakeIE
  // writes identifier and length again.
  if (built == nullptr || built[0] < 2 || built[2] > built[0] - 2) return XString();
  return XString::FromBytes(built + 3, built[2]);
}

// The party record a received name operation fills: the calling, called
// and connected name in either coding; -1 for every other operation.
int NamedParty(int16_t operationIndex) {
  switch (operationIndex) {
    case kOpCallingName:
    case kOpCallingName + kQsigLocalOffset: return NumberRecord::kCallingParty;
    case kOpCalledName:
    case kOpCalledName + kQsigLocalOffset: return NumberRecord::kCalledParty;
    case kOpConnectedName:
    case kOpConnectedName + kQsigLocalOffset: return NumberRecord::kConnectedParty;
    // The busy name ends here too: it is reported by OnNameInvoke but fills no party record.
    default: return -1;
  }
}

}  // namespace

XString ManagerDSS1::BuildPartyFacility(uint16_t operationIndex, const PartyRecord& party) {
  // The host field holds the name here, so an empty one means that there is nothing to send.
  if (party.host.IsEmpty()) return XString();
  return FacilityContents(EncodeNameInvoke(operationIndex, NameOfParty(party)));
}

XString ManagerDSS1::BuildNameFacility(const XString& name) {
  if (name.Length() <= 1) return XString();
  return FacilityContents(EncodeNameFromStruct(name, static_cast<int>(LineOption('P'))));
}

void ManagerDSS1::ExtractNames(const uint8_t* area, uint16_t length, NumberRecord* numbers) {
  ExtractNamesAt(FindIE(area, length, kIeFacility), area, length, numbers);
}

void ManagerDSS1::ExtractNamesAt(const uint8_t* facility, const uint8_t* area, uint16_t length,
                                 NumberRecord* numbers) {
  if (area == nullptr || numbers == nullptr) return;
  ComponentIterator iterator;
  ComponentIterator::InitOnFacility(&iterator, facility, area, length);
  while (iterator.Next()) {
    // A name arrives as the argument of an invoke; results, errors and rejects are passed over.
    if (iterator.componentTag != kTagInvoke) continue;
    const int party = NamedParty(iterator.operationIndex);
    if (party < 0 || iterator.ArgumentLength() == 0) continue;
    NameRecord name;
    const uint8_t* behind = DecodeName(&name, iterator.argument, iterator.componentEnd);
    // An argument that is not a name leaves the party as it was.
    if (behind == nullptr || behind == iterator.argument) continue;
    // When the facilities name the same party twice, the later name replaces the earlier one.
    SetPartyName(&numbers->parties[party], name);
  }
}

}  // namespace morvane
