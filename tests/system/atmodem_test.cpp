// ctest-labels: atmodem device capi
// The modem's own CAPI application on the lines of a loopback adapter:
// opening the port registers it and listens on controller S34; presets and
// the registers S21/S23 register it again with their data blocks, S34 moves
// the listening to another controller; its messages are fetched in the
// driver task after the application's signal, never inside it; and every
// message it sends reads cleanly in libcapi20's codec.
#include <capiutils.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "morvane/orlune/trace.h"
#include "morvane/orlune/tracerecord.h"
#include "morvane/system/atcall.h"
#include "tests/signalling/loopback_call_env.h"
#include "tests/support/udp_pcap.h"
#include "tests/system/atcmd_env.h"

namespace morvane {
namespace {

using namespace capitest;
using morvane::testing::PortStandIn;

class AtModemTest : public LoopbackCallTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Build());
    modem_.emplace();
    modem_->Open();
    RunWorkerUntilIdle();
  }
  // The modem goes before the fixture checks that no application is left.
  void TearDown() override {
    modem_.reset();
    RunWorkerUntilIdle();
  }

  Application20* ModemApplication() const { return static_cast<Application20*>(FindApplication(modem_->ApplId())); }

  std::string Line(const std::string& text) {
    const std::string out = modem_->Type(text + "\r");
    RunWorkerUntilIdle();
    return out;
  }
  // The last result of a line typed with echo off.
  std::string Result(const std::string& text) {
    modem_->Type("ATE0\r");
    const std::string out = Line(text);
    modem_->Type("ATE1\r");
    return out;
  }

  ListenInfo* ListenOf(LoopbackCtrl* line) const {
    Application20* app = ModemApplication();
    return app != nullptr ? app->FindListenInfo(line) : nullptr;
  }

  std::optional<PortStandIn> modem_;
};

_cmsg Decode(const std::vector<uint8_t>& message) {
  _cmsg c;
  std::memset(&c, 0, sizeof c);
  EXPECT_EQ(capi_message2cmsg(&c, const_cast<uint8_t*>(message.data())), 0u);
  return c;
}

TEST_F(AtModemTest, OpeningRegistersTwoBlocksOf2048AndListensOnControllerS34) {
  Application20* app = ModemApplication();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->MaxB3Blocks(), 2u);
  EXPECT_EQ(app->MaxB3DataLength(), 2048u);
  ASSERT_EQ(modem_->Settings().s[kRegController], 1u);
  LoopbackCtrl* line = user_->CapiNumber() == 1 ? user_ : network_;
  ListenInfo* listen = ListenOf(line);
  ASSERT_NE(listen, nullptr);
  EXPECT_EQ(listen->cipMask, 4u);
  EXPECT_EQ(listen->infoMask, 127u);
  // The LISTEN_CONF was fetched by the modem in the driver task.
  EXPECT_EQ(modem_->fetched, std::vector<uint16_t>{kListenConf});
  EXPECT_FALSE(modem_->fetchedUnderDriverLock);
}

TEST_F(AtModemTest, S34MovesTheListeningAndANonControllerChangesNothing) {
  LoopbackCtrl* first = user_->CapiNumber() == 1 ? user_ : network_;
  LoopbackCtrl* second = first == user_ ? network_ : user_;
  const size_t sentBefore = modem_->sent.size();
  EXPECT_EQ(Result("ATS34=9"), "\r\nERROR\r\n");
  EXPECT_EQ(modem_->sent.size(), sentBefore) << "no LISTEN_REQ for a controller that does not exist";
  EXPECT_NE(ListenOf(first), nullptr);

  EXPECT_EQ(Result("ATS34=" + std::to_string(second->CapiNumber())), "\r\nOK\r\n");
  EXPECT_EQ(ListenOf(first), nullptr) << "the old controller offers no more calls";
  ASSERT_NE(ListenOf(second), nullptr);
  EXPECT_EQ(ListenOf(second)->cipMask, 4u);
}

TEST_F(AtModemTest, MaskRegistersAreListenedWithAtOnce) {
  LoopbackCtrl* line = user_->CapiNumber() == 1 ? user_ : network_;
  EXPECT_EQ(Result("ATS43=65535S44=8191S45=1S46=2"), "\r\nOK\r\n");
  ASSERT_NE(ListenOf(line), nullptr);
  EXPECT_EQ(ListenOf(line)->cipMask, 0x1FFFFFFFu);
  EXPECT_EQ(ListenOf(line)->infoMask, 0x20001u);
}

// What registers the application again, with which data blocks.
TEST_F(AtModemTest, PresetsAndTheDataRegistersRegisterAgain) {
  struct Case {
    const char* line;
    uint32_t blocks;
    uint32_t length;
    bool anew;
  };
  const Case cases[] = {
      {"ATS21=2S23=2048", 2, 2048, false},  // the pair of the opening
      {"ATB3", 7, 128, true},
      {"ATB3", 7, 128, false},
      {"ATS21=3", 3, 128, true},
      {"ATS23=1024", 3, 1024, true},
      {"ATZ", 3, 1024, false},  // a reset does not register again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Application20* before = ModemApplication();
    ASSERT_NE(before, nullptr);
    before->AddRef();  // its memory is not reused while it is compared
    EXPECT_EQ(Result(c.line), "\r\nOK\r\n");
    Application20* after = ModemApplication();
    EXPECT_EQ(after != before, c.anew);
    before->Release();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->MaxB3Blocks(), c.blocks);
    EXPECT_EQ(after->MaxB3DataLength(), c.length);
    // Whatever was registered listens on S34.
    EXPECT_NE(after->FindListenInfo(user_->CapiNumber() == 1 ? user_ : network_), nullptr);
  }
}

TEST_F(AtModemTest, ClosingThePortReleasesTheApplication) {
  const uint16_t id = modem_->ApplId();
  ASSERT_NE(id, 0u);
  modem_->ReleaseApplication();
  RunWorkerUntilIdle();
  EXPECT_EQ(modem_->ApplId(), 0u);
  EXPECT_EQ(FindApplication(id), nullptr);
  // Without an application nothing goes out and nothing breaks.
  const size_t sentBefore = modem_->sent.size();
  EXPECT_EQ(Result("ATZ"), "\r\nOK\r\n");
  EXPECT_EQ(modem_->sent.size(), sentBefore);
  // The next opening registers anew.
  modem_->Open();
  RunWorkerUntilIdle();
  EXPECT_NE(ModemApplication(), nullptr);
}

// A message queued for the modem outside any of its entries: the
// application's signal (under DriverLock) only posts the fetching.
TEST_F(AtModemTest, TheSignalDefersTheFetchingToTheDriverTask) {
  modem_->fetched.clear();
  Application20* app = ModemApplication();
  ASSERT_NE(app, nullptr);
  // A LISTEN_REQ put by someone else on the modem's application queues a
  // LISTEN_CONF for it: the modem fetches it once the driver task runs.
  EXPECT_EQ(app->PutMessage(ListenReq(app->ApplId(), user_->CapiNumber(), 0, 0)), 0);
  RunWorkerUntilIdle();
  EXPECT_EQ(modem_->fetched, std::vector<uint16_t>{kListenConf});
  EXPECT_FALSE(modem_->fetchedUnderDriverLock);
}

TEST_F(AtModemTest, EveryListenRequestReadsCleanlyInLibcapi20) {
  Result("ATS43=1S44=2S45=3S46=4");
  ASSERT_GE(modem_->sent.size(), 2u);
  uint16_t lastNumber = 0xFFFF;
  for (const std::vector<uint8_t>& message : modem_->sent) {
    const _cmsg c = Decode(message);
    EXPECT_EQ(c.Command, 0x05);
    EXPECT_EQ(c.Subcommand, 0x80);
    EXPECT_EQ(c.ApplId, modem_->ApplId());
    EXPECT_EQ(c.l, message.size());
    EXPECT_NE(c.Messagenumber, lastNumber) << "requests are numbered by the request counter";
    EXPECT_LT(c.Messagenumber, 0x8000);
    lastNumber = c.Messagenumber;
    EXPECT_EQ(c.adr.adrController, modem_->Settings().s[kRegController]);
    EXPECT_EQ(c.CIPmask2, 0u);
  }
  const _cmsg last = Decode(modem_->sent.back());
  EXPECT_EQ(last.CIPmask, 0x20001u);
  EXPECT_EQ(last.InfoMask, 0x40003u);
}

// Messages cut short or with structs that claim more than they hold: the
// modem reads nothing beyond them, takes no call from them and stays idle.
TEST_F(AtModemTest, HostileMessagesLeaveTheModemIdle) {
  struct Case {
    const char* name;
    uint16_t command;
    std::vector<uint8_t> message;  // header included; its length is set
    uint16_t answer;               // the command word sent back, 0: none
  };
  const std::vector<uint8_t> header(8, 0);
  auto with = [&](std::vector<uint8_t> params) {
    std::vector<uint8_t> m = header;
    m.insert(m.end(), params.begin(), params.end());
    return m;
  };
  const Case cases[] = {
      {"CONNECT_IND of the header alone", kConnectInd, header, kConnectResp},
      {"CONNECT_IND whose called number runs past its end", kConnectInd, with({1, 1, 0, 0, 2, 0, 200, 0x80, '1'}),
       kConnectResp},
      {"CONNECT_IND with half a PLCI", kConnectInd, with({1, 1}), kConnectResp},
      {"DISCONNECT_IND without a reason", kDisconnectInd, with({1, 1, 0}), kDisconnectResp},
      {"DATA_B3_IND without a handle", kDataB3Ind, with({1, 1, 1, 0}), kDataB3Resp},
      {"CONNECT_CONF while idle", kConnectConf, with({1, 1, 0, 0, 0, 0}), 0},
      {"CONNECT_B3_ACTIVE_IND while idle", kConnectB3ActiveInd, with({1, 1, 1, 0}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modem_->sent.clear();
    modem_->Inject(c.message, c.command);
    RunWorkerUntilIdle();
    EXPECT_EQ(modem_->CallState(), ModemCallState::kIdle);
    EXPECT_EQ(modem_->Take(), "") << "the port sees nothing";
    if (c.answer == 0) {
      EXPECT_TRUE(modem_->sent.empty());
      continue;
    }
    ASSERT_EQ(modem_->sent.size(), 1u);
    const _cmsg answer = Decode(modem_->sent[0]);
    EXPECT_EQ(answer.Command | answer.Subcommand << 8, c.answer);
    if (c.command == kConnectInd) {
      EXPECT_EQ(answer.Reject, 1) << "an offer it cannot read is ignored";
    }
  }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Two modems (and a third for a busy line) on the two lines of the
// loopback adapter: the caller on the user line, the callee on the
// network line, which offers the caller's SETUP to it.
class AtModemCallTest : public AtModemTest {
 protected:
  void SetUp() override {
    AtModemTest::SetUp();
    ASSERT_FALSE(HasFailure());
    callee_.emplace("Modem2");
    callee_->Open();
    RunWorkerUntilIdle();
    OnLine(*modem_, user_);
    OnLine(*callee_, network_);
    modem_->Take();
    callee_->Take();
  }
  // Calls still up are cleared first, as a port's program would hang up:
  // the lines' timers stop with them.
  void TearDown() override {
    for (PortStandIn* m : {&*modem_, &*callee_, third_ ? &*third_ : nullptr})
      if (m != nullptr && m->CallState() != ModemCallState::kIdle) m->DropDTR();
    RunUntil([&] {
      return modem_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle &&
             (!third_ || third_->CallState() == ModemCallState::kIdle);
    });
    AdvanceClockAndRun(1000);
    third_.reset();
    callee_.reset();
    AtModemTest::TearDown();
  }
  static void OnLine(PortStandIn& m, LoopbackCtrl* line) {
    m.Type("ATE0S34=" + std::to_string(line->CapiNumber()) + "\r");
    RunWorkerUntilIdle();
  }

  // Runs the clock in 10 ms steps until `done` or `ms` have passed; what
  // each modem said meanwhile is appended to its transcript.
  template <typename Done>
  uint32_t RunUntil(Done done, uint32_t ms = 20000) {
    uint32_t t = 0;
    for (; t < ms && !done(); t += 10) {
      AdvanceClockAndRun(10);
      Collect();
    }
    Collect();
    return t;
  }
  void Collect() {
    said_ += modem_->Take();
    calleeSaid_ += callee_->Take();
    if (third_) thirdSaid_ += third_->Take();
  }
  static bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }
  static size_t Count(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The CONNECT_RESP refusals a modem sent, read by libcapi20.
  static std::vector<unsigned> Rejects(const PortStandIn& m) {
    std::vector<unsigned> rejects;
    for (const std::vector<uint8_t>& message : m.sent) {
      const _cmsg c = Decode(message);
      if (c.Command == 0x02 && c.Subcommand == 0x83 && c.Reject != 0) rejects.push_back(c.Reject);
    }
    return rejects;
  }
  // The caller dials, the callee answers at the first RING: both online.
  void Connect() {
    callee_->Type("ATS0=1\r");
    modem_->Type("ATD1234\r");
    RunUntil([&] { return Has(said_, "CONNECT") && Has(calleeSaid_, "CONNECT"); });
    ASSERT_EQ(modem_->CallState(), ModemCallState::kOnline) << said_;
    ASSERT_EQ(callee_->CallState(), ModemCallState::kOnline) << calleeSaid_;
    said_.clear();
    calleeSaid_.clear();
  }

  std::optional<PortStandIn> callee_;
  std::optional<PortStandIn> third_;
  std::string said_, calleeSaid_, thirdSaid_;
};

TEST_F(AtModemCallTest, AutoAnswerRingsTwice3200msApartAndBothConnectAt9600) {
  callee_->Type("ATS0=2\r");
  modem_->Type("ATD1234\r");
  RunUntil([&] { return Has(calleeSaid_, "RING"); });
  ASSERT_EQ(Count(calleeSaid_, "RING"), 1u) << calleeSaid_;
  EXPECT_EQ(callee_->CallState(), ModemCallState::kRinging);
  const uint32_t between = RunUntil([&] { return Count(calleeSaid_, "RING") == 2; });
  EXPECT_GE(between, 3190u);
  EXPECT_LE(between, 3210u);
  RunUntil([&] { return Has(said_, "CONNECT") && Has(calleeSaid_, "CONNECT"); });
  EXPECT_EQ(said_, "\r\nCONNECT 9600\r\n");
  EXPECT_EQ(calleeSaid_, "\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n");
  EXPECT_EQ(modem_->CallState(), ModemCallState::kOnline);
  EXPECT_EQ(callee_->CallState(), ModemCallState::kOnline);
}

TEST_F(AtModemCallTest, HangUpInOnlineCommandModeAnswersOkAndThePeerHearsNoCarrier) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  modem_->Escape();
  EXPECT_EQ(modem_->Take(), "\r\nOK\r\n");
  EXPECT_EQ(modem_->Type("ATH\r"), "\r\nOK\r\n");
  RunUntil([&] { return Has(calleeSaid_, "NO CARRIER") && Has(said_, "NO CARRIER"); });
  EXPECT_EQ(calleeSaid_, "\r\nNO CARRIER\r\n");
  EXPECT_EQ(said_, "\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem_->CallState(), ModemCallState::kIdle);
  EXPECT_EQ(callee_->CallState(), ModemCallState::kIdle);
}

TEST_F(AtModemCallTest, ACalleeInACallAnswersBusy) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  third_.emplace("Modem3");
  third_->Open();
  RunWorkerUntilIdle();
  OnLine(*third_, user_);
  third_->Take();
  third_->Type("ATD1234\r");
  RunUntil([&] { return third_->CallState() == ModemCallState::kIdle; });
  Collect();
  EXPECT_EQ(thirdSaid_, "\r\nBUSY\r\n");
  EXPECT_EQ(Rejects(*callee_), std::vector<unsigned>{3});
  EXPECT_EQ(calleeSaid_, "") << "the busy callee's port sees nothing";
  EXPECT_EQ(callee_->CallState(), ModemCallState::kOnline);
}

TEST_F(AtModemCallTest, DtrDropWhileRingingRejectsTheCallAndRingingStops) {
  modem_->Type("ATD1234\r");
  RunUntil([&] { return Has(calleeSaid_, "RING"); });
  callee_->DropDTR();
  RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle; });
  EXPECT_EQ(Rejects(*callee_), std::vector<unsigned>{2});
  EXPECT_EQ(said_, "\r\nNO CARRIER\r\n");
  AdvanceClockAndRun(10000);
  Collect();
  EXPECT_EQ(Count(calleeSaid_, "RING"), 1u) << calleeSaid_;
  EXPECT_EQ(callee_->CallState(), ModemCallState::kIdle);
}

TEST_F(AtModemCallTest, AByteTypedAfterTheConfirmationClearsWithNoCarrier) {
  modem_->Type("ATD1234\r");
  ASSERT_NE(std::find(modem_->fetched.begin(), modem_->fetched.end(), kConnectConf), modem_->fetched.end());
  said_ = modem_->Type("x");
  RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle; });
  EXPECT_EQ(said_, "\r\nNO CARRIER\r\n");
  RunUntil([&] { return callee_->CallState() == ModemCallState::kIdle; });
  EXPECT_EQ(callee_->CallState(), ModemCallState::kIdle);
}

// A hang-up while the CONNECT_CONF still waits: the DISCONNECT_REQ goes out
// once the confirmation names the call, for that PLCI, and the modem is
// free for the next call.
TEST_F(AtModemCallTest, AHangUpBeforeTheConfirmationClearsTheConfirmedCall) {
  modem_->InOneEntry([&] {
    modem_->Type("ATD1234\r");
    modem_->DropDTR();
    EXPECT_EQ(modem_->CallState(), ModemCallState::kDisconnecting);
  });
  bool disconnected = false;
  for (const std::vector<uint8_t>& message : modem_->sent) {
    const _cmsg c = Decode(message);
    if (c.Command == 0x04 && c.Subcommand == 0x80) {
      disconnected = true;
      EXPECT_NE(c.adr.adrPLCI, 0u) << "DISCONNECT_REQ for the confirmed call";
    }
  }
  EXPECT_TRUE(disconnected);
  RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle; });
  EXPECT_EQ(said_, "\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem_->CallState(), ModemCallState::kIdle);
  // The next call goes through.
  said_.clear();
  calleeSaid_.clear();
  ASSERT_NO_FATAL_FAILURE(Connect());
}

// The clearing of a dialled call before it connects, by its reason.
TEST_F(AtModemCallTest, TheReasonOfAClearingWhileDiallingGivesTheResult) {
  struct Case {
    uint16_t reason;
    const char* result;
  };
  const Case cases[] = {
      {0x3411, "\r\nBUSY\r\n"},
      {0x3301, "\r\nNO DIALTONE\r\n"},
      {0x3490, "\r\nNO CARRIER\r\n"},
      {0x3412, "\r\nNO ANSWER\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    modem_->fetched.clear();
    modem_->fetchedAddress.clear();
    modem_->Type("ATD1234\r");
    RunUntil([&] { return Has(calleeSaid_, "RING"); });
    const auto conf = std::find(modem_->fetched.begin(), modem_->fetched.end(), kConnectConf);
    ASSERT_NE(conf, modem_->fetched.end());
    const uint32_t plci = modem_->fetchedAddress[size_t(conf - modem_->fetched.begin())];
    said_.clear();
    // Another call's clearing changes nothing; this call's gives the result.
    modem_->Inject({0, 0, 0, 0, 0, 0, 0, 0, uint8_t(plci + 1), uint8_t(plci >> 8), uint8_t(plci >> 16),
                    uint8_t(plci >> 24), uint8_t(c.reason), uint8_t(c.reason >> 8)},
                   kDisconnectInd);
    EXPECT_EQ(modem_->CallState(), ModemCallState::kDialing);
    modem_->Inject({0, 0, 0, 0, 0, 0, 0, 0, uint8_t(plci), uint8_t(plci >> 8), uint8_t(plci >> 16),
                    uint8_t(plci >> 24), uint8_t(c.reason), uint8_t(c.reason >> 8)},
                   kDisconnectInd);
    EXPECT_EQ(modem_->Take(), c.result);
    EXPECT_EQ(modem_->CallState(), ModemCallState::kIdle);
    // The real call goes when the callee hangs up.
    callee_->DropDTR();
    RunUntil([&] { return callee_->CallState() == ModemCallState::kIdle; });
    AdvanceClockAndRun(1000);
    Collect();
    calleeSaid_.clear();
    EXPECT_EQ(said_, "") << "the old call's clearing is not reported again";
  }
}

// The callee takes a call by its MSN strings and the mask &L sets: an
// ignored call is refused with reject 1 and its port sees nothing.
TEST_F(AtModemCallTest, TheMsnStringsAndTheirMaskTakeOrIgnoreACall) {
  struct Case {
    const char* msn;
    const char* mask;
    bool rings;
  };
  const Case cases[] = {
      {"AT&S4=0431323334\r", "AT&L0\r", true},   // "1234" is &S4, bit 0 set
      {"AT&S4=0431323334\r", "AT&L1\r", false},  // only &S5 (empty) would be taken
      {"AT&S5=0431323334\r", "AT&L01\r", true},  // &S4 empty, &S5 matches, bit 1 set
      {"AT&S4=0435363738\r", "AT&L0\r", false},  // no string equals the number
      {"AT\r", "AT&L*\r", true},                 // every call
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msn);
    SCOPED_TRACE(c.mask);
    callee_->Type("AT&F\r");
    OnLine(*callee_, network_);
    EXPECT_EQ(callee_->Type(c.msn), "\r\nOK\r\n");
    EXPECT_EQ(callee_->Type(c.mask), "\r\nOK\r\n");
    callee_->sent.clear();
    calleeSaid_.clear();
    said_.clear();
    modem_->Type("ATD1234\r");
    RunUntil([&] { return Has(calleeSaid_, "RING") || modem_->CallState() == ModemCallState::kIdle; }, 5000);
    if (c.rings) {
      EXPECT_EQ(calleeSaid_, "\r\nRING\r\n");
      EXPECT_TRUE(Rejects(*callee_).empty());
    } else {
      EXPECT_EQ(calleeSaid_, "");
      EXPECT_EQ(Rejects(*callee_), std::vector<unsigned>{1});
    }
    modem_->DropDTR();
    RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle; });
    AdvanceClockAndRun(1000);
    Collect();
  }
}

TEST_F(AtModemCallTest, DiallingWithoutAnApplicationAnswersNoDialtone) {
  modem_->ReleaseApplication();
  EXPECT_EQ(modem_->Type("ATD1234\r"), "\r\nNO DIALTONE\r\n");
  EXPECT_EQ(modem_->CallState(), ModemCallState::kIdle);
}

TEST_F(AtModemCallTest, EveryMessageOfACallReadsCleanlyInLibcapi20) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  modem_->DropDTR();
  RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle; });
  for (const PortStandIn* m : {&*modem_, &*callee_}) {
    for (const std::vector<uint8_t>& message : m->sent) {
      const _cmsg c = Decode(message);
      EXPECT_EQ(c.l, message.size());
      EXPECT_EQ(c.ApplId, m->ApplId());
    }
  }
  // CONNECT_REQ: called number 1234 behind S33, the MSN S17 selects.
  const _cmsg req = Decode(modem_->sent[std::distance(
      modem_->sent.begin(), std::find_if(modem_->sent.begin(), modem_->sent.end(),
                                         [](const std::vector<uint8_t>& m) { return m[4] == 0x02 && m[5] == 0x80; }))]);
  ASSERT_NE(req.CalledPartyNumber, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.CalledPartyNumber) + 1, req.CalledPartyNumber[0]),
            std::string("\x80" "1234"));
  EXPECT_EQ(req.CIPValue, 2);
}

// The user line's D channel during a modem call, as a capture tshark reads
// without a malformed or warning entry: the SETUP of ATD1234 carries 1234
// as called number and the MSN S17 selects as calling number.
TEST_F(AtModemCallTest, TheCallsDChannelCaptureReadsCleanlyInTshark) {
  std::vector<uint8_t> trace;
  uint8_t block[4096];
  while (TraceRing::Read(block, sizeof block)) {
  }
  ASSERT_NO_FATAL_FAILURE(Connect());
  modem_->DropDTR();
  RunUntil([&] { return modem_->CallState() == ModemCallState::kIdle && callee_->CallState() == ModemCallState::kIdle; });
  AdvanceClockAndRun(1000);
  while (size_t n = TraceRing::Read(block, sizeof block)) trace.insert(trace.end(), block, block + n);

  // Records name their object by the low half of its address.
  const auto dChannel =
      uint32_t(reinterpret_cast<uintptr_t>(static_cast<MsgTarget*>(user_->GetChannel(Controller::kKindDChannel))));
  std::vector<uint8_t> line;
  TraceRecordReader reader(trace.data(), trace.size());
  TraceRecordView view;
  size_t frames = 0;
  while (reader.Next(&view)) {
    if (view.header.type != TRACE_D_TX && view.header.type != TRACE_D_RX) continue;
    uint32_t id = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    if (!SplitObjectId(view, &id, &body, &bodyLength) || id != dChannel) continue;
    uint8_t header[kTraceHeaderSize];
    EncodeTraceHeader(view.header, header);
    line.insert(line.end(), header, header + kTraceHeaderSize);
    line.insert(line.end(), view.payload, view.payload + view.header.length);
    ++frames;
  }
  ASSERT_GT(frames, 4u) << "SETUP to RELEASE COMPLETE";
  std::vector<uint8_t> pcap;
  const PcapngConversion conversion = ConvertTraceToPcapng(line.data(), line.size(), LapdRole::kUser, &pcap);
  ASSERT_TRUE(conversion.ok) << conversion.error;
  const std::filesystem::path dir = std::filesystem::path(MORVANE_BINARY_DIR) / "atmodem";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "modem-call.pcapng").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pcap.data()), std::streamsize(pcap.size()));

  if (!test_support::HaveTshark()) GTEST_SKIP() << "tshark is not installed: " << path << " not decoded";
  const auto run = [](const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[4096];
      while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  };
  EXPECT_EQ(run("tshark -r " + path + " -Y '_ws.malformed || _ws.expert.severity >= \"Warning\"' 2>/dev/null"), "")
      << path;
  const std::string setup = run("tshark -r " + path +
                                " -Y 'q931.message_type == 0x05' -T fields -e q931.called_party_number.digits"
                                " -e q931.calling_party_number.digits 2>/dev/null");
  const XString msn = user_->GetMsn(ModemOwnMsnIndex(modem_->Settings()));
  const std::string calling(reinterpret_cast<const char*>(msn.Data()), msn.Length());
  EXPECT_EQ(setup, "1234\t" + calling + "\n") << path;
}

}  // namespace
}  // namespace morvane
