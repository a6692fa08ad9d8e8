// ctest-labels: runtime mainroad
#include "morvane/orlune/map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "morvane/orlune/lock.h"
#include "tests/orlune/container_heap.h"

namespace morvane {
namespace {

using OrderedMapTest = testing_support::ContainerHeapTest;
using IdBitmapTest = testing_support::ContainerHeapTest;

void* Value(uint64_t n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n * 16 + 8)); }

std::vector<uint64_t> KeysInOrder(const OrderedMap& map) {
  std::vector<uint64_t> keys;
  for (auto* it = map.First(); !OrderedMap::IsEnd(it); it = OrderedMap::Next(it)) keys.push_back(it->key);
  return keys;
}

TEST_F(OrderedMapTest, IteratesInUnsignedKeyOrder) {
  OrderedMap map;
  const uint64_t keys[] = {uint64_t{1} << 63, 1, ~uint64_t{0}, 0, (uint64_t{1} << 63) - 1, 0x80};
  for (uint64_t key : keys) ASSERT_TRUE(map.Insert(key, Value(key)));
  const std::vector<uint64_t> expected = {0, 1, 0x80, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, ~uint64_t{0}};
  EXPECT_EQ(KeysInOrder(map), expected);
  EXPECT_TRUE(OrderedMap::IsEnd(OrderedMap::Next(OrderedMap::End())));
  map.Clear();
}

TEST_F(OrderedMapTest, InsertOfAnExistingKeyReplacesTheValue) {
  OrderedMap map;
  ASSERT_TRUE(map.Insert(7, Value(1)));
  ASSERT_TRUE(map.Insert(7, Value(2)));
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Find(7), Value(2));
  EXPECT_EQ(map.Remove(8), nullptr);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Remove(7), Value(2));
  EXPECT_EQ(map.Find(7), nullptr);
  EXPECT_TRUE(OrderedMap::IsEnd(map.First()));
}

TEST_F(OrderedMapTest, EmptyMapAndClear) {
  OrderedMap map;
  EXPECT_EQ(map.Count(), 0);
  EXPECT_TRUE(OrderedMap::IsEnd(map.First()));
  EXPECT_EQ(map.Find(0), nullptr);
  map.Clear();
  for (uint64_t k = 0; k < 100; ++k) ASSERT_TRUE(map.Insert(k * 7919, Value(k)));
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), 100u);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u);
  EXPECT_EQ(map.BlackHeight(), 1);
  // Cleared nodes are reused before any new pool block is cut.
  ASSERT_TRUE(map.Insert(5, Value(5)));
  EXPECT_EQ(map.Find(5), Value(5));
  map.Clear();
}

// A map found empty answers its removals and look-ups at once; it must
// answer the same however it became empty, and take keys again afterwards.
TEST_F(OrderedMapTest, EmptiedMapAnswersNullAndTakesKeysAgain) {
  enum class Emptied { kNever, kByRemove, kByRemoveIf, kByClear };
  for (Emptied how : {Emptied::kNever, Emptied::kByRemove, Emptied::kByRemoveIf, Emptied::kByClear}) {
    OrderedMap map;
    if (how != Emptied::kNever) {
      for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(map.Insert(k, Value(k)));
      for (uint64_t k = 1; k <= 3 && how != Emptied::kByClear; ++k) {
        ASSERT_EQ(how == Emptied::kByRemove ? map.Remove(k) : map.RemoveIf(k, Value(k)), Value(k));
      }
      if (how == Emptied::kByClear) map.Clear();
    }
    const int label = static_cast<int>(how);
    EXPECT_TRUE(map.IsEmpty()) << label;
    EXPECT_EQ(map.Find(2), nullptr) << label;
    EXPECT_EQ(map.Remove(2), nullptr) << label;
    EXPECT_EQ(map.RemoveIf(2, Value(2)), nullptr) << label;
    EXPECT_EQ(map.Count(), 0) << label;
    EXPECT_EQ(map.BlackHeight(), 1) << label;
    EXPECT_TRUE(OrderedMap::IsEnd(map.First())) << label;  // no freed node left as the smallest
    ASSERT_TRUE(map.Insert(2, Value(20))) << label;
    EXPECT_EQ(map.First()->key, 2u) << label;
    EXPECT_EQ(map.Find(2), Value(20)) << label;
    EXPECT_EQ(map.RemoveIf(2, Value(2)), nullptr) << label;  // not the value it holds
    EXPECT_EQ(map.Remove(2), Value(20)) << label;
    EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u) << label;
  }
}

TEST_F(OrderedMapTest, IteratorAdvancedBeforeRemovalWalksEveryNode) {
  OrderedMap map;
  for (uint64_t k = 1; k <= 50; ++k) ASSERT_TRUE(map.Insert(k, Value(k)));
  uint64_t expected = 1;
  for (auto* it = map.First(); !OrderedMap::IsEnd(it);) {
    auto* current = it;
    it = OrderedMap::Next(it);
    EXPECT_EQ(current->key, expected++);
    EXPECT_EQ(map.Remove(current->key), Value(current->key));
    ASSERT_GE(map.BlackHeight(), 1);
  }
  EXPECT_EQ(expected, 51u);
  EXPECT_EQ(map.Count(), 0);
}

TEST_F(OrderedMapTest, DestroyedMapReturnsItsNodes) {
  {
    OrderedMap map;
    for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(map.Insert(k, Value(k)));
  }
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u);
}

// Unload with entries left: the pool goes with the heap, and a driver-wide
// map's destructor runs only at process exit. The map forgets its nodes
// instead of walking freed memory, and the next heap's pool never sees them.
TEST_F(OrderedMapTest, MapLeftHoldingNodesAtPoolReleaseForgetsThem) {
  OrderedMap left;
  for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(left.Insert(k, Value(k)));
  OrderedMap::ReleasePool();
  EXPECT_TRUE(DebugOutputContains("OrderedMap: 40 nodes still in use at release"));
  FreeLocalHeap();
  CreateLocalHeap(3);

  left.Clear();
  EXPECT_TRUE(left.IsEmpty());
  EXPECT_TRUE(OrderedMap::IsEnd(left.First()));
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), 0u);
  // Used again, it takes fresh nodes of the new pool.
  for (uint64_t k = 0; k < 40; ++k) ASSERT_TRUE(left.Insert(k, Value(k)));
  EXPECT_GT(left.BlackHeight(), 0);
  EXPECT_EQ(OrderedMap::PoolNodesInUse(), 40u);
  left.Clear();
}

TEST_F(OrderedMapTest, InsertFailsCleanlyWhenNoNodeCanBeHad) {
  OrderedMap map;
  // Use up the current pool block so that the next node needs a new one.
  for (uint64_t key = 0; key == 0 || OrderedMap::PoolNodesInUse() % 32 != 0; ++key) {
    ASSERT_TRUE(map.Insert(key, Value(key)));
  }
  const int32_t count = map.Count();
  auto taken = ExhaustHeap();
  EXPECT_FALSE(map.Insert(1000000, Value(1)));
  EXPECT_EQ(map.Count(), count);
  EXPECT_EQ(map.Find(1000000), nullptr);
  const OrderedMap::Presence refused = map.InsertIfAbsent(1000001, Value(1));
  EXPECT_EQ(refused.existing, nullptr);
  EXPECT_FALSE(refused.inserted);
  EXPECT_EQ(map.Count(), count);
  EXPECT_EQ(map.InsertIfAbsent(3, Value(98)).existing, Value(3));  // a present key needs no node
  EXPECT_TRUE(map.Insert(3, Value(99)));  // replacing needs no node
  EXPECT_EQ(map.BlackHeight() > 0, true);
  Refill(&taken);
  EXPECT_TRUE(map.Insert(1000000, Value(1)));
  map.Clear();
}

// The map agrees with its model after a step: its count, the red-black
// rules, where iteration starts and, every 500 steps, the whole key order.
void CheckAgainstModel(const OrderedMap& map, const std::map<uint64_t, void*>& model, int step) {
  ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size())) << "step " << step;
  ASSERT_GE(map.BlackHeight(), 1) << "step " << step;
  if (model.empty()) {
    ASSERT_TRUE(OrderedMap::IsEnd(map.First())) << "step " << step;
  } else {
    ASSERT_FALSE(OrderedMap::IsEnd(map.First())) << "step " << step;
    ASSERT_EQ(map.First()->key, model.begin()->first) << "step " << step;
    ASSERT_EQ(map.First()->value, model.begin()->second) << "step " << step;
  }
  if (step % 500 != 0) return;
  std::vector<uint64_t> keys;
  for (const auto& entry : model) keys.push_back(entry.first);
  ASSERT_EQ(KeysInOrder(map), keys) << "step " << step;
}

// Random inserts, removals and look-ups against std::map, with the red-black
// rules checked after every change.
TEST_F(OrderedMapTest, MatchesStdMapOnRandomOperations) {
  OrderedMap map;
  std::map<uint64_t, void*> model;
  std::mt19937_64 rng(77);
  // A small key space makes hits, replacements and removals frequent; a few
  // extreme keys check the unsigned order.
  const uint64_t extremes[] = {0, 1, uint64_t{1} << 63, ~uint64_t{0}, (uint64_t{1} << 63) + 1};
  auto randomKey = [&]() -> uint64_t {
    if (rng() % 16 == 0) return extremes[rng() % 5];
    return (rng() % 600) * 0x0101010101ull;
  };

  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = randomKey();
    const unsigned op = static_cast<unsigned>(rng() % 10);
    if (op < 5) {
      void* value = Value(rng() % 100000);
      ASSERT_TRUE(map.Insert(key, value));
      model[key] = value;
    } else if (op < 9) {
      auto found = model.find(key);
      void* expected = found == model.end() ? nullptr : found->second;
      ASSERT_EQ(map.Remove(key), expected);
      if (found != model.end()) model.erase(found);
    } else {
      auto found = model.find(key);
      ASSERT_EQ(map.Find(key), found == model.end() ? nullptr : found->second);
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(map, model, step));
  }
  map.Clear();
}

// Insert, insert-if-absent (both forms) and removal in random order against
// std::map: every answer and, now and then, the whole contents must agree.
TEST_F(OrderedMapTest, InsertIfAbsentMatchesStdMapOnRandomOperations) {
  OrderedMap map;
  std::map<uint64_t, void*> model;
  std::mt19937_64 rng(1106);
  // A small key space makes present keys common; the extremes check that
  // the shared descent keeps the unsigned order.
  const uint64_t extremes[] = {0, 1, uint64_t{1} << 63, ~uint64_t{0}};
  auto randomKey = [&]() -> uint64_t {
    if (rng() % 16 == 0) return extremes[rng() % 4];
    return (rng() % 300) * 0x0001000100010001ull;
  };
  enum Op { kInsert, kIfAbsent, kIfAbsentLocked, kRemove };
  const Op ops[] = {kInsert, kIfAbsent, kIfAbsent, kIfAbsentLocked, kRemove, kRemove};

  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = randomKey();
    void* value = Value(rng() % 100000);
    const auto found = model.find(key);
    void* present = found == model.end() ? nullptr : found->second;
    const Op op = ops[rng() % std::size(ops)];
    switch (op) {
      case kInsert:
        ASSERT_TRUE(map.Insert(key, value));
        model[key] = value;
        break;
      case kIfAbsent:
      case kIfAbsentLocked: {
        OrderedMap::Presence answer;
        if (op == kIfAbsent) {
          answer = map.InsertIfAbsent(key, value);
        } else {
          DriverLockGuard lock;
          answer = map.InsertIfAbsentLocked(key, value);
        }
        ASSERT_EQ(answer.existing, present) << "step " << step;
        ASSERT_EQ(answer.inserted, present == nullptr) << "step " << step;
        model.emplace(key, value);  // leaves a present value as it is
        break;
      }
      case kRemove:
        ASSERT_EQ(map.Remove(key), present) << "step " << step;
        model.erase(key);
        break;
    }
    ASSERT_EQ(map.Find(key), model.count(key) ? model[key] : nullptr) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(map, model, step));
  }
  map.Clear();
}

// An owner leaving a map removes its key only while the key still holds the
// owner: a key that a newer object took over stays, with its value.
TEST_F(OrderedMapTest, RemoveIfTakesTheKeyOnlyWhileItHoldsTheValue) {
  struct Case {
    uint64_t key;
    void* value;
    bool removed;
  };
  const Case cases[] = {
      {7, Value(7), true},     // the held value
      {8, Value(9), false},    // another object's value
      {1000, Value(1000), false},  // an absent key
      {9, nullptr, false},     // null is never a stored value
  };
  for (const Case& c : cases) {
    OrderedMap map;
    for (uint64_t k = 0; k < 64; ++k) ASSERT_TRUE(map.Insert(k, Value(k)));
    EXPECT_EQ(map.RemoveIf(c.key, c.value), c.removed ? c.value : nullptr) << "key " << c.key;
    EXPECT_EQ(map.Count(), c.removed ? 63 : 64) << "key " << c.key;
    EXPECT_EQ(map.Find(c.key), c.removed || c.key >= 64 ? nullptr : Value(c.key)) << "key " << c.key;
    EXPECT_GE(map.BlackHeight(), 1) << "key " << c.key;
    map.Clear();
  }

  // Random removals, half of them with a stale value, against std::map: the
  // removal keeps the red-black rules wherever the node sits.
  OrderedMap map;
  std::map<uint64_t, void*> model;
  std::mt19937_64 rng(4242);
  for (int step = 0; step < 20000; ++step) {
    const uint64_t key = rng() % 400;
    const auto found = model.find(key);
    if (found == model.end()) {
      void* value = Value(rng() % 100000);
      ASSERT_TRUE(map.Insert(key, value));
      model[key] = value;
    } else {
      const bool stale = rng() % 2 == 0;
      void* asked = stale ? Value(100000 + key) : found->second;
      ASSERT_EQ(map.RemoveIf(key, asked), stale ? nullptr : asked) << "step " << step;
      if (!stale) model.erase(found);
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(map, model, step));
  }
  map.Clear();
}

// ---------------------------------------------------------------------------

TEST_F(IdBitmapTest, AllocatesLowestFreeIdMostSignificantBitFirst) {
  IdBitmap ids;
  ids.Init(0);
  EXPECT_TRUE(ids.IsUsed(0));  // reserved
  for (uint32_t expected = 1; expected <= 255; ++expected) ASSERT_EQ(ids.Allocate(), expected);
  EXPECT_EQ(ids.Allocate(), 0u);  // all 255 taken

  ids.Free(200);
  ids.Free(9);
  EXPECT_EQ(ids.Allocate(), 9u);
  EXPECT_EQ(ids.Allocate(), 200u);
}

TEST_F(IdBitmapTest, ShiftAndFreeRules) {
  struct Case {
    const char* name;
    uint8_t shift;
    uint32_t freed;         // value given to Free after ids 1-3 were taken
    uint32_t nextExpected;  // what Allocate returns next
  };
  const Case cases[] = {
      {"shift 16 frees id 2", 16, 0x20000, 0x20000},
      {"free of 0 is ignored", 16, 0, 0x40000},
      {"bits below the shift are ignored", 16, 0x2FFFF, 0x20000},
      {"id taken modulo 256", 16, 0x1020000, 0x20000},
      {"a multiple of 256 never frees id 0", 16, 0x1000000, 0x40000},
      {"shift 8", 8, 0x300, 0x300},
      {"free of a free id changes nothing", 0, 77, 4},
  };
  for (const auto& c : cases) {
    IdBitmap ids;
    ids.Init(c.shift);
    EXPECT_EQ(ids.Allocate(), uint32_t{1} << c.shift) << c.name;
    ids.Allocate();
    ids.Allocate();
    ids.Free(c.freed);
    EXPECT_EQ(ids.Allocate(), c.nextExpected) << c.name;
    EXPECT_TRUE(ids.IsUsed(0)) << c.name;
  }
}

TEST_F(IdBitmapTest, InitClearsEverything) {
  IdBitmap ids;
  ids.Init(0);
  for (int i = 0; i < 100; ++i) ids.Allocate();
  ids.Init(16);
  EXPECT_EQ(ids.Allocate(), 0x10000u);
  // Shifts that would push ids out of 32 bits are held at 24.
  ids.Init(40);
  EXPECT_EQ(ids.Shift(), 24);
  EXPECT_EQ(ids.Allocate(), 0x1000000u);
}

}  // namespace
}  // namespace morvane
