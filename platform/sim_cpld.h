// A CPLD behind its JTAG test access port, at signal level, for the board
// models whose driver checks and reprograms a CPLD (the Exar E1 board, the
// multi-port S0 board): the board model maps its own pin register onto
// SetPins/Tdo.
//
// The TAP follows IEEE 1149.1: TMS moves the sixteen-state controller at
// every rising TCK edge, Capture loads, Shift shifts TDI in at the top and
// the register's bit 0 appears on TDO at the falling edge, Update acts.
// The instruction register has 8 bits: 0xFF BYPASS (1 bit), 0xFD USERCODE
// (32 bits, the CPLD's user code). Capture-IR loads the programming status
// (bit 0 always 1, bit 2 done, bit 3 error, bit 4 enabled).
//
// The programming protocol is our own (the real boards' CPLD streams are
// the maker's and not ours): 0xE8 enables programming, 0xEC erases (at
// Update-IR), 0xEA selects the 48-bit program register {u16 address, u32
// word} whose Update-DR writes the word (address 0xFFFF: the new user
// code) and whose Capture-DR loads the status byte, 0xF0 ends programming
// and takes on the new user code when nothing failed since the erase. An
// erase (which starts afresh whatever still runs) and every write keep the
// part busy for OperationClocks() clocks in Run-Test/Idle; a write while
// busy, or anything without enable, is an error.
// SyntheticCpldStream builds a stream of the boards' format that runs this
// protocol with record kinds 1-4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace platform::sim {

class SimJtagTap {
 public:
  enum class State : uint8_t {
    kReset, kIdle, kSelectDr, kCaptureDr, kShiftDr, kExit1Dr, kPauseDr, kExit2Dr, kUpdateDr,
    kSelectIr, kCaptureIr, kShiftIr, kExit1Ir, kPauseIr, kExit2Ir, kUpdateIr,
  };
  static constexpr uint8_t kBypass = 0xFF;
  static constexpr uint8_t kUserCode = 0xFD;
  static constexpr uint8_t kEnable = 0xE8;
  static constexpr uint8_t kErase = 0xEC;
  static constexpr uint8_t kProgram = 0xEA;
  static constexpr uint8_t kDisable = 0xF0;
  static constexpr uint16_t kUserCodeAddress = 0xFFFF;
  // Capture-IR and the program register's status byte.
  static constexpr uint8_t kStatusOne = 0x01, kStatusDone = 0x04, kStatusError = 0x08, kStatusEnabled = 0x10;

  explicit SimJtagTap(uint32_t userCode = 0);

  // The pins as the board drives them; edges of TCK clock the TAP.
  void SetPins(bool tck, bool tms, bool tdi);
  bool Tdo() const;

  // ---- test hooks --------------------------------------------------------------
  void SetUserCode(uint32_t code);
  uint32_t UserCode() const;
  // TDO reads this level whatever the TAP does (-1: the TAP drives it):
  // 1 a floating line or no TAP, 0 a line held low.
  void StickTdo(int level);
  void SetOperationClocks(uint32_t clocks);
  State CurrentState() const;
  uint32_t Erases() const;
  uint32_t Programmings() const;  // completed: the new user code taken on
  size_t WordsWritten() const;
  uint64_t Clocks() const;

 private:
  void RisingEdgeLocked(bool tms, bool tdi);
  void CaptureLocked();
  void UpdateLocked();
  uint8_t StatusLocked() const;
  unsigned LengthLocked() const;

  mutable std::mutex mutex_;
  State state_ = State::kReset;
  bool tck_ = false;
  bool tdo_ = true;
  int stuck_ = -1;
  uint8_t ir_ = kBypass;
  uint64_t shift_ = 0;  // the register being shifted, bit 0 next out
  unsigned length_ = 1;
  uint32_t userCode_;
  uint32_t operationClocks_ = 16;
  uint32_t busy_ = 0;
  bool enabled_ = false;
  bool erased_ = false;
  bool error_ = false;
  bool pendingCode_ = false;
  uint32_t newCode_ = 0;
  std::map<uint16_t, uint32_t> words_;
  uint32_t erases_ = 0;
  uint32_t programmings_ = 0;
  uint64_t clocks_ = 0;
};

// A stream {u16 record count, 0, 0, records} of exactly `records` records
// (at least kMinCpldRecords) that makes a SimJtagTap take on `userCode`
// when every kind-1 wait of `waitCount` runs at least OperationClocks()
// clocks (the driver multiplies it by 2^shift).
inline constexpr size_t kMinCpldRecords = 12;
std::vector<uint8_t> SyntheticCpldStream(uint32_t userCode, size_t records, uint32_t waitCount = 4);

}  // namespace platform::sim
