#include "morvane/bchannel/v21.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "morvane/bchannel/tones.h"
#include "morvane/orlune/trace.h"

namespace morvane {

constexpr int16_t V21ToneTable[200] = {
    0,     196,   392,   588,   782,   975,   1167,  1357,  1545,  1731,  1913,  2093,  2270,  2443,  2612,  2778,
    2939,  3095,  3247,  3394,  3536,  3672,  3802,  3927,  4045,  4157,  4263,  4362,  4455,  4541,  4619,  4691,
    4755,  4812,  4862,  4904,  4938,  4965,  4985,  4996,  5000,  4996,  4985,  4965,  4938,  4904,  4862,  4812,
    4755,  4691,  4619,  4541,  4455,  4362,  4263,  4157,  4045,  3927,  3802,  3672,  3536,  3394,  3247,  3095,
    2939,  2778,  2612,  2443,  2270,  2093,  1913,  1731,  1545,  1357,  1167,  975,   782,   588,   392,   196,
    0,     -196,  -392,  -588,  -782,  -975,  -1167, -1357, -1545, -1731, -1913, -2093, -2270, -2443, -2612, -2778,
    -2939, -3095, -3247, -3394, -3536, -3672, -3802, -3927, -4045, -4157, -4263, -4362, -4455, -4541, -4619, -4691,
    -4755, -4812, -4862, -4904, -4938, -4965, -4985, -4996, -5000, -4996, -4985, -4965, -4938, -4904, -4862, -4812,
    -4755, -4691, -4619, -4541, -4455, -4362, -4263, -4157, -4045, -3927, -3802, -3672, -3536, -3394, -3247, -3095,
    -2939, -2778, -2612, -2443, -2270, -2093, -1913, -1731, -1545, -1357, -1167, -975,  -782,  -588,  -392,  -196,
    0,     196,   392,   588,   782,   975,   1167,  1357,  1545,  1731,  1913,  2093,  2270,  2443,  2612,  2778,
    2939,  3095,  3247,  3394,  3536,  3672,  3802,  3927,  4045,  4157,  4263,  4362,  4455,  4541,  4619,  4691,
    4755,  4812,  4862,  4904,  4938,  4965,  4985,  4996,
};

namespace {

constexpr uint32_t kLeadSamples = 800;  // 100 ms before the first bit
constexpr uint16_t kMarkStep = 33;       // 1650 Hz in table entries per sample
constexpr uint16_t kSpaceStep = 37;      // 1850 Hz
constexpr uint16_t kBitLength = 160;     // a bit is 160 / 6 samples
constexpr uint16_t kClockStep = 6;
constexpr uint16_t kWeakSamples = 32;    // 4 ms below the loss threshold
constexpr uint16_t kFlagScore = 22;      // more than this: three flags in a row

int16_t Saturate16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The sender's tone table runs at 5000; the line gets it at about 7870.
int16_t ToneToLine(int32_t t) {
  if (t >= 20823) return INT16_MAX;
  if (t < -20822) return INT16_MIN;
  return static_cast<int16_t>((t * 25783) >> 14);
}

// True when the octet could lie inside a stream of back-to-back flags.
bool FlagRotation(uint8_t octet) {
  for (unsigned r = 0; r < 8; ++r) {
    const uint8_t rotated = static_cast<uint8_t>((0x7Eu << r | 0x7Eu >> (8 - r)) & 0xFF);
    if (octet == rotated) return true;
  }
  return false;
}

}  // namespace

V21Channel::V21Channel(DataStream* stream, uint32_t trailingSilence, StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, stream, "V21Channel"), sending_(true), trailer_(trailingSilence) {}

V21Channel::V21Channel(DataStream* stream, StreamOwnerCallback callback, void* owner)
    : ModemStream(callback, owner, stream, "V21Channel"), sending_(false) {}

// ---------------------------------------------------------------------------
// Sender

int16_t V21Channel::NextSample() {
  for (;;) {
    switch (sendState_) {
      case kLeadSilence:
        if (samples_ < kLeadSamples) {
          ++samples_;
          return 0;
        }
        sendState_ = kNextByte;
        tablePos_ = 0;
        samples_ = 0;
        Notify(kStreamStarted, 0);
        continue;
      case kNextByte: {
        const uint16_t b = NextByte();
        if (b == kNoByte) {
          sendState_ = kTrailer;
          continue;
        }
        byte_ = ReverseBits(static_cast<uint8_t>(b));
        mask_ = 1;
        sendState_ = kNextBit;
        continue;
      }
      case kNextBit:
        step_ = (byte_ & mask_) ? kMarkStep : kSpaceStep;
        mask_ = static_cast<uint16_t>(mask_ << 1);
        sendState_ = kTone;
        continue;
      case kTone: {
        const int16_t t = V21ToneTable[tablePos_];
        tablePos_ = static_cast<uint16_t>((tablePos_ + step_) % kBitLength);
        samples_ += kClockStep;
        if (samples_ >= kBitLength) {
          samples_ -= kBitLength;
          sendState_ = mask_ == 0x100 ? kNextByte : kNextBit;
        }
        return ToneToLine(t);
      }
      case kTrailer:
        // A trailer of 0 samples ends at once rather than counting round.
        if (trailer_ <= 1) {
          trailer_ = 0;
          sendState_ = kComplete;
          Notify(kStreamComplete, 0);
        } else {
          --trailer_;
        }
        return 0;
      case kComplete:
        return 0;
    }
  }
}

size_t V21Channel::ReadData(uint8_t* buffer, size_t n) {
  if (!sending_) return ModemStream::ReadData(buffer, n);
  for (size_t i = 0; i < n; ++i) {
    if (sendState_ == kComplete) {
      std::fill(buffer + i, buffer + n, EncodeLineByte(0));
      break;
    }
    buffer[i] = EncodeLineByte(NextSample());
  }
  return n;
}

// ---------------------------------------------------------------------------
// Receiver

namespace {

// Both correlators' reference tones at one sample: the space and mark
// tones' sine and cosine. The two table positions start together and step
// by 37 and 33 entries of 160, so both are set by the sample's place in a
// cycle of 160 samples.
struct ToneQuad {
  int16_t spaceSin, spaceCos, markSin, markCos;
};

constexpr auto kToneCycle = [] {
  std::array<ToneQuad, kBitLength> cycle{};
  for (uint16_t k = 0; k < kBitLength; ++k) {
    const uint16_t space = static_cast<uint16_t>(k * kSpaceStep % kBitLength);
    const uint16_t mark = static_cast<uint16_t>(k * kMarkStep % kBitLength);
    cycle[k] = {V21ToneTable[space], V21ToneTable[space + 40], V21ToneTable[mark], V21ToneTable[mark + 40]};
  }
  return cycle;
}();

}  // namespace

// Inlined into the block loop: a call a sample costs the receiver about a
// tenth of its time.
[[gnu::always_inline]] inline void V21Channel::Receive(int16_t x) {
  ++sampleCount_;
  // High-pass and level; the filter's gain at the tones is about 1.
  const int32_t y = Saturate16(((int32_t{x} - previousX_) * 32 + 31 * int32_t{previousY_}) / 32);
  previousX_ = x;
  previousY_ = static_cast<int16_t>(y);
  // Never negative, so the division is a shift.
  level_ = static_cast<int16_t>(static_cast<uint32_t>(std::abs(y) + 31 * int32_t{level_}) >> 5);

  // The correlators' products are scaled to the level.
  while (shift_ < 30 && level_ > (int32_t{1} << shift_)) ++shift_;
  while (shift_ > 2 && level_ < (int32_t{1} << (shift_ - 2))) --shift_;

  if (carrier_) {
    counter_ = level_ < lossThreshold_ ? static_cast<uint16_t>(counter_ + 1) : 0;
    if (counter_ == kWeakSamples) LoseCarrier();
  }

  const ToneQuad& tone = kToneCycle[tonePos_];
  tonePos_ = static_cast<uint16_t>(tonePos_ + 1 == kBitLength ? 0 : tonePos_ + 1);
  const unsigned shift = shift_;
  auto product = [x, shift](int16_t t) {
    return static_cast<int16_t>(std::clamp<int32_t>((int32_t{x} * t) >> shift, INT16_MIN, INT16_MAX));
  };
  auto smooth = [](int16_t c, int16_t p) { return static_cast<int16_t>((6 * int32_t{c} + p) / 7); };
  spaceSin_ = smooth(spaceSin_, product(tone.spaceSin));
  spaceCos_ = smooth(spaceCos_, product(tone.spaceCos));
  markSin_ = smooth(markSin_, product(tone.markSin));
  markCos_ = smooth(markCos_, product(tone.markCos));
  auto square = [](int16_t c) { return std::min<int32_t>((int32_t{c} * c) >> 15, INT16_MAX); };
  const int32_t space = square(spaceSin_) + square(spaceCos_);
  const int32_t mark = square(markSin_) + square(markCos_);

  // Majority of the last three decisions.
  const uint16_t mark1 = mark >= space ? 1 : 0;
  vote_ = static_cast<uint16_t>(vote_ - ((decisions_ >> 2) & 1) + mark1);
  decisions_ = static_cast<uint16_t>((decisions_ << 1) | mark1);
  const int32_t bitLevel = vote_ >= 2 ? 0x8000 : 0;

  // Every level change re-centres the bit clock.
  if (bitLevel != bitLevel_) {
    bitLevel_ = bitLevel;
    clock_ = kBitLength / 2;
    return;
  }
  clock_ = static_cast<uint16_t>(clock_ + kClockStep);
  if (clock_ < kBitLength) return;
  clock_ = static_cast<uint16_t>(clock_ - kBitLength);
  SampleBit();
}

void V21Channel::WriteData(const uint8_t* bytes, size_t n) {
  if (sending_) return;
  // The law stays the same for the whole block (it is set under the lock
  // the caller holds).
  const int16_t* expand = CurrentLaw->expand;
  for (size_t i = 0; i < n; ++i) Receive(expand[bytes[i]]);
}

void V21Channel::LoseCarrier() {
  DebugPrint("%D: V21 Carrier lost, peak=%d, hyst=%d", sampleCount_, level_, counter_);
  carrier_ = false;
  counter_ = 0;
  shift_ = 8;
  Flush();
  Notify(kStreamLost, 0);
}

void V21Channel::SampleBit() {
  const uint16_t bit = static_cast<uint16_t>(bitLevel_);
  byteRegister_ = static_cast<uint16_t>((byteRegister_ >> 1) | bit);
  flagRegister_ = static_cast<uint16_t>((flagRegister_ >> 1) | bit);

  if (!carrier_) {
    // A flag scores 8; a bit that cannot lie in a run of flags costs 1.
    const uint8_t window = static_cast<uint8_t>(flagRegister_ >> 8);
    if (window == 0x7E) {
      counter_ = static_cast<uint16_t>(counter_ + 8);
    } else if (counter_ > 0 && !FlagRotation(window)) {
      --counter_;
    }
    if (counter_ > kFlagScore) {
      DebugPrint("%D: V21 Carrier detected, peak=%d", sampleCount_, level_, decisions_);
      carrier_ = true;
      counter_ = 0;
      lossThreshold_ = static_cast<int16_t>(level_ / 2);
      Notify(kStreamDetected, 0);
    }
  }

  if (byteRegister_ & 0x80) {
    if (carrier_) WriteByte(ReverseBits(static_cast<uint8_t>(byteRegister_ >> 8)));
    byteRegister_ = 0x8000;
  }
}

}  // namespace morvane
