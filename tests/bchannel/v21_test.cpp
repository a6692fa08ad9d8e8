// ctest-labels: faxmodem channel
// V.21 channel 2 both ways against spandsp's FSK modem and HDLC: frames with
// good CRC, the sender's timing in samples, carrier reported only after
// three flags and lost 4 ms after the signal falls, and no frame from a
// minute of noise or fax and DTMF tones.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "morvane/bchannel/faxstream.h"
#include "morvane/bchannel/v21.h"
#include "tests/bchannel/fax_line.h"
#include "tests/bchannel/line_audio.h"
#include "tests/bchannel/spandsp_digits.h"

namespace morvane {
namespace {

using testing_support::DriverHeapTest;
using testing_support::Impair;
using testing_support::Law;
using testing_support::LawScope;
using testing_support::LineImpairment;
using testing_support::LineToPeer;
using testing_support::PeerToLine;
using testing_support::RecordOf;

using Frame = std::vector<uint8_t>;

// The sample is the harness's position when the callback ran, which is the start of the block
// being processed. It is therefore only as fine as the block size: with 160-sample blocks, an
// event caused by sample 1300 is recorded as 1280.
struct Event {
  uint16_t event;
  size_t sample;
};

// The callbacks are static and get the fixture back through the owner pointer. Everything they
// collect stays in the fixture until a test clears it, so a test that loops over cases must reset
// events_, frames_ and nextFrame_ itself.
class V21Test : public DriverHeapTest {
 protected:
  static void Record(void* owner, uint16_t event, uint32_t) {
    auto* self = static_cast<V21Test*>(owner);
    self->events_.push_back({event, self->position_});
  }
  static void TakeFrame(void* owner, const uint8_t* frame, uint32_t length, bool bad) {
    auto* self = static_cast<V21Test*>(owner);
    if (bad) {
      ++self->badFrames_;
    } else {
      // A good frame arrives with its two check octets still at the end. They are dropped here so
      // that the result compares equal to the frame as it was given to the sender.
      self->frames_.emplace_back(frame, frame + length - 2);
    }
  }
  static uint32_t NextFrame(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* self = static_cast<V21Test*>(owner);
    // Returning 0 tells the encoder that there is nothing more to send. The index stays at the end
    // afterwards, so sending again needs nextFrame_ set back to 0.
    if (self->nextFrame_ == self->toSend_.size()) return 0;
    const Frame& f = self->toSend_[self->nextFrame_++];
    std::copy(f.begin(), f.end(), buffer);
    *length = static_cast<uint32_t>(f.size());
    return 1;
  }

  // Our sender's line bytes for the frames, in pieces of 160 samples.
  std::vector<uint8_t> SendFrames(uint32_t opening, uint32_t trailer) {
    RefPtr<HdlcEncoderStream> hdlc(new (MORVANE_HERE) HdlcEncoderStream(opening, 2, &V21Test::NextFrame, this));
    RefPtr<V21Channel> sender(new (MORVANE_HERE) V21Channel(hdlc.get(), trailer, &V21Test::Record, this));
    std::vector<uint8_t> line;
    uint8_t block[160];
    // The loop ends on the last recorded event, so events_ must be empty on entry: a
    // kStreamComplete left from an earlier run would end it before the first block is read.
    for (position_ = 0; events_.empty() || events_.back().event != kStreamComplete; position_ += 160) {
      EXPECT_EQ(sender->ReadData(block, 160), 160u);
      line.insert(line.end(), block, block + 160);
      // Stops a sender that never reports completion after a minute of line bytes, so that the
      // test fails on its result instead of hanging.
      if (line.size() > 8000 * 60) break;
    }
    return line;
  }

  // Our receiver over the line bytes; frames and events are collected.
  void Receive(const std::vector<uint8_t>& line, size_t piece = 160) {
    RefPtr<HdlcDecoderStream> hdlc(new (MORVANE_HERE) HdlcDecoderStream(&V21Test::TakeFrame, this));
    RefPtr<V21Channel> receiver(new (MORVANE_HERE) V21Channel(hdlc.get(), &V21Test::Record, this));
    // position_ moves on only after WriteData returns, so events raised inside a call carry the
    // start of that piece. The last piece may be shorter than the others.
    for (position_ = 0; position_ < line.size(); position_ += piece) {
      receiver->WriteData(&line[position_], std::min(piece, line.size() - position_));
    }
  }

  std::vector<Event> events_;
  std::vector<Frame> frames_;
  size_t badFrames_ = 0;
  std::vector<Frame> toSend_;
  size_t nextFrame_ = 0;
  size_t position_ = 0;
};

std::vector<Frame> T30LikeFrames() {
  // The fixed seed makes each call return the same frames, so a test can call this again and still
  // know what to expect.
  std::mt19937 rng(3);
  std::vector<Frame> frames;
  for (size_t length : {3u, 5u, 23u, 64u}) {
    Frame f(length);
    for (uint8_t& b : f) b = static_cast<uint8_t>(rng());
    // The first two octets are overwritten after the random fill, which leaves the generator's
    // sequence, and so the rest of each frame, unaffected. The shortest frame keeps one random
    // octet.
    f[0] = 0xFF;
    f[1] = 0x13;
    frames.push_back(f);
  }
  return frames;
}

// spandsp's V.21 receiver and HDLC over our sender's samples.
std::vector<Frame> SpandspReceives(const std::vector<int16_t>& samples) {
  std::vector<Frame> got;
  // The arguments select the 16-bit CRC, no reports of bad frames, and three flags before framing
  // counts as good. spandsp also reports signal status through this callback, with a negative
  // length, hence the len > 0 test before the octets are copied.
  hdlc_rx_state_t* hdlc = hdlc_rx_init(
      nullptr, false, false, 3,
      [](void* user, const uint8_t* pkt, int len, int ok) {
        if (len > 0 && ok) static_cast<std::vector<Frame>*>(user)->emplace_back(pkt, pkt + len);
      },
      &got);
  fsk_rx_state_t* fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                    [](void* user, int bit) { hdlc_rx_put_bit(static_cast<hdlc_rx_state_t*>(user), bit); },
                                    hdlc);
  fsk_rx(fsk, samples.data(), int(samples.size()));
  fsk_rx_free(fsk);
  hdlc_rx_free(hdlc);
  return got;
}

// spandsp's V.21 sender: `flags` flag octets of preamble, the frames (its
// HDLC sender holds one at a time and asks for the next when it underflows),
// and half a second of silence.
struct SpandspFrameFeed {
  // Each underflow queues one frame, in order. Once the list is used up nothing is queued, and the
  // HDLC sender goes on with flags for as long as bits are asked of it.
  hdlc_tx_state_t* hdlc;
  const std::vector<Frame>* frames;
  size_t next = 0;
  static void Underflow(void* user) {
    auto* feed = static_cast<SpandspFrameFeed*>(user);
    if (feed->next < feed->frames->size()) {
      const Frame& f = (*feed->frames)[feed->next++];
      hdlc_tx_frame(feed->hdlc, f.data(), f.size());
    }
  }
};

std::vector<int16_t> SpandspSends(const std::vector<Frame>& frames, int flags, float dbm0 = -14) {
  // The HDLC sender needs the feed's address as its user pointer, so the feed exists first with a
  // null handle. The handle is filled in before fsk_tx pulls any bits, which is when Underflow
  // needs it.
  SpandspFrameFeed feed{nullptr, &frames};
  feed.hdlc = hdlc_tx_init(nullptr, false, 1, false, &SpandspFrameFeed::Underflow, &feed);
  hdlc_tx_flags(feed.hdlc, flags);
  fsk_tx_state_t* fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2],
                                    [](void* user) { return hdlc_tx_get_bit(static_cast<hdlc_tx_state_t*>(user)); },
                                    feed.hdlc);
  fsk_tx_power(fsk, dbm0);
  size_t bits = size_t(flags) * 8 + 16;
  // Each frame is budgeted three extra octets, for the CRC and a flag, and ten bits per octet,
  // because bit stuffing adds at most one bit in five (9.6 per octet). With 40 flags and the four
  // T30LikeFrames this gives 336 + 60 + 80 + 260 + 670 = 1406 bits, or 37493 samples at 300 bit/s.
  // Too small a budget would cut off the last frame.
  for (const Frame& f : frames) bits += (f.size() + 3) * 10;
  std::vector<int16_t> samples(800, 0);
  std::vector<int16_t> tone(bits * 8000 / 300);
  fsk_tx(fsk, tone.data(), int(tone.size()));
  samples.insert(samples.end(), tone.begin(), tone.end());
  samples.insert(samples.end(), 4000, 0);
  fsk_tx_free(fsk);
  hdlc_tx_free(feed.hdlc);
  return samples;
}

TEST_F(V21Test, OurFramesReachSpandspWithGoodCrc) {
  struct Case {
    Law law;
    LineImpairment line;
  };
  const Case cases[] = {
      {Law::kALaw, {}},
      {Law::kMuLaw, {}},
      {Law::kALaw, {.gainDb = -15, .noiseDbm0 = -50, .carrierHz = 0, .clockPpm = 0, .seed = 5}},
      {Law::kMuLaw, {.gainDb = -6, .noiseDbm0 = -30, .carrierHz = 7, .clockPpm = 100, .seed = 6}},
  };
  for (const Case& c : cases) {
    // The law in force while our code runs must be the one passed to LineToPeer below, or the line
    // bytes would be expanded by the wrong rule.
    LawScope scope(RecordOf(c.law));
    toSend_ = T30LikeFrames();
    // Both resets matter from the second case on: without the first no frame would be sent, and
    // without the second SendFrames would stop at once on the old completion event.
    nextFrame_ = 0;
    events_.clear();
    const std::vector<uint8_t> line = SendFrames(30, 800);
    const std::vector<Frame> got = SpandspReceives(Impair(LineToPeer(line, c.law), c.line));
    EXPECT_EQ(got, toSend_) << int(c.law) << " " << c.line.gainDb;
  }
}

TEST_F(V21Test, SpandspFramesArriveWithCarrierAfterThreeFlags) {
  struct Case {
    Law law;
    float dbm0;
    LineImpairment line;
  };
  const Case cases[] = {
      {Law::kALaw, -14, {}},
      {Law::kMuLaw, -14, {}},
      {Law::kALaw, -40, {.gainDb = 0, .noiseDbm0 = -60, .carrierHz = 0, .clockPpm = 0, .seed = 9}},
      {Law::kMuLaw, -10, {.gainDb = 0, .noiseDbm0 = -30, .carrierHz = -7, .clockPpm = -100, .seed = 8}},
  };
  const std::vector<Frame> frames = T30LikeFrames();
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    frames_.clear();
    const std::vector<int16_t> samples = Impair(SpandspSends(frames, 40, c.dbm0), c.line);
    Receive(PeerToLine(samples, c.law));
    EXPECT_EQ(frames_, frames) << c.dbm0;
    // Exactly two events means that the carrier was reported once and lost once, so a carrier that
    // flickers during the frames fails here too.
    ASSERT_EQ(events_.size(), 2u) << c.dbm0;
    // The recorded sample is a block's start, so 160 is added to compare the block's end. Three
    // flags take 24 * 160 / 6 = 640 samples, so that end may not lie before sample 1440.
    EXPECT_EQ(events_[0].event, kStreamDetected);
    // Three flags are 24 bits of 26.7 samples after the 800 silent ones.
    EXPECT_GE(events_[0].sample + 160, 800u + 24 * 160 / 6) << c.dbm0;
    EXPECT_EQ(events_[1].event, kStreamLost);
    // The tone ends 4000 samples before the end of the recording. The block that reports the loss
    // may start at most 160 samples before or after that point.
    EXPECT_GE(events_[1].sample + 160, samples.size() - 4000) << c.dbm0;
    EXPECT_LE(events_[1].sample, samples.size() - 4000 + 160) << c.dbm0;
  }
}

// Bytes handed to the sender as they are, through a byte source.
struct ByteScript {
  std::vector<uint8_t> bytes;
  bool given = false;
  static uint32_t Source(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* s = static_cast<ByteScript*>(owner);
    // The whole script is handed over in one call and the next call returns 0, which ends the
    // stream.
    if (s->given) return 0;
    s->given = true;
    std::copy(s->bytes.begin(), s->bytes.end(), buffer);
    *length = static_cast<uint32_t>(s->bytes.size());
    return 1;
  }
};

TEST_F(V21Test, CarrierNeedsThreeFlagsInARow) {
  LawScope scope(ALawRecord);
  struct Case {
    std::vector<uint8_t> bytes;
    bool carrier;
  };
  auto flags = [](size_t n) { return std::vector<uint8_t>(n, 0x7E); };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<uint8_t> ones(10, 0xFF);
  // 0x7E is a flag, while 0xFF holds no zero bit and so cannot form one; the ones keep a tone on
  // the line after the flags. The third case has four flags in two pairs, so a count that survived
  // the gap would wrongly report a carrier. The last is a long signal with no flag at all.
  const Case cases[] = {
      {join(flags(2), ones), false},
      {join(flags(3), ones), true},
      {join(join(join(flags(2), ones), flags(2)), ones), false},
      {join(std::vector<uint8_t>(40, 0x55), ones), false},
  };
  for (const Case& c : cases) {
    ByteScript script{c.bytes};
    RefPtr<ByteSourceStream> source(new (MORVANE_HERE) ByteSourceStream(&ByteScript::Source, &script));
    RefPtr<V21Channel> sender(new (MORVANE_HERE) V21Channel(source.get(), 400, nullptr, nullptr));
    // An octet lasts 1280 / 6 = 213.3 samples, rounded up to 214. The 800 samples in front cover
    // the sender's opening silence, and the 800 behind leave room for the trailer of 400.
    std::vector<uint8_t> line(800 + c.bytes.size() * 214 + 800);
    sender->ReadData(line.data(), line.size());
    events_.clear();
    Receive(line);
    bool detected = false;
    // A loss may follow the detection, so all events are searched instead of only the last.
    for (const Event& e : events_) detected |= e.event == kStreamDetected;
    EXPECT_EQ(detected, c.carrier) << c.bytes.size();
  }
}

TEST_F(V21Test, SenderTimingInSamples) {
  LawScope scope(MuLawRecord);  // silence is exactly 0
  for (size_t n : {1u, 2u, 3u, 10u}) {
    ByteScript script{std::vector<uint8_t>(n, 0x7E)};
    RefPtr<ByteSourceStream> source(new (MORVANE_HERE) ByteSourceStream(&ByteScript::Source, &script));
    events_.clear();
    RefPtr<V21Channel> sender(new (MORVANE_HERE) V21Channel(source.get(), 100, &V21Test::Record, this));
    std::vector<uint8_t> line(4800);
    // Reading one sample per call makes position_ the exact sample of each event, which the
    // equalities below depend on.
    for (position_ = 0; position_ < line.size(); ++position_) sender->ReadData(&line[position_], 1);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].event, kStreamStarted);
    EXPECT_EQ(events_[0].sample, 800u);
    // A byte is 8 x 160 / 6 samples: 213 or 214, the rest carried on.
    const size_t tone = (n * 1280 + 5) / 6;
    EXPECT_EQ(events_[1].event, kStreamComplete);
    // The tone length is rounded up to whole samples: 214 for one octet, 427 for two, 640 for
    // three. Completion comes with the last of the 100 trailer samples, so for one octet at 800 +
    // 214 + 99 = 1113.
    EXPECT_EQ(events_[1].sample, 800 + tone + 99) << n;
    for (size_t i = 0; i < 800; ++i) ASSERT_EQ(line[i], EncodeLineByte(0)) << i;
    // Sample 800 itself is not checked, because a sine that starts at phase zero has the same
    // value there as silence.
    EXPECT_NE(line[800 + 1], EncodeLineByte(0));
    for (size_t i = 800 + tone; i < line.size(); ++i) ASSERT_EQ(line[i], EncodeLineByte(0)) << n << " " << i;
  }
}

TEST_F(V21Test, ToneTableIsTheRoundedSine) {
  for (int i = 0; i < 200; ++i) {
    // The period is 160 entries, so the last 40 repeat the first 40. Adding 0.5 before floor
    // rounds negative values to the nearest as well: entry 1 is 196 and entry 159 is -196, where a
    // plain cast of the sum would give -195.
    EXPECT_EQ(V21ToneTable[i], static_cast<int16_t>(std::floor(5000 * std::sin(2 * M_PI * i / 160) + 0.5))) << i;
  }
}

// The receiver's own output, pinned: the octets it hands its stream and the
// samples at which it reports the carrier, over frames at several levels,
// laws, noise, offsets and block sizes. A change of the demodulator's
// arithmetic that moves one decision shows here even
// where the frames still arrive.
struct RawOutput {
  std::vector<uint8_t> bytes;
  std::vector<Event> events;
  size_t position = 0;
  static void Take(void* owner, const uint8_t* block, uint32_t length) {
    auto* out = static_cast<RawOutput*>(owner);
    out->bytes.insert(out->bytes.end(), block, block + length);
  }
  static void Note(void* owner, uint16_t event, uint32_t) {
    auto* out = static_cast<RawOutput*>(owner);
    out->events.push_back({event, out->position});
  }
};

uint64_t Fnv1a(uint64_t h, uint64_t value) {
  // Eight bytes are always mixed in, lowest first, so the digest does not depend on the host's
  // byte order. A single octet also contributes seven zero bytes, so the result differs from plain
  // FNV-1a over the octets.
  for (int k = 0; k < 8; ++k) {
    h ^= (value >> (8 * k)) & 0xFF;
    h *= 0x100000001B3ull;
  }
  return h;
}

TEST_F(V21Test, ReceiverOutputIsPinned) {
  struct Case {
    Law law;
    float dbm0;
    LineImpairment line;
    size_t piece;
    uint64_t digest;
  };
  // Each digest belongs to its whole row. Events are recorded at block starts, so changing only
  // the piece size can change the digest, as can any change in the generated signal or the
  // impairment.
  const Case cases[] = {
      {Law::kALaw, -14, {}, 160, 709114189783696615ull},
      {Law::kMuLaw, -3, {}, 1, 16690410667493747665ull},
      {Law::kALaw, -43, {.gainDb = 0, .noiseDbm0 = -55, .carrierHz = 0, .clockPpm = 0, .seed = 5}, 37, 15397800469207807087ull},
      {Law::kMuLaw, -10, {.gainDb = 0, .noiseDbm0 = -22, .carrierHz = 7, .clockPpm = 100, .seed = 6}, 160, 196783143937092600ull},
      {Law::kALaw, -20, {.gainDb = 0, .noiseDbm0 = -26, .carrierHz = -7, .clockPpm = -100, .seed = 7}, 1024, 3357524126300545180ull},
      {Law::kALaw, 0, {.gainDb = 6, .noiseDbm0 = -10, .carrierHz = 0, .clockPpm = 0, .seed = 8}, 160, 10785083518621844951ull},
  };
  const std::vector<Frame> frames = T30LikeFrames();
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    const std::vector<uint8_t> line = PeerToLine(Impair(SpandspSends(frames, 40, c.dbm0), c.line), c.law);
    RawOutput out;
    // A plain byte sink takes the place of the HDLC decoder, so the digest covers octets that a
    // frame check would hide or reject.
    RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(&RawOutput::Take, &out));
    RefPtr<V21Channel> receiver(new (MORVANE_HERE) V21Channel(sink.get(), &RawOutput::Note, &out));
    for (out.position = 0; out.position < line.size(); out.position += c.piece) {
      receiver->WriteData(&line[out.position], std::min(c.piece, line.size() - out.position));
    }
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : out.bytes) h = Fnv1a(h, b);
    // Events are hashed after all the octets, each as its code and then its sample, so a carrier
    // report that moves to another block changes the digest even if the octets stay the same.
    for (const Event& e : out.events) h = Fnv1a(Fnv1a(h, e.event), e.sample);
    EXPECT_EQ(h, c.digest) << c.dbm0 << " dBm0, " << out.bytes.size() << " octets, " << out.events.size() << " events";
  }
}

TEST_F(V21Test, NoFrameFromAMinuteOfNoiseOrTones) {
  LawScope scope(ALawRecord);
  constexpr size_t kMinute = 60 * 8000;
  struct Case {
    const char* name;
    std::vector<uint8_t> line;
  };
  std::vector<Case> cases;
  for (float dbm0 : {-40.0f, -20.0f, -5.0f}) {
    // The seed follows from the level (40, 20 and 5), so each level gets its own repeatable noise.
    LineImpairment noise{.gainDb = 0, .noiseDbm0 = dbm0, .carrierHz = 0, .clockPpm = 0, .seed = int(-dbm0)};
    cases.push_back({"noise", PeerToLine(Impair(std::vector<int16_t>(kMinute, 0), noise), Law::kALaw)});
  }
  {
    RefPtr<ModemStream> cng(new (MORVANE_HERE) CngGenerator(nullptr, nullptr));
    std::vector<uint8_t> line(kMinute);
    cng->ReadData(line.data(), line.size());
    // The case takes a copy of the buffer, so it can be filled again for the next tone.
    cases.push_back({"CNG", line});
    RefPtr<ModemStream> ced(new (MORVANE_HERE) CedGenerator(nullptr, nullptr));
    ced->ReadData(line.data(), line.size());
    cases.push_back({"CED", line});
  }
  {
    std::vector<int16_t> digits;
    // The digit sequence is repeated until it covers at least a minute; the last repetition is
    // kept whole, so this line may run slightly longer than the others.
    while (digits.size() < kMinute) {
      const std::vector<int16_t> more = testing_support::SpandspDigits("0123456789*#ABCD", 80, 60);
      digits.insert(digits.end(), more.begin(), more.end());
    }
    cases.push_back({"DTMF", PeerToLine(digits, Law::kALaw)});
  }
  for (const Case& c : cases) {
    frames_.clear();
    Receive(c.line, 1024);
    // Only frames passed on as good count here; those flagged bad go to badFrames_ and do not fail
    // the test.
    EXPECT_TRUE(frames_.empty()) << c.name;
  }
}

}  // namespace
}  // namespace morvane
