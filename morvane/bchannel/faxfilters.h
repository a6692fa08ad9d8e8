// The fax modems' filters, Q14, made at build time by
// tools/faxfilters/faxfilters_gen.cpp.
#pragma once
#include <cstdint>

namespace morvane {

// Transmit pulse shaping at 24,000 samples per second, symmetric, 16 symbols
// plus one tap: N = 20 (V.27ter 2400), 15 (V.27ter 4800), 10 (V.29, V.17).
extern const int16_t kTxFilter20[321];
extern const int16_t kTxFilter15[241];
extern const int16_t kTxFilter10[161];

// Receive low-pass and resampling filters of 120 phases, symmetric, four
// symbols long: 1601 taps (2400 baud), 2401 (1600 baud), 3201 (1200 baud).
extern const int16_t kRxFilter1601[1601];
extern const int16_t kRxFilter2401[2401];
extern const int16_t kRxFilter3201[3201];

}  // namespace morvane
