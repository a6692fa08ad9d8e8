/*
 * Wraps each heap block in a header in front and guard bytes behind, and books it under its tag.
 * An allocation first asks the injection state whether it must fail, then gets the memory, fills
 * in header and guards, and counts the block. A free steps back to the header, checks it, takes
 * the block off the counts of the tag stored there and releases it. Counts and injection state
 * share one book and one mutex, which is not held during heap calls or guard checks.
 */
#include "platform/pool.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/debug.h"

namespace platform {
namespace {

constexpr uint64_t kLiveMagic = 0x216C6F6F50766D4DULL;   // "MmvPool!"
constexpr uint64_t kFreedMagic = 0x2164656572466D4DULL;  // "MmFreed!"
constexpr uint8_t kGuardByte = 0xBD;
constexpr size_t kTailGuard = 16;

// In front of every block; 32 bytes keep the caller's address 16-aligned.
struct alignas(16) BlockHeader {
  uint64_t magic;
  uint64_t size;
  uint32_t tag;
  uint32_t type;
  uint8_t guard[8];
};
// The caller gets the address just past the header, so a size that is no multiple of 16 would
// break the alignment of the block.
static_assert(sizeof(BlockHeader) == 32);

// Per-tag counts and the injection state. Never destroyed: blocks may be
// freed by static destructors that run after this file's would have.
struct PoolBook {
  std::mutex mutex;
  std::map<uint32_t, PoolTagStats> tags;
  int64_t failCountdown = -1;
  uint32_t failTag = 0;
};

PoolBook& Book() {
  static PoolBook* book = new PoolBook;
  return *book;
}

// Reads the lowest byte first, the order PoolTag packs them in, and puts a dot for what cannot be
// printed: 0x00434241 gives "ABC.".
std::string TagText(uint32_t tag) {
  std::string text(4, '.');
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = uint8_t(tag >> (8 * i));
    if (c >= 0x20 && c < 0x7F) text[i] = char(c);
  }
  return text;
}

// Decides, under the book's lock, whether this allocation is the one that
// was set to fail.
bool InjectedFailureLocked(PoolBook& book, uint32_t tag) {
  if (book.failCountdown < 0) return false;
  // Calls with another tag leave the countdown as it is; only matching calls use it up.
  if (book.failTag != 0 && book.failTag != tag) return false;
  // With a countdown of 2, the first two matching calls lower it to 1 and 0 and go through, and
  // the third fails.
  if (book.failCountdown-- > 0) return false;
  book.failCountdown = -1;  // one failure per request
  return true;
}

// Needs a header whose magic was already checked, because the stored size decides where the tail
// guard is looked for.
bool GuardsIntact(const BlockHeader* header) {
  for (uint8_t b : header->guard)
    if (b != kGuardByte) return false;
  const uint8_t* tail = reinterpret_cast<const uint8_t*>(header + 1) + header->size;
  for (size_t i = 0; i < kTailGuard; ++i)
    if (tail[i] != kGuardByte) return false;
  return true;
}

}  // namespace

void* ExAllocatePoolWithTag(PoolType type, size_t size, uint32_t tag) {
  PoolBook& book = Book();
  void* memory = nullptr;
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    if (InjectedFailureLocked(book, tag)) {
      ++book.tags[tag].failures;
      return nullptr;
    }
  }
  constexpr size_t kOverhead = sizeof(BlockHeader) + kTailGuard;
  // Header and tail add 48 bytes; a size so large that the sum would wrap round skips the heap
  // call and counts as a failure below. Size 0 is allowed and gives a block with the tail guard
  // right behind the header.
  if (size <= SIZE_MAX - kOverhead) {
    if (posix_memalign(&memory, alignof(BlockHeader), sizeof(BlockHeader) + size + kTailGuard) != 0) memory = nullptr;
  }
  if (!memory) {
    std::lock_guard<std::mutex> lock(book.mutex);
    ++book.tags[tag].failures;
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(memory);
  header->magic = kLiveMagic;
  header->size = size;
  header->tag = tag;
  header->type = uint32_t(type);
  std::memset(header->guard, kGuardByte, sizeof header->guard);
  std::memset(reinterpret_cast<uint8_t*>(header + 1) + size, kGuardByte, kTailGuard);
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    PoolTagStats& stats = book.tags[tag];
    ++stats.allocations;
    ++stats.blocksInUse;
    stats.bytesInUse += size;
  }
  return header + 1;
}

void ExFreePoolWithTag(void* block, uint32_t tag) {
  if (!block) {
    DbgPrint("ExFreePoolWithTag: null block (tag %s)\n", TagText(tag).c_str());
    return;
  }
  // Tested before stepping back, so that no header is read through a misaligned pointer.
  if (reinterpret_cast<uintptr_t>(block) % alignof(BlockHeader) != 0) {
    DbgPrint("ExFreePoolWithTag: %p is not a pool block\n", block);
    DbgBreakPoint();
    return;
  }
  auto* header = static_cast<BlockHeader*>(block) - 1;
  if (header->magic != kLiveMagic) {
    // Freed twice, or never ours: keeping it is safer than releasing it.
    DbgPrint("ExFreePoolWithTag: %p is not a live pool block (tag %s)\n", block, TagText(tag).c_str());
    DbgBreakPoint();
    return;
  }
  // The counts follow the tag from the header, not the caller's, so a free under the wrong tag
  // still balances the allocation.
  const uint32_t owner = header->tag;
  const uint64_t size = header->size;
  if (owner != tag) {
    DbgPrint("ExFreePoolWithTag: block %p of tag %s freed with tag %s\n", block, TagText(owner).c_str(),
             TagText(tag).c_str());
  }
  // Damage is only reported: if the break point returns, the block is still uncounted and
  // released.
  if (!GuardsIntact(header)) {
    DbgPrint("ExFreePoolWithTag: guard bytes around block %p (tag %s, %llu bytes) are damaged\n", block,
             TagText(owner).c_str(), static_cast<unsigned long long>(size));
    DbgBreakPoint();
  }
  header->magic = kFreedMagic;
  {
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    PoolTagStats& stats = book.tags[owner];
    ++stats.frees;
    --stats.blocksInUse;
    stats.bytesInUse -= size;
  }
  std::free(header);
}

PoolTagStats GetPoolTagStats(uint32_t tag) {
  PoolBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  // Uses find rather than the index operator, so asking for an unknown tag adds no entry and
  // returns zeros.
  auto it = book.tags.find(tag);
  return it == book.tags.end() ? PoolTagStats{} : it->second;
}

uint64_t ReportPoolLeaks() {
  PoolBook& book = Book();
  std::map<uint32_t, PoolTagStats> tags;
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    // Works on a copy, so the lock is not held while the lines are printed.
    tags = book.tags;
  }
  uint64_t blocks = 0;
  for (const auto& [tag, stats] : tags) {
    if (stats.blocksInUse == 0) continue;
    DbgPrint("pool tag %s: %llu block(s), %llu bytes still in use\n", TagText(tag).c_str(),
             static_cast<unsigned long long>(stats.blocksInUse), static_cast<unsigned long long>(stats.bytesInUse));
    blocks += stats.blocksInUse;
  }
  return blocks;
}

void InjectPoolFailure(int64_t n, uint32_t tag) {
  PoolBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  // Every negative n becomes -1, the off state. A new request replaces one still pending.
  book.failCountdown = n < 0 ? -1 : n;
  book.failTag = tag;
}

}  // namespace platform
