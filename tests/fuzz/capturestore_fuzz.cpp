// ctest-labels: tracer
// The capture store on a hostile stream: the first two bytes seed the cuts,
// the rest is the stream, fed once in one piece and once in random pieces.
// Both stores must hold exactly the whole records that fit the reassembly
// buffer, in order: over-long records (L up to 0xFFFF) are passed over and
// never stall what follows.
#include <algorithm>
#include <cstdint>

#include "tests/fuzz/tracer_stream_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = uint32_t(data[0] | data[1] << 8) | 1;
  data += 2;
  size -= 2;
  const auto expected = tracer_fuzz::ExpectedRecords(data, size);

  tracer::CaptureStore whole;
  const uint16_t stored = whole.Append(data, size);
  FUZZ_CHECK(stored == std::min<size_t>(expected.size(), 0xFFFF));
  tracer_fuzz::CheckStored(whole, expected);

  tracer::CaptureStore pieces;
  size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(size - at, (seed >> 16) % 9000);
    pieces.Append(data + at, piece);
    at += piece;
  }
  tracer_fuzz::CheckStored(pieces, expected);
  pieces.Clear();
  FUZZ_CHECK(pieces.GetCount() == 0 && pieces.GetRecord(0) == nullptr);
  return 0;
}
