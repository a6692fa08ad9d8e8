// ctest-labels: t30 bchannel
// The T.30 engine on arbitrary frames (any FCF, any FIF of any length)
// mixed with arbitrary engine events, timer expiries and line samples, in
// whatever state these lead it to: the state stays one of the 31, every
// FIF is read only as far as its frame holds (frames are handed over in
// buffers of exactly their size), an abort always reaches Idle with no
// transmission or remote carrier left counted, and the engine's heap is
// empty once it is gone.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/t30.h"
#include "morvane/bchannel/tones.h"
#include "platform/clock.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A document side that offers a small page and takes what comes.
class Engine : public T30 {
 protected:
  void StartPageData() override {
    static const uint8_t kPage[] = {0x00, 0x01, 0x59, 0x80, 0x01, 0x00, 0x01, 0x00, 0x01};
    if (StreamBlock* packet = StreamBlock::CreateCopy(nullptr, kPage, sizeof(kPage), StreamBlock::kPageData)) {
      packet->AddRef();
      QueuePageData(packet);
    }
    EndPageData();
  }
  uint16_t OnEndTransmission() override { return pages_++ % 3; }
  void PageData(const uint8_t* records, uint32_t length) override {
    if (length) Check(records != nullptr);
  }

 private:
  uint32_t pages_ = 0;
};

void Advance(uint32_t ms) {
  platform::TestClock::AdvanceMs(ms);
  RunTimers();
  testing_support::RunTasksUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::StartInlineRuntime({.debugPrint = false});
  CurrentLaw = &ALawRecord;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  {
    Engine engine;
    engine.SetOptions(static_cast<uint16_t>((data[0] & 0x03) | ((data[0] & 0x1C) << 11)));
    engine.SetPageWidth((data[0] & 0x20) ? 2048 : 1728);
    engine.SetLocalId("FUZZ");
    if (data[0] & 0x40) engine.PostEventByIndex((data[0] >> 7) & 1);
    size_t at = 1;
    std::vector<uint8_t> samples(160);
    while (at < size) {
      const uint8_t op = data[at++];
      switch (op % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {  // a frame: FCF, FIF length, FIF, two check octets
          if (at + 2 > size) break;
          const uint8_t fcf = data[at];
          size_t n = data[at + 1] % 48;
          at += 2;
          if (n > size - at) n = size - at;
          std::vector<uint8_t> frame = {0xFF, uint8_t(op & 0x10 ? 0x03 : 0x13), fcf};
          frame.insert(frame.end(), data + at, data + at + n);
          at += n;
          frame.push_back(0x12);
          frame.push_back(0x34);
          // Exactly the frame's size: a read past it is a fault.
          std::vector<uint8_t> exact(frame);
          engine.OnFrame(exact.data(), uint32_t(exact.size()), (op & 0x20) != 0);
          break;
        }
        case 4: {  // an engine event with an information field
          if (at >= size) break;
          const uint16_t event = data[at++] % 70;
          const size_t n = at < size ? data[at] % 40 : 0;
          at += at < size;
          std::vector<uint8_t> fif(data + at, data + at + (n <= size - at ? n : size - at));
          at += fif.size();
          engine.OnEvent(event, uint32_t(fif.size()), fif.empty() ? nullptr : fif.data());
          break;
        }
        case 5:  // time passes
          Advance((op >> 3) * 500u);
          break;
        case 6: {  // 20 ms of line both ways, the input's bytes heard
          const size_t produced = engine.ReadTransmitSamples(samples.data(), samples.size());
          Check(produced <= samples.size());
          for (size_t i = 0; i < samples.size(); ++i) samples[i] = data[(at + i) % size];
          engine.OnReceivedSamples(samples.data(), samples.size());
          Advance(20);
          break;
        }
        default:  // the owner's decisions
          engine.PostEventByIndex(op >> 3);
          break;
      }
      Check(engine.State() <= 30);
      Check(engine.Mode() <= 8);
    }
    const bool wasActive = engine.State() != 0;
    engine.PostEventByIndex(7);
    Check(engine.State() == 0);
    if (wasActive) Check(engine.LocalTransmissions() == 0 && engine.RemoteV21Carriers() == 0);
  }
  FaxReceiver::ForgetAll();
  return 0;
}
