/*
 * Brings up a C6205 board with an Exar framer and serves its lines while it runs. The adapter
 * creates its line controllers at construction; at switch-on StartBoard sets up the memory
 * interface, checks the CPLD, boots the DSP and starts the framer, and a failure at one step skips
 * the rest and returns 0. Afterwards framer registers, LEDs and the clock source are all reached
 * through DSP addresses, so they depend on that memory setup. Clock selection looks back into the
 * chosen line's options to tell E1 from T1.
 */
#include "morvane/boards/exar.h"

#include <vector>

#include "morvane/boards/firmware.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

using namespace exar;

namespace {

constexpr const char kLineName[] = "Velmora Dorne";

constexpr ExarVariant kVariants[] = {
    {{0x1234010A, 0x1234010B}, "Velmora Dorne 1", 1, 30},  {{0x1234010C, 0x1234010D}, "Velmora Dorne 2", 2, 30},
    {{0x1234010E, 0}, "Velmora Dorne 4", 4, 30},           {{0x12340113, 0x12340115}, "Velmora Dorne 10", 1, 10},
    {{0x12340114, 0x12340116}, "Velmora Dorne 20", 1, 20}, {{0x12340117, 0x12340118}, "Velmora Fjell 1", 1, 30},
    {{0x12340119, 0x1234011A}, "Velmora Fjell 2", 2, 30},  {{0x1234011B, 0}, "Velmora Fjell 4", 4, 30},
};

constexpr FirmwareWordsSpec kDspProgram = {kDspFile, "DSP program", 4, kDspPartOne + kDspPartTwo};
constexpr FirmwareCpldSpec kCpldProgram = {kCpldFile, kCpldRecords};

}  // namespace

// ---------------------------------------------------------------------------
// ExarJtagPins

void ExarJtagPins::Prepare() { board_->WritePeripheral(c6205::kPinRegister, kPinOutputs); }

// One write sets all three pins, and the output enables must be repeated in it. TCK and TDI high
// with TMS low gives 0x3E00 | 0x04 | 0x02 = 0x3E06. The counter is volatile so that the compiler
// keeps the empty loop.
void ExarJtagPins::Pins(bool tck, bool tms, bool tdi) {
  board_->WritePeripheral(c6205::kPinRegister,
                          kPinOutputs | (tdi ? kPinTdi : 0) | (tck ? kPinTck : 0) | (tms ? kPinTms : 0));
  // The pause between two pin writes: a short count and one read.
  volatile uint32_t count = kPinPause;
  while (count > 0) count = count - 1;
  (void)board_->ReadPeripheral(c6205::kPinRegister);
}

bool ExarJtagPins::Tdo() { return (board_->ReadPeripheral(c6205::kPinRegister) & kPinTdo) != 0; }

// ---------------------------------------------------------------------------
// ExarController

ExarController::ExarController(const AdapterContext& context, ExarAdapter* adapter, uint8_t lineIndex,
                               uint32_t channels)
    : RefObject(kLineName),
      ExarFramer(context, kLineName, lineIndex, channels, adapter),
      C6205Controller(adapter, ExarFramerChannel(lineIndex)) {
  AddChannels(this);
}

// Positions from kNoConnection up pass through unchanged. Each slot takes four crossbar entries,
// one per line: T1 position 4 sits in bus slot 5, so on line index 1 it maps to 5 * 4 + 1 = 21. An
// E1 position is used as the slot directly.
uint32_t ExarController::MapTimeSlot(uint32_t position) const {
  if (position >= c6205::kNoConnection) return position;
  uint32_t channel = position;
  if (T1()) {
    // A T1 line has 24 channels on the framer's 32-slot bus; past them
    // there is nothing to connect.
    if (position >= sizeof kT1Slot) return c6205::kPositions;
    channel = kT1Slot[position];
  }
  return channel * 4 + CrossbarLineIndex();
}

void ExarController::OnLineState(bool up) {
  // The board pointer may be null once the adapter has let go of its lines; the framer part still
  // gets the change.
  if (C6205Adapter* board = Board())
    board->SetLed(CrossbarLineIndex(), up ? c6205::kLedLineUpOp : c6205::kLedLineDown);
  ExarFramer::OnLineState(up);
}

// ---------------------------------------------------------------------------
// ExarAdapter

ExarAdapter::ExarAdapter(const AdapterContext& context, const char* name, uint32_t lines, uint32_t channels)
    : RefObject(name),
      C6205Adapter(context, name),
      E1ClockControl(this),
      pins_(this),
      jtag_(pins_, JtagCapture::kBitPosition) {
  // The first line that cannot be created or added ends the loop, leaving the board with the lines
  // before it. lines_ holds plain pointers without a reference of their own, and unused entries
  // stay null.
  for (uint32_t i = 0; i < lines && i < kMaxLines; ++i) {
    RefPtr<ExarController> line(new (MORVANE_HERE) ExarController(context, this, uint8_t(i), channels));
    if (!line || !AddController(line.get())) break;
    lines_[i] = line.get();
    SetLine(i, line.get());
  }
}

// The C6205 base makes the lines forget the board.
ExarAdapter::~ExarAdapter() = default;

void ExarAdapter::SetState(uint16_t state) {
  // Old and new state are packed into one number: 2 is a change from 0 to 2, and 5 a change from 1
  // to 2. This has to run before the base call, while State() still gives the old state.
  const uint32_t code = uint32_t(State()) * 3 + state;
  if (code == 2 || code == 5) ResetClock();
  C6205Adapter::SetState(state);
}

void ExarAdapter::UpdateLEDs() {
  if (State() != ADAPTER_ON) return;
  // Bits in LedWord() stay lit whatever the blink phase; a bit set in BlinkWord() alone follows
  // the phase.
  WriteDsp(kLedRegister, uint32_t((BlinkPhase() & BlinkWord()) | LedWord()));
}

uint8_t ExarAdapter::ReadReg(uint16_t reg) {
  DriverLockGuard lock;
  // Registers lie four bytes apart, so 0x1FE is read at 0x014007F8. The lock keeps this access and
  // the echo read after it together as a pair.
  const uint8_t value = uint8_t(ReadDsp(kFramerWindow + 4u * reg));
  (void)ReadDsp(kFramerEcho + 4u * reg);
  return value;
}

void ExarAdapter::WriteReg(uint16_t reg, uint8_t value) {
  DriverLockGuard lock;
  WriteDsp(kFramerWindow + 4u * reg, value);
  (void)ReadDsp(kFramerEcho + 4u * reg);
}

// With framing 0 the line's D-channel protocol picks the default table entry, whose flag 0x01
// marks T1. Explicit framings above 2 are T1. A missing line or entry counts as E1.
bool ExarAdapter::LineIsT1(uint8_t lineIndex) const {
  const ExarController* line = Line(lineIndex);
  if (!line) return false;
  const LineOptions& options = line->Options();
  uint32_t framing = options.Framing;
  if (framing == 0) {
    const ExarFraming* entry = FindExarFraming(0, 0, options.DChanProt);
    return entry && (entry->flags & 0x01);
  }
  return framing > 2;
}

void ExarAdapter::SetClock(uint8_t lineIndex, uint8_t framerChannel) {
  Trace(TRACE_TEXT, "Adap %B: SetClock %B", Number(), unsigned(lineIndex));
  uint32_t value = kClockInternal;
  // The framer channel is added to the base of the line type: channel 1 gives 33 on E1 and 41 on
  // T1. E1 channels 0 to 3 end at 35, just below the internal clock's 36.
  if (lineIndex != kNoClockLine) value = framerChannel + (LineIsT1(lineIndex) ? kClockRecoverT1 : kClockRecoverE1);
  WriteDsp(kClockRegister, value);
}

void ExarAdapter::StopBoard() { WriteDsp(kClockRegister, kClockStopped); }

uint32_t ExarAdapter::ReadUserCode() { return jtag_.ReadUserCode(); }

bool ExarAdapter::ProgramCpld(const CpldStream& stream) {
  CpldProgramRules rules;
  rules.firstWaitShift = 2;
  rules.attempts = 7;
  return jtag_.Program(stream, rules);
}

// The CPLD is programmed only when its user code is another one than the
// board's, never on a code that no CPLD gives, and only from a whole,
// checked stream.
bool ExarAdapter::CheckCpld() {
  jtag_.Reset();
  const uint32_t code = ReadUserCode();
  if (code == kUserCode) return true;
  Trace(TRACE_TEXT, "  -- CPLD USERCODE = %D, Current = %D", code, kUserCode);
  if (JtagPlayer::NoTap(code)) {
    Trace(TRACE_TEXT, "Failed to enable %s: no CPLD answers on JTAG (USERCODE = %D), not programmed", Name(),
          code);
    return false;
  }
  const std::unique_ptr<CpldProgram> program = LoadCpldProgram(Name(), kCpldProgram);
  // A stream that fails to load leaves the CPLD untouched and fails the switch-on.
  return program && ProgramCpld(program->Stream());
}

bool ExarAdapter::BootDsp() {
  std::vector<uint32_t> image;
  if (!LoadFirmwareWords(Name(), kDspProgram, &image)) return false;
  // Both parts lie back to back in one image of 1240 + 192 = 1432 words, the length given in
  // kDspProgram.
  return BootHelper(image.data(), kDspPartOne, kDspPartTwo);
}

uint32_t ExarAdapter::StartFramer() {
  const uint8_t revision = ReadReg(0x1FF);
  const uint8_t id = ReadReg(0x1FE);
  Trace(TRACE_TEXT, "  -- ChipID = %B/%B", unsigned(id), unsigned(revision));
  // An unknown chip is turned down before any framer register is written.
  if (id != kChipOld && id != kChipA && id != kChipB) return 0;
  // The old chip takes an extra write and delay before the setup that all three share.
  if (id == kChipOld) {
    WriteReg(0xFE0, 1);
    Delay(100);
  }
  WriteReg(0xFE0, 2);
  WriteReg(0xFE9, 3);
  WriteReg(0xFEA, 15);
  Delay(100);
  return 1;
}

uint32_t ExarAdapter::StartBoard() {
  // The framer window depends on these settings, so they come before any framer access.
  for (const auto& setting : kEmif) WritePeripheral(setting[0], setting[1]);
  pins_.Prepare();
  if (!CheckCpld()) return 0;
  // CheckCpld may have run a whole programming sequence, so JTAG is reset again before the board
  // goes on.
  jtag_.Reset();
  // The board starts on its internal clock; SetClock can move it to a line later.
  WriteDsp(kClockRegister, kClockInternal);
  if (!BootDsp()) return 0;
  return StartFramer();
}

const ExarVariant* FindExarVariant(uint32_t subsystem) {
  for (const ExarVariant& variant : kVariants) {
    // Zero is excluded because it fills the empty second id of the four-line variants; without the
    // test an id of 0 would match the first of them.
    if (subsystem != 0 && (subsystem == variant.subsystem[0] || subsystem == variant.subsystem[1])) return &variant;
  }
  return nullptr;
}

Adapter* CreateExarAdapter(const AdapterContext& context) {
  const uint32_t id = context.Location1;
  Trace(TRACE_TEXT, "SubVendor = %D", id);
  const ExarVariant* variant = FindExarVariant(id);
  if (!variant) return nullptr;
  return new (MORVANE_HERE) ExarAdapter(context, variant->name, variant->lines, variant->channels);
}

}  // namespace morvane
