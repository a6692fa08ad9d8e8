// ctest-labels: tarnel
// The discovery datagram matcher: any datagram up to the receive limit;
// only the token with its zero byte matches, and nothing beyond the
// received bytes is read (the input is copied to a buffer of its own size,
// so the sanitizer sees any over-read).
#include <cstdint>
#include <cstring>
#include <memory>

#include "tarnel/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarnel::kDiscoveryDatagramLimit) size = tarnel::kDiscoveryDatagramLimit;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  bool probe = tarnel::IsDiscoveryProbe(copy.get(), size);
  bool expected = size >= 17 && std::memcmp(data, "BrenthalixClient", 17) == 0;
  if (probe != expected) __builtin_trap();
  return 0;
}
