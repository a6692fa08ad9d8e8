// A device model of the USB S0 adapter "Velmora Pipit 2": its
// microcontroller, as the driver sees it over USB, and its S/T controller
// as one end of a simulated S0 bus.
//
// Descriptors: one configuration, interface 0 with alternate setting 0 (no
// endpoints) and 1: isochronous IN 0x81 and OUT 0x01 of 64-byte packets,
// one each millisecond (the adapter's packet rhythm is the bus frame).
// Vendor requests (host to device, no data): 0 writes `value` to the S/T
// controller's register `index`, 2 sets the LEDs, 3 starts the DSP.
//
// Registers the model acts on: 0x14 ← 0x01 resets the controller (its end
// held in reset); 0x32 bit 0 chooses the network side; 0x31 bits 0 and 1
// connect line channels 1 and 2 (a channel switched off drops what its
// FIFOs hold and sends 0xFF again); 0x30: 0x00 lets the end run, 0x60 asks for
// activation, 0x40 for deactivation (0x80 and 0x13, the network side's
// acknowledgements of G2 and G3, change nothing here). Every other write is
// only kept.
//
// Each millisecond the IN packet carries the end's state in the high
// nibble of byte 0, then the B1, B2 and D sections: the B octets received in
// that millisecond (8 a channel) and up to 14 bytes of a received D frame,
// which is stored with its check sequence and ends with the frame mark 8.
// The OUT packet's B bytes go out on the line one per frame once the
// channel's FIFO has filled to its start level (the last one repeated while
// it fills), its D bytes are collected until the
// section with 0x10 ends the frame, which then goes out on the bus.
//
// Faults for tests: the next IN packets cut short, the adapter unplugged
// (the bus device vanishes and the S0 end is pulled) and an endpoint's stall
// through the bus device.
//
// Locks: the USB side (descriptors, vendor requests, packets) runs on the
// USB bus's thread with the bus's lock held, the S0 side on the line's
// thread with the line's lock held, and the PCI boards on the same line
// take the USB bus's lock from there (their DMA and interrupts). So the
// model keeps its own lock and its USB side never waits for the line: what
// a register write or a finished D frame asks of the S/T end is queued and
// done at the next bus frame, on the line's thread, as the adapter's
// microcontroller would do it at its next tick.
//
// Clocks: on the real adapter the S/T side and the USB side run on one
// clock; in the host the line and the USB bus are threads that follow the
// same clock each at its own pace. The driver answers every IN packet with
// as many B octets as it carried, so the octets queued for the line are all
// the slack there is (about the driver's pre-fill): a line that runs ahead
// of the USB side drains them and the line hears a hole in the data. So the
// line waits (S0Waiting) while it has run more than 3 ms ahead of the IN
// packets the USB side took, unless that side has gone quiet (pipes closed,
// stalled, device unplugged): 20 bus frames without an IN packet. Quiet is
// counted in the frames the USB bus ran, not in time: a host that was
// descheduled runs no frames, and the line waits for it to catch up
// instead of running on as if the cable had been pulled.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/bus_sim.h"
#include "platform/sim_s0bus.h"

namespace platform::sim {

class SimPipit2 : public UsbModel, private S0Client {
 public:
  static constexpr uint16_t kPacket = 64;
  static constexpr uint8_t kDataIn = 0x81;
  static constexpr uint8_t kDataOut = 0x01;
  static constexpr uint8_t kMaxSection = 14;
  // B octets kept at most, each way; past it the oldest are lost, as in
  // the adapter's FIFO.
  static constexpr size_t kBQueue = 512;
  // A channel's transmit FIFO starts to play out to the line once it holds
  // this many octets (32 ms): the driver's pre-fill (8 × 14) and 18 ms more.
  // The driver answers each packet with as many octets as it carried, so
  // what the FIFO holds once it plays is all the slack it has against
  // packets that a loaded host delivers late (each such delay that outlasts
  // the OUT stream's lead moves the stream later for good); after running
  // empty it fills up to this level again.
  static constexpr size_t kStartLevel = 256;

  SimPipit2();
  ~SimPipit2() override;

  // The S/T controller's end on `bus` (or a bus of its own when none is
  // given), held in reset until the driver lets it run.
  void Connect(S0Bus* bus);
  S0End* End() const;
  // The bus device, for unplugging and stalls; its bus's frame counter is
  // the one the model counts quiet frames on.
  void SetDevice(SimUsbDevice* device);
  // The frame counter alone (a model driven without a bus). Without one
  // the USB side is never taken as quiet.
  void CountFramesOn(const UsbFrameCounter* frames);

  std::vector<uint8_t> ConfigurationDescriptor() override;
  USBD_STATUS VendorRequest(uint8_t request, uint16_t value, uint16_t index, bool in, uint8_t* data,
                            uint32_t* length) override;
  USBD_STATUS Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
  bool In(uint8_t endpoint, uint8_t* data, uint32_t capacity, uint32_t* length) override;

  // True while the line must wait for the USB side to take its packets.
  bool HoldsLine() const;

  // Faults.
  void CutNextPackets(uint32_t count, uint32_t length);
  void Unplug();
  void Stall(uint8_t endpoint);

  uint8_t Register(uint8_t reg) const;
  uint8_t Leds() const;
  uint32_t DspStarts() const;
  uint64_t InPackets() const;
  uint64_t OutPackets() const;
  // OUT packets whose sections ran past their end.
  uint64_t BrokenOutPackets() const;

 private:
  // S0Client, with the bus's mutex held.
  void OnS0State(uint8_t state) override;
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override;
  void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) override;
  void OnS0Tick() override;
  bool S0Waiting() const override { return HoldsLine(); }

  void WriteRegister(uint8_t reg, uint8_t value);
  // On the line's thread: a register write's effect on the S/T end.
  void ApplyToEnd(uint8_t reg, uint8_t value);

  // Guards everything below; taken after the line's lock, never before it.
  mutable std::recursive_mutex mutex_;
  S0End* end_ = nullptr;
  // What the USB side asked of the end since the last bus frame, in order.
  std::deque<std::pair<uint8_t, uint8_t>> endWrites_;
  std::deque<std::vector<uint8_t>> framesToSend_;
  std::unique_ptr<S0Bus> ownBus_;
  SimUsbDevice* device_ = nullptr;
  uint8_t registers_[256] = {};
  uint8_t leds_ = 0;
  uint32_t dspStarts_ = 0;
  uint8_t state_ = 0;
  std::deque<uint8_t> rxB_[2];
  std::deque<uint8_t> txB_[2];
  uint8_t lastTxB_[2] = {0xFF, 0xFF};
  bool playing_[2] = {};
  std::deque<std::vector<uint8_t>> rxFrames_;  // with their check sequence
  size_t rxAt_ = 0;                            // into the oldest
  std::vector<uint8_t> txFrame_;
  uint32_t cutCount_ = 0;
  uint32_t cutLength_ = 0;
  uint64_t inPackets_ = 0;
  uint64_t outPackets_ = 0;
  uint64_t brokenOut_ = 0;
  // Whether the USB side has gone quiet: bus frames since its last IN
  // packet.
  bool QuietLocked() const;

  // Frames the line ran less 8 for each IN packet taken since the USB side
  // started (bus frame of its last IN packet).
  const UsbFrameCounter* frames_ = nullptr;
  int64_t lead_ = 0;
  bool started_ = false;
  uint32_t lastInFrame_ = 0;
  bool unplugged_ = false;
};

}  // namespace platform::sim
