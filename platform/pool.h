// System pool memory with tags. Blocks are 16-byte aligned; every tag keeps
// counts of what is allocated so that leaks show, and tests can make an
// allocation fail on purpose. Each block carries a header and a guard behind
// it: a free checks both and reports damage, a block freed under the wrong
// tag, and anything that is not a live pool block (DbgPrint, DbgBreakPoint).
// A null pointer is logged and ignored. Thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

enum class PoolType { NonPaged, Paged };

// Tag from its four characters as they appear in memory ("HLVD").
constexpr uint32_t PoolTag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

void* ExAllocatePoolWithTag(PoolType type, size_t size, uint32_t tag);
void ExFreePoolWithTag(void* block, uint32_t tag);

struct PoolTagStats {
  uint64_t allocations;  // successful allocations so far
  uint64_t frees;
  uint64_t blocksInUse;
  uint64_t bytesInUse;
  uint64_t failures;     // allocations refused (injected or out of memory)
};
PoolTagStats GetPoolTagStats(uint32_t tag);

// Logs every tag that still has blocks in use and returns how many blocks
// that is in all (a leak report for unload and for tests).
uint64_t ReportPoolLeaks();

// Fault injection: the allocation `n` calls from now fails (0 = the next
// one); -1 switches injection off. Failures count only for `tag` (0: any).
void InjectPoolFailure(int64_t n, uint32_t tag = 0);

}  // namespace platform
