// A model of the TMS320C6205's PCI port and of a DSP program that serves the
// memory map the C6205 boards' driver expects, for the simulated bus.
//
// Windows (the order of the function's BARs): 0, 4 MB of the DSP's address
// space at the page DSPP selects; 1, the peripheral registers (the
// Microwire EEPROM controller EEADD/EEDAT/EECTL at 0x280000 and the pin
// register at 0x100024); 2, the I/O port with HSR (0), HDCR (4) and DSPP
// (8). Addresses outside the internal program memory (page 0) and the
// internal data memory (page 512) are the board's: they go to the
// attached C6205External (framer, LED and clock registers), and the pin
// register to the attached C6205Pins (a JTAG TAP on the Exar board).
//
// Boot: the model records every write that reaches the DSP's program
// memory, the mailbox and HDCR, in order. The DSP starts when, after HDCR
// got 3 over the park program, the branch at address 0 is replaced: it then
// checks that part one (its program size minus 2 words from address 8) and
// part two (from data offset 0) were written completely after the reset and
// the mailbox before the start word, and acknowledges at 0xBF0C. A boot that
// breaks the order is refused (no acknowledgement) and says why.
//
// Running, the DSP joins its 128 slots to the framer channels' time slots
// through the crossbar table at 0xBB00 (entry[132 + n] names the line
// position slot n hears, entry[line position] the slot or fixed source
// that position sends; 130 is a cadence tone) and moves the samples
// through the ring block by block: a frame of 16 line frames fills 128
// 16-byte cells, a block is E / 16 frames (the ring mask at 0xBF18 gives
// E), and at every block's end it stores its ring position at 0xBF04 and
// raises the host interrupt (HSR bit 1). With a bus address at 0xBF00 it
// writes the received cells to that buffer and takes each transmit block
// at 0x8000 + the host's transmit position once the host has moved 0xBF10
// past it; without, the ring at data offset 0x2000 carries both directions
// (a cell's transmit bytes are taken just before the cell is filled again).
// The ring cycles, and interrupts the host at every block, from the
// program's start; the run flag (0xBF08) going to 1 restarts it at 0.
//
// A board joins its framer channels by calling LineFrameTx and LineFrameRx
// for each line frame of each framer (slots indexed by crossbar channel,
// 0-31); the transmitted frames of the pacing line (the first that
// transmits unless set) drive the ring.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bus_sim.h"

namespace platform::sim {

// The board's devices behind the DSP's external memory spaces.
class C6205External {
 public:
  virtual ~C6205External() = default;
  virtual uint32_t ReadExternal(uint32_t address) = 0;
  virtual void WriteExternal(uint32_t address, uint32_t value) = 0;
};

// The pins of the DSP's second serial port.
class C6205Pins {
 public:
  virtual ~C6205Pins() = default;
  virtual void PinsWritten(uint32_t value) = 0;
  // What a read of the register shows; `written` is the last value written.
  virtual uint32_t PinsRead(uint32_t written) = 0;
};

class SimC6205 : public PciModel {
 public:
  static constexpr uint32_t kSlots = 128;
  static constexpr uint32_t kLines = 4;
  static constexpr uint32_t kDataBytes = 0x10000;
  static constexpr uint32_t kProgramBytes = 0x10000;

  // One entry of the boot record.
  enum class BootStep : uint8_t {
    kHdcr,      // value written to HDCR
    kPark,      // the park program written at address 0 (value: words)
    kProgram,   // words of part one (value: count)
    kData,      // words of part two (value: count)
    kMailbox,   // a mailbox word (address: its data offset)
    kStart,     // the start word at address 0
    kAck,       // the DSP acknowledged
  };
  struct BootEvent {
    BootStep step;
    uint32_t address;
    uint32_t value;
    bool operator==(const BootEvent&) const = default;
  };

  SimC6205();
  ~SimC6205() override;

  // The identity (TI's ids and the board's subsystem id) and the windows,
  // for SimBus::AddPciFunction.
  static PciIdentity Identity(uint32_t subsystem);
  static std::vector<BarLayout> Bars();
  void SetFunction(SimPciFunction* function) { function_ = function; }
  void AttachExternal(C6205External* external) { external_ = external; }
  void AttachPins(C6205Pins* pins) { pins_ = pins; }
  // The sizes of the board's DSP program (part one and part two, words).
  void SetProgramSize(uint32_t partOne, uint32_t partTwo);

  // ---- the framer channels' side --------------------------------------------------
  // One line frame: what line `line` sends on its time slots (filled where
  // the crossbar gives them a source), and what it received.
  void LineFrameTx(unsigned line, uint8_t* slots, size_t count);
  void LineFrameRx(unsigned line, const uint8_t* slots, size_t count);
  void SetPacingLine(unsigned line) { pacing_ = int(line); }
  // (The pacing line's LineFrameTx closes the frame before it: the ring
  // runs on the board's clock even while no line hears anything.)

  // ---- test hooks -------------------------------------------------------------------------
  // HSR bits 3-4 as power-up left them (0x10 good, 0x18 invalid, 0 none).
  void SetEepromState(uint32_t bits) { eepromState_ = bits & 0x18; }
  void SetEepromWord(size_t index, uint16_t value);
  uint16_t EepromWord(size_t index) const;
  // EECTL never reports a command done.
  void StallEeprom(bool stall) { eepromStalled_ = stall; }
  uint32_t EepromCommands() const;
  // The DSP runs the program but never acknowledges it.
  void RefuseStart(bool refuse) { refuseStart_ = refuse; }
  std::vector<BootEvent> BootRecord() const;
  std::string BootFault() const;
  bool Running() const;
  bool HeldInReset() const;
  uint32_t Data(uint32_t offset) const;
  void SetData(uint32_t offset, uint32_t value);
  uint32_t Crossbar(uint32_t position) const { return Data(0xBB00 + 4 * position); }
  uint32_t ProgramWord(uint32_t address) const;
  uint32_t Hsr() const;
  uint32_t Hdcr() const;
  uint32_t PinRegister() const;
  // The other peripheral registers the host wrote (offsets below 0x100:
  // the external memory interface's control words).
  uint32_t Peripheral(uint32_t offset) const;
  bool InterruptAsserted() const;
  uint64_t Blocks() const;
  // The ring: a block completes now (the cells the DSP heard so far), as if
  // its frames had passed; and the position stored at 0xBF04 (a hostile
  // DSP may store any value).
  void CompleteBlock();
  void ForcePosition(uint32_t position);
  // The host has not yet taken the last block (interrupt unacknowledged, or
  // in bus-master mode the transmit position not moved past it yet): a line
  // running in real time waits for it.
  bool HostBehind() const;
  // What went out on a line's time slot (crossbar channel), for tests.
  using SlotTap = std::function<void(unsigned line, unsigned channel, uint8_t octet)>;
  void TapTransmit(SlotTap tap) { tapTx_ = std::move(tap); }

  // ---- PciModel ---------------------------------------------------------------------------------
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;

 private:
  uint32_t ReadDspLocked(uint32_t address);
  void WriteDspLocked(uint32_t address, uint32_t value);
  void WriteProgramLocked(uint32_t address, uint32_t value);
  void WriteDataLocked(uint32_t offset, uint32_t value);
  void WritePortLocked(uint32_t offset, uint32_t value);
  void EepromCommandLocked(uint32_t command);
  void StartLocked();
  bool CheckBootLocked();
  void RecordLocked(BootStep step, uint32_t address, uint32_t value);
  void RestartRingLocked();
  // A frame of the ring is complete; true when it completed a block and the
  // host interrupt is to be raised.
  bool FrameDoneLocked();
  bool RingRunningLocked() const;
  void TransmitLocked(unsigned line, uint8_t* slots, size_t count);
  void NextSamplesLocked();
  void PrefillLocked(uint32_t slot);
  void TakeTransmitLocked(uint32_t from, uint32_t to);
  void TakeFrameCellsLocked(const uint8_t* frame);
  uint32_t CellBytesLocked() const;
  uint32_t RingBytesLocked() const;
  bool BusMasterLocked() const;
  void Raise();

  mutable std::recursive_mutex mutex_;
  SimPciFunction* function_ = nullptr;
  C6205External* external_ = nullptr;
  C6205Pins* pins_ = nullptr;

  // PCI port.
  uint32_t hsr_ = 0;  // bit 1 raised
  bool masked_ = false;
  uint32_t hdcr_ = 0;
  uint32_t dspp_ = 0;
  uint32_t eepromState_ = 0x10;
  // Peripheral registers.
  uint32_t eeadd_ = 0, eedat_ = 0, eectl_ = 0;
  uint16_t eeprom_[32] = {};
  bool eepromWritable_ = false;
  bool eepromStalled_ = false;
  uint32_t eepromCommands_ = 0;
  uint32_t pinRegister_ = 0;
  uint32_t peripheral_[64] = {};

  // DSP memory and boot.
  std::vector<uint8_t> program_;
  std::vector<uint8_t> data_;
  uint32_t partOne_ = 1400, partTwo_ = 192;
  std::vector<BootEvent> boot_;
  std::vector<bool> programWritten_;
  std::vector<bool> dataWritten_;
  uint32_t mailboxWrites_ = 0;
  bool reset_ = true;      // held in reset (HDCR 1, or not yet started)
  bool parkLoop_ = false;  // running the park program
  bool running_ = false;
  bool refuseStart_ = false;
  std::string fault_;

  // Ring.
  unsigned phase_ = 0;  // line frame within the ring frame
  int pacing_ = -1;
  uint32_t position_ = 0;  // bytes, the frame being filled
  uint32_t hostTx_ = 0;    // bus master: the host's transmit position taken so far
  uint64_t blocks_ = 0;
  bool waitingForHost_ = false;
  std::vector<uint8_t> rxFrame_;
  std::deque<uint8_t> tx_[kSlots];
  uint8_t current_[kSlots] = {};  // each slot's sample of this frame
  uint8_t cadence_ = 0;
  SlotTap tapTx_;
};

}  // namespace platform::sim
