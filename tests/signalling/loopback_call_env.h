// Shared by the tests that place whole calls between the two lines of a
// loopback adapter: line 0 in the user role, line 1 in the network role,
// real LAPD and DSS1 on the D channels, two CAPI applications answering
// their messages as applications do. Time moves only on the settable clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "morvane/signalling/1tr6.h"
#include "morvane/signalling/dss1.h"
#include "morvane/signalling/extdss1.h"
#include "morvane/signalling/intdss1.h"
#include "morvane/signalling/lapd.h"
#include "tests/capi/loopback_data_env.h"

namespace morvane::capitest {

inline constexpr uint16_t kCipUnrestricted = 2;
inline constexpr uint16_t kCipTelephony = 16;
inline constexpr uint32_t kAllCips = 0x1FFF03FF;
// Info mask: cause (bit 1) and call progression (bit 9).
inline constexpr uint32_t kInfoCauseAndProgress = 0x202;

// DISCONNECT_IND reasons: the Q.931 cause of the clearing, which the side
// that cleared hears back in the RELEASE.
inline constexpr uint16_t kReasonNormalClearing = 0x3490;
inline constexpr uint16_t kReasonUserBusy = 0x3491;
inline constexpr uint16_t kReasonChannelUnavailable = 0x34AC;
inline constexpr uint16_t kReasonIncompatibleDestination = 0x34D8;

inline std::string Names(const std::vector<Fetched>& all) {
  std::string text;
  for (const Fetched& f : all) {
    char word[8];
    std::snprintf(word, sizeof word, "%04X ", unsigned(f.Command()));
    text += word;
  }
  return text;
}

class LoopbackCallTest : public LoopbackDataB3Test {
 protected:
  LoopbackCallTest() {
    // The real signalling in place of the fixture's recording calls.
    InstallLapd();
    InstallDss1();
  }

  // Runs the clock in 10 ms steps until `app` has a message; what it got.
  static std::vector<Fetched> Await(Application20* app, uint32_t ms = 5000) {
    std::vector<Fetched> got;
    for (uint32_t t = 0; t < ms && got.empty(); t += 10) {
      AdvanceClockAndRun(10);
      got = FetchAll(app);
    }
    return got;
  }

  // The call from line 0 to line 1 with B1 protocol `b1`, answered, with a
  // B3 connection: `caller` places it, `callee` listens and answers.
  Pair Call(uint16_t b1, uint16_t cip = kCipUnrestricted) {
    Pair p;
    p.a = Register(2, kWindow, kMaxLength);
    p.b = Register(2, kWindow, kMaxLength);
    EXPECT_EQ(Put(p.b, ListenReq(p.b->ApplId(), network_->CapiNumber(), kInfoCauseAndProgress, kAllCips)), 0);
    EXPECT_EQ(Commands(FetchAll(p.b)), std::vector<uint16_t>{kListenConf});

    EXPECT_EQ(Put(p.a, ConnectReq(p.a->ApplId(), 1, user_->CapiNumber(), BProtocolStruct(b1, 1, 0), Empty(), cip)),
              0);
    const std::vector<Fetched> conf = FetchAll(p.a);
    EXPECT_EQ(Commands(conf), std::vector<uint16_t>{kConnectConf}) << Names(conf);
    if (conf.empty()) return p;
    EXPECT_EQ(conf[0].Word(12), 0) << "CONNECT_CONF Info";
    p.plciA = Plci(p.a, conf[0].Address());

    const std::vector<Fetched> offered = Await(p.b);
    EXPECT_EQ(Commands(offered), std::vector<uint16_t>{kConnectInd}) << Names(offered);
    if (offered.empty()) return p;
    EXPECT_EQ(offered[0].Word(12), cip);
    p.plciB = Plci(p.b, offered[0].Address());

    EXPECT_EQ(Put(p.b, AddressAndStruct(p.b->ApplId(), kAlertReq, 2, p.plciB->Address())), 0);
    EXPECT_EQ(Commands(FetchAll(p.b)), std::vector<uint16_t>{kAlertConf});
    EXPECT_EQ(Put(p.b, ConnectResp(p.b->ApplId(), 3, p.plciB->Address(), 0, BProtocolStruct(b1, 1, 0))), 0);
    AdvanceClockAndRun(200);
    const std::vector<Fetched> a = WithoutInfo(FetchAll(p.a));
    const std::vector<Fetched> b = WithoutInfo(FetchAll(p.b));
    EXPECT_EQ(Commands(a), std::vector<uint16_t>{kConnectActiveInd}) << Names(a);
    // Transparent B2 and B3: the answering side's B3 connection is offered
    // as soon as the call is active.
    EXPECT_EQ(Commands(b), (std::vector<uint16_t>{kConnectActiveInd, kConnectB3Ind})) << Names(b);
    if (b.size() < 2) return p;
    for (const Fetched& f : a) EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectActiveResp, 1, f.Address())), 0);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectActiveResp, 1, b[0].Address())), 0);
    p.ncciB = b[1].Address();
    EXPECT_EQ(Put(p.b, ConnectB3Resp(p.b->ApplId(), 4, p.ncciB, 0)), 0);
    EXPECT_EQ(Put(p.a, AddressAndStruct(p.a->ApplId(), kConnectB3Req, 2, p.plciA->Address())), 0);
    Settle();
    const std::vector<Fetched> a3 = FetchAll(p.a);
    EXPECT_EQ(Commands(a3), (std::vector<uint16_t>{kConnectB3Conf, kConnectB3ActiveInd})) << Names(a3);
    // On a transparent channel data follows at once: it stays queued for
    // the endpoint.
    EXPECT_EQ(Fetch(p.b).Command(), kConnectB3ActiveInd);
    if (!a3.empty()) p.ncciA = a3[0].Address();
    EXPECT_EQ(Put(p.a, AddressOnly(p.a->ApplId(), kConnectB3ActiveResp, 5, p.ncciA)), 0);
    EXPECT_EQ(Put(p.b, AddressOnly(p.b->ApplId(), kConnectB3ActiveResp, 5, p.ncciB)), 0);
    return p;
  }

  // INFO_IND is answered and left out: the tests look at the call's
  // progress, the info mask only asks for it to be reported.
  std::vector<Fetched> WithoutInfo(const std::vector<Fetched>& all) {
    std::vector<Fetched> rest;
    for (const Fetched& f : all) {
      if (f.Command() != kInfoInd) {
        rest.push_back(f);
        continue;
      }
      infos_.push_back(f);
      EXPECT_EQ(Put(Owner(f), AddressOnly(f.Word(2), kInfoResp, f.Number(), f.Address())), 0);
    }
    return rest;
  }

  Application20* Owner(const Fetched& f) {
    for (Application* app : registered_)
      if (app->ApplId() == f.Word(2)) return static_cast<Application20*>(app);
    return nullptr;
  }

  // What one side of a clearing saw: the messages, and the reason of its
  // DISCONNECT_IND (0xFFFF until it came).
  struct Clearing {
    std::vector<uint16_t> seen;
    uint16_t reason = 0xFFFF;
  };

  // `first` clears its call; both applications answer what comes, as
  // applications do, until both have had their DISCONNECT_IND.
  void Clear(Application20* first, uint32_t plci, Application20* second, Clearing* firstSide, Clearing* secondSide) {
    EXPECT_EQ(Put(first, AddressAndStruct(first->ApplId(), kDisconnectReq, 9, plci)), 0);
    for (int round = 0; round < 200; ++round) {
      AdvanceClockAndRun(20);
      Answer(first, firstSide);
      Answer(second, secondSide);
      if (firstSide->reason != 0xFFFF && secondSide->reason != 0xFFFF) return;
    }
  }

  void Answer(Application20* app, Clearing* side) {
    for (const Fetched& f : WithoutInfo(FetchAll(app))) {
      side->seen.push_back(f.Command());
      uint16_t response = 0;
      if (f.Command() == kDataB3Ind) {
        EXPECT_EQ(Put(app, DataB3Resp(app->ApplId(), 1, f.Address(), ReadDataInd(f).handle)), 0);
      }
      if (f.Command() == kDisconnectB3Ind) response = kDisconnectB3Resp;
      if (f.Command() == kDisconnectInd) {
        side->reason = f.Word(12);
        response = kDisconnectResp;
      }
      if (response) {
        EXPECT_EQ(Put(app, AddressOnly(app->ApplId(), response, 1, f.Address())), 0);
      }
    }
  }

  std::vector<Fetched> infos_;
};

// The loopback adapter with both lines on 1TR6.
class Tr6LoopbackTest : public LoopbackCallTest {
 protected:
  Tr6LoopbackTest() { Install1tr6(); }

  void BuildTr6() {
    using namespace morvane::testing;
    const uint32_t channels = ModelTable[kModelRowLoopbackBri].channels;
    BuildFrom(Cat({Dword(CFG_CAPI_SERVICE, 1), Dword(CFG_RAS_SERVICE, 1),
                   AdapterRec(ModelTable[kModelRowLoopbackBri].modelCode, kNoLocation, 0,
                              {CapiLine({Dword(cfgkey::NTMode, 0), Dword(cfgkey::DChanProt, 4)}, channels),
                               CapiLine({Dword(cfgkey::NTMode, 1), Dword(cfgkey::DChanProt, 4)}, channels)})}));
  }
};

}  // namespace morvane::capitest
