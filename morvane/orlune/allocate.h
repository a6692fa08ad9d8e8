// The driver heap and the system pool. Driver objects never come from the
// C++ allocator: they come from a Heap (LocalHeap unless stated otherwise)
// with a debug header chosen by "HeapDebug", and go back through FreeMemory.
//
// A Heap is a list of chunks of system memory carved into blocks. Requests of
// up to 64 words (4-byte words, block header and debug header included) are
// served from eight size classes of 8, 16, ... 64 words, cut from carve
// blocks of 4 KB and recycled through per-class free lists; larger requests
// are placed first fit from a free list of large blocks, split and merged. All bookkeeping runs under
// DriverLock; system memory is only allocated with the lock dropped.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace morvane {

struct HeapBlock;
struct HeapChunk;

// A heap's free blocks that can hold a large request, in first-fit order.
// The finger is one of them (or null) where a release starts looking for
// the place of a block it puts on the list.
struct HeapFreeList {
  HeapBlock* head = nullptr;
  HeapBlock* finger = nullptr;
};

// Bits of "HeapDebug": bits 0-1 choose the debug header of every block
// (0 and 2: the owning heap; 1: also source file and line; 3: also the size
// and guard words around the caller's bytes); bit value 4 checks every chunk's
// chain before each allocation and release. Fixed at CreateLocalHeap for all
// heaps: blocks cannot be found again if the level changes under them.
constexpr uint32_t kHeapDebugLevelMask = 3;
constexpr uint32_t kHeapDebugCheck = 4;

namespace heap_detail {
// "HeapDebug" as CreateLocalHeap set it.
extern constinit std::atomic<uint32_t> g_heapDebug;
// The debug level every heap runs at.
inline uint32_t Level() { return g_heapDebug.load(std::memory_order_relaxed) & kHeapDebugLevelMask; }
// Bytes each level adds to a request before it is counted in words.
inline constexpr uint32_t kRequestExtra[4] = {8, 24, 8, 40};
// Words a request of n bytes is counted as at `level`: debug header, block
// header, rounded up to 8 bytes.
inline uint32_t RequestWords(size_t n, uint32_t level) {
  return uint32_t(((n + kRequestExtra[level] + 16 + 7) & ~size_t(7)) / 4);
}
}  // namespace heap_detail

struct Heap {
 public:
  static constexpr int kSizeClasses = 8;

  constexpr Heap() = default;
  // A heap inside another object frees its memory with it; LocalHeap stays
  // until the process ends, for objects destroyed at exit.
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Empties the descriptor: no chunks, no memory of its own (nothing is
  // freed; FreeMemory does that).
  void Init();
  // Takes `size` bytes at `memory` (kept by the caller) as the only chunk.
  void Create(void* memory, size_t size);
  // Frees what the heap holds, then creates it over `memory`, or over new
  // system memory of `size` bytes that the heap keeps as its own when
  // `memory` is null. False when that memory cannot be had (the heap is
  // then empty and every allocation fails).
  bool Recreate(void* memory, size_t size, bool nonPaged);
  // Frees the heap's own memory and the chunks added to it; forgets the rest.
  void FreeMemory();

  // Zeroed memory of n bytes behind the debug header of the current level;
  // null when no chunk has room (the heap does not grow by itself).
  void* Alloc(size_t n, const char* file, int line);

  // Gives `owner` a chunk of `size` bytes: an unclaimed chunk of exactly that
  // size when there is one, else new system memory. Every chunk serves every
  // allocation; the owner only decides who may claim it again. False when no
  // memory could be had.
  bool AddChunk(const void* owner, uint32_t size);
  // The owner's chunks become unclaimed; their memory stays in the heap.
  void DropOwner(const void* owner);

  // Use statistic and the blocks still allocated, to the kernel debugger.
  // With `all` clear only blocks not listed by an earlier report appear.
  void Report(const char* name, bool all);

  // In 4-byte words, as the report shows them.
  uint32_t MaxUse() const { return maxUse_; }
  uint32_t CurUse() const { return curUse_; }

  // Memory kept outside the heap that counts in its use as blocks would
  // (`words` in all, heap_detail::RequestWords of each block at the current
  // level); Refund takes them off again (never below zero). Under
  // DriverLock. Inline: the charged node pools call them for every message
  // and packet, where a call would cost as much as the counting. The caller
  // works the words out, so that a pool of one node size does that once per
  // level rather than for every node.
  void ChargeLocked(uint32_t words) {
    curUse_ += words;
    RaiseMaxUseLocked();
  }
  void RefundLocked(uint32_t words) { curUse_ -= std::min(words, curUse_); }
  // Refund of words known to be in the use: those of a node pool, which
  // charges a heap made anew for its nodes in use (NodePool::RechargeLocked),
  // so that what it refunds never exceeds the use and needs no clamp.
  void RefundChargeLocked(uint32_t words) { curUse_ -= words; }

 private:
  struct SizeClass {
    HeapBlock* freeList = nullptr;
    uint8_t* carveArea = nullptr;
    uint32_t fill = 1024;  // in words; 1024 = the carve block is used up
  };

  friend struct HeapInternals;

  // A new peak is rare once the driver runs: a compare and a branch, and the
  // maximum is only written when it grows.
  void RaiseMaxUseLocked() {
    if (curUse_ > maxUse_) [[unlikely]]
      maxUse_ = curUse_;
  }

  HeapChunk* chunks_ = nullptr;
  uint32_t maxUse_ = 0;
  uint32_t curUse_ = 0;
  SizeClass classes_[kSizeClasses] = {};
  // The free blocks that can hold a large request, in the order first fit
  // looks at them (chunks in list order, then addresses): a large request
  // walks free blocks only, never the blocks in use between them.
  HeapFreeList largeFree_;
  void* ownMemory_ = nullptr;  // system memory the heap allocated itself
  Heap* nextHeap_ = nullptr;   // list of live heaps (FreeMemory checks owners)
  bool registered_ = false;
};

extern Heap LocalHeap;

// System pool blocks with guard bytes and the pool tag "HLVD".
void* AllocateSystemMemory(size_t size, bool nonPaged);
void FreeSystemMemory(void* p);  // null is ignored
// Frees a whole pool block now, or, above dispatch level, hands it to the
// deferred-free task.
void FreePoolBlock(void* poolBlock);
// Frees every block handed over so far (the deferred-free task's callback;
// also run once more at unload).
void FlushDeferredFrees();
// The worker registers how to signal its deferred-free task. Without a
// trigger deferred blocks wait for the next FlushDeferredFrees.
void SetDeferredFreeTrigger(void (*trigger)());

// LocalHeap: 512 KB at start-up, extended by AddChunk. An allocation before
// CreateLocalHeap creates it on first use at the level set so far (0).
void CreateLocalHeap(uint32_t heapDebug);
void FreeLocalHeap();  // unload: leak report, then every chunk is freed
void ReportHeap(bool all);
uint32_t HeapDebugValue();

// On failure newHelper prints "Out of memory", reports the heap and breaks
// into the debugger; AllocHeap fails quietly. Both return null then. A null
// heap means LocalHeap.
void* newHelper(size_t size, Heap* heap, const char* file, int line);
void* AllocHeap(size_t size, const char* file, int line);
// Returns a block to whichever heap owns it; null is ignored.
void FreeMemory(void* p);

// What the heap recorded for a block it handed out (diagnostics, tests).
struct HeapBlockInfo {
  uint32_t words;  // block size in 4-byte words as reports show it
  int sizeClass;   // 0-7, or -1 for a large block
  bool allocated;
};
HeapBlockInfo DescribeHeapBlock(const void* p);

// Driver classes take their memory from LocalHeap with the allocating source
// line: `new (MORVANE_HERE) Thing(...)`, and return it with plain delete.
struct AllocSite {
  const char* file;
  int line;
};
#define MORVANE_HERE \
  ::morvane::AllocSite { __FILE__, __LINE__ }

class HeapObject {
 public:
  // noexcept: a failed allocation makes `new` yield null (no exceptions in
  // the driver), so callers check the result.
  static void* operator new(size_t size, AllocSite site) noexcept {
    return newHelper(size, &LocalHeap, site.file, site.line);
  }
  static void operator delete(void* p, AllocSite) { FreeMemory(p); }
  static void operator delete(void* p) { FreeMemory(p); }
  // Plain new is not available: every allocation names its source line.
  static void* operator new(size_t) = delete;
};

}  // namespace morvane
