// Test-only D-channel bridge: the real DChannel with a board side whose line
// interface is one end of a socketpair that carries whole frames (address,
// control and information; no flags, no FCS). Whatever sits at the other end
// (a scripted peer, libpri) is the far side of the line.
//
// The board answers the channel's layer-1 requests the way a line does, but
// only when the test pumps it, so that every step is the test's to take.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/core/packet.h"

namespace morvane::testing {

using Frame = std::vector<uint8_t>;

// Both ends of a SOCK_SEQPACKET pair, non-blocking: one frame per message.
class FramePipe {
 public:
  FramePipe() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~FramePipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  FramePipe(const FramePipe&) = delete;
  FramePipe& operator=(const FramePipe&) = delete;

  int Near() const { return fds_[0]; }  // the board's end
  int Far() const { return fds_[1]; }   // the peer's end

 private:
  int fds_[2];
};

inline bool WriteFrame(int fd, const uint8_t* bytes, size_t length) {
  return send(fd, bytes, length, MSG_EOR) == ssize_t(length);
}

// One frame, or false when none is waiting.
inline bool ReadFrame(int fd, Frame* frame) {
  uint8_t buffer[1024];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return false;
  frame->assign(buffer, buffer + n);
  return true;
}

inline Frame Flatten(const Packet* packet) {
  Frame out;
  for (const Packet* p = packet; p; p = p->Next()) {
    if (p->Data()) out.insert(out.end(), p->Data(), p->Data() + p->Length());
  }
  return out;
}

class BridgeDChannel : public DChannel {
 public:
  BridgeDChannel(Controller* line, int fd) : RefObject("DChannel"), DChannel(line), fds_{fd} {}

  // One more terminal on the bus.
  void AddFarEnd(int fd) { fds_.push_back(fd); }

  // The boards open the channel for its user this way.
  void EnableChannel(uint16_t, uint16_t buffers, uint16_t bufferSize, MsgTarget* user) override {
    Open(buffers, bufferSize, user);
  }
  // Answered by the next Pump, as a line interface answers later.
  void RequestLayer1(uint16_t on) override {
    requests.push_back(on);
    pending_ = on ? kActivate : kDeactivate;
  }
  // Sends every queued frame at once: the board's transmitter never waits.
  void StartTransmit() override {
    for (Packet* packet = NextTxPacket(); packet; packet = NextTxPacket()) {
      const Frame frame = Flatten(packet);
      for (int fd : fds_) WriteFrame(fd, frame.data(), frame.size());
      ++sent;
    }
  }

  // Layer-1 answers and received frames; true when anything happened.
  bool Pump() {
    bool busy = false;
    if (pending_ != kNone && answerLine) {
      const uint16_t state = pending_ == kActivate ? 1 : 0;
      pending_ = kNone;
      SetLayer1State(state);
      busy = true;
    }
    Frame frame;
    for (int fd : fds_) {
      while (ReadFrame(fd, &frame)) {
        ReceiveData(frame.data(), uint16_t(frame.size()), 0);
        busy = true;
      }
    }
    return busy;
  }

  // The line drops (a cable pulled): layer 1 is lost.
  void LoseLine() { SetLayer1State(2); }

  std::vector<uint16_t> requests;
  bool answerLine = true;
  int sent = 0;

 private:
  enum Pending { kNone, kActivate, kDeactivate };
  std::vector<int> fds_;
  Pending pending_ = kNone;
};

}  // namespace morvane::testing
