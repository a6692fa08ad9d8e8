#include "morvane/bchannel/b2trans.h"

#include <array>

#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

namespace {

constexpr uint16_t kInfoChannelBusy = 0x2001;

}  // namespace

// The machine. Guard F: whether a received block goes up (its receive status
// is good, or frames with errors are delivered too).
struct B2TransMachine {
  enum class State : uint8_t { Idle, IdleWaiting, Connecting, LineUp, Connected, Disconnecting };
  enum class Event : uint8_t {
    ConnectReq = MSG_CONNECT_REQ,
    ConnectInd = MSG_CONNECT_IND,
    DisconnectReq = MSG_DISCONNECT_REQ,
    DisconnectInd = MSG_DISCONNECT_IND,
    DataReq = MSG_DATA_REQ,
    DataConf = MSG_DATA_CONF,
    DataInd = MSG_DATA_IND,
  };
  enum class Guard : uint8_t { None, Deliver };
  enum class Action : uint8_t { A, B, C, D, E, F, G, H };
  static constexpr unsigned kStateCount = 6;
  static constexpr unsigned kEventCount = 11;
  static constexpr unsigned kActionCount = 8;
  static constexpr std::array<uint8_t, 2> kGuardValues = {1, 2};
  static constexpr std::array<const char*, 6> kStateNames = {"Idle",   "IdleWaiting", "Connecting",
                                                             "LineUp", "Connected",   "Disconnecting"};
  static constexpr std::array<const char*, 11> kEventNames = {
      "ConnectReq", nullptr, "ConnectInd", nullptr, "DisconnectReq", nullptr, "DisconnectInd", nullptr,
      "DataReq",    "DataConf", "DataInd"};
};

namespace {

using M = B2TransMachine;
using S = M::State;
using E = M::Event;
using A = M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;

constexpr Out To(S s, A a) { return Out(s, a); }
constexpr Out To(S s) { return Out(s, kNoAction); }
constexpr Out Do(A a) { return Out(kKeepState, a); }
constexpr Out Drop() { return Out(kKeepState, kNoAction); }

constexpr auto kRows = std::to_array<Row>({
    {{S::Idle, S::IdleWaiting, S::Disconnecting}, E::ConnectReq, To(S::Connecting, A::A)},
    {S::LineUp, E::ConnectReq, To(S::Connected, A::B)},
    {S::Connected, E::ConnectReq, Do(A::B)},
    {{S::Idle, S::Connecting}, E::ConnectInd, To(S::Connected, A::B)},
    // While releasing, a connect indication can only answer a request made
    // before the release: the channel's disconnect indication follows, so
    // the link is not reported up again in between.
    {S::Disconnecting, E::ConnectInd, Drop()},
    {S::IdleWaiting, E::ConnectInd, To(S::LineUp)},
    {{S::Connecting, S::LineUp, S::Connected}, E::DisconnectReq, To(S::Disconnecting, A::C)},
    {{S::Connecting, S::Connected}, E::DisconnectInd, To(S::Idle, A::D)},
    {{S::LineUp, S::Disconnecting}, E::DisconnectInd, To(S::Idle)},
    {S::Connected, E::DataReq, Do(A::E)},
    // Not connected: the block goes back unsent, so its sender's window
    // does not stick waiting for a confirmation.
    {{S::Idle, S::IdleWaiting, S::Connecting, S::LineUp, S::Disconnecting}, E::DataReq, Do(A::H)},
    {kAllStates, E::DataConf, Do(A::F)},
    {S::Connected, E::DataInd, M::Guard::Deliver, {Drop(), Do(A::G)}},
});

constexpr auto kB2Table = PackStateTable<kRows>();
static_assert(kB2Table.rowStarts.size() == 7, "the B2Trans table does not pack");

}  // namespace

struct B2TransTraits {
  using Machine = B2TransMachine;
  using Object = B2Trans;
  using Input = Message*;
  static constexpr const auto& kTable = kB2Table;
  static uint8_t& StateOf(B2Trans& object) { return object.state_; }
  static unsigned GuardValue(B2Trans& object, M::Guard, Message* message) {
    const Packet* packet = message ? message->packet : nullptr;
    if (!packet) return 0;
    return object.deliverErrors_ != 0 || packet->Info() == kReceiveGood ? 1 : 0;
  }
  static constexpr std::array<int (B2Trans::*)(Message*), 8> kActions = {
      &B2Trans::ConnectChannel, &B2Trans::IndicateConnect, &B2Trans::ReleaseLink,   &B2Trans::IndicateDisconnect,
      &B2Trans::SendDown,       &B2Trans::ConfirmUp,       &B2Trans::PassUp,    &B2Trans::Refuse,
  };
};

// ---------------------------------------------------------------------------

ObjectOrInfo B2Trans::Create(PhysicalLayer* channel, uint16_t waitForRequest, uint16_t blocks, uint16_t dataLength,
                             bool deliverErrors) {
  if (!channel) return 0;
  if (channel->User()) return kInfoChannelBusy;
  auto* link = new (MORVANE_HERE) B2Trans(channel, waitForRequest, deliverErrors ? 1 : 0);
  if (!link) return 0;
  channel->AddUser(link);
  channel->SetupB1(blocks, dataLength, link);
  return AsResult(link);
}

B2Trans::B2Trans(PhysicalLayer* channel, uint32_t waitForRequest, uint32_t deliverErrors)
    : RefObject("B2 Transparent"),
      LayerObject("B2 Transparent", 0, 0),
      channel_(channel),
      state_(waitForRequest ? kIdleWaiting : kIdle),
      deliverErrors_(deliverErrors),
      waitForRequest_(waitForRequest) {
  Trace(TRACE_TEXT, "Constructing B2Trans %p", this);
}

B2Trans::~B2Trans() {
  Trace(TRACE_TEXT, "Destructing B2Trans %p", this);
  channel_->RemoveUser(this);
}

void B2Trans::Run(uint16_t code, Message* message) {
  ++running_;
  StateMachine<B2TransTraits>::Handle(*this, code, message);
  --running_;
}

void B2Trans::MessageProc(Message* message) { Run(message->code, message); }

void B2Trans::SetUser(MsgTarget* user) {
  if (user != User()) straight_ = nullptr;
  LayerObject::SetUser(user);
  if (user && waitForRequest_ == 0) Run(MSG_CONNECT_REQ, nullptr);
}

void B2Trans::IndicateStraightTo(BDispatch* dispatcher) {
  straight_ = dispatcher && static_cast<MsgTarget*>(dispatcher) == User() ? dispatcher : nullptr;
}

void B2Trans::Request(MsgTarget* sender, uint16_t code) {
  bool waiting = running_ != 0;
  if (!waiting) {
    DriverLockGuard lock;
    waiting = HasQueuedLocked();
  }
  if (waiting) {
    PostMessage(this, sender, code, 0);
    return;
  }
  // Held as its queue would hold it for the message: an indication the
  // action hands up may let go of the user's reference.
  KeepAlive self(this);
  Run(code, nullptr);
}

void B2Trans::Indicate(uint16_t code) {
  if (straight_ && straight_->TakeStraight(this, code, 0)) return;
  PostToUser(code, nullptr);
}

void B2Trans::PostToUser(uint16_t code, Packet* packet) {
  if (straight_) {
    straight_->PostFromLink(this, code, 0, packet);
  } else if (packet) {
    PostPacket(User(), this, code, packet);
  } else {
    PostMessage(User(), this, code, 0);
  }
}

int B2Trans::ConnectChannel(Message*) {
  channel_->Request(this, MSG_CONNECT_REQ);
  return 0;
}

int B2Trans::IndicateConnect(Message*) {
  Indicate(MSG_CONNECT_IND);
  return 0;
}

int B2Trans::ReleaseLink(Message*) {
  // Once the channel has taken the release, the user may hear of it at
  // once: what it asks next (the link again, say) comes back to this
  // object while it runs, and is posted behind the channel's indication.
  // A release that waits in the channel's queue is told behind it, or the
  // user would act before the channel has taken it.
  if (channel_->Request(this, MSG_DISCONNECT_REQ)) {
    Indicate(MSG_DISCONNECT_IND);
  } else {
    PostToUser(MSG_DISCONNECT_IND, nullptr);
  }
  return 0;
}

int B2Trans::IndicateDisconnect(Message*) {
  Indicate(MSG_DISCONNECT_IND);
  return 0;
}

int B2Trans::SendDown(Message* message) {
  PostPacket(channel_, this, MSG_DATA_REQ, message->packet);
  return 0;
}

int B2Trans::ConfirmUp(Message* message) {
  PostToUser(MSG_DATA_CONF, message->packet);
  return 0;
}

int B2Trans::PassUp(Message* message) {
  PostToUser(MSG_DATA_IND, message->packet);
  return 0;
}

int B2Trans::Refuse(Message* message) {
  Packet* packet = message->packet;
  if (!packet || (packet->Flags() & kPacketNoConfirm)) return 0;
  packet->SetFlags(uint16_t(packet->Flags() | kPacketDiscarded));
  PostToUser(MSG_DATA_CONF, packet);
  return 0;
}

// ---------------------------------------------------------------------------

namespace {

ObjectOrInfo CreateB2Trans(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength, bool variant) {
  return B2Trans::Create(channel, dte, blocks, dataLength, variant);
}

struct B2TransInstaller {
  B2TransInstaller() { InstallB2Trans(); }
} gB2TransInstaller;

}  // namespace

void InstallB2Trans() { ProtocolFactories().b2Trans = &CreateB2Trans; }

}  // namespace morvane
