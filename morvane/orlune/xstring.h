// XString: the driver's byte string. A string is a pointer to a shared,
// copy-on-write buffer laid out so that from its fifth byte on it is a CAPI
// struct in the long form (0xFF, u16 length, contents) whatever its length;
// a string can therefore be handed on as a CAPI parameter unchanged.
//
// UnicodeString: a UNICODE_STRING whose buffer comes from the driver heap,
// for registry names and paths.
#pragma once
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "morvane/core/capifmt.h"
#include "morvane/orlune/unicodestr.h"

namespace morvane {

// The shared buffer. Allocated with capacity + 8 bytes, so one zero byte
// always follows a full buffer.
struct XStringBuffer {
  int16_t count;       // holders; a plain 16-bit count in the original layout
  uint16_t capacity;   // bytes of text the buffer can take
  uint8_t structTag;   // always 0xFF: the long form of a CAPI struct
  uint8_t length[2];   // u16 little-endian (unaligned, offset 5)
  uint8_t text[1];     // `capacity` bytes, not terminated by the string itself
};
static_assert(offsetof(XStringBuffer, structTag) == 4);
static_assert(offsetof(XStringBuffer, length) == 5);
static_assert(offsetof(XStringBuffer, text) == 7);
static_assert(sizeof(XStringBuffer) == 8);

namespace xstring_detail {
extern constinit XStringBuffer g_empty;

// The empty string's count only tells how many share it: the buffer is
// static and never freed, and its count saturates instead of wrapping and
// stops at 1 on the way down, so it can never come back to 0. Empty strings
// are made and dropped everywhere (every default-constructed member), from
// any thread, so the count is stepped with a plain atomic load and store
// rather than an interlocked operation: two threads stepping it at the same
// moment may lose one step, which the floor and the ceiling absorb.
inline void AddRefEmpty() {
  std::atomic_ref<int16_t> count(g_empty.count);
  const int16_t seen = count.load(std::memory_order_relaxed);
  if (seen < INT16_MAX) count.store(static_cast<int16_t>(seen + 1), std::memory_order_relaxed);
}
inline void ReleaseEmpty() {
  std::atomic_ref<int16_t> count(g_empty.count);
  const int16_t seen = count.load(std::memory_order_relaxed);
  if (seen > 1) count.store(static_cast<int16_t>(seen - 1), std::memory_order_relaxed);
}
// Drops one holder of an allocated buffer; the last frees it.
void ReleaseAllocated(XStringBuffer* buffer);
// The count of a constant's buffer, which no allocated buffer reaches: it is
// never stepped, and such a buffer always counts as shared.
inline constexpr int16_t kConstantCount = INT16_MIN;
}  // namespace xstring_detail

// A short text in a static buffer for the whole run, for strings the driver
// makes again and again with the same contents (a call record's "EUR"):
// XString::Constant shares it without allocating or counting. Declare it
// constinit; it is never written, since every change copies it first.
struct alignas(8) XStringConstant {
  static constexpr size_t kRoom = 8;  // the longest text; a zero byte follows it

  template <size_t N>
  consteval explicit XStringConstant(const char (&text)[N])
      : head{xstring_detail::kConstantCount,
             uint16_t(N - 1),
             0xFF,
             {uint8_t(N - 1), 0},
             {uint8_t(text[0])}},
        rest{} {
    static_assert(N >= 2 && N - 1 <= kRoom, "a constant holds a short, non-empty text");
    for (size_t i = 1; i < N; ++i) rest[i - 1] = uint8_t(text[i]);
  }

  XStringBuffer head;  // its last byte is the text's first
  uint8_t rest[kRoom];
};
static_assert(offsetof(XStringConstant, rest) == sizeof(XStringBuffer));

// Value semantics: copying shares the buffer (one more reference), and every
// change first makes sure this string owns an unshared buffer that is large
// enough, allocating one of exactly the size needed (no growth reserve).
//
// Capacity and length are 16-bit: an operation that would make a string
// longer than kMaxLength bytes is refused and leaves the string unchanged.
// Operations that change a string return false when they are refused or run
// out of memory (the string is then unchanged); operations that make a new
// string give the empty string in those cases.
//
// Strings are used under DriverLock or by one thread; the counts of
// allocated buffers are interlocked all the same, so a count can never be
// torn. The shared empty buffer is never freed, so its count is stepped with
// an atomic load and store (never torn, never below 1).
class XString {
 public:
  static constexpr size_t kMaxLength = 0xFFFF;

  // The shared empty string; making and dropping one is inline.
  XString() : buffer_(&xstring_detail::g_empty) { xstring_detail::AddRefEmpty(); }
  XString(const XString& other);
  XString(XString&& other) noexcept;
  XString& operator=(const XString& other) {
    Assign(other);
    return *this;
  }
  // Inline into an empty string, as most moves fill a field that is still
  // empty: the empty buffer's reference passes to `other`, so its count
  // stays as it is and nothing is released.
  XString& operator=(XString&& other) noexcept {
    if (buffer_ != &xstring_detail::g_empty) return MoveAssign(&other);
    buffer_ = other.buffer_;
    other.buffer_ = &xstring_detail::g_empty;
    return *this;
  }
  ~XString() {
    if (buffer_ == &xstring_detail::g_empty)
      xstring_detail::ReleaseEmpty();
    else
      xstring_detail::ReleaseAllocated(buffer_);
  }

  // The contents of a CAPI struct (length byte, or 0xFF and a u16 length).
  // Null or an empty struct gives the empty string. The second form is for
  // structs from outside: it refuses (empty string) a struct whose length
  // runs past `available` bytes.
  static XString FromStruct(const uint8_t* capiStruct);
  static XString FromStruct(const uint8_t* capiStruct, size_t available);
  // Null data or length 0 gives the empty string.
  static XString FromBytes(const void* data, size_t length);
  // The constant's text, sharing its static buffer.
  static XString Constant(XStringConstant& constant) { return XString(&constant.head); }

  // Back to the shared empty string, as assigning XString() does; records
  // reset many fields that are mostly empty already, so those cost nothing.
  void Clear() {
    if (buffer_ == &xstring_detail::g_empty) return;
    XStringBuffer* old = buffer_;
    xstring_detail::AddRefEmpty();
    buffer_ = &xstring_detail::g_empty;
    xstring_detail::ReleaseAllocated(old);
  }
  // Shares the other string's buffer.
  void Assign(const XString& other);
  // A new buffer (or the empty string) replaces the old one.
  bool AssignBytes(const void* data, size_t length);
  bool AssignStruct(const uint8_t* capiStruct);
  // In place when the buffer is unshared and large enough, else into a new
  // buffer of exactly the new length. Appending nothing changes nothing.
  bool Append(const void* data, size_t length);
  bool AppendStruct(const uint8_t* capiStruct);

  // The byte at pos; 0 at or after the end.
  uint8_t CharAt(size_t pos) const;
  // A pointer to the byte at pos after unsharing the buffer. At or after the
  // end (or when unsharing runs out of memory) a pointer to a scratch byte,
  // so a careless write never lands outside the buffer.
  uint8_t* GetWritable(size_t pos);

  // Builds the contents from a CapiFormat (see morvane/core/capifmt.h): counts
  // first, reuses the buffer when it is unshared and large enough, otherwise
  // allocates one of exactly the counted size, then writes.
  bool FormatV(const char* format, const CapiArg* args, size_t argCount);
  template <typename... Args>
  bool Format(const char* format, const Args&... args) {
    const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
    return FormatV(format, slots, sizeof...(Args));
  }

  // True for the same buffer, else for equal lengths and bytes.
  bool Equals(const XString& other) const;
  friend bool operator==(const XString& a, const XString& b) { return a.Equals(b); }

  // The first (Left) or last (Right) min(n, length) bytes; a negative n
  // counts from the other end: length - |n| bytes, or the empty string when
  // that is below 1.
  XString Left(int n) const;
  XString Right(int n) const;

  // New strings. Concat allocates even when both are empty; ConcatStruct and
  // StructConcat share the string unchanged when the struct is null or empty.
  static XString Concat(const XString& a, const XString& b);
  static XString ConcatStruct(const XString& a, const uint8_t* capiStruct);
  static XString StructConcat(const uint8_t* capiStruct, const XString& b);
  static XString ConcatChar(const XString& a, uint8_t byte);
  // The parts one after another, as appending them one by one to an empty
  // string gives them (a part that would make the whole longer than
  // kMaxLength is left out), but in one buffer; a single non-empty part is
  // shared.
  static XString ConcatAll(std::initializer_list<XString> parts);

  size_t Length() const { return buffer_->length[0] | (buffer_->length[1] << 8); }
  bool IsEmpty() const { return Length() == 0; }
  const uint8_t* Data() const { return buffer_->text; }
  // The string as a CAPI struct in the long form.
  const uint8_t* Struct() const { return &buffer_->structTag; }
  const XStringBuffer* Buffer() const { return buffer_; }
  int16_t ShareCount() const;
  bool IsShared() const { return ShareCount() > 1; }

  // The one static empty buffer that all empty strings share.
  static const XStringBuffer* EmptyBuffer();

 private:
  explicit XString(XStringBuffer* adopted) : buffer_(adopted) {}
  static XString Join(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);
  void Replace(XStringBuffer* adopted);
  // Move assignment over a string that holds a buffer of its own.
  XString& MoveAssign(XString* other) noexcept;

  XStringBuffer* buffer_;
};

// Reads a CAPI struct: its contents and their length. Null gives the empty
// contents. With a bound, false when the struct runs past `available` bytes.
void ParseCapiStruct(const uint8_t* capiStruct, const uint8_t** contents, size_t* length);
bool ParseCapiStruct(const uint8_t* capiStruct, size_t available, const uint8_t** contents, size_t* length);

// A UNICODE_STRING that owns its buffer (driver heap, released with
// FreeMemory). Lengths count bytes; 8-bit texts are widened by sign
// extension, so a byte 0xE4 becomes the character 0xFFE4. Capacities are
// 16-bit: operations that would need more than 0xFFFF bytes are refused.
// Every operation returns false when it is refused or runs out of memory and
// then leaves the string unchanged. Used at passive level by its owner only.
class UnicodeString : public UNICODE_STRING {
 public:
  UnicodeString() : UNICODE_STRING{0, 0, nullptr} {}
  UnicodeString(const UnicodeString&) = delete;
  UnicodeString& operator=(const UnicodeString&) = delete;
  UnicodeString(UnicodeString&& other) noexcept;
  UnicodeString& operator=(UnicodeString&& other) noexcept;
  ~UnicodeString() { Free(); }

  // Length 0, the given capacity, a buffer of that many bytes (none for 0).
  bool Init(uint16_t capacity);
  // Grows to source length + 2 bytes when the capacity is smaller, copies,
  // and zero-terminates when there is room.
  bool Assign(const UNICODE_STRING& source);
  // Needs (strlen + 1) * 2 bytes, grows as Assign does; the zero is copied
  // too but not counted in the length. Null is the empty text.
  bool AssignAnsi(const char* text);
  // This string becomes a new one of capacity a.Length + b.Length + 2
  // holding a and then b's text (up to b.Length, or to a zero character
  // before that), zero-terminated. a or b may be this string.
  bool Concat(const UNICODE_STRING& a, const UNICODE_STRING& b);
  // This string becomes a new one of capacity a.Length + 2 * strlen + 2:
  // a, then the widened text, zero-terminated.
  bool ConcatAnsi(const UNICODE_STRING& a, const char* text);

  void Free();
  size_t Characters() const { return Length / sizeof(char16_t); }

 private:
  void Adopt(char16_t* buffer, uint16_t length, uint16_t capacity);
};

}  // namespace morvane
