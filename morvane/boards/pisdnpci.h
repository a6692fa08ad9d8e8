// The one-line S0 PCI card "Velmora Lisk" on a TJ300 PCI controller.
//
// The TJ300 moves both B channels by bus-master DMA through two rings in a
// 2 KB common buffer (transmit at 0, receive at 0x400; 256 words each, byte
// 0 of a word for the first path, byte 1 for the second) and interrupts at
// every half ring. Its auxiliary port window at I/O base + 0xC0 reaches the
// card's line chip: the S/T transceiver (state code in 0xA1, commands in
// 0xA3), the D-channel HDLC controller (FIFO by programmed I/O), the two B
// paths (0x41, 0x42), levels and a tone generator.
//
// The card is its own line (adapter and controller in one object). Every
// loop that reads the chip is bounded: one interrupt takes a bounded number
// of receive bytes, a frame the chip cannot take whole (over 384 bytes) is
// refused with a trace instead of going out in pieces, and a full 32-byte
// receive block is handed on before the next byte is read.
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/virtadap.h"

namespace morvane {

class Tj300Controller;

class Tj300DChannel : public DChannel {
 public:
  explicit Tj300DChannel(Tj300Controller* controller);

  void StartTransmit() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  // The layer-1 activation the state machine asks for (ActivateLayer1).
  void RequestLayer1(uint16_t on) override;

  void Forget() { controller_ = nullptr; }
  uint16_t layer1Up = 0;

 private:
  Tj300Controller* controller_;
};

class Tj300BChannel : public BChannel {
 public:
  static constexpr uint16_t kBlock = 128;

  Tj300BChannel(const char* name, Tj300Controller* controller, uint8_t dmaIndex, uint32_t pathWord);

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void DisableChannel() override;
  uint32_t ChannelFacility() override;
  void Spare19(uint32_t on) override;
  void SetSlot(uint16_t slot) override;

  uint32_t PathWord() const { return pathWord_; }
  uint8_t DmaIndex() const { return dmaIndex_; }
  uint16_t BoundChannel() const { return bound_; }
  // The word that gives this channel's record the tone and facility path.
  uint32_t FacilityWord() const { return (pathWord_ & 0x0F0000FFu) | 0x30010100u; }
  void Forget() { controller_ = nullptr; }

 private:
  Tj300Controller* controller_;
  uint8_t dmaIndex_;
  uint32_t pathWord_;
  uint16_t bound_ = kUnbound;
};

class Tj300Controller : public SingleLineAdapter {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  static constexpr uint32_t kBufferSize = 2048;
  static constexpr uint16_t kMaxFrame = 384;
  static constexpr uint16_t kRxBlock = 32;
  // Bytes one interrupt takes off the line chip's receive FIFO at most: a
  // chip that reports data for ever cannot hold the processor.
  static constexpr uint32_t kRxBytesPerInterrupt = 1024;
  // Bytes one call writes into the transmit FIFO at most.
  static constexpr uint32_t kTxBytesPerCall = kMaxFrame;
  static constexpr uint16_t kChipWindow = 0xC0;
  static constexpr uint16_t kSamples = 128;  // a half ring

  // TJ300 registers (offsets from the I/O base).
  enum Reg : uint16_t {
    kControl = 0x00,
    kDmaControl = 0x01,
    kAuxDirection = 0x02,
    kAuxOutputs = 0x03,
    kDmaMask = 0x04,
    kAuxMask = 0x05,
    kDmaStatus = 0x06,
    kAuxStatus = 0x07,
    kTxStart = 0x08,
    kRxStart = 0x18,
  };

  // The I.430 state: 8 × (F-number − 2).
  enum L1 : uint16_t { kF2 = 0, kF3 = 8, kF4 = 16, kF5 = 24, kF6 = 32, kF7 = 40, kF8 = 48 };

  struct PathRecord {
    uint8_t value;
    uint8_t dmaBit;
    uint8_t auxBit;
    uint8_t chipRegister;
  };
  struct DmaEntry {
    Tj300BChannel* channel;
    uint8_t byteIndex;
    uint8_t lastTx;
  };

  explicit Tj300Controller(const AdapterContext& context);

  // Adapter
  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  void CrossbarOn(uint32_t a, uint32_t b) override;
  void CrossbarOff(uint32_t a, uint32_t b) override;
  // Controller
  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  BChannel* AllocateExtraChannel() override;
  void FreeExtraChannel(BChannel* channel) override;
  PhysicalLayer* GetChannel(uint16_t kind) override;
  uint32_t SetOutputLevel(uint16_t level) override;
  uint32_t SetInputLevel(uint16_t level) override;
  uint32_t SetAudioSwitch(uint16_t value) override;
  uint32_t SendDtmf(uint16_t onMs, uint16_t offMs, const XString& digits) override;
  uint32_t SendToneString(uint16_t frequency, uint16_t flags, const XString& cadence) override;
  void SetToneFrequencies(uint16_t f1, uint16_t f2) override { SetTones(f1, f2); }

  // The card's own operations.
  virtual uint32_t ClaimFacility(uint32_t on, Tj300BChannel* channel);
  virtual void ActivateLayer1(uint16_t on);
  virtual void SendDFrame();
  virtual void SetPath(uint32_t word);
  virtual void SetCadence(uint32_t word, uint32_t on);
  void SetTones(uint32_t f1, uint32_t f2);
  void OnLayer1State();

  // Port access (virtual: a test's chip may answer instead).
  virtual uint8_t In8(uint16_t offset);
  virtual void Out8(uint16_t offset, uint8_t value);
  virtual void Out32(uint16_t offset, uint32_t value);
  // The line chip: direct registers 0-7 and the indirect ones, the
  // auxiliary interrupt masked around every indirect access.
  uint8_t ReadDirect(uint8_t reg) { return In8(uint16_t(kChipWindow + 4 * reg)); }
  void WriteDirect(uint8_t reg, uint8_t value) { Out8(uint16_t(kChipWindow + 4 * reg), value); }
  void ReadIndirect(uint8_t reg, uint8_t* values, unsigned count);
  void WriteIndirect(uint8_t reg, const uint8_t* values, unsigned count);
  uint8_t ReadIndirect(uint8_t reg);
  void WriteIndirect(uint8_t reg, uint8_t value) { WriteIndirect(reg, &value, 1); }
  void WriteIndirect16(uint8_t reg, uint16_t value);

  Tj300DChannel* D() const { return dChannel_.get(); }
  Tj300BChannel* B(unsigned index) const;
  uint16_t L1State() const { return l1State_; }
  uint8_t Connected() const { return connected_; }
  uint8_t DmaRunning() const { return dmaRunning_; }
  uint8_t AuxOutputs() const { return auxOutputs_; }
  uint32_t TxState() const { return txState_; }
  const PathRecord& Record(unsigned index) const { return records_[index & 1]; }
  const DmaEntry& Dma(unsigned index) const { return dma_[index & 1]; }
  Tj300BChannel* FacilityHolder() const { return facility_; }
  uint8_t* Buffer() const { return static_cast<uint8_t*>(buffer_.address); }
  uint32_t BufferPhysical() const { return buffer_.physical; }
  uint32_t RefusedFrames() const { return refusedFrames_; }
  uint32_t RxBoundsHit() const { return rxBoundsHit_; }
  uint32_t Overruns() const { return overruns_; }

  // The start-up table of the line chip, as stored.
  static const uint16_t kStartupTable[];
  static const uint16_t kOutputLevels[57];
  static const uint16_t kInputLevels[25];
  static const uint8_t kStateTable[7][8];

 protected:
  ~Tj300Controller() override;

 private:
  bool Enable();
  void Disable();
  void RunStartupTable();
  uint32_t DmaExchange();
  void StartDma();
  void StopDma();
  void ReceiveD();
  void WriteTxBytes();
  void ResetTransmitter();
  void WriteTransceiver(uint8_t command);

  uint16_t ioBase_ = 0;
  CommonBuffer buffer_;
  bool haveBuffer_ = false;
  RefPtr<Tj300DChannel> dChannel_;
  PathRecord records_[2] = {};
  DmaEntry dma_[2] = {};
  uint8_t dmaRunning_ = 0;
  uint8_t connected_ = 0x40;
  uint8_t auxOutputs_ = 0;
  uint8_t auxMask_ = 0x20;
  uint16_t l1State_ = kF2;
  uint32_t txState_ = 0;
  uint16_t txCursor_ = 0;
  uint16_t txEnd_ = 0;
  uint8_t txBuffer_[kMaxFrame] = {};
  uint8_t rxBlock_[kRxBlock] = {};
  uint16_t rxFill_ = 0;
  Tj300BChannel* facility_ = nullptr;
  BChannel* extra_ = nullptr;
  uint32_t refusedFrames_ = 0;
  uint32_t rxBoundsHit_ = 0;
  uint32_t overruns_ = 0;
};

// ModelTable row 45: the card, whatever its subsystem id.
Adapter* CreateTj300Adapter(const AdapterContext& context);

}  // namespace morvane
