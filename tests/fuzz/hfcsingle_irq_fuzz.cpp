// ctest-labels: boards boards-s0
// The interrupt path of the single-port HFC board against a hostile chip:
// the chip writes the FIFO window itself, so the Z tables and F counters of
// every FIFO come from the input (Z values outside their rings, counters
// that say a frame waits forever), and so do the register reads (the
// interrupt status register 0x78 among them). One interrupt must end
// within its bound, read and write only inside the window and its own
// buffers, and leave the receive rings within their size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morvane/boards/hfcsingle.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/event.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
  }
  uint8_t Next() { return size_ ? (--size_, *data_++) : 0; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class HostileSingle : public HfcSingleAdapter {
 public:
  HostileSingle(const AdapterContext& context, Input* input)
      : RefObject("Velmora Moor"), HfcSingleAdapter(context, "Velmora Moor"), input_(input) {}
  uint8_t ReadReg(uint8_t) override { return input_->Next(); }
  void WriteReg(uint8_t, uint8_t) override {}

 private:
  Input* input_;
};

// The device: a common buffer of the board's own, exactly as large as it
// asks for (the sanitizer sees every access beyond it).
class Device : public testing::TestDevice {
 public:
  Device() : TestDevice(40, 0x10, 0x1397B700) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    memory.assign(size, 0);
    buffer->address = memory.data();
    buffer->allocation = memory.data();
    buffer->physical = 0x10004000;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer*) override {}
  void ReadConfigSpace(void* buffer, uint32_t, uint32_t length) override { std::memset(buffer, 0xFF, length); }
  void WriteConfigSpace(const void*, uint32_t, uint32_t) override {}
  std::vector<uint8_t> memory;
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

struct World {
  Input input;
  Device* device = nullptr;
  HostileSingle* board = nullptr;
  RefPtr<Sink> sink;
};

World& TheWorld() {
  static World* world = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    auto* w = new World;
    w->device = new (MORVANE_HERE) Device();
    const AdapterContext context = testing::TestDevice::ContextFor(40, 0x10, 0x1397B700);
    w->board = new (MORVANE_HERE) HostileSingle(context, &w->input);
    BusResources resources;
    resources.portBase = 0xD000;
    w->board->SetBusAccess(w->device, &resources);
    HoldDriverTask();
    w->board->SetState(ADAPTER_ON);  // the chip leaves reset at once (reads 0)
    ReleaseDriverTask();
    testing_support::RunTasksUntilIdle();
    w->board->D()->SetActive(1);
    w->sink = new (MORVANE_HERE) Sink();
    w->board->D()->EnableChannel(kB1Hdlc, 8, 300, w->sink.get());
    for (size_t b = 0; b < 2; ++b) {
      BChannel* channel = w->board->BChannelAt(b);
      channel->SetActive(1);
      channel->SetSlot(uint16_t(b + 1));
    }
    return w;
  }();
  return *world;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  World& world = TheWorld();
  uint8_t* window = world.board->Window();
  Check(window != nullptr);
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
  Check(world.board->InterruptBoundsHit() >= boundsBefore);
  for (size_t b = 0; b < 2; ++b) {
    BChannel* channel = world.board->BChannelAt(b);
    Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    Check(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
  world.input.Feed(nullptr, 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
