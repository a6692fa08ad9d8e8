// ctest-labels: loopback
// The B-channel sample path driven by a script of operations: DTMF strings
// and tone cadences of any bytes, transmit and receive blocks of any size
// (beyond every block and ring included), switching modes of all nine bits
// between two channels, one of which may go while the other still mixes
// it, level control and the echo canceller switched on and off; and the
// cadence matchers on arbitrary durations. Nothing may read or write past
// a buffer, hang, or produce more bytes than were asked for.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/adapter/channel.h"
#include "morvane/adapter/physlayr.h"
#include "morvane/adapter/samples.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/timer.h"
#include "morvane/orlune/trace.h"
#include "platform/clock.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Channel : public BChannel {
 public:
  explicit Channel(uint16_t block) : RefObject("FuzzChannel"), BChannel("FuzzChannel", nullptr, block, nullptr, true) {
    SetSampleIndex(1);
  }
};

class Listener : public ConnectionEvents {
 public:
  void DtmfInd(uint16_t code) override { Check(code <= 0xFF); }
  void EchoCancellerInd(uint16_t) override {}
};

// Reads the script; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return pos_ < size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Up to n bytes of the script itself.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  static Listener listener;
  RefPtr<Channel> a(new (MORVANE_HERE) Channel(uint16_t(1 + in.Byte() * 3)));
  RefPtr<Channel> b(new (MORVANE_HERE) Channel(uint16_t(1 + in.Byte() * 3)));
  ToneReceiver receiver;
  for (int op = 0; op < 200 && in.More(); ++op) {
    Channel* c = (in.Byte() & 1) || !b ? a.get() : b.get();
    switch (in.Byte() % 14) {
      case 0: {
        const std::vector<uint8_t> digits = in.Bytes(in.Byte());
        c->QueueDtmf(reinterpret_cast<const char*>(digits.data()), uint16_t(digits.size()), in.Byte(), in.Byte());
        Check(c->DtmfEntries() < PhysicalLayer::kDtmfRingSize);
        break;
      }
      case 1: {
        const uint16_t f1 = in.Word() % 4000, f2 = in.Word() % 4000;
        const int16_t level = static_cast<int16_t>(in.Word());
        const std::vector<uint8_t> steps = in.Bytes(in.Byte());
        c->SetToneSignal(f1, f2, level, XString::FromBytes(steps.data(), steps.size()), in.Byte() & 1);
        break;
      }
      case 2: {
        const uint16_t n = in.Word() % 700;
        std::vector<uint8_t> block(n);
        LineBlock line{block.data(), n, 0};
        Check(c->ReadTx(&line) <= n);
        break;
      }
      case 3: {
        std::vector<uint8_t> block = in.Bytes(in.Word() % 700);
        if (!block.empty()) c->WriteRx(block.data(), uint16_t(block.size()), in.Byte());
        break;
      }
      case 4:
        if (in.Byte() & 1) {
          PhysicalLayer::AddDtmfListener(c, &listener, in.Word());
        } else {
          PhysicalLayer::RemoveDtmfListener(c, &listener);
        }
        break;
      case 5: c->SetDtmfMute(in.Byte() & 1); break;
      case 6: c->SetEchoCanceller(static_cast<int8_t>(in.Byte())); break;
      case 7:
        if (b) ConnectChannels(a.get(), in.Word() & 0x1FF, b.get(), in.Word() & 0x1FF);
        break;
      case 8: c->ConnectSwitching(in.Word() & 0x1FF, (in.Byte() & 1) && b ? static_cast<PhysicalLayer*>(b.get()) : nullptr); break;
      case 9: DisconnectChannels(a.get(), b.get()); break;
      case 10: (in.Byte() & 1) ? c->DisconnectSwitching() : c->ResetChannel(); break;
      case 11:
        if (in.Byte() & 1) {
          c->AddAec(&listener, in.Byte(), in.Byte(), in.Word());
        } else {
          c->RemoveAec(&listener);
        }
        break;
      case 12: b.Reset(); break;  // a may still mix it
      case 13: {
        const uint16_t duration = in.Word();
        const uint16_t r = (in.Byte() & 1) ? receiver.MatchCadenceEnd(duration) : receiver.MatchCadenceRunning(duration);
        Check(r == 0 || r == ToneReceiver::kNoReport || (r >= 130 && r <= 137));
        break;
      }
    }
    testing_support::RunTasksUntilIdle();
  }
  PhysicalLayer::RemoveDtmfListener(a.get(), &listener);
  a->RemoveAec(&listener);
  if (b) {
    PhysicalLayer::RemoveDtmfListener(b.get(), &listener);
    b->RemoveAec(&listener);
  }
  b.Reset();
  a.Reset();
  testing_support::RunTasksUntilIdle();
  return 0;
}
