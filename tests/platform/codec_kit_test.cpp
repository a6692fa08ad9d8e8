// ctest-labels: rtp platform
// The speech codec kit's own contract: what each codec reports, and calls
// it refuses instead of running over a buffer (a bank too small, an output
// without room, the wrong direction, a G.726 rate it does not have).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/codec.h"

namespace platform {
namespace {

struct Instance {
  explicit Instance(const CodecFunctions& kit, int direction, uint32_t bitRate, int vad = 1) : kit(kit) {
    CodecOptions options{direction, 0, bitRate, vad};
    size_t sizes[kCodecMaxBanks] = {};
    EXPECT_EQ(kit.memoryRequirement(&options, sizes), kCodecOk);
    bank.resize(sizes[0]);
    CodecBank banks[kCodecMaxBanks] = {{bank.data(), bank.size()}};
    status = kit.init(&options, banks, &handle);
  }
  ~Instance() {
    if (status == kCodecOk) kit.release(handle);
  }
  const CodecFunctions& kit;
  std::vector<uint64_t> bank;
  void* handle = nullptr;
  int status = -1;
};

TEST(CodecKitTest, GeneralInformation) {
  struct Case {
    const CodecFunctions* kit;
    uint32_t frameSamples;
    uint32_t maxFrameBytes;
    uint32_t bitRate;
  } cases[] = {{&kCodecG711Ulaw, 80, 80, 64000}, {&kCodecG711Alaw, 80, 80, 64000}, {&kCodecGsm, 160, 33, 13000},
               {&kCodecG729, 80, 10, 8000},      {&kCodecG723, 240, 24, 6300},     {&kCodecG726, 80, 40, 32000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kit->name);
    CodecInfo info{};
    ASSERT_EQ(c.kit->info(nullptr, &info), kCodecOk);
    EXPECT_EQ(info.pcmType, 16u);
    EXPECT_EQ(info.frameSamples, c.frameSamples);
    EXPECT_EQ(info.maxFrameBytes, c.maxFrameBytes);
    EXPECT_EQ(info.bitRate, c.bitRate);
    int banks = 0;
    CodecOptions options{kCodecDecode, 0, c.bitRate, 1};
    EXPECT_EQ(c.kit->bankCount(&options, &banks), kCodecOk);
    EXPECT_EQ(banks, 1);
  }
}

TEST(CodecKitTest, RefusedCalls) {
  CodecOptions options{kCodecEncode, 0, 32000, 0};
  void* handle = nullptr;
  uint64_t small[2] = {};
  CodecBank tooSmall[kCodecMaxBanks] = {{small, sizeof small}};
  EXPECT_EQ(kCodecG726.init(&options, tooSmall, &handle), kCodecBadArgument);
  EXPECT_EQ(handle, nullptr);
  for (uint32_t rate : {0u, 8000u, 32001u, 48000u}) EXPECT_NE(Instance(kCodecG726, kCodecEncode, rate).status, kCodecOk) << rate;
  for (uint32_t rate : {16000u, 24000u, 32000u, 40000u}) EXPECT_EQ(Instance(kCodecG726, kCodecEncode, rate).status, kCodecOk) << rate;

  int16_t pcm[320] = {};
  uint8_t bits[100] = {};
  size_t consumed = 99;
  size_t produced = 99;
  for (const CodecFunctions* kit : {&kCodecG711Ulaw, &kCodecGsm, &kCodecG729, &kCodecG723, &kCodecG726}) {
    SCOPED_TRACE(kit->name);
    Instance encoder(*kit, kCodecEncode, 32000);
    Instance decoder(*kit, kCodecDecode, 32000);
    ASSERT_EQ(encoder.status, kCodecOk);
    ASSERT_EQ(decoder.status, kCodecOk);
    // An output with room for less than a frame.
    CodecPcm in{pcm, sizeof pcm, 16, 0};
    CodecBits tiny{bits, 1, 0, 0};
    EXPECT_EQ(kit->encode(encoder.handle, &in, &tiny, &consumed, &produced), kCodecBadArgument);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
    CodecBits frame{bits, sizeof bits, 0, 0};
    CodecPcm room{pcm, 2, 16, 0};
    EXPECT_NE(kit->decode(decoder.handle, &frame, &room, &consumed, &produced), kCodecOk);
    EXPECT_EQ(produced, 0u);
    // The wrong direction.
    CodecPcm out{pcm, sizeof pcm, 16, 0};
    EXPECT_EQ(kit->decode(encoder.handle, &frame, &out, &consumed, &produced), kCodecBadArgument);
    EXPECT_EQ(kit->encode(decoder.handle, &in, &frame, &consumed, &produced), kCodecBadArgument);
    // A lost frame needs room for a whole concealed frame.
    EXPECT_NE(kit->decode(decoder.handle, nullptr, &room, &consumed, &produced), kCodecOk);
    EXPECT_EQ(kit->decode(decoder.handle, nullptr, &out, &consumed, &produced), kCodecOk);
    EXPECT_GT(produced, 0u);
  }
}

TEST(CodecKitTest, ConcealmentContinuesTheLastFrames) {
  std::vector<uint8_t> state(kCodecConcealStateSize);
  CodecConcealInit(state.data());
  int16_t tone[160];
  for (int i = 0; i < 160; ++i) tone[i] = int16_t(i % 8 < 4 ? 5000 : -5000);  // 1 kHz square
  // Two frames leave the history ring wrapped part way: the gap's first
  // frame straightens it (spandsp 0.0.6 does that with an overlapping copy,
  // which the sanitizer tree reports).
  CodecConcealAddFrame(state.data(), tone, 160);
  CodecConcealAddFrame(state.data(), tone, 160);
  int16_t out[kCodecConcealFrame];
  CodecConcealFrame(state.data(), out);
  double energy = 0;
  for (int16_t v : out) energy += double(v) * v;
  EXPECT_GT(energy / kCodecConcealFrame, 1e6);
}

}  // namespace
}  // namespace platform
