// NCCI: one CAPI logical connection, a B3 connection on a physical link.
//
// The base holds what the CAPI 2.0 and CAPI 1.1 connections share: the B
// channel, the B3 call reference that carries the B3 protocol, the owning
// PLCI, and the data blocks on their way in both directions:
//
//   pending     DATA_B3_REQ blocks not yet handed to the B3 call reference
//   in flight   blocks handed down and not yet confirmed by the protocol
//   received    blocks the protocol delivered, not yet handed over
//   data map    blocks handed over by DATA_B3_IND (a buffer of the
//               application's pool each), until DATA_B3_RESP gives them back
//
// The base runs the data pump both versions share: a block goes from
// pending to in flight while the version's transmit window has room, and
// a received block is copied into the application's pool while fewer than
// the application's maximum of B3 blocks are handed over. The versions
// give the windows and write the messages (DATA_B3_CONF, DATA_B3_IND).
//
// The B3 protocol reports to the connection through the virtual operations
// below; the versions (NCCI20, NCCI11) override them.
//
// CAPI 2.0 NCCI numbers (1-255) come from one allocator for the whole
// driver; an NCCI's address is its PLCI's address ORed with the number in
// bits 16-23.
#pragma once
#include <cstdint>

#include "morvane/capi/applic.h"
#include "morvane/core/context.h"
#include "morvane/orlune/map.h"
#include "morvane/orlune/queue.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

class BCallRef;
class Packet;
class PhysicalLayer;
class PLCI;

// The driver-wide NCCI numbers: the next free one already shifted into bits
// 16-23, or 0 when all 255 are in use. Free takes the shifted value.
uint32_t AllocateNcciNumber();
void FreeNcciNumber(uint32_t shiftedNumber);
// The Info of DataB3Conf for a block given up without being sent.
inline constexpr uint16_t kInfoBlockNotSent = 0x2001;

// Numbers in use (diagnostics and tests).
uint32_t NcciNumbersInUse();
// The address of an NCCI: the PLCI address (controller and PLCI number, the
// low 16 bits) with the shifted NCCI number.
constexpr uint32_t NcciAddress(uint32_t plciAddress, uint32_t shiftedNumber) {
  return (plciAddress & 0xFFFF) | (shiftedNumber & 0xFF0000);
}

class NCCI : public ConnectionID, public ContextNcci {
 public:
  // Takes the channel, the B3 call reference and the PLCI (each counted),
  // becomes the current NCCI and makes the PLCI its message-map parent, so
  // that a FACILITY request to the NCCI is served by the PLCI's map first.
  NCCI(const char* name, PhysicalLayer* channel, BCallRef* bCallRef, PLCI* plci);

  ContextNcci* AsContextNcci() override { return this; }

  // ---- virtual operations after ConnectionID's ---------------------------
  // The connection's channel, whatever the alloc flag.
  PhysicalLayer* GetChannel(int alloc) override;
  // The B3 protocol's reports; the base does nothing with them.
  virtual void DisconnectB3Ind(uint16_t reason, const XString& ncpi);
  virtual void ConnectB3ActiveInd(const XString& ncpi);
  // Once for every packet the B3 call reference accepted, with that packet.
  virtual void DataB3Conf(Packet* packet, uint16_t info);
  virtual void DataB3Ind(Packet* packet);
  virtual void ResetB3Ind(const XString& ncpi);

  // ContextNcci
  ContextPlci* ContextPLCI() override;

  // Releases every pending and received packet and every buffer of the data
  // map. In-flight packets stay: the protocol still owns a reference to
  // each and confirms it.
  void Flush();

  PLCI* GetPLCI() const { return plci_.get(); }
  BCallRef* GetBCallRef() const { return bCallRef_.get(); }
  uint32_t PendingBlocks() const { return pending_.Count(); }
  uint32_t InFlightBlocks() const { return inFlight_.Count(); }
  uint32_t ReceivedBlocks() const { return received_.Count(); }
  uint32_t HandedOverBlocks() const { return uint32_t(dataMap_.Count()); }

  // DATA_B3 flag of both versions: confirm the block once it is sent.
  static constexpr uint16_t kFlagDeliveryConfirmation = 0x0004;

 protected:
  ~NCCI() override;

  // ---- the data pump ------------------------------------------------------
  // A DATA_B3_REQ block's request data travel in its tags: 1 the data
  // handle (CAPI 1.1: the data number), 2 the flags, 3 the message number.
  static uint16_t HandleOf(const Packet* packet);
  static uint16_t FlagsOf(const Packet* packet);
  static uint16_t NumberOf(const Packet* packet);

  // Queues a DATA_B3_REQ block and pumps; false (nothing queued, the caller
  // confirms the block with its "no buffer" Info) when no queue node is left.
  bool QueueForTransmit(Packet* packet);
  // Hands pending blocks to the B3 call reference while the transmit window
  // has room. A block without delivery confirmation is confirmed as it goes
  // down; one that cannot go down is confirmed with ConfirmNotSent.
  void PumpTransmit();
  // The protocol's confirmation of a block in flight: confirmed to the
  // application when it asked for that and ConfirmsSentBlocks() holds;
  // then the pump runs again.
  void ConfirmSent(Packet* packet, uint16_t info);
  // Hands received blocks over while the delivery window has room and the
  // next data handle is free. False when it was already running further up
  // the stack (that run goes on with the blocks).
  bool Deliver();
  // DATA_B3_RESP: gives the application's buffer of a handle back.
  void ReleaseHandedOver(uint16_t handle);

  // The version's side of the pump; the base's versions write no message.
  // The application's maximum of B3 blocks, at least one.
  uint32_t DeliveryWindow() const;
  // Blocks in flight at most: the delivery window unless the version says.
  virtual uint32_t TransmitWindow() const;
  virtual void ConfirmData(Packet* packet, uint16_t info);
  // The Info of a block that found no room in the channel's pool.
  virtual uint16_t NotSentInfo() const;
  // Whether the protocol's confirmations still reach the application.
  virtual bool ConfirmsSentBlocks() const;
  // Queues DATA_B3_IND for a received block copied into `buffer`.
  virtual void IndicateData(uint8_t handle, const Packet& packet, void* buffer);

  // Drops the B3 call reference (under DriverLock).
  void DropBCallRef();
  // Releases the packets of a queue (each counted).
  static void ReleasePackets(Queue& queue);

  RefPtr<PhysicalLayer> channel_;
  RefPtr<BCallRef> bCallRef_;
  OrderedMap dataMap_;  // data handle -> buffer of the application's pool
  Queue received_;      // Packet, counted
  uint8_t nextHandle_ = 0;
  uint16_t deliveryBusy_ = 0;
  Queue pending_;       // Packet, counted
  Queue inFlight_;      // Packet, counted
  uint16_t transmitBusy_ = 0;
  RefPtr<PLCI> plci_;
};

}  // namespace morvane
