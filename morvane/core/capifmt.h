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
