#include "morvane/orlune/nodepool.h"

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {
namespace {

// The pools charged to a heap that have had a block, under DriverLock.
constinit NodePool* g_chargedPools = nullptr;

}  // namespace

NodePool::~NodePool() {
  if (!chargedListed_) return;
  DriverLockGuard lock;
  for (NodePool** p = &g_chargedPools; *p; p = &(*p)->nextCharged_) {
    if (*p == this) {
      *p = nextCharged_;
      break;
    }
  }
}

void NodePool::ListChargedLocked() {
  if (chargedListed_) return;
  nextCharged_ = g_chargedPools;
  g_chargedPools = this;
  chargedListed_ = true;
}

void NodePool::RechargeLocked(Heap* heap) {
  for (NodePool* pool = g_chargedPools; pool; pool = pool->nextCharged_) {
    if (pool->charged_ != heap || pool->inUse_ == 0) continue;
    heap->ChargeLocked(uint32_t(pool->ChargeWords() * pool->inUse_));
  }
}

void* NodePool::AllocateFromBlock() {
  if (cut_ == kNodesPerBlock && !AddBlock()) return nullptr;
  ++inUse_;
  if (charged_) charged_->ChargeLocked(ChargeWords());
  return block_ + nodeSize_ * cut_++;
}

bool NodePool::AddBlock() {
  BlockRecord* record;
  uint8_t* block;
  if (charged_) {
    // System memory, its record in front of the nodes: none of it shows in
    // the heap's use, only the nodes handed out do.
    auto* memory = static_cast<uint8_t*>(AllocateSystemMemory(sizeof(BlockRecord) + nodeSize_ * kNodesPerBlock, true));
    if (!memory) return false;
    record = reinterpret_cast<BlockRecord*>(memory);
    block = memory + sizeof(BlockRecord);
    ListChargedLocked();
  } else {
    // The record that lets Release find the block again is allocated first:
    // a block is never taken without it.
    record = static_cast<BlockRecord*>(newHelper(sizeof(BlockRecord), &LocalHeap, __FILE__, __LINE__));
    if (!record) return false;
    block = static_cast<uint8_t*>(newHelper(nodeSize_ * kNodesPerBlock, &LocalHeap, __FILE__, __LINE__));
    if (!block) {
      FreeMemory(record);
      return false;
    }
  }
  record->block = block;
  record->next = blocks_;
  blocks_ = record;
  ++blockCount_;
  block_ = block;
  cut_ = 0;
  return true;
}

// A block whose nodes may still be in use stays allocated: the heap's leak
// report lists it, and in system memory nothing can reuse it.
void NodePool::FreeBlock(BlockRecord* record, bool nodesInUse) {
  if (charged_) {
    if (!nodesInUse) FreeSystemMemory(record);
    return;
  }
  if (!nodesInUse) FreeMemory(record->block);
  FreeMemory(record);
}

void NodePool::Release() {
  DriverLockGuard lock;
  if (inUse_ != 0) {
    DebugPrint("%s: %d nodes still in use at release", name_, static_cast<uint64_t>(inUse_));
  }
  while (BlockRecord* record = blocks_) {
    blocks_ = record->next;
    FreeBlock(record, inUse_ != 0);
  }
  free_ = nullptr;
  block_ = nullptr;
  cut_ = kNodesPerBlock;
  blockCount_ = 0;
  inUse_ = 0;
  ++generation_;
}

}  // namespace morvane
