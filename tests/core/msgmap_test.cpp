// ctest-labels: runtime
#include "morvane/core/msgmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

// Every handler notes its name, the object it ran on and what it was given.
struct Call {
  std::string handler;
  // Address of the sub-object whose class declares the handler, taken from its own this. A test
  // must convert the object to that class before comparing, because a base may lie at another
  // address.
  const void* self;
  // Stays null for event handlers, which are given no sender.
  MessageMapBase* sender = nullptr;
  // The sub-key stored in the matched row, not the function in the message: -1 for a row that
  // takes any function. Event handlers leave it at 0.
  int16_t rowSubKey = 0;
  uint32_t value = 0;
  size_t dataSize = 0;
  bool operator==(const Call&) const = default;
};
// Shared by the handlers of all classes here, so one vector shows both which handlers ran and in
// what order.
std::vector<Call> g_calls;

// The two stringized names and "::" join into one literal, such as "DerivedConn::FiveTwo", which
// tells a derived handler from a base handler of the same name. value and dataSize keep their zero
// defaults.
#define FACILITY_HANDLER(Class, Name)                                                                          \
  void Name(MessageMapBase* sender, std::span<const uint8_t>, const MessageMapRow& row) {                      \
    g_calls.push_back({#Class "::" #Name, this, sender, row.subKey});                                          \
  }
// Records only the size of the data, so a test that passes three bytes expects 3, whatever they
// contain.
#define EVENT_HANDLER(Class, Name)                                                                             \
  void Name(FacDescriptor*, Controller*, uint32_t value, std::span<const uint8_t> data) {                      \
    g_calls.push_back({#Class "::" #Name, this, nullptr, 0, value, data.size()});                              \
  }

// An application-like object: the parent of connections.
class AppLike : public MessageMapBase {
 public:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMap kMap;
  FACILITY_HANDLER(AppLike, AnyOfSeven)
  FACILITY_HANDLER(AppLike, ResponseThreeFour)
  FACILITY_HANDLER(AppLike, SelectorWithEventBit)
  EVENT_HANDLER(AppLike, EventThreeNine)

 private:
  static const MessageMapRow kRows[];
};
// Keys and sub-keys are matched in row order. EventKey(3) sets bit 0x4000 and gives 0x4003, so the
// plain request key 0x4006 below equals EventKey(6).
const MessageMapRow AppLike::kRows[] = {
    FacilityRow<&AppLike::AnyOfSeven>(7),
    FacilityRow<&AppLike::ResponseThreeFour>(FacilityResponseKey(3), 4),
    EventRow<&AppLike::EventThreeNine>(EventKey(3), 9),
    // A request row whose key looks like an event key.
    FacilityRow<&AppLike::SelectorWithEventBit>(0x4006),
};
// The first member links to the base class's map. The empty map ends the class chain here, as a
// null link does in the maps further down.
const MessageMap AppLike::kMap{&MessageMapBase::kEmptyMap, kRows};

class BaseConn : public MessageMapBase {
 public:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMap kMap;
  FACILITY_HANDLER(BaseConn, AnyOfThree)
  FACILITY_HANDLER(BaseConn, FiveTwo)
  EVENT_HANDLER(BaseConn, EventThreeTwo)

 private:
  static const MessageMapRow kRows[];
};
const MessageMapRow BaseConn::kRows[] = {
    FacilityRow<&BaseConn::AnyOfThree>(3),
    FacilityRow<&BaseConn::FiveTwo>(5, 2),
    EventRow<&BaseConn::EventThreeTwo>(EventKey(3), 2),
};
const MessageMap BaseConn::kMap{&MessageMapBase::kEmptyMap, kRows};

class DerivedConn : public BaseConn {
 public:
  // Being virtual, this makes a dispatch start at the most derived map, even through a
  // MessageMapBase pointer.
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMap kMap;
  FACILITY_HANDLER(DerivedConn, FiveTwo)
  FACILITY_HANDLER(DerivedConn, SevenOne)
  FACILITY_HANDLER(DerivedConn, AnyOfEight)
  FACILITY_HANDLER(DerivedConn, EightOne)

 private:
  static const MessageMapRow kRows[];
};
const MessageMapRow DerivedConn::kRows[] = {
    FacilityRow<&DerivedConn::FiveTwo>(5, 2),
    FacilityRow<&DerivedConn::SevenOne>(7, 1),
    // Placed before the specific row, it catches every function.
    FacilityRow<&DerivedConn::AnyOfEight>(8),
    FacilityRow<&DerivedConn::EightOne>(8, 1),
};
// This link is what makes BaseConn's rows reachable from a DerivedConn. Without it, selector 3
// function 1 would find nothing, since AppLike has no request row for 3.
const MessageMap DerivedConn::kMap{&BaseConn::kMap, kRows};

// A FACILITY message: header with its length, address, selector, then the
// facility parameter bytes as given (struct length byte included).
std::vector<uint8_t> Facility(uint16_t selector, std::vector<uint8_t> parameter) {
  // The selector sits at offsets 12 and 13, low byte first, so 0x4003 becomes 03 40. The fixed
  // part is 14 bytes long.
  std::vector<uint8_t> m = {0, 0, 1, 0, 0x80, 0x80, 7, 0, 0x01, 0x01, 0, 0,
                            uint8_t(selector), uint8_t(selector >> 8)};
  for (uint8_t b : parameter) m.push_back(b);
  // Written after the parameter is appended, since the length counts the whole message: Function()
  // yields 14 + 3 = 17, stored as 17, 0.
  m[0] = uint8_t(m.size());
  m[1] = uint8_t(m.size() >> 8);
  return m;
}
std::vector<uint8_t> Function(uint16_t selector, uint16_t function) {
  // A struct of length 2 holding the function word, low byte first: function 77 becomes 2, 77, 0.
  return Facility(selector, {2, uint8_t(function), uint8_t(function >> 8)});
}

class MessageMapTest : public ::testing::Test {
 protected:
  // The log is global and would otherwise carry calls over from the previous test.
  void SetUp() override { g_calls.clear(); }
  // Declared first and so destroyed last: app outlives the connection that has it as parent.
  AppLike app;
  BaseConn base;
  DerivedConn derived;
};

struct DispatchCase {
  const char* what;
  MessageMapBase* target;
  std::vector<uint8_t> message;
  bool response;
  // 1 when a handler ran, 0 when no row matched. In the second case the list of calls is empty as
  // well.
  int result;
  std::vector<Call> calls;
};

TEST_F(MessageMapTest, FindsTheFirstRowAlongClassAndParentChains) {
  // Only derived gets a parent. base stays without one, so its misses end at its own class chain.
  derived.SetParent(&app);
  const void* derivedAsBase = static_cast<BaseConn*>(&derived);
  // Claims five bytes but only two follow, so the function cannot be read although the selector
  // can.
  const std::vector<uint8_t> shortStruct = Facility(3, {5, 1, 0});
  // The search takes the object's class chain first, then the parent's. Function(7, 9) fails
  // DerivedConn's row (7, 1), finds no 7 in BaseConn and ends at AppLike's any row, which runs on
  // app and not on derived.
  const DispatchCase cases[] = {
      {"any sub-key matches", &base, Function(3, 77), false, 1, {{"BaseConn::AnyOfThree", &base, &app, -1}}},
      {"specific sub-key matches", &base, Function(5, 2), false, 1, {{"BaseConn::FiveTwo", &base, &app, 2}}},
      {"specific sub-key does not match another", &base, Function(5, 3), false, 0, {}},
      {"no parent: nothing", &base, Function(9, 1), false, 0, {}},
      {"base class row", &derived, Function(3, 1), false, 1, {{"BaseConn::AnyOfThree", derivedAsBase, &app, -1}}},
      {"derived row hides the base row", &derived, Function(5, 2), false, 1,
       {{"DerivedConn::FiveTwo", &derived, &app, 2}}},
      {"own row before the parent's", &derived, Function(7, 1), false, 1,
       {{"DerivedConn::SevenOne", &derived, &app, 1}}},
      {"parent's row after the class chain", &derived, Function(7, 9), false, 1,
       {{"AppLike::AnyOfSeven", &app, &app, -1}}},
      {"any row first catches a specific function", &derived, Function(8, 1), false, 1,
       {{"DerivedConn::AnyOfEight", &derived, &app, -1}}},
      {"response key", &derived, Function(3, 4), true, 1, {{"AppLike::ResponseThreeFour", &app, &app, 4}}},
      {"response of another function", &derived, Function(3, 5), true, 0, {}},
      {"nothing anywhere in the chains", &derived, Function(6, 1), false, 0, {}},
      {"a selector with the event bit finds no event row", &derived, Function(0x4003, 2), false, 0, {}},
      {"unreadable sub-key still reaches an any row", &derived, shortStruct, false, 1,
       {{"BaseConn::AnyOfThree", derivedAsBase, &app, -1}}},
      {"unreadable sub-key never a specific row", &base, Facility(5, {1, 2}), false, 0, {}},
      {"message too short for a selector", &base, {13, 0, 1, 0, 0x80, 0x80, 7, 0, 1, 1, 0, 0, 3}, false, 0, {}},
  };
  for (const DispatchCase& c : cases) {
    // SetUp runs once per test, not per case, so each case must start with an empty log itself.
    g_calls.clear();
    // The same message can take different rows: selector 3 function 4 as a request would stop at
    // BaseConn::AnyOfThree, but as a response it passes on to AppLike.
    const int result = c.response ? c.target->DispatchFacilityResp(&app, c.message)
                                  : c.target->DispatchFacilityReq(&app, c.message);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(g_calls, c.calls) << c.what;
  }
}

TEST_F(MessageMapTest, EventsUseTheEventKeyAndHandlerB) {
  derived.SetParent(&app);
  const uint8_t data[3] = {2, 0, 0};
  // The row is in BaseConn's map, reached through DerivedConn's, so the handler runs on the
  // BaseConn part of derived.
  EXPECT_EQ(derived.DispatchEvent(nullptr, 3, 2, nullptr, 0x3010, data), 1);
  // BaseConn's event row for 3 wants sub-key 2, so 9 goes on to the parent.
  EXPECT_EQ(derived.DispatchEvent(nullptr, 3, 9, nullptr, 0, {}), 1);
  EXPECT_EQ(derived.DispatchEvent(nullptr, 3, 4, nullptr, 0, {}), 0);
  EXPECT_EQ(base.DispatchEvent(nullptr, 3, 9, nullptr, 0, {}), 0);  // no parent
  // An event never runs a request handler whose row has the same key.
  EXPECT_EQ(app.DispatchEvent(nullptr, 6, 1, nullptr, 0, {}), 0);
  // The same row does run for a request, which shows that the event above was turned away by the
  // kind of handler and not by the key.
  EXPECT_EQ(app.DispatchFacilityReq(&app, Function(0x4006, 1)), 1);
  const std::vector<Call> expected = {
      {"BaseConn::EventThreeTwo", static_cast<BaseConn*>(&derived), nullptr, 0, 0x3010, 3},
      {"AppLike::EventThreeNine", &app, nullptr, 0, 0, 0},
      {"AppLike::SelectorWithEventBit", &app, &app, -1},
  };
  EXPECT_EQ(g_calls, expected);
}

// A map declared inside its class as constant data.
struct Probe : MessageMapBase {
  // Address of the row handed to the handler. It stays valid because the rows are static.
  const MessageMapRow* seen = nullptr;
  const MessageMap* GetMessageMap() const override { return &kMap; }
  void Handler(MessageMapBase*, std::span<const uint8_t>, const MessageMapRow& row) { seen = &row; }
  // Both rows name the same handler, so only the row argument can tell which one matched.
  static constexpr MessageMapRow kRows[] = {FacilityRow<&Probe::Handler>(3, 1), FacilityRow<&Probe::Handler>(3, 2)};
  static constexpr MessageMap kMap{nullptr, kRows};
};

TEST_F(MessageMapTest, HandlerGetsTheRowThatMatched) {
  Probe probe;
  EXPECT_EQ(probe.DispatchFacilityReq(nullptr, Function(3, 2)), 1);
  // Compares addresses: the handler must get the table's own second row, not a copy or the first
  // row with the same key.
  EXPECT_EQ(probe.seen, &Probe::kRows[1]);
}

TEST_F(MessageMapTest, ParentLoopsAreRefused) {
  BaseConn a, b, c;
  EXPECT_TRUE(a.SetParent(&b));
  EXPECT_TRUE(b.SetParent(&c));
  // The parents already run a to b to c, so this link would close a loop and a search without a
  // match would never end.
  EXPECT_FALSE(c.SetParent(&a));
  EXPECT_FALSE(a.SetParent(&a));
  // A refused call leaves the parent as it was.
  EXPECT_EQ(c.Parent(), nullptr);
  EXPECT_EQ(a.Parent(), &b);
  EXPECT_EQ(a.DispatchFacilityReq(nullptr, Function(9, 9)), 0);  // ends
  EXPECT_TRUE(a.SetParent(nullptr));
}

// The class that declares a handler is reached through a virtual base: the
// handler must run on that base's sub-object, not on the raw object address.
struct Padding {
  // Padding is polymorphic, holds data and is listed as the first base, which keeps the mapped
  // base away from the start of the object.
  virtual ~Padding() = default;
  char bytes[40] = {};
};

// Has no rows itself; its handlers are listed in the map of the class that inherits it.
class Mixin : public MessageMapBase {
 public:
  FACILITY_HANDLER(Mixin, Request)
  EVENT_HANDLER(Mixin, Result)
  int marker = 1234;
};

class ThroughVirtualBase : public Padding, public virtual Mixin {
 public:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMap kMap;
  FACILITY_HANDLER(ThroughVirtualBase, Own)

 private:
  static const MessageMapRow kRows[];
};
// C++ does not convert a member pointer of a virtual base to the derived class, so each handler
// has to be called on its own class. The second row carries two handlers for one key: the first
// for facility messages, the second for events.
const MessageMapRow ThroughVirtualBase::kRows[] = {
    FacilityRow<&Mixin::Request>(1, 1),
    MessageRow<&ThroughVirtualBase::Own, &Mixin::Result>(EventKey(1), 2),
};
const MessageMap ThroughVirtualBase::kMap{nullptr, kRows};

// MessageMapBase itself as a virtual base of the declaring class.
class VirtualMapped : public Padding, public virtual MessageMapBase {
 public:
  const MessageMap* GetMessageMap() const override { return &kMap; }
  static const MessageMap kMap;
  FACILITY_HANDLER(VirtualMapped, Request)

 private:
  static const MessageMapRow kRows[];
};
const MessageMapRow VirtualMapped::kRows[] = {FacilityRow<&VirtualMapped::Request>(1)};
const MessageMap VirtualMapped::kMap{nullptr, kRows};

struct MorePadding {
  virtual ~MorePadding() = default;
  long words[3] = {};
};
// Inherits VirtualMapped's map unchanged. With MorePadding listed first, the VirtualMapped part
// normally does not start where the object does.
class BothVirtual : public MorePadding, public VirtualMapped {};

TEST_F(MessageMapTest, HandlersRunOnTheDeclaringClassThroughVirtualBases) {
  ThroughVirtualBase object;
  const void* asMixin = static_cast<Mixin*>(&object);
  // If both addresses were equal, the comparisons below could not tell a handler run on the right
  // sub-object from one run on the raw address.
  ASSERT_NE(asMixin, static_cast<const void*>(&object));
  EXPECT_EQ(object.DispatchFacilityReq(nullptr, Function(1, 1)), 1);
  // Selector 0x4001 equals EventKey(1). The row has a facility handler too, so the request runs
  // Own, while the event on the next line runs Mixin::Result from the same row.
  EXPECT_EQ(object.DispatchFacilityReq(nullptr, Function(0x4001, 2)), 1);
  EXPECT_EQ(object.DispatchEvent(nullptr, 1, 2, nullptr, 5, {}), 1);

  VirtualMapped mapped;
  BothVirtual both;
  EXPECT_EQ(mapped.DispatchFacilityReq(nullptr, Function(1, 5)), 1);
  EXPECT_EQ(both.DispatchFacilityReq(nullptr, Function(1, 5)), 1);

  const std::vector<Call> expected = {
      {"Mixin::Request", asMixin, nullptr, 1},
      {"ThroughVirtualBase::Own", &object, nullptr, 2},
      {"Mixin::Result", asMixin, nullptr, 0, 5, 0},
      {"VirtualMapped::Request", &mapped, nullptr, -1},
      {"VirtualMapped::Request", static_cast<VirtualMapped*>(&both), nullptr, -1},
  };
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(static_cast<Mixin&>(object).marker, 1234);
}

// ---------------------------------------------------------------------------
// FACILITY keys

struct KeyCase {
  const char* what;
  std::vector<uint8_t> message;
  bool response;
  // Whether the selector could be read. A message can be valid and still have no sub-key.
  bool valid;
  int16_t key;
  std::optional<int16_t> subKey;
};

// Works on its own copy and changes only the first two bytes, so stated and real length can
// differ. The message needs at least two bytes.
std::vector<uint8_t> WithStatedLength(std::vector<uint8_t> m, uint16_t length) {
  m[0] = uint8_t(length);
  m[1] = uint8_t(length >> 8);
  return m;
}

TEST(FacilityKeysTest, ReadsSelectorAndFunctionInsideTheMessage) {
  // Both the stated length and the buffer's size limit what is read. A 17-byte message stating 15
  // keeps its selector and the struct's length byte but loses the function word. In the long form,
  // 0xFF is followed by a two-byte length, so FF 03 00 05 00 99 gives function 5.
  const KeyCase cases[] = {
      {"short form", Facility(3, {2, 0x0D, 0}), false, true, 3, 0x0D},
      {"short form with more contents", Facility(1, {4, 0xF4, 0, 9, 9}), false, true, 1, 0xF4},
      {"long form", Facility(3, {0xFF, 3, 0, 5, 0, 0x99}), false, true, 3, 5},
      {"response bit", Facility(0x83, {2, 4, 0}), true, true, FacilityResponseKey(0x83), 4},
      {"function word with its top bit", Facility(3, {2, 0x0E, 0x80}), false, true, 3, int16_t(0x800E)},
      {"selector 0xFFFF as a response", Facility(0xFFFF, {2, 1, 0}), true, true, -1, 1},
      {"empty struct", Facility(4, {0}), false, true, 4, std::nullopt},
      {"struct of one byte", Facility(4, {1, 7}), false, true, 4, std::nullopt},
      {"struct runs past the message", Facility(3, {5, 2, 0}), false, true, 3, std::nullopt},
      {"struct length byte missing", Facility(3, {}), false, true, 3, std::nullopt},
      {"long form without its length", Facility(3, {0xFF, 3}), false, true, 3, std::nullopt},
      {"long form runs past the message", Facility(3, {0xFF, 0x10, 0, 1, 0}), false, true, 3, std::nullopt},
      {"long form of one byte", Facility(3, {0xFF, 1, 0, 1}), false, true, 3, std::nullopt},
      {"stated length cuts the struct", WithStatedLength(Facility(3, {2, 1, 0}), 15), false, true, 3, std::nullopt},
      {"stated length before the selector", WithStatedLength(Facility(3, {2, 1, 0}), 12), false, false, 0,
       std::nullopt},
      {"buffer shorter than stated", {30, 0, 1, 0, 0x80, 0x80, 7, 0, 1, 1, 0, 0, 3, 0, 2, 1}, false, true, 3,
       std::nullopt},
      {"thirteen bytes", {13, 0, 1, 0, 0x80, 0x80, 7, 0, 1, 1, 0, 0, 3}, false, false, 0, std::nullopt},
      {"one byte", {1}, false, false, 0, std::nullopt},
      {"nothing", {}, false, false, 0, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    const FacilityKeys keys = ExtractFacilityKeys(c.message, c.response);
    EXPECT_EQ(keys.valid, c.valid) << c.what;
    // The key of an invalid result is left open, whereas the sub-key is checked in every case and
    // must be empty then.
    if (c.valid) {
      EXPECT_EQ(keys.key, c.key) << c.what;
    }
    EXPECT_EQ(keys.subKey, c.subKey) << c.what;
  }
}

}  // namespace
}  // namespace morvane
