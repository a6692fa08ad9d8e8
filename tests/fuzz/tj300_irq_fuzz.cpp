// ctest-labels: boards boards-s0
// The interrupt path of the TJ300 card against a hostile chip: every port
// read (the DMA status, the auxiliary status, the line chip's FIFO status,
// data and state code) comes from the input, over and over, so a status
// can stay stuck and "receive data available" can last for ever; the
// receive ring holds what the input says too. One interrupt must end
// within its bound, touch only the common buffer it allocated, and leave
// the channels' receive rings within their size.
#include <cstdint>

#include "morvane/boards/pisdnpci.h"
#include "morvane/orlune/lock.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

constexpr size_t kRowLisk = 45;

using Input = board_fuzz::Cycle;

class HostileTj300 : public Tj300Controller {
 public:
  HostileTj300(const AdapterContext& context, Input* input)
      : RefObject("Velmora Lisk"), Tj300Controller(context), input_(input) {}
  uint8_t In8(uint16_t) override { return input_->Next(); }
  void Out8(uint16_t, uint8_t) override {}
  void Out32(uint16_t, uint32_t) override {}

 private:
  Input* input_;
};

using World = board_fuzz::S0World<HostileTj300, board_fuzz::ExactBufferDevice, Input>;

World& TheWorld() {
  static World* world = World::Start(kRowLisk, 0x10, 0, kRowLisk, 0x10u, 0u);
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  uint8_t* buffer = world.board->Buffer();
  MORVANE_CHECK(buffer != nullptr);
  // What the chip wrote into the receive ring.
  for (size_t i = 0; i < 0x400 && size > 0; ++i) buffer[0x400 + i] = data[i % size];
  world.input.Feed(data, size);
  for (int interrupt = 0; interrupt < 3; ++interrupt) {
    DriverLockGuard lock;
    world.board->OnInterrupt();
  }
  board_fuzz::CheckReceiveRings(world.board);
  world.input.Feed(nullptr, 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
