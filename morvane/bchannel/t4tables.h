// The code tables of the page coders, made at build time by
// tools/t4tables/t4tables_gen.cpp from the T.4 and T.6 code lists.
//
// Decoder tables: entries indexed by node + bit (the bit just read). An
// entry is {next node in bits 16-31, symbol in bits 0-15}; symbol 255 means
// "no symbol yet, go on at the next node". For a symbol the decoder itself
// picks the node to go on at (the white, black or mode tree), since that
// depends on the colour and the line's coding.
#pragma once
#include <cstdint>

namespace morvane {

// Decoder symbols.
inline constexpr uint16_t kT4SymMakeupFirst = 64;   // 64-103: make-up of (symbol - 63) x 64
inline constexpr uint16_t kT4SymMakeupLast = 103;
inline constexpr uint16_t kT4SymEndOfBlock = 104;   // EOFB (T.6)
inline constexpr uint16_t kT4SymEol = 105;
inline constexpr uint16_t kT4SymPass = 106;
inline constexpr uint16_t kT4SymHorizontal = 107;
inline constexpr uint16_t kT4SymVerticalFirst = 108;  // 108-114: V0, VR1-VR3, VL1-VL3
inline constexpr uint16_t kT4SymVerticalLast = 114;
inline constexpr uint16_t kT4SymInvalid = 254;
inline constexpr uint16_t kT4SymNone = 255;

// Offsets of the vertical modes, by symbol - kT4SymVerticalFirst.
inline constexpr int8_t kT4VerticalOffset[7] = {0, 1, 2, 3, -1, -2, -3};

enum T4Coding : uint16_t { kCodingMH = 0, kCodingMR = 1, kCodingT6 = 2 };

struct T4CodeTable {
  const uint32_t* entries;
  uint16_t entryCount;
  uint16_t coding;  // T4Coding
  uint16_t white;   // root of the white run codes
  uint16_t black;   // root of the black run codes
  uint16_t mode;    // root of the two-dimensional mode codes (MR, T.6)
  uint16_t eol;     // hunts an EOL through any fill (MH, MR: node 0)
};

extern const T4CodeTable kT4CodeMH;  // T.4 one-dimensional
extern const T4CodeTable kT4CodeMR;  // T.4 two-dimensional (tag bit after EOL)
extern const T4CodeTable kT6Code;    // T.6

// Encoder tables: a code's bits right-aligned in `bits`, `length` of them.
struct T4Code {
  uint16_t bits;
  uint8_t length;
};

extern const T4Code kT4WhiteTerminating[64];
extern const T4Code kT4BlackTerminating[64];
// Make-up codes of n x 64 at index n - 1 (64 up to 2560; from 1792 on the
// codes are common to both colours).
extern const T4Code kT4WhiteMakeup[40];
extern const T4Code kT4BlackMakeup[40];
// Vertical modes by offset + 3 (VL3 ... V0 ... VR3).
extern const T4Code kT4Vertical[7];
extern const T4Code kT4PassCode;
extern const T4Code kT4HorizontalCode;

}  // namespace morvane
