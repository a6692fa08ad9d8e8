/*
 * Models the card's port window and the line chip behind it, driven from two sides under one
 * shared mutex. The host enters through ReadBar and WriteBar, which split an access into port
 * bytes and then into direct or indirect chip registers. The S0 bus enters through Link: a tick
 * drains the transmit FIFO, sends a frame once its announced length is complete and steps the DMA
 * rings, while received frames queue until the host reads them. Both sides set flags that
 * UpdateInterruptLocked merges into one interrupt. Connect has to come before any line traffic.
 */
#include "platform/sim_tj300.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {

namespace {

constexpr uint32_t kWindow = 0xC0;
constexpr uint8_t kAuxInterrupt = 0x20;
constexpr uint8_t kHalves = 0x0C;
constexpr unsigned kRingWords = 256;
// Bytes the transmitter takes from its FIFO per frame of the bus.
constexpr size_t kDrainPerTick = 1;

// HDLC check sequence: CRC-16 with the reflected polynomial 0x8408, started at 0xFFFF and
// complemented, so an empty input gives 0x0000.
uint16_t Fcs(const uint8_t* data, size_t length) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    fcs ^= data[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  return uint16_t(~fcs);
}

}  // namespace

// The chip methods called here take no lock of their own, so they count on the shared S0 mutex
// being held during the callback.
class SimTj300::Link : public S0Client {
 public:
  explicit Link(SimTj300* chip) : chip_(chip) {}
  void OnS0Tick() override { chip_->OnTickLocked(); }
  bool S0Waiting() const override { return chip_->WaitingLocked(); }
  void OnS0State(uint8_t state) override { chip_->OnStateLocked(state); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override { chip_->OnFrameLocked(data, length, good); }
  void OnS0FrameSent() override { chip_->OnFrameSentLocked(); }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override { chip_->OnOctetsLocked(tx, rx); }

 private:
  SimTj300* chip_;
};

SimTj300::SimTj300() : link_(std::make_unique<Link>(this)) {}

SimTj300::~SimTj300() = default;

void SimTj300::SetFunction(SimPciFunction* function) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  function_ = function;
}

void SimTj300::Connect(S0Bus* bus) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (end_) return;
  if (!bus) {
    ownBus_ = std::make_unique<S0Bus>();
    bus = ownBus_.get();
  }
  // link_ is declared before ownBus_ and so destroyed after it; the card's own bus never outlives
  // the client it calls.
  end_ = bus->AddEnd(S0Role::kTerminal, link_.get());
  if (end_) end_->Load(0);
}

S0End* SimTj300::End() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return end_;
}

void SimTj300::OnInterrupt(std::function<void()> raise) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  raise_ = std::move(raise);
}

bool SimTj300::InterruptAsserted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return asserted_;
}

void SimTj300::RecordWrites(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  recording_ = on;
}
std::vector<SimTj300::Write> SimTj300::Writes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return writes_;
}
void SimTj300::ClearWrites() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  writes_.clear();
}
uint8_t SimTj300::Indirect(uint8_t reg) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return regs_[reg];
}
uint8_t SimTj300::Port(uint8_t offset) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return offset < sizeof ports_ ? ports_[offset] : 0;
}
uint32_t SimTj300::Ring(unsigned index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return rings_[index % 8];
}
bool SimTj300::DmaRunning() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ports_[1] == 1;
}
uint64_t SimTj300::FramesSent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return framesSent_;
}
void SimTj300::StickTransmitError(bool stuck) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  txErrorStuck_ = stuck;
}
uint8_t SimTj300::LineSending(unsigned n) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return n == 1 || n == 2 ? lineTx_[n - 1] : 0xFF;
}

// ---------------------------------------------------------------------------
// Bus access

uint32_t SimTj300::ReadBar(unsigned, uint32_t offset, unsigned width) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset >= 0x08 && offset < 0x28 && width == 4) return rings_[(offset - 0x08) / 4];
  uint32_t value = 0;
  // Lowest port first. Only every fourth port of the chip window decodes, so a 4-byte read at 0xC4
  // takes one indirect byte, moves the address once and returns 0xFF in the upper three bytes.
  for (unsigned i = 0; i < width; ++i) value |= uint32_t(ReadPortLocked(offset + i)) << (8 * i);
  return value;
}

void SimTj300::WriteBar(unsigned, uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset >= 0x08 && offset < 0x28 && width == 4 && offset % 4 == 0) {
    rings_[(offset - 0x08) / 4] = value;
    return;
  }
  for (unsigned i = 0; i < width; ++i) WritePortLocked(offset + i, uint8_t(value >> (8 * i)));
}

uint8_t SimTj300::ReadPortLocked(uint32_t offset) {
  if (offset >= kWindow && offset < kWindow + 32 && (offset - kWindow) % 4 == 0) {
    const uint8_t reg = uint8_t((offset - kWindow) / 4);
    // The data port of the indirect registers is direct register 1.
    if (reg == 1) {
      const uint8_t value = ReadIndirectLocked(address_);
      address_ = uint8_t(address_ + 1);
      return value;
    }
    return ReadDirectLocked(reg);
  }
  switch (offset) {
    case 0x06: return dmaStatus_;
    case 0x07: return lineIrq_ ? uint8_t(~kAuxInterrupt) : 0xFF;
    default: return offset < sizeof ports_ ? ports_[offset] : 0xFF;
  }
}

void SimTj300::WritePortLocked(uint32_t offset, uint8_t value) {
  if (offset >= kWindow && offset < kWindow + 32 && (offset - kWindow) % 4 == 0) {
    const uint8_t reg = uint8_t((offset - kWindow) / 4);
    if (reg == 0) {
      // An address write opens a new sequence; its start and index later tell whether the frame
      // length was written as a pair.
      address_ = sequenceStart_ = value;
      sequenceIndex_ = 0;
    } else if (reg == 1) {
      WriteIndirectLocked(address_, value);
      address_ = uint8_t(address_ + 1);
      ++sequenceIndex_;
    } else {
      WriteDirectLocked(reg, value);
    }
    return;
  }
  if (offset >= sizeof ports_) return;
  switch (offset) {
    case 0x00:
      ports_[0] = value;
      if (value == 7) ResetLocked();
      return;
    case 0x01:
      // The rings rewind only on the change from stopped to running; writing 1 again leaves a
      // running transfer where it is.
      if (value == 1 && ports_[1] != 1) position_ = 0;
      ports_[1] = value;
      return;
    case 0x06:
      // Ones written clear their bits: with 0x0C set, writing 0x04 leaves 0x08. An unmasked bit
      // left over keeps the interrupt asserted without raising it again.
      dmaStatus_ = uint8_t(dmaStatus_ & ~value);
      UpdateInterruptLocked(false);
      return;
    case 0x04:
    case 0x05:
      ports_[offset] = value;
      UpdateInterruptLocked(true);
      return;
    default: ports_[offset] = value; return;
  }
}

uint8_t SimTj300::ReadDirectLocked(uint8_t reg) {
  switch (reg) {
    case 0: {
      const uint8_t status = lineIrq_ ? 0x01 : 0x00;
      lineIrq_ = false;
      UpdateInterruptLocked(false);
      return status;
    }
    case 2: {
      const uint8_t status = txDone_ ? 0xC0 : 0x00;
      txDone_ = false;
      return status;
    }
    case 3: return txErrorStuck_ ? 0x04 : 0x00;
    case 4: {
      // frameEnd_ describes only the byte read last, so the host has to check register 7 before it
      // takes another byte.
      frameEnd_ = false;
      if (rxBytes_.empty()) return 0xFF;
      // Reading never runs into the next frame before its end was seen.
      const uint8_t byte = rxBytes_.front();
      rxBytes_.pop_front();
      // Ends are counted from the front of the queue, so they all move down with each byte taken.
      // Stored frames of 4 and 6 bytes give ends 4 and 10; after four reads these are 0 and 6, and
      // the first frame is over.
      for (size_t& end : rxEnds_) --end;
      if (!rxEnds_.empty() && rxEnds_.front() == 0) {
        rxEnds_.pop_front();
        frameEnd_ = true;
      }
      return byte;
    }
    case 7: {
      uint8_t status = 0;
      if (frameEnd_) status |= 0x01;
      if (!rxBytes_.empty()) status |= 0x02;
      if (txFifo_.size() < kTxFifo) status |= 0x10;
      return status;
    }
    default: return 0;
  }
}

void SimTj300::WriteDirectLocked(uint8_t reg, uint8_t value) {
  if (reg != 4) return;
  if (txFifo_.size() < kTxFifo) txFifo_.push_back(value);
}

uint8_t SimTj300::ReadIndirectLocked(uint8_t reg) {
  switch (reg) {
    case 0x89:
    case 0x8A:
      frameEnd_ = false;
      return 0x00;
    case 0xA1: {
      const uint8_t state = end_ ? end_->State() : 0;
      return state >= 3 && state <= 8 ? uint8_t(state - 2) : 0;
    }
    default: return regs_[reg];
  }
}

void SimTj300::WriteIndirectLocked(uint8_t reg, uint8_t value) {
  if (recording_) writes_.push_back({reg, value});
  regs_[reg] = value;
  switch (reg) {
    case 0x21:
      if (value & 0x80) {
        txFifo_.clear();
        assembling_.clear();
        txLength_ = 0;
        txDone_ = false;
      }
      return;
    case 0x86:
      // The length is a pair written from 0x85, low byte first.
      if (sequenceStart_ == 0x85 && sequenceIndex_ == 1) {
        txLength_ = size_t(regs_[0x85]) | size_t(value) << 8;
      }
      return;
    case 0xA3:
      if (!end_) return;
      // The first command with 0x40 releases the transceiver, before any activation. It then stays
      // running until ResetLocked, and bit 0x10 of each later write chooses between activating and
      // deactivating.
      if (!running_ && (value & 0x40)) {
        running_ = true;
        end_->Release();
      }
      if (!running_) return;
      if (value & 0x10) {
        end_->Activate();
      } else {
        end_->Deactivate();
      }
      return;
    default: return;
  }
}

// Ring addresses and interrupt masks survive a reset. The interrupt is worked out last because it
// depends on the flags cleared above it.
void SimTj300::ResetLocked() {
  ports_[1] = 0;
  dmaStatus_ = 0;
  position_ = 0;
  std::memset(regs_, 0, sizeof regs_);
  lineIrq_ = false;
  running_ = false;
  txFifo_.clear();
  assembling_.clear();
  txLength_ = 0;
  txDone_ = false;
  rxBytes_.clear();
  rxEnds_.clear();
  frameEnd_ = false;
  lineTx_[0] = lineTx_[1] = 0xFF;
  if (end_) end_->Load(0);
  UpdateInterruptLocked(false);
}

// The level is the OR of two sources, each under its own mask. It is raised when the level rises,
// or again while it is high if the caller reports a fresh event. The callback runs with the
// recursive mutex held, so it may call back in on the same thread.
void SimTj300::UpdateInterruptLocked(bool fresh) {
  const bool pending = (lineIrq_ && (ports_[5] & kAuxInterrupt)) || (dmaStatus_ & ports_[4] & kHalves) != 0;
  const bool rise = pending && (!asserted_ || fresh);
  asserted_ = pending;
  if (!rise) return;
  if (raise_) {
    raise_();
  } else if (function_) {
    function_->RaiseInterrupt();
  }
}

void SimTj300::LineInterruptLocked() {
  lineIrq_ = true;
  UpdateInterruptLocked(true);
}

// ---------------------------------------------------------------------------
// The line's side

bool SimTj300::WaitingLocked() const { return ports_[1] == 1 && (dmaStatus_ & ports_[4] & kHalves) != 0; }

// Gives the line channel (1 or 2) for a ring byte, or 0 for none. Path 0 with 0x61 in register
// 0x41 gives channel 1, provided bit 0 of 0xA3 connects it.
unsigned SimTj300::RouteLocked(unsigned path) const {
  const uint8_t code = regs_[0x41 + path];
  if (!(code & 0x40)) return 0;
  const unsigned n = code & 0x03;
  if (n != 1 && n != 2) return 0;
  return (regs_[0xA3] & (1u << (n - 1))) ? n : 0;
}

void SimTj300::OnTickLocked() {
  // The transmitter takes bytes off its FIFO as the line sends them; with
  // the announced length complete the frame goes out.
  for (size_t i = 0; i < kDrainPerTick && !txFifo_.empty(); ++i) {
    assembling_.push_back(txFifo_.front());
    txFifo_.pop_front();
    // Fires only on the step from 33 bytes to 32, so a FIFO never filled past half causes no
    // refill interrupt.
    if (txFifo_.size() == kTxFifo / 2) LineInterruptLocked();
  }
  // Checked after the drain, so a frame leaves on the tick that takes its last byte. Bytes past
  // the length stay for the next frame, which needs its own length written.
  if (txLength_ && assembling_.size() >= txLength_) {
    if (end_) end_->SendFrame(assembling_.data(), txLength_);
    ++framesOnWire_;
    assembling_.erase(assembling_.begin(), assembling_.begin() + long(txLength_));
    txLength_ = 0;
  }
  if (ports_[1] == 1) DmaStepLocked();
}

// Moves one 4-byte word each way; bytes 0 and 1 belong to the two paths. At position 5 both rings
// are accessed at base + 20. A path without a route records 0xFF, and a failed read sends 0xFF.
void SimTj300::DmaStepLocked() {
  uint8_t out[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t in[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const bool read = function_ && function_->DmaRead(rings_[0] + 4 * position_, out, 4);
  // The loop is applied after the routes and so overrides them: each channel sends what the other
  // received last, without passing through the rings.
  const bool loop = regs_[0x41] == 0x12 && (regs_[0xA3] & 3) == 3;
  for (unsigned path = 0; path < 2; ++path) {
    const unsigned n = RouteLocked(path);
    if (!n) continue;
    lineTx_[n - 1] = read ? out[path] : 0xFF;
    in[path] = lineRx_[n - 1];
  }
  if (loop) {
    lineTx_[0] = lineRx_[1];
    lineTx_[1] = lineRx_[0];
  }
  if (function_) function_->DmaWrite(rings_[4] + 4 * position_, in, 4);
  // Words 0 to 127 finished set 0x04; words 128 to 255 finished set 0x08 and wrap the position to
  // 0.
  if (++position_ == kRingWords / 2) {
    dmaStatus_ |= 0x04;
    UpdateInterruptLocked(true);
  } else if (position_ == kRingWords) {
    position_ = 0;
    dmaStatus_ |= 0x08;
    UpdateInterruptLocked(true);
  }
}

void SimTj300::OnStateLocked(uint8_t) { LineInterruptLocked(); }

void SimTj300::OnFrameLocked(const uint8_t* data, size_t length, bool good) {
  if (rxBytes_.size() + length + 2 > kRxFifo) return;  // overflow: the frame is lost
  // A bad frame gets one flipped check bit, so the host's own check fails. The low byte is stored
  // first, in HDLC order.
  const uint16_t fcs = uint16_t(Fcs(data, length) ^ (good ? 0 : 1));
  rxBytes_.insert(rxBytes_.end(), data, data + length);
  rxBytes_.push_back(uint8_t(fcs));
  rxBytes_.push_back(uint8_t(fcs >> 8));
  rxEnds_.push_back(rxBytes_.size());
  LineInterruptLocked();
}

void SimTj300::OnFrameSentLocked() {
  if (framesOnWire_ == 0) return;
  --framesOnWire_;
  ++framesSent_;
  txDone_ = true;
  LineInterruptLocked();
}

void SimTj300::OnOctetsLocked(uint8_t tx[2], const uint8_t rx[2]) {
  for (unsigned n = 0; n < 2; ++n) {
    lineRx_[n] = rx[n];
    // A channel that is not connected leaves the caller's octet untouched, though its received
    // octet is still kept.
    if (regs_[0xA3] & (1u << n)) tx[n] = lineTx_[n];
  }
}

}  // namespace platform::sim
