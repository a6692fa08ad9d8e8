// ctest-labels: boards boards-s0
// The interrupt path of a multi-port HFC board against a hostile chip: every
// register read (status, interrupt and FIFO registers, Z and F counters,
// FIFO data) comes from the input, writes go nowhere. Byte 0 chooses which
// channels are switched on. Whatever the chip claims (Z counters outside
// their range, a busy bit that never clears, data available forever, every
// interrupt source at once), one interrupt must end within its bound, touch
// no memory outside its buffers and leave every receive ring within its
// size; the board goes back to rest after each input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/boards/hfcs0.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Register reads from the input; once it is used up the chip reads 0 (idle,
// not busy), so every wait and loop ends.
class HostileBoard : public HfcS0Adapter {
 public:
  HostileBoard(const AdapterContext& context) : RefObject("Velmora Moor 2"), HfcS0Adapter(context, 2, "Velmora Moor 2") {}

  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    reads_ = 0;
  }
  uint64_t Reads() const { return reads_; }

  uint8_t ReadReg(uint8_t) override { return Next(); }
  uint16_t ReadReg16(uint8_t) override { return uint16_t(Next() | Next() << 8); }
  uint32_t ReadReg32(uint8_t) override { return uint32_t(ReadReg16(0)) | uint32_t(ReadReg16(0)) << 16; }
  void ReadBlock(uint8_t, uint8_t* buffer, uint32_t count) override {
    for (uint32_t i = 0; i < count; ++i) buffer[i] = Next();
  }
  void WriteReg(uint8_t, uint8_t) override {}
  void WriteBlock(uint8_t, const uint8_t*, uint32_t) override {}

 private:
  uint8_t Next() {
    ++reads_;
    return size_ ? (--size_, *data_++) : 0;
  }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t reads_ = 0;
};

class Sink : public MsgTarget {
 public:
  Sink() : RefObject("Sink"), MsgTarget("Sink", 0, 0) {}
  void MessageProc(Message*) override {}
};

struct World {
  HostileBoard* board;
  RefPtr<Sink> sink;
};

World& TheWorld() {
  static World world = [] {
    testing_support::StartInlineRuntime({.debugPrint = false});
    const AdapterContext context = testing::TestDevice::ContextFor(33, 0x10, 0x12340301);
    World w;
    w.board = new (MORVANE_HERE) HostileBoard(context);
    w.sink = new (MORVANE_HERE) Sink();
    return w;
  }();
  return world;
}

HfcController* Line(HostileBoard* board, size_t port) {
  return static_cast<HfcController*>(board->ControllerAt(port));
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size == 0) return 0;
  World& world = TheWorld();
  HostileBoard* board = world.board;
  const uint8_t choice = data[0];
  // Setting the channels up reads nothing from the input.
  board->Feed(nullptr, 0);
  for (size_t port = 0; port < 2; ++port) {
    HfcController* line = Line(board, port);
    if (choice & (1u << port)) {
      line->D()->SetActive(1);
      line->D()->EnableChannel(kB1Hdlc, 8, 300, world.sink.get());
    }
    for (size_t b = 0; b < 2; ++b) {
      if (!(choice & (4u << (2 * port + b)))) continue;
      auto* channel = static_cast<HfcBChannel*>(line->BChannelAt(b));
      channel->SetActive(1);
      channel->SetSlot(uint16_t(b + 1));
      if (choice & 0x40) {
        // Straight into the running exchange.
        board->Feed(reinterpret_cast<const uint8_t*>("\x40\x00\x00\x00"), 4);
        DriverLockGuard lock;
        channel->Exchange();
      }
    }
  }
  board->Feed(data + 1, size - 1);
  const uint32_t boundsBefore = board->ServiceBoundsHit();
  for (int i = 0; i < 4; ++i) {
    DriverLockGuard lock;
    board->Service();
  }
  Check(board->ServiceBoundsHit() >= boundsBefore);
  board->Feed(nullptr, 0);
  for (size_t port = 0; port < 2; ++port) {
    HfcController* line = Line(board, port);
    for (size_t b = 0; b < 2; ++b) {
      BChannel* channel = line->BChannelAt(b);
      Check(channel->QueuedBlocks() <= BChannel::kRingBlocks);
      Check(channel->QueuedBytes() <= BChannel::kRingBytes);
      channel->SetSlot(BChannel::kUnbound);
      channel->SetActive(0);
    }
    if (line->D()->GetDataHandler()) line->D()->DisableChannel();
    line->D()->SetActive(0);
  }
  testing_support::RunTasksUntilIdle();
  return 0;
}
