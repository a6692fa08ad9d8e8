// ctest-labels: dss1 suppserv
// Hold and retrieve of our user-side call against an independent Q.931
// stack: Debian's libpri is the Euro-ISDN network at the far end of the
// bridged D channel (hold support switched on). libpri acknowledges or
// rejects our HOLD and RETRIEVE; the request completes with its answer, a
// held call gives its B channel back and a retrieved one takes one again.
// libpri's advice of charge during and at the end of the call reaches the
// PLCI as charge info; our MCID, our deflection of a call it offered us and
// our explicit call transfer (implicit, and with link identification) of
// two calls it answered complete with libpri's answers.
// libpri keeps its timers on the wall clock and never needs them here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "morvane/signalling/extdss1_machine.h"
#include "morvane/signalling/faccodec.h"
#include "tests/signalling/dss1_libpri_env.h"

namespace morvane::testing {
namespace {

using Machine = ExternalDss1Machine;

class LibpriHoldTest : public Dss1AgainstLibpri {
 protected:
  void SetUp() override {
    Dss1AgainstLibpri::SetUp();
    line = MakeLine({Dword(cfgkey::TEIValue, 1), Dword(cfgkey::Layer2State, 2), Dword(cfgkey::ECTType, ectType_)}, 2,
                    false, pipe_.Near());
    peer_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRatePointToPoint);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_hold_enable(peer_->Pri(), 1);
    AwaitUserLink();
  }

  bool PumpPeers() override { return peer_ && peer_->Pump(); }

  // An outgoing call libpri has answered on B1; its libpri call.
  q931_call* Answered(FakePlci* plci, RefPtr<ExternalDSS1>* call) {
    *call = RefPtr<ExternalDSS1>(dynamic_cast<ExternalDSS1*>(dispatcher->CreateCallRef()));
    ConnectRequest request;
    request.service.SetCIP(line->GetBearerVariant(), 1);
    request.numbers.numbers[NumberRecord::kCalledNumber] = X({0x81, '4', '2', '1', '1'});
    request.params.sendingComplete = 1;
    Connect(plci, call->get(), request);
    const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
    if (ring == nullptr) return nullptr;
    pri_answer(peer_->Pri(), ring->call, 1, 0);
    Exchange();
    return ring->call;
  }

  FramePipe pipe_;
  std::optional<LibpriPeer> peer_;
  uint32_t ectType_ = 0;  // the line's ECTType
};

TEST_F(LibpriHoldTest, HoldAndRetrieveCompleteWithLibprisAnswer) {
  struct Case {
    const char* name;
    bool holdAcknowledged;
    bool retrieveAcknowledged;
  } const cases[] = {
      {"both acknowledged", true, true},
      {"hold rejected", false, false},
      {"retrieve rejected", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->events.clear();
    RefPtr<FakePlci> plci = NewPlci(line);
    RefPtr<ExternalDSS1> call;
    q931_call* network = Answered(plci.get(), &call);
    ASSERT_NE(network, nullptr) << Log();
    ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
    ASSERT_EQ(line->ChannelsTaken(), 1);

    std::vector<uint32_t> results;
    CallParams params;
    params.Init();
    For(plci.get(), [&] { EXPECT_EQ(call->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u); });
    ASSERT_EQ(peer_->Count(PRI_EVENT_HOLD), 1) << Log();
    if (c.holdAcknowledged) {
      ASSERT_EQ(pri_hold_ack(peer_->Pri(), network), 0);
    } else {
      ASSERT_EQ(pri_hold_rej(peer_->Pri(), network, PRI_CAUSE_FACILITY_REJECTED), 0);
    }
    Exchange();
    // Cause 29, facility rejected.
    EXPECT_EQ(results, std::vector<uint32_t>{c.holdAcknowledged ? 0u : 0x349Du}) << Log();
    EXPECT_EQ(call->CallState(), uint8_t(c.holdAcknowledged ? Machine::State::CallHeld : Machine::State::Active));
    EXPECT_EQ(line->ChannelsTaken(), c.holdAcknowledged ? 0 : 1);

    if (c.holdAcknowledged) {
      results.clear();
      For(plci.get(), [&] { EXPECT_EQ(call->RetrieveReq(new (MORVANE_HERE) Recorded(&results), params), 0u); });
      ASSERT_EQ(peer_->Count(PRI_EVENT_RETRIEVE), 1) << Log();
      if (c.retrieveAcknowledged) {
        ASSERT_EQ(pri_retrieve_ack(peer_->Pri(), network, 1), 0);
      } else {
        ASSERT_EQ(pri_retrieve_rej(peer_->Pri(), network, PRI_CAUSE_FACILITY_REJECTED), 0);
      }
      Exchange();
      EXPECT_EQ(results, std::vector<uint32_t>{c.retrieveAcknowledged ? 0u : 0x349Du}) << Log();
      EXPECT_EQ(call->CallState(),
                uint8_t(c.retrieveAcknowledged ? Machine::State::Active : Machine::State::CallHeld));
      EXPECT_EQ(line->ChannelsTaken(), c.retrieveAcknowledged ? 1 : 0);
    }
    params.Free();

    CallParams release;
    release.Init();
    For(plci.get(), [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, release); });
    AnswerHangups(*peer_, network);
    For(plci.get(), [&] { call->ReleaseCall(release); });
    release.Free();
    Exchange();
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
    call.Reset();
    EXPECT_EQ(line->ChannelsTaken(), 0);
  }
}

// libpri, the network, charges our call: AOC-D in units and in currency
// during the call and AOC-E at its end reach the PLCI as the charge infos
// 0x4000 (units) and 0x4001 (amount, amount, multiplier, currency).
TEST_F(LibpriHoldTest, LibprisChargesReachThePlciAsChargeInfo) {
  RefPtr<FakePlci> plci = NewPlci(line);
  RefPtr<ExternalDSS1> call;
  q931_call* network = Answered(plci.get(), &call);
  ASSERT_NE(network, nullptr) << Log();
  ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
  const auto charge = [&](int32_t infoNumber) -> std::optional<std::vector<uint8_t>> {
    std::optional<std::vector<uint8_t>> last;
    for (const InfoRecord& info : plci->log.infos) {
      if (info.infoNumber == infoNumber) last = BytesOf(info.contents);
    }
    return last;
  };

  pri_subcmd_aoc_d units{};
  units.charge = PRI_AOC_DE_CHARGE_UNITS;
  units.billing_id = PRI_AOC_D_BILLING_ID_NORMAL;
  units.recorded.unit.num_items = 1;
  units.recorded.unit.item[0].number = 5;
  units.recorded.unit.item[0].type = -1;
  plci->log.infos.clear();
  ASSERT_EQ(pri_aoc_d_send(peer_->Pri(), network, &units), 0);
  Exchange();
  EXPECT_EQ(charge(0x4000), (std::vector<uint8_t>{5, 0, 0, 0})) << Log();

  pri_subcmd_aoc_d currency{};
  currency.charge = PRI_AOC_DE_CHARGE_CURRENCY;
  currency.billing_id = PRI_AOC_D_BILLING_ID_NORMAL;
  currency.recorded.money.amount.cost = 150;
  currency.recorded.money.amount.multiplier = PRI_AOC_MULTIPLIER_ONE;
  std::strcpy(currency.recorded.money.currency, "EUR");
  ASSERT_EQ(pri_aoc_d_send(peer_->Pri(), network, &currency), 0);
  Exchange();
  EXPECT_EQ(charge(0x4001), (std::vector<uint8_t>{0x96, 0, 0, 0, 0x96, 0, 0, 0, 3, 0, 3, 'E', 'U', 'R'})) << Log();

  pri_subcmd_aoc_e total{};
  total.charge = PRI_AOC_DE_CHARGE_UNITS;
  total.billing_id = PRI_AOC_E_BILLING_ID_NORMAL;
  total.recorded.unit.num_items = 1;
  total.recorded.unit.item[0].number = 12;
  total.recorded.unit.item[0].type = -1;
  // libpri sends the total with its DISCONNECT.
  ASSERT_EQ(pri_aoc_e_send(peer_->Pri(), network, &total), 0);
  ASSERT_EQ(pri_hangup(peer_->Pri(), network, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  EXPECT_EQ(charge(0x4000), (std::vector<uint8_t>{12, 0, 0, 0})) << Log();

  CallParams release;
  release.Init();
  For(plci.get(), [&] { call->ReleaseCall(release); });
  release.Free();
  AnswerHangups(*peer_, network);
  Exchange();
  EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
  call.Reset();
}

// MCID against libpri: on a call libpri offered us and we answered, with
// the feature on libpri hears the malicious call identification (its MCID
// request subcommand) and our request completes with its result; with it
// off, libpri refuses and the request completes with its error.
TEST_F(LibpriHoldTest, McidCompletesWithLibprisAnswer) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "MCID on" : "MCID off");
    pri_mcid_enable(peer_->Pri(), enabled ? 1 : 0);
    peer_->events.clear();
    app->plcis.clear();
    app->calls.clear();
    LibpriCall offer;
    offer.called = "12";
    offer.calling = "4411";
    offer.numberPlan = PRI_NATIONAL_ISDN;
    offer.channel = 1;
    offer.exclusive = 1;
    q931_call* network = peer_->Place(offer);
    ASSERT_NE(network, nullptr);
    Exchange();
    ASSERT_EQ(app->plcis.size(), 1u) << Log();
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(app->calls.back()));
    ASSERT_TRUE(call);
    FakePlci* plci = app->plcis.back().get();
    ServiceRecord service;
    service.Init(1);
    NumberRecord numbers;
    numbers.Init(1);
    CallParams params;
    params.Init();
    For(plci, [&] { call->AcceptCall(service, numbers, params); });
    ASSERT_EQ(call->CallState(), uint8_t(Machine::State::Active)) << Log();
    std::vector<uint32_t> results;
    For(plci, [&] { EXPECT_EQ(call->McidReq(new (MORVANE_HERE) Recorded(&results)), 0u); });
    bool heard = false;
    for (const LibpriEvent& e : peer_->events) heard = heard || e.Subcommand(PRI_SUBCMD_MCID_REQ) != nullptr;
    EXPECT_EQ(heard, enabled) << Log();
    ASSERT_EQ(results.size(), 1u) << Log();
    if (enabled) {
      EXPECT_EQ(results[0], 0u);
    } else {
      EXPECT_EQ(results[0] & 0xFF00, 0x3600u) << "libpri's error";
    }
    For(plci, [&] { call->DisconnectReq({kCodingEtsi, 0x3490}, params); });
    AnswerHangups(*peer_, network);
    For(plci, [&] { call->ReleaseCall(params); });
    params.Free();
    numbers.Free();
    service.Free();
    Exchange();
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
    call.Reset();
  }
}

// Deflection of a call libpri offered us: our CallDeflection reaches libpri
// as its rerouting subcommand with the new number; libpri's answer, the
// result or the error "not allowed", completes our request.
TEST_F(LibpriHoldTest, DeflectionOfAnOfferedCallCompletesWithLibprisAnswer) {
  pri_reroute_enable(peer_->Pri(), 1);
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    peer_->events.clear();
    app->plcis.clear();
    app->calls.clear();
    LibpriCall offer;
    offer.called = "12";
    offer.calling = "4411";
    offer.numberPlan = PRI_NATIONAL_ISDN;
    offer.channel = 1;
    offer.exclusive = 1;
    q931_call* network = peer_->Place(offer);
    ASSERT_NE(network, nullptr);
    Exchange();
    ASSERT_EQ(app->plcis.size(), 1u) << Log();
    RefPtr<ExternalDSS1> call(dynamic_cast<ExternalDSS1*>(app->calls.back()));
    ASSERT_TRUE(call);
    FakePlci* plci = app->plcis.back().get();
    CallParams params;
    params.Init();
    For(plci, [&] { call->AlertReq(params); });
    std::vector<uint32_t> results;
    const uint8_t number[] = {4, 0x00, '4', '5', '6'};
    const uint8_t subaddress[] = {0};
    For(plci, [&] {
      EXPECT_EQ(call->CallDeflectionReq(new (MORVANE_HERE) Recorded(&results), number, subaddress, 1, 0), 0u);
    });
    const pri_subcommand* reroute = nullptr;
    for (const LibpriEvent& e : peer_->events) {
      if (const pri_subcommand* sub = e.Subcommand(PRI_SUBCMD_REROUTING)) reroute = sub;
    }
    ASSERT_NE(reroute, nullptr) << Log();
    EXPECT_STREQ(reroute->u.rerouting.deflection.to.number.str, "456");
    ASSERT_EQ(pri_rerouting_rsp(peer_->Pri(), network, reroute->u.rerouting.invoke_id,
                                accepted ? PRI_REROUTING_RSP_OK_RETAIN : PRI_REROUTING_RSP_NOT_ALLOWED),
              0);
    Exchange();
    ASSERT_EQ(results.size(), 1u) << Log();
    if (accepted) {
      EXPECT_EQ(results[0], 0u);
    } else {
      EXPECT_EQ(results[0] & 0xFF00, 0x3600u) << "libpri's error";
    }
    ASSERT_EQ(pri_hangup(peer_->Pri(), network, PRI_CAUSE_NORMAL_CLEARING), 0);
    Exchange();
    For(plci, [&] { call->ReleaseCall(params); });
    AnswerHangups(*peer_, network);
    params.Free();
    Exchange();
    EXPECT_EQ(call->CallState(), uint8_t(Machine::State::Released)) << Log();
    call.Reset();
  }
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// Explicit call transfer against libpri as the network: our first call
// held, the second active, the transfer asked on the active one. With
// transfer support on, libpri hears the transfer of its two calls (its
// transfer subcommand naming both) and answers it; it keeps its result for
// the DISCONNECT that clears the transferred call, as the network does, and
// that result completes our request. With it off libpri refuses; ECTType 0
// then falls back from the link identification to the implicit transfer,
// whose refusal completes the request with libpri's error and leaves both
// calls as they were.
class LibpriTransferTest : public LibpriHoldTest {
 protected:
  void Transfer(bool withLink, bool supported) {
    pri_transfer_enable(peer_->Pri(), supported ? 1 : 0);
    RefPtr<FakePlci> plciA = NewPlci(line);
    RefPtr<ExternalDSS1> a;
    q931_call* networkA = Answered(plciA.get(), &a);
    ASSERT_NE(networkA, nullptr) << Log();
    peer_->events.clear();  // the next RING is the second call's
    RefPtr<FakePlci> plciB = NewPlci(line);
    RefPtr<ExternalDSS1> b;
    q931_call* networkB = Answered(plciB.get(), &b);
    ASSERT_NE(networkB, nullptr) << Log();
    std::vector<uint32_t> results;
    CallParams params;
    params.Init();
    For(plciA.get(), [&] { EXPECT_EQ(a->HoldReq(new (MORVANE_HERE) Recorded(&results), params), 0u); });
    ASSERT_EQ(pri_hold_ack(peer_->Pri(), networkA), 0);
    Exchange();
    ASSERT_EQ(results, std::vector<uint32_t>{0u}) << Log();
    results.clear();
    peer_->events.clear();
    peer_->received.clear();

    For(plciB.get(), [&] { EXPECT_EQ(b->EctReq(a.get(), new (MORVANE_HERE) Recorded(&results)), 0u); });
    // What libpri got: the link identification request, then
    // ExplicitEctExecute with the link or EctExecute.
    auto heard = [&](uint16_t operation) {
      return std::ranges::any_of(peer_->received, [&](const Frame& f) {
        // LAPD header (4 octets), then the protocol discriminator, the call
        // reference and the message type before the elements.
        if (f.size() < 7 || f[4] != 0x08) return false;
        const size_t elements = 6 + (f[5] & 0x0F) + 1;
        return elements < f.size() && FindInvokeInMessage(f.data() + elements, f.size() - elements, operation);
      });
    };
    constexpr uint16_t kEctExecute = 14, kExplicitEctExecute = 24, kEctLinkIdRequest = 27;
    const bool explicitTransfer = withLink && supported;
    EXPECT_EQ(heard(kEctLinkIdRequest), withLink) << "the link identification request";
    EXPECT_EQ(heard(kExplicitEctExecute), explicitTransfer) << "the transfer with the link";
    EXPECT_EQ(heard(kEctExecute), !explicitTransfer) << "the implicit transfer";

    const pri_subcommand* transfer = nullptr;
    q931_call* asked = nullptr;
    for (const LibpriEvent& e : peer_->events) {
      if (const pri_subcommand* sub = e.Subcommand(PRI_SUBCMD_TRANSFER_CALL)) {
        transfer = sub;
        asked = e.call;
      }
    }
    if (!supported) {
      EXPECT_EQ(transfer, nullptr);
      ASSERT_EQ(results.size(), 1u) << Log();
      EXPECT_EQ(results[0] & 0xFF00, 0x3600u) << "libpri's error";
      EXPECT_EQ(a->CallState(), uint8_t(Machine::State::CallHeld));
      EXPECT_EQ(b->CallState(), uint8_t(Machine::State::Active));
      For(plciA.get(), [&] { a->DisconnectReq({kCodingEtsi, 0x3490}, params); });
      For(plciB.get(), [&] { b->DisconnectReq({kCodingEtsi, 0x3490}, params); });
      AnswerHangups(*peer_, networkA);
      AnswerHangups(*peer_, networkB);
    } else {
      ASSERT_NE(transfer, nullptr) << "libpri hears the transfer\n" << Log();
      const std::vector<q931_call*> joined = {transfer->u.transfer.call_1, transfer->u.transfer.call_2};
      EXPECT_TRUE(std::ranges::count(joined, networkA) == 1 && std::ranges::count(joined, networkB) == 1)
          << "of our two calls";
      ASSERT_EQ(pri_transfer_rsp(peer_->Pri(), asked, transfer->u.transfer.invoke_id, 1), 0);
      Exchange();
      EXPECT_TRUE(results.empty()) << "libpri keeps its result for the DISCONNECT";
      // The network clears both calls of the transferring user.
      pri_hangup(peer_->Pri(), networkA, PRI_CAUSE_NORMAL_CLEARING);
      pri_hangup(peer_->Pri(), networkB, PRI_CAUSE_NORMAL_CLEARING);
      Exchange();
      EXPECT_EQ(results, std::vector<uint32_t>{0u}) << "libpri's result\n" << Log();
    }
    For(plciA.get(), [&] { a->ReleaseCall(params); });
    For(plciB.get(), [&] { b->ReleaseCall(params); });
    AnswerHangups(*peer_, networkA);
    AnswerHangups(*peer_, networkB);
    params.Free();
    Exchange();
    EXPECT_EQ(a->CallState(), uint8_t(Machine::State::Released)) << Log();
    EXPECT_EQ(b->CallState(), uint8_t(Machine::State::Released)) << Log();
    EXPECT_EQ(line->ChannelsTaken(), 0);
  }
};

class LibpriImplicitTransferTest : public LibpriTransferTest {
 protected:
  LibpriImplicitTransferTest() { ectType_ = 1; }
};

TEST_F(LibpriImplicitTransferTest, LibprisResultInItsDisconnectCompletesTheImplicitTransfer) {
  Transfer(false, true);
}

// ECTType 0: libpri answers the link request on the active call, and the
// explicit transfer with that link goes on the held one.
TEST_F(LibpriTransferTest, LibprisResultInItsDisconnectCompletesTheTransferWithLinkIdentification) {
  Transfer(true, true);
}

TEST_F(LibpriTransferTest, LibprisRefusalOfTheLinkFallsBackToTheImplicitTransferAndItsError) {
  Transfer(true, false);
}

}  // namespace
}  // namespace morvane::testing
