// The transparent B3 protocol (B3 protocol 0): the dispatcher
// BDispatchTransparent over the channel's B2 object, and the call reference
// BCallRefTransparent that an NCCI drives. One B3 connection per B-channel
// link; its data go through unchanged.
//
// A connection's road:
//   outgoing  CONNECT_B3_REQ -> the dispatcher brings the link up (or finds
//             it up) -> CONNECT_B3_ACTIVE_IND;
//   incoming  the link comes up without a request -> a call reference is
//             offered to the PLCI (CONNECT_B3_IND); data that arrive before
//             the application accepts are kept and handed over right after
//             CONNECT_B3_ACTIVE_IND;
//   reset     a connected link is released and established again, then the
//             reset is indicated; in every other state at once.
//
// Everything runs on the driver task, from MessageProc or from the CAPI
// request handlers; counted references are exchanged under DriverLock.
#pragma once
#include <cstdint>

#include "morvane/core/msg.h"
#include "morvane/orlune/queue.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

class NCCI;
class Packet;

class BDispatchTransparent : public BDispatch {
 public:
  // Asks the channel for its B2 object with the same values (an Info is
  // returned unchanged), then builds the dispatcher over it. The object,
  // held by nobody yet, or 0 when memory runs out.
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength);

  // 0x2004 while the dispatcher has its call reference; else a new one in
  // state 0, which becomes the current one.
  ObjectOrInfo CreateCallRef() override;
  // The link came up on the peer's initiative: a call reference that has
  // seen MSG_CONNECT_IND is offered to the PLCI.
  void CreateIncomingCallRef(Message* message) override;

 private:
  BDispatchTransparent(LayerObject* link, PhysicalLayer* channel);
};

// What the call references that follow the transparent protocol (the
// transparent one and T.70) share: the NCCI they report to, remembered with
// its type so that every block's indication and confirmation finds it
// without a dynamic_cast, the dispatcher they belong to, and how they let go
// of both.
class BCallRefOfLink : public BCallRef {
 public:
  BDispatch* Dispatcher() const { return dispatcher_.get(); }

 protected:
  // Takes a counted reference on the dispatcher.
  BCallRefOfLink(const char* name, int32_t b3Protocol, BDispatch* dispatcher);
  ~BCallRefOfLink() override;

  NCCI* Target() const;
  void SetTarget(NCCI* ncci);
  // NCCI := the current context's NCCI (`onlyWhenSet`: a missing one keeps
  // the old).
  void TakeContextNcci(bool onlyWhenSet);
  // Drops the NCCI and the dispatcher and leaves the dispatcher.
  void Detach();

  RefPtr<BDispatch> dispatcher_;

 private:
  RefObject* targetObject_ = nullptr;
  NCCI* target_ = nullptr;
};

// What the transparent and T.70 call references share beyond the link:
// their states before a reset, and that every request of the NCCI and every
// message of the link is one input of the call reference's machine, run
// while the call reference holds itself (an action may drop the last
// outside reference).
class BCallRefLinkMachine : public BCallRefOfLink {
 public:
  enum State : uint8_t {
    kIdle = 0,
    kConnecting = 1,
    kConnected = 2,
    kDisconnecting = 3,
    kOffered = 4,          // incoming, waiting for the application
    kOfferedLinkDown = 5,  // incoming, the link went while waiting
  };
  // Inputs beside the message codes.
  static constexpr uint16_t kInputData = MSG_DATA_REQ;
  static constexpr uint16_t kInputConnect = 12;
  static constexpr uint16_t kInputDisconnect = 13;
  static constexpr uint16_t kInputAccept = 14;
  static constexpr uint16_t kInputReject = 15;

  void MessageProc(Message* message) override;
  // Taken at once unless a posted message is still on its way or the
  // machine is running already (an action's call led back here).
  bool TakeLinkEvent(uint16_t code, int32_t parameter) override;
  // The requests of the NCCI; each answers 0.
  uint32_t ConnectB3Req(const uint8_t* ncpi) override;
  uint32_t DisconnectB3Req(const uint8_t* ncpi) override;
  uint32_t ConnectB3Accept(const uint8_t* ncpi) override;
  uint32_t ConnectB3Reject(const uint8_t* ncpi) override;
  uint32_t DataB3Req(Packet* packet) override;

  uint8_t State() const { return state_; }

 protected:
  using BCallRefOfLink::BCallRefOfLink;

  // Becomes the dispatcher's call reference and runs the machine with the
  // first input (0 for an outgoing connection, MSG_CONNECT_IND for an
  // incoming one). Called by the most-derived constructor: the machine is
  // not there before.
  void Start(uint16_t firstInput);
  void Run(uint16_t code, int32_t parameter, Packet* packet);
  // One input through the derived class's machine.
  virtual void Step(uint16_t code, int32_t parameter, Packet* packet) = 0;

  uint8_t state_ = kIdle;

 private:
  uint8_t running_ = 0;  // depth of Run
};

class BCallRefTransparent : public BCallRefLinkMachine {
 public:
  // The states of a reset, beside the shared ones.
  static constexpr uint8_t kResetReleasing = 6;   // the link is being released
  static constexpr uint8_t kResetConnecting = 7;  // the link is being established again
  static constexpr uint16_t kInputReset = 16;

  // Becomes the dispatcher's call reference and runs its machine with the
  // first input.
  BCallRefTransparent(BDispatch* dispatcher, uint16_t firstInput);
  ~BCallRefTransparent() override;

  // Posted to itself: the reset runs from the driver task.
  uint32_t ResetB3Req(const uint8_t* ncpi) override;

  uint32_t QueuedBlocks() const { return queued_.Count(); }

 private:
  friend struct BCallRefTransparentTraits;
  struct Input {
    uint16_t code;
    int32_t parameter;
    Packet* packet;
  };

  void Step(uint16_t code, int32_t parameter, Packet* packet) override;
  void ReleaseQueued();

  // The actions of the machine (a0-a14, then a15).
  int ReleaseAndEnd(Input in);       // a0
  int End(Input in);                 // a1
  int Connect(Input in);             // a2
  int Disconnect(Input in);          // a3
  int Accept(Input in);              // a4
  int Reject(Input in);              // a5
  int HoldSelf(Input in);            // a6
  int IndicateReset(Input in);       // a7
  int ReleaseLink(Input in);         // a8
  int IndicateActive(Input in);      // a9
  int EstablishLink(Input in);       // a10
  int Confirm(Input in);             // a11
  int Indicate(Input in);            // a12
  int Keep(Input in);                // a13
  int Send(Input in);                // a14
  int RefuseData(Input in);          // a15

  Queue queued_;  // Packet, counted: received while an offer waits
};

// Registers BDispatchTransparent as the channels' creator of B3 protocol 0.
void InstallTransparentB3();

}  // namespace morvane
