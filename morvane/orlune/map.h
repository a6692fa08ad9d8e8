// OrderedMap: a red-black tree from unsigned 64-bit keys (object addresses,
// CAPI numbers) to pointers: controllers, applications, PLCIs, NCCIs, call
// references, devices, live message targets. The map holds no references on
// what it stores; owners add and release them.
//
// IdBitmap: a 256-bit allocator of small numbers (PLCI and NCCI numbers).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane {

class OrderedMap {
 public:
  enum Colour : int16_t { kBlack = 0, kRed = 1 };

  struct Node {
    Node* left;
    Node* right;
    Node* parent;
    uint64_t key;
    void* value;
    int16_t colour;
  };
  static_assert(sizeof(Node) == 48);

  // constexpr: global maps are ready before any global constructor of the
  // driver may insert into them.
  constexpr OrderedMap() : root_(&sentinel_), first_(&sentinel_), count_(0), generation_(0) {}
  // An abandoned map gives its nodes back to the pool. Nobody else uses a
  // map being destroyed, so an empty one is seen empty without DriverLock:
  // most maps die empty, and they take no lock then.
  ~OrderedMap() {
    if (root_ != &sentinel_) Clear();
  }
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;

  // Each takes DriverLock itself (recursively when the caller holds it),
  // except that Remove, RemoveIf and Find of a map found empty answer null
  // at once, inline: many removals (of listeners, of users) and look-ups ask
  // a map that holds nothing.
  // Insert replaces the value of an existing key; false only when no node
  // could be had for a new key (the map is then unchanged).
  bool Insert(uint64_t key, void* value);
  void* Remove(uint64_t key) { return IsEmpty() ? nullptr : RemoveHeld(key); }
  // Removes the key only while it still holds `value` (an owner leaving a
  // map where a newer object may have taken its key): the check and the
  // removal in one descent. Returns value when it was removed, else null.
  void* RemoveIf(uint64_t key, void* value) { return IsEmpty() ? nullptr : RemoveIfHeld(key, value); }
  void* Find(uint64_t key) const { return IsEmpty() ? nullptr : FindHeld(key); }
  // Find for a caller that holds DriverLock already (checked in debug
  // builds): no acquisition of its own on hot paths such as message posting.
  void* FindLocked(uint64_t key) const;

  // What InsertIfAbsent found: the value already stored under the key (left
  // in place), or null when the key was absent; `inserted` tells whether the
  // new value went in (false when the key was present, or when no node could
  // be had for it).
  struct Presence {
    void* existing;
    bool inserted;
  };
  // A look-up and an insertion in one descent of the tree: callers that
  // register an object only once need neither a Find before the Insert nor
  // two acquisitions of the lock. The Locked form is for a caller that holds
  // DriverLock already (checked in debug builds).
  Presence InsertIfAbsent(uint64_t key, void* value);
  Presence InsertIfAbsentLocked(uint64_t key, void* value);
  // Gives every node back to the pool. A map still holding nodes when the
  // pool was released (unload with entries left: a fault the release
  // reports) only forgets them: they went with the driver heap, and a
  // driver-wide map's destructor runs after that, at process exit.
  void Clear();

  // Iteration in ascending key order: First gives the smallest node, Next
  // the in-order successor; both give End() (the shared sentinel) after the
  // last. They only read: the caller holds DriverLock, or advances the
  // iterator before doing anything that may remove the current node. The
  // smallest node is kept, not searched for: walks over the maps of a call
  // (listeners, connections) start far more often than the smallest key
  // changes.
  Node* First() const { return first_; }
  static Node* Next(Node* it);
  static constexpr Node* End() { return &sentinel_; }
  static bool IsEnd(const Node* it) { return it == &sentinel_; }

  int32_t Count() const { return count_.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return Count() == 0; }

  // For tests and debugging, under DriverLock: the black height of the tree
  // when it is a valid red-black search tree whose parent links, count and
  // kept smallest node agree, else -1.
  int BlackHeight() const;

  // Unload: frees the driver-wide node pool (see NodePool::Release). Every
  // map must be empty by then.
  static void ReleasePool();
  static size_t PoolNodesInUse();

 private:
  // The balancing steps and rotations live beside them in map.cpp, mirrored
  // for each side.
  // Remove, RemoveIf and Find of a map that held nodes when it was looked at.
  void* RemoveHeld(uint64_t key);
  void* RemoveIfHeld(uint64_t key, void* value);
  void* FindHeld(uint64_t key) const;
  // Changed only under DriverLock.
  void AddToCount(int32_t n) { count_.store(Count() + n, std::memory_order_relaxed); }
  void InsertFixup(Node* z);
  void Transplant(Node* u, Node* v);
  void RemoveFixup(Node* x);
  // Takes z out of the tree, rebalances and gives its node back.
  void Unlink(Node* z);
  Node* FindNode(uint64_t key) const;
  // The node holding key, or the sentinel with *parent set to the node a new
  // node for key hangs below (the sentinel for an empty tree).
  Node* Descend(uint64_t key, Node** parent) const;
  // A new red node below parent, then the rebalancing; false when no node
  // could be had (the map is then unchanged).
  bool Attach(Node* parent, uint64_t key, void* value);

  // One black sentinel stands for every missing child and parent, and for
  // the end of iteration, in all maps.
  static Node sentinel_;

  Node* root_;
  Node* first_;  // the smallest node; the sentinel while the map is empty
  // Read without the lock by Count and by the empty checks: a thread that
  // learned of an insertion by any synchronising path sees its count, so a
  // map found empty was empty at that moment.
  std::atomic<int32_t> count_;
  uint32_t generation_;  // the pool's generation when the first node came
};

class IdBitmap {
 public:
  constexpr IdBitmap() : bits_{0x80}, shift_(0) {}

  // Clears every bit, keeps the shift, marks id 0 as used. Results are
  // id << shift; the shift is at most 24 so that they fit 32 bits.
  void Init(uint8_t shift);
  // Under DriverLock: the lowest free id (most significant bit first) shifted,
  // or 0 when all 255 ids are taken.
  uint32_t Allocate();
  // id = value >> shift; its bit (id modulo 256) is cleared unless that is
  // the reserved id 0.
  void Free(uint32_t value);

  bool IsUsed(uint32_t id) const { return id < 256 && (bits_[id / 8] & (0x80u >> (id % 8))) != 0; }
  uint8_t Shift() const { return shift_; }

 private:
  uint8_t bits_[32];
  uint8_t shift_;
};

}  // namespace morvane
