#include "morvane/core/capifmt.h"

#include <cstring>

#include "morvane/orlune/byteorder.h"

namespace morvane {

namespace {

// A struct length below this fits the one-byte field; from it on the field is
// 0xFF and a 16-bit length.
constexpr size_t kShortStructLimit = 0xFF;
constexpr size_t kMaxStructContents = 0xFFFF;

size_t LengthFieldSize(size_t contents) { return contents < kShortStructLimit ? 1 : 3; }

// Hands out the arguments in call order; past the end every slot reads 0, so
// a format that asks for more than it was given never reads past the array.
class ArgCursor {
 public:
  ArgCursor(const CapiArg* args, size_t count) : args_(args), count_(args ? count : 0) {}

  CapiArg Next() { return next_ < count_ ? args_[next_++] : CapiArg(); }

 private:
  const CapiArg* args_;
  size_t count_;
  size_t next_ = 0;
};

// The write position over an output of limited capacity; a counting sink
// (kWriting false) has no output and only counts. The two are separate
// compilations, so the writing pass never tests for a missing output and the
// counting pass never writes. Once a write does not fit, the sink stays
// failed: its capacity shrinks to the position, so no later claim of bytes
// succeeds and a claim needs one comparison only.
template <bool kWriting>
class ByteSink {
 public:
  ByteSink(uint8_t* output, size_t capacity) : output_(output), capacity_(capacity) {}

  bool Failed() const { return failed_; }
  void Fail() {
    failed_ = true;
    capacity_ = position_;
  }
  size_t Position() const { return position_; }

  // Little-endian, as CAPI wants it: on a little-endian host one store of
  // the value's low bytes, else byte by byte.
  template <size_t N>
  void PutInteger(uint64_t value) {
    uint8_t* at = Claim(N);
    if (kWriting && at) StoreLittleEndian<N>(at, value);
  }

  void PutBytes(const uint8_t* bytes, size_t n) {
    uint8_t* at = Claim(n);
    if (kWriting && at) MemCopy(at, bytes, n);
  }

  void PutReversedBytes(const uint8_t* bytes, size_t n) {
    uint8_t* at = Claim(n);
    if (kWriting && at) ReverseBitsCopy(at, bytes, n);
  }

  // A struct given whole (at most 65535 bytes of contents): its length
  // field, in the short or the escaped form, and the contents, claimed
  // together.
  void PutStruct(const uint8_t* contents, size_t n) {
    const size_t field = LengthFieldSize(n);
    uint8_t* at = Claim(field + n);
    if (!kWriting || !at) return;
    WriteLengthField(at, n);
    MemCopy(at + field, contents, n);
  }

  // Reserves bytes of a length field that FillLengthField writes later.
  void Skip(size_t n) { Claim(n); }

  // A struct built in place: `contents` bytes follow the byte reserved for
  // its length at `at`. A length of 255 or more takes the escaped form, two
  // bytes more; the contents move up to make room.
  void FillLengthField(size_t at, size_t contents) {
    if (LengthFieldSize(contents) > 1) {
      Skip(2);
      if (failed_) return;
      if (kWriting) MemCopy(output_ + at + 3, output_ + at + 1, contents);
    }
    if (kWriting && !failed_) WriteLengthField(output_ + at, contents);
  }

 private:
  // The place for the next n bytes (null when counting), or null when they
  // do not fit (then the sink fails).
  uint8_t* Claim(size_t n) {
    if (n > capacity_ - position_) [[unlikely]] {
      Fail();
      return nullptr;
    }
    uint8_t* at = kWriting ? output_ + position_ : nullptr;
    position_ += n;
    return at;
  }

  static void WriteLengthField(uint8_t* at, size_t contents) {
    if (contents < kShortStructLimit) {
      at[0] = static_cast<uint8_t>(contents);
    } else {
      at[0] = 0xFF;
      at[1] = static_cast<uint8_t>(contents);
      at[2] = static_cast<uint8_t>(contents >> 8);
    }
  }

  uint8_t* output_;
  size_t capacity_;
  size_t position_ = 0;
  bool failed_ = false;
};

// Content length and start of a CAPI struct given as an argument, read from
// either length form.
struct StructView {
  size_t length;
  const uint8_t* contents;
};

StructView ViewStruct(const uint8_t* capiStruct) {
  if (!capiStruct) return {0, nullptr};
  if (capiStruct[0] != 0xFF) return {capiStruct[0], capiStruct + 1};
  return {static_cast<size_t>(capiStruct[1] | capiStruct[2] << 8), capiStruct + 3};
}

// One pass of the builder over a format, writing or only counting. A struct
// built in place gets one byte for its length when it opens and the escaped
// form's two more when it closes long, so no struct is walked twice however
// deep they nest. Every character is dispatched once, in one switch: the
// walk is the cost of every message the driver builds.
template <bool kWriting>
class Packer {
 public:
  Packer(ByteSink<kWriting>& sink, ArgCursor args) : sink_(sink), args_(args) {}

  // Runs to the end of the format or to a ')' that closes no struct (which
  // ends the format), or to the first parameter that fails.
  void Run(const char* format) {
    for (const char* at = format;; ++at) {
      switch (*at) {
        case '\0': return CloseAll();
        case ')':
          if (depth_ == 0) return CloseAll();
          CloseStruct();
          break;
        case '(': OpenStruct(); break;
        case 'b': sink_.template PutInteger<1>(args_.Next().Bits()); break;
        case 'w': sink_.template PutInteger<2>(args_.Next().Bits()); break;
        case 'd': sink_.template PutInteger<4>(args_.Next().Bits()); break;
        case 'p': sink_.template PutInteger<8>(args_.Next().Bits()); break;
        case 's': PutStruct(args_.Next().Pointer()); break;
        case 'S': PutText(reinterpret_cast<const char*>(args_.Next().Pointer())); break;
        case 'm': PutBlock(false); break;
        case 'M': PutBlock(true); break;
        default: continue;  // takes no argument and writes nothing
      }
      if (sink_.Failed()) return;
    }
  }

 private:
  // Structs the format leaves open close at its end.
  void CloseAll() {
    while (depth_ > 0 && !sink_.Failed()) CloseStruct();
  }

  void OpenStruct() {
    if (depth_ >= kCapiMaxStructDepth) {
      sink_.Fail();
      return;
    }
    open_[depth_++] = sink_.Position();
    sink_.Skip(1);
  }

  void CloseStruct() {
    const size_t fieldAt = open_[--depth_];
    const size_t contents = sink_.Position() - fieldAt - 1;
    if (contents > kMaxStructContents) {
      sink_.Fail();
      return;
    }
    sink_.FillLengthField(fieldAt, contents);
  }

  void PutStruct(const uint8_t* capiStruct) {
    const StructView view = ViewStruct(capiStruct);
    sink_.PutStruct(view.contents, view.length);
  }

  void PutText(const char* text) {
    sink_.PutBytes(reinterpret_cast<const uint8_t*>(text), StrLen(text));
    sink_.template PutInteger<1>(0);
  }

  void PutBlock(bool reversed) {
    const size_t length = static_cast<uint32_t>(args_.Next().Bits());
    const uint8_t* bytes = args_.Next().Pointer();
    if (length > 0 && !bytes) {
      sink_.Fail();
      return;
    }
    if (reversed) {
      sink_.PutReversedBytes(bytes, length);
    } else {
      sink_.PutBytes(bytes, length);
    }
  }

  ByteSink<kWriting>& sink_;
  ArgCursor args_;
  size_t depth_ = 0;
  size_t open_[kCapiMaxStructDepth];  // positions of the open structs' length fields
};

template <bool kWriting>
size_t PackInto(uint8_t* output, size_t capacity, const char* format, const CapiArg* args, size_t argCount) {
  ByteSink<kWriting> sink(output, capacity);
  if (format) Packer<kWriting>(sink, ArgCursor(args, argCount)).Run(format);
  return sink.Failed() ? kCapiPackFailed : sink.Position();
}

size_t Pack(uint8_t* output, size_t capacity, const char* format, const CapiArg* args, size_t argCount) {
  return output ? PackInto<true>(output, capacity, format, args, argCount)
                : PackInto<false>(nullptr, capacity, format, args, argCount);
}

}  // namespace

size_t PackCapiParams(uint8_t* output, const char* format, const CapiArg* args, size_t argCount) {
  return Pack(output, SIZE_MAX, format, args, argCount);
}

size_t PackCapiParamsBounded(uint8_t* output, size_t capacity, const char* format, const CapiArg* args,
                             size_t argCount) {
  return Pack(output, capacity, format, args, argCount);
}

size_t PackCapiStructV(uint8_t* output, const char* format, const CapiArg* args, size_t argCount) {
  const size_t count = PackCapiParams(nullptr, format, args, argCount);
  if (count == kCapiPackFailed || count >= kShortStructLimit) return kCapiPackFailed;
  if (!output) return count;
  output[0] = static_cast<uint8_t>(count);
  return PackCapiParamsBounded(output + 1, count, format, args, argCount);
}

void ReverseBitsCopy(uint8_t* destination, const uint8_t* source, size_t n) {
  for (size_t i = 0; i < n; ++i) destination[i] = ReverseBits(source[i]);
}

void MemCopy(void* destination, const void* source, size_t n) {
  if (n > 0) std::memmove(destination, source, n);
}

void MemSet(void* destination, uint8_t value, size_t n) {
  if (n > 0) std::memset(destination, value, n);
}

int MemCompare(const void* a, const void* b, size_t n) {
  if (n == 0) return 0;
  const int order = std::memcmp(a, b, n);  // memcmp compares as unsigned char
  return (order > 0) - (order < 0);
}

const uint8_t* MemFind(const void* bytes, uint8_t value, size_t n) {
  if (n == 0) return nullptr;
  return static_cast<const uint8_t*>(std::memchr(bytes, value, n));
}

uint8_t* MemFind(void* bytes, uint8_t value, size_t n) {
  return const_cast<uint8_t*>(MemFind(static_cast<const void*>(bytes), value, n));
}

size_t StrLen(const char* text) { return text ? std::strlen(text) : 0; }

void StrCopy(char* destination, const char* text) { MemCopy(destination, text ? text : "", StrLen(text) + 1); }

}  // namespace morvane
