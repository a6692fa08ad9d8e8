// ctest-labels: facility dss1 e2e suppserv
// Supplementary-service invocations from an independent Q.931 stack:
// Debian's libpri is the Euro-ISDN network of a basic-rate bus our user
// line hangs on. A busy call's DISCONNECT brings callInfoRetain to the PLCI;
// our CCBS request (through the dispatcher's invocation table) is accepted
// by libpri; its remote-user-free and status request then reach every
// application as the indications 0x800F and 0x800E, and the status answer
// reaches libpri. Its message-waiting indication arrives as 0x8014. And
// libpri as a terminal on the bus of our network-role line: a call it
// places is cleared busy with callInfoRetain, its CCBS request reaches the
// applications as 0x83/0x0F, and the application's answer reaches libpri.
// After remote-user-free our CCBS call is the CC call libpri expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/b3link.h"
#include "morvane/signalling/extdss1_machine.h"
#include "morvane/signalling/facargs.h"
#include "morvane/signalling/intdss1.h"
#include "tests/signalling/dss1_invocations_env.h"
#include "tests/signalling/dss1_libpri_env.h"

namespace morvane::testing {
namespace {

// A descriptor whose completion the test reads.
class Outcome : public FacDescriptor {
 public:
  Outcome() : FacDescriptor(3, 15, 0, 0, 0) {}
  void Complete(Controller*, uint32_t v, std::span<const uint8_t>) override {
    value = v;
    ++completions;
    Release();
  }
  uint32_t value = 0xFFFFFFFF;
  int completions = 0;

 protected:
  ~Outcome() override = default;
};

class InvocationsAgainstLibpri : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::TEIValue, 0), Dword(cfgkey::Layer2State, 2)}, 2, false, pipe_.Near());
    ASSERT_NE(line, nullptr);
    network_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
    ASSERT_NE(network_->Pri(), nullptr);
    pri_facility_enable(network_->Pri());
    pri_cc_enable(network_->Pri(), 1);
    pri_cc_recall_mode(network_->Pri(), 0);  // global recall
    Exchange();
    dispatcher = DispatcherOf(line);
    ASSERT_NE(dispatcher, nullptr);
    Pass(DispatchDSS1::kLinkReadyWaitMs);
    // No Release here: the application's own reference (for its registration)
    // goes in ReleaseAll and the vector's after it, as for Listen's.
    events_ = new (MORVANE_HERE) EventApp(line);
    apps_.emplace_back(events_);
  }

  bool PumpPeers() override { return network_ && network_->Pump(); }
  long AcceptedCcbs();
  void AnswerStatus(size_t asked, uint16_t busy);

  // The first subcommand of a kind libpri reported, or null.
  const pri_subcommand* FindSubcommand(int cmd) const {
    for (const LibpriEvent& e : network_->events)
      if (const pri_subcommand* sub = e.Subcommand(cmd)) return sub;
    return nullptr;
  }
  std::vector<RecordedEvent> EventsOf(uint16_t function) const {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events_->events)
      if (e.function == function) out.push_back(e);
    return out;
  }

  FramePipe pipe_;
  std::optional<LibpriPeer> network_;
  EventApp* events_ = nullptr;
};

TEST_F(InvocationsAgainstLibpri, LibpriMessageWaitingArrivesAsItsIndication) {
  pri_party_id mailbox;
  std::memset(&mailbox, 0, sizeof mailbox);
  mailbox.number.valid = 1;
  mailbox.number.plan = PRI_INTERNATIONAL_ISDN;
  mailbox.number.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  std::snprintf(mailbox.number.str, sizeof mailbox.number.str, "%s", "4711");
  ASSERT_EQ(pri_mwi_indicate(network_->Pri(), &mailbox, 0, 3, nullptr, nullptr, 7, 0), 0) << Log();
  Exchange();
  const std::vector<RecordedEvent> mwi = EventsOf(0x8014);
  ASSERT_EQ(mwi.size(), 1u) << Log();
  const Frame& data = mwi[0].data;
  ASSERT_GE(data.size(), 10u);
  EXPECT_EQ(data[0] | data[1] << 8, 0) << "basic service";
  EXPECT_EQ(data[2] | data[3] << 8 | data[4] << 16 | data[5] << 24, 3) << "number of messages";
  EXPECT_EQ(data[6] | data[7] << 8, 0) << "message status";
  EXPECT_EQ(data[8] | data[9] << 8, 7) << "message reference";
}

// A busy call, its callInfoRetain, our CCBS request and libpri's
// acceptance, after which libpri erases the call linkage (0x800D). The cc
// id libpri gave, or -1.
long InvocationsAgainstLibpri::AcceptedCcbs() {
  // A call to a busy party: libpri offers CCBS in the DISCONNECT.
  app = Listen(line, dispatcher);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  EXPECT_TRUE(call);
  ConnectRequest request;
  request.service.SetCIP(line->GetBearerVariant(), 1);
  request.numbers.numbers[NumberRecord::kCalledNumber] = X({0x81, '4', '2', '1', '1'});
  request.params.sendingComplete = 1;
  Connect(plci.get(), call.get(), request);
  const LibpriEvent* ring = network_->Find(PRI_EVENT_RING);
  if (ring == nullptr) {
    ADD_FAILURE() << Log();
    return -1;
  }
  q931_call* offered = ring->call;
  EXPECT_EQ(pri_proceeding(network_->Pri(), offered, 1, 0), 0);
  Exchange();
  EXPECT_GE(pri_cc_available(network_->Pri(), offered), 0) << Log();
  EXPECT_EQ(pri_hangup(network_->Pri(), offered, PRI_CAUSE_USER_BUSY), 0);
  Exchange();
  uint16_t linkage = 0xFFFF;
  for (const PlciLog::Event& e : plci->log.events)
    if (e.function == 0x8013 && e.data.size() >= 2) linkage = uint16_t(e.data[0] | e.data[1] << 8);
  EXPECT_NE(linkage, 0xFFFF) << "callInfoRetain\n" << Log();
  call->DisconnectReq({kCodingEtsi, 0x3490}, request.params);
  Exchange();
  network_->AnswerHangups(offered);
  Exchange();

  // Our CCBS request: libpri takes it and accepts.
  auto* outcome = new (MORVANE_HERE) Outcome();
  outcome->AddRef();  // the test's
  EXPECT_EQ(dispatcher->CcbsRequestReq(outcome, linkage) & 0xFFFF, 0u);
  Exchange();
  const pri_subcommand* requested = FindSubcommand(PRI_SUBCMD_CC_REQ);
  if (requested == nullptr) {
    ADD_FAILURE() << Log();
    return -1;
  }
  const long cc = requested->u.cc_request.cc_id;
  EXPECT_EQ(pri_cc_req_rsp(network_->Pri(), cc, 0), 0) << Log();
  Exchange();
  EXPECT_EQ(outcome->completions, 1) << Log();
  EXPECT_EQ(outcome->value, 0u) << Log();
  outcome->Release();

  EXPECT_EQ(EventsOf(0x800D).size(), 1u) << Log();
  return cc;
}

// libpri asks for A's status (0x800E with the CCBS reference it gave), and
// the application answers `busy`.
void InvocationsAgainstLibpri::AnswerStatus(size_t asked, uint16_t busy) {
  const std::vector<RecordedEvent> status = EventsOf(0x800E);
  ASSERT_EQ(status.size(), asked + 1) << Log();
  EXPECT_EQ(status[asked].data[2] | status[asked].data[3] << 8, 1) << "the CCBS reference libpri gave";
  Dispatch* receiver = status[asked].dispatcher;
  ASSERT_NE(receiver, nullptr);
  auto* answer =
      new (MORVANE_HERE) InvocationDescriptor(3, 0x800E, receiver, status[asked].operation, status[asked].invokeId);
  EXPECT_EQ(receiver->CcbsStatusResp(answer, busy), 0u);
  Exchange();
}

TEST_F(InvocationsAgainstLibpri, CcbsRemoteUserFreeReachesEveryApplicationWhenAIsFree) {
  const long cc = AcceptedCcbs();
  ASSERT_GE(cc, 0);
  pri_cc_remote_user_free(network_->Pri(), cc);
  Exchange();
  AnswerStatus(0, 0);
  ASSERT_EQ(EventsOf(0x800F).size(), 1u) << Log();
  EXPECT_TRUE(std::any_of(events_->broadcast.begin(), events_->broadcast.end(),
                          [](const OfferApp::Broadcast& b) { return b.info.infoNumber == 0x1C && b.info.maskBit == 5; }));
}

// After remote-user-free the application's CCBS call (selector 3 function
// 0x12 reaches the new call as CcbsCallReq with the CCBS reference) is the
// SETUP with ccbsCall that libpri offers as the CC call of its record, and
// which it answers; libpri's answer to the SETUP completes the request
// with 0 (libpri never answers the ccbsCall itself).
TEST_F(InvocationsAgainstLibpri, CcbsCallAfterRemoteUserFreeIsLibprisCcCall) {
  const long cc = AcceptedCcbs();
  ASSERT_GE(cc, 0);
  pri_cc_remote_user_free(network_->Pri(), cc);
  Exchange();
  AnswerStatus(0, 0);
  const std::vector<RecordedEvent> free = EventsOf(0x800F);
  ASSERT_EQ(free.size(), 1u) << Log();
  ASSERT_GE(free[0].data.size(), 4u);
  const uint8_t reference = uint8_t(free[0].data[2] | free[0].data[3] << 8);
  EXPECT_EQ(reference, 1) << "the CCBS reference libpri gave";
  network_->events.clear();
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
  ASSERT_TRUE(call);
  ServiceRecord service;
  service.Init(2);
  service.SetCIP(line->GetBearerVariant(), 1);
  BProtocol protocol;
  protocol.SetDefault();
  CallParams params;
  params.Init();
  auto* outcome = new (MORVANE_HERE) Outcome();
  outcome->AddRef();  // the test's
  For(plci.get(), [&] { EXPECT_EQ(call->CcbsCallReq(outcome, reference, service, protocol, params), 0u); });
  const LibpriEvent* ring = network_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << Log();
  const pri_subcommand* ccCall = ring->Subcommand(PRI_SUBCMD_CC_CALL);
  ASSERT_NE(ccCall, nullptr) << "libpri offers the CC call\n" << Log();
  EXPECT_EQ(ccCall->u.cc_call.cc_id, cc) << "of its CCBS record";
  pri_answer(network_->Pri(), ring->call, 1, 0);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(ExternalDss1Machine::State::Active)) << Log();
  // libpri sends nothing back for the ccbsCall itself; the call is what
  // the CC recall becomes, and the call's progress completes the request.
  EXPECT_EQ(outcome->completions, 1) << Log();
  EXPECT_EQ(outcome->value, 0u) << "accepted, not unanswered";
  Pass(2 * DispatchDSS1::kInvokeSupervisionMs);
  EXPECT_EQ(outcome->completions, 1);
  EXPECT_EQ(outcome->value, 0u);
  outcome->Release();
  For(plci.get(), [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
  network_->AnswerHangups(ring->call);
  Exchange();
  For(plci.get(), [&] { call->ReleaseCall(params); });
  params.Free();
  service.Free();
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(ExternalDss1Machine::State::Released)) << Log();
}

TEST_F(InvocationsAgainstLibpri, CcbsStatusAnswersReachLibpri) {
  const long cc = AcceptedCcbs();
  ASSERT_GE(cc, 0);
  // Its own status request, answered "busy".
  pri_cc_status_req(network_->Pri(), cc);
  Exchange();
  AnswerStatus(0, 1);
  const pri_subcommand* response = FindSubcommand(PRI_SUBCMD_CC_STATUS_REQ_RSP);
  ASSERT_NE(response, nullptr) << Log();
  EXPECT_EQ(response->u.cc_status_req_rsp.status, 1) << "busy";
  // B free while A is busy: libpri asks again and, told "busy", holds the
  // remote-user-free back.
  pri_cc_remote_user_free(network_->Pri(), cc);
  Exchange();
  if (EventsOf(0x800E).size() == 2) AnswerStatus(1, 1);
  EXPECT_TRUE(EventsOf(0x800F).empty()) << Log();
}

class TerminalInvocationsAgainstLibpri : public LibpriTerminalTest {
 protected:
  void SetUp() override {
    LibpriTerminalTest::SetUp();
    if (HasFatalFailure()) return;
    // No Release here: the application's own reference (for its registration)
    // goes in ReleaseAll and the vector's after it, as for Listen's.
    events_ = new (MORVANE_HERE) EventApp(line);
    apps_.emplace_back(events_);
  }
  void EnableTerminalFeatures(pri* terminal) override { pri_cc_enable(terminal, 1); }
  const pri_subcommand* FindSubcommand(int cmd) const {
    for (const LibpriEvent& e : terminal_->events)
      if (const pri_subcommand* sub = e.Subcommand(cmd)) return sub;
    return nullptr;
  }


  EventApp* events_ = nullptr;
};

TEST_F(TerminalInvocationsAgainstLibpri, ATerminalsCcbsRequestReachesTheApplicationAndItsAnswerTheTerminal) {
  q931_call* outgoing = TerminalCalls();
  ASSERT_NE(outgoing, nullptr);
  FakePlci* plci = app->plcis[0].get();
  RefPtr<InternalDSS1> call(dynamic_cast<InternalDSS1*>(app->calls[0]));
  ASSERT_TRUE(call);

  // Busy, with the call linkage for CCBS.
  CallParams params;
  params.Init();
  params.element10Word = 0x21;
  For(plci, [&] { call->DisconnectReq({kCodingEtsi, 0x3491}, params); });
  params.Free();
  const pri_subcommand* available = FindSubcommand(PRI_SUBCMD_CC_AVAILABLE);
  ASSERT_NE(available, nullptr) << Log();
  const long cc = available->u.cc_available.cc_id;  // the event list grows from here
  AnswerHangups(*terminal_, outgoing);
  call.Reset();

  // The terminal asks for CCBS.
  ASSERT_EQ(pri_cc_req(terminal_->Pri(), cc, 0), 0) << Log();
  Exchange();
  ASSERT_EQ(events_->events.size(), 1u) << Log();
  const RecordedEvent& asked = events_->events[0];
  EXPECT_EQ(asked.selector, 0x83);
  EXPECT_EQ(asked.function, 0x0F);
  EXPECT_EQ(Hex(asked.data), Hex({0x21, 0x00})) << "the call linkage";

  // The application accepts (recall mode 0, CCBS reference 5) through the
  // dispatcher of the terminal's data link, which received the request.
  ASSERT_NE(asked.dispatcher, nullptr);
  auto* answer = new (MORVANE_HERE) InvocationDescriptor(0x83, 0x0F, asked.dispatcher, asked.operation, asked.invokeId);
  EXPECT_EQ(asked.dispatcher->CcbsRequestResp(answer, 0, 0, 5), 0u);
  Exchange();
  const pri_subcommand* accepted = FindSubcommand(PRI_SUBCMD_CC_REQ_RSP);
  ASSERT_NE(accepted, nullptr) << Log();
  EXPECT_EQ(accepted->u.cc_request_rsp.status, 0) << "success";
}

}  // namespace
}  // namespace morvane::testing
