/*
 * Runs ISO 8208 packet-layer calls over one link with two table-driven state machines. The
 * dispatcher owns the link, the restart procedure on channel 0 and the map from logical channel to
 * call; each call handles its own set-up, data transfer, resets and clearing. A received packet is
 * classified by DispatcherInput, routed by channel number to an existing or new call, classified
 * again by CallInput and run through the call's table. Packets of a call travel back through the
 * dispatcher's machine, which forwards them in Ready and remembers them until the link confirms
 * them. A call can therefore send nothing before the restart has completed, and the link is let go
 * once the last call has left and its packets are confirmed.
 */
#include "morvane/bchannel/iso8208.h"

#include <vector>

#include "morvane/capi/callparams.h"
#include "morvane/capi/capiinfo.h"
#include "morvane/capi/ncci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane {

namespace {

constexpr uint16_t kInfoNoChannel = 0x2004;
constexpr uint16_t kInfoB3ParameterNotSupported = 0x3006;
// Reported to the application when the repeated CLEAR REQUEST has gone unanswered as well.
constexpr int32_t kReasonNoClearConfirmation = 0x3303;

// Packet types (octet 3) of this side's packets.
constexpr uint8_t kCallRequest = 0x0B;
constexpr uint8_t kCallAccepted = 0x0F;
constexpr uint8_t kClearRequest = 0x13;
constexpr uint8_t kClearConfirmation = 0x17;
constexpr uint8_t kResetRequest = 0x1B;
constexpr uint8_t kResetConfirmation = 0x1F;
constexpr uint8_t kRestartRequest = 0xFB;
constexpr uint8_t kRestartConfirmation = 0xFF;
constexpr uint8_t kDiagnostic = 0xF1;
// The low five bits of the octet; the upper three carry P(R). V(R) is kept doubled, so shifting it
// by 4 puts it in place: V(R) = 6 (number 3) gives 0x60 | 0x01 = 0x61.
constexpr uint8_t kRr = 0x01;
constexpr uint8_t kCauseDteOriginated = 0x80;

// The packet's address is its key in outstanding_, so a confirmation has to bring back the same
// Packet object that was posted.
uint64_t KeyOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Sequence numbers of a received packet's octet 3, as twice the number.
uint8_t PrOf(const Packet* p) { return p && p->Length() >= 3 ? uint8_t((p->Data()[2] >> 4) & 0x0E) : 0; }
// The three bits stay where they are, one place up, which is why all sequence counters here step
// by 2 and wrap with & 0x0F. Octet 0x64 gives P(R) = 6 and P(S) = 4, that is numbers 3 and 2.
uint8_t PsOf(const Packet* p) { return p && p->Length() >= 3 ? uint8_t(p->Data()[2] & 0x0E) : 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Reading packets

namespace iso8208 {

// The 12-bit channel: four group bits from the first octet, eight from the second, so 0x11 0x05
// gives 0x105 = 261. A packet too short to have a channel also gives 0, so callers that must tell
// the two apart check the length first.
uint16_t ChannelOf(const uint8_t* packet, size_t length) {
  if (!packet || length < 3) return 0;
  return uint16_t((packet[0] & 0x0F) << 8 | packet[1]);
}

// Sorts a packet by channel alone, except on channel 0, where restart packets are picked out by
// their type. A negative result means the packet is too short and MessageProc drops it.
int DispatcherInput(const uint8_t* packet, size_t length) {
  if (!packet || length < 3) return -1;
  if (ChannelOf(packet, length) != 0) return BDispatchISO::kInputCallPacket;
  // The first octet must be exactly 0x10, modulo 8 numbering with no other bits set; a restart
  // type with a different first octet counts as an ordinary channel-0 packet and is answered with
  // a diagnostic.
  if (packet[0] == 0x10 && packet[2] == kRestartRequest) return BDispatchISO::kInputRestartInd;
  if (packet[0] == 0x10 && packet[2] == kRestartConfirmation) return BDispatchISO::kInputRestartConf;
  return BDispatchISO::kInputChannel0;
}

// Turns a packet into the event number of IsoCallMachine, so the values returned here and that
// enum must change together. The key joins the upper half of the first octet with the type octet:
// 0x10 .. 0x13 becomes 0x113, a clear indication, 15.
int CallInput(const uint8_t* packet, size_t length) {
  if (!packet || length < 3) return -1;
  const unsigned key = unsigned(packet[0] >> 4) << 8 | packet[2];
  // Bit 0 clear marks data in modulo 8 format. This comes first because the other seven bits of a
  // data packet's octet are sequence numbers and the more bit, and the Q and D bits may be set
  // too.
  if ((key & 0x301) == 0x100) return 16;
  // The mask drops P(R) and the D bit but keeps Q, so RR with P(R) = 3, key 0x161, becomes 0x101
  // and gives 30.
  switch (key & 0xB1F) {
    case 0x101: return 30;
    case 0x105: return 29;
    case 0x109: return 22;
    default: break;
  }
  struct Row {
    unsigned mask, value;
    int input;
  };
  // The set-up and clearing rows use mask 0x0BFF, which ignores the D bit; the rows with 0x0FFF
  // require all four upper bits to match exactly.
  static constexpr Row kRows[] = {
      {0x0BFF, 0x010B, 19}, {0x0BFF, 0x010F, 13}, {0x0BFF, 0x0113, 15}, {0x0BFF, 0x0117, 14},
      {0x0FFF, 0x0123, 20}, {0x0FFF, 0x0127, 21}, {0x0FFF, 0x011B, 25}, {0x0FFF, 0x011F, 24},
      {0x0FFF, 0x01FB, 28}, {0x0FFF, 0x01FF, 27}, {0x0FFF, 0x01F1, 17},
  };
  for (const Row& row : kRows)
    if ((key & row.mask) == row.value) return row.input;
  return -1;
}

// Reads the window and packet size out of a call packet. Fields that are absent or out of range
// stay at their initial values, and a truncated field clears `complete` while what was read before
// the cut is kept.
Facilities ReadFacilities(const uint8_t* packet, size_t length) {
  Facilities found;
  if (!packet || length < 4) return found;
  const unsigned lengths = packet[3];
  // The two halves of the octet count address digits, packed two to an octet over both addresses
  // and rounded up. Lengths 0x34 mean 3 + 4 = 7 digits, so (7 + 1) >> 1 = 4 octets, and the
  // facility length is at offset 8.
  const size_t addressOctets = ((lengths >> 4) + (lengths & 0x0F) + 1) >> 1;
  const size_t at = 4 + addressOctets;  // the facility length octet
  if (at >= length) {
    found.complete = at == length;  // no facility field at all is fine
    return found;
  }
  // One past the last facility octet. A length that reaches beyond the packet is cut back to it,
  // so the loop below cannot read outside.
  size_t end = at + 1 + packet[at];
  if (end > length) {
    found.complete = false;
    end = length;
  }
  // The top two bits of a facility code give its parameter length: one, two or three octets, or a
  // length octet that follows the code. This lets unknown facilities be stepped over; `size`
  // includes the code, and is at least 2, so the loop always advances.
  for (size_t i = at + 1; i < end;) {
    const uint8_t code = packet[i];
    size_t size;
    if (code < 0x40) {
      size = 2;
    } else if (code < 0x80) {
      size = 3;
    } else if (code < 0xC0) {
      size = 4;
    } else {
      if (i + 1 >= end) {
        found.complete = false;
        break;
      }
      size = 2 + size_t(packet[i + 1]);
    }
    // Checked before any parameter is read, so packet[i + 1] below lies inside the field.
    if (i + size > end) {
      found.complete = false;
      break;
    }
    // A window outside the 3-bit sequence space is ignored.
    if (code == 0x43 && packet[i + 1] >= 1 && packet[i + 1] <= 7) found.window = packet[i + 1];
    // The first of the two parameter octets is taken for both directions. If a facility occurs
    // twice, the later valid one wins.
    if (code == 0x42 && packet[i + 1] >= kMinPacketSizeCode && packet[i + 1] <= kMaxPacketSizeCode)
      found.packetSize = packet[i + 1];
    i += size;
  }
  return found;
}

// Converts a length in octets to the exponent form used in the packet size facility, rounding down
// so that a packet never exceeds the length given, unless the lower limit raises it. Zero means no
// length is known and gives the default.
uint8_t PacketSizeCode(uint16_t maxDataLength) {
  if (maxDataLength == 0) return kDefaultPacketSizeCode;
  // Ends as the largest exponent that still fits: 1000 gives 9, since 512 <= 1000 < 1024. The
  // limits are applied afterwards.
  uint8_t code = 0;
  while (code < 15 && (uint32_t{1} << (code + 1)) <= maxDataLength) ++code;
  if (code < kMinPacketSizeCode) return kMinPacketSizeCode;
  return code > kMaxPacketSizeCode ? kMaxPacketSizeCode : code;
}

// The first six words are three channel ranges, low then high. A range of two zeros passes, and
// AllocateChannel treats a range starting at 0 as empty. The window must fit modulo 8 numbering,
// where at most 7 packets can be unacknowledged.
bool Config::Valid() const {
  for (int pair = 0; pair < 3; ++pair) {
    const uint16_t low = words[size_t(2 * pair)];
    const uint16_t high = words[size_t(2 * pair + 1)];
    if (low > kMaxChannel || high > kMaxChannel || low > high) return false;
  }
  return Window() >= 1 && Window() <= 7;
}

// Reads the words low octet first whatever the host's byte order: 0x10 0x02 gives 0x0210. The
// caller must supply two octets for each word, as no length is checked here; a null pointer gives
// the default configuration.
Config Config::FromBytes(const uint8_t* b3Config) {
  Config config;
  if (!b3Config) return config;
  for (size_t i = 0; i < config.words.size(); ++i)
    config.words[i] = uint16_t(b3Config[2 * i] | b3Config[2 * i + 1] << 8);
  return config;
}

}  // namespace iso8208

// ---------------------------------------------------------------------------
// The dispatcher's machine

struct IsoDispatchMachine {
  // The order must match kStateNames, and Do compares the stored state with kReleasePending.
  enum class State : uint8_t { LinkDown, LinkRequested, Ready, RestartSent, AwaitRestart, ReleasePending, Releasing };
  // Link message codes and the dispatcher's own inputs share one number space, so Run can be given
  // a message code unchanged.
  enum class Event : uint8_t {
    ConnectReq = MSG_CONNECT_REQ,
    ConnectConf = MSG_CONNECT_CONF,
    ConnectInd = MSG_CONNECT_IND,
    DisconnectReq = MSG_DISCONNECT_REQ,
    DisconnectInd = MSG_DISCONNECT_IND,
    DataReq = MSG_DATA_REQ,
    DataConf = MSG_DATA_CONF,
    Startup = BDispatchISO::kInputStartup,
    RestartConf = BDispatchISO::kInputRestartConf,
    RestartInd = BDispatchISO::kInputRestartInd,
    RestartTimer = BDispatchISO::kInputRestartTimer,
    Channel0 = BDispatchISO::kInputChannel0,
    CallPacket = BDispatchISO::kInputCallPacket,
  };
  // NothingOutstanding: the link has confirmed every packet. SecondRestart:
  // the RESTART REQUEST that timed out was the repeated one.
  enum class Guard : uint8_t { None, NothingOutstanding, SecondRestart };
  // The numbers are those of the cases in BDispatchISO::Do.
  enum class Action : uint8_t {
    D0, D1, D2, D3, D4, D5, D6, D7, D8, D9, D10, D11, D12, D13, D14, D15, D16, D17, D18, D19, D20, D21, D22, D23,
  };
  static constexpr unsigned kStateCount = 7;
  static constexpr unsigned kEventCount = 37;
  static constexpr unsigned kActionCount = 24;
  // How many results each guard has, which is also how many outcomes a row with that guard lists.
  // The result is the index: for NothingOutstanding, 0 (packets still out) takes the first outcome
  // and 1 the second.
  static constexpr std::array<uint8_t, 3> kGuardValues = {1, 2, 2};
  static constexpr std::array<const char*, 7> kStateNames = {
      "LinkDown", "LinkRequested", "Ready", "RestartSent", "AwaitRestart", "ReleasePending", "Releasing"};
  static constexpr std::array<const char*, 37> kEventNames = {
      "ConnectReq", "ConnectConf", "ConnectInd", nullptr, "DisconnectReq", nullptr, "DisconnectInd", nullptr,
      "DataReq",    "DataConf",    nullptr,      nullptr, nullptr,         nullptr, nullptr,         nullptr,
      nullptr,      nullptr,       "Startup",    nullptr, nullptr,         nullptr, nullptr,         nullptr,
      nullptr,      nullptr,       nullptr,      "RestartConf", "RestartInd", nullptr, nullptr,   "RestartTimer",
      nullptr,      nullptr,       nullptr,      "Channel0", "CallPacket"};
};

namespace dispatch_table {

using M = IsoDispatchMachine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using A = M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;
using Set = StateSet<M>;

// Four shorthands for a row's outcome: Do runs an action, with or without a change of state, Go
// only changes the state, and Nil accepts the event with no effect.
constexpr Out Do(A a) { return Out(kKeepState, a); }
constexpr Out Do(A a, S next) { return Out(next, a); }
constexpr Out Go(S next) { return Out(next, kNoAction); }
constexpr Out Nil() { return Out(kKeepState, kNoAction); }

// A requested link goes LinkDown, LinkRequested, AwaitRestart, RestartSent, Ready. If the far end
// restarts while we are in AwaitRestart, its restart is confirmed and Ready is reached without a
// request of our own. In RestartSent a restart indication counts as the answer, because the two
// requests have crossed. ReleasePending holds the link until its last packets are confirmed.
constexpr auto kRows = std::to_array<Row>({
    {S::LinkDown, E::ConnectReq, Do(A::D4, S::LinkRequested)},
    {S::Ready, E::ConnectReq, Do(A::D17)},
    {S::LinkRequested, E::ConnectConf, Do(A::D18, S::AwaitRestart)},
    {S::LinkDown, E::ConnectInd, Do(A::D19, S::AwaitRestart)},
    {S::LinkRequested, E::ConnectInd, Do(A::D18, S::AwaitRestart)},
    {{S::LinkRequested, S::Ready}, E::DisconnectReq, G::NothingOutstanding,
     {Go(S::ReleasePending), Do(A::D12, S::Releasing)}},
    {S::RestartSent, E::DisconnectReq, G::NothingOutstanding,
     {Do(A::D22, S::ReleasePending), Do(A::D5, S::Releasing)}},
    {S::AwaitRestart, E::DisconnectReq, G::NothingOutstanding,
     {Do(A::D23, S::ReleasePending), Do(A::D9, S::Releasing)}},
    {S::ReleasePending, E::DisconnectReq, G::NothingOutstanding, {Nil(), Do(A::D12, S::Releasing)}},
    {{S::LinkRequested, S::Ready, S::ReleasePending, S::Releasing}, E::DisconnectInd, Do(A::D3, S::LinkDown)},
    {S::RestartSent, E::DisconnectInd, Do(A::D0, S::LinkDown)},
    {S::AwaitRestart, E::DisconnectInd, Do(A::D1, S::LinkDown)},
    {S::Ready, E::DataReq, Do(A::D13)},
    // Every confirmation of the link ends the packet's outstanding entry,
    // whatever the state: the count decides when the link may go.
    {Set(kAllStates), E::DataConf, Do(A::D14)},
    {S::AwaitRestart, E::Startup, Do(A::D11, S::RestartSent)},
    {S::Ready, E::RestartConf, Do(A::D16, S::RestartSent)},
    {S::RestartSent, E::RestartConf, Do(A::D6, S::Ready)},
    {S::AwaitRestart, E::RestartConf, Do(A::D7, S::RestartSent)},
    {S::Ready, E::RestartInd, Do(A::D8)},
    {S::RestartSent, E::RestartInd, Do(A::D6, S::Ready)},
    {S::AwaitRestart, E::RestartInd, Do(A::D2, S::Ready)},
    {S::RestartSent, E::RestartTimer, G::SecondRestart, {Do(A::D10), Do(A::D12, S::Releasing)}},
    {Set(kAllStates), E::Channel0, Do(A::D20)},
    {S::Ready, E::CallPacket, Do(A::D21)},
    {S::AwaitRestart, E::CallPacket, Do(A::D7, S::RestartSent)},
});

constexpr auto kTable = PackStateTable<kRows>();

}  // namespace dispatch_table

// Binds the table to BDispatchISO: where the state is stored, how guards are evaluated and which
// member function runs for an action.
struct IsoDispatchTraits : BoundMachine<IsoDispatchTraits, IsoDispatchMachine, BDispatchISO,
                                        const BDispatchISO::Input&, dispatch_table::kTable> {
  static constexpr auto kState = &BDispatchISO::machineState_;
  static unsigned GuardValue(BDispatchISO& d, IsoDispatchMachine::Guard guard, const BDispatchISO::Input&) {
    if (guard == IsoDispatchMachine::Guard::NothingOutstanding) return d.outstanding_.IsEmpty() ? 1 : 0;
    // restartCount_ counts repeats, not requests. It is 0 at the first expiry, which sends a
    // RESTART REQUEST and makes it 1, so the second expiry gives the link up.
    return d.restartCount_ == 1 ? 1 : 0;
  }
  template <unsigned N>
  static constexpr auto Action() {
    return &BDispatchISO::template Act<N>;
  }
};

// ---------------------------------------------------------------------------
// BDispatchISO

BDispatchISO::BDispatchISO(LayerObject* link, PhysicalLayer* channel, const iso8208::Config& config,
                           uint8_t packetSizeCode)
    : RefObject("ISO Dispatch"),
      BDispatchOfChannel("ISO Dispatch", link, channel),
      config_(config),
      packetSizeCode_(packetSizeCode) {}

// The timers go first because their callbacks hold a plain pointer to this object. The calls are
// gathered under the lock but released after it, since dropping the map's hold may run a call's
// destructor.
BDispatchISO::~BDispatchISO() {
  restartTimer_.Stop();
  startupTimer_.Stop();
  std::vector<BCallRefISO*> calls;
  {
    DriverLockGuard lock;
    Unregister();
    for (OrderedMap::Node* it = calls_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
      calls.push_back(static_cast<BCallRefISO*>(it->value));
    calls_.Clear();
    outstanding_.Clear();
  }
  for (BCallRefISO* call : calls) call->Release();
}

// Returns the channel's existing dispatcher if there is one, otherwise builds layer 2 and a
// dispatcher over it. The configuration comes from the B protocol of the context's PLCI, or is the
// default without one. The result is an object, an info value for a refusal, or 0 when no
// dispatcher could be made.
ObjectOrInfo BDispatchISO::Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  if (const auto found = Existing(channel)) return *found;
  const BProtocol* protocol = PeekContextPLCI() ? GetContextBProtocol() : nullptr;
  const iso8208::Config config = protocol ? iso8208::Config::FromBytes(protocol->b3Config) : iso8208::Config();
  if (!config.Valid()) return kInfoB3ParameterNotSupported;
  // Layer 2 must carry the three header octets of a data packet besides the user data.
  const ObjectOrInfo layer2 = channel->CreateLayer2(dte, blocks, uint16_t(dataLength + 3));
  if (IsInfoResult(layer2)) return layer2;
  RefPtr<LayerObject> link(ResultObject<LayerObject>(layer2));
  BDispatchISO* dispatcher = CreateOver(link.get(), channel, config, iso8208::PacketSizeCode(dataLength));
  return dispatcher ? AsResult(dispatcher) : ObjectOrInfo{0};
}

// Repeats the configuration check because it can be entered without Create. A bad configuration is
// refused with null, whereas a packet size code out of range is replaced by the default.
BDispatchISO* BDispatchISO::CreateOver(LayerObject* link, PhysicalLayer* channel, const iso8208::Config& config,
                                       uint8_t packetSizeCode) {
  if (!config.Valid()) return nullptr;
  if (packetSizeCode < iso8208::kMinPacketSizeCode || packetSizeCode > iso8208::kMaxPacketSizeCode)
    packetSizeCode = iso8208::kDefaultPacketSizeCode;
  return new (MORVANE_HERE) BDispatchISO(link, channel, config, packetSizeCode);
}

// Channel 0 tells the call's constructor to allocate a channel itself and enter the call in the
// map.
ObjectOrInfo BDispatchISO::CreateCallRef() {
  RefPtr<BCallRefISO> call(new (MORVANE_HERE) BCallRefISO(this, 0));
  if (!call) return INFO_OS_RESOURCE_ERROR;
  // No free channel: refused, never a call request on channel 0.
  if (call->Channel() == 0) return kInfoNoChannel;
  return AsResult(call.get());
}

// A data indication is turned into an input by its contents; for other messages the code itself is
// the input. An indication without a packet, or with one too short to classify, is dropped.
void BDispatchISO::MessageProc(Message* message) {
  const Input in{message->code, message->parameter, message->packet, message->sender};
  if (message->code == MSG_DATA_IND) {
    const Packet* packet = message->packet;
    const int input = packet ? iso8208::DispatcherInput(packet->Data(), packet->Length()) : -1;
    if (input >= 0) Run(uint16_t(input), in);
    return;
  }
  Run(message->code, in);
}

void BDispatchISO::Run(uint16_t input, const Input& in) {
  // Keeps the object alive through the action, which may give up the hold taken for the link (case
  // 3).
  RefPtr<BDispatchISO> self(this);
  StateMachine<IsoDispatchTraits>::Handle(*this, input, in);
}

void BDispatchISO::OnStartup(void* self) {
  static_cast<BDispatchISO*>(self)->Run(kInputStartup, Input{kInputStartup, 0, nullptr, nullptr});
}

void BDispatchISO::OnRestart(void* self) {
  static_cast<BDispatchISO*>(self)->Run(kInputRestartTimer, Input{kInputRestartTimer, 0, nullptr, nullptr});
}

// Posts straight to the link and not through MSG_DATA_REQ. Restart and diagnostic packets must go
// out in states other than Ready, where that event has no row, and they are not entered in
// outstanding_, so they do not delay the release of the link.
void BDispatchISO::SendOwn(const uint8_t* bytes, size_t length) {
  RefPtr<Packet> packet(MakePacket(nullptr, bytes, length));
  if (packet) PostPacket(Link(), this, MSG_DATA_REQ, packet.get());
}

// Hands one input to all calls directly. The input must mean the same in the call's machine, as
// MSG_CONNECT_CONF and MSG_DISCONNECT_IND do. The references taken under the lock keep the calls
// valid while they run without it.
void BDispatchISO::Broadcast(uint16_t input, int32_t parameter) {
  // Taken first: a call may leave the map while it runs.
  std::vector<RefPtr<BCallRefISO>> calls;
  {
    DriverLockGuard lock;
    for (OrderedMap::Node* it = calls_.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
      calls.emplace_back(static_cast<BCallRefISO*>(it->value));
  }
  for (const RefPtr<BCallRefISO>& call : calls) {
    Message message{};
    message.code = input;
    message.parameter = parameter;
    call->MessageProc(&message);
  }
}

// Delivers a packet to the call on its channel, creating one if there is none. That is how an
// incoming call starts: 0x10 0x05 0x0B makes a call on channel 5 and gives it input 19. A new call
// that gets, say, data instead answers with CLEAR REQUEST from Idle.
void BDispatchISO::Route(Packet* packet) {
  if (!packet) return;
  const int input = iso8208::CallInput(packet->Data(), packet->Length());
  if (input < 0) return;
  const uint16_t channel = iso8208::ChannelOf(packet->Data(), packet->Length());
  RefPtr<BCallRefISO> call(CallOn(channel));
  if (!call) {
    call = RefPtr<BCallRefISO>(new (MORVANE_HERE) BCallRefISO(this, channel));
    if (!call || call->Channel() != channel) return;
  }
  call->Receive(uint16_t(input), packet);
}

void BDispatchISO::Confirmed(Packet* packet) {
  DriverLockGuard lock;
  if (packet) outstanding_.Remove(KeyOf(packet));
}

BCallRefISO* BDispatchISO::CallOn(uint16_t channel) const {
  DriverLockGuard lock;
  return static_cast<BCallRefISO*>(calls_.Find(channel));
}

// One bit a channel in 64-bit words: channel 70 is bit 6 of word 1.
bool BDispatchISO::ChannelAllocated(uint16_t channel) const {
  return channel <= iso8208::kMaxChannel && (allocated_[channel / 64] >> (channel % 64)) & 1;
}

void BDispatchISO::MarkChannel(uint16_t channel, bool taken) {
  if (channel > iso8208::kMaxChannel) return;
  const uint64_t bit = uint64_t{1} << (channel % 64);
  allocated_[channel / 64] = taken ? allocated_[channel / 64] | bit : allocated_[channel / 64] & ~bit;
}

// Tries Loc to Hoc first, then Ltc to Htc, lowest number first, and returns 0 if neither has a
// free channel. The result is marked taken before it is returned.
uint16_t BDispatchISO::AllocateChannel() {
  const auto lowestFree = [this](uint16_t low, uint16_t high) -> uint16_t {
    // Both tests are needed: the bits cover channels handed out here, while a call opened by the
    // far end is found only in the map. With 1 marked and an incoming call on 2, a range of 1 to 4
    // gives 3. A range starting at 0 ends at once, as channel 0 belongs to the restart procedure.
    for (uint32_t c = low; c != 0 && c <= high && c <= iso8208::kMaxChannel; ++c)
      if (!ChannelAllocated(uint16_t(c)) && !CallOn(uint16_t(c))) return uint16_t(c);
    return 0;
  };
  uint16_t channel = config_.Loc() ? lowestFree(config_.Loc(), config_.Hoc()) : 0;
  if (!channel) channel = lowestFree(config_.Ltc(), config_.Htc());
  if (channel) MarkChannel(channel, true);
  return channel;
}

// The map holds a reference to its call until ReleaseChannel or the destructor gives it back. It
// is taken under the same lock as the insertion, so no removal can release it first. If the
// channel already has a call, that one stays.
void BDispatchISO::RegisterCall(uint16_t channel, BCallRefISO* call) {
  if (!call || channel == 0) return;
  DriverLockGuard lock;
  if (!calls_.InsertIfAbsentLocked(channel, call).inserted) return;
  call->AddRef();
}

void BDispatchISO::ReleaseChannel(uint16_t channel, BCallRefISO* call) {
  bool empty = false;
  BCallRefISO* removed = nullptr;
  {
    DriverLockGuard lock;
    MarkChannel(channel, false);
    // Removes the entry only if it is this very call, so a second release by the same call finds
    // nothing and does not ask for the link's release again.
    if (calls_.Find(channel) == call) removed = static_cast<BCallRefISO*>(calls_.Remove(channel));
    empty = calls_.IsEmpty();
  }
  if (removed) removed->Release();
  // The link goes after the last call.
  if (removed && empty) Run(MSG_DISCONNECT_REQ, Input{MSG_DISCONNECT_REQ, 0, nullptr, nullptr});
}

void BDispatchISO::OfferCall(BCallRefISO* call, const XString& ncpi) { OfferConnectB3(call, ncpi); }

// Goes through the state machine, so the packet is forwarded only in Ready.
void BDispatchISO::SendFromCall(BCallRefISO* call, Packet* packet) {
  Run(MSG_DATA_REQ, Input{MSG_DATA_REQ, 0, packet, call});
}

void BDispatchISO::Do(unsigned action, const Input& in) {
  static constexpr uint8_t kRestartReq[] = {0x10, 0x00, kRestartRequest, 0x00, 0x00};
  static constexpr uint8_t kRestartConf[] = {0x10, 0x00, kRestartConfirmation};
  const auto diagnostic = [this](uint8_t code) {
    const uint8_t packet[] = {0x10, 0x00, kDiagnostic, code};
    SendOwn(packet, sizeof packet);
  };
  const auto toLink = [this](uint16_t code) { PostMessage(Link(), this, code, 0); };
  switch (action) {
    case 0: restartTimer_.Stop(); Do(3, in); break;
    case 1: startupTimer_.Stop(); Do(3, in); break;
    case 2:
      startupTimer_.Stop();
      // The confirmation is posted before the calls are told, because they answer MSG_CONNECT_CONF
      // with CALL REQUESTs that have to follow it on the link.
      SendOwn(kRestartConf, sizeof kRestartConf);
      Broadcast(MSG_CONNECT_CONF, 0);
      break;
    case 3:
      Broadcast(MSG_DISCONNECT_IND, in.parameter);
      Release();  // the hold taken when the link was asked for or came up
      break;
    // This hold keeps the dispatcher alive while the link exists; case 3 gives it back when the
    // link reports its end. Case 19 takes the same hold for a link the far end opened.
    case 4: AddRef(); toLink(MSG_CONNECT_REQ); break;
    case 5: restartTimer_.Stop(); toLink(MSG_DISCONNECT_REQ); break;
    case 6: restartTimer_.Stop(); Broadcast(MSG_CONNECT_CONF, 0); break;
    // The channel-0 answers go as DIAGNOSTIC packets, and the state they
    // lead to runs the restart timer: a far end that never restarts does
    // not hold the link for ever.
    case 7:
      startupTimer_.Stop();
      diagnostic(19);
      restartCount_ = 0;
      restartTimer_.StartIfIdle(kRestartMs, this, &OnRestart);
      break;
    case 8: Broadcast(MSG_DISCONNECT_IND, 0); SendOwn(kRestartConf, sizeof kRestartConf); break;
    case 9: startupTimer_.Stop(); toLink(MSG_DISCONNECT_REQ); break;
    case 10:
      SendOwn(kRestartReq, sizeof kRestartReq);
      // Makes SecondRestart true, so the next expiry releases the link instead of repeating once
      // more.
      ++restartCount_;
      restartTimer_.StartIfIdle(kRestartMs, this, &OnRestart);
      break;
    case 11:
      SendOwn(kRestartReq, sizeof kRestartReq);
      restartCount_ = 0;
      restartTimer_.StartIfIdle(kRestartMs, this, &OnRestart);
      break;
    case 12: toLink(MSG_DISCONNECT_REQ); break;
    case 13:
      if (!in.packet) break;
      {
        DriverLockGuard lock;
        // Entered before the packet is posted, so that its confirmation cannot come while the
        // entry is still missing.
        outstanding_.Insert(KeyOf(in.packet), in.packet);
      }
      PostPacket(Link(), this, MSG_DATA_REQ, in.packet);
      break;
    // Together with the check after the switch: in ReleasePending, the confirmation that empties
    // outstanding_ raises MSG_DISCONNECT_REQ again, and this time the guard leads to Releasing.
    case 14: Confirmed(in.packet); break;
    case 15:
      Confirmed(in.packet);
      if (outstanding_.IsEmpty()) Run(MSG_DISCONNECT_REQ, Input{MSG_DISCONNECT_REQ, 0, nullptr, nullptr});
      break;
    case 16:
      diagnostic(17);
      restartCount_ = 0;
      restartTimer_.StartIfIdle(kRestartMs, this, &OnRestart);
      break;
    // The link is already up, so the asking call is confirmed at once. Calls that asked earlier
    // get their confirmation from Broadcast when the restart completes.
    case 17: PostMessage(in.sender, this, MSG_CONNECT_CONF, 0); break;
    // Leaves the far end time to restart first; on expiry case 11 sends our own RESTART REQUEST.
    case 18: startupTimer_.Start(kStartupMs, this, &OnStartup); break;
    case 19: AddRef(); break;
    case 20: diagnostic(36); break;
    case 21: Route(in.packet); break;
    case 22: restartTimer_.Stop(); break;
    case 23: startupTimer_.Stop(); break;
    default: break;
  }
  // Waiting for the link to confirm the last packets before it goes.
  if (action == 14 && machineState_ == kReleasePending && outstanding_.IsEmpty())
    Run(MSG_DISCONNECT_REQ, Input{MSG_DISCONNECT_REQ, 0, nullptr, nullptr});
}

// ---------------------------------------------------------------------------
// The call's machine

struct IsoCallMachine {
  // The order carries meaning: rows use ranges such as Data to DataInterruptedBusy, Data to
  // ResetReceived and CallSent to Collision, so a state moved or inserted changes which rows apply
  // to it. The Busy states mean the far end sent RNR, the Interrupted ones that an INTERRUPT has
  // been received.
  enum class State : uint8_t {
    Idle, CallSent, Offered, OfferedLinkDown, Data, DataBusy, DataInterrupted, DataInterruptedBusy,
    ResetSent, ResetReceived, Collision, ClearSent,
  };
  // The numbers come from three sources that must agree: the dispatcher's message codes (1, 6),
  // the results of CallInput, and the kInput constants used by the application's requests and the
  // timers.
  enum class Event : uint8_t {
    ConnectConf = 1, Disconnect = 4, DisconnectInd = 6, Accept = 12, CallConnected = 13, ClearConfirmation = 14,
    ClearIndication = 15, Data = 16, IncomingCall = 19, Interrupt = 20, InterruptConfirmation = 21, Rej = 22,
    Reject = 23, ResetConfirmation = 24, ResetIndication = 25, Reset = 26, Rnr = 29, Rr = 30, T21 = 32,
    T22 = 33, T23 = 34,
  };
  // Data: 1 when P(S) = V(R) + 2 when P(R) is valid. Pr: P(R) valid.
  // T22Second, T23Second: the expiry of the repeated request.
  enum class Guard : uint8_t { None, Data, Pr, T22Second, T23Second };
  // c0-c33; c34 ends a call whose clear went unanswered twice; c35 clears
  // a call whose reset went unanswered twice.
  enum class Action : uint8_t {
    C0, C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11, C12, C13, C14, C15, C16, C17, C18, C19,
    C20, C21, C22, C23, C24, C25, C26, C27, C28, C29, C30, C31, C32, C33, C34, C35,
  };
  static constexpr unsigned kStateCount = 12;
  static constexpr unsigned kEventCount = 35;
  static constexpr unsigned kActionCount = 36;
  // Data combines two tests into four results, and its row lists the outcomes in that order.
  static constexpr std::array<uint8_t, 5> kGuardValues = {1, 4, 2, 2, 2};
  static constexpr std::array<const char*, 12> kStateNames = {
      "Idle", "CallSent", "Offered", "OfferedLinkDown", "Data", "DataBusy", "DataInterrupted",
      "DataInterruptedBusy", "ResetSent", "ResetReceived", "Collision", "ClearSent"};
  static constexpr std::array<const char*, 35> kEventNames = {
      nullptr,   "ConnectConf", nullptr, nullptr, "Disconnect", nullptr, "DisconnectInd", nullptr, nullptr, nullptr,
      nullptr,   nullptr, "Accept", "CallConnected", "ClearConfirmation", "ClearIndication", "Data", "Diagnostic",
      nullptr,   "IncomingCall", "Interrupt", "InterruptConfirmation", "REJ", "Reject", "ResetConfirmation",
      "ResetIndication", "Reset", "RestartConfirmation", "RestartIndication", "RNR", "RR", nullptr, "T21", "T22",
      "T23"};
};

namespace call_table {

using M = IsoCallMachine;
using S = M::State;
using E = M::Event;
using G = M::Guard;
using enum M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;
using Set = StateSet<M>;

constexpr Out Do(M::Action a) { return Out(kKeepState, a); }
constexpr Out Do(M::Action a, S next) { return Out(next, a); }
constexpr Out Go(S next) { return Out(next, kNoAction); }
constexpr Out Nil() { return Out(kKeepState, kNoAction); }

// Packets outside the call set-up: the answer by state (0, 1, 2 and 3, 10).
#define MORVANE_ISO_SETUP_ANSWERS(event)                       \
  {S::Idle, event, Do(C21, S::ClearSent)},                     \
      {S::CallSent, event, Do(C22, S::ClearSent)},             \
      {{S::Offered, S::OfferedLinkDown}, event, Do(C19, S::ClearSent)}, \
      {S::Collision, event, Do(C20, S::ClearSent)}

// An outgoing call goes Idle, CallSent, Data; an incoming one Idle, Offered, Data. For received
// data the guard's four outcomes put a bad P(R) first: results 0 and 1 reset with C25, 2 (only
// P(S) wrong) resets with C26, and 3 accepts the packet. Most packets that do not fit are answered
// with a clear during set-up and with a reset during data transfer.
constexpr auto kRows = std::to_array<Row>({
    {S::Idle, E::ConnectConf, Do(C23, S::CallSent)},
    {S::Idle, E::Disconnect, Do(C11)},
    {{S::CallSent, S::Data, S::DataBusy, S::DataInterrupted, S::DataInterruptedBusy, S::ResetSent, S::ResetReceived,
      S::Collision},
     E::Disconnect, Do(C4, S::ClearSent)},
    {S::Offered, E::Disconnect, Do(C0, S::ClearSent)},
    {S::OfferedLinkDown, E::Disconnect, Do(C3, S::Idle)},
    // Already clearing: the request is taken, the clearing ends the call.
    {S::ClearSent, E::Disconnect, Nil()},
    {S::Idle, E::DisconnectInd, Do(C10)},
    {{S::CallSent, S::Data, S::DataBusy, S::DataInterrupted, S::DataInterruptedBusy, S::ResetSent, S::ResetReceived,
      S::Collision, S::ClearSent},
     E::DisconnectInd, Do(C10, S::Idle)},
    {S::Offered, E::DisconnectInd, Go(S::OfferedLinkDown)},
    {S::Offered, E::Accept, Do(C5, S::Data)},
    {S::OfferedLinkDown, E::Accept, Do(C3, S::Idle)},
    {S::Offered, E::Reject, Do(C6, S::ClearSent)},
    {S::OfferedLinkDown, E::Reject, Do(C3, S::Idle)},
    {Set::Range(S::Data, S::DataInterruptedBusy), E::Reset, Do(C8, S::ResetSent)},

    {S::Idle, E::IncomingCall, Do(C18, S::Offered)},
    {S::CallSent, E::IncomingCall, Do(C17, S::Collision)},
    {{S::Offered, S::OfferedLinkDown}, E::IncomingCall, Do(C19, S::ClearSent)},
    {Set::Range(S::Data, S::ResetReceived), E::IncomingCall, Do(C16, S::ResetSent)},
    {S::Collision, E::IncomingCall, Do(C20, S::ClearSent)},

    {S::Idle, E::CallConnected, Do(C21, S::ClearSent)},
    {S::CallSent, E::CallConnected, Do(C9, S::Data)},
    {{S::Offered, S::OfferedLinkDown}, E::CallConnected, Do(C19, S::ClearSent)},
    {Set::Range(S::Data, S::ResetReceived), E::CallConnected, Do(C16, S::ResetSent)},
    {S::Collision, E::CallConnected, Do(C17, S::Data)},

    MORVANE_ISO_SETUP_ANSWERS(E::ClearConfirmation),
    {Set::Range(S::Data, S::ResetReceived), E::ClearConfirmation, Do(C16, S::ResetSent)},
    {S::ClearSent, E::ClearConfirmation, Do(C7, S::Idle)},

    {S::Idle, E::ClearIndication, Do(C1)},
    {Set::Range(S::CallSent, S::Collision), E::ClearIndication, Do(C1, S::Idle)},
    {S::ClearSent, E::ClearIndication, Do(C2, S::Idle)},

    MORVANE_ISO_SETUP_ANSWERS(E::Data),
    {Set::Range(S::Data, S::DataInterruptedBusy), E::Data, G::Data,
     {Do(C25, S::ResetSent), Do(C25, S::ResetSent), Do(C26, S::ResetSent), Do(C27)}},
    {S::ResetReceived, E::Data, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::Interrupt),
    {S::Data, E::Interrupt, Go(S::DataInterrupted)},
    {S::DataBusy, E::Interrupt, Go(S::DataInterruptedBusy)},
    {{S::DataInterrupted, S::DataInterruptedBusy}, E::Interrupt, Do(C28, S::ResetSent)},
    {S::ResetReceived, E::Interrupt, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::InterruptConfirmation),
    {Set::Range(S::Data, S::DataInterruptedBusy), E::InterruptConfirmation, Do(C29, S::ResetSent)},
    {S::ResetReceived, E::InterruptConfirmation, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::Rej),
    {{S::Data, S::DataInterrupted}, E::Rej, G::Pr, {Do(C25, S::ResetSent), Nil()}},
    {S::DataBusy, E::Rej, G::Pr, {Do(C25, S::ResetSent), Go(S::Data)}},
    {S::DataInterruptedBusy, E::Rej, G::Pr, {Do(C25, S::ResetSent), Go(S::DataInterrupted)}},
    {S::ResetReceived, E::Rej, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::ResetConfirmation),
    {Set::Range(S::Data, S::DataInterruptedBusy), E::ResetConfirmation, Do(C33, S::ResetSent)},
    {S::ResetSent, E::ResetConfirmation, Do(C12, S::Data)},
    {S::ResetReceived, E::ResetConfirmation, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::ResetIndication),
    // Confirmed at once: the call is back in data transfer.
    {Set::Range(S::Data, S::DataInterruptedBusy), E::ResetIndication, Do(C31, S::Data)},
    {S::ResetSent, E::ResetIndication, Do(C32, S::Data)},

    MORVANE_ISO_SETUP_ANSWERS(E::Rnr),
    {S::Data, E::Rnr, G::Pr, {Do(C25, S::ResetSent), Do(C30, S::DataBusy)}},
    {{S::DataBusy, S::DataInterruptedBusy}, E::Rnr, G::Pr, {Do(C25, S::ResetSent), Do(C30)}},
    {S::DataInterrupted, E::Rnr, G::Pr, {Do(C25, S::ResetSent), Do(C30, S::DataInterruptedBusy)}},
    {S::ResetReceived, E::Rnr, Do(C24, S::ResetSent)},

    MORVANE_ISO_SETUP_ANSWERS(E::Rr),
    {{S::Data, S::DataInterrupted}, E::Rr, G::Pr, {Do(C25, S::ResetSent), Do(C30)}},
    {S::DataBusy, E::Rr, G::Pr, {Do(C25, S::ResetSent), Do(C30, S::Data)}},
    {S::DataInterruptedBusy, E::Rr, G::Pr, {Do(C25, S::ResetSent), Do(C30, S::DataInterrupted)}},
    {S::ResetReceived, E::Rr, Do(C24, S::ResetSent)},

    {S::CallSent, E::T21, Do(C13, S::ClearSent)},
    {S::ResetSent, E::T22, G::T22Second, {Do(C14), Do(C35, S::ClearSent)}},
    {S::ClearSent, E::T23, G::T23Second, {Do(C15), Do(C34, S::Idle)}},
});

#undef MORVANE_ISO_SETUP_ANSWERS

constexpr auto kTable = PackStateTable<kRows>();

}  // namespace call_table

// Binds the call table to BCallRefISO in the same way as the dispatcher's; guards need the input
// here, because they read the received packet's sequence numbers.
struct IsoCallTraits
    : BoundMachine<IsoCallTraits, IsoCallMachine, BCallRefISO, const BCallRefISO::Input&, call_table::kTable> {
  static constexpr auto kState = &BCallRefISO::state_;
  static unsigned GuardValue(BCallRefISO& call, IsoCallMachine::Guard guard, const BCallRefISO::Input& in) {
    return call.GuardValue(static_cast<unsigned>(guard), in);
  }
  template <unsigned N>
  static constexpr auto Action() {
    return &BCallRefISO::template Act<N>;
  }
};

// ---------------------------------------------------------------------------
// BCallRefISO

BCallRefISO::BCallRefISO(BDispatchISO* dispatcher, uint16_t channel)
    : RefObject("ISO CallRef"),
      BCallRefOfLink("ISO CallRef", 2, dispatcher),
      window_(dispatcher->Config().Window()),
      packetSizeCode_(dispatcher->PacketSizeCode()) {
  // An incoming call brings its channel, an outgoing one passes 0 and takes a free one. If none is
  // free the channel stays 0 and the call is not registered, which CreateCallRef reports as a
  // refusal.
  channel_ = channel ? channel : dispatcher->AllocateChannel();
  if (channel_ != 0) dispatcher->RegisterCall(channel_, this);
}

// Packets still queued are released without a confirmation to the application; End is the path
// that confirms them.
BCallRefISO::~BCallRefISO() {
  t21_.Stop();
  t22_.Stop();
  t23_.Stop();
  for (Queue* queue : {&ackQueue_, &sendQueue_})
    while (auto* packet = static_cast<Packet*>(queue->Pop())) packet->Release();
}

// The reference keeps the call alive when an action takes it out of the dispatcher's map. SendStep
// follows each input because the input may have opened the window or ended a busy state, and
// queued data can then go at once.
void BCallRefISO::Run(uint16_t input, const Input& in) {
  RefPtr<BCallRefISO> self(this);
  StateMachine<IsoCallTraits>::Handle(*this, input, in);
  SendStep();
}

void BCallRefISO::MessageProc(Message* message) { Run(message->code, Input{message->parameter, message->packet}); }

void BCallRefISO::Receive(uint16_t input, Packet* packet) { Run(input, Input{0, packet}); }

// Replaces the previous request, with an empty one if the structure is missing or has no octets
// after the first three. CALL REQUEST and RESET REQUEST are built from what is kept here.
void BCallRefISO::KeepRequest(const uint8_t* ncpi) {
  const uint8_t* contents = nullptr;
  size_t length = 0;
  if (ncpi) ParseCapiStruct(ncpi, &contents, &length);
  // Flags, group and channel come first; the packet octets follow.
  request_ = contents && length > 3 ? XString::FromBytes(contents + 3, length - 3) : XString();
}

// Sends no packet yet. The dispatcher answers MSG_CONNECT_REQ when the link is ready, and that
// confirmation makes action 23 build the CALL REQUEST from the kept octets, which therefore have
// to be stored first.
uint32_t BCallRefISO::ConnectB3Req(const uint8_t* ncpi) {
  TakeContextNcci(false);
  KeepRequest(ncpi);
  if (dispatcher_) PostMessage(dispatcher_.get(), this, MSG_CONNECT_REQ, 0);
  return 0;
}

uint32_t BCallRefISO::DisconnectB3Req(const uint8_t* ncpi) {
  KeepRequest(ncpi);
  Run(kInputDisconnect, Input{0, nullptr});
  return 0;
}

uint32_t BCallRefISO::ConnectB3Accept(const uint8_t* ncpi) {
  KeepRequest(ncpi);
  Run(kInputAccept, Input{0, nullptr});
  return 0;
}

uint32_t BCallRefISO::ConnectB3Reject(const uint8_t* ncpi) {
  KeepRequest(ncpi);
  Run(kInputReject, Input{0, nullptr});
  return 0;
}

uint32_t BCallRefISO::ResetB3Req(const uint8_t* ncpi) {
  KeepRequest(ncpi);
  Run(kInputReset, Input{0, nullptr});
  return 0;
}

// The reference taken here belongs to the queues: first sendQueue_, then ackQueue_ once the packet
// is sent, until it is confirmed. A failure is reported through DataB3Conf, not through the return
// value, which is 0 in each case.
uint32_t BCallRefISO::DataB3Req(Packet* packet) {
  if (!packet) return 0;
  packet->AddRef();
  if (!sendQueue_.PushBack(packet)) {
    if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(packet, kInfoBlockNotSent);
    packet->Release();
    return 0;
  }
  SendStep();
  return 0;
}

void BCallRefISO::DropNcci() {
  DriverLockGuard lock;
  SetTarget(nullptr);
}

bool BCallRefISO::PrValid(uint8_t pr) const {
  // From V(A) to V(S), both included, counting modulo 8.
  return ((pr - va_) & 0x0F) <= ((vs_ - va_) & 0x0F);
}

unsigned BCallRefISO::GuardValue(unsigned guard, const Input& in) const {
  switch (static_cast<IsoCallMachine::Guard>(guard)) {
    case IsoCallMachine::Guard::Data:
      return (PsOf(in.packet) == vr_ ? 1u : 0u) + (PrValid(PrOf(in.packet)) ? 2u : 0u);
    case IsoCallMachine::Guard::Pr: return PrValid(PrOf(in.packet)) ? 1 : 0;
    case IsoCallMachine::Guard::T22Second: return resetCount_ == 1 ? 1 : 0;
    case IsoCallMachine::Guard::T23Second: return clearCount_ == 1 ? 1 : 0;
    default: return 0;
  }
}

// Passes through the dispatcher's machine, so call packets count as outstanding until the link
// confirms them.
void BCallRefISO::Send(const uint8_t* bytes, size_t length) {
  RefPtr<Packet> packet(MakePacket(nullptr, bytes, length));
  if (packet && dispatcher_) Iso()->SendFromCall(this, packet.get());
}

// A negative cause or diagnostic leaves its octet out. A diagnostic without a cause would slide
// into the cause's place, so pass both. On channel 5 a clear with diagnostic 22 is 10 05 13 80 16.
void BCallRefISO::SendControl(uint8_t type, int cause, int diagnostic) {
  uint8_t packet[5] = {uint8_t(0x10 | (channel_ >> 8)), uint8_t(channel_ & 0xFF), type, 0, 0};
  size_t length = 3;
  if (cause >= 0) packet[length++] = uint8_t(cause);
  if (diagnostic >= 0) packet[length++] = uint8_t(diagnostic);
  Send(packet, length);
}

// Starts a new clearing with its count at 0: the first expiry of T23 repeats the request and sets
// the count to 1, the second ends the call without a confirmation.
void BCallRefISO::SendClear(uint8_t diagnostic) {
  SendControl(kClearRequest, kCauseDteOriginated, diagnostic);
  clearCount_ = 0;
  t23_.Start(kT23Ms, this, &OnT23);
}

void BCallRefISO::SendReset(uint8_t diagnostic) {
  SendControl(kResetRequest, kCauseDteOriginated, diagnostic);
  // Every RESET REQUEST is supervised: an unanswered one ends in a clear.
  resetCount_ = 0;
  t22_.Start(kT22Ms, this, &OnT22);
}

// Takes cause and diagnostic from the first two octets the application gave, with defaults for
// missing ones. It leaves resetCount_ and the timer to its callers, because action 8 begins a
// reset and action 14 repeats one.
void BCallRefISO::SendResetFromRequest() {
  const uint8_t cause = request_.Length() >= 1 ? request_.Data()[0] : kCauseDteOriginated;
  const uint8_t diagnostic = request_.Length() >= 2 ? request_.Data()[1] : 0;
  SendControl(kResetRequest, cause, diagnostic);
}

// Sends queued data while the window has room. In other states, such as busy or resetting, the
// data stays queued and goes out after a later input.
void BCallRefISO::SendStep() {
  if (state_ != kData && state_ != kDataInterrupted) return;
  // Half the distance is the number of unacknowledged packets. With V(A) = 14 and V(S) = 2 it is 4
  // / 2 = 2, so a window of 2 is full.
  while (((vs_ - va_) & 0x0F) / 2 < window_ && !sendQueue_.IsEmpty()) {
    auto* data = static_cast<Packet*>(sendQueue_.Pop());
    // The packet waits here for its acknowledgement, in the order of the sequence numbers. If it
    // cannot be queued it is confirmed as not sent before a number is used, so the numbering has
    // no gap.
    if (!ackQueue_.PushBack(data)) {
      if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(data, kInfoBlockNotSent);
      data->Release();
      continue;
    }
    // Flag 0x01 becomes the Q bit, 0x04 the D bit and 0x02 the more bit; ReceiveData maps them
    // back. With V(R) = 4, V(S) = 6 and the more flag the third octet is 0x40 | 0x10 | 0x06 =
    // 0x56.
    const uint16_t flags = data->Tag(2);
    const uint8_t header[3] = {
        uint8_t((flags & 0x01 ? 0x80 : 0) | (flags & 0x04 ? 0x40 : 0) | 0x10 | (channel_ >> 8)),
        uint8_t(channel_ & 0xFF),
        uint8_t((vr_ << 4) | (flags & 0x02 ? 0x10 : 0) | vs_)};
    vs_ = (vs_ + 2) & 0x0F;
    RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(data, header, sizeof header));
    if (packet && packet->Data() && dispatcher_) Iso()->SendFromCall(this, packet.get());
  }
}

// Confirms the sent packets below pr, oldest first: from V(A) = 14 to pr = 2 that is two packets,
// numbers 7 and 0. The caller must have checked pr with PrValid, as the table's guards do; the
// limit of 8 steps ends the loop in any case.
void BCallRefISO::AckUpTo(uint8_t pr) {
  for (int i = 0; i < 8 && va_ != pr; ++i) {
    if (auto* data = static_cast<Packet*>(ackQueue_.Pop())) {
      if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(data, 0);
      data->Release();
    }
    va_ = (va_ + 2) & 0x0F;
  }
}

void BCallRefISO::ReceiveData(Packet* packet) {
  AckUpTo(PrOf(packet));
  // Advanced before the block is handed up, so that anything sent from then on, including the RR
  // below, acknowledges this packet.
  vr_ = (vr_ + 2) & 0x0F;
  const uint8_t gfi = packet->Data()[0];
  const uint16_t flags = uint16_t((gfi & 0x80 ? 0x01 : 0) | (packet->Data()[2] & 0x10 ? 0x02 : 0) | (gfi & 0x40 ? 0x04 : 0));
  RefPtr<Packet> block(CreateSubPacket(packet, 3, nullptr, 0));
  if (block) {
    block->SetFlags(flags);
    if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Ind(block.get());
  }
  SendControl(uint8_t((vr_ << 4) | kRr));
}

// Confirms the unacknowledged packets as not sent and starts all counters at 0. sendQueue_ is left
// alone: its packets have no numbers yet, and the SendStep at the end of Run sends them from 0.
void BCallRefISO::ZeroAfterReset() {
  // Sent but not acknowledged before the reset: lost with it.
  while (auto* data = static_cast<Packet*>(ackQueue_.Pop())) {
    if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(data, kInfoBlockNotSent);
    data->Release();
  }
  vs_ = vr_ = va_ = 0;
}

// A zero means the facility was absent or out of range, and the value taken from the dispatcher
// stays.
void BCallRefISO::TakeFacilities(Packet* packet) {
  if (!packet) return;
  const iso8208::Facilities facilities = iso8208::ReadFacilities(packet->Data(), packet->Length());
  if (facilities.window) window_ = facilities.window;
  if (facilities.packetSize) packetSizeCode_ = facilities.packetSize;
}

void BCallRefISO::SendCallAccepted() {
  // The packet size and window the call runs with go back to the caller,
  // the same for both directions, so both ends agree on them.
  const uint8_t size = packetSizeCode_;
  const uint8_t window = uint8_t(window_);
  const uint8_t packet[] = {uint8_t(0x10 | (channel_ >> 8)), uint8_t(channel_ & 0xFF), kCallAccepted,
                            0x00,  // no addresses
                            0x06, 0x42, size, size, 0x43, window, window};
  Send(packet, sizeof packet);
}

XString BCallRefISO::NcpiOf(Packet* packet) const {
  // Stands for the flags, group and channel octets that KeepRequest skips in the other direction,
  // so the packet's octets begin at the same offset both ways.
  XString ncpi = XString::FromBytes("\0\0\0", 3);
  if (packet && packet->Length() > 3) ncpi.Append(packet->Data() + 3, packet->Length() - 3u);
  return ncpi;
}

// Confirms whatever is queued as not sent before it reports the disconnection, so the application
// gets its answers while the connection still exists for it. It must run before DropNcci, which
// removes the NCCI it reports to.
void BCallRefISO::End(int32_t reason) {
  t21_.Stop();
  t22_.Stop();
  t23_.Stop();
  RefPtr<NCCI> ncci{Target()};
  for (Queue* queue : {&ackQueue_, &sendQueue_}) {
    while (auto* data = static_cast<Packet*>(queue->Pop())) {
      if (ncci) ncci->DataB3Conf(data, kInfoBlockNotSent);
      data->Release();
    }
  }
  if (ncci) ncci->DisconnectB3Ind(uint16_t(reason), XString());
}

void BCallRefISO::ReleaseChannel() {
  const uint16_t channel = channel_;
  if (dispatcher_ && channel) Iso()->ReleaseChannel(channel, this);
}

void BCallRefISO::OnT21(void* self) { static_cast<BCallRefISO*>(self)->Run(kInputT21, Input{0, nullptr}); }
void BCallRefISO::OnT22(void* self) { static_cast<BCallRefISO*>(self)->Run(kInputT22, Input{0, nullptr}); }
void BCallRefISO::OnT23(void* self) { static_cast<BCallRefISO*>(self)->Run(kInputT23, Input{0, nullptr}); }

void BCallRefISO::Do(unsigned action, const Input& in) {
  // The ISO 8208 diagnostics of c16-c33 that answer with RESET REQUEST.
  const auto reset = [this](uint8_t diagnostic) { SendReset(diagnostic); };
  const auto endAndRelease = [this](int32_t reason) {
    End(reason);
    DropNcci();
    ReleaseChannel();
  };
  switch (action) {
    case 0: TakeContextNcci(true); t21_.Stop(); SendClear(0); break;
    // The confirmation has to be sent before ReleaseChannel. If this is the last call, that asks
    // for the link's release, and the dispatcher forwards call packets only in Ready. The packet
    // just sent is then outstanding, so the link waits in ReleasePending until it is confirmed.
    case 1: t21_.Stop(); End(0); SendControl(kClearConfirmation); DropNcci(); ReleaseChannel(); break;
    case 2: t23_.Stop(); End(0); SendControl(kClearConfirmation); DropNcci(); ReleaseChannel(); break;
    case 3: TakeContextNcci(true); endAndRelease(in.parameter); break;
    case 4: t21_.Stop(); SendClear(0); break;
    case 5:
      TakeContextNcci(true);
      SendCallAccepted();
      if (RefPtr<NCCI> ncci{Target()}) ncci->ConnectB3ActiveInd(XString());
      break;
    case 6: TakeContextNcci(false); SendClear(0); break;
    case 7: t23_.Stop(); endAndRelease(0); break;
    // The count starts at 0, so T22 leads to one repeat (action 14) and then to a clear (action
    // 35).
    case 8: SendResetFromRequest(); resetCount_ = 0; t22_.Start(kT22Ms, this, &OnT22); break;
    case 9:
      t21_.Stop();
      TakeFacilities(in.packet);
      if (RefPtr<NCCI> ncci{Target()}) ncci->ConnectB3ActiveInd(NcpiOf(in.packet));
      break;
    case 10: endAndRelease(in.parameter); break;
    case 11: endAndRelease(0); break;
    case 12:
      t22_.Stop();
      ZeroAfterReset();
      if (RefPtr<NCCI> ncci{Target()}) ncci->ResetB3Ind(XString());
      break;
    case 13: SendClear(0); break;
    case 14: SendResetFromRequest(); ++resetCount_; t22_.Start(kT22Ms, this, &OnT22); break;
    case 15: SendControl(kClearRequest, kCauseDteOriginated, 0); ++clearCount_; t23_.Start(kT23Ms, this, &OnT23); break;
    case 16: reset(23); break;
    case 17: t21_.Stop(); break;
    case 18:
      TakeFacilities(in.packet);
      if (dispatcher_ && dispatcher_->BoundPlci()) {
        Iso()->OfferCall(this, NcpiOf(in.packet));
      } else {
        // Nobody to offer the call to.
        state_ = kClearSent;
        // The table's row leads to Offered, so the state is overridden by hand; this relies on the
        // row's next state being stored before the action runs. The clear is then supervised by
        // T23 like others.
        SendClear(0);
      }
      break;
    // Packets that do not fit the call set-up: CLEAR REQUEST with the
    // state diagnostic, as ISO 8208 has it.
    case 19: SendClear(22); break;
    case 20: SendClear(24); break;
    case 21: SendClear(20); break;
    case 22: t21_.Stop(); SendClear(21); break;
    case 23: {
      const uint8_t header[3] = {uint8_t(0x10 | (channel_ >> 8)), uint8_t(channel_ & 0xFF), kCallRequest};
      // Without packet octets from the application the request carries
      // empty address and facility fields.
      XString packet = XString::FromBytes(header, sizeof header);
      if (request_.IsEmpty()) {
        packet.Append("\0\0", 2);
      } else {
        packet.Append(request_.Data(), request_.Length());
      }
      Send(packet.Data(), packet.Length());
      // If no answer comes in this time, action 13 clears the call.
      t21_.Start(kT21Ms, this, &OnT21);
      break;
    }
    case 24: reset(29); break;
    case 25: reset(2); break;
    case 26: reset(1); break;
    case 27: ReceiveData(in.packet); break;
    case 28: reset(44); break;
    case 29: reset(43); break;
    case 30: AckUpTo(PrOf(in.packet)); break;
    case 31: {
      // Confirmed as ISO 8208 has it; the numbering starts again.
      XString ncpi;
      // Only cause and diagnostic are passed on, without the three leading octets of NcpiOf: one
      // octet for a packet of 4, two from 5 upwards.
      if (in.packet && in.packet->Length() > 3) ncpi = XString::FromBytes(in.packet->Data() + 3, in.packet->Length() >= 5 ? 2 : 1);
      // Sent here so that it precedes any queued data, which SendStep numbers from 0 after this
      // action.
      SendControl(kResetConfirmation);
      ZeroAfterReset();
      if (RefPtr<NCCI> ncci{Target()}) ncci->ResetB3Ind(ncpi);
      break;
    }
    case 32:
      // The resets crossed: both ends start again from 0.
      t22_.Stop();
      ZeroAfterReset();
      if (RefPtr<NCCI> ncci{Target()}) ncci->ResetB3Ind(XString());
      break;
    case 33: reset(27); break;
    case 34: t23_.Stop(); endAndRelease(kReasonNoClearConfirmation); break;
    // T22 has expired a second time; the clear that replaces the reset is supervised by T23 from
    // here on.
    case 35: t22_.Stop(); SendClear(51); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------

namespace {

ObjectOrInfo CreateIsoDispatch(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  return BDispatchISO::Create(channel, dte, blocks, dataLength);
}

}  // namespace

// Has to run before an ISO 8208 dispatcher is asked for through ProtocolFactories, since it fills
// in the function that creates one.
void InstallIso8208() { ProtocolFactories().createIsoDispatch = &CreateIsoDispatch; }

}  // namespace morvane
