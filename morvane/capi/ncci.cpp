/*
 * Moves data blocks between an application and a B-channel protocol, and hands out the driver's
 * NCCI numbers. To send, a packet waits in pending_, moves to inFlight_ once the transmit window
 * has room, and leaves when ConfirmSent reports it, which pumps again. Received packets are copied
 * into application pool buffers that stay in dataMap_ under their handle until ReleaseHandedOver
 * or Flush frees them. Each queue entry owns one packet reference.
 */
#include "morvane/capi/ncci.h"

#include <cstring>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/plci.h"
#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/signalling/b3link.h"

namespace morvane {

namespace {

// One allocator for the whole driver: numbers 1-255 in bits 16-23.
IdBitmap& NcciNumbers() {
  static IdBitmap numbers = [] {
    IdBitmap bitmap;
    bitmap.Init(16);
    return bitmap;
  }();
  return numbers;
}

}  // namespace

uint32_t AllocateNcciNumber() {
  DriverLockGuard lock;
  return NcciNumbers().Allocate();
}

void FreeNcciNumber(uint32_t shiftedNumber) {
  if (shiftedNumber == 0) return;
  DriverLockGuard lock;
  NcciNumbers().Free(shiftedNumber);
}

uint32_t NcciNumbersInUse() {
  // Held across the whole loop, so the count is one consistent snapshot.
  DriverLockGuard lock;
  uint32_t count = 0;
  for (uint32_t id = 1; id < 256; ++id)
    if (NcciNumbers().IsUsed(id)) ++count;
  return count;
}

// ---------------------------------------------------------------------------

NCCI::NCCI(const char* name, PhysicalLayer* channel, BCallRef* bCallRef, PLCI* plci) : ConnectionID(name) {
  {
    DriverLockGuard lock;
    channel_ = channel;
    bCallRef_ = bCallRef;
    plci_ = plci;
  }
  if (plci) SetParent(plci);
  if (PeekContextApplication()) SetContextNCCI(this);
}

NCCI::~NCCI() {
  Flush();
  // The protocol is gone or going with us: what it still had in flight is
  // never confirmed any more.
  ReleasePackets(inFlight_);
  RefPtr<PLCI> plci;
  {
    // Only the move happens under the lock; the local RefPtr gives its reference up when the
    // destructor's body ends, after the channel's.
    DriverLockGuard lock;
    plci = std::move(plci_);
  }
  DropBCallRef();
  // The packets went first: their bytes may lie in the channel's pool.
  RefPtr<PhysicalLayer> channel;
  {
    DriverLockGuard lock;
    channel = std::move(channel_);
  }
}

PhysicalLayer* NCCI::GetChannel(int) { return channel_.get(); }

void NCCI::DisconnectB3Ind(uint16_t, const XString&) {}
void NCCI::ConnectB3ActiveInd(const XString&) {}
void NCCI::DataB3Conf(Packet*, uint16_t) {}
void NCCI::DataB3Ind(Packet*) {}
void NCCI::ResetB3Ind(const XString&) {}

ContextPlci* NCCI::ContextPLCI() { return plci_.get(); }

void NCCI::ReleasePackets(Queue& queue) {
  while (auto* packet = static_cast<Packet*>(queue.Pop())) packet->Release();
}

void NCCI::Flush() {
  ReleasePackets(pending_);
  ReleasePackets(received_);
  // The lock is taken anew for each buffer and FreeMemory runs outside it, so every round starts
  // again at First() and keeps no node across the gap.
  for (;;) {
    void* buffer;
    {
      DriverLockGuard lock;
      OrderedMap::Node* node = dataMap_.First();
      if (OrderedMap::IsEnd(node)) return;
      buffer = dataMap_.Remove(node->key);
    }
    FreeMemory(buffer);
  }
}

// ---------------------------------------------------------------------------
// The data pump

uint16_t NCCI::HandleOf(const Packet* packet) { return packet->Tag(1); }
uint16_t NCCI::FlagsOf(const Packet* packet) { return packet->Tag(2); }
uint16_t NCCI::NumberOf(const Packet* packet) { return packet->Tag(3); }

uint32_t NCCI::DeliveryWindow() const {
  const Application* application = GetApplication();
  const uint32_t blocks = application ? application->MaxB3Blocks() : 1;
  // Never 0, or neither direction would ever move a block.
  return blocks ? blocks : 1;
}

uint32_t NCCI::TransmitWindow() const { return DeliveryWindow(); }
void NCCI::ConfirmData(Packet*, uint16_t) {}
uint16_t NCCI::NotSentInfo() const { return kInfoBlockNotSent; }
bool NCCI::ConfirmsSentBlocks() const { return false; }
void NCCI::IndicateData(uint8_t, const Packet&, void*) {}

// False means nothing was queued and no reference taken. True means only queued: the pump may
// already have refused the packet through ConfirmData.
bool NCCI::QueueForTransmit(Packet* packet) {
  if (!pending_.PushBack(packet)) return false;
  packet->AddRef();  // the pending queue's
  PumpTransmit();
  return true;
}

void NCCI::PumpTransmit() {
  // ConfirmSent may arrive from inside DataB3Req and pump again; the nested call returns at once,
  // and the outer loop sees the freed room when it tests its condition again.
  if (transmitBusy_++ != 0) {
    --transmitBusy_;
    return;
  }
  RefPtr<NCCI> self(this);
  const Application* application = GetApplication();
  const uint32_t dataLength = application ? application->MaxB3DataLength() : 0;
  while (!pending_.IsEmpty() && inFlight_.Count() < TransmitWindow()) {
    auto* packet = static_cast<PoolDataPacket*>(pending_.Pop());
    RefPtr<BCallRef> protocol(bCallRef_.get());
    if (protocol && Packet::MakePrivate(packet, channel_.get(), dataLength) && inFlight_.PushBack(packet)) {
      packet->AddRef();  // the in-flight queue's
      // Without the flag the block is confirmed here, before the protocol has it; with it,
      // confirming is left to ConfirmSent, if ConfirmsSentBlocks() agrees.
      if (!(FlagsOf(packet) & kFlagDeliveryConfirmation)) ConfirmData(packet, 0);
      protocol->DataB3Req(packet);
    } else {
      ConfirmData(packet, NotSentInfo());
    }
    packet->Release();  // the pending queue's
  }
  --transmitBusy_;
}

void NCCI::ConfirmSent(Packet* packet, uint16_t info) {
  RefPtr<NCCI> self(this);
  ContextFrame frame;
  PushContextNCCI(&frame, this);
  // A packet not in flight, such as one reported twice, is neither confirmed nor released again,
  // but the pump still runs.
  if (packet && inFlight_.Remove(packet)) {
    if (ConfirmsSentBlocks() && (FlagsOf(packet) & kFlagDeliveryConfirmation)) ConfirmData(packet, info);
    packet->Release();  // the in-flight queue's
  }
  PumpTransmit();
  PopContext(&frame);
}

// False only for a nested call; true does not mean that a block was delivered.
bool NCCI::Deliver() {
  if (deliveryBusy_++ != 0) {
    --deliveryBusy_;
    return false;
  }
  RefPtr<NCCI> self(this);
  Application* application = GetApplication();
  while (application && !received_.IsEmpty() && uint32_t(dataMap_.Count()) < DeliveryWindow()) {
    // A handle the application still holds from 256 blocks ago is not
    // reused: delivery waits until it comes back.
    if (dataMap_.Find(nextHandle_)) break;
    // Stays at the front until buffer and map entry both exist, so a failure loses nothing and
    // keeps the order.
    auto* packet = static_cast<Packet*>(received_.Front());
    const uint16_t length = packet->Length();
    // An empty packet still gets a one-byte buffer, and so a handle to give back.
    void* buffer = application->AllocPool(length ? length : 1, __FILE__, __LINE__);
    if (!buffer) break;
    if (!dataMap_.Insert(nextHandle_, buffer)) {
      FreeMemory(buffer);
      break;
    }
    received_.Pop();
    if (length) std::memcpy(buffer, packet->Data(), length);
    IndicateData(nextHandle_, *packet, buffer);
    ++nextHandle_;
    packet->Release();
  }
  --deliveryBusy_;
  return true;
}

// Makes room in the delivery window but does not call Deliver itself.
void NCCI::ReleaseHandedOver(uint16_t handle) {
  void* buffer;
  {
    DriverLockGuard lock;
    buffer = dataMap_.Remove(handle);
  }
  FreeMemory(buffer);
}

void NCCI::DropBCallRef() {
  RefPtr<BCallRef> old;
  {
    DriverLockGuard lock;
    old = std::move(bCallRef_);
  }
}

}  // namespace morvane
