// A register model of the multi-port HFC S0 chip behind the I/O ports of a
// PCI board, its S/T ports on simulated S0 buses.
//
// I/O range (8 ports): a 16-bit write at +4 selects a register (a value with
// bit 14 set latches the board's LEDs instead); data are read and written at
// +0 in 8, 16 or 32 bits (the FIFO data register moves as many bytes), and a
// byte written at +1 goes to the selected register too (the EEPROM lane).
//
// What the model plays:
// - port selection 0x16 (bit 3: every port at once) and the port registers
//   0x30 (state: load with 0x10, release with 0x00, activate 0x60, deactivate
//   0x40; reads the I.430 state), 0x31/0x33 (B transmit and receive
//   enables), 0x32, 0x37;
// - FIFO selection 0x0F (FIFO n: 2n transmit, 2n + 1 receive), its channel
//   0xFC (8 × port + 2 × {B1, B2, D} + direction), HDLC setting 0xFA, FIFO
//   interrupt enable 0xFF, Z counters 0x04/0x06 (16 bits), F counters
//   0x0C/0x0D, commands 0x0E (0x01 next frame, 0x06 reset), data 0x80;
//   HDLC receive FIFOs hold frame, check sequence and a status byte, and
//   HDLC transmit FIFOs send each closed frame (the wire adds the check);
// - the busy bit of the status register 0x1C after FIFO selection and
//   commands, the frame counter 0x18 (milliseconds since reset), the timer
//   0x1A and its interrupt, the interrupt registers 0x10-0x13 and the FIFO
//   status block at 0xC8 (variant 0);
// - the serial EEPROM behind registers 4, 5, 6, 0x1D and 0x1E.
//
// Faults for tests: a busy bit that never clears, a frame counter that
// stands still.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_s0bus.h"

namespace platform::sim {

class SimHfcMulti : public PciModel {
 public:
  static constexpr unsigned kPorts = 8;
  static constexpr unsigned kFifoSelects = 64;
  static constexpr uint32_t kIoLength = 8;
  static constexpr size_t kEepromSize = 128;

  struct Write {
    uint8_t reg;
    uint8_t value;
    bool operator==(const Write&) const = default;
  };

  SimHfcMulti();
  ~SimHfcMulti() override;

  // The port's S/T interface becomes an end of the bus (terminal or network
  // side by the role). A port on no bus hears nothing.
  void Connect(uint8_t port, S0Bus* bus, S0Role role);
  S0End* End(uint8_t port) const;
  // Every interrupt the chip asserts is raised here (the PCI function's
  // RaiseInterrupt on a board).
  void OnInterrupt(std::function<void()> raise);
  bool InterruptAsserted() const;
  // Frames of the chip's own clock (the timer), for tests without a
  // running bus; a bus the chip sits on ticks it by itself.
  void Tick(uint32_t frames);

  // PciModel
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;

  // A chip on a board with a PCM bus (variant 1): reads of 0x16 give the
  // chip's identification, its FIFO interrupt status block sits at `base`,
  // and the B-channel octets of its ports go to the PCM bus instead of the
  // FIFOs: the hook gets the port, the transmit enables (0x31 bits 0-1) with
  // the octets to fill, and the receive enables (0x33) with the octets
  // heard; `tick` runs every frame of the chip's clock, whatever its ports
  // do. Both are called with the S0 lock held.
  using PcmHook = std::function<void(uint8_t port, uint8_t txEnables, uint8_t tx[2], uint8_t rxEnables,
                                     const uint8_t rx[2])>;
  void OnPcm(uint8_t chipId, uint8_t statusBase, PcmHook hook, std::function<void()> tick);

  // For tests.
  void RecordWrites(bool on);
  std::vector<Write> Writes() const;
  void ClearWrites();
  void StickBusy(bool stuck);
  void StopFrameCounter(bool stopped);
  uint8_t Leds() const;  // the pattern the board lights (bit set: LED on)
  std::vector<uint8_t> Eeprom() const;
  void SetEeprom(const std::vector<uint8_t>& contents);
  // The address runs the EEPROM programmed, page by page.
  std::vector<std::vector<uint8_t>> EepromPages() const;
  uint64_t Resets() const;
  // Bytes a receive FIFO holds as if the line had brought them, and what a
  // transmit FIFO holds waiting for the line.
  void FeedFifo(uint8_t select, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> FifoContents(uint8_t select) const;

 private:
  struct Fifo;
  struct Port;
  class Link;

  uint8_t ReadRegLocked(uint8_t reg);
  void WriteRegLocked(uint8_t reg, uint8_t value);
  uint8_t ReadFifoByteLocked();
  void WriteFifoByteLocked(uint8_t value);
  void ResetLocked();
  void FifoCommandLocked(uint8_t command);
  void PortWriteLocked(Port& port, uint8_t reg, uint8_t value);
  uint16_t Z1Locked(const Fifo& fifo) const;
  uint16_t Z2Locked(const Fifo& fifo) const;
  void FifoEventLocked(unsigned select);
  void UpdateInterruptLocked(bool fresh);
  void OnTickLocked(uint8_t port);
  bool WaitingLocked() const;
  void OnStateLocked(uint8_t port, uint8_t state);
  void OnFrameLocked(uint8_t port, const uint8_t* data, size_t length, bool good);
  void OnFrameSentLocked(uint8_t port);
  void OnOctetsLocked(uint8_t port, uint8_t tx[2], const uint8_t rx[2]);
  void TickLocked();
  Fifo* FifoForChannelLocked(uint8_t channel);

  std::recursive_mutex& mutex_ = S0SimMutex();
  std::vector<std::unique_ptr<Fifo>> fifos_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<S0Bus>> ownBuses_;  // for ports on no bus
  int clockPort_ = -1;                            // the port whose bus ticks the chip
  std::function<void()> raise_;
  PcmHook pcm_;
  std::function<void()> pcmTick_;
  uint8_t chipId_ = 0;
  uint8_t statusBase_ = 0xC8;

  uint16_t selected_ = 0;
  uint8_t portSelect_ = 0;
  uint8_t fifoSelect_ = 0;
  uint8_t regs_[256] = {};
  uint8_t miscMask_ = 0;
  uint8_t miscStatus_ = 0;
  uint8_t stateMask_ = 0;
  uint8_t stateStatus_ = 0;
  uint8_t irqControl_ = 0;
  uint8_t fifoStatus_[8] = {};
  bool asserted_ = false;
  uint32_t busyReads_ = 0;
  bool busyStuck_ = false;
  bool counterStopped_ = false;
  uint64_t resetTime_ = 0;
  uint32_t timerCount_ = 0;
  // The timer fired and the driver has not finished the exchange it asks
  // for (its service reads 0x11 once to take the timer and once more in the
  // pass after the exchange).
  bool exchangePending_ = false;
  int timerReads_ = 0;
  uint64_t resets_ = 0;
  uint8_t leds_ = 0xFF;  // the latch as written: reversed, a set bit dark

  uint8_t eeprom_[kEepromSize];
  uint8_t eepromAddress_ = 0;
  uint8_t eepromMode_ = 0;
  std::vector<std::pair<uint8_t, uint8_t>> eepromPage_;
  std::vector<std::vector<uint8_t>> eepromPages_;

  bool recording_ = false;
  std::vector<Write> writes_;
};

}  // namespace platform::sim
