// ctest-labels: lapd mainroad
// LinkTimer, the protocol timer of the data links and the calls: its expiry
// arrives as a message, which counts only while it is the timer's current
// one. Scripts of starts, restarts and stops at given times, some made while
// the other timer's expiry is already queued behind the one being handled,
// with the expiries that must be heard and when.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/orlune/timer.h"
#include "morvane/signalling/lapd.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::DriverRuntimeTest;

constexpr uint32_t kDurationMs = 1000;
constexpr uint16_t kCodeBase = 0x0200;

enum class Op { kStart, kRestart, kStop };

struct Heard {
  int timer;
  uint32_t at;  // ms since the script began
  bool operator==(const Heard&) const = default;
};

// Something done to a timer: at a time of the script, or while the expiry
// of timer `onExpiryOf` is handled.
struct Step {
  uint32_t at;
  Op op;
  int timer;
};
struct Reaction {
  int onExpiryOf;
  Op op;
  int timer;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  std::optional<Reaction> reaction;
  std::vector<Heard> expected;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Two timers of the same duration, as a call's or a link's.
class TimerOwner : public MsgTarget {
 public:
  TimerOwner() : RefObject("TimerOwner"), MsgTarget(nullptr, 0, 0) {
    for (int i = 0; i < 2; ++i) timers[i].Set(kDurationMs, this, uint16_t(kCodeBase + i));
  }

  void Do(Op op, int timer) {
    switch (op) {
      case Op::kStart: timers[timer].Start(); break;
      case Op::kRestart: timers[timer].Restart(); break;
      case Op::kStop: timers[timer].Stop(); break;
    }
  }

  void MessageProc(Message* message) override {
    const int timer = message->code - kCodeBase;
    if (timer < 0 || timer > 1 || !timers[timer].TakeExpiry()) return;
    heard.push_back({timer, GetTickMs() - start});
    if (reaction && reaction->onExpiryOf == timer) Do(reaction->op, reaction->timer);
  }

  LinkTimer timers[2];
  std::optional<Reaction> reaction;
  std::vector<Heard> heard;
  uint32_t start = 0;
};

class LinkTimerTest : public DriverRuntimeTest, public ::testing::WithParamInterface<Script> {};

TEST_P(LinkTimerTest, HearsOnlyTheCurrentExpiryAtItsDueTime) {
  const Script& script = GetParam();
  RefPtr<TimerOwner> owner(new (MORVANE_HERE) TimerOwner());
  owner->reaction = script.reaction;
  owner->start = GetTickMs();
  uint32_t now = 0;
  for (const Step& step : script.steps) {
    AdvanceClockAndRun(step.at - now);
    now = step.at;
    owner->Do(step.op, step.timer);
  }
  AdvanceClockAndRun(5 * kDurationMs);
  EXPECT_EQ(owner->heard, script.expected);
  for (const LinkTimer& timer : owner->timers) EXPECT_FALSE(timer.Running());
}

const Script kScripts[] = {
    {"ExpiresAfterItsDuration", {{0, Op::kStart, 0}}, {}, {{0, 1000}}},
    {"StartWhileRunningKeepsTheDueTime", {{0, Op::kStart, 0}, {600, Op::kStart, 0}}, {}, {{0, 1000}}},
    {"RestartMovesTheDueTime", {{0, Op::kStart, 0}, {600, Op::kRestart, 0}}, {}, {{0, 1600}}},
    {"RestartOfAStoppedTimerStartsIt", {{200, Op::kRestart, 1}}, {}, {{1, 1200}}},
    {"StopCancels", {{0, Op::kStart, 0}, {500, Op::kStop, 0}}, {}, {}},
    {"StopsOfAStoppedTimerChangeNothing",
     {{0, Op::kStop, 0}, {100, Op::kStop, 0}, {200, Op::kStart, 0}, {300, Op::kStop, 1}, {400, Op::kStop, 1}},
     {},
     {{0, 1200}}},
    {"StartAfterAnExpiryRunsAfresh", {{0, Op::kStart, 0}, {1500, Op::kStart, 0}}, {}, {{0, 1000}, {0, 2500}}},
    {"QueuedExpiryOfAStoppedTimerIsStale", {{0, Op::kStart, 0}, {0, Op::kStart, 1}}, {{0, Op::kStop, 1}}, {{0, 1000}}},
    {"QueuedExpiryOfARestartedTimerIsStale",
     {{0, Op::kStart, 0}, {0, Op::kStart, 1}},
     {{0, Op::kRestart, 1}},
     {{0, 1000}, {1, 2000}}},
    {"QueuedExpiryOfATimerStartedAgainIsStale",
     {{0, Op::kStart, 0}, {0, Op::kStart, 1}},
     {{0, Op::kStart, 1}},
     {{0, 1000}, {1, 2000}}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, LinkTimerTest, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
