/*
 * Carries the D-channel frames of a 1TR6 data link to the calls that own them and gives those
 * calls their shared behaviour. A received frame is parsed, its reply header is prepared, and it
 * then goes to the call with its call reference, to a new leg, to a newly built call or to a fixed
 * reply, tried in that order. Calls report elements and message types upwards and keep an
 * uncounted channel map in their dispatcher, so they have to leave that map before they go.
 * Install1tr6 has to run before the line's creators for this protocol lead here.
 */
#include "morvane/signalling/1tr6.h"

#include <cstring>

#include "morvane/adapter/controller.h"
#include "morvane/capi/plci.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/ext1tr6.h"
#include "morvane/signalling/int1tr6.h"

namespace morvane {

using namespace tr6;

namespace {

// The line's first Dispatch1TR6 and each by its data link; a dispatcher
// that cannot be built answers 0.
DispatchRegistryOf<Dispatch1TR6>& Registry() {
  static DispatchRegistryOf<Dispatch1TR6> registry(0);
  return registry;
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames and elements

bool tr6::ParseFrameHeader(const uint8_t* frame, size_t length, FrameHeader* header) {
  // With 41 01 05 05 the call-reference length m is 1, so value is 0x05, flagBit 0x80, messageType
  // 0x05 and elements 4. The header is written only after every length check has passed; on false
  // it keeps what it held.
  if (frame == nullptr || length < 2) return false;
  if (frame[0] != kProtocolRegistration && frame[0] != kProtocolCall) return false;
  const uint8_t m = frame[1];
  if (m > 2 || length < 3u + m) return false;
  header->discriminator = frame[0];
  header->callRefLength = m;
  header->value = 0;
  for (uint8_t i = 0; i < m; ++i) header->value = static_cast<uint16_t>(header->value << 8 | frame[2 + i]);
  header->flagBit = m == 0 ? 0 : (m == 1 ? 0x80 : 0x8000);
  header->messageType = frame[2 + m];
  header->elements = 3u + m;
  return true;
}

uint8_t FindEaz(const uint8_t* elements, size_t length, uint16_t key) {
  const uint8_t* element = FindIE(elements, length, key);
  // element[0] is the contents length, so element[2] is the second contents octet and may be read
  // only when that length is at least 2.
  if (element == nullptr || element[0] < 2) return '0';
  const uint8_t digit = element[2];
  return digit >= '0' && digit <= '9' ? digit : '0';
}

// ---------------------------------------------------------------------------
// Creation

Tr6NetworkCalls& GetTr6NetworkCalls() {
  static Tr6NetworkCalls calls;
  return calls;
}

ObjectOrInfo FindOrCreateDispatch1TR6(Controller* controller, const LinkAddress& address) {
  return Registry().FindOrCreate(controller, address);
}

ObjectOrInfo CreateCall1TR6(Controller* controller, const LinkAddress& address, uint32_t network) {
  return Registry().CreateCall(controller, address, network, GetTr6NetworkCalls().createCall);
}

void Install1tr6() {
  LineSignalling& line = GetLineSignalling();
  line.findOrCreateDispatch1TR6 = [](Controller* controller, const LinkAddress& address) {
    return TargetOrInfo::From<Dispatch1TR6>(FindOrCreateDispatch1TR6(controller, address));
  };
  line.createCall1TR6 = [](Controller* controller, const LinkAddress& address, uint32_t network) {
    return TargetOrInfo::From<CallRef>(CreateCall1TR6(controller, address, network));
  };
  Install1tr6Network();
}

// ---------------------------------------------------------------------------
// Dispatch1TR6

const uint8_t Dispatch1TR6::kRelAckNoChannel[] = {0x05, kRelAck, 0x08, 0x02, 0x80, 0xE0};
const uint8_t Dispatch1TR6::kStatusAck[] = {0x04, 0x64, 0x9E, 0x06, 0x00};
const uint8_t Dispatch1TR6::kCloseAck[] = {0x01, 0x77};

Dispatch1TR6* Dispatch1TR6::ForController(const Controller* controller) {
  return Registry().ForController(controller);
}

Dispatch1TR6* Dispatch1TR6::ForLinkId(uint32_t linkId) { return Registry().ForLinkId(linkId); }

int32_t Dispatch1TR6::RegisteredCount() { return Registry().Count(); }

Dispatch1TR6::Dispatch1TR6(Controller* controller, LayerObject* link)
    : RefObject("1TR6 Dispatch"), Dispatch(controller, link, "1TR6 Dispatch"), seat_(Registry(), this) {
  Trace(TRACE_TEXT, "Constructing Dispatch1TR6 %p", this);
}

Dispatch1TR6::~Dispatch1TR6() {
  Trace(TRACE_TEXT, "Destructing Dispatch1TR6 %p", this);
  seat_.Leave();
  // The entries are uncounted, so clearing the map releases no call.
  callsByChannel_.Clear();
  linkUpTimer_.Stop();
}

bool Dispatch1TR6::NetworkRole() const { return GetController() && GetController()->GetOption('D') != 0; }

void Dispatch1TR6::MessageProc(Message* message) {
  // Handling a message can drop the last other reference; this one keeps the dispatcher alive
  // until the method returns.
  RefPtr<Dispatch1TR6> hold(this);
  Controller* line = GetController();
  // The base class does not see this indication. The link counts as up only when the timer ends
  // and LinkUpTimerCallback calls LinkReady.
  if (message->code == MSG_CONNECT_IND && line && line->GetOption('<') != 0 && !NetworkRole()) {
    linkUpTimer_.Start(kLinkUpDelayMs, this, &Dispatch1TR6::LinkUpTimerCallback);
    return;
  }
  // The delay belonged to the link that is gone: its end must not take the
  // link as up.
  if (message->code == MSG_DISCONNECT_IND) linkUpTimer_.Stop();
  Dispatch::MessageProc(message);
}

void Dispatch1TR6::LinkUpTimerCallback(void* self) {
  auto* dispatcher = static_cast<Dispatch1TR6*>(self);
  RefPtr<Dispatch1TR6> hold(dispatcher);
  dispatcher->linkUpTimer_.Stop();
  dispatcher->LinkReady();
}

void Dispatch1TR6::OnFrame(Packet* frame) {
  if (frame && frame->Data()) ReceiveFrame(frame->Data(), frame->Length());
}

void Dispatch1TR6::ReceiveFrame(const uint8_t* frame, size_t length) {
  FrameHeader header;
  // Lengths are narrowed to 16 bits below, so a longer frame is refused here.
  if (length > 0xFFFF || !ParseFrameHeader(frame, length, &header)) return;
  RefPtr<Dispatch1TR6> hold(this);
  // The reply header is built before any routing because Reply reads it from the member. A frame
  // starting 41 01 05 gives 03 41 01 85: the length byte, the discriminator, M, and the reference
  // with its flag set, as the answer comes from the side that did not allocate the value. M is at
  // most 2, so five bytes suffice.
  replyHeader_[0] = static_cast<uint8_t>(2 + header.callRefLength);
  replyHeader_[1] = header.discriminator;
  replyHeader_[2] = header.callRefLength;
  std::memcpy(replyHeader_ + 3, frame + 2, header.callRefLength);
  if (header.callRefLength > 0) replyHeader_[3] |= 0x80;

  const uint8_t* elements = frame + header.elements;
  const auto elementLength = static_cast<uint16_t>(TruncateElements(elements, length - header.elements));
  const auto total = static_cast<uint16_t>(header.elements + elementLength);

  // The reference is looked up as received, flag included, so equal values allocated by the two
  // sides stay apart.
  if (RefPtr<CallRef> call = FindCall(header.value)) {
    call->OnMessage(header.Key(), frame, total);
    return;
  }
  const Tr6NetworkCalls& network = GetTr6NetworkCalls();
  if (network.ToNewLeg(this, header.value, header.Key(), frame, total)) return;
  // A set flag means the reference was allocated on this side. With no call owning it there is
  // nothing to continue, and such a frame must not start a call.
  if (header.Flag()) return;
  // In the network role a terminal's SETUP starts a call, and so does its
  // RES: the call asks the applications which of them holds the parked call.
  const auto startNetworkCall = [&] {
    // Without an installed creator the result is null and the frame is dropped.
    RefPtr<CallRef> call = network.createCall ? network.createCall(GetController(), this, header.value) : nullptr;
    if (call) call->OnMessage(header.Key(), frame, total);
  };
  switch (header.Key()) {
    case Key(kRes):
      if (NetworkRole()) startNetworkCall();
      return;
    case Key(kSetup):
      if (NetworkRole()) {
        startNetworkCall();
      } else if (!FindIE(elements, elementLength, kIeChannelId)) {
        Reply(kRelAckNoChannel);
      } else {
        auto* call = new (MORVANE_HERE) External1TR6(GetController(), this, header.value);
        if (call == nullptr) return;
        // This reference keeps the call alive through OnMessage, even if the call ends itself
        // there. When registration failed, the call's own reference is dropped and the object goes
        // with this one.
        RefPtr<CallRef> held(call);
        if (call->Registered()) {
          call->OnMessage(header.Key(), frame, total);
        } else {
          call->DropOwnReference();
        }
      }
      return;
    // The key includes the discriminator: message type 0x63 under 0x41 is kStatus and does not
    // arrive here.
    case RegistrationKey(kFacStatus):
      if (NetworkRole()) Reply(kStatusAck);
      return;
    case RegistrationKey(kClose):
      if (NetworkRole()) Reply(kCloseAck);
      return;
    default:
      return;
  }
}

// Joins the prepared header and the body without their length bytes: for a SETUP with reference
// 05, kRelAckNoChannel goes out as 41 01 85 5A 08 02 80 E0. When memory runs out nothing is sent.
void Dispatch1TR6::Reply(const uint8_t* bodyStruct) {
  // The template is shared: the reply is built on a copy.
  XString frame = XString::FromStruct(replyHeader_);
  const XString body = CopyTemplate(bodyStruct);
  if (!frame.Append(body.Data(), body.Length())) return;
  if (DataPacket* packet = MakePacket(nullptr, frame)) SendFrame(packet, false);
}

CallRef* Dispatch1TR6::CreateCallRef() {
  // The value -1 stands in place of a received reference and asks for a newly allocated one.
  auto* call = new (MORVANE_HERE) External1TR6(GetController(), this, -1);
  if (call == nullptr) return nullptr;
  if (!call->Registered()) {
    call->DropOwnReference();
    return nullptr;
  }
  return call;
}

void Dispatch1TR6::EnterChannel(uint16_t channel, Manager1TR6* call) {
  if (channel == kNoChannelNumber || call == nullptr) return;
  // Removing first lets the latest call take over a channel that an earlier call still occupies in
  // the map.
  callsByChannel_.Remove(channel);
  callsByChannel_.Insert(channel, call);
}

void Dispatch1TR6::LeaveChannel(uint16_t channel, const Manager1TR6* call) {
  if (channel == kNoChannelNumber) return;
  // Only the call's own entry goes. If call B has entered channel 1 after call A, A leaving later
  // must not remove B.
  if (callsByChannel_.Find(channel) == call) callsByChannel_.Remove(channel);
}

Manager1TR6* Dispatch1TR6::CallOnChannel(uint16_t channel) const {
  return static_cast<Manager1TR6*>(callsByChannel_.Find(channel));
}

// ---------------------------------------------------------------------------
// Manager1TR6

namespace {

// The second value of a row is the info kind that StoreIE passes on; both address elements share
// kind 7.
constexpr IEMapRow kElementRows[] = {
    IERow<&Manager1TR6::StoreIE>(kIeChargingInfo, 0),
    IERow<&Manager1TR6::StoreIE>(kIeDateTime, 1),
    IERow<&Manager1TR6::StoreIE>(kIeDisplay, 2),
    IERow<&Manager1TR6::StoreIE>(kIeUserUser, 3),
    IERow<&Manager1TR6::StoreIE>(kIeCause, 4),
    IERow<&Manager1TR6::StoreIE>(kIeOriginationAddress, 7),
    IERow<&Manager1TR6::StoreIE>(kIeDestinationAddress, 7),
    IERow<&Manager1TR6::StoreIE>(kIeChannelId, 8),
};
constinit const IEMap kElementMap{&Layer3Object::kEmptyIEMap, kElementRows};

// The info kind under which a received message type is reported, or -1.
int16_t MessageKind(uint16_t key) {
  switch (key) {
    case Key(kAlert):
    case Key(kCallSent):
    case Key(kConn):
    case Key(kSetupAck):
    case Key(kConnAck):
      return 4;
    case Key(kUserInfo):
      return 3;
    case Key(kDisc):
    case Key(kRel):
    case Key(kRelAck):
      return 9;
    default:
      return -1;
  }
}

}  // namespace

Manager1TR6::Manager1TR6(Controller* controller, Dispatch* dispatcher, int32_t value, const char* name)
    : ManagerDSS1(controller, dispatcher, value, name) {
  // Sent frames carry the opposite flag to the key under which received ones are found. With the
  // fallback word 0x81 the mask gives 0x80, so key 0x05 is sent as 0x85 and key 0x85 as 0x05.
  const uint16_t flagBit = static_cast<uint16_t>((controller ? controller->CallRefWord() : 0x81) & 0x8080);
  SetHeader(kProtocolCall, CallRefLength(), static_cast<uint16_t>(flagBit ^ CallRefKey()));
}

// The dispatcher's map does not count its calls, so an entry left behind would point to a
// destroyed object.
Manager1TR6::~Manager1TR6() { Release1tr6Channel(); }

// Null when there is no dispatcher or it is of another kind; callers have to check.
Dispatch1TR6* Manager1TR6::Dispatcher1TR6() const { return dynamic_cast<Dispatch1TR6*>(GetDispatcher()); }

const IEMap* Manager1TR6::GetIEMap() const { return &kElementMap; }

void Manager1TR6::ReportMessage(uint16_t key, const uint8_t* area, uint16_t length) {
  DispatchIEsFor(area, length, nullptr);
  const int16_t kind = MessageKind(key);
  // Bit 15 marks the info number as a message type: CONN (0x07) is reported as 0x8007 with kind 4,
  // DISC (0x45) as 0x8045 with kind 9. Types without a kind report their elements only.
  if (kind >= 0) InfoInd(kCodingEtsi, kind, 0x8000 | (key & 0xFF), XString());
}

void Manager1TR6::StoreIE(uint16_t key, int16_t kind, const uint8_t* element, const uint8_t*, uint16_t) {
  InfoInd(kCoding1tr6, kind, key, element);
}

void Manager1TR6::SendTemplate(const uint8_t* templateStruct, uint8_t octet) {
  XString body = CopyTemplate(templateStruct);
  // Offsets 0 to 2 hold the message type, the element's identifier and its length, so offset 3 is
  // its first contents octet. GetWritable unshares the buffer first; a shorter body is sent
  // unchanged.
  if (body.Length() >= 4) *body.GetWritable(3) = octet;
  SendBody(body);
}

void Manager1TR6::Set1tr6VoiceFlag(const ServiceRecord& service) {
  // Only the low octet decides: 0x0701 gives 1 and counts as speech.
  const uint8_t indicator = static_cast<uint8_t>(service.service1tr6 & 0xFF);
  voiceCall = indicator == 1 || indicator == 2 ? 1 : 0;
}

void Manager1TR6::ReportConnected(uint32_t traceFlags) {
  SetChannelTrace(traceFlags, 0, XString());
  // Fresh records are the empty ones of kind 0.
  ServiceRecord service;
  NumberRecord numbers;
  TellConnectActive(BoundPlci(), service, numbers);
}

void Manager1TR6::Select1tr6Channel(const uint8_t* contents, size_t length) {
  // The old channel is read before SelectChannel can change it, as it names the map entry to
  // leave. An unchanged channel leaves the map alone.
  const uint16_t old = Channel();
  SelectChannel(contents, length, true);
  if (Channel() == old) return;
  if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) {
    dispatcher->LeaveChannel(old, this);
    dispatcher->EnterChannel(Channel(), this);
  }
}

void Manager1TR6::Release1tr6Channel() {
  // Channel() names the entry to remove, so the map is updated before the channel is given up.
  if (Dispatch1TR6* dispatcher = Dispatcher1TR6()) dispatcher->LeaveChannel(Channel(), this);
  ReleaseChannel();
}

}  // namespace morvane
