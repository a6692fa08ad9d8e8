/*
 * Recycles frame blocks through a mutex-guarded free list that falls back to the heap when empty,
 * and counts references so that the last handle dropped returns its block.
 */
#include "tarnel/packet_pool.h"

#include <mutex>

namespace tarnel {

namespace {
std::mutex poolMutex;
PacketBlock* freeList = nullptr;
size_t allocated = 0;
}  // namespace

PacketBlock* PacketPool::Alloc() {
  {
    std::lock_guard lock(poolMutex);
    if (freeList != nullptr) {
      PacketBlock* b = freeList;
      freeList = b->nextFree;
      b->nextFree = nullptr;
      return b;
    }
    // Counted under the lock; the heap allocation itself runs outside it.
    ++allocated;
  }
  // Pooled blocks live as long as the process: the pool is their owner.
  return new PacketBlock;
}

void PacketPool::Free(PacketBlock* block) {
  std::lock_guard lock(poolMutex);
  block->nextFree = freeList;
  freeList = block;
}

size_t PacketPool::Allocated() {
  std::lock_guard lock(poolMutex);
  return allocated;
}

PacketBuffer PacketBuffer::Create(uint8_t flag) {
  PacketBlock* b = PacketPool::Alloc();
  // A recycled block keeps its old frame bytes; just these fields start afresh.
  b->refs.store(1);
  b->flag = flag;
  b->length = kNetFrameHeaderSize;
  return PacketBuffer(b);
}

PacketBuffer::PacketBuffer(const PacketBuffer& other) : block_(other.block_) {
  if (block_ != nullptr) block_->refs.fetch_add(1);
}

void PacketBuffer::Release() {
  if (block_ == nullptr) return;
  // fetch_sub returns the count before the decrement, so 1 means the last reference.
  if (block_->refs.fetch_sub(1) == 1) PacketPool::Free(block_);
  block_ = nullptr;
}

void PacketBuffer::Finish(uint32_t type, uint32_t payloadLength) {
  StoreU32(block_->frame, type);
  StoreU32(block_->frame + 4, payloadLength);
  block_->length = uint32_t(kNetFrameHeaderSize) + payloadLength;
}

}  // namespace tarnel
