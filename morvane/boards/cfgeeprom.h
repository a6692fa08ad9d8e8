// The two-wire serial EEPROM that some boards wire to pins in their PCI
// configuration space: byte 0x47 drives the pins (bit 0 clock, bit 1 data),
// byte 0x46 chooses which are driven (3 both, 1 data released), byte 0x45
// reads them back (data on bit 1). A random read from device 0xA0.
#pragma once
#include <cstdint>

namespace morvane {

class Adapter;

class ConfigPinEeprom {
 public:
  explicit ConfigPinEeprom(Adapter& adapter) : adapter_(adapter) {}
  // `count` bytes from `address`; the last is not acknowledged.
  void Read(uint8_t address, uint8_t* buffer, uint32_t count);

 private:
  void Pins(uint8_t value);
  void Drive(uint8_t value);
  void Start();
  void SendByte(uint8_t byte);
  uint8_t ReceiveByte(uint8_t ack);

  Adapter& adapter_;
};

}  // namespace morvane
