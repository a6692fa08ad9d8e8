// Bit lines of D-channel frames: the LAPD address and control fields, the
// TEI management messages, and the layer-3 message (DSS1 or 1TR6) with its
// call reference, message type and information elements.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "tracer/bitdecoder.h"

namespace tracer {

// Each writes its lines and returns the position after the last octet it
// used (null when it got none).
const uint8_t* DecodeLapdFrame(TextSink& sink, const uint8_t* position, const uint8_t* end);
const uint8_t* DecodeLayer3Bits(TextSink& sink, const uint8_t* position, const uint8_t* end);
const uint8_t* DecodeCallReference(TextSink& sink, const uint8_t* position, const uint8_t* end);

// The whole frame.
inline void DecodeLapdFrame(TextSink& sink, const uint8_t* frame, size_t n) {
  if (frame) DecodeLapdFrame(sink, frame, frame + n);
}

// The tables, for the fuzz targets and the tests that walk them all.
DecodeTable ElementTableDSS1();
DecodeTable ElementTable1TR6();
DecodeTable MessageTypes();
// The first contents octet of a Facility element (the protocol profile).
DecodeProgram FacilityProfileProgram();

struct NamedProgram {
  const char* name;
  DecodeProgram program;
  uint8_t continueValue;
  uint8_t extensionMask;
};
// Every decode program of the information elements (continue value 0,
// extension mask 0x80).
std::span<const NamedProgram> Layer3DecodePrograms();

}  // namespace tracer
