// Bit lines of T.30 fax control frames (V.21 HDLC): address, control with
// its final bit, the facsimile control field (FCF) and, by the FCF's row,
// the information field: capabilities (DIS, DTC), settings (DCS, CTC),
// identifications (digits sent last first), non-standard facilities,
// internet addresses, FNV, PPS, EOR and PPR.
//
// Octets hold the bits as the line carries them: T.30's bit 1 (sent first)
// is bit 0 of the octet.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tracer/bitdecoder.h"
#include "tracer/lapdbits.h"

namespace tracer {

// Writes the frame's lines and returns the end.
const uint8_t* DecodeT30Frame(TextSink& sink, const uint8_t* position, const uint8_t* end);

inline void DecodeT30Frame(TextSink& sink, const uint8_t* frame, size_t n) {
  if (frame) DecodeT30Frame(sink, frame, frame + n);
}

// The FCF rows (the last one, mask 0, is "unknown").
DecodeTable FaxControlFields();
// The decode programs of the information fields (continue value and
// extension mask 0x80).
std::span<const NamedProgram> T30DecodePrograms();

}  // namespace tracer
