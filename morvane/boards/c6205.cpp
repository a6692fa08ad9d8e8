/*
 * Carries B-channel samples between the host's channels and a DSP reached through a paged memory
 * window, and looks after that DSP's board: power state, boot, crossbar, LEDs and EEPROM. A
 * channel takes a slot, which starts the exchange if it is the first, and is then joined to its
 * line time slot in the crossbar. From then on each interrupt moves whole blocks between the
 * sample ring and the channels, while the line controllers are polled in a deferred call. The page
 * register, ring positions and slot tables are shared, so the code that changes them runs under
 * the DriverLock, which nests because locked methods call other locked ones. Boards and lines can
 * go in either order, each clearing the other's pointer.
 */
#include "morvane/boards/c6205.h"

#include <cstring>

#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

using namespace c6205;

namespace {

// Lies above the largest ring mask, 32767, so it cannot be mistaken for a real ring position.
constexpr uint32_t kStopped = 0xFFFFFFFF;
// Passes of the exchange in one interrupt, and rounds of the line poll: a
// DSP or framer that keeps reporting work must not hold the processor.
constexpr int kMaxExchangePasses = 8;
constexpr int kMaxPollRounds = 1000;

}  // namespace

namespace c6205 {

// Positions 128 to 131 can only feed another entry. Line time slots and DSP slots can do both, and
// anything from 256 up gets 0, which makes Connect refuse it.
uint8_t PositionFlags(uint32_t position) {
  if (position >= kPositions) return 0;
  if (position >= kNoConnection && position < kFirstSlotPosition) return kMaySource;
  return kMayOwn | kMaySource;
}

// A latency of 10 needs 80 bytes per slot, which rounds up to E = 128, a block of 16384 bytes and
// a mask of 32767. E has to be a power of two because ring positions wrap by masking. The limit of
// 16 keeps the ring at 0x8000 bytes, exactly the receive half of the bus-master buffer.
Geometry GeometryFor(uint32_t latencyMs) {
  const uint32_t d = latencyMs < 2 ? 2 : latencyMs > 16 ? 16 : latencyMs;
  uint32_t e = 16;
  while (e < 8 * d) e <<= 1;
  return {d, e, e * kSlots, e * 2 * kSlots - 1};
}

}  // namespace c6205

// ---------------------------------------------------------------------------
// C6205BChannel

C6205BChannel::C6205BChannel(C6205Controller* owner, Controller* line, uint16_t blockSize)
    : RefObject("BChannel"), DspSwitchedBChannel(line, blockSize), owner_(owner) {}

// Null once the line or the board has gone: ForgetOwner clears the first pointer, ForgetBoard the
// second.
C6205Adapter* C6205BChannel::Board() const { return owner_ ? owner_->Board() : nullptr; }

// Needs a live board, as do GiveBackDspPosition and SwitchThrough: the result of Board() is used
// unchecked.
uint16_t C6205BChannel::TakeDspPosition() { return Board()->AllocateSlot(this); }

void C6205BChannel::GiveBackDspPosition(uint16_t position) { Board()->ReleaseSlot(position, this); }

// Time slot 5 on line index 2 maps to crossbar position 5 * 4 + 2 = 22, while a DSP position,
// being 132 or more, passes through unchanged. The LED call keeps the line's channel count in step
// with the connections.
void C6205BChannel::SwitchThrough(bool on) {
  C6205Adapter* board = Board();
  const uint32_t dsp = owner_->MapTimeSlot(dspPosition_);
  const uint32_t line = owner_->MapTimeSlot(lineSlot_);
  if (on) {
    board->CrossbarOn(dsp, line);
  } else {
    board->CrossbarOff(dsp, line);
  }
  board->SetLed(owner_->CrossbarLineIndex(), on ? kLedChannelOn : kLedChannelOff);
}

void C6205BChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  DriverLockGuard lock;
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  SetDataHandler(NewDataHandler(mode, bufferSize).get());
  // A new use starts idle: padding a short block with the last byte of the
  // previous use (an HDLC flag before transparent data) would reach the far
  // end as data.
  lastTx_ = 0xFF;
}

// savedEntry_ doubles as the state: 0xFF means the path is not switched. A repeated "on" therefore
// cannot overwrite the saved entry with the cadence source, and an "off" without an "on" does
// nothing.
void C6205BChannel::SetCadencePath(bool on) {
  DriverLockGuard lock;
  if (lineSlot_ == kNone || !owner_) return;
  if (on && savedEntry_ == 0xFF) {
    savedEntry_ = owner_->SwapCrossbarEntry(lineSlot_, kCadenceSource);
  } else if (!on && savedEntry_ != 0xFF) {
    // A saved entry of 128 or more passes MapTimeSlot unchanged, so it goes back as it was read.
    owner_->SwapCrossbarEntry(lineSlot_, savedEntry_);
    savedEntry_ = 0xFF;
  }
}

// ---------------------------------------------------------------------------
// C6205Controller

C6205Controller::C6205Controller(C6205Adapter* adapter, uint8_t lineIndex) : adapter_(adapter), lineIndex_(lineIndex) {}

// The slots must be returned while adapter_ is still set, and each channel must forget its owner
// here, because a channel may outlive this object through other references.
C6205Controller::~C6205Controller() {
  DriverLockGuard lock;
  for (size_t i = 0; line_ && i < line_->BChannelCount(); ++i) {
    C6205BChannel* channel = Channel(i);
    if (!channel) continue;
    if (adapter_ && channel->DspPosition() != kNone) adapter_->ReleaseSlot(channel->DspPosition(), channel);
    channel->ForgetOwner();
  }
  if (adapter_) adapter_->ForgetLine(this);
}

uint32_t C6205Controller::MapTimeSlot(uint32_t position) const {
  return position < kNoConnection ? position * 4 + lineIndex_ : position;
}

// The channel block size equals the bytes ExchangeSlot moves per slot and block, so the geometry
// must be settled before this call. If a channel cannot be built or added, the loop ends and the
// line keeps the ones it already has.
void C6205Controller::AddChannels(Controller* line, uint32_t count) {
  line_ = line;
  line->manufacturer = kManufacturer;
  const uint16_t block = uint16_t(adapter_ ? adapter_->Geometry().cellBytes : 16);
  for (uint32_t i = 0; i < count && i < kChannels; ++i) {
    RefPtr<C6205BChannel> channel(new (MORVANE_HERE) C6205BChannel(this, line, block));
    if (!channel || !line->AddChannel(channel.get())) break;
  }
}

C6205BChannel* C6205Controller::Channel(size_t index) const {
  return line_ ? dynamic_cast<C6205BChannel*>(line_->BChannelAt(index)) : nullptr;
}

// Reading and replacing share one lock, so no other crossbar change can fall between the returned
// value and the new one.
uint8_t C6205Controller::SwapCrossbarEntry(uint32_t p, uint32_t q) {
  const uint32_t position = MapTimeSlot(p);
  if (!adapter_ || position >= kPositions) return 0xFF;
  DriverLockGuard lock;
  const uint8_t old = uint8_t(adapter_->ReadData(kCrossbar + 4 * position));
  adapter_->WriteData(kCrossbar + 4 * position, MapTimeSlot(q));
  return old;
}

void C6205Controller::ForgetBoard() {
  DriverLockGuard lock;
  adapter_ = nullptr;
}

// ---------------------------------------------------------------------------
// C6205Adapter: construction, windows

C6205Adapter::C6205Adapter(const AdapterContext& context, const char* name)
    : RefObject(name), HardwareAdapter(context, name), geometry_(GeometryFor(Latency)) {}

// The deferred call and the timer both hold a raw pointer to this object, so they are stopped
// before anything is taken down. The lines then lose their pointer, and their destructors skip the
// board.
C6205Adapter::~C6205Adapter() {
  CancelDeferredCall(&deferred_);
  timer0_.Stop();
  FreeBusMaster();
  DriverLockGuard lock;
  for (C6205Controller*& line : lines_) {
    if (line) line->ForgetBoard();
    line = nullptr;
  }
}

void C6205Adapter::SetLine(size_t index, C6205Controller* line) {
  if (index < kMaxLines) lines_[index] = line;
}

void C6205Adapter::ForgetLine(C6205Controller* line) {
  for (C6205Controller*& entry : lines_) {
    if (entry == line) entry = nullptr;
  }
}

// Reaches the right word only while DSPP holds the page of the address; the offset within the 4 MB
// page is all that is used here.
uint32_t* C6205Adapter::Window0(uint32_t offset) const {
  return reinterpret_cast<uint32_t*>(Resources().memory0 + (offset & kWindowMask));
}

uint32_t* C6205Adapter::Window1(uint32_t offset) const {
  return reinterpret_cast<uint32_t*>(Resources().memory1 + offset);
}

void C6205Adapter::WritePort(uint32_t reg, uint32_t value) {
  if (Resources().portBase) platform::WRITE_PORT_ULONG(Resources().portBase + reg, value);
}

uint32_t C6205Adapter::ReadPort(uint32_t reg) {
  return Resources().portBase ? platform::READ_PORT_ULONG(Resources().portBase + reg) : 0xFFFFFFFF;
}

// Address 0x8000BF04 splits into page 512 and window offset 0xBF04. Page and data are written
// under one lock, since another user could otherwise move the window in between.
void C6205Adapter::WriteDsp(uint32_t address, uint32_t value) {
  if (!Resources().memory0) return;
  DriverLockGuard lock;
  WritePort(kDspp, (address >> kPageShift) & kPageMask);
  platform::WRITE_REGISTER_ULONG(Window0(address), value);
}

uint32_t C6205Adapter::ReadDsp(uint32_t address) {
  if (!Resources().memory0) return 0xFFFFFFFF;
  DriverLockGuard lock;
  WritePort(kDspp, (address >> kPageShift) & kPageMask);
  return platform::READ_REGISTER_ULONG(Window0(address));
}

void C6205Adapter::WritePeripheral(uint32_t offset, uint32_t value) {
  if (Resources().memory1 && offset < kWindow1Bytes) platform::WRITE_REGISTER_ULONG(Window1(offset), value);
}

uint32_t C6205Adapter::ReadPeripheral(uint32_t offset) {
  if (!Resources().memory1 || offset >= kWindow1Bytes) return 0xFFFFFFFF;
  return platform::READ_REGISTER_ULONG(Window1(offset));
}

// ---------------------------------------------------------------------------
// Switching on and off

void C6205Adapter::UpdateLEDs() {
  Trace(TRACE_TEXT, "C6205Adapter::UpdateLEDs %W %W %W", unsigned(ledWord_), unsigned(blinkPhase_),
        unsigned(blinkWord_));
}

// Returning 0 makes SwitchOn undo its work and SetState leave before the state changes.
uint32_t C6205Adapter::StartBoard() { return 0; }

void C6205Adapter::StopBoard() {}

bool C6205Adapter::CheckResources() {
  const BusResources& r = Resources();
  if (r.memory0 && r.memory1 && r.portBase) return true;
  Trace(TRACE_TEXT, "Failed to enable %s: PCI config invalid (%D/%p, %D/%p, %W)", Name(), r.memory0Bus, r.memory0,
        r.memory1Bus, r.memory1, unsigned(r.portBase));
  return false;
}

// Words 16 and 17 form the serial number, low word first: 0x5678 and 0x0012 give 0x125678. A value
// above 0x7FFFFF is stored as 0xFFFFFFFF, and an all-ones word 18 as 0.
bool C6205Adapter::ReadSerialEeprom() {
  uint16_t words[kEepromWords];
  if (!ReadAllWords(words)) {
    Trace(TRACE_TEXT, "Adap %B: Serial EEPROM does not answer", Number());
    return false;
  }
  const uint32_t serial = uint32_t(words[16]) | uint32_t(words[17]) << 16;
  SerialNumber = serial > 0x7FFFFF ? 0xFFFFFFFFu : serial;
  BoardWord = words[18] == 0xFFFF ? 0 : words[18];
  return true;
}

// Fills DSP addresses 0 to 0x14 with the park words. BootHelper relies on them staying at address
// 0 until the rest of its image is in place.
void C6205Adapter::ParkDsp() {
  DriverLockGuard lock;
  WritePort(kDspp, 0);
  for (uint32_t i = 0; i < 6; ++i) platform::WRITE_REGISTER_ULONG(Window0(4 * i), kParkWords[i]);
}

// Clearing the structure makes a second call harmless, which matters because both SwitchOff and
// the destructor come here.
void C6205Adapter::FreeBusMaster() {
  if (!busMaster_.allocation) return;
  if (DeviceBase* bus = BusAccess()) bus->FreeCommonBuffer(&busMaster_);
  busMaster_ = CommonBuffer{};
}

// Whatever fails here, the board is left without a bus-master buffer, and SetState keeps the old
// state.
bool C6205Adapter::SwitchOn() {
  if (!CheckResources()) return false;
  // A register that reads as all ones has both EEPROM bits set, so it is turned away by the second
  // test.
  const uint32_t hsr = ReadPort(kHsr);
  if (!(hsr & kHsrEepromRead)) {
    Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM not found (EECTL=%D)", Name(), ReadPeripheral(kEectl));
    return false;
  }
  if (hsr & kHsrEepromBad) {
    Trace(TRACE_TEXT, "Failed to enable %s: Serial EEPROM invalid (EECTL=%D)", Name(), ReadPeripheral(kEectl));
    return false;
  }
  // The result is not used: an EEPROM that stops answering here is traced but does not prevent the
  // switch-on.
  ReadSerialEeprom();
  DeviceBase* bus = BusAccess();
  if (!bus || !bus->AllocateCommonBuffer(kBusMasterBytes, &busMaster_)) {
    busMaster_ = CommonBuffer{};
    Trace(TRACE_TEXT, "Failed to enable %s: Bus master memory", Name());
    return false;
  }
  const BusResources& r = Resources();
  Trace(TRACE_TEXT, "%p: Enabling %s at %D/%p, %D/%p, %W IRQ %W", this, Name(), r.memory0Bus, r.memory0, r.memory1Bus,
        r.memory1, unsigned(r.portBase), unsigned(r.interrupt));
  {
    DriverLockGuard lock;
    // With both positions stopped, Exchange does nothing until AllocateSlot takes the first slot
    // and calls StartExchange.
    readPosition_ = txPosition_ = kStopped;
    putIndex_ = takeIndex_ = freshCount_ = 0;
    running_ = 0;
    // Each line brings 32 slots, so a two-line board hands out and exchanges slots 0 to 63 only.
    slotLimit_ = uint16_t(32 * ControllerCount());
    ledWord_ = blinkWord_ = blinkPhase_ = 0;
    std::memset(ledCounter_, 0, sizeof ledCounter_);
    timer0_.Stop();
  }
  if (!StartBoard()) {
    WritePort(kHsr, kHsrMask);
    ParkDsp();
    WritePort(kHdcr, kHdcrWarmReset);
    // A failed start keeps no memory: the next switch-on allocates anew.
    FreeBusMaster();
    return false;
  }
  WritePort(kHsr, kHsrAcknowledge);
  return true;
}

// The host interrupt is masked and the DSP parked and reset before the buffer is freed, because
// the DSP was given that buffer's physical address.
void C6205Adapter::SwitchOff() {
  StopBoard();
  WritePort(kHsr, kHsrMask);
  ParkDsp();
  WritePort(kHdcr, kHdcrWarmReset);
  FreeBusMaster();
}

void C6205Adapter::SetState(uint16_t state) {
  // Keeps the board alive to the end of the call, even if the last outside reference is dropped
  // during the change.
  RefPtr<C6205Adapter> hold(this);
  // The key is 3 * old + new: going from 1 to 2 gives 5 and switches on, going from 2 to 0 gives 6
  // and switches off. Other changes only reach the base class.
  switch (State() * 3u + state) {
    case 2:
    case 5:
      if (!SwitchOn()) return;
      break;
    case 6:
    case 7:
      SwitchOff();
      break;
    default:
      break;
  }
  HardwareAdapter::SetState(state);
}

// ---------------------------------------------------------------------------
// DSP boot

bool C6205Adapter::BootHelper(const uint32_t* image, uint32_t n1, uint32_t n2) {
  // Part two may have at most 2048 words, which keeps it below the sample ring at 0x2000. Window 0
  // is required because ReadData answers all ones without it, and that would pass for a start
  // acknowledgement.
  if (!image || n1 < 2 || n1 > kWindow0Bytes / 4 || n2 > kSampleRing / 4 || !Resources().memory0) {
    Trace(TRACE_TEXT, "Hm, BootHelper failed for %s", Name());
    return false;
  }
  ParkDsp();
  WritePort(kHdcr, kHdcrStart);
  Delay(10);
  {
    // DSPP is set once for the whole loop, so the lock must cover all of it.
    DriverLockGuard lock;
    WritePort(kDspp, 0);
    // Starts at word 2: word 1 keeps its parked value and word 0 follows at the very end.
    for (uint32_t k = 2; k < n1; ++k) platform::WRITE_REGISTER_ULONG(Window0(4 * k), image[k]);
  }
  {
    DriverLockGuard lock;
    WritePort(kDspp, kDataPage);
    for (uint32_t k = 0; k < n2; ++k) platform::WRITE_REGISTER_ULONG(Window0(4 * k), image[n1 + k]);
  }
  WriteData(kBusAddress, BusMaster ? busMaster_.physical : 0);
  WriteData(kRunFlag, 0);
  // Must be 0 before the start, since any other value read after the delay counts as the DSP's
  // answer.
  WriteData(kStartAck, 0);
  WriteData(kRingMask, geometry_.ringMask);
  WriteData(kLineCount, uint32_t(ControllerCount()) << 25);
  // Written last, so that the program finds its code, data and mailbox complete when it starts.
  WriteDsp(0, image[0]);
  Delay(50);
  if (ReadData(kStartAck) != 0) return true;
  Trace(TRACE_TEXT, "Hm, BootHelper failed for %s", Name());
  return false;
}

// ---------------------------------------------------------------------------
// Interrupt and exchange

uint32_t C6205Adapter::OnInterrupt() {
  // Answering 0 tells the caller that the interrupt was not this board's, as can happen on a
  // shared PCI interrupt line.
  if (State() != ADAPTER_ON || !(ReadPort(kHsr) & kHsrInterrupt)) return 0;
  DriverLockGuard lock;
  PostDeferredCall(&deferred_, &C6205Adapter::PollLines, this, 0);
  // Acknowledged before the exchange: doing it afterwards could wipe out an interrupt the DSP
  // raises during the passes.
  WritePort(kHsr, kHsrAcknowledge);
  WriteData(kInterruptCount, ReadData(kInterruptCount) + 1);
  for (int pass = 0; pass < kMaxExchangePasses && Exchange(); ++pass) {
  }
  return 1;
}

void C6205Adapter::PollLines(void* self) {
  RefPtr<C6205Adapter> board(static_cast<C6205Adapter*>(self));
  for (int round = 0; round < kMaxPollRounds && board->State() == ADAPTER_ON; ++round) {
    bool work = false;
    for (size_t i = 0; i < kMaxLines && !work; ++i) {
      C6205Controller* line = board->lines_[i];
      work = line && line->Line() && line->Line()->ServiceInterrupt() != 0;
    }
    if (!work) return;
  }
}

// With a 2048-byte block and mask 4095, position 6400 is masked to 2304 and rounded down to 2048.
// Returning true ends the current pass, and the trace appears once per StartExchange.
bool C6205Adapter::ResyncIfOutside(uint32_t position) {
  if (position <= geometry_.ringMask) return false;
  // A DSP fault: the position is not trusted; the exchange starts again at
  // the block the masked position falls in.
  ++positionFaults_;
  if (!positionTraced_) {
    positionTraced_ = true;
    Trace(TRACE_TEXT, "Adap %B: DSP ring position %D outside the ring (mask %D)", Number(), position,
          geometry_.ringMask);
  }
  readPosition_ = position & geometry_.ringMask & ~(geometry_.blockSize - 1);
  return true;
}

// The caller holds the DriverLock, as OnInterrupt does, because the ring positions and the DSPP
// page are used throughout.
bool C6205Adapter::Exchange() {
  if (readPosition_ == kStopped) return false;
  const uint32_t position = ReadData(kDspPosition);
  if (ResyncIfOutside(position) || position == readPosition_) return false;
  const uint32_t block = geometry_.blockSize;
  // Masking the difference handles the wrap: with mask 4095, read position 2048 and DSP position
  // 100 give 2148 bytes, so one block of 2048 is moved and 100 bytes wait.
  uint32_t available = (position - readPosition_) & geometry_.ringMask;
  if (available < block) return false;
  if (available > 2 * block) {
    readPosition_ = (readPosition_ + available - 2 * block) & geometry_.ringMask;
    available = 2 * block;
  }
  // Whole blocks only: a partial block waits for the next interrupt.
  for (; available >= block; available -= block) ExchangeBlock();
  return true;
}

// GatherCells and ScatterCells use window 0 directly, so the page is set once for all slots. The
// buffers hold 256 bytes, twice the largest E.
void C6205Adapter::ExchangeBlock() {
  uint8_t rx[256];
  uint8_t tx[256];
  if (!BusMaster) WritePort(kDspp, kDataPage);
  for (uint32_t slot = 0; slot < slotLimit_ && slot < kSlots; ++slot) ExchangeSlot(slot, rx, tx);
  readPosition_ = (readPosition_ + geometry_.blockSize) & geometry_.ringMask;
  if (!BusMaster) return;
  txPosition_ = (txPosition_ + geometry_.blockSize) & geometry_.ringMask;
  // Published only after every slot is written, so the DSP is never pointed past cells that are
  // still being filled.
  WriteData(kTxPosition, txPosition_);
}

// A slot in its first block sends 0xFF and its received cells are ignored; the channel is served
// from the next block on. Free slots send 0xFF too.
void C6205Adapter::ExchangeSlot(uint32_t slot, uint8_t* rx, uint8_t* tx) {
  const uint32_t e = geometry_.cellBytes;
  C6205BChannel* channel = slotOwner_[slot];
  if (slotState_[slot] != kSlotRunning || !channel) {
    if (slotState_[slot] == kSlotStarting) slotState_[slot] = kSlotRunning;
    std::memset(tx, 0xFF, e);
  } else {
    GatherCells(slot, rx);
    channel->QueueRx(rx, uint16_t(e), 0);
    LineBlock block{tx, uint16_t(e), 0};
    const uint16_t count = channel->ReadTx(&block);
    // Stored before the padding, which uses it. If ReadTx gives 10 of 16 bytes ending in 0x7E, the
    // other six become 0x7E as well; if it gives none, the last byte of an earlier block is
    // repeated.
    if (count > 0) channel->SetLastTransmitted(tx[count - 1]);
    if (count < e) std::memset(tx + count, channel->LastTransmitted(), e - count);
  }
  ScatterCells(slot, tx);
}

// A slot's bytes are not contiguous: its 16-byte cells lie one 2048-byte frame apart. With E = 32
// and the read position at 0, slot 3 is collected from offsets 48 and 2096.
void C6205Adapter::GatherCells(uint32_t slot, uint8_t* bytes) {
  const uint32_t cells = geometry_.cellBytes / kCellBytes;
  for (uint32_t k = 0; k < cells; ++k) {
    const uint32_t at = readPosition_ + kCellBytes * slot + kFrameBytes * k;
    uint8_t* out = bytes + kCellBytes * k;
    if (BusMaster) {
      std::memcpy(out, static_cast<const uint8_t*>(busMaster_.address) + at, kCellBytes);
      continue;
    }
    for (uint32_t w = 0; w < kCellBytes / 4; ++w) {
      const uint32_t word = platform::READ_REGISTER_ULONG(Window0(kSampleRing + at + 4 * w));
      std::memcpy(out + 4 * w, &word, 4);
    }
  }
}

void C6205Adapter::ScatterCells(uint32_t slot, const uint8_t* bytes) {
  const uint32_t cells = geometry_.cellBytes / kCellBytes;
  for (uint32_t k = 0; k < cells; ++k) {
    const uint8_t* in = bytes + kCellBytes * k;
    if (BusMaster) {
      const uint32_t at = kBusMasterTx + txPosition_ + kCellBytes * slot + kFrameBytes * k;
      std::memcpy(static_cast<uint8_t*>(busMaster_.address) + at, in, kCellBytes);
      continue;
    }
    // Without bus mastering the output replaces the very cells GatherCells has just read, so a
    // slot must be gathered before it is scattered.
    const uint32_t at = readPosition_ + kCellBytes * slot + kFrameBytes * k;
    for (uint32_t w = 0; w < kCellBytes / 4; ++w) {
      uint32_t word;
      std::memcpy(&word, in + 4 * w, 4);
      platform::WRITE_REGISTER_ULONG(Window0(kSampleRing + at + 4 * w), word);
    }
  }
}

// ---------------------------------------------------------------------------
// Slots

uint16_t C6205Adapter::AllocateSlot(C6205BChannel* channel) {
  DriverLockGuard lock;
  uint16_t slot;
  if (takeIndex_ == putIndex_) {
    slot = freshCount_;
    if (slot >= slotLimit_ || slot >= kSlots) return kNone;
    ++freshCount_;
  } else {
    slot = freeRing_[takeIndex_];
    takeIndex_ = uint16_t((takeIndex_ + 1) & (kSlots - 1));
  }
  slotOwner_[slot] = channel;
  slotState_[slot] = kSlotStarting;
  if (running_++ == 0 && State() == ADAPTER_ON) StartExchange();
  return uint16_t(kFirstSlotPosition + slot);
}

// Position 135 is slot 3. A position outside the slots, or one owned by another channel, is
// ignored, so a late or repeated release cannot free a slot that has since been handed on.
void C6205Adapter::ReleaseSlot(uint16_t position, C6205BChannel* channel) {
  DriverLockGuard lock;
  const uint32_t slot = uint32_t(position) - kFirstSlotPosition;
  if (position < kFirstSlotPosition || slot >= kSlots || slotOwner_[slot] != channel) return;
  slotOwner_[slot] = nullptr;
  slotState_[slot] = kSlotFree;
  freeRing_[putIndex_] = uint16_t(slot);
  putIndex_ = uint16_t((putIndex_ + 1) & (kSlots - 1));
  if (running_ > 0 && running_-- == 1 && State() == ADAPTER_ON) StopExchange();
}

// The run flag goes last, so the DSP starts with both sides at position 0.
void C6205Adapter::StartExchange() {
  readPosition_ = txPosition_ = 0;
  positionTraced_ = false;
  WriteData(kTxPosition, 0);
  WriteData(kRunFlag, 1);
}

// Stopping the host side first makes Exchange return at once, whatever position the DSP still
// reports.
void C6205Adapter::StopExchange() {
  readPosition_ = txPosition_ = kStopped;
  WriteData(kRunFlag, 0);
}

// ---------------------------------------------------------------------------
// Crossbar

void C6205Adapter::Connect(uint32_t a, uint32_t b, uint32_t valueOfA, uint32_t valueOfB) {
  // For positions 22 and 135, CrossbarOn writes 135 at 0xBB58 and 22 at 0xBD1C. Where one side is
  // a source-only position such as 130, only the other side's entry is written.
  const uint8_t fa = PositionFlags(a);
  const uint8_t fb = PositionFlags(b);
  if (State() != ADAPTER_ON || !fa || !fb) return;
  DriverLockGuard lock;
  if ((fa & kMayOwn) && (fb & kMaySource)) WriteData(kCrossbar + 4 * a, valueOfA);
  if ((fa & kMaySource) && (fb & kMayOwn)) WriteData(kCrossbar + 4 * b, valueOfB);
}

void C6205Adapter::CrossbarOn(uint32_t a, uint32_t b) {
  Trace(TRACE_TEXT, "CrossbarOn(%p,%B,%B)", this, a, b);
  Connect(a, b, b, a);
}

void C6205Adapter::CrossbarOff(uint32_t a, uint32_t b) {
  Trace(TRACE_TEXT, "CrossbarOff(%p,%B,%B)", this, a, b);
  Connect(a, b, kNoConnection, kNoConnection);
}

// ---------------------------------------------------------------------------
// LEDs

void C6205Adapter::SetLed(uint8_t line, uint8_t operation) {
  if (State() != ADAPTER_ON || line >= kMaxLines) return;
  DriverLockGuard lock;
  const unsigned shift = 2u * line;
  const uint16_t oldBlink = blinkWord_;
  ledWord_ = uint16_t(ledWord_ & ~(3u << shift));
  blinkWord_ = uint16_t(blinkWord_ & ~(1u << shift));
  uint8_t& counter = ledCounter_[line];
  const uint8_t channels = counter & 0x7F;
  switch (operation) {
    case kLedLineDown:
      counter &= 0x7F;
      break;
    case kLedLineUpOp:
      counter |= kLedLineUp;
      break;
    // The channel count keeps to its seven bits: a release the count never
    // saw (a channel connected while the board was off) must not turn the
    // line's up bit.
    case kLedChannelOn:
      if (channels < 0x7F) ++counter;
      break;
    case kLedChannelOff:
      if (channels > 0) --counter;
      break;
    default:
      break;
  }
  // A line that is up shows 2 with no channel, 3 with one, and 2 plus the blink flag with two or
  // more. A line that is down shows 0 whatever its channel count, which is kept for when it comes
  // up again.
  if (counter == kLedLineUp) {
    ledWord_ = uint16_t(ledWord_ | 2u << shift);
  } else if (counter == kLedLineUp + 1) {
    ledWord_ = uint16_t(ledWord_ | 3u << shift);
  } else if (counter > kLedLineUp + 1) {
    ledWord_ = uint16_t(ledWord_ | 2u << shift);
    blinkWord_ = uint16_t(blinkWord_ | 1u << shift);
  }
  // One timer serves all lines: it starts when the first line begins to blink and stops when the
  // last one ends.
  if (!oldBlink && blinkWord_) {
    timer0_.Start(kBlinkMs, this, &C6205Adapter::BlinkLeds);
  } else if (oldBlink && !blinkWord_) {
    timer0_.Stop();
  }
  UpdateLEDs();
}

void C6205Adapter::BlinkLeds(void* self) {
  auto* board = static_cast<C6205Adapter*>(self);
  DriverLockGuard lock;
  board->blinkPhase_ = uint16_t(~board->blinkPhase_);
  if (board->State() == ADAPTER_ON) board->UpdateLEDs();
  // The timer is started anew on each expiry, and the phase keeps turning even while the board is
  // off.
  board->timer0_.Start(kBlinkMs, board, &C6205Adapter::BlinkLeds);
}

// ---------------------------------------------------------------------------
// EEPROM

bool C6205Adapter::EepromCommand(uint32_t address, uint32_t command, const uint16_t* data) {
  // Address and data must be in their registers before the control register is written, because
  // that write launches the command.
  WritePeripheral(kEeadd, address);
  if (data) WritePeripheral(kEedat, *data);
  WritePeripheral(kEectl, command);
  for (uint32_t poll = 0; poll < kEepromPolls; ++poll) {
    if (ReadPeripheral(kEectl) & kEectlDone) return true;
  }
  Trace(TRACE_TEXT, "Adap %B: EEPROM command %D at %D timed out", Number(), command, address);
  return false;
}

bool C6205Adapter::ReadAllWords(uint16_t* words) {
  for (uint32_t i = 0; i < kEepromWords; ++i) {
    if (!EepromCommand(i, kEepromRead)) return false;
    words[i] = uint16_t(ReadPeripheral(kEedat));
  }
  return true;
}

// The erase clears all 32 words, so the array must hold the complete contents and not just the
// changed words. Writing is enabled first and disabled at the end, and each element is replaced by
// what the data register reads after its write.
bool C6205Adapter::WriteAllWords(uint16_t* words) {
  if (!EepromCommand(0x30, kEepromSpecial) || !EepromCommand(0x20, kEepromSpecial)) return false;
  for (uint32_t i = 0; i < kEepromWords; ++i) {
    if (!EepromCommand(i, kEepromWrite, &words[i])) return false;
    words[i] = uint16_t(ReadPeripheral(kEedat));
  }
  return EepromCommand(0, kEepromSpecial);
}

bool C6205Adapter::EepromRangeOk(uint32_t offset, uint32_t length) {
  // The offset counts words and the length bytes: from word 30 at most 4 bytes fit. Testing the
  // offset first keeps the subtraction from wrapping.
  if (Resources().memory1 && offset <= kEepromWords && length <= 2 * (kEepromWords - offset)) return true;
  Trace(TRACE_TEXT, "Adap %B: EEPROM request %D/%D refused", Number(), offset, length);
  return false;
}

bool C6205Adapter::PinRequest(uint32_t offset, uint32_t length) {
  // Added in 64 bits, so that an offset near 0xFFFFFFFF cannot wrap round to a small sum and pass
  // for an EEPROM request.
  if (uint64_t(offset) + length < kPinThreshold) return false;
  if (length < 4) Trace(TRACE_TEXT, "Adap %B: pin register request of %D bytes refused", Number(), length);
  // Still true for a short request, so the callers drop it and do not go on to the EEPROM.
  return true;
}

void C6205Adapter::ReadEeprom(void* buffer, uint32_t offset, uint32_t length) {
  if (!buffer) return;
  if (PinRequest(offset, length)) {
    if (length < 4) return;
    const uint32_t pins = ReadPeripheral(kPinRegister);
    std::memcpy(buffer, &pins, 4);
    return;
  }
  uint16_t words[kEepromWords];
  if (!EepromRangeOk(offset, length) || !ReadAllWords(words)) return;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) {
    // Even bytes come from the low half of a word: offset 2 with length 3 gives the low and high
    // byte of word 2, then the low byte of word 3.
    const uint16_t word = words[offset + i / 2];
    out[i] = uint8_t((i & 1) ? word >> 8 : word);
  }
}

void C6205Adapter::WriteEeprom(const void* data, uint32_t offset, uint32_t length) {
  if (!data) return;
  if (PinRequest(offset, length)) {
    if (length < 4) return;
    uint32_t pins;
    std::memcpy(&pins, data, 4);
    WritePeripheral(kPinRegister, pins);
    return;
  }
  uint16_t words[kEepromWords];
  // The current contents are needed because WriteAllWords erases everything; if they cannot be
  // read, nothing is written.
  if (!EepromRangeOk(offset, length) || !ReadAllWords(words)) return;
  const auto* in = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    uint16_t& word = words[offset + i / 2];
    // Only the addressed half changes, so a single byte written at offset 5 leaves the high byte
    // of word 5 as it was.
    word = (i & 1) ? uint16_t((word & 0x00FF) | in[i] << 8) : uint16_t((word & 0xFF00) | in[i]);
  }
  WriteAllWords(words);
}

// ---------------------------------------------------------------------------
// Row 0

Adapter* CreateC6205Adapter(const AdapterContext& context) {
  if (context.Location1 != 0) return nullptr;
  return new (MORVANE_HERE) C6205Adapter(context, "Dummy");
}

}  // namespace morvane
