// A register model of the multi-port S0 board with DSP and CPLD ("Velmora
// Lisk 2/4/8" and NT forms) for the simulated bus: a control window (BAR 0,
// 32-bit registers), the DSP's 16-bit host port (BAR 1: control 0x000, data
// 0x800, address 0x1000), a serial EEPROM and the CPLD's JTAG pins on
// configuration bytes 0x45-0x47, and one S0 end per port.
//
// The DSP is behavioural. After a reset (control 0x14 bit 0) and the host
// port's boot value 0x0101 it takes a program of exactly 3,568 words from
// 0x0080 on and starts when 0x0080 is written to 0x007F (any image of that
// size: the real program is not ours); the boot steps are recorded in
// order. Running, it stands block base 0x3000 or 0x3200 at 0x2780 and
// switches them every 64 frames of its first port on an S0 bus (or at
// every SwitchBlock), handing the host the 64 bytes each B slot received at
// d + 32k and playing out what the host left at d + 1024 + 32k; a switch
// shows 0x0808 in the host-port control register and raises the interrupt.
// Per port it reports the end's state as a C/I code at B + 2 (12 active, 8
// signal heard on a terminal, 15 else), follows the C/I command at B + 1 (8 activate, 15
// deactivate), takes role commands from the ring at B + 17 (0x8180 network
// side, 0x8181 terminal; the first releases the end), sends the D frames
// the host puts in the transmit pieces and hands the frames it hears, check
// sequence appended (wrong when the wire's check failed), as receive pieces
// of up to 32 bytes.
//
// Hostile settings for tests: a block base that sticks, receive pieces
// with a count above 64, a TAP with a floating TDO.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_jtagtap.h"
#include "platform/sim_s0bus.h"

namespace platform::sim {

class SimVelmoraS0 : public PciModel {
 public:
  static constexpr uint32_t kProgramWords = 3568;
  static constexpr uint32_t kMemoryWords = 0x4000;
  static constexpr uint32_t kUserCode = 0x38443644;

  explicit SimVelmoraS0(unsigned ports);
  ~SimVelmoraS0() override;

  static PciIdentity Identity(uint32_t subsystem);
  static std::vector<BarLayout> Bars();
  void SetFunction(SimPciFunction* function) { function_ = function; }
  unsigned Ports() const { return unsigned(ports_.size()); }
  // Joins port p to `bus` (a terminal until the driver says otherwise).
  S0End* Connect(unsigned port, S0Bus* bus);
  S0End* End(unsigned port) const;

  // ---- test hooks ----------------------------------------------------------
  SimJtagTap& Tap() { return tap_; }
  void SetEepromState(uint8_t value);
  void SetEeprom(size_t offset, uint8_t value);
  // The value 0x2780 shows after a boot (-1: the DSP's alternating bases).
  void StickBlockBase(int value);
  uint16_t Memory(uint16_t address) const;
  void SetMemory(uint16_t address, uint16_t value);
  bool DspRunning() const;
  // "reset", "boot", "program", "start" in the order the host did them.
  std::vector<std::string> BootSteps() const;
  // The words the host put into port p's command ring so far.
  std::vector<uint16_t> Commands(unsigned port) const;
  uint32_t ControlWrite(uint32_t offset) const;
  uint64_t Blocks() const;
  // The DSP's next block: the other base at 0x2780 (unless stuck), the
  // interrupt raised.
  void SwitchBlock();
  // The DSP's interrupt without a new block (a D piece or C/I code set).
  void Signal();
  // With the host's interrupt unmasked: the DSP has raised an interrupt the
  // host has not acknowledged yet, or the host is still exchanging the
  // block of the last switch (it has not yet read the ports' ready word,
  // the last step of its service, and was at the host port less than
  // kHostQuiet ago). A bus running in real time waits for it rather than
  // switch over a block the host has not read or written yet.
  bool HostBehind() const;
  static constexpr std::chrono::microseconds kHostQuiet{2000};

  // ---- PciModel ------------------------------------------------------------
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;
  bool ReadConfig(uint32_t offset, uint8_t* value) override;
  bool WriteConfig(uint32_t offset, uint8_t value) override;

 private:
  struct Port;
  void HostWrite(uint16_t value);
  uint16_t HostRead();
  void HostPortAccessed();
  void PinsChanged();
  void Raise();
  void SwitchBlockLocked();
  void ResetPorts();
  void Tick(Port& port);
  void ServicePort(Port& port);
  void FrameIn(Port& port, const uint8_t* data, size_t length, bool good);

  // The S0 buses' mutex: the bus calls the ports with it held.
  std::recursive_mutex& mutex_;
  std::vector<std::unique_ptr<Port>> ports_;
  SimPciFunction* function_ = nullptr;
  uint32_t control_[6] = {};
  uint32_t controlWritten_[6] = {};
  uint16_t hostControl_ = 0;
  uint16_t address_ = 0;
  std::vector<uint16_t> memory_;
  uint32_t programWords_ = 0;
  bool booting_ = false;
  bool running_ = false;
  int stuckBase_ = -1;
  uint64_t blocks_ = 0;
  bool interruptsOn_ = false;
  bool blockTaken_ = true;
  std::chrono::steady_clock::time_point lastHostAccess_{};
  std::vector<std::string> steps_;
  // Configuration bytes.
  uint8_t config_[256] = {};
  SimJtagTap tap_{kUserCode};
  struct Eeprom;
  std::unique_ptr<Eeprom> eeprom_;
};

}  // namespace platform::sim
