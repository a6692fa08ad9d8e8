// ctest-labels: runtime mainroad
#include "morvane/orlune/nodepool.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "platform/debug.h"

namespace morvane {
namespace {

// What a heap block of `size` bytes adds to LocalHeap's use right now: the
// share a charged pool must count for each node of that size in use.
uint32_t HeapShareOf(size_t size) {
  void* probe = AllocHeap(size, __FILE__, __LINE__);
  const uint32_t with = LocalHeap.CurUse();
  FreeMemory(probe);
  return with - LocalHeap.CurUse();
}

void* AllocateNode(NodePool* pool) {
  DriverLockGuard lock;
  return pool->Allocate();
}

void FreeNode(NodePool* pool, void* node) {
  DriverLockGuard lock;
  pool->Free(node);
}

// Each case starts a LocalHeap of its own; the pools' system memory goes
// with Release at the end.
class ChargedNodePoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeLocalHeap();
    FlushDeferredFrees();
  }
};

struct ChargeCase {
  uint32_t heapDebug;
  size_t nodeSize;
};

class ChargedNodePoolShareTest : public ChargedNodePoolTest, public ::testing::WithParamInterface<ChargeCase> {};

// Every node in use counts as a heap block of the node's size at the heap's
// debug level, whether it is cut from a block or reused from the free list;
// freeing gives exactly that back, and the peak is what was in use at once.
TEST_P(ChargedNodePoolShareTest, NodesInUseCountAsHeapBlocksOfTheirSize) {
  const ChargeCase c = GetParam();
  CreateLocalHeap(c.heapDebug);
  NodePool pool(c.nodeSize, "TestPool", &LocalHeap);
  const uint32_t share = HeapShareOf(c.nodeSize);
  ASSERT_GT(share, 0u);
  const uint32_t before = LocalHeap.CurUse();

  std::vector<void*> nodes;
  for (int i = 0; i < 40; ++i) nodes.push_back(AllocateNode(&pool));  // more than one block
  EXPECT_EQ(LocalHeap.CurUse(), before + 40 * share);
  for (void* node : nodes) FreeNode(&pool, node);
  EXPECT_EQ(LocalHeap.CurUse(), before);

  void* reused = AllocateNode(&pool);
  EXPECT_EQ(LocalHeap.CurUse(), before + share) << "a node from the free list counts the same";
  FreeNode(&pool, reused);
  EXPECT_EQ(LocalHeap.CurUse(), before);
  EXPECT_GE(LocalHeap.MaxUse(), before + 40 * share);
  pool.Release();
}

INSTANTIATE_TEST_SUITE_P(LevelsAndSizes, ChargedNodePoolShareTest,
                         ::testing::Values(ChargeCase{0, 8}, ChargeCase{0, 56}, ChargeCase{1, 56}, ChargeCase{2, 56},
                                           ChargeCase{3, 56}, ChargeCase{3, 136}));

// The share follows the level of the heap that is there now: a pool that
// outlives one heap counts its next nodes at the level of the new one,
// also when "HeapDebug" changes in its check bit alone or along with it.
TEST_F(ChargedNodePoolTest, ShareFollowsTheLevelOfANewHeap) {
  NodePool pool(56, "TestPool", &LocalHeap);
  for (const uint32_t heapDebug : {0u, 3u, 1u, 5u, 4u, 7u, 3u}) {
    CreateLocalHeap(heapDebug);
    const uint32_t share = HeapShareOf(56);
    const uint32_t before = LocalHeap.CurUse();
    void* node = AllocateNode(&pool);
    EXPECT_EQ(LocalHeap.CurUse(), before + share) << "HeapDebug " << heapDebug;
    FreeNode(&pool, node);
    EXPECT_EQ(LocalHeap.CurUse(), before) << "HeapDebug " << heapDebug;
    FreeLocalHeap();
  }
  CreateLocalHeap(0);  // for TearDown
  pool.Release();
}

// A chain given back in one step refunds every node in it.
TEST_F(ChargedNodePoolTest, FreeChainRefundsEveryNode) {
  CreateLocalHeap(0);
  NodePool pool(16, "TestPool", &LocalHeap);
  const uint32_t share = HeapShareOf(16);
  const uint32_t before = LocalHeap.CurUse();
  void* nodes[3];
  for (void*& node : nodes) node = AllocateNode(&pool);
  ASSERT_EQ(LocalHeap.CurUse(), before + 3 * share);
  // Linked through their first pointer, first to last.
  *static_cast<void**>(nodes[0]) = nodes[1];
  *static_cast<void**>(nodes[1]) = nodes[2];
  {
    DriverLockGuard lock;
    pool.FreeChain(nodes[0], nodes[2], 3);
  }
  EXPECT_EQ(LocalHeap.CurUse(), before);
  EXPECT_EQ(pool.NodesInUse(), 0u);
  pool.Release();
}

// Nodes given back one by one and as chains, between takings from the free
// list and from fresh blocks: after every step the heap's use is the share
// of exactly the nodes still in use, at each level the heap may have.
TEST_F(ChargedNodePoolTest, UseFollowsTheNodesInUseThroughMixedTakingAndGivingBack) {
  for (const uint32_t heapDebug : {0u, 1u, 3u}) {
    CreateLocalHeap(heapDebug);
    NodePool pool(56, "TestPool", &LocalHeap);
    const uint32_t share = HeapShareOf(56);
    const uint32_t before = LocalHeap.CurUse();
    std::vector<void*> inUse;
    const auto expectUse = [&](const char* step) {
      EXPECT_EQ(LocalHeap.CurUse(), before + uint32_t(inUse.size()) * share) << step << ", HeapDebug " << heapDebug;
      EXPECT_EQ(pool.NodesInUse(), inUse.size()) << step << ", HeapDebug " << heapDebug;
    };
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 20; ++i) inUse.push_back(AllocateNode(&pool));  // crosses a block now and then
      expectUse("taken");
      for (int i = 0; i < 7; ++i) {
        FreeNode(&pool, inUse.back());
        inUse.pop_back();
      }
      expectUse("given back one by one");
      void* first = inUse[inUse.size() - 5];
      for (size_t i = inUse.size() - 5; i + 1 < inUse.size(); ++i) *static_cast<void**>(inUse[i]) = inUse[i + 1];
      {
        DriverLockGuard lock;
        pool.FreeChain(first, inUse.back(), 5);
      }
      inUse.resize(inUse.size() - 5);
      expectUse("given back as a chain");
    }
    for (void* node : inUse) FreeNode(&pool, node);
    inUse.clear();
    expectUse("all given back");
    pool.Release();
    FreeLocalHeap();
  }
  CreateLocalHeap(0);  // for TearDown
}

// A heap made anew while nodes are in use counts them at its own level, as
// if they had been taken from it: giving back old and new nodes in any
// order leaves exactly the share of those still in use, down to the use
// the heap had without them.
struct RenewCase {
  uint32_t fromDebug, toDebug;
  bool emptiedFirst;  // FreeLocalHeap (unload) before the new heap
};

class ChargedNodePoolRenewTest : public ChargedNodePoolTest, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(ChargedNodePoolRenewTest, NodesInUseAcrossANewHeapCountInItAndRefundExactly) {
  const RenewCase c = GetParam();
  CreateLocalHeap(c.fromDebug);
  NodePool pool(56, "TestPool", &LocalHeap);
  std::vector<void*> old;
  for (int i = 0; i < 3; ++i) old.push_back(AllocateNode(&pool));
  if (c.emptiedFirst) FreeLocalHeap();
  CreateLocalHeap(c.toDebug);
  const uint32_t share = HeapShareOf(56);
  EXPECT_EQ(LocalHeap.CurUse(), 3 * share) << "the nodes still in use, at the new level";
  EXPECT_GE(LocalHeap.MaxUse(), 3 * share);

  void* fresh = AllocateNode(&pool);
  EXPECT_EQ(LocalHeap.CurUse(), 4 * share);
  FreeNode(&pool, old[0]);
  FreeNode(&pool, old[1]);
  EXPECT_EQ(LocalHeap.CurUse(), 2 * share) << "one old and one new node left";
  FreeNode(&pool, fresh);
  FreeNode(&pool, old[2]);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  EXPECT_EQ(pool.NodesInUse(), 0u);
  pool.Release();
}

INSTANTIATE_TEST_SUITE_P(Levels, ChargedNodePoolRenewTest,
                         ::testing::Values(RenewCase{0, 3, false}, RenewCase{3, 1, false}, RenewCase{1, 0, true},
                                           RenewCase{2, 3, true}));

}  // namespace
}  // namespace morvane
