// ctest-labels: tracer tracer-decode
// One CAPI message as a trace record's payload through the CAPI 1.1
// decoder: its length word and struct lengths (0xFF and a u16 too) may lie;
// the walk must stay inside the record. The text is empty or begins with
// the header line, every further line is a parameter line (16 blanks), and
// no zero octet is written.
#include <cstdint>
#include <string>

#include "tests/fuzz/capi_decode_fuzz_env.h"
#include "tracer/capidecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morvane::capidecodefuzz::CheckDecodedText(tracer::DecodeCapi11Message(data, size), size);
  return 0;
}
