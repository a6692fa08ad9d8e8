#include "platform/sim_velmoras0.h"

#include <algorithm>

namespace platform::sim {
namespace {

constexpr uint16_t kProgramStart = 0x0080;
constexpr uint16_t kStartWord = 0x007F;
constexpr uint16_t kBlockBase = 0x2780;
constexpr uint16_t kBases[2] = {0x3000, 0x3200};
constexpr uint16_t kPending = 0x0808;
constexpr uint16_t kPortBlocks = 0x2800;
constexpr uint16_t kRing = 17;
constexpr uint16_t kRingIndex = 26;

}  // namespace

// A 24C02-like device at 0xA0 on two pins, read side only: start, the
// device address, the word address, a repeated start, 0xA1, then bytes
// until the host refuses one and stops.
struct SimVelmoraS0::Eeprom {
  uint8_t bytes[256] = {};
  bool scl = true, sda = true;
  int bit = 0;  // -1 right after a start
  uint8_t shift = 0;
  enum Phase { kIdle, kDevice, kWord, kRead } phase = kIdle;
  uint8_t pointer = 0;

  // The device drives data bits while read, and the acknowledge of a
  // byte it received; else the line floats high.
  bool Output() const {
    if (phase == kRead) return bit >= 0 && bit < 8 ? (bytes[pointer] >> (7 - bit)) & 1 : true;
    return !(bit == 8 && phase != kIdle);
  }

  void Lines(bool newScl, bool newSda) {
    if (scl && newScl && sda != newSda) {  // data moves while the clock is high
      phase = newSda ? kIdle : kDevice;
      bit = -1;
      shift = 0;
    } else if (!scl && newScl && bit >= 0 && bit < 8 && phase != kRead) {
      shift = uint8_t(shift << 1 | newSda);
    } else if (scl && !newScl && phase != kIdle && ++bit == 9) {
      bit = 0;
      ByteDone();
    }
    scl = newScl;
    sda = newSda;
  }

  void ByteDone() {
    if (phase == kDevice) phase = shift == 0xA1 ? kRead : shift == 0xA0 ? kWord : kIdle;
    else if (phase == kWord) { pointer = shift; phase = kIdle; }
    else if (phase == kRead) ++pointer;
    shift = 0;
  }
};

SimVelmoraS0::SimVelmoraS0(unsigned ports) : ports_(ports), memory_(kMemoryWords, 0), eeprom_(new Eeprom) {
  config_[0x4D] = 0x80;
  config_[0x47] = 3;
}

SimVelmoraS0::~SimVelmoraS0() = default;

PciIdentity SimVelmoraS0::Identity(uint32_t subsystem) {
  return {0x104C, 0xAC60, uint16_t(subsystem >> 16), uint16_t(subsystem), 0x020400, 0x01};
}

std::vector<BarLayout> SimVelmoraS0::Bars() { return {BarLayout{false, 64}, BarLayout{false, 8192}}; }

void SimVelmoraS0::SetEepromState(uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  config_[0x4D] = value;
}

void SimVelmoraS0::SetEeprom(size_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset < sizeof eeprom_->bytes) eeprom_->bytes[offset] = value;
}

void SimVelmoraS0::StickBlockBase(int value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stuckBase_ = value;
}

uint16_t SimVelmoraS0::Memory(uint16_t address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return memory_[address % kMemoryWords];
}

void SimVelmoraS0::SetMemory(uint16_t address, uint16_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  memory_[address % kMemoryWords] = value;
}

bool SimVelmoraS0::DspRunning() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return running_;
}

std::vector<std::string> SimVelmoraS0::BootSteps() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return steps_;
}

std::vector<uint16_t> SimVelmoraS0::Commands(unsigned port) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint16_t block = uint16_t(kPortBlocks + 0x100 * port);
  std::vector<uint16_t> words;
  const uint16_t count = memory_[block + kRingIndex];
  // The ring holds the last four.
  for (uint16_t i = count > 4 ? uint16_t(count - 4) : 0; i < count; ++i) words.push_back(memory_[block + kRing + (i & 3)]);
  return words;
}

uint32_t SimVelmoraS0::ControlWrite(uint32_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return offset / 4 < 6 ? controlWritten_[offset / 4] : 0;
}

uint64_t SimVelmoraS0::Blocks() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return blocks_;
}

void SimVelmoraS0::Raise() {
  hostControl_ |= kPending;
  control_[0] |= 1;
  control_[1] |= 1;
  if (function_) function_->RaiseInterrupt();
}

void SimVelmoraS0::SwitchBlock() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!running_) return;
  if (stuckBase_ < 0) memory_[kBlockBase] = memory_[kBlockBase] == kBases[0] ? kBases[1] : kBases[0];
  ++blocks_;
  Raise();
}

void SimVelmoraS0::Signal() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (running_) Raise();
}

// ---- host port -------------------------------------------------------------------

uint16_t SimVelmoraS0::HostRead() { return memory_[address_++ % kMemoryWords]; }

void SimVelmoraS0::HostWrite(uint16_t value) {
  const uint16_t address = uint16_t(++address_ % kMemoryWords);
  memory_[address] = value;
  if (!booting_) return;
  if (address >= kProgramStart && address < kProgramStart + kProgramWords) {
    if (programWords_++ == 0) steps_.push_back("program");
  } else if (address == kStartWord && value == kProgramStart) {
    steps_.push_back("start");
    booting_ = false;
    running_ = programWords_ == kProgramWords;
    if (running_) memory_[kBlockBase] = stuckBase_ >= 0 ? uint16_t(stuckBase_) : kBases[0];
  }
}

uint32_t SimVelmoraS0::ReadBar(unsigned bar, uint32_t offset, unsigned) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar == 0) return offset / 4 < 6 ? control_[offset / 4] : 0;
  switch (offset) {
    case 0x000: return hostControl_;
    case 0x800: return HostRead();
    case 0x1000: return address_;
    default: return 0;
  }
}

void SimVelmoraS0::WriteBar(unsigned bar, uint32_t offset, unsigned, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (bar == 0) {
    if (offset / 4 >= 6) return;
    controlWritten_[offset / 4] = value;
    if (offset == 0x04) control_[1] &= ~value;  // the latch's bits written back clear
    else if (offset == 0x10) control_[1] &= ~(1u << 30);
    else if (offset == 0x14) {
      if ((value & 1) && !(control_[5] & 1)) {
        steps_.push_back("reset");
        running_ = booting_ = false;
        programWords_ = 0;
      }
      control_[5] = value;
    }
    return;
  }
  switch (offset) {
    case 0x000:
      if (value == 0x0909) {
        hostControl_ = uint16_t(hostControl_ & ~kPending);
      } else if (value == 0x0101) {
        steps_.push_back("boot");
        booting_ = true;
        hostControl_ = uint16_t(value);
      }
      break;
    case 0x800: HostWrite(uint16_t(value)); break;
    case 0x1000: address_ = uint16_t(value); break;
    default: break;
  }
}

// ---- configuration bytes: EEPROM and JTAG pins ---------------------------------------

void SimVelmoraS0::PinsChanged() {
  const uint8_t out = config_[0x47], drive = config_[0x46];
  const bool sda = (drive & 2) ? (out & 2) != 0 : eeprom_->Output();
  eeprom_->Lines((drive & 1) ? (out & 1) != 0 : true, sda);
  if ((drive & 0x38) == 0x38) tap_.Pins(out & 0x08, out & 0x10, out & 0x20);
}

bool SimVelmoraS0::ReadConfig(uint32_t offset, uint8_t* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset == 0x45) {
    const bool sda = (config_[0x46] & 2) ? (config_[0x47] & 2) != 0 : eeprom_->Output();
    *value = uint8_t((sda ? 2 : 0) | (tap_.Tdo() ? 4 : 0));
    return true;
  }
  if (offset < 0x40) return false;  // the standard header is the bus's
  *value = config_[offset & 0xFF];
  return true;
}

bool SimVelmoraS0::WriteConfig(uint32_t offset, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset < 0x40) return false;
  if (offset == 0x4D || offset == 0x45) return true;  // read-only
  config_[offset & 0xFF] = value;
  if (offset == 0x46 || offset == 0x47) PinsChanged();
  return true;
}

}  // namespace platform::sim
