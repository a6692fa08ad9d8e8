// B3 protocol 1: a two-octet header in front of every data block on one
// logical connection over the X.75 link. There is no call set-up at this
// layer: the B3 connection is up when the link is up.
//
//   octet 1   0x01
//   octet 2   bit 7 M (DATA_B3 flag 0x02), bit 6 Q (flag 0x01), bits 5-0 zero
//   octet 3   user data
//
// The dispatcher BDispatchT70 sits on the channel's X.75 object and stays
// registered for its channel, so that a later B3 connection on the same
// channel uses it again; the call reference BCallRefT70 follows the
// transparent one without its receive queue and without a reset procedure.
//
// Everything runs on the driver task.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/bchannel/b3registered.h"
#include "morvane/bchannel/b3trans.h"
#include "morvane/core/msg.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

class NCCI;
class Packet;

class BDispatchT70 : public BDispatchOfChannel<BDispatchT70> {
 public:
  // The dispatcher registered for `channel`, or a new one over a B2 object
  // built for blocks of `dataLength` + 2 (an Info from that is returned).
  static ObjectOrInfo Create(PhysicalLayer* channel, uint16_t dte, uint16_t blocks, uint16_t dataLength);

  ObjectOrInfo CreateCallRef() override;
  void CreateIncomingCallRef(Message* message) override;

 private:
  BDispatchT70(LayerObject* link, PhysicalLayer* channel);
  ~BDispatchT70() override;
};

class BCallRefT70 : public BCallRefLinkMachine {
 public:
  static constexpr uint8_t kHeaderLength = 2;

  BCallRefT70(BDispatch* dispatcher, uint16_t firstInput);
  ~BCallRefT70() override;

  uint32_t ShortPackets() const { return shortPackets_; }

  // The header octet 2 for DATA_B3 flags, and the flags a received octet 2
  // stands for.
  static uint8_t FlagsOctet(uint16_t flags) { return uint8_t((flags << 6) & 0xFF); }
  static uint16_t FlagsOf(uint8_t octet) { return uint16_t(octet >> 6); }
  // A received packet's block: false for a packet shorter than the header
  // (no block at all); else its flags, the block starting at the third
  // octet.
  static bool ReadHeader(const uint8_t* packet, size_t length, uint16_t* flags) {
    if (!packet || length < kHeaderLength) return false;
    *flags = FlagsOf(packet[1]);
    return true;
  }

 private:
  friend struct T70Traits;
  struct Input {
    int32_t parameter;
    Packet* packet;
  };

  void Step(uint16_t code, int32_t parameter, Packet* packet) override;

  template <unsigned N>
  int Act(Input in) {
    return Do(N, in);
  }
  int Do(unsigned action, Input in);
  void Send(Packet* data);
  void Receive(Packet* packet);
  void Confirm(Packet* header);

  uint32_t shortPackets_ = 0;
};

// Registers BDispatchT70 as the channels' creator of B3 protocol 1.
void InstallT70();

}  // namespace morvane
