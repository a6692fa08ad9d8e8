// Queue: a FIFO of pointers whose nodes come from one driver-wide pool, so
// that queueing allocates nothing in the common case. The queue holds no
// references on what it stores.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane {

class Queue {
 public:
  Queue() = default;
  // An abandoned queue gives its nodes back to the pool.
  ~Queue() { Clear(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // All operations take DriverLock (recursively when the caller holds it),
  // except that Pop and Clear of a queue found empty return at once: many
  // pops ask a queue that has nothing for them.
  // Init empties the queue (its nodes go back to the pool).
  void Init() { Clear(); }
  // False only when no node could be had (the queue is then unchanged).
  bool PushFront(void* value);
  bool PushBack(void* value);
  // PushBack and Pop for a caller that holds DriverLock already (checked in
  // debug builds): a line's packet path queues and takes its packets inside
  // a hold of its own, where a re-entry per packet is only cost.
  bool PushBackLocked(void* value);
  void* PopLocked() { return IsEmpty() ? nullptr : PopFrontLocked(); }
  // From the front; null when empty. Inline: an empty queue answers at the
  // caller.
  void* Pop() { return IsEmpty() ? nullptr : PopFront(); }
  // Moves the front node, as it is, to the back of `to` (which may be this
  // queue) in one hold of DriverLock: a value passed from queue to queue
  // takes no node from the pool and gives none back, so the move cannot fail
  // for want of one. Returns the value moved, or null when this queue is
  // empty. Inline for the empty case, as Pop.
  void* MoveFrontTo(Queue* to) { return IsEmpty() ? nullptr : MoveFrontNodeTo(to); }
  // From the back; walks from the front to find the new last node.
  void* PopBack();
  void* Front() const;
  void* Back() const;
  // Removes the first node holding value; returns value, or null when it is
  // not queued (the queue is then unchanged).
  void* Remove(void* value);
  // All nodes back to the pool in one step.
  void Clear() {
    if (!IsEmpty()) ClearNodes();
  }

  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Count() == 0; }

  // Unload: frees the driver-wide node pool (see NodePool::Release). Every
  // queue must be empty by then.
  static void ReleasePool();
  static size_t PoolNodesInUse();

 private:
  struct Node {
    Node* next;  // first: the pool keeps its free link here
    void* value;
  };

  // Pop and Clear of a queue that held nodes when it was looked at.
  void* PopFront();
  void* PopFrontLocked();
  void* MoveFrontNodeTo(Queue* to);
  void ClearNodes();
  // Under DriverLock: the front node off this queue (null when empty), and
  // a node onto the back.
  Node* UnlinkFrontLocked();
  void LinkBackLocked(Node* node);
  // Changed only under DriverLock.
  void AddToCount(int32_t n) { count_.store(count_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }

  Node* head_ = nullptr;
  Node** tail_ = nullptr;  // &last->next; null when empty
  // Read without the lock by Count and by the empty checks: a thread that
  // learned of a push by any synchronising path sees its count, so a queue
  // found empty was empty at that moment.
  std::atomic<uint32_t> count_{0};
};

}  // namespace morvane
