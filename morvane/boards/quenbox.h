// The one-port USB S0 adapter "Velmora Pipit": an S/T transceiver whose
// IOM-2 stream travels over USB. Every millisecond one packet with that
// millisecond's frames arrives on the data IN endpoint and is answered,
// in the same 37-byte form, on the data OUT endpoint; a status endpoint
// reports whether the transceiver is ready. Everything of layer 1, the
// monitor channel and the channels is the IOM-2 base's work; this class
// adds the device start and stop, the pipes, the start-up pacing, small
// register writes by vendor request, the line test and two LEDs.
//
// A packet's count comes from the device: it is cut to whole frames, to 36
// bytes and to what the packet really holds, and the answer claims exactly
// the frames it carries. The answer is built in a buffer of the class, not
// in the pipe's, so a short packet is never read or written past its end.
#pragma once
#include <cstdint>

#include "morvane/boards/iombase.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class USBPipe;

class UsbS0Controller : public IomAdapter {
 public:
  static constexpr const char* kName = "Velmora Pipit";
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  static constexpr uint8_t kInterface = 0;
  static constexpr uint8_t kAlternate = 3;
  static constexpr uint8_t kDataIn = 0x83;
  static constexpr uint8_t kDataOut = 0x04;
  static constexpr uint8_t kStatusIn = 0x85;
  static constexpr uint16_t kPacket = 37;
  static constexpr uint16_t kStatusPacket = 2;
  static constexpr uint16_t kPacketsPerRequest = 16;
  static constexpr uint16_t kMaxFrameBytes = 36;
  static constexpr uint32_t kStartPackets = 512;
  static constexpr uint32_t kIdlePackets = 72;
  static constexpr uint8_t kVendorRegister = 4;
  static constexpr uint32_t kLedFastMs = 64;
  static constexpr uint32_t kLedSlowMs = 256;

  // The adapter's registers.
  enum Register : uint8_t { kPacing = 0, kTransceiver = 1, kLeds = 18, kSetup = 19 };

  explicit UsbS0Controller(const AdapterContext& context);

  // Adapter
  void SetState(uint16_t state) override;
  // Controller
  void DoActivateHardware() override;
  void DoDeactivateHardware() override;
  void ActivateTimeout() override;
  void OnTestResult(uint16_t result) override;
  // IomController
  void TransceiverCommand(uint16_t on) override;

  // The pipes' completions (DriverLock held).
  void OnDataIn();
  void OnStatusIn();
  // One received data packet of `length` bytes (what the IN pipe gave).
  void HandleDataPacket(const uint8_t* packet, uint32_t length);
  // One status packet.
  void HandleStatusPacket(const uint8_t* packet, uint32_t length);
  void OnLedTimer();

  // Register r ← d by vendor request, not waited for.
  virtual void WriteRegister(uint8_t reg, uint8_t value);
  // A packet to the OUT pipe; false when it was refused.
  virtual bool PutPacket(const uint8_t* packet, uint32_t length);

  bool PipesOpen() const { return pipesOpen_ != 0; }
  bool OutReady() const { return outReady_ != 0; }
  void SetOutReady() { outReady_ = 1; }
  uint32_t StartCountdown() const { return startCountdown_; }
  uint32_t LineTestWish() const { return lineTestWish_; }
  uint8_t LedMode() const { return ledMode_; }
  uint8_t LedBits() const { return ledBits_; }
  uint32_t LedPhase() const { return ledPhase_; }
  bool LedTimerRunning() const { return ledTimer_.Pending(); }

  static const uint8_t kNormalMonitorList[];
  static const uint8_t kConformanceMonitorList[];
  static const uint8_t kIdlePacket[kPacket];

 protected:
  ~UsbS0Controller() override;

 private:
  static void DataInDone(void* self);
  static void DataOutDone(void* self);
  static void StatusInDone(void* self);
  static void LedTick(void* self);
  void ClosePipes();

  USBPipe* dataIn_ = nullptr;  // the opener's references, released by Close
  USBPipe* dataOut_ = nullptr;
  USBPipe* statusIn_ = nullptr;
  uint8_t pipesOpen_ = 0;
  uint8_t outReady_ = 0;
  uint32_t startCountdown_ = kStartPackets;
  uint32_t lineTestWish_ = 40;
  uint32_t ledPhase_ = 0;
  uint8_t ledMode_ = 0;
  uint8_t ledBits_ = 0;
  CallbackTimer ledTimer_;
  uint8_t answer_[kPacket] = {};
};

// ModelTable row of "Velmora Pipit", whatever the location values.
Adapter* CreateUsbS0Controller(const AdapterContext& context);

}  // namespace morvane
