// ctest-labels: loopback channel
// The two G.711 laws against spandsp's encoders and decoders, over every
// linear sample and every code. Our A-law runs with the polarity bit the
// other way round (0x55 is +8, 0xD5 is -8), and takes the magnitude of a
// negative sample where spandsp takes its one's complement; both are
// allowed for explicitly below and nothing else.
#include <gtest/gtest.h>
#include <spandsp.h>

#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::LawScope;

TEST(G711, ALawEncoderAgreesWithSpandspForEverySample) {
  for (int x = INT16_MIN; x <= INT16_MAX; ++x) {
    // spandsp quantises -x - 1 for negative samples, we quantise |x|.
    const int peer = x >= 0 ? x : x - 1;
    ASSERT_EQ(LinearToALaw(static_cast<int16_t>(x)) ^ 0x80, linear_to_alaw(peer)) << x;
  }
}

TEST(G711, MuLawEncoderAgreesWithSpandspForEverySample) {
  for (int x = INT16_MIN; x <= INT16_MAX; ++x) {
    ASSERT_EQ(LinearToULaw(static_cast<int16_t>(x)), linear_to_ulaw(x)) << x;
  }
}

TEST(G711, ExpansionTablesAgreeWithSpandspInLineBitOrder) {
  for (int code = 0; code < 256; ++code) {
    const uint8_t line = ReverseBits(static_cast<uint8_t>(code));
    EXPECT_EQ(ALawRecord.expand[line], -alaw_to_linear(static_cast<uint8_t>(code))) << code;
    EXPECT_EQ(MuLawRecord.expand[line], ulaw_to_linear(static_cast<uint8_t>(code))) << code;
  }
}

TEST(G711, EncoderEdgeCases) {
  struct Case {
    uint8_t (*encode)(int16_t);
    int16_t sample;
    uint8_t character;
  };
  const Case cases[] = {
      {LinearToALaw, 0, 0x55},      {LinearToALaw, -1, 0xD5},         {LinearToALaw, 8, 0x55},
      {LinearToALaw, -32768, LinearToALaw(-32767)},                   {LinearToULaw, 0, 0xFF},
      {LinearToULaw, 32767, LinearToULaw(32635)},                     {LinearToULaw, -32768, LinearToULaw(-32635)},
      {LinearToULaw, 32635, 0x80},  {LinearToULaw, -32635, 0x00},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encode(c.sample), c.character) << c.sample;
  EXPECT_EQ(ALawRecord.expand[ReverseBits(0x55)], 8);
  EXPECT_EQ(ALawRecord.expand[ReverseBits(0xD5)], -8);
  EXPECT_EQ(MuLawRecord.expand[ReverseBits(0x80)], 32124);
  EXPECT_EQ(MuLawRecord.expand[ReverseBits(0x00)], -32124);
  EXPECT_EQ(MuLawRecord.expand[ReverseBits(0x7F)], 0);
  EXPECT_EQ(MuLawRecord.expand[ReverseBits(0xFF)], 0);
}

TEST(G711, ExpandingAndEncodingAgainGivesTheSameLineByte) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    {
      LawScope law(ALawRecord);
      EXPECT_EQ(EncodeLineByte(ExpandLineByte(byte)), byte) << b;
    }
    {
      LawScope law(MuLawRecord);
      // Character 0x7F is the second code of 0 and comes back as 0xFF.
      const uint8_t expected = ReverseBits(byte) == 0x7F ? ReverseBits(0xFF) : byte;
      EXPECT_EQ(EncodeLineByte(ExpandLineByte(byte)), expected) << b;
    }
  }
}

TEST(G711, CurrentLawStartsAsALaw) { EXPECT_EQ(CurrentLaw, &ALawRecord); }

}  // namespace
}  // namespace morvane
