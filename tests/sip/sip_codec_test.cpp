// ctest-labels: rtp voip
// The codec bridge: every row carries a 1 kHz tone through its encoder and
// decoder at the right level, libavcodec decodes what our G.726, GSM and
// G.729 encoders send (which pins the packing, the level and the GSM
// signature), and the payload details of the table's rows hold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "morvane/sip/sip_codec.h"
#include "tests/sip/sip_env.h"

namespace morvane {
namespace {

using sip_test::SipTest;

constexpr double kPi = 3.14159265358979323846;
// -10 dBm0: 0 dBm0 is a sine of peak 22,706 in 16-bit linear PCM.
constexpr double kToneAmplitude = 22706.0 * 0.316227766;

// Sample i is amplitude * sin(2 * pi * frequency * i / 8000), rounded. At 1 kHz the wave repeats
// after 8 samples: 0, 5077, 7180, 5077, 0 and the same negated. The phase starts at zero on each
// call, so two calls with equal arguments give equal samples and a test may call this again for
// its reference.
std::vector<int16_t> Tone(size_t count, double frequency = 1000.0, double amplitude = kToneAmplitude) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * kPi * frequency * double(i) / 8000.0)));
  return out;
}

// Mean square of the samples from `from` to the end, in dB over one squared step; the default tone
// gives about 74.1 dB. The added 1e-9 keeps the logarithm finite, so pure silence reads -90 dB.
// `from` must be below the size: an equal value divides zero by zero, and a larger one wraps the
// unsigned difference.
double RmsDb(const std::vector<int16_t>& s, size_t from) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += double(s[i]) * s[i];
  return 10 * std::log10(sum / double(s.size() - from) + 1e-9);
}

// The share of the signal's power at `frequency` (Goertzel over the tail).
double ToneShare(const std::vector<int16_t>& s, size_t from, double frequency = 1000.0) {
  size_t n = s.size() - from;
  // For 1000 Hz at 8000 samples per second this is 2 * cos(pi / 4), about 1.414.
  double coeff = 2 * std::cos(2 * kPi * frequency / 8000.0);
  double q1 = 0, q2 = 0, total = 0;
  for (size_t i = from; i < s.size(); ++i) {
    double q0 = coeff * q1 - q2 + s[i];
    q2 = q1;
    q1 = q0;
    total += double(s[i]) * s[i];
  }
  double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
  // A pure sine of amplitude A over n samples has power (A * n / 2)^2 at its frequency and total
  // A^2 * n / 2, so the quotient comes to 1. Noise or harmonics raise only the total and pull it
  // down. A silent tail reports 0 instead of dividing zero by zero.
  return total == 0 ? 0 : 2 * power / (double(n) * total);
}

// One entry per encoder call, in sending order. An entry is empty when its call wrote no bytes, so
// entries still line up with packet times.
struct Packets {
  std::vector<std::vector<uint8_t>> payloads;
};

// Feeds the encoder one packet's worth at a time as the RTP sender does:
// what a call leaves unconsumed (a comfort-noise frame ends a packet) waits
// for the next one.
Packets Encode(uint32_t payloadType, const std::vector<int16_t>& pcm, const char* fmtp = nullptr) {
  CodecEncoder encoder;
  CodecEncoderInit(&encoder);
  CodecSetupEncoder(&encoder, payloadType, fmtp, fmtp ? std::strlen(fmtp) : 0);
  Packets out;
  // Read after the setup call, which is given the payload type. A tail of `pcm` shorter than one
  // packet is never encoded: 1000 samples at 160 per packet give 6 packets and drop 40.
  size_t frame = encoder.samplesPerFrame;
  std::vector<int16_t> waiting;
  for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
    waiting.insert(waiting.end(), pcm.begin() + long(at), pcm.begin() + long(at + frame));
    uint8_t buffer[400];
    CodecBytes bytes{buffer, sizeof buffer};
    // `count` goes in as the samples offered and comes back as the samples consumed;
    // `bytes.length` likewise turns from capacity into bytes written. `waiting` holds at least one
    // packet's worth here, because a full one was just appended to whatever was left over.
    CodecSamples samples{waiting.data(), frame};
    encoder.encode(&encoder, &bytes, &samples);
    // An encoder that consumes nothing would leave `waiting` growing and offer the same samples
    // again and again.
    EXPECT_NE(samples.count, 0u) << "payload type " << payloadType;
    waiting.erase(waiting.begin(), waiting.begin() + long(samples.count));
    out.payloads.emplace_back(buffer, buffer + bytes.length);
  }
  CodecReleaseEncoder(&encoder);
  return out;
}

// One decoder takes the packets in order, since predictive codecs carry state from one packet into
// the next. Two calls start from fresh decoders, so their outputs can be compared sample by
// sample.
std::vector<int16_t> Decode(uint32_t payloadType, const Packets& packets) {
  CodecDecoder decoder;
  CodecDecoderInit(&decoder);
  CodecSetupDecoder(&decoder, payloadType);
  std::vector<int16_t> out;
  for (const auto& p : packets.payloads) {
    int16_t pcm[320];
    CodecSamples samples{pcm, 320};
    decoder.decode(&decoder, &samples, p.data(), p.size());
    out.insert(out.end(), pcm, pcm + samples.count);
  }
  CodecReleaseDecoder(&decoder);
  return out;
}

// The packet size follows from the bit rate: G.726 at 2 bits per sample gives 160 * 2 / 8 = 40
// bytes for 20 ms. The tolerance applies to the level difference between input and output.
struct ToneCase {
  uint32_t payloadType;
  double toleranceDb;
  size_t bytesPerPacket;
};

class CodecToneTest : public SipTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(CodecToneTest, ToneComesBackAtItsLevelAndFrequency) {
  ToneCase c = GetParam();
  // 8160 samples are 51 packets of 160 or 34 packets of 240, so neither 20 ms nor 30 ms packets
  // leave a remainder.
  std::vector<int16_t> in = Tone(8160);
  Packets packets = Encode(c.payloadType, in);
  ASSERT_FALSE(packets.payloads.empty());
  for (const auto& p : packets.payloads) ASSERT_EQ(p.size(), c.bytesPerPacket);
  std::vector<int16_t> out = Decode(c.payloadType, packets);
  // Up to 480 samples, or 60 ms, may be missing at the end.
  ASSERT_GE(out.size(), 7680u);
  double expected = RmsDb(in, 0);
  // The first 2000 output samples, 250 ms, are left out so that codec delay and adaptation at the
  // start do not weigh on the level.
  EXPECT_NEAR(RmsDb(out, 2000), expected, c.toleranceDb);
  EXPECT_GT(ToneShare(out, 2000), 0.9);
}

// Types 98, 99, 100 and 102 are G.726 at 2, 3, 4 and 5 bits per sample, hence 40 to 100 bytes.
// Type 18 packs two 10-byte frames, while 3 and 4 carry one frame. The codecs that model speech
// rather than follow the waveform get 3 dB instead of 1 dB.
INSTANTIATE_TEST_SUITE_P(EveryCodec, CodecToneTest,
                         ::testing::Values(ToneCase{0, 1.0, 160}, ToneCase{8, 1.0, 160}, ToneCase{98, 1.0, 40},
                                           ToneCase{99, 1.0, 60}, ToneCase{100, 1.0, 80},
                                           ToneCase{102, 1.0, 100}, ToneCase{3, 3.0, 33}, ToneCase{18, 3.0, 20},
                                           ToneCase{4, 3.0, 24}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

// libavcodec as the independent decoder of our payloads.
std::vector<int16_t> AvDecode(AVCodecID id, const Packets& packets, int bitsPerSample) {
  const AVCodec* codec = avcodec_find_decoder(id);
  // The empty result makes the caller's check on the sample count fail, so a libavcodec built
  // without this decoder does not pass unnoticed.
  if (codec == nullptr) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (bitsPerSample != 0) {
    // Raw G.726 carries no header, so the code width has to be told before the codec is opened; 3
    // bits mean 24,000 bit/s. Zero marks formats that need no such hint.
    ctx->bits_per_coded_sample = bitsPerSample;
    ctx->bit_rate = int64_t(bitsPerSample) * 8000;
  }
  std::vector<int16_t> out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& p : packets.payloads) {
      // The payload is copied into a packet libavcodec allocates, because its decoders may read a
      // little past the data and av_new_packet adds the padding they require.
      av_new_packet(packet, int(p.size()));
      std::memcpy(packet->data, p.data(), p.size());
      if (avcodec_send_packet(ctx, packet) == 0) {
        // One packet can give no frame or several, so frames are taken until the decoder asks for
        // more input. The decoder is not drained after the last packet; samples it still holds are
        // missing from the result.
        while (avcodec_receive_frame(ctx, frame) == 0) {
          // With one channel, packed and planar layouts are the same: all samples lie in data[0].
          // Float output is scaled so that 0.25 becomes 8192.
          if (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P) {
            auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
            out.insert(out.end(), s, s + frame->nb_samples);
          } else if (frame->format == AV_SAMPLE_FMT_FLT || frame->format == AV_SAMPLE_FMT_FLTP) {
            auto* s = reinterpret_cast<const float*>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; ++i) out.push_back(int16_t(std::lround(s[i] * 32768.0f)));
          }
          av_frame_unref(frame);
        }
      }
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  avcodec_free_context(&ctx);
  return out;
}

struct CrossCase {
  uint32_t payloadType;
  AVCodecID id;
  int bitsPerSample;
  double toleranceDb;
};

class CodecCrossDecodeTest : public SipTest, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CodecCrossDecodeTest, LibavcodecHearsOurTone) {
  CrossCase c = GetParam();
  std::vector<int16_t> in = Tone(8000);
  std::vector<int16_t> out = AvDecode(c.id, Encode(c.payloadType, in), c.bitsPerSample);
  ASSERT_GE(out.size(), 7000u) << "libavcodec decoded too little";
  EXPECT_NEAR(RmsDb(out, 2000), RmsDb(in, 0), c.toleranceDb);
  EXPECT_GT(ToneShare(out, 2000), 0.9);
}

INSTANTIATE_TEST_SUITE_P(Peers, CodecCrossDecodeTest,
                         ::testing::Values(CrossCase{98, AV_CODEC_ID_ADPCM_G726LE, 2, 1.0},
                                           CrossCase{99, AV_CODEC_ID_ADPCM_G726LE, 3, 1.0},
                                           CrossCase{100, AV_CODEC_ID_ADPCM_G726LE, 4, 1.0},
                                           // At 40 kbit/s libavcodec and spandsp disagree by about 4 dB in both
                                           // directions (each hears its own tone at the right
                                           // level); the tone itself pins the packing.
                                           CrossCase{102, AV_CODEC_ID_ADPCM_G726LE, 5, 5.0},
                                           CrossCase{3, AV_CODEC_ID_GSM, 0, 3.0},
                                           CrossCase{18, AV_CODEC_ID_G729, 0, 3.0}),
                         [](const auto& info) { return "pt" + std::to_string(info.param.payloadType); });

// ---- Table and lookups ----

TEST(CodecTableTest, LookupsFollowTheTable) {
  // CodecFind gives a row even for an unknown type, one whose number is 65535, where CodecFindRow
  // gives null. Type 2 shares the row of 100. The value 1 << 20 has zero in its low 16 bits, so a
  // lookup that narrowed it too early would wrongly find type 0.
  struct Case {
    uint32_t payloadType;
    uint16_t found;  // CodecFind's row
    bool hasRow;     // CodecFindRow
  } cases[] = {{0, 0, true},      {3, 3, true},        {4, 4, true},    {8, 8, true},      {18, 18, true},
               {98, 98, true},    {99, 99, true},      {100, 100, true}, {102, 102, true}, {101, 101, true},
               {2, 100, true},    {77, 65535, false},  {65535, 65535, false}, {1u << 20, 65535, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CodecFind(c.payloadType)->payloadType, c.found) << c.payloadType;
    EXPECT_EQ(CodecFindRow(c.payloadType) != nullptr, c.hasRow) << c.payloadType;
  }
  const uint16_t order[] = {0, 3, 4, 8, 18, 98, 99, 100, 102, 101};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(CodecRowByIndex(i)->payloadType, order[i]);
  // Ten rows exist, so index 10 is the first one past the end.
  EXPECT_EQ(CodecRowByIndex(10), nullptr);
  EXPECT_STREQ(CodecFind(101)->offerFmtp, "0-15");
  EXPECT_EQ(CodecFind(101)->offerFmtpLength, 4u);
}

TEST(CodecTableTest, VoiceActivityRule) {
  // Only the exact text switches the option off: a trailing space or a cut "annexb=n" leaves it
  // on. The parameter belongs to its codec, annexb to 18 and annexa to 4. Type 3 stays on and type
  // 0 stays off whatever the text says.
  struct Case {
    uint32_t payloadType;
    const char* fmtp;
    int expected;
  } cases[] = {{18, nullptr, 1},      {18, "annexb=no", 0}, {18, "annexb=yes", 1}, {18, "annexb=no ", 1},
               {18, "annexb=n", 1},   {4, "annexa=no", 0},  {4, "annexb=no", 1},   {4, nullptr, 1},
               {3, nullptr, 1},       {3, "annexb=no", 1},  {0, nullptr, 0},       {0, "annexb=no", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(CodecVoiceActivity(CodecFind(c.payloadType), c.fmtp, c.fmtp ? std::strlen(c.fmtp) : 0), c.expected)
        << c.payloadType << " " << (c.fmtp ? c.fmtp : "(none)");
}

// ---- Edge cases of the rows ----

class CodecEdgeTest : public SipTest {};

// Counts the kit's decode calls of one instance.
int g_decodeCalls = 0;
std::vector<size_t> g_consumed;
const platform::CodecFunctions* g_realKit = nullptr;
// Stands in for the kit's decode: it forwards to the real function and then notes how many bytes
// that call took. Spy must have set g_realKit first.
int CountingDecode(void* h, const platform::CodecBits* in, platform::CodecPcm* out, size_t* consumed,
                   size_t* produced) {
  ++g_decodeCalls;
  int status = g_realKit->decode(h, in, out, consumed, produced);
  g_consumed.push_back(*consumed);
  return status;
}

// Copies the function table and swaps one entry in the copy, so other decoders keep the unchanged
// table. The decoder must have an instance, and `spy` must live until the decoder is released,
// because the instance points at it from here on. The counters are global, so spy on one decoder
// at a time.
void Spy(CodecDecoder* decoder, platform::CodecFunctions* spy) {
  g_realKit = decoder->instance->functions;
  *spy = *g_realKit;
  spy->decode = CountingDecode;
  decoder->instance->functions = spy;
  g_decodeCalls = 0;
  g_consumed.clear();
}

TEST_F(CodecEdgeTest, G711PacketDecodesInTwoKitCallsOf80Bytes) {
  for (uint32_t pt : {0u, 8u}) {
    CodecDecoder decoder;
    CodecDecoderInit(&decoder);
    CodecSetupDecoder(&decoder, pt);
    ASSERT_NE(decoder.instance, nullptr);
    platform::CodecFunctions spy;
    Spy(&decoder, &spy);
    std::vector<uint8_t> payload = Encode(pt, Tone(160)).payloads.at(0);
    int16_t pcm[320];
    CodecSamples samples{pcm, 320};
    decoder.decode(&decoder, &samples, payload.data(), payload.size());
    EXPECT_EQ(samples.count, 160u);
    // 160 bytes are 20 ms of G.711, handed over in two 10 ms pieces.
    EXPECT_EQ(g_decodeCalls, 2);
    EXPECT_EQ(g_consumed, (std::vector<size_t>{80, 80}));
    CodecReleaseDecoder(&decoder);
  }
}

TEST_F(CodecEdgeTest, G729TwoSpeechFramesAndAComfortNoiseFrame) {
  std::vector<uint8_t> payload = Encode(18, Tone(160)).payloads.at(0);
  ASSERT_EQ(payload.size(), 20u);
  payload.push_back(0x2A);  // a 2-byte comfort-noise frame
  payload.push_back(0x40);
  CodecDecoder decoder;
  CodecDecoderInit(&decoder);
  CodecSetupDecoder(&decoder, 18);
  platform::CodecFunctions spy;
  Spy(&decoder, &spy);
  int16_t pcm[320];
  CodecSamples samples{pcm, 320};
  decoder.decode(&decoder, &samples, payload.data(), payload.size());
  // The 22 bytes split into 10 + 10 + 2, and the short comfort-noise frame fills 80 samples just
  // as a speech frame does: 3 * 80 = 240.
  EXPECT_EQ(samples.count, 240u);
  EXPECT_EQ(g_consumed, (std::vector<size_t>{10, 10, 2}));
  CodecReleaseDecoder(&decoder);
}

TEST_F(CodecEdgeTest, G729VoiceActivityFollowsTheRemoteFmtp) {
  // Silence: with the option on the encoder sends comfort noise or nothing;
  // with "annexb=no" every 20 ms packet has two full speech frames.
  std::vector<int16_t> quiet(160 * 50, 0);
  Packets on = Encode(18, quiet, nullptr);
  Packets off = Encode(18, quiet, "annexb=no");
  size_t shortOn = 0;
  for (const auto& p : on.payloads) shortOn += p.size() < 20 ? 1 : 0;
  // One second of silence makes 50 packets; more than 10 of them must be shorter than two full
  // frames.
  EXPECT_GT(shortOn, 10u);
  for (const auto& p : off.payloads) EXPECT_EQ(p.size(), 20u);
}

TEST_F(CodecEdgeTest, GsmSignatureNibble) {
  Packets packets = Encode(3, Tone(1600));
  for (const auto& p : packets.payloads) EXPECT_EQ(p.at(0) >> 4, 0xD);
  // A frame with 0 in the signature nibble decodes as the same frame with
  // 0xD there (libgsm itself refuses frames without the signature).
  Packets cleared = packets;
  // Clears the high four bits of the first byte and keeps the low four, which are frame data.
  for (auto& p : cleared.payloads) p[0] &= 0x0F;
  std::vector<int16_t> a = Decode(3, packets);
  std::vector<int16_t> b = Decode(3, cleared);
  ASSERT_EQ(a.size(), 1600u);
  EXPECT_EQ(a, b);
  // Equality alone would also hold if both runs decoded to silence, so the level is checked as
  // well, past the first two frames.
  EXPECT_GT(RmsDb(b, 320), RmsDb(Tone(1600), 0) - 3.0);
}

TEST_F(CodecEdgeTest, PayloadType2DecodesAsG726At32k) {
  std::vector<int16_t> in = Tone(8000);
  std::vector<int16_t> viaTwo = Decode(2, Encode(100, in));
  EXPECT_EQ(viaTwo, Decode(100, Encode(100, in)));
  EXPECT_NEAR(RmsDb(viaTwo, 2000), RmsDb(in, 0), 1.0);
}

TEST_F(CodecEdgeTest, UnknownPayloadTypePlaysSilence) {
  // 77 has no row at all; 101 has a row but no kit decoder behind it. Both must end without an
  // instance.
  for (uint32_t pt : {77u, 101u}) {
    CodecDecoder decoder;
    CodecDecoderInit(&decoder);
    CodecSetupDecoder(&decoder, pt);
    EXPECT_EQ(decoder.instance, nullptr);
    int16_t pcm[320];
    // A nonzero fill proves that the zeros below were written by the decoder.
    std::fill(std::begin(pcm), std::end(pcm), int16_t(99));
    uint8_t payload[160] = {1, 2, 3};
    CodecSamples samples{pcm, 320};
    decoder.decode(&decoder, &samples, payload, sizeof payload);
    ASSERT_EQ(samples.count, 160u);
    for (size_t i = 0; i < 160; ++i) ASSERT_EQ(pcm[i], 0);
    CodecReleaseDecoder(&decoder);
  }
}

TEST_F(CodecEdgeTest, LostFramesAreConcealedFromTheHistory) {
  // G.726 conceals from the G.711 Appendix I history: a lost frame after a
  // tone continues the tone; the codecs with their own concealment give a
  // frame too.
  for (uint32_t pt : {98u, 100u, 0u, 3u, 18u, 4u}) {
    CodecDecoder decoder;
    CodecDecoderInit(&decoder);
    CodecSetupDecoder(&decoder, pt);
    // 2400 samples are 15 packets of 160 or 10 of 240; decoding them builds the history that
    // concealment draws on.
    Packets packets = Encode(pt, Tone(2400));
    int16_t pcm[320];
    for (const auto& p : packets.payloads) {
      CodecSamples samples{pcm, 320};
      decoder.decode(&decoder, &samples, p.data(), p.size());
    }
    CodecSamples lost{pcm, 320};
    // A null payload of length 0 is how a lost frame is reported to the decoder.
    decoder.decode(&decoder, &lost, nullptr, 0);
    EXPECT_GE(lost.count, 80u) << pt;
    std::vector<int16_t> concealed(pcm, pcm + lost.count);
    EXPECT_GT(RmsDb(concealed, 0), RmsDb(Tone(160), 0) - 10.0) << pt;
    CodecReleaseDecoder(&decoder);
  }
}

// Hostile payloads: never more samples than the room given, no crash.
TEST_F(CodecEdgeTest, HostilePayloadsStayInsideTheBuffer) {
  std::vector<uint8_t> noise(400);
  // Repeatable filler: since 37 is odd, the bytes run through all 256 values before they repeat,
  // starting 11, 48, 85.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
  struct Case {
    const char* what;
    size_t length;
    // Overwrites the first payload byte. Its low two bits give the frame kind in G.723.1: 1
    // announces a 20-byte frame, of which the last case supplies only 10 bytes.
    uint8_t first;
  } cases[] = {{"one byte", 1, 0x00},        {"G.723 comfort noise bits", 4, 0x02},
               {"G.723 untransmitted", 1, 0x03}, {"odd length", 21, 0x55},
               {"larger than any frame", 400, 0xFF}, {"G.723 5.3k frame cut", 10, 0x01}};
  for (uint32_t pt : {0u, 8u, 3u, 4u, 18u, 98u, 99u, 100u, 102u, 2u, 101u, 77u}) {
    for (const Case& c : cases) {
      CodecDecoder decoder;
      CodecDecoderInit(&decoder);
      CodecSetupDecoder(&decoder, pt);
      std::vector<uint8_t> payload(noise.begin(), noise.begin() + long(c.length));
      payload[0] = c.first;
      // The last 16 samples are a guard behind the 320 the decoder is told about. 400 bytes of
      // G.711 would make 400 samples, and of 2-bit G.726 1600, so a missing limit would overwrite
      // the pattern.
      std::vector<int16_t> pcm(320 + 16, int16_t(0x5A5A));
      CodecSamples samples{pcm.data(), 320};
      decoder.decode(&decoder, &samples, payload.data(), payload.size());
      EXPECT_LE(samples.count, 320u) << pt << " " << c.what;
      for (size_t i = 320; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], int16_t(0x5A5A)) << pt << " " << c.what;
      CodecReleaseDecoder(&decoder);
    }
  }
}

}  // namespace
}  // namespace morvane
