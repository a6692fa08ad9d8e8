/*
 * Moves B channel samples between a DMA ring buffer and two channel objects, and D channel frames
 * between the line chip's FIFO and the D channel object, while following the layer 1 state.
 * OnInterrupt drives this: it exchanges half a ring first, then serves the line chip when that
 * chip asks. The channels turn their requests into path words, and SetPath derives the connection
 * bits, the chip register and the start or stop of DMA from each word. SetState has to obtain the
 * buffer and I/O base before the chip can be reached. Many methods take the driver lock and call
 * one another while holding it, so the lock must nest.
 */
#include "morvane/boards/pisdnpci.h"

#include <algorithm>
#include <cstring>

#include "morvane/adapter/bchanalloc.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

namespace {

constexpr uint16_t kEnd = 0xFFFF;
constexpr uint16_t kRead = 0x100;
// Serves both as the mask bit and as the status bit. In the status port it is active low: a clear
// bit means the line chip wants service.
constexpr uint8_t kAuxInterrupt = 0x20;
constexpr uint8_t kAuxLayer1 = 0x40;
constexpr uint8_t kAuxConnected = 0x80;
// Bit 0x04 reports the half ring at offset 0, bit 0x08 the one at offset 512. Both set at once
// means a half was missed.
constexpr uint8_t kDmaHalves = 0x0C;

// Line chip registers.
constexpr uint8_t kChipInterrupt = 0;
constexpr uint8_t kChipTxStatus = 2;
constexpr uint8_t kChipTxError = 3;
constexpr uint8_t kChipFifo = 4;
constexpr uint8_t kChipFifoStatus = 7;
constexpr uint8_t kFifoFrameEnd = 0x01;
constexpr uint8_t kFifoRxData = 0x02;
constexpr uint8_t kFifoTxSpace = 0x10;
constexpr uint8_t kRegDCommand = 0x21;
constexpr uint8_t kRegTxLength = 0x85;
constexpr uint8_t kRegRxStatus = 0x89;
constexpr uint8_t kRegState = 0xA1;
constexpr uint8_t kRegCommand = 0xA3;

}  // namespace

// R = kRead | register; registers 8 and above carry a count, writes their
// values.
const uint16_t Tj300Controller::kStartupTable[] = {
    kRead | 0x00,
    0xA5, 3, 0x01, 0x40, 0x58,
    0x86, 1, 0x0B,
    0x87, 1, 0xFF,
    0x92, 1, 0x03,
    0x90, 4, 0xFE, 0xFF, 0xFF, 0xA0,
    0x84, 2, 0x80, 0x01,
    0xC0, 1, 0x47,
    0xC8, 1, 0x01,
    kRead | 0x02,
    kRead | 0x07,
    kRead | 0xA1, 1,
    kRead | 0x21, 1,
    kRead | 0x89, 2,
    0x45, 4, 0x60, 0x70, 0x00, 0x00,
    0x63, 2, 0x08, 0x08,
    0x64, 2, 0x08, 0x08,
    0x65, 2, 0x99, 0x00,
    0x66, 2, 0x7C, 0x8B,
    0x67, 2, 0x00, 0x00,
    0x68, 2, 0x20, 0x20,
    0x69, 1, 0x4F,
    0x6A, 1, 0x00,
    0x6C, 1, 0x40,
    0x21, 1, 0x01,
    0xA3, 1, 0x40,
    kEnd,
};

// SetOutputLevel scales a level of 0 to 1023 onto these 57 entries, so the divisor there and the
// size here must change together.
const uint16_t Tj300Controller::kOutputLevels[57] = {
    0xAAAA, 0x9BBB, 0x79AC, 0x099A, 0x4199, 0x3199, 0x9CDE, 0x9DEF, 0x749C, 0x549D, 0x6AAE, 0xABCD,
    0xABDF, 0x7429, 0x64AB, 0x6AFF, 0x2ABD, 0xBEEF, 0x5CCE, 0x75CD, 0x0099, 0x554C, 0x43DD, 0x33DD,
    0x52EF, 0x771B, 0x5542, 0x41DD, 0x31DD, 0x441F, 0x431F, 0x331F, 0x40DD, 0x11DD, 0x440F, 0x411F,
    0x311F, 0x5520, 0x10DD, 0x4211, 0x410F, 0x111F, 0x600B, 0x00DD, 0x4210, 0x400F, 0x110F, 0x2210,
    0x7200, 0x4200, 0x2110, 0x100F, 0x2200, 0x1110, 0x000B, 0x2100, 0x000F,
};

// Indexed by SetInputLevel in the same way, with 25 steps.
const uint16_t Tj300Controller::kInputLevels[25] = {
    0x0808, 0x4CB2, 0x3DAC, 0x2AE5, 0x2533, 0x2222, 0x2122, 0x1FD3, 0x12A2, 0x121B, 0x113B, 0x0BC3, 0x10F2,
    0x03BA, 0x02CA, 0x021D, 0x015A, 0x0122, 0x0112, 0x00EC, 0x0032, 0x0021, 0x0013, 0x0011, 0x000E,
};

// By old state (F2 to F8) and the transceiver's code: the new state (bits
// 0x38) and the actions (0x01 leave F7, 0x02 enter F7, 0x40 layer 1 lost).
const uint8_t Tj300Controller::kStateTable[7][8] = {
    {0x00, 0x08, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F2
    {0x00, 0x08, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F3
    {0x00, 0x48, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F4
    {0x00, 0x48, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F5
    {0x00, 0x4C, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F6
    {0x01, 0x49, 0x11, 0x19, 0x21, 0x28, 0x31, 0x00},  // F7
    {0x00, 0x48, 0x10, 0x18, 0x20, 0x2A, 0x30, 0x00},  // F8
};

// ---------------------------------------------------------------------------
// Tj300DChannel

Tj300DChannel::Tj300DChannel(Tj300Controller* controller)
    : RefObject("DChannel"), DChannel(controller), controller_(controller) {}

// Hands over no data. SendDFrame pulls the frame back out of this channel through WriteDataN when
// the chip can take one.
void Tj300DChannel::StartTransmit() {
  DriverLockGuard lock;
  if (controller_) controller_->SendDFrame();
}

// Modes other than kB1Hdlc leave the channel with a null data handler. OnLayer1State reports only
// changes, so a layer 1 that was up before this call has to be reported again here.
void Tj300DChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  RefPtr<DataHandler> handler;
  if (mode == kB1Hdlc) handler = new (MORVANE_HERE) PktHdl(this, bufferSize, 1);
  SetDataHandler(handler.get());
  if (layer1Up) SetLayer1State(1);
}

void Tj300DChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (Active() && controller_) controller_->ActivateLayer1(on);
}

// ---------------------------------------------------------------------------
// Tj300BChannel

Tj300BChannel::Tj300BChannel(const char* name, Tj300Controller* controller, uint8_t dmaIndex, uint32_t pathWord)
    : RefObject(name), BChannel(name, controller, kBlock), controller_(controller), dmaIndex_(dmaIndex),
      pathWord_(pathWord) {}

// Turns the path on for a bound channel; slot 0 and kUnbound leave it alone. The two middle bytes
// of the word become 1 while the top and low bytes stay, so 0x61000000 becomes 0x61010100.
void Tj300BChannel::ResetChannel() {
  DriverLockGuard lock;
  if (bound_ == kUnbound || bound_ == 0) return;
  BChannel::ResetChannel();
  pathWord_ = (pathWord_ & 0xFF0101FFu) | 0x00010100u;
  if (controller_) controller_->SetPath(pathWord_);
}

// Clearing the middle bytes makes SetPath see the path as off, while the slot and record number
// survive for a later ResetChannel. The base call comes after this guard's scope has ended.
void Tj300BChannel::DisconnectSwitching() {
  {
    DriverLockGuard lock;
    pathWord_ &= 0xFF0000FFu;
    if (controller_) controller_->SetPath(pathWord_);
  }
  BChannel::DisconnectSwitching();
}

void Tj300BChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
}

// Gives up the facility first; otherwise the controller would keep this channel as holder and
// refuse the other one. For a channel that is not the holder the call changes nothing, and its
// result is ignored.
void Tj300BChannel::DisableChannel() {
  if (controller_) controller_->ClaimFacility(0, this);
  BChannel::DisableChannel();
}

// Returns 0 when granted, 2 when the other channel holds the facility. The facility word goes to
// SetPath without being stored in pathWord_, so the next SetPath with the stored word brings the
// normal path back.
uint32_t Tj300BChannel::ChannelFacility() {
  DriverLockGuard lock;
  if (!controller_) return kFacilityNotSupported;
  const uint32_t claim = controller_->ClaimFacility(1, this);
  if (claim == 0) controller_->SetPath(FacilityWord());
  return claim;
}

// Replaces the top digit of the word with 3 and keeps the slot digit: 0x61010100 becomes
// 0x31010100, of which SetCadence uses the 0x31.
void Tj300BChannel::Spare19(uint32_t on) {
  DriverLockGuard lock;
  if (controller_) controller_->SetCadence((pathWord_ & 0x0FFFFFFFu) | 0x30000000u, on);
}

// The order matters: the path is switched off under the old slot, the new number is entered while
// it is off, and ResetChannel switches it on again. For slot 0 or kUnbound ResetChannel returns
// early, so the path stays off. The base class hears of the slot even when it has not changed.
void Tj300BChannel::SetSlot(uint16_t slot) {
  DriverLockGuard lock;
  BChannel::SetSlot(slot);
  if (slot == bound_) return;
  DisconnectSwitching();
  bound_ = slot;
  const uint32_t number = slot == kUnbound ? 0 : (slot & 0x0F);
  pathWord_ = (pathWord_ & 0xF0FFFFFFu) | (number << 24);
  if (controller_) controller_->SetPath(pathWord_);
  ResetChannel();
}

// ---------------------------------------------------------------------------
// Tj300Controller

Tj300Controller::Tj300Controller(const AdapterContext& context)
    : RefObject("Velmora Lisk"), SingleLineAdapter(context, "Velmora Lisk", 2) {
  manufacturer = kManufacturer;
  dChannel_ = new (MORVANE_HERE) Tj300DChannel(this);
  const char* names[2] = {"B1Channel", "B2Channel"};
  // The low byte picks the path record in SetPath: below 4 the first, otherwise the second. The
  // top byte holds the path kind and, in its low digit, the slot that SetSlot fills in.
  const uint32_t words[2] = {0x60000000u, 0x70000004u};
  for (uint8_t b = 0; b < 2; ++b) {
    RefPtr<Tj300BChannel> channel(new (MORVANE_HERE) Tj300BChannel(names[b], this, b, words[b]));
    if (!channel || !AddChannel(channel.get())) break;
  }
  // In order: current value, DMA bit, auxiliary bit, and the chip register that receives the path
  // code. Value 0 means the path is off.
  records_[0] = {0x00, 0x01, 0x10, 0x41};
  records_[1] = {0x00, 0x02, 0x20, 0x42};
  dma_[0] = {B(0), 0, 0xFF};
  dma_[1] = {B(1), 1, 0xFF};
}

// The channels are reference counted and may outlive the controller, so their raw pointers back to
// it are cleared first. Their methods check for null before using it.
Tj300Controller::~Tj300Controller() {
  DriverLockGuard lock;
  for (size_t b = 0; b < BChannelCount(); ++b) static_cast<Tj300BChannel*>(BChannelAt(b))->Forget();
  if (dChannel_) {
    dChannel_->Forget();
    dChannel_->SetController(nullptr);
  }
  if (haveBuffer_ && BusAccess()) BusAccess()->FreeCommonBuffer(&buffer_);
  haveBuffer_ = false;
}

Tj300BChannel* Tj300Controller::B(unsigned index) const {
  return static_cast<Tj300BChannel*>(BChannelAt(index));
}

// Without an I/O base reads give 0 and writes are dropped. A 0 from kAuxStatus looks like a
// pending line chip interrupt, which is why OnInterrupt tests ioBase_ itself.
uint8_t Tj300Controller::In8(uint16_t offset) {
  if (ioBase_ == 0) return 0;
  return platform::READ_PORT_UCHAR(uint32_t(ioBase_) + offset);
}

void Tj300Controller::Out8(uint16_t offset, uint8_t value) {
  if (ioBase_ == 0) return;
  platform::WRITE_PORT_UCHAR(uint32_t(ioBase_) + offset, value);
}

void Tj300Controller::Out32(uint16_t offset, uint32_t value) {
  if (ioBase_ == 0) return;
  platform::WRITE_PORT_ULONG(uint32_t(ioBase_) + offset, value);
}

// The address and its data are a pair the chip must not be interrupted in.
void Tj300Controller::ReadIndirect(uint8_t reg, uint8_t* values, unsigned count) {
  // The register number goes to direct register 0 and the data comes through direct register 1, so
  // several values are taken from the same port in turn. The mask is restored from auxMask_, the
  // software copy, which must therefore hold the wanted setting.
  DriverLockGuard lock;
  Out8(kAuxMask, 0);
  Out8(kChipWindow, reg);
  for (unsigned i = 0; i < count; ++i) values[i] = In8(kChipWindow + 4);
  Out8(kAuxMask, auxMask_);
}

void Tj300Controller::WriteIndirect(uint8_t reg, const uint8_t* values, unsigned count) {
  DriverLockGuard lock;
  Out8(kAuxMask, 0);
  Out8(kChipWindow, reg);
  for (unsigned i = 0; i < count; ++i) Out8(kChipWindow + 4, values[i]);
  Out8(kAuxMask, auxMask_);
}

uint8_t Tj300Controller::ReadIndirect(uint8_t reg) {
  uint8_t value = 0;
  ReadIndirect(reg, &value, 1);
  return value;
}

// Low byte first: 0x0104 goes out as 0x04, then 0x01.
void Tj300Controller::WriteIndirect16(uint8_t reg, uint16_t value) {
  const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
  WriteIndirect(reg, bytes, 2);
}

// Takes the DMA buffer before checking the port, so the missing port path has to give the buffer
// back. Members are set only once both are there; on failure haveBuffer_ stays as it was and
// SetState does not change the state.
bool Tj300Controller::Enable() {
  const uint16_t port = HasResources() ? Resources().portBase : 0;
  DeviceBase* device = BusAccess();
  CommonBuffer buffer;
  if (!device || !device->AllocateCommonBuffer(kBufferSize, &buffer) || !buffer.address) {
    Trace(TRACE_TEXT, "Failed to enable %s: Bus master memory", Name());
    return false;
  }
  if (port == 0) {
    // Without its I/O range the card cannot be driven: it stays off.
    device->FreeCommonBuffer(&buffer);
    Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%W)", Name(), 0u);
    return false;
  }
  {
    DriverLockGuard lock;
    buffer_ = buffer;
    haveBuffer_ = true;
    ioBase_ = port;
    std::memset(buffer_.address, 0xFF, kBufferSize);
  }
  Trace(TRACE_TEXT, "%p: Enabling %s at %W, IRQ %W", static_cast<Adapter*>(this), Name(), unsigned(port),
        unsigned(Resources().interrupt));
  Out8(kControl, 7);
  return true;
}

void Tj300Controller::Disable() {
  DriverLockGuard lock;
  if (haveBuffer_ && BusAccess()) BusAccess()->FreeCommonBuffer(&buffer_);
  haveBuffer_ = false;
  buffer_ = CommonBuffer{};
}

void Tj300Controller::SetState(uint16_t state) {
  // Old and new state packed as one base 3 number: 2 and 5 are entering state 2 from 0 or 1, while
  // 6 and 7 are leaving it for 0 or 1. Repeats such as 2 to 2 give 8 and touch no buffer.
  const unsigned change = State() * 3u + state;
  if (change == 2 || change == 5) {
    if (!Enable()) return;
    HardwareAdapter::SetState(state);
  } else if (change == 6 || change == 7) {
    // The state changes before the buffer is freed, so the buffer still exists during the base
    // class's transition.
    HardwareAdapter::SetState(state);
    Disable();
  } else {
    HardwareAdapter::SetState(state);
  }
}

// Values read here are dropped. Direct registers below 8 have no count: a write is followed by one
// value, a read by nothing.
void Tj300Controller::RunStartupTable() {
  const uint16_t* item = kStartupTable;
  while (*item != kEnd) {
    const uint16_t code = *item++;
    const uint8_t reg = uint8_t(code);
    const bool read = code >= kRead;
    if (reg < 8) {
      if (read) {
        (void)ReadDirect(reg);
      } else {
        WriteDirect(reg, uint8_t(*item++));
      }
      continue;
    }
    const unsigned count = *item++;
    uint8_t values[8] = {};
    if (read) {
      ReadIndirect(reg, values, std::min(count, 8u));
    } else {
      for (unsigned i = 0; i < count && i < 8; ++i) values[i] = uint8_t(item[i]);
      WriteIndirect(reg, values, std::min(count, 8u));
      // Skips the full count even though at most 8 values are written, so the walk stays in step
      // with the table. A read entry has a count but no values to skip.
      item += count;
    }
  }
}

// The work is split into two locked parts so that the 100 unit delay runs without this method
// holding the lock.
void Tj300Controller::DoActivateHardware() {
  {
    DriverLockGuard lock;
    // Starting from F2 makes OnLayer1State, called after the start-up table, treat whatever the
    // chip reports as a change from F2.
    l1State_ = kF2;
    connected_ = 0x40;
    txState_ = 0;
    rxFill_ = 0;
    Out8(kControl, 7);
  }
  Delay(100);
  {
    DriverLockGuard lock;
    Out8(kControl, 0x30);
    Out8(kAuxDirection, uint8_t(~kAuxInterrupt));
    Out8(kAuxOutputs, 0);
    Out8(kDmaControl, 0);
    Out8(kDmaMask, 0);
    Out8(kAuxMask, 0);
    RunStartupTable();
    auxMask_ = kAuxInterrupt;
    Out8(kAuxMask, auxMask_);
    OnLayer1State();
    auxOutputs_ = 0;
    // Must agree with the DMA control register cleared above: SetPath calls StartDma only when
    // this goes from 0 to nonzero.
    dmaRunning_ = 0;
    records_[0] = {0x00, 0x01, 0x10, 0x41};
    records_[1] = {0x00, 0x02, 0x20, 0x42};
    dma_[0] = {B(0), 0, 0xFF};
    dma_[1] = {B(1), 1, 0xFF};
  }
  Controller::DoActivateHardware();
}

void Tj300Controller::DoDeactivateHardware() {
  {
    DriverLockGuard lock;
    Out8(kAuxOutputs, 0);
    Out8(kDmaControl, 0);
    Out8(kAuxMask, 0);
  }
  Controller::DoDeactivateHardware();
  DriverLockGuard lock;
  // Written again after the base class has run, so DMA ends up off whatever that step did to the
  // paths. The cleared dmaRunning_ lets the next path that opens start the ring afresh.
  Out8(kDmaControl, 0);
  Out8(kDmaMask, 0);
  Out8(kControl, 7);
  dmaRunning_ = 0;
}

PhysicalLayer* Tj300Controller::GetChannel(uint16_t) { return dChannel_.get(); }

// ---------------------------------------------------------------------------
// Layer 1

void Tj300Controller::OnLayer1State() {
  DriverLockGuard lock;
  // Acts on changes only. From F3, code 5 gives 0x2A: new state 0x28, which is F7, and the enter
  // action 0x02. From F7, code 1 gives 0x49: new state F3, with both the leave and the lost
  // actions.
  const uint8_t code = ReadIndirect(kRegState) & 7;
  const uint16_t old = l1State_;
  const uint8_t v = kStateTable[std::min<uint16_t>(old / 8, 6)][code];
  const uint16_t next = v & 0x38;
  if (next == old) return;
  l1State_ = next;
  Trace(TRACE_TEXT, "Ctrl %B: I.430 state F%c (was F%c)", unsigned(LineNumber()), '2' + code, '2' + old / 8);
  // Leaving F7 for F6 or F8 does not yet report layer 1 down. That waits for bit 0x40, which the
  // table has only under code 1, so a short disturbance stays hidden from the D channel.
  if (v & 0x01) {
    // 0x40 is the command without the two B path bits. connected_ keeps them, so they are restored
    // on the next entry to F7.
    WriteTransceiver(0x40);
    if (txState_ == 1) ResetTransmitter();
  }
  if (v & 0x02) {
    WriteTransceiver(connected_);
    auxOutputs_ |= kAuxLayer1;
    Out8(kAuxOutputs, auxOutputs_);
    // A frame cut off by the loss of F7 is given up, and SendDFrame may fetch a new one.
    txState_ = 0;
    SendDFrame();
    dChannel_->layer1Up = 1;
    dChannel_->SetLayer1State(1);
  }
  if (v & 0x40) {
    WriteTransceiver(0x40);
    auxOutputs_ &= uint8_t(~kAuxLayer1);
    Out8(kAuxOutputs, auxOutputs_);
    dChannel_->layer1Up = 0;
    dChannel_->SetLayer1State(0);
  }
}

void Tj300Controller::ActivateLayer1(uint16_t on) {
  DriverLockGuard lock;
  // Brings l1State_ up to date from the chip first, since the choices below depend on it.
  OnLayer1State();
  if (on) {
    // Already up: no transition will follow, so the confirmation is given here.
    if (l1State_ == kF7) {
      txState_ = 0;
      SendDFrame();
      dChannel_->layer1Up = 1;
      dChannel_->SetLayer1State(1);
    } else if (l1State_ == kF3) {
      WriteTransceiver(0x50);
    }
  } else if (l1State_ == kF4 || l1State_ == kF5) {
    WriteTransceiver(0x40);
  }
}

// ---------------------------------------------------------------------------
// D channel

void Tj300Controller::WriteTransceiver(uint8_t command) { WriteIndirect(kRegCommand, command); }

// Pulses bit 0x80 of the register and returns it to 0x01, the value the start-up table gives it.
void Tj300Controller::ResetTransmitter() {
  WriteIndirect(kRegDCommand, 0x81);
  WriteIndirect(kRegDCommand, 0x01);
}

// Stops when the FIFO is full and keeps its place in txCursor_, so a later SendDFrame goes on from
// there.
void Tj300Controller::WriteTxBytes() {
  for (uint32_t n = 0; n < kTxBytesPerCall && txCursor_ < txEnd_; ++n) {
    if (!(ReadDirect(kChipFifoStatus) & kFifoTxSpace)) break;
    WriteDirect(kChipFifo, txBuffer_[txCursor_++]);
  }
}

void Tj300Controller::SendDFrame() {
  DriverLockGuard lock;
  if (ioBase_ == 0 || !dChannel_) return;
  // Error and completion are looked at before txState_, so that a finished frame frees the
  // transmitter in this same call. If a frame is still running, only its remaining bytes are fed.
  if (ReadDirect(kChipTxError) & 0x04) ResetTransmitter();
  if (ReadDirect(kChipTxStatus) & 0xC0) txState_ = 0;
  if (txState_ == 1) {
    WriteTxBytes();
    return;
  }
  if (l1State_ != kF7) return;
  // Frames longer than the chip's buffer are refused whole: sent in pieces
  // they would reach the far end as frames of their own.
  for (int attempt = 0; attempt < 4; ++attempt) {
    LineBlock block{txBuffer_, kMaxFrame, 0};
    const uint16_t n = dChannel_->WriteDataN(&block, kMaxFrame);
    if (n == 0) return;
    // A nonzero status means the block ends the frame, so the whole frame fitted into the buffer.
    // Zero after a full read means that more of it follows.
    if (block.status) {
      txState_ = 1;
      txCursor_ = 0;
      txEnd_ = std::min<uint16_t>(n, kMaxFrame);
      (void)ReadDirect(kChipTxError);
      WriteTxBytes();
      // The length is given after the first fill of the FIFO. Bytes that did not fit are written
      // by later calls.
      WriteIndirect16(kRegTxLength, txEnd_);
      return;
    }
    ++refusedFrames_;
    Trace(TRACE_TEXT, "Ctrl %B: D frame over %d bytes refused", unsigned(LineNumber()), int(kMaxFrame));
    // Takes the rest of the refused frame out of the queue, up to its end, so that the next
    // attempt starts at a frame boundary. Both loops are limited, so one call drops at most four
    // frames.
    for (int rest = 0; rest < 64; ++rest) {
      LineBlock more{txBuffer_, kMaxFrame, 0};
      if (dChannel_->WriteDataN(&more, kMaxFrame) == 0 || more.status) break;
    }
  }
}

void Tj300Controller::ReceiveD() {
  uint32_t taken = 0;
  uint8_t status = ReadDirect(kChipFifoStatus);
  while (status & kFifoRxData) {
    // True once 1024 bytes have been taken. The counter rises every time the limit is hit, but the
    // trace appears only the first time.
    if (taken++ == kRxBytesPerInterrupt) {
      // The chip keeps reporting data: the rest waits for the next
      // interrupt instead of holding the processor.
      if (rxBoundsHit_++ == 0)
        Trace(TRACE_TEXT, "Ctrl %B: D receive still busy after %D bytes", unsigned(LineNumber()),
              unsigned(kRxBytesPerInterrupt));
      break;
    }
    rxBlock_[rxFill_++] = ReadDirect(kChipFifo);
    status = ReadDirect(kChipFifoStatus);
    // The end flag belongs to the byte just read, so status is fetched after it. It is tested
    // before the full block case, so a frame of exactly 32 bytes goes on once, marked as ended. A
    // 40 byte frame goes on as 32 bytes unmarked and 8 marked.
    if (status & kFifoFrameEnd) {
      uint8_t frameStatus[2];
      ReadIndirect(kRegRxStatus, frameStatus, 2);
      dChannel_->ReadData(rxBlock_, rxFill_, 1);
      rxFill_ = 0;
    } else if (rxFill_ == kRxBlock) {
      // A full block goes on before the next byte: the frame continues.
      dChannel_->ReadData(rxBlock_, rxFill_, 0);
      rxFill_ = 0;
    }
  }
  // Passes on a partial block when the FIFO runs dry, so rxFill_ is 0 between interrupts. The
  // unmarked block tells the channel that the frame is still open.
  if (rxFill_) {
    dChannel_->ReadData(rxBlock_, rxFill_, 0);
    rxFill_ = 0;
  }
}

// ---------------------------------------------------------------------------
// Interrupt and DMA

uint32_t Tj300Controller::OnInterrupt() {
  DriverLockGuard lock;
  // Returning 0 disowns the interrupt. The buffer test matters because Disable may already have
  // freed the memory the exchange uses.
  if (ioBase_ == 0 || State() != ADAPTER_ON || !haveBuffer_) return 0;
  bool counted = DmaExchange() != 0;
  // The line chip's bit is active low. Its service order is layer 1 first, because entering or
  // leaving F7 decides what SendDFrame may do.
  if (!(In8(kAuxStatus) & kAuxInterrupt)) {
    Out8(kAuxMask, 0);
    (void)ReadDirect(kChipInterrupt);
    (void)In8(kDmaStatus);
    OnLayer1State();
    SendDFrame();
    ReceiveD();
    Out8(kAuxMask, auxMask_);
    counted = true;
  }
  return counted ? 1 : 0;
}

uint32_t Tj300Controller::DmaExchange() {
  const uint8_t s = In8(kDmaStatus);
  Out8(kDmaStatus, s);
  if (s & 0x30) Trace(TRACE_TEXT, "Ctrl %B: TJ300 PCI Interrupt %B", unsigned(LineNumber()), unsigned(s));
  // With both halves pending it is unclear which one the hardware is using, so nothing is copied.
  // The nonzero result still claims the interrupt.
  if ((s & kDmaHalves) == kDmaHalves) {
    ++overruns_;
    Trace(TRACE_TEXT, "Ctrl %B: TJ300 DMA Overrun", unsigned(LineNumber()));
    return s & kDmaHalves;
  }
  if (dmaRunning_ == 0 || !(s & kDmaHalves) || !haveBuffer_) return s & kDmaHalves;
  // The same half is used in both rings. For status 0x08 the samples are read from offset 0x600 on
  // and written from 0x200 on.
  const uint32_t half = (s & 0x04) ? 0 : 512;
  uint8_t* buffer = Buffer();
  const uint8_t* rx = buffer + 0x400 + half;
  uint8_t* tx = buffer + half;
  uint8_t samples[kSamples];
  for (unsigned e = 0; e < 2; ++e) {
    DmaEntry& entry = dma_[e];
    if (!(dmaRunning_ & records_[e].dmaBit) || !entry.channel) continue;
    // Each 4 byte word holds one sample per path, so 128 samples cover the 512 bytes of a half
    // ring.
    for (unsigned k = 0; k < kSamples; ++k) samples[k] = rx[4 * k + entry.byteIndex];
    // The array is refilled for the next path, so QueueRx must be done with it when it returns.
    entry.channel->QueueRx(samples, kSamples, 0);
  }
  for (unsigned e = 0; e < 2; ++e) {
    DmaEntry& entry = dma_[e];
    if ((dmaRunning_ & records_[e].dmaBit) && entry.channel) {
      LineBlock block{samples, kSamples, 0};
      const uint16_t k = std::min<uint16_t>(entry.channel->ReadTx(&block), kSamples);
      // If the channel supplies too little, its last sample is repeated to the end of the half:
      // with 100 samples, number 99 fills the other 28 places. With none at all the value kept
      // from an earlier half is used, at first 0xFF.
      if (k > 0) entry.lastTx = samples[k - 1];
      std::memset(samples + k, entry.lastTx, kSamples - k);
    } else {
      // The ring is played over and over, so a path that is off needs its bytes overwritten or old
      // samples would go out again.
      std::memset(samples, 0xFF, kSamples);
    }
    for (unsigned k = 0; k < kSamples; ++k) tx[4 * k + (entry.byteIndex & 3)] = samples[k];
  }
  return s & kDmaHalves;
}

void Tj300Controller::StartDma() {
  if (!haveBuffer_) return;
  std::memset(Buffer(), 0xFF, kBufferSize);
  dma_[0] = {B(0), 0, 0xFF};
  dma_[1] = {B(1), 1, 0xFF};
  const uint32_t p = buffer_.physical;
  // For each ring: its start, the last word of the first half (127 times 4 is 0x1FC), the last
  // word of the second half (255 times 4 is 0x3FC), and the start once more. The fifth value lands
  // on kRxStart, since 0x08 plus 16 is 0x18.
  const uint32_t rings[8] = {p, p + 0x1FC, p + 0x3FC, p, p + 0x400, p + 0x5FC, p + 0x7FC, p + 0x400};
  for (unsigned i = 0; i < 8; ++i) Out32(uint16_t(kTxStart + 4 * i), rings[i]);
  // Old status bits are written back before the mask opens, and DMA is started last, when the
  // addresses are in place.
  Out8(kDmaStatus, In8(kDmaStatus));
  Out8(kDmaMask, kDmaHalves);
  Out8(kDmaControl, 1);
}

void Tj300Controller::StopDma() {
  Out8(kDmaControl, 0);
  Out8(kDmaMask, 0);
  Out8(kDmaStatus, In8(kDmaStatus));
}

// The word's low byte picks the record, bits 8 to 15 tell on or off, and the top byte is the path
// code. For 0x61010100 the first record gets value 5: bit 0x01 connects the path, making
// connected_ 0x41, and bit 0x04 asks for DMA.
void Tj300Controller::SetPath(uint32_t word) {
  DriverLockGuard lock;
  PathRecord& record = records_[(word & 0xFF) >= 4 ? 1 : 0];
  const uint8_t on = uint8_t(word >> 8);
  const uint8_t c = uint8_t(word >> 24);
  static constexpr uint8_t kLineValues[4] = {0, 5, 6, 4};
  uint8_t v = 0;
  if (on) v = (c & 0x40) ? kLineValues[c & 3] : c;
  const uint8_t old = record.value;
  record.value = v;
  // Only the connection bits this record changes are taken over, so the other path's bit is kept.
  const uint8_t d = (old ^ v) & 3;
  connected_ = uint8_t((connected_ & ~d) | (v & d));
  // The chip register gets the code itself, even when the path is off.
  if (record.chipRegister) WriteIndirect(record.chipRegister, c);
  const uint8_t before = dmaRunning_;
  dmaRunning_ = uint8_t((dmaRunning_ & ~record.dmaBit) | ((v & 0x04) ? record.dmaBit : 0));
  // The ring serves both paths, so it starts with the first and stops with the last. Restarting it
  // for the second path would wipe the samples of the one already running.
  if (!before && dmaRunning_) StartDma();
  if (before && !dmaRunning_) StopDma();
  auxOutputs_ = uint8_t((auxOutputs_ & ~kAuxConnected) | ((connected_ & 3) ? kAuxConnected : 0));
  Out8(kAuxOutputs, auxOutputs_);
  // Outside F7 only connected_ is updated; OnLayer1State writes it when F7 is reached.
  if (l1State_ == kF7) WriteTransceiver(connected_);
}

void Tj300Controller::CrossbarOn(uint32_t a, uint32_t b) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "Ctrl %B: CrossbarOn(%B,%B,%B)", unsigned(LineNumber()), unsigned(a), unsigned(b),
        unsigned(connected_));
  // Both paths are switched off with copies of their words, so pathWord_ keeps what CrossbarOff
  // restores. This has to come before the writes to 0x41 and 0x42, because SetPath writes those
  // registers too.
  SetPath(B(0)->PathWord() & 0xFF0000FFu);
  SetPath(B(1)->PathWord() & 0xFF0000FFu);
  WriteIndirect(0x41, 0x12);
  WriteIndirect(0x42, 0x00);
  // The two bits go into the command only and not into connected_, so a later write of connected_
  // drops them.
  WriteTransceiver(uint8_t(connected_ | 3));
}

void Tj300Controller::CrossbarOff(uint32_t a, uint32_t b) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "Ctrl %B: CrossbarOff(%B,%B,%B)", unsigned(LineNumber()), unsigned(a), unsigned(b),
        unsigned(connected_));
  // The registers are cleared first, since SetPath then loads them with each channel's own code.
  WriteIndirect(0x41, 0x00);
  WriteIndirect(0x42, 0x00);
  WriteTransceiver(connected_);
  SetPath(B(0)->PathWord());
  SetPath(B(1)->PathWord());
}

// One channel at a time can be the holder. Claiming again as the holder succeeds, and a release by
// another channel is refused with 2, so it cannot take the facility away.
uint32_t Tj300Controller::ClaimFacility(uint32_t on, Tj300BChannel* channel) {
  DriverLockGuard lock;
  if (on) {
    if (facility_ && facility_ != channel) return 2;
    facility_ = channel;
    return 0;
  }
  if (facility_ != channel) return 2;
  facility_ = nullptr;
  return 0;
}

void Tj300Controller::SetCadence(uint32_t word, uint32_t on) {
  DriverLockGuard lock;
  if (on) {
    SetTones(440, 440);
    // The code goes to 0x42, the second path's register, whichever channel asked.
    WriteIndirect(0x42, uint8_t(word >> 24));
  } else {
    SetTones(0, 0);
    WriteIndirect(0x42, 0);
  }
}

void Tj300Controller::SetTones(uint32_t f1, uint32_t f2) {
  DriverLockGuard lock;
  // A frequency at or above the sample clock has no step: it is silence,
  // not a division by zero.
  auto steps = [](uint32_t f) -> uint32_t { return f < 64000 ? f * 8192u / (64000u - f) : 0; };
  const uint32_t s1 = steps(f1);
  const uint32_t s2 = steps(f2);
  if (s2 != 0) {
    // The first tone's step is the low byte and the second's the high byte, so two tones of 440
    // write 0x3838.
    WriteIndirect16(0x67, uint16_t(s1 + (s2 << 8)));
    WriteIndirect(0x6A, 4);
  } else if (s1 != 0) {
    WriteIndirect16(0x67, uint16_t(s1));
    WriteIndirect(0x6A, 8);
  } else {
    WriteIndirect(0x6A, 0);
  }
}

uint32_t Tj300Controller::SetOutputLevel(uint16_t level) {
  // Level 512 gives 512 * 57 / 1024, entry 28; anything over 1023 gets the last entry.
  const unsigned index = level > 1023 ? 56 : level * 57u / 1024;
  WriteIndirect16(0x65, kOutputLevels[index]);
  return 0;
}

uint32_t Tj300Controller::SetInputLevel(uint16_t level) {
  // Level 512 gives entry 12 here.
  const unsigned index = level > 1023 ? 24 : level * 25u / 1024;
  WriteIndirect16(0x63, kInputLevels[index]);
  return 0;
}

uint32_t Tj300Controller::SetAudioSwitch(uint16_t value) {
  WriteIndirect(0x6C, value ? 0x48 : 0x40);
  return 0;
}

uint32_t Tj300Controller::SendDtmf(uint16_t onMs, uint16_t offMs, const XString& digits) {
  QueueDtmfTones(onMs, offMs, digits);
  return 0;
}

uint32_t Tj300Controller::SendToneString(uint16_t frequency, uint16_t, const XString& cadence) {
  QueueToneString(frequency, cadence);
  return 0;
}

BChannel* Tj300Controller::AllocateExtraChannel() {
  // One extra channel at most: further calls return the same one, and after a failed allocation
  // the next call tries again.
  if (!extra_) extra_ = AllocateBChannel(kNoChannel);
  return extra_;
}

void Tj300Controller::FreeExtraChannel(BChannel* channel) {
  // Forgotten before it is freed, so AllocateExtraChannel cannot hand out the released channel.
  extra_ = nullptr;
  FreeBChannel(channel);
}

Adapter* CreateTj300Adapter(const AdapterContext& context) {
  return new (MORVANE_HERE) Tj300Controller(context);
}

}  // namespace morvane
