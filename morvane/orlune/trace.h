// The trace: records of CAPI messages, frames, channel data and text lines in
// a ring of memory chunks that the trace viewer reads through the control
// device; and the driver's own printf-like format engine.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "morvane/orlune/tracerecord.h"  // record types and the stream format
#include "morvane/orlune/unicodestr.h"

namespace morvane {

class Packet;

constexpr uint32_t TRACE_FLAG_NO_BDATA = 2;
constexpr uint32_t TRACE_FLAG_NCCI = 4;

// A formatted text, its terminating zero included.
constexpr size_t kTraceTextSize = 256;

// The first chunk of the ring and the header in front of every chunk's data.
constexpr uint32_t kTraceFirstChunkSize = 32768;
constexpr uint32_t kTraceChunkHeaderSize = 24;
// The longest record (header included) the ring takes: one first chunk.
constexpr uint32_t kTraceMaxRecordSize = kTraceFirstChunkSize - kTraceChunkHeaderSize;

struct TraceRingStats {
  uint32_t ringChunks = 0;
  uint32_t spareChunks = 0;
  uint64_t capacity = 0;    // data bytes of ring and spare chunks
  uint64_t unread = 0;      // bytes written and not yet read
};

// A circular list of chunks plus spare chunks that join it when the writer
// next leaves a chunk. Every operation takes DriverLock itself (callers that
// hold it already may call in; the lock is recursive for its owner).
class TraceRing {
 public:
  static void Init();
  static void Free();
  // More memory: reuses an unclaimed chunk of exactly this size, else
  // allocates one that joins the ring when the writer next leaves a chunk.
  static void AddChunk(uint32_t size, const void* owner);
  // The owner's chunks become unclaimed; their memory stays in the ring.
  static void DropOwner(const void* owner);
  // Reserves a record of `length` payload bytes and writes its header; false
  // when it would overrun unread data or is longer than kTraceMaxRecordSize
  // (the record is dropped whole). The caller appends exactly `length` bytes
  // while it holds DriverLock; bytes beyond the reservation are ignored and a
  // shortfall is filled with zeros by the next record.
  static bool BeginRecord(uint16_t type, uint16_t length);
  static void AppendBytes(const void* data, size_t n);
  static void WriteRecord(uint16_t type, const void* data, uint16_t length);
  // Copies up to n bytes of unread data; returns the count.
  static size_t Read(void* buffer, size_t n);
  static TraceRingStats Stats();
};

// The trace flags. Inline: the writers below and the message delivery ask
// for them for every message.
namespace trace_detail {
extern constinit std::atomic<uint32_t> g_traceFlags;
}  // namespace trace_detail
inline uint32_t GetTraceFlags() { return trace_detail::g_traceFlags.load(std::memory_order_relaxed); }

// Text records and the kernel debugger. The format codes are the driver's
// own (no width, precision or flags):
//   %%  a percent sign
//   %B %W %D  an unsigned int as 2, 4 or 8 upper-case hex digits
//   %p  a pointer (or 64-bit integer) as 16 hex digits
//   %P  a byte pointer and an int count: the bytes as hex pairs, blank-separated
//   %S  a CAPI struct (length byte, or 0xFF and a 16-bit length): its bytes
//   %U  a const UNICODE_STRING* (or UnicodeString*): at most Length / 2
//       characters up to a zero one, narrowed to 8 bits
//   %s  an 8-bit C string; %u a 16-bit (char16_t) C string
//   %b  an unsigned int 0-99 as two decimal digits
//   %c  an int as one byte
//   %d  an unsigned int in decimal
// Null pointers print "(null)" for %s %u %U and nothing for %S. Output longer
// than the buffer is cut.
//
// Trace checks inline whether the text is kept: a dropped text (types 2 and
// 8 while the flags are 0) costs its caller a load and a compare and no
// call; a kept one goes straight to the formatter, which checks nothing
// again. The arguments reach the formatter as they would a plain variadic
// call (the usual promotions), each as a 64-bit slot: up to four in
// registers, one entry for each count, more in an array on the caller's
// stack. The formatter reads a slot with a load instead of walking a
// va_list, and a code beyond the last argument reads zero.
namespace trace_detail {
constexpr size_t kRegisterSlots = 4;
// Format and write a text their caller has found kept; only Trace calls
// them.
void WriteKeptText(uint16_t type, const char* format);
void WriteKeptText(uint16_t type, const char* format, uint64_t slot0);
void WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1);
void WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1, uint64_t slot2);
void WriteKeptText(uint16_t type, const char* format, uint64_t slot0, uint64_t slot1, uint64_t slot2,
                   uint64_t slot3);
void WriteKeptTextSlots(uint16_t type, const char* format, const uint64_t* slots, size_t count);

// One argument as a variadic call would pass it in a register: an integer
// after the usual promotions (when promoted to int or unsigned, its 32 bits
// zero-extended, as a 32-bit move leaves a register), an enumerator as its
// underlying integer, a pointer as its address. Other types have no code
// that could print them.
template <typename T>
[[gnu::always_inline]] inline uint64_t TextSlot(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_enum_v<T>) {
    return TextSlot(static_cast<std::underlying_type_t<T>>(value));
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(uint64_t), "no format code prints this type");
    if constexpr (sizeof(+value) <= sizeof(uint32_t))
      return uint32_t(+value);
    else
      return uint64_t(value);
  }
}
}  // namespace trace_detail
template <typename... Args>
[[gnu::always_inline]] inline void Trace(uint16_t type, const char* format, Args... args) {
  if (type != TRACE_TEXT && GetTraceFlags() == 0) return;
  if constexpr (sizeof...(Args) <= trace_detail::kRegisterSlots) {
    trace_detail::WriteKeptText(type, format, trace_detail::TextSlot(args)...);
  } else {
    const uint64_t slots[] = {trace_detail::TextSlot(args)...};
    trace_detail::WriteKeptTextSlots(type, format, slots, sizeof...(Args));
  }
}
void TraceV(uint16_t type, const char* format, va_list args);
void DebugPrint(const char* format, ...);
// Format into a buffer of kTraceTextSize bytes; the result counts the zero.
int FormatString(char* buffer, const char* format, ...);
int FormatText(char* buffer, const char* format, va_list args);
// The same into a buffer of `size` bytes (at least 1).
int FormatTextBounded(char* buffer, size_t size, const char* format, va_list args);

// Binary records. Each is written only while the flags are nonzero; the
// check is inline, so with tracing off a writer costs its caller no call.
namespace trace_detail {
void WriteData(uint16_t type, const void* data, uint16_t length, uint32_t id);
void WriteCapiMessage(uint16_t type, const void* message);
void WritePacketChain(uint16_t type, uint16_t limit, const Packet* packet, const void* object);
void WritePacket(uint16_t type, uint16_t limit, const Packet* packet, const void* object);
}  // namespace trace_detail
inline void TraceData(uint16_t type, const void* data, uint16_t length, uint32_t id) {
  if (GetTraceFlags() != 0) trace_detail::WriteData(type, data, length, id);
}
inline void TraceCapiMessage(uint16_t type, const void* message) {
  if (GetTraceFlags() != 0) trace_detail::WriteCapiMessage(type, message);
}
// Packet records {u32 id, bytes}: the id is the low 32 bits of the address
// of the object the packet belongs to. TracePacketChain takes the bytes of
// the whole chain (as many as the packet's info word announces and the chain
// really holds), TracePacket those of the one packet; both at most `limit`
// bytes when it is nonzero. With TRACE_FLAG_NO_BDATA set, records of a
// limited object are not written (the channel writes raw blocks instead).
inline void TracePacketChain(uint16_t type, uint16_t limit, const Packet* packet, const void* object) {
  if (GetTraceFlags() != 0) trace_detail::WritePacketChain(type, limit, packet, object);
}
inline void TracePacket(uint16_t type, uint16_t limit, const Packet* packet, const void* object) {
  if (GetTraceFlags() != 0) trace_detail::WritePacket(type, limit, packet, object);
}

void SetTraceFlags(uint32_t flags);
void SetDebugPrint(bool on);

// Texts being formatted or written right now, for diagnostics and tests.
int TraceTextsInFlight();

}  // namespace morvane
