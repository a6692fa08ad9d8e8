// The HDLC encoder written out from its rules, one step at a time: a flag
// or fill octet, or one nibble of data or FCS stuffed bit by bit, with a
// check for room before every step and the frame's octets taken one by one.
// Tests hold the table-driven HdlcEncoder against it bit for bit, call for
// call, and against the points where each asks its source for a frame.
#pragma once
#include <cstdint>

#include "morvane/bchannel/datahdl.h"

namespace morvane::testing_hdlc {

class StepEncoder {
 public:
  StepEncoder(uint8_t fillOctet, uint16_t fillCount) : fill_(fillOctet), fillCount_(fillCount ? fillCount : 1) {}

  uint16_t Encode(uint8_t* out, uint16_t room, HdlcFrameSource& source) {
    out_ = out;
    produced_ = 0;
    while (produced_ < room) {
      switch (state_) {
        case 0:  // fill
          if (remaining_ != 0) {
            --remaining_;
            Place(fill_, 8);
          } else {
            state_ = 1;
          }
          break;
        case 1:  // next frame
          if (!source.BeginFrame()) return produced_;
          fcs_ = kFcsInitial;
          stuff_ = 0;
          state_ = 2;
          Place(0x7E, 8);
          break;
        case 2:  // low nibble of the next data octet, or the FCS
          if (source.NextOctet(&octet_)) {
            fcs_ = FcsUpdate(fcs_, octet_);
            Nibble(octet_);
            state_ = 3;
          } else {
            fcs_ = static_cast<uint16_t>(~fcs_);
            Nibble(fcs_);
            state_ = 5;
          }
          break;
        case 3:
          Nibble(octet_ >> 4);
          state_ = 2;
          break;
        case 5:
        case 6:
        case 7:
          Nibble(fcs_ >> (4 * (state_ - 4)));
          ++state_;
          break;
        default:  // closing flag
          Place(0x7E, 8);
          remaining_ = fillCount_;
          state_ = 0;
          break;
      }
    }
    return produced_;
  }

  void Reset() { *this = StepEncoder(fill_, fillCount_); }

 private:
  // The bits' most significant is the first on the line.
  void Place(uint32_t bits, unsigned n) {
    position_ -= n;
    register_ = static_cast<uint16_t>(register_ | bits << position_);
    if (position_ <= 8) {
      out_[produced_++] = BitReverseTable[register_ >> 8];
      register_ = static_cast<uint16_t>(register_ << 8);
      position_ += 8;
    }
  }
  // Bit 0 first, and a zero after every five ones in a row.
  void Nibble(unsigned nibble) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned bit = (nibble >> i) & 1;
      Place(bit, 1);
      stuff_ = bit ? stuff_ + 1 : 0;
      if (stuff_ == 5) {
        Place(0, 1);
        stuff_ = 0;
      }
    }
  }

  uint8_t fill_;
  uint16_t fillCount_;
  uint8_t* out_ = nullptr;
  uint16_t produced_ = 0;
  uint16_t register_ = 0;
  unsigned position_ = 16;
  unsigned stuff_ = 0;  // ones sent in a row
  unsigned state_ = 0;
  uint16_t fcs_ = kFcsInitial;
  uint16_t remaining_ = HdlcEncoder::kLeadFill;
  uint8_t octet_ = 0;
};

}  // namespace morvane::testing_hdlc
