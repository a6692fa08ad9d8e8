// Short spellings of decode program entries, so that a program reads as the
// octet layout of the standard it follows. Private to the tracer sources.
#pragma once
#include <array>
#include <cstddef>

#include "tracer/bitdecoder.h"

namespace tracer::ops {

// Builds decode programs at compile time, as arrays of entries that each hold an operation code, a
// value, a mask and a label. The small functions fill in one entry apiece and put 0 or an empty
// label where an operation is given no operand. Ops gathers entries into an array, and Join
// concatenates such arrays in argument order. Nothing is decoded here, and block entries such as
// If and EndIf are not checked for pairing.
constexpr DecodeOp Read(const char* octet) { return {kOpRead, 0, 0, octet}; }
constexpr DecodeOp NextGroup(const char* octet) { return {kOpNextGroup, 0, 0, octet}; }
constexpr DecodeOp Optional(const char* octet) { return {kOpNextOctet, 0, 0, octet}; }
constexpr DecodeOp Named(uint8_t mask, const char* label) { return {kOpNamed, 0, mask, label}; }
constexpr DecodeOp Val(uint8_t value, uint8_t mask, const char* label) { return {kOpValue, value, mask, label}; }
constexpr DecodeOp Dec(uint8_t mask, const char* label) { return {kOpDecimal, 0, mask, label}; }
constexpr DecodeOp Hex(uint8_t mask, const char* label) { return {kOpHex, 0, mask, label}; }
constexpr DecodeOp Char(uint8_t mask, const char* label) { return {kOpChar, 0, mask, label}; }
// The mask is stored as the value too, so Flag(0x80, label) carries 0x80 in both fields.
constexpr DecodeOp Flag(uint8_t mask, const char* label) { return {kOpFlag, mask, mask, label}; }
constexpr DecodeOp Label(uint8_t mask, const char* label) { return {kOpLabel, 0, mask, label}; }
constexpr DecodeOp Text(const char* label) { return {kOpText, 0, 0xFF, label}; }
constexpr DecodeOp Reversed(const char* label) { return {kOpReversedText, 0, 0xFF, label}; }
constexpr DecodeOp HexText(const char* label) { return {kOpHexText, 0, 0xFF, label}; }
// The history number is added to kOpIfH0, so If(2, v, m) yields the code kOpIfH0 + 2. This relies
// on the codes for successive histories being consecutive, and history is not range-checked.
constexpr DecodeOp If(int history, uint8_t value, uint8_t mask) {
  return {uint8_t(kOpIfH0 + history), value, mask, ""};
}
constexpr DecodeOp ElseIf(uint8_t value, uint8_t mask) { return {kOpElseIf, value, mask, ""}; }
constexpr DecodeOp Or(uint8_t value, uint8_t mask) { return {kOpOr, value, mask, ""}; }
constexpr DecodeOp Else() { return {kOpElse, 0, 0, ""}; }
constexpr DecodeOp EndIf() { return {kOpEndIf, 0, 0, ""}; }
constexpr DecodeOp MarkNextGroup(const char* octet) { return {kOpMarkNextGroup, 0, 0, octet}; }
constexpr DecodeOp Repeat() { return {kOpRepeat, 0, 0, ""}; }
constexpr DecodeOp SetMark() { return {kOpSetMark, 0, 0, ""}; }
constexpr DecodeOp Loop() { return {kOpLoop, 0, 0, ""}; }
constexpr DecodeOp Select(uint8_t value, uint8_t mask, const char* label) { return {kOpSelect, value, mask, label}; }
constexpr DecodeOp Choice(uint8_t value, uint8_t mask, const char* label) {
  return {kOpNextChoice, value, mask, label};
}
constexpr DecodeOp LastChoice(uint8_t mask, const char* label) { return {kOpLastChoice, 0, mask, label}; }
constexpr DecodeOp Length(const char* label) { return {kOpLength, 0, 0xFF, label}; }
constexpr DecodeOp EndLength() { return {kOpEndLength, 0, 0, ""}; }
constexpr DecodeOp RestUnknown() { return {kOpRestUnknown, 0, 0xFF, ""}; }
constexpr DecodeOp Return() { return {kOpReturn, 0, 0, ""}; }

// Programs that share a run of entries are joined from their parts.
template <size_t... N>
constexpr auto Join(const std::array<DecodeOp, N>&... parts) {
  // The size is the sum of the part sizes, and a sum over no parts does not compile, so at least
  // one part is needed.
  std::array<DecodeOp, (N + ...)> all{};
  size_t i = 0;
  ((
       [&] {
         // The comma fold runs this loop once per part, left to right, with i carried across
         // parts: sizes 3 and 2 fill indexes 0 to 2, then 3 and 4.
         for (const DecodeOp& op : parts) all[i++] = op;
       }()),
   ...);
  return all;
}

// The array length comes from the argument count, so adding an entry to a program needs no size
// change.
template <typename... T>
constexpr std::array<DecodeOp, sizeof...(T)> Ops(T... entries) {
  return {entries...};
}

}  // namespace tracer::ops
