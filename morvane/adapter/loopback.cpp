#include "morvane/adapter/loopback.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

// ---------------------------------------------------------------------------
// LoopbackDChannel

LoopbackDChannel::LoopbackDChannel(LoopbackCtrl* line) : RefObject("DChannel"), DChannel(line) {}

LoopbackAdapter* LoopbackDChannel::Loopback() const {
  auto* line = static_cast<LoopbackCtrl*>(controller_);
  return line ? line->Loopback() : nullptr;
}

uint8_t LoopbackDChannel::LineIndexOf() const { return controller_ ? controller_->LineIndex() : 0; }

void LoopbackDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  if (mode == kB1Hdlc) {
    // The frames cross inside the driver: no flags and no FCS.
    const RefPtr<PktHdl> handler = MakeDataHandler<PktHdl>(MORVANE_HERE, this, bufferSize, uint32_t{0});
    SetDataHandler(handler.get());
  }
  if (activated_) SetLayer1State(1);
}

void LoopbackDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (LoopbackAdapter* adapter = Loopback()) adapter->StartTransfer(LineIndexOf());
}

void LoopbackDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (LoopbackAdapter* adapter = Loopback()) adapter->RequestLayer1(on);
}

// ---------------------------------------------------------------------------
// LoopbackBChannel

LoopbackBChannel::LoopbackBChannel(LoopbackCtrl* line, uint16_t slotBase)
    : RefObject("BChannel"), SoftBChannel("BChannel", line, kBlock), slotBase_(slotBase), fillByte_(SilenceOctet()) {
  // The block of delay the loopback puts between sending and hearing back.
  SetOwnDelay(kBlock);
}

LoopbackBChannel::~LoopbackBChannel() { connectTimer_.Stop(); }

LoopbackAdapter* LoopbackBChannel::Loopback() const {
  auto* line = static_cast<LoopbackCtrl*>(controller_);
  return line ? line->Loopback() : nullptr;
}

void LoopbackBChannel::OnConnectTimer(void* self) {
  auto* channel = static_cast<LoopbackBChannel*>(self);
  channel->connected_ = 1;
  channel->IndicateConnect();
}

void LoopbackBChannel::Activate() { connectTimer_.Start(kConnectMs, this, OnConnectTimer); }

void LoopbackBChannel::Deactivate() {
  connectTimer_.Stop();
  SoftBChannel::Deactivate();
}

void LoopbackBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  SoftBChannel::EnableChannel(mode, buffers, bufferSize, user);
  if (const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize)) SetDataHandler(handler.get());
}

void LoopbackBChannel::HearPlain(uint8_t* data, uint16_t n, bool uniform) {
  // With no tones, digits, detection, level control, echo canceller or
  // switching, the sample path selects the law and hands the block to
  // ReadDataHeld; the law is selected for whatever the handler feeds.
  SelectLaw();
  ReadDataHeld(data, n, 0, uniform);
}

uint16_t LoopbackBChannel::LeadFillLeft() const { return handler_ ? handler_->LeadFillLeft() : 0; }

void LoopbackBChannel::TakeLeftOutFill(uint16_t left, uint32_t blocks) {
  // A handler reset or replaced meanwhile woke the channel at once: what
  // went by before belongs to the fill it no longer has.
  if (!handler_ || blocks == 0 || handler_->LeadFillLeft() != left) return;
  blocks = std::min<uint32_t>(blocks, left / kBlock);
  uint8_t octet;
  // As PassFillTx would have done block by block.
  txAwaitsPacket_ = false;
  handler_->SkipFillRun(static_cast<uint16_t>(blocks * kBlock), &octet);
}

void LoopbackBChannel::SetSlot(uint16_t slot) {
  DriverLockGuard lock;
  SoftBChannel::SetSlot(slot);
  if (slot == sampleIndex_) return;
  LoopbackAdapter* adapter = Loopback();
  if (adapter) adapter->ClearChannel(this);
  SetSampleIndex(slot);
  if (adapter) adapter->SetChannel(this);
}

void LoopbackBChannel::ResetChannel() {
  if (LoopbackAdapter* adapter = Loopback()) {
    adapter->SetChannel(this);
  } else {
    SoftBChannel::ResetChannel();
  }
}

void LoopbackBChannel::DisconnectSwitching() {
  if (LoopbackAdapter* adapter = Loopback()) {
    adapter->ClearChannel(this);
  } else {
    SoftBChannel::DisconnectSwitching();
  }
}

// ---------------------------------------------------------------------------
// LoopbackCtrl

LoopbackCtrl::LoopbackCtrl(const AdapterContext& context, LoopbackAdapter* adapter, uint8_t lineIndex,
                           uint32_t channels)
    : RefObject("LoopbackCtrl"), Controller(context, "LoopbackCtrl", lineIndex, channels), loopback_(adapter) {
  manufacturer = kManufacturer;
  dChannel_ = new (MORVANE_HERE) LoopbackDChannel(this);
  // Basic rate: positions 1 and 2; primary rate: 1-15 and 17-31.
  SetChannelMask(channels < 3 ? 0xFFFFFFF9u : 0x00010001u);
  for (uint32_t i = 0; i < channels; ++i) {
    RefPtr<LoopbackBChannel> channel(new (MORVANE_HERE) LoopbackBChannel(this, SlotBase()));
    if (!channel || !AddChannel(channel.get())) break;
  }
}

LoopbackCtrl::~LoopbackCtrl() {
  if (loopback_) loopback_->ForgetLine(this);
  if (dChannel_) {
    DriverLockGuard lock;
    dChannel_->SetController(nullptr);
  }
  dChannel_.Reset();
}

void LoopbackCtrl::SetControllerState(uint16_t state) {
  RefPtr<LoopbackCtrl> hold(this);
  Controller::SetControllerState(state);
}

PhysicalLayer* LoopbackCtrl::GetChannel(uint16_t) { return dChannel_.get(); }

// ---------------------------------------------------------------------------
// LoopbackAdapter

LoopbackAdapter::LoopbackAdapter(const AdapterContext& context, uint32_t channels)
    : RefObject("LoopbackAdap"), VirtualAdapter(context, "LoopbackAdap") {
  std::memset(samples_, 0xFF, sizeof samples_);
  for (uint8_t index = 0; index < 2; ++index) {
    RefPtr<LoopbackCtrl> line(new (MORVANE_HERE) LoopbackCtrl(context, this, index, channels));
    if (!line || !AddController(line.get())) {
      Trace(TRACE_TEXT, "LoopbackAdapter: line %d not built", unsigned(index));
      continue;
    }
    lines_[index] = line.get();
  }
}

LoopbackAdapter::~LoopbackAdapter() {
  DriverLockGuard lock;
  transferTimers_[0].Stop();
  transferTimers_[1].Stop();
  ClearSlots();
}

void LoopbackAdapter::ClearSlots() {
  DriverLockGuard lock;
  if (occupied_ != 0) UnregisterSoftClock(this);
  // The channels outlive the adapter: none may keep its word.
  for (BChannel*& slot : slots_) {
    if (slot) slot->WatchQuiet(nullptr, 0);
    slot = nullptr;
  }
  occupied_ = 0;
  occupiedMask_ = 0;
  quiet_ = 0;
  deaf_ = 0;
  filling_ = 0;
}

void LoopbackAdapter::SetState(uint16_t state) {
  {
    DriverLockGuard lock;
    switch (State() * 3u + state) {
      case 2:  // off to on
      case 5:  // standby to on
        ClearSlots();
        break;
      case 6:  // on to off
      case 7:  // on to standby
        transferTimers_[0].Stop();
        transferTimers_[1].Stop();
        break;
      default:
        break;
    }
  }
  VirtualAdapter::SetState(state);
}

BChannel* LoopbackAdapter::SlotChannel(size_t slot) const {
  DriverLockGuard lock;
  return slot < kSlots ? slots_[slot] : nullptr;
}

uint16_t LoopbackAdapter::OccupiedSlots() const {
  DriverLockGuard lock;
  return occupied_;
}

uint64_t LoopbackAdapter::QuietSlots() const {
  DriverLockGuard lock;
  return quiet_;
}

bool LoopbackAdapter::TransferPending(uint8_t fromLine) const {
  return fromLine < 2 && transferTimers_[fromLine].Pending();
}

void LoopbackAdapter::SetChannel(LoopbackBChannel* channel) {
  if (!channel || channel->SampleIndex() == kNoSampleIndex) return;
  channel->SoftBChannel::ResetChannel();
  const uint32_t slot = channel->SlotBase() | channel->SampleIndex();
  BChannel* old;
  {
    DriverLockGuard lock;
    old = slot < kSlots ? slots_[slot] : nullptr;
    if (slot < kSlots && !old) Occupy(slot, channel);
  }
  // The text is formatted outside the lock; it shows the slot as found.
  Trace(TRACE_TEXT, "LoopbackAdapter::SetChannel, slot=%d, new=%p, old=%p", slot, channel, old);
}

void LoopbackAdapter::Occupy(uint32_t slot, LoopbackBChannel* channel) {
  slots_[slot] = channel;
  occupiedMask_ |= uint64_t{1} << slot;
  channel->WatchQuiet(&quiet_, uint64_t{1} << slot);
  if (occupied_++ == 0) {
    std::memset(samples_, 0xFF, sizeof samples_);
    staleRows_ = 0;
    uniformRows_ = ~uint64_t{0};
    blockCounter_ = 0;
    RegisterSoftClock(this);
  }
}

void LoopbackAdapter::RemoveFromSlot(LoopbackBChannel* channel) {
  const uint32_t slot = channel->SlotBase() | channel->SampleIndex();
  if (slot >= kSlots || slots_[slot] != channel) return;
  slots_[slot] = nullptr;
  occupiedMask_ &= ~(uint64_t{1} << slot);
  quiet_ &= ~(uint64_t{1} << slot);
  deaf_ &= ~(uint64_t{1} << slot);
  filling_ &= ~(uint64_t{1} << slot);
  channel->WatchQuiet(nullptr, 0);
  // Its counterpart hears the block it sent last once more, then idle.
  staleRows_ |= uint64_t{1} << slot;
  if (--occupied_ == 0) UnregisterSoftClock(this);
}

void LoopbackAdapter::ClearChannel(LoopbackBChannel* channel) {
  if (!channel) return;
  if (channel->SampleIndex() != kNoSampleIndex) {
    const uint32_t slot = channel->SlotBase() | channel->SampleIndex();
    BChannel* old;
    {
      DriverLockGuard lock;
      old = slot < kSlots ? slots_[slot] : nullptr;
      RemoveFromSlot(channel);
    }
    Trace(TRACE_TEXT, "LoopbackAdapter::ClearChannel, slot=%d, new=%p, old=%p", slot, channel, old);
  }
  channel->SoftBChannel::DisconnectSwitching();
}

void LoopbackAdapter::ForgetLine(LoopbackCtrl* line) {
  DriverLockGuard lock;
  for (size_t i = 0; i < line->BChannelCount(); ++i) {
    auto* channel = static_cast<LoopbackBChannel*>(line->BChannelAt(i));
    if (channel->SampleIndex() != kNoSampleIndex) RemoveFromSlot(channel);
  }
  for (LoopbackCtrl*& known : lines_) {
    if (known == line) known = nullptr;
  }
  line->loopback_ = nullptr;
}

template <typename Visit>
void LoopbackAdapter::ForEachAwake(unsigned turn, Visit visit) {
  for (uint64_t left = Awake(turn); left != 0;) {
    const auto b = static_cast<unsigned>(std::countr_zero(left));
    if (!visit(b)) {
      left &= left - 1;
    } else {
      left = b + 1 == kSlots ? 0 : Awake(turn) & (~uint64_t{0} << (b + 1));
    }
  }
}

void LoopbackAdapter::OnClockTick(uint32_t samples) {
  DriverLockGuard lock;
  blockCounter_ += samples;
  while (blockCounter_ >= kBlock) {
    ExchangeBlock();
    blockCounter_ -= kBlock;
  }
}

// Inline: the loop of every block calls it for every occupied slot, and
// for an idle one it does nothing.
inline bool LoopbackAdapter::FillRow(unsigned row, uint16_t from, uint8_t octet) {
  const uint64_t bit = uint64_t{1} << row;
  if (from != 0) {
    if (from < kBlock) std::memset(samples_[row] + from, octet, kBlock - from);
    uniformRows_ &= ~bit;
    return true;
  }
  // An idle channel sends the same fill block after block: its row holds
  // it already.
  const bool changed = !(uniformRows_ & bit) || samples_[row][0] != octet;
  if (changed) std::memset(samples_[row], octet, kBlock);
  uniformRows_ |= bit;
  return changed;
}

inline bool LoopbackAdapter::Deaf(unsigned slot, const BChannel* channel, bool plainPath) const {
  const unsigned row = slot ^ kSlotsPerLine;
  return ((uniformRows_ >> row) & 1) && channel->IgnoresRun(samples_[row][0], plainPath);
}

void LoopbackAdapter::ExchangeBlock() {
  // Each channel hears the block its counterpart on the other line sent
  // one tick before: the channel in slot b ^ kSlotsPerLine hears row b.
  // A channel that carries nothing would drop what it hears and send
  // silence: it is spared the sample path (most bound channels of a busy
  // line are waiting for their call to connect), and once its row holds
  // the silence it is left out of the blocks altogether (quiet_). So is
  // one that would not change on hearing a row of one octet (the flags
  // between frames), and one whose handler waits for a packet that is not
  // there; a channel that is both is left out too (deaf_) until the row it
  // hears changes.
  // The B-data trace is one switch for all channels: asked once a block.
  // Traced, every channel takes its sample path, so none is left out.
  // A channel's receive path may change its plain path (a receiver armed
  // for listeners that left is disarmed), so each direction asks its own.
  const bool traced = BChannel::BDataTraced();
  ++blocks_;
  if (traced) quiet_ = 0;
  if (filling_ != 0) WakeFilled();
  ForEachAwake(kSlotsPerLine, [this, traced](unsigned b) {
    auto* channel = static_cast<LoopbackBChannel*>(slots_[b ^ kSlotsPerLine]);
    const bool plainPath = !traced && channel->PlainPathUntraced();
    const bool uniform = (uniformRows_ >> b) & 1;
    if (uniform ? channel->IgnoresRun(samples_[b][0], plainPath) : channel->CarriesNothing(plainPath)) return false;
    if (plainPath) {
      // Only the handler reads the row: it stays as it is, and the run of
      // one octet (flags, idle, silence) is known to be one.
      channel->HearPlain(samples_[b], kBlock, uniform);
      return true;
    }
    // The receive path may change the block in place: the row of an empty
    // slot must go back to the idle code, and the sender of an occupied
    // one must write it again.
    if (!(occupiedMask_ & (uint64_t{1} << b))) staleRows_ |= uint64_t{1} << b;
    uniformRows_ &= ~(uint64_t{1} << b);
    quiet_ &= ~(uint64_t{1} << b);
    channel->WriteRxHeld(samples_[b], kBlock, 0);
    return true;
  });
  // An occupied slot's row is written whole below; the others must read as
  // idle to their counterparts from now on.
  for (uint64_t rows = staleRows_; rows != 0; rows &= rows - 1)
    std::memset(samples_[std::countr_zero(rows)], 0xFF, kBlock);
  uniformRows_ |= staleRows_;
  if (staleRows_ != 0) WakeListenerOf(staleRows_);
  staleRows_ = 0;
  // The silence of each line, asked of its first channel without a
  // handler in this block: the law does not change.
  int silence[2] = {-1, -1};
  ForEachAwake(0, [this, traced, &silence](unsigned i) {
    auto* channel = static_cast<LoopbackBChannel*>(slots_[i]);
    const bool plainPath = !traced && channel->PlainPathUntraced();
    const uint64_t bit = uint64_t{1} << i;
    uint16_t produced = 0;
    bool worked = false;
    if (filling_ & bit) {
      // Left out in its lead fill: the blocks that went by since come
      // first, so that it goes on where its fill is.
      filling_ &= ~bit;
      channel->TakeLeftOutFill(fillLeft_[i], blocks_ - fillSince_[i] - 1);
    }
    if (channel->CarriesNothing(plainPath)) {
      int& octet = silence[i / kSlotsPerLine];
      if (octet < 0) octet = channel->SilenceOctet();
      channel->SetFillByte(static_cast<uint8_t>(octet));
      // Its row holds the silence from now on: the blocks leave the
      // channel out until it wakes.
      quiet_ |= bit;
      deaf_ &= ~bit;
    } else if (channel->PassIdleTx(plainPath)) {
      // Its row holds its fill from now on; deaf to the row it hears, the
      // channel is left out until that row changes or the channel wakes.
      // A row heard later in this loop that changes wakes it again.
      if (Deaf(i, channel, plainPath)) {
        quiet_ |= bit;
        deaf_ |= bit;
      }
    } else {
      produced = SendRow(i, channel, plainPath);
      if (produced != 0) channel->SetFillByte(samples_[i][produced - 1]);
      worked = true;
    }
    if (FillRow(i, produced, channel->FillByte())) WakeListenerOf(bit);
    return worked;
  });
}

uint16_t LoopbackAdapter::SendRow(unsigned row, LoopbackBChannel* channel, bool plainPath) {
  // A block of settled fill is left to FillRow as the channel's fill byte:
  // a row of one octet, which its counterpart may pass without decoding.
  if (uint8_t run; channel->PassFillTx(plainPath, kBlock, &run)) {
    channel->SetFillByte(run);
    if (Deaf(row, channel, plainPath)) LeaveOutLeadFill(row, channel);
    return 0;
  }
  LineBlock block{samples_[row], kBlock, 0};
  return channel->ReadTxHeld(&block);
}

void LoopbackAdapter::LeaveOutLeadFill(unsigned slot, LoopbackBChannel* channel) {
  // Its row holds the fill octet throughout meanwhile, which is what the
  // blocks left out would have put there; a packet to send, a reset or a
  // change of the row it hears takes it earlier.
  const uint16_t left = channel->LeadFillLeft();
  if (left < kBlock) return;
  const uint64_t bit = uint64_t{1} << slot;
  quiet_ |= bit;
  deaf_ |= bit;
  filling_ |= bit;
  fillSince_[slot] = blocks_;
  fillLeft_[slot] = left;
  fillDue_[slot] = blocks_ + left / kBlock + 1;
}

void LoopbackAdapter::WakeFilled() {
  for (uint64_t left = filling_ & quiet_; left != 0; left &= left - 1) {
    const auto slot = static_cast<unsigned>(std::countr_zero(left));
    if (static_cast<int32_t>(blocks_ - fillDue_[slot]) >= 0) quiet_ &= ~(uint64_t{1} << slot);
  }
}

// --- D channels -----------------------------------------------------------------

void LoopbackAdapter::OnTransferTimer0(void* self) { static_cast<LoopbackAdapter*>(self)->Transfer(0); }
void LoopbackAdapter::OnTransferTimer1(void* self) { static_cast<LoopbackAdapter*>(self)->Transfer(1); }

void LoopbackAdapter::StartTransfer(uint8_t fromLine) {
  DriverLockGuard lock;
  if (State() != ADAPTER_ON || fromLine > 1) return;
  transferTimers_[fromLine].StartIfIdle(kTransferMs, this, fromLine == 0 ? OnTransferTimer0 : OnTransferTimer1);
}

void LoopbackAdapter::Transfer(uint8_t fromLine) {
  // One lock for the whole pass: the receive and transmit paths run under
  // it anyway, so entering it again for every move would only cost.
  DriverLockGuard lock;
  if (State() != ADAPTER_ON) return;
  // The lines are the adapter's; hold them while frames cross.
  const RefPtr<LoopbackCtrl> from(lines_[fromLine]);
  const RefPtr<LoopbackCtrl> to(lines_[fromLine ^ 1]);
  if (!from || !to) return;
  LoopbackDChannel* sender = from->DChannelOf();
  LoopbackDChannel* receiver = to->DChannelOf();
  if (!sender || !receiver) return;
  // A frame ends the sender's block, so a room of whole pieces carries one
  // frame (or its first kTransferRoom bytes) per move, cut where pieces of
  // kTransferPiece would have cut it.
  uint8_t room[kTransferRoom];
  // A bound on the pieces of one expiry, so that a handler that never runs
  // dry cannot hold the driver task.
  for (uint32_t pieces = 0; pieces < kTransferPieces;) {
    const uint32_t ask = std::min<uint32_t>(kTransferRoom, (kTransferPieces - pieces) * kTransferPiece);
    uint16_t frameEnd = 0;
    const uint16_t n = sender->WriteDataHeld(room, static_cast<uint16_t>(ask), &frameEnd);
    if (n == 0) break;
    receiver->ReadDataHeld(room, n, frameEnd);
    pieces += (n + kTransferPiece - 1u) / kTransferPiece;
  }
}

void LoopbackAdapter::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (State() != ADAPTER_ON) return;
  LoopbackDChannel* channels[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    if (lines_[i]) channels[i] = lines_[i]->DChannelOf();
    if (channels[i]) channels[i]->activated_ = on;
  }
  for (LoopbackDChannel* channel : channels) {
    if (channel) channel->SetLayer1State(on ? 1 : 0);
  }
}

Adapter* LoopbackAdapterFactory(const AdapterContext& context) {
  if (!context.row) return nullptr;
  uint32_t channels;
  if (context.row->modelCode == ModelTable[kModelRowLoopbackBri].modelCode) {
    channels = 2;
  } else if (context.row->modelCode == ModelTable[kModelRowLoopbackPri].modelCode) {
    channels = 30;
  } else {
    return nullptr;
  }
  return new (MORVANE_HERE) LoopbackAdapter(context, channels);
}

}  // namespace morvane
