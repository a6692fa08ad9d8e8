#include "morvane/orlune/nodepool.h"

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

void* NodePool::Allocate() {
  if (free_) {
    FreeNode* node = free_;
    free_ = node->next;
    ++inUse_;
    return node;
  }
  if (cut_ == kNodesPerBlock) {
    // The record that lets Release find the block again is allocated first:
    // a block is never taken without it.
    auto* record = static_cast<BlockRecord*>(newHelper(sizeof(BlockRecord), &LocalHeap, __FILE__, __LINE__));
    if (!record) return nullptr;
    auto* block = static_cast<uint8_t*>(newHelper(nodeSize_ * kNodesPerBlock, &LocalHeap, __FILE__, __LINE__));
    if (!block) {
      FreeMemory(record);
      return nullptr;
    }
    record->block = block;
    record->next = blocks_;
    blocks_ = record;
    ++blockCount_;
    block_ = block;
    cut_ = 0;
  }
  ++inUse_;
  return block_ + nodeSize_ * cut_++;
}

void NodePool::Free(void* node) {
  if (!node) return;
  FreeChain(node, node, 1);
}

void NodePool::FreeChain(void* first, void* last, size_t count) {
  if (!first) return;
  static_cast<FreeNode*>(last)->next = free_;
  free_ = static_cast<FreeNode*>(first);
  inUse_ -= count;
}

void NodePool::Release() {
  DriverLockGuard lock;
  if (inUse_ != 0) {
    DebugPrint("%s: %d nodes still in use at release", name_, static_cast<uint64_t>(inUse_));
  }
  while (BlockRecord* record = blocks_) {
    blocks_ = record->next;
    if (inUse_ == 0) FreeMemory(record->block);
    FreeMemory(record);
  }
  free_ = nullptr;
  block_ = nullptr;
  cut_ = kNodesPerBlock;
  blockCount_ = 0;
  inUse_ = 0;
  ++generation_;
}

}  // namespace morvane
