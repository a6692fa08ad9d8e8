// Reference-counted blocks that each carry one outgoing frame, recycled
// through a process-wide free list and never given back to the heap. A
// handle (PacketBuffer) is what travels between the receive threads and the
// main thread; copying it takes a reference, dropping it releases one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarnel/netframe.h"

namespace tarnel {

struct PacketBlock {
  uint32_t length = 0;              // frame bytes: 8 + L
  std::atomic<uint32_t> refs{0};
  uint8_t flag = 0;                 // 1: a message fetched by a receive thread; 0: a reply
  PacketBlock* nextFree = nullptr;  // the pool's list
  uint8_t frame[kNetFrameHeaderSize + kNetPayloadCapacity];
};

class PacketPool {
 public:
  static PacketBlock* Alloc();
  static void Free(PacketBlock* block);
  // Blocks ever taken from the heap (for tests of the recycling).
  static size_t Allocated();
};

class PacketBuffer {
 public:
  PacketBuffer() = default;
  // A block from the pool with one reference.
  static PacketBuffer Create(uint8_t flag);
  PacketBuffer(const PacketBuffer& other);
  PacketBuffer(PacketBuffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PacketBuffer& operator=(PacketBuffer other) noexcept {
    PacketBlock* t = block_;
    block_ = other.block_;
    other.block_ = t;
    return *this;
  }
  ~PacketBuffer() { Release(); }
  void Release();

  explicit operator bool() const { return block_ != nullptr; }
  uint8_t Flag() const { return block_->flag; }
  uint8_t* Frame() { return block_->frame; }
  const uint8_t* Frame() const { return block_->frame; }
  uint8_t* Payload() { return block_->frame + kNetFrameHeaderSize; }
  uint32_t Length() const { return block_->length; }
  // Writes the frame header {type, payload length}; payload length at most
  // kNetPayloadCapacity.
  void Finish(uint32_t type, uint32_t payloadLength);

 private:
  explicit PacketBuffer(PacketBlock* block) : block_(block) {}
  PacketBlock* block_ = nullptr;
};

}  // namespace tarnel
