// What a far end plays and hears on a transparent B channel in the tests of
// the channel services: spandsp as the independent DTMF peer (its receiver
// reads what a far end heard, its generator makes what a far end plays),
// noise at speech level for the echo tests and the energy of what came
// back, and the echo a hybrid would return. The channel carries A-law
// octets in line order (each bit-reversed).
#pragma once
#include <spandsp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::capitest {

// What spandsp's receiver heard: the digits, and the sample at which each
// tone began.
struct HeardDigits {
  std::string digits;
  std::vector<size_t> onsets;
  size_t at = 0;
};

inline void OnHeardDigit(void* user, int code, int, int) {
  auto* heard = static_cast<HeardDigits*>(user);
  if (code == 0) return;
  heard->digits.push_back(char(code));
  heard->onsets.push_back(heard->at);
}

inline HeardDigits ListenForDigits(const std::vector<uint8_t>& alaw) {
  HeardDigits heard;
  dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
  dtmf_rx_set_realtime_callback(rx, OnHeardDigit, &heard);
  for (uint8_t byte : alaw) {
    const int16_t sample = alaw_to_linear(bit_reverse8(byte));
    dtmf_rx(rx, &sample, 1);
    ++heard.at;
  }
  dtmf_rx_free(rx);
  return heard;
}

// spandsp's generator: the digits as line bytes, with 200 ms of silence
// behind the last one so that its end is heard.
inline std::vector<uint8_t> GeneratedDigits(const std::string& digits) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_put(tx, digits.c_str(), -1);
  std::vector<uint8_t> out;
  int16_t block[160];
  for (int len; (len = dtmf_tx(tx, block, 160)) > 0;)
    for (int i = 0; i < len; ++i) out.push_back(bit_reverse8(linear_to_alaw(block[i])));
  dtmf_tx_free(tx);
  out.insert(out.end(), 1600, bit_reverse8(linear_to_alaw(0)));
  return out;
}

// Noise at speech level in line order.
inline std::vector<uint8_t> SpeechLevelNoise(size_t samples) {
  std::vector<uint8_t> out(samples);
  uint32_t state = 12345;
  for (uint8_t& byte : out) {
    int32_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      state = state * 1103515245u + 12345u;
      sum += int32_t((state >> 16) & 0x7FFF) - 0x4000;
    }
    byte = bit_reverse8(linear_to_alaw(int16_t(sum / 8)));
  }
  return out;
}

// Mean square of the linear samples in [from, to).
inline double LineEnergy(const std::vector<uint8_t>& alaw, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) {
    const double sample = alaw_to_linear(bit_reverse8(alaw[i]));
    sum += sample * sample;
  }
  return to > from ? sum / double(to - from) : 0;
}

// What a hybrid sends back of a line byte: the amplitude divided by `loss`.
inline uint8_t Echoed(uint8_t byte, int loss) {
  return bit_reverse8(linear_to_alaw(int16_t(alaw_to_linear(bit_reverse8(byte)) / loss)));
}

}  // namespace morvane::capitest
