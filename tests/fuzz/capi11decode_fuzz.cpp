// ctest-labels: tracer tracer-decode
// One CAPI message as a trace record's payload through the CAPI 1.1
// decoder: its length word and struct lengths (0xFF and a u16 too) may lie;
// the walk must stay inside the record. The text is empty or begins with
// the header line, every further line is a parameter line (16 blanks), and
// no zero octet is written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tracer/capidecode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tracer::DecodeCapi11Message(data, size);
  if (size < 8) Check(text.empty());
  if (text.empty()) return 0;
  Check(text.rfind("Len=", 0) == 0);
  Check(std::memchr(text.data(), 0, text.size()) == nullptr);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
    Check(text.compare(at + 1, 16, std::string(16, ' ')) == 0);
  Check(text.size() <= 2000 + 40 * size);
  return 0;
}
