#include "morvane/signalling/ie.h"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {

constexpr uint8_t kExtension = 0x80;
constexpr uint8_t kHostSeparator = 0x40;

bool IsDialable(uint8_t octet) { return (octet >= '0' && octet <= '9') || octet == '*' || octet == '#'; }

// The offset behind octet group 3 of number contents: behind the first
// octet with bit 8 set, or the length when there is none.
size_t DigitsOffset(const uint8_t* number, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (number[i] & kExtension) return i + 1;
  }
  return length;
}

const char* TypeOfNumberPrefix(unsigned typeOfNumber) {
  switch (typeOfNumber) {
    case 1: return "00";  // international
    case 2: return "0";   // national
    default: return "";
  }
}

// Octets gathered on the stack and handed to a string in runs, so that a
// string built octet by octet grows once per run rather than once per octet
// (each growth of a string is a new buffer of exactly the new size).
class OctetRun {
 public:
  explicit OctetRun(XString* out) : out_(out) {}
  ~OctetRun() { Flush(); }
  OctetRun(const OctetRun&) = delete;
  OctetRun& operator=(const OctetRun&) = delete;

  void Add(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) Add(bytes[i]);
  }
  void Add(uint8_t octet) {
    if (used_ == sizeof run_) Flush();
    run_[used_++] = octet;
  }
  // The dialable octets behind octet group 3, up to a host separator.
  void AddDialable(const uint8_t* number, size_t from, size_t length) {
    for (size_t i = from; i < length && number[i] != kHostSeparator; ++i) {
      if (IsDialable(number[i])) Add(number[i]);
    }
  }

 private:
  void Flush() {
    if (used_ != 0 && !out_->Append(run_, used_)) {
      // Refused as a whole (too long, or no memory): the string takes
      // what it can octet by octet, as it would have without the run.
      for (size_t i = 0; i < used_; ++i) out_->Append(run_ + i, 1);
    }
    used_ = 0;
  }

  XString* out_;
  uint8_t run_[256];
  size_t used_ = 0;
};

XString PrefixedDigits(unsigned typeOfNumber, const uint8_t* digits, size_t length) {
  if (length == 0) return XString();
  const char* prefix = TypeOfNumberPrefix(typeOfNumber);
  const size_t prefixLength = std::strlen(prefix);
  // Digits that do not fit behind the prefix are left out whole.
  if (prefixLength + length > XString::kMaxLength) return XString::FromBytes(prefix, prefixLength);
  XString dial;
  {
    OctetRun run(&dial);
    run.Add(reinterpret_cast<const uint8_t*>(prefix), prefixLength);
    run.Add(digits, length);
  }
  return dial;
}

// Writes elements into a new area while keeping each one in its codeset:
// the writer remembers the codeset its own output has locked and puts a
// shift in front of an element that needs another one.
class AreaWriter {
 public:
  void Element(uint8_t codeset, bool nonLocking, const uint8_t* bytes, size_t size) {
    if (codeset != locked_) {
      // Locking shifts only ever go up; an element of a lower codeset than
      // the one locked is carried by a non-locking shift.
      if (nonLocking || codeset < locked_) {
        Octet(static_cast<uint8_t>(kNonLockingShift | codeset));
      } else {
        Octet(static_cast<uint8_t>(kLockingShift | codeset));
        locked_ = codeset;
      }
    }
    out_.Append(bytes, size);
  }
  // A new element of the key (contents of at most 255 octets, not empty).
  void NewElement(uint16_t key, const XString& contents) {
    const uint8_t header[2] = {KeyIdentifier(key), static_cast<uint8_t>(contents.Length())};
    Element(KeyCodeset(key), false, header, sizeof header);
    out_.Append(contents.Data(), contents.Length());
  }
  XString Take() { return out_; }

 private:
  void Octet(uint8_t octet) { out_.Append(&octet, 1); }

  XString out_;
  uint8_t locked_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Finding, extracting, building, replacing

const uint8_t* FindIE(const uint8_t* area, size_t length, uint16_t key) {
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    if (element.key == key) return element.singleOctet ? element.at : element.at + 1;
  }
  return nullptr;
}

XString GetIE(const uint8_t* area, size_t length, uint16_t key) {
  XString result;
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    if (element.key != key) continue;
    if (element.singleOctet) {
      if (result.IsEmpty()) result = XString::FromBytes(element.at, 1);
      break;
    }
    const XString rebuilt = MakeIE(key, element.contents, element.length);
    result.Append(rebuilt.Data(), rebuilt.Length());
  }
  return result;
}

XString MakeIE(uint16_t key, const uint8_t* contents, size_t length) {
  if (length == 0 || length > kMaxElementContents || contents == nullptr) return XString();
  // The shift, identifier and length in front of the contents, put together
  // here so that the element is one allocation.
  uint8_t element[3 + kMaxElementContents];
  size_t size = 0;
  if (key >= 0x100) element[size++] = static_cast<uint8_t>(kLockingShift | (KeyCodeset(key) & 7));
  element[size++] = KeyIdentifier(key);
  element[size++] = static_cast<uint8_t>(length);
  std::memcpy(element + size, contents, length);
  return XString::FromBytes(element, size + length);
}

XString MakeIE(uint16_t key, const XString& contents) { return MakeIE(key, contents.Data(), contents.Length()); }

void ElementGather::Add(const Piece& piece) {
  // A message with more pieces is a fault of its builder, not of the input.
  if (count_ < kMaxPieces) pieces_[count_++] = piece;
}

void ElementGather::Bytes(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > XString::kMaxLength) return;
  Add({bytes, static_cast<uint16_t>(length), {}, 0});
}

void ElementGather::Element(uint16_t key, const XString& contents) {
  const size_t length = contents.Length();
  if (length == 0 || length > kMaxElementContents) return;
  Piece piece{contents.Data(), static_cast<uint16_t>(length), {}, 0};
  if (key >= 0x100) piece.header[piece.headerLength++] = static_cast<uint8_t>(kLockingShift | (KeyCodeset(key) & 7));
  piece.header[piece.headerLength++] = KeyIdentifier(key);
  piece.header[piece.headerLength++] = static_cast<uint8_t>(length);
  Add(piece);
}

XString ElementGather::Take() const {
  // Most messages fit the stack buffer and become one string; a larger one
  // is appended piece by piece. A piece that would make the whole longer
  // than a string can be is left out, as Join leaves it out.
  uint8_t buffer[512];
  size_t total = 0;
  for (size_t i = 0; i < count_; ++i) {
    const size_t size = pieces_[i].headerLength + pieces_[i].length;
    if (total + size <= XString::kMaxLength) total += size;
  }
  const bool onStack = total <= sizeof buffer;
  XString out;
  size_t at = 0;
  for (size_t i = 0; i < count_; ++i) {
    const Piece& piece = pieces_[i];
    if (at + piece.headerLength + piece.length > XString::kMaxLength) continue;
    if (onStack) {
      std::memcpy(buffer + at, piece.header, piece.headerLength);
      std::memcpy(buffer + at + piece.headerLength, piece.data, piece.length);
    } else {
      out.Append(piece.header, piece.headerLength);
      out.Append(piece.data, piece.length);
    }
    at += piece.headerLength + piece.length;
  }
  return onStack ? XString::FromBytes(buffer, at) : out;
}

XString ReplaceIE(const uint8_t* area, size_t length, uint16_t key, const XString& contents) {
  if (contents.Length() > kMaxElementContents) return XString::FromBytes(area, area ? length : 0);
  AreaWriter writer;
  bool inserted = contents.IsEmpty();
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    if (!element.singleOctet) {
      if (element.key == key) continue;
      if (!inserted && element.key >= key) {
        writer.NewElement(key, contents);
        inserted = true;
      }
    }
    writer.Element(KeyCodeset(element.key), element.nonLocking, element.at, element.Size());
  }
  if (!inserted) writer.NewElement(key, contents);
  return writer.Take();
}

uint8_t IEOctet(const uint8_t* elementStruct, unsigned octet, unsigned index, uint8_t defaultOctet) {
  if (elementStruct == nullptr || octet < 3) return defaultOctet;
  const size_t length = elementStruct[0];
  const uint8_t* contents = elementStruct + 1;
  size_t position = 0;
  for (unsigned group = 3; group < octet; ++group) {
    while (position < length && !(contents[position] & kExtension)) ++position;
    if (position >= length) return defaultOctet;
    ++position;
  }
  for (unsigned i = 0;; ++i, ++position) {
    if (position >= length) return defaultOctet;
    if (i == index) return contents[position];
    if (contents[position] & kExtension) return defaultOctet;
  }
}

size_t TruncateElements(const uint8_t* area, size_t length) {
  if (area == nullptr) return 0;
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
  }
  // Shifts behind the last element belong to the complete part; a
  // truncated element and everything after it do not.
  if (!walker.Truncated()) return length;
  size_t end = walker.Walked();
  while (end < length && IsShift(area[end])) ++end;
  return end;
}

bool CheckComprehension(const uint8_t* area, size_t length) {
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    if (element.singleOctet || element.key >= 0x100) continue;
    const uint8_t id = KeyIdentifier(element.key);
    if (id >= 0x01 && id <= 0x0F && id != kIeBearerCapability && id != kIeCause) return false;
  }
  return true;
}

uint8_t GetCallState(const uint8_t* area, size_t length) {
  const uint8_t* state = FindIE(area, length, kIeCallState);
  if (state == nullptr || state[0] == 0 || state[1] >= 64) return 255;
  return state[1];
}

// ---------------------------------------------------------------------------
// Fixed templates

XString CopyTemplate(const uint8_t* templateStruct) {
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  ParseCapiStruct(templateStruct, &bytes, &length);
  return XString::FromBytes(bytes, length);
}

XString TemplateWithCause(const uint8_t* templateStruct, uint16_t cause) {
  XString message = CopyTemplate(templateStruct);
  if (message.Length() < 2) return message;
  const uint8_t* area = message.Data() + 1;
  const uint8_t* found = FindIE(area, message.Length() - 1, kIeCause);
  if (found == nullptr || found[0] < 2) return message;
  // The cause octet follows the coding octet; the copy is written, never
  // the template.
  const size_t offset = static_cast<size_t>(found - message.Data()) + 2;
  *message.GetWritable(offset) = static_cast<uint8_t>(cause | kExtension);
  return message;
}

XString MakeCauseIE(uint8_t codingOctet, uint16_t cause) {
  const uint8_t element[4] = {static_cast<uint8_t>(kIeCause), 2, codingOctet, static_cast<uint8_t>(cause | kExtension)};
  return XString::FromBytes(element, sizeof element);
}

// ---------------------------------------------------------------------------
// Numbers

XString NumberDigits(const uint8_t* number, size_t length) {
  if (number == nullptr) return XString();
  const size_t start = DigitsOffset(number, length);
  return XString::FromBytes(number + start, length - start);
}

XString NumberDigits(const XString& number) { return NumberDigits(number.Data(), number.Length()); }

XString NumberToDialString(const uint8_t* number, size_t length) {
  if (number == nullptr || length == 0) return XString();
  const size_t start = DigitsOffset(number, length);
  return PrefixedDigits((number[0] >> 4) & 7, number + start, length - start);
}

XString NumberToDialString(const XString& number) { return NumberToDialString(number.Data(), number.Length()); }

XString NumberToFacilityParty(const XString& number) {
  const uint8_t* n = number.Data();
  const size_t length = number.Length();
  uint8_t header[3] = {0x01, 0x00, kExtension};
  if (length > 0) {
    header[1] = n[0] & 0x7F;
    if (!(n[0] & kExtension) && length > 1) header[2] = n[1];
  }
  XString party = XString::FromBytes(header, sizeof header);
  const size_t start = DigitsOffset(n, length);
  party.Append(n + start, length - start);
  return party;
}

XString FilterNumber(const XString& number) {
  const uint8_t* n = number.Data();
  const size_t length = number.Length();
  const size_t start = DigitsOffset(n, length);
  // Digits that are all dialable already (the usual number): nothing to
  // drop, so the number itself goes, without a copy.
  if (std::all_of(n + start, n + length, IsDialable)) return number;
  XString filtered;
  {
    OctetRun run(&filtered);
    run.Add(n, start);
    run.AddDialable(n, start, length);
  }
  return filtered;
}

void NumberElementToPartyNumber(PartyNumberRecord* record, const uint8_t* number, size_t length) {
  if (number == nullptr) length = 0;
  record->decoded = 1;
  record->kind = PartyNumberRecord::kUnknown;
  record->typeOfNumber = {1, 1, 0};
  record->screening = {1, 1, 0};
  record->presentation = {1, 1, 0};
  record->digits.decoded = 1;
  record->digits.string = XString();
  if (length == 0) return;
  switch (number[0] & 0x0F) {
    case 1: record->kind = PartyNumberRecord::kPublic; break;
    case 3: record->kind = PartyNumberRecord::kData; break;
    case 4: record->kind = PartyNumberRecord::kTelex; break;
    case 8: record->kind = PartyNumberRecord::kNationalStandard; break;
    case 9: record->kind = PartyNumberRecord::kPrivate; break;
    default: break;
  }
  record->typeOfNumber.value = (number[0] >> 4) & 7;
  if (!(number[0] & kExtension) && length > 1) {
    record->screening.value = number[1] & 3;
    record->presentation.value = (number[1] >> 5) & 3;
  }
  record->digits.string = NumberDigits(number, length);
}

XString PartyNumberToDialString(const PartyNumberRecord& record) {
  const XString& digits = record.digits.string;
  const auto typeOfNumber = static_cast<unsigned>(record.typeOfNumber.value);
  // Without a prefix the dial string is the digits themselves: shared, not copied.
  if (*TypeOfNumberPrefix(typeOfNumber) == '\0') return digits;
  return PrefixedDigits(typeOfNumber, digits.Data(), digits.Length());
}

void AppendDialDigits(PresentedNumber* record, const XString& number) {
  const uint8_t* n = number.Data();
  const size_t length = number.Length();
  OctetRun(&record->number.digits.string).AddDialable(n, DigitsOffset(n, length), length);
  record->number.digits.decoded = 1;
}

void SetPresentedNumber(PresentedNumber* record, const XString& number, const PartyRecord& party) {
  SetPresentedNumber(record, number.Data(), number.Length(), party);
}

void SetPresentedNumber(PresentedNumber* record, const uint8_t* number, size_t length, const PartyRecord& party) {
  NumberElementToPartyNumber(&record->number, number, length);
  record->party = party;
}

void SetPresentedNumberPlain(PresentedNumber* record, const XString& number) {
  NumberElementToPartyNumber(&record->number, number.Data(), number.Length());
  record->party.hostFlag = 0;
  record->party.host = XString();
  record->party.filled = 1;
  record->party.lastWord = 0;
  record->party.numberType = 4;
  record->party.uriFlag = 0;
}

void SetPresentedNumberFrom(PresentedNumber* record, const PartyNumberRecord& number, const PartyRecord& party) {
  record->number = number;
  record->party = party;
}

// ---------------------------------------------------------------------------
// Channel identification

size_t WriteChannelIdContents(uint16_t channel, bool primaryRate, uint16_t channelNumber,
                              uint8_t (&out)[kMaxChannelIdContents]) {
  if (channel == kNoChannelNumber) {
    out[0] = primaryRate ? 0xA0 : 0x80;
    return 1;
  }
  if (!primaryRate) {
    out[0] = static_cast<uint8_t>((channel & 0xFF) | 0x88);
    return 1;
  }
  out[0] = 0xA9;
  out[1] = 0x83;
  out[2] = static_cast<uint8_t>(channelNumber | 0x80);
  return 3;
}

XString BuildChannelIdContents(uint16_t channel, bool primaryRate, uint16_t channelNumber) {
  uint8_t contents[kMaxChannelIdContents];
  return XString::FromBytes(contents, WriteChannelIdContents(channel, primaryRate, channelNumber, contents));
}

uint16_t ChannelIdNumber(const uint8_t* contents, size_t length) {
  if (contents == nullptr || length == 0) return 0;
  return length == 3 ? contents[2] & 0x7F : contents[0] & 3;
}

ChannelSelection InterpretChannelId(const uint8_t* contents, size_t length) {
  ChannelSelection selection;
  if (contents == nullptr || length == 0) return selection;
  const uint8_t octet3 = contents[0];
  selection.exclusive = (octet3 & 0x08) != 0;
  switch (octet3 & 3) {
    case 0: selection.kind = ChannelSelection::kNothing; break;
    case 3: selection.kind = ChannelSelection::kAny; break;
    default:
      selection.kind = ChannelSelection::kIndicated;
      selection.number = ChannelIdNumber(contents, length);
      break;
  }
  return selection;
}

}  // namespace morvane
