// ctest-labels: sipcore voip
// Pools, size classes, counted objects, locks and the timer list of the SIP
// library, on the settable clock with the worker run by the test.
#include "morvane/sip/sip_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/sip/sip_util.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "tests/sip/sip_env.h"

namespace morvane {
namespace {

using sip_test::SipLibraryEnv;
using sip_test::SipTest;

// The range is half-open: a pointer equal to the end of the inline area counts as outside. A pool
// whose inline area is used up exactly therefore has a free pointer that is no longer inline.
bool InInline(const sip_Pool& pool, const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= pool.inlineArea && b < pool.inlineArea + kSipPoolInlineSize;
}

// ---- Pools ----

class SipPoolTest : public SipTest {
 protected:
  // The base fixture is set up before the pool is initialised, so pool_ is made on whatever the
  // base has prepared. Each test then starts with an empty pool whose next allocation comes from
  // the inline area.
  void SetUp() override {
    SipTest::SetUp();
    sip_PoolInit(&pool_);
  }
  void TearDown() override { sip_PoolFree(&pool_); }
  sip_Pool pool_;
};

// Requests are rounded up to a multiple of 8, so the second one-byte request lands 8 bytes after
// the first, not 1.
TEST_F(SipPoolTest, OneByteIsAlignedAndTakesEightBytes) {
  auto* a = static_cast<unsigned char*>(sip_PoolAlloc(&pool_, 1));
  auto* b = static_cast<unsigned char*>(sip_PoolAlloc(&pool_, 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  EXPECT_EQ(b - a, 8);
}

TEST_F(SipPoolTest, FirstSixtyFourBytesComeFromTheInlineAreaThenABlock) {
  // Block counts are compared with a value taken at the start, because the count belongs to the
  // library as a whole and not to this pool.
  const size_t blocksBefore = sip_MemBlockCount();
  for (int i = 0; i < 8; ++i) {
    void* p = sip_PoolAlloc(&pool_, 8);
    EXPECT_TRUE(InInline(pool_, p)) << "allocation " << i;
  }
  EXPECT_EQ(sip_MemBlockCount(), blocksBefore);
  // Eight requests of 8 bytes have used the 64 inline bytes exactly, so even a single byte now
  // needs a block.
  void* p = sip_PoolAlloc(&pool_, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(InInline(pool_, p));
  EXPECT_EQ(sip_MemBlockCount(), blocksBefore + 1);
  // The block's space starts after its 32-byte header.
  auto* block = reinterpret_cast<unsigned char*>(pool_.current);
  EXPECT_EQ(static_cast<unsigned char*>(p), block + 32);
}

// kSipPoolBlockSpace is the largest request a block can hold. After it the current block is full,
// so the 8 bytes that follow need a second block, although 56 inline bytes were never handed out.
// The pool does not go back to space it has passed.
TEST_F(SipPoolTest, BlockSizedRequestTakesAFreshBlockAndAbandonsTheRest) {
  ASSERT_TRUE(InInline(pool_, sip_PoolAlloc(&pool_, 8)));
  auto* whole = static_cast<unsigned char*>(sip_PoolAlloc(&pool_, kSipPoolBlockSpace));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole, reinterpret_cast<unsigned char*>(pool_.current) + 32);
  // The inline area still has 56 bytes, but allocation moved on.
  auto* after = sip_PoolAlloc(&pool_, 8);
  EXPECT_FALSE(InInline(pool_, after));
  // pool_.current has moved to the second block by now, so this is the start of that block's space
  // and not of the one that holds whole.
  EXPECT_EQ(static_cast<unsigned char*>(after), reinterpret_cast<unsigned char*>(pool_.current) + 32);
  // An address directly behind whole would mean that the pool had run past the end of its full
  // block.
  EXPECT_NE(static_cast<unsigned char*>(after), whole + kSipPoolBlockSpace);
}

TEST_F(SipPoolTest, RequestLargerThanABlockFailsAndThePoolStaysUsable) {
  const size_t blocksBefore = sip_MemBlockCount();
  EXPECT_EQ(sip_PoolAlloc(&pool_, kSipPoolBlockSpace + 1), nullptr);
  // A size cut to 32 bits would turn 2^40 into 0 and let the request through, so this checks that
  // the full width is compared.
  EXPECT_EQ(sip_PoolAlloc(&pool_, size_t(1) << 40), nullptr);
  EXPECT_EQ(sip_MemBlockCount(), blocksBefore);
  // The refused requests must not have moved the pool on to a block: the inline area still serves
  // the next small request.
  EXPECT_TRUE(InInline(pool_, sip_PoolAlloc(&pool_, 8)));
}

TEST_F(SipPoolTest, ReleasedBlocksServeTheNextPoolBeforeNewMemory) {
  sip_Pool first;
  sip_PoolInit(&first);
  std::vector<void*> taken;
  // Two requests of 3000 bytes do not fit in one block, so three requests take three blocks. That
  // is the number the free list must hold after the pool is freed.
  for (int i = 0; i < 3; ++i) taken.push_back(sip_PoolAlloc(&first, 3000));
  const size_t blocks = sip_MemBlockCount();
  sip_PoolFree(&first);
  EXPECT_EQ(sip_PoolFreeBlockCount(), 3u);
  for (int i = 0; i < 3; ++i) {
    void* p = sip_PoolAlloc(&pool_, 3000);
    // The order in which free blocks come back is left open; it is enough that each address is one
    // the first pool had.
    EXPECT_NE(std::find(taken.begin(), taken.end(), p), taken.end()) << "allocation " << i;
  }
  EXPECT_EQ(sip_MemBlockCount(), blocks);
  EXPECT_EQ(sip_PoolFreeBlockCount(), 0u);
  // The three free blocks are used up, so the fourth request has to raise the block count.
  sip_PoolAlloc(&pool_, 3000);
  EXPECT_EQ(sip_MemBlockCount(), blocks + 1);
}

// Memory the system refuses: the request fails, nothing of the pool is
// lost, and the next request that gets memory goes on where it left off.
TEST_F(SipPoolTest, RefusedBlockFailsTheRequestAndKeepsThePool) {
  // 60 bytes round up to 64 and fill the inline area, so what follows cannot be served without a
  // block.
  auto* kept = static_cast<char*>(sip_PoolAlloc(&pool_, 60));
  ASSERT_TRUE(InInline(pool_, kept));
  std::memset(kept, 'k', 60);
  const size_t blocks = sip_MemBlockCount();
  // The failure is set before each request that must be refused, and -1 restores normal service
  // before the allocation that has to succeed.
  platform::InjectPoolFailure(0);
  EXPECT_EQ(sip_PoolAlloc(&pool_, 100), nullptr);
  platform::InjectPoolFailure(0);
  EXPECT_EQ(sip_PoolStrdup(&pool_, "some text that needs a block", 28).length, 0u);
  platform::InjectPoolFailure(-1);
  EXPECT_EQ(sip_MemBlockCount(), blocks);
  // current pointing at the pool's own ring means that no block is linked in: the failed requests
  // left the pool on its inline area.
  EXPECT_EQ(pool_.current, &pool_.ring);
  void* p = sip_PoolAlloc(&pool_, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sip_MemBlockCount(), blocks + 1);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(kept[i], 'k');
}

TEST_F(SipPoolTest, StrdupCopiesWithoutTerminatorAndEmptyTakesNothing) {
  sip_String empty = sip_PoolStrdup(&pool_, "x", 0);
  EXPECT_EQ(empty.length, 0u);
  // A copy of length zero must not use up space, so the free pointer still stands at the start of
  // the inline area.
  EXPECT_EQ(pool_.free, pool_.inlineArea);
  char text[] = "abc";
  sip_String copy = sip_PoolStrdup(&pool_, text, 3);
  // Changing the source after the call shows that the pool holds its own bytes and does not point
  // into text.
  text[0] = 'z';
  ASSERT_EQ(copy.length, 3u);
  // The copy has no terminator, so it has to be read with its length. Its 3 bytes took 8 from the
  // pool.
  EXPECT_EQ(std::string(copy.data, 3), "abc");
  EXPECT_EQ(pool_.free, pool_.inlineArea + 8);
}

// ---- Size classes ----

TEST_F(SipTest, SizeClassesRoundToThirtyTwoWithTheHeader) {
  struct Case {
    size_t request;
    size_t blockSize;
  };
  // The block size is the request plus an 8-byte header, rounded up to a multiple of 32. 24 + 8 is
  // exactly 32, while 25 + 8 = 33 goes to 64; 57 + 8 = 65 goes to 96, and 5000 + 8 = 5008 goes to
  // 5024.
  const Case cases[] = {{1, 32}, {24, 32}, {25, 64}, {56, 64}, {57, 96}, {3992, 4000}, {5000, 5024}};
  for (const Case& c : cases) {
    void* p = sip_Alloc(c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(sip_AllocBlockSize(p), c.blockSize) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  }
  // 1 and 24 share a class, and so do 25 and 56.
  EXPECT_EQ(sip_AllocClassCount(), 5);
}

TEST_F(SipTest, FreedBlockIsTheNextOfItsClass) {
  // Both requests are of the same size and so share a class. Freeing a and then b puts b at the
  // head of that class's free list.
  void* a = sip_Alloc(40);
  void* b = sip_Alloc(40);
  sip_Free(a);
  sip_Free(b);
  EXPECT_EQ(sip_Alloc(40), b);  // last freed, first reused
  EXPECT_EQ(sip_Alloc(40), a);
  EXPECT_NE(sip_Alloc(40), a);
  sip_Free(nullptr);
}

TEST_F(SipTest, WithAllClassesMadeANewSizeUsesTheNextLargerOne) {
  // Classes of 64, 128, ... 8192 bytes.
  for (size_t k = 1; k <= kSipAllocMaxClasses; ++k) ASSERT_NE(sip_Alloc(64 * k - 8), nullptr) << k;
  ASSERT_EQ(sip_AllocClassCount(), kSipAllocMaxClasses);
  struct Case {
    size_t request;
    size_t blockSize;  // 0: refused
  };
  // The header and the rounding come first, then the search for a class. 130 + 8 = 138 rounds to
  // 160, which has no class, so 192 serves it. 8184 + 8 is exactly the largest class, but 8185 + 8
  // = 8193 exceeds it and is refused, since no class can be added.
  const Case cases[] = {{1, 64}, {100, 128}, {130, 192}, {8184, 8192}, {8185, 0}, {100000, 0}};
  for (const Case& c : cases) {
    void* p = sip_Alloc(c.request);
    if (c.blockSize == 0) {
      EXPECT_EQ(p, nullptr) << c.request;
    } else {
      ASSERT_NE(p, nullptr) << c.request;
      EXPECT_EQ(sip_AllocBlockSize(p), c.blockSize) << c.request;
    }
  }
  EXPECT_EQ(sip_AllocClassCount(), kSipAllocMaxClasses);
}

TEST_F(SipTest, RefusedChunkFailsTheAllocationAndTheNextOneSucceeds) {
  platform::InjectPoolFailure(0);
  EXPECT_EQ(sip_Alloc(100), nullptr);
  platform::InjectPoolFailure(0);
  EXPECT_EQ(sip_Alloc(5000), nullptr);  // a large block of its own
  platform::InjectPoolFailure(-1);
  // This repeats the size refused above: the earlier failure must not leave that size unable to
  // get memory later.
  void* p = sip_Alloc(100);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 100);
}

TEST_F(SipTest, BlocksCarvedFromOneChunkDoNotOverlap) {
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 600; ++i) {  // several 16,000-byte chunks
    // The sizes run through 20, 60, 100, 140 and 180 bytes, which become blocks of 32, 96, 128,
    // 160 and 192. With 120 of each that is 72,960 bytes, more than one chunk can hold.
    auto* p = static_cast<unsigned char*>(sip_Alloc(size_t(20 + (i % 5) * 40)));
    ASSERT_NE(p, nullptr);
    std::memset(p, i & 0xFF, size_t(20 + (i % 5) * 40));
    blocks.push_back(p);
  }
  // The contents are checked after the last allocation, so a block written over by a later
  // neighbour shows up. The size is worked out from i by the same formula as above.
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t k = 0; k < size_t(20 + (i % 5) * 40); ++k) ASSERT_EQ(blocks[i][k], i & 0xFF) << i;
}

// ---- Counted objects ----

struct Counted {
  sip_Object object;  // first: the destroy callback gets its address
  int destroyed = 0;
};

// The tests keep their Counted objects on the stack, so this counts the call and frees no memory.
// Releasing the children is the destroy callback's job; without that call a dying parent would
// keep its references to them.
void CountDestroy(sip_Object* object) {
  auto* counted = reinterpret_cast<Counted*>(object);
  ++counted->destroyed;
  sip_ObjectReleaseChildren(object);
}

// After this the reference count is zero. A test takes its own reference with sip_ObjectAddRef
// before it can release the object.
void InitCounted(Counted* c) {
  sip_ObjectInit(&c->object);
  c->object.destroy = CountDestroy;
}

TEST_F(SipTest, ReleaseOfNoneDoesNothingAndDestroyRunsOnce) {
  sip_ObjectRelease(nullptr);
  Counted c;
  InitCounted(&c);
  sip_ObjectAddRef(&c.object);
  sip_ObjectAddRef(&c.object);
  sip_ObjectRelease(&c.object);
  EXPECT_EQ(c.destroyed, 0);
  sip_ObjectRelease(&c.object);
  EXPECT_EQ(c.destroyed, 1);
}

TEST_F(SipTest, ParentHoldsItsChildrenUntilItDies) {
  Counted parent, a, b;
  for (Counted* c : {&parent, &a, &b}) {
    InitCounted(c);
    sip_ObjectAddRef(&c->object);
  }
  // Adding a child takes a reference, so a and b go from 1 to 2. The test's releases bring them
  // back to 1, and the parent's destroy callback drops the last one.
  ASSERT_TRUE(sip_ObjectAddChild(&parent.object, &a.object));
  ASSERT_TRUE(sip_ObjectAddChild(&parent.object, &b.object));
  // Adding no child counts as success, so a caller need not check for null first.
  ASSERT_TRUE(sip_ObjectAddChild(&parent.object, nullptr));
  sip_ObjectRelease(&a.object);
  sip_ObjectRelease(&b.object);
  EXPECT_EQ(a.destroyed + b.destroyed, 0);
  sip_ObjectRelease(&parent.object);
  EXPECT_EQ(parent.destroyed, 1);
  EXPECT_EQ(a.destroyed, 1);
  EXPECT_EQ(b.destroyed, 1);
  EXPECT_TRUE(sip_RingIsEmpty(&parent.object.children));
}

TEST_F(SipTest, ChildLinksAreRecycled) {
  Counted parent, child;
  // The parent gets no reference of its own and is never released; its children are let go by
  // direct calls. The child goes from 1 to 2 and back to 1 with each round, and the last release
  // destroys it.
  InitCounted(&parent);
  InitCounted(&child);
  sip_ObjectAddRef(&child.object);
  ASSERT_TRUE(sip_ObjectAddChild(&parent.object, &child.object));
  sip_Ring* link = parent.object.children.next;
  sip_ObjectReleaseChildren(&parent.object);
  // The link went to the free list and is taken again, even with the
  // system refusing memory.
  platform::InjectPoolFailure(0);
  ASSERT_TRUE(sip_ObjectAddChild(&parent.object, &child.object));
  platform::InjectPoolFailure(-1);
  EXPECT_EQ(parent.object.children.next, link);
  sip_ObjectReleaseChildren(&parent.object);
  sip_ObjectRelease(&child.object);
  EXPECT_EQ(child.destroyed, 1);
}

// Child links come from the global pool. The loop takes 8 bytes at a time until fewer than 24 are
// left inline, too few for a link, so the add has to ask for a block and meets the injected
// failure.
TEST_F(SipTest, RefusedChildLinkLeavesTheChildUnheld) {
  // Use up the global pool's inline area so that the next link needs a block.
  while (InInline(*sip_GlobalPool(), sip_GlobalPool()->free) &&
         sip_GlobalPool()->free + 24 <= sip_GlobalPool()->end)
    sip_PoolAlloc(sip_GlobalPool(), 8);
  Counted parent, child;
  InitCounted(&parent);
  InitCounted(&child);
  sip_ObjectAddRef(&child.object);
  platform::InjectPoolFailure(0);
  EXPECT_FALSE(sip_ObjectAddChild(&parent.object, &child.object));
  platform::InjectPoolFailure(-1);
  // The count is still the test's own reference. Had the failed add kept one, the release below
  // would not destroy the child.
  EXPECT_EQ(child.object.refCount, 1);
  EXPECT_TRUE(sip_RingIsEmpty(&parent.object.children));
  sip_ObjectRelease(&child.object);
  EXPECT_EQ(child.destroyed, 1);
}

// ---- Locks ----

TEST_F(SipTest, MutexIsRecursiveAndExcludesOtherThreads) {
  sip_Lock lock = nullptr;
  ASSERT_NE(sip_LockCreate(&lock), nullptr);
  // The lock is taken twice by the same thread, so it takes two releases before the other thread
  // can get in.
  sip_LockAcquire(lock);
  sip_LockAcquire(lock);
  std::atomic<bool> otherHasIt{false};
  std::thread other([&] {
    sip_LockAcquire(lock);
    otherHasIt = true;
    sip_LockRelease(lock);
  });
  sip_LockRelease(lock);
  // This cannot fail by timing: whether or not the other thread has reached its acquire, it cannot
  // pass while one hold remains.
  EXPECT_FALSE(otherHasIt.load());  // still held once
  sip_LockRelease(lock);
  other.join();
  EXPECT_TRUE(otherHasIt.load());
  sip_LockDestroy(&lock);
  EXPECT_EQ(lock, nullptr);
}

TEST_F(SipTest, MutexRecordsAreReused) {
  // The count is taken as a starting point because other mutexes may be in use already.
  const size_t inUse = SipMutexInUse();
  SipMutex* a = SipMutexCreate();
  SipMutexFree(a);
  EXPECT_EQ(SipMutexCreate(), a);
  EXPECT_EQ(SipMutexInUse(), inUse + 1);
  SipMutexFree(a);
  // Many records span several 4,000-byte blocks.
  std::vector<SipMutex*> many;
  for (int i = 0; i < 200; ++i) many.push_back(SipMutexCreate());
  // Sorting brings equal pointers together, so a record handed out twice appears as an adjacent
  // pair.
  std::sort(many.begin(), many.end());
  EXPECT_EQ(std::adjacent_find(many.begin(), many.end()), many.end());
  for (SipMutex* m : many) SipMutexFree(m);
  EXPECT_EQ(SipMutexInUse(), inUse);
}

TEST_F(SipTest, WaitingWithDriverLockHeldAsserts) {
  int breaks = 0;
  platform::SetBreakHandler([&] { ++breaks; });
  SipMutex* m = SipMutexCreate();
  // A wait without the driver lock comes first, to show that the later break is due to the lock
  // and not to waiting as such.
  SipMutexWait(m);
  SipMutexRelease(m);
  EXPECT_EQ(breaks, 0);
  {
    DriverLockGuard held;
    SipMutexWait(m);
    SipMutexRelease(m);
  }
  EXPECT_EQ(breaks, 1);
  // The handler refers to the local breaks, so it must be removed before the test returns.
  platform::SetBreakHandler(nullptr);
  SipMutexFree(m);
}

// ---- Timers ----

struct TimerLog {
  std::vector<int> fired;
};

// log must be set before the timer can fire, since the callback writes through it unchecked.
// restarts is the number of times the callback will start the timer again, so a timer fires
// restarts + 1 times in all.
struct TestTimer {
  sip_Timer timer;
  int id = 0;
  TimerLog* log = nullptr;
  uint32_t restartMs = 0;
  int restarts = 0;
};

// The count is lowered before the restart, so the chain of restarts ends. With restarts at 2 the
// timer fires three times.
void OnTestTimer(sip_Timer* timer, void* user) {
  auto* t = static_cast<TestTimer*>(user);
  EXPECT_EQ(&t->timer, timer);
  t->log->fired.push_back(t->id);
  if (t->restarts > 0) {
    --t->restarts;
    sip_TimerStart(&t->timer, t->restartMs);
  }
}

class SipTimerTest : public SipTest {
 protected:
  TestTimer* Make(int id) {
    // Each timer is allocated on its own because its address must not change: it is passed as the
    // callback's user pointer and the started timer is linked in the library's list. Growth of the
    // vector moves the pointers, not the timers.
    auto& t = timers_.emplace_back(std::make_unique<TestTimer>());
    t->id = id;
    t->log = &log_;
    sip_TimerSetup(&t->timer, OnTestTimer, t.get());
    return t.get();
  }
  void TearDown() override {
    // Timers still running must leave the library's list before timers_ frees their memory.
    // Stopping one that has already fired or was never started is allowed.
    for (auto& t : timers_) sip_TimerStop(&t->timer);
  }
  TimerLog log_;
  std::vector<std::unique_ptr<TestTimer>> timers_;
};

TEST_F(SipTimerTest, EqualDeadlinesFireInStartOrder) {
  TestTimer* a = Make(1);
  TestTimer* b = Make(2);
  TestTimer* c = Make(3);
  TestTimer* early = Make(4);
  // The start order b, a, c differs from the order of creation and of the ids, so the expected 2,
  // 1, 3 can come only from the order of starting.
  sip_TimerStart(&b->timer, 50);
  sip_TimerStart(&a->timer, 50);
  sip_TimerStart(&c->timer, 50);
  sip_TimerStart(&early->timer, 20);
  // A timer is due once the tick has passed its deadline, not when it reaches it. At 50 the three
  // timers set to 50 still wait, and one millisecond later they fire.
  AdvanceClockAndRun(50);
  EXPECT_EQ(log_.fired, (std::vector<int>{4}));
  AdvanceClockAndRun(1);
  EXPECT_EQ(log_.fired, (std::vector<int>{4, 2, 1, 3}));
}

TEST_F(SipTimerTest, DelayZeroFiresOnTheNextRunAfterTheTickMoves) {
  TestTimer* t = Make(1);
  // The deadline equals the current tick, and the tick has to pass it. The worker run without a
  // clock step therefore fires nothing, and the driver timer stays armed for the next tick.
  sip_TimerStart(&t->timer, 0);
  EXPECT_TRUE(log_.fired.empty());
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(log_.fired.empty());
  EXPECT_TRUE(sip_TimerKickPending());
  EXPECT_EQ(sip_TimerKickDueTick(), sip_GetTickCount() + 1);
  AdvanceClockAndRun(1);
  EXPECT_EQ(log_.fired, (std::vector<int>{1}));
}

TEST_F(SipTimerTest, RestartFromItsOwnCallbackFiresAgain) {
  TestTimer* t = Make(7);
  t->restartMs = 10;
  t->restarts = 2;
  sip_TimerStart(&t->timer, 10);
  // Each step is the delay of 10 plus the one tick needed to pass the deadline. Counted from the
  // start, the timer fires at 11, is due again after 21, fires at 22, and fires for the last time
  // at 33.
  AdvanceClockAndRun(11);
  EXPECT_EQ(log_.fired.size(), 1u);
  AdvanceClockAndRun(11);
  EXPECT_EQ(log_.fired.size(), 2u);
  AdvanceClockAndRun(11);
  EXPECT_EQ(log_.fired.size(), 3u);
  AdvanceClockAndRun(100);
  EXPECT_EQ(log_.fired.size(), 3u);
  EXPECT_FALSE(sip_TimerIsStarted(&t->timer));
}

TEST_F(SipTimerTest, StopAndRestartMoveTheTimer) {
  TestTimer* a = Make(1);
  TestTimer* b = Make(2);
  sip_TimerStart(&a->timer, 10);
  sip_TimerStart(&b->timer, 20);
  // Starting a running timer replaces its deadline and adds no second entry. At 25 the old
  // deadline of 10 has passed without firing, and at 35 the timer fires once.
  sip_TimerStart(&a->timer, 30);  // now after b
  sip_TimerStop(&b->timer);
  sip_TimerStop(&b->timer);  // stopping a stopped timer does nothing
  AdvanceClockAndRun(25);
  EXPECT_TRUE(log_.fired.empty());
  AdvanceClockAndRun(10);
  EXPECT_EQ(log_.fired, (std::vector<int>{1}));
}

// victim and log are borrowed and must outlive the timer. The stopper itself lives on the test's
// stack, outside timers_, so the fixture's TearDown does not stop it; it has to have fired before
// the test ends.
struct StoppingTimer {
  sip_Timer timer;
  sip_Timer* victim;
  TimerLog* log;
};

void OnStoppingTimer(sip_Timer*, void* user) {
  auto* t = static_cast<StoppingTimer*>(user);
  // 99 is an id that no timer from Make uses here, so the log shows which callback ran.
  t->log->fired.push_back(99);
  sip_TimerStop(t->victim);
}

// Callbacks run with the list unlocked and the list is read again after
// each: a due timer stopped by an earlier callback does not fire.
TEST_F(SipTimerTest, CallbackMayStopAnotherDueTimer) {
  TestTimer* victim = Make(2);
  StoppingTimer stopper{{}, &victim->timer, &log_};
  sip_TimerSetup(&stopper.timer, OnStoppingTimer, &stopper);
  // The stopper must be started first: with equal deadlines the start order decides, and a victim
  // started earlier would fire before it could be stopped.
  sip_TimerStart(&stopper.timer, 10);
  sip_TimerStart(&victim->timer, 10);
  AdvanceClockAndRun(20);
  EXPECT_EQ(log_.fired, (std::vector<int>{99}));
  // The empty list leaves the driver timer unarmed.
  EXPECT_FALSE(sip_TimerKickPending());
}

// A stop does not re-arm the driver timer; its expiry then finds nothing
// due and leaves it unarmed.
TEST_F(SipTimerTest, ExpiryAfterTheLastStopIsHarmless) {
  TestTimer* t = Make(1);
  sip_TimerStart(&t->timer, 10);
  sip_TimerStop(&t->timer);
  // The list is empty, yet the driver timer is still armed for the old deadline; the run after the
  // clock step clears it.
  EXPECT_TRUE(sip_TimerKickPending());
  AdvanceClockAndRun(20);
  EXPECT_TRUE(log_.fired.empty());
  EXPECT_FALSE(sip_TimerKickPending());
}

// A caller that starts a timer may hold a lock the callback takes: due
// timers must wait for the driver timer's run, even when long overdue.
TEST_F(SipTimerTest, StartNeverRunsADueCallback) {
  TestTimer* overdue = Make(1);
  TestTimer* later = Make(2);
  sip_TimerStart(&overdue->timer, 5);
  platform::TestClock::AdvanceMs(50);  // the worker has not run yet
  // Starting this timer arms the driver timer for the earliest deadline in the list. That one is
  // overdue, so the due tick is the current one and not a tick in the past.
  sip_TimerStart(&later->timer, 100);
  EXPECT_TRUE(log_.fired.empty());
  EXPECT_EQ(sip_TimerKickDueTick(), sip_GetTickCount());  // armed to run now
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(log_.fired, (std::vector<int>{1}));
  // Re-armed for the remaining timer.
  EXPECT_EQ(sip_TimerKickDueTick(), sip_GetTickCount() + 101);
}

// This does not build on SipTest because it needs its own library environment, whose clock starts
// at a chosen time.
class SipTimerWrapTest : public ::testing::Test {
 protected:
  // Five milliseconds before the 32-bit tick wraps.
  SipLibraryEnv env_{(uint64_t(1) << 32) - 5};
  TimerLog log_;
};

TEST_F(SipTimerWrapTest, DeadlinesAcrossTheWrapKeepTheirOrder) {
  ASSERT_TRUE(env_.started());
  TestTimer before{{}, 1, &log_}, after{{}, 2, &log_}, farAfter{{}, 3, &log_};
  for (TestTimer* t : {&before, &after, &farAfter}) sip_TimerSetup(&t->timer, OnTestTimer, t);
  // With the tick at 2^32 - 5, the delays 40, 10 and 3 give the deadlines 35, 5 and 2^32 - 2.
  // Sorted as plain numbers they would put the nearest one last, so the list has to order them by
  // distance from now.
  sip_TimerStart(&farAfter.timer, 40);
  sip_TimerStart(&after.timer, 10);  // deadline past the wrap, numerically small
  sip_TimerStart(&before.timer, 3);
  EXPECT_GT(before.timer.deadline, after.timer.deadline);
  // The steps bring the tick to 2^32 - 1, then to 6 and then to 36, each just past one deadline.
  // All three timers have fired by the end, so none of these locals stays in the list when the
  // test returns.
  AdvanceClockAndRun(4);
  EXPECT_EQ(log_.fired, (std::vector<int>{1}));
  AdvanceClockAndRun(7);
  EXPECT_EQ(log_.fired, (std::vector<int>{1, 2}));
  AdvanceClockAndRun(30);
  EXPECT_EQ(log_.fired, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace morvane
