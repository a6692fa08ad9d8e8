#include "morvane/boards/falc.h"

#include <cstring>

#include "morvane/adapter/adapter.h"
#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

using namespace falcreg;

constexpr uint32_t kE1Mask = 0x00010001;
constexpr uint32_t kE1MaskType2 = 0x00000001;
constexpr uint32_t kT1Mask = 0xFF000001;
constexpr uint32_t kT1MaskType2 = 0xFF000000;

// clang-format off
#define FALC_E1(fmr0, fmr1, fmr2) \
  {{0x26, 0x7B}, {0x27, 0x03}, {0x28, 0x00}, {0x14, 0x7E}, {0x1C, fmr0}, {0x1D, fmr1}, {0x1E, fmr2}, {0x31, 0x00}}
#define FALC_T1(fmr0, fmr1, fmr2, fmr4, fmr5) \
  {{0x26, 0xD7}, {0x27, 0x22}, {0x28, 0x00}, {0x14, 0x7E}, {0x1C, fmr0}, {0x1D, fmr1}, {0x1E, fmr2}, \
   {0x20, fmr4}, {0x21, fmr5}, {0x3A, 0x01}}

// Rows by framing 1-5 and coding 1-3; the empty combinations have none.
const FalcFraming kE1DoubleAmi = {"E1", 0xA0, 16, kE1Mask, kE1MaskType2, FALC_E1(0xA0, 0x40, 0x01)};
const FalcFraming kE1DoubleHdb3 = {"E1", 0xA0, 16, kE1Mask, kE1MaskType2, FALC_E1(0xF0, 0x40, 0x01)};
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

const FalcFraming* const kFramings[5][3] = {
    {&kE1DoubleAmi, &kE1DoubleHdb3, nullptr},
    {&kE1Crc4Ami, &kE1Crc4Hdb3, nullptr},
    {&kT1EsfAmi, nullptr, &kT1EsfB8zs},
    {&kT1SfAmi, nullptr, &kT1SfB8zs},
    {&kT1Crc6Ami, nullptr, &kT1Crc6B8zs},
};

// The protocol defaults by DChanProt 0-17.
constexpr uint8_t kDefaultFraming[18] = {2, 2, 2, 2, 2, 5, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 1};
constexpr uint8_t kDefaultCoding[18] = {2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2};

// Everything masked, the transmitter off, framing and slot choice cleared.
constexpr uint8_t kStopTable[][2] = {
    {0x14, 0xFF}, {0x15, 0xFF}, {0x16, 0xFF}, {0x17, 0xFF}, {0x18, 0xFF}, {0x19, 0xFF},
    {0x26, 0x7B}, {0x27, 0x03}, {0x28, 0x40}, {0x03, 0x00}, {0x1C, 0x00}, {0x1D, 0x00},
    {0x1E, 0x00}, {0x31, 0x00}, {0x0C, 0x00}, {0x0D, 0x00}, {0x0E, 0x00}, {0x0F, 0x00},
    {0x10, 0x00}, {0x11, 0x00}, {0x12, 0x00}, {0x13, 0x00}, {0x20, 0xBF},
};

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
constexpr uint8_t kFifoBlock = 32;

}  // namespace

const FalcFraming* FindFalcFraming(uint32_t framing, uint32_t coding, uint32_t dChanProt) {
  const bool known = dChanProt < sizeof kDefaultFraming;
  if (framing == 0) framing = known ? kDefaultFraming[dChanProt] : 2;
  if (coding == 0) coding = known ? kDefaultCoding[dChanProt] : 2;
  if (framing < 1 || framing > 5 || coding < 1 || coding > 3) return nullptr;
  return kFramings[framing - 1][coding - 1];
}

const FalcAlarm& FalcAlarmOf(uint8_t frs0) { return *kAlarms[frs0 >> 4]; }

// ---------------------------------------------------------------------------
// FalcAdapter

void FalcAdapter::SelectClock(uint8_t) {}

void FalcAdapter::SetClock(uint8_t lineIndex, bool synchronised, uint32_t ntMode) {
  if (ntMode != 0 || (adapter_ && adapter_->MasterMode != 0) || lineIndex > 7) return;
  const uint8_t bit = uint8_t(1u << lineIndex);
  const uint32_t number = adapter_ ? adapter_->Number() : 0;
  if (synchronised) {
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

FalcController* FalcDChannel::Framer() const { return static_cast<FalcController*>(controller_); }

void FalcDChannel::StartTransmit() {
  DriverLockGuard lock;
  if (FalcController* framer = Framer()) framer->TransmitNext();
}

void FalcDChannel::EnableChannel(uint16_t mode, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) {
  Open(buffers, bufferSize, user);
  FalcController* framer = Framer();
  if (mode == kB1Hdlc && framer) {
    framer->Initialize(16);
    // The chip leaves the two FCS octets in its FIFO: the handler checks them.
    RefPtr<DataHandler> handler(new (MORVANE_HERE) PktHdl(this, bufferSize, 1));
    SetDataHandler(handler.get());
  }
  if (layer1Up_) SetLayer1State(1);
}

void FalcDChannel::RequestLayer1(uint16_t on) {
  if (on && layer1Up_) SetLayer1State(1);
}

// ---------------------------------------------------------------------------
// FalcController

FalcController::FalcController(const AdapterContext& context, const char* name, uint8_t lineIndex,
                               uint32_t channels, FalcAdapter* falcAdapter)
    : RefObject(name), Controller(context, name, lineIndex, channels), falcAdapter_(falcAdapter) {
  dChannel_ = new (MORVANE_HERE) FalcDChannel(this);
  const LineOptions& options = Options();
  framing_ = FindFalcFraming(options.Framing, options.Coding, options.DChanProt);
  if (framing_) SetChannelMask(options.LineType == 2 ? framing_->channelMaskType2 : framing_->channelMask);
}

FalcController::~FalcController() {
  if (dChannel_) {
    DriverLockGuard lock;
    dChannel_->SetController(nullptr);
  }
  dChannel_.Reset();
  dataLink_.Reset();
}

// The base forms of the register operations: a board without registers.
void FalcController::ReadFifo(uint8_t, uint8_t* buffer, uint32_t count) {
  if (buffer) std::memset(buffer, 0, count);
}
uint8_t FalcController::ReadReg(uint8_t) { return 0; }
void FalcController::WriteFifo(uint8_t, const uint8_t*, uint32_t) {}
void FalcController::WriteReg(uint8_t, uint8_t) {}
void FalcController::SetBits(uint8_t, uint8_t) {}
void FalcController::ClearBits(uint8_t, uint8_t) {}

void FalcController::WritePairs(const uint8_t (*pairs)[2], size_t count) {
  for (size_t i = 0; i < count; ++i) WriteReg(pairs[i][0], pairs[i][1]);
}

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

void FalcController::SetLayer1Up(uint16_t up) {
  if (!dChannel_ || dChannel_->layer1Up_ == up) return;
  dChannel_->layer1Up_ = up;
  dChannel_->SetLayer1State(up);
}

void FalcController::Initialize(uint8_t slot) {
  DriverLockGuard lock;
  if (active_ || !framing_ || ControllerState() != ADAPTER_ON) return;
  Trace(TRACE_TEXT, "Ctrl %B: Initializing %s (%D %B)", LineNumber(), framing_->name, 0u, unsigned(slot));
  WritePairs(boardInit_, boardInitCount_);
  WriteReg(kXsw, 0xBF);
  syncMask_ = initialSyncMask_ = framing_->syncMask;
  for (const auto& pair : framing_->pairs) {
    if (pair[0] == 0) break;
    WriteReg(pair[0], pair[0] == kFmr1 ? uint8_t(pair[1] | fmr1Extra_) : pair[1]);
  }
  WriteReg(kMode, 0x88);
  WriteReg(kCcr2, 0x04);
  WriteReg(kCcr5, 0x00);
  // Without a signalling user the HDLC controller serves the record's slot.
  slot = framing_->defaultSlot;
  if (slot != kNoSlot && slot < 32) {
    const uint8_t mask = uint8_t(0x80 >> (slot & 7));
    WriteReg(uint8_t(kRtr1 + slot / 8), mask);
    WriteReg(uint8_t(kTtr1 + slot / 8), mask);
  }
  WriteCmd(kCmdr, kCmdReset);
  WriteCmd(kCmdr2, kCmdr2Restart);
  active_ = 1;
  lastStatus_ = ReadReg(kFrs0);
  if (GetOption('D') == 0) WriteReg(kXpm2, uint8_t((lastStatus_ >> 1) & 0x40));
  OnSync((lastStatus_ & syncMask_) == 0);
  SetLayer1Up(((syncMask_ | 0x10) & lastStatus_) == 0 ? 1 : 0);
}

void FalcController::Stop() {
  DriverLockGuard lock;
  if (!active_) return;
  active_ = 0;
  dataLink_.Reset();
  WritePairs(kStopTable, sizeof kStopTable / sizeof kStopTable[0]);
  // A stopped framer carries no layer 1; the next start reports it afresh.
  SetLayer1Up(0);
}

void FalcController::DoActivateHardware() {
  Initialize(16);
  Controller::DoActivateHardware();
}

void FalcController::DoDeactivateHardware() {
  Controller::DoDeactivateHardware();
  Stop();
}

PhysicalLayer* FalcController::GetChannel(uint16_t kind) {
  if (!active_) return dChannel_.get();
  return kind == kKindDChannel ? dChannel_.get() : nullptr;
}

ObjectOrInfo FalcController::CreateDataLink(uint8_t teiOctet) {
  const ObjectOrInfo result = Controller::CreateDataLink(teiOctet);
  DriverLockGuard lock;
  dataLink_ = ResultObject<LayerObject>(result);
  return result;
}

void FalcController::GetLineStatus(uint8_t* record) {
  DriverLockGuard lock;
  record[0] = 15;
  record[1] = uint8_t(ReadReg(kFrs0) & (syncMask_ | 0x10));
  WriteReg(kDec, 0x3F);
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t high = ReadReg(kCounterRegisters[i][0]);
    const uint8_t low = ReadReg(kCounterRegisters[i][1]);
    record[2 + 2 * i] = low;
    record[3 + 2 * i] = high;
  }
  record[14] = falcAdapter_ ? falcAdapter_->StatusByte() : 0;
  record[15] = dataLink_ && dataLink_->IsConnected() ? 1 : 0;
}

void FalcController::SetSignallingChannel(void* context, CasReceiveCallback callback) {
  {
    DriverLockGuard lock;
    casContext_ = context;
    casCallback_ = callback;
  }
  if (callback) Initialize(16);
}

void FalcController::SetSignallingParams(const uint8_t* casBytes) {
  DriverLockGuard lock;
  if (casBytes) std::memcpy(casTransmit_, casBytes, sizeof casTransmit_);
  ClearBits(kImr1, 0x80);
}

void FalcController::OnSync(bool synchronised) {
  if (synchronised) {
    Trace(TRACE_TEXT, "Ctrl %B: %sframing synchronized", LineNumber(), (syncMask_ & 0x02) ? "Multi" : "Double");
    ClearBits(kXsw, kRemoteAlarmBit);
  } else {
    SetBits(kXsw, kRemoteAlarmBit);
  }
  if (falcAdapter_) falcAdapter_->SetClock(LineIndex(), synchronised, GetOption('D'));
}

void FalcController::TransmitNext() {
  if (!active_ || !(ReadReg(kSis) & kSisFifoWritable) || !dChannel_) return;
  uint8_t block[kFifoBlock];
  uint16_t frameEnd = 0;
  const uint16_t n = dChannel_->WriteData(block, kFifoBlock, &frameEnd);
  if (n == 0) return;
  WriteFifo(kFifo, block, n);
  WriteCmd(kCmdr, frameEnd ? kCmdFrameEnd : kCmdFrame);
}

uint32_t FalcController::OnInterrupt() {
  DriverLockGuard lock;
  if (!active_) return 0;
  const uint8_t gis = ReadReg(kGis);
  if (gis == 0) return 0;
  // Held across the handlers: a layer-1 report may drop the last user.
  RefPtr<FalcController> hold(this);
  if (gis & 0x04) OnAlarmInterrupt();
  if (gis & 0x01) OnReceiveInterrupt();
  if (gis & 0x02) OnTransmitInterrupt();
  if (gis & 0x08) {
    const uint8_t r = ReadReg(kIsr3);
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
  ReadReg(kIsr2);
  const uint8_t s = uint8_t(ReadReg(kFrs0) & 0xF6);
  const uint8_t d = uint8_t(s ^ lastStatus_);
  if (GetOption('D') == 0 && (d & 0x80)) WriteReg(kXpm2, uint8_t((s >> 1) & 0x40));
  if (s & 0xA0) {
    syncMask_ = initialSyncMask_;
  } else if (s & 0x04) {
    // No CRC-4 multiframe: synchronise on basic frames alone.
    syncMask_ = uint8_t(syncMask_ & ~0x02);
  }
  if (d & syncMask_) OnSync((s & syncMask_) == 0);
  if (d & (syncMask_ | 0x50)) {
    const FalcAlarm& alarm = FalcAlarmOf(s);
    Trace(TRACE_TEXT, "Ctrl %B: %s", LineNumber(), alarm.text);
    UpdateLineStatus(alarm.event);
    SetLayer1Up(alarm.event == 0 ? 1 : 0);
  }
  lastStatus_ = s;
}

void FalcController::OnReceiveInterrupt() {
  const uint8_t r = ReadReg(kIsr0);
  if (r & 0x81) {
    uint8_t block[kFifoBlock];
    uint16_t status = 0;
    uint32_t count = kFifoBlock;
    if (r & 0x80) {
      status = (ReadReg(kRsis) & 0xA0) == 0xA0 ? 1 : 2;
      ReadReg(kRbch);
      count = uint32_t(ReadReg(kRbcl) - 1) & 0x1F;
    }
    ReadFifo(kFifo, block, count);
    WriteCmd(kCmdr, kCmdReceiveDone);
    if (dChannel_ && dChannel_->layer1Up_) dChannel_->ReadData(block, uint16_t(count), status);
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
  if (r & 0x10) WriteCmd(kCmdr, kCmdTransmitReset);
  if (r & 0x01) TransmitNext();
  if (r & 0x02) Trace(TRACE_TEXT, "Ctrl %B: FRS1 = %B", LineNumber(), unsigned(ReadReg(kFrs1)));
  if (r & 0x80) {
    SetBits(kImr1, 0x80);
    for (uint8_t i = 0; i < 16; ++i) WriteReg(uint8_t(kCas + i), casTransmit_[i]);
  }
}

}  // namespace morvane
