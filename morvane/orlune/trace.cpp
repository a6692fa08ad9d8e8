#include "morvane/orlune/trace.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <link.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "morvane/core/packet.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/timer.h"
#include "platform/debug.h"
#include "platform/single_thread.h"

namespace morvane {

constinit std::atomic<uint32_t> trace_detail::g_traceFlags{0};

namespace {

// ---------------------------------------------------------------------------
// The ring.

// Lies at the start of a chunk's memory; the data follow it.
struct TraceChunk {
  TraceChunk* next;
  uint32_t capacity;
  uint32_t reserved;
  const void* owner;  // kFirstChunkOwner, nullptr when unclaimed, else the adder

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(TraceChunk); }
  uint32_t Size() const { return capacity + kTraceChunkHeaderSize; }
};
static_assert(sizeof(TraceChunk) == kTraceChunkHeaderSize);

const void* const kFirstChunkOwner = reinterpret_cast<const void*>(~uintptr_t(0));

// All positions; touched only under DriverLock. Read and write positions are
// equal only when nothing is unread, so the writer must never reach the reader.
class RingState {
 public:
  bool Exists() const { return first_ != nullptr; }

  void Attach(void* memory) {
    TraceChunk* chunk = Prepare(memory, kTraceFirstChunkSize, kFirstChunkOwner);
    chunk->next = chunk;
    first_ = write_ = read_ = chunk;
    writeOffset_ = readOffset_ = pending_ = 0;
  }

  // Unlinks every chunk and returns them as one null-terminated list, to be
  // freed once the lock is dropped.
  TraceChunk* Detach() {
    TraceChunk* all = spare_;
    if (first_) {
      TraceChunk* last = first_;
      while (last->next != first_) last = last->next;
      last->next = all;
      all = first_;
    }
    first_ = write_ = read_ = spare_ = nullptr;
    writeOffset_ = readOffset_ = pending_ = 0;
    return all;
  }

  bool Claim(uint32_t size, const void* owner) {
    for (TraceChunk* chunk = first_; chunk; chunk = chunk->next == first_ ? nullptr : chunk->next) {
      if (TryClaim(chunk, size, owner)) return true;
    }
    for (TraceChunk* chunk = spare_; chunk; chunk = chunk->next) {
      if (TryClaim(chunk, size, owner)) return true;
    }
    return false;
  }

  void AddSpare(void* memory, uint32_t size, const void* owner) {
    TraceChunk* chunk = Prepare(memory, size, owner);
    chunk->next = spare_;
    spare_ = chunk;
  }

  void DropOwner(const void* owner) {
    for (TraceChunk* chunk = first_; chunk; chunk = chunk->next == first_ ? nullptr : chunk->next) {
      if (chunk->owner == owner) chunk->owner = nullptr;
    }
    for (TraceChunk* chunk = spare_; chunk; chunk = chunk->next) {
      if (chunk->owner == owner) chunk->owner = nullptr;
    }
  }

  bool Begin(uint16_t type, uint16_t length) {
    if (!Exists()) return false;
    // A writer that appended less than it reserved leaves the rest as zeros,
    // so the stream stays a sequence of whole records.
    // Paid once: a refused record below must not pay it again, nor let a
    // later Append write outside any record.
    if (pending_) Copy(nullptr, pending_);
    pending_ = 0;
    const uint32_t n = uint32_t(length) + kTraceHeaderSize;
    if (n > kTraceMaxRecordSize || !Fits(n)) return false;
    uint8_t header[kTraceHeaderSize];
    EncodeTraceHeader(TraceRecordHeader{type, length, GetTickMs()}, header);
    Copy(header, kTraceHeaderSize);
    pending_ = length;
    return true;
  }

  // A whole record. One that ends inside the write chunk, short of the
  // reader and with no shortfall of the last record to pay, is written in
  // place; any other takes Begin and Append, which decide the same.
  void Write(uint16_t type, const void* data, uint16_t length) {
    if (!Exists()) return;
    const uint32_t n = uint32_t(length) + kTraceHeaderSize;
    if (uint8_t* at = InPlace(n, 0); at && data && n <= kTraceMaxRecordSize) {
      EncodeTraceHeader(TraceRecordHeader{type, length, GetTickMs()}, at);
      std::memcpy(at + kTraceHeaderSize, data, length);
      writeOffset_ += n;
      return;
    }
    if (Begin(type, length)) Append(data, length);
  }

  // The same for a text in its buffer (never longer than kTraceTextSize),
  // which stays readable up to a whole block past any length: in place,
  // the text is copied in whole blocks, with no call and no count of the
  // last bytes. What lands behind the record lies in free room, short of
  // the reader, and the next record overwrites it. Inlined into the text
  // writer, where the compiler would otherwise make it a call of its own
  // per text.
  static constexpr uint32_t kTextBlock = 16;
  static constexpr uint32_t kTextBlocksPast = 4 * kTextBlock;
  [[gnu::always_inline]] void WriteText(uint16_t type, const char* text, uint16_t length) {
    if (!Exists()) return;
    const uint32_t n = uint32_t(length) + kTraceHeaderSize;
    if (uint8_t* at = InPlace(n, kTextBlocksPast)) {
      EncodeTraceHeader(TraceRecordHeader{type, length, GetTickMs()}, at);
      CopyTextBlocks(at + kTraceHeaderSize, text, length);
      writeOffset_ += n;
      return;
    }
    if (Begin(type, length)) Append(text, length);
  }

  // Bytes of the record begun last; never more than it reserved.
  void Append(const void* data, size_t n) {
    if (n > pending_) n = pending_;
    pending_ -= uint32_t(n);
    Copy(static_cast<const uint8_t*>(data), n);
  }

  size_t Read(uint8_t* out, size_t wanted) {
    size_t copied = 0;
    while (Exists() && copied < wanted) {
      const uint32_t end =
          (read_ == write_ && writeOffset_ >= readOffset_) ? writeOffset_ : read_->capacity;
      if (readOffset_ == end) break;
      size_t n = end - readOffset_;
      if (n > wanted - copied) n = wanted - copied;
      std::memcpy(out + copied, read_->Data() + readOffset_, n);
      copied += n;
      readOffset_ += uint32_t(n);
      if (readOffset_ == read_->capacity) {
        read_ = read_->next;
        readOffset_ = 0;
      }
    }
    return copied;
  }

  TraceRingStats Stats() const {
    TraceRingStats stats;
    for (const TraceChunk* chunk = first_; chunk; chunk = chunk->next == first_ ? nullptr : chunk->next) {
      ++stats.ringChunks;
      stats.capacity += chunk->capacity;
    }
    for (const TraceChunk* chunk = spare_; chunk; chunk = chunk->next) {
      ++stats.spareChunks;
      stats.capacity += chunk->capacity;
    }
    if (!Exists()) return stats;
    if (read_ == write_ && writeOffset_ >= readOffset_) {
      stats.unread = writeOffset_ - readOffset_;
      return stats;
    }
    stats.unread = read_->capacity - readOffset_;
    for (const TraceChunk* chunk = read_->next; chunk != write_; chunk = chunk->next) stats.unread += chunk->capacity;
    stats.unread += writeOffset_;
    return stats;
  }

 private:
  static TraceChunk* Prepare(void* memory, uint32_t size, const void* owner) {
    TraceChunk* chunk = static_cast<TraceChunk*>(memory);
    chunk->next = nullptr;
    chunk->capacity = size - kTraceChunkHeaderSize;
    chunk->reserved = 0;
    chunk->owner = owner;
    return chunk;
  }

  static bool TryClaim(TraceChunk* chunk, uint32_t size, const void* owner) {
    if (chunk->owner != nullptr || chunk->Size() != size) return false;
    chunk->owner = owner;
    return true;
  }

  // Where a record of n bytes goes when it and `slack` bytes behind it end
  // inside the write chunk, short of the reader, and the last record left
  // no shortfall to pay; nullptr when it takes Begin and Append. The caller
  // sees to it that the record is no longer than kTraceMaxRecordSize.
  [[gnu::always_inline]] uint8_t* InPlace(uint32_t n, uint32_t slack) const {
    const uint32_t end = (read_ == write_ && writeOffset_ < readOffset_) ? readOffset_ : write_->capacity;
    if (pending_ != 0 || n + slack >= end - writeOffset_) return nullptr;
    return write_->Data() + writeOffset_;
  }

  // Four blocks, which hold most texts whole, then one more per block the
  // text goes on: at most kTextBlocksPast bytes past the text's end are
  // read and written.
  [[gnu::always_inline]] static void CopyTextBlocks(uint8_t* to, const char* text, uint32_t length) {
    std::memcpy(to, text, kTextBlocksPast);
    for (uint32_t i = kTextBlocksPast; i < length; i += kTextBlock) std::memcpy(to + i, text + i, kTextBlock);
  }

  // Walks the path the writer would take for n bytes: through the write
  // chunk, then through the spare chunks that join the ring one by one as
  // the writer leaves a chunk, then along the ring. The bytes fit when they
  // end before the reader's position; reaching it would make the ring look
  // empty. This also covers records that span more than one chunk boundary,
  // which happens where chunks of different sizes meet.
  bool Fits(uint32_t n) const {
    const TraceChunk* chunk = write_;
    uint32_t offset = writeOffset_;
    const TraceChunk* spare = spare_;
    const TraceChunk* ringNext = write_->next;
    uint32_t remaining = n;
    for (bool atStart = true;; atStart = false) {
      // Unread data lie ahead in this chunk: in the write chunk itself when
      // the reader is ahead of the writer, or in any chunk the writer enters.
      if (chunk == read_ && (offset < readOffset_ || !atStart)) return remaining < readOffset_ - offset;
      const uint32_t room = chunk->capacity - offset;
      if (remaining < room) return true;
      remaining -= room;
      if (spare) {
        chunk = spare;
        spare = spare->next;
      } else {
        chunk = ringNext;
        ringNext = chunk->next;
      }
      offset = 0;
    }
  }

  // Copies into the ring at the write position (zeros for null data). On
  // reaching a chunk's end the first spare chunk, if any, joins the ring
  // right behind it, and the writer goes on in the next chunk.
  void Copy(const uint8_t* data, size_t n) {
    while (n > 0) {
      size_t room = write_->capacity - writeOffset_;
      size_t part = n < room ? n : room;
      if (data) {
        std::memcpy(write_->Data() + writeOffset_, data, part);
        data += part;
      } else {
        std::memset(write_->Data() + writeOffset_, 0, part);
      }
      writeOffset_ += uint32_t(part);
      n -= part;
      if (writeOffset_ == write_->capacity) LeaveWriteChunk();
    }
  }

  void LeaveWriteChunk() {
    if (spare_) {
      TraceChunk* joining = spare_;
      spare_ = joining->next;
      joining->next = write_->next;
      write_->next = joining;
    }
    write_ = write_->next;
    writeOffset_ = 0;
  }

  TraceChunk* first_ = nullptr;
  TraceChunk* write_ = nullptr;
  TraceChunk* read_ = nullptr;
  TraceChunk* spare_ = nullptr;
  uint32_t writeOffset_ = 0;
  uint32_t readOffset_ = 0;
  uint32_t pending_ = 0;  // payload bytes reserved and not yet appended
};

RingState g_ring;

// One record into the ring, in one hold of the lock.
void WriteRingRecord(uint16_t type, const void* data, uint16_t length) {
  DriverLockGuard lock;
  g_ring.Write(type, data, length);
}

void FreeChunkList(TraceChunk* chunk) {
  while (chunk) {
    TraceChunk* next = chunk->next;
    FreeSystemMemory(chunk);
    chunk = next;
  }
}

// ---------------------------------------------------------------------------
// Flags.

using trace_detail::g_traceFlags;
std::atomic<bool> g_debugCopy{true};
std::atomic<int> g_textsInFlight{0};

// ---------------------------------------------------------------------------
// The format engine.

// Every byte value as its two upper-case hex digits: a pair per step
// instead of a digit.
struct HexPairs {
  char text[256][2];
  constexpr HexPairs() : text() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      text[i][0] = kDigits[i >> 4];
      text[i][1] = kDigits[i & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

// The hex digits below take the first byte in memory as the lowest.
static_assert(std::endian::native == std::endian::little);

// The low 32 bits of `value` as eight upper-case hex digits, the first
// digit in the lowest byte: each nibble is spread into a byte of its own and
// all eight become characters at once, instead of a table look-up per pair.
inline uint64_t HexDigits8(uint64_t value) {
  constexpr uint64_t kBytes = 0x0101010101010101ull;
  uint64_t x = value & 0xFFFFFFFFull;
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t letters = ((x + 6 * kBytes) >> 4) & kBytes;  // 1 in each byte holding 10-15
  return __builtin_bswap64(x + '0' * kBytes + letters * ('A' - '0' - 10));
}

#if defined(__SSE2__)
// All 64 bits as sixteen upper-case hex digits in one register: each byte
// (most significant first) is split into its two nibbles, which become
// digits or letters all at once. A pointer, the most common code of the
// driver's texts, costs a dozen steps this way.
inline void PutHexDigits16(char* at, uint64_t value) {
  const __m128i bytes = _mm_cvtsi64_si128(int64_t(__builtin_bswap64(value)));
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i nibbles =
      _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(bytes, 4), low), _mm_and_si128(bytes, low));
  const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  const __m128i text = _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), text);
}
#endif

// Copies n < 16 bytes with a few word moves that stay within the n bytes.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

constexpr char kNullText[] = "(null)";

// The widths of the codes that print a fixed number of digits, each stated
// once: the writers put exactly this many (at most this many for %d), and a
// plan's bound counts them.
constexpr size_t kPointerDigits = 16;  // %p
constexpr size_t kDwordDigits = 8;     // %D
constexpr size_t kWordDigits = 4;      // %W
constexpr size_t kByteDigits = 2;      // %B, and %b in decimal
constexpr size_t kDecimalDigits = 10;  // %d: a 32-bit number

// Output with a hard end: everything past the room is cut. Digits are
// written without a check each when they fit: a text is formatted for every
// trace line the driver keeps.
class TextOutput {
 public:
  // The low 4 * kDigits bits (kDigits 2, 4, 8 or 16) as hex at `at`.
  template <size_t kDigits>
  static void PutHexDigits(char* at, uint64_t value) {
    static_assert(kDigits == 2 || kDigits == 4 || kDigits == 8 || kDigits == 16);
    if constexpr (kDigits == 2) {
      std::memcpy(at, kHexPairs.text[value & 0xFF], 2);
    } else if constexpr (kDigits == 16) {
#if defined(__SSE2__)
      PutHexDigits16(at, value);
#else
      PutHexDigits<8>(at, value >> 32);
      PutHexDigits<8>(at + 8, value);
#endif
    } else {
      const uint64_t text = HexDigits8(value);
      std::memcpy(at, reinterpret_cast<const char*>(&text) + 8 - kDigits, kDigits);
    }
  }

  TextOutput(char* buffer, size_t size) : buffer_(buffer), next_(buffer), end_(buffer + size - 1) {}

  bool Full() const { return next_ >= end_; }
  size_t Room() const { return size_t(end_ - next_); }
  void Put(char c) {
    if (next_ < end_) *next_++ = c;
  }
  static constexpr size_t kShortPiece = 16;
  // n bytes, or as many as fit; most pieces are a few bytes, which a loop
  // copies faster than a call.
  void Bytes(const char* s, size_t n) {
    n = std::min(n, Room());
    if (n > kShortPiece) {
      std::memcpy(next_, s, n);
      next_ += n;
      return;
    }
    for (const char* stop = s + n; s != stop;) *next_++ = *s++;
  }
  // What a null text pointer prints.
  void Null() { Bytes(kNullText, sizeof kNullText - 1); }
  // Up to the zero or the end of the room: reads no further than the
  // output can use.
  void Text(const char* s) { Bytes(s, strnlen(s, Room())); }
  // Literal text from `f` up to the next code or the end of the format
  // [begin, end); where it stopped (the code, the end, or the first byte
  // that did not fit). Sixteen bytes at a time while the room holds them:
  // a block of the format is stored whole and searched for '%' at once, and
  // the last bytes are found in the format's last block, so a run costs a
  // few steps whether it is short or long, and no call. Every block lies
  // inside the format.
  const char* Literal(const char* f, const char* begin, const char* end) {
#if defined(__SSE2__)
    const __m128i code = _mm_set1_epi8('%');
    while (Room() >= 16) {
      const size_t left = size_t(end - f);
      if (left >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next_), block);
        const unsigned codes = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, code)));
        const size_t n = codes ? size_t(__builtin_ctz(codes)) : 16;
        next_ += n;
        f += n;
        if (n < 16) return f;
        continue;
      }
      if (end - begin < 16) break;
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      const unsigned codes = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(last, code))) >> (16 - left);
      const size_t n = codes ? size_t(__builtin_ctz(codes)) : left;
      CopyShort(next_, f, n);
      next_ += n;
      return f + n;
    }
#else
    static_cast<void>(begin);
#endif
    while (f != end && *f != '%' && next_ < end_) *next_++ = *f++;
    return f;
  }
  static constexpr size_t kBlock = 16;
  // n bytes of a text that stays readable for a block past them. While the
  // room holds them, whole blocks are stored and no byte is counted: what
  // lands beyond the n bytes is overwritten by what follows or lies past the
  // zero.
  void PaddedRun(const char* s, size_t n) {
    if (Room() < n + kBlock - 1) return Bytes(s, n);
    for (size_t i = 0; i < n; i += kBlock) std::memcpy(next_ + i, s + i, kBlock);
    next_ += n;
  }
  // The low 4 * kDigits bits as hex, cut at the end of the room.
  template <size_t kDigits>
  void Hex(uint64_t value) {
    if (Room() < kDigits) {
      char text[kDigits];
      PutHexDigits<kDigits>(text, value);
      return Bytes(text, kDigits);
    }
    PutHexDigits<kDigits>(next_, value);
    next_ += kDigits;
  }
  // Bytes as hex pairs with a blank between, cut at the end of the room;
  // whole pieces are written without a check each while they fit.
  void HexBytes(const uint8_t* bytes, int count) {
    int i = 0;
    if (count > 0 && Room() >= 2) {
      // The first pair, then as many blank-and-pair pieces as fit whole.
      const int whole = int(std::min(size_t(count - 1), (Room() - 2) / 3));
      char* at = next_;
      PutHexDigits<2>(at, bytes[0]);
      at += 2;
      for (i = 1; i <= whole; ++i, at += 3) {
        at[0] = ' ';
        PutHexDigits<2>(at + 1, bytes[i]);
      }
      next_ = at;
    }
    for (; i < count && !Full(); ++i) {
      if (i) Put(' ');
      Hex<2>(bytes[i]);
    }
  }
  // The digits end in the middle of a block, so kDecimalDigits bytes from
  // the first digit always lie within it: they are stored at once at `at`,
  // which has room for that many (what follows the digits is overwritten or
  // lies past the zero), with no loop over the few digits of a number.
  // Returns the end of the digits.
  static char* PutDecimal(char* at, uint32_t value) {
    char block[2 * kDecimalDigits];
    std::memset(block + kDecimalDigits, 0, kDecimalDigits);  // copied behind the digits, never read as text
    char* first = block + kDecimalDigits;
    do {
      *--first = char('0' + value % 10);
      value /= 10;
    } while (value);
    std::memcpy(at, first, kDecimalDigits);
    return at + (block + kDecimalDigits - first);
  }
  void Decimal(uint32_t value) {
    if (Room() >= kDecimalDigits) {
      next_ = PutDecimal(next_, value);
      return;
    }
    char digits[kDecimalDigits];
    Bytes(digits, size_t(PutDecimal(digits, value) - digits));
  }
  // The write position, for a writer that checks the room itself.
  char* Position() const { return next_; }
  int Finish() { return Finish(buffer_, next_); }
  // Ends a text that runs from `buffer` to `end`; its length with the zero.
  static int Finish(char* buffer, char* end) {
    *end = '\0';
    return int(end - buffer + 1);
  }
  // Output that goes on at `at` with its room ending at `end`.
  static TextOutput Resumed(char* at, char* end) { return TextOutput(at, size_t(end - at) + 1); }

 private:
  char* buffer_;
  char* next_;
  char* end_;
};

void PutHexBytes(TextOutput* out, const uint8_t* bytes, int count) {
  if (bytes) out->HexBytes(bytes, count);
}

// A CAPI struct: a length byte, or 0xFF and a 16-bit length, then the bytes.
void PutCapiStruct(TextOutput* out, const uint8_t* s) {
  if (!s) return;
  size_t length = s[0];
  const uint8_t* bytes = s + 1;
  if (length == 0xFF) {
    length = size_t(s[1] | s[2] << 8);
    bytes = s + 3;
  }
  out->Bytes(reinterpret_cast<const char*>(bytes), length);
}

void PutCountedWide(TextOutput* out, const UNICODE_STRING* s) {
  if (!s) return out->Null();
  if (!s->Buffer) return;
  const size_t count = s->Length / 2;
  for (size_t i = 0; i < count && s->Buffer[i] != 0 && !out->Full(); ++i) out->Put(char(s->Buffer[i] & 0xFF));
}

void PutWide(TextOutput* out, const char16_t* s) {
  if (!s) return out->Null();
  while (*s && !out->Full()) out->Put(char(*s++ & 0xFF));
}

// The most arguments a format plan reads (each of its codes one, %P two).
// The plan of a format that cannot be planned claims more, so that no
// reader holds them: one compare rules out both.
constexpr size_t kMostPlanArguments = 16;

// The arguments of a text, read in the order of its codes. Two sources
// give them: a va_list (the variadic entries) and the slots Trace gathers,
// which hold each argument as a variadic call passes it in a register.
// Holds(n) tells whether a plan that reads n of them may read them with
// the reader ForPlan gives.
class ListArguments {
 public:
  explicit ListArguments(va_list* list) : list_(list) {}
  unsigned Unsigned() { return va_arg(*list_, unsigned); }
  int Int() { return va_arg(*list_, int); }
  template <typename T>
  const T* Pointer() {
    return va_arg(*list_, const T*);
  }
  // A va_list does not know its length: its caller answers for it.
  bool Holds(size_t n) const { return n <= kMostPlanArguments; }
  ListArguments ForPlan() const { return *this; }

 private:
  va_list* list_;
};

// Counted, a read past the last slot gives zero: a format that asks for
// more than its caller passed prints zeros and nulls, never stack
// contents. Uncounted (for a plan that reads no more slots than there
// are), a read is a load.
template <bool kCounted>
class SlotArguments {
 public:
  SlotArguments(const uint64_t* slots, size_t count) : next_(slots), end_(slots + count) {}
  unsigned Unsigned() { return uint32_t(Next()); }
  int Int() { return int(uint32_t(Next())); }
  template <typename T>
  const T* Pointer() {
    return reinterpret_cast<const T*>(uintptr_t(Next()));
  }
  bool Holds(size_t n) const { return n <= kMostPlanArguments && n <= size_t(end_ - next_); }
  SlotArguments<false> ForPlan() const { return SlotArguments<false>(next_, size_t(end_ - next_)); }

 private:
  uint64_t Next() {
    if constexpr (kCounted) {
      if (next_ == end_) return 0;
    }
    return *next_++;
  }

  const uint64_t* next_;
  const uint64_t* end_;
};
using TraceArguments = SlotArguments<true>;

// Inlined into both format loops: a call per code costs more than the code.
template <typename Arguments>
[[gnu::always_inline]] inline void PutCode(TextOutput* out, char code, Arguments* args) {
  switch (code) {
    case 'B': return out->Hex<kByteDigits>(args->Unsigned());
    case 'W': return out->Hex<kWordDigits>(args->Unsigned());
    case 'D': return out->Hex<kDwordDigits>(args->Unsigned());
    case 'p': return out->Hex<kPointerDigits>(reinterpret_cast<uintptr_t>(args->template Pointer<void>()));
    case 'P': {
      const uint8_t* bytes = args->template Pointer<uint8_t>();
      const int count = args->Int();
      return PutHexBytes(out, bytes, count);
    }
    case 'S': return PutCapiStruct(out, args->template Pointer<uint8_t>());
    case 'U': return PutCountedWide(out, args->template Pointer<UNICODE_STRING>());
    case 's': {
      const char* s = args->template Pointer<char>();
      return s ? out->Text(s) : out->Null();
    }
    case 'u': return PutWide(out, args->template Pointer<char16_t>());
    case 'b': {
      // Two digits only: a larger value shows its last two.
      const unsigned value = args->Unsigned() % 100;
      out->Put(char('0' + value / 10));
      return out->Put(char('0' + value % 10));
    }
    case 'c': return out->Put(char(args->Int()));
    case 'd': return out->Decimal(args->Unsigned());
    default: return out->Put(code);  // %% and unknown codes: the character itself
  }
}

// Each round copies the literal run up to the next code, then the code.
template <typename Arguments>
void FormatScanned(TextOutput* out, const char* format, Arguments* args) {
  const char* const begin = format ? format : "";
  const char* const end = begin + std::strlen(begin);
  for (const char* f = begin;; f += 2) {
    f = out->Literal(f, begin, end);
    if (f == end || out->Full()) return;
    if (f[1] == '\0') return;  // a lone % at the end prints nothing
    PutCode(out, f[1], args);
  }
}

// ---------------------------------------------------------------------------
// Format plans.
//
// The driver's formats are string literals whose text never changes while
// the program runs, and the same few dozen are formatted for every call. So
// what depends on the format alone (where its literal runs end, which codes
// follow them, "%%" and unknown codes turned into the characters they
// print) is worked out on a format's first use and kept, keyed by its
// address. Only a format in the read-only data of the program image is
// planned: text in writable memory may change under the same address.

// The codes PutCode reads an argument for; any other character after a '%'
// prints itself.
constexpr char kArgumentCodes[] = "BWDpPSUsubcd";

constexpr size_t kPlanCodes = 8;
constexpr size_t kPlanText = 80;  // literal bytes as printed

// Larger than any room: a room is one byte less than its buffer.
constexpr size_t kNoBound = SIZE_MAX;

// What a plan claims to read when the format has none.
constexpr uint8_t kNoPlan = UINT8_MAX;
static_assert(kMostPlanArguments == 2 * kPlanCodes && kMostPlanArguments < kNoPlan);

// A literal run and the code after it; code 0 ends the plan.
struct PlanPiece {
  uint8_t length;
  char code;
};

constexpr bool IsEmptyEnd(const PlanPiece& piece) { return piece.length == 0 && piece.code == '\0'; }

struct FormatPlan {
  // The arguments its codes read (%P reads two), or kNoPlan when the format
  // has more text or codes than a plan holds (or the slot was never built).
  uint8_t arguments = kNoPlan;
  // The most room a text of this plan takes while it is written unchecked
  // (its runs, the widest text of each code, the blocks copied behind the
  // last run and the longest direct code); more than any room when a code
  // has no such bound, so one compare decides.
  size_t bound = kNoBound;
  PlanPiece pieces[kPlanCodes + 1] = {};
  // The runs one after another, with room behind the last one for the
  // blocks FormatPlanned copies.
  char text[kPlanText + 2 * TextOutput::kBlock] = {};
};

// The most characters a code prints, or 0 when that depends on the text
// its argument points to.
constexpr size_t WidestText(char code) {
  switch (code) {
    case 'p': return kPointerDigits;
    case 'd': return kDecimalDigits;
    case 'D': return kDwordDigits;
    case 'W': return kWordDigits;
    case 'B':
    case 'b': return kByteDigits;
    case 'c': return 1;
    default: return 0;
  }
}

// The most a code written directly by FormatPlanned takes (%d stores all
// its digit places at once).
constexpr size_t kLongestDirectCode = std::max({kPointerDigits, kDwordDigits, kDecimalDigits});

// The plan's bound: its text and the widest text of every code, plus what
// FormatPlanned writes behind a run; kNoBound when a code is unbounded.
size_t PlanBound(const FormatPlan& plan, size_t text) {
  size_t bound = text + 2 * TextOutput::kBlock + kLongestDirectCode;
  for (const PlanPiece* piece = plan.pieces; piece->code != '\0'; ++piece) {
    const size_t widest = WidestText(piece->code);
    if (widest == 0) return kNoBound;
    bound += widest;
  }
  return bound;
}

// Fills `plan` by the rules FormatScanned applies as it goes. A format
// that does not fit leaves it saying kNoPlan; the count of its arguments,
// which says it is usable, is stored last.
void BuildPlan(const char* format, FormatPlan* plan) {
  size_t arguments = 0;
  size_t text = 0;
  size_t codes = 0;
  size_t run = 0;
  for (const char* f = format; *f; ++f) {
    char c = *f;
    if (c == '%') {
      if (f[1] == '\0') break;  // a lone % at the end prints nothing
      c = *++f;
      if (std::strchr(kArgumentCodes, c)) {
        if (codes == kPlanCodes) return;
        plan->pieces[codes++] = PlanPiece{uint8_t(run), c};
        arguments += c == 'P' ? 2 : 1;
        run = 0;
        continue;
      }
    }
    if (text == kPlanText) return;
    plan->text[text++] = c;
    ++run;
  }
  plan->pieces[codes] = PlanPiece{uint8_t(run), '\0'};
  plan->bound = PlanBound(*plan, text);
  plan->arguments = uint8_t(arguments);
}

// The rest of a plan from `piece` on, cut where the room ends.
template <typename Arguments>
void FormatPlannedCut(TextOutput* out, const char* text, const PlanPiece* piece, Arguments* args) {
  for (;; ++piece) {
    out->PaddedRun(text, piece->length);
    text += piece->length;
    if (piece->code == '\0' || out->Full()) return;
    PutCode(out, piece->code, args);
  }
}

// Writes the plan at `at`, its room ending at `limit`; returns the end of
// the text. While the room holds a run's blocks and the longest direct code
// behind it, the run and the common codes are written at a local position
// with no check of the room per piece; the other codes go through a
// TextOutput of their own, and near the end of the room the rest is cut as
// usual. Unchecked (kChecked false) only when the room holds the plan's
// bound: then it holds that much at every piece. Nothing but those codes
// sees the position, so it stays in a register.
template <bool kChecked, typename Arguments>
[[gnu::always_inline]] inline char* FormatPlannedRuns(char* at, char* const limit, const FormatPlan& plan,
                                                      Arguments* args) {
  constexpr size_t kBlock = TextOutput::kBlock;
  const char* text = plan.text;
  for (const PlanPiece* piece = plan.pieces;; ++piece) {
    const size_t n = piece->length;
    if (kChecked && size_t(limit - at) < n + 2 * kBlock + kLongestDirectCode) {
      TextOutput rest = TextOutput::Resumed(at, limit);
      FormatPlannedCut(&rest, text, piece, args);
      return rest.Position();
    }
    // Nearly every run is shorter than two blocks: those take no loop.
    std::memcpy(at, text, 2 * kBlock);
    for (size_t i = 2 * kBlock; i < n; i += kBlock) std::memcpy(at + i, text + i, kBlock);
    at += n;
    text += n;
    switch (piece->code) {
      case '\0': return at;
      case 'p':
        TextOutput::PutHexDigits<kPointerDigits>(at, reinterpret_cast<uintptr_t>(args->template Pointer<void>()));
        at += kPointerDigits;
        break;
      case 'D':
        TextOutput::PutHexDigits<kDwordDigits>(at, args->Unsigned());
        at += kDwordDigits;
        break;
      case 'd': {
        // Most numbers in texts are single digits (slots, states, counts).
        const unsigned value = args->Unsigned();
        if (value < 10)
          *at++ = char('0' + value);
        else
          at = TextOutput::PutDecimal(at, value);
        break;
      }
      case 's': {
        const char* s = args->template Pointer<char>();
        if (!s) s = kNullText;
        const size_t length = strnlen(s, size_t(limit - at));
        std::memcpy(at, s, length);
        at += length;
        break;
      }
      default: {
        TextOutput rest = TextOutput::Resumed(at, limit);
        PutCode(&rest, piece->code, args);
        at = rest.Position();
      }
    }
    // Most formats end with a code: their last run is empty and takes no
    // copy.
    if (IsEmptyEnd(piece[1])) return at;
  }
}

// A plan whose every code has a bound, in a room that holds it, pays no
// check of the room per piece: most texts of the driver are such. That
// writer calls out with no reader, so it reads from a copy of its own,
// which the compiler keeps in registers.
template <typename Arguments>
[[gnu::always_inline]] inline char* FormatPlanned(char* at, char* limit, const FormatPlan& plan, Arguments* args) {
  if (plan.bound <= size_t(limit - at)) {
    Arguments unshared = *args;
    return FormatPlannedRuns<false>(at, limit, plan, &unshared);
  }
  return FormatPlannedRuns<true>(at, limit, plan, args);
}

// The read-only part of the program image that holds this file's own
// literals, and with them the formats of the whole driver. Empty until
// found, so a text formatted before that is simply not planned.
struct ConstantData {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  bool Holds(const char* p) const { return uintptr_t(p) - begin < end - begin; }
};

int FindSegmentOf(dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<ConstantData*>(data);
  const uintptr_t probe = found->begin;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W)) continue;
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (probe - begin < header.p_memsz) {
      *found = ConstantData{begin, begin + header.p_memsz};
      return 1;
    }
  }
  return 0;
}

ConstantData FindConstantData() {
  ConstantData found{reinterpret_cast<uintptr_t>(kNullText), 0};
  if (!dl_iterate_phdr(FindSegmentOf, &found)) return ConstantData{};
  return found;
}

const ConstantData g_constantData = FindConstantData();

// Open addressing with a few probes; a slot, once it holds a format, keeps
// it for good (formats are few and fixed). A slot is claimed by swapping in
// kBuilding, filled, and then published with the format's address, so a
// reader that sees the address also sees the finished plan. Whoever meets a
// slot being built, or no free slot, formats without a plan this time.
// A process running calls on the loopback adapter meets some 650 formats
// (general texts and strings formatted for other uses): the table holds
// them all with room to spare for its probes.
constexpr size_t kPlanSlots = 1024;
constexpr size_t kPlanProbes = 8;

struct PlanSlot {
  std::atomic<const char*> format{nullptr};
  FormatPlan plan;
};

// Ready before any code runs: a text formatted while other files are still
// being set up must find the table empty, not have it emptied later.
constinit PlanSlot g_plans[kPlanSlots];
const char kBuilding[] = "";

size_t HomeSlot(const char* format) {
  // The upper bits of a Fibonacci product spread nearby addresses.
  static_assert(std::has_single_bit(kPlanSlots));
  constexpr int kShift = 64 - std::countr_zero(kPlanSlots);
  return size_t((uint64_t(reinterpret_cast<uintptr_t>(format)) * 0x9E3779B97F4A7C15ull) >> kShift);
}

// Finds or claims the format's slot along its probes and builds the plan
// there on first use; nullptr when it has no slot.
[[gnu::noinline]] const FormatPlan* FindOrBuildPlan(const char* format) {
  if (!g_constantData.Holds(format)) return nullptr;
  const size_t home = HomeSlot(format);
  for (size_t i = 0; i < kPlanProbes; ++i) {
    PlanSlot& slot = g_plans[(home + i) % kPlanSlots];
    const char* key = slot.format.load(std::memory_order_acquire);
    if (key == nullptr && slot.format.compare_exchange_strong(key, kBuilding, std::memory_order_acquire)) {
      BuildPlan(format, &slot.plan);
      slot.format.store(format, std::memory_order_release);
      key = format;
    }
    if (key == format) return &slot.plan;
    if (key == kBuilding) return nullptr;
  }
  return nullptr;
}

// The format's plan (which may say kNoPlan), or nullptr. A format found in
// its home slot needs no other check: only formats in read-only data ever
// enter a slot. A null format matches only a slot never claimed, whose
// plan says kNoPlan.
inline const FormatPlan* PlanFor(const char* format) {
  const PlanSlot& home = g_plans[HomeSlot(format)];
  if (home.format.load(std::memory_order_acquire) != format) return FindOrBuildPlan(format);
  return &home.plan;
}

// ---------------------------------------------------------------------------
// Text buffers.

// A text is formatted in a buffer on the writer's own stack, one byte
// beyond the text for the line feed of the debugger copy: texts racing on
// several processors never share a buffer, and taking one costs nothing.
using TextBuffer = char[kTraceTextSize + 1];
// The ring copies a text in whole blocks, reading up to this many bytes,
// and writes it with no check of the longest record.
static_assert(kTraceTextSize % RingState::kTextBlock == 0 && kTraceTextSize >= RingState::kTextBlocksPast);
static_assert(kTraceHeaderSize + kTraceTextSize <= kTraceMaxRecordSize);

// Counts a text from the start of its formatting to the end of its write,
// for other threads to see. A process alone has no other thread to look,
// and the text cannot start one, so its texts skip the two interlocked
// steps, which cost more cycles than the rest of a text's bookkeeping.
class TextInFlight {
 public:
  TextInFlight() : counted_(!platform::ProcessIsSingleThreaded()) {
    if (counted_) g_textsInFlight.fetch_add(1, std::memory_order_relaxed);
  }
  ~TextInFlight() {
    if (counted_) g_textsInFlight.fetch_sub(1, std::memory_order_relaxed);
  }
  TextInFlight(const TextInFlight&) = delete;
  TextInFlight& operator=(const TextInFlight&) = delete;

 private:
  const bool counted_;
};

// Ends a formatted text of n bytes (zero included) with a line feed and
// sends it to the kernel debugger.
void SendToDebugger(char* text, int n) {
  text[n - 1] = '\n';
  text[n] = '\0';
  platform::DbgPrint("MORVANE %s", text);
}

}  // namespace

// ---------------------------------------------------------------------------

void TraceRing::Init() {
  {
    DriverLockGuard lock;
    if (g_ring.Exists()) return;
  }
  void* memory = AllocateSystemMemory(kTraceFirstChunkSize, true);
  if (!memory) return;
  DriverLockGuard lock;
  if (g_ring.Exists()) {
    FreeSystemMemory(memory);
    return;
  }
  g_ring.Attach(memory);
}

void TraceRing::Free() {
  TraceChunk* chunks;
  {
    DriverLockGuard lock;
    chunks = g_ring.Detach();
  }
  FreeChunkList(chunks);
}

void TraceRing::AddChunk(uint32_t size, const void* owner) {
  if (size <= kTraceChunkHeaderSize) return;
  {
    DriverLockGuard lock;
    if (g_ring.Claim(size, owner)) return;
  }
  Trace(TRACE_TEXT, "  appending %dkB to tracer memory", size / 1024);
  void* memory = AllocateSystemMemory(size, true);
  if (!memory) return;
  DriverLockGuard lock;
  g_ring.AddSpare(memory, size, owner);
}

void TraceRing::DropOwner(const void* owner) {
  if (!owner || owner == kFirstChunkOwner) return;
  DriverLockGuard lock;
  g_ring.DropOwner(owner);
}

bool TraceRing::BeginRecord(uint16_t type, uint16_t length) {
  DriverLockGuard lock;
  return g_ring.Begin(type, length);
}

void TraceRing::AppendBytes(const void* data, size_t n) {
  DriverLockGuard lock;
  g_ring.Append(data, n);
}

void TraceRing::WriteRecord(uint16_t type, const void* data, uint16_t length) {
  WriteRingRecord(type, data, length);
}

size_t TraceRing::Read(void* buffer, size_t n) {
  if (!buffer) return 0;
  DriverLockGuard lock;
  return g_ring.Read(static_cast<uint8_t*>(buffer), n);
}

TraceRingStats TraceRing::Stats() {
  DriverLockGuard lock;
  return g_ring.Stats();
}

namespace {

// The engine into a buffer of `size` bytes (at least 1), reading the
// arguments from `args`. A planned format whose arguments are all there
// reads them without a count; a format without a plan, or one that asks
// for more arguments than there are, is scanned, which gives the same
// text. Inlined into the text writer, which
// formats every kept text: a call and a second frame per text cost more
// than the formatting of a short one.
template <typename Arguments>
[[gnu::always_inline]] inline int FormatInto(char* buffer, size_t size, const char* format, Arguments* args) {
  const FormatPlan* plan = PlanFor(format);
  if (plan && args->Holds(plan->arguments)) {
    auto planned = args->ForPlan();
    return TextOutput::Finish(buffer, FormatPlanned(buffer, buffer + size - 1, *plan, &planned));
  }
  // The scanner is a call: it gets a copy of the reader, so that the
  // caller's own need not live in memory on the planned way.
  Arguments scanned = *args;
  TextOutput out(buffer, size);
  FormatScanned(&out, format, &scanned);
  return out.Finish();
}

}  // namespace

int FormatTextBounded(char* buffer, size_t size, const char* format, va_list args) {
  if (!buffer || size == 0) return 0;
  va_list ap;
  va_copy(ap, args);
  ListArguments arguments(&ap);
  const int n = FormatInto(buffer, size, format, &arguments);
  va_end(ap);
  return n;
}

int FormatText(char* buffer, const char* format, va_list args) {
  return FormatTextBounded(buffer, kTraceTextSize, format, args);
}

int FormatString(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = FormatText(buffer, format, args);
  va_end(args);
  return n;
}

namespace {

// General texts are always kept; the others only while tracing is on.
bool TextKept(uint16_t type) { return type == TRACE_TEXT || g_traceFlags.load(std::memory_order_relaxed) != 0; }

// Formats a kept text outside the lock and writes it as a record under it,
// reading the arguments from `args`. Inlined into both entries: a text
// costs one frame.
template <typename Arguments>
[[gnu::always_inline]] inline void WriteText(uint16_t type, const char* format, Arguments* args) {
  TextInFlight counted;
  TextBuffer text;
  const int n = FormatInto(text, kTraceTextSize, format, args);
  {
    DriverLockGuard lock;
    g_ring.WriteText(type, text, uint16_t(n));
  }
  if (type == TRACE_TEXT && g_debugCopy.load(std::memory_order_relaxed)) SendToDebugger(text, n);
}

}  // namespace

void TraceV(uint16_t type, const char* format, va_list args) {
  if (!TextKept(type)) return;
  va_list ap;
  va_copy(ap, args);
  ListArguments arguments(&ap);
  WriteText(type, format, &arguments);
  va_end(ap);
}

namespace {

// A text of kCount arguments in the slots; each count has its entry, so
// the argument reads of a planned text check no count at run time.
template <size_t kCount>
[[gnu::always_inline]] inline void WriteSlotText(uint16_t type, const char* format, const uint64_t* slots) {
  TraceArguments arguments(slots, kCount);
  WriteText(type, format, &arguments);
}

}  // namespace

void trace_detail::WriteKeptText(uint16_t type, const char* format) { WriteSlotText<0>(type, format, nullptr); }

void trace_detail::WriteKeptText(uint16_t type, const char* format, uint64_t slot0) {
  const uint64_t slots[] = {slot0};
  WriteSlotText<std::size(slots)>(type, format, slots);
}

void trace_detail::WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1) {
  const uint64_t slots[] = {slot0, slot1};
  WriteSlotText<std::size(slots)>(type, format, slots);
}

void trace_detail::WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1,
                                 uint64_t slot2) {
  const uint64_t slots[] = {slot0, slot1, slot2};
  WriteSlotText<std::size(slots)>(type, format, slots);
}

void trace_detail::WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1, uint64_t slot2,
                                 uint64_t slot3) {
  const uint64_t slots[] = {slot0, slot1, slot2, slot3};
  static_assert(std::size(slots) == kRegisterSlots);
  WriteSlotText<std::size(slots)>(type, format, slots);
}

void trace_detail::WriteKeptTextSlots(uint16_t type, const char* format, const uint64_t* slots, size_t count) {
  TraceArguments arguments(slots, count);
  WriteText(type, format, &arguments);
}

void DebugPrint(const char* format, ...) {
  if (!g_debugCopy.load(std::memory_order_relaxed)) return;
  TextInFlight counted;
  TextBuffer text;
  va_list args;
  va_start(args, format);
  const int n = FormatText(text, format, args);
  va_end(args);
  SendToDebugger(text, n);
}

void trace_detail::WriteData(uint16_t type, const void* data, uint16_t length, uint32_t id) {
  // The payload length field has 16 bits; the id must fit beside the data.
  if (length > 0xFFFF - 4) return;
  const uint8_t idBytes[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  DriverLockGuard lock;
  if (!g_ring.Begin(type, uint16_t(length + 4))) return;
  g_ring.Append(idBytes, 4);
  g_ring.Append(data, length);
}

void trace_detail::WriteCapiMessage(uint16_t type, const void* message) {
  if (!message) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(message);
  TraceRing::WriteRecord(type, message, uint16_t(bytes[0] | bytes[1] << 8));
}

namespace {

// The payload of a packet record: the id and then `n` bytes taken from the
// packets in chain order, each giving at most its own length.
void WritePacketRecord(uint16_t type, uint32_t n, const Packet* packet, bool followChain, const void* object) {
  // The payload length field has 16 bits; the id must fit beside the data.
  if (n > 0xFFFF - 4) n = 0xFFFF - 4;
  const uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(object));
  const uint8_t idBytes[4] = {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
  DriverLockGuard lock;
  if (!g_ring.Begin(type, uint16_t(n + 4))) return;
  g_ring.Append(idBytes, 4);
  for (const Packet* p = packet; p && n > 0; p = followChain ? p->Next() : nullptr) {
    const uint32_t part = p->Length() < n ? p->Length() : n;
    if (part && p->Data()) g_ring.Append(p->Data(), part);
    n -= part;
  }
}

bool PacketRecordsWanted(uint16_t limit) {
  const uint32_t flags = g_traceFlags.load(std::memory_order_relaxed);
  return flags != 0 && !((flags & TRACE_FLAG_NO_BDATA) && limit != 0);
}

}  // namespace

void trace_detail::WritePacketChain(uint16_t type, uint16_t limit, const Packet* packet, const void* object) {
  if (!packet || !PacketRecordsWanted(limit)) return;
  // The info word announces the chain's length; a record never claims more
  // bytes than the chain holds, or it would carry bytes of nothing.
  uint32_t n = packet->Info();
  const uint32_t held = packet->ChainBytes();
  if (n > held) n = held;
  if (limit != 0 && limit < n) n = limit;
  WritePacketRecord(type, n, packet, true, object);
}

void trace_detail::WritePacket(uint16_t type, uint16_t limit, const Packet* packet, const void* object) {
  if (!packet || !PacketRecordsWanted(limit)) return;
  uint32_t n = packet->Length();
  if (limit != 0 && limit < n) n = limit;
  WritePacketRecord(type, n, packet, false, object);
}

void SetTraceFlags(uint32_t flags) { g_traceFlags.store(flags, std::memory_order_relaxed); }
void SetDebugPrint(bool on) { g_debugCopy.store(on, std::memory_order_relaxed); }

int TraceTextsInFlight() { return g_textsInFlight.load(std::memory_order_relaxed); }

}  // namespace morvane
