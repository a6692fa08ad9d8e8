// ctest-labels: sipline
// The History-Info value of an incoming INVITE, as hostile text: the escape
// decoding must stay inside the value (an exact-size copy lets the
// sanitizers see a read past it), the decoded text never outgrows its room
// and a found cause maps to one of the reason octets.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/voip/sipcodes.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> value(data, data + size);
  const char* text = value.empty() ? nullptr : value.data();
  uint32_t cause = 0;
  const bool found = morvane::HistoryInfoCause(text, value.size(), &cause);
  const uint8_t reason = morvane::RedirectReasonOfCause(found ? cause : 0);
  Check(reason == 0x80 || reason == 0x81 || reason == 0x82 || reason == 0x84 || reason == 0x85 || reason == 0x8F);
  // A small room is filled at most to its end.
  char small[8];
  Check(morvane::DecodeHistoryInfoTail(text, value.size(), small, sizeof small) <= sizeof small);
  return 0;
}
