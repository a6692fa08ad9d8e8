// A model of the Velmora6205 E1 board for the simulated bus: the C6205
// PCI port and DSP (SimC6205) with the board's devices behind the DSP's
// external memory spaces: a QuadFALC of four framer channels (a read of
// CE2, 0x02000000 + 4 x register, selects a register; CE1, 0x01400000 +
// 4 x register, then reads or writes it; the register number holds the
// channel in its bits 8-9) and the LED register at 0x00400000. The framer
// channels are SimFalcChannels whose time slots run through the DSP's
// crossbar; GPC1 (0x85 of channel 0) chooses the line whose receive clock
// the board follows; the version register 0x4A reads 2.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/sim_c6205.h"
#include "platform/sim_falc.h"

namespace platform::sim {

class SimVelmora6205 : public SimC6205, private C6205External {
 public:
  static constexpr unsigned kFramerChannels = 4;
  static constexpr uint32_t kSubsystemKarst2BNt = 0x12340112;

  SimVelmora6205();

  SimFalcChannel& Framer(unsigned channel) { return framers_[channel < kFramerChannels ? channel : 0]; }

  // ---- test hooks -------------------------------------------------------------------
  // What the version register reads (2: a QuadFALC).
  void SetVersion(uint8_t version);
  uint32_t LedRegister() const;
  // Every value written to the LED register, in order.
  std::vector<uint32_t> LedWrites() const;
  // Framer accesses at CE1 that were not selected first through CE2.
  uint32_t UnselectedAccesses() const;
  int ClockLine() const;

 private:
  uint32_t ReadExternal(uint32_t address) override;
  void WriteExternal(uint32_t address, uint32_t value) override;
  // The framer register a CE1 address names, when it was selected.
  bool Selected(uint32_t address, uint32_t* reg);

  mutable std::recursive_mutex boardMutex_;
  SimFalcChannel framers_[kFramerChannels];
  uint8_t version_ = 2;
  uint32_t selected_ = 0xFFFFFFFF;
  uint32_t unselected_ = 0;
  uint32_t led_ = 0;
  std::vector<uint32_t> ledWrites_;
  int clockLine_ = -1;
};

}  // namespace platform::sim
