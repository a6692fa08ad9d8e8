/*
 * Puts a small T.70 header in front of every block sent over the link layer and strips it from
 * every block received, between a link dispatcher below and an NCCI above. Each input reaches
 * Step, the state table picks the next state and an action number, and Do carries that action out.
 * Requests go down through dispatcher_, indications and confirmations go up through the NCCI that
 * Target() gives. A call ref holds a reference on itself from the moment it leaves Idle until it
 * returns there, so the table and the actions have to be changed together.
 */
#include "morvane/bchannel/t70.h"

#include <array>

#include "morvane/capi/capiinfo.h"
#include "morvane/capi/ncci.h"
#include "morvane/core/context.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"

namespace morvane {

// ---------------------------------------------------------------------------
// BDispatchT70

BDispatchT70::BDispatchT70(LayerObject* link, PhysicalLayer* channel)
    : RefObject("T.70 Dispatch"), BDispatchOfChannel("T.70 Dispatch", link, channel) {}

BDispatchT70::~BDispatchT70() = default;

// A channel that already has a dispatcher gets that one back, and the other arguments are then
// ignored. Otherwise layer 2 is created for blocks longer by the header, so that a block of the
// full dataLength still fits once Send has prefixed it. An info result from layer 2 is passed on
// unchanged; a failed allocation gives 0.
ObjectOrInfo BDispatchT70::Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  if (const auto found = Existing(channel)) return *found;
  const ObjectOrInfo layer2 = channel->CreateLayer2(dte, blocks, uint16_t(dataLength + BCallRefT70::kHeaderLength));
  if (IsInfoResult(layer2)) return layer2;
  RefPtr<LayerObject> link(ResultObject<LayerObject>(layer2));
  auto* dispatcher = new (MORVANE_HERE) BDispatchT70(link.get(), channel);
  return dispatcher ? AsResult(dispatcher) : ObjectOrInfo{0};
}

ObjectOrInfo BDispatchT70::CreateCallRef() { return CreateOnlyCallRef<BCallRefT70>(); }

void BDispatchT70::CreateIncomingCallRef(Message*) { OfferOnlyCallRef<BCallRefT70>(); }

// ---------------------------------------------------------------------------
// BCallRefT70 machine

struct T70Machine {
  // Offered is an incoming connection still waiting for Accept, Reject or DisconnectReq.
  // OfferedLinkDown means the link went away during that wait: nothing is reported until the
  // answer comes, and a new ConnectInd leads back to Offered.
  enum class State : uint8_t { Idle, Connecting, Connected, Disconnecting, Offered, OfferedLinkDown };
  enum class Event : uint8_t {
    ConnectConf = MSG_CONNECT_CONF,
    ConnectInd = MSG_CONNECT_IND,
    DisconnectInd = MSG_DISCONNECT_IND,
    DataReq = BCallRefT70::kInputData,
    DataConf = MSG_DATA_CONF,
    DataInd = MSG_DATA_IND,
    ConnectReq = BCallRefT70::kInputConnect,
    DisconnectReq = BCallRefT70::kInputDisconnect,
    Accept = BCallRefT70::kInputAccept,
    Reject = BCallRefT70::kInputReject,
  };
  enum class Guard : uint8_t { None };
  // t0-t11, then t12: a block that cannot be sent now is confirmed unsent.
  enum class Action : uint8_t { T0, T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12 };
  static constexpr unsigned kStateCount = 6;
  static constexpr unsigned kEventCount = 16;
  static constexpr unsigned kActionCount = 13;
  static constexpr std::array<uint8_t, 1> kGuardValues = {1};
  static constexpr std::array<const char*, 6> kStateNames = {"Idle",          "Connecting", "Connected",
                                                             "Disconnecting", "Offered",    "OfferedLinkDown"};
  static constexpr std::array<const char*, 16> kEventNames = {
      nullptr,   "ConnectConf", "ConnectInd", nullptr, nullptr,      nullptr,         "DisconnectInd", nullptr,
      "DataReq", "DataConf",    "DataInd",    nullptr, "ConnectReq", "DisconnectReq", "Accept",        "Reject"};
};

namespace {

using M = T70Machine;
using S = M::State;
using E = M::Event;
using A = M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;

constexpr Out To(S s, A a) { return Out(s, a); }
constexpr Out To(S s) { return Out(s, kNoAction); }
constexpr Out Do(A a) { return Out(kKeepState, a); }

// Both rows that leave Idle take the call ref's own reference (t1 or t6), and every row that
// returns to Idle runs t0 or t2, which give it back. An incoming call, for example, goes Idle,
// Offered (t6), Connected (t3), Idle (t2). A new row into or out of Idle must keep this balance.
// DataConf is still taken in Disconnecting, so blocks already handed down get their confirmation.
constexpr auto kRows = std::to_array<Row>({
    {S::Connecting, E::ConnectConf, To(S::Connected, A::T9)},
    {S::Idle, E::ConnectInd, To(S::Offered, A::T6)},
    {S::OfferedLinkDown, E::ConnectInd, To(S::Offered)},
    {{S::Connecting, S::Connected, S::Disconnecting}, E::DisconnectInd, To(S::Idle, A::T2)},
    {S::Offered, E::DisconnectInd, To(S::OfferedLinkDown)},
    {S::Connected, E::DataReq, Do(A::T11)},
    // Not connected: the block is confirmed as not sent at once, so that
    // the NCCI's window never waits for it.
    {{S::Idle, S::Connecting, S::Disconnecting, S::Offered, S::OfferedLinkDown}, E::DataReq, Do(A::T12)},
    {{S::Connected, S::Disconnecting}, E::DataConf, Do(A::T7)},
    {S::Connected, E::DataInd, Do(A::T8)},
    {S::Idle, E::ConnectReq, To(S::Connecting, A::T1)},
    {{S::Connecting, S::Connected}, E::DisconnectReq, To(S::Disconnecting, A::T10)},
    {S::Offered, E::DisconnectReq, To(S::Disconnecting, A::T4)},
    {S::OfferedLinkDown, E::DisconnectReq, To(S::Idle, A::T0)},
    {S::Offered, E::Accept, To(S::Connected, A::T3)},
    {S::OfferedLinkDown, E::Accept, To(S::Idle, A::T0)},
    {S::Offered, E::Reject, To(S::Disconnecting, A::T5)},
    {S::OfferedLinkDown, E::Reject, To(S::Idle, A::T0)},
});

constexpr auto kT70Table = PackStateTable<kRows>();

}  // namespace

struct T70Traits : BoundMachine<T70Traits, T70Machine, BCallRefT70, BCallRefT70::Input, kT70Table> {
  static constexpr auto kState = &BCallRefT70::state_;
  // No row carries a guard, so the value is a constant.
  static unsigned GuardValue(BCallRefT70&, M::Guard, BCallRefT70::Input) { return 0; }
  template <unsigned N>
  static constexpr auto Action() {
    return &BCallRefT70::template Act<N>;
  }
};

// ---------------------------------------------------------------------------
// BCallRefT70

BCallRefT70::BCallRefT70(BDispatch* dispatcher, uint16_t firstInput)
    : RefObject("T.70 CallRef"), BCallRefLinkMachine("T.70 CallRef", 1, dispatcher) {
  Start(firstInput);
}

BCallRefT70::~BCallRefT70() = default;

// Parameter and packet travel together because all actions share one signature: t0 and t2 read the
// parameter, while t7, t8, t11 and t12 read the packet.
void BCallRefT70::Step(uint16_t code, int32_t parameter, Packet* packet) {
  StateMachine<T70Traits>::Handle(*this, code, Input{parameter, packet});
}

// The header goes into a packet of its own with the block linked behind it; Confirm relies on that
// link to find the block again.
void BCallRefT70::Send(Packet* data) {
  if (!data || !dispatcher_) return;
  const uint8_t header[kHeaderLength] = {0x01, FlagsOctet(data->Tag(2))};
  RefPtr<Packet> packet(new (MORVANE_HERE) DataPacket(data, header, sizeof header));
  // The packet object can exist without its buffer, so both are checked. Nothing has gone down to
  // the link at this point and no DataConf will follow, so the block is confirmed as unsent here.
  if (!packet || !packet->Data()) {
    if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(data, kInfoBlockNotSent);
    return;
  }
  dispatcher_->SendData(packet.get());
}

void BCallRefT70::Receive(Packet* packet) {
  if (!packet) return;
  uint16_t flags = 0;
  // A packet shorter than its header carries no block: handing it up
  // would give the application a length wrapped below zero.
  if (!ReadHeader(packet->Data(), packet->Length(), &flags)) {
    ++shortPackets_;
    Trace(TRACE_TEXT, "T.70 %p: packet of %d octets dropped", this, unsigned(packet->Length()));
    return;
  }
  // The block handed up starts after the header, so the flags read from the header have to be put
  // on it before DataB3Ind.
  RefPtr<Packet> block(CreateSubPacket(packet, kHeaderLength, nullptr, 0));
  if (!block) return;
  block->SetFlags(flags);
  if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Ind(block.get());
}

// The link confirms the header packet that Send built, but the NCCI knows only the block it handed
// over, which is the next packet in the chain. A discarded packet is reported as not sent, any
// other with info 0.
void BCallRefT70::Confirm(Packet* header) {
  if (!header || !header->Next()) return;
  const uint16_t info = (header->Flags() & kPacketDiscarded) ? kInfoBlockNotSent : 0;
  if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(header->Next(), info);
}

int BCallRefT70::Do(unsigned action, Input in) {
  switch (action) {
    case 0:  // t0
      // In OfferedLinkDown the call has not been answered yet, so the NCCI is taken from the
      // context first; otherwise t2 would have no target to tell about the disconnect.
      TakeContextNcci(false);
      [[fallthrough]];
    case 2:  // t2
      // The order matters: the NCCI is told while Target() can still find it, then the link
      // between them is cut. Release comes last because it may drop the final reference, and
      // nothing after it in this method touches a member.
      if (RefPtr<NCCI> ncci{Target()}) ncci->DisconnectB3Ind(uint16_t(in.parameter), XString());
      Detach();
      Release();  // the reference the connection held on itself
      break;
    case 1:  // t1
      // Taken before ConnectReq, so that the Release in t2 has a reference to drop however soon
      // the connection fails.
      AddRef();
      TakeContextNcci(false);
      if (dispatcher_) dispatcher_->ConnectReq();
      break;
    case 3:  // t3
      // An accepted call gets its NCCI only now, and needs it before it can report the connection
      // active. An outgoing call arrives at t9 with the NCCI it took in t1.
      TakeContextNcci(false);
      [[fallthrough]];
    case 9:  // t9
      if (RefPtr<NCCI> ncci{Target()}) ncci->ConnectB3ActiveInd(XString());
      break;
    case 4:  // t4
      TakeContextNcci(true);
      if (dispatcher_) dispatcher_->DisconnectReq();
      break;
    case 5:  // t5
      TakeContextNcci(false);
      if (dispatcher_) dispatcher_->DisconnectReq();
      break;
    // An offered call has no NCCI to tell yet; this reference keeps it alive until t0 or t2.
    case 6: AddRef(); break;
    case 7: Confirm(in.packet); break;
    case 8: Receive(in.packet); break;
    case 10:
      if (dispatcher_) dispatcher_->DisconnectReq();
      break;
    case 11: Send(in.packet); break;
    case 12: {
      // Before a call is answered there may be no target, so the NCCI of the current context is
      // used instead. It is only looked at, not taken, since an unsent block must not change which
      // NCCI the call belongs to.
      NCCI* ncci = Target();
      if (!ncci) ncci = dynamic_cast<NCCI*>(PeekContextNCCI());
      if (RefPtr<NCCI> hold{ncci}; hold && in.packet) hold->DataB3Conf(in.packet, kInfoBlockNotSent);
      break;
    }
    default: break;
  }
  return 0;
}

// ---------------------------------------------------------------------------

namespace {

ObjectOrInfo CreateT70Dispatch(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  return BDispatchT70::Create(channel, dte, blocks, dataLength);
}

}  // namespace

// Enters the creator in the shared factory table, through which T.70 dispatchers are made without
// naming this class.
void InstallT70() { ProtocolFactories().bDispatchT70 = &CreateT70Dispatch; }

}  // namespace morvane
