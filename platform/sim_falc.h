// A register model of one framer channel of a QuadFALC, as the driver's
// framer layer uses it, standing at one end of an E1Line.
//
// What the model does with the registers (offsets within the channel):
// - writes are kept and read back, except where a read register sits at
//   the same offset: 0x00 reads the receive FIFO and takes the transmit
//   FIFO; 0x02 (CMDR) and 0x87 (CMDR2) run commands; 0x60 (DEC) latches
//   the error counters;
// - the framing is read from FMR1 (0x1D bit 0x80: T1), FMR2 (0x1E bits
//   0xC0: CRC-4 multiframe) and FMR4 (0x20 bits 0x03 = 2: ESF), the coding
//   from FMR0 (0x1C: 0xF0 HDB3 or B8ZS, else AMI); bit 0x20 of 0x20 sends
//   the remote alarm, bit 0x40 of XPM2 (0x28) switches the transmitter off;
// - FRS0 (0x4C) comes from the line: 0x80 loss of signal, 0x40 AIS, 0x20
//   loss of frame alignment, 0x10 remote alarm, 0x04 and 0x02 no CRC-4
//   multiframe; a change sets ISR2 (0x04 LOS, 0x08 AIS, 0x40 LFA, 0x20
//   remote alarm, 0x80 multiframe);
// - the HDLC controller runs while MODE (0x03) is not 0, on the one time
//   slot RTR (0x0C-0x0F) and TTR (0x10-0x13) select: a received frame is
//   kept with its two FCS octets (not in signal-unit mode, CCR5 0x8D bit
//   0x10) and a status octet (0xA0 good, 0x80 bad FCS) and offered in blocks of 32 (ISR0 0x01 pool full) and a last
//   block (ISR0 0x80 frame end, RBCL/RBCH the whole count, RSIS the
//   status); command 0x80 releases a block; XHF (0x08) sends the FIFO's
//   bytes, XME (0x02) ends the frame, XREP (0x20) repeats it until the
//   next frame, XRES (0x10) and RRES (0x40) reset; ISR1 0x01 says the
//   transmit pool is free again; SIS (0x64) has 0x40 while the FIFO takes
//   bytes and 0x04 while a command runs;
// - receive slips set ISR3 0x01 or 0x02; interrupt bits masked in IMR0-4
//   (0x14-0x18) are not raised; GIS (0x6E) shows which ISR holds bits;
// - the framing error (0x50/0x51) and code violation (0x52/0x53) counters
//   count frames with loss of frame alignment and with code violations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sim_e1line.h"

namespace platform::sim {

class SimFalcChannel : public E1Endpoint {
 public:
  static constexpr size_t kRegisters = 256;
  static constexpr size_t kFifoBlock = 32;
  static constexpr size_t kHeldFrames = 16;

  SimFalcChannel();

  // ---- the register interface --------------------------------------------
  uint8_t Read(uint8_t reg);
  void Write(uint8_t reg, uint8_t value);
  // GIS is not 0.
  bool InterruptPending() const;
  // Called (with no lock of the model held) when GIS turns non-zero.
  void OnInterrupt(std::function<void()> raise) { raise_ = std::move(raise); }

  // ---- board and test hooks ---------------------------------------------------
  // The board takes its clock from this channel's receive side.
  void SetLoopTimed(bool on) { loopTimed_ = on; }
  // The next `reads` reads of SIS show a command still running.
  void HoldCommandBusy(uint32_t reads) { busyReads_ = reads; }
  // The B-channel slots: what the channel sends (all but the HDLC slot) and
  // what it receives, per frame.
  using SlotHook = std::function<void(uint8_t* slots, size_t count)>;
  void OnTransmitSlots(SlotHook hook) { transmitSlots_ = std::move(hook); }
  using ReceiveHook = std::function<void(const uint8_t* slots, size_t count)>;
  void OnReceiveSlots(ReceiveHook hook) { receiveSlots_ = std::move(hook); }
  // What was last written to a register (reads of status registers aside).
  uint8_t Written(uint8_t reg) const;
  uint64_t FramesSent() const { return framesSent_; }
  uint64_t CommandsRefused() const { return commandsRefused_; }

  // ---- E1Endpoint ---------------------------------------------------------------
  E1Framing Framing() const override;
  E1Coding Coding() const override;
  bool SendsRemoteAlarm() const override;
  bool LoopTimed() const override { return loopTimed_; }
  bool SendsSignal() const override;
  void TransmitFrame(uint8_t* slots, size_t count) override;
  void ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) override;

 private:
  void RaiseLocked(unsigned isr, uint8_t bits);
  uint8_t GisLocked() const;
  void CommandLocked(uint8_t command);
  void OfferBlockLocked();
  void ReleaseBlockLocked();
  void FrameReceivedLocked(const uint8_t* frame, size_t length, bool good);
  void UpdateFrs0Locked(const E1RxStatus& status);
  int SelectedSlot(uint8_t firstRegister) const;
  bool HdlcOn() const { return reg_[0x03] != 0; }
  void Count(unsigned lowRegister);
  void Notify(bool wasPending);

  mutable std::recursive_mutex mutex_;
  uint8_t reg_[kRegisters] = {};
  uint8_t isr_[5] = {};
  uint8_t frs0_ = 0x80;  // no signal until the first frame
  uint16_t counters_[6] = {};
  uint16_t latched_[6] = {};
  bool loopTimed_ = false;
  uint32_t busyReads_ = 0;
  uint64_t commandsRefused_ = 0;
  uint64_t framesSent_ = 0;

  HdlcSlot hdlc_;
  // Receive side: whole frames (FCS and status octet included) and the
  // block the FIFO offers.
  std::deque<std::vector<uint8_t>> rxFrames_;
  size_t rxOffset_ = 0;
  size_t rxBlock_ = 0;  // bytes of the offered block; 0: none offered
  size_t rxRead_ = 0;
  uint8_t rsis_ = 0;
  uint16_t rbc_ = 0;
  // Transmit side.
  std::vector<uint8_t> txFifo_;
  std::vector<uint8_t> txFrame_;
  bool xprPending_ = false;

  std::function<void()> raise_;
  SlotHook transmitSlots_;
  ReceiveHook receiveSlots_;
};

}  // namespace platform::sim
