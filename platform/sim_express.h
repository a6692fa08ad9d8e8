// A register model of the express boards' logic for the simulated bus: one
// memory window (0x200 bytes) with
// - 0x00/0x04 the parameter memory: writing 0x78010 + i to 0x00 makes word
//   i readable in the low 16 bits of 0x04 (64 words, all ones unless set);
// - 0x80 LEDs, 0x81 control (0x11 reset, 0x10 running, 0x02 slots in use;
//   on the E1 board bit 4 clear takes the clock from framer channel
//   (bits 2-3)), 0x84 DMA control (0x13 runs the rings), 0x85 interrupt
//   status (bit 1 the first half of the rings is done, bit 0 the second;
//   a write clears the bits written), 0x86 the local clock trim (16 bits);
// - 0x88/0x8C/0x94 the transmit ring (start, last word, last word of the
//   first half) and 0x98/0x9C/0xA4 the receive ring in bus addresses;
// - the line chips: E1: register number (32 bits) to 0xC0, data at 0xC4,
//   an Exar framer (SimExarChip) whose channels are ends of E1 lines;
//   S0: register number to 0xC4 (chip 1 at 0x100 and up), data at 0xC0,
//   one or two multi-port HFC chips (SimHfcMulti) whose ports are ends of
//   S0 buses and whose B-channel octets run on the board's PCM slots.
//
// While the DMA runs the rings advance one sample per line frame (E1: the
// first framer channel that sends frames moves them, another takes over
// when it falls silent; S0: the chips' own frame clock): every slot s of the 128 has
// a 32-bit word at 4s of each 512-byte row, four samples, in both rings;
// a finished half sets its status bit and raises the interrupt. The ring
// registers must describe two rings of two equal halves of whole rows
// within 32 KB each, else the DMA does not start. A slot carries line
// data: E1: time slot n of framer channel c at slot 4n + c; S0: B channel b
// (0, 1) of line i at slot 2i + b.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_exar.h"
#include "platform/sim_hfcmulti.h"

namespace platform::sim {

class SimExpress : public PciModel {
 public:
  enum class Kind : uint8_t { kE1, kS0 };
  static constexpr uint32_t kWindow = 0x200;
  static constexpr unsigned kSlots = 128;
  static constexpr uint32_t kRow = 512;
  static constexpr size_t kParameterWords = 64;
  static constexpr uint16_t kVendor = 0x1204;
  static constexpr uint16_t kDevice = 0xE236;

  SimExpress(Kind kind, unsigned lines);
  ~SimExpress() override;

  static PciIdentity Identity(uint32_t subsystem);
  static std::vector<BarLayout> Bars();
  void SetFunction(SimPciFunction* function);

  Kind BoardKind() const { return kind_; }
  unsigned Lines() const { return lines_; }
  SimExarChip& Framer() { return *framer_; }
  // The HFC chip of S0 line i (chip i / 4).
  SimHfcMulti& Chip(unsigned line) { return *chips_[(line / 4) % 2]; }
  // The line's end: E1: the framer channel of line i; S0: the chip port.
  E1Endpoint& E1End(unsigned line);

  // Frames without a line (tests): the rings advance as a line would move
  // them, with idle samples received.
  void RunFrames(uint64_t frames);

  // ---- test hooks --------------------------------------------------------------
  void SetParameter(size_t word, uint16_t value);
  // The line chips' identification (E1: the framer's chip id, S0: both
  // HFC chips').
  void SetChipId(uint8_t id);
  // The status register keeps this value whatever is acknowledged (-1:
  // normal behaviour).
  void StickStatus(int value);
  uint8_t Leds() const;
  uint8_t Control() const;
  uint16_t Trim() const;
  std::vector<uint16_t> Trims() const;
  bool DmaRunning() const;
  uint8_t Status() const;
  uint64_t Halves() const;
  uint64_t DmaFaults() const;
  // The rows of one ring half (0 while the DMA does not run).
  uint32_t RowsPerHalf() const;
  // The sample a slot sent last on its line, and what it will receive next
  // (for tests without a line).
  uint8_t LastSent(unsigned slot) const;
  void SetReceived(unsigned slot, uint8_t value);
  // The driver has not acknowledged the last finished half: a line that
  // runs in real time waits rather than run over what it has not read.
  bool HostBehind() const;

  // ---- PciModel ------------------------------------------------------------------
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;

 private:
  struct Rings;
  uint8_t TxSampleLocked(unsigned slot);
  void RxSampleLocked(unsigned slot, uint8_t value);
  void TickLocked(int clock);
  void StartDmaLocked();
  void UpdateClockLocked();
  void HookFramer();
  void SetClockChannel(int channel);
  void OnE1Bus(unsigned channel, uint8_t* tx, const uint8_t* rx);
  void HookChip(unsigned chip, uint8_t id);
  void OnPcm(unsigned chip, uint8_t port, uint8_t txEnables, uint8_t tx[2], uint8_t rxEnables, const uint8_t rx[2]);
  uint32_t ChipAccess(bool write, uint32_t value);

  mutable std::recursive_mutex mutex_;
  Kind kind_;
  unsigned lines_;
  SimPciFunction* function_ = nullptr;
  std::unique_ptr<SimExarChip> framer_;
  std::unique_ptr<SimHfcMulti> chips_[2];
  std::unique_ptr<Rings> rings_;

  uint32_t paramAddress_ = 0;
  uint16_t params_[kParameterWords];
  uint32_t chipAddress_ = 0;
  uint8_t leds_ = 0;
  uint8_t control_ = 0x11;
  uint8_t dma_ = 0;
  uint8_t status_ = 0;
  int stuck_ = -1;
  uint16_t trim_ = 0;
  std::vector<uint16_t> trims_;
  uint32_t ringRegs_[8] = {};
  uint64_t halves_ = 0;
  uint64_t dmaFaults_ = 0;
  uint8_t lastSent_[kSlots] = {};
  uint8_t nextReceived_[kSlots] = {};
  int clock_ = -1;  // the line end that moves the rings
  uint32_t othersSinceClock_ = 0;
};

}  // namespace platform::sim
