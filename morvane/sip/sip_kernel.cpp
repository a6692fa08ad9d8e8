/*
 * Supplies the SIP library with memory, a timer, atomic counters and recursive mutexes on top of
 * the driver's own services. Memory blocks are chained so that sip_MemFreeAll can free them
 * together, and mutex records are carved from larger heap blocks and reused through a free list.
 * Both sets of bookkeeping are guarded by DriverLock, while the freeing of blocks happens after it
 * is released. The timer is built on the first sip_TimerKick and calls sip_TimerRun when it fires.
 */
#include "morvane/sip/sip_kernel.h"

#include <mutex>
#include <new>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "morvane/sip/sip_pool.h"
#include "platform/debug.h"

namespace morvane {



namespace {

// Every block starts with the link to the block allocated before it.
struct MemBlock {
  MemBlock* next;
};
static_assert(sizeof(MemBlock) == 8);

MemBlock* g_memList = nullptr;  // under DriverLock
size_t g_memBlocks = 0;

void SipAssert(int line) {
  DebugPrint("Assertion failed in file %s, line %d", "sip_kernel", unsigned(line));
  platform::DbgBreakPoint();
}

// The driver timer lives in static storage: it exists from the first kick
// until sip_TimerKickStop, and never as a static object whose destructor
// would run after the runtime has gone.
alignas(CallbackTimer) unsigned char g_timerStorage[sizeof(CallbackTimer)];
CallbackTimer* g_timer = nullptr;

void OnSipTimer(void*) { sip_TimerRun(); }

// Includes the MutexBlock link. If SipMutex took 48 bytes and the link 8, (4000 - 8) / 48 would
// give 83 records per block.
constexpr size_t kMutexBlockSize = 4000;

}  // namespace

struct SipMutex {
  SipMutex* nextFree;
  std::recursive_mutex mutex;
};

namespace {

struct MutexBlock {
  MutexBlock* previous;
};

constexpr size_t kMutexRecordsPerBlock = (kMutexBlockSize - sizeof(MutexBlock)) / sizeof(SipMutex);
static_assert(kMutexRecordsPerBlock > 0);

// Under DriverLock.
MutexBlock* g_mutexBlocks = nullptr;
// Starting at the full count means that no record is left to carve, so the first SipMutexCreate
// allocates a block.
size_t g_mutexNextRecord = kMutexRecordsPerBlock;  // in the current block
SipMutex* g_mutexFree = nullptr;
size_t g_mutexInUse = 0;

SipMutex* MutexRecord(MutexBlock* block, size_t index) {
  auto* first = reinterpret_cast<unsigned char*>(block) + sizeof(MutexBlock);
  return reinterpret_cast<SipMutex*>(first + index * sizeof(SipMutex));
}

}  // namespace

// Forgets the chain without freeing it, so it belongs before the first allocation.
void sip_MemInit() {
  DriverLockGuard lock;
  g_memList = nullptr;
  g_memBlocks = 0;
}

// Accepts up to 1073741824 bytes; the limit also keeps the added link size from overflowing. The
// caller's pointer lies just behind the link and must not be passed to FreeSystemMemory.
void* sip_MemAlloc(size_t size) {
  if (size > (size_t(1) << 30)) return nullptr;
  auto* block = static_cast<MemBlock*>(AllocateSystemMemory(size + sizeof(MemBlock), true));
  if (!block) return nullptr;
  DriverLockGuard lock;
  block->next = g_memList;
  g_memList = block;
  ++g_memBlocks;
  return block + 1;
}

// The chain is detached under the lock and freed outside it. Pointers handed out by sip_MemAlloc
// are invalid afterwards.
void sip_MemFreeAll() {
  MemBlock* list;
  {
    DriverLockGuard lock;
    list = g_memList;
    g_memList = nullptr;
    g_memBlocks = 0;
  }
  while (list) {
    MemBlock* next = list->next;
    FreeSystemMemory(list);
    list = next;
  }
}

size_t sip_MemBlockCount() {
  DriverLockGuard lock;
  return g_memBlocks;
}

uint32_t sip_GetTickCount() { return GetTickMs(); }

void sip_TimerKick(uint32_t ms) {
  if (!g_timer) g_timer = new (g_timerStorage) CallbackTimer;
  g_timer->Start(ms, nullptr, OnSipTimer);
}

void sip_TimerKickStop() {
  if (!g_timer) return;
  g_timer->~CallbackTimer();
  g_timer = nullptr;
}

bool sip_TimerKickPending() { return g_timer && g_timer->Pending(); }

uint32_t sip_TimerKickDueTick() { return g_timer ? g_timer->DueTick() : 0; }

// Returns the new value, so when two threads decrement a counter of 2, exactly one of them sees 0.
int32_t sip_AtomicIncrement(int32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }

int32_t sip_AtomicDecrement(int32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

void sip_Trace(int, const char*, ...) {}

void sip_Exception(const char* text) { sip_Trace(3, "sipcapi exception: %s", text); }

// Prefers a freed record, then an unused one in the newest block, then a new block whose record 0
// it takes itself.
SipMutex* SipMutexCreate() {
  SipMutex* record = nullptr;
  {
    DriverLockGuard lock;
    if (g_mutexFree) {
      record = g_mutexFree;
      g_mutexFree = record->nextFree;
    } else if (g_mutexBlocks && g_mutexNextRecord < kMutexRecordsPerBlock) {
      record = MutexRecord(g_mutexBlocks, g_mutexNextRecord++);
    }
  }
  if (!record) {
    // The heap is entered without DriverLock held by us; the block joins the
    // chain under the lock.
    auto* block = static_cast<MutexBlock*>(AllocHeap(kMutexBlockSize, __FILE__, __LINE__));
    if (!block) return nullptr;
    DriverLockGuard lock;
    block->previous = g_mutexBlocks;
    g_mutexBlocks = block;
    g_mutexNextRecord = 1;
    record = MutexRecord(block, 0);
  }
  {
    DriverLockGuard lock;
    ++g_mutexInUse;
  }
  record->nextFree = nullptr;
  new (&record->mutex) std::recursive_mutex;
  return record;
}

// A thread holding DriverLock must not wait here: the mutex owner may need DriverLock before it
// can release.
void SipMutexWait(SipMutex* mutex) {
  if (DriverLockHeld()) SipAssert(__LINE__);
  if (mutex) mutex->mutex.lock();
}

void SipMutexRelease(SipMutex* mutex) {
  if (mutex) mutex->mutex.unlock();
}

// The mutex must be unlocked. nextFree lies outside the destroyed member, so it can carry the free
// list.
void SipMutexFree(SipMutex* mutex) {
  if (!mutex) return;
  mutex->mutex.~recursive_mutex();
  DriverLockGuard lock;
  mutex->nextFree = g_mutexFree;
  g_mutexFree = mutex;
  --g_mutexInUse;
}

size_t SipMutexInUse() {
  DriverLockGuard lock;
  return g_mutexInUse;
}

// Does nothing while a mutex is in use, since its record lies inside one of these blocks.
void SipMutexReleaseBlocks() {
  MutexBlock* blocks;
  {
    DriverLockGuard lock;
    if (g_mutexInUse != 0) return;
    blocks = g_mutexBlocks;
    g_mutexBlocks = nullptr;
    g_mutexFree = nullptr;
    g_mutexNextRecord = kMutexRecordsPerBlock;
  }
  while (blocks) {
    MutexBlock* previous = blocks->previous;
    FreeMemory(blocks);
    blocks = previous;
  }
}

}  // namespace morvane
