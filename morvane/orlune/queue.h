// Queue: a FIFO of pointers whose nodes come from one driver-wide pool, so
// that queueing allocates nothing in the common case. The queue holds no
// references on what it stores.
#pragma once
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

  // All operations take DriverLock (recursively when the caller holds it).
  // Init empties the queue (its nodes go back to the pool).
  void Init() { Clear(); }
  // False only when no node could be had (the queue is then unchanged).
  bool PushFront(void* value);
  bool PushBack(void* value);
  // From the front; null when empty.
  void* Pop();
  // From the back; walks from the front to find the new last node.
  void* PopBack();
  void* Front() const;
  void* Back() const;
  // Removes the first node holding value; returns value, or null when it is
  // not queued (the queue is then unchanged).
  void* Remove(void* value);
  // All nodes back to the pool in one step.
  void Clear();

  uint32_t Count() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

  // Unload: frees the driver-wide node pool (see NodePool::Release). Every
  // queue must be empty by then.
  static void ReleasePool();
  static size_t PoolNodesInUse();

 private:
  struct Node {
    Node* next;  // first: the pool keeps its free link here
    void* value;
  };

  Node* head_ = nullptr;
  Node** tail_ = nullptr;  // &last->next; null when empty
  uint32_t count_ = 0;
};

}  // namespace morvane
