/*
 * Drives the USB adapter by answering each packet that the IN pipe delivers, so arriving packets
 * are also the clock for sending. OnDataIn hands each packet to ExchangePacket, which feeds state
 * changes to the layer-1 logic, passes received bytes to the channels and pulls the answer from
 * them. SetState starts the USB device before the adapter counts as on; DoActivateHardware then
 * programs the registers and opens the pipes, and DoDeactivateHardware undoes this. A B channel
 * takes part only between its SwitchOn and SwitchOff, which keep the slot table and the enable
 * bits in step. DriverLock guards this shared state, but closing the pipes must happen outside it.
 */
#include "morvane/boards/velmorausb.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "morvane/system/usbpipe.h"

namespace morvane {

namespace {

// The S/T controller's registers the driver writes.
constexpr uint8_t kRegState = 0x30;
constexpr uint8_t kRegEnable = 0x31;

// Layer-1 commands in register 0x30.
constexpr uint8_t kActivate = 0x60;
constexpr uint8_t kDeactivate = 0x40;
constexpr uint8_t kNtG2 = 0x80;
constexpr uint8_t kNtG3 = 0x13;

// Base values of register 0x31. SwitchOn adds the line channel number as a bit, so TE mode goes
// from 0x40 to 0x41 with B1 and to 0x43 with both channels.
constexpr uint8_t kEnableTe = 0x40;
constexpr uint8_t kEnableNt = 0x44;
constexpr uint8_t kEnableConformance = 0x43;

// Shares the D count byte with the length: a section holds at most 14 bytes, so the count stays in
// the low nibble. Fourteen bytes that end a frame give 0x1E.
constexpr uint8_t kFrameEnd = 0x10;
// D-channel credit: what one millisecond adds and the level above which a
// full section may go.
constexpr uint16_t kCreditPerPacket = 12;
constexpr uint16_t kCreditForFull = 112;

constexpr uint32_t kLedStartMs = 64;
constexpr uint32_t kLedSlowMs = 256;

char Digit(uint8_t value) { return "0123456789ABCDEF"[value & 0x0F]; }

}  // namespace

// ---------------------------------------------------------------------------
// PicDChannel

PicDChannel::PicDChannel(PICUSBController* controller)
    : RefObject("DChannel"), DChannel(controller), controller_(controller) {}

void PicDChannel::ResetChannel() {
  DriverLockGuard lock;
  credit = kFullCredit;
}

// Only kB1Hdlc gets a framing handler; in another mode a null handler is set. The credit is
// refilled last, so a newly enabled channel starts with the full allowance.
void PicDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  RefPtr<DataHandler> handler;
  if (mode == kB1Hdlc) handler = new (MORVANE_HERE) PktHdl(this, bufferSize, 1);
  SetDataHandler(handler.get());
  ResetChannel();
}

void PicDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (Active() && controller_) controller_->WriteRegister(kRegState, on ? kActivate : kDeactivate);
}

// ---------------------------------------------------------------------------
// PicBChannel

PicBChannel::PicBChannel(const char* name, PICUSBController* controller)
    : RefObject(name), BChannel(name, controller, kBlock), controller_(controller) {}

void PicBChannel::ResetChannel() {
  DriverLockGuard lock;
  const uint16_t slot = Slot();
  // Switching on happens once: a channel already on, without a controller or with a slot other
  // than 1 or 2 leaves here untouched. This makes repeated resets harmless to the prefill count
  // and the enable bits.
  if (!Active() || !controller_ || (slot != 1 && slot != 2) || switchedOn_ != 0) return;
  PhysicalLayer::ResetChannel();
  switchedOn_ = uint8_t(slot);
  prefill = kPrefillPackets;
  controller_->SwitchOn(this, switchedOn_);
}

void PicBChannel::DisconnectSwitching() {
  {
    DriverLockGuard lock;
    // Uses the remembered line channel, not the current slot, so the bit cleared is the one that
    // was set. The mark is cleared even when the channel is inactive, which lets a later
    // ResetChannel switch on again.
    if (Active() && controller_ && switchedOn_ != 0) controller_->SwitchOff(this, switchedOn_);
    switchedOn_ = 0;
  }
  PhysicalLayer::DisconnectSwitching();
}

void PicBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
  // Comes after the handler is set, because switching on makes the channel visible to the packet
  // exchange.
  ResetChannel();
}

// ---------------------------------------------------------------------------
// PICUSBController

PICUSBController::PICUSBController(const AdapterContext& context)
    : RefObject("Velmora Pipit 2"), SingleLineAdapter(context, "Velmora Pipit 2", 2) {
  manufacturer = kManufacturer;
  dChannel_ = new (MORVANE_HERE) PicDChannel(this);
  const char* names[2] = {"B1Channel", "B2Channel"};
  for (const char* name : names) {
    RefPtr<PicBChannel> channel(new (MORVANE_HERE) PicBChannel(name, this));
    // Stops at the first channel that can't be created or added, so later loops go by
    // BChannelCount() instead of assuming two.
    if (!channel || !AddChannel(channel.get())) break;
  }
  uint32_t wish = 0;
  // The default of 40 stays in force when the key isn't configured.
  if (FindConfigValueIn(context, kTestWishKey, &wish)) testWish_ = wish;
}

PICUSBController::~PICUSBController() {
  ClosePipes();
  DriverLockGuard lock;
  ledTimer_.Stop();
  g2Timer_.Stop();
  // The channels are reference counted and may outlive the controller. Clearing their back
  // pointers makes their later register and switching calls do nothing.
  for (size_t b = 0; b < BChannelCount(); ++b) static_cast<PicBChannel*>(BChannelAt(b))->Forget();
  if (dChannel_) {
    dChannel_->Forget();
    dChannel_->SetController(nullptr);
  }
}

PicBChannel* PICUSBController::B(unsigned index) const { return static_cast<PicBChannel*>(BChannelAt(index)); }

void PICUSBController::VendorRequest(uint8_t request, uint16_t value, uint16_t index) {
  (void)UsbRequest(nullptr, 0, request, value, index, false);
}

platform::NTSTATUS PICUSBController::StartDevice() { return UsbStart(0, 1); }

void PICUSBController::StopDevice() { (void)UsbStop(); }

void PICUSBController::SetState(uint16_t state) {
  // Packs old and new state into one number, old * 3 + new: 2 and 5 are the moves from 0 or 1 to 2
  // (on), 6 and 7 the moves from 2 to 0 or 1. Going from 2 to 2 gives 8 and falls through to the
  // base class.
  const unsigned change = Adapter::State() * 3u + state;
  if (change == 2 || change == 5) {
    Trace(TRACE_TEXT, "%p: Enabling %s", static_cast<Adapter*>(this), Name());
    if (!platform::NT_SUCCESS(StartDevice())) {
      Trace(TRACE_TEXT, "USBStartDevice failed");
      // The base class isn't told, so the adapter keeps its old state when the device doesn't
      // start.
      return;
    }
    {
      DriverLockGuard lock;
      ledPhase_ = 0;
      ledMode_ = 0;
      ledBits_ = 0;
    }
    VendorRequest(kSetLeds, 0, 0);
    HardwareAdapter::SetState(state);
    return;
  }
  if (change == 6 || change == 7) {
    // Must precede StopDevice, while the device can still take requests. The move to state 0 sends
    // no LED request.
    if (change == 7) VendorRequest(kSetLeds, 0, 0);
    HardwareAdapter::SetState(state);
    {
      DriverLockGuard lock;
      ledTimer_.Stop();
    }
    StopDevice();
    return;
  }
  HardwareAdapter::SetState(state);
}

// The data and length are ignored; the request alone starts the DSP.
void PICUSBController::BootDSP(const void*, uint32_t) {
  Trace(TRACE_TEXT, "PICUSBController::BootDSP");
  VendorRequest(kBootDsp, 0, 0);
}

// Row conditions on the mode bits: bit 0 always, bit 1 NT mode, bit 2 the
// conformance test.
void PICUSBController::ProgramActivation() {
  const bool nt = NetworkSide();
  const bool conformance = ConformanceTest != 0;
  static constexpr uint8_t kCommon[][2] = {{0x14, 0x01}, {0x02, 0x40}, {0x12, 0x00},
                                           {0x11, 0x00}, {0x13, 0x00}, {0x0C, 0x22}};
  for (const auto& row : kCommon) WriteRegister(row[0], row[1]);
  WriteRegister(0x37, nt ? 0x6C : 0x0E);
  WriteRegister(kRegEnable, conformance ? kEnableConformance : (nt ? kEnableNt : kEnableTe));
  WriteRegister(0x32, nt ? 0x01 : 0x00);
  WriteRegister(0x33, 0x03);
  WriteRegister(0x35, 0xF8);
  // Rounds 0 to 3 put their number in 0x0F before the writes that follow. Normal operation ends
  // the round at 0xFA, while the conformance test also writes 0x10 and 0xD0, the latter with 0x40
  // to 0x43.
  for (uint8_t n = 0; n < 4; ++n) {
    WriteRegister(0x0F, n);
    WriteRegister(0x0E, 0x06);
    if (!conformance) {
      WriteRegister(0xFA, 0x92);
      continue;
    }
    WriteRegister(0xFA, 0xD2);
    WriteRegister(0x10, n);
    WriteRegister(0xD0, uint8_t(0x40 + n));
  }
  for (uint8_t n = 4; n < 6; ++n) {
    WriteRegister(0x0F, n);
    WriteRegister(0x0E, 0x06);
    WriteRegister(0xFA, 0x91);
    WriteRegister(0xFB, 0x02);
  }
  WriteRegister(kRegState, 0x00);
}

void PICUSBController::ProgramDeactivation() {
  VendorRequest(kSetLeds, 0, 0);
  static constexpr uint8_t kIdle[][2] = {{0x14, 0x01}, {0x02, 0x40}, {0x12, 0x00}, {0x11, 0x00},
                                         {0x13, 0x00}, {0x0C, 0x22}, {0x37, 0x0E}, {kRegEnable, 0x00},
                                         {0x32, 0x00}, {0x33, 0x40}};
  for (const auto& row : kIdle) WriteRegister(row[0], row[1]);
}

void PICUSBController::DoActivateHardware() {
  Trace(TRACE_TEXT, "%B: DoActivateHardware", unsigned(LineNumber()));
  {
    DriverLockGuard lock;
    ledMode_ = 0;
    // Zero matches no reported state, so the first report after activation counts as a change.
    lastState_ = 0;
    bySlot_[0] = bySlot_[1] = nullptr;
    enableBits_ = NetworkSide() ? kEnableNt : kEnableTe;
  }
  ProgramActivation();
  ClosePipes();  // a second activation without a deactivation between
  USBPipe* in = OpenPipe(kDataIn, kPacket, kPacketsPerRequest, this, &PICUSBController::OnDataIn);
  USBPipe* out = OpenPipe(kDataOut, kPacket, kPacketsPerRequest, this, nullptr);
  {
    DriverLockGuard lock;
    in_ = in;
    out_ = out;
    ledPhase_ = 0;
    ledMode_ = 1;
    ledBits_ = 0;
    ledTimer_.Start(kLedStartMs, this, &PICUSBController::LedTimerCall);
  }
  Controller::DoActivateHardware();
}

void PICUSBController::ClosePipes() {
  USBPipe* in = nullptr;
  USBPipe* out = nullptr;
  {
    DriverLockGuard lock;
    // Swapping the pointers out under the lock makes OnDataIn stop at its next check and lets a
    // second call find nothing to close.
    std::swap(in, in_);
    std::swap(out, out_);
  }
  // Close waits for the requests in flight: never under DriverLock.
  if (in) in->Close();
  if (out) out->Close();
}

void PICUSBController::DoDeactivateHardware() {
  Trace(TRACE_TEXT, "%B: DoDeactivateHardware", unsigned(LineNumber()));
  StopTest();
  Controller::DoDeactivateHardware();
  // The pipes close before the slots are cleared, so the exchange has ended by then.
  ClosePipes();
  {
    DriverLockGuard lock;
    ledBits_ = 0;
    ledTimer_.Stop();
    g2Timer_.Stop();
    bySlot_[0] = bySlot_[1] = nullptr;
  }
  // Registers and LEDs are written only while the adapter is on; after a switch-off the requests
  // are skipped.
  if (AdapterOn()) ProgramDeactivation();
}

void PICUSBController::ActivateTimeout() {
  Trace(TRACE_TEXT, "PICUSBController::ActivateTimeout %d", testWish_);
  Controller::ActivateTimeout();
  StartTest(testWish_);
}

void PICUSBController::OnTestResult(uint16_t result) {
  {
    DriverLockGuard lock;
    ledMode_ = result ? 2 : 1;
  }
  Controller::OnTestResult(result);
}

// The kind is ignored: each request gets the D channel.
PhysicalLayer* PICUSBController::GetChannel(uint16_t) { return dChannel_.get(); }

void PICUSBController::SwitchOn(PicBChannel* channel, uint8_t lineChannel) {
  DriverLockGuard lock;
  bySlot_[(lineChannel - 1) & 1] = channel;
  enableBits_ = uint8_t((enableBits_ & ~lineChannel) | lineChannel);
  WriteRegister(kRegEnable, enableBits_);
}

void PICUSBController::SwitchOff(PicBChannel* channel, uint8_t lineChannel) {
  DriverLockGuard lock;
  PicBChannel*& entry = bySlot_[(lineChannel - 1) & 1];
  // Clears the entry only if this channel still owns it, so a successor in the same slot isn't
  // dropped.
  if (entry == channel) entry = nullptr;
  enableBits_ = uint8_t(enableBits_ & ~lineChannel);
  WriteRegister(kRegEnable, enableBits_);
}

// ---------------------------------------------------------------------------
// Packet exchange

void PICUSBController::OnDataIn(void* self) {
  auto* controller = static_cast<PICUSBController*>(self);
  DriverLockGuard lock;
  if (!controller->AdapterOn()) return;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t answer[kPacket];
  // Bounded by the pipe's ring: every Read hands one packet back.
  while (controller->in_ && controller->in_->Read(&data, &length)) {
    const uint32_t size = controller->ExchangePacket(data, length, answer);
    if (controller->out_) (void)controller->out_->Write(answer, size);
  }
}

uint32_t PICUSBController::ExchangeB(unsigned lineChannel, const uint8_t* data, uint8_t count, uint8_t* out) {
  PicBChannel* channel = bySlot_[(lineChannel - 1) & 1];
  // With no channel switched on, received bytes are dropped and the answer is a bare zero count.
  if (!channel) {
    out[0] = 0;
    return 1;
  }
  if (count > 0) channel->QueueRx(data, count, 0);
  // The answer normally matches the received count, which ties sending to the line's pace. During
  // prefill it is 14 regardless: with 8 bytes arriving per packet, eight packets put 48 extra
  // bytes into the FIFO.
  uint8_t send = std::min(count, kMaxSection);
  if (channel->prefill != 0) {
    --channel->prefill;
    send = kMaxSection;
  }
  uint8_t* bytes = out + 1;
  LineBlock block{bytes, send, 0};
  const uint16_t made = std::min<uint16_t>(channel->ReadTx(&block), send);
  if (made > 0) channel->lastTx = bytes[made - 1];
  // When the channel has too little data, the last byte sent is repeated, so the section keeps its
  // length.
  std::fill(bytes + made, bytes + send, channel->lastTx);
  out[0] = send;
  return 1u + send;
}

uint32_t PICUSBController::TransmitD(uint8_t* out) {
  PicDChannel* d = dChannel_.get();
  d->credit = uint16_t(std::min<uint32_t>(uint32_t(d->credit) + kCreditPerPacket, PicDChannel::kFullCredit));
  // From a full credit of 384 the first packet may carry 14 bytes, leaving 272. Steady sending
  // then runs 284 to 172, 184 to 72, and at 84 only 10 bytes go. Rounding down to whole bytes
  // keeps the later subtraction from going below zero.
  const uint16_t request = (d->credit & ~7u) > kCreditForFull ? kMaxSection : uint16_t(d->credit / 8);
  uint16_t made = 0;
  uint16_t end = 0;
  if (request > 0) made = std::min<uint16_t>(d->WriteData(out + 1, request, &end), request);
  d->credit = uint16_t(d->credit - 8 * made);
  out[0] = uint8_t(made | (end && made ? kFrameEnd : 0));
  return 1u + made;
}

uint32_t PICUSBController::ExchangePacket(const uint8_t* in, uint32_t length, uint8_t* out) {
  DriverLockGuard lock;
  if (length >= 2 && (in[0] >> 4) != 0 && (in[0] >> 4) != lastState_) OnLayer1State(uint8_t(in[0] >> 4));

  // The three sections, read only as far as the packet goes.
  const uint8_t* data[3] = {};
  uint8_t count[3] = {};
  uint8_t mark = 0;
  if (length >= kShortPacket) {
    uint32_t at = 2;
    for (int s = 0; s < 3; ++s) {
      if (at >= length) break;
      const uint8_t n = in[at] & 0x0F;
      // Checks the count byte and its data before use. In a 5-byte packet, a B1 count of 3 needs 2
      // + 1 + 3 = 6 bytes and is cut.
      if (at + 1 + n > length) {
        ++cutPackets_;
        break;
      }
      if (s == 2) mark = uint8_t(in[at] >> 4);
      data[s] = in + at + 1;
      count[s] = n;
      at += 1u + n;
    }
  }

  uint32_t size = 0;
  size += ExchangeB(1, data[0], count[0], out + size);
  size += ExchangeB(2, data[1], count[1], out + size);
  // A mark without bytes is still passed on, since a frame can end in a packet that brings no new
  // data.
  if (count[2] > 0 || mark != 0) dChannel_->ReadData(const_cast<uint8_t*>(data[2]), count[2], mark);
  size += TransmitD(out + size);
  return size;
}

// ---------------------------------------------------------------------------
// Layer 1 and timers

void PICUSBController::OnLayer1State(uint8_t state) {
  DriverLockGuard lock;
  const uint8_t old = lastState_;
  lastState_ = state;
  int result = -1;
  if (NetworkSide()) {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state G%c (was G%c)", unsigned(LineNumber()), Digit(state), Digit(old));
    // G2 starts a timer of 8 seconds that ends in a deactivate command unless the state changes
    // first. Moving from G2 to G3 stops it and reports layer 1 up.
    if (state == 2 && old != 2) {
      WriteRegister(kRegState, kNtG2);
      g2Timer_.Start(kG2Ms, this, &PICUSBController::G2TimerCall);
    }
    if (state == 3 && old != 3) {
      WriteRegister(kRegState, kNtG3);
      result = 1;
    }
    if (old == 3 && state != 3) result = 0;
    if (old == 2 && state != 2) g2Timer_.Stop();
  } else {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state F%c (was F%c)", unsigned(LineNumber()), Digit(state), Digit(old));
    // Up is reported on reaching F7 from below, down on falling to F3 or lower. F7 to F6 reports
    // nothing, and neither does F8 back to F7.
    if (state == 7 && old < 7) result = 1;
    if (state <= 3 && old > 3) result = 0;
  }
  if (result >= 0 && dChannel_) dChannel_->SetLayer1State(uint16_t(result));
}

void PICUSBController::OnG2Timeout() {
  DriverLockGuard lock;
  WriteRegister(kRegState, kDeactivate);
}

void PICUSBController::OnLedTimer() {
  DriverLockGuard lock;
  uint8_t bits = 0;
  uint32_t next = kLedSlowMs;
  const bool slowBit = (ledPhase_ & 0x800) != 0;
  switch (ledMode_) {
    case 0:
      bits = (ledPhase_ & 0x200) ? 2 : 1;
      ledPhase_ = (ledPhase_ + 0x200) & 0x3FFF;
      next = kLedStartMs;
      break;
    case 1:
      bits = slowBit ? 2 : 1;
      ledPhase_ = (ledPhase_ + 0x800) & 0x3FFF;
      break;
    default:
      // A free slot keeps its LED bit set; an occupied one toggles with the phase every 256 ms.
      // Slot 0 drives bit 2, slot 1 bit 1.
      bits = uint8_t(((bySlot_[0] && slowBit) ? 0 : 2) + ((bySlot_[1] && slowBit) ? 0 : 1));
      ledPhase_ = (ledPhase_ + 0x800) & 0x3FFF;
      break;
  }
  ledTimer_.Start(next, this, &PICUSBController::LedTimerCall);
  // Sends a request only when the pattern changes. The timer is already rearmed above, so
  // returning here doesn't stop the blinking.
  if (bits == ledBits_) return;
  ledBits_ = bits;
  if (AdapterOn()) VendorRequest(kSetLeds, bits, 0);
}

Adapter* CreatePICUSBController(const AdapterContext& context) {
  Trace(TRACE_TEXT, "SubVendor = %D", context.Location1);
  return new (MORVANE_HERE) PICUSBController(context);
}

}  // namespace morvane
