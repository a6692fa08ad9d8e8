#include "platform/sim_pipit.h"

#include <spandsp.h>

#include <algorithm>

namespace platform::sim {

namespace {

constexpr size_t kMaxLineFrame = 1024;
constexpr size_t kMaxLineQueue = 64;
constexpr uint32_t kIdleFrame = 0xFFu | 0xFFu << 8 | 0xFFu << 16;

uint8_t Reverse(uint8_t v) {
  v = uint8_t((v & 0xF0) >> 4 | (v & 0x0F) << 4);
  v = uint8_t((v & 0xCC) >> 2 | (v & 0x33) << 2);
  return uint8_t((v & 0xAA) >> 1 | (v & 0x55) << 1);
}

}  // namespace

SimPipit::SimPipit() {
  rx_ = hdlc_rx_init(nullptr, false, true, 1, &SimPipit::OnHdlcFrame, this);
  if (rx_) hdlc_rx_set_max_frame_len(rx_, kMaxLineFrame);
  tx_ = hdlc_tx_init(nullptr, false, 1, false, nullptr, nullptr);
  if (tx_) hdlc_tx_set_max_frame_len(tx_, kMaxLineFrame);
}

SimPipit::~SimPipit() {
  if (rx_) hdlc_rx_free(rx_);
  if (tx_) hdlc_tx_free(tx_);
}

void SimPipit::Connect(S0Bus* bus) {
  S0End* end = bus->AddEnd(S0Role::kTerminal, this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  end_ = end;
}

std::vector<uint8_t> SimPipit::DeviceDescriptor() {
  return {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x01, 0xFF, 0, 0, 8, 0xE6, 0x06, 0x24, 0x00, 0x00, 0x01, 0, 0, 0, 1};
}

// Alternates 0-2 carry no endpoints; alternate 3 the three the driver uses.
std::vector<uint8_t> SimPipit::ConfigurationDescriptor() {
  std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
  for (uint8_t alternate = 0; alternate <= kAlternate; ++alternate) {
    const uint8_t count = alternate == kAlternate ? 3 : 0;
    d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alternate, count, 0xFF, 0, 0, 0});
  }
  const struct {
    uint8_t address, type;
    uint16_t packet;
  } endpoints[] = {{kDataIn, 1, kPacket}, {kDataOut, 1, kPacket}, {kStatusIn, 3, kStatusPacket}};
  for (const auto& e : endpoints)
    d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.type, uint8_t(e.packet), uint8_t(e.packet >> 8), 1});
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

USBD_STATUS SimPipit::VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                                    uint32_t* length) {
  if (in) {
    *length = 0;
    return USBD_STATUS_STALL_PID;
  }
  if (request != kRegisterRequest || value != 0 || index >= sizeof registers_ || !data || *length < 1)
    return USBD_STATUS_STALL_PID;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  registers_[index] = data[0];
  // The transceiver set up anew reports its status again: a driver that
  // started over (its new status pipe, its flag back at "not ready") hears
  // it even though nothing changed.
  if (index == kTransceiverRegister) statusSent_ = false;
  return USBD_STATUS_SUCCESS;
}

// The host's frames join the line's queue; a count past the packet's bytes
// or not a whole number of frames is cut to what is really there.
USBD_STATUS SimPipit::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
  if (endpoint != kDataOut || !data || length == 0) return USBD_STATUS_SUCCESS;
  uint32_t n = std::min<uint32_t>({data[0], 36u, length - 1});
  n -= n % 4;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (uint32_t at = 1; at + 4 <= n + 1; at += 4) {
    fromHost_.push_back(uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                        uint32_t(data[at + 3]) << 24);
    if (fromHost_.size() > kRingFrames) fromHost_.pop_front();
  }
  return USBD_STATUS_SUCCESS;
}

bool SimPipit::In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (endpoint == kStatusIn) {
    if (statusSent_ || capacity < kStatusPacket) return false;
    data[0] = notReady_ ? 1 : 0;
    data[1] = 0;
    *length = kStatusPacket;
    statusSent_ = true;
    return true;
  }
  if (endpoint != kDataIn || capacity < kPacket) return false;
  // 8 frames a millisecond; one more or less when the clocks drift apart.
  const size_t frames = std::min<size_t>(toHost_.size(), 9);
  std::fill(data, data + kPacket, 0);
  data[0] = uint8_t(frames * 4);
  for (size_t i = 0; i < frames; ++i) {
    const uint32_t f = toHost_.front();
    toHost_.pop_front();
    for (int b = 0; b < 4; ++b) data[1 + 4 * i + b] = uint8_t(f >> (8 * b));
  }
  *length = kPacket;
  if (shortNext_) {
    shortNext_ = false;
    *length = 1 + uint32_t(frames * 4) / 2;  // the count claims more than the packet holds
  }
  return true;
}

void SimPipit::OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  tx[0] = lineTx_[0];
  tx[1] = lineTx_[1];
  lineRx_[0] = rx[0];
  lineRx_[1] = rx[1];
}

void SimPipit::OnS0Frame(const uint8_t* data, size_t length, bool good) {
  if (!good || length == 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lineFrames_.size() < kMaxLineQueue) lineFrames_.emplace_back(data, data + std::min(length, kMaxLineFrame));
}

void SimPipit::OnHdlcFrame(void* user, const uint8_t* data, int length, int ok) {
  auto* self = static_cast<SimPipit*>(user);
  if (length <= 0 || !ok || !self->end_) return;
  self->end_->SendFrame(data, size_t(length));
  ++self->framesToLine_;
}

// Two bits of the line's frames for the host, the earlier in bit 7 of the
// ordered control byte; flags between frames.
uint8_t SimPipit::NextDBits() {
  if (!tx_) return 3;
  if (!lineFrames_.empty()) {
    const std::vector<uint8_t>& f = lineFrames_.front();
    if (hdlc_tx_frame(tx_, f.data(), f.size()) == 0) lineFrames_.pop_front();
  }
  uint8_t bits = 0;
  for (int i = 0; i < 2; ++i) {
    const int bit = hdlc_tx_get_bit(tx_);
    bits = uint8_t(bits << 1 | (bit < 0 ? 1 : (bit & 1)));
  }
  return bits;
}

uint8_t SimPipit::IndicationOf(uint8_t state) {
  switch (state) {
    case 3: return 7;   // deactivated, ready to activate
    case 4: return 7;   // awaiting the signal
    case 5: return 4;   // identifying the input
    case 6: return 8;   // synchronised: INFO 2 heard
    case 7: return 12;  // activated
    case 8: return 4;   // framing lost
    default: return 15;  // in reset: powered down
  }
}

void SimPipit::OnS0Tick() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!end_) return;
  // The host's frame for this bus frame (idle when it has none).
  uint32_t host = kIdleFrame | uint32_t(Reverse(0xC0 | 1 << 2 | 3)) << 24;
  if (!fromHost_.empty()) {
    host = fromHost_.front();
    fromHost_.pop_front();
  }
  const uint8_t hostControl = Reverse(uint8_t(host >> 24));
  lineTx_[0] = uint8_t(host);
  lineTx_[1] = uint8_t(host >> 8);
  const uint8_t command = (hostControl >> 2) & 0x0F;
  if (command != command_) {
    command_ = command;
    if (command == 8) end_->Activate();
    if (command == 15) end_->Deactivate();
  }
  if (end_->State() == 0) {
    end_->Load(3);
    end_->Release();
  }
  const bool hostMx = (hostControl & 1) == 0 && !monitorSilent_;
  if (hostMx && !lastHostMxActive_) monitorBytes_.push_back(Reverse(uint8_t(host >> 16)));
  lastHostMxActive_ = hostMx;
  if (rx_) {
    hdlc_rx_put_bit(rx_, (hostControl >> 7) & 1);
    hdlc_rx_put_bit(rx_, (hostControl >> 6) & 1);
  }
  // The frame for the host: MR answers the host's MX, MX stays inactive.
  const uint8_t control =
      uint8_t(NextDBits() << 6 | IndicationOf(end_->State()) << 2 | (hostMx ? 0 : 2) | 1);
  toHost_.push_back(uint32_t(lineRx_[0]) | uint32_t(lineRx_[1]) << 8 | uint32_t(0xFF) << 16 |
                    uint32_t(Reverse(control)) << 24);
  if (toHost_.size() > kRingFrames) toHost_.pop_front();
}

uint8_t SimPipit::Register(uint8_t index) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return index < sizeof registers_ ? registers_[index] : 0;
}

uint8_t SimPipit::Command() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return command_;
}

std::vector<uint8_t> SimPipit::MonitorBytes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return monitorBytes_;
}

uint64_t SimPipit::FramesToLine() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return framesToLine_;
}

void SimPipit::SetNotReady(bool notReady) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (notReady_ != notReady) statusSent_ = false;
  notReady_ = notReady;
}

void SimPipit::SilenceMonitor(bool silent) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  monitorSilent_ = silent;
}

void SimPipit::ShortNextPacket() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  shortNext_ = true;
}

}  // namespace platform::sim
