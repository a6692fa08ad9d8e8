// Text of one D-channel frame: in mode Hex the direction and the octets; in
// mode Standard one line for the LAPD frame (I, UI, supervisory and
// unnumbered frames, TEI management) and the layer-3 message (DSS1 or 1TR6)
// with its call reference, name and information elements; in mode Bits the
// Hex text followed by the bit-level decoding. Nothing past the frame is
// read: where an inner length (element, component, call reference, the
// Miratel length word) runs past it, the decoder shows what is there and
// stops.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tracer/capitables.h"
#include "tracer/displaymode.h"

namespace tracer {

enum class Direction { kReceived, kSent };

// Key: protocol discriminator x 256 + message type.
extern const TextRow Layer3MessageNames[];
// Key: code set x 256 + element identifier; each text a line feed, 18
// blanks and the name padded to 22 characters.
extern const TextRow ElementNamesDSS1[];
extern const TextRow ElementNames1TR6[];
extern const char kUnknownElementName[];
// By call reference length 0, 1, 2: 16 blanks, the protocol, the reference
// and the message name.
extern const char* const CallRefFormats[3];

void AppendDChannelFrame(std::string& out, const uint8_t* frame, size_t n, Direction direction, DisplayMode mode,
                         uint32_t id);
std::string DecodeDChannelFrame(const uint8_t* frame, size_t n, Direction direction, DisplayMode mode, uint32_t id);

// One layer-3 message, chosen by its protocol discriminator: 0x08 DSS1,
// 0x40 and 0x41 1TR6, anything else as octets.
void AppendLayer3(std::string& out, const uint8_t* message, size_t n);
std::string DecodeLayer3(const uint8_t* message, size_t n);
std::string DecodeDSS1(const uint8_t* message, size_t n);
std::string Decode1TR6(const uint8_t* message, size_t n);

// The mode-Bits text of a frame: its octets as in mode Hex, then one line
// per octet from the bit-level decoder.
void AppendBitDecodingOfLapdFrame(std::string& out, const uint8_t* frame, size_t n);

}  // namespace tracer
