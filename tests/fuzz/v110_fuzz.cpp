// ctest-labels: channel
// The V.110 codec on hostile bytes: the first bytes choose the rate (or
// detection), the character format, frame mode and block size; the rest is
// received as B-channel octets. Nothing delivered may exceed the block, and
// the codec keeps producing whole transmit blocks whatever it received.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morvane/bchannel/datahdl.h"
#include "morvane/orlune/allocate.h"
#include "morvane/orlune/trace.h"

namespace {

using namespace morvane;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint16_t kRates[] = {0, 600, 1200, 2400, 4800, 7200, 9600, 12000, 14400, 19200, 38400, 300, 65535};

struct Sink {
  uint16_t blockSize;
  size_t delivered = 0;
  const uint8_t* text;
  size_t textLength;
  size_t position = 0;
  static void Deliver(void* context, const uint8_t*, uint16_t length) {
    auto* self = static_cast<Sink*>(context);
    Check(length >= 1 && length <= self->blockSize);
    self->delivered += length;
  }
  static bool Next(void* context, uint8_t* octet) {
    auto* self = static_cast<Sink*>(context);
    if (self->position >= self->textLength) return false;
    *octet = self->text[self->position++];
    return true;
  }
  static bool Congested(void* context) { return static_cast<Sink*>(context)->delivered & 1; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateLocalHeap(0);
  TraceRing::Init();
  SetDebugPrint(false);  // the texts of hostile runs are noise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  V110Config config;
  config.rate = kRates[data[0] % (sizeof kRates / sizeof kRates[0])];
  config.bitsPerChar = static_cast<uint16_t>(data[1] | data[2] << 8);  // anything: the codec clamps
  config.parity = data[3] % 4;
  config.stopBits = (data[3] >> 2) & 3;
  config.frameMode = (data[3] >> 4) & 1;
  config.timeoutOption = data[4] % 12;
  config.blockSize = data[5];
  std::vector<uint8_t> buffer(config.blockSize ? config.blockSize : 1);
  Sink sink{config.blockSize, 0, data + 6, size - 6};
  V110Codec codec(config, buffer.data(), Sink::Deliver, Sink::Next, Sink::Congested, &sink);
  codec.Receive(data + 6, size - 6);
  Check(codec.Collected() <= config.blockSize);
  std::vector<uint8_t> out(257, 0x5A);
  codec.Transmit(out.data(), 256);
  Check(out[256] == 0x5A);
  const unsigned n = codec.BitsPerOctet();
  Check(n == 1 || n == 2 || n == 4 || n == 8);
  for (size_t i = 0; i < 256; ++i) Check((out[i] | (0xFFu >> (8 - n))) == 0xFF);
  codec.Reset();
  codec.Receive(data + 6, size - 6);
  Check(codec.Collected() <= config.blockSize);
  return 0;
}
