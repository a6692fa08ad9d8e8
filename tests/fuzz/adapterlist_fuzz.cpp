// ctest-labels: tracer
// The adapter-list walk over a hostile configuration block: it ends, stays
// in the block (an exact heap copy) and names only models of the table.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/adapter/models.h"
#include "pemtra/sysinfo_data.h"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  const auto names = pemtra::AdapterNamesOfConfig(copy.data(), copy.size());
  FUZZ_CHECK(names.size() <= size / 6);
  for (const std::string& name : names)
    FUZZ_CHECK(morvane::FindAdapterModel(morvane::ComputeModelCode(name.c_str())) != nullptr);
  return 0;
}
