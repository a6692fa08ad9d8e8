/*
 * Carries frames between two framer ends in lock step and works out what each receiver would see
 * on its line. A pass first collects the slots both ends transmit, then derives the status of each
 * attached end and hands it the far end's slots. HDLC runs beside this at one octet per frame:
 * queued frames leave through spandsp's transmitter, and received octets come back through its
 * callback as whole frames. The tap deframes one slot per direction on its own and writes the good
 * frames to a file. The recursive mutex lets an end call back into the line while it is being
 * served.
 */
#include "platform/sim_e1line.h"

#include <spandsp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace platform::sim {

namespace {

constexpr size_t kMaxHdlcFrame = 512;
constexpr int64_t kMicro = 1000000;  // one frame of drift, in 1e-6 frames
constexpr uint32_t kLinkTypeLapd = 203;
constexpr uint32_t kDirectionInbound = 1;
constexpr uint32_t kDirectionOutbound = 2;

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}

// One pcapng block: type, length, body padded to 4, length again.
void WriteBlock(std::FILE* file, uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> block;
  // Rounds up to a multiple of 4. A body of 5 octets takes 8, which makes a total of 20 with the
  // type and the two length fields.
  const uint32_t padded = uint32_t((body.size() + 3) & ~size_t(3));
  const uint32_t total = 12 + padded;
  Put32(&block, type);
  Put32(&block, total);
  block.insert(block.end(), body.begin(), body.end());
  block.resize(8 + padded, 0);
  Put32(&block, total);
  std::fwrite(block.data(), 1, block.size(), file);
}

}  // namespace

// ---------------------------------------------------------------------------
// HdlcSlot

struct HdlcSlot::State {
  hdlc_tx_state_t* tx = nullptr;
  hdlc_rx_state_t* rx = nullptr;
};

// Works on the reflected polynomial because HDLC sends the low bit of an octet first. The start
// value of all ones and the final inversion are part of the standard FCS.
uint16_t HdlcFcs(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return uint16_t(~crc);
}

HdlcSlot::HdlcSlot() : state_(new State) {
  ResetTransmitter();
  ResetReceiver();
}

HdlcSlot::~HdlcSlot() {
  if (state_->tx) hdlc_tx_free(state_->tx);
  if (state_->rx) hdlc_rx_free(state_->rx);
}

// The constructor creates the transmitter through here too, hence the null check. Waiting frames
// are dropped and repeating is switched off, so a caller that wants it must call SetRepeat again.
void HdlcSlot::ResetTransmitter() {
  if (state_->tx) hdlc_tx_free(state_->tx);
  state_->tx = hdlc_tx_init(nullptr, false, 1, false, &HdlcSlot::Underflow, this);
  hdlc_tx_set_max_frame_len(state_->tx, kMaxHdlcFrame);
  // Flags first, so that the far receiver finds the opening flag.
  hdlc_tx_flags(state_->tx, 2);
  queue_.clear();
  last_.clear();
  busy_ = false;
  repeat_ = false;
}

void HdlcSlot::ResetReceiver() {
  if (state_->rx) hdlc_rx_free(state_->rx);
  // Bad frames are reported as well, so Deliver is called for them with ok at 0. The handler set
  // by OnFrame survives a reset.
  state_->rx = hdlc_rx_init(nullptr, false, true, 1, &HdlcSlot::Deliver, this);
  hdlc_rx_set_max_frame_len(state_->rx, kMaxHdlcFrame);
}

void HdlcSlot::Send(const uint8_t* frame, size_t length) {
  if (!frame || length == 0 || length > kMaxHdlcFrame) return;
  queue_.emplace_back(frame, frame + length);
}

// spandsp calls this when it has run out of frame data, which lets Feed hand over the next frame.
void HdlcSlot::Underflow(void* self) { static_cast<HdlcSlot*>(self)->busy_ = false; }

void HdlcSlot::Feed() {
  if (busy_) return;
  if (!queue_.empty()) {
    // The frame is kept in last_ after it leaves the queue, because repeating sends it again from
    // there.
    last_ = std::move(queue_.front());
    queue_.pop_front();
  } else if (!repeat_ || last_.empty()) {
    return;
  }
  if (hdlc_tx_frame(state_->tx, last_.data(), last_.size()) == 0) busy_ = true;
}

uint8_t HdlcSlot::NextOctet() {
  // Feeding comes before taking the octet, so a frame queued since the previous octet can start
  // now instead of after another flag.
  Feed();
  const int octet = hdlc_tx_get_byte(state_->tx);
  return octet < 0 ? 0x7E : uint8_t(octet);
}

void HdlcSlot::Deliver(void* self, const uint8_t* frame, int length, int ok) {
  auto* slot = static_cast<HdlcSlot*>(self);
  // Negative lengths are spandsp's status reports (framing found or lost).
  if (length <= 0 || !slot->handler_) return;
  // spandsp hands the frame without its FCS; the receiver of a framer
  // keeps the two octets, so they are put back (inverted when it was bad).
  std::vector<uint8_t> withFcs(frame, frame + length);
  uint16_t fcs = HdlcFcs(frame, size_t(length));
  if (!ok) fcs = uint16_t(~fcs);
  withFcs.push_back(uint8_t(fcs));
  withFcs.push_back(uint8_t(fcs >> 8));
  slot->handler_(withFcs.data(), withFcs.size(), ok != 0);
}

void HdlcSlot::Receive(uint8_t octet) { hdlc_rx_put_byte(state_->rx, octet); }

// ---------------------------------------------------------------------------
// E1Line

E1Line::E1Line() = default;

E1Line::~E1Line() {
  // The pacer's thread must be gone before the tap closes, as a frame it runs may still write to
  // the file.
  Stop();
  StopTap();
}

// Waits for the lock, so once this returns to another thread the line no longer calls the former
// endpoint. An end other than 0 or 1 is ignored.
void E1Line::Attach(unsigned end, E1Endpoint* endpoint) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (end < 2) ends_[end].endpoint = endpoint;
}

void E1Line::SetPlugged(bool plugged) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  plugged_ = plugged;
}

bool E1Line::Plugged() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return plugged_;
}

uint64_t E1Line::Frames() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frames_;
}

void E1Line::InjectAis(unsigned end, bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (end < 2) ends_[end].ais = on;
}

void E1Line::InjectRemoteAlarm(unsigned end, bool on) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (end < 2) ends_[end].remoteAlarm = on;
}

void E1Line::SetClockOffsetPpm(unsigned end, int32_t ppm) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (end < 2) ends_[end].ppm = ppm;
}

// The clock an end really runs on; the caller holds the lock. If end 0 is loop-timed and end 1 has
// its own clock at +30 ppm, both ends yield 30, the difference is 0 and no slip occurs.
int32_t E1Line::EffectiveClock(unsigned end) const {
  const E1Endpoint* self = ends_[end].endpoint;
  const E1Endpoint* far = ends_[end ^ 1].endpoint;
  if (self && self->LoopTimed()) {
    // Both taking the clock from the line: they run together.
    if (!far || far->LoopTimed() || !plugged_) return 0;
    return ends_[end ^ 1].ppm;
  }
  return ends_[end].ppm;
}

// Checks run from the gravest condition down and return at the first that applies, so a lost
// signal hides AIS, and AIS hides a framing mismatch. The end must have an endpoint, which
// RunFramesLocked checks before calling.
E1RxStatus E1Line::StatusAt(unsigned end, bool* hasFrame) {
  E1RxStatus status;
  *hasFrame = false;
  E1Endpoint* self = ends_[end].endpoint;
  E1Endpoint* far = ends_[end ^ 1].endpoint;
  End& rx = ends_[end];
  if (!plugged_ || !far || !far->SendsSignal()) {
    status.lossOfSignal = true;
    // Drift starts from zero when the signal returns.
    rx.phase = 0;
    return status;
  }
  if (ends_[end ^ 1].ais) {
    status.ais = true;
    return status;
  }
  const E1Framing mine = self->Framing();
  const E1Framing theirs = far->Framing();
  // The two E1 framings share basic frame alignment and still pass frames to each other, while SF
  // and ESF do not. Frames that pass therefore have the same slot count at both ends.
  const bool framesAlike = IsT1(mine) == IsT1(theirs) && (!IsT1(mine) || mine == theirs);
  if (!framesAlike) {
    status.lossOfFrame = true;
    return status;
  }
  *hasFrame = true;
  status.noCrc4Multiframe = mine == E1Framing::kE1Crc4 && theirs != E1Framing::kE1Crc4;
  status.remoteAlarm = far->SendsRemoteAlarm() || ends_[end ^ 1].remoteAlarm;
  status.codeViolation = self->Coding() != far->Coding();
  // The receive buffer drifts by the difference of the two clocks.
  const int32_t drift = EffectiveClock(end ^ 1) - EffectiveClock(end);
  // One ppm is one millionth of a frame per frame. With the far clock 50 ppm faster, phase reaches
  // 1000000 after 20000 frames, or 2.5 seconds, and a frame is lost; a slower far clock leads to a
  // repeated frame instead.
  rx.phase += drift;
  if (rx.phase >= kMicro) {
    rx.phase -= kMicro;
    status.slip = -1;
  } else if (rx.phase <= -kMicro) {
    rx.phase += kMicro;
    status.slip = 1;
  }
  return status;
}

void E1Line::RunFrames(uint64_t frames) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RunFramesLocked(frames);
}

void E1Line::Start(std::function<bool()> hold) {
  if (pacer_.Running()) return;
  // Set before the thread starts, because Behind reads it without the lock. A call while the pacer
  // runs leaves the earlier hold in place.
  hold_ = std::move(hold);
  pacer_.Start(this);
}

void E1Line::Stop() { pacer_.Stop(); }

void E1Line::RunFramesLocked(uint64_t frames) {
  uint8_t slots[2][32];
  for (uint64_t n = 0; n < frames; ++n) {
    // Both ends transmit before either receives, so each gets the far end's slots of the same
    // frame. An end without an endpoint leaves all ones.
    for (unsigned end = 0; end < 2; ++end) {
      std::memset(slots[end], 0xFF, sizeof slots[end]);
      if (E1Endpoint* endpoint = ends_[end].endpoint) endpoint->TransmitFrame(slots[end], SlotsOf(endpoint->Framing()));
    }
    for (unsigned end = 0; end < 2; ++end) {
      E1Endpoint* endpoint = ends_[end].endpoint;
      if (!endpoint) continue;
      bool hasFrame = false;
      // End 0 is served first. If its remote alarm follows from what it receives, end 1 sees that
      // alarm in this same frame, while end 0 sees end 1's a frame later.
      const E1RxStatus status = StatusAt(end, &hasFrame);
      const uint8_t* frame = hasFrame ? slots[end ^ 1] : nullptr;
      const size_t count = hasFrame ? SlotsOf(endpoint->Framing()) : 0;
      // The deframer is chosen by the sending end. tapSlot_ is an index into the line's frame, so
      // channel 24 of a T1 line is 23 here.
      if (frame && tap_ && tapSlot_ < count) tapRx_[end ^ 1]->Receive(frame[tapSlot_]);
      endpoint->ReceiveFrame(frame, count, status);
    }
    ++frames_;
  }
}

bool E1Line::Tap(const std::string& path, unsigned slot) {
  // A running tap ends even if the new file cannot be opened.
  StopTap();
  tap_ = std::fopen(path.c_str(), "wb");
  if (!tap_) return false;
  tapSlot_ = slot;
  std::vector<uint8_t> header;
  Put32(&header, 0x1A2B3C4D);
  Put16(&header, 1);
  Put16(&header, 0);
  Put32(&header, 0xFFFFFFFF);  // section length unknown
  Put32(&header, 0xFFFFFFFF);
  WriteBlock(tap_, 0x0A0D0D0A, header);
  std::vector<uint8_t> interface;
  Put16(&interface, uint16_t(kLinkTypeLapd));
  Put16(&interface, 0);
  Put32(&interface, 0);  // no snap length
  WriteBlock(tap_, 1, interface);
  for (unsigned from = 0; from < 2; ++from) {
    tapRx_[from] = std::make_unique<HdlcSlot>();
    tapRx_[from]->OnFrame([this, from](const uint8_t* frame, size_t length, bool good) {
      // Frames with a bad FCS are not LAPD frames; the FCS is not part of one.
      if (good && length > 2) TapFrame(from, frame, length - 2);
    });
  }
  return true;
}

void E1Line::StopTap() {
  if (tap_) std::fclose(tap_);
  tap_ = nullptr;
  tapRx_[0].reset();
  tapRx_[1].reset();
}

void E1Line::TapFrame(unsigned from, const uint8_t* frame, size_t length) {
  if (!tap_) return;
  // Simulated time since the line's first frame, at 125 us a frame; 8000 frames give 1000000.
  // Without a resolution option in the interface block, pcapng readers take timestamps as
  // microseconds.
  const uint64_t micros = frames_ * 125;
  std::vector<uint8_t> body;
  Put32(&body, 0);  // interface
  Put32(&body, uint32_t(micros >> 32));
  Put32(&body, uint32_t(micros));
  Put32(&body, uint32_t(length));
  Put32(&body, uint32_t(length));
  // The fields before the frame take 20 octets, so padding the whole body to 4 also aligns the
  // options that follow the frame.
  body.insert(body.end(), frame, frame + length);
  while (body.size() % 4) body.push_back(0);
  Put16(&body, 2);  // epb_flags
  Put16(&body, 4);
  Put32(&body, from == 0 ? kDirectionOutbound : kDirectionInbound);
  Put16(&body, 0);  // end of options
  Put16(&body, 0);
  WriteBlock(tap_, 6, body);
  std::fflush(tap_);
  // Runs on across taps, since StopTap does not reset it.
  ++tapped_;
}

}  // namespace platform::sim
