/*
 * Simulates an S0 bus frame by frame: a frame clocks the attached chips, steps layer 1 by what the
 * ends hear, carries two D bits each way and exchanges the B octets. Calls on an end change its
 * state or queue D frames, which RunFrameLocked turns into signals and bits, with results handed
 * back through S0Client. A queued frame stays at the head until its last bit has left, so an
 * interrupted one is sent again from its start. One recursive mutex covers all this and is held
 * during the client callbacks, which may therefore call back into their end.
 */
#include "platform/sim_s0bus.h"

#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace platform::sim {

namespace {

// Frames a new signal must last before an end acts on it, and frames of
// silence (INFO 0) that count as a lost signal.
constexpr uint32_t kDetectFrames = 4;
constexpr uint32_t kLossFrames = 8;
// The network side leaves G4 for G1 at the latest after 25 ms.
constexpr uint32_t kG4Frames = 200;
// Ones on the echo channel before a terminal may start a frame, normally
// and right after a frame of its own.
constexpr uint32_t kNormalPriority = 8;
constexpr uint32_t kLowerPriority = 9;
// The longest a frame on the wire may be (larger frames are cut there).
constexpr size_t kMaxFrame = 1024;

// The frame as bits on the wire, opening flag to closing flag, made by the
// HDLC codec of spandsp (the first bit first).
std::vector<uint8_t> FrameBits(const uint8_t* data, size_t length) {
  std::vector<uint8_t> bits;
  // Without a codec the result is empty; Begin then reports false and leaves the frame queued.
  hdlc_tx_state_t* tx = hdlc_tx_init(nullptr, false, 1, false, nullptr, nullptr);
  if (!tx) return bits;
  hdlc_tx_set_max_frame_len(tx, kMaxFrame);
  hdlc_tx_flags(tx, 1);
  hdlc_tx_frame(tx, data, std::min(length, kMaxFrame));
  hdlc_tx_frame(tx, nullptr, 0);  // ends the transmission after the frame
  // The codec's negative answer ends the loop; the bound only stops a runaway. Its 16384 bits
  // suffice for the longest frame: 1024 octets are 8192 bits, stuffing adds at most one in five
  // (about 1640), and the flags and check sequence a few dozen.
  for (size_t guard = 0; guard < kMaxFrame * 16; ++guard) {
    const int bit = hdlc_tx_get_bit(tx);
    if (bit < 0) break;
    bits.push_back(uint8_t(bit));
  }
  hdlc_tx_free(tx);
  return bits;
}

// Low byte first whatever the host's order; the byte-order field of the section block is written
// the same way, so a reader takes the file as little-endian.
void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}
// The total length stands before and after the body and counts the 12 bytes of type and lengths,
// so a 16-byte body gives 28. The body must already be a multiple of four bytes, as nothing is
// padded here. The flush hands each block to the system at once, so the file can be read while the
// bus still runs.
void WritePcapBlock(std::FILE* file, uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block;
  const uint32_t total = uint32_t(12 + body.size());
  Put32(&block, type);
  Put32(&block, total);
  block.insert(block.end(), body.begin(), body.end());
  Put32(&block, total);
  std::fwrite(block.data(), 1, block.size(), file);
  std::fflush(file);
}

}  // namespace

// Every S0Bus refers to this one mutex, so separate buses also exclude each other. It has to be
// recursive: a client called with it held may call S0End methods, which lock it again.
std::recursive_mutex& S0SimMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// The D-channel side of an end: its receiver, its queue and the frame it
// has on the wire.
struct S0End::Bits {
  S0End* owner = nullptr;
  hdlc_rx_state_t* rx = nullptr;
  std::deque<std::vector<uint8_t>> queue;
  std::vector<uint8_t> wire;  // the bits of the head frame
  size_t position = 0;
  bool sending = false;
  uint32_t ones = 0;
  uint32_t needed = kNormalPriority;

  static void OnFrame(void* user, const uint8_t* data, int length, int ok) {
    if (length < 0) return;  // a status report of the receiver, no frame
    auto* self = static_cast<Bits*>(user);
    S0End* end = self->owner;
    // Upstream frames are recorded where the network side receives them, downstream ones where it
    // sends them. Recording in the terminals' receivers too would repeat a downstream frame once
    // per terminal.
    if (ok && end->role_ == S0Role::kNetwork) end->bus_->CaptureLocked(data, size_t(length), true);
    end->client_->OnS0Frame(data, size_t(length), ok != 0);
  }

  // The next bit this end puts on the D channel; 1 while it sends nothing.
  uint8_t NextBit() const { return sending ? wire[position] : 1; }
  // The frame stays in the queue and goes out again from its first bit. Clearing the count makes a
  // terminal wait for a full run of ones before it retries.
  void Abort() {
    sending = false;
    position = 0;
    ones = 0;
  }
  // Encodes the head frame but leaves it queued until it is through. Starting also ends the lower
  // priority, so a retry after a collision needs 8 ones again, not 9.
  bool Begin() {
    if (queue.empty()) return false;
    wire = FrameBits(queue.front().data(), queue.front().size());
    position = 0;
    sending = !wire.empty();
    needed = kNormalPriority;
    return sending;
  }
};

S0End::S0End(S0Bus* bus, S0Role role, S0Client* client)
    : bus_(bus), role_(role), client_(client), bits_(std::make_unique<Bits>()) {
  bits_->owner = this;
  // The receiver is told to report frames with a failed check as well; otherwise OnS0Frame would
  // not be called with good false.
  bits_->rx = hdlc_rx_init(nullptr, false, true, 1, &Bits::OnFrame, bits_.get());
  hdlc_rx_set_max_frame_len(bits_->rx, kMaxFrame);
}

S0End::~S0End() {
  if (bits_->rx) hdlc_rx_free(bits_->rx);
}

S0Role S0End::Role() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return role_;
}

// Claims or gives up the bus's network place before the role changes. The role must be set before
// EnterLocked, which judges by it whether the new state is an active one. A running terminal thus
// lands in G1, a running network side in F3, and a held end in 0.
bool S0End::SetRole(S0Role role) {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  if (role == role_) return true;
  if (role == S0Role::kNetwork) {
    if (bus_->network_ && bus_->network_ != this) return false;
    bus_->network_ = this;
  } else if (bus_->network_ == this) {
    bus_->network_ = nullptr;
  }
  role_ = role;
  bits_->Abort();
  activateWanted_ = false;
  // Out of reset the end starts over in the deactivated state of its side.
  bus_->EnterLocked(this, held_ ? 0 : (role == S0Role::kNetwork ? 1 : 3));
  return true;
}

uint8_t S0End::State() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return state_;
}

// A held end takes the given number but sends INFO 0 and is not moved by layer 1 until Release,
// even when the number is that of an active state.
void S0End::Load(uint8_t state) {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  held_ = true;
  activateWanted_ = false;
  bus_->EnterLocked(this, state);
}

// An end loaded with a state other than 0 goes on from there; only one in reset is put into G1 or
// F3.
void S0End::Release() {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  if (!held_) return;
  held_ = false;
  if (state_ == 0) bus_->EnterLocked(this, role_ == S0Role::kNetwork ? 1 : 3);
}

// Has an effect only from G1, G4 or F3; in other states the request is dropped, not remembered.
// The new state alone changes the signal: F4 sends INFO 1, G2 sends INFO 2.
void S0End::Activate() {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  if (held_) return;
  if (role_ == S0Role::kNetwork) {
    if (state_ == 1 || state_ == 4) bus_->EnterLocked(this, 2);
  } else if (state_ == 3) {
    bus_->EnterLocked(this, 4);
  }
}

// G4 sends INFO 0, so the terminals lose the signal and fall back by themselves; the network side
// reaches G1 later, in StepLayer1Locked.
void S0End::Deactivate() {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  if (held_) return;
  if (role_ == S0Role::kNetwork) {
    if (state_ == 2 || state_ == 3) bus_->EnterLocked(this, 4);
  } else if (state_ == 4) {
    // A terminal can only take back its own request.
    bus_->EnterLocked(this, 3);
  }
}

void S0End::AllowG2ToG3(bool allow) {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  allowG2G3_ = allow;
}

// Copies the frame and accepts it in any state; it waits until the end is active and its turn on
// the wire comes.
void S0End::SendFrame(const uint8_t* data, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  bits_->queue.emplace_back(data, data + std::min(length, kMaxFrame));
}

size_t S0End::FramesQueued() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return bits_->queue.size();
}

// The layer 1 state is left alone: the end hears INFO 0 from the next frame on and gives up its
// state after the usual loss time.
void S0End::Plug(bool connected) {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  plugged_ = connected;
  // A frame cut off by the pulled cable is not continued when it is back.
  if (!connected) bits_->Abort();
}

bool S0End::Plugged() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return plugged_;
}

S0Info S0End::Sending() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return bus_->SignalOfLocked(this);
}

S0Info S0End::Hearing() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return bus_->HeardByLocked(this);
}

uint64_t S0End::Collisions() const {
  std::lock_guard<std::recursive_mutex> lock(bus_->mutex_);
  return collisions_;
}

// ---------------------------------------------------------------------------

S0Bus::S0Bus() = default;

S0Bus::~S0Bus() {
  Stop();
  StopCapture();
}

// Returns null for a second network side. A new end starts in reset, so it stays silent until
// Release. Ends without a client share one that ignores its calls.
S0End* S0Bus::AddEnd(S0Role role, S0Client* client) {
  static S0Client nobody;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (role == S0Role::kNetwork && network_) return nullptr;
  ends_.push_back(std::unique_ptr<S0End>(new S0End(this, role, client ? client : &nobody)));
  S0End* end = ends_.back().get();
  if (role == S0Role::kNetwork) network_ = end;
  return end;
}

uint64_t S0Bus::Frames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frames_;
}

bool S0Bus::Running() const { return pacer_.Running(); }

void S0Bus::RunFrames(uint32_t frames) { RunPacedFrames(frames); }

void S0Bus::RunPacedFrames(uint64_t frames) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (uint64_t i = 0; i < frames; ++i) RunFrameLocked();
}

// While the pacer runs, a second call changes nothing, its hold included. The hold is stored
// before the thread starts because Behind reads it without the lock.
void S0Bus::Start(std::function<bool()> hold) {
  if (pacer_.Running()) return;
  hold_ = std::move(hold);
  pacer_.Start(this);
}

void S0Bus::Stop() { pacer_.Stop(); }

bool S0Bus::AnyEndWaitingLocked() const {
  for (const auto& end : ends_) {
    if (end->client_->S0Waiting()) return true;
  }
  return false;
}

// The inner scope gives the lock back before the host's hold is asked, so that function may take
// locks of its own without an order against the bus's.
bool S0Bus::Behind() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (AnyEndWaitingLocked()) return true;
  }
  return hold_ && hold_();
}

S0Info S0Bus::SignalOfLocked(const S0End* end) const {
  if (!end->plugged_ || end->held_) return S0Info::kInfo0;
  if (end->role_ == S0Role::kNetwork) {
    if (end->state_ == 2) return S0Info::kInfo2;
    if (end->state_ == 3) return S0Info::kInfo4;
    return S0Info::kInfo0;
  }
  if (end->state_ == 4) return S0Info::kInfo1;
  if (end->state_ == 6 || end->state_ == 7) return S0Info::kInfo3;
  return S0Info::kInfo0;
}

S0Info S0Bus::HeardByLocked(const S0End* end) const {
  if (!end->plugged_) return S0Info::kInfo0;
  if (end->role_ == S0Role::kTerminal) return network_ ? SignalOfLocked(network_) : S0Info::kInfo0;
  // The terminals' signals overlap on the wire; the strongest is heard.
  S0Info heard = S0Info::kInfo0;
  // The maximum relies on the enumerators' order: with one terminal in F4 (INFO 1) and another in
  // F7 (INFO 3), the network side hears INFO 3.
  for (const auto& other : ends_) {
    if (other->role_ != S0Role::kTerminal) continue;
    heard = std::max(heard, SignalOfLocked(other.get()));
  }
  return heard;
}

// Entering the current state again reports nothing. Leaving the active state stops a frame on the
// wire, which remains queued. The client is told last, so it sees the finished change and may
// command the end from the callback.
void S0Bus::EnterLocked(S0End* end, uint8_t state) {
  if (end->state_ == state) return;
  end->state_ = state;
  end->stateFrames_ = 0;
  const bool active = end->role_ == S0Role::kNetwork ? state == 3 : state == 7;
  if (!active && end->bits_->sending) end->bits_->Abort();
  if (state == 2 || state == 6 || state == 7) end->activateWanted_ = false;
  end->client_->OnS0State(state);
}

// Ends are stepped in turn, so a later one already hears the signal an earlier one changed to in
// this frame. The signal is timed even while the end is held. A new signal counts 1 at once and is
// acted on in its fourth frame, 500 us; silence takes eight, 1 ms.
void S0Bus::StepLayer1Locked(S0End* end) {
  const S0Info heard = HeardByLocked(end);
  if (heard == end->heard_) {
    ++end->heardFrames_;
  } else {
    end->heard_ = heard;
    end->heardFrames_ = 1;
  }
  ++end->stateFrames_;
  if (end->held_) return;
  const bool steady = end->heardFrames_ >= kDetectFrames;
  const bool silent = heard == S0Info::kInfo0 && end->heardFrames_ >= kLossFrames;
  if (end->role_ == S0Role::kNetwork) {
    switch (end->state_) {
      case 1:
        if (steady && (heard == S0Info::kInfo1 || heard == S0Info::kInfo3)) EnterLocked(end, 2);
        break;
      case 2:
        // Tested again each frame, so leave given late takes effect at the next step while INFO 3
        // lasts.
        if (steady && heard == S0Info::kInfo3 && end->allowG2G3_) EnterLocked(end, 3);
        break;
      case 3:
        // A lost terminal sends G3 back to G2, not G1: the network side goes on offering INFO 2
        // and can resume without a new request.
        if (silent) EnterLocked(end, 2);
        break;
      case 4:
        // Silence is counted from when it began, perhaps before G4 was entered. The 200 frames end
        // G4 even if a terminal keeps sending.
        if (silent || end->stateFrames_ >= kG4Frames) EnterLocked(end, 1);
        break;
      default:
        break;
    }
    return;
  }
  switch (end->state_) {
    case 3:
    case 4:
      if (steady && heard == S0Info::kInfo2) EnterLocked(end, 6);
      else if (steady && heard == S0Info::kInfo4) EnterLocked(end, 7);
      break;
    case 6:
      if (steady && heard == S0Info::kInfo4) EnterLocked(end, 7);
      else if (silent) EnterLocked(end, 3);
      break;
    case 7:
      if (steady && heard == S0Info::kInfo2) EnterLocked(end, 6);
      else if (silent) EnterLocked(end, 8);
      break;
    // On arrival from F7 the silence has already lasted 8 frames, so silence alone would end F8 at
    // the next step. The test on the state's own frames keeps the end here for another 8, in which
    // a returning signal can restore it.
    case 8:
      if (steady && heard == S0Info::kInfo4) EnterLocked(end, 7);
      else if (steady && heard == S0Info::kInfo2) EnterLocked(end, 6);
      else if (silent && end->stateFrames_ >= kLossFrames) EnterLocked(end, 3);
      break;
    default:
      break;
  }
}

// Runs the frame's two D bits one after the other. For each, all terminals' bits are joined before
// any terminal moves on, because each has to compare its own bit with the joined result.
void S0Bus::RunDChannelLocked() {
  S0End* nt = network_;
  const bool ntActive = nt && nt->plugged_ && !nt->held_ && nt->state_ == 3;
  for (int bit = 0; bit < 2; ++bit) {
    // Upstream: the active terminals' bits meet as a wired AND.
    uint8_t wire = 1;
    for (const auto& end : ends_) {
      if (end->role_ != S0Role::kTerminal || !end->plugged_ || end->held_ || end->state_ != 7) continue;
      wire &= end->bits_->NextBit();
    }
    if (ntActive) hdlc_rx_put_bit(nt->bits_->rx, wire);
    // The echo channel carries back what the network side heard.
    const uint8_t echo = ntActive ? wire : 1;
    for (const auto& end : ends_) {
      if (end->role_ != S0Role::kTerminal || !end->plugged_ || end->held_ || end->state_ != 7) continue;
      S0End::Bits& bits = *end->bits_;
      if (bits.sending) {
        // If one terminal sends 1 and another 0, the echo is 0: the first stops, the second
        // notices nothing and its frame goes on intact. With no active network side the echo is 1,
        // so the first 0 sent stops the frame.
        if (echo != bits.wire[bits.position]) {
          bits.Abort();
          ++end->collisions_;
          continue;
        }
        if (++bits.position == bits.wire.size()) {
          // The sending state is cleared before the callback, so the client can queue its next
          // frame from there.
          bits.sending = false;
          bits.position = 0;
          bits.ones = 0;
          bits.needed = kLowerPriority;
          bits.queue.pop_front();
          end->client_->OnS0FrameSent();
        }
        continue;
      }
      // Stuffing keeps 8 ones from occurring inside a frame, so such a run means a free channel.
      // After a frame its sender needs 9: a waiting terminal starts after 8, and the 0 that opens
      // its flag resets the sender's count at the ninth bit.
      bits.ones = echo ? bits.ones + 1 : 0;
      if (ntActive && bits.ones >= bits.needed) bits.Begin();
    }
    // Downstream: the network side sends without contention.
    uint8_t down = 1;
    if (ntActive) {
      S0End::Bits& bits = *nt->bits_;
      // A frame begun here sends its first bit in this same bit time, while a terminal's waits for
      // the next.
      if (!bits.sending) bits.Begin();
      if (bits.sending) {
        down = bits.wire[bits.position];
        if (++bits.position == bits.wire.size()) {
          // Must come before the pop, as it reads the frame from the queue.
          CaptureLocked(bits.queue.front().data(), bits.queue.front().size(), false);
          bits.sending = false;
          bits.position = 0;
          bits.queue.pop_front();
          nt->client_->OnS0FrameSent();
        }
      }
    }
    for (const auto& end : ends_) {
      if (end->role_ != S0Role::kTerminal || !end->plugged_ || end->held_ || end->state_ != 7) continue;
      hdlc_rx_put_bit(end->bits_->rx, ntActive ? down : 1);
    }
  }
}

// The tick comes first so that what a client asks of its end there already counts in this frame's
// layer 1 step and D bits.
void S0Bus::RunFrameLocked() {
  ++frames_;
  for (const auto& end : ends_) end->client_->OnS0Tick();
  for (const auto& end : ends_) StepLayer1Locked(end.get());
  RunDChannelLocked();
  // B channels: the network side's octets reach every terminal in the same
  // frame; the terminals' octets meet as a wired AND and reach the network
  // side with the next frame.
  const uint8_t idle[2] = {0xFF, 0xFF};
  uint8_t down[2] = {0xFF, 0xFF};
  const bool ntActive = network_ && network_->plugged_ && !network_->held_ && network_->state_ == 3;
  // The network side fills `down` before the terminals are served below, and gets the octets they
  // sent one frame earlier.
  if (ntActive) network_->client_->OnS0Octets(down, lastUp_);
  uint8_t up[2] = {0xFF, 0xFF};
  for (const auto& end : ends_) {
    if (end->role_ != S0Role::kTerminal || !end->plugged_ || end->held_ || end->state_ != 7) continue;
    uint8_t tx[2] = {0xFF, 0xFF};
    end->client_->OnS0Octets(tx, ntActive ? down : idle);
    // A terminal that leaves 0xFF does not disturb the others, but two that use one channel spoil
    // each other: 0xF0 and 0x3C arrive as 0x30.
    up[0] &= tx[0];
    up[1] &= tx[1];
  }
  lastUp_[0] = up[0];
  lastUp_[1] = up[1];
}

// A capture already running is closed first, even if the new file then cannot be opened. The
// counter restarts only on success.
bool S0Bus::Capture(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capture_) std::fclose(capture_);
  capture_ = std::fopen(path.c_str(), "wb");
  if (!capture_) return false;
  captured_ = 0;
  std::vector<uint8_t> section;
  Put32(&section, 0x1A2B3C4D);
  Put16(&section, 1);
  Put16(&section, 0);
  // The two all-ones words leave the section's length open, so blocks can be appended without
  // going back to the header.
  Put32(&section, 0xFFFFFFFF);
  Put32(&section, 0xFFFFFFFF);
  WritePcapBlock(capture_, 0x0A0D0D0A, section);
  std::vector<uint8_t> interface;
  Put16(&interface, 203);  // LAPD
  Put16(&interface, 0);
  Put32(&interface, 0);
  WritePcapBlock(capture_, 1, interface);
  return true;
}

void S0Bus::StopCapture() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capture_) std::fclose(capture_);
  capture_ = nullptr;
}

uint64_t S0Bus::CapturedFrames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return captured_;
}

void S0Bus::CaptureLocked(const uint8_t* data, size_t length, bool upstream) {
  if (!capture_) return;
  ++captured_;
  // Times are those of the simulated line, not of the host: frame 8000 is stamped 1000000 us,
  // however long it took to run.
  const uint64_t microseconds = frames_ * 125;
  std::vector<uint8_t> block;
  Put32(&block, 0);  // interface 0
  Put32(&block, uint32_t(microseconds >> 32));
  Put32(&block, uint32_t(microseconds));
  Put32(&block, uint32_t(length));
  Put32(&block, uint32_t(length));
  // Zeros fill the data up to four bytes, while the length fields keep the true size. For 5 octets
  // the body grows from 25 to 28, the options add 12, and the block comes to 52 bytes.
  block.insert(block.end(), data, data + length);
  while (block.size() % 4) block.push_back(0);
  // Direction as the LAPD dissector reads it: user to network is outbound.
  Put16(&block, 2);  // epb_flags
  Put16(&block, 4);
  Put32(&block, upstream ? 2 : 1);
  Put32(&block, 0);  // end of options
  WritePcapBlock(capture_, 6, block);
}

}  // namespace platform::sim
