/*
 * Models a framer chip at register level, with its channels acting as ends of a simulated line.
 * The chip decodes an address into a channel register, a line interface register or a global one.
 * To send, the host fills a FIFO and writes a command; finished frames go to the HDLC slot, which
 * supplies the D slot octet by octet. Received D frames queue up and are offered in blocks:
 * reading the HDLC status offers a block, FIFO reads empty it, and the next status read moves on.
 * Interrupts are computed from this state on demand, so they end once their causes are read.
 */
#include "platform/sim_exar.h"

#include <algorithm>

namespace platform::sim {

namespace {

constexpr uint16_t kChipId = 0x1FE;
constexpr uint16_t kChipRevision = 0x1FF;
constexpr uint16_t kTxCommand = 0x113;
constexpr uint16_t kTxLength = 0x114;
constexpr uint16_t kRxStatus = 0x115;
constexpr uint16_t kFifo0 = 0x600;
constexpr uint16_t kFifo1 = 0x700;
constexpr uint16_t kRxSlips = 0x909;
constexpr uint16_t kTxSlips = 0x90F;
constexpr uint16_t kBlockStatus = 0xB00;
constexpr uint16_t kBlockEnable = 0xB01;
constexpr uint16_t kAlarmStatus = 0xB02;
constexpr uint16_t kAlarmEnable = 0xB03;
constexpr uint16_t kHdlcStatus = 0xB06;
constexpr uint16_t kSyncStatus = 0xB08;
constexpr uint16_t kInterworking = 0xB0A;

constexpr uint8_t kBlockAlarm = 0x02;
constexpr uint8_t kBlockReceive = 0x08;
constexpr uint8_t kBlockSlip = 0x10;
constexpr uint8_t kBlockTransmit = 0x20;

// The first two are events, held in hdlcEvents_ until the HDLC status is read. The other two are
// worked out at that read from the block on offer.
constexpr uint8_t kHdlcFrameSent = 0x40;
constexpr uint8_t kHdlcWantsMore = 0x10;
constexpr uint8_t kHdlcReceived = 0x08;
constexpr uint8_t kHdlcFrameEnd = 0x03;

constexpr uint8_t kEmpty = 0xFF;
// Both are the framer's own slot numbers; DSlotLocked turns them into positions in a line frame.
constexpr int kE1DSlot = 16;
constexpr int kT1DChannel = 24;

}  // namespace

SimExarChannel::SimExarChannel(SimExarChip* chip) : chip_(chip) {
  // Runs with the channel's lock held, since hdlc_ is fed only from the locked part of
  // ReceiveFrame. The FCS verdict is not passed on; a bad frame differs only in its FCS octets.
  hdlc_.OnFrame([this](const uint8_t* frame, size_t length, bool) { FrameReceivedLocked(frame, length); });
}

void SimExarChannel::SetLoopTimed(bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  loopTimed_ = on;
}

// Gives the value last written, without the side effects of Read. Registers that Read computes,
// such as the alarm status, do not show their live value here.
uint8_t SimExarChannel::Register(uint16_t reg) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reg_[reg & 0xFFF];
}

uint64_t SimExarChannel::FramesSent() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return framesSent_;
}

uint64_t SimExarChannel::FramesReceived() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return framesReceived_;
}

// Derived from the registers at each call, so a write that changes the mode takes effect with the
// next frame.
E1Framing SimExarChannel::FramingLocked() const {
  if (T1Locked()) return (reg_[0x107] & 0x0F) == 0x0D ? E1Framing::kT1Sf : E1Framing::kT1Esf;
  return (reg_[0x107] & 0x80) ? E1Framing::kE1Crc4 : E1Framing::kE1Doubleframe;
}

E1Framing SimExarChannel::Framing() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return FramingLocked();
}

E1Coding SimExarChannel::Coding() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reg_[0x101] & 0x03) return E1Coding::kAmi;
  return T1Locked() ? E1Coding::kB8zs : E1Coding::kHdb3;
}

bool SimExarChannel::SendsRemoteAlarm() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The chip answers a receive side without frames by itself.
  return liu_[0] != 0 && (rx_.lossOfSignal || rx_.lossOfFrame || rx_.ais);
}

bool SimExarChannel::LoopTimed() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return loopTimed_;
}

bool SimExarChannel::SendsSignal() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return liu_[0] != 0;
}

// The present alarms as a level, taken from the status of the last frame. A missing CRC-4
// multiframe is not among them; the sync and interworking registers report it.
uint8_t SimExarChannel::AlarmLocked() const {
  uint8_t a = 0;
  if (rx_.lossOfSignal) a |= 0x10;
  if (rx_.remoteAlarm) a |= 0x20;
  if (rx_.ais) a |= 0x40;
  if (rx_.lossOfFrame) a |= 0x80;
  return a;
}

uint8_t SimExarChannel::BlockStatusLocked() const {
  uint8_t s = 0;
  if (alarmChanged_ && reg_[kAlarmEnable] != 0) s |= kBlockAlarm;
  if (slips_) s |= kBlockSlip;
  if (hdlcEvents_ & (kHdlcFrameSent | kHdlcWantsMore)) s |= kBlockTransmit;
  // With no block on offer, a queued frame is enough. Otherwise there must be unread octets,
  // another frame, or a further part of this one. Once a 10-octet block that ends the only queued
  // frame is read, the bit drops, even before the next HDLC status read.
  const bool more = rxBlock_ == 0 ? !rxFrames_.empty() : (rxRead_ < rxBlock_ || rxFrames_.size() > 1 ||
                                                          rxOffset_ + rxBlock_ < rxFrames_.front().size());
  if (more && (reg_[kBlockEnable] & 0x08)) s |= kBlockReceive;
  return s;
}

bool SimExarChannel::InterruptPending() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return BlockStatusLocked() != 0;
}

// The block length, with bit 7 naming the FIFO that holds it: 10 octets in FIFO 1 read as 0x8A.
uint8_t SimExarChannel::RxStatusLocked() const {
  if (rxBlock_ == 0) return kEmpty;
  return uint8_t(rxBlock_ | (rxFifo1_ ? 0x80 : 0));
}

// Reading the HDLC status moves past a block that was read and offers the
// next one.
uint8_t SimExarChannel::HdlcStatusLocked() {
  // Only a block that was read to its end is released, so polling the status halfway through keeps
  // the block and its read position.
  if (rxBlock_ != 0 && rxRead_ >= rxBlock_) {
    rxOffset_ += rxBlock_;
    if (rxOffset_ >= rxFrames_.front().size()) {
      rxFrames_.pop_front();
      rxOffset_ = 0;
    }
    rxBlock_ = 0;
    // Blocks alternate between the two FIFOs, and the host must read the one that the receive
    // status names.
    rxFifo1_ = !rxFifo1_;
  }
  if (rxBlock_ == 0 && !rxFrames_.empty()) {
    // A frame longer than kBlock is offered in parts. One of kBlock + 10 octets gives a full block
    // without the frame end bits, then a block of 10 with them.
    rxBlock_ = std::min(kBlock, rxFrames_.front().size() - rxOffset_);
    rxRead_ = 0;
  }
  uint8_t h = hdlcEvents_;
  // Reading hands the events over once, which also ends the transmit interrupt they caused.
  hdlcEvents_ = 0;
  if (rxBlock_ != 0) {
    h |= kHdlcReceived;
    if (rxOffset_ + rxBlock_ >= rxFrames_.front().size()) h |= kHdlcFrameEnd;
  }
  return h;
}

void SimExarChannel::ReadFifoLocked(bool fifo1) {
  if (rxBlock_ != 0 && fifo1 == rxFifo1_ && rxRead_ < rxBlock_) ++rxRead_;
}

uint8_t SimExarChannel::Read(uint16_t reg) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (reg) {
    case kChipId:
      // Takes the chip's lock while the channel's is held. The chip must therefore not call a
      // channel under its own lock, and its Read and Write keep to that.
      return chip_->ChipId().first;
    case kChipRevision:
      return chip_->ChipId().second;
    case kBlockStatus: {
      const uint8_t s = BlockStatusLocked();
      // Only the alarm cause ends here. Slips last until their counter is read, and HDLC events
      // until the HDLC status is read.
      alarmChanged_ = false;
      return s;
    }
    case kAlarmStatus:
      return AlarmLocked();
    case kHdlcStatus:
      return HdlcStatusLocked();
    case kSyncStatus: {
      const bool multi = FramingLocked() == E1Framing::kE1Crc4 || FramingLocked() == E1Framing::kT1Esf;
      const bool framed = !rx_.lossOfSignal && !rx_.lossOfFrame && !rx_.noCrc4Multiframe;
      return uint8_t((multi && framed ? 0x08 : 0) | slipDirection_);
    }
    case kInterworking:
      return FramingLocked() == E1Framing::kE1Crc4 && rx_.noCrc4Multiframe && !rx_.lossOfSignal ? 0x10 : 0;
    case kRxSlips: {
      const uint8_t n = slips_;
      slips_ = 0;
      return n;
    }
    case kTxSlips:
      return 0;
    case kRxStatus:
      return RxStatusLocked();
    case kTxLength:
      // Bit 7 tells the host which FIFO to fill next; it changes with each transmit command.
      return uint8_t((reg_[kTxLength] & 0x7F) | (txNextFifo1_ ? 0x80 : 0));
    case kFifo0:
    case kFifo1: {
      const bool fifo1 = reg == kFifo1;
      // The wrong FIFO, or a read past the end of the block, yields 0xFF and moves nothing.
      if (rxBlock_ == 0 || fifo1 != rxFifo1_ || rxRead_ >= rxBlock_) return 0xFF;
      const uint8_t byte = rxFrames_.front()[rxOffset_ + rxRead_];
      ReadFifoLocked(fifo1);
      return byte;
    }
    default:
      return reg_[reg & 0xFFF];
  }
}

void SimExarChannel::Write(uint16_t reg, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reg &= 0xFFF;
  switch (reg) {
    case kFifo0:
    case kFifo1:
      // Both addresses fill the same buffer. Octets beyond kBlock are dropped, and none are stored
      // in reg_.
      if (txFifo_.size() < kBlock) txFifo_.push_back(value);
      return;
    case kTxCommand:
      // Acts at once on the length register and the FIFO, so the host must have written both
      // before the command.
      TransmitCommandLocked(value);
      break;
    case kAlarmEnable:
      // Switching the alarm interrupts on reports the present state.
      if (value != 0 && reg_[kAlarmEnable] == 0) alarmChanged_ = true;
      break;
    default:
      break;
  }
  reg_[reg] = value;
}

void SimExarChannel::TransmitCommandLocked(uint8_t command) {
  // The smaller count wins. With a length of 20 and 30 octets written, 20 join the frame and the
  // clear below discards the other 10.
  const size_t length = std::min<size_t>(reg_[kTxLength] & 0x7F, txFifo_.size());
  txFrame_.insert(txFrame_.end(), txFifo_.begin(), txFifo_.begin() + long(length));
  txFifo_.clear();
  txNextFifo1_ = !txNextFifo1_;
  // Command 3 adds a block and keeps the frame open, asking the host for more; command 1 adds the
  // last block and sends the whole frame.
  if (command == 3) {
    hdlcEvents_ |= kHdlcWantsMore;
    return;
  }
  if (command != 1) return;
  // With the line interface off the frame is discarded, and no frame-sent event follows.
  if (!txFrame_.empty() && liu_[0] != 0) {
    hdlc_.Send(txFrame_.data(), txFrame_.size());
    txFramePending_ = true;
  }
  txFrame_.clear();
}

uint8_t SimExarChannel::ReadLiu(uint8_t reg) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return liu_[reg & 0x0F];
}

void SimExarChannel::WriteLiu(uint8_t reg, uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  liu_[reg & 0x0F] = value;
  if ((reg & 0x0F) == 0 && value == 0) {
    // The line interface switched off: the HDLC controller starts afresh.
    hdlc_.ResetTransmitter();
    // Without this, TransmitFrame would find the emptied queue and report the dropped frame as
    // sent.
    txFramePending_ = false;
  }
}

// Gives 16 on an E1 line and 23 for channel 24 of a T1 line, whose channels count from 1.
int SimExarChannel::DSlotLocked() const { return FrameIndexOfSlot(FramingLocked(), T1Locked() ? kT1DChannel : kE1DSlot); }

void SimExarChannel::TransmitFrame(uint8_t* slots, size_t count) {
  uint8_t bus[kBusSlots];
  std::fill(bus, bus + kBusSlots, 0xFF);
  // The board's side runs without the channel's lock: it takes its own.
  if (transmitBus_) transmitBus_(bus);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool t1 = T1Locked();
  for (size_t i = 0; i < count; ++i) {
    // T1BusSlot is asked with channel numbers from 1. Positions without a bus slot get kBusSlots
    // and so carry 0xFF.
    const size_t slot = t1 ? (i < 24 ? SimExarChip::T1BusSlot(i + 1) : kBusSlots) : i;
    slots[i] = slot < kBusSlots ? bus[slot] : 0xFF;
  }
  const int at = DSlotLocked();
  // Comes after the copy from the bus, so the HDLC octet replaces whatever the board put in the D
  // slot.
  if (at >= 0 && size_t(at) < count) slots[at] = liu_[0] != 0 ? hdlc_.NextOctet() : 0xFF;
  // Queued also counts the frame being sent, so the event waits until spandsp has run out of data.
  // Several frames queued together give one event after the last.
  if (txFramePending_ && hdlc_.Queued() == 0) {
    txFramePending_ = false;
    hdlcEvents_ |= kHdlcFrameSent;
  }
  ++framesSent_;
}

void SimExarChannel::ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) {
  uint8_t bus[kBusSlots];
  std::fill(bus, bus + kBusSlots, 0xFF);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    rx_ = status;
    const uint8_t alarm = AlarmLocked();
    // The interrupt follows a change of alarms, in either direction. A steady alarm does not raise
    // it again after the host has read the block status.
    if (alarm != lastAlarm_) {
      lastAlarm_ = alarm;
      alarmChanged_ = true;
    }
    if (status.slip != 0) {
      // Stops at 0xFF instead of wrapping to 0, which would hide the slips and end their
      // interrupt.
      if (slips_ < 0xFF) ++slips_;
      slipDirection_ = status.slip > 0 ? 0x04 : 0x02;
    }
    if (slots) {
      ++framesReceived_;
      const int at = DSlotLocked();
      // May queue a finished frame through FrameReceivedLocked before it returns.
      if (at >= 0 && size_t(at) < count && liu_[0] != 0) hdlc_.Receive(slots[at]);
      const bool t1 = T1Locked();
      for (size_t i = 0; i < count; ++i) {
        const size_t slot = t1 ? (i < 24 ? SimExarChip::T1BusSlot(i + 1) : kBusSlots) : i;
        // The D slot stays with the HDLC controller, and the board sees 0xFF in its place.
        if (slot < kBusSlots && int(i) != at) bus[slot] = slots[i];
      }
    }
  }
  // Called without the lock, as on the transmit side. A frame period without slots does not reach
  // the board at all.
  if (slots && receiveBus_) receiveBus_(bus);
}

void SimExarChannel::FrameReceivedLocked(const uint8_t* frame, size_t length) {
  // A chip whose FIFO the driver does not empty drops the oldest frames.
  if (rxFrames_.size() >= kHeldFrames) return;
  // An empty frame would give a block of length 0, which means that no block is on offer, and the
  // queue would stick at it.
  if (length == 0) return;
  rxFrames_.emplace_back(frame, frame + length);
}

// ---------------------------------------------------------------------------
// SimExarChip

SimExarChip::SimExarChip() = default;

uint8_t SimExarChip::Read(uint16_t reg) {
  // Line interface and global registers exist only in the first 4 K page. 0xF23 is line interface
  // register 3 of channel 2, and addresses from 0xF40 to 0xFFF index global_ from 0.
  if ((reg & 0xF000) == 0 && reg >= 0xF00) {
    if (reg < 0xF40) return channels_[(reg >> 4) & 3].ReadLiu(uint8_t(reg & 0x0F));
    std::lock_guard<std::mutex> lock(mutex_);
    return global_[reg - 0xF40];
  }
  // Bits 12 and 13 choose the channel and the low 12 bits the register, so 0x2B06 is the HDLC
  // status of channel 2.
  return channels_[(reg >> 12) & 3].Read(uint16_t(reg & 0xFFF));
}

void SimExarChip::Write(uint16_t reg, uint8_t value) {
  if ((reg & 0xF000) == 0 && reg >= 0xF00) {
    if (reg < 0xF40) {
      channels_[(reg >> 4) & 3].WriteLiu(uint8_t(reg & 0x0F), value);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    global_[reg - 0xF40] = value;
    // Keeps the order and the repeats of the writes, which global_ alone would lose.
    globalWrites_.emplace_back(reg, value);
    return;
  }
  channels_[(reg >> 12) & 3].Write(uint16_t(reg & 0xFFF), value);
}

// Asks the channels one after another, each under its own lock, so the result is not a snapshot of
// the whole chip.
bool SimExarChip::InterruptPending() const {
  return std::any_of(std::begin(channels_), std::end(channels_),
                     [](const SimExarChannel& c) { return c.InterruptPending(); });
}

void SimExarChip::SetChipId(uint8_t id, uint8_t revision) {
  std::lock_guard<std::mutex> lock(mutex_);
  chipId_ = id;
  revision_ = revision;
}

std::pair<uint8_t, uint8_t> SimExarChip::ChipId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {chipId_, revision_};
}

std::vector<std::pair<uint16_t, uint8_t>> SimExarChip::GlobalWrites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return globalWrites_;
}

}  // namespace platform::sim
