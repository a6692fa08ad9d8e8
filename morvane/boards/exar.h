// The Exar E1 boards: C6205 DSP boards with one, two or four E1/T1 lines
// on an Exar framer. Beyond the C6205 base the board has a CPLD that the
// driver checks over JTAG (the pins of the DSP's second serial port) and
// programs when its user code is not the board's; the framer, whose
// registers the DSP's external memory interface maps; and a clock register
// that picks the line the board's clock follows.
//
// The CPLD program stream and the DSP program are not part of the driver:
// they are files in the firmware directory (kCpldFile, 6,617 records;
// kDspFile, 1,432 little-endian 32-bit words), loaded and checked at
// switch-on. A CPLD whose user code reads all zeros or all ones is no CPLD
// at all (nothing on the JTAG pins, or TDO floating): it is never
// programmed, and the switch-on fails with a trace.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/boards/c6205.h"
#include "morvane/boards/exarbase.h"
#include "morvane/boards/jtag.h"

namespace morvane {

class ExarAdapter;

namespace exar {

// DSP addresses of the board.
inline constexpr uint32_t kLedRegister = 0x02000000;
inline constexpr uint32_t kClockRegister = 0x02000004;
inline constexpr uint32_t kFramerWindow = 0x01400000;
inline constexpr uint32_t kFramerEcho = 0x00400000;
// Clock register values.
inline constexpr uint32_t kClockInternal = 36;
inline constexpr uint32_t kClockRecoverE1 = 32;
inline constexpr uint32_t kClockRecoverT1 = 40;
inline constexpr uint32_t kClockStopped = 21;
// External memory interface settings: peripheral offset and value, in order.
inline constexpr uint32_t kEmif[3][2] = {{0x8, 0x30F30323}, {0x4, 0xF57F1523}, {0x10, 0x51550525}};
// The JTAG pins on the pin register.
inline constexpr uint32_t kPinOutputs = 0x3E00;
inline constexpr uint32_t kPinTdi = 0x02;
inline constexpr uint32_t kPinTck = 0x04;
inline constexpr uint32_t kPinTms = 0x08;
inline constexpr uint32_t kPinTdo = 0x01;
inline constexpr uint32_t kPinPause = 100;

inline constexpr uint32_t kUserCode = 0x41393331;
inline constexpr uint32_t kCpldRecords = 6617;
inline constexpr uint32_t kDspPartOne = 1240;
inline constexpr uint32_t kDspPartTwo = 192;
inline constexpr const char* kCpldFile = "exar-cpld.bin";
inline constexpr const char* kDspFile = "exar-dsp.bin";

// Framer chip identifications (register 0x1FE).
inline constexpr uint8_t kChipOld = 0x35;
inline constexpr uint8_t kChipA = 0x39;
inline constexpr uint8_t kChipB = 0x3A;

// A T1 channel's place on the framer's 32-slot bus.
inline constexpr uint8_t kT1Slot[25] = {0,  1,  2,  3,  5,  6,  7,  9,  10, 11, 13, 14, 15,
                                        17, 18, 19, 21, 22, 23, 25, 26, 27, 29, 30, 31};

}  // namespace exar

// The JTAG pins of the board: the pin register of the DSP's second serial
// port, outputs enabled by 0x3E00; between two writes a short pause.
class ExarJtagPins : public JtagPins {
 public:
  explicit ExarJtagPins(C6205Adapter* board) : board_(board) {}
  void Prepare() override;
  void Pins(bool tck, bool tms, bool tdi) override;
  bool Tdo() override;

 private:
  C6205Adapter* board_;
};

// One line: its Controller and framer part (ExarFramer) and its DSP side.
class ExarController : public ExarFramer, public C6205Controller {
 public:
  ExarController(const AdapterContext& context, ExarAdapter* adapter, uint8_t lineIndex, uint32_t channels);

  uint32_t MapTimeSlot(uint32_t position) const override;
  void OnLineState(bool up) override;
};

class ExarAdapter : public C6205Adapter, public E1ClockControl {
 public:
  static constexpr size_t kMaxLines = 4;

  ExarAdapter(const AdapterContext& context, const char* name, uint32_t lines, uint32_t channels);

  // ---- the C6205 board interface -------------------------------------------------
  void UpdateLEDs() override;
  uint32_t StartBoard() override;
  void StopBoard() override;
  // Enable: the clock requests start afresh at every switch-on.
  void SetState(uint16_t state) override;

  // ---- E1ClockControl --------------------------------------------------------------
  void SetClock(uint8_t lineIndex, uint8_t framerChannel) override;
  uint8_t ReadReg(uint16_t reg) override;
  void WriteReg(uint16_t reg, uint8_t value) override;

  // ---- JTAG -------------------------------------------------------------------------------
  uint32_t ReadUserCode();
  // Seven attempts with wait shifts 2 to 8; false after the seventh with
  // the "Error programming CPLD" dump.
  bool ProgramCpld(const CpldStream& stream);

  ExarController* Line(size_t index) const { return index < kMaxLines ? lines_[index] : nullptr; }
  uint32_t ClockRegister() { return ReadDsp(exar::kClockRegister); }

 protected:
  ~ExarAdapter() override;

 private:
  bool CheckCpld();
  bool BootDsp();
  uint32_t StartFramer();
  bool LineIsT1(uint8_t lineIndex) const;

  ExarJtagPins pins_;
  JtagPlayer jtag_;
  ExarController* lines_[kMaxLines] = {};
};

// A board variant by its PCI subsystem id.
struct ExarVariant {
  uint32_t subsystem[2];  // 0: no second id
  const char* name;
  uint32_t lines;
  uint32_t channels;
};
// The variant of a subsystem id, or null.
const ExarVariant* FindExarVariant(uint32_t subsystem);

// Model-table rows 2-15: the variant by the PCI subsystem id; none for an
// unknown id.
Adapter* CreateExarAdapter(const AdapterContext& context);

}  // namespace morvane
