// The USB S0 adapter "Velmora Pipit 2": a microcontroller runs the S/T
// controller and its FIFOs and trades one small packet per millisecond with
// the driver.
//
// IN (endpoint 0x81, up to 64 bytes): byte 0's high nibble is the adapter's
// I.430 state (0: no report), byte 1 is unused, then the B1 section {count
// in the low nibble, bytes}, the B2 section the same and the D section
// {count in the low nibble and the frame mark in the high nibble, bytes}.
// OUT (endpoint 0x01): the B1, B2 and D sections only, the D count with 0x10
// when the frame ends there.
//
// The driver programs the S/T controller by vendor requests that write its
// registers (request 0: value to register `index`), sets the two LEDs
// (request 2) and starts the adapter's DSP (request 3), none of them waited
// for. The D channel is paced by a credit in eighths of a byte, the B
// channels answer their first packets after switch-on with full sections so
// that the adapter's FIFOs start filled.
//
// A packet's sections are read only as far as the packet's bytes go: a
// count that points past its end ends the reading of that packet, and the
// rest of its sections count as empty.
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/timer.h"
#include "platform/ntstatus.h"

namespace morvane {

class PICUSBController;
class USBPipe;

class PicDChannel : public DChannel {
 public:
  // In eighths of a byte: 48 bytes of line time.
  static constexpr uint16_t kFullCredit = 384;

  explicit PicDChannel(PICUSBController* controller);

  void ResetChannel() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  // The packet exchange pulls the bytes: nothing to start.
  void StartTransmit() override {}
  // ActivateLayer1: register 0x30 ← 0x60 to activate, 0x40 to deactivate.
  void RequestLayer1(uint16_t on) override;

  uint16_t credit = kFullCredit;
  void Forget() { controller_ = nullptr; }

 private:
  PICUSBController* controller_;
};

class PicBChannel : public BChannel {
 public:
  static constexpr uint16_t kBlock = 16;
  static constexpr uint8_t kPrefillPackets = 8;

  PicBChannel(const char* name, PICUSBController* controller);

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  void SetSlot(uint16_t slot) override { RebindSlot(slot); }

  uint8_t SwitchedOn() const { return switchedOn_; }
  uint8_t prefill = 0;
  uint8_t lastTx = 0xFF;
  void Forget() { controller_ = nullptr; }

 private:
  PICUSBController* controller_;
  uint8_t switchedOn_ = 0;  // the line channel (1 or 2), 0 while off
};

class PICUSBController : public SingleLineAdapter {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  static constexpr uint16_t kPacket = 64;
  static constexpr uint16_t kPacketsPerRequest = 8;
  static constexpr uint8_t kDataIn = 0x81;
  static constexpr uint8_t kDataOut = 0x01;
  static constexpr uint8_t kMaxSection = 14;
  // A packet shorter than this carries three empty sections.
  static constexpr uint32_t kShortPacket = 5;
  static constexpr uint32_t kDefaultTestWish = 40;
  static constexpr uint16_t kTestWishKey = 33;
  static constexpr uint32_t kG2Ms = 8000;

  enum Request : uint8_t { kWriteRegister = 0, kSetLeds = 2, kBootDsp = 3 };

  explicit PICUSBController(const AdapterContext& context);

  // Adapter
  void SetState(uint16_t state) override;
  void BootDSP(const void* data, uint32_t length) override;
  // Controller
  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  void ActivateTimeout() override;
  void OnTestResult(uint16_t result) override;
  PhysicalLayer* GetChannel(uint16_t kind) override;

  // One received packet: state report, B and D sections in, and the answer
  // built into `out` (room for kPacket bytes); returns the answer's length.
  // Takes DriverLock.
  uint32_t ExchangePacket(const uint8_t* in, uint32_t length, uint8_t* out);
  // The completion of the IN pipe (DriverLock held): every packet it has
  // is exchanged and the answer written to the OUT pipe.
  static void OnDataIn(void* self);
  void OnLayer1State(uint8_t state);
  void OnLedTimer();
  void OnG2Timeout();

  // The adapter's requests (virtual: a test's adapter may take them).
  virtual void VendorRequest(uint8_t request, uint16_t value, uint16_t index);
  virtual platform::NTSTATUS StartDevice();
  virtual void StopDevice();
  void WriteRegister(uint8_t reg, uint8_t value) { VendorRequest(kWriteRegister, value, reg); }

  PicDChannel* D() const { return dChannel_.get(); }
  PicBChannel* B(unsigned index) const;
  PicBChannel* OnLineChannel(unsigned lineChannel) const { return bySlot_[(lineChannel - 1) & 1]; }
  uint8_t EnableBits() const { return enableBits_; }
  uint8_t LastState() const { return lastState_; }
  uint8_t LedMode() const { return ledMode_; }
  uint8_t LedBits() const { return ledBits_; }
  uint32_t TestWish() const { return testWish_; }
  bool HasPipes() const { return in_ != nullptr || out_ != nullptr; }
  bool G2TimerPending() const { return g2Timer_.Pending(); }
  uint32_t CutPackets() const { return cutPackets_; }

  // The channels' switch-on and switch-off (under DriverLock).
  void SwitchOn(PicBChannel* channel, uint8_t lineChannel);
  void SwitchOff(PicBChannel* channel, uint8_t lineChannel);

 protected:
  ~PICUSBController() override;

 private:
  bool AdapterOn() const { return Adapter::State() == ADAPTER_ON; }
  void ProgramActivation();
  void ProgramDeactivation();
  void ClosePipes();
  uint32_t ExchangeB(unsigned lineChannel, const uint8_t* data, uint8_t count, uint8_t* out);
  uint32_t TransmitD(uint8_t* out);
  static void LedTimerCall(void* self) { static_cast<PICUSBController*>(self)->OnLedTimer(); }
  static void G2TimerCall(void* self) { static_cast<PICUSBController*>(self)->OnG2Timeout(); }

  RefPtr<PicDChannel> dChannel_;
  PicBChannel* bySlot_[2] = {};
  uint8_t enableBits_ = 0;
  uint8_t lastState_ = 0;
  USBPipe* in_ = nullptr;
  USBPipe* out_ = nullptr;
  uint32_t testWish_ = kDefaultTestWish;
  uint32_t ledPhase_ = 0;
  uint8_t ledMode_ = 0;
  uint8_t ledBits_ = 0;
  CallbackTimer ledTimer_;
  CallbackTimer g2Timer_;
  uint32_t cutPackets_ = 0;
};

// ModelTable row 65: the adapter, whatever its location.
Adapter* CreatePICUSBController(const AdapterContext& context);

}  // namespace morvane
