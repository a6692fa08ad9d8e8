// ctest-labels: runtime mainroad
#include "morvane/core/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "morvane/orlune/lock.h"
#include "tests/core/msg_fixture.h"

namespace morvane {
namespace {

using testing_support::DriverRuntimeTest;

// Checks the context, a record of the current controller, application, PLCI and NCCI that code
// changes inside nested frames. A push opens a frame and may set values, a setter replaces them
// within it, and a pop or the frame's destructor brings back what was current before. The fixture
// builds two lines with an application and a PLCI each, plus one NCCI on the second PLCI, so a
// test can tell from pointers which set is current and from reference counts who holds it. Frames
// have to close innermost first, and setters need an open frame. Misuse is recognised by the
// assertion text and break that the base fixture captures.
class Thing : public RefObject {
 public:
  explicit Thing(const char* name) : RefObject(name) {}
};

class FakePlci : public ContextPlci {
 public:
  // The links handed to the context interface add no reference: a line counts 2 with no frame
  // open, one for the fixture and one for controller_. The two RefPtr members are therefore what
  // keeps the linked objects alive as long as the PLCI.
  FakePlci(RefObject* controller, RefObject* application)
      : RefObject("FakePlci"), controller_(controller), application_(application) {
    SetContextLinks(controller, application, reinterpret_cast<BProtocol*>(&bProtocol_));
  }

  RefPtr<RefObject> controller_;
  RefPtr<RefObject> application_;
  // Only the address matters: the tests compare the pointer the context returns with this PLCI's
  // own and never read the contents.
  uint16_t bProtocol_[4] = {};
};

class FakeNcci : public ContextNcci {
 public:
  // Holding the PLCI by RefPtr raises its count for the NCCI's whole life, which is why plci2_
  // rests at 2 while plci1_ rests at 1.
  explicit FakeNcci(ContextPlci* plci) : RefObject("FakeNcci"), plci_(plci) {}
  // This is how the context gets from an NCCI to a PLCI, and through that PLCI's links to the line
  // and application.
  ContextPlci* ContextPLCI() override { return plci_.get(); }

  RefPtr<ContextPlci> plci_;
};

// Arguments are taken by value, so string literals decay to const char* and pointers are copied.
// The returned RefPtr is the new object's only holder.
template <typename T, typename... Args>
RefPtr<T> Make(Args... args) {
  return RefPtr<T>(new (MORVANE_HERE) T(args...));
}

class ContextTest : public DriverRuntimeTest {
 protected:
  void SetUp() override {
    // The base goes first because the objects below are allocated from the driver heap, which
    // exists only while the runtime does.
    DriverRuntimeTest::SetUp();
    line1_ = Make<Thing>("Controller1");
    line2_ = Make<Thing>("Controller2");
    app1_ = Make<Thing>("Application1");
    app2_ = Make<Thing>("Application2");
    plci1_ = Make<FakePlci>(line1_.get(), app1_.get());
    plci2_ = Make<FakePlci>(line2_.get(), app2_.get());
    ncci2_ = Make<FakeNcci>(plci2_.get());
  }
  void TearDown() override {
    EXPECT_EQ(PeekContextController(), nullptr) << "a frame was left open";
    // Holders go before what they hold: the NCCI releases plci2_, then the PLCIs release the lines
    // and applications. Only then can each of those four be expected at exactly 1, so a reference
    // the context failed to give back shows here by name.
    ncci2_.Reset();
    plci1_.Reset();
    plci2_.Reset();
    for (auto* thing : {&line1_, &line2_, &app1_, &app2_}) {
      EXPECT_EQ((*thing)->RefCount(), 1) << (*thing)->ObjectName();
      thing->Reset();
    }
    // Must come last, since the base expects the driver heap to be empty and then destroys the
    // runtime.
    DriverRuntimeTest::TearDown();
  }

  // The assertion's line on the debugger and one break.
  void ExpectAssertion(int line) {
    const std::string expected = "MORVANE Assertion failed in file context, line " + std::to_string(line) + "\n";
    const auto lines = DebugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(breaks_, 1);
    ClearDebug();
  }
  void ExpectNoAssertion() {
    EXPECT_TRUE(DebugLines().empty());
    EXPECT_EQ(breaks_, 0);
  }

  // Counts at the start of a test: each line and application 2 (fixture and its PLCI), plci1_ 1,
  // plci2_ 2 (fixture and NCCI), ncci2_ 1. The literal counts in the tests build on these.
  RefPtr<Thing> line1_, line2_, app1_, app2_;
  RefPtr<FakePlci> plci1_, plci2_;
  RefPtr<FakeNcci> ncci2_;
};

TEST_F(ContextTest, NcciFrameGivesItsPlciLineAndApplicationAndPopRestoresAllFour) {
  ContextFrame outer;
  PushContextPLCI(&outer, plci1_.get());
  // Peek returns null quietly, whereas Get with nothing set fires an assertion and would fail the
  // check at the end of the test.
  EXPECT_EQ(PeekContextNCCI(), nullptr);
  {
    ContextFrame inner;
    // Only the NCCI is passed; the other values follow from it: plci2_ from the NCCI, then line2_
    // and app2_ from that PLCI's links.
    PushContextNCCI(&inner, ncci2_.get());
    EXPECT_EQ(GetContextNCCI(), ncci2_.get());
    EXPECT_EQ(GetContextPLCI(), plci2_.get());
    EXPECT_EQ(GetContextApplication(), app2_.get());
    EXPECT_EQ(PeekContextController(), line2_.get());
    EXPECT_EQ(GetContextBProtocol(), plci2_->ContextBProtocol());
    PopContext(&inner);
    EXPECT_FALSE(inner.IsOpen());
  }
  EXPECT_EQ(PeekContextNCCI(), nullptr);
  EXPECT_EQ(GetContextPLCI(), plci1_.get());
  EXPECT_EQ(GetContextApplication(), app1_.get());
  EXPECT_EQ(PeekContextController(), line1_.get());
  PopContext(&outer);
  EXPECT_EQ(PeekContextPLCI(), nullptr);
  EXPECT_EQ(PeekContextApplication(), nullptr);
  ExpectNoAssertion();
}

TEST_F(ContextTest, ValuesAreCountedOnceWhileCurrentOrSaved) {
  ContextFrame outer;
  PushContextPLCI(&outer, plci1_.get());
  EXPECT_EQ(plci1_->RefCount(), 2);
  EXPECT_EQ(line1_->RefCount(), 3);  // the PLCI's and the record's
  ContextFrame inner;
  // A plain push changes no value, so saved and current are the same object. Counting both would
  // give 3 here.
  PushContext(&inner);
  EXPECT_EQ(plci1_->RefCount(), 2);  // current and saved by the inner frame: one value, one count
  PopContext(&inner);
  EXPECT_EQ(plci1_->RefCount(), 2);
  PopContext(&outer);
  EXPECT_EQ(plci1_->RefCount(), 1);
  EXPECT_EQ(line1_->RefCount(), 2);
}

// A value replaced inside an inner frame is held by that frame alone once
// nobody else holds it, and is current again when the frame closes; setting
// back the value the frame saved, and replacing it again, keep every count
// right.
TEST_F(ContextTest, ValueSavedByAFrameLivesWhileOnlyTheFrameHoldsIt) {
  class Watched : public Thing {
   public:
    explicit Watched(bool* gone) : Thing("Watched"), gone_(gone) {}
    ~Watched() override { *gone_ = true; }
    bool* gone_;
  };
  // Declared before the object and the frames, so it is still there whenever the destructor writes
  // to it.
  bool gone = false;
  const int32_t app1 = app1_->RefCount(), app2 = app2_->RefCount();  // their PLCIs hold them too
  RefPtr<Watched> watched(new (MORVANE_HERE) Watched(&gone));
  Watched* raw = watched.get();
  ContextFrame outer;
  PushContextApplication(&outer, raw);
  EXPECT_EQ(raw->RefCount(), 2);
  ContextFrame inner;
  PushContextApplication(&inner, app1_.get());
  EXPECT_EQ(app1_->RefCount(), app1 + 1);
  // Drops the count from 2 to 1. What remains is the reference for the value the inner frame
  // saved, as app1_ is the current one.
  watched.Reset();
  ASSERT_FALSE(gone) << "saved by the inner frame";
  EXPECT_EQ(raw->RefCount(), 1);

  // Saved and current are now the same object and share one count, so raw stays at 1 while app1_
  // falls from 3 back to 2.
  SetContextApplication(raw);  // back to what the inner frame saved
  EXPECT_EQ(GetContextApplication(), raw);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(app1_->RefCount(), app1);
  // The current value changes but the saved one still needs its reference: raw must stay at 1, as
  // dropping it here would destroy an object the pop has to bring back.
  SetContextApplication(app2_.get());  // and away again
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(app2_->RefCount(), app2 + 1);

  PopContext(&inner);
  ASSERT_FALSE(gone);
  EXPECT_EQ(GetContextApplication(), raw);
  EXPECT_EQ(raw->RefCount(), 1);
  EXPECT_EQ(app2_->RefCount(), app2);
  PopContext(&outer);
  EXPECT_TRUE(gone) << "released with the last frame that held it";
  EXPECT_EQ(PeekContextApplication(), nullptr);
  ExpectNoAssertion();
}

// Frames that change different slots: each close gives back exactly the
// slots its frame changed, and the values the middle frame left alone stay
// as the outer one set them, each counted once.
TEST_F(ContextTest, EachCloseRestoresTheSlotsItsFrameChanged) {
  struct Expected {
    RefObject* controller;
    RefObject* application;
    ContextPlci* plci;
    ContextNcci* ncci;
  };
  const int32_t line1 = line1_->RefCount(), app1 = app1_->RefCount(), app2 = app2_->RefCount();
  auto check = [&](const Expected& e, const char* stage) {
    EXPECT_EQ(PeekContextController(), e.controller) << stage;
    EXPECT_EQ(PeekContextApplication(), e.application) << stage;
    EXPECT_EQ(PeekContextPLCI(), e.plci) << stage;
    EXPECT_EQ(PeekContextNCCI(), e.ncci) << stage;
  };
  ContextFrame outer, middle, inner;
  PushContextPLCI(&outer, plci1_.get());
  // Replaces the application alone, so the context now pairs plci1_ with app2_, an application
  // that is not that PLCI's own. The slots are independent once set.
  PushContextApplication(&middle, app2_.get());
  check({line1_.get(), app2_.get(), plci1_.get(), nullptr}, "middle open");
  EXPECT_EQ(line1_->RefCount(), line1 + 1);
  EXPECT_EQ(app1_->RefCount(), app1 + 1) << "saved by the middle frame";
  EXPECT_EQ(app2_->RefCount(), app2 + 1);

  // Changes the controller, PLCI and NCCI, but the application it brings is app2_ again, which is
  // current already. Its count therefore stays at 3 and does not become 4.
  PushContextNCCI(&inner, ncci2_.get());
  check({line2_.get(), app2_.get(), plci2_.get(), ncci2_.get()}, "inner open");
  EXPECT_EQ(app2_->RefCount(), app2 + 1) << "the same application as below: one count";
  EXPECT_EQ(plci1_->RefCount(), 2) << "saved by the inner frame";
  PopContext(&inner);
  check({line1_.get(), app2_.get(), plci1_.get(), nullptr}, "inner closed");
  EXPECT_EQ(plci2_->RefCount(), 2) << "the NCCI's and the test's";
  EXPECT_EQ(line2_->RefCount(), 2);

  PopContext(&middle);
  check({line1_.get(), app1_.get(), plci1_.get(), nullptr}, "middle closed");
  EXPECT_EQ(app2_->RefCount(), app2);
  EXPECT_EQ(app1_->RefCount(), app1 + 1);
  PopContext(&outer);
  check({nullptr, nullptr, nullptr, nullptr}, "all closed");
  EXPECT_EQ(plci1_->RefCount(), 1);
  ExpectNoAssertion();
}

// Frames of every kind nested three deep in every order, the innermost one
// also changing its PLCI: each close gives back exactly the four values and
// the reference counts that were there before its frame opened.
TEST_F(ContextTest, EveryNestingOfFramesClosesBackToWhatWasBefore) {
  struct Snapshot {
    RefObject* controller;
    RefObject* application;
    ContextPlci* plci;
    ContextNcci* ncci;
    int32_t counts[7];
    // The defaulted comparison covers the array element by element, so one wrong count among the
    // seven is enough to fail a level.
    bool operator==(const Snapshot&) const = default;
  };
  auto snapshot = [&] {
    return Snapshot{PeekContextController(),
                    PeekContextApplication(),
                    PeekContextPLCI(),
                    PeekContextNCCI(),
                    {line1_->RefCount(), line2_->RefCount(), app1_->RefCount(), app2_->RefCount(),
                     plci1_->RefCount(), plci2_->RefCount(), ncci2_->RefCount()}};
  };
  struct Kind {
    const char* name;
    std::function<void(ContextFrame*)> push;
  };
  const Kind kinds[] = {
      {"plain", [](ContextFrame* f) { PushContext(f); }},
      {"application2", [this](ContextFrame* f) { PushContextApplication(f, app2_.get()); }},
      {"PLCI1", [this](ContextFrame* f) { PushContextPLCI(f, plci1_.get()); }},
      {"PLCI2", [this](ContextFrame* f) { PushContextPLCI(f, plci2_.get()); }},
      {"NCCI2", [this](ContextFrame* f) { PushContextNCCI(f, ncci2_.get()); }},
  };
  // Five kinds at three levels give 125 nestings, including the same kind repeated. The trace text
  // names the failing one, for example "PLCI1 > NCCI2 > plain".
  for (const Kind& a : kinds) {
    for (const Kind& b : kinds) {
      for (const Kind& c : kinds) {
        SCOPED_TRACE(std::string(a.name) + " > " + b.name + " > " + c.name);
        ContextFrame frames[3];
        Snapshot before[3];
        const Kind* order[3] = {&a, &b, &c};
        for (int level = 0; level < 3; ++level) {
          // Taken before the push, so before[level] is the state that closing this same level has
          // to reproduce.
          before[level] = snapshot();
          order[level]->push(&frames[level]);
        }
        // A setter acts on the innermost frame, so closing level 2 must undo this change together
        // with whatever its push did.
        SetContextPLCI(plci1_.get());
        EXPECT_EQ(PeekContextPLCI(), plci1_.get());
        // Runs from the innermost outwards, because popping a frame with another still open inside
        // it asserts.
        for (int level = 2; level >= 0; --level) {
          PopContext(&frames[level]);
          EXPECT_TRUE(snapshot() == before[level]) << "closing level " << level;
        }
      }
    }
  }
  ExpectNoAssertion();
}

TEST_F(ContextTest, SettingTheSamePlciTwiceChangesNoCount) {
  ContextFrame frame;
  PushContextPLCI(&frame, plci1_.get());
  // Taken after the push, so the context's own references are included: 2 for the PLCI, 3 each for
  // the line and application. Setting the same PLCI must neither add to these nor release any.
  const int32_t plci = plci1_->RefCount(), line = line1_->RefCount(), app = app1_->RefCount();
  SetContextPLCI(plci1_.get());
  EXPECT_EQ(plci1_->RefCount(), plci);
  EXPECT_EQ(line1_->RefCount(), line);
  EXPECT_EQ(app1_->RefCount(), app);
  PopContext(&frame);
  ExpectNoAssertion();
}

TEST_F(ContextTest, ReplacedValueIsReleased) {
  const int32_t app1 = app1_->RefCount(), app2 = app2_->RefCount();
  ContextFrame frame;
  PushContextApplication(&frame, app1_.get());
  EXPECT_EQ(app1_->RefCount(), app1 + 1);
  // The frame saved an empty slot, not app1_, so nothing needs app1_ for the close and its count
  // falls from 3 to 2 at once.
  SetContextApplication(app2_.get());
  EXPECT_EQ(app1_->RefCount(), app1);
  EXPECT_EQ(app2_->RefCount(), app2 + 1);
  // The controller can be set with no PLCI current. That the pop releases it is checked in
  // TearDown, which expects line1_ back at 1.
  SetContextController(line1_.get());
  EXPECT_EQ(PeekContextController(), line1_.get());
  PopContext(&frame);
  ExpectNoAssertion();
}

TEST_F(ContextTest, NcciWithoutOuterNcciAssertsAndReturnsNull) {
  ContextFrame frame;
  PushContextPLCI(&frame, plci1_.get());
  // A PLCI frame sets no NCCI, so the getter both asserts and returns null.
  EXPECT_EQ(GetContextNCCI(), nullptr);
  ExpectAssertion(213);
  PopContext(&frame);
}

TEST_F(ContextTest, EveryMisuseFiresItsAssertion) {
  struct Case {
    const char* name;
    std::function<void()> misuse;
    int line;
  };
  // The cases run one after another on the same empty context, so each has to leave it empty for
  // the next. The setters must refuse their value as well as assert.
  const Case cases[] = {
      {"GetContextApplication with none set", [] { EXPECT_EQ(GetContextApplication(), nullptr); }, 201},
      {"GetContextPLCI with none set", [] { EXPECT_EQ(GetContextPLCI(), nullptr); }, 207},
      {"GetContextNCCI with none set", [] { EXPECT_EQ(GetContextNCCI(), nullptr); }, 213},
      {"GetContextBProtocol with no PLCI", [] { EXPECT_EQ(GetContextBProtocol(), nullptr); }, 219},
      {"SetContextController without a frame", [&] { SetContextController(line1_.get()); }, 115},
      {"SetContextApplication without a frame", [&] { SetContextApplication(app1_.get()); }, 135},
      {"SetContextPLCI without a frame", [&] { SetContextPLCI(plci1_.get()); }, 155},
      {"SetContextNCCI without a frame", [&] { SetContextNCCI(ncci2_.get()); }, 178},
      {"PopContext of a frame never opened",
       [] {
         // Its destructor runs before the assertion count is checked. It must stay silent for a
         // frame that never opened, or two lines would be found where one is expected.
         ContextFrame never;
         PopContext(&never);
       },
       65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.misuse();
    ExpectAssertion(c.line);
    EXPECT_EQ(PeekContextController(), nullptr);
    EXPECT_EQ(PeekContextApplication(), nullptr);
    EXPECT_EQ(PeekContextPLCI(), nullptr);
  }
}

TEST_F(ContextTest, SettersRefuseNullInsideAFrame) {
  struct Case {
    std::function<void()> set;
    int line;
  };
  // The numbers are the same as for setting without a frame: each setter reports both kinds of
  // misuse through one assertion.
  const Case cases[] = {
      {[] { SetContextController(nullptr); }, 115},
      {[] { SetContextApplication(nullptr); }, 135},
      {[] { SetContextPLCI(nullptr); }, 155},
      {[] { SetContextNCCI(nullptr); }, 178},
  };
  ContextFrame frame;
  PushContextPLCI(&frame, plci1_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    c.set();
    ExpectAssertion(c.line);
    // A refused null leaves the slot as it was; it does not clear it.
    EXPECT_EQ(PeekContextPLCI(), plci1_.get());
    EXPECT_EQ(PeekContextApplication(), app1_.get());
  }
  PopContext(&frame);
}

TEST_F(ContextTest, FrameClosesWithItsScope) {
  {
    ContextFrame frame;
    PushContextNCCI(&frame, ncci2_.get());
    EXPECT_TRUE(frame.IsOpen());
  }
  EXPECT_EQ(PeekContextNCCI(), nullptr);
  EXPECT_EQ(ncci2_->RefCount(), 1);
  ExpectNoAssertion();
}

// Closing an outer frame while an inner one is still open asserts and
// closes both; the inner frame's own close then has nothing left to do.
TEST_F(ContextTest, PoppingAnOuterFrameClosesTheInnerOnesFirst) {
  ContextFrame outer;
  PushContextPLCI(&outer, plci1_.get());
  ContextFrame middle;
  PushContextPLCI(&middle, plci2_.get());
  {
    ContextFrame inner;
    PushContextNCCI(&inner, ncci2_.get());
    // The inner frame is still on top, so this closes two frames but reports only once. The outer
    // frame stays open, which is why plci1_ is current again.
    PopContext(&middle);
    ExpectAssertion(65);
    EXPECT_FALSE(inner.IsOpen());
    EXPECT_EQ(PeekContextPLCI(), plci1_.get());
    EXPECT_EQ(PeekContextNCCI(), nullptr);
  }
  // The inner frame's destructor has run by now, and the helper above had cleared the output, so a
  // second close that complained would show here.
  ExpectNoAssertion();
  EXPECT_EQ(PeekContextPLCI(), plci1_.get());
  EXPECT_EQ(ncci2_->RefCount(), 1);
  PopContext(&outer);
  ExpectNoAssertion();
}

TEST_F(ContextTest, PushingAnOpenFrameAgainChangesNothing) {
  ContextFrame frame;
  PushContextPLCI(&frame, plci1_.get());
  PushContext(&frame);
  EXPECT_EQ(PeekContextPLCI(), plci1_.get());
  // One pop is enough to empty the context, which shows that the second push added no level.
  PopContext(&frame);
  EXPECT_EQ(PeekContextPLCI(), nullptr);
  ExpectNoAssertion();
}

// Pushing a frame that is open already opens nothing new: the value is set
// inside that frame, the one the frame had set is released at once, and the
// close gives back what was there before the frame.
TEST_F(ContextTest, PushingAnOpenFrameWithAValueReplacesTheFramesOwn) {
  struct Case {
    const char* name;
    std::function<void(ContextFrame*)> push;
    ContextNcci* ncci;
  };
  // plci2_ and ncci2_ both lead to app2_, so the three cases share the same expected application
  // and differ only in the NCCI.
  const Case cases[] = {
      {"application", [this](ContextFrame* f) { PushContextApplication(f, app2_.get()); }, nullptr},
      {"PLCI", [this](ContextFrame* f) { PushContextPLCI(f, plci2_.get()); }, nullptr},
      {"NCCI", [this](ContextFrame* f) { PushContextNCCI(f, ncci2_.get()); }, ncci2_.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t app1 = app1_->RefCount(), app2 = app2_->RefCount(), ncci2 = ncci2_->RefCount();
    ContextFrame frame;
    PushContextApplication(&frame, app1_.get());
    EXPECT_EQ(app1_->RefCount(), app1 + 1);
    // The frame saved an empty slot, so app1_ goes from 3 to 2 here and not at the pop, while
    // app2_ rises from 2 to 3.
    c.push(&frame);
    EXPECT_EQ(PeekContextApplication(), app2_.get());
    EXPECT_EQ(PeekContextNCCI(), c.ncci);
    EXPECT_EQ(app1_->RefCount(), app1) << "replaced inside its own frame: released";
    EXPECT_EQ(app2_->RefCount(), app2 + 1);
    PopContext(&frame);
    EXPECT_FALSE(frame.IsOpen());
    EXPECT_EQ(PeekContextApplication(), nullptr);
    EXPECT_EQ(PeekContextPLCI(), nullptr);
    EXPECT_EQ(PeekContextNCCI(), nullptr);
    EXPECT_EQ(app2_->RefCount(), app2);
    EXPECT_EQ(ncci2_->RefCount(), ncci2);
  }
  ExpectNoAssertion();
}

// A caller that holds the lock makes a PLCI or NCCI current in the same
// hold: the PLCI it replaces, held by the context alone, is destroyed only
// after the lock is let go, and the new value with its PLCI, line and
// application is current.
class WatchedPlci : public FakePlci {
 public:
  // RefObject is a virtual base, so the most derived class constructs it: the name given here
  // counts and the one in FakePlci's constructor is ignored.
  WatchedPlci(RefObject* line, RefObject* app, int* destroyedUnderLock)
      : RefObject("WatchedPlci"), FakePlci(line, app), destroyedUnderLock_(destroyedUnderLock) {}
  ~WatchedPlci() override { *destroyedUnderLock_ = DriverLockHeld() ? 1 : 0; }
  int* destroyedUnderLock_;
};

TEST_F(ContextTest, SetWhileLockedReleasesTheOldValueAfterTheLock) {
  struct Case {
    const char* name;
    std::function<void(ContextReleases*)> set;
    bool ncciCurrent;
  };
  const Case cases[] = {
      {"PLCI", [this](ContextReleases* r) { SetContextPLCILocked(plci2_.get(), r); }, false},
      {"NCCI", [this](ContextReleases* r) { SetContextNCCILocked(ncci2_.get(), r); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays -1 until the old PLCI is destroyed, then becomes 1 if the lock was held at that moment
    // and 0 if not. The three values separate "not yet" from "too early".
    int destroyedUnderLock = -1;
    ContextFrame frame;
    // The locked setters need an open frame too; a plain one supplies it without setting anything.
    PushContext(&frame);
    {
      // This pointer ends with its block, which leaves the context as the PLCI's only holder, so
      // replacing it is what destroys it.
      RefPtr<WatchedPlci> old = Make<WatchedPlci>(line1_.get(), app1_.get(), &destroyedUnderLock);
      SetContextPLCI(old.get());
    }
    {
      // The order of these two declarations matters. Locals go in reverse, so the guard unlocks
      // first and the releases then drop the old PLCI. Swapped, its destructor would run under the
      // lock and record 1.
      ContextReleases releases;
      DriverLockGuard lock;
      c.set(&releases);
      EXPECT_EQ(destroyedUnderLock, -1);  // still owed to the releases
    }
    EXPECT_EQ(destroyedUnderLock, 0);
    EXPECT_EQ(PeekContextPLCI(), plci2_.get());
    EXPECT_EQ(PeekContextNCCI(), c.ncciCurrent ? ncci2_.get() : nullptr);
    EXPECT_EQ(PeekContextApplication(), app2_.get());
    EXPECT_EQ(PeekContextController(), line2_.get());
    EXPECT_EQ(PeekContextApplicationLocked(), app2_.get());
    PopContext(&frame);
    EXPECT_EQ(plci2_->RefCount(), 2);  // the fixture's and the NCCI's: the context let go of its own
  }
  ExpectNoAssertion();
}

}  // namespace
}  // namespace morvane
