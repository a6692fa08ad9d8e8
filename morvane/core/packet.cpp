#include "morvane/core/packet.h"

#include <cstring>
#include <new>
#include <utility>

#include "morvane/core/msg.h"
#include "morvane/core/packetpool.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/trace.h"
#include "morvane/orlune/xstring.h"

namespace morvane {
namespace {

uint16_t SaturatedSum(uint32_t a, uint32_t b) {
  const uint32_t sum = a + b;
  return sum > 0xFFFF ? 0xFFFF : uint16_t(sum);
}

// A fresh heap copy of `length` bytes (zeros for null data); null for 0
// bytes or when no memory could be had.
uint8_t* CopyToHeap(const void* data, uint16_t length) {
  if (length == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(newHelper(length, &LocalHeap, __FILE__, __LINE__));
  if (copy && data) std::memcpy(copy, data, length);
  return copy;
}

constexpr size_t NodeSize(size_t size) { return (size + 7) & ~size_t(7); }

constexpr size_t kPooledSize = NodeSize(sizeof(Packet));
constexpr size_t kShortSize = NodeSize(sizeof(ShortDataPacket));
static_assert(NodeSize(sizeof(DataPacket)) == kPooledSize && NodeSize(sizeof(BufferPacket)) == kPooledSize &&
                  NodeSize(sizeof(PoolDataPacket)) == kPooledSize && NodeSize(sizeof(SubPacket)) == kPooledSize,
              "every variant is a node of the packet pool");

// Under DriverLock (the pools take no lock of their own). Their nodes count
// in LocalHeap's use; the pools are told so again, as a constant, where
// nodes are taken and given back.
constexpr Heap* kPacketHeap = &LocalHeap;
constinit NodePool g_packets(kPooledSize, "Packet", kPacketHeap);
constinit NodePool g_shortPackets(kShortSize, "ShortPacket", kPacketHeap);

// The pool of packets of `size` bytes, or null for a heap block.
NodePool* PoolFor(size_t size) {
  if (NodeSize(size) == kPooledSize) return &g_packets;
  if (NodeSize(size) == kShortSize) return &g_shortPackets;
  return nullptr;
}

// A node of `pool`, or null with the out-of-memory report. Inline in both
// operators: every packet comes and goes through them.
[[gnu::always_inline]] inline void* NewNode(NodePool* pool, AllocSite site) {
  void* node;
  {
    DriverLockGuard lock;
    node = pool->Allocate(kPacketHeap);
  }
  if (!node) [[unlikely]]
    DebugPrint("Out of memory: no packet for %s, line %d", site.file, unsigned(site.line));
  return node;
}

[[gnu::always_inline]] inline void FreeNode(NodePool* pool, void* p) {
  DriverLockGuard lock;
  pool->Free(p, kPacketHeap);
}

}  // namespace

void* Packet::operator new(size_t size, AllocSite site) noexcept {
  NodePool* pool = PoolFor(size);
  if (!pool) return newHelper(size, &LocalHeap, site.file, site.line);
  return NewNode(pool, site);
}

void Packet::operator delete(void* p, size_t size) {
  NodePool* pool = PoolFor(size);
  if (!pool) return FreeMemory(p);
  FreeNode(pool, p);
}

static_assert(NodeSize(sizeof(ShortDataPacket)) == kShortSize);

void* ShortDataPacket::operator new(size_t, AllocSite site) noexcept { return NewNode(&g_shortPackets, site); }

void ShortDataPacket::operator delete(void* p, size_t) { FreeNode(&g_shortPackets, p); }

// Flattened: about every other packet of a call is a short one, and its
// last release then runs Packet's destructor and the return of the node to
// its pool in one body instead of two calls.
[[gnu::flatten]] ShortDataPacket::~ShortDataPacket() = default;

size_t PacketsInUse() {
  DriverLockGuard lock;
  return g_packets.NodesInUse() + g_shortPackets.NodesInUse();
}

void ReleasePacketPool() {
  g_packets.Release();
  g_shortPackets.Release();
}

Packet::Packet() : RefObject(nullptr) {}

Packet::Packet(uint8_t* data, uint16_t length, MsgTarget* owner, uint16_t info)
    : RefObject(nullptr), data_(data), length_(length), info_(info), owner_(owner) {}

PoolDataPacket::PoolDataPacket(uint8_t* buffer, uint16_t length, PacketPoolOwner* pool, MsgTarget* owner,
                               uint16_t info)
    : Packet(buffer, length, owner, info) {
  storage_ = buffer;
  bytes_ = Bytes::kPool;
  poolOwner_ = pool;
}

PoolDataPacket::PoolDataPacket(uint8_t* data, uint16_t length, uint16_t tag1, uint16_t tag2, uint16_t tag3)
    : Packet(data, length, nullptr, length) {
  tags_[0] = tag1;
  tags_[1] = tag2;
  tags_[2] = tag3;
}

// Flattened as ShortDataPacket's: every frame received on a channel is one.
[[gnu::flatten]] PoolDataPacket::~PoolDataPacket() = default;

Packet::~Packet() {
  // The owner first, while the bytes are still there to be taken back. The
  // owner is not counted: one that has gone is not told.
  if (owner_ && MsgTarget::IsAlive(owner_)) owner_->OnPacketReleased(this);
  // A packet that goes needs its storage given back, not its view reset;
  // most (inline bytes, no chain) skip both calls.
  if (storage_) FreeStorage();
  if (held_) std::exchange(held_, nullptr)->Release();
  if (next_) ReleaseChain();
}

void Packet::Storage::GiveBack() const {
  if (!block) return;
  if (bytes == Bytes::kHeap) FreeMemory(block);
  if (bytes == Bytes::kPool && pool) pool->FreeBuffer(block);
}

void Packet::FreeStorage() { TakeStorage().GiveBack(); }

void Packet::ReleaseBytes() {
  if (storage_) FreeStorage();
  bytes_ = Bytes::kBorrowed;
  data_ = nullptr;
  length_ = 0;
}

// Walks the chain instead of recursing through the destructors, so that a
// long chain cannot exhaust the stack: a link that only this chain holds
// hands its own link over before it goes.
void Packet::ReleaseChain() {
  Packet* link = std::exchange(next_, nullptr);
  while (link) {
    Packet* after = nullptr;
    if (link->RefCount() == 1) after = std::exchange(link->next_, nullptr);
    link->Release();
    link = after;
  }
}

void Packet::Rechain(Packet* next, uint16_t length) {
  if (next == this) next = nullptr;  // a packet chained to itself would never go
  ReleaseBytes();
  flags_ = 0;
  if (next) next->AddRef();
  Packet* old = std::exchange(next_, next);
  if (old) old->Release();
  info_ = SaturatedSum(length, next ? next->info_ : 0);
}

bool Packet::Allocate(DataPacket* packet, Packet* next, const void* data, uint16_t length) {
  if (!packet) return false;
  packet->Rechain(next, length);
  uint8_t* copy = CopyToHeap(data, length);
  if (!copy && length != 0) return false;
  packet->storage_ = packet->data_ = copy;
  packet->bytes_ = Bytes::kHeap;
  packet->length_ = length;
  return true;
}

void Packet::Attach(PoolDataPacket* packet, uint16_t tag3, uint16_t length, uint8_t* data, uint16_t tag1,
                    uint16_t tag2, PacketPoolOwner* poolOwner) {
  if (!packet) return;
  Packet* oldChain;
  Storage oldStorage;
  {
    DriverLockGuard lock;
    oldChain = std::exchange(packet->next_, nullptr);
    // A pool buffer from an earlier MakePrivate, or a received block, would
    // be lost otherwise; it goes back after the hold (see below).
    oldStorage = packet->TakeStorage();
    packet->bytes_ = Bytes::kBorrowed;
    packet->tags_[0] = tag1;
    packet->tags_[1] = tag2;
    packet->tags_[2] = tag3;
    packet->poolOwner_ = poolOwner;
    packet->data_ = data;
    packet->length_ = length;
    packet->info_ = length;
    if (poolOwner) {
      packet->storage_ = data;
      packet->bytes_ = Bytes::kPool;
    }
  }
  // A received block's buffer may hold the last reference on its channel,
  // whose destructor must not run inside a hold of the lock; nor may a
  // packet of the old chain go there, for its owner is told.
  oldStorage.GiveBack();
  if (oldChain) oldChain->Release();
}

bool Packet::MakePrivate(PoolDataPacket* packet, PacketPoolOwner* channel, uint32_t poolArgument) {
  if (!packet) return false;
  if (packet->poolOwner_) return true;
  if (!channel) return false;
  const uint32_t size = poolArgument > packet->length_ ? poolArgument : packet->length_;
  auto* buffer = static_cast<uint8_t*>(channel->AllocBuffer(size));
  if (!buffer) return false;
  if (packet->length_ && packet->data_) std::memcpy(buffer, packet->data_, packet->length_);
  DriverLockGuard lock;
  packet->data_ = packet->storage_ = buffer;
  packet->bytes_ = Bytes::kPool;
  packet->poolOwner_ = channel;
  return true;
}

BufferPacket::BufferPacket(const void* data, uint16_t length, MsgTarget* owner) {
  owner_ = owner;
  storage_ = data_ = CopyToHeap(data, length);
  bytes_ = Bytes::kHeap;
  length_ = (data_ || length == 0) ? length : 0;
  info_ = length_;
}

DataPacket::DataPacket(Packet* next, const void* data, uint16_t length) { Allocate(this, next, data, length); }

namespace {

// Copies 1 to 32 bytes as two pieces of one fixed size that overlap in the
// middle (the first and the last 16, 8 or 4 bytes): a few moves whatever the
// length, where a copy of a variable length steps through it. Nothing
// outside the `length` bytes at either end is read or written.
template <size_t piece>
[[gnu::always_inline]] inline void CopyEnds(uint8_t* to, const uint8_t* from, size_t length) {
  std::memcpy(to, from, piece);
  std::memcpy(to + length - piece, from + length - piece, piece);
}
[[gnu::always_inline]] inline void CopyShort(uint8_t* to, const void* data, size_t length) {
  const auto* from = static_cast<const uint8_t*>(data);
  if (length >= 16) return CopyEnds<16>(to, from, length);
  if (length >= 8) return CopyEnds<8>(to, from, length);
  if (length >= 4) return CopyEnds<4>(to, from, length);
  if (length == 0) return;
  to[0] = from[0];
  to[length / 2] = from[length / 2];
  to[length - 1] = from[length - 1];
}

}  // namespace

ShortDataPacket::ShortDataPacket(Packet* next, const void* data, uint16_t length) {
  if (length > kInlineBytes) length = kInlineBytes;
  // What Rechain does, less what a fresh packet does not have: bytes to
  // release, flags, an old chain, itself as `next`.
  if (next) next->AddRef();
  next_ = next;
  info_ = SaturatedSum(length, next ? next->Info() : 0);
  // Zeros fill the whole room: two stores, whatever the length.
  if (data)
    CopyShort(inline_, data, length);
  else
    std::memset(inline_, 0, sizeof inline_);
  data_ = inline_;
  bytes_ = Bytes::kInline;
  length_ = length;
}

namespace {

// A short packet (1 to 32 bytes) from its pool, built in place: the node is
// taken and the packet made in one go. Its two callers are flattened, so
// that the constructor runs inline too: most frames of a call are short, and
// the calls would cost about as much as building the packet.
[[gnu::always_inline]] inline ShortDataPacket* NewShortPacket(Packet* next, const void* data, uint16_t length,
                                                             AllocSite site) {
  void* node = NewNode(&g_shortPackets, site);
  if (!node) [[unlikely]]
    return nullptr;
  // The global placement form: the class's operator new takes a site.
  return ::new (node) ShortDataPacket(next, data, length);
}

bool FitsInline(size_t length) { return length - 1 < ShortDataPacket::kInlineBytes; }

}  // namespace

[[gnu::flatten]] DataPacket* NewDataPacket(Packet* next, const void* data, uint16_t length) {
  if (!FitsInline(length)) return new (MORVANE_HERE) DataPacket(next, data, length);
  return NewShortPacket(next, data, length, MORVANE_HERE);
}

SubPacket::SubPacket(Packet* source, uint16_t offset, MsgTarget* owner, uint16_t code) {
  owner_ = owner;
  info_ = code;
  if (!source) return;
  if (offset > source->Length()) offset = source->Length();
  source->AddRef();
  held_ = source;
  data_ = source->Data() ? source->Data() + offset : nullptr;
  length_ = uint16_t(source->Length() - offset);
}

Packet* CreateSubPacket(Packet* source, uint16_t offset, MsgTarget* owner, uint16_t code) {
  if (!source || offset > source->Length()) return nullptr;
  DriverLockGuard lock;
  return new (MORVANE_HERE) SubPacket(source, offset, owner, code);
}

[[gnu::flatten]] DataPacket* MakePacket(RefObject* owner, const void* bytes, size_t length) {
  if (length > 0xFFFF) return nullptr;
  DataPacket* packet;
  if (FitsInline(length)) {
    // Most frames: the bytes lie inside the packet, which cannot lack them.
    packet = NewShortPacket(nullptr, bytes, uint16_t(length), MORVANE_HERE);
    if (!packet) return nullptr;
  } else {
    packet = NewDataPacket(nullptr, bytes, uint16_t(length));
    if (!packet) return nullptr;
    if (!packet->Data() && length != 0) {
      // Counted once and released: the fresh packet is destroyed.
      packet->AddRef();
      packet->Release();
      return nullptr;
    }
  }
  if (owner) owner->AddRef();
  packet->held_ = owner;
  return packet;
}

DataPacket* MakePacket(RefObject* owner, const XString& bytes) {
  return MakePacket(owner, bytes.Data(), bytes.Length());
}

}  // namespace morvane
