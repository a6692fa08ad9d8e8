#include "platform/sim_exar.h"

#include <algorithm>

namespace platform::sim {

namespace {

constexpr uint16_t kBlockStatus = 0xB00;
constexpr uint16_t kBlockEnable = 0xB01;
constexpr uint16_t kAlarm = 0xB02;
constexpr uint16_t kHdlcStatus = 0xB06;
constexpr uint16_t kSlipStatus = 0xB08;
constexpr uint16_t kRxSlips = 0x909;
constexpr uint16_t kTxSlips = 0x90F;
constexpr uint16_t kTxCommand = 0x113;
constexpr uint16_t kTxBuffer = 0x114;
constexpr uint16_t kRxStatus = 0x115;
constexpr uint16_t kFifoA = 0x600;
constexpr uint16_t kFifoB = 0x700;
constexpr uint16_t kLiuBase = 0xF00;

constexpr uint8_t kSourceAlarm = 0x02;
constexpr uint8_t kSourceHdlc = 0x08;
constexpr uint8_t kSourceSlip = 0x10;

}  // namespace

class SimExarFramer::Port : public E1Endpoint {
 public:
  Port(SimExarFramer* chip, unsigned index) : chip_(chip), index_(index) {
    hdlc_.OnFrame([this](const uint8_t* frame, size_t length, bool good) {
      if (!good || length < 3) return;
      rxFrames_.emplace_back(frame, frame + length);
      Raise(kSourceHdlc);
      hdlcStatus_ |= 0x08;
    });
  }

  // ---- registers (the chip's lock held) -----------------------------------
  uint8_t Reg(uint16_t offset) const {
    const auto it = chip_->regs_.find(uint16_t(index_ * 0x1000 + offset));
    return it != chip_->regs_.end() ? it->second : 0;
  }
  uint8_t Liu(uint16_t offset) const {
    const auto it = chip_->regs_.find(uint16_t(kLiuBase + index_ * 0x10 + offset));
    return it != chip_->regs_.end() ? it->second : 0;
  }

  // True when the register is one of the channel's live ones.
  bool ReadLive(uint16_t offset, uint8_t* value) {
    switch (offset) {
      case kBlockStatus: {
        const uint8_t enabled = Reg(kBlockEnable);
        *value = uint8_t(pending_ & enabled);
        pending_ = uint8_t(pending_ & ~enabled);
        return true;
      }
      case kAlarm: *value = alarm_; return true;
      case kHdlcStatus:
        *value = uint8_t(hdlcStatus_ | (rxFrames_.empty() ? 0 : 0x09));
        hdlcStatus_ = 0;
        if (sticky_) Advance();
        return true;
      case kSlipStatus:
        *value = uint8_t(slipDirection_ | (multiframe_ ? 0x08 : 0));
        slipDirection_ = 0;
        return true;
      case kRxSlips:
        *value = uint8_t(std::min<uint32_t>(rxSlips_, 0xFF));
        rxSlips_ = 0;
        return true;
      case kTxSlips: *value = 0; return true;
      case kRxStatus: *value = RxStatus(); return true;
      case kFifoA:
      case kFifoB: *value = RxByte(); return true;
      case kTxBuffer: *value = uint8_t(txToggle_ << 7); return true;
      default: return false;
    }
  }
  bool WriteLive(uint16_t offset, uint8_t value) {
    switch (offset) {
      case kFifoA:
      case kFifoB:
        if (txPiece_.size() < 512) txPiece_.push_back(value);
        return true;
      case kTxCommand: TxCommand(value); return true;
      case kBlockEnable:
        // A newly enabled alarm source reports the state it finds.
        if (value & ~Reg(kBlockEnable) & kSourceAlarm) pending_ |= kSourceAlarm;
        return false;
      default: return false;
    }
  }

  // ---- E1Endpoint (the line's lock and then the chip's) ------------------------
  E1Framing Framing() const override {
    std::lock_guard lock(chip_->mutex_);
    if (Reg(0x100) & 0x40) return (Reg(0x107) & 0x0C) ? E1Framing::kT1Sf : E1Framing::kT1Esf;
    return (Reg(0x107) & 0x80) ? E1Framing::kE1Crc4 : E1Framing::kE1Doubleframe;
  }
  E1Coding Coding() const override {
    std::lock_guard lock(chip_->mutex_);
    if (Reg(0x101) & 0x03) return E1Coding::kAmi;
    return (Reg(0x100) & 0x40) ? E1Coding::kB8zs : E1Coding::kHdb3;
  }
  bool SendsRemoteAlarm() const override { return false; }
  bool LoopTimed() const override { return loopTimed_; }
  bool SendsSignal() const override {
    std::lock_guard lock(chip_->mutex_);
    return Liu(0) != 0;
  }
  void TransmitFrame(uint8_t* slots, size_t count) override {
    std::lock_guard lock(chip_->mutex_);
    std::fill(slots, slots + count, uint8_t(0xFF));
    if (count == 32) slots[0] = 0x1B;
    if (chip_->transmit_) chip_->transmit_(index_, slots, count);
    const int d = DSlot(count);
    if (d >= 0) slots[d] = hdlc_.NextOctet();
    ++framesSent_;
    if (txEnded_ && hdlc_.Queued() == 0) {
      txEnded_ = false;
      hdlcStatus_ |= 0x40;
      Raise(kSourceHdlc);
    }
  }
  void ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) override {
    std::lock_guard lock(chip_->mutex_);
    SetAlarm(status, slots != nullptr);
    if (status.slip != 0) {
      ++rxSlips_;
      slipDirection_ = status.slip < 0 ? 0x02 : 0x04;
      Raise(kSourceSlip);
    }
    if (!slots) return;
    ++framesReceived_;
    multiframe_ = !status.noCrc4Multiframe;
    if (chip_->receive_) chip_->receive_(index_, slots, count);
    const int d = DSlot(count);
    if (d >= 0 && !(alarm_ & 0xD0)) hdlc_.Receive(slots[d]);
  }

  void SetLoopTimed(bool on) { loopTimed_ = on; }
  uint64_t FramesSent() const { return framesSent_; }
  uint64_t FramesReceived() const { return framesReceived_; }

 private:
  static int DSlot(size_t count) { return count == 32 ? 16 : (count == 24 ? 23 : -1); }

  void Raise(uint8_t source) { pending_ |= source; }

  void SetAlarm(const E1RxStatus& status, bool hasFrame) {
    uint8_t alarm = 0;
    if (status.lossOfSignal || (!hasFrame && !status.ais)) {
      alarm = 0x10;
    } else {
      if (status.ais) alarm |= 0x40;
      if (status.lossOfFrame) alarm |= 0x80;
      if (status.remoteAlarm) alarm |= 0x20;
    }
    if (alarm == alarm_) return;
    alarm_ = alarm;
    Raise(kSourceAlarm);
  }

  // ---- receive FIFO ---------------------------------------------------------------
  size_t PieceLength() const {
    if (rxFrames_.empty()) return 0;
    return std::min(kPiece, rxFrames_.front().size() - rxOffset_);
  }
  uint8_t RxStatus() {
    if (rxFrames_.empty()) return 0xFF;
    if (!sticky_ && pieceRead_ >= PieceLength() && pieceShown_) NextPiece();
    if (rxFrames_.empty()) return 0xFF;
    pieceShown_ = true;
    return uint8_t(rxToggle_ << 7 | PieceLength());
  }
  uint8_t RxByte() {
    if (rxFrames_.empty() || !pieceShown_ || pieceRead_ >= PieceLength()) return 0xFF;
    return rxFrames_.front()[rxOffset_ + pieceRead_++];
  }
  // The piece shown was read: the next one (of this frame or the next),
  // unless it ended a frame with a full piece, which keeps its status.
  void NextPiece() {
    const size_t length = PieceLength();
    const bool last = rxOffset_ + length >= rxFrames_.front().size();
    if (last && length == kPiece) {
      sticky_ = true;
      return;
    }
    Step(length, last);
  }
  void Advance() {
    sticky_ = false;
    Step(PieceLength(), true);
  }
  void Step(size_t length, bool last) {
    if (last) {
      rxFrames_.pop_front();
      rxOffset_ = 0;
    } else {
      rxOffset_ += length;
    }
    pieceRead_ = 0;
    pieceShown_ = false;
    rxToggle_ ^= 1;
    if (!rxFrames_.empty()) Raise(kSourceHdlc);
  }

  // ---- transmit FIFO ---------------------------------------------------------------
  void TxCommand(uint8_t command) {
    txFrame_.insert(txFrame_.end(), txPiece_.begin(), txPiece_.end());
    txPiece_.clear();
    txToggle_ ^= 1;
    if (command == 1) {
      if (!txFrame_.empty()) hdlc_.Send(txFrame_.data(), txFrame_.size());
      txFrame_.clear();
      txEnded_ = true;
    } else {
      if (txFrame_.size() > 1024) txFrame_.clear();
      hdlcStatus_ |= 0x10;
      Raise(kSourceHdlc);
    }
  }

  SimExarFramer* chip_;
  unsigned index_;
  bool loopTimed_ = false;
  uint8_t pending_ = 0;
  uint8_t alarm_ = 0x10;
  uint8_t hdlcStatus_ = 0;
  uint8_t slipDirection_ = 0;
  uint32_t rxSlips_ = 0;
  bool multiframe_ = false;
  uint64_t framesSent_ = 0;
  uint64_t framesReceived_ = 0;

  HdlcSlot hdlc_;
  std::deque<std::vector<uint8_t>> rxFrames_;
  size_t rxOffset_ = 0;
  size_t pieceRead_ = 0;
  bool pieceShown_ = false;
  bool sticky_ = false;
  uint8_t rxToggle_ = 0;
  std::vector<uint8_t> txPiece_;
  std::vector<uint8_t> txFrame_;
  uint8_t txToggle_ = 0;
  bool txEnded_ = false;
};

SimExarFramer::SimExarFramer(uint8_t chipId, uint8_t revision) {
  regs_[0x1FE] = chipId;
  regs_[0x1FF] = revision;
  for (unsigned c = 0; c < kChannels; ++c) ports_[c] = std::make_unique<Port>(this, c);
}

SimExarFramer::~SimExarFramer() = default;

E1Endpoint& SimExarFramer::Channel(unsigned c) { return *ports_[c % kChannels]; }

void SimExarFramer::SetClockChannel(int channel) {
  std::lock_guard lock(mutex_);
  for (unsigned c = 0; c < kChannels; ++c) ports_[c]->SetLoopTimed(int(c) == channel);
}

void SimExarFramer::OnTransmitSlots(SlotHook hook) {
  std::lock_guard lock(mutex_);
  transmit_ = std::move(hook);
}

void SimExarFramer::OnReceiveSlots(ReceiveHook hook) {
  std::lock_guard lock(mutex_);
  receive_ = std::move(hook);
}

uint8_t SimExarFramer::Read(uint16_t reg) {
  std::lock_guard lock(mutex_);
  return ReadLocked(reg);
}

void SimExarFramer::Write(uint16_t reg, uint8_t value) {
  std::lock_guard lock(mutex_);
  WriteLocked(reg, value);
}

uint8_t SimExarFramer::ReadLocked(uint16_t reg) {
  uint8_t value = 0;
  if ((reg & 0xFFF) < kLiuBase && ports_[(reg >> 12) % kChannels]->ReadLive(uint16_t(reg & 0xFFF), &value)) return value;
  const auto it = regs_.find(reg);
  return it != regs_.end() ? it->second : 0;
}

void SimExarFramer::WriteLocked(uint16_t reg, uint8_t value) {
  if (reg == 0x1FE || reg == 0x1FF) return;
  if ((reg & 0xFFF) < kLiuBase && ports_[(reg >> 12) % kChannels]->WriteLive(uint16_t(reg & 0xFFF), value)) return;
  regs_[reg] = value;
}

void SimExarFramer::SetChipId(uint8_t chipId, uint8_t revision) {
  std::lock_guard lock(mutex_);
  regs_[0x1FE] = chipId;
  regs_[0x1FF] = revision;
}

uint8_t SimExarFramer::Written(uint16_t reg) const {
  std::lock_guard lock(mutex_);
  const auto it = regs_.find(reg);
  return it != regs_.end() ? it->second : 0;
}

uint64_t SimExarFramer::FramesSent(unsigned c) const {
  std::lock_guard lock(mutex_);
  return ports_[c % kChannels]->FramesSent();
}

uint64_t SimExarFramer::FramesReceived(unsigned c) const {
  std::lock_guard lock(mutex_);
  return ports_[c % kChannels]->FramesReceived();
}

}  // namespace platform::sim
