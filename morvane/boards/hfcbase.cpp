/*
 * Drives a chip with several I.430 ports: HfcChip owns the registers and the start-up,
 * HfcController handles one port's layer 1, and the channel classes move bytes between FIFOs and
 * data handlers. Controllers register first, because InitChip routes and Service visits only
 * registered ports. Interrupts enter through Service, which repeats ServePass while there is work:
 * the timer leads to the B channels' Exchange, a state change to OnLayer1State, a FIFO event to
 * the D channel. All of them share one port selection and one FIFO selection, so a selection and
 * the accesses that depend on it belong under one DriverLock.
 */
#include "morvane/boards/hfcbase.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// Registers of the chip.
constexpr uint8_t kRegReset = 0x00;
constexpr uint8_t kRegZ1 = 0x04;
constexpr uint8_t kRegZ2 = 0x06;
constexpr uint8_t kRegF1 = 0x0C;
constexpr uint8_t kRegF2 = 0x0D;
constexpr uint8_t kRegFifoCommand = 0x0E;
constexpr uint8_t kRegFifoSelect = 0x0F;
constexpr uint8_t kRegFifoOverview = 0x10;
constexpr uint8_t kRegMisc = 0x11;
constexpr uint8_t kRegStateIrq = 0x12;
constexpr uint8_t kRegIrqControl = 0x13;
constexpr uint8_t kRegPortSelect = 0x16;
constexpr uint8_t kRegFrameCounter = 0x18;
constexpr uint8_t kRegTimer = 0x1A;
constexpr uint8_t kRegStatus = 0x1C;
constexpr uint8_t kRegState = 0x30;
constexpr uint8_t kRegControl0 = 0x31;
constexpr uint8_t kRegControl1 = 0x32;
constexpr uint8_t kRegControl2 = 0x33;
constexpr uint8_t kRegControl3 = 0x37;
constexpr uint8_t kRegFifoData = 0x80;
constexpr uint8_t kRegHdlc = 0xFA;
constexpr uint8_t kRegSubchannel = 0xFB;
constexpr uint8_t kRegChannel = 0xFC;
constexpr uint8_t kRegFifoIrq = 0xFF;

constexpr uint8_t kCommandNextFrame = 0x01;
constexpr uint8_t kCommandResetFifo = 0x06;
constexpr uint8_t kStateLoad = 0x10;
constexpr uint8_t kStateActivate = 0x60;
constexpr uint8_t kStateDeactivate = 0x40;

// A register written at start when (flags AND mask) = value.
struct InitRow {
  uint8_t reg;
  uint8_t value;
  uint8_t mask;
  uint8_t when;
};

constexpr InitRow kBeforeReset[] = {
    {0x01, 0x00, 0x00, 0x00},
    {0x0C, 0x80, 0x03, 0x00},
};

// The rows are written from first to last and the order counts, because a register can appear
// again: 0x14 gets 0xA0, then 0x90, then 0x01 or 0x00 by flag bit 0x08.
constexpr InitRow kAfterReset[] = {
    {0x0D, 0x07, 0x03, 0x00}, {0x0D, 0x04, 0x03, 0x01}, {0x46, 0x10, 0x03, 0x00}, {0x38, 0x78, 0x03, 0x00},
    {0x39, 0x00, 0x03, 0x00}, {0x14, 0xA0, 0x00, 0x00}, {0x15, 0x00, 0x04, 0x00}, {0x15, 0x0C, 0x04, 0x04},
    {0x14, 0x90, 0x00, 0x00}, {0x15, 0x20, 0x00, 0x00}, {0x14, 0x01, 0x08, 0x08}, {0x14, 0x00, 0x08, 0x00},
    {0x17, 0x10, 0x07, 0x01}, {0x02, 0x01, 0x03, 0x00}, {0x02, 0x02, 0x0B, 0x09}, {0x02, 0x40, 0x0B, 0x01},
    {0x12, 0x00, 0x00, 0x00}, {0x13, 0x00, 0x00, 0x00}, {0x11, 0x00, 0x00, 0x00}, {0x16, 0x08, 0x00, 0x00},
    {0x35, 0xF8, 0x03, 0x01}, {0x31, 0x80, 0x00, 0x00}, {0x33, 0x40, 0x00, 0x00}, {0x30, 0x00, 0x00, 0x00},
};

constexpr uint8_t kFifoStatusBases[4] = {0xC8, 0x20, 0xFF, 0xFF};

// Inactive (0), active (1) or neither (-1) for a port's I.430 state.
int MeaningOf(uint8_t state, bool network) {
  if (network) {
    if (state <= 2) return 0;
    return state == 3 ? 1 : -1;
  }
  if (state <= 3) return 0;
  return state == 7 || state == 8 ? 1 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// HfcChip

uint8_t HfcChip::ReadReg(uint8_t) { return 0xFF; }

// The two bus reads stay under one lock so that no other access falls between them. The lock must
// nest: ReadReg32 holds it around both of its calls.
uint16_t HfcChip::ReadReg16(uint8_t reg) {
  DriverLockGuard lock;
  const uint8_t high = ReadReg(uint8_t(reg + 1));
  return uint16_t(high << 8 | ReadReg(reg));
}

uint32_t HfcChip::ReadReg32(uint8_t reg) {
  DriverLockGuard lock;
  const uint32_t high = ReadReg16(uint8_t(reg + 2));
  return high << 16 | ReadReg16(reg);
}

void HfcChip::ReadBlock(uint8_t reg, uint8_t* buffer, uint32_t count) {
  DriverLockGuard lock;
  for (uint32_t i = 0; i < count; ++i) buffer[i] = ReadReg(reg);
}

void HfcChip::SelectPort(uint8_t port) {
  DriverLockGuard lock;
  if (port == cachedPort_) return;
  WriteReg(kRegPortSelect, port);
  cachedPort_ = port;
}

// Unlike SelectPort this writes even an unchanged number, so ServiceTx's second selection of the
// same FIFO reaches the chip. The cached value serves to restore the selection after Service.
void HfcChip::SelectFifo(uint8_t value) {
  DriverLockGuard lock;
  cachedFifo_ = value;
  writeBusy(kRegFifoSelect, value);
}

void HfcChip::WriteReg(uint8_t, uint8_t) {}

void HfcChip::WriteBlock(uint8_t reg, const uint8_t* buffer, uint32_t count) {
  DriverLockGuard lock;
  for (uint32_t i = 0; i < count; ++i) WriteReg(reg, buffer[i]);
}

// Bit 0 of the status register shows that the chip is still working on the write. On a timeout the
// value has been written all the same; false only says that the chip stayed busy for kBusyPolls
// reads.
bool HfcChip::writeBusy(uint8_t reg, uint8_t value) {
  DriverLockGuard lock;
  WriteReg(reg, value);
  uint8_t status = 0;
  for (uint32_t i = 0; i < kBusyPolls; ++i) {
    status = ReadReg(kRegStatus);
    if (!(status & 0x01)) return true;
  }
  ++busyTimeouts_;
  Trace(TRACE_TEXT, "Oops, writeBusy timed out (%B)", unsigned(status));
  return false;
}

void HfcChip::OnPortEvent(uint8_t, uint8_t) {}

void HfcChip::Register(HfcController* controller, uint8_t port) {
  if (port >= kMaxPorts) return;
  DriverLockGuard lock;
  controllers_[port] = controller;
  // This is the highest port ever registered plus one, not a number of controllers: port 2 alone
  // makes it 3. Loops over it must skip null entries, also because Unregister never lowers it.
  if (controllerCount_ < port + 1) controllerCount_ = uint16_t(port + 1);
}

void HfcChip::Unregister(HfcController* controller, uint8_t port) {
  if (port >= kMaxPorts) return;
  DriverLockGuard lock;
  if (controllers_[port] == controller) controllers_[port] = nullptr;
}

// Starts the chip from a fresh state: register tables around a held reset, a check that the clock
// runs, then the optional routing. Controllers must be registered beforehand, as routing passes
// over ports without one.
bool HfcChip::InitChip(uint8_t flags, uint8_t route, uint8_t firstSlot, uint8_t firstFifo) {
  {
    DriverLockGuard lock;
    cachedPort_ = 0xFF;
    cachedFifo_ = 0xFF;
    stateMask_ = 0;
    floodMask_ = 0xFF;
    timerUsers_ = 0;
    fifoStatusBase_ = kFifoStatusBases[flags & kVariantMask];
    for (const InitRow& row : kBeforeReset) {
      if ((flags & row.mask) == row.when) WriteReg(row.reg, row.value);
    }
    WriteReg(kRegReset, 0x08);
  }
  Delay(20);
  {
    DriverLockGuard lock;
    writeBusy(kRegReset, 0x00);
    for (const InitRow& row : kAfterReset) {
      if ((flags & row.mask) == row.when) WriteReg(row.reg, row.value);
    }
  }
  // The chip's frame counter shows that its clock runs; a chip whose
  // counter stands still would never move a frame.
  uint8_t frames = 0;
  for (uint32_t poll = 0;; ++poll) {
    {
      DriverLockGuard lock;
      frames = ReadReg(kRegFrameCounter);
    }
    if (frames >= 10) break;
    if (poll + 1 >= kFrameCounterPolls) {
      Trace(TRACE_TEXT, "HFC: frame counter stands at %B, chip not started", unsigned(frames));
      return false;
    }
    Delay(10);
  }
  if (ConformanceTest) route = 0x40;
  if (route == 0) return true;
  DriverLockGuard lock;
  uint8_t fifo = firstFifo;
  uint8_t slot = firstSlot;
  for (uint8_t port = 0; port < controllerCount_; ++port) {
    if (!controllers_[port]) continue;
    for (uint8_t i = 0; i < 4; ++i) {
      // Port 1 with i 2 is channel 10, and route 0x40 makes the last value 0x4A. FIFO and slot
      // numbers advance only for registered ports, so a port without a controller leaves no gap in
      // them.
      const uint8_t channel = uint8_t(8 * port + i);
      writeBusy(kRegFifoSelect, fifo++);
      WriteReg(kRegHdlc, 0xDE);
      WriteReg(kRegChannel, channel);
      writeBusy(kRegFifoOverview, slot++);
      WriteReg(0xD0, uint8_t(channel | route));
    }
  }
  return true;
}

// Replaces the bits under mask and runs the chip's timer while one bit is left: going from 0 to
// 0x02 starts it, clearing that last bit stops it, and a second user changes nothing.
void HfcChip::SetTimerUsers(uint8_t mask, uint8_t bits) {
  DriverLockGuard lock;
  const uint8_t before = timerUsers_;
  timerUsers_ = uint8_t(bits | (timerUsers_ & ~mask));
  if (before == 0 && timerUsers_ != 0) {
    WriteReg(kRegTimer, timerValue_);
    WriteReg(kRegMisc, 0x02);
  } else if (before != 0 && timerUsers_ == 0) {
    WriteReg(kRegMisc, 0x00);
  }
}

// A cleared flood bit mutes a port's state interrupt without touching stateMask_: with stateMask_
// 0x03, mask 0x01 and bits 0 leave 0x02 in the chip's register. Setting the bit again restores
// what stateMask_ asks for.
void HfcChip::FloodHelper(uint8_t mask, uint8_t bits) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "FloodHelper %B %B", unsigned(mask), unsigned(bits));
  const uint8_t before = stateMask_ & floodMask_;
  floodMask_ = uint8_t(bits | (floodMask_ & ~mask));
  if ((stateMask_ & floodMask_) != before) WriteReg(kRegStateIrq, stateMask_ & floodMask_);
}

void HfcChip::SetStateInterrupt(uint8_t portBit, bool on) {
  DriverLockGuard lock;
  const uint8_t before = stateMask_;
  stateMask_ = on ? uint8_t(stateMask_ | portBit) : uint8_t(stateMask_ & ~portBit);
  WriteReg(kRegStateIrq, stateMask_ & floodMask_);
  if (on && before == 0) WriteReg(kRegIrqControl, 0x09);
  if (!on && before != 0 && stateMask_ == 0) WriteReg(kRegIrqControl, 0x00);
}

void HfcChip::DisableInterrupts() {
  DriverLockGuard lock;
  WriteReg(kRegIrqControl, 0x00);
  WriteReg(kRegMisc, 0x00);
}

// Serves one kind of work and reports whether there was some: timer first, then line states, then
// FIFOs. Service calls again after true, so a later kind gets its turn in a following pass.
bool HfcChip::ServePass() {
  const uint8_t misc = ReadReg(kRegMisc);
  if ((misc & 0x02) && timerUsers_) {
    for (uint8_t port = 0; port < controllerCount_; ++port) {
      HfcController* controller = controllers_[port];
      if (!controller || !(timerUsers_ & (1u << port))) continue;
      for (size_t b = 0; b < 2; ++b) {
        if (auto* channel = static_cast<HfcBChannel*>(controller->BChannelAt(b))) channel->Exchange();
      }
    }
    return true;
  }
  const uint8_t changed = ReadReg(kRegStateIrq) & floodMask_ & stateMask_;
  if (changed) {
    for (uint8_t port = 0; port < controllerCount_; ++port) {
      if ((changed & (1u << port)) && controllers_[port]) controllers_[port]->OnLayer1State();
    }
    return true;
  }
  const uint8_t overview = ReadReg(kRegFifoOverview);
  if (!overview) return false;
  uint8_t status[8] = {};
  for (uint8_t b = 0; b < 8; ++b) {
    if (overview & (1u << b)) status[b] = ReadReg(uint8_t(fifoStatusBase_ + b));
  }
  // D-channel FIFOs are numbered 2 x port for sending and one more for receiving, so port 3 owns
  // bits 6 and 7, mask 0xC0. The B channels are served from the timer branch instead.
  const uint16_t dFifos = uint16_t(status[0] | status[1] << 8);
  for (uint8_t port = 0; port < controllerCount_; ++port) {
    if (!(dFifos & (3u << (2 * port))) || !controllers_[port]) continue;
    if (HfcDChannel* d = controllers_[port]->D()) {
      d->ServiceTx();
      d->ServiceRx();
    }
  }
  return true;
}

bool HfcChip::Service() {
  DriverLockGuard lock;
  if (controllerCount_ == 0) return false;
  const uint8_t port = cachedPort_;
  const uint8_t fifo = cachedFifo_;
  bool served = false;
  uint32_t pass = 0;
  for (; pass < kServicePasses; ++pass) {
    if (!ServePass()) break;
    served = true;
  }
  if (pass == kServicePasses) {
    // The chip still reports work: the next interrupt goes on with it.
    if (serviceBoundsHit_++ == 0) Trace(TRACE_TEXT, "HFC: interrupt still busy after %d passes", int(pass));
  }
  if (fifo != 0xFF) SelectFifo(fifo);
  if (port != 0xFF) SelectPort(port);
  return served;
}

// ---------------------------------------------------------------------------
// HfcController

HfcController::HfcController(const AdapterContext& context, const char* name, HfcChip* chip, uint8_t port,
                             uint8_t boardLine, uint8_t lineIndex)
    : RefObject(name),
      Controller(context, name, lineIndex == 0xFF ? port : lineIndex, 2), chip_(chip), port_(port), boardLine_(boardLine) {
  manufacturer = kManufacturer;
  // Basic rate: positions 1 and 2.
  SetChannelMask(0xFFFFFFF9u);
  chip_->Register(this, port_);
}

// The timer callbacks and the chip hold this object by bare pointer, so both are cut off before
// the channels are detached.
HfcController::~HfcController() {
  StopTimers();
  chip_->Unregister(this, port_);
  {
    DriverLockGuard lock;
    for (size_t b = 0; b < BChannelCount(); ++b) static_cast<HfcBChannel*>(BChannelAt(b))->Forget();
  }
  if (dChannel_) {
    DriverLockGuard lock;
    dChannel_->Forget();
    dChannel_->SetController(nullptr);
  }
  dChannel_.Reset();
}

void HfcController::StopTimers() {
  g2Timer_.Stop();
  floodTimer_.Stop();
}

// Slots 1 and 2 serve directly as bits 0x01 and 0x02 of both control registers. The shadow bytes
// carry the other channel's bit and the mode bits across each write.
void HfcController::SetBChannelEnable(uint8_t mask, uint8_t bits) {
  DriverLockGuard lock;
  control0_ = uint8_t((control0_ & ~mask) | bits);
  control2_ = uint8_t((control2_ & ~mask) | bits);
  chip_->SelectPort(port_);
  chip_->WriteReg(kRegControl0, control0_);
  chip_->WriteReg(kRegControl2, control2_);
}

void HfcController::DoActivateHardware() {
  {
    DriverLockGuard lock;
    Trace(TRACE_TEXT, "%B: DoActivateHardware", unsigned(LineNumber()));
    lastState_ = 0;
    floodCounter_ = 0;
    if (ConformanceTest) {
      control0_ |= 0x03;
      control2_ |= 0x03;
    } else if (Options().HighZ == 1) {
      control2_ |= 0x40;
    }
    chip_->SelectPort(port_);
    if (Options().NTMode) {
      chip_->WriteReg(kRegControl3, 0x6C);
      chip_->WriteReg(kRegControl1, 0x01);
      control0_ |= 0x04;
    } else {
      chip_->WriteReg(kRegControl3, 0x0E);
    }
    chip_->WriteReg(kRegControl0, control0_);
    chip_->WriteReg(kRegControl2, control2_);
    chip_->WriteReg(kRegState, kStateLoad);
    chip_->SetStateInterrupt(PortBit(), true);
  }
  Controller::DoActivateHardware();
}

void HfcController::DoDeactivateHardware() {
  {
    DriverLockGuard lock;
    // The interrupt is masked first, so the state changes that follow from the teardown are not
    // served as line events.
    chip_->SetStateInterrupt(PortBit(), false);
    chip_->SelectPort(port_);
    chip_->WriteReg(kRegControl3, 0x0E);
    chip_->WriteReg(kRegControl0, 0x00);
    chip_->WriteReg(kRegControl1, 0x00);
    chip_->WriteReg(kRegControl2, 0x40);
    chip_->WriteReg(kRegState, kStateDeactivate);
  }
  Controller::DoDeactivateHardware();
  ActivationTimer().Stop();
  g2Timer_.Stop();
}

PhysicalLayer* HfcController::GetChannel(uint16_t) { return dChannel_.get(); }

// Mutes a port whose state changes come too fast. The counter is 0 before the first event, 1 while
// muted, and otherwise counts closely spaced events from 2 up to kFloodLimit. The flood timer's
// call to OnLayer1State then ends the muting.
void HfcController::FloodGuard() {
  const uint32_t now = GetTickMs();
  switch (floodCounter_) {
    case 0:
      floodCounter_ = 2;
      break;
    case 1:  // the muting time is over
      chip_->FloodHelper(PortBit(), PortBit());
      floodCounter_ = 2;
      break;
    default:
      // The unsigned difference survives a wrap of the tick counter: now 5 after lastEvent_
      // 0xFFFFFFFB gives 10. One long enough gap starts the count afresh.
      if (now - lastEvent_ >= kFloodGapMs) {
        floodCounter_ = 2;
      } else if (++floodCounter_ >= kFloodLimit) {
        chip_->FloodHelper(PortBit(), 0);
        floodCounter_ = 1;
        floodTimer_.Start(kFloodMs, this, OnFloodTimer);
      }
      break;
  }
  lastEvent_ = now;
}

// Reads the port's state and reports only a step into or out of the active state. The interrupt,
// the flood timer and the D channel's reset all come here; comparing with lastState_ keeps a call
// without a change silent.
void HfcController::OnLayer1State() {
  DriverLockGuard lock;
  const uint8_t old = lastState_;
  FloodGuard();
  chip_->SelectPort(port_);
  const uint8_t state = chip_->ReadReg(kRegState) & 0x0F;
  lastState_ = state;
  if (state == 0) {
    chip_->WriteReg(kRegState, 0x00);
    return;
  }
  int result = -1;
  if (Options().NTMode) {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state G%c (was G%c)", unsigned(LineNumber()), '0' + state, '0' + old);
    if (state == 2 && old != 2) g2Timer_.Start(kG2Ms, this, OnG2Timeout);
    if (state == 3 && old != 3) {
      result = 1;
    } else if (old == 3 && state != 3) {
      result = 0;
    }
    if (old == 2 && state != 2) {
      g2Timer_.Stop();
      chip_->WriteReg(kRegState, 0x00);
    }
  } else {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state F%c (was F%c)", unsigned(LineNumber()), '0' + state, '0' + old);
    // F7 to F8 and back reports nothing, because the second step comes from 8 and not from below
    // 7; F6 to F3 reports the end.
    if (state == 7 && old < 7) {
      result = 1;
    } else if (state <= 3 && old > 4) {
      // F4 is only the terminal's own request waiting for an answer: falling
      // back from it to F3 ends nothing that was up.
      result = 0;
    }
  }
  if (result < 0) return;
  if (dChannel_) dChannel_->SetLayer1State(uint16_t(result));
  chip_->OnPortEvent(boardLine_, uint8_t(result));
}

void HfcController::OnG2Timeout(void* self) {
  auto* controller = static_cast<HfcController*>(self);
  DriverLockGuard lock;
  HfcChip* chip = controller->chip_;
  chip->SelectPort(controller->port_);
  if (controller->GetOption('>') != 0) return;
  // The state is read again, since the port may have left G2 between the expiry and the lock.
  if ((chip->ReadReg(kRegState) & 0x0F) == 2) chip->WriteReg(kRegState, kStateDeactivate);
}

void HfcController::OnFloodTimer(void* self) { static_cast<HfcController*>(self)->OnLayer1State(); }

// ---------------------------------------------------------------------------
// HfcDChannel

HfcDChannel::HfcDChannel(HfcController* controller, uint8_t port, const Form& form)
    : RefObject("DChannel"), DChannel(controller), hfc_(controller), port_(port), form_(form) {}

HfcChip* HfcDChannel::Chip() const { return hfc_ ? hfc_->Chip() : nullptr; }

void HfcDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (Active() && Chip()) ServiceTx();
}

// Callers hold the lock and have checked Chip(). Each FIFO is selected first, since the writes
// after it go to the selected one. Port 2 uses FIFOs 4 and 5 and channels 20 and 21.
void HfcDChannel::ResetFifos(uint8_t hdlc, uint8_t irq) {
  HfcChip* chip = Chip();
  for (uint8_t d = 0; d < 2; ++d) {
    chip->SelectFifo(uint8_t(2 * port_ + d));
    chip->writeBusy(kRegFifoCommand, kCommandResetFifo);
    chip->WriteReg(kRegHdlc, hdlc);
    chip->WriteReg(kRegChannel, uint8_t(8 * port_ + 4 + d));
    chip->WriteReg(kRegFifoIrq, irq);
    chip->WriteReg(kRegSubchannel, 0x02);
  }
}

void HfcDChannel::ResetChannel() {
  DriverLockGuard lock;
  if (!Active() || !Chip()) return;
  txState_ = 0;
  ResetFifos(form_.hdlcSetting, 0x05);
  hfc_->OnLayer1State();
}

void HfcDChannel::DisconnectSwitching() {
  DriverLockGuard lock;
  if (!Active() || !Chip()) return;
  ResetFifos(0x01, 0x00);
}

// Only kB1Hdlc gets a packet handler; other modes leave the channel with none. The handler is set
// before ResetChannel turns on the FIFO interrupts, so the first frame finds it.
void HfcDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  RefPtr<DataHandler> handler;
  if (mode == kB1Hdlc) handler = new (MORVANE_HERE) PktHdl(this, bufferSize, 1);
  SetDataHandler(handler.get());
  ResetChannel();
}

void HfcDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  HfcChip* chip = Chip();
  if (!Active() || !chip) return;
  chip->SelectPort(port_);
  chip->WriteReg(kRegState, on ? kStateActivate : kStateDeactivate);
  const uint8_t state = chip->ReadReg(kRegState) & 0x0F;
  // A port already in the wanted state makes no further change, hence no interrupt, so the answer
  // is given here. F7 with a request to switch on is such a case.
  if (MeaningOf(state, hfc_->Options().NTMode != 0) == int(on ? 1 : 0)) SetLayer1State(on ? 1 : 0);
}

void HfcDChannel::ServiceRx() {
  DriverLockGuard lock;
  HfcChip* chip = Chip();
  if (!chip) return;
  uint8_t piece[32];
  for (uint32_t frames = 0; frames < kFramesPerService; ++frames) {
    chip->SelectFifo(uint8_t(2 * port_ + 1));
    // Eight-bit arithmetic carries over a counter wrap: Z1 0x03 and Z2 0xFE give 5 before the
    // mask.
    uint32_t n = uint8_t(chip->ReadReg(kRegZ1) - chip->ReadReg(kRegZ2)) & form_.counterMask;
    while (n != 0) {
      const uint16_t take = uint16_t(std::min<uint32_t>(n, sizeof piece));
      chip->ReadBlock(kRegFifoData, piece, take);
      ReadData(piece, take, 0);
      n -= take;
    }
    // Equal counters mean the frame is still open: its bytes so far have been passed on, and a
    // later call continues it.
    if (chip->ReadReg(kRegF1) == chip->ReadReg(kRegF2)) return;
    ReadData(piece, 0, 1);
    chip->ReadReg(kRegFifoData);  // the chip's status byte
    chip->writeBusy(kRegFifoCommand, kCommandNextFrame);
  }
}

void HfcDChannel::ServiceTx() {
  DriverLockGuard lock;
  HfcChip* chip = Chip();
  if (!chip) return;
  chip->SelectFifo(uint8_t(2 * port_));
  // txState_ is 0 when idle, 1 inside a frame and 2 after a closed one. Inside a frame the FIFO
  // may still hold part of the last piece, so only half a piece is added.
  uint16_t piece = form_.txPiece;
  if (txState_ == 1) {
    piece = uint16_t(form_.txPiece / 2);
  } else if (txState_ == 2 && chip->ReadReg(kRegF1) != chip->ReadReg(kRegF2)) {
    return;  // the closed frame has not left yet
  }
  uint8_t buffer[128];
  uint16_t end = 0;
  const uint16_t n = WriteData(buffer, piece, &end);
  if (n == 0) {
    txState_ = 0;
    return;
  }
  chip->WriteBlock(kRegFifoData, buffer, n);
  if (end) {
    txState_ = 2;
    chip->writeBusy(kRegFifoCommand, kCommandNextFrame);
  } else {
    txState_ = 1;
    chip->SelectFifo(uint8_t(2 * port_));
  }
}

// ---------------------------------------------------------------------------
// HfcBChannel

HfcBChannel::HfcBChannel(const char* name, HfcController* controller, uint8_t index, uint16_t blockLength)
    : RefObject(name), BChannel(name, controller, blockLength), hfc_(controller), index_(index) {}

HfcChip* HfcBChannel::Chip() const { return hfc_ ? hfc_->Chip() : nullptr; }

// index_ / 2 is the port here: index 5 with slot 2 gives channels 18 and 19. The slot must be 1 or
// 2.
void HfcBChannel::ResetFifos(uint8_t slot, uint8_t hdlc) {
  HfcChip* chip = Chip();
  for (uint8_t d = 0; d < 2; ++d) {
    chip->SelectFifo(uint8_t(TxFifo() + d));
    chip->writeBusy(kRegFifoCommand, kCommandResetFifo);
    chip->WriteReg(kRegHdlc, hdlc);
    chip->WriteReg(kRegChannel, uint8_t(2 * (4 * (index_ / 2) + slot - 1) + d));
  }
}

// EnableChannel and SetActive both end here, and whichever meets the last missing condition
// switches the channel on. A channel already on is left alone, so running FIFOs are not reset.
void HfcBChannel::ResetChannel() {
  DriverLockGuard lock;
  const uint16_t slot = Slot();
  if (!Active() || !Chip() || (slot != 1 && slot != 2) || switchedOn_ != 0) return;
  PhysicalLayer::ResetChannel();
  ResetFifos(uint8_t(slot), 0x82);
  lastTx_ = 0xFF;
  switchedOn_ = uint8_t(slot);
  state_ = kPriming;
  hfc_->SetBChannelEnable(uint8_t(slot), uint8_t(slot));
  Chip()->OnPortEvent(hfc_->BoardLine(), HfcChip::kBChannelOn);
}

void HfcBChannel::DisconnectSwitching() {
  {
    DriverLockGuard lock;
    if (Active() && Chip() && switchedOn_ != 0) {
      // switchedOn_ is the slot that was turned on; Slot() may have been changed since.
      hfc_->SetBChannelEnable(switchedOn_, 0);
      Chip()->OnPortEvent(hfc_->BoardLine(), HfcChip::kBChannelOff);
      ResetFifos(switchedOn_, 0x00);
    }
    switchedOn_ = 0;
    state_ = kStopped;
  }
  PhysicalLayer::DisconnectSwitching();
}

void HfcBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
  ResetChannel();
}

void HfcBChannel::SetActive(uint16_t flag) {
  PhysicalLayer::SetActive(flag);
  ResetChannel();
}

void HfcBChannel::SetSlot(uint16_t slot) { RebindSlot(slot); }

// Leaves the receive FIFO selected, which Drop and the read in Exchange rely on. The count is
// taken modulo 512: Z1 0x005 and Z2 0x1FD give 8.
uint16_t HfcBChannel::ReceivedBytes() {
  HfcChip* chip = Chip();
  chip->SelectFifo(uint8_t(TxFifo() + 1));
  return uint16_t(chip->ReadReg16(kRegZ1) - chip->ReadReg16(kRegZ2)) & 0x1FF;
}

void HfcBChannel::Drop(uint16_t count) {
  uint8_t scratch[512];
  Chip()->ReadBlock(kRegFifoData, scratch, std::min<uint32_t>(count, sizeof scratch));
}

// Writes as many bytes as it reads, so the receive side paces sending and the reserve laid down
// while priming is kept. BlockSize() must be a power of two for the masking and at most 128 for
// the idle buffer.
void HfcBChannel::Exchange() {
  DriverLockGuard lock;
  if (state_ == kStopped || !Chip()) return;
  HfcChip* chip = Chip();
  const uint16_t block = BlockSize();
  uint16_t n = ReceivedBytes();
  if (state_ == kPriming) {
    // Sending starts from a known fill: with 20 bytes waiting, 12 are dropped and 8 stay, and two
    // blocks of idle go out ahead of data.
    if (n < 8) return;
    Drop(uint16_t(n - 8));
    uint8_t idle[128];
    std::memset(idle, 0xFF, sizeof idle);
    chip->SelectFifo(TxFifo());
    chip->WriteBlock(kRegFifoData, idle, block);
    chip->WriteBlock(kRegFifoData, idle, block);
    state_ = kRunning;
    return;
  }
  // Only whole blocks are taken: of 150 bytes at block 64, 128 are handled and 22 stay in the
  // FIFO.
  n = uint16_t(n & ~(block - 1));
  if (n == 0) return;
  // After a delay the oldest data goes: at block 64, 300 bytes round to 256, the first 128 are
  // dropped and two blocks remain.
  if (n > 2 * block) {
    Drop(uint16_t(n - 2 * block));
    n = uint16_t(2 * block);
  }
  uint8_t buffer[512];
  chip->ReadBlock(kRegFifoData, buffer, n);
  for (uint16_t offset = 0; offset < n; offset = uint16_t(offset + block)) {
    uint8_t* data = buffer + offset;
    QueueRx(data, block, 0);
    LineBlock tx{data, block, 0};
    const uint16_t produced = std::min(ReadTx(&tx), block);
    if (produced != 0) lastTx_ = data[produced - 1];
    // A short or empty supply is filled with the last byte sent, 0xFF after a reset: 60 of 64
    // bytes are followed by four copies of the 60th.
    std::memset(data + produced, lastTx_, block - produced);
  }
  chip->SelectFifo(TxFifo());
  chip->WriteBlock(kRegFifoData, buffer, n);
}

}  // namespace morvane
