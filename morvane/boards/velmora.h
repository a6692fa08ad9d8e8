// The Velmora PCI E1/T1 boards: one or two lines on a QuadFALC, the B
// channels through a DSP whose crossbar joins line time slots and DSP
// channels, a PCI bridge, and a serial EEPROM on configuration pins that
// holds the serial number.
//
// The DSP program is not part of the driver: it is read at switch-on from
// the firmware file DspFirmwarePath() (2,934 little-endian 16-bit words);
// without it, or with a file of another size, the board stays off and the
// trace names the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/boards/dspbchannel.h"
#include "morvane/boards/falc.h"

namespace morvane {

class VelmoraAdapter;
class VelmoraController;

namespace velmora {
inline constexpr size_t kProgramWords = 2934;
inline constexpr uint16_t kProgramStart = 0x80;
inline constexpr uint16_t kBlockPointer = 0x1F00;
inline constexpr uint16_t kActiveCount = 0x1F01;
inline constexpr uint16_t kCrossbar = 0x1F04;
inline constexpr uint16_t kBootBlock = 0x2100;
inline constexpr uint32_t kDspChannels = 60;
inline constexpr uint32_t kSilence = 64;
inline constexpr uint32_t kCadence = 66;
inline constexpr uint32_t kFirstDspPosition = 68;
inline constexpr uint32_t kPositions = 128;
// Tries of a crossbar write that the DSP does not read back as written.
inline constexpr int kCrossbarTries = 4;
}  // namespace velmora

// The firmware file of the DSP: velmora-dsp.bin in the firmware directory
// (platform::FirmwareDirectory(), by default <state directory>/firmware).
std::string DspFirmwarePath();

class VelmoraBChannel : public DspSwitchedBChannel {
 public:
  explicit VelmoraBChannel(VelmoraController* line);

  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetCadencePath(bool on) override;

  // False from the end of a use until the next use sets its mode: what
  // the channel's handler would send then belongs to the previous use, and
  // the line hears idle.
  bool Sending() const { return sending_; }

 private:
  VelmoraAdapter* Board() const;
  bool HasBoard() const override { return Board() != nullptr; }
  // The line's slots follow the slots of the lines before it.
  uint16_t BoardSlot(uint16_t slot) const override;
  uint16_t TakeDspPosition() override;
  void GiveBackDspPosition(uint16_t position) override;
  void SwitchThrough(bool on) override;
  void Restarted() override;
  void PositionGivenBack() override { sending_ = false; }

  uint8_t savedCadence_ = 0xFF;
  bool sending_ = true;
  uint8_t slotBase_;
};

class VelmoraController : public FalcController {
 public:
  VelmoraController(const AdapterContext& context, VelmoraAdapter* adapter, uint8_t lineIndex);

  uint8_t ReadReg(uint8_t reg) override;
  void WriteReg(uint8_t reg, uint8_t value) override;
  void ReadFifo(uint8_t reg, uint8_t* buffer, uint32_t count) override;
  void WriteFifo(uint8_t reg, const uint8_t* data, uint32_t count) override;
  void SetBits(uint8_t reg, uint8_t bits) override;
  void ClearBits(uint8_t reg, uint8_t bits) override;
  void SetControllerState(uint16_t state) override;

  VelmoraAdapter* Board() const { return board_; }
  void ForgetBoard() { board_ = nullptr; }

 private:
  volatile uint16_t* Port(uint32_t offset) const;

  VelmoraAdapter* board_;  // the adapter holds the line
};

class VelmoraAdapter : public HardwareAdapter, public FalcAdapter {
 public:
  VelmoraAdapter(const AdapterContext& context, uint32_t lines, const char* name);

  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  void CrossbarOn(uint32_t a, uint32_t b) override;
  void CrossbarOff(uint32_t a, uint32_t b) override;
  // Parameter memory of this board is the DSP's data memory: word address
  // and byte count, checked against the 64 K words of the map.
  void BootDSP(const void* data, uint32_t length) override;
  void ReadEeprom(void* buffer, uint32_t offset, uint32_t length) override;
  void WriteEeprom(const void* data, uint32_t offset, uint32_t length) override;
  void SelectClock(uint8_t lineIndex) override;

  // The two-wire EEPROM behind the configuration pins.
  void ReadEepromBytes(uint8_t address, uint8_t* buffer, uint32_t count);

  // Under DriverLock: one word of DSP memory.
  uint16_t ReadDsp(uint16_t address);
  void WriteDsp(uint16_t address, uint16_t value);
  // A crossbar entry, read back and written again while it differs, at
  // most kCrossbarTries times; false (traced) when it never took.
  bool WriteCrossbar(uint32_t position, uint16_t value);

  VelmoraController* Line(size_t index) const { return index < 2 ? lines_[index] : nullptr; }
  // The channel table: the B channel that holds each DSP channel.
  VelmoraBChannel* DspChannel(size_t index) const { return index < velmora::kDspChannels ? table_[index] : nullptr; }
  uint16_t ActiveDspChannels() const { return active_; }
  // Takes the lowest free DSP channel for a B channel: its index, or -1.
  int TakeDspChannel(VelmoraBChannel* channel);
  void ReleaseDspChannel(size_t index, VelmoraBChannel* channel);
  volatile uint16_t* BoardRegister(uint32_t offset) const;

 protected:
  ~VelmoraAdapter() override;

 private:
  bool SwitchOn();
  void ExchangeBlocks();
  volatile uint32_t* Bridge(uint32_t offset) const;
  volatile uint16_t* HostPort(uint32_t offset) const;
  bool LoadProgram(uint16_t* program);

  VelmoraController* lines_[2] = {};
  VelmoraBChannel* table_[velmora::kDspChannels] = {};
  uint16_t active_ = 0;
  uint16_t lastBlock_ = 0xFFFF;
  uint8_t* bridge_ = nullptr;
  uint8_t* hostPort_ = nullptr;
  uint8_t* boardRegisters_ = nullptr;
};

// The model rows of the family (Velmora Karst 1, 2, T1 1, T1 2 and their NT
// forms): the variant by the PCI subsystem id.
Adapter* CreateVelmoraAdapter(const AdapterContext& context);

}  // namespace morvane
