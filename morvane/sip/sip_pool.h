// The SIP library's memory, object lifetimes, locks and timers: pools that
// are released whole with their owner, size classes for objects freed one
// by one, counted objects with child references, and the one sorted list of
// millisecond timers driven by a single driver timer. Nothing here returns
// memory to the system while the library runs; blocks, chunks and links are
// recycled through free lists and released together by sip_MemFreeAll.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_kernel.h"
#include "morvane/sip/sip_list.h"

namespace morvane {

// ---- Locks ----
// A handle to a SipMutex; the owning thread may acquire it again. A handle
// left empty because the heap refused a record acquires and releases
// nothing: the library's entry points are serialised with the driver task,
// so the stack keeps working without it.
using sip_Lock = SipMutex*;
sip_Lock sip_LockCreate(sip_Lock* slot);
void sip_LockAcquire(sip_Lock lock);
void sip_LockRelease(sip_Lock lock);
void sip_LockDestroy(sip_Lock* slot);

// ---- Pools ----
struct sip_PoolBlock {
  sip_Ring ring;
  unsigned char* free;
  unsigned char* end;
};
static_assert(sizeof(sip_PoolBlock) == 32);

constexpr size_t kSipPoolBlockSize = 4000;
constexpr size_t kSipPoolBlockSpace = kSipPoolBlockSize - sizeof(sip_PoolBlock);  // 3,968
constexpr size_t kSipPoolInlineSize = 64;

struct sip_Pool {
  sip_Ring ring;  // the header is the first block of the ring
  unsigned char* free;
  unsigned char* end;
  sip_Ring* current;
  sip_Lock lock;
  alignas(8) unsigned char inlineArea[kSipPoolInlineSize];
};

void sip_PoolInit(sip_Pool* pool);
// 8-byte aligned storage, or null when the request is larger than a block
// (3,968 bytes) or the system refuses a new block; the pool stays usable
// either way and the caller abandons what it was building.
void* sip_PoolAlloc(sip_Pool* pool, size_t size);
void sip_PoolFree(sip_Pool* pool);
// Released blocks waiting for the next pool (diagnostics, tests).
size_t sip_PoolFreeBlockCount();
// The pool for storage that lives until the library stops.
sip_Pool* sip_GlobalPool();

// ---- Size classes ----
constexpr int kSipAllocMaxClasses = 128;
constexpr size_t kSipAllocChunkSize = 16000;
// A block of at least `size` bytes, or null (no class large enough among
// 128, or the system refused memory).
void* sip_Alloc(size_t size);
void sip_Free(void* block);
// The block size of the class a block belongs to (tests, diagnostics).
size_t sip_AllocBlockSize(const void* block);
int sip_AllocClassCount();

// ---- Counted objects ----
struct sip_Object;
using sip_ObjectDestroy = void (*)(sip_Object* object);
struct sip_Object {
  int32_t refCount;
  sip_Ring children;
  sip_ObjectDestroy destroy;
};

void sip_ObjectInit(sip_Object* object);
void sip_ObjectAddRef(sip_Object* object);
// Null is ignored; the release that makes the count 0 calls destroy once.
void sip_ObjectRelease(sip_Object* object);
// False when no link could be had: the child is then not held and the
// caller abandons the operation.
bool sip_ObjectAddChild(sip_Object* parent, sip_Object* child);
void sip_ObjectReleaseChildren(sip_Object* object);

// ---- Timers ----
struct sip_Timer;
using sip_TimerCallback = void (*)(sip_Timer* timer, void* user);
struct sip_Timer {
  sip_Ring ring;
  uint32_t deadline;
  sip_TimerCallback callback;
  void* user;
};

void sip_TimerInit(sip_Timer* timer);
void sip_TimerSetup(sip_Timer* timer, sip_TimerCallback callback, void* user);
// Files the timer `delayMs` from now (moving it when it was started) and
// re-arms the driver timer for the earliest deadline. It never runs a
// callback itself: a caller may hold a session or transaction lock that a
// callback would take; due callbacks run only from sip_TimerRun.
void sip_TimerStart(sip_Timer* timer, uint32_t delayMs);
void sip_TimerStop(sip_Timer* timer);
bool sip_TimerIsStarted(const sip_Timer* timer);
// The driver timer's expiry: runs every timer whose deadline lies at least
// 1 ms in the past, in deadline order (equal deadlines in start order), with
// the list's lock released around each callback, then re-arms the driver
// timer for the earliest remaining deadline.
void sip_TimerRun();

// ---- Module start and stop, in the order the library's start needs ----
void sip_AllocStart();
void sip_AllocStop();
void sip_PoolStart();
void sip_PoolStop();
void sip_ObjectStart();
void sip_TimerModuleStart();
void sip_TimerModuleStop();

}  // namespace morvane
