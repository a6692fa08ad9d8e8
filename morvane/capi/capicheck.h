// The CAPI message checker: walkers over a parameter area that test it
// against a CapiFormat text (see morvane/core/capifmt.h) before a request
// handler reads a parameter, and find the places behind parameters and
// structs.
//
// A parameter area runs from `start` up to `end` (the first byte that no
// longer belongs to it, normally the message start plus the length in the
// message header). The walkers count the letters as follows:
//
//   b 1 byte   w 2 bytes   d 4 bytes   p 8 bytes (CheckParams only)
//   s one CAPI struct: a length byte 0-254 and that many bytes, or 0xFF, a
//     16-bit little-endian length and that many bytes
//   every other character: 0 bytes
//
// They never allocate, lock or write, and never read outside the area: a
// struct whose length byte, or whose escape and 16-bit length, does not lie
// completely inside the area counts as running past its end. They report only
// by a null result; the caller picks the CAPI Info (as a rule 0x2007).
#pragma once
#include <cstdint>

namespace morvane {

// `start` when the area holds every parameter of `format`, else null. The
// last parameter may end exactly at `end`; bytes behind it are ignored. An
// empty format accepts even an empty area.
const uint8_t* CheckParams(const uint8_t* start, const uint8_t* end, const char* format);

// The first byte behind the parameters of `format`, or null when that byte is
// not inside the area (parameters that end exactly at `end` give null too).
// Callers use a non-null result as the start of an optional trailing struct.
// 'p' advances nothing here.
const uint8_t* SkipParams(const uint8_t* start, const uint8_t* end, const char* format);

// Whether every struct of `format` that begins inside the area also ends
// inside it (its length byte, or its escape and 16-bit length, included).
// The walk ends at the end of the area, or at a fixed-size field that the
// area cuts short: absent or cut parameters are the reader's to judge (its
// own CheckParams), but a struct whose length runs past the end never fits.
bool PresentStructsFit(const uint8_t* start, const uint8_t* end, const char* format);

// The start of struct number n (from 0) of a list of structs that begins at
// `start`, or null when that position is not inside the area.
const uint8_t* NthStruct(const uint8_t* start, uint16_t n, const uint8_t* end);

// The same without a bound: only for areas that CheckParams has accepted for
// a format covering these structs.
const uint8_t* NthStruct(const uint8_t* start, uint16_t n);

}  // namespace morvane
