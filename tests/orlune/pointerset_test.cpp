// ctest-labels: runtime mainroad
#include "morvane/orlune/pointerset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "platform/debug.h"
#include "platform/pool.h"

namespace morvane {
namespace {

constexpr uint32_t kTag = platform::PoolTag("HLVD");

uint64_t PoolBlocksInUse() { return platform::GetPoolTagStats(kTag).blocksInUse; }

// Addresses as heap objects have them: 16-byte aligned, close together.
const void* Address(uint64_t n) { return reinterpret_cast<const void*>(uintptr_t(0x7f0000100000ull + n * 16)); }

// The set against std::set under random inserts and removals of a small
// range of addresses, so that runs of neighbours, wrap-around at the table's
// end and removals from the middle of a run all happen often.
void ChurnAgainstModel(PointerSet* set, uint64_t range, int steps, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<const void*> model;
  for (int step = 0; step < steps; ++step) {
    const void* address = Address(rng() % range);
    if (rng() % 2) {
      ASSERT_TRUE(set->Insert(address));
      model.insert(address);
    } else {
      ASSERT_EQ(set->Remove(address), model.erase(address) == 1) << "step " << step;
    }
    ASSERT_EQ(set->Count(), int32_t(model.size())) << "step " << step;
    // Every member stays reachable after a removal shifted its run.
    for (const void* member : model) ASSERT_TRUE(set->Contains(member)) << "step " << step;
  }
  for (uint64_t n = 0; n < range; ++n) EXPECT_EQ(set->Contains(Address(n)), model.count(Address(n)) == 1);
}

TEST(PointerSetTest, MembershipFollowsInsertAndRemove) {
  PointerSet set;
  struct Step {
    const char* what;
    bool insert;  // else remove
    const void* address;
    bool result;
    int32_t count;
  };
  const Step steps[] = {
      {"null is never a member", true, nullptr, false, 0},
      {"first insert", true, Address(1), true, 1},
      {"second insert of the same address", true, Address(1), true, 1},
      {"another address", true, Address(2), true, 2},
      {"removing an absent address", false, Address(3), false, 2},
      {"removing null", false, nullptr, false, 2},
      {"removing a member", false, Address(1), true, 1},
      {"removing it again", false, Address(1), false, 1},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.insert ? set.Insert(step.address) : set.Remove(step.address), step.result) << step.what;
    EXPECT_EQ(set.Count(), step.count) << step.what;
  }
  EXPECT_FALSE(set.Contains(nullptr));
  EXPECT_FALSE(set.Contains(Address(1)));
  EXPECT_TRUE(set.Contains(Address(2)));
  set.Clear();
  EXPECT_EQ(set.Count(), 0);
  EXPECT_FALSE(set.Contains(Address(2)));
}

// A member inserted again when the next new one would make the table grow:
// it is found, and the table neither grows nor counts it twice.
TEST(PointerSetTest, InsertingAMemberAgainAtTheGrowthThresholdChangesNothing) {
  PointerSet set;
  const int32_t atThreshold = int32_t(PointerSet::kInlineSlots / 2);
  for (int32_t n = 1; n <= atThreshold; ++n) ASSERT_TRUE(set.Insert(Address(uint64_t(n))));
  for (int32_t n = 1; n <= atThreshold; ++n) EXPECT_TRUE(set.Insert(Address(uint64_t(n)))) << n;
  EXPECT_EQ(set.Count(), atThreshold);
  EXPECT_EQ(set.Capacity(), PointerSet::kInlineSlots);
  // The next new one grows the table and every member is still there.
  EXPECT_TRUE(set.Insert(Address(uint64_t(atThreshold + 1))));
  EXPECT_EQ(set.Capacity(), 2 * PointerSet::kInlineSlots);
  for (int32_t n = 1; n <= atThreshold + 1; ++n) EXPECT_TRUE(set.Contains(Address(uint64_t(n)))) << n;
  set.Clear();
}

TEST(PointerSetTest, ChurnInTheInlineTableMatchesTheModel) {
  PointerSet set;
  // At most 40 addresses: the table stays the one inside the set.
  ChurnAgainstModel(&set, 40, 20000, 1);
  EXPECT_EQ(set.Capacity(), PointerSet::kInlineSlots);
  set.Clear();
}

TEST(PointerSetTest, GrowsInSystemMemoryAndClearGivesItBack) {
  const uint64_t blocksBefore = PoolBlocksInUse();
  {
    PointerSet set;
    for (uint64_t n = 0; n < 5000; ++n) ASSERT_TRUE(set.Insert(Address(n * 3)));
    EXPECT_EQ(set.Count(), 5000);
    EXPECT_GE(set.Capacity(), 10000u);
    EXPECT_EQ(PoolBlocksInUse(), blocksBefore + 1) << "one table at a time, the old one freed on growth";
    for (uint64_t n = 0; n < 15000; ++n) ASSERT_EQ(set.Contains(Address(n)), n % 3 == 0) << n;
    // Removed in a shuffled order, the rest stay members.
    std::vector<uint64_t> order(5000);
    for (uint64_t n = 0; n < order.size(); ++n) order[n] = n * 3;
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(set.Remove(Address(order[i])));
      if (i % 500 == 0) {
        for (size_t j = i + 1; j < order.size(); ++j) ASSERT_TRUE(set.Contains(Address(order[j])));
      }
    }
    EXPECT_EQ(set.Count(), 0);
    ChurnAgainstModel(&set, 600, 4000, 2);
    set.Clear();
    EXPECT_EQ(set.Capacity(), PointerSet::kInlineSlots);
    EXPECT_EQ(PoolBlocksInUse(), blocksBefore);
    // Usable again after the clear.
    ASSERT_TRUE(set.Insert(Address(7)));
    EXPECT_TRUE(set.Contains(Address(7)));
    set.Clear();
  }
}

TEST(PointerSetTest, AFailedGrowthLeavesTheSetAsItWas) {
  platform::SetBreakHandler([] {});
  platform::SetDbgPrintSink([](const char*) {});
  PointerSet set;
  const size_t half = PointerSet::kInlineSlots / 2;
  for (uint64_t n = 0; n < half; ++n) ASSERT_TRUE(set.Insert(Address(n)));
  platform::InjectPoolFailure(0, kTag);
  EXPECT_FALSE(set.Insert(Address(1000)));
  platform::InjectPoolFailure(-1);
  EXPECT_EQ(set.Count(), int32_t(half));
  EXPECT_FALSE(set.Contains(Address(1000)));
  for (uint64_t n = 0; n < half; ++n) EXPECT_TRUE(set.Contains(Address(n)));
  // A member already present needs no room.
  EXPECT_TRUE(set.Insert(Address(0)));
  EXPECT_TRUE(set.Insert(Address(1000)));
  EXPECT_EQ(set.Count(), int32_t(half) + 1);
  set.Clear();
  platform::SetDbgPrintSink({});
  platform::SetBreakHandler({});
}

TEST(PointerSetTest, FindFirstAndForEachSeeEveryMemberOnce) {
  PointerSet set;
  std::vector<const void*> inserted;
  for (uint64_t n = 0; n < 100; ++n) {
    inserted.push_back(Address(n * 5));
    ASSERT_TRUE(set.Insert(inserted.back()));
  }
  std::vector<const void*> seen;
  set.ForEach([&seen](const void* member) { seen.push_back(member); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, inserted);
  EXPECT_EQ(set.FindFirst([](const void* member) { return member == Address(250); }), Address(250));
  EXPECT_EQ(set.FindFirst([](const void*) { return false; }), nullptr);
  set.Clear();
}

}  // namespace
}  // namespace morvane
