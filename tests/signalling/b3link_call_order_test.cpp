// ctest-labels: mainroad e2e dss1
// The B-channel layers of whole calls between the two lines of a loopback
// adapter (real LAPD and DSS1): for transparent B2 with HDLC and with
// transparent B1, and for X.75, each application hears its B3 connection
// come up and go in the same order of events, whichever side clears and
// whether the B3 connection is cleared first or reset before the call is
// cleared (the link goes down and up again, and the request that brings it
// up waits behind the channel's indication of the release); when the call
// ends the
// channels are switched off (no user, no data handler, no opener), and a
// call leaves nothing behind on the heap or among the message targets.
// Time moves only on the settable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "morvane/orlune/allocate.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

enum class Clears : uint8_t {
  kCallerCall,    // the caller sends DISCONNECT_REQ with its B3 connection up
  kCalleeCall,    // the callee does
  kCallerB3First,  // the caller sends DISCONNECT_B3_REQ, then DISCONNECT_REQ
  kCallerResetsB3  // the caller sends RESET_B3_REQ, then DISCONNECT_REQ
};

struct OrderCase {
  const char* name;
  uint16_t b1;
  uint16_t b2;
  Clears clearing;
  std::vector<uint16_t> caller;  // every message the caller gets, in order
  std::vector<uint16_t> callee;
};

// One side of the call, answering as an application does.
struct Side {
  Application20* app = nullptr;
  bool caller = false;
  std::vector<uint16_t> seen;
  uint32_t plci = 0;
  uint32_t ncci = 0;  // once its B3 connection is active
  bool ended = false;
};

class B3CallOrder : public LoopbackCallTest, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void Respond(Side& side, uint16_t command, uint16_t number, uint32_t address) {
    EXPECT_EQ(Put(side.app, AddressOnly(side.app->ApplId(), command, number, address)), 0);
  }

  // Whether this side starts the clearing.
  bool StartsClearing(const Side& side) const {
    const Clears c = GetParam().clearing;
    return side.caller ? c != Clears::kCalleeCall : c == Clears::kCalleeCall;
  }

  void Serve(Side& side, const Bytes& bProtocol) {
    for (const Fetched& f : FetchAll(side.app)) {
      const uint16_t command = f.Command();
      side.seen.push_back(command);
      const uint16_t id = side.app->ApplId();
      switch (command) {
        case kInfoInd: Respond(side, kInfoResp, f.Number(), f.Address()); break;
        case kConnectInd:
          side.plci = f.Address();
          EXPECT_EQ(Put(side.app, ConnectResp(id, f.Number(), f.Address(), 0, bProtocol)), 0);
          break;
        case kConnectActiveInd:
          side.plci = f.Address();
          Respond(side, kConnectActiveResp, f.Number(), f.Address());
          if (side.caller) {
            EXPECT_EQ(Put(side.app, AddressAndStruct(id, kConnectB3Req, 7, f.Address())), 0);
          }
          break;
        case kConnectB3Ind: EXPECT_EQ(Put(side.app, ConnectB3Resp(id, f.Number(), f.Address(), 0)), 0); break;
        case kConnectB3ActiveInd:
          side.ncci = f.Address();
          Respond(side, kConnectB3ActiveResp, f.Number(), f.Address());
          break;
        case kDisconnectB3Ind:
          Respond(side, kDisconnectB3Resp, f.Number(), f.Address());
          if (StartsClearing(side) && GetParam().clearing == Clears::kCallerB3First) {
            EXPECT_EQ(Put(side.app, AddressAndStruct(id, kDisconnectReq, 9, side.plci)), 0);
          }
          break;
        case kResetB3Ind:
          Respond(side, kResetB3Resp, f.Number(), f.Address());
          if (StartsClearing(side) && GetParam().clearing == Clears::kCallerResetsB3) {
            EXPECT_EQ(Put(side.app, AddressAndStruct(id, kDisconnectReq, 9, side.plci)), 0);
          }
          break;
        case kDisconnectInd:
          Respond(side, kDisconnectResp, f.Number(), f.Address());
          side.ended = true;
          break;
        case kDataB3Ind:
          EXPECT_EQ(Put(side.app, DataB3Resp(id, f.Number(), f.Address(), ReadDataInd(f).handle)), 0);
          break;
        default: break;
      }
    }
  }

  // Once both B3 connections are active (not while the far one is still
  // coming up, which would race with the clearing).
  void StartClearing(Side& side) {
    const uint16_t id = side.app->ApplId();
    if (GetParam().clearing == Clears::kCallerB3First) {
      EXPECT_EQ(Put(side.app, AddressAndStruct(id, kDisconnectB3Req, 8, side.ncci)), 0);
    } else if (GetParam().clearing == Clears::kCallerResetsB3) {
      EXPECT_EQ(Put(side.app, AddressAndStruct(id, kResetB3Req, 8, side.ncci)), 0);
    } else {
      EXPECT_EQ(Put(side.app, AddressAndStruct(id, kDisconnectReq, 9, side.plci)), 0);
    }
  }

  // One whole call; the channels each side used are left in `channels`.
  void PlaceCall(Side& caller, Side& callee, std::vector<BChannel*>* channels) {
    const OrderCase& c = GetParam();
    const Bytes bProtocol = BProtocolStruct(c.b1, c.b2, 0);
    EXPECT_EQ(Put(callee.app, ListenReq(callee.app->ApplId(), network_->CapiNumber(), 0, kAllCips)), 0);
    FetchAll(callee.app);
    EXPECT_EQ(Put(caller.app,
                  ConnectReq(caller.app->ApplId(), 1, user_->CapiNumber(), bProtocol, Empty(), kCipUnrestricted)),
              0);
    bool clearing = false;
    for (int round = 0; round < 1000 && !(caller.ended && callee.ended); ++round) {
      AdvanceClockAndRun(10);
      Serve(caller, bProtocol);
      Serve(callee, bProtocol);
      if (!clearing && caller.ncci && callee.ncci) {
        clearing = true;
        StartClearing(StartsClearing(caller) ? caller : callee);
      }
      for (Side* side : {&caller, &callee}) {
        PLCI20* plci = side->plci ? Plci(side->app, side->plci) : nullptr;
        BChannel* channel = plci ? ChannelOf(plci) : nullptr;
        if (channel && std::find(channels->begin(), channels->end(), channel) == channels->end())
          channels->push_back(channel);
      }
    }
    EXPECT_TRUE(caller.ended && callee.ended);
    AdvanceClockAndRun(1000);
  }
};

std::string Names(const std::vector<uint16_t>& commands) {
  std::string text;
  for (uint16_t c : commands) {
    char word[8];
    std::snprintf(word, sizeof word, "%04X ", unsigned(c));
    text += word;
  }
  return text;
}

TEST_P(B3CallOrder, ConnectsAndClearsInTheSameOrderAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  // The first calls warm the pools that stay (X.75's grow once more on the
  // second); the last must leave the heap and the message targets as it
  // found them.
  uint32_t heapBefore = 0;
  int32_t targetsBefore = 0;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    heapBefore = LocalHeap.CurUse();
    targetsBefore = MsgTarget::LiveTargets();
    Side caller{Register(2, kWindow, kMaxLength), true, {}, 0, 0, false};
    Side callee{Register(2, kWindow, kMaxLength), false, {}, 0, 0, false};
    std::vector<BChannel*> channels;
    PlaceCall(caller, callee, &channels);
    EXPECT_EQ(caller.seen, GetParam().caller) << Names(caller.seen);
    EXPECT_EQ(callee.seen, GetParam().callee) << Names(callee.seen);

    // Both channels the call used are off again.
    EXPECT_EQ(channels.size(), 2u);
    for (BChannel* channel : channels) {
      EXPECT_EQ(channel->User(), nullptr);
      EXPECT_EQ(channel->GetDataHandler(), nullptr);
      EXPECT_EQ(channel->Openers(), 0u);
      EXPECT_EQ(channel->B3Dispatcher(), nullptr);
    }
    EXPECT_EQ(adapter_->OccupiedSlots(), 0);
    EXPECT_EQ(caller.app->ConnectionCount(), 0u);
    EXPECT_EQ(callee.app->ConnectionCount(), 0u);
    Unregister(caller.app);
    Unregister(callee.app);
    AdvanceClockAndRun(1000);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(MsgTarget::LiveTargets(), targetsBefore);
  EXPECT_EQ(LocalHeap.CurUse(), heapBefore);
}

constexpr uint16_t kTransparentB2 = 1;
constexpr uint16_t kX75 = 0;

std::vector<uint16_t> Then(std::vector<uint16_t> first, std::initializer_list<uint16_t> rest) {
  first.insert(first.end(), rest);
  return first;
}

// Each side up to its active B3 connection.
const std::vector<uint16_t> kCallerUp = {kConnectConf, kConnectActiveInd, kConnectB3Conf, kConnectB3ActiveInd};
const std::vector<uint16_t> kCalleeUp = {kConnectInd, kConnectActiveInd, kConnectB3Ind, kConnectB3ActiveInd};
// The side that clears its call, and the other one.
const std::vector<uint16_t> kClears = Then(kCallerUp, {kDisconnectConf, kDisconnectB3Ind, kDisconnectInd});
const std::vector<uint16_t> kCalleeCleared = Then(kCalleeUp, {kDisconnectB3Ind, kDisconnectInd});
const std::vector<uint16_t> kCalleeClears = Then(kCalleeUp, {kDisconnectConf, kDisconnectB3Ind, kDisconnectInd});
const std::vector<uint16_t> kCallerCleared = Then(kCallerUp, {kDisconnectB3Ind, kDisconnectInd});
const std::vector<uint16_t> kCallerB3First =
    Then(kCallerUp, {kDisconnectB3Conf, kDisconnectB3Ind, kDisconnectConf, kDisconnectInd});
const std::vector<uint16_t> kCallerResets = Then(kCallerUp, {kResetB3Conf, kResetB3Ind, kDisconnectConf,
                                                             kDisconnectB3Ind, kDisconnectInd});
// X.75 takes its link down and up with the peer: the far side's B3
// connection goes and comes back before the call is cleared.
const std::vector<uint16_t> kCalleeSeesReset =
    Then(kCalleeUp, {kDisconnectB3Ind, kConnectB3Ind, kConnectB3ActiveInd, kDisconnectB3Ind, kDisconnectInd});

INSTANTIATE_TEST_SUITE_P(
    Cases, B3CallOrder,
    ::testing::Values(
        OrderCase{"HdlcCallerClears", kB1Hdlc64, kTransparentB2, Clears::kCallerCall, kClears, kCalleeCleared},
        OrderCase{"HdlcCalleeClears", kB1Hdlc64, kTransparentB2, Clears::kCalleeCall, kCallerCleared, kCalleeClears},
        OrderCase{"HdlcB3First", kB1Hdlc64, kTransparentB2, Clears::kCallerB3First, kCallerB3First, kCalleeCleared},
        OrderCase{"TransparentCallerClears", kB1Transparent64, kTransparentB2, Clears::kCallerCall, kClears,
                  kCalleeCleared},
        OrderCase{"TransparentB3First", kB1Transparent64, kTransparentB2, Clears::kCallerB3First, kCallerB3First,
                  kCalleeCleared},
        OrderCase{"HdlcResetFirst", kB1Hdlc64, kTransparentB2, Clears::kCallerResetsB3, kCallerResets,
                  kCalleeCleared},
        OrderCase{"TransparentResetFirst", kB1Transparent64, kTransparentB2, Clears::kCallerResetsB3, kCallerResets,
                  kCalleeCleared},
        OrderCase{"X75CallerClears", kB1Hdlc64, kX75, Clears::kCallerCall, kClears, kCalleeCleared},
        OrderCase{"X75CalleeClears", kB1Hdlc64, kX75, Clears::kCalleeCall, kCallerCleared, kCalleeClears},
        OrderCase{"X75B3First", kB1Hdlc64, kX75, Clears::kCallerB3First, kCallerB3First, kCalleeCleared},
        OrderCase{"X75ResetFirst", kB1Hdlc64, kX75, Clears::kCallerResetsB3, kCallerResets, kCalleeSeesReset}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane
