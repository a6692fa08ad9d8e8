#include "morvane/bchannel/faxsender.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "morvane/bchannel/faxfilters.h"
#include "morvane/bchannel/faxline.h"
#include "morvane/bchannel/tones.h"
#include "morvane/orlune/trace.h"

namespace morvane {

const Point kV27terPoints[8] = {{10240, 0},  {7241, 7241},   {0, 10240},  {-7241, 7241},
                                {-10240, 0}, {-7241, -7241}, {0, -10240}, {7241, -7241}};

const Point kV29Points[16] = {
    {3 * 2048, 0},  {5 * 2048, 0},  {1 * 2048, 1 * 2048},   {3 * 2048, 3 * 2048},   {0, 3 * 2048},  {0, 5 * 2048},
    {-1 * 2048, 1 * 2048},  {-3 * 2048, 3 * 2048},  {-3 * 2048, 0}, {-5 * 2048, 0}, {-1 * 2048, -1 * 2048},
    {-3 * 2048, -3 * 2048}, {0, -3 * 2048}, {0, -5 * 2048}, {1 * 2048, -1 * 2048},  {3 * 2048, -3 * 2048}};

const Point kV17TrainingPoints[4] = {{6 * 2048, 2 * 2048}, {2 * 2048, -6 * 2048}, {-2 * 2048, 6 * 2048},
                                     {-6 * 2048, -2 * 2048}};

const uint8_t kPhaseStep[8] = {1, 6, 2, 5, 0, 7, 3, 4};

#define V17(a, b) {static_cast<int16_t>((a) * 4096), static_cast<int16_t>((b) * 4096)}
const Point kV17Points16[16] = {V17(3, -3), V17(-1, 3),  V17(3, 1),  V17(-3, -3), V17(-3, 3),  V17(1, -3),
                                V17(-3, -1), V17(3, 3),  V17(-1, 1), V17(3, -1),  V17(-1, -3), V17(1, 1),
                                V17(1, -1),  V17(-3, 1), V17(1, 3),  V17(-1, -1)};
const Point kV17Points32[32] = {V17(-4, 1),  V17(-3, -2), V17(-2, 3), V17(1, 4),   V17(4, -1),  V17(3, 2),  V17(2, -3),
                                V17(-1, -4), V17(0, 1),   V17(-3, 2), V17(2, 3),   V17(1, 0),   V17(0, -1), V17(3, -2),
                                V17(-2, -3), V17(-1, 0),  V17(0, -3), V17(1, -2),  V17(-2, -1), V17(-3, 0), V17(0, 3),
                                V17(-1, 2),  V17(2, 1),   V17(3, 0),  V17(4, 1),   V17(1, 2),   V17(2, -1), V17(1, -4),
                                V17(-4, -1), V17(-1, -2), V17(-2, 1), V17(-1, 4)};
#undef V17
// The larger sets in the table's own units, 2048 per unit: the 64 points
// of 12000 bit/s on the odd grid up to 7, the 128 points of 14400 bit/s on
// the grid points with an odd coordinate sum up to 9.
#define V17H(a, b) {static_cast<int16_t>((a) * 2048), static_cast<int16_t>((b) * 2048)}
const Point kV17Points64[64] = {
    V17H(7, 1), V17H(-5, -1), V17H(-1, 5), V17H(1, -7), V17H(-7, -1), V17H(5, 1), V17H(1, -5), V17H(-1, 7),
    V17H(3, -3), V17H(-1, 3), V17H(3, 1), V17H(-3, -3), V17H(-3, 3), V17H(1, -3), V17H(-3, -1), V17H(3, 3),
    V17H(7, -7), V17H(-5, 7), V17H(7, 5), V17H(-7, -7), V17H(-7, 7), V17H(5, -7), V17H(-7, -5), V17H(7, 7),
    V17H(-1, -7), V17H(3, 7), V17H(7, -3), V17H(-7, 1), V17H(1, 7), V17H(-3, -7), V17H(-7, 3), V17H(7, -1),
    V17H(3, 5), V17H(-1, -5), V17H(-5, 1), V17H(5, -3), V17H(-3, -5), V17H(1, 5), V17H(5, -1), V17H(-5, 3),
    V17H(-1, 1), V17H(3, -1), V17H(-1, -3), V17H(1, 1), V17H(1, -1), V17H(-3, 1), V17H(1, 3), V17H(-1, -1),
    V17H(-5, 5), V17H(7, -5), V17H(-5, -7), V17H(5, 5), V17H(5, -5), V17H(-7, 5), V17H(5, 7), V17H(-5, -5),
    V17H(-5, -3), V17H(7, 3), V17H(3, -7), V17H(-3, 5), V17H(5, 3), V17H(-7, -3), V17H(-3, 7), V17H(3, -5),
};
const Point kV17Points128[128] = {
    V17H(-8, -3), V17H(9, 2), V17H(2, -9), V17H(-3, 8), V17H(8, 3), V17H(-9, -2), V17H(-2, 9), V17H(3, -8),
    V17H(-8, 1), V17H(9, -2), V17H(-2, -9), V17H(1, 8), V17H(8, -1), V17H(-9, 2), V17H(2, 9), V17H(-1, -8),
    V17H(-4, -3), V17H(5, 2), V17H(2, -5), V17H(-3, 4), V17H(4, 3), V17H(-5, -2), V17H(-2, 5), V17H(3, -4),
    V17H(-4, 1), V17H(5, -2), V17H(-2, -5), V17H(1, 4), V17H(4, -1), V17H(-5, 2), V17H(2, 5), V17H(-1, -4),
    V17H(4, -3), V17H(-3, 2), V17H(2, 3), V17H(-3, -4), V17H(-4, 3), V17H(3, -2), V17H(-2, -3), V17H(3, 4),
    V17H(4, 1), V17H(-3, -2), V17H(-2, 3), V17H(1, -4), V17H(-4, -1), V17H(3, 2), V17H(2, -3), V17H(-1, 4),
    V17H(0, -3), V17H(1, 2), V17H(2, -1), V17H(-3, 0), V17H(0, 3), V17H(-1, -2), V17H(-2, 1), V17H(3, 0),
    V17H(0, 1), V17H(1, -2), V17H(-2, -1), V17H(1, 0), V17H(0, -1), V17H(-1, 2), V17H(2, 1), V17H(-1, 0),
    V17H(8, -3), V17H(-7, 2), V17H(2, 7), V17H(-3, -8), V17H(-8, 3), V17H(7, -2), V17H(-2, -7), V17H(3, 8),
    V17H(8, 1), V17H(-7, -2), V17H(-2, 7), V17H(1, -8), V17H(-8, -1), V17H(7, 2), V17H(2, -7), V17H(-1, 8),
    V17H(-4, -7), V17H(5, 6), V17H(6, -5), V17H(-7, 4), V17H(4, 7), V17H(-5, -6), V17H(-6, 5), V17H(7, -4),
    V17H(-4, 5), V17H(5, -6), V17H(-6, -5), V17H(5, 4), V17H(4, -5), V17H(-5, 6), V17H(6, 5), V17H(-5, -4),
    V17H(4, -7), V17H(-3, 6), V17H(6, 3), V17H(-7, -4), V17H(-4, 7), V17H(3, -6), V17H(-6, -3), V17H(7, 4),
    V17H(4, 5), V17H(-3, -6), V17H(-6, 3), V17H(5, -4), V17H(-4, -5), V17H(3, 6), V17H(6, -3), V17H(-5, 4),
    V17H(0, -7), V17H(1, 6), V17H(6, -1), V17H(-7, 0), V17H(0, 7), V17H(-1, -6), V17H(-6, 1), V17H(7, 0),
    V17H(0, 5), V17H(1, -6), V17H(-6, -1), V17H(5, 0), V17H(0, -5), V17H(-1, 6), V17H(6, 1), V17H(-5, 0),
};
#undef V17H


namespace {

enum Modulation : uint8_t { kV27ter2400, kV27ter4800, kV29_7200, kV29_9600, kV17 };

constexpr uint8_t kDibitStep[4] = {0, 6, 2, 4};

// The bridge of the long V.17 training: the next point from the scrambled
// dibit and the previous point.
constexpr uint8_t kBridge[16] = {2, 3, 0, 1, 0, 2, 1, 3, 3, 1, 2, 0, 1, 0, 3, 2};

int16_t Clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); }

}  // namespace

struct FaxSender::Mode {
  uint16_t p1;
  uint16_t p2;
  uint16_t firstSegment;
  uint16_t mask;
  uint16_t bits;
  uint16_t level;
  uint16_t steps;  // interpolation steps per symbol
  uint32_t carrier;
  Modulation modulation;
  const int16_t* filter;
  uint16_t taps;
  const Point* signalSet;  // V.17 only
};

namespace {

// At 7200 bit/s V.29 trains on the same points as at 9600 (alternating
// points 8 and 15, conditioning on points 0 and 7): spandsp's receiver and
// the recommendation agree on it, and the 4800 bit/s points (14 and 6)
// would leave a receiver trained on the wrong amplitude.
const FaxSender::Mode kModes[] = {
    {0, 0, 50, 3, 2, 8192, 20, 0x39999999, kV27ter2400, kTxFilter20, 321, nullptr},
    {0, 0, 50, 7, 3, 6144, 15, 0x39999999, kV27ter4800, kTxFilter15, 241, nullptr},
    {14, 6, 128, 7, 3, 19456, 10, 0x36666666, kV29_7200, kTxFilter10, 161, nullptr},
    {15, 7, 128, 15, 4, 12288, 10, 0x36666666, kV29_9600, kTxFilter10, 161, nullptr},
    {1, 0, 256, 7, 3, 4096, 10, 0x39999999, kV17, kTxFilter10, 161, kV17Points16},
    {1, 0, 256, 15, 4, 4096, 10, 0x39999999, kV17, kTxFilter10, 161, kV17Points32},
    {1, 0, 256, 31, 5, 4096, 10, 0x39999999, kV17, kTxFilter10, 161, kV17Points64},
    {1, 0, 256, 63, 6, 4096, 10, 0x39999999, kV17, kTxFilter10, 161, kV17Points128},
};
static_assert(sizeof kModes / sizeof kModes[0] == FaxSender::kLastMode);

}  // namespace

FaxSender* FaxSender::Create(uint16_t mode, bool longTraining, DataStream* stream, StreamOwnerCallback callback,
                             void* owner) {
  if (mode < kFirstMode || mode > kLastMode) {
    DebugPrint("Oops, FaxSender with mode %d", mode);
    return nullptr;
  }
  return new (MORVANE_HERE) FaxSender(kModes[mode - 1], longTraining, stream, callback, owner);
}

FaxSender::FaxSender(const Mode& mode, bool longTraining, DataStream* stream, StreamOwnerCallback callback,
                     void* owner)
    : ModemStream(callback, owner, stream, "FaxSender"),
      mode_(mode),
      point_(mode.p1),
      counter_(mode.firstSegment),
      amplitude_(mode.level > 26214 ? 32767 : mode.level * 5 / 4),
      longTraining_(longTraining) {
  filter_.Init(mode.filter, mode.taps, mode.steps, 14);
}

// The products of 16-bit values fit 32 bits. With SSE2
// eight samples at a time: the products' halves from the 16-bit multiplies,
// the saturations from the saturating packs and subtraction.
void MixCarrier(const int16_t* i, const int16_t* q, const int16_t* cosine, const int16_t* sine, int16_t amplitude,
                int16_t* out, size_t count) {
  size_t k = 0;
#if defined(__SSE2__)
  const auto product = [](__m128i a, __m128i b, int shift) {
    const __m128i low = _mm_mullo_epi16(a, b);
    const __m128i high = _mm_mulhi_epi16(a, b);
    const __m128i first = _mm_sra_epi32(_mm_unpacklo_epi16(low, high), _mm_cvtsi32_si128(shift));
    const __m128i second = _mm_sra_epi32(_mm_unpackhi_epi16(low, high), _mm_cvtsi32_si128(shift));
    return _mm_packs_epi32(first, second);
  };
  const __m128i amplitudes = _mm_set1_epi16(amplitude);
  for (; k + 8 <= count; k += 8) {
    const auto load = [k](const int16_t* v) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)); };
    const __m128i x = _mm_subs_epi16(product(load(i), load(cosine), 14), product(load(q), load(sine), 14));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), product(amplitudes, x, 9));
  }
#endif
  for (; k < count; ++k) {
    const int32_t x = Clamp16(int32_t{Clamp16((i[k] * cosine[k]) >> 14)} - Clamp16((q[k] * sine[k]) >> 14));
    out[k] = Clamp16((amplitude * x) >> 9);
  }
}

size_t FaxSender::ReadData(uint8_t* buffer, size_t n) {
  RefPtr<FaxSender> self(this);  // the owner may drop us from a callback
  const LineEncoder* encoder = LineEncoder::For(CurrentLaw);
  // A stretch of samples at a time: first the filter's outputs and the
  // carrier's values into blocks of our own (a byte store may alias
  // anything, and the sender's state would be read again from memory
  // after every sample), then the mixing of the whole block, then the line
  // bytes.
  Stretch stretch;
  for (size_t at = 0; at < n;) {
    if (state_ == kComplete) {
      std::fill(buffer + at, buffer + n, EncodeLineByte(0));
      break;
    }
    size_t count = 0;
    const size_t most = std::min(kStretch, n - at);
    while (count < most && state_ != kComplete) NextProducts(stretch, count++);
    MixCarrier(stretch.i, stretch.q, stretch.cosine, stretch.sine, static_cast<int16_t>(amplitude_), stretch.sample,
               count);
    if (encoder) {
      encoder->Encode(stretch.sample, buffer + at, count);
    } else {
      for (size_t k = 0; k < count; ++k) buffer[at + k] = EncodeLineByte(stretch.sample[k]);
    }
    at += count;
  }
  return n;
}

// The filter's outputs and the carrier's cosine and sine for the next
// sample, all zero for a silent one.
void FaxSender::NextProducts(Stretch& out, size_t k) {
  if (state_ != kModulate) {
    const auto silent = [&] { out.i[k] = out.q[k] = out.cosine[k] = out.sine[k] = 0; };
    if (state_ == kComplete) return silent();
    if (state_ == kSilence) {
      if (position_ > 0) {
        --position_;
        return silent();
      }
      state_ = kNewSymbol;
      position_ = mode_.steps;
    }
    NextSymbol();
    if (state_ == kComplete) return silent();
    filter_.Push(static_cast<int16_t>(current_.i >> 2), static_cast<int16_t>(current_.q >> 2));
    position_ -= mode_.steps;
    state_ = kModulate;
  }
  filter_.DotIQ(static_cast<uint16_t>(position_), &out.i[k], &out.q[k]);
  // The cosine and the sine of the carrier: a quarter turn apart in the
  // table, with one interpolation fraction.
  const uint16_t theta = static_cast<uint16_t>(carrierPhase_ >> 16);
  const int index = theta >> 8;
  const int fraction = theta & 255;
  const int sineIndex = (index - 64) & 255;
  out.cosine[k] = static_cast<int16_t>(CosTable[index] + (((CosTable[index + 1] - CosTable[index]) * fraction) >> 8));
  out.sine[k] =
      static_cast<int16_t>(CosTable[sineIndex] + (((CosTable[sineIndex + 1] - CosTable[sineIndex]) * fraction) >> 8));
  position_ += 3;
  carrierPhase_ += mode_.carrier;
  if (position_ >= mode_.steps) state_ = kNewSymbol;
}

void FaxSender::NextSymbol() {
  switch (subState_) {
    case kSegment0:
    case kSegment1:
    case kSegment2:
      current_ = TrainingPoint();
      return;
    case kOnes:
      current_ = MapData(mode_.mask);
      if (--counter_ == 0) subState_ = kNextByte;
      return;
    case kNextByte:
    case kData:
      if (subState_ == kNextByte) {
        bitPosition_ = static_cast<int16_t>(bitPosition_ - 8);
        const uint16_t b = NextByte();
        if (b == kNoByte) {
          bitBuffer_ = static_cast<uint16_t>(0xFF00 | (bitBuffer_ >> 8));
          counter_ = 24;
          subState_ = kTrailer;
          break;  // to the trailer for this symbol
        }
        bitBuffer_ = static_cast<uint16_t>((ReverseBits(static_cast<uint8_t>(b)) << 8) | (bitBuffer_ >> 8));
        subState_ = kData;
      }
      current_ = MapData(static_cast<uint16_t>((bitBuffer_ >> bitPosition_) & mode_.mask));
      bitPosition_ = static_cast<int16_t>(bitPosition_ + mode_.bits);
      if (bitPosition_ >= 8) subState_ = kNextByte;
      return;
    case kTrailer:
      break;
  }
  // The trailer: ones follow the last data bits for 24 symbols.
  if (counter_ == 0) {
    state_ = kComplete;
    Notify(kStreamComplete, 0);
    return;
  }
  --counter_;
  current_ = MapData(static_cast<uint16_t>((bitBuffer_ >> bitPosition_) & mode_.mask));
  bitPosition_ = static_cast<int16_t>(bitPosition_ + mode_.bits);
  if (bitPosition_ >= 8) {
    bitPosition_ = static_cast<int16_t>(bitPosition_ - 8);
    bitBuffer_ = static_cast<uint16_t>(0xFF00 | (bitBuffer_ >> 8));
  }
}

Point FaxSender::TrainingPoint() {
  switch (mode_.modulation) {
    case kV27ter2400:
    case kV27ter4800:
      if (subState_ == kSegment0) {
        // Reversals: 180 degrees every symbol.
        point_ ^= 4;
        if (--counter_ == 0) {
          counter_ = 1074;
          v27Register_ = 60;
          subState_ = kSegment1;
        }
      } else {
        // Conditioning: scrambled ones, the first bit of each three
        // choosing 0 or 180 degrees.
        if (ScrambleV27ter(7, 3) & 1) point_ ^= 4;
        if (--counter_ == 0) {
          counter_ = 8;
          subState_ = kOnes;
        }
      }
      return kV27terPoints[point_];
    case kV29_7200:
    case kV29_9600: {
      uint16_t p;
      if (subState_ == kSegment0) {
        // Alternations between the two first points.
        point_ ^= mode_.p2;
        p = point_;
        if (--counter_ == 0) {
          counter_ = 384;
          v27Register_ = 42;
          subState_ = kSegment1;
        }
      } else {
        // Conditioning: the 1 + x^-6 + x^-7 sequence picks point P2 or 0.
        p = (v27Register_ & 1) ? mode_.p2 : 0;
        point_ = p;
        const uint16_t r = v27Register_;
        v27Register_ = static_cast<uint16_t>((r >> 1) + (((r ^ (r >> 1)) & 1) << 6));
        if (--counter_ == 0) {
          counter_ = 48;
          subState_ = kOnes;
        }
      }
      return kV29Points[p];
    }
    case kV17:
      return V17TrainingPoint();
  }
  return {0, 0};
}

Point FaxSender::V17TrainingPoint() {
  switch (subState_) {
    case kSegment0:
      // ABAB: training points 3 and 1.
      point_ ^= 2;
      if (--counter_ == 0) {
        v29Register_ = 0x55D9BA;
        counter_ = longTraining_ ? 2976 : 38;
        subState_ = kSegment1;
      }
      break;
    case kSegment1:
      // CDBA: scrambled ones pick one of the four training points.
      point_ = ScrambleV29(3, 2);
      if (--counter_ == 0) {
        trellisState_ = 0;
        counter_ = longTraining_ ? 64 : 48;
        subState_ = longTraining_ ? kSegment2 : kOnes;
        if (!longTraining_) point_ = 3;  // the differential state the receiver starts from
      }
      break;
    default: {
      // The bridge: inputs 0, 0, 0, 2, 0, 2, 0, 2 scrambled, each choosing
      // the next point from the last.
      const uint16_t input = (0x8880 >> (2 * ((0u - counter_) & 7))) & 3;
      point_ = kBridge[ScrambleV29(input, 2) + 4 * point_];
      const Point p = kV17TrainingPoints[point_];
      if (--counter_ == 0) {
        counter_ = 48;
        subState_ = kOnes;
        trellisState_ = 0;
        point_ = 3;
      }
      return p;
    }
  }
  return kV17TrainingPoints[point_];
}

// Scrambled bits, the two lowest differentially coded, the trellis state's
// redundant bit Y0 below them: the label of the point in the rate's set.
Point FaxSender::MapV17(uint16_t bits) {
  const uint16_t c = ScrambleV29(bits, mode_.bits);
  const uint16_t y = (c + point_) & 3;
  point_ = y;
  const uint16_t y0 = trellisState_ & 1;
  trellisState_ = kV17NextState[trellisState_][y];
  return mode_.signalSet[(((c & ~3u) | y) << 1) | y0];
}

// Without branches: the guard's tests are coin tosses to the branch
// predictor.
uint16_t FaxSender::ScrambleV27ter(uint16_t bits, unsigned count) {
  uint32_t reg = v27Register_;
  uint32_t guard = v27Guard_;
  uint32_t out = 0;
  for (unsigned k = 0; k < count; ++k) {
    const uint32_t guarded = guard > 32 ? 1u : 0u;
    const uint32_t in = ((bits >> k) & 1) ^ guarded;
    const uint32_t bit = in ^ ((reg >> 5) & 1) ^ ((reg >> 6) & 1);
    reg = (reg << 1) | bit;
    const uint32_t same = ~(reg ^ (0u - bit));  // the register's bits equal to this one
    const uint32_t repeats = ((same >> 8) | (same >> 9) | (same >> 12)) & 1;
    guard = (repeats & (guarded ^ 1)) * (guard + 1);
    out |= bit << k;
  }
  v27Register_ = static_cast<uint16_t>(reg);
  v27Guard_ = static_cast<uint16_t>(guard);
  return static_cast<uint16_t>(out);
}

uint16_t FaxSender::ScrambleV29(uint16_t bits, unsigned count) {
  const uint32_t c = (bits ^ v29Register_ ^ (v29Register_ >> 5)) & ((1u << count) - 1);
  v29Register_ = (v29Register_ >> count) | (c << (23 - count));
  return static_cast<uint16_t>(c);
}

Point FaxSender::MapData(uint16_t bits) {
  switch (mode_.modulation) {
    case kV27ter2400:
      point_ = (point_ + kDibitStep[ScrambleV27ter(bits, 2)]) & 7;
      return kV27terPoints[point_];
    case kV27ter4800:
      point_ = (point_ + kPhaseStep[ScrambleV27ter(bits, 3)]) & 7;
      return kV27terPoints[point_];
    case kV29_7200: {
      const uint16_t c = ScrambleV29(bits, 3);
      point_ = static_cast<uint16_t>((((point_ >> 1) + kPhaseStep[c]) & 7) << 1);
      return kV29Points[point_];
    }
    case kV29_9600: {
      const uint16_t c = ScrambleV29(bits, 4);
      point_ = static_cast<uint16_t>(((((point_ >> 1) + kPhaseStep[c >> 1]) & 7) << 1) | (c & 1));
      return kV29Points[point_];
    }
    case kV17:
      return MapV17(bits);
  }
  return {0, 0};
}

}  // namespace morvane
