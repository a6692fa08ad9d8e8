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

void WriteLengthField(uint8_t* at, size_t contents) {
  if (contents < kShortStructLimit) {
    at[0] = static_cast<uint8_t>(contents);
  } else {
    at[0] = 0xFF;
    at[1] = static_cast<uint8_t>(contents);
    at[2] = static_cast<uint8_t>(contents >> 8);
  }
}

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

// One pass of the builder over a format, writing to `output` (kWriting) or
// only counting; the two are separate compilations, so the writing pass
// never tests for a missing output and the counting pass never writes.
// Every message the driver builds takes this walk, so its state (position,
// next argument) lives in locals the compiler keeps in registers, each
// character is dispatched once, and the first parameter that fails ends the
// walk. Past the end of `args` every argument reads 0, so a format that asks
// for more than it was given never reads past the array. A struct built in
// place gets one byte for its length when it opens and the escaped form's
// two more when it closes long, so no struct is walked twice however deep
// they nest.
template <bool kWriting>
class Packer {
 public:
  Packer(uint8_t* output, size_t capacity, const CapiArg* args, size_t argCount)
      : output_(output), capacity_(capacity), args_(args), argCount_(args ? argCount : 0) {}

  size_t Run(const char* format) {
    size_t position = 0;  // bytes built so far
    size_t next = 0;      // the next argument
    size_t depth = 0;     // structs open
    auto argument = [&]() -> uint64_t { return next < argCount_ ? args_[next++].Bits() : 0; };
    auto room = [&](size_t n) { return n <= capacity_ - position; };
    for (const char* at = format;; ++at) {
      bool fits = true;  // the parameter fitted and could be built
      switch (*at) {
        case '\0':
          while (depth > 0)
            if (!CloseStruct(open_[--depth], position)) return kCapiPackFailed;
          return position;
        case ')':
          if (depth == 0) return position;  // ends the format
          if (!CloseStruct(open_[--depth], position)) return kCapiPackFailed;
          break;
        case '(':
          if (depth >= kCapiMaxStructDepth || !room(1)) return kCapiPackFailed;
          open_[depth++] = position++;
          break;
        case 'b': fits = PutInteger<1>(argument(), position); break;
        case 'w': fits = PutInteger<2>(argument(), position); break;
        case 'd': fits = PutInteger<4>(argument(), position); break;
        case 'p': fits = PutInteger<8>(argument(), position); break;
        case 's': {
          const StructView view = ViewStruct(CapiArg(argument()).Pointer());
          const size_t field = LengthFieldSize(view.length);
          if (!room(field + view.length)) return kCapiPackFailed;
          if (kWriting) {
            WriteLengthField(output_ + position, view.length);
            MemCopy(output_ + position + field, view.contents, view.length);
          }
          position += field + view.length;
          break;
        }
        case 'S': {
          const char* text = reinterpret_cast<const char*>(CapiArg(argument()).Pointer());
          const size_t length = StrLen(text);
          if (!room(length + 1)) return kCapiPackFailed;
          if (kWriting) {
            MemCopy(output_ + position, text, length);
            output_[position + length] = 0;
          }
          position += length + 1;
          break;
        }
        case 'm':
        case 'M': {
          const size_t length = static_cast<uint32_t>(argument());
          const uint8_t* bytes = CapiArg(argument()).Pointer();
          if ((length > 0 && !bytes) || !room(length)) return kCapiPackFailed;
          if (kWriting && *at == 'M') ReverseBitsCopy(output_ + position, bytes, length);
          if (kWriting && *at == 'm') MemCopy(output_ + position, bytes, length);
          position += length;
          break;
        }
        default:
          break;  // takes no argument and writes nothing
      }
      if (!fits) return kCapiPackFailed;
    }
  }

 private:
  template <size_t N>
  bool PutInteger(uint64_t value, size_t& position) {
    if (N > capacity_ - position) return false;
    // Little-endian, as CAPI wants it.
    if (kWriting) StoreLittleEndian<N>(output_ + position, value);
    position += N;
    return true;
  }

  // Fills in the length of the struct whose length byte is at `fieldAt`. A
  // length of 255 or more takes the escaped form, two bytes more; the
  // contents move up to make room.
  bool CloseStruct(size_t fieldAt, size_t& position) {
    const size_t contents = position - fieldAt - 1;
    if (contents > kMaxStructContents) return false;
    if (LengthFieldSize(contents) > 1) {
      if (2 > capacity_ - position) return false;
      if (kWriting) MemCopy(output_ + fieldAt + 3, output_ + fieldAt + 1, contents);
      position += 2;
    }
    if (kWriting) WriteLengthField(output_ + fieldAt, contents);
    return true;
  }

  uint8_t* const output_;
  const size_t capacity_;
  const CapiArg* const args_;
  const size_t argCount_;
  size_t open_[kCapiMaxStructDepth];  // positions of the open structs' length fields
};

size_t Pack(uint8_t* output, size_t capacity, const char* format, const CapiArg* args, size_t argCount) {
  if (!format) return 0;
  return output ? Packer<true>(output, capacity, args, argCount).Run(format)
                : Packer<false>(nullptr, capacity, args, argCount).Run(format);
}

// The room check of a variable parameter of `n` bytes at `position`, with
// `spare` the capacity less the plan's fixed bytes. The position includes
// fixed bytes already written, so it is compared first: the difference
// must not wrap.
bool Fits(size_t spare, size_t position, size_t n) { return position <= spare && n <= spare - position; }

// An integer parameter of kWidth bytes, little-endian, written unless only
// counting.
template <size_t kWidth>
void PutInteger(uint8_t* output, size_t& position, const CapiArg& argument) {
  if (output) StoreLittleEndian<kWidth>(output + position, argument.Bits());
  position += kWidth;
}

// One pass over a plan, writing to `output` or, when it is null, counting.
// The plan's argument count matches the call's, so arguments are read
// without a bound. Only the parameters of variable size check the room,
// against the plan's whole fixed size: the integers need no checks.
size_t WalkPlan(uint8_t* output, size_t capacity, const CapiPlan& plan, const CapiArg* args) {
  const size_t fixed = plan.FixedSize();
  if (capacity < fixed) return kCapiPackFailed;
  const size_t spare = capacity - fixed;
  size_t position = 0;
  size_t open[kCapiMaxStructDepth];
  size_t depth = 0;
  bool built = true;
  const uint8_t* const end = plan.Steps() + plan.StepCount();
  for (const uint8_t* step = plan.Steps(); built && step != end; ++step) {
    switch (*step) {
      case CapiPlan::kByte: PutInteger<1>(output, position, *args++); break;
      case CapiPlan::kWord: PutInteger<2>(output, position, *args++); break;
      case CapiPlan::kDword: PutInteger<4>(output, position, *args++); break;
      case CapiPlan::kQword: PutInteger<8>(output, position, *args++); break;
      case CapiPlan::kStruct: built = capi_detail::PutCapiStruct(output, spare, position, *args++); break;
      case CapiPlan::kText: built = capi_detail::PutCapiText(output, spare, position, *args++); break;
      case CapiPlan::kBlock:
      case CapiPlan::kReversedBlock:
        built = capi_detail::PutCapiBlock(output, spare, position, args, *step == CapiPlan::kReversedBlock);
        args += 2;
        break;
      case CapiPlan::kOpen: open[depth++] = position++; break;
      case CapiPlan::kClose: built = capi_detail::CloseCapiStruct(output, spare, open[--depth], position); break;
    }
  }
  return built ? position : kCapiPackFailed;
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

size_t MeasureCapiPlan(const CapiPlan& plan, const CapiArg* args) {
  return WalkPlan(nullptr, SIZE_MAX, plan, args);
}

void PackCapiPlan(uint8_t* output, const CapiPlan& plan, const CapiArg* args) {
  PackCapiPlanInto(output, SIZE_MAX, plan, args);
}

size_t PackCapiPlanInto(uint8_t* output, size_t capacity, const CapiPlan& plan, const CapiArg* args) {
  if (const CapiPlan::Packer packer = plan.StraightPacker()) return packer(output, capacity, args);
  return WalkPlan(output, capacity, plan, args);
}

namespace capi_detail {

// The parameters of variable size, shared by the walk over a plan (which
// counts with a null output) and the straight packs.

bool CloseCapiStruct(uint8_t* output, size_t spare, size_t fieldAt, size_t& position) {
  const size_t contents = position - fieldAt - 1;
  if (contents > kMaxStructContents) return false;
  if (LengthFieldSize(contents) > 1) {
    // The escaped length takes two bytes more; the contents move up.
    if (!Fits(spare, position, 2)) return false;
    if (output) MemCopy(output + fieldAt + 3, output + fieldAt + 1, contents);
    position += 2;
  }
  if (output) WriteLengthField(output + fieldAt, contents);
  return true;
}

bool PutCapiStruct(uint8_t* output, size_t spare, size_t& position, const CapiArg& argument) {
  const StructView view = ViewStruct(argument.Pointer());
  // Most structs a message carries are empty (absent, or an empty string,
  // which comes in the long form): one byte, without the general steps.
  if (view.length == 0) {
    if (position >= spare) return false;
    if (output) output[position] = 0;
    ++position;
    return true;
  }
  const size_t field = LengthFieldSize(view.length);
  if (!Fits(spare, position, field + view.length)) return false;
  if (output) {
    WriteLengthField(output + position, view.length);
    MemCopy(output + position + field, view.contents, view.length);
  }
  position += field + view.length;
  return true;
}

bool PutCapiText(uint8_t* output, size_t spare, size_t& position, const CapiArg& argument) {
  const char* text = reinterpret_cast<const char*>(argument.Pointer());
  const size_t length = StrLen(text);
  if (!Fits(spare, position, length + 1)) return false;
  if (output) {
    MemCopy(output + position, text, length);
    output[position + length] = 0;
  }
  position += length + 1;
  return true;
}

bool PutCapiBlock(uint8_t* output, size_t spare, size_t& position, const CapiArg* arguments, bool reversed) {
  const size_t length = static_cast<uint32_t>(arguments[0].Bits());
  const uint8_t* bytes = arguments[1].Pointer();
  if ((length > 0 && !bytes) || !Fits(spare, position, length)) return false;
  if (output && reversed) ReverseBitsCopy(output + position, bytes, length);
  if (output && !reversed) MemCopy(output + position, bytes, length);
  position += length;
  return true;
}

}  // namespace capi_detail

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
