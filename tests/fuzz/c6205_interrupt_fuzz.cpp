// ctest-labels: boards boards-dsp
// The interrupt path of the C6205 board base against a hostile PCI port: once
// the board is on with slots running, every port and window read (HSR, the
// DSP's ring position, the interrupt counter, the cells of the DSP's ring,
// EECTL) comes from the input, round and round, so the interrupt bit can
// stay set and the ring position can lie anywhere, outside the ring too;
// the bus-master buffer holds what the input says. Interrupts must end
// within their bound and touch only the buffer the board allocated; the
// receive rings stay within their size; EEPROM requests of any index and
// count end, with a stuck EECTL too, and write only the bytes asked for.
#include <cstdint>
#include <cstring>
#include <vector>

#include "morvane/boards/c6205.h"
#include "morvane/orlune/lock.h"
#include "platform/bus.h"
#include "tests/boards/c6205_parts.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

using Input = board_fuzz::Cycle;

// The bus: the two windows are plain memory that the back end claims; while
// hostile, every read answers from the input, else the port shows a good
// EEPROM and EECTL reports every command done.
class HostileBus : public platform::BusBackend {
 public:
  bool ReadPort(uint32_t, unsigned, uint32_t* value) override {
    *value = hostile ? input.Next32() : 0x10;
    return true;
  }
  bool WritePort(uint32_t, unsigned, uint32_t) override { return true; }
  bool ReadRegister(const volatile void* address, unsigned, uint32_t* value) override {
    if (!Claims(address)) return false;
    *value = hostile ? input.Next32() : 0x04;
    return true;
  }
  bool WriteRegister(volatile void* address, unsigned, uint32_t) override { return Claims(address); }
  void* AllocateContiguous(size_t, uint64_t, uint64_t*) override { return nullptr; }
  void FreeContiguous(void*) override {}
  uint64_t BusAddressOf(const void*) override { return 0; }

  bool Claims(const volatile void* address) const {
    const auto* at = static_cast<const volatile uint8_t*>(address);
    return (at >= window0.data() && at < window0.data() + window0.size()) ||
           (at >= window1.data() && at < window1.data() + window1.size());
  }

  Input input;
  bool hostile = false;
  std::vector<uint8_t> window0 = std::vector<uint8_t>(c6205::kWindow0Bytes);
  std::vector<uint8_t> window1 = std::vector<uint8_t>(c6205::kWindow1Bytes);
};

struct World {
  HostileBus bus;
  board_fuzz::ExactBufferDevice* device = nullptr;
  testing::C6205PlainBoard* board = nullptr;
  std::vector<C6205BChannel*> channels;
};

World& TheWorld() {
  static World* world = [] {
    board_fuzz::StartQuietRuntime();
    auto* w = new World;
    platform::SetBusBackend(&w->bus);
    const AdapterContext context = testing::TestDevice::ContextFor(kModelRowDspBoard, 0x10, 0);
    w->device = new (MORVANE_HERE) board_fuzz::ExactBufferDevice(kModelRowDspBoard, 0x10, 0);
    w->board = new (MORVANE_HERE) testing::C6205PlainBoard(context, 2, false);
    BusResources resources;
    resources.portBase = 0xD000;
    resources.memory0 = w->bus.window0.data();
    resources.memory1 = w->bus.window1.data();
    w->board->SetBusAccess(w->device, &resources);
    HoldDriverTask();
    w->board->SetState(ADAPTER_ON);
    ReleaseDriverTask();
    testing_support::RunTasksUntilIdle();
    MORVANE_CHECK(w->board->State() == ADAPTER_ON);
    for (size_t line = 0; line < 2; ++line) {
      for (size_t i = 0; i < 3; ++i) {
        C6205BChannel* channel = w->board->lines[line]->Channel(i);
        channel->SetActive(1);
        channel->SetSlot(uint16_t(i + 1));
        w->channels.push_back(channel);
      }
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
  // What the DSP left in the bus-master buffer.
  std::vector<uint8_t>& memory = world.device->memory;
  for (size_t i = 0; i < memory.size() && size > 0; ++i) memory[i] = data[i % size];
  world.bus.input.Feed(data, size);
  // Either ring: the bus-master buffer or the DSP's own.
  world.board->BusMaster = size > 2 ? data[2] & 1 : 1;
  world.bus.hostile = true;
  for (int interrupt = 0; interrupt < 3; ++interrupt) {
    DriverLockGuard lock;
    world.board->OnInterrupt();
  }
  // EEPROM requests by the input's index and count, EECTL hostile.
  if (size >= 4) {
    const uint32_t index = data[0] < 0x80 ? data[0] : 1000u + data[0];
    const uint32_t count = data[1];
    std::vector<uint8_t> buffer(count + 16, 0xA5);
    world.board->ReadEeprom(buffer.data(), index, count);
    for (size_t i = count; i < buffer.size(); ++i) MORVANE_CHECK(buffer[i] == 0xA5);
    world.board->WriteEeprom(buffer.data(), index, count);
  }
  world.bus.hostile = false;
  world.bus.input.Feed(nullptr, 0);
  for (C6205BChannel* channel : world.channels) {
    MORVANE_CHECK(channel->QueuedBlocks() <= BChannel::kRingBlocks);
    MORVANE_CHECK(channel->QueuedBytes() <= BChannel::kRingBytes);
  }
  MORVANE_CHECK(world.board->ReadPosition() == 0xFFFFFFFFu ||
                world.board->ReadPosition() <= world.board->Geometry().ringMask);
  testing_support::RunTasksUntilIdle();
  return 0;
}
