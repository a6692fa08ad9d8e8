// A board on the C6205 base with plain lines (a Controller with the DSP side
// beside it), for the tests, the fuzz target and the benchmark: its start
// boots a synthetic program of the stated sizes, or (without `bootDsp`)
// only switches on; it keeps the LED words it is asked to show.
#pragma once
#include <cstdint>
#include <vector>

#include "morvane/boards/c6205.h"
#include "morvane/orlune/allocate.h"

namespace morvane::testing {

// A synthetic DSP program: part one and part two of the stated sizes, its
// content meaningless to the model (which runs native behaviour).
inline std::vector<uint32_t> SyntheticDspImage(uint32_t partOne, uint32_t partTwo) {
  std::vector<uint32_t> image(partOne + partTwo);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint32_t(0x9E3779B9u * (i + 1));
  return image;
}

class C6205PlainLine : public Controller, public C6205Controller {
 public:
  C6205PlainLine(const AdapterContext& context, C6205Adapter* board, uint8_t index)
      : RefObject("C6205PlainLine"), Controller(context, "C6205PlainLine", index, 30), C6205Controller(board, index) {
    AddChannels(this);
  }
};

class C6205PlainBoard : public C6205Adapter {
 public:
  static constexpr uint32_t kPartOne = 1400;
  static constexpr uint32_t kPartTwo = 192;

  C6205PlainBoard(const AdapterContext& context, uint8_t lineCount, bool boot)
      : RefObject("C6205 Test"), C6205Adapter(context, "C6205 Test"), bootDsp(boot) {
    for (uint8_t index = 0; index < lineCount && index < kMaxLines; ++index) {
      RefPtr<C6205PlainLine> line(new (MORVANE_HERE) C6205PlainLine(context, this, index));
      if (!line || !AddController(line.get())) continue;
      SetLine(index, line.get());
      lines[index] = line.get();
    }
  }

  uint32_t StartBoard() override {
    if (!bootDsp) return 1;
    const std::vector<uint32_t> image = SyntheticDspImage(kPartOne, kPartTwo);
    return BootHelper(image.data(), kPartOne, kPartTwo) ? 1 : 0;
  }
  void UpdateLEDs() override { shown.push_back(uint16_t((BlinkPhase() & BlinkWord()) | LedWord())); }

  bool bootDsp;
  C6205PlainLine* lines[kMaxLines] = {};
  std::vector<uint16_t> shown;
};

}  // namespace morvane::testing
