/*
 * Answers register reads and writes as a framer channel does and carries one frame of time slots
 * per call of TransmitFrame or ReceiveFrame. Commands from the driver feed hdlc_, which while HDLC
 * is on exchanges one octet per frame; received frames come back in blocks through the FIFO
 * register. Causes collect in isr_ and lead to the interrupt callback. State is kept under mutex_:
 * methods ending in Locked expect it to be held, and the callbacks to the board run with it
 * released.
 */
#include "platform/sim_falc.h"

#include <algorithm>

namespace platform::sim {

namespace {

// Registers the model gives meaning to.
constexpr uint8_t kFifo = 0x00;
constexpr uint8_t kCmdr = 0x02;
constexpr uint8_t kRtr1 = 0x0C;
constexpr uint8_t kTtr1 = 0x10;
constexpr uint8_t kImr0 = 0x14;
constexpr uint8_t kFmr0 = 0x1C;
constexpr uint8_t kFmr1 = 0x1D;
constexpr uint8_t kFmr2 = 0x1E;
constexpr uint8_t kXswFmr4 = 0x20;
constexpr uint8_t kXpm2 = 0x28;
constexpr uint8_t kFrs0 = 0x4C;
constexpr uint8_t kFrs1 = 0x4D;
constexpr uint8_t kCounters = 0x50;  // six counters, low byte first
constexpr uint8_t kDec = 0x60;
constexpr uint8_t kSis = 0x64;
constexpr uint8_t kRsis = 0x65;
constexpr uint8_t kRbcl = 0x66;
constexpr uint8_t kRbch = 0x67;
constexpr uint8_t kIsr0 = 0x68;
constexpr uint8_t kGis = 0x6E;
constexpr uint8_t kCmdr2 = 0x87;
constexpr uint8_t kCcr5 = 0x8D;

constexpr uint8_t kCmdRmc = 0x80;
constexpr uint8_t kCmdRres = 0x40;
constexpr uint8_t kCmdXrep = 0x20;
constexpr uint8_t kCmdXres = 0x10;
constexpr uint8_t kCmdXhf = 0x08;
constexpr uint8_t kCmdXme = 0x02;

constexpr uint8_t kIsr0Rpf = 0x01;
constexpr uint8_t kIsr0Rme = 0x80;
constexpr uint8_t kIsr1Xpr = 0x01;

constexpr uint8_t kRstaGood = 0xA0;
constexpr uint8_t kRstaBadFcs = 0x80;

// Frames the HDLC transmitter may hold before the pool counts as full.
constexpr size_t kTransmitRoom = 2;

// Indices into counters_ and latched_: counter i is read at 0x50 + 2i, and bit i of a DEC write
// latches it.
constexpr size_t kFec = 0;
constexpr size_t kCvc = 1;

}  // namespace

SimFalcChannel::SimFalcChannel() {
  // Everything masked and the transmitter off until the driver sets up.
  std::fill(reg_ + kImr0, reg_ + kImr0 + 6, 0xFF);
  reg_[kXpm2] = 0x40;
  hdlc_.OnFrame([this](const uint8_t* frame, size_t length, bool good) { FrameReceivedLocked(frame, length, good); });
}

uint8_t SimFalcChannel::Written(uint8_t reg) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reg_[reg];
}

E1Framing SimFalcChannel::Framing() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reg_[kFmr1] & 0x80) return (reg_[kXswFmr4] & 0x03) == 0x02 ? E1Framing::kT1Esf : E1Framing::kT1Sf;
  return (reg_[kFmr2] & 0xC0) == 0xC0 ? E1Framing::kE1Crc4 : E1Framing::kE1Doubleframe;
}

E1Coding SimFalcChannel::Coding() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if ((reg_[kFmr0] & 0xF0) != 0xF0) return E1Coding::kAmi;
  return (reg_[kFmr1] & 0x80) ? E1Coding::kB8zs : E1Coding::kHdb3;
}

bool SimFalcChannel::SendsRemoteAlarm() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (reg_[kXswFmr4] & 0x20) != 0;
}

bool SimFalcChannel::SendsSignal() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return (reg_[kXpm2] & 0x40) == 0;
}

uint8_t SimFalcChannel::GisLocked() const {
  uint8_t gis = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (isr_[i]) gis |= uint8_t(1u << i);
  }
  return gis;
}

bool SimFalcChannel::InterruptPending() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return GisLocked() != 0;
}

// The mask applies when a cause occurs: a bit masked at that moment is lost, and unmasking later
// does not bring it back. ISR 2 is checked against register 0x16.
void SimFalcChannel::RaiseLocked(unsigned isr, uint8_t bits) { isr_[isr] |= uint8_t(bits & ~reg_[kImr0 + isr]); }

// Callers sample GIS under the lock before their change and call this after releasing it. The
// callback runs on the step from zero to non-zero, so further causes stay silent until the ISRs
// have been read empty.
void SimFalcChannel::Notify(bool wasPending) {
  if (!wasPending && InterruptPending() && raise_) raise_();
}

uint8_t SimFalcChannel::Read(uint8_t reg) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  switch (reg) {
    case kFifo:
      // Reads past the offered block give 0xFF. The block itself stays in place until a command
      // releases or resets it.
      return rxBlock_ != 0 && rxRead_ < rxBlock_ ? rxFrames_.front()[rxOffset_ + rxRead_++] : 0xFF;
    case kFrs0:
      return frs0_;
    case kFrs1:
      return 0;
    case kSis: {
      uint8_t sis = 0;
      if (busyReads_ != 0) {
        --busyReads_;
        sis |= 0x04;
      }
      if (txFifo_.empty() && hdlc_.Queued() < kTransmitRoom) sis |= 0x40;
      return sis;
    }
    case kRsis:
      return rsis_;
    case kRbcl:
      // A count of 300 (0x12C) reads as 0x2C here and as 0x01 from RBCH.
      return uint8_t(rbc_);
    case kRbch:
      return uint8_t((rbc_ >> 8) & 0x0F);
    case kGis:
      return GisLocked();
    default:
      break;
  }
  if (reg >= kIsr0 && reg < kIsr0 + 5) {
    const uint8_t value = isr_[reg - kIsr0];
    isr_[reg - kIsr0] = 0;
    return value;
  }
  if (reg >= kCounters && reg < kCounters + 12) {
    const uint16_t counter = latched_[(reg - kCounters) / 2];
    return (reg & 1) ? uint8_t(counter >> 8) : uint8_t(counter);
  }
  return reg_[reg];
}

void SimFalcChannel::Write(uint8_t reg, uint8_t value) {
  bool wasPending;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    wasPending = GisLocked() != 0;
    switch (reg) {
      case kFifo:
        // Bytes beyond 32 are dropped. No interrupt cause can arise here, so the return skips
        // Notify.
        if (txFifo_.size() < kFifoBlock) txFifo_.push_back(value);
        return;
      case kCmdr:
        reg_[reg] = value;
        CommandLocked(value);
        break;
      case kCmdr2:
        reg_[reg] = value;
        break;
      case kDec:
        reg_[reg] = value;
        for (size_t i = 0; i < 6; ++i) {
          if (value & (1u << i)) {
            // Copying and clearing happen under one lock, so no count is lost between two latches.
            latched_[i] = counters_[i];
            counters_[i] = 0;
          }
        }
        break;
      default:
        reg_[reg] = value;
        break;
    }
  }
  Notify(wasPending);
}

// The order of the tests matters when bits are combined: XRES runs before XHF, so a write with
// both empties the FIFO first and its old bytes are not sent.
void SimFalcChannel::CommandLocked(uint8_t command) {
  if (command & kCmdRmc) ReleaseBlockLocked();
  if (command & kCmdRres) {
    rxFrames_.clear();
    rxOffset_ = rxBlock_ = rxRead_ = 0;
    hdlc_.ResetReceiver();
  }
  if (command & kCmdXres) {
    txFifo_.clear();
    txFrame_.clear();
    hdlc_.ResetTransmitter();
    RaiseLocked(1, kIsr1Xpr);
  }
  if (command & kCmdXhf) {
    txFrame_.insert(txFrame_.end(), txFifo_.begin(), txFifo_.end());
    txFifo_.clear();
    if (command & kCmdXme) {
      hdlc_.SetRepeat((command & kCmdXrep) != 0);
      hdlc_.Send(txFrame_.data(), txFrame_.size());
      txFrame_.clear();
    }
    if (hdlc_.Queued() < kTransmitRoom) {
      RaiseLocked(1, kIsr1Xpr);
    } else {
      // The pool is full, so TransmitFrame raises XPR later, once there is room.
      xprPending_ = true;
    }
  }
}

// Offers the next part of the oldest frame unless a block is still out. A held frame of 40 octets
// goes out as 32 with RPF and then 8 with RME; one of exactly 32 is a last block at once, since
// the comparison is strict.
void SimFalcChannel::OfferBlockLocked() {
  if (rxBlock_ != 0 || rxFrames_.empty()) return;
  const std::vector<uint8_t>& frame = rxFrames_.front();
  const size_t remaining = frame.size() - rxOffset_;
  rxRead_ = 0;
  if (remaining > kFifoBlock) {
    rxBlock_ = kFifoBlock;
    RaiseLocked(0, kIsr0Rpf);
    return;
  }
  rxBlock_ = remaining;
  rbc_ = uint16_t(frame.size());
  rsis_ = frame.back();
  RaiseLocked(0, kIsr0Rme);
}

void SimFalcChannel::ReleaseBlockLocked() {
  if (rxBlock_ == 0) return;
  // Moves on by the whole block, whether or not the driver has read it to the end.
  rxOffset_ += rxBlock_;
  rxBlock_ = 0;
  if (rxOffset_ >= rxFrames_.front().size()) {
    rxFrames_.pop_front();
    rxOffset_ = 0;
  }
  OfferBlockLocked();
}

void SimFalcChannel::FrameReceivedLocked(const uint8_t* frame, size_t length, bool good) {
  // With 16 frames held the new one is dropped and the older ones stay.
  if (!HdlcOn() || rxFrames_.size() >= kHeldFrames) return;
  // In signal-unit mode (CCR5 bit 0x10) the FCS stays out of the FIFO.
  const size_t kept = (reg_[kCcr5] & 0x10) && length >= 2 ? length - 2 : length;
  std::vector<uint8_t> held(frame, frame + kept);
  held.push_back(good ? kRstaGood : kRstaBadFcs);
  rxFrames_.push_back(std::move(held));
  OfferBlockLocked();
}

// The top bit of the first register is slot 0, so slot 17 is bit 0x40 of the third register. The
// lowest selected slot wins, and -1 means that none is selected.
int SimFalcChannel::SelectedSlot(uint8_t firstRegister) const {
  for (int slot = 0; slot < 32; ++slot) {
    if (reg_[firstRegister + slot / 8] & (0x80 >> (slot & 7))) return slot;
  }
  return -1;
}

void SimFalcChannel::Count(unsigned index) {
  // Stops at 0xFFFF rather than wrapping to zero.
  if (counters_[index] != 0xFFFF) ++counters_[index];
}

void SimFalcChannel::UpdateFrs0Locked(const E1RxStatus& status) {
  uint8_t frs0 = 0;
  if (status.lossOfSignal) frs0 |= 0x80;
  if (status.ais) frs0 |= 0x40;
  if (status.lossOfFrame) frs0 |= 0x20;
  if (status.remoteAlarm) frs0 |= 0x10;
  if (status.noCrc4Multiframe) frs0 |= 0x06;
  // A condition that goes away counts as a change just like one that appears. As frs0_ starts at
  // 0x80, a first frame with signal raises 0x04 in ISR2 if that is unmasked.
  const uint8_t changed = frs0 ^ frs0_;
  frs0_ = frs0;
  uint8_t isr2 = 0;
  if (changed & 0x80) isr2 |= 0x04;
  if (changed & 0x40) isr2 |= 0x08;
  if (changed & 0x20) isr2 |= 0x40;
  if (changed & 0x10) isr2 |= 0x20;
  if (changed & 0x06) isr2 |= 0x80;
  if (isr2) RaiseLocked(2, isr2);
}

void SimFalcChannel::TransmitFrame(uint8_t* slots, size_t count) {
  // The board's side of the slots runs without the channel's lock: it takes
  // its own, and the board reaches the channel's registers under that one.
  if (transmitSlots_) transmitSlots_(slots, count);
  bool wasPending;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    wasPending = GisLocked() != 0;
    const int at = FrameIndexOfSlot(Framing(), SelectedSlot(kTtr1));
    // This overwrites what the board's hook put in the slot, so it has to follow the hook.
    if (HdlcOn() && at >= 0 && size_t(at) < count) slots[at] = hdlc_.NextOctet();
    if (xprPending_ && hdlc_.Queued() < kTransmitRoom) {
      xprPending_ = false;
      RaiseLocked(1, kIsr1Xpr);
    }
    ++framesSent_;
  }
  Notify(wasPending);
}

void SimFalcChannel::ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) {
  bool wasPending;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    wasPending = GisLocked() != 0;
    UpdateFrs0Locked(status);
    if (status.lossOfFrame) Count(kFec);
    if (status.codeViolation) Count(kCvc);
    if (status.slip > 0) RaiseLocked(3, 0x02);
    if (status.slip < 0) RaiseLocked(3, 0x01);
    // The slots may be null; alarms, counters and slips above are handled all the same.
    if (slots) {
      const int at = FrameIndexOfSlot(Framing(), SelectedSlot(kRtr1));
      if (HdlcOn() && at >= 0 && size_t(at) < count) hdlc_.Receive(slots[at]);
    }
  }
  // The board gets the slots before Notify, so an interrupt handler finds them delivered.
  if (slots && receiveSlots_) receiveSlots_(slots, count);
  Notify(wasPending);
}

}  // namespace platform::sim
