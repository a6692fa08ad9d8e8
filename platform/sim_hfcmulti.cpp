/*
 * Models an ISDN controller with several S0 ports behind a small bus window: a write at offset 4
 * selects a register, and offset 0 reads or writes it. The driver moves frames and octets through
 * numbered FIFOs, even for transmit and odd for receive, whose channel number ties them to a port.
 * The S0 buses call in through Link with ticks, states, frames and octets; these fill or drain
 * FIFOs and set status bits, which UpdateInterruptLocked turns into the interrupt. State is
 * guarded by mutex_, which methods ending in Locked expect to be held.
 */
#include "platform/sim_hfcmulti.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace platform::sim {

namespace {

constexpr uint16_t kLedLatch = 0x4000;
constexpr size_t kTransparentFifo = 511;  // a B FIFO holds at most this many bytes
constexpr size_t kHdlcFifo = 4096;        // bytes of frames an HDLC receive FIFO holds
// Of a long frame, this many bytes become readable per frame of the bus.
constexpr size_t kVisiblePerTick = 8;
// Counted with the check sequence and status byte, so 125 data bytes are the longest such frame.
constexpr size_t kWholeFrame = 128;  // frames up to this length appear at once

uint8_t Reversed(uint8_t value) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = uint8_t(out | ((value >> i) & 1) << (7 - i));
  return out;
}

}  // namespace

// One numbered FIFO. Channel numbers are 8 * port + 4 for D and 8 * port + 2 * b for B channels,
// plus 1 for receive: D receive of port 2 is 21. The initial 0xFF matches none of them. The
// `bytes` queue also holds the octets of a transparent transmit FIFO.
struct SimHfcMulti::Fifo {
  uint8_t channel = 0xFF;
  uint8_t hdlc = 0;
  uint8_t irq = 0;
  // Transmit: the frame being written, then the closed ones until they left.
  std::vector<uint8_t> writing;
  uint8_t framesClosed = 0;
  uint8_t framesSent = 0;
  // Receive (HDLC): readable bytes; where whole frames end (counted from
  // the start of `bytes`); the frames still arriving.
  std::deque<uint8_t> bytes;
  // Taking bytes from the front of `bytes` shifts these offsets, so they have to be lowered with
  // it.
  std::deque<size_t> ends;
  std::deque<std::vector<uint8_t>> arriving;
  size_t arrived = 0;  // of arriving.front()
  uint8_t framesRead = 0;
  uint16_t z2 = 0;  // bytes read so far (the read end)
  // Transparent transmit: the byte repeated while the FIFO is empty.
  uint8_t last = 0xFF;

  bool Hdlc() const { return (hdlc & 0x01) != 0; }
  // A FIFO switched off (HDLC setting without a data path) keeps its
  // channel number but is connected to nothing.
  bool Connected() const { return (hdlc & 0x0E) != 0; }
  // Empties the FIFO but keeps its channel, HDLC setting and interrupt enable.
  void Clear() {
    writing.clear();
    framesClosed = framesSent = framesRead = 0;
    bytes.clear();
    ends.clear();
    arriving.clear();
    arrived = 0;
    z2 = 0;
    last = 0xFF;
  }
};

struct SimHfcMulti::Port {
  S0End* end = nullptr;
  uint8_t control0 = 0;
  uint8_t control1 = 0;
  uint8_t control2 = 0;
  uint8_t control3 = 0;
  uint8_t state = 0;
};

// Passes a bus callback on with the port number added. It takes no lock, so the bus has to call
// with mutex_ held, and the chip must outlive the calls.
class SimHfcMulti::Link : public S0Client {
 public:
  Link(SimHfcMulti* chip, uint8_t port) : chip_(chip), port_(port) {}
  void OnS0Tick() override { chip_->OnTickLocked(port_); }
  bool S0Waiting() const override { return chip_->WaitingLocked(); }
  void OnS0State(uint8_t state) override { chip_->OnStateLocked(port_, state); }
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    chip_->OnFrameLocked(port_, data, length, good);
  }
  void OnS0FrameSent() override { chip_->OnFrameSentLocked(port_); }
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override { chip_->OnOctetsLocked(port_, tx, rx); }

 private:
  SimHfcMulti* chip_;
  uint8_t port_;
};

SimHfcMulti::SimHfcMulti() {
  std::memset(eeprom_, 0xFF, sizeof eeprom_);
  for (unsigned i = 0; i < kFifoSelects; ++i) fifos_.push_back(std::make_unique<Fifo>());
  for (unsigned p = 0; p < kPorts; ++p) {
    ports_.push_back(std::make_unique<Port>());
    links_.push_back(std::make_unique<Link>(this, uint8_t(p)));
  }
  resetTime_ = KeQueryInterruptTime();
}

SimHfcMulti::~SimHfcMulti() = default;

void SimHfcMulti::Connect(uint8_t port, S0Bus* bus, S0Role role) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (port >= kPorts) return;
  if (!bus) {
    ownBuses_.push_back(std::make_unique<S0Bus>());
    bus = ownBuses_.back().get();
  }
  ports_[port]->end = bus->AddEnd(role, links_[port].get());
  // The first port connected becomes the clock; OnTickLocked ignores the ticks of the others.
  if (clockPort_ < 0 && ports_[port]->end) clockPort_ = port;
}

S0End* SimHfcMulti::End(uint8_t port) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return port < kPorts ? ports_[port]->end : nullptr;
}

void SimHfcMulti::OnInterrupt(std::function<void()> raise) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  raise_ = std::move(raise);
}

bool SimHfcMulti::InterruptAsserted() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return asserted_;
}

void SimHfcMulti::Tick(uint32_t frames) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (uint32_t i = 0; i < frames; ++i) TickLocked();
}

void SimHfcMulti::RecordWrites(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  recording_ = on;
}
std::vector<SimHfcMulti::Write> SimHfcMulti::Writes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return writes_;
}
void SimHfcMulti::ClearWrites() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  writes_.clear();
}
void SimHfcMulti::StickBusy(bool stuck) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  busyStuck_ = stuck;
}
void SimHfcMulti::StopFrameCounter(bool stopped) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  counterStopped_ = stopped;
}
uint8_t SimHfcMulti::Leds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The latch is active low and mirrored: a latched 0xFE is reported as 0x80.
  return uint8_t(~Reversed(leds_));
}
std::vector<uint8_t> SimHfcMulti::Eeprom() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::vector<uint8_t>(eeprom_, eeprom_ + kEepromSize);
}
void SimHfcMulti::SetEeprom(const std::vector<uint8_t>& contents) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::memset(eeprom_, 0xFF, sizeof eeprom_);
  std::memcpy(eeprom_, contents.data(), std::min(contents.size(), kEepromSize));
}
std::vector<std::vector<uint8_t>> SimHfcMulti::EepromPages() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return eepromPages_;
}
uint64_t SimHfcMulti::Resets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resets_;
}

// Puts bytes straight into the FIFO, with no size limit, no frame end and no interrupt.
void SimHfcMulti::FeedFifo(uint8_t select, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Fifo& fifo = *fifos_[select % kFifoSelects];
  fifo.bytes.insert(fifo.bytes.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> SimHfcMulti::FifoContents(uint8_t select) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Fifo& fifo = *fifos_[select % kFifoSelects];
  return std::vector<uint8_t>(fifo.bytes.begin(), fifo.bytes.end());
}

// ---------------------------------------------------------------------------
// Bus access

uint32_t SimHfcMulti::ReadBar(unsigned, uint32_t offset, unsigned width) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // All ones in the width of the access: 0xFF for one byte, 0xFFFF for two.
  if (offset != 0) return 0xFFFFFFFF >> (32 - 8 * width);
  const uint8_t reg = uint8_t(selected_);
  if (reg == 0x80) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t(ReadFifoByteLocked()) << (8 * i);
    return value;
  }
  if (width == 1) return ReadRegLocked(reg);
  // Wider reads of a register pair (the counters) answer both halves.
  uint32_t value = 0;
  // Registers that clear on reading do so here too: two bytes from 0x11 also read and clear 0x12.
  for (unsigned i = 0; i < width; ++i) value |= uint32_t(ReadRegLocked(uint8_t(reg + i))) << (8 * i);
  return value;
}

void SimHfcMulti::WriteBar(unsigned, uint32_t offset, unsigned width, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (offset == 4) {
    // A value of 0x4005 sets the LEDs to 0x05 and leaves the selected register alone.
    if (value & kLedLatch) {
      leds_ = uint8_t(value);
    } else {
      selected_ = uint16_t(value & 0xFF);
    }
    return;
  }
  if (offset != 0 && offset != 1) return;
  const uint8_t reg = uint8_t(selected_);
  if (reg == 0x80 && offset == 0) {
    for (unsigned i = 0; i < width; ++i) WriteFifoByteLocked(uint8_t(value >> (8 * i)));
    return;
  }
  WriteRegLocked(reg, uint8_t(value));
}

uint16_t SimHfcMulti::Z2Locked(const Fifo& fifo) const { return fifo.z2; }

// Z1 minus Z2 is what the driver may read. A 10-byte frame is stored as 13 bytes, so the
// difference starts at 12 and is 0 once just the status byte remains. Frames behind it do not show
// until this one is released.
uint16_t SimHfcMulti::Z1Locked(const Fifo& fifo) const {
  if (!fifo.Hdlc()) return uint16_t(fifo.z2 + fifo.bytes.size());
  // The end of the frame being read: up to its status byte when it is whole,
  // else what has arrived of it.
  size_t readable = fifo.bytes.size();
  if (!fifo.ends.empty()) readable = fifo.ends.front() > 0 ? fifo.ends.front() - 1 : 0;
  return uint16_t(fifo.z2 + readable);
}

uint8_t SimHfcMulti::ReadRegLocked(uint8_t reg) {
  Fifo& fifo = *fifos_[fifoSelect_ % kFifoSelects];
  Port& port = *ports_[portSelect_ % kPorts];
  switch (reg) {
    case 0x04: return uint8_t(Z1Locked(fifo));
    case 0x05: return uint8_t(Z1Locked(fifo) >> 8);
    case 0x06: return uint8_t(Z2Locked(fifo));
    case 0x07: return uint8_t(Z2Locked(fifo) >> 8);
    case 0x0C:
      // 0x0C minus 0x0D is the number of whole frames waiting to be read or, for transmit, of
      // those closed but not yet sent.
      return (fifoSelect_ & 1) ? uint8_t(fifo.framesRead + fifo.ends.size()) : fifo.framesClosed;
    case 0x0D: return (fifoSelect_ & 1) ? fifo.framesRead : fifo.framesSent;
    case 0x10: {
      uint8_t overview = 0;
      for (int b = 0; b < 8; ++b) overview = uint8_t(overview | (fifoStatus_[b] ? 1 << b : 0));
      return overview;
    }
    case 0x11: {
      const uint8_t status = miscStatus_;
      miscStatus_ = 0;
      // The first read after a timer event leaves the exchange pending and the second ends it,
      // which lets WaitingLocked turn false.
      if (exchangePending_ && ++timerReads_ >= 2) exchangePending_ = false;
      // Passing false keeps causes that remain from calling raise_ again while the interrupt is
      // already asserted.
      UpdateInterruptLocked(false);
      return status;
    }
    case 0x12: {
      const uint8_t status = stateStatus_;
      stateStatus_ = 0;
      UpdateInterruptLocked(false);
      return status;
    }
    case 0x18: {
      if (counterStopped_) return 0;
      // Interrupt time runs in units of 100 ns, so this is milliseconds since the reset, wrapping
      // at 256.
      return uint8_t((KeQueryInterruptTime() - resetTime_) / 10000);
    }
    case 0x1C: {
      if (busyStuck_) return 0x01;
      if (busyReads_ == 0) return 0x00;
      --busyReads_;
      return 0x01;
    }
    case 0x1D:
      if (eepromMode_ == 0xB0) return eeprom_[eepromAddress_++ % kEepromSize];
      return 0xFF;
    case 0x1E: return eepromMode_ == 0xB0 ? 0x80 : 0x00;
    case 0x16: return chipId_ ? chipId_ : regs_[reg];
    case 0x30: return port.state;
    case 0x31: return port.control0;
    case 0x33: return port.control2;
    default:
      // The window starts at statusBase_, which OnPcm can move, and the registers handled above
      // win where it overlaps them. Reading a byte clears the status of its eight FIFOs.
      if (reg >= statusBase_ && reg < statusBase_ + 8) {
        const uint8_t status = fifoStatus_[reg - statusBase_];
        fifoStatus_[reg - statusBase_] = 0;
        UpdateInterruptLocked(false);
        return status;
      }
      return regs_[reg];
  }
}

void SimHfcMulti::WriteRegLocked(uint8_t reg, uint8_t value) {
  if (recording_) writes_.push_back({reg, value});
  // Kept for registers without a case of their own and for the timer setting, which TickLocked
  // reads from 0x1A.
  regs_[reg] = value;
  Fifo& fifo = *fifos_[fifoSelect_ % kFifoSelects];
  switch (reg) {
    case 0x00:
      if (value & 0x08) ResetLocked();
      busyReads_ = 1;
      return;
    case 0x04: eepromAddress_ = value; return;
    case 0x05:
      if (value == 0x10) {
        // Programs the page written since the last one.
        std::vector<uint8_t> addresses;
        for (auto [address, byte] : eepromPage_) {
          eeprom_[address % kEepromSize] = byte;
          addresses.push_back(address);
        }
        if (!addresses.empty()) eepromPages_.push_back(addresses);
        eepromPage_.clear();
      } else if (value == 0xB0 || value == 0x90 || value == 0x00) {
        eepromMode_ = value;
      }
      return;
    case 0x06:
      // Bytes wait with their address until 0x10 is written to 0x05; eeprom_ does not change
      // before that.
      if (eepromMode_ == 0x90) eepromPage_.emplace_back(eepromAddress_++, value);
      return;
    case 0x0E:
      FifoCommandLocked(value);
      busyReads_ = 1;
      return;
    case 0x0F:
      // Selects the FIFO for the counters, data, commands and settings, so it has to be written
      // before any of them is used.
      fifoSelect_ = value;
      busyReads_ = 1;
      return;
    case 0x11:
      miscMask_ = value;
      // Passing true makes a mask write call raise_ when a cause is pending, even with the
      // interrupt already asserted.
      UpdateInterruptLocked(true);
      return;
    case 0x12:
      stateMask_ = value;
      UpdateInterruptLocked(true);
      return;
    case 0x13:
      irqControl_ = value;
      UpdateInterruptLocked(true);
      return;
    case 0x16: portSelect_ = value; return;
    case 0x1A: timerCount_ = 0; return;
    case 0xFA: fifo.hdlc = value; return;
    case 0xFC: fifo.channel = value; return;
    case 0xFF: fifo.irq = value; return;
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x37:
      if (portSelect_ & 0x08) {
        for (auto& port : ports_) PortWriteLocked(*port, reg, value);
      } else {
        PortWriteLocked(*ports_[portSelect_ % kPorts], reg, value);
      }
      return;
    default: return;
  }
}

void SimHfcMulti::PortWriteLocked(Port& port, uint8_t reg, uint8_t value) {
  switch (reg) {
    case 0x31:
      port.control0 = value;
      // Bit 2 makes the port the network side of its bus.
      if (port.end) port.end->SetRole((value & 0x04) ? S0Role::kNetwork : S0Role::kTerminal);
      return;
    case 0x32: port.control1 = value; return;
    case 0x33: port.control2 = value; return;
    case 0x37: port.control3 = value; return;
    default: break;
  }
  // Of the registers passed in, 0x30 alone gets this far. The state is loaded or released before
  // activation is looked at: 0x60 releases and then activates, 0x40 releases and then deactivates,
  // and 0x13 just loads state 3.
  if (!port.end) return;
  if (value & 0x10) {
    port.end->Load(value & 0x0F);
  } else {
    port.end->Release();
  }
  if ((value & 0x60) == 0x60) {
    port.end->Activate();
  } else if ((value & 0x60) == 0x40) {
    port.end->Deactivate();
  }
}

void SimHfcMulti::ResetLocked() {
  ++resets_;
  for (auto& fifo : fifos_) {
    fifo->Clear();
    fifo->channel = 0xFF;
    fifo->hdlc = fifo->irq = 0;
  }
  for (auto& port : ports_) {
    port->control0 = port->control1 = port->control2 = port->control3 = 0;
    if (port->end) port->end->Load(0);
  }
  // Cleared after the ends are loaded, so a state change reported during Load leaves no cause
  // behind.
  miscMask_ = miscStatus_ = stateMask_ = stateStatus_ = irqControl_ = 0;
  std::memset(fifoStatus_, 0, sizeof fifoStatus_);
  asserted_ = false;
  resetTime_ = KeQueryInterruptTime();
  timerCount_ = 0;
  exchangePending_ = false;
}

void SimHfcMulti::FifoCommandLocked(uint8_t command) {
  Fifo& fifo = *fifos_[fifoSelect_ % kFifoSelects];
  const bool receive = fifoSelect_ & 1;
  if ((command & 0x06) == 0x06) {
    fifo.Clear();
    return;
  }
  if (!(command & 0x01)) return;
  if (!receive) {
    // The frame written so far is closed and goes onto the wire.
    ++fifo.framesClosed;
    const uint8_t channel = fifo.channel;
    std::vector<uint8_t> frame;
    frame.swap(fifo.writing);
    // An HDLC FIFO on a D channel is what reaches the bus: channel 12 has bits 0x06 equal to 4 and
    // belongs to port 1. framesClosed has gone up already, so OnFrameSentLocked finds a frame
    // outstanding.
    if (fifo.Hdlc() && (channel & 0x06) == 0x04 && (channel >> 3) < kPorts && ports_[channel >> 3]->end) {
      ports_[channel >> 3]->end->SendFrame(frame.data(), frame.size());
    } else {
      ++fifo.framesSent;  // nowhere to go
    }
    return;
  }
  // The frame being read is released, whatever of it was not read.
  if (fifo.ends.empty()) return;
  // The end counts from the current front, so with 12 of 13 bytes read it is 1: one byte is
  // dropped, z2 moves by 1 and later ends fall by 1. Popping it first keeps it out of that loop.
  const size_t end = fifo.ends.front();
  fifo.ends.pop_front();
  fifo.bytes.erase(fifo.bytes.begin(), fifo.bytes.begin() + std::min(end, fifo.bytes.size()));
  for (size_t& other : fifo.ends) other -= end;
  fifo.z2 = uint16_t(fifo.z2 + end);
  ++fifo.framesRead;
}

uint8_t SimHfcMulti::ReadFifoByteLocked() {
  Fifo& fifo = *fifos_[fifoSelect_ % kFifoSelects];
  if (!(fifoSelect_ & 1) || fifo.bytes.empty()) return 0xFF;
  // Reading never runs into the next frame.
  if (fifo.Hdlc() && !fifo.ends.empty() && fifo.ends.front() == 0) return 0xFF;
  const uint8_t byte = fifo.bytes.front();
  fifo.bytes.pop_front();
  // Ends are offsets from the front, which has just moved. In HDLC mode the check above keeps the
  // first one from dropping below 0.
  for (size_t& end : fifo.ends) --end;
  ++fifo.z2;
  return byte;
}

void SimHfcMulti::WriteFifoByteLocked(uint8_t value) {
  Fifo& fifo = *fifos_[fifoSelect_ % kFifoSelects];
  if (fifoSelect_ & 1) return;
  if (fifo.Hdlc()) {
    if (fifo.writing.size() < kHdlcFifo) fifo.writing.push_back(value);
  } else if (fifo.bytes.size() < kTransparentFifo) {
    fifo.bytes.push_back(value);
  }
}

// Bit 0 of the channel picks even or odd selects. The lowest match wins, and the result is null
// when no connected FIFO has the channel.
SimHfcMulti::Fifo* SimHfcMulti::FifoForChannelLocked(uint8_t channel) {
  // The FIFO a channel is connected to, in the direction the channel names.
  for (unsigned select = channel & 1; select < kFifoSelects; select += 2) {
    if (fifos_[select]->channel == channel && fifos_[select]->Connected()) return fifos_[select].get();
  }
  return nullptr;
}

void SimHfcMulti::FifoEventLocked(unsigned select) {
  // An event with the enable bit off is not recorded, so enabling it later does not bring it up.
  if (!(fifos_[select]->irq & 0x01)) return;
  fifoStatus_[select / 8] = uint8_t(fifoStatus_[select / 8] | 1u << (select % 8));
  UpdateInterruptLocked(true);
}

// Bit 0x08 of irqControl_ gates every cause, and bit 0x01 the FIFO causes as well. raise_ is
// called when the interrupt becomes asserted, and again for a fresh call while it still is.
void SimHfcMulti::UpdateInterruptLocked(bool fresh) {
  bool fifoPending = false;
  for (uint8_t status : fifoStatus_) fifoPending = fifoPending || status != 0;
  const bool pending = (irqControl_ & 0x08) && ((miscStatus_ & miscMask_) || (stateStatus_ & stateMask_) ||
                                                ((irqControl_ & 0x01) && fifoPending));
  const bool rise = pending && (!asserted_ || fresh);
  // Set before raise_, because a handler that reads status registers inside the call comes back
  // into this method.
  asserted_ = pending;
  if (rise && raise_) raise_();
}

// ---------------------------------------------------------------------------
// The ports' side

void SimHfcMulti::TickLocked() {
  if (!(miscMask_ & 0x02)) return;
  // A setting of 4 gives 1 << 5, or 32 frames.
  const uint32_t period = 1u << ((regs_[0x1A] & 0x0F) + 1);
  if (++timerCount_ < period) return;
  timerCount_ = 0;
  miscStatus_ |= 0x02;
  // The exchange state is set before the interrupt, so status reads made by a handler inside
  // raise_ are counted.
  exchangePending_ = true;
  timerReads_ = 0;
  UpdateInterruptLocked(true);
}

bool SimHfcMulti::WaitingLocked() const {
  // The timer fired and the driver has not moved the B-channel blocks of
  // the period yet.
  return exchangePending_ && (miscMask_ & 0x02);
}

void SimHfcMulti::OnTickLocked(uint8_t port) {
  // One port drives the timer and the FIFOs; otherwise they would run once per connected port.
  if (int(port) != clockPort_) return;
  if (pcmTick_) pcmTick_();
  TickLocked();
  // A transmit FIFO with a frame begun has room for more: the chip asks for
  // the rest of it.
  for (unsigned select = 0; select < kFifoSelects; select += 2) {
    const Fifo& fifo = *fifos_[select];
    if (fifo.Hdlc() && !fifo.writing.empty()) FifoEventLocked(select);
  }
  // Long frames become readable piece by piece, as the line brings them.
  for (unsigned select = 1; select < kFifoSelects; select += 2) {
    Fifo& fifo = *fifos_[select];
    if (fifo.arriving.empty()) continue;
    const std::vector<uint8_t>& frame = fifo.arriving.front();
    // A stored frame of 130 bytes takes 16 ticks of 8 bytes and a last one of 2.
    const size_t take = std::min(kVisiblePerTick, frame.size() - fifo.arrived);
    fifo.bytes.insert(fifo.bytes.end(), frame.begin() + long(fifo.arrived), frame.begin() + long(fifo.arrived + take));
    fifo.arrived += take;
    if (fifo.arrived == frame.size()) {
      fifo.ends.push_back(fifo.bytes.size());
      fifo.arriving.pop_front();
      fifo.arrived = 0;
    }
    // Fires after each 32 bytes and at the frame end, where arrived is back to 0.
    if (fifo.arrived % 32 == 0 || fifo.arrived == 0) FifoEventLocked(select);
  }
}

void SimHfcMulti::OnStateLocked(uint8_t port, uint8_t state) {
  ports_[port]->state = state;
  // Recorded even when masked, so a later write to 0x12 can still raise it.
  stateStatus_ = uint8_t(stateStatus_ | 1u << port);
  UpdateInterruptLocked(true);
}

void SimHfcMulti::OnFrameLocked(uint8_t port, const uint8_t* data, size_t length, bool good) {
  Fifo* fifo = FifoForChannelLocked(uint8_t(8 * port + 4 + 1));
  if (!fifo || !fifo->Hdlc()) return;
  size_t queued = fifo->bytes.size();
  for (const auto& frame : fifo->arriving) queued += frame.size();
  // The 3 stands for two check bytes and the status byte. Frames still arriving count in full,
  // since they will need the room.
  if (queued + length + 3 > kHdlcFifo) return;  // overflow: the frame is lost
  // Frame, its check sequence and the status byte, as the chip stores them.
  std::vector<uint8_t> stored(data, data + length);
  // This is the HDLC check sequence, a CRC-16 with the reflected polynomial 0x8408, inverted and
  // stored low byte first.
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    fcs ^= data[i];
    for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
  }
  fcs = uint16_t(~fcs);
  // One flipped bit makes the stored check sequence wrong for a bad frame.
  if (!good) fcs ^= 0x0001;
  stored.push_back(uint8_t(fcs));
  stored.push_back(uint8_t(fcs >> 8));
  stored.push_back(good ? 0x00 : 0xFF);
  // A short frame has to queue too while another is arriving; otherwise it would land in the
  // middle of that one's bytes.
  if (stored.size() <= kWholeFrame && fifo->arriving.empty()) {
    fifo->bytes.insert(fifo->bytes.end(), stored.begin(), stored.end());
    fifo->ends.push_back(fifo->bytes.size());
  } else {
    fifo->arriving.push_back(std::move(stored));
    return;
  }
  for (unsigned s = 1; s < kFifoSelects; s += 2) {
    if (fifos_[s].get() == fifo) FifoEventLocked(s);
  }
}

void SimHfcMulti::OnFrameSentLocked(uint8_t port) {
  const uint8_t channel = uint8_t(8 * port + 4);
  for (unsigned s = 0; s < kFifoSelects; s += 2) {
    Fifo& fifo = *fifos_[s];
    if (fifo.channel != channel || fifo.framesSent == fifo.framesClosed) continue;
    ++fifo.framesSent;
    FifoEventLocked(s);
    return;
  }
}

void SimHfcMulti::OnPcm(uint8_t chipId, uint8_t statusBase, PcmHook hook, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  chipId_ = chipId;
  statusBase_ = statusBase;
  pcm_ = std::move(hook);
  pcmTick_ = std::move(tick);
}

void SimHfcMulti::OnOctetsLocked(uint8_t port, uint8_t tx[2], const uint8_t rx[2]) {
  const Port& p = *ports_[port];
  if (pcm_) {
    // The hook gets two enable bits per direction and takes over both B channels, so the FIFOs
    // stay untouched.
    pcm_(port, uint8_t(p.control0 & 0x03), tx, uint8_t(p.control2 & 0x03), rx);
    return;
  }
  for (uint8_t b = 0; b < 2; ++b) {
    if (p.control0 & (1u << b)) {
      if (Fifo* fifo = FifoForChannelLocked(uint8_t(8 * port + 2 * b))) {
        if (!fifo->bytes.empty()) {
          fifo->last = fifo->bytes.front();
          fifo->bytes.pop_front();
          ++fifo->z2;
        }
        tx[b] = fifo->last;
      }
    }
    if (p.control2 & (1u << b)) {
      if (Fifo* fifo = FifoForChannelLocked(uint8_t(8 * port + 2 * b + 1))) {
        // A full FIFO drops the new octet. No FIFO event follows here; the timer paces transparent
        // data.
        if (fifo->bytes.size() < kTransparentFifo) fifo->bytes.push_back(rx[b]);
      }
    }
  }
}

}  // namespace platform::sim
