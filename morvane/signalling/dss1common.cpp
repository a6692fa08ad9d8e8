/*
 * Turns received DSS1 octets into the values the call code works with: a parsed header, cause
 * octets, single elements and strings in CAPI form. ParseFrameHeader comes first for a frame,
 * because it yields the offset of the element area that the element readers take as area and
 * length. Those readers find or walk elements in place and keep no state between calls.
 */
#include "morvane/signalling/dss1common.h"

#include <algorithm>
#include <cstring>

namespace morvane::dss1 {

uint8_t FindCauseOctet(const uint8_t* area, size_t length, uint8_t fallback) {
  const uint8_t* cause = FindIE(area, length, kIeCause);
  if (cause == nullptr) return fallback;
  // Octet 3 (and 3a when octet 3 has no extension bit) is the coding and
  // location group; the cause value is the first octet of group 4.
  const uint8_t octet = IEOctet(cause, 4, 0, 0);
  // A result of 0 counts as no cause, and setting bit 8 makes 0x10 and 0x90 both come back as
  // 0x90.
  return octet == 0 ? fallback : static_cast<uint8_t>(octet | 0x80);
}

uint16_t CauseValueOf(const uint8_t* area, size_t length, uint16_t fallback) {
  // 0 can mark a lack of cause because a found octet has bit 8 set; 0x90 gives 0x3490.
  const uint8_t octet = FindCauseOctet(area, length, 0);
  return octet == 0 ? fallback : static_cast<uint16_t>(kNetworkCause | octet);
}

XString Contents(const uint8_t* area, size_t length, uint16_t key) {
  return XString::FromStruct(FindIE(area, length, key));
}

void AppendCalledDigits(XString* number, const XString& digits) {
  if (number->IsEmpty()) {
    *number = digits;
  } else if (digits.Length() > 1) {
    number->Append(digits.Data() + 1, digits.Length() - 1);
  }
}

XString CapiNumber(const uint8_t* element) {
  if (element == nullptr || element[0] == 0) return XString();
  const uint8_t* contents = element + 1;
  const size_t length = element[0];
  const bool hasPresentation = (contents[0] & 0x80) == 0;
  // Contents 00 83 31 give 00 83 31, and 80 31 gives 00 80 31.
  const uint8_t head[2] = {static_cast<uint8_t>(contents[0] & 0x7F),
                           static_cast<uint8_t>(hasPresentation ? (length > 1 ? contents[1] : 0x80) : 0x80)};
  // The minimum keeps length - digits from wrapping when a one-octet element has bit 8 clear.
  const size_t digits = std::min(length, size_t(hasPresentation ? 2 : 1));
  // Gathered on the stack first: one string, not one grown by the digits.
  uint8_t number[sizeof head + 0xFF];
  std::memcpy(number, head, sizeof head);
  std::memcpy(number + sizeof head, contents + digits, length - digits);
  return XString::FromBytes(number, sizeof head + length - digits);
}

XString FacilityRun(const uint8_t* area, size_t length) {
  XString run;
  ElementWalker walker(area, length);
  ElementView element;
  bool inRun = false;
  while (walker.Next(&element)) {
    if (element.key == kIeFacility) {
      run.Append(element.at, element.Size());
      inRun = true;
    } else if (inRun) {
      // Elements before the run are skipped; the first other one behind it ends the walk.
      break;
    }
  }
  return run;
}

bool ParseFrameHeader(const uint8_t* frame, size_t length, FrameHeader* header) {
  if (frame == nullptr || length < 4 || frame[0] != kProtocolDss1) return false;
  const uint8_t m = frame[1] & 0x0F;
  if ((frame[1] & 0xF0) != 0 || m > 2) return false;
  FrameHeader h;
  h.callRefLength = m;
  h.flagBit = m == 2 ? 0x8000 : m == 1 ? 0x80 : 0;
  // The check for 4 octets above covers frame[3].
  h.value = m == 2 ? static_cast<uint16_t>(frame[2] << 8 | frame[3]) : m == 1 ? frame[2] : 0;
  const size_t typeAt = 2u + m;
  // With M 2 the type is at index 4, so a 4-octet frame fails here.
  if (typeAt >= length) return false;
  h.messageType = frame[typeAt];
  // May equal length: the message then has no elements.
  h.elements = typeAt + 1;
  *header = h;
  return true;
}

uint16_t LookupMessageEvent(std::span<const MessageEventRow> table, uint16_t key) {
  for (const MessageEventRow& row : table) {
    if (row.key == key) return row.event;
  }
  return kNoEvent;
}

XString Join(std::initializer_list<XString> parts) { return XString::ConcatAll(parts); }

std::span<const uint8_t> WholeElementIn(const uint8_t* area, size_t length, uint16_t key) {
  ElementWalker walker(area, length);
  ElementView element;
  while (walker.Next(&element)) {
    if (element.key == key) return {element.at, element.Size()};
  }
  return {};
}

}  // namespace morvane::dss1
