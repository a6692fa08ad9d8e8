// The information-element toolkit of layer 3: how every protocol object of
// the signalling (the DSS1 and 1TR6 dispatchers and calls, the facility
// codec, the call-parameter records, the SIP calls) reads and writes the
// elements of Q.931-style messages.
//
// An element area is the part of a message behind the message type: a run
// of elements, each either a single octet (bit 8 set: Sending complete 0xA1,
// More data 0xA0, ...) or an identifier below 0x80, one length octet L and L
// content octets. Shift octets switch the codeset of the elements that
// follow: 0x90 | n locks codeset n for the rest of the area, 0x98 | n
// applies codeset n to the next element only. Elements are named by their
// key, codeset << 8 | identifier (a single-octet element by its whole octet),
// messages by protocol discriminator << 8 | message type.
//
// Every reader stops at the end of the area it is given: an element whose
// length runs past the end is never read, and nothing behind the end is
// touched. Contents travel as XStrings (the octets behind the length octet);
// "struct form" is a length octet followed by the contents, as FindIE points
// at it and as the fixed templates of the calls are written.
//
// Nothing here takes a lock of its own or allocates anything but strings.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "morvane/capi/callparams.h"
#include "morvane/orlune/xstring.h"

namespace morvane {

// ---------------------------------------------------------------------------
// Keys

inline constexpr uint8_t kProtocolDss1 = 0x08;
inline constexpr uint8_t kProtocol1tr6 = 0x40;
inline constexpr uint8_t kProtocol1tr6Network = 0x41;

constexpr uint16_t MessageKey(uint8_t discriminator, uint8_t messageType) {
  return static_cast<uint16_t>(discriminator << 8 | messageType);
}
constexpr uint16_t ElementKey(uint8_t codeset, uint8_t identifier) {
  return static_cast<uint16_t>((codeset & 7) << 8 | identifier);
}
constexpr uint8_t KeyCodeset(uint16_t key) { return static_cast<uint8_t>(key >> 8); }
constexpr uint8_t KeyIdentifier(uint16_t key) { return static_cast<uint8_t>(key); }

inline constexpr uint8_t kLockingShift = 0x90;     // | codeset
inline constexpr uint8_t kNonLockingShift = 0x98;  // | codeset
constexpr bool IsLockingShift(uint8_t octet) { return (octet & 0xF8) == kLockingShift; }
constexpr bool IsNonLockingShift(uint8_t octet) { return (octet & 0xF8) == kNonLockingShift; }
constexpr bool IsShift(uint8_t octet) { return (octet & 0xF0) == kLockingShift; }

// Elements the toolkit itself knows.
inline constexpr uint16_t kIeBearerCapability = 0x04;
inline constexpr uint16_t kIeCause = 0x08;
inline constexpr uint16_t kIeCallState = 0x14;
inline constexpr uint16_t kIeChannelId = 0x18;
inline constexpr uint16_t kIeSendingComplete = 0xA1;

// Contents cannot be longer than one length octet can say.
inline constexpr size_t kMaxElementContents = 255;

// ---------------------------------------------------------------------------
// The walk

// One element as the walk met it. For a single-octet element `at` is the
// octet and `contents` is null; for a variable-length element `at` is its
// identifier octet, `contents` the first content octet and `length` L.
struct ElementView {
  uint16_t key = 0;
  bool singleOctet = false;
  bool nonLocking = false;  // its codeset came from a non-locking shift
  const uint8_t* at = nullptr;
  const uint8_t* contents = nullptr;
  size_t length = 0;

  // The length octet, the element in struct form (null for a single octet).
  const uint8_t* Struct() const { return singleOctet ? nullptr : at + 1; }
  // Octets the element takes in the area.
  size_t Size() const { return singleOctet ? 1 : length + 2; }
};

// Walks an element area in order, tracking the codeset: shifts are consumed,
// every complete element is handed out. A variable-length element whose
// length octet or contents lie past the end ends the walk (Truncated()).
class ElementWalker {
 public:
  ElementWalker(const uint8_t* area, size_t length) : area_(area), length_(area ? length : 0) {}

  // Inline: every look-up of the layer walks with it, and the walk of a
  // short area costs less than the call and the copy of a view.
  inline bool Next(ElementView* element);
  // Octets from the area's start up to the end of the last element handed
  // out, shifts between elements included.
  size_t Walked() const { return walked_; }
  bool Truncated() const { return truncated_; }

 private:
  const uint8_t* area_;
  size_t length_;
  size_t position_ = 0;
  size_t walked_ = 0;
  uint8_t codeset_ = 0;
  int saved_ = -1;  // the codeset a non-locking shift will restore
  bool truncated_ = false;
};

inline bool ElementWalker::Next(ElementView* element) {
  while (position_ < length_) {
    const uint8_t octet = area_[position_];
    if (IsShift(octet)) {
      // A second non-locking shift before the element still returns to the
      // codeset in force before the first.
      if (IsNonLockingShift(octet) && saved_ < 0) saved_ = codeset_;
      codeset_ = octet & 7;
      ++position_;
      continue;
    }
    const bool singleOctet = (octet & 0x80) != 0;
    size_t length = 0;
    if (!singleOctet) {
      const size_t remaining = length_ - position_;
      if (remaining < 2 || remaining - 2 < area_[position_ + 1]) {
        truncated_ = true;
        length_ = position_;  // nothing more is handed out
        return false;
      }
      length = area_[position_ + 1];
    }
    element->key = static_cast<uint16_t>(codeset_ << 8 | octet);
    element->singleOctet = singleOctet;
    element->nonLocking = saved_ >= 0;
    element->at = area_ + position_;
    element->contents = singleOctet ? nullptr : element->at + 2;
    element->length = length;
    position_ += singleOctet ? 1 : length + 2;
    if (saved_ >= 0) {
      codeset_ = static_cast<uint8_t>(saved_);
      saved_ = -1;
    }
    walked_ = position_;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Finding, extracting, building, replacing

// The length octet of the first complete variable-length element with the
// key, or the octet of a single-octet element with the key; null when absent
// or when the area is null.
const uint8_t* FindIE(const uint8_t* area, size_t length, uint16_t key);
// The first element of each of a few keys of codeset 0, found in one walk
// instead of one walk per key: a received SETUP is read for a dozen.
template <uint16_t... Keys>
class FirstElements {
 public:
  FirstElements(const uint8_t* area, size_t length) : area_(area), length_(length) {
    size_t missing = sizeof...(Keys);
    ElementWalker walker(area, length);
    ElementView element;
    while (missing != 0 && walker.Next(&element)) {
      const uint8_t slot = element.key < kSlots.size() ? kSlots[element.key] : 0;
      if (slot == 0 || found_[slot - 1] != nullptr) continue;
      found_[slot - 1] = element.singleOctet ? element.at : element.at + 1;
      --missing;
    }
  }
  // FindIE(area, length, key): from the walk for one of the keys, by a walk
  // of its own for any other.
  const uint8_t* Find(uint16_t key) const {
    const uint8_t slot = key < kSlots.size() ? kSlots[key] : 0;
    return slot != 0 ? found_[slot - 1] : FindIE(area_, length_, key);
  }
  const uint8_t* Area() const { return area_; }
  size_t Length() const { return length_; }

 private:
  static_assert(((Keys < 0x100) && ...), "keys of codeset 0");
  // Slot + 1 of each identifier looked for, 0 for the others.
  static constexpr std::array<uint8_t, 0x100> kSlots = [] {
    std::array<uint8_t, 0x100> slots{};
    uint8_t next = 1;
    ((slots[Keys] = slots[Keys] != 0 ? slots[Keys] : next++), ...);
    return slots;
  }();

  const uint8_t* area_;
  size_t length_;
  const uint8_t* found_[sizeof...(Keys)] = {};
};
// Every complete variable-length element with the key, each rebuilt by
// MakeIE, in area order; for a single-octet element its one octet.
XString GetIE(const uint8_t* area, size_t length, uint16_t key);
// The encoded element: for a key of another codeset a locking shift to it
// first, then identifier, length and contents. Empty contents give the empty
// string, and so do contents of more than 255 octets, which no length octet
// can carry.
XString MakeIE(uint16_t key, const XString& contents);
XString MakeIE(uint16_t key, const uint8_t* contents, size_t length);
// An area of elements put together from pieces in one copy: the header of
// each element is kept here, its contents only pointed at, so a message of
// many elements costs one string instead of one per element and one per
// join. The bytes are those MakeIE and Join give for the same pieces; the
// pieces must stay alive until Take.
class ElementGather {
 public:
  // Bytes already in element form (a header, an area), as they are.
  void Bytes(const uint8_t* bytes, size_t length);
  void Bytes(const XString& bytes) { Bytes(bytes.Data(), bytes.Length()); }
  // The element MakeIE(key, contents) would build; nothing where it builds
  // the empty string.
  void Element(uint16_t key, const XString& contents);
  XString Take() const;

 private:
  // More pieces than any message built this way has (a SETUP about 20).
  static constexpr size_t kMaxPieces = 32;
  struct Piece {
    const uint8_t* data;
    uint16_t length;
    uint8_t header[3];
    uint8_t headerLength;
  };
  void Add(const Piece& piece);

  Piece pieces_[kMaxPieces];
  size_t count_ = 0;
};
// The area with every element of the key removed and MakeIE(key, contents)
// inserted before the first variable-length element whose key is not below
// it (at the end when there is none). Every other element keeps its codeset:
// shifts are written again where an element needs one. Empty contents only
// remove; contents of more than 255 octets leave the area as it is.
XString ReplaceIE(const uint8_t* area, size_t length, uint16_t key, const XString& contents);

// Octet n (3 = the first content octet) of an element in struct form, the
// i-th of its octet group (0 = the octet itself, 1 = "a", ...): an octet with
// bit 8 set ends a group. The default when the element is null or the octet
// is not there.
uint8_t IEOctet(const uint8_t* elementStruct, unsigned octet, unsigned index, uint8_t defaultOctet);

// The length of the leading part of the area that holds only complete
// elements (the part a dispatcher hands on).
size_t TruncateElements(const uint8_t* area, size_t length);
// False when a codeset-0 element with an identifier 0x01-0x0F is present
// that the driver does not understand (all but bearer capability and cause).
bool CheckComprehension(const uint8_t* area, size_t length);
// The Call state value, or 255 when the element is absent, empty or not of
// the ITU coding.
uint8_t GetCallState(const uint8_t* area, size_t length);

// ---------------------------------------------------------------------------
// Fixed templates

// Templates of fixed messages and elements are constant CAPI structs (length
// octet, then the bytes). A message is always built on a copy: nothing is
// ever written into the template itself, which every call shares.
XString CopyTemplate(const uint8_t* templateStruct);
// A copy of a message template (message type, then elements) whose first
// Cause element carries the cause octet of `cause` (a CAPI cause 0x34xx: its
// low octet, with the extension bit set). A template without a complete
// Cause element is copied unchanged.
XString TemplateWithCause(const uint8_t* templateStruct, uint16_t cause);
// The Cause element {0x08, 2, coding octet, cause octet}.
XString MakeCauseIE(uint8_t codingOctet, uint16_t cause);

// ---------------------------------------------------------------------------
// Numbers

// Number element contents (called, calling, connected, redirecting numbers):
// octet 3 type of number (bits 5-7) and numbering plan, octet 3a when bit 8
// of octet 3 is clear (presentation, screening), then IA5 digits; 0x40
// separates the host part of a SIP number.

// The octets after octet group 3; empty when no octet has bit 8 set.
XString NumberDigits(const XString& number);
XString NumberDigits(const uint8_t* number, size_t length);
// The digits with the prefix their type of number asks for: "00"
// international (1), "0" national (2).
XString NumberToDialString(const XString& number);
XString NumberToDialString(const uint8_t* number, size_t length);
// CAPI facility party number contents {0x01, octet 3 without bit 8, octet 3a
// or 0x80, digits}; 0x01 0x00 0x80 for an empty number.
XString NumberToFacilityParty(const XString& number);
// Octet group 3, then only the dialable characters ('0'-'9', '*', '#') of the
// rest up to a 0x40: what a line with FilterNumbers sends.
XString FilterNumber(const XString& number);

// The decoded records of the facility codec that numbers convert to. Every
// record starts with its decoded flag; optional parts have a present flag.
struct OptionalInteger {
  int32_t decoded = 0;
  int32_t present = 0;
  int32_t value = 0;
};
struct StringField {
  int32_t decoded = 0;
  XString string;
};
struct PartyNumberRecord {
  enum Kind : int32_t { kUnknown = 0, kPublic = 1, kData = 3, kTelex = 4, kPrivate = 5, kNationalStandard = 8 };
  int32_t decoded = 0;
  int32_t kind = kUnknown;
  OptionalInteger typeOfNumber;
  OptionalInteger screening;
  OptionalInteger presentation;
  StringField digits;  // digits.decoded: the digits are present
};

// The record in which a call keeps the number of one party for the
// supplementary services and the B channel's trace addresses: the decoded
// number and how it was split (host part of a SIP number).
struct PresentedNumber {
  PartyNumberRecord number;
  PartyRecord party;  // numberType 4, everything else empty or 0

  void Init() { *this = PresentedNumber(); }
  void Free() { Init(); }
};

// Fills the record from number element contents: kind by numbering plan
// (1, 3, 4, 8 as they are, 9 private, others unknown), type of number, and
// from octet 3a screening and presentation (0 without 3a); every part
// present.
void NumberElementToPartyNumber(PartyNumberRecord* record, const uint8_t* number, size_t length);
// The digits with "00" (type 1) or "0" (type 2) in front; empty without
// digits.
XString PartyNumberToDialString(const PartyNumberRecord& record);
// Appends the dialable characters behind octet group 3 (up to a 0x40) to
// the record's digits and marks them present.
void AppendDialDigits(PresentedNumber* record, const XString& number);
// The number decoded from the element, the split from the party record.
void SetPresentedNumber(PresentedNumber* record, const XString& number, const PartyRecord& party);
void SetPresentedNumber(PresentedNumber* record, const uint8_t* number, size_t length, const PartyRecord& party);
// The same with the fixed split of a plain number (no host, filled).
void SetPresentedNumberPlain(PresentedNumber* record, const XString& number);
// An already decoded number and the split from the party record.
void SetPresentedNumberFrom(PresentedNumber* record, const PartyNumberRecord& number, const PartyRecord& party);

// ---------------------------------------------------------------------------
// Channel identification (DSS1 element 0x18)

inline constexpr uint16_t kNoChannelNumber = 0xFFFF;

// The contents for a call's channel: `channel` kNoChannelNumber for none;
// `primaryRate` is the line's BChanIE option, `channelNumber` the number the
// line gives the channel there (Controller::ChannelToNumber).
//   no channel:  {0xA0} primary rate, {0x80} basic rate
//   basic rate:  {0x88 | channel}  exclusive
//   primary:     {0xA9, 0x83, channelNumber | 0x80}  exclusive
XString BuildChannelIdContents(uint16_t channel, bool primaryRate, uint16_t channelNumber);
// The same contents written into `out`; the result is their length (1 or 3).
inline constexpr size_t kMaxChannelIdContents = 3;
size_t WriteChannelIdContents(uint16_t channel, bool primaryRate, uint16_t channelNumber,
                              uint8_t (&out)[kMaxChannelIdContents]);

// What a received channel identification asks for.
struct ChannelSelection {
  enum Kind { kNothing, kAny, kIndicated };
  Kind kind = kNothing;
  uint16_t number = 0;  // kIndicated: the channel number as the peer gives it
  bool exclusive = false;
};
// Nothing for absent or empty contents or selection 0; selection 3 any
// channel; 1 and 2 the channel of octet 3.3 (contents of 3 octets) or of the
// selection bits.
ChannelSelection InterpretChannelId(const uint8_t* contents, size_t length);
// The channel number alone (octet 3.3 & 0x7F with 3 octets, else octet 3 & 3).
uint16_t ChannelIdNumber(const uint8_t* contents, size_t length);

}  // namespace morvane
