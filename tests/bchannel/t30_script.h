// Scripted peers for the T.30 engine: frames handed to the engine as its
// V.21 receiver would, its transmissions drained 20 ms at a time with the
// settable clock, and an observer that demodulates its ECM blocks with our
// own page receiver to see which frames went out.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/t30.h"
#include "tests/bchannel/t30_session.h"

namespace morvane::testing_support {

// A received frame: address, control, FCF and FIF, then two check octets
// (the engine leaves checking to the HDLC decoder).
inline std::vector<uint8_t> Frame(uint8_t fcf, std::vector<uint8_t> fif = {}, uint8_t control = 0x13) {
  std::vector<uint8_t> f = {0xFF, control, fcf};
  f.insert(f.end(), fif.begin(), fif.end());
  f.push_back(0x5A);
  f.push_back(0xA5);
  return f;
}

inline void Deliver(T30& engine, const std::vector<uint8_t>& frame) {
  engine.OnFrame(frame.data(), uint32_t(frame.size()), false);
}

// Demodulates the engine's page transmissions and collects the FCD frame
// numbers of each one.
class EcmObserver {
 public:
  EcmObserver() = default;
  ~EcmObserver() {
    receiver_.Reset();
    FaxReceiver::ForgetOwner(this);
  }

  // A new transmission starts (the engine entered SendingPage).
  void Start(uint16_t mode) {
    transmissions.emplace_back();
    modes.push_back(mode);
    RefPtr<HdlcDecoderStream> frames(new (MORVANE_HERE) HdlcDecoderStream(&EcmObserver::OnFrame, this));
    receiver_ = FaxReceiver::Create(mode, true, frames.get(), nullptr, this);
  }
  void Hear(const uint8_t* bytes, size_t n) {
    if (receiver_) receiver_->WriteData(bytes, n);
  }

  std::vector<std::vector<int>> transmissions;  // FCD frame numbers; -1 for RCP
  std::vector<uint16_t> modes;                  // the mode of each

 private:
  static void OnFrame(void* owner, const uint8_t* frame, uint32_t length, bool bad) {
    auto* self = static_cast<EcmObserver*>(owner);
    if (bad || length < 5 || self->transmissions.empty()) return;
    const uint8_t fcf = frame[2] & 0xFE;
    if (fcf == 0x06) self->transmissions.back().push_back(frame[3]);
    if (fcf == 0x86) self->transmissions.back().push_back(-1);
  }
  RefPtr<FaxReceiver> receiver_;
};

// Drives an engine whose peer is a script: silence is heard, what the
// engine sends is drained (and shown to an observer when there is one).
struct ScriptedLine {
  EcmObserver* observer = nullptr;
  uint64_t elapsedMs = 0;
  uint16_t lastState = 0;  // a page transmission starts the observer

  // Runs until `done` or `limitMs` of line time; true when done.
  bool RunUntil(DocumentSide& us, const std::function<bool()>& done, uint64_t limitMs) {
    std::vector<uint8_t> out(160);
    std::vector<uint8_t> silence(160, EncodeLineByte(0));
    for (uint64_t ms = 0; ms < limitMs; ms += 20) {
      if (done()) return true;
      if (observer && us.State() == 6 && lastState != 6) observer->Start(us.Mode());
      lastState = us.State();
      const size_t n = us.ReadTransmitSamples(out.data(), out.size());
      std::fill(out.begin() + long(n), out.end(), EncodeLineByte(0));
      if (observer) observer->Hear(out.data(), out.size());
      us.OnReceivedSamples(silence.data(), silence.size());
      AdvanceClockAndRun(20);
      elapsedMs += 20;
    }
    return done();
  }
  bool RunUntilState(DocumentSide& us, uint16_t state, uint64_t limitMs = 60000) {
    return RunUntil(us, [&] { return us.State() == state; }, limitMs);
  }
  // Until the engine's current transmission has gone out (its V.21 sender
  // reported completion, or its page transmitter ended).
  bool RunUntilFramesSent(DocumentSide& us, size_t count, uint64_t limitMs = 30000) {
    return RunUntil(us, [&] { return us.framesSent.size() >= count; }, limitMs);
  }
};

// The FCF of each frame the engine sent, X bit cleared.
inline std::vector<uint8_t> SentFcfs(const DocumentSide& us) {
  std::vector<uint8_t> fcfs;
  for (const auto& f : us.framesSent)
    if (f.size() > 2) fcfs.push_back(f[2] & 0xFE);
  return fcfs;
}

inline size_t CountFcf(const DocumentSide& us, uint8_t fcf) {
  size_t n = 0;
  for (uint8_t f : SentFcfs(us)) n += f == fcf;
  return n;
}

}  // namespace morvane::testing_support
