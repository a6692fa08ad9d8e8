// ctest-labels: facility dss1 signalling
// Supplementary-service invocations that arrive from the network or a
// terminal: with the dummy call reference every registered application
// gets the indication of the operation (and the Facility element as
// information); inside a call the call's own operations come first, RejectPDUs
// rejects what nobody knows, and the rest is offered to the dispatcher's
// builders. The network role's answers go back as FACILITY with the dummy
// call reference, bounded as the protocol lists are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/adapter/configblock.h"
#include "morvane/capi/applic20.h"
#include "morvane/core/msgmap.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/capi/capi_env.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/dss1_invocations_env.h"
#include "tests/signalling/user_call_env.h"

namespace morvane::testing {
namespace {

// ---- BER and message builders -------------------------------------------------------

Frame Int(uint8_t value) { return {0x02, 0x01, value}; }
// Like Int, takes a single contents octet, so the BER length is fixed at 0x01. Int(value)
// therefore stays a positive INTEGER up to 0x7F; Int(99) below is 0x02 0x01 0x63.
Frame Enum(uint8_t value) { return {0x0A, 0x01, value}; }
// Concatenates complete elements and wraps them under the universal SEQUENCE tag. Seq({}) gives a
// SEQUENCE without contents, which is not the same as an absent argument: the message waiting
// cases rely on the difference.
Frame Seq(std::initializer_list<Frame> parts) { return Ie(0x30, Concat(parts)); }
// Wraps under a caller-chosen tag octet, mostly context tags. The same content can thus be given
// as an implicit tag, {0x82, 0x01, 0x01}, or as an explicit one, Tagged(0xA2, {Enum(1)}).
Frame Tagged(uint8_t tag, std::initializer_list<Frame> parts) { return Ie(tag, Concat(parts)); }
// A public international number "123" and the CAPI struct it becomes.
const Frame kNumber = Ie(0xA1, Concat({Enum(1), Ie(0x12, {'1', '2', '3'})}));
// The leading 0x06 counts the six octets after it. 0x91 is the Q.931 type and plan octet, with the
// extension bit, international number and ISDN plan, and 0x80 is the presentation octet; the
// digits are copied as characters.
const Frame kNumberStruct = {0x06, 0x01, 0x91, 0x80, '1', '2', '3'};
// An address with a number and no subaddress. That is why the expected data below follow
// kNumberStruct with an empty struct wherever an address was given.
const Frame kAddress = Seq({kNumber});
// Embedded Q.931 elements: a speech bearer capability.
const Frame kEmbedded = Ie(0x40, Ie(0x04, {0x80, 0x90, 0xA3}));
// A called party number that stands beside the Facility element in the message, not inside it.
// Builders that report the called number take it from there, and the answers must send it back in
// the same position.
const Frame kCalledElement = Ie(0x70, {0x81, '5', '5'});
// The same contents as a CAPI struct: 0x03 replaces the element's tag and length, and the type and
// plan octet 0x81 stays in front of the digits.
const Frame kCalledStruct = {0x03, 0x81, '5', '5'};

// The operation value of an index as the codec's table holds it.
Frame OperationValue(uint16_t index) {
  // The lookup is by table index, not by the value on the wire. The entry's octets must be a
  // complete BER element with tag and length, because Invoke places them straight after the invoke
  // id, where the unknown operation further down uses Int(99).
  const OperationEntry& entry = OperationTable[index];
  return Frame(entry.value, entry.value + entry.length);
}

// A Facility element with one invoke of `index`, invoke id `id`.
Frame Invoke(uint16_t index, const Frame& argument, uint8_t id = 0x21) {
  // The contents start with the profile octet of the table entry, followed by one invoke
  // component: invoke id, operation value, argument. An empty argument adds no octets, which is
  // how an invoke without an argument is made.
  return Ie(0x1C, Concat({{OperationTable[index].profile}, Ie(0xA1, Concat({Int(id), OperationValue(index), argument}))}));
}

// A FACILITY with the dummy call reference.
Frame DummyFacility(const Frame& elements) { return Concat({{0x08, 0x00, 0x62}, elements}); }

// Fixture for everything that arrives with the dummy call reference. It adds recording
// applications to the base fixture's line; the tests then feed frames in through Network and look
// at what the applications recorded and what the link sent.
class InvocationTest : public UserCallTest {
 protected:
  EventApp* AddEventApp() {
    // Two references, as Listen keeps: the one the application took for its
    // registration, dropped by ReleaseAll in TearDown, and the vector's, dropped
    // by apps_.clear() after it. Releasing one here freed the application in
    // ReleaseAll and left the vector releasing freed memory.
    auto* app = new (MORVANE_HERE) EventApp(line);
    apps_.emplace_back(app);
    return app;
  }
};

// ---------------------------------------------------------------------------
// Each builder: its operation, what the argument holds, the indication.

TEST_F(InvocationTest, EachReceivedInvocationBecomesItsIndicationForEveryApplication) {
  // No configuration entries are given, so the tests that open the line this way run with the
  // defaults.
  OpenLine({});
  EventApp* app = AddEventApp();
  const Frame none = {0x00};
  const Frame w00 = {0x00, 0x00};
  const Frame speech = {0x01, 0x00, 0x03, 0x80, 0x90, 0xA3, 0x00, 0x00};  // CIP 1, BC, LLC, HLC
  // One invocation and the recorded event it must produce. The index serves twice: it selects the
  // operation to encode and is compared with the operation reported in the event.
  struct Case {
    const char* name;
    uint16_t index;
    Frame argument;
    uint16_t selector;
    uint16_t function;
    Frame data;
  };
  // Selector 3 goes with the functions from 0x8006 up, the notifications, and 0x83 with the small
  // function numbers, a terminal's requests. Optional values that are absent get a filler, not an
  // error: a missing recall mode becomes 0xFF 0x00, and an empty message waiting argument gives
  // 0xFFFF, 0xFFFFFFFF, 0xFFFF, but 0 for the reference. Diversion information swaps its first two
  // values: Enum(2), Enum(0) comes out as the words 0 and 2.
  const Case cases[] = {
      {"activation status notification", kOpActivationStatusNotification,
       Seq({Enum(0), Enum(0), kAddress, kNumber}), 3, 0x8006, Concat({w00, w00, kNumberStruct, kNumberStruct, none})},
      {"deactivation status notification", kOpDeactivationStatusNotification, Seq({Enum(1), Enum(0), {0x05, 0x00}}),
       3, 0x8007, Concat({{0x01, 0x00}, w00, none})},
      {"diversion information", kOpDiversionInformation,
       Seq({Enum(2), Enum(0), Tagged(0xA1, {Tagged(0xA0, {kNumber})}), Tagged(0xA3, {Enum(1)})}), 3, 0x8008,
       Concat({w00, {0x02, 0x00}, {0x01, 0x00}, none, none, none, kNumberStruct, none})},
      {"diversion information without options", kOpDiversionInformation, Seq({Enum(2), Enum(0)}), 3, 0x8008,
       Concat({w00, {0x02, 0x00}, {0xFF, 0x00}, none, none, none, none, none})},
      {"erase call linkage", kOpEraseCallLinkage, Int(5), 3, 0x800D, Concat({{0x05, 0x00}, kCalledStruct, none})},
      {"status request", kOpCcbsStatusRequest, Seq({Enum(0), Int(7), kEmbedded}), 3, 0x800E,
       Concat({w00, {0x07, 0x00}, speech, kCalledStruct, none})},
      {"status request without recall mode", kOpCcbsStatusRequest, Seq({Int(7), kEmbedded}), 3, 0x800E,
       Concat({{0xFF, 0x00}, {0x07, 0x00}, speech, kCalledStruct, none})},
      {"remote user free", kOpCcbsRemoteUserFree, Seq({Enum(0), Int(7), kAddress, kEmbedded}), 3, 0x800F,
       Concat({w00, {0x07, 0x00}, speech, kCalledStruct, none, kNumberStruct, none})},
      {"B free", kOpCcbsBFree, Seq({Enum(1), Int(7), kAddress, kEmbedded}), 3, 0x8010,
       Concat({{0x01, 0x00}, {0x07, 0x00}, speech, kCalledStruct, none, kNumberStruct, none})},
      {"erase", kOpCcbsErase, Seq({Enum(0), Int(7), kAddress, kEmbedded, Enum(3)}), 3, 0x8011,
       Concat({w00, {0x07, 0x00}, {0x03, 0x00}, speech, kCalledStruct, none, kNumberStruct, none})},
      {"stop alerting", kOpCcbsStopAlerting, Int(7), 3, 0x8012, {0x07, 0x00}},
      {"message waiting", kOpMwiIndicate,
       Seq({Tagged(0xA1, {kNumber}), {0x82, 0x01, 0x01}, {0x83, 0x01, 0x03}, Tagged(0xA6, {Int(9), Enum(1)})}), 3,
       0x8014, Concat({{0x01, 0x00}, {0x03, 0x00, 0x00, 0x00}, {0x01, 0x00}, {0x09, 0x00}, kNumberStruct, none, none,
                       kCalledStruct})},
      {"message waiting, explicit tags", kOpMwiIndicate,
       Seq({Tagged(0xA2, {Enum(1)}), Tagged(0xA3, {Int(3)}), Tagged(0xA6, {Seq({Int(9), Enum(1)})})}), 3, 0x8014,
       Concat({{0x01, 0x00}, {0x03, 0x00, 0x00, 0x00}, {0x01, 0x00}, {0x09, 0x00}, none, none, none, kCalledStruct})},
      {"message waiting, nothing given", kOpMwiIndicate, Seq({}), 3, 0x8014,
       Concat({{0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, w00, none, none, none, kCalledStruct})},
      {"activation request", kOpActivationDiversion, Seq({Enum(0), Enum(0), kAddress, kNumber}), 0x83, 9,
       Concat({w00, w00, kNumberStruct, kNumberStruct, none})},
      {"deactivation request", kOpDeactivationDiversion, Seq({Enum(2), Enum(0), {0x05, 0x00}}), 0x83, 10,
       Concat({{0x02, 0x00}, w00, none})},
      {"interrogation", kOpInterrogationDiversion, Seq({Enum(0), Enum(0), kNumber}), 0x83, 11,
       Concat({w00, w00, kNumberStruct})},
      {"served user numbers", kOpInterrogateServedUserNumbers, {}, 0x83, 12, {}},
      {"CCBS request", kOpCcbsRequest, Int(4), 0x83, 15, {0x04, 0x00}},
      {"CCBS deactivate", kOpCcbsDeactivate, Int(7), 0x83, 16, {0x07, 0x00}},
      {"CCBS interrogate", kOpCcbsInterrogate, Seq({Int(7), kNumber}), 0x83, 17, Concat({{0x07, 0x00}, kNumberStruct})},
      {"CCNR request", kOpCcnrRequest, Int(4), 0x83, 21, {0x04, 0x00}},
      {"CCNR interrogate, all", kOpCcnrInterrogate, {}, 0x83, 22, Concat({{0xFF, 0x00}, none})},
  };
  for (const Case& c : cases) {
    // The same application serves the whole table, so its records are emptied first; otherwise the
    // count of one event would fail from the second case on.
    app->events.clear();
    app->broadcast.clear();
    // The called number is sent along in every case, also where the builder has no use for it.
    // Stop alerting, for example, must still give just 0x07 0x00.
    Network(DummyFacility(Concat({Invoke(c.index, c.argument), kCalledElement})));
    // Fatal, because the next line takes a reference to the first event.
    ASSERT_EQ(app->events.size(), 1u) << c.name;
    const RecordedEvent& e = app->events[0];
    EXPECT_TRUE(e.descriptor) << c.name;
    EXPECT_EQ(e.selector, c.selector) << c.name;
    EXPECT_EQ(e.function, c.function) << c.name;
    EXPECT_EQ(e.operation, c.index) << c.name;
    // 0x21 is the default id of Invoke. An answer has to carry it back, so it must survive the way
    // to the application.
    EXPECT_EQ(e.invokeId, 0x21) << c.name;
    // Compared as hex text so that a mismatch prints readable octets.
    EXPECT_EQ(Hex(e.data), Hex(c.data)) << c.name;
  }
  EXPECT_TRUE(link->Take().empty()) << "an indication answers nothing by itself";
}

TEST_F(InvocationTest, AMalformedArgumentGivesNoIndicationButTheElementStillGoesOut) {
  OpenLine({});
  EventApp* app = AddEventApp();
  struct Case {
    const char* name;
    uint16_t index;
    Frame argument;
  };
  // The faults are of three kinds. Some have the wrong type, such as 0x04, an octet string, where
  // an integer belongs. Some lack a mandatory value. In others an inner length runs past its
  // parent: in {0x30, 0x02, 0xA1, 0x05} the sequence holds two octets, but the element in it
  // claims five more.
  const Case cases[] = {
      {"linkage as a string", kOpCcbsRequest, {0x04, 0x01, 0x04}},
      {"no linkage", kOpCcbsRequest, {}},
      {"status request without reference", kOpCcbsStatusRequest, Seq({kEmbedded})},
      {"status request not a sequence", kOpCcbsStatusRequest, Int(7)},
      {"erase with a broken address", kOpCcbsErase, Seq({Enum(0), Int(7), {0x30, 0x02, 0xA1, 0x05}})},
      {"message waiting with a broken number", kOpMwiIndicate, Seq({Tagged(0xA1, {{0x99, 0x00}})})},
      {"message id without reference", kOpMwiIndicate, Seq({Tagged(0xA6, {{0x04, 0x00}})})},
      {"diversion information without basic service", kOpDiversionInformation, Seq({Enum(2)})},
      {"activation with a broken served user", kOpActivationDiversion, Seq({Enum(0), Enum(0), kAddress, {0x77, 0x00}})},
      {"interrogate with a broken number", kOpCcbsInterrogate, Seq({Int(7), {0xA1, 0x01, 0x00}})},
  };
  for (const Case& c : cases) {
    app->events.clear();
    app->broadcast.clear();
    Network(DummyFacility(Invoke(c.index, c.argument)));
    EXPECT_TRUE(app->events.empty()) << c.name;
    // The broadcast of the raw element does not depend on decoding the argument. An application
    // that reads Facility elements itself still receives what the builder had to refuse.
    ASSERT_EQ(app->broadcast.size(), 1u) << c.name;
    EXPECT_EQ(app->broadcast[0].info.infoNumber, 0x1C) << c.name;
  }
}

TEST_F(InvocationTest, RemoteUserFreeReachesEveryApplicationWithTheElementOnMaskBitFive) {
  OpenLine({});
  EventApp* first = AddEventApp();
  // The second application shows that the indication is given to each one registered and is not
  // used up by the first.
  EventApp* second = AddEventApp();
  const Frame element = Invoke(kOpCcbsRemoteUserFree, Seq({Enum(0), Int(7), kAddress, kEmbedded}));
  Network(DummyFacility(element));
  for (EventApp* app : {first, second}) {
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].function, 0x800F);
    ASSERT_EQ(app->broadcast.size(), 1u);
    EXPECT_EQ(app->broadcast[0].info.maskBit, 5);
    EXPECT_EQ(app->broadcast[0].info.infoNumber, 0x1C);
    // The information carries the contents without the element's tag and length, hence the two
    // octets skipped. That holds while the length fits in one octet, as it does for this element.
    EXPECT_EQ(BytesOf(app->broadcast[0].info.contents), Frame(element.begin() + 2, element.end()));
  }
}

TEST_F(InvocationTest, AnElementOf255OctetsIsBroadcastWholeAndNoFurther) {
  OpenLine({});
  EventApp* app = AddEventApp();
  // A Facility element whose length octet is 0xFF: 255 octets of contents,
  // a stop-alerting invoke and padding.
  Frame contents = Concat({{0x91}, Ie(0xA1, Concat({Int(1), OperationValue(kOpCcbsStopAlerting), Int(7)}))});
  // 255 is the largest length one octet can express. The zero octets behind the invoke fill the
  // element up to that size; they must be passed on in the broadcast but must not be taken for
  // further components.
  contents.resize(255, 0x00);
  Network(DummyFacility(Concat({{0x1C, 0xFF}, contents})));
  ASSERT_EQ(app->broadcast.size(), 1u);
  EXPECT_EQ(app->broadcast[0].info.contents.Length(), 255u);
  // One event: the invoke at the front is built and the padding adds nothing.
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].function, 0x8012);
}

TEST_F(InvocationTest, ComponentsBehindTheFirstAreBuiltToo) {
  OpenLine({});
  EventApp* app = AddEventApp();
  // One element, two invokes: stop alerting and erase call linkage.
  const Frame both = Ie(0x1C, Concat({{0x91},
                                      Ie(0xA1, Concat({Int(1), OperationValue(kOpCcbsStopAlerting), Int(7)})),
                                      Ie(0xA1, Concat({Int(2), OperationValue(kOpEraseCallLinkage), Int(5)}))}));
  Network(DummyFacility(both));
  // Events come in the order of the components. Id 2 on the second one shows that each descriptor
  // takes the id of its own component, not that of the first in the element.
  ASSERT_EQ(app->events.size(), 2u);
  EXPECT_EQ(app->events[0].function, 0x8012);
  EXPECT_EQ(app->events[1].function, 0x800D);
  EXPECT_EQ(app->events[1].invokeId, 2);
}

// ---------------------------------------------------------------------------
// Inside a call

class CallInvocationTest : public InvocationTest {
 protected:
  // A connected call whose PLCI has heard nothing yet.
  RefPtr<ExternalDSS1> ConnectedCall(FakePlci* plci) {
    // The qualified name is needed: this method hides the base one of the same name, and an
    // unqualified call would call itself without end.
    RefPtr<ExternalDSS1> call = UserCallTest::ConnectedCall(plci);
    // Setting up the call may already have reported information elements. Dropping them lets the
    // tests count exactly what their own FACILITY causes.
    plci->log.infos.clear();
    return call;
  }
  // Returns copies of the records with this information number in the order they were reported, or
  // an empty vector. Name and raw element can then be counted apart, although both land in the
  // same log.
  std::vector<InfoRecord> InfosOf(const FakePlci& plci, int32_t number) {
    std::vector<InfoRecord> out;
    for (const InfoRecord& info : plci.log.infos)
      if (info.infoNumber == number) out.push_back(info);
    return out;
  }
};

TEST_F(CallInvocationTest, AQsigCallingNameInACallIsReportedAsNameAndAsElement) {
  OpenLine({});
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  // callingName, local-value form, a simple allowed name.
  const Frame element = Invoke(kOpCallingName + kQsigLocalOffset, Ie(0x80, {'B', 'o', 'b'}));
  // The real call reference leads the message to the call. The same element under the dummy
  // reference would go to the registered applications instead.
  Network(Msg(ref, 0x62, element));
  const std::vector<InfoRecord> names = InfosOf(*plci, 0x4002);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].maskBit, 13);
  // Two octets, 0x00 and 0x80, precede the characters of the name. They are not part of what was
  // received in the 0x80 element, whose contents are just the three letters.
  EXPECT_EQ(BytesOf(names[0].contents), (Frame{0x00, 0x80, 'B', 'o', 'b'}));
  const std::vector<InfoRecord> elements = InfosOf(*plci, 0x1C);
  // The decoded name does not replace the raw element: the PLCI gets both, each on its own mask
  // bit.
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].maskBit, 5);
}

TEST_F(CallInvocationTest, AnElementOf255OctetsReachesThePlciWholeAndNoFurther) {
  OpenLine({});
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  // A profile octet and zeros, with no component at all. The element is reported for its own sake,
  // so the lack of an operation must not hold it back or shorten it.
  Frame contents = {0x91};
  contents.resize(255, 0x00);
  Network(Msg(ref, 0x62, Concat({{0x1C, 0xFF}, contents})));
  const std::vector<InfoRecord> elements = InfosOf(*plci, 0x1C);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].contents.Length(), 255u);
}

TEST_F(CallInvocationTest, RejectPdusAnswersAnUnknownOperationOnlyWhenTheInterpretationAsks) {
  // An operation no table knows, profile 0x91, local value 99.
  const auto unknown = [](const Frame& before) {
    // The interpretation belongs between the profile octet and the component. An empty frame
    // leaves it out altogether, which is a different case from an interpretation of 0.
    return Ie(0x1C, Concat({{0x91}, before, Ie(0xA1, Concat({Int(0x33), Int(99)}))}));
  };
  // The reject component 0xA4 holds six octets: the invoke id 0x33 copied from the received
  // invoke, then 0x81 0x01 0x01, the invoke problem with value 1, unrecognized operation.
  const Frame reject = Ie(0x1C, {0x91, 0xA4, 0x06, 0x02, 0x01, 0x33, 0x81, 0x01, 0x01});
  struct Case {
    const char* name;
    uint32_t rejectPdus;
    Frame interpretation;
    bool rejected;
  };
  // Both conditions must hold for a reject: the option is on and the interpretation is 1 or 2.
  // With either one missing the element is reported like any other and nothing is sent.
  const Case cases[] = {
      {"option and interpretation 2", 1, {0x8B, 0x01, 0x02}, true},
      {"option and interpretation 1", 1, {0x8B, 0x01, 0x01}, true},
      {"option, interpretation 0", 1, {0x8B, 0x01, 0x00}, false},
      {"option, no interpretation", 1, {}, false},
      {"interpretation 2 without the option", 0, {0x8B, 0x01, 0x02}, false},
  };
  for (const Case& c : cases) {
    // The option is part of the line's configuration, so each case opens the line again with its
    // own value and sets up a new PLCI and call on it.
    OpenLine({Dword(cfgkey::RejectPDUs, c.rejectPdus)});
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    Network(Msg(ref, 0x62, unknown(c.interpretation)));
    const std::vector<Frame> sent = link->Take();
    if (c.rejected) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      // The top bit of a call reference is the flag that tells which side assigned it, so it
      // differs between the two directions. A reference received as 0x81 would be answered under
      // 0x01.
      EXPECT_EQ(Hex(sent[0]), Hex(Msg(uint8_t(ref & 0x7F), 0x62, reject))) << c.name;
      // A rejected invocation is finished: the PLCI does not see the element as well.
      EXPECT_TRUE(InfosOf(*plci, 0x1C).empty()) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
      EXPECT_EQ(InfosOf(*plci, 0x1C).size(), 1u) << c.name;
    }
    // Each pass clears its call, by a disconnect from this side and the network's RELEASE, before
    // the call and PLCI references go out of scope. The temporary CallParams lives until the end
    // of this statement, long enough for the call. The frames sent meanwhile are taken off the
    // link so that the next case does not count them.
    call->DisconnectReq({kCodingEtsi, 0x3490}, *std::make_unique<CallParams>());
    Network(Msg(ref, 0x4D));
    link->Take();
  }
}

TEST_F(CallInvocationTest, AnInvocationTheCallDoesNotTakeGoesToTheDispatchersBuilders) {
  OpenLine({});
  EventApp* app = AddEventApp();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  // Erase call linkage is an operation the codec knows but the call has no use for. It must reach
  // the application with the same data as under the dummy reference, including the called number
  // that stands beside the Facility element.
  Network(Msg(ref, 0x62, Concat({Invoke(kOpEraseCallLinkage, Int(5)), kCalledElement})));
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].function, 0x800D);
  EXPECT_EQ(Hex(app->events[0].data), Hex(Concat({{0x05, 0x00}, kCalledStruct, {0x00}})));
  EXPECT_EQ(InfosOf(*plci, 0x1C).size(), 1u) << "nothing rejected or completed: the element is reported";
}

// ---------------------------------------------------------------------------
// The network role's answers

// A CAPI struct of `contents`.
Frame CapiStruct(const Frame& contents) { return Concat({{uint8_t(contents.size())}, contents}); }

// The entries of the first SET inside the sent frame's result component.
size_t EntriesOfSet(const Frame& frame) {
  // Searches octet by octet instead of decoding the nesting around the SET. The bound leaves at
  // least two octets, enough for a tag and a length.
  for (size_t i = 0; i + 1 < frame.size(); ++i) {
    if (frame[i] != kBerSet) continue;
    BerElement set;
    // An octet that merely has the value of the SET tag but does not start a readable element is
    // passed over, and the search goes on behind it.
    if (!ReadBerElement(frame.data() + i, frame.data() + frame.size(), &set)) continue;
    size_t n = 0;
    BerElement entry;
    // Each turn starts at the end of the element before. The count stops at the end of the SET or
    // at the first entry that cannot be read, so a damaged entry is not counted.
    for (const uint8_t* at = set.contents; at < set.end && ReadBerElement(at, set.end, &entry); at = entry.end) ++n;
    return n;
  }
  // The result is 0 both for an empty SET and for a frame without one; callers that expect 0 do
  // not tell the two apart.
  return 0;
}

TEST_F(InvocationTest, ListAnswersSendAtMostTheEntriesTheProtocolAllows) {
  OpenLine({});
  const auto numbers = [](int count) {
    Frame list;
    // An entry is three octets, a length of 2, then 0x00 and one digit; i % 10 keeps the character
    // a digit beyond the tenth entry. Twelve entries take 36 octets, so one length octet is enough
    // for the list.
    for (int i = 0; i < count; ++i) list = Concat({list, CapiStruct({0x00, uint8_t('0' + i % 10)})});
    FacilityList parameters;
    parameters.entries = X(CapiStruct(list));
    return parameters;
  };
  const auto diversions = [](int count) {
    Frame list;
    // An entry holds nine octets: two zero words, an empty struct, a number struct of three octets
    // and another empty struct. With its length octet that is ten, so twelve entries make 120,
    // which the one length octet of CapiStruct can still express. Only the encoded answer outgrows
    // its bound, not the input.
    for (int i = 0; i < count; ++i)
      list = Concat({list, CapiStruct(Concat({{0x00, 0x00, 0x00, 0x00}, CapiStruct({}), CapiStruct({0x00, '2'}), {0x00}}))});
    FacilityList parameters;
    parameters.entries = X(CapiStruct(list));
    return parameters;
  };
  struct Case {
    const char* name;
    bool diversion;
    int entries;
    uint32_t result;
    size_t sent;
  };
  // Surplus numbers are cut off at ten while the result stays 0, so the caller is not told that
  // two of twelve were left out. A refusal, in contrast, returns a nonzero result and sends
  // nothing.
  const Case cases[] = {
      {"12 numbers", false, 12, 0, 10},
      {"10 numbers", false, 10, 0, 10},
      {"3 numbers", false, 3, 0, 3},
      {"3 diversions", true, 3, 0, 3},
      // Ten diversion entries need more than a short-form length: the
      // answer is refused whole rather than sent cut.
      {"12 diversions", true, 12, 0x2007, 0},
  };
  for (const Case& c : cases) {
    uint32_t result;
    if (c.diversion) {
      // Stands for a request received earlier: selector 0x83 and function 11 are the pair the
      // interrogation got in the indication test. The pointer is handed over with the answer, and
      // the test does not use it afterwards.
      auto* request = new (MORVANE_HERE) InvocationDescriptor(0x83, 11, dispatcher, kOpInterrogationDiversion, 5);
      result = dispatcher->CfInterrogateParametersResp(request, 0, diversions(c.entries));
    } else {
      auto* request = new (MORVANE_HERE) InvocationDescriptor(0x83, 12, dispatcher, kOpInterrogateServedUserNumbers, 6);
      result = dispatcher->CfInterrogateNumbersResp(request, 0, numbers(c.entries));
    }
    EXPECT_EQ(result, c.result) << c.name;
    // The link is read after Settle, so that a frame which should not have been sent would be
    // noticed too.
    Settle();
    const std::vector<Frame> sent = link->Take();
    if (c.result != 0) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(EntriesOfSet(sent[0]), c.sent) << c.name;
  }
}

TEST_F(InvocationTest, HostileListsSendOnlyTheEntriesThatLieInside) {
  OpenLine({});
  // Three octets, 0x02 0x00 '1'. The lengths in the table are built on this size.
  const Frame entry = CapiStruct({0x00, '1'});
  struct Case {
    const char* name;
    Frame list;  // the list parameter as received
    size_t sent;
  };
  // The lists are raw, with their own length octets. In "entry past the list" five octets hold one
  // entry, then 0x07 claims seven where one is left, so one entry is sent. "List past its bytes"
  // claims 32 with three present and yields none. 0xFF starts the long form, a little-endian word:
  // 0x06 0x00 is six, two entries.
  const Case cases[] = {
      {"empty struct", {0x00}, 0},
      {"nothing at all", {}, 0},
      {"entry past the list", Concat({{0x05}, entry, {0x07, 0x00}}), 1},
      {"list past its bytes", Concat({{0x20}, entry}), 0},
      {"long form", Concat({{0xFF, 0x06, 0x00}, entry, entry}), 2},
      {"long form cut short", {0xFF, 0x06}, 0},
      {"entry of 0xFF without its length", Concat({{0x04}, entry, {0xFF}}), 1},
  };
  for (const Case& c : cases) {
    FacilityList parameters;
    parameters.entries = X(c.list);
    auto* request = new (MORVANE_HERE) InvocationDescriptor(0x83, 12, dispatcher, kOpInterrogateServedUserNumbers, 6);
    // A damaged list is not an error for the caller. The answer still goes out, with the entries
    // that could be read, so the terminal's request does not stay open.
    EXPECT_EQ(dispatcher->CfInterrogateNumbersResp(request, 0, parameters), 0u) << c.name;
    Settle();
    const std::vector<Frame> sent = link->Take();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(EntriesOfSet(sent[0]), c.sent) << c.name;
  }
  // Diversion and CCBS entries whose fields do not all lie inside are left out.
  const Frame shortDiversion = CapiStruct({0x00, 0x00, 0x00});
  const Frame goodDiversion = CapiStruct(Concat({{0x00, 0x00, 0x00, 0x00}, CapiStruct({}), CapiStruct({0x00, '2'}), {0x00}}));
  FacilityList diversions;
  // The short entry, three octets where the leading words alone need four, stands in front on
  // purpose. Its own length is intact, so the reader can step over it and still has to find the
  // good one behind it.
  diversions.entries = X(CapiStruct(Concat({shortDiversion, goodDiversion})));
  auto* request = new (MORVANE_HERE) InvocationDescriptor(0x83, 11, dispatcher, kOpInterrogationDiversion, 5);
  EXPECT_EQ(dispatcher->CfInterrogateParametersResp(request, 0, diversions), 0u);
  Settle();
  std::vector<Frame> sent = link->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(EntriesOfSet(sent[0]), 1u);
  FacilityList calls;
  // A single CCBS entry of three octets: one whole word and half of the next.
  calls.entries = X(CapiStruct(CapiStruct({0x05, 0x00, 0x01})));
  request = new (MORVANE_HERE) InvocationDescriptor(0x83, 17, dispatcher, kOpCcbsInterrogate, 7);
  EXPECT_EQ(dispatcher->CcbsInterrogateResp(request, 0, 0, calls), 0u);
  Settle();
  sent = link->Take();
  ASSERT_EQ(sent.size(), 1u);
  // With its one entry left out the answer must still be sent, so what is checked is that a
  // Facility element is there. The three octets skipped are the message header with the dummy call
  // reference.
  EXPECT_EQ(FindIE(sent[0].data() + 3, sent[0].size() - 3, 0x1C) != nullptr, true);
}

TEST_F(InvocationTest, NetworkInvocationsCarryTheCalledPartyElements) {
  OpenLine({});
  CcbsArgs args;
  args.recallMode = 0;
  args.reference = 7;
  args.bc = X({0x80, 0x90, 0xA3});
  // The same octets as in kCalledElement, so the frame can be compared with that constant at the
  // end.
  args.calledNumber = X({0x81, '5', '5'});
  args.calledSubaddress = X({0x80, 0x50});
  args.numberOfB = X({0x00, '4'});
  // Nothing was received that this answers, so operation and id are given as 0. The invoke that is
  // sent gets its operation from the method called, as the check on the index below shows.
  auto* request = new (MORVANE_HERE) InvocationDescriptor(0x83, 15, dispatcher, 0, 0);
  EXPECT_EQ(dispatcher->CcbsRemoteUserFreeReq(request, args), 0u);
  Settle();
  const std::vector<Frame> sent = link->Take();
  ASSERT_EQ(sent.size(), 1u);
  const Frame& frame = sent[0];
  ASSERT_GE(frame.size(), 3u);
  EXPECT_EQ(Frame(frame.begin(), frame.begin() + 3), (Frame{0x08, 0x00, 0x62}));
  // A named copy, so that the octets stay in place while the iterator walks over them. It begins
  // behind the message header, because the iterator expects information elements.
  const Frame elements(frame.begin() + 3, frame.end());
  ComponentIterator iterator;
  ComponentIterator::InitOnMessage(&iterator, elements.data(), elements.size());
  ASSERT_TRUE(iterator.Next());
  EXPECT_EQ(iterator.componentTag, kTagInvoke);
  EXPECT_EQ(iterator.operationIndex, kOpCcbsRemoteUserFree);
  // Called number and called subaddress must be the last elements, in this order and behind the
  // Facility element. This is the layout from which the receiving tests take the called number.
  const Frame tail = Concat({kCalledElement, Ie(0x71, {0x80, 0x50})});
  // Without this check a short frame would make the iterator below point in front of the first
  // octet. The cast there is needed because negating an unsigned size would not give a negative
  // offset.
  ASSERT_GE(elements.size(), tail.size());
  EXPECT_EQ(Frame(elements.end() - long(tail.size()), elements.end()), tail);
}

// ---------------------------------------------------------------------------
// Application20: the answers to received invocations

class Application20InvocationTest : public InvocationTest {
 protected:
  // The application is released before the base fixture takes down the line it listens on. The
  // pointer is still null if Register failed or was not reached, hence the test.
  void TearDown() override {
    if (app) app->CapiRelease();
    app.Reset();
    InvocationTest::TearDown();
  }
  void Register() {
    const Register20Result r = Application20::Register20(nullptr, nullptr, 16, 2, 7, 2048);
    ASSERT_NE(r.application, nullptr);
    app = r.application;
    // The assignment has given the member its own reference, so the one that came with the
    // registration is dropped. In the reverse order the object could be gone before the member
    // held it.
    r.application->Release();
    // 0xFFFF is the notification mask with all sixteen bits set, so no test fails for lack of a
    // bit unless it sets another mask itself.
    ASSERT_EQ(app->SetListen(8, line, 0, 0, false, 0, 0xFFFF, 0), 0);
  }
  uint16_t FacilityIndNumber() {
    // An overflow is reported once before the next message.
    capitest::Fetched fetched = capitest::Fetch(app.get());
    if (fetched.bytes.empty() && fetched.info == INFO_QUEUE_OVERFLOW) fetched = capitest::Fetch(app.get());
    // Eight octets are the CAPI message header, from which command and number are read.
    if (fetched.bytes.size() < 8) {
      // The function returns a value, and the fatal assertions of GoogleTest work only in
      // functions returning void. So it records the failure and returns 0 for the caller to go on
      // with.
      ADD_FAILURE() << "no indication, Info " << fetched.info;
      return 0;
    }
    EXPECT_EQ(fetched.Command(), kFacilityInd);
    return fetched.Number();
  }
  // The number must be that of the indication, since the pending record is found by it. The
  // parameter is passed without its length octet, which S puts in front here.
  void Respond(uint16_t number, uint16_t selector, const capitest::Bytes& parameter) {
    using namespace capitest;
    Put(app.get(), CapiMsg(app->ApplId(), kFacilityResp, number,
                           Join({Le32(line->CapiNumber()), Le16(selector), S(parameter)})));
    Settle();
  }
  RefPtr<Application20> app;
};

TEST_F(Application20InvocationTest, ATerminalsCcbsRequestIsAnsweredThroughTheDispatcherThatReceivedIt) {
  using namespace capitest;
  OpenLine({});
  Register();
  // An id other than the default 0x21, so that finding it in the answer proves it came from this
  // invocation.
  Network(DummyFacility(Invoke(kOpCcbsRequest, Int(4), 0x44)));
  const uint16_t number = FacilityIndNumber();
  ASSERT_NE(app->FindPendingFacility(number), nullptr);
  // Function 15, then a struct of three words, of which the first, 0, reports success. With the
  // lengths this makes a facility parameter of nine octets: two for the function, one for the
  // inner length and six for the words.
  Respond(number, 0x83, Join({Le16(15), S(Join({Le16(0), Le16(1), Le16(9)}))}));
  const std::vector<Frame> sent = link->Take();
  ASSERT_EQ(sent.size(), 1u);
  const Frame elements(sent[0].begin() + 3, sent[0].end());
  ComponentIterator iterator;
  ComponentIterator::InitOnMessage(&iterator, elements.data(), elements.size());
  ASSERT_TRUE(iterator.Next());
  EXPECT_EQ(iterator.componentTag, kTagReturnResult);
  EXPECT_EQ(iterator.invokeId, 0x44);
  // An answer uses up the record, so a second response with the same number would find nothing.
  EXPECT_EQ(app->FindPendingFacility(number), nullptr);
}

TEST_F(Application20InvocationTest, AnAnswerAfterTheDispatcherWentIsIgnoredAlsoByItsSuccessor) {
  using namespace capitest;
  OpenLine({});
  Register();
  Network(DummyFacility(Invoke(kOpCcbsRequest, Int(4), 0x44)));
  const uint16_t number = FacilityIndNumber();
  // The application stops listening and the line lets its dispatcher go; a
  // new one serves the line from now on.
  ASSERT_EQ(app->SetListen(8, line, 0, 0, false, 0, 0, 0), 0);
  line->DropDispatcher();
  link->Down(0);
  Settle();
  // The old pointer serves as a mere value here. From this point on the test works with the
  // successor and its link.
  EXPECT_FALSE(Dispatch::IsLiving(dispatcher));
  DispatchDSS1* successor = DispatcherOf(line);
  ASSERT_NE(successor, nullptr);
  FakeLink* successorLink = LinkOf(successor);
  // The new link is brought up and its waiting time passed first, since silence from a link that
  // is not ready would prove nothing. What it sends while starting is taken away so that the empty
  // check below concerns the answer alone.
  successorLink->Up();
  Advance(DispatchDSS1::kLinkReadyWaitMs);
  successorLink->Take();
  // The application listens again, so that the missing answer cannot be put down to its having
  // stopped listening.
  ASSERT_EQ(app->SetListen(8, line, 0, 0, false, 0, 0xFFFF, 0), 0);
  // The same response as in the test before, where it was answered. What differs is that the
  // dispatcher which received the request is gone.
  Respond(number, 0x83, Join({Le16(15), S(Join({Le16(0), Le16(1), Le16(9)}))}));
  EXPECT_TRUE(successorLink->Take().empty());
  // The record goes even though nobody could use the answer; otherwise it would stay for as long
  // as the application lives.
  EXPECT_EQ(app->FindPendingFacility(number), nullptr);
}

TEST_F(Application20InvocationTest, HostileAnswersReachNoDispatcherAndDropTheirRecord) {
  using namespace capitest;
  OpenLine({});
  Register();
  struct Case {
    const char* name;
    uint16_t selector;
    Bytes parameter;  // the facility parameter struct
  };
  // In the third case the facility parameter holds four octets: the function takes two, then the
  // inner struct claims 16 with one octet left. In the fourth the list claims 48 octets where one
  // follows. The last two differ in that one has a length octet of 0 and the other ends right
  // after the selector.
  const Case cases[] = {
      {"no service parameter", 0x83, S(Le16(15))},
      {"words missing", 0x83, S(Join({Le16(15), S(Le16(0))}))},
      {"service parameter past the facility parameter", 0x83, Join({{0x04}, Le16(15), {0x10, 0x00}})},
      {"list past its struct", 0x83, S(Join({Le16(17), S(Join({Le16(0), Le16(0), {0x30, 0x01}}))}))},
      {"function without an answer", 0x83, S(Join({Le16(13), S(Le16(0))}))},
      {"selector 3, another function", 3, S(Join({Le16(0x800F), S(Le16(0))}))},
      {"empty facility parameter", 0x83, S({})},
      {"no facility parameter", 0x83, {}},
  };
  for (const Case& c : cases) {
    // Each case needs a new invocation, because the answer before it has used up the previous
    // record.
    Network(DummyFacility(Invoke(kOpCcbsInterrogate, Seq({Int(7)}), 0x44)));
    const uint16_t number = FacilityIndNumber();
    ASSERT_NE(app->FindPendingFacility(number), nullptr) << c.name;
    // Composed by hand instead of through Respond: the parameters bring their own length octets,
    // some of them wrong on purpose, and one case has none at all.
    Put(app.get(), CapiMsg(app->ApplId(), kFacilityResp, number,
                           Join({Le32(line->CapiNumber()), Le16(c.selector), c.parameter})));
    Settle();
    EXPECT_TRUE(link->Take().empty()) << c.name;
    // A response that cannot be used drops the record just as a good one does. The application
    // gets one try per indication.
    EXPECT_EQ(app->FindPendingFacility(number), nullptr) << c.name;
    EXPECT_TRUE(FetchAll(app.get()).empty()) << c.name << ": answers are never confirmed";
  }
}

TEST_F(Application20InvocationTest, APendingInvocationIsKeptUnderTheNumberOfTheIndicationQueued) {
  using namespace capitest;
  OpenLine({});
  Register();
  // The first indication is lost: the queue is full.
  int queued = 0;
  // The limit keeps the test from running on forever if the queue never fills, and the assertion
  // after the loop then reports it. The count is used again below as the range of message numbers
  // to search.
  while (!app->Overflowed() && queued < 4096) {
    app->QueueMessage(nullptr, kFacilityInd, "dw", line->CapiNumber(), 0);
    ++queued;
  }
  ASSERT_TRUE(app->Overflowed());
  // This invocation arrives while the queue is overflowed, so its indication cannot be delivered,
  // and no record may be left under any number.
  Network(DummyFacility(Invoke(kOpCcbsRequest, Int(4), 0x44)));
  // The overflow is told first, then the queue drains.
  for (capitest::Fetched f = Fetch(app.get()); !f.bytes.empty() || f.info == INFO_QUEUE_OVERFLOW; f = Fetch(app.get())) {
  }
  // Nothing is kept for an indication the application never saw, and the
  // dispatcher is not held for it.
  for (uint32_t n = 0x8000; n <= 0x8000 + uint32_t(queued) + 2; ++n)
    EXPECT_EQ(app->FindPendingFacility(uint16_t(n)), nullptr) << n;
  // The next one is kept under its own number.
  Network(DummyFacility(Invoke(kOpCcbsRequest, Int(4), 0x45)));
  // Two invocations came in but one indication is left to fetch. The record has to carry the
  // number of that message, which would fail if the lost one had shifted the numbering between
  // record and message.
  const uint16_t number = FacilityIndNumber();
  EXPECT_NE(app->FindPendingFacility(number), nullptr);
}

TEST_F(Application20InvocationTest, EachIndicationHasItsFacilityIndFormatAndNotificationsFollowTheMask) {
  using namespace capitest;
  OpenLine({});
  Register();
  struct Case {
    const char* name;
    uint32_t mask;
    Frame element;
    bool sent;
    bool pending;
    uint16_t selector;
    uint16_t function;
  };
  // 0x017F is 0x01FF without 0x0080, so it covers the other low bits and shows that the CCBS bit
  // alone decides. Selector 0x83 passes even with mask 0. A record is kept where an answer is
  // expected, for the status request and the network side request, but not for the plain
  // notifications.
  const Case cases[] = {
      {"stop alerting, CCBS bit", 0x0080, Invoke(kOpCcbsStopAlerting, Int(7)), true, false, 3, 0x8012},
      {"stop alerting, other bits", 0x017F, Invoke(kOpCcbsStopAlerting, Int(7)), false, false, 3, 0x8012},
      {"status request, CCBS bit", 0x0080, Invoke(kOpCcbsStatusRequest, Seq({Int(7), kEmbedded})), true, true, 3,
       0x800E},
      {"status request, no CCBS bit", 0x0010, Invoke(kOpCcbsStatusRequest, Seq({Int(7), kEmbedded})), false, false,
       3, 0x800E},
      {"message waiting, MWI bit", 0x0100, Invoke(kOpMwiIndicate, Seq({})), true, false, 3, 0x8014},
      {"diversion notification, CF bit", 0x0010, Invoke(kOpDeactivationStatusNotification, Seq({Enum(1), Enum(0), {0x05, 0x00}})),
       true, false, 3, 0x8007},
      {"network side, no mask", 0, Invoke(kOpCcbsDeactivate, Int(7)), true, true, 0x83, 16},
  };
  for (const Case& c : cases) {
    // Listening again replaces the mask of the previous case.
    ASSERT_EQ(app->SetListen(8, line, 0, 0, false, 0, c.mask, 0), 0) << c.name;
    Network(DummyFacility(c.element));
    const std::vector<Fetched> all = FetchAll(app.get());
    if (!c.sent) {
      EXPECT_TRUE(all.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(all.size(), 1u) << c.name;
    const Fetched& ind = all[0];
    EXPECT_EQ(ind.Command(), kFacilityInd) << c.name;
    const Bytes params = ind.Params();
    ASSERT_GE(params.size(), 9u) << c.name;
    EXPECT_EQ(U32(params.data()), line->CapiNumber()) << c.name;
    EXPECT_EQ(U16(params.data() + 4), c.selector) << c.name;
    // Octets 0 to 3 are the controller, 4 and 5 the selector, and 6 the length of everything after
    // it. For stop alerting the parameters have 12 octets, so octet 6 holds 5.
    EXPECT_EQ(params[6], params.size() - 7) << c.name;
    EXPECT_EQ(U16(params.data() + 7), c.function) << c.name;
    // The function word takes octets 7 and 8, and the data follow as a struct of their own. In the
    // same example octet 9 holds 2, the length of the one reference word.
    EXPECT_EQ(params[9], params.size() - 10) << c.name << ": the parameters as one struct";
    EXPECT_EQ(app->FindPendingFacility(ind.Number()) != nullptr, c.pending) << c.name;
    // Answers the pending invocation so that its record does not last into the next case. Whatever
    // this sends is no concern of this test and is taken off the link.
    if (c.pending) Respond(ind.Number(), c.selector, Join({Le16(c.function), S(Le16(0))}));
    link->Take();
  }
}

TEST_F(Application20InvocationTest, NetworkSideRequestsInvokeTheTerminalsServices) {
  using namespace capitest;
  OpenLine({});
  Register();
  const Bytes speech = S({0x80, 0x90, 0xA3});
  const Bytes called = S({0x81, '5', '5'});
  struct Case {
    const char* name;
    uint16_t function;
    Bytes parameter;
    uint16_t info;
    int16_t operation;  // of the invoke sent, -1 for nothing sent
    bool calledElements;
  };
  // The requests use functions 9 to 18, where the matching indications have 0x8006 to 0x8012. The
  // called elements are expected where a called number was given; erase call linkage passes empty
  // structs there and must send none. The last two cases are refused before anything is encoded:
  // one for its CIP value, the other for a bearer capability of eight octets.
  const Case cases[] = {
      {"status request", 14, Join({Le16(0), Le16(7), Le16(1), speech, S({}), S({}), called, S({})}), 0,
       kOpCcbsStatusRequest, true},
      {"remote user free", 15, Join({Le16(0), Le16(7), Le16(1), speech, S({}), S({}), called, S({}), S({0x00, '4'}), S({})}),
       0, kOpCcbsRemoteUserFree, true},
      {"B free", 16, Join({Le16(0), Le16(7), Le16(1), S({}), S({}), S({}), called, S({}), S({0x00, '4'}), S({})}), 0,
       kOpCcbsBFree, true},
      {"erase", 17, Join({Le16(0), Le16(7), Le16(2), Le16(1), S({}), S({}), S({}), called, S({}), S({0x00, '4'}), S({})}),
       0, kOpCcbsErase, true},
      {"stop alerting", 18, Le16(7), 0, kOpCcbsStopAlerting, false},
      {"erase call linkage", 13, Join({Le16(5), S({}), S({})}), 0, kOpEraseCallLinkage, false},
      {"activation notification", 9, Join({Le16(0), Le16(0), S({0x00, '1'}), S({0x00, '2'}), S({})}), 0,
       kOpActivationStatusNotification, false},
      {"deactivation notification", 10, Join({Le16(0), Le16(0), S({0x00, '1'})}), 0, kOpDeactivationStatusNotification,
       false},
      {"CIP the line does not know", 14, Join({Le16(0), Le16(7), Le16(10), S({}), S({}), S({}), called, S({})}), 0x300A, -1,
       false},
      {"bearer too long", 14, Join({Le16(0), Le16(7), Le16(1), S({1, 2, 3, 4, 5, 6, 7, 8}), S({}), S({}), called, S({})}),
       0x2007, -1, false},
  };
  for (const Case& c : cases) {
    // Two structs are nested: the inner one holds the service's own parameters, the outer one the
    // function word and that struct.
    Put(app.get(), CapiMsg(app->ApplId(), kFacilityReq, 0x30, Join({Le32(line->CapiNumber()), Le16(0x83),
                                                                      S(Join({Le16(c.function), S(c.parameter)}))})));
    Settle();
    const Fetched conf = Fetch(app.get());
    ASSERT_EQ(conf.Command(), kFacilityConf) << c.name;
    const Bytes params = conf.Params();
    // The last octet read below is 13: controller 0 to 3, Info 4 and 5, selector 6 and 7, a length
    // at 8, the function at 9 and 10, another length at 11 and the service's own result at 12 and
    // 13.
    ASSERT_GE(params.size(), 14u) << c.name;
    EXPECT_EQ(U16(params.data() + 9), c.function) << c.name;
    const uint16_t ssInfo = U16(params.data() + 12);
    EXPECT_EQ(U16(params.data() + 4), c.info ? c.info : 0) << c.name;
    // A refusal is told in the Info word of the confirmation. The result inside the service
    // parameters stays 0 for the refused cases too.
    EXPECT_EQ(ssInfo, 0) << c.name;
    const std::vector<Frame> sent = link->Take();
    if (c.operation < 0) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const Frame elements(sent[0].begin() + 3, sent[0].end());
    ComponentIterator iterator;
    ComponentIterator::InitOnMessage(&iterator, elements.data(), elements.size());
    ASSERT_TRUE(iterator.Next()) << c.name;
    EXPECT_EQ(iterator.operationIndex, c.operation) << c.name;
    // Searched from behind the message header through all elements, so the called number is found
    // wherever it stands beside the Facility element.
    const uint8_t* number = FindIE(elements.data(), elements.size(), 0x70);
    EXPECT_EQ(number != nullptr, c.calledElements) << c.name;
  }
}

}  // namespace
}  // namespace morvane::testing
