#include "morvane/core/msg.h"

#include <atomic>
#include <new>
#include <utility>

#include "morvane/core/msgpool.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/deferredlink.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/pointerset.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// The target's queue and its drain call, for posting and delivery.
struct MessageQueueAccess {
  // Under DriverLock (the caller's): the newest message, just made. A queue that held
  // messages already has its drain call posted, or its drain running (which
  // takes every message queued before it ends): only the first message of
  // an empty queue posts the call. The target is counted once for its
  // queue, not once per message: the first post that finds the queue
  // without its reference takes it, and the drain that finds the queue
  // empty gives it up.
  static void Enqueue(MsgTarget* target, Message* message) {
    const bool drainPending = !target->queue_.IsEmpty();
    target->queue_.InsertNewAfter(message);
    if (!target->queueHeld_) {
      target->queueHeld_ = true;
      target->AddRef();
    }
    if (!drainPending) RelinkHeldDeferredCallLocked(&target->drain_);
  }

  // The drain call always runs DrainCall on its own target: stored once, at
  // construction, instead of by every post that starts a drain.
  static void SetUpDrain(MsgTarget* target) {
    target->drain_.heldFunction = DrainCall;
    target->drain_.argument = target;
  }

  // Under DriverLock, by the drain that finds the queue empty: the queue's
  // reference passes to the caller, who releases it. False when the queue
  // held none.
  static bool TakeQueueReference(MsgTarget* target) { return std::exchange(target->queueHeld_, false); }

  // Under DriverLock (the caller's). The message is retired before anything
  // could link it again, so its own links are not reset.
  static Message* TakeOldestLocked(MsgTarget* target) {
    return static_cast<Message*>(target->queue_.TakeFirst());
  }

  // Under DriverLock: unlinks the target's drain call and hands over what
  // is still queued, and with it the queue's reference (true when it held
  // one).
  static bool Detach(MsgTarget* target, CircularList* orphans) {
    CancelDeferredCallLocked(&target->drain_);
    orphans->Splice(&target->queue_);
    return TakeQueueReference(target);
  }

  static void DrainCall(void* target, LockRecord* held) { DrainMessagesHeld(static_cast<MsgTarget*>(target), held); }
};

namespace {

constexpr char kUnknown[] = "Unknown";

// Every MsgTarget from its construction until its destructor: tells
// whether a target or sender still exists without touching it. Every post
// asks after its target and sender, so the question costs a hash and a slot
// or two, however many targets there are. Under DriverLock.
constinit PointerSet g_liveTargets;

std::atomic<uint32_t> g_layerObjects{0};

// About a hundred messages are posted per call (see msgpool.h). Their nodes
// count in LocalHeap's use; the pool is told so again, as a constant, where
// nodes are taken and given back.
constexpr Heap* kMessageHeap = &LocalHeap;
constinit NodePool g_messages((sizeof(Message) + 7) & ~size_t(7), "Message", kMessageHeap);

// Under DriverLock. Null when the pool cannot grow. Inlined into the post,
// which fills every field right after: the zeroing stores of the
// construction then fold into the post's own.
[[gnu::always_inline]] inline Message* NewMessageLocked() {
  void* node = g_messages.Allocate(kMessageHeap);
  return node ? ::new (node) Message : nullptr;
}

// Under DriverLock; null is ignored. Inlined, as LookUpLocked: the drain
// runs both once per message.
[[gnu::always_inline]] inline void FreeMessageLocked(Message* message) {
  if (!message) return;
  message->~Message();
  g_messages.Free(message, kMessageHeap);
}

// Under DriverLock.
bool AliveLocked(const MsgTarget* target) { return g_liveTargets.Contains(target); }

// What a delivery needs to know of target and sender, read at once under
// DriverLock so that names and trace parameters belong together.
struct Parties {
  bool targetAlive = false;
  bool senderAlive = false;
  bool traceText = false;  // whether the message text is kept: names are read only then
  const char* targetName = kUnknown;
  const char* senderName = kUnknown;
  uint16_t targetType = 0;
  uint16_t targetLimit = 0;
  uint16_t senderType = 0;
  uint16_t senderLimit = 0;
};

// Message texts are kept only while some trace flag is set: without one
// the names are not even read for every delivery. The flags are read under
// DriverLock, in the hold that also reads the names (or, by a drain, in its
// first hold), so that a text never shows names that were skipped.
bool TraceTextLocked() { return GetTraceFlags() != 0; }

// Under DriverLock. Target and sender are passed as known alive or known
// gone; `traceText` as TraceTextLocked gave it. `target` is the message's
// (a drain passes its own, which it holds in a register already).
[[gnu::always_inline]] inline Parties LookUpLocked(const Message* message, const MsgTarget* target, bool targetAlive,
                                                   bool senderAlive, bool traceText) {
  Parties parties;
  parties.traceText = traceText;
  if (targetAlive) {
    parties.targetAlive = true;
    if (parties.traceText) parties.targetName = target->ObjectName();
    parties.targetType = target->TraceType();
    parties.targetLimit = target->TraceLimit();
  }
  if (senderAlive) {
    parties.senderAlive = true;
    if (parties.traceText) parties.senderName = message->sender->ObjectName();
    parties.senderType = message->sender->TraceType();
    parties.senderLimit = message->sender->TraceLimit();
  }
  return parties;
}

// Targets destroyed (not through their last release) while something still
// counted them, since the last moment no message existed. While there are
// none, every message's sender is alive: the message holds it, and only such
// a destruction ends a held target. Under DriverLock.
constinit uint32_t g_heldDestructions = 0;

// Under DriverLock: whether the sender of a message taken off its queue
// exists. Asks the live-target set only after a held destruction, so that
// a delivery needs no look-up otherwise.
bool SenderAliveLocked(const Message* message) {
  if (!message->sender) return false;
  return g_heldDestructions == 0 || AliveLocked(message->sender);
}

// Under DriverLock, when a drain has emptied its queue: with no message left
// anywhere, no message can name a target destroyed before.
void ForgetHeldDestructionsLocked() {
  if (g_heldDestructions != 0 && g_messages.NodesInUse() == 0) g_heldDestructions = 0;
}

// The target whose drain runs now (the driver task runs one deferred call at
// a time), and whether it was destroyed since the drain began. A delivery,
// or a release between two, may destroy the target itself (not through its
// last release): its destructor takes only what is still queued and sets
// the flag, and the drain leaves the target alone from then on. A drain
// started inside another one (DrainMessages from a delivery) keeps the
// outer pair aside for the length of its run, and asks the live-target set
// after the outer target when it gives the pair back. Under DriverLock.
constinit const MsgTarget* g_drainTarget = nullptr;
constinit bool g_drainTargetGone = false;

Parties LookUp(const Message* message) {
  DriverLockGuard lock;
  return LookUpLocked(message, message->target, AliveLocked(message->target), SenderAliveLocked(message),
                      TraceTextLocked());
}

void TraceMessage(const Message* message, const Parties& parties) {
  if (!parties.traceText) return;
  Trace(TRACE_TEXT_MSG, "%s (%p) -> %s (%p) [%W,%D,%p]", parties.senderName, static_cast<const void*>(message->sender),
        parties.targetName, static_cast<const void*>(message->target), unsigned(message->code),
        unsigned(message->parameter), static_cast<const void*>(message->packet));
}

// The packet records of the data messages, as the receiving and the sending
// layer define them.
void TracePackets(MsgTarget* target, const Message* message, const Parties& parties) {
  if (!parties.targetAlive || parties.targetType == 0 || !message->packet) return;
  if (message->code == MSG_DATA_REQ) {
    TracePacketChain(parties.targetType, parties.targetLimit, message->packet, target);
    return;
  }
  if (message->code != MSG_DATA_IND) return;
  TraceReceiveErrors(message->packet, message->sender);
  if (parties.senderAlive) {
    TracePacket(uint16_t(parties.senderType + 1), parties.senderLimit, message->packet, message->sender);
  }
}

// Drops the message's references (the target's is its queue's); the message
// itself stays to be freed. A sender that no longer exists (or is being
// destroyed: `dying`) is not touched.
void DropReferences(Message* message, bool senderAlive, const MsgTarget* dying = nullptr) {
  if (message->packet) message->packet->Release();
  if (message->sender && senderAlive && message->sender != dying) message->sender->Release();
}

void Dispose(Message* message, bool senderAlive, const MsgTarget* dying = nullptr) {
  DropReferences(message, senderAlive, dying);
  DriverLockGuard lock;
  FreeMessageLocked(message);
}

// Delivers a message taken off the queue of `target`, with the parties
// looked up when it was taken; the caller retires it.
void Deliver(MsgTarget* target, Message* message, const Parties& parties) {
  TraceMessage(message, parties);
  TracePackets(target, message, parties);
  if (parties.targetAlive) target->MessageProc(message);
}

// Without DriverLock, by a drain between taking a message and delivering it:
// releases the last reference on the sender of the message delivered
// before. Its destructor may destroy the target or the sender of the message
// taken (not through their last release): the parties are read again.
[[gnu::noinline]] Parties ReleaseLastSenderAndLookUpAgain(MsgTarget* lastSender, const Message* message,
                                                          bool traceText) {
  lastSender->Release();
  DriverLockGuard lock;
  return LookUpLocked(message, message->target, !g_drainTargetGone, SenderAliveLocked(message), traceText);
}

// Without DriverLock, right after the delivery: drops the message's packet
// reference, unless it is the last one of a packet whose release runs no
// outside code, which stays for the retiring hold. A last release that does
// run outside code (the packet's owner, its pool's channel, its held object)
// runs here, where the lock is not held. Once the message holds the last
// reference, nobody else changes the packet, so what it asks is settled.
[[gnu::always_inline]] inline void DropPacketOfDelivered(Message* message) {
  Packet* const packet = message->packet;
  if (!packet) return;
  if (!packet->ReleaseUnlessLast()) {
    if (packet->LastReleaseRunsNoOutsideCode()) return;
    packet->Release();
  }
  message->packet = nullptr;
}

// Under DriverLock, in the drain's hold: drops a delivered message's
// remaining references and frees it. A packet still named is its last
// reference, whose release runs nothing but the driver's own freeing (see
// DropPacketOfDelivered). The target is held by its queue, not by the
// message. A sender whose last reference this is goes back to the caller,
// to be released after the hold: an object's destructor runs where the last
// release used to run it. The sender, alive when the message was taken, is
// asked after again when a held destruction happened since: its receiver
// may have destroyed it during the delivery.
MsgTarget* RetireLocked(Message* message, bool senderAlive) {
  if (message->packet) message->packet->Release();
  MsgTarget* lastSender = nullptr;
  MsgTarget* const sender = message->sender;
  if (sender && senderAlive && (g_heldDestructions == 0 || AliveLocked(sender)) && !sender->ReleaseUnlessLast()) {
    lastSender = sender;
  }
  FreeMessageLocked(message);
  return lastSender;
}

// Links a filled message, or drops it when the target is gone. The message
// takes the caller's reference on the packet (if any) over; false when no
// message took it, and the caller still holds it. Inlined into its two
// callers: about a hundred posts a call would each pay a second call's
// frame otherwise.
[[gnu::always_inline]] inline bool Post(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet) {
  // One hold of DriverLock for the allocation and the linking.
  DriverLockGuard lock;
  if (!AliveLocked(target)) return false;
  Message* message = NewMessageLocked();
  if (!message) return false;
  message->code = code;
  message->parameter = packet ? 0 : parameter;
  message->target = target;
  // A sender that is gone cannot be held; the message goes without it.
  if (AliveLocked(sender)) {
    sender->AddRef();
    message->sender = sender;
  }
  message->packet = packet;
  MessageQueueAccess::Enqueue(target, message);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// MsgTarget

MsgTarget::MsgTarget(const char* name, uint16_t traceType, uint16_t traceLimit)
    : traceType_(traceType), traceLimit_(traceLimit) {
  MessageQueueAccess::SetUpDrain(this);
  if (name) SetObjectName(name);
  bool entered;
  {
    DriverLockGuard lock;
    entered = g_liveTargets.Insert(this);
  }
  if (!entered) {
    DebugPrint("%s (%p) cannot receive messages: no room in the target map", ObjectName(),
               static_cast<const void*>(this));
  }
}

MsgTarget::~MsgTarget() {
  CircularList orphans;
  {
    DriverLockGuard lock;
    g_liveTargets.Remove(this);
    const bool queueHeld = MessageQueueAccess::Detach(this, &orphans);
    // Counted beyond its queue's reference, messages may name it as sender;
    // its drain, if it runs, holds the message it took off the queue.
    const bool draining = g_drainTarget == this;
    if (draining) g_drainTargetGone = true;
    if (RefCount() > (queueHeld ? 1 : 0) || draining) ++g_heldDestructions;
  }
  // Messages still queued (their queue held this object, which is going all
  // the same) are traced as for a target that no longer exists and dropped;
  // the queue's reference on this object is not touched.
  while (CircularList* node = orphans.PopFirst()) {
    Message* message = static_cast<Message*>(node);
    Parties parties = LookUp(message);
    TraceMessage(message, parties);
    Dispose(message, parties.senderAlive, this);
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

int32_t MsgTarget::LiveTargets() {
  DriverLockGuard lock;
  return g_liveTargets.Count();
}

// ---------------------------------------------------------------------------
// Posting and delivery

void TraceReceiveErrors(const Packet* packet, const void* channel) {
  // Worth a line even while only general text is kept.
  if (packet->Info() == kReceiveCrcError) Trace(TRACE_TEXT, "CRC error in packet (%p)", channel);
  if (packet->Info() == kReceiveOversized) Trace(TRACE_TEXT, "Oversized packet (%p)", channel);
}

bool PostMessage(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter) {
  return target && Post(target, sender, code, parameter, nullptr);
}

bool PostPacket(MsgTarget* target, MsgTarget* sender, uint16_t code, Packet* packet) {
  // Held for the call, and handed to the message that takes the packet: a
  // fresh packet that no message takes goes here.
  RefPtr<Packet> hold(packet);
  if (!target || !Post(target, sender, code, 0, packet)) return false;
  hold.Detach();
  return true;
}

bool PostCounted(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet,
                 uint32_t* onTheirWay) {
  if (onTheirWay) ++*onTheirWay;
  const bool posted =
      packet ? PostPacket(target, sender, code, packet) : PostMessage(target, sender, code, parameter);
  if (!posted && onTheirWay) --*onTheirWay;
  return posted;
}

void DrainMessages(MsgTarget* target) {
  LockRecord lock;
  AcquireDriverLock(&lock);
  DrainMessagesHeld(target, &lock);
  ReleaseDriverLock(&lock);
}

void DrainMessagesHeld(MsgTarget* target, LockRecord* held) {
  // One hold of DriverLock per message: it retires the message delivered
  // last, takes the next and reads its parties. The first hold is the
  // caller's, and so is the last one, which finds the queue empty and gives
  // up the queue's reference on the target: until then retiring a message
  // cannot destroy the target while its queue is still being read.
  Message* delivered = nullptr;
  bool deliveredSenderAlive = false;  // all that retiring needs of its parties
  // Read once for the drain, not for each of its messages: flags set while
  // it delivers apply from the next drain on.
  const bool traceText = TraceTextLocked();
  const MsgTarget* const outerTarget = std::exchange(g_drainTarget, target);
  const bool outerGone = std::exchange(g_drainTargetGone, false);
  for (;;) {
    MsgTarget* lastSender = delivered ? RetireLocked(delivered, deliveredSenderAlive) : nullptr;
    // A target destroyed during its drain took what was still queued.
    Message* message = g_drainTargetGone ? nullptr : MessageQueueAccess::TakeOldestLocked(target);
    if (!message) {
      const bool targetGone =
          std::exchange(g_drainTargetGone, outerGone || (outerTarget && !AliveLocked(outerTarget)));
      g_drainTarget = outerTarget;
      ForgetHeldDestructionsLocked();
      // References that are not the last are dropped in this hold; a last
      // one is released where its destructor may run, and the hold taken
      // again for the caller.
      const bool lastTarget =
          !targetGone && MessageQueueAccess::TakeQueueReference(target) && !target->ReleaseUnlessLast();
      if (!lastSender && !lastTarget) return;
      ReleaseDriverLock(held);
      if (lastSender) lastSender->Release();
      if (lastTarget) target->Release();
      AcquireDriverLock(held);
      return;
    }
    // A queued message's target is alive: its destructor leaves the live
    // set and takes the queue in one hold, and posts go only to live ones.
    Parties parties = LookUpLocked(message, target, true, SenderAliveLocked(message), traceText);
    ReleaseDriverLock(held);
    // Its destructor may post to this target: what it posts is queued after
    // the message just taken, or drained by the call its post arranges.
    if (lastSender) parties = ReleaseLastSenderAndLookUpAgain(lastSender, message, traceText);
    Deliver(target, message, parties);
    // The same holds for what the packet's release sets off.
    DropPacketOfDelivered(message);
    AcquireDriverLock(held);
    delivered = message;
    deliveredSenderAlive = parties.senderAlive;
  }
}

namespace {

// A target whose queue is not empty, or null. Under DriverLock.
MsgTarget* FirstTargetWithMessages() {
  const void* found = g_liveTargets.FindFirst(
      [](const void* member) { return static_cast<const MsgTarget*>(member)->HasQueuedLocked(); });
  return static_cast<MsgTarget*>(const_cast<void*>(found));
}

// Destructors that run while messages are dropped may post again; a chain
// of posts that never ends must not hold up the unload.
constexpr uint32_t kMaxDropRounds = 4096;

}  // namespace

uint32_t DropPostedMessages() {
  uint32_t dropped = 0;
  for (uint32_t round = 0; round < kMaxDropRounds; ++round) {
    CircularList taken;
    MsgTarget* target;
    bool queueHeldTarget;
    {
      DriverLockGuard lock;
      target = FirstTargetWithMessages();
      if (!target) break;
      queueHeldTarget = MessageQueueAccess::Detach(target, &taken);
    }
    while (CircularList* node = taken.PopFirst()) {
      Message* message = static_cast<Message*>(node);
      const Parties parties = LookUp(message);
      TraceMessage(message, parties);
      Dispose(message, parties.senderAlive);
      ++dropped;
    }
    // The queue's reference goes after its messages: the target's destructor
    // may run here, unless releasing a sender destroyed it already.
    if (queueHeldTarget && MsgTarget::IsAlive(target)) target->Release();
  }
  if (dropped) Trace(TRACE_TEXT, "%d messages dropped at unload", dropped);
  return dropped;
}

void ForgetLiveTargets() {
  DriverLockGuard lock;
  g_liveTargets.ForEach([](const void* member) {
    const auto* target = static_cast<const MsgTarget*>(member);
    Trace(TRACE_TEXT, "%s (%p) still alive at unload", target->ObjectName(), member);
  });
  g_liveTargets.Clear();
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
