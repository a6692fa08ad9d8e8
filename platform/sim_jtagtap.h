// A CPLD's JTAG test access port for the board models: the IEEE 1149.1
// state machine clocked by TCK edges, an 8-bit instruction register
// (capture 0x01), BYPASS (0xFF), USERCODE (0xFD, the 32-bit user code) and a
// programmable data register standing for the CPLD's cells.
//
// The cells: a data shift under kWriteCells is stored only when the TAP then
// spends at least `programClocks` test clocks in Run-Test/Idle (the cells'
// programming time); left earlier, the store is corrupt (the bits are
// inverted). A data shift under any instruction other than BYPASS and
// USERCODE captures the cells as stored, so a program stream reads back
// what it wrote and compares it (kReadCells is such an instruction). A 32-bit store under kWriteUserCode becomes
// the user code.
//
// TDO changes on the falling edge and TDI is taken on the rising edge, as
// on the chips. Counters tell tests what happened.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace platform {

class SimJtagTap {
 public:
  static constexpr uint8_t kBypass = 0xFF;
  static constexpr uint8_t kUserCode = 0xFD;
  static constexpr uint8_t kWriteCells = 0xE0;
  static constexpr uint8_t kReadCells = 0xE1;
  static constexpr uint8_t kWriteUserCode = 0xE2;

  enum State : uint8_t {
    kTestLogicReset, kRunTestIdle, kSelectDr, kCaptureDr, kShiftDr, kExit1Dr, kPauseDr, kExit2Dr, kUpdateDr,
    kSelectIr, kCaptureIr, kShiftIr, kExit1Ir, kPauseIr, kExit2Ir, kUpdateIr,
  };

  struct Counters {
    uint64_t pinWrites = 0;
    uint64_t runTestClocks = 0;
    uint32_t resets = 0;          // entries into Test-Logic-Reset
    uint32_t userCodeReads = 0;   // data shifts under USERCODE
    uint32_t cellWrites = 0;      // stores under kWriteCells, good or corrupt
    uint32_t corruptWrites = 0;
    uint32_t userCodeWrites = 0;
  };

  explicit SimJtagTap(uint32_t userCode = 0) : userCode_(userCode) {}

  // One write of the three pins.
  void Pins(bool tck, bool tms, bool tdi);
  bool Tdo() const { return stuckTdo_ ? true : tdo_; }

  // A floating TDO (no CPLD answers): every read gives 1.
  void SetStuckTdo(bool stuck) { stuckTdo_ = stuck; }
  void SetProgramClocks(uint32_t clocks) { programClocks_ = clocks; }
  void SetUserCode(uint32_t code) { userCode_ = code; }
  uint32_t UserCode() const { return userCode_; }
  State TapState() const { return state_; }
  uint8_t Instruction() const { return instruction_; }
  const std::vector<bool>& Cells() const { return cells_; }
  const Counters& Count() const { return counters_; }
  void ResetCounters() { counters_ = Counters(); }

 private:
  void Rise(bool tms, bool tdi);
  void Capture(bool instruction);
  void Update(bool instruction);
  void Commit();

  State state_ = kTestLogicReset;
  bool tck_ = false;
  bool tdo_ = false;
  bool stuckTdo_ = false;
  uint8_t instruction_ = kBypass;
  uint32_t userCode_;
  uint32_t programClocks_ = 0;
  // The shift register: bits leave at the front, TDI enters at the back.
  std::deque<bool> shift_;
  std::vector<bool> shiftedIn_;
  std::vector<bool> cells_;
  // A store waiting for its programming time.
  bool pending_ = false;
  uint8_t pendingInstruction_ = 0;
  std::vector<bool> pendingBits_;
  uint32_t idleClocks_ = 0;
  Counters counters_;
};

}  // namespace platform
