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
//
// The heap's use counters (maxUse, curUse) count the blocks handed out, not
// the carve blocks that hold small ones, so they come back to where they
// started once everything is freed; a chunk's words in use count both. A
// release that is refused (illegal free) changes no counter.
#include "morvane/orlune/allocate.h"

#include <algorithm>
#include <array>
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

HeapBlock* TakeBlock(HeapChunk* chunk, HeapBlock* block, uint32_t words, uint32_t flags) {
  const uint32_t have = PhysicalWords(block->word);
  const uint32_t need = RoundUp4(words);
  if (have > need) {
    auto* rest = reinterpret_cast<HeapBlock*>(Bytes(block) + size_t(need) * 4);
    rest->word = have - need;
    rest->spare = need;
    rest->link = nullptr;
    SetPrevWords(chunk, Bytes(block) + size_t(have) * 4, have - need);
  }
  block->word = flags | words;
  block->link = chunk;
  std::memset(Contents(block), 0, size_t(need) * 4 - sizeof(HeapBlock));
  chunk->used += words;
  return block;
}

// Lower bounds (in words a block occupies) of the size ranges that keep a
// fit hint each; a request uses the hint of the largest bound it reaches.
// Narrow ranges where most large objects lie: a free block of the range too
// small for one request holds the range's hint back for all of them. Below
// the carve block's 1032 words the bounds are multiples of 8 words.
constexpr uint32_t kFitThresholds[HeapFitHints::kRanges] = {0,   72,  80,  88,   96,   104,  112,  120,  128,   136,   144,
                                                      160, 176, 192, 208,  224,  240,  256,  512,  576,   640,   704,
                                                      768, 848, 928, 1032, 1536, 2048, 4096, 8192, 16384, 65536};
constexpr int kFitCarveRange = 25;  // the range that starts at a carve block's size

// The range of each 8-word step below the carve block's size.
constexpr auto kRangeOfStep = [] {
  std::array<uint8_t, 1032 / 8> ranges{};
  for (uint32_t step = 0, k = 0; step < ranges.size(); ++step) {
    while (kFitThresholds[k + 1] <= step * 8) ++k;
    ranges[step] = uint8_t(k);
  }
  return ranges;
}();
static_assert(kFitThresholds[kFitCarveRange] == 1032);

int FitRange(uint32_t physicalWords) {
  if (physicalWords < 1032) return kRangeOfStep[physicalWords / 8];
  int k = kFitCarveRange;
  while (k + 1 < HeapFitHints::kRanges && kFitThresholds[k + 1] <= physicalWords) ++k;
  return k;
}

void PlaceFitHint(HeapFitHints* hints, int range, HeapFitHint at) {
  hints->at[range] = at;
  hints->placed |= 1u << range;
}

// Whether chunk `a` comes before chunk `b` in the list.
bool ChunkInFront(HeapChunk* chunks, const HeapChunk* a, const HeapChunk* b) {
  for (HeapChunk* c = chunks; c && c != b; c = c->next)
    if (c == a) return true;
  return false;
}

// A release does not lower the hints itself: it records the first block it
// freed and the ranges that block serves, and the next large allocation on
// that heap lowers them all in one pass. The releases come in runs (a call's
// objects go together at its end), so a run costs one pass over the hints
// instead of one per block. The record then stands for the whole run: its
// block is the first freed (in list order), its ranges those of every block
// (a hint lowered further than one release alone would lower it still has
// no free block of its range in front of it). One heap at a time has a
// record, nearly always LocalHeap: a release on another heap, or a reset of
// the hints, settles it first. Under DriverLock.
struct PendingLowering {
  HeapFitHints* hints = nullptr;  // null: nothing pending
  HeapChunk* chunks = nullptr;    // that heap's list, for the order of chunks
  HeapFitHint at;                 // the first block freed since the last pass
  uint32_t ranges = 0;
};
constinit PendingLowering g_pendingLowering;

// Every hint of the recorded ranges that lies behind the recorded block moves
// to it; only hints in other chunks need the list order. Hints at the start
// of the list have nothing in front of them and are never looked at.
void SettleLowering() {
  PendingLowering& p = g_pendingLowering;
  HeapFitHints* hints = std::exchange(p.hints, nullptr);
  if (!hints) return;
  for (uint32_t pending = hints->placed & p.ranges; pending; pending &= pending - 1) {
    HeapFitHint& hint = hints->at[__builtin_ctz(pending)];
    if (hint.chunk == p.at.chunk) {
      if (hint.block > p.at.block) hint.block = p.at.block;
    } else if (!ChunkInFront(p.chunks, hint.chunk, p.at.chunk)) {
      hint = p.at;
    }
  }
}

// First fit over the chunks in list order, blocks in address order. The walk
// starts at the hint of the request's size range: every free block in front
// of it is below the range, so the block found is the one a walk from the
// first chunk would find. The hint then moves to the first free block of the
// range that this request passed over (it may still serve a smaller request
// of the range), or else behind the block taken.
HeapBlock* AllocLarge(HeapChunk* chunks, HeapFitHints* hints, uint32_t words, uint32_t flags) {
  if (g_pendingLowering.hints == hints) SettleLowering();
  const uint32_t need = RoundUp4(words);
  const int range = FitRange(need);
  const HeapFitHint hint = hints->at[range];
  HeapFitHint passed;  // null chunk: none yet
  HeapChunk* chunk = hint.chunk ? hint.chunk : chunks;
  HeapBlock* b = hint.chunk ? hint.block : nullptr;
  for (; chunk; chunk = chunk->next, b = nullptr) {
    if (!MagicIntact(chunk, __LINE__)) return nullptr;
    if (!b) b = FirstBlock(chunk);
    while (Bytes(b) != chunk->end) {
      HeapBlock* next = StepWithin(chunk, b);
      if (!next) {
        ReportInvalidChain(b, __LINE__);
        break;
      }
      if (!(b->word & kAllocated)) {
        const uint32_t have = PhysicalWords(b->word);
        if (have >= need) {
          TakeBlock(chunk, b, words, flags);
          PlaceFitHint(hints, range,
                       passed.chunk ? passed : HeapFitHint{chunk, reinterpret_cast<HeapBlock*>(Bytes(b) + size_t(need) * 4)});
          return b;
        }
        if (!passed.chunk && have >= kFitThresholds[range]) passed = {chunk, b};
      }
      b = next;
    }
  }
  return nullptr;
}

// A free block of `words` now starts at `freed` in `chunk`: the hints of the
// ranges it serves are to move to it when they lie behind it (see
// PendingLowering). After a merge every range is recorded: a hint of a larger
// range may point inside the block, at a boundary `merged` away, and moving
// it to the recorded block puts it on a block start again.
void LowerFitHints(HeapChunk* chunks, HeapFitHints* hints, HeapChunk* chunk, HeapBlock* freed, uint32_t words,
                   bool merged) {
  const int served = FitRange(words);  // ranges 0..served take a block of this size
  const uint32_t servedMask = merged ? ~0u : ~0u >> (HeapFitHints::kRanges - 1 - served);
  PendingLowering& p = g_pendingLowering;
  if (p.hints != hints) {
    SettleLowering();
    p = {hints, chunks, {chunk, freed}, servedMask};
  } else {
    if (p.at.chunk == chunk ? freed < p.at.block : ChunkInFront(chunks, chunk, p.at.chunk)) p.at = {chunk, freed};
    p.ranges |= servedMask;
  }
}

// A pending lowering of these hints is dropped with them.
void ResetFitHints(HeapFitHints* hints) {
  if (g_pendingLowering.hints == hints) g_pendingLowering.hints = nullptr;
  *hints = HeapFitHints{};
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
bool ReleaseLarge(HeapChunk* chunks, HeapFitHints* hints, HeapBlock* block, bool walkChain) {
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
  HeapBlock* next = reinterpret_cast<HeapBlock*>(Bytes(block) + size_t(physical) * 4);
  if (Bytes(next) != chunk->end && !(next->word & kAllocated) && StepWithin(chunk, next))
    block->word += PhysicalWords(next->word);
  HeapBlock* freed = block;
  if (prev && !(prev->word & kAllocated)) {
    prev->word += block->word;
    freed = prev;
  }
  SetPrevWords(chunk, Bytes(freed) + size_t(freed->word) * 4, freed->word);
  LowerFitHints(chunks, hints, chunk, freed, freed->word, freed->word != physical);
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
    ResetFitHints(&heap->fitHints_);
    heap->ownMemory_ = nullptr;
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
      HeapBlock* carve = AllocLarge(heap->chunks_, &heap->fitHints_, kCarveWords, kAllocated | kCarve);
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
        words <= kMaxSmallWords ? AllocSmallLocked(heap, words) : AllocLarge(heap->chunks_, &heap->fitHints_, words, kAllocated);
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
    if (ReleaseLarge(heap->chunks_, &heap->fitHints_, block, walkChain)) heap->curUse_ -= words;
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
  ResetFitHints(&fitHints_);  // the new chunk comes first in every walk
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
