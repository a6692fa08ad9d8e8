// The multi-port PCI S0 boards (two, four or eight ports on one HFC chip,
// each in a terminal and a network model) and the second dummy model their
// factory serves.
//
// The chip sits behind two I/O ports of the board: a 16-bit write of a
// register number to port base + 4 selects it, its data are read and
// written at port base (8, 16 or 32 bits wide). The board adds the start-up
// with the serial EEPROM, and LEDs that show per port whether the line is up
// and how many B channels are in use.
#pragma once
#include <cstdint>

#include "morvane/adapter/virtadap.h"
#include "morvane/boards/hfcbase.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class HfcS0Adapter;

class HfcS0Controller : public HfcController {
 public:
  HfcS0Controller(const AdapterContext& context, HfcS0Adapter* adapter, uint8_t port, uint16_t blockLength);

  void DoDeactivateHardware() override;
  void SetBChannelEnable(uint8_t mask, uint8_t bits) override;
};

class HfcS0Adapter : public HardwareAdapter, public HfcChip {
 public:
  static constexpr uint32_t kBlinkMs = 500;
  static constexpr uint32_t kEepromBytes = 128;
  // Reads of the EEPROM's ready bit per byte, and the waits (port reads)
  // between the steps of its sequences.
  static constexpr uint32_t kEepromTries = 10;
  static constexpr uint32_t kEepromWaitShort = 2000;
  static constexpr uint32_t kEepromWaitStart = 4000;
  static constexpr uint32_t kEepromWaitByte = 8000;
  static constexpr uint32_t kEepromWaitProgram = 40000;

  HfcS0Adapter(const AdapterContext& context, uint32_t ports, const char* name);

  // The block length of the B channels for a Latency in milliseconds, and
  // the chip's timer value for it.
  static uint16_t BlockLengthFor(uint32_t latencyMs);
  static uint8_t TimerValueFor(uint16_t blockLength);

  // Adapter
  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  void ReadEeprom(void* buffer, uint32_t offset, uint32_t length) override;
  void WriteEeprom(const void* data, uint32_t offset, uint32_t length) override;

  // HfcChip
  uint8_t ReadReg(uint8_t reg) override;
  uint16_t ReadReg16(uint8_t reg) override;
  uint32_t ReadReg32(uint8_t reg) override;
  void ReadBlock(uint8_t reg, uint8_t* buffer, uint32_t count) override;
  void WriteReg(uint8_t reg, uint8_t value) override;
  void WriteBlock(uint8_t reg, const uint8_t* buffer, uint32_t count) override;
  void OnPortEvent(uint8_t boardLine, uint8_t event) override;

  uint16_t BlockLength() const { return blockLength_; }
  uint16_t IoBase() const { return ioBase_; }
  uint8_t OnMask() const { return onMask_; }
  uint8_t BlinkMask() const { return blinkMask_; }
  uint8_t UseCounter(uint8_t port) const { return port < kMaxPorts ? useCounters_[port] : 0; }
  // The LED pattern as the board shows it now.
  uint8_t LedPattern() const { return uint8_t((blinkPhase_ & blinkMask_) | onMask_); }
  bool BlinkTimerRunning() const { return blinkTimer_.Pending(); }

 protected:
  ~HfcS0Adapter() override;

 private:
  void Select(uint8_t reg);
  void SelectAndWrite(uint8_t reg, uint8_t lane, uint8_t value);
  void Wait(uint32_t reads);
  void WriteLeds();
  static void OnBlinkTimer(void* self);
  bool Enable();

  uint16_t ioBase_ = 0;
  uint16_t blockLength_;
  uint8_t onMask_ = 0;
  uint8_t blinkMask_ = 0;
  uint8_t blinkPhase_ = 0;
  uint8_t useCounters_[kMaxPorts] = {};
  CallbackTimer blinkTimer_;
};

// The board a PCI subsystem id names: its ports and name ("Dummy Adapter II"
// without ports for an id of none of them).
struct HfcS0Kind {
  uint32_t ports;
  const char* name;
};
HfcS0Kind HfcS0KindOf(uint32_t subsystem);

// The ModelTable factory of the multi-port boards and the second dummy
// model: the board by the PCI subsystem id in Location1.
Adapter* CreateHfcS0Adapter(const AdapterContext& context);

}  // namespace morvane
