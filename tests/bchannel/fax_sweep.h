// The bit error rate sweep of the fax page receivers: spandsp's transmitter
// at -43 to 0 dBm0 with white noise 8 to 30 dB below the signal, a carrier
// and a sample-clock offset, into our receiver and spandsp's on the same
// line bytes. The benchmark prints its table; the soak test holds ours to
// no worse than spandsp's at 2 dB less noise.
#pragma once
#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morvane/bchannel/faxreceiver.h"
#include "morvane/bchannel/faxstream.h"
#include "tests/bchannel/fax_line.h"

namespace morvane::testing_support {

inline constexpr int kSweepRates[] = {2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
inline constexpr size_t kSweepSecond = 8000;
inline constexpr size_t kSweepDataBits = 20000;

struct SweepBitFeed {
  const std::vector<int>* bits;
  size_t next = 0;
  static int Get(void* user) {
    auto* f = static_cast<SweepBitFeed*>(user);
    return f->next < f->bits->size() ? (*f->bits)[f->next++] : 1;
  }
};

// spandsp's transmitters wrap round rather than saturate when a sample
// passes full scale, which at 0 dBm0 happens some hundred times a second
// (V.29, V.17): both receivers then lost nearly everything at any noise.
// They send at a level that never reaches full scale; the line brings the
// signal to the sweep's level and, like a codec, saturates its peaks.
inline constexpr float kSweepTransmitDbm0 = -13;

// The transmission: V.17's long training alone takes 1.4 s, so the signal
// is made long enough for training and data (a shorter one once cut off
// the last sixth of V.17's data, an error floor on both receivers).
inline std::vector<int16_t> SweepTransmit(uint16_t mode, const std::vector<int>& bits) {
  const int rate = kSweepRates[mode - 1];
  SweepBitFeed feed{&bits};
  std::vector<int16_t> signal(2 * kSweepSecond + (bits.size() + 400) * kSweepSecond / size_t(rate));
  if (mode <= 2) {
    v27ter_tx_state_t* tx = v27ter_tx_init(nullptr, rate, false, &SweepBitFeed::Get, &feed);
    v27ter_tx_power(tx, kSweepTransmitDbm0);
    signal.resize(size_t(v27ter_tx(tx, signal.data(), int(signal.size()))));
    v27ter_tx_free(tx);
  } else if (mode <= 4) {
    v29_tx_state_t* tx = v29_tx_init(nullptr, rate, false, &SweepBitFeed::Get, &feed);
    v29_tx_power(tx, kSweepTransmitDbm0);
    signal.resize(size_t(v29_tx(tx, signal.data(), int(signal.size()))));
    v29_tx_free(tx);
  } else {
    v17_tx_state_t* tx = v17_tx_init(nullptr, rate, false, &SweepBitFeed::Get, &feed);
    v17_tx_power(tx, kSweepTransmitDbm0);
    signal.resize(size_t(v17_tx(tx, signal.data(), int(signal.size()))));
    v17_tx_free(tx);
  }
  std::vector<int16_t> out(1000, 0);
  out.insert(out.end(), signal.begin(), signal.end());
  out.insert(out.end(), 3200, 0);
  return out;
}

// Errors over the data, at the alignment that fits best a probe of the
// data taken at its start, a quarter and half-way in; all bits wrong count
// as half. A probe at the start alone once made a burst of errors while a
// receiver settled count as a total loss.
inline double SweepBitErrorRate(const std::vector<int>& got, const std::vector<int>& sent) {
  constexpr size_t kProbe = 400;
  if (sent.size() < 2 * kProbe) return 0.5;
  long bestShift = 0;
  size_t bestErrors = SIZE_MAX;
  for (size_t probe : {size_t{0}, sent.size() / 4, sent.size() / 2}) {
    const size_t from = probe > 2000 ? probe - 2000 : 0;
    for (size_t at = from; at + kProbe <= got.size() && at < probe + 40000; ++at) {
      size_t errors = 0;
      for (size_t i = 0; i < kProbe && errors < bestErrors; ++i) errors += got[at + i] != sent[probe + i];
      if (errors < bestErrors) {
        bestErrors = errors;
        bestShift = long(at) - long(probe);
      }
    }
  }
  if (bestErrors == SIZE_MAX || bestErrors > kProbe / 4) return 0.5;
  size_t errors = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const long at = long(i) + bestShift;
    errors += at < 0 || size_t(at) >= got.size() || got[size_t(at)] != sent[i];
  }
  return std::min(0.5, double(errors) / double(sent.size()));
}

inline void SweepSink(void* owner, const uint8_t* block, uint32_t length) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(owner);
  bytes->insert(bytes->end(), block, block + length);
}

// Our receiver on the line bytes (in the law CurrentLaw names).
inline double OursSweepBer(uint16_t mode, const std::vector<uint8_t>& line, const std::vector<int>& data) {
  std::vector<uint8_t> bytes;
  int owner = 0;
  {
    RefPtr<ByteSinkStream> sink(new (MORVANE_HERE) ByteSinkStream(&SweepSink, &bytes));
    RefPtr<FaxReceiver> receiver(FaxReceiver::Create(mode, true, sink.get(), nullptr, &owner));
    receiver->WriteData(line.data(), line.size());
  }
  FaxReceiver::ForgetOwner(&owner);
  return SweepBitErrorRate(BitsOf(bytes), data);
}

inline double PeerSweepBer(uint16_t mode, const std::vector<int16_t>& heard, const std::vector<int>& data) {
  std::vector<int> bits;
  auto put = [](void* user, int bit) {
    if (bit >= 0) static_cast<std::vector<int>*>(user)->push_back(bit);
  };
  if (mode <= 2) {
    v27ter_rx_state_t* rx = v27ter_rx_init(nullptr, kSweepRates[mode - 1], put, &bits);
    v27ter_rx(rx, heard.data(), int(heard.size()));
    v27ter_rx_free(rx);
  } else if (mode <= 4) {
    v29_rx_state_t* rx = v29_rx_init(nullptr, kSweepRates[mode - 1], put, &bits);
    v29_rx(rx, heard.data(), int(heard.size()));
    v29_rx_free(rx);
  } else {
    v17_rx_state_t* rx = v17_rx_init(nullptr, kSweepRates[mode - 1], put, &bits);
    v17_rx(rx, heard.data(), int(heard.size()));
    v17_rx_free(rx);
  }
  return SweepBitErrorRate(bits, data);
}

// One line of the sweep: a carrier and clock offset at one level, both
// receivers' error rates at SNR 8, 10, ... 30 dB.
struct SweepLine {
  double hz;
  double ppm;
  float level;
  std::vector<double> ours;
  std::vector<double> peer;
};

inline constexpr int kSweepFirstSnr = 8;
inline constexpr int kSweepLastSnr = 30;

inline std::string SweepLineText(uint16_t mode, const SweepLine& line) {
  std::string text;
  char row[96];
  std::snprintf(row, sizeof row, "mode %d, %+.0f Hz, %+.0f ppm, %.0f dBm0\n  SNR  ours      spandsp\n", mode, line.hz,
                line.ppm, line.level);
  text += row;
  for (size_t k = 0; k < line.ours.size(); ++k) {
    std::snprintf(row, sizeof row, "  %3d  %.2e  %.2e\n", kSweepFirstSnr + 2 * int(k), line.ours[k], line.peer[k]);
    text += row;
  }
  return text;
}

// The SNR points of the line where ours is worse than spandsp's at 2 dB
// less SNR (the first point has no such neighbour).
inline std::vector<int> SweepWorsePoints(const SweepLine& line) {
  std::vector<int> worse;
  for (size_t k = 1; k < line.ours.size(); ++k) {
    if (line.ours[k] > line.peer[k - 1]) worse.push_back(kSweepFirstSnr + 2 * int(k));
  }
  return worse;
}

// The whole sweep of one mode on an A-law line, a line at a time.
inline void RunSweep(uint16_t mode, const std::function<void(const SweepLine&)>& each) {
  const CompandingLaw* law = CurrentLaw;
  CurrentLaw = &ALawRecord;
  std::mt19937 rng(99);
  std::vector<int> data(kSweepDataBits);
  for (int& b : data) b = int(rng() & 1);
  std::vector<int> sent(64, 1);  // fill before the data, as on a page
  sent.insert(sent.end(), data.begin(), data.end());
  struct Offset {
    double hz;
    double ppm;
  };
  const Offset offsets[] = {{0, 0}, {7, 100}, {-7, -100}};
  const float levels[] = {-43, -26, -13, 0};
  const std::vector<int16_t> clean = SweepTransmit(mode, sent);
  for (const Offset& o : offsets) {
    for (float level : levels) {
      SweepLine result{o.hz, o.ppm, level, {}, {}};
      for (int snr = kSweepFirstSnr; snr <= kSweepLastSnr; snr += 2) {
        const LineImpairment line{.gainDb = level - kSweepTransmitDbm0,
                                  .noiseDbm0 = level - float(snr),
                                  .carrierHz = o.hz,
                                  .clockPpm = o.ppm,
                                  .seed = snr};
        const std::vector<uint8_t> bytes = PeerToLine(Impair(clean, line), Law::kALaw);
        result.ours.push_back(OursSweepBer(mode, bytes, data));
        result.peer.push_back(PeerSweepBer(mode, LineToPeer(bytes, Law::kALaw), data));
      }
      each(result);
    }
  }
  CurrentLaw = law;
}

}  // namespace morvane::testing_support
