// ctest-labels: sipcore voip
// The parse engine on arbitrary text with the rule "announcement" of the SDP
// grammar (see abnf_fuzz_check.h for what is checked).
#include <cstdint>

#include "tests/fuzz/abnf_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  abnf_fuzz::Run(morvane::SdpGrammar, morvane::kSdpRuleAnnouncement, data, size);
  return 0;
}
