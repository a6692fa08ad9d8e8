// ctest-labels: faxmodem channel
// The fax page transmitter against spandsp's receivers: per mode, training
// succeeds and 100 kbit of random data arrive with no bit error; the
// transmission's shape in samples; the generated filters' lengths,
// symmetry and peaks; refused modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "morvane/bchannel/faxfilters.h"
#include "morvane/bchannel/faxline.h"
#include "morvane/bchannel/faxsender.h"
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
using testing_support::RecordOf;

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

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

class FaxSenderTest : public DriverHeapTest {
 protected:
  static void Record(void* owner, uint16_t event, uint32_t) {
    auto* self = static_cast<FaxSenderTest*>(owner);
    self->events_.push_back({event, self->position_});
  }

  // The whole transmission of our sender, up to its event 5 and 800
  // samples beyond.
  std::vector<uint8_t> Transmit(uint16_t mode, bool longTraining, const std::vector<uint8_t>& data) {
    Data source{data};
    RefPtr<ByteSourceStream> stream(new (MORVANE_HERE) ByteSourceStream(&Data::Source, &source));
    RefPtr<FaxSender> sender(FaxSender::Create(mode, longTraining, stream.get(), &FaxSenderTest::Record, this));
    EXPECT_TRUE(sender);
    std::vector<uint8_t> line;
    if (!sender) return line;
    events_.clear();
    uint8_t block[256];
    size_t extra = 0;
    for (position_ = 0; extra < 800 && position_ < 8000 * 120; position_ += sizeof block) {
      sender->ReadData(block, sizeof block);
      line.insert(line.end(), block, block + sizeof block);
      if (!events_.empty()) extra += sizeof block;
    }
    return line;
  }

  std::vector<std::pair<uint16_t, size_t>> events_;
  size_t position_ = 0;
};

struct PeerResult {
  std::vector<int> bits;
  bool trained = false;
  bool failed = false;
};

void PutBit(void* user, int bit) {
  auto* r = static_cast<PeerResult*>(user);
  if (bit == SIG_STATUS_TRAINING_SUCCEEDED) r->trained = true;
  if (bit == SIG_STATUS_TRAINING_FAILED) r->failed = true;
  if (bit >= 0) r->bits.push_back(bit);
}

// One spandsp receiver over several transmissions: a V.17 receiver that
// trained on the first is restarted for short training on the later ones,
// as a fax receiver is between pages.
std::vector<PeerResult> SpandspReceivesV17(uint16_t mode, const std::vector<std::vector<int16_t>>& transmissions) {
  static constexpr int kRates[] = {7200, 9600, 12000, 14400};
  const int rate = kRates[mode - 5];
  std::vector<PeerResult> results(transmissions.size());
  v17_rx_state_t* rx = v17_rx_init(nullptr, rate, PutBit, &results[0]);
  for (size_t t = 0; t < transmissions.size(); ++t) {
    if (t > 0) v17_rx_restart(rx, rate, 1);
    v17_rx_set_put_bit(rx, PutBit, &results[t]);
    v17_rx_set_modem_status_handler(rx, [](void* user, int status) { PutBit(user, status); }, &results[t]);
    const std::vector<int16_t>& samples = transmissions[t];
    for (size_t at = 0; at < samples.size(); at += 160) {
      v17_rx(rx, &samples[at], int(std::min<size_t>(160, samples.size() - at)));
    }
  }
  v17_rx_free(rx);
  return results;
}

PeerResult SpandspReceives(uint16_t mode, const std::vector<int16_t>& samples) {
  PeerResult result;
  static constexpr int kRates[] = {2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
  const int rate = kRates[mode - 1];
  if (mode <= 2) {
    v27ter_rx_state_t* rx = v27ter_rx_init(nullptr, rate, PutBit, &result);
    v27ter_rx_set_modem_status_handler(rx, [](void* user, int status) { PutBit(user, status); }, &result);
    for (size_t at = 0; at < samples.size(); at += 160) {
      v27ter_rx(rx, &samples[at], int(std::min<size_t>(160, samples.size() - at)));
    }
    v27ter_rx_free(rx);
  } else if (mode <= 4) {
    v29_rx_state_t* rx = v29_rx_init(nullptr, rate, PutBit, &result);
    v29_rx_set_modem_status_handler(rx, [](void* user, int status) { PutBit(user, status); }, &result);
    for (size_t at = 0; at < samples.size(); at += 160) {
      v29_rx(rx, &samples[at], int(std::min<size_t>(160, samples.size() - at)));
    }
    v29_rx_free(rx);
  } else {
    v17_rx_state_t* rx = v17_rx_init(nullptr, rate, PutBit, &result);
    v17_rx_set_modem_status_handler(rx, [](void* user, int status) { PutBit(user, status); }, &result);
    for (size_t at = 0; at < samples.size(); at += 160) {
      v17_rx(rx, &samples[at], int(std::min<size_t>(160, samples.size() - at)));
    }
    v17_rx_free(rx);
  }
  return result;
}

// Where the sent bits start in the received ones, or npos.
size_t FindStart(const std::vector<int>& received, const std::vector<int>& sent) {
  const size_t key = 64;
  if (sent.size() < key || received.size() < key) return std::string::npos;
  auto it = std::search(received.begin(), received.end(), sent.begin(), sent.begin() + key);
  return it == received.end() ? std::string::npos : size_t(it - received.begin());
}

size_t BitErrors(const std::vector<int>& received, size_t start, const std::vector<int>& sent) {
  size_t errors = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    if (start + i >= received.size() || received[start + i] != sent[i]) ++errors;
  }
  return errors;
}

// spandsp's own transmitter with the same data, for the impaired lines: it
// shows what the line leaves of a signal that the receiver was made for.
struct BitFeed {
  const std::vector<int>* bits;
  size_t next = 0;
  static int Get(void* user) {
    auto* f = static_cast<BitFeed*>(user);
    return f->next < f->bits->size() ? (*f->bits)[f->next++] : 1;
  }
};

std::vector<int16_t> SpandspTransmits(uint16_t mode, const std::vector<int>& bits) {
  static constexpr int kRates[] = {2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
  const int rate = kRates[mode - 1];
  BitFeed feed{&bits};
  const size_t samples = 8000 * 2 + bits.size() * 8000 / size_t(rate);
  std::vector<int16_t> out(600, 0);
  std::vector<int16_t> signal(samples);
  if (mode <= 2) {
    v27ter_tx_state_t* tx = v27ter_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    v27ter_tx(tx, signal.data(), int(signal.size()));
    v27ter_tx_free(tx);
  } else if (mode <= 4) {
    v29_tx_state_t* tx = v29_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    v29_tx(tx, signal.data(), int(signal.size()));
    v29_tx_free(tx);
  } else {
    v17_tx_state_t* tx = v17_tx_init(nullptr, rate, false, &BitFeed::Get, &feed);
    v17_tx(tx, signal.data(), int(signal.size()));
    v17_tx_free(tx);
  }
  out.insert(out.end(), signal.begin(), signal.end());
  return out;
}

size_t PeerBitErrors(uint16_t mode, const std::vector<int16_t>& samples, const std::vector<int>& sent) {
  const PeerResult got = SpandspReceives(mode, samples);
  const size_t start = FindStart(got.bits, sent);
  return start == std::string::npos ? sent.size() : BitErrors(got.bits, start, sent);
}

TEST_F(FaxSenderTest, EveryModeTrainsSpandspAndCarriesDataWithoutBitErrors) {
  struct Case {
    uint16_t mode;
    Law law;
  };
  const Case cases[] = {{1, Law::kALaw},  {2, Law::kMuLaw}, {3, Law::kALaw}, {4, Law::kMuLaw},
                        {5, Law::kALaw},  {6, Law::kMuLaw}, {7, Law::kALaw}, {7, Law::kMuLaw},
                        {8, Law::kALaw},  {8, Law::kMuLaw}};
  const std::vector<uint8_t> data = RandomBytes(100000 / 8, 11);
  const std::vector<int> sent = BitsOf(data);
  for (const Case& c : cases) {
    LawScope scope(RecordOf(c.law));
    const std::vector<uint8_t> line = Transmit(c.mode, true, data);
    ASSERT_FALSE(events_.empty()) << c.mode;
    const PeerResult got = SpandspReceives(c.mode, LineToPeer(line, c.law));
    EXPECT_TRUE(got.trained) << "mode " << c.mode;
    EXPECT_FALSE(got.failed) << "mode " << c.mode;
    const size_t start = FindStart(got.bits, sent);
    ASSERT_NE(start, std::string::npos) << "mode " << c.mode;
    EXPECT_EQ(BitErrors(got.bits, start, sent), 0u) << "mode " << c.mode;
    // Ones precede the data: the scrambled ones of the training's end.
    ASSERT_GE(start, 8u);
    for (size_t i = start - 8; i < start; ++i) EXPECT_EQ(got.bits[i], 1) << "mode " << c.mode;
  }
}

// A V.17 page after the first is sent with short training; spandsp's
// receiver, restarted for short training after the long one, takes it
// without a bit error.
TEST_F(FaxSenderTest, V17ShortTrainingAfterALongOneCarriesDataWithoutBitErrors) {
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> first = RandomBytes(2000, 21);
  const std::vector<uint8_t> second = RandomBytes(100000 / 8, 22);
  for (uint16_t mode : {5, 6, 7, 8}) {
    const std::vector<uint8_t> longLine = Transmit(mode, true, first);
    const std::vector<uint8_t> shortLine = Transmit(mode, false, second);
    const std::vector<PeerResult> got =
        SpandspReceivesV17(mode, {LineToPeer(longLine, Law::kALaw), LineToPeer(shortLine, Law::kALaw)});
    for (size_t t = 0; t < 2; ++t) {
      const std::vector<int> sent = BitsOf(t == 0 ? first : second);
      EXPECT_TRUE(got[t].trained) << "mode " << mode << " transmission " << t;
      const size_t start = FindStart(got[t].bits, sent);
      ASSERT_NE(start, std::string::npos) << "mode " << mode << " transmission " << t;
      EXPECT_EQ(BitErrors(got[t].bits, start, sent), 0u) << "mode " << mode << " transmission " << t;
    }
  }
}

// Over an impaired line our signal fares no worse in spandsp's receiver
// than spandsp's own transmitter's (which at 100 ppm loses V.27ter, so
// those run at 50 ppm).
TEST_F(FaxSenderTest, ImpairedLineNoWorseThanSpandspsOwnSender) {
  struct Case {
    uint16_t mode;
    LineImpairment line;
  };
  const Case cases[] = {
      {1, {.gainDb = -20, .noiseDbm0 = -55, .carrierHz = 7, .clockPpm = 50, .seed = 1}},
      {1, {.gainDb = 0, .noiseDbm0 = -99, .carrierHz = 0, .clockPpm = -50, .seed = 1}},
      {2, {.gainDb = -10, .noiseDbm0 = -55, .carrierHz = -7, .clockPpm = -50, .seed = 2}},
      {2, {.gainDb = 0, .noiseDbm0 = -99, .carrierHz = 0, .clockPpm = 50, .seed = 2}},
      {3, {.gainDb = -20, .noiseDbm0 = -50, .carrierHz = -7, .clockPpm = 100, .seed = 3}},
      {4, {.gainDb = 0, .noiseDbm0 = -35, .carrierHz = 7, .clockPpm = -100, .seed = 4}},
      {7, {.gainDb = -10, .noiseDbm0 = -55, .carrierHz = -7, .clockPpm = 100, .seed = 7}},
      {8, {.gainDb = 0, .noiseDbm0 = -50, .carrierHz = 7, .clockPpm = -100, .seed = 8}},
  };
  LawScope scope(ALawRecord);
  const std::vector<uint8_t> data = RandomBytes(40000 / 8, 12);
  const std::vector<int> sent = BitsOf(data);
  for (const Case& c : cases) {
    const std::vector<uint8_t> line = Transmit(c.mode, true, data);
    const size_t ours = PeerBitErrors(c.mode, Impair(LineToPeer(line, Law::kALaw), c.line), sent);
    const std::vector<uint8_t> peerLine = testing_support::PeerToLine(SpandspTransmits(c.mode, sent), Law::kALaw);
    const size_t peer = PeerBitErrors(c.mode, Impair(LineToPeer(peerLine, Law::kALaw), c.line), sent);
    EXPECT_LE(ours, peer) << "mode " << c.mode << " ours " << ours << " " << c.line.gainDb << " " << c.line.noiseDbm0
                          << " " << c.line.carrierHz << " " << c.line.clockPpm;
    EXPECT_LT(ours, sent.size() / 1000) << "mode " << c.mode << " (spandsp's own: " << peer << ")";
  }
}

TEST_F(FaxSenderTest, TransmissionShapeInSymbols) {
  LawScope scope(MuLawRecord);  // silence is exactly 0
  struct Case {
    uint16_t mode;
    bool longTraining;
    size_t trainingSymbols;  // up to the last of the scrambled ones
    size_t samplesPerSymbol3;  // three times the samples per symbol
    uint16_t bits;
  };
  const Case cases[] = {
      {1, true, 50 + 1074 + 8, 20, 2},
      {2, true, 50 + 1074 + 8, 15, 3},
      {3, true, 128 + 384 + 48, 10, 3},
      {4, true, 128 + 384 + 48, 10, 4},
      {5, true, 256 + 2976 + 64 + 48, 10, 3},
      {6, true, 256 + 2976 + 64 + 48, 10, 4},
      {7, true, 256 + 2976 + 64 + 48, 10, 5},
      {8, true, 256 + 2976 + 64 + 48, 10, 6},
      {5, false, 256 + 38 + 48, 10, 3},
      {6, false, 256 + 38 + 48, 10, 4},
      {7, false, 256 + 38 + 48, 10, 5},
      {8, false, 256 + 38 + 48, 10, 6},
  };
  for (const Case& c : cases) {
    for (size_t bytes : {0u, 3u, 100u}) {
      const std::vector<uint8_t> line = Transmit(c.mode, c.longTraining, RandomBytes(bytes, 1));
      for (size_t i = 0; i < 600; ++i) ASSERT_EQ(line[i], EncodeLineByte(0)) << c.mode << " " << i;
      // The signal rises within the filter's first half.
      size_t first = 600;
      while (first < line.size() && line[first] == EncodeLineByte(0)) ++first;
      EXPECT_LT(first, 600 + 8 * c.samplesPerSymbol3 / 3) << c.mode;
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0].first, kStreamComplete);
      // Data symbols: the 8 initial ones and the data bits, in whole symbols.
      const size_t dataSymbols = bytes == 0 ? 0 : (8 + bytes * 8 + c.bits - 1) / c.bits;
      const size_t symbols = c.trainingSymbols + dataSymbols + 24;
      const size_t end = 600 + (symbols * c.samplesPerSymbol3 + 2) / 3;
      // The completion falls in the read block that holds the end.
      EXPECT_EQ(events_[0].second / 256, end / 256) << c.mode << " " << bytes;
      // Silence after the end, whatever is read.
      for (size_t i = end + 1; i < line.size(); ++i) ASSERT_EQ(line[i], EncodeLineByte(0)) << c.mode << " " << i;
    }
  }
}

TEST_F(FaxSenderTest, ModesOutsideTheTableAreRefused) {
  for (uint16_t mode : {0, 9, 100, 0xFFFF}) {
    EXPECT_EQ(FaxSender::Create(mode, true, nullptr, nullptr, nullptr), nullptr) << mode;
  }
  EXPECT_TRUE(DebugLineContains("Oops, FaxSender with mode 9"));
}

TEST(FaxFilters, LengthsSymmetryPeaksAndEnds) {
  struct Case {
    const int16_t* taps;
    size_t count;
    int16_t peak;
  };
  const Case cases[] = {{kTxFilter20, 321, 4092}, {kTxFilter15, 241, 4092}, {kTxFilter10, 161, 4099}};
  for (const Case& c : cases) {
    const size_t middle = c.count / 2;
    EXPECT_EQ(c.taps[middle], c.peak) << c.count;
    for (size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(c.taps[k], c.taps[c.count - 1 - k]) << c.count << " " << k;
      EXPECT_LE(c.taps[k], c.peak) << c.count << " " << k;
    }
    EXPECT_LE(std::abs(c.taps[0]), 8) << c.count;
  }
}

TEST(FaxFilters, ReceiveFiltersLengthsSymmetryPeaksEndsAndGain) {
  struct Case {
    const int16_t* taps;
    size_t count;
    int16_t peak;
    int16_t end;
  };
  const Case cases[] = {{kRxFilter1601, 1601, 5674, 211}, {kRxFilter2401, 2401, 3766, 140}, {kRxFilter3201, 3201, 2818, 105}};
  for (const Case& c : cases) {
    const size_t middle = c.count / 2;
    EXPECT_EQ(c.taps[middle], c.peak) << c.count;
    bool negativeLobe = false;
    for (size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(c.taps[k], c.taps[c.count - 1 - k]) << c.count << " " << k;
      EXPECT_LE(c.taps[k], c.peak) << c.count << " " << k;
      negativeLobe |= c.taps[k] < 0;
    }
    EXPECT_TRUE(negativeLobe) << c.count;
    // Small positive ends, within a few units of the values given for them.
    EXPECT_GT(c.taps[0], 0) << c.count;
    EXPECT_NEAR(c.taps[0], c.end, 4) << c.count;
    // Every one of the 120 phases passes DC at about unit gain (Q14).
    for (size_t phase = 0; phase < 120; ++phase) {
      int32_t sum = 0;
      for (size_t k = phase; k < c.count; k += 120) sum += c.taps[k];
      EXPECT_NEAR(sum, 16384, 16384 / 20) << c.count << " phase " << phase;
    }
  }
}

// The senders' table encoder gives, for every sample of both laws, the
// byte the law's own encoder gives; a law whose characters do not come in
// groups of four magnitudes gets no table.
uint8_t EveryMagnitudeItsOwn(int16_t sample) { return static_cast<uint8_t>(sample); }

TEST(LineEncoder, EverySampleEncodesAsTheLawsOwnEncoder) {
  for (Law law : {Law::kALaw, Law::kMuLaw}) {
    LawScope scope(RecordOf(law));
    const LineEncoder* encoder = LineEncoder::For(&RecordOf(law));
    ASSERT_NE(encoder, nullptr);
    // Sample by sample, and as one block of every sample (eight at a time
    // and the tail).
    std::vector<int16_t> all;
    for (int32_t s = INT16_MIN; s <= INT16_MAX; ++s) all.push_back(static_cast<int16_t>(s));
    all.push_back(INT16_MIN);
    std::vector<uint8_t> block(all.size());
    encoder->Encode(all.data(), block.data(), all.size());
    size_t differences = 0;
    size_t blockDifferences = 0;
    for (size_t k = 0; k < all.size(); ++k) {
      if (encoder->Encode(all[k]) != EncodeLineByte(all[k])) ++differences;
      if (block[k] != EncodeLineByte(all[k])) ++blockDifferences;
    }
    EXPECT_EQ(differences, 0u) << (law == Law::kALaw ? "A-law" : "mu-law");
    EXPECT_EQ(blockDifferences, 0u) << (law == Law::kALaw ? "A-law" : "mu-law");
  }
  const CompandingLaw other = {ALawRecord.expand, &EveryMagnitudeItsOwn};
  EXPECT_EQ(LineEncoder::For(&other), nullptr);
  EXPECT_FALSE(LineEncoder(other).Exact());
}

// The carrier's modulation, eight samples at a time where it can, gives
// the saturated arithmetic's result sample by sample, for filter outputs,
// cosines, sines and amplitudes at and past their extremes.
TEST(MixCarrier, EqualsTheSaturatedArithmeticSampleBySample) {
  const int16_t outputs[] = {0, 1, -1, 2, 12345, -23456, 32767, -32767, -32768};
  const int16_t carriers[] = {0, 1, -1, 8191, -8192, 16383, 16384, -16384, 32767, -32768};
  const int16_t amplitudes[] = {0, 1, 5120, 24320, 32767, -1, -32768};
  auto clamp = [](int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); };
  std::mt19937 rng(9);
  for (int16_t amplitude : amplitudes) {
    for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{64}}) {
      std::vector<int16_t> i(count), q(count), c(count), s(count), out(count);
      for (size_t k = 0; k < count; ++k) {
        i[k] = outputs[rng() % std::size(outputs)];
        q[k] = outputs[rng() % std::size(outputs)];
        c[k] = carriers[rng() % std::size(carriers)];
        s[k] = carriers[rng() % std::size(carriers)];
      }
      MixCarrier(i.data(), q.data(), c.data(), s.data(), amplitude, out.data(), count);
      for (size_t k = 0; k < count; ++k) {
        const int32_t x = clamp(int32_t{clamp((i[k] * c[k]) >> 14)} - clamp((q[k] * s[k]) >> 14));
        ASSERT_EQ(out[k], clamp((amplitude * x) >> 9))
            << "i " << i[k] << " q " << q[k] << " c " << c[k] << " s " << s[k] << " amplitude " << amplitude;
      }
    }
  }
}

}  // namespace
}  // namespace morvane
