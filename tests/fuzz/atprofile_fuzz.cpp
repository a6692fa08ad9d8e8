// ctest-labels: atmodem device
// Hostile profile values as the registry gives them back: a value is taken
// whole or not at all, and whatever is taken stores back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morvane/system/atsettings.h"
#include "tests/support/inline_runtime.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  ModemSettings settings;
  SetFactorySettings(&settings);
  ModemSettings before;
  SetFactorySettings(&before);
  if (!DecodeModemProfile(data, size, &settings)) {
    Check(std::memcmp(settings.s, before.s, sizeof settings.s) == 0);
    Check(settings.preset == before.preset);
    for (int i = 0; i < kModemStringCount; ++i) Check(settings.strings[i] == before.strings[i]);
    return 0;
  }
  Check(ModemRegisterValueAllowed(kRegWindow, settings.s[kRegWindow]));
  Check(ModemRegisterValueAllowed(kRegBlockSize, settings.s[kRegBlockSize]));
  uint8_t again[kModemProfileMax];
  const size_t length = EncodeModemProfile(settings, again, sizeof again);
  Check(length == size && std::memcmp(again, data, size) == 0);
  return 0;
}
