// ctest-labels: atmodem device
// Hostile bytes typed at the modem in command mode: random bytes, partial
// lines, open quotes, hex strings, register numbers and values that wrap,
// profiles saved and loaded, a port that stops taking blocks. The first
// byte picks the port's word length and whether the port keeps its blocks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/orlune/xstring.h"
#include "morvane/system/atcmd.h"
#include "tests/fuzz/registry_fuzz_env.h"
#include "tests/support/inline_runtime.h"

namespace morvane {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzPort : public ATCmdHandler {
 public:
  FuzzPort(const UNICODE_STRING* key, bool keep) : ATCmdHandler("COM9", "Fuzz", key), keep_(keep) {}
  ~FuzzPort() override = default;
  size_t kept = 0;

 protected:
  void DeliverToPort(PortBlock* block) override {
    Check(block->length <= kResponseMax);
    for (uint16_t i = 0; i < block->length; ++i) Check((block->data[i] & ~DataMask()) == 0);
    if (keep_)
      ++kept;
    else
      PortBlockDone(block);
  }

 private:
  bool keep_;
};

UnicodeString& ServiceKey() {
  static UnicodeString key;
  return key;
}

}  // namespace
}  // namespace morvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace morvane;
  testing_support::StartInlineRuntime({.testClock = true, .debugPrint = false});
  fuzzing::OpenRegistryOnce("atcmd");
  Check(ServiceKey().AssignAnsi("\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\Morvane"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  FuzzPort port(&ServiceKey(), (mode & 0x10) != 0);
  port.Open();
  port.SetWordLength(static_cast<uint8_t>(5 + (mode & 3)));
  // Feed in pieces, so lines are split across writes.
  size_t pos = 1;
  while (pos < size) {
    const size_t piece = 1 + data[pos] % 37;
    const size_t n = piece < size - pos ? piece : size - pos;
    port.OnCommandInput(data + pos, n);
    pos += n;
  }
  const ModemSettings& s = port.Settings();
  Check(s.s[kRegWindow] >= 1 && s.s[kRegWindow] <= 7);
  Check(s.s[kRegBlockSize] >= 8 && s.s[kRegBlockSize] <= 2048);
  Check(s.preset < kModemPresetCount);
  for (const XString& text : s.strings) Check(text.Length() <= kModemStringMax);
  Check(port.DialNumber().Length() <= ATCmdHandler::kLineMax);
  return 0;
}
