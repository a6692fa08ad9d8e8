// The facility codec: supplementary-service operations as ROSE components
// inside Facility information elements (element 0x1C), and back.
//
// A Facility element as the codec reads it starts with its length octet L;
// content octet 1 is the protocol profile (0x91 remote operations, 0x9F
// networking extensions), then BER elements {tag, one length octet,
// contents}: components (invoke 0xA1, return result 0xA2, return error
// 0xA3, reject 0xA4), the QSIG network facility extension 0xAA and the
// interpretation 0x8B.
//
// Only short-form lengths (below 128) are produced or read. Every reader
// stops at the end of the element it is given; a component whose lengths
// do not nest inside its element (long or indefinite forms, an inner length
// past its parent, more than 8 levels, an invoke id of 0 or more than 2
// octets) is passed over as if it were not there.
//
// Operations are named by their index in OperationTable (0-82). The QSIG
// operations exist twice: 47-64 as object identifiers (profile 0x91, sent
// with the network facility extension), 65-82 as local values (profile
// 0x9F); index i and i + 18 are the same operation.
//
// Builders write into the one shared FacilityBuffer and return a pointer to
// it: a CAPI struct holding the complete element (octet 0 the length of
// what follows, octet 1 0x1C, octet 2 the element length, octet 3 the
// profile ...), valid until the next build. A build that would need a BER
// length above 127 or more than the buffer's 192 octets fails: it returns
// null and leaves nothing to send (the caller answers INFO_ILLEGAL_PARAMETER).
//
// The codec keeps no per-call state; it runs on WorkerThread under
// DriverLock like its callers (the buffer and the invoke-id counter are
// shared by them all).
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/xstring.h"
#include "morvane/signalling/ie.h"

namespace morvane {

// ---------------------------------------------------------------------------
// Constants

inline constexpr uint8_t kFacilityIdentifier = 0x1C;
inline constexpr uint8_t kProfileRemoteOperations = 0x91;
inline constexpr uint8_t kProfileNetworkingExtensions = 0x9F;

inline constexpr uint8_t kTagInvoke = 0xA1;
inline constexpr uint8_t kTagReturnResult = 0xA2;
inline constexpr uint8_t kTagReturnError = 0xA3;
inline constexpr uint8_t kTagReject = 0xA4;
inline constexpr uint8_t kTagNetworkFacilityExtension = 0xAA;
inline constexpr uint8_t kTagInterpretation = 0x8B;

inline constexpr uint8_t kBerInteger = 0x02;
inline constexpr uint8_t kBerNull = 0x05;
inline constexpr uint8_t kBerObjectIdentifier = 0x06;
inline constexpr uint8_t kBerEnumerated = 0x0A;
inline constexpr uint8_t kBerSequence = 0x30;
inline constexpr uint8_t kBerSet = 0x31;

// The largest length a single (short-form) length octet carries.
inline constexpr size_t kMaxBerLength = 127;
// Levels of constructed elements a received component may nest.
inline constexpr int kMaxBerDepth = 8;

// Supplementary Service Info codes of received errors and rejects: the
// low octet is the error value, resp. the problem value.
inline constexpr uint16_t kReturnErrorCode = 0x3600;
inline constexpr uint16_t kRejectCode = 0x3700;

// ---------------------------------------------------------------------------
// Operation table

inline constexpr size_t kOperationCount = 83;
inline constexpr uint16_t kNoOperation = 0xFFFF;
// The QSIG operations: object-identifier coding and its local-value twin.
inline constexpr uint16_t kFirstQsigOperation = 47;
inline constexpr uint16_t kLastQsigOperation = 64;
inline constexpr uint16_t kQsigLocalOffset = 18;

// One entry: profile and the operation value as a complete BER element.
struct OperationEntry {
  uint8_t profile;
  uint8_t length;
  uint8_t value[12];
};
// All 83 entries, their positions the operation indices.
extern const OperationEntry OperationTable[kOperationCount];

// True for the entries that travel with the network facility extension:
// the QSIG operations in object-identifier coding (47-64, profile 0x91).
constexpr bool NeedsNetworkExtension(uint16_t index) {
  return index >= kFirstQsigOperation && index <= kLastQsigOperation;
}

// The index a QSIG line sends: from 47 on, index + 18 when QSIGStandard
// (line option 'P') is 1 (ISO) or 4 (ECMAV2); otherwise unchanged.
uint16_t MapOperationIndex(uint16_t index, int qsigStandard);

// The index of the operation value at `value` (a complete BER element that
// ends before `end`) among the entries of `profile`; kNoOperation when none.
uint16_t LookupOperation(uint8_t profile, const uint8_t* value, const uint8_t* end);

// ---------------------------------------------------------------------------
// BER reading

// One element {tag, length octet, contents} as read at a position.
struct BerElement {
  uint8_t tag = 0;
  const uint8_t* contents = nullptr;
  size_t length = 0;
  const uint8_t* end = nullptr;  // behind the contents
};
// False when no complete short-form element starts at `at` before `end`
// (nothing there, a long or indefinite length, contents past the end).
bool ReadBerElement(const uint8_t* at, const uint8_t* end, BerElement* element);
// True when every element from `at` to `end` is complete and every
// constructed one (tag bit 0x20) holds such elements, at most `depth`
// levels deep.
bool CheckBerStructure(const uint8_t* at, const uint8_t* end, int depth = kMaxBerDepth);
// Big-endian value of the contents, without sign.
uint32_t BerUnsigned(const BerElement& element);

// ---------------------------------------------------------------------------
// Facility element readers (element: the length octet, then the contents;
// nothing behind element + 1 + L is read)

// The first component (tag 0xA1-0xA4) among the contents, or null.
const uint8_t* FindComponent(const uint8_t* element);
// The operation index of the first component: its operation value (behind
// the invoke id) looked up among the entries of the element's profile;
// kNoOperation when there is none.
uint16_t GetOperationIndex(const uint8_t* element);
// The invoke id of the first component that is long enough to hold one;
// 0xFFFF when none (or an id longer than 2 octets), 0 for an empty id.
uint16_t GetInvokeId(const uint8_t* element);

// Walks the components of one Facility element or of the consecutive
// Facility elements of a message.
struct ComponentIterator {
  const uint8_t* element = nullptr;      // profile octet of the current element
  const uint8_t* component = nullptr;    // current component (its tag)
  const uint8_t* nextElement = nullptr;  // identifier octet behind the current element
  const uint8_t* messageEnd = nullptr;
  uint8_t componentTag = 0;
  const uint8_t* elementEnd = nullptr;
  const uint8_t* argument = nullptr;      // behind the invoke id, for an invoke behind the operation value
  const uint8_t* componentEnd = nullptr;
  int16_t operationIndex = -1;           // invokes: -1 when the value is unknown
  int16_t invokeId = 0;                  // -1 for the NULL id of a reject
  uint16_t code = 0;                     // 0x36xx return error, 0x37xx reject
  uint8_t interpretation = 0;
  uint8_t extension = 0;                 // the element carried a network facility extension

  // One element (length octet first), at most `available` octets readable.
  static void Init(ComponentIterator* iterator, const uint8_t* element, size_t available);
  static void Init(ComponentIterator* iterator, const uint8_t* element);
  // All Facility elements of an element area that follow each other
  // directly, from the first one FindIE finds.
  static void InitOnMessage(ComponentIterator* iterator, const uint8_t* area, size_t length);
  // The same when the first Facility element of the area is known already
  // (its length octet; null: the area has none).
  static void InitOnFacility(ComponentIterator* iterator, const uint8_t* facility, const uint8_t* area,
                             size_t length);
  // The next well-formed component: true, or false when there is none.
  static bool Next(ComponentIterator* iterator);

  bool Init(const uint8_t* e, size_t available) {
    Init(this, e, available);
    return element != nullptr || nextElement != nullptr;
  }
  bool Next() { return Next(this); }

  // The profile octet of the current element.
  uint8_t Profile() const { return element ? *element : 0; }
  // A return result's data: the operation index in its SEQUENCE and the
  // area behind the operation value, up to the end of the SEQUENCE (never
  // past the component). False when the result carries none.
  bool ResultData(uint16_t* index, const uint8_t** begin, const uint8_t** end) const;
  // The argument area [argument, componentEnd).
  size_t ArgumentLength() const { return argument && componentEnd > argument ? size_t(componentEnd - argument) : 0; }
};

// The first component of an invoke of `index` (or, for an index of 47 on,
// of its local-value twin index + 18) among the Facility elements of an
// element area; null when none. The iterator form leaves the iterator on
// that component.
const uint8_t* FindInvokeInMessage(const uint8_t* area, size_t length, uint16_t index);
bool FindInvokeInMessage(ComponentIterator* iterator, const uint8_t* area, size_t length, uint16_t index);

// ---------------------------------------------------------------------------
// FacilityBuffer

class FacilityBuffer {
 public:
  static constexpr size_t kSize = 192;
  static uint8_t* Data();
  static const uint8_t* End() { return Data() + kSize; }
  // The element as a string (octets 1 on), empty after a failed build.
  static XString Element(const uint8_t* built);
  // True when the last build failed because it did not fit.
  static bool Overflowed();
  static void SetOverflowed(bool overflowed);
};

// ---------------------------------------------------------------------------
// BER writing. Each primitive writes at `out` and returns the position
// behind, or null (and writes nothing) when `out` is null, the element
// would pass `end`, or its length would exceed 127. A chain of writes thus
// needs one check at its end.

uint8_t* EncodeInteger(uint8_t* out, const uint8_t* end, uint32_t value, uint8_t tag = kBerInteger);
uint8_t* EncodeEmpty(uint8_t* out, const uint8_t* end, uint8_t tag);
uint8_t* EncodeByte(uint8_t* out, const uint8_t* end, uint8_t tag, uint8_t value);
uint8_t* EncodeBytes(uint8_t* out, const uint8_t* end, uint8_t tag, const uint8_t* bytes, size_t n);
uint8_t* CopyBytes(uint8_t* out, const uint8_t* end, const uint8_t* bytes, size_t n);
// Nothing when the field is not decoded; else tag, length, the string.
uint8_t* EncodeStringField(const StringField& field, uint8_t* out, const uint8_t* end, uint8_t tag);

// A builder's working record over the FacilityBuffer.
struct FacilityEncoder {
  uint8_t* position = nullptr;  // null once a write failed
  uint8_t* stack[kMaxBerDepth] = {};
  uint16_t depth = 0;
  uint16_t invokeId = 0;

  const uint8_t* End() const { return FacilityBuffer::End(); }
  // Opens a constructed element: its tag, a length octet patched by Pop.
  void Open(uint8_t tag);
  // Closes the innermost open element (fails when its length is above 127).
  void Pop();
  void PopAll();
  bool Failed() const { return position == nullptr; }
};

// The invoke id of a new invoke: 1..127, then 0 when the counter passes a
// multiple of 128.
uint16_t NextInvokeId();
// Sets the counter (tests, and a restart of the line).
void SetInvokeIdCounter(uint16_t value);

// Starts a component of `index`: profile, the network facility extension
// for 47-64 and, for an invoke, the interpretation element; then the
// component tag, its length octet and the invoke id (1 octet below 128,
// else 2). Returns the encoder's position.
uint8_t* BeginComponent(FacilityEncoder* encoder, uint16_t index, uint8_t tag, uint16_t invokeId, uint8_t interpretation);
// Appends the entry's operation value and sets the profile octet from it.
uint8_t* EncodeOperation(FacilityEncoder* encoder, uint16_t index);
// An invoke with a new invoke id and its operation value; the length stack
// emptied.
uint8_t* BeginInvoke(FacilityEncoder* encoder, uint16_t index, uint8_t interpretation);
// A return result: tag 0xA2, the invoke id, an open SEQUENCE, the operation
// value.
uint8_t* BeginReturnResult(FacilityEncoder* encoder, uint16_t index, uint16_t invokeId);
// Closes the build at `end` (component, element and total lengths): the
// FacilityBuffer, or null when the build failed or a length would pass 127.
const uint8_t* FinishFacility(uint8_t* end);
// Pops every open length and finishes: what every builder ends with.
const uint8_t* FinishEncoder(FacilityEncoder* encoder);

// An invoke without argument.
const uint8_t* EncodeInvokeNoArgument(uint16_t index);
// Answers a received invoke: error value 0 a return result {invoke id}
// (no result data), else a return error {invoke id, INTEGER error value}; profile and
// extension as the iterator saw them.
const uint8_t* EncodeResultOrError(const ComponentIterator& iterator, uint32_t errorValue);
// The same for an operation given by index (extension for 47-64).
const uint8_t* EncodeResultOrErrorFor(uint16_t index, uint16_t invokeId, uint32_t errorValue);
// A reject {invoke id, problem tag, 1, problem value}.
const uint8_t* EncodeReject(const ComponentIterator& iterator, uint8_t problemValue, uint8_t problemTag);

// A CAPI struct of `contents`: one length octet up to 254 octets, else
// 0xFF and a 16-bit length (what a list of results is handed on in).
XString MakeCapiStruct(const uint8_t* contents, size_t length);
XString MakeCapiStruct(const XString& contents);

}  // namespace morvane
