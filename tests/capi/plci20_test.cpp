// ctest-labels: capi mainroad
// PLCI20: every transition of its state word as a table (the state it comes
// from, the event, the messages it queues, what it asks of its call, the
// state it is left in), the refusals of CONNECT_REQ, the outcome of an
// offered call that another application takes, and what happens after
// DISCONNECT_IND.
#include "morvane/capi/plci20.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/capi/capicheck.h"
#include "tests/capi/plci20_env.h"

namespace morvane {
namespace {

using namespace capitest;

// Both markers are negative so that they cannot equal a state, which the table numbers from 1 to
// 11. kAnyInfo has the same value as kReleased, but the two never meet: one is compared with
// Queued::info, the other with Transition::stateAfter.
constexpr int kReleased = -1;   // the PLCI has left its application
constexpr int kNoPlci = -2;     // none was made
constexpr int kAnyInfo = -1;

// One message a row expects in the application's queue. The order in Transition::queued matters,
// since the test compares the entries one by one with what it fetched.
struct Queued {
  uint16_t command;
  int info;  // the confirmation's Info (u16 at offset 12), kAnyInfo unchecked
};

// The helpers bring an application and a PLCI to a known starting point and drain the queue on the
// way, so that a case then sees only the messages it caused itself.
class Plci20Test : public ConnectionTest {
 protected:
  // One application per case, listening for every call, optionally with
  // early B3 (info-mask bit 9).
  Application20* NewApp(bool earlyB3 = false) {
    Application20* app = Register(4, 7, 512);
    // 0x200 is 1 << 9, the early B3 bit. It changes what a disconnect report without its end does:
    // with the bit the PLCI keeps its state, without it DISCONNECT_IND goes out at once.
    EXPECT_EQ(Put(app, ListenReq(app->ApplId(), 1, earlyB3 ? 0x200u : 0u, 0x1FFF03FF)), 0);
    // Whatever the listen queued is thrown away here, so the first message a case fetches belongs
    // to its own request or event.
    FetchAll(app);
    return app;
  }

  // CONNECT_REQ on controller 1 with a signalled call: the PLCI (state 1).
  PLCI20* Outgoing(Application20* app, const Bytes& bProtocol = Empty(), const Bytes& info = Empty()) {
    EXPECT_EQ(Put(app, ConnectReq(app->ApplId(), 7, 1, bProtocol, info)), 0);
    // This takes the whole queue, so anything that follows the confirmation is lost. A case that
    // cares about the messages behind CONNECT_CONF has to put its CONNECT_REQ itself, as
    // ChannelOnlyCallsConnectOrFailRightAfterTheConfirmation does.
    const std::vector<Fetched> all = FetchAll(app);
    if (all.empty() || all[0].Command() != kConnectConf) return nullptr;
    // The PLCI is looked up by the address the confirmation carries, the same way an application
    // would learn of it.
    return Plci(app, all[0].Address());
  }

  // A call offered to the application: the PLCI (state 2).
  PLCI20* Incoming(Application20* app, RecordingCall** callOut) {
    *callOut = NewCall();
    // The call is stored through callOut before the offer is made, so the caller has it even when
    // the offer yields no PLCI.
    return Offer(app, *callOut);
  }

  // The cast gives null both when the PLCI has no call and when its call is not a RecordingCall,
  // so callers check the result before they use the log.
  static RecordingCall* CallOf(PLCI20* plci) { return dynamic_cast<RecordingCall*>(plci->GetCallRef()); }
  // An outgoing PLCI of a new application that listens for `infoMask`, and
  // its call; the call is null when the listen or the PLCI failed.
  struct Listening {
    Application20* app = nullptr;
    PLCI20* plci = nullptr;
    RecordingCall* call = nullptr;
  };
  // Failure is reported through null members rather than an assertion, because the fatal
  // assertions of gtest only work in functions that return void. Checking `call` is enough: it is
  // set last, and only if everything before it worked.
  Listening OutgoingListening(uint32_t infoMask) {
    Listening l;
    l.app = Register(4, 7, 512);
    if (Put(l.app, ListenReq(l.app->ApplId(), 1, infoMask, 0x1FFF03FF)) != 0) return l;
    FetchAll(l.app);
    l.plci = Outgoing(l.app);
    if (l.plci) l.call = CallOf(l.plci);
    return l;
  }
};

// ---------------------------------------------------------------------------
// The transition table

enum From { kFrom1, kFrom2, kFrom4, kFrom5, kFrom7, kFrom9, kFrom11 };

// What an event may act on. The pointers own nothing; the test holds a reference to the PLCI while
// the event runs and while its results are checked.
struct World {
  Application20* app;
  PLCI20* plci;
  RecordingCall* call;
  Plci20Test* test;
};

// One row of the table. `queued` and `callLog` list only what the event itself causes, because the
// test empties the queue and the log after it has set up the `from` state. An empty list is an
// expectation too: nothing may be queued, or nothing asked of the call.
struct Transition {
  const char* name;
  From from;
  bool earlyB3;
  std::function<void(World&)> event;
  std::vector<Queued> queued;
  std::vector<std::string> callLog;
  int stateAfter;
};

// The address is read when the event runs. The table is built once, before any PLCI exists, so a
// row cannot contain the address itself.
uint32_t Address(const World& w) { return w.plci->Address(); }

// The events capture nothing and get their objects through World, so one static table serves every
// row with a fresh application and call. To cover a new transition, add a row; a new starting
// state also needs a From value and its set-up in the test's switch.
const std::vector<Transition>& Transitions() {
  static const std::vector<Transition> table = {
      // Offered call (state 2).
      {"2: CONNECT_RESP accept", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 0)); }, {}, {"AcceptCall"}, 4},
      {"2: CONNECT_RESP reject with a cause", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 0x34A9)); }, {}, {"RejectCall 34A9"}, 9},
      {"2: CONNECT_RESP reject 3 by the table", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 3)); }, {}, {"RejectCall 3491"}, 9},
      {"2: CONNECT_RESP reject 9 clears normally", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 9)); }, {}, {"RejectCall 3490"}, 9},
      {"2: CONNECT_RESP ignore", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 1)); }, {}, {"IgnoreCall 0000"}, 9},
      {"2: CONNECT_RESP without its structs", kFrom2, false,
       [](World& w) {
         // The message ends behind the Reject word. That word is 0, which would accept the call if
         // it counted alone, yet the missing structs win: the call is ignored with 0x2007 and the
         // PLCI goes to state 9.
         Put(w.app, CapiMsg(w.app->ApplId(), kConnectResp, 3, Join({Le32(Address(w)), Le16(0)})));
       },
       {}, {"IgnoreCall 2007"}, 9},
      {"2: CONNECT_RESP accept with a B3 protocol nobody offers", kFrom2, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 0, BProtocolStruct(1, 1, 9))); }, {},
       {"IgnoreCall 3003"}, 9},
      {"2: application released", kFrom2, false, [](World& w) { w.plci->AppReleased(); }, {}, {"IgnoreCall 2007"},
       9},
      {"2: ALERT_REQ", kFrom2, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kAlertReq, 4, Address(w))); },
       {{kAlertConf, 0}}, {"AlertReq"}, 2},
      {"2: the call is taken by another application", kFrom2, false,
       [](World& w) { w.call->EndForAll(0x3304); }, {{kDisconnectInd, 0x3304}}, {}, 11},

      // Outgoing call (state 1).
      {"1: ALERT_REQ is refused", kFrom1, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kAlertReq, 4, Address(w))); },
       {{kAlertConf, 0x2001}}, {}, 1},
      {"1: connected", kFrom1, false, [](World& w) { w.call->Connected(); }, {{kConnectActiveInd, kAnyInfo}}, {}, 7},
      {"1: DISCONNECT_REQ", kFrom1, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, Address(w))); },
       {{kDisconnectConf, 0}}, {"DisconnectReq 3490"}, 9},
      {"1: DISCONNECT_REQ with broken Additional Info", kFrom1, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, Address(w), S({5, 1}))); },
       {{kDisconnectConf, 0x2007}}, {}, 1},
      {"1: application released", kFrom1, false, [](World& w) { w.plci->AppReleased(); }, {},
       {"DisconnectReq 3490"}, 9},
      {"1: the call fails", kFrom1, false, [](World& w) { w.call->Disconnected(0x34A2); },
       {{kDisconnectInd, 0x34A2}}, {}, 11},
      {"1: a disconnect report without its end keeps the call with early B3", kFrom1, true,
       [](World& w) { w.call->Disconnected(0x349F, 0); }, {}, {}, 1},
      {"1: without early B3 the same report ends it", kFrom1, false,
       [](World& w) { w.call->Disconnected(0x349F, 0); }, {{kDisconnectInd, 0x349F}}, {}, 11},
      {"1: INFO_REQ", kFrom1, false,
       [](World& w) {
         // The called party number comes first, here the type byte 0x80 and the digit 5, followed
         // by an empty Additional Info. This is how further digits follow a CONNECT_REQ, so the
         // state stays 1.
         Put(w.app, CapiMsg(w.app->ApplId(), kInfoReq, 6, Join({Le32(Address(w)), S({0x80, '5'}), Empty()})));
       },
       {{kInfoConf, 0}}, {"InfoReq"}, 1},
      {"1: CONNECT_RESP is dropped", kFrom1, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 0)); }, {}, {}, 1},
      {"1: DISCONNECT_RESP before DISCONNECT_IND is dropped", kFrom1, false,
       [](World& w) { Put(w.app, AddressOnly(w.app->ApplId(), kDisconnectResp, 8, Address(w))); }, {}, {}, 1},
      {"1: CONNECT_B3_REQ without early B3", kFrom1, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kConnectB3Req, 9, Address(w))); },
       {{kConnectB3Conf, 0x2001}}, {}, 1},

      // Accepted (state 4).
      {"4: connected", kFrom4, false, [](World& w) { w.call->Connected(); }, {{kConnectActiveInd, kAnyInfo}}, {}, 7},
      {"4: application released", kFrom4, false, [](World& w) { w.plci->AppReleased(); }, {},
       {"DisconnectReq 3490"}, 9},
      {"4: CONNECT_RESP again is dropped", kFrom4, false,
       [](World& w) { Put(w.app, ConnectResp(w.app->ApplId(), 3, Address(w), 0)); }, {}, {}, 4},

      // Resume requested (state 5).
      {"5: the resume fails", kFrom5, false, [](World& w) { w.call->EndForAll(0x34A2); },
       {{kFacilityInd, kAnyInfo}, {kDisconnectInd, 0x34A2}}, {}, 11},

      // Connected (state 7).
      {"7: a disconnect report without its end keeps the call with early B3", kFrom7, true,
       [](World& w) { w.call->Disconnected(0x349F, 0); }, {}, {}, 7},
      {"7: cleared by the network", kFrom7, false, [](World& w) { w.call->Disconnected(0x3490); },
       {{kDisconnectInd, 0x3490}}, {}, 11},
      {"7: DISCONNECT_REQ", kFrom7, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, Address(w))); },
       {{kDisconnectConf, 0}}, {"DisconnectReq 3490"}, 9},
      {"7: SELECT_B_PROTOCOL_REQ without a channel", kFrom7, false,
       [](World& w) {
         // A missing channel gives 0x2001 for this request but 0x2004 for CONNECT_B3_REQ in the
         // rows below. The two refusals have separate codes, and neither moves the PLCI out of
         // state 7.
         Put(w.app, AddressAndStruct(w.app->ApplId(), kSelectBProtocolReq, 4, Address(w), BProtocolStruct(1, 1, 0)));
       },
       {{kSelectBProtocolConf, 0x2001}}, {}, 7},
      {"7: CONNECT_B3_REQ with a broken NCPI", kFrom7, false,
       [](World& w) { Put(w.app, CapiMsg(w.app->ApplId(), kConnectB3Req, 9, Join({Le32(Address(w)), Bytes{9}}))); },
       {{kConnectB3Conf, 0x3008}}, {}, 7},
      {"7: CONNECT_B3_REQ without a channel", kFrom7, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kConnectB3Req, 9, Address(w))); },
       {{kConnectB3Conf, 0x2004}}, {}, 7},

      // Clearing (state 9).
      {"9: the call is down", kFrom9, false, [](World& w) { w.call->Disconnected(0x3490); },
       {{kDisconnectInd, 0x3490}}, {}, 11},
      {"9: INFO_REQ is refused", kFrom9, false,
       [](World& w) { Put(w.app, CapiMsg(w.app->ApplId(), kInfoReq, 6, Join({Le32(Address(w)), Empty(), Empty()}))); },
       {{kInfoConf, 0x2001}}, {}, 9},
      {"9: DISCONNECT_REQ again is refused", kFrom9, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, Address(w))); },
       {{kDisconnectConf, 0x2001}}, {}, 9},

      // DISCONNECT_IND sent (state 11).
      {"11: DISCONNECT_RESP releases the PLCI", kFrom11, false,
       [](World& w) { Put(w.app, AddressOnly(w.app->ApplId(), kDisconnectResp, 8, Address(w))); }, {},
       {"ReleaseCall"}, kReleased},
      {"11: a late report queues nothing", kFrom11, false,
       [](World& w) {
         // The cast selects the overload that takes a pointer to an element, as opposed to the one
         // that takes an XString.
         w.call->InfoInd(kCodingEtsi, 0, 0x28, static_cast<const uint8_t*>(nullptr));
         // The set-up of state 11 has already reported this call down once, so this is a second
         // report. It must not produce a second DISCONNECT_IND.
         w.call->Disconnected(0x3490);
         // This one is handed to the PLCI directly and not by way of the call.
         w.plci->InfoNumberInd(0, 0x1E);
       },
       {}, {}, 11},
      {"11: a request crossing the DISCONNECT_IND is still confirmed", kFrom11, false,
       [](World& w) { Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, Address(w))); },
       {{kDisconnectConf, 0x2001}}, {}, 11},
      {"11: application released", kFrom11, false, [](World& w) { w.plci->AppReleased(); }, {}, {"ReleaseCall"},
       kReleased},
  };
  return table;
}

// Each row runs in the same steps: reach the starting state, empty the queue and the call's log,
// fire the event, let the worker finish, then compare the messages, the requests made of the call
// and the state. The set-up relies on transitions that are rows themselves, so a fault in one of
// those also shows up in the rows that start behind it.
TEST_F(Plci20Test, EveryTransitionOfTheStateWord) {
  for (const Transition& t : Transitions()) {
    SCOPED_TRACE(t.name);
    // Every row gets an application of its own, so the queue and the connections left by one row
    // cannot be mistaken for the results of the next.
    World w{NewApp(t.earlyB3), nullptr, nullptr, this};
    switch (t.from) {
      case kFrom2:
        w.plci = Incoming(w.app, &w.call);
        break;
      case kFrom4:
        w.plci = Incoming(w.app, &w.call);
        // Reject 0 accepts the call and moves the PLCI from state 2 to 4. The resulting AcceptCall
        // entry is wiped from the log before the event runs.
        Put(w.app, ConnectResp(w.app->ApplId(), 3, w.plci->Address(), 0));
        break;
      case kFrom5: {
        w.call = NewCall();
        // FACILITY_REQ for controller 1 with selector 3, supplementary services, and function 5,
        // Resume. A PLCI made from it starts in state 5.
        const Bytes facility = CapiMsg(w.app->ApplId(), kFacilityReq, 2,
                                       Join({Le32(1), Le16(3), S(Join({Le16(5), S({4, 1, 2, 3})}))}));
        ContextFrame frame;
        // CreateFacilityCall has no parameter for the application, so the application is pushed as
        // the current context around the call. The pop has to follow in this block, because the
        // frame is a local variable of it.
        PushContextApplication(&frame, w.app);
        w.plci = PLCI20::CreateFacilityCall(line1, w.call, 0, CapiMessage{facility});
        PopContext(&frame);
        break;
      }
      // States 1, 7, 9 and 11 all begin as an outgoing call in state 1. At most one further step
      // follows: Connected leads to 7, DISCONNECT_REQ to 9 and a disconnect report to 11.
      default:
        w.plci = Outgoing(w.app);
        w.call = w.plci ? CallOf(w.plci) : nullptr;
        // Leaving the switch here avoids using a null pointer; the assertions behind the switch
        // then report the failed set-up under the row's name.
        if (!w.plci || !w.call) break;
        if (t.from == kFrom7) w.call->Connected();
        if (t.from == kFrom9) Put(w.app, AddressAndStruct(w.app->ApplId(), kDisconnectReq, 5, w.plci->Address()));
        if (t.from == kFrom11) w.call->Disconnected(0x3490);
        break;
    }
    ASSERT_NE(w.plci, nullptr);
    ASSERT_NE(w.call, nullptr);
    // Some events make the application let go of the PLCI. This reference keeps the object alive
    // until the row is checked, and the address is copied so that the lookup afterwards does not
    // depend on the PLCI.
    RefPtr<PLCI20> hold(w.plci);
    const uint32_t address = w.plci->Address();
    // Removes what the set-up queued, such as the CONNECT_IND of an offered call or the
    // DISCONNECT_CONF on the way to state 9. The log is cleared next for the same reason.
    FetchAll(w.app);
    w.call->log.clear();

    t.event(w);
    // Work the event left to the worker has to be done before the queue is read, or a late message
    // would be missed here.
    RunWorkerUntilIdle();

    std::vector<Queued> queued;
    for (const Fetched& f : FetchAll(w.app)) {
      // The high byte of a command is its subcommand, and 0x81 marks a confirmation:
      // DISCONNECT_CONF is 0x8104, and 0x8104 >> 8 is 0x81.
      const bool isConf = (f.Command() >> 8) == 0x81;
      const bool isDisconnect = f.Command() == kDisconnectInd;
      // Offset 12 lies behind the 8-byte header and the 4-byte address. Confirmations have their
      // Info there and DISCONNECT_IND its reason; other indications have something else at that
      // place, for example the selector in FACILITY_IND, so they are recorded as kAnyInfo.
      queued.push_back({f.Command(), isConf || isDisconnect ? int(f.Word(12)) : kAnyInfo});
    }
    // The count must match before the loop indexes t.queued by the position in the fetched list.
    // As a fatal assertion it also ends the whole test, so the rows behind a failing one do not
    // run.
    ASSERT_EQ(queued.size(), t.queued.size());
    for (size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i].command, t.queued[i].command) << i;
      if (t.queued[i].info != kAnyInfo) {
        EXPECT_EQ(queued[i].info, t.queued[i].info) << i;
      }
    }
    EXPECT_EQ(w.call->log, t.callLog);
    if (t.stateAfter == kReleased) {
      // A released PLCI is judged by its absence: its old address must no longer lead to a
      // connection of the application.
      EXPECT_EQ(w.app->FindConnection(address), nullptr);
    } else {
      EXPECT_EQ(w.plci->State(), t.stateAfter);
      // Comparing pointers shows that the address still leads to this very PLCI, also in state 11,
      // where it stays with the application until DISCONNECT_RESP.
      EXPECT_EQ(w.app->FindConnection(address), w.plci);
    }
  }
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(Plci20Test, ConnectReqPlacesTheCallAfterItsConfirmation) {
  Application20* app = NewApp();
  ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 7, 1, Empty(), Empty())), 0);
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Command(), kConnectConf);
  // The confirmation repeats the message number of the request, which is how an application
  // matches the two.
  EXPECT_EQ(all[0].Number(), 7);
  EXPECT_EQ(all[0].Word(12), 0);
  // Controller 1 with PLCI number 1 in bits 8-15.
  EXPECT_EQ(all[0].Address() & 0xFF, 1u);
  EXPECT_NE(all[0].Address() & 0xFF00, 0u);
  ASSERT_EQ(MadeCalls().size(), 1u);
  // The log must hold exactly this one entry: the call is asked to connect once, and nothing else
  // is asked of it.
  EXPECT_EQ(MadeCalls()[0]->log, std::vector<std::string>{"ConnectReq"});
  PLCI20* plci = Plci(app, all[0].Address());
  ASSERT_NE(plci, nullptr);
  EXPECT_EQ(plci->State(), PLCI20::kOutgoing);
  // The link runs both ways: the PLCI refers to the call, and the call has to know the PLCI so
  // that its reports arrive there.
  EXPECT_EQ(MadeCalls()[0]->BoundPlci(), plci);
  // The request asked for no special side: the caller is the DTE.
  EXPECT_EQ(plci->Dte(), 1);
}

TEST_F(Plci20Test, ConnectReqThatMakesNoPlciNeverAnswersSuccess) {
  // `calls` says whether the line is willing to make a call. In the rows where it is true, the
  // refusal therefore does not come from makeCalls_; in the others, lineInfo is the reason the
  // line gives.
  struct Case {
    const char* name;
    Bytes message;
    bool calls;
    uint16_t info;
    uint16_t lineInfo = 0;  // what the line answers when it makes no call
  };
  Application20* app = NewApp();
  const uint16_t id = app->ApplId();
  const Case cases[] = {
      {"no such controller", ConnectReq(id, 1, 5, Empty(), Empty()), true, 0x2002},
      {"CIP 10", ConnectReq(id, 1, 1, Empty(), Empty(), 10), true, 0x300A},
      {"cut short", CapiMsg(id, kConnectReq, 1, Join({Le32(1), Le16(16), Empty()})), true, 0x2007},
      {"a B protocol the checker refuses", ConnectReq(id, 1, 1, BProtocolStruct(0, 1, 4), Empty()), true, 0x3006},
      {"a channel the line does not have", ConnectReq(id, 1, 1, Empty(), AdditionalInfo(AllocatedChannelInfo(30))),
       true, 0x2007},
      {"an unknown B channel operation", ConnectReq(id, 1, 1, Empty(), AdditionalInfo(Le16(7))), true, 0x2007},
      // The line's own Info is the answer.
      {"the line knows no such link", ConnectReq(id, 1, 1, Empty(), Empty()), false, 0x3307, 0x3307},
      // A line that makes no call and names no reason: an error, not 0.
      {"no call and no reason from the line", ConnectReq(id, 1, 1, Empty(), Empty()), false, 0x1008, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set anew for every row, since they stay in the fixture and would otherwise
    // carry over from the row before.
    makeCalls_ = c.calls;
    lineInfo_ = c.lineInfo;
    const uint32_t connections = app->ConnectionCount();
    // Even a message that is cut short is taken with 0. The refusal reaches the application only
    // as the Info of CONNECT_CONF, not as the result of Put.
    ASSERT_EQ(Put(app, c.message), 0);
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Command(), kConnectConf);
    EXPECT_EQ(all[0].Word(12), c.info);
    // This repeats the rule of the test independently of the table: if a row were given 0 as its
    // expected Info by mistake, it would still fail here. An application that saw 0 would wait for
    // a call that does not exist.
    EXPECT_NE(all[0].Word(12), 0);
    // A PLCI that was created before the refusal was found must be gone again, so the count is
    // compared with its value before the request.
    EXPECT_EQ(app->ConnectionCount(), connections);
  }
  makeCalls_ = true;
  lineInfo_ = 0;
}

TEST_F(Plci20Test, ConnectConfCarriesTheInfoOfTheLineThatMadeNoCall) {
  // The line's reason must arrive unchanged: 0x3306 from the line is 0x3306 in the confirmation.
  // Only a reason of 0 is replaced, by 0x1008, as the last row of the previous test shows.
  struct Case {
    const char* name;
    uint16_t lineInfo;
  };
  const Case cases[] = {
      {"no data link could be made", 0x3306},
      {"no data link of that id", 0x3307},
      {"the exclusive TEI link exists already", 0x3308},
      {"layer 1 not usable", 0x3301},
  };
  Application20* app = NewApp();
  makeCalls_ = false;
  uint16_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lineInfo_ = c.lineInfo;
    ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), number++, 1, Empty(), Empty())), 0);
    const std::vector<Fetched> all = FetchAll(app);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Command(), kConnectConf);
    // A PLCI would have its number in bits 8-15, as in 0x0101. A plain 1 names the controller
    // alone.
    EXPECT_EQ(all[0].Address(), 1u) << "the request's controller, no PLCI";
    EXPECT_EQ(all[0].Word(12), c.lineInfo);
    EXPECT_EQ(app->ConnectionCount(), 0u);
  }
  makeCalls_ = true;
  lineInfo_ = 0;
}

// A cleared call leaves every line interconnection it is part of: each side
// is told with reason 0x3800 (function 2 of selector 5) before the call's
// DISCONNECT_IND, and the connections of the others stay.
TEST_F(Plci20Test, ClearedCallLeavesItsInterconnections) {
  Application20* app = NewApp();
  PLCI20* a = Outgoing(app);
  PLCI20* b = Outgoing(app);
  PLCI20* c = Outgoing(app);
  ASSERT_TRUE(a && b && c);
  PlciAddress* A = a->GetPlciAddress();
  PlciAddress* B = b->GetPlciAddress();
  PlciAddress* C = c->GetPlciAddress();
  // An interconnection is kept per direction, so a pair takes two calls. Each new direction queues
  // one FACILITY_IND, which makes six messages for the three pairs below.
  const auto pair = [&](PlciAddress* x, PlciAddress* y) {
    app->AddInterconnection(x, y);
    app->AddInterconnection(y, x);
  };
  pair(A, B);
  pair(A, C);
  pair(B, C);
  std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 6u);
  // The first message goes to a and names b: selector 5, then a struct of function 1 and a nested
  // struct with the partner's address.
  EXPECT_EQ(all[0].Params(), Join({Le32(a->Address()), Le16(5), S(Join({Le16(1), S(Le32(b->Address()))}))}));
  app->AddInterconnection(A, B);
  EXPECT_TRUE(FetchAll(app).empty()) << "a pair already connected is told once";

  RefPtr<PLCI20> hold(a);
  CallOf(a)->Disconnected(0x3490);
  all = FetchAll(app);
  // Builds the notice that `at` receives about losing `other`. The innermost struct holds the
  // partner's address and the reason, 4 + 2 = 6 bytes.
  const auto removed = [](PLCI20* at, PLCI20* other) {
    return Join({Le32(at->Address()), Le16(5), S(Join({Le16(2), S(Join({Le32(other->Address()), Le16(0x3800)}))}))});
  };
  // Clearing a ends two interconnections with two sides each, which gives four notices, and
  // DISCONNECT_IND makes five. The checks below also fix the order: partner by partner as they
  // were connected, with a told before the partner.
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].Command(), kFacilityInd) << i;
  EXPECT_EQ(all[0].Params(), removed(a, b));
  EXPECT_EQ(all[1].Params(), removed(b, a));
  EXPECT_EQ(all[2].Params(), removed(a, c));
  EXPECT_EQ(all[3].Params(), removed(c, a));
  EXPECT_EQ(all[4].Command(), kDisconnectInd);
  EXPECT_EQ(all[4].Address(), a->Address());
  // Both directions have to go. A leftover entry from B to A would still name a call that has been
  // cleared.
  EXPECT_EQ(app->InterconnectionCount(A), 0u);
  EXPECT_FALSE(app->Interconnected(B, A));
  EXPECT_TRUE(app->Interconnected(B, C)) << "the other pair stays";
  EXPECT_TRUE(app->Interconnected(C, B));
}

// The line may report the release of a call more than once: DISCONNECT_IND
// goes once, with the reason of the first report.
TEST_F(Plci20Test, AReleaseReportedAgainKeepsTheFirstReason) {
  Application20* app = NewApp();
  PLCI20* plci = Outgoing(app);
  ASSERT_NE(plci, nullptr);
  RefPtr<PLCI20> hold(plci);
  RecordingCall* call = CallOf(plci);
  ASSERT_NE(call, nullptr);
  call->Disconnected(0x3490);
  call->Disconnected(0x349F);
  // The 0 marks a report without the end of the call. Without early B3 such a report would end a
  // live call too, so it is tried here as one more way to send DISCONNECT_IND twice.
  call->Disconnected(0x34A2, 0);
  RunWorkerUntilIdle();
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(Commands(all), std::vector<uint16_t>{kDisconnectInd});
  EXPECT_EQ(all[0].Word(12), 0x3490);
  // The PLCI's own reason must also stay at the first value, not only the one already sent to the
  // application.
  EXPECT_EQ(plci->Reason(), 0x3490);
  EXPECT_EQ(plci->State(), PLCI20::kFinal);
}

TEST_F(Plci20Test, ChannelOnlyCallsConnectOrFailRightAfterTheConfirmation) {
  Application20* app = NewApp();
  // An empty channel mask: a virtual channel of the line, connected at once.
  ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 1, 1, BProtocolStruct(0, 1, 0), AdditionalInfo(VirtualChannelInfo()))),
            0);
  // The connection may be completed by the worker, so it runs before the queue is read. The order
  // is fixed: CONNECT_ACTIVE_IND may not overtake the confirmation that tells the application the
  // address.
  RunWorkerUntilIdle();
  std::vector<Fetched> all = FetchAll(app);
  EXPECT_EQ(Commands(all), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
  PLCI20* plci = Plci(app, all[0].Address());
  ASSERT_NE(plci, nullptr);
  EXPECT_EQ(plci->State(), PLCI20::kConnected);
  EXPECT_NE(plci->GetChannel(0), nullptr);
  EXPECT_NE(plci->B3Link(), nullptr);
  // Channel 0: the D channel, which this line does not have.
  ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 2, 1, Empty(), AdditionalInfo(AllocatedChannelInfo(0)))), 0);
  all = FetchAll(app);
  ASSERT_EQ(Commands(all), (std::vector<uint16_t>{kConnectConf, kDisconnectInd}));
  // The request succeeds with Info 0 and the PLCI exists; the missing channel is reported
  // afterwards as reason 0x34A2 of DISCONNECT_IND. A channel the line lacks is handled differently
  // for number 30, which CONNECT_CONF itself refuses with 0x2007.
  EXPECT_EQ(all[0].Word(12), 0);
  EXPECT_EQ(all[1].Word(12), 0x34A2);
  // A coding error only in Additional Info still places the call.
  const Bytes broken = S(Join({S(VirtualChannelInfo()), Bytes{9}}));
  ASSERT_EQ(Put(app, ConnectReq(app->ApplId(), 3, 1, Empty(), broken)), 0);
  all = FetchAll(app);
  EXPECT_EQ(Commands(all), (std::vector<uint16_t>{kConnectConf, kConnectActiveInd}));
}

TEST_F(Plci20Test, OfferedCallSecondApplicationLosesItWith3304) {
  Application20* first = NewApp();
  Application20* second = NewApp();
  RecordingCall* call = NewCall();
  ServiceRecord service;
  service.Init(0);
  service.cip = 16;
  NumberRecord numbers;
  numbers.Init(0);
  // The literal is split because a hex escape takes every hex digit that follows it: "\x8042"
  // would be read as one character. The length of 3 covers the type byte and the two digits.
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes("\x80" "42", 3);
  CallParams params;
  params.Init();
  PLCI* a = first->ConnectInd(line1, call, &service, &numbers, &params);
  PLCI* b = second->ConnectInd(line1, call, &service, &numbers, &params);
  // The records belong to the caller and are freed while both offers are still open, so the PLCIs
  // have to do without them from here on.
  service.Free();
  numbers.Free();
  params.Free();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // One call, one PLCI number shared by both offers.
  EXPECT_EQ(a->Address(), b->Address());
  const std::vector<Fetched> offeredA = FetchAll(first);
  ASSERT_EQ(offeredA.size(), 1u);
  EXPECT_EQ(offeredA[0].Command(), kConnectInd);
  // Removes the second application's own CONNECT_IND, so that the next fetch shows only what the
  // loss of the call queued.
  FetchAll(second);

  ASSERT_EQ(Put(first, ConnectResp(first->ApplId(), 3, a->Address(), 0)), 0);
  // An offered call can have several PLCIs waiting. Accepting decides which one it is bound to,
  // and that one gets the later reports.
  EXPECT_EQ(call->BoundPlci(), a);
  const std::vector<Fetched> lost = FetchAll(second);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].Command(), kDisconnectInd);
  EXPECT_EQ(lost[0].Word(12), 0x3304);
  // The loser answers and is gone; the winner keeps the call.
  ASSERT_EQ(Put(second, AddressOnly(second->ApplId(), kDisconnectResp, 4, lost[0].Address())), 0);
  // The loser's DISCONNECT_RESP releases only its own PLCI, although the winner's has the same
  // address. The Connected report below must still reach the first application.
  EXPECT_EQ(second->ConnectionCount(), 0u);
  call->Connected();
  EXPECT_EQ(Commands(FetchAll(first)), std::vector<uint16_t>{kConnectActiveInd});
  // ConnectInd returns the base type PLCI, so the cast is needed to read the state.
  EXPECT_EQ(dynamic_cast<PLCI20*>(a)->State(), PLCI20::kConnected);
}

TEST_F(Plci20Test, ConnectIndCarriesTheCallsDescription) {
  Application20* app = NewApp();
  RecordingCall* call = NewCall();
  ServiceRecord service;
  service.Init(0);
  ASSERT_EQ(service.SetCIP(line1->GetBearerVariant(), 1), 0);  // speech
  // Kept for the comparison at the end, because service is freed before the message is checked.
  const XString bc = service.bc;
  NumberRecord numbers;
  numbers.Init(0);
  numbers.numbers[NumberRecord::kCalledNumber] = XString::FromBytes("\x80" "42", 3);
  numbers.numbers[NumberRecord::kCallingNumber] = XString::FromBytes("\x01\x80" "99", 4);
  CallParams params;
  params.Init();
  // This flag has to show up as the last part of Additional Info, the S(Le16(1)) in the expected
  // bytes.
  params.sendingComplete = 1;
  ASSERT_NE(app->ConnectInd(line1, call, &service, &numbers, &params), nullptr);
  service.Free();
  numbers.Free();
  params.Free();
  const std::vector<Fetched> all = FetchAll(app);
  ASSERT_EQ(all.size(), 1u);
  // If SetCIP had left the bearer capability empty, the expected message would contain an empty
  // struct there and the comparison would prove nothing about it.
  ASSERT_FALSE(bc.IsEmpty());
  // The whole parameter part in order: address, CIP 1, called and calling number, the two
  // subaddresses, bearer capability, LLC, HLC, Additional Info, and an empty second calling
  // number. A struct in the wrong place fails even if its contents are right.
  const Bytes expected = Join({Le32(all[0].Address()), Le16(1), S({0x80, '4', '2'}), S({0x01, 0x80, '9', '9'}),
                               Empty(), Empty(), S(Bytes(bc.Data(), bc.Data() + bc.Length())), Empty(), Empty(),
                               S(Join({S(Le16(0)), Empty(), Empty(), Empty(), S(Le16(1))})), Empty()});
  EXPECT_EQ(all[0].Params(), expected);
}

// The contents of the n-th struct (short form) of a list at `offset` of a
// message; a struct that is not there whole reads as {0xEE}.
Bytes StructAt(const Fetched& f, size_t offset, uint16_t n) {
  const uint8_t* end = f.bytes.data() + f.bytes.size();
  // An offset behind the end of the message gives null and is reported as a missing struct, so a
  // message that is too short fails the comparison without being read past its end.
  const uint8_t* at = offset < f.bytes.size() ? NthStruct(f.bytes.data() + offset, n, end) : nullptr;
  // A length byte of 3 needs four bytes up to the end, its own included. 0xFF would announce the
  // long form, which is not read here. The result {0xEE} differs from that of an empty struct,
  // which is {}, so an absent struct cannot pass for an empty one.
  if (!at || at[0] == 0xFF || size_t(end - at) < 1u + at[0]) return {0xEE};
  return Bytes(at + 1, at + 1 + at[0]);
}

// The length ends at the first zero byte, so the text may not contain one. An empty literal gives
// an empty XString, which is how the cases say that a party has no host.
XString Text(const char* text) { return XString::FromBytes(text, std::strlen(text)); }

// 8 bytes of header, 4 of PLCI and 2 of CIP make 14; CONNECT_ACTIVE_IND has no CIP, so its first
// struct starts at 12.
constexpr size_t kFirstConnectIndStruct = 14;        // behind the PLCI and the CIP
constexpr size_t kFirstConnectActiveIndStruct = 12;  // behind the PLCI

// A party whose line split a host part off its number is shown with
// "@host" joined again on a line that appends names, unless the application
// asked for the names apart (info-mask bit 13); a party without a host is
// shown as the line gave it.
TEST_F(Plci20Test, PartiesWithAHostAreShownWithItJoined) {
  struct Case {
    const char* name;
    uint32_t infoMask;
    const char* hosts[3];  // of the called, the calling and the connected party
    Bytes called, calling, connected;
  };
  const Bytes called = {0x80, '4', '2'};
  const Bytes calling = {0x01, 0x80, '9', '9'};
  const Bytes connected = {0x01, 0x80, '7', '7'};
  // The host goes behind the digits within the same struct: 0x80 '4' '2' and "Anna" become 0x80
  // '4' '2' '@' 'A' 'n' 'n' 'a'.
  auto joined = [](const Bytes& number, const std::string& host) {
    return Join({number, Bytes{'@'}, Bytes(host.begin(), host.end())});
  };
  const std::vector<Case> cases = {
      {"no hosts", 0, {"", "", ""}, called, calling, connected},
      {"every party with a host", 0, {"Anna", "Ben", "Cleo"}, joined(called, "Anna"), joined(calling, "Ben"),
       joined(connected, "Cleo")},
      {"calling and connected host", 0, {"", "Ben", "Cleo"}, called, joined(calling, "Ben"),
       joined(connected, "Cleo")},
      {"names apart (bit 13)", 1u << 13, {"Anna", "Ben", "Cleo"}, called, calling, connected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered by hand because NewApp offers no free choice of the info mask, and bit 13 is what
    // the last case turns on.
    Application20* app = Register(4, 7, 512);
    ASSERT_EQ(Put(app, ListenReq(app->ApplId(), 1, c.infoMask, 0x1FFF03FF)), 0);
    FetchAll(app);
    RecordingCall* call = NewCall();
    // Declared outside the block because the line's records end with it. The accept and the
    // connect that follow must work from what the PLCI and the call have kept.
    PLCI* plci;
    {
      // The line's description of the call, as the signalling would keep it.
      ExchangeRecords line(0);
      line.service.cip = 16;
      NumberRecord& numbers = line.numbers;
      numbers.numbers[NumberRecord::kCalledNumber] = Text("\x80" "42");
      numbers.numbers[NumberRecord::kCallingNumber] = Text("\x01\x80" "99");
      numbers.parties[NumberRecord::kCalledParty].host = Text(c.hosts[0]);
      numbers.parties[NumberRecord::kCallingParty].host = Text(c.hosts[1]);
      plci = app->ConnectInd(line1, call, &line.service, &numbers, &line.params);
      ASSERT_NE(plci, nullptr);
      // What the application is shown leaves the line's record as it was.
      EXPECT_EQ(numbers.numbers[NumberRecord::kCalledNumber].Length(), 3u);
    }
    const std::vector<Fetched> offered = FetchAll(app);
    ASSERT_EQ(offered.size(), 1u);
    ASSERT_EQ(offered[0].Command(), kConnectInd);
    EXPECT_EQ(StructAt(offered[0], kFirstConnectIndStruct, 0), c.called);
    EXPECT_EQ(StructAt(offered[0], kFirstConnectIndStruct, 1), c.calling);

    ASSERT_EQ(Put(app, ConnectResp(app->ApplId(), 3, plci->Address(), 0)), 0);
    FetchAll(app);
    // Only the host of the connected party is passed with the report, so the joining for
    // CONNECT_ACTIVE_IND happens at this point, separately from that of CONNECT_IND.
    call->Connected(Text(c.hosts[2]));
    const std::vector<Fetched> active = FetchAll(app);
    ASSERT_EQ(active.size(), 1u);
    ASSERT_EQ(active[0].Command(), kConnectActiveInd);
    EXPECT_EQ(StructAt(active[0], kFirstConnectActiveIndStruct, 0), c.connected);
  }
}

TEST_F(Plci20Test, ConstructorsOfTheFacilityServicesAndOfAResumedCall) {
  // `make` calls one of the creating functions with the line and either a call or null. `command`
  // and `callLog` are complete lists: a row with command 0 requires an empty queue.
  struct Case {
    const char* name;
    bool withCall;
    std::function<PLCI20*(Controller*, RecordingCall*)> make;
    uint16_t command;  // the one message queued (0: none)
    std::vector<std::string> callLog;
    int state;  // kNoPlci: none kept
  };
  // Wraps a parameter the way FACILITY_REQ carries it: selector 3, then a struct with the function
  // number and the parameter as a nested struct. For function 5 and {2, 'a', 'b'} the nested
  // struct is 3, 2, 'a', 'b'.
  auto facility = [](uint16_t function, const Bytes& parameter) {
    return Bytes(CapiMsg(1, kFacilityReq, 2, Join({Le32(1), Le16(3), S(Join({Le16(function), S(parameter)}))})));
  };
  const Case cases[] = {
      {"a terminal resumes a call", true,
       [](Controller* line, RecordingCall* call) {
         // The identity is in struct form: the length 2, followed by the two characters.
         static const uint8_t identity[] = {2, 'a', 'b'};
         return PLCI20::CreateResumed(line, call, identity);
       },
       kFacilityInd, {}, PLCI20::kOffered},
      {"Resume", true,
       [&](Controller* line, RecordingCall* call) {
         // The message exists only until the lambda returns, while the PLCI made from it is
         // examined afterwards.
         const Bytes m = facility(5, {2, 'a', 'b'});
         return PLCI20::CreateFacilityCall(line, call, 0, CapiMessage{m});
       },
       kFacilityConf, {"ResumeReq"}, PLCI20::kResumeRequested},
      {"CONF Begin", true,
       [&](Controller* line, RecordingCall* call) {
         // The parameter 3 has to reach the call as a number, hence "ConfBeginReq 3" in the
         // expected log.
         const Bytes m = facility(0x17, Le32(3));
         return PLCI20::CreateFacilityCall(line, call, 0, CapiMessage{m});
       },
       kFacilityConf, {"ConfBeginReq 3"}, PLCI20::kOutgoing},
      {"Resume without a call", false,
       [&](Controller* line, RecordingCall*) {
         const Bytes m = facility(5, {});
         // The reason 0x3306 stands in for the missing call. It comes back in the innermost struct
         // of FACILITY_CONF, while the Info of the message itself stays 0.
         return PLCI20::CreateFacilityCall(line, nullptr, 0x3306, CapiMessage{m});
       },
       kFacilityConf, {}, kNoPlci},
      {"CONF Split", true,
       [](Controller* line, RecordingCall* call) { return PLCI20::CreateConfSplit(line, call, nullptr, 1, 4); },
       0, {"ConfSplitReq 4"}, PLCI20::kOutgoing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Application20* app = NewApp();
    // A call is made even for the row that does not pass it on, so that its log can be checked in
    // every row and must be empty there.
    RecordingCall* call = NewCall();
    ContextFrame frame;
    PushContextApplication(&frame, app);
    PLCI20* plci = c.make(line1, c.withCall ? call : nullptr);
    PopContext(&frame);
    const std::vector<Fetched> all = FetchAll(app);
    if (c.command == 0) {
      EXPECT_TRUE(all.empty());
    } else {
      ASSERT_EQ(all.size(), 1u);
      EXPECT_EQ(all[0].Command(), c.command);
    }
    EXPECT_EQ(call->log, c.callLog);
    if (c.state == kNoPlci) {
      EXPECT_EQ(plci, nullptr);
      EXPECT_EQ(app->ConnectionCount(), 0u);
      // FACILITY_CONF {address, 0, 3, (5, (the call's Info))}.
      EXPECT_EQ(Bytes(all[0].bytes.begin() + 12, all[0].bytes.end()),
                Join({Le16(0), Le16(3), S(Join({Le16(5), S(Le16(0x3306))}))}));
    } else {
      ASSERT_NE(plci, nullptr);
      EXPECT_EQ(plci->State(), c.state);
      // Only the PLCI that starts as an offer, the call resumed by a terminal, counts as incoming;
      // the services an application asks for itself count as outgoing.
      EXPECT_EQ(plci->outgoing, c.state == PLCI20::kOffered ? 0u : 1u);
    }
  }
}

TEST_F(Plci20Test, ReleasedApplicationFreesAPlciWhoseCallIsDown) {
  Application20* app = NewApp();
  PLCI20* plci = Outgoing(app);
  ASSERT_NE(plci, nullptr);
  RecordingCall* call = CallOf(plci);
  // Without this reference the PLCI could be destroyed by Unregister, and its count could not be
  // read afterwards.
  RefPtr<PLCI20> hold(plci);
  call->Disconnected(0x3490);
  EXPECT_EQ(plci->State(), PLCI20::kFinal);
  // Taken after the call went down, so the later drop is due to Unregister alone and not to the
  // disconnect report.
  const int32_t before = plci->RefCount();
  Unregister(app);
  // Gone from the application and from the call.
  EXPECT_LT(plci->RefCount(), before);
  EXPECT_EQ(call->BoundPlci(), nullptr);
  EXPECT_EQ(call->log.back(), "ReleaseCall");
}

// Interest is checked before a report is passed on: an application gets
// every report of the bits it listens for, in order, and none of the others;
// a record of another coding is judged by the bit it gets once converted.
TEST_F(Plci20Test, InformationReachesTheApplicationByItsInfoMask) {
  // The two codings share one list: the last report comes in as number 0x0002 under bit 0 and is
  // expected as 0x4000 under bit 6. The third case, with bits 4 and 6 only, shows that the
  // converted bit decides, since bit 0 is not asked for there.
  struct Case {
    const char* name;
    uint32_t infoMask;
    std::vector<uint16_t> expected;  // info numbers, in order
  };
  const std::vector<Case> cases = {
      {"asks for nothing", 0, {}},
      {"asks for everything", 0x3FFF, {0x0028, 0x0018, 0x001E, 0x006C, 0x0070, 0x0028, 0x4000}},
      {"asks for channel and charge", (1u << 4) | (1u << 6), {0x0018, 0x4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listening l = OutgoingListening(c.infoMask);
    ASSERT_NE(l.call, nullptr);
    Application20* app = l.app;
    PLCI20* plci = l.plci;
    RecordingCall* call = l.call;
    // The bits are reported out of numerical order, and 0x0028 comes twice, here and again below.
    // The expected list therefore shows that the order of arrival is kept and that repeats are not
    // merged.
    call->InfoInd(kCodingEtsi, 1, 0x0028, XString::FromBytes("\x81", 1));
    call->InfoInd(kCodingEtsi, 4, 0x0018, XString::FromBytes("\x89", 1));
    call->InfoInd(kCodingEtsi, 2, 0x001E, XString::FromBytes("\x80\x88", 2));
    call->InfoInd(kCodingEtsi, 3, 0x006C, XString::FromBytes("\x01\x80\x31", 3));
    call->InfoInd(kCodingEtsi, 7, 0x0070, XString::FromBytes("\x80\x32", 2));
    call->InfoInd(kCodingEtsi, 1, 0x0028, XString::FromBytes("\x82", 1));
    call->InfoInd(kCodingEtsi, 32, 0x0029, XString());  // no such bit
    // Charging as the other coding reports it (bit 0, units as digits)
    // becomes the charge-units report of bit 6.
    call->InfoInd(kCoding1tr6, 0, 0x0002, XString::FromBytes("\x01" "12", 3));
    std::vector<uint16_t> numbers;
    // Filtered to INFO_IND because only information reports are the subject here; each must also
    // carry the address of the PLCI.
    for (const Fetched& f : WithCommand(FetchAll(app), kInfoInd)) {
      EXPECT_EQ(f.Address(), plci->Address());
      numbers.push_back(f.Word(12));
    }
    EXPECT_EQ(numbers, c.expected);
  }
}

// Each kind of report, by the way the call hands it over (an element as it
// came, contents already built, or the call reference the call reports
// itself) and the coding it comes in, reaches the application exactly when
// its info mask has the bit the report ends up with, and then with the same
// contents.
TEST_F(Plci20Test, EachReportArrivesByItsMaskBitWithItsContents) {
  enum How { kElement, kBuilt, kCallReference };
  // `coding`, `maskBit` and `contents` are what the call hands over. For a call reference they are
  // not used, since the call fills in the report itself, and the row then states only the mask and
  // the result.
  struct Case {
    const char* name;
    uint32_t infoMask;
    int16_t coding;
    int16_t maskBit;
    uint16_t infoNumber;
    How how;
    Bytes contents;
    // No value means that no INFO_IND may arrive. That differs from S({}), where one must arrive
    // with an empty struct.
    std::optional<Bytes> expected;  // the struct of the INFO_IND, or none
  };
  const std::vector<Case> cases = {
      {"element, its bit asked", 1u << 1, kCodingEtsi, 1, 0x0028, kElement, {0x81}, S({0x81})},
      {"element, nothing asked", 0, kCodingEtsi, 1, 0x0028, kElement, {0x81}, std::nullopt},
      {"element, another bit asked", 1u << 4, kCodingEtsi, 1, 0x0028, kElement, {0x81}, std::nullopt},
      {"empty element, its bit asked", 1u << 2, kCodingEtsi, 2, 0x001E, kElement, {}, S({})},
      {"built contents, its bit asked", 1u << 4, kCodingEtsi, 4, 0x0018, kBuilt, {0x89}, S({0x89})},
      {"built contents, every other bit asked", ~(1u << 4), kCodingEtsi, 4, 0x0018, kBuilt, {0x89}, std::nullopt},
      {"message report without contents", 1u << 9, kCodingEtsi, 9, 0x8045, kBuilt, {}, S({})},
      {"no such bit", 0xFFFFFFFF, kCodingEtsi, 32, 0x0029, kBuilt, {0x01}, std::nullopt},
      {"no bit at all", 0xFFFFFFFF, kCodingEtsi, -1, 0x0029, kElement, {0x01}, std::nullopt},
      {"other coding, number converted", 1u << 7, kCoding1tr6, 7, 0x0070, kElement, {0xF1, 0x32}, S({0x81, 0x32})},
      {"other coding, number not asked", ~(1u << 7), kCoding1tr6, 7, 0x0070, kElement, {0xF1, 0x32}, std::nullopt},
      {"other coding, state never delivered", 0xFFFFFFFF, kCoding1tr6, 5, 0x0001, kBuilt, {0x02}, std::nullopt},
      {"call reference, its bit asked", 1u << 14, kCodingEtsi, 14, 0x000B, kCallReference, {}, S({0x01, 0x85})},
      {"call reference, every other bit asked", ~(1u << 14), kCodingEtsi, 14, 0x000B, kCallReference, {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Listening l = OutgoingListening(c.infoMask);
    ASSERT_NE(l.call, nullptr);
    // An element carries its length in front, so {0x81} is passed as {1, 0x81}. Built contents go
    // without it, as an XString. Both ways must give the same struct in the message.
    const Bytes element = S(c.contents);
    switch (c.how) {
      case kElement: l.call->InfoInd(c.coding, c.maskBit, c.infoNumber, element.data()); break;
      case kBuilt:
        l.call->InfoInd(c.coding, c.maskBit, c.infoNumber, XString::FromBytes(c.contents.data(), c.contents.size()));
        break;
      case kCallReference:
        // The call reference value 0x85 with length 1 is set first, because the report is built
        // from it: the expected struct is {0x01, 0x85}.
        l.call->SetHeader(0x08, 1, 0x85);
        l.call->ReportCallReference(l.plci);
        break;
    }
    const std::vector<Fetched> got = WithCommand(FetchAll(l.app), kInfoInd);
    if (!c.expected) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Exactly one message, so a report that was delivered both as it came and in converted form
    // would fail.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Address(), l.plci->Address());
    EXPECT_EQ(got[0].Word(12), c.infoNumber);
    // The struct begins at 14, behind the header, the address and the info number. Comparing to
    // the end of the message also rules out extra bytes. In the converted row the first byte
    // changes from 0xF1 to 0x81, while the digit 0x32 stays.
    EXPECT_EQ(Bytes(got[0].bytes.begin() + 14, got[0].bytes.end()), *c.expected);
  }
}

}  // namespace
}  // namespace morvane
