// ctest-labels: dss1 suppserv
// Supplementary services of our user-side calls on a QSIG line against an
// independent stack: Debian's libpri is the PBX at the far end of a bridged
// primary-rate D channel (its APDU decoder on, so its log names what it
// read). Hold and retrieve are the NOTIFY remote hold and remote retrieval
// libpri hears, complete 10 ms after it on our clock and keep the B
// channel; libpri's callRerouteing of our alerting call ends the old call
// reference and brings libpri a new SETUP with divertingLegInformation2,
// which libpri reads as redirected from the number and for the reason it
// gave; our deflection of a call libpri offered is its rerouting, and the
// rerouted SETUP libpri places brings our application the redirecting
// number, reason and name libpri reported;
// names go both ways (our calling name in the SETUP, libpri's connected
// name to the PLCI as 0x4002; our deflection names the caller); the
// transfer by join (ECTType 2) sends callTransferComplete on both calls,
// and libpri updates both connected parties with the other's name, a call
// answered after the join names its party to the other in
// callTransferActive, and libpri's clearing of one joined call ends both;
// with ECTType 0
// and 1 the transfer by rerouting comes first, whose identify libpri leaves
// unanswered: abandoned after 10 s, then joined (0) or failed (1).
// libpri keeps its timers on the wall clock and never needs them here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "tests/signalling/dss1_libpri_env.h"

namespace morvane::testing {
namespace {

using Machine = ExternalDss1Machine;

constexpr uint8_t kNotify = 0x6E;
constexpr uint8_t kNotificationIndicator = 0x27;
constexpr uint8_t kRemoteHold = 0xF9;
constexpr uint8_t kRemoteRetrieval = 0xFA;

class LibpriQsigTest : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1), Dword(cfgkey::CRLength, 2),
                     Dword(cfgkey::LineType, 1), Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2)},
                    30, false, pipe_.Near());
    StartPbx();
  }

  // libpri as the PBX on the line's far end, its APDU decoder on, and our
  // side up.
  void StartPbx() {
    peer_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_QSIG, LibpriLine::kPrimaryRate);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_APDU);
    AwaitUserLink();
  }

  bool PumpPeers() override { return peer_ && peer_->Pump(); }

  // Our call to libpri, which rings; its libpri call. With a calling name,
  // the calling party record carries it as a received name would.
  q931_call* Offered(FakePlci* plci, RefPtr<ExternalDSS1>* call, const std::string& callingName = "") {
    *call = RefPtr<ExternalDSS1>(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X({0x81, '4', '2', '1', '1'});
    request.numbers.numbers[NumberRecord::kCallingNumber] = X({0x01, 0x80, '7', '7', '7'});
    request.params.sendingComplete = 1;
    if (!callingName.empty()) {
      PartyRecord& party = request.numbers.parties[NumberRecord::kCallingParty];
      party.uriFlag = 1;
      party.numberType = 0;  // presentation allowed, simple name
      party.hostFlag = 1;
      party.host = X(Frame(callingName.begin(), callingName.end()));
    }
    peer_->events.clear();
    Connect(plci, call->get(), request);
    const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
    return ring ? ring->call : nullptr;
  }

  // The notification indicators of the NOTIFY messages libpri got.
  std::vector<uint8_t> NotificationsHeard() const {
    std::vector<uint8_t> out;
    for (const Frame& f : peer_->received) {
      // LAPD header (4), discriminator, call reference (length octet and
      // two octets), message type, then the elements.
      if (f.size() < 11 || f[4] != 0x08 || f[5] != 0x02 || f[8] != kNotify) continue;
      const Frame indicator = {kNotificationIndicator, 0x01};
      const auto at = std::search(f.begin() + 9, f.end(), indicator.begin(), indicator.end());
      if (at != f.end() && at + 2 < f.end()) out.push_back(*(at + 2));
    }
    return out;
  }

  void RerouteOurAlertingCall(int reason);

  // libpri's application names the party that answers `call`: its CONNECT
  // carries the name and number.
  void NameTheAnswer(q931_call* call, const char* name, const char* number) {
    pri_party_connected_line connected;
    std::memset(&connected, 0, sizeof connected);
    connected.id.name.valid = 1;
    connected.id.name.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
    connected.id.name.char_set = 1;
    std::snprintf(connected.id.name.str, sizeof connected.id.name.str, "%s", name);
    connected.id.number.valid = 1;
    connected.id.number.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
    std::snprintf(connected.id.number.str, sizeof connected.id.number.str, "%s", number);
    ASSERT_EQ(pri_connected_line_update(peer_->Pri(), call, &connected), 0);
  }

  // The connected-line updates libpri's application heard, by call.
  std::vector<std::pair<q931_call*, pri_party_connected_line>> ConnectedLineUpdates() const {
    std::vector<std::pair<q931_call*, pri_party_connected_line>> out;
    for (const LibpriEvent& e : peer_->events)
      for (const pri_subcommand& sub : e.subcommands)
        if (sub.cmd == PRI_SUBCMD_CONNECTED_LINE) out.emplace_back(e.call, sub.u.connected_line);
    return out;
  }

  void Clear(FakePlci* plci, RefPtr<ExternalDSS1>& call, q931_call* network) {
    CallParams params;
    params.Init();
    For(plci, [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
    AnswerHangups(*peer_, network);
    For(plci, [&] { call->ReleaseCall(params); });
    params.Free();
    Exchange();
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
  }

  FramePipe pipe_;
  std::optional<LibpriPeer> peer_;
};

// Hold and retrieve on a QSIG line: libpri hears NOTIFY remote hold and
// remote retrieval; each request completes 10 ms later on our clock, and the
// call keeps its B channel throughout.
TEST_F(LibpriQsigTest, HoldAndRetrieveAreNotifiedToLibpriAndComplete10msLater) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call;
  q931_call* network = Offered(plci.get(), &call);
  ASSERT_NE(network, nullptr) << Log();
  ASSERT_EQ(pri_answer(peer_->Pri(), network, 0, 0), 0);
  Exchange();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  ASSERT_EQ(line->ChannelsTaken(), 1);
  peer_->received.clear();
  std::vector<uint32_t> results;
  CallParams params;
  params.Init();
  For(plci.get(), [&] { EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u); });
  EXPECT_EQ(NotificationsHeard(), std::vector<uint8_t>{kRemoteHold}) << Log();
  EXPECT_TRUE(results.empty()) << "not before 10 ms";
  Pass(10, 10);
  EXPECT_EQ(results, std::vector<uint32_t>{0u});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallHeld));
  EXPECT_EQ(line->ChannelsTaken(), 1) << "the B channel stays with the held call";

  results.clear();
  peer_->received.clear();
  For(plci.get(), [&] { EXPECT_EQ(call->RetrieveReq(new (MORVANE_HERE) Recorded(&results), params), 0u); });
  EXPECT_EQ(NotificationsHeard(), std::vector<uint8_t>{kRemoteRetrieval}) << Log();
  EXPECT_TRUE(results.empty()) << "not before 10 ms";
  Pass(10, 10);
  EXPECT_EQ(results, std::vector<uint32_t>{0u});
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active));
  EXPECT_EQ(line->ChannelsTaken(), 1);
  params.Free();
  Clear(plci.get(), call, network);
  EXPECT_EQ(line->ChannelsTaken(), 0);
}

// libpri reroutes our alerting call: the PLCI hears 0x8004, libpri gets
// the old call reference's RELEASE COMPLETE with the result, and a new
// SETUP to the number it gave with divertingLegInformation2, which it
// offers as a redirected call: redirected from the number it rerouted
// from, for the reason it gave (each reason QSIG can carry).
TEST_F(LibpriQsigTest, LibprisCallRerouteingOfOurAlertingCallBringsItANewSetup) {
  pri_reroute_enable(peer_->Pri(), 1);
  for (const int reason : {PRI_REDIR_FORWARD_ON_NO_REPLY, PRI_REDIR_FORWARD_ON_BUSY, PRI_REDIR_UNCONDITIONAL}) {
    SCOPED_TRACE(reason);
    RerouteOurAlertingCall(reason);
  }
}

void LibpriQsigTest::RerouteOurAlertingCall(int reason) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call;
  q931_call* network = Offered(plci.get(), &call);
  ASSERT_NE(network, nullptr) << Log();
  ASSERT_EQ(pri_acknowledge(peer_->Pri(), network, 0, 1), 0);
  Exchange();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::CallDelivered)) << Log();

  pri_party_redirecting deflection;
  std::memset(&deflection, 0, sizeof deflection);
  deflection.to.number.valid = 1;
  deflection.to.number.plan = PRI_UNKNOWN;
  deflection.to.number.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  std::snprintf(deflection.to.number.str, sizeof deflection.to.number.str, "%s", "333");
  deflection.from.number.valid = 1;
  deflection.from.number.plan = PRI_UNKNOWN;
  deflection.from.number.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  std::snprintf(deflection.from.number.str, sizeof deflection.from.number.str, "%s", "4211");
  deflection.count = 1;
  deflection.reason = reason;
  plci->log.events.clear();
  peer_->events.clear();
  LibpriLog().clear();
  ASSERT_EQ(pri_reroute_call(peer_->Pri(), network, nullptr, &deflection, 2), 0) << Log();
  Exchange();
  EXPECT_NE(Log().find("ROSE_QSIG_CallRerouting"), std::string::npos) << Log();
  ASSERT_FALSE(plci->log.events.empty()) << Log();
  EXPECT_EQ(plci->log.events[0].function, 0x8004);
  // The old call reference ends with RELEASE COMPLETE, cause 16, and the
  // result of libpri's invocation.
  EXPECT_NE(Log().find("RESULT Component"), std::string::npos) << Log();
  bool oldCallEnded = false;
  for (const LibpriEvent& e : peer_->events)
    if (e.call == network && e.type == PRI_EVENT_HANGUP) oldCallEnded = e.cause == PRI_CAUSE_NORMAL_CLEARING;
  EXPECT_TRUE(oldCallEnded) << Log();
  const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << "the new SETUP\n" << Log();
  EXPECT_EQ(ring->called, "333");
  EXPECT_EQ(ring->redirecting, "4211") << "redirected from the number libpri rerouted from";
  EXPECT_EQ(ring->redirectingReason, reason) << "for libpri's reason";
  EXPECT_NE(ring->call, network) << "a call of its own";
  EXPECT_NE(Log().find("ROSE_QSIG_DivertingLegInformation2"), std::string::npos) << Log();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::CallInitiated)) << Log();
  q931_call* rerouted = ring->call;
  ASSERT_EQ(pri_answer(peer_->Pri(), rerouted, 0, 0), 0);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  Clear(plci.get(), call, rerouted);
  AnswerHangups(*peer_, network);
}

// Our deflection of a call libpri offered us is its callRerouteing: libpri
// reports the rerouting (from, to, reason), its application accepts and
// places the rerouted call, and that SETUP (its divertingLegInformation2)
// comes to us again: the application offered it hears, with the offer,
// the Redirecting number (info 0x74) with the number and reason libpri
// reported and the redirecting name libpri gave.
TEST_F(LibpriQsigTest, LibprisReroutedSetupBringsTheApplicationTheRedirectingNumberAndReason) {
  pri_reroute_enable(peer_->Pri(), 1);
  // libpri puts its QSIG invocations (divertingLegInformation2) into its
  // messages only with facilities switched on.
  pri_facility_enable(peer_->Pri());
  LibpriCall offer;
  offer.called = "12";
  offer.calling = "4411";
  q931_call* first = peer_->Place(offer);
  ASSERT_NE(first, nullptr);
  Exchange();
  ASSERT_EQ(app->plcis.size(), 1u) << Log();
  RefPtr<ExternalDSS1> offered(dynamic_cast<ExternalDSS1*>(app->calls.back()));
  ASSERT_TRUE(offered);
  FakePlci* plci = app->plcis.back().get();
  CallParams params;
  params.Init();
  For(plci, [&] { offered->AlertReq(params); });
  const uint8_t number[] = {4, 0x00, '4', '5', '6'};
  const uint8_t subaddress[] = {0};
  std::vector<uint32_t> results;
  peer_->events.clear();
  For(plci, [&] {
    EXPECT_EQ(offered->CallDeflectionReq(new (MORVANE_HERE) Recorded(&results), number, subaddress, 1, 0), 0u);
  });
  const pri_subcommand* reroute = nullptr;
  for (const LibpriEvent& e : peer_->events)
    if (const pri_subcommand* sub = e.Subcommand(PRI_SUBCMD_REROUTING)) reroute = sub;
  ASSERT_NE(reroute, nullptr) << Log();
  pri_party_redirecting redirecting = reroute->u.rerouting.deflection;
  EXPECT_STREQ(redirecting.to.number.str, "456");
  ASSERT_EQ(pri_rerouting_rsp(peer_->Pri(), first, reroute->u.rerouting.invoke_id, PRI_REROUTING_RSP_OK_CLEAR), 0);
  Exchange();
  ASSERT_EQ(pri_hangup(peer_->Pri(), first, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  EXPECT_EQ(results, std::vector<uint32_t>{0u}) << "libpri's result\n" << Log();
  For(plci, [&] { offered->ReleaseCall(params); });
  AnswerHangups(*peer_, first);
  EXPECT_EQ(offered->CallState(), uint8_t(Machine::State::Released)) << Log();
  offered.Reset();

  // The rerouted call, as libpri's application places it: to the new
  // number, redirected as libpri reported, with a redirecting name.
  const std::string from = redirecting.from.number.str;
  ASSERT_FALSE(from.empty()) << "libpri names whom the call was rerouted from";
  redirecting.from.name.valid = 1;
  redirecting.from.name.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  redirecting.from.name.char_set = 1;
  std::snprintf(redirecting.from.name.str, sizeof redirecting.from.name.str, "%s", "Reception");
  q931_call* rerouted = pri_new_call(peer_->Pri());
  ASSERT_NE(rerouted, nullptr);
  pri_sr* request = pri_sr_new();
  pri_sr_set_channel(request, 0, 0, 0);
  pri_sr_set_bearer(request, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
  std::string called = redirecting.to.number.str;
  pri_sr_set_called(request, called.data(), PRI_UNKNOWN, 1);
  std::string calling = "4411";
  pri_sr_set_caller(request, calling.data(), nullptr, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
  pri_sr_set_redirecting_parties(request, &redirecting);
  ASSERT_EQ(pri_setup(peer_->Pri(), rerouted, request), 0);
  pri_sr_free(request);
  Exchange();
  ASSERT_EQ(app->plcis.size(), 2u) << Log();
  FakePlci* second = app->plcis.back().get();
  EXPECT_EQ(BytesOf(app->calledNumbers.back()), (std::vector<uint8_t>{0x80, '4', '5', '6'}));
  std::optional<std::vector<uint8_t>> redirectingNumber;
  std::string redirectingName;
  for (const InfoRecord& info : second->log.infos) {
    if (info.infoNumber == 0x74) redirectingNumber = BytesOf(info.contents);
    if (info.infoNumber == 0x4006) redirectingName.assign(info.contents.Data(), info.contents.Data() + info.contents.Length());
  }
  ASSERT_TRUE(redirectingNumber.has_value()) << "the Redirecting number with the offer\n" << Log();
  ASSERT_GE(redirectingNumber->size(), 3u);
  // Type and plan, presentation and screening, reason, digits.
  EXPECT_EQ(std::string(redirectingNumber->begin() + 3, redirectingNumber->end()), from);
  EXPECT_EQ((*redirectingNumber)[2] & 0x0F, redirecting.reason) << "libpri's reason, as the element codes it";
  EXPECT_NE(redirectingName.find("Reception"), std::string::npos) << "the redirecting name\n" << Log();

  RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(app->calls.back()));
  ASSERT_TRUE(call);
  For(second, [&] { call->RejectCall({kCodingEtsi, 0x3490}); });
  AnswerHangups(*peer_, rerouted);
  params.Free();
  Exchange();
  call.Reset();
}

// Our QSIG deflection of a call libpri offered with a calling name carries
// that name in the callRerouteing: libpri's application hears it as the
// caller of the rerouting.
TEST_F(LibpriQsigTest, OurDeflectionCarriesTheCallingNameToLibpri) {
  pri_reroute_enable(peer_->Pri(), 1);
  pri_facility_enable(peer_->Pri());
  q931_call* network = pri_new_call(peer_->Pri());
  ASSERT_NE(network, nullptr);
  pri_sr* request = pri_sr_new();
  pri_sr_set_channel(request, 0, 0, 0);
  pri_sr_set_bearer(request, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
  std::string called = "12";
  pri_sr_set_called(request, called.data(), PRI_UNKNOWN, 1);
  std::string calling = "4411";
  std::string name = "Alice Ashdown";
  pri_sr_set_caller(request, calling.data(), name.data(), PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
  ASSERT_EQ(pri_setup(peer_->Pri(), network, request), 0);
  pri_sr_free(request);
  Exchange();
  ASSERT_EQ(app->plcis.size(), 1u) << Log();
  RefPtr<ExternalDSS1> offered(dynamic_cast<ExternalDSS1*>(app->calls.back()));
  ASSERT_TRUE(offered);
  FakePlci* plci = app->plcis.back().get();
  CallParams params;
  params.Init();
  For(plci, [&] { offered->AlertReq(params); });
  const uint8_t number[] = {4, 0x00, '4', '5', '6'};
  const uint8_t subaddress[] = {0};
  std::vector<uint32_t> results;
  peer_->events.clear();
  peer_->received.clear();
  For(plci, [&] {
    EXPECT_EQ(offered->CallDeflectionReq(new (MORVANE_HERE) Recorded(&results), number, subaddress, 1, 0), 0u);
  });
  // The callingName [5] of the argument: the name as presentation
  // allowed, simple.
  Frame tagged = {0xA5, uint8_t(name.size() + 2), 0x80, uint8_t(name.size())};
  tagged.insert(tagged.end(), name.begin(), name.end());
  EXPECT_TRUE(std::ranges::any_of(peer_->received, [&](const Frame& f) {
    return std::search(f.begin(), f.end(), tagged.begin(), tagged.end()) != f.end();
  })) << "the callRerouteing names the caller";
  const pri_subcommand* reroute = nullptr;
  for (const LibpriEvent& e : peer_->events)
    if (const pri_subcommand* sub = e.Subcommand(PRI_SUBCMD_REROUTING)) reroute = sub;
  ASSERT_NE(reroute, nullptr) << Log();
  EXPECT_TRUE(reroute->u.rerouting.caller.name.valid) << Log();
  EXPECT_STREQ(reroute->u.rerouting.caller.name.str, name.c_str());
  EXPECT_STREQ(reroute->u.rerouting.caller.number.str, calling.c_str());
  ASSERT_EQ(pri_rerouting_rsp(peer_->Pri(), network, reroute->u.rerouting.invoke_id, PRI_REROUTING_RSP_OK_CLEAR), 0);
  ASSERT_EQ(pri_hangup(peer_->Pri(), network, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  For(plci, [&] { offered->ReleaseCall(params); });
  AnswerHangups(*peer_, network);
  params.Free();
  EXPECT_EQ(offered->CallState(), uint8_t(Machine::State::Released)) << Log();
}

// Our calling name reaches libpri with the SETUP; the connected name
// libpri gives its answer reaches the PLCI as info 0x4002.
TEST_F(LibpriQsigTest, NamesGoBothWaysWithLibpri) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call;
  LibpriLog().clear();
  q931_call* network = Offered(plci.get(), &call, "Morvane");
  ASSERT_NE(network, nullptr) << Log();
  EXPECT_NE(Log().find("ROSE_QSIG_CallingName"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Morvane"), std::string::npos) << Log();

  pri_party_connected_line connected;
  std::memset(&connected, 0, sizeof connected);
  connected.id.name.valid = 1;
  connected.id.name.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  connected.id.name.char_set = 1;
  std::snprintf(connected.id.name.str, sizeof connected.id.name.str, "%s", "Front Desk");
  connected.id.number.valid = 1;
  connected.id.number.presentation = PRES_ALLOWED_USER_NUMBER_NOT_SCREENED;
  std::snprintf(connected.id.number.str, sizeof connected.id.number.str, "%s", "4211");
  ASSERT_EQ(pri_connected_line_update(peer_->Pri(), network, &connected), 0);
  ASSERT_EQ(pri_answer(peer_->Pri(), network, 0, 0), 0);
  Exchange();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  const std::string name = "Front Desk";
  bool heard = false;
  for (const InfoRecord& info : plci->log.infos) {
    if (info.infoNumber != 0x4002) continue;
    const std::string contents(reinterpret_cast<const char*>(info.contents.Data()), info.contents.Length());
    heard = heard || contents.find(name) != std::string::npos;
  }
  EXPECT_TRUE(heard) << "libpri's connected name as 0x4002\n" << Log();
  Clear(plci.get(), call, network);
}

// The transfer by join (ECTType 2) of two active calls: libpri reads
// callTransferComplete on both calls at once and updates each call's
// connected party to the other's; the request completes with the join.
// When libpri clears one joined call, the other is cleared too and both
// are released (their PLCIs let go of them at the join).
class LibpriQsigJoinTest : public LibpriQsigTest {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::DChanProt, 9), Dword(cfgkey::QSIGStandard, 1), Dword(cfgkey::CRLength, 2),
                     Dword(cfgkey::LineType, 1), Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2),
                     Dword(cfgkey::ECTType, ectType_)},
                    30, false, pipe_.Near());
    StartPbx();
    plciA = NewPlci(line);
    plciB = NewPlci(line);
  }

  // Two calls of ours that libpri answered, each answer naming its party
  // ("Front Desk" 4211 and "Back Office" 4212).
  void TwoActiveCalls() {
    networkA = Offered(plciA.get(), &a);
    ASSERT_NE(networkA, nullptr) << Log();
    ASSERT_NO_FATAL_FAILURE(NameTheAnswer(networkA, "Front Desk", "4211"));
    ASSERT_EQ(pri_answer(peer_->Pri(), networkA, 0, 0), 0);
    Exchange();
    networkB = Offered(plciB.get(), &b);
    ASSERT_NE(networkB, nullptr) << Log();
    ASSERT_NE(networkB, networkA);
    ASSERT_NO_FATAL_FAILURE(NameTheAnswer(networkB, "Back Office", "4212"));
    ASSERT_EQ(pri_answer(peer_->Pri(), networkB, 0, 0), 0);
    Exchange();
    ASSERT_EQ(a->CallState(), uint8_t(Machine::State::Active)) << Log();
    ASSERT_EQ(b->CallState(), uint8_t(Machine::State::Active)) << Log();
  }

  void TearDown() override {
    a.Reset();
    b.Reset();
    plciA.Reset();
    plciB.Reset();
    LibpriQsigTest::TearDown();
  }

  void RerouteThenJoinOrFail();

  uint32_t ectType_ = 2;  // the line's ECTType
  RefPtr<FakePlci> plciA;
  RefPtr<FakePlci> plciB;
  RefPtr<ExternalDSS1> a;
  RefPtr<ExternalDSS1> b;
  q931_call* networkA = nullptr;
  q931_call* networkB = nullptr;
};

// Transfer by rerouting first (ECTType 0 and 1): libpri, which does not
// transfer by rerouting, leaves callTransferIdentify unanswered; after 10 s
// ours abandons it. ECTType 0 then joins the calls; ECTType 1 forbids the
// join and the request fails with 0x3303, both calls staying ours.
void LibpriQsigJoinTest::RerouteThenJoinOrFail() {
  ASSERT_NO_FATAL_FAILURE(TwoActiveCalls());
  std::vector<uint32_t> results;
  LibpriLog().clear();
  For(plciA.get(), [&] { EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results)), 0u); });
  EXPECT_NE(Log().find("ROSE_QSIG_CallTransferIdentify"), std::string::npos) << Log();
  Pass(9900);
  EXPECT_TRUE(results.empty()) << "the identify waits 10 s";
  LibpriLog().clear();
  Pass(1200);
  EXPECT_NE(Log().find("ROSE_QSIG_CallTransferAbandon"), std::string::npos) << Log();
  if (ectType_ == 1) {
    EXPECT_EQ(results, std::vector<uint32_t>{0x3303u});
    EXPECT_FALSE(a->Transferred());
    EXPECT_FALSE(b->Transferred());
    Clear(plciA.get(), a, networkA);
    Clear(plciB.get(), b, networkB);
  } else {
    EXPECT_NE(Log().find("ROSE_QSIG_CallTransferComplete"), std::string::npos) << Log();
    EXPECT_EQ(results, std::vector<uint32_t>{0u});
    EXPECT_TRUE(a->Transferred() && b->Transferred());
    ASSERT_EQ(pri_hangup(peer_->Pri(), networkB, PRI_CAUSE_NORMAL_CLEARING), 0);
    Exchange();
    AnswerHangups(*peer_, networkA);
    AnswerHangups(*peer_, networkB);
    Exchange();
    EXPECT_EQ(a->CallState(), uint8_t(Machine::State::Released)) << Log();
    EXPECT_EQ(b->CallState(), uint8_t(Machine::State::Released)) << Log();
  }
  EXPECT_EQ(line->ChannelsTaken(), 0);
}

// Transfer by rerouting first (ECTType 0 and 1): libpri, which does not
// transfer by rerouting, leaves callTransferIdentify unanswered; after 10 s
// ours abandons it. ECTType 0 then joins the calls; ECTType 1 forbids the
// join and the request fails with 0x3303, both calls staying ours.
class LibpriQsigRerouteOrJoinTest : public LibpriQsigJoinTest {
 protected:
  LibpriQsigRerouteOrJoinTest() { ectType_ = 0; }
};
class LibpriQsigRerouteOnlyTest : public LibpriQsigJoinTest {
 protected:
  LibpriQsigRerouteOnlyTest() { ectType_ = 1; }
};

TEST_F(LibpriQsigRerouteOrJoinTest, AnUnansweredIdentifyIsAbandonedAndTheCallsJoined) { RerouteThenJoinOrFail(); }
TEST_F(LibpriQsigRerouteOnlyTest, AnUnansweredIdentifyIsAbandonedAndTheTransferFails) { RerouteThenJoinOrFail(); }

// The join of an active call with one libpri is still alerting: when
// libpri answers that one, the active call's party hears callTransferActive
// with the number and name the answer named (libpri's connected-line update
// of the first call).
TEST_F(LibpriQsigJoinTest, AnAnswerAfterTheJoinTellsTheOtherPartyWhoAnsweredByNameAndNumber) {
  networkA = Offered(plciA.get(), &a);
  ASSERT_NE(networkA, nullptr) << Log();
  ASSERT_EQ(pri_answer(peer_->Pri(), networkA, 0, 0), 0);
  Exchange();
  networkB = Offered(plciB.get(), &b);
  ASSERT_NE(networkB, nullptr) << Log();
  ASSERT_EQ(pri_acknowledge(peer_->Pri(), networkB, 0, 1), 0);
  Exchange();
  ASSERT_EQ(b->CallState(), uint8_t(Machine::State::CallDelivered)) << Log();
  std::vector<uint32_t> results;
  For(plciA.get(), [&] { EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results)), 0u); });
  peer_->events.clear();
  LibpriLog().clear();
  ASSERT_NO_FATAL_FAILURE(NameTheAnswer(networkB, "Night Porter", "4219"));
  ASSERT_EQ(pri_answer(peer_->Pri(), networkB, 0, 0), 0);
  Exchange();
  EXPECT_NE(Log().find("ROSE_QSIG_CallTransferActive"), std::string::npos) << Log();
  bool told = false;
  for (const auto& [call, connected] : ConnectedLineUpdates()) {
    if (call != networkA) continue;
    told = true;
    EXPECT_STREQ(connected.id.number.str, "4219");
    EXPECT_TRUE(connected.id.name.valid) << Log();
    EXPECT_STREQ(connected.id.name.str, "Night Porter");
  }
  EXPECT_TRUE(told) << "libpri updates the first call's connected party\n" << Log();
  Pass(1000, 100);
  EXPECT_EQ(results, std::vector<uint32_t>{0u}) << "joined";
  ASSERT_EQ(pri_hangup(peer_->Pri(), networkA, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  AnswerHangups(*peer_, networkA);
  AnswerHangups(*peer_, networkB);
  Exchange();
  EXPECT_EQ(a->CallState(), uint8_t(Machine::State::Released)) << Log();
  EXPECT_EQ(b->CallState(), uint8_t(Machine::State::Released)) << Log();
}

TEST_F(LibpriQsigJoinTest, TransferByJoinUpdatesBothConnectedPartiesInLibpri) {
  ASSERT_NO_FATAL_FAILURE(TwoActiveCalls());
  std::vector<uint32_t> results;
  LibpriLog().clear();
  peer_->events.clear();
  For(plciA.get(), [&] { EXPECT_EQ(a->EctReq(b.get(), new (MORVANE_HERE) Recorded(&results)), 0u); });
  EXPECT_NE(Log().find("ROSE_QSIG_CallTransferComplete"), std::string::npos) << Log();
  std::vector<q931_call*> updated;
  for (const auto& [call, connected] : ConnectedLineUpdates()) {
    updated.push_back(call);
    // Each side now talks to the other's party: the number that call
    // dialled (both dialled 4211 here) and the name its answer gave.
    const bool onA = call == networkA;
    EXPECT_STREQ(connected.id.number.str, "4211");
    EXPECT_TRUE(connected.id.name.valid) << Log();
    EXPECT_STREQ(connected.id.name.str, onA ? "Back Office" : "Front Desk");
  }
  EXPECT_EQ(std::ranges::count(updated, networkA), 1) << Log();
  EXPECT_EQ(std::ranges::count(updated, networkB), 1) << Log();
  Pass(1000, 100);
  EXPECT_EQ(results, std::vector<uint32_t>{0u}) << "joined";
  // The joined calls run through us until a party clears: the other call
  // is then cleared too.
  peer_->events.clear();
  ASSERT_EQ(pri_hangup(peer_->Pri(), networkA, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  AnswerHangups(*peer_, networkA);
  AnswerHangups(*peer_, networkB);
  Exchange();
  EXPECT_EQ(a->CallState(), uint8_t(Machine::State::Released)) << Log();
  EXPECT_EQ(b->CallState(), uint8_t(Machine::State::Released)) << Log();
  EXPECT_EQ(line->ChannelsTaken(), 0);
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// libpri reroutes a call of ours that is already active: we refuse with
// QSIG's error "unspecified" (1008) and its Extension, which libpri reads
// as the error of its invocation; the call stays as it was.
TEST_F(LibpriQsigTest, OurRefusalOfARerouteingOfAnActiveCallIsLibprisErrorUnspecified) {
  pri_reroute_enable(peer_->Pri(), 1);
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call;
  q931_call* network = Offered(plci.get(), &call);
  ASSERT_NE(network, nullptr) << Log();
  ASSERT_EQ(pri_answer(peer_->Pri(), network, 0, 0), 0);
  Exchange();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  pri_party_redirecting deflection;
  std::memset(&deflection, 0, sizeof deflection);
  deflection.to.number.valid = 1;
  std::snprintf(deflection.to.number.str, sizeof deflection.to.number.str, "%s", "333");
  deflection.from.number.valid = 1;
  std::snprintf(deflection.from.number.str, sizeof deflection.from.number.str, "%s", "4211");
  deflection.count = 1;
  deflection.reason = PRI_REDIR_FORWARD_ON_BUSY;
  LibpriLog().clear();
  peer_->received.clear();
  peer_->events.clear();
  ASSERT_EQ(pri_reroute_call(peer_->Pri(), network, nullptr, &deflection, 2), 0) << Log();
  Exchange();
  // The error with its Extension {2.999, NULL}.
  const Frame error = {0x02, 0x02, 0x03, 0xF0, 0x30, 0x06, 0x06, 0x02, 0x88, 0x37, 0x05, 0x00};
  EXPECT_TRUE(std::ranges::any_of(peer_->received, [&](const Frame& f) {
    return std::search(f.begin(), f.end(), error.begin(), error.end()) != f.end();
  })) << Log();
  EXPECT_NE(Log().find("ROSE RETURN ERROR"), std::string::npos) << Log();
  EXPECT_NE(Log().find("ERROR: Unspecified"), std::string::npos) << Log();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  EXPECT_TRUE(peer_->Find(PRI_EVENT_RING) == nullptr) << "no new SETUP";
  Clear(plci.get(), call, network);
}

}  // namespace
}  // namespace morvane::testing
