// ctest-labels: tracer tracer-decode
// One D-channel frame (the first input octet picks the direction and the
// display mode) through the D-channel decoder, and its octets as a bare
// layer-3 message. Every inner length (element, component, call reference,
// the Miratel length word) may run past the frame; the decoder must read
// nothing beyond it, write no zero octet and stay within a bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tracer/dchanneldecode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every octet adds a bounded amount of text (several bit lines in mode
// Bits): nothing grows without input.
void CheckText(const std::string& text, size_t size, size_t perOctet = 60) {
  Check(std::memchr(text.data(), 0, text.size()) == nullptr);
  Check(text.size() <= 4000 + perOctet * size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tracer::Direction direction = data[0] & 1 ? tracer::Direction::kSent : tracer::Direction::kReceived;
  const tracer::DisplayMode mode = tracer::DisplayMode((data[0] >> 1) % 3);
  const uint8_t* frame = size > 1 ? data + 1 : nullptr;
  const size_t n = size - 1;
  const std::string text = tracer::DecodeDChannelFrame(frame, n, direction, mode, 0x12345678);
  CheckText(text, n, mode == tracer::DisplayMode::kBits ? 1000 : 60);
  if (mode != tracer::DisplayMode::kStandard) Check(text.rfind(direction == tracer::Direction::kSent ? "D-TX" : "D-RX", 0) == 0);
  CheckText(tracer::DecodeLayer3(frame, n), n);
  CheckText(tracer::DecodeDSS1(frame, n), n);
  CheckText(tracer::Decode1TR6(frame, n), n);
  return 0;
}
