// A register model of the single-port HFC S0 chip of the bus-master kind
// behind the I/O ports of a PCI board, its S/T interface an end of a
// simulated S0 bus.
//
// I/O range (8 ports): a byte written at +4 selects a register, data are
// read and written at +0; bytes written at +1 and +3 light the LEDs.
//
// The FIFOs lie in host memory: configuration dword 0x80 gives the bus
// address of a 32 KB window (transmit half 0x0000-0x3FFF, receive half the
// same layout at + 0x4000), and the chip reaches it only through the bus's
// DMA translation. In each half: the D ring 0x0000-0x01FF with its Z table
// at 0x20C0 (16 entries {Z1, Z2}) and its F counters at 0x20A0/0x20A1; the
// B1 ring at 0x0200-0x1FFF (Z values 0x200-0x1FFF) with its Z table at
// 0x2000 (32 entries) and F counters at 0x2080/0x2081; B2 the same at +
// 0x2000 with its table at 0x2100 and counters at 0x2180/0x2181.
// - D transmit: frame F2 runs from Z2[F2] up to Z1[F2]; once it left the
//   wire the chip sets Z2[F2 + 1] to its end and advances F2.
// - D receive: each frame is stored with its check sequence and a status
//   byte (0x00 good, 0xFF bad) after the previous one; Z1[F1] marks its
//   last byte and F1 advances. A frame without room is lost.
// - B transmit and receive: one byte stream per direction in the entry the
//   read (F2) or write (F1) counter selects; the chip moves them every
//   millisecond (8 frames of the bus), the bytes of a transmit ring that
//   ran dry are the last one again.
//
// Registers: 0x60 reset (bit 3 holds the chip in reset), 0x70 status
// (bit 1 set until the chip is out of reset, two reads after the reset is
// released), 0x64 the B receive interrupt's period (16 << (value AND 3)
// frames), 0x68 interrupt mask, 0x6C bit 3 the interrupt output, 0x78
// interrupt status (cleared by reading: 0x04 D frame sent, 0x08 and 0x10 B1
// and B2 receive period, 0x20 D frame received, 0x40 state change), 0x44
// FIFO enables (bits 2c and 2c + 1 transmit and receive of B channel c + 1,
// bits 4 and 5 the D channel), 0xC0 states (read: the I.430 state; write:
// bit 4 loads the low 4 bits, state 0 holding the interface in reset, any
// other state going on from there; 0x60 activate, 0x40 deactivate; bit 7
// lets the network side go from G2 to G3), 0xC4 (bit 2 network side, bits
// 0-1 B1 and B2 transmit on the bus), 0xCC (bits 0-1 B1 and B2 receive).
//
// Faults for tests: a chip that stays in reset (0x70 bit 1 for ever), an
// interrupt status that never clears (a storm).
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

class SimHfcSingle : public PciModel {
 public:
  static constexpr uint32_t kIoLength = 8;
  static constexpr uint32_t kWindowSize = 0x8000;

  SimHfcSingle();
  ~SimHfcSingle() override;

  // The chip's function on the PCI bus: its DMA goes through the function's
  // translation.
  void AttachTo(SimPciFunction* function);
  // The S/T interface becomes an end of the bus (the role until the
  // driver's registers choose one).
  void Connect(S0Bus* bus, S0Role role);
  S0End* End() const;
  // Every interrupt the chip asserts is raised here.
  void OnInterrupt(std::function<void()> raise);
  bool InterruptAsserted() const;

  // PciModel
  uint32_t ReadBar(unsigned bar, uint32_t offset, unsigned width) override;
  void WriteBar(unsigned bar, uint32_t offset, unsigned width, uint32_t value) override;
  bool ReadConfig(uint32_t offset, uint8_t* value) override;
  bool WriteConfig(uint32_t offset, uint8_t value) override;

  // For tests.
  void StickInReset(bool stuck);
  void Storm(bool on);
  uint32_t Window() const;
  uint8_t Leds() const;  // the last pattern written
  uint64_t Resets() const;
  uint64_t LostFrames() const;  // D frames without room in the receive ring
  uint64_t DmaFaults() const;   // FIFO accesses outside every common buffer

 private:
  class Link;

  uint8_t ReadRegLocked(uint8_t reg);
  void WriteRegLocked(uint8_t reg, uint8_t value);
  void ResetLocked();
  void StatesWriteLocked(uint8_t value);
  void RaiseLocked(uint8_t bits);
  void UpdateInterruptLocked(bool fresh);
  bool Read(uint32_t offset, void* data, size_t length);
  bool Write(uint32_t offset, const void* data, size_t length);
  uint16_t Read16(uint32_t offset);
  void Write16(uint32_t offset, uint16_t value);

  void OnStateLocked(uint8_t state);
  void OnFrameLocked(const uint8_t* data, size_t length, bool good);
  void OnFrameSentLocked();
  void OnTickLocked();
  void OnOctetsLocked(uint8_t tx[2], const uint8_t rx[2]);
  void StartFrameLocked();
  void MoveBLocked(unsigned channel);

  std::recursive_mutex& mutex_ = S0SimMutex();
  std::unique_ptr<Link> link_;
  S0End* end_ = nullptr;
  std::unique_ptr<S0Bus> ownBus_;
  SimPciFunction* function_ = nullptr;
  std::function<void()> raise_;

  uint8_t selected_ = 0;
  uint8_t regs_[256] = {};
  uint8_t status_ = 0;
  bool asserted_ = false;
  bool inReset_ = false;
  int resetReads_ = 0;
  bool stuckInReset_ = false;
  bool storm_ = false;
  uint32_t window_ = 0;
  uint8_t leds_ = 0;
  uint64_t resets_ = 0;
  uint64_t lostFrames_ = 0;
  uint64_t dmaFaults_ = 0;
  uint32_t frames_ = 0;

  // D transmit: the frame on the wire and where it ends.
  bool sending_ = false;
  unsigned sendingEntry_ = 0;
  uint16_t sendingEnd_ = 0;
  // B: bytes received and not yet stored, bytes fetched and not yet sent.
  std::vector<uint8_t> received_[2];
  std::deque<uint8_t> fetched_[2];
  uint8_t lastSent_[2] = {0xFF, 0xFF};
};

}  // namespace platform::sim
