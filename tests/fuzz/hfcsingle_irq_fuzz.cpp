// ctest-labels: boards boards-s0
// The interrupt path of the single-port HFC board against a hostile chip:
// the chip writes the FIFO window itself, so the Z tables and F counters of
// every FIFO come from the input (Z values outside their rings, counters
// that say a frame waits forever), and so do the register reads (the
// interrupt status register 0x78 among them). One interrupt must end
// within its bound, read and write only inside the window and its own
// buffers, and leave the receive rings within their size.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "morvane/boards/hfcsingle.h"
#include "morvane/orlune/lock.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

using board_fuzz::Script;

class HostileSingle : public HfcSingleAdapter {
 public:
  HostileSingle(const AdapterContext& context, Script* input)
      : RefObject("Velmora Moor"), HfcSingleAdapter(context, "Velmora Moor"), input_(input) {}
  uint8_t ReadReg(uint8_t) override { return input_->Next(); }
  void WriteReg(uint8_t, uint8_t) override {}

 private:
  Script* input_;
};

// The board's device, whose configuration space reads all ones.
class Device : public board_fuzz::ExactBufferDevice {
 public:
  Device() : ExactBufferDevice(40, 0x10, 0x1397B700) {}
  void ReadConfigSpace(void* buffer, uint32_t, uint32_t length) override { std::memset(buffer, 0xFF, length); }
  void WriteConfigSpace(const void*, uint32_t, uint32_t) override {}
};

using World = board_fuzz::S0World<HostileSingle, Device, Script>;

// The chip leaves reset at once (it reads 0 with no input).
World& TheWorld() {
  static World* world = World::Start(40, 0x10, 0x1397B700);
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  uint8_t* window = world.board->Window();
  MORVANE_CHECK(window != nullptr);
  // The chip's side of the window: the Z tables and F counters of both
  // halves from the input (cyclically), the rings left as they are.
  size_t used = 0;
  if (size > 0) {
    const size_t tables = std::min<size_t>(size, 0x200);
    for (size_t i = 0; i < 0x200; ++i) {
      window[0x2000 + i] = data[i % tables];
      window[0x6000 + i] = data[(i + 7) % tables];
    }
    used = tables;
  }
  world.input.Feed(data + used, size - used);
  const uint32_t boundsBefore = world.board->InterruptBoundsHit();
  {
    DriverLockGuard lock;
    world.board->OnInterrupt();
  }
  MORVANE_CHECK(world.board->InterruptBoundsHit() >= boundsBefore);
  board_fuzz::CheckReceiveRings(world.board);
  world.input.Feed(nullptr, 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
