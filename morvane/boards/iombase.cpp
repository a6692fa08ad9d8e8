/*
 * Runs the line side of an IOM interface frame by frame. ProcessFrame splits a frame into two B
 * bytes, a monitor byte and a control byte: the control byte's C/I code drives a table of
 * activation states, its handshake bits drive the monitor channel, and its D bits and the B bytes
 * pass through small buffers to the channels. The activation state decides whether D and B data
 * flow at all. Channels reach a line through SetSlot and SetMux, and state changes run under the
 * driver lock. ResetIom puts everything back to the start when the controller comes up.
 */
#include "morvane/boards/iombase.h"

#include <algorithm>
#include <cstring>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// Bit positions of the control byte once its bits are put in order.
constexpr uint16_t kMx = 0x01;  // 0 = active
constexpr uint16_t kMr = 0x02;  // 0 = active
// The C/I code sits in bits 2 to 5, so c >> 2 is the index into kCiEvents: 0x20 is code 8 and
// gives event 16.
constexpr uint16_t kCiMask = 0x3C;
constexpr uint16_t kDBits = 0xC0;

// C/I code (0-15) to the event of the activation machine.
constexpr uint8_t kCiEvents[16] = {12, 19, 13, 21, 14, 15, 13, 15, 16, 13, 13, 13, 17, 17, 13, 18};

// Columns of the machine: the events it takes.
constexpr uint16_t kColumns[] = {0, 4, 12, 14, 15, 16, 17, 18, 19, 20, 21};
constexpr size_t kColumnCount = sizeof(kColumns) / sizeof(kColumns[0]);

// An ignored cell does nothing at all, while a kKeep cell still runs its action. kIgnore and kNone
// may share 0xFF because they stand in different fields of a cell.
constexpr uint8_t kIgnore = 0xFF;  // blank cell
constexpr uint8_t kKeep = 0xFE;    // the state stays
constexpr uint8_t kNone = 0xFF;    // no action

struct Cell {
  uint8_t next;
  uint8_t action;
};

constexpr Cell _ = {kIgnore, kNone};
constexpr Cell S(uint8_t next) { return {next, kNone}; }
constexpr Cell SA(uint8_t next, uint8_t action) { return {next, action}; }
constexpr Cell K(uint8_t action) { return {kKeep, action}; }

// By state (0-17) and column: events 0, 4, 12, 14, 15, 16, 17, 18, 19, 20, 21.
constexpr Cell kMachine[18][kColumnCount] = {
    /* 0 */ {S(1), _, _, _, SA(4, 3), SA(6, 3), SA(8, 3), _, SA(2, 11), _, _},
    /* 1 */ {_, S(0), _, _, SA(5, 3), SA(7, 3), SA(9, 3), _, SA(3, 11), _, _},
    /* 2 */ {S(3), _, _, _, SA(4, 3), SA(6, 3), SA(8, 3), _, _, _, _},
    /* 3 */ {_, S(2), _, _, SA(5, 3), SA(7, 3), SA(9, 3), _, _, _, _},
    /* 4 */ {S(5), _, _, _, _, S(6), S(8), _, SA(2, 11), SA(12, 11), _},
    /* 5 */ {_, S(4), _, _, _, S(7), S(9), _, SA(3, 11), SA(13, 8), _},
    /* 6 */ {S(7), _, S(4), _, _, _, S(8), _, SA(2, 11), SA(15, 8), _},
    /* 7 */ {_, S(6), S(5), _, _, _, S(9), _, SA(3, 11), SA(15, 8), _},
    /* 8 */ {S(9), _, S(4), _, _, _, _, _, SA(2, 11), SA(16, 1), _},
    /* 9 */ {_, S(8), S(5), _, _, _, _, _, SA(3, 11), SA(16, 1), _},
    /* F1 */ {SA(11, 7), K(10), _, _, SA(12, 3), SA(15, 6), SA(16, 0), _, K(11), _, _},
    /* F2 */ {_, SA(10, 10), _, _, SA(13, 4), SA(15, 6), SA(16, 0), S(10), K(7), _, _},
    /* F3 */ {SA(13, 8), K(11), _, S(14), _, SA(15, 8), SA(16, 1), S(10), K(11), _, _},
    /* F4 */ {_, SA(12, 11), _, S(14), SA(12, 5), SA(15, 8), SA(16, 1), SA(10, 12), SA(12, 11), _, _},
    /* F5 */ {_, SA(12, 11), _, _, SA(12, 5), SA(15, 8), SA(16, 1), SA(10, 12), SA(12, 11), _, _},
    /* F6 */ {_, SA(12, 11), _, S(17), SA(12, 5), K(8), SA(16, 1), SA(10, 12), SA(12, 11), _, _},
    /* F7 */ {K(9), _, SA(12, 2), S(17), SA(12, 5), SA(15, 8), K(1), SA(10, 12), SA(12, 11), _, K(13)},
    /* F8 */ {_, _, SA(12, 2), _, SA(12, 5), SA(15, 8), SA(16, 1), SA(10, 12), SA(12, 11), _, _},
};

// Holds nothing but the terminator, so NextMonitorMessage raises the end-of-list event on its
// first call.
constexpr uint8_t kEmptyMonitorList[] = {0};

}  // namespace

// The macros build the bit-reversed value of each index, two index bits at a time: entry 1 is
// 0x80, entry 2 is 0x40 and entry 3 is 0xC0.
const uint8_t IomController::kReverse[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

// ---------------------------------------------------------------------------
// IomDChannel

IomDChannel::IomDChannel(IomController* controller)
    : RefObject("DChannel"), DChannel(controller), controller_(controller) {}

void IomDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  RefPtr<DataHandler> handler;
  if (mode == kB1Hdlc && controller_) handler = controller_->CreateDHandler(this, bufferSize);
  SetDataHandler(handler.get());
}

void IomDChannel::RequestLayer1(uint16_t on) {
  DriverLockGuard lock;
  if (Active() && controller_)
    controller_->OnLayer1State(on ? IomController::kActivateRequest : IomController::kDeactivateRequest);
}

// Holds D packets back until layer 1 is ready; the base class is not asked before that, so they
// stay queued.
Packet* IomDChannel::NextTxPacket() {
  DriverLockGuard lock;
  if (!controller_ || !controller_->IsLayer1Ready()) return nullptr;
  return DChannel::NextTxPacket();
}

// ---------------------------------------------------------------------------
// IomBChannel

IomBChannel::IomBChannel(const char* name, IomController* controller)
    : RefObject(name), BChannel(name, controller, kBlock), controller_(controller) {}

void IomBChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  BChannel::EnableChannel(mode, buffers, bufferSize, user);
  const RefPtr<DataHandler> handler = NewDataHandler(mode, bufferSize);
  SetDataHandler(handler.get());
}

// A rebinding calls back into the channel (DisconnectSwitching, ResetChannel
// may set the slot again): the guard keeps that from recursing.
void IomBChannel::SetSlot(uint16_t slot) {
  DriverLockGuard lock;
  if (guard_) return;
  guard_ = 1;
  BChannel::SetSlot(slot);
  if (slot != muxed_) {
    // The channel is disconnected before it changes lines. muxed_ is updated before ResetChannel,
    // so a nested look at it finds the new line.
    DisconnectSwitching();
    if (controller_) controller_->SetMux(this, muxed_, slot);
    muxed_ = slot;
    if (slot != kUnbound) ResetChannel();
  }
  guard_ = 0;
}

// ---------------------------------------------------------------------------
// IomController

IomController::IomController(const AdapterContext& context, const char* name, uint8_t port)
    : RefObject(name), Controller(context, name, port, 2), port_(port) {
  dChannel_ = new (MORVANE_HERE) IomDChannel(this);
  const char* names[2] = {"B1Channel", "B2Channel"};
  for (const char* n : names) {
    RefPtr<IomBChannel> channel(new (MORVANE_HERE) IomBChannel(n, this));
    if (!channel || !AddChannel(channel.get())) break;
  }
  ResetIom();
}

// The channels are reference counted and may outlive the controller, so their pointers to it are
// cleared.
IomController::~IomController() {
  DriverLockGuard lock;
  for (size_t b = 0; b < BChannelCount(); ++b) static_cast<IomBChannel*>(BChannelAt(b))->Forget();
  if (dChannel_) {
    dChannel_->Forget();
    dChannel_->SetController(nullptr);
  }
  muxed_[0] = muxed_[1] = nullptr;
}

IomBChannel* IomController::B(unsigned index) const {
  return index < BChannelCount() ? static_cast<IomBChannel*>(BChannelAt(index)) : nullptr;
}

PhysicalLayer* IomController::GetChannel(uint16_t) { return dChannel_.get(); }

void IomController::SetControllerState(uint16_t state) {
  if (state == 2 && ControllerState() < 2) {
    DriverLockGuard lock;
    ResetIom();
  }
  Controller::SetControllerState(state);
}

// Starts the accepted C/I code at 0x3C, so a line idling on code 15 raises no event, and the
// outgoing control word with all bits at 1, which leaves both monitor handshake bits inactive. The
// transmit read positions stand at the end of their buffers, so the first use fetches fresh data.
void IomController::ResetIom() {
  DriverLockGuard lock;
  ciOut_ = 0x04;
  ciAccepted_ = 0x3C;
  ciSeen_ = 0;
  control_ = 0xFFFF;
  state_ = 0;
  notReady_ = 1;
  monState_ = 0;
  monCounter_ = kMonitorStartFrames;
  monIndex_ = 0;
  monLength_ = 0;
  monList_ = kEmptyMonitorList;
  rxShift_ = rxBits_ = rxFill_ = 0;
  txShift_ = txBits_ = 0;
  txRead_ = kDBuffer;
  for (unsigned line = 0; line < 2; ++line) {
    bRxFill_[line] = 0;
    bTxRead_[line] = kBBlock;
  }
}

bool IomController::IsLayer1Ready() { return notReady_ == 0 && (state_ == kF7 || state_ == kF8); }

void IomController::SetMux(IomBChannel* channel, uint16_t oldLine, uint16_t newLine) {
  DriverLockGuard lock;
  // The old line is cleared only if it still belongs to this channel; another one may have taken
  // it since.
  if ((oldLine == 1 || oldLine == 2) && muxed_[oldLine - 1] == channel) muxed_[oldLine - 1] = nullptr;
  if (newLine == 1 || newLine == 2) {
    muxed_[newLine - 1] = channel;
    bTxRead_[newLine - 1] = kBBlock;
    bRxFill_[newLine - 1] = 0;
  }
}

// The new state is stored before the actions run: an action may feed an
// event back into the machine (A7's TransceiverCommand(1) gives event 15),
// and that event must find the state this one reached.
void IomController::OnLayer1State(uint16_t event) {
  DriverLockGuard lock;
  if (state_ > kF8) return;
  // Events without a column, such as 13 for unused C/I codes, leave the machine alone. Event 12 in
  // state 16 (F7) is column 2 and gives SA(12, 2): the state becomes 12 (F3) and action 2 reports
  // the line down.
  const uint16_t* column = std::find(kColumns, kColumns + kColumnCount, event);
  if (column == kColumns + kColumnCount) return;
  const Cell cell = kMachine[state_][column - kColumns];
  if (cell.next == kIgnore) return;
  const uint16_t old = state_;
  if (cell.next != kKeep) state_ = cell.next;
  if (Digit(old) != Digit(state_))
    Trace(TRACE_TEXT, "Ctrl %B: I.430 state F%c (was F%c)", unsigned(LineNumber()), Digit(state_), Digit(old));
  if (cell.action != kNone) Act(cell.action);
}

void IomController::Act(uint8_t action) {
  switch (action) {
    case 0: TransceiverCommand(0); ciOut_ = 0x20; SetClock(); break;
    case 1: ciOut_ = 0x20; SetClock(); break;
    case 2: ClrClock(); ciOut_ = 0; break;
    case 3: ciOut_ = 0; TransceiverCommand(0); break;
    case 4: ciOut_ = 0x20; TransceiverCommand(0); break;
    case 5: ciOut_ = 0; ClrClock(); break;
    case 6: TransceiverCommand(0); ciOut_ = 0x20; break;
    // ciOut_ must be set before the command, which can feed event 15 back at once. In state 10
    // event 0 leads to 11 and here; event 15 then leads on to 13 and sets ciOut_ to 0x20, which a
    // later assignment of 0 would undo.
    case 7: ciOut_ = 0; TransceiverCommand(1); break;
    case 8: ciOut_ = 0x20; break;
    case 9: SetClock(); break;
    case 10: TransceiverCommand(0); break;
    case 11: ciOut_ = 0; break;
    case 12: ClrClock(); break;
    case 13: Trace(TRACE_TEXT, "%B: IOM SLIP", unsigned(port_)); break;
    default: break;
  }
}

RefPtr<DataHandler> IomController::CreateDHandler(PhysicalLayer* channel, uint16_t blockLength) {
  return new (MORVANE_HERE) HDLCHdl(channel, blockLength, 0xFF, 8);
}

// Switching on is answered at once with event 15, the one C/I codes 5 and 7 also give. Switching
// off does nothing here.
void IomController::TransceiverCommand(uint16_t on) {
  if (on) OnLayer1State(15);
}

// Switches no clock in this class: it reports layer 1 as up to the D channel, and ClrClock reports
// it as down.
void IomController::SetClock() {
  if (dChannel_) dChannel_->SetLayer1State(1);
}

void IomController::ClrClock() {
  if (dChannel_) dChannel_->SetLayer1State(0);
}

void IomController::OnMonitorMessage(const uint8_t*, uint16_t) {}

// The list is a chain of messages, each behind its length byte, ended by a length of 0. For {2, a,
// b, 0} the first call returns a and b, the second raises the end event once, and later calls
// return 0 because the pointer is null. A message longer than most is cut, and its rest skipped.
uint16_t IomController::NextMonitorMessage(uint8_t* buffer, uint16_t most) {
  if (!monList_) return 0;
  const uint8_t length = *monList_;
  if (length == 0) {
    monList_ = nullptr;
    OnLayer1State(kEndOfMonitorList);
    return 0;
  }
  const uint16_t n = std::min<uint16_t>(length, most);
  std::memcpy(buffer, monList_ + 1, n);
  monList_ += 1 + length;
  return n;
}

// ---------------------------------------------------------------------------
// Frames

void IomController::ProcessFrames(const uint8_t* received, uint8_t* sent, uint32_t length) {
  if (!received || !sent) return;
  // A partial frame at the end is neither read nor answered.
  const uint32_t whole = length - length % kFrameBytes;
  for (uint32_t at = 0; at < whole; at += kFrameBytes) ProcessFrame(received + at, sent + at);
}

void IomController::ProcessFrame(const uint8_t* r, uint8_t* s) {
  // The frame may be answered in place: everything of r is read first.
  const uint8_t b1 = r[0];
  const uint8_t b2 = r[1];
  const uint8_t monitor = r[2];
  const uint8_t control = Reverse(r[3]);

  // Comes first because an accepted code can change state_ and ciOut_, which this frame's answer
  // already uses.
  RunCi(control);
  // The upper byte is the monitor byte, the lower one the control byte. The mask carries the
  // monitor byte and its two handshake bits over from the last frame, while the C/I and D bits are
  // formed anew.
  uint16_t out = uint16_t((control_ & 0xFF03) | ciOut_);
  out = RunMonitor(control, monitor, out);
  // Below F7 the line carries only ones, and the D and B buffers stand still, so no queued data
  // are used up.
  if (state_ < kF7) {
    s[0] = 0xFF;
    s[1] = 0xFF;
    out |= kDBits;
  } else {
    out = PumpD(control, out);
    s[0] = PumpB(0, b1);
    s[1] = PumpB(1, b2);
  }
  control_ = out;
  s[2] = Reverse(uint8_t(out >> 8));
  s[3] = Reverse(uint8_t(out));
}

// A code counts only once it has been seen in two frames in a row.
void IomController::RunCi(uint8_t control) {
  const uint16_t c = control & kCiMask;
  // With 0x3C accepted, a first 0x20 is only noted and a second one raises event 16; a single
  // stray code is forgotten at the next frame.
  if (c != ciAccepted_ && c == ciSeen_) {
    ciAccepted_ = c;
    OnLayer1State(kCiEvents[c >> 2]);
  } else {
    ciSeen_ = c;
  }
}

// Bytes beyond kMonitorMax are acknowledged but not stored, so an overlong message is cut instead
// of stalling the sender.
uint16_t IomController::Receive(uint8_t monitor, uint16_t out) {
  if (monIndex_ < kMonitorMax) monBuffer_[monIndex_++] = Reverse(monitor);
  monState_ = 7;
  return uint16_t(out & ~kMr);
}

// One step per frame. Sending goes from 0 (waiting) and 1 (asking for a message) to 2, where the
// far end's MR must acknowledge the byte, then through 3 and 4 back to 2 for the next one.
// Receiving acknowledges a byte in 7 until MX goes inactive, then waits in 6: MX active again
// brings another byte, MX still inactive ends the message and delivers it. State 8 waits for MR to
// go inactive before the rest period in 0.
uint16_t IomController::RunMonitor(uint8_t control, uint8_t monitor, uint16_t out) {
  const bool mxIn = (control & kMx) == 0;
  const bool mrIn = (control & kMr) == 0;
  auto sendByte = [&out](uint8_t value, bool mxActive) {
    out = uint16_t((out & 0x00FF) | (uint16_t(value) << 8));
    out = mxActive ? uint16_t(out & ~kMx) : uint16_t(out | kMx);
  };
  switch (monState_) {
    case 0:
      if (mxIn) {
        monIndex_ = 0;
        return Receive(monitor, out);
      }
      // The wait before sending counts only from state 4 on; below that it is reloaded each time.
      if (state_ < 4) {
        monCounter_ = kMonitorStartFrames;
      } else if (monCounter_ == 0 || --monCounter_ == 0) {
        monState_ = 1;
      }
      break;
    case 1:
      if (mxIn) {
        monIndex_ = 0;
        return Receive(monitor, out);
      } else {
        const uint16_t n = NextMonitorMessage(monBuffer_, kMonitorMax);
        if (n > 0 && monState_ == 1) {
          monLength_ = n;
          monIndex_ = 1;
          monState_ = 2;
          monCounter_ = kMonitorTimeoutFrames;
          sendByte(monBuffer_[0], true);
        }
      }
      break;
    case 2:
      if (!mrIn) {
        if (monCounter_ == 0 || --monCounter_ == 0) {
          // The message is given up, not repeated: monList_ already stands behind it.
          Trace(TRACE_TEXT, "%B: Monitor timeout!", unsigned(port_));
          sendByte(0xFF, false);
          monState_ = 0;
          monCounter_ = kMonitorRestFrames;
        }
      } else if (monIndex_ < monLength_) {
        sendByte(monBuffer_[monIndex_++], false);
        monState_ = 3;
      } else {
        sendByte(0xFF, false);
        monState_ = 6;
        monIndex_ = 0;
      }
      break;
    // The new byte went out with MX inactive for one frame; MX turning active now marks it as
    // valid. The case falls through so that MR already inactive is noticed in the same frame.
    case 3:
      out = uint16_t(out & ~kMx);
      monState_ = 4;
      monCounter_ = kMonitorStartFrames;
      [[fallthrough]];
    case 4:
      if (!mrIn) monState_ = 2;
      break;
    case 5:
      sendByte(0xFF, false);
      monState_ = 6;
      monIndex_ = 0;
      break;
    case 6:
      if (mxIn) return Receive(monitor, out);
      if (monIndex_ > 0) {
        OnMonitorMessage(monBuffer_, monIndex_);
        monIndex_ = 0;
      }
      sendByte(0xFF, false);
      out |= kMr;
      monState_ = 8;
      break;
    case 7:
      if (!mxIn) {
        monState_ = 6;
        out |= kMr;
      }
      break;
    case 8:
      if (!mrIn) {
        monState_ = 0;
        monCounter_ = kMonitorRestFrames;
      }
      break;
    default:
      monState_ = 0;
      break;
  }
  return out;
}

uint16_t IomController::PumpD(uint8_t control, uint16_t out) {
  // Two bits come with each frame, the earliest ending up on top. After four frames the byte is
  // complete in the upper half: pairs 11, 00, 00, 00 give 0xC000, and reversing 0xC0 yields 0x03,
  // since the first bit on the line is the lowest of the byte.
  rxShift_ = uint16_t((rxShift_ | (control & kDBits)) << 2);
  rxBits_ += 2;
  if (rxBits_ >= 8) {
    const uint8_t byte = Reverse(uint8_t(rxShift_ >> 8));
    rxBits_ -= 8;
    rxShift_ = 0;
    rxBuffer_[rxFill_++] = byte;
    if (rxFill_ >= kDBuffer) {
      rxFill_ = 0;
      PassDBytes(rxBuffer_, kDBuffer);
    }
  }
  // The reverse way: 0x03 is loaded as 0xC000 and shifted by 8, 6, 4 and 2, so the pairs go out as
  // 11, 00, 00, 00. What a fetch leaves empty is filled with ones.
  if (txBits_ == 0) {
    if (txRead_ >= kDBuffer) {
      const uint16_t n = FetchDBytes(txBuffer_, kDBuffer);
      std::memset(txBuffer_ + n, 0xFF, kDBuffer - n);
      txRead_ = 0;
    }
    txShift_ = uint16_t(Reverse(txBuffer_[txRead_++]) << 8);
    txBits_ = 8;
  }
  out = uint16_t((out & ~kDBits) | ((txShift_ >> txBits_) & kDBits));
  txBits_ -= 2;
  return out;
}

// Gathers single bytes into blocks of kBBlock for the channel and hands out a fetched block byte
// by byte. A line without a channel sends 0xFF.
uint8_t IomController::PumpB(unsigned line, uint8_t received) {
  IomBChannel* channel = muxed_[line];
  if (!channel) return 0xFF;
  bRx_[line][bRxFill_[line]++] = received;
  if (bRxFill_[line] >= kBBlock) {
    bRxFill_[line] = 0;
    QueueBBlock(channel, bRx_[line], kBBlock);
  }
  if (bTxRead_[line] >= kBBlock) {
    FetchBBlock(channel, bTx_[line], kBBlock);
    bTxRead_[line] = 0;
  }
  return bTx_[line][bTxRead_[line]++];
}

void IomController::PassDBytes(uint8_t* data, uint16_t length) {
  if (dChannel_) dChannel_->ReadData(data, length, 0);
}

uint16_t IomController::FetchDBytes(uint8_t* buffer, uint16_t length) {
  if (!dChannel_) return 0;
  LineBlock block{buffer, length, 0};
  // The result is limited to length because PumpD subtracts it from the buffer size to get the
  // fill length.
  return std::min<uint16_t>(dChannel_->WriteDataN(&block, length), length);
}

void IomController::QueueBBlock(IomBChannel* channel, const uint8_t* data, uint16_t length) {
  if (channel) channel->QueueRx(data, length, 0);
}

void IomController::FetchBBlock(IomBChannel* channel, uint8_t* block, uint16_t length) {
  uint16_t n = 0;
  if (channel) {
    LineBlock line{block, length, 0};
    n = std::min<uint16_t>(channel->ReadTx(&line), length);
    if (n > 0) channel->SetLastTx(block[n - 1]);
  }
  // Repeats the last byte sent to fill the block: with a length of 64 and 60 bytes read, four
  // copies of the sixtieth follow. With nothing read, the byte of an earlier block fills it all.
  std::memset(block + n, channel ? channel->LastTx() : 0xFF, length - n);
}

// ---------------------------------------------------------------------------
// IomAdapter

IomAdapter::IomAdapter(const AdapterContext& context, const char* name)
    : RefObject(name), HardwareAdapter(context, name), IomController(context, name, 0) {
  // The adapter is its own controller, on port 0. GetAdapter therefore returns the object itself
  // and SetAdapter has nothing to store.
  AddController(this);
}

IomAdapter::~IomAdapter() = default;

Adapter* IomAdapter::GetAdapter() { return this; }

void IomAdapter::SetAdapter(Adapter*) {}

}  // namespace morvane
