#include "morvane/capi/ncci.h"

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

void NCCI::DropBCallRef() {
  RefPtr<BCallRef> old;
  {
    DriverLockGuard lock;
    old = std::move(bCallRef_);
  }
}

}  // namespace morvane
