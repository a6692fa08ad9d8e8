/*
 * Plays a JTAG port from its pins. A rising TCK does the work of the current state and then moves
 * on by TMS; a falling one puts the next bit on TDO. Capture loads the outgoing bits, Update takes
 * the incoming ones, and a write waits until the port leaves Run-Test/Idle, where too few clocks
 * spoil it.
 */
#include "platform/sim_jtagtap.h"

namespace platform {
namespace {

// Next state by the current state and TMS (IEEE 1149.1).
constexpr SimJtagTap::State kNext[16][2] = {
    {SimJtagTap::kRunTestIdle, SimJtagTap::kTestLogicReset},  // Test-Logic-Reset
    {SimJtagTap::kRunTestIdle, SimJtagTap::kSelectDr},        // Run-Test/Idle
    {SimJtagTap::kCaptureDr, SimJtagTap::kSelectIr},          // Select-DR
    {SimJtagTap::kShiftDr, SimJtagTap::kExit1Dr},             // Capture-DR
    {SimJtagTap::kShiftDr, SimJtagTap::kExit1Dr},             // Shift-DR
    {SimJtagTap::kPauseDr, SimJtagTap::kUpdateDr},            // Exit1-DR
    {SimJtagTap::kPauseDr, SimJtagTap::kExit2Dr},             // Pause-DR
    {SimJtagTap::kShiftDr, SimJtagTap::kUpdateDr},            // Exit2-DR
    {SimJtagTap::kRunTestIdle, SimJtagTap::kSelectDr},        // Update-DR
    {SimJtagTap::kCaptureIr, SimJtagTap::kTestLogicReset},    // Select-IR
    {SimJtagTap::kShiftIr, SimJtagTap::kExit1Ir},             // Capture-IR
    {SimJtagTap::kShiftIr, SimJtagTap::kExit1Ir},             // Shift-IR
    {SimJtagTap::kPauseIr, SimJtagTap::kUpdateIr},            // Exit1-IR
    {SimJtagTap::kPauseIr, SimJtagTap::kExit2Ir},             // Pause-IR
    {SimJtagTap::kShiftIr, SimJtagTap::kUpdateIr},            // Exit2-IR
    {SimJtagTap::kRunTestIdle, SimJtagTap::kSelectDr},        // Update-IR
};

// The lowest bit goes to the front and so leaves first; bits from TDI join at the back.
void LoadBits(std::deque<bool>& shift, uint64_t value, unsigned bits) {
  shift.clear();
  for (unsigned i = 0; i < bits; ++i) shift.push_back((value >> i) & 1);
}

uint32_t Value32(const std::vector<bool>& bits) {
  uint32_t value = 0;
  for (size_t i = 0; i < bits.size() && i < 32; ++i) value |= uint32_t(bits[i]) << i;
  return value;
}

}  // namespace

void SimJtagTap::Pins(bool tck, bool tms, bool tdi) {
  ++counters_.pinWrites;
  // Only changes of TCK count; writing the same level again does nothing but raise the counter.
  const bool rising = tck && !tck_;
  const bool falling = !tck && tck_;
  tck_ = tck;
  if (rising) Rise(tms, tdi);
  // Outside the shift states TDO keeps its last level.
  if (falling && (state_ == kShiftDr || state_ == kShiftIr)) tdo_ = !shift_.empty() && shift_.front();
}

void SimJtagTap::Rise(bool tms, bool tdi) {
  switch (state_) {
    case kCaptureDr: Capture(false); break;
    case kCaptureIr: Capture(true); break;
    case kShiftDr:
    case kShiftIr:
      // The edge that leaves a shift state still shifts: 8 bits take 8 edges there, the last with
      // TMS high.
      if (!shift_.empty()) shift_.pop_front();
      shift_.push_back(tdi);
      shiftedIn_.push_back(tdi);
      break;
    case kUpdateDr: Update(false); break;
    case kUpdateIr: Update(true); break;
    case kRunTestIdle:
      ++counters_.runTestClocks;
      ++idleClocks_;
      break;
    default: break;
  }
  // The rows of kNext must stand in the order of the State values.
  const State next = kNext[state_][tms ? 1 : 0];
  // Runs after the switch, so the clock that leaves Run-Test/Idle counts towards the programming
  // time.
  if (state_ == kRunTestIdle && next != kRunTestIdle) Commit();
  if (next == kTestLogicReset && state_ != kTestLogicReset) {
    ++counters_.resets;
    instruction_ = kBypass;
    // A store that never reached Run-Test/Idle is dropped.
    pending_ = false;
  }
  state_ = next;
}

void SimJtagTap::Capture(bool instruction) {
  // Cleared only here, so a shift interrupted by a pause goes on collecting.
  shiftedIn_.clear();
  if (instruction) return LoadBits(shift_, 0x01, 8);
  if (instruction_ == kBypass) return LoadBits(shift_, 0, 1);
  if (instruction_ == kUserCode) {
    ++counters_.userCodeReads;
    return LoadBits(shift_, userCode_, 32);
  }
  // Every other instruction, the writing ones included, reads the cells.
  shift_.assign(cells_.begin(), cells_.end());
}

void SimJtagTap::Update(bool instruction) {
  // The register holds the last bits shifted in, however many.
  if (instruction) {
    // Of ten bits the first two are dropped and the third becomes bit 0; fewer than 8 select
    // bypass.
    const size_t n = shiftedIn_.size();
    uint8_t value = kBypass;
    if (n >= 8) {
      value = 0;
      for (size_t i = 0; i < 8; ++i) value = uint8_t(value | shiftedIn_[n - 8 + i] << i);
    }
    instruction_ = value;
    return;
  }
  if (instruction_ == kWriteCells || instruction_ == kWriteUserCode) {
    pending_ = true;
    pendingInstruction_ = instruction_;
    pendingBits_ = shiftedIn_;
    // Programming time is counted from this update, and a newer store replaces a waiting one.
    idleClocks_ = 0;
  }
}

// Leaving Run-Test/Idle ends the programming time of a waiting store.
void SimJtagTap::Commit() {
  if (!pending_) return;
  pending_ = false;
  // Too few clocks store the cells inverted, while the user code keeps its old value, as it also
  // does unless exactly 32 bits came.
  const bool good = idleClocks_ >= programClocks_;
  std::vector<bool> bits = pendingBits_;
  if (!good)
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = !bits[i];
  if (pendingInstruction_ == kWriteUserCode) {
    ++counters_.userCodeWrites;
    if (good && bits.size() == 32) userCode_ = Value32(bits);
    return;
  }
  ++counters_.cellWrites;
  if (!good) ++counters_.corruptWrites;
  // The cells take the length of what was shifted in.
  cells_ = bits;
}

}  // namespace platform
