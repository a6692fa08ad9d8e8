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

// The write position over an optional output of limited capacity. Without
// output it only counts. Once a write does not fit, it stays failed.
class ByteSink {
 public:
  ByteSink(uint8_t* output, size_t capacity) : output_(output), capacity_(capacity) {}

  bool Writing() const { return output_ != nullptr; }
  bool Failed() const { return failed_; }
  void Fail() { failed_ = true; }
  size_t Position() const { return position_; }

  // Little-endian, as CAPI wants it: on a little-endian host one store of
  // the value's low bytes, else byte by byte.
  template <size_t N>
  void PutInteger(uint64_t value) {
    uint8_t* at = Claim(N);
    if (at) StoreLittleEndian<N>(at, value);
  }

  void PutBytes(const uint8_t* bytes, size_t n) {
    uint8_t* at = Claim(n);
    if (at) MemCopy(at, bytes, n);
  }

  void PutReversedBytes(const uint8_t* bytes, size_t n) {
    uint8_t* at = Claim(n);
    if (at) ReverseBitsCopy(at, bytes, n);
  }

  // A struct given whole (at most 65535 bytes of contents): its length
  // field, in the short or the escaped form, and the contents, claimed
  // together.
  void PutStruct(const uint8_t* contents, size_t n) {
    const size_t field = LengthFieldSize(n);
    uint8_t* at = Claim(field + n);
    if (!at) return;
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
      if (Writing()) MemCopy(output_ + at + 3, output_ + at + 1, contents);
    }
    if (Writing() && !failed_) WriteLengthField(output_ + at, contents);
  }

 private:
  // The place for the next n bytes, or null when counting or when they do
  // not fit (then the sink fails).
  uint8_t* Claim(size_t n) {
    if (failed_ || n > capacity_ - position_) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* at = output_ ? output_ + position_ : nullptr;
    position_ += n;
    return at;
  }

  static void WriteLengthField(uint8_t* at, size_t contents) {
    if (!at) return;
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
// deep they nest.
class Packer {
 public:
  Packer(ByteSink& sink, ArgCursor args) : sink_(sink), args_(args) {}

  // Runs to the end of the format or to a ')' that closes no struct (which
  // ends the format).
  void Run(const char* format) {
    for (const char* at = format; *at && !sink_.Failed(); ++at) {
      if (*at == ')') {
        if (depth_ == 0) break;
        CloseStruct();
      } else if (*at == '(') {
        OpenStruct();
      } else {
        PutLetter(*at);
      }
    }
    while (depth_ > 0 && !sink_.Failed()) CloseStruct();
  }

 private:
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

  void PutLetter(char letter) {
    switch (letter) {
      case 'b': sink_.PutInteger<1>(args_.Next().Bits()); break;
      case 'w': sink_.PutInteger<2>(args_.Next().Bits()); break;
      case 'd': sink_.PutInteger<4>(args_.Next().Bits()); break;
      case 'p': sink_.PutInteger<8>(args_.Next().Bits()); break;
      case 's': PutStruct(args_.Next().Pointer()); break;
      case 'S': PutText(reinterpret_cast<const char*>(args_.Next().Pointer())); break;
      case 'm': PutBlock(false); break;
      case 'M': PutBlock(true); break;
      default: break;
    }
  }

  void PutStruct(const uint8_t* capiStruct) {
    const StructView view = ViewStruct(capiStruct);
    sink_.PutStruct(view.contents, view.length);
  }

  void PutText(const char* text) {
    sink_.PutBytes(reinterpret_cast<const uint8_t*>(text), StrLen(text));
    sink_.PutInteger<1>(0);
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

  ByteSink& sink_;
  ArgCursor args_;
  size_t depth_ = 0;
  size_t open_[kCapiMaxStructDepth];  // positions of the open structs' length fields
};

size_t Pack(uint8_t* output, size_t capacity, const char* format, const CapiArg* args, size_t argCount) {
  ByteSink sink(output, capacity);
  if (format) Packer(sink, ArgCursor(args, argCount)).Run(format);
  return sink.Failed() ? kCapiPackFailed : sink.Position();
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
