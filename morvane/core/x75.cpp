/*
 * Turns fixed-width hexadecimal text and the system clock into plain numbers, and timer expiries
 * into messages. Set stores what Start, Restart and OnTimer later read, so it has to come before
 * the first start: until then the duration is 0 and the owner null.
 */
#include "morvane/core/x75.h"

#include "morvane/core/msg.h"
#include "morvane/orlune/lock.h"
#include "platform/clock.h"

namespace morvane {

namespace {

uint32_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  // Same result as for '0', so a caller cannot tell a bad character from a real zero.
  return 0;
}

uint32_t ParseHexField(const char* text, int digits) {
  uint32_t value = 0;
  bool ended = text == nullptr;
  for (int i = 0; i < digits; ++i) {
    ended = ended || text[i] == '\0';
    // Once ended, the remaining places still shift in zeros: "1A" read as four digits gives
    // 0x1A00, not 0x1A.
    value = value * 16 + (ended ? 0 : HexDigitValue(text[i]));
  }
  return value;
}

}  // namespace

uint32_t ParseHex4(const char* text) { return ParseHexField(text, 4); }

uint32_t ParseHex8(const char* text) { return ParseHexField(text, 8); }

void GetLocalTimeFields(LocalTimeFields* fields) {
  platform::TIME_FIELDS time{};
  platform::SystemTimeToLocalTimeFields(platform::KeQuerySystemTime(), &time);
  fields->year = static_cast<uint16_t>(time.Year);
  fields->month = static_cast<uint16_t>(time.Month);
  fields->day = static_cast<uint16_t>(time.Day);
  fields->hour = static_cast<uint16_t>(time.Hour);
  fields->minute = static_cast<uint16_t>(time.Minute);
  fields->second = static_cast<uint16_t>(time.Second);
}

// ---------------------------------------------------------------------------
// TimerEvent

void TimerEvent::Set(uint32_t durationMs, MsgTarget* owner, uint16_t code) {
  DriverLockGuard lock;
  durationMs_ = durationMs;
  owner_ = owner;
  code_ = code;
}

// The owner sets the duration before it starts the timer; each start is
// one hold of DriverLock in the timer itself.
void TimerEvent::Start() { Timer::StartIfIdle(durationMs_); }

void TimerEvent::Restart() { Timer::Restart(durationMs_); }

void TimerEvent::OnTimer() {
  MsgTarget* owner;
  uint16_t code;
  {
    // One hold covers both reads, so a concurrent Set cannot pair the old owner with the new code.
    DriverLockGuard lock;
    owner = owner_;
    code = code_;
  }
  PostMessage(owner, owner, code, 0);
}

}  // namespace morvane
