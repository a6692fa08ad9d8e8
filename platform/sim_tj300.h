// A register model of the TJ300 PCI S0 card: the TJ300 bridge with its
// bus-master DMA rings and, behind its auxiliary port window, the line chip
// (S/T transceiver, D-channel HDLC controller, B paths, tone generator),
// the transceiver a terminal-side end of a simulated S0 bus.
//
// I/O range (256 ports):
// - 0x00 control (7 holds the card in reset: the transceiver is held and
//   the chip forgets its frames), 0x01 DMA control (1 runs), 0x02/0x03
//   auxiliary direction and outputs, 0x04 DMA interrupt mask, 0x05
//   auxiliary interrupt mask (bit 0x20), 0x06 DMA status (bits 0x04 and
//   0x08 at each finished half of the receive ring; written back to
//   acknowledge), 0x07 auxiliary status (bit 0x20 clear while the line chip
//   requests an interrupt), 0x08-0x24 the ring addresses (32 bits);
// - the line chip at 0xC0: direct registers r = 0..7 at 0xC0 + 4r (0
//   interrupt status, read to clear; 2 transmit status, 0xC0 once a frame
//   has left, read to clear; 3 transmit error; 4 FIFO data; 7 FIFO status:
//   0x01 frame end, 0x02 receive data, 0x10 transmit space); indirect
//   registers through an address written at 0xC0 and data at 0xC4, the
//   address moving on with every byte. Of them: 0x21 D command (0x81 resets
//   the transmitter), 0x41/0x42 the B paths (0x6n or 0x7n: ring byte 0 or 1
//   to line channel n; 0x41 = 0x12 loops the two line channels), 0x85/0x86
//   the transmit frame length (written as a pair from 0x85: the frame goes
//   once that many bytes were written), 0x89 receive frame status (read
//   after a frame end), 0xA1 transceiver state code (F-number − 2), 0xA3
//   transceiver command (0x40 runs it, 0x10 asks for activation, bits 0
//   and 1 connect line channels 1 and 2).
//
// Every frame of the bus moves one sample of each path between the rings
// (through the bus's DMA translation) and the line. A received D frame is
// stored with its check sequence, as the chip hands it to its driver.
//
// Faults for tests: a transmit error that stays set.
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

class SimTj300 : public PciModel {
 public:
  static constexpr uint32_t kIoLength = 256;
  static constexpr size_t kTxFifo = 64;
  static constexpr size_t kRxFifo = 1024;

  struct Write {
    uint8_t reg;  // indirect register
    uint8_t value;
    bool operator==(const Write&) const = default;
  };

  SimTj300();
  ~SimTj300() override;

  static std::vector<BarLayout> Bars() { return {{true, kIoLength}}; }
  // The PCI function the card sits on: its interrupt and its DMA.
  void SetFunction(SimPciFunction* function);
  // The transceiver becomes a terminal-side end of the bus (of one of its
  // own when null).
  void Connect(S0Bus* bus);
  S0End* End() const;
  // Interrupts go here instead of to the function (tests that serve them
  // themselves).
  void OnInterrupt(std::function<void()> raise);
  bool InterruptAsserted() const;

  // PciModel
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;

  // For tests.
  void RecordWrites(bool on);
  std::vector<Write> Writes() const;
  void ClearWrites();
  uint8_t Indirect(uint8_t reg) const;
  uint8_t Port(uint8_t offset) const;  // the TJ300 register as last written
  uint32_t Ring(unsigned index) const;  // 0x08 + 4 × index
  bool DmaRunning() const;
  uint64_t FramesSent() const;
  void StickTransmitError(bool stuck);
  // What line channel n (1, 2) sends and last received.
  uint8_t LineSending(unsigned n) const;

 private:
  class Link;
  void WritePortLocked(uint32_t offset, uint8_t value);
  uint8_t ReadPortLocked(uint32_t offset);
  uint8_t ReadDirectLocked(uint8_t reg);
  void WriteDirectLocked(uint8_t reg, uint8_t value);
  uint8_t ReadIndirectLocked(uint8_t reg);
  void WriteIndirectLocked(uint8_t reg, uint8_t value);
  void ResetLocked();
  void UpdateInterruptLocked(bool fresh);
  void LineInterruptLocked();
  void OnTickLocked();
  void DmaStepLocked();
  void OnStateLocked(uint8_t state);
  void OnFrameLocked(const uint8_t* data, size_t length, bool good);
  void OnFrameSentLocked();
  void OnOctetsLocked(uint8_t tx[2], const uint8_t rx[2]);
  bool WaitingLocked() const;
  unsigned RouteLocked(unsigned path) const;

  std::recursive_mutex& mutex_ = S0SimMutex();
  std::unique_ptr<Link> link_;
  std::unique_ptr<S0Bus> ownBus_;
  S0End* end_ = nullptr;
  SimPciFunction* function_ = nullptr;
  std::function<void()> raise_;

  uint8_t ports_[0x28] = {};
  uint32_t rings_[8] = {};
  uint8_t dmaStatus_ = 0;
  unsigned position_ = 0;
  bool asserted_ = false;

  uint8_t address_ = 0;
  uint8_t sequenceStart_ = 0;
  unsigned sequenceIndex_ = 0;
  uint8_t regs_[256] = {};
  bool lineIrq_ = false;
  bool running_ = false;  // the transceiver released by its first command
  // D transmit: the FIFO, the frame being assembled, its announced length.
  std::deque<uint8_t> txFifo_;
  std::vector<uint8_t> assembling_;
  size_t txLength_ = 0;
  bool txDone_ = false;
  bool txErrorStuck_ = false;
  uint64_t framesSent_ = 0;
  size_t framesOnWire_ = 0;
  // D receive: bytes with the frames' ends (counted from the front).
  std::deque<uint8_t> rxBytes_;
  std::deque<size_t> rxEnds_;
  bool frameEnd_ = false;
  // The line's B octets: what goes out next and what came in last.
  uint8_t lineTx_[2] = {0xFF, 0xFF};
  uint8_t lineRx_[2] = {0xFF, 0xFF};

  bool recording_ = false;
  std::vector<Write> writes_;
};

}  // namespace platform::sim
