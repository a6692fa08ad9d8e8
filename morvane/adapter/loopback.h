// The loopback adapter: two lines whose D channels and B channels are wired
// back to back inside the driver. What one line sends, the other receives,
// so the whole stack (signalling in the user role on one line and the
// network role on the other, B-channel protocols, fax) can run without a
// line, paced by the 20 ms software clock.
//
// B channels: every B channel bound to a channel position occupies a slot
// (line 0 positions 0-31, line 1 positions 32-63). On each 64-sample block
// of the clock the channel in slot b receives what the channel in slot
// b XOR 32 (the same position on the other line) sent in the block before:
// one block of delay in each direction. A channel that carries nothing
// either way is left out of the blocks until it may carry something; its
// row holds its line's silence meanwhile. So is one whose data handler is
// idle (nothing to send, and deaf to the run of one octet it hears); its
// row holds its last octet, and a change of the row it hears takes it
// again.
//
// D channels: a frame queued on one line is handed over to the other line's
// D channel 10 ms later. A layer-1 request on either line activates or
// deactivates both.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "morvane/adapter/adapter.h"
#include "morvane/adapter/channel.h"
#include "morvane/adapter/controller.h"
#include "morvane/adapter/virtadap.h"
#include "morvane/orlune/refobj.h"
#include "morvane/orlune/timer.h"

namespace morvane {

class LoopbackAdapter;
class LoopbackCtrl;

// The D channel of a loopback line.
class LoopbackDChannel : public DChannel {
 public:
  explicit LoopbackDChannel(LoopbackCtrl* line);

  // Binds the user (DChannel::Open); B1 mode 2 gets a packet handler. When
  // the lines are active already the new user hears so.
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  // While the adapter is on: the frames go over after 10 ms.
  void StartTransmit() override;
  // While the adapter is on: both lines' D channels follow the request.
  void RequestLayer1(uint16_t on) override;

  uint16_t Activated() const { return activated_; }

 private:
  friend class LoopbackAdapter;
  LoopbackAdapter* Loopback() const;
  uint8_t LineIndexOf() const;

  uint16_t activated_ = 0;
};

// A B channel of a loopback line.
class LoopbackBChannel : public SoftBChannel {
 public:
  static constexpr uint16_t kBlock = 64;
  static constexpr uint32_t kConnectMs = 20;

  LoopbackBChannel(LoopbackCtrl* line, uint16_t slotBase);
  ~LoopbackBChannel() override;

  // The peer "answers" 20 ms after activation.
  void Activate() override;
  void Deactivate() override;
  void EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override;
  // Under DriverLock: the channel moves to the slot of its new position.
  void SetSlot(uint16_t slot) override;
  void ResetChannel() override;
  void DisconnectSwitching() override;

  uint16_t SlotBase() const { return slotBase_; }
  // What completes a short transmit block: the channel's last byte sent,
  // at first the line's silence.
  uint8_t FillByte() const { return fillByte_; }
  void SetFillByte(uint8_t byte) { fillByte_ = byte; }
  // Under DriverLock, for a channel whose samples take the plain path
  // (PlainPathUntraced): the block goes straight to the data handler, as
  // the sample path would give it, and stays as it is. `uniform`: the
  // block holds one octet throughout, which the handler may take as a run.
  void HearPlain(uint8_t* data, uint16_t n, bool uniform);
  // Under DriverLock: the handler's lead fill left as a settled run
  // (DataHandler::LeadFillLeft), 0 without a handler.
  uint16_t LeadFillLeft() const;
  // Under DriverLock: `blocks` blocks of lead fill went by while the
  // channel was left out with `left` octets of it to go; the handler takes
  // them as sent, unless it began again meanwhile (its fill left differs).
  void TakeLeftOutFill(uint16_t left, uint32_t blocks);

 private:
  LoopbackAdapter* Loopback() const;
  static void OnConnectTimer(void* self);

  const uint16_t slotBase_;
  CallbackTimer connectTimer_;
  uint8_t fillByte_;
};

// One line of the loopback adapter.
class LoopbackCtrl : public Controller {
 public:
  static constexpr const char* kManufacturer = "Halvern Telekommunikation";
  // The slots of one line: a power of two, so that a slot's line is its
  // top bit and the same position on the other line is that bit flipped.
  static constexpr uint16_t kSlotsPerLine = 32;

  // `adapter` is the adapter under construction; the line keeps it through
  // Controller::SetAdapter once it is added.
  LoopbackCtrl(const AdapterContext& context, LoopbackAdapter* adapter, uint8_t lineIndex, uint32_t channels);
  ~LoopbackCtrl() override;

  // Held across the change: switching off may drop the last other holder.
  void SetControllerState(uint16_t state) override;
  // Every kind of channel the line is asked for is its D channel.
  PhysicalLayer* GetChannel(uint16_t kind) override;

  LoopbackDChannel* DChannelOf() const { return dChannel_.get(); }
  LoopbackAdapter* Loopback() const { return loopback_; }
  uint16_t SlotBase() const { return static_cast<uint16_t>(LineIndex() * kSlotsPerLine); }

 private:
  friend class LoopbackAdapter;
  LoopbackAdapter* loopback_;  // cleared when the adapter lets go of the line
  RefPtr<LoopbackDChannel> dChannel_;
};

class LoopbackAdapter : public VirtualAdapter {
 public:
  static constexpr uint16_t kSlotsPerLine = LoopbackCtrl::kSlotsPerLine;
  static constexpr size_t kSlots = 2 * kSlotsPerLine;
  static_assert(std::has_single_bit(kSlots) && kSlots <= 64, "the slot masks are one word");
  static constexpr uint16_t kBlock = 64;
  static constexpr uint32_t kTransferMs = 10;
  // The D-channel transfer counts what it moves in pieces of kTransferPiece
  // bytes, at most kTransferPieces per expiry; one move carries up to
  // kTransferRoom bytes (a whole frame of any D-channel block size in use).
  static constexpr uint16_t kTransferPiece = 32;
  static constexpr uint32_t kTransferPieces = 4096;
  static constexpr uint16_t kTransferRoom = 64 * kTransferPiece;

  LoopbackAdapter(const AdapterContext& context, uint32_t channels);

  // Switching on clears the slots; switching off stops the D-channel
  // transfers. Then the HardwareAdapter behaviour.
  void SetState(uint16_t state) override;
  // Moves whole 64-sample blocks between the two lines' B channels.
  void OnClockTick(uint32_t samples) override;

  // Puts the channel into the slot of its sample index (after resetting its
  // sample path); the first occupied slot starts the clock.
  void SetChannel(LoopbackBChannel* channel);
  // Takes the channel out of its slot (the last one stops the clock), then
  // disconnects its switching.
  void ClearChannel(LoopbackBChannel* channel);
  // Starts the 10 ms transfer from this line's D channel, unless it runs.
  void StartTransfer(uint8_t fromLine);
  // Sets both lines' layer 1 as asked.
  void RequestLayer1(uint16_t on);

  LoopbackCtrl* Line(size_t index) const { return index < 2 ? lines_[index] : nullptr; }
  BChannel* SlotChannel(size_t slot) const;
  uint16_t OccupiedSlots() const;
  // The slots whose channels are left out of the blocks (tests).
  uint64_t QuietSlots() const;
  bool TransferPending(uint8_t fromLine) const;

 protected:
  ~LoopbackAdapter() override;

 private:
  friend class LoopbackCtrl;
  // A line that goes takes its channels out of the slots and is forgotten.
  void ForgetLine(LoopbackCtrl* line);
  // Under DriverLock: puts the channel into the empty slot; the first
  // occupied slot starts the clock.
  void Occupy(uint32_t slot, LoopbackBChannel* channel);
  void RemoveFromSlot(LoopbackBChannel* channel);
  void ClearSlots();
  // The bit of each occupied slot whose channel is not quiet, turned so
  // that bit b marks the slot whose channel hears row b.
  uint64_t Awake(unsigned turn) const { return std::rotl(occupiedMask_ & ~quiet_, static_cast<int>(turn)); }
  // Calls visit(b) for every b whose bit is set in Awake(turn), in
  // ascending order. The set is read again after each visit, so a channel
  // that joins, leaves or wakes meanwhile is visited as a walk over all the
  // slots would visit it. visit returns whether it ran the channel's own
  // code: only then can the set have changed (most visits only ask).
  template <typename Visit>
  void ForEachAwake(unsigned turn, Visit visit);
  void ExchangeBlock();
  // Whether the channel of slot `slot`, whose handler has nothing to send,
  // may be left out: the row it hears holds one octet its handler ignores.
  bool Deaf(unsigned slot, const BChannel* channel, bool plainPath) const;
  // The rows in `rows` changed: the listener of each, if it was left out
  // as deaf to the old row, is taken again.
  void WakeListenerOf(uint64_t rows) { quiet_ &= ~(deaf_ & std::rotl(rows, static_cast<int>(kSlotsPerLine))); }
  // Row `row` from its channel's transmit path (which it may leave to
  // FillRow); returns the octets the channel produced.
  uint16_t SendRow(unsigned row, LoopbackBChannel* channel, bool plainPath);
  // The channel of slot `slot` sent a block of its settled lead fill and is
  // deaf to the row it hears: it is left out for the whole blocks of lead
  // fill it has left, which it takes when it is next visited.
  void LeaveOutLeadFill(unsigned slot, LoopbackBChannel* channel);
  // Takes the channels whose left-out lead fill has run out again.
  void WakeFilled();
  // Fills row `row` with `octet` from sample `from` to its end: what the
  // channel of that slot did not produce of its block. Returns whether the
  // row may have changed.
  bool FillRow(unsigned row, uint16_t from, uint8_t octet);
  void Transfer(uint8_t fromLine);
  static void OnTransferTimer0(void* self);
  static void OnTransferTimer1(void* self);

  LoopbackCtrl* lines_[2] = {};  // the adapter's controller array holds them
  CallbackTimer transferTimers_[2];
  BChannel* slots_[kSlots] = {};  // not counted: a channel leaves before it goes
  uint16_t occupied_ = 0;
  uint64_t occupiedMask_ = 0;  // bit s: slots_[s] is set
  // The rows of empty slots that no longer hold the idle code; the next
  // block resets them once the counterparts have heard them.
  uint64_t staleRows_ = 0;
  // The rows known to hold one octet throughout (bit r: samples_[r]).
  uint64_t uniformRows_ = ~uint64_t{0};
  // The slots whose channels carry nothing either way and whose rows hold
  // what they send throughout: the blocks leave them out. A channel clears
  // its bit when it may carry something (WatchQuiet); so does a block whose
  // listener may have changed the row in place. A line's law (its silence)
  // is set once, before any of its channels is bound.
  uint64_t quiet_ = 0;
  // Of the quiet slots, those whose handler ignores the row it hears: a
  // change of that row takes them again (WakeListenerOf).
  uint64_t deaf_ = 0;
  // Of the quiet slots, those left out in their lead fill: their handlers
  // owe the blocks from fillSince_ on, and they are taken again at the
  // block fillDue_, when their lead fill has less than a block to go.
  uint64_t filling_ = 0;
  uint32_t blocks_ = 0;  // the number of the block being exchanged
  uint32_t fillSince_[kSlots] = {};
  uint32_t fillDue_[kSlots] = {};
  uint16_t fillLeft_[kSlots] = {};
  uint8_t samples_[kSlots][kBlock];
  uint32_t blockCounter_ = 0;
};

// ModelTable rows 43 and 44: the loopback adapter with 2 or 30 B channels
// per line, by the row's model code; any other model gives no adapter.
Adapter* LoopbackAdapterFactory(const AdapterContext& context);

}  // namespace morvane
