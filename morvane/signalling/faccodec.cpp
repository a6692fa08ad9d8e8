/*
 * Translates between supplementary-service operations, named by their index in one constant table,
 * and the BER octets of Facility elements. Incoming data passes through ReadBerElement, which
 * bounds each step, up to ComponentIterator, whose Next walks components and crosses from one
 * Facility element to the one directly behind it. Outgoing data is written into a single static
 * buffer: StartComponent lays down the fixed head, the encode functions append, and FinishFacility
 * fills in the lengths that were left at zero. A failed write turns the encoder's position into
 * null, and null passes through every later write, so a chain of calls is checked once at its end.
 * Since buffer, overflow flag and invoke-id counter are shared, one build must be finished and its
 * result used before the next begins.
 */
#include "morvane/signalling/faccodec.h"

#include <cstring>

namespace morvane {

namespace {

// An object identifier {arc bytes} as a complete BER element.
constexpr OperationEntry Oid(uint8_t profile, std::initializer_list<uint8_t> arcs) {
  // The stored length counts the tag and length octets too, so LookupOperation and EncodeOperation
  // can compare or copy the entry as it stands. With 12 value octets, an identifier can have at
  // most 10 arc bytes.
  OperationEntry entry{profile, static_cast<uint8_t>(arcs.size() + 2), {}};
  entry.value[0] = kBerObjectIdentifier;
  entry.value[1] = static_cast<uint8_t>(arcs.size());
  size_t i = 2;
  for (uint8_t arc : arcs) entry.value[i++] = arc;
  return entry;
}
constexpr OperationEntry Local(uint8_t profile, uint8_t value) {
  return OperationEntry{profile, 3, {kBerInteger, 1, value}};
}

constexpr uint8_t R = kProfileRemoteOperations;
constexpr uint8_t N = kProfileNetworkingExtensions;

// 0.4.0.359.1.n (CCBS), 0.4.0.369.1.n (explicit call transfer),
// 0.4.0.745.1.n (message waiting), 0.4.0.1065.1.n (CCNR), 1.3.12.9.n (QSIG).
constexpr OperationEntry Ccbs(uint8_t n) { return Oid(R, {0x04, 0x00, 0x82, 0x67, 0x01, n}); }
// Arcs above 127 take two octets, seven bits each, with the top bit set on the first: 369 = 2 *
// 128 + 113 gives 0x82 0x71. The first two arcs share one octet as 40 * a + b, so 1.3 becomes 0x2B
// in Qsig.
constexpr OperationEntry Ect(uint8_t n) { return Oid(R, {0x04, 0x00, 0x82, 0x71, 0x01, n}); }
constexpr OperationEntry Mwi(uint8_t n) { return Oid(R, {0x04, 0x00, 0x85, 0x69, 0x01, n}); }
constexpr OperationEntry Ccnr(uint8_t n) { return Oid(R, {0x04, 0x00, 0x88, 0x29, 0x01, n}); }
constexpr OperationEntry Qsig(uint8_t n) { return Oid(R, {0x2B, 0x0C, 0x09, n}); }

// The network facility extension: source and destination entity both
// "end PINX".
constexpr uint8_t kNetworkExtension[] = {kTagNetworkFacilityExtension, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00};

uint8_t g_buffer[FacilityBuffer::kSize];
bool g_overflowed = false;
uint16_t g_invokeIdCounter = 0;

}  // namespace

// An entry's position is its operation index, so inserting or reordering entries renumbers
// operations. The last two groups must list the same operations in the same order, because
// kQsigLocalOffset is added to get from one to the other: value 11 is at 57 and at 75.
const OperationEntry OperationTable[kOperationCount] = {
    // 0-10 CCBS
    Ccbs(1), Ccbs(2), Ccbs(3), Ccbs(4), Ccbs(5), Ccbs(6), Ccbs(7), Ccbs(8), Ccbs(9), Ccbs(10), Ccbs(11),
    // 11-22 local values 3-14, 23 local value 17
    Local(R, 3), Local(R, 4), Local(R, 5), Local(R, 6), Local(R, 7), Local(R, 8), Local(R, 9), Local(R, 10),
    Local(R, 11), Local(R, 12), Local(R, 13), Local(R, 14), Local(R, 17),
    // 24-29 explicit call transfer
    Ect(1), Ect(2), Ect(3), Ect(4), Ect(5), Ect(6),
    // 30-33 advice of charge
    Local(R, 33), Local(R, 34), Local(R, 35), Local(R, 36),
    // 34-36 message waiting
    Mwi(1), Mwi(2), Mwi(3),
    // 37-43 conference
    Local(R, 40), Local(R, 41), Local(R, 42), Local(R, 43), Local(R, 44), Local(R, 45), Local(R, 46),
    // 44, 45 CCNR
    Ccnr(1), Ccnr(2),
    // 46: 1.3.12.2.1106.15
    Oid(R, {0x2B, 0x0C, 0x02, 0x88, 0x52, 0x0F}),
    // 47-64 QSIG, object identifiers
    Qsig(0), Qsig(1), Qsig(2), Qsig(3), Qsig(4), Qsig(5), Qsig(6), Qsig(7), Qsig(8), Qsig(9), Qsig(11), Qsig(12),
    Qsig(19), Qsig(21), Qsig(59), Qsig(80), Qsig(81), Qsig(86),
    // 65-82 QSIG, local values
    Local(N, 0), Local(N, 1), Local(N, 2), Local(N, 3), Local(N, 4), Local(N, 5), Local(N, 6), Local(N, 7),
    Local(N, 8), Local(N, 9), Local(N, 11), Local(N, 12), Local(N, 19), Local(N, 21), Local(N, 59), Local(N, 80),
    Local(N, 81), Local(N, 86),
};

uint16_t MapOperationIndex(uint16_t index, int qsigStandard) {
  // The mapping turns 47 into 65 and 64 into 82. An index that is already a local-value twin lies
  // outside the range and is not shifted again.
  if (index >= kFirstQsigOperation && index <= kLastQsigOperation && (qsigStandard == 1 || qsigStandard == 4)) {
    return static_cast<uint16_t>(index + kQsigLocalOffset);
  }
  return index;
}

uint16_t LookupOperation(uint8_t profile, const uint8_t* value, const uint8_t* end) {
  if (value == nullptr || end == nullptr || value >= end) return kNoOperation;
  const size_t available = static_cast<size_t>(end - value);
  for (size_t i = 0; i < kOperationCount; ++i) {
    const OperationEntry& entry = OperationTable[i];
    // The profile must match because the same local value occurs under both: 02 01 03 is index 11
    // under 0x91 but 68 under 0x9F. The length test keeps memcmp inside the readable octets.
    if (entry.profile != profile || entry.length > available) continue;
    // Comparing the entry's own length octet along with its contents means a match is a whole
    // element and not a mere prefix of a longer one. Octets behind the element, such as an
    // argument, are ignored.
    if (std::memcmp(entry.value, value, entry.length) == 0) return static_cast<uint16_t>(i);
  }
  return kNoOperation;
}

// ---------------------------------------------------------------------------
// BER reading

bool ReadBerElement(const uint8_t* at, const uint8_t* end, BerElement* element) {
  if (at == nullptr || end == nullptr || at >= end || end - at < 2) return false;
  const uint8_t length = at[1];
  // This also refuses 0x80, which introduces the indefinite form, so the contents length is the
  // octet itself.
  if (length > kMaxBerLength) return false;  // long or indefinite form
  // The subtraction cannot go negative because two octets were checked above. On failure the
  // output element is left untouched.
  if (static_cast<size_t>(end - at - 2) < length) return false;
  element->tag = at[0];
  element->contents = at + 2;
  element->length = length;
  element->end = at + 2 + length;
  return true;
}

bool CheckBerStructure(const uint8_t* at, const uint8_t* end, int depth) {
  while (at < end) {
    BerElement element;
    if (!ReadBerElement(at, end, &element)) return false;
    // Bit 0x20 marks a constructed element, whose contents are elements in turn; primitive
    // contents are not looked into. The depth is used up only by constructed elements, so
    // primitives are still accepted at depth 0, and an empty range counts as well formed.
    if (element.tag & 0x20) {
      if (depth <= 0) return false;
      if (!CheckBerStructure(element.contents, element.end, depth - 1)) return false;
    }
    at = element.end;
  }
  return true;
}

uint32_t BerUnsigned(const BerElement& element) {
  uint32_t value = 0;
  // Empty contents give 0. Beyond four octets the leading ones are shifted out, so callers that
  // need the exact value must limit the length first, as TakeComponent does for the invoke id.
  for (size_t i = 0; i < element.length; ++i) value = value << 8 | element.contents[i];
  return value;
}

// ---------------------------------------------------------------------------
// Element readers

namespace {

bool IsComponentTag(uint8_t tag) { return tag >= kTagInvoke && tag <= kTagReject; }

// The contents of an element given by its length octet: [begin, end).
bool ElementBounds(const uint8_t* element, const uint8_t** begin, const uint8_t** end) {
  // The bounds come from the element's own length octet, so the caller must make sure that many
  // octets are readable behind it.
  if (element == nullptr) return false;
  *begin = element + 1;
  *end = element + 1 + element[0];
  return true;
}

// The next component at or after `at` in [at, end).
const uint8_t* NextComponent(const uint8_t* at, const uint8_t* end, BerElement* component) {
  while (at < end) {
    BerElement element;
    // Without a readable length there is no way to tell where the following element starts, so the
    // search ends here instead of skipping ahead.
    if (!ReadBerElement(at, end, &element)) return nullptr;
    if (IsComponentTag(element.tag)) {
      *component = element;
      return at;
    }
    at = element.end;
  }
  return nullptr;
}

}  // namespace

const uint8_t* FindComponent(const uint8_t* element) {
  const uint8_t *begin, *end;
  if (!ElementBounds(element, &begin, &end) || begin >= end) return nullptr;
  BerElement component;
  // The search starts behind the profile octet, which is no BER element. The test for begin >= end
  // above covers an element of length 0, which has no profile.
  return NextComponent(begin + 1, end, &component);
}

uint16_t GetOperationIndex(const uint8_t* element) {
  const uint8_t *begin, *end;
  if (!ElementBounds(element, &begin, &end) || begin >= end) return kNoOperation;
  BerElement component;
  const uint8_t* at = NextComponent(begin + 1, end, &component);
  if (at == nullptr || component.length < 2) return kNoOperation;
  // Steps over the invoke id by its length octet. For contents 02 01 05 02 01 03, contents[1] is
  // 1, so value points at offset 3, where 02 01 03 is index 11 under profile 0x91. The id length
  // is taken as received, hence the check against the component's end that follows.
  const uint8_t* value = component.contents + 2 + component.contents[1];
  if (value >= component.end) return kNoOperation;
  return LookupOperation(*begin, value, component.end);
}

uint16_t GetInvokeId(const uint8_t* element) {
  const uint8_t *begin, *end;
  if (!ElementBounds(element, &begin, &end) || begin >= end) return 0xFFFF;
  const uint8_t* at = begin + 1;
  BerElement component;
  while ((at = NextComponent(at, end, &component)) != nullptr) {
    // Moves on before any test, so that each continue below goes to the next component and the
    // loop ends.
    at = component.end;
    if (component.length <= 2) continue;
    const size_t idLength = component.contents[1];
    // An id that claims more octets than its component holds disqualifies only this component. An
    // id that fits but is longer than 2 octets ends the whole search.
    if (component.length < idLength + 2) continue;
    if (idLength > 2) return 0xFFFF;
    uint16_t id = 0;
    for (size_t i = 0; i < idLength; ++i) id = static_cast<uint16_t>(id << 8 | component.contents[2 + i]);
    return id;
  }
  return 0xFFFF;
}

// ---------------------------------------------------------------------------
// ComponentIterator

namespace {

// Fills the iterator from a component of the current element; false for a
// component that is not well formed (it is then passed over).
bool TakeComponent(ComponentIterator* it, const uint8_t* at, const BerElement& component) {
  // The nesting is checked as a whole before any field is stored, so whoever walks the argument
  // later gets complete short-form elements.
  if (!CheckBerStructure(component.contents, component.end, kMaxBerDepth)) return false;
  BerElement id;
  if (!ReadBerElement(component.contents, component.end, &id)) return false;
  if (id.tag == kBerInteger) {
    if (id.length == 0 || id.length > 2) return false;
    // Ids from 0x8000 on become negative in the signed field; EncodeResultOrError casts back to 16
    // unsigned bits and so returns the id as received.
    it->invokeId = static_cast<int16_t>(BerUnsigned(id));
  } else if (id.tag == kBerNull && id.length == 0 && component.tag == kTagReject) {
    it->invokeId = -1;  // a reject of a component whose id was unreadable
  } else {
    return false;
  }
  // From here on a refusal can leave these fields describing the refused component. Next does not
  // rely on them then: it goes on from its own position, and the next accepted component
  // overwrites them.
  it->component = at;
  it->componentTag = component.tag;
  it->componentEnd = component.end;
  it->argument = id.end;
  it->code = 0;
  it->operationIndex = -1;
  // A return result may consist of the id alone, so nothing further is demanded. Its argument
  // starts right behind the id, where ResultData expects the SEQUENCE.
  if (component.tag == kTagReturnResult) return true;
  BerElement next;
  if (!ReadBerElement(id.end, component.end, &next)) return false;
  switch (component.tag) {
    case kTagReturnError:
    case kTagReject:
      if (next.length == 0) return false;
      // Contents are big-endian, so the last octet is the low one: a return error with 02 01 0A
      // gives 0x360A. Empty contents have no such octet and were refused above.
      it->code = static_cast<uint16_t>((component.tag == kTagReturnError ? kReturnErrorCode : kRejectCode) |
                                       next.contents[next.length - 1]);
      return true;
    default: {  // invoke
      const uint16_t index = LookupOperation(it->Profile(), id.end, component.end);
      // An unknown operation is still reported as a component, with index -1, so that the caller
      // can answer it. The argument is placed behind the value in either case, since next was read
      // without the table.
      it->operationIndex = index == kNoOperation ? int16_t(-1) : static_cast<int16_t>(index);
      it->argument = next.end;
      return true;
    }
  }
}

// Where the search for the next component of the current element goes on:
// behind the current component, or behind the profile of a new element.
const uint8_t* ScanStart(const ComponentIterator* it) {
  if (it->component) return it->componentEnd;
  // An element of length 0 has no profile octet to step over; adding 1 would then pass its end.
  return it->element < it->elementEnd ? it->element + 1 : it->elementEnd;
}

void EnterElement(ComponentIterator* it, const uint8_t* profile, const uint8_t* end) {
  it->element = profile;
  it->elementEnd = end;
  it->component = nullptr;
  it->componentEnd = nullptr;
  // Both values belong to one element. Clearing them here keeps an extension seen in one Facility
  // element from marking components of the next.
  it->interpretation = 0;
  it->extension = 0;
}

}  // namespace

void ComponentIterator::Init(ComponentIterator* it, const uint8_t* element, size_t available) {
  *it = ComponentIterator();
  // Refused input leaves the iterator in its default state, in which Next returns false at once.
  // After a successful start nextElement stays null, so the walk ends with this one element.
  if (element == nullptr || available < 1 || size_t(element[0]) + 1 > available) return;
  EnterElement(it, element + 1, element + 1 + element[0]);
  it->messageEnd = it->elementEnd;
}

void ComponentIterator::Init(ComponentIterator* it, const uint8_t* element) {
  Init(it, element, element ? size_t(element[0]) + 1 : 0);
}

void ComponentIterator::InitOnMessage(ComponentIterator* it, const uint8_t* area, size_t length) {
  InitOnFacility(it, FindIE(area, length, kFacilityIdentifier), area, length);
}

void ComponentIterator::InitOnFacility(ComponentIterator* it, const uint8_t* facility, const uint8_t* area,
                                       size_t length) {
  *it = ComponentIterator();
  if (facility == nullptr) return;
  // Steps back from the length octet to the identifier. As element is still null, the first Next
  // enters this element through the same checks as those that follow it.
  it->nextElement = facility - 1;
  it->messageEnd = area + length;
}

bool ComponentIterator::Next(ComponentIterator* it) {
  for (;;) {
    if (it->element) {
      const uint8_t* at = ScanStart(it);
      while (at < it->elementEnd) {
        BerElement element;
        // Only the rest of this element is given up; the walk still goes on to the Facility
        // element behind it.
        if (!ReadBerElement(at, it->elementEnd, &element)) break;  // the rest is not readable
        if (element.tag == kTagInterpretation) {
          it->interpretation = element.length ? element.contents[0] : 0;
        } else if (element.tag == kTagNetworkFacilityExtension) {
          // The extension sets an interpretation of 2, which an interpretation element behind it
          // replaces. Both are picked up in passing, so a component sees only what stands before
          // it in the element.
          it->interpretation = 2;
          it->extension = 1;
        } else if (IsComponentTag(element.tag) && TakeComponent(it, at, element)) {
          return true;
        }
        at = element.end;
      }
    }
    // The next element: a Facility element directly behind this one.
    const uint8_t* next = it->nextElement;
    // The state is cleared before the checks below, so once Next has returned false, further calls
    // return false too. Profile() is then 0, and answers must be built while the iterator still
    // stands on a component.
    it->element = nullptr;
    it->component = nullptr;
    it->nextElement = nullptr;
    // Only elements that touch each other are followed: a different identifier behind the current
    // element ends the walk, as does one whose length passes the end of the message.
    if (next == nullptr || it->messageEnd - next < 2 || next[0] != kFacilityIdentifier) return false;
    if (size_t(it->messageEnd - next - 2) < next[1]) return false;
    EnterElement(it, next + 2, next + 2 + next[1]);
    it->nextElement = it->elementEnd;
  }
}

bool ComponentIterator::ResultData(uint16_t* index, const uint8_t** begin, const uint8_t** end) const {
  if (component == nullptr || componentTag != kTagReturnResult) return false;
  BerElement sequence, value;
  if (!ReadBerElement(argument, componentEnd, &sequence) || sequence.tag != kBerSequence) return false;
  // Reads the operation value only to find where it ends; the lookup is separate. An unknown value
  // therefore still returns true, with kNoOperation as index. For 30 06 02 01 03 01 01 FF under
  // profile 0x91, the index is 11 and the data begins at 01 01 FF.
  if (!ReadBerElement(sequence.contents, sequence.end, &value)) return false;
  *index = LookupOperation(Profile(), sequence.contents, sequence.end);
  *begin = value.end;
  *end = sequence.end;
  return true;
}

bool FindInvokeInMessage(ComponentIterator* it, const uint8_t* area, size_t length, uint16_t index) {
  ComponentIterator::InitOnMessage(it, area, length);
  while (it->Next()) {
    if (it->componentTag != kTagInvoke || it->operationIndex < 0) continue;
    const int found = it->operationIndex;
    // The test against kLastQsigOperation keeps the offset from joining unrelated operations:
    // index 40 plus 18 is 58, which is not its twin. For index 47 both 47 and 65 match, but a
    // search for 65 does not find 47.
    if (found == index || (found > kLastQsigOperation && found == index + kQsigLocalOffset)) return true;
  }
  return false;
}

const uint8_t* FindInvokeInMessage(const uint8_t* area, size_t length, uint16_t index) {
  ComponentIterator it;
  return FindInvokeInMessage(&it, area, length, index) ? it.component : nullptr;
}

// ---------------------------------------------------------------------------
// FacilityBuffer

uint8_t* FacilityBuffer::Data() { return g_buffer; }

XString FacilityBuffer::Element(const uint8_t* built) {
  // Octet 0 counts what follows it, so the string starts at the 0x1C identifier.
  if (built == nullptr) return XString();
  return XString::FromBytes(built + 1, built[0]);
}

bool FacilityBuffer::Overflowed() { return g_overflowed; }
void FacilityBuffer::SetOverflowed(bool overflowed) { g_overflowed = overflowed; }

// ---------------------------------------------------------------------------
// BER writing

namespace {

bool Fits(const uint8_t* out, const uint8_t* end, size_t n) {
  // The order matters: the pointers are known to be non-null and in order before their difference
  // is turned into an unsigned size.
  return out != nullptr && end != nullptr && out <= end && static_cast<size_t>(end - out) >= n;
}

}  // namespace

uint8_t* EncodeInteger(uint8_t* out, const uint8_t* end, uint32_t value, uint8_t tag) {
  // Finds the fewest octets that keep the sign bit clear, as BER integers are signed. 127 takes
  // one octet; 128 takes two, 00 80; values from 2^31 on take five.
  size_t n = 1;
  while (n < 5 && value >= (uint64_t(1) << (8 * n - 1))) ++n;
  if (!Fits(out, end, n + 2)) return nullptr;
  *out++ = tag;
  *out++ = static_cast<uint8_t>(n);
  // The fifth octet is written as a plain 0, because shifting a 32-bit value by 32 is undefined.
  for (size_t i = n; i-- > 0;) *out++ = i >= 4 ? 0 : static_cast<uint8_t>(value >> (8 * i));
  return out;
}

uint8_t* EncodeEmpty(uint8_t* out, const uint8_t* end, uint8_t tag) { return EncodeBytes(out, end, tag, nullptr, 0); }

uint8_t* EncodeByte(uint8_t* out, const uint8_t* end, uint8_t tag, uint8_t value) {
  return EncodeBytes(out, end, tag, &value, 1);
}

uint8_t* EncodeBytes(uint8_t* out, const uint8_t* end, uint8_t tag, const uint8_t* bytes, size_t n) {
  // Room for the whole element is checked before the tag is written, so a failure leaves no half
  // element behind.
  if (n > kMaxBerLength || !Fits(out, end, n + 2)) return nullptr;
  *out++ = tag;
  *out++ = static_cast<uint8_t>(n);
  return CopyBytes(out, end, bytes, n);
}

uint8_t* CopyBytes(uint8_t* out, const uint8_t* end, const uint8_t* bytes, size_t n) {
  if (!Fits(out, end, n)) return nullptr;
  // EncodeEmpty passes a null pointer with length 0, and memcpy must not be given a null pointer
  // even then.
  if (n) std::memcpy(out, bytes, n);
  return out + n;
}

uint8_t* EncodeStringField(const StringField& field, uint8_t* out, const uint8_t* end, uint8_t tag) {
  // Returning the position unchanged keeps the chain going, and also hands on a null from an
  // earlier failure. A decoded but empty string is still written, with length 0.
  if (!field.decoded) return out;
  return EncodeBytes(out, end, tag, field.string.Data(), field.string.Length());
}

void FacilityEncoder::Open(uint8_t tag) {
  // A failed Open pushes nothing, and the null position makes every later Open fail as well. The
  // matching Pop may then close an outer level, but the build is already lost.
  if (position == nullptr || depth >= kMaxBerDepth || !Fits(position, End(), 2)) {
    position = nullptr;
    return;
  }
  *position++ = tag;
  // Remembers where the length octet is, so Pop can fill it in once the contents are known.
  stack[depth++] = position;
  *position++ = 0;
}

void FacilityEncoder::Pop() {
  if (depth == 0) return;
  // The level is removed even after a failure; otherwise PopAll would not end.
  uint8_t* lengthOctet = stack[--depth];
  if (position == nullptr) return;
  const size_t length = static_cast<size_t>(position - lengthOctet - 1);
  if (length > kMaxBerLength) {
    position = nullptr;
    return;
  }
  *lengthOctet = static_cast<uint8_t>(length);
}

void FacilityEncoder::PopAll() {
  while (depth > 0) Pop();
}

uint16_t NextInvokeId() {
  ++g_invokeIdCounter;
  // Seven bits keep the id in a single octet with the sign bit clear. The counter itself wraps at
  // 65536, a multiple of 128, so the sequence of ids is not disturbed there.
  return static_cast<uint16_t>(g_invokeIdCounter & 0x7F);
}

void SetInvokeIdCounter(uint16_t value) { g_invokeIdCounter = value; }

namespace {

// Profile, optional extension and interpretation, the component tag, its
// length octet and the invoke id (a negative id as NULL).
uint8_t* StartComponent(FacilityEncoder* encoder, uint8_t profile, bool extension, uint8_t tag, int interpretation,
                        int32_t invokeId) {
  uint8_t* buffer = FacilityBuffer::Data();
  const uint8_t* end = FacilityBuffer::End();
  FacilityBuffer::SetOverflowed(false);
  *encoder = FacilityEncoder();
  // A total length of 0 marks the buffer as holding nothing to send until FinishFacility completes
  // it.
  buffer[0] = 0;
  buffer[1] = kFacilityIdentifier;
  buffer[2] = 0;
  buffer[3] = profile;
  uint8_t* out = buffer + 4;
  if (extension) {
    out = CopyBytes(out, end, kNetworkExtension, sizeof kNetworkExtension);
    // The interpretation is written only together with the extension, and a negative value leaves
    // it out.
    if (interpretation >= 0) out = EncodeByte(out, end, kTagInterpretation, static_cast<uint8_t>(interpretation));
  }
  // These writes need no check: at most 4 + 8 + 3 = 15 of the 192 octets are in use here, so out
  // is neither null nor near the end.
  out[0] = tag;
  out[1] = 0;
  out += 2;
  if (invokeId < 0) {
    out = EncodeEmpty(out, end, kBerNull);
  } else if (invokeId < 128) {
    out = EncodeByte(out, end, kBerInteger, static_cast<uint8_t>(invokeId));
  } else {
    // Ids from 128 on take two octets, high one first: 128 becomes 00 80 and 300 becomes 01 2C.
    const uint8_t id[2] = {static_cast<uint8_t>(invokeId >> 8), static_cast<uint8_t>(invokeId)};
    out = EncodeBytes(out, end, kBerInteger, id, 2);
  }
  encoder->position = out;
  encoder->invokeId = static_cast<uint16_t>(invokeId);
  return out;
}

bool ValidIndex(uint16_t index) { return index < kOperationCount; }

}  // namespace

uint8_t* BeginComponent(FacilityEncoder* encoder, uint16_t index, uint8_t tag, uint16_t invokeId,
                        uint8_t interpretation) {
  if (!ValidIndex(index)) {
    *encoder = FacilityEncoder();
    return nullptr;
  }
  return StartComponent(encoder, OperationTable[index].profile, NeedsNetworkExtension(index), tag,
                        tag == kTagInvoke ? interpretation : -1, invokeId);
}

uint8_t* EncodeOperation(FacilityEncoder* encoder, uint16_t index) {
  if (!ValidIndex(index)) {
    encoder->position = nullptr;
    return nullptr;
  }
  const OperationEntry& entry = OperationTable[index];
  encoder->position = CopyBytes(encoder->position, encoder->End(), entry.value, entry.length);
  // The profile follows the operation value, but the extension was already decided by the index
  // given to BeginComponent. Both calls should therefore get the same index.
  FacilityBuffer::Data()[3] = entry.profile;
  return encoder->position;
}

uint8_t* BeginInvoke(FacilityEncoder* encoder, uint16_t index, uint8_t interpretation) {
  // The new id is drawn before the index is checked, so a refused index uses one up too.
  if (BeginComponent(encoder, index, kTagInvoke, NextInvokeId(), interpretation) == nullptr) return nullptr;
  encoder->depth = 0;
  return EncodeOperation(encoder, index);
}

uint8_t* BeginReturnResult(FacilityEncoder* encoder, uint16_t index, uint16_t invokeId) {
  if (BeginComponent(encoder, index, kTagReturnResult, invokeId, 0) == nullptr) return nullptr;
  // The SEQUENCE stays open so that the caller can append result data to it; FinishEncoder closes
  // it.
  encoder->Open(kBerSequence);
  return EncodeOperation(encoder, index);
}

const uint8_t* FinishFacility(uint8_t* end) {
  uint8_t* buffer = FacilityBuffer::Data();
  if (end == nullptr || end > FacilityBuffer::End() || end < buffer + 6) {
    FacilityBuffer::SetOverflowed(true);
    buffer[0] = 0;
    return nullptr;
  }
  uint8_t* component = buffer + 4;
  // Only the end is passed in, so the component is found again by the tags StartComponent may have
  // put before it: 8 octets of extension, then 3 of interpretation.
  if (*component == kTagNetworkFacilityExtension) component += sizeof kNetworkExtension;
  if (*component == kTagInterpretation) component += 3;
  // If end lies before component + 2 this wraps to a huge value, which is why the result is tested
  // below before it is used.
  const size_t componentLength = static_cast<size_t>(end - component - 2);
  const size_t elementLength = static_cast<size_t>(end - (buffer + 3));
  // The 127 limit applies to the component only. The element's own length is no BER length and may
  // be larger: 1 + 8 + 3 + 2 + 127 = 141 with both leading elements.
  if (end < component + 2 || componentLength > kMaxBerLength || elementLength + 2 > FacilityBuffer::kSize - 1) {
    FacilityBuffer::SetOverflowed(true);
    buffer[0] = 0;
    return nullptr;
  }
  // An invoke of index 11 with id 1 ends up as 0B 1C 09 91 A1 06 02 01 01 02 01 03: 6 octets in
  // the component, 9 in the element, 11 in the struct.
  component[1] = static_cast<uint8_t>(componentLength);
  buffer[2] = static_cast<uint8_t>(elementLength);
  buffer[0] = static_cast<uint8_t>(elementLength + 2);
  FacilityBuffer::SetOverflowed(false);
  return buffer;
}

const uint8_t* FinishEncoder(FacilityEncoder* encoder) {
  // Must come before position is read, since closing a level that is too long sets it to null.
  encoder->PopAll();
  return FinishFacility(encoder->position);
}

const uint8_t* EncodeInvokeNoArgument(uint16_t index) {
  FacilityEncoder encoder;
  // The result can be ignored because a failure stays in the encoder's position, which
  // FinishEncoder examines.
  BeginInvoke(&encoder, index, 0);
  return FinishEncoder(&encoder);
}

namespace {

const uint8_t* ResultOrError(uint8_t profile, bool extension, int32_t invokeId, uint32_t errorValue) {
  FacilityEncoder encoder;
  StartComponent(&encoder, profile, extension, errorValue ? kTagReturnError : kTagReturnResult, -1, invokeId);
  // A result without data is the invoke id alone: a NULL behind it is no
  // part of a return result, and decoders (tshark among them) call that
  // malformed.
  if (errorValue) encoder.position = EncodeInteger(encoder.position, encoder.End(), errorValue);
  return FinishEncoder(&encoder);
}

}  // namespace

const uint8_t* EncodeResultOrError(const ComponentIterator& iterator, uint32_t errorValue) {
  return ResultOrError(iterator.Profile(), iterator.extension != 0, static_cast<uint16_t>(iterator.invokeId),
                       errorValue);
}

const uint8_t* EncodeResultOrErrorFor(uint16_t index, uint16_t invokeId, uint32_t errorValue) {
  // Returns before StartComponent, so the shared buffer and the overflow flag keep the state of
  // the previous build.
  if (!ValidIndex(index)) return nullptr;
  return ResultOrError(OperationTable[index].profile, NeedsNetworkExtension(index), invokeId, errorValue);
}

const uint8_t* EncodeReject(const ComponentIterator& iterator, uint8_t problemValue, uint8_t problemTag) {
  FacilityEncoder encoder;
  StartComponent(&encoder, iterator.Profile(), iterator.extension != 0, kTagReject, -1,
                 iterator.invokeId < 0 ? -1 : static_cast<uint16_t>(iterator.invokeId));
  // With id 5, tag 0x81 and value 2 the component is A4 06 02 01 05 81 01 02, which TakeComponent
  // reads back as code 0x3702.
  encoder.position = EncodeByte(encoder.position, encoder.End(), problemTag, problemValue);
  return FinishEncoder(&encoder);
}

XString MakeCapiStruct(const uint8_t* contents, size_t length) {
  // Leaves room for the longest head. Contents that are too long give an empty string, whereas
  // empty contents give a struct of one 0 octet.
  if (length > XString::kMaxLength - 3) return XString();
  XString out;
  if (length <= 254) {
    const uint8_t head = static_cast<uint8_t>(length);
    out.AssignBytes(&head, 1);
  } else {
    // 0xFF announces the long form, so 255 cannot be a one-octet length. The 16-bit length has its
    // low octet first, unlike the BER values above: 300 gives FF 2C 01.
    const uint8_t head[3] = {0xFF, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    out.AssignBytes(head, 3);
  }
  out.Append(contents, length);
  return out;
}

XString MakeCapiStruct(const XString& contents) { return MakeCapiStruct(contents.Data(), contents.Length()); }

}  // namespace morvane
