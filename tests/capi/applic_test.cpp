// ctest-labels: capi mainroad
// The application base: the message queue and its numbering, the pool and
// its overflow, the 120 s message timer, the signal and busy sections, the
// connection maps, release, statistics and the DTMF mask of a connection.
#include "morvane/capi/applic.h"

#include <gtest/gtest.h>

#include <vector>

#include "morvane/adapter/physlayr.h"
#include "morvane/capi/applic20.h"
#include "morvane/core/context.h"
#include "morvane/orlune/timer.h"
#include "tests/capi/capi_env.h"

namespace morvane {
namespace {

using namespace capitest;

class ApplicationTest : public CapiRuntime {
 protected:
  // Connection objects are made with their application as the context, as
  // the versions make them.
  template <typename T, typename... Args>
  static RefPtr<T> MakeInContext(Application20* app, Args... args) {
    ContextFrame frame;
    PushContextApplication(&frame, app);
    RefPtr<T> made(new (MORVANE_HERE) T(args...));
    PopContext(&frame);
    return made;
  }

  // A PLCI 0x0101 on line 1 in the application's connection map.
  RefPtr<TestPlci> AddPlci(Application20* app) {
    RefPtr<TestPlci> plci = MakeInContext<TestPlci>(app, line1, nullptr);
    plci->SetAddress(0x0101);
    app->AddConnection(plci.get());
    return plci;
  }
};

// Counts the signals of one application.
struct SignalCounter : ApplicationSignalTarget {
  void SignalApplication(Application*) override { ++targetCalls; }
  static void Callback(Application*, void* parameter) { ++static_cast<SignalCounter*>(parameter)->callbackCalls; }
  int targetCalls = 0;
  int callbackCalls = 0;
};

TEST_F(ApplicationTest, IndicationsAreNumberedFrom0x8000AndWrap) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  app->QueueMessage(nullptr, kInfoInd, "dw", 1, 1);
  EXPECT_EQ(Fetch(app).Number(), 0x8000);
  EXPECT_EQ(Fetch(app).Number(), 0x8001);
  // A CAPI 1.1 indication (0x02 in the subcommand) counts the same way.
  uint16_t last = 0;
  for (int i = 2; i <= 0x7FFF; ++i) {
    app->QueueMessage(nullptr, 0x0202, "d", 1);
    last = Fetch(app).Number();
  }
  EXPECT_EQ(last, 0xFFFF);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(Fetch(app).Number(), 0x8000);
}

TEST_F(ApplicationTest, ConfirmationsCarryTheNumberTheyAnswer) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const Bytes request = CapiMsg(app->ApplId(), kListenReq, 0x1234, Join({Le32(1), Le32(0), Le32(0)}));
  app->QueueMessage(request.data(), kListenConf, "dw", 1, 0);
  app->QueueMessage(MessageNumber(0x0042), kListenConf, "dw", 1, 0);
  app->QueueMessage(nullptr, kListenConf, "dw", 1, 0);
  // A confirmation given a number of its own still is a confirmation, and
  // an indication ignores the number given.
  app->QueueMessage(MessageNumber(0x0042), kInfoInd, "dw", 1, 0);
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Number(), 0x1234);
  EXPECT_EQ(all[1].Number(), 0x0042);
  EXPECT_EQ(all[2].Number(), 0);
  EXPECT_EQ(all[3].Number(), 0x8000);
  EXPECT_EQ(all[0].Word(2), app->ApplId());
  EXPECT_EQ(all[0].Word(0), 14);
}

// Parameters of every size come out whole and exactly as long as they are,
// short ones and those longer than any small packing frame alike.
TEST_F(ApplicationTest, MessagesOfEverySizeArriveWhole) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  for (const uint32_t size : {0u, 1u, 200u, 243u, 244u, 245u, 250u, 251u, 252u, 300u, 2000u}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (uint32_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 7 + 1);
    app->QueueMessage(nullptr, kFacilityInd, "dwm", 0x0101, 0x1234, size, payload.data());
    const Fetched f = Fetch(app);
    EXPECT_EQ(f.Word(0), 14u + size);
    EXPECT_EQ(f.Params(), Join({Le32(0x0101), Le16(0x1234), payload}));
  }
}

TEST_F(ApplicationTest, LostMessageIsReportedOnceThenTheQueueGoesOn) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  int queued = 0;
  while (!app->Overflowed() && queued < 100000) {
    app->QueueMessage(nullptr, kFacilityConf, "dwwm", 1, 0, 1, 200, nullptr);
    ++queued;
  }
  ASSERT_TRUE(app->Overflowed());
  const uint32_t kept = app->QueuedMessages();
  EXPECT_EQ(kept, uint32_t(queued - 1));
  EXPECT_EQ(Fetch(app).info, INFO_QUEUE_OVERFLOW);
  EXPECT_FALSE(app->Overflowed());
  // The messages queued before the loss come next, then the empty info.
  for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(Fetch(app).Command(), kFacilityConf);
  EXPECT_EQ(Fetch(app).info, INFO_QUEUE_EMPTY);
  EXPECT_EQ(Fetch(app).info, INFO_QUEUE_EMPTY);
}

// The block of the message fetched last goes back to the pool at the next
// fetch, also when that finds the queue empty: a full pool, drained, holds
// as many messages again, however many empty fetches came in between.
TEST_F(ApplicationTest, DrainedPoolHoldsAsManyMessagesAgain) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const Bytes payload(200, 0x5A);
  auto fill = [app, &payload] {
    uint32_t queued = 0;
    while (queued < 100000) {
      if (app->QueueMessage(MessageNumber(1), kFacilityConf, "dwwm", 1, 0, 1, uint32_t(payload.size()),
                            payload.data()) == 0)
        break;
      ++queued;
    }
    EXPECT_EQ(Fetch(app).info, INFO_QUEUE_OVERFLOW);
    return queued;
  };
  const uint32_t first = fill();
  ASSERT_GT(first, 1u);
  for (const int emptyFetches : {1, 3}) {
    SCOPED_TRACE(emptyFetches);
    for (uint32_t i = 0; i < first; ++i) ASSERT_EQ(Fetch(app).Command(), kFacilityConf);
    for (int i = 0; i < emptyFetches; ++i) EXPECT_EQ(Fetch(app).info, INFO_QUEUE_EMPTY);
    EXPECT_EQ(fill(), first);
  }
}

TEST_F(ApplicationTest, MessageThatCannotBeExpressedIsLostNotTruncated) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // 70,000 bytes of parameters do not fit the 16-bit total length.
  std::vector<uint8_t> big(70000, 0xAA);
  app->QueueMessage(nullptr, kFacilityConf, "m", uint32_t(big.size()), big.data());
  EXPECT_EQ(app->QueuedMessages(), 0u);
  EXPECT_EQ(Fetch(app).info, INFO_QUEUE_OVERFLOW);
}

TEST_F(ApplicationTest, MessageTimerRunsFromTheLastQueuedMessage) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->TimerPending());
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_TRUE(app->TimerPending());
  AdvanceClockAndRun(60000);
  // A second message restarts it: 60 s after it, 120 s after the first.
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  AdvanceClockAndRun(60000);
  EXPECT_TRUE(app->TimerPending());
  // GET_MESSAGE stops it even though a message stays queued.
  Fetch(app);
  EXPECT_FALSE(app->TimerPending());
  EXPECT_EQ(app->QueuedMessages(), 1u);
}

// Queued messages move the watch's deadline instead of restarting its
// timer; whatever the timer is still running to, the connections go exactly
// one timeout after the last message queued since the last fetch, never
// before, and not at all once a fetch came after the last message. Timers
// switched off drop the watch's timer: the next message starts it again.
TEST_F(ApplicationTest, MessageWatchRunsOutOneTimeoutAfterTheLastUnfetchedMessage) {
  constexpr uint64_t kT = Application::kMessageTimeoutMs;
  constexpr uint64_t kNever = 0;
  enum Step { kQueue, kFetch, kTimersOff, kTimersOn };
  struct Event {
    uint64_t at;
    Step step;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    uint64_t releasedAt;
  };
  const Case cases[] = {
      {"one message", {{0, kQueue}}, kT},
      {"a second message half way", {{0, kQueue}, {kT / 2, kQueue}}, kT / 2 + kT},
      {"a second message a millisecond early", {{0, kQueue}, {kT - 1, kQueue}}, 2 * kT - 1},
      {"three messages", {{0, kQueue}, {1000, kQueue}, {kT + 500, kQueue}}, 2 * kT + 500},
      {"fetched", {{0, kQueue}, {kT - 1, kFetch}}, kNever},
      {"fetched, then a message before the first deadline", {{0, kQueue}, {10, kFetch}, {kT - 10, kQueue}},
       2 * kT - 10},
      {"fetched, then a message after the first deadline", {{0, kQueue}, {10, kFetch}, {kT + 10, kQueue}},
       2 * kT + 10},
      {"a message, then a fetch", {{0, kQueue}, {kT / 2, kQueue}, {kT / 2 + 1, kFetch}}, kNever},
      {"timers off and on between two messages", {{0, kQueue}, {10, kTimersOff}, {20, kTimersOn}, {30, kQueue}},
       30 + kT},
      {"a message while timers are off, then one after",
       {{0, kTimersOff}, {10, kQueue}, {20, kTimersOn}, {30, kQueue}},
       30 + kT},
      {"fetched, timers off and on, then a message",
       {{0, kQueue}, {10, kFetch}, {20, kTimersOff}, {30, kTimersOn}, {40, kQueue}},
       40 + kT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = Register();
    ASSERT_NE(app, nullptr);
    RefPtr<TestPlci> plci = AddPlci(app);
    uint64_t now = 0;
    auto runTo = [&](uint64_t at) {
      AdvanceClockAndRun(at - now);
      now = at;
    };
    for (const Event& e : c.events) {
      runTo(e.at);
      switch (e.step) {
        case kQueue:
          app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
          break;
        case kFetch:
          FetchAll(app);
          break;
        case kTimersOff:
        case kTimersOn:
          EnableTimers(e.step == kTimersOn);
          break;
      }
    }
    if (c.releasedAt == kNever) {
      runTo(now + 3 * kT);
      EXPECT_EQ(plci->appReleased, 0);
      EXPECT_FALSE(app->TimerPending());
    } else {
      runTo(c.releasedAt - 1);
      EXPECT_EQ(plci->appReleased, 0);
      EXPECT_TRUE(app->TimerPending());
      runTo(c.releasedAt);
      EXPECT_EQ(plci->appReleased, 1);
      EXPECT_FALSE(app->TimerPending());
      // It runs out once.
      runTo(now + 3 * kT);
      EXPECT_EQ(plci->appReleased, 1);
    }
    app->RemoveConnection(plci.get());
  }
}

TEST_F(ApplicationTest, ExpiredTimerReleasesNccisThenPlcisButNotTheApplication) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  RefPtr<TestPlci> plci = AddPlci(app);
  RefPtr<TestNcci> ncci = MakeInContext<TestNcci>(app, plci.get(), 0x010101u);
  app->AddNcci(ncci.get());
  EXPECT_EQ(app->ConnectionCount(), 2u);

  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  AdvanceClockAndRun(Application::kMessageTimeoutMs - 1);
  EXPECT_EQ(ncci->appReleased, 0);
  AdvanceClockAndRun(1);
  EXPECT_EQ(ncci->appReleased, 1);
  EXPECT_EQ(plci->appReleased, 1);
  EXPECT_LT(ncci->releasedAt, plci->releasedAt);
  // The NCCI removed itself on the way; it was not told twice.
  EXPECT_EQ(app->NcciCount(), 0u);
  EXPECT_NE(app->ApplId(), 0);
  EXPECT_EQ(FindApplication(app->ApplId()), app);
  app->RemoveConnection(plci.get());
}

TEST_F(ApplicationTest, GetMessageBeforeExpiryKeepsTheConnections) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  RefPtr<TestPlci> plci = AddPlci(app);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  AdvanceClockAndRun(100000);
  Fetch(app);
  AdvanceClockAndRun(3 * Application::kMessageTimeoutMs);
  EXPECT_EQ(plci->appReleased, 0);
  app->RemoveConnection(plci.get());
}

TEST_F(ApplicationTest, OneSignalPerBusySection) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  SignalCounter counter;
  app->SetSignal(&SignalCounter::Callback, &counter);
  EXPECT_EQ(app->SignalParameter(), &counter);

  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(counter.callbackCalls, 2);

  app->EnterBusy();
  app->EnterBusy();  // a second offer in the same section
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  app->ReleaseWithNotify();
  EXPECT_EQ(counter.callbackCalls, 2);
  app->ReleaseWithNotify();
  EXPECT_EQ(counter.callbackCalls, 3);
  EXPECT_EQ(app->BusyCount(), 0);

  // A section that queued nothing, with the queue emptied, signals nothing.
  FetchAll(app);
  app->EnterBusy();
  app->ReleaseWithNotify();
  EXPECT_EQ(counter.callbackCalls, 3);

  // Without a callback nothing is signalled.
  app->SetSignal(nullptr, nullptr);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(counter.callbackCalls, 3);
}

TEST_F(ApplicationTest, SignalTargetIsCalledInsteadOfTheCallback) {
  SignalCounter counter;
  const Register20Result r = Application20::Register20(&counter, nullptr, 1024, 1, 7, 2048);
  ASSERT_NE(r.application, nullptr);
  registered_.push_back(r.application);
  r.application->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(counter.targetCalls, 0);  // no signal set yet
  r.application->SetSignal(&SignalCounter::Callback, &counter);
  r.application->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(counter.targetCalls, 1);
  EXPECT_EQ(counter.callbackCalls, 0);
}

TEST_F(ApplicationTest, ReleasedApplicationReceivesNothingAndItsIdIsFree) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  const uint16_t id = app->ApplId();
  RefPtr<TestPlci> plci = AddPlci(app);

  app->AddRef();
  Unregister(app);
  EXPECT_EQ(plci->appReleased, 1);
  EXPECT_EQ(app->ApplId(), 0);
  EXPECT_FALSE(ApplicationIdInUse(id));
  EXPECT_EQ(FindApplication(id), nullptr);
  app->QueueMessage(nullptr, kFacilityInd, "dw", 1, 1);
  EXPECT_EQ(app->QueuedMessages(), 0u);
  EXPECT_FALSE(app->TimerPending());
  // Releasing twice does nothing more.
  EXPECT_EQ(app->CapiRelease(), 0);
  app->RemoveConnection(plci.get());
  app->Release();
}

TEST_F(ApplicationTest, ConnectionMapsKeepOneEntryPerAddress) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  RefPtr<TestPlci> first = MakeInContext<TestPlci>(app, line1, nullptr);
  RefPtr<TestPlci> second = MakeInContext<TestPlci>(app, line1, nullptr);
  first->SetAddress(0x0201);
  second->SetAddress(0x0201);
  const int32_t before = first->RefCount();
  app->AddConnection(first.get());
  app->AddConnection(second.get());  // the address is taken: ignored
  app->AddConnection(first.get());
  EXPECT_EQ(first->RefCount(), before + 1);
  EXPECT_EQ(app->LookupPLCI(0x00990201), first.get());  // by the low 16 bits
  app->RemoveConnection(second.get());                    // not the entry: nothing
  EXPECT_EQ(app->ConnectionCount(), 1u);
  app->RemoveConnection(first.get());
  EXPECT_EQ(app->ConnectionCount(), 0u);
  EXPECT_EQ(first->RefCount(), before);
}

// NcciCount counts each NCCI the map holds once: added again, added after
// it came as a connection, or refused for an address already taken.
TEST_F(ApplicationTest, NccisAreCountedOnceWhileTheMapHoldsThem) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  RefPtr<TestPlci> plci = AddPlci(app);
  RefPtr<TestNcci> first = MakeInContext<TestNcci>(app, plci.get(), 0x010101u);
  RefPtr<TestNcci> stranger = MakeInContext<TestNcci>(app, plci.get(), 0x010101u);
  RefPtr<TestNcci> second = MakeInContext<TestNcci>(app, plci.get(), 0x020101u);
  const int32_t before = first->RefCount();
  app->AddNcci(first.get());
  app->AddNcci(first.get());
  app->AddNcci(stranger.get());  // the address is taken: ignored
  app->AddConnection(second.get());
  app->AddNcci(second.get());
  EXPECT_EQ(app->NcciCount(), 2u);
  EXPECT_EQ(app->ConnectionCount(), 3u);
  EXPECT_EQ(first->RefCount(), before + 1);
  app->RemoveNcci(stranger.get());  // not the entry: nothing
  EXPECT_EQ(app->NcciCount(), 2u);
  app->RemoveNcci(first.get());
  app->RemoveNcci(first.get());
  EXPECT_EQ(app->NcciCount(), 1u);
  EXPECT_EQ(first->RefCount(), before);
  app->RemoveNcci(second.get());
  EXPECT_EQ(app->NcciCount(), 0u);
  EXPECT_EQ(app->ConnectionCount(), 1u);
  app->RemoveConnection(plci.get());
}

struct CountCase {
  uint32_t kind;
  std::vector<int> changed;  // index of each counter that changes
  int delta;
};

TEST_F(ApplicationTest, StatisticsFollowTheEventKinds) {
  const CountCase cases[] = {
      {1, {7, 8}, 1}, {2, {7, 9}, 1}, {3, {0, 1, 3}, 1}, {4, {0, 1, 4}, 1}, {5, {0, 2, 5}, 1},
      {6, {0, 2, 5}, 1}, {7, {7, 8}, -1}, {8, {7, 9}, -1}, {0, {}, 0}, {9, {}, 0},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  for (const CountCase& c : cases) {
    ApplicationStatistics before{}, after{};
    app->GetStatistics(&before);
    app->CountEvent(c.kind);
    app->GetStatistics(&after);
    EXPECT_EQ(after.applId, app->ApplId());
    for (int i = 0; i < 10; ++i) {
      int expected = 0;
      for (int changed : c.changed)
        if (changed == i) expected = c.delta;
      EXPECT_EQ(int32_t(after.counters[i] - before.counters[i]), expected) << "kind " << c.kind << " c" << i;
    }
  }
}

// A channel whose DTMF listeners a test can see.
class ProbeChannel : public PhysicalLayer {
 public:
  explicit ProbeChannel(Controller* line)
      : RefObject("ProbeChannel"), PhysicalLayer("ProbeChannel", line, 0, 0) {}
  int32_t Listeners() const { return dtmfListeners_.Count(); }
  uint16_t Sensitivity() const { return detectorSensitivity_; }
};

class ChannelConnection : public ConnectionID {
 public:
  explicit ChannelConnection(PhysicalLayer* channel)
      : RefObject("ChannelConnection"), ConnectionID("ChannelConnection"), channel_(channel) {}
  PhysicalLayer* GetChannel(int) override { return channel_; }

 private:
  PhysicalLayer* channel_;
};

DtmfMask MaskOf(std::initializer_list<uint8_t> codes) {
  DtmfMask mask;
  for (uint8_t code : codes) mask.Set(code);
  return mask;
}

TEST_F(ApplicationTest, DtmfDetectionFollowsTheMaskTurningEmptyOrNot) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  RefPtr<ProbeChannel> channel(new (MORVANE_HERE) ProbeChannel(line1));
  RefPtr<ChannelConnection> connection = MakeInContext<ChannelConnection>(app, channel.get());
  connection->SetAddress(0x0101);

  AddDtmfMask(connection.get(), MaskOf({'1', '2'}), 5);
  EXPECT_EQ(channel->Listeners(), 1);
  EXPECT_EQ(channel->Sensitivity(), 5);
  AddDtmfMask(connection.get(), MaskOf({'#'}), 9);  // not restarted
  EXPECT_EQ(channel->Sensitivity(), 5);
  RemoveDtmfMask(connection.get(), MaskOf({'1'}));  // bits left: still on
  EXPECT_EQ(channel->Listeners(), 1);

  connection->DtmfInd('1');  // cleared: not reported
  connection->DtmfInd('2');
  connection->DtmfInd(0x1FF);  // no such code
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Command(), kFacilityInd);
  EXPECT_EQ(all[0].Params(), Join({Le32(0x0101), Le16(1), Bytes{1, '2'}}));

  RemoveDtmfMask(connection.get(), MaskOf({'2', '#'}));
  EXPECT_EQ(channel->Listeners(), 0);
  EXPECT_TRUE(connection->Dtmf().Empty());

  connection->EchoCancellerInd(3);
  const Fetched echo = Fetch(app);
  EXPECT_EQ(echo.Params(), Join({Le32(0x0101), Le16(8), Bytes{5}, Le16(1), Bytes{2}, Le16(3)}));
}

}  // namespace
}  // namespace morvane
