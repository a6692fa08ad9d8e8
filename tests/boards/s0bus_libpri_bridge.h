// libpri in the network role on the NT end of a simulated S0 bus, for any
// terminal model on that bus: a bare end of the bus whose D-channel frames
// (framed and checked by the bus's HDLC) go to libpri through a frame pipe,
// and whose frames from libpri go onto the wire. Like a network
// termination it answers the terminals' activation by itself and
// activates the bus when it has a frame to send and the bus is down; the
// frames wait until it is up.
//
// libpri runs on the test's thread: the test pumps the bridge and the peer
// every millisecond of the settable clock. libpri keeps its own timers on
// the wall clock and runs those due when pumped; the exchanges here never
// wait for one.
#pragma once
#include <deque>

#include "platform/sim_s0bus.h"
#include "tests/signalling/dchannel_bridge.h"

namespace morvane::testing {

class S0LibpriBridge : public platform::sim::S0Client {
 public:
  explicit S0LibpriBridge(platform::sim::S0Bus* bus) : end_(bus->AddEnd(platform::sim::S0Role::kNetwork, this)) {
    if (end_) end_->Release();
  }
  S0LibpriBridge(const S0LibpriBridge&) = delete;
  S0LibpriBridge& operator=(const S0LibpriBridge&) = delete;

  // libpri's end of the frame pipe.
  int PeerFd() const { return pipe_.Far(); }
  platform::sim::S0End* End() const { return end_; }

  // Called by the bus with its lock held.
  void OnS0Frame(const uint8_t* data, size_t length, bool good) override {
    if (!good) {
      ++badFrames;
      return;
    }
    WriteFrame(pipe_.Near(), data, length);
  }

  // libpri's frames onto the wire, the bus activated for them first; true
  // when any moved.
  bool Pump() {
    Frame frame;
    while (ReadFrame(pipe_.Near(), &frame)) waiting_.push_back(frame);
    if (waiting_.empty() || !end_) return false;
    if (end_->State() != 3) {
      end_->Activate();
      return false;
    }
    for (const Frame& f : waiting_) end_->SendFrame(f.data(), f.size());
    waiting_.clear();
    return true;
  }

  int badFrames = 0;

 private:
  FramePipe pipe_;
  platform::sim::S0End* end_;
  std::deque<Frame> waiting_;
};

}  // namespace morvane::testing
