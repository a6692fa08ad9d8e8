/*
 * Plays queued keypad digits and repeating tone cadences by handing frequency pairs to an output
 * callback, where 0, 0 means silence. One timer paces everything: `state_` holds what the next
 * expiry has to do, and `Run` dispatches on it. The public calls and `OnTimer` take the driver
 * lock before they touch the ring, the state or the timer; `Run` and its helpers count on it being
 * held.
 */
#include "morvane/adapter/tonesequencer.h"

#include <cstring>

#include "morvane/orlune/lock.h"
#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr char kKeypad[] = "123A456B789C*0#D";
constexpr uint16_t kColumnHz[] = {1209, 1336, 1477, 1633};
constexpr uint16_t kRowHz[] = {697, 770, 852, 941};

// The index is row * 4 + column: '6' gives 6, so column 2 (1477 Hz) and row 1 (770 Hz).
int KeypadIndex(uint8_t character) {
  if (character == 0) return -1;
  const char* found = static_cast<const char*>(std::memchr(kKeypad, character, sizeof(kKeypad) - 1));
  return found ? static_cast<int>(found - kKeypad) : -1;
}

}  // namespace

ToneSequencer::ToneSequencer(Output output, void* context) : output_(output), context_(context) {}

uint16_t ToneSequencer::QueueDigits(uint16_t onMs, uint16_t offMs, const XString& digits) {
  DriverLockGuard lock;
  uint16_t queued = 0;
  for (size_t i = 0; i < digits.Length(); ++i) {
    const int index = KeypadIndex(digits.CharAt(i));
    if (index < 0) continue;
    const uint16_t next = static_cast<uint16_t>((write_ + 1) % kRingSize);
    // One slot stays empty, since equal positions mean an empty ring; it holds at most `kRingSize`
    // - 1 digits.
    if (next == read_) {
      Trace(TRACE_TEXT, "ToneSequencer: ring full, %d digits dropped", unsigned(digits.Length() - i));
      break;
    }
    ring_[write_] = Entry{kColumnHz[index % 4], kRowHz[index / 4], onMs, offMs};
    write_ = next;
    ++queued;
  }
  if (!Busy()) {
    state_ = kTone;
    Run();
  }
  return queued;
}

void ToneSequencer::PlayCadence(uint16_t frequency, const XString& cadence) {
  DriverLockGuard lock;
  cadence_ = cadence;
  cadenceFrequency_ = frequency;
  cadencePosition_ = 0;
  state_ = kCadence;
  Run();
}

void ToneSequencer::Stop() {
  DriverLockGuard lock;
  timer_.Stop();
  read_ = write_ = 0;
  // With the ring empty, another `Run` in this state would only output silence again.
  state_ = kTone;
  cadence_ = XString();
  output_(context_, 0, 0);
}

void ToneSequencer::OnTimer(void* self) {
  ToneSequencer* sequencer = static_cast<ToneSequencer*>(self);
  DriverLockGuard lock;
  sequencer->Run();
}

void ToneSequencer::Run() {
  switch (state_) {
    case kTone:
      RunTone();
      break;
    case kPause:
      RunPause();
      break;
    case kCadence:
      RunCadence();
      break;
  }
}

void ToneSequencer::RunTone() {
  if (read_ == write_) {
    timer_.Stop();
    output_(context_, 0, 0);
    return;
  }
  const Entry& entry = ring_[read_];
  output_(context_, entry.frequency1, entry.frequency2);
  timer_.Start(entry.onMs, this, &ToneSequencer::OnTimer);
  state_ = kPause;
}

void ToneSequencer::RunPause() {
  output_(context_, 0, 0);
  // The pause length must be read before `read_` moves on and gives the slot back to
  // `QueueDigits`.
  timer_.Start(ring_[read_].offMs, this, &ToneSequencer::OnTimer);
  state_ = kTone;
  read_ = static_cast<uint16_t>((read_ + 1) % kRingSize);
}

// Even positions sound, odd ones are silent, in units of 10 ms: bytes 50, 100 give 500 ms of tone,
// then 1000 ms of silence, repeated. An empty cadence skips the loop, and so the modulo by zero,
// and leaves the tone on.
void ToneSequencer::RunCadence() {
  const size_t steps = cadence_.Length();
  // Skip steps of no length; after one whole round of them the cadence
  // takes no time and the tone simply stays on.
  for (size_t tried = 0; tried < steps; ++tried) {
    const uint16_t position = cadencePosition_;
    cadencePosition_ = static_cast<uint16_t>((position + 1) % steps);
    const uint8_t length = cadence_.CharAt(position);
    if (length == 0) continue;
    output_(context_, position % 2 == 0 ? cadenceFrequency_ : 0, 0);
    timer_.Start(uint32_t(length) * 10, this, &ToneSequencer::OnTimer);
    return;
  }
  timer_.Stop();
  output_(context_, cadenceFrequency_, 0);
}

}  // namespace morvane
