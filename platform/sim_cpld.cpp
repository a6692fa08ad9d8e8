/*
 * Simulates a JTAG-programmed logic device and builds a synthetic programming stream for it.
 * SetPins turns pin levels into clock edges: a rising edge acts on the current TAP state and then
 * moves along the state table, a falling edge presents the next output bit. Captures load status
 * or user code into one shared shift register, and updates act on what was shifted in. Programming
 * must run enable, erase, words, disable, with enough idle clocks after each erase or word for the
 * busy count to reach zero. The stream builder writes that same sequence as counted records, with
 * compares that check the captured status.
 */
#include "platform/sim_cpld.h"

#include <algorithm>

namespace platform::sim {

namespace {

using State = SimJtagTap::State;

// The next state by TMS low (index 0) and high (index 1).
constexpr State kNext[16][2] = {
    {State::kIdle, State::kReset},          {State::kIdle, State::kSelectDr},
    {State::kCaptureDr, State::kSelectIr},  {State::kShiftDr, State::kExit1Dr},
    {State::kShiftDr, State::kExit1Dr},     {State::kPauseDr, State::kUpdateDr},
    {State::kPauseDr, State::kExit2Dr},     {State::kShiftDr, State::kUpdateDr},
    {State::kIdle, State::kSelectDr},       {State::kCaptureIr, State::kReset},
    {State::kShiftIr, State::kExit1Ir},     {State::kShiftIr, State::kExit1Ir},
    {State::kPauseIr, State::kUpdateIr},    {State::kPauseIr, State::kExit2Ir},
    {State::kShiftIr, State::kUpdateIr},    {State::kIdle, State::kSelectDr},
};

constexpr unsigned kIrLength = 8;
constexpr unsigned kProgramLength = 48;

}  // namespace

SimJtagTap::SimJtagTap(uint32_t userCode) : userCode_(userCode) {}

// Levels count only when tck changes, so repeating the same pins does nothing. TMS and TDI are
// sampled on the rising edge alone.
void SimJtagTap::SetPins(bool tck, bool tms, bool tdi) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool rising = tck && !tck_;
  const bool falling = !tck && tck_;
  tck_ = tck;
  if (rising) RisingEdgeLocked(tms, tdi);
  // The rising edge that leaves a capture state enters the shift state, so this falling edge shows
  // bit 0 before the first shift discards it.
  if (falling && (state_ == State::kShiftDr || state_ == State::kShiftIr)) tdo_ = (shift_ & 1) != 0;
}

bool SimJtagTap::Tdo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stuck_ >= 0 ? stuck_ != 0 : tdo_;
}

void SimJtagTap::RisingEdgeLocked(bool tms, bool tdi) {
  ++clocks_;
  switch (state_) {
    case State::kIdle:
      // Busy time passes only on rising edges that start in idle; clocks spent shifting or pausing
      // don't shorten an operation.
      if (busy_) --busy_;
      break;
    case State::kCaptureDr:
    case State::kCaptureIr:
      CaptureLocked();
      break;
    case State::kShiftDr:
    case State::kShiftIr:
      // Bits enter at the top and move down, least significant first: with length 8 the first bit
      // enters at bit 7 and reaches bit 0 after eight edges. The edge that leaves for exit also
      // shifts.
      shift_ = (shift_ >> 1) | (uint64_t(tdi ? 1 : 0) << (length_ - 1));
      break;
    case State::kUpdateDr:
    case State::kUpdateIr:
      break;
    default:
      break;
  }
  const State next = kNext[unsigned(state_)][tms ? 1 : 0];
  // state_ must change first, because UpdateLocked uses it to tell an instruction update from a
  // data update.
  if (next == State::kUpdateDr || next == State::kUpdateIr) {
    state_ = next;
    UpdateLocked();
    return;
  }
  // A TAP reset only selects bypass; the enabled, erased, error and busy state survives it.
  if (next == State::kReset) ir_ = kBypass;
  state_ = next;
}

uint8_t SimJtagTap::StatusLocked() const {
  return uint8_t(kStatusOne | (busy_ ? 0 : kStatusDone) | (error_ ? kStatusError : 0) |
                 (enabled_ ? kStatusEnabled : 0));
}

unsigned SimJtagTap::LengthLocked() const {
  switch (ir_) {
    case kUserCode:
      return 32;
    case kProgram:
      return kProgramLength;
    default:
      return 1;
  }
}

void SimJtagTap::CaptureLocked() {
  if (state_ == State::kCaptureIr) {
    length_ = kIrLength;
    shift_ = StatusLocked();
    return;
  }
  length_ = LengthLocked();
  // Under kProgram the status fills the low byte of the 48 bits and the rest reads zero. It is
  // taken before the new word arrives, so it reports the preceding operation.
  shift_ = ir_ == kUserCode ? userCode_ : ir_ == kProgram ? StatusLocked() : 0;
}

void SimJtagTap::UpdateLocked() {
  if (state_ == State::kUpdateIr) {
    ir_ = uint8_t(shift_);
    switch (ir_) {
      case kEnable:
        enabled_ = true;
        break;
      case kErase:
        // An erase starts afresh whatever was still running.
        if (!enabled_) {
          error_ = true;
          break;
        }
        ++erases_;
        words_.clear();
        erased_ = true;
        error_ = false;
        pendingCode_ = false;
        busy_ = operationClocks_;
        break;
      case kDisable:
        // The new user code takes effect only here, after an error-free erase and a finished user
        // code word; otherwise the old code stays.
        if (enabled_ && erased_ && !error_ && !busy_ && pendingCode_) {
          userCode_ = newCode_;
          ++programmings_;
        }
        enabled_ = false;
        erased_ = false;
        break;
      default:
        break;
    }
    return;
  }
  if (ir_ != kProgram) return;
  // The word is dropped and the error stays set until the next accepted erase, which also keeps a
  // later disable from committing.
  if (!enabled_ || !erased_ || busy_) {
    error_ = true;
    return;
  }
  // The address is the low 16 bits and the word the next 32, the byte order
  // StreamWriter::ProgramWord emits.
  const uint16_t address = uint16_t(shift_);
  const uint32_t word = uint32_t(shift_ >> 16);
  if (address == kUserCodeAddress) {
    pendingCode_ = true;
    newCode_ = word;
  } else {
    words_[address] = word;
  }
  busy_ = operationClocks_;
}

void SimJtagTap::SetUserCode(uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  userCode_ = code;
}
uint32_t SimJtagTap::UserCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userCode_;
}
// A negative level releases the output; 0 holds it low and a positive level high.
void SimJtagTap::StickTdo(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  stuck_ = level;
}
// Applies from the next erase or word; a busy count already running keeps its value.
void SimJtagTap::SetOperationClocks(uint32_t clocks) {
  std::lock_guard<std::mutex> lock(mutex_);
  operationClocks_ = clocks;
}
SimJtagTap::State SimJtagTap::CurrentState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}
uint32_t SimJtagTap::Erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}
uint32_t SimJtagTap::Programmings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return programmings_;
}
// Counts distinct addresses since the last erase; the user code word is not among them.
size_t SimJtagTap::WordsWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return words_.size();
}
uint64_t SimJtagTap::Clocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clocks_;
}

// ---------------------------------------------------------------------------
// The synthetic stream

namespace {

// Each Put appends one record, led by its type byte, and counts it, so every record must go
// through a single Put.
class StreamWriter {
 public:
  void Wait(uint32_t count) {
    Put({1, 0, uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)});
  }
  void Instruction(uint8_t code) { Put({2, 8, code}); }
  void ProgramWord(uint16_t address, uint32_t word) {
    Put({3, 48, uint8_t(address), uint8_t(address >> 8), uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
         uint8_t(word >> 24)});
  }
  // The status byte of the last shift: done, no error, enabled.
  void ExpectDone(unsigned bits) {
    const uint8_t good = SimJtagTap::kStatusOne | SimJtagTap::kStatusDone | SimJtagTap::kStatusEnabled;
    // The mask includes the error bit while the expected value leaves it clear, so a set error
    // fails the compare. Bytes past the first have a zero mask.
    const uint8_t mask = good | SimJtagTap::kStatusError;
    std::vector<uint8_t> record = {4, uint8_t(bits)};
    const size_t bytes = (bits + 7) / 8;
    for (size_t i = 0; i < bytes; ++i) record.push_back(i == 0 ? good : 0);
    for (size_t i = 0; i < bytes; ++i) record.push_back(i == 0 ? mask : 0);
    Put(record);
  }
  size_t Records() const { return records_; }
  std::vector<uint8_t> Finish() {
    // The four-byte header holds the record count in its first two bytes, low byte first: 300
    // records give 0x2C, 0x01, 0, 0.
    std::vector<uint8_t> out(4 + body_.size(), 0);
    out[0] = uint8_t(records_);
    out[1] = uint8_t(records_ >> 8);
    std::copy(body_.begin(), body_.end(), out.begin() + 4);
    return out;
  }

 private:
  void Put(std::initializer_list<uint8_t> bytes) { Put(std::vector<uint8_t>(bytes)); }
  void Put(const std::vector<uint8_t>& bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    ++records_;
  }
  std::vector<uint8_t> body_;
  size_t records_ = 0;
};

// Records outside the word loop: enable, erase, wait, program, compare;
// first word and its wait; disable, compare, bypass.
constexpr size_t kFixedRecords = 5 + 2 + 3;

}  // namespace

std::vector<uint8_t> SyntheticCpldStream(uint32_t userCode, size_t records, uint32_t waitCount) {
  // The count must fit the header's 16 bits. For 20 records, words is 1 + 10 / 3 = 4, which uses
  // 19 records, and one zero-length wait before the disable makes up the difference.
  if (records < kMinCpldRecords || records > 0xFFFF) return {};
  // Every further word costs a shift, a compare and a wait.
  const size_t words = 1 + (records - kFixedRecords) / 3;
  StreamWriter w;
  w.Instruction(SimJtagTap::kEnable);
  w.Instruction(SimJtagTap::kErase);
  w.Wait(waitCount);
  w.Instruction(SimJtagTap::kProgram);
  w.ExpectDone(8);
  for (size_t i = 0; i < words; ++i) {
    const bool last = i + 1 == words;
    const uint16_t address = last ? SimJtagTap::kUserCodeAddress : uint16_t(i);
    w.ProgramWord(address, last ? userCode : uint32_t(i * 0x9E3779B1u));
    // The compare during word i confirms word i - 1; the erase was already confirmed by the
    // compare after kProgram.
    if (i > 0) w.ExpectDone(48);
    w.Wait(waitCount);
  }
  while (w.Records() + 3 < records) w.Wait(0);
  // The status shifted out here is captured before the disable acts, so it still shows enabled and
  // confirms the user code word.
  w.Instruction(SimJtagTap::kDisable);
  w.ExpectDone(8);
  w.Instruction(SimJtagTap::kBypass);
  return w.Finish();
}

}  // namespace platform::sim
