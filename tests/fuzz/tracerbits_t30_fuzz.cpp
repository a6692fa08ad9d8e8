// ctest-labels: tracer-decode tracer
// The bit lines of T.30 control frames on hostile input: the input is a
// frame as a V.21 record carries it. Sent frames are decoded whole; received
// frames end with their two FCS octets, which are not decoded, so a
// received frame shorter than its FCS decodes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tracer/t30bits.h"

namespace {

void Check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    std::fprintf(stderr, "tracerbits_t30_fuzz: check at line %d failed\n", line);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string sent;
  tracer::TraceTextBuffer sink(sent);
  tracer::DecodeT30Frame(sink, data, size);
  std::string received;
  sink.Attach(received);
  tracer::DecodeT30Frame(sink, data, size >= 2 ? size - 2 : 0);
  Check(size > 2 || received.empty());
  return 0;
}
