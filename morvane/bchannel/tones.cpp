#include "morvane/bchannel/tones.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define MORVANE_BANK_AVX2 1
#endif

#include "morvane/orlune/trace.h"

namespace morvane {

namespace {

constexpr int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

// ---------------------------------------------------------------------------
// G.711 expansion, indexed by the line-order byte.

constexpr int16_t ExpandALawCharacter(uint8_t character) {
  const uint8_t c = character ^ 0x55;  // even-bit inversion; bit 7 is untouched
  const int segment = (c >> 4) & 7;
  const int mantissa = c & 15;
  const int magnitude = segment == 0 ? 16 * mantissa + 8 : (16 * mantissa + 264) << (segment - 1);
  return static_cast<int16_t>((c & 0x80) ? -magnitude : magnitude);
}

constexpr int16_t ExpandMuLawCharacter(uint8_t character) {
  const uint8_t c = static_cast<uint8_t>(~character);
  const int segment = (c >> 4) & 7;
  const int t = (((c & 15) << 3) + 132) << segment;
  return static_cast<int16_t>((c & 0x80) ? 132 - t : t - 132);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> MakeLineTable() {
  std::array<int16_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = Expand(ReverseBits(static_cast<uint8_t>(byte)));
  return table;
}

constexpr std::array<int16_t, 256> kALawTable = MakeLineTable<ExpandALawCharacter>();
constexpr std::array<int16_t, 256> kMuLawTable = MakeLineTable<ExpandMuLawCharacter>();

}  // namespace

uint8_t LinearToALaw(int16_t sample) {
  const int sign = sample < 0 ? 0x80 : 0;
  const int magnitude = sample < 0 ? (sample == INT16_MIN ? INT16_MAX : -sample) : sample;
  const int segment = std::bit_width(static_cast<unsigned>(magnitude >> 8));  // 0..7
  const int shift = segment == 0 ? 4 : segment + 3;
  return static_cast<uint8_t>((sign | (segment << 4) | ((magnitude >> shift) & 15)) ^ 0x55);
}

uint8_t LinearToULaw(int16_t sample) {
  const int sign = sample < 0 ? 0x80 : 0;
  int magnitude = sample < 0 ? -static_cast<int>(sample) : sample;
  magnitude = std::min(magnitude, 32635) + 132;
  const int segment = std::bit_width(static_cast<unsigned>(magnitude >> 7)) - 1;  // 0..7
  return static_cast<uint8_t>(~(sign | (segment << 4) | ((magnitude >> (segment + 3)) & 15)));
}

const CompandingLaw ALawRecord = {kALawTable.data(), LinearToALaw};
const CompandingLaw MuLawRecord = {kMuLawTable.data(), LinearToULaw};
thread_local const CompandingLaw* CurrentLaw = &ALawRecord;

// ---------------------------------------------------------------------------
// Cosines

const int16_t CosTable[257] = {
    16384,  16379,  16364,  16340,  16305,  16261,  16207,  16143,  16069,  15986,  15893,  15791,  15679,
    15557,  15426,  15286,  15137,  14978,  14811,  14635,  14449,  14256,  14053,  13842,  13623,  13395,
    13160,  12916,  12665,  12406,  12140,  11866,  11585,  11297,  11003,  10702,  10394,  10080,  9760,
    9434,   9102,   8765,   8423,   8076,   7723,   7366,   7005,   6639,   6270,   5897,   5520,   5139,
    4756,   4370,   3981,   3590,   3196,   2801,   2404,   2006,   1606,   1205,   804,    402,    0,
    -401,   -803,   -1204,  -1605,  -2005,  -2403,  -2800,  -3195,  -3589,  -3980,  -4369,  -4755,  -5138,
    -5519,  -5896,  -6269,  -6638,  -7004,  -7365,  -7722,  -8075,  -8422,  -8764,  -9101,  -9433,  -9759,
    -10079, -10393, -10701, -11002, -11296, -11584, -11865, -12139, -12405, -12664, -12915, -13159, -13394,
    -13622, -13841, -14052, -14255, -14448, -14634, -14810, -14977, -15136, -15285, -15425, -15556, -15678,
    -15790, -15892, -15985, -16068, -16142, -16206, -16260, -16304, -16339, -16363, -16378, -16383, -16378,
    -16363, -16339, -16304, -16260, -16206, -16142, -16068, -15985, -15892, -15790, -15678, -15556, -15425,
    -15285, -15136, -14977, -14810, -14634, -14448, -14255, -14052, -13841, -13622, -13394, -13159, -12915,
    -12664, -12405, -12139, -11865, -11584, -11296, -11002, -10701, -10393, -10079, -9759,  -9433,  -9101,
    -8764,  -8422,  -8075,  -7722,  -7365,  -7004,  -6638,  -6269,  -5896,  -5519,  -5138,  -4755,  -4369,
    -3980,  -3589,  -3195,  -2800,  -2403,  -2005,  -1605,  -1204,  -803,   -401,   0,      402,    804,
    1205,   1606,   2006,   2404,   2801,   3196,   3590,   3981,   4370,   4756,   5139,   5520,   5897,
    6270,   6639,   7005,   7366,   7723,   8076,   8423,   8765,   9102,   9434,   9760,   10080,  10394,
    10702,  11003,  11297,  11585,  11866,  12140,  12406,  12665,  12916,  13160,  13395,  13623,  13842,
    14053,  14256,  14449,  14635,  14811,  14978,  15137,  15286,  15426,  15557,  15679,  15791,  15893,
    15986,  16069,  16143,  16207,  16261,  16305,  16340,  16364,  16379,  16384,
};

namespace {

// The cosine of twice the phase's angle, from the table at half the index
// resolution: used for the second harmonic of a detector frequency.
int16_t DoubledCos(uint16_t step) {
  const int index = (step >> 7) & 255;
  const int32_t base = CosTable[index];
  return static_cast<int16_t>(base + (((CosTable[index + 1] - base) * (step & 127)) >> 7));
}

}  // namespace

// ---------------------------------------------------------------------------
// Generators

void ToneGenerator::Set(uint16_t step, int16_t amplitude) {
  step_ = step;
  amplitude_ = amplitude;
  phase_ = 0;
}

int16_t ToneGenerator::NextSample() {
  if (step_ == 0) return 0;
  const int32_t v = InterpolatedCos(phase_);
  phase_ = static_cast<uint16_t>(phase_ + step_);
  return Saturate16((v * amplitude_) >> 14);
}

void ToneGenerator::Generate(uint8_t* buffer, size_t n) {
  for (size_t i = 0; i < n; ++i) buffer[i] = EncodeLineByte(NextSample());
}

void DualToneGenerator::Set(uint16_t step1, uint16_t step2, int16_t amplitude) {
  first_.Set(step1, amplitude);
  second_.Set(step2, amplitude);
}

void DualToneGenerator::Generate(uint8_t* buffer, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int32_t sum = first_.NextSample() + second_.NextSample();
    buffer[i] = EncodeLineByte(static_cast<int16_t>(sum >> 1));
  }
}

// ---------------------------------------------------------------------------
// Block collection and analysis

void SampleBlock::Clear() {
  count_ = 0;
  energy_ = 0;
  zeroed_ = false;
}

bool SampleBlock::Add(uint8_t byte) { return AddBytes(&byte, 1) == 1 && Full(); }

namespace {

// The sum of (x x x) >> 6 over the samples: at most 102 x 2^24 for a full
// block, so it fits 31 bits. The terms are exact integers, so the order of
// the sum does not matter: eight at a time.
int32_t EnergyOf(const int16_t* x, size_t n) {
  int32_t energy = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i low = _mm_mullo_epi16(v, v);
    const __m128i high = _mm_mulhi_epi16(v, v);
    sum = _mm_add_epi32(sum, _mm_srai_epi32(_mm_unpacklo_epi16(low, high), 6));
    sum = _mm_add_epi32(sum, _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 6));
  }
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum);
  energy = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  for (; i < n; ++i) energy += (int32_t{x[i]} * x[i]) >> 6;
  return energy;
}

}  // namespace

size_t SampleBlock::AddBytes(const uint8_t* bytes, size_t n) {
  zeroed_ = false;
  const size_t take = std::min(n, kSize - count_);
  const int16_t* expand = CurrentLaw->expand;
  int16_t* out = samples_ + count_;
  // The table look-ups are independent: eight to a round keep the loads
  // in flight instead of the loop's own counting.
  size_t i = 0;
  for (; i + 8 <= take; i += 8) {
    for (size_t j = 0; j < 8; ++j) out[i + j] = expand[bytes[i + j]];
  }
  for (; i < take; ++i) out[i] = expand[bytes[i]];
  energy_ += EnergyOf(out, take);
  count_ = static_cast<uint16_t>(count_ + take);
  return take;
}

void SampleBlock::Normalise() {
  if (energy_ < 328965) {
    std::fill(std::begin(samples_), std::end(samples_), int16_t{0});
    zeroed_ = true;
    return;
  }
  const int32_t rms = Saturate16((int64_t{RootOf(energy_)} * 25956) >> 15);
  const int32_t gain = rms > 0 ? Saturate16(21037056 / rms) : INT16_MAX;
  // 0 < gain < 2^15: the product fits 31 bits and the result 15, so
  // nothing here can saturate; (gain x x) >> 16 is the high half of the
  // 16-bit product, eight at a time.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i g = _mm_set1_epi16(static_cast<int16_t>(gain));
  for (; i + 8 <= kSize; i += 8) {
    auto* p = reinterpret_cast<__m128i*>(samples_ + i);
    _mm_storeu_si128(p, _mm_mulhi_epi16(_mm_loadu_si128(p), g));
  }
#endif
  for (; i < kSize; ++i) samples_[i] = static_cast<int16_t>((gain * samples_[i]) >> 16);
}

// The 16-step successive approximation (start 16384, steps 8192 halving
// to 0) steps down exactly where root x root > energy, that is where root
// is above the integer square root q: its walk over the odd numbers ends
// at q | 1, or at 32767 when q is larger. The walk's 16 dependent steps
// cost more than the whole block's scaling, so the root is taken directly.
int32_t SampleBlock::RootOf(int32_t energy) {
  if (energy <= 0) return 1;
  int64_t q = static_cast<int64_t>(std::sqrt(static_cast<double>(energy)));
  while (q * q > energy) --q;
  while ((q + 1) * (q + 1) <= energy) ++q;
  return static_cast<int32_t>(std::min<int64_t>(q | 1, 32767));
}

int16_t SampleBlock::Goertzel(int16_t coefficient, int shift) const {
  int16_t power;
  GoertzelBank(&coefficient, 1, shift, &power);
  return power;
}

namespace {

// The final two states of each filter of a bank over one block.
struct BankStates {
  int32_t s1[16] = {};
  int32_t s2[16] = {};
};

// The recursion as written: s = sat16(((k x s1) >> shift) - s2 + x).
void RunBankScalar(const int16_t* samples, size_t count, const int16_t* coefficients, size_t n, int shift,
                   BankStates* states) {
  int32_t k[16], s1[16] = {}, s2[16] = {};
  for (size_t i = 0; i < n; ++i) k[i] = coefficients[i];
  for (size_t t = 0; t < count; ++t) {
    const int32_t x = samples[t];
    for (size_t i = 0; i < n; ++i) {
      // |k x s1| < 2^30: the product fits 32 bits.
      const int32_t s = std::clamp<int32_t>(((k[i] * s1[i]) >> shift) - s2[i] + x, INT16_MIN, INT16_MAX);
      s2[i] = s1[i];
      s1[i] = s;
    }
  }
  std::copy_n(s1, n, states->s1);
  std::copy_n(s2, n, states->s2);
}

#if defined(__SSE2__)

// The same recursion eight filters to a register. Because s2 x 2^shift and
// x x 2^shift are whole multiples of 2^shift, the arithmetic shift of
// (k x s1 - 2^shift x s2 + 2^shift x x) equals ((k x s1) >> shift) - s2 + x
// exactly; one multiply-add of the pairs (s1, s2) x (k, -2^shift) forms the
// first two terms, and packing to 16 bits saturates as the recursion does.
// Valid when that sum cannot leave 32 bits (see PairedProductsFit).
struct SseGroup {
  __m128i kLow, kHigh, s1, s2;

  SseGroup(const int16_t* k, int16_t m)
      : kLow(_mm_setr_epi16(k[0], m, k[1], m, k[2], m, k[3], m)),
        kHigh(_mm_setr_epi16(k[4], m, k[5], m, k[6], m, k[7], m)),
        s1(_mm_setzero_si128()),
        s2(_mm_setzero_si128()) {}

  // x holds the sample x 2^shift in every lane.
  inline void Advance(__m128i x, __m128i shift) {
    const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi16(s1, s2), kLow);
    const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi16(s1, s2), kHigh);
    const __m128i s = _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(low, x), shift),
                                      _mm_sra_epi32(_mm_add_epi32(high, x), shift));
    s2 = s1;
    s1 = s;
  }

  void Store(int32_t* s1Out, int32_t* s2Out) const {
    alignas(16) int16_t a[8], b[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), s1);
    _mm_store_si128(reinterpret_cast<__m128i*>(b), s2);
    std::copy_n(a, 8, s1Out);
    std::copy_n(b, 8, s2Out);
  }
};

// The same recursion eight filters to a register. Because s2 x 2^shift and
// x x 2^shift are whole multiples of 2^shift, the arithmetic shift of
// (k x s1 - 2^shift x s2 + 2^shift x x) equals ((k x s1) >> shift) - s2 + x
// exactly; one multiply-add of the pairs (s1, s2) x (k, -2^shift) forms the
// first two terms, and packing to 16 bits saturates as the recursion does.
// Valid when that sum cannot leave 32 bits (see PairedProductsFit). The
// coefficients are 16, zero beyond the bank's.
void RunBankSse2(const int16_t* samples, size_t count, const int16_t* k, bool twoGroups, int shift,
                 BankStates* states) {
  const int16_t m = static_cast<int16_t>(-(1 << shift));
  const __m128i count32 = _mm_cvtsi32_si128(shift);
  SseGroup first(k, m);
  SseGroup second(k + 8, m);
  if (twoGroups) {
    for (size_t t = 0; t < count; ++t) {
      const __m128i x = _mm_set1_epi32(static_cast<int32_t>(samples[t]) * (1 << shift));
      first.Advance(x, count32);
      second.Advance(x, count32);
    }
  } else {
    for (size_t t = 0; t < count; ++t) {
      first.Advance(_mm_set1_epi32(static_cast<int32_t>(samples[t]) * (1 << shift)), count32);
    }
  }
  first.Store(states->s1, states->s2);
  second.Store(states->s1 + 8, states->s2 + 8);
}

#if defined(MORVANE_BANK_AVX2)
// The multiply-add and the add of the sample as two instructions (AVX2), or
// as one dot-product step where the processor has it (AVX-VNNI): the
// step's latency bounds the bank, since each sample waits for the last.
#define MORVANE_BANK_FUNCTION RunBankAvx2
#define MORVANE_BANK_TARGET "avx2"
#define MORVANE_BANK_SUM(pair, kk, x) _mm256_add_epi32(_mm256_madd_epi16(pair, kk), x)
#include "morvane/bchannel/goertzel_bank_avx2.inc"
#undef MORVANE_BANK_FUNCTION
#undef MORVANE_BANK_TARGET
#undef MORVANE_BANK_SUM

#define MORVANE_BANK_FUNCTION RunBankAvxVnni
#define MORVANE_BANK_TARGET "avx2,avxvnni"
#define MORVANE_BANK_SUM(pair, kk, x) _mm256_dpwssd_avx_epi32(x, pair, kk)
#include "morvane/bchannel/goertzel_bank_avx2.inc"
#undef MORVANE_BANK_FUNCTION
#undef MORVANE_BANK_TARGET
#undef MORVANE_BANK_SUM

// AVX-VNNI is bit 4 of EAX in leaf 7, sub-leaf 1 (not every compiler
// names it for __builtin_cpu_supports).
bool HaveAvxVnni() {
  static const bool have = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & (1u << 4));
  }();
  return have;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// |k| x 2^15 + 2 x 2^shift x 2^15 must stay below 2^31, that is
// |k| + 2^(shift + 1) below 2^16: with 16-bit coefficients only shift 14
// and a coefficient of -2^15 break it, so that is all there is to look for.
bool PairedProductsFit(const int16_t* coefficients, size_t n, int shift) {
  if (shift < 0 || shift > 14) return false;
  if (shift < 14) return true;
  return std::find(coefficients, coefficients + n, INT16_MIN) == coefficients + n;
}

#endif

void RunBank(const int16_t* samples, size_t count, const int16_t* coefficients, size_t n, int shift,
             BankStates* states) {
#if defined(__SSE2__)
  if (PairedProductsFit(coefficients, n, shift)) {
    int16_t k[16] = {};
    std::copy_n(coefficients, n, k);
#if defined(MORVANE_BANK_AVX2)
    // The detectors' two coefficient formats: Q14 and Q15 cosines.
    if (n > 8) {
      if (HaveAvxVnni() && shift == 13) return RunBankAvxVnni<13, true>(samples, count, k, states);
      if (HaveAvxVnni() && shift == 14) return RunBankAvxVnni<14, true>(samples, count, k, states);
      if (HaveAvx2() && shift == 13) return RunBankAvx2<13, true>(samples, count, k, states);
      if (HaveAvx2() && shift == 14) return RunBankAvx2<14, true>(samples, count, k, states);
    } else {
      if (HaveAvxVnni() && shift == 13) return RunBankAvxVnni<13, false>(samples, count, k, states);
      if (HaveAvxVnni() && shift == 14) return RunBankAvxVnni<14, false>(samples, count, k, states);
      if (HaveAvx2() && shift == 13) return RunBankAvx2<13, false>(samples, count, k, states);
      if (HaveAvx2() && shift == 14) return RunBankAvx2<14, false>(samples, count, k, states);
    }

#endif
    RunBankSse2(samples, count, k, n > 8, shift, states);
    return;
  }
#endif
  RunBankScalar(samples, count, coefficients, n, shift, states);
}

}  // namespace

// All filters advance together sample by sample: their recursions are
// independent, so the processor overlaps them.
void SampleBlock::GoertzelBank(const int16_t* coefficients, size_t n, int shift, int16_t* powers) const {
  n = std::min<size_t>(n, 16);
  BankStates states;
  if (!zeroed_) RunBank(samples_, kSize, coefficients, n, shift, &states);
  for (size_t i = 0; i < n; ++i) {
    const int32_t k = coefficients[i];
    const int32_t s1 = states.s1[i];
    const int32_t s2 = states.s2[i];
    // 16-bit states and coefficient: (s1 x s2) >> 15 is at most 2^15 in
    // size and k times it at most 2^30, so 32 bits hold every term.
    const int32_t power = ((s1 * s1) >> 15) + ((s2 * s2) >> 15) - ((k * ((s1 * s2) >> 15)) >> shift);
    powers[i] = static_cast<int16_t>(std::clamp<int32_t>(power, INT16_MIN, INT16_MAX));
  }
}

// ---------------------------------------------------------------------------
// ToneDetector

void ToneDetector::SetFrequencies(size_t n, const uint16_t* steps) {
  frequencies_ = static_cast<uint16_t>(std::clamp<size_t>(steps ? n : 0, 1, kMaxFrequencies));
  for (size_t i = 0; i < kMaxFrequencies; ++i) {
    const uint16_t step = (steps && i < n && i < frequencies_) ? steps[i] : 0;
    coefficients_[i] = InterpolatedCos(step);
    harmonics_[i] = DoubledCos(step);
  }
  block_.Clear();
  state_ = 1;
  candidate_ = -1;
  result_ = -1;
  confirm_ = 0;
}

int16_t ToneDetector::Process(const uint8_t* bytes, size_t n) {
  while (n != 0) {
    const size_t taken = block_.AddBytes(bytes, n);
    bytes += taken;
    n -= taken;
    if (block_.Full()) Analyse();
  }
  return result_;
}

void ToneDetector::Analyse() {
  block_.Normalise();
  int16_t power[kMaxFrequencies];
  block_.GoertzelBank(coefficients_, frequencies_, 13, power);
  int16_t peak = INT16_MIN;
  size_t index = 0;
  for (size_t i = 0; i < frequencies_; ++i) {
    if (power[i] > peak) {
      peak = power[i];
      index = i;
    }
  }
  int16_t second = 0;
  for (size_t i = 0; i < frequencies_; ++i) {
    if (power[i] < peak) second = std::max(second, power[i]);
  }
  Decide(peak, index, second);
  block_.Clear();
}

// The state word: bit 0 armed; bits 8-10 shift up with every block after a
// candidate appeared, and a candidate that reaches bit 10 (two blocks
// without confirmation) is dropped and the detector disarms.
void ToneDetector::Decide(int16_t peak, size_t index, int16_t second) {
  flags_ &= kKeptFlags;
  if (state_ & 1) {
    state_ = static_cast<uint16_t>(((state_ & 0x0F00) << 1) | 1);
    if (peak <= 13000) {
      flags_ |= kTooWeak;
    } else if (5 * int32_t{second} >= peak) {
      flags_ |= kNoSinglePeak;
    } else {
      const int32_t harmonic = block_.Goertzel(harmonics_[index], 13);
      if (harmonic >= peak || 3 * harmonic >= peak) {
        flags_ |= kHarmonicTooStrong;
      } else if (static_cast<int16_t>(index) == candidate_) {
        if (--confirm_ == 0) {
          result_ = candidate_;
          candidate_ = -1;
          state_ = 0;
        } else {
          state_ = 0x0101;
        }
      } else {
        candidate_ = static_cast<int16_t>(index);
        confirm_ = 23;
        state_ |= 0x0100;
      }
    }
  }
  if (!(state_ & 1) && peak < 1500) {
    state_ = 1;
    result_ = -1;
  }
  if (state_ & 0x0400) {
    state_ = 0;
    candidate_ = -1;
  }
}

// ---------------------------------------------------------------------------
// DtmfDetector

const char kDtmfDigits[17] = "0123456789ABCD*#";

namespace {

// Q15 cosines of the filter bank: rows, columns, 1100, 2100, 400, 450 Hz,
// then the second harmonics of the four column tones. The harmonics run in
// the same pass as the others; only the winning column's is looked at.
constexpr size_t kDtmfFilters = 16;
constexpr size_t kColumnHarmonics = 12;
constexpr int16_t kDtmfCoefficients[kDtmfFilters] = {27980, 26956, 25701, 24216, 19073,  16325,  13085,  9315,
                                                     21281, -2571, 31164, 30742, -10565, -16503, -22318, -27472};
// Digit code of each (row, column) pair.
constexpr int16_t kDigitCode[4][4] = {{1, 2, 3, 10}, {4, 5, 6, 11}, {7, 8, 9, 12}, {14, 0, 15, 13}};
// T0 minimum row + column power; T1, T2 twist limits (Q16, column against
// row and row against column); T3 limit of the second strongest row and
// column (Q16); T4 limit of the column's second harmonic (Q16).
constexpr int16_t kThresholdsLevel1[5] = {13000, 8153, 16268, 12922, 20480};
constexpr int16_t kThresholdsLevel100[5] = {10000, 8153, 12922, 16268, 20480};

// The strongest of four powers (the first on ties) and the strongest below it.
struct Strongest {
  int32_t power;
  size_t index;
  int32_t runnerUp;
};

Strongest StrongestOf(const int32_t* power) {
  // Selects rather than branches: which power wins changes from block to
  // block with the signal, and a mispredicted branch costs more than these.
  Strongest s{power[0], 0, 0};
  for (size_t i = 1; i < 4; ++i) {
    const bool above = power[i] > s.power;
    s.power = above ? power[i] : s.power;
    s.index = above ? i : s.index;
  }
  for (size_t i = 0; i < 4; ++i) s.runnerUp = std::max(s.runnerUp, power[i] < s.power ? power[i] : 0);
  return s;
}

}  // namespace

DtmfDetector::DtmfDetector() { SetSensitivity(1); }

void DtmfDetector::ResetState() {
  block_.Clear();
  lastClass_ = -1;
  confirm_ = 0;
  state_ = -1;
  release_ = 0;
}

void DtmfDetector::SetSensitivity(uint16_t level) {
  ResetState();
  for (size_t i = 0; i < 5; ++i) {
    const int32_t a = kThresholdsLevel1[i];
    const int32_t b = kThresholdsLevel100[i];
    if (level <= 1) {
      thresholds_[i] = static_cast<int16_t>(a);
    } else if (level >= 100) {
      thresholds_[i] = static_cast<int16_t>(b);
    } else {
      thresholds_[i] = static_cast<int16_t>(a + ((b - a) * (level - 1)) / 99);
    }
  }
}

int16_t DtmfDetector::Process(const uint8_t* bytes, size_t n) {
  int16_t reported = kDtmfNoBlock;
  while (n != 0) {
    const size_t taken = block_.AddBytes(bytes, n);
    bytes += taken;
    n -= taken;
    if (!block_.Full()) break;
    block_.Normalise();
    const int16_t cls = Classify();
    block_.Clear();
    const int16_t report = Confirm(cls);
    if (report >= 0) {
      reported = report;
    } else if (reported == kDtmfNoBlock) {
      reported = kDtmfNoChange;
    }
  }
  return reported;
}

int16_t DtmfDetector::Classify() const {
  int16_t bank[kDtmfFilters];
  block_.GoertzelBank(kDtmfCoefficients, kDtmfFilters, 14, bank);
  int32_t power[12];
  std::copy_n(bank, 12, power);
  power[10] += power[11];  // 400 and 450 Hz are one band

  const Strongest row = StrongestOf(&power[0]);
  const Strongest col = StrongestOf(&power[4]);
  int32_t u = std::max(row.power, col.power);
  size_t index = row.index;
  for (size_t i = 8; i <= 10; ++i) {
    if (power[i] > u) {
      u = power[i];
      index = i;
    }
  }
  if (u < 1500) return kDtmfSilence;
  if (index >= 8 && u / 10 > row.power && u >= 3000) return static_cast<int16_t>(index + 10);

  int32_t t[5];
  std::copy(std::begin(thresholds_), std::end(thresholds_), t);
  if (row.power + col.power <= t[0]) return kDtmfUnknown;
  const bool twistOk = row.power > col.power ? col.power > ((t[1] * row.power) >> 16)
                                             : row.power > ((t[2] * col.power) >> 16);
  if (!twistOk) return kDtmfUnknown;
  if (row.runnerUp >= ((t[3] * row.power) >> 16) || col.runnerUp >= ((t[3] * col.power) >> 16)) {
    return kDtmfUnknown;
  }
  const int32_t harmonic = bank[kColumnHarmonics + col.index];
  if (harmonic >= col.power || harmonic >= ((t[4] * col.power) >> 16)) return kDtmfUnknown;
  return kDigitCode[row.index][col.index];
}

// A class becomes the state after it was seen in consecutive blocks (3 for
// digits, silence and 400 Hz; 24 for the others); a state other than
// silence or unknown ends after two blocks that classify differently.
// Returns the state reported by this block, or -1.
int16_t DtmfDetector::Confirm(int16_t cls) {
  int16_t report = -1;
  if (cls != lastClass_) {
    lastClass_ = cls;
    confirm_ = (cls == kDtmfUnknown || cls == kDtmfTone1100 || cls == kDtmfTone2100) ? 23 : 2;
  } else if (confirm_ != 0 && --confirm_ == 0) {
    state_ = cls;
    report = cls;
  }
  if (cls == state_) {
    release_ = 2;
  } else if (state_ != kDtmfSilence && state_ != kDtmfUnknown && release_ != 0 && --release_ == 0) {
    state_ = cls == kDtmfSilence ? kDtmfSilence : kDtmfUnknown;
    report = state_;
  }
  return report;
}

// ---------------------------------------------------------------------------
// Tone streams

namespace {

constexpr int16_t kFaxToneAmplitude = 6476;
constexpr uint16_t kStep1100 = 9011;
constexpr uint16_t kStep2100 = 17203;
// CNG cadence: 0.5 s of 1100 Hz, 3 s of silence.
constexpr uint16_t kCngSteps[2] = {kStep1100, 0};
constexpr uint32_t kCngDurations[2] = {4000, 24000};
constexpr uint32_t kCedSilence = 16000;
constexpr uint32_t kCedDetectSamples = 8000;

}  // namespace

CngGenerator::CngGenerator(StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, nullptr, "CngGenerator"), tone_(0, kFaxToneAmplitude) {}

size_t CngGenerator::ReadData(uint8_t* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min<size_t>(n - done, samplesLeft_);
    tone_.Generate(buffer + done, chunk);
    done += chunk;
    samplesLeft_ -= static_cast<uint32_t>(chunk);
    if (samplesLeft_ == 0) {
      cadenceState_ ^= 1;
      samplesLeft_ = kCngDurations[cadenceState_];
      tone_.Set(kCngSteps[cadenceState_], kFaxToneAmplitude);
    }
  }
  return n;
}

CedGenerator::CedGenerator(StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, nullptr, "CedGenerator"), samplesLeft_(kCedSilence) {}

size_t CedGenerator::ReadData(uint8_t* buffer, size_t n) {
  size_t done = 0;
  if (cadenceState_ == 0) {
    const size_t chunk = std::min<size_t>(n, samplesLeft_);
    tone_.Generate(buffer, chunk);
    done = chunk;
    samplesLeft_ -= static_cast<uint32_t>(chunk);
    if (samplesLeft_ == 0) {
      cadenceState_ = 1;
      tone_.Set(kStep2100, kFaxToneAmplitude);
    }
  }
  tone_.Generate(buffer + done, n - done);
  return n;
}

SilenceGenerator::SilenceGenerator(StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, nullptr, "SilenceGenerator") {}

size_t SilenceGenerator::ReadData(uint8_t* buffer, size_t n) {
  for (size_t i = 0; i < n; ++i) buffer[i] = EncodeLineByte(0);
  return n;
}

CedDetector::CedDetector(StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, nullptr, "CedDetector") {
  static constexpr uint16_t kSteps[2] = {kStep1100, kStep2100};
  detector_.SetFrequencies(2, kSteps);
}

void CedDetector::WriteData(const uint8_t* bytes, size_t n) {
  const int16_t result = detector_.Process(bytes, n);
  consumed_ += static_cast<uint32_t>(n);
  switch (state_) {
    case kWaiting:
      if (result < 0) {
        detectedSamples_ = 0;
        break;
      }
      detectedSamples_ += static_cast<uint32_t>(n);
      if (detectedSamples_ >= kCedDetectSamples) {
        DebugPrint("%D: CED detected", consumed_);
        state_ = kDetected;
        Notify(kStreamToneDetected, 0);
      }
      break;
    case kDetected:
      if (result < 0) {
        DebugPrint("%D: CED lost", consumed_);
        state_ = kFinished;
        Notify(kStreamToneLost, 0);
      }
      break;
    case kFinished:
      break;
  }
}

}  // namespace morvane
