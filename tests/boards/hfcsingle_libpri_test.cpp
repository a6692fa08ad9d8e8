// ctest-labels: boards boards-s0 capi
// Calls between a CAPI application on the single-port HFC board (terminal
// model, its chip model on a simulated S0 bus) and Debian's libpri as the
// Euro-ISDN network on the bus's NT end: libpri's frames cross the bus
// through its HDLC and the chip's memory FIFOs, the TEI is assigned by
// libpri, our LAPD and DSS1 run on the board's D channel. libpri calls us
// (CONNECT_IND, answered, cleared by libpri) and answers our call
// (CONNECT_REQ to CONNECT_ACTIVE_IND, cleared by us). Our time runs on the
// settable clock, 8 frames of the bus per millisecond.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/boards/hfcsingle_env.h"
#include "tests/boards/s0bus_libpri_bridge.h"
#include "tests/signalling/libpri_peer.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;
using morvane::testing::HfcSingleFixture;
using morvane::testing::LibpriCall;
using morvane::testing::LibpriLine;
using morvane::testing::LibpriPeer;
using morvane::testing::LibpriSaid;
using morvane::testing::S0LibpriBridge;

class HfcSingleLibpriTest : public HfcSingleFixture<DataB3Test> {
 protected:
  HfcSingleLibpriTest() {
    // The real signalling in place of the fixture's recording calls.
    InstallLapd();
    InstallDss1();
  }
  void TearDown() override {
    everyMs_ = nullptr;
    HfcSingleFixture<DataB3Test>::TearDown();
  }

  // The board on the bus with libpri at the NT end; the application
  // registered.
  void BringUp() {
    bridge_.emplace(&s0_);
    ASSERT_NE(bridge_->End(), nullptr);
    ASSERT_NE(Build(false), nullptr);
    SwitchOn();
    peer_.emplace(bridge_->PeerFd(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_Q921_STATE | PRI_DEBUG_Q931_STATE);
    everyMs_ = [this] {
      for (int round = 0; round < 20; ++round) {
        bool busy = peer_->Pump();
        if (bridge_->Pump()) busy = true;
        if (!busy) break;
      }
    };
    Run(600);  // the line's hardware comes up
    controller_ = board_->CapiNumber();
    ASSERT_NE(controller_, 0u);
    app_ = Register(1, kWindow, kMaxLength);
  }

  // Runs until the application has a message other than INFO_IND (those
  // are answered); what it got, or empty after `ms`.
  std::vector<Fetched> AwaitMessages(uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms; t += 10) {
      Run(10);
      std::vector<Fetched> got;
      for (const Fetched& f : FetchAll(app_)) {
        if (f.Command() == kInfoInd) {
          EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kInfoResp, f.Number(), f.Address())), 0);
        } else {
          got.push_back(f);
        }
      }
      if (!got.empty()) return got;
    }
    return {};
  }
  // The first message with `command`, skipping others; the run fails
  // without it.
  std::optional<Fetched> Await(uint16_t command, uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms; t += 10) {
      for (const Fetched& f : AwaitMessages(10))
        if (f.Command() == command) return f;
    }
    ADD_FAILURE() << "no message " << std::hex << command << "\n" << LibpriSaid() << Frames();
    return std::nullopt;
  }
  // The frames libpri sent and got, for the failure messages.
  std::string Frames() const {
    std::string text;
    for (const auto* list : {&peer_->sent, &peer_->received}) {
      text += list == &peer_->sent ? "libpri sent:\n" : "libpri got:\n";
      for (const testing::Frame& frame : *list) {
        char hex[4];
        for (uint8_t byte : frame) {
          std::snprintf(hex, sizeof hex, "%02X ", byte);
          text += hex;
        }
        text += "\n";
      }
    }
    return text;
  }
  // Runs until libpri saw an event of `type`.
  const testing::LibpriEvent* AwaitLibpri(int type, uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms && !peer_->Find(type); t += 10) Run(10);
    const testing::LibpriEvent* e = peer_->Find(type);
    if (!e) ADD_FAILURE() << "libpri never saw event " << type << "\n" << LibpriSaid();
    return e;
  }

  std::optional<S0LibpriBridge> bridge_;
  std::optional<LibpriPeer> peer_;
  Application20* app_ = nullptr;
  uint32_t controller_ = 0;
};

TEST_F(HfcSingleLibpriTest, LibpriCallsUsWeAnswerAndLibpriClears) {
  BringUp();
  ASSERT_EQ(Put(app_, ListenReq(app_->ApplId(), controller_, 0, kAllCips)), 0);
  ASSERT_TRUE(Await(kListenConf));
  q931_call* call = peer_->Place(LibpriCall{"5", "1234"});
  ASSERT_NE(call, nullptr);
  const std::optional<Fetched> offered = Await(kConnectInd);
  ASSERT_TRUE(offered) << LibpriSaid();
  const uint32_t plci = offered->Address();
  EXPECT_EQ(plci & 0x7F, controller_);
  ASSERT_EQ(Put(app_, ConnectResp(app_->ApplId(), offered->Number(), plci, 0)),
            0);
  const std::optional<Fetched> active = Await(kConnectActiveInd);
  ASSERT_TRUE(active);
  ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, active->Number(), plci)), 0);
  ASSERT_NE(AwaitLibpri(PRI_EVENT_ANSWER), nullptr) << "libpri heard our CONNECT";
  EXPECT_EQ(board_->LedState(), 2) << "line up, B1 on";

  // libpri clears; without early B3 in the info mask the call is released
  // at once.
  pri_hangup(peer_->Pri(), call, PRI_CAUSE_NORMAL_CLEARING);
  const std::optional<Fetched> cleared = Await(kDisconnectInd);
  ASSERT_TRUE(cleared) << Frames();
  EXPECT_EQ(cleared->Word(12), kReasonNormalClearing);
  ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kDisconnectResp, cleared->Number(), plci)), 0);
  Run(100);
  EXPECT_EQ(board_->LedState(), 1) << "line up, no B channel";
  // Our RELEASE reached libpri (an I frame: address, control, then the
  // message with a one-octet call reference).
  bool released = false;
  for (const testing::Frame& frame : peer_->received)
    released = released || (frame.size() > 7 && frame[4] == 0x08 && frame[5] == 1 && frame[7] == 0x4D);
  EXPECT_TRUE(released) << Frames();
  EXPECT_EQ(bridge_->badFrames, 0);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
}

TEST_F(HfcSingleLibpriTest, WeCallLibpriItAnswersAndWeClear) {
  BringUp();
  ASSERT_EQ(Put(app_, ConnectReq(app_->ApplId(), 1, controller_, BProtocolStruct(kB1Transparent64, 1, 0),
                                 AdditionalInfo(Empty()))),
            0);
  const std::optional<Fetched> confirmed = Await(kConnectConf);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->Word(12), 0) << "CONNECT_CONF info";
  const uint32_t plci = confirmed->Address();
  const testing::LibpriEvent* ring = AwaitLibpri(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr);
  q931_call* call = ring->call;
  pri_answer(peer_->Pri(), call, ring->channel, 1);
  const std::optional<Fetched> active = Await(kConnectActiveInd);
  ASSERT_TRUE(active);
  ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, active->Number(), plci)), 0);

  ASSERT_EQ(Put(app_, AddressAndStruct(app_->ApplId(), kDisconnectReq, 9, plci)), 0);
  for (uint32_t t = 0; t < 3000 && !peer_->AnswerHangups(call); t += 10) Run(10);
  const std::optional<Fetched> cleared = Await(kDisconnectInd);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Word(12), kReasonNormalClearing);
  ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kDisconnectResp, cleared->Number(), plci)), 0);
  Run(100);
  EXPECT_EQ(bridge_->badFrames, 0);
  EXPECT_EQ(chip_.DmaFaults(), 0u);
}

}  // namespace
}  // namespace morvane
