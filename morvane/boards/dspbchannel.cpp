/*
 * Keeps a channel's DSP position and its crossbar connection in step with its line slot, with
 * binding, reset and unbinding nesting under the same lock.
 */
#include "morvane/boards/dspbchannel.h"

#include "morvane/orlune/lock.h"

namespace morvane {

DspSwitchedBChannel::DspSwitchedBChannel(Controller* line, uint16_t blockSize)
    : BChannel("BChannel", line, blockSize) {}

void DspSwitchedBChannel::SetSlot(uint16_t slot) {
  DriverLockGuard lock;
  BChannel::SetSlot(slot);
  slot = BoardSlot(slot);
  if (slot != lineSlot_ || dspPosition_ == kNone) {
    // Parting uses the old lineSlot_, so it comes before the new slot is stored.
    DisconnectSwitching();
    lineSlot_ = slot;
    ResetChannel();
  }
}

void DspSwitchedBChannel::ResetChannel() {
  DriverLockGuard lock;
  BChannel::ResetChannel();
  Restarted();
  if (lineSlot_ == kNone || !HasBoard()) return;
  if (dspPosition_ == kNone) {
    const uint16_t position = TakeDspPosition();
    if (position == kNone) return;
    dspPosition_ = position;
  }
  SwitchThrough(true);
}

void DspSwitchedBChannel::DisconnectSwitching() {
  DriverLockGuard lock;
  const bool board = HasBoard();
  // Parted while the position is still held, so no other channel can take one that is still
  // connected.
  if (board && lineSlot_ != kNone && dspPosition_ != kNone) SwitchThrough(false);
  if (dspPosition_ != kNone) {
    if (board) GiveBackDspPosition(dspPosition_);
    dspPosition_ = kNone;
    PositionGivenBack();
  }
  BChannel::DisconnectSwitching();
}

}  // namespace morvane
