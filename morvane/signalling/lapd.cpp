#include "morvane/signalling/lapd.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "morvane/adapter/castcache.h"
#include "morvane/core/capifmt.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/trace.h"
#include "morvane/signalling/callref.h"
#include "morvane/signalling/lapd_machine.h"

namespace morvane {

using namespace lapd;

namespace {

// Channel -> its DispatchLAPD. Not counted: a dispatcher leaves the map in
// its destructor.
constinit OrderedMap g_dispatchers;
std::atomic<TeiReportSink> g_teiReportSink{nullptr};

constexpr uint8_t kAutomaticTeiFirst = 64;
constexpr uint8_t kAutomaticTeiLast = 126;  // 127 is the group TEI
// More automatic TEIs in use than this start a check of all of them.
constexpr int kTeiCheckThreshold = 10;
constexpr size_t kTeiCount = 128;
// The most links one frame is handed to (a channel has at most one link per
// TEI and SAPI in practice).
constexpr size_t kMaxPickedLinks = 256;

uint64_t KeyOf(const void* object) { return reinterpret_cast<uintptr_t>(object); }

uint8_t TeiOctetOf(unsigned tei) { return uint8_t(tei << 1 | kEaBit); }

ObjectOrInfo CreateBChannelLapdLink(PhysicalLayer* channel, uint16_t window, uint16_t dataLength, uint16_t modulo,
                                    uint16_t address, uint16_t sapiOctet, uint32_t network) {
  return CreateLapdLink(channel, window, dataLength, modulo, uint8_t(address), sapiOctet, network,
                        CallRefLAPD::kReleaseToUnassigned);
}

// Unload, after the worker has ended: a dispatcher still registered was
// never released (the heap's leak report lists its block). The registry
// forgets it here, inside the unload, so that the registry holds nothing of
// the heap that goes next.
void ForgetDispatchers() {
  DriverLockGuard lock;
  for (OrderedMap::Node* it = g_dispatchers.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it))
    Trace(TRACE_TEXT, "DispatchLAPD %p still registered at unload", it->value);
  g_dispatchers.Clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and lookup

uint16_t DrawTeiReference() {
  uint16_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == ssize_t(sizeof value)) return value;
  // The kernel's pool is not ready (early boot): mix the clock and a
  // counter through splitmix64 rather than fall back to anything fixed.
  static std::atomic<uint64_t> counter{0};
  uint64_t z = GetTickMs64() + counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return uint16_t(z ^ (z >> 31));
}

DispatchLAPD* FindDispatchLAPD(const PhysicalLayer* channel) {
  return channel ? static_cast<DispatchLAPD*>(g_dispatchers.Find(KeyOf(channel))) : nullptr;
}

// Opening the channel only posts to the new dispatcher (the message holds it
// until delivery, on the driver task that runs this very call), so it is
// still there, unreferenced, for the caller to take.
DispatchLAPD* GetDispatchLAPD(PhysicalLayer* channel, int32_t network) {
  if (!channel) return nullptr;
  if (DispatchLAPD* existing = FindDispatchLAPD(channel)) return existing;
  if (const Controller* line = channel->GetController()) network = line->Options().NTMode != 0;
  DispatchLAPD* dispatcher = new (MORVANE_HERE) DispatchLAPD(channel, network);
  if (dispatcher) dispatcher->Open();
  return dispatcher;
}

ObjectOrInfo CreateLapdLink(PhysicalLayer* channel, uint16_t k, uint16_t, uint16_t, uint8_t teiOctet,
                            uint16_t sapiOctet, uint32_t network, uint16_t releaseMode) {
  // Held for the call: a dispatcher that ends up without a link goes again.
  RefPtr<DispatchLAPD> dispatcher(GetDispatchLAPD(channel, int32_t(network != 0)));
  if (!dispatcher) return 0;
  return dispatcher->FindOrCreateLink(k, teiOctet, uint8_t(sapiOctet), uint8_t(releaseMode));
}

LayerObject* FindLapdLink(PhysicalLayer* channel, uint8_t teiOctet) {
  DispatchLAPD* dispatcher = FindDispatchLAPD(channel);
  return dispatcher ? dispatcher->FindLink(teiOctet) : nullptr;
}

void InstallLapd() {
  RegisterExitFunc(ForgetDispatchers);
  LineSignalling& line = GetLineSignalling();
  line.createLapdLink = &CreateLapdLink;
  line.findLapdLink = &FindLapdLink;
  ProtocolFactories().createLapdLink = &CreateBChannelLapdLink;
  CallRefTableLapd& tables = GetCallRefTableLapd();
  tables.getDispatchLapd = [](PhysicalLayer* channel, uint32_t network) -> ObjectOrInfo {
    DispatchLAPD* dispatcher = GetDispatchLAPD(channel, int32_t(network != 0));
    return dispatcher ? AsResult(static_cast<MsgTarget*>(dispatcher)) : 0;
  };
  tables.addUser = [](MsgTarget* dispatcher, MsgTarget* user) {
    if (auto* lapd = dynamic_cast<DispatchLAPD*>(dispatcher)) lapd->AddUser(user);
  };
  tables.removeUser = [](MsgTarget* dispatcher, MsgTarget* user) {
    if (auto* lapd = dynamic_cast<DispatchLAPD*>(dispatcher)) lapd->RemoveUser(user);
  };
}

void SetTeiReportSink(TeiReportSink sink) { g_teiReportSink.store(sink); }

// ---------------------------------------------------------------------------
// DispatchLAPD

DispatchLAPD::DispatchLAPD(PhysicalLayer* channel, int32_t network)
    : RefObject("LAPD Dispatch"), LayerObject("LAPD Dispatch", 0, 0), channel_(channel), network_(network) {
  Trace(TRACE_TEXT, "Constructing DispatchLAPD %p", this);
  g_dispatchers.Insert(KeyOf(channel), this);
}

void DispatchLAPD::Open() {
  channel_->AddUser(this);
  channel_->PostReceivedStraightTo(this);
  channel_->EnableChannel(kB1Hdlc, kBuffers, kBufferSize, this);
}

DispatchLAPD::~DispatchLAPD() {
  channelState_ = kClosed;
  Trace(TRACE_TEXT, "Destructing DispatchLAPD %p", this);
  if (g_dispatchers.Find(KeyOf(channel_.get())) == this) g_dispatchers.Remove(KeyOf(channel_.get()));
  DropWaitingFrames();
  while (auto* frame = static_cast<Packet*>(held_.Pop())) frame->Release();
  if (channel_) channel_->RemoveUser(this);
  checkTimer_.Stop();
  idleTimer_.Stop();
  if (checkTable_) FreeMemory(std::exchange(checkTable_, nullptr));
  ClearTeiMap();
  users_.Clear();
  links_.Clear();
  attached_.Clear();
  channel_.Reset();
}

void DispatchLAPD::MessageProc(Message* message) {
  switch (message->code) {
    case MSG_CONNECT_IND:
      OnConnected();
      break;
    case MSG_DISCONNECT_IND:
      OnDisconnected(message->parameter);
      break;
    case MSG_DATA_CONF:
      OnDataConf(message);
      break;
    case MSG_DATA_IND:
      // The channel posts its frames straight here and leaves its own part
      // of them to us.
      if (message->packet && message->sender == static_cast<MsgTarget*>(channel_.get())) {
        channel_->TakeReceived(message->packet);
      }
      // A frame proves layer 1 is up even when its report is still on the way.
      if (channelState_ == kActivating) OnConnected();
      if (message->packet && message->packet->Info() != kReceiveCrcError) ReceiveInOrder(message->packet);
      break;
    case MSG_DATA_REQ:
      if (message->packet) SendFrame(message->packet);
      break;
    default:
      break;
  }
}

void DispatchLAPD::Close() {
  if (channelState_ == kClosed || closing_) return;
  // The channel calls Close again when it unbinds us; once is enough.
  closing_ = true;
  RefPtr<DispatchLAPD> self(this);
  while (!teiMap_.IsEmpty()) {
    OrderedMap::Node* node = teiMap_.First();
    auto* user = static_cast<MsgTarget*>(node->value);
    teiMap_.Remove(node->key);
    PostMessage(user, this, MSG_DISCONNECT_REQ, 0);
    user->Release();
  }
  CallDisableChannel(channel_.get());
  closing_ = false;
}

void DispatchLAPD::AddUser(MsgTarget* user) {
  if (user) users_.Insert(KeyOf(user), user);
}

void DispatchLAPD::RemoveUser(MsgTarget* user) { users_.Remove(KeyOf(user)); }

// --- layer 1 --------------------------------------------------------------------------------

void DispatchLAPD::Post(uint16_t code) { channel_->PostRequest(this, code); }

// The link counts the post too: it takes frames from the dispatcher only
// while none of its posts is untaken.
void DispatchLAPD::PostToLink(CallRefLAPD* link, uint16_t code, int32_t parameter) {
  link->CountDispatcherPost(+1);
  if (!PostCounted(link, this, code, parameter, nullptr, &linkPosts_)) link->CountDispatcherPost(-1);
}

void DispatchLAPD::LinkTookPost() {
  if (linkPosts_ != 0) --linkPosts_;
  ReceiveHeldFrames();
}

// A frame that nothing is posted ahead of is received at once; otherwise it
// waits its turn behind the frames held before it.
void DispatchLAPD::ReceiveInOrder(Packet* frame) {
  if (linkPosts_ == 0 && held_.IsEmpty()) {
    ReceiveFrame(frame);
    return;
  }
  if (held_.PushBack(frame)) {
    frame->AddRef();
    ReceiveHeldFrames();
    return;
  }
  // No queue node: the frame is received late rather than lost.
  ReceiveHeldFrames();
  ReceiveFrame(frame);
}

// A held frame has its queue's reference alone, as a frame its message
// brings: it may go up as it is. Receiving one may post to a link again;
// the rest then waits for that post.
//
// A link that goes while a held frame goes up (the last hold on it was the
// frame's) calls here again: the loop already running takes the rest, or a
// later frame would reach the other links before this one did.
void DispatchLAPD::ReceiveHeldFrames() {
  if (receivingHeld_) return;
  receivingHeld_ = true;
  while (linkPosts_ == 0) {
    auto* frame = static_cast<Packet*>(held_.Pop());
    if (!frame) break;
    ReceiveFrame(frame);
    frame->Release();
  }
  receivingHeld_ = false;
}

void DispatchLAPD::PostToChannel(Packet* frame) {
  ++framesInFlight_;
  channel_->SendFrom(this, frame);
}

void DispatchLAPD::SendFrame(Packet* frame) {
  if (!frame) return;
  if (channelState_ == kActive || channelState_ == kDeactivating) {
    idleTimer_.Stop();
    // The post takes a fresh frame over, or destroys it when nobody can.
    PostToChannel(frame);
    return;
  }
  RefPtr<Packet> hold(frame);
  // Otherwise layer 1 is down: the frame is lost, as on the line.
  if (channelState_ == kActivating && waiting_.PushBack(frame)) frame->AddRef();
}

void DispatchLAPD::OnConnected() {
  channelState_ = kActive;
  for (OrderedMap::Node* node = links_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    PostToLink(static_cast<CallRefLAPD*>(node->value), MSG_CONNECT_IND, 0);
  }
  while (auto* frame = static_cast<Packet*>(waiting_.Pop())) {
    idleTimer_.Stop();
    PostToChannel(frame);
    frame->Release();
  }
}

void DispatchLAPD::OnDisconnected(int32_t reason) {
  channelState_ = kInactive;
  idleTimer_.Stop();
  for (OrderedMap::Node* node = links_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    PostToLink(static_cast<CallRefLAPD*>(node->value), MSG_DISCONNECT_IND, reason);
  }
  for (OrderedMap::Node* node = users_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    PostMessage(static_cast<MsgTarget*>(node->value), this, MSG_DISCONNECT_IND, kReasonLayer1);
  }
  DropWaitingFrames();
}

// The channel reports the frames that went by one confirmation without a
// packet, and keeps their count until the report arrives. A report that
// arrives after the channel was given to another user counts for nothing
// here: the count is that user's.
void DispatchLAPD::OnDataConf(const Message* message) {
  uint32_t finished = message->packet ? 1 : 0;
  if (!message->packet && channel_ && channel_->User() == this) finished = channel_->TakeFinishedFrames();
  framesInFlight_ = uint16_t(framesInFlight_ - std::min<uint32_t>(framesInFlight_, finished));
  IdleCheck();
}

void DispatchLAPD::DropWaitingFrames() {
  while (auto* frame = static_cast<Packet*>(waiting_.Pop())) frame->Release();
}

void DispatchLAPD::AttachLink(CallRefLAPD* link) {
  attached_.Insert(KeyOf(link), link);
  switch (channelState_) {
    case kInactive:
    case kDeactivating:
      Post(MSG_CONNECT_REQ);
      channelState_ = kActivating;
      break;
    case kActive:
      idleTimer_.Stop();
      PostToLink(link, MSG_CONNECT_IND, 0);
      break;
    default:
      break;
  }
}

void DispatchLAPD::DetachLink(CallRefLAPD* link) {
  attached_.Remove(KeyOf(link));
  switch (channelState_) {
    case kInactive:
      PostToLink(link, MSG_DISCONNECT_IND, 0);
      break;
    case kActivating:
      if (attached_.IsEmpty()) {
        Post(MSG_DISCONNECT_REQ);
        channelState_ = kDeactivating;
      }
      break;
    case kActive:
      IdleCheck();
      break;
    default:
      break;
  }
}

// Layer 1 stays up while a link needs it or a frame is on its way. A
// terminal lets it go at once; the network keeps it unless the line is set
// to release layer 2 (Layer2State 0) or to leave the bus when idle (HighZ 2),
// and then only after a while without traffic. Only a channel that is up or
// coming up is deactivated.
void DispatchLAPD::IdleCheck() {
  if (framesInFlight_ || !attached_.IsEmpty()) return;
  if (!network_) {
    if (channelState_ == kActivating || channelState_ == kActive) {
      Post(MSG_DISCONNECT_REQ);
      channelState_ = kDeactivating;
    }
    return;
  }
  const Controller* line = LineController();
  if (line && (line->GetOption('>') == 0 || line->GetOption('E') == 2)) {
    idleTimer_.Start(kIdleReleaseMs, this, &DispatchLAPD::OnIdleTimer);
  }
}

void DispatchLAPD::OnIdleTimer(void* self) {
  auto* dispatcher = static_cast<DispatchLAPD*>(self);
  if (dispatcher->channelState_ == kActivating || dispatcher->channelState_ == kActive) {
    dispatcher->Post(MSG_DISCONNECT_REQ);
    dispatcher->channelState_ = kDeactivating;
  }
}

// --- links --------------------------------------------------------------------------------------

// In line: the usual single link then runs without the picks' and the
// run's captures going through memory.
template <typename Pick, typename Run>
[[gnu::always_inline]] inline void DispatchLAPD::ForLinks(Pick pick, Run run) {
  // A channel with one link is the usual case (every frame of a basic-rate
  // terminal comes this way): that link runs without the walk and the list
  // of picked links, and without a hold of ours: no other link can drop it
  // meanwhile, and what runs it (CallRefLAPD::Run) holds it itself before
  // anything that could.
  if (links_.Count() == 1) {
    auto* only = static_cast<CallRefLAPD*>(links_.First()->value);
    if (pick(only)) run(only);
    return;
  }
  CallRefLAPD* picked[kMaxPickedLinks];
  size_t count = 0;
  for (OrderedMap::Node* node = links_.First(); !OrderedMap::IsEnd(node) && count < kMaxPickedLinks;
       node = OrderedMap::Next(node)) {
    auto* link = static_cast<CallRefLAPD*>(node->value);
    if (!pick(link)) continue;
    link->AddRef();
    picked[count++] = link;
  }
  for (size_t i = 0; i < count; ++i) {
    run(picked[i]);
    picked[i]->Release();
  }
}

ObjectOrInfo DispatchLAPD::FindOrCreateLink(uint16_t k, uint8_t teiOctet, uint8_t sapiOctet, uint8_t releaseMode) {
  CallRefLAPD* found = nullptr;
  for (OrderedMap::Node* node = links_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    auto* link = static_cast<CallRefLAPD*>(node->value);
    if (link->User()) {
      if (teiOctet && teiOctet == link->TeiOctet()) return kInfoTeiInUse;
      continue;
    }
    if (teiOctet ? teiOctet == link->TeiOctet() : link->AutomaticTei()) {
      found = link;
      break;
    }
  }
  if (!found) {
    found = new (MORVANE_HERE) CallRefLAPD(this, k, teiOctet, releaseMode);
    if (!found) return 0;
    if (!links_.Insert(KeyOf(found), found)) {
      // Not reachable by the dispatcher, the link would never hear a frame.
      found->AddRef();
      found->Release();
      return 0;
    }
  }
  found->Reset(k, sapiOctet, network_ ? kCrBit : 0);
  return AsResult(static_cast<LayerObject*>(found));
}

CallRefLAPD* DispatchLAPD::FindLink(uint8_t teiOctet) const {
  for (OrderedMap::Node* node = links_.First(); !OrderedMap::IsEnd(node); node = OrderedMap::Next(node)) {
    auto* link = static_cast<CallRefLAPD*>(node->value);
    if (teiOctet ? link->TeiOctet() == teiOctet : link->AutomaticTei()) return link;
  }
  return nullptr;
}

// Posts the link never takes no longer keep frames back: the frames held
// behind them go up now rather than with the next frame or post. The link
// has left the maps (its TEI too) first, so none of them reaches it.
void DispatchLAPD::ForgetLink(CallRefLAPD* link) {
  linkPosts_ -= std::min(linkPosts_, link->DispatcherPosts());
  links_.Remove(KeyOf(link));
  attached_.Remove(KeyOf(link));
  MsgTarget* user = link->User();
  if (link->HasTei() && user && TeiUser(link->TeiOctet()) == user) RemoveTeiUser(link->TeiOctet());
  ReceiveHeldFrames();
}

void DispatchLAPD::SetTeiUser(uint8_t teiOctet, MsgTarget* user) {
  if (!user) {
    RemoveTeiUser(teiOctet);
    return;
  }
  user->AddRef();
  auto* old = static_cast<MsgTarget*>(teiMap_.Find(teiOctet));
  if (!teiMap_.Insert(teiOctet, user)) {
    user->Release();
    return;
  }
  if (old) old->Release();
}

void DispatchLAPD::RemoveTeiUser(uint8_t teiOctet) {
  if (auto* old = static_cast<MsgTarget*>(teiMap_.Remove(teiOctet))) old->Release();
}

void DispatchLAPD::ClearTeiMap() {
  while (!teiMap_.IsEmpty()) RemoveTeiUser(uint8_t(teiMap_.First()->key));
}

// --- reception ------------------------------------------------------------------------------------

void DispatchLAPD::ReceiveFrame(Packet* packet) {
  uint8_t* frame = packet ? packet->Data() : nullptr;
  const size_t length = frame ? packet->Length() : 0;
  // Without address and control there is nothing to act on.
  if (length < 3 || !ValidAddress(frame, length)) return;
  const uint8_t sapi = frame[0] & kSapiMask;
  const uint8_t tei = frame[1];

  // A terminal establishing a TEI the network has not seen yet (after a
  // restart, or with a fixed TEI): its layer 3 is created first, so that the
  // link is there to answer.
  if (network_ && sapi == kSapiCallControl && frame[2] == (kSABME | kPfU) && tei != kGroupTei &&
      !teiMap_.Find(tei)) {
    RegisterTei(tei, true);
  }
  if (sapi == kSapiTeiManagement) {
    ReceiveTeiManagement(frame, length);
    return;
  }
  // The group TEI carries only UI frames (broadcasts); anything else sent to
  // it must not reach every link at once.
  const bool group = tei == kGroupTei;
  if (group && (frame[2] & ~kPfU) != kUI) return;
  ForLinks([&](CallRefLAPD* link) { return link->SapiOctet() == sapi && (group || link->TeiOctet() == tei); },
           [&](CallRefLAPD* link) {
             const bool command = (frame[0] & kCrBit) != link->CrCommand();
             const uint8_t event = ClassifyFrame(frame, length, command);
             if (event == kEventSabme) link->CountSabme();
             link->OnReceived(event, packet, frame, uint16_t(length));
           });
}

void DispatchLAPD::ReceiveTeiManagement(const uint8_t* frame, size_t length) {
  TeiFrame tei;
  if (!ParseTeiFrame(frame, length, &tei)) return;
  const uint8_t ai = tei.ai;
  switch (tei.type) {
    case kIdentityRequest:
      if (network_) AnswerIdentityRequest(tei.ri, ai);
      break;
    case kIdentityAssigned:
      // Only a TEI a link can be addressed by: not the group TEI, EA set.
      if (network_ || !(ai & kEaBit) || ai == kGroupTei) break;
      ForLinks([&](CallRefLAPD* link) { return link->Ri() == tei.ri; },
               [&](CallRefLAPD* link) { link->OnEvent(uint32_t(LapdMachine::Event::TeiAssigned), ai, nullptr); });
      break;
    case kIdentityDenied:
      if (network_) break;
      ForLinks([&](CallRefLAPD* link) { return link->Ri() == tei.ri; },
               [&](CallRefLAPD* link) { link->OnEvent(uint32_t(LapdMachine::Event::TeiDenied), 0, nullptr); });
      break;
    case kIdentityCheckRequest:
    case kIdentityRemove: {
      if (network_) break;
      const uint32_t event = uint32_t(tei.type == kIdentityRemove ? LapdMachine::Event::TeiRemoved
                                                                   : LapdMachine::Event::TeiCheck);
      ForLinks([&](CallRefLAPD* link) { return ai == kGroupTei || link->TeiOctet() == ai; },
               [&](CallRefLAPD* link) { link->OnEvent(event, 0, nullptr); });
      break;
    }
    case kIdentityCheckResponse:
      if (!network_ || !checkTable_) break;
      for (size_t i = 0; i < tei.aiCount; ++i) {
        uint8_t& entry = checkTable_[tei.aiList[i] >> 1];
        // 0xFF means "not checked"; answers stop short of it.
        if (entry < 0xFE) ++entry;
      }
      break;
    case kIdentityVerify:
      if (network_ && ai >= 0x80) StartTeiCheck(ai);
      break;
    default:
      break;
  }
}

// --- network side TEI management ------------------------------------------------------------------------

void DispatchLAPD::MarkTei(uint8_t teiOctet, bool used) {
  const unsigned tei = teiOctet >> 1;
  const uint16_t bit = uint16_t(1u << (tei % 16));
  if (used)
    teiBitmap_[tei / 16] |= bit;
  else
    teiBitmap_[tei / 16] &= uint16_t(~bit);
}

bool DispatchLAPD::TeiMarked(uint8_t teiOctet) const {
  const unsigned tei = teiOctet >> 1;
  return (teiBitmap_[tei / 16] >> (tei % 16)) & 1;
}

bool DispatchLAPD::TeiInUse(uint8_t teiOctet) const { return TeiMarked(teiOctet) || teiMap_.Find(teiOctet); }

void DispatchLAPD::AnswerIdentityRequest(uint16_t ri, uint8_t ai) {
  const Controller* line = LineController();
  uint8_t tei = kNoTei;
  if (line && line->GetOption('=') == 0) {
    if (ai == kGroupTei) {
      tei = AllocateTei();
    } else if (ai >= 0x80 && (ai & kEaBit) && !TeiInUse(ai)) {
      // A terminal may ask for an automatic TEI of its own choice, but never
      // for one that another terminal holds.
      tei = ai;
    }
  }
  if (tei == kNoTei) {
    SendTeiFrame(kTeiFromNetwork, ri, kIdentityDenied, ai);
    return;
  }
  SendTeiFrame(kTeiFromNetwork, ri, kIdentityAssigned, tei);
  RegisterTei(tei, false);
}

uint8_t DispatchLAPD::AllocateTei() {
  int used = 0;
  for (unsigned tei = kAutomaticTeiFirst; tei < kTeiCount; ++tei) used += TeiMarked(TeiOctetOf(tei));
  if (used > kTeiCheckThreshold && !checkTable_) StartTeiCheck(kGroupTei);
  for (unsigned tei = kAutomaticTeiFirst; tei <= kAutomaticTeiLast; ++tei) {
    const uint8_t octet = TeiOctetOf(tei);
    if (TeiInUse(octet)) continue;
    MarkTei(octet, true);
    // A TEI given out during a check has just been answered for.
    if (checkTable_ && checkTable_[tei] < 0xFE) ++checkTable_[tei];
    return octet;
  }
  return kNoTei;
}

void DispatchLAPD::RegisterTei(uint8_t teiOctet, bool notify) {
  if (teiMap_.Find(teiOctet)) return;
  MarkTei(teiOctet, true);
  Controller* line = LineController();
  if (!line) return;
  LinkAddress address;
  address.teiOctet = teiOctet;
  address.kind = LinkAddress::kByTei;
  MsgTarget* dispatcher = line->GetDispatcher(address).target;
  if (!notify || !dispatcher) return;
  if (CallRefLAPD* link = FindLink(teiOctet)) PostToLink(link, MSG_CONNECT_IND, 0);
}

void DispatchLAPD::StartTeiCheck(uint8_t teiOctet) {
  if (checkTable_) return;
  checkTable_ = static_cast<uint8_t*>(newHelper(kTeiCount, &LocalHeap, __FILE__, __LINE__));
  if (!checkTable_) return;
  if (teiOctet == kGroupTei) {
    std::memset(checkTable_, 0, kTeiCount);
  } else {
    std::memset(checkTable_, 0xFF, kTeiCount);
    checkTable_[teiOctet >> 1] = 0;
  }
  checkAi_ = teiOctet;
  checkPass_ = 0;
  checkTimer_.Start(kTeiCheckMs, this, &DispatchLAPD::OnTeiCheckTimer);
  SendTeiFrame(kTeiFromNetwork, 0, kIdentityCheckRequest, teiOctet);
}

void DispatchLAPD::OnTeiCheckTimer(void* self) { static_cast<DispatchLAPD*>(self)->OnTeiCheckTimeout(); }

void DispatchLAPD::OnTeiCheckTimeout() {
  if (!checkTable_) return;
  RefPtr<DispatchLAPD> self(this);
  bool unanswered = false;
  for (unsigned tei = 0; tei < kTeiCount; ++tei) {
    if (checkTable_[tei] == 0) {
      unanswered = true;
      if (checkPass_ == 1) RemoveTeiUser(TeiOctetOf(tei));
    } else if (checkTable_[tei] == 1) {
      RegisterTei(TeiOctetOf(tei), true);
      if (checkTable_) checkTable_[tei] = 0xFF;
    }
  }
  if (!checkTable_) return;
  if (checkPass_++ == 0 && unanswered) {
    SendTeiFrame(kTeiFromNetwork, 0, kIdentityCheckRequest, checkAi_);
    checkTimer_.Start(kTeiCheckMs, this, &DispatchLAPD::OnTeiCheckTimer);
    return;
  }
  for (unsigned tei = 0; tei < kTeiCount; ++tei) {
    const uint8_t answers = checkTable_[tei];
    if (answers == 0) {
      MarkTei(TeiOctetOf(tei), false);
    } else if (answers != 0xFF) {
      // Two terminals answered for one TEI: both must give it up.
      SendTeiFrame(kTeiFromNetwork, 0, kIdentityRemove, TeiOctetOf(tei));
      RemoveTeiUser(TeiOctetOf(tei));
    }
  }
  FreeMemory(std::exchange(checkTable_, nullptr));
}

// --- sending TEI management ---------------------------------------------------------------------------

void DispatchLAPD::SendTeiFrame(uint8_t octet0, uint16_t ri, uint8_t type, uint8_t ai) {
  uint8_t bytes[kTeiFrameLength];
  BuildTeiFrame(bytes, octet0, ri, type, ai);
  SendFrame(MakePacket(nullptr, bytes, sizeof bytes));
}

void DispatchLAPD::SendTeiRequest(CallRefLAPD* link) {
  SendTeiFrame(kTeiFromUser, link->Ri(), kIdentityRequest, kGroupTei);
}

void DispatchLAPD::SendTeiVerify(CallRefLAPD* link) {
  SendTeiFrame(kTeiFromUser, 0, kIdentityVerify, link->TeiOctet());
}

void DispatchLAPD::SendTeiCheckResponse(CallRefLAPD* link) {
  SendTeiFrame(kTeiFromUser, link->Ri(), kIdentityCheckResponse, link->TeiOctet());
}

// ---------------------------------------------------------------------------
// LinkTimer

// Every start of the timer goes through here and arms it, so a disarmed
// timer is never pending, and starting it needs no look at the timer first
// (a pending one is armed already, and TimerEvent::Start leaves it running).
void LinkTimer::Start() {
  Built().Start();
  armed_ = true;
}

void LinkTimer::Restart() {
  Built().Restart();
  armed_ = true;
}

// The storage held the setting: it becomes the timer, which takes it.
TimerEvent& LinkTimer::Built() {
  if (built_) return timer_;
  const Setting setting = setting_;
  std::construct_at(&timer_);
  built_ = true;
  timer_.Set(setting.ms, setting.owner, setting.code);
  return timer_;
}

// The expiry message was queued behind other work; a timer stopped or started
// again since then has made it stale.
bool LinkTimer::TakeExpiry() {
  if (!armed_ || timer_.Pending()) return false;
  armed_ = false;
  return true;
}

// ---------------------------------------------------------------------------
// CallRefLAPD: the state machine binding

struct LapdTraits : BoundMachine<LapdTraits, LapdMachine, CallRefLAPD, const LinkEvent&, kLapdTable> {
  static constexpr auto kState = &CallRefLAPD::state_;
  static constexpr auto kGuard = &CallRefLAPD::GuardValue;
  template <unsigned N>
  static constexpr auto Action() { return &CallRefLAPD::Act<N>; }
};

using LapdEngine = StateMachine<LapdTraits>;

namespace {

// Octet i of a received frame, 0 beyond its end or without a frame.
uint8_t FrameOctet(const LinkEvent& in, size_t i) {
  if (!in.bytes || i >= in.length) return 0;
  return in.bytes[i];
}

}  // namespace

CallRefLAPD::CallRefLAPD(DispatchLAPD* dispatcher, uint16_t k, uint8_t teiOctet, uint8_t releaseMode)
    : RefObject("LAPD CallRef"), LayerObject("LAPD CallRef", 0, 0), dispatcher_(dispatcher) {
  t200_.Set(kT200Ms, this, kMsgT200);
  teiTimer_.Set(kTeiTimerMs, this, kMsgTeiTimer);
  t203_.Set(kT203Ms, this, kMsgT203);
  ri_ = DrawTeiReference();
  tei_ = presetTei_ = (teiOctet & kEaBit) ? teiOctet : kNoTei;
  mode_ = releaseMode <= uint8_t(kReleaseReestablish) ? releaseMode : uint8_t(kReleaseToUnassigned);
  Reset(k, kSapiCallControl, dispatcher && dispatcher->NetworkSide() ? kCrBit : 0);
  Trace(TRACE_TEXT, "Constructing CallRefLAPD %p", this);
}

CallRefLAPD::~CallRefLAPD() {
  Trace(TRACE_TEXT, "Destructing CallRefLAPD %p", this);
  if (dispatcher_) {
    dispatcher_->ForgetLink(this);
  }
  while (auto* packet = static_cast<Packet*>(unacked_.Pop())) packet->Release();
  while (auto* packet = static_cast<Packet*>(sendQueue_.Pop())) packet->Release();
  for (HeldUp up; TakeHeldUp(&up);) {
    if (up.counted) up.packet->Release();
  }
}

void CallRefLAPD::Reset(uint16_t k, uint8_t sapiOctet, uint8_t crCommand) {
  vs_ = va_ = vr_ = 0;
  rc_ = 0;
  retries_ = 0;
  sapi_ = sapiOctet & kSapiMask;
  // Modulo 128: at most 127 frames outstanding, and at least one.
  k2_ = uint16_t(2 * (k < 1 ? 1 : k > 127 ? 127 : k));
  cr_ = crCommand;
}

void CallRefLAPD::MessageProc(Message* message) {
  Take(message);
  // Frames the dispatcher held back behind this message may follow now.
  if (dispatcher_ && message->sender == static_cast<MsgTarget*>(dispatcher_.get()) && dispatcherPosts_ != 0) {
    --dispatcherPosts_;
    dispatcher_->LinkTookPost();
  }
}

void CallRefLAPD::Take(Message* message) {
  switch (message->code) {
    case MSG_CONNECT_REQ:
      if (!dispatcher_) {
        PostUp(MSG_DISCONNECT_IND, kReasonLayer2);
        return;
      }
      break;
    case MSG_DATA_REQ: {
      Packet* packet = message->packet;
      if (!packet || RefuseOversized(packet)) return;
      if (!sendQueue_.PushBack(packet)) {
        packet->AddRef();
        Confirm(packet, true);
        return;
      }
      packet->AddRef();
      break;
    }
    case kMsgT200:
      if (!t200_.TakeExpiry()) return;
      break;
    case kMsgTeiTimer:
      if (!teiTimer_.TakeExpiry()) return;
      break;
    case kMsgT203:
      if (!t203_.TakeExpiry()) return;
      break;
    default:
      break;
  }
  OnEvent(message->code, message->parameter, nullptr);
}

void CallRefLAPD::OnPacketReleased(Packet*) {}

void CallRefLAPD::OnEvent(uint32_t event, int32_t parameter, Packet* frame) {
  uint8_t* bytes = frame ? frame->Data() : nullptr;
  Run(event, LinkEvent{parameter, frame, bytes, bytes ? frame->Length() : uint16_t(0), false});
}

void CallRefLAPD::OnReceived(uint32_t event, Packet* frame, uint8_t* bytes, uint16_t length) {
  Run(event, LinkEvent{0, frame, bytes, length, true});
}

// Runs nest (a TEI assigned at once runs its event inside the request's
// step): what waits for the user goes up when the outermost run is over.
void CallRefLAPD::Run(uint32_t event, const LinkEvent& in) {
  RefPtr<CallRefLAPD> self(this);  // "link down" may drop the line's reference
  ++runDepth_;
  LapdEngine::Handle(*this, event, in);
  const auto established = uint8_t(LapdMachine::State::Established);
  const auto rejecting = uint8_t(LapdMachine::State::EstablishedReject);
  while ((state_ == established || state_ == rejecting) && !sendQueue_.IsEmpty() &&
         ((vs_ - va_) & 0xFE) < k2_) {
    SendNextI();
  }
  if (--runDepth_ == 0 && heldUpCount_ != 0) DeliverHeldUp();
}

void CallRefLAPD::CountSabme() {
  if (sabmeCount_ < 255) ++sabmeCount_;
}

uint32_t CallRefLAPD::IsConnected() { return sabmeCount_; }

uint8_t CallRefLAPD::LineStatusByte(unsigned index) const { return index == 0 ? state_ : uint8_t(tei_ >> 1); }

// A new user is not the straight one: what waits for the old one is posted
// to it, as it would have been.
void CallRefLAPD::SetUser(MsgTarget* user) {
  if (user != straightTarget_) ChangeStraightUser(nullptr, nullptr);
  if (HasTei() && dispatcher_) dispatcher_->SetTeiUser(tei_, user);
  LayerObject::SetUser(user);
}

// The user registers right after it became the user, before the link has
// posted it anything: every post it counts off was counted.
void CallRefLAPD::DeliverStraightTo(MsgTarget* target, StraightLinkUser* user) {
  const bool straight = target && user && target == User() && target->TraceType() == 0;
  if (straight && target == straightTarget_) {
    straight_ = user;
    return;
  }
  ChangeStraightUser(straight ? target : nullptr, straight ? user : nullptr);
}

// What waits for the old straight user is posted to it, as it would have
// been; the new one starts with nothing on its way.
void CallRefLAPD::ChangeStraightUser(MsgTarget* target, StraightLinkUser* user) {
  PostHeldUp();
  straight_ = user;
  straightTarget_ = target;
  userPosts_ = 0;
}

// The report is built only for a receiver: a call none of whose PLCIs asks
// for the TEI state (nearly every one) costs no struct and no string.
void CallRefLAPD::ReportState(MsgTarget* call) {
  if (!call) return;
  const TeiReportSink sink = g_teiReportSink.load();
  CallRef* const callRef = sink ? nullptr : CachedCast<CallRef>(call);
  if (!sink && (!callRef || !callRef->WantsInfo(kCodingEtsi, kTeiInfoMaskBit))) return;
  uint8_t capiStruct[8] = {};
  int32_t infoNumber;
  if (HasTei()) {
    PackCapiStruct(capiStruct, "b", unsigned(tei_ >> 1));
    infoNumber = kInfoTeiAssigned;
  } else {
    PackCapiStruct(capiStruct, "d", Id());
    infoNumber = kInfoTeiPending;
  }
  if (sink) {
    sink(call, infoNumber, XString::FromStruct(capiStruct));
  } else {
    callRef->InfoInd(kCodingEtsi, kTeiInfoMaskBit, infoNumber, capiStruct);
  }
}

unsigned CallRefLAPD::CheckNr(uint8_t nr2) const {
  unsigned nr = nr2 & 0xFE;
  unsigned vs = vs_;
  const unsigned va = va_;
  if (nr < va) nr += 256;
  if (vs < va) vs += 256;
  if (nr == vs) return 0;
  if (nr > va && nr < vs) return 1;
  if (nr == va && va < vs) return 2;
  return 3;
}

// Each guard reads only the link state and frame octets it needs: the
// frame octets are bounds-checked reads, and most events ask for one guard.
unsigned CallRefLAPD::GuardValue(LapdMachine::Guard guard, const LinkEvent& in) const {
  using G = LapdMachine::Guard;
  const auto network = [&] { return cr_ ? 1u : 0u; };
  const auto preset = [&] { return presetTei_ != kNoTei ? 1u : 0u; };
  const auto acked = [&] { return vs_ == va_ ? 1u : 0u; };
  const auto exhausted = [&] { return rc_ > 2 ? 1u : 0u; };
  const auto pfU = [&] { return (FrameOctet(in, 2) & kPfU) ? 1u : 0u; };
  const auto pfS = [&] { return unsigned(FrameOctet(in, 3) & kPfS); };
  const auto command = [&] { return (FrameOctet(in, 0) & kCrBit) != cr_ ? 1u : 0u; };
  const auto nr = [&] { return CheckNr(FrameOctet(in, 3)); };
  switch (guard) {
    case G::None: return 0;
    case G::Role: return network();
    case G::RolePreset: return 2 * network() + preset();
    case G::ReleaseMode: return mode_;
    case G::Retries: return retries_ >= 2 ? 1 : 0;
    case G::PF: return pfU();
    case G::AckedPF: return acked() + 2 * pfU();
    case G::PFReleaseMode: return 4 * pfU() + mode_;
    case G::Preset: return preset();
    case G::RejectedFrame: return RejectedFrameClass(FrameOctet(in, 3));
    case G::SFrame: return nr() + 4 * pfS() + 8 * command();
    case G::IFrame: return nr() + 4 * ((FrameOctet(in, 2) & 0xFE) == vr_ ? 1 : 0) + 8 * pfS();
    case G::RcExhausted: return exhausted();
    case G::Acked: return acked();
    case G::AckedRcExhausted: return acked() + 2 * exhausted();
  }
  return 0;
}

// In line into each action (Act), where the step is a constant: only its
// own case is left.
[[gnu::always_inline]] inline void CallRefLAPD::RunStep(LapdStep step, const LinkEvent& in) {
  using enum LapdStep;
  switch (step) {
    case End: break;
    case DiscardQueues: this->DiscardQueues(); break;
    case FlushUnacked: this->FlushUnacked(); break;
    case SendUaF1: SendU(false, kUA | kPfU); break;
    case SendUaF0: SendU(false, kUA); break;
    case SendDmF1: SendU(false, kDM | kPfU); break;
    case SendDmF0: SendU(false, kDM); break;
    case SendSabme: SendU(true, kSABME | kPfU); break;
    case SendDisc: SendU(true, kDISC | kPfU); break;
    case SendRrF1: SendS(false, kRR, true); break;
    case SendRrF0: SendS(false, kRR, false); break;
    case SendRejF1: SendS(false, kREJ, true); break;
    case SendRejF0: SendS(false, kREJ, false); break;
    case SendRrP1: SendS(true, kRR, true); break;
    case StopT200: t200_.Stop(); break;
    case StopT203: t203_.Stop(); break;
    case StartT200: t200_.Start(); break;
    case StopTeiTimer: teiTimer_.Stop(); break;
    case RestartT203:
      // T203 polls an idle link only on the network side.
      if (cr_) t203_.Restart();
      break;
    case RcZero: rc_ = 0; break;
    case RcPlusOne: ++rc_; break;
    case RcOne: rc_ = 1; break;
    case LinkUp:
      LineCall(true);
      PostUp(MSG_CONNECT_IND, 0);
      break;
    case LinkDown: LineCall(false); break;
    case IndicateDown: PostUp(MSG_DISCONNECT_IND, 0); break;
    case IndicateUp: PostUp(MSG_CONNECT_IND, 0); break;
    case Release0: ReleaseTo(0); break;
    case Release3301: ReleaseTo(kReasonLayer1); break;
    case Release3302: ReleaseTo(kReasonLayer2); break;
    case Attach:
      if (dispatcher_) dispatcher_->AttachLink(this);
      break;
    case PresetTei: this->SetTei(presetTei_); break;
    case SetTei: this->SetTei(uint8_t(in.parameter)); break;
    case IncrementVr: vr_ = uint8_t((vr_ + 2) & 0xFE); break;
    case IndicateI: Indicate(in, 4); break;
    case IndicateUi: Indicate(in, 3); break;
    // N(R) is read only by the two steps that use it: most steps of a
    // frame's action do not, and the read is bounds-checked.
    case Ack: AcknowledgeTo(FrameOctet(in, 3)); break;
    case Rewind: this->Rewind(FrameOctet(in, 3)); break;
    case Settle:
      rc_ = 0;
      t200_.Stop();
      if (cr_) t203_.Restart();
      break;
    case ReArm:
      rc_ = 0;
      t200_.Restart();
      break;
    case RetrySabme:
      rc_ = 0;
      SendU(true, kSABME | kPfU);
      t203_.Stop();
      t200_.Restart();
      break;
    case ResendLastI: this->ResendLastI(); break;
    case RequestTei: this->RequestTei(false); break;
    case RepeatTeiRequest: this->RequestTei(true); break;
    case SendIdentityVerify:
      if (dispatcher_) dispatcher_->SendTeiVerify(this);
      break;
    case AnswerTeiCheck:
      if (dispatcher_ && HasTei()) dispatcher_->SendTeiCheckResponse(this);
      break;
  }
}

// --- frames -----------------------------------------------------------------------------------------

void CallRefLAPD::SendU(bool command, uint8_t control) {
  if (!dispatcher_) return;
  const uint8_t bytes[3] = {uint8_t(sapi_ | (command ? cr_ : cr_ ^ kCrBit)), tei_, control};
  dispatcher_->SendFrame(MakePacket(nullptr, bytes, sizeof bytes));
}

void CallRefLAPD::SendS(bool command, uint8_t control, bool pf) {
  if (!dispatcher_) return;
  const uint8_t bytes[4] = {uint8_t(sapi_ | (command ? cr_ : cr_ ^ kCrBit)), tei_, control,
                            uint8_t(vr_ | (pf ? kPfS : 0))};
  dispatcher_->SendFrame(MakePacket(nullptr, bytes, sizeof bytes));
}

// An I frame is a 4-octet header chained in front of layer 3's own packet,
// which stays in the unacknowledged queue for a retransmission.
void CallRefLAPD::SendNextI() {
  // The queued node itself moves to the unacknowledged queue, with the
  // queue's reference on the packet.
  auto* data = static_cast<Packet*>(sendQueue_.MoveFrontTo(&unacked_));
  if (!data) return;
  const uint8_t header[4] = {uint8_t(sapi_ | cr_), tei_, vs_, vr_};
  auto* frame = NewDataPacket(data, header, sizeof header);
  if (frame && frame->Data() && dispatcher_) {
    dispatcher_->SendFrame(frame);
  } else if (frame) {
    frame->AddRef();
    frame->Release();
  }
  vs_ = uint8_t((vs_ + 2) & 0xFE);
  t203_.Stop();
  t200_.Start();
}

void CallRefLAPD::ResendLastI() {
  auto* data = static_cast<Packet*>(unacked_.Back());
  if (!data || !dispatcher_) return;
  const uint8_t header[4] = {uint8_t(sapi_ | cr_), tei_, uint8_t((vs_ - 2) & 0xFE), uint8_t(vr_ | kPfS)};
  auto* frame = NewDataPacket(data, header, sizeof header);
  if (frame && frame->Data()) {
    dispatcher_->SendFrame(frame);
  } else if (frame) {
    frame->AddRef();
    frame->Release();
  }
}

// Takes the caller's reference over.
void CallRefLAPD::Confirm(Packet* packet, bool discarded) {
  if (discarded) packet->SetFlags(uint16_t(packet->Flags() | kPacketDiscarded));
  PostUp(MSG_DATA_CONF, packet, true);
}

void CallRefLAPD::AcknowledgeTo(uint8_t nr2) {
  nr2 &= 0xFE;
  while (va_ != nr2) {
    if (auto* packet = static_cast<Packet*>(unacked_.Pop())) Confirm(packet, false);
    va_ = uint8_t((va_ + 2) & 0xFE);
  }
}

void CallRefLAPD::Rewind(uint8_t nr2) {
  while (auto* packet = static_cast<Packet*>(unacked_.PopBack())) {
    if (!sendQueue_.PushFront(packet)) Confirm(packet, true);
  }
  vs_ = nr2 & 0xFE;
}

void CallRefLAPD::DiscardQueues() {
  while (auto* packet = static_cast<Packet*>(unacked_.Pop())) Confirm(packet, true);
  while (auto* packet = static_cast<Packet*>(sendQueue_.Pop())) Confirm(packet, true);
}

void CallRefLAPD::FlushUnacked() {
  while (auto* packet = static_cast<Packet*>(unacked_.Pop())) Confirm(packet, true);
  vs_ = va_ = vr_ = 0;
}

// The information goes up in the frame itself when only the message that
// brought it holds it and the frame looks as a sub-packet of it would (good,
// unchained, no flags): its view is narrowed, and the frame's owner is told
// when layer 3 lets it go, as it was when the sub-packet let the frame go.
// Anything else gets a sub-packet of the octets as received, so that a
// second link offered the same frame still sees them whole.
void CallRefLAPD::Indicate(const LinkEvent& in, uint16_t offset) {
  Packet* frame = in.frame;
  if (!frame || offset > in.length) return;
  const bool narrow = in.narrowable && frame->RefCount() == 1 && frame->Info() == kReceiveGood &&
                      frame->Next() == nullptr && frame->Flags() == 0;
  Packet* information = narrow ? frame : CreateSubPacket(frame, 0, this, 0);
  if (!information) return;
  information->SetView(in.bytes ? in.bytes + offset : nullptr, uint16_t(in.length - offset));
  // A sub-packet is fresh: counted here, it goes when the user is done.
  if (!narrow) information->AddRef();
  PostUp(MSG_DATA_IND, information, !narrow);
}

// --- TEI ---------------------------------------------------------------------------------------------------

// The TEI map follows the link's TEI, so that the entry of a TEI the link
// gives up (assigned anew, removed by the network) does not linger with a
// reference on the user.
void CallRefLAPD::SetTei(uint8_t teiOctet) {
  if (teiOctet == tei_) return;
  if (dispatcher_) {
    if (teiOctet != kNoTei && User()) dispatcher_->SetTeiUser(teiOctet, User());
    if (HasTei() && User() && dispatcher_->TeiUser(tei_) == User()) dispatcher_->RemoveTeiUser(tei_);
  }
  tei_ = teiOctet;
}

void CallRefLAPD::RequestTei(bool repeat) {
  retries_ = repeat ? uint16_t(retries_ + 1) : 0;
  teiTimer_.Restart();
  if (HasTei()) {
    OnEvent(uint32_t(LapdMachine::Event::TeiAssigned), tei_, nullptr);
    return;
  }
  if (repeat) ri_ = DrawTeiReference();
  if (dispatcher_) dispatcher_->SendTeiRequest(this);
}

// --- layer 3 and the line ------------------------------------------------------------------------------------

// Everything the link tells its user goes this way; a straight user's
// messages are counted. (A straight user is the link's user: SetUser
// forgets it when the user changes.)
void CallRefLAPD::PostUp(uint16_t code, int32_t parameter) {
  if (!straight_) {
    PostMessage(User(), this, code, parameter);
    return;
  }
  PostHeldUp();
  PostCountedUp(code, parameter, nullptr);
}

// A frame or confirmation for a straight user waits for the end of the run
// while none of the link's posts to it is untaken (PostUp): the user then
// acts on it with the link's step complete, as it did on its message. One
// that cannot wait is posted behind what waits. A counted packet's
// reference passes from the caller; an uncounted one is the received
// frame, which the run's caller holds until the run is over.
void CallRefLAPD::PostPacketUp(uint16_t code, Packet* packet, bool counted) {
  if (straight_) {
    PostHeldUp();
    PostCountedUp(code, 0, packet);
  } else {
    PostPacket(User(), this, code, packet);
  }
  if (counted) packet->Release();
}

void CallRefLAPD::PostCountedUp(uint16_t code, int32_t parameter, Packet* packet) {
  PostCounted(straightTarget_, this, code, parameter, packet, &userPosts_);
}

bool CallRefLAPD::TakeHeldUp(HeldUp* up) {
  if (heldUpFirst_ == heldUpCount_) {
    heldUpFirst_ = heldUpCount_ = 0;
    return false;
  }
  *up = heldUp_[heldUpFirst_++];
  return true;
}

void CallRefLAPD::PostHeldUp() {
  for (HeldUp up; TakeHeldUp(&up);) {
    PostCountedUp(up.code, 0, up.packet);
    if (up.counted) up.packet->Release();
  }
}

// What waited goes up in order: straight while none of the link's posts is
// untaken, with the text line the drain would write for its message; else
// posted behind them. A user acting on one may make the link run again:
// that run leaves the rest to this loop, and what it posts is posted behind
// the rest.
void CallRefLAPD::DeliverHeldUp() {
  if (deliveringUp_) return;
  deliveringUp_ = true;
  for (HeldUp up; TakeHeldUp(&up);) {
    if (userPosts_ == 0 && straight_) {
      // The names sit behind virtual bases: they are looked up only while
      // tracing.
      if (GetTraceFlags() != 0) [&]() __attribute__((noinline, cold)) {
          Trace(TRACE_TEXT_MSG, "%s (%p) -> %s (%p) [%W,%D,%p]", ObjectName(),
                static_cast<const void*>(static_cast<MsgTarget*>(this)), straightTarget_->ObjectName(),
                static_cast<const void*>(straightTarget_), unsigned(up.code), 0u, static_cast<const void*>(up.packet));
        }();
      straight_->TakeStraight(up.code, up.packet);
    } else {
      PostCountedUp(up.code, 0, up.packet);
    }
    if (up.counted) up.packet->Release();
  }
  deliveringUp_ = false;
}

// A released link no longer counts as a call of the line, however it went
// down: several releases (DISC answered in AwaitingRelease, failures during
// re-establishment) do not pass through "link down" themselves.
void CallRefLAPD::ReleaseTo(int32_t reason) {
  LineCall(false);
  PostUp(MSG_DISCONNECT_IND, reason);
  if (dispatcher_) dispatcher_->DetachLink(this);
}

// The line's status counts the link as a call from "link up" to "link down";
// the controller holds a reference on it meanwhile.
void CallRefLAPD::LineCall(bool up) {
  if (up == onLine_) return;
  onLine_ = up;
  if (Controller* line = dispatcher_ ? dispatcher_->LineController() : nullptr) {
    line->UpdateLineStatus(up ? kLineEventCallBegins : kLineEventCallEnds, this);
  }
}

// Layer 3 must never see a message cut short: one that does not fit an I
// frame is refused whole and handed back as discarded.
bool CallRefLAPD::RefuseOversized(Packet* packet) {
  const uint32_t length = packet->ChainBytes();
  if (length <= kMaxInformation) return false;
  Trace(TRACE_TEXT, "LAPD %p: message of %d octets refused, the limit is %d", this, unsigned(length),
        unsigned(kMaxInformation));
  packet->AddRef();
  Confirm(packet, true);
  return true;
}

}  // namespace morvane
