// A register model of the Velmora PCI E1/T1 board for the simulated bus:
// a PCI bridge (window 0), the 16-bit host port of a DSP (window 1), the
// board registers with the framer ports of two QuadFALC channels (window 2)
// and a serial EEPROM on configuration-space pins.
//
// The DSP is behavioural. It runs once a program of exactly 2,934 words
// has been written from address 0x80 on and the start word 0x80 stands at
// 0x7F (any image of that size will do: the board's real program is not
// ours). Then every 16 frames it hands the host a block: the 16 bytes that
// each DSP channel received, at P + 8n (eight words, low byte first), and
// it takes the 16 bytes the host left at P + 0x1000 + 8n after the last
// block; P (two buffers, 0x4000 and 0x6000) stands at 0x1F00 and the
// control register shows 0x0808 with the board's interrupt. The crossbar
// at 0x1F04 + x joins positions: an entry of a line slot (x < 64) names
// what the slot sends (a DSP channel 68 + n, 64 silence, 66 a cadence
// tone), an entry of a DSP channel (x = 68 + n) names the line slot it
// hears.
//
// EEPROM: configuration byte 0x4D reads 0x80 (present and valid) unless a
// test says otherwise; bytes 0x45-0x47 are the two-wire pins (0x47 output:
// bit 0 clock, bit 1 data; 0x46 direction; 0x45 input bit 1), with a
// 24C02-like device at address 0xA0 behind them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_falc.h"

namespace platform::sim {

class SimVelmora : public PciModel {
 public:
  static constexpr size_t kProgramWords = 2934;
  static constexpr size_t kDspChannels = 60;
  static constexpr uint16_t kBlockA = 0x4000;
  static constexpr uint16_t kBlockB = 0x6000;
  static constexpr uint32_t kSubsystemKarst2Nt = 0x12340106;

  // `lines` framer channels (1 or 2); the PCI function is the caller's.
  explicit SimVelmora(unsigned lines = 2);
  ~SimVelmora() override;

  // The identity and windows of the board, for SimBus::AddPciFunction.
  static PciIdentity Identity(uint32_t subsystem);
  static std::vector<BarLayout> Bars();
  void SetFunction(SimPciFunction* function) { function_ = function; }

  SimFalcChannel& Framer(unsigned line) { return framers_[line < 2 ? line : 0]; }
  unsigned Lines() const { return lines_; }

  // ---- test hooks --------------------------------------------------------------
  // Configuration byte 0x4D as the board shows it.
  void SetEepromState(uint8_t value) { eepromState_ = value; }
  void SetEeprom(size_t offset, uint8_t value);
  // Crossbar entries keep this value whatever is written (a DSP that does
  // not answer); -1: they take what is written.
  void StickCrossbar(int value) { stuck_ = value; }
  uint16_t Memory(uint16_t address) const;
  bool DspRunning() const;
  uint16_t ActiveChannels() const;
  uint16_t ClockSource() const;
  uint64_t Blocks() const;
  uint32_t CrossbarWrites() const;
  // The DSP has handed the host a block that the host has not acknowledged
  // yet, or the host is still exchanging it (it has not yet written the
  // eight words of every active channel for the next block, and was at the
  // host port less than kHostQuiet ago): a line running in real time waits
  // for it rather than run over what it has not read or written yet.
  bool HostBehind() const;
  static constexpr std::chrono::microseconds kHostQuiet{2000};

  // ---- PciModel ---------------------------------------------------------------------
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;
  bool ReadConfig(uint32_t offset, uint8_t* value) override;
  bool WriteConfig(uint32_t offset, uint8_t value) override;

 private:
  void DspFrameTx(unsigned line, uint8_t* slots, size_t count);
  void DspFrameRx(unsigned line, const uint8_t* slots, size_t count);
  void BlockLocked();
  void RaiseInterrupt();
  void PinsChanged();
  uint16_t HostRead();
  void HostWrite(uint16_t value);

  mutable std::recursive_mutex mutex_;
  unsigned lines_;
  SimFalcChannel framers_[2];
  SimPciFunction* function_ = nullptr;

  // Bridge.
  uint32_t bridge_[6] = {};
  bool latched_ = false;
  // Board registers.
  uint8_t framerAddress_[2] = {};
  uint16_t boardControl_ = 0;
  uint16_t clockSource_ = 0;
  // Host port and DSP.
  uint16_t control_ = 0;
  uint16_t address_ = 0;
  std::vector<uint16_t> memory_;
  uint32_t programWords_ = 0;
  bool running_ = false;
  uint64_t blocks_ = 0;
  uint32_t crossbarWrites_ = 0;
  std::chrono::steady_clock::time_point lastHostAccess_{};
  uint32_t wordsForNextBlock_ = 0;  // the host's writes to the block's send area
  int stuck_ = -1;
  struct Streams;
  std::unique_ptr<Streams> streams_;
  unsigned phase_ = 0;  // frame within the block, both lines in step
  uint8_t cadence_ = 0;

  // EEPROM on the pins.
  uint8_t eepromState_ = 0x80;
  uint8_t eeprom_[256] = {};
  uint8_t pinOut_ = 3, pinDir_ = 0;
  uint8_t lastOut_ = 3;
  int i2cBit_ = 0;
  uint8_t i2cShift_ = 0;
  int i2cPhase_ = 0;  // 0 idle, 1 address, 2 word address, 3 read, 4 write data
  uint8_t i2cPointer_ = 0;
  bool i2cAck_ = false;
  bool dataOut_ = true;
};

}  // namespace platform::sim
