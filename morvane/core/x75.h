// Small helpers that several subsystems share: the CRC-16 by which adapter
// models and the enumerator are recognised from the texts of their device
// properties, the parsing of fixed-width hexadecimal fields of hardware ids,
// the current local time as calendar fields, and TimerEvent, the timer of
// the protocol state machines.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "morvane/orlune/timer.h"

namespace morvane {

class MsgTarget;

// CRC-16/MCRF4XX: polynomial x^16 + x^12 + x^5 + 1 processed bit-reversed
// (0x8408), register starting at 0xFFFF, no final inversion. Constant
// expressions, so tables of model codes can be written as Crc16Text("name").
namespace detail {
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (unsigned index = 0; index < 256; ++index) {
    unsigned crc = index;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408u : crc >> 1;
    table[index] = static_cast<uint16_t>(crc);
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<uint16_t, 256> kCrc16Table = detail::MakeCrc16Table();
inline constexpr uint16_t kCrc16Initial = 0xFFFF;

// Folds n bytes into a running CRC (start with kCrc16Initial).
constexpr uint16_t Crc16Update(uint16_t crc, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ bytes[i]) & 0xFF]);
  return crc;
}

constexpr uint16_t Crc16(const uint8_t* bytes, size_t n) { return Crc16Update(kCrc16Initial, bytes, n); }

// The CRC of a zero-terminated 8-bit text, the zero not included (a null text
// counts as empty).
constexpr uint16_t Crc16Text(const char* text) {
  uint16_t crc = kCrc16Initial;
  for (; text && *text; ++text) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ static_cast<uint8_t>(*text)) & 0xFF]);
  }
  return crc;
}

// The value of 4 (8) characters taken as hexadecimal digits (0-9, A-F, a-f;
// any other character counts 0). Reading stops at a terminating zero: the
// missing places count 0 as well, so a text shorter than the field is never
// read past its end.
uint32_t ParseHex4(const char* text);
uint32_t ParseHex8(const char* text);

// The local time in the order the fax header line and the date/time elements
// use it.
struct LocalTimeFields {
  uint16_t year;    // four digits
  uint16_t month;   // 1-12
  uint16_t day;     // 1-31
  uint16_t hour;    // 0-23
  uint16_t minute;
  uint16_t second;
};
static_assert(sizeof(LocalTimeFields) == 6 * sizeof(uint16_t));

// Reads the system time and converts it with the process's time-zone rules;
// milliseconds and weekday are dropped.
void GetLocalTimeFields(LocalTimeFields* fields);

// A timer that posts a message code to its owner when it expires: the
// usual tool of the state machines of layers 2 and 3 and of the B-channel
// protocols, whose MessageProc sees the expiry as one more event. The owner
// is not counted (the timer is normally part of it); the message names the
// owner as its sender too, and carries parameter 0.
class TimerEvent : public Timer {
 public:
  TimerEvent() = default;

  // Duration, owner and code for the starts that follow; a pending timer
  // keeps running with its old due time.
  void Set(uint32_t durationMs, MsgTarget* owner, uint16_t code);
  // Starts with the duration unless the timer is pending already.
  void Start();
  // (Timer::Stop stops it when it is pending, in line and without the lock
  // when it is not.)
  // Starts afresh with the duration, pending or not.
  void Restart();
  void OnTimer() override;

  uint32_t Duration() const { return durationMs_; }
  uint16_t Code() const { return code_; }

 private:
  uint32_t durationMs_ = 0;
  MsgTarget* owner_ = nullptr;
  uint16_t code_ = 0;
};

}  // namespace morvane
