// A CAPI application on the far end of a loopback line, for the connection
// test: it listens on one controller and turns every call away as busy (or,
// silent, lets it wait), on a thread of its own.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "selvit/capi_access.h"

namespace selvit_test {

// The far end of a loopback line: an application listening on `controller`
// that turns every call away as busy, so the network answers the test's
// call with a cause; a silent one lets the call wait.
class BusyPeer {
 public:
  explicit BusyPeer(uint32_t controller, bool silent = false) : silent_(silent) {
    ok_ = capi_.Register(2, 7, 2048) &&
          capi_.PutMessage(0, 0x8005, "ddddss", {controller, 0x1FFu, 0x1FFFFFFFu, 0u, nullptr, nullptr});
    uint8_t m[128] = {};
    bool timedOut = false;
    ok_ = ok_ && capi_.GetMessage(m, sizeof m, Soon(), &timedOut, nullptr) && m[4] == 0x05 && m[12] == 0;
    if (ok_) thread_ = std::thread([this] { Answer(); });
  }
  ~BusyPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Listening() const { return ok_; }
  int Calls() const { return calls_; }

 private:
  static std::chrono::steady_clock::time_point Soon() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  }
  void Answer() {
    uint8_t m[128];
    while (!stop_) {
      bool timedOut = false;
      size_t length = 0;
      if (!capi_.GetMessage(m, sizeof m, Soon(), &timedOut, &length)) {
        if (!timedOut) return;
        continue;
      }
      const uint16_t command = uint16_t(m[4] | m[5] << 8);
      const uint16_t number = uint16_t(m[6] | m[7] << 8);
      const uint32_t plci = uint32_t(m[8] | m[9] << 8 | m[10] << 16 | uint32_t(m[11]) << 24);
      if (command == 0x8202) {  // CONNECT_IND: CONNECT_RESP, reject 3 (user busy)
        ++calls_;
        if (silent_) continue;
        capi_.PutMessage(number, 0x8302, "dwsssss", {plci, 3u, nullptr, nullptr, nullptr, nullptr, nullptr});
      } else if (command == 0x8204) {
        capi_.PutMessage(number, 0x8304, "d", {plci});
      } else if (command == 0x8208) {
        capi_.PutMessage(number, 0x8308, "d", {plci});
      }
    }
  }

  selvit::CapiAccess capi_;
  bool silent_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

}  // namespace selvit_test
