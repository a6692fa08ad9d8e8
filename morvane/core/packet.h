// Packets: the reference-counted byte buffers that carry frames and data
// between the layers.
//
// Every variant is a Packet; they differ in who owns the bytes:
//   Packet          borrowed bytes (a channel's receive buffer); the owner
//                   (a MsgTarget, not counted) is told when the packet goes
//                   and takes its buffer back.
//   BufferPacket    a copy in the driver heap, freed with the packet; the
//                   owner is told as for Packet.
//   DataPacket      a copy in the driver heap, chained to the next packet of
//                   a frame through a counted link; the usual frame packet.
//   ShortDataPacket a DataPacket whose copy of at most 32 bytes lies inside
//                   the packet itself (NewDataPacket and MakePacket choose
//                   it): most layer-3 messages and every LAPD header.
//   PoolDataPacket  bytes attached from outside (not freed) or held in a
//                   channel's buffer pool (given back to the pool).
//   SubPacket       the bytes of a source packet from an offset on, holding a
//                   counted reference on the source; the owner is told.
//
// When the last reference goes, the owner is told first, while the bytes
// are still valid, then the bytes are freed or given back, then the counted
// links (chain, source, holder) are released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "morvane/orlune/refobj.h"

namespace morvane {

class MsgTarget;
class XString;
class DataPacket;
class PoolDataPacket;

// Packet flags.
constexpr uint16_t kPacketNoConfirm = 0x0001;  // the sender wants no MSG_DATA_CONF for it
constexpr uint16_t kPacketDiscarded = 0x0002;  // dropped by the lower layer without being sent

// The receive status in the info word of a packet received on a channel.
constexpr uint16_t kReceiveGood = 0;
constexpr uint16_t kReceiveCrcError = 1;
constexpr uint16_t kReceiveOversized = 2;

// What the owner of a buffer pool (a channel) offers the packets whose bytes
// live in its pool. The channel takes the buffer back when the packet goes.
class PacketPoolOwner {
 public:
  // A buffer of at least `size` bytes, or null.
  virtual void* AllocBuffer(uint32_t size) = 0;
  virtual void FreeBuffer(void* buffer) = 0;

 protected:
  ~PacketPoolOwner() = default;
};

class Packet : public RefObject {
 public:
  // Borrowed bytes: `owner` is told (OnPacketReleased) when the packet goes.
  // `info` is the receive status for a packet received on a channel.
  Packet(uint8_t* data, uint16_t length, MsgTarget* owner, uint16_t info = kReceiveGood);

  uint8_t* Data() const { return data_; }
  uint16_t Length() const { return length_; }
  // Narrows the view onto the bytes (a layer stripping its header). The
  // bytes stay where the variant keeps them.
  void SetView(uint8_t* data, uint16_t length) {
    data_ = data;
    length_ = length;
  }

  // The next packet of the chain (packets with their own bytes), or null.
  Packet* Next() const { return next_; }
  MsgTarget* Owner() const { return owner_; }
  void SetOwner(MsgTarget* owner) { owner_ = owner; }

  // Packets with their own bytes: the length of the chain from here on.
  // Received packets: the receive status. Sub-packets: the creator's code.
  uint16_t Info() const { return info_; }
  void SetInfo(uint16_t info) { info_ = info; }
  uint16_t Flags() const { return flags_; }
  void SetFlags(uint16_t flags) { flags_ = flags; }

  // Three words for the user (the CAPI layer keeps the data handle, the
  // flags and the message number of a DATA_B3 request here); 1-3.
  uint16_t Tag(int n) const { return tags_[Index(n)]; }
  void SetTag(int n, uint16_t value) { tags_[Index(n)] = value; }

  PacketPoolOwner* PoolOwner() const { return poolOwner_; }

  // Whether the last release of this packet runs nothing but the driver's
  // own freeing: along the whole chain no owner to tell, no pool buffer to
  // give back and no held object to release. Heap and inline bytes and the
  // packets' nodes go back to the driver heap and pools, which only take
  // DriverLock again, so such a release may run inside a hold of the lock;
  // any other one may reach a channel, a protocol object or its controller.
  // The variants declared here add nothing to the destructor.
  bool LastReleaseRunsNoOutsideCode() const {
    for (const Packet* p = this; p; p = p->next_) {
      if (p->owner_ || p->poolOwner_ || p->held_) return false;
    }
    return true;
  }

  // The sum of the lengths along the chain from here on: what the chain
  // really holds, whatever the info word says. Inline: the channel adds it
  // up for every packet it has sent, most of them one or two links long.
  uint32_t ChainBytes() const {
    uint32_t total = 0;
    for (const Packet* p = this; p; p = p->next_) total += p->length_;
    return total;
  }

  // Gives a data packet its own copy of `length` bytes (zeros when `data`
  // is null) and puts it in front of `next` (counted; null ends the chain).
  // Clears the flags; info = length + the next packet's info. False when no
  // memory could be had: the packet then holds no bytes.
  static bool Allocate(DataPacket* packet, Packet* next, const void* data, uint16_t length);
  // Under DriverLock: points the packet at `length` bytes at `data` without
  // copying them, ends its chain and sets the tags and the pool owner (null:
  // the bytes belong to the caller). A pool buffer it held is given back.
  static void Attach(PoolDataPacket* packet, uint16_t tag3, uint16_t length, uint8_t* data, uint16_t tag1,
                     uint16_t tag2, PacketPoolOwner* poolOwner);
  // Copies attached bytes into a buffer of the channel's pool, unless they
  // live in a pool already. The buffer is at least `poolArgument` bytes
  // long, so that all blocks of a connection share one pool size. True when
  // the packet's bytes are in a pool now.
  static bool MakePrivate(PoolDataPacket* packet, PacketPoolOwner* channel, uint32_t poolArgument);

  // Packets of the variants' size are nodes of the packet pool (see
  // packetpool.h); any other size is a heap block as for every HeapObject.
  // Null when no memory could be had.
  static void* operator new(size_t size, AllocSite site) noexcept;
  // Sized, so that the deleting destructor says which of the two it was.
  static void operator delete(void* p, size_t size);

 protected:
  // kInline: the bytes lie inside the packet, nothing to free.
  enum class Bytes : uint8_t { kBorrowed, kHeap, kPool, kInline };

  Packet();
  // The only virtual operation (through RefObject): the deleting destructor.
  ~Packet() override;

  // The heap block or pool buffer a packet's bytes live in, taken out of
  // the packet, to be given back where the caller chooses.
  struct Storage {
    uint8_t* block = nullptr;
    Bytes bytes = Bytes::kBorrowed;
    PacketPoolOwner* pool = nullptr;
    void GiveBack() const;
  };

  static int Index(int n) { return (n >= 1 && n <= 3) ? n - 1 : 0; }
  void ReleaseBytes();
  // storage_ is cleared; the view is left as it is.
  Storage TakeStorage() { return {std::exchange(storage_, nullptr), bytes_, poolOwner_}; }
  // Gives back the heap block or pool buffer the bytes live in (storage_
  // set); the view is left as it is.
  void FreeStorage();
  void ReleaseChain();
  // A data packet's new chain and info word for `length` bytes of its own
  // (the bytes it held are released, the flags cleared).
  void Rechain(Packet* next, uint16_t length);

  uint8_t* data_ = nullptr;
  uint8_t* storage_ = nullptr;  // what to free or give back; data_ may point into it
  uint16_t length_ = 0;
  uint16_t info_ = 0;
  uint16_t flags_ = 0;
  uint16_t tags_[3] = {};
  Bytes bytes_ = Bytes::kBorrowed;
  Packet* next_ = nullptr;              // counted
  MsgTarget* owner_ = nullptr;          // not counted
  RefObject* held_ = nullptr;           // counted: a sub-packet's source, a frame's holder
  PacketPoolOwner* poolOwner_ = nullptr;

  friend DataPacket* MakePacket(RefObject* owner, const void* bytes, size_t length);
};

class BufferPacket : public Packet {
 public:
  // A heap copy of `length` bytes; check Data() (null when no memory could
  // be had and length is not 0).
  BufferPacket(const void* data, uint16_t length, MsgTarget* owner);
};

class DataPacket : public Packet {
 public:
  // Packet::Allocate(this, next, data, length); check Data() as above.
  DataPacket(Packet* next, const void* data, uint16_t length);

 protected:
  DataPacket() = default;
};

// A data packet with room for its bytes inside: a copy of at most
// kInlineBytes bytes needs no heap block of its own. Allocate on it later
// copies to the heap as for any data packet.
class ShortDataPacket final : public DataPacket {
 public:
  static constexpr uint16_t kInlineBytes = 32;

  // 1 to kInlineBytes bytes (zeros when `data` is null) in front of `next`.
  ShortDataPacket(Packet* next, const void* data, uint16_t length);

  // Always a node of the short-packet pool: the class is final, so no other
  // size comes here and the pool need not be chosen by size.
  static void* operator new(size_t size, AllocSite site) noexcept;
  static void operator delete(void* p, size_t size);

  // Out of line, beside Packet's destructor and the pool's free: the
  // deleting destructor runs both inline there, instead of calling them from
  // a copy in every file that releases a packet.
  ~ShortDataPacket() override;

 private:
  uint8_t inline_[kInlineBytes];
};

// A ShortDataPacket for 1 to 32 bytes, else a DataPacket: check Data() as
// for the DataPacket constructor. Null when no packet could be had.
DataPacket* NewDataPacket(Packet* next, const void* data, uint16_t length);

class PoolDataPacket : public Packet {
 public:
  // No bytes yet: Attach gives them.
  PoolDataPacket() = default;
  // A received block in a buffer of `pool`, which takes it back when the
  // packet goes; `owner` is told as for any packet, `info` is the receive
  // status. What Attach and the setters make of a fresh packet, without
  // the lock: nobody else knows the packet yet.
  PoolDataPacket(uint8_t* buffer, uint16_t length, PacketPoolOwner* pool, MsgTarget* owner, uint16_t info);
  // A block to transmit whose `length` bytes at `data` stay the caller's
  // (an application's DATA_B3 data: nothing is copied or freed), with the
  // three tags set: what Attach makes of a fresh packet without a pool
  // owner, built without the lock before anybody else knows the packet.
  PoolDataPacket(uint8_t* data, uint16_t length, uint16_t tag1, uint16_t tag2, uint16_t tag3);
  // Out of line for the reason given at ShortDataPacket's.
  ~PoolDataPacket() override;
};

// The bytes of `source` from `offset` on (length = source length - offset),
// holding a reference on the source; `owner` (may be null) is told when it
// goes, `code` is its info word.
class SubPacket : public Packet {
 public:
  SubPacket(Packet* source, uint16_t offset, MsgTarget* owner, uint16_t code);
};

// A SubPacket, taking the source's reference under DriverLock. Null when the
// offset lies beyond the source's bytes or no memory could be had.
Packet* CreateSubPacket(Packet* source, uint16_t offset, MsgTarget* owner, uint16_t code);

// A data packet holding a copy of the bytes and a counted reference on
// `owner` (may be null) for as long as it lives: the frames of layer 3.
// Null when the bytes do not fit a packet (more than 65,535) or no memory
// could be had.
DataPacket* MakePacket(RefObject* owner, const void* bytes, size_t length);
DataPacket* MakePacket(RefObject* owner, const XString& bytes);

}  // namespace morvane
