// ctest-labels: boards boards-dsp
// The CPLD stream reader on hostile streams: a stream it accepts has every
// record's bytes inside the input (the copy is an exact heap block, so the
// sanitizers see a step out) and compares no wider than their shift; the
// player then runs it against the TAP model and always ends, and a refused
// stream moves no pin.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/boards/jtag.h"
#include "platform/sim_jtagtap.h"
#include "tests/support/inline_runtime.h"

namespace {

class TapPins : public morvane::JtagPins {
 public:
  explicit TapPins(platform::SimJtagTap& tap) : tap_(tap) {}
  void Prepare() override {}
  void Pins(bool tck, bool tms, bool tdi) override {
    ++writes;
    tap_.Pins(tck, tms, tdi);
  }
  bool Tdo() override { return tap_.Tdo(); }
  uint64_t writes = 0;

 private:
  platform::SimJtagTap& tap_;
};

// Clocks a played stream may take: the run-test waits are bounded per
// record but a stream may hold thousands of them.
constexpr uint64_t kPlayBudget = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (morvane::testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false}), true);
  (void)started;
  std::vector<uint8_t> copy(data, data + size);
  const morvane::CpldStream stream(copy.data(), copy.size());
  platform::SimJtagTap tap(0x38443644);
  tap.SetProgramClocks(size ? data[0] : 0);
  TapPins pins(tap);
  morvane::JtagPlayer player(pins, size & 1 ? morvane::JtagCapture::kFromTop : morvane::JtagCapture::kBitPosition);
  if (!stream.Valid()) {
    MORVANE_CHECK(!player.Program(stream));
    MORVANE_CHECK(pins.writes == 0);
    return 0;
  }
  uint64_t clocks = 0;
  for (const morvane::CpldRecord& record : stream.Records()) {
    MORVANE_CHECK(record.offset <= copy.size());
    if (record.kind == morvane::CpldRecord::kRunTest) clocks += record.clocks;
    if (record.kind == morvane::CpldRecord::kCompare) MORVANE_CHECK(record.offset + (record.bits + 7) / 8 * 2 <= copy.size());
    if (record.kind == morvane::CpldRecord::kData || record.kind == morvane::CpldRecord::kInstruction)
      MORVANE_CHECK(record.offset + (record.bits + 7) / 8 <= copy.size());
  }
  if (clocks + stream.Records().size() * 300 > kPlayBudget) return 0;
  player.Program(stream, {.firstWaitShift = 0, .attempts = 2});
  MORVANE_CHECK(tap.TapState() == platform::SimJtagTap::kRunTestIdle || tap.TapState() == platform::SimJtagTap::kTestLogicReset);
  return 0;
}
