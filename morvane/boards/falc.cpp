/*
 * Runs an E1/T1 framer chip through its registers and, on request, an SS7 signalling link on top
 * of it. A framing record chosen from the line options is written to the chip by Initialize, and
 * OnInterrupt then moves blocks of up to 32 octets between the chip's FIFO and either the LAPD D
 * channel or the link. Received link units pass from the packet handler through ReceiveData to
 * reception control; outgoing ones are pulled by TransmitNext through NextUnit. The link consists
 * of state machines (link state, alignment, processor outage, reception, transmission) that call
 * each other directly. Interrupts, timers and commands enter them under the driver lock.
 */
#include "morvane/boards/falc.h"

#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/core/capifmt.h"
#include "morvane/core/context.h"
#include "morvane/capi/callparams.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

using namespace falcreg;

// The masks handed to SetChannelMask, picked by LineType in the FalcController constructor. For
// LineType 2 the E1 mask loses bit 16 and the T1 mask loses bit 0.
constexpr uint32_t kE1Mask = 0x00010001;
constexpr uint32_t kE1MaskType2 = 0x00000001;
constexpr uint32_t kT1Mask = 0xFF000001;
constexpr uint32_t kT1MaskType2 = 0xFF000000;

// clang-format off
#define FALC_E1(fmr0, fmr1, fmr2) \
  {{0x26, 0x7B}, {0x27, 0x03}, {0x28, 0x00}, {0x14, 0x7E}, {0x1C, fmr0}, {0x1D, fmr1}, {0x1E, fmr2}, {0x31, 0x00}}
// The T1 list has ten pairs, the E1 list eight. Initialize stops at the first pair whose register
// is 0, so the zero-filled rest of a shorter list ends it, and register 0 cannot be set from here.
#define FALC_T1(fmr0, fmr1, fmr2, fmr4, fmr5) \
  {{0x26, 0xD7}, {0x27, 0x22}, {0x28, 0x00}, {0x14, 0x7E}, {0x1C, fmr0}, {0x1D, fmr1}, {0x1E, fmr2}, \
   {0x20, fmr4}, {0x21, fmr5}, {0x3A, 0x01}}

// Rows by framing 1-5 and coding 1-3; the empty combinations have none.
const FalcFraming kE1DoubleAmi = {"E1", 0xA0, 16, kE1Mask, kE1MaskType2, FALC_E1(0xA0, 0x40, 0x01)};
const FalcFraming kE1DoubleHdb3 = {"E1", 0xA0, 16, kE1Mask, kE1MaskType2, FALC_E1(0xF0, 0x40, 0x01)};
// The multiframe rows add bit 0x02 to the synchronisation mask (0xA2 instead of 0xA0), so the line
// counts as synchronised only when that FRS0 bit is clear too. OnAlarmInterrupt may drop the bit
// again while running.
const FalcFraming kE1Crc4Ami = {"E1", 0xA2, 16, kE1Mask, kE1MaskType2, FALC_E1(0xA0, 0x48, 0xC1)};
const FalcFraming kE1Crc4Hdb3 = {"E1", 0xA2, 16, kE1Mask, kE1MaskType2, FALC_E1(0xF0, 0x48, 0xC1)};
const FalcFraming kT1EsfAmi = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xA0, 0x90, 0x00, 0x16, 0x00)};
const FalcFraming kT1EsfB8zs = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xF0, 0x90, 0x00, 0x16, 0x00)};
const FalcFraming kT1SfAmi = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xA0, 0x90, 0x00, 0x14, 0x00)};
const FalcFraming kT1SfB8zs = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xF0, 0x90, 0x00, 0x14, 0x00)};
const FalcFraming kT1Crc6Ami = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xA0, 0x98, 0x60, 0x16, 0x02)};
const FalcFraming kT1Crc6B8zs = {"PRI", 0xA0, 24, kT1Mask, kT1MaskType2, FALC_T1(0xF0, 0x98, 0x60, 0x16, 0x02)};
#undef FALC_E1
#undef FALC_T1

// A null entry leaves the controller without framing: its channel mask is not set and Initialize
// returns before touching the chip.
const FalcFraming* const kFramings[5][3] = {
    {&kE1DoubleAmi, &kE1DoubleHdb3, nullptr},
    {&kE1Crc4Ami, &kE1Crc4Hdb3, nullptr},
    {&kT1EsfAmi, nullptr, &kT1EsfB8zs},
    {&kT1SfAmi, nullptr, &kT1SfB8zs},
    {&kT1Crc6Ami, nullptr, &kT1Crc6B8zs},
};

// The protocol defaults by DChanProt 0-17.
constexpr uint8_t kDefaultFraming[18] = {2, 2, 2, 2, 2, 5, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 1};
// Read together with the framing row at the same index: DChanProt 5 gives framing 5 with coding 3
// (kT1Crc6B8zs), 17 gives framing 1 with coding 2 (kE1DoubleHdb3).
constexpr uint8_t kDefaultCoding[18] = {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2};

// Everything masked, the transmitter off, framing and slot choice cleared.
constexpr uint8_t kStopTable[][2] = {
    {0x14, 0xFF}, {0x15, 0xFF}, {0x16, 0xFF}, {0x17, 0xFF}, {0x18, 0xFF}, {0x19, 0xFF},
    {0x26, 0x7B}, {0x27, 0x03}, {0x28, 0x40}, {0x03, 0x00}, {0x1C, 0x00}, {0x1D, 0x00},
    {0x1E, 0x00}, {0x31, 0x00}, {0x0C, 0x00}, {0x0D, 0x00}, {0x0E, 0x00}, {0x0F, 0x00},
    {0x10, 0x00}, {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x20, 0xBF},
};

// Event 0 doubles as the test for "no alarm": OnAlarmInterrupt brings layer 1 up only for an alarm
// record whose event is 0.
const FalcAlarm kNoAlarm = {"No alarms", 0};
const FalcAlarm kYellow = {"Yellow alarm", kLineEventYellow};
const FalcAlarm kRed = {"Red alarm", kLineEventRed};
const FalcAlarm kBlue = {"Blue alarm", kLineEventBlue};
const FalcAlarm kLos = {"Loss of signal", kLineEventLossOfSignal};
// By the upper nibble of FRS0: LOS, AIS, LFA, remote alarm.
const FalcAlarm* const kAlarms[16] = {&kNoAlarm, &kYellow, &kRed,  &kRed,  &kBlue, &kBlue, &kRed, &kRed,
                                      &kLos,     &kYellow, &kRed,  &kRed,  &kBlue, &kBlue, &kRed, &kRed};
// clang-format on

// The error counters of the line-status record: high and low register.
constexpr uint8_t kCounterRegisters[6][2] = {{0x51, 0x50}, {0x53, 0x52}, {0x57, 0x56},
                                             {0x55, 0x54}, {0x59, 0x58}, {0x5B, 0x5A}};

constexpr uint8_t kCmdReset = 0x51;
constexpr uint8_t kCmdTransmitReset = 0x11;
constexpr uint8_t kCmdReceiveDone = 0x80;
constexpr uint8_t kCmdFrame = 0x08;
constexpr uint8_t kCmdFrameEnd = 0x0A;
constexpr uint8_t kCmdr2Restart = 0x02;
constexpr uint8_t kSisCommandBusy = 0x04;
constexpr uint8_t kSisFifoWritable = 0x40;
constexpr uint8_t kRemoteAlarmBit = 0x20;
// The largest piece moved through the FIFO at once, in both directions; longer frames go in
// several blocks with a command after each.
constexpr uint8_t kFifoBlock = 32;

}  // namespace

// A zero framing or coding is replaced by the protocol's default, each on its own. Both 0 with
// DChanProt 5 gives kFramings[4][2]; a DChanProt of 18 or more falls back to 2 and 2, CRC-4 with
// HDB3. Values out of range and the empty table entries give null.
const FalcFraming* FindFalcFraming(uint32_t framing, uint32_t coding, uint32_t dChanProt) {
  const bool known = dChanProt < sizeof kDefaultFraming;
  if (framing == 0) framing = known ? kDefaultFraming[dChanProt] : 2;
  if (coding == 0) coding = known ? kDefaultCoding[dChanProt] : 2;
  if (framing < 1 || framing > 5 || coding < 1 || coding > 3) return nullptr;
  return kFramings[framing - 1][coding - 1];
}

// When several bits are set the table decides which one counts: 0x20 (red) beats 0x40 (blue),
// which beats 0x10 (yellow), and 0x80 shows only when it stands alone. A status of 0x90 is
// therefore yellow, 0xC0 blue and 0xE0 red.
const FalcAlarm& FalcAlarmOf(uint8_t frs0) { return *kAlarms[frs0 >> 4]; }

// ---------------------------------------------------------------------------
// FalcAdapter

void FalcAdapter::SelectClock(uint8_t) {}

void FalcAdapter::SetClock(uint8_t lineIndex, bool synchronised, uint32_t ntMode) {
  if (ntMode != 0 || (adapter_ && adapter_->MasterMode != 0) || lineIndex > 7) return;
  const uint8_t bit = uint8_t(1u << lineIndex);
  const uint32_t number = adapter_ ? adapter_->Number() : 0;
  if (synchronised) {
    // Repeated reports of the same state end here, so OnSync may report a line again without
    // reselecting the clock.
    if (syncLines_ & bit) return;
    syncLines_ |= bit;
    if (clockLine_ != kNoClockLine) return;
    Trace(TRACE_TEXT, "Adap %B: SetClock %B", number, unsigned(lineIndex));
    clockLine_ = lineIndex;
    SelectClock(lineIndex);
    return;
  }
  if (!(syncLines_ & bit)) return;
  syncLines_ &= uint8_t(~bit);
  // A line that was not the clock source only loses its bit; the selection stays.
  if (lineIndex != clockLine_) return;
  Trace(TRACE_TEXT, "Adap %B: ClrClock %B", number, unsigned(lineIndex));
  if (syncLines_ == 0) {
    // The board keeps its last selection.
    clockLine_ = kNoClockLine;
    return;
  }
  uint8_t next = 0;
  while (!(syncLines_ & (1u << next))) ++next;
  Trace(TRACE_TEXT, "Adap %B: SetClock %B", number, unsigned(next));
  clockLine_ = next;
  SelectClock(next);
}

// ---------------------------------------------------------------------------
// FalcDChannel

FalcDChannel::FalcDChannel(FalcController* line) : RefObject("DChannel"), DChannel(line) {}

// A queued SendIndications call carries a plain pointer to this channel, so it has to be withdrawn
// before the object goes.
FalcDChannel::~FalcDChannel() { CancelDeferredCall(&indications_); }

// Null once the controller's destructor has detached the channel, which can live on through other
// references; callers must test the result.
FalcController* FalcDChannel::Framer() const { return static_cast<FalcController*>(controller_); }

// Takes the lock because the interrupt handler and the link timers reach TransmitNext as well.
void FalcDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (FalcController* framer = Framer()) framer->TransmitNext();
}

// Opens the channel for LAPD, plain HDLC or a signalling link. The order differs by mode: a
// signalling link starts the framer before Open, plain HDLC after it.
void FalcDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  FalcController* framer = Framer();
  // The signalling link starts before the channel is opened: opening counts
  // a user of the line, and the line's first user (HighZ 2) would start the
  // framer for LAPD.
  if (framer && mode == kB1Signalling) {
    // Without a PLCI context or B protocol record the signalling link falls back to slot 16.
    ContextPlci* plci = PeekContextPLCI();
    BProtocol* protocol = plci ? plci->ContextBProtocol() : nullptr;
    // The slot is byte 3 of the B-protocol record, whose first two bytes
    // are the B1 protocol: the configuration's second octet (16 in the
    // default configuration 01 10).
    framer->Initialize(protocol ? protocol->b1Config[1] : 16, user);
    // Initialize returns without effect when the framer is already active or cannot start, so the
    // PLCI is held only if the line really runs a signalling link afterwards.
    if (framer->SignallingMode()) plci_ = plci;
  }
  Open(buffers, bufferSize, user);
  // A signalling link's units are paced by the link itself: the channel
  // takes level 3's MSUs from the start, and the link's state says when
  // they go.
  const bool signallingLink = framer && mode == kB1Signalling && framer->SignallingMode();
  if (signallingLink) layer1Up_ = 1;
  if (framer && (mode == kB1Hdlc || mode == kB1Signalling)) {
    // Does nothing when the framer is already running, for instance for LAPD.
    if (mode == kB1Hdlc) framer->Initialize(16);
    // The chip leaves the two FCS octets in its FIFO: the handler checks them.
    RefPtr<DataHandler> handler(new (MORVANE_HERE) PktHdl(this, bufferSize, 1));
    SetDataHandler(handler.get());
  }
  // Nothing asks for a signalling link's activation: it is up at once.
  if (signallingLink) {
    SetLayer1State(1);
  } else if (layer1Up_) {
    ReportLine(1);
  }
}

// Only repeats the "up" report for a line that is already up. Otherwise SetLayer1Up reports it
// once the alarms clear.
void FalcDChannel::RequestLayer1(uint16_t on) {
  if (on && layer1Up_) ReportLine(1);
}

// ---------------------------------------------------------------------------
// FalcController

FalcController::FalcController(const AdapterContext& context, const char* name, uint8_t lineIndex,
                               uint32_t channels, FalcAdapter* falcAdapter)
    : RefObject(name), Controller(context, name, lineIndex, channels), falcAdapter_(falcAdapter) {
  dChannel_ = new (MORVANE_HERE) FalcDChannel(this);
  const LineOptions& options = Options();
  framing_ = FindFalcFraming(options.Framing, options.Coding, options.DChanProt);
  // LineType 2 selects the second mask of the record; without a framing record the mask set by the
  // base class stays.
  if (framing_) SetChannelMask(options.LineType == 2 ? framing_->channelMaskType2 : framing_->channelMask);
}

// The D channel may outlive the controller, so its back pointer and its signalling user are
// cleared under the lock before this reference is dropped. Afterwards Framer() returns null.
FalcController::~FalcController() {
  if (dChannel_) {
    DriverLockGuard lock;
    dChannel_->SetController(nullptr);
    dChannel_->ForgetSignallingUser();
  }
  dChannel_.Reset();
  dataLink_.Reset();
}

// The base forms of the register operations: a board without registers.
// The FIFO and bit operations in terms of the board's register access, for
// boards whose FIFO is the data register read or written per byte.
void FalcController::ReadFifo(uint8_t reg, uint8_t* buffer, uint32_t count) {
  for (uint32_t i = 0; buffer && i < count; ++i) buffer[i] = ReadReg(reg);
}
uint8_t FalcController::ReadReg(uint8_t) { return 0; }
void FalcController::WriteFifo(uint8_t reg, const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; data && i < count; ++i) WriteReg(reg, data[i]);
}
void FalcController::WriteReg(uint8_t, uint8_t) {}
void FalcController::SetBits(uint8_t reg, uint8_t bits) {
  // Keeps the read and the write together against the interrupt handler. Callers such as OnSync
  // often hold the lock already, so it has to allow nesting.
  DriverLockGuard lock;
  WriteReg(reg, uint8_t(ReadReg(reg) | bits));
}
void FalcController::ClearBits(uint8_t reg, uint8_t bits) {
  DriverLockGuard lock;
  WriteReg(reg, uint8_t(ReadReg(reg) & ~bits));
}

void FalcController::WritePairs(const uint8_t (*pairs)[2], size_t count) {
  for (size_t i = 0; i < count; ++i) WriteReg(pairs[i][0], pairs[i][1]);
}

// Waits until SIS shows the command register free, then writes. If the busy bit is still set after
// kCommandPolls reads, the command is dropped, traced, and false returned.
bool FalcController::WriteCmd(uint8_t reg, uint8_t value) {
  for (uint32_t polls = 0; polls < kCommandPolls; ++polls) {
    if (!(ReadReg(kSis) & kSisCommandBusy)) {
      WriteReg(reg, value);
      return true;
    }
  }
  Trace(TRACE_TEXT, "Ctrl %B: writeCmd(%B,%B) timeout", LineNumber(), unsigned(reg), unsigned(value));
  return false;
}

// Reports changes only; a second call with the same state is silent.
void FalcController::SetLayer1Up(uint16_t up) {
  if (!dChannel_ || dChannel_->layer1Up_ == up) return;
  dChannel_->layer1Up_ = up;
  dChannel_->ReportLine(up);
}

// Starts the framer, for a signalling link when `user` is given and for LAPD otherwise. It does
// nothing when the framer is active, has no framing record or its adapter is not on, so several
// callers may ask for the start and the first one decides the mode until Stop.
void FalcController::Initialize(uint8_t slot, MsgTarget* user) {
  DriverLockGuard lock;
  if (active_ || !framing_ || ControllerState() != ADAPTER_ON) return;
  Trace(TRACE_TEXT, "Ctrl %B: Initializing %s (%D %B)", LineNumber(), framing_->name,
        uint32_t(reinterpret_cast<uintptr_t>(user)), unsigned(slot));
  // The board's own pairs go first, so a register that also appears in the framing record ends up
  // with the record's value.
  WritePairs(boardInit_, boardInitCount_);
  WriteReg(kXsw, 0xBF);
  // syncMask_ may be relaxed later to basic framing; initialSyncMask_ keeps the full requirement
  // for restoring it.
  syncMask_ = initialSyncMask_ = framing_->syncMask;
  for (const auto& pair : framing_->pairs) {
    if (pair[0] == 0) break;
    // FMR1 is merged with the board's extra bits, since a later plain write would wipe them out.
    WriteReg(pair[0], pair[0] == kFmr1 ? uint8_t(pair[1] | fmr1Extra_) : pair[1]);
  }
  WriteReg(kMode, user ? 0x28 : 0x88);
  WriteReg(kCcr2, user ? 0x14 : 0x04);
  WriteReg(kCcr5, user ? 0x10 : 0x00);
  // Without a signalling user the HDLC controller serves the record's slot.
  if (!user) slot = framing_->defaultSlot;
  if (slot != kNoSlot && slot < 32) {
    // Each slot register covers eight slots, highest bit first. Slot 16 is bit 0x80 of the third
    // register (kRtr1 + 2), slot 17 is 0x40 of the same one, and slot 24 is 0x80 of kRtr1 + 3.
    const uint8_t mask = uint8_t(0x80 >> (slot & 7));
    WriteReg(uint8_t(kRtr1 + slot / 8), mask);
    WriteReg(uint8_t(kTtr1 + slot / 8), mask);
  }
  WriteCmd(kCmdr, kCmdReset);
  WriteCmd(kCmdr2, kCmdr2Restart);
  if (user) {
    // 0xFF matches no idle unit, whose length octet is 0 to 2, so the first one after a start
    // always reaches the chip.
    std::memset(lastIdle_, 0xFF, sizeof lastIdle_);
    // Units arrive whole and without FCS check here: the chip checked it.
    signallingHandler_ = new (MORVANE_HERE) PktHdl(this, 300, 0);
    signallingUser_ = user;
    continuing_ = 0;
    signalling_ = 1;
    // active_ is still 0 here, so the transmissions Reset asks for return at once in TransmitNext.
    // The SIOS stays pending until the next TransmitNext after the start.
    link_.Reset();
  }
  active_ = 1;
  lastStatus_ = ReadReg(kFrs0);
  // Copies bit 0x80 of FRS0 into bit 0x40 of XPM2: a status of 0x80 writes 0x40, a clear bit
  // writes 0. OnAlarmInterrupt repeats this whenever the bit changes.
  if (GetOption('D') == 0) WriteReg(kXpm2, uint8_t((lastStatus_ >> 1) & 0x40));
  OnSync((lastStatus_ & syncMask_) == 0);
  if (!signalling_) {
    // Layer 1 starts as up only when the synchronisation bits and the remote alarm bit 0x10 are
    // all clear.
    SetLayer1Up(((syncMask_ | 0x10) & lastStatus_) == 0 ? 1 : 0);
  } else if ((syncMask_ | 0x10) & lastStatus_) {
    link_.OnFailure();
  }
}

void FalcController::Stop() {
  DriverLockGuard lock;
  if (!active_) return;
  // Cleared first, so that units the link wants to send while it stops no longer reach the chip:
  // TransmitNext returns at once.
  active_ = 0;
  dataLink_.Reset();
  if (signalling_) link_.Stop();
  // Goes to the chip after the link has stopped and before the handlers are dropped; it masks the
  // interrupts and switches the transmitter off.
  WritePairs(kStopTable, sizeof kStopTable / sizeof kStopTable[0]);
  signalling_ = 0;
  continuing_ = 0;
  signallingHandler_.Reset();
  signallingUser_.Reset();
  if (dChannel_) dChannel_->ForgetSignallingUser();
  // A stopped framer carries no layer 1; the next start reports it afresh.
  SetLayer1Up(0);
}

void FalcController::DoActivateHardware() {
  // The 16 is only a placeholder: without a user Initialize takes the record's default slot, which
  // is 24 for T1.
  Initialize(16);
  Controller::DoActivateHardware();
}

void FalcController::DoDeactivateHardware() {
  Controller::DoDeactivateHardware();
  Stop();
}

// An idle framer offers the D channel for any kind. Once active it answers only the kind that fits
// its mode, so LAPD and a signalling link exclude each other on one line.
PhysicalLayer* FalcController::GetChannel(uint16_t kind) {
  if (!active_) return dChannel_.get();
  if (kind == kKindDChannel) return signalling_ ? nullptr : dChannel_.get();
  if (kind == kB1Signalling) return signalling_ ? dChannel_.get() : nullptr;
  return nullptr;
}

ObjectOrInfo FalcController::CreateDataLink(uint8_t teiOctet) {
  // LAPD cannot use a line that runs a signalling link.
  if (signalling_) return 0x3302;
  const ObjectOrInfo result = Controller::CreateDataLink(teiOctet);
  DriverLockGuard lock;
  // Kept so that GetLineStatus can tell whether the data link is connected; Stop drops it.
  dataLink_ = ResultObject<LayerObject>(result);
  return result;
}

void FalcController::GetLineStatus(uint8_t* record) {
  DriverLockGuard lock;
  // The record is 16 octets long and the first gives the length of the rest. `record` must have
  // room for all of them.
  record[0] = 15;
  record[1] = uint8_t(ReadReg(kFrs0) & (syncMask_ | 0x10));
  WriteReg(kDec, 0x3F);
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t high = ReadReg(kCounterRegisters[i][0]);
    const uint8_t low = ReadReg(kCounterRegisters[i][1]);
    // Counters are stored low byte first: counter 0 fills octets 2 and 3, counter 5 octets 12 and
    // 13.
    record[2 + 2 * i] = low;
    record[3 + 2 * i] = high;
  }
  record[14] = falcAdapter_ ? falcAdapter_->StatusByte() : 0;
  record[15] = dataLink_ && dataLink_->IsConnected() ? 1 : 0;
}

void FalcController::SetSignallingChannel(void* context, CasReceiveCallback callback) {
  {
    // The callback is stored before the framer starts, so the first CAS interrupt already finds
    // it. A null callback only removes the old one.
    DriverLockGuard lock;
    casContext_ = context;
    casCallback_ = callback;
  }
  if (callback) Initialize(16);
}

void FalcController::SetSignallingParams(const uint8_t* casBytes) {
  DriverLockGuard lock;
  if (casBytes) std::memcpy(casTransmit_, casBytes, sizeof casTransmit_);
  // Unmasks the interrupt that fetches the new bits. OnTransmitInterrupt masks it again and writes
  // casTransmit_ to the chip, so each call here leads to one transfer; a null `casBytes` sends the
  // previous bits again.
  ClearBits(kImr1, 0x80);
}

void FalcController::OnSync(bool synchronised) {
  if (synchronised) {
    Trace(TRACE_TEXT, "Ctrl %B: %sframing synchronized", LineNumber(), (syncMask_ & 0x02) ? "Multi" : "Double");
    ClearBits(kXsw, kRemoteAlarmBit);
  } else {
    // While the receiver is out of step, this bit sends the remote alarm to the far end; the other
    // branch withdraws it.
    SetBits(kXsw, kRemoteAlarmBit);
  }
  if (falcAdapter_) falcAdapter_->SetClock(LineIndex(), synchronised, GetOption('D'));
}

// May be called at any time: if the framer is stopped or the FIFO cannot take a block, nothing is
// taken from the queues, and the transmit interrupt calls again when there is room.
void FalcController::TransmitNext() {
  if (!active_ || !(ReadReg(kSis) & kSisFifoWritable) || !dChannel_) return;
  if (signalling_) {
    TransmitSignalling();
    return;
  }
  uint8_t block[kFifoBlock];
  uint16_t frameEnd = 0;
  const uint16_t n = dChannel_->WriteData(block, kFifoBlock, &frameEnd);
  if (n == 0) return;
  WriteFifo(kFifo, block, n);
  // Only the block that ends the frame carries the end command; after a plain kCmdFrame the chip
  // expects the rest of the same frame.
  WriteCmd(kCmdr, frameEnd ? kCmdFrameEnd : kCmdFrame);
}

uint32_t FalcController::OnInterrupt() {
  DriverLockGuard lock;
  if (!active_) return 0;
  const uint8_t gis = ReadReg(kGis);
  // 0 tells the caller that this chip did not raise the interrupt.
  if (gis == 0) return 0;
  // Held across the handlers: a layer-1 report may drop the last user.
  RefPtr<FalcController> hold(this);
  // Runs before the receive handler, which passes LAPD blocks on only while layer1Up_ is set.
  if (gis & 0x04) OnAlarmInterrupt();
  if (gis & 0x01) OnReceiveInterrupt();
  if (gis & 0x02) OnTransmitInterrupt();
  if (gis & 0x08) {
    const uint8_t r = ReadReg(kIsr3);
    // Slips are reported only while bits 0x80, 0x20 and 0x02 of FRS0 are clear; on a line without
    // signal or framing they would say nothing.
    if ((r & 0x03) && !(ReadReg(kFrs0) & 0xA2)) {
      UpdateLineStatus(kLineEventSlip);
      Trace(TRACE_TEXT, "Ctrl %B: RxSlip (%B)", LineNumber(), unsigned(r));
    }
  }
  if (gis & 0x10) {
    const uint8_t r = ReadReg(kIsr4);
    if (!(ReadReg(kFrs0) & 0xA2)) {
      UpdateLineStatus(kLineEventSlip);
      Trace(TRACE_TEXT, "Ctrl %B: TxSlip (%B)", LineNumber(), unsigned(r));
    }
  }
  return 1;
}

void FalcController::OnAlarmInterrupt() {
  // The value is not used: what changed is worked out from FRS0 and lastStatus_.
  ReadReg(kIsr2);
  const uint8_t s = uint8_t(ReadReg(kFrs0) & 0xF6);
  const uint8_t d = uint8_t(s ^ lastStatus_);
  if (GetOption('D') == 0 && (d & 0x80)) WriteReg(kXpm2, uint8_t((s >> 1) & 0x40));
  if (s & 0xA0) {
    // Losing signal or framing restores the full requirement, so the next synchronisation is again
    // tried with the multiframe.
    syncMask_ = initialSyncMask_;
  } else if (s & 0x04) {
    // No CRC-4 multiframe: synchronise on basic frames alone.
    syncMask_ = uint8_t(syncMask_ & ~0x02);
  }
  // Judged with the mask just adjusted. On a CRC-4 line going from 0x22 to 0x06 the mask drops
  // from 0xA2 to 0xA0, bit 0x20 has changed and no mask bit remains set, so the line is
  // synchronised on basic frames.
  if (d & syncMask_) OnSync((s & syncMask_) == 0);
  // 0x50 adds the blue and remote alarm bits, which matter for the alarm report but not for
  // synchronisation.
  if (d & (syncMask_ | 0x50)) {
    const FalcAlarm& alarm = FalcAlarmOf(s);
    Trace(TRACE_TEXT, "Ctrl %B: %s", LineNumber(), alarm.text);
    UpdateLineStatus(alarm.event);
    if (!signalling_) {
      SetLayer1Up(alarm.event == 0 ? 1 : 0);
    } else if (alarm.event != 0) {
      link_.OnFailure();
    }
  }
  lastStatus_ = s;
}

// Bit 0x80 marks the end of a frame, 0x01 a full block with more to follow. The status passed on
// is 0 for a full block, 1 for a frame end with both 0xA0 bits set in RSIS, and 2 for any other
// frame end.
void FalcController::OnReceiveInterrupt() {
  const uint8_t r = ReadReg(kIsr0);
  if (r & 0x81) {
    uint8_t block[kFifoBlock];
    uint16_t status = 0;
    uint32_t count = kFifoBlock;
    if (r & 0x80) {
      status = (ReadReg(kRsis) & 0xA0) == 0xA0 ? 1 : 2;
      ReadReg(kRbch);
      // The chip's count is one higher than the data and runs over the whole frame. A count of 38
      // gives 37 & 0x1F = 5 octets in this last block, the first 32 having come in an earlier one.
      // The result lies between 0 and 31.
      count = uint32_t(ReadReg(kRbcl) - 1) & 0x1F;
    }
    ReadFifo(kFifo, block, count);
    // Releases the FIFO block, so it must follow the read.
    WriteCmd(kCmdr, kCmdReceiveDone);
    if (signalling_) {
      if (signallingHandler_) {
        LineBlock received{block, uint16_t(count), status};
        signallingHandler_->ReadData(&received);
      }
    } else if (dChannel_ && dChannel_->layer1Up_) {
      dChannel_->ReadData(block, uint16_t(count), status);
    }
  }
  if (r & 0x10) {
    ReadReg(0x5C);
    ReadReg(0x5D);
    ReadReg(0x5E);
  }
  if ((r & 0x08) && casCallback_) {
    uint8_t cas[16];
    for (uint8_t i = 0; i < 16; ++i) cas[i] = ReadReg(uint8_t(kCas + i));
    casCallback_(casContext_, cas, sizeof cas);
  }
}

void FalcController::OnTransmitInterrupt() {
  const uint8_t r = ReadReg(kIsr1);
  // The reset comes before TransmitNext, which would otherwise lose the block it has just written.
  if (r & 0x10) WriteCmd(kCmdr, kCmdTransmitReset);
  if (r & 0x01) TransmitNext();
  if (r & 0x02) Trace(TRACE_TEXT, "Ctrl %B: FRS1 = %B", LineNumber(), unsigned(ReadReg(kFrs1)));
  // This bit is the link's error monitor; RestartErrorMonitor masks and unmasks it.
  if ((r & 0x04) && signalling_) link_.OnFailure();
  if (r & 0x80) {
    // Masked again after one transfer, until SetSignallingParams brings new bits.
    SetBits(kImr1, 0x80);
    for (uint8_t i = 0; i < 16; ++i) WriteReg(uint8_t(kCas + i), casTransmit_[i]);
  }
}

}  // namespace morvane

// ---------------------------------------------------------------------------
// The signalling link

namespace morvane {

namespace {
// Sequence numbers run from 0 to 127. Negative differences wrap as well: Mod(-1) is 127.
constexpr uint8_t Mod(int value) { return uint8_t(value & 0x7F); }
// kCmdFrameEnd plus bit 0x20, which makes the chip repeat the unit by itself until the next one is
// written.
constexpr uint8_t kCmdRepeatUnit = 0x2A;
}  // namespace

Ss7Link::~Ss7Link() { ReleaseRtb(); }

// Each entry holds its own reference, taken in NextUnit, on an MSU that is not yet acknowledged.
void Ss7Link::ReleaseRtb() {
  for (Packet*& packet : rtb_) {
    if (packet) packet->Release();
    packet = nullptr;
  }
}

uint32_t Ss7Link::RtbCount() const {
  uint32_t n = 0;
  for (const Packet* packet : rtb_) n += packet != nullptr;
  return n;
}

// Brings the link to state 1 from any state. The timers stop first, so that none of them fires
// into the cleared state, and the buffer is emptied before the sequence numbers start over.
void Ss7Link::Reset() {
  t1_.Stop();
  t2_.Stop();
  t3_.Stop();
  t4_.Stop();
  t6_.Stop();
  t7_.Stop();
  ReleaseRtb();
  lsc_ = iac_ = poc_ = rc_ = txc_ = 0;
  lscFlags_ = iacFlags_ = rcFlags_ = txFlags_ = 0;
  cp_ = 0;
  ti_ = kTiNormal;
  lastEvent_ = 0xFFFF;
  lssu_ = kNoStatus;
  linkStatus_ = 0;
  Lsc(kPowerOn);
}

void Ss7Link::Stop() {
  // The state change comes first, while the link can still report that it went out of service;
  // timers and buffer are cleared after it.
  Lsc(kStop);
  t1_.Stop();
  t2_.Stop();
  t3_.Stop();
  t4_.Stop();
  t6_.Stop();
  t7_.Stop();
  ReleaseRtb();
}

// The command number is the index into the table, so the order of the events must not change. True
// means that the number is known; the current state may still ignore the event.
bool Ss7Link::Command(uint8_t command) {
  static constexpr LscEvent kEvents[8] = {kStart, kStop, kEmergency, kEmergencyCeases,
                                          kLocalOutage, kLocalRecovered, kFlush, kContinue};
  if (command >= 8) return false;
  DriverLockGuard lock;
  Lsc(kEvents[command]);
  return true;
}

// The failure goes to both machines, and at most one acts on it. States 3 to 6 of link state
// control take the link down; during alignment (state 2) they ignore it and it counts as an
// aborted proving period.
void Ss7Link::OnFailure() {
  Lsc(kLayer1Failure);
  Iac(kIacAbort);
}

void Ss7Link::Indicate(uint16_t setBits, uint16_t clearBits) {
  // Bit 0x01 means in service, 0x02 that the far end reports a processor outage. The whole word is
  // passed on after each change.
  linkStatus_ = uint16_t((linkStatus_ | setBits) & ~clearBits);
  Trace(TRACE_TEXT, "Ctrl %B: SS7 link status %W", line_->LineNumber(), unsigned(linkStatus_));
  line_->DChannelOf()->IndicateLinkStatus(linkStatus_);
}

void Ss7Link::Monitor(bool start) { line_->RestartErrorMonitor(start); }

// --- link state control ---------------------------------------------------------

void Ss7Link::OutOfService() {
  TxcSendLssu(kStatusSios);
  Indicate(0, 0x01);
  lsc_ = 1;
}

// States: 0 powered off, 1 out of service, 2 initial alignment, 3 aligned and ready, 4 aligned but
// locally not ready, 5 in service, 6 processor outage. Events a state does not list are ignored.
// Iac, Poc and RcAccept can call back into this function, so the order of state changes and calls
// inside a case matters.
void Ss7Link::Lsc(LscEvent e) {
  switch (lsc_) {
    case 0:
      if (e != kPowerOn) return;
      lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscEmergency));
      TxcStart();
      TxcSendLssu(kStatusSios);
      lsc_ = 1;
      return;
    case 1:
      switch (e) {
        case kStart:
          // Both directions restart their sequence numbers before alignment sends its first unit.
          RcStart();
          TxcStart();
          // Passed on before the start, because alignment records an emergency in its idle state
          // and uses it once the far end answers.
          if (lscFlags_ & kLscEmergency) Iac(kIacEmergency);
          Iac(kIacStart);
          lsc_ = 2;
          return;
        case kLocalOutage: lscFlags_ |= kLscLocalOutage; return;
        case kLocalRecovered: lscFlags_ &= uint8_t(~kLscLocalOutage); return;
        case kEmergency: lscFlags_ |= kLscEmergency; return;
        case kEmergencyCeases: lscFlags_ &= uint8_t(~kLscEmergency); return;
        default: return;
      }
    case 2:
      switch (e) {
        case kAlignmentComplete:
          Monitor(true);
          // Limits the wait in states 3 and 4 for the far end's first FISU, MSU or SIPO.
          t1_.Start(kT1Ms, this, OnT1);
          if (lscFlags_ & kLscLocalOutage) {
            Poc(kPocLocalOutage);
            TxcSendLssu(kStatusSipo);
            RcAccept(false);
            lsc_ = 4;
          } else {
            TxcSendFisu();
            RcAccept(true);
            lsc_ = 3;
          }
          return;
        case kAlignmentNotPossible:
          lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscEmergency));
          // With rc_ at 0 reception control ignores units until the next kStart.
          rc_ = 0;
          OutOfService();
          return;
        case kStop:
        case kLinkFailure:
          lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscEmergency));
          Iac(kIacStop);
          rc_ = 0;
          OutOfService();
          return;
        case kLocalOutage: lscFlags_ |= kLscLocalOutage; return;
        case kLocalRecovered: lscFlags_ &= uint8_t(~kLscLocalOutage); return;
        case kEmergency:
          lscFlags_ |= kLscEmergency;
          Iac(kIacEmergency);
          return;
        default: return;
      }
    case 3:
    case 4:
      switch (e) {
        case kSio:
        case kSios:
        case kLinkFailure:
        case kLayer1Failure:
        case kT1Expiry:
        case kStop:
          lscFlags_ &= uint8_t(~(lsc_ == 4 ? (kLscLocalOutage | kLscEmergency) : kLscEmergency));
          t1_.Stop();
          rc_ = 0;
          Monitor(false);
          if (lsc_ == 4) Poc(kPocStop);
          OutOfService();
          return;
        case kSipo:
          t1_.Stop();
          Indicate(0x02, 0);
          Poc(kPocRemoteOutage);
          lsc_ = 6;
          return;
        // The far end's first FISU or MSU ends alignment. A link that is ready goes in service;
        // one with a local outage goes to state 6.
        case kFisuMsu:
          t1_.Stop();
          Indicate(0x01, 0);
          if (lsc_ == 3) {
            lsc_ = 5;
            TxcSendMsu();
          } else {
            lsc_ = 6;
          }
          return;
        case kLocalOutage:
          if (lsc_ != 3) return;
          lsc_ = 4;
          Poc(kPocLocalOutage);
          TxcSendLssu(kStatusSipo);
          RcAccept(false);
          return;
        case kLocalRecovered:
          if (lsc_ != 4) return;
          lscFlags_ &= uint8_t(~kLscLocalOutage);
          Poc(kPocLocalRecovered);
          // Set before RcAccept, which replays the last received event: a remembered FISU or MSU
          // then takes the link straight on to state 5.
          lsc_ = 3;
          TxcSendFisu();
          RcAccept(true);
          return;
        default: return;
      }
    case 5:
      switch (e) {
        case kSio:
        case kSin:
        case kSie:
        case kSios:
        case kLinkFailure:
        case kLayer1Failure:
        // Raised when T6 or T7 expires; of the states here only this one takes the link down for
        // it.
        case kTransmissionFailure:
        case kStop:
          lscFlags_ &= uint8_t(~kLscEmergency);
          Monitor(false);
          rc_ = 0;
          OutOfService();
          return;
        case kSipo:
          // Records that the outage lasts until Poc reports its end with kNoProcessorOutage.
          lscFlags_ |= kLscProcessorOutage;
          lsc_ = 6;
          TxcSendFisu();
          Indicate(0x02, 0);
          Poc(kPocRemoteOutage);
          return;
        case kLocalOutage:
          lscFlags_ |= kLscProcessorOutage;
          lsc_ = 6;
          Poc(kPocLocalOutage);
          TxcSendLssu(kStatusSipo);
          RcAccept(false);
          return;
        default: return;
      }
    case 6:
      switch (e) {
        case kSio:
        case kSin:
        case kSie:
        case kSios:
        case kLinkFailure:
        case kLayer1Failure:
        case kStop:
          lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscEmergency));
          Monitor(false);
          rc_ = 0;
          Poc(kPocStop);
          OutOfService();
          return;
        case kSipo:
          Indicate(0x02, 0);
          Poc(kPocRemoteOutage);
          return;
        case kFisuMsu:
          Poc(kPocRemoteRecovered);
          Indicate(0, 0x02);
          return;
        case kLocalOutage:
          Poc(kPocLocalOutage);
          TxcSendLssu(kStatusSipo);
          return;
        case kLocalRecovered:
          Poc(kPocLocalRecovered);
          TxcFsnx(fsnx_);
          nack_ = 0;
          TxcSendFisu();
          return;
        // A flush drops the waiting MSUs and then goes on like kContinue, which keeps them.
        case kFlush:
          TxcFlush();
          [[fallthrough]];
        case kContinue:
          // State 6 ends when level 3 has spoken and no outage is recorded, in either order. If
          // level 3 comes first, kLscLevel3 waits for kNoProcessorOutage; if the outage ends
          // first, its flag is already clear here.
          lscFlags_ |= kLscLevel3;
          if (!(lscFlags_ & kLscProcessorOutage)) {
            lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscLevel3));
            lsc_ = 5;
            TxcSendMsu();
            RcAccept(true);
          }
          return;
        case kNoProcessorOutage:
          lscFlags_ &= uint8_t(~kLscProcessorOutage);
          if (lscFlags_ & kLscLevel3) {
            lscFlags_ &= uint8_t(~(kLscLocalOutage | kLscLevel3));
            TxcSendMsu();
            lsc_ = 5;
            RcAccept(true);
          }
          return;
        default: return;
      }
    default:
      return;
  }
}

// --- processor outage -------------------------------------------------------------

void Ss7Link::Poc(PocEvent e) {
  // Keeps track of whose processor is out: 0 nobody, 1 this side, 2 the far end, 3 both.
  // kNoProcessorOutage is reported only when the last one recovers: local, then remote outage
  // gives 1 and 3, local recovery 2, and remote recovery 0 with the report.
  if (e == kPocStop) {
    poc_ = 0;
    return;
  }
  switch (poc_) {
    case 0:
      if (e == kPocLocalOutage) poc_ = 1;
      if (e == kPocRemoteOutage) poc_ = 2;
      return;
    case 1:
      if (e == kPocLocalRecovered) {
        poc_ = 0;
        Lsc(kNoProcessorOutage);
      } else if (e == kPocRemoteOutage) {
        poc_ = 3;
      }
      return;
    case 2:
      if (e == kPocLocalOutage) {
        poc_ = 3;
      } else if (e == kPocRemoteRecovered) {
        poc_ = 0;
        Lsc(kNoProcessorOutage);
      }
      return;
    case 3:
      if (e == kPocLocalRecovered) poc_ = 2;
      if (e == kPocRemoteRecovered) poc_ = 1;
      return;
    default:
      return;
  }
}

// --- initial alignment ----------------------------------------------------------------

void Ss7Link::EnterProving() {
  // cp_ counts aborted proving periods and is cleared only on entry, not when a period is
  // repeated.
  Monitor(true);
  t4_.Start(ti_, this, OnT4);
  cp_ = 0;
}

void Ss7Link::Iac(IacEvent e) {
  // States: 0 idle, 1 waiting for the far end, 2 aligned, 3 proving. The outcome goes to link
  // state control as kAlignmentComplete or kAlignmentNotPossible, with iac_ set back to 0
  // beforehand.
  const bool emergency = (iacFlags_ & kIacEmergencyFlag) != 0;
  switch (iac_) {
    case 0:
      if (e == kIacStart) {
        iac_ = 1;
        TxcSendLssu(kStatusSio);
        t2_.Start(kT2Ms, this, OnT2);
      } else if (e == kIacEmergency) {
        iacFlags_ |= kIacEmergencyFlag;
      }
      return;
    case 1:
      switch (e) {
        case kIacSio:
        case kIacSin:
        case kIacSie:
          t2_.Stop();
          // Either end can ask for the emergency period: the far end by SIE, this side by the
          // flag.
          ti_ = (e == kIacSie || emergency) ? kTiEmergency : kTiNormal;
          TxcSendLssu(emergency ? kStatusSie : kStatusSin);
          // SIN leads straight to proving. After SIO or SIE the link waits in state 2, for at most
          // T3, for a further SIN or SIE.
          if (e == kIacSin) {
            iac_ = 3;
            EnterProving();
          } else {
            iac_ = 2;
            t3_.Start(kT3Ms, this, OnT3);
          }
          return;
        case kIacStop:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          t2_.Stop();
          iac_ = 0;
          return;
        case kIacEmergency: iacFlags_ |= kIacEmergencyFlag; return;
        case kIacT2:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          iac_ = 0;
          Lsc(kAlignmentNotPossible);
          return;
        default: return;
      }
    case 2:
      switch (e) {
        case kIacSie:
          ti_ = kTiEmergency;
          [[fallthrough]];
        case kIacSin:
          iacFlags_ &= uint8_t(~kIacFurtherProving);
          iac_ = 3;
          t3_.Stop();
          EnterProving();
          return;
        case kIacSios:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          iac_ = 0;
          Lsc(kAlignmentNotPossible);
          t3_.Stop();
          return;
        case kIacStop:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          t3_.Stop();
          iac_ = 0;
          return;
        case kIacEmergency:
          TxcSendLssu(kStatusSie);
          ti_ = kTiEmergency;
          return;
        case kIacT3:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          iac_ = 0;
          Lsc(kAlignmentNotPossible);
          return;
        default: return;
      }
    case 3:
      switch (e) {
        case kIacSio:
          t4_.Stop();
          iac_ = 2;
          Monitor(false);
          t3_.Start(kT3Ms, this, OnT3);
          return;
        case kIacSie:
          // The far end sends SIE over and over; without this test each one would restart T4 and
          // proving would never end.
          if (ti_ == kTiEmergency) return;
          iacFlags_ &= uint8_t(~kIacFurtherProving);
          t4_.Stop();
          ti_ = kTiEmergency;
          Monitor(false);
          Monitor(true);
          t4_.Start(ti_, this, OnT4);
          return;
        case kIacSios:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          t4_.Stop();
          iac_ = 0;
          Lsc(kAlignmentNotPossible);
          Monitor(false);
          return;
        case kIacStop:
          iacFlags_ &= uint8_t(~kIacEmergencyFlag);
          iac_ = 0;
          t4_.Stop();
          Monitor(false);
          return;
        case kIacEmergency:
          iacFlags_ &= uint8_t(~kIacFurtherProving);
          TxcSendLssu(kStatusSie);
          t4_.Stop();
          ti_ = kTiEmergency;
          Monitor(false);
          Monitor(true);
          t4_.Start(ti_, this, OnT4);
          return;
        case kIacAbort:
          // The fifth aborted period gives up the alignment. The first four only mark that proving
          // has to be repeated.
          if (++cp_ >= 5) {
            iacFlags_ &= uint8_t(~kIacEmergencyFlag);
            iac_ = 0;
            Lsc(kAlignmentNotPossible);
            t4_.Stop();
            Monitor(false);
          } else {
            iacFlags_ |= kIacFurtherProving;
          }
          return;
        case kIacCorrect:
          // After an abort, the first correct unit starts a full new period; cp_ keeps its count.
          if (!(iacFlags_ & kIacFurtherProving)) return;
          t4_.Stop();
          Monitor(true);
          iacFlags_ &= uint8_t(~kIacFurtherProving);
          t4_.Start(ti_, this, OnT4);
          return;
        case kIacT4:
          // No correct unit came since the abort, so the period does not count and runs again.
          if (iacFlags_ & kIacFurtherProving) {
            iacFlags_ &= uint8_t(~kIacFurtherProving);
            Monitor(true);
            t4_.Start(ti_, this, OnT4);
          } else {
            iacFlags_ &= uint8_t(~kIacEmergencyFlag);
            iac_ = 0;
            Lsc(kAlignmentComplete);
            Monitor(false);
          }
          return;
        default: return;
      }
    default:
      return;
  }
}

// --- timers -----------------------------------------------------------------------

void Ss7Link::OnT1(void* self) {
  // The timer callbacks take the lock themselves, since they do not run inside the interrupt
  // handler that otherwise holds it.
  DriverLockGuard lock;
  static_cast<Ss7Link*>(self)->Lsc(kT1Expiry);
}
void Ss7Link::OnT2(void* self) {
  DriverLockGuard lock;
  static_cast<Ss7Link*>(self)->Iac(kIacT2);
}
void Ss7Link::OnT3(void* self) {
  DriverLockGuard lock;
  static_cast<Ss7Link*>(self)->Iac(kIacT3);
}
void Ss7Link::OnT4(void* self) {
  DriverLockGuard lock;
  static_cast<Ss7Link*>(self)->Iac(kIacT4);
}
void Ss7Link::OnT6(void* self) {
  DriverLockGuard lock;
  auto* link = static_cast<Ss7Link*>(self);
  // Congestion has lasted too long. Clearing the flag lets the next SIB start T6 again.
  link->Lsc(kTransmissionFailure);
  link->txFlags_ &= uint8_t(~kTxRemoteCongestion);
  link->t7_.Stop();
  link->Transmit();
}
void Ss7Link::OnT7(void* self) {
  DriverLockGuard lock;
  auto* link = static_cast<Ss7Link*>(self);
  // No acknowledgement arrived in time. T6 and the congestion flag go too, so that no timer
  // remains from the failed link.
  link->Lsc(kTransmissionFailure);
  link->t6_.Stop();
  link->txFlags_ &= uint8_t(~kTxRemoteCongestion);
  link->Transmit();
}

// --- reception control ----------------------------------------------------------------

void Ss7Link::RcStart() {
  // Starting values: the next MSU expected is 0 and its FIB is set. bsnMark_ 0 and fsnt_ 127 mean
  // nothing was sent, so 127 is the only BSN accepted at first.
  fsnx_ = 0;
  fibx_ = 0x80;
  bsnMark_ = 0;
  fsnt_ = 0x7F;
  nack_ = 0;
  rcFlags_ = 0;
  lastEvent_ = 0xFFFF;
  rc_ = 1;
}

void Ss7Link::RcAccept(bool accept) {
  if (accept) {
    rcFlags_ |= kRcAccept;
  } else {
    rcFlags_ &= uint8_t(~kRcAccept);
  }
  // Replays the event of the last received unit, so that link state control hears at once what the
  // far end is sending. 0xFFFF means that unit left no event.
  if (lastEvent_ != 0xFFFF) Lsc(LscEvent(lastEvent_));
}

void Ss7Link::OnUnit(const uint8_t* unit, uint16_t length, uint16_t status) {
  // Units too short for their kind never reach reception control.
  const bool tooShort = length < 3 || ((unit[2] == 1 || unit[2] == 2) && length < 4);
  // Only complete units with status 0 go on. Three octets are the header, and a length indicator
  // of 1 or 2 needs at least one status octet after it.
  if (status != 0 || tooShort) return;
  RcUnit(unit, length);
  Iac(kIacCorrect);
}

void Ss7Link::RcUnit(const uint8_t* unit, uint16_t length) {
  if (rc_ != 1) return;
  lastEvent_ = 0xFFFF;
  if (unit[2] == 1 || unit[2] == 2) {
    const uint8_t status = unit[3];
    if (status == kStatusSib) {
      // Remote congestion: T6 once, T7 again.
      if (!(txFlags_ & kTxRemoteCongestion)) {
        t6_.Start(kT6Ms, this, OnT6);
        txFlags_ |= kTxRemoteCongestion;
      }
      t7_.Start(kT7Ms, this, OnT7);
      Transmit();
      return;
    }
    static constexpr LscEvent kLsc[8] = {kSio, kSin, kSie, kSios, kSipo, kSipo, kLinkFailure, kLinkFailure};
    static constexpr IacEvent kIac[5] = {kIacSio, kIacSin, kIacSie, kIacSios, kIacCorrect};
    const LscEvent event = kLsc[status & 7];
    lastEvent_ = event;
    Lsc(event);
    // Only values 0 to 3 concern alignment; the others go to link state control alone.
    if ((status & 7) < 4) Iac(kIac[status & 7]);
    return;
  }
  // A BSN is valid from the last one acknowledged up to the last MSU sent, across the wrap. With
  // bsnMark_ 5 and fsnt_ 8, a is 4 and 4 to 8 pass; 3 gives a distance of 127 and fails.
  const uint8_t bsnr = unit[0] & 0x7F;
  const uint8_t a = Mod(bsnMark_ - 1);
  const bool inRange = Mod(bsnr - a) <= Mod(fsnt_ - a);
  if (!inRange) {
    // The first BSN out of range is only noted and its unit dropped. A second one before the note
    // is cleared fails the link.
    if (rcFlags_ & kRcAbnormalBsn) {
      rc_ = 0;
      Lsc(kLinkFailure);
    } else {
      abnormalBsn_ = 0;
      rcFlags_ |= kRcAbnormalBsn;
    }
    return;
  }
  if (rcFlags_ & kRcAbnormalBsn) {
    // Two good BSNs in a row clear the note. The first of them is still dropped, so bad, good, bad
    // ends in a failure.
    if (abnormalBsn_ != 1) {
      abnormalBsn_ = 1;
      return;
    }
    rcFlags_ &= uint8_t(~kRcAbnormalBsn);
  }
  if ((unit[1] & 0x80) == fibx_) {
    if ((rcFlags_ & kRcAbnormalFib) && abnormalFib_ != 1) {
      abnormalFib_ = 1;
      return;
    }
    rcFlags_ &= uint8_t(~kRcAbnormalFib);
    lastEvent_ = kFisuMsu;
    Lsc(kFisuMsu);
    // Takes the whole octet, as its top bit is the far end's request for retransmission.
    TxcBsnr(unit[0]);
    bsnMark_ = Mod(bsnr + 1);
    // During a local outage acknowledgements are still processed, but MSUs are neither delivered
    // nor acknowledged.
    if (!(rcFlags_ & kRcAccept)) return;
    const uint8_t fsnr = unit[1] & 0x7F;
    // With 5 expected, an MSU numbered 5 is delivered and 6 expected next. Number 4 is the last
    // one accepted, so a FISU or a repeat is fine. Anything else, even a FISU with 5, shows that
    // an MSU was lost and asks for retransmission.
    if (fsnr == fsnx_ && unit[2] > 2) {
      line_->DChannelOf()->ReceiveData(unit + 3, uint16_t(length - 3), 0);
      fsnx_ = Mod(fsnx_ + 1);
      nack_ = 0;
      TxcFsnx(fsnx_);
    } else if (fsnr != Mod(fsnx_ - 1)) {
      TxcNack();
      // The far end inverts its FIB when it starts retransmitting. Units still under way carry the
      // old bit and take the branch below.
      fibx_ ^= 0x80;
      nack_ = 1;
    }
    return;
  }
  // The FIB is not the expected one. After a retransmission request these are older units and only
  // their BSN counts. Otherwise the first is noted, and another before the note clears fails the
  // link.
  if (rcFlags_ & kRcAbnormalFib) {
    rc_ = 0;
    Lsc(kLinkFailure);
  } else if (nack_ == 1) {
    TxcBsnr(unit[0]);
    bsnMark_ = Mod(bsnr + 1);
  } else {
    abnormalFib_ = 0;
    rcFlags_ |= kRcAbnormalFib;
  }
}

// --- transmission control ---------------------------------------------------------------

void Ss7Link::Transmit() { line_->TransmitNext(); }

void Ss7Link::TxcStart() {
  // The first MSU will be number 0. fsnl_ equal to fsnf_ - 1 means that nothing waits for
  // acknowledgement.
  fsnl_ = 0x7F;
  cursor_ = 0x7F;
  fsnxCopy_ = 0;
  fib_ = 0x80;
  bib_ = 0x80;
  fsnf_ = 0;
  if (txc_ == 0) {
    txFlags_ = 0;
    txc_ = 1;
  } else {
    // A restart keeps a pending LSSU; only the first start clears all flags.
    txFlags_ &= uint8_t(~(kTxRemoteCongestion | kTxRtbFull | kTxFisuMode));
  }
  Transmit();
}

void Ss7Link::TxcSendLssu(uint8_t status) {
  if (status == kStatusSios || status == kStatusSipo) t7_.Stop();
  // The flag holds back MSUs and FISUs until TxcSendFisu or TxcSendMsu clears it; for SIB,
  // NextUnit clears it itself.
  txFlags_ |= kTxLssuPending;
  lssu_ = status;
  Transmit();
}

void Ss7Link::TxcSendFisu() {
  t7_.Stop();
  txFlags_ &= uint8_t(~kTxLssuPending);
  txFlags_ |= kTxFisuMode;
  Transmit();
}

void Ss7Link::TxcSendMsu() {
  // MSUs still waiting for acknowledgement get a new T7. With fsnf_ 3 and fsnl_ 5 there are three
  // of them.
  if (fsnl_ != Mod(fsnf_ - 1)) t7_.Start(kT7Ms, this, OnT7);
  txFlags_ &= uint8_t(~(kTxLssuPending | kTxFisuMode));
  Transmit();
}

void Ss7Link::TxcBsnr(uint8_t octet0) {
  // Lets NextUnit build an idle unit again, as its header may have changed. TransmitSignalling
  // drops it if it equals the last one.
  txFlags_ &= uint8_t(~kTxIdleProduced);
  const uint8_t bsnr = octet0 & 0x7F;
  // Equality means the BSN acknowledges nothing new. With fsnf_ 3 and a BSN of 5, the loop below
  // frees 3, 4 and 5 and leaves fsnf_ at 6.
  if (fsnf_ != Mod(bsnr + 1)) {
    if (txFlags_ & kTxRemoteCongestion) {
      t6_.Stop();
      txFlags_ &= uint8_t(~kTxRemoteCongestion);
    }
    // Acknowledged MSUs leave the buffer, within what was sent.
    for (int n = 0; n < 128 && fsnf_ != Mod(bsnr + 1); ++n) {
      if (rtb_[fsnf_]) {
        rtb_[fsnf_]->Release();
        rtb_[fsnf_] = nullptr;
      }
      fsnf_ = Mod(fsnf_ + 1);
    }
    // Everything is acknowledged, so T7 can rest; otherwise the progress restarts it.
    if (fsnl_ == bsnr) {
      t7_.Stop();
    } else {
      t7_.Start(kT7Ms, this, OnT7);
    }
    txFlags_ &= uint8_t(~kTxRtbFull);
  }
  // The far end inverted its BIB: a retransmission request. Taking over the bit answers it, and
  // the cursor goes back so that NextUnit sends from the oldest unacknowledged MSU.
  if ((octet0 & 0x80) != fib_) {
    if (txFlags_ & kTxRemoteCongestion) {
      t6_.Stop();
      txFlags_ &= uint8_t(~kTxRemoteCongestion);
    }
    fib_ = octet0 & 0x80;
    cursor_ = Mod(fsnf_ - 1);
  }
  Transmit();
}

void Ss7Link::TxcFsnx(uint8_t value) {
  // Holds the next number expected; the header sends one less as BSN, the last MSU accepted.
  fsnxCopy_ = value;
  txFlags_ &= uint8_t(~kTxIdleProduced);
  Transmit();
}

void Ss7Link::TxcNack() {
  bib_ ^= 0x80;
  txFlags_ &= uint8_t(~kTxIdleProduced);
  Transmit();
}

void Ss7Link::TxcFlush() {
  ReleaseRtb();
  FalcDChannel* channel = line_->DChannelOf();
  for (int n = 0; channel && n < 4096 && channel->NextTxPacket(); ++n) {
  }
  txFlags_ &= uint8_t(~kTxRtbFull);
  // Again an empty buffer, with fsnl_ one below fsnf_; the next MSU will carry number 1.
  fsnl_ = 0;
  cursor_ = 0;
  fsnf_ = 1;
  t7_.Stop();
  Transmit();
}

uint16_t Ss7Link::NextUnit(uint8_t* out, uint16_t room) {
  // Four octets are the longest unit without user data, an LSSU.
  if (room < 4) return 0;
  auto header = [&](uint8_t li) {
    out[0] = uint8_t(Mod(fsnxCopy_ - 1) | bib_);
    out[1] = uint8_t(fib_ | cursor_);
    out[2] = li;
  };
  if (txFlags_ & kTxLssuPending) {
    // This LSSU has already been handed out and the chip repeats it; nothing else may go while the
    // flag stands.
    if (lssu_ == kNoStatus) return 0;
    if (lssu_ == kStatusSib) txFlags_ &= uint8_t(~kTxLssuPending);
    txFlags_ &= uint8_t(~kTxIdleProduced);
    header(1);
    out[3] = lssu_;
    lssu_ = kNoStatus;
    return 4;
  }
  if (txFlags_ & kTxFisuMode) {
    if (txFlags_ & kTxIdleProduced) return 0;
    txFlags_ |= kTxIdleProduced;
    header(0);
    return 3;
  }
  const Packet* msu = nullptr;
  // The cursor lies behind the last MSU sent only after a retransmission request. Buffered MSUs
  // then go again, before any new one is taken.
  if (cursor_ != fsnl_) {
    cursor_ = Mod(cursor_ + 1);
    txFlags_ &= uint8_t(~kTxIdleProduced);
    fsnt_ = cursor_;
    msu = rtb_[cursor_];
  } else if (!(txFlags_ & kTxRtbFull)) {
    FalcDChannel* channel = line_->DChannelOf();
    Packet* next = channel ? channel->NextTxPacket() : nullptr;
    if (next) {
      txFlags_ &= uint8_t(~kTxIdleProduced);
      fsnl_ = Mod(fsnl_ + 1);
      cursor_ = fsnl_;
      // This MSU is the only one waiting for acknowledgement, so T7 starts with it. For later ones
      // it is already running.
      if (fsnl_ == fsnf_) t7_.Start(kT7Ms, this, OnT7);
      // The buffer keeps its own reference until the MSU is acknowledged, since it may have to be
      // sent again.
      next->AddRef();
      if (rtb_[fsnl_]) rtb_[fsnl_]->Release();
      rtb_[fsnl_] = next;
      fsnt_ = cursor_;
      // Full at 127 unacknowledged MSUs, for instance fsnf_ 0 and fsnl_ 126. One more would make a
      // full buffer look like an empty one.
      if (fsnl_ == Mod(fsnf_ - 2)) txFlags_ |= kTxRtbFull;
      msu = next;
    }
  }
  if (!msu) {
    if (txFlags_ & kTxIdleProduced) return 0;
    txFlags_ |= kTxIdleProduced;
    header(0);
    return 3;
  }
  uint16_t n = 3;
  for (const Packet* p = msu; p && n < room; p = p->Next()) {
    const uint16_t take = std::min<uint16_t>(p->Length(), uint16_t(room - n));
    if (p->Data() && take) std::memcpy(out + n, p->Data(), take);
    n = uint16_t(n + take);
  }
  // The length indicator has six bits: 10 octets give 10, 70 octets give 63. The header is written
  // last, when cursor_ and the length are settled.
  header(uint8_t(std::min<uint16_t>(uint16_t(n - 3), 63)));
  return n;
}

// ---------------------------------------------------------------------------
// The framer's side of the signalling link

void FalcController::RestartErrorMonitor(bool watch) {
  bool free = false;
  for (uint32_t polls = 0; polls < kCommandPolls; ++polls) {
    if (!(ReadReg(kSis) & kSisCommandBusy)) {
      free = true;
      break;
    }
  }
  if (free) {
    WriteReg(kCmdr2, kCmdr2Restart);
  } else {
    Trace(TRACE_TEXT, "Ctrl %B: writeCmd(%B,%B) timeout", LineNumber(), unsigned(kCmdr2), unsigned(kCmdr2Restart));
  }
  // Bit 0x04 is the interrupt that OnTransmitInterrupt reports as a link failure. It is unmasked
  // only after the monitor was told to start over.
  if (watch) {
    ClearBits(kImr1, 0x04);
  } else {
    SetBits(kImr1, 0x04);
  }
}

void FalcController::ReceiveData(const uint8_t* data, uint16_t length, uint16_t status) {
  if (!signalling_ || !data) return;
  Trace(TRACE_TEXT, "SS7 RX");
  TraceData(TRACE_SS7_RX, data, length, uint32_t(reinterpret_cast<uintptr_t>(this)));
  link_.OnUnit(data, length, status);
}

// Sends the next piece of unit_ and returns true with the last one. A unit of 70 octets goes as
// 32, 32 and 6, and continuing_ stays set after the first two.
bool FalcController::WriteUnitBlock() {
  const uint16_t left = uint16_t(unitLength_ - unitSent_);
  const uint16_t n = left < kFifoBlock ? left : kFifoBlock;
  WriteFifo(kFifo, unit_ + unitSent_, n);
  unitSent_ = uint16_t(unitSent_ + n);
  const bool last = unitSent_ >= unitLength_;
  WriteCmd(kCmdr, last ? kCmdFrameEnd : kCmdFrame);
  continuing_ = last ? 0 : 1;
  return last;
}

void FalcController::TransmitSignalling() {
  // A unit already begun must be finished first; NextUnit would overwrite unit_ in the middle of
  // it.
  if (continuing_) {
    WriteUnitBlock();
    return;
  }
  unitLength_ = link_.NextUnit(unit_, sizeof unit_);
  unitSent_ = 0;
  if (unitLength_ == 0) return;
  Trace(TRACE_TEXT, "SS7 TX");
  TraceData(TRACE_SS7_TX, unit_, unitLength_, uint32_t(reinterpret_cast<uintptr_t>(this)));
  if (unit_[2] > 2) {
    WriteUnitBlock();
    return;
  }
  // Idle units (FISU, LSSU) go to the chip once; it repeats them itself.
  if (std::memcmp(unit_, lastIdle_, unitLength_) == 0 && (unitLength_ == 4 || lastIdle_[3] == 0xFF)) return;
  // The filling keeps the two kinds apart: after a FISU octet 3 stays 0xFF, so a three-octet FISU
  // is not mistaken for a repeat when an LSSU with the same header went before.
  std::memset(lastIdle_, 0xFF, sizeof lastIdle_);
  std::memcpy(lastIdle_, unit_, unitLength_);
  WriteFifo(kFifo, unit_, unitLength_);
  WriteCmd(kCmdr, kCmdRepeatUnit);
}

void FalcDChannel::ManufacturerReq(Application* application, const uint8_t* request) {
  FalcController* framer = Framer();
  if (!request) return;
  // Only the octets the message says it has are read: a short message
  // leaves the rest of the fields 0.
  uint8_t m[20] = {};
  const uint16_t total = uint16_t(request[0] | request[1] << 8);
  std::memcpy(m, request, total < sizeof m ? total : sizeof m);
  uint16_t answer = 1;
  // The command is the first octet of the struct at offset 18.
  uint16_t appId, number, function;
  uint32_t plci, manufacturer;
  std::memcpy(&appId, m + 2, 2);
  std::memcpy(&number, m + 6, 2);
  std::memcpy(&plci, m + 8, 4);
  // The command needs a running signalling link, a message of at least 20 octets, a struct of at
  // least one octet and a number below 8. Otherwise the confirmation carries 1.
  if (framer && framer->SignallingMode() && total >= 20 && m[18] >= 1 && m[19] < 8) {
    // The link's state changes are told to whoever commands it; the first
    // command may already bring one.
    if (plci_) {
      application_ = application;
      plciAddress_ = plci;
    }
    if (framer->Link().Command(m[19])) answer = 0;
  }
  std::memcpy(&manufacturer, m + 12, 4);
  std::memcpy(&function, m + 16, 2);
  uint8_t conf[32];
  const size_t params = PackCapiBounded(conf + 8, sizeof conf - 8, "ddww(w)", plci, manufacturer, uint16_t(0),
                                        function, answer);
  if (params == kCapiPackFailed) return;
  const uint16_t length = uint16_t(8 + params);
  const uint8_t header[8] = {uint8_t(length), uint8_t(length >> 8), uint8_t(appId), uint8_t(appId >> 8),
                             0xFF, 0x81, uint8_t(number), uint8_t(number >> 8)};
  // The header goes in last because its length field is known only after packing. Application id
  // and message number are those of the request, so the application can match the answer.
  std::memcpy(conf, header, sizeof header);
  lastAnswer_ = answer;
  if (ApplicationMessageSink sink = GetApplicationMessageSink()) {
    sink(application, conf);
  } else {
    Trace(TRACE_TEXT, "%s: MANUFACTURER_CONF %P", ObjectName(), conf, int(length));
  }
}

// The maker's manufacturer id "HLV", low byte first.
constexpr uint32_t kHlvId = 'H' | 'L' << 8 | 'V' << 16;

void FalcDChannel::DisableChannel() {
  // Comes first, so that no indication is sent for a channel that is being closed.
  ForgetSignallingUser();
  DChannel::DisableChannel();
}

void FalcDChannel::ForgetSignallingUser() {
  DriverLockGuard lock;
  // Withdraws a queued call before the fields it reads are cleared.
  CancelDeferredCall(&indications_);
  pendingCount_ = 0;
  application_ = nullptr;
  plciAddress_ = 0;
  plci_.Reset();
}

void FalcDChannel::IndicateLinkStatus(uint16_t status) {
  DriverLockGuard lock;
  // Until a command has named an application there is nobody to tell, and the change is dropped.
  if (!plci_ || !application_) return;
  // A link that flaps faster than the driver task runs keeps its latest
  // state last.
  if (pendingCount_ == kPendingIndications) --pendingCount_;
  pending_[pendingCount_++] = uint8_t(status);
  // Posted instead of sent, because the callers hold the driver lock here.
  PostDeferredCall(&indications_, &FalcDChannel::SendIndications, this, 0);
}

void FalcDChannel::SendIndications(void* self) {
  auto* channel = static_cast<FalcDChannel*>(self);
  uint8_t statuses[kPendingIndications];
  size_t count;
  RefPtr<ContextPlci> plci;
  Application* application;
  uint32_t address;
  {
    // Takes a copy and empties the list under the lock; the application is called only after it is
    // released. Changes that arrive meanwhile are collected for the next call.
    DriverLockGuard lock;
    count = channel->pendingCount_;
    std::memcpy(statuses, channel->pending_, count);
    channel->pendingCount_ = 0;
    plci = channel->plci_;  // holds the application while it is told
    application = channel->application_;
    address = channel->plciAddress_;
  }
  if (!plci || !application) return;
  for (size_t i = 0; i < count; ++i) {
    uint8_t ind[32];
    const size_t params = PackCapiBounded(ind + 8, sizeof ind - 8, "ddwbb", address, kHlvId, uint16_t(23),
                                          uint8_t(1), statuses[i]);
    if (params == kCapiPackFailed) return;
    const uint16_t length = uint16_t(8 + params);
    // The application layer numbers indications itself.
    const uint8_t header[8] = {uint8_t(length), uint8_t(length >> 8), 0, 0, 0xFF, 0x82, 0, 0};
    std::memcpy(ind, header, sizeof header);
    if (ApplicationMessageSink sink = GetApplicationMessageSink()) {
      sink(application, ind);
    } else {
      Trace(TRACE_TEXT, "%s: MANUFACTURER_IND %P", channel->ObjectName(), ind, int(length));
    }
  }
}

}  // namespace morvane
