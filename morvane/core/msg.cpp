#include "morvane/core/msg.h"

#include <atomic>
#include <new>

#include "morvane/core/msgpool.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// The target's queue and its drain call, for posting and delivery.
struct MessageQueueAccess {
  // Under DriverLock (the caller's): the newest message, and the drain
  // call posted (it keeps its place when it is posted already).
  static void Enqueue(MsgTarget* target, Message* message) {
    target->queue_.InsertAfter(message);
    PostDeferredCall(&target->drain_, DrainCall, target, 0);
  }

  // Under DriverLock (the caller's).
  static Message* TakeOldestLocked(MsgTarget* target) {
    return static_cast<Message*>(target->queue_.PopFirst());
  }

  // A reference for the whole pass when there is anything to deliver:
  // releasing a message must not destroy the target while its queue is
  // still being read.
  static bool HoldIfQueued(MsgTarget* target) {
    DriverLockGuard lock;
    if (target->queue_.IsEmpty()) return false;
    target->AddRef();
    return true;
  }

  // Under DriverLock: unlinks the target's drain call and hands over what
  // is still queued.
  static void Detach(MsgTarget* target, CircularList* orphans) {
    CancelDeferredCall(&target->drain_);
    orphans->Splice(&target->queue_);
  }

  static void DrainCall(void* target) { DrainMessages(static_cast<MsgTarget*>(target)); }

  // Under DriverLock.
  static bool HasQueued(const MsgTarget* target) { return !target->queue_.IsEmpty(); }
};

namespace {

constexpr char kUnknown[] = "Unknown";

// Every MsgTarget from its construction until its destructor, keyed by its
// address: tells whether a target or sender still exists without touching
// it, and gives its name for the message trace.
constinit OrderedMap g_liveTargets;

std::atomic<uint32_t> g_layerObjects{0};

// About a hundred messages are posted per call (see msgpool.h).
constinit NodePool g_messages((sizeof(Message) + 7) & ~size_t(7), "Message", &LocalHeap);

// Under DriverLock. Null when the pool cannot grow.
Message* NewMessageLocked() {
  void* node = g_messages.Allocate();
  return node ? ::new (node) Message : nullptr;
}

// Under DriverLock; null is ignored.
void FreeMessageLocked(Message* message) {
  if (!message) return;
  message->~Message();
  g_messages.Free(message);
}

uint64_t KeyOf(const MsgTarget* target) { return reinterpret_cast<uintptr_t>(target); }

// The targets found alive last, one per slot chosen by address: every post
// and every delivery asks after its target and sender, and most of them
// after the same few. A slot is cleared in the same hold of DriverLock that
// takes its target out of the map, so a slot that names a target proves it
// alive. Under DriverLock.
constexpr unsigned kAliveCacheBits = 8;
constinit const MsgTarget* g_aliveCache[1u << kAliveCacheBits] = {};

const MsgTarget*& AliveSlotOf(const MsgTarget* target) {
  // Objects sit on heap-block boundaries: the multiplication spreads the
  // address bits above the alignment over the slot number.
  return g_aliveCache[(KeyOf(target) * 0x9E3779B97F4A7C15ull) >> (64 - kAliveCacheBits)];
}

// Under DriverLock.
bool AliveLocked(const MsgTarget* target) {
  if (!target) return false;
  const MsgTarget*& slot = AliveSlotOf(target);
  if (slot == target) return true;
  if (g_liveTargets.FindLocked(KeyOf(target)) == nullptr) return false;
  slot = target;
  return true;
}

// Under DriverLock: the target leaves the map and the slot that names it.
void ForgetTargetLocked(const MsgTarget* target) {
  g_liveTargets.Remove(KeyOf(target));
  const MsgTarget*& slot = AliveSlotOf(target);
  if (slot == target) slot = nullptr;
}

// What a delivery needs to know of target and sender, read at once under
// DriverLock so that names and trace parameters belong together.
struct Parties {
  bool targetAlive = false;
  bool senderAlive = false;
  const char* targetName = kUnknown;
  const char* senderName = kUnknown;
  uint16_t targetType = 0;
  uint16_t targetLimit = 0;
  uint16_t senderType = 0;
  uint16_t senderLimit = 0;
};

// Under DriverLock.
Parties LookUpLocked(const Message* message) {
  Parties parties;
  if (AliveLocked(message->target)) {
    parties.targetAlive = true;
    parties.targetName = message->target->ObjectName();
    parties.targetType = message->target->TraceType();
    parties.targetLimit = message->target->TraceLimit();
  }
  if (AliveLocked(message->sender)) {
    parties.senderAlive = true;
    parties.senderName = message->sender->ObjectName();
    parties.senderType = message->sender->TraceType();
    parties.senderLimit = message->sender->TraceLimit();
  }
  return parties;
}

Parties LookUp(const Message* message) {
  DriverLockGuard lock;
  return LookUpLocked(message);
}

void TraceMessage(const Message* message, const Parties& parties) {
  // Message texts are kept only while some trace flag is set: without one
  // the seven arguments are not even gathered for every delivery.
  if (GetTraceFlags() == 0) return;
  Trace(TRACE_TEXT_MSG, "%s (%p) -> %s (%p) [%W,%D,%p]", parties.senderName, static_cast<const void*>(message->sender),
        parties.targetName, static_cast<const void*>(message->target), unsigned(message->code),
        unsigned(message->parameter), static_cast<const void*>(message->packet));
}

// The packet records of the data messages, as the receiving and the sending
// layer define them.
void TracePackets(const Message* message, const Parties& parties) {
  if (!parties.targetAlive || parties.targetType == 0 || !message->packet) return;
  if (message->code == MSG_DATA_REQ) {
    TracePacketChain(parties.targetType, parties.targetLimit, message->packet, message->target);
    return;
  }
  if (message->code != MSG_DATA_IND) return;
  // Receive errors are worth a line even while only general text is kept.
  const void* sender = message->sender;
  if (message->packet->Info() == kReceiveCrcError) Trace(TRACE_TEXT, "CRC error in packet (%p)", sender);
  if (message->packet->Info() == kReceiveOversized) Trace(TRACE_TEXT, "Oversized packet (%p)", sender);
  if (parties.senderAlive) {
    TracePacket(uint16_t(parties.senderType + 1), parties.senderLimit, message->packet, message->sender);
  }
}

// Drops the message's references; the message itself stays to be freed.
// A party that no longer exists (or is being destroyed: `dying`) is not
// touched.
void DropReferences(Message* message, bool targetAlive, bool senderAlive, const MsgTarget* dying = nullptr) {
  if (message->packet) message->packet->Release();
  if (message->sender && senderAlive && message->sender != dying) message->sender->Release();
  if (targetAlive && message->target != dying) message->target->Release();
}

void Dispose(Message* message, bool targetAlive, bool senderAlive, const MsgTarget* dying = nullptr) {
  DropReferences(message, targetAlive, senderAlive, dying);
  DriverLockGuard lock;
  FreeMessageLocked(message);
}

// Delivers a message taken off its target's queue, with the parties looked
// up when it was taken, and drops its references; the caller frees it.
void Deliver(Message* message, const Parties& parties) {
  TraceMessage(message, parties);
  TracePackets(message, parties);
  if (parties.targetAlive) message->target->MessageProc(message);
  DropReferences(message, parties.targetAlive, parties.senderAlive);
}

// Links a filled message, or drops it when the target is gone.
void Post(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet) {
  // One hold of DriverLock for the allocation and the linking.
  DriverLockGuard lock;
  if (!AliveLocked(target)) return;
  Message* message = NewMessageLocked();
  if (!message) return;
  message->code = code;
  message->parameter = packet ? 0 : parameter;
  target->AddRef();
  message->target = target;
  // A sender that is gone cannot be held; the message goes without it.
  if (AliveLocked(sender)) {
    sender->AddRef();
    message->sender = sender;
  }
  if (packet) {
    packet->AddRef();
    message->packet = packet;
  }
  MessageQueueAccess::Enqueue(target, message);
}

}  // namespace

// ---------------------------------------------------------------------------
// MsgTarget

MsgTarget::MsgTarget(const char* name, uint16_t traceType, uint16_t traceLimit)
    : traceType_(traceType), traceLimit_(traceLimit) {
  if (name) SetObjectName(name);
  if (!g_liveTargets.Insert(KeyOf(this), this)) {
    DebugPrint("%s (%p) cannot receive messages: no room in the target map", ObjectName(),
               static_cast<const void*>(this));
  }
}

MsgTarget::~MsgTarget() {
  CircularList orphans;
  {
    DriverLockGuard lock;
    ForgetTargetLocked(this);
    MessageQueueAccess::Detach(this, &orphans);
  }
  // Messages still queued held this object, which is going all the same:
  // they are traced as for a target that no longer exists and dropped,
  // without touching the references they held on it.
  while (CircularList* node = orphans.PopFirst()) {
    Message* message = static_cast<Message*>(node);
    Parties parties = LookUp(message);
    TraceMessage(message, parties);
    Dispose(message, false, parties.senderAlive, this);
  }
}

void MsgTarget::MessageProc(Message*) { Trace(TRACE_TEXT, "MsgTarget::MessageProc"); }

void MsgTarget::OnPacketReleased(Packet*) {}

void MsgTarget::SetTraceParams(uint16_t traceType, uint16_t traceLimit) {
  DriverLockGuard lock;
  traceType_ = traceType;
  traceLimit_ = traceLimit;
}

bool MsgTarget::IsAlive(const MsgTarget* target) {
  DriverLockGuard lock;
  return AliveLocked(target);
}

const char* MsgTarget::NameOf(const MsgTarget* target) {
  DriverLockGuard lock;
  return AliveLocked(target) ? target->ObjectName() : kUnknown;
}

int32_t MsgTarget::LiveTargets() { return g_liveTargets.Count(); }

// ---------------------------------------------------------------------------
// Posting and delivery

void PostMessage(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter) {
  if (!target) return;
  Post(target, sender, code, parameter, nullptr);
}

void PostPacket(MsgTarget* target, MsgTarget* sender, uint16_t code, Packet* packet) {
  // Held for the call: a fresh packet that no message takes goes here.
  RefPtr<Packet> hold(packet);
  if (!target) return;
  Post(target, sender, code, 0, packet);
}

void DrainMessages(MsgTarget* target) {
  if (!MessageQueueAccess::HoldIfQueued(target)) return;
  // One hold of DriverLock per message: it frees the message delivered last,
  // takes the next and reads its parties.
  Message* delivered = nullptr;
  for (;;) {
    Message* message;
    Parties parties;
    {
      DriverLockGuard lock;
      FreeMessageLocked(delivered);
      message = MessageQueueAccess::TakeOldestLocked(target);
      if (!message) break;
      parties = LookUpLocked(message);
    }
    Deliver(message, parties);
    delivered = message;
  }
  target->Release();
}

namespace {

// A target whose queue is not empty, or null. Under DriverLock.
MsgTarget* FirstTargetWithMessages() {
  for (OrderedMap::Node* it = g_liveTargets.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    auto* target = static_cast<MsgTarget*>(it->value);
    if (MessageQueueAccess::HasQueued(target)) return target;
  }
  return nullptr;
}

// Destructors that run while messages are dropped may post again; a chain
// of posts that never ends must not hold up the unload.
constexpr uint32_t kMaxDropRounds = 4096;

}  // namespace

uint32_t DropPostedMessages() {
  uint32_t dropped = 0;
  for (uint32_t round = 0; round < kMaxDropRounds; ++round) {
    CircularList taken;
    {
      DriverLockGuard lock;
      MsgTarget* target = FirstTargetWithMessages();
      if (!target) break;
      MessageQueueAccess::Detach(target, &taken);
    }
    // Each message releases its own reference on the target: the last one
    // may destroy it, after which the rest see it gone and leave it alone.
    while (CircularList* node = taken.PopFirst()) {
      Message* message = static_cast<Message*>(node);
      const Parties parties = LookUp(message);
      TraceMessage(message, parties);
      Dispose(message, parties.targetAlive, parties.senderAlive);
      ++dropped;
    }
  }
  if (dropped) Trace(TRACE_TEXT, "%d messages dropped at unload", dropped);
  return dropped;
}

void ForgetLiveTargets() {
  DriverLockGuard lock;
  for (OrderedMap::Node* it = g_liveTargets.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) {
    const auto* target = static_cast<const MsgTarget*>(it->value);
    Trace(TRACE_TEXT, "%s (%p) still alive at unload", target->ObjectName(), static_cast<const void*>(target));
  }
  g_liveTargets.Clear();
  for (const MsgTarget*& slot : g_aliveCache) slot = nullptr;
}

size_t MessagesInUse() {
  DriverLockGuard lock;
  return g_messages.NodesInUse();
}

void ReleaseMessagePool() { g_messages.Release(); }

// ---------------------------------------------------------------------------
// LayerObject

LayerObject::LayerObject(const char* name, uint16_t traceType, uint16_t traceLimit)
    : MsgTarget(name, traceType, traceLimit),
      id_((g_layerObjects.fetch_add(1, std::memory_order_relaxed) + 1) | 0x80000000u) {}

void LayerObject::ReportState(MsgTarget*) {}

void LayerObject::SetUser(MsgTarget* user) { user_ = user; }

uint32_t LayerObject::IsConnected() { return 0; }

void LayerObject::Close() {}

void LayerObject::ResetIds() { g_layerObjects.store(0, std::memory_order_relaxed); }

}  // namespace morvane
