#include "morvane/orlune/queue.h"

#include <cassert>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"

namespace morvane {
namespace {

// 32 nodes of 16 bytes: blocks of 512 bytes.
constinit NodePool g_nodes(2 * sizeof(void*), "Queue");
// The pool is charged to no heap; naming that as a constant where a node is
// taken or given back spares each the test for a charge.
constexpr Heap* kUncharged = nullptr;

}  // namespace

bool Queue::PushFront(void* value) {
  DriverLockGuard lock;
  auto* node = static_cast<Node*>(g_nodes.Allocate(kUncharged));
  if (!node) return false;
  node->value = value;
  node->next = head_;
  if (!head_) tail_ = &node->next;
  head_ = node;
  AddToCount(1);
  return true;
}

Queue::Node* Queue::UnlinkFrontLocked() {
  Node* node = head_;
  if (!node) return nullptr;
  head_ = node->next;
  if (!head_) tail_ = nullptr;
  AddToCount(-1);
  return node;
}

void Queue::LinkBackLocked(Node* node) {
  node->next = nullptr;
  if (tail_) {
    *tail_ = node;
  } else {
    head_ = node;
  }
  tail_ = &node->next;
  AddToCount(1);
}

bool Queue::PushBack(void* value) {
  DriverLockGuard lock;
  return PushBackLocked(value);
}

bool Queue::PushBackLocked(void* value) {
  assert(DriverLockHeld());
  auto* node = static_cast<Node*>(g_nodes.Allocate(kUncharged));
  if (!node) return false;
  node->value = value;
  LinkBackLocked(node);
  return true;
}

void* Queue::PopFront() {
  DriverLockGuard lock;
  return PopFrontLocked();
}

void* Queue::PopFrontLocked() {
  assert(DriverLockHeld());
  Node* node = UnlinkFrontLocked();
  if (!node) return nullptr;
  void* value = node->value;
  g_nodes.Free(node, kUncharged);
  return value;
}

// Unlinked before it is linked again: moved within one queue, the only node
// comes back as the only node, and the tail never points at a moved node.
void* Queue::MoveFrontNodeTo(Queue* to) {
  DriverLockGuard lock;
  Node* node = UnlinkFrontLocked();
  if (!node) return nullptr;
  to->LinkBackLocked(node);
  return node->value;
}

void* Queue::PopBack() {
  DriverLockGuard lock;
  if (!head_) return nullptr;
  Node** link = &head_;
  while ((*link)->next) link = &(*link)->next;
  Node* node = *link;
  *link = nullptr;
  tail_ = link == &head_ ? nullptr : link;
  AddToCount(-1);
  void* value = node->value;
  g_nodes.Free(node, kUncharged);
  return value;
}

void* Queue::Front() const {
  DriverLockGuard lock;
  return head_ ? head_->value : nullptr;
}

void* Queue::Back() const {
  DriverLockGuard lock;
  // next is the node's first field: the tail link is the last node's address.
  return tail_ ? reinterpret_cast<Node*>(tail_)->value : nullptr;
}

void* Queue::Remove(void* value) {
  DriverLockGuard lock;
  for (Node** link = &head_; *link; link = &(*link)->next) {
    Node* node = *link;
    if (node->value != value) continue;
    *link = node->next;
    if (tail_ == &node->next) tail_ = head_ ? link : nullptr;
    AddToCount(-1);
    g_nodes.Free(node, kUncharged);
    return value;
  }
  return nullptr;
}

void Queue::ClearNodes() {
  DriverLockGuard lock;
  if (!head_) return;
  g_nodes.FreeChain(head_, reinterpret_cast<Node*>(tail_), Count(), kUncharged);
  head_ = nullptr;
  tail_ = nullptr;
  count_.store(0, std::memory_order_relaxed);
}

void Queue::ReleasePool() { g_nodes.Release(); }

size_t Queue::PoolNodesInUse() { return g_nodes.NodesInUse(); }

}  // namespace morvane
