// A simulated primary-rate line between two framer channels.
//
// Every 125 us frame each end hands the line its time slots (32 on an E1
// line, 24 on a T1 line) and receives what the other end sent, together
// with what a line interface reports about the signal: loss of signal
// (the line is unplugged), AIS (the far end sends all ones), loss of frame
// alignment (the two ends frame differently: E1 against T1, SF against
// ESF), remote alarm (the far end asks for it), no CRC-4 multiframe found
// (a CRC-4 receiver facing a doubleframe transmitter), code violations
// (line codes that differ) and slips (the two ends' clocks differ and the
// receiver does not take its clock from the line).
//
// Time is counted in frames; the test (or the host) decides when frames
// pass. A D or signalling slot carries an HDLC bit stream: `HdlcSlot`
// frames and deframes it with spandsp's HDLC, and the line's tap writes the
// frames it sees on one slot in each direction to a pcapng file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/sim_linepacer.h"

namespace platform::sim {

enum class E1Framing : uint8_t {
  kE1Doubleframe,  // basic frames only
  kE1Crc4,         // CRC-4 multiframe
  kT1Sf,           // superframe (D4)
  kT1Esf,          // extended superframe
};

enum class E1Coding : uint8_t { kAmi, kHdb3, kB8zs };

inline bool IsT1(E1Framing framing) { return framing == E1Framing::kT1Sf || framing == E1Framing::kT1Esf; }
inline size_t SlotsOf(E1Framing framing) { return IsT1(framing) ? 24 : 32; }
// Where a framer's time slot sits in a frame of the line, or -1. A framer
// numbers an E1 frame's slots 0 to 31 and a T1 frame's channels 1 to 24
// (its slot 0 and 25 to 31 carry nothing on a T1 line).
inline int FrameIndexOfSlot(E1Framing framing, int slot) {
  if (IsT1(framing)) return slot >= 1 && slot <= 24 ? slot - 1 : -1;
  return slot >= 0 && slot < 32 ? slot : -1;
}

// What the receiving line interface reports with each frame.
struct E1RxStatus {
  bool lossOfSignal = false;
  bool ais = false;
  bool lossOfFrame = false;
  bool remoteAlarm = false;
  bool noCrc4Multiframe = false;  // also loss of multiframe alignment
  bool codeViolation = false;     // at least one in this frame
  int slip = 0;                   // +1 a frame repeated, -1 a frame lost, 0 none
};

// A framer channel at one end of the line.
class E1Endpoint {
 public:
  virtual ~E1Endpoint() = default;
  virtual E1Framing Framing() const = 0;
  virtual E1Coding Coding() const = 0;
  // The end asks the far end to see a remote alarm.
  virtual bool SendsRemoteAlarm() const = 0;
  // The end's transmit clock is its receive clock (it never slips).
  virtual bool LoopTimed() const = 0;
  // False while the transmitter is switched off (high impedance): the far
  // end sees loss of signal.
  virtual bool SendsSignal() const { return true; }
  // Fills the end's slots of one frame (SlotsOf(Framing()) octets).
  virtual void TransmitFrame(uint8_t* slots, size_t count) = 0;
  // The frame the end receives; `slots` is null (and count 0) while there
  // is no signal or only all ones.
  virtual void ReceiveFrame(const uint8_t* slots, size_t count, const E1RxStatus& status) = 0;
};

// HDLC over one time slot: frames in, octets out, and back, with the
// CRC-16 of the D channel. Frames of up to 512 octets.
class HdlcSlot {
 public:
  HdlcSlot();
  ~HdlcSlot();
  HdlcSlot(const HdlcSlot&) = delete;
  HdlcSlot& operator=(const HdlcSlot&) = delete;

  // Queues a frame (without FCS) for sending.
  void Send(const uint8_t* frame, size_t length);
  size_t Queued() const { return queue_.size() + (busy_ ? 1 : 0); }
  // The next octet for the slot (flags while idle).
  uint8_t NextOctet();
  // Repeats the last frame sent for as long as nothing else is queued.
  void SetRepeat(bool repeat) { repeat_ = repeat; }

  // A received octet of the slot; complete frames reach the handler with
  // their two FCS octets and whether the FCS was right.
  using FrameHandler = std::function<void(const uint8_t* frame, size_t length, bool good)>;
  void OnFrame(FrameHandler handler) { handler_ = std::move(handler); }
  void Receive(uint8_t octet);
  void ResetReceiver();
  void ResetTransmitter();

 private:
  struct State;
  static void Underflow(void* self);
  static void Deliver(void* self, const uint8_t* frame, int length, int ok);
  void Feed();

  std::unique_ptr<State> state_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<uint8_t> last_;
  bool busy_ = false;
  bool repeat_ = false;
  FrameHandler handler_;
};

// The CRC-16 of HDLC (the FCS octets as sent, low octet first).
uint16_t HdlcFcs(const uint8_t* data, size_t length);

class E1Line final : private LinePacer::Line {
 public:
  E1Line();
  ~E1Line();
  E1Line(const E1Line&) = delete;
  E1Line& operator=(const E1Line&) = delete;

  // The two ends (0 and 1); null takes an end off the line.
  void Attach(unsigned end, E1Endpoint* endpoint);
  // Unplugging takes the signal away in both directions.
  void SetPlugged(bool plugged);
  bool Plugged() const;
  // The end sends all ones instead of frames.
  void InjectAis(unsigned end, bool on);
  // The end sends the remote alarm whatever its framer asks.
  void InjectRemoteAlarm(unsigned end, bool on);
  // The end's own clock, in parts per million from nominal.
  void SetClockOffsetPpm(unsigned end, int32_t ppm);

  // Passes frames; each end transmits, then each end receives.
  void RunFrames(uint64_t frames);
  uint64_t Frames() const;

  // A thread runs the frames due by the platform clock from now on (8,000 a
  // second; see LinePacer for the catch-up). While `hold` answers true (a
  // board whose host has not yet taken the data of its last interrupt) the
  // line waits for the host, a bounded while, instead of running over what
  // the host has not read; it is asked without the line's lock.
  void Start(std::function<bool()> hold = {});
  void Stop();
  static constexpr uint64_t kFrame100ns = 1250;

  // The frames seen on `slot` in both directions go to a pcapng file (link
  // type 203, LAPD; end 0 as the user side, its frames marked outbound).
  bool Tap(const std::string& path, unsigned slot);
  void StopTap();
  uint64_t TappedFrames() const { return tapped_; }

 private:
  struct End {
    E1Endpoint* endpoint = nullptr;
    bool ais = false;
    bool remoteAlarm = false;
    int32_t ppm = 0;
    int64_t phase = 0;  // receive clock drift against the far end, in 1e-6 frames
  };
  int32_t EffectiveClock(unsigned end) const;
  E1RxStatus StatusAt(unsigned end, bool* hasFrame);
  void TapFrame(unsigned from, const uint8_t* frame, size_t length);
  void RunFramesLocked(uint64_t frames);
  // The pacer's side.
  void RunPacedFrames(uint64_t frames) override { RunFrames(frames); }
  bool Behind() override { return hold_ && hold_(); }

  // Guards everything below; the ends are called with it held.
  mutable std::recursive_mutex mutex_;
  std::function<bool()> hold_;

  End ends_[2];
  bool plugged_ = true;
  uint64_t frames_ = 0;
  std::FILE* tap_ = nullptr;
  unsigned tapSlot_ = 0;
  std::unique_ptr<HdlcSlot> tapRx_[2];
  uint64_t tapped_ = 0;
  // Declared last, so destroyed first: its thread stops before the rest.
  LinePacer pacer_{8, 32};
};

}  // namespace platform::sim
