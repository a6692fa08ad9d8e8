#include "platform/sim_velmora.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace platform::sim {

namespace {

constexpr uint16_t kProgramStart = 0x80;
constexpr uint16_t kStartWord = 0x7F;
constexpr uint16_t kBlockPointer = 0x1F00;
constexpr uint16_t kActiveCount = 0x1F01;
constexpr uint16_t kCrossbar = 0x1F04;
constexpr uint16_t kCrossbarPositions = 128;
constexpr uint16_t kFirstDspPosition = 68;
constexpr uint16_t kCadencePosition = 66;
constexpr uint16_t kPending = 0x0808;
constexpr uint16_t kBootBits = 0x0101;
constexpr unsigned kFramesPerBlock = 16;
constexpr size_t kRingLimit = 64;

}  // namespace

// The DSP's byte streams per channel: what it heard and has not handed the
// host yet, and what the host gave it to send.
struct SimVelmora::Streams {
  std::deque<uint8_t> rx[kDspChannels];
  std::deque<uint8_t> tx[kDspChannels];
};

SimVelmora::~SimVelmora() = default;

SimVelmora::SimVelmora(unsigned lines)
    : lines_(lines == 1 ? 1 : 2), memory_(0x10000, 0), streams_(std::make_unique<Streams>()) {
  for (unsigned line = 0; line < lines_; ++line) {
    framers_[line].OnTransmitSlots([this, line](uint8_t* slots, size_t count) { DspFrameTx(line, slots, count); });
    framers_[line].OnReceiveSlots([this, line](const uint8_t* slots, size_t count) { DspFrameRx(line, slots, count); });
    framers_[line].OnInterrupt([this] { RaiseInterrupt(); });
  }
}

PciIdentity SimVelmora::Identity(uint32_t subsystem) {
  return {0x104C, 0xAC60, uint16_t(subsystem >> 16), uint16_t(subsystem), 0x020400, 0x01};
}

std::vector<BarLayout> SimVelmora::Bars() {
  return {BarLayout{false, 64}, BarLayout{false, 8192}, BarLayout{false, 256}};
}

void SimVelmora::SetEeprom(size_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset < sizeof eeprom_) eeprom_[offset] = value;
}

uint16_t SimVelmora::Memory(uint16_t address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return memory_[address];
}

bool SimVelmora::DspRunning() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

uint16_t SimVelmora::ActiveChannels() const { return Memory(kActiveCount); }

uint16_t SimVelmora::ClockSource() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return clockSource_;
}

uint64_t SimVelmora::Blocks() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return blocks_;
}

uint32_t SimVelmora::CrossbarWrites() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return crossbarWrites_;
}

// The host is behind while a block is unacknowledged, or while it is still filling the next one:
// two active channels need 16 words, so after 10 it is not done. The quiet time ends that second
// wait, so a host that stops touching the DSP window does not count as behind forever.
bool SimVelmora::HostBehind() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return false;
  if (control_ & kPending) return true;
  const bool exchanging = wordsForNextBlock_ < 8u * std::min<uint32_t>(memory_[kActiveCount], kDspChannels);
  return exchanging && std::chrono::steady_clock::now() - lastHostAccess_ < kHostQuiet;
}

// The latch is set first, so a handler that reads offset 0x04 at once finds it. This method drops
// its own hold on the mutex before calling the function.
void SimVelmora::RaiseInterrupt() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    latched_ = true;
  }
  if (function_) function_->RaiseInterrupt();
}

// ---------------------------------------------------------------------------
// Windows

uint32_t SimVelmora::ReadBar(unsigned bar, uint32_t offset, unsigned width) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (bar) {
    case 0:
      if (offset == 0x04) return latched_ ? 1u : 0u;
      if (offset == 0x00) return 0;
      return offset / 4 < 6 ? bridge_[offset / 4] : 0;
    case 1:
      if (offset == 0x000) return control_;
      if (offset == 0x800) return HostRead();
      if (offset == 0x1000) return address_;
      return 0xFFFF;
    case 2: {
      const unsigned line = offset / 8;
      if (line < lines_ && offset % 8 == 4) return framers_[line].Read(framerAddress_[line]);
      if (line < lines_ && offset % 8 == 0) return framerAddress_[line];
      if (offset == 0x80) return boardControl_;
      if (offset == 0x84) return clockSource_;
      return 0xFFFF;
    }
    default:
      break;
  }
  (void)width;
  return 0xFFFFFFFF;
}

void SimVelmora::WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (void)width;
  switch (bar) {
    case 0:
      // Any write of 0x04 acknowledges the board's interrupt.
      if (offset == 0x04) latched_ = false;
      if (offset / 4 < 6) bridge_[offset / 4] = value;
      return;
    case 1:
      if (offset == 0x000) {
        lastHostAccess_ = std::chrono::steady_clock::now();
        // Pending bits are cleared by writing ones, while boot bits simply follow the value. From
        // 0x0909, writing 0x0101 leaves 0x0909, and writing 0x0808 leaves 0, which also ends
        // program loading.
        control_ = uint16_t((control_ & kPending & ~value) | (value & kBootBits));
      } else if (offset == 0x800) {
        HostWrite(uint16_t(value));
      } else if (offset == 0x1000) {
        address_ = uint16_t(value);
      }
      return;
    case 2: {
      const unsigned line = offset / 8;
      if (line < lines_ && offset % 8 == 0) {
        framerAddress_[line] = uint8_t(value);
      } else if (line < lines_ && offset % 8 == 4) {
        framers_[line].Write(framerAddress_[line], uint8_t(value));
      } else if (offset == 0x80) {
        boardControl_ = uint16_t(value);
      } else if (offset == 0x84) {
        clockSource_ = uint16_t(value);
        // At most one framer is loop timed; a source number that is not a line leaves none so.
        for (unsigned i = 0; i < lines_; ++i) framers_[i].SetLoopTimed(i == clockSource_);
      }
      return;
    }
    default:
      return;
  }
}

uint16_t SimVelmora::HostRead() {
  lastHostAccess_ = std::chrono::steady_clock::now();
  const uint16_t value = memory_[address_];
  ++address_;
  return value;
}

void SimVelmora::HostWrite(uint16_t value) {
  lastHostAccess_ = std::chrono::steady_clock::now();
  // Writes advance the address before the access, HostRead after it. With the address at 0x7F a
  // read returns word 0x7F, but a write lands in 0x80, so the host sets one less than its first
  // target.
  ++address_;
  const uint16_t at = address_;
  if (at >= kCrossbar && at < kCrossbar + kCrossbarPositions) {
    ++crossbarWrites_;
    const uint16_t was = memory_[at];
    memory_[at] = stuck_ >= 0 ? uint16_t(stuck_) : value;
    // A DSP channel joined to another slot starts empty: what it held for
    // its previous slot is not sent to, nor heard from, the new one.
    const unsigned position = at - kCrossbar;
    // Compared with what was really stored, so rewriting the same entry, or a stuck value that
    // changes nothing, keeps the queued bytes.
    if (position >= kFirstDspPosition && position < kFirstDspPosition + kDspChannels && memory_[at] != was) {
      streams_->rx[position - kFirstDspPosition].clear();
      streams_->tx[position - kFirstDspPosition].clear();
    }
    return;
  }
  memory_[at] = value;
  const uint16_t sendArea = uint16_t(memory_[kBlockPointer] + 0x1000);
  if (running_ && at >= sendArea && at < sendArea + 8 * kDspChannels) ++wordsForNextBlock_;
  if (!(control_ & kBootBits)) return;
  if (at >= kProgramStart && at < kProgramStart + kProgramWords) ++programWords_;
  // The start word counts only once enough program words were written in boot mode; an earlier one
  // is ignored and has to be written again. The block pointer is set here so that the host can
  // find its first send area.
  if (at == kStartWord && value == kProgramStart && programWords_ >= kProgramWords && !running_) {
    running_ = true;
    memory_[kBlockPointer] = kBlockA;
  }
}

// ---------------------------------------------------------------------------
// The DSP's frames

void SimVelmora::DspFrameTx(unsigned line, uint8_t* slots, size_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return;
  Streams& streams = *streams_;
  const E1Framing framing = framers_[line].Framing();
  for (size_t index = 0; index < count && index < 32; ++index) {
    // The crossbar names the framer's time slots; the frame holds a T1
    // line's channels from slot 1 on.
    const size_t slot = IsT1(framing) ? index + 1 : index;
    const uint16_t entry = memory_[kCrossbar + line * 32 + slot];
    if (entry >= kFirstDspPosition && entry < kCrossbarPositions) {
      std::deque<uint8_t>& tx = streams.tx[entry - kFirstDspPosition];
      // With nothing queued, the slot keeps what the caller had in it.
      if (!tx.empty()) {
        slots[index] = tx.front();
        tx.pop_front();
      }
    } else if (entry == kCadencePosition) {
      // A tone of 500 Hz in A-law, coarse: what matters is that it is not silence.
      static constexpr uint8_t kTone[16] = {0xD5, 0xA5, 0xB5, 0xBD, 0xB5, 0xA5, 0xD5, 0x25,
                                            0x35, 0x3D, 0x35, 0x25, 0xD5, 0xA5, 0xB5, 0xBD};
      slots[index] = kTone[cadence_++ & 15];
    }
  }
}

void SimVelmora::DspFrameRx(unsigned line, const uint8_t* slots, size_t count) {
  bool raise = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!running_) return;
    Streams& streams = *streams_;
    const E1Framing framing = framers_[line].Framing();
    for (size_t n = 0; n < kDspChannels; ++n) {
      const uint16_t entry = memory_[kCrossbar + kFirstDspPosition + n];
      if (entry < line * 32 || entry >= line * 32 + 32 || entry >= 64) continue;
      const int at = FrameIndexOfSlot(framing, int(entry - line * 32));
      if (at < 0 || size_t(at) >= count) continue;
      std::deque<uint8_t>& rx = streams.rx[n];
      rx.push_back(slots[at]);
      // A full stream loses its oldest byte, so a late reader gets recent data.
      if (rx.size() > kRingLimit) rx.pop_front();
    }
    // Line 0 paces the blocks (both lines run from one clock).
    if (line == 0 && ++phase_ == kFramesPerBlock) {
      phase_ = 0;
      BlockLocked();
      raise = true;
    }
  }
  if (raise) RaiseInterrupt();
}

// Takes the send area of the old block, 0x1000 above its base, into the transmit streams, then
// writes received bytes into the other block. The pointer moves and the pending bits are set only
// after both are finished, so the host is pointed at complete data. Words hold the earlier byte
// low: 0x1234 sends 0x34 and then 0x12.
void SimVelmora::BlockLocked() {
  Streams& streams = *streams_;
  const uint16_t old = memory_[kBlockPointer];
  for (size_t n = 0; n < kDspChannels; ++n) {
    std::deque<uint8_t>& tx = streams.tx[n];
    for (size_t w = 0; w < 8; ++w) {
      const uint16_t word = memory_[uint16_t(old + 0x1000 + 8 * n + w)];
      tx.push_back(uint8_t(word));
      tx.push_back(uint8_t(word >> 8));
    }
    while (tx.size() > kRingLimit) tx.pop_front();
  }
  const uint16_t next = old == kBlockA ? kBlockB : kBlockA;
  for (size_t n = 0; n < kDspChannels; ++n) {
    std::deque<uint8_t>& rx = streams.rx[n];
    uint8_t bytes[16];
    for (uint8_t& b : bytes) {
      if (rx.empty()) {
        // A stream that runs dry is padded with 0xFF to a full 16 bytes.
        b = 0xFF;
      } else {
        b = rx.front();
        rx.pop_front();
      }
    }
    for (size_t w = 0; w < 8; ++w)
      memory_[uint16_t(next + 8 * n + w)] = uint16_t(bytes[2 * w] | bytes[2 * w + 1] << 8);
    // What was sent is gone: a block the host leaves alone sends nothing twice.
    for (size_t w = 0; w < 8; ++w) memory_[uint16_t(old + 0x1000 + 8 * n + w)] = 0xFFFF;
  }
  memory_[kBlockPointer] = next;
  wordsForNextBlock_ = 0;
  control_ |= kPending;
  ++blocks_;
}

// ---------------------------------------------------------------------------
// Configuration space: EEPROM state and pins

bool SimVelmora::ReadConfig(uint32_t offset, uint8_t* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (offset) {
    case 0x4D:
      *value = eepromState_;
      return true;
    case 0x45: {
      // The host's level counts while it drives the data pin; otherwise the EEPROM's does.
      const bool data = (pinDir_ & 2) ? (pinOut_ & 2) != 0 : dataOut_;
      *value = data ? 2 : 0;
      return true;
    }
    case 0x46:
      *value = pinDir_;
      return true;
    case 0x47:
      *value = pinOut_;
      return true;
    default:
      return false;
  }
}

bool SimVelmora::WriteConfig(uint32_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset == 0x46) {
    pinDir_ = value;
  } else if (offset == 0x47) {
    pinOut_ = value;
  } else {
    return false;
  }
  // A direction write also matters, since releasing the data pin can change the level on the line.
  PinsChanged();
  return true;
}

// Follows the two-wire bus by comparing the pins with their last levels. Phase 0 is idle, 1 takes
// the device address, 2 the memory pointer, 4 bytes to store, and 3 sends bytes. The pointer
// survives a new start, so writing 0xA0 and 0x10, starting again and writing 0xA1 reads from
// eeprom_[0x10].
void SimVelmora::PinsChanged() {
  const bool clock = pinOut_ & 1;
  const bool data = (pinDir_ & 2) ? (pinOut_ & 2) != 0 : dataOut_;
  const bool lastClock = lastOut_ & 1;
  const bool lastData = (lastOut_ & 2) != 0;
  lastOut_ = uint8_t((clock ? 1 : 0) | (data ? 2 : 0));
  if (clock && lastClock && lastData && !data) {  // start
    i2cPhase_ = 1;
    i2cBit_ = 0;
    i2cShift_ = 0;
    dataOut_ = true;
    return;
  }
  if (clock && lastClock && !lastData && data) {  // stop
    i2cPhase_ = 0;
    dataOut_ = true;
    return;
  }
  if (i2cPhase_ == 0) return;
  if (clock && !lastClock) {
    // Rising clocks number the bits: 1 to 8 carry data, highest bit first, and 9 is the
    // acknowledge, low for yes.
    ++i2cBit_;
    if (i2cBit_ <= 8 && i2cPhase_ != 3) i2cShift_ = uint8_t(i2cShift_ << 1 | (data ? 1 : 0));
    if (i2cBit_ == 9 && i2cPhase_ == 3) i2cAck_ = !data;
    return;
  }
  if (!(!clock && lastClock)) return;
  // A falling clock: the device moves its data line.
  if (i2cPhase_ == 3) {
    // Bit 7 was already put out when the byte began, so the fall after clock 1 shows bit 6. After
    // clock 8 the line is released for the host's acknowledge, which decides whether another byte
    // follows.
    if (i2cBit_ < 8) {
      dataOut_ = (eeprom_[i2cPointer_] >> (7 - i2cBit_)) & 1;
    } else if (i2cBit_ == 8) {
      dataOut_ = true;
    } else {
      i2cBit_ = 0;
      if (i2cAck_) {
        ++i2cPointer_;
        dataOut_ = (eeprom_[i2cPointer_] >> 7) & 1;
      } else {
        i2cPhase_ = 0;
        dataOut_ = true;
      }
    }
    return;
  }
  if (i2cBit_ == 8) {
    dataOut_ = false;  // acknowledge
    return;
  }
  // Falls in the middle of a byte need nothing; the byte is acted on only after its ninth clock.
  if (i2cBit_ < 9) return;
  dataOut_ = true;
  i2cBit_ = 0;
  const uint8_t byte = i2cShift_;
  i2cShift_ = 0;
  switch (i2cPhase_) {
    case 1:
      if ((byte & 0xFE) != 0xA0) {
        i2cPhase_ = 0;
      } else if (byte & 1) {
        i2cPhase_ = 3;
        // The first bit has to be on the line now, because the host samples it at the next rising
        // clock.
        dataOut_ = (eeprom_[i2cPointer_] >> 7) & 1;
      } else {
        i2cPhase_ = 2;
      }
      break;
    case 2:
      i2cPointer_ = byte;
      i2cPhase_ = 4;
      break;
    case 4:
      eeprom_[i2cPointer_++] = byte;
      break;
    default:
      break;
  }
}

}  // namespace platform::sim
