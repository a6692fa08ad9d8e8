// ctest-labels: boards boards-dsp
// The interrupt path of the multi-port S0 board against a hostile DSP:
// every word read from DSP memory (block base, not-ready bits, C/I codes,
// ring indices, D pieces with any count, B blocks) comes from the input,
// writes are only checked. Byte 0 chooses which channels are open. However
// the DSP answers (a base outside the map or stuck, indices far apart,
// piece counts above 64), one service ends within its bound, writes only
// inside the DSP's memory map and leaves every receive ring within its
// size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/boards/velmoras0.h"
#include "morvane/core/msg.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/lock.h"
#include "tests/adapter/adapter_env.h"
#include "tests/fuzz/board_fuzz_env.h"

namespace morvane {
namespace {

// Reads of a service: 16 B blocks, then per port its C/I word, two D
// pieces with their indices and the transmit indices.
constexpr uint64_t kMostReads = 16 * 32 + 8 + 8 * (1 + 2 * (2 + 34) + 8);

class HostileS0 : public VelmoraS0Adapter {
 public:
  explicit HostileS0(const AdapterContext& context)
      : RefObject("Velmora Lisk 2 NT"), VelmoraS0Adapter(context, 2, "Velmora Lisk 2 NT") {}

  void Feed(const uint8_t* data, size_t size) {
    data_ = data;
    size_ = size;
    reads_ = 0;
  }
  uint64_t Reads() const { return reads_; }

  void ReadDspBlock(uint16_t address, uint16_t* words, uint32_t count) override {
    MORVANE_CHECK(InMemoryMap(address, count));
    for (uint32_t i = 0; i < count; ++i) words[i] = uint16_t(Next() | Next() << 8);
    ++reads_;
    reads_ += count - 1;
  }
  void WriteDspBlock(uint16_t address, const uint16_t*, uint32_t count) override {
    MORVANE_CHECK(InMemoryMap(address, count));
  }

 private:
  uint8_t Next() { return size_ ? (--size_, *data_++) : 0; }
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t reads_ = 0;
};

size_t RowNamed(const char* name) {
  for (size_t row = 0; row < kModelTableRows; ++row)
    if (ModelTable[row].modelCode == ComputeModelCode(name)) return row;
  std::abort();
}

using World = board_fuzz::MultiPortWorld<HostileS0>;

World& TheWorld() {
  static const size_t row = RowNamed("Velmora Lisk 2 NT");
  return World::Get(row, 0, 0x12340304);
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size == 0) return 0;
  World& world = TheWorld();
  HostileS0* board = world.board;
  const uint8_t choice = data[0];
  board->Feed(nullptr, 0);
  for (uint8_t port = 0; port < 2; ++port) board_fuzz::OpenChosenChannels(board->Port(port), port, choice, world.sink.get());
  board->Feed(data + 1, size - 1);
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = board->Reads();
    board->ServeDsp();
    MORVANE_CHECK(board->Reads() - before <= kMostReads);
  }
  board->Feed(nullptr, 0);
  for (uint8_t port = 0; port < 2; ++port) board_fuzz::CheckAndCloseLine(board->Port(port));
  testing_support::RunTasksUntilIdle();
  return 0;
}
