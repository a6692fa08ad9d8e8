// The driver heap and the system pool. Driver objects never come from the
// C++ allocator: they come from a Heap (LocalHeap unless stated otherwise)
// with a debug header chosen by "HeapDebug", and go back through FreeMemory.
#pragma once
#include <cstddef>
#include <cstdint>

namespace morvane {

struct Heap;
extern Heap LocalHeap;

void* AllocateSystemMemory(size_t size, bool nonPaged);
void FreeSystemMemory(void* p);
void FlushDeferredFrees();

void CreateLocalHeap(uint32_t heapDebug);
void FreeLocalHeap();
void ReportHeap(bool all);

void* newHelper(size_t size, Heap* heap, const char* file, int line);
void* AllocHeap(size_t size, const char* file, int line);
void FreeMemory(void* p);

// Driver classes take their memory from LocalHeap with the allocating source
// line: `new (MORVANE_HERE) Thing(...)`, and return it with plain delete.
struct AllocSite {
  const char* file;
  int line;
};
#define MORVANE_HERE ::morvane::AllocSite{__FILE__, __LINE__}

class HeapObject {
 public:
  static void* operator new(size_t size, AllocSite site) noexcept { return newHelper(size, &LocalHeap, site.file, site.line); }
  static void operator delete(void* p, AllocSite) { FreeMemory(p); }
  static void operator delete(void* p) { FreeMemory(p); }
  // Plain new is not available: every allocation names its source line.
  static void* operator new(size_t) = delete;
};

}  // namespace morvane
