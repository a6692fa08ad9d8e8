// ctest-labels: tracer tracer-decode
// One trace record (header and payload, the length word free to lie) in
// every display mode, and its filter code. The text must begin with the
// time prefix, hold no zero octet (the trace list draws it as a C string)
// and stay within a bound of the record's size; nothing outside the record
// may be read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tracer/traceformat.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (tracer::DisplayMode mode :
       {tracer::DisplayMode::kHex, tracer::DisplayMode::kStandard, tracer::DisplayMode::kBits}) {
    const std::string text = tracer::FormatTraceRecord(data, size, mode);
    if (size < tracer::kRecordHeaderSize) {
      Check(text.empty());
      continue;
    }
    const size_t dot = text.find('.');  // after the hours, which pass 999 only after 41 days
    Check((dot == 3 || dot == 4) && text.size() > dot + 10 && text[dot + 10] == ' ');
    Check(std::memchr(text.data(), 0, text.size()) == nullptr);
    // Labels, line breaks and the CAPI templates add a bounded amount per
    // octet (the bit lines of mode Bits several lines): nothing grows
    // without input.
    Check(text.size() <= (mode == tracer::DisplayMode::kBits ? 4000 + 1000 * size : 2000 + 40 * size));
  }
  const uint16_t code = tracer::RecordFilterCode(data, size);
  if (size >= tracer::kRecordHeaderSize && (data[0] | (data[1] & 0x7F) << 8) != 0) Check(code >= 0xF001 && code <= 0xF008);
  return 0;
}
