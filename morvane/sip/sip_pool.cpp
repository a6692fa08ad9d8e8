/*
 * Pools move a pointer through a small inline area and then through fixed-size blocks, which go to
 * one shared free list when their pool is freed. Size-class allocation works apart from the pools:
 * a hidden word before each piece of storage leads back to its class, so a free needs no size.
 * Counted objects take their child links from the global pool, so sip_PoolStart and
 * sip_ObjectStart must both come before sip_ObjectAddChild. Timers share one sorted ring; starting
 * one re-arms the driver timer, and sip_TimerRun works the ring off from the front.
 */
#include "morvane/sip/sip_pool.h"

#include <cstring>

namespace morvane {

namespace {

// Adding 7 and clearing the low three bits moves up to a multiple of 8: 13 becomes 16, and 16
// stays 16.
constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

// ---- Locks ----

sip_Lock sip_LockCreate(sip_Lock* slot) {
  *slot = SipMutexCreate();
  return *slot;
}

void sip_LockAcquire(sip_Lock lock) { SipMutexWait(lock); }

void sip_LockRelease(sip_Lock lock) { SipMutexRelease(lock); }

void sip_LockDestroy(sip_Lock* slot) {
  SipMutexFree(*slot);
  *slot = nullptr;
}

// ---- Pools ----

namespace {

sip_Ring g_blockFreeList;
size_t g_blockFreeCount = 0;
sip_Lock g_blockFreeLock = nullptr;
sip_Pool g_globalPool;

// Prefers a block that a freed pool gave back and asks sip_MemAlloc only when there is none. The
// ring is the block's first member, so the address of the link is also the address of the block.
sip_PoolBlock* TakeBlock() {
  sip_PoolBlock* block = nullptr;
  sip_LockAcquire(g_blockFreeLock);
  if (!sip_RingIsEmpty(&g_blockFreeList)) {
    sip_Ring* first = g_blockFreeList.next;
    sip_RingRemove(first);
    --g_blockFreeCount;
    block = reinterpret_cast<sip_PoolBlock*>(first);
  }
  sip_LockRelease(g_blockFreeLock);
  if (!block) block = static_cast<sip_PoolBlock*>(sip_MemAlloc(kSipPoolBlockSize));
  if (!block) {
    sip_Trace(3, "Oops, %s %d", "sip_PoolAlloc", __LINE__);
    return nullptr;
  }
  auto* start = reinterpret_cast<unsigned char*>(block);
  sip_RingInit(&block->ring);
  block->free = start + sizeof(sip_PoolBlock);
  block->end = start + kSipPoolBlockSize;
  return block;
}

}  // namespace

void sip_PoolInit(sip_Pool* pool) {
  sip_RingInit(&pool->ring);
  sip_LockCreate(&pool->lock);
  pool->free = pool->inlineArea;
  pool->end = pool->inlineArea + kSipPoolInlineSize;
  pool->current = &pool->ring;
}

// The size is tested before rounding; 3,968 is itself a multiple of 8, so an accepted request
// still fits an empty block once rounded. In a fresh pool 60 bytes round to 64 and use up the
// inline area, so the next request takes a block. The storage is not cleared.
void* sip_PoolAlloc(sip_Pool* pool, size_t size) {
  if (size > kSipPoolBlockSpace) {
    sip_Trace(3, "Oops, %d bytes PoolAlloc?", int(size));
    return nullptr;
  }
  const size_t rounded = RoundUp8(size);
  sip_LockAcquire(pool->lock);
  if (size_t(pool->end - pool->free) < rounded) {
    sip_PoolBlock* block = TakeBlock();
    if (!block) {
      sip_LockRelease(pool->lock);
      return nullptr;
    }
    // The space left in the previous block is abandoned.
    sip_RingInsertBefore(&pool->ring, &block->ring);
    pool->current = &block->ring;
    pool->free = block->free;
    pool->end = block->end;
  }
  void* result = pool->free;
  pool->free += rounded;
  sip_LockRelease(pool->lock);
  return result;
}

void sip_PoolFree(sip_Pool* pool) {
  size_t blocks = 0;
  // The blocks are counted while they still hang on this pool's ring; the splice then hands them
  // all over in one step.
  for (sip_Ring* r = pool->ring.next; r != &pool->ring; r = r->next) ++blocks;
  sip_LockAcquire(g_blockFreeLock);
  sip_RingSpliceBefore(&g_blockFreeList, &pool->ring);
  g_blockFreeCount += blocks;
  sip_LockRelease(g_blockFreeLock);
  sip_LockDestroy(&pool->lock);
  pool->current = &pool->ring;
  pool->free = pool->end = pool->inlineArea;
}

size_t sip_PoolFreeBlockCount() { return g_blockFreeCount; }

sip_Pool* sip_GlobalPool() { return &g_globalPool; }

void sip_PoolStart() {
  sip_LockCreate(&g_blockFreeLock);
  sip_RingInit(&g_blockFreeList);
  g_blockFreeCount = 0;
  sip_PoolInit(&g_globalPool);
}

void sip_PoolStop() {
  // Freeing the global pool passes its blocks through the free list, so that list's lock must
  // still exist here.
  sip_PoolFree(&g_globalPool);
  sip_LockDestroy(&g_blockFreeLock);
  // The blocks themselves go with sip_MemFreeAll.
  sip_RingInit(&g_blockFreeList);
  g_blockFreeCount = 0;
}

// ---- Size classes ----

namespace {

// The ring must stay the first member, because ClassOf turns a ring pointer straight into its
// class. Entries sit in a static table and keep their place until sip_AllocStart resets the count,
// so the class pointer stored in a block stays valid.
struct AllocClass {
  sip_Ring ring;  // ascending block size
  void* freeList;
  uint64_t blockSize;
};

AllocClass g_classes[kSipAllocMaxClasses];
int g_classCount = 0;
sip_Ring g_classRing;
unsigned char* g_chunk = nullptr;
uint64_t g_chunkUsed = 0;
sip_Lock g_allocLock = nullptr;

AllocClass* ClassOf(sip_Ring* ring) { return reinterpret_cast<AllocClass*>(ring); }

// Stops at the first class that is not smaller than the request. Without an exact match a new
// class is filed at that spot, which keeps the ring ascending. Once the table is full the next
// larger class serves instead, or null when there is none.
AllocClass* FindClass(uint64_t blockSize) {
  sip_Ring* r = g_classRing.next;
  while (r != &g_classRing && ClassOf(r)->blockSize < blockSize) r = r->next;
  if (r != &g_classRing && ClassOf(r)->blockSize == blockSize) return ClassOf(r);
  if (g_classCount < kSipAllocMaxClasses) {
    AllocClass* made = &g_classes[g_classCount++];
    made->freeList = nullptr;
    made->blockSize = blockSize;
    sip_RingInsertBefore(r, &made->ring);  // at the tail when none is larger
    return made;
  }
  return r != &g_classRing ? ClassOf(r) : nullptr;
}

// Blocks of 4,000 bytes or more get an allocation of their own; smaller ones are cut one after
// another from the current chunk. When a block no longer fits, the rest of that chunk stays unused
// and this block becomes the first of a new one.
void* CarveBlock(uint64_t blockSize) {
  if (blockSize >= kSipPoolBlockSize) return sip_MemAlloc(blockSize);
  if (g_chunk && g_chunkUsed + blockSize <= kSipAllocChunkSize) {
    void* block = g_chunk + g_chunkUsed;
    g_chunkUsed += blockSize;
    return block;
  }
  auto* chunk = static_cast<unsigned char*>(sip_MemAlloc(kSipAllocChunkSize));
  if (!chunk) return nullptr;  // the old chunk stays current
  g_chunk = chunk;
  g_chunkUsed = blockSize;
  return chunk;
}

}  // namespace

void* sip_Alloc(size_t size) {
  if (size > (size_t(1) << 30)) return nullptr;
  // Adds 8 bytes for the class word and rounds up to a multiple of 32: 24 gives 32, 25 gives 64
  // and 100 gives 128.
  const uint64_t blockSize = (uint64_t(size) + 39) & ~uint64_t(31);
  AllocClass* cls = FindClass(blockSize);
  if (!cls) return nullptr;
  void** block;
  if (cls->freeList) {
    block = static_cast<void**>(cls->freeList);
    cls->freeList = *block;
  } else {
    // With a full table the class can be larger than the request, so the class's own size is
    // carved; whoever reuses the block later relies on that size.
    block = static_cast<void**>(CarveBlock(cls->blockSize));
    if (!block) return nullptr;
  }
  *block = cls;
  return block + 1;
}

void sip_Free(void* p) {
  if (!p) return;
  void** block = static_cast<void**>(p) - 1;
  // The hidden word names the class while the block is in use and the next free block afterwards,
  // so the class has to be read before the link overwrites it.
  auto* cls = static_cast<AllocClass*>(*block);
  *block = cls->freeList;
  cls->freeList = block;
}

size_t sip_AllocBlockSize(const void* p) {
  auto* const* block = static_cast<void* const*>(p) - 1;
  return size_t(static_cast<const AllocClass*>(*block)->blockSize);
}

int sip_AllocClassCount() { return g_classCount; }

void sip_AllocStart() {
  g_classCount = 0;
  sip_RingInit(&g_classRing);
  g_chunk = nullptr;
  g_chunkUsed = 0;
  sip_LockCreate(&g_allocLock);
}

void sip_AllocStop() { sip_LockDestroy(&g_allocLock); }

// ---- Counted objects ----

namespace {

struct ChildLink {
  sip_Ring ring;
  sip_Object* child;
};
static_assert(sizeof(ChildLink) == 24);

sip_Ring g_linkFreeList;

}  // namespace

// The count starts at 0, so the creator adds a reference before the first release; a release at 0
// would give -1 and not call destroy.
void sip_ObjectInit(sip_Object* object) {
  object->refCount = 0;
  sip_RingInit(&object->children);
  object->destroy = sip_ObjectReleaseChildren;
}

void sip_ObjectAddRef(sip_Object* object) {
  if (object) sip_AtomicIncrement(&object->refCount);
}

void sip_ObjectRelease(sip_Object* object) {
  if (!object) return;
  if (sip_AtomicDecrement(&object->refCount) == 0) object->destroy(object);
}

// The link is obtained before anything else changes, so a failure leaves the child's count and the
// parent's ring as they were.
bool sip_ObjectAddChild(sip_Object* parent, sip_Object* child) {
  ChildLink* link;
  if (!sip_RingIsEmpty(&g_linkFreeList)) {
    sip_Ring* first = g_linkFreeList.next;
    sip_RingRemove(first);
    link = reinterpret_cast<ChildLink*>(first);
  } else {
    link = static_cast<ChildLink*>(sip_PoolAlloc(sip_GlobalPool(), sizeof(ChildLink)));
    if (!link) return false;
  }
  link->child = child;
  sip_RingInsertBefore(&parent->children, &link->ring);
  sip_ObjectAddRef(child);
  return true;
}

void sip_ObjectReleaseChildren(sip_Object* object) {
  // The links stay on the ring while it is walked and join the free list together afterwards.
  for (sip_Ring* r = object->children.next; r != &object->children; r = r->next)
    sip_ObjectRelease(reinterpret_cast<ChildLink*>(r)->child);
  sip_RingSpliceBefore(&g_linkFreeList, &object->children);
}

void sip_ObjectStart() { sip_RingInit(&g_linkFreeList); }

// ---- Timers ----

namespace {

sip_Ring g_timers;  // sorted by deadline
sip_Lock g_timerLock = nullptr;

sip_Timer* TimerOf(sip_Ring* ring) { return reinterpret_cast<sip_Timer*>(ring); }

// Reading the unsigned difference as signed keeps the order across the wrap of the 32-bit tick
// count: a deadline of 5 seen at 0xFFFFFFFB is 10 ticks ahead. This holds while the two lie less
// than 2^31 ms apart.
int32_t TicksUntil(uint32_t deadline, uint32_t now) { return int32_t(deadline - now); }

// Under the timer lock: arms the driver timer for the first millisecond at
// which the earliest timer is due (a timer is due once its deadline lies in
// the past), or leaves it alone when the list is empty.
void ArmForEarliest() {
  if (sip_RingIsEmpty(&g_timers)) return;
  const int32_t left = TicksUntil(TimerOf(g_timers.next)->deadline, sip_GetTickCount());
  // A deadline equal to the present tick leaves 0 and is not yet due, so the driver is set for 1
  // ms.
  sip_TimerKick(left < 0 ? 0 : uint32_t(left) + 1);
}

}  // namespace

void sip_TimerInit(sip_Timer* timer) {
  sip_RingInit(&timer->ring);
  timer->deadline = 0;
  timer->callback = nullptr;
  timer->user = nullptr;
}

void sip_TimerSetup(sip_Timer* timer, sip_TimerCallback callback, void* user) {
  sip_TimerInit(timer);
  timer->callback = callback;
  timer->user = user;
}

void sip_TimerStart(sip_Timer* timer, uint32_t delayMs) {
  sip_LockAcquire(g_timerLock);
  // Unlinking first lets a started timer be moved; the ring must have been set up by
  // sip_TimerInit.
  sip_RingRemove(&timer->ring);
  timer->deadline = sip_GetTickCount() + delayMs;
  // Passes every timer due no later than this one, so a new deadline of 100 lands behind an
  // existing 100 and before a 200.
  sip_Ring* at = g_timers.next;
  while (at != &g_timers && TicksUntil(TimerOf(at)->deadline, timer->deadline) <= 0) at = at->next;
  sip_RingInsertBefore(at, &timer->ring);
  ArmForEarliest();
  sip_LockRelease(g_timerLock);
}

void sip_TimerStop(sip_Timer* timer) {
  sip_LockAcquire(g_timerLock);
  sip_RingRemove(&timer->ring);
  sip_LockRelease(g_timerLock);
}

bool sip_TimerIsStarted(const sip_Timer* timer) { return timer->ring.next != &timer->ring; }

void sip_TimerRun() {
  sip_LockAcquire(g_timerLock);
  while (!sip_RingIsEmpty(&g_timers)) {
    sip_Timer* first = TimerOf(g_timers.next);
    if (TicksUntil(first->deadline, sip_GetTickCount()) >= 0) break;
    // The timer leaves the list before its callback, which may therefore start it again. It is not
    // touched afterwards, and each pass reads the head and the clock anew because a callback can
    // change the list.
    sip_RingRemove(&first->ring);
    sip_LockRelease(g_timerLock);
    if (first->callback) first->callback(first, first->user);
    sip_LockAcquire(g_timerLock);
  }
  ArmForEarliest();
  sip_LockRelease(g_timerLock);
}

void sip_TimerModuleStart() {
  sip_RingInit(&g_timers);
  sip_LockCreate(&g_timerLock);
}

void sip_TimerModuleStop() {
  // The driver timer is stopped before the list and its lock go away; timers still listed are
  // dropped without a callback.
  sip_TimerKickStop();
  sip_RingInit(&g_timers);
  sip_LockDestroy(&g_timerLock);
}

}  // namespace morvane
