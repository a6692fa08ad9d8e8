// ctest-labels: selvit
// Hostile blocks through Selvit's model: parsed, written back, parsed and
// written again. Whatever the input, the model never reads past it, the
// second round trip changes nothing, a block the driver would take is
// written back as one it still takes, and every written block stays within
// the driver's limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/adapter/configblock.h"
#include "selvit/config_model.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that any read past it is seen.
  const std::vector<uint8_t> block(data, data + size);
  selvit::ConfigModel model;
  model.ParseConfigBlock(block.data(), block.size());
  selvit::Bytes first;
  selvit::SerializeError error;
  if (!model.SerializeConfigBlock(&first, &error)) {
    // Only what the limits refuse: a long-form text, or more than a block.
    Check(error.kind == selvit::SerializeError::kTextTooLong || error.kind == selvit::SerializeError::kTooLarge);
    Check(first.empty());
    return 0;
  }
  Check(first.size() <= selvit::kConfigBlockSize);
  if (morvane::ValidateConfigBlock(block.data(), block.size())) {
    Check(morvane::ValidateConfigBlock(first.data(), first.size()));
  }
  selvit::ConfigModel again;
  again.ParseConfigBlock(first.data(), first.size());
  selvit::Bytes second;
  Check(again.SerializeConfigBlock(&second));
  Check(second == first);
  return 0;
}
