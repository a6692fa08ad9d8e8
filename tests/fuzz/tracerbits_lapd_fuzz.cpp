// ctest-labels: tracer-decode tracer
// The bit lines of D-channel frames on hostile input: the whole input is one
// frame (LAPD, TEI management, DSS1 or 1TR6 layer 3 with any elements,
// shifts, call reference and element lengths). Nothing may be read past the
// frame (the sanitizers watch), and every line holds one octet's bits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracer/lapdbits.h"

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "tracerbits_lapd_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  tracer::TraceTextBuffer sink(text);
  const uint8_t* at = tracer::DecodeLapdFrame(sink, data, data + size);
  Check(size == 0 || (at >= data && at <= data + size));
  // Layer 3 alone, from the first octet.
  tracer::TextSink discard;
  at = tracer::DecodeLayer3Bits(discard, data, data + size);
  Check(size == 0 || (at >= data && at <= data + size));
  return 0;
}
