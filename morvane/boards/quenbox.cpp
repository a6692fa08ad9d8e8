/*
 * Runs a one-port S0 adapter over three USB pipes and passes its frames to the IOM-2 base.
 * SetState starts and stops the USB device; DoActivateHardware opens the pipes and arms a
 * countdown of received packets. When that runs out, a batch of idle packets goes out, and the
 * first OUT completion opens the way for normal traffic, where each received packet yields one
 * answer. Pipe pointers, start-up counters and LED state are shared under the driver lock, which
 * has to nest: completions hold it while calling handlers that take it again.
 */
#include "morvane/boards/quenbox.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/configblock.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/usbpipe.h"

namespace morvane {

const uint8_t UsbS0Controller::kNormalMonitorList[] = {2, 0x81, 0x80, 2, 0x84, 0x04, 0};
const uint8_t UsbS0Controller::kConformanceMonitorList[] = {2, 0x81, 0x80, 2, 0x84, 0x04, 2, 0x82, 0x0E, 0};

// Eight idle frames: B1, B2 and the monitor byte idle; the control byte
// 0xE3 is D bits 11, C/I code 1, MR and MX inactive once reversed.
const uint8_t UsbS0Controller::kIdlePacket[kPacket] = {
    0x20, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF,
    0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0xFF, 0xFF, 0xFF, 0xE3, 0x00, 0x00, 0x00, 0x00,
};

UsbS0Controller::UsbS0Controller(const AdapterContext& context)
    : RefObject(kName), IomAdapter(context, kName) {
  manufacturer = kManufacturer;
  uint32_t wish = 0;
  if (FindConfigValueIn(context, cfgkey::BootTimeout, &wish)) lineTestWish_ = wish;
}

UsbS0Controller::~UsbS0Controller() {
  if (State() != ADAPTER_OFF) SetState(ADAPTER_OFF);
  ledTimer_.Stop();
  ClosePipes();
}

void UsbS0Controller::WriteRegister(uint8_t reg, uint8_t value) {
  (void)UsbRequest(&value, 1, kVendorRegister, 0, reg, false);
}

bool UsbS0Controller::PutPacket(const uint8_t* packet, uint32_t length) {
  return dataOut_ && dataOut_->Write(packet, length);
}

void UsbS0Controller::SetState(uint16_t state) {
  // Old state times three plus new state. 2 and 5 are 0 to 2 and 1 to 2, the switch-on; 6 and 7
  // are 2 to 0 and 2 to 1, the switch-off. Other changes go straight to the base.
  const unsigned change = State() * 3u + state;
  if (change == 2 || change == 5) {
    Trace(TRACE_TEXT, "%p: Enabling %s", static_cast<Adapter*>(this), Name());
    if (UsbStart(kInterface, kAlternate) != platform::STATUS_SUCCESS) {
      Trace(TRACE_TEXT, "USBStartDevice failed");
      // The base is not called, so the old state stays when the device does not start.
      return;
    }
    WriteRegister(kPacing, 0);
    {
      DriverLockGuard lock;
      ledMode_ = 0;
      ledBits_ = 0;
    }
    WriteRegister(kSetup, 0x60);
    WriteRegister(kLeds, 0);
    HardwareAdapter::SetState(state);
    return;
  }
  if (change == 7) WriteRegister(kLeds, 0);
  if (change == 6 || change == 7) {
    HardwareAdapter::SetState(state);
    ledTimer_.Stop();
    (void)UsbStop();
    return;
  }
  HardwareAdapter::SetState(state);
}

void UsbS0Controller::DoActivateHardware() {
  WriteRegister(kPacing, 0);
  SetMonitorList(ConformanceTest ? kConformanceMonitorList : kNormalMonitorList);
  // Pipes left from an earlier activation must go first, or their pointers would be overwritten
  // and never closed.
  ClosePipes();
  dataIn_ = OpenPipe(kDataIn, kPacket, kPacketsPerRequest, this, &DataInDone);
  dataOut_ = OpenPipe(kDataOut, kPacket, kPacketsPerRequest, this, &DataOutDone);
  statusIn_ = OpenPipe(kStatusIn, kStatusPacket, kPacketsPerRequest, this, &StatusInDone);
  {
    DriverLockGuard lock;
    // Both counters restart with each activation: the first 512 packets are only counted, the
    // 512th triggers the idle batch, and answers begin after the first OUT completion.
    outReady_ = 0;
    startCountdown_ = kStartPackets;
    pipesOpen_ = 1;
    ledPhase_ = 0;
    ledMode_ = 1;
    ledBits_ = 0;
  }
  ledTimer_.Start(kLedFastMs, this, &LedTick);
  IomAdapter::DoActivateHardware();
  WriteRegister(kTransceiver, 9);
}

void UsbS0Controller::DoDeactivateHardware() {
  StopTest();
  IomAdapter::DoDeactivateHardware();
  {
    DriverLockGuard lock;
    ledBits_ = 0;
  }
  // The timer stops before the LED register is cleared, since a tick after that write could light
  // an LED again.
  ledTimer_.Stop();
  WriteRegister(kLeds, 0);
  WriteRegister(kPacing, 0);
  if (pipesOpen_) {
    ClosePipes();
    Delay(100);
  }
}

// Takes the pointers out under the lock and closes the pipes outside it. A completion that runs
// meanwhile finds null and returns, and a second call finds nothing left to close.
void UsbS0Controller::ClosePipes() {
  USBPipe* pipes[3];
  {
    DriverLockGuard lock;
    pipesOpen_ = 0;
    pipes[0] = std::exchange(dataIn_, nullptr);
    pipes[1] = std::exchange(dataOut_, nullptr);
    pipes[2] = std::exchange(statusIn_, nullptr);
  }
  for (USBPipe* pipe : pipes)
    if (pipe) pipe->Close();
}

void UsbS0Controller::ActivateTimeout() {
  IomAdapter::ActivateTimeout();
  StartTest(lineTestWish_);
}

void UsbS0Controller::OnTestResult(uint16_t result) {
  {
    DriverLockGuard lock;
    ledMode_ = result ? 2 : 1;
  }
  IomAdapter::OnTestResult(result);
}

void UsbS0Controller::TransceiverCommand(uint16_t on) { WriteRegister(kTransceiver, on ? 9 : 1); }

// ---------------------------------------------------------------------------
// Pipe completions

void UsbS0Controller::DataInDone(void* self) { static_cast<UsbS0Controller*>(self)->OnDataIn(); }

// Only the first completion after an activation changes anything: it ends the start-up phase in
// HandleDataPacket.
void UsbS0Controller::DataOutDone(void* self) { static_cast<UsbS0Controller*>(self)->SetOutReady(); }

void UsbS0Controller::StatusInDone(void* self) { static_cast<UsbS0Controller*>(self)->OnStatusIn(); }

void UsbS0Controller::OnDataIn() {
  DriverLockGuard lock;
  if (State() != ADAPTER_ON || !dataIn_) return;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // Bounded by the pipe's ring: a pipe gives out each completed packet once.
  for (uint32_t taken = 0; taken < USBPipe::kRequests * USBPipe::kMaxPacketsPerRequest; ++taken) {
    // The pointer is checked on each pass, so the loop ends if handling a packet led to
    // ClosePipes.
    if (!dataIn_ || !dataIn_->Read(&data, &length)) break;
    HandleDataPacket(data, length);
  }
}

void UsbS0Controller::HandleDataPacket(const uint8_t* packet, uint32_t length) {
  DriverLockGuard lock;
  if (!outReady_) {
    if (startCountdown_ == 0) return;
    if (--startCountdown_ != 0) return;
    WriteRegister(kPacing, 1);
    for (uint32_t i = 0; i < kIdlePackets; ++i) (void)PutPacket(kIdlePacket, kPacket);
    return;
  }
  // The count as the device claims it, cut to what the packet holds, to 36
  // bytes and to whole frames: the answer then carries exactly its frames.
  uint32_t n = 0;
  // With four-byte frames, a claimed 40 in a 31-byte packet gives min(40, 36, 30) = 30, then 28
  // after the cut. An empty packet gives 0 and is still answered, so output keeps step with input.
  if (packet && length > 0) n = std::min<uint32_t>({packet[0], kMaxFrameBytes, length - 1});
  n -= n % kFrameBytes;
  std::memset(answer_, 0, sizeof answer_);
  answer_[0] = uint8_t(n);
  if (n > 0) std::memcpy(answer_ + 1, packet + 1, n);
  ProcessFrames(answer_ + 1, answer_ + 1, n);
  if (!PutPacket(answer_, kPacket)) Trace(TRACE_TEXT, "Oops, PutPacket = FALSE");
}

void UsbS0Controller::OnStatusIn() {
  DriverLockGuard lock;
  if (State() != ADAPTER_ON || !statusIn_) return;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  for (uint32_t taken = 0; taken < USBPipe::kRequests * USBPipe::kMaxPacketsPerRequest; ++taken) {
    if (!statusIn_ || !statusIn_->Read(&data, &length)) break;
    HandleStatusPacket(data, length);
  }
}

// An empty status packet says nothing: the flag stays as it was.
void UsbS0Controller::HandleStatusPacket(const uint8_t* packet, uint32_t length) {
  if (!packet || length == 0) return;
  DriverLockGuard lock;
  SetNotReady(packet[0] & 0x01);
}

// ---------------------------------------------------------------------------
// LEDs

void UsbS0Controller::LedTick(void* self) { static_cast<UsbS0Controller*>(self)->OnLedTimer(); }

// The phase grows by 8 per millisecond at either speed: 0x200 per 64 ms tick or 0x800 per 256 ms
// tick. Below 0x4000 the LEDs stay dark for 32 ticks, about two seconds; up to 0x8000 they
// alternate fast for as long again. From there the phase circles below 0xC000 and the pattern
// follows ledMode_.
void UsbS0Controller::OnLedTimer() {
  uint8_t bits = 0;
  uint32_t next = kLedFastMs;
  {
    DriverLockGuard lock;
    const uint32_t p = ledPhase_;
    const bool fast = p < 0x8000 || ledMode_ == 0;
    if (p < 0x4000) {
      bits = 0;
      ledPhase_ = p + 0x200;
    } else if (fast) {
      bits = (p & 0x200) ? 0x40 : 0x20;
      ledPhase_ = p + 0x200;
      if (p >= 0x8000 && ledPhase_ >= 0xC000) ledPhase_ = 0x8000 + (ledPhase_ - 0xC000);
    } else {
      const bool blink = (p & 0x800) != 0;
      if (ledMode_ == 1) {
        bits = blink ? 0x40 : 0x20;
      } else {
        if (!(MuxedTo(1) && blink)) bits |= 0x40;
        if (!(MuxedTo(2) && blink)) bits |= 0x20;
      }
      ledPhase_ = p + 0x800;
      // The wrap keeps the excess, and so the blink rhythm: 0xBA00 + 0x800 = 0xC200 becomes
      // 0x8200.
      if (ledPhase_ >= 0xC000) ledPhase_ = 0x8000 + (ledPhase_ - 0xC000);
      next = kLedSlowMs;
    }
  }
  if (bits != ledBits_) {
    ledBits_ = bits;
    if (State() == ADAPTER_ON) WriteRegister(kLeds, bits);
  }
  ledTimer_.Start(next, this, &LedTick);
}

// ---------------------------------------------------------------------------

Adapter* CreateUsbS0Controller(const AdapterContext& context) {
  return new (MORVANE_HERE) UsbS0Controller(context);
}

}  // namespace morvane
