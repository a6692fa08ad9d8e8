// ctest-labels: t30 bchannel
// DIS, DCS and CTC parsing on arbitrary information fields of any length
// (in buffers of exactly their size) under any local options: the mode is
// one of 0-8 and the remote's mask never allows more than modes 1-8, T.6
// only ever comes with ECM, ECM never when the options forbid it, the
// width is one of T.30's and the ECM frame size 64 or 256.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/t30.h"
#include "morvane/bchannel/tones.h"
#include "tests/support/inline_runtime.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckNegotiated(const T30& engine, uint16_t options) {
  Check(engine.Mode() <= 8);
  Check((engine.RemoteRateMask() & ~0x01FEu) == 0);
  const uint16_t coding = engine.Coding();
  Check((coding & ~uint16_t(7)) == 0 && (coding & 3) != 3);
  if ((coding & 3) == T30::kCodingT6) Check((coding & T30::kCodingEcm) != 0);
  if (options & T30::kOptionNoEcm) Check((coding & T30::kCodingEcm) == 0);
  if (options & T30::kOptionNoMR) Check((coding & 3) != T30::kCodingMR);
  const uint16_t width = engine.NegotiatedWidth();
  Check(width == 1728 || width == 2048 || width == 2432);
  Check(engine.EcmFrameSize() == 64 || engine.EcmFrameSize() == 256);
  Check(engine.State() <= 30);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::StartInlineRuntime({.debugPrint = false});
  CurrentLaw = &ALawRecord;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t options = static_cast<uint16_t>((data[0] & 0x03) | ((data[0] & 0x1C) << 11));
  const uint8_t which = data[1] % 3;  // DIS (calling), DCS (answering), CTC (receiving a block)
  std::vector<uint8_t> frame = {0xFF, 0x13, uint8_t(which == 0 ? 0x80 : which == 1 ? 0x82 : 0x12)};
  frame.insert(frame.end(), data + 2, data + size);
  {
    T30 engine;
    engine.SetOptions(options);
    engine.SetPageWidth((data[1] & 0x10) ? 2432 : (data[1] & 0x08) ? 2048 : 1728);
    engine.SetLocalMaxMode(data[1] >> 5 | ((data[1] & 4) ? 8 : 0));
    if (which == 0) {
      engine.PostEventByIndex(0);
    } else {
      engine.PostEventByIndex(1);
      engine.OnEvent(T30::kTimeout);     // answer tone over: DIS
      engine.OnEvent(T30::kV21TxDone);   // waiting for the command
      if (which == 2) {
        static const uint8_t kDcs[] = {0xFF, 0x13, 0x82, 0x00, 0x22, 0xF0, 0x04, 0x00, 0x00};
        engine.OnFrame(kDcs, sizeof(kDcs), false);
        engine.OnEvent(T30::kTrainingGood);
        engine.OnEvent(T30::kCarrierOn);
      }
    }
    // Exactly the frame's size: a read past it is a fault.
    std::vector<uint8_t> exact(frame);
    engine.OnFrame(exact.data(), uint32_t(exact.size()), false);
    CheckNegotiated(engine, options);
    engine.PostEventByIndex(7);
  }
  FaxReceiver::ForgetAll();
  return 0;
}
