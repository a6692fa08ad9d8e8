// A register model of the Exar framer as the boards' framer layer drives
// it: four framer channels, each standing at one end of an E1Line, their
// line interface units and the chip's global registers.
//
// Register numbers are the driver's: framer channel c at c x 0x1000 plus
// the register; the line interface of channel c at 0xF00 + c x 0x10 plus
// 0-0xF; 0xF40-0xFFF global. Within a channel:
// - writes are kept and read back; the framing comes from 0x100 (bit 0x40:
//   T1) and 0x107 (E1: bit 0x80 CRC-4; T1: 0x0D superframe, else ESF), the
//   coding from 0x101 (bits 0x03: AMI); 0xB01 bit 0x08 enables the receive
//   interrupt, 0xB03 the alarm interrupts (writing it non-zero reports the
//   current alarm state once); the line interface sends while its 0xF00 is
//   not 0;
// - 0x1FE/0x1FF read the chip identification (SetChipId);
// - 0xB00 block interrupt status, cleared by reading: 0x02 the alarm state
//   changed, 0x08 HDLC receive, 0x20 HDLC transmit, 0x10 slips counted;
// - 0xB02 alarm status: 0x10 loss of signal, 0x20 remote alarm (yellow),
//   0x40 AIS (blue), 0x80 loss of frame (red);
// - 0xB06 HDLC status, cleared by reading: 0x40 a frame went out, 0x10 the
//   transmitter took a block and wants the next, 0x08 a receive block is
//   offered, 0x03 that block ends its frame;
// - 0xB08 bit 0x08 multiframe synchronisation, bits 0x06 the last slip's
//   direction (0x04 a repeated frame, 0x02 a lost one); 0xB0A bit 0x10 the
//   far end sends no CRC-4 multiframe; 0x909/0x90F slips since the last
//   read;
// - receive: frames (with their two FCS octets) are offered in blocks of
//   96; 0x115 shows the offered block: its byte count with bit 0x80 for
//   FIFO 1 (blocks alternate between the FIFOs), 0xFF when none; the block
//   is read from 0x600 or 0x700; the next block is offered when 0xB06 is
//   read again after the block was read, so the status stays unchanged
//   until then;
// - transmit: 0x114 the block length (bit 0x80, read, names the FIFO for
//   the next block), the bytes to 0x600/0x700, then 0x113: 3 more of the
//   frame follows, 1 the frame ends (the chip adds the FCS).
// The D channel is time slot 16 of an E1 frame and channel 24 of a T1 one.
//
// The board side sees a 32-slot system bus per channel: E1 slot n is bus
// slot n; a T1 channel c (1-24) sits at bus slot c + (c - 1) / 3.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim_e1line.h"

namespace platform::sim {

class SimExarChip;

class SimExarChannel : public E1Endpoint {
 public:
  static constexpr size_t kBlock = 96;
  static constexpr size_t kBusSlots = 32;
  static constexpr size_t kHeldFrames = 16;

  // ---- board hooks ---------------------------------------------------------
  // The board takes its clock from this channel's receive side.
  void SetLoopTimed(bool on);
  // The system bus of one frame: what the board sends (before the D slot
  // is put in) and what the channel received.
  using BusHook = std::function<void(uint8_t* bus)>;
  void OnTransmitBus(BusHook hook) { transmitBus_ = std::move(hook); }
  using ReceiveBusHook = std::function<void(const uint8_t* bus)>;
  void OnReceiveBus(ReceiveBusHook hook) { receiveBus_ = std::move(hook); }
  uint8_t Register(uint16_t reg) const;
  uint64_t FramesSent() const;
  uint64_t FramesReceived() const;

  // ---- E1Endpoint ---------------------------------------------------------------
  E1Framing Framing() const override;
  E1Coding Coding() const override;
  bool SendsRemoteAlarm() const override;
  bool LoopTimed() const override;
  bool SendsSignal() const override;
  void TransmitFrame(uint8_t* slots, size_t count) override;
  void ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) override;

 private:
  friend class SimExarChip;
  explicit SimExarChannel(SimExarChip* chip);
  uint8_t Read(uint16_t reg);
  void Write(uint16_t reg, uint8_t value);
  uint8_t ReadLiu(uint8_t reg);
  void WriteLiu(uint8_t reg, uint8_t value);
  bool InterruptPending() const;

  bool T1Locked() const { return (reg_[0x100] & 0x40) != 0; }
  E1Framing FramingLocked() const;
  uint8_t AlarmLocked() const;
  uint8_t BlockStatusLocked() const;
  uint8_t HdlcStatusLocked();
  uint8_t RxStatusLocked() const;
  void ReadFifoLocked(bool fifo1);
  void TransmitCommandLocked(uint8_t command);
  void FrameReceivedLocked(const uint8_t* frame, size_t length);
  int DSlotLocked() const;

  SimExarChip* chip_;
  mutable std::recursive_mutex mutex_;
  uint8_t reg_[0x1000] = {};
  uint8_t liu_[16] = {};
  bool loopTimed_ = false;
  E1RxStatus rx_{true};
  bool alarmChanged_ = false;
  uint8_t lastAlarm_ = 0x10;
  uint8_t hdlcEvents_ = 0;
  uint8_t slips_ = 0;
  uint8_t slipDirection_ = 0;
  uint64_t framesSent_ = 0;
  uint64_t framesReceived_ = 0;
  HdlcSlot hdlc_;
  // Receive: whole frames with their FCS, the offered block.
  std::deque<std::vector<uint8_t>> rxFrames_;
  size_t rxOffset_ = 0;  // of the offered block within the first frame
  size_t rxBlock_ = 0;   // bytes of the offered block; 0 none offered
  size_t rxRead_ = 0;    // of them read so far
  bool rxFifo1_ = false;
  // Transmit: the frame being assembled and whether one is on its way.
  std::vector<uint8_t> txFrame_;
  std::vector<uint8_t> txFifo_;
  bool txNextFifo1_ = false;
  bool txFramePending_ = false;

  BusHook transmitBus_;
  ReceiveBusHook receiveBus_;
};

class SimExarChip {
 public:
  static constexpr unsigned kChannels = 4;
  // The system-bus slot of T1 channel c (1-24): every fourth bus slot
  // stays empty.
  static constexpr size_t T1BusSlot(size_t channel) { return channel + (channel - 1) / 3; }

  SimExarChip();

  // The driver's register number (channel x 0x1000 + register, or the line
  // interface and global block at 0xF00-0xFFF).
  uint8_t Read(uint16_t reg);
  void Write(uint16_t reg, uint8_t value);
  SimExarChannel& Channel(unsigned channel) { return channels_[channel % kChannels]; }
  // Some channel has interrupt work enabled.
  bool InterruptPending() const;

  // ---- test hooks -----------------------------------------------------------
  // 0x1FE and 0x1FF as every channel shows them.
  void SetChipId(uint8_t id, uint8_t revision);
  std::pair<uint8_t, uint8_t> ChipId() const;
  // Writes to the global registers (0xF40-0xFFF), in order.
  std::vector<std::pair<uint16_t, uint8_t>> GlobalWrites() const;

 private:
  mutable std::mutex mutex_;
  uint8_t chipId_ = 0x39;
  uint8_t revision_ = 0x00;
  std::vector<std::pair<uint16_t, uint8_t>> globalWrites_;
  uint8_t global_[0xC0] = {};
  SimExarChannel channels_[kChannels] = {SimExarChannel(this), SimExarChannel(this), SimExarChannel(this),
                                        SimExarChannel(this)};
};

}  // namespace platform::sim
