// The multi-port S0 board with a DSP and a CPLD ("Velmora Lisk 2/4/8" and
// their NT forms): each port's S/T transceiver feeds a 16-bit DSP that keeps
// the C/I codes, frames the D channel and buffers the B channels in its
// memory, which the driver reaches through the DSP's host port. Every port
// is an IomController whose layer 1 runs in software from the C/I codes the
// DSP reports.
//
// Switch-on: the serial EEPROM on the configuration pins (serial number),
// the CPLD over JTAG (user code 0x38443644; programmed only from a complete,
// checked stream in the firmware file, never when the TAP answers nothing),
// then the DSP boot with its program (3,568 words) from the firmware file.
// Memory requests through the parameter-memory operations reach only the
// DSP's data memory map, address and length checked.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/virtadap.h"
#include "morvane/boards/iombase.h"

namespace morvane {

namespace velmoras0 {
inline constexpr uint32_t kUserCode = 0x38443644;
inline constexpr uint32_t kProgramWords = 3568;
inline constexpr uint16_t kProgramStart = 0x0080;
inline constexpr uint16_t kStartWord = 0x007F;
inline constexpr uint16_t kBlockBase = 0x2780;
inline constexpr uint16_t kNotReady = 0x2781;
inline constexpr uint16_t kConformance = 0x2782;
inline constexpr uint16_t kPortBlocks = 0x2800;
inline constexpr uint16_t kPortStride = 0x100;
inline constexpr uint16_t kTxBuffers[2] = {0x3400, 0x3600};
// The DSP's data memory as the host port reaches it (16-bit words).
inline constexpr uint32_t kMemoryWords = 0x4000;
// Port block offsets.
inline constexpr uint16_t kCiCommand = 1;
inline constexpr uint16_t kCiReceived = 2;
inline constexpr uint16_t kRing = 17;
inline constexpr uint16_t kRingIndex = 26;
inline constexpr uint16_t kRxRead = 35;
inline constexpr uint16_t kRxWrite = 36;
inline constexpr uint16_t kRxPieces[2] = {45, 79};
inline constexpr uint16_t kTxRead = 43;
inline constexpr uint16_t kTxWrite = 44;
inline constexpr uint16_t kTxPieces[2] = {113, 147};
inline constexpr uint16_t kPieceWords = 34;
inline constexpr uint16_t kPieceBytes = 64;    // what a piece can hold
inline constexpr uint16_t kTxPieceBytes = 32;  // what the driver puts in one
// B slots: 32 words (64 bytes) a block.
inline constexpr unsigned kSlots = 16;
inline constexpr uint16_t kBlockWords = 32;
inline constexpr uint16_t kTxBlockOffset = 1024;
// Host port registers (byte offsets in the second window).
inline constexpr uint32_t kHostControl = 0x000;
inline constexpr uint32_t kHostData = 0x800;
inline constexpr uint32_t kHostAddress = 0x1000;
inline constexpr uint16_t kHostBoot = 0x0101;
inline constexpr uint16_t kHostPending = 0x0808;
inline constexpr uint16_t kHostAcknowledge = 0x0909;
// Firmware files.
inline constexpr const char* kDspFile = "velmoras0-dsp.bin";
inline constexpr const char* kCpldFile = "velmoras0-cpld.bin";
}  // namespace velmoras0

class VelmoraS0Adapter;

class VelmoraS0Controller : public IomController {
 public:
  VelmoraS0Controller(const AdapterContext& context, VelmoraS0Adapter* adapter, uint8_t port);

  void DoActivateHardware() override;
  void SetControllerState(uint16_t state) override;
  void SetMux(IomBChannel* channel, uint16_t oldLine, uint16_t newLine) override;
  void OnLayer1State(uint16_t event) override;
  RefPtr<DataHandler> CreateDHandler(PhysicalLayer* channel, uint16_t blockLength) override;
  void TransceiverCommand(uint16_t on) override;
  void SetClock() override;
  void ClrClock() override;

  // One word into the port's command ring.
  void SendCommand(uint16_t value);
  // The port's part of the interrupt (under DriverLock, adapter on).
  void Service(bool notReady);

  uint16_t BlockBase() const { return block_; }
  VelmoraS0Adapter* Board() const { return board_; }
  void ForgetBoard() { board_ = nullptr; }

 private:
  void ServiceCi();
  void ReceiveD();
  void TransmitD();

  VelmoraS0Adapter* board_;  // the adapter holds the port
  uint16_t block_;
  uint16_t ciSeen_ = 0xFFFF;
};

class VelmoraS0Adapter : public HardwareAdapter {
 public:
  VelmoraS0Adapter(const AdapterContext& context, uint8_t ports, const char* name);

  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  // Parameter memory: byte count / 2 DSP words from the word address given,
  // while the adapter is on and only inside the DSP's memory map.
  void ReadEeprom(void* buffer, uint32_t offset, uint32_t length) override;
  void WriteEeprom(const void* data, uint32_t offset, uint32_t length) override;

  // Under DriverLock, while on (the boot excepted): DSP memory words.
  uint16_t ReadDsp(uint16_t address);
  void WriteDsp(uint16_t address, uint16_t value);
  virtual void ReadDspBlock(uint16_t address, uint16_t* words, uint32_t count);
  virtual void WriteDspBlock(uint16_t address, const uint16_t* words, uint32_t count);
  // The DSP's part of the interrupt, once its signal is acknowledged: the
  // B blocks of a new base, then every port (under DriverLock).
  void ServeDsp();
  // Whether `count` words from `address` lie inside the memory map.
  static bool InMemoryMap(uint32_t address, uint32_t count);

  void SetSlot(unsigned slot, IomBChannel* channel);
  IomBChannel* Slot(unsigned slot) const { return slot < velmoras0::kSlots ? slots_[slot] : nullptr; }
  // Clock selection, TE ports only, without MasterMode.
  void PortActive(VelmoraS0Controller* port);
  void PortInactive(VelmoraS0Controller* port);
  int ClockPort() const { return clockPort_; }

  uint8_t Ports() const { return ports_; }
  VelmoraS0Controller* Port(size_t index) const { return index < ports_ ? lines_[index] : nullptr; }
  // DSP memory is reached while the adapter is on, and during the boot.
  bool DspOpen() const { return hostPort_ && (State() == 2 || booting_); }

 protected:
  ~VelmoraS0Adapter() override;

 private:
  bool SwitchOn();
  bool CheckEeprom();
  bool TakeResources();
  bool CheckCpld();
  bool BootDsp();
  bool BootTry(const uint32_t* program);
  void ExchangeB();
  volatile uint32_t* Control(uint32_t offset) const;
  volatile uint16_t* Host(uint32_t offset) const;

  uint8_t ports_;
  VelmoraS0Controller* lines_[8] = {};
  IomBChannel* slots_[velmoras0::kSlots] = {};
  bool active_[8] = {};
  int clockPort_ = -1;
  uint16_t lastBlock_ = 0xFFFF;
  uint16_t lastNotReady_ = 0xFFFF;
  bool badBlockTraced_ = false;
  bool booting_ = false;
  uint8_t* control_ = nullptr;
  uint8_t* hostPort_ = nullptr;
};

Adapter* CreateVelmoraS0Adapter(const AdapterContext& context);

}  // namespace morvane
