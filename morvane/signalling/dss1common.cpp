#include "morvane/signalling/dss1common.h"

namespace morvane::dss1 {

uint8_t FindCauseOctet(const uint8_t* area, size_t length, uint8_t fallback) {
  const uint8_t* cause = FindIE(area, length, kIeCause);
  if (cause == nullptr) return fallback;
  // Octet 3 (and 3a when octet 3 has no extension bit) is the coding and
  // location group; the cause value is the first octet of group 4.
  const uint8_t octet = IEOctet(cause, 4, 0, 0);
  return octet == 0 ? fallback : static_cast<uint8_t>(octet | 0x80);
}

uint16_t CauseValueOf(const uint8_t* area, size_t length, uint16_t fallback) {
  const uint8_t octet = FindCauseOctet(area, length, 0);
  return octet == 0 ? fallback : static_cast<uint16_t>(kNetworkCause | octet);
}

bool ParseFrameHeader(const uint8_t* frame, size_t length, FrameHeader* header) {
  if (frame == nullptr || length < 4 || frame[0] != kProtocolDss1) return false;
  const uint8_t m = frame[1] & 0x0F;
  if ((frame[1] & 0xF0) != 0 || m > 2) return false;
  FrameHeader h;
  h.callRefLength = m;
  h.flagBit = m == 2 ? 0x8000 : m == 1 ? 0x80 : 0;
  h.value = m == 2 ? static_cast<uint16_t>(frame[2] << 8 | frame[3]) : m == 1 ? frame[2] : 0;
  const size_t typeAt = 2u + m;
  if (typeAt >= length) return false;
  h.messageType = frame[typeAt];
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

}  // namespace morvane::dss1
