// DspSwitchedBChannel: a B channel whose samples pass a DSP. Bound to a
// line time slot, it takes a DSP position of its board and joins the two
// in the board's crossbar; unbound, or moved to another slot, it leaves the
// crossbar and gives the position back.
//
// The boards differ only in how a position is taken and given back, how a
// time slot number maps to the board's, and what switching a channel
// through does beside the crossbar (a LED): those are the hooks.
#pragma once
#include <cstdint>

#include "morvane/adapter/channel.h"

namespace morvane {

class DspSwitchedBChannel : public BChannel {
 public:
  static constexpr uint16_t kNone = 0xFFFF;

  void ResetChannel() override;
  void DisconnectSwitching() override;
  void SetSlot(uint16_t slot) override;
  void Spare19(uint32_t on) override { SetCadencePath(on != 0); }
  // The cadence switch: the line time slot hears the cadence while on.
  virtual void SetCadencePath(bool on) = 0;

  uint16_t LineSlot() const { return lineSlot_; }
  uint16_t DspPosition() const { return dspPosition_; }
  uint8_t LastTransmitted() const { return lastTx_; }
  void SetLastTransmitted(uint8_t byte) { lastTx_ = byte; }

 protected:
  DspSwitchedBChannel(Controller* line, uint16_t blockSize);

  // ---- the board's part; called under DriverLock --------------------------
  // Whether the channel still reaches its board; the hooks below run only
  // while it does.
  virtual bool HasBoard() const = 0;
  // The board's time slot for a slot of the line (kNone stays kNone).
  virtual uint16_t BoardSlot(uint16_t slot) const { return slot; }
  // A free DSP position for the channel, or kNone.
  virtual uint16_t TakeDspPosition() = 0;
  virtual void GiveBackDspPosition(uint16_t position) = 0;
  // Joins (or parts) the DSP position and the line time slot.
  virtual void SwitchThrough(bool on) = 0;
  // After the channel's own reset, before it is switched through again.
  virtual void Restarted() {}
  // The channel has left its DSP position.
  virtual void PositionGivenBack() {}

  uint16_t lineSlot_ = kNone;
  uint16_t dspPosition_ = kNone;
  uint8_t lastTx_ = 0xFF;
};

}  // namespace morvane
