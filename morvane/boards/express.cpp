/*
 * Runs the express boards, which exchange B channel samples with the host through a bus master
 * buffer and reach their line chips through an address and data port pair. SetState enables the
 * hardware before the adapter counts as on and disables it before it counts as off. While it is
 * on, OnInterrupt swaps one half of the ring between the buffer and the channels in slots_, then
 * polls the line chips. A channel enters slots_ when it is reset and leaves it when it is
 * disconnected. The E1 and S0 classes add chip access, slot numbering and start checks, and the
 * factories choose a model by subsystem number.
 */
#include "morvane/boards/express.h"

#include <cstdio>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"
#include "platform/bus.h"

namespace morvane {

using namespace express;

// Rounds up to a power of two, with 2 ms as the smallest block: a latency of 2 gives 2, while 3 or
// 4 gives 4.
uint32_t express::BlockMsFor(uint32_t latencyMs) {
  if (latencyMs < 3) return 2;
  const uint32_t wanted = latencyMs < kMaxBlockMs ? latencyMs : kMaxBlockMs;
  uint32_t ms = 4;
  while (ms < wanted) ms <<= 1;
  return ms;
}

// ---------------------------------------------------------------------------
// ExpressController

void ExpressController::MapSlot(uint16_t lineChannel, ExpressBChannel* channel) {
  DriverLockGuard lock;
  const int slot = SlotOf(lineChannel);
  if (adapter_ && slot >= 0 && uint32_t(slot) < kSlots) adapter_->SetSlotChannel(uint32_t(slot), channel);
}

void ExpressController::AddChannels(Controller* line, uint32_t count, uint16_t blockSize) {
  for (uint32_t i = 0; i < count; ++i) {
    RefPtr<ExpressBChannel> channel(new (MORVANE_HERE) ExpressBChannel(line, this, blockSize));
    // The line holds its own reference after AddChannel. A failure ends the loop, and the line
    // then keeps the channels added so far.
    if (!channel || !line->AddChannel(channel.get())) break;
  }
}

// Has to run in the destructor of the concrete line class, while the line can still list its
// channels. Slots are searched by pointer, so an entry is found whatever number the channel has
// now.
void ExpressController::ForgetChannels(Controller* line) {
  DriverLockGuard lock;
  for (size_t b = 0; b < line->BChannelCount(); ++b) {
    auto* channel = static_cast<ExpressBChannel*>(line->BChannelAt(b));
    channel->Forget();
    // The slot table must not keep a channel that goes with its line.
    for (uint32_t slot = 0; adapter_ && slot < kSlots; ++slot) {
      if (adapter_->SlotChannel(slot) == channel) adapter_->SetSlotChannel(slot, nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// ExpressBChannel

ExpressBChannel::ExpressBChannel(Controller* line, ExpressController* owner, uint16_t blockSize)
    : RefObject("BChannel"), BChannel("BChannel", line, blockSize), owner_(owner) {}

void ExpressBChannel::ResetChannel() {
  DriverLockGuard lock;
  BChannel::ResetChannel();
  // connected_ makes repeated resets harmless: a second pass would count the channel twice on the
  // LED. mapped_ keeps the slot in use, so that DisconnectSwitching frees that one even if Slot()
  // has changed since.
  if (connected_ || Slot() == kUnbound || !owner_) return;
  connected_ = 1;
  mapped_ = Slot();
  owner_->MapSlot(mapped_, this);
  if (ExpressAdapter* board = owner_->Board()) board->SetLed(owner_->BoardLine(), ExpressAdapter::kChannelOn);
}

void ExpressBChannel::DisconnectSwitching() {
  {
    DriverLockGuard lock;
    if (connected_ && mapped_ != kUnbound && owner_) {
      connected_ = 0;
      owner_->MapSlot(mapped_, nullptr);
      mapped_ = kUnbound;
      if (ExpressAdapter* board = owner_->Board()) board->SetLed(owner_->BoardLine(), ExpressAdapter::kChannelOff);
    }
  }
  BChannel::DisconnectSwitching();
}

void ExpressBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  DriverLockGuard lock;
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
}

void ExpressBChannel::SetSlot(uint16_t slot) { RebindSlot(slot); }

// ---------------------------------------------------------------------------
// ExpressAdapter

ExpressAdapter::ExpressAdapter(const AdapterContext& context, const char* name, uint32_t lines)
    : RefObject(name), HardwareAdapter(context, name), lines_(uint8_t(lines)) {
  // Latency is turned from milliseconds into samples per block at 8 per ms, so a requested 3
  // becomes a block of 4 ms and a Latency of 32. half_ is the size in bytes of one half ring, with
  // 8 bytes per ms for each slot.
  blockMs_ = BlockMsFor(Latency);
  Latency = blockMs_ * 8;
  half_ = blockMs_ * 8 * kSlots;
}

ExpressAdapter::~ExpressAdapter() {
  blinkTimer_.Stop();
  FreeBuffer();
}

bool ExpressAdapter::StartBoard() { return false; }
void ExpressAdapter::StopBoard() {}

uint8_t ExpressAdapter::Read8(uint32_t offset) const {
  return window_ ? platform::READ_REGISTER_UCHAR(window_ + offset) : 0xFF;
}
void ExpressAdapter::Write8(uint32_t offset, uint8_t value) {
  if (window_) platform::WRITE_REGISTER_UCHAR(window_ + offset, value);
}
void ExpressAdapter::Write16(uint32_t offset, uint16_t value) {
  if (window_) platform::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(window_ + offset), value);
}
void ExpressAdapter::Write32(uint32_t offset, uint32_t value) {
  if (window_) platform::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(window_ + offset), value);
}

// The register number and the data go through two separate accesses, so the lock must cover both;
// otherwise another access could change the selected register in between.
uint8_t ExpressAdapter::ReadChip(const ChipPorts& ports, uint32_t reg) {
  DriverLockGuard lock;
  if (!window_) return ports.absent;
  Write32(ports.address, reg);
  return Read8(ports.data);
}

void ExpressAdapter::WriteChip(const ChipPorts& ports, uint32_t reg, uint8_t value) {
  DriverLockGuard lock;
  Write32(ports.address, reg);
  Write8(ports.data, value);
}

// Needs window_ to be set, which Enable does before the call, because the data word is read
// without a test. Words 0x1234 and 0x0001 give serial 0x00011234. A serial above 0x7FFFFF becomes
// 0xFFFFFFFF, and a board word of 0xFFFF becomes 0.
void ExpressAdapter::ReadParameters() {
  uint16_t words[4];
  for (uint32_t i = 0; i < 4; ++i) {
    DriverLockGuard lock;
    Write32(kParamAddress, kParamBase + i);
    words[i] = uint16_t(platform::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(window_ + kParamData)));
  }
  const uint32_t serial = words[0] + uint32_t(words[1]) * 65536;
  SerialNumber = serial > 0x7FFFFF ? 0xFFFFFFFF : serial;
  BoardWord = words[2] == 0xFFFF ? 0 : words[2];
}

// The buffer holds two transmit halves followed by two receive halves, and the end registers take
// the address of the last 32 bit word. With half_ at 0x1000 the transmit ring ends at offset
// 0x1FFC and the receive ring starts at 0x2000. DMA is switched on last, when the addresses are in
// place.
void ExpressAdapter::ProgramRings() {
  DriverLockGuard lock;
  const uint32_t start = buffer_.physical;
  Write32(kTxStart, start);
  Write32(kTxLast, start + 2 * half_ - 4);
  Write32(kTxHalfLast, start + half_ - 4);
  Write32(kRxStart, start + 2 * half_);
  Write32(kRxLast, start + 4 * half_ - 4);
  Write32(kRxHalfLast, start + 3 * half_ - 4);
  Write8(kDmaControl, kDmaRunning);
}

// buffer_ is emptied under the lock first, so an interrupt finds no address and a second call
// frees nothing.
void ExpressAdapter::FreeBuffer() {
  CommonBuffer buffer;
  {
    DriverLockGuard lock;
    buffer = buffer_;
    buffer_ = CommonBuffer{};
  }
  if (buffer.allocation && BusAccess()) BusAccess()->FreeCommonBuffer(&buffer);
}

// The adapter is not yet on while this runs, so OnInterrupt turns interrupts away and SetLed
// writes nothing to the board. The slot table and LED counters start empty, and DMA begins after
// StartBoard has accepted the chips.
bool ExpressAdapter::Enable() {
  const BusResources& r = Resources();
  Trace(TRACE_TEXT, "%p: Enabling %s at %D/%p, %D/%p, IRQ %W", this, Name(), r.memory0Bus, r.memory0, r.memory1Bus,
        r.memory1, unsigned(r.interrupt));
  Trace(TRACE_TEXT, "-- MasterMode = %d", int(MasterMode));
  if (!HasResources() || !r.memory0) {
    Trace(TRACE_TEXT, "-- Invalid configuration");
    return false;
  }
  // A buffer of an earlier failed start is not taken over: it goes first.
  FreeBuffer();
  CommonBuffer buffer;
  if (!BusAccess() || !BusAccess()->AllocateCommonBuffer(kBufferBytes, &buffer)) {
    Trace(TRACE_TEXT, "Failed to enable %s: Bus master memory", Name());
    return false;
  }
  {
    DriverLockGuard lock;
    window_ = r.memory0;
    buffer_ = buffer;
    ledWord_ = blinkWord_ = blinkPhase_ = 0;
    std::memset(ledCounters_, 0, sizeof ledCounters_);
    std::memset(slots_, 0, sizeof slots_);
    running_ = 0;
  }
  ReadParameters();
  Write8(kControl, kControlReset);
  Delay(10);
  control_ = kControlRunning;
  Write8(kControl, control_);
  Delay(100);
  if (!StartBoard()) {
    // The board stays off: its buffer is not kept for a start that never
    // uses it.
    FreeBuffer();
    return false;
  }
  ProgramRings();
  return true;
}

void ExpressAdapter::Disable() {
  {
    DriverLockGuard lock;
    // DMA must stop before the buffer is freed below, or the board would go on writing into
    // released memory.
    Write8(kDmaControl, 0);
    control_ = kControlReset;
    Write8(kControl, control_);
  }
  StopBoard();
  blinkTimer_.Stop();
  FreeBuffer();
}

void ExpressAdapter::SetState(uint16_t state) {
  // The value is old state times 3 plus new state: 2 and 5 enter state 2 from 0 and 1, while 6 and
  // 7 leave it. When Enable fails the old state stays.
  const unsigned change = State() * 3u + state;
  if (change == 2 || change == 5) {
    if (!Enable()) return;
  } else if (change == 6 || change == 7) {
    Disable();
  }
  HardwareAdapter::SetState(state);
}

uint32_t ExpressAdapter::OnInterrupt() {
  DriverLockGuard lock;
  if (State() != ADAPTER_ON || !window_ || !buffer_.address) return 0;
  const uint8_t status = Read8(kStatus);
  if (status == 0) return 0;
  // Status bit 0 selects the second half and bit 1 alone the first. The status is written back as
  // read once the exchange is done, and the line chips are polled whenever any status bit was set.
  if (status & 0x03) ExchangeHalf((status & 0x01) ? half_ : 0);
  Write8(kStatus, status);
  PollLines();
  return 1;
}

// Each slot owns four successive bytes in every row of kFrameBytes, so its samples are gathered
// into block and spread out again afterwards. The receive data lies 2 * half_ above the transmit
// data of the same half. Slots without a channel send 0xFF.
void ExpressAdapter::ExchangeHalf(uint32_t offset) {
  static constexpr uint8_t kIdle[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t block[kMaxBlockMs * 8];
  auto* host = static_cast<uint8_t*>(buffer_.address);
  if (!host) return;
  const uint32_t rows = half_ / kFrameBytes;
  const uint16_t count = uint16_t(rows * 4);
  for (uint32_t s = 0; s < kSlots; ++s) {
    uint8_t* base = host + offset + 4 * s;
    ExpressBChannel* channel = slots_[s];
    if (!channel) {
      for (uint32_t k = 0; k < rows; ++k) std::memcpy(base + kFrameBytes * k, kIdle, 4);
      continue;
    }
    for (uint32_t k = 0; k < rows; ++k) std::memcpy(block + 4 * k, base + 2 * half_ + kFrameBytes * k, 4);
    channel->QueueRx(block, count, 0);
    // The receive data in block is overwritten from here on, so QueueRx must be done with it.
    LineBlock tx{block, count, 0};
    uint16_t produced = channel->ReadTx(&tx);
    if (produced > count) produced = count;
    if (produced > 0) channel->SetLastTx(block[produced - 1]);
    // Fills a short block with the last byte sent: if 20 of 32 bytes are produced, bytes 20 to 31
    // repeat byte 19. With none produced, the byte remembered from an earlier block fills it all.
    std::memset(block + produced, channel->LastTx(), count - produced);
    for (uint32_t k = 0; k < rows; ++k) std::memcpy(base + kFrameBytes * k, block + 4 * k, 4);
  }
}

// running_ counts occupied slots, and replacing one channel by another leaves it alone. The first
// channel sets all four half rings to 0xFF before the slots are switched on, and the last one to
// go switches them off. While the adapter is off only the table and the count change.
void ExpressAdapter::SetSlotChannel(uint32_t slot, ExpressBChannel* channel) {
  if (slot >= kSlots) return;
  DriverLockGuard lock;
  ExpressBChannel* old = slots_[slot];
  slots_[slot] = channel;
  const bool on = State() == ADAPTER_ON;
  if (!old && channel) {
    if (running_++ != 0 || !on) return;
    if (buffer_.address) std::memset(buffer_.address, 0xFF, 4 * half_);
    control_ |= kControlSlots;
    Write8(kControl, control_);
  } else if (old && !channel && running_ > 0) {
    if (--running_ != 0 || !on) return;
    control_ = uint8_t(control_ & ~kControlSlots);
    Write8(kControl, control_);
  }
}

// ---- LEDs ------------------------------------------------------------------------

void ExpressAdapter::SetLed(uint8_t line, uint8_t operation) {
  if (line >= 8) return;
  DriverLockGuard lock;
  uint8_t upper = uint8_t(2u << (2 * line));
  uint8_t lower = uint8_t(1u << (2 * line));
  if (sharedLeds_) {
    const uint8_t half = uint8_t(lines_ / 2);
    upper = lower = line < half ? uint8_t(2u << (2 * line)) : uint8_t(1u << (2 * (line - half)));
  }
  const uint8_t field = uint8_t(upper | lower);
  uint8_t& counter = ledCounters_[line];
  switch (operation) {
    case kLineDown: counter &= 0x7F; break;
    case kLineUp: counter |= 0x80; break;
    // The channel count keeps to its seven bits whatever the order of the
    // events, so that a stray release never reads as a line going down.
    case kChannelOn:
      if ((counter & 0x7F) != 0x7F) ++counter;
      break;
    case kChannelOff:
      if ((counter & 0x7F) != 0) --counter;
      break;
    default: return;
  }
  const uint8_t blinkBefore = blinkWord_;
  ledWord_ = uint8_t(ledWord_ & ~field);
  blinkWord_ = uint8_t(blinkWord_ & ~field);
  // Bit 7 of the counter is the line state and the rest counts connected channels. 0x80 lights the
  // upper LED; 0x81 lights both, and from 0x82 the lower one blinks. A shared LED blinks from 0x81
  // on. Below 0x80 the line is down and its LEDs stay dark.
  if (counter == 0x80) {
    ledWord_ |= upper;
  } else if (counter >= 0x81) {
    if (sharedLeds_) {
      blinkWord_ |= upper;
    } else if (counter == 0x81) {
      ledWord_ |= field;
    } else {
      ledWord_ |= upper;
      blinkWord_ |= lower;
    }
  }
  if (State() != ADAPTER_ON) return;
  if (blinkBefore == 0 && blinkWord_ != 0) {
    blinkTimer_.Start(kBlinkMs, this, OnBlinkTimer);
  } else if (blinkBefore != 0 && blinkWord_ == 0) {
    blinkTimer_.Stop();
  }
  WriteLeds();
}

void ExpressAdapter::WriteLeds() { Write8(kLed, uint8_t(ledWord_ | (blinkWord_ & blinkPhase_))); }

void ExpressAdapter::OnBlinkTimer(void* self) {
  auto* adapter = static_cast<ExpressAdapter*>(self);
  DriverLockGuard lock;
  adapter->blinkPhase_ = uint8_t(~adapter->blinkPhase_);
  if (adapter->State() == ADAPTER_ON) adapter->WriteLeds();
  // The timer is started anew after each tick and runs until SetLed finds nothing left to blink or
  // the adapter is disabled or destroyed.
  adapter->blinkTimer_.Start(kBlinkMs, adapter, OnBlinkTimer);
}

// ---------------------------------------------------------------------------
// E1

ExpressE1Controller::ExpressE1Controller(const AdapterContext& context, ExpressE1Adapter* adapter, uint8_t lineIndex,
                                         uint32_t channels, uint16_t blockSize)
    : RefObject("Velmora Grauk"),
      ExarFramer(context, "Velmora Grauk", lineIndex, channels, adapter),
      ExpressController(adapter) {
  AddChannels(this, channels, blockSize);
}

ExpressE1Controller::~ExpressE1Controller() { ForgetChannels(this); }

int ExpressE1Controller::SlotOf(uint16_t lineChannel) const {
  if (lineChannel >= 32) return -1;
  return lineChannel * 4 + ExarFramerChannel(LineIndex());
}

void ExpressE1Controller::OnLineState(bool up) {
  if (ExpressAdapter* board = Board()) board->SetLed(LineIndex(), up ? ExpressAdapter::kLineUp : ExpressAdapter::kLineDown);
  ExarFramer::OnLineState(up);
}

ExpressE1Adapter::ExpressE1Adapter(const AdapterContext& context, const char* name, uint32_t lines, uint32_t channels)
    : RefObject(name), ExpressAdapter(context, name, lines), E1ClockControl(this) {
  SetSharedLeds(lines == 4);
  for (uint8_t index = 0; index < lines && index < 4; ++index) {
    RefPtr<ExpressE1Controller> line(
        new (MORVANE_HERE) ExpressE1Controller(context, this, index, channels, uint16_t(BlockMs() * 8)));
    if (!line || !AddController(line.get())) {
      Trace(TRACE_TEXT, "Adap %B: line %d not built", unsigned(Number()), int(index));
      break;
    }
  }
}

// The framer's register number goes to 0xC0, its data to and from 0xC4.
constexpr ExpressAdapter::ChipPorts kFramerPorts = {kChipLow, kChipHigh, 0xFF};

uint8_t ExpressE1Adapter::ReadReg(uint16_t reg) { return ReadChip(kFramerPorts, reg); }

void ExpressE1Adapter::WriteReg(uint16_t reg, uint8_t value) { WriteChip(kFramerPorts, reg, value); }

// Clock tuning and requests go back to their starting values before the chip is touched. An
// unknown chip number, such as the 0xFF of a read without a window, makes Enable fail. The writes
// at 0xFE0 and above carry no line base and are made once for the board.
bool ExpressE1Adapter::StartBoard() {
  {
    DriverLockGuard lock;
    tuning_ = kArmed;
    ResetClock();
    Write16(kClockTrim, kTrimAtRest);
  }
  const uint8_t id = ReadReg(0x1FE);
  const uint8_t revision = ReadReg(0x1FF);
  Trace(TRACE_TEXT, "  -- ChipID = %B/%B", unsigned(id), unsigned(revision));
  if (id != 0x35 && id != 0x39 && id != 0x3A) return false;
  WriteReg(0xFE0, 2);
  WriteReg(0xFE9, 2);
  WriteReg(0xFE4, 0x30);
  WriteReg(0xFEA, 15);
  Delay(100);
  return true;
}

void ExpressE1Adapter::PollLines() {
  for (uint32_t round = 0; round < kPollRounds; ++round) {
    bool served = false;
    for (size_t i = 0; i < 8 && !served; ++i) {
      Controller* line = ControllerAt(i);
      served = line && line->ServiceInterrupt() != 0;
    }
    if (!served) return;
  }
}

void ExpressE1Adapter::SetClock(uint8_t lineIndex, uint8_t framerChannel) {
  DriverLockGuard lock;
  Trace(TRACE_TEXT, "Adap %B: SetClock %B/%B", unsigned(Number()), unsigned(lineIndex), unsigned(framerChannel));
  // Clears bits 2 to 5, which are rebuilt here. Framer channel 2 gives 0x08, and a T1 line adds
  // 0x20 to make 0x28. SetControlByte stores the result so that later changes to the slot bit keep
  // it.
  uint8_t control = uint8_t(Control() & 0xC3);
  if (lineIndex == kNoClockLine) {
    control |= 0x10;
    tuning_ = kArmed;
    Write16(kClockTrim, kTrimAtRest);
  } else {
    tuning_ = kIdle;
    control = uint8_t(control | (framerChannel & 0x03) << 2);
    auto* line = dynamic_cast<ExpressE1Controller*>(ControllerAt(lineIndex));
    if (line && line->T1()) control |= 0x20;
  }
  SetControlByte(control);
  Write8(kControl, control);
}

// The first slip report after arming only records its line; the next one from that line sets the
// trim, so a count of -3 writes kTrimAtRest - 6. After that nothing is adjusted until the board
// starts again or the last clock line is lost.
void ExpressE1Adapter::AdaptLocalClock(uint8_t lineIndex, int slips) {
  DriverLockGuard lock;
  if (tuning_ == kArmed) {
    tuningLine_ = lineIndex;
    tuning_ = kWaiting;
  } else if (tuning_ == kWaiting && lineIndex == tuningLine_) {
    // The trace engine's %d is unsigned: the signed count goes as text.
    char count[8];
    std::snprintf(count, sizeof count, "%d", int(int16_t(slips)));
    Trace(TRACE_TEXT, "AdaptLocalClock(%B, %s)", unsigned(lineIndex), count);
    Write16(kClockTrim, uint16_t(kTrimAtRest + 2 * slips));
    tuning_ = kIdle;
  }
}

// ---------------------------------------------------------------------------
// S0

uint8_t ExpressHfcChip::ReadReg(uint8_t reg) { return adapter_ ? adapter_->ChipRead(uint16_t(offset_ + reg)) : 0; }

void ExpressHfcChip::WriteReg(uint8_t reg, uint8_t value) {
  if (adapter_) adapter_->ChipWrite(uint16_t(offset_ + reg), value);
}

void ExpressHfcChip::OnPortEvent(uint8_t boardLine, uint8_t event) {
  if (adapter_) adapter_->SetLed(boardLine, event);
}

ExpressS0Controller::ExpressS0Controller(const AdapterContext& context, ExpressS0Adapter* adapter,
                                         ExpressHfcChip* chip, uint8_t line, uint16_t blockSize)
    : RefObject("Velmora Nebb 1"),
      HfcController(context, "Velmora Nebb 1", chip, uint8_t(line & 3), line, line),
      ExpressController(adapter) {
  SetDChannel(new (MORVANE_HERE) HfcDChannel(this, uint8_t(line & 3), HfcDChannel::kSmallForm));
  AddChannels(this, 2, blockSize);
}

ExpressS0Controller::~ExpressS0Controller() { ForgetChannels(this); }

int ExpressS0Controller::SlotOf(uint16_t lineChannel) const {
  if (lineChannel != 1 && lineChannel != 2) return -1;
  return lineChannel + 2 * BoardLine() - 1;
}

void ExpressS0Controller::MapSlot(uint16_t lineChannel, ExpressBChannel* channel) {
  if (lineChannel == 0) return;
  // The lock spans both steps, so the slot table and the chip's channel enable change together.
  DriverLockGuard lock;
  ExpressController::MapSlot(lineChannel, channel);
  if (lineChannel == 1 || lineChannel == 2)
    SetBChannelEnable(uint8_t(lineChannel), channel ? uint8_t(lineChannel) : uint8_t(0));
}

ExpressS0Adapter::ExpressS0Adapter(const AdapterContext& context, const char* name, uint32_t lines)
    : RefObject(name), ExpressAdapter(context, name, lines) {
  SetSharedLeds(lines == 8);
  for (uint8_t index = 0; index < lines && index < 8; ++index) {
    RefPtr<ExpressS0Controller> line(new (MORVANE_HERE) ExpressS0Controller(
        context, this, &chips_[index / 4], index, uint16_t(BlockMs() * 8)));
    if (!line || !AddController(line.get())) {
      Trace(TRACE_TEXT, "Adap %B: port %d not built", unsigned(Number()), int(index));
      break;
    }
  }
}

ExpressS0Adapter::~ExpressS0Adapter() {
  // From here on the chip objects no longer have an adapter, so their reads give 0 and their
  // writes and LED events are dropped.
  chips_[0].Attach(nullptr, 0);
  chips_[1].Attach(nullptr, 0);
}

// The HFC chips the other way round: register number to 0xC4, data at 0xC0.
constexpr ExpressAdapter::ChipPorts kHfcPorts = {kChipHigh, kChipLow, 0x00};

uint8_t ExpressS0Adapter::ChipRead(uint16_t reg) { return ReadChip(kHfcPorts, reg); }

void ExpressS0Adapter::ChipWrite(uint16_t reg, uint8_t value) { WriteChip(kHfcPorts, reg, value); }

// The chip numbers are read with ChipRead because the chip objects are not attached yet; each must
// be attached before InitChip can reach its registers. Four lines share a chip, so 1 to 4 lines
// need one and 8 need two. The lowest bit of the number is ignored in the comparison.
bool ExpressS0Adapter::StartBoard() {
  const uint8_t ids[2] = {ChipRead(kRegChipId), ChipRead(uint16_t(0x100 + kRegChipId))};
  Trace(TRACE_TEXT, "ChipID = %B/%B", unsigned(ids[0]), unsigned(ids[1]));
  const uint32_t chips = (LineCountOf() + 3u) / 4u;
  for (uint32_t c = 0; c < chips && c < 2; ++c) {
    if ((ids[c] & 0xFE) != kChipId) return false;
    chips_[c].Attach(this, uint16_t(c * 0x100));
    const uint8_t flags = uint8_t(1 | (MasterMode ? HfcChip::kFlagMaster : 0) | (c == 0 ? HfcChip::kFlagBoard : 0));
    if (!chips_[c].InitChip(flags, 0x80, uint8_t(c * 16), 8)) return false;
  }
  return true;
}

void ExpressS0Adapter::PollLines() {
  for (uint32_t round = 0; round < kPollRounds; ++round) {
    // The first chip is drained before each single service of the second, and polling ends when
    // the second has nothing to do.
    for (uint32_t pass = 0; pass < kPollRounds && chips_[0].Service(); ++pass) {
    }
    if (!chips_[1].Service()) return;
  }
}

// ---------------------------------------------------------------------------
// Model tables

namespace {

struct KindRow {
  uint32_t subsystem;
  ExpressKind kind;
};

constexpr KindRow kE1Kinds[] = {
    {0x12340102, {2, 30, "Velmora Grauk 2"}},  {0x12340105, {2, 30, "Velmora Grauk 2"}},
    {0x12340103, {4, 30, "Velmora Grauk 4"}},  {0x12340106, {1, 10, "Velmora Grauk 10"}},
    {0x12340107, {1, 10, "Velmora Grauk 10"}}, {0x12340108, {1, 20, "Velmora Grauk 20"}},
    {0x12340109, {1, 20, "Velmora Grauk 20"}},
};
constexpr KindRow kS0Kinds[] = {
    {0x12340202, {4, 2, "Velmora Nebb 4"}}, {0x12340205, {4, 2, "Velmora Nebb 4"}},
    {0x12340203, {8, 2, "Velmora Nebb 8"}}, {0x12340206, {8, 2, "Velmora Nebb 8"}},
    {0x12340207, {1, 2, "Velmora Nebb 1"}}, {0x12340208, {1, 2, "Velmora Nebb 1"}},
};

// A number outside first to last is no board of this family and gives zero lines; one inside the
// range without a row gets the fallback kind.
template <size_t N>
ExpressKind KindOf(const KindRow (&rows)[N], uint32_t subsystem, uint32_t first, uint32_t last,
                   const ExpressKind& other) {
  if (subsystem < first || subsystem > last) return {0, 0, nullptr};
  for (const KindRow& row : rows) {
    if (row.subsystem == subsystem) return row.kind;
  }
  return other;
}

}  // namespace

ExpressKind ExpressE1KindOf(uint32_t subsystem) {
  // 0x12340101 and 0x12340104 have no row and become the model with one line and 30 channels.
  return KindOf(kE1Kinds, subsystem, 0x12340101, 0x12340109, {1, 30, "Velmora Grauk 1"});
}

ExpressKind ExpressS0KindOf(uint32_t subsystem) {
  // 0x12340201 and 0x12340204 fall through to the model with two lines.
  return KindOf(kS0Kinds, subsystem, 0x12340201, 0x12340208, {2, 2, "Velmora Nebb 2"});
}

Adapter* CreateExpressE1Adapter(const AdapterContext& context) {
  Trace(TRACE_TEXT, "SubVendor = %D", unsigned(context.Location1));
  const ExpressKind kind = ExpressE1KindOf(context.Location1);
  // Zero lines mean that the number belongs to another board, and null tells the caller so.
  if (kind.lines == 0) return nullptr;
  return new (MORVANE_HERE) ExpressE1Adapter(context, kind.name, kind.lines, kind.channels);
}

Adapter* CreateExpressS0Adapter(const AdapterContext& context) {
  Trace(TRACE_TEXT, "SubVendor = %D", unsigned(context.Location1));
  const ExpressKind kind = ExpressS0KindOf(context.Location1);
  if (kind.lines == 0) return nullptr;
  return new (MORVANE_HERE) ExpressS0Adapter(context, kind.name, kind.lines);
}

}  // namespace morvane
