// ctest-labels: capi mainroad
// The PLCI base: binding to the call, the line and the B3 link, its NCCI
// map, and PlciAddress, the PLCI number shared by the PLCIs of one call.
#include "morvane/capi/plci.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvane/core/msg.h"
#include "tests/capi/capi_env.h"

namespace morvane {
namespace {

using namespace capitest;

// Checks how a PLCI takes its application from the context, how it asks its call's channel for a
// B3 stack, and how the PLCIs of one call come to share a number. The signalling side is played by
// lambdas that PlciTest puts into SignallingLinks: they append a word to Log and hand out whatever
// CallChannel points at. A test sets CallChannel, drives the PLCI and then compares the log, so
// the order of calls matters as much as the results. Log and CallChannel outlive a single test, so
// the fixture resets both before each one.
class FakeCall : public MsgTarget {
 public:
  // RefObject is a virtual base, so the most derived class has to construct it; the initializer
  // that MsgTarget has for it is not used here.
  FakeCall() : RefObject("FakeCall"), MsgTarget("FakeCall", 0, 0) {}
};

// A channel whose B3 stack is whatever the test says.
class B3Channel : public PhysicalLayer {
 public:
  explicit B3Channel(Controller* line) : RefObject("B3Channel"), PhysicalLayer("B3Channel", line, 0, 0) {}
  ObjectOrInfo CreateLayer3(uint16_t dte, uint16_t blocks, uint16_t dataLength) override {
    lastDte = dte;
    lastBlocks = blocks;
    lastLength = dataLength;
    // Looked up during the call, because the context is popped again afterwards. The test pushes
    // no PLCI itself, so a hit means that CreateB3Link made its PLCI current first.
    sawPlci = PeekContextPLCI() != nullptr;
    return result;
  }
  ObjectOrInfo result = 0x3003;
  uint16_t lastDte = 0, lastBlocks = 0, lastLength = 0;
  bool sawPlci = false;
};

// What the PLCI did with the call and the B3 dispatcher, in order.
std::vector<std::string>& Log() {
  // A function-local static, because the link lambdas capture nothing and so cannot reach a member
  // of the fixture.
  static std::vector<std::string> log;
  return log;
}
// Returns the pointer by reference, so that a test can assign to it and the callChannel lambda
// sees the new value on its next call.
PhysicalLayer*& CallChannel() {
  static PhysicalLayer* channel = nullptr;
  return channel;
}

class PlciTest : public CapiRuntime {
 protected:
  PlciTest() {
    Log().clear();
    CallChannel() = nullptr;
    CapiSignallingLinks& links = SignallingLinks();
    links.addPlci = [](MsgTarget*, PLCI*) { Log().push_back("addPlci"); };
    links.removePlci = [](MsgTarget*, PLCI*) { Log().push_back("removePlci"); };
    links.callChannel = [](MsgTarget*, int alloc) {
      // The flag goes into the log word, so a test can tell a request with a non-zero alloc from a
      // plain query.
      Log().push_back(alloc ? "channel(1)" : "channel(0)");
      return CallChannel();
    };
    links.attachPlci = [](MsgTarget*, PLCI*) { Log().push_back("attach"); };
    links.detachPlci = [](MsgTarget*, PLCI*) { Log().push_back("detach"); };
    // The 3 and the 512 come back as block count and data length when a PLCI of this application
    // asks a channel for its B3 stack.
    app_ = Register(2, 3, 512);
  }

  // The PLCI picks up app_ because that is the current application while its constructor runs. The
  // frame lives on this stack, so it must be popped before the return; the RefPtr keeps the object
  // alive after that.
  RefPtr<TestPlci> MakePlci(MsgTarget* call) {
    ContextFrame frame;
    PushContextApplication(&frame, app_);
    RefPtr<TestPlci> plci(new (MORVANE_HERE) TestPlci(line1, call));
    // The constructor leaves the new PLCI current within the frame pushed above; the pop below
    // ends that too.
    EXPECT_EQ(PeekContextPLCI(), static_cast<ContextPlci*>(plci.get()));
    PopContext(&frame);
    return plci;
  }

  Application20* app_ = nullptr;
};

TEST_F(PlciTest, WithoutACallThereIsNoChannelAndTheGivenInfoComesBack) {
  RefPtr<TestPlci> plci = MakePlci(nullptr);
  EXPECT_EQ(plci->Call(), nullptr);
  EXPECT_EQ(plci->GetChannel(1), nullptr);
  EXPECT_EQ(plci->GetApplication(), app_);
  EXPECT_EQ(plci->GetController(), line1);
  EXPECT_EQ(plci->Parent(), app_);
  for (uint16_t info : {uint16_t(0), uint16_t(0x2001), uint16_t(0x2004)})
    EXPECT_EQ(plci->CreateB3Link(1, info), info);
  // Without a call the links are not asked at all: neither GetChannel nor CreateB3Link may reach
  // the callChannel lambda.
  EXPECT_TRUE(Log().empty());
  // The default B protocol: X.75 configuration in B2.
  EXPECT_EQ(plci->GetBProtocol().b2Config[0], 3);
}

// Made current, a PLCI brings its line, its application and its B-protocol
// record; one made without an application leaves the current one as it is.
TEST_F(PlciTest, MadeCurrentItBringsItsLineApplicationAndBProtocol) {
  RefPtr<TestPlci> withApplication = MakePlci(nullptr);
  // MakePlci has popped its frame, so no application is current here and this PLCI is built
  // without one.
  RefPtr<TestPlci> withoutApplication(new (MORVANE_HERE) TestPlci(line2, nullptr));
  ASSERT_EQ(withoutApplication->GetApplication(), nullptr);
  // A second application, different from app_, so that the loop can tell an application brought by
  // the PLCI from one that was current before.
  Application20* other = Register(5, 3, 512);
  struct Case {
    TestPlci* plci;
    RefObject* line;
    RefObject* application;
  } const cases[] = {
      {withApplication.get(), line1, app_},
      {withoutApplication.get(), line2, other},
  };
  for (const Case& c : cases) {
    ContextFrame outer;
    PushContextApplication(&outer, other);
    {
      ContextFrame frame;
      // For the first case the current application changes from other to app_; for the second it
      // stays other, as that PLCI has none to bring.
      PushContextPLCI(&frame, c.plci);
      EXPECT_EQ(PeekContextPLCI(), static_cast<ContextPlci*>(c.plci));
      EXPECT_EQ(PeekContextController(), c.line);
      EXPECT_EQ(PeekContextApplication(), c.application);
      EXPECT_EQ(PeekContextBProtocol(), &c.plci->GetBProtocol());
      PopContext(&frame);
    }
    EXPECT_EQ(PeekContextPLCI(), nullptr);
    // The outer frame set only an application, so after the inner pop no line is current, while
    // the application is back to other.
    EXPECT_EQ(PeekContextController(), nullptr);
    EXPECT_EQ(PeekContextApplication(), other);
    PopContext(&outer);
  }
}

TEST_F(PlciTest, CallBindingAndTheLifeOfAnAttachedPlci) {
  RefPtr<FakeCall> call(new (MORVANE_HERE) FakeCall());
  RefPtr<FakeCall> dispatcher(new (MORVANE_HERE) FakeCall());
  // Both counts are taken before the PLCI exists, so that the end of the test can show that it
  // gave back its reference and its registration.
  const int32_t callRefs = call->RefCount();
  const int32_t registered = line1->GetAdapter()->RegisteredObjectCount();
  {
    // The inner block ends the life of this RefPtr, so the PLCI's destructor has run before the
    // log is compared.
    RefPtr<TestPlci> plci = MakePlci(call.get());
    EXPECT_EQ(call->RefCount(), callRefs + 1);
    EXPECT_EQ(line1->GetAdapter()->RegisteredObjectCount(), registered + 1);
    plci->SetB3Link(dispatcher.get());
    plci->SetB3Link(dispatcher.get());  // the same one: nothing
    EXPECT_EQ(plci->B3Link(), dispatcher.get());
  }
  // Destroyed: detached from the B3 link and gone from the call and adapter.
  EXPECT_EQ(Log(), (std::vector<std::string>{"addPlci", "attach", "detach", "removePlci"}));
  EXPECT_EQ(call->RefCount(), callRefs);
  EXPECT_EQ(line1->GetAdapter()->RegisteredObjectCount(), registered);
}

TEST_F(PlciTest, FailingB3LinkLeavesNoLinkEvenWhenOneWasSet) {
  RefPtr<FakeCall> call(new (MORVANE_HERE) FakeCall());
  RefPtr<FakeCall> oldLink(new (MORVANE_HERE) FakeCall());
  RefPtr<FakeCall> newLink(new (MORVANE_HERE) FakeCall());
  RefPtr<B3Channel> channel(new (MORVANE_HERE) B3Channel(line1));
  RefPtr<TestPlci> plci = MakePlci(call.get());

  struct Case {
    const char* name;
    PhysicalLayer* channel;
    ObjectOrInfo result;
    uint16_t info;
    // The link expected afterwards; null also means that no "attach" may end the log.
    MsgTarget* link;
  };
  const Case cases[] = {
      {"no channel", nullptr, 0, 0x2004, nullptr},
      {"the channel offers no such B3 protocol", channel.get(), 0x3003, 0x3003, nullptr},
      {"the channel builds the stack", channel.get(), AsResult(newLink.get()), 0, newLink.get()},
  };
  for (const Case& c : cases) {
    // Each case starts with a link in place, to show that a failing attempt drops it. The log is
    // cleared after this call, or its "attach" would come first.
    plci->SetB3Link(oldLink.get());
    Log().clear();
    CallChannel() = c.channel;
    channel->result = c.result;
    // With no channel the info passed in, 0x2004, comes back; a refusal by the channel replaces it
    // with 0x3003; success gives 0.
    EXPECT_EQ(plci->CreateB3Link(1, 0x2004), c.info) << c.name;
    EXPECT_EQ(plci->B3Link(), c.link) << c.name;
    EXPECT_EQ(Log().front(), "detach") << c.name;
    // The old link goes before the channel is asked. A success ends with "attach", while a failure
    // stops at the request.
    EXPECT_EQ(Log().back(), c.link ? "attach" : "channel(1)") << c.name;
  }
  // The stack was asked for with the application's registration values,
  // for this PLCI as the current one.
  EXPECT_EQ(channel->lastDte, 1);
  EXPECT_EQ(channel->lastBlocks, 3);
  EXPECT_EQ(channel->lastLength, 512);
  EXPECT_TRUE(channel->sawPlci);
  plci->SetB3Link(nullptr);
}

TEST_F(PlciTest, NcciMapAndItsRemovalReport) {
  RefPtr<TestPlci> plci = MakePlci(nullptr);
  ContextFrame frame;
  PushContextApplication(&frame, app_);
  RefPtr<TestNcci> ncci(new (MORVANE_HERE) TestNcci(plci.get(), 0x010101));
  RefPtr<TestNcci> stranger(new (MORVANE_HERE) TestNcci(plci.get(), 0x020101));
  PopContext(&frame);
  // Taken after construction, so that the later comparisons show only the reference held by the
  // map.
  const int32_t refs = ncci->RefCount();
  plci->AddNcci(ncci.get());
  plci->AddNcci(ncci.get());
  // Adding the same NCCI twice leaves one entry and one extra reference, so a single removal is
  // enough.
  EXPECT_EQ(ncci->RefCount(), refs + 1);
  EXPECT_TRUE(plci->HasNcci());
  EXPECT_EQ(plci->FindNcci(0x010101), ncci.get());
  plci->RemoveNcci(stranger.get());  // not in the map: still reported
  EXPECT_EQ(plci->nccisRemoved, 1);
  EXPECT_TRUE(plci->HasNcci());
  plci->RemoveNcci(ncci.get());
  EXPECT_EQ(plci->nccisRemoved, 2);
  EXPECT_FALSE(plci->HasNcci());
  EXPECT_EQ(ncci->RefCount(), refs);
  // A PLCI destroyed with NCCIs still in its map drops their references.
  plci->AddNcci(ncci.get());
  plci.Reset();
  EXPECT_EQ(ncci->RefCount(), refs);
}

TEST_F(PlciTest, PlciNumbersPerControllerAndCall) {
  RefPtr<FakeCall> callA(new (MORVANE_HERE) FakeCall());
  RefPtr<FakeCall> callB(new (MORVANE_HERE) FakeCall());
  RefPtr<PlciAddress> a = PlciAddress::GetOrCreate(line1, callA.get());
  RefPtr<PlciAddress> again = PlciAddress::GetOrCreate(line1, callA.get());
  RefPtr<PlciAddress> b = PlciAddress::GetOrCreate(line1, callB.get());
  RefPtr<PlciAddress> other = PlciAddress::GetOrCreate(line2, callB.get());  // found by the call
  RefPtr<PlciAddress> onLine2(new (MORVANE_HERE) PlciAddress(line2, nullptr));
  EXPECT_EQ(a.get(), again.get());
  // The number sits in the second byte: the first address of a line is 0x0100, the next 0x0200.
  // Find below is asked with the low byte filled in as well, as in 0x0201.
  EXPECT_EQ(a->Number(), 0x0100u);
  EXPECT_EQ(b->Number(), 0x0200u);
  EXPECT_EQ(other.get(), b.get());
  EXPECT_EQ(onLine2->Number(), 0x0100u);  // each line counts on its own
  EXPECT_EQ(PlciAddress::FindByCall(callA.get()), a.get());
  EXPECT_EQ(PlciAddress::Find(line1, 0x0201), b.get());
  EXPECT_EQ(PlciAddress::Find(line2, 0x0101), nullptr);  // no call yet: not entered
  EXPECT_EQ(PlciAddress::Find(line1, 0x0001), nullptr);

  // Bind gives the call-less address its call.
  onLine2->Bind(nullptr, callA.get());
  // No PLCI was given, only a call; that alone enters the address, so the Find that failed above
  // now succeeds.
  EXPECT_EQ(onLine2->Call(), callA.get());
  EXPECT_EQ(PlciAddress::Find(line2, 0x0101), onLine2.get());
  EXPECT_EQ(PlciAddress::FindByCall(callA.get()), a.get());  // the first keeps the call

  // A freed number is given again.
  b.Reset();
  // b and other share one address, so its number is free only once both references are gone.
  other.Reset();
  EXPECT_EQ(PlciAddress::FindByCall(callB.get()), nullptr);
  EXPECT_EQ(PlciAddress::Find(line1, 0x0201), nullptr) << "gone with its address";
  EXPECT_EQ(PlciAddress::Find(line1, 0x0101), a.get());
  // Number 1 is still held by a, so the freed 2 is the next one given.
  RefPtr<PlciAddress> reused(new (MORVANE_HERE) PlciAddress(line1, nullptr));
  EXPECT_EQ(reused->Number(), 0x0200u);
  EXPECT_EQ(PlciAddress::Find(line1, 0x0201), nullptr) << "the number again, still without a call";
}

TEST_F(PlciTest, AllNumbersInUseGiveNumberZero) {
  std::vector<RefPtr<PlciAddress>> all;
  // The vector keeps the addresses alive; dropping one would free its number again.
  for (int i = 0; i < 255; ++i) all.emplace_back(new (MORVANE_HERE) PlciAddress(line1, nullptr));
  std::set<uint32_t> numbers;
  for (auto& address : all) numbers.insert(address->Number());
  EXPECT_EQ(numbers.size(), 255u);
  EXPECT_EQ(numbers.count(0), 0u);
  RefPtr<FakeCall> call(new (MORVANE_HERE) FakeCall());
  RefPtr<PlciAddress> full = PlciAddress::GetOrCreate(line1, call.get());
  // An address is still created when the numbers run out, but with 0, and Find does not give it
  // out under that value.
  EXPECT_EQ(full->Number(), 0u);
  EXPECT_EQ(PlciAddress::Find(line1, 0), nullptr);
}

TEST_F(PlciTest, SinglePlciOnlyWithExactlyOne) {
  RefPtr<FakeCall> call(new (MORVANE_HERE) FakeCall());
  RefPtr<PlciAddress> address = PlciAddress::GetOrCreate(line1, call.get());
  RefPtr<TestPlci> first = MakePlci(nullptr);
  RefPtr<TestPlci> second = MakePlci(nullptr);
  // GetOrCreate binds only the call, so the address starts with no PLCI. The result is null for
  // none and for two, and becomes the remaining PLCI after an Unbind.
  EXPECT_EQ(address->SinglePLCI(), nullptr);
  address->Bind(first.get(), call.get());
  EXPECT_EQ(address->SinglePLCI(), first.get());
  address->Bind(second.get(), call.get());
  EXPECT_EQ(address->SinglePLCI(), nullptr);
  address->Unbind(first.get());
  EXPECT_EQ(address->SinglePLCI(), second.get());
  address->Unbind(second.get());
  EXPECT_EQ(address->PlciCount(), 0);
}

}  // namespace
}  // namespace morvane
