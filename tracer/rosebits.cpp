/*
 * Turns BER elements into bit lines on a TextSink while moving a pointer forward through the
 * octets. ReadAsnHeader checks that an element fits and gives its bounds, and ElementHeader
 * accepts it only under an expected tag. The field and component functions build on these two;
 * since a miss writes nothing, Or can keep the old position and the next alternative is tried at
 * the same place. DecodeFacilityContents strings the parts together and leaves arguments without a
 * fixed layout to AsnDump. Indentation is state of the sink, so each raise needs its matching
 * lower.
 */
#include "tracer/rosebits.h"

#include <string>

#include "tracer/lapdbits.h"

namespace tracer {

namespace {

// Class and form rows hold the field shifted down to bit 0. Tag 0xA1 has class bits 0x80, which is
// 2, context-specific, and form bit 0x20, which is 1, constructed.
constexpr DecodeRow kClassNames[] = {
    {0, 0, 0x03, {}, "UNIVERSAL"},
    {0, 1, 0x03, {}, "APPLICATION"},
    {0, 2, 0x03, {}, "context-specific"},
    {0, 3, 0x03, {}, "PRIVATE"},
};
constexpr DecodeRow kFormNames[] = {
    {0, 0, 0x01, {}, "primitive"},
    {0, 1, 0x01, {}, "constructed"},
};
// Looked up with the first tag octet & 0xDF (the form bit left out).
constexpr DecodeRow kTagNames[] = {
    {0, 1, 0xDF, {}, "BOOLEAN"},
    {0, 2, 0xDF, {}, "INTEGER"},
    {0, 3, 0xDF, {}, "BIT STRING"},
    {0, 4, 0xDF, {}, "OCTET STRING"},
    {0, 5, 0xDF, {}, "NULL"},
    {0, 6, 0xDF, {}, "OBJECT IDENTIFIER"},
    {0, 7, 0xDF, {}, "ObjectDescriptor"},
    {0, 8, 0xDF, {}, "INSTANCE OF"},
    {0, 9, 0xDF, {}, "REAL"},
    {0, 10, 0xDF, {}, "ENUMERATED"},
    {0, 11, 0xDF, {}, "EMBEDDED PDV"},
    {0, 12, 0xDF, {}, "UTF8String"},
    {0, 13, 0xDF, {}, "RELATIVE-OID"},
    {0, 16, 0xDF, {}, "SEQUENCE"},
    {0, 17, 0xDF, {}, "SET"},
    {0, 18, 0xDF, {}, "NumericString"},
    {0, 19, 0xDF, {}, "PrintableString"},
    {0, 20, 0xDF, {}, "T61String"},
    {0, 21, 0xDF, {}, "VideotexString"},
    {0, 22, 0xDF, {}, "IA5String"},
    {0, 25, 0xDF, {}, "GraphicString"},
    {0, 26, 0xDF, {}, "ISO646String"},
    {0, 27, 0xDF, {}, "GeneralString"},
    {0, 0x80, 0xDF, {}, "[0]"},
    {0, 0x81, 0xDF, {}, "[1]"},
    {0, 0x82, 0xDF, {}, "[2]"},
    {0, 0x83, 0xDF, {}, "[3]"},
    {0, 0x84, 0xDF, {}, "[4]"},
    {0, 0x85, 0xDF, {}, "[5]"},
    {0, 0x86, 0xDF, {}, "[6]"},
    {0, 0x87, 0xDF, {}, "[7]"},
    {0, 0x88, 0xDF, {}, "[8]"},
    {0, 0x89, 0xDF, {}, "[9]"},
    {0, 0, 0, {}, "unknown"},
};

// This table and the ones after it have no catch-all row, so a number they do not list comes out
// as INVALID in NamedInteger.
constexpr DecodeRow kEntityNames[] = {
    {0, 0, 0xFF, {}, "endPINX"},
    {0, 1, 0xFF, {}, "anyTypeOfPINX"},
};
constexpr DecodeRow kProtocolProfileNames[] = {
    {0, 19, 0xFF, {}, "acse"},
    {0, 32, 0xFF, {}, "dse"},
};
constexpr DecodeRow kInterpretationNames[] = {
    {0, 0, 0xFF, {}, "discardAnyUnrecognisedInvokePdu"},
    {0, 1, 0xFF, {}, "clearCallIfAnyInvokePduNotRecognised"},
    {0, 2, 0xFF, {}, "rejectAnyUnrecognisedInvokePdu"},
};
constexpr DecodeRow kGeneralProblems[] = {
    {0, 0, 0xFF, {}, "unrecognisedPDU"},
    {0, 1, 0xFF, {}, "mistypedPDU"},
    {0, 2, 0xFF, {}, "badlyStructuredPDU"},
};
constexpr DecodeRow kInvokeProblems[] = {
    {0, 0, 0xFF, {}, "duplicateInvocation"},     {0, 1, 0xFF, {}, "unrecognizedOperation"},
    {0, 2, 0xFF, {}, "mistypedArgument"},        {0, 3, 0xFF, {}, "resourceLimitation"},
    {0, 4, 0xFF, {}, "initiatorReleasing"},      {0, 5, 0xFF, {}, "unrecognizedLinkedID"},
    {0, 6, 0xFF, {}, "linkedResponseUnexpected"}, {0, 7, 0xFF, {}, "unexpectedChildOperation"},
};
constexpr DecodeRow kReturnResultProblems[] = {
    {0, 0, 0xFF, {}, "unrecognizedInvocation"},
    {0, 1, 0xFF, {}, "resultResponseUnexpected"},
    {0, 2, 0xFF, {}, "mistypedResult"},
};
constexpr DecodeRow kReturnErrorProblems[] = {
    {0, 0, 0xFF, {}, "unrecognizedInvocation"}, {0, 1, 0xFF, {}, "errorResponseUnexpected"},
    {0, 2, 0xFF, {}, "unrecognizedError"},      {0, 3, 0xFF, {}, "unexpectedError"},
    {0, 4, 0xFF, {}, "mistypedParameter"},
};

constexpr uint8_t kUniversalInteger = 0x02;
constexpr uint8_t kUniversalNull = 0x05;
constexpr uint8_t kUniversalOid = 0x06;
constexpr uint8_t kUniversalSequence = 0x30;
constexpr size_t kMaxTagOctets = 5;     // 32 bits of tag number
constexpr size_t kMaxLengthOctets = 4;  // far beyond any frame

// The tag octets after the first and the length octets after the first.
void BareLines(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  for (; p < end; ++p) WriteBareLine(sink, *p);
}

std::string Number(int64_t value) { return std::to_string(value); }

// Writes the lines of a header asked for by tag: the name, then (indented)
// the length. Returns the header, or none when the element is not there.
bool ElementHeader(TextSink& sink, const uint8_t* p, const uint8_t* end, uint8_t tag, const char* name,
                   AsnHeader* header) {
  // The tagEnd test turns away tags of several octets, whose first octet alone does not identify
  // them. A null p is accepted and counts as absent.
  if (!p || !ReadAsnHeader(p, end, header) || header->tag != tag || header->tagEnd != p + 1) return false;
  WriteBitLine(sink, header->tag, 0xFF, name);
  // Raised only on success. Whoever receives true must lower it again, and must not do so after
  // false.
  sink.RaiseIndent();
  const size_t length = size_t(header->end - header->contents);
  // The first length octet carries the decoded total and further ones follow as bare lines: 0x81
  // 0x90 gives "Length = 144" beside 0x81, then a line for 0x90.
  WriteBitLine(sink, *header->tagEnd, 0xFF, "Length = " + Number(int64_t(length)));
  BareLines(sink, header->tagEnd + 1, header->contents);
  return true;
}

// Decodes a whole integer element and restores the indentation itself, unlike Component. The value
// text stands beside the first contents octet, and the others follow without text.
const uint8_t* NamedInteger(TextSink& sink, const uint8_t* p, const uint8_t* end, uint8_t tag, const char* name,
                            DecodeTable names, bool named) {
  AsnHeader header;
  if (!ElementHeader(sink, p, end, tag, name, &header)) return nullptr;
  const size_t n = size_t(header.end - header.contents);
  // An empty element has no octet to show, and contents[0] would lie outside it, so the line gets
  // a zero octet and an empty mask.
  if (n == 0) {
    WriteBitLine(sink, 0, 0x00, "Value = (no contents)");
  } else {
    std::string value;
    // AsnInteger takes in no more than 8 octets, so a longer number gets a note instead of a
    // value; its octets are still listed below.
    if (n > 8) {
      value = "(more than 64 bits)";
    } else {
      const int64_t number = AsnInteger(header.contents, n);
      if (!named) {
        value = Number(number);
      } else {
        // Table lookup takes one octet. Without the range test 256 would be cut to 0 and show the
        // name belonging to 0.
        const DecodeRow* row = number >= 0 && number <= 255 ? FindRow(names, uint8_t(number)) : nullptr;
        value = row ? row->label : "INVALID";
      }
    }
    WriteBitLine(sink, header.contents[0], 0xFF, "Value = " + value);
    BareLines(sink, header.contents + 1, header.end);
  }
  sink.LowerIndent();
  return header.end;
}

// A constructed element of one of the expected single-octet tags; the
// caller lowers the indentation when done with its contents.
const uint8_t* Component(TextSink& sink, const uint8_t* p, const uint8_t* end, uint8_t tag, const char* name,
                         const uint8_t** componentEnd) {
  AsnHeader header;
  if (!ElementHeader(sink, p, end, tag, name, &header)) return nullptr;
  *componentEnd = header.end;
  return header.contents;
}

// An optional element: its result, or the unchanged position when absent.
const uint8_t* Or(const uint8_t* decoded, const uint8_t* unchanged) { return decoded ? decoded : unchanged; }

}  // namespace

// Each octet is compared with end before it is read. On false the header may be partly filled, so
// its fields count only after true.
bool ReadAsnHeader(const uint8_t* p, const uint8_t* end, AsnHeader* header) {
  if (!p || p >= end) return false;
  const uint8_t* q = p;
  header->tag = *q++;
  header->number = header->tag & 0x1F;
  if (header->number == 0x1F) {
    // High tag number form: base-128 octets, bit 8 set on all but the last.
    header->number = 0;
    // Each octet adds seven bits: 0x9F 0x81 0x01 gives (1 << 7) | 1 = 129. A tag that needs a
    // sixth octet here is refused.
    for (size_t i = 0;; ++i) {
      if (q >= end || i >= kMaxTagOctets) return false;
      const uint8_t octet = *q++;
      header->number = (header->number << 7) | (octet & 0x7F);
      if (!(octet & 0x80)) break;
    }
  }
  header->tagEnd = q;
  // At least one length octet must exist; callers read *tagEnd without testing it again.
  if (q >= end) return false;
  const uint8_t first = *q++;
  size_t length = first;
  // Below 0x80 the octet is the length itself. Otherwise its low seven bits count the octets that
  // follow, highest first: 0x82 0x01 0x2C means two octets and a length of 300.
  if (first & 0x80) {
    const size_t octets = first & 0x7F;
    // 0x80 (indefinite) and 0xFF (reserved) do not occur in these frames.
    if (octets == 0 || octets > kMaxLengthOctets || size_t(end - q) < octets) return false;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | *q++;
  }
  // Compares counts before q + length is formed, so no pointer beyond the buffer is ever computed.
  if (size_t(end - q) < length) return false;
  header->contents = q;
  header->end = q + length;
  return true;
}

int64_t AsnInteger(const uint8_t* contents, size_t n) {
  if (n == 0) return 0;
  // Starting with all ones when the top bit is set extends the sign: 0xFF 0x7F gives -129, while
  // 0x00 0x80 gives 128.
  uint64_t value = (contents[0] & 0x80) ? ~uint64_t(0) : 0;
  for (size_t i = 0; i < n && i < 8; ++i) value = (value << 8) | contents[i];
  return int64_t(value);
}

const uint8_t* AsnIntegerField(TextSink& sink, const uint8_t* p, const uint8_t* end, uint8_t tag, const char* name,
                               DecodeTable names) {
  // A context-specific tag asked for here is primitive.
  const uint8_t asked = (tag & 0xC0) ? uint8_t(tag & ~0x20) : tag;
  // An empty table means no names are wanted, and the value is then written in decimal.
  return NamedInteger(sink, p, end, asked, name, names, !names.empty());
}

// Takes either an INTEGER or an OBJECT IDENTIFIER. The failed first attempt writes nothing and
// does not move p, so the second starts at the same octet.
const uint8_t* AsnOpcode(TextSink& sink, const uint8_t* p, const uint8_t* end, const char* name) {
  if (const uint8_t* after = AsnIntegerField(sink, p, end, kUniversalInteger, name)) return after;
  AsnHeader header;
  if (!ElementHeader(sink, p, end, kUniversalOid, name, &header)) return nullptr;
  sink.LowerIndent();
  return header.end;
}

// Writes class, form, tag and length of each element, then its contents. A header takes at least
// two octets, so every round moves forward and nested calls work on ever shorter ranges.
const uint8_t* AsnDump(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p) return nullptr;
  while (p < end) {
    AsnHeader header;
    if (!ReadAsnHeader(p, end, &header)) {
      // A header or length that does not fit ends the tree here.
      BareLines(sink, p, end);
      return end;
    }
    const uint8_t tag = header.tag;
    WriteBitLine(sink, tag, 0xC0, "Class: " + FieldValueName(kClassNames, tag, 0xC0));
    WriteBitLine(sink, tag, 0x20, "Form : " + FieldValueName(kFormNames, tag, 0x20));
    // The form bit has a line of its own and is masked out for the name: 0xA1 & 0xDF is 0x81,
    // found as "[1]".
    std::string tagName = NumberWithName(kTagNames, tag & 0xDFu);
    // All five low bits set only announce further tag octets, so the number decoded from those
    // replaces the table's name.
    if ((tag & 0x1F) == 0x1F) tagName = "[" + Number(header.number) + "]";
    WriteBitLine(sink, tag, 0x1F, "Tag  : " + tagName);
    BareLines(sink, p + 1, header.tagEnd);
    WriteBitLine(sink, *header.tagEnd, 0xFF, "Length: " + Number(int64_t(header.end - header.contents)));
    BareLines(sink, header.tagEnd + 1, header.contents);
    if (tag & 0x20) {
      sink.RaiseIndent();
      // The nested call is limited to this element's contents; whatever it meets there, the loop
      // goes on at header.end.
      AsnDump(sink, header.contents, header.end);
      sink.LowerIndent();
    } else {
      BareLines(sink, header.contents, header.end);
    }
    p = header.end;
  }
  return p;
}

// The operation's argument has no fixed layout here, so all that remains after the operation value
// goes to AsnDump.
const uint8_t* RoseInvoke(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  const uint8_t* componentEnd = nullptr;
  p = Component(sink, p, end, 0xA1, "Invoke", &componentEnd);
  if (!p) return nullptr;
  // From here on componentEnd is the limit, so a nested length reaching past the component is
  // refused even if the frame has more octets.
  p = Or(AsnIntegerField(sink, p, componentEnd, kUniversalInteger, "invokeID"), p);
  p = Or(AsnIntegerField(sink, p, componentEnd, 0x80, "linked-ID"), p);
  p = Or(AsnOpcode(sink, p, componentEnd, "operation-value"), p);
  AsnDump(sink, p, componentEnd);
  sink.LowerIndent();
  // The component's own end is returned, because the dump has consumed everything up to it.
  return componentEnd;
}

const uint8_t* RoseReturnResult(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  const uint8_t* componentEnd = nullptr;
  p = Component(sink, p, end, 0xA2, "Return Result", &componentEnd);
  if (!p) return nullptr;
  p = Or(AsnIntegerField(sink, p, componentEnd, kUniversalInteger, "invokeID"), p);
  AsnHeader sequence;
  // The sequence with operation value and result is optional; without it only the invoke ID is
  // written.
  if (ElementHeader(sink, p, componentEnd, kUniversalSequence, "NONE", &sequence)) {
    // If no operation value is found, the dump starts at the first octet of the sequence, so
    // nothing in it is passed over.
    const uint8_t* q = Or(AsnOpcode(sink, sequence.contents, sequence.end, "opcode"), sequence.contents);
    AsnDump(sink, q, sequence.end);
    sink.LowerIndent();
    p = sequence.end;
  }
  sink.LowerIndent();
  // This is the position reached, which can lie before componentEnd; the caller continues from
  // there. RoseReturnError and RoseReject return theirs in the same way.
  return p;
}

const uint8_t* RoseReturnError(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  const uint8_t* componentEnd = nullptr;
  p = Component(sink, p, end, 0xA3, "Return Error", &componentEnd);
  if (!p) return nullptr;
  p = Or(AsnIntegerField(sink, p, componentEnd, kUniversalInteger, "invokeID"), p);
  // Has the same tag as invokeID, so only the order tells the two apart. If just one integer is
  // present, it is shown as invokeID.
  p = Or(AsnIntegerField(sink, p, componentEnd, kUniversalInteger, "error-value"), p);
  sink.LowerIndent();
  return p;
}

const uint8_t* RoseReject(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  const uint8_t* componentEnd = nullptr;
  p = Component(sink, p, end, 0xA4, "Reject", &componentEnd);
  if (!p) return nullptr;
  // A reject may answer something whose invoke ID could not be read; it then carries NULL in place
  // of the integer, and both forms are tried.
  if (const uint8_t* after = AsnIntegerField(sink, p, componentEnd, kUniversalInteger, "invokeId")) {
    p = after;
  } else {
    AsnHeader absent;
    if (ElementHeader(sink, p, componentEnd, kUniversalNull, "absent", &absent)) {
      sink.LowerIndent();
      p = absent.end;
    }
  }
  struct Problem {
    uint8_t tag;
    const char* name;
    DecodeTable names;
  };
  // The tag says which kind of problem it is and thereby which table explains the number: value 2
  // is mistypedArgument under 0x81 but mistypedResult under 0x82.
  static constexpr Problem kProblems[] = {
      {0x80, "general", kGeneralProblems},
      {0x81, "invoke", kInvokeProblems},
      {0x82, "returnResult", kReturnResultProblems},
      {0x83, "returnError", kReturnErrorProblems},
  };
  for (const Problem& problem : kProblems) {
    if (const uint8_t* after = AsnIntegerField(sink, p, componentEnd, problem.tag, problem.name, problem.names)) {
      p = after;
      // A reject names one problem, so the search ends with the first tag that matches.
      break;
    }
  }
  sink.LowerIndent();
  return p;
}

// The parts before the components are optional but tried in a fixed order, so one that comes out
// of turn is not recognized as such and falls to the loop at the end.
const uint8_t* DecodeFacilityContents(TextSink& sink, const uint8_t* p, const uint8_t* end) {
  if (!p || p >= end) return p;
  p = Or(RunDecodeProgram(sink, p, end, FacilityProfileProgram(), 1, 0x00, 0x80), p);
  if (p == nullptr || p >= end) return p;

  const uint8_t* extensionEnd = nullptr;
  // Inside the extension 0x80 and 0x82 are the entity types; the elements after them, such as
  // addresses, go to the generic dump.
  if (const uint8_t* q = Component(sink, p, end, 0xAA, "Network Facility Extension", &extensionEnd)) {
    q = Or(AsnIntegerField(sink, q, extensionEnd, 0x80, "sourceEntity", kEntityNames), q);
    q = Or(AsnIntegerField(sink, q, extensionEnd, 0x82, "destinationEntity", kEntityNames), q);
    AsnDump(sink, q, extensionEnd);
    sink.LowerIndent();
    p = extensionEnd;
  }
  p = Or(AsnIntegerField(sink, p, end, 0x92, "Network Protocol Profile", kProtocolProfileNames), p);
  p = Or(AsnIntegerField(sink, p, end, 0x8B, "Interpretation APDU", kInterpretationNames), p);

  // One Facility element can hold several components. Each has its own tag, so at most one of the
  // four attempts writes anything.
  while (p < end) {
    const uint8_t* after = RoseInvoke(sink, p, end);
    if (!after) after = RoseReturnResult(sink, p, end);
    if (!after) after = RoseReturnError(sink, p, end);
    if (!after) after = RoseReject(sink, p, end);
    // Unknown octets end the decoding as bare lines. The test for progress keeps the loop from
    // repeating at the same position.
    if (!after || after <= p) {
      BareLines(sink, p, end);
      return end;
    }
    p = after;
  }
  return p;
}

}  // namespace tracer
