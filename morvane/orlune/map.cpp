#include "morvane/orlune/map.h"

#include <array>
#include <cassert>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"

namespace morvane {
namespace {

using Node = OrderedMap::Node;

// Deletion writes the sentinel's parent link as scratch; that is safe
// because every change of any map runs under DriverLock.
constinit Node* const nil = OrderedMap::End();

// 32 nodes of 48 bytes: blocks of 1,536 bytes.
constinit NodePool g_nodes(sizeof(Node), "OrderedMap");

Node* Leftmost(Node* node) {
  while (node->left != nil) node = node->left;
  return node;
}

// Black height of the subtree, or -1 when it breaks a rule.
int CheckSubtree(const Node* node, const Node* parent, const uint64_t* low, const uint64_t* high, int32_t* count) {
  if (node == nil) return 1;
  if (node->parent != parent) return -1;
  if ((low && node->key <= *low) || (high && node->key >= *high)) return -1;
  if (node->colour != OrderedMap::kBlack && node->colour != OrderedMap::kRed) return -1;
  if (node->colour == OrderedMap::kRed &&
      (node->left->colour == OrderedMap::kRed || node->right->colour == OrderedMap::kRed)) {
    return -1;
  }
  ++*count;
  const int left = CheckSubtree(node->left, node, low, &node->key, count);
  const int right = CheckSubtree(node->right, node, &node->key, high, count);
  if (left < 0 || left != right) return -1;
  return left + (node->colour == OrderedMap::kBlack ? 1 : 0);
}

}  // namespace

OrderedMap::Node OrderedMap::sentinel_ = {&sentinel_, &sentinel_, &sentinel_, 0, nullptr, OrderedMap::kBlack};

Node* OrderedMap::FindNode(uint64_t key) const {
  Node* node = root_;
  while (node != nil && node->key != key) node = key < node->key ? node->left : node->right;
  return node;
}

void* OrderedMap::Find(uint64_t key) const {
  DriverLockGuard lock;
  return FindLocked(key);
}

void* OrderedMap::FindLocked(uint64_t key) const {
  assert(DriverLockHeld());
  Node* node = FindNode(key);
  return node == nil ? nullptr : node->value;
}

Node* OrderedMap::Descend(uint64_t key, Node** parent) const {
  *parent = nil;
  Node* node = root_;
  while (node != nil && node->key != key) {
    *parent = node;
    node = key < node->key ? node->left : node->right;
  }
  return node;
}

bool OrderedMap::Attach(Node* parent, uint64_t key, void* value) {
  auto* z = static_cast<Node*>(g_nodes.Allocate());
  if (!z) return false;
  if (root_ == nil) generation_ = g_nodes.Generation();
  *z = Node{nil, nil, parent, key, value, kRed};
  if (parent == nil) {
    root_ = z;
  } else if (key < parent->key) {
    parent->left = z;
  } else {
    parent->right = z;
  }
  ++count_;
  InsertFixup(z);
  return true;
}

bool OrderedMap::Insert(uint64_t key, void* value) {
  DriverLockGuard lock;
  Node* parent;
  Node* node = Descend(key, &parent);
  if (node == nil) return Attach(parent, key, value);
  node->value = value;
  return true;
}

OrderedMap::Presence OrderedMap::InsertIfAbsent(uint64_t key, void* value) {
  DriverLockGuard lock;
  return InsertIfAbsentLocked(key, value);
}

OrderedMap::Presence OrderedMap::InsertIfAbsentLocked(uint64_t key, void* value) {
  assert(DriverLockHeld());
  Node* parent;
  Node* node = Descend(key, &parent);
  if (node != nil) return {node->value, false};
  return {nullptr, Attach(parent, key, value)};
}

void OrderedMap::Rotate(Node* x, Child near, Child far) {
  Node* y = x->*far;
  x->*far = y->*near;
  if (y->*near != nil) (y->*near)->parent = x;
  y->parent = x->parent;
  if (x->parent == nil) {
    root_ = y;
  } else if (x == x->parent->*near) {
    x->parent->*near = y;
  } else {
    x->parent->*far = y;
  }
  y->*near = x;
  x->parent = y;
}

void OrderedMap::InsertFixup(Node* z) {
  while (z->parent->colour == kRed) {
    Node* grand = z->parent->parent;
    // near: the side the parent hangs on.
    const bool parentLeft = z->parent == grand->left;
    const Child near = parentLeft ? &Node::left : &Node::right;
    const Child far = parentLeft ? &Node::right : &Node::left;
    Node* uncle = grand->*far;
    if (uncle->colour == kRed) {
      z->parent->colour = kBlack;
      uncle->colour = kBlack;
      grand->colour = kRed;
      z = grand;
      continue;
    }
    if (z == z->parent->*far) {
      z = z->parent;
      Rotate(z, near, far);
    }
    z->parent->colour = kBlack;
    z->parent->parent->colour = kRed;
    Rotate(z->parent->parent, far, near);
  }
  root_->colour = kBlack;
}

// Puts v where u was. v may be the sentinel, whose parent link then serves
// the fix-up as scratch.
void OrderedMap::Transplant(Node* u, Node* v) {
  if (u->parent == nil) {
    root_ = v;
  } else if (u == u->parent->left) {
    u->parent->left = v;
  } else {
    u->parent->right = v;
  }
  v->parent = u->parent;
}

// Inlined into both removals: a call of its own would cost each of them
// more than the copy costs in code.
[[gnu::always_inline]] inline void OrderedMap::Unlink(Node* z) {
  // A node with two children is replaced by its in-order successor (the
  // successor node itself moves, so pointers to other nodes stay valid).
  Node* x;
  int16_t removedColour = z->colour;
  if (z->left == nil) {
    x = z->right;
    Transplant(z, z->right);
  } else if (z->right == nil) {
    x = z->left;
    Transplant(z, z->left);
  } else {
    Node* y = Leftmost(z->right);
    removedColour = y->colour;
    x = y->right;
    if (y->parent == z) {
      x->parent = y;
    } else {
      Transplant(y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    Transplant(z, y);
    y->left = z->left;
    y->left->parent = y;
    y->colour = z->colour;
  }
  if (removedColour == kBlack) RemoveFixup(x);
  nil->parent = nil;

  g_nodes.Free(z);
  --count_;
}

void* OrderedMap::Remove(uint64_t key) {
  DriverLockGuard lock;
  Node* z = FindNode(key);
  if (z == nil) return nullptr;
  void* value = z->value;
  Unlink(z);
  return value;
}

void* OrderedMap::RemoveIf(uint64_t key, void* value) {
  DriverLockGuard lock;
  Node* z = FindNode(key);
  if (z == nil || z->value != value) return nullptr;
  Unlink(z);
  return value;
}

void OrderedMap::RemoveFixup(Node* x) {
  while (x != root_ && x->colour == kBlack) {
    Node* parent = x->parent;
    // near: the side x hangs on; w is its sibling.
    const bool xLeft = x == parent->left;
    const Child near = xLeft ? &Node::left : &Node::right;
    const Child far = xLeft ? &Node::right : &Node::left;
    Node* w = parent->*far;
    if (w->colour == kRed) {
      w->colour = kBlack;
      parent->colour = kRed;
      Rotate(parent, near, far);
      w = parent->*far;
    }
    if ((w->*near)->colour == kBlack && (w->*far)->colour == kBlack) {
      w->colour = kRed;
      x = parent;
    } else {
      if ((w->*far)->colour == kBlack) {
        (w->*near)->colour = kBlack;
        w->colour = kRed;
        Rotate(w, far, near);
        w = parent->*far;
      }
      w->colour = parent->colour;
      parent->colour = kBlack;
      (w->*far)->colour = kBlack;
      Rotate(parent, near, far);
      x = root_;
    }
  }
  x->colour = kBlack;
}

void OrderedMap::Clear() {
  DriverLockGuard lock;
  if (root_ == nil) return;
  if (generation_ != g_nodes.Generation()) {
    root_ = nil;
    count_ = 0;
    return;
  }
  // Chain the nodes through their first field (the pool's free link) while
  // walking in order; the walk reads only right and parent links of nodes
  // already visited, never their left link.
  Node* chain = nullptr;
  Node* last = nullptr;
  size_t n = 0;
  for (Node* it = First(); it != nil;) {
    Node* next = Next(it);
    it->left = chain;
    chain = it;
    if (!last) last = it;
    ++n;
    it = next;
  }
  g_nodes.FreeChain(chain, last, n);
  root_ = nil;
  count_ = 0;
}

Node* OrderedMap::First() const { return root_ == nil ? nil : Leftmost(root_); }

Node* OrderedMap::Next(Node* it) {
  if (it == nil) return nil;
  if (it->right != nil) return Leftmost(it->right);
  Node* parent = it->parent;
  while (parent != nil && it == parent->right) {
    it = parent;
    parent = parent->parent;
  }
  return parent;
}

int OrderedMap::BlackHeight() const {
  if (nil->colour != kBlack) return -1;
  if (root_ != nil && root_->colour != kBlack) return -1;
  int32_t counted = 0;
  const int height = CheckSubtree(root_, nil, nullptr, nullptr, &counted);
  return counted == count_ ? height : -1;
}

void OrderedMap::ReleasePool() { g_nodes.Release(); }

size_t OrderedMap::PoolNodesInUse() { return g_nodes.NodesInUse(); }

// ---------------------------------------------------------------------------
// IdBitmap

namespace {

// For a byte value: the position of its first clear bit counted from the
// most significant end (8 for 0xFF).
constexpr std::array<uint8_t, 256> MakeFirstClearTable() {
  std::array<uint8_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    uint8_t position = 0;
    while (position < 8 && (value & (0x80u >> position))) ++position;
    table[value] = position;
  }
  return table;
}
constexpr std::array<uint8_t, 256> kFirstClear = MakeFirstClearTable();

constexpr unsigned kMaxShift = 24;

}  // namespace

void IdBitmap::Init(uint8_t shift) {
  for (auto& byte : bits_) byte = 0;
  shift_ = shift > kMaxShift ? kMaxShift : shift;
  bits_[0] = 0x80;  // id 0 is never handed out
}

uint32_t IdBitmap::Allocate() {
  DriverLockGuard lock;
  for (unsigned index = 0; index < sizeof(bits_); ++index) {
    if (bits_[index] == 0xFF) continue;
    const unsigned position = kFirstClear[bits_[index]];
    bits_[index] |= static_cast<uint8_t>(0x80u >> position);
    return (index * 8 + position) << shift_;
  }
  return 0;
}

void IdBitmap::Free(uint32_t value) {
  // Only the low 8 bits of the id select a bit; an id that is a multiple of
  // 256 would otherwise clear the reserved id 0 and let Allocate hand out 0,
  // which callers read as "none left".
  const uint32_t id = (value >> shift_) % 256;
  if (id == 0) return;
  DriverLockGuard lock;
  bits_[id / 8] &= static_cast<uint8_t>(~(0x80u >> (id % 8)));
}

}  // namespace morvane
