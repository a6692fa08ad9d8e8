/*
 * Carries B3 connections straight over a channel's layer 2 link, adding no protocol of its own to
 * the data. Application requests and link messages both become event codes: Run hands them to
 * Step, Step to one packed state table, and the chosen action calls the NCCI upwards or the
 * dispatcher downwards. A call reference's actions share its NCCI target, its dispatcher reference
 * and the queue of blocks received before an offer is accepted. Leaving Idle makes the call
 * reference hold itself, and each return to Idle passes through End, which gives that reference
 * back. BCallRefOfLink and BCallRefLinkMachine know nothing of this table, so other link-based
 * protocols can build on them.
 */
#include "morvane/bchannel/b3trans.h"

#include <array>

#include "morvane/adapter/castcache.h"
#include "morvane/bchannel/b2trans.h"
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
// BDispatchTransparent

BDispatchTransparent::BDispatchTransparent(LayerObject* link, PhysicalLayer* channel)
    : RefObject("B3T Dispatch"), BDispatch("B3T Dispatch", link, channel) {}

ObjectOrInfo BDispatchTransparent::Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks,
                                          uint16_t dataLength) {
  // The result 0 is neither an object nor an Info; it is also what a failed allocation of the
  // dispatcher gives.
  if (!channel) return 0;
  const ObjectOrInfo layer2 = channel->CreateLayer2(dte, blocks, dataLength);
  if (IsInfoResult(layer2)) return layer2;
  // Held while the dispatcher is built: without one it goes again.
  RefPtr<LayerObject> link(ResultObject<LayerObject>(layer2));
  auto* dispatcher = new (MORVANE_HERE) BDispatchTransparent(link.get(), channel);
  if (!dispatcher) return 0;
  // Its link is the only one that posts to it, and BDispatch's MessageProc
  // handles all it posts: a transparent link's indications may come
  // straight, and its requests go to the link by a call.
  if (auto* transparent = CachedCast<B2Trans>(link.get())) {
    transparent->IndicateStraightTo(dispatcher);
    dispatcher->RequestStraightOf(transparent);
  }
  return AsResult(dispatcher);
}

ObjectOrInfo BDispatchTransparent::CreateCallRef() { return CreateOnlyCallRef<BCallRefTransparent>(); }

void BDispatchTransparent::CreateIncomingCallRef(Message*) { OfferOnlyCallRef<BCallRefTransparent>(); }

// ---------------------------------------------------------------------------
// BCallRefTransparent machine

struct BCallRefTransparentMachine {
  // OfferedLinkDown means that the link has gone while the application still owes an answer to the
  // offer; whatever it answers then ends the connection. ResetReleasing and ResetConnecting are
  // the two halves of a reset, in which the link goes down and comes up again while the NCCI stays
  // attached. kStateNames follows this order.
  enum class State : uint8_t {
    Idle,
    Connecting,
    Connected,
    Disconnecting,
    Offered,
    OfferedLinkDown,
    ResetReleasing,
    ResetConnecting
  };
  // The values are the link's message codes and the kInput codes themselves, so Run's code needs
  // no translation. The two groups must therefore not overlap, and each value must stay below
  // kEventCount: Reset is 16, hence 17 entries in kEventNames, with null for unused codes.
  enum class Event : uint8_t {
    ConnectConf = MSG_CONNECT_CONF,
    ConnectInd = MSG_CONNECT_IND,
    DisconnectInd = MSG_DISCONNECT_IND,
    DataReq = BCallRefTransparent::kInputData,
    DataConf = MSG_DATA_CONF,
    DataInd = MSG_DATA_IND,
    ConnectReq = BCallRefTransparent::kInputConnect,
    DisconnectReq = BCallRefTransparent::kInputDisconnect,
    Accept = BCallRefTransparent::kInputAccept,
    Reject = BCallRefTransparent::kInputReject,
    Reset = BCallRefTransparent::kInputReset,
  };
  // No row depends on a condition, so None is the only guard.
  enum class Guard : uint8_t { None };
  enum class Action : uint8_t { A0, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12, A13, A14, A15 };
  static constexpr unsigned kStateCount = 8;
  static constexpr unsigned kEventCount = 17;
  static constexpr unsigned kActionCount = 16;
  static constexpr std::array<uint8_t, 1> kGuardValues = {1};
  static constexpr std::array<const char*, 8> kStateNames = {
      "Idle", "Connecting", "Connected", "Disconnecting", "Offered", "OfferedLinkDown", "ResetReleasing",
      "ResetConnecting"};
  static constexpr std::array<const char*, 17> kEventNames = {
      nullptr,   "ConnectConf", "ConnectInd", nullptr,      nullptr,         nullptr,  "DisconnectInd",
      nullptr,   "DataReq",     "DataConf",   "DataInd",    nullptr,         "ConnectReq",
      "DisconnectReq", "Accept", "Reject",    "Reset"};
};

namespace {

using M = BCallRefTransparentMachine;
using S = M::State;
using E = M::Event;
using A = M::Action;
using Row = TransitionRow<M>;
using Out = Outcome<M>;

// To moves to a state, with or without an action; Do runs an action and leaves the state as it is.
constexpr Out To(S s, A a) { return Out(s, a); }
constexpr Out To(S s) { return Out(s, kNoAction); }
constexpr Out Do(A a) { return Out(kKeepState, a); }

// A reset from Connected shows how rows chain: Reset runs A8, which releases the link, and enters
// ResetReleasing; DisconnectInd then runs A10 instead of A1, so the link is set up again and the
// connection does not end; ConnectConf in ResetConnecting runs A7, which reports the reset, and
// the state is Connected again. Where there is no working link to renew, as in Idle or Offered,
// Reset runs A7 at once.
constexpr auto kRows = std::to_array<Row>({
    {S::Connecting, E::ConnectConf, To(S::Connected, A::A9)},
    {S::ResetConnecting, E::ConnectConf, To(S::Connected, A::A7)},
    {S::Idle, E::ConnectInd, To(S::Offered, A::A6)},
    {S::OfferedLinkDown, E::ConnectInd, To(S::Offered)},
    {{S::Connecting, S::Connected, S::Disconnecting, S::ResetConnecting}, E::DisconnectInd, To(S::Idle, A::A1)},
    {S::Offered, E::DisconnectInd, To(S::OfferedLinkDown)},
    {S::ResetReleasing, E::DisconnectInd, To(S::ResetConnecting, A::A10)},
    {S::Connected, E::DataReq, Do(A::A14)},
    // A block the connection cannot send now is confirmed as not sent at
    // once: its NCCI's window must not wait for it.
    {{S::Idle, S::Connecting, S::Disconnecting, S::Offered, S::OfferedLinkDown, S::ResetReleasing,
      S::ResetConnecting},
     E::DataReq, Do(A::A15)},
    {{S::Connected, S::Disconnecting}, E::DataConf, Do(A::A11)},
    {S::Connected, E::DataInd, Do(A::A12)},
    {S::Offered, E::DataInd, Do(A::A13)},
    {S::Idle, E::ConnectReq, To(S::Connecting, A::A2)},
    {{S::Connecting, S::Connected}, E::DisconnectReq, To(S::Disconnecting, A::A8)},
    {S::Offered, E::DisconnectReq, To(S::Disconnecting, A::A3)},
    {S::OfferedLinkDown, E::DisconnectReq, To(S::Idle, A::A0)},
    {S::Offered, E::Accept, To(S::Connected, A::A4)},
    {S::OfferedLinkDown, E::Accept, To(S::Idle, A::A0)},
    {S::Offered, E::Reject, To(S::Disconnecting, A::A5)},
    {S::OfferedLinkDown, E::Reject, To(S::Idle, A::A0)},
    {{S::Idle, S::Connecting, S::Disconnecting, S::Offered, S::OfferedLinkDown}, E::Reset, Do(A::A7)},
    {S::Connected, E::Reset, To(S::ResetReleasing, A::A8)},
});

constexpr auto kB3Table = PackStateTable<kRows>();
// An edit of kRows that changes the number of row starts stops the build here.
static_assert(kB3Table.rowStarts.size() == 11, "the transparent B3 table does not pack");

}  // namespace

struct BCallRefTransparentTraits {
  using Machine = BCallRefTransparentMachine;
  using Object = BCallRefTransparent;
  using Input = BCallRefTransparent::Input;
  static constexpr const auto& kTable = kB3Table;
  // Returned by reference so that the state machine can store the new state in the call reference.
  static uint8_t& StateOf(BCallRefTransparent& call) { return call.state_; }
  static unsigned GuardValue(BCallRefTransparent&, M::Guard, Input) { return 0; }
  using Call = BCallRefTransparent;
  // The position in this array is the action number, so the order must match the Action enum: A0
  // is ReleaseAndEnd, A8 is ReleaseLink, A15 is RefuseData.
  static constexpr std::array<int (Call::*)(Input), 16> kActions = {
      &Call::ReleaseAndEnd, &Call::End,           &Call::Connect,       &Call::Disconnect,
      &Call::Accept,        &Call::Reject,        &Call::HoldSelf,      &Call::IndicateReset,
      &Call::ReleaseLink,   &Call::IndicateActive, &Call::EstablishLink, &Call::Confirm,
      &Call::Indicate,      &Call::Keep,          &Call::Send,          &Call::RefuseData,
  };
};

// ---------------------------------------------------------------------------
// BCallRefTransparent

BCallRefOfLink::BCallRefOfLink(const char* name, int32_t b3Protocol, BDispatch* dispatcher)
    : BCallRef(name, b3Protocol) {
  DriverLockGuard lock;
  dispatcher_ = dispatcher;
}

BCallRefOfLink::~BCallRefOfLink() {
  // Declared before the guard and so destroyed after it: if this is the dispatcher's last
  // reference, the dispatcher goes with the lock already given up.
  RefPtr<BDispatch> dispatcher;
  DriverLockGuard lock;
  dispatcher = std::move(dispatcher_);
}

NCCI* BCallRefOfLink::Target() const {
  RefObject* current = Ncci();
  // Anything that set the NCCI past SetTarget is looked at afresh.
  return current == targetObject_ ? target_ : CachedCast<NCCI>(current);
}

namespace {

// The context's NCCI, when it is one of the CAPI layer's. Asked on every
// connect and disconnect of both sides of a call: the cast is remembered.
NCCI* ContextNcciObject() { return CachedCast<NCCI>(PeekContextNCCI()); }

}  // namespace

// Stores the NCCI together with the pointer it was set from, so that Target can skip the cast
// while the two still agree. The callers here hold the driver lock.
void BCallRefOfLink::SetTarget(NCCI* ncci) {
  SetNcci(ncci);
  targetObject_ = ncci;
  target_ = ncci;
}

void BCallRefOfLink::TakeContextNcci(bool onlyWhenSet) {
  NCCI* ncci = ContextNcciObject();
  // With onlyWhenSet, a request without a context NCCI keeps the earlier target; otherwise the
  // target is cleared.
  if (!ncci && onlyWhenSet) return;
  DriverLockGuard lock;
  SetTarget(ncci);
}

void BCallRefOfLink::Detach() {
  // Both references leave under one hold; the NCCI's last one may go here,
  // the dispatcher's only once the lock is given up.
  RefPtr<BDispatch> dispatcher;
  {
    DriverLockGuard lock;
    SetTarget(nullptr);
    dispatcher = std::move(dispatcher_);
  }
  // A newer call reference of the dispatcher stays where it is.
  if (dispatcher && dispatcher->CurrentCallRef() == this) dispatcher->ClearCallRef();
}

// ---------------------------------------------------------------------------
// BCallRefLinkMachine

void BCallRefLinkMachine::Start(uint16_t firstInput) {
  // The dispatcher must know its call reference before the first event runs, since that event may
  // already send a request to the link. Start belongs in the constructor of the most derived
  // class, because a base constructor would not reach that class's Step.
  Dispatcher()->SetCallRef(this);
  Run(firstInput, 0, nullptr);
}

void BCallRefLinkMachine::Run(uint16_t code, int32_t parameter, Packet* packet) {
  // The machine's actions may drop the last outside reference.
  RefPtr<BCallRefLinkMachine> self(this);
  // A counter and not a flag, because an action can lead to a further Run on the same object.
  ++running_;
  Step(code, parameter, packet);
  --running_;
}

void BCallRefLinkMachine::MessageProc(Message* message) {
  TookPost();
  Run(message->code, message->parameter, message->packet);
}

bool BCallRefLinkMachine::TakeLinkEvent(uint16_t code, int32_t parameter) {
  // An event is taken directly only when no action is in progress and no posted message is still
  // due; otherwise it would run inside a half-finished transition or overtake earlier events.
  // False means that nothing was run.
  if (running_ != 0 || PostsOnTheirWay()) return false;
  Run(code, parameter, nullptr);
  return true;
}

// The NCPI is ignored and the answer is 0 in whatever state; the outcome reaches the application
// later through the NCCI. The other requests below work the same way.
uint32_t BCallRefLinkMachine::ConnectB3Req(const uint8_t*) {
  Run(kInputConnect, 0, nullptr);
  return 0;
}

uint32_t BCallRefLinkMachine::DisconnectB3Req(const uint8_t*) {
  Run(kInputDisconnect, 0, nullptr);
  return 0;
}

uint32_t BCallRefLinkMachine::ConnectB3Accept(const uint8_t*) {
  Run(kInputAccept, 0, nullptr);
  return 0;
}

uint32_t BCallRefLinkMachine::ConnectB3Reject(const uint8_t*) {
  Run(kInputReject, 0, nullptr);
  return 0;
}

uint32_t BCallRefLinkMachine::DataB3Req(Packet* packet) {
  // A block that cannot be sent in the current state still gets 0 here; its refusal comes as a
  // DATA_B3 confirmation from RefuseData.
  Run(kInputData, 0, packet);
  return 0;
}

// ---------------------------------------------------------------------------
// BCallRefTransparent

BCallRefTransparent::BCallRefTransparent(BDispatch* dispatcher, uint16_t firstInput)
    : RefObject("B3T CallRef"), BCallRefLinkMachine("B3T CallRef", 0, dispatcher) {
  Trace(TRACE_TEXT, "BCallRefTransparent::BCallRefTransparent %p/%p", this, static_cast<RefObject*>(this));
  Start(firstInput);
}

BCallRefTransparent::~BCallRefTransparent() {
  Trace(TRACE_TEXT, "BCallRefTransparent::~BCallRefTransparent %p/%p", this, static_cast<RefObject*>(this));
  // Blocks of an offer that was never answered still hold the references taken by Keep.
  ReleaseQueued();
}

void BCallRefTransparent::Step(uint16_t code, int32_t parameter, Packet* packet) {
  StateMachine<BCallRefTransparentTraits>::Handle(*this, code, Input{code, parameter, packet});
}

uint32_t BCallRefTransparent::ResetB3Req(const uint8_t*) {
  // Posted, not run directly: in Idle, for example, IndicateReset would otherwise call the NCCI
  // from within its own request.
  Post(this, kInputReset, 0);
  return 0;
}

void BCallRefTransparent::ReleaseQueued() {
  while (auto* packet = static_cast<Packet*>(queued_.Pop())) packet->Release();
}

// ---- actions ----------------------------------------------------------------

int BCallRefTransparent::ReleaseAndEnd(Input in) {
  // Used when the offer is answered after the link has gone. The answer's parameter is 0, so End
  // reports reason 0.
  TakeContextNcci(false);
  ReleaseQueued();
  return End(in);
}

int BCallRefTransparent::End(Input in) {
  // The indication must come before Detach, which clears the target. The local reference keeps the
  // NCCI alive during the call.
  if (RefPtr<NCCI> ncci{Target()}) ncci->DisconnectB3Ind(uint16_t(in.parameter), XString());
  Detach();
  Release();  // the reference the connection held on itself
  return 0;
}

int BCallRefTransparent::Connect(Input) {
  // The connection's reference on itself, given back in End.
  AddRef();
  // Taken now because the link's later messages find the NCCI only through the stored target.
  TakeContextNcci(false);
  if (dispatcher_) dispatcher_->ConnectReq();
  return 0;
}

int BCallRefTransparent::Disconnect(Input) {
  TakeContextNcci(true);
  // Blocks kept for the offer will not be delivered any more.
  ReleaseQueued();
  if (dispatcher_) dispatcher_->DisconnectReq();
  return 0;
}

int BCallRefTransparent::Accept(Input) {
  TakeContextNcci(false);
  RefPtr<NCCI> ncci{Target()};
  // The active indication goes first, so that the application sees the connection before its data.
  if (ncci) ncci->ConnectB3ActiveInd(XString());
  // What arrived while the offer waited goes up now, in order.
  while (auto* packet = static_cast<Packet*>(queued_.Pop())) {
    if (ncci) ncci->DataB3Ind(packet);
    // Gives back the reference that Keep took.
    packet->Release();
  }
  return 0;
}

int BCallRefTransparent::Reject(Input) {
  // The link is still up, so the connection ends only with its DisconnectInd; End needs the NCCI
  // stored here to report it.
  TakeContextNcci(false);
  ReleaseQueued();
  if (dispatcher_) dispatcher_->DisconnectReq();
  return 0;
}

int BCallRefTransparent::HoldSelf(Input) {
  // The incoming counterpart of the AddRef in Connect.
  AddRef();
  return 0;
}

int BCallRefTransparent::IndicateReset(Input) {
  if (RefPtr<NCCI> ncci{Target()}) ncci->ResetB3Ind(XString());
  return 0;
}

int BCallRefTransparent::ReleaseLink(Input) {
  // Serves both disconnect and reset; the state entered with it decides whether the following
  // DisconnectInd ends the connection or sets the link up again.
  if (dispatcher_) dispatcher_->DisconnectReq();
  return 0;
}

int BCallRefTransparent::IndicateActive(Input) {
  if (RefPtr<NCCI> ncci{Target()}) ncci->ConnectB3ActiveInd(XString());
  return 0;
}

int BCallRefTransparent::EstablishLink(Input) {
  // Unlike Connect, this takes neither a reference nor an NCCI, because both are kept throughout a
  // reset.
  if (dispatcher_) dispatcher_->ConnectReq();
  return 0;
}

int BCallRefTransparent::Confirm(Input in) {
  if (!in.packet) return 0;
  // A block discarded on its way is confirmed with kInfoBlockNotSent, a sent one with 0.
  const uint16_t info = (in.packet->Flags() & kPacketDiscarded) ? kInfoBlockNotSent : 0;
  if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Conf(in.packet, info);
  return 0;
}

int BCallRefTransparent::Indicate(Input in) {
  if (!in.packet) return 0;
  if (RefPtr<NCCI> ncci{Target()}) ncci->DataB3Ind(in.packet);
  return 0;
}

int BCallRefTransparent::Keep(Input in) {
  if (!in.packet) return 0;
  // The queue needs a reference of its own, as the block waits there beyond this call; it is
  // returned at once when the queue cannot take the block.
  in.packet->AddRef();
  if (!queued_.PushBack(in.packet)) in.packet->Release();
  return 0;
}

int BCallRefTransparent::Send(Input in) {
  if (in.packet && dispatcher_) dispatcher_->SendData(in.packet);
  return 0;
}

int BCallRefTransparent::RefuseData(Input in) {
  if (!in.packet) return 0;
  NCCI* ncci = Target();
  // In Idle there may be no target yet, or Detach has cleared it, so the NCCI of the current
  // request is confirmed instead.
  if (!ncci) ncci = ContextNcciObject();
  if (RefPtr<NCCI> hold{ncci}) hold->DataB3Conf(in.packet, kInfoBlockNotSent);
  return 0;
}

// ---------------------------------------------------------------------------

namespace {

ObjectOrInfo CreateTransparentDispatch(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength) {
  return BDispatchTransparent::Create(channel, dte, blocks, dataLength);
}

// Its constructor registers the protocol during static initialisation, without an explicit call.
struct TransparentB3Installer {
  TransparentB3Installer() { InstallTransparentB3(); }
} gTransparentB3Installer;

}  // namespace

// Only stores a function pointer, so a repeated call changes nothing unless another creator was
// set in between.
void InstallTransparentB3() { ProtocolFactories().bDispatchTransparent = &CreateTransparentDispatch; }

}  // namespace morvane
