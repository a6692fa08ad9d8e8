// ctest-labels: adapter mainroad
//
// CachedCast must give exactly what dynamic_cast gives, for every class it
// meets in any order, and also while an object is still being built or
// already being torn down, when the same class sits at another place in the
// object than in a complete one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "morvane/adapter/castcache.h"

namespace morvane {
namespace {

// The driver's shape: one virtual base with the count, interfaces beside
// it, the same interface reached at different offsets in different classes.
struct Counted {
  virtual ~Counted() = default;
  int count = 0;
};
struct Target : virtual Counted {
  long targetWord = 1;
};
struct Call : virtual Counted {
  long callWord = 2;
};
struct Other {
  virtual ~Other() = default;
  long otherWord = 3;
};

// Every cast a probe makes is checked against dynamic_cast on the spot.
using Probe = std::function<void(Target*)>;

void ExpectSameAnswer(Target* from) {
  EXPECT_EQ(CachedCast<Call>(from), dynamic_cast<Call*>(from));
  EXPECT_EQ(CachedCast<Other>(from), dynamic_cast<Other*>(from));
  EXPECT_EQ(CachedCast<Counted>(from), dynamic_cast<Counted*>(from));
}

struct PlainTarget : Target {};
struct CallTarget : Target, Call {};
struct OtherFirst : Other, Target, Call {
  long own = 4;
};
// Built inside a larger class, CallingPart's Target part sits at another
// distance from its Call part than in a complete CallingPart; its
// constructor and destructor cast themselves.
struct CallingPart : Target, Call {
  explicit CallingPart(const Probe& probe) : probe_(probe) { probe_(this); }
  ~CallingPart() override { probe_(this); }
  Probe probe_;
};
struct Wider : Other, CallingPart {
  explicit Wider(const Probe& probe) : CallingPart(probe) { probe(this); }
  long wide[3] = {5, 6, 7};
};

TEST(CachedCastTest, AgreesWithDynamicCastForEveryClassInAnyOrder) {
  PlainTarget plain;
  CallTarget call;
  OtherFirst other;
  const Probe none = [](Target*) {};
  CallingPart part(none);
  Wider wider(none);
  Target* const objects[] = {&plain, &call, &other, &part, &wider};
  // More classes than the cache holds, in turns and in runs, so that every
  // answer is given both fresh and remembered.
  for (int round = 0; round < 3; ++round) {
    for (Target* object : objects) ExpectSameAnswer(object);
    for (Target* object : objects) {
      ExpectSameAnswer(object);
      ExpectSameAnswer(object);
    }
    for (int i = 4; i >= 0; --i) ExpectSameAnswer(objects[i]);
  }
  EXPECT_EQ(CachedCast<Call>(static_cast<Target*>(nullptr)), nullptr);
}

TEST(CachedCastTest, AgreesWhileAnObjectIsBuiltAndTornDown) {
  // Complete objects of the class first, so that their answers are known
  // when the same class is met again half built inside a larger one.
  int probes = 0;
  const Probe check = [&probes](Target* self) {
    ++probes;
    ExpectSameAnswer(self);
  };
  for (int round = 0; round < 2; ++round) {
    auto complete = std::make_unique<CallingPart>(check);
    auto wider = std::make_unique<Wider>(check);
    ExpectSameAnswer(complete.get());
    ExpectSameAnswer(wider.get());
    wider.reset();
    complete.reset();
  }
  EXPECT_EQ(probes, 2 * (2 + 3));
}

TEST(CachedCastTest, EveryThreadKeepsItsOwnAnswers) {
  CallTarget call;
  PlainTarget plain;
  ExpectSameAnswer(&call);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(CachedCast<Call>(static_cast<Target*>(&call)), static_cast<Call*>(&call));
        EXPECT_EQ(CachedCast<Call>(static_cast<Target*>(&plain)), nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace morvane
