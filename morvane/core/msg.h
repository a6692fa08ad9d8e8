// Message targets and messages: how the layers below the CAPI layer talk.
//
// A MsgTarget (layer 3, the LAPD data links, the channels, the B-channel
// protocol objects) receives Messages in a queue of its own. Posting links
// the message and posts the target's DeferredCall; the driver task drains the
// queue on WorkerThread without DriverLock, so every MessageProc runs
// serialised with every other deferred call. One target's messages arrive in
// the order they were posted; different targets are served in the order
// their deferred calls were posted.
//
// A message holds counted references on its sender and its packet until its
// delivery has ended: senders hand over fresh packets, and a sender cannot go
// away while a message names it. The target is held once for its whole
// queue, from the first post into it until the drain that finds it empty, so
// it cannot go away while a message names it either. A receiver
// that keeps the packet takes a reference of its own in MessageProc.
//
// LayerObject is the base of the objects that stack on each other (the
// physical layer of a channel, LAPD, the B-channel layer-2 protocols): a
// MsgTarget with an upper layer, its user, and a driver-wide id.
#pragma once
#include <cstdint>

#include "morvane/orlune/event.h"
#include "morvane/orlune/list.h"
#include "morvane/orlune/refobj.h"

namespace morvane {

class MsgTarget;
class Packet;

// Message codes shared by the layers. Other codes (those of TimerEvents, for
// instance) are private to the target that receives them.
constexpr uint16_t MSG_CONNECT_REQ = 0;     // establish or activate, sent down
constexpr uint16_t MSG_CONNECT_CONF = 1;    // established as requested, sent up
constexpr uint16_t MSG_CONNECT_IND = 2;     // the lower layer is up, sent up
constexpr uint16_t MSG_DISCONNECT_REQ = 4;  // release or deactivate, sent down
constexpr uint16_t MSG_DISCONNECT_IND = 6;  // the lower layer is released; parameter: the reason
constexpr uint16_t MSG_DATA_REQ = 8;        // a packet to transmit, sent down
constexpr uint16_t MSG_DATA_CONF = 9;       // a packet was transmitted (or dropped), sent up
constexpr uint16_t MSG_DATA_IND = 10;       // a received packet, sent up

// One queued message. Lives from its post to the end of its delivery; the
// receiver sees it only inside MessageProc.
struct Message : CircularList, HeapObject {
  MsgTarget* target = nullptr;  // held by the target's queue
  MsgTarget* sender = nullptr;  // counted, may be null
  Packet* packet = nullptr;     // counted, may be null
  uint16_t code = 0;
  int32_t parameter = 0;        // 0 for messages that carry a packet
};

class MsgTarget : public virtual RefObject {
 public:
  // `name` becomes the object's name unless it is null (a most-derived class
  // may name the object through its RefObject initialiser instead). Packets
  // this target receives are traced with `traceType` and at most
  // `traceLimit` bytes (0: no packet records; 0: no limit).
  MsgTarget(const char* name, uint16_t traceType, uint16_t traceLimit);
  // Leaves the live-target set and cancels the pending drain. Messages still
  // queued can only be here when the object was destroyed while they held it
  // (not through its last release): they are traced and dropped.
  ~MsgTarget() override;

  // Runs on WorkerThread without DriverLock. The base only traces.
  virtual void MessageProc(Message* message);
  // A packet whose owner this target is has gone (its last reference was
  // released). The base does nothing.
  virtual void OnPacketReleased(Packet* packet);

  uint16_t TraceType() const { return traceType_; }
  uint16_t TraceLimit() const { return traceLimit_; }
  // Under DriverLock, so that a delivery reads a matching pair.
  void SetTraceParams(uint16_t traceType, uint16_t traceLimit);

  // Whether the object at this address is a MsgTarget that exists now. Safe
  // on any pointer: the object itself is not touched.
  static bool IsAlive(const MsgTarget* target);
  // The name of a live target, "Unknown" for anything else.
  static const char* NameOf(const MsgTarget* target);
  static int32_t LiveTargets();

  // Under DriverLock: whether messages posted to this target still wait in
  // its queue (one a delivery has taken no longer does). A caller that
  // hands the target work by a call instead of a post asks first: the call
  // must not overtake what waits.
  bool HasQueuedLocked() const { return !queue_.IsEmpty(); }

 private:
  friend struct MessageQueueAccess;

  uint16_t traceType_;
  uint16_t traceLimit_;
  CircularList queue_;  // newest after the head, oldest before it
  DeferredCall drain_;
  // Whether the queue holds its reference on this object: set by the first
  // post that finds it clear, cleared by the drain that finds the queue
  // empty.
  bool queueHeld_ = false;
};

// Queue a message for the target's MessageProc. A null target is ignored;
// a message that cannot be allocated is dropped. True when the message was
// queued, for a caller that keeps count of what it posted. Allowed wherever
// DriverLock may be taken (also at interrupt level).
bool PostMessage(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter);
// The same with a packet (parameter 0). The packet is held for the length
// of the call, so a fresh packet that nobody takes (null target, no memory
// for the message) is destroyed here.
bool PostPacket(MsgTarget* target, MsgTarget* sender, uint16_t code, Packet* packet);
// A post that its target counts off when it takes it, for a sender that
// lets only a target with nothing of its own on the way take work straight.
// Counted in `onTheirWay` before the post, since the target may take it
// before the post returns; one that found no memory is counted off again,
// or the count would stay up for good. With a packet it posts the packet
// (parameter unused), else the message. A null count posts uncounted. The
// caller guards the count as it guards the target's reading of it.
bool PostCounted(MsgTarget* target, MsgTarget* sender, uint16_t code, int32_t parameter, Packet* packet,
                 uint32_t* onTheirWay);
// The text line of a received packet's error (bad CRC, oversized), naming
// the channel that received it; a delivery of the channel's MSG_DATA_IND
// writes it, and so does a user that takes the channel's frames straight.
void TraceReceiveErrors(const Packet* packet, const void* channel);
// The deferred call's work: delivers every queued message of the target.
void DrainMessages(MsgTarget* target);
// The same in the caller's hold of DriverLock (through `held`), which it
// drops around each delivery and every release and holds again on return.
void DrainMessagesHeld(MsgTarget* target, LockRecord* held);
// Unload, once nothing delivers any more: every message still queued is
// traced and freed with the references it held, so that its target, sender
// and packet can go. Returns how many were dropped.
uint32_t DropPostedMessages();
// Unload, last of all before the heap goes: a target still alive was never
// released (the heap's leak report lists its block). It is named in the
// trace and the live-target set forgets it.
void ForgetLiveTargets();

// ---------------------------------------------------------------------------

class LayerObject : public MsgTarget {
 public:
  LayerObject(const char* name, uint16_t traceType, uint16_t traceLimit);

  // Reports this layer's state to `receiver` (the LAPD data link reports its
  // link state to layer 3). The base does nothing.
  virtual void ReportState(MsgTarget* receiver);
  // The upper layer that receives this layer's indications (not counted).
  virtual void SetUser(MsgTarget* user);
  // The base answers 0 (not connected).
  virtual uint32_t IsConnected();
  // The base does nothing.
  virtual void Close();

  MsgTarget* User() const { return user_; }
  uint32_t Id() const { return id_; }

  // Driver start-up: the next LayerObject gets 0x80000001 again.
  static void ResetIds();

 private:
  MsgTarget* user_ = nullptr;
  uint32_t id_;
};

}  // namespace morvane
