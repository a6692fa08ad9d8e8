// ctest-labels: boards boards-s0 capi
// Calls between a CAPI application on the TJ300 card (its transceiver a
// terminal end of a simulated S0 bus) and Debian's libpri as the Euro-ISDN
// network on the bus's NT end: libpri's frames cross the bus through its
// HDLC and the line chip's PIO FIFO, the B channel runs through the card's
// DMA rings. libpri calls us (CONNECT_IND, answered, cleared by libpri with
// DISCONNECT_IND 0x3490) and answers our call (CONNECT_REQ to
// CONNECT_ACTIVE_IND, cleared by us). Our time runs on the settable clock,
// 8 frames of the bus per millisecond.
#include <gtest/gtest.h>

#include "tests/boards/s0_libpri_call_env.h"
#include "tests/boards/tj300_env.h"

namespace morvane {
namespace {

using namespace capitest;
using morvane::testing::S0LibpriCallTest;
using morvane::testing::Tj300Fixture;

class Tj300LibpriTest : public S0LibpriCallTest<Tj300Fixture<DataB3Test>> {
 protected:
  bool StartBoard() override {
    if (!Build()) return false;
    SwitchOn();
    return card_->State() == ADAPTER_ON;
  }
  uint32_t Controller() const override { return card_->CapiNumber(); }

  // While a call is up the transceiver stays activated and the layer-1
  // output is lit.
  void ExpectLineUp() const {
    EXPECT_EQ(card_->L1State(), Tj300Controller::kF7);
    EXPECT_NE(card_->AuxOutputs() & 0x40, 0) << "the layer-1 output";
  }
};

TEST_F(Tj300LibpriTest, LibpriCallsUsWeAnswerAndLibpriClears) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::optional<ActiveCall> call = LibpriCallsAndWeAnswer();
  ASSERT_TRUE(call);
  ExpectLineUp();
  EXPECT_NE(card_->DmaRunning(), 0) << "the answered call's B channel runs";
  ASSERT_NO_FATAL_FAILURE(LibpriClears(*call));
  EXPECT_EQ(card_->DmaRunning(), 0) << "no B channel after the call";
  EXPECT_EQ(bridge_->badFrames, 0);
}

TEST_F(Tj300LibpriTest, WeCallLibpriItAnswersAndWeClear) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::optional<ActiveCall> call = WeCallAndLibpriAnswers();
  ASSERT_TRUE(call);
  ExpectLineUp();
  EXPECT_NE(card_->DmaRunning(), 0) << "the answered call's B channel runs";
  ASSERT_NO_FATAL_FAILURE(WeClear(*call));
  EXPECT_EQ(card_->DmaRunning(), 0) << "no B channel after the call";
  EXPECT_EQ(bridge_->badFrames, 0);
}

}  // namespace
}  // namespace morvane
