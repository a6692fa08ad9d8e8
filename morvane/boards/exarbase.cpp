/*
 * Drives one E1 or T1 line of a framer chip, from its register program to alarms, synchronisation
 * and D channel frames. Activation looks up a framing entry, derives the usable channels and a
 * feature byte from it, and writes the register rows that match that byte. OnInterrupt then feeds
 * three state machines: CheckSync decides when the line is up, AlarmLimiter damps alarm bursts and
 * TxNext moves D channel blocks into the chip. Interrupts, timers and StartTransmit take the
 * driver lock because they share this state. E1ClockControl carries the register accesses and
 * picks the line that supplies the board's clock.
 */
#include "morvane/boards/exarbase.h"

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/driver.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

// A set bit takes that time slot out of use; the Type2 values apply when LineType is 2. For E1,
// 0x00000001 bars slot 0 alone and 0x00010001 bars slot 16 as well.
constexpr uint32_t kE1Type2 = 0x00000001, kE1Other = 0x00010001;
constexpr uint32_t kT1Type2 = 0xFF000000, kT1Other = 0xFF000001;

const ExarFraming kE1DoubleAmi = {"E1", 30, 0x04, kE1Type2, kE1Other};
const ExarFraming kE1DoubleHdb3 = {"E1", 30, 0x00, kE1Type2, kE1Other};
const ExarFraming kE1Crc4Ami = {"E1", 30, 0x0C, kE1Type2, kE1Other};
const ExarFraming kE1Crc4Hdb3 = {"E1", 30, 0x08, kE1Type2, kE1Other};
const ExarFraming kEsfAmi = {"PRI", 23, 0x0D, kT1Type2, kT1Other};
const ExarFraming kEsfB8zs = {"PRI", 23, 0x09, kT1Type2, kT1Other};
const ExarFraming kSfAmi = {"PRI", 23, 0x05, kT1Type2, kT1Other};
const ExarFraming kSfB8zs = {"PRI", 23, 0x01, kT1Type2, kT1Other};
const ExarFraming kCrc6Ami = {"PRI", 23, 0x1D, kT1Type2, kT1Other};
const ExarFraming kCrc6B8zs = {"PRI", 23, 0x19, kT1Type2, kT1Other};

// Indexed by framing - 1 and coding - 1. The two E1 framings go with codings 1 and 2, the three T1
// framings with 1 and 3; null marks the other pairs.
const ExarFraming* const kTable[5][3] = {
    {&kE1DoubleAmi, &kE1DoubleHdb3, nullptr}, {&kE1Crc4Ami, &kE1Crc4Hdb3, nullptr}, {&kEsfAmi, nullptr, &kEsfB8zs},
    {&kSfAmi, nullptr, &kSfB8zs},             {&kCrc6Ami, nullptr, &kCrc6B8zs},
};

// Indexed by DChanProt, as is kDefaultCoding, so the two change together. Entry 5 gives framing 5
// and coding 3, which is kCrc6B8zs; entry 17 gives 1 and 2, which is kE1DoubleHdb3.
constexpr uint8_t kDefaultFraming[18] = {2, 2, 2, 2, 2, 5, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 1};
constexpr uint8_t kDefaultCoding[18] = {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2};

// A row of a register program: written when F AND mask equals value.
struct ProgramRow {
  // Relative to the line's base, which Write or WriteLiu adds.
  uint16_t reg;
  uint8_t mask;
  uint8_t value;
  uint8_t data;
};

// clang-format off
constexpr ProgramRow kFramerProgram[] = {
    {0x100, 0x03, 0x00, 0x18}, {0x100, 0x03, 0x02, 0x0A}, {0x100, 0x03, 0x01, 0x58}, {0x100, 0x03, 0x03, 0x4A},
    {0x101, 0x84, 0x04, 0x03}, {0x101, 0x84, 0x00, 0x00}, {0x101, 0x84, 0x84, 0x23}, {0x101, 0x84, 0x80, 0x20},
    {0x107, 0x09, 0x08, 0x8E}, {0x107, 0x09, 0x00, 0x02}, {0x107, 0x09, 0x09, 0x00}, {0x107, 0x09, 0x01, 0x0D},
    {0x108, 0x09, 0x08, 0x10}, {0x108, 0x09, 0x00, 0x50}, {0x108, 0x09, 0x09, 0x00}, {0x108, 0x09, 0x01, 0x40},
    {0x109, 0x09, 0x08, 0x04}, {0x109, 0x09, 0x00, 0x84}, {0x109, 0x09, 0x09, 0x00}, {0x109, 0x09, 0x01, 0x00},
    {0x10A, 0x01, 0x00, 0x00}, {0x10A, 0x01, 0x01, 0x01},
    {0x10B, 0x01, 0x00, 0x43}, {0x10B, 0x11, 0x01, 0x95}, {0x10B, 0x11, 0x11, 0xD5},
    {0x10C, 0x01, 0x00, 0x00}, {0x10C, 0x01, 0x01, 0x01},
    {0x11A, 0x00, 0x00, 0x01}, {0x120, 0x00, 0x00, 0x06}, {0x122, 0x00, 0x00, 0x16},
    {0x1FC, 0x19, 0x09, 0x00},
    {0x310, 0x01, 0x00, 0x0F}, {0x317, 0x01, 0x01, 0x0F}, {0x350, 0x01, 0x01, 0xD0}, {0x357, 0x01, 0x01, 0xB3},
    {0x370, 0x01, 0x00, 0x0F}, {0x377, 0x01, 0x01, 0x0F},
    {0xB01, 0x00, 0x00, 0x72}, {0xB03, 0x00, 0x00, 0x05}, {0xB07, 0x00, 0x00, 0x58}, {0xB09, 0x00, 0x00, 0x21},
    {0xB0B, 0x09, 0x08, 0x10}, {0xB0B, 0x09, 0x00, 0x00}, {0xB0B, 0x09, 0x09, 0x00}, {0xB0B, 0x09, 0x01, 0x00},
    {0xB0D, 0x01, 0x00, 0xFF},
    {0xB0F, 0x00, 0x00, 0x00}, {0xB11, 0x00, 0x00, 0x00},
    {0xB13, 0x01, 0x00, 0x07}, {0xB13, 0x01, 0x01, 0x00},
    {0xB17, 0x00, 0x00, 0x00}, {0xB19, 0x00, 0x00, 0x00}, {0xB27, 0x00, 0x00, 0x00}, {0xB29, 0x00, 0x00, 0x00},
    {0xB41, 0x01, 0x00, 0x00}, {0xB41, 0x01, 0x01, 0x03},
};
constexpr ProgramRow kLiuProgram[] = {
    {0xF00, 0x01, 0x00, 0x3B}, {0xF00, 0x01, 0x01, 0x28},
    {0xF01, 0x61, 0x00, 0xF0}, {0xF01, 0x61, 0x01, 0xC0}, {0xF01, 0x60, 0x40, 0x00}, {0xF01, 0x61, 0x20, 0x30},
    {0xF01, 0x61, 0x21, 0x00}, {0xF01, 0x60, 0x60, 0xC0},
    {0xF02, 0x40, 0x00, 0x08}, {0xF02, 0x40, 0x40, 0x00},
    {0xF04, 0x00, 0x00, 0x00},
};
// clang-format on

constexpr const char* kAlarmTexts[6] = {"", "No alarms", "Loss of signal", "Yellow alarm", "Blue alarm", "Red alarm"};
constexpr uint16_t kAlarmEvents[6] = {0, 0, kLineEventLossOfSignal, kLineEventYellow, kLineEventBlue, kLineEventRed};

// The transmit action by state and event: 0 ignore, 1 send, 2 abort, then send.
constexpr uint8_t kTxAction[3][3] = {{1, 0, 0}, {0, 1, 2}, {0, 0, 1}};

}  // namespace

const ExarFraming* FindExarFraming(uint32_t framing, uint32_t coding, uint32_t dChanProt) {
  const bool known = dChanProt < sizeof kDefaultFraming;
  if (framing == 0) framing = known ? kDefaultFraming[dChanProt] : 2;
  if (coding == 0) coding = known ? kDefaultCoding[dChanProt] : 2;
  if (framing < 1 || framing > 5 || coding < 1 || coding > 3) return nullptr;
  return kTable[framing - 1][coding - 1];
}

uint8_t ExarFramerChannel(uint8_t lineIndex) {
  static constexpr uint8_t kChannels[4] = {0, 2, 1, 3};
  return kChannels[lineIndex & 3];
}

// ---------------------------------------------------------------------------
// E1ClockControl

void E1ClockControl::AdaptLocalClock(uint8_t, int) {}
void E1ClockControl::SetClock(uint8_t, uint8_t) {}
void E1ClockControl::ReadRegs(uint16_t reg, uint8_t* buffer, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = ReadReg(reg);
}
uint8_t E1ClockControl::ReadReg(uint16_t) { return 0xFF; }
void E1ClockControl::WriteRegs(uint16_t reg, const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) WriteReg(reg, bytes[i]);
}
void E1ClockControl::WriteReg(uint16_t, uint8_t) {}

void E1ClockControl::ClockRequest(uint8_t line, bool up, uint32_t ntMode) {
  if (ntMode != 0 || (adapter_ && adapter_->MasterMode != 0) || line > 7) return;
  const uint8_t bit = uint8_t(1u << line);
  if (up) {
    if (requests_ & bit) return;
    requests_ |= bit;
    if (clockLine_ != kNoClockLine) return;
    clockLine_ = line;
    SetClock(line, ExarFramerChannel(line));
    return;
  }
  if (!(requests_ & bit)) return;
  requests_ &= uint8_t(~bit);
  if (line != clockLine_) return;
  Trace(TRACE_TEXT, "Adap %B: ClrClock %B", adapter_ ? adapter_->Number() : 0u, unsigned(line));
  if (requests_ == 0) {
    clockLine_ = kNoClockLine;
    SetClock(kNoClockLine, kNoClockLine);
    return;
  }
  uint8_t next = 0;
  while (!(requests_ & (1u << next))) ++next;
  clockLine_ = next;
  SetClock(next, ExarFramerChannel(next));
}

// ---------------------------------------------------------------------------
// ExarDChannel

ExarDChannel::ExarDChannel(ExarFramer* line) : RefObject("DChannel"), DChannel(line) {}

ExarFramer* ExarDChannel::Framer() const { return static_cast<ExarFramer*>(controller_); }

void ExarDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (ExarFramer* framer = Framer()) framer->TxNext(0);
}

void ExarDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  if (mode == kB1Hdlc) {
    RefPtr<DataHandler> handler(new (MORVANE_HERE) PktHdl(this, bufferSize, 1));
    SetDataHandler(handler.get());
  }
  // OnLineState reports changes alone, so a user who opens the channel on a line that is already
  // up has to be told here.
  if (lineUp_) ReportLine(1);
}

void ExarDChannel::RequestLayer1(uint16_t on) {
  if (on && lineUp_) ReportLine(1);
}

// ---------------------------------------------------------------------------
// ExarFramer

ExarFramer::ExarFramer(const AdapterContext& context, const char* name, uint8_t lineIndex, uint32_t channels,
                       E1ClockControl* clock)
    : RefObject(name),
      Controller(context, name, lineIndex, channels),
      clock_(clock),
      framerBase_(uint16_t(ExarFramerChannel(lineIndex) * 0x1000)),
      liuBase_(uint16_t(ExarFramerChannel(lineIndex) * 0x10)),
      channels_(channels) {
  dChannel_ = new (MORVANE_HERE) ExarDChannel(this);
  manufacturer = "Halvern Telekommunikation";
}

// The timers hold this as a bare pointer, so they stop first. The D channel may be held elsewhere
// and outlive the framer, so it loses its controller before the reference is dropped.
ExarFramer::~ExarFramer() {
  transmitTimer_.Stop();
  syncTimer_.Stop();
  pauseTimer_.Stop();
  if (dChannel_) {
    DriverLockGuard lock;
    dChannel_->SetController(nullptr);
  }
  dChannel_.Reset();
}

PhysicalLayer* ExarFramer::GetChannel(uint16_t kind) { return kind == kKindDChannel ? dChannel_.get() : nullptr; }

// Narrows the entry's usable slots to a run of count channels, starting at the usable one numbered
// first. On E1 with slots 0 and 16 barred, LowB 16 and CountB 10 pass slots 1 to 15, skip 16 and
// keep 17 to 26.
void ExarFramer::SetUsableChannels(const ExarFraming& entry) {
  const LineOptions& options = Options();
  const uint32_t unusable = options.LineType == 2 ? entry.unusableType2 : entry.unusable;
  uint32_t mask = ~unusable;
  uint32_t first = 1;
  uint32_t count = channels_;
  if (options.ScaledPRI) {
    // A first channel outside the entry, or a sum that wraps, is refused.
    if (options.LowB < 1 || options.LowB > entry.highest || options.CountB > entry.highest) {
      Trace(TRACE_TEXT, "Ctrl %B: ScaledPRI %D/%D refused", LineNumber(), options.LowB, options.CountB);
    } else {
      first = options.LowB;
      count = options.CountB;
    }
  }
  // A full 30 channel line gives 1 + 30 = 31 and keeps its whole mask. Inside the branch first is
  // at most the entry's highest channel, so the searches find a usable bit and the shifts stay
  // below 32.
  if (first + count <= entry.highest) {
    uint32_t passed = 0;
    uint32_t bit = 1;
    while (bit < 32 && passed < first - 1) {
      if (mask & (1u << bit)) ++passed;
      ++bit;
    }
    // Skip unusable bits up to the first one kept.
    while (bit < 32 && !(mask & (1u << bit))) ++bit;
    mask &= ~((1u << bit) - 1);
    uint32_t kept = 0;
    for (; bit < 32; ++bit) {
      if (!(mask & (1u << bit))) continue;
      if (kept < count) {
        ++kept;
      } else {
        mask &= ~(1u << bit);
      }
    }
  }
  ChannelSet usable;
  for (uint16_t bit = 0; bit < 32; ++bit) {
    if (mask & (1u << bit)) usable.set(bit);
  }
  Controller::SetUsableChannels(usable);
}

// With withoutCrc4Only set, features_ is not consulted: the rows with mask 0x09 and value 0x00,
// the E1 settings without CRC framing, are written to 0x107, 0x108, 0x109 and 0xB0B, and the LIU
// is left alone.
void ExarFramer::Program(bool withoutCrc4Only) {
  for (const ProgramRow& row : kFramerProgram) {
    if (withoutCrc4Only ? (row.mask == 0x09 && row.value == 0x00) : (features_ & row.mask) == row.value)
      Write(row.reg, row.data);
  }
  if (withoutCrc4Only) return;
  for (const ProgramRow& row : kLiuProgram) {
    if ((features_ & row.mask) == row.value) WriteLiu(row.reg, row.data);
  }
}

void ExarFramer::DoActivateHardware() {
  Controller::DoActivateHardware();
  DriverLockGuard lock;
  // A transmit state left from the last run would make TxNext ignore the next start.
  txState_ = 0;
  sync_ = 0;
  alarmChanges_ = 0;
  const LineOptions& options = Options();
  const ExarFraming* entry = FindExarFraming(options.Framing, options.Coding, options.DChanProt);
  if (!entry) {
    Trace(TRACE_TEXT, "Ctrl %B: Invalid framing/coding specification", LineNumber());
    return;
  }
  Trace(TRACE_TEXT, "Ctrl %B: Initializing %s", LineNumber(), entry->name);
  SetUsableChannels(*entry);
  t1_ = entry->flags & 0x01;
  // The feature byte has to be complete before Program reads it. E1 with CRC-4 and HDB3 starts as
  // 0x08; NT or master mode makes it 0x0A, which selects 0x0A for register 0x100 and 0x8E for
  // 0x107.
  uint8_t f = entry->flags;
  Adapter* adapter = GetAdapter();
  if (options.NTMode != 0 || (adapter && adapter->MasterMode != 0)) f |= 0x02;
  const uint8_t version = Read(0x1FE);
  if ((version == 0x39 || version == 0x3A) && Read(0x1FF) == 1) f |= 0x20;
  if (options.HighZ == 1) f |= 0x40;
  if (ConformanceTest) f |= 0x80;
  features_ = f;
  Program(false);
}

void ExarFramer::DoDeactivateHardware() {
  Controller::DoDeactivateHardware();
  DriverLockGuard lock;
  for (uint16_t reg : {0xB01, 0xB03, 0xB05, 0xB07, 0xB09, 0xB0B, 0xB0D, 0xB0F}) Write(reg, 0);
  for (uint16_t reg : {0xF00, 0xF01, 0xF02, 0xF04}) WriteLiu(reg, 0);
}

void ExarFramer::OnLineState(bool up) {
  if (dChannel_ && dChannel_->lineUp_ != (up ? 1 : 0)) {
    dChannel_->lineUp_ = up ? 1 : 0;
    dChannel_->ReportLine(up ? 1 : 0);
  }
  if (clock_) clock_->ClockRequest(LineIndex(), up, GetOption('D'));
}

// Alarms are handled before the D channel because a loss of synchronisation sets txState_ to 0,
// after which transmit events are ignored. The result is 1 when something was pending, and callers
// use it to decide whether to ask again.
uint32_t ExarFramer::OnInterrupt() {
  DriverLockGuard lock;
  RefPtr<ExarFramer> hold(this);
  // The reads whose result is dropped, here and below, are done for their effect on the chip and
  // must stay.
  ReadLiu(0xF06);
  const uint8_t s = Read(0xB00);
  if (!(s & 0x7A)) return 0;
  ReadLiu(0xF05);
  const uint8_t a = Read(0xB02);
  Read(0xB04);
  const uint8_t h = Read(0xB06);
  const uint8_t l = Read(0xB08);
  const uint8_t w = Read(0xB0A);
  Read(0xB0E);
  Read(0xB12);
  Read(0xB40);
  if (sync_ == 2 && (s & 0x10)) {
    const uint8_t r = Read(0x909);
    const uint8_t t = Read(0x90F);
    if (r || t) {
      Trace(TRACE_TEXT, "Ctrl %B: Rx Slip = %B, Tx Slip = %B", LineNumber(), unsigned(r), unsigned(t));
      UpdateLineStatus(kLineEventSlip);
    }
    if (clock_ && (l & 0x06) == 2) clock_->AdaptLocalClock(LineIndex(), -int(r));
    if (clock_ && (l & 0x06) == 4) clock_->AdaptLocalClock(LineIndex(), int(r));
  }
  if (w & 0x10) {
    Trace(TRACE_TEXT, "Ctrl %B: CRC4 Interworking", LineNumber());
    Program(true);
  }
  uint8_t state = 1;
  // The highest bit wins: 0x90 stops at bit 7 and gives state 5, red alarm, although bit 4 is set
  // too. With none of the four set the state stays 1.
  for (int bit = 7; bit >= 4; --bit) {
    if (a & (1u << bit)) {
      state = uint8_t(bit - 2);
      break;
    }
  }
  if (state != alarm_) {
    alarm_ = state;
    Trace(TRACE_TEXT, "Ctrl %B: %s", LineNumber(), kAlarmTexts[state]);
    UpdateLineStatus(kAlarmEvents[state]);
    CheckSync(state == 1 ? 1 : 0);
    AlarmLimiter();
  }
  if (h & 0x40) {
    TxNext(1);
  } else if (h & 0x10) {
    TxNext(2);
  }
  if (h & 0x08) Receive(h);
  return 1;
}

// The low seven bits of the status are the byte count and bit 7 selects the buffer, so 0x94 means
// 20 bytes at 0x700. A block under 96 bytes ends the frame; a full one does so when h has a bit of
// 0x03 set and the status no longer moves. Data for a line that is down is read and dropped.
void ExarFramer::Receive(uint8_t h) {
  uint8_t block[0x80];
  uint8_t status = Read(0x115);
  // A FIFO whose status never settles is given up after a bound.
  for (int round = 0; round < kReceiveRounds && status != lastRxStatus_; ++round) {
    lastRxStatus_ = status;
    // 0xFF: the FIFO is empty.
    if (status == 0xFF) break;
    const uint16_t count = uint16_t(status & 0x7F) < kBlock ? uint16_t(status & 0x7F) : kBlock;
    if (clock_) clock_->ReadRegs(uint16_t(framerBase_ + ((status & 0x80) ? 0x700 : 0x600)), block, count);
    const uint8_t next = Read(0x115);
    const bool end = count < kBlock || ((h & 0x03) && next == status);
    if (dChannel_ && dChannel_->lineUp_) dChannel_->ReadData(block, count, end ? 1 : 0);
    status = next;
  }
}

void ExarFramer::DrainFifo() {
  uint8_t block[0x80];
  uint8_t status = Read(0x115);
  for (int round = 0; round < kReceiveRounds && status != 0xFF; ++round) {
    const uint16_t count = uint16_t(status & 0x7F) < kBlock ? uint16_t(status & 0x7F) : kBlock;
    if (clock_) clock_->ReadRegs(uint16_t(framerBase_ + ((status & 0x80) ? 0x700 : 0x600)), block, count);
    const uint8_t next = Read(0x115);
    if (next == status) break;
    status = next;
  }
}

// sync_ is 0 without synchronisation, 1 while the line is on trial and 2 when it is up. Event 0 is
// an alarm, 1 is no alarm and 2 is the end of syncTimer_, so case 5 is state 1 with the timer run
// out: 250 ms without an alarm bring the line up. Pairs without a case do nothing.
void ExarFramer::CheckSync(int event) {
  switch (sync_ * 3 + event) {
    case 1:
      sync_ = 1;
      syncTimer_.Start(kSyncMs, this, OnSyncTimer);
      break;
    case 3:
      sync_ = 0;
      syncTimer_.Stop();
      break;
    case 5:
      Trace(TRACE_TEXT, "Ctrl %B: %sframing synchronized", LineNumber(), (Read(0xB08) & 0x08) ? "Multi" : "Double");
      sync_ = 2;
      lastRxStatus_ = 0xFFFF;
      OnLineState(true);
      // The FIFO is emptied before 0xB01 goes from 0x72 to 0x7A, so that bit 0x08 does not bring
      // in data from before synchronisation. TxNext(0) then starts whatever the D channel has
      // waiting.
      DrainFifo();
      Write(0xB01, 0x7A);
      TxNext(0);
      break;
    case 6:
      Trace(TRACE_TEXT, "Ctrl %B: Synchronization lost", LineNumber());
      Write(0xB01, 0x72);
      txState_ = 0;
      OnLineState(false);
      sync_ = 0;
      syncTimer_.Stop();
      break;
    default:
      break;
  }
}

// alarmChanges_ is 0 before the first change, 1 during a pause and otherwise a count that starts
// at 2. Changes less than 100 ms apart raise it, so the nineteenth in such a burst reaches 20,
// clears 0xB03 and starts a 500 ms pause. The next call, from the timer or another change, writes
// 0x05 back.
void ExarFramer::AlarmLimiter() {
  const uint32_t now = GetTickMs();
  if (alarmChanges_ == 0) {
    alarmChanges_ = 2;
  } else if (alarmChanges_ == 1) {
    Write(0xB03, 0x05);
    alarmChanges_ = 2;
  } else if (now - lastAlarmChange_ >= 100) {
    alarmChanges_ = 2;
  } else if (alarmChanges_ < 20 && ++alarmChanges_ == 20) {
    Write(0xB03, 0x00);
    alarmChanges_ = 1;
    pauseTimer_.Start(kAlarmPauseMs, this, OnPauseTimer);
  }
  lastAlarmChange_ = now;
}

// txState_ is 0 when idle, 1 when the last block of a frame is in the chip and 2 when more of the
// frame follows. A frame handed out as 96 and 24 bytes goes from 0 to 2, then on event 1 to 1.
// Event 2 in state 1 fetches the next frame or returns to 0.
void ExarFramer::TxNext(int event) {
  if (event < 0 || event > 2 || txState_ > 2) return;
  const uint8_t action = kTxAction[txState_][event];
  if (action == 0) return;
  if (action == 2) Trace(TRACE_TEXT, "Ctrl %B: Oops, TxAbort", LineNumber());
  uint8_t block[kBlock];
  uint16_t end = 0;
  const uint16_t n = dChannel_ ? dChannel_->WriteData(block, kBlock, &end) : 0;
  if (n == 0) {
    transmitTimer_.Stop();
    txState_ = 0;
    return;
  }
  const uint8_t old = Read(0x114);
  // Bit 7 names the buffer to fill and is kept; n is at most 96 and fits below it. Length and data
  // go in before the write to 0x113 that releases the block.
  Write(0x114, uint8_t(n | (old & 0x80)));
  if (clock_) clock_->WriteRegs(uint16_t(framerBase_ + ((old & 0x80) ? 0x700 : 0x600)), block, n);
  Write(0x113, end ? 1 : 3);
  txState_ = end ? 1 : 2;
  transmitTimer_.Start(kTransmitTimeoutMs, this, OnTransmitTimer);
}

// Fires when a block has seen no follow-up for 250 ms. Event 2 treats the block as finished, so a
// lost interrupt does not stall the queue.
void ExarFramer::OnTransmitTimer(void* self) {
  auto* framer = static_cast<ExarFramer*>(self);
  DriverLockGuard lock;
  RefPtr<ExarFramer> hold(framer);
  framer->TxNext(2);
  // A lost interrupt is caught here; a framer that never stops asking is
  // left to its next poll.
  for (int round = 0; round < kTimeoutRounds && framer->ServiceInterrupt(); ++round)
    Trace(TRACE_TEXT, "Ctrl %B: Interrupts in TimeoutHandler", framer->LineNumber());
}

void ExarFramer::OnSyncTimer(void* self) {
  DriverLockGuard lock;
  static_cast<ExarFramer*>(self)->CheckSync(2);
}

void ExarFramer::OnPauseTimer(void* self) {
  DriverLockGuard lock;
  static_cast<ExarFramer*>(self)->AlarmLimiter();
}

}  // namespace morvane
