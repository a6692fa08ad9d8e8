// The common base of the boards whose S/T ports sit on a multi-port HFC
// chip.
//
// HfcChip (one per chip, embedded in the board's adapter) gives register
// access, keeps the chip's shared interrupt state and serves its interrupt.
// HfcController is one S/T port: a line with its HfcDChannel and two
// HfcBChannels. The base programs the chip at start, runs the I.430
// activation of every port as terminal or network side, moves D-channel
// frames through the chip's HDLC FIFOs on FIFO interrupts and B-channel
// blocks through its transparent FIFOs on the chip's timer interrupt.
//
// A board supplies ReadReg and WriteReg (and may replace the block and wide
// accesses), calls Service from its interrupt routine under DriverLock,
// chooses the start flags and drives its LEDs from OnPortEvent.
//
// Every wait for the chip is bounded: a busy bit that never clears is traced
// and the caller goes on; a frame counter that never runs fails the chip's
// start. One interrupt serves a bounded number of passes, so a chip that
// keeps reporting work cannot hold the processor.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class HfcController;
class HfcDChannel;
class HfcBChannel;

class HfcChip {
 public:
  static constexpr size_t kMaxPorts = 8;
  // Status reads before a busy bit counts as stuck.
  static constexpr uint32_t kBusyPolls = 100000;
  // Reads of the frame counter, 10 ms apart, before the start gives up.
  static constexpr uint32_t kFrameCounterPolls = 50;
  // Passes of one interrupt before it hands the processor back.
  static constexpr uint32_t kServicePasses = 64;

  // Start flags.
  static constexpr uint8_t kVariantMask = 0x03;
  static constexpr uint8_t kFlagMaster = 0x04;
  static constexpr uint8_t kFlagBoard = 0x08;

  // Port events for OnPortEvent.
  enum PortEvent : uint8_t { kLineDown = 0, kLineUp = 1, kBChannelOn = 2, kBChannelOff = 3 };

  HfcChip() = default;
  virtual ~HfcChip() = default;
  HfcChip(const HfcChip&) = delete;
  HfcChip& operator=(const HfcChip&) = delete;

  // ---- register access (virtual, in slot order) ----------------------------
  virtual uint8_t ReadReg(uint8_t reg);
  virtual uint16_t ReadReg16(uint8_t reg);
  virtual uint32_t ReadReg32(uint8_t reg);
  virtual void ReadBlock(uint8_t reg, uint8_t* buffer, uint32_t count);
  virtual void SelectPort(uint8_t port);
  virtual void SelectFifo(uint8_t value);
  virtual void WriteReg(uint8_t reg, uint8_t value);
  virtual void WriteBlock(uint8_t reg, const uint8_t* buffer, uint32_t count);
  // WriteReg, then waits (bounded) for the busy bit of the status register.
  // False when it stayed set.
  virtual bool writeBusy(uint8_t reg, uint8_t value);
  virtual void OnPortEvent(uint8_t boardLine, uint8_t event);

  // ---- the chip ---------------------------------------------------------------
  // Programs the chip; false (traced) when its frame counter never ran, in
  // which case the board must not start.
  bool InitChip(uint8_t flags, uint8_t route, uint8_t firstSlot, uint8_t firstFifo);
  void SetTimerUsers(uint8_t mask, uint8_t bits);
  void FloodHelper(uint8_t mask, uint8_t bits);
  void DisableInterrupts();
  // The interrupt service: true when at least one source was served.
  bool Service();

  // The state-interrupt mask and its register, for the ports.
  void SetStateInterrupt(uint8_t portBit, bool on);

  void Register(HfcController* controller, uint8_t port);
  void Unregister(HfcController* controller, uint8_t port);
  HfcController* PortController(size_t port) const { return port < kMaxPorts ? controllers_[port] : nullptr; }
  uint16_t PortCount() const { return controllerCount_; }

  uint8_t CachedPort() const { return cachedPort_; }
  uint8_t CachedFifo() const { return cachedFifo_; }
  uint8_t StateMask() const { return stateMask_; }
  uint8_t FloodMask() const { return floodMask_; }
  uint8_t TimerUsers() const { return timerUsers_; }
  uint8_t TimerValue() const { return timerValue_; }
  void SetTimerValue(uint8_t value) { timerValue_ = value; }
  uint8_t FifoStatusBase() const { return fifoStatusBase_; }
  // Interrupts that ended at the pass bound, and busy waits that timed out.
  uint32_t ServiceBoundsHit() const { return serviceBoundsHit_; }
  uint32_t BusyTimeouts() const { return busyTimeouts_; }

 private:
  bool ServePass();

  uint8_t cachedPort_ = 0xFF;
  uint8_t cachedFifo_ = 0xFF;
  uint8_t stateMask_ = 0;
  uint8_t floodMask_ = 0xFF;
  uint8_t timerUsers_ = 0;
  uint8_t timerValue_ = 0;
  uint8_t fifoStatusBase_ = 0xFF;
  uint16_t controllerCount_ = 0;
  HfcController* controllers_[kMaxPorts] = {};  // not counted: a controller leaves before it goes
  uint32_t serviceBoundsHit_ = 0;
  uint32_t busyTimeouts_ = 0;
};

// The D channel of a port: FIFO 2p (transmit) and 2p + 1 (receive).
class HfcDChannel : public DChannel {
 public:
  // The two forms of the chip's D-channel FIFOs.
  struct Form {
    uint8_t counterMask;
    uint8_t hdlcSetting;
    uint8_t txPiece;
  };
  static constexpr Form kLargeForm = {0xFF, 0x85, 128};
  static constexpr Form kSmallForm = {0x3F, 0x89, 32};
  // Frames one receive call takes at most.
  static constexpr uint32_t kFramesPerService = 16;

  HfcDChannel(HfcController* controller, uint8_t port, const Form& form);

  void StartTransmit() override;
  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void RequestLayer1(uint16_t on) override;

  void ServiceRx();
  void ServiceTx();
  void Forget() { hfc_ = nullptr; }

  uint8_t TxState() const { return txState_; }

 private:
  HfcChip* Chip() const;
  void ResetFifos(uint8_t hdlc, uint8_t irq);

  HfcController* hfc_;  // cleared by the controller when it goes
  uint8_t port_;
  Form form_;
  uint8_t txState_ = 0;
};

// A B channel: FIFO 16 + k, k given by the board.
class HfcBChannel : public BChannel {
 public:
  enum ExchangeState : uint8_t { kStopped = 0, kPriming = 1, kRunning = 2 };

  HfcBChannel(const char* name, HfcController* controller, uint8_t index, uint16_t blockLength);

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetActive(uint16_t flag) override;
  void SetSlot(uint16_t slot) override;

  // One timer tick of the exchange (interrupt level, DriverLock held).
  void Exchange();

  // The controller goes before the channel: the channel touches no chip
  // from then on.
  void Forget() { hfc_ = nullptr; }

  uint8_t SwitchedOn() const { return switchedOn_; }
  uint8_t State() const { return state_; }
  uint8_t LastTx() const { return lastTx_; }
  uint8_t Index() const { return index_; }

 private:
  HfcChip* Chip() const;
  void ResetFifos(uint8_t slot, uint8_t hdlc);
  uint8_t TxFifo() const { return uint8_t(2 * (16 + index_)); }
  uint16_t ReceivedBytes();
  void Drop(uint16_t count);

  HfcController* hfc_;
  uint8_t index_;
  uint8_t switchedOn_ = 0;
  uint8_t lastTx_ = 0xFF;
  uint8_t state_ = kStopped;
};

class HfcController : public Controller {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  static constexpr uint32_t kG2Ms = 8000;
  static constexpr uint32_t kFloodMs = 500;
  static constexpr uint32_t kFloodGapMs = 100;
  static constexpr uint8_t kFloodLimit = 20;

  // The line is the adapter's line `lineIndex` (0xFF: the port's number),
  // for boards whose ports spread over several chips.
  HfcController(const AdapterContext& context, const char* name, HfcChip* chip, uint8_t port, uint8_t boardLine,
                uint8_t lineIndex = 0xFF);
  ~HfcController() override;

  // Both images become (image AND NOT mask) OR bits and go to the chip.
  virtual void SetBChannelEnable(uint8_t mask, uint8_t bits);

  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  PhysicalLayer* GetChannel(uint16_t kind) override;

  // Reads and handles the port's I.430 state.
  void OnLayer1State();

  HfcChip* Chip() const { return chip_; }
  uint8_t Port() const { return port_; }
  uint8_t BoardLine() const { return boardLine_; }
  uint8_t PortBit() const { return uint8_t(1u << port_); }
  HfcDChannel* D() const { return dChannel_.get(); }
  uint8_t Control0() const { return control0_; }
  uint8_t Control2() const { return control2_; }
  uint8_t LastState() const { return lastState_; }
  uint8_t FloodCounter() const { return floodCounter_; }
  bool G2TimerRunning() const { return g2Timer_.Pending(); }
  bool FloodTimerRunning() const { return floodTimer_.Pending(); }

 protected:
  // The board builds the D channel in its form.
  void SetDChannel(HfcDChannel* channel) { dChannel_ = channel; }
  void StopTimers();

 private:
  static void OnG2Timeout(void* self);
  static void OnFloodTimer(void* self);
  void FloodGuard();

  HfcChip* chip_;
  uint8_t port_;
  uint8_t boardLine_;
  RefPtr<HfcDChannel> dChannel_;
  uint8_t control0_ = 0;
  uint8_t control2_ = 0;
  uint8_t lastState_ = 0;
  uint8_t floodCounter_ = 0;
  uint32_t lastEvent_ = 0;
  CallbackTimer g2Timer_;
  CallbackTimer floodTimer_;
};

}  // namespace morvane
