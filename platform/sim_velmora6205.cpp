/*
 * Four framer channels and an LED register answer the DSP's external memory accesses. A framer
 * access takes two steps: a read in the select space stores the register number, and an access in
 * the data space goes through only when it names that same number. Time slots pass between the
 * framers and the inherited DSP model through the callbacks set in the constructor. boardMutex_
 * guards the state shared with the test hooks.
 */
#include "platform/sim_velmora6205.h"

namespace platform::sim {

namespace {

constexpr uint32_t kLedRegister = 0x00400000;
constexpr uint32_t kFramerData = 0x01400000;
constexpr uint32_t kFramerSelect = 0x02000000;
constexpr uint32_t kFramerRegisters = 0x400;  // four channels of 256
constexpr uint32_t kVersion = 0x4A;
constexpr uint32_t kGpc1 = 0x85;

// The space ends before base + 0x1000, so a register number stays below 0x400 and its bits 8-9 fit
// the index into framers_.
bool InSpace(uint32_t address, uint32_t base) { return address >= base && address < base + 4 * kFramerRegisters; }

}  // namespace

SimVelmora6205::SimVelmora6205() {
  AttachExternal(this);
  SetProgramSize(1400, 192);
  for (unsigned channel = 0; channel < kFramerChannels; ++channel) {
    framers_[channel].OnTransmitSlots([this, channel](uint8_t* slots, size_t count) { LineFrameTx(channel, slots, count); });
    framers_[channel].OnReceiveSlots(
        [this, channel](const uint8_t* slots, size_t count) { LineFrameRx(channel, slots, count); });
  }
}

void SimVelmora6205::SetVersion(uint8_t version) {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  version_ = version;
}

uint32_t SimVelmora6205::LedRegister() const {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  return led_;
}

std::vector<uint32_t> SimVelmora6205::LedWrites() const {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  return ledWrites_;
}

uint32_t SimVelmora6205::UnselectedAccesses() const {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  return unselected_;
}

int SimVelmora6205::ClockLine() const {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  return clockLine_;
}

bool SimVelmora6205::Selected(uint32_t address, uint32_t* reg) {
  *reg = (address - kFramerData) / 4;
  // The selection stays until the next select read, so one select serves a read and the write that
  // follows it.
  if (*reg == selected_) return true;
  ++unselected_;
  return false;
}

uint32_t SimVelmora6205::ReadExternal(uint32_t address) {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  if (InSpace(address, kFramerSelect)) {
    selected_ = (address - kFramerSelect) / 4;
    return 0xFFFFFFFF;
  }
  uint32_t reg;
  if (InSpace(address, kFramerData) && Selected(address, &reg)) {
    if ((reg & 0xFF) == kVersion) return version_;
    return framers_[reg >> 8].Read(uint8_t(reg));
  }
  if (address == kLedRegister) return led_;
  return 0xFFFFFFFF;
}

void SimVelmora6205::WriteExternal(uint32_t address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(boardMutex_);
  if (address == kLedRegister) {
    led_ = value;
    if (ledWrites_.size() < 4096) ledWrites_.push_back(value);
    return;
  }
  uint32_t reg;
  if (!InSpace(address, kFramerData) || !Selected(address, &reg)) return;
  framers_[reg >> 8].Write(uint8_t(reg), uint8_t(value));
  // The whole number is compared, so 0x185 (channel 1) leaves the clock alone. Value 0x82 makes
  // channel 2 loop timed and the others not; without bit 7 the choice stays as it was.
  if (reg == kGpc1 && (value & 0x80)) {
    clockLine_ = int(value & 3);
    for (unsigned channel = 0; channel < kFramerChannels; ++channel)
      framers_[channel].SetLoopTimed(int(channel) == clockLine_);
  }
}

}  // namespace platform::sim
