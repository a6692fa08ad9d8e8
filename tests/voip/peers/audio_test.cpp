// ctest-labels: sipline sippeers voip
// The peers' audio helpers: a WAV file comes back as it was written, the
// reader takes only what a hostile or half-written file really holds, and
// the detectors find the digits, the tone and the cadence they are meant
// to (and not another tone), also after a G.711 round trip.
#include <gtest/gtest.h>

#include "tests/voip/peers/audio.h"
#include "tests/voip/peers/peer_process.h"

namespace morvane::peers {
namespace {

// Builds WAV images byte by byte in memory and feeds them to the decoder, then runs synthetic
// digits, tones and silence through the detectors. The builders nest: a format body goes into a
// chunk, and chunks go into a RIFF image, with lengths and order left to the caller so that a test
// can make them wrong. Expected values are written out by hand or are the very input that was
// generated, and the tests share no state beyond one constant sample body.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Appends the low byte first, as RIFF stores its numbers: 8000 is 0x1F40 and becomes 40 1F 00 00.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A chunk as it stands in the file: id, the declared length, the bytes.
std::vector<uint8_t> Chunk(const std::string& id, const std::vector<uint8_t>& body, uint32_t declared) {
  // The declared length is written unchecked, so it may differ from the body. No pad byte is added
  // after an odd body either; a caller who wants one puts it in the body and declares one byte
  // less.
  std::vector<uint8_t> c = Bytes(id);
  Put32(c, declared);
  c.insert(c.end(), body.begin(), body.end());
  return c;
}
std::vector<uint8_t> Chunk(const std::string& id, const std::vector<uint8_t>& body) {
  return Chunk(id, body, uint32_t(body.size()));
}

// A fmt body: format, channels, rate, bits.
std::vector<uint8_t> Format(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  // The body is always 16 bytes, also for format 0xFFFE, which gets no extension fields.
  std::vector<uint8_t> f = {uint8_t(format), uint8_t(format >> 8), uint8_t(channels), uint8_t(channels >> 8)};
  Put32(f, rate);
  // Bytes per second, then bytes per frame: 8000 Hz, one channel and 16 bits give 16000 and 2.
  Put32(f, rate * channels * bits / 8);
  f.push_back(uint8_t(channels * bits / 8));
  f.push_back(0);
  f.push_back(uint8_t(bits));
  f.push_back(0);
  return f;
}

// Chunks are joined exactly as given, with no padding or reordering, so a misplaced or truncated
// chunk reaches the decoder intact.
std::vector<uint8_t> Riff(const std::vector<std::vector<uint8_t>>& chunks) {
  std::vector<uint8_t> v = Bytes("RIFF");
  Put32(v, 0);  // readers here do not trust it, nor must ours
  for (const char c : std::string("WAVE")) v.push_back(uint8_t(c));
  for (const auto& c : chunks) v.insert(v.end(), c.begin(), c.end());
  return v;
}

const std::vector<uint8_t> kFourSamples = {1, 0, 2, 0, 3, 0, 0xFF, 0xFF};  // 1, 2, 3, -1

TEST(WavTest, WrittenFileReadsBackTheSameAudio) {
  // Used only for its scratch directory; no program is started here.
  PeerProcess scratch("wav");
  Wav wav{8000, Digits("159D")};
  // Both ends of the 16-bit range, where a sign or clamping mistake would show.
  wav.samples.push_back(-32768);
  wav.samples.push_back(32767);
  ASSERT_TRUE(WriteWav(scratch.Path("digits.wav"), wav));
  const std::optional<Wav> back = ReadWav(scratch.Path("digits.wav"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rate, 8000u);
  EXPECT_EQ(back->samples, wav.samples);
  EXPECT_FALSE(ReadWav(scratch.Path("missing.wav")));
}

struct WavCase {
  const char* what;
  std::vector<uint8_t> file;
  std::optional<std::vector<int16_t>> samples;  // nothing: not readable
};

TEST(WavTest, HostileAndHalfWrittenFiles) {
  const std::vector<uint8_t> fmt = Chunk("fmt ", Format(1, 1, 8000, 16));
  std::vector<uint8_t> stereo;
  // Interleaved frames (1, 101), (2, 102), (3, 103): a reader that mixed the channels or took
  // every sample could not return 1, 2, 3.
  for (int16_t i = 1; i <= 3; ++i) stereo.insert(stereo.end(), {uint8_t(i), 0, uint8_t(100 + i), 0});
  // Refused files come first, readable ones after. Among the latter, a length beyond the end
  // counts only for the bytes present (0xFFFFFFFF over eight bytes still gives four samples), and
  // five data bytes give two samples, the odd byte being dropped.
  const std::vector<WavCase> cases = {
      {"empty", {}, std::nullopt},
      {"RIFF alone", Bytes("RIFF"), std::nullopt},
      {"not WAVE", Bytes("RIFF\x04\0\0\0AVI "), std::nullopt},
      {"no chunks", Riff({}), std::nullopt},
      {"fmt only", Riff({fmt}), std::nullopt},
      {"data before fmt", Riff({Chunk("data", kFourSamples), fmt}), std::nullopt},
      {"fmt too short", Riff({Chunk("fmt ", {1, 0, 1, 0}), Chunk("data", kFourSamples)}), std::nullopt},
      {"float samples", Riff({Chunk("fmt ", Format(3, 1, 8000, 32)), Chunk("data", kFourSamples)}), std::nullopt},
      {"8-bit samples", Riff({Chunk("fmt ", Format(1, 1, 8000, 8)), Chunk("data", kFourSamples)}), std::nullopt},
      {"no channels", Riff({Chunk("fmt ", Format(1, 0, 8000, 16)), Chunk("data", kFourSamples)}), std::nullopt},
      {"rate 0", Riff({Chunk("fmt ", Format(1, 1, 0, 16)), Chunk("data", kFourSamples)}), std::nullopt},
      {"fmt longer than the file", Riff({Chunk("fmt ", Format(1, 1, 8000, 16), 0xFFFFFFF0u)}), std::nullopt},
      {"odd chunk at the very end", Riff({fmt, Chunk("LIST", {1})}), std::nullopt},
      {"plain", Riff({fmt, Chunk("data", kFourSamples)}), std::vector<int16_t>{1, 2, 3, -1}},
      {"odd LIST chunk padded before data", Riff({fmt, Chunk("LIST", {7, 7, 7, 0}, 3), Chunk("data", kFourSamples)}),
       std::vector<int16_t>{1, 2, 3, -1}},
      {"data not yet closed (length 0xFFFFFFFF)", Riff({fmt, Chunk("data", kFourSamples, 0xFFFFFFFFu)}),
       std::vector<int16_t>{1, 2, 3, -1}},
      {"half a sample at the end", Riff({fmt, Chunk("data", {1, 0, 2, 0, 3}, 5)}), std::vector<int16_t>{1, 2}},
      {"stereo: the first channel", Riff({Chunk("fmt ", Format(1, 2, 8000, 16)), Chunk("data", stereo)}),
       std::vector<int16_t>{1, 2, 3}},
      {"extensible format", Riff({Chunk("fmt ", Format(0xFFFE, 1, 16000, 16)), Chunk("data", kFourSamples)}),
       std::vector<int16_t>{1, 2, 3, -1}},
  };
  for (const WavCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size copy, so that the sanitizers see any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.file.size() + 1]);
    std::copy(c.file.begin(), c.file.end(), exact.get());
    const std::optional<Wav> wav = DecodeWav(exact.get(), c.file.size());
    // Must stop the test on a mismatch, since the comparison below dereferences the expected
    // samples whenever the decoder returned audio.
    ASSERT_EQ(wav.has_value(), c.samples.has_value());
    if (wav) {
      EXPECT_EQ(wav->samples, *c.samples);
    }
  }
}

TEST(AudioTest, DigitsAreFoundAlsoAfterG711) {
  // The first two strings together cover all sixteen DTMF digits; the last is a digit on its own.
  for (const std::string digits : {"0123456789", "*#ABCD", "5"}) {
    SCOPED_TRACE(digits);
    const std::vector<int16_t> linear = Digits(digits);
    EXPECT_EQ(DetectDigits(linear), digits);
    std::vector<int16_t> alaw(linear.size()), ulaw(linear.size());
    for (size_t i = 0; i < linear.size(); ++i) {
      // Encoding and decoding at once leaves just the quantisation error of each law, which the
      // receiver has to tolerate.
      alaw[i] = alaw_to_linear(linear_to_alaw(linear[i]));
      ulaw[i] = ulaw_to_linear(linear_to_ulaw(linear[i]));
    }
    EXPECT_EQ(DetectDigits(alaw), digits);
    EXPECT_EQ(DetectDigits(ulaw), digits);
  }
  // A DTMF digit is a pair of frequencies, so neither a single tone nor silence may yield one.
  EXPECT_EQ(DetectDigits(Tone(1000, 500)), "");
  EXPECT_EQ(DetectDigits(Silence(500)), "");
}

TEST(AudioTest, ToneAndItsCadenceAreMeasuredAndOtherTonesAreNot) {
  // Every length is a multiple of the detector's 20 ms block, so no block straddles an edge and
  // the spans come out exact: 500 ms is 25 blocks, 1000 ms is 50.
  std::vector<int16_t> ringing = Silence(500);
  Append(ringing, Tone(426, 1000));
  Append(ringing, Silence(3000));
  Append(ringing, Tone(426, 1000, 1000));  // a quiet one counts too
  EXPECT_EQ(Cadence(ringing, 426),
            (std::vector<ToneSpan>{{false, 500}, {true, 1000}, {false, 3000}, {true, 1000}}));
  // These blocks are loud enough, but their power is at 426 Hz, so the share at 1000 Hz stays too
  // small.
  EXPECT_EQ(ToneMs(ringing, 1000), 0);
  EXPECT_EQ(ToneMs(Tone(1000, 400), 1000), 400);
  // A sine's mean power is half its squared amplitude: 30 gives 450, under the threshold of 5000,
  // while the quiet tone of 1000 above gives 500000.
  EXPECT_EQ(ToneMs(Tone(1000, 400, 30), 1000), 0);  // below the floor
  EXPECT_EQ(ToneMs(Digits("1"), 1000), 0);           // two tones, neither 1 kHz
}

}  // namespace
}  // namespace morvane::peers
