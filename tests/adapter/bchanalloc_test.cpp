// ctest-labels: adapter mainroad
// Channel positions of a line and the rules for incoming and outgoing call
// numbers, on their own (the Controller's use of them has its own tests).
#include "morvane/adapter/bchanalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/capi/callparams.h"
#include "tests/support/runtime_env.h"

namespace morvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from the vector, so zero octets inside an element are kept.
XString X(const Bytes& bytes) { return XString::FromBytes(bytes.data(), bytes.size()); }
// For digits written as text. An empty text gives an empty string, which the tables use for a
// number that is not set.
XString X(const std::string& text) { return XString::FromBytes(text.data(), text.size()); }
// Copies back into a vector so that GoogleTest can compare the octets and print them on a
// mismatch.
Bytes B(const XString& s) { return Bytes(s.Data(), s.Data() + s.Length()); }
// A called number: type octet 0x81, then the digits.
XString Called(const std::string& digits) { return X(std::string("\x81") + digits); }

// Turns a mask into a set, bit n becoming position n, so 0x6 gives positions 1 and 2. Positions
// from 64 up cannot be written this way and are set one by one where a test needs them.
ChannelSet Bits(uint64_t low) {
  ChannelSet set;
  for (int bit = 0; bit < 64; ++bit) {
    if (low >> bit & 1) set.set(bit);
  }
  return set;
}

// Bits 0 and 16 are clear, which leaves 30 positions with a gap in the middle. The numbering tests
// depend on that gap.
ChannelSet E1Slots() { return Bits(0xFFFEFFFE); }  // 1-15 and 17-31

class BChanAllocTest : public ::testing::Test {
 protected:
  ScopedDriverRuntime runtime_;
};

// --- Allocation -----------------------------------------------------------------

TEST_F(BChanAllocTest, FirstAllocationOnBasicRateDependsOnTheRole) {
  // With positions 1 and 2 usable, the user side takes 2 first and the network side 1. The two
  // ends of a line thus start from opposite ends and choose the same channel less often.
  struct Case {
    bool networkSide;
    uint16_t first;
    uint16_t second;
  } cases[] = {{false, 2, 1}, {true, 1, 2}};
  for (const Case& c : cases) {
    ChannelPlan plan;
    plan.SetUsable(Bits(0x6));
    EXPECT_EQ(plan.Allocate(kNoChannel, false, c.networkSide), c.first) << c.networkSide;
    EXPECT_EQ(plan.Allocate(kNoChannel, false, c.networkSide), c.second) << c.networkSide;
    // A full plan answers with kNoChannel and does not hand out a position twice.
    EXPECT_EQ(plan.Allocate(kNoChannel, false, c.networkSide), kNoChannel) << c.networkSide;
    EXPECT_TRUE(plan.AllBusy());
  }
}

// Free positions on either side of the set's word boundaries are found in
// role order: the lowest first on the network side, the highest first on
// the user side, each once.
TEST_F(BChanAllocTest, AnyPositionAcrossTheWholeSetInRoleOrder) {
  // Each layout must be in ascending order, because the expected sequence is the layout itself or
  // its reverse.
  const std::vector<uint16_t> layouts[] = {
      {5, 63, 64, 100}, {0, 127}, {64}, {63}, {0, 1, 2, 65, 126, 127}, {127},
  };
  for (const std::vector<uint16_t>& positions : layouts) {
    for (bool networkSide : {true, false}) {
      ChannelPlan plan;
      ChannelSet usable;
      for (uint16_t p : positions) usable.set(p);
      plan.SetUsable(usable);
      std::vector<uint16_t> expected = positions;
      if (!networkSide) std::reverse(expected.begin(), expected.end());
      std::vector<uint16_t> got;
      // The loop ends only when the plan runs out, so a position that was found but not marked
      // busy would keep it going forever.
      for (uint16_t p; (p = plan.AllocateAny(networkSide)) != kNoChannel;) got.push_back(p);
      EXPECT_EQ(got, expected) << networkSide;
      EXPECT_TRUE(plan.AllBusy());
      // A position given back is the one found next.
      ASSERT_TRUE(plan.Unbind(positions.back(), nullptr));
      // It is the only free position now, so both roles must find it whatever their search order.
      // It was allocated without an object, hence the null in the unbind.
      EXPECT_EQ(plan.AllocateAny(networkSide), positions.back()) << networkSide;
    }
  }
}

TEST_F(BChanAllocTest, WantedPositionByRoleExclusivityAndBusyState) {
  // Position 1 is already taken in every row and 2 is free. The network side gets nothing for an
  // exclusive 1 and falls back to 2 for a preferred 1. The user side is granted 1 although it is
  // busy. A wanted position that is not usable, or is beyond the set, counts as no wish, so 5 and
  // 300 both end at 2, even when exclusive.
  struct Case {
    const char* what;
    bool networkSide;
    uint16_t wanted;
    bool exclusive;
    uint16_t expected;
  } cases[] = {
      {"network, busy, exclusive", true, 1, true, kNoChannel},
      {"network, busy, preferred", true, 1, false, 2},
      {"network, free", true, 2, true, 2},
      {"user, busy: the network chose it", false, 1, true, 1},
      {"not usable: any", true, 5, true, 2},
      {"beyond the masks: any", false, 300, true, 2},
  };
  for (const Case& c : cases) {
    ChannelPlan plan;
    plan.SetUsable(Bits(0x6));
    // A fresh plan per row, since each call under test may take the last free position.
    ASSERT_EQ(plan.Allocate(1, true, c.networkSide), 1);
    EXPECT_EQ(plan.Allocate(c.wanted, c.exclusive, c.networkSide), c.expected) << c.what;
  }
}

TEST_F(BChanAllocTest, PositionsOutsideTheUsableSetReadBusy) {
  ChannelPlan plan;
  plan.SetUsable(Bits(0x6));
  // The complement of 0x6: with nothing allocated, only positions 1 and 2 read free.
  EXPECT_EQ(plan.BusyMask32(), 0xFFFFFFF9u);
  EXPECT_EQ(plan.UsableMask32(), 0x6u);
  EXPECT_TRUE(plan.IsBusy(0));
  EXPECT_TRUE(plan.IsBusy(3));
  // A value that is no position at all must be answered as busy and not used as an index into the
  // set.
  EXPECT_TRUE(plan.IsBusy(kNoChannel));
  EXPECT_FALSE(plan.IsBusy(1));
}

// Masks of lines with more channels than 32 bits hold, built from a channel
// count the way a SIP line builds them: every count gives a defined mask
// and allocation walks exactly those channels.
TEST_F(BChanAllocTest, ChannelCountsOfEveryWidthGiveDefinedMasks) {
  // The counts sit on both sides of 32, 64 and 128, where a mask built by shifting breaks, because
  // shifting by the full width of a type is undefined in C++.
  for (uint32_t count : {0u, 1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 120u, 127u, 128u, 129u, 1000u}) {
    ChannelPlan plan;
    plan.SetUsable(LowChannels(count));
    // Counts above the set's 128 positions are cut, so 129 and 1000 both give 128 usable channels.
    const size_t usable = std::min<size_t>(count, ChannelPlan::kPositions);
    EXPECT_EQ(plan.Usable().count(), usable) << count;
    EXPECT_EQ(plan.UsableMask32(), LowChannelMask32(count)) << count;
    // The network side searches from the lowest position, so the allocation with index i must
    // return exactly position i.
    for (size_t i = 0; i < usable; ++i) ASSERT_EQ(plan.Allocate(kNoChannel, false, true), i) << count;
    EXPECT_EQ(plan.Allocate(kNoChannel, false, true), kNoChannel) << count;
  }
  ChannelPlan sip;
  sip.SetUsable(LowChannels(120));
  // 120 channels are positions 0 to 119, and the user side starts at the top.
  EXPECT_EQ(sip.Allocate(kNoChannel, false, false), 119);
  EXPECT_TRUE(sip.Bind(100, nullptr));
  // Counts from 1 and over usable positions whether busy or not: 119 and 100 are taken by now, yet
  // the 120th is still 119.
  EXPECT_EQ(sip.NthUsable(120), 119);
  EXPECT_EQ(sip.NthUsable(121), kNoChannel);
}

TEST_F(BChanAllocTest, UsableBelowCountsOnlyPositionsUnderTheOneAsked) {
  // Usable: 1-15, 17-31 (an E1) and the top position, across both words.
  ChannelPlan plan;
  ChannelSet set = E1Slots();
  // Position 127, the last of the set, makes 31 usable positions with the 30 of the E1.
  set.set(ChannelPlan::kPositions - 1);
  plan.SetUsable(set);
  struct Case {
    uint16_t position;
    uint16_t below;
  } cases[] = {{0, 0},   {1, 0},   {2, 1},   {16, 15}, {17, 15}, {32, 30},
               {64, 30}, {65, 30}, {127, 30}, {128, 31}, {129, 31}, {0xFFFF, 31}};
  // The position asked about is not counted itself, so 127 gives 30 and 128 gives 31. It need not
  // be usable either: 16 gives 15. Values beyond the set count everything.
  for (const Case& c : cases) EXPECT_EQ(plan.UsableBelow(c.position), c.below) << c.position;
}

TEST_F(BChanAllocTest, ScaledPriKeepsCountBFromTheLowBthUsablePosition) {
  // LowB counts usable positions and not bits. With 1-15 and 17-31 usable, LowB 15 and CountB 2
  // start at the 15th usable position, which is 15, and go on to the 16th, which is 17. That gives
  // 0x8000 + 0x20000 = 0x28000. LowB 31 lies past the 30 usable positions and gives an empty set.
  struct Case {
    uint64_t usable;
    uint32_t lowB;
    uint32_t countB;
    uint64_t expected;
  } cases[] = {
      {0xFFFEFFFE, 3, 2, 0x18},        // positions 3 and 4
      {0xFFFEFFFE, 15, 2, 0x28000},    // 15, then 17 across the gap
      {0xFFFEFFFE, 1, 30, 0xFFFEFFFE},  // everything
      {0xFFFEFFFE, 0, 1, 0x2},         // LowB 0 reads as 1
      {0xFFFEFFFE, 31, 5, 0x0},        // beyond the usable positions
      {0xFFFEFFFE, 2, 0, 0x0},         // no channels
      {0xFFFFFFFF, 1, 2, 0x6},         // bit 0 never counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleChannels(Bits(c.usable), c.lowB, c.countB), Bits(c.expected))
        << std::hex << c.usable << " " << c.lowB << " " << c.countB;
  }
}

// --- Binding ----------------------------------------------------------------------

TEST_F(BChanAllocTest, ARegrantedPositionStaysWithTheObjectBoundFirst) {
  ChannelPlan plan;
  plan.SetUsable(Bits(0x6));
  // Made-up addresses: the plan only stores and compares the pointers. A plan that dereferenced
  // them would crash this test.
  auto* first = reinterpret_cast<PhysicalLayer*>(0x1000);
  auto* second = reinterpret_cast<PhysicalLayer*>(0x2000);

  ASSERT_EQ(plan.Allocate(1, true, false), 1);
  ASSERT_TRUE(plan.Bind(1, first));
  // The user side grants the busy position again ...
  ASSERT_EQ(plan.Allocate(1, true, false), 1);
  // ... but the binding is not taken over.
  EXPECT_FALSE(plan.Bind(1, second));
  EXPECT_EQ(plan.BoundAt(1), first);
  // An object that did not get the binding cannot free the position either, so its end leaves the
  // first object's channel in use.
  EXPECT_FALSE(plan.Unbind(1, second));
  EXPECT_TRUE(plan.IsBusy(1));
  EXPECT_TRUE(plan.Bind(1, first)) << "binding again to the same object";
  EXPECT_TRUE(plan.Unbind(1, first));
  // Unbinding by the owner clears both the binding and the busy state.
  EXPECT_FALSE(plan.IsBusy(1));
  EXPECT_EQ(plan.BoundAt(1), nullptr);
}

TEST_F(BChanAllocTest, BindAndUnbindOnlyTouchUsablePositions) {
  ChannelPlan plan;
  plan.SetUsable(Bits(0x6));
  auto* object = reinterpret_cast<PhysicalLayer*>(0x1000);
  // Only 1 and 2 are usable. 0 and 3 are real positions that the line does not offer, and
  // kNoChannel is no position at all. All three are refused.
  EXPECT_FALSE(plan.Bind(0, object));
  EXPECT_FALSE(plan.Bind(3, object));
  EXPECT_FALSE(plan.Bind(kNoChannel, object));
  EXPECT_FALSE(plan.Unbind(3, nullptr));
  EXPECT_TRUE(plan.IsBusy(3)) << "unusable positions stay busy";
  // A position allocated without an object is freed by unbinding null.
  ASSERT_EQ(plan.Allocate(2, true, true), 2);
  // Null matches here because no object was ever bound. This is how an allocation is given back
  // when no object came of it.
  EXPECT_TRUE(plan.Unbind(2, nullptr));
  EXPECT_FALSE(plan.IsBusy(2));
}

// --- QSIG numbering --------------------------------------------------------------------

TEST_F(BChanAllocTest, QsigNumberingSkipsTheSignallingSlot) {
  ChannelPlan plan;
  plan.SetUsable(E1Slots());
  LineOptions qsig;
  // Protocol 9 and BChanIE 2 together turn the numbering on. The second set of options differs in
  // BChanIE alone and keeps the plain timeslots.
  qsig.DChanProt = 9;
  qsig.BChanIE = 2;
  LineOptions timeslot = qsig;
  timeslot.BChanIE = 1;
  const ChannelNumbering numbered = ChannelNumbering::ForLine(qsig);
  const ChannelNumbering plain = ChannelNumbering::ForLine(timeslot);

  struct Case {
    uint16_t position;
    uint16_t number;
  } cases[] = {{1, 1}, {15, 15}, {17, 16}, {31, 30}};
  // Numbers count usable positions, so they equal the position up to 15 and are one less after the
  // gap: position 17 is number 16 and 31 is number 30. Both directions are checked, so the mapping
  // must reverse exactly.
  for (const Case& c : cases) {
    EXPECT_EQ(numbered.ToNumber(plan, c.position), c.number) << c.position;
    EXPECT_EQ(numbered.ToChannel(plan, c.number, true), c.position) << c.number;
    EXPECT_EQ(plain.ToNumber(plan, c.position), c.position);
    EXPECT_EQ(plain.ToChannel(plan, c.number, true), c.number);
  }
  EXPECT_EQ(numbered.ToChannel(plan, 16, false), 16) << "unmapped";
  // Zero and kNoChannel name no channel and pass through unchanged, so callers need not filter
  // them out first.
  EXPECT_EQ(numbered.ToChannel(plan, 0, true), 0);
  EXPECT_EQ(numbered.ToChannel(plan, kNoChannel, true), kNoChannel);
  EXPECT_EQ(numbered.ToChannel(plan, 31, true), kNoChannel) << "only 30 channels";
  EXPECT_EQ(numbered.ToNumber(plan, kNoChannel), kNoChannel);
}

// --- Incoming calls ----------------------------------------------------------------------

TEST_F(BChanAllocTest, DdiRangeMatchesByTheDigitsGivenSoFar) {
  LineOptions options;
  // Number type 2 selects the range check. Each limit has three digits, and the rows below give
  // fewer, as many or more.
  options.NumberType = 2;
  options.DDILow = X("100");
  options.DDIHigh = X("199");
  struct Case {
    XString called;
    uint16_t expected;
  } cases[] = {
      {Called("15"), kMatchIncomplete},
      {Called("150"), kMatchDdi},
      {Called("1500"), kMatchDdi},
      {Called("200"), kMatchNone},
      {Called("099"), kMatchNone},
      {Called("1"), kMatchIncomplete},
      {Called("2"), kMatchNone},
      {Called(""), kMatchIncomplete},  // only the type octet: more digits may come
      {XString(), kMatchIncomplete},   // no number at all
  };
  // Only the digits both sides have are compared. "15" lies between "10" and "19" but is short of
  // three digits, so more must come. "1500" is judged by "150". "2" is already above "1" and is
  // turned down at once, without waiting for more digits.
  for (const Case& c : cases) {
    // Unpacked only for the failure message, which thus includes the type octet.
    const Bytes called = B(c.called);
    EXPECT_EQ(MapInboundNumber(options, false, c.called), c.expected) << std::string(called.begin(), called.end());
  }
}

TEST_F(BChanAllocTest, DdiLimitsOfOtherLengthsAreComparedWithinBounds) {
  LineOptions options;
  options.NumberType = 2;
  options.DDILow = X("10");
  options.DDIHigh = X("1");  // shorter than the digits compared
  // The number reaches the lower limit exactly, but its second digit puts it above the one-digit
  // upper limit.
  EXPECT_EQ(MapInboundNumber(options, false, Called("10")), kMatchNone);
  // The string that runs out first sorts lower. If both run out together before the given length
  // they are equal, so a length beyond the data reads nothing past its end.
  EXPECT_EQ(CompareNumberPrefix(X("10"), X("1"), 2), 1);
  EXPECT_EQ(CompareNumberPrefix(X("1"), X("10"), 2), -1);
  EXPECT_EQ(CompareNumberPrefix(X("1"), X("1"), 2), 0);
}

TEST_F(BChanAllocTest, MsnListMatchesEntriesByteForByte) {
  LineOptions options;
  // Number type 1 selects the list, and the result is the index of the matching entry. The used
  // entries are 0, 3 and 9, so a count of used entries would not pass for an index.
  options.NumberType = 1;
  options.MSNMapping[0] = X("4711");
  options.MSNMapping[3] = X("4712");
  options.MSNMapping[9] = X("99");
  struct Case {
    XString called;
    uint16_t expected;
  } cases[] = {
      {Called("4711"), 0},       {Called("4712"), 3},    {Called("99"), 9},
      {Called("471"), kMatchNone}, {Called("47111"), kMatchNone},
      // Unused entries are empty and match nothing, not even an empty number.
      {Called(""), kMatchNone},  {XString(), kMatchNone},
  };
  // The whole number has to match: one digit too few or too many gives no match, where the range
  // check would go by the prefix.
  for (const Case& c : cases) EXPECT_EQ(MapInboundNumber(options, false, c.called), c.expected);
}

TEST_F(BChanAllocTest, NumbersAreNotCheckedOnTheNetworkSideOrWithoutANumberType) {
  LineOptions options;
  options.NumberType = 1;
  // The list is empty, so the same call on the user side would find no match. The network side
  // never looks at it.
  EXPECT_EQ(MapInboundNumber(options, true, Called("1")), kMatchNotChecked);
  options.NumberType = 0;
  EXPECT_EQ(MapInboundNumber(options, false, Called("1")), kMatchNotChecked);
  options.NumberType = 3;
  // A number type that the code does not know refuses the call; it does not skip the check.
  EXPECT_EQ(MapInboundNumber(options, false, Called("1")), kMatchNone);
}

TEST_F(BChanAllocTest, ServiceAcceptanceByMatchResult) {
  // Left at its defaults, which accept every call that matched or was not checked.
  ServiceOptions all;
  ServiceOptions none;
  none.AcceptCalls = 1;
  ServiceOptions selected;
  selected.AcceptCalls = 2;
  // The match result of a listed number is its index and selects the bit here, so result 2 is
  // accepted and result 1 is not.
  selected.AcceptMSNs = 0x0005;  // entries 0 and 2
  selected.AcceptLow = X("120");
  selected.AcceptHigh = X("129");
  ServiceOptions unknown;
  // A value outside the known ones must refuse calls, even for a good match.
  unknown.AcceptCalls = 7;

  struct Case {
    const char* what;
    const ServiceOptions* service;
    uint16_t match;
    XString called;
    bool accepted;
  } cases[] = {
      {"all: MSN", &all, 5, Called("1"), true},
      {"all: DDI", &all, kMatchDdi, Called("1"), true},
      {"all: not checked", &all, kMatchNotChecked, Called("1"), true},
      {"all: incomplete", &all, kMatchIncomplete, Called("1"), false},
      {"all: none", &all, kMatchNone, Called("1"), false},
      {"none", &none, 0, Called("1"), false},
      {"selected: MSN bit set", &selected, 2, Called("1"), true},
      {"selected: MSN bit clear", &selected, 1, Called("1"), false},
      {"selected: DDI in range", &selected, kMatchDdi, Called("125"), true},
      {"selected: DDI short but in range", &selected, kMatchDdi, Called("12"), true},
      {"selected: DDI out of range", &selected, kMatchDdi, Called("130"), false},
      {"selected: not checked refuses", &selected, kMatchNotChecked, Called("125"), false},
      {"selected: incomplete refuses", &selected, kMatchIncomplete, Called("125"), false},
      {"unknown AcceptCalls", &unknown, 0, Called("1"), false},
  };
  // An incomplete number is refused even by the service that takes everything, since its final
  // match is still open. The range follows the digits given: "12" equals the first two digits of
  // both limits and passes, while "130" is above "129".
  for (const Case& c : cases) EXPECT_EQ(AcceptsCall(*c.service, c.match, c.called), c.accepted) << c.what;
}

// --- Outgoing calls -----------------------------------------------------------------------

struct OutgoingFixture {
  LineOptions options;
  ChannelPlan plan;
  // Set the options before calling this: the numbering is worked out here and does not follow
  // later changes. The line keeps a pointer to the fixture's options, so the fixture must outlive
  // it.
  OutgoingLine Line(uint32_t channels, bool networkSide = false) {
    OutgoingLine line;
    line.options = &options;
    line.basicRate = channels < 3;
    // The same value opens the channel element when no channel is named: 0x80 on basic rate, 0xA0
    // on primary rate.
    line.lineFlags = line.basicRate ? 0x80 : 0xA0;
    line.networkSide = networkSide;
    line.numbering = ChannelNumbering::ForLine(options);
    // Filled only while the plan has no usable positions, so a set chosen by the test, or made by
    // an earlier call, is kept.
    if (plan.Usable().none()) plan.SetUsable(line.basicRate ? Bits(0x6) : E1Slots());
    return line;
  }
};

// Kind 1 ignores the calling number and builds one from the final byte or, without that, from the
// default number. Kind 2 keeps the caller's number and falls back to the default if it holds no
// digits. Presentation is applied last: 1 drops the number, 2 leaves only the octets 0x00 0xA0,
// and 3 adds 0x20 to the second octet, so 0x83 becomes 0xA3.
TEST_F(BChanAllocTest, CallingNumberRulesByKindAndPresentation) {
  struct Case {
    const char* what;
    uint16_t kind;
    Bytes calling;
    uint8_t finalByte;
    std::string defaultNumber;
    uint32_t presentation;
    Bytes expected;
    uint8_t expectedFinal;
  } cases[] = {
      {"1.1: the EAZ", 1, {0x01, 0x80, '9'}, '5', "", 0, {0x00, 0x80, '5'}, '5'},
      {"1.1: no EAZ, the default", 1, {}, 0, "123", 0, {0x00, 0x80, '1', '2', '3'}, 0},
      {"1.1: no EAZ, no default", 1, {0x01, 0x80, '9'}, 0, "", 0, {}, 0},
      {"2.0: presentation octet added", 2, {0x81, '1', '2'}, '0', "", 0, {0x00, 0x81, '1', '2'}, '2'},
      {"2.0: kept", 2, {0x01, 0x80, '4', '7'}, '0', "9", 0, {0x01, 0x80, '4', '7'}, '7'},
      {"2.0: short, the default", 2, {0x01, 0x80}, '0', "55", 0, {0x00, 0x80, '5', '5'}, '5'},
      {"2.0: empty, the default", 2, {}, '0', "55", 0, {0x00, 0x80, '5', '5'}, '5'},
      {"2.0: only type octets keep the final byte", 2, {0x01, 0x80}, '0', "", 0, {0x01, 0x80}, '0'},
      {"2.0: empty stays empty", 2, {}, '0', "", 0, {}, '0'},
      {"not sent", 2, {0x01, 0x81, '1'}, '0', "", 1, {}, '1'},
      {"sent empty, restricted", 2, {0x01, 0x81, '1'}, '0', "", 2, {0x00, 0xA0}, '1'},
      {"restricted, kept", 2, {0x01, 0x81, '1', '2'}, '0', "", 3, {0x01, 0xA1, '1', '2'}, '2'},
      {"restricted, screening kept", 0, {0x01, 0x83, '1'}, '0', "", 3, {0x01, 0xA3, '1'}, '0'},
      {"restricted: a lone type octet gets one", 0, {0x01}, '0', "", 3, {0x01, 0xA0}, '0'},
      {"restricted: empty stays empty", 0, {}, '0', "", 3, {}, '0'},
  };
  for (const Case& c : cases) {
    OutgoingFixture f;
    f.options.DefaultCallingNumber = X(c.defaultNumber);
    f.options.Presentation = c.presentation;
    NumberRecord numbers;
    // Init runs before the numbers are filled in, and the kind it sets decides which of the rules
    // applies.
    numbers.Init(c.kind);
    numbers.numbers[NumberRecord::kCallingNumber] = X(c.calling);
    // Given in every row, though only kind 1 has to lose it.
    numbers.numbers[NumberRecord::kCallingSubaddress] = X(Bytes{0x80, 0x50});
    numbers.leadingDigit = c.finalByte;
    PrepareCallNumbers(f.Line(2), &numbers);
    EXPECT_EQ(B(numbers.numbers[NumberRecord::kCallingNumber]), c.expected) << c.what;
    // For kind 2 this becomes the last digit of the number as it was before presentation. A number
    // that is not sent still leaves its '1' here, while one made of type octets alone leaves the
    // old value.
    EXPECT_EQ(numbers.leadingDigit, c.expectedFinal) << c.what;
    // Whatever kind came in, the record leaves as kind 3.
    EXPECT_EQ(numbers.kind, 3) << c.what;
    EXPECT_EQ(numbers.numbers[NumberRecord::kCallingSubaddress].IsEmpty(), c.kind == 1) << c.what;
  }
}

TEST_F(BChanAllocTest, QsigLinesSendAnEmptyCalledNumberAsUnknown) {
  // The called number stays empty after Init. Protocol 2 sends it that way, and protocol 9 puts in
  // the lone type octet 0x81.
  for (uint32_t protocol : {2u, 9u}) {
    OutgoingFixture f;
    f.options.DChanProt = protocol;
    NumberRecord numbers;
    numbers.Init(2);
    PrepareCallNumbers(f.Line(30), &numbers);
    EXPECT_EQ(B(numbers.numbers[NumberRecord::kCalledNumber]), protocol == 9 ? Bytes{0x81} : Bytes{}) << protocol;
  }
}

TEST_F(BChanAllocTest, ChannelIdentificationOfOutgoingCalls) {
  // Operation 4 takes the position from the given element, kNoChannel asks for none, and 0 leaves
  // the choice to the line. With ChanInfo 1 that choice is handed to the other side, and the base
  // octet gets 3 added: 0x83 or 0xA3. With ChanInfo 0 a position is allocated, and basic rate with
  // BChanIE 0 writes it into one octet, 0x80 + 8 + 2 = 0x8A for position 2.
  struct Case {
    const char* what;
    uint32_t channels;
    uint32_t dChanProt;
    uint32_t bChanIE;
    uint32_t chanInfo;
    uint16_t operation;
    Bytes given;
    uint16_t expectedPosition;
    Bytes expectedElement;
  } cases[] = {
      {"given, long form", 30, 2, 1, 0, 4, {0xA9, 0x83, 0x85}, 5, {0xA9, 0x83, 0x85}},
      {"given, short form", 2, 2, 0, 0, 4, {0x89}, 1, {0x89}},
      {"given, QSIG numbered", 30, 9, 2, 0, 4, {0xA9, 0x83, 0x91}, 17, {0xA9, 0x83, 0x90}},
      {"given, numbered without QSIG", 30, 2, 2, 0, 4, {0xA9, 0x83, 0x91}, 17, {0xA9, 0x83, 0x91}},
      {"no channel", 2, 2, 0, 1, CallParams::kNoChannel, {}, kNoChannel, {0x80}},
      {"no channel, primary", 30, 2, 1, 0, CallParams::kNoChannel, {}, kNoChannel, {0xA0}},
      {"any channel", 2, 2, 0, 1, 0, {}, kNoChannel, {0x83}},
      {"any channel, primary", 30, 2, 1, 1, 0, {}, kNoChannel, {0xA3}},
      {"allocated, basic exclusive", 2, 2, 0, 0, 0, {}, 2, {0x8A}},
      {"allocated, basic timeslot", 2, 2, 1, 0, 0, {}, 2, {0xA9, 0x83, 0x82}},
      {"allocated, primary", 30, 2, 1, 0, 0, {}, 31, {0xA9, 0x83, 0x9F}},
      {"allocated, QSIG numbered", 30, 9, 2, 0, 0, {}, 31, {0xA9, 0x83, 0x9E}},
  };
  for (const Case& c : cases) {
    OutgoingFixture f;
    f.options.DChanProt = c.dChanProt;
    f.options.BChanIE = c.bChanIE;
    f.options.ChanInfo = c.chanInfo;
    // Built after the options are set, because the numbering depends on the protocol and on
    // BChanIE.
    const OutgoingLine line = f.Line(c.channels);
    CallParams params;
    params.Init();
    params.channelId = X(c.given);
    // The returned position is the plan's own, while the element carries the number for the wire.
    // Numbered by QSIG, position 17 is sent as 0x80 + 16 = 0x90, and the allocated 31 as 0x80 + 30
    // = 0x9E instead of 0x9F.
    EXPECT_EQ(PrepareChannelId(line, &f.plan, &params, c.operation), c.expectedPosition) << c.what;
    EXPECT_EQ(B(params.channelId), c.expectedElement) << c.what;
  }
}

TEST_F(BChanAllocTest, NoFreeChannelGivesNoElement) {
  OutgoingFixture f;
  // Has to come before the allocations, because this call gives the plan its usable positions.
  const OutgoingLine line = f.Line(2);
  ASSERT_EQ(f.plan.Allocate(kNoChannel, false, false), 2);
  ASSERT_EQ(f.plan.Allocate(kNoChannel, false, false), 1);
  CallParams params;
  params.Init();
  EXPECT_EQ(PrepareChannelId(line, &f.plan, &params, 0), kNoChannel);
  // An empty element is what sets a full line apart from a call that wants no channel. Both return
  // kNoChannel, but the latter carries an element such as 0x80.
  EXPECT_TRUE(params.channelId.IsEmpty());
}

}  // namespace
}  // namespace morvane
