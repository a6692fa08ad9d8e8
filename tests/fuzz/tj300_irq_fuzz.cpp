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

// The input, read round and round: a pattern repeats for as long as the
// driver keeps reading.
class Input {
 public:
  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    at_ = 0;
  }
  uint8_t Next() {
    if (size_ == 0) return 0;
    const uint8_t value = data_[at_];
    at_ = (at_ + 1) % size_;
    return value;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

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

using board_fuzz::ExactBufferDevice;
using board_fuzz::Sink;

struct World {
  Input input;
  ExactBufferDevice* device = nullptr;
  HostileTj300* card = nullptr;
  RefPtr<Sink> sink;
};

World& TheWorld() {
  static World* world = [] {
    board_fuzz::StartQuietRuntime();
    auto* w = new World;
    w->device = new (MORVANE_HERE) ExactBufferDevice(kRowLisk, 0x10, 0);
    const AdapterContext context = testing::TestDevice::ContextFor(kRowLisk, 0x10, 0);
    w->card = new (MORVANE_HERE) HostileTj300(context, &w->input);
    w->sink = new (MORVANE_HERE) Sink();
    board_fuzz::StartS0Board(w->card, w->device, w->sink.get());
    return w;
  }();
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  uint8_t* buffer = world.card->Buffer();
  MORVANE_CHECK(buffer != nullptr);
  // What the chip wrote into the receive ring.
  for (size_t i = 0; i < 0x400 && size > 0; ++i) buffer[0x400 + i] = data[i % size];
  world.input.Feed(data, size);
  for (int interrupt = 0; interrupt < 3; ++interrupt) {
    DriverLockGuard lock;
    world.card->OnInterrupt();
  }
  board_fuzz::CheckReceiveRings(world.card);
  world.input.Feed(nullptr, 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
