// ctest-labels: mainroad capi loopback
// A line reports its D channel's frames and its status only while some
// application asked for them, and keeps what was asked between changes.
// Whole DSS1 calls between the two lines of a loopback adapter: an
// application that asks after the lines have already carried calls nobody
// watched hears every frame and report of the next call; one that never
// asked hears nothing; after the watcher withdraws, nobody hears anything.
#include <gtest/gtest.h>

#include <vector>

#include "tests/signalling/loopback_call_env.h"

namespace morvane {
namespace {

using namespace capitest;

constexpr uint16_t kMonitorAccess = 0x0C80;
constexpr uint16_t kPrefixSent = 0x0880;
constexpr uint16_t kPrefixReceived = 0x0480;
constexpr uint16_t kHlvLineEvents = 17;
constexpr uint16_t kHlvLineStatus = 24;

Bytes AvmMonitor(uint16_t application, uint32_t controller, uint16_t access) {
  return CapiMsg(application, kManufacturerReq, 0x21,
                 Join({Le32(controller), Le32(kManufacturerAvm), Le32(0), Le32(1), S(Join({Le16(access), Le16(0)}))}));
}

Bytes Hlv(uint16_t application, uint32_t controller, uint16_t function, const Bytes& words) {
  return CapiMsg(application, kManufacturerReq, 0x22,
                 Join({Le32(controller), Le32(kManufacturerHlv), Le16(function), S(words)}));
}

// What one application heard of the lines, by kind.
struct Heard {
  int framesSent = 0;      // "AVM!" monitor, frames the line sent
  int framesReceived = 0;  // "AVM!" monitor, frames the line received
  int lineEvents = 0;      // HLV line events (function 17)
  int statusReports = 0;   // HLV line status (function 24)
  bool setupReceived = false;

  int Total() const { return framesSent + framesReceived + lineEvents + statusReports; }
};

Heard Tally(const std::vector<Fetched>& all) {
  Heard heard;
  for (const Fetched& f : all) {
    if (f.Command() != kManufacturerInd) continue;
    if (f.Dword(12) == kManufacturerAvm) {
      const uint16_t prefix = f.bytes.size() >= 27 ? U16(f.bytes.data() + 25) : 0;
      heard.framesSent += prefix == kPrefixSent;
      heard.framesReceived += prefix == kPrefixReceived;
    } else if (f.Dword(12) == kManufacturerHlv) {
      heard.lineEvents += f.Word(16) == kHlvLineEvents;
      heard.statusReports += f.Word(16) == kHlvLineStatus;
      // An I frame with SETUP: protocol discriminator 0x08 at octet 5, the
      // message type behind the call reference.
      const size_t frame = 19;
      if (f.Word(16) == kHlvLineEvents && f.bytes.size() > frame + 6 && f.bytes[frame + 4] == 0x08) {
        const size_t type = frame + 6 + (f.bytes[frame + 5] & 0x0F);
        heard.setupReceived |= type < f.bytes.size() && f.bytes[type] == 0x05;
      }
    }
  }
  return heard;
}

class LineInterestTest : public LoopbackCallTest {
 protected:
  // One whole call from the user line to the network line, cleared by the
  // caller; the applications of the call are released afterwards.
  void OneCall() {
    Pair p = Call(kB1Transparent64, kCipTelephony);
    ASSERT_TRUE(p.plciA && p.plciB) << "the call was not placed";
    ASSERT_NO_FATAL_FAILURE(ClearCall(p));
  }

  void ClearCall(const Pair& p) {
    Clearing callerSide;
    Clearing calleeSide;
    Clear(p.a, p.plciA->Address(), p.b, &callerSide, &calleeSide);
    AdvanceClockAndRun(500);
    ASSERT_NE(callerSide.reason, 0xFFFF);
    ASSERT_NE(calleeSide.reason, 0xFFFF);
    Unregister(p.a);
    Unregister(p.b);
  }

  static void Ask(Application20* app, const Bytes& request) {
    ASSERT_EQ(Put(app, request), 0);
    const std::vector<Fetched> conf = FetchAll(app);
    ASSERT_EQ(conf.size(), 1u) << Names(conf);
    EXPECT_EQ(conf[0].Command(), kManufacturerConf);
    if (conf[0].Dword(12) == kManufacturerHlv) {
      EXPECT_EQ(conf[0].Word(16), 0) << "Info";
    }
  }

  // The monitor on the user line, line events and status on the network
  // line; `on` false withdraws all three.
  void Watch(Application20* app, bool on) {
    const uint16_t yes = on ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(Ask(app, AvmMonitor(app->ApplId(), user_->CapiNumber(), on ? kMonitorAccess : 0)));
    ASSERT_NO_FATAL_FAILURE(
        Ask(app, Hlv(app->ApplId(), network_->CapiNumber(), kHlvLineEvents, Join({Le16(1), Le16(yes), S({})}))));
    ASSERT_NO_FATAL_FAILURE(Ask(app, Hlv(app->ApplId(), network_->CapiNumber(), kHlvLineStatus, Le16(yes))));
  }
};

TEST_F(LineInterestTest, OnlyWhatIsAskedIsReportedAndAskingLaterStillHearsEverything) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* bystander = Register(2, kWindow, kMaxLength);
  Application20* watcher = Register(2, kWindow, kMaxLength);
  // The lines carry a call that nobody watches: they learn that nobody asks.
  ASSERT_NO_FATAL_FAILURE(OneCall());
  EXPECT_EQ(Tally(FetchAll(bystander)).Total(), 0);
  EXPECT_EQ(Tally(FetchAll(watcher)).Total(), 0);

  // Asked in the middle of a call: the clearing is heard.
  const Pair p = Call(kB1Transparent64, kCipTelephony);
  ASSERT_TRUE(p.plciA && p.plciB) << "the call was not placed";
  ASSERT_NO_FATAL_FAILURE(Watch(watcher, true));
  ASSERT_NO_FATAL_FAILURE(ClearCall(p));
  const Heard clearing = Tally(FetchAll(watcher));
  // DISCONNECT and RELEASE COMPLETE out, RELEASE in, on the user line;
  // DISCONNECT and RELEASE COMPLETE in on the network line.
  EXPECT_GE(clearing.framesSent, 2);
  EXPECT_GE(clearing.framesReceived, 1);
  EXPECT_GE(clearing.lineEvents, 2);
  EXPECT_GE(clearing.statusReports, 1) << "the call ended";

  ASSERT_NO_FATAL_FAILURE(OneCall());
  const Heard heard = Tally(FetchAll(watcher));
  // SETUP, CONNECT ACK, DISCONNECT, RELEASE COMPLETE out; CALL PROCEEDING
  // or ALERTING, CONNECT, RELEASE in; each acknowledged.
  EXPECT_GE(heard.framesSent, 4);
  EXPECT_GE(heard.framesReceived, 3);
  EXPECT_GE(heard.lineEvents, 4) << "every frame the network line received";
  EXPECT_TRUE(heard.setupReceived);
  EXPECT_GE(heard.statusReports, 2) << "the call began and ended";
  EXPECT_EQ(Tally(FetchAll(bystander)).Total(), 0) << "asked for nothing";

  ASSERT_NO_FATAL_FAILURE(Watch(watcher, false));
  ASSERT_NO_FATAL_FAILURE(OneCall());
  EXPECT_EQ(Tally(FetchAll(watcher)).Total(), 0) << "withdrawn";
  EXPECT_EQ(Tally(FetchAll(bystander)).Total(), 0);
}

// A second watcher that asks while the first still watches also hears
// everything, and the first one leaving does not silence the second.
TEST_F(LineInterestTest, OneWatcherLeavingKeepsTheOtherHearing) {
  ASSERT_NO_FATAL_FAILURE(Build());
  Application20* first = Register(2, kWindow, kMaxLength);
  ASSERT_NO_FATAL_FAILURE(Watch(first, true));
  ASSERT_NO_FATAL_FAILURE(OneCall());
  EXPECT_GT(Tally(FetchAll(first)).Total(), 0);

  Application20* second = Register(2, kWindow, kMaxLength);
  ASSERT_NO_FATAL_FAILURE(Watch(second, true));
  Unregister(first);
  ASSERT_NO_FATAL_FAILURE(OneCall());
  const Heard heard = Tally(FetchAll(second));
  EXPECT_GE(heard.framesSent, 4);
  EXPECT_GE(heard.framesReceived, 3);
  EXPECT_TRUE(heard.setupReceived);
  EXPECT_GE(heard.statusReports, 2);
}

}  // namespace
}  // namespace morvane
