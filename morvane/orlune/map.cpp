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
// The pool is charged to no heap; naming that as a constant where a node is
// taken or given back spares each the test for a charge.
constexpr Heap* kUncharged = nullptr;

// A balancing step and its mirror image differ only in which child link is
// which: kLeft names the side the step turns towards. As template arguments
// the links are fixed offsets, which the compiler folds into each access.
template <bool kLeft>
Node*& Near(Node* node) {
  if constexpr (kLeft) {
    return node->left;
  } else {
    return node->right;
  }
}
template <bool kLeft>
Node*& Far(Node* node) {
  return Near<!kLeft>(node);
}

// x's far child takes x's place, and x becomes its near child. Inlined into
// the fix-ups: most insertions into the small maps of a call end in one.
template <bool kLeft>
[[gnu::always_inline]] inline void Rotate(Node*& root, Node* x) {
  Node* y = Far<kLeft>(x);
  Node* inner = Near<kLeft>(y);
  Far<kLeft>(x) = inner;
  // The sentinel's parent link may carry the removal fix-up's scratch.
  if (inner != nil) inner->parent = x;
  Node* up = x->parent;
  y->parent = up;
  if (up == nil) {
    root = y;
  } else if (x == up->left) {
    up->left = y;
  } else {
    up->right = y;
  }
  Near<kLeft>(y) = x;
  x->parent = y;
}

// One step of the insertion fix-up for a red z below a red parent that
// hangs on grand's kLeft side. Returns the node the next step looks at.
template <bool kLeft>
[[gnu::always_inline]] inline Node* InsertStep(Node*& root, Node* z, Node* parent, Node* grand) {
  Node* uncle = Far<kLeft>(grand);
  if (uncle->colour == OrderedMap::kRed) {
    parent->colour = OrderedMap::kBlack;
    uncle->colour = OrderedMap::kBlack;
    grand->colour = OrderedMap::kRed;
    return grand;
  }
  if (z == Far<kLeft>(parent)) {
    // The inner grandchild first turns outward: z takes its parent's place.
    Rotate<kLeft>(root, parent);
    Node* lower = parent;
    parent = z;
    z = lower;
  }
  parent->colour = OrderedMap::kBlack;
  grand->colour = OrderedMap::kRed;
  Rotate<!kLeft>(root, grand);
  return z;  // below a black parent now: the fix-up ends
}

// One step of the removal fix-up for a doubly black x hanging on parent's
// kLeft side. Returns the node the next step looks at (the root when done).
template <bool kLeft>
[[gnu::always_inline]] inline Node* RemoveStep(Node*& root, Node* parent) {
  Node* w = Far<kLeft>(parent);
  if (w->colour == OrderedMap::kRed) {
    w->colour = OrderedMap::kBlack;
    parent->colour = OrderedMap::kRed;
    Rotate<kLeft>(root, parent);
    w = Far<kLeft>(parent);
  }
  if (Near<kLeft>(w)->colour == OrderedMap::kBlack && Far<kLeft>(w)->colour == OrderedMap::kBlack) {
    w->colour = OrderedMap::kRed;
    return parent;
  }
  if (Far<kLeft>(w)->colour == OrderedMap::kBlack) {
    Near<kLeft>(w)->colour = OrderedMap::kBlack;
    w->colour = OrderedMap::kRed;
    Rotate<!kLeft>(root, w);
    w = Far<kLeft>(parent);
  }
  w->colour = parent->colour;
  parent->colour = OrderedMap::kBlack;
  Far<kLeft>(w)->colour = OrderedMap::kBlack;
  Rotate<kLeft>(root, parent);
  return root;
}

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

void* OrderedMap::FindHeld(uint64_t key) const {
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
  auto* z = static_cast<Node*>(g_nodes.Allocate(kUncharged));
  if (!z) return false;
  AddToCount(1);
  if (parent == nil) {
    // The first node is the black root: nothing to rebalance.
    generation_ = g_nodes.Generation();
    *z = Node{nil, nil, nil, key, value, kBlack};
    root_ = first_ = z;
    return true;
  }
  *z = Node{nil, nil, parent, key, value, kRed};
  if (key < parent->key) {
    parent->left = z;
    // Only a left child of the smallest node is smaller still.
    if (parent == first_) first_ = z;
  } else {
    parent->right = z;
  }
  // Below a black parent a red node breaks no rule.
  if (parent->colour == kRed) InsertFixup(z);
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

void OrderedMap::InsertFixup(Node* z) {
  // A red parent is never the root, so grand is a node of the tree.
  for (Node* parent = z->parent; parent->colour == kRed; parent = z->parent) {
    Node* grand = parent->parent;
    z = parent == grand->left ? InsertStep<true>(root_, z, parent, grand) : InsertStep<false>(root_, z, parent, grand);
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
  // The last node of a map (many maps of a call hold one: a call's PLCI, a
  // PLCI's NCCI, a channel's user) leaves an empty tree: nothing to relink
  // or rebalance.
  if (Count() == 1) {
    root_ = first_ = nil;
  } else {
    // The smallest node has no left child: its successor is the leftmost
    // node of its right subtree, else its parent (the sentinel for the last
    // node). Nodes do not move, so the successor stays the smallest.
    if (z == first_) first_ = z->right != nil ? Leftmost(z->right) : z->parent;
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
    // Most removals in a call's small maps leave a red node or the root in
    // the removed black's place: blackening it restores the rules without
    // the call into the fix-up loop.
    if (removedColour == kBlack) {
      if (x != root_ && x->colour == kBlack) {
        RemoveFixup(x);
      } else {
        x->colour = kBlack;
      }
    }
    nil->parent = nil;
  }

  g_nodes.Free(z, kUncharged);
  AddToCount(-1);
}

void* OrderedMap::RemoveHeld(uint64_t key) {
  DriverLockGuard lock;
  Node* z = FindNode(key);
  if (z == nil) return nullptr;
  void* value = z->value;
  Unlink(z);
  return value;
}

void* OrderedMap::RemoveIfHeld(uint64_t key, void* value) {
  DriverLockGuard lock;
  Node* z = FindNode(key);
  if (z == nil || z->value != value) return nullptr;
  Unlink(z);
  return value;
}

void OrderedMap::RemoveFixup(Node* x) {
  while (x != root_ && x->colour == kBlack) {
    // x may be the sentinel (at the first step only), its parent link set by
    // the removal.
    Node* parent = x->parent;
    x = x == parent->left ? RemoveStep<true>(root_, parent) : RemoveStep<false>(root_, parent);
  }
  x->colour = kBlack;
}

void OrderedMap::Clear() {
  DriverLockGuard lock;
  if (root_ == nil) return;
  if (generation_ != g_nodes.Generation()) {
    root_ = first_ = nil;
    count_.store(0, std::memory_order_relaxed);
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
  g_nodes.FreeChain(chain, last, n, kUncharged);
  root_ = first_ = nil;
  count_.store(0, std::memory_order_relaxed);
}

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
  if (first_ != (root_ == nil ? nil : Leftmost(root_))) return -1;
  int32_t counted = 0;
  const int height = CheckSubtree(root_, nil, nullptr, nullptr, &counted);
  return counted == Count() ? height : -1;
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
