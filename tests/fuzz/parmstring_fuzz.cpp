// ctest-labels: tarnel pemtra
// The stored service parameters: any text splits into at most 31 parts,
// and splitting the joined parts gives the same parts back.
#include <cstdint>
#include <string>
#include <string_view>

#include "pemtra/service_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts = pemtra::SplitCommandLine(text, pemtra::kMaxServiceParameters);
  if (parts.size() > pemtra::kMaxServiceParameters) __builtin_trap();
  if (pemtra::SplitCommandLine(pemtra::JoinParmString(parts), pemtra::kMaxServiceParameters) != parts)
    __builtin_trap();
  return 0;
}
