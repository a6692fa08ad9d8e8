// Calls between a CAPI application on a board's terminal port and Debian's
// libpri as the Euro-ISDN network on the NT end of the board's simulated S0
// bus, for any board fixture that runs the bus and the board each
// millisecond of the settable clock (`Run`, `everyMs_`, `s0_`). libpri's
// frames cross the bus through its HDLC, the TEI is assigned by libpri, our
// LAPD and DSS1 run on the board's D channel. The steps of both calls are
// here; the board's test adds what it checks of its own hardware (LEDs, DMA).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/boards/s0bus_libpri_bridge.h"
#include "tests/signalling/libpri_peer.h"
#include "tests/signalling/loopback_call_env.h"

namespace morvane::testing {

template <class Fixture>
class S0LibpriCallTest : public Fixture {
 protected:
  S0LibpriCallTest() {
    // The real signalling in place of the fixture's recording calls.
    InstallLapd();
    InstallDss1();
  }
  void TearDown() override {
    this->everyMs_ = nullptr;
    Fixture::TearDown();
  }

  // The board built with its terminal port on `s0_` and switched on; false
  // when it could not be.
  virtual bool StartBoard() = 0;
  // The board's CAPI controller number.
  virtual uint32_t Controller() const = 0;

  // The board on the bus with libpri at the NT end; the application
  // registered. Fails fatally when any part is missing.
  void BringUp() {
    bridge_.emplace(&this->s0_);
    ASSERT_NE(bridge_->End(), nullptr);
    ASSERT_TRUE(StartBoard());
    peer_.emplace(bridge_->PeerFd(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
    ASSERT_NE(peer_->Pri(), nullptr);
    pri_set_debug(peer_->Pri(), PRI_DEBUG_Q921_STATE | PRI_DEBUG_Q931_STATE);
    this->everyMs_ = [this] {
      for (int round = 0; round < 20; ++round) {
        bool busy = peer_->Pump();
        if (bridge_->Pump()) busy = true;
        if (!busy) break;
      }
    };
    this->Run(600);  // the line's hardware comes up
    controller_ = Controller();
    ASSERT_NE(controller_, 0u);
    app_ = this->Register(1, capitest::DataB3Test::kWindow, capitest::DataB3Test::kMaxLength);
    ASSERT_NE(app_, nullptr);
  }

  // A call up at both ends: libpri's side and our PLCI.
  struct ActiveCall {
    q931_call* call = nullptr;
    uint32_t plci = 0;
  };

  // libpri calls us (after our LISTEN), we answer, and libpri hears our
  // CONNECT; none when a step is missing.
  std::optional<ActiveCall> LibpriCallsAndWeAnswer() {
    using namespace capitest;
    EXPECT_EQ(Put(app_, ListenReq(app_->ApplId(), controller_, 0, kAllCips)), 0);
    const std::optional<Fetched> listening = Await(kListenConf);
    if (!listening) return std::nullopt;
    EXPECT_EQ(listening->Word(12), 0) << "LISTEN_CONF info";
    q931_call* call = peer_->Place(LibpriCall{"5", "1234"});
    if (!call) {
      ADD_FAILURE() << "libpri placed no call\n" << LibpriSaid();
      return std::nullopt;
    }
    const std::optional<Fetched> offered = Await(kConnectInd);
    if (!offered) return std::nullopt;
    const uint32_t plci = offered->Address();
    EXPECT_EQ(plci & 0x7F, controller_);
    EXPECT_EQ(Put(app_, ConnectResp(app_->ApplId(), offered->Number(), plci, 0)), 0);
    const std::optional<Fetched> active = Await(kConnectActiveInd);
    if (!active) return std::nullopt;
    EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, active->Number(), plci)), 0);
    if (!AwaitLibpri(PRI_EVENT_ANSWER)) return std::nullopt;  // libpri heard our CONNECT
    return ActiveCall{call, plci};
  }

  // libpri clears; without early B3 in the info mask the call is released
  // at once: DISCONNECT_IND with normal clearing, answered, and our RELEASE
  // reaches libpri.
  void LibpriClears(const ActiveCall& active) {
    using namespace capitest;
    pri_hangup(peer_->Pri(), active.call, PRI_CAUSE_NORMAL_CLEARING);
    const std::optional<Fetched> cleared = Await(kDisconnectInd);
    ASSERT_TRUE(cleared) << Frames();
    EXPECT_EQ(cleared->Address(), active.plci);
    EXPECT_EQ(cleared->Word(12), kReasonNormalClearing);
    ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kDisconnectResp, cleared->Number(), active.plci)), 0);
    this->Run(100);
    // An I frame: address, control, then the message with a one-octet call
    // reference.
    bool released = false;
    for (const Frame& frame : peer_->received)
      released = released || (frame.size() > 7 && frame[4] == 0x08 && frame[5] == 1 && frame[7] == 0x4D);
    EXPECT_TRUE(released) << Frames();
  }

  // We call libpri (CONNECT_REQ, confirmed), it answers, and the call is
  // active for us; none when a step is missing.
  std::optional<ActiveCall> WeCallAndLibpriAnswers() {
    using namespace capitest;
    if (Put(app_, ConnectReq(app_->ApplId(), 1, controller_, BProtocolStruct(kB1Transparent64, 1, 0),
                             AdditionalInfo(Empty()))) != 0) {
      ADD_FAILURE() << "CONNECT_REQ refused";
      return std::nullopt;
    }
    const std::optional<Fetched> confirmed = Await(kConnectConf);
    if (!confirmed) return std::nullopt;
    EXPECT_EQ(confirmed->Word(12), 0) << "CONNECT_CONF info";
    const uint32_t plci = confirmed->Address();
    const LibpriEvent* ring = AwaitLibpri(PRI_EVENT_RING);
    if (!ring) return std::nullopt;
    q931_call* call = ring->call;
    pri_answer(peer_->Pri(), call, ring->channel, 1);
    const std::optional<Fetched> active = Await(kConnectActiveInd);
    if (!active) return std::nullopt;
    EXPECT_EQ(active->Address(), plci);
    EXPECT_EQ(Put(app_, AddressOnly(app_->ApplId(), kConnectActiveResp, active->Number(), plci)), 0);
    return ActiveCall{call, plci};
  }

  // We clear (DISCONNECT_REQ); libpri answers the hang-up and our
  // DISCONNECT_IND tells normal clearing.
  void WeClear(const ActiveCall& active) {
    using namespace capitest;
    ASSERT_EQ(Put(app_, AddressAndStruct(app_->ApplId(), kDisconnectReq, 9, active.plci)), 0);
    for (uint32_t t = 0; t < 3000 && !peer_->AnswerHangups(active.call); t += 10) this->Run(10);
    const std::optional<Fetched> cleared = Await(kDisconnectInd);
    ASSERT_TRUE(cleared) << Frames();
    EXPECT_EQ(cleared->Word(12), kReasonNormalClearing);
    ASSERT_EQ(Put(app_, AddressOnly(app_->ApplId(), kDisconnectResp, cleared->Number(), active.plci)), 0);
    this->Run(100);
  }

  // Runs until the application has a message other than INFO_IND (those
  // are answered); what it got, or empty after `ms`.
  std::vector<capitest::Fetched> AwaitMessages(uint32_t ms = 5000) {
    using namespace capitest;
    for (uint32_t t = 0; t < ms; t += 10) {
      this->Run(10);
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
  std::optional<capitest::Fetched> Await(uint16_t command, uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms; t += 10) {
      for (const capitest::Fetched& f : AwaitMessages(10))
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
      for (const Frame& frame : *list) {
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
  const LibpriEvent* AwaitLibpri(int type, uint32_t ms = 5000) {
    for (uint32_t t = 0; t < ms && !peer_->Find(type); t += 10) this->Run(10);
    const LibpriEvent* e = peer_->Find(type);
    if (!e) ADD_FAILURE() << "libpri never saw event " << type << "\n" << LibpriSaid();
    return e;
  }

  std::optional<S0LibpriBridge> bridge_;
  std::optional<LibpriPeer> peer_;
  Application20* app_ = nullptr;
  uint32_t controller_ = 0;
};

}  // namespace morvane::testing
