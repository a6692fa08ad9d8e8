// ctest-labels: sipline sippeers
// The peers' WAV reader on arbitrary files: it never reads past the bytes
// given, takes at most as many samples as they hold, and what it read
// comes back the same through the writer.
#include <cstdint>
#include <cstdlib>

#include "tests/voip/peers/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvane::peers;
  const std::optional<Wav> wav = DecodeWav(data, size);
  if (!wav) return 0;
  if (wav->samples.size() > size / 2 || wav->rate == 0) std::abort();
  const std::vector<uint8_t> again = EncodeWav(*wav);
  const std::optional<Wav> back = DecodeWav(again.data(), again.size());
  if (!back || back->samples != wav->samples || back->rate != wav->rate) std::abort();
  return 0;
}
