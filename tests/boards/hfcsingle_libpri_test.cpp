// ctest-labels: boards boards-s0 capi
// Calls between a CAPI application on the single-port HFC board (terminal
// model, its chip model on a simulated S0 bus) and Debian's libpri as the
// Euro-ISDN network on the bus's NT end: libpri's frames cross the bus
// through its HDLC and the chip's memory FIFOs. libpri calls us
// (CONNECT_IND, answered, cleared by libpri) and answers our call
// (CONNECT_REQ to CONNECT_ACTIVE_IND, cleared by us). Our time runs on the
// settable clock, 8 frames of the bus per millisecond.
#include <gtest/gtest.h>

#include "tests/boards/hfcsingle_env.h"
#include "tests/boards/s0_libpri_call_env.h"

namespace morvane {
namespace {

using namespace capitest;
using morvane::testing::HfcSingleFixture;
using morvane::testing::S0LibpriCallTest;

class HfcSingleLibpriTest : public S0LibpriCallTest<HfcSingleFixture<DataB3Test>> {
 protected:
  bool StartBoard() override {
    if (!Build(false)) return false;
    SwitchOn();
    return true;
  }
  uint32_t Controller() const override { return board_->CapiNumber(); }
};

TEST_F(HfcSingleLibpriTest, LibpriCallsUsWeAnswerAndLibpriClears) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::optional<ActiveCall> call = LibpriCallsAndWeAnswer();
  ASSERT_TRUE(call);
  EXPECT_EQ(board_->LedState(), 2) << "line up, B1 on";
  ASSERT_NO_FATAL_FAILURE(LibpriClears(*call));
  EXPECT_EQ(board_->LedState(), 1) << "line up, no B channel";
  EXPECT_EQ(bridge_->badFrames, 0);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
}

TEST_F(HfcSingleLibpriTest, WeCallLibpriItAnswersAndWeClear) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::optional<ActiveCall> call = WeCallAndLibpriAnswers();
  ASSERT_TRUE(call);
  ASSERT_NO_FATAL_FAILURE(WeClear(*call));
  EXPECT_EQ(bridge_->badFrames, 0);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
}

}  // namespace
}  // namespace morvane
