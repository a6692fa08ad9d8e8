// NodePool: the driver-wide node pools behind OrderedMap and Queue. Nodes of
// one size are cut from blocks of 32 taken from LocalHeap; freed nodes go to
// a free list and are reused first, so that inserting and queueing need no
// heap walk in the common case (they also run at interrupt level). Pool
// memory is kept for the driver's lifetime; Release gives it back when the
// heap itself goes away (unload).
//
// A charged pool takes its blocks from system memory instead and counts each
// node in use in the heap's use as a block of the node's size: its nodes
// replace heap blocks that leak checks compare before and after, so those
// checks see a node left in use and never see the pool grow. Every node in
// use stays charged to the heap that is there now: a heap made anew while
// nodes are in use is charged for them at its level (RechargeLocked), so a
// node given back refunds exactly what the heap holds for it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/allocate.h"

namespace morvane {

class NodePool {
 public:
  static constexpr size_t kNodesPerBlock = 32;

  // `nodeSize` is a multiple of 8 and at least one pointer: a free node keeps
  // the free-list link in its first bytes.
  constexpr NodePool(size_t nodeSize, const char* name, Heap* charged = nullptr)
      : nodeSize_(nodeSize), name_(name), charged_(charged) {}
  // A charged pool leaves the list of charged pools (see RechargeLocked).
  ~NodePool();
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // The caller holds DriverLock (the containers take it once per operation).
  // Null when a new block cannot be had. Inline: a node from the free list
  // costs a few instructions, less than the call would.
  void* Allocate() { return Allocate(charged_); }
  void Free(void* node) { Free(node, charged_); }
  // Returns a chain of nodes linked through their first pointer, first to
  // last, in one step.
  void FreeChain(void* first, void* last, size_t count) { FreeChain(first, last, count, charged_); }

  // The same for a caller that names the heap the pool was made with (null
  // for none) where it uses the pool: as a constant it spares every node the
  // test for a charge and the load of the heap's address.
  [[gnu::always_inline]] void* Allocate(Heap* charged) {
    FreeNode* node = free_;
    if (!node) [[unlikely]]
      return AllocateFromBlock();
    free_ = node->next;
    ++inUse_;
    if (charged) charged->ChargeLocked(ChargeWords());
    return node;
  }
  [[gnu::always_inline]] void Free(void* node, Heap* charged) {
    if (node) FreeChain(node, node, 1, charged);
  }
  [[gnu::always_inline]] void FreeChain(void* first, void* last, size_t count, Heap* charged) {
    if (!first) return;
    static_cast<FreeNode*>(last)->next = free_;
    free_ = static_cast<FreeNode*>(first);
    inUse_ -= count;
    if (charged) charged->RefundChargeLocked(uint32_t(RefundWords() * count));
  }

  // The heap's bookkeeping, when it starts over at zero (a heap made anew or
  // emptied), under DriverLock: every pool charged to `heap` charges it
  // again for the nodes it has in use, at the heap's level now. A node in
  // use then always refunds what its heap holds for it.
  static void RechargeLocked(Heap* heap);

  // Unload, after every container is empty and before the heap goes: frees
  // the blocks and starts over. When nodes are still in use it says so and
  // leaves their blocks to the heap's leak report, but forgets them all the
  // same, so that a new heap never sees pointers into the old one.
  void Release();

  size_t NodesInUse() const { return inUse_; }
  size_t Blocks() const { return blockCount_; }
  // Counts the releases: nodes handed out before the latest one are gone.
  uint32_t Generation() const { return generation_; }

 private:
  struct BlockRecord {
    BlockRecord* next;
    void* block;
  };
  struct FreeNode {
    FreeNode* next;
  };

  // What one node counts in the charged heap's use. The heap's debug level
  // only changes when the heap is created anew, so the words are worked out
  // when "HeapDebug" differs from the value they were worked out for, not
  // for every node: most messages and packets come and go at one level. The
  // whole value is compared, which spares masking its level out each time;
  // a change of its other bits only works the same words out again.
  uint32_t ChargeWords() {
    const uint32_t debug = heap_detail::g_heapDebug.load(std::memory_order_relaxed);
    if (debug != chargeDebug_) [[unlikely]] {
      chargeWords_ = heap_detail::RequestWords(nodeSize_, debug & kHeapDebugLevelMask);
      chargeDebug_ = debug;
    }
    return chargeWords_;
  }

  // What a node given back refunds: the words worked out by the latest
  // charge. Every node in use is charged to the heap there now at those
  // words (charged since it was made, or again when it was made), so a node
  // refunds what it was charged without the level being asked again for
  // every node given back.
  uint32_t RefundWords() const { return chargeWords_; }

  // Allocate with the free list empty: the next node of the block being
  // cut, or of a new block.
  void* AllocateFromBlock();
  bool AddBlock();
  void FreeBlock(BlockRecord* record, bool nodesInUse);
  // Joins the list of charged pools, once, with its first block.
  void ListChargedLocked();

  const size_t nodeSize_;
  const char* const name_;
  Heap* const charged_;
  FreeNode* free_ = nullptr;
  uint8_t* block_ = nullptr;     // the block being cut
  size_t cut_ = kNodesPerBlock;  // nodes of block_ handed out
  BlockRecord* blocks_ = nullptr;
  size_t blockCount_ = 0;
  size_t inUse_ = 0;
  uint32_t generation_ = 0;
  uint32_t chargeWords_ = 0;
  uint32_t chargeDebug_ = kNoDebug;  // none yet: "HeapDebug" never has every bit set
  bool chargedListed_ = false;
  NodePool* nextCharged_ = nullptr;  // the list of charged pools, under DriverLock

  static constexpr uint32_t kNoDebug = ~uint32_t(0);
};

}  // namespace morvane
