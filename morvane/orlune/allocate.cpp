// Provisional: plain C++ allocation until the driver heap is built.
#include "morvane/orlune/allocate.h"

#include <cstdlib>
#include <cstring>

namespace morvane {

struct Heap {};
Heap LocalHeap;

void* AllocateSystemMemory(size_t size, bool) { return std::calloc(1, size); }
void FreeSystemMemory(void* p) { std::free(p); }
void FlushDeferredFrees() {}
void CreateLocalHeap(uint32_t) {}
void FreeLocalHeap() {}
void ReportHeap(bool) {}
void* newHelper(size_t size, Heap*, const char*, int) { return std::calloc(1, size); }
void* AllocHeap(size_t size, const char*, int) { return std::calloc(1, size); }
void FreeMemory(void* p) { std::free(p); }

}  // namespace morvane
