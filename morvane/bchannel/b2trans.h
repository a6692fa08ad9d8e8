// B2Trans: the transparent layer-2 object of a B channel, for B2 protocols
// 1 (transparent), 4 (T.30: the fax B3 protocol runs its own procedure above
// it) and 6 (transparent, frames with errors delivered too).
//
// It adds nothing to the data: it brings the channel up and down for its
// user (the B3 dispatcher above), passes blocks down as they come and every
// received block up. Its machine:
//
//   state            0 idle          1 idle, waiting for the user's request
//                    2 connecting    3 line up, not yet requested
//                    4 connected     5 disconnecting
//
// In wait-for-request mode (the DTE side) a line that comes up by itself is
// reported only once the user asks for the link; otherwise the link is
// asked for as soon as a user is bound.
//
// Everything runs on the driver task. A dispatcher that can take the
// indications straight (IndicateStraightTo) has them handed over from this
// object's own delivery instead of posted, while nothing posted to it is
// still on its way. Requests come by a call where nothing posted waits to
// be taken first (Request), and go on to the channel the same way.
#pragma once
#include <cstdint>

#include "morvane/adapter/physlayr.h"
#include "morvane/core/msg.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

class B2Trans : public LayerObject, public StraightRequestLink {
 public:
  enum State : uint8_t {
    kIdle = 0,
    kIdleWaiting = 1,
    kConnecting = 2,
    kLineUp = 3,
    kConnected = 4,
    kDisconnecting = 5,
  };

  // The B2 object over `channel` for the current PLCI: `waitForRequest` the
  // mode (1: DTE side), `blocks` and `dataLength` the channel's B1 set-up
  // (received blocks not yet released, block size). Info 0x2001 when the
  // channel is in use by another layer object, 0 when memory runs out,
  // else the object (held by nobody yet).
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t waitForRequest, uint16_t blocks, uint16_t dataLength,
                             bool deliverErrors);

  void MessageProc(Message* message) override;
  // Binding a user in immediate mode asks for the link at once.
  void SetUser(MsgTarget* user) override;
  // The bound user, a dispatcher that takes the link's indications
  // straight (see BDispatch::TakeStraight); until another user is bound.
  void IndicateStraightTo(BDispatch* dispatcher);
  // A request of the user (MSG_CONNECT_REQ, MSG_DISCONNECT_REQ) by a call:
  // run at once, as its message's delivery runs it, unless something
  // posted to this object still waits in its queue (which it would
  // overtake) or the machine is running already (the request comes back
  // through one of its own indications: it follows that action); then it
  // is posted behind.
  void Request(MsgTarget* sender, uint16_t code) final;

  uint8_t State() const { return state_; }
  PhysicalLayer* Channel() const { return channel_; }
  bool DeliversErrors() const { return deliverErrors_ != 0; }

 private:
  friend struct B2TransTraits;

  B2Trans(PhysicalLayer* channel, uint32_t waitForRequest, uint32_t deliverErrors);
  ~B2Trans() override;

  void Run(uint16_t code, Message* message);

  // The actions of the machine.
  int ConnectChannel(Message* message);      // A
  int IndicateConnect(Message* message);     // B
  int ReleaseLink(Message* message);         // C
  int IndicateDisconnect(Message* message);  // D
  int SendDown(Message* message);            // E
  int ConfirmUp(Message* message);           // F
  int PassUp(Message* message);              // G
  int Refuse(Message* message);              // H: a block it cannot send goes back

  // To the user: an indication that follows nothing this object posted
  // elsewhere, straight when the dispatcher takes it; anything else,
  // always posted.
  void Indicate(uint16_t code);
  void PostToUser(uint16_t code, Packet* packet);

  PhysicalLayer* channel_;  // we are one of its users: it holds itself for us
  BDispatch* straight_ = nullptr;  // the user, when it takes indications straight
  uint8_t state_;
  uint8_t running_ = 0;  // depth of Run
  uint32_t deliverErrors_;
  uint32_t waitForRequest_;
};

// Registers B2Trans as the channels' creator of B2 protocols 1, 4 and 6.
void InstallB2Trans();

}  // namespace morvane
