// CapiFormat: the short format texts from which the driver builds CAPI
// messages, CAPI structs and strings, one letter per parameter:
//
//   b  integer            1 byte (low 8 bits)
//   w  integer            2 bytes, little-endian
//   d  integer            4 bytes, little-endian
//   p  64-bit value       8 bytes, little-endian
//   s  CAPI struct        the struct in canonical form (null: the empty struct)
//   S  8-bit text         the text and its terminating zero (null: "")
//   m  length, pointer    the bytes unchanged
//   M  length, pointer    the bytes, each with its bit order reversed
//   (  )                  a struct built in place: its length field is filled
//                         in from the contents between the parentheses
//
// Every other character (blanks included) is ignored and takes no argument.
// The CAPI message checker reads the same letters.
//
// Also here: the byte and text routines of the runtime and the bit-reversal
// table that the B-channel and fax code share.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "morvane/orlune/byteorder.h"

namespace morvane {

// One argument slot of the format builder: an integer or a pointer, 64 bits.
class CapiArg {
 public:
  constexpr CapiArg() = default;
  template <typename T>
    requires std::is_integral_v<T> || std::is_enum_v<T>
  constexpr CapiArg(T value) : bits_(static_cast<uint64_t>(value)) {}
  CapiArg(const void* pointer) : bits_(reinterpret_cast<uintptr_t>(pointer)) {}
  constexpr CapiArg(std::nullptr_t) {}
  // An argument array passed where one slot is expected is always a mistake.
  CapiArg(const CapiArg*) = delete;

  constexpr uint64_t Bits() const { return bits_; }
  const uint8_t* Pointer() const { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(bits_)); }

 private:
  uint64_t bits_ = 0;
};

// Returned instead of a byte count when the parameters cannot be built: a
// struct whose contents exceed 65535 bytes (its length cannot be expressed),
// structs nested deeper than kCapiMaxStructDepth, a block with a length but no
// pointer, or (bounded forms) output that would not fit. The value is larger
// than any buffer, so a caller that allocates by it fails to allocate.
inline constexpr size_t kCapiPackFailed = SIZE_MAX;

// Structs built in place nest at most this deep; a deeper '(' fails the build.
inline constexpr size_t kCapiMaxStructDepth = 32;

// Writes the parameters of `format` to `output` and returns their byte count;
// with a null output only counts. Callers count first, allocate, then write
// with the same arguments. A format that asks for more arguments than
// `argCount` reads 0 (a null pointer) for the missing ones. On failure the
// output holds unspecified bytes within the counted size.
size_t PackCapiParams(uint8_t* output, const char* format, const CapiArg* args, size_t argCount);

// As PackCapiParams, but never writes beyond `capacity` bytes: parameters
// that do not fit give kCapiPackFailed. With a null output it counts and
// fails when the count exceeds the capacity.
size_t PackCapiParamsBounded(uint8_t* output, size_t capacity, const char* format, const CapiArg* args,
                             size_t argCount);

// Builds a short CAPI struct: the parameters from output[1] on, their count
// in output[0]. Returns the count of parameter bytes (the struct occupies one
// more), or kCapiPackFailed when they come to 255 bytes or more (a one-byte
// length cannot hold that; nothing is written then). With a null output only
// counts.
size_t PackCapiStructV(uint8_t* output, const char* format, const CapiArg* args, size_t argCount);

// Convenience forms with the arguments in the call: PackCapi(out, "dww(ws)",
// address, info, 3, number, structPointer).
template <typename... Args>
size_t PackCapi(uint8_t* output, const char* format, const Args&... args) {
  const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
  return PackCapiParams(output, format, slots, sizeof...(Args));
}

template <typename... Args>
size_t PackCapiBounded(uint8_t* output, size_t capacity, const char* format, const Args&... args) {
  const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
  return PackCapiParamsBounded(output, capacity, format, slots, sizeof...(Args));
}

template <typename... Args>
size_t PackCapiStruct(uint8_t* output, const char* format, const Args&... args) {
  const CapiArg slots[] = {CapiArg(args)..., CapiArg()};
  return PackCapiStructV(output, format, slots, sizeof...(Args));
}

// A format read when the program is compiled: its letters become a list of
// steps, one per parameter, with the argument count and, when no parameter
// varies in size, the byte count worked out. The driver queues a dozen
// messages per call from fixed formats; a plan spares each of them the
// letter-by-letter reading, the argument bound checks and (for fixed sizes)
// the counting. The bytes are those PackCapiParams writes for the letters.
class CapiPlan {
 public:
  enum Step : uint8_t {
    kByte = 1,
    kWord = 2,
    kDword = 4,
    kQword = 8,
    kStruct,
    kText,
    kBlock,
    kReversedBlock,
    kOpen,
    kClose,
  };
  static constexpr size_t kMaxSteps = 26;
  // Packs the plan's parameters in one pass, as PackCapiPlanInto does.
  using Packer = size_t (*)(uint8_t* output, size_t capacity, const CapiArg* args);

  // Reads `format` as PackCapiParams does: other characters are ignored, a
  // ')' with no struct open ends it, open structs close at the end. A plan
  // with a `packer` is packed by it (see CapiFormat); one without, by a walk
  // over its steps.
  consteval CapiPlan(const char* format, Packer packer = nullptr) : packer_(packer) {
    size_t depth = 0;
    for (const char* at = format; *at && !(*at == ')' && depth == 0); ++at) {
      switch (*at) {
        case 'b': Add(kByte, 1); break;
        case 'w': Add(kWord, 1); break;
        case 'd': Add(kDword, 1); break;
        case 'p': Add(kQword, 1); break;
        case 's': Add(kStruct, 1); break;
        case 'S': Add(kText, 1); break;
        case 'm': Add(kBlock, 2); break;
        case 'M': Add(kReversedBlock, 2); break;
        case '(':
          if (++depth > kCapiMaxStructDepth) CapiFormatNestsTooDeep();
          Add(kOpen, 0);
          break;
        case ')':
          --depth;
          Add(kClose, 0);
          break;
        default: break;
      }
    }
    for (; depth > 0; --depth) Add(kClose, 0);
    fixedSize_ = uint16_t(CountFixed());
  }

  constexpr const uint8_t* Steps() const { return steps_; }
  constexpr size_t StepCount() const { return stepCount_; }
  constexpr size_t ArgCount() const { return argCount_; }
  // Whether the byte count depends on the arguments (structs, texts, blocks).
  constexpr bool Variable() const { return variable_; }
  // The byte count of a plan that does not vary; in one that does, that of
  // its integers and the short length fields of its structs built in place.
  constexpr size_t FixedSize() const { return fixedSize_; }
  Packer StraightPacker() const { return packer_; }

  // The first argument step `step` reads, and the structs open before it.
  constexpr size_t ArgumentAt(size_t step) const {
    size_t argument = 0;
    for (size_t i = 0; i < step; ++i) argument += ArgsOf(steps_[i]);
    return argument;
  }
  constexpr size_t DepthAt(size_t step) const {
    size_t depth = 0;
    for (size_t i = 0; i < step; ++i) {
      if (steps_[i] == kOpen) ++depth;
      if (steps_[i] == kClose) --depth;
    }
    return depth;
  }

 private:
  // Not constant: reaching either while compiling a plan stops the build.
  static void CapiFormatNestsTooDeep();
  static void CapiFormatTooLong();

  constexpr void Add(Step step, size_t args) {
    if (stepCount_ == kMaxSteps) CapiFormatTooLong();
    if (step >= kStruct && step <= kReversedBlock) variable_ = true;
    steps_[stepCount_++] = step;
    argCount_ = uint8_t(argCount_ + args);
  }

  // The bytes of the integers and the length fields of the structs built in
  // place; a struct of 255 bytes or more takes the escaped length field.
  constexpr size_t CountFixed() const {
    size_t position = 0;
    size_t open[kCapiMaxStructDepth] = {};
    size_t depth = 0;
    for (size_t i = 0; i < stepCount_; ++i) {
      if (steps_[i] == kOpen) {
        open[depth++] = position++;
      } else if (steps_[i] == kClose) {
        if (position - open[--depth] - 1 >= 0xFF) position += 2;
      } else if (steps_[i] <= kQword) {
        position += steps_[i];  // an integer step is its width
      }
    }
    return position;
  }

  static constexpr size_t ArgsOf(uint8_t step) {
    if (step == kOpen || step == kClose) return 0;
    return step == kBlock || step == kReversedBlock ? 2 : 1;
  }

  // Small, as a call site that builds its plan builds it on the stack.
  Packer packer_ = nullptr;
  uint8_t steps_[kMaxSteps] = {};
  uint8_t stepCount_ = 0;
  uint8_t argCount_ = 0;
  bool variable_ = false;
  uint16_t fixedSize_ = 0;
};

// A plan whose format takes exactly the arguments `Args`: a call that
// passes more or fewer than its letters ask for does not compile. Used as
// CapiPlanFor<std::type_identity_t<Args>...> so that the arguments alone
// decide Args and a text literal converts.
// It holds its plan rather than deriving from it: clang 14 fails to compile
// a derived class built by a consteval constructor and passed by value.
template <typename... Args>
class CapiPlanFor {
 public:
  consteval CapiPlanFor(const char* format) : plan_(format) {
    if (plan_.ArgCount() != sizeof...(Args)) CapiFormatArgumentCountDiffers();
  }

  const CapiPlan& Plan() const { return plan_; }

 private:
  static void CapiFormatArgumentCountDiffers();

  CapiPlan plan_;
};

// The bytes the parameters of `plan` take with `args` (ArgCount() of them),
// or kCapiPackFailed where PackCapiParams fails: a struct over 65535 bytes,
// a block with a length but no pointer.
size_t MeasureCapiPlan(const CapiPlan& plan, const CapiArg* args);
inline size_t CapiPlanSize(const CapiPlan& plan, const CapiArg* args) {
  return plan.Variable() ? MeasureCapiPlan(plan, args) : plan.FixedSize();
}

// Writes the CapiPlanSize bytes of the parameters to `output`; only for
// arguments whose size did not fail.
void PackCapiPlan(uint8_t* output, const CapiPlan& plan, const CapiArg* args);

// Writes the parameters in one pass to `output`, which holds `capacity`
// bytes, and returns their count; kCapiPackFailed when they fail or may not
// fit. The room is judged with the plan's whole fixed size still to come, so
// near the capacity this refuses some that would fit: the caller measures
// and packs them instead.
size_t PackCapiPlanInto(uint8_t* output, size_t capacity, const CapiPlan& plan, const CapiArg* args);

// A format given as a template argument, QueueMessage<"dw">(...): a text
// that can be a template argument.
template <size_t N>
struct CapiFormatText {
  consteval CapiFormatText(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) letters[i] = text[i];
  }
  char letters[N] = {};
};

namespace capi_detail {

// Fills in the length of the struct built in place whose length field is at
// `fieldAt`, escaping it when long; false when the struct's contents cannot
// be expressed or the escaped field does not fit.
bool CloseCapiStruct(uint8_t* output, size_t spare, size_t fieldAt, size_t& position);
// The variable parameters: false when they fail or do not fit within `spare`
// bytes beyond `position`.
bool PutCapiStruct(uint8_t* output, size_t spare, size_t& position, const CapiArg& argument);
bool PutCapiText(uint8_t* output, size_t spare, size_t& position, const CapiArg& argument);
bool PutCapiBlock(uint8_t* output, size_t spare, size_t& position, const CapiArg* arguments, bool reversed);

// One step of a straight pack: which step, its argument and the structs open
// before it are all known when the program is compiled, so the integers land
// at their place with no dispatch and the variable parameters check their
// room against the plan's fixed bytes still to come.
template <uint8_t kStep, size_t kArgument, size_t kDepth>
inline bool PutCapiStep(uint8_t* output, size_t spare, size_t& position, const CapiArg* args, size_t* open) {
  if constexpr (kStep <= CapiPlan::kQword) {
    StoreLittleEndian<kStep>(output + position, args[kArgument].Bits());
    position += kStep;
    return true;
  } else if constexpr (kStep == CapiPlan::kStruct) {
    return PutCapiStruct(output, spare, position, args[kArgument]);
  } else if constexpr (kStep == CapiPlan::kText) {
    return PutCapiText(output, spare, position, args[kArgument]);
  } else if constexpr (kStep == CapiPlan::kBlock || kStep == CapiPlan::kReversedBlock) {
    return PutCapiBlock(output, spare, position, args + kArgument, kStep == CapiPlan::kReversedBlock);
  } else if constexpr (kStep == CapiPlan::kOpen) {
    open[kDepth] = position++;
    return true;
  } else {
    // Short structs, the usual ones, are closed here; in a fixed plan the
    // compiler knows which they are.
    const size_t fieldAt = open[kDepth - 1];
    if (position - fieldAt - 1 >= 0xFF) return CloseCapiStruct(output, spare, fieldAt, position);
    output[fieldAt] = static_cast<uint8_t>(position - fieldAt - 1);
    return true;
  }
}

template <const CapiPlan& kPlan, size_t... kSteps>
size_t PackCapiStraight(uint8_t* output, size_t capacity, const CapiArg* args, std::index_sequence<kSteps...>) {
  constexpr size_t kFixed = kPlan.FixedSize();
  if (capacity < kFixed) return kCapiPackFailed;
  size_t position = 0;
  [[maybe_unused]] size_t open[kCapiMaxStructDepth];
  const bool built = (PutCapiStep<kPlan.Steps()[kSteps], kPlan.ArgumentAt(kSteps), kPlan.DepthAt(kSteps)>(
                          output, capacity - kFixed, position, args, open) &&
                      ...);
  return built ? position : kCapiPackFailed;
}

}  // namespace capi_detail

// The plan of a format given as a template argument, packed straight: no
// walk over its steps, each parameter written where it goes.
template <CapiFormatText kText>
struct CapiFormat {
  static size_t Pack(uint8_t* output, size_t capacity, const CapiArg* args);
  static constexpr CapiPlan kPlan{kText.letters, &Pack};
};

template <CapiFormatText kText>
size_t CapiFormat<kText>::Pack(uint8_t* output, size_t capacity, const CapiArg* args) {
  return capi_detail::PackCapiStraight<kPlan>(output, capacity, args, std::make_index_sequence<kPlan.StepCount()>());
}

// Bit reversal of a byte (bit 0 <-> bit 7, 1 <-> 6, 2 <-> 5, 3 <-> 4): line
// samples and HDLC-over-modem bytes travel in this order.
namespace detail {
constexpr std::array<uint8_t, 256> MakeBitReversalTable() {
  std::array<uint8_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (value & (1u << bit)) reversed |= 0x80u >> bit;
    }
    table[value] = static_cast<uint8_t>(reversed);
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<uint8_t, 256> kBitReversalTable = detail::MakeBitReversalTable();

constexpr uint8_t ReverseBits(uint8_t value) { return kBitReversalTable[value]; }

// Copies n bytes reversing the bit order of each; destination may equal
// source (in-place reversal).
void ReverseBitsCopy(uint8_t* destination, const uint8_t* source, size_t n);

// Byte and text routines. Null pointers are accepted where n is 0; a null text
// counts as the empty text.
void MemCopy(void* destination, const void* source, size_t n);  // overlapping areas allowed
void MemSet(void* destination, uint8_t value, size_t n);
// -1, 0 or 1 by the first differing byte, compared unsigned.
int MemCompare(const void* a, const void* b, size_t n);
// The first of n bytes equal to value, or null.
const uint8_t* MemFind(const void* bytes, uint8_t value, size_t n);
uint8_t* MemFind(void* bytes, uint8_t value, size_t n);
size_t StrLen(const char* text);
// Copies the text with its terminating zero.
void StrCopy(char* destination, const char* text);

}  // namespace morvane
