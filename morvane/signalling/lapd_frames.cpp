/*
 * Turns received LAPD octets into data-link events, and converts TEI management messages to and
 * from their eight-octet form. ClassifyFrame walks kFrameClasses by the control octet, then checks
 * length and direction against the matching row. The other functions work on the octets they are
 * given, and nothing here keeps state between calls.
 */
#include "morvane/signalling/lapd_frames.h"

namespace morvane {
namespace lapd {
namespace {

enum class Role : uint8_t { kCommand, kResponse, kEither };

struct FrameClass {
  uint8_t mask;
  uint8_t value;
  Role role;
  uint16_t minLength;
  uint16_t maxLength;
  uint8_t event;
};

// First match of (control AND mask) = value wins, in this order.
constexpr FrameClass kFrameClasses[] = {
    {0x01, 0x00, Role::kCommand, 4, kMaxFrame, kEventI},
    {0xFF, kRR, Role::kEither, 4, 4, kEventRr},
    {0xFF, kRNR, Role::kEither, 4, 4, kEventRnr},
    {0xFF, kREJ, Role::kEither, 4, 4, kEventRej},
    {0xEF, kSABME, Role::kCommand, 3, 3, kEventSabme},
    {0xEF, kDM, Role::kResponse, 3, 3, kEventDm},
    {0xEF, kUI, Role::kCommand, 3, kMaxFrame, kEventUi},
    {0xEF, kDISC, Role::kCommand, 3, 3, kEventDisc},
    {0xEF, kUA, Role::kResponse, 3, 3, kEventUa},
    {0xEF, kFRMR, Role::kResponse, 8, 8, kEventFrmr},
};

}  // namespace

// Control 0x7F AND 0xEF gives 0x6F, so SABME also matches with P set. Length is checked before
// role: a five-octet SABME arriving as a response is kEventBadLength.
uint8_t ClassifyFrame(const uint8_t* frame, size_t length, bool command) {
  if (!frame || length < 3) return kEventBadLength;
  const uint8_t control = frame[2];
  for (const FrameClass& c : kFrameClasses) {
    if ((control & c.mask) != c.value) continue;
    if (length < c.minLength || length > c.maxLength) return kEventBadLength;
    if ((c.role == Role::kCommand && !command) || (c.role == Role::kResponse && command)) return kEventBadFrame;
    return c.event;
  }
  return kEventBadFrame;
}

unsigned RejectedFrameClass(uint8_t control) {
  if ((control & 0x01) == 0x00) return 4;
  if ((control & 0x03) == 0x01) return 5;
  switch (control & 0xEF) {
    case kDM: return 3;
    case kSABME: return 0;
    case kDISC: return 1;
    case kUA: return 2;
    case kFRMR: return 6;
    default: return 0;
  }
}

bool ParseTeiFrame(const uint8_t* frame, size_t length, TeiFrame* out) {
  if (!frame || length < kTeiFrameLength) return false;
  if ((frame[0] & kSapiMask) != kSapiTeiManagement || (frame[2] & ~kPfU) != kUI || frame[3] != kTeiEntity) {
    return false;
  }
  out->ri = RiFromOctets(frame[4], frame[5]);
  out->type = frame[6];
  out->ai = frame[7];
  // The list points into the caller's frame, so it must not be read once that buffer is gone.
  out->aiList = frame + 7;
  size_t count = 0;
  // The eight-octet minimum guarantees octet 7, so the count is at least 1; octets 0x82, 0x85 from
  // octet 7 on make it 2.
  while (7 + count < length) {
    ++count;
    if (frame[7 + count - 1] & kEaBit) break;
  }
  out->aiCount = count;
  return true;
}

void BuildTeiFrame(uint8_t out[kTeiFrameLength], uint8_t octet0, uint16_t ri, uint8_t type, uint8_t ai) {
  out[0] = octet0;
  out[1] = kGroupTei;
  out[2] = kUI;
  out[3] = kTeiEntity;
  out[4] = uint8_t(ri);
  out[5] = uint8_t(ri >> 8);
  out[6] = type;
  out[7] = ai;
}

}  // namespace lapd
}  // namespace morvane
