// ctest-labels: selvit
// Selvit's handling of what the driver returns and of what it builds: a
// fetched block split into messages (each handed out whole, with a length
// of at least 8 that lies inside the block, cut to the destination), and
// the message builder run with a format and words from the input (never
// writing past its room).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "selvit/capi_access.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void SplitBlock(const uint8_t* data, size_t size, size_t destinationSize) {
  selvit::MessageBlock messages;
  const size_t length = size < selvit::MessageBlock::kSize ? size : selvit::MessageBlock::kSize;
  std::memcpy(messages.Buffer(), data, length);
  messages.Load(length);
  std::vector<uint8_t> destination(destinationSize + 8, 0xEE);
  size_t consumed = 0;
  size_t copied = 0;
  while (messages.Next(destination.data(), destinationSize, &copied)) {
    const size_t declared = size_t(data[consumed] | data[consumed + 1] << 8);
    Check(declared >= 8 && consumed + declared <= length);
    Check(copied == (declared < destinationSize ? declared : destinationSize));
    Check(std::memcmp(destination.data(), data + consumed, copied) == 0);
    consumed += declared;
  }
  for (size_t i = destinationSize; i < destination.size(); ++i) Check(destination[i] == 0xEE);
  Check(messages.UsedUp());
}

void Build(const uint8_t* data, size_t size) {
  // The format: up to 16 letters; the arguments: words of the rest, and
  // structs that point into a table of proper structs.
  const size_t letters = size < 16 ? size : 16;
  std::vector<char> format(data, data + letters);
  format.push_back('\0');
  static uint8_t structs[4][256];
  for (int i = 0; i < 4; ++i) structs[i][0] = uint8_t(i * 100);
  std::vector<selvit::CapiArg> args;
  for (size_t i = letters; i + 1 < size && args.size() < 32; i += 2) {
    const uint16_t word = uint16_t(data[i] | data[i + 1] << 8);
    if (word % 5 == 0) {
      args.emplace_back(static_cast<const uint8_t*>(structs[word % 4]));
    } else if (word % 7 == 0) {
      args.emplace_back(nullptr);
    } else {
      args.emplace_back(uint32_t(word % 64));
    }
  }
  std::vector<uint8_t> out(selvit::kMaxCapiParameters + 16, 0xEE);
  const auto written = selvit::BuildCapiMessage(out.data(), selvit::kMaxCapiParameters, format.data(), args);
  if (written) Check(*written <= selvit::kMaxCapiParameters);
  for (size_t i = selvit::kMaxCapiParameters; i < out.size(); ++i) Check(out[i] == 0xEE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SplitBlock(data + 1, size - 1, data[0] * 8u);
  Build(data + 1, size - 1);
  return 0;
}
