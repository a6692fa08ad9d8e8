// ctest-labels: capi dss1 mainroad
// Supplementary-service notifications that a call raises by itself (a
// terminal held or retrieved its call, the network notified something):
// BroadcastEvent1TR6 hands them to the call's bound PLCI, or to every PLCI
// it is offered to, and a PLCI20 passes one on as FACILITY_IND selector 3
// only when the application asked for its class in its notification mask.
#include <gtest/gtest.h>

#include <vector>

#include "morvane/capi/plci20.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kFacilityIndCommand = 0x8280;

class Plci20NotifyTest : public ConnectionTest {
 protected:
  // An application listening on controller 1 with this notification mask.
  Application20* NewApp(uint32_t notificationMask) {
    Application20* app = Register(4, 7, 512);
    EXPECT_EQ(Put(app, ListenReq(app->ApplId(), 1, 0, 0x1FFF03FF)), 0);
    FetchAll(app);
    EXPECT_EQ(app->SetListen(8, line1, 0, 0, false, 0, notificationMask, 0), 0);
    return app;
  }

  // A call with the application's PLCI bound (after its CONNECT_REQ).
  RecordingCall* Outgoing(Application20* app, PLCI20** plci) {
    EXPECT_EQ(Put(app, ConnectReq(app->ApplId(), 7, 1, Empty(), Empty())), 0);
    const std::vector<Fetched> conf = FetchAll(app);
    EXPECT_EQ(conf.size(), 1u);
    if (conf.empty()) return nullptr;
    *plci = Plci(app, conf[0].Address());
    return MadeCalls().empty() ? nullptr : MadeCalls().back().get();
  }

  // The call raises notification `function` with the parameters `word`.
  static void Raise(RecordingCall* call, uint16_t function, const char* format = "", uint16_t word = 0) {
    BroadcastEvent1TR6(call, new (MORVANE_HERE) FacDescriptor(3, function, 0, 0, 0), 0, format, word);
  }

  // The FACILITY_IND messages among `all`.
  static std::vector<Fetched> FacilityInds(const std::vector<Fetched>& all) {
    return WithCommand(all, kFacilityIndCommand);
  }

  // The facility parameter of a FACILITY_IND {function, struct}: its
  // function and the contents of its struct.
  struct Notification {
    uint16_t function = 0;
    Bytes parameters;
  };
  static Notification Read(const Fetched& f) {
    Notification n;
    if (f.bytes.size() < 18) return n;
    n.function = f.Word(15);
    const size_t length = f.bytes[17];
    if (f.bytes.size() >= 18 + length) n.parameters.assign(f.bytes.begin() + 18, f.bytes.begin() + 18 + long(length));
    return n;
  }
};

// Each notification's class, as the application's notification mask names
// it: the application gets the notification with its class bit and not
// with every other bit.
TEST_F(Plci20NotifyTest, EachNotificationReachesOnlyTheApplicationThatAskedForItsClass) {
  struct Row {
    uint16_t function;
    uint16_t classBit;
  };
  const Row rows[] = {
      {0x8000, 0x0001}, {0x8001, 0x0001}, {0x8002, 0x0002}, {0x8003, 0x0002}, {0x8004, 0x0010},
      {0x8005, 0x0010}, {0x8006, 0x0010}, {0x8007, 0x0010}, {0x8008, 0x0010}, {0x8009, 0x0004},
      {0x800A, 0x0004}, {0x800B, 0x0008}, {0x800C, 0x0008}, {0x800D, 0x0080}, {0x800F, 0x0080},
      {0x8010, 0x0080}, {0x8011, 0x0080}, {0x8012, 0x0080}, {0x8013, 0x0080}, {0x8014, 0x0100},
      {0x8015, 0x0200}, {0x8016, 0x0400}, {0x8017, 0x0400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "function 0x" << row.function);
    Application20* asked = NewApp(row.classBit);
    Application20* other = NewApp(0xFFFFu & ~uint32_t(row.classBit));
    PLCI20* askedPlci = nullptr;
    PLCI20* otherPlci = nullptr;
    RecordingCall* askedCall = Outgoing(asked, &askedPlci);
    RecordingCall* otherCall = Outgoing(other, &otherPlci);
    ASSERT_TRUE(askedCall && otherCall && askedPlci && otherPlci);

    Raise(askedCall, row.function, "w", 0x1234);
    Raise(otherCall, row.function, "w", 0x1234);
    const std::vector<Fetched> got = FacilityInds(FetchAll(asked));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Address(), askedPlci->Address());
    EXPECT_EQ(got[0].Word(12), 3);
    EXPECT_EQ(got[0].bytes[14], 5);  // function word and a struct of two octets
    EXPECT_EQ(Read(got[0]).function, row.function);
    EXPECT_EQ(Read(got[0]).parameters, (Bytes{0x34, 0x12}));
    EXPECT_EQ(askedPlci->State(), PLCI20::kOutgoing) << "a notification leaves the state";
    EXPECT_TRUE(FacilityInds(FetchAll(other)).empty());

    for (auto& call : MadeCalls()) call->EndForAll(0x3490);
    RunWorkerUntilIdle();
    FetchAll(asked);
    FetchAll(other);
  }
}

// A held call's notification has no parameters: the struct is empty.
// Functions that neither a notification nor a result binds reach no
// application, whatever its mask.
TEST_F(Plci20NotifyTest, HoldNotificationHasAnEmptyStructAndOtherFunctionsNone) {
  Application20* app = NewApp(0xFFFF);
  PLCI20* plci = nullptr;
  RecordingCall* call = Outgoing(app, &plci);
  ASSERT_TRUE(call && plci);
  Raise(call, 0x8000);
  Raise(call, 0x8018);
  Raise(call, 0x001D);
  const std::vector<Fetched> got = FacilityInds(FetchAll(app));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), 18u);
  EXPECT_EQ(got[0].bytes[14], 3);
  EXPECT_EQ(Read(got[0]).function, 0x8000);
  EXPECT_TRUE(Read(got[0]).parameters.empty());
}

// While no PLCI is bound every PLCI the call is offered to hears of it,
// each by its own application's mask; once one is bound only that one.
TEST_F(Plci20NotifyTest, UnboundCallTellsEveryOfferedPlciBoundCallOnlyItsOwn) {
  Application20* first = NewApp(0x0001);
  Application20* second = NewApp(0x0001);
  Application20* deaf = NewApp(0x0002);
  RecordingCall* call = NewCall();
  PLCI* a = Offer(first, call);
  PLCI* b = Offer(second, call);
  PLCI* c = Offer(deaf, call);
  ASSERT_TRUE(a && b && c);
  FetchAll(first);
  FetchAll(second);
  FetchAll(deaf);

  Raise(call, 0x8001);
  EXPECT_EQ(FacilityInds(FetchAll(first)).size(), 1u);
  EXPECT_EQ(FacilityInds(FetchAll(second)).size(), 1u);
  EXPECT_TRUE(FacilityInds(FetchAll(deaf)).empty());

  ASSERT_EQ(Put(first, ConnectResp(first->ApplId(), 3, a->Address(), 0)), 0);
  ASSERT_EQ(call->BoundPlci(), a);
  FetchAll(first);
  FetchAll(second);
  Raise(call, 0x8000);
  const std::vector<Fetched> bound = FacilityInds(FetchAll(first));
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(Read(bound[0]).function, 0x8000);
  EXPECT_TRUE(FacilityInds(FetchAll(second)).empty());
}

// A call without any PLCI, or a missing descriptor, changes nothing and
// the descriptor given is let go (the runtime checks that no heap block is
// left).
TEST_F(Plci20NotifyTest, CallWithoutPlcisOnlyLetsTheDescriptorGo) {
  RecordingCall* call = NewCall();
  Raise(call, 0x8000);
  BroadcastEvent1TR6(call, nullptr, 0, "");
  BroadcastEvent1TR6(nullptr, new (MORVANE_HERE) FacDescriptor(3, 0x8000, 0, 0, 0), 0, "");
}

}  // namespace
}  // namespace morvane
