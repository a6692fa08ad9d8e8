#include "morvane/boards/cfgeeprom.h"

#include "morvane/adapter/adapter.h"

namespace morvane {
namespace {
constexpr uint32_t kPinInput = 0x45;
constexpr uint32_t kPinDirection = 0x46;
constexpr uint32_t kPinOutput = 0x47;
}  // namespace

void ConfigPinEeprom::Pins(uint8_t value) { adapter_.WriteByte(kPinOutput, value); }
void ConfigPinEeprom::Drive(uint8_t value) { adapter_.WriteByte(kPinDirection, value); }

// Data falls while the clock is high.
void ConfigPinEeprom::Start() {
  Drive(3);
  Pins(3);
  Pins(1);
  Pins(0);
}

// Bit 7 first, then a clock for the acknowledge (not checked).
void ConfigPinEeprom::SendByte(uint8_t byte) {
  Drive(3);
  for (int bit = 7; bit >= 0; --bit) {
    const uint8_t d = (byte >> bit) & 1 ? 2 : 0;
    Pins(d);
    Pins(uint8_t(d + 1));
    Pins(d);
  }
  Pins(0);
  Pins(1);
  Pins(0);
}

// Bit 7 first with the data released, then the driver's acknowledge (data
// 0) or its refusal (data 2) for the last byte.
uint8_t ConfigPinEeprom::ReceiveByte(uint8_t ack) {
  Drive(1);
  uint8_t byte = 0;
  for (int bit = 0; bit < 8; ++bit) {
    Pins(0);
    Pins(1);
    byte = uint8_t(byte << 1 | ((adapter_.ReadByte(kPinInput) >> 1) & 1));
    Pins(0);
  }
  Drive(3);
  Pins(ack);
  Pins(uint8_t(ack + 1));
  Pins(ack);
  return byte;
}

void ConfigPinEeprom::Read(uint8_t address, uint8_t* buffer, uint32_t count) {
  if (!buffer || count == 0) return;
  Start();
  SendByte(0xA0);
  SendByte(address);
  Start();
  SendByte(0xA1);
  for (uint32_t i = 0; i + 1 < count; ++i) buffer[i] = ReceiveByte(0);
  buffer[count - 1] = ReceiveByte(2);
  Drive(3);
  Pins(1);
  Pins(3);
}

}  // namespace morvane
