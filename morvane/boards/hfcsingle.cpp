/*
 * Runs one S0 line on an HFC chip whose FIFOs lie in host memory. SetState allocates and aligns
 * that memory and gives the chip its address; DoActivateHardware then resets and programs the
 * chip. From there OnInterrupt drives the work: it takes received D frames off their ring, refills
 * the D transmit ring, swaps B blocks through Exchange and follows the activation state. The B
 * channels enter themselves in the adapter's table and enable bits when they start and leave both
 * when they disconnect. Rings, registers and LED state are guarded by the driver lock, which is
 * also taken nested.
 */
#include "morvane/boards/hfcsingle.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

namespace {

constexpr uint16_t kSelectOffset = 4;
constexpr uint8_t kRegState = 0xC0;
constexpr uint8_t kRegInterrupt = 0x78;
constexpr uint8_t kRegReset = 0x60;
constexpr uint8_t kRegResetStatus = 0x70;

// Indexed by the three enable bits (B1, B2 and D as bits 0, 1 and 2), which add 0x03, 0x0C and
// 0x30. Index 5, B1 with D, gives 0x33.
constexpr uint8_t kEnablePattern[8] = {0x00, 0x03, 0x0C, 0x0F, 0x30, 0x33, 0x3C, 0x3F};
// Same index: B1 adds 0x08, B2 0x10 and D 0x64, which joins receive (0x20), transmit (0x04) and
// layer-1 state (0x40) as OnInterrupt tests them.
constexpr uint8_t kInterruptMask[8] = {0x00, 0x08, 0x10, 0x18, 0x64, 0x6C, 0x74, 0x7C};

// The LED state after an event, by state and event.
constexpr uint8_t kLedTable[5][6] = {
    {0, 1, 0, 0, 0, 0}, {0, 1, 2, 1, 3, 1}, {0, 2, 2, 1, 4, 2}, {0, 3, 4, 3, 3, 1}, {0, 4, 4, 3, 4, 2},
};

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

uint16_t HfcSingleFifo::Z1(unsigned entry) const { return Load16(ztable + 4 * entry); }
uint16_t HfcSingleFifo::Z2(unsigned entry) const { return Load16(ztable + 4 * entry + 2); }
void HfcSingleFifo::SetZ1(unsigned entry, uint16_t z) { Store16(ztable + 4 * entry, z); }
void HfcSingleFifo::SetZ2(unsigned entry, uint16_t z) { Store16(ztable + 4 * entry + 2, z); }

// ---------------------------------------------------------------------------
// HfcSingleDChannel

HfcSingleDChannel::HfcSingleDChannel(HfcSingleAdapter* adapter)
    : RefObject("DChannel"), DChannel(adapter), adapter_(adapter) {}

void HfcSingleDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (Active()) ServiceTx();
}

// Empties both rings by moving only the driver's ends: transmit F1 and Z1 go to the chip's F2 and
// Z2, receive F2 and Z2 to the chip's F1 and Z1. Frames still waiting are lost.
void HfcSingleDChannel::ResetChannel() {
  DriverLockGuard lock;
  if (!Active() || !adapter_ || !adapter_->Window()) return;
  HfcSingleFifo tx = adapter_->DFifo(true);
  HfcSingleFifo rx = adapter_->DFifo(false);
  *tx.f1 = uint8_t(*tx.f2 | 0x10);
  *rx.f2 = uint8_t(*rx.f1 | 0x10);
  for (unsigned i = 0; i < 16; ++i) {
    tx.SetZ1(i, tx.Z2(i));
    rx.SetZ2(i, rx.Z1(i));
  }
  adapter_->OnLayer1State();
}

void HfcSingleDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  RefPtr<DataHandler> handler;
  if (mode == kB1Hdlc) handler = new (MORVANE_HERE) PktHdl(this, bufferSize, 1);
  SetDataHandler(handler.get());
  ResetChannel();
}

// Asks the chip for activation (0x60) or deactivation (0x40) and answers at once only if the line
// is already there. OnLayer1State reports nothing but transitions, so a request that changes
// nothing would otherwise get no answer. A meaning of -1 is a state on the way, such as 4 to 6 on
// the terminal side.
void HfcSingleDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (!Active() || !adapter_) return;
  adapter_->WriteReg(kRegState, on ? 0x60 : 0x40);
  const uint8_t state = adapter_->ReadReg(kRegState) & 0x0F;
  int meaning;
  if (adapter_->Options().NTMode) {
    meaning = state <= 2 ? 0 : state == 3 ? 1 : -1;
  } else {
    meaning = state <= 3 ? 0 : (state == 7 || state == 8) ? 1 : -1;
  }
  if (meaning == int(on ? 1 : 0)) SetLayer1State(on ? 1 : 0);
}

void HfcSingleDChannel::ServiceRx() {
  DriverLockGuard lock;
  if (!Active() || !adapter_ || !adapter_->Window()) return;
  HfcSingleFifo rx = adapter_->DFifo(false);
  uint8_t frame[kRing];
  // The frame counters are 4 bits; the chip's F1 need not carry the bit 4
  // the driver writes (a fresh window holds zeros).
  for (int frames = 0; frames < kFramesPerService && ((*rx.f1 ^ *rx.f2) & 0x0F) != 0; ++frames) {
    const unsigned f = *rx.f2 & 0x0F;
    const uint16_t z2 = rx.Z2(f) & (kRing - 1);
    // Z1 points at the frame's last byte, hence the + 1. With Z2 0x1FE and Z1 0x003 the masked
    // difference is 5 and n is 6: two bytes up to the ring's end, four from its start, and after
    // becomes 0x004. The largest n is 512, the size of frame.
    const uint16_t n = uint16_t(((rx.Z1(f) - z2) & (kRing - 1)) + 1);
    for (uint16_t i = 0; i < n; ++i) frame[i] = rx.data[(z2 + i) & (kRing - 1)];
    const uint16_t after = uint16_t((z2 + n) & (kRing - 1));
    rx.SetZ2(f, after);
    rx.SetZ2((f + 1) & 0x0F, after);
    *rx.f2 = uint8_t(((f + 1) & 0x0F) | 0x10);
    // Frame and check sequence, without the chip's closing status byte.
    if (n > 1) ReadData(frame, uint16_t(n - 1), 1);
  }
}

void HfcSingleDChannel::ServiceTx() {
  DriverLockGuard lock;
  if (!Active() || !adapter_ || !adapter_->Window()) return;
  HfcSingleFifo tx = adapter_->DFifo(true);
  uint8_t frame[kMaxFrame];
  for (int taken = 0; taken < 2 && ((*tx.f1 - *tx.f2) & 0x0F) < 2; ++taken) {
    // The ring holds the frames not sent yet: a frame is taken only when
    // the largest one fits behind them, so nothing unsent is overwritten.
    const unsigned f = *tx.f1 & 0x0F;
    const uint16_t z = tx.Z1(f) & (kRing - 1);
    // Counts from the oldest waiting frame's read position to the write position. One byte of the
    // ring stays unused so that full and empty differ: with 127 bytes unsent 384 are free and a
    // frame is taken, with 128 it stays queued.
    const uint16_t unsent = uint16_t((z - (tx.Z2(*tx.f2 & 0x0F) & (kRing - 1))) & (kRing - 1));
    if (kRing - 1 - unsent < kMaxFrame) return;
    LineBlock block{frame, kMaxFrame, 0};
    const uint16_t n = WriteDataN(&block, kMaxFrame);
    if (n == 0) return;
    if (!block.status) {
      // A frame longer than the chip takes: refused whole, not sent in
      // pieces that the far end would take for frames of their own.
      ++droppedLong_;
      Trace(TRACE_TEXT, "Ctrl %B: D frame over %d bytes dropped", unsigned(adapter_->LineNumber()), int(kMaxFrame));
      // Reads off the rest of the refused frame so that the next one starts at its own beginning.
      // A non-zero status marks the last piece; the bound ends the loop if none comes.
      for (int rest = 0; rest < 64; ++rest) {
        LineBlock more{frame, kMaxFrame, 0};
        if (WriteDataN(&more, kMaxFrame) == 0 || more.status) break;
      }
      continue;
    }
    for (uint16_t i = 0; i < n; ++i) tx.data[(z + i) & (kRing - 1)] = frame[i];
    const uint16_t end = uint16_t((z + n) & (kRing - 1));
    // The next frame's start is set first and F1 moves last, because the counter is what shows the
    // frame to the chip.
    tx.SetZ1((f + 1) & 0x0F, end);
    tx.SetZ1(f, end);
    *tx.f1 = uint8_t(((f + 1) & 0x0F) | 0x10);
  }
}

// ---------------------------------------------------------------------------
// HfcSingleBChannel

HfcSingleBChannel::HfcSingleBChannel(const char* name, HfcSingleAdapter* adapter, uint8_t ledBase)
    : RefObject(name), BChannel(name, adapter, kBlock), adapter_(adapter), ledBase_(ledBase) {}

// Positions run from 0x200 to 0x1FFF and wrap: 0x1FFF plus 1 is offset 7680, which modulo 7680
// gives 0 and so 0x200 again. A position out of range counts as 0x200, so a call with count 0 just
// brings a raw value into range.
uint16_t HfcSingleBChannel::Advance(uint16_t z, uint32_t count) {
  uint32_t next = uint32_t(z < kZFirst || z >= kZEnd ? kZFirst : z) - kZFirst + count % kRingSize;
  return uint16_t(kZFirst + next % kRingSize);
}

void HfcSingleBChannel::CopyOut(HfcSingleFifo& fifo, unsigned entry, uint8_t* out, uint16_t n) {
  uint16_t z = fifo.Z2(entry);
  for (uint16_t i = 0; i < n; ++i) {
    z = Advance(z, 0);
    out[i] = fifo.data[z];
    z = Advance(z, 1);
  }
  fifo.SetZ2(entry, z);
}

void HfcSingleBChannel::CopyIn(HfcSingleFifo& fifo, unsigned entry, const uint8_t* in, uint16_t n) {
  uint16_t z = fifo.Z1(entry);
  for (uint16_t i = 0; i < n; ++i) {
    z = Advance(z, 0);
    fifo.data[z] = in[i];
    z = Advance(z, 1);
  }
  fifo.SetZ1(entry, z);
}

// Switches the channel on once it is active, bound to slot 1 or 2, and the window exists.
// EnableChannel and SetActive both try it, so their order does not matter; switchedOn_ turns
// further calls away until DisconnectSwitching.
void HfcSingleBChannel::ResetChannel() {
  DriverLockGuard lock;
  const uint16_t slot = Slot();
  if (!Active() || !adapter_ || !adapter_->Window() || (slot != 1 && slot != 2) || switchedOn_) return;
  PhysicalLayer::ResetChannel();
  tx_ = adapter_->BFifo(uint8_t(slot), true);
  rx_ = adapter_->BFifo(uint8_t(slot), false);
  std::memset(tx_.data + kZFirst, 0xFF, kRingSize);
  *tx_.f1 = *tx_.f2;
  *rx_.f2 = *rx_.f1;
  for (unsigned i = 0; i < 32; ++i) {
    tx_.SetZ1(i, tx_.Z2(i));
    rx_.SetZ2(i, rx_.Z1(i));
  }
  lastTx_ = 0xFF;
  switchedOn_ = uint8_t(slot);
  state_ = kPriming;
  // The table entry comes before the enable bits, so the first interrupt already finds its
  // channel. The slot number doubles as the enable bit: slot 1 is bit 0, slot 2 is bit 1.
  adapter_->TableEntry(switchedOn_) = this;
  adapter_->SetChannelEnables(switchedOn_, switchedOn_);
  adapter_->LedEvent(ledBase_);
}

void HfcSingleBChannel::DisconnectSwitching() {
  {
    DriverLockGuard lock;
    if (Active() && adapter_ && switchedOn_) {
      adapter_->TableEntry(switchedOn_) = nullptr;
      adapter_->SetChannelEnables(switchedOn_, 0);
      adapter_->LedEvent(uint8_t(ledBase_ + 1));
    }
    switchedOn_ = 0;
    state_ = kStopped;
  }
  PhysicalLayer::DisconnectSwitching();
}

void HfcSingleBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
  ResetChannel();
}

void HfcSingleBChannel::SetActive(uint16_t flag) {
  PhysicalLayer::SetActive(flag);
  ResetChannel();
}

void HfcSingleBChannel::SetSlot(uint16_t slot) { RebindSlot(slot); }

// Puts out as many bytes as it takes in, so the transmit lead set by priming is kept as long as
// nothing is dropped. The F counters do not move after the reset: the stream stays in one entry,
// where only Z1 and Z2 run.
bool HfcSingleBChannel::Exchange() {
  DriverLockGuard lock;
  if (state_ == kStopped || !adapter_ || !adapter_->Window()) return false;
  const unsigned r = *rx_.f2 & 0x1F;
  const unsigned t = *tx_.f1 & 0x1F;
  // Counters outside the ring (a fresh window holds zeros) stand for its
  // first byte, as the copies take them.
  int32_t n = int32_t(Advance(rx_.Z1(r), 0)) - int32_t(Advance(rx_.Z2(r), 0));
  // The write position has wrapped: 0x210 minus 0x1FF0 is -7648, plus 7680 gives 32 waiting bytes.
  if (n < 0) n += kRingSize;
  uint8_t buffer[2 * kBlock];
  // The first call that finds 8 bytes only sets the distances: it keeps the newest 8 received
  // bytes and puts 256 bytes of 0xFF ahead of the chip, 32 ms at 8 bytes per millisecond. Data
  // flow from the next call on.
  if (state_ == kPriming) {
    if (n < 8) return false;
    rx_.SetZ2(r, Advance(rx_.Z2(r), uint32_t(n - 8)));
    std::memset(buffer, 0xFF, sizeof buffer);
    CopyIn(tx_, t, buffer, sizeof buffer);
    state_ = kRunning;
    return false;
  }
  // An incomplete block stays in the ring. With 700 bytes waiting n becomes 640; the oldest 384
  // are skipped, 256 are copied and 60 remain for a later exchange.
  n &= ~int32_t(kBlock - 1);
  if (n == 0) return false;
  bool dropped = false;
  if (n > 2 * kBlock) {
    rx_.SetZ2(r, Advance(rx_.Z2(r), uint32_t(n - 2 * kBlock)));
    n = 2 * kBlock;
    dropped = true;
  }
  CopyOut(rx_, r, buffer, uint16_t(n));
  // Each block of the buffer serves twice: its received bytes are queued first, then the outgoing
  // bytes overwrite them, so the two steps must keep this order.
  for (int32_t offset = 0; offset < n; offset += kBlock) {
    uint8_t* data = buffer + offset;
    QueueRx(data, kBlock, 0);
    LineBlock tx{data, kBlock, 0};
    const uint16_t produced = std::min(ReadTx(&tx), kBlock);
    if (produced) lastTx_ = data[produced - 1];
    // A short block is filled up with its last byte, 28 times after 100 bytes produced. With
    // nothing to send, the byte kept from an earlier block fills all 128.
    std::memset(data + produced, lastTx_, kBlock - produced);
  }
  CopyIn(tx_, t, buffer, uint16_t(n));
  return dropped;
}

// ---------------------------------------------------------------------------
// HfcSingleAdapter

HfcSingleAdapter::HfcSingleAdapter(const AdapterContext& context, const char* name)
    : RefObject(name), SingleLineAdapter(context, name, 2) {
  manufacturer = kManufacturer;
  SetChannelMask(0xFFFFFFF9u);
  dChannel_ = new (MORVANE_HERE) HfcSingleDChannel(this);
  const char* names[2] = {"B1Channel", "B2Channel"};
  for (uint8_t b = 0; b < 2; ++b) {
    RefPtr<HfcSingleBChannel> channel(new (MORVANE_HERE) HfcSingleBChannel(names[b], this, uint8_t(2 + 2 * b)));
    if (!channel || !AddChannel(channel.get())) break;
  }
}

// The channels are reference counted and may outlive the adapter, so their pointers to it are
// cleared; their methods test for null.
HfcSingleAdapter::~HfcSingleAdapter() {
  blinkTimer_.Stop();
  g2Timer_.Stop();
  DriverLockGuard lock;
  for (size_t b = 0; b < BChannelCount(); ++b) static_cast<HfcSingleBChannel*>(BChannelAt(b))->Forget();
  if (dChannel_) {
    dChannel_->Forget();
    dChannel_->SetController(nullptr);
  }
}

// Selection and data are two port writes that belong together: the lock keeps another access from
// changing the selected register in between. While no port is set, writes are dropped and ReadReg
// gives 0.
void HfcSingleAdapter::WriteReg(uint8_t reg, uint8_t value) {
  DriverLockGuard lock;
  if (ioBase_ == 0) return;
  platform::WRITE_PORT_UCHAR(ioBase_ + kSelectOffset, reg);
  platform::WRITE_PORT_UCHAR(ioBase_, value);
}

uint8_t HfcSingleAdapter::ReadReg(uint8_t reg) {
  DriverLockGuard lock;
  if (ioBase_ == 0) return 0;
  platform::WRITE_PORT_UCHAR(ioBase_ + kSelectOffset, reg);
  return platform::READ_PORT_UCHAR(ioBase_);
}

// In each half the D data fill 0x0000 to 0x01FF and the 16 Z entries 0x20C0 to 0x20FF. The window
// must exist, which the callers check.
HfcSingleFifo HfcSingleAdapter::DFifo(bool tx) const {
  uint8_t* half = window_ + (tx ? 0 : 0x4000);
  return {half, half + 0x20C0, half + 0x20A0, half + 0x20A1};
}

// B1 data start at 0x0200, right behind the D ring. B2 counts Z from 0x2000, so its data begin at
// 0x2200, which leaves 0x2000 to 0x21FF for the tables and counters of all three channels.
HfcSingleFifo HfcSingleAdapter::BFifo(uint8_t lineChannel, bool tx) const {
  uint8_t* half = window_ + (tx ? 0 : 0x4000);
  if (lineChannel == 2) return {half + 0x2000, half + 0x2100, half + 0x2180, half + 0x2181};
  return {half, half + 0x2000, half + 0x2080, half + 0x2081};
}

bool HfcSingleAdapter::Enable() {
  const uint16_t port = HasResources() ? Resources().portBase : 0;
  if (port == 0) {
    Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%W)", Name(), 0u);
    return false;
  }
  DeviceBase* device = BusAccess();
  CommonBuffer buffer;
  if (!device || !device->AllocateCommonBuffer(kBufferSize, &buffer) || !buffer.address) {
    Trace(TRACE_TEXT, "Failed to enable %s: Bus master memory", Name());
    return false;
  }
  // Physical address 0x12345000 lies 0x5000 past a 32 KB boundary, so the offset is 0x3000 and the
  // window starts at 0x12348000. For a buffer already aligned the outer mask turns 0x8000 into 0.
  const uint32_t offset = (kWindow - (buffer.physical & (kWindow - 1))) & (kWindow - 1);
  {
    DriverLockGuard lock;
    buffer_ = buffer;
    haveBuffer_ = true;
    window_ = static_cast<uint8_t*>(buffer.address) + offset;
    windowPhysical_ = buffer.physical + offset;
    ioBase_ = port;
  }
  Trace(TRACE_TEXT, "%p: Enabling %s at %W/%W", static_cast<Adapter*>(this), Name(), unsigned(port),
        unsigned(Resources().interrupt));
  device->WriteConfigSpace(&windowPhysical_, 0x80, 4);
  // All ones, also left standing if the read delivers nothing, means no serial number. Otherwise
  // the low 23 bits and the top byte are used: 0x12ABCDEF gives serial number 0x2BCDEF and board
  // word 0x12.
  uint32_t id = 0xFFFFFFFF;
  device->ReadConfigSpace(&id, 0x2C, 4);
  if (id == 0xFFFFFFFF) {
    SerialNumber = 0xFFFFFFFF;
    BoardWord = 0;
  } else {
    SerialNumber = id & 0x7FFFFF;
    BoardWord = uint16_t(id >> 24);
  }
  return true;
}

// The window address in the chip is cleared before the buffer is freed, because the chip reads and
// writes that memory by itself.
void HfcSingleAdapter::Disable() {
  DeviceBase* device = BusAccess();
  const uint32_t none = 0;
  if (device) device->WriteConfigSpace(&none, 0x80, 4);
  DriverLockGuard lock;
  if (haveBuffer_ && device) device->FreeCommonBuffer(&buffer_);
  haveBuffer_ = false;
  window_ = nullptr;
  windowPhysical_ = 0;
}

void HfcSingleAdapter::SetState(uint16_t state) {
  // Old and new state in one number: 2 and 5 lead up to state 2, 6 and 7 lead down from it. Port
  // and window are ready before the base class enters state 2 and go only after it has left, so
  // its code still finds them. A failed Enable keeps the old state.
  const unsigned change = State() * 3u + state;
  if (change == 2 || change == 5) {
    if (!Enable()) return;
    HardwareAdapter::SetState(state);
  } else if (change == 6 || change == 7) {
    HardwareAdapter::SetState(state);
    Disable();
  } else {
    HardwareAdapter::SetState(state);
  }
}

void HfcSingleAdapter::DoActivateHardware() {
  Trace(TRACE_TEXT, "%B: DoActivateHardware", unsigned(LineNumber()));
  WriteReg(kRegReset, 0x08);
  Delay(20);
  WriteReg(kRegReset, 0x00);
  // The chip leaves reset by itself; one that does not leaves the line
  // down instead of holding the driver task.
  bool out = false;
  for (uint32_t poll = 0; poll < kResetPolls && !out; ++poll) out = !(ReadReg(kRegResetStatus) & 0x02);
  if (!out) {
    Trace(TRACE_TEXT, "Ctrl %B: chip stays in reset, line not activated", unsigned(LineNumber()));
    return;
  }
  {
    DriverLockGuard lock;
    onMask_ = 0xFF;
    blinkMask_ = blinkPhase_ = ledState_ = 0;
    table_[0] = table_[1] = nullptr;
    lastState_ = 0;
    enables_ = 0;
    WriteLeds();
    const bool nt = Options().NTMode != 0;
    WriteReg(0xB8, 0x01);
    WriteReg(0xDC, nt ? 0x6C : 0x0E);
    // Must be set before SetChannelEnables runs, which joins it with the B bits at each write of
    // 0xC4.
    mode_ = nt ? 0x04 : 0x00;
    WriteReg(0xC4, mode_);
    for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0x48, 0x00}, {0xC8, 0x00}, {0xC0, 0x00}, {0x44, 0x00},
                              {0x64, 0x03}, {0x68, 0x00}, {0x6C, 0x08}})
      WriteReg(reg, value);
    if (ConformanceTest) {
      for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0xBC, 0x36}, {0x80, 0x80}, {0x90, 0xC0}, {0x84, 0x81},
                                {0x94, 0xC1}})
        WriteReg(reg, value);
      enables_ = 0x03;
    }
    SetChannelEnables(0x04, 0x04);
    activated_ = true;
  }
  Controller::DoActivateHardware();
}

void HfcSingleAdapter::DoDeactivateHardware() {
  Trace(TRACE_TEXT, "%B: DoDeactivateHardware", unsigned(LineNumber()));
  for (auto [reg, value] : {std::pair<uint8_t, uint8_t>{0x6C, 0x00}, {0x68, 0x00}, {0x44, 0x00}, {0xDC, 0x0F},
                            {0xC4, 0x00}, {0xCC, 0x00}, {0xC0, 0x10}})
    WriteReg(reg, value);
  activated_ = false;
  Controller::DoDeactivateHardware();
  blinkTimer_.Stop();
  g2Timer_.Stop();
}

PhysicalLayer* HfcSingleAdapter::GetChannel(uint16_t) { return dChannel_.get(); }

// Changes only the bits named in mask, then rewrites the registers derived from them. With D on
// (4), a call with 1 and 1 gives 5: 0x44 gets 0x33 and 0x68 gets 0x6C.
void HfcSingleAdapter::SetChannelEnables(uint8_t mask, uint8_t bits) {
  DriverLockGuard lock;
  enables_ = uint8_t((bits | (enables_ & ~mask)) & 0x07);
  WriteReg(0xC4, uint8_t(mode_ | (enables_ & 3)));
  WriteReg(0xCC, uint8_t(enables_ & 3));
  WriteReg(0x44, kEnablePattern[enables_]);
  WriteReg(0x68, kInterruptMask[enables_]);
}

// Repeats until nothing enabled is pending, so work that arrives meanwhile is served in the same
// call. Returns 0 if nothing was pending, as when another device raised the interrupt.
uint32_t HfcSingleAdapter::OnInterrupt() {
  DriverLockGuard lock;
  if (ioBase_ == 0 || State() != ADAPTER_ON || !window_) return 0;
  bool any = false;
  int pass = 0;
  for (; pass < kInterruptPasses; ++pass) {
    const uint8_t pending = ReadReg(kRegInterrupt) & kInterruptMask[enables_ & 7];
    if (!pending) break;
    any = true;
    bool dropped = false;
    // Exchange stands left of the || so that it runs whatever dropped already holds.
    if ((pending & 0x08) && table_[0]) dropped = table_[0]->Exchange() || dropped;
    if ((pending & 0x10) && table_[1]) dropped = table_[1]->Exchange() || dropped;
    if (dropped) Trace(TRACE_TEXT, "%B: Missed interrupts", unsigned(LineNumber()));
    if (pending & 0x20) dChannel_->ServiceRx();
    if (pending & 0x04) dChannel_->ServiceTx();
    if (pending & 0x40) OnLayer1State();
  }
  if (pass == kInterruptPasses && boundsHit_++ == 0)
    Trace(TRACE_TEXT, "Ctrl %B: interrupt still pending after %d passes", unsigned(LineNumber()), pass);
  return any ? 1 : 0;
}

void HfcSingleAdapter::OnLayer1State() {
  DriverLockGuard lock;
  const uint8_t old = lastState_;
  const uint8_t state = ReadReg(kRegState) & 0x0F;
  lastState_ = state;
  if (state == 0) {
    WriteReg(kRegState, 0x00);
    return;
  }
  int result = -1;
  if (Options().NTMode) {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state G%c (was G%c)", unsigned(LineNumber()), '0' + state, '0' + old);
    if (state == 2 && old != 2) {
      WriteReg(kRegState, 0x80);
      g2Timer_.Start(kG2Ms, this, OnG2Timeout);
    }
    if (state == 3 && old != 3) {
      result = 1;
      WriteReg(kRegState, 0x13);
    } else if (old == 3 && state != 3) {
      result = 0;
    }
    if (old == 2 && state != 2) g2Timer_.Stop();
  } else {
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state F%c (was F%c)", unsigned(LineNumber()), '0' + state, '0' + old);
    // A return from state 8 to 7 is no new activation, as the line was already up. A way through
    // 3, 4, 5 and 7 reports up once, at 7.
    if (state == 7 && old < 7) {
      result = 1;
    } else if (state <= 3 && old > 3) {
      result = 0;
    }
  }
  if (result < 0) return;
  dChannel_->SetLayer1State(uint16_t(result));
  LedEvent(result ? kLineUp : kLineDown);
}

// The state is read again because the line may have moved on before the callback got the lock.
// 0x40 is the value RequestLayer1 writes to deactivate.
void HfcSingleAdapter::OnG2Timeout(void* self) {
  auto* adapter = static_cast<HfcSingleAdapter*>(self);
  DriverLockGuard lock;
  if ((adapter->ReadReg(kRegState) & 0x0F) == 2) adapter->WriteReg(kRegState, 0x40);
}

void HfcSingleAdapter::LedEvent(uint8_t event) {
  if (event > kB2Off) return;
  DriverLockGuard lock;
  // State 0 is line down, 1 up without B channels, 2 and 3 B1 or B2 alone, 4 both. Line up, B1 on,
  // B2 on, B1 off runs through 1, 2, 4 and 3; line down leads back to 0 from each state. In state
  // 0 only line up has an effect.
  ledState_ = kLedTable[ledState_ % 5][event];
  const uint8_t blinkBefore = blinkMask_;
  switch (ledState_) {
    case 0:
      onMask_ = 0x03;
      blinkMask_ = 0;
      break;
    case 1:
      onMask_ = 0x02;
      blinkMask_ = 0;
      break;
    case 2:
    case 3:
      onMask_ = 0;
      blinkMask_ = 0;
      break;
    default:
      onMask_ = 0;
      blinkMask_ = 0x02;
      break;
  }
  // Started only when blinking begins, so a further event in the blinking state does not upset the
  // rhythm.
  if (!blinkBefore && blinkMask_) blinkTimer_.Start(kBlinkMs, this, OnBlinkTimer);
  if (blinkBefore && !blinkMask_) blinkTimer_.Stop();
  WriteLeds();
}

void HfcSingleAdapter::WriteLeds() {
  DriverLockGuard lock;
  if (ioBase_ == 0) return;
  const uint8_t pattern = uint8_t((blinkPhase_ & blinkMask_) | onMask_);
  platform::WRITE_PORT_UCHAR(ioBase_ + 3, pattern);
  platform::WRITE_PORT_UCHAR(ioBase_ + 1, pattern);
}

// The timer is started anew on each call; a toggle every 500 ms makes a full cycle of one second.
void HfcSingleAdapter::OnBlinkTimer(void* self) {
  auto* adapter = static_cast<HfcSingleAdapter*>(self);
  DriverLockGuard lock;
  adapter->blinkPhase_ = uint8_t(~adapter->blinkPhase_);
  adapter->WriteLeds();
  adapter->blinkTimer_.Start(kBlinkMs, adapter, OnBlinkTimer);
}

Adapter* CreateHfcSingleAdapter(const AdapterContext& context) {
  Trace(TRACE_TEXT, "SubVendor = %D", unsigned(context.Location1));
  const char* name = nullptr;
  if (context.Location1 == 0x13972BD0 || context.Location1 == 0x1397B700) name = "Velmora Moor";
  if (context.Location1 == 0x1397B701) name = "Velmora Moor 1 NT";
  if (!name) return nullptr;
  return new (MORVANE_HERE) HfcSingleAdapter(context, name);
}

}  // namespace morvane
