// Bit lines of the contents of a Facility element: the protocol profile, the
// network facility extension, the network protocol profile and the
// interpretation APDU, and the ROSE components (Invoke, Return Result,
// Return Error, Reject) with a generic BER tree for their arguments.
//
// BER is read after X.690: tags of more than one octet and long-form lengths
// are decoded; an element whose header or length does not fit before its end
// (or an indefinite length, which no Facility element uses) ends the tree
// there, and its remaining octets are shown one per line. Nothing past the
// end given is ever read.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tracer/bitdecoder.h"

namespace tracer {

// A BER element header: the first tag octet, the tag number (decoded from
// all tag octets), where the header's length octets and the contents lie.
struct AsnHeader {
  uint8_t tag = 0;
  uint32_t number = 0;
  const uint8_t* tagEnd = nullptr;    // the first length octet
  const uint8_t* contents = nullptr;  // after the length octets
  const uint8_t* end = nullptr;       // after the contents
};
// False when the header or the contents do not fit before `end`.
bool ReadAsnHeader(const uint8_t* p, const uint8_t* end, AsnHeader* header);

// Each returns the position after what it decoded, or null when the
// expected element is not there (nothing is written then).
const uint8_t* AsnIntegerField(TextSink& sink, const uint8_t* p, const uint8_t* end, uint8_t tag, const char* name,
                               DecodeTable names = {});
const uint8_t* AsnOpcode(TextSink& sink, const uint8_t* p, const uint8_t* end, const char* name);
// The generic tree of every element in [p, end).
const uint8_t* AsnDump(TextSink& sink, const uint8_t* p, const uint8_t* end);

const uint8_t* RoseInvoke(TextSink& sink, const uint8_t* p, const uint8_t* end);
const uint8_t* RoseReturnResult(TextSink& sink, const uint8_t* p, const uint8_t* end);
const uint8_t* RoseReturnError(TextSink& sink, const uint8_t* p, const uint8_t* end);
const uint8_t* RoseReject(TextSink& sink, const uint8_t* p, const uint8_t* end);

// The whole contents of a Facility element (after its length octet).
const uint8_t* DecodeFacilityContents(TextSink& sink, const uint8_t* p, const uint8_t* end);

// The two's complement value of an INTEGER's contents (at most 8 octets).
int64_t AsnInteger(const uint8_t* contents, size_t n);

}  // namespace tracer
