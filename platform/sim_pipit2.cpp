/*
 * Models a USB adapter with one S0 bus end, passing B octets and D frames between USB packets and
 * the line. Register writes and finished D frames from the USB side only join queues; the next bus
 * tick, which already holds the line's lock, hands them to the end. Octets and frames from the
 * line wait in queues until an IN packet collects them. Both sides share the state under one
 * mutex, taken after the line's lock. A lead counter, raised by ticks and lowered by IN packets,
 * tells when the line has to wait.
 */
#include "platform/sim_pipit2.h"

#include <algorithm>

#include "platform/sim_e1line.h"

namespace platform::sim {

namespace {

constexpr uint8_t kRegReset = 0x14;
constexpr uint8_t kRegCommand = 0x30;
constexpr uint8_t kRegChannels = 0x31;
constexpr uint8_t kRegSide = 0x32;
// The end of a D frame is flagged by different bits: kFrameEnd in the heads the host sends,
// kFrameMark in those it receives.
constexpr uint8_t kFrameEnd = 0x10;
constexpr uint8_t kFrameMark = 0x80;
// One IN packet a millisecond stands for 8 frames of the line.
constexpr int64_t kFramesPerPacket = 8;
// The line waits once it has run this far ahead of the USB side; the USB
// side's own lead is not kept beyond this either.
constexpr int64_t kMostLeadFrames = 24;
// No IN packet for this many bus frames: the USB side has stopped and the
// line runs on by itself.
constexpr int32_t kQuietFrames = 20;

}  // namespace

SimPipit2::SimPipit2() = default;

SimPipit2::~SimPipit2() = default;

// The end is made and loaded outside the model's lock: the line's lock
// comes first.
void SimPipit2::Connect(S0Bus* bus) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Once an end is set, a further call changes nothing; a null bus makes the model own a private
    // one.
    if (end_) return;
    if (!bus) {
      ownBus_ = std::make_unique<S0Bus>();
      bus = ownBus_.get();
    }
  }
  S0End* end = bus->AddEnd(S0Role::kTerminal, this);
  if (end) end->Load(0);
  // Published only after loading, so ticks that arrive earlier find no end and leave the queued
  // work untouched.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  end_ = end;
}

S0End* SimPipit2::End() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return end_;
}

// Also makes the device the frame counter, so a different counter has to be set with CountFramesOn
// after this call.
void SimPipit2::SetDevice(SimUsbDevice* device) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  device_ = device;
  frames_ = device;
}

void SimPipit2::CountFramesOn(const UsbFrameCounter* frames) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  frames_ = frames;
}

// The caller holds mutex_. With the last IN packet at frame 100, frame 120 is not yet quiet and
// frame 121 is. Without a counter the USB side never counts as quiet.
bool SimPipit2::QuietLocked() const {
  return frames_ && int32_t(frames_->FrameNumber() - lastInFrame_) > kQuietFrames;
}

std::vector<uint8_t> SimPipit2::ConfigurationDescriptor() {
  std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
  d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 0xFF, 0, 0, 0});
  d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 2, 0xFF, 0, 0, 0});
  for (const uint8_t address : {kDataIn, kDataOut})
    d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, 1, uint8_t(kPacket), uint8_t(kPacket >> 8), 1});
  // The total length is known only now: 9 + 9 + 9 + 7 + 7 = 41 bytes, written low byte first.
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

// No request uses a data stage: the register number comes in index and its value in the low byte
// of value. An IN request gets zero bytes back.
USBD_STATUS SimPipit2::VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t*,
                                     uint32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (in && length) *length = 0;
  switch (request) {
    case 0:
      WriteRegister(uint8_t(index), uint8_t(value));
      break;
    case 2:
      leds_ = uint8_t(value & 3);
      break;
    case 3:
      ++dspStarts_;
      break;
    default:
      return USBD_STATUS_STALL_PID;
  }
  return USBD_STATUS_SUCCESS;
}

void SimPipit2::WriteRegister(uint8_t reg, uint8_t value) {
  if (reg == kRegChannels) {
    for (int b = 0; b < 2; ++b) {
      // Only a channel going from on to off is emptied, so the old register value must still be in
      // place here. Writing 1 over 3 clears channel 1 and leaves channel 0 playing.
      if (!(registers_[reg] & (1u << b)) || (value & (1u << b))) continue;
      // Switched off: the channel's FIFOs start empty at its next call.
      txB_[b].clear();
      rxB_[b].clear();
      lastTxB_[b] = 0xFF;
      playing_[b] = false;
    }
  }
  registers_[reg] = value;
  if (reg == kRegReset && (value & 1)) {
    // The controller's FIFO goes with its reset.
    txFrame_.clear();
    framesToSend_.clear();
  }
  // Calling the end from here would take the line's lock after the model's, the wrong way round,
  // so the write waits for the next tick.
  if (reg == kRegReset || reg == kRegSide || reg == kRegCommand) endWrites_.emplace_back(reg, value);
}

void SimPipit2::ApplyToEnd(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kRegReset:
      if (value & 1) end_->Load(0);
      break;
    case kRegSide:
      end_->SetRole((value & 1) ? S0Role::kNetwork : S0Role::kTerminal);
      break;
    case kRegCommand:
      // Other command values are stored in the register but do nothing to the end.
      if (value == 0x00) end_->Release();
      if (value == 0x60) end_->Activate();
      if (value == 0x40) end_->Deactivate();
      break;
    default:
      break;
  }
}

// Each bus frame, with the line's lock held: the end does what the USB side
// asked of it since the last one.
void SimPipit2::OnS0Tick() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Stops rising at 33, so a long silence builds up no unbounded debt; counting begins with the
  // first IN packet.
  if (started_ && lead_ <= kMostLeadFrames + kFramesPerPacket) ++lead_;
  if (!end_) return;
  // Register writes go before frames, so an activation queued along with a frame reaches the end
  // first.
  while (!endWrites_.empty()) {
    const auto [reg, value] = endWrites_.front();
    endWrites_.pop_front();
    ApplyToEnd(reg, value);
  }
  while (!framesToSend_.empty()) {
    end_->SendFrame(framesToSend_.front().data(), framesToSend_.front().size());
    framesToSend_.pop_front();
  }
}

// A packet holds three sections, B1, B2 and D, each a head byte with its count in the low four
// bits and then the bytes. A head of 0x12 in the D section means two bytes that end a frame. When
// a packet breaks off, the sections already read stay taken.
USBD_STATUS SimPipit2::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (endpoint != kDataOut) return USBD_STATUS_SUCCESS;
  ++outPackets_;
  uint32_t at = 0;
  for (int section = 0; section < 3; ++section) {
    if (at >= length) {
      ++brokenOut_;
      return USBD_STATUS_SUCCESS;
    }
    const uint8_t head = data[at];
    const uint32_t count = std::min<uint32_t>(head & 0x0F, kMaxSection);
    if (at + 1 + count > length) {
      ++brokenOut_;
      return USBD_STATUS_SUCCESS;
    }
    const uint8_t* bytes = data + at + 1;
    if (section < 2) {
      // A channel that is off has no FIFO to take its octets.
      std::deque<uint8_t>& queue = txB_[section];
      if (registers_[kRegChannels] & (1u << section)) queue.insert(queue.end(), bytes, bytes + count);
      while (queue.size() > kBQueue) queue.pop_front();
    } else {
      txFrame_.insert(txFrame_.end(), bytes, bytes + count);
      // Without the end flag the bytes stay in txFrame_ and the next packet continues the frame.
      // An end flag with nothing gathered sends no empty frame.
      if ((head & kFrameEnd) && !txFrame_.empty()) {
        framesToSend_.push_back(std::move(txFrame_));
        txFrame_.clear();
      }
    }
    at += 1 + count;
  }
  return USBD_STATUS_SUCCESS;
}

bool SimPipit2::In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *length = 0;
  // Five bytes are the smallest full packet: state, a zero byte and three section heads.
  if (endpoint != kDataIn || capacity < 5) return false;
  ++inPackets_;
  const bool resumed = !started_ || QuietLocked();
  // Each packet pays for 8 frames: a lead of 25 drops to 17. The floor of -24 limits the credit of
  // a host that polls too fast, and a first or resumed poll starts again from 0.
  lead_ = resumed ? 0 : std::max(lead_ - kFramesPerPacket, -kMostLeadFrames);
  started_ = true;
  lastInFrame_ = frames_ ? frames_->FrameNumber() : 0;
  uint8_t packet[kPacket];
  uint32_t n = 0;
  packet[n++] = uint8_t((state_ & 0x0F) << 4);
  packet[n++] = 0;
  for (int b = 0; b < 2; ++b) {
    std::deque<uint8_t>& queue = rxB_[b];
    const uint32_t count = uint32_t(std::min<size_t>(queue.size(), kMaxSection));
    packet[n++] = uint8_t(count);
    for (uint32_t i = 0; i < count; ++i) {
      packet[n++] = queue.front();
      queue.pop_front();
    }
  }
  uint8_t head = 0;
  uint32_t count = 0;
  // The D head's place is kept free, since its count and end mark are known only after the copy.
  const uint32_t dAt = n++;
  if (!rxFrames_.empty()) {
    const std::vector<uint8_t>& frame = rxFrames_.front();
    count = uint32_t(std::min<size_t>(frame.size() - rxAt_, kMaxSection));
    std::copy_n(frame.begin() + long(rxAt_), count, packet + n);
    n += count;
    rxAt_ += count;
    // A frame longer than kMaxSection spans several packets, with rxAt_ keeping the place; only
    // its last piece carries the mark.
    if (rxAt_ >= frame.size()) {
      head = kFrameMark;
      rxFrames_.pop_front();
      rxAt_ = 0;
    }
  }
  packet[dAt] = uint8_t(head | count);
  // The queues have already been drained, so the bytes cut off here are lost to the host, not sent
  // later.
  if (cutCount_ > 0) {
    --cutCount_;
    n = std::min(n, cutLength_);
  }
  n = std::min(n, capacity);
  std::copy_n(packet, n, data);
  *length = n;
  return true;
}

void SimPipit2::OnS0State(uint8_t state) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  state_ = state;
}

void SimPipit2::OnS0Frame(const uint8_t* data, size_t length, bool good) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<uint8_t> frame(data, data + length);
  // A frame the wire found bad reaches the driver with a check that fails.
  const uint16_t fcs = uint16_t(HdlcFcs(data, length) ^ (good ? 0 : 1));
  // The check follows the data low byte first: 0x1234 is appended as 0x34, 0x12.
  frame.push_back(uint8_t(fcs));
  frame.push_back(uint8_t(fcs >> 8));
  rxFrames_.push_back(std::move(frame));
}

void SimPipit2::OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (int b = 0; b < 2; ++b) {
    if (!(registers_[kRegChannels] & (1u << b))) continue;
    std::deque<uint8_t>& out = txB_[b];
    // Playing starts only once kStartLevel octets are waiting, a cushion against uneven packet
    // arrival. After running dry, the last octet is repeated until that level is reached again.
    if (!playing_[b] && out.size() >= kStartLevel) playing_[b] = true;
    if (playing_[b] && out.empty()) playing_[b] = false;  // ran dry: fill up again
    if (playing_[b]) {
      lastTxB_[b] = out.front();
      out.pop_front();
    }
    tx[b] = lastTxB_[b];
    std::deque<uint8_t>& in = rxB_[b];
    in.push_back(rx[b]);
    while (in.size() > kBQueue) in.pop_front();
  }
}

// With a lead of 25 or more the line waits for the next IN packet, but not for a host that went
// quiet, never started or was unplugged.
bool SimPipit2::HoldsLine() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return !unplugged_ && started_ && lead_ > kMostLeadFrames && !QuietLocked();
}

void SimPipit2::CutNextPackets(uint32_t count, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  cutCount_ = count;
  cutLength_ = length;
}

// The flag is set first, so the line stops waiting for this host; the calls come after the lock is
// released, as the end's side may need the line's lock.
void SimPipit2::Unplug() {
  SimUsbDevice* device = nullptr;
  S0End* end = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    device = device_;
    end = end_;
    unplugged_ = true;
  }
  if (end) end->Plug(false);
  if (device) device->Unplug();
}

void SimPipit2::Stall(uint8_t endpoint) {
  SimUsbDevice* device = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    device = device_;
  }
  if (device) device->Stall(endpoint);
}

// Gives the value last written, even if the end has not acted on it yet.
uint8_t SimPipit2::Register(uint8_t reg) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return registers_[reg];
}

uint8_t SimPipit2::Leds() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return leds_;
}

uint32_t SimPipit2::DspStarts() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return dspStarts_;
}

uint64_t SimPipit2::InPackets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return inPackets_;
}

uint64_t SimPipit2::OutPackets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return outPackets_;
}

// These packets are counted in OutPackets as well.
uint64_t SimPipit2::BrokenOutPackets() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return brokenOut_;
}

}  // namespace platform::sim
