// Text of one CAPI message as the trace holds it (a TRACE_CAPI record's
// payload): a header line with length, application, message number and
// direction, the message name, and a line per parameter, walked along the
// message's template in the MessageTable. Every read is bounded by the
// record: the message's own length word only ever shortens the walk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tracer {

// A CAPI struct at `s` in a buffer ending at `end`: a length octet n and n
// octets, or from 255 on the octet 0xFF, a u16 length and the octets. Both
// clip to the buffer: a struct whose length runs past `end` holds the
// octets that are there.
const uint8_t* CapiStructData(const uint8_t* s, const uint8_t* end);
size_t CapiStructLength(const uint8_t* s, const uint8_t* end);
// Where the struct ends (clipped to `end`); `s` itself when s >= end.
const uint8_t* CapiStructEnd(const uint8_t* s, const uint8_t* end);

// Every octet of the struct, its length octets included, as "%02X" without
// separators; returns the position after it.
const uint8_t* FormatCapiStruct(std::string& out, const uint8_t* s, const uint8_t* end);
// A party number struct: the data octets as "%02X " up to and including the
// first with bit 7 set (type and presentation), then the rest as characters
// between apostrophes; returns the position after the struct.
const uint8_t* FormatCapiNumber(std::string& out, const uint8_t* s, const uint8_t* end);
// The same for number octets already cut out (an information element's
// contents).
void FormatNumberOctets(std::string& out, const uint8_t* data, size_t n);

// The decoders append to `out`. A message shorter than its 8-octet header
// or whose command word has no message row appends nothing.
void AppendCapi20Message(std::string& out, const uint8_t* message, size_t size);
void AppendCapi11Message(std::string& out, const uint8_t* message, size_t size);

std::string DecodeCapi20Message(const uint8_t* message, size_t size);
std::string DecodeCapi11Message(const uint8_t* message, size_t size);

}  // namespace tracer
