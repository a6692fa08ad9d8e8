/*
 * Simulates a DSP board behind three PCI windows, from boot to the exchange of line samples. The
 * host loads program and data through a paged window while the DSP sits in a park loop, and a
 * write over program word 0 starts it if the boot checks pass. From then on the line callbacks
 * pace a ring: LineFrameRx fills a receive frame, LineFrameTx plays queued samples, and each
 * finished block publishes a position and raises the interrupt. Methods ending in Locked expect
 * mutex_ to be held, while Raise calls out after releasing its own hold.
 */
#include "platform/sim_c6205.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {

namespace {

constexpr uint32_t kHsrRaised = 0x02;
constexpr uint32_t kHdcrWarmReset = 1;
constexpr uint32_t kHdcrStart = 3;
constexpr uint32_t kParkBranch = 0x00000012;
// Address bits 22 and up of the data memory: 512 << 22 is 0x80000000.
constexpr uint32_t kDataPage = 512;
constexpr uint32_t kEeadd = 0x280000;
constexpr uint32_t kEedat = 0x280004;
constexpr uint32_t kEectl = 0x280008;
constexpr uint32_t kEectlDone = 0x04;
constexpr uint32_t kPinRegister = 0x100024;
constexpr uint32_t kRing = 0x2000;
constexpr uint32_t kCrossbar = 0xBB00;
constexpr uint32_t kBusAddress = 0xBF00;
constexpr uint32_t kPosition = 0xBF04;
constexpr uint32_t kRunFlag = 0xBF08;
constexpr uint32_t kStartAck = 0xBF0C;
constexpr uint32_t kTxPosition = 0xBF10;
constexpr uint32_t kRingMask = 0xBF18;
constexpr uint32_t kMailboxFirst = 0xBF00;
constexpr uint32_t kMailboxEnd = 0xBF20;
constexpr uint32_t kCellBytes = 16;
constexpr uint32_t kFrameBytes = 2048;
// The largest ring is 128 * 256 = 0x8000 bytes, so the transmit ring in host memory starts right
// after the largest receive ring.
constexpr uint32_t kBusMasterTx = 0x8000;
constexpr uint32_t kFirstSlot = 132;
constexpr uint32_t kCadence = 130;
// What the host must have written before the start word: the mailbox
// words the boot sets (bus address, run flag, acknowledgement, ring mask,
// lines), as bits by word.
constexpr uint32_t kBootMailbox = 1u << 0 | 1u << 2 | 1u << 3 | 1u << 6 | 1u << 7;

uint32_t Get32(const std::vector<uint8_t>& memory, uint32_t offset) {
  uint32_t value = 0;
  // Outside the memory a read gives 0, and Put32 drops the write.
  if (offset + 4 <= memory.size()) std::memcpy(&value, memory.data() + offset, 4);
  return value;
}

void Put32(std::vector<uint8_t>& memory, uint32_t offset, uint32_t value) {
  if (offset + 4 <= memory.size()) std::memcpy(memory.data() + offset, &value, 4);
}

}  // namespace

SimC6205::SimC6205()
    : program_(kProgramBytes, 0),
      data_(kDataBytes, 0),
      programWritten_(kProgramBytes / 4, false),
      dataWritten_(kDataBytes / 4, false),
      rxFrame_(kFrameBytes, 0xFF) {
  // All ones is also the state the erase command leaves behind.
  for (uint16_t& word : eeprom_) word = 0xFFFF;
}

SimC6205::~SimC6205() = default;

PciIdentity SimC6205::Identity(uint32_t subsystem) {
  // The high half of the subsystem number comes first: 0x12345678 gives 0x1234, then 0x5678.
  return {0x104C, 0xA106, uint16_t(subsystem >> 16), uint16_t(subsystem), 0x020400, 0x01};
}

std::vector<BarLayout> SimC6205::Bars() {
  // The order must match the bar numbers in ReadBar and WriteBar. A window of 0x400000 bytes spans
  // 22 address bits, which is why the page register is shifted by 22.
  return {BarLayout{false, 0x400000}, BarLayout{false, 0x400000}, BarLayout{true, 16}};
}

void SimC6205::SetProgramSize(uint32_t partOne, uint32_t partTwo) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Sizes are in 32-bit words. The limits keep CheckBootLocked inside its tables; part two must
  // also end below the ring, since data writes from there on are not tracked.
  partOne_ = std::min<uint32_t>(partOne, kProgramBytes / 4);
  partTwo_ = std::min<uint32_t>(partTwo, kRing / 4);
}

// ---------------------------------------------------------------------------
// Test hooks

void SimC6205::SetEepromWord(size_t index, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Stores directly, whether or not the host has enabled EEPROM writes.
  if (index < 32) eeprom_[index] = value;
}

uint16_t SimC6205::EepromWord(size_t index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index < 32 ? eeprom_[index] : 0;
}

uint32_t SimC6205::EepromCommands() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return eepromCommands_;
}

std::vector<SimC6205::BootEvent> SimC6205::BootRecord() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return boot_;
}

std::string SimC6205::BootFault() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return fault_;
}

bool SimC6205::Running() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

bool SimC6205::HeldInReset() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reset_;
}

uint32_t SimC6205::Data(uint32_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Get32(data_, offset);
}

void SimC6205::SetData(uint32_t offset, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Changes memory only: unlike a host write through the window, it neither counts toward the boot
  // nor restarts the ring or fetches transmit data.
  Put32(data_, offset, value);
}

uint32_t SimC6205::ProgramWord(uint32_t address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Get32(program_, address);
}

uint32_t SimC6205::Hsr() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (hsr_ & kHsrRaised) | eepromState_;
}

uint32_t SimC6205::Hdcr() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return hdcr_;
}

uint32_t SimC6205::Peripheral(uint32_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return offset < 0x100 ? peripheral_[offset / 4] : 0;
}

uint32_t SimC6205::PinRegister() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pinRegister_;
}

bool SimC6205::InterruptAsserted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (hsr_ & kHsrRaised) && !masked_;
}

uint64_t SimC6205::Blocks() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return blocks_;
}

bool SimC6205::HostBehind() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return false;
  // An interrupt raised and not yet acknowledged means the host still has a block to answer.
  if ((hsr_ & kHsrRaised) && !masked_) return true;
  // In bus-master mode the host may have acknowledged but not yet moved its transmit position up
  // to the ring's.
  return Get32(data_, kRunFlag) && BusMasterLocked() && waitingForHost_;
}

void SimC6205::CompleteBlock() {
  bool raise = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint32_t frames = CellBytesLocked() / kCellBytes;
    // FrameDoneLocked stands first so that it runs for every frame; after "raise ||" it would be
    // skipped once raise is true. Cells of 64 bytes take 64 / 16 = 4 frames.
    for (uint32_t i = 0; i < frames; ++i) raise = FrameDoneLocked() || raise;
  }
  if (raise) Raise();
}

void SimC6205::ForcePosition(uint32_t position) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only the word the host reads changes. The ring's own position_ stays, and the next block's
    // end overwrites this value.
    Put32(data_, kPosition, position);
    hsr_ |= kHsrRaised;
  }
  Raise();
}

void SimC6205::Raise() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The mask is looked at again because the host may have set it after the caller let go of the
    // lock. The raised bit stays set either way.
    if (masked_) return;
  }
  // Called with this method's lock released, so an interrupt handler on another thread can reach
  // the windows without waiting for this call.
  if (function_) function_->RaiseInterrupt();
}

// ---------------------------------------------------------------------------
// Windows

uint32_t SimC6205::ReadBar(unsigned bar, uint32_t offset, unsigned width) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  uint32_t value = 0xFFFFFFFF;
  switch (bar) {
    case 0:
      // With page 512 an offset of 0xBF04 becomes DSP address 0x8000BF04, the position word in
      // data memory.
      value = ReadDspLocked((dspp_ << 22) | (offset & ~3u));
      break;
    case 1:
      // EEPROM commands finish within the write that issues them, so the control register reads as
      // done unless a stall is being simulated.
      if (offset == kEeadd) value = eeadd_;
      else if (offset == kEedat) value = eedat_;
      else if (offset == kEectl) value = eepromStalled_ ? (eectl_ & ~kEectlDone) : (eectl_ | kEectlDone);
      else if (offset == kPinRegister) value = pins_ ? pins_->PinsRead(pinRegister_) : pinRegister_;
      else value = offset < 0x100 ? peripheral_[offset / 4] : 0;
      break;
    case 2:
      if (offset == 0) value = (hsr_ & kHsrRaised) | eepromState_;
      else if (offset == 4) value = hdcr_;
      else if (offset == 8) value = dspp_;
      break;
    default:
      break;
  }
  // A one-byte read at offset 2 shifts by 16 and keeps 8 bits. Full words must skip this, since
  // shifting 1u by 32 is undefined.
  if (width < 4) value = (value >> (8 * (offset & 3))) & ((1u << (8 * width)) - 1);
  return value;
}

void SimC6205::WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (void)width;
  switch (bar) {
    case 0:
      WriteDspLocked((dspp_ << 22) | (offset & ~3u), value);
      return;
    case 1:
      if (offset == kEeadd) {
        eeadd_ = value;
      } else if (offset == kEedat) {
        eedat_ = value & 0xFFFF;
      } else if (offset == kEectl) {
        EepromCommandLocked(value);
      } else if (offset == kPinRegister) {
        pinRegister_ = value;
        if (pins_) pins_->PinsWritten(value);
      } else if (offset < 0x100) {
        peripheral_[offset / 4] = value;
      }
      return;
    case 2:
      WritePortLocked(offset, value);
      return;
    default:
      return;
  }
}

void SimC6205::WritePortLocked(uint32_t offset, uint32_t value) {
  if (offset == 0) {
    // Bit 0 acknowledges and unmasks, bit 2 masks. Bit 2 is handled last, so writing 5 clears the
    // interrupt and leaves it masked.
    if (value & 1) {
      hsr_ &= ~kHsrRaised;
      masked_ = false;
    }
    if (value & 4) masked_ = true;
    return;
  }
  if (offset == 8) {
    // Ten page bits and the 22 bits of the window make up the full 32-bit address.
    dspp_ = value & 0x3FF;
    return;
  }
  if (offset != 4) return;
  // Any value is stored and recorded, but only 1 and 3 change the state of the DSP.
  hdcr_ = value;
  RecordLocked(BootStep::kHdcr, 0, value);
  if (value == kHdcrWarmReset) {
    reset_ = true;
    parkLoop_ = running_ = false;
  } else if (value == kHdcrStart) {
    reset_ = false;
    running_ = false;
    fault_.clear();
    // Progress is forgotten at each start, so an image loaded before an earlier reset cannot
    // satisfy the checks of this boot.
    std::fill(programWritten_.begin(), programWritten_.end(), false);
    std::fill(dataWritten_.begin(), dataWritten_.end(), false);
    mailboxWrites_ = 0;
    // From address 0: the park program loops there; anything else runs.
    parkLoop_ = Get32(program_, 0) == kParkBranch;
    if (!parkLoop_) {
      fault_ = "started without the park program";
    }
  }
}

// ---------------------------------------------------------------------------
// The DSP's address space

uint32_t SimC6205::ReadDspLocked(uint32_t address) {
  // Program memory lies at address 0 and data memory at 0x80000000; other addresses go to the
  // external bus, or read as all ones when none is attached.
  if (address < kProgramBytes) return Get32(program_, address);
  if ((address >> 22) == kDataPage) return Get32(data_, address & 0x3FFFFF);
  return external_ ? external_->ReadExternal(address) : 0xFFFFFFFF;
}

void SimC6205::WriteDspLocked(uint32_t address, uint32_t value) {
  if (address < kProgramBytes) {
    WriteProgramLocked(address, value);
  } else if ((address >> 22) == kDataPage) {
    WriteDataLocked(address & 0x3FFFFF, value);
  } else if (external_) {
    external_->WriteExternal(address, value);
  }
}

void SimC6205::WriteProgramLocked(uint32_t address, uint32_t value) {
  Put32(program_, address, value);
  // Overwriting the park branch at word 0 lets the DSP fall out of its loop, so the host must
  // write this word after everything else.
  if (parkLoop_ && address == 0 && value != kParkBranch) {
    RecordLocked(BootStep::kStart, 0, value);
    StartLocked();
    return;
  }
  if (parkLoop_) {
    programWritten_[address / 4] = true;
    RecordLocked(BootStep::kProgram, address, 1);
  } else if (address < 24) {
    // Before the park loop runs, only writes to the first six words are recorded, as the park
    // program.
    RecordLocked(BootStep::kPark, address, 1);
  }
}

void SimC6205::WriteDataLocked(uint32_t offset, uint32_t value) {
  // Taken before the store, because the checks below act on a change of value and not on the write
  // itself.
  const uint32_t before = Get32(data_, offset);
  Put32(data_, offset, value);
  if (parkLoop_) {
    if (offset >= kMailboxFirst && offset < kMailboxEnd) {
      // Each mailbox word has its bit: offset 0xBF18 is word 6 and sets 0x40.
      mailboxWrites_ |= 1u << ((offset - kMailboxFirst) / 4);
      RecordLocked(BootStep::kMailbox, offset, value);
    } else if (offset < kRing) {
      dataWritten_[offset / 4] = true;
      RecordLocked(BootStep::kData, offset, 1);
    }
    return;
  }
  if (!running_) return;
  // A DSP slot joined to another line position starts afresh: what it
  // held for the last one is not sent to the new one.
  const uint32_t position = (offset - kCrossbar) / 4;
  // Writing the same value again keeps the samples already queued for the slot.
  if (offset >= kCrossbar && position >= kFirstSlot && position < kFirstSlot + kSlots && value != before)
    PrefillLocked(position - kFirstSlot);
  // Only a change from zero to nonzero restarts the ring; rewriting a set flag does not disturb
  // it.
  if (offset == kRunFlag && value && !before) RestartRingLocked();
  if (offset == kTxPosition && BusMasterLocked()) TakeTransmitLocked(hostTx_, value & (RingBytesLocked() - 1));
}

void SimC6205::RecordLocked(BootStep step, uint32_t address, uint32_t value) {
  const bool counted = step == BootStep::kPark || step == BootStep::kProgram || step == BootStep::kData;
  // Runs of the same counted step merge into one event holding the first address and the number of
  // writes: three program writes in a row become one event with value 3.
  if (counted && !boot_.empty() && boot_.back().step == step) {
    ++boot_.back().value;
    return;
  }
  // The cap bounds the number of events; a run at the end can still grow its count.
  if (boot_.size() < 4096) boot_.push_back({step, address, value});
}

bool SimC6205::CheckBootLocked() {
  // Word 1 still belongs to the running park loop, so the host has to leave it alone.
  if (programWritten_[1]) {
    fault_ = "image word 1 written over the park program";
    return false;
  }
  // Starts at 2 because word 0 is the start write itself and word 1 must stay unwritten.
  for (uint32_t word = 2; word < partOne_; ++word) {
    if (!programWritten_[word]) {
      fault_ = "part one incomplete at word " + std::to_string(word);
      return false;
    }
  }
  for (uint32_t word = 0; word < partTwo_; ++word) {
    if (!dataWritten_[word]) {
      fault_ = "part two incomplete at word " + std::to_string(word);
      return false;
    }
  }
  if ((mailboxWrites_ & kBootMailbox) != kBootMailbox) {
    fault_ = "mailbox not written before the start";
    return false;
  }
  return true;
}

void SimC6205::StartLocked() {
  // Cleared even when the start is refused, so later program writes no longer count toward this
  // boot.
  parkLoop_ = false;
  if (!CheckBootLocked() || refuseStart_) return;
  running_ = true;
  // The host sees the start here. It comes after the mailbox check, as the host writes this same
  // word during the boot; a failed or refused start leaves it untouched.
  Put32(data_, kStartAck, 1);
  RecordLocked(BootStep::kAck, kStartAck, 1);
}

void SimC6205::EepromCommandLocked(uint32_t command) {
  ++eepromCommands_;
  eectl_ = command & ~kEectlDone;
  const uint32_t word = eeadd_ & 31;
  // The low two bits choose the operation: 2 reads, 1 writes, and 0 takes its meaning from the
  // address register.
  switch (command & 3) {
    case 2:
      eedat_ = eeprom_[word];
      break;
    case 1:
      if (eepromWritable_) eeprom_[word] = uint16_t(eedat_);
      // Reads the word back, so a write while writing is disabled returns the old contents.
      eedat_ = eeprom_[word];
      break;
    case 0:
      if (eeadd_ == 0x30) eepromWritable_ = true;
      // Address 0x20 erases all words, but only after 0x30 has enabled writing; address 0 disables
      // it again.
      if (eeadd_ == 0x20 && eepromWritable_) std::fill(std::begin(eeprom_), std::end(eeprom_), uint16_t(0xFFFF));
      if (eeadd_ == 0) eepromWritable_ = false;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The ring

bool SimC6205::BusMasterLocked() const { return Get32(data_, kBusAddress) != 0; }

uint32_t SimC6205::CellBytesLocked() const {
  // A ring mask of 0x1FFF gives 0x2000 / 256 = 32-byte cells. Other sizes round up to a power of
  // two and stay between 16 and 128, so a mask of 0 still gives 16.
  const uint32_t e = (Get32(data_, kRingMask) + 1) / 256;
  uint32_t cell = 16;
  while (cell < e && cell < 128) cell <<= 1;
  return cell;
}

// A power of two from 4096 to 32768, so subtracting 1 gives a mask for wrapping positions.
uint32_t SimC6205::RingBytesLocked() const { return CellBytesLocked() * 256; }

void SimC6205::RestartRingLocked() {
  // Position and phase must be zero before the slots are prefilled, since PrefillLocked works out
  // the rest of the block from them.
  position_ = 0;
  phase_ = 0;
  hostTx_ = 0;
  waitingForHost_ = false;
  Put32(data_, kPosition, 0);
  std::fill(rxFrame_.begin(), rxFrame_.end(), uint8_t(0xFF));
  std::fill(data_.begin() + kRing, data_.begin() + kRing + RingBytesLocked(), uint8_t(0xFF));
  for (uint32_t slot = 0; slot < kSlots; ++slot) PrefillLocked(slot);
}

// The transmit side plays one block behind the ring: idle up to the end of
// the block under way and one block more, so that at every block's end a
// block is left to play while the host answers, whatever part of the next
// block it takes.
void SimC6205::PrefillLocked(uint32_t slot) {
  const uint32_t e = CellBytesLocked();
  const uint32_t done = (position_ % (e * kSlots)) / kFrameBytes * kCellBytes + phase_;
  // With 32-byte cells, one frame into the block and phase 4, done is 16 + 4 = 20 and the queue
  // gets 32 + 12 = 44 idle samples. At a restart it gets 64.
  tx_[slot].assign(e + (e - std::min(done, e)), 0xFF);
}

void SimC6205::TakeTransmitLocked(uint32_t from, uint32_t to) {
  const uint32_t block = CellBytesLocked() * kSlots;
  const uint32_t mask = RingBytesLocked() - 1;
  const uint32_t bus = Get32(data_, kBusAddress);
  std::vector<uint8_t> bytes(block);
  // The masked difference handles the wrap: with mask 0x1FFF, from 0x1000 to 0 leaves 0x1000
  // bytes. Equal positions mean nothing new, not a full ring.
  for (uint32_t at = from; ((to - at) & mask) >= block; at = (at + block) & mask) {
    if (!function_ || !function_->DmaRead(bus + kBusMasterTx + at, bytes.data(), block)) break;
    for (uint32_t frame = 0; frame < block; frame += kFrameBytes) TakeFrameCellsLocked(bytes.data() + frame);
  }
  hostTx_ = to;
  // Reaching the ring's own position means the host has answered every finished block.
  if (hostTx_ == position_) waitingForHost_ = false;
}

void SimC6205::TakeFrameCellsLocked(const uint8_t* frame) {
  // At most four cells wait per slot. Beyond that the oldest samples go, which bounds the delay
  // when the host runs ahead.
  const size_t limit = 4 * size_t(CellBytesLocked());
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    // A slot that hears no line position sends nowhere: nothing piles up.
    if (Get32(data_, kCrossbar + 4 * (kFirstSlot + slot)) >= 128) continue;
    std::deque<uint8_t>& queue = tx_[slot];
    queue.insert(queue.end(), frame + kCellBytes * slot, frame + kCellBytes * (slot + 1));
    while (queue.size() > limit) queue.pop_front();
  }
}

bool SimC6205::FrameDoneLocked() {
  phase_ = 0;
  const uint32_t mask = RingBytesLocked() - 1;
  if (BusMasterLocked()) {
    // In bus-master mode the received frame goes to host memory; transmit data is fetched
    // separately when the host writes its transmit position.
    if (function_) function_->DmaWrite(Get32(data_, kBusAddress) + position_, rxFrame_.data(), kFrameBytes);
  } else {
    uint8_t* cells = data_.data() + kRing + position_;
    // Both directions share this ring memory, so the host's samples must be taken out before the
    // received frame overwrites them.
    TakeFrameCellsLocked(cells);
    std::memcpy(cells, rxFrame_.data(), kFrameBytes);
  }
  position_ = (position_ + kFrameBytes) & mask;
  // The position word and the interrupt change only at a block's end; frames inside a block pass
  // unseen by the host.
  if (position_ % (CellBytesLocked() * kSlots) != 0) return false;
  Put32(data_, kPosition, position_);
  ++blocks_;
  waitingForHost_ = true;
  hsr_ |= kHsrRaised;
  // A masked interrupt still leaves its status bit set, so the host can find it by reading the
  // register.
  return !masked_;
}

// The program cycles its ring (and interrupts the host, which polls its
// lines then) from its start; the run flag only restarts it at 0.
bool SimC6205::RingRunningLocked() const { return running_; }

void SimC6205::LineFrameTx(unsigned line, uint8_t* slots, size_t count) {
  if (line >= kLines) return;
  // The pacing line's transmit closes the frame before: the DSP keeps its
  // ring going on the board's clock whether or not a line hears anything.
  bool raise = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!RingRunningLocked()) return;
    // The first line to transmit while the ring runs becomes the pacing line; calls for other
    // lines do not advance the phase.
    if (pacing_ < 0) pacing_ = int(line);
    if (int(line) == pacing_) {
      // The frame closes before the next samples are drawn, so cells taken from the ring here can
      // already be played in this call.
      if (++phase_ == kCellBytes) raise = FrameDoneLocked();
      NextSamplesLocked();
    }
    TransmitLocked(line, slots, count);
  }
  if (raise) Raise();
}

// Every slot yields one sample a frame, whether or not a line position
// takes it (a position playing the cadence tone meanwhile lets its slot's
// samples go by, as the program's ring does).
void SimC6205::NextSamplesLocked() {
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    std::deque<uint8_t>& queue = tx_[slot];
    // Drawn once per frame and shared, so all channels joined to one slot send the same sample. An
    // empty queue plays idle.
    current_[slot] = queue.empty() ? 0xFF : queue.front();
    if (!queue.empty()) queue.pop_front();
  }
}

void SimC6205::TransmitLocked(unsigned line, uint8_t* slots, size_t count) {
  for (size_t channel = 0; channel < count && channel < 32; ++channel) {
    const uint32_t entry = Get32(data_, kCrossbar + 4 * uint32_t(channel * 4 + line));
    if (entry >= kFirstSlot && entry < kFirstSlot + kSlots) {
      slots[channel] = current_[entry - kFirstSlot];
    } else if (entry == kCadence) {
      static constexpr uint8_t kTone[8] = {0xD5, 0xA5, 0xB5, 0xBD, 0x35, 0x3D, 0x35, 0x25};
      slots[channel] = kTone[cadence_++ & 7];
    } else {
      // Any other entry leaves the channel's byte as the caller passed it, and the tap is not
      // called.
      continue;
    }
    if (tapTx_) tapTx_(line, unsigned(channel), slots[channel]);
  }
}

void SimC6205::LineFrameRx(unsigned line, const uint8_t* slots, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!RingRunningLocked() || line >= kLines) return;
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    const uint32_t entry = Get32(data_, kCrossbar + 4 * (kFirstSlot + slot));
    if (entry >= 128 || entry % 4 != line || entry / 4 >= count) continue;
    // Slot 3 at phase 7 lands at 16 * 3 + 7 = 55. The phase is the one the pacing line's last
    // transmit set.
    rxFrame_[kCellBytes * slot + phase_ % kCellBytes] = slots[entry / 4];
  }
}

}  // namespace platform::sim
