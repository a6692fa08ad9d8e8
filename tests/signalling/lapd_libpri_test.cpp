// ctest-labels: lapd
// Our LAPD against an independent Q.921 stack: Debian's libpri runs at the
// far end of the bridged D channel, as the network with our terminal side
// and as a terminal (point-to-multipoint) with our network side. Both
// assign or ask for a TEI, establish the link, exchange I frames and
// release it again. libpri is only a peer here: it reads and writes the
// socketpair through its own callbacks. Its timers keep the wall clock and
// never need to fire: every exchange completes without them, while ours run
// on the test's clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/signalling/lapd.h"
#include "platform/clock.h"
#include "tests/signalling/lapd_env.h"
#include "tests/signalling/libpri_peer.h"

namespace morvane::testing {
namespace {

using State = LapdMachine::State;

// A SETUP for speech with a called number and sending complete, and the
// RELEASE COMPLETE that answers a call reference.
Frame SetupMessage(uint8_t callRef) {
  return {0x08, 0x01, callRef, 0x05,           // SETUP
          0x04, 0x03, 0x80, 0x90, 0xA3,        // bearer capability: speech, 64 kbit/s, A-law
          0x18, 0x01, 0x83,                    // channel identification: any B channel
          0xA1,                                // sending complete
          0x70, 0x04, 0x81, '1', '2', '3'};    // called party number
}
Frame ReleaseCompleteNormal(uint8_t callRef) { return {0x08, 0x01, callRef, 0x5A, 0x08, 0x02, 0x80, 0x90}; }

bool IsIFrame(const Frame& f) { return f.size() >= 4 && (f[2] & 0x01) == 0; }

class LapdLibpriTest : public LapdTest {
 protected:
  void SetUp() override {
    LapdTest::SetUp();
    collectFarEnd_ = false;
    LibpriLog().clear();
  }

  // Our side and libpri take turns until neither has anything to do. Time
  // stands still meanwhile.
  void Exchange() {
    TakeTurns([this] { Settle(); }, [this] { return peer_->Pump(); }, 100);
  }
  void Pass(uint64_t ms, uint64_t step = 100) { PassInSteps(ms, step, [this] { Exchange(); }); }

  static std::string Log() { return LibpriSaid(); }

  std::optional<LibpriPeer> peer_;
};

TEST_F(LapdLibpriTest, TerminalSideAgainstLibpriAsNetwork) {
  MakeLine(false, {Dword(cfgkey::TEIValue, 0)});
  peer_.emplace(pipe_.Far(), PRI_NETWORK, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
  ASSERT_NE(peer_->Pri(), nullptr);
  Exchange();

  // TEI assignment and establishment.
  Layer3Recorder* l3 = UserOfLink();
  CallRefLAPD* link = l3->Link();
  l3->Connect();
  Exchange();
  ASSERT_EQ(link->State(), uint8_t(State::Established)) << Log();
  EXPECT_GE(link->TeiOctet(), 0x81);
  EXPECT_EQ(l3->Codes(), std::vector<uint16_t>{MSG_CONNECT_IND});
  ASSERT_FALSE(peer_->received.empty());
  EXPECT_EQ(peer_->received[0][0], 0xFC);  // the identity request came first
  EXPECT_EQ(peer_->received[0][6], 0x01);

  // I frames both ways: libpri takes our SETUP, proceeds with the call it
  // offers and clears it again.
  l3->Send(SetupMessage(0x01));
  Exchange();
  const LibpriEvent* ring = peer_->Find(PRI_EVENT_RING);
  ASSERT_NE(ring, nullptr) << Log();
  EXPECT_EQ(l3->Count(MSG_DATA_CONF), 1);
  q931_call* offered = ring->call;
  ASSERT_EQ(pri_proceeding(peer_->Pri(), offered, 1, 0), 0);
  Exchange();
  ASSERT_EQ(pri_hangup(peer_->Pri(), offered, PRI_CAUSE_NORMAL_CLEARING), 0);
  Exchange();
  const std::vector<Frame> answers = l3->Data();
  ASSERT_EQ(answers.size(), 2u) << Log();
  for (const Frame& answer : answers) {
    ASSERT_GE(answer.size(), 4u);
    EXPECT_EQ(answer[0], 0x08);
    EXPECT_EQ(answer[2], 0x81);  // our call reference, flagged as the other side's
  }
  EXPECT_EQ(answers[0][3], 0x02);  // CALL PROCEEDING
  EXPECT_EQ(answers[1][3], 0x45);  // DISCONNECT
  // Everything libpri sent was acknowledged, and it acknowledged ours.
  EXPECT_EQ(link->UnackedPackets(), 0u);
  EXPECT_EQ(link->Vr(), answers.size());

  // Release.
  l3->Disconnect();
  Exchange();
  EXPECT_EQ(link->State(), uint8_t(State::TeiUnassigned)) << Log();
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
}

TEST_F(LapdLibpriTest, NetworkSideAgainstLibpriAsTerminal) {
  NetworkLine();
  peer_.emplace(pipe_.Far(), PRI_CPE, PRI_SWITCH_EUROISDN_E1, LibpriLine::kBasicRateBus);
  ASSERT_NE(peer_->Pri(), nullptr);
  Exchange();

  // libpri places a call: it asks for a TEI, establishes its link and sends
  // SETUP.
  LibpriCall request;
  request.called = "123";
  request.channel = 1;
  ASSERT_NE(peer_->Place(request), nullptr) << Log();
  Pass(3000);

  ASSERT_EQ(line_->layer3.count(0x81), 1u) << Log();
  Layer3Recorder* l3 = line_->layer3[0x81].get();
  CallRefLAPD* link = l3->Link();
  ASSERT_EQ(link->State(), uint8_t(State::Established)) << Log();
  EXPECT_EQ(l3->Count(MSG_CONNECT_IND), 1);
  const std::vector<Frame> setups = l3->Data();
  ASSERT_FALSE(setups.empty()) << Log();
  ASSERT_GE(setups[0].size(), 4u);
  EXPECT_EQ(setups[0][3], 0x05);  // SETUP

  // Our layer 3 refuses the call with an I frame of its own.
  const uint8_t callRef = uint8_t(setups[0][2] ^ 0x80);
  l3->Send(ReleaseCompleteNormal(callRef));
  Exchange();
  EXPECT_NE(peer_->Find(PRI_EVENT_HANGUP), nullptr) << Log();
  EXPECT_EQ(l3->Count(MSG_DATA_CONF), 1);
  EXPECT_EQ(link->UnackedPackets(), 0u);

  // A check of its TEI: libpri answers, so the TEI stays.
  table_->StartTeiCheck(0x81);
  Pass(2500);
  EXPECT_FALSE(table_->TeiCheckRunning());
  EXPECT_TRUE(table_->TeiInUse(0x81));
  EXPECT_EQ(table_->TeiUser(0x81), l3);

  // Our side releases the link.
  l3->Disconnect();
  Exchange();
  EXPECT_EQ(link->State(), uint8_t(State::TeiAssigned)) << Log();
  EXPECT_EQ(l3->Disconnects(), std::vector<int32_t>{0});
  bool uaSeen = false;
  for (const Frame& f : peer_->sent) uaSeen = uaSeen || (f.size() == 3 && (f[2] & 0xEF) == 0x63);
  EXPECT_TRUE(uaSeen);
  bool iSeen = false;
  for (const Frame& f : peer_->received) iSeen = iSeen || IsIFrame(f);
  EXPECT_TRUE(iSeen);
}

}  // namespace
}  // namespace morvane::testing
