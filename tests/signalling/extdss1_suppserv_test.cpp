// ctest-labels: signalling dss1 suppserv
// The supplementary services a user-role DSS1 call asks of the network,
// against a scripted network: hold and retrieve on Euro-ISDN (HOLD,
// RETRIEVE), QSIG (NOTIFY, completed 10 ms later with the channel kept)
// and VN4 ("*25#"/"*26#" in FACILITY, answered by facility acknowledge or
// reject), each with its timer on the settable clock; suspend and resume;
// the NOTIFY table; the three-party, MCID and conference invocations
// completed by the network's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <string>
#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/dss1_env.h"
#include "tests/signalling/tshark_capture.h"
#include "tests/signalling/user_call_env.h"

namespace morvane::testing {
namespace {

using S = ExternalDss1Machine::State;

class UserSuppServTest : public UserCallTest {
 protected:
  void StartLine(uint32_t dchanProt) { OpenLine({Dword(cfgkey::DChanProt, dchanProt)}); }
};

// ---------------------------------------------------------------------------
// Hold and retrieve

struct HoldCase {
  const char* name;
  uint32_t dchanProt;
  Frame holdAnswer;  // empty: none (time runs instead)
  uint64_t holdWaitMs;
  uint32_t holdResult;
  S afterHold;
  int channelsHeld;
  Frame retrieveAnswer;
  uint64_t retrieveWaitMs;
  uint32_t retrieveResult;
  S afterRetrieve;
};

TEST_F(UserSuppServTest, HoldAndRetrieveOnEveryVariant) {
  const Frame cause = CauseIe(0xE9);  // 105
  const std::vector<HoldCase> cases = {
      {"Euro-ISDN, both acknowledged", 2, Msg(0, 0x28), 0, 0, S::CallHeld, 0, Msg(0, 0x33, Ie(0x18, {0x89})), 0, 0,
       S::Active},
      {"Euro-ISDN, hold rejected", 2, Msg(0, 0x30, cause), 0, 0x34E9, S::Active, 1, {}, 0, 0, S::Active},
      {"Euro-ISDN, retrieve rejected", 2, Msg(0, 0x28), 0, 0, S::CallHeld, 0, Msg(0, 0x37, cause), 0, 0x34E9,
       S::CallHeld},
      {"Euro-ISDN, no answer to hold", 2, {}, ExternalDSS1Base::kTHoldMs, 0x3303, S::Active, 1, {}, 0, 0, S::Active},
      {"Euro-ISDN, no answer to retrieve", 2, Msg(0, 0x28), 0, 0, S::CallHeld, 0, {}, ExternalDSS1Base::kTHoldMs,
       0x3303, S::CallHeld},
      {"QSIG completes by itself and keeps the channel", 9, {}, ExternalDSS1Base::kAcknowledgeMs, 0, S::CallHeld, 1,
       {}, ExternalDSS1Base::kAcknowledgeMs, 0, S::Active},
      {"VN4 acknowledged", 17, Msg(0, 0x6A), 0, 0, S::CallHeld, 0, Msg(0, 0x6A), 0, 0, S::Active},
      {"VN4 hold rejected", 17, Msg(0, 0x72, cause), 0, 0x34E9, S::Active, 1, {}, 0, 0, S::Active},
      {"VN4 retrieve rejected", 17, Msg(0, 0x6A), 0, 0, S::CallHeld, 0, Msg(0, 0x72, cause), 0, 0x34E9, S::CallHeld},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(c.dchanProt);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    ASSERT_EQ(call->CallState(), uint8_t(S::Active));
    std::vector<uint32_t> results;
    CallParams params;
    params.Init();
    EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
    const Frame expectedHold = c.dchanProt == 9    ? Msg(Ours(), 0x6E, Ie(0x27, {0xF9}))
                               : c.dchanProt == 17 ? Msg(Ours(), 0x62, Ie(0x20, {0x00, '*', '2', '5', '#'}))
                                                   : Msg(Ours(), 0x24);
    EXPECT_EQ(Sent(), std::vector<Frame>{expectedHold});
    EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0x3010u) << "one at a time";
    EXPECT_TRUE(results.empty());
    if (!c.holdAnswer.empty()) Network(OnCall(c.holdAnswer, ref));
    if (c.holdWaitMs) Advance(c.holdWaitMs);
    EXPECT_EQ(results, std::vector<uint32_t>{c.holdResult});
    EXPECT_EQ(call->CallState(), uint8_t(c.afterHold));
    EXPECT_EQ(line->ChannelsTaken(), c.channelsHeld);
    link->Take();

    if (c.afterHold == S::CallHeld) {
      results.clear();
      EXPECT_EQ(call->RetrieveReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
      const Frame expectedRetrieve = c.dchanProt == 9    ? Msg(Ours(), 0x6E, Ie(0x27, {0xFA}))
                                     : c.dchanProt == 17 ? Msg(Ours(), 0x62, Ie(0x20, {0x00, '*', '2', '6', '#'}))
                                                         : Msg(Ours(), 0x31, Ie(0x18, {0x83}));
      EXPECT_EQ(Sent(), std::vector<Frame>{expectedRetrieve});
      EXPECT_EQ(line->ChannelsTaken(), 1) << "the call has a channel again while it asks";
      if (!c.retrieveAnswer.empty()) Network(OnCall(c.retrieveAnswer, ref));
      if (c.retrieveWaitMs) Advance(c.retrieveWaitMs);
      EXPECT_EQ(results, std::vector<uint32_t>{c.retrieveResult});
      EXPECT_EQ(call->CallState(), uint8_t(c.afterRetrieve));
      EXPECT_EQ(line->ChannelsTaken(), c.afterRetrieve == S::Active ? 1 : (c.dchanProt == 9 ? 1 : 0));
    }
    params.Free();
    EndCall(plci.get(), call, ref);
  }
}

// A retrieve without a free B channel completes at once with 0x34A2 and
// sends nothing.
TEST_F(UserSuppServTest, RetrieveWithoutAChannelCompletesWithNoCircuit) {
  StartLine(2);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  ASSERT_TRUE(call);
  std::vector<uint32_t> results;
  CallParams params;
  params.Init();
  ASSERT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
  Network(Msg(ref, 0x28));
  ASSERT_EQ(call->CallState(), uint8_t(S::CallHeld));
  // Another call takes both channels.
  BChannel* first = line->AllocateBChannel(kNoChannelNumber);
  BChannel* second = line->AllocateBChannel(kNoChannelNumber);
  ASSERT_TRUE(first && second);
  link->Take();
  results.clear();
  EXPECT_EQ(call->RetrieveReq(new (MORVANE_HERE) Recorded(&results), params), 0u);
  EXPECT_EQ(results, std::vector<uint32_t>{0x34A2});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(call->CallState(), uint8_t(S::CallHeld));
  line->FreeBChannel(first);
  line->FreeBChannel(second);
  params.Free();
}

// ---------------------------------------------------------------------------
// Suspend and resume

TEST_F(UserSuppServTest, SuspendCompletesWithTheNetworksAnswer) {
  struct Case {
    const char* name;
    Frame answer;  // empty: T319 runs out
    uint32_t result;
    bool ended;
  } const cases[] = {
      {"acknowledged", Msg(0, 0x2D), 0, true},
      {"rejected", Msg(0, 0x21, CauseIe(0xD3)), 0x34D3, false},
      {"no answer", {}, 0x3303, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(2);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    std::vector<uint32_t> results;
    const uint8_t identity[] = {2, 'a', 'b'};
    EXPECT_EQ(call->SuspendReq(new (MORVANE_HERE) Recorded(&results, 4), identity), 0u);
    EXPECT_EQ(Sent(), std::vector<Frame>{Msg(Ours(), 0x25, Ie(0x10, {'a', 'b'}))});
    if (c.answer.empty()) {
      Advance(ExternalDSS1Base::kT319Ms);
    } else {
      Network(OnCall(c.answer, ref));
    }
    EXPECT_EQ(results, std::vector<uint32_t>{c.result});
    bool toldGone = false;
    for (const auto& d : plci->log.disconnects) toldGone |= d.flag == 1;
    EXPECT_EQ(toldGone, c.ended);
    if (!c.ended) {
      EXPECT_EQ(call->CallState(), uint8_t(S::Active));
      EndCall(plci.get(), call, ref);
    }
  }
}

TEST_F(UserSuppServTest, ResumeSendsTheCallIdentityAndCompletes) {
  struct Case {
    const char* name;
    uint8_t answerType;  // 0: T318 runs out
    Frame answerElements;
    uint32_t result;
    S after;
  } const cases[] = {
      {"acknowledged", 0x2E, Ie(0x18, {0x89}), 0, S::Active},
      {"rejected", 0x22, CauseIe(0xD5), 0x34D5, S::Released},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartLine(2);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = NewCall();
    ASSERT_TRUE(call);
    std::vector<uint32_t> results;
    const uint8_t identity[] = {1, 'z'};
    AsPlci(plci.get(), [&] { EXPECT_EQ(call->ResumeReq(new (MORVANE_HERE) Recorded(&results, 5), identity), 0u); });
    const std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    ref = uint8_t(call->CallRefKey() | 0x80);
    EXPECT_EQ(sent[0], Msg(Ours(), 0x26, Ie(0x10, {'z'})));
    EXPECT_EQ(call->CallState(), uint8_t(S::ResumeRequest));
    Network(Msg(ref, c.answerType, c.answerElements));
    EXPECT_EQ(results, std::vector<uint32_t>{c.result});
    EXPECT_EQ(call->CallState(), uint8_t(c.after));
    if (c.after == S::Active) EndCall(plci.get(), call, ref);
  }
}

// ---------------------------------------------------------------------------
// NOTIFY

TEST_F(UserSuppServTest, NotifyBecomesTheNotificationsOfTheTable) {
  struct Event {
    uint16_t function;
    Frame data;
  };
  const Frame redirection = Ie(0x76, {0x81, '9'});
  struct Case {
    const char* name;
    Frame elements;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"remote hold", Ie(0x27, {0xF9}), {{0x8000, {0}}}},
      {"remote retrieval", Ie(0x27, {0xFA}), {{0x8001, {0}}}},
      {"user suspended", Ie(0x27, {0x80}), {{0x8002, {0}}}},
      {"conference established: also its conference value", Ie(0x27, {0xC3}), {{0x800C, {0}}, {0x8017, {0xC3, 0}}}},
      {"conference floating: its value only", Ie(0x27, {0xC5}), {{0x8017, {0xC5, 0}}}},
      {"call is diverting, with the redirection number", Concat({Ie(0x27, {0xE9}), redirection}),
       {{0x8009, Concat({{uint8_t(redirection.size())}, redirection})}}},
      {"a description the table does not know", Ie(0x27, {0x90}), {}},
      {"an empty indicator", Ie(0x27, {}), {}},
      {"no indicator", {}, {}},
  };
  StartLine(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    plci->log.events.clear();
    Network(Msg(ref, 0x6E, c.elements));
    ASSERT_EQ(plci->log.events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_EQ(plci->log.events[i].selector, 3);
      EXPECT_EQ(plci->log.events[i].function, c.events[i].function);
      EXPECT_EQ(plci->log.events[i].data, c.events[i].data);
    }
    EXPECT_EQ(call->CallState(), uint8_t(S::Active));
    EndCall(plci.get(), call, ref);
  }
}

// ---------------------------------------------------------------------------
// Operations the network invokes on the call

// An invoke component {invoke id 5, operation, argument} in a Facility
// element of the profile (remote operations, or the networking extensions
// of QSIG's local values with their facility extension); `operation` is the
// whole operation value element.
Frame InvokeOf(const Frame& operation, const Frame& argument, uint8_t profile = 0x91) {
  const Frame extension = profile == 0x9F ? Frame{0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00} : Frame{};
  return Ie(0x1C, Concat({{profile}, extension, Ie(0xA1, Concat({{0x02, 0x01, 0x05}, operation, argument}))}));
}

TEST_F(UserSuppServTest, ReceivedOperationsBecomeNotificationsAndInfo) {
  struct Info {
    int32_t number;
    int16_t maskBit;
    Frame contents;
  };
  struct Case {
    const char* name;
    Frame facility;
    std::vector<Info> infos;        // among 0x4006, 0x4008, 0x74 and 0x4C
    std::vector<uint16_t> functions;  // selector 3 events
    Frame eventData;
  };
  const Frame partyDisc = {0x02, 0x01, 0x2E};                      // local 46
  const Frame leg2Oid = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x15};      // 1.3.12.9.21
  const Frame leg2Local = {0x02, 0x01, 0x15};                      // local 21
  const Frame legacyOid = {0x06, 0x06, 0x2B, 0x0C, 0x02, 0x88, 0x52, 0x0F};  // 1.3.12.2.1106.15
  const Frame completeOid = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x0C};  // 1.3.12.9.12
  const Frame completeLocal = {0x02, 0x01, 0x0C};                  // local 12
  const Frame activeOid = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x0B};    // 1.3.12.9.11
  const Frame activeLocal = {0x02, 0x01, 0x0B};                    // local 11
  // Connected address allowed, unknown "71", not screened; connected name
  // "Desk"; an argument extension behind.
  const Frame active = Ie(0x30, {0xA0, 0x07, 0x80, 0x02, '7', '1', 0x0A, 0x01, 0x00, 0x80, 0x04, 'D', 'e', 's', 'k',
                                 0xAA, 0x00});
  const Info deskName{0x4006, 13, {0x00, 0x80, 'D', 'e', 's', 'k'}};
  const Info deskNumber{0x4C, 7, {0x00, 0x80, '7', '1'}};
  // Counter 1, reason cfu, diverting number "4930" (public international),
  // redirecting name "Bo", name of the first called party "Al".
  const Frame leg2 = Ie(0x30, {0x02, 0x01, 0x01, 0x0A, 0x01, 0x01, 0xA1, 0x0D, 0xA0, 0x0B, 0xA1, 0x09, 0x0A, 0x01,
                               0x01, 0x12, 0x04, '4', '9', '3', '0', 0xA3, 0x04, 0x80, 0x02, 'B', 'o', 0xA4, 0x04,
                               0x80, 0x02, 'A', 'l'});
  const Frame leg2Number = {0x11, 0x00, 0x8F, '4', '9', '3', '0'};
  const Frame legacy = {0x30, 0x0D, 0x0A, 0x01, 0x02, 0xA0, 0x05, 0x80, 0x03, '1', '2', '3', 0x81, 0x01, 'X'};
  const Frame complete = Ie(0x30, {0x0A, 0x01, 0x00, 0xA0, 0x05, 0x80, 0x03, '1', '2', '3', 0xA0, 0x04, 0x80, 0x02,
                                   'A', 'l', 0x0A, 0x01, 0x01});
  const std::vector<Case> cases = {
      {"PartyDISC", InvokeOf(partyDisc, {0x02, 0x01, 0x03}), {}, {0x8016}, {0x03, 0x00, 0x00, 0x00}},
      {"PartyDISC without its party", InvokeOf(partyDisc, {}), {}, {}, {}},
      {"diverting leg 2",
       InvokeOf(leg2Oid, leg2),
       {{0x4006, 13, {0x00, 0x80, 'B', 'o'}}, {0x4008, 13, {0x00, 0x80, 'A', 'l'}}, {0x74, 10, leg2Number}},
       {},
       {}},
      {"diverting leg 2 by local value",
       InvokeOf(leg2Local, leg2, 0x9F),
       {{0x4006, 13, {0x00, 0x80, 'B', 'o'}}, {0x4008, 13, {0x00, 0x80, 'A', 'l'}}, {0x74, 10, leg2Number}},
       {},
       {}},
      {"diverting leg 2 cut inside its number", InvokeOf(leg2Oid, {0x30, 0x0B, 0x02, 0x01, 0x01, 0x0A, 0x01, 0x01,
                                                                   0xA1, 0x0D, 0xA0, 0x0B, 0xA1}),
       {}, {}, {}},
      {"the proprietary diverting leg", InvokeOf(legacyOid, legacy), {{0x74, 10, {0x01, 0x00, 0x81, '1', '2', '3'}}},
       {}, {}},
      {"transfer complete",
       InvokeOf(completeOid, complete),
       {{0x4006, 13, {0x00, 0x80, 'A', 'l'}}, {0x4C, 7, {0x00, 0x80, '1', '2', '3'}}},
       {},
       {}},
      {"transfer complete by local value", InvokeOf(completeLocal, complete, 0x9F),
       {{0x4006, 13, {0x00, 0x80, 'A', 'l'}}, {0x4C, 7, {0x00, 0x80, '1', '2', '3'}}}, {}, {}},
      {"transfer complete without its number", InvokeOf(completeOid, Ie(0x30, {0x0A, 0x01, 0x00})), {}, {}, {}},
      {"transfer active", InvokeOf(activeOid, active), {deskName, deskNumber}, {}, {}},
      {"transfer active by local value", InvokeOf(activeLocal, active, 0x9F), {deskName, deskNumber}, {}, {}},
      {"transfer active, address restricted",
       InvokeOf(activeOid, Ie(0x30, {0x81, 0x00, 0x80, 0x04, 'D', 'e', 's', 'k'})), {deskName}, {}, {}},
      {"transfer active without a name", InvokeOf(activeOid, Ie(0x30, {0xA0, 0x07, 0x80, 0x02, '7', '1', 0x0A, 0x01,
                                                                        0x00})),
       {deskNumber}, {}, {}},
      {"transfer active cut inside its name",
       InvokeOf(activeOid, Ie(0x30, {0xA0, 0x07, 0x80, 0x02, '7', '1', 0x0A, 0x01, 0x00, 0x80, 0x09, 'D', 'e'})), {},
       {}, {}},
      {"transfer active without its address", InvokeOf(activeOid, Ie(0x30, {0x80, 0x04, 'D', 'e', 's', 'k'})), {}, {},
       {}},
  };
  StartLine(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    plci->log.infos.clear();
    plci->log.events.clear();
    Network(Msg(ref, 0x62, c.facility));
    std::vector<Info> infos;
    for (const InfoRecord& info : plci->log.infos) {
      if (info.infoNumber == 0x4006 || info.infoNumber == 0x4008 || info.infoNumber == 0x74 || info.infoNumber == 0x4C)
        infos.push_back({info.infoNumber, info.maskBit, BytesOf(info.contents)});
    }
    ASSERT_EQ(infos.size(), c.infos.size());
    for (size_t i = 0; i < infos.size(); ++i) {
      EXPECT_EQ(infos[i].number, c.infos[i].number) << i;
      EXPECT_EQ(infos[i].maskBit, c.infos[i].maskBit) << i;
      EXPECT_EQ(infos[i].contents, c.infos[i].contents) << i;
    }
    std::vector<uint16_t> functions;
    for (const PlciLog::Event& event : plci->log.events) {
      functions.push_back(event.function);
      EXPECT_EQ(event.selector, 3);
      EXPECT_EQ(event.data, c.eventData);
    }
    EXPECT_EQ(functions, c.functions);
    EXPECT_EQ(call->CallState(), uint8_t(S::Active));
    EndCall(plci.get(), call, ref);
  }
}

// ---------------------------------------------------------------------------
// Invocations on the call

TEST_F(UserSuppServTest, InvocationsGoInFacilityAndCompleteWithTheAnswer) {
  struct Case {
    const char* name;
    std::function<uint32_t(ExternalDSS1*, FacDescriptor*)> request;
    uint8_t localValue;
    Frame argument;  // the bytes behind the operation value
  };
  const std::vector<Case> cases = {
      {"MCID", [](ExternalDSS1* c, FacDescriptor* d) { return c->McidReq(d); }, 3, {}},
      {"3PTY Begin", [](ExternalDSS1* c, FacDescriptor* d) { return c->ThreePartyBeginReq(d); }, 4, {}},
      {"3PTY End", [](ExternalDSS1* c, FacDescriptor* d) { return c->ThreePartyEndReq(d); }, 5, {}},
      {"CONF Begin", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfBeginReq(d, 3); }, 40, {0x02, 0x01, 0x03}},
      {"CONF Begin without a size", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfBeginReq(d, 0); }, 40, {}},
      {"CONF Add", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfAddReq(d, 7); }, 41, {0x02, 0x01, 0x07}},
      {"CONF Drop", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfDropReq(d, 8); }, 43, {0x02, 0x01, 0x08}},
      {"CONF Isolate", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfIsolateReq(d, 9); }, 44,
       {0x02, 0x01, 0x09}},
      {"CONF Reattach", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfReattachReq(d, 10); }, 45,
       {0x02, 0x01, 0x0A}},
  };
  StartLine(2);
  for (const Case& c : cases) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (refused ? ", refused" : ", accepted"));
      RefPtr<FakePlci> plci = NewPlci(line);
      RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
      ASSERT_TRUE(call);
      std::vector<uint32_t> results;
      EXPECT_EQ(c.request(call.get(), new (MORVANE_HERE) Recorded(&results, 0x0E)), 0u);
      const std::vector<Frame> sent = Sent();
      ASSERT_EQ(sent.size(), 1u);
      const Frame& f = sent[0];
      // Header, FACILITY, then 1C len 91 A1 len 02 01 id 02 01 value argument.
      ASSERT_GE(f.size(), 15u);
      EXPECT_EQ(f[3], 0x62);
      EXPECT_EQ(f[4], 0x1C);
      EXPECT_EQ(f[6], 0x91);
      EXPECT_EQ(f[7], 0xA1);
      const uint8_t id = f[11];
      EXPECT_EQ(Frame(f.begin() + 12, f.end()), Concat({{0x02, 0x01, c.localValue}, c.argument}));
      EXPECT_TRUE(results.empty());
      if (refused) {
        Network(Msg(ref, 0x62, Ie(0x1C, {0x91, 0xA3, 0x06, 0x02, 0x01, id, 0x02, 0x01, 0x00})));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0], 0u);
      } else {
        Network(Msg(ref, 0x62, Ie(0x1C, {0x91, 0xA2, 0x03, 0x02, 0x01, id})));
        EXPECT_EQ(results, std::vector<uint32_t>{0});
      }
      EndCall(plci.get(), call, ref);
    }
  }
}

// ---------------------------------------------------------------------------
// Explicit call transfer

// The invoke of a FACILITY the call sent: its id, operation value (tag,
// length, value) and argument.
struct SentInvoke {
  uint8_t id = 0;
  Frame operation;
  Frame argument;
};
SentInvoke ReadInvoke(const Frame& f) {
  SentInvoke out;
  // Header (4 octets), 1C len 91 A1 len 02 01 id, operation, argument.
  if (f.size() < 14 || f[3] != 0x62 || f[4] != 0x1C || f[6] != 0x91 || f[7] != 0xA1) return out;
  out.id = f[11];
  const size_t operationEnd = 14 + size_t(f[13]);
  if (operationEnd > f.size()) return out;
  out.operation.assign(f.begin() + 12, f.begin() + long(operationEnd));
  out.argument.assign(f.begin() + long(operationEnd), f.end());
  return out;
}

class UserTransferTest : public UserSuppServTest {
 protected:
  void StartTransferLine(uint32_t dchanProt, uint32_t ectType) {
    OpenLine({Dword(cfgkey::DChanProt, dchanProt), Dword(cfgkey::ECTType, ectType)});
  }
  // Answers the last invoke sent on the call of `callRef` with a return
  // result (argument: bytes behind the operation value) or an error.
  void Answer(uint8_t callRef, const SentInvoke& invoke, bool ok, const Frame& result = {}) {
    Frame component;
    if (ok && result.empty()) {
      component = Ie(0xA2, {0x02, 0x01, invoke.id});
    } else if (ok) {
      component = Ie(0xA2, Concat({{0x02, 0x01, invoke.id}, Ie(0x30, Concat({invoke.operation, result}))}));
    } else {
      component = Ie(0xA3, Concat({{0x02, 0x01, invoke.id}, {0x02, 0x01, 0x00}}));
    }
    Network(Msg(callRef, 0x62, Ie(0x1C, Concat({{0x91}, component}))));
  }
};

TEST_F(UserTransferTest, TransferAsksForTheLinkAndFallsBackByEctType) {
  const Frame implicitOp = {0x02, 0x01, 0x06};
  const Frame linkIdOp = {0x06, 0x06, 0x04, 0x00, 0x82, 0x71, 0x01, 0x04};
  const Frame explicitOp = {0x06, 0x06, 0x04, 0x00, 0x82, 0x71, 0x01, 0x01};
  struct Case {
    const char* name;
    uint32_t ectType;
    bool linkAnswered;  // the link identification request is answered with 5
    bool expectImplicit;  // the other call then gets EctExecute (else the explicit one, or nothing)
    bool expectNothing;
    uint32_t result;
  } const cases[] = {
      {"ECTType 1: implicit at once", 1, false, true, false, 0},
      {"ECTType 0: link identification, then the explicit transfer", 0, true, false, false, 0},
      {"ECTType 0: the link request fails, the implicit transfer follows", 0, false, true, false, 0},
      {"ECTType 2: a failed link request goes to the application", 2, false, false, true, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTransferLine(2, c.ectType);
    auto [plciA, a, refA] = ConnectedParty();
    auto [plciB, b, refB] = ConnectedParty();
    ASSERT_TRUE(a && b);
    std::vector<uint32_t> results;
    EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
    std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    if (c.ectType != 1) {
      EXPECT_EQ(sent[0][2], uint8_t(refA & 0x7F)) << "the link is asked for on the requesting call";
      const SentInvoke linkRequest = ReadInvoke(sent[0]);
      EXPECT_EQ(linkRequest.operation, linkIdOp);
      Answer(refA, linkRequest, c.linkAnswered, c.linkAnswered ? Frame{0x02, 0x01, 0x05} : Frame{});
      sent = link->Take();
    }
    if (c.expectNothing) {
      EXPECT_TRUE(sent.empty());
      ASSERT_EQ(results.size(), 1u);
      EXPECT_NE(results[0], 0u);
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0][2], uint8_t(refB & 0x7F)) << "the transfer goes on the other call";
      const SentInvoke transfer = ReadInvoke(sent[0]);
      EXPECT_EQ(transfer.operation, c.expectImplicit ? implicitOp : explicitOp);
      if (!c.expectImplicit) {
        EXPECT_EQ(transfer.argument, (Frame{0x02, 0x01, 0x05})) << "with the link identification";
      }
      EXPECT_TRUE(results.empty());
      Answer(refB, transfer, true);
      EXPECT_EQ(results, std::vector<uint32_t>{c.result});
    }
    EndCall(plciA.get(), a, refA);
    EndCall(plciB.get(), b, refB);
  }
}

// VN4: "*28#" on the other call; the facility answers complete the queued
// requests oldest first, TFAC each one left with 0x3303.
TEST_F(UserTransferTest, Vn4TransfersQueueOnTheOtherCall) {
  StartTransferLine(17, 0);
  auto [plciA, a, refA] = ConnectedParty();
  auto [plciB, b, refB] = ConnectedParty();
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> first, second, third;
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&first, 6)), 0u);
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&second, 6)), 0u);
  const Frame code = Msg(uint8_t(refB & 0x7F), 0x62, Ie(0x20, {0x00, '*', '2', '8', '#'}));
  EXPECT_EQ(Sent(), (std::vector<Frame>{code, code}));
  Network(Msg(refB, 0x6A));
  EXPECT_EQ(first, std::vector<uint32_t>{0});
  EXPECT_TRUE(second.empty()) << "one answer completes the oldest request only";
  Advance(ExternalDSS1Base::kTFacMs);
  EXPECT_EQ(second, std::vector<uint32_t>{0x3303});
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&third, 6)), 0u);
  Network(Msg(refB, 0x72, CauseIe(0xE9)));
  EXPECT_EQ(third, std::vector<uint32_t>{0x34E9});
  link->Take();
  EndCall(plciA.get(), a, refA);
  EndCall(plciB.get(), b, refB);
}

TEST_F(UserTransferTest, DeflectionOfAnOfferedCall) {
  StartTransferLine(2, 0);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
  ASSERT_TRUE(call);
  std::vector<uint32_t> results;
  const uint8_t number[] = {4, 0x00, '4', '5', '6'};
  const uint8_t subaddress[] = {0};
  EXPECT_EQ(call->CallDeflectionReq(new (MORVANE_HERE) Recorded(&results, 0x0D), number, subaddress, 1, 0), 0u);
  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const SentInvoke invoke = ReadInvoke(sent[0]);
  EXPECT_EQ(invoke.operation, (Frame{0x02, 0x01, 0x0D}));
  // SEQUENCE {Address SEQUENCE {unknown number "456"}, BOOLEAN TRUE}
  EXPECT_EQ(invoke.argument, (Frame{0x30, 0x0A, 0x30, 0x05, 0x80, 0x03, '4', '5', '6', 0x01, 0x01, 0xFF}));
  Answer(ref, invoke, true);
  EXPECT_EQ(results, std::vector<uint32_t>{0});
  EndCall(plci.get(), call, ref);
}

// ---------------------------------------------------------------------------
// The QSIG transfer

// The invoke of a QSIG FACILITY: behind the profile, the facility
// extension and the interpretation; empty id 0 when there is none.
SentInvoke ReadQsigInvoke(const Frame& f) {
  SentInvoke out;
  if (f.size() < 8 || f[3] != 0x62 || f[4] != 0x1C) return out;
  size_t at = 7;
  if (at < f.size() && f[at] == 0xAA) at += 2 + size_t(f[at + 1]);
  if (at < f.size() && f[at] == 0x8B) at += 3;
  if (at + 5 >= f.size() || f[at] != 0xA1) return out;
  out.id = f[at + 4];
  const size_t operation = at + 5;
  const size_t operationEnd = operation + 2 + size_t(f[operation + 1]);
  const size_t componentEnd = at + 2 + size_t(f[at + 1]);
  if (operationEnd > componentEnd || componentEnd > f.size()) return out;
  out.operation.assign(f.begin() + long(operation), f.begin() + long(operationEnd));
  out.argument.assign(f.begin() + long(operationEnd), f.begin() + long(componentEnd));
  return out;
}

// A QSIG Facility element's start: the profile, the facility extension.
const Frame kQsigProfile = {0x91, 0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00};

Frame QsigOp(uint8_t n) { return {0x06, 0x04, 0x2B, 0x0C, 0x09, n}; }

class QsigTransferTest : public UserTransferTest {
 protected:
  // An outgoing call the PBX has only alerted.
  RefPtr<ExternalDSS1> AlertingCall(FakePlci* plci) {
    RefPtr<ExternalDSS1> call = PlaceCall(plci, "124");
    if (!call) return call;
    Network(Msg(ref, 0x02, Ie(0x18, {0x8A})));
    Network(Msg(ref, 0x01));
    link->Take();
    return call;
  }
  // A return result {id, {operation, argument}}, or a return error.
  void QsigAnswer(uint8_t callRef, const SentInvoke& invoke, bool ok, const Frame& argument = {}) {
    const Frame component = ok ? Ie(0xA2, Concat({{0x02, 0x01, invoke.id}, Ie(0x30, Concat({invoke.operation, argument}))}))
                               : Ie(0xA3, Concat({{0x02, 0x01, invoke.id}, {0x02, 0x01, 0x00}}));
    Network(Msg(callRef, 0x62, Ie(0x1C, Concat({kQsigProfile, component}))));
  }
  static bool Transferred(const FakePlci& plci) { return HasInfo(plci, 0x8045); }
};

// By rerouting: callTransferIdentify (with QSIG's NULL argument) on the
// secondary call, its result's argument passed on in callTransferInitiate
// on the primary call; the PBX's clearing then ends the transfer with 0.
TEST_F(QsigTransferTest, ByReroutingTheIdentifyResultGoesOnInTheInitiate) {
  StartTransferLine(9, 0);
  auto [plciA, a, refA] = ConnectedParty();
  auto [plciB, b, refB] = ConnectedParty();
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> results;
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], uint8_t(refB & 0x7F)) << "identify on the secondary call";
  const SentInvoke identify = ReadQsigInvoke(sent[0]);
  EXPECT_EQ(identify.operation, QsigOp(7));
  EXPECT_EQ(identify.argument, (Frame{0x05, 0x00})) << "the NULL DummyArg";
  // CTIdentifyRes {callIdentity "42", reroutingNumber unknown "55"}.
  const Frame identity = Ie(0x30, {0x12, 0x02, '4', '2', 0x80, 0x02, '5', '5'});
  QsigAnswer(refB, identify, true, identity);
  sent = link->Take();
  ASSERT_EQ(sent.size(), 1u) << "the answer is the transfer's, not the call's";
  EXPECT_EQ(sent[0][2], uint8_t(refA & 0x7F)) << "initiate on the primary call";
  const SentInvoke initiate = ReadQsigInvoke(sent[0]);
  EXPECT_EQ(initiate.operation, QsigOp(9));
  EXPECT_EQ(initiate.argument, identity);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(plciA->log.infos.empty() || !HasInfo(*plciA, 0x1C)) << "the result reached no PLCI";
  QsigAnswer(refA, initiate, true);
  EndCall(plciA.get(), a, refA);
  EXPECT_EQ(results, std::vector<uint32_t>{0});
  EndCall(plciB.get(), b, refB);
}

// While the identify is unanswered a clearing ends the transfer with the
// clearing's cause, or 0x3303 without one: never with success.
TEST_F(QsigTransferTest, ClearingWhileTheIdentifyIsUnansweredFailsTheTransfer) {
  struct Case {
    const char* name;
    Frame clearing;  // from the PBX on the primary call
    uint32_t result;
  } const cases[] = {
      {"DISCONNECT with cause 27", Msg(0, 0x45, CauseIe(0x9B)), 0x349B},
      {"RELEASE without a cause", Msg(0, 0x4D), 0x3303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTransferLine(9, 0);
    auto [plciA, a, refA] = ConnectedParty();
    auto [plciB, b, refB] = ConnectedParty();
    ASSERT_TRUE(a && b);
    std::vector<uint32_t> results;
    EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
    Sent();
    Frame clearing = c.clearing;
    clearing[2] = refA;
    Network(clearing);
    EXPECT_EQ(results, std::vector<uint32_t>{c.result});
    Advance(ExternalDSS1Base::kT308Ms * 2 + 100);
    a.Reset();
    EndCall(plciB.get(), b, refB);
  }
}

// The answers to the identify decide by ECTType: refused, the calls are
// joined here (QSIG operation 86 with its NULL on the primary call, the
// PLCIs told after 1 s) or, with ECTType 1, the transfer fails with
// 0x3303; ECTType 2 joins at once without asking.
TEST_F(QsigTransferTest, AJoinFollowsARefusalUnlessEctTypeForbidsIt) {
  struct Case {
    const char* name;
    uint32_t ectType;
    bool identify;  // an identify is sent (and refused)
    bool joined;
    uint32_t result;
  } const cases[] = {
      {"ECTType 0: refused, joined", 0, true, true, 0},
      {"ECTType 1: refused, failed", 1, true, false, 0x3303},
      {"ECTType 2: joined at once", 2, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTransferLine(9, c.ectType);
    auto [plciA, a, refA] = ConnectedParty();
    auto [plciB, b, refB] = ConnectedParty();
    ASSERT_TRUE(a && b);
    std::vector<uint32_t> results;
    EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
    std::vector<Frame> sent = Sent();
    if (c.identify) {
      ASSERT_EQ(sent.size(), 1u);
      QsigAnswer(refB, ReadQsigInvoke(sent[0]), false);
      sent = link->Take();
    }
    if (c.joined) {
      // Each PBX hears the other end's number (callTransferComplete, end
      // designation primary on the primary call), then the join.
      ASSERT_EQ(sent.size(), 3u);
      const SentInvoke completeA = ReadQsigInvoke(sent[0]);
      const SentInvoke completeB = ReadQsigInvoke(sent[1]);
      EXPECT_EQ(sent[0][2], uint8_t(refA & 0x7F));
      EXPECT_EQ(completeA.operation, QsigOp(12));
      EXPECT_EQ(Frame(completeA.argument.begin() + 2, completeA.argument.begin() + 5), (Frame{0x0A, 0x01, 0x00}));
      EXPECT_EQ(sent[1][2], uint8_t(refB & 0x7F));
      EXPECT_EQ(completeB.operation, QsigOp(12));
      EXPECT_EQ(Frame(completeB.argument.begin() + 2, completeB.argument.begin() + 5), (Frame{0x0A, 0x01, 0x01}));
      EXPECT_EQ(sent[2][2], uint8_t(refA & 0x7F));
      const SentInvoke join = ReadQsigInvoke(sent[2]);
      EXPECT_EQ(join.operation, QsigOp(86));
      EXPECT_EQ(join.argument, (Frame{0x05, 0x00}));
      EXPECT_TRUE(results.empty()) << "the join waits 1 s";
      Advance(1100);
      EXPECT_TRUE(Transferred(*plciA));
      EXPECT_TRUE(Transferred(*plciB));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(results, std::vector<uint32_t>{c.result});
    EndCall(plciA.get(), a, refA);
    EndCall(plciB.get(), b, refB);
  }
}

// A join while the secondary call still alerts: its CONNECT goes on to the
// primary call as callTransferActive, and when the 1 s join timer ran out
// meanwhile the calls are joined at once.
TEST_F(QsigTransferTest, ASecondaryConnectAfterTheJoinTimerJoinsAtOnce) {
  StartTransferLine(9, 2);
  RefPtr<FakePlci> plciA = NewPlci(line);
  RefPtr<ExternalDSS1> a = ConnectedCall(plciA.get());
  const uint8_t refA = ref;
  RefPtr<FakePlci> plciB = NewPlci(line);
  RefPtr<ExternalDSS1> b = AlertingCall(plciB.get());
  const uint8_t refB = ref;
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> results;
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
  Sent();
  EXPECT_TRUE(Transferred(*plciA)) << "the primary call is handed on at once";
  Advance(1500);
  EXPECT_TRUE(results.empty()) << "the secondary call has not answered";
  Network(Msg(refB, 0x07, Ie(0x4C, {0x01, 0x80, '7', '1'})));
  const std::vector<Frame> sent = link->Take();
  ASSERT_FALSE(sent.empty());
  const SentInvoke active = ReadQsigInvoke(sent[0]);
  EXPECT_EQ(sent[0][2], uint8_t(refA & 0x7F));
  EXPECT_EQ(active.operation, QsigOp(11));
  EXPECT_EQ(results, std::vector<uint32_t>{0}) << "joined at the CONNECT";
  EXPECT_TRUE(Transferred(*plciB));
  EndCall(plciA.get(), a, refA);
  EndCall(plciB.get(), b, refB);
}

// On a QSIG line an offered call is deflected by callRerouteing to the
// PBX: reason cfu, the new address, counter 1, the call's bearer, the
// number it was called with as last rerouteing number, subscription option
// 2 and the calling number; the PBX's answer completes the request.
TEST_F(QsigTransferTest, DeflectionReroutesTheOfferedCall) {
  StartTransferLine(9, 0);
  OfferApp* app = Listen(line, dispatcher);
  const Frame bc = {0x80, 0x90, 0xA3};
  Network(Msg(0x05, 0x05, Concat({Ie(0x04, bc), Ie(0x18, {0x89}), Ie(0x6C, {0x00, 0x80, '7', '7'}),
                                  Ie(0x70, {0x80, '1', '2'})})));
  ASSERT_EQ(app->plcis.size(), 1u);
  auto* call = dynamic_cast<ExternalDSS1*>(app->calls[0]);
  ASSERT_NE(call, nullptr);
  link->Take();
  std::vector<uint32_t> results;
  const uint8_t number[] = {4, 0x00, '4', '5', '6'};
  const uint8_t subaddress[] = {0};
  AsPlci(app->plcis[0].get(), [&] {
    EXPECT_EQ(call->CallDeflectionReq(new (MORVANE_HERE) Recorded(&results, 0x0D), number, subaddress, 1, 0), 0u);
  });
  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const SentInvoke invoke = ReadQsigInvoke(sent[0]);
  EXPECT_EQ(invoke.operation, QsigOp(19));
  const Frame argument = Concat({{0x0A, 0x01, 0x01},                                // rerouteing reason
                                 {0x30, 0x05, 0x80, 0x03, '4', '5', '6'},           // called address
                                 {0x02, 0x01, 0x01},                                // counter
                                 {0x40, 0x09, 0x04, 0x03, 0x80, 0x90, 0xA3,         // PSS1 element: BC,
                                  0x7C, 0x00, 0x7D, 0x00},                          // no LLC, no HLC
                                 {0xA1, 0x06, 0xA0, 0x04, 0x80, 0x02, '1', '2'},    // last rerouteing number
                                 {0x82, 0x01, 0x02},                                // subscription option
                                 {0xA4, 0x09, 0xA0, 0x07, 0x80, 0x02, '7', '7', 0x0A, 0x01, 0x00}});  // calling
  EXPECT_EQ(invoke.argument, Concat({{0x30, uint8_t(argument.size())}, argument}));
  QsigAnswer(0x05, invoke, true);
  EXPECT_EQ(results, std::vector<uint32_t>{0});
}

// ---------------------------------------------------------------------------
// Calls that carry their invocation in the SETUP

// The elements of a SETUP frame (behind the 4-octet header), by identifier.
std::vector<uint8_t> ElementIds(const Frame& setup) {
  std::vector<uint8_t> ids;
  for (size_t at = 4; at < setup.size();) {
    const uint8_t id = setup[at];
    ids.push_back(id);
    at += (id & 0x80) ? 1 : 2 + (at + 1 < setup.size() ? setup[at + 1] : 0);
  }
  return ids;
}

// The CCBS call of `ccbsReference` on `call`, with the bearer `bc`.
uint32_t CcbsCallOf(ExternalDSS1* call, FacDescriptor* request, uint8_t ccbsReference, const Frame& bc) {
  ServiceRecord service;
  service.Init(2);
  service.bc = X(bc);
  BProtocol protocol;
  protocol.SetDefault();
  CallParams params;
  params.Init();
  const uint32_t result = call->CcbsCallReq(request, ccbsReference, service, protocol, params);
  params.Free();
  service.Free();
  return result;
}

// CONF Begin on a new call, CONF Split and the CCBS call each place a call
// whose SETUP carries the invocation (a conference call: speech bearer, no
// numbers; a CCBS call: the request's bearer, never a party number); the
// network's answer to the invocation completes the request.
TEST_F(UserSuppServTest, ServiceCallsCarryTheirInvocationInTheSetup) {
  struct Case {
    const char* name;
    std::function<uint32_t(ExternalDSS1*, FacDescriptor*)> request;
    Frame invoke;  // operation and argument as the SETUP's Facility carries them
    Frame bc;
  };
  const Frame speech = {0x80, 0x90, 0xA3};
  const Frame data = {0x88, 0x90};
  const std::vector<Case> cases = {
      {"CONF Begin", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfBeginReq(d, 5); },
       {0x02, 0x01, 0x28, 0x02, 0x01, 0x05}, speech},
      {"CONF Split", [](ExternalDSS1* c, FacDescriptor* d) { return c->ConfSplitReq(d, 2, 3); },
       {0x02, 0x01, 0x2A, 0x30, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03}, speech},
      {"CCBS call",
       [&](ExternalDSS1* c, FacDescriptor* d) { return CcbsCallOf(c, d, 9, data); },
       {0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x07, 0x02, 0x01, 0x09}, data},
  };
  StartLine(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = NewCall();
    ASSERT_TRUE(call);
    Sent();  // what the clearing of the case before left
    std::vector<uint32_t> results;
    AsPlci(plci.get(), [&] { EXPECT_EQ(c.request(call.get(), new (MORVANE_HERE) Recorded(&results, 0x17)), 0u); });
    const std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const Frame& setup = sent[0];
    ASSERT_GT(setup.size(), 4u);
    EXPECT_EQ(setup[3], 0x05);
    const std::vector<uint8_t> ids = ElementIds(setup);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x6C), 0) << "no calling number";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x70), 0) << "no called number";
    const Frame bc = Ie(0x04, c.bc);
    EXPECT_NE(std::search(setup.begin(), setup.end(), bc.begin(), bc.end()), setup.end()) << "the bearer";
    EXPECT_NE(std::search(setup.begin(), setup.end(), c.invoke.begin(), c.invoke.end()), setup.end())
        << "the invocation";
    ref = uint8_t(call->CallRefKey() | 0x80);
    // The invoke id is the octet before the operation.
    const auto op = std::search(setup.begin(), setup.end(), c.invoke.begin(), c.invoke.end());
    const uint8_t id = *(op - 1);
    Network(Msg(ref, 0x02, Ie(0x18, {0x89})));
    Network(Msg(ref, 0x62, Ie(0x1C, Concat({{0x91}, Ie(0xA2, {0x02, 0x01, id})}))));
    EXPECT_EQ(results, std::vector<uint32_t>{0});
    link->Take();
    EndCall(plci.get(), call, ref);
  }
}

// The CCBS call's ccbsCall is answered by the call: a network that takes
// the SETUP on has accepted the CCBS call (the request completes with 0 at
// once, and the invocation's supervision never turns it into 0x3303); a
// return error or reject of the network's completes it with that, a
// clearing before any progress with the clearing's cause; a network that
// says nothing at all leaves it unanswered (0x3303) when the call's own
// T303 has run out twice, not after the second an invocation waits.
TEST_F(UserSuppServTest, ACcbsCallIsAnsweredByTheCallsProgressOrClearing) {
  struct Case {
    const char* name;
    // The network's answers; the octet 0xEE in them stands for the invoke id.
    std::vector<Frame> answers;
    uint32_t result;
  };
  const uint8_t kId = 0xEE;
  const std::vector<Case> cases = {
      {"CALL PROCEEDING", {Msg(0, 0x02, Ie(0x18, {0x89}))}, 0},
      {"SETUP ACKNOWLEDGE", {Msg(0, 0x0D, Ie(0x18, {0x89}))}, 0},
      {"ALERTING at once", {Msg(0, 0x01, Ie(0x18, {0x89}))}, 0},
      {"CONNECT at once", {Msg(0, 0x07, Ie(0x18, {0x89}))}, 0},
      {"its result, then CALL PROCEEDING",
       {Msg(0, 0x62, Ie(0x1C, Concat({{0x91}, Ie(0xA2, {0x02, 0x01, kId})}))), Msg(0, 0x02, Ie(0x18, {0x89}))},
       0},
      {"return error in the DISCONNECT (invalid CCBS reference)",
       {Msg(0, 0x45, Concat({CauseIe(0x9F), Ie(0x1C, Concat({{0x91}, Ie(0xA3, {0x02, 0x01, kId, 0x02, 0x01, 0x14})}))}))},
       0x3614},
      {"reject in the RELEASE COMPLETE",
       {Msg(0, 0x5A, Concat({CauseIe(0x9F), Ie(0x1C, Concat({{0x91}, Ie(0xA4, {0x02, 0x01, kId, 0x81, 0x01, 0x01})}))}))},
       0x3701},
      {"DISCONNECT without an answer to the invocation (user busy)", {Msg(0, 0x45, CauseIe(0x91))}, 0x3491},
      {"RELEASE COMPLETE without one (no circuit)", {Msg(0, 0x5A, CauseIe(0xA2))}, 0x34A2},
      {"nothing at all", {}, 0x3303},
  };
  StartLine(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = NewCall();
    ASSERT_TRUE(call);
    Sent();
    std::vector<uint32_t> results;
    AsPlci(plci.get(), [&] {
      EXPECT_EQ(CcbsCallOf(call.get(), new (MORVANE_HERE) Recorded(&results, 0x12), 4, kSpeechBc), 0u);
    });
    const std::vector<Frame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const Frame ccbsCall = {0x06, 0x06, 0x04, 0x00, 0x82, 0x67, 0x01, 0x07};
    const auto op = std::search(sent[0].begin(), sent[0].end(), ccbsCall.begin(), ccbsCall.end());
    ASSERT_NE(op, sent[0].end()) << "the ccbsCall in the SETUP";
    const uint8_t id = *(op - 1);
    ref = uint8_t(call->CallRefKey() | 0x80);
    for (Frame answer : c.answers) {
      answer[2] = ref;
      std::replace(answer.begin(), answer.end(), kId, id);
      Network(answer);
    }
    if (c.answers.empty()) {
      Advance(2 * DispatchDSS1::kInvokeSupervisionMs);
      EXPECT_TRUE(results.empty()) << "the call's timers supervise it";
      Advance(2 * ExternalDSS1::kT303Ms);
      EXPECT_EQ(results, std::vector<uint32_t>{c.result}) << "the call ended unanswered";
    } else {
      EXPECT_EQ(results, std::vector<uint32_t>{c.result}) << "at once";
    }
    Advance(2 * DispatchDSS1::kInvokeSupervisionMs);
    EXPECT_EQ(results, std::vector<uint32_t>{c.result}) << "once";
    EXPECT_EQ(dispatcher->PendingInvokeCount(), 0u);
    // Whatever is left of the call ends.
    CallParams release;
    release.Init();
    AsPlci(plci.get(), [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, release); });
    Network(Msg(ref, 0x4D, CauseIe(0x90)));
    AsPlci(plci.get(), [&] { call->ReleaseCall(release); });
    release.Free();
    Network(Msg(ref, 0x5A));
    Advance(10000);
    link->Take();
    EXPECT_EQ(results, std::vector<uint32_t>{c.result}) << "once, whatever follows";
    call.Reset();
  }
}

// ---------------------------------------------------------------------------
// Requests on calls that have ended

// A transfer whose other call ends while the link identification is asked
// for fails with 0x3010 when the answer comes, instead of sending on a call
// reference that is gone; invocations on an ended call are refused the
// same way and send nothing.
TEST_F(UserTransferTest, RequestsOnEndedCallsAreRefusedAndSendNothing) {
  StartTransferLine(2, 0);
  auto [plciA, a, refA] = ConnectedParty();
  auto [plciB, b, refB] = ConnectedParty();
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> transfer;
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&transfer, 6)), 0u);
  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const SentInvoke linkRequest = ReadInvoke(sent[0]);
  RefPtr<ExternalDSS1> ended = b;
  EndCall(plciB.get(), b, refB);
  ASSERT_EQ(ended->CallState(), uint8_t(S::Released));
  link->Take();
  Answer(refA, linkRequest, false);  // refused: ECTType 0 falls back to the other call
  EXPECT_EQ(transfer, std::vector<uint32_t>{0x3010});
  EXPECT_TRUE(link->Take().empty()) << "nothing on the ended call's reference";

  std::vector<uint32_t> mcid;
  EXPECT_EQ(ended->McidReq(new (MORVANE_HERE) Recorded(&mcid, 0x0E)), 0x3010u);
  EXPECT_TRUE(Sent().empty());
  ended.Reset();
  EndCall(plciA.get(), a, refA);
}

// One QSIG transfer at a time: a second one while the first runs is
// refused with 0x3010 and the first goes on.
TEST_F(QsigTransferTest, ASecondTransferWhileOneRunsIsRefused) {
  StartTransferLine(9, 0);
  auto [plciA, a, refA] = ConnectedParty();
  auto [plciB, b, refB] = ConnectedParty();
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> first, second;
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&first, 6)), 0u);
  Sent();
  EXPECT_EQ(b->EctReq(a.get(), new (MORVANE_HERE) Recorded(&second, 6)), 0x3010u);
  EXPECT_TRUE(Sent().empty());
  EXPECT_NE(a->Interceptor(), nullptr);
  EXPECT_EQ(a->Interceptor(), b->Interceptor()) << "the first transfer still sees both calls";
  EndCall(plciA.get(), a, refA);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(b->Interceptor(), nullptr);
  EndCall(plciB.get(), b, refB);
}

// Hostile Facility elements and NOTIFY messages for a call alerting and
// for an active one: elements and components that claim more than the
// message holds, arguments cut inside, integers of no length or too long.
// The call reads only what it was given, tells the PLCI nothing of them
// and stays where it was.
TEST_F(QsigTransferTest, HostileFacilityAndNotifyTellNothing) {
  const Frame leg2Oid = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x15};
  const Frame completeOid = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x0C};
  struct Case {
    const char* name;
    uint8_t type;
    Frame elements;
  };
  const std::vector<Case> cases = {
      {"Facility element longer than the message", 0x62, {0x1C, 0x40, 0x91, 0xA1, 0x03, 0x02, 0x01, 0x05}},
      {"component longer than its element", 0x62, {0x1C, 0x05, 0x91, 0xA1, 0x30, 0x02, 0x01}},
      {"PartyDISC with an empty INTEGER", 0x62, InvokeOf({0x02, 0x01, 0x2E}, {0x02, 0x00})},
      {"PartyDISC with an INTEGER past the component", 0x62, InvokeOf({0x02, 0x01, 0x2E}, {0x02, 0x09, 0x01})},
      {"diverting leg 2 whose SEQUENCE claims too much", 0x62, InvokeOf(leg2Oid, {0x30, 0x7F, 0x02, 0x01, 0x01})},
      {"diverting leg 2 with a long-form length", 0x62, InvokeOf(leg2Oid, {0x30, 0x81, 0x03, 0x02, 0x01, 0x01})},
      {"transfer complete whose name runs past its end", 0x62,
       InvokeOf(completeOid, {0x30, 0x0C, 0x0A, 0x01, 0x00, 0xA0, 0x05, 0x80, 0x03, '1', '2', '3', 0xA0, 0x20})},
      {"a result for an invoke nobody sent", 0x62, Ie(0x1C, {0x91, 0xA2, 0x03, 0x02, 0x01, 0x77})},
      {"notification indicator without contents", 0x6E, {0x27, 0x00}},
      {"notification indicator longer than the message", 0x6E, {0x27, 0x09, 0xE9}},
      {"diverting notification with a cut redirection number", 0x6E, {0x27, 0x01, 0xE9, 0x76, 0x05, 0x81}},
  };
  for (const Case& c : cases) {
    for (bool active : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (active ? ", active call" : ", alerting call"));
      StartTransferLine(9, 0);
      RefPtr<FakePlci> plci = NewPlci(line);
      RefPtr<ExternalDSS1> call = active ? ConnectedCall(plci.get()) : AlertingCall(plci.get());
      ASSERT_TRUE(call);
      const uint8_t state = call->CallState();
      plci->log.infos.clear();
      plci->log.events.clear();
      Network(Msg(ref, c.type, c.elements));
      for (const InfoRecord& info : plci->log.infos) {
        EXPECT_NE(info.infoNumber, 0x4006);
        EXPECT_NE(info.infoNumber, 0x74);
        EXPECT_NE(info.infoNumber, 0x4C);
      }
      for (const PlciLog::Event& event : plci->log.events) {
        // Only the diverting notification itself, with an empty number.
        EXPECT_EQ(event.function, 0x8009);
        EXPECT_EQ(event.data, Frame{0});
      }
      EXPECT_EQ(call->CallState(), state);
      EndCall(plci.get(), call, ref);
    }
  }
}

// A callRerouteing argument: reason cfu, to unknown "333", counter 1, a
// speech bearer, last rerouteing number "124" (its digits' length octet
// `lastLength`), subscription option 2 and, `withCalling`, the calling
// number "777".
Frame RerouteingArgument(bool withCalling, uint8_t lastLength = 0x03) {
  Frame argument = Concat({{0x0A, 0x01, 0x01},
                           {0x30, 0x05, 0x80, 0x03, '3', '3', '3'},
                           {0x02, 0x01, 0x01},
                           {0x40, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3},
                           {0xA1, 0x07, 0xA0, 0x05, 0x80, lastLength, '1', '2', '4'},
                           {0x82, 0x01, 0x02}});
  if (withCalling) argument = Concat({argument, {0xA4, 0x0A, 0xA0, 0x08, 0x80, 0x03, '7', '7', '7', 0x0A, 0x01, 0x00}});
  return Ie(0x30, argument);
}

// The PBX's callRerouteing invoke (id 9) with `argument`.
Frame RerouteingInvoke(const Frame& argument) {
  const Frame rerouteing = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x13};
  return Ie(0x1C, Concat({kQsigProfile, Ie(0xA1, Concat({{0x02, 0x01, 0x09}, rerouteing, argument}))}));
}

// The PBX reroutes our alerting call (callRerouteing): the PLCI hears
// 0x8004, the old call reference ends with RELEASE COMPLETE cause 16 and
// the invocation's result, and a new SETUP on a new call reference goes to
// the new address with divertingLegInformation2 (the last rerouteing number
// as diverting number) and the calling number of the argument. An active
// call, or an argument that does not decode, is answered with error 1008.
TEST_F(QsigTransferTest, CallRerouteingOfOurAlertingCall) {
  enum Reply { kRerouted, kRefused, kNothing };
  struct Case {
    const char* name;
    bool active;
    Frame argument;
    Reply reply;
  } const cases[] = {
      {"alerting: rerouted", false, RerouteingArgument(true), kRerouted},
      {"active: refused", true, RerouteingArgument(true), kRefused},
      {"alerting, without the calling number: refused", false, RerouteingArgument(false), kRefused},
      {"alerting, a number that runs past its element: not even read", false, RerouteingArgument(false, 0x09),
       kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTransferLine(9, 0);
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = c.active ? ConnectedCall(plci.get()) : AlertingCall(plci.get());
    ASSERT_TRUE(call);
    const uint8_t oldRef = ref;
    plci->log.events.clear();
    Network(Msg(oldRef, 0x62, RerouteingInvoke(c.argument)));
    const std::vector<Frame> sent = Sent();
    if (c.reply == kNothing) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(plci->log.events.empty());
      EXPECT_EQ(call->CallState(), uint8_t(S::CallDelivered));
      EndCall(plci.get(), call, oldRef);
      continue;
    }
    if (c.reply == kRefused) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0][3], 0x62);
      // Return error 1008 with QSIG's Extension {2.999, NULL}.
      const Frame error = {0xA3, 0x0F, 0x02, 0x01, 0x09, 0x02, 0x02, 0x03, 0xF0,
                           0x30, 0x06, 0x06, 0x02, 0x88, 0x37, 0x05, 0x00};
      EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), error.begin(), error.end()), sent[0].end())
          << "return error 1008 with its Extension";
      EXPECT_TRUE(plci->log.events.empty());
      EndCall(plci.get(), call, oldRef);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][2], uint8_t(oldRef & 0x7F));
    EXPECT_EQ(sent[0][3], 0x5A) << "RELEASE COMPLETE";
    const Frame cause16 = {0x08, 0x02, 0x80, 0x90};
    EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), cause16.begin(), cause16.end()), sent[0].end());
    const Frame result = {0xA2, 0x03, 0x02, 0x01, 0x09};
    EXPECT_NE(std::search(sent[0].begin(), sent[0].end(), result.begin(), result.end()), sent[0].end());
    const Frame& setup = sent[1];
    EXPECT_EQ(setup[3], 0x05);
    EXPECT_NE(setup[2], uint8_t(oldRef & 0x7F)) << "a new call reference";
    const Frame called = Ie(0x70, {0x80, '3', '3', '3'});
    const Frame leg2Op = {0x06, 0x04, 0x2B, 0x0C, 0x09, 0x15};
    const Frame diverting = {0xA1, 0x07, 0xA0, 0x05, 0x80, 0x03, '1', '2', '4'};
    const Frame calling = {'7', '7', '7'};
    for (const Frame* part : {&called, &leg2Op, &diverting, &calling}) {
      EXPECT_NE(std::search(setup.begin(), setup.end(), part->begin(), part->end()), setup.end());
    }
    ASSERT_EQ(plci->log.events.size(), 1u);
    EXPECT_EQ(plci->log.events[0].function, 0x8004);
    EXPECT_EQ(call->CallState(), uint8_t(S::CallInitiated));
    ref = uint8_t(call->CallRefKey() | 0x80);
    EndCall(plci.get(), call, ref);
  }
}

// ---------------------------------------------------------------------------
// tshark reads what the calls send

// The messages of `frames` that carry a Facility element go into the
// capture.
void AddFacilityMessages(tsharkcheck::Capture* capture, const std::vector<Frame>& frames) {
  for (const Frame& frame : frames) {
    const uint8_t id[] = {0x1C};
    if (frame.size() > 4 && std::search(frame.begin() + 4, frame.end(), id, id + 1) != frame.end())
      capture->AddMessage(frame);
  }
}

// tshark 4.0 knows neither the ETSI local values 4, 5 and 6 (three-party
// and the implicit transfer) nor the transfer and CCBS object identifiers:
// its "Undecoded" notes on them are the only complaints let through.
bool EtsiAllowed(const std::string& message) {
  static const std::regex allowed("Undecoded (INV|RES): ([456]|0\\.4\\.0\\.(359|369)\\.1\\.[0-9]+)");
  return std::regex_match(message, allowed);
}

TEST_F(UserTransferTest, WhatTheCallsSendDecodesCleanlyWithTshark) {
  if (!tsharkcheck::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  tsharkcheck::Capture capture("suppserv");
  StartTransferLine(2, 0);
  auto [plciA, a, refA] = ConnectedParty();
  auto [plciB, b, refB] = ConnectedParty();
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> results;
  const auto recorded = [&results](uint16_t function) { return new (MORVANE_HERE) Recorded(&results, function); };
  a->ThreePartyBeginReq(recorded(7));
  a->ThreePartyEndReq(recorded(8));
  a->McidReq(recorded(0x0E));
  a->ConfBeginReq(recorded(0x17), 5);
  a->ConfAddReq(recorded(0x18), 1);
  a->ConfDropReq(recorded(0x1A), 1);
  a->ConfIsolateReq(recorded(0x1B), 1);
  a->ConfReattachReq(recorded(0x1C), 1);
  const uint8_t number[] = {4, 0x00, '4', '5', '6'};
  const uint8_t subaddress[] = {0};
  a->CallDeflectionReq(recorded(0x0D), number, subaddress, 1, 0);
  AddFacilityMessages(&capture, Sent());
  // The transfer: the link identification, then the transfer with it.
  EXPECT_EQ(a->EctReq(b.get(), recorded(6)), 0u);
  std::vector<Frame> sent = Sent();
  AddFacilityMessages(&capture, sent);
  ASSERT_EQ(sent.size(), 1u);
  Answer(refA, ReadInvoke(sent[0]), true, Frame{0x02, 0x01, 0x05});
  AddFacilityMessages(&capture, link->Take());
  // The implicit transfer of a call with itself.
  EXPECT_EQ(b->EctReq(b.get(), recorded(6)), 0u);
  AddFacilityMessages(&capture, Sent());
  EndCall(plciA.get(), a, refA);
  EndCall(plciB.get(), b, refB);
  link->Take();
  // The SETUPs of a conference's and a CCBS call's own calls.
  for (int which = 0; which < 2; ++which) {
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = NewCall();
    ASSERT_TRUE(call);
    AsPlci(plci.get(), [&] {
      if (which == 0) {
        call->ConfBeginReq(recorded(0x17), 3);
        return;
      }
      CcbsCallOf(call.get(), recorded(0x12), 4, {0x88, 0x90});
    });
    AddFacilityMessages(&capture, Sent());
    ref = uint8_t(call->CallRefKey() | 0x80);
    Network(Msg(ref, 0x5A, CauseIe(0x90)));
    call.Reset();
  }
  ASSERT_GE(capture.Frames(), 14u);
  tsharkcheck::CheckWithTshark(capture.Write("etsi.pcapng"), "ETSI", capture.Frames(), EtsiAllowed);
}

TEST_F(QsigTransferTest, WhatTheCallsSendDecodesCleanlyWithTshark) {
  if (!tsharkcheck::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  tsharkcheck::Capture capture("suppserv");
  StartTransferLine(9, 0);
  // The parties' answers name them (connectedName, 1.3.12.9.2): the
  // transfer passes the names on.
  const auto connectedName = [](const std::string& name) {
    Frame component = {0x02, 0x01, 0x07, 0x06, 0x04, 0x2B, 0x0C, 0x09, 0x02, 0x80, uint8_t(name.size())};
    component.insert(component.end(), name.begin(), name.end());
    return Ie(0x1C, Concat({kQsigProfile, Ie(0xA1, component)}));
  };
  RefPtr<FakePlci> plciA = NewPlci(line);
  RefPtr<ExternalDSS1> a = ConnectedCall(plciA.get(), connectedName("Desk A"));
  const uint8_t refA = ref;
  RefPtr<FakePlci> plciB = NewPlci(line);
  RefPtr<ExternalDSS1> b = AlertingCall(plciB.get());
  const uint8_t refB = ref;
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> results;
  // By rerouting: identify, its result, initiate; the PBX refuses the
  // initiate, the transfer abandons and joins (complete to both, 86, the
  // secondary's with A's name), and the secondary call's CONNECT goes on as
  // callTransferActive with its number and name.
  EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results, 6)), 0u);
  std::vector<Frame> sent = Sent();
  AddFacilityMessages(&capture, sent);
  ASSERT_EQ(sent.size(), 1u);
  // CTIdentifyRes {callIdentity "42", reroutingNumber unknown "555"}.
  QsigAnswer(refB, ReadQsigInvoke(sent[0]), true, Ie(0x30, {0x12, 0x02, '4', '2', 0x80, 0x03, '5', '5', '5'}));
  sent = link->Take();
  AddFacilityMessages(&capture, sent);
  ASSERT_EQ(sent.size(), 1u);
  QsigAnswer(refA, ReadQsigInvoke(sent[0]), false);
  const std::vector<Frame> joined = link->Take();
  const std::string deskA = "Desk A";
  EXPECT_TRUE(std::ranges::any_of(joined, [&](const Frame& f) {
    return std::search(f.begin(), f.end(), deskA.begin(), deskA.end()) != f.end();
  })) << "callTransferComplete names the other party";
  AddFacilityMessages(&capture, joined);
  Network(Msg(refB, 0x07, Concat({Ie(0x4C, {0x01, 0x80, '7', '1'}), connectedName("Desk B")})));
  const std::vector<Frame> active = link->Take();
  const std::string deskB = "Desk B";
  EXPECT_TRUE(std::ranges::any_of(active, [&](const Frame& f) {
    return std::search(f.begin(), f.end(), deskB.begin(), deskB.end()) != f.end();
  })) << "callTransferActive names who answered";
  AddFacilityMessages(&capture, active);
  Advance(1100);
  AddFacilityMessages(&capture, link->Take());
  EndCall(plciA.get(), a, refA);
  EndCall(plciB.get(), b, refB);
  link->Take();
  // The PBX reroutes an alerting call, and an active one, which we refuse
  // with the error "unspecified" 1008 and the Extension QSIG gives it.
  const Frame rerouteing = RerouteingInvoke(RerouteingArgument(true));
  {
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = AlertingCall(plci.get());
    ASSERT_TRUE(call);
    Network(Msg(ref, 0x62, rerouteing));
    AddFacilityMessages(&capture, Sent());
    ref = uint8_t(call->CallRefKey() | 0x80);
    EndCall(plci.get(), call, ref);
    link->Take();
  }
  {
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call = ConnectedCall(plci.get());
    ASSERT_TRUE(call);
    Network(Msg(ref, 0x62, rerouteing));
    const std::vector<Frame> refusal = Sent();
    ASSERT_EQ(refusal.size(), 1u);
    AddFacilityMessages(&capture, refusal);
    EndCall(plci.get(), call, ref);
    link->Take();
  }
  ASSERT_GE(capture.Frames(), 10u);
  tsharkcheck::CheckWithTshark(capture.Write("qsig.pcapng"), "QSIG", capture.Frames(),
                  [](const std::string&) { return false; });
}

}  // namespace
}  // namespace morvane::testing
