// The single-port PCI S0 board (a terminal and a network model) on a
// one-port HFC chip of the bus-master kind: registers behind two I/O ports,
// the D- and B-channel FIFOs in a 32 KB window of host memory that the chip
// reads and writes itself (inside a 64 KB common buffer, aligned to 32 KB).
//
// The adapter is its own line. It programs the chip when the line is
// activated, runs the I.430 activation as terminal or network side, moves
// D-channel frames and B-channel blocks through the memory FIFOs on the
// chip's interrupts, and drives two LEDs.
//
// Every wait and loop is bounded: the chip's reset wait (register 0x70)
// fails the line's activation, one interrupt serves a bounded number of
// passes, a D frame is written only where the ring has room for it.
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class HfcSingleAdapter;

// One FIFO in the window: its data ring, its Z table and its F counters.
struct HfcSingleFifo {
  uint8_t* data = nullptr;   // the ring's base (Z values count from it)
  uint8_t* ztable = nullptr;  // entries {Z1, Z2}, little-endian u16
  uint8_t* f1 = nullptr;
  uint8_t* f2 = nullptr;

  uint16_t Z1(unsigned entry) const;
  uint16_t Z2(unsigned entry) const;
  void SetZ1(unsigned entry, uint16_t z);
  void SetZ2(unsigned entry, uint16_t z);
};

class HfcSingleDChannel : public DChannel {
 public:
  static constexpr uint16_t kRing = 0x200;
  static constexpr uint16_t kMaxFrame = 384;
  // Frames one interrupt takes off the receive FIFO at most.
  static constexpr int kFramesPerService = 16;

  explicit HfcSingleDChannel(HfcSingleAdapter* adapter);

  void StartTransmit() override;
  void ResetChannel() override;
  void DisconnectSwitching() override {}
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void RequestLayer1(uint16_t on) override;

  void ServiceRx();
  void ServiceTx();
  void Forget() { adapter_ = nullptr; }
  uint32_t DroppedLongFrames() const { return droppedLong_; }

 private:
  HfcSingleAdapter* adapter_;
  uint32_t droppedLong_ = 0;
};

class HfcSingleBChannel : public BChannel {
 public:
  static constexpr uint16_t kBlock = 128;
  static constexpr uint16_t kRingSize = 7680;  // Z from 0x200 to 0x1FFF
  static constexpr uint16_t kZFirst = 0x200;
  static constexpr uint16_t kZEnd = 0x2000;
  enum ExchangeState : uint8_t { kStopped = 0, kPriming = 1, kRunning = 2 };

  HfcSingleBChannel(const char* name, HfcSingleAdapter* adapter, uint8_t ledBase);

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetActive(uint16_t flag) override;
  void SetSlot(uint16_t slot) override;

  // One exchange; true when received bytes had to be dropped.
  bool Exchange();
  void Forget() { adapter_ = nullptr; }

  uint8_t SwitchedOn() const { return switchedOn_; }
  uint8_t State() const { return state_; }

  // Z arithmetic of the B rings: a position `count` bytes on.
  static uint16_t Advance(uint16_t z, uint32_t count);

 private:
  void CopyOut(HfcSingleFifo& fifo, unsigned entry, uint8_t* out, uint16_t n);
  void CopyIn(HfcSingleFifo& fifo, unsigned entry, const uint8_t* in, uint16_t n);

  HfcSingleAdapter* adapter_;
  uint8_t ledBase_;
  uint8_t switchedOn_ = 0;
  uint8_t state_ = kStopped;
  uint8_t lastTx_ = 0xFF;
  HfcSingleFifo tx_;
  HfcSingleFifo rx_;
};

class HfcSingleAdapter : public SingleLineAdapter {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  static constexpr uint32_t kBufferSize = 0x10000;
  static constexpr uint32_t kWindow = 0x8000;
  static constexpr uint32_t kBlinkMs = 500;
  static constexpr uint32_t kG2Ms = 8000;
  // Reads of register 0x70 before the chip counts as stuck in reset.
  static constexpr uint32_t kResetPolls = 1000;
  // Passes of one interrupt.
  static constexpr int kInterruptPasses = 16;

  enum LedEventCode : uint8_t { kLineDown = 0, kLineUp = 1, kB1On = 2, kB1Off = 3, kB2On = 4, kB2Off = 5 };

  HfcSingleAdapter(const AdapterContext& context, const char* name);

  // Adapter
  void SetState(uint16_t state) override;
  uint32_t OnInterrupt() override;
  // Controller
  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  PhysicalLayer* GetChannel(uint16_t kind) override;

  // Register access through the two I/O ports (virtual: a test's chip may
  // answer instead).
  virtual void WriteReg(uint8_t reg, uint8_t value);
  virtual uint8_t ReadReg(uint8_t reg);
  void SetChannelEnables(uint8_t mask, uint8_t bits);
  void OnLayer1State();
  void LedEvent(uint8_t event);

  // The FIFOs in the window (tx: the transmit half, else the receive half).
  HfcSingleFifo DFifo(bool tx) const;
  HfcSingleFifo BFifo(uint8_t lineChannel, bool tx) const;

  HfcSingleDChannel* D() const { return dChannel_.get(); }
  HfcSingleBChannel*& TableEntry(uint8_t lineChannel) { return table_[(lineChannel - 1) & 1]; }
  uint8_t* Window() const { return window_; }
  uint32_t WindowPhysical() const { return windowPhysical_; }
  bool Activated() const { return activated_; }
  uint8_t LastState() const { return lastState_; }
  uint8_t Enables() const { return enables_; }
  uint8_t LedState() const { return ledState_; }
  uint8_t OnMask() const { return onMask_; }
  uint8_t BlinkMask() const { return blinkMask_; }
  bool G2TimerRunning() const { return g2Timer_.Pending(); }
  uint32_t InterruptBoundsHit() const { return boundsHit_; }

 protected:
  ~HfcSingleAdapter() override;

 private:
  bool Enable();
  void Disable();
  void WriteLeds();
  static void OnBlinkTimer(void* self);
  static void OnG2Timeout(void* self);

  uint16_t ioBase_ = 0;
  CommonBuffer buffer_;
  bool haveBuffer_ = false;
  uint8_t* window_ = nullptr;
  uint32_t windowPhysical_ = 0;
  RefPtr<HfcSingleDChannel> dChannel_;
  HfcSingleBChannel* table_[2] = {};
  uint8_t mode_ = 0;
  uint8_t enables_ = 0;
  uint8_t onMask_ = 0;
  uint8_t blinkMask_ = 0;
  uint8_t blinkPhase_ = 0;
  uint8_t ledState_ = 0;
  uint8_t lastState_ = 0;
  bool activated_ = false;
  uint32_t boundsHit_ = 0;
  CallbackTimer blinkTimer_;
  CallbackTimer g2Timer_;
};

// ModelTable rows 40 and 41: the board by Location1 (0x13972BD0 and
// 0x1397B700 the terminal model, 0x1397B701 the network model); none for
// any other value.
Adapter* CreateHfcSingleAdapter(const AdapterContext& context);

}  // namespace morvane
