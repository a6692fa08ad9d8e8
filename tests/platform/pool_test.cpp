// ctest-labels: platform
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/pool.h"
#include "tests/platform/platform_test_util.h"

namespace platform {
namespace {

using platform::testing::BreakCapture;
using platform::testing::LogCapture;

// Each test uses tags of its own and looks at what its own calls added to
// the counts (the counts live as long as the process).
class CountsSince {
 public:
  // The baseline is read here, so the object has to exist before the calls under test. Whatever
  // the tag counted earlier in the process is subtracted out.
  explicit CountsSince(uint32_t tag) : tag_(tag), base_(GetPoolTagStats(tag)) {}
  PoolTagStats Now() const {
    const PoolTagStats now = GetPoolTagStats(tag_);
    // The differences are filled in by position, so their order must match the order of the
    // members in PoolTagStats.
    return {now.allocations - base_.allocations, now.frees - base_.frees, now.blocksInUse - base_.blocksInUse,
            now.bytesInUse - base_.bytesInUse, now.failures - base_.failures};
  }

 private:
  uint32_t tag_;
  PoolTagStats base_;
};

TEST(Pool, BlocksAreAlignedUsableAndCounted) {
  const uint32_t tag = PoolTag("tAln");
  const CountsSince counts(tag);
  // 15, 16 and 17 straddle the 16-byte alignment, and 0 must still give a real block of its own.
  const size_t sizes[] = {0, 1, 15, 16, 17, 72, 4096, 100'000};
  std::vector<void*> blocks;
  uint64_t bytes = 0;
  for (size_t size : sizes) {
    // Odd sizes (1, 15, 17) go to the paged pool and even ones to the non-paged pool. Both add to
    // the same tag's counts.
    void* block = ExAllocatePoolWithTag(size % 2 ? PoolType::Paged : PoolType::NonPaged, size, tag);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    // Fills the block up to its last requested byte. The frees below also check that such a full
    // write is legal.
    std::memset(block, 0x5A, size);
    blocks.push_back(block);
    bytes += size;
  }
  PoolTagStats stats = counts.Now();
  // The zero-size block counts as an allocation but adds no bytes: 8 blocks, 104217 bytes in all.
  EXPECT_EQ(stats.allocations, std::size(sizes));
  EXPECT_EQ(stats.blocksInUse, std::size(sizes));
  EXPECT_EQ(stats.bytesInUse, bytes);
  EXPECT_EQ(stats.frees, 0u);

  for (void* block : blocks) ExFreePoolWithTag(block, tag);
  stats = counts.Now();
  EXPECT_EQ(stats.frees, std::size(sizes));
  EXPECT_EQ(stats.blocksInUse, 0u);
  EXPECT_EQ(stats.bytesInUse, 0u);
}

TEST(Pool, TagsAreCountedApartAndLeaksReported) {
  const uint32_t a = PoolTag("tLkA");
  const uint32_t b = PoolTag("tLkB");
  // x stays allocated across the leak report while y is freed before it, so the report must name
  // the first tag and not the second.
  void* x = ExAllocatePoolWithTag(PoolType::NonPaged, 10, a);
  void* y = ExAllocatePoolWithTag(PoolType::NonPaged, 20, b);
  EXPECT_EQ(GetPoolTagStats(a).bytesInUse, 10u);
  EXPECT_EQ(GetPoolTagStats(b).bytesInUse, 20u);
  ExFreePoolWithTag(y, b);
  {
    LogCapture log;
    // A lower bound, because blocks left by other tests in this process may be reported as well.
    EXPECT_GE(ReportPoolLeaks(), 1u);
    EXPECT_EQ(log.CountContaining("tLkA"), 1u);
    EXPECT_EQ(log.CountContaining("tLkB"), 0u);
  }
  ExFreePoolWithTag(x, a);
  EXPECT_EQ(GetPoolTagStats(PoolTag("tNon")).allocations, 0u);
}

TEST(Pool, InjectedFailureHitsTheChosenAllocationOnce) {
  const uint32_t tag = PoolTag("tInj");
  const uint32_t other = PoolTag("tOth");
  const CountsSince counts(tag);
  // The number is how many matching allocations still succeed first: with 2, the third one with
  // this tag fails.
  InjectPoolFailure(2, tag);
  std::vector<void*> blocks;
  blocks.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, 8, other));  // not counted
  blocks.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, 8, tag));    // 0
  blocks.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, 8, tag));    // 1
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, 8, tag), nullptr);  // 2
  blocks.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, 8, tag));    // injection is over
  for (void* block : blocks) EXPECT_NE(block, nullptr);
  EXPECT_EQ(counts.Now().failures, 1u);
  // Of four attempts with this tag three succeeded. The failed one goes to failures and not to
  // allocations.
  EXPECT_EQ(counts.Now().allocations, 3u);

  InjectPoolFailure(0);  // any tag, the next call
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::Paged, 8, other), nullptr);
  InjectPoolFailure(0, tag);
  // A negative number cancels the failure armed on the line before, so the next allocation must
  // succeed.
  InjectPoolFailure(-1);  // switched off again
  blocks.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, 8, tag));
  EXPECT_NE(blocks.back(), nullptr);

  // The first block carries the other tag and must be freed with it. The remaining four belong to
  // tag.
  ExFreePoolWithTag(blocks[0], other);
  for (size_t i = 1; i < blocks.size(); ++i) ExFreePoolWithTag(blocks[i], tag);
  EXPECT_EQ(counts.Now().blocksInUse, 0u);
}

TEST(Pool, ImpossibleSizeFails) {
  const uint32_t tag = PoolTag("tBig");
  const CountsSince counts(tag);
  // Sizes so close to SIZE_MAX would wrap to a small number once bookkeeping bytes are added. Each
  // must come back as a counted failure.
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, SIZE_MAX, tag), nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PoolType::NonPaged, SIZE_MAX - 20, tag), nullptr);
  EXPECT_EQ(counts.Now().failures, 2u);
  EXPECT_EQ(counts.Now().blocksInUse, 0u);
}

// Frees the pool must survive, each with what it must report.
TEST(Pool, HostileFreesAreReportedNotFatal) {
  // Both captures last for the whole test, so log matches and breaks add up from step to step.
  LogCapture log;
  BreakCapture breaks;
  const uint32_t tag = PoolTag("tBad");
  const CountsSince counts(tag);
  const CountsSince wrongCounts(PoolTag("tWrg"));

  ExFreePoolWithTag(nullptr, tag);
  EXPECT_EQ(log.CountContaining("null block"), 1u);
  EXPECT_EQ(breaks.Breaks(), 0);

  // Wrong tag: reported, and still counted against the tag that owns it.
  void* block = ExAllocatePoolWithTag(PoolType::NonPaged, 32, tag);
  // The block is really released here, so it must not be freed again with its own tag.
  ExFreePoolWithTag(block, PoolTag("tWrg"));
  EXPECT_EQ(log.CountContaining("freed with tag tWrg"), 1u);
  EXPECT_EQ(counts.Now().blocksInUse, 0u);
  EXPECT_EQ(counts.Now().frees, 1u);
  EXPECT_EQ(wrongCounts.Now().frees, 0u);

  // A write one byte past the end damages the guard.
  auto* bytes = static_cast<uint8_t*>(ExAllocatePoolWithTag(PoolType::NonPaged, 24, tag));
  // The valid indexes are 0 to 23, so this changes the first byte behind the block.
  bytes[24] = 0;
  ExFreePoolWithTag(bytes, tag);
  EXPECT_EQ(log.CountContaining("damaged"), 1u);
  // This total covers all steps so far: neither the null block nor the wrong tag caused a break.
  EXPECT_EQ(breaks.Breaks(), 1);
  EXPECT_EQ(counts.Now().blocksInUse, 0u);

  // Memory that never came from the pool, aligned and not.
  alignas(16) uint8_t foreign[64] = {};
  // The first pointer is 16-byte aligned with 32 zeroed bytes of the array before it. The second
  // is one byte off alignment. Each adds one break to the earlier one, which makes 3.
  ExFreePoolWithTag(foreign + 32, tag);
  ExFreePoolWithTag(foreign + 33, tag);
  EXPECT_EQ(log.CountContaining("not a"), 2u);
  EXPECT_EQ(breaks.Breaks(), 3);
}

TEST(Pool, ConcurrentUseKeepsTheCountsExact) {
  // Being a constant, the tag can be used in the thread's lambda without a capture, like kBlocks.
  constexpr uint32_t tag = PoolTag("tThr");
  const CountsSince counts(tag);
  constexpr int kThreads = 4;
  constexpr int kBlocks = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      std::vector<void*> mine;
      for (int n = 0; n < kBlocks; ++n) {
        mine.push_back(ExAllocatePoolWithTag(PoolType::NonPaged, size_t(n % 64), tag));
        // Frees every third block at once, 666 of 2000, so that frees in one thread overlap
        // allocations in others. The other 1334 go after the loop.
        if (n % 3 == 2) {
          ExFreePoolWithTag(mine.back(), tag);
          mine.pop_back();
        }
      }
      for (void* block : mine) ExFreePoolWithTag(block, tag);
    });
  }
  // The counts are final once all threads have ended, so the join comes before reading them.
  for (auto& t : threads) t.join();
  const PoolTagStats stats = counts.Now();
  EXPECT_EQ(stats.allocations, uint64_t(kThreads) * kBlocks);
  EXPECT_EQ(stats.frees, uint64_t(kThreads) * kBlocks);
  EXPECT_EQ(stats.blocksInUse, 0u);
  EXPECT_EQ(stats.bytesInUse, 0u);
}

}  // namespace
}  // namespace platform
