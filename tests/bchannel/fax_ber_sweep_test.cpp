// ctest-labels: soak channel
// The fax page receivers' bit error rate sweep, every mode: spandsp's
// transmitter at -43 to 0 dBm0, white noise 8 to 30 dB below the signal,
// no offset or +-7 Hz of carrier with +-100 ppm of clock, into our receiver
// and spandsp's on the same line bytes. At every point ours is no worse
// than spandsp's at 2 dB less SNR. The table goes to the test log.
//
// Before the untrained equaliser's unit tap moved onto an on-time sample,
// 12 points failed here, in V.27ter and V.29: under noise the training
// locked onto wrong references and the data were lost where spandsp's
// receiver kept them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "morvane/orlune/map.h"
#include "tests/bchannel/fax_sweep.h"
#include "tests/bchannel/line_audio.h"

namespace morvane {
namespace {

using testing_support::DriverHeapTest;
using testing_support::SweepLine;

class FaxBerSweepTest : public DriverHeapTest, public ::testing::WithParamInterface<uint16_t> {
 protected:
  void SetUp() override {
    DriverHeapTest::SetUp();
    SetDebugPrint(false);  // the receivers' progress texts of some 300 runs
  }
  void TearDown() override {
    FaxReceiver::ForgetAll();
    OrderedMap::ReleasePool();
    DriverHeapTest::TearDown();
  }
};

TEST_P(FaxBerSweepTest, OursIsNoWorseThanSpandspAtTwoDecibelsLessSnr) {
  const uint16_t mode = GetParam();
  int points = 0;
  testing_support::RunSweep(mode, [&](const SweepLine& line) {
    std::fputs(testing_support::SweepLineText(mode, line).c_str(), stdout);
    for (int snr : testing_support::SweepWorsePoints(line)) {
      ADD_FAILURE() << "mode " << mode << ", " << line.hz << " Hz, " << line.ppm << " ppm, " << line.level
                    << " dBm0: ours worse at SNR " << snr << " dB than spandsp's at " << snr - 2 << " dB";
    }
    points += int(line.ours.size()) - 1;
  });
  EXPECT_EQ(points, 3 * 4 * 11);  // three offsets, four levels, 11 SNR pairs
}

INSTANTIATE_TEST_SUITE_P(EveryMode, FaxBerSweepTest, ::testing::Range<uint16_t>(1, 9),
                         [](const ::testing::TestParamInfo<uint16_t>& info) {
                           return "Mode" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace morvane
