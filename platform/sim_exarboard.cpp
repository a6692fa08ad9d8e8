/*
 * Decodes the DSP's external memory accesses and pin writes into calls on the framer chip, the LED
 * and clock registers and the CPLD's TAP. In the other direction, bus hooks hand the frames of
 * each channel in use to LineFrameTx and LineFrameRx. Framer accesses go past mutex_, which guards
 * the LED, clock and counter fields.
 */
#include "platform/sim_exarboard.h"

namespace platform::sim {

namespace {

constexpr uint32_t kFramerWindow = 0x01400000;
constexpr uint32_t kFramerEcho = 0x00400000;
constexpr uint32_t kFramerSpan = 4 * 0x4000;
constexpr uint32_t kLedRegister = 0x02000000;
constexpr uint32_t kClockRegister = 0x02000004;
constexpr uint32_t kClockRecoverE1 = 32;
constexpr uint32_t kClockRecoverT1 = 40;

constexpr uint32_t kPinOutputs = 0x3E00;
constexpr uint32_t kPinTdo = 0x01;
constexpr uint32_t kPinTdi = 0x02;
constexpr uint32_t kPinTck = 0x04;
constexpr uint32_t kPinTms = 0x08;

// The table is its own inverse, and a two-line board uses framer channels 0 and 2.
constexpr unsigned kFramerChannelOfLine[4] = {0, 2, 1, 3};

}  // namespace

// A count other than 1 or 4 becomes 2.
SimExarBoard::SimExarBoard(unsigned lines) : lines_(lines == 1 || lines == 4 ? lines : 2) {
  SetProgramSize(kProgramPartOne, kProgramPartTwo);
  AttachExternal(this);
  AttachPins(this);
  for (unsigned line = 0; line < lines_; ++line) {
    const unsigned channel = kFramerChannelOfLine[line];
    SimExarChannel& framer = chip_.Channel(channel);
    framer.OnTransmitBus([this, channel](uint8_t* bus) { LineFrameTx(channel, bus, SimExarChannel::kBusSlots); });
    framer.OnReceiveBus(
        [this, channel](const uint8_t* bus) { LineFrameRx(channel, bus, SimExarChannel::kBusSlots); });
  }
}

SimExarChannel& SimExarBoard::LineChannel(unsigned line) { return chip_.Channel(kFramerChannelOfLine[line & 3]); }

uint32_t SimExarBoard::ReadExternal(uint32_t address) {
  // Registers lie four bytes apart: 0x01404400 is offset 0x4400, hence register 0x1100, which is
  // 0x100 of channel 1.
  if (address >= kFramerWindow && address < kFramerWindow + kFramerSpan)
    return chip_.Read(uint16_t((address - kFramerWindow) / 4));
  std::lock_guard<std::mutex> lock(mutex_);
  if (address >= kFramerEcho && address < kFramerEcho + kFramerSpan) {
    ++settlingReads_;
    return 0;
  }
  if (address == kLedRegister) return led_;
  if (address == kClockRegister) return clock_;
  return 0xFFFFFFFF;
}

void SimExarBoard::WriteExternal(uint32_t address, uint32_t value) {
  if (address >= kFramerWindow && address < kFramerWindow + kFramerSpan) {
    chip_.Write(uint16_t((address - kFramerWindow) / 4), uint8_t(value));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (address == kLedRegister) led_ = value;
  if (address == kClockRegister) SetClockRegisterLocked(value);
}

void SimExarBoard::SetClockRegisterLocked(uint32_t value) {
  // Runs with mutex_ held, which is not recursive, so SetLoopTimed must not lead back into a
  // method that locks it.
  clock_ = value;
  clockWrites_.push_back(value);
  // Both bases are multiples of 4, so the low two bits name the channel: 42 picks channel 2. A
  // value such as 36 lies outside both ranges and ends loop timing on all four channels.
  const bool recovers = (value >= kClockRecoverE1 && value < kClockRecoverE1 + 4) ||
                        (value >= kClockRecoverT1 && value < kClockRecoverT1 + 4);
  for (unsigned channel = 0; channel < SimExarChip::kChannels; ++channel)
    chip_.Channel(channel).SetLoopTimed(recovers && (value & 3) == channel);
}

void SimExarBoard::PinsWritten(uint32_t value) {
  // All five bits must be set, otherwise the TAP sees no pin change.
  if ((value & kPinOutputs) != kPinOutputs) return;
  tap_.Pins((value & kPinTck) != 0, (value & kPinTms) != 0, (value & kPinTdi) != 0);
}

uint32_t SimExarBoard::PinsRead(uint32_t written) { return (written & ~kPinTdo) | (tap_.Tdo() ? kPinTdo : 0); }

uint32_t SimExarBoard::LedRegister() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return led_;
}

uint32_t SimExarBoard::ClockRegister() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_;
}

std::vector<uint32_t> SimExarBoard::ClockWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clockWrites_;
}

uint64_t SimExarBoard::SettlingReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settlingReads_;
}

}  // namespace platform::sim
