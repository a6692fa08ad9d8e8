// A register model of the Exar E1/T1 framer (up to four framer channels in
// one chip), as the driver's framer layer drives it, each channel standing
// at one end of an E1Line.
//
// Register numbers carry the channel: channel c's framer registers lie at
// c x 0x1000, its line interface (LIU) registers at 0xF00 + c x 0x10; the
// chip's global registers sit at 0xFE0-0xFEF and its identification at
// 0x1FE (chip id) and 0x1FF (revision). Writes are kept and read back,
// except for these registers of a channel:
// - 0xB00 block interrupt status (read clears): 0x02 alarm change, 0x08
//   HDLC event, 0x10 slip; only the sources enabled in 0xB01 are shown,
//   the others stay pending;
// - 0xB02 alarm state: 0x10 loss of signal, 0x20 remote (yellow) alarm,
//   0x40 AIS (blue), 0x80 loss of frame alignment (red);
// - 0xB06 HDLC status (read clears): 0x40 the frame sent, 0x10 the
//   transmit FIFO takes the next piece, 0x08 received data, 0x01 a frame
//   end lies in the receive FIFO;
// - 0xB08: 0x02 the last slip lost a frame, 0x04 it repeated one (read
//   clears both), 0x08 CRC-4 multiframe found; 0x909 receive slips since
//   the last read, 0x90F transmit slips (none);
// - 0x115 receive FIFO status: 0xFF empty, else bit 7 the buffer (0x600 or
//   0x700, toggling with every piece) and the piece's byte count (at most
//   96); a frame (with its two FCS octets) comes in pieces of 96 and a last
//   shorter one; a last piece of exactly 96 keeps its status until the
//   next read of 0xB06; 0x600/0x700 read the piece's bytes;
// - 0x114 transmit buffer: bit 7 the buffer the next piece goes to; 0x113
//   1 ends the frame (sent on the line, then 0xB06 0x40), 3 passes a piece
//   (0xB06 0x10 at once);
// - framing from 0x100 (0x40: T1) and 0x107 (E1: 0x80 CRC-4; T1: 0x0C SF),
//   coding from 0x101 (0x03: AMI); the transmitter sends while the LIU
//   register 0xF00 of the channel is not 0.
// The D channel runs HDLC on time slot 16 (E1) or channel 24 (T1); the
// other slots go through the board's slot hooks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim_e1line.h"

namespace platform::sim {

class SimExarFramer {
 public:
  static constexpr unsigned kChannels = 4;
  static constexpr size_t kPiece = 96;

  explicit SimExarFramer(uint8_t chipId = 0x35, uint8_t revision = 0x00);
  ~SimExarFramer();
  SimExarFramer(const SimExarFramer&) = delete;
  SimExarFramer& operator=(const SimExarFramer&) = delete;

  uint8_t Read(uint16_t reg);
  void Write(uint16_t reg, uint8_t value);

  // Framer channel c as an end of a line.
  E1Endpoint& Channel(unsigned c);
  // The channel whose receive clock the board takes (-1: the board's own).
  void SetClockChannel(int channel);

  // The board's side of the B-channel slots: what channel c sends in a
  // frame (the HDLC slot aside, which the hook must leave) and what it
  // received. Called with the framer's lock held.
  using SlotHook = std::function<void(unsigned channel, uint8_t* slots, size_t count)>;
  using ReceiveHook = std::function<void(unsigned channel, const uint8_t* slots, size_t count)>;
  void OnTransmitSlots(SlotHook hook);
  void OnReceiveSlots(ReceiveHook hook);

  // For tests.
  void SetChipId(uint8_t chipId, uint8_t revision);
  uint8_t Written(uint16_t reg) const;
  uint64_t FramesSent(unsigned c) const;
  uint64_t FramesReceived(unsigned c) const;

 private:
  class Port;
  uint8_t ReadLocked(uint16_t reg);
  void WriteLocked(uint16_t reg, uint8_t value);

  mutable std::recursive_mutex mutex_;
  std::map<uint16_t, uint8_t> regs_;
  std::unique_ptr<Port> ports_[kChannels];
  SlotHook transmit_;
  ReceiveHook receive_;
};

}  // namespace platform::sim
