// ctest-labels: faxmodem channel
// The fax page receiver: spandsp's transmitters and ours into it (event 2,
// the same bytes, event 6 with the quality value at the end), the energy
// and alternation edge cases, SavedReceiverMap's counted entries, refused
// modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxsender.h"
#include "morvane/orlune/map.h"
#include "tests/bchannel/fax_line.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::BitsOf;
using testing_support::DriverHeapTest;
using testing_support::Impair;
using testing_support::Law;
using testing_support::LawScope;
using testing_support::LineImpairment;
using testing_support::LineToPeer;
using testing_support::PeerToLine;
using testing_support::RecordOf;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

struct BitFeed {
  const std::vector<int>* bits;
  size_t next = 0;
  static int Get(void* user) {
    auto* f = static_cast<BitFeed*>(user);
    return f->next < f->bits->size() ? (*f->bits)[f->next++] : 1;
  }
};

// spandsp's transmitter: the training, the data bits, a little more of
// ones, then 400 ms of silence.
// The level in dBm0, or above 0 for spandsp's default.
std::vector<int16_t> SpandspTransmits(uint16_t mode, const std::vector<int>& bits, bool shortTraining = false,
                                      float level = 1) {
  static constexpr int kRates[] = {2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
  const int rate = kRates[mode - 1];
  BitFeed feed{&bits};
  const size_t samples = 8000 * 2 + (bits.size() + 200) * 8000 / size_t(rate);
  std::vector<int16_t> out(1000, 0);
  std::vector<int16_t> signal(samples);
  if (mode <= 2) {
    v27ter_tx_state_t* tx = v27ter_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    if (level <= 0) v27ter_tx_power(tx, level);
    signal.resize(size_t(v27ter_tx(tx, signal.data(), int(signal.size()))));
    v27ter_tx_free(tx);
  } else if (mode <= 4) {
    v29_tx_state_t* tx = v29_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    if (level <= 0) v29_tx_power(tx, level);
    signal.resize(size_t(v29_tx(tx, signal.data(), int(signal.size()))));
    v29_tx_free(tx);
  } else {
    v17_tx_state_t* tx = v17_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    if (shortTraining) v17_tx_restart(tx, rate, false, 1);
    if (level <= 0) v17_tx_power(tx, level);
    signal.resize(size_t(v17_tx(tx, signal.data(), int(signal.size()))));
    v17_tx_free(tx);
  }
  out.insert(out.end(), signal.begin(), signal.end());
  out.insert(out.end(), 3200, 0);
  return out;
}

class FaxReceiverTest : public DriverHeapTest {
 protected:
  void TearDown() override {
    // What unload does: the map's entries, then its node blocks.
    FaxReceiver::ForgetAll();
    OrderedMap::ReleasePool();
    DriverHeapTest::TearDown();
  }

  static void Record(void* owner, uint16_t event, uint32_t value) {
    auto* self = static_cast<FaxReceiverTest*>(owner);
    self->events_.push_back({event, value});
  }
  static void Sink(void* owner, const uint8_t* block, uint32_t length) {
    auto* self = static_cast<FaxReceiverTest*>(owner);
    self->received_.insert(self->received_.end(), block, block + length);
  }

  // Feeds the line bytes in pieces; events and bytes are collected.
  void Receive(uint16_t mode, const std::vector<uint8_t>& line, size_t piece = 160) {
    RefPtr<FaxReceiver> receiver(MakeReceiver(mode, true));
    ASSERT_TRUE(receiver);
    Feed(receiver.get(), line, piece);
  }
  FaxReceiver* MakeReceiver(uint16_t mode, bool noShortTraining) {
    RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(&FaxReceiverTest::Sink, this));
    return FaxReceiver::Create(mode, noShortTraining, sink.get(), &FaxReceiverTest::Record, this);
  }
  void Feed(FaxReceiver* receiver, const std::vector<uint8_t>& line, size_t piece = 160) {
    for (size_t at = 0; at < line.size(); at += piece) {
      receiver->WriteData(&line[at], std::min(piece, line.size() - at));
    }
  }
  // Whether the received bytes hold the data's bits from some bit on.
  bool ReceivedHolds(const std::vector<uint8_t>& data) const {
    const std::vector<int> sent = BitsOf(data);
    const std::vector<int> got = BitsOf(received_);
    auto it = std::search(got.begin(), got.end(), sent.begin(), sent.begin() + 64);
    return it != got.end() && size_t(got.end() - it) >= sent.size() && std::equal(sent.begin(), sent.end(), it);
  }

  std::vector<std::pair<uint16_t, uint32_t>> events_;
  std::vector<uint8_t> received_;
};

TEST_F(FaxReceiverTest, SpandspTransmittersIntoOurReceiver) {
  struct Case {
    uint16_t mode;
    Law law;
  };
  const Case cases[] = {{1, Law::kALaw}, {2, Law::kMuLaw}, {3, Law::kALaw}, {3, Law::kMuLaw}, {4, Law::kALaw},
                        {4, Law::kMuLaw}, {5, Law::kALaw}, {5, Law::kMuLaw}, {6, Law::kALaw}, {6, Law::kMuLaw},
                        {7, Law::kALaw}, {7, Law::kMuLaw}, {8, Law::kALaw}, {8, Law::kMuLaw}};
  const std::vector<uint8_t> data = RandomBytes(100000 / 8, 21);
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    received_.clear();
    // Page data on a real line follow some fill; the receiver reports the
    // carrier a few symbols into it.
    std::vector<int> bits(64, 1);
    const std::vector<int> dataBits = BitsOf(data);
    bits.insert(bits.end(), dataBits.begin(), dataBits.end());
    Receive(c.mode, PeerToLine(SpandspTransmits(c.mode, bits), c.law));
    ASSERT_EQ(events_.size(), 2u) << "mode " << c.mode;
    EXPECT_EQ(events_[0].first, kStreamDetected);
    EXPECT_EQ(events_[1].first, kStreamLost);
    EXPECT_LT(events_[1].second, 1024u) << "mode " << c.mode;
    // The data start anywhere in the byte stream: spandsp's transmitter
    // puts no byte boundary on the line.
    const std::vector<int> sent = BitsOf(data);
    const std::vector<int> got = BitsOf(received_);

    auto it = std::search(got.begin(), got.end(), sent.begin(), sent.begin() + 64);
    ASSERT_NE(it, got.end()) << "mode " << c.mode;
    ASSERT_GE(size_t(got.end() - it), sent.size()) << "mode " << c.mode;
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), it)) << "mode " << c.mode;
  }
}

// The page modems' receivers take spandsp's signal bit for bit, and
// train as well, wherever its symbols fall on our sample clock: the same
// transmission shifted by a sample at a time, so that the receiver's
// sampling starts at every point of a symbol. Pulling in the timing from
// an unlucky start once wound the clock step hundreds of ppm off and the
// timing slid through the training; V.29 at 9600 bit/s turned bits wrong.
TEST_F(FaxReceiverTest, EverySamplingPhaseReceivesTheSameBits) {
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> data = RandomBytes(6000, 71);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  for (uint16_t mode : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const std::vector<int16_t> signal = SpandspTransmits(mode, bits);
    // V.27ter's timing settles on its 50 reversals, of which detection
    // takes some 32: its acquisition once crept, and the training ended with
    // a quality value of up to 480 at the unlucky phases.
    const uint32_t worstQuality = 100;
    for (size_t shift = 0; shift < 10; ++shift) {
      std::vector<int16_t> samples(shift, 0);
      testing_support::Append(&samples, signal);
      events_.clear();
      received_.clear();
      Receive(mode, PeerToLine(samples, Law::kALaw));
      EXPECT_TRUE(ReceivedHolds(data)) << "mode " << mode << " shifted by " << shift;
      ASSERT_EQ(events_.size(), 2u) << "mode " << mode << " shifted by " << shift;
      EXPECT_LT(events_[1].second, worstQuality) << "mode " << mode << " shifted by " << shift;
    }
  }
}

// The receiver's own output, pinned per mode: the bytes it hands its
// stream and the events with their values (the quality value at the end
// follows every step of the arithmetic), on a line with noise, a carrier
// offset and a clock offset. Work on the receiver's speed must leave every
// one of them as it is.
uint64_t Fnv1a(uint64_t h, uint64_t value) {
  for (int k = 0; k < 8; ++k) {
    h ^= (value >> (8 * k)) & 0xFF;
    h *= 0x100000001B3ull;
  }
  return h;
}

TEST_F(FaxReceiverTest, ReceiverOutputIsPinned) {
  struct Case {
    uint16_t mode;
    Law law;
    uint64_t digest;
  };
  const Case cases[] = {
      {1, Law::kALaw, 9920643453957610895ull},   {2, Law::kMuLaw, 9039115662022684330ull},
      {2, Law::kALaw, 3927364069662255475ull},  {3, Law::kALaw, 14118236577284827672ull},
      {4, Law::kMuLaw, 15734287822213123127ull}, {5, Law::kALaw, 18213743834051782720ull},
      {6, Law::kMuLaw, 16271020254495508117ull},  {7, Law::kALaw, 13017719860872174037ull},
      {8, Law::kMuLaw, 5324290567174397359ull},
  };
  const std::vector<int> bits = BitsOf(RandomBytes(20000 / 8, 22));
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    received_.clear();
    const LineImpairment line{.gainDb = 0, .noiseDbm0 = -36, .carrierHz = 5, .clockPpm = -80, .seed = c.mode};
    Receive(c.mode, PeerToLine(Impair(SpandspTransmits(c.mode, bits, false, -12), line), c.law), 101);
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : received_) h = Fnv1a(h, b);
    for (const auto& [event, value] : events_) h = Fnv1a(Fnv1a(h, event), value);
    EXPECT_EQ(h, c.digest) << "mode " << c.mode << ", " << received_.size() << " bytes, " << events_.size()
                           << " events";
  }
}

// Weak signals down to -43 dBm0 are found and decoded: the automatic gain
// once stopped at a 16-bit gain and ignored inputs averaging 128 or less,
// so that nothing below about -36 dBm0 reached the energy detector.
TEST_F(FaxReceiverTest, WeakSignalsAreReceived) {
  struct Case {
    uint16_t mode;
    Law law;
    float level;
  };
  const Case cases[] = {{1, Law::kALaw, -43}, {2, Law::kMuLaw, -43}, {3, Law::kMuLaw, -40},
                        {5, Law::kALaw, -40}, {6, Law::kMuLaw, -43}, {7, Law::kALaw, -40},
                        {8, Law::kMuLaw, -40}};
  const std::vector<uint8_t> data = RandomBytes(4000, 41);
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    received_.clear();
    std::vector<int> bits(64, 1);
    const std::vector<int> dataBits = BitsOf(data);
    bits.insert(bits.end(), dataBits.begin(), dataBits.end());
    Receive(c.mode, PeerToLine(SpandspTransmits(c.mode, bits, false, c.level), c.law));
    ASSERT_EQ(events_.size(), 2u) << "mode " << c.mode << " at " << c.level << " dBm0";
    EXPECT_TRUE(ReceivedHolds(data)) << "mode " << c.mode << " at " << c.level << " dBm0";
  }
}

// Line noise is heard before the signal starts. The gain once froze on
// that noise when it counted as energy, and the signal that followed, 30 dB
// louder, was clipped in every sample and lost. Noise can also pass for the
// alternation (here 20 and 22 dB below the signal, with these seeds):
// training then began on the noise, and the signal must start it again,
// from the carrier and timing steps the noise had moved.
TEST_F(FaxReceiverTest, NoiseBeforeTheSignalDoesNotFixTheGain) {
  struct Case {
    uint16_t mode;
    float level;  // spandsp sends at -13 dBm0 at most, the line does the rest
    float snr;
    int seed;
  };
  const Case cases[] = {{1, -13, 30, 1},  {2, -6, 30, 2},   {4, -13, 30, 4},  {4, -26, 30, 4},
                        {6, -13, 30, 6},  {8, -6, 30, 8},   {6, -26, 22, 22}, {8, -26, 22, 22},
                        {5, -26, 22, 22}, {5, 0, 20, 20},   {6, 0, 20, 20}};
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> data = RandomBytes(3000, 42);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  for (const Case& c : cases) {
    events_.clear();
    received_.clear();
    const float sent = std::min(c.level, -13.0f);
    const LineImpairment line{.gainDb = c.level - sent, .noiseDbm0 = c.level - c.snr, .seed = c.seed};
    Receive(c.mode, PeerToLine(Impair(SpandspTransmits(c.mode, bits, false, sent), line), Law::kALaw));
    EXPECT_TRUE(ReceivedHolds(data)) << "mode " << c.mode << " at " << c.level << " dBm0, SNR " << c.snr;
  }
}

// The V.17 receiver follows the line's carrier offset (up to 7 Hz either
// way) and the sender's clock (100 ppm either way) through its long
// training and the data.
TEST_F(FaxReceiverTest, V17FollowsCarrierAndClockOffsets) {
  struct Case {
    uint16_t mode;
    double carrierHz;
    double clockPpm;
  };
  const Case cases[] = {{5, 7, 0},  {5, -7, 100}, {6, -7, 0}, {6, 7, -100}, {6, 0, 100},
                        {7, 7, 100}, {7, -7, 0},  {8, -7, -100}, {8, 7, 0}, {8, 0, 100}};
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> data = RandomBytes(6000, 51);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  for (const Case& c : cases) {
    events_.clear();
    received_.clear();
    const LineImpairment line{.carrierHz = c.carrierHz, .clockPpm = c.clockPpm};
    Receive(c.mode, PeerToLine(Impair(SpandspTransmits(c.mode, bits), line), Law::kALaw));
    ASSERT_EQ(events_.size(), 2u) << "mode " << c.mode << " " << c.carrierHz << " Hz " << c.clockPpm << " ppm";
    EXPECT_TRUE(ReceivedHolds(data)) << "mode " << c.mode << " " << c.carrierHz << " Hz " << c.clockPpm << " ppm";
  }
}

// A byte source over a fixed block of data.
struct Data {
  std::vector<uint8_t> bytes;
  size_t at = 0;
  static uint32_t Source(void* owner, uint8_t* buffer, uint32_t* length) {
    auto* d = static_cast<Data*>(owner);
    const size_t n = std::min<size_t>(*length, d->bytes.size() - d->at);
    if (n == 0) return 0;
    std::copy_n(d->bytes.begin() + long(d->at), n, buffer);
    d->at += n;
    *length = static_cast<uint32_t>(n);
    return 1;
  }
};

TEST_F(FaxReceiverTest, OurSenderIntoOurReceiver) {
  const std::vector<uint8_t> data = RandomBytes(20000, 5);
  // Every mode on both laws. V.29 at 9600 bit/s once failed here: the
  // timing still moved through the alternation, whose symbols then drifted
  // by tens of degrees, and the conditioning began on an unsettled
  // equaliser, so that from a third to nearly all of the bits were wrong.
  for (Law law : {Law::kALaw, Law::kMuLaw}) {
    LawScope scope(RecordOf(law));
    for (uint16_t mode = FaxReceiver::kFirstMode; mode <= FaxReceiver::kLastMode; ++mode) {
      const char* lawName = law == Law::kALaw ? "A-law" : "mu-law";
      Data source{data};
      RefPtr<ByteSourceStream> stream(new (MORVANE_HERE) ByteSourceStream(&Data::Source, &source));
      RefPtr<FaxSender> sender(FaxSender::Create(mode, true, stream.get(), nullptr, nullptr));
      ASSERT_TRUE(sender);
      std::vector<uint8_t> line((data.size() * 8 / 2 + 4000) * 8000 / 2400 * 2);
      sender->ReadData(line.data(), line.size());
      events_.clear();
      received_.clear();
      Receive(mode, line);
      ASSERT_EQ(events_.size(), 2u) << "mode " << mode << " " << lawName;
      // Bytes are assembled from wherever the carrier was reported: the
      // data may start at any bit, but from their first bit on, after ones
      // (the receiver that joined the conditioning late once lost the first
      // bits at 4800 bit/s).
      std::vector<int> sent(8, 1);
      const std::vector<int> dataBits = BitsOf(data);
      sent.insert(sent.end(), dataBits.begin(), dataBits.end());
      const std::vector<int> got = BitsOf(received_);
      EXPECT_NE(std::search(got.begin(), got.end(), sent.begin(), sent.end()), got.end())
          << "mode " << mode << " " << lawName;
    }
  }
}

// spandsp's V.29 transmitter through a carrier offset of 7 Hz either way
// (and 100 ppm of clock): the receiver must follow the offset through the
// alternation and the conditioning and decode every bit at both rates. It
// once failed 7 Hz at 7200 bit/s and even 3 Hz at 9600 bit/s.
TEST_F(FaxReceiverTest, V29FollowsCarrierOffsets) {
  struct Case {
    uint16_t mode;
    Law law;
    double carrierHz;
    double clockPpm;
  };
  const Case cases[] = {{3, Law::kALaw, 7, 0},   {3, Law::kMuLaw, -7, 0},   {4, Law::kALaw, 7, 0},
                        {4, Law::kMuLaw, -7, 0}, {4, Law::kALaw, -7, 100},  {3, Law::kALaw, 7, -100},
                        {4, Law::kMuLaw, 3, 0},  {4, Law::kALaw, -3, 0}};
  const std::vector<uint8_t> data = RandomBytes(6000, 52);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    received_.clear();
    const LineImpairment line{.carrierHz = c.carrierHz, .clockPpm = c.clockPpm};
    Receive(c.mode, PeerToLine(Impair(SpandspTransmits(c.mode, bits), line), c.law));
    const std::string what = "mode " + std::to_string(c.mode) + (c.law == Law::kALaw ? " A-law " : " mu-law ") +
                             std::to_string(c.carrierHz) + " Hz " + std::to_string(c.clockPpm) + " ppm";
    ASSERT_EQ(events_.size(), 2u) << what;
    EXPECT_TRUE(ReceivedHolds(data)) << what;
  }
}

// spandsp's V.27ter transmitter through carrier offsets of 3 to 9 Hz with
// the sender's clock 50 to 120 ppm off: the receiver follows both through
// the reversals and the conditioning and decodes every bit at both rates
// (spandsp's own receiver loses a fifth of the bits at 100 ppm).
// The second row once lost all the data after a training that looked
// clean: the equaliser began with its unit tap on a middle sample, which
// the reversals leave near zero, and what it learnt from the few reversal
// symbols put the conditioning's first symbols tens of degrees off, so
// that it trained on wrong references. Which line it happened on hung on
// where the sampling phase happened to start.
TEST_F(FaxReceiverTest, V27terFollowsCarrierAndClockOffsets) {
  struct Case {
    uint16_t mode;
    Law law;
    double carrierHz;
    double clockPpm;
  };
  const Case cases[] = {{1, Law::kALaw, 5.5, 100},  {2, Law::kALaw, 5, 100},    {2, Law::kMuLaw, -5, -100},
                        {1, Law::kMuLaw, -7, 100},  {2, Law::kALaw, 7, -100},   {1, Law::kALaw, 9, -50},
                        {2, Law::kMuLaw, -9, 50},   {2, Law::kALaw, 9, 100},    {1, Law::kMuLaw, -9, -100},
                        {1, Law::kALaw, 5, 80},     {1, Law::kALaw, 5, 100},    {1, Law::kALaw, 5, 120},
                        {1, Law::kALaw, -9, -120},  {1, Law::kMuLaw, -9, -80},  {1, Law::kMuLaw, 3, -120},
                        {2, Law::kMuLaw, -5, 100},  {2, Law::kALaw, 3, -100},   {2, Law::kMuLaw, 3, -120},
                        {2, Law::kMuLaw, 9, 120}};
  const std::vector<uint8_t> data = RandomBytes(3000, 53);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    events_.clear();
    received_.clear();
    const LineImpairment line{.carrierHz = c.carrierHz, .clockPpm = c.clockPpm};
    Receive(c.mode, PeerToLine(Impair(SpandspTransmits(c.mode, bits), line), c.law));
    const std::string what = "mode " + std::to_string(c.mode) + (c.law == Law::kALaw ? " A-law " : " mu-law ") +
                             std::to_string(c.carrierHz) + " Hz " + std::to_string(c.clockPpm) + " ppm";
    EXPECT_EQ(events_.size(), 2u) << what;
    EXPECT_TRUE(ReceivedHolds(data)) << what;
  }
}

// After the carrier report the line turns to full-scale noise: the worst
// smoothed error climbs to its top (about 2^23), and the value of event 6,
// worst x 1024 / scale, needs more than 32 bits on the way.
TEST_F(FaxReceiverTest, QualityValueOfAWreckedLineStaysPositive) {
  LawScope scope(ALawRecord);
  struct Case {
    uint16_t mode;
    int64_t qualityScale;
  };
  for (const Case& c : {Case{1, 8192}, Case{3, 12288}, Case{4, 12288}}) {
    const uint16_t mode = c.mode;
    std::vector<int16_t> samples = SpandspTransmits(mode, std::vector<int>(4000, 1));
    samples.resize(samples.size() - 3200);
    // Full-scale noise: the gain was frozen at the training's level, so the
    // equaliser's output hits its limits.
    std::mt19937 rng(mode);
    std::vector<int16_t> loud(8000);
    for (int16_t& v : loud) v = (rng() & 1) ? 32767 : -32767;
    samples.insert(samples.end(), loud.begin(), loud.end());
    samples.resize(samples.size() + 4000, 0);
    events_.clear();
    received_.clear();
    Receive(mode, PeerToLine(samples, Law::kALaw));
    ASSERT_EQ(events_.size(), 2u) << "mode " << mode;
    EXPECT_EQ(events_[1].first, kStreamLost);
    // Beyond what 32 bits hold on the way: worst x 1024 above 2^31.
    const int32_t value = static_cast<int32_t>(events_[1].second);
    EXPECT_GT(int64_t{value} * c.qualityScale, int64_t{1} << 31) << "mode " << mode;
  }
}

TEST_F(FaxReceiverTest, QuietOrPlainSignalsNeverReachTheTraining) {
  LawScope scope(ALawRecord);
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    uint16_t state;  // where the receiver stays
  };
  std::vector<int16_t> burst = testing_support::Sine(1800, 8000, 15 * 8000 / 2400 * 1, 0);
  std::vector<int16_t> shortBurst = testing_support::Silence(4000);
  shortBurst.insert(shortBurst.end(), burst.begin(), burst.end());
  shortBurst.resize(shortBurst.size() + 4000, 0);
  const std::vector<Case> cases = {
      {"silence", testing_support::Silence(8000 * 3), 0},
      {"carrier without alternation", testing_support::Sine(1800, 8000, 8000 * 3), 1},
      {"15 symbols of energy", shortBurst, 0},
  };
  for (uint16_t mode = FaxReceiver::kFirstMode; mode <= FaxReceiver::kLastMode; ++mode) {
    for (const Case& c : cases) {
      RefPtr<FaxReceiver> receiver(FaxReceiver::Create(mode, true, nullptr, &FaxReceiverTest::Record, this));
      ASSERT_TRUE(receiver);
      events_.clear();
      const std::vector<uint8_t> line = testing_support::ToLine(c.samples);
      receiver->WriteData(line.data(), line.size());
      EXPECT_EQ(receiver->State(), c.state) << c.name << " mode " << mode;
      EXPECT_TRUE(events_.empty()) << c.name;
    }
  }
}

TEST_F(FaxReceiverTest, EnergyLostBeforeTheCarrierReportSendsNothing) {
  LawScope scope(ALawRecord);
  // The training of spandsp's V.29 sender cut short in the middle.
  std::vector<int16_t> samples = SpandspTransmits(3, std::vector<int>(64, 1));
  samples.resize(1000 + 8000 / 8);
  samples.resize(samples.size() + 8000, 0);
  RefPtr<FaxReceiver> receiver(FaxReceiver::Create(3, true, nullptr, &FaxReceiverTest::Record, this));
  const std::vector<uint8_t> line = PeerToLine(samples, Law::kALaw);
  receiver->WriteData(line.data(), line.size());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(receiver->State(), 0);
  EXPECT_TRUE(DebugLineContains("Energy lost"));
}

// The owner's second V.17 receiver starts from the first one's trained
// equaliser and steps and follows a short training (38 symbols, no
// bridge); asked not to, or for V.29, it trains in full and takes no
// previous receiver. A receiver that waits for the long training and is
// handed the short one loses the data.
TEST_F(FaxReceiverTest, V17ShortTrainingStartsFromTheOwnersPreviousReceiver) {
  struct Case {
    uint16_t mode;
    bool noShortTraining;
    bool peerShortTraining;
    bool handedOver;  // the second receiver took the first as its previous
    bool carries;     // the second transmission's data arrive
  };
  const Case cases[] = {
      {5, false, true, true, true},   {6, false, true, true, true},     {6, true, true, false, false},
      {6, true, false, false, true},  {4, false, false, false, true},   {7, false, true, true, true},
      {8, false, true, true, true},   {8, true, true, false, false},
  };
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> first = RandomBytes(3000, 31);
  const std::vector<uint8_t> second = RandomBytes(20000, 32);
  for (const Case& c : cases) {
    RefPtr<FaxReceiver> a(MakeReceiver(c.mode, false));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Previous(), nullptr);
    received_.clear();
    std::vector<int> firstBits(64, 1);
    const std::vector<int> firstData = BitsOf(first);
    firstBits.insert(firstBits.end(), firstData.begin(), firstData.end());
    Feed(a.get(), PeerToLine(SpandspTransmits(c.mode, firstBits), Law::kALaw));
    ASSERT_TRUE(ReceivedHolds(first)) << "mode " << c.mode;
    a.Reset();  // the map keeps it for the owner's next receiver

    RefPtr<FaxReceiver> b(MakeReceiver(c.mode, c.noShortTraining));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Previous() != nullptr, c.handedOver) << "mode " << c.mode << " flag " << c.noShortTraining;
    EXPECT_EQ(b->TrainingLength(), c.handedOver ? 38u : (c.mode >= 5 ? 2976u : 384u));
    received_.clear();
    events_.clear();
    std::vector<int> bits(64, 1);
    const std::vector<int> dataBits = BitsOf(second);
    bits.insert(bits.end(), dataBits.begin(), dataBits.end());
    Feed(b.get(), PeerToLine(SpandspTransmits(c.mode, bits, c.peerShortTraining), Law::kALaw));
    EXPECT_EQ(ReceivedHolds(second), c.carries) << "mode " << c.mode << " flag " << c.noShortTraining;
    if (c.carries) {
      EXPECT_EQ(events_.size(), 2u) << "mode " << c.mode << " flag " << c.noShortTraining;
    }
    FaxReceiver::ForgetOwner(this);
  }
}

// A session's pages on V.17: the training check is received with a long
// training, then each page with a short one (what spandsp sends after CFR
// and MCF). Every page arrives, not only the first after the long
// training: a receiver that followed a short training hands the trained
// equaliser and steps on in turn, and keeps the sender's symbol clock it
// was handed while it follows the alternation, which would otherwise pull
// its clock step some hundreds of ppm away and leave the page's first
// symbols far off their points.
TEST_F(FaxReceiverTest, V17PagesAfterAShortTrainedPageArrive) {
  struct Case {
    uint16_t mode;
    double carrierHz;
    double clockPpm;
  };
  const Case cases[] = {{5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 0, 0}, {6, 3, 50}, {8, -3, -50}};
  LawScope scope(ALawRecord);
  for (const Case& c : cases) {
    const LineImpairment line{.carrierHz = c.carrierHz, .clockPpm = c.clockPpm};
    for (int page = 0; page < 5; ++page) {
      const bool shortTraining = page > 0;  // page 0: the training check
      RefPtr<FaxReceiver> r(MakeReceiver(c.mode, !shortTraining));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->TrainingLength(), shortTraining ? 38u : 2976u) << "mode " << c.mode << " page " << page;
      const std::vector<uint8_t> data = RandomBytes(4000, uint32_t(40 + page));
      std::vector<int> bits(64, 1);
      const std::vector<int> dataBits = BitsOf(data);
      bits.insert(bits.end(), dataBits.begin(), dataBits.end());
      received_.clear();
      events_.clear();
      // Each page starts at its own point of our sample clock, as the
      // pages of a session do: the symbol timing that goes with the taps
      // handed over is not this page's.
      std::vector<int16_t> samples(size_t(page) * 7, 0);
      testing_support::Append(&samples, SpandspTransmits(c.mode, bits, shortTraining));
      Feed(r.get(), PeerToLine(Impair(samples, line), Law::kALaw));
      EXPECT_TRUE(ReceivedHolds(data)) << "mode " << c.mode << " " << c.carrierHz << " Hz page " << page;
      ASSERT_EQ(events_.size(), 2u) << "mode " << c.mode << " " << c.carrierHz << " Hz page " << page;
      // The line stays good page after page.
      EXPECT_LT(events_[1].second, 400u) << "mode " << c.mode << " " << c.carrierHz << " Hz page " << page;
    }
    FaxReceiver::ForgetOwner(this);
  }
}

// An earlier receiver of the owner that never completed its training (here
// it heard only silence, so its taps are all zero) hands nothing over: the
// next V.17 receiver trains in full, and a long training reaches it.
TEST_F(FaxReceiverTest, V17ReceiverAfterAnUntrainedOneTrainsInFull) {
  LawScope scope(ALawRecord);
  RefPtr<FaxReceiver> a(MakeReceiver(6, false));
  ASSERT_TRUE(a);
  Feed(a.get(), std::vector<uint8_t>(8000, EncodeLineByte(0)));
  a.Reset();
  RefPtr<FaxReceiver> b(MakeReceiver(6, false));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Previous(), nullptr);
  EXPECT_EQ(b->TrainingLength(), 2976u);
  const std::vector<uint8_t> data = RandomBytes(3000, 61);
  std::vector<int> bits(64, 1);
  const std::vector<int> dataBits = BitsOf(data);
  bits.insert(bits.end(), dataBits.begin(), dataBits.end());
  received_.clear();
  Feed(b.get(), PeerToLine(SpandspTransmits(6, bits), Law::kALaw));
  EXPECT_TRUE(ReceivedHolds(data));
}

TEST_F(FaxReceiverTest, ModesOutsideTheTableAreRefused) {
  for (uint16_t mode : {0, 9, 0xFFFF}) {
    EXPECT_EQ(FaxReceiver::Create(mode, false, nullptr, nullptr, this), nullptr) << mode;
  }
  EXPECT_TRUE(DebugLineContains("Oops, FaxReceiver with mode 9"));
  EXPECT_EQ(FaxReceiver::SavedFor(this), nullptr);
}

TEST_F(FaxReceiverTest, SavedReceiverMapHoldsTheOwnersLatestReceiverCounted) {
  int ownerA = 0, ownerB = 0;
  RefPtr<FaxReceiver> first(FaxReceiver::Create(3, false, nullptr, nullptr, &ownerA));
  ASSERT_TRUE(first);
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerA), first.get());
  EXPECT_EQ(first->RefCount(), 2);  // ours and the map's

  RefPtr<FaxReceiver> second(FaxReceiver::Create(4, false, nullptr, nullptr, &ownerA));
  RefPtr<FaxReceiver> other(FaxReceiver::Create(1, false, nullptr, nullptr, &ownerB));
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerA), second.get());
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerB), other.get());
  EXPECT_EQ(first->RefCount(), 1);  // the map let go of the replaced one
  EXPECT_EQ(second->RefCount(), 2);

  // The owner tears down: its entry goes, the other owner's stays.
  FaxReceiver::ForgetOwner(&ownerA);
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerA), nullptr);
  EXPECT_EQ(second->RefCount(), 1);
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerB), other.get());
  FaxReceiver::ForgetOwner(&ownerA);  // twice is harmless

  // A receiver the owner already released lives on in the map alone, and
  // goes at unload.
  other.Reset();
  ASSERT_NE(FaxReceiver::SavedFor(&ownerB), nullptr);
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerB)->RefCount(), 1);
  FaxReceiver::ForgetAll();
  EXPECT_EQ(FaxReceiver::SavedFor(&ownerB), nullptr);
}

// The equaliser's tap update in 32-bit pieces gives what the 64-bit
// arithmetic gives, saturation included, for errors, inputs, taps and
// steps at and past their extremes.
TEST(EqualiserTaps, UpdateEqualsTheSixtyFourBitArithmetic) {
  const int32_t errors[] = {0, 1, -1, 1234, -4321, 32767, -32767, -32768};
  const int16_t inputs[] = {0, 1, -1, 32767, -32767, -32768, 20000, -12345};
  const int32_t taps[] = {0, 0x20000000, INT32_MAX, INT32_MIN, INT32_MAX - 5, INT32_MIN + 5, -777};
  const int32_t steps[] = {0, 1, 4096, 7167, 7168, 7169, 8192, 32767, -1};
  std::mt19937 rng(5);
  size_t compared = 0;
  for (int32_t step : steps) {
    for (int32_t eI : errors) {
      for (int32_t eQ : errors) {
        for (size_t n : {size_t{15}, size_t{4}, size_t{1}}) {
          ComplexI got[15];
          ComplexI want[15];
          Point line[15];
          for (size_t k = 0; k < n; ++k) {
            got[k] = want[k] = {taps[rng() % std::size(taps)], taps[rng() % std::size(taps)]};
            line[k] = {inputs[rng() % std::size(inputs)], inputs[rng() % std::size(inputs)]};
          }
          for (size_t k = 0; k < n; ++k) {
            const int64_t di = (int64_t{step} * (int64_t{eQ} * line[k].q + int64_t{eI} * line[k].i)) >> 13;
            const int64_t dq = (int64_t{step} * (int64_t{eQ} * line[k].i - int64_t{eI} * line[k].q)) >> 13;
            want[k].i = static_cast<int32_t>(std::clamp<int64_t>(want[k].i + di, INT32_MIN, INT32_MAX));
            want[k].q = static_cast<int32_t>(std::clamp<int64_t>(want[k].q + dq, INT32_MIN, INT32_MAX));
          }
          UpdateEqualiserTaps(got, line, n, eI, eQ, step);
          for (size_t k = 0; k < n; ++k) {
            ASSERT_EQ(got[k].i, want[k].i) << "step " << step << " e " << eI << "," << eQ << " tap " << k;
            ASSERT_EQ(got[k].q, want[k].q) << "step " << step << " e " << eI << "," << eQ << " tap " << k;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0u);
}

// The vector form of the equaliser's output sum against the plain one, on
// taps and inputs at their extremes (where a term's 64-bit difference is
// largest and the shift's sign matters), odd and even tap counts, and
// sums that saturate.
TEST(EqualiserSum, EqualsTheScalarForm) {
  const int32_t taps[] = {0, 1, -1, 0x20000000, -0x20000000, INT32_MAX, INT32_MIN, INT32_MAX - 5, -777, 536870911};
  const int16_t inputs[] = {0, 1, -1, 32767, -32767, -32768, 20000, -12345};
  std::mt19937 rng(6);
  for (size_t round = 0; round < 4000; ++round) {
    const size_t n = round % 17;  // 0 to 16 taps
    ComplexI w[16];
    Point x[16];
    const bool extremes = round % 2 == 0;
    for (size_t k = 0; k < n; ++k) {
      if (extremes) {
        w[k] = {taps[rng() % std::size(taps)], taps[rng() % std::size(taps)]};
        x[k] = {inputs[rng() % std::size(inputs)], inputs[rng() % std::size(inputs)]};
      } else {
        w[k] = {static_cast<int32_t>(rng()), static_cast<int32_t>(rng())};
        x[k] = {static_cast<int16_t>(rng()), static_cast<int16_t>(rng())};
      }
    }
    const Point got = EqualiserSum(w, x, n);
    const Point want = EqualiserSumScalar(w, x, n);
    ASSERT_EQ(got.i, want.i) << "round " << round << ", " << n << " taps";
    ASSERT_EQ(got.q, want.q) << "round " << round << ", " << n << " taps";
  }
  // A unit tap passes its input through: the scalar form's own meaning.
  const ComplexI unit[1] = {{0x20000000, 0}};
  const Point one[1] = {{1234, -4321}};
  EXPECT_EQ(EqualiserSumScalar(unit, one, 1).i, 1234);
  EXPECT_EQ(EqualiserSumScalar(unit, one, 1).q, -4321);
}

}  // namespace
}  // namespace morvane
