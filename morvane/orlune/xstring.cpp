#include "morvane/orlune/xstring.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/nodepool.h"
#include "morvane/orlune/xstringpool.h"
#include "platform/single_thread.h"

namespace morvane {

namespace {

// Most strings of a call are short (numbers, subaddresses, the contents of
// an element) and live briefly: their buffers are nodes of one pool, taken
// and given back under DriverLock in a few steps, where a heap block costs
// a search and a merge each way. The nodes count in LocalHeap's use as
// blocks of their size, so a leak check still sees a string left alive.
// A buffer's capacity never changes, so it tells where the buffer came from.
constexpr size_t kPooledNodeSize = 48;
constexpr size_t kPooledCapacity = kPooledNodeSize - sizeof(XStringBuffer);  // and the zero byte after the text
constexpr Heap* kStringHeap = &LocalHeap;
constinit NodePool g_shortBuffers(kPooledNodeSize, "XString", kStringHeap);

// Room for a buffer of `capacity` bytes of text; null when none could be had.
void* AllocateBuffer(size_t capacity) {
  if (capacity > kPooledCapacity) return AllocHeap(capacity + sizeof(XStringBuffer), __FILE__, __LINE__);
  DriverLockGuard lock;
  return g_shortBuffers.Allocate(kStringHeap);
}

void FreeBuffer(XStringBuffer* buffer) {
  if (buffer->capacity > kPooledCapacity) return FreeMemory(buffer);
  DriverLockGuard lock;
  g_shortBuffers.Free(buffer, kStringHeap);
}

}  // namespace

void ReleaseXStringPool() { g_shortBuffers.Release(); }

size_t XStringBuffersInPool() {
  DriverLockGuard lock;
  return g_shortBuffers.NodesInUse();
}

namespace xstring_detail {

// The shared empty string. Its own reference keeps the count at 1 or more,
// so it is never freed. Constant-initialised: strings in global objects may
// be built before any dynamic initialisation has run.
alignas(8) constinit XStringBuffer g_empty = {1, 0, 0xFF, {0, 0}, {0}};

// A constant's buffer (see XStringConstant).
bool IsConstant(const XStringBuffer* buffer) {
  return std::atomic_ref<int16_t>(const_cast<XStringBuffer*>(buffer)->count).load(std::memory_order_relaxed) ==
         kConstantCount;
}

// The count is interlocked and the last holder alone reaches 0, so the step
// needs no lock; freeing takes DriverLock (the pool's) or the heap's own.
void ReleaseAllocated(XStringBuffer* buffer) {
  if (IsConstant(buffer)) return;
  if (platform::StepCount(std::atomic_ref<int16_t>(buffer->count), int16_t{-1}, std::memory_order_acq_rel) == 0)
    FreeBuffer(buffer);
}

}  // namespace xstring_detail

namespace {

using xstring_detail::AddRefEmpty;
using xstring_detail::g_empty;
using xstring_detail::ReleaseEmpty;

// Where GetWritable points for positions outside the text.
thread_local uint8_t g_scratch;

std::atomic_ref<int16_t> CountOf(XStringBuffer* buffer) { return std::atomic_ref<int16_t>(buffer->count); }

void SetLength(XStringBuffer* buffer, size_t length) {
  buffer->length[0] = static_cast<uint8_t>(length);
  buffer->length[1] = static_cast<uint8_t>(length >> 8);
}

// A buffer holding one reference (the caller's), length 0.
XStringBuffer* NewBuffer(size_t capacity) {
  if (capacity > XString::kMaxLength) return nullptr;
  auto* buffer = static_cast<XStringBuffer*>(AllocateBuffer(capacity));
  if (!buffer) return nullptr;
  buffer->count = 1;
  buffer->capacity = static_cast<uint16_t>(capacity);
  buffer->structTag = 0xFF;
  SetLength(buffer, 0);
  buffer->text[capacity] = 0;
  return buffer;
}

size_t LengthOf(const XStringBuffer* buffer) { return buffer->length[0] | (buffer->length[1] << 8); }

// One more holder; false when the 16-bit count is full (the caller copies).
bool TryAddRef(XStringBuffer* buffer) {
  if (buffer == &g_empty) {
    AddRefEmpty();
    return true;
  }
  if (xstring_detail::IsConstant(buffer)) return true;
  auto count = CountOf(buffer);
  int16_t seen = count.load(std::memory_order_relaxed);
  if (platform::ProcessIsSingleThreaded()) {
    if (seen == INT16_MAX) return false;
    count.store(static_cast<int16_t>(seen + 1), std::memory_order_relaxed);
    return true;
  }
  do {
    if (seen == INT16_MAX) return false;
  } while (!count.compare_exchange_weak(seen, static_cast<int16_t>(seen + 1)));
  return true;
}

void ReleaseBuffer(XStringBuffer* buffer) {
  if (buffer == &g_empty) {
    ReleaseEmpty();
    return;
  }
  xstring_detail::ReleaseAllocated(buffer);
}

XStringBuffer* EmptyReference() {
  AddRefEmpty();
  return &g_empty;
}

// A holder's reference to `buffer`: shared, or a private copy when the count
// is full, or the empty string when that copy cannot be made.
XStringBuffer* ShareOrCopy(XStringBuffer* buffer) {
  if (TryAddRef(buffer)) return buffer;
  const size_t length = LengthOf(buffer);
  XStringBuffer* copy = NewBuffer(length);
  if (!copy) return EmptyReference();
  std::memcpy(copy->text, buffer->text, length);
  SetLength(copy, length);
  return copy;
}

// True when an argument may point into the buffer: the text would then be
// overwritten while it is still being read, so a new buffer is taken.
bool ArgumentsPointInto(const XStringBuffer* buffer, const CapiArg* args, size_t argCount) {
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t end = begin + buffer->capacity + 8;
  for (size_t i = 0; i < argCount; ++i) {
    const uint64_t bits = args[i].Bits();
    if (bits >= begin && bits < end) return true;
  }
  return false;
}

}  // namespace

void ParseCapiStruct(const uint8_t* capiStruct, const uint8_t** contents, size_t* length) {
  if (!capiStruct) {
    *contents = nullptr;
    *length = 0;
  } else if (capiStruct[0] != 0xFF) {
    *contents = capiStruct + 1;
    *length = capiStruct[0];
  } else {
    *contents = capiStruct + 3;
    *length = capiStruct[1] | (capiStruct[2] << 8);
  }
}

bool ParseCapiStruct(const uint8_t* capiStruct, size_t available, const uint8_t** contents, size_t* length) {
  *contents = nullptr;
  *length = 0;
  if (!capiStruct) return true;
  if (available < 1) return false;
  const size_t header = capiStruct[0] == 0xFF ? 3 : 1;
  if (available < header) return false;
  const uint8_t* body;
  size_t size;
  ParseCapiStruct(capiStruct, &body, &size);
  if (size > available - header) return false;
  *contents = body;
  *length = size;
  return true;
}

XString::XString(const XString& other) : buffer_(ShareOrCopy(other.buffer_)) {}

XString::XString(XString&& other) noexcept : buffer_(std::exchange(other.buffer_, EmptyReference())) {}

XString& XString::MoveAssign(XString* other) noexcept {
  if (this != other) Replace(std::exchange(other->buffer_, EmptyReference()));
  return *this;
}

void XString::Replace(XStringBuffer* adopted) {
  XStringBuffer* old = buffer_;
  buffer_ = adopted;
  ReleaseBuffer(old);
}

const XStringBuffer* XString::EmptyBuffer() { return &g_empty; }

int16_t XString::ShareCount() const {
  if (xstring_detail::IsConstant(buffer_)) return INT16_MAX;
  return CountOf(buffer_).load(std::memory_order_relaxed);
}

XString XString::FromBytes(const void* data, size_t length) {
  if (!data || length == 0) return XString();
  XStringBuffer* buffer = NewBuffer(length);
  if (!buffer) return XString();
  std::memcpy(buffer->text, data, length);
  SetLength(buffer, length);
  return XString(buffer);
}

XString XString::FromStruct(const uint8_t* capiStruct) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  return FromBytes(contents, length);
}

XString XString::FromStruct(const uint8_t* capiStruct, size_t available) {
  const uint8_t* contents;
  size_t length;
  if (!ParseCapiStruct(capiStruct, available, &contents, &length)) return XString();
  return FromBytes(contents, length);
}

void XString::Assign(const XString& other) {
  if (buffer_ == other.buffer_) return;
  Replace(ShareOrCopy(other.buffer_));
}

bool XString::AssignBytes(const void* data, size_t length) {
  if (!data || length == 0) {
    Replace(EmptyReference());
    return true;
  }
  XStringBuffer* buffer = NewBuffer(length);
  if (!buffer) return false;
  std::memcpy(buffer->text, data, length);
  SetLength(buffer, length);
  Replace(buffer);
  return true;
}

bool XString::AssignStruct(const uint8_t* capiStruct) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  return AssignBytes(contents, length);
}

bool XString::Append(const void* data, size_t length) {
  if (length == 0) return true;
  if (!data) return false;
  const size_t oldLength = Length();
  const size_t newLength = oldLength + length;
  if (newLength > kMaxLength) return false;
  if (buffer_ != &g_empty && !IsShared() && buffer_->capacity >= newLength) {
    std::memmove(buffer_->text + oldLength, data, length);
    SetLength(buffer_, newLength);
    return true;
  }
  XStringBuffer* buffer = NewBuffer(newLength);
  if (!buffer) return false;
  std::memcpy(buffer->text, buffer_->text, oldLength);
  std::memcpy(buffer->text + oldLength, data, length);
  SetLength(buffer, newLength);
  Replace(buffer);
  return true;
}

bool XString::AppendStruct(const uint8_t* capiStruct) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  return Append(contents, length);
}

uint8_t XString::CharAt(size_t pos) const { return pos < Length() ? buffer_->text[pos] : 0; }

uint8_t* XString::GetWritable(size_t pos) {
  const size_t length = Length();
  if (pos >= length) return &g_scratch;
  if (IsShared()) {
    XStringBuffer* buffer = NewBuffer(length);
    if (!buffer) return &g_scratch;
    std::memcpy(buffer->text, buffer_->text, length);
    SetLength(buffer, length);
    Replace(buffer);
  }
  return &buffer_->text[pos];
}

bool XString::FormatV(const char* format, const CapiArg* args, size_t argCount) {
  const size_t count = PackCapiParams(nullptr, format, args, argCount);
  if (count > kMaxLength) return false;  // kCapiPackFailed included
  const bool reuse = buffer_ != &g_empty && !IsShared() && buffer_->capacity >= count &&
                     !ArgumentsPointInto(buffer_, args, argCount);
  if (!reuse && count == 0) {
    Replace(EmptyReference());
    return true;
  }
  XStringBuffer* target = reuse ? buffer_ : NewBuffer(count);
  if (!target) return false;
  const size_t written = PackCapiParamsBounded(target->text, target->capacity, format, args, argCount);
  if (written > target->capacity) {
    // The arguments changed between counting and writing; never keep a
    // half-written text.
    if (reuse) {
      SetLength(target, 0);
    } else {
      ReleaseBuffer(target);
    }
    return false;
  }
  SetLength(target, written);
  if (!reuse) Replace(target);
  return true;
}

bool XString::Equals(const XString& other) const {
  if (buffer_ == other.buffer_) return true;
  const size_t length = Length();
  return length == other.Length() && std::memcmp(Data(), other.Data(), length) == 0;
}

namespace {

// The number of bytes Left(n) and Right(n) keep.
size_t KeptBytes(size_t length, int n) {
  const long long total = static_cast<long long>(length);
  if (n >= 0) return static_cast<size_t>(std::min<long long>(n, total));
  const long long kept = total + static_cast<long long>(n);  // length - |n|, no overflow for INT_MIN
  return kept < 1 ? 0 : static_cast<size_t>(kept);
}

}  // namespace

XString XString::Left(int n) const { return FromBytes(Data(), KeptBytes(Length(), n)); }

XString XString::Right(int n) const {
  const size_t kept = KeptBytes(Length(), n);
  return FromBytes(Data() + Length() - kept, kept);
}

XString XString::Join(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  XStringBuffer* buffer = NewBuffer(aLength + bLength);
  if (!buffer) return XString();
  if (aLength) std::memcpy(buffer->text, a, aLength);
  if (bLength) std::memcpy(buffer->text + aLength, b, bLength);
  SetLength(buffer, aLength + bLength);
  return XString(buffer);
}

XString XString::Concat(const XString& a, const XString& b) { return Join(a.Data(), a.Length(), b.Data(), b.Length()); }

XString XString::ConcatStruct(const XString& a, const uint8_t* capiStruct) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  if (length == 0) return a;
  return Join(a.Data(), a.Length(), contents, length);
}

XString XString::StructConcat(const uint8_t* capiStruct, const XString& b) {
  const uint8_t* contents;
  size_t length;
  ParseCapiStruct(capiStruct, &contents, &length);
  if (length == 0) return b;
  return Join(contents, length, b.Data(), b.Length());
}

XString XString::ConcatChar(const XString& a, uint8_t byte) { return Join(a.Data(), a.Length(), &byte, 1); }

XString XString::ConcatAll(std::initializer_list<XString> parts) {
  size_t total = 0;
  size_t kept = 0;
  const XString* last = nullptr;
  for (const XString& part : parts) {
    const size_t length = part.Length();
    if (length == 0 || total + length > kMaxLength) continue;
    total += length;
    ++kept;
    last = &part;
  }
  if (kept == 0) return XString();
  if (kept == 1) return *last;
  XStringBuffer* buffer = NewBuffer(total);
  if (!buffer) return XString();
  size_t at = 0;
  for (const XString& part : parts) {
    const size_t length = part.Length();
    if (length == 0 || at + length > kMaxLength) continue;
    std::memcpy(buffer->text + at, part.Data(), length);
    at += length;
  }
  SetLength(buffer, total);
  return XString(buffer);
}

// ---------------------------------------------------------------------------
// UnicodeString

namespace {

constexpr size_t kMaxUnicodeBytes = 0xFFFF;

char16_t* NewWideBuffer(size_t bytes) {
  return static_cast<char16_t*>(AllocHeap(bytes, __FILE__, __LINE__));
}

// The 8-bit text widened by sign extension, as the system's conversion of
// the original did (bytes above 0x7F become 0xFF80-0xFFFF).
void Widen(char16_t* destination, const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    destination[i] = static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(text[i])));
  }
}

// Characters of s up to its length, or up to a zero character before that.
size_t CountedCharacters(const UNICODE_STRING& s) {
  if (!s.Buffer) return 0;
  const size_t limit = s.Length / sizeof(char16_t);
  size_t n = 0;
  while (n < limit && s.Buffer[n] != 0) ++n;
  return n;
}

}  // namespace

UnicodeString::UnicodeString(UnicodeString&& other) noexcept : UNICODE_STRING(other) {
  other.Length = other.MaximumLength = 0;
  other.Buffer = nullptr;
}

UnicodeString& UnicodeString::operator=(UnicodeString&& other) noexcept {
  if (this != &other) {
    Adopt(other.Buffer, other.Length, other.MaximumLength);
    other.Length = other.MaximumLength = 0;
    other.Buffer = nullptr;
  }
  return *this;
}

void UnicodeString::Adopt(char16_t* buffer, uint16_t length, uint16_t capacity) {
  char16_t* old = Buffer;
  Buffer = buffer;
  Length = length;
  MaximumLength = capacity;
  if (old && old != buffer) FreeMemory(old);
}

void UnicodeString::Free() { Adopt(nullptr, 0, 0); }

bool UnicodeString::Init(uint16_t capacity) {
  char16_t* buffer = nullptr;
  if (capacity) {
    buffer = NewWideBuffer(capacity);
    if (!buffer) return false;
  }
  Adopt(buffer, 0, capacity);
  return true;
}

bool UnicodeString::Assign(const UNICODE_STRING& source) {
  // Odd byte counts are cut to whole characters.
  const size_t bytes = source.Buffer ? (source.Length & ~size_t{1}) : 0;
  const size_t needed = bytes + sizeof(char16_t);
  char16_t* target = Buffer;
  size_t capacity = MaximumLength;
  if (capacity < needed) {
    if (needed > kMaxUnicodeBytes) return false;
    target = NewWideBuffer(needed);
    if (!target) return false;
    capacity = needed;
  }
  if (bytes) std::memmove(target, source.Buffer, bytes);
  if (bytes + sizeof(char16_t) <= capacity) target[bytes / sizeof(char16_t)] = 0;
  Adopt(target, static_cast<uint16_t>(bytes), static_cast<uint16_t>(capacity));
  return true;
}

bool UnicodeString::AssignAnsi(const char* text) {
  const size_t count = text ? std::strlen(text) : 0;
  const size_t needed = (count + 1) * sizeof(char16_t);
  if (needed > kMaxUnicodeBytes) return false;
  char16_t* target = Buffer;
  size_t capacity = MaximumLength;
  if (capacity < needed) {
    target = NewWideBuffer(needed);
    if (!target) return false;
    capacity = needed;
  }
  Widen(target, text ? text : "", count + 1);
  Adopt(target, static_cast<uint16_t>(count * sizeof(char16_t)), static_cast<uint16_t>(capacity));
  return true;
}

bool UnicodeString::Concat(const UNICODE_STRING& a, const UNICODE_STRING& b) {
  const size_t aBytes = a.Buffer ? (a.Length & ~size_t{1}) : 0;
  const size_t capacity = aBytes + b.Length + sizeof(char16_t);
  if (capacity > kMaxUnicodeBytes) return false;
  char16_t* target = NewWideBuffer(capacity);
  if (!target) return false;
  if (aBytes) std::memcpy(target, a.Buffer, aBytes);
  // b's text ends at its length even when its buffer holds no zero there.
  const size_t bChars = CountedCharacters(b);
  if (bChars) std::memcpy(target + aBytes / sizeof(char16_t), b.Buffer, bChars * sizeof(char16_t));
  const size_t chars = aBytes / sizeof(char16_t) + bChars;
  target[chars] = 0;
  Adopt(target, static_cast<uint16_t>(chars * sizeof(char16_t)), static_cast<uint16_t>(capacity));
  return true;
}

bool UnicodeString::ConcatAnsi(const UNICODE_STRING& a, const char* text) {
  const size_t aBytes = a.Buffer ? (a.Length & ~size_t{1}) : 0;
  const size_t count = text ? std::strlen(text) : 0;
  const size_t capacity = aBytes + count * sizeof(char16_t) + sizeof(char16_t);
  if (capacity > kMaxUnicodeBytes) return false;
  char16_t* target = NewWideBuffer(capacity);
  if (!target) return false;
  if (aBytes) std::memcpy(target, a.Buffer, aBytes);
  Widen(target + aBytes / sizeof(char16_t), text ? text : "", count + 1);
  Adopt(target, static_cast<uint16_t>(aBytes + count * sizeof(char16_t)), static_cast<uint16_t>(capacity));
  return true;
}

}  // namespace morvane
