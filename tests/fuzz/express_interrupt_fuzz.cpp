// ctest-labels: boards boards-dsp
// The interrupt path of both express boards against hostile board logic:
// once the boards are on, every read of their register window (the
// interrupt status, the line chips' registers behind the data register:
// the Exar framer's alarm, HDLC and FIFO status, the HFC chips' interrupt,
// state and FIFO registers) answers the next input octet (0 once the input
// is spent). Byte 0 chooses the board and which B channels hold slots,
// byte 1 how many interrupts come. Whatever the logic claims (a status that
// never clears, both halves at once, chips that keep reporting work), one
// interrupt must end within its bound, touch nothing outside the
// bus-master buffer, keep the slot table and the channels' receive rings
// within their sizes, and the boards go back to rest after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/boards/express.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kWindowBytes = 0x200;

// The boards' window: while friendly it plays a board that starts (chip
// identifications, an HFC frame counter that runs, no busy bit), then every
// read answers the input.
class HostileWindow : public platform::BusBackend {
 public:
  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    friendly_ = false;
  }
  void Friendly() { friendly_ = true; }
  uint8_t* Window() { return window_; }

  bool ReadPort(uint32_t, unsigned, uint32_t* value) override {
    *value = 0xFFFFFFFF;
    return false;
  }
  bool WritePort(uint32_t, unsigned, uint32_t) override { return false; }
  bool ReadRegister(const volatile void* address, unsigned width, uint32_t* value) override {
    const uint32_t offset = OffsetOf(address);
    if (offset >= kWindowBytes) return false;
    *value = 0;
    for (unsigned i = 0; i < width; ++i) *value |= uint32_t(friendly_ ? FriendlyByte(offset) : Next()) << (8 * i);
    return true;
  }
  bool WriteRegister(volatile void* address, unsigned, uint32_t value) override {
    const uint32_t offset = OffsetOf(address);
    if (offset >= kWindowBytes) return false;
    if (offset == express::kChipLow || offset == express::kChipHigh) selected_[offset == express::kChipHigh] = value;
    return true;
  }
  void* AllocateContiguous(size_t, uint64_t, uint64_t*) override { return nullptr; }
  void FreeContiguous(void*) override {}
  uint64_t BusAddressOf(const void*) override { return 0; }

 private:
  uint32_t OffsetOf(const volatile void* address) const {
    const auto* at = reinterpret_cast<const volatile uint8_t*>(address);
    return at >= window_ && at < window_ + kWindowBytes ? uint32_t(at - window_) : kWindowBytes;
  }
  // E1: framer register number at 0xC0, data at 0xC4; S0: the reverse.
  uint8_t FriendlyByte(uint32_t offset) const {
    if (offset == express::kChipHigh) return selected_[0] == 0x1FE ? 0x35 : 0x00;
    if (offset != express::kChipLow) return 0x00;
    switch (selected_[1] & 0xFF) {
      case 0x16: return 0x62;
      case 0x18: return 0x40;  // the frame counter runs
      default: return 0x00;
    }
  }
  uint8_t Next() { return size_ ? (--size_, *data_++) : 0; }

  uint8_t window_[kWindowBytes] = {};
  uint32_t selected_[2] = {};
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool friendly_ = true;
};

// Common buffers from the heap: the hostile logic never reaches them, the
// driver's exchange does.
class HeapDevice : public testing::TestDevice {
 public:
  HeapDevice() : TestDevice(0, 0x10, 0) {}
  bool AllocateCommonBuffer(uint32_t size, CommonBuffer* buffer) override {
    *buffer = CommonBuffer{};
    void* memory = std::calloc(1, size_t(size) + 4096);
    if (!memory) return false;
    buffer->address = buffer->allocation = memory;
    buffer->physical = 0x100000;
    return true;
  }
  void FreeCommonBuffer(CommonBuffer* buffer) override {
    std::free(buffer->allocation);
    *buffer = CommonBuffer{};
  }
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

struct World {
  HostileWindow window;
  ExpressAdapter* boards[2] = {};
  RefPtr<Sink> sink;
};

ExpressAdapter* SwitchedOn(ExpressAdapter* board, HostileWindow* window, DeviceBase* device) {
  BusResources resources;
  resources.memory0 = window->Window();
  resources.memory0Bus = 0x80000000;
  board->SetBusAccess(device, &resources);
  window->Friendly();
  // As the system switches a board: with the driver task held, which the
  // start's waits release meanwhile.
  HoldDriverTask();
  board->SetState(ADAPTER_ON);
  ReleaseDriverTask();
  Check(board->State() == ADAPTER_ON);
  return board;
}

World& TheWorld() {
  static World* world = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    auto* w = new World();
    platform::SetBusBackend(&w->window);
    static HeapDevice device;
    w->boards[0] = SwitchedOn(new (MORVANE_HERE) ExpressE1Adapter(testing::TestDevice::ContextFor(17, 0x10, 0x12340102),
                                                                  "Velmora Grauk 2", 2, 30),
                              &w->window, &device);
    w->boards[1] = SwitchedOn(
        new (MORVANE_HERE) ExpressS0Adapter(testing::TestDevice::ContextFor(26, 0x10, 0x12340201), "Velmora Nebb 2", 2),
        &w->window, &device);
    w->sink = new (MORVANE_HERE) Sink();
    return w;
  }();
  return *world;
}

BChannel* ChannelOf(ExpressAdapter* board, size_t index) {
  Controller* line = board->ControllerAt(index / 2);
  return line ? line->BChannelAt(index % 2) : nullptr;
}

uint32_t SlotsInUse(const ExpressAdapter* board) {
  uint32_t count = 0;
  for (uint32_t slot = 0; slot < express::kSlots; ++slot) count += board->SlotChannel(slot) != nullptr;
  return count;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 2) return 0;
  World& world = TheWorld();
  ExpressAdapter* board = world.boards[data[0] & 1];
  // Setting the channels up reads no register that matters: the window
  // answers idle meanwhile.
  world.window.Feed(nullptr, 0);
  for (size_t i = 0; i < 4; ++i) {
    if (!(data[0] & (2u << i))) continue;
    BChannel* channel = ChannelOf(board, i);
    channel->SetActive(1);
    channel->EnableChannel((data[0] & 0x40) ? kB1Hdlc : kB1Transparent, 8, 128, world.sink.get());
    channel->SetSlot(uint16_t(1 + (i % 2)));
  }
  Check(SlotsInUse(board) == board->RunningSlots());
  world.window.Feed(data + 2, size - 2);
  const int interrupts = 1 + data[1] % 8;
  for (int i = 0; i < interrupts; ++i) board->OnInterrupt();
  world.window.Feed(nullptr, 0);
  Check(SlotsInUse(board) == board->RunningSlots());
  for (size_t i = 0; i < 4; ++i) {
    BChannel* channel = ChannelOf(board, i);
    Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    Check(channel->QueuedBytes() <= BChannel::kRingBytes);
    channel->SetSlot(BChannel::kUnbound);
    if (channel->GetDataHandler()) channel->DisableChannel();
    channel->SetActive(0);
  }
  Check(board->RunningSlots() == 0);
  testing_support::RunTasksUntilIdle();
  return 0;
}
