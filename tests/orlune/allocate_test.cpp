// ctest-labels: runtime mainroad
#include "morvane/orlune/allocate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "morvane/orlune/lock.h"
#include "platform/debug.h"
#include "platform/irql.h"
#include "platform/pool.h"

namespace morvane {
namespace {

constexpr uint32_t kTag = platform::PoolTag("HLVD");

// Debug header bytes in front of the caller's address, by level.
constexpr size_t kDebugHeader[4] = {8, 24, 8, 32};

const uint8_t* BlockOf(const void* p, uint32_t heapDebug) {
  return static_cast<const uint8_t*>(p) - 16 - kDebugHeader[heapDebug & 3];
}

std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}
std::string Hex(const void* p) { return Hex(reinterpret_cast<uintptr_t>(p), 16); }

uint64_t PoolBlocksInUse() { return platform::GetPoolTagStats(kTag).blocksInUse; }

// Collects what reaches the kernel debugger (without the "MORVANE " prefix
// and the line feed) and counts debug breaks instead of stopping.
class DebugCapture {
 public:
  DebugCapture() {
    platform::SetDbgPrintSink([this](const char* line) {
      std::string text(line);
      if (text.rfind("MORVANE ", 0) == 0) text.erase(0, 8);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    });
    platform::SetBreakHandler([this] { breaks_.fetch_add(1); });
  }
  ~DebugCapture() {
    platform::SetDbgPrintSink({});
    platform::SetBreakHandler({});
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    breaks_ = 0;
  }
  bool Has(const std::string& text) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  bool HasPrefix(const std::string& prefix) {
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int Breaks() const { return breaks_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<int> breaks_{0};
};

// A fresh LocalHeap at the given "HeapDebug" value; at the end every pool
// block the heap took is given back.
class HeapTest : public ::testing::Test {
 protected:
  void StartHeap(uint32_t heapDebug) {
    heapDebug_ = heapDebug;
    poolBlocksAtStart_ = PoolBlocksInUse();
    CreateLocalHeap(heapDebug);
    debug_.Clear();
  }
  void TearDown() override {
    FreeLocalHeap();
    FlushDeferredFrees();
    EXPECT_EQ(PoolBlocksInUse(), poolBlocksAtStart_);
  }

  uint32_t heapDebug_ = 0;
  uint64_t poolBlocksAtStart_ = 0;
  DebugCapture debug_;
};

// --- "HeapDebug" values: headers and report texts --------------------------

struct LevelCase {
  uint32_t heapDebug;
  uint32_t smallWords;  // 100 bytes
  uint32_t largeWords;  // 1000 bytes
};

class HeapLevelTest : public HeapTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(HeapLevelTest, ReportListsEachLeakOnceWithTheLevelsDetails) {
  const LevelCase c = GetParam();
  StartHeap(c.heapDebug);
  const int smallLine = __LINE__ + 1;
  void* small = AllocHeap(100, __FILE__, smallLine);
  const int largeLine = __LINE__ + 1;
  void* large = AllocHeap(1000, __FILE__, largeLine);
  ASSERT_TRUE(small && large);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 16, 0u);

  const uint32_t used = c.smallWords + c.largeWords;
  auto leakLine = [&](uint32_t words, const void* p, int line) {
    std::string text = "  " + std::to_string(words) + " words at " + Hex(BlockOf(p, c.heapDebug));
    if (c.heapDebug & 1) text += std::string(" (file ") + __FILE__ + ", line " + std::to_string(line) + ")";
    return text;
  };
  std::vector<std::string> expected = {"LocalHeap: maxUse = " + Hex(used, 8) + ", curUse = " + Hex(used, 8)};
  std::vector<std::string> summary = expected;
  if (c.heapDebug != 0) {
    // The chunk's use counts the 1030 words of the carve block behind the small block.
    summary.push_back("LocalHeap: Size = 00080000, used = " + Hex(1030 + c.largeWords, 8));
    expected = summary;
    expected.push_back("LocalHeap: Memory leaks detected");
    expected.push_back(leakLine(c.smallWords, small, smallLine));
    expected.push_back(leakLine(c.largeWords, large, largeLine));
  }
  ReportHeap(false);
  EXPECT_EQ(debug_.Lines(), expected);

  // Listed once: a second report shows the figures only.
  debug_.Clear();
  ReportHeap(false);
  EXPECT_EQ(debug_.Lines(), summary);

  // With `all` every block again.
  debug_.Clear();
  ReportHeap(true);
  EXPECT_EQ(debug_.Lines(), expected);
  EXPECT_EQ(debug_.Breaks(), 0);

  FreeMemory(small);
  FreeMemory(large);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  EXPECT_EQ(LocalHeap.MaxUse(), used);
}

INSTANTIATE_TEST_SUITE_P(EveryHeapDebug, HeapLevelTest,
                         ::testing::Values(LevelCase{0, 32, 256}, LevelCase{1, 36, 260}, LevelCase{2, 32, 256},
                                           LevelCase{3, 40, 264}, LevelCase{4, 32, 256}, LevelCase{5, 36, 260},
                                           LevelCase{6, 32, 256}, LevelCase{7, 40, 264}),
                         [](const auto& info) { return "HeapDebug" + std::to_string(info.param.heapDebug); });

TEST_F(HeapTest, ReportWithoutAllListsOnlyNewLeaks) {
  StartHeap(1);
  void* first = AllocHeap(10, __FILE__, __LINE__);
  ReportHeap(false);
  const int line = __LINE__ + 1;
  void* second = AllocHeap(10, __FILE__, line);
  debug_.Clear();
  ReportHeap(false);
  auto lines = debug_.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "LocalHeap: Memory leaks detected");
  EXPECT_EQ(lines[3],
            "  14 words at " + Hex(BlockOf(second, 1)) + " (file " + __FILE__ + ", line " + std::to_string(line) + ")");
  FreeMemory(first);
  FreeMemory(second);
}

// --- Size classes and reuse --------------------------------------------------

struct SizeCase {
  uint32_t heapDebug;
  size_t bytes;
  uint32_t words;
  int sizeClass;  // -1: large
};

class HeapSizeTest : public HeapTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(HeapSizeTest, RequestLandsInItsClass) {
  const SizeCase c = GetParam();
  StartHeap(c.heapDebug);
  void* p = AllocHeap(c.bytes, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  const HeapBlockInfo info = DescribeHeapBlock(p);
  EXPECT_EQ(info.words, c.words);
  EXPECT_EQ(info.sizeClass, c.sizeClass);
  EXPECT_TRUE(info.allocated);
  // The caller owns every byte it asked for.
  std::memset(p, 0x5A, c.bytes);
  FreeMemory(p);
  EXPECT_TRUE(debug_.Lines().empty());
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Edges, HeapSizeTest,
                         ::testing::Values(SizeCase{0, 8, 8, 0}, SizeCase{0, 0, 6, 0}, SizeCase{0, 232, 64, 7},
                                           SizeCase{0, 233, 66, -1}, SizeCase{1, 216, 64, 7}, SizeCase{1, 217, 66, -1},
                                           SizeCase{3, 200, 64, 7}, SizeCase{3, 201, 66, -1}, SizeCase{3, 1, 16, 1},
                                           SizeCase{0, 100000, 25006, -1}));

TEST_F(HeapTest, FreedSmallBlockIsHandedOutAgainZeroed) {
  StartHeap(0);
  auto* p = static_cast<uint8_t*>(AllocHeap(40, __FILE__, __LINE__));
  std::memset(p, 0xAB, 40);
  FreeMemory(p);
  auto* q = static_cast<uint8_t*>(AllocHeap(30, __FILE__, __LINE__));  // same class (16 words)
  ASSERT_EQ(q, p);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(q[i], 0) << i;
  FreeMemory(q);
}

// The maximum use is the highest current use reached so far: blocks and
// charges both raise it to each new peak, and it stays when the use falls
// back or climbs again below the peak.
TEST_F(HeapTest, MaximumUseKeepsEveryNewPeakOfBlocksAndCharges) {
  StartHeap(0);
  ASSERT_EQ(LocalHeap.CurUse(), 0u);
  ASSERT_EQ(LocalHeap.MaxUse(), 0u);
  void* small = AllocHeap(100, __FILE__, __LINE__);  // 32 words
  void* large = AllocHeap(1000, __FILE__, __LINE__);  // 256 words
  ASSERT_TRUE(small && large);
  EXPECT_EQ(LocalHeap.MaxUse(), 288u);
  FreeMemory(large);
  EXPECT_EQ(LocalHeap.CurUse(), 32u);
  EXPECT_EQ(LocalHeap.MaxUse(), 288u);
  struct Step {
    bool charge;
    uint32_t words;
    uint32_t cur, max;
  };
  const Step steps[] = {{true, 200, 232, 288}, {true, 56, 288, 288}, {true, 1, 289, 289},
                        {false, 100, 189, 289}, {true, 150, 339, 339}, {false, 307, 32, 339}};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << (step.charge ? "charge " : "refund ") << step.words);
    {
      DriverLockGuard lock;
      if (step.charge)
        LocalHeap.ChargeLocked(step.words);
      else
        LocalHeap.RefundLocked(step.words);
    }
    EXPECT_EQ(LocalHeap.CurUse(), step.cur);
    EXPECT_EQ(LocalHeap.MaxUse(), step.max);
  }
  FreeMemory(small);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  EXPECT_EQ(LocalHeap.MaxUse(), 339u);
}

// A slot of every class is cleared whole for its next holder: the largest
// request of the class, filled to its last byte and freed, comes back as the
// next block of that class with every byte zero, at each header size.
class HeapClassZeroTest : public HeapTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HeapClassZeroTest, ReusedSlotOfEveryClassComesBackZeroed) {
  StartHeap(GetParam());
  const size_t extra = heap_detail::kRequestExtra[GetParam() & kHeapDebugLevelMask];
  for (int k = 0; k < Heap::kSizeClasses; ++k) {
    const size_t slot = 32 * size_t(k + 1);
    if (slot < 16 + extra + 1) continue;  // the debug header alone fills the slot
    const size_t largest = slot - 16 - extra;
    SCOPED_TRACE(::testing::Message() << "class " << k << ", " << largest << " bytes");
    auto* p = static_cast<uint8_t*>(AllocHeap(largest, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(DescribeHeapBlock(p).sizeClass, k);
    std::memset(p, 0xAB, largest);
    FreeMemory(p);
    auto* q = static_cast<uint8_t*>(AllocHeap(largest, __FILE__, __LINE__));
    ASSERT_EQ(q, p);
    for (size_t i = 0; i < largest; ++i) ASSERT_EQ(q[i], 0) << "byte " << i;
    FreeMemory(q);
  }
  EXPECT_EQ(debug_.Breaks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, HeapClassZeroTest, ::testing::Values(0u, 1u, 3u));

// Memory kept outside the heap (the node pools) counts as the heap block of
// its size would: the words RequestWords gives for the level CreateLocalHeap
// set are those a real block adds, at each level one after the other.
TEST_F(HeapTest, ChargeCountsAsTheHeapBlockOfItsSizeAtEveryLevel) {
  StartHeap(0);
  for (uint32_t heapDebug : {1u, 3u, 2u, kHeapDebugCheck | 1u, 0u}) {
    CreateLocalHeap(heapDebug);  // the heap before holds no blocks: made anew
    for (size_t n : {size_t(1), size_t(24), size_t(100), size_t(232), size_t(1000)}) {
      SCOPED_TRACE(::testing::Message() << "HeapDebug " << heapDebug << ", " << n << " bytes");
      const uint32_t before = LocalHeap.CurUse();
      void* block = AllocHeap(n, __FILE__, __LINE__);
      ASSERT_NE(block, nullptr);
      const uint32_t blockWords = LocalHeap.CurUse() - before;
      FreeMemory(block);
      const uint32_t words = 3 * heap_detail::RequestWords(n, heap_detail::Level());
      {
        DriverLockGuard lock;
        LocalHeap.ChargeLocked(words);
      }
      EXPECT_EQ(LocalHeap.CurUse(), before + 3 * blockWords);
      EXPECT_GE(LocalHeap.MaxUse(), LocalHeap.CurUse());
      {
        DriverLockGuard lock;
        LocalHeap.RefundLocked(words);
      }
      EXPECT_EQ(LocalHeap.CurUse(), before);
    }
  }
}

TEST_F(HeapTest, FreedLargeBlocksMergeSoTheWholeHeapIsUsableAgain) {
  StartHeap(0);
  std::vector<void*> blocks;
  while (void* p = AllocHeap(5000, __FILE__, __LINE__)) blocks.push_back(p);
  ASSERT_GT(blocks.size(), 90u);
  EXPECT_EQ(AllocHeap(400000, __FILE__, __LINE__), nullptr);
  // Every other one first, then the rest: merges with both neighbours.
  for (size_t i = 0; i < blocks.size(); i += 2) FreeMemory(blocks[i]);
  for (size_t i = 1; i < blocks.size(); i += 2) FreeMemory(blocks[i]);
  void* big = AllocHeap(500000, __FILE__, __LINE__);
  EXPECT_NE(big, nullptr);
  FreeMemory(big);
  EXPECT_TRUE(debug_.Lines().empty());
}

// --- Damage and illegal releases ---------------------------------------------

TEST_F(HeapTest, LargeDoubleFreeAtLevel3IsReportedAsAlreadyFreed) {
  StartHeap(3);
  void* keep = AllocHeap(2000, __FILE__, __LINE__);  // no free neighbour in front
  void* p = AllocHeap(2000, __FILE__, __LINE__);
  void* behind = AllocHeap(2000, __FILE__, __LINE__);
  FreeMemory(p);
  EXPECT_TRUE(debug_.Lines().empty());
  FreeMemory(p);
  EXPECT_TRUE(debug_.Has("Freeing already freed block at " + Hex(p)));
  EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr=" + Hex(BlockOf(p, 3)) + ", size="));
  EXPECT_GE(debug_.Breaks(), 1);
  // The heap goes on.
  void* again = AllocHeap(2000, __FILE__, __LINE__);
  EXPECT_EQ(again, p);
  FreeMemory(again);
  FreeMemory(keep);
  FreeMemory(behind);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

TEST_F(HeapTest, LargeDoubleFreeAtLevel0IsAnIllegalFree) {
  StartHeap(0);
  void* p = AllocHeap(3000, __FILE__, __LINE__);
  FreeMemory(p);
  FreeMemory(p);
  EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr=" + Hex(BlockOf(p, 0)) + ", size="));
  EXPECT_EQ(debug_.Breaks(), 1);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

TEST_F(HeapTest, SmallDoubleFreeIsAnIllegalFreeAndLeavesTheCountsAlone) {
  StartHeap(0);
  void* p = AllocHeap(24, __FILE__, __LINE__);  // 48 bytes with headers: 12 words
  FreeMemory(p);
  FreeMemory(p);
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"Illegal Free: adr=" + Hex(BlockOf(p, 0)) + ", size=0000000C"});
  EXPECT_EQ(debug_.Breaks(), 1);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  // The free list holds the block once: two allocations get two blocks.
  void* a = AllocHeap(24, __FILE__, __LINE__);
  void* b = AllocHeap(24, __FILE__, __LINE__);
  EXPECT_NE(a, b);
  FreeMemory(a);
  FreeMemory(b);
}

// A heap of its own (an application's pool) takes its small blocks back on
// the short release path too: the block returns to that heap's free list
// and counters, never to LocalHeap's, and a second release of it is refused
// as an illegal free that leaves the counts alone.
TEST_F(HeapTest, SmallBlocksOfAnOwnHeapGoBackToThatHeap) {
  StartHeap(0);
  Heap own;
  ASSERT_TRUE(own.Recreate(nullptr, 64 * 1024, true));
  auto* p = static_cast<uint8_t*>(own.Alloc(40, __FILE__, __LINE__));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 40);
  const uint32_t ownUse = own.CurUse();
  EXPECT_GT(ownUse, 0u);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  FreeMemory(p);
  EXPECT_EQ(own.CurUse(), 0u);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  void* local = AllocHeap(40, __FILE__, __LINE__);
  EXPECT_NE(local, p) << "LocalHeap handed out the own heap's block";
  FreeMemory(local);

  auto* q = static_cast<uint8_t*>(own.Alloc(30, __FILE__, __LINE__));  // same class (16 words)
  ASSERT_EQ(q, p);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(q[i], 0) << i;
  FreeMemory(q);
  FreeMemory(q);
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"Illegal Free: adr=" + Hex(BlockOf(q, 0)) + ", size=0000000E"});
  EXPECT_EQ(debug_.Breaks(), 1);
  EXPECT_EQ(own.CurUse(), 0u);
  void* a = own.Alloc(30, __FILE__, __LINE__);
  void* b = own.Alloc(30, __FILE__, __LINE__);
  EXPECT_NE(a, b) << "the double release put the block on the list twice";

  FreeMemory(a);
  FreeMemory(b);
  EXPECT_EQ(own.CurUse(), 0u);
}

// Large blocks of a heap of its own go back into that heap's chunk on every
// level, merged with both neighbours: afterwards the whole block area serves
// one request from where the first block lay, LocalHeap's counters never
// move, and a second release is refused without touching the counts.
class OwnHeapLargeTest : public HeapTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OwnHeapLargeTest, LargeBlocksGoBackToThatHeapMerged) {
  const uint32_t heapDebug = GetParam();
  StartHeap(heapDebug);
  constexpr size_t kOwnBytes = 64 * 1024;
  Heap own;
  ASSERT_TRUE(own.Recreate(nullptr, kOwnBytes, true));
  void* blocks[3];
  for (void*& block : blocks) {
    block = own.Alloc(3000, __FILE__, __LINE__);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xCD, 3000);
  }
  EXPECT_GT(own.CurUse(), 0u);
  // The middle one first: the others then merge into a free neighbour.
  for (int i : {1, 0, 2}) FreeMemory(blocks[i]);
  EXPECT_EQ(own.CurUse(), 0u);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);

  constexpr size_t kNearlyAll = kOwnBytes - 256;
  auto* whole = static_cast<uint8_t*>(own.Alloc(kNearlyAll, __FILE__, __LINE__));
  ASSERT_EQ(whole, blocks[0]) << "the released blocks were not merged into one";
  for (size_t i = 0; i < 3 * 3000; ++i) ASSERT_EQ(whole[i], 0) << i;
  FreeMemory(whole);
  EXPECT_TRUE(debug_.Lines().empty());
  FreeMemory(whole);
  EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr=" + Hex(BlockOf(whole, heapDebug)) + ", size="));
  EXPECT_GE(debug_.Breaks(), 1);
  EXPECT_EQ(own.CurUse(), 0u);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, OwnHeapLargeTest, ::testing::Values(0u, 1u, 2u, 3u, 7u));

TEST_F(HeapTest, ForeignPointerIsAnIllegalFree) {
  StartHeap(0);
  alignas(16) uint8_t foreign[64] = {};
  FreeMemory(foreign + 32);
  EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr="));
  EXPECT_EQ(debug_.Breaks(), 1);
  FreeMemory(nullptr);  // ignored
  EXPECT_EQ(debug_.Lines().size(), 1u);
}

struct GuardCase {
  size_t bytes;
  int offset;  // relative to the caller's address; bytes = first byte behind
  const char* text;
};

class HeapGuardTest : public HeapTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(HeapGuardTest, Level3FindsBytesWrittenOutsideTheBlock) {
  const GuardCase c = GetParam();
  StartHeap(3);
  const int line = __LINE__ + 1;
  auto* p = static_cast<uint8_t*>(AllocHeap(c.bytes, __FILE__, line));
  p[c.offset] ^= 0x55;
  FreeMemory(p);
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{std::string(c.text) + " in block allocated from file " + __FILE__ +
                                                     ", line " + std::to_string(line)});
  // Reported, and released all the same.
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Guards, HeapGuardTest,
                         ::testing::Values(GuardCase{20, 20, "Overrun"}, GuardCase{20, -1, "Underrun"},
                                           GuardCase{3000, 3000, "Overrun"}, GuardCase{3000, -4, "Underrun"},
                                           GuardCase{1, 1, "Overrun"}));

TEST_F(HeapTest, IntegrityCheckFindsABrokenChainOnlyWithBit4) {
  for (uint32_t heapDebug : {0u, 4u}) {
    StartHeap(heapDebug);
    void* small = AllocHeap(16, __FILE__, __LINE__);  // its carve block comes first
    void* large = AllocHeap(2000, __FILE__, __LINE__);
    auto* header = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(BlockOf(large, heapDebug)));
    const uint32_t saved = *header;
    *header = saved & 0xE0000000u;                      // size 0: the chain no longer advances
    void* another = AllocHeap(16, __FILE__, __LINE__);  // served without walking
    *header = saved;
    const bool reported = debug_.HasPrefix("Integrity check failed at " + Hex(header) + " (buf=");
    EXPECT_EQ(reported, heapDebug == 4u) << heapDebug;
    EXPECT_EQ(debug_.Breaks(), heapDebug == 4u ? 1 : 0);
    FreeMemory(another);
    FreeMemory(large);
    FreeMemory(small);
    FreeLocalHeap();
  }
}

TEST_F(HeapTest, DamagedChainIsReportedWhenALargeRequestWalksIt) {
  StartHeap(0);
  // A free hole too small for the request in front: the walk visits it
  // first and finds its size leading out of the chunk.
  void* hole = AllocHeap(1000, __FILE__, __LINE__);
  void* large = AllocHeap(2000, __FILE__, __LINE__);
  FreeMemory(hole);
  auto* header = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(BlockOf(hole, 0)));
  const uint32_t saved = *header;
  *header = (saved & 0xE0000000u) | 0x1FFFFFF0u;  // leads far past the chunk
  EXPECT_EQ(AllocHeap(2000, __FILE__, __LINE__), nullptr);
  *header = saved;
  EXPECT_TRUE(debug_.HasPrefix("allocate, line "));
  EXPECT_TRUE(debug_.Lines().at(0).find(": Invalid chain at " + Hex(header)) != std::string::npos);
  FreeMemory(large);
}

// First fit, whatever was freed in which order: a request takes the lowest
// free block (chunk-list order, then address order) that holds it.
struct FitCase {
  const char* name;
  std::vector<size_t> sizes;     // allocated in this order, one after the other
  std::vector<size_t> freeOrder;  // indexes into sizes
  size_t request;
  int expected;  // index of the block whose place the request takes; -1: behind all
};

class HeapFitTest : public HeapTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(HeapFitTest, RequestTakesTheLowestBlockThatHoldsIt) {
  const FitCase& c = GetParam();
  StartHeap(0);
  std::vector<void*> blocks;
  for (size_t size : c.sizes) {
    blocks.push_back(AllocHeap(size, __FILE__, __LINE__));
    ASSERT_NE(blocks.back(), nullptr);
  }
  void* tail = AllocHeap(300, __FILE__, __LINE__);  // keeps the last hole from merging with the rest
  for (size_t i : c.freeOrder) FreeMemory(blocks[i]);
  void* p = AllocHeap(c.request, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  if (c.expected >= 0) {
    EXPECT_EQ(p, blocks[c.expected]) << c.name;
  } else {
    EXPECT_GT(p, tail) << c.name;
  }
  FreeMemory(p);
  for (size_t i = 0; i < blocks.size(); ++i)
    if (std::find(c.freeOrder.begin(), c.freeOrder.end(), i) == c.freeOrder.end()) FreeMemory(blocks[i]);
  FreeMemory(tail);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  EXPECT_TRUE(debug_.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Holes, HeapFitTest,
    ::testing::Values(
        FitCase{"a later hole freed first, then an earlier one", {3000, 300, 3000, 300}, {2, 0}, 2500, 0},
        FitCase{"a small hole in front is skipped", {600, 300, 3000, 300}, {0, 2}, 2500, 2},
        FitCase{"a small request takes the small front hole", {600, 300, 3000, 300}, {2, 0}, 500, 0},
        FitCase{"two freed neighbours merge into one hole", {1500, 1500, 300}, {1, 0}, 2900, 0},
        FitCase{"no hole is large enough", {600, 300, 600, 300}, {0, 2}, 5000, -1},
        FitCase{"a large hole serves a small request after a big one took its front",
                {20000, 300}, {0}, 8000, 0}),
    [](const auto& info) { return std::to_string(info.index); });

// Allocation and release sequences of large blocks, at every "HeapDebug"
// value, sized in the words a block occupies so that one table fits every
// debug header: which address each request gets (first fit over the free
// blocks, a split's rest staying free, neighbours merged on release), the
// use figures after every step, and second releases still reported.
struct SeqOp {
  char kind;      // 'a' allocate, 'f' free, 'd' free again (a reported misuse)
  int id;         // the block's name in the sequence
  uint32_t words;  // 'a': what the block occupies (large: a multiple of 4, at least 68)
  int at;          // 'a': the block whose address it must get; -1 none; -2 behind every block so far
  uint32_t plus;   // 'a': words behind that address
};

struct SeqCase {
  const char* name;
  std::vector<SeqOp> ops;
  uint32_t keptWords = 0;  // in use for good in front of the first block (a carve block)
};

void PrintTo(const SeqCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

SeqOp Take(int id, uint32_t words, int at = -1, uint32_t plus = 0) { return {'a', id, words, at, plus}; }
SeqOp Give(int id) { return {'f', id, 0, -1, 0}; }
SeqOp GiveAgain(int id) { return {'d', id, 0, -1, 0}; }

class HeapSequenceTest : public HeapTest, public ::testing::WithParamInterface<std::tuple<uint32_t, SeqCase>> {
 protected:
  // Bytes a caller asks for to get a block of `words` at the current level.
  size_t BytesFor(uint32_t words) const {
    return size_t(words) * 4 - 16 - heap_detail::kRequestExtra[heapDebug_ & kHeapDebugLevelMask];
  }
};

TEST_P(HeapSequenceTest, BlocksLandFirstFitAndMergeWithUseFiguresKept) {
  const uint32_t heapDebug = std::get<0>(GetParam());
  const SeqCase& c = std::get<1>(GetParam());
  StartHeap(heapDebug);
  std::map<int, uint8_t*> address;  // every block's address, also after its release
  std::map<int, uint32_t> live;     // words of the blocks in use
  uint8_t* highest = nullptr;
  uint32_t use = 0;
  uint32_t peak = 0;
  for (size_t step = 0; step < c.ops.size(); ++step) {
    const SeqOp& op = c.ops[step];
    SCOPED_TRACE(::testing::Message() << c.name << ", step " << step << " (" << op.kind << op.id << ")");
    if (op.kind == 'a') {
      auto* p = static_cast<uint8_t*>(AllocHeap(BytesFor(op.words), __FILE__, __LINE__));
      ASSERT_NE(p, nullptr);
      if (op.at >= 0) {
        EXPECT_EQ(p, address.at(op.at) + size_t(op.plus) * 4);
      } else if (op.at == -2) {
        EXPECT_GT(p, highest);
      }
      EXPECT_EQ(DescribeHeapBlock(p).words, op.words);
      address[op.id] = p;
      live[op.id] = op.words;
      highest = std::max(highest, p);
      use += op.words;
      peak = std::max(peak, use);
    } else if (op.kind == 'f') {
      FreeMemory(address.at(op.id));
      use -= live.at(op.id);
      live.erase(op.id);
    } else {
      uint8_t* p = address.at(op.id);
      debug_.Clear();
      FreeMemory(p);
      if ((heapDebug & kHeapDebugLevelMask) == 3) {
        EXPECT_TRUE(debug_.Has("Freeing already freed block at " + Hex(p)));
      }
      EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr=" + Hex(BlockOf(p, heapDebug)) + ", size="));
      EXPECT_GE(debug_.Breaks(), 1);
      debug_.Clear();
    }
    EXPECT_EQ(LocalHeap.CurUse(), use);
    EXPECT_EQ(LocalHeap.MaxUse(), peak);
    EXPECT_TRUE(debug_.Lines().empty());
  }
  // Everything given back merges into one free block again: a request for
  // nearly the whole heap lands where the first block lay.
  for (const auto& [id, words] : live) FreeMemory(address.at(id));
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  void* whole = AllocHeap(500000, __FILE__, __LINE__);
  EXPECT_EQ(whole, address.at(c.ops.front().id) + size_t(c.keptWords) * 4);
  FreeMemory(whole);
  EXPECT_TRUE(debug_.Lines().empty());
  EXPECT_EQ(debug_.Breaks(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryHeapDebug, HeapSequenceTest,
    ::testing::Combine(
        ::testing::Values(0u, 1u, 2u, 3u, 7u),
        ::testing::Values(
            SeqCase{"later hole freed first, an earlier one then taken",
                    {Take(0, 752), Take(1, 80), Take(2, 752), Take(3, 80), Give(2), Give(0), Take(4, 624, 0),
                     Take(5, 624, 2)}},
            SeqCase{"hole too small in front is passed over",
                    {Take(0, 152), Take(1, 80), Take(2, 752), Take(3, 80), Give(0), Give(2), Take(4, 624, 2),
                     Take(5, 152, 0)}},
            SeqCase{"no hole holds the request: it goes behind every block",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Take(3, 80), Give(0), Give(2), Take(4, 200, -2),
                     Take(5, 80, 0)}},
            SeqCase{"blocks freed between used ones are taken in address order",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Take(3, 80), Take(4, 80), Take(5, 80), Take(6, 80),
                     Give(5), Give(1), Give(3), Take(7, 80, 1), Take(8, 80, 3), Take(9, 80, 5)}},
            SeqCase{"a block freed behind a free one merges into it",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Take(3, 80), Give(1), Give(2), Take(4, 160, 1)}},
            SeqCase{"a block freed in front of a free one takes its place",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Take(3, 80), Take(4, 80), Give(3), Give(2),
                     Give(0), Take(5, 160, 2), Take(6, 80, 0)}},
            SeqCase{"a block between two free ones joins both",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Take(3, 80), Take(4, 80), Give(1), Give(3), Give(2),
                     Take(5, 240, 1)}},
            SeqCase{"a rest too short for any large request stays free and merges back",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Give(0), Take(3, 68, 0), Give(3), Take(4, 80, 0)}},
            SeqCase{"a short free rest in front joins the block freed behind it",
                    {Take(0, 80), Take(1, 80), Take(2, 80), Give(0), Take(3, 68, 0), Give(1), Take(4, 92, 0, 68),
                     Give(3), Give(4), Take(5, 160, 0)}},
            SeqCase{"a long rest of a split serves the next request",
                    {Take(0, 1252), Take(1, 80), Give(0), Take(2, 500, 0), Take(3, 600, 0, 500), Take(4, 152, 0, 1100),
                     Take(5, 80, -2)}},
            SeqCase{"a carve block for small blocks is placed first fit too",
                    {Take(0, 1100), Take(1, 80), Give(0), Take(2, 16), Take(3, 68, 0, 1032)},
                    1032},
            SeqCase{"a second release is reported and changes nothing",
                    {Take(0, 80), Take(1, 400), Take(2, 80), Give(1), GiveAgain(1), Take(3, 400, 1), Take(4, 80, -2),
                     Give(4), GiveAgain(4), Give(0), Give(3), Take(5, 480, 0)}})),
    [](const auto& info) {
      return "HeapDebug" + std::to_string(std::get<0>(info.param)) + "_" + std::to_string(info.index);
    });

// First fit as a plain walk would do it: every chunk in list order, its
// blocks in address order, split on taking, merged with free neighbours on
// release. Only large requests, so that every block is one the model places
// itself.
class FirstFitModel {
 public:
  explicit FirstFitModel(uint32_t level = 0) : level_(level) {}

  // Chunks in the heap's list order: where each one's first block starts and
  // how many bytes of blocks it holds.
  void AddChunk(uintptr_t first, size_t bytes) { chunks_.push_back({first, {{0, bytes, true}}}); }

  // The caller's address the heap must hand out for n bytes, or 0.
  uintptr_t Allocate(size_t n) {
    const size_t extra = heap_detail::kRequestExtra[level_];
    const size_t need = (((n + extra + 16 + 7) & ~size_t(7)) + 15) & ~size_t(15);  // whole 16-byte units
    for (auto& chunk : chunks_) {
      for (size_t i = 0; i < chunk.segments.size(); ++i) {
        Segment& s = chunk.segments[i];
        if (!s.free || s.bytes < need) continue;
        if (s.bytes > need) chunk.segments.insert(chunk.segments.begin() + long(i) + 1, {s.offset + need, s.bytes - need, true});
        chunk.segments[i].bytes = need;
        chunk.segments[i].free = false;
        return chunk.first + chunk.segments[i].offset + 16 + kDebugHeader[level_];
      }
    }
    return 0;
  }

  void Release(uintptr_t p) {
    for (auto& chunk : chunks_) {
      auto& segs = chunk.segments;
      for (size_t i = 0; i < segs.size(); ++i) {
        if (chunk.first + segs[i].offset + 16 + kDebugHeader[level_] != p) continue;
        segs[i].free = true;
        if (i + 1 < segs.size() && segs[i + 1].free) {
          segs[i].bytes += segs[i + 1].bytes;
          segs.erase(segs.begin() + long(i) + 1);
        }
        if (i > 0 && segs[i - 1].free) {
          segs[i - 1].bytes += segs[i].bytes;
          segs.erase(segs.begin() + long(i));
        }
        return;
      }
    }
    ADD_FAILURE() << "the model never handed out " << p;
  }

 private:
  struct Segment {
    size_t offset;
    size_t bytes;
    bool free;
  };
  struct Chunk {
    uintptr_t first;
    std::vector<Segment> segments;
  };
  uint32_t level_;
  std::vector<Chunk> chunks_;
};

// Three chunks at every "HeapDebug" value: the two added ones come first in
// the list, in front of the heap's own chunk. Random requests and releases,
// some in runs; at the end every chunk is one free block again.
class HeapFirstFitModelTest : public HeapTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HeapFirstFitModelTest, LargeRequestsOverThreeChunksLandWhereAFullFirstFitWalkPutsThem) {
  const uint32_t heapDebug = GetParam();
  const uint32_t level = heapDebug & kHeapDebugLevelMask;
  StartHeap(heapDebug);
  constexpr size_t kOwnSize = 65536;
  const size_t addedSizes[] = {32768, 16384};
  // 16-byte aligned, as system memory is: the first block follows the
  // 40-byte header, 8 bytes further at level 3 to reach its phase (0 modulo
  // 16 there, 8 at the other levels); the block area ends on a whole 16-byte
  // unit.
  const size_t firstOffset = level == 3 ? 48 : 40;
  auto area = [firstOffset](size_t size) { return (size - firstOffset) & ~size_t(15); };
  // A request that fills an area of `bytes` exactly.
  const size_t extra = heap_detail::kRequestExtra[level];
  auto filling = [extra](size_t bytes) { return bytes - 16 - extra; };
  std::vector<uint8_t> memory(kOwnSize + 16);
  auto* own = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(memory.data()) + 15) & ~uintptr_t(15));
  Heap heap;
  heap.Create(own, kOwnSize);
  int owner = 0;
  for (size_t size : addedSizes) ASSERT_TRUE(heap.AddChunk(&owner, uint32_t(size)));  // each comes first
  debug_.Clear();
  // Where the added chunks lie shows in their first blocks: the first chunk
  // in the list filled whole, the next request opens the second.
  std::vector<void*> probes;
  probes.push_back(heap.Alloc(filling(area(addedSizes[1])), __FILE__, __LINE__));
  probes.push_back(heap.Alloc(1000, __FILE__, __LINE__));
  for (void* probe : probes) ASSERT_NE(probe, nullptr);
  for (void* probe : probes) FreeMemory(probe);
  FirstFitModel model(level);
  const size_t header = 16 + kDebugHeader[level];
  model.AddChunk(reinterpret_cast<uintptr_t>(probes[0]) - header, area(addedSizes[1]));
  model.AddChunk(reinterpret_cast<uintptr_t>(probes[1]) - header, area(addedSizes[0]));
  model.AddChunk(reinterpret_cast<uintptr_t>(own) + firstOffset, area(kOwnSize));

  std::mt19937 rng(99 + heapDebug);
  std::vector<void*> live;
  auto release = [&](size_t i) {
    model.Release(reinterpret_cast<uintptr_t>(live[i]));
    FreeMemory(live[i]);
    live.erase(live.begin() + long(i));
  };
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      const size_t n = 233 + rng() % (rng() % 4 == 0 ? 12000 : 1500);
      void* p = heap.Alloc(n, __FILE__, __LINE__);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p), model.Allocate(n)) << "step " << step << ", " << n << " bytes";
      if (p) live.push_back(p);
    } else if (rng() % 8 == 0) {
      // A run, as when a call's objects go together.
      const size_t from = rng() % live.size();
      for (size_t k = std::min<size_t>(live.size() - from, 1 + rng() % 6); k > 0; --k) release(from);
    } else {
      release(rng() % live.size());
    }
  }
  while (!live.empty()) release(rng() % live.size());
  EXPECT_EQ(heap.CurUse(), 0u);
  // Merged back whole: each chunk holds one request that fills it.
  for (size_t size : {addedSizes[1], addedSizes[0], kOwnSize}) {
    const size_t n = filling(area(size));
    void* p = heap.Alloc(n, __FILE__, __LINE__);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), model.Allocate(n)) << size;
    live.push_back(p);
  }
  for (void* p : live) FreeMemory(p);
  EXPECT_TRUE(debug_.Lines().empty());
  heap.FreeMemory();
}

INSTANTIATE_TEST_SUITE_P(EveryHeapDebug, HeapFirstFitModelTest, ::testing::Values(0u, 1u, 2u, 3u, 7u),
                         [](const auto& info) { return "HeapDebug" + std::to_string(info.param); });

// A heap of its own over 16-byte aligned memory, with the first-fit model of
// its one chunk.
struct ModelledHeap {
  explicit ModelledHeap(size_t size) : memory(size + 16) {
    auto* own = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(memory.data()) + 15) & ~uintptr_t(15));
    heap.Create(own, size);
    // Behind the 40-byte header the first block is at the level-0 phase.
    model.AddChunk(reinterpret_cast<uintptr_t>(own) + 40, (size - 40) & ~size_t(15));
  }
  ~ModelledHeap() {
    for (void* p : live) FreeMemory(p);
    heap.FreeMemory();
  }
  ::testing::AssertionResult Allocate(size_t n) {
    void* p = heap.Alloc(n, __FILE__, __LINE__);
    const uintptr_t expected = model.Allocate(n);
    if (reinterpret_cast<uintptr_t>(p) != expected)
      return ::testing::AssertionFailure() << n << " bytes at " << p << ", first fit puts them at " << expected;
    if (p) live.push_back(p);
    return ::testing::AssertionSuccess();
  }
  void ReleaseAny(std::mt19937& rng) {
    if (live.empty()) return;
    const size_t i = rng() % live.size();
    model.Release(reinterpret_cast<uintptr_t>(live[i]));
    FreeMemory(live[i]);
    live.erase(live.begin() + long(i));
  }

  std::vector<uint8_t> memory;
  Heap heap;
  FirstFitModel model;
  std::vector<void*> live;
};

// Releases come in runs (a call's objects go together), and the heaps of
// applications and ports release between them: whatever a run leaves for
// the next large request to take into account, every request must still land
// where a full first-fit walk puts it, on every heap, also after a heap that
// took part has gone.
TEST_F(HeapTest, RunsOfReleasesOverSeveralHeapsKeepEveryRequestFirstFit) {
  StartHeap(0);
  std::mt19937 rng(4711);
  ModelledHeap a(65536);
  ModelledHeap b(49152);
  auto size = [&rng] { return 233 + rng() % (rng() % 5 == 0 ? 9000 : 2400); };
  for (int round = 0; round < 300; ++round) {
    if (round % 50 == 25) {
      // A heap that releases last and then goes: the survivors' requests
      // must not depend on what it left.
      ModelledHeap gone(16384);
      ASSERT_TRUE(gone.Allocate(size()));
      ASSERT_TRUE(gone.Allocate(size()));
      a.ReleaseAny(rng);
      gone.ReleaseAny(rng);
    }
    const int allocations = 1 + int(rng() % 8);
    for (int i = 0; i < allocations; ++i) ASSERT_TRUE((rng() % 2 ? a : b).Allocate(size())) << "round " << round;
    const int releases = int(rng() % 9);
    for (int i = 0; i < releases; ++i) (rng() % 3 ? a : b).ReleaseAny(rng);
  }
  EXPECT_TRUE(debug_.Lines().empty());
}

TEST_F(HeapTest, FreeingTheTailOfAnAllocatedBlockIsAnIllegalFree) {
  StartHeap(0);
  auto* p = static_cast<uint8_t*>(AllocHeap(4000, __FILE__, __LINE__));
  // A header forged inside the block: allocated, pointing at the real
  // chunk, with a plausible size of the block in front.
  const uint8_t* real = BlockOf(p, 0);
  uint8_t* forged = p + 1024 + 8;  // the phase of real blocks modulo 16 at level 0
  std::memcpy(forged, real, 16);
  const uint32_t prevWords = uint32_t((forged - real) / 4);
  std::memcpy(forged + 4, &prevWords, sizeof prevWords);
  Heap* heap = &LocalHeap;
  std::memcpy(forged + 16, &heap, sizeof heap);
  FreeMemory(forged + 16 + 8);
  EXPECT_TRUE(debug_.HasPrefix("Illegal Free: adr=" + Hex(forged) + ", size="));
  FreeMemory(p);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
}

// --- Chunks ------------------------------------------------------------------

TEST_F(HeapTest, AddChunkReusesADroppedChunkOfTheSameSize) {
  StartHeap(0);
  int lineA = 0, lineB = 0, lineC = 0;
  const uint64_t blocks = PoolBlocksInUse();

  // The heap does not grow by itself: an added chunk makes room.
  void* filler = AllocHeap(510000, __FILE__, __LINE__);
  ASSERT_NE(filler, nullptr);
  EXPECT_EQ(AllocHeap(20000, __FILE__, __LINE__), nullptr);
  ASSERT_TRUE(LocalHeap.AddChunk(&lineA, 32768));
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"  appending 32kB to heap"});
  EXPECT_EQ(PoolBlocksInUse(), blocks + 1);
  void* inChunk = AllocHeap(20000, __FILE__, __LINE__);
  EXPECT_NE(inChunk, nullptr);

  LocalHeap.DropOwner(&lineA);
  debug_.Clear();
  ASSERT_TRUE(LocalHeap.AddChunk(&lineB, 32768));
  EXPECT_TRUE(debug_.Lines().empty());
  EXPECT_EQ(PoolBlocksInUse(), blocks + 1);

  // Claimed again: the next owner gets new memory.
  ASSERT_TRUE(LocalHeap.AddChunk(&lineC, 32768));
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"  appending 32kB to heap"});
  EXPECT_EQ(PoolBlocksInUse(), blocks + 2);
  FreeMemory(inChunk);
  FreeMemory(filler);
}

// --- Failure: exhaustion and the pool ------------------------------------------

TEST_F(HeapTest, ExhaustedHeapGivesNullWithOutOfMemoryAndAReport) {
  StartHeap(1);
  Heap heap;
  ASSERT_TRUE(heap.Recreate(nullptr, 65536, true));
  std::vector<void*> taken;
  while (void* p = newHelper(1000, &heap, __FILE__, __LINE__)) taken.push_back(p);
  EXPECT_GT(taken.size(), 50u);
  auto lines = debug_.Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Out of memory");
  EXPECT_EQ(lines[1].rfind("newHelper: maxUse = ", 0), 0u);
  EXPECT_EQ(lines[3], "newHelper: Memory leaks detected");
  EXPECT_EQ(lines.size(), 4 + taken.size());  // every block, with `all`
  EXPECT_EQ(debug_.Breaks(), 1);
  for (void* p : taken) FreeMemory(p);
  EXPECT_EQ(heap.CurUse(), 0u);
  heap.FreeMemory();
}

struct Oversized : HeapObject {
  uint8_t bytes[600000];
};

TEST_F(HeapTest, NewOfAnObjectTooLargeForTheHeapYieldsNull) {
  StartHeap(0);
  Oversized* object = new (MORVANE_HERE) Oversized;
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(debug_.Has("Out of memory"));
}

TEST_F(HeapTest, InjectedPoolFailuresAreHandled) {
  StartHeap(0);
  platform::InjectPoolFailure(0, kTag);
  EXPECT_EQ(AllocateSystemMemory(100, false), nullptr);
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"AllocateSystemMemory(00000064,00000000) failed"});
  EXPECT_EQ(debug_.Breaks(), 1);

  platform::InjectPoolFailure(0, kTag);
  EXPECT_FALSE(LocalHeap.AddChunk(this, 65536));
  void* p = AllocHeap(3000, __FILE__, __LINE__);  // the heap itself is untouched
  EXPECT_NE(p, nullptr);
  FreeMemory(p);

  Heap heap;
  platform::InjectPoolFailure(0, kTag);
  EXPECT_FALSE(heap.Recreate(nullptr, 65536, true));
  EXPECT_EQ(heap.Alloc(10, __FILE__, __LINE__), nullptr);
  EXPECT_EQ(newHelper(10, &heap, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(debug_.Has("Out of memory"));
}

TEST_F(HeapTest, LocalHeapIsCreatedOnFirstUseAndKeptForItsBlocks) {
  StartHeap(0);
  FreeLocalHeap();
  platform::InjectPoolFailure(0, kTag);
  CreateLocalHeap(0);                               // fails: no heap yet
  void* early = AllocHeap(64, __FILE__, __LINE__);  // created on first use
  ASSERT_NE(early, nullptr);
  std::memset(early, 1, 64);
  // Start-up over a heap with a live block keeps that block valid.
  CreateLocalHeap(0);
  FreeMemory(early);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  void* later = AllocHeap(64, __FILE__, __LINE__);
  EXPECT_NE(later, nullptr);
  FreeMemory(later);
  // The kept chunk stays for good.
  poolBlocksAtStart_ += 1;
}

// --- System pool -------------------------------------------------------------

struct PoolGuardCase {
  int offset;  // relative to the caller's address
  const char* text;
};

class PoolGuardTest : public HeapTest, public ::testing::WithParamInterface<PoolGuardCase> {};

TEST_P(PoolGuardTest, FreeSystemMemoryReportsDamagedGuards) {
  StartHeap(0);
  const uint64_t before = PoolBlocksInUse();
  auto* p = static_cast<uint8_t*>(AllocateSystemMemory(100, true));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  p[GetParam().offset] = 0;
  FreeSystemMemory(p);
  EXPECT_EQ(debug_.Lines(), std::vector<std::string>{GetParam().text});
  EXPECT_EQ(debug_.Breaks(), 1);
  EXPECT_EQ(PoolBlocksInUse(), before);
}

INSTANTIATE_TEST_SUITE_P(Sides, PoolGuardTest,
                         ::testing::Values(PoolGuardCase{-1, "FreeSystemMemory: guard overwrite before block"},
                                           PoolGuardCase{-32, "FreeSystemMemory: guard overwrite before block"},
                                           PoolGuardCase{100, "FreeSystemMemory: guard overwrite after block"},
                                           PoolGuardCase{131, "FreeSystemMemory: guard overwrite after block"}));

TEST_F(HeapTest, IntactPoolBlockIsFreedQuietly) {
  StartHeap(0);
  const uint64_t before = PoolBlocksInUse();
  auto* p = static_cast<uint8_t*>(AllocateSystemMemory(1, false));
  p[0] = 0xBA ^ 0xFF;
  FreeSystemMemory(p);
  FreeSystemMemory(nullptr);
  EXPECT_TRUE(debug_.Lines().empty());
  EXPECT_EQ(PoolBlocksInUse(), before);
}

std::atomic<int> g_triggers{0};
void CountTrigger() { g_triggers.fetch_add(1); }

TEST_F(HeapTest, FreesAboveDispatchLevelWaitForTheDeferredFreeTask) {
  StartHeap(0);
  // A board interrupt at level 3 makes DriverLock usable there.
  RaiseMaximumDeviceLevel(3);
  const uint64_t before = PoolBlocksInUse();
  void* first = AllocateSystemMemory(100, true);
  void* second = AllocateSystemMemory(100, true);

  SetDeferredFreeTrigger(&CountTrigger);
  g_triggers = 0;
  platform::KIRQL old = platform::KeRaiseIrql(3);
  FreeSystemMemory(first);
  platform::KeLowerIrql(old);
  EXPECT_EQ(g_triggers.load(), 1);
  EXPECT_EQ(PoolBlocksInUse(), before + 2);

  // Without a trigger the block waits for the next flush.
  SetDeferredFreeTrigger(nullptr);
  old = platform::KeRaiseIrql(3);
  FreeSystemMemory(second);
  platform::KeLowerIrql(old);
  EXPECT_EQ(g_triggers.load(), 1);
  EXPECT_EQ(PoolBlocksInUse(), before + 2);

  FlushDeferredFrees();
  EXPECT_EQ(PoolBlocksInUse(), before);
  EXPECT_TRUE(debug_.Lines().empty());
}

// --- Soak against a shadow model -----------------------------------------------

struct Live {
  size_t size;
  uint8_t pattern;
};

// Checks one allocation against the model: aligned, zeroed, overlapping
// nothing that is live; then marks it with its pattern.
void Admit(std::map<uintptr_t, Live>* live, uint8_t* p, size_t size, uint8_t pattern) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  ASSERT_EQ(at % 16, 0u);
  for (size_t i = 0; i < size; ++i) {
    ASSERT_EQ(p[i], 0) << "not zeroed at " << i;
  }
  auto next = live->lower_bound(at);
  if (next != live->end()) {
    ASSERT_LE(at + std::max<size_t>(size, 1), next->first) << "overlaps the next block";
  }
  if (next != live->begin()) {
    auto prev = std::prev(next);
    ASSERT_LE(prev->first + std::max<size_t>(prev->second.size, 1), at) << "overlaps the previous block";
  }
  std::memset(p, pattern, size);
  (*live)[at] = {size, pattern};
}

void Release(std::map<uintptr_t, Live>* live, std::map<uintptr_t, Live>::iterator it) {
  auto* p = reinterpret_cast<uint8_t*>(it->first);
  for (size_t i = 0; i < it->second.size; ++i) {
    ASSERT_EQ(p[i], it->second.pattern) << "contents changed at " << i;
  }
  FreeMemory(p);
  live->erase(it);
}

size_t RandomSize(std::mt19937& rng) {
  const unsigned kind = rng() % 100;
  if (kind < 70) return rng() % 240;
  if (kind < 95) return 240 + rng() % 4000;
  return 4000 + rng() % 30000;
}

class HeapSoakTest : public HeapTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(HeapSoakTest, RandomAllocFreeMatchesTheShadowModel) {
  StartHeap(GetParam());
  ASSERT_TRUE(LocalHeap.AddChunk(this, 65536));
  debug_.Clear();
  std::mt19937 rng(1234 + GetParam());
  std::map<uintptr_t, Live> live;
  size_t failures = 0;
  for (int step = 0; step < 20000; ++step) {
    const bool allocate = live.empty() || (live.size() < 250 && rng() % 100 < 55);
    if (allocate) {
      const size_t size = RandomSize(rng);
      auto* p = static_cast<uint8_t*>(AllocHeap(size, __FILE__, __LINE__));
      if (!p) {
        ++failures;
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(Admit(&live, p, size, uint8_t(1 + rng() % 255)));
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      ASSERT_NO_FATAL_FAILURE(Release(&live, it));
    }
  }
  EXPECT_LT(failures, 1000u);
  while (!live.empty()) ASSERT_NO_FATAL_FAILURE(Release(&live, live.begin()));
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  ReportHeap(true);
  EXPECT_FALSE(debug_.Has("LocalHeap: Memory leaks detected"));
  for (const auto& line : debug_.Lines()) EXPECT_EQ(line.rfind("LocalHeap: ", 0), 0u) << line;
  EXPECT_EQ(debug_.Breaks(), 0);
  LocalHeap.DropOwner(this);
}

INSTANTIATE_TEST_SUITE_P(Levels, HeapSoakTest, ::testing::Values(0u, 1u, 2u, 3u, 7u));

TEST_F(HeapTest, ThreadsShareTheHeapUnderDriverLock) {
  StartHeap(3);
  std::vector<std::thread> threads;
  std::atomic<int> damaged{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &damaged] {
      std::mt19937 rng(t);
      std::vector<std::pair<uint8_t*, size_t>> mine;
      for (int step = 0; step < 4000; ++step) {
        if (mine.size() < 30 && rng() % 2) {
          const size_t size = rng() % 2 ? rng() % 200 : rng() % 3000;
          auto* p = static_cast<uint8_t*>(AllocHeap(size, __FILE__, __LINE__));
          if (!p) continue;
          std::memset(p, t + 1, size);
          mine.emplace_back(p, size);
        } else if (!mine.empty()) {
          auto [p, size] = mine.back();
          mine.pop_back();
          for (size_t i = 0; i < size; ++i) {
            if (p[i] != t + 1) ++damaged;
          }
          FreeMemory(p);
        }
      }
      for (auto [p, size] : mine) FreeMemory(p);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(LocalHeap.CurUse(), 0u);
  EXPECT_TRUE(debug_.Lines().empty());
}

}  // namespace
}  // namespace morvane
