// ctest-labels: facility signalling capi
// Supplementary services an application asks for without a call: a
// CAPI 2.0 application's FACILITY_REQ of selector 3 goes from Application20
// through the line's DispatchDSS1 as FACILITY with the dummy call reference
// onto a data link the test drives; the network's return result, return
// error or reject (or its silence for 1,000 ms on the settable clock) comes
// back as the FACILITY_IND of the function. Also the invocation table on
// its own: two invocations 300 ms apart, an entry taken again while busy,
// answers inside a call's FACILITY, and ids the table never holds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/capi/applic20.h"
#include "morvane/signalling/b3link.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/faccodec.h"
#include "tests/signalling/dss1_env.h"
#include "tests/support/capi_bytes.h"

namespace morvane::testing {
namespace {

using testing_support::CapiMsg;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::U16;
using testing_support::U32;

Frame Le16(uint32_t v) {
  Frame b;
  Put16(&b, v);
  return b;
}
Frame Le32(uint32_t v) {
  Frame b;
  Put32(&b, v);
  return b;
}
// A CAPI struct is one length octet followed by its contents: S({0x80, 0x90, 0xA3}) gives 03 80 90
// A3 and S({}) a single 00. The length is cast to one octet and the escaped long form is not
// built, so contents must stay below 255 octets.
Frame S(const Frame& contents) { return Concat({{uint8_t(contents.size())}, contents}); }

// A FACILITY_REQ's parameters: address, selector 3, (function, (service)).
Frame SsRequest(uint32_t address, uint16_t function, const Frame& service) {
  // The structs nest, so the outer length counts the inner length octet too. SsRequest(1, 12,
  // Le32(1)) gives 01 00 00 00, 03 00, then 07, 0C 00, 04, 01 00 00 00: two octets of function
  // plus a five-octet service struct make the 7.
  return Concat({Le32(address), Le16(3), S(Concat({Le16(function), S(service)}))});
}

// A built Facility element (FacilityBuffer form) as the frame's bytes.
Frame ElementOf(const uint8_t* built) {
  EXPECT_NE(built, nullptr);
  // EXPECT_NE records the failure but goes on, so this return is what keeps a null result from
  // being dereferenced below.
  if (built == nullptr) return {};
  // The first octet counts what follows it and is not part of the element, hence the start at 1
  // and the end at 1 + built[0]. The frame returned is a copy and does not depend on the encoder's
  // buffer.
  return Frame(built + 1, built + 1 + built[0]);
}

// FACILITY with the dummy call reference carrying `element`.
Frame DummyFacility(const Frame& element) { return Concat({{0x08, 0x00, 0x62}, element}); }

// A reject of invoke `id` with an invoke problem.
Frame RejectElement(uint8_t id, uint8_t problem) {
  // The octets are 1C 09 91 A4 06 02 01 id 81 01 problem. Tag 0xA4 is the reject component, and
  // the context tag 0x81 marks the problem as an invoke problem. Id and problem take one octet
  // each, so both must stay below 0x80 to read as positive integers.
  return Ie(0x1C, Concat({{0x91}, Ie(0xA4, {0x02, 0x01, id, 0x81, 0x01, problem})}));
}

// The parameters of a FACILITY_IND or FACILITY_CONF as read back.
struct Capi {
  // Stays 0 when there was no message to read, so a comparison with 0x8180 or 0x8280 fails cleanly
  // in that case.
  uint16_t command = 0;
  Frame params;
};

// An application that records every outcome its descriptors bring.
class OutcomeRecorder : public MessageMapBase {
 public:
  // RefObject is initialised here and not through MessageMapBase, as C++ asks of the most derived
  // class for a virtual base.
  OutcomeRecorder() : RefObject("OutcomeRecorder") {}
  const MessageMap* GetMessageMap() const override { return &kMap; }
  void OnEvent(FacDescriptor* event, Controller*, uint32_t value, std::span<const uint8_t> data) {
    // The data arrive as a span, a mere view, so they are copied into the outcome. Recording comes
    // before the hook below, which means the hook already finds this outcome in the list.
    outcomes.push_back({event->Function(), value, Frame(data.begin(), data.end())});
    // The exchange empties the member before the function runs. An outcome that arrives while the
    // hook is still running therefore does not start it a second time.
    if (onOutcome) std::exchange(onOutcome, nullptr)();
  }
  std::function<void()> onOutcome;  // runs once, inside the completion
  struct Outcome {
    uint16_t function;
    // The result word: 0 for a return result, 0x3303 when the supervision time ran out.
    uint32_t value;
    Frame data;
  };
  std::vector<Outcome> outcomes;
  static const MessageMapRow kRows[];
  static const MessageMap kMap;
};
// The key 3 is the selector that Descriptor passes to CreateOwned. A descriptor made with another
// selector would find no row here and its outcome would not be recorded.
const MessageMapRow OutcomeRecorder::kRows[] = {EventRow<&OutcomeRecorder::OnEvent>(EventKey(3))};
const MessageMap OutcomeRecorder::kMap{&MessageMapBase::kEmptyMap, kRows};

class FacilityRequestTest : public Dss1Test {
 protected:
  void SetUp() override {
    Dss1Test::SetUp();
    // The invocation table is addressed by invoke id, so each test starts from the same counter
    // value, whatever ids earlier tests used up.
    SetInvokeIdCounter(0);
    line = MakeLine({});
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    link->Up();
    Settle();
    // Discards what bringing the link up may have sent. SentFrame expects exactly one frame since
    // the last look, and a leftover here would break the first such check.
    link->Take();
    recorder = new (MORVANE_HERE) OutcomeRecorder();
  }

  void TearDown() override {
    // Applications and the recorder go before the base class takes down the environment they were
    // used with. A test that releases an application by itself must take it out of the list first,
    // or it would be released twice here.
    for (Application20* a : applications_) {
      a->CapiRelease();
      a->Release();
    }
    applications_.clear();
    recorder.Reset();
    Dss1Test::TearDown();
  }

  Application20* Register() {
    const Register20Result r = Application20::Register20(nullptr, nullptr, 1024, 2, 7, 2048);
    EXPECT_NE(r.application, nullptr);
    // The fixture takes charge of releasing the application; the pointer returned is for use
    // within the test only. It is null if registration failed, which the callers check with
    // ASSERT_NE.
    if (r.application) applications_.push_back(r.application);
    return r.application;
  }

  // A descriptor of selector 3 whose outcome the recorder keeps.
  FacDescriptor* Descriptor(uint16_t function) {
    // The third argument is the handle, 0 here. The tests that check handles in indications create
    // their descriptors themselves with 0x55.
    return FacDescriptor::CreateOwned(3, function, 0, recorder.get());
  }

  Capi Put(Application20* app, const Frame& params, uint16_t command = 0x8080) {
    // The confirmation is read straight after PutMessage without a Settle, so it has to be queued
    // by the time that call returns. Messages left over from before would be read in its place;
    // callers therefore empty the queue first.
    EXPECT_EQ(app->PutMessage(CapiMsg(app->ApplId(), command, 7, params)), 0);
    return Next(app);
  }
  static Capi Next(Application20* app) {
    const MessageOrInfo got = app->GetMessage();
    if (!got.message) return {};
    const uint8_t* m = got.message;
    // The header is eight octets: total length at 0, application id at 2, command and subcommand
    // at 4, message number at 6. Read as one low-first word, 0x8280 is command 0x80 with
    // subcommand 0x82, an indication. The total length includes the header, so m + U16(m) is the
    // end of the parameters.
    return {U16(m + 4), Frame(m + 8, m + U16(m))};
  }
  // This takes a message off the queue if there is one. After a failed check that message is lost
  // to the next call of Next.
  static bool Silent(Application20* app) { return app->GetMessage().message == nullptr; }

  // Listen with the notification mask on line 1.
  void Notify(Application20* app, uint32_t mask) {
    // Function 1 sets the mask that decides which results reach the application as indications. By
    // the rows further down, 0x10 lets call forwarding through, 0x80 CCBS, 0x100 message waiting
    // and 0x200 CCNR. A later call replaces the mask, it does not add to it.
    const Capi conf = Put(app, SsRequest(1, 1, Le32(mask)));
    EXPECT_EQ(conf.params, Concat({Le32(1), Le16(0), Le16(3), S(Concat({Le16(1), S(Le16(0))}))}));
  }

  // The one frame sent since the last look, and its first component.
  Frame SentFrame() {
    Settle();
    // Take empties the link's list, so the count covers just what was sent since the previous
    // Take. A request that sends two frames fails here as much as one that sends none.
    std::vector<Frame> sent = link->Take();
    EXPECT_EQ(sent.size(), 1u);
    // With nothing sent, an empty frame goes back and InvokeIn stops at its size check, so nothing
    // indexes an empty vector.
    return sent.empty() ? Frame{} : sent[0];
  }

  void Network(const Frame& frame) {
    // Settle after the delivery lets the frame be worked through, so tests can look at outcomes,
    // queues and counters as soon as this returns.
    link->Deliver(frame);
    Settle();
  }

  Dss1Line* line = nullptr;
  DispatchDSS1* dispatcher = nullptr;
  FakeLink* link = nullptr;
  RefPtr<OutcomeRecorder> recorder;
  // Holds what TearDown still has to release.
  std::vector<Application20*> applications_;
};

// The components of a sent FACILITY with the dummy call reference.
struct SentInvoke {
  uint8_t profile = 0;
  uint8_t tag = 0;
  // An index into OperationTable, comparable with the kOp constants, not the operation value sent
  // on the line. It stays -1 if no component was decoded.
  int16_t operation = -1;
  int16_t invokeId = -1;
};
SentInvoke InvokeIn(const Frame& frame) {
  SentInvoke out;
  EXPECT_GE(frame.size(), 5u);
  // The expectation above does not end the function, so this return protects the three-octet
  // prefix and the subtraction below from a short frame.
  if (frame.size() < 5) return out;
  EXPECT_EQ(Frame(frame.begin(), frame.begin() + 3), (Frame{0x08, 0x00, 0x62}));
  ComponentIterator it;
  // Three octets are skipped: protocol discriminator 08, call reference length 00 (the dummy
  // reference) and message type 62, FACILITY. What remains is the list of information elements the
  // iterator expects.
  ComponentIterator::InitOnMessage(&it, frame.data() + 3, frame.size() - 3);
  if (!it.Next()) return out;
  out.profile = it.Profile();
  out.tag = it.componentTag;
  out.operation = it.operationIndex;
  out.invokeId = it.invokeId;
  return out;
}

// ---------------------------------------------------------------------------
// Through Application20

TEST_F(FacilityRequestTest, CfActivationGoesOutAndItsAnswerComesBackAsTheResult) {
  struct Row {
    const char* what;
    int answer;         // 0 result, 1 error 0x0C, 2 reject problem 3, 3 silence
    uint64_t waitMs;    // before the answer
    uint16_t expected;  // the result word of the FACILITY_IND
  };
  // The result word combines the kind of answer with its code: error 0x0C becomes 0x3600 + 0x0C =
  // 0x360C, and reject problem 3 becomes 0x3700 + 3 = 0x3703. The first row answers at 900 ms,
  // close to the end of the 1,000 ms, to show that waiting alone does not end the request.
  const Row rows[] = {
      {"a return result within the second", 0, 900, 0},
      {"a return error", 1, 10, 0x360C},
      {"a reject", 2, 10, 0x3703},
      {"silence", 3, 0, 0x3303},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // Without this mask the results of function 9 would be dropped before they became indications,
  // and the checks with Next would find nothing.
  Notify(app, 0x10);
  const Frame served = Concat({{0x01, 0x21, 0x80}, {'1', '2', '3', '4'}});
  const Frame forwardedTo = Concat({{0x00}, {'5', '6'}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint32_t handle = 0x11223344;
    const Capi conf = Put(app, SsRequest(1, 9, Concat({Le32(handle), Le16(1), Le16(0), S(served), S(forwardedTo),
                                                        S({})})));
    EXPECT_EQ(conf.command, 0x8180);
    // The confirmation only says that the request was accepted and sent. It comes before the
    // network has answered anything; the outcome follows as a separate indication.
    EXPECT_EQ(conf.params, Concat({Le32(1), Le16(0), Le16(3), S(Concat({Le16(9), S(Le16(0))}))}));
    const SentInvoke invoke = InvokeIn(SentFrame());
    EXPECT_EQ(invoke.profile, 0x91);
    EXPECT_EQ(invoke.tag, kTagInvoke);
    EXPECT_EQ(invoke.operation, kOpActivationDiversion);
    // The id must be checked before the cast: -1, for no component found, would turn into 255 and
    // be used in the answers below.
    ASSERT_GE(invoke.invokeId, 0);
    const uint8_t id = uint8_t(invoke.invokeId);
    // A waiting invocation counts once towards the line's busy count, and the count must be back
    // at 0 when the outcome has been delivered, whichever of the four ways it ended.
    EXPECT_EQ(dispatcher->Busy(), 1);
    Advance(row.waitMs);
    EXPECT_TRUE(Silent(app));
    switch (row.answer) {
      case 0: Network(DummyFacility(ElementOf(EncodeResultOrErrorFor(kOpActivationDiversion, id, 0)))); break;
      case 1: Network(DummyFacility(ElementOf(EncodeResultOrErrorFor(kOpActivationDiversion, id, 0x0C)))); break;
      case 2: Network(DummyFacility(RejectElement(id, 3))); break;
      default:
        // This row waited 0 ms before, so the two steps land at 999 ms, still silent, and at
        // exactly 1,000 ms, when the supervision ends. They pin the limit to the millisecond.
        Advance(DispatchDSS1::kInvokeSupervisionMs - 1);
        EXPECT_TRUE(Silent(app)) << "not before the second is over";
        Advance(1);
        break;
    }
    const Capi ind = Next(app);
    EXPECT_EQ(ind.command, 0x8280);
    EXPECT_EQ(ind.params, Concat({Le32(1), Le16(3), S(Concat({Le16(9), S(Concat({Le16(row.expected), Le32(handle)}))}))}));
    EXPECT_TRUE(Silent(app));
    EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
    EXPECT_EQ(dispatcher->Busy(), 0);
  }
  // An answer that comes after the supervision ended finds nothing.
  Put(app, SsRequest(1, 9, Concat({Le32(1), Le16(1), Le16(0), S(served), S(forwardedTo), S({})})));
  const uint8_t late = uint8_t(InvokeIn(SentFrame()).invokeId);
  Advance(DispatchDSS1::kInvokeSupervisionMs);
  // Takes the 0x3303 indication of the timeout off the queue. Without it the Silent check below
  // would find that message and not tell whether the late answer was ignored.
  Next(app);
  Network(DummyFacility(ElementOf(EncodeResultOrErrorFor(kOpActivationDiversion, late, 0))));
  EXPECT_TRUE(Silent(app));
}

// Sends one request per function and leaves them unanswered, so that the eleven invocations wait
// side by side in the table. No notification mask is set, because the test looks at the frames and
// the table and not at the indications.
TEST_F(FacilityRequestTest, EveryRequestSendsItsOperation) {
  struct Row {
    uint16_t function;
    Frame service;
    uint16_t operation;
  };
  const Frame number = Concat({{0x00}, {'7', '7'}});
  const Row rows[] = {
      {9, Concat({Le32(1), Le16(0), Le16(0), S(number), S(number), S({})}), kOpActivationDiversion},
      {10, Concat({Le32(1), Le16(0), Le16(0), S(number)}), kOpDeactivationDiversion},
      {11, Concat({Le32(1), Le16(0), Le16(0), S(number)}), kOpInterrogationDiversion},
      {12, Le32(1), kOpInterrogateServedUserNumbers},
      {15, Concat({Le32(1), Le16(0x105)}), kOpCcbsRequest},
      {16, Concat({Le32(1), Le16(3)}), kOpCcbsDeactivate},
      {17, Concat({Le32(1), Le16(3), S(number)}), kOpCcbsInterrogate},
      {19, Concat({Le16(1), Le32(2), Le16(0), Le16(0), Le16(0), S(number), S(number), S({}), S({})}), kOpMwiActivate},
      {20, Concat({Le16(1), Le16(0), S(number), S(number)}), kOpMwiDeactivate},
      {21, Concat({Le32(1), Le16(5)}), kOpCcnrRequest},
      {22, Concat({Le32(1), Le16(5), S({})}), kOpCcnrInterrogate},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    const Capi conf = Put(app, SsRequest(1, row.function, row.service));
    EXPECT_EQ(conf.params, Concat({Le32(1), Le16(0), Le16(3), S(Concat({Le16(row.function), S(Le16(0))}))}));
    const SentInvoke invoke = InvokeIn(SentFrame());
    EXPECT_EQ(invoke.tag, kTagInvoke);
    EXPECT_EQ(invoke.operation, int16_t(row.operation));
    // The id read from the frame must lead back to an entry in the table; an answer from the
    // network is matched by that id alone.
    EXPECT_NE(dispatcher->PendingInvoke(uint16_t(invoke.invokeId)), nullptr);
  }
  // The clock is not advanced inside the loop, so none has expired yet. One supervision period
  // then ends the whole set and the busy count returns to 0.
  EXPECT_EQ(dispatcher->PendingInvokeCount(), std::size(rows));
  Advance(DispatchDSS1::kInvokeSupervisionMs);
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
  EXPECT_EQ(dispatcher->Busy(), 0);
}

// A refusal shows up in one of two places. Either the Info word of the confirmation carries the
// reason, or Info is 0 and the reason stands in the SS info word inside the function's struct. In
// both cases nothing may be sent and no invocation may stay behind.
TEST_F(FacilityRequestTest, RequestsThatCannotGoAreAnsweredOnceWithTheirInfo) {
  struct Row {
    const char* what;
    Frame params;
    uint16_t info;
    uint16_t ssInfo;
    bool mask = false;  // GetSupportedServices: the answer carries the mask
    uint32_t maskValue = 0;
  };
  // With its leading type octet each number is 91 octets long, 182 for the two. The service struct
  // then has 8 + 92 + 92 + 1 = 193 octets and the struct around it 196, so the CAPI message still
  // fits one-octet lengths while the Facility element cannot take the invoke.
  const Frame huge(90, '9');
  const Row rows[] = {
      {"no service parameter", Concat({Le32(1), Le16(3), S(Le16(9))}), 0x2007, 0},
      {"a service parameter short of its format", SsRequest(1, 9, Concat({Le32(1), Le16(1)})), 0, 0x2007},
      {"a controller that does not exist", SsRequest(5, 12, Le32(1)), 0x2002, 0},
      {"an unknown link kind behind the parameters", SsRequest(1, 12, Concat({Le32(1), S(Concat({Le32(9), S({})}))})),
       0x2007, 0},
      {"a data link id that does not exist", SsRequest(1, 12, Concat({Le32(1), S(Concat({Le32(2), S(Le32(0x999))}))})),
       0x2002, 0},
      {"an invoke that does not fit an element",
       SsRequest(1, 9, Concat({Le32(1), Le16(0), Le16(0), S(Concat({{0x00}, huge})), S(Concat({{0x00}, huge})), S({})})),
       0, 0x2007},
      {"supported services of controller 0", SsRequest(0, 0, {}), 0, 0, true, 0x7FF},
      {"supported services of the line", SsRequest(1, 0, {}), 0, 0, true, 0x7FF},
      {"supported services of no controller", SsRequest(9, 0, {}), 0x2002, 0},
      {"supported services with a parameter", SsRequest(1, 0, Le16(1)), 0, 0x2007},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Capi conf = Put(app, row.params);
    const uint32_t address = U32(row.params.data());
    // The function is read back from the request: address at 0, selector at 4, struct length at 6,
    // function at 7. This also holds for the first row, whose struct ends right after the
    // function.
    const uint16_t function = U16(row.params.data() + 7);
    // The services mask follows the SS info word only where the request succeeded; refused rows
    // get the bare word.
    const Frame answer = row.mask ? Concat({Le16(row.ssInfo), Le32(row.maskValue)}) : Le16(row.ssInfo);
    EXPECT_EQ(conf.params, Concat({Le32(address), Le16(row.info), Le16(3), S(Concat({Le16(function), S(answer)}))}));
    EXPECT_TRUE(Silent(app)) << "answered once";
    Settle();
    EXPECT_TRUE(link->Take().empty()) << "nothing sent";
    EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
  }
}

// The outcome FACILITY_INDs: formats, the decoded result data and the
// notification mask.
TEST_F(FacilityRequestTest, ResultsBecomeIndicationsByFunctionAndMask) {
  const XString numberB = X(Concat({{0x00}, {'4', '2'}}));
  CcbsCallDetails call;
  call.numberOfB = numberB;
  // These octets make the CIP value in the expected entry 1. An entry without a bearer gets CIP 0,
  // as the malformed-data test below shows.
  call.bearer = X({0x80, 0x90, 0xA3});
  call.reference = 7;
  const CcbsCallDetails calls[] = {call};
  DiversionEntry entry;
  entry.basicService = 1;
  // The indication puts the procedure before the basic service, so this entry is expected to begin
  // with 2 and then 1, the reverse of the order of assignment here.
  entry.procedure = 2;
  entry.forwardedToNumber = X(Concat({{0x00}, {'5', '5'}}));
  const DiversionEntry entries[] = {entry};
  const XString numbers[] = {X(Concat({{0x00}, {'1', '2', '3'}})), X(Concat({{0x00}, {'4', '5', '6', '7'}}))};
  struct Row {
    const char* what;
    uint16_t function;
    uint32_t mask;
    uint32_t value;
    Frame component;  // the result component, or empty
    Frame expected;   // the facility parameter's service struct contents; empty: no indication
    // True where the application is expected to answer the indication, so that the descriptor has
    // to outlive its completion. This depends on the function, not on success: the refused CCBS
    // request is kept as well.
    bool pending = false;
  };
  auto component = [](const uint8_t* built) {
    // The first component of the built element.
    const Frame e = ElementOf(built);
    // Cuts off 1C, the length and the 0x91 octet, which leaves the component starting at its own
    // tag, the form Complete is given.
    return Frame(e.begin() + 3, e.end());
  };
  // The entry is 2 + 2 + 4 + 1 + 1 + 6 + 1 = 17 octets long. A list is a struct of structs, so
  // S(S(ccbsEntry)) starts with 12 11. The one leading octet of the number in the network's result
  // becomes three zero octets in front of the digits.
  const Frame ccbsEntry = Concat({Le16(7), Le16(1), S({0x80, 0x90, 0xA3}), S({}), S({}), S(Concat({{0, 0, 0}, {'4', '2'}})),
                                  S({})});
  const Frame cfEntry = Concat({Le16(2), Le16(1), S({}), S(Concat({{0, 0, 0}, {'5', '5'}})), S({})});
  const std::vector<Row> rows = {
      {"CF deactivate, handle", 10, 0x10, 0, {}, Concat({Le16(0), Le32(0x55)})},
      {"CF deactivate, masked out", 10, 0x20, 0, {}, {}},
      {"MWI activate, plain", 19, 0x100, 0x3303, {}, Le16(0x3303)},
      {"MWI activate, masked out", 19, 0x200, 0, {}, {}},
      {"CCBS request: recall mode and reference", 15, 0x80, 0, component(EncodeCcbsRequestResult(5, 0, 1, 0x42)),
       Concat({Le16(0), Le32(0x55), Le16(1), Le16(0x42)}), true},
      {"CCBS request refused", 15, 0x80, 0x3600, {}, Concat({Le16(0x3600), Le32(0x55), Le16(0), Le16(0)}), true},
      {"CCNR request: recall mode and reference", 21, 0x200, 0, component(EncodeCcnrRequestResult(5, 0, 0, 9)),
       Concat({Le16(0), Le32(0x55), Le16(0), Le16(9)}), true},
      {"CCBS interrogate: one call", 17, 0x80, 0, component(EncodeCcbsInterrogateResult(5, 0, 1, calls)),
       Concat({Le16(0), Le32(0x55), Le16(1), S(S(ccbsEntry))}), true},
      {"CCNR interrogate: no calls", 22, 0x200, 0, component(EncodeCcnrInterrogateResult(5, 0, 0, {})),
       Concat({Le16(0), Le32(0x55), Le16(0), S({})}), true},
      {"CF interrogate parameters", 11, 0x10, 0, component(EncodeInterrogationDiversionResult(5, 0, entries)),
       Concat({Le16(0), Le32(0x55), S(S(cfEntry))}), true},
      {"CF interrogate numbers", 12, 0x10, 0, component(EncodeInterrogateNumbersResult(5, 0, numbers)),
       Concat({Le16(0), Le32(0x55), S(Concat({S({0, 0, 0, '1', '2', '3'}), S({0, 0, 0, '4', '5', '6', '7'})}))}), true},
      {"CF interrogate numbers, masked out", 12, 0x80, 0, component(EncodeInterrogateNumbersResult(5, 0, numbers)), {}},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The mask is set anew for each row, since one application serves them all. The masked-out
    // rows rely on the old mask being gone.
    Notify(app, row.mask);
    RefPtr<FacDescriptor> descriptor(FacDescriptor::CreateOwned(3, row.function, 0x55, app));
    ASSERT_TRUE(descriptor);
    // The descriptor is completed directly, past the link and the invocation table. That is why
    // the invoke id 5 in the encoded results need not match anything.
    descriptor->Complete(line, row.value, row.component);
    if (row.expected.empty()) {
      EXPECT_TRUE(Silent(app));
      continue;
    }
    const Capi ind = Next(app);
    ASSERT_EQ(ind.command, 0x8280);
    EXPECT_EQ(ind.params, Concat({Le32(1), Le16(3), S(Concat({Le16(row.function), S(row.expected)}))}));
    // One reference belongs to the RefPtr above. A count beyond 1 means that someone still holds
    // the descriptor after its outcome was delivered.
    EXPECT_EQ(descriptor->RefCount() > 1, row.pending) << "kept for the application's answer";
    EXPECT_TRUE(Silent(app));
  }
}

// Result data from the network that lie about their lengths, cut short or
// carry entries that do not decode: nothing is read outside the component
// (the data are handed in a buffer of exactly their size), an entry that
// does not decode to its end is left out, a decoding error ends the list.
TEST_F(FacilityRequestTest, HostileResultDataStayInsideTheComponent) {
  auto result = [](uint16_t index, const Frame& contents) {
    // The table's octets go in as they are, tag and length included, behind the invoke id 5. The
    // lengths around them are computed by Ie, so a row is well formed except for what its own
    // contents get wrong.
    const OperationEntry& op = OperationTable[index];
    const Frame sequence = Ie(0x30, Concat({Frame(op.value, op.value + op.length), contents}));
    return Ie(0xA2, Concat({{0x02, 0x01, 0x05}, sequence}));
  };
  // The contents are recall mode 1 and reference 9, expected as 01 00 09 00. Cutting three octets
  // removes the whole reference while the outer lengths still claim it, and then even the intact
  // recall mode reads as 0. With correct lengths and no reference, the recall mode survives as 1.
  const Frame good = result(kOpCcbsRequest, Ie(0x30, {0x0A, 0x01, 0x01, 0x02, 0x01, 0x09}));
  // A SEQUENCE around a number of zero length. It is well formed, so it does not spoil the entry
  // that holds it and appears as an empty struct.
  const Frame noAddress = {0x30, 0x02, 0x80, 0x00};
  struct Row {
    const char* what;
    uint16_t function;
    Frame component;
    Frame expected;  // behind the result word and the handle
  };
  // Two kinds of damage are told apart. An element that is no number ends the list: after "12" and
  // a NULL, the "3" is not reported. An entry that is wrong inside its own SEQUENCE is skipped by
  // its length, and the next one is still read, as with the diversion to "5" and the call with
  // reference 4.
  const std::vector<Row> rows = {
      {"a well-formed CCBS request result", 15, good, Concat({Le16(1), Le16(9)})},
      {"the same cut short", 15, Frame(good.begin(), good.end() - 3), Concat({Le16(0), Le16(0)})},
      {"a SEQUENCE claiming more than the component",
       15, Concat({{0xA2, 0x0A, 0x02, 0x01, 0x05, 0x30, 0x7F}, Frame(5, 0x02)}), Concat({Le16(0), Le16(0)})},
      {"a recall mode without reference", 15, result(kOpCcbsRequest, Ie(0x30, {0x0A, 0x01, 0x01})),
       Concat({Le16(1), Le16(0)})},
      {"an error component where a result should be", 15, {0xA3, 0x03, 0x02, 0x01, 0x05}, Concat({Le16(0), Le16(0)})},
      {"numbers: a NULL ends the list", 12,
       result(kOpInterrogateServedUserNumbers, Ie(0x31, {0x80, 0x02, '1', '2', 0x05, 0x00, 0x80, 0x01, '3'})),
       S(S({0, 0, 0, '1', '2'}))},
      {"numbers: a long-form length", 12,
       result(kOpInterrogateServedUserNumbers, {0x31, 0x81, 0x03, 0x80, 0x01, '1'}), S({})},
      {"parameters: an entry with a stray element is left out", 11,
       result(kOpInterrogationDiversion,
              Ie(0x31, Concat({Ie(0x30, Concat({{0x05, 0x00, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02}, noAddress,
                                                {0x02, 0x01, 0x09}})),
                               Ie(0x30, Concat({{0x05, 0x00, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02},
                                                {0x30, 0x03, 0x80, 0x01, '5'}}))}))),
       S(S(Concat({Le16(2), Le16(1), S({}), S({0, 0, 0, '5'}), S({})})))},
      {"calls: an entry without its reference is left out", 17,
       result(kOpCcbsInterrogate,
              Ie(0x30, Concat({{0x0A, 0x01, 0x00},
                               Ie(0x30, Concat({Ie(0x30, noAddress), Ie(0x30, Concat({noAddress, {0x02, 0x01, 0x04}}))}))}))),
       Concat({Le16(0), S(S(Concat({Le16(4), Le16(0), S({}), S({}), S({}), S({}), S({})})))})},
      {"calls: nothing but the recall mode", 17, result(kOpCcbsInterrogate, Ie(0x30, {0x0A, 0x01, 0x01})),
       Concat({Le16(1), S({})})},
  };
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  // A mask with all sixteen low bits set, so that a missing indication means a decoding problem
  // and not a filtered result.
  Notify(app, 0xFFFF);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RefPtr<FacDescriptor> descriptor(FacDescriptor::CreateOwned(3, row.function, 0x55, app));
    ASSERT_TRUE(descriptor);
    // Exactly the component's octets, on the heap, so a read behind shows.
    std::vector<uint8_t> exact(row.component.begin(), row.component.end());
    // Asks the vector to give up spare capacity, so that the heap block ends with the component
    // and a memory checker can report a read behind it.
    exact.shrink_to_fit();
    descriptor->Complete(line, 0, std::span<const uint8_t>(exact.data(), exact.size()));
    const Capi ind = Next(app);
    ASSERT_EQ(ind.command, 0x8280);
    // The result word is 0 in each row because Complete was given 0: data that cannot be decoded
    // leave fields zero or lists empty but do not turn the result into an error.
    EXPECT_EQ(ind.params, Concat({Le32(1), Le16(3), S(Concat({Le16(row.function), S(Concat({Le16(0), Le32(0x55), row.expected}))}))}));
  }
}

TEST_F(FacilityRequestTest, AnApplicationReleasedWhileItsRequestWaits) {
  Application20* app = Register();
  ASSERT_NE(app, nullptr);
  Notify(app, 0xFFFF);
  Put(app, SsRequest(1, 15, Concat({Le32(1), Le16(1)})));
  const uint8_t id = uint8_t(InvokeIn(SentFrame()).invokeId);
  Put(app, SsRequest(1, 12, Le32(2)));
  // Called to empty the link, so the next look starts from nothing; the frame itself is of no
  // interest.
  SentFrame();
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 2u);
  // The test releases the application itself, so the fixture must forget it first; TearDown would
  // otherwise release it a second time.
  applications_.clear();
  app->CapiRelease();
  app->Release();
  // One answer comes, the other one times out: both find an application
  // that is gone, and nothing is left behind.
  Network(DummyFacility(ElementOf(EncodeCcbsRequestResult(id, 0, 0, 3))));
  Advance(DispatchDSS1::kInvokeSupervisionMs);
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
  EXPECT_EQ(dispatcher->Busy(), 0);
}

// ---------------------------------------------------------------------------
// The invocation table

TEST_F(FacilityRequestTest, TwoInvocationsThreeHundredMillisecondsApart) {
  // The first invocation starts at 0 ms and the second at 300 ms, so they must end at 1,000 and
  // 1,300 ms. The steps of 699 + 1 and 299 + 1 check the millisecond before each limit and the
  // limit itself.
  ASSERT_EQ(dispatcher->CfInterrogateNumbersReq(Descriptor(12)), 0u);
  const SentInvoke first = InvokeIn(SentFrame());
  Advance(300);
  ASSERT_EQ(dispatcher->CcbsDeactivateReq(Descriptor(16), 4), 0u);
  const SentInvoke second = InvokeIn(SentFrame());
  ASSERT_NE(first.invokeId, second.invokeId);
  EXPECT_EQ(dispatcher->Busy(), 2);
  Advance(699);
  EXPECT_TRUE(recorder->outcomes.empty());
  Advance(1);
  ASSERT_EQ(recorder->outcomes.size(), 1u);
  EXPECT_EQ(recorder->outcomes[0].function, 12);
  EXPECT_EQ(recorder->outcomes[0].value, 0x3303u);
  // After the first expiry the timer has to run for the remaining 300 ms of the second entry. A
  // fresh full second would end that one at 2,000 ms.
  EXPECT_TRUE(dispatcher->InvokeTimerRunning()) << "restarted for the second";
  EXPECT_EQ(dispatcher->PendingInvoke(uint16_t(second.invokeId)) != nullptr, true);
  Advance(299);
  EXPECT_EQ(recorder->outcomes.size(), 1u);
  Advance(1);
  ASSERT_EQ(recorder->outcomes.size(), 2u);
  EXPECT_EQ(recorder->outcomes[1].function, 16);
  EXPECT_FALSE(dispatcher->InvokeTimerRunning());
  EXPECT_EQ(dispatcher->Busy(), 0);
}

TEST_F(FacilityRequestTest, AnInvocationMadeWhileOneEndsDoesNotDelayTheOthers) {
  ASSERT_EQ(dispatcher->CfInterrogateNumbersReq(Descriptor(12)), 0u);
  Advance(300);
  ASSERT_EQ(dispatcher->CcbsDeactivateReq(Descriptor(16), 4), 0u);
  // The application asks again as soon as it hears of the first timeout.
  recorder->onOutcome = [this] { dispatcher->CcbsRequestReq(Descriptor(15), 2); };
  // At 1,000 ms the first invocation expires, and the hook registers a third from inside that
  // completion, while the table is still handling the timeout. The new entry is due at 2,000 ms
  // and must not replace the earlier limit of the second one.
  Advance(700);
  ASSERT_EQ(recorder->outcomes.size(), 1u);
  Advance(300);
  ASSERT_EQ(recorder->outcomes.size(), 2u) << "the second still ends at 1,300 ms";
  EXPECT_EQ(recorder->outcomes[1].function, 16);
  // This reaches 1,999 ms; the next step completes the third invocation exactly one second after
  // the hook made it.
  Advance(699);
  EXPECT_EQ(recorder->outcomes.size(), 2u);
  Advance(1);
  ASSERT_EQ(recorder->outcomes.size(), 3u);
  EXPECT_EQ(recorder->outcomes[2].function, 15);
  link->Take();
}

// Setting the counter back gives two requests the same invoke id and so the same table entry. The
// old request must be told of its end, since an answer with that id can from then on only belong
// to the new one.
TEST_F(FacilityRequestTest, AnEntryTakenAgainEndsItsOldInvocation) {
  SetInvokeIdCounter(40);
  ASSERT_EQ(dispatcher->CcbsRequestReq(Descriptor(15), 1), 0u);
  const SentInvoke first = InvokeIn(SentFrame());
  SetInvokeIdCounter(40);
  ASSERT_EQ(dispatcher->CcnrRequestReq(Descriptor(21), 1), 0u);
  const SentInvoke second = InvokeIn(SentFrame());
  ASSERT_EQ(first.invokeId, second.invokeId);
  ASSERT_EQ(recorder->outcomes.size(), 1u) << "the old one ends at once";
  EXPECT_EQ(recorder->outcomes[0].function, 15);
  EXPECT_EQ(recorder->outcomes[0].value, 0x3303u);
  EXPECT_EQ(dispatcher->Busy(), 1) << "its busy count went with it";
  Network(DummyFacility(ElementOf(EncodeCcnrRequestResult(uint16_t(second.invokeId), 0, 0, 3))));
  ASSERT_EQ(recorder->outcomes.size(), 2u);
  EXPECT_EQ(recorder->outcomes[1].function, 21);
  // The network's single answer goes to the CCNR request that holds the entry now; the replaced
  // CCBS request has had its 0x3303 and gets nothing more.
  EXPECT_EQ(recorder->outcomes[1].value, 0u);
  EXPECT_EQ(dispatcher->Busy(), 0);
}

TEST_F(FacilityRequestTest, AnswersInsideACallCompleteTheDispatchersInvocation) {
  ASSERT_EQ(dispatcher->CcbsRequestReq(Descriptor(15), 1), 0u);
  const uint8_t id = uint8_t(InvokeIn(SentFrame()).invokeId);
  // An outgoing call the network answers with a FACILITY of its own.
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  ASSERT_TRUE(call);
  RefPtr<FakePlci> plci = NewPlci(line);
  ConnectRequest request;
  request.service.SetCIP(line->GetBearerVariant(), 1);
  request.numbers.numbers[NumberRecord::kCalledNumber] = X(Digits(0x80, "123"));
  request.SendTo(call.get(), plci.get());
  Settle();
  link->Take();
  // Bit 8 of the reference is the flag that tells which side the call comes from. Messages towards
  // the side that chose the reference carry it set, so the simulated network has to add it.
  const uint8_t ref = uint8_t(call->CallRefKey() | 0x80);
  Network(Msg(ref, 0x02, Ie(0x18, {0x89})));
  // Only infos from here on count, so whatever the call setup and the 0x02 message (CALL
  // PROCEEDING) reported stays out of the comparison.
  const size_t before = plci->log.infos.size();
  const uint16_t busy = dispatcher->Busy();
  // Another id's result completes nothing but is an answer all the same:
  // not reported. An id of 128 is no table's: reported.
  Network(Msg(ref, 0x62, ElementOf(EncodeCcbsRequestResult(uint8_t(id + 1), 0, 0, 3))));
  // The id 128 needs two octets, 00 80, because a lone 80 would read as a negative integer. It
  // lies just above the ids the table can hold, so the component is passed on to the call as
  // information.
  Network(Msg(ref, 0x62, Ie(0x1C, Concat({{0x91}, Ie(0xA2, {0x02, 0x02, 0x00, 0x80})}))));
  EXPECT_TRUE(recorder->outcomes.empty());
  size_t facilities = 0;
  for (size_t i = before; i < plci->log.infos.size(); ++i) facilities += plci->log.infos[i].infoNumber == 0x1C;
  // Two foreign results went in and one Facility info came out, the one for id 128. The result for
  // id + 1 falls in the table's range and is swallowed although no entry waits for it.
  EXPECT_EQ(facilities, 1u);
  // Its own result completes it and is not reported.
  const size_t reported = plci->log.infos.size();
  Network(Msg(ref, 0x62, ElementOf(EncodeCcbsRequestResult(id, 0, 1, 0x21))));
  ASSERT_EQ(recorder->outcomes.size(), 1u);
  EXPECT_EQ(recorder->outcomes[0].value, 0u);
  // Compared with the count taken while the call was up, so that only the invocation's own share
  // is checked, whatever the call itself adds.
  EXPECT_EQ(dispatcher->Busy(), busy - 1);
  for (size_t i = reported; i < plci->log.infos.size(); ++i) EXPECT_NE(plci->log.infos[i].infoNumber, 0x1C);
  // Clears the call before the fixture goes down: a disconnect from our side, then RELEASE (0x4D)
  // and RELEASE COMPLETE (0x5A) delivered from the network.
  AsPlci(plci.get(), [&] {
    CallParams params;
    params.Init();
    call->DisconnectReq({kCodingEtsi, 0}, params);
    params.Free();
  });
  Settle();
  Network(Msg(ref, 0x4D));
  Network(Msg(ref, 0x5A));
  link->Take();
}

TEST_F(FacilityRequestTest, TheTableTakesOnlyInvokesOfKnownOperationsBelow128) {
  // A result as first component, an unknown operation, an id of 200.
  const Frame elements[] = {
      ElementOf(EncodeResultOrErrorFor(kOpCcbsRequest, 3, 0)),
      Ie(0x1C, Concat({{0x91}, Ie(0xA1, {0x02, 0x01, 0x05, 0x02, 0x01, 0x7F})})),
      Ie(0x1C, Concat({{0x91}, Ie(0xA1, {0x02, 0x01, 0xC8, 0x02, 0x01, 0x07})})),
  };
  for (const Frame& element : elements) {
    // Puts the length octet back in front, the reverse of ElementOf, because RegisterInvoke takes
    // the built form.
    const Frame built = Concat({{uint8_t(element.size())}, element});
    RefPtr<FacDescriptor> descriptor(Descriptor(9));
    EXPECT_FALSE(dispatcher->RegisterInvoke(built.data(), descriptor.get()));
    // The one reference left is the test's RefPtr. A refused registration must not keep the
    // descriptor, as no answer or timeout would ever complete it.
    EXPECT_EQ(descriptor->RefCount(), 1) << "released, not kept";
  }
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
  EXPECT_EQ(dispatcher->Busy(), 0);
  // With an empty table there is nothing to supervise, so a refused element must not start the
  // timer either.
  EXPECT_FALSE(dispatcher->InvokeTimerRunning());
}


// ---------------------------------------------------------------------------
// QSIG message waiting: a call of its own instead of the dummy call reference

class QsigMessageWaitingTest : public FacilityRequestTest {
 protected:
  void SetUp() override {
    // Calls the base fixture and passes over FacilityRequestTest::SetUp, which would make a line
    // with the default configuration. Line, dispatcher and link stay null until a test calls
    // MakeQsigLine.
    Dss1Test::SetUp();
    SetInvokeIdCounter(0);
    recorder = new (MORVANE_HERE) OutcomeRecorder();
  }

  void MakeQsigLine(uint32_t standard) {
    // Each call makes a new line and points line, dispatcher and link at it, so a test can go
    // through several QSIG standards. The call reference length of 1 is what the fixed offsets
    // into the SETUP rely on.
    line = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::CRLength, 1), Dword(cfgkey::QSIGStandard, standard)});
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    link = LinkOf(dispatcher);
    link->Up();
    Settle();
    link->Take();
  }

  static MwiArgs Args() {
    MwiArgs args;
    args.basicService = 1;
    args.numberOfMessages = 3;
    // The receiving user is the one whose messages are signalled. The number goes out twice, as
    // served user in the invoke and as called party of the SETUP; the controlling user below
    // likewise becomes the message centre and the calling party.
    args.receivingUserNumber = X(Concat({{0x00}, {'2', '0', '1'}}));
    args.controllingUserNumber = X(Concat({{0x00}, {'9', '9'}}));
    return args;
  }
};

TEST_F(QsigMessageWaitingTest, ActivationSetsUpACallThatCarriesTheInvokeAndReleasesOnceConnected) {
  struct Row {
    uint32_t standard;
    bool activate;
    uint16_t operation;
  };
  // The standard selects the set of operations: with 0 the table indexes are 62 and 63, with 1 and
  // 4 they are 80 and 81.
  const Row rows[] = {{0, true, 62}, {0, false, 63}, {1, true, 80}, {4, false, 81}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.standard) + (row.activate ? " activate" : " deactivate"));
    MakeQsigLine(row.standard);
    const MwiArgs args = Args();
    const uint32_t result = row.activate ? dispatcher->MwiActivateReq(Descriptor(19), args)
                                         : dispatcher->MwiDeactivateReq(Descriptor(20), args);
    EXPECT_EQ(result, 0u);
    Settle();
    std::vector<Frame> sent = link->Take();
    ASSERT_EQ(sent.size(), 1u) << "SETUP, no FACILITY with the dummy call reference";
    const Frame& setup = sent[0];
    ASSERT_GE(setup.size(), 13u);
    EXPECT_EQ(setup[1], 0x01) << "a call reference of its own";
    const uint8_t ref = uint8_t(setup[2] | 0x80);
    // From octet 3 on: message type SETUP, sending complete, the bearer capability, a channel
    // identification and the start of the Facility element. The channel octet 0xAC indicates the D
    // channel and no B channel, so the call carries signalling alone.
    EXPECT_EQ(Frame(setup.begin() + 3, setup.begin() + 13),
              (Frame{0x05, 0xA1, 0x04, 0x02, 0xA8, 0x80, 0x18, 0x01, 0xAC, 0x1C}));
    // Discriminator, reference length, one reference octet and message type make four octets; the
    // information elements begin behind them.
    const uint8_t* elements = setup.data() + 4;
    const uint16_t count = uint16_t(setup.size() - 4);
    ComponentIterator it;
    ComponentIterator::InitOnMessage(&it, elements, count);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(it.componentTag, kTagInvoke);
    EXPECT_EQ(it.operationIndex, int16_t(row.operation));
    const uint8_t id = uint8_t(it.invokeId);
    // The argument: served user, basic service, [1] the message centre and,
    // for activation, [3] the number of messages.
    Frame argument(it.argument, it.componentEnd);
    // The lengths follow from the parts: 5 for the served user, 3 for the service and 6 for the
    // message centre give 14, 0x0E. Activation adds the 3 octets of the message count, which makes
    // 17, 0x11.
    const Frame expected = Concat({{0x30, uint8_t(row.activate ? 0x11 : 0x0E)}, {0x80, 0x03, '2', '0', '1'},
                                   {0x0A, 0x01, 0x01}, {0xA1, 0x04, 0x80, 0x02, '9', '9'},
                                   row.activate ? Frame{0x83, 0x01, 0x03} : Frame{}});
    EXPECT_EQ(argument, expected);
    const uint8_t* calling = FindIE(elements, count, 0x6C);
    const uint8_t* called = FindIE(elements, count, 0x70);
    ASSERT_NE(calling, nullptr);
    ASSERT_NE(called, nullptr);
    // FindIE points at the length octet, so 3 covers the type octet and two digits. The type octet
    // is 0x00 in the arguments and 0x80 here, with the extension bit set to mark it as the last of
    // its group.
    EXPECT_EQ(Frame(calling, calling + 1 + calling[0]), (Frame{3, 0x80, '9', '9'}));
    EXPECT_EQ(Frame(called, called + 1 + called[0]), (Frame{4, 0x80, '2', '0', '1'}));
    // The peer answers in CONNECT; the call acknowledges it and releases.
    const uint16_t index = uint16_t(row.operation);
    // CONNECT (0x07) brings the result along, so this single message both completes the invocation
    // and makes the call clear itself.
    Network(Msg(ref, 0x07, ElementOf(EncodeResultOrErrorFor(index, id, 0))));
    ASSERT_EQ(recorder->outcomes.size(), 1u);
    EXPECT_EQ(recorder->outcomes[0].value, 0u);
    sent = link->Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][3], 0x0F) << "CONNECT ACKNOWLEDGE";
    EXPECT_EQ(sent[1][3], 0x4D) << "RELEASE";
    Network(Msg(ref, 0x5A));
    EXPECT_EQ(dispatcher->CallCount(), 0) << "the call is gone";
    EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
    // Recorder and link have to be empty for the next row, which again expects exactly one outcome
    // and one SETUP.
    recorder->outcomes.clear();
    link->Take();
  }
}

TEST_F(QsigMessageWaitingTest, SilenceEndsTheInvocationAfterASecond) {
  MakeQsigLine(0);
  ASSERT_EQ(dispatcher->MwiActivateReq(Descriptor(19), Args()), 0u);
  Settle();
  const std::vector<Frame> sent = link->Take();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t ref = uint8_t(sent[0][2] | 0x80);
  Advance(DispatchDSS1::kInvokeSupervisionMs);
  ASSERT_EQ(recorder->outcomes.size(), 1u);
  EXPECT_EQ(recorder->outcomes[0].value, 0x3303u);
  // The timeout ended the invocation; the call is a separate matter and is checked to be gone once
  // the network's RELEASE COMPLETE has arrived.
  Network(Msg(ref, 0x5A));
  EXPECT_EQ(dispatcher->CallCount(), 0);
}

TEST_F(QsigMessageWaitingTest, NoCallNoInvocation) {
  MakeQsigLine(0);
  ASSERT_EQ(dispatcher->FlagMask(), 0x81);
  // Every call-reference value taken.
  std::vector<RefPtr<ExternalDSS1>> calls;
  // Keeps each call in the vector so that its reference stays taken, until CreateCallRef has none
  // left to give.
  for (;;) {
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    if (!call) break;
    calls.push_back(call);
  }
  // Guards against a loop that stopped at once for some other reason. A one-octet reference leaves
  // seven bits for the value beside the flag, so well over 100 calls must have fitted.
  ASSERT_GT(calls.size(), 100u);
  RefPtr<FacDescriptor> descriptor(Descriptor(19));
  // Without a free reference there can be no call to carry the invoke, and the request fails
  // straight away with 0x300E. The error is returned to the caller, with no entry made and no
  // SETUP sent.
  EXPECT_EQ(dispatcher->MwiActivateReq(descriptor.get(), Args()), 0x300Eu);
  EXPECT_EQ(descriptor->RefCount(), 1) << "released: no answer will come";
  EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
  Settle();
  EXPECT_TRUE(link->Take().empty());
  for (RefPtr<ExternalDSS1>& call : calls) call->RunEvent(13, 0);
  calls.clear();
  Settle();
}

}  // namespace
}  // namespace morvane::testing
