// ctest-labels: tracer-decode tracer
// The bit lines of Facility contents on hostile input: ROSE components,
// BER with long-form and indefinite lengths, tags of several octets and
// lengths past the end. The contents end where the input ends; the generic
// BER tree runs over the same bytes. Nothing may be read past them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracer/rosebits.h"

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "tracerbits_facility_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  tracer::TraceTextBuffer sink(text);
  const uint8_t* at = tracer::DecodeFacilityContents(sink, data, data + size);
  Check(size == 0 || (at >= data && at <= data + size));
  Check(sink.Indent() == 0);
  at = tracer::AsnDump(sink, data, data + size);
  Check(at == data + size);
  Check(sink.Indent() == 0);
  return 0;
}
