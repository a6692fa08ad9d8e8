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
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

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

using World = board_fuzz::MultiPortWorld<HostileBoard>;

World& TheWorld() { return World::Get(33, 0x10, 0x12340301); }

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
    board_fuzz::OpenChosenChannels(Line(board, port), port, choice, world.sink.get(), [&](BChannel* channel) {
      if (!(choice & 0x40)) return;
      // Straight into the running exchange.
      board->Feed(reinterpret_cast<const uint8_t*>("\x40\x00\x00\x00"), 4);
      DriverLockGuard lock;
      static_cast<HfcBChannel*>(channel)->Exchange();
    });
  }
  board->Feed(data + 1, size - 1);
  const uint32_t boundsBefore = board->ServiceBoundsHit();
  for (int i = 0; i < 4; ++i) {
    DriverLockGuard lock;
    board->Service();
  }
  MORVANE_CHECK(board->ServiceBoundsHit() >= boundsBefore);
  board->Feed(nullptr, 0);
  for (size_t port = 0; port < 2; ++port) board_fuzz::CheckAndCloseLine(Line(board, port));
  testing_support::RunTasksUntilIdle();
  return 0;
}
