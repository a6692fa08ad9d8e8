// The host services the SIP library is written against: memory that is all
// returned at once, the millisecond tick, the one driver timer that wakes
// the library's timer list, interlocked counters, recursive mutexes and a
// trace entry that records nothing. The library runs at passive level only,
// on WorkerThread or in a control request's thread, never under DriverLock
// while it waits on one of its mutexes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

// Allocation list. sip_MemAlloc returns null when the system refuses the
// memory; every caller abandons its operation then (a message is dropped, a
// call refused) instead of using a missing block.
void sip_MemInit();
void* sip_MemAlloc(size_t size);
void sip_MemFreeAll();
// Blocks handed out and not yet freed by sip_MemFreeAll (diagnostics).
size_t sip_MemBlockCount();

uint32_t sip_GetTickCount();

// Arms the driver timer `ms` milliseconds from now (a running start is
// replaced); its expiry runs sip_TimerRun on the worker without DriverLock.
void sip_TimerKick(uint32_t ms);
// Teardown: the driver timer stops before the library does, so no expiry
// runs into a stopped library.
void sip_TimerKickStop();
// Whether the driver timer is armed, and for which tick (tests, traces).
bool sip_TimerKickPending();
uint32_t sip_TimerKickDueTick();

int32_t sip_AtomicIncrement(int32_t* counter);
int32_t sip_AtomicDecrement(int32_t* counter);

// The library's own trace calls carry a level and record nothing; only the
// CAPI side of the SIP lines traces.
void sip_Trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void sip_Exception(const char* text);

// Recursive kernel mutex stand-in. Records come from 4,000-byte blocks of
// the driver heap and are recycled through a free list; Create returns null
// when no block could be had.
struct SipMutex;
SipMutex* SipMutexCreate();
// Waiting with DriverLock held is a programming error (the worker would
// stall the whole driver behind a SIP lock): it fires an assertion.
void SipMutexWait(SipMutex* mutex);
void SipMutexRelease(SipMutex* mutex);
void SipMutexFree(SipMutex* mutex);
// Records in use (diagnostics).
size_t SipMutexInUse();
// Unload: returns the record blocks to the heap once no record is in use.
void SipMutexReleaseBlocks();

}  // namespace morvane
