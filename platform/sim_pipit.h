// The USB S0 adapter "Velmora Pipit" as a device on the simulated USB bus
// and a terminal end of a simulated S0 bus: an IOM-2 S/T transceiver whose
// frames travel over USB.
//
// USB: interface 0, alternate setting 3, with data IN 0x83 and OUT 0x04
// (isochronous, 37-byte packets: a count, then that many bytes of IOM-2
// frames) and status IN 0x85 (interrupt, 2 bytes: bit 0 of the first is
// "transceiver not ready"). Vendor request 4 (host to device, value 0,
// index the register, one data byte) writes registers 0, 1, 18 and 19; a
// write of register 1 (the transceiver's set-up) has the status reported
// again at the next poll of 0x85.
//
// The transceiver works frame by frame on the S0 bus's clock: each bus
// frame it builds one IOM-2 frame for the host (B octets from the line,
// two D bits of the frames the line sent, its C/I indication of the end's
// state, MR mirroring the host's MX so that monitor bytes are
// acknowledged) and takes one frame the host sent (B octets to the line,
// its D bits to the HDLC receiver, its C/I command: 8 activate, 15
// deactivate, 1 and 0 leave the line as it is). Each IN packet carries the
// frames built since the last one: 8 normally, 7 or 9 when the clocks
// drift, never more than 9.
//
// Injectable: a short IN packet (the count claims more than it carries),
// a status change, a monitor channel that never answers. Stalls and unplugging are the bus device's
// (SimUsbDevice::Stall, Unplug).
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_s0bus.h"

struct hdlc_rx_state_s;
struct hdlc_tx_state_s;

namespace platform::sim {

class SimPipit : public UsbModel, public S0Client {
 public:
  static constexpr uint8_t kDataIn = 0x83;
  static constexpr uint8_t kDataOut = 0x04;
  static constexpr uint8_t kStatusIn = 0x85;
  static constexpr uint16_t kPacket = 37;
  static constexpr uint16_t kStatusPacket = 2;
  static constexpr uint8_t kAlternate = 3;
  static constexpr uint8_t kRegisterRequest = 4;
  // Register 1: the transceiver's set-up; every write makes the status
  // endpoint report the status again.
  static constexpr uint8_t kTransceiverRegister = 1;
  // Frames kept at most between the line and the host, each way.
  static constexpr size_t kRingFrames = 4096;

  SimPipit();
  ~SimPipit() override;
  SimPipit(const SimPipit&) = delete;
  SimPipit& operator=(const SimPipit&) = delete;

  // Takes a terminal end of the bus.
  void Connect(S0Bus* bus);
  S0End* End() const { return end_; }

  // UsbModel
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigurationDescriptor() override;
  USBD_STATUS VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                            uint32_t* length) override;
  USBD_STATUS Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
  bool In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) override;

  // S0Client
  void OnS0Tick() override;
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override;
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override;

  // The C/I code the transceiver indicates for an end state (F3-F8; 0 in
  // reset).
  static uint8_t IndicationOf(uint8_t state);

  uint8_t Register(uint8_t index) const;
  // The last C/I command the host sent.
  uint8_t Command() const;
  // Monitor bytes the host sent (acknowledged), in order.
  std::vector<uint8_t> MonitorBytes() const;
  // Frames that crossed from the host to the line.
  uint64_t FramesToLine() const;
  // Injections.
  void SetNotReady(bool notReady);
  void ShortNextPacket();
  // A transceiver that never acknowledges a monitor byte.
  void SilenceMonitor(bool silent);

 private:
  static void OnHdlcFrame(void* user, const uint8_t* data, int length, int ok);
  uint8_t NextDBits();

  mutable std::recursive_mutex mutex_;  // guards everything below; also held by the bus around OnS0*
  S0End* end_ = nullptr;
  uint8_t registers_[32] = {};
  uint8_t command_ = 1;
  bool lastHostMxActive_ = false;
  std::vector<uint8_t> monitorBytes_;
  std::deque<uint32_t> toHost_;  // frames as bytes B1 | B2 << 8 | monitor << 16 | control << 24
  std::deque<uint32_t> fromHost_;
  uint8_t lineTx_[2] = {0xFF, 0xFF};
  uint8_t lineRx_[2] = {0xFF, 0xFF};
  hdlc_rx_state_s* rx_ = nullptr;
  hdlc_tx_state_s* tx_ = nullptr;
  std::deque<std::vector<uint8_t>> lineFrames_;  // received from the line, to the host
  uint64_t framesToLine_ = 0;
  bool notReady_ = false;
  bool statusSent_ = false;
  bool shortNext_ = false;
  bool monitorSilent_ = false;
};

}  // namespace platform::sim
