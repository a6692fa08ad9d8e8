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

// Does each step of a script at its time, then lets every timer run out.
template <typename Steps, typename Do>
void PlayScript(const Steps& steps, Do doStep) {
  uint32_t now = 0;
  for (const auto& step : steps) {
    AdvanceClockAndRun(step.at - now);
    now = step.at;
    doStep(step);
  }
  AdvanceClockAndRun(5 * kDurationMs);
}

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

// A test played from a table of scripts of type S.
template <typename S>
class ScriptTest : public DriverRuntimeTest, public ::testing::WithParamInterface<S> {};

using LinkTimerTest = ScriptTest<Script>;

TEST_P(LinkTimerTest, HearsOnlyTheCurrentExpiryAtItsDueTime) {
  const Script& script = GetParam();
  RefPtr<TimerOwner> owner(new (MORVANE_HERE) TimerOwner());
  owner->reaction = script.reaction;
  owner->start = GetTickMs();
  PlayScript(script.steps, [&](const Step& step) { owner->Do(step.op, step.timer); });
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

// The setting a timer's expiry uses: the last one made before its first
// start, and after that each new one at once (a pending timer keeps its due
// time but posts the new code). A timer that never starts posts nothing.
struct SettingStep {
  uint32_t at;
  enum Kind { kSet, kStart, kRestart, kStop } kind;
  uint32_t ms = 0;
  uint16_t code = 0;
};
struct Posted {
  uint16_t code;
  uint32_t at;
  bool operator==(const Posted&) const = default;
};
struct SettingScript {
  const char* name;
  std::vector<SettingStep> steps;
  std::vector<Posted> expected;
};

void PrintTo(const SettingScript& s, std::ostream* os) { *os << s.name; }

class SettingOwner : public MsgTarget {
 public:
  SettingOwner() : RefObject("SettingOwner"), MsgTarget(nullptr, 0, 0) {}

  void Do(const SettingStep& step) {
    switch (step.kind) {
      case SettingStep::kSet: timer.Set(step.ms, this, step.code); break;
      case SettingStep::kStart: timer.Start(); break;
      case SettingStep::kRestart: timer.Restart(); break;
      case SettingStep::kStop: timer.Stop(); break;
    }
  }

  void MessageProc(Message* message) override {
    if (timer.TakeExpiry()) posted.push_back({message->code, GetTickMs() - start});
  }

  LinkTimer timer;
  std::vector<Posted> posted;
  const uint32_t start = GetTickMs();
};

using LinkTimerSettingTest = ScriptTest<SettingScript>;

TEST_P(LinkTimerSettingTest, ExpiryUsesTheSettingInForce) {
  const SettingScript& script = GetParam();
  RefPtr<SettingOwner> owner(new (MORVANE_HERE) SettingOwner());
  PlayScript(script.steps, [&](const SettingStep& step) { owner->Do(step); });
  EXPECT_EQ(owner->posted, script.expected);
  EXPECT_FALSE(owner->timer.Running());
}

using S = SettingStep;
const SettingScript kSettingScripts[] = {
    {"LastSettingBeforeTheFirstStartCounts",
     {{0, S::kSet, 500, 0x301}, {0, S::kSet, 700, 0x302}, {100, S::kStart}},
     {{0x302, 800}}},
    {"FirstRestartUsesTheSetting", {{0, S::kSet, 400, 0x303}, {50, S::kRestart}}, {{0x303, 450}}},
    {"SetWhilePendingKeepsTheDueTimeAndPostsTheNewCode",
     {{0, S::kSet, 1000, 0x304}, {0, S::kStart}, {300, S::kSet, 400, 0x305}, {1500, S::kStart}},
     {{0x305, 1000}, {0x305, 1900}}},
    {"SetAfterAStopTakesEffectAtTheNextStart",
     {{0, S::kSet, 1000, 0x306}, {0, S::kStart}, {200, S::kStop}, {300, S::kSet, 600, 0x307}, {400, S::kStart}},
     {{0x307, 1000}}},
    {"NeverStartedTimerPostsNothing", {{0, S::kSet, 100, 0x308}, {50, S::kStop}}, {}},
};

INSTANTIATE_TEST_SUITE_P(Settings, LinkTimerSettingTest, ::testing::ValuesIn(kSettingScripts),
                         [](const ::testing::TestParamInfo<SettingScript>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace morvane
