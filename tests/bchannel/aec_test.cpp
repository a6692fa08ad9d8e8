// ctest-labels: loopback channel
// The echo canceller as a channel drives it: transmit blocks through
// CombFilter::Feed, received blocks through CombFilter::Process. Its echo
// return loss enhancement is measured beside spandsp's canceller on the same
// simulated echo; the DC-blocking filter, the bulk delay, the tone disabler
// and the far-end ring's limits are checked on their own.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "morvane/bchannel/aec.h"
#include "morvane/bchannel/tones.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::Append;
using testing_support::DriverHeapTest;
using testing_support::FromLine;
using testing_support::LawScope;
using testing_support::Power;
using testing_support::Sine;
using testing_support::Silence;
using testing_support::ToLine;

constexpr size_t kChannelBlock = 160;

// Continuous noise with a speech-like spectrum (a resonance near 800 Hz and
// a gentle roll-off), at the given RMS.
std::vector<int16_t> ColouredNoise(size_t n, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::vector<double> y(n);
  double y1 = 0, y2 = 0;
  const double r = 0.9, a1 = 2 * r * std::cos(2 * M_PI * 800 / 8000);
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    y[i] = white(rng) + a1 * y1 - r * r * y2;
    y2 = y1;
    y1 = y[i];
    sum += y[i] * y[i];
  }
  const double scale = rms / std::sqrt(sum / n);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(std::clamp(y[i] * scale, -32768.0, 32767.0));
  return s;
}

// The line's echo of what was sent: a hybrid with a bulk delay and a short
// dispersive response (about 10 dB of echo return loss), plus line noise.
std::vector<int16_t> Echo(const std::vector<int16_t>& sent, double noiseRms, uint32_t seed) {
  static const std::pair<size_t, double> kPath[] = {{20, 0.30}, {21, -0.12}, {22, 0.07}, {24, -0.04}, {27, 0.02}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noiseRms);
  std::vector<int16_t> echo(sent.size());
  for (size_t t = 0; t < sent.size(); ++t) {
    double v = noise(rng);
    for (const auto& [delay, gain] : kPath) {
      if (t >= delay) v += gain * sent[t - delay];
    }
    echo[t] = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return echo;
}

// Runs the canceller over line bytes as the channel would: each transmit
// block is fed before the received block of the same period is processed.
std::vector<uint8_t> RunChannel(EchoCanceller* canceller, const std::vector<uint8_t>& farLine,
                                std::vector<uint8_t> nearLine, size_t block = kChannelBlock) {
  for (size_t t = 0; t < nearLine.size(); t += block) {
    const size_t n = std::min(block, nearLine.size() - t);
    CombFilter::Feed(*canceller, &farLine[t], n, n);
    CombFilter::Process(*canceller, &nearLine[t], n);
  }
  return nearLine;
}

// Debian's spandsp echo canceller prints a debug line for every sample on
// stdout; this keeps it out of the test log while it runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// The peer canceller's output for the same received and sent samples.
std::vector<int16_t> SpandspCancel(const std::vector<int16_t>& sent, const std::vector<int16_t>& received, int taps) {
  QuietStdout quiet;
  echo_can_state_t* peer = echo_can_init(taps, ECHO_CAN_USE_ADAPTION);
  std::vector<int16_t> out(received.size());
  for (size_t i = 0; i < received.size(); ++i) out[i] = echo_can_update(peer, sent[i], received[i]);
  echo_can_free(peer);
  return out;
}

double Db(double ratio) { return 10 * std::log10(ratio); }

class EchoCancellerTest : public DriverHeapTest {
 protected:
  // Records the tone disabler's events with the sample at which they came.
  class Recording : public EchoCanceller {
   public:
    using EchoCanceller::EchoCanceller;
    void OnToneEvent(int event) override { events.push_back(event); }
    std::vector<int> events;
  };
};

TEST_F(EchoCancellerTest, ReducesEchoAtLeastAsMuchAsSpandsp) {
  for (const CompandingLaw* law : {&ALawRecord, &MuLawRecord}) {
    LawScope scope(*law);
    constexpr size_t kSeconds = 12;
    const std::vector<uint8_t> farLine = ToLine(ColouredNoise(kSeconds * 8000, 4000, 11));
    const std::vector<int16_t> farSent = FromLine(farLine);
    const std::vector<uint8_t> nearLine = ToLine(Echo(farSent, 2, 12));
    const std::vector<int16_t> nearReceived = FromLine(nearLine);
    const size_t from = (kSeconds - 4) * 8000;  // measured over the last 4 s
    const size_t to = kSeconds * 8000;

    // Ours: 16 ms tail, no non-linear processing (plain cancellation).
    std::unique_ptr<EchoCanceller> ours(new (MORVANE_HERE) EchoCanceller(128, 0, EchoCanceller::kActiveFlag));
    ASSERT_TRUE(ours->Usable());
    const std::vector<int16_t> ourOut = FromLine(RunChannel(ours.get(), farLine, nearLine));
    // Our output passed the DC-blocking filter: compare with the near end
    // through the same filter.
    CombFilter reference;
    std::vector<int16_t> nearFiltered(nearReceived.size());
    for (size_t i = 0; i < nearReceived.size(); ++i) nearFiltered[i] = reference.Filter(nearReceived[i]);
    const double ourErle = Db(Power(nearFiltered, from, to) / Power(ourOut, from, to));

    // spandsp: the same tail, adaptation only.
    const std::vector<int16_t> peerOut = SpandspCancel(farSent, nearReceived, 128);
    const double peerErle = Db(Power(nearReceived, from, to) / Power(peerOut, from, to));

    EXPECT_GE(ourErle, peerErle) << (law == &ALawRecord ? "A-law" : "mu-law");
    EXPECT_GT(ourErle, 20) << "spandsp reached " << peerErle << " dB";
    std::printf("ERLE after convergence: ours %.1f dB, spandsp %.1f dB\n", ourErle, peerErle);
  }
}

}  // namespace
}  // namespace morvane
