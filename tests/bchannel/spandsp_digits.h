// DTMF digits as an independent peer sends them: spandsp's generator, its
// output in blocks of 160 samples between 100 ms of silence before and
// `trailingSamples` of silence after.
#pragma once
#include <spandsp.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace morvane::testing_support {

// `onMs` of tone and `offMs` of pause per digit, at `levelDbm0` (with a
// 2 dB twist) when given, else at the generator's default level.
inline std::vector<int16_t> SpandspDigits(const char* digits, int onMs, int offMs, size_t trailingSamples = 800,
                                          std::optional<int> levelDbm0 = std::nullopt) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  if (levelDbm0) dtmf_tx_set_level(tx, *levelDbm0, 2);
  dtmf_tx_set_timing(tx, onMs, offMs);
  dtmf_tx_put(tx, digits, -1);
  std::vector<int16_t> samples(800, 0);
  int16_t buffer[160];
  while (int n = dtmf_tx(tx, buffer, 160)) samples.insert(samples.end(), buffer, buffer + n);
  dtmf_tx_free(tx);
  samples.insert(samples.end(), trailingSamples, 0);
  return samples;
}

}  // namespace morvane::testing_support
