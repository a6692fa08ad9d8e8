// The driver heap and the system pool.
//
// Layout. A pool block is [requested size u32, 12 bytes padding, 32 guard
// bytes 0xBA, the caller's bytes, 32 guard bytes 0xBA]: 80 bytes more than
// asked for. The 8 bytes of padding beyond a plain 40-byte front keep the
// caller's address 16-byte aligned, as C++ objects on x86-64 expect.
//
// A heap chunk starts with a 40-byte header (magic 0x47110815, next chunk,
// owner, size, words in use, end of the block area); blocks follow. Every
// block starts with a 16-byte header (header word, padding, a pointer) and
// sizes count 4-byte words. The debug header of "HeapDebug" follows the block
// header: 8 bytes (owning heap) at levels 0 and 2, 24 (file, line, heap) at
// level 1, 32 (file, line, size, heap, guard 0xDEADBEEF) at level 3.
//
// Alignment differs from a plain 8-byte layout in three places, so that every
// caller's address is 16-byte aligned at every level:
//  - blocks occupy whole 16-byte units and all start at one phase modulo 16
//    (8 at levels 0-2, 0 at level 3, where the debug header is 32 bytes); the
//    first block of a chunk sits up to 8 bytes behind the chunk header to
//    reach that phase;
//  - a large block's header word keeps the word count the request asks for
//    (the figure that reports and use counters show); the block occupies
//    that count rounded up to a multiple of 4 words, and the chain walk steps
//    over the rounded size. Free blocks always hold a multiple of 4 words;
//  - a carve block keeps its class size and a zero word, then 8 bytes of
//    padding, then the 4096 bytes of small blocks (1032 words in all; it
//    counts as the 1030 words of 16 + 4104 bytes in the chunk's use).
// Small blocks keep the slot sizes of their class (multiples of 32 bytes).
// A free block of 68 words or more is also on the heap's free list of large
// blocks: the next one in its link, the one before 48 bytes into the block.
//
// The heap's use counters (maxUse, curUse) count the blocks handed out, not
// the carve blocks that hold small ones, so they come back to where they
// started once everything is freed; a chunk's words in use count both. A
// release that is refused (illegal free) changes no counter.
#include "morvane/orlune/allocate.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/trace.h"
#include "platform/debug.h"
#include "platform/irql.h"
#include "platform/pool.h"

namespace morvane {

constinit std::atomic<uint32_t> heap_detail::g_heapDebug{0};
constinit Heap LocalHeap;

// ---------------------------------------------------------------------------
// System pool
// ---------------------------------------------------------------------------
namespace {

constexpr uint32_t kPoolTag = platform::PoolTag("HLVD");
constexpr size_t kPoolHeader = 16;  // requested size (u32) and padding
constexpr size_t kGuardSize = 32;
constexpr uint8_t kGuardByte = 0xBA;
constexpr size_t kPoolFront = kPoolHeader + kGuardSize;
constexpr size_t kPoolExtra = kPoolFront + kGuardSize;
constexpr size_t kMaxPoolRequest = 0xFFFFFFFFu - kPoolExtra;

void* g_deferredFrees = nullptr;  // under DriverLock; link in a block's first 8 bytes
std::atomic<void (*)()> g_deferredFreeTrigger{nullptr};

void FreeGuardDamage(const char* text) {
  DebugPrint("%s", text);
  platform::DbgBreakPoint();
}

}  // namespace

void* AllocateSystemMemory(size_t size, bool nonPaged) {
  const platform::PoolType type = nonPaged ? platform::PoolType::NonPaged : platform::PoolType::Paged;
  void* block = size <= kMaxPoolRequest ? platform::ExAllocatePoolWithTag(type, size + kPoolExtra, kPoolTag) : nullptr;
  if (!block) {
    DebugPrint("AllocateSystemMemory(%D,%D) failed", uint32_t(size), uint32_t(nonPaged));
    platform::DbgBreakPoint();
    return nullptr;
  }
  auto* bytes = static_cast<uint8_t*>(block);
  const uint32_t stored = uint32_t(size);
  std::memset(bytes, 0, kPoolHeader);
  std::memcpy(bytes, &stored, sizeof stored);
  std::memset(bytes + kPoolHeader, kGuardByte, kGuardSize);
  std::memset(bytes + kPoolFront + size, kGuardByte, kGuardSize);
  return bytes + kPoolFront;
}

void FreeSystemMemory(void* p) {
  if (!p) return;
  auto* caller = static_cast<uint8_t*>(p);
  uint8_t* block = caller - kPoolFront;
  // An underrun long enough to reach the size field has first destroyed the
  // far end of the front guard; then the size cannot lead to the rear guard.
  const bool sizeTrusted = block[kPoolHeader] == kGuardByte;
  for (size_t i = kPoolHeader; i < kPoolFront; ++i)
    if (block[i] != kGuardByte) FreeGuardDamage("FreeSystemMemory: guard overwrite before block");
  if (sizeTrusted) {
    uint32_t size;
    std::memcpy(&size, block, sizeof size);
    for (size_t i = 0; i < kGuardSize; ++i)
      if (caller[size + i] != kGuardByte) FreeGuardDamage("FreeSystemMemory: guard overwrite after block");
  }
  FreePoolBlock(block);
}

void FreePoolBlock(void* poolBlock) {
  if (!poolBlock) return;
  if (platform::KeGetCurrentIrql() <= platform::DISPATCH_LEVEL) {
    platform::ExFreePoolWithTag(poolBlock, kPoolTag);
    return;
  }
  // The pool cannot be entered above dispatch level: the worker frees it.
  DriverLockGuard lock;
  std::memcpy(poolBlock, &g_deferredFrees, sizeof(void*));
  g_deferredFrees = poolBlock;
  if (auto trigger = g_deferredFreeTrigger.load(std::memory_order_acquire)) trigger();
}

void FlushDeferredFrees() {
  for (;;) {
    void* block;
    {
      DriverLockGuard lock;
      block = g_deferredFrees;
      if (block) std::memcpy(&g_deferredFrees, block, sizeof(void*));
    }
    if (!block) return;
    platform::ExFreePoolWithTag(block, kPoolTag);
  }
}

void SetDeferredFreeTrigger(void (*trigger)()) { g_deferredFreeTrigger.store(trigger, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Heap layout
// ---------------------------------------------------------------------------

struct HeapBlock {
  uint32_t word;  // bits 0-28 size in words, 29 reported, 30 carve, 31 allocated
  uint32_t spare;
  // Large allocated block: its chunk. Small block: null while allocated, the
  // next free block while on a free list.
  void* link;
};

struct HeapChunk {
  uint32_t magic;
  uint32_t firstOffset;  // where the first block starts (alignment phase)
  HeapChunk* next;
  const void* owner;  // -1 = the heap's own, null = unclaimed, else who added it
  uint32_t size;      // bytes
  uint32_t used;      // words
  uint8_t* end;       // end of the block area
};

static_assert(sizeof(HeapBlock) == 16);
static_assert(sizeof(HeapChunk) == 40);

namespace {

constexpr uint32_t kChunkMagic = 0x47110815;
constexpr uint32_t kGuardWord = 0xDEADBEEF;
constexpr uint32_t kFreedSize = 0xFFFFFFFF;
constexpr uint32_t kSizeMask = 0x1FFFFFFF;
constexpr uint32_t kReported = 1u << 29;
constexpr uint32_t kCarve = 1u << 30;
constexpr uint32_t kAllocated = 1u << 31;
constexpr uint32_t kMaxSmallWords = 64;
constexpr uint32_t kCarveAreaWords = 1024;
constexpr uint32_t kCarveWords = (16 + 4104) / 4;  // as counted; occupies 1032
constexpr size_t kCarveAreaOffset = 16;            // class size, zero, padding
constexpr size_t kLocalHeapSize = 0x80000;
constexpr size_t kMaxRequest = 0x3FFFFF00;  // keeps word counts within 29 bits
// No request above this can be small at any level (the level adds bytes).
constexpr size_t kMaxSmallRequest = kMaxSmallWords * 4;
// The owner mark of a heap's own chunk (-1). A function, not a constant: a
// reinterpret_cast constant would be set by dynamic initialisation, after
// allocations that static constructors elsewhere may already have made.
const void* OwnChunk() { return reinterpret_cast<const void*>(~uintptr_t(0)); }

struct OwnerHeader {  // levels 0 and 2
  Heap* heap;
};
struct SourceHeader {  // level 1
  const char* file;
  int32_t line;
  uint32_t unused;
  Heap* heap;
};
struct GuardedHeader {  // level 3
  const char* file;
  int32_t line;
  uint32_t size;
  Heap* heap;
  uint32_t unused;
  uint32_t guard;  // the last 4 bytes, directly before the caller's bytes
};
static_assert(sizeof(OwnerHeader) == 8 && sizeof(SourceHeader) == 24 && sizeof(GuardedHeader) == 32);

// Debug header bytes before the caller's address, per level (the bytes
// each level adds to a request are heap_detail::kRequestExtra).
constexpr uint32_t kHeaderBytes[4] = {8, 24, 8, 32};

using heap_detail::g_heapDebug;
using heap_detail::Level;
using heap_detail::RequestWords;
Heap* g_heaps = nullptr;         // live heaps, under DriverLock
HeapChunk* g_retired = nullptr;  // chunks of a replaced LocalHeap that still held blocks

bool CheckEnabled() { return (g_heapDebug.load(std::memory_order_relaxed) & kHeapDebugCheck) != 0; }

uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }
uint32_t RoundUp4(uint32_t words) { return (words + 3) & ~3u; }
uint32_t Words(uint32_t word) { return word & kSizeMask; }
// What a block occupies in the chunk: large and free blocks step over this.
uint32_t PhysicalWords(uint32_t word) { return RoundUp4(Words(word)); }
bool IsSmall(uint32_t word) { return !(word & kCarve) && Words(word) <= kMaxSmallWords; }
uint32_t ClassOf(uint32_t words) { return (words - 1) / 8; }
uint32_t ClassWords(uint32_t sizeClass) { return 8 * (sizeClass + 1); }
// Start of every block modulo 16, so that block header + debug header end on
// a 16-byte boundary.
uintptr_t BlockPhase(uint32_t level) { return (16 - (16 + kHeaderBytes[level]) % 16) % 16; }

HeapBlock* FirstBlock(HeapChunk* chunk) { return reinterpret_cast<HeapBlock*>(Bytes(chunk) + chunk->firstOffset); }
uint8_t* Contents(HeapBlock* block) { return Bytes(block) + sizeof(HeapBlock); }
// Zeroes what a slot of class k holds behind its block header: one 16-byte
// store per 16 bytes, unaligned (at most levels the contents start 8 bytes
// into a 16-byte unit). Written out store by store: a constant-size memset
// of the larger classes becomes a string instruction that steps 8 bytes at
// a time after a setup of its own, which costs twice the stores.
using ZeroUnit = uint64_t __attribute__((vector_size(16)));
template <size_t... units>
void ZeroUnits(uint8_t* contents, std::index_sequence<units...>) {
  constexpr ZeroUnit zero = {};
  (std::memcpy(contents + sizeof zero * units, &zero, sizeof zero), ...);
}
template <uint32_t k>
void ZeroClass(uint8_t* contents) {
  constexpr size_t bytes = size_t(8 * (k + 1)) * 4 - sizeof(HeapBlock);
  static_assert(bytes % sizeof(ZeroUnit) == 0, "slots hold whole 16-byte units behind the header");
  ZeroUnits(contents, std::make_index_sequence<bytes / sizeof(ZeroUnit)>());
}
[[gnu::always_inline]] inline void ZeroSlotContents(HeapBlock* block, uint32_t sizeClass) {
  uint8_t* contents = Contents(block);
  switch (sizeClass) {
    case 0: return ZeroClass<0>(contents);
    case 1: return ZeroClass<1>(contents);
    case 2: return ZeroClass<2>(contents);
    case 3: return ZeroClass<3>(contents);
    case 4: return ZeroClass<4>(contents);
    case 5: return ZeroClass<5>(contents);
    case 6: return ZeroClass<6>(contents);
    default: return ZeroClass<7>(contents);
  }
}
HeapBlock* BlockOfContents(uint8_t* contents) { return reinterpret_cast<HeapBlock*>(contents - sizeof(HeapBlock)); }

// The block behind `block`, or null when its size does not lead forward
// within the chunk (a damaged chain).
HeapBlock* StepWithin(HeapChunk* chunk, HeapBlock* block) {
  const uint64_t bytes = uint64_t(PhysicalWords(block->word)) * 4;
  if (bytes == 0 || bytes > uint64_t(chunk->end - Bytes(block))) return nullptr;
  return reinterpret_cast<HeapBlock*>(Bytes(block) + bytes);
}

bool MagicIntact(HeapChunk* chunk, int line) {
  if (chunk->magic == kChunkMagic) return true;
  DebugPrint("allocate, line %d: Invalid magic number at %p", uint32_t(line), chunk);
  platform::DbgBreakPoint();
  return false;
}

void ReportInvalidChain(HeapBlock* block, int line) {
  DebugPrint("allocate, line %d: Invalid chain at %p", uint32_t(line), block);
  platform::DbgBreakPoint();
}

// Lays out `size` bytes at `memory` as a chunk holding one free block;
// null when the memory is too small to hold one.
HeapChunk* SetUpChunk(void* memory, size_t size, const void* owner) {
  uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + 7) & ~uintptr_t(7);
  const size_t skipped = start - reinterpret_cast<uintptr_t>(memory);
  if (!memory || size > 0xFFFFFFFFu || size < skipped + sizeof(HeapChunk) + 8 + 32) return nullptr;
  size -= skipped;
  std::memset(reinterpret_cast<void*>(start), 0, size);
  uintptr_t first = start + sizeof(HeapChunk);
  if (first % 16 != BlockPhase(Level())) first += 8;
  const uintptr_t end = first + ((start + size - first) & ~uintptr_t(15));
  if (end <= first) return nullptr;
  auto* chunk = reinterpret_cast<HeapChunk*>(start);
  chunk->magic = kChunkMagic;
  chunk->firstOffset = uint32_t(first - start);
  chunk->owner = owner;
  chunk->size = uint32_t(size);
  chunk->end = reinterpret_cast<uint8_t*>(end);
  FirstBlock(chunk)->word = uint32_t((end - first) / 4);
  return chunk;
}

// --- Chunk lists: first fit, release, checks and the leak listing. These
// know nothing of the descriptor; every function runs under DriverLock.

// Bit 4 of "HeapDebug": every step of every chain must advance and stay
// within its chunk.
void VerifyChunks(HeapChunk* chunks) {
  for (HeapChunk* chunk = chunks; chunk; chunk = chunk->next) {
    if (chunk->magic != kChunkMagic) {
      DebugPrint("Integrity check failed at %p (buf=%p)", chunk, chunk);
      platform::DbgBreakPoint();
      return;  // its next link cannot be trusted either
    }
    for (HeapBlock* b = FirstBlock(chunk); Bytes(b) != chunk->end;) {
      HeapBlock* next = StepWithin(chunk, b);
      if (!next) {
        DebugPrint("Integrity check failed at %p (buf=%p)", b, chunk);
        platform::DbgBreakPoint();
        break;
      }
      b = next;
    }
  }
}

// The words of the block in front: every chain block records them in its
// spare field, so that a release finds its neighbour without walking the
// chunk from the start. Zero for the first block of a chunk.
uint32_t PrevWords(const HeapBlock* block) { return block->spare; }
void SetPrevWords(HeapChunk* chunk, uint8_t* at, uint32_t words) {
  if (at != chunk->end) reinterpret_cast<HeapBlock*>(at)->spare = words;
}

// --- The free list of large blocks. Every free block that can hold a large
// request (68 words or more, the smallest block a large request takes) is on
// its heap's list, in the order first fit looks at blocks: chunk by chunk in
// list order, by address within a chunk. A large request then steps over free
// blocks only. A shorter free block (the rest of a split, too short for any
// large request) stays off the list until a release merges it into a
// neighbour. A listed block keeps the next one in its link and the one before
// in its contents behind the largest debug header, where a second release of
// the block does not look: the poisoned header still tells it was freed.
constexpr uint32_t kMinListedWords = (kMaxSmallWords + 2 + 3) & ~3u;
constexpr size_t kListedPrevOffset = sizeof(HeapBlock) + 32;
static_assert(kListedPrevOffset + sizeof(void*) <= kMinListedWords * 4, "a listed block holds its links");

bool Listed(uint32_t freeWords) { return freeWords >= kMinListedWords; }
HeapBlock* NextListed(const HeapBlock* block) { return static_cast<HeapBlock*>(block->link); }
HeapBlock* PrevListed(const HeapBlock* block) {
  HeapBlock* prev;
  std::memcpy(&prev, Bytes(const_cast<HeapBlock*>(block)) + kListedPrevOffset, sizeof prev);
  return prev;
}
void SetPrevListed(HeapBlock* block, HeapBlock* prev) {
  std::memcpy(Bytes(block) + kListedPrevOffset, &prev, sizeof prev);
}

// Puts `block` on the list between `prev` (null: at the head) and `next`.
void LinkBetween(HeapFreeList* list, HeapBlock* prev, HeapBlock* block, HeapBlock* next) {
  block->link = next;
  SetPrevListed(block, prev);
  if (next) SetPrevListed(next, block);
  if (prev)
    prev->link = block;
  else
    list->head = block;
}
// Takes `block` off the list. The finger may be the block: it moves to the
// block in front, which is listed (or null, the head).
void Unlink(HeapFreeList* list, HeapBlock* block) {
  HeapBlock* prev = PrevListed(block);
  HeapBlock* next = NextListed(block);
  if (next) SetPrevListed(next, prev);
  if (prev)
    prev->link = next;
  else
    list->head = next;
  if (list->finger == block) list->finger = prev;
}

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The block area of a chunk, for tests whether a block lies in it: one
// subtraction and one unsigned compare (a null block is outside too).
struct ChunkArea {
  explicit ChunkArea(HeapChunk* chunk) : first(Address(FirstBlock(chunk))), bytes(Address(chunk->end) - first) {}
  bool Holds(const HeapBlock* block) const { return Address(block) - first < bytes; }
  uintptr_t first;
  uintptr_t bytes;
};

// The last listed block in front of `block` (of `chunk`, a chunk of the
// list); null when the block comes first. Releases come in runs, a call's
// blocks lying near each other, so the search starts at the finger (the
// block the latest release left on the list) when that lies in the same
// chunk: forward from it when it lies below the block, else backward.
// Without it, the listed blocks of the chunks in front are passed, then
// those of `chunk` below the block.
HeapBlock* ListedInFront(const HeapFreeList& list, HeapChunk* chunks, HeapChunk* chunk, HeapBlock* block) {
  const ChunkArea area(chunk);
  // Offsets from the chunk's first block: blocks of other chunks (and null)
  // lie outside [0, area.bytes), blocks in front of this one in [0, below).
  const uintptr_t below = Address(block) - area.first;
  HeapBlock* b = list.finger;
  if (area.Holds(b) && Address(b) - area.first >= below) {
    do b = PrevListed(b);
    while (Address(b) - area.first - below < area.bytes - below);
    return b;
  }
  HeapBlock* prev = nullptr;
  if (area.Holds(b)) {
    prev = b;
    b = NextListed(b);
  } else {
    b = list.head;
    for (HeapChunk* c = chunks; c && c != chunk; c = c->next) {
      for (const ChunkArea front(c); front.Holds(b); b = NextListed(b)) prev = b;
    }
  }
  for (; Address(b) - area.first < below; b = NextListed(b)) prev = b;
  return prev;
}

// A new chunk's one free block, when large enough, goes on the list: at its
// head, since the chunk comes first in the heap's list.
void ListNewChunk(HeapFreeList* list, HeapChunk* chunk) {
  HeapBlock* block = FirstBlock(chunk);
  if (Listed(block->word)) LinkBetween(list, nullptr, block, list->head);
}

// Hands out the listed block `block` of `chunk` (`prev` in front of it on the
// list) for `words`: a rest behind what the words occupy stays free, on the
// list in the block's place when it is large enough for that.
HeapBlock* TakeListed(HeapFreeList* list, HeapChunk* chunk, HeapBlock* prev, HeapBlock* block, uint32_t words,
                      uint32_t flags) {
  const uint32_t have = block->word;
  const uint32_t need = RoundUp4(words);
  HeapBlock* next = NextListed(block);
  HeapBlock* listed = next;  // what follows `prev` on the list afterwards
  if (have > need) {
    auto* rest = reinterpret_cast<HeapBlock*>(Bytes(block) + size_t(need) * 4);
    rest->word = have - need;
    rest->spare = need;
    rest->link = next;
    SetPrevWords(chunk, Bytes(block) + size_t(have) * 4, have - need);
    if (Listed(have - need)) listed = rest;
  }
  if (listed != next) SetPrevListed(listed, prev);
  if (next) SetPrevListed(next, listed != next ? listed : prev);
  if (prev)
    prev->link = listed;
  else
    list->head = listed;
  if (list->finger == block) list->finger = prev;
  block->word = flags | words;
  block->link = chunk;
  std::memset(Contents(block), 0, size_t(need) * 4 - sizeof(HeapBlock));
  chunk->used += words;
  return block;
}

// A listed block is free, large enough to be listed and leads forward
// within its chunk; anything else is damage, and the list behind it cannot
// be trusted either.
bool ListedIntact(const ChunkArea& area, const HeapBlock* block) {
  const uint32_t word = block->word;
  return (word & (~kSizeMask | 3u)) == 0 && Listed(word) &&
         size_t(word) * 4 <= area.bytes - (Address(block) - area.first);
}

// First fit: the first listed block that holds the words, which is the
// lowest (chunk-list order, then address order) free block that does. The
// chunks are followed along with the list to check each one's magic and
// each block's place in its chunk.
HeapBlock* AllocLarge(HeapChunk* chunks, HeapFreeList* list, uint32_t words, uint32_t flags) {
  const uint32_t need = RoundUp4(words);
  HeapChunk* chunk = chunks;
  if (!chunk || !MagicIntact(chunk, __LINE__)) return nullptr;
  ChunkArea area(chunk);
  HeapBlock* prev = nullptr;
  for (HeapBlock* b = list->head; b; prev = b, b = NextListed(b)) {
    while (!area.Holds(b)) {
      chunk = chunk->next;
      if (!chunk) {
        ReportInvalidChain(b, __LINE__);
        return nullptr;
      }
      if (!MagicIntact(chunk, __LINE__)) return nullptr;
      area = ChunkArea(chunk);
    }
    if (!ListedIntact(area, b)) {
      ReportInvalidChain(b, __LINE__);
      return nullptr;
    }
    if (b->word >= need) return TakeListed(list, chunk, prev, b, words, flags);
  }
  return nullptr;
}

// The block in front of `block` by its recorded size, when that leads
// exactly to it; null for the first block. `ok` is false when the record does
// not fit the chain (the caller then walks from the start).
HeapBlock* RecordedPrev(HeapChunk* chunk, HeapBlock* block, bool* ok) {
  HeapBlock* first = FirstBlock(chunk);
  *ok = false;
  if (Bytes(block) < Bytes(first) || Bytes(block) >= chunk->end || (Bytes(block) - Bytes(first)) % 16 != 0)
    return nullptr;
  const uint32_t prevWords = PrevWords(block);
  if (prevWords == 0) {
    *ok = block == first;
    return nullptr;
  }
  const size_t back = size_t(prevWords) * 4;
  if (back % 16 != 0 || back > size_t(Bytes(block) - Bytes(first))) return nullptr;
  auto* prev = reinterpret_cast<HeapBlock*>(Bytes(block) - back);
  *ok = PhysicalWords(prev->word) == prevWords && StepWithin(chunk, prev) == block && StepWithin(chunk, block);
  return prev;
}

// 0xFF over the link and the debug header of a released large block (which
// is always longer than both). One constant-size fill per level: a few
// stores instead of a call.
template <uint32_t level>
void PoisonAt(HeapBlock* block) {
  std::memset(Bytes(block) + offsetof(HeapBlock, link), 0xFF, sizeof(HeapBlock::link) + kHeaderBytes[level]);
}
void PoisonFreedHeader(HeapBlock* block) {
  static_assert(sizeof(HeapBlock) + kHeaderBytes[3] < (kMaxSmallWords + 1) * 4, "a large block holds the poison");
  switch (Level()) {
    case 1: return PoisonAt<1>(block);
    case 3: return PoisonAt<3>(block);
    default: return PoisonAt<0>(block);  // levels 0 and 2 share the header size
  }
}

// Gives a large block back to its chunk, merged with free neighbours. False
// when the block is not where its header says.
bool ReleaseLarge(HeapChunk* chunks, HeapFreeList* list, HeapBlock* block, bool walkChain) {
  const uint32_t words = Words(block->word);
  auto* chunk = static_cast<HeapChunk*>(block->link);
  HeapChunk* c = chunks;
  while (c && c != chunk) c = MagicIntact(c, __LINE__) ? c->next : nullptr;
  if (!c || !MagicIntact(c, __LINE__)) {
    DebugPrint("Illegal Free: adr=%p, size=%D, buf=%p", block, words, chunk);
    return false;
  }
  HeapBlock* first = FirstBlock(chunk);
  bool recorded = false;
  HeapBlock* prev = walkChain ? nullptr : RecordedPrev(chunk, block, &recorded);
  if (!recorded) {
    // The full walk: with the integrity check on, or when the recorded
    // neighbour does not lead to the block (its header or a neighbour's is
    // damaged, or it is no block at all).
    prev = nullptr;
    HeapBlock* b = first;
    while (Bytes(b) != chunk->end && b < block) {
      HeapBlock* next = StepWithin(chunk, b);
      if (!next) {
        ReportInvalidChain(b, __LINE__);
        break;
      }
      prev = b;
      b = next;
    }
    if (b != block) {
      DebugPrint("Illegal Free: adr=%p, size=%D, buf=%p(%p/%p)", block, words, chunk, first, chunk->end);
      return false;
    }
  }
  const uint32_t physical = PhysicalWords(block->word);
  chunk->used -= words;
  // 0xFF over the link and the debug header: a second release then finds
  // size -1 in a level-3 header and no heap in any debug header. The
  // contents behind stay as they are; an allocation zeroes them.
  block->word = physical;
  PoisonFreedHeader(block);
  auto* next = reinterpret_cast<HeapBlock*>(Bytes(block) + size_t(physical) * 4);
  const bool nextFree = Bytes(next) != chunk->end && !(next->word & kAllocated) && StepWithin(chunk, next);
  const uint32_t nextWords = nextFree ? PhysicalWords(next->word) : 0;
  const bool prevFree = prev && !(prev->word & kAllocated);
  HeapBlock* freed = prevFree ? prev : block;
  // The merged block is large: it keeps the place of a listed neighbour, or
  // else goes where first fit order puts it.
  if (prevFree && Listed(prev->word)) {
    if (Listed(nextWords)) Unlink(list, next);
  } else if (Listed(nextWords)) {
    LinkBetween(list, PrevListed(next), freed, NextListed(next));
  } else {
    HeapBlock* inFront = ListedInFront(*list, chunks, chunk, freed);
    LinkBetween(list, inFront, freed, inFront ? NextListed(inFront) : list->head);
  }
  list->finger = freed;
  freed->word = (prevFree ? prev->word : 0) + physical + nextWords;
  SetPrevWords(chunk, Bytes(freed) + size_t(freed->word) * 4, freed->word);
  return true;
}

// Prints the blocks still allocated, each once unless `all` is set.
class LeakLister {
 public:
  LeakLister(const char* name, bool all) : name_(name), all_(all) {}

  void ListChunks(HeapChunk* chunks) {
    for (HeapChunk* chunk = chunks; chunk && MagicIntact(chunk, __LINE__); chunk = chunk->next) {
      for (HeapBlock* b = FirstBlock(chunk); Bytes(b) != chunk->end;) {
        HeapBlock* next = StepWithin(chunk, b);
        if (!next) {
          ReportInvalidChain(b, __LINE__);
          break;
        }
        if ((b->word & kAllocated) && (b->word & kCarve))
          ListCarve(b);
        else if (b->word & kAllocated)
          List(b);
        b = next;
      }
    }
  }

 private:
  void ListCarve(HeapBlock* carve) {
    uint32_t slotWords;
    std::memcpy(&slotWords, Contents(carve), sizeof slotWords);
    if (slotWords == 0 || slotWords > kMaxSmallWords || slotWords % 8 != 0) return;
    uint8_t* area = Contents(carve) + kCarveAreaOffset;
    for (uint32_t fill = 0; fill + slotWords <= kCarveAreaWords; fill += slotWords) {
      auto* slot = reinterpret_cast<HeapBlock*>(area + size_t(fill) * 4);
      if ((slot->word & kAllocated) && !(slot->word & kCarve)) List(slot);
    }
  }

  void List(HeapBlock* block) {
    if (!all_ && (block->word & kReported)) return;
    if (!announced_) {
      DebugPrint("%s: Memory leaks detected", name_);
      announced_ = true;
    }
    if (Level() & 1) {
      const auto* h = reinterpret_cast<const SourceHeader*>(Contents(block));  // file and line lead levels 1 and 3
      DebugPrint("  %d words at %p (file %s, line %d)", Words(block->word), block, h->file, uint32_t(h->line));
    } else {
      DebugPrint("  %d words at %p", Words(block->word), block);
    }
    block->word |= kReported;
  }

  const char* name_;
  bool all_;
  bool announced_ = false;
};

// --- Debug headers.

Heap*& OwnerOf(uint8_t* caller, uint32_t level) {
  switch (level) {
    case 1:
      return reinterpret_cast<SourceHeader*>(caller - sizeof(SourceHeader))->heap;
    case 3:
      return reinterpret_cast<GuardedHeader*>(caller - sizeof(GuardedHeader))->heap;
    default:
      return reinterpret_cast<OwnerHeader*>(caller - sizeof(OwnerHeader))->heap;
  }
}

// Levels 1 and 3: the owner, the allocating line and at level 3 the guards.
[[gnu::noinline]] void FillSourceHeader(uint8_t* caller, uint32_t level, Heap* heap, size_t n, const char* file,
                                        int line) {
  OwnerOf(caller, level) = heap;
  auto* source = reinterpret_cast<SourceHeader*>(caller - kHeaderBytes[level]);  // file and line lead both
  source->file = file;
  source->line = line;
  if (level == 3) {
    auto* h = reinterpret_cast<GuardedHeader*>(caller - sizeof(GuardedHeader));
    h->size = uint32_t(n);
    h->guard = kGuardWord;
    std::memcpy(caller + n, &kGuardWord, sizeof kGuardWord);
  }
}

// Levels 0 and 2, nearly every allocation, store the owner alone in line.
inline void FillDebugHeader(uint8_t* caller, uint32_t level, Heap* heap, size_t n, const char* file, int line) {
  if (level & 1) return FillSourceHeader(caller, level, heap, n, file, line);
  reinterpret_cast<OwnerHeader*>(caller - sizeof(OwnerHeader))->heap = heap;
}

// Level 3 checks of a block whose heap is known: its header was not overrun
// from the front as far as the heap pointer, so file and size, which lie
// further out, can be read.
void CheckGuards(uint8_t* caller, HeapBlock* block) {
  auto* h = reinterpret_cast<GuardedHeader*>(caller - sizeof(GuardedHeader));
  const uint32_t slot = IsSmall(block->word) ? ClassWords(ClassOf(Words(block->word))) : PhysicalWords(block->word);
  const uint64_t room = uint64_t(slot) * 4 - sizeof(HeapBlock) - sizeof(GuardedHeader);
  if (h->guard != kGuardWord || uint64_t(h->size) + sizeof(uint32_t) > room) {
    DebugPrint("Underrun in block allocated from file %s, line %d", h->file, uint32_t(h->line));
    return;
  }
  uint32_t rear;
  std::memcpy(&rear, caller + h->size, sizeof rear);
  if (rear != kGuardWord) DebugPrint("Overrun in block allocated from file %s, line %d", h->file, uint32_t(h->line));
}

void IllegalFree(HeapBlock* block) {
  DebugPrint("Illegal Free: adr=%p, size=%D", block, Words(block->word));
  platform::DbgBreakPoint();
}

// Frees the chunks taken from a heap: its own memory and what AddChunk
// added; chunks over memory that the heap's creator keeps stay.
void FreeChunks(HeapChunk* chunks, void* ownMemory) {
  for (HeapChunk* c = chunks; c;) {
    if (!MagicIntact(c, __LINE__)) break;  // the rest cannot be found safely
    HeapChunk* next = c->next;
    if (c->owner != OwnChunk()) FreeSystemMemory(c);
    c = next;
  }
  FreeSystemMemory(ownMemory);
}

}  // namespace

// The descriptor's bookkeeping: use counters, size classes, the list of live
// heaps. Every function named ...Locked runs under DriverLock.
struct HeapInternals {
  static void ResetLocked(Heap* heap) {
    heap->chunks_ = nullptr;
    heap->maxUse_ = heap->curUse_ = 0;
    for (auto& c : heap->classes_) c = Heap::SizeClass{};
    heap->largeFree_ = HeapFreeList{};
    heap->ownMemory_ = nullptr;
    NodePool::RechargeLocked(heap);
  }

  static void RegisterLocked(Heap* heap) {
    if (heap->registered_) return;
    heap->nextHeap_ = g_heaps;
    g_heaps = heap;
    heap->registered_ = true;
  }

  static void UnregisterLocked(Heap* heap) {
    if (!heap->registered_) return;
    for (Heap** p = &g_heaps; *p; p = &(*p)->nextHeap_) {
      if (*p == heap) {
        *p = heap->nextHeap_;
        break;
      }
    }
    heap->nextHeap_ = nullptr;
    heap->registered_ = false;
  }

  // Compares addresses only: a damaged debug header must not be followed.
  static bool IsKnownLocked(const Heap* heap) {
    if (heap == &LocalHeap && LocalHeap.registered_) return true;  // nearly every release
    for (Heap* h = g_heaps; h; h = h->nextHeap_)
      if (h == heap) return true;
    return false;
  }

  static bool IsRetiredLocked(const void* p) {
    for (HeapChunk* c = g_retired; c; c = c->next)
      if (p >= static_cast<void*>(c) && p < static_cast<void*>(Bytes(c) + c->size)) return true;
    return false;
  }

  static void InstallLocked(Heap* heap, HeapChunk* chunk, void* ownMemory) {
    ResetLocked(heap);
    heap->chunks_ = chunk;
    if (chunk) ListNewChunk(&heap->largeFree_, chunk);
    heap->ownMemory_ = ownMemory;
    RegisterLocked(heap);
  }

  // Takes every chunk away from the heap; the caller frees them.
  static void DetachLocked(Heap* heap, HeapChunk** chunks, void** ownMemory) {
    *chunks = heap->chunks_;
    *ownMemory = heap->ownMemory_;
    UnregisterLocked(heap);
    ResetLocked(heap);
  }

  // A small block of class k made ready for its caller: allocated, off
  // every list, its contents zeroed.
  static HeapBlock* ReadySmall(HeapBlock* block, uint32_t words, uint32_t k) {
    block->word = kAllocated | words;
    block->spare = 0;
    block->link = nullptr;
    ZeroSlotContents(block, k);
    return block;
  }

  // A block of the class's free list made ready for the caller, or null
  // when the list is empty.
  static HeapBlock* PopFreeSmallLocked(Heap* heap, uint32_t words) {
    const uint32_t k = ClassOf(words);
    Heap::SizeClass& sc = heap->classes_[k];
    HeapBlock* block = sc.freeList;
    if (!block) return nullptr;
    sc.freeList = static_cast<HeapBlock*>(block->link);
    return ReadySmall(block, words, k);
  }

  static HeapBlock* AllocSmallLocked(Heap* heap, uint32_t words) {
    if (HeapBlock* block = PopFreeSmallLocked(heap, words)) return block;
    const uint32_t k = ClassOf(words);
    const uint32_t slotWords = ClassWords(k);
    Heap::SizeClass& sc = heap->classes_[k];
    if (sc.fill + slotWords > kCarveAreaWords) {
      HeapBlock* carve = AllocLarge(heap->chunks_, &heap->largeFree_, kCarveWords, kAllocated | kCarve);
      if (!carve) return nullptr;
      std::memcpy(Contents(carve), &slotWords, sizeof slotWords);
      sc.carveArea = Contents(carve) + kCarveAreaOffset;
      sc.fill = 0;
    }
    auto* block = reinterpret_cast<HeapBlock*>(sc.carveArea + size_t(sc.fill) * 4);
    sc.fill += slotWords;
    return ReadySmall(block, words, k);
  }

  // The block counted against its heap and handed to the caller behind the
  // level's debug header.
  static void* HandOutLocked(Heap* heap, HeapBlock* block, uint32_t words, uint32_t level, size_t n, const char* file,
                             int line) {
    heap->curUse_ += words;
    heap->RaiseMaxUseLocked();
    uint8_t* caller = Contents(block) + kHeaderBytes[level];
    FillDebugHeader(caller, level, heap, n, file, line);
    return caller;
  }

  static void* AllocLocked(Heap* heap, size_t n, const char* file, int line) {
    return AllocLockedInline(heap, n, file, line);
  }

  [[gnu::always_inline]] static void* AllocLockedInline(Heap* heap, size_t n, const char* file, int line) {
    const uint32_t level = Level();
    const uint32_t words = RequestWords(n, level);
    if (CheckEnabled()) VerifyChunks(heap->chunks_);
    HeapBlock* block =
        words <= kMaxSmallWords ? AllocSmallLocked(heap, words) : AllocLarge(heap->chunks_, &heap->largeFree_, words, kAllocated);
    if (!block) return nullptr;
    return HandOutLocked(heap, block, words, level, n, file, line);
  }

  // Most requests are small, without the chain check, and find a block on
  // their class's free list: that path takes the lock once and calls
  // nothing. Everything else (carving, large blocks, checks, a heap not yet
  // created) goes the full way. Inline in each entry point (Heap::Alloc,
  // newHelper, AllocHeap): one shared copy behind them costs every
  // allocation a call more than the copies do.
  [[gnu::always_inline]] static void* Alloc(Heap* heap, size_t n, const char* file, int line) {
    const uint32_t debug = g_heapDebug.load(std::memory_order_relaxed);
    const uint32_t level = debug & kHeapDebugLevelMask;
    const uint32_t words = n <= kMaxSmallRequest ? RequestWords(n, level) : kMaxSmallWords + 1;
    if (words <= kMaxSmallWords && !(debug & kHeapDebugCheck)) {
      DriverLockGuard lock;
      if (HeapBlock* block = PopFreeSmallLocked(heap, words)) return HandOutLocked(heap, block, words, level, n, file, line);
    }
    return AllocFull(heap, n, file, line);
  }

  // Every large request comes this way; the bookkeeping runs inline in the
  // hold, since a call layer more costs as much as the work around it.
  [[gnu::noinline]] static void* AllocFull(Heap* heap, size_t n, const char* file, int line) {
    if (n > kMaxRequest) return nullptr;
    {
      DriverLockGuard lock;
      if (heap->chunks_ || heap != &LocalHeap) [[likely]]
        return AllocLockedInline(heap, n, file, line);
    }
    return AllocFirst(heap, n, file, line);
  }

  // The first allocation before CreateLocalHeap creates the driver heap.
  [[gnu::noinline, gnu::cold]] static void* AllocFirst(Heap* heap, size_t n, const char* file, int line) {
    EnsureLocalHeap();
    DriverLockGuard lock;
    return AllocLocked(heap, n, file, line);
  }

  static void ReleaseLocked(Heap* heap, HeapBlock* block) {
    const uint32_t word = block->word;
    const uint32_t words = Words(word);
    // Carve blocks belong to the heap itself: releasing one would free the
    // small blocks inside it.
    if (!(word & kAllocated) || (word & kCarve)) {
      IllegalFree(block);
      return;
    }
    ReturnLocked(heap, block, words, CheckEnabled());
  }

  // An allocated block of a known heap goes back: a small one on its free
  // list, a large one into its chunk, merged with its free neighbours
  // (walking the chain to find the one before when `walkChain`).
  static void ReturnLocked(Heap* heap, HeapBlock* block, uint32_t words, bool walkChain) {
    if (words <= kMaxSmallWords) return PushFreeSmallLocked(heap, block, words);
    if (ReleaseLarge(heap->chunks_, &heap->largeFree_, block, walkChain)) heap->curUse_ -= words;
  }

  // The common release: a block of a known heap at a level without guards
  // or chain checks goes straight back, a small one on its free list, a large
  // one into its chunk. The checks are those of the full way, in its order;
  // anything else takes it. Inline in FreeMemory, its one caller.
  [[gnu::always_inline]] static void Release(void* p) {
    const uint32_t debug = g_heapDebug.load(std::memory_order_relaxed);
    const uint32_t level = debug & kHeapDebugLevelMask;
    if (level == 3 || (debug & kHeapDebugCheck)) return ReleaseFull(p);
    auto* caller = static_cast<uint8_t*>(p);
    HeapBlock* block = BlockOfContents(caller - kHeaderBytes[level]);
    DriverLockGuard lock;
    const uint32_t word = block->word;
    Heap* heap = OwnerOf(caller, level);
    const bool plain = !g_retired && IsKnownLocked(heap) && (word & kAllocated) && !(word & kCarve);
    if (!plain) return ReleaseFullLocked(p);
    // Without the chain check the recorded neighbour leads the merge.
    ReturnLocked(heap, block, Words(word), false);
  }

  static void PushFreeSmallLocked(Heap* heap, HeapBlock* block, uint32_t words) {
    block->word = words;
    HeapBlock*& head = heap->classes_[ClassOf(words)].freeList;
    block->link = head;
    head = block;
    heap->curUse_ -= words;
  }

  [[gnu::noinline]] static void ReleaseFull(void* p) {
    DriverLockGuard lock;
    ReleaseFullLocked(p);
  }

  // Under the lock the short path already holds: large blocks, guards,
  // chain checks and every kind of bad release.
  [[gnu::noinline]] static void ReleaseFullLocked(void* p) {
    const uint32_t level = Level();
    auto* caller = static_cast<uint8_t*>(p);
    HeapBlock* block = BlockOfContents(caller - kHeaderBytes[level]);
    if (IsRetiredLocked(p)) return;  // memory of a replaced heap is never reused
    bool freedBefore = false;
    if (level == 3) {
      const auto* h = reinterpret_cast<const GuardedHeader*>(caller - sizeof(GuardedHeader));
      if (h->size == kFreedSize) {
        DebugPrint("Freeing already freed block at %p", p);
        freedBefore = true;
      }
    }
    Heap* heap = OwnerOf(caller, level);
    if (!IsKnownLocked(heap)) {
      IllegalFree(block);
      return;
    }
    if (level == 3 && !freedBefore) CheckGuards(caller, block);
    if (CheckEnabled()) VerifyChunks(heap->chunks_);
    ReleaseLocked(heap, block);
  }

  static void ReportLocked(Heap* heap, const char* name, bool all) {
    DebugPrint("%s: maxUse = %D, curUse = %D", name, heap->maxUse_, heap->curUse_);
    if (g_heapDebug.load(std::memory_order_relaxed) == 0) return;
    uint32_t size = 0;
    uint32_t used = 0;
    for (HeapChunk* c = heap->chunks_; c && c->magic == kChunkMagic; c = c->next) {
      size += c->size;
      used += c->used;
    }
    DebugPrint("%s: Size = %D, used = %D", name, size, used);
    LeakLister(name, all).ListChunks(heap->chunks_);
  }

  // An allocation before CreateLocalHeap (static objects, tests) creates the
  // driver heap at the level set so far instead of failing.
  static void EnsureLocalHeap() {
    {
      DriverLockGuard lock;
      if (LocalHeap.chunks_) return;
    }
    void* memory = AllocateSystemMemory(kLocalHeapSize, true);
    HeapChunk* chunk = SetUpChunk(memory, kLocalHeapSize, OwnChunk());
    bool installed = false;
    if (chunk) {
      DriverLockGuard lock;
      if (!LocalHeap.chunks_) {
        InstallLocked(&LocalHeap, chunk, memory);
        installed = true;
      }
    }
    if (!installed) FreeSystemMemory(memory);
  }

  // CreateLocalHeap over a heap that exists already (created on first use):
  // without blocks in use it is freed; otherwise its chunks are kept for
  // good, so that the blocks in them stay valid memory.
  static void ReplaceLocalHeap() {
    HeapChunk* chunks = nullptr;
    void* own = nullptr;
    {
      DriverLockGuard lock;
      if (!LocalHeap.chunks_) return;
      if (LocalHeap.curUse_ != 0) {
        HeapChunk* last = LocalHeap.chunks_;
        while (last->next && last->magic == kChunkMagic) last = last->next;
        last->next = g_retired;
        g_retired = LocalHeap.chunks_;
        UnregisterLocked(&LocalHeap);
        ResetLocked(&LocalHeap);
        return;
      }
      DetachLocked(&LocalHeap, &chunks, &own);
    }
    FreeChunks(chunks, own);
  }
};

// ---------------------------------------------------------------------------
// Heap descriptor
// ---------------------------------------------------------------------------

Heap::~Heap() {
  // LocalHeap outlives everything: objects destroyed at exit still return
  // their memory to it.
  if (this != &LocalHeap) FreeMemory();
}

void Heap::Init() {
  DriverLockGuard lock;
  HeapInternals::UnregisterLocked(this);
  HeapInternals::ResetLocked(this);
}

void Heap::Create(void* memory, size_t size) {
  HeapChunk* chunk = SetUpChunk(memory, size, OwnChunk());
  DriverLockGuard lock;
  HeapInternals::InstallLocked(this, chunk, nullptr);
}

bool Heap::Recreate(void* memory, size_t size, bool nonPaged) {
  FreeMemory();
  void* own = memory ? nullptr : AllocateSystemMemory(size, nonPaged);
  if (!memory && !own) return false;
  HeapChunk* chunk = SetUpChunk(memory ? memory : own, size, OwnChunk());
  DriverLockGuard lock;
  HeapInternals::InstallLocked(this, chunk, own);
  return chunk != nullptr;
}

void Heap::FreeMemory() {
  HeapChunk* chunks;
  void* own;
  {
    DriverLockGuard lock;
    HeapInternals::DetachLocked(this, &chunks, &own);
  }
  FreeChunks(chunks, own);
}

void* Heap::Alloc(size_t n, const char* file, int line) { return HeapInternals::Alloc(this, n, file, line); }

bool Heap::AddChunk(const void* owner, uint32_t size) {
  {
    DriverLockGuard lock;
    for (HeapChunk* c = chunks_; c && MagicIntact(c, __LINE__); c = c->next) {
      if (c->owner == nullptr && c->size == size) {
        c->owner = owner;
        return true;
      }
    }
  }
  Trace(TRACE_TEXT, "  appending %dkB to heap", size / 1024);
  void* memory = AllocateSystemMemory(size, true);
  if (!memory) return false;
  HeapChunk* chunk = SetUpChunk(memory, size, owner);
  if (!chunk) {
    FreeSystemMemory(memory);
    return false;
  }
  DriverLockGuard lock;
  chunk->next = chunks_;
  chunks_ = chunk;
  ListNewChunk(&largeFree_, chunk);
  HeapInternals::RegisterLocked(this);
  return true;
}

void Heap::DropOwner(const void* owner) {
  if (owner == OwnChunk() || owner == nullptr) return;
  DriverLockGuard lock;
  for (HeapChunk* c = chunks_; c && MagicIntact(c, __LINE__); c = c->next)
    if (c->owner == owner) c->owner = nullptr;
}

void Heap::Report(const char* name, bool all) {
  DriverLockGuard lock;
  HeapInternals::ReportLocked(this, name, all);
}

// ---------------------------------------------------------------------------
// LocalHeap and the allocation entry points
// ---------------------------------------------------------------------------

void CreateLocalHeap(uint32_t heapDebug) {
  HeapInternals::ReplaceLocalHeap();
  g_heapDebug.store(heapDebug, std::memory_order_relaxed);
  LocalHeap.Recreate(nullptr, kLocalHeapSize, true);
}

void FreeLocalHeap() {
  LocalHeap.Report("LocalHeap", false);
  LocalHeap.FreeMemory();
}

void ReportHeap(bool all) { LocalHeap.Report("LocalHeap", all); }

uint32_t HeapDebugValue() { return g_heapDebug.load(std::memory_order_relaxed); }

void* newHelper(size_t size, Heap* heap, const char* file, int line) {
  if (!heap) heap = &LocalHeap;
  void* p = HeapInternals::Alloc(heap, size, file, line);
  if (!p) {
    DebugPrint("Out of memory");
    heap->Report("newHelper", true);
    platform::DbgBreakPoint();
  }
  return p;
}

void* AllocHeap(size_t size, const char* file, int line) { return HeapInternals::Alloc(&LocalHeap, size, file, line); }

void FreeMemory(void* p) {
  if (p) HeapInternals::Release(p);
}

HeapBlockInfo DescribeHeapBlock(const void* p) {
  const uint32_t level = Level();
  const auto* caller = static_cast<const uint8_t*>(p);
  const auto* block = reinterpret_cast<const HeapBlock*>(caller - kHeaderBytes[level] - sizeof(HeapBlock));
  DriverLockGuard lock;
  const uint32_t word = block->word;
  return {Words(word), IsSmall(word) ? int(ClassOf(Words(word))) : -1, (word & kAllocated) != 0};
}

}  // namespace morvane
