// ctest-labels: lapd mainroad
// The call base: binding a call to the PLCIs it is offered to, the delivery
// of information, element and action dispatch through the layer-3 maps, the
// defaults of the 45 operations, the channel-only calls and the per-line
// table of call-reference values.
#include "morvane/signalling/callref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "morvane/adapter/channel.h"
#include "tests/signalling/signalling_env.h"

namespace morvane {
namespace {

using testing::Bytes;
using testing::Dword;
using testing::FakePlci;
using testing::SignallingLine;

// The string's length sets the range, so a zero octet inside counts and the result compares
// directly with a Bytes literal.
Bytes Of(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }
XString X(const Bytes& b) { return XString::FromBytes(b.data(), b.size()); }

// A call with an element map (one row per element it reports), an action
// map over its parent's, and a record of its events.
class ProbeCall : public CallRef {
 public:
  // RefObject is a virtual base, so the most derived class has to construct it; the initializer in
  // CallRef does not count for a ProbeCall.
  explicit ProbeCall(Controller* line) : RefObject("ProbeCall"), CallRef(line, "ProbeCall") {}

  const IEMap* GetIEMap() const override { return &kIEMap; }
  const ActionMap* GetActionMap() const override { return &kActionMap; }
  // Keeps the event and its value and drops the data pointer. The link-loss tests of the table
  // read this record to see what reached each call.
  uint32_t OnEvent(uint16_t event, uint16_t value, const uint8_t*) override {
    events.push_back({event, value});
    return 0;
  }

  // Reports the element to the PLCIs, as the protocol calls do.
  void OnElement(uint16_t key, int16_t sub, const uint8_t* element, const uint8_t*, uint16_t) {
    // The key is noted before the report, so seen lists an element that ran even when no PLCI
    // wants it. InfoInd gets the row's sub value as the mask bit and the key as the information
    // number.
    seen.push_back(key);
    InfoInd(kCodingEtsi, sub, key, element);
  }
  // The two handlers answer in ranges that cannot be confused: key 3 with length 9 gives 3 * 100 +
  // 9 = 309 here, while key 4 in ParentAction gives 7000 + 4 = 7004.
  uint32_t Action(uint16_t key, const void*, uint16_t length) { return key * 100u + length; }
  uint32_t ParentAction(uint16_t key, const void*, uint16_t) { return 7000u + key; }

  struct Event {
    uint16_t event;
    uint16_t value;
    // Lets EXPECT_EQ compare whole vectors of events, which checks order and count at once.
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events;
  std::vector<uint16_t> seen;

  static const IEMapRow kIERows[];
  static const IEMap kIEMap;
  static const ActionMapRow kParentRows[];
  static const ActionMap kParentMap;
  static const ActionMapRow kActionRows[];
  static const ActionMap kActionMap;
};

// The codeset sits above the low eight bits of the key: 0x601 is element 0x01 of codeset 6. The
// row for 0xA1 therefore belongs to codeset 0 and must stay silent when 0xA1 turns up in codeset
// 6.
const IEMapRow ProbeCall::kIERows[] = {
    IERow<&ProbeCall::OnElement>(0x28, 2),
    IERow<&ProbeCall::OnElement>(0x601, 4),
    IERow<&ProbeCall::OnElement>(0xA1, 5),
};
const IEMap ProbeCall::kIEMap{&Layer3Object::kEmptyIEMap, ProbeCall::kIERows};
// Key 3 is in this map and in the child's, key 4 in this one alone, and key 5 in neither, which
// gives the three outcomes a lookup can have.
const ActionMapRow ProbeCall::kParentRows[] = {
    ActionRow<&ProbeCall::ParentAction>(3),
    ActionRow<&ProbeCall::ParentAction>(4),
};
const ActionMap ProbeCall::kParentMap{&CallRef::kEmptyActionMap, ProbeCall::kParentRows};
const ActionMapRow ProbeCall::kActionRows[] = {
    ActionRow<&ProbeCall::Action>(3),
};
const ActionMap ProbeCall::kActionMap{&ProbeCall::kParentMap, ProbeCall::kActionRows};

class CallRefTest : public testing::SignallingTest {
 protected:
  void SetUp() override {
    testing::SignallingTest::SetUp();
    line = MakeLine({});
    call = new (MORVANE_HERE) ProbeCall(line.get());
  }
  // The call was made on the line, so it goes first; the base fixture goes last because both were
  // set up on top of it.
  void TearDown() override {
    call.Reset();
    line.Reset();
    testing::SignallingTest::TearDown();
  }

  // After this the PLCI's count is 1, the test's own. The reference checks below count from there.
  RefPtr<FakePlci> NewPlci(BProtocol* protocol = nullptr) {
    return RefPtr<FakePlci>(new (MORVANE_HERE) FakePlci(line.get(), protocol));
  }
  RefPtr<BChannel> NewBChannel() { return RefPtr<BChannel>(new (MORVANE_HERE) BChannel("BChannel", line.get(), 64)); }
  // BindCurrentPLCI takes no PLCI argument but works on the current one, so the call runs inside
  // AsPlci. The cause given is what the PLCIs that lose the call hear; the tests see it as 0x3304.
  // False means the call was already bound to another PLCI.
  bool Bind(FakePlci* plci) {
    bool bound = false;
    testing::AsPlci(plci, [&] { bound = call->BindCurrentPLCI(kCauseAnotherApplication); });
    return bound;
  }

  RefPtr<SignallingLine> line;
  RefPtr<ProbeCall> call;
};

// A disconnect matches when its flag is 1 as well as its coding and value, so a right cause with
// another flag fails.
bool IsCause(const testing::PlciLog::Disconnect& d, uint16_t coding, uint16_t value) {
  return d.flag == 1 && d.cause.coding == coding && d.cause.value == value;
}

// ---- PLCI binding -----------------------------------------------------------------

TEST_F(CallRefTest, SecondApplicationAfterTheFirstWasBoundIsTurnedAway) {
  auto first = NewPlci();
  auto second = NewPlci();
  call->AddPLCI(first->AsPlci());
  call->AddPLCI(second->AsPlci());
  EXPECT_TRUE(Bind(first.get()));
  // Binding the first has already told the second that the call is gone. That entry is cleared so
  // that the next check counts just the answer to the second's own attempt to bind.
  ASSERT_EQ(second->log.disconnects.size(), 1u);
  second->log.disconnects.clear();

  EXPECT_FALSE(Bind(second.get()));
  ASSERT_EQ(second->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(second->log.disconnects[0], 2, 0x3304));
  // A refused attempt leaves the existing binding alone, and the bound PLCI hears nothing of it.
  EXPECT_EQ(call->BoundPlci(), first->AsPlci());
  EXPECT_TRUE(first->log.disconnects.empty());
}

TEST_F(CallRefTest, BindingOneOfThreeTellsTheOtherTwo) {
  auto a = NewPlci();
  auto b = NewPlci();
  auto c = NewPlci();
  for (FakePlci* p : {a.get(), b.get(), c.get()}) call->AddPLCI(p->AsPlci());
  EXPECT_TRUE(Bind(b.get()));
  EXPECT_EQ(call->BoundPlci(), b->AsPlci());
  EXPECT_TRUE(b->log.disconnects.empty());
  for (FakePlci* other : {a.get(), c.get()}) {
    ASSERT_EQ(other->log.disconnects.size(), 1u);
    EXPECT_TRUE(IsCause(other->log.disconnects[0], 2, 0x3304));
  }
  // Binding takes the winner out of the offer. Offered PLCIs are keyed by their address, hence the
  // cast.
  EXPECT_FALSE(call->OfferedPlcis().Find(reinterpret_cast<uintptr_t>(b->AsPlci())));
}

TEST_F(CallRefTest, APlciThatLeavesOnDisconnectDoesNotUpsetTheBinding) {
  // The CAPI layer's PLCI leaves the call as soon as it hears of the end.
  static CallRef* s_call;
  // Static, so that the lambda below can reach the call without a capture.
  s_call = call.get();
  GetCallPlciLinks().disconnectInd = [](PLCI* plci, uint16_t flag, CauseRecord cause) {
    FakePlci::Of(plci)->log.disconnects.push_back({flag, cause});
    // This runs while the call is still telling the offered PLCIs, so entries vanish from the
    // collection during the walk. The walk has to survive that and still reach b and c exactly
    // once each.
    s_call->RemovePLCI(plci);
  };
  auto a = NewPlci();
  auto b = NewPlci();
  auto c = NewPlci();
  for (FakePlci* p : {a.get(), b.get(), c.get()}) call->AddPLCI(p->AsPlci());
  EXPECT_TRUE(Bind(a.get()));
  EXPECT_EQ(b->log.disconnects.size(), 1u);
  EXPECT_EQ(c->log.disconnects.size(), 1u);
  EXPECT_TRUE(call->OfferedPlcis().IsEmpty());
  EXPECT_EQ(a->RefCount(), 2);  // the test's and the binding's
}

TEST_F(CallRefTest, RemoveAndWithdrawDropTheirReferences) {
  auto a = NewPlci();
  call->AddPLCI(a->AsPlci());
  call->AddPLCI(a->AsPlci());  // entered once
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_TRUE(Bind(a.get()));
  // The count stays at 2 because binding leaves the call with one reference: the one for the offer
  // is replaced by the one for the binding.
  EXPECT_EQ(a->RefCount(), 2);
  call->WithdrawPLCI(a->AsPlci());  // not in the offer any more: nothing
  EXPECT_EQ(call->BoundPlci(), a->AsPlci());
  // RemovePLCI also undoes a binding, unlike WithdrawPLCI, which touches the offer alone.
  call->RemovePLCI(a->AsPlci());
  EXPECT_EQ(call->BoundPlci(), nullptr);
  EXPECT_EQ(a->RefCount(), 1);
}

// The offer empties and fills again: after every step a record and the
// end of the call reach exactly the PLCIs offered then. Each step: the
// operation ('+' add, '-' withdraw, 'x' remove) on PLCI a or b, then the
// offered PLCIs.
TEST_F(CallRefTest, AnOfferThatEmptiesAndFillsAgainReachesWhoIsOfferedNow) {
  struct Step {
    char op;
    char plci;
    const char* offered;
  };
  // The steps build on each other, since the same call runs through the whole table; a step put in
  // between changes what later rows must expect. The second withdrawal of b in a row shows that
  // taking out an absent PLCI does nothing.
  const Step steps[] = {
      {'+', 'a', "a"}, {'-', 'a', ""}, {'+', 'a', "a"}, {'+', 'b', "ab"}, {'x', 'a', "b"},
      {'-', 'b', ""},  {'-', 'b', ""}, {'+', 'b', "b"}, {'x', 'b', ""},  {'+', 'a', "a"},
  };
  auto a = NewPlci();
  auto b = NewPlci();
  const std::pair<char, FakePlci*> plcis[] = {{'a', a.get()}, {'b', b.get()}};
  const uint8_t display[] = {0x02, 'h', 'i'};
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.op << step.plci);
    PLCI* plci = (step.plci == 'a' ? a : b)->AsPlci();
    if (step.op == '+') call->AddPLCI(plci);
    if (step.op == '-') call->WithdrawPLCI(plci);
    if (step.op == 'x') call->RemovePLCI(plci);
    // Emptied before each record, so a count of 1 or 0 below speaks for this step alone.
    for (const auto& [name, p] : plcis) p->log.infos.clear();
    // With nobody offered the answer is false, so a caller can skip building a record nobody would
    // get.
    EXPECT_EQ(call->WantsInfo(kCodingEtsi, 2), *step.offered != 0);
    call->InfoInd(kCodingEtsi, 2, 0x28, display);
    for (const auto& [name, p] : plcis) {
      // The PLCI's letter is looked up in the expected list: after removing a the list is "b", so
      // a must have no record and b one.
      EXPECT_EQ(p->log.infos.size(), std::strchr(step.offered, name) ? 1u : 0u) << name;
    }
  }
  // A PLCI bound now ends the call for the one still offered.
  auto c = NewPlci();
  // c was never offered and can bind all the same. After the last step a is the one offered, so a
  // hears the end; b left earlier and hears nothing.
  EXPECT_TRUE(Bind(c.get()));
  ASSERT_EQ(a->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(a->log.disconnects[0], 2, 0x3304));
  EXPECT_TRUE(b->log.disconnects.empty());
}

TEST_F(CallRefTest, DestroyingTheCallReleasesItsPlcis) {
  auto a = NewPlci();
  auto b = NewPlci();
  call->AddPLCI(a->AsPlci());
  call->AddPLCI(b->AsPlci());
  // With a bound and b merely offered, both ways in which a call holds a PLCI are covered when it
  // is destroyed.
  Bind(a.get());
  call.Reset();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
}

// ---- information --------------------------------------------------------------------

TEST_F(CallRefTest, InformationReachesBoundOrOfferedOrDispatchedPlci) {
  auto a = NewPlci();
  auto b = NewPlci();
  call->AddPLCI(a->AsPlci());
  call->AddPLCI(b->AsPlci());
  // An element's contents start with their length: 0x02 announces two octets, and the record
  // carries 'h' and 'i' without it.
  const uint8_t display[] = {0x02, 'h', 'i'};
  call->InfoInd(kCodingEtsi, 2, 0x28, display);
  ASSERT_EQ(a->log.infos.size(), 1u);
  ASSERT_EQ(b->log.infos.size(), 1u);
  EXPECT_EQ(Of(a->log.infos[0].contents), (Bytes{'h', 'i'}));
  EXPECT_EQ(a->log.infos[0].infoNumber, 0x28);
  EXPECT_EQ(a->log.infos[0].maskBit, 2);

  // While elements are dispatched for one PLCI, only it hears of them.
  const Bytes area{0x28, 0x01, 'x', 0x04, 0x01, 0x80};
  // 0x28 has a row and gives b one more record; 0x04 has no row and is passed over. So b goes from
  // one record to two while a stays at one.
  call->DispatchIEsFor(area.data(), uint16_t(area.size()), b->AsPlci());
  EXPECT_EQ(a->log.infos.size(), 1u);
  ASSERT_EQ(b->log.infos.size(), 2u);
  EXPECT_EQ(Of(b->log.infos[1].contents), (Bytes{'x'}));

  Bind(a.get());
  // A null element gives a record with empty contents. It goes to a alone, because once a PLCI is
  // bound the offered ones are no longer served.
  call->InfoInd(kCodingEtsi, 3, 0x7E, nullptr);
  ASSERT_EQ(a->log.infos.size(), 2u);
  EXPECT_TRUE(a->log.infos[1].contents.IsEmpty());
  EXPECT_EQ(b->log.infos.size(), 2u);
}

// The offered PLCIs are asked in turn whether they want an element; the
// first that does lets it go to all of them (each filters its own copy),
// and when none does nobody hears of it. The PLCIs' answers here: which
// mask bits each of the two wants.
TEST_F(CallRefTest, OfferedPlcisDecideTogetherWhetherAnElementIsReported) {
  static PLCI* first;
  static uint32_t wanted[2];
  struct Case {
    uint32_t firstWants;
    uint32_t secondWants;
    bool reported;
  };
  const Case cases[] = {
      {0, 0, false},
      {1u << 2, 0, true},
      {0, 1u << 2, true},
      {1u << 3, 1u << 5, false},
      {1u << 2, 1u << 2, true},
  };
  GetCallPlciLinks().wantsInfo = [](PLCI* plci, int16_t, int16_t maskBit) {
    // The shift binds tighter than the mask, so this tests bit maskBit: wanted 4 with maskBit 2
    // gives 4 >> 2 = 1, which is true.
    return (wanted[plci == first ? 0 : 1] >> maskBit & 1) != 0;
  };
  auto a = NewPlci();
  auto b = NewPlci();
  call->AddPLCI(a->AsPlci());
  call->AddPLCI(b->AsPlci());
  // Must be set before the first InfoInd, since the lambda tells the two PLCIs apart by comparing
  // with it.
  first = a->AsPlci();
  const uint8_t display[] = {0x02, 'h', 'i'};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.firstWants << "/" << c.secondWants);
    wanted[0] = c.firstWants;
    wanted[1] = c.secondWants;
    a->log.infos.clear();
    b->log.infos.clear();
    // With {0, 1u << 2} the first PLCI does not want bit 2 but the second does, so both get the
    // record; the fake PLCI logs it unfiltered. With {1u << 3, 1u << 5} both want something, but
    // neither wants bit 2, so nothing is sent.
    call->InfoInd(kCodingEtsi, 2, 0x28, display);
    EXPECT_EQ(a->log.infos.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(b->log.infos.size(), c.reported ? 1u : 0u);
  }
  // The question holds no PLCI: both are left with the test's and the call's.
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(b->RefCount(), 2);
}

// Only the PLCI that InfoInd would reach is asked: the one elements are
// dispatched for, else the bound one, else the offered ones. What the others
// want changes nothing, and a record its receiver does not want reaches
// nobody. Each case: whether elements are dispatched for PLCI d, whether
// PLCI b is bound, which PLCIs want the display (o is always offered), and
// the PLCI that hears of it (0: none).
TEST_F(CallRefTest, TheOnePlciARecordWouldReachDecidesWhetherItIsReported) {
  static std::vector<PLCI*> wanting;
  GetCallPlciLinks().wantsInfo = [](PLCI* plci, int16_t, int16_t maskBit) {
    // Answers for the display's mask bit alone. The lambda sees the list of the current case
    // because it is static.
    return maskBit == 2 && std::find(wanting.begin(), wanting.end(), plci) != wanting.end();
  };
  struct Case {
    bool dispatched;
    bool bound;
    const char* wants;  // of "dbo"
    char receiver;
  };
  const Case cases[] = {
      {true, true, "d", 'd'},    {true, true, "bo", 0},   {true, false, "d", 'd'}, {true, false, "o", 0},
      {false, true, "b", 'b'},   {false, true, "do", 0},  {false, false, "o", 'o'}, {false, false, "db", 0},
      {true, true, "dbo", 'd'},  {false, true, "", 0},
  };
  const Bytes area{0x28, 0x02, 'h', 'i'};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dispatched << c.bound << " wants '" << c.wants << "'");
    // Each case needs a call of its own, as the binding made in one case would otherwise decide
    // the next.
    call = new (MORVANE_HERE) ProbeCall(line.get());
    auto d = NewPlci();
    auto b = NewPlci();
    auto o = NewPlci();
    // b is bound before o is added. The other way round, the binding would tell o that the call is
    // gone.
    if (c.bound) Bind(b.get());
    call->AddPLCI(o->AsPlci());
    const std::pair<char, FakePlci*> plcis[] = {{'d', d.get()}, {'b', b.get()}, {'o', o.get()}};
    wanting.clear();
    for (const auto& [name, plci] : plcis) {
      if (std::strchr(c.wants, name)) wanting.push_back(plci->AsPlci());
    }
    // WantsInfo is asked outside a dispatch here, where d plays no part, so its answer can be
    // compared just for the cases without one.
    if (!c.dispatched) {
      EXPECT_EQ(call->WantsInfo(kCodingEtsi, 2), c.receiver != 0);
    }
    // A null PLCI makes this an ordinary dispatch, which goes to the bound PLCI or else to the
    // offered ones. With {true, false, "o", 0} the element is dispatched for d, which does not
    // want it, and o's wish does not bring it to o.
    call->DispatchIEsFor(area.data(), uint16_t(area.size()), c.dispatched ? d->AsPlci() : nullptr);
    for (const auto& [name, plci] : plcis) {
      // A receiver of 0 equals none of the letters, so all three logs must then be empty.
      ASSERT_EQ(plci->log.infos.size(), name == c.receiver ? 1u : 0u) << name;
      if (name != c.receiver) continue;
      EXPECT_EQ(Of(plci->log.infos[0].contents), (Bytes{'h', 'i'}));
      EXPECT_EQ(plci->log.infos[0].infoNumber, 0x28);
    }
    call.Reset();
  }
}

TEST_F(CallRefTest, ElementDispatchFollowsCodesetsAndStopsAtATruncatedElement) {
  // 0x9E shifts to codeset 6 for the next element alone, so 0x01 becomes 0x601. 0x96 shifts to
  // codeset 6 for the rest. 0xA1 has its top bit set and is a single octet without a length, so
  // the dispatch goes on directly behind it. The last element claims five octets where one is
  // left.
  const Bytes area{0x28, 0x01, 'a', 0x9E, 0x01, 0x01, 'b', 0x96, 0xA1, 0x28, 0x05, 'c'};
  call->DispatchIEs(area.data(), uint16_t(area.size()));
  // 0x28 in codeset 0, 0x601 by the non-locking shift, 0x6A1 has no row,
  // and the last 0x28 (codeset 6 anyway) runs past the end.
  EXPECT_EQ(call->seen, (std::vector<uint16_t>{0x28, 0x601}));

  call->seen.clear();
  const uint8_t element[] = {0x01, 'z'};
  // The key given picks the row: 0x601 has one and 0x70 has none. The area is just handed along
  // and not walked, or 0x28 would show up in seen too.
  call->DispatchMessage(0x601, element, area.data(), uint16_t(area.size()));
  call->DispatchMessage(0x70, element, area.data(), uint16_t(area.size()));
  EXPECT_EQ(call->seen, (std::vector<uint16_t>{0x601}));
}

// A call whose display and calling number rows only report, beside a
// facility row that does more: here it lets the PLCIs want other bits,
// as a handler that binds a PLCI may.
class ReportingCall : public ProbeCall {
 public:
  // Here too the most derived class constructs the virtual base, so the name is "ReportingCall"
  // and the initializer in ProbeCall is ignored.
  explicit ReportingCall(Controller* line) : RefObject("ReportingCall"), ProbeCall(line) {}
  const IEMap* GetIEMap() const override { return &kMap; }
  // Makes no report of its own, so a facility shows up in seen but not in the PLCI's records.
  // Changing wantedBits takes effect in the middle of a dispatch, so an answer kept from before
  // the facility would be out of date.
  void OnFacility(uint16_t key, int16_t, const uint8_t*, const uint8_t*, uint16_t) {
    seen.push_back(key);
    wantedBits = wantedAfterFacility;
  }

  // Static, because the infoBitsWanted lambda has no call to ask. The three values are set anew
  // for each case.
  static inline uint32_t wantedBits = 0;
  static inline uint32_t wantedAfterFacility = 0;
  static inline int questions = 0;
  static const IEMapRow kRows[];
  static const IEMap kMap;
};
// The third value is the set of mask bits a report row may serve. 0x6C runs when either bit 7 or
// bit 9 is wanted, although OnElement reports it under bit 7; IERow has no such set and runs
// regardless.
const IEMapRow ReportingCall::kRows[] = {
    ReportRow<&ProbeCall::OnElement>(0x28, 2, 1u << 2),
    ReportRow<&ProbeCall::OnElement>(0x6C, 7, 1u << 7 | 1u << 9),
    IERow<&ReportingCall::OnFacility>(0x1C, 5),
};
const IEMap ReportingCall::kMap{&Layer3Object::kEmptyIEMap, ReportingCall::kRows};

// A report row runs only while the PLCI that would hear its records may
// want one of its bits; the PLCI is asked once, and again after a row
// that does more than report. Each case: where the PLCI is (offered or
// bound), the bits it may want before and after the facility, the
// elements handled and the questions asked.
TEST_F(CallRefTest, ReportRowsRunOnlyForBitsAPlciMayWant) {
  // Wants everything, so a missing record can come just from a row that was not run.
  GetCallPlciLinks().wantsInfo = [](PLCI*, int16_t, int16_t) { return true; };
  GetCallPlciLinks().infoBitsWanted = [](PLCI*) {
    ++ReportingCall::questions;
    return ReportingCall::wantedBits;
  };
  const Bytes display{0x28, 0x01, 'd'};
  const Bytes calling{0x6C, 0x02, 0x81, '5'};
  const Bytes facility{0x1C, 0x01, 0x91};
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    bool bound;
    Bytes area;
    uint32_t before;
    uint32_t after;
    std::vector<uint16_t> handled;
    int questions;
  };
  // In the fifth case the display asks, gets 0 and is skipped; the facility runs and sets the bits
  // to 1u << 7; calling then asks again and runs, which makes two questions. In the first four
  // cases one answer serves both report rows. In the last case there is no report row, so nothing
  // is asked.
  const Case cases[] = {
      {false, join({display, calling}), 0, 0, {}, 1},
      {false, join({display, calling}), 1u << 2, 0, {0x28}, 1},
      {true, join({display, calling}), 1u << 9, 0, {0x6C}, 1},
      {true, join({display, calling}), ~0u, 0, {0x28, 0x6C}, 1},
      {true, join({display, facility, calling}), 0, 1u << 7, {0x1C, 0x6C}, 2},
      {false, join({display, facility, display}), 0, 1u << 2, {0x1C, 0x28}, 2},
      {true, facility, 0, 0, {0x1C}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    call = new (MORVANE_HERE) ReportingCall(line.get());
    auto plci = NewPlci();
    call->AddPLCI(plci->AsPlci());
    if (c.bound) {
      ASSERT_TRUE(Bind(plci.get()));
    }
    // Set after the offer and the binding and just before the dispatch, so that the counter covers
    // the questions of this dispatch and nothing earlier.
    ReportingCall::wantedBits = c.before;
    ReportingCall::wantedAfterFacility = c.after;
    ReportingCall::questions = 0;
    call->DispatchIEs(c.area.data(), uint16_t(c.area.size()));
    EXPECT_EQ(call->seen, c.handled);
    EXPECT_EQ(ReportingCall::questions, c.questions);
    // What runs reports as before, and reaches the PLCI.
    size_t reports = 0;
    // The facility makes no record, so it is left out: {0x1C, 0x6C} means two handled elements but
    // one record.
    for (uint16_t key : c.handled) reports += key != 0x1C ? 1 : 0;
    EXPECT_EQ(plci->log.infos.size(), reports);
  }
}

TEST_F(CallRefTest, ActionsFindTheirOwnRowBeforeTheParentsAndAnswerZeroWithoutOne) {
  EXPECT_EQ(call->DispatchAction(3, nullptr, 9), 309u);
  EXPECT_EQ(call->DispatchAction(4, nullptr, 9), 7004u);
  EXPECT_EQ(call->DispatchAction(5, nullptr, 9), 0u);
  EXPECT_EQ(call->DispatchHelperEvent(nullptr, 48, nullptr, 0), 0u);
}

TEST_F(CallRefTest, CallReferenceIsReportedFromTheHeader) {
  auto a = NewPlci();
  // The header is two octets of protocol, then the length of the call reference and its value. The
  // report takes the part from the length on: 01 81 here, and 02 80 05 for the two-octet value
  // 0x8005, high octet first.
  call->SetHeader(kProtocolDss1, 1, 0x81);
  EXPECT_EQ(Bytes(call->Header(), call->Header() + 4), (Bytes{0x03, 0x08, 0x01, 0x81}));
  // The PLCI is named in the call and is neither offered nor bound, so this report does not take
  // the route of InfoInd.
  call->ReportCallReference(a->AsPlci());
  ASSERT_EQ(a->log.infos.size(), 1u);
  EXPECT_EQ(a->log.infos[0].maskBit, 14);
  EXPECT_EQ(a->log.infos[0].infoNumber, 0x000B);
  EXPECT_EQ(Of(a->log.infos[0].contents), (Bytes{0x01, 0x81}));

  call->SetHeader(kProtocolDss1, 2, 0x8005);
  call->ReportCallReference(a->AsPlci());
  EXPECT_EQ(Of(a->log.infos[1].contents), (Bytes{0x02, 0x80, 0x05}));
}

TEST_F(CallRefTest, PostedMessagesArriveAsEvents) {
  // Posting just queues the message; it becomes an event when the worker runs. MSG_DISCONNECT_IND
  // shows up as event 6 with its value unchanged.
  PostMessage(call.get(), nullptr, MSG_DISCONNECT_IND, 0x3301);
  ASSERT_TRUE(RunWorkerUntilIdle());
  EXPECT_EQ(call->events, (std::vector<ProbeCall::Event>{{6, 0x3301}}));
}

// ---- defaults -------------------------------------------------------------------------

TEST_F(CallRefTest, BaseDisconnectTellsTheBoundPlci) {
  auto a = NewPlci();
  CallParams params;
  params.Init();
  EXPECT_EQ(call->DisconnectReq({kCodingEtsi, 0x3490}, params), 0u);  // nobody bound: nothing
  call->AddPLCI(a->AsPlci());
  Bind(a.get());
  // The answer is 0 with or without a bound PLCI, so the log is what shows the difference. Its one
  // entry also proves that binding told a nothing.
  EXPECT_EQ(call->DisconnectReq({kCodingEtsi, 0x3490}, params), 0u);
  ASSERT_EQ(a->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(a->log.disconnects[0], 2, 0x3490));
  params.Free();
}

TEST_F(CallRefTest, UnsupportedServicesAnswer300EAndReleaseTheirRequest) {
  using Request = uint32_t (*)(CallRef*, FacDescriptor*);
  static CallParams params;
  static ServiceRecord service;
  static BProtocol protocol;
  params.Init();
  service.Init(0);
  const Request requests[] = {
      [](CallRef* c, FacDescriptor* r) { return c->SuspendReq(r, nullptr); },
      [](CallRef* c, FacDescriptor* r) { return c->ResumeReq(r, nullptr); },
      [](CallRef* c, FacDescriptor* r) { return c->HoldReq(r, params); },
      [](CallRef* c, FacDescriptor* r) { return c->RetrieveReq(r, params); },
      [](CallRef* c, FacDescriptor* r) { return c->EctReq(c, r); },
      [](CallRef* c, FacDescriptor* r) { return c->ThreePartyBeginReq(r); },
      [](CallRef* c, FacDescriptor* r) { return c->ThreePartyEndReq(r); },
      [](CallRef* c, FacDescriptor* r) { return c->CallDeflectionReq(r, nullptr, nullptr, 0, 0); },
      [](CallRef* c, FacDescriptor* r) { return c->McidReq(r); },
      [](CallRef* c, FacDescriptor* r) { return c->CcbsCallReq(r, 1, service, protocol, params); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfBeginReq(r, 3); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfAddReq(r, 1); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfSplitReq(r, 1, 2); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfDropReq(r, 1); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfIsolateReq(r, 1); },
      [](CallRef* c, FacDescriptor* r) { return c->ConfReattachReq(r, 1); },
  };
  int index = 0;
  for (Request request : requests) {
    // The descriptor starts with one reference, which the request takes over and must release even
    // though it refuses. With the test's own added the count is 2 before the call and 1 after it;
    // a 2 would mean that the refusal kept the request.
    auto* descriptor = new (MORVANE_HERE) FacDescriptor(3, 2, 0, 0, 0);
    descriptor->AddRef();  // the test's own, to watch the caller's go
    EXPECT_EQ(request(call.get(), descriptor), 0x300Eu) << index;
    EXPECT_EQ(descriptor->RefCount(), 1) << index;
    descriptor->Release();
    ++index;
  }
  const CauseRecord cause{kCodingEtsi, 0x3490};
  // The network-side answers carry no request descriptor, so there is no reference to check and
  // the return value is all that counts.
  EXPECT_EQ(call->SuspendAck(params), 0x300Eu);
  EXPECT_EQ(call->SuspendReject(cause, params), 0x300Eu);
  EXPECT_EQ(call->ResumeAck(params), 0x300Eu);
  EXPECT_EQ(call->ResumeReject(cause, params), 0x300Eu);
  EXPECT_EQ(call->NetworkAck1(params), 0x300Eu);
  EXPECT_EQ(call->NetworkReject1(cause, params), 0x300Eu);
  EXPECT_EQ(call->NetworkAck2(params), 0x300Eu);
  EXPECT_EQ(call->NetworkReject2(cause, params), 0x300Eu);
  EXPECT_EQ(call->GetChannel(1), nullptr);
  params.Free();
  service.Free();
}

// ---- line options -------------------------------------------------------------------

TEST_F(CallRefTest, QsigOperationsAndNumberFilterFollowTheLineOptions) {
  // Under standards 1 and 4 the operations from 47 to 64 move up by 18: 47 becomes 65 and 64
  // becomes 82. 46 and 65 lie just outside and stay, as does 50 under standard 2 and 47 under
  // standard 0.
  struct Case {
    uint32_t standard;
    uint16_t index;
    uint16_t mapped;
  } cases[] = {{0, 47, 47}, {1, 47, 65}, {4, 64, 82}, {2, 50, 50}, {1, 46, 46}, {1, 65, 65}};
  for (const Case& c : cases) {
    // The option belongs to the line, so each case needs a line of its own and a call made on it.
    auto qsigLine = MakeLine({Dword(cfgkey::QSIGStandard, c.standard)});
    RefPtr<ProbeCall> qsigCall(new (MORVANE_HERE) ProbeCall(qsigLine.get()));
    EXPECT_EQ(qsigCall->MapOperation(c.index), c.mapped) << c.standard << "/" << c.index;
  }
  const XString number = X({0xA1, '1', '-', '2', 0x40, 'h'});
  auto plain = MakeLine({Dword(cfgkey::FilterNumbers, 0)});
  RefPtr<ProbeCall> unfiltered(new (MORVANE_HERE) ProbeCall(plain.get()));
  EXPECT_EQ(Of(unfiltered->MakeNumberIE(0x70, number)), (Bytes{0x70, 0x06, 0xA1, '1', '-', '2', 0x40, 'h'}));
  auto filtering = MakeLine({Dword(cfgkey::FilterNumbers, 1)});
  RefPtr<ProbeCall> filtered(new (MORVANE_HERE) ProbeCall(filtering.get()));
  // The filter spares the leading octet 0xA1 and drops '-', 0x40 and 'h' from the rest. The length
  // is counted after filtering: 0xA1, '1' and '2' make 3 instead of 6.
  EXPECT_EQ(Of(filtered->MakeNumberIE(0x70, number)), (Bytes{0x70, 0x03, 0xA1, '1', '2'}));
}

// ---- channel-only calls -------------------------------------------------------------

class ChannelCallTest : public CallRefTest {
 protected:
  // CONNECT_REQ of the current PLCI on the call.
  void Connect(CallRef* channelCall, FakePlci* plci, const Bytes& channelId = {}) {
    // ConnectReq answers 0 even when no channel can be had; the failure reaches the PLCI as a
    // disconnect instead. The callers therefore look at the PLCI's log and not at a result. The
    // records are freed after the request has returned.
    ServiceRecord service;
    service.Init(2);
    NumberRecord numbers;
    numbers.Init(2);
    CallParams params;
    params.Init();
    params.channelId = X(channelId);
    testing::AsPlci(plci, [&] { EXPECT_EQ(channelCall->ConnectReq(service, numbers, params), 0u); });
    params.Free();
    numbers.Free();
    service.Free();
  }
};

TEST_F(ChannelCallTest, DChannelCallAsksForTheKindOfItsB1Protocol) {
  struct Case {
    uint16_t b1;
    uint16_t kind;
  } cases[] = {{0, 2}, {1, 1}, {2, 3}, {3, 4}, {128, 5}, {7, 0}};
  // The kinds do not follow the B1 numbers in order, and 7, which has no kind of its own, asks for
  // kind 0.
  for (const Case& c : cases) {
    BProtocol protocol;
    protocol.SetDefault();
    protocol.b1Protocol = c.b1;
    auto plci = NewPlci(&protocol);
    // The line is shared by all cases, so its record is emptied to leave exactly one question per
    // connection.
    line->kindsAsked.clear();
    RefPtr<CallRef> dchan(CreateDChanCallRef(line.get()));
    Connect(dchan.get(), plci.get());
    EXPECT_EQ(line->kindsAsked, (std::vector<uint16_t>{c.kind})) << c.b1;
    // The line has no such channel: the PLCI hears the failure cause.
    ASSERT_EQ(plci->log.disconnects.size(), 1u);
    EXPECT_TRUE(IsCause(plci->log.disconnects[0], 2, 0x34A2));
    EXPECT_EQ(plci->log.connectActive, 0);
  }
}

TEST_F(ChannelCallTest, DChannelCallConnectsWithTheChannel) {
  // The default protocol asks for kind 2, so a channel placed there is enough for the connection
  // to succeed.
  line->kinds[2] = NewBChannel();
  BProtocol protocol;
  protocol.SetDefault();
  auto plci = NewPlci(&protocol);
  RefPtr<CallRef> dchan(CreateDChanCallRef(line.get()));
  Connect(dchan.get(), plci.get());
  EXPECT_EQ(plci->log.connectActive, 1);
  EXPECT_EQ(dchan->BoundPlci(), plci->AsPlci());
  EXPECT_EQ(dchan->GetChannel(0), line->kinds[2].get());
  // Taken while the call is alive, so the drop by one shows that the call held exactly one
  // reference and returned it when destroyed.
  const int32_t held = line->kinds[2]->RefCount();
  dchan.Reset();
  EXPECT_EQ(line->kinds[2]->RefCount(), held - 1);
}

TEST_F(ChannelCallTest, VoiceCallTakesTheExtraChannelAndGivesItBack) {
  auto plci = NewPlci();
  RefPtr<CallRef> voice(CreateVoiceCallRef(line.get()));
  Connect(voice.get(), plci.get());
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(plci->log.disconnects[0], 2, 0x3309));

  line->extra = NewBChannel();
  // The same call object connects after its first request failed, so a failure leaves nothing
  // behind that would block a later one.
  Connect(voice.get(), plci.get());
  EXPECT_EQ(plci->log.connectActive, 1);
  // A second request gives the first channel back before it takes one.
  Connect(voice.get(), plci.get());
  EXPECT_EQ(line->freedExtra, (std::vector<BChannel*>{line->extra.get()}));
  voice.Reset();
  // The channel is on the list twice: given back once by the repeated request and once when the
  // call was destroyed.
  EXPECT_EQ(line->freedExtra, (std::vector<BChannel*>{line->extra.get(), line->extra.get()}));
}

TEST_F(ChannelCallTest, FixedChannelCallTakesTheChannelItsIdentificationNames) {
  line->fixed = NewBChannel();
  auto plci = NewPlci();
  RefPtr<CallRef> basic(CreateFixChanCallRef(line.get()));
  // In the basic-rate form the low two bits of the first octet name the channel: 0x89 gives 1.
  Connect(basic.get(), plci.get(), {0x89});
  RefPtr<CallRef> primary(CreateFixChanCallRef(line.get()));
  // 0xA9 has the bit 0x20 set for the primary-rate form, so the channel number is in the last
  // octet: 0x85 without its top bit is 5.
  Connect(primary.get(), plci.get(), {0xA9, 0x83, 0x85});
  EXPECT_EQ(line->positionsAsked, (std::vector<uint16_t>{1, 5}));
  // Both calls use the same PLCI, so its count runs to 2.
  EXPECT_EQ(plci->log.connectActive, 2);
  basic.Reset();
  primary.Reset();
  EXPECT_EQ(line->freedFixed.size(), 2u);

  line->fixed.Reset();
  RefPtr<CallRef> none(CreateFixChanCallRef(line.get()));
  Connect(none.get(), plci.get(), {0x8A});
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(plci->log.disconnects[0], 2, 0x3309));
}

TEST_F(ChannelCallTest, VirtualCallMakesAChannelAndTellsTheDisconnect) {
  auto plci = NewPlci();
  RefPtr<CallRef> virtualCall(CreateVirtualCallRef(line.get()));
  Connect(virtualCall.get(), plci.get());
  EXPECT_EQ(plci->log.connectActive, 1);
  // The line was given no channel, so the one found here was made by the call itself.
  ASSERT_NE(virtualCall->GetChannel(0), nullptr);
  EXPECT_STREQ(virtualCall->GetChannel(0)->ObjectName(), "VirtualChannel");
  CallParams params;
  params.Init();
  EXPECT_EQ(virtualCall->DisconnectReq({kCodingEtsi, 0x3490}, params), 0u);
  ASSERT_EQ(plci->log.disconnects.size(), 1u);
  EXPECT_TRUE(IsCause(plci->log.disconnects[0], 2, 0x3490));
  params.Free();
}

// ---- CallRefTable --------------------------------------------------------------------

class CallRefTableTest : public CallRefTest {
 protected:
  // Without an argument the call is made on the fixture's line; tests with another line have to
  // name it, so that call and table agree.
  RefPtr<ProbeCall> NewCall(Controller* on = nullptr) {
    return RefPtr<ProbeCall>(new (MORVANE_HERE) ProbeCall(on ? on : line.get()));
  }
};

TEST_F(CallRefTableTest, AllocatesTheLowestFreeValueAndFreesByTheValueSent) {
  CallRefTable* table = CallRefTable::Get(line.get(), "ManagerDSS1");
  ASSERT_NE(table, nullptr);
  auto a = NewCall();
  auto b = NewCall();
  auto c = NewCall();
  // -1 asks for the lowest free value. On a line with one-octet values that is the flag 0x80 plus
  // a number from 1 up, so the first is 0x81.
  EXPECT_EQ(table->AllocValue(-1, a.get()), 0x81);
  EXPECT_EQ(table->AllocValue(-1, b.get()), 0x82);
  EXPECT_EQ(table->AllocValue(-1, c.get()), 0x83);
  EXPECT_EQ(CallRefTable::Get(line.get(), "ManagerDSS1"), table);
  EXPECT_EQ(CallRefTable::Find(line.get(), 0x83), c.get());
  // The flag is part of the value looked up, so 0x03 and 0x83 are two different calls.
  EXPECT_EQ(CallRefTable::Find(line.get(), 0x03), nullptr);

  // The call sends 0x03; freeing that removes its entry 0x83.
  table->FreeValue(0x03);
  EXPECT_EQ(CallRefTable::Find(line.get(), 0x83), nullptr);
  EXPECT_EQ(table->Count(), 2);
  auto d = NewCall();
  EXPECT_EQ(table->AllocValue(-1, d.get()), 0x83);
  EXPECT_EQ(table->AllocValue(0x83, a.get()), -1);  // never twice
  // The table pointer is dead after the last of these, because the table goes with its last value.
  // A later user has to call Get again.
  for (uint16_t sent : {0x01, 0x02, 0x03}) table->FreeValue(sent);
  EXPECT_EQ(CallRefTable::TableCount(), 0);  // the last value took the table with it
  EXPECT_EQ(a->RefCount(), 1);
}

TEST_F(CallRefTableTest, TwoOctetLinesUseTheirFlagBit) {
  auto wide = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 2)});  // QSIG reads it
  CallRefTable* table = CallRefTable::Get(wide.get(), "ManagerDSS1");
  auto a = NewCall(wide.get());
  // With two octets the flag is 0x8000, so the first value is 0x8001. FreeValue turns that same
  // bit: 0x0001 removes 0x8001, and 0x8005 removes 0x0005.
  EXPECT_EQ(table->AllocValue(-1, a.get()), 0x8001);
  EXPECT_EQ(table->AllocValue(0x0005, a.get()), 0x0005);  // a value as a peer sent it
  table->FreeValue(0x0001);
  EXPECT_EQ(CallRefTable::Find(wide.get(), 0x8001), nullptr);
  table->FreeValue(0x8005);
  EXPECT_EQ(CallRefTable::TableCount(), 0);
}

TEST_F(CallRefTableTest, AFullTableGivesNoValueTwice) {
  CallRefTable* table = CallRefTable::Get(line.get(), "ManagerDSS1");
  auto a = NewCall();
  // One call may hold many values, so a single one fills the table. With zero left out, seven bits
  // give 127 values, 0x81 to 0xFF.
  for (int value = 0x81; value <= 0xFF; ++value) ASSERT_EQ(table->AllocValue(-1, a.get()), value);
  EXPECT_EQ(table->AllocValue(-1, a.get()), -1);
  EXPECT_EQ(table->Count(), 127);
  // Frees by the value without the flag, as the call sends it: 0x01 to 0x7F remove 0x81 to 0xFF.
  for (int value = 0x01; value <= 0x7F; ++value) table->FreeValue(uint16_t(value));
  EXPECT_EQ(CallRefTable::TableCount(), 0);
}

TEST_F(CallRefTableTest, LossOfTheLinkReachesEveryCall) {
  CallRefTable* table = CallRefTable::Get(line.get(), "ManagerDSS1");
  auto a = NewCall();
  auto b = NewCall();
  table->AllocValue(-1, a.get());
  table->AllocValue(-1, b.get());
  // The messages go to the table, not to the calls. It hands the disconnect on to both calls with
  // its value, while the data indication leaves no event in either.
  PostMessage(table, nullptr, MSG_DISCONNECT_IND, 0x3301);
  PostMessage(table, nullptr, MSG_DATA_IND, 0);
  ASSERT_TRUE(RunWorkerUntilIdle());
  const std::vector<ProbeCall::Event> expected{{6, 0x3301}};
  EXPECT_EQ(a->events, expected);
  EXPECT_EQ(b->events, expected);
  table->FreeValue(0x01);
  table->FreeValue(0x02);
  auto other = MakeLine({});
  EXPECT_EQ(CallRefTable::Find(other.get(), 0x81), nullptr);
}

TEST_F(CallRefTableTest, TableRegistersWithTheLapdDispatcherOfTheDChannel) {
  // Has no behaviour of its own; it just gives the table an object to register with and the test
  // an address to compare.
  class FakeLapd : public MsgTarget {
   public:
    FakeLapd() : RefObject("FakeLapd"), MsgTarget(nullptr, 0, 0) {}
  };
  static RefPtr<FakeLapd> s_lapd;
  static std::vector<MsgTarget*> s_users;
  s_lapd = new (MORVANE_HERE) FakeLapd();
  // These links are shared beyond this test, so they are saved here and put back at the end. The
  // checks in between are EXPECTs, which do not leave the function before that.
  CallRefTableLapd saved = GetCallRefTableLapd();
  GetCallRefTableLapd().getDispatchLapd = [](PhysicalLayer*, uint32_t network) -> ObjectOrInfo {
    EXPECT_EQ(network, 1u);
    return AsResult(s_lapd.get());
  };
  GetCallRefTableLapd().addUser = [](MsgTarget*, MsgTarget* user) { s_users.push_back(user); };
  GetCallRefTableLapd().removeUser = [](MsgTarget*, MsgTarget* user) { std::erase(s_users, user); };
  // Has to be in place before Get, because the table registers as it is made: s_users holds it
  // right after.
  line->kinds[2] = NewBChannel();

  CallRefTable* table = CallRefTable::Get(line.get(), "ManagerDSS1");
  EXPECT_EQ(table->Layer2(), s_lapd.get());
  EXPECT_EQ(s_users, (std::vector<MsgTarget*>{table}));
  auto a = NewCall();
  table->AllocValue(-1, a.get());
  // Freeing the one value ends the table, which must take itself off the dispatcher's users so
  // that no pointer to it remains there.
  table->FreeValue(0x01);
  EXPECT_TRUE(s_users.empty());
  GetCallRefTableLapd() = saved;
  // s_lapd is static and would otherwise keep the object alive beyond the test.
  s_lapd.Reset();
}

}  // namespace
}  // namespace morvane
