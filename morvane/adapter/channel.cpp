#include "morvane/adapter/channel.h"

#include <utility>

#include <algorithm>
#include <bit>
#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/castcache.h"
#include "morvane/adapter/controller.h"
#include "morvane/core/packet.h"
#include "morvane/core/statetable.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// ---------------------------------------------------------------------------
// The D channel's layer-1 machine.
//
// Guards: L = Layer2State > 1 (layer 2 is kept up), N = NTMode (network
// side), A = the channel's active flag (the hardware is active). One guard
// kind carries all three as L | N << 1 | A << 2, so every guarded cell
// lists its eight outcomes in that order.

struct DChannelMachine {
  enum class State : uint8_t { Deactivated, Activating, Activated, LineDown, Deactivating, Closed };
  enum class Event : uint8_t {
    ActivateRequest = 0,
    LineActivated = 2,
    DeactivateRequest = 4,
    LineDeactivated = 6,
    TimerExpired = 12,
    LineLost = 13,
    HardwareActive = 14,
  };
  enum class Guard : uint8_t { None, LNA };
  enum class Action : uint8_t { A0, A1, A2, A3, A4, A5, A6, A7, A8, A9, A10, A11, A12, A13, A14 };
  static constexpr unsigned kStateCount = 6;
  static constexpr unsigned kEventCount = 15;
  static constexpr unsigned kActionCount = 15;
  static constexpr std::array<uint8_t, 2> kGuardValues = {1, 8};
  static constexpr std::array<const char*, 6> kStateNames = {"Deactivated", "Activating",   "Activated",
                                                             "LineDown",    "Deactivating", "Closed"};
  static constexpr std::array<const char*, 15> kEventNames = {
      "ActivateRequest", nullptr, "LineActivated", nullptr, "DeactivateRequest", nullptr,    "LineDeactivated", nullptr,
      nullptr,           nullptr, nullptr,         nullptr, "TimerExpired",      "LineLost", "HardwareActive"};
};

namespace {

using L1 = DChannelMachine;
using S = L1::State;
using E = L1::Event;
using A = L1::Action;
using G = L1::Guard;
using Row = TransitionRow<L1>;
using Out = Outcome<L1>;

// Outcome shorthands.
constexpr Out To(S s, A a) { return Out(s, a); }
constexpr Out To(S s) { return Out(s, kNoAction); }

// Guard values: 0 --- 1 L 2 N 3 LN 4 A 5 LA 6 NA 7 LNA.
constexpr auto kL1Rows = std::to_array<Row>({
    // State 0, deactivated.
    {S::Deactivated, E::ActivateRequest, G::LNA,
     {To(S::Activating, A::A11), To(S::Activating, A::A11), To(S::Activating, A::A11), To(S::Activating),
      To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A14)}},
    {S::Deactivated, E::LineActivated, To(S::Activated, A::A5)},
    {S::Deactivated, E::DeactivateRequest, G::LNA,
     {To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated, A::A3),
      To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated)}},
    // State 1, activating.
    {S::Activating, E::LineActivated, To(S::Activated, A::A5)},
    {S::Activating, E::DeactivateRequest, G::LNA,
     {To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated, A::A3), To(S::Deactivated, A::A3),
      To(S::Deactivated, A::A2), To(S::Deactivated, A::A2), To(S::Deactivated, A::A2), To(S::Activating)}},
    {S::Activating, E::LineDeactivated, To(S::Deactivated, A::A3)},
    {S::Activating, E::TimerExpired, To(S::Deactivated, A::A8)},
    {S::Activating, E::LineLost, To(S::Deactivated, A::A2)},
    {S::Activating, E::HardwareActive, G::LNA,
     {To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A14),
      To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A9), To(S::Activating, A::A14)}},
    // State 2, activated.
    {S::Activated, E::ActivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Activated, A::A10), To(S::Activated, A::A10), To(S::Activated, A::A10), To(S::Activated, A::A10)}},
    {S::Activated, E::DeactivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Deactivating, A::A12), To(S::Deactivating, A::A12), To(S::Deactivating, A::A6), To(S::Activated)}},
    {S::Activated, E::LineDeactivated, To(S::LineDown, A::A13)},
    {S::Activated, E::LineLost, To(S::Closed, A::A0)},
    // State 3, deactivated by the line.
    {S::LineDown, E::ActivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::LineDown, A::A10), To(S::LineDown, A::A10), To(S::LineDown, A::A10), To(S::LineDown, A::A10)}},
    {S::LineDown, E::LineActivated, To(S::Activated, A::A12)},
    {S::LineDown, E::DeactivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A0), To(S::LineDown)}},
    {S::LineDown, E::TimerExpired, To(S::Deactivated, A::A7)},
    {S::LineDown, E::LineLost, To(S::Closed, A::A0)},
    // State 4, deactivation requested while active.
    {S::Deactivating, E::ActivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Activated, A::A4), To(S::Activated, A::A4), To(S::Activated, A::A4), To(S::Deactivating)}},
    {S::Deactivating, E::DeactivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Deactivating), To(S::Deactivating), To(S::Deactivating), To(S::Deactivating)}},
    {S::Deactivating, E::LineDeactivated, To(S::Deactivated, A::A7)},
    {S::Deactivating, E::LineLost, To(S::Closed, A::A0)},
    // State 5, closed or lost.
    {S::Closed, E::ActivateRequest, G::LNA,
     {To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1), To(S::Deactivated, A::A1),
      To(S::Activated, A::A10), To(S::Activated, A::A10), To(S::Activated, A::A10), To(S::Activated, A::A10)}},
    {S::Closed, E::LineDeactivated, To(S::Deactivated)},
});

constexpr auto kL1Table = PackStateTable<kL1Rows>();
// A table with a fault packs to no rows at all.
static_assert(kL1Table.rowStarts.size() == 7, "the layer-1 table does not pack");

}  // namespace

struct DChannelTraits {
  using Machine = DChannelMachine;
  using Object = DChannel;
  using Input = int;
  static constexpr const auto& kTable = kL1Table;
  static uint8_t& StateOf(DChannel& channel) { return channel.l1State_; }
  static unsigned GuardValue(DChannel& channel, DChannelMachine::Guard, int) {
    const Controller* line = channel.GetController();
    const unsigned l = line && GetOption(line, '>') > 1 ? 1 : 0;
    const unsigned n = line && GetOption(line, 'D') != 0 ? 1 : 0;
    const unsigned a = channel.Active() ? 1 : 0;
    return l | n << 1 | a << 2;
  }
  static constexpr std::array<int (DChannel::*)(int), 15> kActions = {
      &DChannel::ActDownLine,    &DChannel::ActDownStatus,  &DChannel::ActDownRequest, &DChannel::ActDown,
      &DChannel::ActUpRequest,   &DChannel::ActUpStatus,    &DChannel::ActStopRequest, &DChannel::ActStatusDown,
      &DChannel::ActRequestDown, &DChannel::ActSupervise,   &DChannel::ActUp,          &DChannel::ActStartTimer,
      &DChannel::ActStopTimer,   &DChannel::ActGrace,       &DChannel::ActRequestOn,
  };
};

// ---------------------------------------------------------------------------
// DChannel

DChannel::DChannel(Controller* controller) : PhysicalLayer("DChannel", controller, TRACE_D_TX, 0) {
  Trace(TRACE_TEXT, "Constructing DChannel %p", this);
}

DChannel::~DChannel() {
  Trace(TRACE_TEXT, "Destructing DChannel %p", this);
  timer_.Stop();
  ReleaseWaiting();
}

void DChannel::MessageProc(Message* message) {
  Packet* packet = message->packet;
  if (message->code == MSG_DATA_IND && packet) {
    TellFrameListeners(packet);
  } else if (message->code == MSG_DATA_REQ && packet) {
    TellSendListeners(packet);
  }
  PhysicalLayer::MessageProc(message);
  // Without layer 1 nothing can be sent: the frame goes back at once.
  if (message->code == MSG_DATA_REQ && l1State_ == kL1Deactivated) StopData();
}

namespace {

bool ListensToSentFrames(Controller* line) { return line && line->Interest(kInterestDChannelFrames); }

}  // namespace

void DChannel::TellSendListeners(Packet* packet) {
  Controller* line = controller_;
  if (ListensToSentFrames(line)) BroadcastDChannelTx(line, packet);
}

// Only with layer 1 up: in every other state the frame waits or goes back,
// which the delivery of its message decides. The trace record and the
// listeners come first, as the delivery has them; they run without the
// lock, so the frame is queued in a second hold. Mostly nothing is traced
// and nobody listens, and then the frame is queued in the hold that
// checked the state.
bool DChannel::SendStraight(Packet* frame) {
  bool start = false;
  bool told;
  {
    DriverLockGuard lock;
    if (postsOnTheirWay_ != 0 || l1State_ != kL1Activated || !active_) return false;
    told = (TraceType() != 0 && GetTraceFlags() != 0) || ListensToSentFrames(controller_);
    if (!told) start = QueueFrameLocked(frame);
  }
  if (told) {
    TraceSent(frame);
    TellSendListeners(frame);
    DriverLockGuard lock;
    start = QueueFrameLocked(frame);
  }
  if (start) StartTransmit();
  // Layer 1 may have gone meanwhile, as it may before a message's delivery.
  if (l1State_ == kL1Deactivated) StopData();
  return true;
}

void DChannel::TakeReceived(Packet* packet) {
  PhysicalLayer::TakeReceived(packet);
  if (packet) TellFrameListeners(packet);
}

// The line's listeners for line events and for D-channel frames hear of a
// received frame before layer 2 acts on it.
void DChannel::TellFrameListeners(Packet* packet) {
  Controller* line = controller_;
  if (!line) return;
  const uint32_t wanted = line->Interest(InterestInLineEvent(0) | kInterestDChannelFrames);
  if (wanted & InterestInLineEvent(0)) BroadcastLineEvent(line, 0, packet->Data(), packet->Length());
  if (wanted & kInterestDChannelFrames) BroadcastDChannelRx(line, packet);
}

void DChannel::Activate() { OnLayer1Event(kL1ActivateRequest); }

void DChannel::Deactivate() { OnLayer1Event(kL1DeactivateRequest); }

void DChannel::DisableChannel() { Close(); }

void DChannel::SetActive(uint16_t flag) {
  if (!active_ && flag) {
    active_ = flag;
    ResetChannel();
    OnLayer1Event(kL1HardwareActive);
    // A line found before is told now, unless the activation request that
    // the machine just made has told it already.
    if (std::exchange(lineUpWaiting_, false)) SetLayer1State(1);
  } else if (active_ && !flag) {
    lineUpWaiting_ = false;
    OnLayer1Event(kL1LineLost);
    DisconnectSwitching();
    IndicateDisconnect();
    active_ = flag;
  } else {
    active_ = flag;
  }
}

void DChannel::GetChannelInfo(ChannelInfo* info) {
  PhysicalLayer::GetChannelInfo(info);
  info->channel = 64;
}

void DChannel::RequestLayer1(uint16_t) {}

void DChannel::Open(uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  // The line counts its users as Close gives them back: a hunt-group line
  // comes up with its first user.
  if (controller_) controller_->UseLine();
  BindUser(user, buffers, bufferSize);
  if (l1State_ == kL1Activated) {
    IndicateConnect();
  } else if (controller_ && GetOption(controller_, 'D') != 0 && GetOption(controller_, '>') > 1) {
    OnLayer1Event(kL1ActivateRequest);
  }
}

void DChannel::Close() {
  // The line may hold the last reference on this channel; keep both.
  Controller* line = controller_;
  KeepAlive lineHold(line);
  KeepAlive self(this);
  OnLayer1Event(kL1LineLost);
  UnbindUser();
  if (line) line->ReleaseLine();
}

void DChannel::SetLayer1State(uint16_t index) {
  static constexpr uint8_t kEvents[4] = {kL1LineDeactivated, kL1LineActivated, kL1LineLost, kL1ActivateRequest};
  if (index < 4) OnLayer1Event(kEvents[index]);
}

void DChannel::ReportLine(uint16_t up) {
  lineUpWaiting_ = up && !Active();
  if (!lineUpWaiting_) SetLayer1State(up ? 1 : 0);
}

void DChannel::SendTransparent(Packet* packet) {
  static constexpr uint8_t kUiHeader[3] = {0x02, 0xFF, 0x03};  // SAPI 0, C/R 1, TEI 127, UI
  RefPtr<Packet> frame(new (MORVANE_HERE) DataPacket(packet, kUiHeader, sizeof kUiHeader));
  if (!frame || !frame->Data()) return;
  // The channel's own frame: the bound user (the data link) never sent it
  // and must not be told it went.
  frame->SetFlags(kPacketNoConfirm);
  bool activate = false;
  {
    DriverLockGuard lock;
    if (l1State_ == kL1Deactivated) {
      if (waiting_.PushBack(frame.get())) {
        frame->AddRef();
        activate = true;
      }
    } else if (l1State_ == kL1Activated) {
      PostOwnFrame(frame.get());
    }
  }
  if (activate) OnLayer1Event(kL1ActivateRequest);
}

void DChannel::OnLayer1Event(uint16_t event) {
  DriverLockGuard lock;
  StateMachine<DChannelTraits>::Handle(*this, uint32_t{event}, 0);
}

void DChannel::OnTimer(void* self) { static_cast<DChannel*>(self)->OnLayer1Event(kL1TimerExpired); }

void DChannel::UpdateLine(uint32_t event) {
  if (controller_) controller_->UpdateLineStatus(static_cast<uint16_t>(event));
}

void DChannel::ReleaseWaiting() {
  DriverLockGuard lock;
  while (auto* packet = static_cast<Packet*>(waiting_.Pop())) packet->Release();
}

void DChannel::Down() {
  StopData();
  ReleaseWaiting();
  connected_ = 0;
  IndicateDisconnect();
}

void DChannel::Up() {
  connected_ = 1;
  IndicateConnect();
  DriverLockGuard lock;
  while (auto* packet = static_cast<Packet*>(waiting_.Pop())) {
    PostOwnFrame(packet);
    packet->Release();
  }
}

int DChannel::ActDownLine(int) {
  timer_.Stop();
  RequestLayer1(0);
  UpdateLine(kLineEventDown);
  Down();
  return 0;
}
int DChannel::ActDownStatus(int) {
  timer_.Stop();
  UpdateLine(kLineEventDown);
  Down();
  return 0;
}
int DChannel::ActDownRequest(int) {
  timer_.Stop();
  RequestLayer1(0);
  Down();
  return 0;
}
int DChannel::ActDown(int) {
  timer_.Stop();
  Down();
  return 0;
}
int DChannel::ActUpRequest(int) {
  RequestLayer1(1);
  Up();
  return 0;
}
int DChannel::ActUpStatus(int) {
  UpdateLine(kLineEventUp);
  Up();
  return 0;
}
int DChannel::ActStopRequest(int) {
  timer_.Stop();
  RequestLayer1(0);
  return 0;
}
int DChannel::ActStatusDown(int) {
  UpdateLine(kLineEventDown);
  Down();
  return 0;
}
int DChannel::ActRequestDown(int) {
  RequestLayer1(0);
  Down();
  return 0;
}
int DChannel::ActSupervise(int) {
  timer_.Start(kActivationMs, this, OnTimer);
  RequestLayer1(1);
  return 0;
}
int DChannel::ActUp(int) {
  Up();
  return 0;
}
int DChannel::ActStartTimer(int) {
  timer_.Start(kActivationMs, this, OnTimer);
  return 0;
}
int DChannel::ActStopTimer(int) {
  timer_.Stop();
  return 0;
}
int DChannel::ActGrace(int) {
  timer_.Start(kGraceMs, this, OnTimer);
  return 0;
}
int DChannel::ActRequestOn(int) {
  RequestLayer1(1);
  return 0;
}

void ForwardingDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (inner_) inner_->StartTransmit();
}

void ForwardingDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (inner_ && active_) inner_->RequestLayer1(on);
}

void ForwardingDChannel::SetInterface(LineInterface* inner) {
  DriverLockGuard lock;
  inner_ = inner;
}

// ---------------------------------------------------------------------------
// The software clock

class SoftClock {
 public:
  static constexpr uint32_t kTickMs = 20;

  // All under DriverLock.
  static void Register(SoftClockClient* client) {
    if (clients_.IsEmpty() && !master_) StartTimer();
    clients_.Insert(Key(client), client);
  }
  static void Unregister(SoftClockClient* client) {
    clients_.Remove(Key(client));
    if (clients_.IsEmpty()) timer_.Stop();
  }

  static void Join(BChannel* channel) {
    hardware_.Insert(Key(channel), channel);
    if (!master_) {
      timer_.Stop();
      master_ = channel;
      masterSamples_ = 0;
    }
  }

  static void Leave(BChannel* channel) {
    hardware_.Remove(Key(channel));
    if (master_ != channel) return;
    master_ = hardware_.IsEmpty() ? nullptr : static_cast<BChannel*>(hardware_.First()->value);
    masterSamples_ = 0;
    if (!master_ && !clients_.IsEmpty()) StartTimer();
  }

  static void Tick(uint32_t samples) {
    masterSamples_ += samples;
    for (OrderedMap::Node* it = clients_.First(); !OrderedMap::IsEnd(it);) {
      OrderedMap::Node* next = OrderedMap::Next(it);
      static_cast<SoftClockClient*>(it->value)->OnClockTick(samples);
      it = next;
    }
  }

  static BChannel* Master() { return master_; }
  static bool HasClients() { return !clients_.IsEmpty(); }
  static uint32_t Clients() { return static_cast<uint32_t>(clients_.Count()); }
  static bool TimerRunning() { return timer_.Pending(); }

 private:
  static uint64_t Key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

  static void StartTimer() {
    last_ = GetTickMs();
    timer_.Start(kTickMs, nullptr, OnTimer);
  }

  static void OnTimer(void*) {
    DriverLockGuard lock;
    const uint32_t now = GetTickMs();
    const uint32_t elapsed = now - last_;
    last_ = now;
    Tick(elapsed * 8);
    if (!clients_.IsEmpty() && !master_) timer_.Start(kTickMs, nullptr, OnTimer);
  }

  static inline OrderedMap clients_;
  static inline OrderedMap hardware_;  // transparent hardware channels bound to a slot
  static inline BChannel* master_ = nullptr;
  static inline uint32_t last_ = 0;
  static inline uint32_t masterSamples_ = 0;
  static inline CallbackTimer timer_;
};

void RegisterSoftClock(SoftClockClient* client) {
  if (!client) return;
  DriverLockGuard lock;
  SoftClock::Register(client);
}

void UnregisterSoftClock(SoftClockClient* client) {
  DriverLockGuard lock;
  SoftClock::Unregister(client);
}

BChannel* SoftClockMaster() {
  DriverLockGuard lock;
  return SoftClock::Master();
}

uint32_t SoftClockClients() {
  DriverLockGuard lock;
  return SoftClock::Clients();
}

bool SoftClockTimerRunning() {
  DriverLockGuard lock;
  return SoftClock::TimerRunning();
}

// ---------------------------------------------------------------------------
// BChannel

namespace {

void PutU32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

// {u8 length, bytes} cut to the field size minus one. The size is fixed
// per field, so the clearing is a few plain stores.
template <size_t Size>
void PutNumber(uint8_t* field, const XString& number) {
  static_assert(Size >= 2 && Size <= 256, "a number field holds a length octet and at least one digit");
  std::memset(field, 0, Size);
  const size_t n = std::min<size_t>(number.Length(), Size - 1);
  field[0] = static_cast<uint8_t>(n);
  if (n) std::memcpy(field + 1, number.Data(), n);
}

}  // namespace

BChannel::BChannel(const char* name, Controller* controller, uint16_t nominalBlock, uint8_t* statusRecord,
                   bool ownRecord)
    : PhysicalLayer(name, controller, TRACE_B_TX, 64),
      status_(statusRecord),
      blockSize_(static_cast<uint16_t>(std::bit_ceil(std::max<uint32_t>(nominalBlock, 1)))) {
  if (!status_ && !ownRecord) status_ = AllocStatusRecord(StatusHeader(kBChannelStatusType, kBChannelStatusLength));
  if (!status_) status_ = localStatus_;
  PutU32(status_ + bstatus::kHeader, StatusHeader(kBChannelStatusType, kBChannelStatusLength));
}

BChannel::~BChannel() {
  {
    DriverLockGuard lock;
    SoftClock::Leave(this);
  }
  CancelDeferredCall(&pump_);
}

namespace {

// The silence octets of the two laws a line uses, worked out once: every
// block of every channel asks for one.
const uint8_t g_aLawSilence = ReverseBits(LinearToALaw(0));
const uint8_t g_muLawSilence = ReverseBits(LinearToULaw(0));

}  // namespace

uint8_t BChannel::SilenceOctet() const {
  const CompandingLaw* law = controller_ ? controller_->Law() : &ALawRecord;
  if (law == &ALawRecord) return g_aLawSilence;
  if (law == &MuLawRecord) return g_muLawSilence;
  return ReverseBits(law->encode(0));
}

void BChannel::SelectLaw() const {
  if (controller_) CurrentLaw = controller_->Law();
}

void BChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  ChannelInfo info;
  GetChannelInfo(&info);
  TraceData(TRACE_B_ENABLE, &info, sizeof info, Id());
  {
    DriverLockGuard lock;
    transparent_ = mode == kB1Transparent ? 1 : 0;
    if (transparent_ && !softClock_ && slot_ != kUnbound) SoftClock::Join(this);
  }
  BindUser(user, buffers, bufferSize);
}

RefPtr<DataHandler> BChannel::NewDataHandler(uint16_t mode, uint16_t bufferSize) {
  switch (mode) {
    case kB1Transparent: return MakeDataHandler<TransHdl>(MORVANE_HERE, this, bufferSize);
    case kB1Hdlc: return MakeDataHandler<HDLCHdl>(MORVANE_HERE, this, bufferSize, uint8_t{0x7E}, uint16_t{8});
    case kB1V110: return MakeDataHandler<V110Hdl>(MORVANE_HERE, this, bufferSize);
    default: return nullptr;
  }
}

void BChannel::DisableChannel() {
  TraceData(TRACE_B_DISABLE, nullptr, 0, Id());
  PhysicalLayer::DisableChannel();
}

void BChannel::GetChannelInfo(ChannelInfo* info) {
  PhysicalLayer::GetChannelInfo(info);
  info->channel = slot_;
  std::memcpy(info->remote, status_ + bstatus::kRemote, sizeof info->remote);
  std::memcpy(info->local, status_ + bstatus::kLocal, sizeof info->local);
}

void BChannel::SetSlot(uint16_t slot) {
  DriverLockGuard lock;
  if (slot != slot_ && controller_) {
    if (slot_ != kUnbound) controller_->UnbindChannel(slot_, this);
    if (slot != kUnbound) controller_->BindChannel(slot, this);
  }
  slot_ = slot;
  if (slot == kUnbound) {
    SoftClock::Leave(this);
  } else if (transparent_ && !softClock_) {
    SoftClock::Join(this);
  }
}

void BChannel::RebindSlot(uint16_t slot) {
  DriverLockGuard lock;
  const uint16_t old = slot_;
  // The base binding: boards whose SetSlot is this very operation would
  // otherwise call themselves without end.
  BChannel::SetSlot(slot);
  if (old != slot) {
    DisconnectSwitching();
    ResetChannel();
  }
}

bool BChannel::BDataTraced() { return (GetTraceFlags() & TRACE_FLAG_NO_BDATA) != 0; }

void BChannel::CollectTrace(uint8_t* block, uint16_t* fill, uint16_t type, const uint8_t* data, uint16_t n) {
  while (n != 0) {
    const uint16_t take = std::min<uint16_t>(n, static_cast<uint16_t>(kTraceBlock - *fill));
    std::memcpy(block + *fill, data, take);
    *fill = static_cast<uint16_t>(*fill + take);
    data += take;
    n = static_cast<uint16_t>(n - take);
    if (*fill == kTraceBlock) {
      TraceData(type, block, kTraceBlock, Id());
      *fill = 0;
    }
  }
}

uint16_t BChannel::ReadTx(LineBlock* block) {
  DriverLockGuard lock;
  return ReadTxHeld(block);
}

uint16_t BChannel::ReadTxHeld(LineBlock* block) {
  SelectLaw();
  const uint16_t produced = SamplePath::Transmit(*this, block->data, block->length);
  block->length = produced;
  if (BDataTraced()) CollectTrace(txTrace_, &txTraceFill_, TRACE_B_TX, block->data, produced);
  return produced;
}

bool BChannel::FreeOfSampleWork() const {
  // A receiver armed for listeners that left is disarmed by the next
  // received block: that block must still go through. It is armed only
  // while there are listeners, so adding one covers it too.
  return DtmfEntries() == 0 && cadence_.IsEmpty() && !aec_ && !levelControl_ && dtmfListeners_.IsEmpty() &&
         !samples_.receiverArmed;
}

bool BChannel::PlainPath() const {
  return FreeOfSampleWork() && switchingMode_ == switching::kNormal && !BDataTraced();
}

bool BChannel::CarriesNothing() const { return !handler_ && PlainPath(); }

bool BChannel::IgnoresRun(uint8_t octet) const { return IgnoresRun(octet, PlainPath()); }

bool BChannel::PassIdleTx() { return PassIdleTx(PlainPath()); }

bool BChannel::HandlerIgnoresRun(uint8_t octet) const {
  if (!handler_->IgnoresRun(octet)) return false;
  rxVerdict_ = static_cast<uint16_t>(kRunIgnored | octet);
  return true;
}

bool BChannel::PassFillTx(bool plainPath, uint16_t n, uint8_t* octet) {
  // A whole block of the handler's: the fill flag adds nothing to it.
  if (!plainPath || !handler_) return false;
  // Skipping moves the encoder on as sending would.
  txAwaitsPacket_ = false;
  return handler_->SkipFillRun(n, octet);
}

uint16_t BChannel::ProduceTx(uint8_t* out, uint16_t n) {
  // The normal path of the sample exchange: the data handler's output,
  // a short block filled with silence when the fill flag is set. Tones,
  // DTMF digits and the switching matrix come in front of it with the
  // sample processing.
  if (!handler_) {
    std::memset(out, SilenceOctet(), n);
    return n;
  }
  // Only the fill flag completes a short block with the idle octet.
  if (fill_) idleOctet_ = SilenceOctet();
  // The byte counters change only where a packet is finished or received,
  // and the status record follows them there.
  return WriteDataHeld(out, n, nullptr);
}

void BChannel::ConsumeRx(uint8_t* data, uint16_t n, uint16_t status) {
  // The normal path: the line's samples to the data handler. Echo
  // cancelling, detection, level control and switching hook in here with
  // the sample processing.
  ReadDataHeld(data, n, status);
}

void BChannel::UpdateByteCounters() {
  PutU32(status_ + bstatus::kBytesReceived, bytesReceived_);
  PutU32(status_ + bstatus::kBytesSent, bytesSent_);
}

void BChannel::QueueRx(const uint8_t* data, uint16_t length, uint16_t status) {
  DriverLockGuard lock;
  if (length == 0 || !data) return;
  if (rxBlocks_ >= kRingBlocks || length > kRingBytes) {
    ++rxDropped_;
    return;
  }
  // A block that does not fit before the end starts at 0; the bytes it
  // skips count as taken until it is processed, so that the queued bytes
  // always describe one contiguous stretch of the ring.
  uint16_t offset = rxWriteOffset_;
  uint16_t room = length;
  if (offset + length > kRingBytes) {
    room = static_cast<uint16_t>(length + (kRingBytes - offset));
    offset = 0;
  }
  if (rxBytes_ + room > kRingBytes) {
    ++rxDropped_;
    return;
  }
  std::memcpy(ring_ + offset, data, length);
  entries_[rxWriteIndex_] = {offset, length, status, room};
  rxWriteIndex_ = static_cast<uint16_t>((rxWriteIndex_ + 1) % kRingBlocks);
  ++rxBlocks_;
  rxBytes_ = static_cast<uint16_t>(rxBytes_ + room);
  rxWriteOffset_ = static_cast<uint16_t>(offset + length);
  PostDeferredCall(&pump_, PumpRxCall, this, 1);
}

void BChannel::PumpRxCall(void* self) { static_cast<BChannel*>(self)->PumpRx(); }

void BChannel::PumpRx() {
  // The last holder may let go of the channel while a block is processed.
  KeepAlive self(this);
  LockRecord held;
  AcquireDriverLock(&held);
  uint32_t samples = 0;
  if (SoftClock::Master() == this && SoftClock::HasClients()) {
    for (uint16_t i = 0, at = rxReadIndex_; i < rxBlocks_; ++i, at = (at + 1) % kRingBlocks)
      samples += entries_[at].length;
  }
  while (rxBlocks_ != 0) {
    const RxEntry entry = entries_[rxReadIndex_];
    {
      DriverLockRelease unlocked(&held);
      WriteRx(ring_ + entry.offset, entry.length, entry.status);
    }
    rxReadIndex_ = static_cast<uint16_t>((rxReadIndex_ + 1) % kRingBlocks);
    --rxBlocks_;
    rxBytes_ = static_cast<uint16_t>(rxBytes_ - entry.room);
    if (rxBlocks_ == 0) rxWriteOffset_ = 0;
  }
  if (samples != 0) SoftClock::Tick(samples);
  ReleaseDriverLock(&held);
}

void BChannel::WriteRx(uint8_t* data, uint16_t length, uint16_t status) {
  // One hold for the trace and the sample processing.
  DriverLockGuard lock;
  WriteRxHeld(data, length, status);
}

void BChannel::WriteRxHeld(uint8_t* data, uint16_t length, uint16_t status) {
  // The sample path selects the line's law itself.
  if (BDataTraced()) CollectTrace(rxTrace_, &rxTraceFill_, TRACE_B_RX, data, length);
  SamplePath::Receive(*this, data, length, status);
}

void BChannel::SetTraceAddresses(uint32_t flags, const XString& local, const XString& remote, uint32_t value,
                                 const XString& third) {
  DriverLockGuard lock;
  if (flags & 4) {
    bytesSent_ = 0;
    bytesReceived_ = 0;
    UpdateByteCounters();
    const XString empty;
    PutNumber<bstatus::kRemoteSize>(status_ + bstatus::kRemote, (flags & 1) ? remote : empty);
    PutNumber<bstatus::kLocalSize>(status_ + bstatus::kLocal, (flags & 1) ? local : empty);
  }
  PutU32(status_ + bstatus::kFlags, flags);
  PutU32(status_ + bstatus::kValue, value);
  PutNumber<bstatus::kThirdSize>(status_ + bstatus::kThird, third);
}

void SetTraceAddresses(PhysicalLayer* channel, uint32_t flags, const XString& local, const XString& remote,
                       uint32_t value, const XString& third) {
  if (auto* b = CachedCast<BChannel>(channel)) b->SetTraceAddresses(flags, local, remote, value, third);
}

// ---------------------------------------------------------------------------
// SoftBChannel and VirtualChannel

SoftBChannel::SoftBChannel(const char* name, Controller* controller, uint16_t nominalBlock, uint8_t* statusRecord)
    : BChannel(name, controller, nominalBlock, statusRecord) {
  MarkSoftClocked();
}

VirtualChannel::VirtualChannel(Controller* controller)
    : BChannel("VirtualChannel", controller, kNominalBlock, nullptr, true) {
  MarkSoftClocked();
  sampleIndex_ = 0;
}

VirtualChannel::~VirtualChannel() { UnregisterSoftClock(this); }

void VirtualChannel::ResetChannel() {
  BChannel::ResetChannel();
  RegisterSoftClock(this);
}

void VirtualChannel::DisconnectSwitching() {
  UnregisterSoftClock(this);
  BChannel::DisconnectSwitching();
}

void VirtualChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BindUser(user, buffers, bufferSize);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
}

void VirtualChannel::GetChannelInfo(ChannelInfo* info) {
  BChannel::GetChannelInfo(info);
  info->channel = 65;
}

void VirtualChannel::OnClockTick(uint32_t samples) {
  samples_ += samples;
  if (samples_ < kTickBlock) return;
  uint8_t silence[kTickBlock];
  std::memset(silence, SilenceOctet(), sizeof silence);
  uint8_t sink[kTickBlock];
  while (samples_ >= kTickBlock) {
    QueueRx(silence, kTickBlock, 0);
    LineBlock block{sink, kTickBlock, 0};
    ReadTx(&block);
    samples_ -= kTickBlock;
  }
}

}  // namespace morvane
