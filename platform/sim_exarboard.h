// A model of the Exar E1 board for the simulated bus: the C6205 PCI port and
// DSP (SimC6205) with the board's devices behind the DSP's external memory
// interface and its serial-port pins:
// - 0x01400000 + 4 x register: the Exar framer (SimExarChip); reads of
//   0x00400000 + 4 x register (the driver's settling reads) are counted;
// - 0x02000000: the LED register; 0x02000004: the clock register (36 the
//   board's own clock, 32 + framer channel or 40 + framer channel: the
//   clock recovered from that channel's line, 21 stopped), which makes the
//   chosen channel loop timed;
// - the pin register: JTAG of the CPLD (outputs while 0x3E00 is set; TDI
//   0x02, TCK 0x04, TMS 0x08; TDO read back at 0x01), which holds an older
//   user code until it is programmed.
// Framer channel c runs the DSP's crossbar line index c: its 32-slot
// system bus is the crossbar's channels 0-31 of that line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sim_c6205.h"
#include "platform/sim_jtagtap.h"
#include "platform/sim_exar.h"

namespace platform::sim {

using platform::SimJtagTap;

class SimExarBoard : public SimC6205, private C6205External, private C6205Pins {
 public:
  static constexpr uint32_t kSubsystemDorne2 = 0x1234010C;
  static constexpr uint32_t kUserCode = 0x41393331;
  // A board fresh from the shelf carries an older CPLD release: its first
  // start programs it.
  static constexpr uint32_t kOlderUserCode = 0x41393330;
  static constexpr uint32_t kProgramPartOne = 1240;
  static constexpr uint32_t kProgramPartTwo = 192;

  // `lines` framer channels in use (1, 2 or 4): line i is framer channel
  // {0, 2, 1, 3}[i].
  explicit SimExarBoard(unsigned lines = 2);

  unsigned Lines() const { return lines_; }
  SimExarChip& Framer() { return chip_; }
  // The framer channel of line `line`.
  SimExarChannel& LineChannel(unsigned line);
  // The CPLD's TAP; the model's lock guards it while the driver clocks it.
  SimJtagTap& Cpld() { return tap_; }

  uint32_t LedRegister() const;
  uint32_t ClockRegister() const;
  std::vector<uint32_t> ClockWrites() const;
  uint64_t SettlingReads() const;

 private:
  uint32_t ReadExternal(uint32_t address) override;
  void WriteExternal(uint32_t address, uint32_t value) override;
  void PinsWritten(uint32_t value) override;
  uint32_t PinsRead(uint32_t written) override;
  void SetClockRegisterLocked(uint32_t value);

  unsigned lines_;
  SimExarChip chip_;
  SimJtagTap tap_{kOlderUserCode};
  mutable std::mutex mutex_;
  uint32_t led_ = 0;
  uint32_t clock_ = 0;
  std::vector<uint32_t> clockWrites_;
  uint64_t settlingReads_ = 0;
};

}  // namespace platform::sim
