// A simulated S/T (S0) bus: one network-side end (NT) and one or more
// terminal-side ends (TE) on one pair of wires, in 125 us frames.
//
// Every frame carries one octet of B1 and one of B2 in each direction and two
// bits of the D channel; the network side echoes the D bits it received in
// the E channel. Several terminals that send at once meet on the wire as a
// wired AND (a 0 wins), and a terminal that sees an echo bit differ from the
// bit it sent stops at once and tries again later: it may only start a frame
// after 8 ones in a row on the echo channel (9 after it sent a frame, so that
// the others get their turn).
//
// Layer 1 runs one activation engine for every end, whatever chip drives it:
// the ends exchange INFO 0-4 and move through the states F3-F8 (terminal) or
// G1-G4 (network); a chip loads a state (0 holds the end in reset), asks for
// activation or deactivation and reads the state back.
//
// D-channel frames go onto the wire as a bit stream framed by an independent
// HDLC codec (flags, bit stuffing and the frame check sequence), and come off
// it the same way; a frame whose check fails reaches the chip as bad. A
// pcapng capture (link type 203, LAPD, direction user to network outbound)
// records every frame that crossed the bus.
//
// The bus runs either step by step (RunFrames, for tests that drive it
// frame by frame) or on a thread of its own that follows the platform clock
// (the settable one in tests), frame for frame. The chip models that sit on
// the bus share its mutex: they take it around their register work, and the
// bus calls them with it held.
#pragma once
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

enum class S0Role : uint8_t { kNetwork, kTerminal };

// The signals of layer 1.
enum class S0Info : uint8_t { kInfo0 = 0, kInfo1 = 1, kInfo2 = 2, kInfo3 = 3, kInfo4 = 4 };

// What a chip model attaches to its end of the bus. Called with the bus's
// mutex held, on the thread that runs the bus.
class S0Client {
 public:
  virtual ~S0Client() = default;
  // The end's state changed (F or G number; 0 while held in reset).
  virtual void OnS0State(uint8_t state) { (void)state; }
  // A D-channel frame came off the wire, without its check sequence; bad
  // when the check failed.
  virtual void OnS0Frame(const uint8_t* data, size_t length, bool good) {
    (void)data;
    (void)length;
    (void)good;
  }
  // The oldest queued frame has left completely.
  virtual void OnS0FrameSent() {}
  // Every frame of the bus, whatever the end's state (the chip's clock).
  virtual void OnS0Tick() {}
  // True while the chip waits for its driver (an interrupt raised and not
  // served yet): a bus on its own thread lets the line wait instead of
  // running ahead of a host that is slow to serve interrupts.
  virtual bool S0Waiting() const { return false; }
  // One frame of the bus while the end is active: the B1 and B2 octets to send (preset to 0xFF) and
  // the ones received.
  virtual void OnS0Octets(uint8_t tx[2], const uint8_t rx[2]) {
    (void)tx;
    (void)rx;
  }
};

class S0Bus;

std::recursive_mutex& S0SimMutex();

// One end of the bus, as its chip sees it. All calls take the bus's mutex.
class S0End {
 public:
  ~S0End();
  S0Role Role() const;
  // The chip's choice of side. A bus has one network side: false (the end
  // stays a terminal) when another end is it already.
  bool SetRole(S0Role role);
  uint8_t State() const;
  // The chip's commands: hold the end in a state (0: reset), let it run
  // from there, ask for activation or deactivation.
  void Load(uint8_t state);
  void Release();
  void Activate();
  void Deactivate();
  // Network side: whether G2 may go on to G3 when the terminal answers
  // (some chips need the driver's leave, others go by themselves).
  void AllowG2ToG3(bool allow);
  // Queues a frame; the wire adds the flags, the stuffing and the check.
  void SendFrame(const uint8_t* data, size_t length);
  size_t FramesQueued() const;
  // The end's cable: unplugged, it sees INFO 0 and is seen by nobody.
  void Plug(bool connected);
  bool Plugged() const;
  S0Info Sending() const;
  S0Info Hearing() const;
  // Frames this end lost to another end's bits on the echo channel.
  uint64_t Collisions() const;

 private:
  friend class S0Bus;
  struct Bits;
  S0End(S0Bus* bus, S0Role role, S0Client* client);

  S0Bus* bus_;
  S0Role role_;
  S0Client* client_;
  uint8_t state_ = 0;
  bool held_ = true;
  bool activateWanted_ = false;
  bool allowG2G3_ = true;
  bool plugged_ = true;
  S0Info heard_ = S0Info::kInfo0;
  uint32_t heardFrames_ = 0;  // frames the current signal has lasted
  uint32_t stateFrames_ = 0;  // frames in the current state
  std::unique_ptr<Bits> bits_;
  uint64_t collisions_ = 0;
};

class S0Bus final : private LinePacer::Line {
 public:
  // 8000 frames per second.
  static constexpr uint64_t kFrame100ns = 1250;

  S0Bus();
  ~S0Bus();
  S0Bus(const S0Bus&) = delete;
  S0Bus& operator=(const S0Bus&) = delete;

  // An end; it lives as long as the bus. One network end at most.
  S0End* AddEnd(S0Role role, S0Client* client);
  std::recursive_mutex& Mutex() { return mutex_; }
  bool Running() const;

  // Runs `frames` frames now.
  void RunFrames(uint32_t frames);
  // A thread runs the frames due by the platform clock from now on, at
  // most 32 in one pass (its passes are a millisecond apart): a line that
  // fell behind catches up over several passes. While `hold` answers true
  // (the host has not yet taken what the line gave it) the line waits, as
  // it waits for a driver slow to serve its timer: a loaded machine slows
  // the line down rather than losing its data. It is asked without the
  // bus's lock.
  void Start(std::function<bool()> hold = {});
  void Stop();
  uint64_t Frames() const;

  // Every frame that crosses the bus goes to a pcapng file from now on.
  bool Capture(const std::string& path);
  void StopCapture();
  uint64_t CapturedFrames() const;

 private:
  friend class S0End;
  void RunFrameLocked();
  void StepLayer1Locked(S0End* end);
  void EnterLocked(S0End* end, uint8_t state);
  S0Info SignalOfLocked(const S0End* end) const;
  S0Info HeardByLocked(const S0End* end) const;
  void RunDChannelLocked();
  void CaptureLocked(const uint8_t* data, size_t length, bool upstream);
  // The pacer's side: frames under the bus's lock; behind while an end's
  // driver has not served its timer or the host's hold says so.
  void RunPacedFrames(uint64_t frames) override;
  bool Behind() override;
  bool AnyEndWaitingLocked() const;

  std::recursive_mutex& mutex_ = S0SimMutex();
  std::vector<std::unique_ptr<S0End>> ends_;
  S0End* network_ = nullptr;
  uint64_t frames_ = 0;
  uint8_t lastUp_[2] = {0xFF, 0xFF};
  std::FILE* capture_ = nullptr;
  uint64_t captured_ = 0;
  std::function<bool()> hold_;
  // Declared last, so destroyed first: its thread stops before the rest.
  LinePacer pacer_{8, 32};
};

}  // namespace platform::sim
