// ctest-labels: runtime
#include <gtest/gtest.h>

#include <vector>

#include "morvane/core/msg.h"
#include "morvane/core/x75.h"
#include "morvane/orlune/timer.h"
#include "platform/clock.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::Delivery;
using testing_support::DriverRuntimeTest;
using testing_support::Recorder;

constexpr uint16_t kT200 = 0x0200;
constexpr uint16_t kT203 = 0x0203;

// A protocol object with its timers as members, as the state machines have.
class Machine : public Recorder {
 public:
  explicit Machine(std::vector<Delivery>* log) : Recorder(log, "Machine") {
    t200.Set(1000, this, kT200);
    t203.Set(10000, this, kT203);
  }
  TimerEvent t200;
  TimerEvent t203;
};

struct Firing {
  uint16_t code;
  uint32_t tick;
  bool operator==(const Firing&) const = default;
};

class TimerEventTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    DriverRuntimeTest::SetUp();
    start_ = GetTickMs();
    machine_ = RefPtr<Machine>(new (MORVANE_HERE) Machine(&log_));
    machine_->onMessage = [this](Message*) { fired_.push_back({log_.back().code, GetTickMs() - start_}); };
  }
  void TearDown() override {
    machine_.Reset();
    DriverRuntimeTest::TearDown();
  }

  std::vector<Delivery> log_;
  std::vector<Firing> fired_;
  RefPtr<Machine> machine_;
  uint32_t start_ = 0;
};

TEST_F(TimerEventTest, ExpiryPostsTheCodeToTheOwnerFromTheOwner) {
  machine_->t200.Start();
  AdvanceClockAndRun(999);
  EXPECT_TRUE(log_.empty());
  AdvanceClockAndRun(1);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].code, kT200);
  EXPECT_EQ(log_[0].parameter, 0);
  EXPECT_EQ(log_[0].sender, machine_.get());
  EXPECT_EQ(log_[0].target, machine_.get());
  EXPECT_EQ(log_[0].packet, nullptr);
  EXPECT_FALSE(machine_->t200.Pending());
}

TEST_F(TimerEventTest, StartWhilePendingKeepsTheDueTimeAndRestartMovesIt) {
  machine_->t200.Start();
  AdvanceClockAndRun(600);
  machine_->t200.Start();  // keeps 1000
  machine_->t203.Set(500, machine_.get(), kT203);
  machine_->t203.Start();  // due at 1100
  AdvanceClockAndRun(400);
  EXPECT_EQ(fired_, (std::vector<Firing>{{kT200, 1000}}));

  machine_->t200.Start();  // due at 2000
  AdvanceClockAndRun(50);
  machine_->t200.Restart();  // due at 2050
  AdvanceClockAndRun(1000);
  EXPECT_EQ(fired_, (std::vector<Firing>{{kT200, 1000}, {kT203, 1100}, {kT200, 2050}}));
}

TEST_F(TimerEventTest, StopPreventsTheExpiryAndRestartOfAnIdleTimerStartsIt) {
  machine_->t200.Start();
  AdvanceClockAndRun(500);
  machine_->t200.Stop();
  machine_->t200.Stop();  // idle: nothing to do
  AdvanceClockAndRun(5000);
  EXPECT_TRUE(fired_.empty());

  machine_->t200.Restart();
  AdvanceClockAndRun(1000);
  EXPECT_EQ(fired_, (std::vector<Firing>{{kT200, 6500}}));
}

// The expiry has been turned into a deferred call but has not run when the
// state machine stops its timer: no message follows.
TEST_F(TimerEventTest, StopAfterTheExpiryWasPostedCancelsIt) {
  machine_->t200.Start();
  platform::TestClock::AdvanceMs(1000);
  RunTimers();  // the worker's step: the expiry is posted, not run
  EXPECT_TRUE(machine_->t200.Pending());
  machine_->t200.Stop();
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_TRUE(fired_.empty());
}

// Two timers of one owner expiring together arrive in start order.
TEST_F(TimerEventTest, TwoTimersDueTogetherArriveInStartOrder) {
  machine_->t203.Set(1000, machine_.get(), kT203);
  machine_->t203.Start();
  machine_->t200.Start();
  AdvanceClockAndRun(1000);
  EXPECT_EQ(fired_, (std::vector<Firing>{{kT203, 1000}, {kT200, 1000}}));
}

}  // namespace
}  // namespace morvane
